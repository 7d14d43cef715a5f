// Linked into every program that runs on the real libusb, under umockdev or
// in the emulated machine of tests/vm: before main it says which libusb the
// program runs on (its version, the file the loader took it from and the
// width of time_t in the struct timeval it reads), so that a run's log shows
// which libusb its tests went through. With ORVENA_LIBUSB_EXPECTED set to a
// version (e.g. 1.0.28), a program that finds another one ends at once with
// status 1: a run meant for one libusb cannot pass on another.
#include <dlfcn.h>
#include <libusb.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string LoadedFrom() {
  void* Handle = dlopen("libusb-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (Handle == nullptr) {
    return "?";
  }
  link_map* Map = nullptr;
  std::string File = dlinfo(Handle, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr ? Map->l_name : "?";
  dlclose(Handle);
  return File;
}

// The timeval layout the loaded libusb reads, found out from libusb itself
// rather than from this build: 16 zeroed bytes with the 64-bit value 2000000
// in bytes 8..15. A libusb with a 32-bit time_t reads {0 s, 0 us} and waits
// for nothing; one with a 64-bit time_t reads tv_usec = 2000000 and refuses
// it before waiting.
const char* TimeBits() {
  libusb_context* Context = nullptr;
  if (libusb_init(&Context) != 0) {
    return "time_t width unknown (no libusb context)";
  }
  alignas(8) unsigned char Probe[16] = {};
  const std::uint64_t Usec = 2000000;
  std::memcpy(Probe + 8, &Usec, sizeof Usec);
  libusb_lock_event_waiters(Context);
  const int R = libusb_wait_for_event(Context, reinterpret_cast<timeval*>(Probe));
  libusb_unlock_event_waiters(Context);
  libusb_exit(Context);
  if (R == LIBUSB_ERROR_INVALID_PARAM) {
    return "64-bit time_t";
  }
  return R == 0 || R == 1 ? "32-bit time_t" : "time_t width unknown";
}

struct TLibusbInUse {
  TLibusbInUse() {
    const libusb_version* Version = libusb_get_version();
    const std::string Short = std::to_string(Version->major) + "." + std::to_string(Version->minor) + "." +
                              std::to_string(Version->micro);
    std::fprintf(stderr, "libusb in use: %s.%u, %s, %s\n", Short.c_str(), static_cast<unsigned>(Version->nano),
                 LoadedFrom().c_str(), TimeBits());
    const char* Expected = std::getenv("ORVENA_LIBUSB_EXPECTED");
    if (Expected != nullptr && *Expected != '\0' && Short != Expected) {
      std::fprintf(stderr, "libusb in use: expected %s, found %s\n", Expected, Short.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
};

const TLibusbInUse LibusbInUse;

}  // namespace
