// A USB bus of emulated devices that the real libusb-1.0 sees, built on a
// umockdev testbed: sysfs entries for enumeration and a usbfs ioctl handler on
// every device node that serves control and bulk URBs from a ModuleModel.
// As in the kernel, the bulk reads of an endpoint complete in the order they
// were submitted: a read waiting for data, or held until its timeout, holds
// back the later ones.
//
// The test process must run with libumockdev-preload.so.0 preloaded (the
// umockdev-wrapper command does that). Create the bus before libusb_init and
// destroy it only after every libusb handle is closed and libusb_exit ran.
// Call the bus from one test thread; the models may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "module_model.h"

namespace emu {

struct DeviceOptions {
  std::uint8_t bus = 1;
  std::uint8_t address = 0;  // 0: the next free address on the bus, from 2 on
  // A kernel driver holds interface 0 when the device appears; usbfs refuses
  // a claim (EBUSY) until it is detached.
  bool kernelDriverBound = false;
  // Driver name reported while bound; empty means no kernel driver exists for
  // the device, so a reattach binds nothing.
  std::string kernelDriver = "emu_camera";
  unsigned speedMbps = 480;
  // Publishes a device descriptor cut short in sysfs: libusb cannot read the
  // descriptors and leaves the device out of its list.
  bool truncatedDescriptors = false;
};

// A snapshot of what the usbfs side of one device has seen.
struct DeviceCounters {
  bool plugged = false;
  bool kernelDriverBound = false;
  bool interfaceClaimed = false;
  int detachCount = 0;     // kernel driver detached (USBDEVFS_DISCONNECT that unbound it)
  int attachCount = 0;     // kernel driver bound again (USBDEVFS_CONNECT)
  int claimCount = 0;      // successful claims of interface 0
  int claimRefused = 0;    // claims refused with EBUSY
  int releaseCount = 0;    // successful releases
  int openHandles = 0;     // device node descriptors open now
  int opensTotal = 0;      // device node opens since the device was added
  std::uint64_t urbsSubmitted = 0;
  std::uint64_t urbsDiscarded = 0;
  std::uint64_t unknownIoctls = 0;
};

// usbfs requests whose failure a test can force.
enum class UsbfsRequest {
  GetDriver,   // USBDEVFS_GETDRIVER (libusb_kernel_driver_active, detach)
  Disconnect,  // USBDEVFS_IOCTL with USBDEVFS_DISCONNECT (detach)
  Connect,     // USBDEVFS_IOCTL with USBDEVFS_CONNECT (attach)
  Claim,       // USBDEVFS_CLAIMINTERFACE
  Release,     // USBDEVFS_RELEASEINTERFACE
  Submit,      // USBDEVFS_SUBMITURB
};

// The usbfs memory of the whole bus (see UmockdevBus::setUsbfsBudget).
struct UsbfsMemory {
  std::size_t budget = 0;     // 0: no limit
  std::size_t charged = 0;    // bytes held by URBs submitted and not reaped
  std::uint64_t refused = 0;  // submits refused with ENOMEM
};

class UmockdevBus {
 public:
  using DeviceId = std::size_t;

  UmockdevBus();
  ~UmockdevBus();
  UmockdevBus(const UmockdevBus&) = delete;
  UmockdevBus& operator=(const UmockdevBus&) = delete;

  // True when the process runs under the umockdev preload library; without
  // it libusb sees the real system instead of this bus.
  bool inMockEnvironment() const;

  DeviceId addModule(std::shared_ptr<ModuleModel> model, DeviceOptions options = {});
  // A device with other identifiers, served by its own model.
  DeviceId addForeignDevice(std::uint16_t vendorId, std::uint16_t productId, DeviceOptions options = {});

  ModuleModel& model(DeviceId id) const;
  std::shared_ptr<ModuleModel> modelPtr(DeviceId id) const;
  std::uint8_t busNumber(DeviceId id) const;
  std::uint8_t address(DeviceId id) const;
  std::string sysfsPath(DeviceId id) const;  // e.g. /sys/devices/.../usb1/1-1
  std::string devNode(DeviceId id) const;    // e.g. /dev/bus/usb/001/002

  // Takes the device off the bus: URBs in flight complete with -ENODEV, later
  // ioctls on its open descriptors fail with ENODEV, and libusb drops it from
  // its device list (remove uevent).
  void unplug(DeviceId id);
  // Puts it back as a fresh device (kernel driver state as at the first add,
  // nothing claimed), at `newAddress` or, with 0, at its previous address.
  // Descriptors opened before the unplug stay dead.
  void replug(DeviceId id, std::uint8_t newAddress = 0);

  void setKernelDriverBound(DeviceId id, bool bound);
  // The next `times` such requests on the device fail with `errnoValue`
  // (libusb maps e.g. EBUSY to LIBUSB_ERROR_BUSY, EINVAL to
  // LIBUSB_ERROR_INVALID_PARAM, ENODEV to LIBUSB_ERROR_NO_DEVICE).
  void failUsbfs(DeviceId id, UsbfsRequest request, int errnoValue, int times = 1);
  DeviceCounters counters(DeviceId id) const;

  // A memory budget for the URBs of all devices of the bus, as the kernel
  // keeps one for all of usbfs (usbcore's usbfs_memory_mb). A URB is charged
  // from its submit until user space reaps it (REAPURB / REAPURBNDELAY) or
  // closes its descriptor; its completion, a discard or an unplug give
  // nothing back. A submit that would take the charge past the budget fails
  // with ENOMEM and never reaches the model. 0, the default, means no limit;
  // URBs are charged either way. A lower budget than the charge now refuses
  // only later submits.
  //
  // libusb (1.0.26 and 1.0.28) reports a bulk submit refused so as
  // LIBUSB_ERROR_NO_MEM, but a control submit as LIBUSB_ERROR_IO, with errno
  // ENOMEM left by the failed ioctl.
  void setUsbfsBudget(std::size_t bytes);
  UsbfsMemory usbfsMemory() const;
  // Submits refused come from umockdev's thread: wait until at least
  // `count` have been refused since the bus was made, at most `timeout`.
  bool waitForUsbfsRefusals(std::uint64_t count, std::chrono::milliseconds timeout) const;

  // What one URB is charged, as a 64-bit kernel charges it: the buffer
  // length that user space submits (for a control URB its 8-byte setup
  // packet and wLength bytes), kUsbfsUrbOverhead for the kernel's records of
  // the URB, and for a bulk buffer of more than 16 KiB, which the kernel
  // splits into a scatter-gather list of 16 KiB pieces, kUsbfsSgEntry per
  // piece.
  static constexpr std::size_t kUsbfsUrbOverhead = 288;  // its async record and struct urb
  static constexpr std::size_t kUsbfsSgPiece = 16384;
  static constexpr std::size_t kUsbfsSgEntry = 32;  // struct scatterlist
  static constexpr std::size_t usbfsCharge(bool bulk, std::size_t bufferLength) {
    const std::size_t pieces = (bufferLength + kUsbfsSgPiece - 1) / kUsbfsSgPiece;
    return bufferLength + kUsbfsUrbOverhead + (bulk && pieces > 1 ? pieces * kUsbfsSgEntry : 0);
  }
  // Device node closes reach the emulation asynchronously: wait until the
  // number of open descriptors equals `count`, at most `timeout`.
  bool waitForOpenHandles(DeviceId id, int count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
