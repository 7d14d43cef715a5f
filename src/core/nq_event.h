// Manual-reset event: a flag with its own mutex and condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Outcome of a wait on an event.
enum class TNQWaitResult {
  Signaled,   // the flag was found set
  Timeout,    // the limit passed with the flag clear
  Abandoned,  // the event is being destroyed
  Error,      // the wait itself failed
};

// A flag that stays set until it is reset; setting it wakes every waiter.
//
// Besides the flag the event counts its sets. ResetEvent returns that count,
// and a wait given it also ends when a set has come since: a waiter that tests
// a condition, resets the event and then waits does not miss a set that
// another thread's reset cleared again before the waiter ran.
//
// Destroying the event wakes every waiter (each returns Abandoned) and waits
// until none is inside a wait any more.
class TNQEvent {
 public:
  explicit TNQEvent(bool InitialState) noexcept;
  ~TNQEvent();

  TNQEvent(const TNQEvent&) = delete;
  TNQEvent& operator=(const TNQEvent&) = delete;

  void SetEvent() noexcept;
  // Clears the flag; returns the number of sets so far.
  std::uint64_t ResetEvent() noexcept;

  // Waits until the flag is set, up to TimeoutMs; NQ_INFINITE (0xFFFFFFFF)
  // waits without limit and 0 tests once.
  TNQWaitResult WaitFor(std::uint32_t TimeoutMs) noexcept;
  // As WaitFor, and also Signaled once the count of sets has moved past
  // SetCount (a value returned by ResetEvent).
  TNQWaitResult WaitForSet(std::uint64_t SetCount, std::uint32_t TimeoutMs) noexcept;

 private:
  TNQWaitResult Wait(bool UseSetCount, std::uint64_t SetCount, std::uint32_t TimeoutMs) noexcept;

  std::mutex FMutex;
  std::condition_variable FCondition;
  bool FSignaled;
  bool FDestroying = false;
  std::uint64_t FSetCount = 0;
  std::uint32_t FWaiters = 0;
  // Sets notifying the waiters after letting FMutex go; the destructor
  // waits for them.
  std::atomic<std::uint32_t> FNotifying{0};
};
