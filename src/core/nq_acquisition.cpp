#include "core/nq_acquisition.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "api/nq_api_state.h"
#include "core/nq_clock.h"
#include "core/nq_constants.h"
#include "core/nq_ringbuffer.h"

namespace {

constexpr std::uint64_t kThroughputWindowMs = 1000;
constexpr auto kFailedReadPause = std::chrono::milliseconds(1);
constexpr auto kFinishedPollInterval = std::chrono::milliseconds(10);
constexpr std::uint32_t kStopWaitForZeroMs = 5000;
constexpr std::uint32_t kStartUndoWaitMs = 3000;
constexpr std::uint32_t kStopSecondWaitMs = 1000;

// Destroys a thread attribute object on every path.
class TThreadAttr {
 public:
  TThreadAttr() noexcept : FValid(pthread_attr_init(&FAttr) == 0) {}
  ~TThreadAttr() {
    if (FValid) {
      pthread_attr_destroy(&FAttr);
    }
  }
  TThreadAttr(const TThreadAttr&) = delete;
  TThreadAttr& operator=(const TThreadAttr&) = delete;

  bool Valid() const noexcept { return FValid; }
  pthread_attr_t* Get() noexcept { return &FAttr; }

 private:
  pthread_attr_t FAttr{};
  bool FValid;
};

// Timeout of the next bulk read for the device's endpoint timeout.
std::uint32_t BulkReadTimeout(std::uint32_t EpTimeout) noexcept {
  return EpTimeout == 0 || EpTimeout > NQ_BULK_READ_SLICE_MS ? NQ_BULK_READ_SLICE_MS : EpTimeout;
}

// Puts one packet into the ring buffer, in as many pieces as the free room
// allows, waiting for room between them. Returns the bytes delivered: Count,
// or 0 after a refusal (the buffer was cancelled, or the packet is larger
// than its capacity), which drops the rest of the packet and counts one
// overflow. The pieces stored before a refusal belong to a lost packet and
// count as nothing delivered.
std::uint32_t DeliverPacket(PNQDevice Dev, TNQRingBuffer& Fifo, const std::uint8_t* Data,
                            std::uint32_t Count) noexcept {
  std::uint32_t Delivered = 0;
  while (Delivered < Count) {
    std::uint32_t Written = 0;
    if (Fifo.WriteAvailable(Data + Delivered, Count - Delivered, Written) != NQ_OK) {
      Dev->OverflowCount.fetch_add(1);
      return 0;
    }
    Delivered += Written;
  }
  return Delivered;
}

std::atomic<TNQReaderStartHook> ReaderStartHook{nullptr};

}  // namespace

// ---------------------------------------------------------------------------
// TNQThread

TNQThread::~TNQThread() { TerminateAndJoin(); }

bool TNQThread::Start() noexcept {
  if (FStarted) {
    return false;
  }
  TThreadAttr Attr;
  if (!Attr.Valid() || pthread_attr_setstacksize(Attr.Get(), FStackSize) != 0) {
    return false;
  }
  FStarted = pthread_create(&FHandle, Attr.Get(), &TNQThread::ThreadProc, this) == 0;
  return FStarted;
}

void TNQThread::TerminateAndJoin() noexcept {
  Terminate();
  if (!FStarted || FJoined) {
    return;
  }
  FJoined = true;
  if (pthread_equal(pthread_self(), FHandle) != 0) {
    // Destroyed from its own body: nobody is left to join it.
    pthread_detach(FHandle);
    return;
  }
  pthread_join(FHandle, nullptr);
}

bool TNQThread::SetPriority(TNQThreadPriorityLevel Level) noexcept {
  FPriority.store(Level, std::memory_order_relaxed);
  return true;
}

void* TNQThread::ThreadProc(void* Arg) {
  auto* Self = static_cast<TNQThread*>(Arg);
  try {
    Self->Execute();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds through here and must go on.
    Self->FFinished.store(true, std::memory_order_release);
    throw;
  } catch (...) {
    Self->FFatalException = std::current_exception();
  }
  Self->FFinished.store(true, std::memory_order_release);
  return nullptr;
}

// ---------------------------------------------------------------------------
// TNQAcquisitionThread

TNQAcquisitionThread::~TNQAcquisitionThread() { TerminateAndJoin(); }

// The bulk loop.
//
// No single bulk read lasts longer than NQ_BULK_READ_SLICE_MS. An endpoint
// timeout above that is served as a run of shorter reads: a read that times
// out without data is followed by the next at once, as after any timeout, so
// the endpoint is waited on without a gap for as long as nothing arrives, and
// the outcome is that of one read with the longer timeout. What changes is
// when the reader looks up: at least once per slice it sees the stop flag, so
// a stop (which waits at least 1000 ms) always finds the reader ended and the
// USB handle is never closed under a running read, whatever the endpoint
// timeout; and bytes that arrived in a slice that timed out are delivered at
// the end of that slice instead of waiting for the rest of the packet. They
// are never lost: a timeout with data is handled like a completed read. At
// full stream rate a packet fills well within a slice, so each read ends by
// completion as before and the slicing costs nothing; only an idle or slow
// stream sees extra reads, at most one per slice. The endpoint timeout is
// read for every read, so a new one applies from the next read on.
void TNQAcquisitionThread::Execute() {
  PNQDevice Dev = FDevice;
  if (Dev == nullptr) {
    return;
  }
  const std::uint32_t BufferLength = FBufferLength;
  std::uint8_t* const Temp = FPacketBuffer.get();
  if (BufferLength == 0 || Temp == nullptr) {
    return;
  }
  std::uint64_t Tick1 = NqTickCountMs();
  std::uint64_t Counter = 0;
  // Room of the pipe lent for the next packet; it is kept from packet to
  // packet while the pipe has room in one piece, and given back when the
  // loop ends.
  TNQRingBuffer::TWriteReservation Slot;

  while (!Terminated() && Dev->IsOpen.load() && !Dev->Closing.load()) {
    // The packet length is fixed after the open; the buffer bounds it anyway.
    std::uint32_t Length = Dev->PacketLength.load();
    if (Length > BufferLength) {
      Length = BufferLength;
    }
    // Whenever the pipe has the room in one piece, the packet is read
    // straight into it; otherwise into the packet buffer, and copied.
    TNQRingBuffer* Fifo = Dev->Fifo.Get();
    if (!Slot && Fifo != nullptr) {
      Slot = Fifo->TryReserveWrite(Length);
    }
    std::uint8_t* const Target = Slot ? Slot.Data() : Temp;
    std::uint32_t BytesRead = 0;
    TNQStatus Res = NQ_ERR_INVALID_HANDLE;
    if (TNQUsbBackend* Backend = GlobalBackend.load()) {
      Res = Backend->BulkRead(Dev->UsbHandle.load(), NQ_ENDPOINT_IN, Target, Length, BytesRead,
                              BulkReadTimeout(Dev->EpTimeout.load()));
    }
    if (BytesRead > Length) {
      BytesRead = Length;
    }

    if (BytesRead > 0 && (Res == NQ_OK || Res == NQ_ERR_TIMEOUT)) {
      if (Slot) {
        if (Slot.CommitAndRenew(BytesRead) == NQ_OK) {
          Counter += BytesRead;
        } else {
          Dev->OverflowCount.fetch_add(1);  // cancelled meanwhile: the packet is lost
        }
      } else if (Fifo != nullptr) {
        Counter += DeliverPacket(Dev, *Fifo, Temp, BytesRead);
      }
    } else if (Res != NQ_OK && Res != NQ_ERR_TIMEOUT) {
      Dev->LastError.store(Res);
      if (NqErrorIsDeviceDisconnected(Res)) {
        Dev->DeviceLost.store(true);
        if (Fifo != nullptr) {
          Fifo->Cancel(Res);
        }
        break;
      }
      std::this_thread::sleep_for(kFailedReadPause);
    }

    const std::uint64_t Tick2 = NqTickCountMs();
    if (Tick2 - Tick1 >= kThroughputWindowMs) {
      Dev->Fps.store(ThroughputBytesPerSecond(Counter, Tick2 - Tick1));
      Counter = 0;
      Tick1 = NqTickCountMs();
    }
  }
}

// ---------------------------------------------------------------------------
// Free functions

std::uint32_t ThroughputBytesPerSecond(std::uint64_t Bytes, std::uint64_t ElapsedMs) noexcept {
  if (ElapsedMs == 0) {
    return 0;
  }
  return static_cast<std::uint32_t>((ElapsedMs / 2 + Bytes * 1000) / ElapsedMs);
}

bool MapThreadPriority(std::int32_t Priority, TNQThreadPriorityLevel& NativePriority) noexcept {
  switch (Priority) {
    case NQ_THREAD_PRIORITY_NORMAL:
      NativePriority = TNQThreadPriorityLevel::Normal;
      return true;
    case NQ_THREAD_PRIORITY_ABOVE_NORMAL:
      NativePriority = TNQThreadPriorityLevel::Higher;
      return true;
    case NQ_THREAD_PRIORITY_HIGH:
      NativePriority = TNQThreadPriorityLevel::Highest;
      return true;
    default:
      return false;
  }
}

TNQStatus SetAcquisitionThreadPriority(PNQDevice Dev, std::int32_t Priority) noexcept {
  if (Dev == nullptr || !Dev->ReadThread) {
    return NQ_ERR_INVALID_HANDLE;
  }
  TNQThreadPriorityLevel Level = TNQThreadPriorityLevel::Normal;
  if (!MapThreadPriority(Priority, Level)) {
    return NQ_ERR_INVALID_THREAD_PRIORITY;
  }
  if (!Dev->ReadThread.Get()->SetPriority(Level)) {
    return NQ_ERR_THREAD_PRIORITY_FAILED;
  }
  Dev->ThreadPriority.store(Priority);
  return NQ_OK;
}

TNQStatus GetAcquisitionThreadPriority(PNQDevice Dev, std::int32_t& Priority) noexcept {
  Priority = 0;
  if (Dev == nullptr || !Dev->ReadThread) {
    return NQ_ERR_INVALID_HANDLE;
  }
  Priority = Dev->ThreadPriority.load();
  return NQ_OK;
}

bool WaitForThreadFinished(const TNQThread* AThread, std::uint32_t TimeoutMs) noexcept {
  if (AThread == nullptr) {
    return true;
  }
  const std::uint64_t StartTick = NqTickCountMs();
  for (;;) {
    if (AThread->Finished()) {
      return true;
    }
    if (TimeoutMs != NQ_INFINITE && NqTickCountMs() - StartTick >= TimeoutMs) {
      return false;
    }
    std::this_thread::sleep_for(kFinishedPollInterval);
  }
}

TNQReaderStartHook NqSetReaderStartHookForTesting(TNQReaderStartHook Hook) noexcept {
  return ReaderStartHook.exchange(Hook, std::memory_order_acq_rel);
}

TNQStatus StartAcquisitionThread(PNQDevice Dev) noexcept {
  if (TNQReaderStartHook Hook = ReaderStartHook.load(std::memory_order_acquire)) {
    const TNQStatus Status = Hook(Dev);
    if (Status != NQ_OK) {
      return Status;
    }
  }
  if (Dev == nullptr || !Dev->Fifo || Dev->PacketLength.load() == 0) {
    return NQ_ERR_INVALID_HANDLE;
  }
  // The packet buffer is made here, not in the thread: a reader that could
  // not get it would end at once, and the open would hand out a device that
  // never streams.
  const std::uint32_t BufferLength = Dev->PacketLength.load();
  std::unique_ptr<std::uint8_t[]> PacketBuffer(new (std::nothrow) std::uint8_t[BufferLength]);
  if (!PacketBuffer) {
    Dev->ReadThread.Reset();
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  std::unique_ptr<TNQAcquisitionThread> Thread(
      new (std::nothrow) TNQAcquisitionThread(Dev, std::move(PacketBuffer), BufferLength));
  if (!Thread) {
    Dev->ReadThread.Reset();
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  TNQAcquisitionThread* Reader = Thread.get();
  Dev->ReadThread.Reset(std::move(Thread));
  if (!Reader->Start()) {
    Dev->ReadThread.Reset();
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  const TNQStatus Res = SetAcquisitionThreadPriority(Dev, Dev->ThreadPriority.load());
  if (Res != NQ_OK) {
    (void)StopAcquisitionThread(Dev, kStartUndoWaitMs);
    return Res;
  }
  return NQ_OK;
}

TNQStatus StopAcquisitionThread(PNQDevice Dev, std::uint32_t TimeoutMs) noexcept {
  if (Dev == nullptr) {
    return NQ_OK;
  }
  const std::uint32_t WaitTime = TimeoutMs == 0 ? kStopWaitForZeroMs : TimeoutMs;
  // The stop flag goes up before the cancel, so that a reader released from
  // its wait for room sees it at once and loses only the packet it held.
  TNQAcquisitionThread* Reader = Dev->ReadThread.Get();
  if (Reader != nullptr) {
    Reader->Terminate();
  }
  if (TNQRingBuffer* Fifo = Dev->Fifo.Get()) {
    // Releases a reader that waits for room; an earlier cancel's code stays.
    Fifo->Cancel(0);
  }
  if (Reader == nullptr) {
    return NQ_OK;
  }
  TNQUsbBackend* Backend = GlobalBackend.load();
  const TNQUsbHandle Handle = Dev->UsbHandle.load();
  if (Backend != nullptr && Handle != nullptr) {
    try {
      (void)Backend->AbortPipe(Handle, NQ_ENDPOINT_IN);
    } catch (...) {
      // The abort only hurries the reader along; the waits below decide.
    }
  }
  if (!WaitForThreadFinished(Reader, WaitTime) && !WaitForThreadFinished(Reader, kStopSecondWaitMs)) {
    return NQ_ERR_TIMEOUT;
  }
  Dev->ReadThread.Reset();
  return NQ_OK;
}
