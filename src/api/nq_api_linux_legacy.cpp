// Entry points without a handle. Most of them perform a handle function on
// the default device; the rest call a body of the same name.
#include <atomic>
#include <cstdint>

#include "api/nq_api.h"
#include "api/nq_api_state.h"

namespace {

// True when Legacy takes exactly the parameters of Handle after its handle
// and returns the same 32 bits as a signed number.
template <class Legacy, class Handle>
inline constexpr bool kForwardsTo = false;
template <class... Params>
inline constexpr bool kForwardsTo<std::int32_t(Params...), std::uint32_t(void*, Params...)> = true;

// Runs a handle function on the default device, read once at the start.
template <class... Params, class... Args>
std::int32_t OnDefaultDevice(std::uint32_t (*HandleFunction)(void*, Params...), Args... Arguments) noexcept {
  return static_cast<std::int32_t>(HandleFunction(DefaultDevice.load(std::memory_order_acquire), Arguments...));
}

}  // namespace

// nq_<stem>(params...) performs nq_<stem>_ex(default device, params...).
#define NQ_ON_DEFAULT_DEVICE(stem, params, args)                                        \
  extern "C" NQ_API std::int32_t nq_##stem params {                                    \
    return OnDefaultDevice(&nq_##stem##_ex, NQ_EXPAND args);                            \
  }                                                                                     \
  static_assert(kForwardsTo<decltype(nq_##stem), decltype(nq_##stem##_ex)>,             \
                "nq_" #stem " must take the parameters of nq_" #stem "_ex after the handle")
#define NQ_EXPAND(...) __VA_ARGS__

extern "C" {

NQ_API void nq_initialize(int32_t pipesize, int32_t packetlength) { NqInitialize(pipesize, packetlength); }

NQ_API const char* nq_geterrorstring(int32_t ierr) { return NqGetErrorString(static_cast<TNQStatus>(ierr)); }

}  // extern "C"

// ---- Bodies without a handle: enumeration, device information, open, close
// @DEVICES@

// ---- The pipe and stream settings
// @PIPE@

// ---- Packet length
// @PACKETLENGTH@

// ---- Handle functions on the default device: micro-controller settings and I2C
// @MCU@

// ---- Handle functions on the default device: controller registers
// @REGISTERS@
