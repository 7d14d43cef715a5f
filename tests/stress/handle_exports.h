// Every export that takes a device handle (all *_ex but the two opens, which
// hand one out), as a table of callables: each entry calls its export with
// arguments from Args and outputs into Outputs, and, where the export has a
// twin without a handle that performs it on the default device, calls that
// twin the same way. The stress program draws random calls from it, the fuzz
// target calls through it, and the handle-safety test runs every entry
// against handles that must be refused.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "orvena.h"
#include "stress/status_sets.h"

namespace handle_exports {

using status_sets::Family;

// Arguments of one call. Every entry takes the ones it needs.
struct Args {
  std::uint8_t Addr = 0xFE;  // I2C address
  std::uint8_t Reg = 0;      // register or command byte
  std::uint8_t Byte = 0;
  std::uint16_t Word1 = 0, Word2 = 0, Word3 = 0;
  std::uint32_t Dword1 = 0, Dword2 = 0;
  std::uint32_t Timeout = 100;   // ms of every transfer and pipe wait
  std::uint16_t RawLength = 1;   // bytes of a raw I2C transfer (1 to 64 are valid)
  std::int32_t Count = 0;        // nq_waitforpipecount(_ex)
  std::uint32_t ToRead = 0;      // nq_getpipe(_ex)
  bool NullBuffer = false;       // nq_getpipe(_ex) with no buffer: the stored count
  std::int32_t Priority = 0;     // nq_setthreadpriority_ex
  std::uint32_t EpTimeout = 100; // nq_seteptimeout_ex
  std::uint8_t HwType = 0;       // nq_hwsetparam(_ex)
  std::uint8_t Mux = 0;          // nq_setmuxchannel(_ex)
};

// What an entry writes back, besides its status.
enum class Output { None, U8, U16, U32, U32Pair, I32, Mux, WLength, DwRead };

// The places a call writes to. Data receives raw I2C reads (64 bytes at
// most) and pipe reads (ToRead bytes: the caller makes DataSize large enough
// or asks with NullBuffer).
struct Outputs {
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint32_t U32b = 0;
  std::int32_t I32 = 0;
  std::int8_t Mux = 0;
  std::uint16_t WLength = 0;
  std::uint32_t DwRead = 0;
  std::uint8_t* Data = nullptr;
  std::uint32_t DataSize = 0;
};

struct Export {
  const char* Name;
  Family Fam;
  Output Out;
  std::uint32_t (*Call)(void* Handle, const Args& A, Outputs& O);
  // The twin without a handle on the default device; nullptr where there is
  // none, or where the twin works on a process-wide value instead.
  std::int32_t (*OnDefault)(const Args& A, Outputs& O);
};

namespace detail {

// The payload of raw I2C writes: fixed bytes, enough for the longest write.
inline const std::uint8_t* WritePayload() {
  static const std::uint8_t Payload[80] = {0x21, 0x10, 0x22, 0x33, 0x44, 0x55};
  return Payload;
}

inline void* ReadTarget(Outputs& O) { return O.Data; }

}  // namespace detail

// clang-format off
#define HX_SET8(stem, F)  {"nq_" #stem "_ex", F, Output::None, \
  [](void* H, const Args& A, Outputs&) { return nq_##stem##_ex(H, A.Addr, A.Byte, A.Timeout); }, \
  [](const Args& A, Outputs&) { return nq_##stem(A.Addr, A.Byte, A.Timeout); }}
#define HX_SET16(stem, F) {"nq_" #stem "_ex", F, Output::None, \
  [](void* H, const Args& A, Outputs&) { return nq_##stem##_ex(H, A.Addr, A.Word1, A.Timeout); }, \
  [](const Args& A, Outputs&) { return nq_##stem(A.Addr, A.Word1, A.Timeout); }}
#define HX_SET32(stem, F) {"nq_" #stem "_ex", F, Output::None, \
  [](void* H, const Args& A, Outputs&) { return nq_##stem##_ex(H, A.Addr, A.Dword1, A.Timeout); }, \
  [](const Args& A, Outputs&) { return nq_##stem(A.Addr, A.Dword1, A.Timeout); }}
#define HX_GET8(stem)  {"nq_" #stem "_ex", Family::Register, Output::U8, \
  [](void* H, const Args& A, Outputs& O) { return nq_##stem##_ex(H, A.Addr, &O.U8, A.Timeout); }, \
  [](const Args& A, Outputs& O) { return nq_##stem(A.Addr, &O.U8, A.Timeout); }}
#define HX_GET16(stem) {"nq_" #stem "_ex", Family::Register, Output::U16, \
  [](void* H, const Args& A, Outputs& O) { return nq_##stem##_ex(H, A.Addr, &O.U16, A.Timeout); }, \
  [](const Args& A, Outputs& O) { return nq_##stem(A.Addr, &O.U16, A.Timeout); }}
#define HX_GET32(stem) {"nq_" #stem "_ex", Family::Register, Output::U32, \
  [](void* H, const Args& A, Outputs& O) { return nq_##stem##_ex(H, A.Addr, &O.U32, A.Timeout); }, \
  [](const Args& A, Outputs& O) { return nq_##stem(A.Addr, &O.U32, A.Timeout); }}
#define HX_CMD(stem)   {"nq_" #stem "_ex", Family::Register, Output::None, \
  [](void* H, const Args& A, Outputs&) { return nq_##stem##_ex(H, A.Addr, A.Timeout); }, \
  [](const Args& A, Outputs&) { return nq_##stem(A.Addr, A.Timeout); }}
// clang-format on

inline const std::array<Export, 81>& All() {
  using namespace status_sets;
  static const std::array<Export, 81> Table = {{
      // ---- Open and close
      {"nq_closedevice_ex", Family::Close, Output::None,
       [](void* H, const Args&, Outputs&) { return nq_closedevice_ex(H); },
       [](const Args&, Outputs&) { return nq_closedevice(); }},

      // ---- The pipe and stream settings
      {"nq_getpipe_ex", Family::PipeRead, Output::DwRead,
       [](void* H, const Args& A, Outputs& O) {
         return nq_getpipe_ex(H, A.NullBuffer ? nullptr : O.Data, A.ToRead, &O.DwRead);
       },
       [](const Args& A, Outputs& O) {
         // The count result stands for the handle form's count output.
         const std::int32_t R = nq_getpipe(A.NullBuffer ? nullptr : O.Data, A.ToRead);
         O.DwRead = R < 0 ? 0 : static_cast<std::uint32_t>(R);
         return R < 0 ? R : 0;
       }},
      {"nq_waitforpipe_ex", Family::PipeWait, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_waitforpipe_ex(H, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_waitforpipe(A.Timeout); }},
      {"nq_waitforpipecount_ex", Family::PipeWaitCount, Output::I32,
       [](void* H, const Args& A, Outputs& O) { return nq_waitforpipecount_ex(H, A.Count, &O.I32, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_waitforpipecount(A.Count, &O.I32, A.Timeout); }},
      {"nq_getfps_ex", Family::Value, Output::None, [](void* H, const Args&, Outputs&) { return nq_getfps_ex(H); },
       [](const Args&, Outputs&) { return static_cast<std::int32_t>(nq_getfps()); }},
      {"nq_seteptimeout_ex", Family::SetEpTimeout, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_seteptimeout_ex(H, A.EpTimeout); }, nullptr},
      {"nq_geteptimeout_ex", Family::Lease, Output::U32,
       [](void* H, const Args&, Outputs& O) { return nq_geteptimeout_ex(H, &O.U32); }, nullptr},
      {"nq_setthreadpriority_ex", Family::SetPriority, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_setthreadpriority_ex(H, A.Priority); }, nullptr},
      {"nq_getthreadpriority_ex", Family::Lease, Output::I32,
       [](void* H, const Args&, Outputs& O) { return nq_getthreadpriority_ex(H, &O.I32); }, nullptr},
      {"nq_getpacketlength_ex", Family::PacketLength, Output::U32,
       [](void* H, const Args& A, Outputs& O) { return nq_getpacketlength_ex(H, &O.U32, A.Timeout); },
       [](const Args& A, Outputs& O) {
         // Starts from what the output held, so that a failure must clear it.
         std::int32_t Length = static_cast<std::int32_t>(O.U32);
         const std::int32_t R = nq_getpacketlength(&Length, A.Timeout);
         O.U32 = static_cast<std::uint32_t>(Length);
         return R;
       }},

      // ---- Micro-controller settings and I2C pass-through
      {"nq_customfirmware_ex", Family::VendorRead, Output::U32,
       [](void* H, const Args& A, Outputs& O) { return nq_customfirmware_ex(H, &O.U32, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_customfirmware(&O.U32, A.Timeout); }},
      {"nq_setcfg1_ex", Family::VendorWrite, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_setcfg1_ex(H, A.Byte, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_setcfg1(A.Byte, A.Timeout); }},
      {"nq_getcfg1_ex", Family::VendorRead, Output::U8,
       [](void* H, const Args& A, Outputs& O) { return nq_getcfg1_ex(H, &O.U8, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_getcfg1(&O.U8, A.Timeout); }},
      {"nq_i2cread1byte_ex", Family::Register, Output::U8,
       [](void* H, const Args& A, Outputs& O) { return nq_i2cread1byte_ex(H, A.Addr, A.Reg, &O.U8, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_i2cread1byte(A.Addr, A.Reg, &O.U8, A.Timeout); }},
      {"nq_i2cread2bytes_ex", Family::Register, Output::U16,
       [](void* H, const Args& A, Outputs& O) { return nq_i2cread2bytes_ex(H, A.Addr, A.Reg, &O.U16, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_i2cread2bytes(A.Addr, A.Reg, &O.U16, A.Timeout); }},
      {"nq_i2cread4bytes_ex", Family::Register, Output::U32,
       [](void* H, const Args& A, Outputs& O) { return nq_i2cread4bytes_ex(H, A.Addr, A.Reg, &O.U32, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_i2cread4bytes(A.Addr, A.Reg, &O.U32, A.Timeout); }},
      {"nq_i2cwrite1byte_ex", Family::Register, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_i2cwrite1byte_ex(H, A.Addr, A.Reg, A.Byte, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_i2cwrite1byte(A.Addr, A.Reg, A.Byte, A.Timeout); }},
      {"nq_i2cwrite2bytes_ex", Family::Register, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_i2cwrite2bytes_ex(H, A.Addr, A.Reg, A.Word1, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_i2cwrite2bytes(A.Addr, A.Reg, A.Word1, A.Timeout); }},
      {"nq_i2cwrite4bytes_ex", Family::Register, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_i2cwrite4bytes_ex(H, A.Addr, A.Reg, A.Dword1, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_i2cwrite4bytes(A.Addr, A.Reg, A.Dword1, A.Timeout); }},
      {"nq_i2cwritecmd_ex", Family::Register, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_i2cwritecmd_ex(H, A.Addr, A.Reg, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_i2cwritecmd(A.Addr, A.Reg, A.Timeout); }},
      {"nq_readi2c_ex", Family::RawI2c, Output::WLength,
       [](void* H, const Args& A, Outputs& O) {
         O.WLength = A.RawLength;
         return nq_readi2c_ex(H, A.Addr, detail::ReadTarget(O), &O.WLength, A.Timeout);
       },
       [](const Args& A, Outputs& O) {
         O.WLength = A.RawLength;
         return nq_readi2c(A.Addr, detail::ReadTarget(O), &O.WLength, A.Timeout);
       }},
      {"nq_writei2c_ex", Family::RawI2c, Output::None,
       [](void* H, const Args& A, Outputs&) {
         return nq_writei2c_ex(H, A.Addr, detail::WritePayload(), A.RawLength, A.Timeout);
       },
       [](const Args& A, Outputs&) { return nq_writei2c(A.Addr, detail::WritePayload(), A.RawLength, A.Timeout); }},
      {"nq_readi2c_ext_ex", Family::RawI2c, Output::WLength,
       [](void* H, const Args& A, Outputs& O) {
         O.WLength = A.RawLength;
         return nq_readi2c_ext_ex(H, A.Addr, detail::ReadTarget(O), &O.WLength, A.Timeout);
       },
       [](const Args& A, Outputs& O) {
         O.WLength = A.RawLength;
         return nq_readi2c_ext(A.Addr, detail::ReadTarget(O), &O.WLength, A.Timeout);
       }},
      {"nq_writei2c_ext_ex", Family::RawI2c, Output::None,
       [](void* H, const Args& A, Outputs&) {
         return nq_writei2c_ext_ex(H, A.Addr, detail::WritePayload(), A.RawLength, A.Timeout);
       },
       [](const Args& A, Outputs&) {
         return nq_writei2c_ext(A.Addr, detail::WritePayload(), A.RawLength, A.Timeout);
       }},
      {"nq_setslaveaddress_ex", Family::Register, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_setslaveaddress_ex(H, A.Addr, A.Byte, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_setslaveaddress(A.Addr, A.Byte, A.Timeout); }},
      {"nq_getslaveaddress_ex", Family::Register, Output::U8,
       [](void* H, const Args& A, Outputs& O) { return nq_getslaveaddress_ex(H, A.Addr, &O.U8, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_getslaveaddress(A.Addr, &O.U8, A.Timeout); }},
      HX_CMD(saveslaveaddress),
      {"nq_setmuxchannel_ex", Family::Register, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_setmuxchannel_ex(H, A.Mux, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_setmuxchannel(A.Mux, A.Timeout); }},
      {"nq_getmuxchannel_ex", Family::Register, Output::Mux,
       [](void* H, const Args& A, Outputs& O) { return nq_getmuxchannel_ex(H, &O.Mux, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_getmuxchannel(&O.Mux, A.Timeout); }},

      // ---- Controller registers
      HX_SET8(setstate, Family::Register), HX_GET8(getstate), HX_GET8(getctgstate),
      HX_SET8(setmodeconfig, Family::Register), HX_GET8(getmodeconfig),
      HX_SET8(setifconfig, Family::Register), HX_GET8(getifconfig),
      HX_SET32(setsthigh, Family::Register), HX_GET32(getsthigh),
      HX_SET32(setstlow, Family::Register), HX_GET32(getstlow),
      {"nq_setstpulse_ex", Family::Register, Output::None,
       [](void* H, const Args& A, Outputs&) { return nq_setstpulse_ex(H, A.Addr, A.Dword1, A.Dword2, A.Timeout); },
       [](const Args& A, Outputs&) { return nq_setstpulse(A.Addr, A.Dword1, A.Dword2, A.Timeout); }},
      {"nq_getstpulse_ex", Family::Register, Output::U32Pair,
       [](void* H, const Args& A, Outputs& O) { return nq_getstpulse_ex(H, A.Addr, &O.U32, &O.U32b, A.Timeout); },
       [](const Args& A, Outputs& O) { return nq_getstpulse(A.Addr, &O.U32, &O.U32b, A.Timeout); }},
      HX_SET16(setlinesperframe, Family::Register), HX_GET16(getlinesperframe),
      HX_SET32(setquadcount, Family::Register), HX_GET32(getquadcount),
      HX_SET32(setsofttriggertime, Family::Register), HX_GET32(getsofttriggertime),
      HX_SET32(settriggerdelay, Family::Register), HX_GET32(gettriggerdelay),
      HX_SET32(settriggerwidth, Family::Register), HX_GET32(gettriggerwidth),
      HX_SET16(setpixelcount, Family::Register), HX_GET16(getpixelcount),
      HX_SET8(setedgedelay, Family::Register), HX_GET8(getedgedelay),
      HX_SET8(setadcvref, Family::Register), HX_GET8(getadcvref),
      HX_SET8(setadcgain, Family::Register), HX_GET8(getadcgain),
      HX_SET16(setadcoffset, Family::Register), HX_GET16(getadcoffset),
      HX_SET16(setadcbias, Family::Register), HX_GET16(getadcbias),
      HX_GET16(getgainmult), HX_GET16(getgaindiv),
      HX_GET8(getinitstatus), HX_GET8(getcomresult),
      HX_GET16(gethw1id), HX_GET16(gethw1version), HX_GET16(gethw2version), HX_GET16(getmcuversion),
      HX_GET16(getctgversion),
      HX_CMD(hw_reset), HX_CMD(updateparam), HX_CMD(savesettings), HX_CMD(reloadsettings), HX_CMD(resetsettings),
      HX_CMD(suspend), HX_CMD(resume),
      {"nq_hwsetparam_ex", Family::HwParam, Output::None,
       [](void* H, const Args& A, Outputs&) {
         return nq_hwsetparam_ex(H, A.Addr, A.HwType, A.Word1, A.Word2, A.Word3, A.Timeout);
       },
       [](const Args& A, Outputs&) {
         return static_cast<std::int32_t>(nq_hwsetparam(A.Addr, A.HwType, A.Word1, A.Word2, A.Word3));
       }},
  }};
  return Table;
}

// Outputs that hold values no successful or failed call leaves there, so
// that whatever a call writes, or fails to clear, shows.
inline Outputs Sentinels(std::uint8_t* Data, std::uint32_t DataSize) {
  Outputs O;
  O.U8 = 0x5A;
  O.Mux = 0x5A;
  O.U16 = 0x5A5A;
  O.U32 = O.U32b = 0x5A5A5A5Au;
  O.I32 = 0x5A5A5A5A;
  O.WLength = 0x5A5A;
  O.DwRead = 0x5A5A5A5Au;
  O.Data = Data;
  O.DataSize = DataSize;
  return O;
}

// What is wrong with the outputs of a call that returned Status, or nullptr.
// After a failure every output holds its cleared value: 0, the channel -1;
// only a count wait that timed out, or met a lost module (-4), reports the
// bytes stored, and after a timeout those are fewer than it waited for. After
// a success: the channel is 0 or 1, a raw read got at most what it asked for,
// a count wait saw at least its count, a read took what it asked for, a
// priority is 0 to 2, and an endpoint timeout or a packet length is not 0.
inline const char* OutputProblem(const Export& E, const Args& A, std::int32_t Status, const Outputs& O) {
  const bool CountWait = E.Fam == Family::PipeWaitCount;
  if (Status == 0) {
    switch (E.Out) {
      case Output::Mux: return O.Mux == 0 || O.Mux == 1 ? nullptr : "a channel other than 0 or 1";
      case Output::WLength: return O.WLength <= A.RawLength ? nullptr : "more bytes than asked";
      case Output::I32:
        if (CountWait) return O.I32 >= A.Count ? nullptr : "fewer bytes stored than waited for";
        return O.I32 >= 0 && O.I32 <= 2 ? nullptr : "a priority other than 0 to 2";
      case Output::DwRead:
        return A.NullBuffer || A.ToRead == 0 || O.DwRead == A.ToRead ? nullptr : "another amount than asked";
      case Output::U32:
        if (E.Fam == Family::Lease || E.Fam == Family::PacketLength) return O.U32 != 0 ? nullptr : "0";
        return nullptr;
      default: return nullptr;
    }
  }
  bool Cleared = true;
  switch (E.Out) {
    case Output::None: break;
    case Output::U8: Cleared = O.U8 == 0; break;
    case Output::U16: Cleared = O.U16 == 0; break;
    case Output::U32: Cleared = O.U32 == 0; break;
    case Output::U32Pair: Cleared = O.U32 == 0 && O.U32b == 0; break;
    case Output::I32:
      if (CountWait && Status == static_cast<std::int32_t>(NQ_ERR_TIMEOUT)) {
        return O.I32 >= 0 && O.I32 < A.Count ? nullptr : "a timed-out wait reports its count reached";
      }
      Cleared = O.I32 == 0 || (CountWait && Status == -4 && O.I32 > 0);
      break;
    case Output::Mux: Cleared = O.Mux == -1; break;
    case Output::WLength: Cleared = O.WLength == 0; break;
    case Output::DwRead: Cleared = O.DwRead == 0; break;
  }
  return Cleared ? nullptr : "an output not cleared after a failure";
}

#undef HX_SET8
#undef HX_SET16
#undef HX_SET32
#undef HX_GET8
#undef HX_GET16
#undef HX_GET32
#undef HX_CMD

}  // namespace handle_exports
