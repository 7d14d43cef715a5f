// Internal side of the exported C interface: the routines that the handle
// functions, the bodies without a handle and the forwarding entry points
// share. The exports themselves are declared in the public header.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/nq_errors.h"

// The library is built with ORVENA_BUILDING_LIBRARY: the status codes come
// from core/nq_errors.h, not from the public header.
#include "orvena.h"

// Defaults of nq_initialize and of an open that is given 0.
inline constexpr std::uint32_t DEFAULT_PIPE_SIZE = 0x100000;
inline constexpr std::uint32_t DEFAULT_PACKET_LENGTH = 0x1000;

// Per-thread string slots behind every string result.
inline constexpr std::int32_t THREAD_STRING_SLOT_COUNT = 4;
inline constexpr std::int32_t THREAD_STRING_BUFFER_SIZE = 1024;
inline constexpr std::int32_t THREAD_STRING_SLOT_ERROR = 0;
inline constexpr std::int32_t THREAD_STRING_SLOT_VENDOR = 1;
inline constexpr std::int32_t THREAD_STRING_SLOT_PRODUCT = 2;
inline constexpr std::int32_t THREAD_STRING_SLOT_SERIAL = 3;

// Copies Value, cut to 1023 bytes, into slot Slot (0 when out of range) of the
// calling thread and returns the slot; never null.
const char* CopyToThreadStringBuffer(std::int32_t Slot, std::string_view Value) noexcept;

// Creates the one backend object when there is none yet and initialises it;
// the status of its initialisation.
TNQStatus EnsureBackend() noexcept;

// Stores the values for later opens without a handle.
void StoreInitializeParams(std::uint32_t APipeSize, std::uint32_t APacketLength, std::uint32_t AThreadClass,
                           std::int32_t AThreadPrio) noexcept;

// Bodies of exports without a handle that the forwarding unit calls.
void NqInitialize(std::int32_t PipeSize, std::int32_t PacketLength) noexcept;
const char* NqGetErrorString(TNQStatus DwErr) noexcept;
