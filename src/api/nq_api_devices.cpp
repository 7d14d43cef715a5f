// The device list and the life cycle of a device: enumeration and the
// information functions that read the cached list, the open transaction with
// its undo, the close protocol, the default device of the functions without a
// handle, and the shutdown that releases the USB layer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/nq_api.h"
#include "api/nq_api_state.h"
#include "core/nq_acquisition.h"
#include "core/nq_constants.h"
#include "core/nq_device.h"
#include "core/nq_ringbuffer.h"
#include "usb/nq_usb_backend.h"

namespace {

constexpr std::uint32_t kCallsIdleWaitMs = 1000;
constexpr std::uint32_t kReaderStopWaitMs = 3000;
constexpr std::uint32_t kFifoIdleWaitMs = 1000;
// A bulk read takes its length as a signed 32-bit count: a longer packet
// could never be read, and the reader would retry it for ever.
constexpr std::uint32_t kLongestPacketLength = 0x7FFFFFFF;
// A USB string descriptor holds at most 126 characters.
constexpr std::size_t kLongestSerialNumber = 126;

// ---------------------------------------------------------------------------
// Life-cycle gate.
//
// The shutdown destroys the backend object, and a close frees a device
// record. Two things keep those from happening under a running operation:
//
// - Every enumeration, open and close counts as a user of the backend for its
//   whole run. The shutdown destroys the backend only while it has no user
//   and no device is registered, and it holds the gate's lock while it does
//   so, so no user can start in between.
// - A record registered by an open that has not finished yet (its packet
//   length is being asked, its ring buffer or reader being made, or its
//   failure being undone) is marked as being built. A close of such a record
//   is refused with NQ_ERR_DEVICE_ACTIVE, as a second close is: the open owns
//   the record until it hands it out or has released it. This keeps a
//   shutdown that finds the record in the registry from freeing it under the
//   open, and the open's undo from touching a record a close released.
// - The default device changes only under the gate's lock: a handle-less open
//   makes its record the default device there, in the same step as it stops
//   marking it as being built, and a close takes the record out of the
//   registry and ends its being the default device there, in one step. So the
//   default device is always a registered record, and finding it and leasing
//   it (or beginning its close) under the lock reaches that very record. A
//   call that read the default device's address and used it later could
//   reach another device: once the default device's record is freed, a new
//   open may get the same address.
//
// The gate's lock is held only for these short checks; the registry lock is
// the only lock ever taken inside it.
struct TLifecycleGate {
  std::mutex Lock;
  std::uint32_t BackendUsers = 0;
  std::vector<PNQDevice> Building;
};

TLifecycleGate Gate;

bool IsBeingBuiltLocked(const void* Handle) noexcept {
  for (PNQDevice Dev : Gate.Building) {
    if (static_cast<const void*>(Dev) == Handle) {
      return true;
    }
  }
  return false;
}

void EndBuildingLocked(PNQDevice Dev) noexcept {
  for (auto Position = Gate.Building.begin(); Position != Gate.Building.end(); ++Position) {
    if (*Position == Dev) {
      Gate.Building.erase(Position);
      return;
    }
  }
}

// Counts the holder as a user of the backend for the guard's lifetime.
class TBackendUse {
 public:
  TBackendUse() noexcept {
    std::lock_guard<std::mutex> Guard(Gate.Lock);
    ++Gate.BackendUsers;
  }
  ~TBackendUse() {
    std::lock_guard<std::mutex> Guard(Gate.Lock);
    --Gate.BackendUsers;
  }
  TBackendUse(const TBackendUse&) = delete;
  TBackendUse& operator=(const TBackendUse&) = delete;
};

// Marks a record as being built for the guard's lifetime.
class TBuildingMark {
 public:
  explicit TBuildingMark(PNQDevice Dev) noexcept : FDevice(Dev) {
    std::lock_guard<std::mutex> Guard(Gate.Lock);
    try {
      Gate.Building.push_back(Dev);
      FMarked = true;
    } catch (...) {
      FMarked = false;
    }
  }
  ~TBuildingMark() {
    if (!FMarked) {
      return;
    }
    std::lock_guard<std::mutex> Guard(Gate.Lock);
    EndBuildingLocked(FDevice);
  }
  TBuildingMark(const TBuildingMark&) = delete;
  TBuildingMark& operator=(const TBuildingMark&) = delete;

  bool Marked() const noexcept { return FMarked; }

 private:
  PNQDevice FDevice;
  bool FMarked = false;
};

// Holds an opening reservation until the open transaction ends.
class TOpenReservation {
 public:
  // Throws std::bad_alloc, with nothing reserved, when the reservation
  // cannot be stored.
  TOpenReservation(const std::string& Serial, const std::string& Path)
      : FSerial(Serial), FPath(Path), FGranted(ReserveDeviceOpen(FSerial, FPath)) {}
  ~TOpenReservation() {
    if (FGranted) {
      ReleaseDeviceOpenReservation(FSerial, FPath);
    }
  }
  TOpenReservation(const TOpenReservation&) = delete;
  TOpenReservation& operator=(const TOpenReservation&) = delete;

  bool Granted() const noexcept { return FGranted; }

 private:
  const std::string& FSerial;
  const std::string& FPath;
  bool FGranted;
};

// ---------------------------------------------------------------------------
// Backend calls. The backend interface does not promise to throw nothing;
// nothing may leave an export, so each call is fenced.

TNQStatus BackendOpenByIndex(TNQUsbBackend& Backend, const TNQUsbDeviceInfoArray& List, std::int32_t Index,
                             TNQUsbHandle& UsbHandle) noexcept {
  try {
    return Backend.OpenByIndex(List, Index, UsbHandle);
  } catch (...) {
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
}

void BackendClose(TNQUsbBackend& Backend, TNQUsbHandle& UsbHandle) noexcept {
  try {
    (void)Backend.Close(UsbHandle);
  } catch (...) {
    UsbHandle = nullptr;
  }
}

// Closes the record's USB handle through the backend, if both exist.
void CloseDeviceUsbHandle(PNQDevice Dev) noexcept {
  TNQUsbBackend* Backend = GlobalBackend.load(std::memory_order_acquire);
  TNQUsbHandle UsbHandle = Dev->UsbHandle.load();
  if (Backend == nullptr || UsbHandle == nullptr) {
    return;
  }
  BackendClose(*Backend, UsbHandle);
  Dev->UsbHandle.store(UsbHandle);
}

TNQStatus BackendReadDeviceInfo(TNQUsbBackend& Backend, TNQUsbHandle UsbHandle, TNQUsbDeviceInfo& Info) noexcept {
  try {
    return Backend.ReadDeviceInfo(UsbHandle, Info);
  } catch (...) {
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
}

TNQStatus BackendReadDeviceInfoByPath(TNQUsbBackend& Backend, const std::string& Path,
                                      TNQUsbDeviceInfo& Info) noexcept {
  try {
    return Backend.ReadDeviceInfoByPath(Path, Info);
  } catch (...) {
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
}

// The last step of every release: the record stops being valid and is freed.
void ReleaseDeviceRecord(PNQDevice Dev) noexcept {
  FinalizeDeviceSynchronization(Dev);
  Dev->Magic = 0;
  Dev->Serial.clear();
  Dev->Path.clear();
  delete Dev;
}

// Undoes a partly built open. Its ring buffer is cancelled first, as a close
// does: a pipe call may hold a lease on the record (a stale handle whose
// address the new record has taken) and wait in the pipe, and only the cancel
// ends that wait. Then the record is taken out of the registry: an
// enumeration may hold a lease on it and read its descriptors through its
// USB handle, so the registry waits for the leases to end before the ring
// buffer and the USB handle go. A reader that is somehow still running is
// stopped before its record is freed.
void CleanupFailedOpen(PNQDevice Dev, bool Registered) noexcept {
  if (Dev == nullptr) {
    return;
  }
  if (TNQRingBuffer* Fifo = Dev->Fifo.Get()) {
    Fifo->Cancel(0);
  }
  if (Registered) {
    UnregisterFailedOpenDevice(Dev);
  }
  if (Dev->ReadThread) {
    (void)StopAcquisitionThread(Dev, NQ_INFINITE);
  }
  Dev->Fifo.Reset();
  CloseDeviceUsbHandle(Dev);
  ReleaseDeviceRecord(Dev);
}

// The close protocol after its begin (BeginCloseDeviceHandle has made Dev
// closing): releases the pipe's waiters, waits for the calls in flight and
// stops the reader; then takes the record out of the registry, ends its being
// the default device and frees it. On a failure the record stays closing and
// the close can be begun again. The caller counts as a user of the backend.
TNQStatus FinishClose(PNQDevice Dev) noexcept {
  TNQRingBuffer* Fifo = Dev->Fifo.Get();
  if (Fifo != nullptr) {
    Fifo->Cancel(0);
  }
  if (!WaitForDeviceCallsIdle(Dev, kCallsIdleWaitMs)) {
    EndCloseDeviceHandle(Dev);
    return NQ_ERR_TIMEOUT;
  }
  const TNQStatus Status = StopAcquisitionThread(Dev, kReaderStopWaitMs);
  if (Status != NQ_OK) {
    EndCloseDeviceHandle(Dev);
    return Status;
  }
  if (Fifo != nullptr && !Fifo->WaitForIdle(kFifoIdleWaitMs)) {
    EndCloseDeviceHandle(Dev);
    return NQ_ERR_TIMEOUT;
  }
  {
    std::lock_guard<std::mutex> Guard(Gate.Lock);
    PNQDevice Expected = Dev;
    DefaultDevice.compare_exchange_strong(Expected, nullptr, std::memory_order_acq_rel);
    UnregisterOpenDevice(Dev);
  }
  Dev->Fifo.Reset();
  CloseDeviceUsbHandle(Dev);
  ReleaseDeviceRecord(Dev);
  return NQ_OK;
}

// Makes the record of a handle-less open, at the end of that open, the
// default device; from here on it is no longer being built. If another
// thread's handle-less open made its own record the default device in the
// meantime, that one is closed: there is only one default device, and a
// record that is neither the default device nor handed out would stay open
// unreachable until the shutdown. Its close is begun in the same step as it
// stops being the default device, so no other close can free it first.
void InstallDefaultDevice(PNQDevice Dev) noexcept {
  PNQDevice Replaced = nullptr;
  {
    std::lock_guard<std::mutex> Guard(Gate.Lock);
    EndBuildingLocked(Dev);
    PNQDevice Previous = DefaultDevice.exchange(Dev, std::memory_order_acq_rel);
    if (Previous != nullptr && Previous != Dev && !IsBeingBuiltLocked(Previous) &&
        BeginCloseDeviceHandle(Previous, Replaced) != NQ_OK) {
      Replaced = nullptr;  // another close of it runs already
    }
  }
  if (Replaced != nullptr) {
    (void)FinishClose(Replaced);
  }
}

// ---------------------------------------------------------------------------
// Enumeration helpers

// The member of the snapshot whose record has this path, or nullptr.
PNQDevice FindOpenSnapshotDevice(const TNQOpenDeviceSnapshot& Devices, const std::string& Path) noexcept {
  if (Path.empty()) {
    return nullptr;
  }
  for (PNQDevice Dev : Devices) {
    // The record's path changes only under the registry lock, so it is
    // compared there.
    if (Dev != nullptr && OpenDeviceHasPath(Dev, Path)) {
      return Dev;
    }
  }
  return nullptr;
}

// Info becomes the first entry of Devices with this path (true), or the
// empty record (false).
bool FindPreviousDeviceInfo(const TNQUsbDeviceInfoArray& Devices, const std::string& Path, TNQUsbDeviceInfo& Info) {
  Info = TNQUsbDeviceInfo{};
  for (const TNQUsbDeviceInfo& Entry : Devices) {
    if (SameDevicePath(Entry.Path, Path)) {
      Info = Entry;
      return true;
    }
  }
  return false;
}

// A module whose descriptors could not be read: everything but its place
// comes from the previous enumeration.
void ApplyPreviousDescriptorInfo(TNQUsbDeviceInfo& Info, const TNQUsbDeviceInfo& Previous) {
  TNQUsbDeviceInfo Merged = Previous;
  Merged.Path = std::move(Info.Path);
  Merged.Index = Info.Index;
  Info = std::move(Merged);
}

// A module that was read: what came back empty is taken from the previous
// enumeration.
void FillMissingDescriptorInfo(TNQUsbDeviceInfo& Info, const TNQUsbDeviceInfo& Previous) {
  if (Info.Manufacturer.empty()) Info.Manufacturer = Previous.Manufacturer;
  if (Info.Product.empty()) Info.Product = Previous.Product;
  if (Info.SerialNum.empty()) Info.SerialNum = Previous.SerialNum;
  if (Info.VersionNum == 0) Info.VersionNum = Previous.VersionNum;
}

// Reads the descriptors of the listed module Info: through its own USB handle
// under its control lock when this process has it open, else by path.
// Info keeps what the listing gave unless the read succeeds.
TNQStatus ReadListedDescriptors(TNQUsbBackend& Backend, const TNQOpenDeviceSnapshot& OpenDevices,
                                TNQUsbDeviceInfo& Info) {
  TNQUsbDeviceInfo Read = Info;
  TNQStatus Status;
  if (PNQDevice Dev = FindOpenSnapshotDevice(OpenDevices, Info.Path)) {
    TNQDeviceControlGuard Control(Dev);
    Status = BackendReadDeviceInfo(Backend, Dev->UsbHandle.load(), Read);
  } else {
    Status = BackendReadDeviceInfoByPath(Backend, Info.Path, Read);
  }
  if (Status == NQ_OK) {
    Info = std::move(Read);
  }
  return Status;
}

std::int32_t EnumDevicesUnderUse() {
  TNQStatus Status = EnsureBackend();
  if (Status != NQ_OK) {
    return static_cast<std::int32_t>(Status);
  }
  if (DefaultDevice.load(std::memory_order_acquire) != nullptr) {
    Status = NqCloseDevice();
    if (Status != NQ_OK) {
      return static_cast<std::int32_t>(Status);
    }
  }
  TNQUsbBackend& Backend = *GlobalBackend.load(std::memory_order_acquire);

  const TNQUsbDeviceInfoArray Previous = GetDeviceListSnapshot();
  // Every open device stays leased until the snapshot goes out of scope.
  const TNQOpenDeviceSnapshot OpenDevices = AcquireOpenDeviceSnapshot();

  TNQUsbDeviceInfoArray NewList;
  const std::int32_t Listed = Backend.Enumerate(NewList);
  if (Listed < 0) {
    return Listed;
  }
  for (std::size_t Position = 0; Position < NewList.size(); ++Position) {
    const auto Index = static_cast<std::int32_t>(Position);
    TNQUsbDeviceInfo Info = NewList[Position];
    Info.Index = Index;
    const TNQStatus ReadStatus = ReadListedDescriptors(Backend, OpenDevices, Info);
    TNQUsbDeviceInfo PreviousInfo;
    if (FindPreviousDeviceInfo(Previous, Info.Path, PreviousInfo)) {
      if (ReadStatus != NQ_OK) {
        ApplyPreviousDescriptorInfo(Info, PreviousInfo);
      } else {
        FillMissingDescriptorInfo(Info, PreviousInfo);
      }
    }
    Info.Index = Index;
    NewList[Position] = std::move(Info);
  }
  ReplaceDeviceList(NewList);
  UpdateOpenDeviceIndices(NewList);
  return static_cast<std::int32_t>(NewList.size());
}

// ---------------------------------------------------------------------------
// The open transaction

// The position of the first entry of List whose serial number equals Serial
// byte for byte, or -1.
std::int32_t FirstEntryWithSerial(const TNQUsbDeviceInfoArray& List, std::string_view Serial) noexcept {
  for (std::size_t Position = 0; Position < List.size(); ++Position) {
    if (List[Position].SerialNum == Serial) {
      return static_cast<std::int32_t>(Position);
    }
  }
  return -1;
}

// Builds, registers and starts the record of list entry Index, or, for an
// open by serial number (WantedSerial not null), of the first entry with that
// serial number; *Handle, which the caller has cleared, receives it on success.
TNQStatus OpenDeviceByIndexUnderUse(std::int32_t Index, std::uint32_t PipeSize, std::uint32_t PacketLength,
                                    bool LegacyOpen, const char* WantedSerial, void** Handle) {
  TNQStatus Status = EnsureBackend();
  if (Status != NQ_OK) {
    return Status;
  }
  TNQUsbBackend& Backend = *GlobalBackend.load(std::memory_order_acquire);

  const TNQUsbDeviceInfoArray List = GetDeviceListSnapshot();
  if (List.empty()) {
    return NQ_ERR_NO_DEVICES_ATTACHED;
  }
  if (WantedSerial != nullptr) {
    // The caller found the serial number in the list as it was then; an
    // enumeration in another thread may have replaced the list since, and
    // put another module at that position. The entry opened is the one with
    // that serial number in the list this open works from.
    Index = FirstEntryWithSerial(List, WantedSerial);
    if (Index < 0) {
      return NQ_ERR_SERIAL_NUM_NOT_FOUND;
    }
  }
  if (Index < 0 || static_cast<std::size_t>(Index) >= List.size()) {
    return NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE;
  }
  const TNQUsbDeviceInfo Entry = List[static_cast<std::size_t>(Index)];

  const TOpenReservation Reservation(Entry.SerialNum, Entry.Path);
  if (!Reservation.Granted()) {
    return NQ_ERR_DEVICE_ALREADY_OPEN;
  }

  const std::uint32_t EpTimeout = LegacyEpTimeout.load(std::memory_order_relaxed);
  try {
    Backend.SetEndpointTimeout(EpTimeout);
  } catch (...) {
    // Only announced; the record carries the timeout of its reads.
  }
  TNQUsbHandle UsbHandle = nullptr;
  Status = BackendOpenByIndex(Backend, List, Index, UsbHandle);
  if (Status != NQ_OK) {
    return Status;
  }

  PNQDevice Dev = new (std::nothrow) TNQDevice();
  if (Dev == nullptr) {
    BackendClose(Backend, UsbHandle);
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  Dev->Magic = NQ_DEVICE_MAGIC;
  Dev->Index.store(Index);
  Dev->UsbHandle.store(UsbHandle);
  try {
    Dev->Serial = Entry.SerialNum;
    Dev->Path = Entry.Path;
  } catch (...) {
    CleanupFailedOpen(Dev, false);
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  Dev->PipeSize = PipeSize == 0 ? DEFAULT_PIPE_SIZE : PipeSize;
  Dev->PacketLength.store(PacketLength);
  Dev->EpTimeout.store(EpTimeout);
  Dev->ThreadPriority.store(NQ_THREAD_PRIORITY_NORMAL);
  Dev->LegacyNativeThreadPriority = LegacyOpen ? LegacyThreadPrio.load(std::memory_order_relaxed) : 0;
  Dev->IsOpen.store(true);
  Dev->Closing.store(false);
  Dev->DeviceLost.store(false);

  InitializeDeviceSynchronization(Dev);
  // Marked before it is registered, so that no close can take the record
  // from the open until the open has handed it out or released it.
  const TBuildingMark Building(Dev);
  if (!Building.Marked() || !RegisterOpenDevice(Dev)) {
    CleanupFailedOpen(Dev, false);
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }

  if (Dev->PacketLength.load() == 0) {
    std::uint32_t Reported = 0;
    Status = QueryPacketLength(Dev, Reported, DEFAULT_CONTROL_TRANSFER_TIMEOUT);
    if (Status != NQ_OK) {
      CleanupFailedOpen(Dev, true);
      return Status;
    }
    Dev->PacketLength.store(Reported);
  }
  if (Dev->PacketLength.load() > kLongestPacketLength || Dev->PipeSize < Dev->PacketLength.load()) {
    CleanupFailedOpen(Dev, true);
    return NQ_ERR_INVALID_DATALEN;
  }
  std::unique_ptr<TNQRingBuffer> Fifo = TNQRingBuffer::Create(Dev->PipeSize);
  if (!Fifo) {
    CleanupFailedOpen(Dev, true);
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  Dev->Fifo.Reset(std::move(Fifo));
  Status = StartAcquisitionThread(Dev);
  if (Status != NQ_OK) {
    CleanupFailedOpen(Dev, true);
    return Status;
  }
  if (LegacyOpen) {
    InstallDefaultDevice(Dev);
  }
  *Handle = Dev;
  return NQ_OK;
}

TNQStatus OpenDeviceByIndexCore(std::int32_t Index, std::uint32_t PipeSize, std::uint32_t PacketLength,
                                bool LegacyOpen, const char* WantedSerial, void** Handle) noexcept {
  *Handle = nullptr;
  const TBackendUse Use;
  try {
    return OpenDeviceByIndexUnderUse(Index, PipeSize, PacketLength, LegacyOpen, WantedSerial, Handle);
  } catch (...) {
    // Only the copy of the list, of its texts and the storing of the
    // reservation can fail here, and they fail before anything was opened.
    *Handle = nullptr;
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
}

// The position of the first cached entry whose serial number equals Serial
// byte for byte; NQ_ERR_NO_DEVICES_ATTACHED for an empty list and
// NQ_ERR_SERIAL_NUM_NOT_FOUND without a match.
TNQStatus FindSerialIndex(const char* Serial, std::int32_t& Index) noexcept {
  Index = -1;
  // The caller's text is read no further than one byte past the longest
  // serial number a module can report: a longer text names no module, and
  // one that lacks its terminating NUL is not read beyond that.
  if (Serial == nullptr || strnlen(Serial, kLongestSerialNumber + 1) > kLongestSerialNumber) {
    return NQ_ERR_SERIAL_NUM_NOT_FOUND;
  }
  try {
    const TNQUsbDeviceInfoArray List = GetDeviceListSnapshot();
    if (List.empty()) {
      return NQ_ERR_NO_DEVICES_ATTACHED;
    }
    Index = FirstEntryWithSerial(List, Serial);
    return Index < 0 ? NQ_ERR_SERIAL_NUM_NOT_FOUND : NQ_OK;
  } catch (...) {
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
}

// Closes the default device, if there is one, before a handle-less open.
TNQStatus CloseDefaultBeforeOpen() noexcept {
  return DefaultDevice.load(std::memory_order_acquire) != nullptr ? NqCloseDevice() : NQ_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Enumeration and device information

std::int32_t NqEnumDevices() noexcept {
  const TBackendUse Use;
  try {
    return EnumDevicesUnderUse();
  } catch (...) {
    // Copies of the lists and their texts could not be made; the cached list
    // and the indices of the open devices are as they were.
    return static_cast<std::int32_t>(NQ_ERR_ALLOCATE_THREADPARAM_MEM);
  }
}

std::uint8_t NqDeviceCount() noexcept {
  const std::int32_t Count = GetDeviceListCount();
  return static_cast<std::uint8_t>(Count > 255 ? 255 : Count);
}

std::int32_t NqCurrentDeviceIndex() noexcept {
  const TNQDefaultDeviceLease Lease(false);
  return Lease.Status() == NQ_OK ? Lease.Device()->Index.load() : -1;
}

std::uint16_t NqGetFwVersion(std::int32_t Index) noexcept {
  TNQUsbDeviceInfo Info;
  return GetDeviceInfo(Index, Info) ? Info.VersionNum : 0;
}

const char* NqGetVendorName(std::int32_t Index) noexcept {
  TNQUsbDeviceInfo Info;
  (void)GetDeviceInfo(Index, Info);
  return CopyToThreadStringBuffer(THREAD_STRING_SLOT_VENDOR, Info.Manufacturer);
}

const char* NqGetProductName(std::int32_t Index) noexcept {
  TNQUsbDeviceInfo Info;
  (void)GetDeviceInfo(Index, Info);
  return CopyToThreadStringBuffer(THREAD_STRING_SLOT_PRODUCT, Info.Product);
}

const char* NqGetSerialNumber(std::int32_t Index) noexcept {
  TNQUsbDeviceInfo Info;
  (void)GetDeviceInfo(Index, Info);
  return CopyToThreadStringBuffer(THREAD_STRING_SLOT_SERIAL, Info.SerialNum);
}

// ---------------------------------------------------------------------------
// Close

TNQStatus NqCloseDeviceEx(void* Handle) noexcept {
  // The close needs the backend until it has closed the USB handle, which
  // happens after the record has left the registry.
  const TBackendUse Use;
  PNQDevice Dev = nullptr;
  TNQStatus Status;
  {
    std::lock_guard<std::mutex> Guard(Gate.Lock);
    if (IsBeingBuiltLocked(Handle)) {
      return NQ_ERR_DEVICE_ACTIVE;
    }
    Status = BeginCloseDeviceHandle(Handle, Dev);
  }
  return Status != NQ_OK ? Status : FinishClose(Dev);
}

TNQStatus NqCloseDevice() noexcept {
  const TBackendUse Use;
  PNQDevice Dev = nullptr;
  TNQStatus Status;
  {
    // The close of the default device begins in the same step as it is
    // found, so it is that record that closes.
    std::lock_guard<std::mutex> Guard(Gate.Lock);
    PNQDevice Default = DefaultDevice.load(std::memory_order_acquire);
    if (Default == nullptr) {
      return NQ_OK;
    }
    if (IsBeingBuiltLocked(Default)) {
      return NQ_ERR_DEVICE_ACTIVE;
    }
    Status = BeginCloseDeviceHandle(Default, Dev);
    if (Status == NQ_ERR_INVALID_HANDLE) {
      // Not a registered record: there is nothing to close.
      DefaultDevice.compare_exchange_strong(Default, nullptr, std::memory_order_acq_rel);
      return NQ_OK;
    }
  }
  return Status != NQ_OK ? Status : FinishClose(Dev);
}

TNQStatus AcquireDefaultDevice(bool PipeOperation, PNQDevice& Dev) noexcept {
  std::lock_guard<std::mutex> Guard(Gate.Lock);
  return AcquireDeviceHandle(DefaultDevice.load(std::memory_order_acquire), PipeOperation, Dev);
}

TNQDefaultDeviceLease::TNQDefaultDeviceLease(bool PipeOperation) noexcept
    : FStatus(AcquireDefaultDevice(PipeOperation, FDevice)) {}

TNQDefaultDeviceLease::~TNQDefaultDeviceLease() { ReleaseDeviceHandle(FDevice); }

// ---------------------------------------------------------------------------
// Opens without a handle

namespace {

// Opens list entry Index (or the first entry with WantedSerial, when not
// null) with the values for opens without a handle; the open makes it the
// default device.
TNQStatus OpenDefaultDeviceAt(std::int32_t Index, const char* WantedSerial) noexcept {
  void* H = nullptr;
  return OpenDeviceByIndexCore(Index, LegacyPipeSize.load(std::memory_order_relaxed),
                               LegacyPacketLength.load(std::memory_order_relaxed), true, WantedSerial, &H);
}

}  // namespace

TNQStatus NqOpenDeviceByIndex(std::int32_t Index) noexcept {
  const TNQStatus Status = CloseDefaultBeforeOpen();
  return Status != NQ_OK ? Status : OpenDefaultDeviceAt(Index, nullptr);
}

TNQStatus NqOpenDeviceBySerial(const char* SerialNum) noexcept {
  TNQStatus Status = CloseDefaultBeforeOpen();
  if (Status != NQ_OK) {
    return Status;
  }
  std::int32_t Index = -1;
  Status = FindSerialIndex(SerialNum, Index);
  return Status != NQ_OK ? Status : OpenDefaultDeviceAt(Index, SerialNum);
}

// ---------------------------------------------------------------------------
// Exports in handle form and the shutdown

extern "C" NQ_API std::uint32_t nq_opendevicebyindex_ex(std::int32_t index, std::uint32_t pipesize,
                                                        std::uint32_t packetlength, void** handle) {
  // The handle variable is the first thing the open writes.
  if (handle == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  return OpenDeviceByIndexCore(index, pipesize, packetlength, false, nullptr, handle);
}

extern "C" NQ_API std::uint32_t nq_opendevicebyserial_ex(const char* serialnum, std::uint32_t pipesize,
                                                         std::uint32_t packetlength, void** handle) {
  if (handle == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *handle = nullptr;
  std::int32_t Index = -1;
  const TNQStatus Status = FindSerialIndex(serialnum, Index);
  if (Status != NQ_OK) {
    return Status;
  }
  return OpenDeviceByIndexCore(Index, pipesize, packetlength, false, serialnum, handle);
}

extern "C" NQ_API std::uint32_t nq_closedevice_ex(void* handle) { return NqCloseDeviceEx(handle); }

extern "C" NQ_API std::uint32_t nq_shutdown(void) {
  TNQStatus Status = NqCloseDevice();
  if (Status != NQ_OK) {
    return Status;
  }
  while (PNQDevice Dev = GetFirstOpenDeviceHandle()) {
    Status = NqCloseDeviceEx(Dev);
    if (Status != NQ_OK) {
      return Status;
    }
  }
  std::lock_guard<std::mutex> Guard(Gate.Lock);
  // An enumeration, open or close running in another thread, or a device
  // opened since the loop above, still needs the backend.
  if (Gate.BackendUsers > 0 || GetFirstOpenDeviceHandle() != nullptr) {
    return NQ_ERR_DEVICE_ACTIVE;
  }
  if (TNQUsbBackend* Backend = GlobalBackend.load(std::memory_order_acquire)) {
    try {
      Status = Backend->FinalizeBackend();
      if (Status != NQ_OK) {
        return Status;
      }
      GlobalBackend.store(nullptr, std::memory_order_release);
      delete Backend;
    } catch (...) {
      return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
    }
  }
  ClearDeviceList();
  return NQ_OK;
}
