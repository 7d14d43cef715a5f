// The pipe of an open device: a byte FIFO of fixed capacity between the
// device's reader thread (the only producer) and the caller threads.
#pragma once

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
class TNQRingBuffer {
 public:
  // Smallest capacity; a smaller request gets this one.
  static constexpr std::uint32_t MinSize = 32;

  // Allocates zero-filled storage of ASize bytes (at least MinSize); throws
  // std::bad_alloc when that fails.
  explicit TNQRingBuffer(std::uint32_t ASize);
  // As the constructor, but a failure gives nullptr instead of an exception.
  static std::unique_ptr<TNQRingBuffer> Create(std::uint32_t ASize) noexcept;

  // Cancels the FIFO, waits up to 1000 ms for it to become idle and then, if a
  // call is still inside, for as long as that call needs to leave: the storage
  // is never released under a running call. A cancelled call leaves at once,
  // so the second wait ends as soon as that thread runs.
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
  std::int32_t ActiveUsers() const noexcept;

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

  void BeginUse() noexcept;
  void EndUse() noexcept;
  std::uint32_t InternalFree() const noexcept;
  void UpdateStateEventsLocked() noexcept;
  TNQStatus Write(const void* Buffer, std::uint32_t Count, std::uint32_t& Written, bool WholeCount) noexcept;
  // Remaining time of a wait that started at StartTick, or false once it is over.
  static bool RemainingTime(std::uint64_t StartTick, std::uint32_t Timeout, std::uint32_t& Remain) noexcept;

  // Destroyed in reverse order: the events, the lock, then the storage.
  std::unique_ptr<std::uint8_t[]> FBuffer;
  const std::uint32_t FSize;
  std::uint32_t FReadPos = 0;
  std::uint32_t FWritePos = 0;
  std::uint32_t FUsed = 0;
  mutable std::recursive_mutex FLock;
  TNQEvent FDataEvent{false};
  TNQEvent FDataChangedEvent{false};
  TNQEvent FFreeSpaceEvent{true};
  bool FCancel = false;
  TNQStatus FCancelError = NQ_ERR_PIPE_CANCELLED;
  std::int32_t FActiveUsers = 0;
  TNQEvent FIdleEvent{true};
};
