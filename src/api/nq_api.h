// Internal side of the exported C interface: the routines that the handle
// functions, the bodies without a handle and the forwarding entry points
// share. The exports themselves are declared in the public header.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/nq_device.h"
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

// ---- Packet length
// Asks Dev, which must be registered and open, for the packet length it
// reports now (one vendor IN request under a lease and the device's control
// lock, Timeout in ms). PacketLength is the answer on success and 0 after
// every failure: the request's own status, NQ_ERR_INVALID_DATALEN for a reply
// of other than 4 bytes, NQ_ERR_INVALID_PACKETLENGTH for an answer of 0.
TNQStatus QueryPacketLength(PNQDevice Dev, std::uint32_t& PacketLength, std::uint32_t Timeout) noexcept;

// ---- The pipe and stream settings
// nq_getpipe_ex on the default device, read once.
TNQStatus NqGetPipe(void* Buffer, std::uint32_t ToRead, std::uint32_t& Read) noexcept;
// nq_getfps_ex of the default device: its throughput, 0 on any failure.
std::uint32_t NqGetFps() noexcept;
// Sets the packet length for later opens without a handle (at least 1; the
// caller refuses smaller values). NQ_ERR_DEVICE_ACTIVE while a default device
// is open; NQ_ERR_INVALID_DATALEN above the pipe size for such opens
// (DEFAULT_PIPE_SIZE while that is 0).
TNQStatus NqSetPacketLength(std::uint32_t DwPacketLength) noexcept;

// ---- The default device
// Leases the default device as AcquireDeviceHandle leases a handle, in one
// step with finding which record is the default device, so that the lease is
// on that very record: never on a device whose record took the address of a
// default device closed meanwhile. NQ_ERR_INVALID_HANDLE without a default
// device; Dev is null unless NQ_OK.
TNQStatus AcquireDefaultDevice(bool PipeOperation, PNQDevice& Dev) noexcept;

// The default device, leased for the guard's lifetime. A handle function
// given Device() acts on the default device; without one (or while its close
// runs) Device() is null, and Result() turns the function's refusal of the
// null handle into the default device's own refusal (NQ_ERR_PIPE_CANCELLED
// for a pipe call while it closes).
class TNQDefaultDeviceLease {
 public:
  explicit TNQDefaultDeviceLease(bool PipeOperation) noexcept;
  ~TNQDefaultDeviceLease();
  TNQDefaultDeviceLease(const TNQDefaultDeviceLease&) = delete;
  TNQDefaultDeviceLease& operator=(const TNQDefaultDeviceLease&) = delete;

  TNQStatus Status() const noexcept { return FStatus; }
  PNQDevice Device() const noexcept { return FDevice; }
  TNQStatus Result(TNQStatus HandleFunctionResult) const noexcept {
    return FStatus != NQ_OK && HandleFunctionResult == NQ_ERR_INVALID_HANDLE ? FStatus : HandleFunctionResult;
  }

 private:
  PNQDevice FDevice = nullptr;
  TNQStatus FStatus;
};

// ---- Enumeration, device information, open, close and shutdown
// Lists the attached modules into the cached device list (closing the default
// device first); the number listed, or a negative status code.
std::int32_t NqEnumDevices() noexcept;
// The cached list's length, 255 at most.
std::uint8_t NqDeviceCount() noexcept;
// The list index of the default device; -1 without one or while it closes.
std::int32_t NqCurrentDeviceIndex() noexcept;
// Release number and descriptor strings of cached entry Index; 0 or empty
// text (never null) for an index outside the list. The strings live in the
// calling thread's vendor, product and serial slots.
std::uint16_t NqGetFwVersion(std::int32_t Index) noexcept;
const char* NqGetVendorName(std::int32_t Index) noexcept;
const char* NqGetProductName(std::int32_t Index) noexcept;
const char* NqGetSerialNumber(std::int32_t Index) noexcept;
// Open entry Index, or the first entry with this serial number, with the
// values for opens without a handle, and make it the default device; the
// previous default device is closed first.
TNQStatus NqOpenDeviceByIndex(std::int32_t Index) noexcept;
TNQStatus NqOpenDeviceBySerial(const char* SerialNum) noexcept;
// The close protocol of one handle (nq_closedevice_ex).
TNQStatus NqCloseDeviceEx(void* Handle) noexcept;
// Closes the default device, if any; NQ_OK without one.
TNQStatus NqCloseDevice() noexcept;
