#include "core/nq_acquisition.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <array>
#include <chrono>
#include <cstring>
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

// Stores a packet that a read put into the pipe's free room at Data: it
// lies at the write position, or after it by what the reads before it fell
// short of their length, and then moves down first. Returns the bytes
// delivered: Count, or 0 when the pipe was cancelled meanwhile (the packet
// is lost and counts one overflow).
std::uint32_t CommitPacketInPlace(PNQDevice Dev, TNQRingBuffer& Fifo, const std::uint8_t* Data,
                                  std::uint32_t Count) noexcept {
  TNQRingBuffer::TWriteReservation Room = Fifo.TryReserveWrite(Count);
  if (Room && Room.Data() != Data) {
    std::memmove(Room.Data(), Data, Count);
  }
  if (!Room || Room.Commit(Count) != NQ_OK) {
    Dev->OverflowCount.fetch_add(1);
    return 0;
  }
  return Count;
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

bool TNQAcquisitionThread::Running() const noexcept {
  return !Terminated() && FDevice->IsOpen.load() && !FDevice->Closing.load();
}

// The bulk loop.
//
// The reader keeps the stream's reads queued and takes them oldest first, so
// the packets reach the pipe in the order the module sent them. A read goes
// straight into the pipe's free room, after the room that the reads queued
// before it may fill, whenever the pipe has that much room in one piece at
// its write position; otherwise into a packet buffer of its own, from which
// its packet is copied (waiting for room) when its turn comes. The reader is
// the pipe's only producer, so free room that it has found stays free until
// it stores something there itself, and a read in the pipe's room finds its
// packet at the write position when its turn comes (or after it, by what
// earlier reads fell short of their length, and moves it down). The next
// read is queued before such a packet is stored, where the pipe has the room
// for it; otherwise a read is queued again once the packet taken before it
// is in the pipe. So while the pipe lacks room the reader waits with the
// packet of a buffer and queues nothing, and at most the queued reads' worth
// of data is read ahead of the pipe. A stream of depth 1 (one read at a
// time, run in WaitOldest) reads into room that the pipe lends it whenever
// it has the room in one piece.
//
// The endpoint timeout is read for every read queued, so a new one applies
// from the next read on. A read that ends by its timeout delivers the bytes
// that arrived before it, like a completed one. The stop raises the stop
// flag and then cuts the queued reads short (AbortPipe): a read queued after
// that finds the flag raised right after it queued it, so no read outlives
// a stop, and every read has ended before the reader does.
void TNQAcquisitionThread::Execute() {
  PNQDevice Dev = FDevice;
  if (Dev == nullptr) {
    return;
  }
  const std::uint32_t BufferLength = FBufferLength;
  std::uint8_t* const Buffers = FPacketBuffers.get();
  if (BufferLength == 0 || Buffers == nullptr) {
    return;
  }
  TNQUsbBulkStream* const Stream = FStream.get();
  const std::uint32_t Depth = Stream != nullptr ? std::min(Stream->Depth(), NQ_READER_QUEUED_READS) : 1;
  std::uint64_t Tick1 = NqTickCountMs();
  std::uint64_t Counter = 0;
  // Where each queued read puts its packet, and whether that is the pipe's
  // room; indexed like the packet buffers, from the oldest read on.
  std::array<std::uint8_t*, NQ_READER_QUEUED_READS> Targets{};
  std::array<bool, NQ_READER_QUEUED_READS> InPipe{};
  std::uint32_t Oldest = 0;
  // A stream of depth 1 reads into room lent by the pipe whenever it has the
  // room in one piece: the room is kept from packet to packet (one lock
  // section a packet) and given back when the loop ends, after the reads.
  TNQRingBuffer::TWriteReservation Slot;
  bool ReadIntoSlot = false;
  // Room of the pipe for the next read, past the room that the Queued reads
  // before it (and Taken, the packet of a read taken off the queue but not
  // yet stored) may fill: Length bytes per read, and past the room of each
  // of them that reads the pipe's room (it stays where it was placed when
  // reads before it fell short); nullptr when the pipe has no such room in one
  // piece at its write position. The room is only looked at: it stays
  // free, and only this thread stores anything there.
  const auto PipeRoomAfterQueuedReads = [&](TNQRingBuffer& Fifo, std::uint32_t Queued, std::uint32_t Length,
                                            const std::uint8_t* Taken) -> std::uint8_t* {
    const std::uint64_t Ahead = (std::uint64_t{Queued} + (Taken != nullptr ? 1 : 0)) * Length;
    if (Ahead + Length > Fifo.Size()) {
      return nullptr;
    }
    TNQRingBuffer::TWriteReservation Room = Fifo.TryReserveWrite(static_cast<std::uint32_t>(Ahead + Length));
    if (!Room) {
      return nullptr;
    }
    std::uint64_t At = Ahead;
    if (Taken != nullptr) {
      At = std::max<std::uint64_t>(At, static_cast<std::uint64_t>(Taken - Room.Data()) + Length);
    }
    for (std::uint32_t I = 0; I < Queued; ++I) {
      const std::uint32_t Index = (Oldest + I) % Depth;
      if (InPipe[Index]) {
        At = std::max<std::uint64_t>(At, static_cast<std::uint64_t>(Targets[Index] - Room.Data()) + Length);
      }
    }
    if (At > Ahead) {
      Room = {};  // one reservation at a time
      if (At + Length > Fifo.Size()) {
        return nullptr;
      }
      Room = Fifo.TryReserveWrite(static_cast<std::uint32_t>(At + Length));
    }
    return Room ? Room.Data() + At : nullptr;
  };

  while (Running()) {
    // The packet length is fixed after the open; the buffer bounds it anyway.
    std::uint32_t Length = Dev->PacketLength.load();
    if (Length > BufferLength) {
      Length = BufferLength;
    }
    TNQRingBuffer* Fifo = Dev->Fifo.Get();
    TNQStatus Res = FStreamStatus;
    std::uint32_t BytesRead = 0;
    std::uint8_t* Packet = nullptr;  // where the read taken now put its packet
    bool PacketInPipe = false;
    if (Stream != nullptr) {
      const std::uint32_t EpTimeout = Dev->EpTimeout.load();
      // Queues one read: into the pipe's room where it has that room, else
      // (unless PipeOnly) into the read's packet buffer.
      const auto QueueRead = [&](bool PipeOnly) {
        const std::uint32_t Index = (Oldest + Stream->Queued()) % Depth;
        if (Depth == 1 && Fifo != nullptr) {
          if (!Slot) {
            Slot = Fifo->TryReserveWrite(Length);
          }
          ReadIntoSlot = static_cast<bool>(Slot);
          Targets[Index] = ReadIntoSlot ? Slot.Data() : Buffers;
          InPipe[Index] = false;
          return Stream->Submit(Targets[Index], Length, EpTimeout);
        }
        const std::uint8_t* Taken = PacketInPipe ? Packet : nullptr;
        std::uint8_t* Room =
            Fifo != nullptr ? PipeRoomAfterQueuedReads(*Fifo, Stream->Queued(), Length, Taken) : nullptr;
        if (Room == nullptr && PipeOnly) {
          return NQ_OK;
        }
        Targets[Index] = Room != nullptr ? Room : Buffers + std::size_t{Index} * BufferLength;
        InPipe[Index] = Room != nullptr;
        return Stream->Submit(Targets[Index], Length, EpTimeout);
      };
      Res = NQ_OK;
      while (Res == NQ_OK && Stream->Queued() < Depth) {
        Res = QueueRead(false);
      }
      if (!Running()) {
        break;
      }
      // A read that could not be queued fails like a read, once none is left.
      if (Stream->Queued() > 0) {
        Res = Stream->WaitOldest(BytesRead);
        Packet = Targets[Oldest];
        PacketInPipe = InPipe[Oldest];
        Oldest = (Oldest + 1) % Depth;
        // A packet in the pipe's room leaves the room behind it as it was:
        // the next read is queued before the packet is stored (and a
        // consumer woken), so the endpoint keeps its reads queued meanwhile.
        // (A stream of depth 1 runs its read in WaitOldest: nothing to gain.)
        if (Depth > 1 && PacketInPipe && BytesRead > 0 && (Res == NQ_OK || Res == NQ_ERR_TIMEOUT) && Running()) {
          (void)QueueRead(true);
        }
      }
    }
    if (BytesRead > Length) {
      BytesRead = Length;
    }

    if (Packet != nullptr && BytesRead > 0 && (Res == NQ_OK || Res == NQ_ERR_TIMEOUT) && Fifo != nullptr) {
      if (Depth == 1 && ReadIntoSlot) {
        if (Slot.CommitAndRenew(BytesRead) == NQ_OK) {
          Counter += BytesRead;
        } else {
          Dev->OverflowCount.fetch_add(1);  // cancelled meanwhile: the packet is lost
        }
      } else {
        Counter += PacketInPipe ? CommitPacketInPlace(Dev, *Fifo, Packet, BytesRead)
                                : DeliverPacket(Dev, *Fifo, Packet, BytesRead);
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

  // The reads still queued end before the thread does: their data go
  // nowhere, and nothing of the stream runs on once the reader has finished.
  if (Stream != nullptr) {
    Stream->CancelAll();
    std::uint32_t Dropped = 0;
    while (Stream->Queued() > 0) {
      (void)Stream->WaitOldest(Dropped);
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
  // The stream and the packet buffers are made here, not in the thread: a
  // reader that could not get them would end at once, and the open would
  // hand out a device that never streams.
  const std::uint32_t BufferLength = Dev->PacketLength.load();
  TNQStatus StreamStatus = NQ_ERR_INVALID_HANDLE;
  std::unique_ptr<TNQUsbBulkStream> Stream;
  if (TNQUsbBackend* Backend = GlobalBackend.load()) {
    const std::uint32_t Wanted =
        std::clamp<std::uint32_t>(NQ_READER_QUEUED_BYTES / BufferLength, 1, NQ_READER_QUEUED_READS);
    try {
      Stream = Backend->OpenBulkStream(Dev->UsbHandle.load(), NQ_ENDPOINT_IN, Wanted, StreamStatus);
    } catch (...) {
      Stream.reset();
      StreamStatus = NQ_ERR_ALLOCATE_THREADPARAM_MEM;
    }
  }
  if (!Stream && StreamStatus == NQ_OK) {
    StreamStatus = NQ_ERR_INVALID_HANDLE;  // a backend that gave neither
  }
  if (!Stream && StreamStatus == NQ_ERR_ALLOCATE_THREADPARAM_MEM) {
    Dev->ReadThread.Reset();
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  // Without a stream (no backend, or one that refuses the handle) the
  // reader still runs, and each of its reads fails with that status.
  const std::uint64_t BuffersSize = std::uint64_t{BufferLength} * (Stream ? Stream->Depth() : 1);
  std::unique_ptr<std::uint8_t[]> PacketBuffers;
  if (BuffersSize <= SIZE_MAX) {
    PacketBuffers.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(BuffersSize)]);
  }
  if (!PacketBuffers) {
    Dev->ReadThread.Reset();
    return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  }
  std::unique_ptr<TNQAcquisitionThread> Thread(new (std::nothrow) TNQAcquisitionThread(
      Dev, std::move(PacketBuffers), BufferLength, std::move(Stream), StreamStatus));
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
