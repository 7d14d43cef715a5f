// The embedded version record: an ELF note (owner "orvena", type 1) whose
// description holds NUL-terminated "Key=Value" texts. `readelf -n` lists it.
#include "core/nq_version.h"

#include <cstdint>

namespace {

// From the project's version (CMakeLists.txt), which the build passes in; the
// fourth number, the build, is 0.
#define NQ_TEXT_OF(x) #x
#define NQ_TEXT(x) NQ_TEXT_OF(x)
#define NQ_VERSION_TEXT \
  NQ_TEXT(ORVENA_VERSION_MAJOR) "." NQ_TEXT(ORVENA_VERSION_MINOR) "." NQ_TEXT(ORVENA_VERSION_PATCH) ".0"

#if UINTPTR_MAX > 0xFFFFFFFFu
#define NQ_PRODUCT_VERSION_TEXT NQ_VERSION_TEXT
#define NQ_FILE_NAME_TEXT "liborvena64.so." NQ_TEXT(ORVENA_VERSION_MAJOR)
#else
#define NQ_PRODUCT_VERSION_TEXT ""
#define NQ_FILE_NAME_TEXT "liborvena32.so." NQ_TEXT(ORVENA_VERSION_MAJOR)
#endif

constexpr char kRecord[] =
    "FileVersion=" NQ_VERSION_TEXT "\0"
    "ProductVersion=" NQ_PRODUCT_VERSION_TEXT "\0"
    "ProductName=orvena\0"
    "FileDescription=USB camera module library\0"
    "OriginalFilename=" NQ_FILE_NAME_TEXT;

constexpr std::uint32_t Align4(std::uint32_t n) { return (n + 3u) & ~3u; }

struct alignas(4) TVersionNote {
  std::uint32_t NameSize;
  std::uint32_t DescSize;
  std::uint32_t Type;
  char Name[8];
  char Desc[Align4(sizeof(kRecord))];
};

constexpr TVersionNote MakeVersionNote() {
  TVersionNote note{};
  constexpr char owner[] = "orvena";
  static_assert(sizeof(owner) <= sizeof(note.Name));
  note.NameSize = sizeof(owner);
  note.DescSize = sizeof(kRecord);
  note.Type = 1;
  for (std::uint32_t i = 0; i < sizeof(owner); ++i) note.Name[i] = owner[i];
  for (std::uint32_t i = 0; i < sizeof(kRecord); ++i) note.Desc[i] = kRecord[i];
  return note;
}

// Section names that begin with ".note" are emitted as SHT_NOTE.
[[gnu::section(".note.orvena.version"), gnu::used, gnu::aligned(4)]] constexpr TVersionNote kVersionNote =
    MakeVersionNote();

}  // namespace
