// Library-wide routines of the exported C interface: the per-thread string
// buffers that returned texts live in, the one-time creation of the USB
// backend, the values of nq_initialize, the error texts and the version word.
#include "api/nq_api.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "api/nq_api_state.h"
#include "core/nq_version.h"
#include "usb/nq_usb_backend.h"

namespace {

using TThreadStringSlot = std::array<char, THREAD_STRING_BUFFER_SIZE>;
thread_local std::array<TThreadStringSlot, THREAD_STRING_SLOT_COUNT> ThreadStringBuffers{};

// Serialises the creation of the backend object, so that first enumerations
// or opens in several threads at once make exactly one.
std::mutex BackendCreationLock;

}  // namespace

const char* CopyToThreadStringBuffer(std::int32_t Slot, std::string_view Value) noexcept {
  if (Slot < 0 || Slot >= THREAD_STRING_SLOT_COUNT) Slot = THREAD_STRING_SLOT_ERROR;
  TThreadStringSlot& Buffer = ThreadStringBuffers[static_cast<std::size_t>(Slot)];
  Buffer.fill('\0');
  const std::size_t Length = std::min<std::size_t>(Value.size(), THREAD_STRING_BUFFER_SIZE - 1);
  if (Length > 0) std::memcpy(Buffer.data(), Value.data(), Length);
  return Buffer.data();
}

TNQStatus EnsureBackend() noexcept {
  TNQUsbBackend* Backend = GlobalBackend.load(std::memory_order_acquire);
  if (Backend == nullptr) {
    std::lock_guard<std::mutex> Guard(BackendCreationLock);
    Backend = GlobalBackend.load(std::memory_order_acquire);
    if (Backend == nullptr) {
      try {
        Backend = UsbBackendFactory.load(std::memory_order_acquire)().release();
      } catch (const std::bad_alloc&) {
        return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
      }
      GlobalBackend.store(Backend, std::memory_order_release);
    }
  }
  return Backend->Initialize();
}

void StoreInitializeParams(std::uint32_t APipeSize, std::uint32_t APacketLength, std::uint32_t AThreadClass,
                           std::int32_t AThreadPrio) noexcept {
  LegacyPipeSize.store(APipeSize, std::memory_order_relaxed);
  LegacyPacketLength.store(APacketLength, std::memory_order_relaxed);
  LegacyThreadClass.store(AThreadClass, std::memory_order_relaxed);
  LegacyThreadPrio.store(AThreadPrio, std::memory_order_relaxed);
}

void NqInitialize(std::int32_t PipeSize, std::int32_t PacketLength) noexcept {
  const auto Pipe = PipeSize < 1 ? DEFAULT_PIPE_SIZE : static_cast<std::uint32_t>(PipeSize);
  const auto Packet = PacketLength < 1 ? DEFAULT_PACKET_LENGTH : static_cast<std::uint32_t>(PacketLength);
  StoreInitializeParams(Pipe, Packet, 0, 0);
}

const char* NqGetErrorString(TNQStatus DwErr) noexcept {
  try {
    return CopyToThreadStringBuffer(THREAD_STRING_SLOT_ERROR, NqErrorString(DwErr));
  } catch (const std::bad_alloc&) {
    // The text could not be formed; an empty string is still a valid result.
    return CopyToThreadStringBuffer(THREAD_STRING_SLOT_ERROR, {});
  }
}

extern "C" NQ_API std::uint16_t nq_libversion(void) { return NQ_LIB_VERSION; }
