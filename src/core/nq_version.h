// Version of the library. The shared object's embedded version record
// (nq_version.cpp) states the same numbers.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t NQ_VERSION_MAJOR = 2;
inline constexpr std::uint32_t NQ_VERSION_MINOR = 0;
inline constexpr std::uint32_t NQ_VERSION_RELEASE = 0;
inline constexpr std::uint32_t NQ_VERSION_BUILD = 0;

// The version word 2.0 that nq_libversion reports.
inline constexpr std::uint16_t NQ_LIB_VERSION = 0x0200;
