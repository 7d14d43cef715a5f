// The in-process face of the module emulator: a TNQUsbBackend that serves
// every operation from ModuleModel objects, with no USB stack at all, and
// records each operation with its arguments. The unit tests and the ARM test
// runs under qemu-user use it; the umockdev face serves the same models
// through the real libusb.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module_model.h"
#include "usb/nq_usb_backend.h"

namespace emu {

// One backend operation as the library made it.
struct BackendCall {
  enum class Op {
    Initialize, SetEndpointTimeout, SetHandleEndpointTimeout, FinalizeBackend, Enumerate,
    ReadDeviceInfoByPath, ReadDeviceInfo, OpenByIndex, Close, ControlWrite, ControlRead,
    BulkRead, AbortPipe,
  };
  Op op = Op::Initialize;
  const ModuleModel* model = nullptr;  // the module a handle operation reached
  std::uint8_t request = 0;            // control transfers; endpoint for bulk and abort
  std::uint16_t value = 0;
  std::uint16_t index = 0;             // wIndex; the device index for OpenByIndex
  std::uint32_t length = 0;            // bytes asked for
  std::uint32_t timeout = 0;
  std::string path;                    // ReadDeviceInfoByPath
  TNQStatus result = NQ_OK;
};

class ModelBackend final : public TNQUsbBackend {
 public:
  ModelBackend() = default;
  ~ModelBackend() override;

  // Puts a module on the bus, listed after those already there. Its path is
  // "libusb:<bus>:<address>"; address 0 picks the next free one from 2 on.
  void plug(std::shared_ptr<ModuleModel> model, std::uint8_t bus = 1, std::uint8_t address = 0);
  // Takes it off: open handles fail with "no device" and it leaves the list.
  void unplug(const ModuleModel& model);
  // A listed device whose descriptor cannot be read: left out of every list.
  void setDescriptorReadable(const ModuleModel& model, bool readable);
  std::string pathOf(const ModuleModel& model) const;

  // Results forced onto the next calls of an operation (consumed in order).
  void failNextInitialize(TNQStatus status);
  void failNextOpen(TNQStatus status);

  // While the call log is off (default: on), operations are not recorded and
  // calls() keeps what it held. Measurements switch it off, so that the log
  // neither grows nor makes every device's transfers take the backend's one
  // lock; with it off, the transfers and the bulk reads allocate nothing.
  void setCallLog(bool on);
  std::vector<BackendCall> calls() const;
  std::vector<BackendCall> callsOf(BackendCall::Op op) const;
  void clearCalls();
  int openHandles() const;
  bool initialized() const;

  TNQStatus Initialize() override;
  void SetEndpointTimeout(std::uint32_t timeout) override;
  TNQStatus SetHandleEndpointTimeout(TNQUsbHandle usbHandle, std::uint8_t endpoint, std::uint32_t timeout) override;
  TNQStatus FinalizeBackend() override;
  std::int32_t Enumerate(TNQUsbDeviceInfoArray& devices) override;
  TNQStatus ReadDeviceInfoByPath(const std::string& devicePath, TNQUsbDeviceInfo& info) override;
  TNQStatus ReadDeviceInfo(TNQUsbHandle usbHandle, TNQUsbDeviceInfo& info) override;
  TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& devices, std::int32_t index, TNQUsbHandle& usbHandle) override;
  TNQStatus Close(TNQUsbHandle& usbHandle) override;
  TNQStatus ControlWrite(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                         const void* buffer, std::uint16_t length, std::uint32_t timeout) override;
  TNQStatus ControlRead(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        void* buffer, std::uint16_t& length, std::uint32_t timeout) override;
  TNQStatus BulkRead(TNQUsbHandle usbHandle, std::uint8_t endpoint, void* buffer, std::uint32_t toRead,
                     std::uint32_t& read, std::uint32_t timeout) override;
  TNQStatus AbortPipe(TNQUsbHandle usbHandle, std::uint8_t endpoint) override;

  // A transfer result of the model as the libusb backend reports it.
  static TNQStatus statusOf(Xfer result);

 private:
  struct Slot {
    std::shared_ptr<ModuleModel> model;
    std::uint8_t bus = 1;
    std::uint8_t address = 0;
    bool plugged = true;
    bool descriptorReadable = true;
  };
  struct Handle {
    std::shared_ptr<ModuleModel> model;
  };

  std::vector<const Slot*> listedLocked() const;
  static std::string pathOf(const Slot& slot);
  static TNQUsbDeviceInfo infoOf(const Slot& slot, bool withStrings);
  const Slot* slotOfLocked(const ModuleModel& model) const;
  void record(BackendCall call);
  void recordLocked(BackendCall call);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<BackendCall> calls_;
  std::vector<TNQStatus> initializeFailures_;
  std::vector<TNQStatus> openFailures_;
  bool initialized_ = false;
  int openHandles_ = 0;
  std::atomic<bool> callLog_{true};
};

// A backend that hands every operation to the ModelBackend it holds; tests
// derive from it and override only the operations they script.
class ModelBackendWrapper : public TNQUsbBackend {
 public:
  ModelBackend Model;

  TNQStatus Initialize() override { return Model.Initialize(); }
  void SetEndpointTimeout(std::uint32_t Timeout) override { Model.SetEndpointTimeout(Timeout); }
  TNQStatus SetHandleEndpointTimeout(TNQUsbHandle H, std::uint8_t Ep, std::uint32_t Timeout) override {
    return Model.SetHandleEndpointTimeout(H, Ep, Timeout);
  }
  TNQStatus FinalizeBackend() override { return Model.FinalizeBackend(); }
  std::int32_t Enumerate(TNQUsbDeviceInfoArray& Devices) override { return Model.Enumerate(Devices); }
  TNQStatus ReadDeviceInfoByPath(const std::string& Path, TNQUsbDeviceInfo& Info) override {
    return Model.ReadDeviceInfoByPath(Path, Info);
  }
  TNQStatus ReadDeviceInfo(TNQUsbHandle H, TNQUsbDeviceInfo& Info) override { return Model.ReadDeviceInfo(H, Info); }
  TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& Devices, std::int32_t Index, TNQUsbHandle& H) override {
    return Model.OpenByIndex(Devices, Index, H);
  }
  TNQStatus Close(TNQUsbHandle& H) override { return Model.Close(H); }
  TNQStatus ControlWrite(TNQUsbHandle H, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                         const void* Buffer, std::uint16_t Length, std::uint32_t Timeout) override {
    return Model.ControlWrite(H, Request, Value, Index, Buffer, Length, Timeout);
  }
  TNQStatus ControlRead(TNQUsbHandle H, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index, void* Buffer,
                        std::uint16_t& Length, std::uint32_t Timeout) override {
    return Model.ControlRead(H, Request, Value, Index, Buffer, Length, Timeout);
  }
  TNQStatus BulkRead(TNQUsbHandle H, std::uint8_t Ep, void* Buffer, std::uint32_t ToRead, std::uint32_t& Read,
                     std::uint32_t Timeout) override {
    return Model.BulkRead(H, Ep, Buffer, ToRead, Read, Timeout);
  }
  TNQStatus AbortPipe(TNQUsbHandle H, std::uint8_t Ep) override { return Model.AbortPipe(H, Ep); }
};

}  // namespace emu
