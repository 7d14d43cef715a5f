// The pipe of an open device: a byte FIFO of fixed capacity between the
// device's reader thread (the only producer) and the caller threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/nq_errors.h"
#include "core/nq_event.h"

// Timeout that means "no limit" for the library's own waits.
inline constexpr std::uint32_t NQ_INFINITE = 0xFFFFFFFFu;

// Byte FIFO with blocking transfers, timed waits and cancellation.
//
// WriteData and ReadData move the whole count or nothing and wait without a
// limit: the producer for room, a consumer for data. Nothing is overwritten
// or dropped. Cancel wakes every waiter and makes every later data operation
// fail with the first cancel's code. The calls inside a data operation are
// counted, so a closing device can wait until nobody uses the FIFO.
//
// Large copies run outside FLock: a read takes its bytes under the lock and
// copies them out afterwards, and their room is handed back to the producer
// once the copy is done; a write copies into room that only it can fill and
// then stores the bytes under the lock. So the producer and the consumers
// copy at the same time, and the lock is held only to move positions. A
// waiter registers what it waits for under the lock, and a transfer wakes
// the waiters only when one of them can go on: a consumer waiting for n bytes
// is not woken by every small packet on the way to them.
class TNQRingBuffer {
 public:
  // Smallest capacity; a smaller request gets this one.
  static constexpr std::uint32_t MinSize = 32;

  // Allocates zero-filled storage of ASize bytes (at least MinSize); throws
  // std::bad_alloc when that fails.
  explicit TNQRingBuffer(std::uint32_t ASize);
  // As the constructor, but a failure gives nullptr instead of an exception.
  static std::unique_ptr<TNQRingBuffer> Create(std::uint32_t ASize) noexcept;

  // Cancels the FIFO and waits until no call is inside: the storage is never
  // released under a running call. A cancelled call leaves at once, so the
  // wait ends as soon as that thread runs. A producer that reads into free
  // room must have ended those reads first.
  virtual ~TNQRingBuffer();

  TNQRingBuffer(const TNQRingBuffer&) = delete;
  TNQRingBuffer& operator=(const TNQRingBuffer&) = delete;

  // Copies Count bytes in as one piece, waiting without limit for room for all
  // of them. Count 0 succeeds at once, also on a cancelled FIFO. A null Buffer
  // with a count, or Count above the capacity: NQ_ERR_INVALID_DATALEN.
  TNQStatus WriteData(const void* Buffer, std::uint32_t Count, std::uint32_t& Written) noexcept;

  // The producer's streaming form: waits without limit until some room is
  // free, then copies in as many of the Count bytes as fit (at least one) and
  // reports that number in Written. Calling it again with the rest delivers a
  // packet larger than the free room in order, so a consumer can always reach
  // any count up to the capacity. Parameters and cancellation as WriteData.
  TNQStatus WriteAvailable(const void* Buffer, std::uint32_t Count, std::uint32_t& Written) noexcept;

  // Reads straight into the storage. Free room is never read, and never
  // written but by the producer: the FIFO and its consumers only touch stored
  // bytes. So the one producer may have the device fill free room ahead of
  // the write position, several packets at once, and store those bytes
  // later, in stream order, as long as it writes nothing else there first.
  // These calls are the one producer's: they are not counted as calls
  // inside (ActiveUsers), and the producer must end, and its reads with it,
  // before the FIFO is destroyed.
  //
  //
  // FreeRoom: the bytes free from the write position on (0 once cancelled).
  // Only the producer's own commits make it smaller, so what it saw stays a
  // lower bound for it.
  std::uint32_t FreeRoom() const noexcept;
  // RoomAt, for the producer only: the address of the Count bytes that
  // begin Offset bytes after the write position, when they lie in one piece
  // of the storage; nullptr when they would run over its end (or Count is
  // 0). It does not look at whether they are free: that is FreeRoom's.
  std::uint8_t* RoomAt(std::uint32_t Offset, std::uint32_t Count) const noexcept;
  // CommitPlaced: stores Count bytes that the producer put into free room
  // Offset bytes after the write position (continuing at the storage's start
  // where they reach its end), moving them down to the write position first
  // when Offset is above 0. NQ_OK; the cancel code when the FIFO is cancelled
  // (nothing is stored); NQ_ERR_INVALID_DATALEN when Offset + Count bytes are
  // not free. FreeAfter, when given, gets FreeRoom() as the commit left it.
  TNQStatus CommitPlaced(std::uint32_t Offset, std::uint32_t Count, std::uint32_t* FreeAfter = nullptr) noexcept;

  // Takes exactly Count bytes, waiting without limit until they are stored.
  // With a null Buffer or Count 0 it reports the stored count in Read and
  // takes nothing. Count above the capacity: NQ_ERR_INVALID_DATALEN.
  TNQStatus ReadData(void* Buffer, std::uint32_t Count, std::uint32_t& Read) noexcept;

  // Waits up to Timeout ms, counted from the call's start, until at least one
  // byte is stored; NQ_ERR_TIMEOUT otherwise.
  TNQStatus WaitForData(std::uint32_t Timeout) noexcept;

  // Waits up to Timeout ms, counted from the call's start, until at least
  // Count bytes are stored. AvailableBytes is the stored count last seen, also
  // on a timeout or the cancel code; 0 after a parameter failure.
  TNQStatus WaitForCount(std::uint32_t Count, std::uint32_t& AvailableBytes, std::uint32_t Timeout) noexcept;

  // Cancels the FIFO for good and wakes every waiter. ErrorCode 0 stands for
  // NQ_ERR_PIPE_CANCELLED; the first cancel's code stays.
  void Cancel(TNQStatus ErrorCode) noexcept;

  // True once no call is inside a data operation, within Timeout ms.
  bool WaitForIdle(std::uint32_t Timeout) noexcept;

  // Capacity in bytes.
  std::uint32_t Size() const noexcept { return FSize; }
  // Calls currently inside a data operation.
  std::int32_t ActiveUsers() const noexcept { return FActiveUsers.load(std::memory_order_acquire); }
  // Reads queued for their count now, not yet woken.
  std::uint32_t QueuedReads() const noexcept {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    std::uint32_t Count = 0;
    for (const TReadWaiter* Waiter = FReadQueueHead; Waiter != nullptr; Waiter = Waiter->Next) ++Count;
    return Count;
  }

 private:
  // Counts one call for its whole run.
  class TUse {
   public:
    explicit TUse(TNQRingBuffer& Owner) noexcept : FOwner(Owner) { FOwner.BeginUse(); }
    ~TUse() { FOwner.EndUse(); }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

   private:
    TNQRingBuffer& FOwner;
  };

  // What a call waits for, registered under FLock while it sleeps; leaving
  // the scope unregisters it.
  enum class TWaitKind { Data, Count, Room };
  class TWaitSlot {
   public:
    TWaitSlot(TNQRingBuffer& Owner, TWaitKind Kind) noexcept : FOwner(Owner), FKind(Kind) {}
    ~TWaitSlot();
    TWaitSlot(const TWaitSlot&) = delete;
    TWaitSlot& operator=(const TWaitSlot&) = delete;
    void EnterLocked(std::uint32_t Wanted) noexcept;
    void LeaveLocked() noexcept;

   private:
    TNQRingBuffer& FOwner;
    const TWaitKind FKind;
    bool FEntered = false;
  };

  // A read waiting for its count sleeps on an event of its own, queued in
  // arrival order. A write wakes the queued reads that the new bytes can
  // serve, and promises them those bytes: nobody else takes them, so a woken
  // read always finds its count, and one write wakes one read of its size
  // instead of every read that waits.
  struct TReadWaiter {
    explicit TReadWaiter(std::uint32_t ACount) noexcept : Count(ACount) {}
    const std::uint32_t Count;
    TNQEvent Wake{false};
    TReadWaiter* Next = nullptr;
    bool Queued = false;  // in the queue, waiting to be woken
    bool Woken = false;   // taken off the queue; its Count is in FPromised
  };

  // Reads woken under FLock; their events are set when the list goes out
  // of scope, after FLock was let go, so that a woken read does not find the
  // lock still held. A woken read waits for its event before it can leave,
  // so it outlives the list.
  class TWakeList {
   public:
    TWakeList() noexcept = default;
    ~TWakeList() { Signal(); }
    TWakeList(const TWakeList&) = delete;
    TWakeList& operator=(const TWakeList&) = delete;
    void Add(TReadWaiter& Waiter) noexcept {
      Waiter.Next = FHead;
      FHead = &Waiter;
    }
    void Signal() noexcept;

   private:
    TReadWaiter* FHead = nullptr;
  };

  void BeginUse() noexcept;
  void EndUse() noexcept;
  void QueueReadLocked(TReadWaiter& Waiter) noexcept;
  void UnqueueReadLocked(TReadWaiter& Waiter) noexcept;
  void WakeReadsLocked(TWakeList& Wakes) noexcept;
  std::uint32_t InternalFree() const noexcept;
  void CopyIn(std::uint32_t Pos, const std::uint8_t* Source, std::uint32_t Count) noexcept;
  void CopyOut(std::uint32_t Pos, std::uint8_t* Target, std::uint32_t Count) const noexcept;
  // Moves Count bytes of free room that begin Gap bytes after Pos down to Pos.
  void MoveDown(std::uint32_t Pos, std::uint32_t Gap, std::uint32_t Count) noexcept;
  // Stores Count bytes written at the write position and wakes who can go on.
  void CommitWriteLocked(std::uint32_t Count, TWakeList& Wakes) noexcept;
  // Hands back the room of a read of Count bytes from Pos whose copy is done.
  void ReleaseReadLocked(std::uint32_t Pos, std::uint32_t Count, TWakeList& Wakes) noexcept;
  TNQStatus Write(const void* Buffer, std::uint32_t Count, std::uint32_t& Written, bool WholeCount) noexcept;
  // Remaining time of a wait that started at StartTick, or false once it is over.
  static bool RemainingTime(std::uint64_t StartTick, std::uint32_t Timeout, std::uint32_t& Remain) noexcept;

  // Destroyed in reverse order: the events, the locks, then the storage.
  std::unique_ptr<std::uint8_t[]> FBuffer;
  const std::uint32_t FSize;
  // The storage from FReleasePos on holds FTaken bytes that reads have taken
  // (their copies may still run), then FUsed stored bytes from FReadPos on,
  // then free room from FWritePos on up to FReleasePos.
  std::uint32_t FReadPos = 0;
  std::uint32_t FWritePos = 0;
  std::uint32_t FUsed = 0;
  std::uint32_t FReleasePos = 0;
  std::uint32_t FTaken = 0;
  std::uint32_t FReadsCopying = 0;  // reads that took bytes and still copy them
  std::uint32_t FPromised = 0;      // stored bytes promised to woken reads
  TReadWaiter* FReadQueueHead = nullptr;
  TReadWaiter* FReadQueueTail = nullptr;
  mutable std::recursive_mutex FLock;
  std::mutex FWriteLock;  // one write at a time, held for the whole write
  TNQEvent FDataEvent{false};
  TNQEvent FDataChangedEvent{false};
  TNQEvent FFreeSpaceEvent{true};
  // Registered waiters (under FLock): calls in WaitForData; WaitForCount calls, with the smallest count one of them waits for since the last
  // wake-up; and the writer waiting for room, with the room it needs.
  std::uint32_t FDataWaiters = 0;
  std::uint32_t FCountWaiters = 0;
  std::uint32_t FCountWanted = UINT32_MAX;
  std::uint32_t FRoomWaiters = 0;
  std::uint32_t FRoomWanted = UINT32_MAX;
  bool FCancel = false;
  TNQStatus FCancelError = NQ_ERR_PIPE_CANCELLED;
  // The count changes without a lock while it stays above 0; its steps from
  // and to 0 happen under FIdleLock together with FIdleEvent, so the event
  // is set exactly while the count is 0.
  std::atomic<std::int32_t> FActiveUsers{0};
  std::mutex FIdleLock;
  TNQEvent FIdleEvent{true};
};
