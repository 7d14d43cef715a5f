#include "core/nq_event.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace {
constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;
}  // namespace

TNQEvent::TNQEvent(bool InitialState) noexcept : FSignaled(InitialState) {}

TNQEvent::~TNQEvent() {
  {
    std::unique_lock<std::mutex> lock(FMutex);
    FDestroying = true;
    FCondition.notify_all();
    // Each waiter that leaves notifies; the last one lets the destruction go on.
    FCondition.wait(lock, [this] { return FWaiters == 0; });
  }
  // A set whose waiter has already left may still be inside its notify.
  while (FNotifying.load(std::memory_order_acquire) != 0) {
    std::this_thread::yield();
  }
}

void TNQEvent::SetEvent() noexcept {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = true;
    ++FSetCount;
    if (FWaiters == 0) {
      return;  // nobody to wake
    }
    FNotifying.fetch_add(1, std::memory_order_relaxed);
  }
  // Outside the lock, so that a woken waiter does not find it still held and
  // go back to sleep on it at once.
  FCondition.notify_all();
  FNotifying.fetch_sub(1, std::memory_order_release);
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
    TNQWaitResult result = TNQWaitResult::Timeout;
    // Counts this waiter until it leaves, by any way out: a destruction
    // waits for the count to reach 0.
    class TWaiterCount {
     public:
      explicit TWaiterCount(TNQEvent& Owner) noexcept : FOwner(Owner) { ++FOwner.FWaiters; }
      ~TWaiterCount() {
        --FOwner.FWaiters;
        if (FOwner.FDestroying && FOwner.FWaiters == 0) {
          FOwner.FCondition.notify_all();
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
        result = TNQWaitResult::Abandoned;
        break;
      }
      if (signaled()) {
        result = TNQWaitResult::Signaled;
        break;
      }
      if (TimeoutMs == kWaitWithoutLimit) {
        FCondition.wait(lock);
      } else if (FCondition.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (FDestroying) {
          result = TNQWaitResult::Abandoned;
        } else if (signaled()) {
          result = TNQWaitResult::Signaled;
        }
        break;
      }
    }
    return result;
  } catch (const std::system_error&) {
    return TNQWaitResult::Error;
  }
}
