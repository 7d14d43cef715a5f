// How long a test waits for something that another thread or the library
// does on its own: long enough that a loaded machine or qemu never reaches
// it, so that only broken behaviour does.
#pragma once

#include <chrono>
#include <cstdint>

namespace test_support {

inline constexpr std::chrono::milliseconds kPatience{30000};
// The same bound for the library's own waits, which take milliseconds.
inline constexpr std::uint32_t kPatienceMs = static_cast<std::uint32_t>(kPatience.count());

}  // namespace test_support
