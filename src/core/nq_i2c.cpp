/*
 * Drives I2C and multiplexer operations on a micro-controller through USB vendor control
 * transfers. Each public Core function opens one control sequence with TNQControlOperationGuard
 * and returns the guard's status if that fails. Otherwise it hands the guard's device record to
 * the Unlocked building blocks. These fetch the global backend for every transfer and follow each
 * I2C or mux request with a VR_I2CSTAT read, mapped by I2cStatusToError. The plain transactions
 * retry after a NACK, while the Ext ones make a single attempt. Register helpers send the register
 * number first and pack or unpack multi-byte values most significant byte first.
 */
#include "core/nq_i2c.h"

#include <chrono>
#include <thread>

#include "api/nq_api_state.h"
#include "core/nq_constants.h"

// The micro-controller carries out an I2C transaction when it receives the
// request, and reports the outcome in a status byte that a second request
// reads back. A whole exchange therefore spans several control transfers, and
// the device's control lock keeps them together: no other control transfer to
// the device may fall between a request and its status read-back, or between
// a register select and the read of its value.

namespace {

// ---------------------------------------------------------------------------
// Building blocks. They run inside a control sequence, on the leased record
// with its control lock held.

TNQStatus VendorWriteUnlocked(PNQDevice Dev, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                              const void* Buffer, std::uint16_t Length, std::uint32_t Timeout) noexcept {
  // Loaded on every call; with no backend the device is never touched and the caller sees
  // NQ_ERR_INVALID_HANDLE.
  TNQUsbBackend* Backend = GlobalBackend.load();
  if (Backend == nullptr) {
    return NQ_ERR_INVALID_HANDLE;
  }
  // The I2C address or other Value goes in the setup packet; UsbHandle is read at the moment of
  // the transfer.
  return Backend->ControlWrite(Dev->UsbHandle.load(), Request, Value, Index, Buffer, Length, Timeout);
}

TNQStatus VendorReadUnlocked(PNQDevice Dev, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                             void* Buffer, std::uint16_t& Length, std::uint32_t Timeout) noexcept {
  TNQUsbBackend* Backend = GlobalBackend.load();
  if (Backend == nullptr) {
    // Length is in/out, bytes asked going in and bytes received coming out, so it is cleared when
    // nothing was transferred.
    Length = 0;
    return NQ_ERR_INVALID_HANDLE;
  }
  return Backend->ControlRead(Dev->UsbHandle.load(), Request, Value, Index, Buffer, Length, Timeout);
}

// Reads the status byte of the transaction just made, without interpreting it.
TNQStatus ReadI2cStatusUnlocked(PNQDevice Dev, std::uint8_t& State, std::uint32_t Timeout) noexcept {
  // Preset so State holds a defined value even when the read fails; callers then use the returned
  // Status, not State.
  State = I2C_UNKNOWN;
  std::uint16_t Length = 1;
  const TNQStatus Status = VendorReadUnlocked(Dev, VR_I2CSTAT, 0, 0, &State, Length, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  // A transfer that succeeds but delivers no byte counts as a control-transfer failure.
  return Length == 1 ? NQ_OK : NQ_ERR_CONTROL_TRANSFER;
}

// Reads the status byte back and maps it to a status code.
TNQStatus CheckI2cStatusUnlocked(PNQDevice Dev, std::uint32_t Timeout) noexcept {
  std::uint8_t State = I2C_UNKNOWN;
  const TNQStatus Status = ReadI2cStatusUnlocked(Dev, State, Timeout);
  // A transport failure takes precedence over whatever the status byte says.
  return Status != NQ_OK ? Status : I2cStatusToError(State);
}

// Rejects 0 and anything above NQ_MAX_VALID_LENGTH before any transfer is made.
constexpr bool ValidI2cLength(std::uint16_t Length) noexcept {
  return Length >= 1 && Length <= NQ_MAX_VALID_LENGTH;
}

// One I2C write attempt with status read-back. Request is VR_RWI2C or VR_RWI2C_EXT.
TNQStatus InternalI2cWriteRawUnlocked(PNQDevice Dev, std::uint8_t Request, std::uint8_t I2cAddr,
                                      const void* Buffer, std::uint16_t Length, std::uint32_t Timeout) noexcept {
  // Checked before the write, so a bad length costs no transfer and, not being a NACK, no retry.
  if (!ValidI2cLength(Length)) {
    return NQ_ERR_INVALID_DATALEN;
  }
  const TNQStatus Status = VendorWriteUnlocked(Dev, Request, I2cAddr, 0, Buffer, Length, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  // The write succeeding only means the request arrived; the I2C outcome comes from the status
  // byte.
  return CheckI2cStatusUnlocked(Dev, Timeout);
}

// One I2C read attempt with status read-back. A short reply is a success here.
TNQStatus InternalI2cReadRawUnlocked(PNQDevice Dev, std::uint8_t Request, std::uint8_t I2cAddr, void* Buffer,
                                     std::uint16_t& Length, std::uint32_t Timeout) noexcept {
  if (!ValidI2cLength(Length)) {
    return NQ_ERR_INVALID_DATALEN;
  }
  // Length becomes the count received; a short count is kept and reported as success.
  TNQStatus Status = VendorReadUnlocked(Dev, Request, I2cAddr, 0, Buffer, Length, Timeout);
  if (Status != NQ_OK) {
    // Length is zeroed on every failure so a caller does not trust bytes that may be partial.
    Length = 0;
    return Status;
  }
  Status = CheckI2cStatusUnlocked(Dev, Timeout);
  if (Status != NQ_OK) {
    Length = 0;
  }
  return Status;
}

// Only a NACK is worth another try: the addressed device may be busy. Every
// other outcome, success included, is final.
bool ShouldRetryI2c(TNQStatus Status, std::uint32_t RetriesMade) noexcept {
  // RetriesMade counts retries already made, so there are at most I2C_RETRY_CNT retries after the
  // first attempt. If every attempt NACKs, the last NACK is returned.
  return Status == NQ_ERR_I2C_NACK && RetriesMade < I2C_RETRY_CNT;
}

// Sleeps inside the control sequence, so other control transfers to the device wait through the
// pause as well.
void PauseBeforeI2cRetry() noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(I2C_RETRY_WAIT_MS)); }

TNQStatus I2cWriteRawRetryUnlocked(PNQDevice Dev, std::uint8_t Request, std::uint8_t I2cAddr, const void* Buffer,
                                   std::uint16_t Length, std::uint32_t Timeout) noexcept {
  TNQStatus Status = InternalI2cWriteRawUnlocked(Dev, Request, I2cAddr, Buffer, Length, Timeout);
  for (std::uint32_t Retries = 0; ShouldRetryI2c(Status, Retries); ++Retries) {
    PauseBeforeI2cRetry();
    Status = InternalI2cWriteRawUnlocked(Dev, Request, I2cAddr, Buffer, Length, Timeout);
  }
  return Status;
}

TNQStatus I2cReadRawRetryUnlocked(PNQDevice Dev, std::uint8_t Request, std::uint8_t I2cAddr, void* Buffer,
                                  std::uint16_t& Length, std::uint32_t Timeout) noexcept {
  const std::uint16_t Asked = Length;
  TNQStatus Status = InternalI2cReadRawUnlocked(Dev, Request, I2cAddr, Buffer, Length, Timeout);
  for (std::uint32_t Retries = 0; ShouldRetryI2c(Status, Retries); ++Retries) {
    // A failed attempt zeroed Length; without restoring it the retry would ask for 0 bytes and
    // fail with NQ_ERR_INVALID_DATALEN.
    Length = Asked;
    PauseBeforeI2cRetry();
    Status = InternalI2cReadRawUnlocked(Dev, Request, I2cAddr, Buffer, Length, Timeout);
  }
  return Status;
}

TNQStatus SetMuxChannelUnlocked(PNQDevice Dev, std::uint8_t Mux, std::uint32_t Timeout) noexcept {
  // Only the lowest bit of Mux counts: 0, 2, 4 select MUX_CH0, and 1, 3 select MUX_CH1.
  const std::uint8_t Channel = (Mux & 1u) != 0 ? MUX_CH1 : MUX_CH0;
  // The channel travels in the setup packet with no data stage; the outcome is read back like an
  // I2C transaction.
  const TNQStatus Status = VendorWriteUnlocked(Dev, VR_MUX, Channel, 0, nullptr, 0, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  return CheckI2cStatusUnlocked(Dev, Timeout);
}

// ---------------------------------------------------------------------------
// Register access.

// Writes [Reg] and reads Width bytes into Bytes, in one control sequence.
// Bytes is written only as the I2C read delivers; the callers decode it only
// on success.
TNQStatus ReadRegisterBytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint8_t* Bytes,
                            std::uint16_t Width, std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    return Sequence.Status();
  }
  PNQDevice Locked = Sequence.Device();
  // The register select and the read share one sequence, so no other control transfer can change
  // the selected register in between.
  TNQStatus Status = I2cWriteRawRetryUnlocked(Locked, VR_RWI2C, I2cAddr, &Reg, 1, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  // A separate count keeps Width for the final comparison.
  std::uint16_t Received = Width;
  Status = I2cReadRawRetryUnlocked(Locked, VR_RWI2C, I2cAddr, Bytes, Received, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  // Unlike the raw read, a short reply fails here, since callers decode exactly Width bytes.
  return Received == Width ? NQ_OK : NQ_ERR_CONTROL_TRANSFER;
}

// Sends Payload (register number or command first) in one control sequence.
TNQStatus WriteRegisterBytes(PNQDevice Dev, std::uint8_t I2cAddr, const std::uint8_t* Payload,
                             std::uint16_t Length, std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    return Sequence.Status();
  }
  // Register number and value bytes go out as one I2C write.
  return I2cWriteRawRetryUnlocked(Sequence.Device(), VR_RWI2C, I2cAddr, Payload, Length, Timeout);
}

// Bytes[0] is most significant: {0x12, 0x34, 0x56, 0x78} gives 0x12345678.
constexpr std::uint32_t BigEndian32(const std::uint8_t* Bytes) noexcept {
  return (std::uint32_t{Bytes[0]} << 24) | (std::uint32_t{Bytes[1]} << 16) | (std::uint32_t{Bytes[2]} << 8) |
         std::uint32_t{Bytes[3]};
}

// E.g. ByteOf(0x12345678, 8) is 0x56.
constexpr std::uint8_t ByteOf(std::uint32_t Value, unsigned Shift) noexcept {
  return static_cast<std::uint8_t>((Value >> Shift) & 0xFFu);
}

}  // namespace

// ---------------------------------------------------------------------------
// The guard.

TNQStatus BeginControlOperation(PNQDevice Dev, PNQDevice& LockedDev) noexcept {
  const TNQStatus Status = AcquireDeviceHandle(Dev, false, LockedDev);
  if (Status != NQ_OK) {
    // Cleared on failure so that EndControlOperation on it does nothing.
    LockedDev = nullptr;
    return Status;
  }
  // The control lock is taken only once the handle has been acquired; EndControlOperation undoes
  // both.
  EnterDeviceControl(LockedDev);
  return NQ_OK;
}

void EndControlOperation(PNQDevice LockedDev) noexcept {
  // A null record, as left by a failed BeginControlOperation, needs no undoing.
  if (LockedDev == nullptr) {
    return;
  }
  // Leaves in reverse order of BeginControlOperation: control lock first, then the handle.
  LeaveDeviceControl(LockedDev);
  ReleaseDeviceHandle(LockedDev);
}

TNQStatus I2cStatusToError(std::uint8_t State) noexcept {
  switch (State) {
    case I2C_OK:
      return NQ_OK;
    case I2C_NACK:
      return NQ_ERR_I2C_NACK;
    case I2C_ERROR:
      return NQ_ERR_I2C_ERROR;
    case I2C_MUX_DISABLED:
      return NQ_ERR_I2C_MUX_DISABLED;
    default:
      // Any byte outside the four known states, including a garbled one, maps to
      // NQ_ERR_I2C_UNKNOWN.
      return NQ_ERR_I2C_UNKNOWN;
  }
}

// ---------------------------------------------------------------------------
// Plain vendor requests.

TNQStatus CoreVendorWrite(PNQDevice Dev, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                          const void* Buffer, std::uint16_t Length, std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    return Sequence.Status();
  }
  // A plain request: no status byte is read back and nothing is retried.
  return VendorWriteUnlocked(Sequence.Device(), Request, Value, Index, Buffer, Length, Timeout);
}

TNQStatus CoreVendorRead(PNQDevice Dev, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                         void* Buffer, std::uint16_t& Length, std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    // Cleared so the caller sees that nothing was read.
    Length = 0;
    return Sequence.Status();
  }
  return VendorReadUnlocked(Sequence.Device(), Request, Value, Index, Buffer, Length, Timeout);
}

// ---------------------------------------------------------------------------
// Raw I2C.

TNQStatus CoreI2cWriteRaw(PNQDevice Dev, std::uint8_t I2cAddr, const void* Buffer, std::uint16_t Length,
                          std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    return Sequence.Status();
  }
  // Retries after a NACK, unlike the Ext variant below.
  return I2cWriteRawRetryUnlocked(Sequence.Device(), VR_RWI2C, I2cAddr, Buffer, Length, Timeout);
}

TNQStatus CoreI2cReadRaw(PNQDevice Dev, std::uint8_t I2cAddr, void* Buffer, std::uint16_t& Length,
                         std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    Length = 0;
    return Sequence.Status();
  }
  return I2cReadRawRetryUnlocked(Sequence.Device(), VR_RWI2C, I2cAddr, Buffer, Length, Timeout);
}

TNQStatus CoreI2cWriteRawExt(PNQDevice Dev, std::uint8_t I2cAddr, const void* Buffer, std::uint16_t Length,
                             std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    return Sequence.Status();
  }
  // A single attempt: a NACK is returned to the caller without retry.
  return InternalI2cWriteRawUnlocked(Sequence.Device(), VR_RWI2C_EXT, I2cAddr, Buffer, Length, Timeout);
}

TNQStatus CoreI2cReadRawExt(PNQDevice Dev, std::uint8_t I2cAddr, void* Buffer, std::uint16_t& Length,
                            std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    Length = 0;
    return Sequence.Status();
  }
  return InternalI2cReadRawUnlocked(Sequence.Device(), VR_RWI2C_EXT, I2cAddr, Buffer, Length, Timeout);
}

// ---------------------------------------------------------------------------
// Multiplexer.

TNQStatus CoreSetMuxChannel(PNQDevice Dev, std::uint8_t Mux, std::uint32_t Timeout) noexcept {
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    return Sequence.Status();
  }
  return SetMuxChannelUnlocked(Sequence.Device(), Mux, Timeout);
}

TNQStatus CoreGetMuxChannel(PNQDevice Dev, std::int8_t& Mux, std::uint32_t Timeout) noexcept {
  // Preset so that every failure, including an unknown channel byte, leaves -1.
  Mux = -1;
  TNQControlOperationGuard Sequence(Dev);
  if (Sequence.Status() != NQ_OK) {
    return Sequence.Status();
  }
  PNQDevice Locked = Sequence.Device();
  std::uint8_t Channel = 0;
  std::uint16_t Length = 1;
  TNQStatus Status = VendorReadUnlocked(Locked, VR_MUX, 0, 0, &Channel, Length, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  // A transfer that succeeds with no byte gives no channel to decode.
  if (Length != 1) {
    return NQ_ERR_CONTROL_TRANSFER;
  }
  // The channel byte counts only when the status byte reports success.
  Status = CheckI2cStatusUnlocked(Locked, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  switch (Channel) {
    case MUX_CH0:
      Mux = 0;
      return NQ_OK;
    case MUX_CH1:
      Mux = 1;
      return NQ_OK;
    default:
      // Any other byte is treated as the mux being off, and Mux stays -1.
      return NQ_ERR_I2C_MUX_DISABLED;
  }
}

// ---------------------------------------------------------------------------
// Registers.

TNQStatus CoreI2cRead1Byte(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint8_t& Value,
                           std::uint32_t Timeout) noexcept {
  std::uint8_t Bytes[1] = {};
  const TNQStatus Status = ReadRegisterBytes(Dev, I2cAddr, Reg, Bytes, sizeof(Bytes), Timeout);
  if (Status == NQ_OK) {
    // Value is written only on success and stays unchanged otherwise.
    Value = Bytes[0];
  }
  return Status;
}

TNQStatus CoreI2cRead2Bytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint16_t& Value,
                            std::uint32_t Timeout) noexcept {
  std::uint8_t Bytes[2] = {};
  const TNQStatus Status = ReadRegisterBytes(Dev, I2cAddr, Reg, Bytes, sizeof(Bytes), Timeout);
  if (Status == NQ_OK) {
    // High byte first: {0x12, 0x34} gives 0x1234.
    Value = static_cast<std::uint16_t>((Bytes[0] << 8) | Bytes[1]);
  }
  return Status;
}

TNQStatus CoreI2cRead4Bytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint32_t& Value,
                            std::uint32_t Timeout) noexcept {
  std::uint8_t Bytes[4] = {};
  const TNQStatus Status = ReadRegisterBytes(Dev, I2cAddr, Reg, Bytes, sizeof(Bytes), Timeout);
  if (Status == NQ_OK) {
    Value = BigEndian32(Bytes);
  }
  return Status;
}

TNQStatus CoreI2cRead2Dwords(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint32_t& Value1,
                             std::uint32_t& Value2, std::uint32_t Timeout) noexcept {
  std::uint8_t Bytes[8] = {};
  const TNQStatus Status = ReadRegisterBytes(Dev, I2cAddr, Reg, Bytes, sizeof(Bytes), Timeout);
  if (Status == NQ_OK) {
    Value1 = BigEndian32(Bytes);
    // The second value comes from bytes 4 to 7, also most significant first.
    Value2 = BigEndian32(Bytes + 4);
  }
  return Status;
}

TNQStatus CoreI2cWrite1Byte(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint8_t Value,
                            std::uint32_t Timeout) noexcept {
  // The register number precedes the value in the same write.
  const std::uint8_t Payload[2] = {Reg, Value};
  return WriteRegisterBytes(Dev, I2cAddr, Payload, sizeof(Payload), Timeout);
}

TNQStatus CoreI2cWrite2Bytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint16_t Value,
                             std::uint32_t Timeout) noexcept {
  // High byte first: 0xABCD is sent as {Reg, 0xAB, 0xCD}.
  const std::uint8_t Payload[3] = {Reg, ByteOf(Value, 8), ByteOf(Value, 0)};
  return WriteRegisterBytes(Dev, I2cAddr, Payload, sizeof(Payload), Timeout);
}

TNQStatus CoreI2cWrite4Bytes(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Reg, std::uint32_t Value,
                             std::uint32_t Timeout) noexcept {
  // 0x12345678 is sent as {Reg, 0x12, 0x34, 0x56, 0x78}.
  const std::uint8_t Payload[5] = {Reg, ByteOf(Value, 24), ByteOf(Value, 16), ByteOf(Value, 8), ByteOf(Value, 0)};
  return WriteRegisterBytes(Dev, I2cAddr, Payload, sizeof(Payload), Timeout);
}

TNQStatus CoreI2cWriteCmd(PNQDevice Dev, std::uint8_t I2cAddr, std::uint8_t Cmd, std::uint32_t Timeout) noexcept {
  // A single byte with no value following, written with the same NACK retries.
  return WriteRegisterBytes(Dev, I2cAddr, &Cmd, 1, Timeout);
}
