// Monotonic millisecond tick count for deadlines and throughput windows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// A replacement tick source, for tests that need exact times.
using TNQTickSource = std::uint64_t (*)();

namespace nq_clock_detail {
inline std::atomic<TNQTickSource> TickSource{nullptr};
}  // namespace nq_clock_detail

// Milliseconds of the monotonic clock as a 64-bit count; never goes backwards.
inline std::uint64_t NqTickCountMs() noexcept {
  if (TNQTickSource source = nq_clock_detail::TickSource.load(std::memory_order_acquire)) {
    return source();
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Installs a tick source in place of the monotonic clock; nullptr restores the
// clock. Returns the source that was installed before.
inline TNQTickSource NqSetTickSource(TNQTickSource Source) noexcept {
  return nq_clock_detail::TickSource.exchange(Source, std::memory_order_acq_rel);
}
