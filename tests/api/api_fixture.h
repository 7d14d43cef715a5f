// Shared fixture of the tests that drive the exported functions as a host
// does: a ModelBackend as the library's one backend, and emulated modules
// opened and registered the way the open transaction leaves them, so that
// their records serve as device handles (and as the default device).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "api/nq_api_state.h"
#include "core/nq_acquisition.h"
#include "core/nq_constants.h"
#include "core/nq_device.h"
#include "core/nq_ringbuffer.h"
#include "model_backend.h"
#include "module_model.h"
#include "support/device_record.h"
#include "support/model_device.h"
#include "support/wire.h"

namespace api_test {

using test_support::Bytes;
using test_support::WireIn;
using test_support::WireOf;
using test_support::WireOut;
using test_support::WireStatus;
using test_support::WireTransfer;

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetApiStateForTesting();
    Backend = new emu::ModelBackend();
    GlobalBackend.store(Backend);
  }

  void TearDown() override {
    DefaultDevice.store(nullptr);
    for (const std::unique_ptr<TNQDevice>& Record : Records) {
      // A reader goes before the USB handle that it reads (none: nothing to do).
      EXPECT_EQ(StopAcquisitionThread(Record.get(), 3000), NQ_OK);
      // Every call must have ended its leases.
      EXPECT_TRUE(WaitForDeviceCallsIdle(Record.get(), 0));
      test_support::ReleaseRegisteredRecord(*Backend, Record.get());
    }
    Records.clear();
    ResetApiStateForTesting();  // deletes Backend
  }

  // Plugs a fresh module, opens it and registers its record as an open
  // device; the record is the handle. Clears the backend's call log.
  void* OpenModule(std::shared_ptr<emu::ModuleModel>& ModelOut) {
    ModelOut = std::make_shared<emu::ModuleModel>();
    Backend->plug(ModelOut);
    std::int32_t Index = -1;
    const TNQUsbHandle Handle = test_support::OpenPlugged(*Backend, *ModelOut, &Index);
    std::unique_ptr<TNQDevice> Record = test_support::NewRegisteredRecord(Handle, Index);
    EXPECT_TRUE(Record);
    Records.push_back(std::move(Record));
    Backend->clearCalls();
    return Records.back().get();
  }

  // Gives an opened record a pipe of PipeSize bytes and starts its reader with
  // bulk reads of PacketLength bytes and EpTimeout ms, as the open does, so
  // that the module's stream flows into the pipe. TearDown stops the reader.
  static void StartStream(void* Handle, std::uint32_t PipeSize = 64 * 1024, std::uint32_t PacketLength = 4096,
                          std::uint32_t EpTimeout = 20) {
    auto* Dev = static_cast<PNQDevice>(Handle);
    Dev->PipeSize = PipeSize;
    Dev->PacketLength = PacketLength;
    Dev->EpTimeout = EpTimeout;
    Dev->Fifo.Reset(TNQRingBuffer::Create(PipeSize));
    ASSERT_TRUE(Dev->Fifo);
    ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);
  }

  // Makes the handle the device of the functions without a handle.
  static void MakeDefault(void* Handle) { DefaultDevice.store(static_cast<PNQDevice>(Handle)); }

  // Puts the handle in the state of a close that has begun and not ended.
  static void BeginClose(void* Handle) {
    PNQDevice Dev = nullptr;
    ASSERT_EQ(BeginCloseDeviceHandle(Handle, Dev), NQ_OK);
  }

  // Leaves the record of Handle to the library: a close through the exported
  // functions frees it, so the fixture no longer does.
  void HandOver(void* Handle) {
    for (std::unique_ptr<TNQDevice>& Record : Records) {
      if (Record.get() == Handle) {
        (void)Record.release();
      }
    }
    std::erase(Records, nullptr);
  }

  // Takes the handle out of the registry, as a completed close does; the
  // record stays allocated, so the stale handle can still be passed around.
  static void Unregister(void* Handle) { UnregisterOpenDevice(static_cast<PNQDevice>(Handle)); }

  // Every backend call since the last clearCalls() carried this timeout.
  void ExpectEveryCallGot(std::uint32_t Timeout) const {
    for (const emu::BackendCall& Call : Backend->calls()) {
      EXPECT_EQ(Call.timeout, Timeout);
    }
  }

  emu::ModelBackend* Backend = nullptr;
  std::vector<std::unique_ptr<TNQDevice>> Records;
};

}  // namespace api_test
