#include "usb/nq_usb_timeval.h"

#include <atomic>
#include <cstring>

namespace {

// The context asked last and its answer. The two are stored apart: every
// context of a process gives the same answer, so a thread that sees one's
// context with the other's answer still has the right layout.
std::atomic<libusb_context*> LayoutContext{nullptr};
std::atomic<TNQUsbTimevalLayout> Layout{TNQUsbTimevalLayout::Fields64};

// libusb refuses a bound whose microseconds are not below one second before
// it waits for anything. The probe reads as {0 s, 0 us} in two 32-bit fields
// (a valid bound: libusb returns at once) and as {0 s, 2000000 us} in two
// 64-bit fields (refused with LIBUSB_ERROR_INVALID_PARAM).
TNQUsbTimevalLayout AskLibusb(libusb_context* Context) noexcept {
  alignas(8) unsigned char Probe[16] = {};
  const std::int64_t InvalidMicroseconds = 2000000;
  std::memcpy(Probe + 8, &InvalidMicroseconds, sizeof InvalidMicroseconds);
  libusb_lock_event_waiters(Context);
  const int R = libusb_wait_for_event(Context, static_cast<timeval*>(static_cast<void*>(Probe)));
  libusb_unlock_event_waiters(Context);
  return R == LIBUSB_ERROR_INVALID_PARAM ? TNQUsbTimevalLayout::Fields64 : TNQUsbTimevalLayout::Fields32;
}

}  // namespace

TNQUsbTimevalLayout NqUsbTimevalLayout(libusb_context* Context) noexcept {
  if (LayoutContext.load(std::memory_order_relaxed) != Context) {
    Layout.store(AskLibusb(Context), std::memory_order_relaxed);
    LayoutContext.store(Context, std::memory_order_relaxed);
  }
  return Layout.load(std::memory_order_relaxed);
}

TNQUsbTimeval::TNQUsbTimeval(TNQUsbTimevalLayout Layout, std::uint32_t Microseconds) noexcept {
  const std::uint32_t Seconds = Microseconds / 1000000;
  const std::uint32_t Rest = Microseconds % 1000000;
  if (Layout == TNQUsbTimevalLayout::Fields32) {
    const std::int32_t Fields[2] = {static_cast<std::int32_t>(Seconds), static_cast<std::int32_t>(Rest)};
    std::memcpy(FBytes, Fields, sizeof Fields);
  } else {
    const std::int64_t Fields[2] = {Seconds, Rest};
    std::memcpy(FBytes, Fields, sizeof Fields);
  }
}

timeval* TNQUsbTimeval::Get() noexcept { return static_cast<timeval*>(static_cast<void*>(FBytes)); }
