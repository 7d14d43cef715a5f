// Handle functions that reach the module below the image stream: the two
// settings of its USB micro-controller, I2C pass-through to any device on the
// module's bus, and the named registers of the module's controller.
//
// Every function checks the handle without a lease first, so that a stale
// handle fails early with nothing sent and its outputs cleared; the control
// sequence that follows leases the handle again and holds the device's
// control lock for the whole exchange (status read-backs and NACK retries
// included). No register value is cached, bounded or converted here.
//
// A null pointer where a function hands a value back is refused with
// NQ_ERR_INVALID_DATALEN before anything is written or sent.
#include <array>
#include <cstdint>

#include "api/nq_api.h"
#include "api/nq_api_state.h"
#include "core/nq_constants.h"
#include "core/nq_i2c.h"

namespace {

PNQDevice DeviceOf(void* Handle) noexcept { return static_cast<PNQDevice>(Handle); }

// ---------------------------------------------------------------------------
// Register routines: one register access on the device at Addr, as one
// control sequence of the register family. CtgWrite<uint8_t>, <uint16_t> and
// <uint32_t> are the byte, word and dword writes, CtgRead<...> the reads.

template <class TValue>
struct TRegisterFamily;
template <>
struct TRegisterFamily<std::uint8_t> {
  static constexpr auto Write = &CoreI2cWrite1Byte;
  static constexpr auto Read = &CoreI2cRead1Byte;
};
template <>
struct TRegisterFamily<std::uint16_t> {
  static constexpr auto Write = &CoreI2cWrite2Bytes;
  static constexpr auto Read = &CoreI2cRead2Bytes;
};
template <>
struct TRegisterFamily<std::uint32_t> {
  static constexpr auto Write = &CoreI2cWrite4Bytes;
  static constexpr auto Read = &CoreI2cRead4Bytes;
};

template <class TValue>
TNQStatus CtgWrite(void* Handle, std::uint8_t Addr, std::uint8_t Reg, TValue Value, std::uint32_t Timeout) noexcept {
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return TRegisterFamily<TValue>::Write(DeviceOf(Handle), Addr, Reg, Value, Timeout);
}

// The output holds 0 unless the whole access succeeds: the family writes it
// only on success.
template <class TValue>
TNQStatus CtgRead(void* Handle, std::uint8_t Addr, std::uint8_t Reg, TValue* Value, std::uint32_t Timeout) noexcept {
  if (Value == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *Value = 0;
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return TRegisterFamily<TValue>::Read(DeviceOf(Handle), Addr, Reg, *Value, Timeout);
}

// A command: the command byte alone.
TNQStatus CtgWriteCmd(void* Handle, std::uint8_t Addr, std::uint8_t Cmd, std::uint32_t Timeout) noexcept {
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return CoreI2cWriteCmd(DeviceOf(Handle), Addr, Cmd, Timeout);
}

// Two consecutive dwords from one 8-byte read at Reg.
TNQStatus CtgRead2Dwords(void* Handle, std::uint8_t Addr, std::uint8_t Reg, std::uint32_t* Value1,
                         std::uint32_t* Value2, std::uint32_t Timeout) noexcept {
  if (Value1 == nullptr || Value2 == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *Value1 = 0;
  *Value2 = 0;
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return CoreI2cRead2Dwords(DeviceOf(Handle), Addr, Reg, *Value1, *Value2, Timeout);
}

// ---------------------------------------------------------------------------
// Raw payloads.

constexpr std::uint8_t ByteOf(std::uint32_t Value, unsigned Shift) noexcept {
  return static_cast<std::uint8_t>((Value >> Shift) & 0xFFu);
}

// The register that each hardware parameter type writes; other types are
// not supported.
constexpr std::array<std::uint8_t, 5> HwParamRegisters = {HW_SENSOR_ID, HW_SENSOR_VERSION, HW_CTRL_VERSION,
                                                          FPGA_GAIN_MULT, FPGA_GAIN_DIV};

// The 7-byte write of a hardware parameter: its register, then the three
// words most significant byte first. False for an unknown type.
bool BuildHwParam(std::uint8_t UcType, std::uint16_t WValue1, std::uint16_t WValue2, std::uint16_t WValue3,
                  std::array<std::uint8_t, 7>& Payload) noexcept {
  if (UcType >= HwParamRegisters.size()) {
    return false;
  }
  Payload = {HwParamRegisters[UcType], ByteOf(WValue1, 8), ByteOf(WValue1, 0), ByteOf(WValue2, 8),
             ByteOf(WValue2, 0),     ByteOf(WValue3, 8), ByteOf(WValue3, 0)};
  return true;
}

// The raw I2C write on the default device with the fixed control timeout.
TNQStatus NqWriteI2c(std::uint8_t I2cAddr, const void* PBuf, std::uint16_t WLength) noexcept {
  const TNQDefaultDeviceLease Default(false);
  if (Default.Status() != NQ_OK) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return CoreI2cWriteRaw(Default.Device(), I2cAddr, PBuf, WLength, DEFAULT_CONTROL_TRANSFER_TIMEOUT);
}

}  // namespace

// Raw I2C transfers shared by the plain and the single-attempt forms.
namespace {

using TRawWrite = TNQStatus (*)(PNQDevice, std::uint8_t, const void*, std::uint16_t, std::uint32_t) noexcept;
using TRawRead = TNQStatus (*)(PNQDevice, std::uint8_t, void*, std::uint16_t&, std::uint32_t) noexcept;

std::uint32_t RawWrite(TRawWrite Write, void* Handle, std::uint8_t I2cAddr, const void* PBuf, std::uint16_t WLength,
                       std::uint32_t Timeout) noexcept {
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  if (PBuf == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  return Write(DeviceOf(Handle), I2cAddr, PBuf, WLength, Timeout);
}

std::uint32_t RawRead(TRawRead Read, void* Handle, std::uint8_t I2cAddr, void* PBuf, std::uint16_t* WLength,
                      std::uint32_t Timeout) noexcept {
  if (WLength == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  if (!IsOpenDeviceHandle(Handle)) {
    *WLength = 0;
    return NQ_ERR_INVALID_HANDLE;
  }
  if (PBuf == nullptr) {
    *WLength = 0;
    return NQ_ERR_INVALID_DATALEN;
  }
  const TNQStatus Status = Read(DeviceOf(Handle), I2cAddr, PBuf, *WLength, Timeout);
  if (Status != NQ_OK) {
    *WLength = 0;
  }
  return Status;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Micro-controller settings. Plain vendor requests: no I2C status, no retry.

NQ_API std::uint32_t nq_customfirmware_ex(void* Handle, std::uint32_t* DwCustom, std::uint32_t Timeout) {
  if (DwCustom == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *DwCustom = 0;
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  std::uint8_t Word[4] = {};
  std::uint16_t Length = sizeof(Word);
  const TNQStatus Status = CoreVendorRead(DeviceOf(Handle), VR_GET_CUSTOM_FM, 0, 0, Word, Length, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  if (Length != sizeof(Word)) {
    return NQ_ERR_INVALID_DATALEN;
  }
  // The micro-controller answers its own words little-endian.
  *DwCustom = std::uint32_t{Word[0]} | (std::uint32_t{Word[1]} << 8) | (std::uint32_t{Word[2]} << 16) |
              (std::uint32_t{Word[3]} << 24);
  return NQ_OK;
}

NQ_API std::uint32_t nq_setcfg1_ex(void* Handle, std::uint8_t UcCfg1, std::uint32_t Timeout) {
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return CoreVendorWrite(DeviceOf(Handle), VR_CAM_CFG1, UcCfg1, 0, nullptr, 0, Timeout);
}

NQ_API std::uint32_t nq_getcfg1_ex(void* Handle, std::uint8_t* UcCfg1, std::uint32_t Timeout) {
  if (UcCfg1 == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *UcCfg1 = 0;
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  std::uint16_t Length = 1;
  const TNQStatus Status = CoreVendorRead(DeviceOf(Handle), VR_CAM_CFG1, 0, 0, UcCfg1, Length, Timeout);
  if (Status != NQ_OK) {
    *UcCfg1 = 0;
    return Status;
  }
  if (Length != 1) {
    *UcCfg1 = 0;
    return NQ_ERR_INVALID_DATALEN;
  }
  return NQ_OK;
}

// ---------------------------------------------------------------------------
// I2C pass-through: registers of the device at I2cAddr, over VR_RWI2C.

NQ_API std::uint32_t nq_i2cread1byte_ex(void* Handle, std::uint8_t I2cAddr, std::uint8_t I2cReg,
                                        std::uint8_t* UcValue, std::uint32_t Timeout) {
  return CtgRead(Handle, I2cAddr, I2cReg, UcValue, Timeout);
}

NQ_API std::uint32_t nq_i2cread2bytes_ex(void* Handle, std::uint8_t I2cAddr, std::uint8_t I2cReg,
                                         std::uint16_t* WValue, std::uint32_t Timeout) {
  return CtgRead(Handle, I2cAddr, I2cReg, WValue, Timeout);
}

NQ_API std::uint32_t nq_i2cread4bytes_ex(void* Handle, std::uint8_t I2cAddr, std::uint8_t I2cReg,
                                         std::uint32_t* DwValue, std::uint32_t Timeout) {
  return CtgRead(Handle, I2cAddr, I2cReg, DwValue, Timeout);
}

NQ_API std::uint32_t nq_i2cwrite1byte_ex(void* Handle, std::uint8_t I2cAddr, std::uint8_t I2cReg,
                                         std::uint8_t UcValue, std::uint32_t Timeout) {
  return CtgWrite(Handle, I2cAddr, I2cReg, UcValue, Timeout);
}

NQ_API std::uint32_t nq_i2cwrite2bytes_ex(void* Handle, std::uint8_t I2cAddr, std::uint8_t I2cReg,
                                          std::uint16_t WValue, std::uint32_t Timeout) {
  return CtgWrite(Handle, I2cAddr, I2cReg, WValue, Timeout);
}

NQ_API std::uint32_t nq_i2cwrite4bytes_ex(void* Handle, std::uint8_t I2cAddr, std::uint8_t I2cReg,
                                          std::uint32_t DwValue, std::uint32_t Timeout) {
  return CtgWrite(Handle, I2cAddr, I2cReg, DwValue, Timeout);
}

NQ_API std::uint32_t nq_i2cwritecmd_ex(void* Handle, std::uint8_t I2cAddr, std::uint8_t I2cReg,
                                       std::uint32_t Timeout) {
  return CtgWriteCmd(Handle, I2cAddr, I2cReg, Timeout);
}

// ---------------------------------------------------------------------------
// Raw I2C transfers of 1 to 64 bytes. The plain ones retry a NACK, the _ext
// ones make a single attempt. A raw read's length is the number asked for on
// entry and the number delivered on success (possibly fewer); 0 on failure.

NQ_API std::uint32_t nq_writei2c_ex(void* Handle, std::uint8_t I2cAddr, const void* PBuf, std::uint16_t WLength,
                                    std::uint32_t Timeout) {
  return RawWrite(&CoreI2cWriteRaw, Handle, I2cAddr, PBuf, WLength, Timeout);
}

NQ_API std::uint32_t nq_readi2c_ex(void* Handle, std::uint8_t I2cAddr, void* PBuf, std::uint16_t* WLength,
                                   std::uint32_t Timeout) {
  return RawRead(&CoreI2cReadRaw, Handle, I2cAddr, PBuf, WLength, Timeout);
}

NQ_API std::uint32_t nq_writei2c_ext_ex(void* Handle, std::uint8_t I2cAddr, const void* PBuf,
                                        std::uint16_t WLength, std::uint32_t Timeout) {
  return RawWrite(&CoreI2cWriteRawExt, Handle, I2cAddr, PBuf, WLength, Timeout);
}

NQ_API std::uint32_t nq_readi2c_ext_ex(void* Handle, std::uint8_t I2cAddr, void* PBuf, std::uint16_t* WLength,
                                       std::uint32_t Timeout) {
  return RawRead(&CoreI2cReadRawExt, Handle, I2cAddr, PBuf, WLength, Timeout);
}

// ---------------------------------------------------------------------------
// The controller's own I2C address. The library keeps none: Addr is always
// the address the controller answers at now.

NQ_API std::uint32_t nq_setslaveaddress_ex(void* Handle, std::uint8_t Addr, std::uint8_t NewAddr,
                                           std::uint32_t Timeout) {
  return CtgWrite(Handle, Addr, FPGA_I2C_ADDR, NewAddr, Timeout);
}

NQ_API std::uint32_t nq_getslaveaddress_ex(void* Handle, std::uint8_t Addr, std::uint8_t* NewAddr,
                                           std::uint32_t Timeout) {
  return CtgRead(Handle, Addr, FPGA_I2C_ADDR, NewAddr, Timeout);
}

NQ_API std::uint32_t nq_saveslaveaddress_ex(void* Handle, std::uint8_t Addr, std::uint32_t Timeout) {
  return CtgWriteCmd(Handle, Addr, FPGA_I2C_ADDR_SAVE, Timeout);
}

// ---------------------------------------------------------------------------
// The I2C multiplexer: bit 0 selects the channel; the query reports 0 or 1,
// and -1 on failure.

NQ_API std::uint32_t nq_setmuxchannel_ex(void* Handle, std::uint8_t UcMux, std::uint32_t Timeout) {
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return CoreSetMuxChannel(DeviceOf(Handle), UcMux, Timeout);
}

NQ_API std::uint32_t nq_getmuxchannel_ex(void* Handle, std::int8_t* CMux, std::uint32_t Timeout) {
  if (CMux == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *CMux = -1;
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return CoreGetMuxChannel(DeviceOf(Handle), *CMux, Timeout);
}

// ---------------------------------------------------------------------------
// The controller's register map, one row per setting. Each row defines
// exported handle functions that take the controller's I2C address, then the
// value (a set) or a pointer to a variable of the register's width (a get),
// then the timeout:
//   NQ_READ_WRITE(stem, register, width)   nq_set<stem>_ex and nq_get<stem>_ex
//   NQ_READ_ONLY(stem, register, width)    nq_get<stem>_ex
//   NQ_COMMAND(name, command)              nq_<name>_ex: the command byte alone
//   NQ_FIXED_WRITE(name, register, value)  nq_<name>_ex: one fixed byte

#define NQ_READ_ONLY(stem, Reg, TValue)                                                                      \
  NQ_API std::uint32_t nq_get##stem##_ex(void* Handle, std::uint8_t Addr, TValue* Value, std::uint32_t Timeout) { \
    return CtgRead<TValue>(Handle, Addr, Reg, Value, Timeout);                                               \
  }
#define NQ_READ_WRITE(stem, Reg, TValue)                                                                      \
  NQ_API std::uint32_t nq_set##stem##_ex(void* Handle, std::uint8_t Addr, TValue Value, std::uint32_t Timeout) { \
    return CtgWrite<TValue>(Handle, Addr, Reg, Value, Timeout);                                               \
  }                                                                                                           \
  NQ_READ_ONLY(stem, Reg, TValue)
#define NQ_COMMAND(name, Cmd)                                                                 \
  NQ_API std::uint32_t nq_##name##_ex(void* Handle, std::uint8_t Addr, std::uint32_t Timeout) { \
    return CtgWriteCmd(Handle, Addr, Cmd, Timeout);                                           \
  }
#define NQ_FIXED_WRITE(name, Reg, Byte)                                                       \
  NQ_API std::uint32_t nq_##name##_ex(void* Handle, std::uint8_t Addr, std::uint32_t Timeout) { \
    return CtgWrite<std::uint8_t>(Handle, Addr, Reg, Byte, Timeout);                          \
  }

//            stem / name        register                 width or value
NQ_READ_WRITE(state,             FPGA_ACQUIRE,            std::uint8_t)
NQ_READ_WRITE(modeconfig,        FPGA_MODE_CONFIG,        std::uint8_t)
NQ_READ_WRITE(ifconfig,          FPGA_IF_CONFIG,          std::uint8_t)
NQ_READ_WRITE(sthigh,            FPGA_ST_HIGH,            std::uint32_t)
NQ_READ_WRITE(stlow,             FPGA_ST_LOW,             std::uint32_t)
NQ_READ_WRITE(linesperframe,     FPGA_LINES_PER_FRAME,    std::uint16_t)
NQ_READ_WRITE(quadcount,         FPGA_QUAD_COUNT,         std::uint32_t)
NQ_READ_WRITE(softtriggertime,   FPGA_SOFTWARE_TRIGGER,   std::uint32_t)
NQ_READ_WRITE(triggerdelay,      FPGA_TRIGGER_DELAY,      std::uint32_t)
NQ_READ_WRITE(triggerwidth,      FPGA_TRIGGER_WIDTH,      std::uint32_t)
NQ_READ_WRITE(pixelcount,        FPGA_PIXEL_COUNT,        std::uint16_t)
NQ_READ_WRITE(edgedelay,         FPGA_TICKS_BEFORE_DATA,  std::uint8_t)
NQ_READ_WRITE(adcvref,           FPGA_ADC_VREF,           std::uint8_t)
NQ_READ_WRITE(adcgain,           FPGA_ADC_GAIN,           std::uint8_t)
NQ_READ_WRITE(adcoffset,         FPGA_ADC_OFFSET,         std::uint16_t)
NQ_READ_WRITE(adcbias,           FPGA_DAC_OFFSET,         std::uint16_t)
NQ_READ_ONLY(ctgstate,           FPGA_SOFT_RESET,         std::uint8_t)
NQ_READ_ONLY(gainmult,           FPGA_GAIN_MULT,          std::uint16_t)
NQ_READ_ONLY(gaindiv,            FPGA_GAIN_DIV,           std::uint16_t)
NQ_READ_ONLY(initstatus,         FPGA_STATUS,             std::uint8_t)
NQ_READ_ONLY(comresult,          FPGA_COM_RESULT,         std::uint8_t)
NQ_READ_ONLY(hw1id,              HW_SENSOR_ID,            std::uint16_t)
NQ_READ_ONLY(hw1version,         HW_SENSOR_VERSION,       std::uint16_t)
NQ_READ_ONLY(hw2version,         HW_CTRL_VERSION,         std::uint16_t)
NQ_READ_ONLY(mcuversion,         MCU_VERSION,             std::uint16_t)
NQ_READ_ONLY(ctgversion,         FPGA_VERSION,            std::uint16_t)
NQ_COMMAND(hw_reset,             FPGA_HW_RESET)
NQ_COMMAND(updateparam,          FPGA_UPDATE)
NQ_COMMAND(savesettings,         FPGA_STORE_SETTINGS)
NQ_COMMAND(reloadsettings,       FPGA_RELOAD_SETTINGS)
NQ_COMMAND(resetsettings,        FPGA_RESET_SETTINGS)
NQ_FIXED_WRITE(suspend,          FPGA_SOFT_RESET,         0x00)
NQ_FIXED_WRITE(resume,           FPGA_SOFT_RESET,         0xAA)

#undef NQ_READ_ONLY
#undef NQ_READ_WRITE
#undef NQ_COMMAND
#undef NQ_FIXED_WRITE

// ---------------------------------------------------------------------------
// Writes with a payload of their own, each one I2C write.

// Both ST pulse times in one write starting at FPGA_ST_HIGH.
NQ_API std::uint32_t nq_setstpulse_ex(void* Handle, std::uint8_t Addr, std::uint32_t DwHigh, std::uint32_t DwLow,
                                      std::uint32_t Timeout) {
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  const std::uint8_t Payload[9] = {FPGA_ST_HIGH,        ByteOf(DwHigh, 24), ByteOf(DwHigh, 16),
                                   ByteOf(DwHigh, 8), ByteOf(DwHigh, 0),  ByteOf(DwLow, 24),
                                   ByteOf(DwLow, 16), ByteOf(DwLow, 8),   ByteOf(DwLow, 0)};
  return CoreI2cWriteRaw(DeviceOf(Handle), Addr, Payload, sizeof(Payload), Timeout);
}

// Both ST pulse times from one 8-byte read at FPGA_ST_HIGH.
NQ_API std::uint32_t nq_getstpulse_ex(void* Handle, std::uint8_t Addr, std::uint32_t* DwHigh, std::uint32_t* DwLow,
                                      std::uint32_t Timeout) {
  return CtgRead2Dwords(Handle, Addr, FPGA_ST_HIGH, DwHigh, DwLow, Timeout);
}

// The type is checked before the handle: an unknown type is refused whatever
// the handle.
NQ_API std::uint32_t nq_hwsetparam_ex(void* Handle, std::uint8_t Addr, std::uint8_t UcType, std::uint16_t WValue1,
                                      std::uint16_t WValue2, std::uint16_t WValue3, std::uint32_t Timeout) {
  std::array<std::uint8_t, 7> Payload{};
  if (!BuildHwParam(UcType, WValue1, WValue2, WValue3, Payload)) {
    return NQ_ERR_CMD_NOT_SUPPORTED;
  }
  if (!IsOpenDeviceHandle(Handle)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return CoreI2cWriteRaw(DeviceOf(Handle), Addr, Payload.data(), Payload.size(), Timeout);
}

// The same write on the default device, with the fixed control timeout.
NQ_API std::uint32_t nq_hwsetparam(std::uint8_t Addr, std::uint8_t UcType, std::uint16_t WValue1,
                                   std::uint16_t WValue2, std::uint16_t WValue3) {
  std::array<std::uint8_t, 7> Payload{};
  if (!BuildHwParam(UcType, WValue1, WValue2, WValue3, Payload)) {
    return NQ_ERR_CMD_NOT_SUPPORTED;
  }
  return NqWriteI2c(Addr, Payload.data(), Payload.size());
}

}  // extern "C"
