// The modules and the foreign device that the tests on a umockdev bus put
// side by side: a module's identity differs only in its serial number.
#pragma once

#include <cstdint>

#include "module_model.h"

namespace test_support {

inline constexpr std::uint16_t kModuleRelease = 0x0207;
inline constexpr const char* kModuleMaker = "Orvena Labs";
inline constexpr const char* kModuleProduct = "Camera Module";
// A device of another maker on the same bus.
inline constexpr std::uint16_t kForeignVendorId = 0x1D6B;
inline constexpr std::uint16_t kForeignProductId = 0x0002;

inline emu::Identity ModuleIdentity(const char* Serial) {
  emu::Identity Id;
  Id.bcdDevice = kModuleRelease;
  Id.manufacturer = kModuleMaker;
  Id.product = kModuleProduct;
  Id.serial = Serial;
  return Id;
}

}  // namespace test_support
