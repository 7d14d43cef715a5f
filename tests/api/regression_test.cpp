// Faults that the stress program and the fuzz target found, each pinned down
// by a test that fails without its fix.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/nq_api_state.h"
#include "core/nq_device.h"
#include "model_backend.h"
#include "module_model.h"
#include "orvena.h"
#include "support/model_device.h"
#include "support/patience.h"

namespace {

std::int32_t Signed(TNQStatus Status) { return static_cast<std::int32_t>(Status); }

// The emulated bus as the library's backend, with a hook that runs once at
// the next initialisation: every enumeration and open initialises the
// backend first, so the hook runs inside such a call, at a known point.
class HookedBus final : public emu::ModelBackendWrapper {
 public:
  void AtNextInitialize(std::function<void()> Hook) { Hook_ = std::move(Hook); }

  TNQStatus Initialize() override {
    if (auto Hook = std::exchange(Hook_, nullptr)) Hook();
    return Model.Initialize();
  }

 private:
  std::function<void()> Hook_;
};

class Regression : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetApiStateForTesting();
    Bus = new HookedBus();
    GlobalBackend.store(Bus);  // the library owns it from here on
  }
  void TearDown() override {
    EXPECT_EQ(nq_shutdown(), NQ_OK);
    ResetApiStateForTesting();
  }

  std::shared_ptr<emu::ModuleModel> Plug(const std::string& Serial) {
    return test_support::PlugSilentModule(Bus->Model, Models, Serial);
  }

  // The serial number of the module that an open device's USB handle reaches.
  std::string SerialOpenedBy(void* Handle) {
    TNQUsbDeviceInfo Info;
    EXPECT_EQ(Bus->Model.ReadDeviceInfo(static_cast<PNQDevice>(Handle)->UsbHandle.load(), Info), NQ_OK);
    return Info.SerialNum;
  }

  HookedBus* Bus = nullptr;
  std::vector<std::shared_ptr<emu::ModuleModel>> Models;
};

// An open by serial number found its entry in the cached list, then took the
// entry at that position from the list as it was when the open itself began.
// An enumeration in between (another thread's) could put another module
// there, and the open handed out that module for the serial number asked.
TEST_F(Regression, AnOpenBySerialNumberNeverOpensAnotherModule) {
  auto A = Plug("CAM-A");
  auto B = Plug("CAM-B");
  ASSERT_EQ(nq_enumdevices(), 2);  // A, B

  // A leaves the bus, and a new listing moves B to A's place while the open
  // of "CAM-A" is under way.
  Bus->AtNextInitialize([&] {
    Bus->Model.unplug(*A);
    EXPECT_EQ(nq_enumdevices(), 1);
  });
  void* Handle = &Handle;
  EXPECT_EQ(Signed(nq_opendevicebyserial_ex("CAM-A", 0, 4096, &Handle)), Signed(NQ_ERR_SERIAL_NUM_NOT_FOUND));
  EXPECT_EQ(Handle, nullptr);
  EXPECT_EQ(Bus->Model.openHandles(), 0);

  // A comes back after B; while it is being opened, B leaves and A moves up:
  // the open follows it.
  Bus->Model.plug(A);
  ASSERT_EQ(nq_enumdevices(), 2);  // B, A
  Bus->AtNextInitialize([&] {
    Bus->Model.unplug(*B);
    EXPECT_EQ(nq_enumdevices(), 1);
  });
  ASSERT_EQ(Signed(nq_opendevicebyserial_ex("CAM-A", 0, 4096, &Handle)), Signed(NQ_OK));
  EXPECT_EQ(SerialOpenedBy(Handle), "CAM-A");
  EXPECT_EQ(nq_closedevice_ex(Handle), NQ_OK);

  // The form without a handle as well.
  Plug("CAM-C");
  ASSERT_EQ(nq_enumdevices(), 2);  // A, C
  Bus->AtNextInitialize([&] {
    Bus->Model.unplug(*A);
    EXPECT_EQ(nq_enumdevices(), 1);
  });
  EXPECT_EQ(nq_opendevicebyserial("CAM-A"), Signed(NQ_ERR_SERIAL_NUM_NOT_FOUND));
  EXPECT_EQ(DefaultDevice.load(), nullptr);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
}

// The calls without a handle read the default device's address and used it
// later, and a handle-less open made its record the default device only
// after the open had ended: in between, another thread could close and free
// that record, and a new open get its address, so that a handle-less call
// (a close among them) reached a device opened in handle form. Such a race
// needs a freed address to come back, which the plain build's allocator
// does; the stress program's short run in the plain host build met it within
// seconds (orvena_stress_short). Now the default device changes, and is
// found and leased (or its close begun), under one lock, and a handle-less
// open's record becomes the default device while the open still owns it.
// This test pins the handover: an open that finishes while another one's
// record became the default device replaces and closes that record.
TEST_F(Regression, TwoHandleLessOpensLeaveOneDefaultDeviceAndCloseTheOther) {
  auto A = Plug("CAM-A");
  Plug("CAM-B");
  ASSERT_EQ(nq_enumdevices(), 2);

  // A's open asks the module for its packet length; the module holds the
  // answer until released.
  std::mutex Mutex;
  std::condition_variable Cv;
  bool Arrived = false;
  bool Released = false;
  A->setControlHook([&](const emu::ControlSetup& Setup) {
    if (!Setup.vendor() || Setup.request != emu::vr::kGetPacketLength) return;
    std::unique_lock<std::mutex> Lock(Mutex);
    Arrived = true;
    Cv.notify_all();
    Cv.wait(Lock, [&] { return Released; });
  });
  std::int32_t OpenedA = -1;
  std::thread OpenA([&] { OpenedA = nq_opendevicebyindex(0); });
  {
    std::unique_lock<std::mutex> Lock(Mutex);
    ASSERT_TRUE(Cv.wait_for(Lock, test_support::kPatience, [&] { return Arrived; }));
  }
  // Meanwhile B becomes the default device.
  EXPECT_EQ(nq_opendevicebyindex(1), 0);
  EXPECT_EQ(nq_currentdeviceindex(), 1);
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Released = true;
  }
  Cv.notify_all();
  OpenA.join();
  A->setControlHook(nullptr);

  // A's open finished last: A is the default device, and B was closed.
  EXPECT_EQ(OpenedA, 0);
  EXPECT_EQ(nq_currentdeviceindex(), 0);
  EXPECT_EQ(Bus->Model.openHandles(), 1);
  ASSERT_NE(DefaultDevice.load(), nullptr);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), DefaultDevice.load());
  EXPECT_EQ(SerialOpenedBy(DefaultDevice.load()), "CAM-A");
  EXPECT_EQ(nq_closedevice(), 0);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
}

}  // namespace
