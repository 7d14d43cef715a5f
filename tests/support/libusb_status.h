// libusb's status values as the library hands them on: the negative libusb
// code carried unchanged in the 32-bit status.
#pragma once

#include "core/nq_errors.h"

namespace test_support {

inline constexpr TNQStatus kLibUsbIo = static_cast<TNQStatus>(-1);
inline constexpr TNQStatus kLibUsbAccess = static_cast<TNQStatus>(-3);
inline constexpr TNQStatus kLibUsbNoDevice = static_cast<TNQStatus>(-4);
inline constexpr TNQStatus kLibUsbBusy = static_cast<TNQStatus>(-6);
inline constexpr TNQStatus kLibUsbOverflow = static_cast<TNQStatus>(-8);
inline constexpr TNQStatus kLibUsbPipe = static_cast<TNQStatus>(-9);
inline constexpr TNQStatus kLibUsbOther = static_cast<TNQStatus>(-99);

}  // namespace test_support
