#include "core/nq_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

namespace {

constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;

std::atomic<TNQEventNotifyHook> NotifyHook{nullptr};

long Futex(std::atomic<std::uint32_t>* Word, int Op, std::uint32_t Value, const timespec* Timeout) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
#if defined(SYS_futex_time64) && !defined(__LP64__)
  // A 32-bit build with a 64-bit time_t (Debian 13's armhf) hands the kernel
  // a timespec of 64-bit fields, which only the time64 call takes.
  if constexpr (sizeof(Timeout->tv_sec) > sizeof(long)) {
    return syscall(SYS_futex_time64, Word, Op, Value, Timeout, nullptr, 0);
  }
#endif
  return syscall(SYS_futex, Word, Op, Value, Timeout, nullptr, 0);
}

// Wakes every thread asleep on Word. The kernel finds them by the address
// alone and reads nothing there, so Word's object may already be gone: then
// nobody sleeps on it any more, or a later object at that address gets a
// wake-up it does not count on, which every futex sleeper tolerates (it looks
// at its condition again).
void FutexWakeAll(std::atomic<std::uint32_t>* Word) noexcept {
  (void)Futex(Word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

}  // namespace

TNQEvent::TNQEvent(bool InitialState) noexcept : FSignaled(InitialState) {}

TNQEvent::~TNQEvent() {
  std::unique_lock<std::mutex> lock(FMutex);
  FDestroying = true;
  if (FWaiters == 0) {
    return;  // a set still inside its wake-up needs nothing of the event
  }
  WakeAllLocked();
  // Each waiter that leaves takes the lock; the last one wakes the destruction.
  while (FWaiters != 0) {
    Sleep(lock, nullptr);
  }
}

void TNQEvent::WakeAllLocked() noexcept {
  FWakeWord.fetch_add(1, std::memory_order_relaxed);
  FutexWakeAll(&FWakeWord);
}

void TNQEvent::Sleep(std::unique_lock<std::mutex>& Lock, const std::chrono::steady_clock::time_point* Deadline) {
  const std::uint32_t seen = FWakeWord.load(std::memory_order_relaxed);
  timespec left{};
  if (Deadline != nullptr) {
    const auto remain = std::chrono::duration_cast<std::chrono::nanoseconds>(*Deadline - std::chrono::steady_clock::now());
    if (remain.count() <= 0) {
      return;
    }
    left.tv_sec = static_cast<decltype(left.tv_sec)>(remain.count() / 1000000000);
    left.tv_nsec = static_cast<decltype(left.tv_nsec)>(remain.count() % 1000000000);
  }
  Lock.unlock();
  // Returns at once when the word has moved since it was read under the
  // lock, so a wake-up between the unlock and the sleep is not missed.
  (void)Futex(&FWakeWord, FUTEX_WAIT_PRIVATE, seen, Deadline != nullptr ? &left : nullptr);
  Lock.lock();
}

void TNQEvent::SetEvent() noexcept {
  // Taken while the event surely exists: after the lock is let go a woken
  // waiter may destroy it.
  std::atomic<std::uint32_t>* const word = &FWakeWord;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = true;
    ++FSetCount;
    if (FWaiters == 0) {
      return;  // nobody to wake
    }
    word->fetch_add(1, std::memory_order_relaxed);
  }
  // Outside the lock, so that a woken waiter does not find it still held and
  // go back to sleep on it at once.
  FutexWakeAll(word);
  if (TNQEventNotifyHook Hook = NotifyHook.load(std::memory_order_acquire)) {
    Hook();
  }
}

std::uint64_t TNQEvent::ResetEvent() noexcept {
  std::lock_guard<std::mutex> lock(FMutex);
  FSignaled = false;
  return FSetCount;
}

TNQWaitResult TNQEvent::WaitFor(std::uint32_t TimeoutMs) noexcept {
  return Wait(false, 0, TimeoutMs);
}

TNQWaitResult TNQEvent::WaitForSet(std::uint64_t SetCount, std::uint32_t TimeoutMs) noexcept {
  return Wait(true, SetCount, TimeoutMs);
}

TNQWaitResult TNQEvent::Wait(bool UseSetCount, std::uint64_t SetCount, std::uint32_t TimeoutMs) noexcept {
  try {
    std::unique_lock<std::mutex> lock(FMutex);
    const auto signaled = [&] { return FSignaled || (UseSetCount && FSetCount != SetCount); };
    if (FDestroying) {
      return TNQWaitResult::Abandoned;
    }
    if (signaled()) {
      return TNQWaitResult::Signaled;
    }
    if (TimeoutMs == 0) {
      return TNQWaitResult::Timeout;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    // Counts this waiter until it leaves, by any way out: a destruction
    // waits for the count to reach 0.
    class TWaiterCount {
     public:
      explicit TWaiterCount(TNQEvent& Owner) noexcept : FOwner(Owner) { ++FOwner.FWaiters; }
      ~TWaiterCount() {
        --FOwner.FWaiters;
        if (FOwner.FDestroying && FOwner.FWaiters == 0) {
          FOwner.WakeAllLocked();
        }
      }
      TWaiterCount(const TWaiterCount&) = delete;
      TWaiterCount& operator=(const TWaiterCount&) = delete;

     private:
      TNQEvent& FOwner;
    };
    const TWaiterCount counted(*this);
    for (;;) {
      if (FDestroying) {
        return TNQWaitResult::Abandoned;
      }
      if (signaled()) {
        return TNQWaitResult::Signaled;
      }
      if (TimeoutMs != kWaitWithoutLimit && std::chrono::steady_clock::now() >= deadline) {
        return TNQWaitResult::Timeout;
      }
      Sleep(lock, TimeoutMs == kWaitWithoutLimit ? nullptr : &deadline);
    }
  } catch (const std::system_error&) {
    return TNQWaitResult::Error;
  }
}

TNQEventNotifyHook NqSetEventNotifyHookForTesting(TNQEventNotifyHook Hook) noexcept {
  return NotifyHook.exchange(Hook, std::memory_order_acq_rel);
}
