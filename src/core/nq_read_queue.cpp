#include "core/nq_read_queue.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

#include "core/nq_ringbuffer.h"

namespace {

constexpr TNQStatus kLibUsbIoError = static_cast<TNQStatus>(-1);

}  // namespace

std::unique_ptr<TNQReadQueue> TNQReadQueue::Create(std::unique_ptr<TNQUsbBulkStream> Stream,
                                                   std::uint32_t BufferLength) noexcept {
  if (!Stream || BufferLength == 0) {
    return nullptr;
  }
  const std::uint32_t Depth = std::max<std::uint32_t>(Stream->Depth(), 1);
  const std::uint64_t BuffersSize = std::uint64_t{BufferLength} * Depth;
  if (BuffersSize > SIZE_MAX) {
    return nullptr;
  }
  std::unique_ptr<std::uint8_t[]> Buffers(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(BuffersSize)]);
  std::unique_ptr<TRead[]> Reads(new (std::nothrow) TRead[std::size_t{Depth} * 2]);
  if (!Buffers || !Reads) {
    return nullptr;
  }
  return std::unique_ptr<TNQReadQueue>(new (std::nothrow) TNQReadQueue(
      std::move(Stream), std::move(Buffers), std::move(Reads), Depth, BufferLength));
}

TNQReadQueue::TNQReadQueue(std::unique_ptr<TNQUsbBulkStream> Stream, std::unique_ptr<std::uint8_t[]> Buffers,
                           std::unique_ptr<TRead[]> Reads, std::uint32_t Depth, std::uint32_t BufferLength) noexcept
    : FDepth(Depth),
      FBufferLength(BufferLength),
      FBuffers(std::move(Buffers)),
      FReads(std::move(Reads)),
      FStream(std::move(Stream)) {}

TNQReadQueue::~TNQReadQueue() { Drop(); }

TNQReadQueue::TArming TNQReadQueue::Arm(TNQRingBuffer* Pipe, std::uint32_t Length, std::uint32_t Timeout) noexcept {
  TArming Result;
  Length = std::min(Length, FBufferLength);
  while (FInFlight < FDepth && FTaken + FInFlight < 2 * FDepth && FStream->Queued() < FStream->Depth()) {
    TRead& Read = At(FTaken + FInFlight);
    Read = TRead{};
    Read.Length = Length;
    // The pipe's room follows the room of the reads before this one, unless
    // reads in the pipe's room lie further on than their packets will (a
    // read before them ended short): this one then goes into a packet
    // buffer, and the gap closes once they are stored.
    const std::uint64_t Next = FStored + FPending;
    if (Pipe != nullptr && FDisplaced == 0) {
      const std::uint64_t Room = Next - FStored + Length;
      if (Room > FFree) {
        FFree = Pipe->FreeRoom();  // consumers have made room since
      }
      if (Room <= FFree) {
        Read.Target = Pipe->RoomAt(static_cast<std::uint32_t>(Next - FStored), Length);
      }
      Read.InPipe = Read.Target != nullptr;
      Read.Start = Next;
    }
    if (!Read.InPipe) {
      if (FBuffersUsed == FDepth) {
        break;  // read ahead as far as the packet buffers go
      }
      Read.Target = Buffer(FFirstBuffer + FBuffersUsed);
    }
    Result.Last = FStream->Submit(Read.Target, Length, Timeout);
    if (Result.Last.Outcome != TNQSubmitOutcome::Queued) {
      break;
    }
    ++Result.Queued;
    ++FInFlight;
    FPending += Length;
    if (Read.InPipe) {
      ++FInPipe;
    } else {
      ++FBuffersUsed;
    }
  }
  CheckInvariants();
  return Result;
}

void TNQReadQueue::TakeEnded() {
  bool First = true;
  while (FInFlight > 0 && (First || FStream->OldestEnded())) {
    First = false;
    TRead& Read = At(FTaken);
    std::uint32_t Bytes = 0;
    --FInFlight;
    ++FTaken;
    Read.Status = NQ_ERR_INVALID_HANDLE;  // what stays when the stream throws
    Read.Bytes = 0;
    Read.Status = FStream->WaitOldest(Bytes);
    Read.Bytes = std::min(Bytes, Read.Length);
  }
  CheckInvariants();
}

void TNQReadQueue::Retire(const TRead& Read) noexcept {
  FOldest = (FOldest + 1) % (2 * FDepth);
  --FTaken;
  FPending -= Read.Length;
  if (Read.InPipe) {
    --FInPipe;
    FDisplaced -= FDisplaced > 0 ? 1 : 0;
  } else {
    FFirstBuffer = (FFirstBuffer + 1) % FDepth;
    --FBuffersUsed;
  }
  // A packet shorter than its room leaves every read in the pipe's room
  // after it that much further on than its packet belongs.
  if (!Delivers(Read) || Read.Bytes < Read.Length) {
    FDisplaced = FInPipe;
  }
}

bool TNQReadQueue::CopyIn(TNQRingBuffer& Pipe, const std::uint8_t* Data, std::uint32_t Count) noexcept {
  // In as many pieces as the free room allows, waiting for room between them.
  std::uint32_t Done = 0;
  while (Done < Count) {
    std::uint32_t Written = 0;
    if (Pipe.WriteAvailable(Data + Done, Count - Done, Written) != NQ_OK) {
      return false;
    }
    Done += Written;
  }
  return true;
}

bool TNQReadQueue::Delivers(const TRead& Read) noexcept {
  // The bytes of a read that completed or ended by its timeout, and those
  // that arrived before an I/O error ended it: libusb splits a read into
  // pieces where the host controller needs it, and when the system refuses
  // one of them midway (out of USB transfer memory) the read ends that way
  // after data came. They are the module's bytes, in order; dropping them
  // would leave a hole in the stream that no caller can see.
  return Read.Bytes > 0 && (Read.Status == NQ_OK || Read.Status == NQ_ERR_TIMEOUT || Read.Status == kLibUsbIoError);
}

TNQReadQueue::TDelivery TNQReadQueue::Deliver(TNQRingBuffer* Pipe) noexcept {
  TDelivery Result;
  while (FTaken > 0) {
    const TRead Read = At(0);
    if (Read.Status != NQ_OK && Read.Status != NQ_ERR_TIMEOUT) {
      Result.Failure = Read.Status;
    }
    if (!Delivers(Read)) {
      Retire(Read);
      if (NqErrorIsDeviceDisconnected(Read.Status)) {
        DropTaken();
        break;
      }
      continue;
    }
    if (Pipe == nullptr) {
      Retire(Read);
      continue;
    }
    std::uint32_t Count = Read.Bytes;
    std::uint32_t Packets = 1;
    bool Stored = false;
    if (Read.InPipe) {
      // Packets that follow each other in the pipe's room are stored at
      // once: one lock section and one wake-up of the consumers for them.
      Retire(Read);
      bool Whole = Read.Bytes == Read.Length;
      while (Whole && FTaken > 0 && At(0).InPipe && At(0).Status == NQ_OK && At(0).Bytes > 0 &&
             Count + std::uint64_t{At(0).Bytes} <= UINT32_MAX) {
        const TRead Next = At(0);
        Whole = Next.Bytes == Next.Length;
        Count += Next.Bytes;
        ++Packets;
        Retire(Next);
      }
      Stored = Pipe->CommitPlaced(static_cast<std::uint32_t>(Read.Start - FStored), Count, &FFree) == NQ_OK;
    } else {
      Stored = CopyIn(*Pipe, Read.Target, Count);
      FFree = 0;  // looked up again when a read wants room
      Retire(Read);
    }
    if (!Stored) {
      // Only a cancel refuses a packet: the device stops, and the packets
      // taken after this one go with the reads still in flight.
      Result.Refused += Packets;
      DropTaken();
      break;
    }
    FStored += Count;
    Result.Bytes += Count;
  }
  CheckInvariants();
  return Result;
}

void TNQReadQueue::Drop() noexcept {
  FStream->CancelAll();
  try {
    while (FInFlight > 0) {
      TakeEnded();
    }
  } catch (...) {
    // A stream that throws here has nothing left to wait for that it knows of.
    FTaken += FInFlight;
    FInFlight = 0;
  }
  DropTaken();
  CheckInvariants();
}

void TNQReadQueue::DropTaken() noexcept {
  while (FTaken > 0) {
    Retire(At(0));
  }
}

void TNQReadQueue::CheckInvariants() noexcept {
#ifndef NDEBUG
  assert(FInFlight <= FDepth && FTaken + FInFlight <= 2 * FDepth);
  assert(FBuffersUsed <= FDepth && FBuffersUsed + FInPipe == FTaken + FInFlight);
  assert(FDisplaced == 0 || FDisplaced == FInPipe);
  std::uint64_t Pending = 0;
  std::uint64_t PipeEnd = FStored;  // where the next read in the pipe's room may begin
  for (std::uint32_t I = 0; I < FTaken + FInFlight; ++I) {
    const TRead& Read = At(I);
    Pending += Read.Length;
    if (Read.InPipe) {
      assert(Read.Start >= PipeEnd);
      PipeEnd = Read.Start + Read.Length;
    }
  }
  assert(Pending == FPending);
#endif
}
