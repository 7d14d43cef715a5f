// Manual-reset event: a flag with its own mutex, its waiters asleep on a futex.
#pragma once

#include <atomic>
#include <chrono>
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
// Waiters sleep on a word of their own (a Linux futex) rather than on a
// condition variable. A set wakes them after letting the event's lock go, and
// not at all when none waits; its wake-up touches only the word's address,
// never the event's memory. So a waiter that has seen the set may destroy the
// event at once, while the setting thread is still inside its wake-up: the
// destructor never waits for a set, and a woken thread of higher priority
// never depends on the setting thread being scheduled again. A set must have
// let go of the lock (a waiter saw it) before the event is destroyed.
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
  // Lets Lock go, sleeps until the wake word has moved since it was read
  // under Lock (or Deadline, when given, has passed, or for no reason at
  // all) and takes Lock again.
  void Sleep(std::unique_lock<std::mutex>& Lock, const std::chrono::steady_clock::time_point* Deadline);
  // Moves the wake word and wakes every sleeper; under FMutex.
  void WakeAllLocked() noexcept;

  std::mutex FMutex;
  bool FSignaled;
  bool FDestroying = false;
  std::uint64_t FSetCount = 0;
  std::uint32_t FWaiters = 0;
  // Moved under FMutex by every wake-up; waiters (and a destructor waiting
  // for them) sleep on it.
  std::atomic<std::uint32_t> FWakeWord{0};
};

// For tests only: a function that a set which wakes waiters calls as the last
// step of its wake-up, so that a test can hold a setting thread there.
// nullptr (at load) removes it. Returns the hook installed before.
using TNQEventNotifyHook = void (*)();
TNQEventNotifyHook NqSetEventNotifyHookForTesting(TNQEventNotifyHook Hook) noexcept;
