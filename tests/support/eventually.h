// Waiting for another thread in tests: poll a condition until it holds or a
// generous bound passes, so that a slow machine or qemu never fails a test
// that a fixed sleep would.
#pragma once

#include <chrono>
#include <thread>

#include "support/patience.h"

namespace test_support {

template <class TCondition>
bool Eventually(TCondition Condition, std::chrono::milliseconds Bound = kPatience) {
  const auto Deadline = std::chrono::steady_clock::now() + Bound;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
