// The statuses each kind of exported call may return, whatever state the
// library, the device and the bus are in: the stress program, the fuzz target
// and the handle-safety test judge every result by these sets.
//
// A status is compared as the signed 32-bit number the host reads.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/nq_errors.h"

namespace status_sets {

inline constexpr std::int32_t S(TNQStatus Status) { return static_cast<std::int32_t>(Status); }

// libusb-1.0's own codes, which transfers, the listing and the USB open pass
// through unchanged. Its timeout (-7) never reaches a caller: it becomes
// NQ_ERR_TIMEOUT.
inline constexpr bool IsLibUsbCode(std::int32_t Status) {
  return (Status <= -1 && Status >= -12 && Status != -7) || Status == -99;
}

// The ways a control transfer can fail: libusb's codes, its timeout, a write
// that moved fewer bytes than asked (or a status byte that came back short).
inline constexpr bool IsTransferFailure(std::int32_t Status) {
  return IsLibUsbCode(Status) || Status == S(NQ_ERR_TIMEOUT) || Status == S(NQ_ERR_CONTROL_TRANSFER);
}

inline constexpr bool IsI2cStatus(std::int32_t Status) {
  return Status == S(NQ_ERR_I2C_NACK) || Status == S(NQ_ERR_I2C_ERROR) || Status == S(NQ_ERR_I2C_UNKNOWN) ||
         Status == S(NQ_ERR_I2C_MUX_DISABLED);
}

inline constexpr bool IsFlashCode(std::int32_t Status) {
  return Status <= S(NQ_ERROR_FLASH_LASTERR_LEN) && Status >= S(NQ_ERROR_FLASH_WRITEIMAGEPAGE);
}

inline constexpr bool OneOf(std::int32_t Status, std::initializer_list<TNQStatus> Codes) {
  for (TNQStatus Code : Codes) {
    if (Status == S(Code)) return true;
  }
  return false;
}

enum class Family {
  VendorRead,    // a plain vendor IN request of a fixed size: custom-firmware word, CFG1
  VendorWrite,   // a plain vendor OUT request: CFG1
  PacketLength,  // the packet-length query
  Register,      // register access and the slave address over I2C, commands, the multiplexer
  RawI2c,        // raw I2C transfers of 1 to 64 bytes
  HwParam,       // the hardware-parameter write
  PipeRead,      // nq_getpipe(_ex)
  PipeWait,      // nq_waitforpipe(_ex)
  PipeWaitCount, // nq_waitforpipecount(_ex)
  SetEpTimeout,  // nq_seteptimeout_ex
  Lease,         // calls that only read the record: nq_geteptimeout_ex, nq_getthreadpriority_ex
  SetPriority,   // nq_setthreadpriority_ex
  Close,         // nq_closedevice(_ex)
  Open,          // the four opens
  Enumerate,     // nq_enumdevices (a count or a status)
  Shutdown,      // nq_shutdown
  SetPacketLength,    // nq_setpacketlength
  SetEpTimeoutLater,  // nq_seteptimeout
  Flash,         // flash, PS and reboot
  Value,         // a value, not a status: any result
};

inline constexpr bool Allowed(Family F, std::int32_t Status) {
  if (Status == 0 && F != Family::Value) return true;
  const bool Refused = Status == S(NQ_ERR_INVALID_HANDLE);
  switch (F) {
    case Family::VendorRead:
      return Refused || IsTransferFailure(Status) || Status == S(NQ_ERR_INVALID_DATALEN);
    case Family::VendorWrite:
      return Refused || IsTransferFailure(Status);
    case Family::PacketLength:
      return Refused || IsTransferFailure(Status) ||
             OneOf(Status, {NQ_ERR_INVALID_DATALEN, NQ_ERR_INVALID_PACKETLENGTH});
    case Family::Register:
      return Refused || IsTransferFailure(Status) || IsI2cStatus(Status);
    case Family::RawI2c:
      return Refused || IsTransferFailure(Status) || IsI2cStatus(Status) || Status == S(NQ_ERR_INVALID_DATALEN);
    case Family::HwParam:
      return Refused || IsTransferFailure(Status) || IsI2cStatus(Status) || Status == S(NQ_ERR_CMD_NOT_SUPPORTED);
    case Family::PipeRead:
      // -4: the reader found the module gone and cancelled the pipe with it.
      return Refused || Status == -4 || OneOf(Status, {NQ_ERR_PIPE_CANCELLED, NQ_ERR_INVALID_DATALEN});
    case Family::PipeWait:
      return Refused || Status == -4 || OneOf(Status, {NQ_ERR_PIPE_CANCELLED, NQ_ERR_TIMEOUT});
    case Family::PipeWaitCount:
      return Refused || Status == -4 ||
             OneOf(Status, {NQ_ERR_PIPE_CANCELLED, NQ_ERR_TIMEOUT, NQ_ERR_INVALID_DATALEN});
    case Family::SetEpTimeout:
      return Refused || Status == S(NQ_ERR_INVALID_TIMEOUT);
    case Family::Lease:
      return Refused;
    case Family::SetPriority:
      return Refused || Status == S(NQ_ERR_INVALID_THREAD_PRIORITY);
    case Family::Close:
      return Refused || OneOf(Status, {NQ_ERR_DEVICE_ACTIVE, NQ_ERR_TIMEOUT});
    case Family::Open:
      // Besides its own refusals: the USB open's and the packet-length
      // query's failures, and those of closing the previous default device.
      return IsTransferFailure(Status) ||
             OneOf(Status, {NQ_ERR_NO_DEVICES_ATTACHED, NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE,
                            NQ_ERR_SERIAL_NUM_NOT_FOUND, NQ_ERR_DEVICE_ALREADY_OPEN, NQ_ERR_INVALID_DATALEN,
                            NQ_ERR_INVALID_PACKETLENGTH, NQ_ERR_ALLOCATE_THREADPARAM_MEM, NQ_ERR_DEVICE_ACTIVE});
    case Family::Enumerate:
      return Status > 0 || IsLibUsbCode(Status) ||
             OneOf(Status, {NQ_ERR_TIMEOUT, NQ_ERR_DEVICE_ACTIVE, NQ_ERR_ALLOCATE_THREADPARAM_MEM});
    case Family::Shutdown:
      return IsLibUsbCode(Status) || OneOf(Status, {NQ_ERR_DEVICE_ACTIVE, NQ_ERR_TIMEOUT});
    case Family::SetPacketLength:
      return OneOf(Status, {NQ_ERR_INVALID_PACKETLENGTH, NQ_ERR_DEVICE_ACTIVE, NQ_ERR_INVALID_DATALEN});
    case Family::SetEpTimeoutLater:
      return OneOf(Status, {NQ_ERR_DEVICE_ACTIVE, NQ_ERR_INVALID_TIMEOUT});
    case Family::Flash:
      return Refused || IsTransferFailure(Status) || IsFlashCode(Status) ||
             OneOf(Status, {NQ_ERR_FLASH_SECURITY, NQ_ERR_INVALID_DATALEN});
    case Family::Value:
      return true;
  }
  return false;
}

}  // namespace status_sets
