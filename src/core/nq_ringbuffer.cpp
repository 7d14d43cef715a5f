#include "core/nq_ringbuffer.h"

#include <cstring>
#include <new>
#include <system_error>

#include "core/nq_clock.h"

namespace {

constexpr std::uint32_t kDestroyIdleWaitMs = 1000;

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
  (void)WaitForIdle(kDestroyIdleWaitMs);
  // Whoever is still inside has been cancelled and leaves on its next pass.
  // The last user signals idle while it holds FLock, so seeing the count at 0
  // under FLock means that it has let go of the lock as well.
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
      if (FActiveUsers == 0) {
        break;
      }
    }
    (void)FIdleEvent.WaitFor(NQ_INFINITE);
  }
}

std::int32_t TNQRingBuffer::ActiveUsers() const noexcept {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FActiveUsers;
}

void TNQRingBuffer::BeginUse() noexcept {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  ++FActiveUsers;
  FIdleEvent.ResetEvent();
}

void TNQRingBuffer::EndUse() noexcept {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (FActiveUsers > 0) {
    --FActiveUsers;
  }
  if (FActiveUsers == 0) {
    FIdleEvent.SetEvent();
  }
}

bool TNQRingBuffer::WaitForIdle(std::uint32_t Timeout) noexcept {
  return FIdleEvent.WaitFor(Timeout) == TNQWaitResult::Signaled;
}

std::uint32_t TNQRingBuffer::InternalFree() const noexcept { return FSize - FUsed; }

void TNQRingBuffer::UpdateStateEventsLocked() noexcept {
  if (FUsed > 0) {
    FDataEvent.SetEvent();
  } else {
    FDataEvent.ResetEvent();
  }
  if (InternalFree() > 0) {
    FFreeSpaceEvent.SetEvent();
  } else {
    FFreeSpaceEvent.ResetEvent();
  }
}

void TNQRingBuffer::Cancel(TNQStatus ErrorCode) noexcept {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (!FCancel) {
    FCancelError = ErrorCode == 0 ? NQ_ERR_PIPE_CANCELLED : ErrorCode;
  }
  FCancel = true;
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

  for (;;) {
    std::uint64_t setCount = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
      if (FCancel) {
        return FCancelError;
      }
      const std::uint32_t room = InternalFree();
      const std::uint32_t wanted = WholeCount ? Count : 1;
      if (room >= wanted) {
        const std::uint32_t count = Count <= room ? Count : room;
        const std::uint32_t firstPart = FirstPart(FWritePos, count, FSize);
        std::memcpy(FBuffer.get() + FWritePos, source, firstPart);
        if (count > firstPart) {
          std::memcpy(FBuffer.get(), source + firstPart, count - firstPart);
        }
        FWritePos = Advance(FWritePos, count, FSize);
        FUsed += count;
        Written = count;
        UpdateStateEventsLocked();
        FDataChangedEvent.SetEvent();
        return NQ_OK;
      }
      setCount = FFreeSpaceEvent.ResetEvent();
    }
    (void)FFreeSpaceEvent.WaitForSet(setCount, NQ_INFINITE);
  }
}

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

  for (;;) {
    std::uint64_t setCount = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
      if (FCancel) {
        return FCancelError;
      }
      if (FUsed >= Count) {
        const std::uint32_t firstPart = FirstPart(FReadPos, Count, FSize);
        std::memcpy(target, FBuffer.get() + FReadPos, firstPart);
        if (Count > firstPart) {
          std::memcpy(target + firstPart, FBuffer.get(), Count - firstPart);
        }
        FReadPos = Advance(FReadPos, Count, FSize);
        FUsed -= Count;
        Read = Count;
        UpdateStateEventsLocked();
        FFreeSpaceEvent.SetEvent();
        return NQ_OK;
      }
      setCount = FDataChangedEvent.ResetEvent();
    }
    (void)FDataChangedEvent.WaitForSet(setCount, NQ_INFINITE);
  }
}

TNQStatus TNQRingBuffer::WaitForData(std::uint32_t Timeout) noexcept {
  TUse use(*this);
  const std::uint64_t startTick = NqTickCountMs();

  for (;;) {
    std::uint64_t setCount = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
      if (FCancel) {
        return FCancelError;
      }
      if (FUsed > 0) {
        return NQ_OK;
      }
      if (Timeout == 0) {
        return NQ_ERR_TIMEOUT;
      }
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

  for (;;) {
    std::uint64_t setCount = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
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
