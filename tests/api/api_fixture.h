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

namespace api_test {

using Bytes = std::vector<std::uint8_t>;

// One vendor control transfer as the module saw it.
struct WireTransfer {
  bool In = false;
  std::uint8_t Request = 0;
  std::uint16_t Value = 0;
  std::uint16_t Index = 0;
  std::uint16_t Length = 0;  // wLength
  Bytes Data;                // data stage: the OUT payload, or the IN reply

  bool operator==(const WireTransfer&) const = default;
};

inline void PrintTo(const WireTransfer& T, std::ostream* Os) {
  *Os << (T.In ? "IN " : "OUT ") << int{T.Request} << " wValue=0x" << std::hex << T.Value << " wIndex=0x" << T.Index
      << std::dec << " wLength=" << T.Length << " [";
  for (std::uint8_t B : T.Data) {
    *Os << ' ' << std::hex << int{B} << std::dec;
  }
  *Os << " ]";
}

// An OUT request with its payload, and an IN request of Length bytes whose
// reply is not compared (WireOf(..., false)).
inline WireTransfer WireOut(std::uint8_t Request, std::uint16_t Value, Bytes Payload = {}, std::uint16_t Index = 0) {
  const auto Length = static_cast<std::uint16_t>(Payload.size());
  return WireTransfer{false, Request, Value, Index, Length, std::move(Payload)};
}
inline WireTransfer WireIn(std::uint8_t Request, std::uint16_t Value, std::uint16_t Length, std::uint16_t Index = 0) {
  return WireTransfer{true, Request, Value, Index, Length, {}};
}
// The read-back of an I2C transaction's status byte.
inline WireTransfer WireStatus() { return WireIn(VR_I2CSTAT, 0, 1); }

// The module's vendor traffic; with WithReplies the IN replies too.
inline std::vector<WireTransfer> WireOf(const emu::ModuleModel& Model, bool WithReplies = false) {
  std::vector<WireTransfer> Seen;
  for (const emu::LoggedControl& E : Model.vendorLog()) {
    Seen.push_back(WireTransfer{E.in(), E.setup.request, E.setup.value, E.setup.index, E.setup.length,
                                E.in() && !WithReplies ? Bytes{} : E.data});
  }
  return Seen;
}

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
      UnregisterOpenDevice(Record.get());
      TNQUsbHandle Handle = Record->UsbHandle.load();
      if (Handle != nullptr) {
        Backend->Close(Handle);
      }
      FinalizeDeviceSynchronization(Record.get());
      Record->Magic = 0;
    }
    Records.clear();
    ResetApiStateForTesting();  // deletes Backend
  }

  // Plugs a fresh module, opens it and registers its record as an open
  // device; the record is the handle. Clears the backend's call log.
  void* OpenModule(std::shared_ptr<emu::ModuleModel>& ModelOut) {
    ModelOut = std::make_shared<emu::ModuleModel>();
    Backend->plug(ModelOut);
    TNQUsbDeviceInfoArray List;
    Backend->Enumerate(List);
    TNQUsbHandle Handle = nullptr;
    EXPECT_EQ(Backend->OpenByIndex(List, static_cast<std::int32_t>(List.size()) - 1, Handle), NQ_OK);
    auto Record = std::make_unique<TNQDevice>();
    Record->Magic = NQ_DEVICE_MAGIC;
    Record->Index = static_cast<std::int32_t>(List.size()) - 1;
    Record->IsOpen = true;
    Record->UsbHandle = Handle;
    InitializeDeviceSynchronization(Record.get());
    EXPECT_TRUE(RegisterOpenDevice(Record.get()));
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
