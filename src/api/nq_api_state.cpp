#include "api/nq_api_state.h"

#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/nq_clock.h"

std::atomic<TNQUsbBackend*> GlobalBackend{nullptr};
std::atomic<TNQUsbBackendFactory> UsbBackendFactory{&CreatePlatformUsbBackend};
std::atomic<PNQDevice> DefaultDevice{nullptr};
std::atomic<std::uint32_t> LegacyPipeSize{0};
std::atomic<std::uint32_t> LegacyPacketLength{0};
std::atomic<std::uint32_t> LegacyThreadClass{0};
std::atomic<std::int32_t> LegacyThreadPrio{0};
std::atomic<std::uint32_t> LegacyEpTimeout{DEFAULT_BULK_ENDPOINT_TIMEOUT};

namespace {

constexpr std::uint32_t kNoTimeLimit = 0xFFFFFFFFu;

// The registry lock.
//
// Every call with a handle takes it two or three times (the handle check, the
// lease and its end), and calls on different devices come from different
// threads at once. With one mutex they would all queue on it, and on its
// cache line, although they have nothing in common. So the lock is made of
// stripes, each a recursive mutex on a cache line of its own:
//
// - the shared side, the stripe of the calling thread, is enough for what
//   only reads the arrays and the entries' texts and close marks and changes
//   no more than lease counts (which are atomic): the lookups, the leases and
//   their ends, the snapshot, the wait for the calls in flight;
// - the exclusive side, every stripe taken in index order, is for whatever
//   changes the arrays, an entry's texts or close mark, or a record's open
//   and closing marks: reservations, registration, the close states, the
//   re-indexing.
//
// An exclusive holder thus excludes everyone, and two shared holders exclude
// each other only when their threads share a stripe. Threads get stripes in
// turn at their first use, so up to kRegistryStripes caller threads never
// meet on the lock. No operation takes the lock while it holds it already, so
// the stripes cannot be taken in two orders.
constexpr std::size_t kRegistryStripes = 16;

std::atomic<std::size_t> NextRegistryStripe{0};

std::size_t ThreadRegistryStripe() noexcept {
  thread_local const std::size_t Stripe =
      NextRegistryStripe.fetch_add(1, std::memory_order_relaxed) % kRegistryStripes;
  return Stripe;
}

class TNQRegistryLock {
 public:
  void LockShared(std::size_t Stripe) noexcept { FStripes[Stripe].Mutex.lock(); }
  void UnlockShared(std::size_t Stripe) noexcept { FStripes[Stripe].Mutex.unlock(); }
  void Lock() noexcept {
    for (TStripe& Each : FStripes) {
      Each.Mutex.lock();
    }
  }
  void Unlock() noexcept {
    for (std::size_t Stripe = kRegistryStripes; Stripe > 0; --Stripe) {
      FStripes[Stripe - 1].Mutex.unlock();
    }
  }

 private:
  struct alignas(64) TStripe {
    std::recursive_mutex Mutex;
  };
  TStripe FStripes[kRegistryStripes];
};

// The state that the load hook creates and the unload hook destroys. Members
// are built in declaration order and destroyed in reverse: the registry lock
// is created before the device-list lock, and at unload the device-list lock
// goes first, then the registry lock, then the arrays with their texts.
struct TNQApiStateStore {
  TNQUsbDeviceInfoArray DeviceList;
  std::vector<TNQOpenDeviceEntry> OpenDevices;
  std::vector<TNQOpeningReservation> OpeningReservations;
  TNQRegistryLock OpenDevicesLock;
  std::recursive_mutex DeviceListLock;
};

// Storage without a static destructor: the hooks alone decide when the state
// lives, whatever order the run-time support tears its own objects down in.
alignas(TNQApiStateStore) unsigned char StateStorage[sizeof(TNQApiStateStore)];
TNQApiStateStore* StatePointer = nullptr;

inline TNQApiStateStore& State() noexcept { return *StatePointer; }

// The shared side of the registry lock for the guard's lifetime.
class TRegistryReadGuard {
 public:
  TRegistryReadGuard() noexcept : FStripe(ThreadRegistryStripe()) { State().OpenDevicesLock.LockShared(FStripe); }
  ~TRegistryReadGuard() { State().OpenDevicesLock.UnlockShared(FStripe); }
  TRegistryReadGuard(const TRegistryReadGuard&) = delete;
  TRegistryReadGuard& operator=(const TRegistryReadGuard&) = delete;

 private:
  const std::size_t FStripe;
};

// The exclusive side of the registry lock for the guard's lifetime.
class TRegistryWriteGuard {
 public:
  TRegistryWriteGuard() noexcept { State().OpenDevicesLock.Lock(); }
  ~TRegistryWriteGuard() { State().OpenDevicesLock.Unlock(); }
  TRegistryWriteGuard(const TRegistryWriteGuard&) = delete;
  TRegistryWriteGuard& operator=(const TRegistryWriteGuard&) = delete;
};

// Leases in flight on a registered entry.
std::uint32_t LeasesOf(const TNQOpenDeviceEntry& Entry) noexcept {
  return Entry.ActiveCalls->Value.load(std::memory_order_acquire);
}

void AddLease(TNQOpenDeviceEntry& Entry) noexcept { Entry.ActiveCalls->Value.fetch_add(1, std::memory_order_relaxed); }

// Ends one lease; a count of 0 stays 0.
void DropLease(TNQOpenDeviceEntry& Entry) noexcept {
  std::atomic<std::uint32_t>& Count = Entry.ActiveCalls->Value;
  std::uint32_t Seen = Count.load(std::memory_order_relaxed);
  while (Seen > 0 && !Count.compare_exchange_weak(Seen, Seen - 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
  }
}

__attribute__((constructor)) void LoadApiState() noexcept {
  // Nothing here allocates: the locks and the empty arrays cannot fail.
  StatePointer = new (StateStorage) TNQApiStateStore();
}

__attribute__((destructor)) void UnloadApiState() noexcept {
  // Open devices, their reader threads and the backend are left alone; the
  // host shuts the library down before it unloads it.
  if (StatePointer != nullptr) {
    StatePointer->~TNQApiStateStore();
    StatePointer = nullptr;
  }
}

constexpr unsigned char FoldAsciiCase(unsigned char Byte) noexcept {
  return Byte >= 'a' && Byte <= 'z' ? static_cast<unsigned char>(Byte - 'a' + 'A') : Byte;
}

bool RecordValid(PNQDevice Dev) noexcept { return Dev != nullptr && Dev->Magic == NQ_DEVICE_MAGIC; }

// Position of the first entry that holds Handle, or -1. Compares addresses
// only; the caller holds the registry lock.
std::ptrdiff_t FindDeviceIndexLocked(const void* Handle) noexcept {
  if (Handle == nullptr) {
    return -1;
  }
  const std::vector<TNQOpenDeviceEntry>& Entries = State().OpenDevices;
  for (std::size_t Position = 0; Position < Entries.size(); ++Position) {
    if (static_cast<const void*>(Entries[Position].Device) == Handle) {
      return static_cast<std::ptrdiff_t>(Position);
    }
  }
  return -1;
}

TNQOpenDeviceEntry* FindEntryLocked(const void* Handle) noexcept {
  const std::ptrdiff_t Position = FindDeviceIndexLocked(Handle);
  return Position < 0 ? nullptr : &State().OpenDevices[static_cast<std::size_t>(Position)];
}

bool DeviceKnownLocked(const std::string& Serial, const std::string& Path) noexcept {
  for (const TNQOpenDeviceEntry& Entry : State().OpenDevices) {
    if (SamePhysicalDevice(Entry.Serial, Entry.Path, Serial, Path)) {
      return true;
    }
  }
  for (const TNQOpeningReservation& Reservation : State().OpeningReservations) {
    if (SamePhysicalDevice(Reservation.Serial, Reservation.Path, Serial, Path)) {
      return true;
    }
  }
  return false;
}

// Replaces Target and its registry copy with Source, both or neither.
void ReplaceTextPair(std::string& Target, std::string& Copy, const std::string& Source) noexcept {
  try {
    std::string NewTarget = Source;
    std::string NewCopy = Source;
    Target.swap(NewTarget);
    Copy.swap(NewCopy);
  } catch (...) {
    // Out of memory: the record keeps its former text.
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity of a physical device

bool SameDevicePath(const std::string& Path1, const std::string& Path2) noexcept {
  if (Path1.empty() || Path1.size() != Path2.size()) {
    return false;
  }
  for (std::size_t Position = 0; Position < Path1.size(); ++Position) {
    if (FoldAsciiCase(static_cast<unsigned char>(Path1[Position])) !=
        FoldAsciiCase(static_cast<unsigned char>(Path2[Position]))) {
      return false;
    }
  }
  return true;
}

bool SamePhysicalDevice(const std::string& Serial1, const std::string& Path1, const std::string& Serial2,
                        const std::string& Path2) noexcept {
  if (!Serial1.empty() && Serial1 == Serial2) {
    return true;
  }
  return SameDevicePath(Path1, Path2);
}

// ---------------------------------------------------------------------------
// Reservations

bool ReserveDeviceOpen(const std::string& Serial, const std::string& Path) {
  const TRegistryWriteGuard Guard;
  if (DeviceKnownLocked(Serial, Path)) {
    return false;
  }
  // A failed copy or append leaves the array unchanged and goes to the caller.
  State().OpeningReservations.push_back(TNQOpeningReservation{Serial, Path});
  return true;
}

void ReleaseDeviceOpenReservation(const std::string& Serial, const std::string& Path) noexcept {
  const TRegistryWriteGuard Guard;
  std::vector<TNQOpeningReservation>& Reservations = State().OpeningReservations;
  for (auto Position = Reservations.begin(); Position != Reservations.end(); ++Position) {
    if (SamePhysicalDevice(Position->Serial, Position->Path, Serial, Path)) {
      Reservations.erase(Position);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Registration

bool RegisterOpenDevice(PNQDevice Dev) noexcept {
  if (Dev == nullptr) {
    return false;
  }
  const TRegistryWriteGuard Guard;
  try {
    State().OpenDevices.push_back(
        TNQOpenDeviceEntry{Dev->Serial, Dev->Path, Dev, std::make_unique<TNQLeaseCount>(), false});
  } catch (...) {
    return false;  // the array is unchanged
  }
  return true;
}

void UnregisterOpenDevice(PNQDevice Dev) noexcept {
  if (Dev == nullptr) {
    return;
  }
  const TRegistryWriteGuard Guard;
  const std::ptrdiff_t Position = FindDeviceIndexLocked(Dev);
  if (Position >= 0) {
    State().OpenDevices.erase(State().OpenDevices.begin() + Position);
  }
}

void UnregisterFailedOpenDevice(PNQDevice Dev) noexcept {
  if (Dev == nullptr) {
    return;
  }
  {
    const TRegistryWriteGuard Guard;
    TNQOpenDeviceEntry* Entry = FindEntryLocked(Dev);
    if (Entry == nullptr) {
      return;
    }
    // From here on the record is refused like one whose close runs: no new
    // lease, no place in a new snapshot, no second close.
    Entry->CloseInProgress = true;
    Dev->IsOpen.store(false, std::memory_order_relaxed);
    Dev->Closing.store(true, std::memory_order_relaxed);
  }
  // A snapshot lease lasts as long as an enumeration's descriptor reads, which
  // the USB transfer timeouts bound; the record must outlive it.
  WaitForDeviceCallsIdle(Dev, kNoTimeLimit);
  UnregisterOpenDevice(Dev);
}

PNQDevice GetFirstOpenDeviceHandle() noexcept {
  const TRegistryReadGuard Guard;
  return State().OpenDevices.empty() ? nullptr : State().OpenDevices.front().Device;
}

// ---------------------------------------------------------------------------
// Validation and leases

bool IsOpenDeviceHandle(const void* Handle) noexcept {
  const TRegistryReadGuard Guard;
  const TNQOpenDeviceEntry* Entry = FindEntryLocked(Handle);
  if (Entry == nullptr || !RecordValid(Entry->Device)) {
    return false;
  }
  return Entry->Device->IsOpen.load(std::memory_order_relaxed) &&
         !Entry->Device->Closing.load(std::memory_order_relaxed);
}

TNQStatus AcquireDeviceHandle(const void* Handle, bool PipeOperation, PNQDevice& Dev) noexcept {
  Dev = nullptr;
  const TRegistryReadGuard Guard;
  TNQOpenDeviceEntry* Entry = FindEntryLocked(Handle);
  if (Entry == nullptr || !RecordValid(Entry->Device)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  if (Entry->Device->Closing.load(std::memory_order_relaxed)) {
    return PipeOperation ? NQ_ERR_PIPE_CANCELLED : NQ_ERR_INVALID_HANDLE;
  }
  if (!Entry->Device->IsOpen.load(std::memory_order_relaxed)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  AddLease(*Entry);
  Dev = Entry->Device;
  return NQ_OK;
}

void ReleaseDeviceHandle(PNQDevice Dev) noexcept {
  if (Dev == nullptr) {
    return;
  }
  const TRegistryReadGuard Guard;
  if (TNQOpenDeviceEntry* Entry = FindEntryLocked(Dev)) {
    DropLease(*Entry);
  }
}

// ---------------------------------------------------------------------------
// Close states

TNQStatus BeginCloseDeviceHandle(const void* Handle, PNQDevice& Dev) noexcept {
  Dev = nullptr;
  const TRegistryWriteGuard Guard;
  TNQOpenDeviceEntry* Entry = FindEntryLocked(Handle);
  if (Entry == nullptr || !RecordValid(Entry->Device)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  PNQDevice Record = Entry->Device;
  if (!Record->IsOpen.load(std::memory_order_relaxed) && !Record->Closing.load(std::memory_order_relaxed)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  if (Entry->CloseInProgress) {
    return NQ_ERR_DEVICE_ACTIVE;
  }
  Entry->CloseInProgress = true;
  Record->Closing.store(true, std::memory_order_relaxed);
  Record->IsOpen.store(false, std::memory_order_relaxed);
  Dev = Record;
  return NQ_OK;
}

void EndCloseDeviceHandle(PNQDevice Dev) noexcept {
  if (Dev == nullptr) {
    return;
  }
  const TRegistryWriteGuard Guard;
  if (TNQOpenDeviceEntry* Entry = FindEntryLocked(Dev)) {
    Entry->CloseInProgress = false;
  }
}

bool WaitForDeviceCallsIdle(PNQDevice Dev, std::uint32_t Timeout) noexcept {
  if (Dev == nullptr) {
    return true;
  }
  const std::uint64_t Start = NqTickCountMs();
  for (;;) {
    std::uint32_t ActiveCalls = 0;
    {
      const TRegistryReadGuard Guard;
      const TNQOpenDeviceEntry* Entry = FindEntryLocked(Dev);
      if (Entry == nullptr) {
        return true;
      }
      ActiveCalls = LeasesOf(*Entry);
    }
    if (ActiveCalls == 0) {
      return true;
    }
    if (Timeout == 0) {
      return false;
    }
    if (Timeout != kNoTimeLimit && NqTickCountMs() - Start >= Timeout) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::uint32_t DeviceLeaseCount(PNQDevice Dev) noexcept {
  const TRegistryReadGuard Guard;
  const TNQOpenDeviceEntry* Entry = FindEntryLocked(Dev);
  return Entry != nullptr ? LeasesOf(*Entry) : 0;
}

// ---------------------------------------------------------------------------
// Snapshot and re-indexing

TNQOpenDeviceSnapshot::~TNQOpenDeviceSnapshot() { ReleaseOpenDeviceSnapshot(*this); }

TNQOpenDeviceSnapshot::TNQOpenDeviceSnapshot(TNQOpenDeviceSnapshot&& Other) noexcept
    : FDevices(std::move(Other.FDevices)), FLeased(std::exchange(Other.FLeased, false)) {
  Other.FDevices.clear();
}

TNQOpenDeviceSnapshot& TNQOpenDeviceSnapshot::operator=(TNQOpenDeviceSnapshot&& Other) noexcept {
  if (this != &Other) {
    ReleaseOpenDeviceSnapshot(*this);
    FDevices = std::move(Other.FDevices);
    FLeased = std::exchange(Other.FLeased, false);
    Other.FDevices.clear();
  }
  return *this;
}

TNQOpenDeviceSnapshot AcquireOpenDeviceSnapshot() {
  TNQOpenDeviceSnapshot Result;
  const TRegistryReadGuard Guard;
  std::vector<TNQOpenDeviceEntry>& Entries = State().OpenDevices;
  // Room for every entry up front, so that nothing can fail once leases
  // have been taken.
  Result.FDevices.reserve(Entries.size());
  for (TNQOpenDeviceEntry& Entry : Entries) {
    PNQDevice Record = Entry.Device;
    if (RecordValid(Record) && Record->IsOpen.load(std::memory_order_relaxed) &&
        !Record->Closing.load(std::memory_order_relaxed)) {
      Result.FDevices.push_back(Record);
      AddLease(Entry);
    }
  }
  Result.FLeased = true;
  return Result;
}

void ReleaseOpenDeviceSnapshot(TNQOpenDeviceSnapshot& Devices) noexcept {
  if (!Devices.FLeased) {
    return;
  }
  Devices.FLeased = false;
  for (PNQDevice Dev : Devices.FDevices) {
    ReleaseDeviceHandle(Dev);
  }
}

void UpdateOpenDeviceIndices(const TNQUsbDeviceInfoArray& NewList) noexcept {
  const TRegistryWriteGuard Guard;
  for (TNQOpenDeviceEntry& Entry : State().OpenDevices) {
    PNQDevice Record = Entry.Device;
    if (!RecordValid(Record)) {
      continue;
    }
    Record->Index.store(-1, std::memory_order_relaxed);
    for (const TNQUsbDeviceInfo& Info : NewList) {
      const bool SerialMatches =
          !Record->Serial.empty() && !Info.SerialNum.empty() && Record->Serial == Info.SerialNum;
      if (!SameDevicePath(Record->Path, Info.Path) && !SerialMatches) {
        continue;
      }
      Record->Index.store(Info.Index, std::memory_order_relaxed);
      if (!Info.Path.empty()) {
        ReplaceTextPair(Record->Path, Entry.Path, Info.Path);
      }
      if (!Info.SerialNum.empty()) {
        ReplaceTextPair(Record->Serial, Entry.Serial, Info.SerialNum);
      }
      break;
    }
  }
}

bool OpenDeviceHasPath(PNQDevice Dev, const std::string& Path) noexcept {
  const TRegistryReadGuard Guard;
  return FindEntryLocked(Dev) != nullptr && SameDevicePath(Dev->Path, Path);
}

// ---------------------------------------------------------------------------
// Cached device list

void ReplaceDeviceList(const TNQUsbDeviceInfoArray& NewList) {
  // The copy is made before the lock is taken and swapped in under it, so
  // readers see the old list or the new one whole; the old one is freed after
  // the lock is left.
  TNQUsbDeviceInfoArray Copy = NewList;
  {
    std::lock_guard<std::recursive_mutex> Guard(State().DeviceListLock);
    State().DeviceList.swap(Copy);
  }
}

TNQUsbDeviceInfoArray GetDeviceListSnapshot() {
  std::lock_guard<std::recursive_mutex> Guard(State().DeviceListLock);
  return State().DeviceList;
}

bool GetDeviceInfo(std::int32_t Index, TNQUsbDeviceInfo& Info) noexcept {
  Info = TNQUsbDeviceInfo{};
  std::lock_guard<std::recursive_mutex> Guard(State().DeviceListLock);
  const TNQUsbDeviceInfoArray& List = State().DeviceList;
  if (Index < 0 || static_cast<std::size_t>(Index) >= List.size()) {
    return false;
  }
  try {
    TNQUsbDeviceInfo Copy = List[static_cast<std::size_t>(Index)];
    Info = std::move(Copy);
  } catch (...) {
    return false;
  }
  return true;
}

std::int32_t GetDeviceListCount() noexcept {
  std::lock_guard<std::recursive_mutex> Guard(State().DeviceListLock);
  return static_cast<std::int32_t>(State().DeviceList.size());
}

void ClearDeviceList() noexcept {
  TNQUsbDeviceInfoArray Old;
  std::lock_guard<std::recursive_mutex> Guard(State().DeviceListLock);
  State().DeviceList.swap(Old);
}

// ---------------------------------------------------------------------------

void ResetApiStateForTesting() noexcept {
  {
    const TRegistryWriteGuard Guard;
    State().OpenDevices.clear();
    State().OpeningReservations.clear();
  }
  ClearDeviceList();
  delete GlobalBackend.exchange(nullptr);
  UsbBackendFactory.store(&CreatePlatformUsbBackend);
  DefaultDevice.store(nullptr);
  LegacyPipeSize.store(0);
  LegacyPacketLength.store(0);
  LegacyThreadClass.store(0);
  LegacyThreadPrio.store(0);
  LegacyEpTimeout.store(DEFAULT_BULK_ENDPOINT_TIMEOUT);
}
