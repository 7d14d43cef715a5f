// The seam between the library and the USB stack: the abstract backend, the
// record of one enumerated device and the factory of the platform's backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/nq_errors.h"

// One enumerated device. The empty record has Index 0, the numbers 0 and all
// texts empty; it owns its texts and is copied by value.
struct TNQUsbDeviceInfo {
  std::int32_t Index = 0;
  std::string Path;  // "libusb:<bus>:<address>"
  std::uint16_t VendorId = 0;
  std::uint16_t ProductId = 0;
  std::uint16_t VersionNum = 0;  // bcdDevice
  std::string Manufacturer;
  std::string Product;
  std::string SerialNum;

  friend bool operator==(const TNQUsbDeviceInfo&, const TNQUsbDeviceInfo&) = default;
};

// A growable array with value semantics: every copy is independent.
using TNQUsbDeviceInfoArray = std::vector<TNQUsbDeviceInfo>;

// Opaque handle of an open USB device; only the backend looks inside it.
using TNQUsbHandle = void*;

class TNQUsbBackend {
 public:
  TNQUsbBackend() = default;
  TNQUsbBackend(const TNQUsbBackend&) = delete;
  TNQUsbBackend& operator=(const TNQUsbBackend&) = delete;
  // An implementation's destructor finalises its USB layer first.
  virtual ~TNQUsbBackend() = default;

  // Brings the USB layer up; NQ_OK at once when it already is.
  virtual TNQStatus Initialize() = 0;
  // Announces the bulk endpoint timeout of the open that follows.
  virtual void SetEndpointTimeout(std::uint32_t timeout) = 0;
  // Checks that the handle can take a new endpoint timeout.
  virtual TNQStatus SetHandleEndpointTimeout(TNQUsbHandle usbHandle, std::uint8_t endpoint,
                                             std::uint32_t timeout) = 0;
  // Releases the USB layer; harmless when repeated or never initialised.
  virtual TNQStatus FinalizeBackend() = 0;
  // Lists the matching devices; their count or a negative status code.
  virtual std::int32_t Enumerate(TNQUsbDeviceInfoArray& devices) = 0;
  // Fills info, strings included, from the device with this path.
  virtual TNQStatus ReadDeviceInfoByPath(const std::string& devicePath, TNQUsbDeviceInfo& info) = 0;
  // Fills info, strings included, from an open device.
  virtual TNQStatus ReadDeviceInfo(TNQUsbHandle usbHandle, TNQUsbDeviceInfo& info) = 0;
  // Opens the matching device at position index and claims it. When the
  // position holds a device other than devices[index] (its path differs), it
  // is not opened: NQ_ERR_NO_DEVICES_ATTACHED.
  virtual TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& devices, std::int32_t index,
                                TNQUsbHandle& usbHandle) = 0;
  // Gives back everything the handle holds and sets it to nullptr.
  virtual TNQStatus Close(TNQUsbHandle& usbHandle) = 0;
  virtual TNQStatus ControlWrite(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value,
                                 std::uint16_t index, const void* buffer, std::uint16_t length,
                                 std::uint32_t timeout) = 0;
  // length: bytes asked for in, bytes received out (0 after every failure).
  virtual TNQStatus ControlRead(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, void* buffer, std::uint16_t& length,
                                std::uint32_t timeout) = 0;
  // read: bytes that arrived, also together with a timeout.
  virtual TNQStatus BulkRead(TNQUsbHandle usbHandle, std::uint8_t endpoint, void* buffer,
                             std::uint32_t toRead, std::uint32_t& read, std::uint32_t timeout) = 0;
  virtual TNQStatus AbortPipe(TNQUsbHandle usbHandle, std::uint8_t endpoint) = 0;
};

// A new, not yet initialised backend of the platform.
std::unique_ptr<TNQUsbBackend> CreatePlatformUsbBackend();
