#include "core/nq_event.h"

#include <chrono>
#include <system_error>

namespace {
constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;
}  // namespace

TNQEvent::TNQEvent(bool InitialState) noexcept : FSignaled(InitialState) {}

TNQEvent::~TNQEvent() {
  std::unique_lock<std::mutex> lock(FMutex);
  FDestroying = true;
  FCondition.notify_all();
  // Each waiter that leaves notifies; the last one lets the destruction go on.
  FCondition.wait(lock, [this] { return FWaiters == 0; });
}

void TNQEvent::SetEvent() noexcept {
  std::lock_guard<std::mutex> lock(FMutex);
  FSignaled = true;
  ++FSetCount;
  FCondition.notify_all();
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
    ++FWaiters;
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
    --FWaiters;
    if (FDestroying && FWaiters == 0) {
      FCondition.notify_all();
    }
    return result;
  } catch (const std::system_error&) {
    return TNQWaitResult::Error;
  }
}
