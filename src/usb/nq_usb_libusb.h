// The backend on libusb-1.0: the only code of the library that calls libusb
// (with nq_usb_transfer, on which its transfers run).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "usb/nq_usb_backend.h"
#include "usb/nq_usb_transfer.h"

inline constexpr const char* LIBUSB_NAME = "libusb-1.0.so.0";
inline constexpr int NQ_USB_INTERFACE = 0;
// Most transfers a bulk stream of the libusb backend keeps queued.
inline constexpr std::uint32_t NQ_LIBUSB_STREAM_MAX_DEPTH = 32;

// The record behind a USB handle that OpenByIndex hands out.
struct TLIBUSBHANDLEREC {
  libusb_device_handle* Handle = nullptr;
  bool InterfaceClaimed = false;
  bool KernelDriverDetached = false;
  // Bulk reads in flight on the handle, which AbortPipe cuts short.
  TNQUsbTransferList BulkReads;
};
using PLIBUSBHANDLEREC = TLIBUSBHANDLEREC*;

// A libusb result to a status code: libusb's timeout becomes NQ_ERR_TIMEOUT,
// other negative codes pass through unchanged, the rest is NQ_OK.
TNQStatus UsbResult(std::int32_t code);
TNQStatus BulkUsbResult(std::int32_t code);
// "libusb:<bus>:<address>" of a device.
std::string LibUsbDevicePath(libusb_device* device);
// One string descriptor in ASCII, read as libusb_get_string_descriptor_ascii
// reads it (the same requests, the same result) but on this library's
// transfers, since that helper's synchronous transfers are not safe beside
// other threads' transfers; empty when there is none or it cannot be read.
// The context is the one the handle was opened on.
std::string ReadUsbString(libusb_context* context, libusb_device_handle* handle, std::uint8_t descriptorIndex);
// Fills info from a device, or from an open handle (then with its strings).
TNQStatus FillLibUsbDeviceInfo(libusb_context* context, libusb_device_handle* handle, libusb_device* device,
                               const std::string& devicePath, TNQUsbDeviceInfo& info);

class TNQLibUsbBackend final : public TNQUsbBackend {
 public:
  TNQLibUsbBackend() = default;
  ~TNQLibUsbBackend() override;

  TNQStatus Initialize() override;
  void SetEndpointTimeout(std::uint32_t timeout) override;
  TNQStatus SetHandleEndpointTimeout(TNQUsbHandle usbHandle, std::uint8_t endpoint,
                                     std::uint32_t timeout) override;
  TNQStatus FinalizeBackend() override;
  std::int32_t Enumerate(TNQUsbDeviceInfoArray& devices) override;
  TNQStatus ReadDeviceInfoByPath(const std::string& devicePath, TNQUsbDeviceInfo& info) override;
  TNQStatus ReadDeviceInfo(TNQUsbHandle usbHandle, TNQUsbDeviceInfo& info) override;
  TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& devices, std::int32_t index,
                        TNQUsbHandle& usbHandle) override;
  TNQStatus Close(TNQUsbHandle& usbHandle) override;
  TNQStatus ControlWrite(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, const void* buffer, std::uint16_t length,
                         std::uint32_t timeout) override;
  TNQStatus ControlRead(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, void* buffer, std::uint16_t& length,
                        std::uint32_t timeout) override;
  TNQStatus BulkRead(TNQUsbHandle usbHandle, std::uint8_t endpoint, void* buffer,
                     std::uint32_t toRead, std::uint32_t& read, std::uint32_t timeout) override;
  TNQStatus AbortPipe(TNQUsbHandle usbHandle, std::uint8_t endpoint) override;
  // Up to NQ_LIBUSB_STREAM_MAX_DEPTH transfers queued at once, each in the
  // handle's list of bulk reads, so that AbortPipe cuts them short too.
  std::unique_ptr<TNQUsbBulkStream> OpenBulkStream(TNQUsbHandle usbHandle, std::uint8_t endpoint,
                                                   std::uint32_t depth, TNQStatus& status) override;

  // True while a libusb context exists.
  bool IsInitialized() const { return Context() != nullptr; }
  libusb_context* Context() const { return FContext.load(std::memory_order_acquire); }

 private:
  TNQStatus EnsureInitialized();

  // Set only after libusb_init succeeded. Readers take it without a lock;
  // FInitLock makes concurrent first initialisations create one context.
  std::atomic<libusb_context*> FContext{nullptr};
  std::mutex FInitLock;
};
