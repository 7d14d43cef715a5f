// The control channel of an open module: plain vendor requests, I2C
// transactions with status read-back and NACK retry, the I2C multiplexer and
// typed access to the registers of I2C devices.
//
// Every operation here is one control sequence: it leases the handle, holds
// the device's control lock across all its transfers, status read-backs,
// pauses and retries, then leaves the lock and ends the lease. A handle may be
// any pointer; it is looked up in the registry before anything is read
// through it. Each transfer of a sequence gets the whole Timeout (ms). Nothing
// here allocates or throws.
#pragma once

#include <cstdint>

#include "core/nq_device.h"
#include "core/nq_errors.h"

// NACKed I2C transfers over VR_RWI2C are retried this many times (4 attempts
// in all), each retry after a pause of I2C_RETRY_WAIT_MS.
inline constexpr std::uint32_t I2C_RETRY_CNT = 3;
inline constexpr std::uint32_t I2C_RETRY_WAIT_MS = 1;

// ---------------------------------------------------------------------------
// The guard of a control sequence.

// Leases Dev and enters its control lock. LockedDev is the leased record on
// success and nullptr on failure (NQ_ERR_INVALID_HANDLE: Dev is not
// registered, not a valid record, not open, or closing); nothing is locked then.
TNQStatus BeginControlOperation(PNQDevice Dev, PNQDevice& LockedDev) noexcept;
// Leaves the control lock, then ends the lease; nothing for nullptr.
void EndControlOperation(PNQDevice LockedDev) noexcept;

// One control sequence for the guard's lifetime: BeginControlOperation on
// construction, EndControlOperation on destruction.
class TNQControlOperationGuard {
 public:
  explicit TNQControlOperationGuard(PNQDevice Dev) noexcept : FStatus(BeginControlOperation(Dev, FDevice)) {}
  ~TNQControlOperationGuard() { EndControlOperation(FDevice); }

  TNQControlOperationGuard(const TNQControlOperationGuard&) = delete;
  TNQControlOperationGuard& operator=(const TNQControlOperationGuard&) = delete;

  // NQ_OK when the sequence holds the lease and the lock, else the refusal.
  TNQStatus Status() const noexcept { return FStatus; }
  // The leased, locked record; nullptr when refused.
  PNQDevice Device() const noexcept { return FDevice; }

 private:
  PNQDevice FDevice = nullptr;
  TNQStatus FStatus;
};

// The status code of an I2C status byte: I2C_OK gives NQ_OK, I2C_NACK,
// I2C_ERROR and I2C_MUX_DISABLED their own codes, anything else
// NQ_ERR_I2C_UNKNOWN.
TNQStatus I2cStatusToError(std::uint8_t State) noexcept;

// ---------------------------------------------------------------------------
// Plain vendor requests to the micro-controller; no I2C status is read.

// One vendor OUT request; NQ_ERR_CONTROL_TRANSFER when the device took fewer
// than Length bytes.
TNQStatus CoreVendorWrite(PNQDevice Dev, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                          const void* Buffer, std::uint16_t Length, std::uint32_t Timeout) noexcept;
// One vendor IN request. Length: bytes asked for in, bytes received out (a
// short reply succeeds; 0 after every failure).
TNQStatus CoreVendorRead(PNQDevice Dev, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                         void* Buffer, std::uint16_t& Length, std::uint32_t Timeout) noexcept;

// ---------------------------------------------------------------------------
// Raw I2C transfers of 1 to NQ_MAX_VALID_LENGTH bytes at I2cAddr, each
// followed by a read of the transaction's status byte. Another length gives
// NQ_ERR_INVALID_DATALEN before anything is sent (a read's Length is then
// kept). A read's Length is the number of bytes received on success, which
// may be fewer than asked, and 0 after any other failure.

// Over VR_RWI2C; a NACK is retried.
TNQStatus CoreI2cWriteRaw(PNQDevice Dev, std::uint8_t I2cAddr, const void* Buffer, std::uint16_t Length,
                          std::uint32_t Timeout) noexcept;
TNQStatus CoreI2cReadRaw(PNQDevice Dev, std::uint8_t I2cAddr, void* Buffer, std::uint16_t& Length,
                         std::uint32_t Timeout) noexcept;
// Over VR_RWI2C_EXT; a single attempt.
TNQStatus CoreI2cWriteRawExt(PNQDevice Dev, std::uint8_t I2cAddr, const void* Buffer, std::uint16_t Length,
                             std::uint32_t Timeout) noexcept;
TNQStatus CoreI2cReadRawExt(PNQDevice Dev, std::uint8_t I2cAddr, void* Buffer, std::uint16_t& Length,
                            std::uint32_t Timeout) noexcept;

// ---------------------------------------------------------------------------
// The I2C multiplexer; no retry.

// Selects channel 1 when bit 0 of Mux is set, else channel 0.
TNQStatus CoreSetMuxChannel(PNQDevice Dev, std::uint8_t Mux, std::uint32_t Timeout) noexcept;
// Mux becomes 0 or 1 on success and -1 on every failure; a channel byte other
// than MUX_CH0 or MUX_CH1 gives NQ_ERR_I2C_MUX_DISABLED.
TNQStatus CoreGetMuxChannel(PNQDevice Dev, std::int8_t& Mux, std::uint32_t Timeout) noexcept;

// ---------------------------------------------------------------------------
// Registers of the device at I2cAddr, numbered by one byte, with values sent
// and received most significant byte first. A read writes the register
// number and reads the value in one sequence, each step with its own NACK
// retries; a value of the wrong length gives NQ_ERR_CONTROL_TRANSFER. Outputs
// are written only when the whole operation succeeds.

TNQStatus CoreI2cRead1Byte(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint8_t& Value,
                           std::uint32_t Timeout) noexcept;
TNQStatus CoreI2cRead2Bytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint16_t& Value,
                            std::uint32_t Timeout) noexcept;
TNQStatus CoreI2cRead4Bytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint32_t& Value,
                            std::uint32_t Timeout) noexcept;
// Two dwords from one 8-byte read: Value1 from the first four bytes.
TNQStatus CoreI2cRead2Dwords(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint32_t& Value1,
                             std::uint32_t& Value2, std::uint32_t Timeout) noexcept;
TNQStatus CoreI2cWrite1Byte(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint8_t Value,
                            std::uint32_t Timeout) noexcept;
TNQStatus CoreI2cWrite2Bytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint16_t Value,
                             std::uint32_t Timeout) noexcept;
TNQStatus CoreI2cWrite4Bytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint32_t Value,
                             std::uint32_t Timeout) noexcept;
// A one-byte write: the command byte alone.
TNQStatus CoreI2cWriteCmd(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Cmd, std::uint32_t Timeout) noexcept;
