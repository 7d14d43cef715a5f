// Process-wide state of the library: the backend object, the default device,
// the defaults for later opens, the cached device list and the registry of
// open devices with its reservations and handle leases.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/nq_constants.h"
#include "core/nq_device.h"
#include "core/nq_errors.h"
#include "usb/nq_usb_backend.h"

// ---------------------------------------------------------------------------
// Process-wide values. They are read and written without a lock; each is
// atomic so that concurrent callers see whole values.

// The one backend object, owned: created with new by the code that first needs
// it, destroyed with delete by the shutdown. Unloading the library leaves it alone.
extern std::atomic<TNQUsbBackend*> GlobalBackend;
// Makes GlobalBackend when a call first needs one: CreatePlatformUsbBackend,
// unless a test has put a factory of its own here.
using TNQUsbBackendFactory = std::unique_ptr<TNQUsbBackend> (*)();
extern std::atomic<TNQUsbBackendFactory> UsbBackendFactory;
// The device of the functions without a handle; not owned.
extern std::atomic<PNQDevice> DefaultDevice;
// Values for later opens without a handle; 0 at load.
extern std::atomic<std::uint32_t> LegacyPipeSize;
extern std::atomic<std::uint32_t> LegacyPacketLength;
extern std::atomic<std::uint32_t> LegacyThreadClass;
extern std::atomic<std::int32_t> LegacyThreadPrio;
// Bulk endpoint timeout in ms for every later open; DEFAULT_BULK_ENDPOINT_TIMEOUT at load.
extern std::atomic<std::uint32_t> LegacyEpTimeout;

// ---------------------------------------------------------------------------
// Registry of open devices.

// The lease count of one registered device. Leases are taken and ended
// under the registry lock's shared side, from many threads at once, so the
// count is atomic; it sits on a cache line of its own, so that leases on
// different devices never write to a line in common.
struct alignas(64) TNQLeaseCount {
  std::atomic<std::uint32_t> Value{0};
};

// One registered device.
struct TNQOpenDeviceEntry {
  std::string Serial;  // copy of the record's Serial, kept in step with it
  std::string Path;    // copy of the record's Path, kept in step with it
  PNQDevice Device = nullptr;
  std::unique_ptr<TNQLeaseCount> ActiveCalls;  // leases in flight; present in every registered entry
  bool CloseInProgress = false;
};

// One device whose open is under way.
struct TNQOpeningReservation {
  std::string Serial;
  std::string Path;
};

// The open devices at one moment, each holding one lease until
// ReleaseOpenDeviceSnapshot or the snapshot's destruction, whichever comes
// first. The members stay readable after the release; the leases do not.
class TNQOpenDeviceSnapshot {
 public:
  TNQOpenDeviceSnapshot() noexcept = default;
  ~TNQOpenDeviceSnapshot();
  TNQOpenDeviceSnapshot(TNQOpenDeviceSnapshot&& Other) noexcept;
  TNQOpenDeviceSnapshot& operator=(TNQOpenDeviceSnapshot&& Other) noexcept;
  TNQOpenDeviceSnapshot(const TNQOpenDeviceSnapshot&) = delete;
  TNQOpenDeviceSnapshot& operator=(const TNQOpenDeviceSnapshot&) = delete;

  std::size_t Count() const noexcept { return FDevices.size(); }
  bool IsEmpty() const noexcept { return FDevices.empty(); }
  PNQDevice operator[](std::size_t Position) const noexcept { return FDevices[Position]; }
  std::vector<PNQDevice>::const_iterator begin() const noexcept { return FDevices.begin(); }
  std::vector<PNQDevice>::const_iterator end() const noexcept { return FDevices.end(); }
  // True while the members hold their leases.
  bool IsLeased() const noexcept { return FLeased; }

 private:
  friend TNQOpenDeviceSnapshot AcquireOpenDeviceSnapshot();
  friend void ReleaseOpenDeviceSnapshot(TNQOpenDeviceSnapshot& Devices) noexcept;

  std::vector<PNQDevice> FDevices;
  bool FLeased = false;
};

// True when the two identities name one physical device: both serials
// non-empty and equal byte for byte, or both paths non-empty and equal
// ignoring ASCII letter case. An empty text matches nothing.
bool SamePhysicalDevice(const std::string& Serial1, const std::string& Path1, const std::string& Serial2,
                        const std::string& Path2) noexcept;
// True when both paths are non-empty and equal ignoring ASCII letter case.
bool SameDevicePath(const std::string& Path1, const std::string& Path2) noexcept;

// Reserves the device for an open under way; false when a registered device
// (in any state) or another reservation is the same physical device. Throws
// std::bad_alloc, with nothing reserved, when the reservation cannot be stored.
bool ReserveDeviceOpen(const std::string& Serial, const std::string& Path);
// Removes the first reservation that is the same physical device.
void ReleaseDeviceOpenReservation(const std::string& Serial, const std::string& Path) noexcept;

// Appends an entry for Dev, copying its Serial and Path. False for nullptr or
// when the entry cannot be stored; Dev is then not registered.
bool RegisterOpenDevice(PNQDevice Dev) noexcept;
// Removes the first entry of Dev. Does not wait for leases: the close waits
// for them first (WaitForDeviceCallsIdle).
void UnregisterOpenDevice(PNQDevice Dev) noexcept;
// Takes a record out of the registry for the undoing of a failed open: marks
// it closing so that no new lease is granted, waits without a time limit until
// the leases taken meanwhile (an enumeration's snapshot) have ended, then
// unregisters it. After it returns, no thread holds a lease on Dev and the
// record may be torn down. Call it before the ring buffer is destroyed and the
// USB handle closed. The calling thread must hold no lease on Dev. Does
// nothing for nullptr or an unregistered record.
void UnregisterFailedOpenDevice(PNQDevice Dev) noexcept;

// True when Handle is registered and its record valid, open and not closing.
// Nothing is read through Handle unless the registry holds it.
bool IsOpenDeviceHandle(const void* Handle) noexcept;
// Validates Handle and takes one lease on it. Dev is the record on success and
// nullptr on failure: NQ_ERR_INVALID_HANDLE when Handle is not registered, its
// record invalid or not open; while a close has begun NQ_ERR_PIPE_CANCELLED for
// a pipe operation and NQ_ERR_INVALID_HANDLE otherwise.
TNQStatus AcquireDeviceHandle(const void* Handle, bool PipeOperation, PNQDevice& Dev) noexcept;
// Ends one lease; nothing when Dev is nullptr, unregistered or has no lease.
void ReleaseDeviceHandle(PNQDevice Dev) noexcept;

// Moves Handle to "close running": the record is no longer open and is
// closing. NQ_ERR_INVALID_HANDLE when not registered, invalid or neither open
// nor closing; NQ_ERR_DEVICE_ACTIVE while another close of it runs.
TNQStatus BeginCloseDeviceHandle(const void* Handle, PNQDevice& Dev) noexcept;
// Marks a failed close as ended; the record stays closing and a later close
// may begin again.
void EndCloseDeviceHandle(PNQDevice Dev) noexcept;
// Waits until Dev has no lease, polling every 1 ms. Timeout in ms; 0 does not
// wait and 0xFFFFFFFF waits without limit. True when no lease is left (and for
// nullptr or an unregistered record), false when leases remain at the deadline.
bool WaitForDeviceCallsIdle(PNQDevice Dev, std::uint32_t Timeout) noexcept;
// The leases on Dev now; 0 for nullptr or an unregistered record.
std::uint32_t DeviceLeaseCount(PNQDevice Dev) noexcept;

// The record of the first registered entry, whatever its state; nullptr when none.
PNQDevice GetFirstOpenDeviceHandle() noexcept;

// Every registered device whose record is valid, open and not closing, in
// registry order, each with one lease; empty when there are none. Throws
// std::bad_alloc, with nothing leased, when the snapshot cannot be stored.
TNQOpenDeviceSnapshot AcquireOpenDeviceSnapshot();
// Ends the lease of every member, first to last; a second call does nothing.
void ReleaseOpenDeviceSnapshot(TNQOpenDeviceSnapshot& Devices) noexcept;

// Re-indexes every registered, valid record (open or closing) against a new
// device list: Index becomes the Index of the first element whose path equals
// the record's ignoring ASCII case or whose non-empty serial equals the
// record's, or -1 without a match; a match's non-empty path and serial replace
// the record's and the entry's.
void UpdateOpenDeviceIndices(const TNQUsbDeviceInfoArray& NewList) noexcept;

// True when Dev is registered and its record's Path equals Path ignoring ASCII
// case (an empty Path matches nothing). Reads the record under the registry
// lock, so it is safe beside a concurrent UpdateOpenDeviceIndices.
bool OpenDeviceHasPath(PNQDevice Dev, const std::string& Path) noexcept;

// A lease on a handle for the guard's lifetime.
class TNQDeviceLease {
 public:
  TNQDeviceLease(const void* Handle, bool PipeOperation) noexcept
      : FStatus(AcquireDeviceHandle(Handle, PipeOperation, FDevice)) {}
  ~TNQDeviceLease() { Release(); }

  TNQDeviceLease(const TNQDeviceLease&) = delete;
  TNQDeviceLease& operator=(const TNQDeviceLease&) = delete;

  // NQ_OK when the lease was granted, else the refusal's code.
  TNQStatus Status() const noexcept { return FStatus; }
  // The leased record; nullptr when refused or released.
  PNQDevice Device() const noexcept { return FDevice; }
  // Ends the lease early.
  void Release() noexcept {
    ReleaseDeviceHandle(FDevice);
    FDevice = nullptr;
  }

 private:
  PNQDevice FDevice = nullptr;
  TNQStatus FStatus;
};

// ---------------------------------------------------------------------------
// Cached device list. Copies in and out are value copies.

// Replaces the list with a copy of NewList; a concurrent snapshot sees the
// whole old list or the whole new one. Throws std::bad_alloc, keeping the old
// list, when the copy cannot be made.
void ReplaceDeviceList(const TNQUsbDeviceInfoArray& NewList);
// A copy of the list; empty when the list is. Throws std::bad_alloc when the
// copy cannot be made: an empty list would read as "no devices attached".
TNQUsbDeviceInfoArray GetDeviceListSnapshot();
// Info becomes the empty record, then a copy of element Index when
// 0 <= Index < count (true); otherwise false.
bool GetDeviceInfo(std::int32_t Index, TNQUsbDeviceInfo& Info) noexcept;
std::int32_t GetDeviceListCount() noexcept;
void ClearDeviceList() noexcept;

// ---------------------------------------------------------------------------
// For tests only: empties the registry, the reservations and the device list,
// destroys GlobalBackend and puts every process-wide value back to its value at
// load. No thread may be using the library meanwhile.
void ResetApiStateForTesting() noexcept;
