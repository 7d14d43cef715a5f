// Device records as the open transaction leaves them, for tests that reach
// the engine, the registry or the exported functions without an open.
#pragma once

#include <cstdint>
#include <memory>

#include "api/nq_api_state.h"
#include "core/nq_device.h"
#include "usb/nq_usb_backend.h"

namespace test_support {

// A record that is valid and open, on UsbHandle (none: without a USB
// handle) at list position Index. Its synchronisation is not initialised and
// it is not registered.
inline std::unique_ptr<TNQDevice> NewOpenRecord(TNQUsbHandle UsbHandle = nullptr, std::int32_t Index = 0) {
  auto Record = std::make_unique<TNQDevice>();
  Record->Magic = NQ_DEVICE_MAGIC;
  Record->Index = Index;
  Record->IsOpen = true;
  Record->UsbHandle = UsbHandle;
  return Record;
}

// As NewOpenRecord, with its synchronisation initialised and registered as
// an open device; null when the registry refused it.
inline std::unique_ptr<TNQDevice> NewRegisteredRecord(TNQUsbHandle UsbHandle = nullptr, std::int32_t Index = 0) {
  std::unique_ptr<TNQDevice> Record = NewOpenRecord(UsbHandle, Index);
  InitializeDeviceSynchronization(Record.get());
  if (!RegisterOpenDevice(Record.get())) {
    FinalizeDeviceSynchronization(Record.get());
    return nullptr;
  }
  return Record;
}

// Undoes NewRegisteredRecord as a completed close does, closing its USB
// handle through Backend; the record stays allocated but is no longer valid.
inline void ReleaseRegisteredRecord(TNQUsbBackend& Backend, PNQDevice Record) {
  UnregisterOpenDevice(Record);
  if (TNQUsbHandle Handle = Record->UsbHandle.load()) {
    Backend.Close(Handle);
  }
  FinalizeDeviceSynchronization(Record);
  Record->Magic = 0;
}

}  // namespace test_support
