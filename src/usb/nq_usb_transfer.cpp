#include "usb/nq_usb_transfer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Transfers of this process that the kernel holds (and charges to the
// system's USB transfer memory): from a submit it took until the reap that
// completes them.
std::atomic<int> TransfersInFlight{0};

}  // namespace

// ---------------------------------------------------------------------------
// TNQUsbTransfer

TNQUsbTransfer::TNQUsbTransfer(libusb_context* Context) noexcept
    : FContext(Context), FTransfer(libusb_alloc_transfer(0)) {}

TNQUsbTransfer::~TNQUsbTransfer() {
  if (FTransfer == nullptr) {
    return;
  }
  if (!Completed()) {
    // Never free a transfer that libusb may still complete.
    Cancel();
    Wait();
  }
  libusb_free_transfer(FTransfer);
}

void TNQUsbTransfer::FillControl(libusb_device_handle* Handle, unsigned char* Buffer,
                                 unsigned int TimeoutMs) noexcept {
  libusb_fill_control_transfer(FTransfer, Handle, Buffer, &TNQUsbTransfer::OnCompleted, this, TimeoutMs);
}

void TNQUsbTransfer::FillBulk(libusb_device_handle* Handle, std::uint8_t Endpoint, unsigned char* Buffer,
                              int Length, unsigned int TimeoutMs) noexcept {
  libusb_fill_bulk_transfer(FTransfer, Handle, Endpoint, Buffer, Length, &TNQUsbTransfer::OnCompleted, this,
                            TimeoutMs);
}

int TNQUsbTransfer::Submit() noexcept {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FCompleted = false;
    FCutShortRequested = false;
    FStatus = LIBUSB_TRANSFER_COMPLETED;
    FActualLength = 0;
  }
  errno = 0;
  const int R = libusb_submit_transfer(FTransfer);
  FSubmitErrno = R != 0 ? errno : 0;
  if (R == 0) {
    TransfersInFlight.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Not submitted: no callback will come.
    std::lock_guard<std::mutex> Guard(FLock);
    FCompleted = true;
  }
  return R;
}

int TNQUsbTransfer::Cancel() noexcept { return libusb_cancel_transfer(FTransfer); }

bool TNQUsbTransfer::Completed() const noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  return FCompleted;
}

libusb_transfer_status TNQUsbTransfer::Status() const noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  return FStatus;
}

int TNQUsbTransfer::ActualLength() const noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  return FActualLength;
}

bool TNQUsbTransfer::CutShort() const noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  return FCutShortRequested && FStatus == LIBUSB_TRANSFER_CANCELLED;
}

void TNQUsbTransfer::Wait() noexcept {
  bool Cancelled = false;
  NqUsbHandleEventsUntil(
      FContext, [this] { return Completed(); },
      [this, &Cancelled] {
        // Event handling fails: cut the transfer short, so that its
        // completion does not depend on more events than needed.
        if (!Cancelled) {
          Cancelled = true;
          Cancel();
        }
      });
}

// Runs on the thread that handles libusb's events, possibly with libusb's
// event-waiters lock held: it calls nothing in libusb, takes only the
// completion's lock, and touches neither the transfer nor the object after
// letting that lock go, since the owner may free both from then on. Every
// field is read before the lock is taken for the same reason.
void LIBUSB_CALL TNQUsbTransfer::OnCompleted(libusb_transfer* Transfer) {
  auto* Self = static_cast<TNQUsbTransfer*>(Transfer->user_data);
  const libusb_transfer_status Status = Transfer->status;
  const int ActualLength = Transfer->actual_length;
  TransfersInFlight.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> Guard(Self->FLock);
  Self->FStatus = Status;
  Self->FActualLength = ActualLength;
  Self->FCompleted = true;
}

// ---------------------------------------------------------------------------
// TNQUsbTransferList

void TNQUsbTransferList::Add(TNQUsbTransfer& Transfer) noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  Transfer.FListPrev = nullptr;
  Transfer.FListNext = FHead;
  if (FHead != nullptr) {
    FHead->FListPrev = &Transfer;
  }
  FHead = &Transfer;
}

void TNQUsbTransferList::Remove(TNQUsbTransfer& Transfer) noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  if (Transfer.FListPrev != nullptr) {
    Transfer.FListPrev->FListNext = Transfer.FListNext;
  } else if (FHead == &Transfer) {
    FHead = Transfer.FListNext;
  }
  if (Transfer.FListNext != nullptr) {
    Transfer.FListNext->FListPrev = Transfer.FListPrev;
  }
  Transfer.FListPrev = nullptr;
  Transfer.FListNext = nullptr;
}

int TNQUsbTransferList::Submit(TNQUsbTransfer& Transfer) noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  return Transfer.Submit();
}

int TNQUsbTransferList::CancelAll() noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  int Taken = 0;
  for (TNQUsbTransfer* T = FHead; T != nullptr; T = T->FListNext) {
    if (CancelLocked(*T)) {
      ++Taken;
    }
  }
  return Taken;
}

bool TNQUsbTransferList::Cancel(TNQUsbTransfer& Transfer) noexcept {
  std::lock_guard<std::mutex> Guard(FLock);
  return CancelLocked(Transfer);
}

bool TNQUsbTransferList::CancelLocked(TNQUsbTransfer& Transfer) noexcept {
  {
    std::lock_guard<std::mutex> TransferGuard(Transfer.FLock);
    if (Transfer.FCompleted) {
      return false;  // not in flight: submits wait for the list's lock
    }
    Transfer.FCutShortRequested = true;
  }
  return Transfer.Cancel() == 0;
}

// ---------------------------------------------------------------------------
// Synchronous transfers

namespace {

constexpr std::size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
// Control transfers with up to this much data use a buffer on the stack.
constexpr std::size_t kInlineControlData = 64;
// The longest pause between two submits of a control transfer refused for
// memory when no event comes between them: the pause starts at 1 ms and
// doubles up to this, so that memory given back by other processes is seen
// soon and a long wait does not submit (nor, with libusb's logging on, log
// its refusal) every millisecond. Memory of this process's transfers comes
// back with an event, after which the submit is tried again at once.
constexpr std::uint32_t kMemoryRetryFirstPauseUs = 1000;
constexpr std::uint32_t kMemoryRetryLongestPauseUs = 16000;
// How long a control transfer without a timeout waits for memory: the
// readers hold back their reads meanwhile.
constexpr unsigned int kMemoryWaitWithoutTimeoutMs = 5000;

// Control transfers waiting for the system's USB transfer memory.
std::atomic<int> MemoryWaiters{0};

// Counts one waiting control transfer for its life, or until Release.
class TMemoryWait {
 public:
  TMemoryWait() noexcept { MemoryWaiters.fetch_add(1, std::memory_order_relaxed); }
  ~TMemoryWait() { Release(); }
  TMemoryWait(const TMemoryWait&) = delete;
  TMemoryWait& operator=(const TMemoryWait&) = delete;

  void Release() noexcept {
    if (FCounted) {
      FCounted = false;
      MemoryWaiters.fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  bool FCounted = true;
};

// libusb reports the kernel's refusal of a control transfer for memory as
// LIBUSB_ERROR_IO, telling it from other I/O errors only by errno (which
// TNQUsbTransfer::Submit keeps right after the call). libusb logs the
// refusal before it returns: its own logging leaves errno alone, but a log
// callback of the application that changes it makes the refusal an I/O
// error, which fails at once as any other.
bool RefusedForMemory(const TNQUsbTransfer& Transfer, int Result) noexcept {
  return Result == LIBUSB_ERROR_NO_MEM || (Result == LIBUSB_ERROR_IO && Transfer.SubmitErrno() == ENOMEM);
}

// Submits Transfer (a control transfer refused for memory) again until the
// kernel takes it or PatienceMs have passed since Start; then
// LIBUSB_ERROR_NO_MEM. The kernel gives a transfer's memory back only when
// the process reaps it, so the wait handles libusb's events between the
// submits: reads that ended while their reader is busy elsewhere (a reader
// blocked on its full pipe, often this very thread's) are reaped here, and
// their memory comes free. A refill of the transfer gives it what is left of
// TimeoutMs.
//
// The readers hold back their reads while HoldBack counts this wait, but
// only as long as that can help: once no transfer of this process is left
// with the kernel and the submit is still refused, the memory is another
// process's, and the readers go on streaming while this waits on.
int SubmitWhenMemoryFrees(TNQUsbTransfer& Transfer, libusb_device_handle* Handle, unsigned char* Buffer,
                          unsigned int TimeoutMs, unsigned int PatienceMs, std::chrono::steady_clock::time_point Start,
                          TMemoryWait& HoldBack) noexcept {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const TNQUsbTimevalLayout Layout = NqUsbTimevalLayout(Transfer.Context());
  std::uint32_t PauseUs = kMemoryRetryFirstPauseUs;
  while (true) {
    const auto Waited = std::chrono::steady_clock::now() - Start;
    const std::int64_t LeftUs = duration_cast<microseconds>(milliseconds(PatienceMs) - Waited).count();
    if (LeftUs <= 0) {
      return LIBUSB_ERROR_NO_MEM;
    }
    NqUsbEventRound(Transfer.Context(), Layout, static_cast<std::uint32_t>(std::min<std::int64_t>(PauseUs, LeftUs)),
                    [] { return false; });
    PauseUs = std::min(PauseUs * 2, kMemoryRetryLongestPauseUs);
    const std::int64_t WaitedMs = duration_cast<milliseconds>(std::chrono::steady_clock::now() - Start).count();
    if (WaitedMs >= PatienceMs) {
      return LIBUSB_ERROR_NO_MEM;
    }
    if (TimeoutMs != 0) {
      // The patience is the timeout then: some of it is left.
      Transfer.FillControl(Handle, Buffer, TimeoutMs - static_cast<unsigned int>(WaitedMs));
    }
    const bool OwnTransfersLeft = TransfersInFlight.load(std::memory_order_relaxed) > 0;
    const int Submitted = Transfer.Submit();
    if (!RefusedForMemory(Transfer, Submitted)) {
      return Submitted;
    }
    if (!OwnTransfersLeft) {
      HoldBack.Release();
    }
  }
}

}  // namespace

bool NqUsbMemoryWanted() noexcept { return MemoryWaiters.load(std::memory_order_relaxed) > 0; }

int NqUsbControlTransfer(libusb_context* Context, libusb_device_handle* Handle, std::uint8_t RequestType,
                         std::uint8_t Request, std::uint16_t Value, std::uint16_t Index, unsigned char* Data,
                         std::uint16_t Length, unsigned int TimeoutMs) noexcept {
  if (Context == nullptr) {
    return LIBUSB_ERROR_INVALID_PARAM;  // never libusb's default context
  }
  unsigned char Inline[kSetupSize + kInlineControlData];
  std::unique_ptr<unsigned char[]> Heap;
  unsigned char* Buffer = Inline;
  if (Length > kInlineControlData) {
    Heap.reset(new (std::nothrow) unsigned char[kSetupSize + Length]);
    if (!Heap) {
      return LIBUSB_ERROR_NO_MEM;
    }
    Buffer = Heap.get();
  }
  libusb_fill_control_setup(Buffer, RequestType, Request, Value, Index, Length);
  const bool In = (RequestType & LIBUSB_ENDPOINT_IN) != 0;
  if (!In && Length > 0) {
    std::memcpy(Buffer + kSetupSize, Data, Length);
  }

  // Declared after the buffer: it is destroyed (and waited for) first.
  TNQUsbTransfer Transfer(Context);
  if (!Transfer.Valid()) {
    return LIBUSB_ERROR_NO_MEM;
  }
  Transfer.FillControl(Handle, Buffer, TimeoutMs);
  const auto Start = std::chrono::steady_clock::now();
  int Submitted = Transfer.Submit();
  if (RefusedForMemory(Transfer, Submitted)) {
    TMemoryWait HoldBack;
    Submitted = SubmitWhenMemoryFrees(Transfer, Handle, Buffer, TimeoutMs,
                                      TimeoutMs != 0 ? TimeoutMs : kMemoryWaitWithoutTimeoutMs, Start, HoldBack);
  }
  if (Submitted < 0) {
    return Submitted;
  }
  Transfer.Wait();

  switch (Transfer.Status()) {
    case LIBUSB_TRANSFER_COMPLETED: {
      const int Actual = Transfer.ActualLength();
      if (In && Actual > 0) {
        std::memcpy(Data, Buffer + kSetupSize, static_cast<std::size_t>(Actual));
      }
      return Actual;
    }
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
      return LIBUSB_ERROR_IO;
    default:
      return LIBUSB_ERROR_OTHER;
  }
}

int NqUsbBulkTransfer(libusb_context* Context, libusb_device_handle* Handle, std::uint8_t Endpoint,
                      unsigned char* Data, int Length, int& Transferred, unsigned int TimeoutMs,
                      TNQUsbTransferList* InFlight) noexcept {
  Transferred = 0;
  if (Context == nullptr) {
    return LIBUSB_ERROR_INVALID_PARAM;  // never libusb's default context
  }
  TNQUsbTransfer Transfer(Context);
  if (!Transfer.Valid()) {
    return LIBUSB_ERROR_NO_MEM;
  }
  Transfer.FillBulk(Handle, Endpoint, Data, Length, TimeoutMs);
  // Leaves the list before the transfer is freed.
  const TNQUsbTransferList::TEntry Entry(InFlight, Transfer);
  const int Submitted = InFlight != nullptr ? InFlight->Submit(Transfer) : Transfer.Submit();
  if (Submitted < 0) {
    return Submitted;
  }
  Transfer.Wait();
  Transferred = Transfer.ActualLength();
  return NqUsbBulkResult(Transfer);
}

int NqUsbBulkResult(const TNQUsbTransfer& Transfer) noexcept {
  switch (Transfer.Status()) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_CANCELLED:
      // Cut short through the list: as if its time had run out now.
      return Transfer.CutShort() ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_IO;
    case LIBUSB_TRANSFER_ERROR:
      return LIBUSB_ERROR_IO;
    default:
      return LIBUSB_ERROR_OTHER;
  }
}
