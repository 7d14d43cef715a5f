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
// Matches only when the entry point's parameter list is exactly the handle function's list after
// the handle. For example, int32_t(uint8_t, uint32_t) against uint32_t(void*, uint8_t, uint32_t)
// gives true. A different parameter type, an extra parameter or an unsigned result falls back to
// the primary template's false.
template <class... Params>
inline constexpr bool kForwardsTo<std::int32_t(Params...), std::uint32_t(void*, Params...)> = true;

// Runs a handle function on the default device as it is when the call starts,
// leased for the whole call; without one the function refuses a null handle.
template <bool PipeOperation, class... Params, class... Args>
std::int32_t OnDefaultDevice(std::uint32_t (*HandleFunction)(void*, Params...), Args... Arguments) noexcept {
  // The lease is built before HandleFunction runs and lasts until the return expression is done,
  // so Device() and Result() refer to the same lease. PipeOperation tells the lease whether this
  // is a pipe call, which a closing default device treats differently.
  const TNQDefaultDeviceLease Default(PipeOperation);
  // Result takes the handle function's status while the lease still exists. The cast keeps the 32
  // bits, so a status with its top bit set comes back to the caller as a negative number.
  return static_cast<std::int32_t>(Default.Result(HandleFunction(Default.Device(), Arguments...)));
}

}  // namespace

// nq_<stem>(params...) performs nq_<stem>_ex(default device, params...).
#define NQ_ON_DEFAULT_DEVICE(stem, params, args) NQ_FORWARD_TO_DEFAULT_DEVICE(false, stem, params, args)
// The same for a pipe call, which a closing default device refuses as a pipe call.
#define NQ_PIPE_ON_DEFAULT_DEVICE(stem, params, args) NQ_FORWARD_TO_DEFAULT_DEVICE(true, stem, params, args)
// For example, NQ_ON_DEFAULT_DEVICE(suspend, (uint8_t addr, uint32_t timeout), (addr, timeout))
// defines nq_suspend(uint8_t addr, uint32_t timeout), which returns
// OnDefaultDevice<false>(&nq_suspend_ex, addr, timeout). The static_assert follows the definition
// so that decltype can name the new function. Without it, an implicit conversion at the forwarded
// call could hide a parameter list that differs from the _ex function's.
#define NQ_FORWARD_TO_DEFAULT_DEVICE(pipe, stem, params, args)                          \
  extern "C" NQ_API std::int32_t nq_##stem params {                                    \
    return OnDefaultDevice<pipe>(&nq_##stem##_ex, NQ_EXPAND args);                      \
  }                                                                                     \
  static_assert(kForwardsTo<decltype(nq_##stem), decltype(nq_##stem##_ex)>,             \
                "nq_" #stem " must take the parameters of nq_" #stem "_ex after the handle")
// Removes the parentheses of the args group: NQ_EXPAND (addr, timeout) rescans as NQ_EXPAND(addr,
// timeout) and yields addr, timeout. The params group needs no such step, because its parentheses
// are the function's own parameter list.
#define NQ_EXPAND(...) __VA_ARGS__

extern "C" {

// No status comes back, and both values reach NqInitialize without any check here.
NQ_API void nq_initialize(int32_t pipesize, int32_t packetlength) { NqInitialize(pipesize, packetlength); }

// Accepts the signed values returned by the entry points in this file and casts them back to the
// status type for the lookup.
NQ_API const char* nq_geterrorstring(int32_t ierr) { return NqGetErrorString(static_cast<TNQStatus>(ierr)); }

}  // extern "C"

// ---- Bodies without a handle: enumeration, device information, open, close
extern "C" NQ_API std::int32_t nq_enumdevices(void) { return NqEnumDevices(); }
// The count is only 8 bits wide and carries no status.
extern "C" NQ_API std::uint8_t nq_devicecount(void) { return NqDeviceCount(); }
extern "C" NQ_API std::int32_t nq_currentdeviceindex(void) { return NqCurrentDeviceIndex(); }
// A plain 16-bit value with no separate status channel, so the caller cannot tell a failure apart
// from a version.
extern "C" NQ_API std::uint16_t nq_getfwversion(std::int32_t index) { return NqGetFwVersion(index); }
extern "C" NQ_API const char* nq_getvendorname(std::int32_t index) { return NqGetVendorName(index); }
extern "C" NQ_API const char* nq_getproductname(std::int32_t index) { return NqGetProductName(index); }
extern "C" NQ_API const char* nq_getserialnumber(std::int32_t index) { return NqGetSerialNumber(index); }
// Like the other opens and the close, the status is returned as the same 32 bits, read as signed.
extern "C" NQ_API std::int32_t nq_opendevicebyindex(std::int32_t index) { return static_cast<std::int32_t>(NqOpenDeviceByIndex(index)); }
extern "C" NQ_API std::int32_t nq_opendevicebyserial(const char* serial_num) { return static_cast<std::int32_t>(NqOpenDeviceBySerial(serial_num)); }
extern "C" NQ_API std::int32_t nq_closedevice(void) { return static_cast<std::int32_t>(NqCloseDevice()); }

// ---- The pipe and stream settings
// nq_getpipe_ex on the default device, with the byte count as the result: the
// bytes taken, or the bytes stored for a null buffer or a count of 0.
extern "C" NQ_API std::int32_t nq_getpipe(void* buffer, std::uint32_t to_read) {
  // Count is used only when NqGetPipe reports NQ_OK. Any other status is returned in its place.
  std::uint32_t Count = 0;
  const TNQStatus Status = NqGetPipe(buffer, to_read, Count);
  if (Status != NQ_OK) {
    return static_cast<std::int32_t>(Status);
  }
  // A count that a non-negative int32_t cannot carry would read as an error.
  if (Count > 0x7FFFFFFFu) {
    return static_cast<std::int32_t>(NQ_ERR_INVALID_DATALEN);
  }
  // A count that passes the check is returned unchanged; for example, 2048 bytes taken returns
  // 2048.
  return static_cast<std::int32_t>(Count);
}
// Both waits are declared as pipe calls, so their lease can refuse them while the default device
// is closing. Every other forwarded entry point here uses the non-pipe form.
NQ_PIPE_ON_DEFAULT_DEVICE(waitforpipe, (uint32_t timeout), (timeout));
NQ_PIPE_ON_DEFAULT_DEVICE(waitforpipecount, (int32_t ncount, int32_t* navailable, uint32_t timeout), (ncount, navailable, timeout));
// Returns the frame rate body's value directly, without a status.
extern "C" NQ_API std::uint32_t nq_getfps(void) { return NqGetFps(); }
// Values below 1 are refused before anything else is looked at.
extern "C" NQ_API std::int32_t nq_setpacketlength(std::int32_t packetlen) {
  // The check must come before the unsigned cast: without it, -1 would reach NqSetPacketLength as
  // 0xFFFFFFFF.
  if (packetlen < 1) {
    return static_cast<std::int32_t>(NQ_ERR_INVALID_PACKETLENGTH);
  }
  return static_cast<std::int32_t>(NqSetPacketLength(static_cast<std::uint32_t>(packetlen)));
}

// ---- Packet length
// The handle function writes an unsigned variable of this entry point's own,
// which then reaches the caller's signed one whatever the status: 0 on every
// failure. A null output is refused before anything is sent.
extern "C" NQ_API std::int32_t nq_getpacketlength(std::int32_t* packetlen, std::uint32_t timeout) {
  // This check runs before the lease is taken, so a null output never touches the default device.
  if (packetlen == nullptr) {
    return static_cast<std::int32_t>(NQ_ERR_INVALID_DATALEN);
  }
  std::uint32_t PacketLength = 0;
  const TNQDefaultDeviceLease Default(false);
  // Default.Result gets the status while the lease is alive. The handle function writes only the
  // local PacketLength, never the caller's pointer.
  const TNQStatus Status = Default.Result(nq_getpacketlength_ex(Default.Device(), &PacketLength, timeout));
  *packetlen = static_cast<std::int32_t>(PacketLength);
  return static_cast<std::int32_t>(Status);
}

// ---- Handle functions on the default device: micro-controller settings and I2C
NQ_ON_DEFAULT_DEVICE(customfirmware, (uint32_t* dwcustom, uint32_t timeout), (dwcustom, timeout));
// Each line from here on defines one extern "C" entry point and a static_assert. A parameter type
// that differs from the _ex function's list stops the build instead of being converted.
NQ_ON_DEFAULT_DEVICE(setcfg1, (uint8_t uccfg1, uint32_t timeout), (uccfg1, timeout));
NQ_ON_DEFAULT_DEVICE(getcfg1, (uint8_t* uccfg1, uint32_t timeout), (uccfg1, timeout));
// Output pointers are passed straight through to the _ex function, which writes the caller's
// variable directly. This differs from nq_getpacketlength, which uses a local copy.
NQ_ON_DEFAULT_DEVICE(i2cread1byte, (uint8_t i2caddr, uint8_t i2creg, uint8_t* ucvalue, uint32_t timeout), (i2caddr, i2creg, ucvalue, timeout));
NQ_ON_DEFAULT_DEVICE(i2cread2bytes, (uint8_t i2caddr, uint8_t i2creg, uint16_t* wvalue, uint32_t timeout), (i2caddr, i2creg, wvalue, timeout));
NQ_ON_DEFAULT_DEVICE(i2cread4bytes, (uint8_t i2caddr, uint8_t i2creg, uint32_t* dwvalue, uint32_t timeout), (i2caddr, i2creg, dwvalue, timeout));
NQ_ON_DEFAULT_DEVICE(i2cwrite1byte, (uint8_t i2caddr, uint8_t i2creg, uint8_t ucvalue, uint32_t timeout), (i2caddr, i2creg, ucvalue, timeout));
NQ_ON_DEFAULT_DEVICE(i2cwrite2bytes, (uint8_t i2caddr, uint8_t i2creg, uint16_t wvalue, uint32_t timeout), (i2caddr, i2creg, wvalue, timeout));
NQ_ON_DEFAULT_DEVICE(i2cwrite4bytes, (uint8_t i2caddr, uint8_t i2creg, uint32_t dwvalue, uint32_t timeout), (i2caddr, i2creg, dwvalue, timeout));
NQ_ON_DEFAULT_DEVICE(i2cwritecmd, (uint8_t i2caddr, uint8_t i2creg, uint32_t timeout), (i2caddr, i2creg, timeout));
// In both reads wlength is a pointer, while the writes on the next lines take it by value.
NQ_ON_DEFAULT_DEVICE(readi2c, (uint8_t i2caddr, void* pbuf, uint16_t* wlength, uint32_t timeout), (i2caddr, pbuf, wlength, timeout));
NQ_ON_DEFAULT_DEVICE(writei2c, (uint8_t i2caddr, const void* pbuf, uint16_t wlength, uint32_t timeout), (i2caddr, pbuf, wlength, timeout));
NQ_ON_DEFAULT_DEVICE(readi2c_ext, (uint8_t i2caddr, void* pbuf, uint16_t* wlength, uint32_t timeout), (i2caddr, pbuf, wlength, timeout));
NQ_ON_DEFAULT_DEVICE(writei2c_ext, (uint8_t i2caddr, const void* pbuf, uint16_t wlength, uint32_t timeout), (i2caddr, pbuf, wlength, timeout));
NQ_ON_DEFAULT_DEVICE(setslaveaddress, (uint8_t addr, uint8_t newaddr, uint32_t timeout), (addr, newaddr, timeout));
NQ_ON_DEFAULT_DEVICE(getslaveaddress, (uint8_t addr, uint8_t* newaddr, uint32_t timeout), (addr, newaddr, timeout));
NQ_ON_DEFAULT_DEVICE(saveslaveaddress, (uint8_t addr, uint32_t timeout), (addr, timeout));
NQ_ON_DEFAULT_DEVICE(setmuxchannel, (uint8_t ucmux, uint32_t timeout), (ucmux, timeout));
// The mux output is a signed byte, unlike the unsigned byte that setmuxchannel sends.
NQ_ON_DEFAULT_DEVICE(getmuxchannel, (int8_t* cmux, uint32_t timeout), (cmux, timeout));

// ---- Handle functions on the default device: controller registers
NQ_ON_DEFAULT_DEVICE(setstate, (uint8_t addr, uint8_t ucstate, uint32_t timeout), (addr, ucstate, timeout));
// All register calls take the controller address first and the timeout last, ahead of and after
// their values.
NQ_ON_DEFAULT_DEVICE(getstate, (uint8_t addr, uint8_t* ucstate, uint32_t timeout), (addr, ucstate, timeout));
NQ_ON_DEFAULT_DEVICE(getctgstate, (uint8_t addr, uint8_t* ucstate, uint32_t timeout), (addr, ucstate, timeout));
NQ_ON_DEFAULT_DEVICE(setmodeconfig, (uint8_t addr, uint8_t ucmode, uint32_t timeout), (addr, ucmode, timeout));
NQ_ON_DEFAULT_DEVICE(getmodeconfig, (uint8_t addr, uint8_t* ucmode, uint32_t timeout), (addr, ucmode, timeout));
NQ_ON_DEFAULT_DEVICE(setifconfig, (uint8_t addr, uint8_t ucconfig, uint32_t timeout), (addr, ucconfig, timeout));
NQ_ON_DEFAULT_DEVICE(getifconfig, (uint8_t addr, uint8_t* ucconfig, uint32_t timeout), (addr, ucconfig, timeout));
// The pulse times are 32-bit values, set and read one half at a time, or both at once through
// setstpulse and getstpulse.
NQ_ON_DEFAULT_DEVICE(setsthigh, (uint8_t addr, uint32_t dwhigh, uint32_t timeout), (addr, dwhigh, timeout));
NQ_ON_DEFAULT_DEVICE(getsthigh, (uint8_t addr, uint32_t* dwhigh, uint32_t timeout), (addr, dwhigh, timeout));
NQ_ON_DEFAULT_DEVICE(setstlow, (uint8_t addr, uint32_t dwlow, uint32_t timeout), (addr, dwlow, timeout));
NQ_ON_DEFAULT_DEVICE(getstlow, (uint8_t addr, uint32_t* dwlow, uint32_t timeout), (addr, dwlow, timeout));
// Both halves go in one handle call on the same leased device.
NQ_ON_DEFAULT_DEVICE(setstpulse, (uint8_t addr, uint32_t dwhigh, uint32_t dwlow, uint32_t timeout), (addr, dwhigh, dwlow, timeout));
NQ_ON_DEFAULT_DEVICE(getstpulse, (uint8_t addr, uint32_t* dwhigh, uint32_t* dwlow, uint32_t timeout), (addr, dwhigh, dwlow, timeout));
NQ_ON_DEFAULT_DEVICE(setlinesperframe, (uint8_t addr, uint16_t wlines, uint32_t timeout), (addr, wlines, timeout));
NQ_ON_DEFAULT_DEVICE(getlinesperframe, (uint8_t addr, uint16_t* wlines, uint32_t timeout), (addr, wlines, timeout));
NQ_ON_DEFAULT_DEVICE(setquadcount, (uint8_t addr, uint32_t dwcount, uint32_t timeout), (addr, dwcount, timeout));
NQ_ON_DEFAULT_DEVICE(getquadcount, (uint8_t addr, uint32_t* dwcount, uint32_t timeout), (addr, dwcount, timeout));
NQ_ON_DEFAULT_DEVICE(setsofttriggertime, (uint8_t addr, uint32_t dwtime, uint32_t timeout), (addr, dwtime, timeout));
NQ_ON_DEFAULT_DEVICE(getsofttriggertime, (uint8_t addr, uint32_t* dwtime, uint32_t timeout), (addr, dwtime, timeout));
NQ_ON_DEFAULT_DEVICE(settriggerdelay, (uint8_t addr, uint32_t dwdelay, uint32_t timeout), (addr, dwdelay, timeout));
NQ_ON_DEFAULT_DEVICE(gettriggerdelay, (uint8_t addr, uint32_t* dwdelay, uint32_t timeout), (addr, dwdelay, timeout));
NQ_ON_DEFAULT_DEVICE(settriggerwidth, (uint8_t addr, uint32_t dwwidth, uint32_t timeout), (addr, dwwidth, timeout));
NQ_ON_DEFAULT_DEVICE(gettriggerwidth, (uint8_t addr, uint32_t* dwwidth, uint32_t timeout), (addr, dwwidth, timeout));
NQ_ON_DEFAULT_DEVICE(setpixelcount, (uint8_t addr, uint16_t wcount, uint32_t timeout), (addr, wcount, timeout));
NQ_ON_DEFAULT_DEVICE(getpixelcount, (uint8_t addr, uint16_t* wcount, uint32_t timeout), (addr, wcount, timeout));
NQ_ON_DEFAULT_DEVICE(setedgedelay, (uint8_t addr, uint8_t ucdelay, uint32_t timeout), (addr, ucdelay, timeout));
NQ_ON_DEFAULT_DEVICE(getedgedelay, (uint8_t addr, uint8_t* ucdelay, uint32_t timeout), (addr, ucdelay, timeout));
NQ_ON_DEFAULT_DEVICE(setadcvref, (uint8_t addr, uint8_t ucvref, uint32_t timeout), (addr, ucvref, timeout));
NQ_ON_DEFAULT_DEVICE(getadcvref, (uint8_t addr, uint8_t* ucvref, uint32_t timeout), (addr, ucvref, timeout));
NQ_ON_DEFAULT_DEVICE(setadcgain, (uint8_t addr, uint8_t ucgain, uint32_t timeout), (addr, ucgain, timeout));
NQ_ON_DEFAULT_DEVICE(getadcgain, (uint8_t addr, uint8_t* ucgain, uint32_t timeout), (addr, ucgain, timeout));
NQ_ON_DEFAULT_DEVICE(setadcoffset, (uint8_t addr, uint16_t woffset, uint32_t timeout), (addr, woffset, timeout));
NQ_ON_DEFAULT_DEVICE(getadcoffset, (uint8_t addr, uint16_t* woffset, uint32_t timeout), (addr, woffset, timeout));
NQ_ON_DEFAULT_DEVICE(setadcbias, (uint8_t addr, uint16_t wbias, uint32_t timeout), (addr, wbias, timeout));
NQ_ON_DEFAULT_DEVICE(getadcbias, (uint8_t addr, uint16_t* wbias, uint32_t timeout), (addr, wbias, timeout));
NQ_ON_DEFAULT_DEVICE(getgainmult, (uint8_t addr, uint16_t* wmult, uint32_t timeout), (addr, wmult, timeout));
NQ_ON_DEFAULT_DEVICE(getgaindiv, (uint8_t addr, uint16_t* wdiv, uint32_t timeout), (addr, wdiv, timeout));
NQ_ON_DEFAULT_DEVICE(getinitstatus, (uint8_t addr, uint8_t* ucstatus, uint32_t timeout), (addr, ucstatus, timeout));
NQ_ON_DEFAULT_DEVICE(getcomresult, (uint8_t addr, uint8_t* ucresult, uint32_t timeout), (addr, ucresult, timeout));
// The identity and version readers all fill a 16-bit output.
NQ_ON_DEFAULT_DEVICE(gethw1id, (uint8_t addr, uint16_t* wid, uint32_t timeout), (addr, wid, timeout));
NQ_ON_DEFAULT_DEVICE(gethw1version, (uint8_t addr, uint16_t* wversion, uint32_t timeout), (addr, wversion, timeout));
NQ_ON_DEFAULT_DEVICE(gethw2version, (uint8_t addr, uint16_t* wversion, uint32_t timeout), (addr, wversion, timeout));
NQ_ON_DEFAULT_DEVICE(getmcuversion, (uint8_t addr, uint16_t* wversion, uint32_t timeout), (addr, wversion, timeout));
NQ_ON_DEFAULT_DEVICE(getctgversion, (uint8_t addr, uint16_t* wversion, uint32_t timeout), (addr, wversion, timeout));
// These commands carry only the address and the timeout, with no value in either direction.
NQ_ON_DEFAULT_DEVICE(hw_reset, (uint8_t addr, uint32_t timeout), (addr, timeout));
NQ_ON_DEFAULT_DEVICE(updateparam, (uint8_t addr, uint32_t timeout), (addr, timeout));
NQ_ON_DEFAULT_DEVICE(savesettings, (uint8_t addr, uint32_t timeout), (addr, timeout));
NQ_ON_DEFAULT_DEVICE(reloadsettings, (uint8_t addr, uint32_t timeout), (addr, timeout));
NQ_ON_DEFAULT_DEVICE(resetsettings, (uint8_t addr, uint32_t timeout), (addr, timeout));
NQ_ON_DEFAULT_DEVICE(suspend, (uint8_t addr, uint32_t timeout), (addr, timeout));
// The last forwarded entry point. Its result, like every other here, is the handle function's
// status read as signed.
NQ_ON_DEFAULT_DEVICE(resume, (uint8_t addr, uint32_t timeout), (addr, timeout));
