// The bulk reads that a reader keeps queued on its endpoint: where each
// one's packet goes, their order, and which are in flight.
#pragma once

#include <cstdint>
#include <memory>

#include "core/nq_errors.h"
#include "usb/nq_usb_backend.h"

class TNQRingBuffer;

// A reader's queued reads, oldest first. A read goes straight into the
// pipe's free room, after the room of the reads queued before it, wherever
// the pipe has that room in one piece of its storage; otherwise into a
// packet buffer of the queue's own, from which its packet is copied when its
// turn comes. So while the pipe has room the packets are stored without a
// copy, and while it has none at most Depth() packets are read ahead of it.
//
// The reader uses it in four steps, over and over:
//   Arm      queue reads until Depth() are in flight;
//   TakeEnded  wait for the oldest read, and take it with every read that
//            has ended after it;
//   Arm      again, so that the endpoint has its reads while ...
//   Deliver  ... the taken packets go into the pipe, in order.
// The reads taken and not yet delivered and the reads in flight share 2 *
// Depth() places: in these steps at most Depth() of each. Arm queues no read
// beyond those places, so another order of the calls (TakeEnded twice
// before a Deliver) leaves fewer reads in flight, never a read overwritten.
//
// A read that ends short leaves a gap before the reads queued after it in
// the pipe's room; their packets are moved down when they are stored, and
// reads queued while such a gap lies ahead go into packet buffers instead,
// so that the gap is gone once the reads before it are stored.
//
// Only the reader calls it. The pipe must outlive the reads that fill its
// room: Drop (or the destructor) ends them.
class TNQReadQueue {
 public:
  // A queue over Stream with one packet buffer of BufferLength bytes for
  // each read the stream can have in flight; nullptr when those cannot be
  // allocated.
  static std::unique_ptr<TNQReadQueue> Create(std::unique_ptr<TNQUsbBulkStream> Stream,
                                              std::uint32_t BufferLength) noexcept;
  // Cuts the reads in flight short and waits for them.
  ~TNQReadQueue();

  TNQReadQueue(const TNQReadQueue&) = delete;
  TNQReadQueue& operator=(const TNQReadQueue&) = delete;

  std::uint32_t Depth() const noexcept { return FDepth; }
  std::uint32_t BufferLength() const noexcept { return FBufferLength; }
  // Reads queued on the endpoint and not yet taken.
  std::uint32_t InFlight() const noexcept { return FInFlight; }
  // Reads taken and not yet delivered.
  std::uint32_t Taken() const noexcept { return FTaken; }

  // What Arm did.
  struct TArming {
    std::uint32_t Queued = 0;  // reads it queued
    // How its last submit went: Queued also when it stopped without one
    // (Depth() in flight, no room and no packet buffer, no place left), else
    // HeldBack or Refused (the reads queued before it stay queued).
    TNQSubmitResult Last;
  };
  // Queues reads of Length bytes (at most BufferLength()) with Timeout ms
  // until Depth() are in flight, until a read finds neither room in Pipe
  // (which may be nullptr) nor a free packet buffer, until no place is left
  // for it beside the taken reads, or until the stream does not queue one.
  TArming Arm(TNQRingBuffer* Pipe, std::uint32_t Length, std::uint32_t Timeout) noexcept;

  // Waits for the oldest read in flight to end, and takes it and every read
  // after it that has ended too. Nothing in flight: nothing happens. An
  // exception of the stream leaves the read taken, failed and empty.
  void TakeEnded();

  // What Deliver did with the taken reads.
  struct TDelivery {
    std::uint64_t Bytes = 0;      // stored in the pipe
    std::uint32_t Refused = 0;    // packets the pipe refused, and lost
    TNQStatus Failure = NQ_OK;    // the last failure of a read other than a timeout
  };
  // Stores the packets of the taken reads in Pipe, oldest first: the bytes
  // of a read that ended with NQ_OK or a timeout, also short of its length,
  // and those that arrived before an I/O error (libusb's -1); a read that
  // failed otherwise delivers nothing. A packet in a packet
  // buffer waits for room. After a refusal (the pipe was cancelled) and after
  // a read that failed with device loss, the reads taken after it are dropped.
  // Without a pipe every packet is dropped uncounted.
  TDelivery Deliver(TNQRingBuffer* Pipe) noexcept;

  // Cuts the reads in flight short, waits for them and drops their data and
  // the packets not yet delivered.
  void Drop() noexcept;

 private:
  struct TRead {
    std::uint8_t* Target = nullptr;
    std::uint32_t Length = 0;
    bool InPipe = false;
    std::uint64_t Start = 0;  // place in the pipe's stream, when InPipe
    std::uint32_t Bytes = 0;  // once taken
    TNQStatus Status = NQ_OK;
  };

  TNQReadQueue(std::unique_ptr<TNQUsbBulkStream> Stream, std::unique_ptr<std::uint8_t[]> Buffers,
               std::unique_ptr<TRead[]> Reads, std::uint32_t Depth, std::uint32_t BufferLength) noexcept;

  TRead& At(std::uint32_t Index) noexcept { return FReads[(FOldest + Index) % (2 * FDepth)]; }
  std::uint8_t* Buffer(std::uint32_t Index) const noexcept {
    return FBuffers.get() + std::size_t{(Index % FDepth)} * FBufferLength;
  }
  // Takes the oldest read off the front of the taken ones; its packet has
  // been stored or dropped.
  void Retire(const TRead& Read) noexcept;
  // Checks the invariants below where assertions are on (the debug and
  // sanitizer builds); nothing elsewhere.
  void CheckInvariants() noexcept;
  // Whether the bytes of a taken read go into the pipe.
  static bool Delivers(const TRead& Read) noexcept;
  // Retires every taken read, its packet undelivered.
  void DropTaken() noexcept;
  // Copies a packet from a packet buffer into the pipe, waiting for room.
  static bool CopyIn(TNQRingBuffer& Pipe, const std::uint8_t* Data, std::uint32_t Count) noexcept;

  const std::uint32_t FDepth;
  const std::uint32_t FBufferLength;
  const std::unique_ptr<std::uint8_t[]> FBuffers;  // FDepth packet buffers, used in turn
  // Taken reads, then reads in flight, from FOldest on in a ring of 2 * FDepth:
  // FTaken + FInFlight <= 2 * FDepth, FInFlight <= FDepth.
  const std::unique_ptr<TRead[]> FReads;
  // Declared after the buffers: it ends (and waits for its reads) first.
  const std::unique_ptr<TNQUsbBulkStream> FStream;
  std::uint32_t FOldest = 0;
  std::uint32_t FTaken = 0;
  std::uint32_t FInFlight = 0;
  // Packet buffers in use, from FFirstBuffer on, in the reads' order, one
  // for each taken or queued read that is not in the pipe's room:
  // FBuffersUsed + FInPipe == FTaken + FInFlight, FBuffersUsed <= FDepth.
  std::uint32_t FFirstBuffer = 0;
  std::uint32_t FBuffersUsed = 0;
  // The pipe's stream as this queue sees it: bytes stored so far, the
  // lengths of the reads queued and not yet delivered (their sum), how many
  // of those read into the pipe's room, and how many of these lie further
  // on than their packets belong (after a short read before them).
  //
  // The gap: a read retired short of its length (or without delivering)
  // leaves every read in the pipe's room after it displaced, and while any
  // is displaced no read goes into the pipe's room. So FDisplaced is 0 or
  // FInPipe; the reads in the pipe's room begin at or after FStored, in
  // stream order; and once FDisplaced is back at 0 (the displaced reads are
  // stored, moved down to where they belong) the room is used again.
  std::uint64_t FStored = 0;
  std::uint64_t FPending = 0;
  std::uint32_t FInPipe = 0;
  std::uint32_t FDisplaced = 0;
  // The pipe's free room as last seen: only this queue's stores make it
  // smaller, so it is looked up again only when a read wants more.
  std::uint32_t FFree = 0;
};
