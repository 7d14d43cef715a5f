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

// Longest single bulk read of a stream that runs on the synchronous BulkRead,
// in ms. A timeout up to this value is handed to each read unchanged; a
// longer one (and 0, which libusb takes as "no limit") is served as a run of
// reads of this length, so that the owner looks up at least once per slice:
// a backend's AbortPipe need not be able to cut a synchronous read short.
inline constexpr std::uint32_t NQ_BULK_READ_SLICE_MS = 500;

// What a bulk stream did with a read handed to its Submit.
enum class TNQSubmitOutcome {
  Queued,    // the read is on the endpoint
  HeldBack,  // not queued for now, without a failure: the system's USB transfer
             // memory is wanted elsewhere (a control transfer waits for it);
             // the owner queues it again later
  Refused,   // not queued: the submit failed (Failure)
};

struct TNQSubmitResult {
  TNQSubmitOutcome Outcome = TNQSubmitOutcome::Queued;
  TNQStatus Failure = NQ_OK;  // what the submit failed with, when Refused

  static constexpr TNQSubmitResult Queued() noexcept { return {}; }
  static constexpr TNQSubmitResult HeldBack() noexcept { return {TNQSubmitOutcome::HeldBack, NQ_OK}; }
  static constexpr TNQSubmitResult Refused(TNQStatus Failure) noexcept {
    return {TNQSubmitOutcome::Refused, Failure};
  }
  friend bool operator==(const TNQSubmitResult&, const TNQSubmitResult&) = default;
};

// Bulk reads of one IN endpoint kept queued for one reader. The reads end in
// the order they were queued, and the bytes of each follow those of the one
// before in the device's stream. Only the owner calls it; another thread
// cuts the reads short through the backend's AbortPipe. Made before the data
// flows (TNQUsbBackend::OpenBulkStream), so that its calls allocate nothing.
class TNQUsbBulkStream {
 public:
  TNQUsbBulkStream() = default;
  TNQUsbBulkStream(const TNQUsbBulkStream&) = delete;
  TNQUsbBulkStream& operator=(const TNQUsbBulkStream&) = delete;
  // Cuts the reads still queued short and waits for them to end.
  virtual ~TNQUsbBulkStream() = default;

  // Most reads queued at once; at least 1, fixed for the stream's life.
  virtual std::uint32_t Depth() const noexcept = 0;
  // Reads queued and not yet taken by WaitOldest.
  virtual std::uint32_t Queued() const noexcept = 0;
  // Queues a read of up to Length bytes into Buffer, which must stay valid
  // until WaitOldest has taken the read. timeout in ms as BulkRead's; where
  // reads run ahead of each other, it counts from the submission. Queued;
  // HeldBack; or Refused with the failure, nothing queued (also when Depth
  // reads are queued: NQ_ERR_INVALID_DATALEN).
  virtual TNQSubmitResult Submit(void* buffer, std::uint32_t length, std::uint32_t timeout) = 0;
  // Waits for the oldest queued read to end and takes it off the queue. The
  // result and read as BulkRead's: read holds the bytes that arrived, also
  // with NQ_ERR_TIMEOUT; a read cut short (CancelAll, AbortPipe) ends as if
  // its timeout had ended it then. Nothing queued: NQ_ERR_INVALID_HANDLE.
  virtual TNQStatus WaitOldest(std::uint32_t& read) = 0;
  // True when the oldest queued read has ended, so that WaitOldest takes it
  // without waiting; false when nothing is queued. A stream whose reads run
  // inside WaitOldest says false.
  virtual bool OldestEnded() const noexcept = 0;
  // Cuts every queued read short; each is still taken with WaitOldest.
  virtual void CancelAll() noexcept = 0;
};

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

  // Beyond the operations above.

  // A stream of bulk reads on the endpoint of an open handle, with up to
  // depth reads queued (fewer where the backend cannot queue them; at least
  // one). It must end before the handle is closed. nullptr with status set
  // when it cannot be made: NQ_ERR_ALLOCATE_THREADPARAM_MEM for want of
  // memory. This default runs one read at a time on BulkRead, in WaitOldest,
  // with long timeouts served in slices of NQ_BULK_READ_SLICE_MS.
  virtual std::unique_ptr<TNQUsbBulkStream> OpenBulkStream(TNQUsbHandle usbHandle, std::uint8_t endpoint,
                                                           std::uint32_t depth, TNQStatus& status);
};

// A new, not yet initialised backend of the platform.
std::unique_ptr<TNQUsbBackend> CreatePlatformUsbBackend();
