#include "core/nq_acquisition.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "api/nq_api_state.h"
#include "core/nq_clock.h"
#include "core/nq_constants.h"
#include "core/nq_read_queue.h"
#include "core/nq_ringbuffer.h"

namespace {

constexpr std::uint64_t kThroughputWindowMs = 1000;
constexpr auto kFailedReadPause = std::chrono::milliseconds(1);
constexpr auto kFinishedPollInterval = std::chrono::milliseconds(10);
constexpr std::uint32_t kStopWaitForZeroMs = 5000;
constexpr std::uint32_t kStartUndoWaitMs = 3000;
constexpr std::uint32_t kStopSecondWaitMs = 1000;
// Least time without a single read queued for want of the system's USB
// transfer memory before the stream gives up (longer endpoint timeouts
// stretch it): memory that other transfers hold comes free as they end.
constexpr std::uint32_t kOutOfMemoryPatienceMs = 1000;

std::uint32_t OutOfMemoryPatience(std::uint32_t EpTimeout) noexcept {
  return EpTimeout > kOutOfMemoryPatienceMs ? EpTimeout : kOutOfMemoryPatienceMs;
}

// How long a reader has gone without a single read on the endpoint for want
// of the system's USB transfer memory.
class TStarvation {
 public:
  // Takes a pass: Starved when it had no read on the endpoint at any time
  // and its last submit was refused for want of memory. True once starved
  // passes have followed each other for PatienceMs.
  bool Over(bool Starved, std::uint32_t PatienceMs) noexcept {
    if (!Starved) {
      FStarving = false;
      return false;
    }
    const std::uint64_t Now = NqTickCountMs();
    if (!FStarving) {
      FStarving = true;
      FSince = Now;
      return false;
    }
    return Now - FSince >= PatienceMs;
  }

 private:
  bool FStarving = false;
  std::uint64_t FSince = 0;
};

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

TNQAcquisitionThread::TNQAcquisitionThread(PNQDevice ADevice, std::unique_ptr<TNQReadQueue> AReads,
                                           TNQStatus AStreamStatus) noexcept
    : TNQThread(NQ_READER_STACK_SIZE), FDevice(ADevice), FReads(std::move(AReads)), FStreamStatus(AStreamStatus) {}

TNQAcquisitionThread::~TNQAcquisitionThread() { TerminateAndJoin(); }

bool TNQAcquisitionThread::Running() const noexcept {
  return !Terminated() && FDevice->IsOpen.load() && !FDevice->Closing.load();
}

// The bulk loop: arm, wait and take, deliver.
//
// The queue keeps its reads on the endpoint, into the pipe's free room
// where it has the room (see TNQReadQueue). Each pass waits for the oldest
// read and takes it with every read that has ended with it; the reads taken
// are queued again before their packets go into the pipe, so that storing
// them (and waking a consumer) never leaves the endpoint without reads.
// Packets reach the pipe in the order the module sent them.
//
// The endpoint timeout is read for every pass, so a new one applies to the
// reads queued from then on. A read that ends by its timeout delivers the
// bytes that arrived before it, like a completed one. The stop raises the
// stop flag and then cuts the queued reads short (AbortPipe): a read queued
// after that finds the flag raised right after it was queued, so no read
// outlives a stop, and every read has ended before the reader does.
void TNQAcquisitionThread::Execute() {
  PNQDevice Dev = FDevice;
  if (Dev == nullptr) {
    return;
  }
  TNQReadQueue* const Reads = FReads.get();
  TStarvation Starvation;
  // Bytes delivered since Tick1; once a window of kThroughputWindowMs has
  // passed, the pass that closes it reports them as the throughput.
  std::uint64_t Tick1 = NqTickCountMs();
  std::uint64_t Counter = 0;
  const auto UpdateThroughput = [Dev, &Tick1, &Counter](std::uint64_t Bytes) {
    Counter += Bytes;
    const std::uint64_t Tick2 = NqTickCountMs();
    if (Tick2 - Tick1 >= kThroughputWindowMs) {
      Dev->Fps.store(ThroughputBytesPerSecond(Counter, Tick2 - Tick1));
      Counter = 0;
      Tick1 = NqTickCountMs();
    }
  };

  // Records a failed read or submit and pauses, so that a failing endpoint
  // does not spin; false when the failure is the device's loss, which
  // cancels the pipe with it and ends the stream.
  const auto Failed = [Dev](TNQRingBuffer* Fifo, TNQStatus Failure) {
    Dev->LastError.store(Failure);
    if (NqErrorIsDeviceDisconnected(Failure)) {
      Dev->DeviceLost.store(true);
      if (Fifo != nullptr) {
        Fifo->Cancel(Failure);
      }
      return false;
    }
    std::this_thread::sleep_for(kFailedReadPause);
    return true;
  };

  while (Running()) {
    TNQRingBuffer* const Fifo = Dev->Fifo.Get();
    if (Reads == nullptr) {
      // Without a stream each read fails with what kept it from being made.
      if (!Failed(Fifo, FStreamStatus)) {
        break;
      }
      UpdateThroughput(0);
      continue;
    }
    const std::uint32_t Length = Dev->PacketLength.load();
    const TNQReadQueue::TArming First = Reads->Arm(Fifo, Length, Dev->EpTimeout.load());
    if (!Running()) {
      break;
    }
    // Reads in flight now were on the endpoint during this pass, also when
    // the pass takes them all and cannot queue one again.
    const bool HadReads = Reads->InFlight() > 0;
    Reads->TakeEnded();
    const TNQReadQueue::TArming Armed = Running() ? Reads->Arm(Fifo, Length, Dev->EpTimeout.load()) : First;
    const TNQReadQueue::TDelivery Delivered = Reads->Deliver(Fifo);
    if (Delivered.Refused > 0) {
      Dev->OverflowCount.fetch_add(Delivered.Refused);
    }

    // A pass that ends with no read in flight tells why by its last submit:
    // Queued (the read-ahead waits for room in the pipe) needs nothing, a
    // read held back waits without failing, and a refused read fails like
    // a read.
    const bool Idle = Reads->InFlight() == 0;
    const TNQSubmitResult& Last = Armed.Last;
    const bool Refused = Idle && Last.Outcome == TNQSubmitOutcome::Refused;
    // Without memory for a single read the stream cannot go on: after
    // OutOfMemoryPatience without one the pipe says so instead of staying
    // silent.
    if (Starvation.Over(!HadReads && Refused && NqErrorIsOutOfTransferMemory(Last.Failure),
                        OutOfMemoryPatience(Dev->EpTimeout.load()))) {
      Dev->LastError.store(Last.Failure);
      if (Fifo != nullptr) {
        Fifo->Cancel(Last.Failure);
      }
      break;
    }
    if (Delivered.Failure != NQ_OK) {
      if (!Failed(Fifo, Delivered.Failure)) {
        break;
      }
    } else if (Refused) {
      if (!Failed(Fifo, Last.Failure)) {
        break;
      }
    } else if (Idle && Last.Outcome == TNQSubmitOutcome::HeldBack) {
      // A pass that could queue nothing must not spin.
      std::this_thread::sleep_for(kFailedReadPause);
    }

    UpdateThroughput(Delivered.Bytes);
  }

  // The reads still queued end before the thread does: their data go
  // nowhere, and nothing of the stream runs on once the reader has finished.
  if (Reads != nullptr) {
    Reads->Drop();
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
  // The stream and its packet buffers are made here, not in the thread: a
  // reader that could not get them would end at once, and the open would
  // hand out a device that never streams.
  const std::uint32_t BufferLength = Dev->PacketLength.load();
  TNQStatus StreamStatus = NQ_ERR_INVALID_HANDLE;
  std::unique_ptr<TNQReadQueue> Reads;
  if (TNQUsbBackend* Backend = GlobalBackend.load()) {
    std::unique_ptr<TNQUsbBulkStream> Stream;
    try {
      Stream = Backend->OpenBulkStream(Dev->UsbHandle.load(), NQ_ENDPOINT_IN, NqReaderQueuedReads(BufferLength),
                                       StreamStatus);
    } catch (...) {
      Stream.reset();
      StreamStatus = NQ_ERR_ALLOCATE_THREADPARAM_MEM;
    }
    if (!Stream && StreamStatus == NQ_OK) {
      StreamStatus = NQ_ERR_INVALID_HANDLE;  // a backend that gave neither
    }
    if (Stream) {
      Reads = TNQReadQueue::Create(std::move(Stream), BufferLength);
      if (!Reads) {
        StreamStatus = NQ_ERR_ALLOCATE_THREADPARAM_MEM;
      }
    }
  }
  if (!Reads && StreamStatus == NQ_ERR_ALLOCATE_THREADPARAM_MEM) {
    Dev->ReadThread.Reset();
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  // Without a stream (no backend, or one that refuses the handle) the
  // reader still runs, and each of its reads fails with that status.
  std::unique_ptr<TNQAcquisitionThread> Thread(
      new (std::nothrow) TNQAcquisitionThread(Dev, std::move(Reads), StreamStatus));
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
