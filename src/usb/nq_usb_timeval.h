// The bound of a wait in libusb's event calls, laid out as the libusb loaded
// in this process reads a struct timeval.
//
// libusb_handle_events_locked and libusb_wait_for_event take a
// struct timeval, whose layout is that of the time_t libusb was built with.
// On 32-bit ARM one soname (libusb-1.0.so.0) is built with a 32-bit time_t
// on some distribution releases (two 32-bit fields, 8 bytes) and with a
// 64-bit one on later ones (two 64-bit fields, 16 bytes), and this library,
// built with either, may be loaded beside either. A timeval of this build's
// own layout would then be misread: an 8-byte one read as 16 bytes takes
// whatever follows it as microseconds (libusb refuses the call, or waits for
// ages), a 16-byte one read as 8 bytes says "no wait" (every wait becomes a
// busy loop). So no timeval of this build's layout reaches libusb: the
// library asks the loaded libusb which layout it reads, once, and lays every
// bound out that way. The question costs one call that returns at once (see
// NqUsbTimevalLayout), and the answer is the same for every context of a
// process; 64-bit builds ask too, and always hear the 64-bit answer.
#pragma once

#include <libusb.h>

#include <cstdint>

enum class TNQUsbTimevalLayout : std::uint8_t {
  Fields32,  // tv_sec and tv_usec of 32 bits each
  Fields64,  // tv_sec and tv_usec of 64 bits each
};

// The layout that the libusb behind Context reads; asked of it on the first
// call for a context (the last context's answer is kept). Takes and lets go
// of libusb's event-waiters lock: call it holding none of libusb's locks.
TNQUsbTimevalLayout NqUsbTimevalLayout(libusb_context* Context) noexcept;

// A bound for libusb's event calls, in Layout.
class TNQUsbTimeval {
 public:
  TNQUsbTimeval(TNQUsbTimevalLayout Layout, std::uint32_t Microseconds) noexcept;
  TNQUsbTimeval(const TNQUsbTimeval&) = delete;
  TNQUsbTimeval& operator=(const TNQUsbTimeval&) = delete;

  // What libusb's calls take; it points into this object.
  timeval* Get() noexcept;

 private:
  // Large and aligned enough for either layout.
  alignas(8) unsigned char FBytes[16] = {};
};
