// The statuses each kind of exported call may return: the stress program, the
// fuzz target and the handle-safety test judge every result by these sets.
//
// Allowed() holds whatever state the library, the device and the bus are in.
// AllowedIn() is narrower where the caller knows the state of the handle for
// the whole call: open and not closing, left closing by a failed close, or
// one the library refuses. Both take the codes the bus's transfers can fail
// with, so that a test whose bus fails in fewer ways judges more strictly.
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

// The codes a transfer of a bus can end with, besides success.
using BusFailures = bool (*)(std::int32_t Status);

// Any bus: every libusb code and the timeout.
inline constexpr bool AnyBusFailure(std::int32_t Status) {
  return IsLibUsbCode(Status) || Status == S(NQ_ERR_TIMEOUT);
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

inline constexpr bool Allowed(Family F, std::int32_t Status, BusFailures Bus = AnyBusFailure) {
  if (Status == 0 && F != Family::Value) return true;
  const bool Refused = Status == S(NQ_ERR_INVALID_HANDLE);
  // The ways a control transfer can fail: the bus's codes, a write that moved
  // fewer bytes than asked (or a status byte that came back short).
  const auto IsTransferFailure = [Bus](std::int32_t Code) { return Bus(Code) || Code == S(NQ_ERR_CONTROL_TRANSFER); };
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

// What the caller knows of a handle for the whole of a call.
enum class HandleState {
  Unknown,  // may be open, closing, closed, or closed and reused: Allowed()
  Open,     // registered, open and not closing, and no close begins meanwhile
  Closing,  // left closing by a failed close, and nothing else closes it meanwhile
  Refused,  // null, never issued, or no default device
};

inline constexpr bool AllowedIn(HandleState State, Family F, std::int32_t Status, BusFailures Bus = AnyBusFailure) {
  if (F == Family::Value) return true;
  switch (State) {
    case HandleState::Unknown:
      break;
    case HandleState::Open: {
      if (Status == 0) return true;
      // A transfer can fail in the bus's ways (the module gone, -4, among
      // them: a handle outlives its module); a write, or a status or
      // register reply, can also come back short. A plain vendor read takes
      // a short reply as its data and judges its length itself.
      const bool Transfer = Bus(Status);
      const bool Short = Status == S(NQ_ERR_CONTROL_TRANSFER);
      const bool BadLength = Status == S(NQ_ERR_INVALID_DATALEN);
      switch (F) {
        case Family::VendorRead: return Transfer || BadLength;
        case Family::VendorWrite: return Transfer || Short;
        case Family::PacketLength: return Transfer || BadLength || Status == S(NQ_ERR_INVALID_PACKETLENGTH);
        case Family::Register: return Transfer || Short || IsI2cStatus(Status);
        case Family::RawI2c: return Transfer || Short || IsI2cStatus(Status) || BadLength;
        case Family::HwParam:
          return Transfer || Short || IsI2cStatus(Status) || Status == S(NQ_ERR_CMD_NOT_SUPPORTED);
        // The pipe of an open handle is cancelled only by the reader, with
        // the module's loss.
        case Family::PipeRead: return Status == -4 || BadLength;
        case Family::PipeWait: return Status == -4 || Status == S(NQ_ERR_TIMEOUT);
        case Family::PipeWaitCount: return Status == -4 || Status == S(NQ_ERR_TIMEOUT) || BadLength;
        case Family::SetEpTimeout: return Status == S(NQ_ERR_INVALID_TIMEOUT);
        case Family::Lease: return false;
        // The priority is only recorded: setting it cannot fail.
        case Family::SetPriority: return Status == S(NQ_ERR_INVALID_THREAD_PRIORITY);
        // Only the calls in flight or the reader can hold a close up.
        case Family::Close: return Status == S(NQ_ERR_TIMEOUT);
        case Family::Flash:
          return Transfer || Short || IsFlashCode(Status) ||
                 OneOf(Status, {NQ_ERR_FLASH_SECURITY, NQ_ERR_INVALID_DATALEN});
        default: break;
      }
      break;
    }
    case HandleState::Closing:
    case HandleState::Refused: {
      // Checked before the handle: a negative count, a hardware parameter
      // type above 4, a wrong access code or a bad page length.
      const bool FirstCheck = (F == Family::PipeWaitCount && Status == S(NQ_ERR_INVALID_DATALEN)) ||
                              (F == Family::HwParam && Status == S(NQ_ERR_CMD_NOT_SUPPORTED)) ||
                              (F == Family::Flash && OneOf(Status, {NQ_ERR_FLASH_SECURITY, NQ_ERR_INVALID_DATALEN}));
      const bool Pipe = F == Family::PipeRead || F == Family::PipeWait || F == Family::PipeWaitCount;
      switch (F) {
        case Family::Close:
          // A close that failed can be begun again.
          return State == HandleState::Closing ? (Status == 0 || Status == S(NQ_ERR_TIMEOUT))
                                               : Status == S(NQ_ERR_INVALID_HANDLE);
        case Family::VendorRead: case Family::VendorWrite: case Family::PacketLength: case Family::Register:
        case Family::RawI2c: case Family::HwParam: case Family::PipeRead: case Family::PipeWait:
        case Family::PipeWaitCount: case Family::SetEpTimeout: case Family::Lease: case Family::SetPriority:
        case Family::Flash:
          return FirstCheck || Status == (State == HandleState::Closing && Pipe ? S(NQ_ERR_PIPE_CANCELLED)
                                                                               : S(NQ_ERR_INVALID_HANDLE));
        default: break;
      }
      break;
    }
  }
  return Allowed(F, Status, Bus);
}

}  // namespace status_sets
