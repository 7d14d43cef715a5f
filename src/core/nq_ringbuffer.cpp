#include "core/nq_ringbuffer.h"

#include <cstring>
#include <new>
#include <system_error>

#include "core/nq_clock.h"

namespace {

// Transfers up to this size copy under FLock: two short lock sections would
// cost more than the copy that they let run beside other calls.
constexpr std::uint32_t kCopyUnderLockMax = 4096;

std::uint32_t EffectiveSize(std::uint32_t ASize) noexcept {
  return ASize < TNQRingBuffer::MinSize ? TNQRingBuffer::MinSize : ASize;
}

// Position Count bytes after Pos in storage of Size bytes; the sum is formed
// in 64 bits so that it cannot wrap.
std::uint32_t Advance(std::uint32_t Pos, std::uint32_t Count, std::uint32_t Size) noexcept {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(Pos) + Count) % Size);
}

// Length of the first of the two copies of Count bytes starting at Pos.
std::uint32_t FirstPart(std::uint32_t Pos, std::uint32_t Count, std::uint32_t Size) noexcept {
  return static_cast<std::uint64_t>(Pos) + Count > Size ? Size - Pos : Count;
}

}  // namespace

TNQRingBuffer::TNQRingBuffer(std::uint32_t ASize)
    : FBuffer(std::make_unique<std::uint8_t[]>(EffectiveSize(ASize))), FSize(EffectiveSize(ASize)) {}

std::unique_ptr<TNQRingBuffer> TNQRingBuffer::Create(std::uint32_t ASize) noexcept {
  try {
    return std::make_unique<TNQRingBuffer>(ASize);
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

TNQRingBuffer::~TNQRingBuffer() {
  Cancel(0);
  // Whoever is still inside has been cancelled and leaves on its next pass.
  // The last user leaves under FIdleLock, so seeing the count at 0 under
  // FIdleLock means that it has let go of everything of this object.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FIdleLock);
      if (FActiveUsers.load(std::memory_order_acquire) == 0) {
        break;
      }
    }
    (void)FIdleEvent.WaitFor(NQ_INFINITE);
  }
}

// ---------------------------------------------------------------------------
// Users count

void TNQRingBuffer::BeginUse() noexcept {
  std::int32_t count = FActiveUsers.load(std::memory_order_relaxed);
  while (count > 0) {
    if (FActiveUsers.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
      return;
    }
  }
  std::lock_guard<std::mutex> lock(FIdleLock);
  if (FActiveUsers.fetch_add(1, std::memory_order_acq_rel) == 0) {
    FIdleEvent.ResetEvent();
  }
}

void TNQRingBuffer::EndUse() noexcept {
  std::int32_t count = FActiveUsers.load(std::memory_order_relaxed);
  while (count > 1) {
    if (FActiveUsers.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
      return;
    }
  }
  std::lock_guard<std::mutex> lock(FIdleLock);
  count = FActiveUsers.load(std::memory_order_acquire);
  if (count > 0) {
    count = FActiveUsers.fetch_sub(1, std::memory_order_acq_rel) - 1;
  }
  if (count == 0) {
    FIdleEvent.SetEvent();
  }
}

bool TNQRingBuffer::WaitForIdle(std::uint32_t Timeout) noexcept {
  return FIdleEvent.WaitFor(Timeout) == TNQWaitResult::Signaled;
}

// ---------------------------------------------------------------------------
// Waiters

TNQRingBuffer::TWaitSlot::~TWaitSlot() {
  if (FEntered) {
    std::lock_guard<std::recursive_mutex> lock(FOwner.FLock);
    LeaveLocked();
  }
}

void TNQRingBuffer::TWaitSlot::EnterLocked(std::uint32_t Wanted) noexcept {
  if (FEntered) {
    return;
  }
  FEntered = true;
  switch (FKind) {
    case TWaitKind::Data:
      ++FOwner.FDataWaiters;
      break;
    case TWaitKind::Count:
      ++FOwner.FCountWaiters;
      if (Wanted < FOwner.FCountWanted) {
        FOwner.FCountWanted = Wanted;
      }
      break;
    case TWaitKind::Room:
      ++FOwner.FRoomWaiters;
      FOwner.FRoomWanted = Wanted;  // writes run one at a time
      break;
  }
}

void TNQRingBuffer::TWaitSlot::LeaveLocked() noexcept {
  if (!FEntered) {
    return;
  }
  FEntered = false;
  switch (FKind) {
    case TWaitKind::Data:
      --FOwner.FDataWaiters;
      break;
    case TWaitKind::Count:
      if (--FOwner.FCountWaiters == 0) {
        FOwner.FCountWanted = UINT32_MAX;
      }
      break;
    case TWaitKind::Room:
      if (--FOwner.FRoomWaiters == 0) {
        FOwner.FRoomWanted = UINT32_MAX;
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Storage

std::uint32_t TNQRingBuffer::InternalFree() const noexcept { return FSize - FUsed - FTaken; }

void TNQRingBuffer::CopyIn(std::uint32_t Pos, const std::uint8_t* Source, std::uint32_t Count) noexcept {
  const std::uint32_t firstPart = FirstPart(Pos, Count, FSize);
  std::memcpy(FBuffer.get() + Pos, Source, firstPart);
  if (Count > firstPart) {
    std::memcpy(FBuffer.get(), Source + firstPart, Count - firstPart);
  }
}

void TNQRingBuffer::CopyOut(std::uint32_t Pos, std::uint8_t* Target, std::uint32_t Count) const noexcept {
  const std::uint32_t firstPart = FirstPart(Pos, Count, FSize);
  std::memcpy(Target, FBuffer.get() + Pos, firstPart);
  if (Count > firstPart) {
    std::memcpy(Target + firstPart, FBuffer.get(), Count - firstPart);
  }
}

void TNQRingBuffer::MoveDown(std::uint32_t Pos, std::uint32_t Gap, std::uint32_t Count) noexcept {
  // In stream order, in pieces that reach over the storage's end neither
  // where they come from nor where they go. A piece overwrites only bytes
  // before its own source or the source itself (memmove), never a later
  // piece's: the Gap + Count bytes from Pos on are distinct places.
  std::uint32_t done = 0;
  while (done < Count) {
    const std::uint32_t to = Advance(Pos, done, FSize);
    const std::uint32_t from = Advance(Pos, Gap + done, FSize);
    std::uint32_t piece = Count - done;
    piece = piece < FSize - to ? piece : FSize - to;
    piece = piece < FSize - from ? piece : FSize - from;
    std::memmove(FBuffer.get() + to, FBuffer.get() + from, piece);
    done += piece;
  }
}

void TNQRingBuffer::QueueReadLocked(TReadWaiter& Waiter) noexcept {
  Waiter.Next = nullptr;
  Waiter.Queued = true;
  Waiter.Woken = false;
  if (FReadQueueTail != nullptr) {
    FReadQueueTail->Next = &Waiter;
  } else {
    FReadQueueHead = &Waiter;
  }
  FReadQueueTail = &Waiter;
}

void TNQRingBuffer::UnqueueReadLocked(TReadWaiter& Waiter) noexcept {
  TReadWaiter* prev = nullptr;
  for (TReadWaiter* waiter = FReadQueueHead; waiter != nullptr; prev = waiter, waiter = waiter->Next) {
    if (waiter == &Waiter) {
      (prev != nullptr ? prev->Next : FReadQueueHead) = Waiter.Next;
      if (FReadQueueTail == &Waiter) {
        FReadQueueTail = prev;
      }
      break;
    }
  }
  Waiter.Next = nullptr;
  Waiter.Queued = false;
}

void TNQRingBuffer::TWakeList::Signal() noexcept {
  while (FHead != nullptr) {
    TReadWaiter* waiter = FHead;
    FHead = waiter->Next;  // read before the set: the woken read may leave at once
    waiter->Wake.SetEvent();
  }
}

void TNQRingBuffer::WakeReadsLocked(TWakeList& Wakes) noexcept {
  // In queue order, every read whose count fits into the bytes not yet
  // promised is woken; a larger read does not hold up a smaller one behind it.
  std::uint32_t budget = FUsed > FPromised ? FUsed - FPromised : 0;
  TReadWaiter* prev = nullptr;
  TReadWaiter* waiter = FReadQueueHead;
  while (waiter != nullptr && (FCancel || budget > 0)) {
    TReadWaiter* next = waiter->Next;
    if (FCancel || waiter->Count <= budget) {
      if (!FCancel) {
        budget -= waiter->Count;
      }
      (prev != nullptr ? prev->Next : FReadQueueHead) = next;
      if (FReadQueueTail == waiter) {
        FReadQueueTail = prev;
      }
      FPromised += waiter->Count;
      waiter->Queued = false;
      waiter->Woken = true;
      Wakes.Add(*waiter);
    } else {
      prev = waiter;
    }
    waiter = next;
  }
}

void TNQRingBuffer::CommitWriteLocked(std::uint32_t Count, TWakeList& Wakes) noexcept {
  FWritePos = Advance(FWritePos, Count, FSize);
  FUsed += Count;
  // While a read runs (woken and not yet served, or copying outside the
  // lock), its end wakes the queued reads (see ReleaseReadLocked): the
  // producer then goes on without paying for the wake-up, and the reads are
  // woken by a consumer thread, one after the other.
  if (FReadQueueHead != nullptr && FReadsCopying == 0 && FPromised == 0) {
    WakeReadsLocked(Wakes);
  }
  if (FDataWaiters > 0) {
    FDataEvent.SetEvent();
  }
  // Every count waiter wakes once the smallest count is stored; those still
  // short register their counts again before they sleep.
  if (FCountWaiters > 0 && FUsed >= FCountWanted) {
    FCountWanted = UINT32_MAX;
    FDataChangedEvent.SetEvent();
  }
}

void TNQRingBuffer::ReleaseReadLocked(std::uint32_t Pos, std::uint32_t Count, TWakeList& Wakes) noexcept {
  // The room of a read comes back in stream order: the oldest read in
  // progress frees its own bytes, and once no read copies any more all
  // taken bytes are free. A read that ends before an older one leaves its
  // bytes for that moment.
  --FReadsCopying;
  if (FReadsCopying == 0) {
    FReleasePos = FReadPos;
    FTaken = 0;
  } else if (Pos == FReleasePos) {
    FReleasePos = Advance(Pos, Count, FSize);
    FTaken -= Count;
  }
  if (FRoomWaiters > 0 && InternalFree() >= FRoomWanted) {
    FFreeSpaceEvent.SetEvent();
  }
  if (FReadQueueHead != nullptr) {
    WakeReadsLocked(Wakes);
  }
}

// ---------------------------------------------------------------------------
// Cancellation

void TNQRingBuffer::Cancel(TNQStatus ErrorCode) noexcept {
  TWakeList wakes;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (!FCancel) {
    FCancelError = ErrorCode == 0 ? NQ_ERR_PIPE_CANCELLED : ErrorCode;
  }
  FCancel = true;
  WakeReadsLocked(wakes);
  FDataEvent.SetEvent();
  FDataChangedEvent.SetEvent();
  FFreeSpaceEvent.SetEvent();
}

bool TNQRingBuffer::RemainingTime(std::uint64_t StartTick, std::uint32_t Timeout, std::uint32_t& Remain) noexcept {
  if (Timeout == NQ_INFINITE) {
    Remain = NQ_INFINITE;
    return true;
  }
  const std::uint64_t elapsed = NqTickCountMs() - StartTick;
  if (elapsed >= Timeout) {
    return false;
  }
  Remain = static_cast<std::uint32_t>(Timeout - elapsed);
  return true;
}

// ---------------------------------------------------------------------------
// Writes

TNQStatus TNQRingBuffer::WriteData(const void* Buffer, std::uint32_t Count, std::uint32_t& Written) noexcept {
  return Write(Buffer, Count, Written, true);
}

TNQStatus TNQRingBuffer::WriteAvailable(const void* Buffer, std::uint32_t Count, std::uint32_t& Written) noexcept {
  return Write(Buffer, Count, Written, false);
}

TNQStatus TNQRingBuffer::Write(const void* Buffer, std::uint32_t Count, std::uint32_t& Written,
                               bool WholeCount) noexcept {
  TUse use(*this);
  Written = 0;
  if (Count == 0) {
    return NQ_OK;
  }
  if (Buffer == nullptr || Count > FSize) {
    return NQ_ERR_INVALID_DATALEN;
  }
  const auto* source = static_cast<const std::uint8_t*>(Buffer);
  std::lock_guard<std::mutex> writer(FWriteLock);
  TWaitSlot slot(*this, TWaitKind::Room);

  for (;;) {
    std::uint64_t setCount = 0;
    {
      TWakeList wakes;
      std::unique_lock<std::recursive_mutex> lock(FLock);
      slot.LeaveLocked();
      if (FCancel) {
        return FCancelError;
      }
      const std::uint32_t room = InternalFree();
      const std::uint32_t wanted = WholeCount ? Count : 1;
      if (room >= wanted) {
        const std::uint32_t count = Count <= room ? Count : room;
        const std::uint32_t pos = FWritePos;
        if (count > kCopyUnderLockMax) {
          // The room from pos on stays free while the lock is let go: only
          // this write fills it, and reads never look past the stored bytes.
          lock.unlock();
          CopyIn(pos, source, count);
          lock.lock();
        } else {
          CopyIn(pos, source, count);
        }
        CommitWriteLocked(count, wakes);
        Written = count;
        return NQ_OK;
      }
      slot.EnterLocked(wanted);
      setCount = FFreeSpaceEvent.ResetEvent();
    }
    (void)FFreeSpaceEvent.WaitForSet(setCount, NQ_INFINITE);
  }
}

std::uint32_t TNQRingBuffer::FreeRoom() const noexcept {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FCancel ? 0 : InternalFree();
}

std::uint8_t* TNQRingBuffer::RoomAt(std::uint32_t Offset, std::uint32_t Count) const noexcept {
  // Only the producer moves the write position, so it reads it without
  // the lock.
  if (Count == 0 || static_cast<std::uint64_t>(Offset) + Count > FSize) {
    return nullptr;
  }
  const std::uint32_t pos = Advance(FWritePos, Offset, FSize);
  return FSize - pos >= Count ? FBuffer.get() + pos : nullptr;
}

TNQStatus TNQRingBuffer::CommitPlaced(std::uint32_t Offset, std::uint32_t Count, std::uint32_t* FreeAfter) noexcept {
  // Not counted as a call inside: the producer that placed the bytes must
  // end before the FIFO does anyway, since its reads fill the storage.
  if (Count == 0) {
    return NQ_OK;
  }
  // The bytes move down outside FLock: only the producer (this caller)
  // moves the write position or touches free room.
  TWakeList wakes;  // signalled after FLock is let go
  std::unique_lock<std::recursive_mutex> lock(FLock);
  if (FCancel) {
    return FCancelError;
  }
  if (static_cast<std::uint64_t>(Offset) + Count > InternalFree()) {
    return NQ_ERR_INVALID_DATALEN;
  }
  if (Offset > 0) {
    const std::uint32_t pos = FWritePos;
    lock.unlock();
    MoveDown(pos, Offset, Count);
    lock.lock();
    if (FCancel) {
      return FCancelError;
    }
  }
  CommitWriteLocked(Count, wakes);
  if (FreeAfter != nullptr) {
    *FreeAfter = InternalFree();
  }
  return NQ_OK;
}

// ---------------------------------------------------------------------------
// Reads and waits

TNQStatus TNQRingBuffer::ReadData(void* Buffer, std::uint32_t Count, std::uint32_t& Read) noexcept {
  TUse use(*this);
  Read = 0;
  if (Buffer == nullptr || Count == 0) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    if (FCancel) {
      return FCancelError;
    }
    Read = FUsed;
    return NQ_OK;
  }
  if (Count > FSize) {
    return NQ_ERR_INVALID_DATALEN;
  }
  auto* target = static_cast<std::uint8_t*>(Buffer);
  TReadWaiter self(Count);

  for (;;) {
    {
      TWakeList wakes;
      std::unique_lock<std::recursive_mutex> lock(FLock);
      if (self.Queued) {
        UnqueueReadLocked(self);  // its wait failed without a wake-up
      }
      std::uint32_t available = FUsed > FPromised ? FUsed - FPromised : 0;
      if (self.Woken) {
        // Woken by a write or a cancel: the bytes promised to this read are
        // its own now.
        self.Woken = false;
        FPromised -= Count;
        available += Count;
      }
      if (FCancel) {
        return FCancelError;
      }
      if (available >= Count) {
        // Taking the bytes under the lock fixes this read's place in the
        // stream; their room stays taken until the copy is done.
        const std::uint32_t pos = FReadPos;
        FReadPos = Advance(pos, Count, FSize);
        FUsed -= Count;
        FTaken += Count;
        ++FReadsCopying;
        if (Count > kCopyUnderLockMax) {
          lock.unlock();
          CopyOut(pos, target, Count);
          lock.lock();
        } else {
          CopyOut(pos, target, Count);
        }
        ReleaseReadLocked(pos, Count, wakes);
        Read = Count;
        return NQ_OK;
      }
      QueueReadLocked(self);
      self.Wake.ResetEvent();
    }
    (void)self.Wake.WaitFor(NQ_INFINITE);
  }
}

TNQStatus TNQRingBuffer::WaitForData(std::uint32_t Timeout) noexcept {
  TUse use(*this);
  const std::uint64_t startTick = NqTickCountMs();
  TWaitSlot slot(*this, TWaitKind::Data);

  for (;;) {
    std::uint64_t setCount = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
      slot.LeaveLocked();
      if (FCancel) {
        return FCancelError;
      }
      if (FUsed > 0) {
        return NQ_OK;
      }
      if (Timeout == 0) {
        return NQ_ERR_TIMEOUT;
      }
      slot.EnterLocked(1);
      setCount = FDataEvent.ResetEvent();
    }
    std::uint32_t remain = 0;
    if (!RemainingTime(startTick, Timeout, remain)) {
      return NQ_ERR_TIMEOUT;
    }
    if (FDataEvent.WaitForSet(setCount, remain) == TNQWaitResult::Timeout) {
      return NQ_ERR_TIMEOUT;
    }
  }
}

TNQStatus TNQRingBuffer::WaitForCount(std::uint32_t Count, std::uint32_t& AvailableBytes,
                                      std::uint32_t Timeout) noexcept {
  TUse use(*this);
  AvailableBytes = 0;
  if (Count == 0) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    AvailableBytes = FUsed;
    return FCancel ? FCancelError : NQ_OK;
  }
  if (Count > FSize) {
    return NQ_ERR_INVALID_DATALEN;
  }
  const std::uint64_t startTick = NqTickCountMs();
  TWaitSlot slot(*this, TWaitKind::Count);

  for (;;) {
    std::uint64_t setCount = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
      slot.LeaveLocked();
      AvailableBytes = FUsed;
      if (FCancel) {
        return FCancelError;
      }
      if (FUsed >= Count) {
        return NQ_OK;
      }
      if (Timeout == 0) {
        return NQ_ERR_TIMEOUT;
      }
      slot.EnterLocked(Count);
      setCount = FDataChangedEvent.ResetEvent();
    }
    std::uint32_t remain = 0;
    if (!RemainingTime(startTick, Timeout, remain)) {
      return NQ_ERR_TIMEOUT;
    }
    if (FDataChangedEvent.WaitForSet(setCount, remain) == TNQWaitResult::Timeout) {
      return NQ_ERR_TIMEOUT;
    }
  }
}
