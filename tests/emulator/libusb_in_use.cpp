// Linked into every program that runs on the real libusb under umockdev:
// before main it says which libusb the program runs on (its version and the
// file the loader took it from), so that a run's log shows which libusb
// generation its tests went through. With ORVENA_LIBUSB_EXPECTED set to a
// version (e.g. 1.0.28), a program that finds another one ends at once with
// status 1: a run meant for one libusb cannot pass on another.
#include <dlfcn.h>
#include <libusb.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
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

struct TLibusbInUse {
  TLibusbInUse() {
    const libusb_version* Version = libusb_get_version();
    const std::string Short = std::to_string(Version->major) + "." + std::to_string(Version->minor) + "." +
                              std::to_string(Version->micro);
    std::fprintf(stderr, "libusb in use: %s.%u, %s\n", Short.c_str(), static_cast<unsigned>(Version->nano),
                 LoadedFrom().c_str());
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
