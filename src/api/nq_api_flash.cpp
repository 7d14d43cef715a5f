// Flash images, the PS word and the reboot of the module's micro-controller.
//
// Each call is one vendor request that the micro-controller serves itself, on
// the default device and with the fixed control timeout. Most flash requests
// are followed by a read of the micro-controller's last-return value, which is
// 0 when the request succeeded. Every call first compares its access code with
// the library's own and does nothing at all when they differ.
#include <atomic>
#include <cstdint>

#include "api/nq_api.h"
#include "api/nq_api_state.h"
#include "core/nq_constants.h"
#include "core/nq_device.h"
#include "core/nq_i2c.h"

namespace {

// The access code that unlocks these calls. It is the device-record magic word
// and stays inside the library.
constexpr std::uint32_t MAGIC_NUM = 0x9F0E2CA7u;
static_assert(MAGIC_NUM == NQ_DEVICE_MAGIC, "the access code is the device-record magic word");

// Largest image page; a page has 1 to 64 data bytes.
constexpr std::uint16_t FLASH_MAX_VALID_LENGTH = 64;

constexpr std::uint32_t kFlashTimeout = DEFAULT_CONTROL_TRANSFER_TIMEOUT;

TNQStatus CheckFlashMagic(std::uint32_t DwArg) noexcept {
  return DwArg == MAGIC_NUM ? NQ_OK : NQ_ERR_FLASH_SECURITY;
}

// The device of one call is the default device as the call starts, leased
// for the whole call (TNQDefaultDeviceLease), so that a request and its
// read-back go to the same module; without one it is null, which every call
// refuses.

// One 4-byte vendor IN request answered little-endian. Value is 0 unless the
// reply has exactly 4 bytes; any other length gives BadLenError.
TNQStatus FlashReadDword(PNQDevice Dev, std::uint8_t Request, std::uint32_t& Value, TNQStatus BadLenError) noexcept {
  Value = 0;
  std::uint8_t Reply[4] = {0, 0, 0, 0};
  std::uint16_t Length = sizeof Reply;
  if (!IsOpenDeviceHandle(Dev)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  const TNQStatus Status = CoreVendorRead(Dev, Request, 0, 0, Reply, Length, kFlashTimeout);
  if (Status != NQ_OK) {
    return Status;
  }
  if (Length != sizeof Reply) {
    return BadLenError;
  }
  Value = static_cast<std::uint32_t>(Reply[0]) | static_cast<std::uint32_t>(Reply[1]) << 8 |
          static_cast<std::uint32_t>(Reply[2]) << 16 | static_cast<std::uint32_t>(Reply[3]) << 24;
  return NQ_OK;
}

// The last-return value into LErr; -1 after any failure.
TNQStatus FlashGetLastError(PNQDevice Dev, std::int32_t& LErr) noexcept {
  LErr = -1;
  std::uint32_t Word = 0;
  const TNQStatus Status = FlashReadDword(Dev, VR_FLASH_LASTRETURNVALUE, Word, NQ_ERROR_FLASH_LASTERR_LEN);
  if (Status == NQ_OK) {
    LErr = static_cast<std::int32_t>(Word);
  }
  return Status;
}

// One vendor OUT request, then the read-back of its last-return value: a
// failed read-back reports its own status, a non-zero value FlashError. The
// two are separate control sequences.
TNQStatus FlashWriteChecked(PNQDevice Dev, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                            const void* Buffer, std::uint16_t Length, TNQStatus FlashError) noexcept {
  if (!IsOpenDeviceHandle(Dev)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  const TNQStatus Status = CoreVendorWrite(Dev, Request, Value, Index, Buffer, Length, kFlashTimeout);
  if (Status != NQ_OK) {
    return Status;
  }
  std::int32_t LastReturn = -1;
  const TNQStatus ReadBack = FlashGetLastError(Dev, LastReturn);
  if (ReadBack != NQ_OK) {
    return ReadBack;
  }
  return LastReturn != 0 ? FlashError : NQ_OK;
}

// One vendor OUT request without data and without read-back.
TNQStatus FlashWritePlain(PNQDevice Dev, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index) noexcept {
  if (!IsOpenDeviceHandle(Dev)) {
    return NQ_ERR_INVALID_HANDLE;
  }
  return CoreVendorWrite(Dev, Request, Value, Index, nullptr, 0, kFlashTimeout);
}

// A flash command without data: the request, then its read-back.
TNQStatus FlashCommand(std::uint32_t DwArg, std::uint8_t Request, TNQStatus FlashError) noexcept {
  const TNQStatus Access = CheckFlashMagic(DwArg);
  if (Access != NQ_OK) {
    return Access;
  }
  const TNQDefaultDeviceLease Default(false);
  return FlashWriteChecked(Default.Device(), Request, 0, 0, nullptr, 0, FlashError);
}

// A 4-byte read into the caller's Out, which is 0 after any failure. A null
// Out is refused before anything is sent.
TNQStatus FlashQuery(std::uint32_t DwArg, std::uint8_t Request, std::uint32_t* Out, TNQStatus BadLenError) noexcept {
  const TNQStatus Access = CheckFlashMagic(DwArg);
  if (Access != NQ_OK) {
    return Access;
  }
  if (Out == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  const TNQDefaultDeviceLease Default(false);
  return FlashReadDword(Default.Device(), Request, *Out, BadLenError);
}

}  // namespace

extern "C" {

NQ_API std::uint32_t nq_flerr(std::uint32_t dwarg, std::int32_t* lerr) {
  const TNQStatus Access = CheckFlashMagic(dwarg);
  if (Access != NQ_OK) {
    return Access;
  }
  if (lerr == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  const TNQDefaultDeviceLease Default(false);
  return FlashGetLastError(Default.Device(), *lerr);
}

NQ_API std::uint32_t nq_flconnect(std::uint32_t dwarg) {
  return FlashCommand(dwarg, VR_FLASH_CONNECT, NQ_ERROR_FLASH_CONNECT);
}

NQ_API std::uint32_t nq_fldisconnect(std::uint32_t dwarg) {
  return FlashCommand(dwarg, VR_FLASH_DISCONNECT, NQ_ERROR_FLASH_DISCONNECT);
}

NQ_API std::uint32_t nq_flfilesize(std::uint32_t dwarg, std::uint32_t fsize) {
  const TNQStatus Access = CheckFlashMagic(dwarg);
  if (Access != NQ_OK) {
    return Access;
  }
  // The upper half of the size travels in wValue, the lower half in wIndex.
  const TNQDefaultDeviceLease Default(false);
  return FlashWritePlain(Default.Device(), VR_FLASH_FILE_SIZE, static_cast<std::uint16_t>(fsize >> 16),
                         static_cast<std::uint16_t>(fsize & 0xFFFFu));
}

NQ_API std::uint32_t nq_flpagesize(std::uint32_t dwarg, std::uint32_t* psize) {
  return FlashQuery(dwarg, VR_FLASH_PAGE_SIZE, psize, NQ_ERROR_FLASH_PAGESIZE_LEN);
}

NQ_API std::uint32_t nq_flfactoryimage(std::uint32_t dwarg) {
  return FlashCommand(dwarg, VR_FLASH_FACTORYIMAGE, NQ_ERROR_FLASH_FACTORYIMAGE);
}

NQ_API std::uint32_t nq_flnextimage(std::uint32_t dwarg) {
  return FlashCommand(dwarg, VR_FLASH_NEXTBOOTIMAGE, NQ_ERROR_FLASH_BOOTIMAGE);
}

NQ_API std::uint32_t nq_flendwriteimage(std::uint32_t dwarg) {
  return FlashCommand(dwarg, VR_FLASH_ENDWRITEIMAGE, NQ_ERROR_FLASH_ENDWRITEIMAGE);
}

NQ_API std::uint32_t nq_fladdimage(std::uint32_t dwarg) {
  return FlashCommand(dwarg, VR_FLASH_STARTIMAGEADD, NQ_ERROR_FLASH_STARTIMAGEADD);
}

NQ_API std::uint32_t nq_flreplaceimage(std::uint32_t dwarg) {
  return FlashCommand(dwarg, VR_FLASH_STARTIMAGEREPLACE, NQ_ERROR_FLASH_STARTIMAGEREPLACE);
}

NQ_API std::uint32_t nq_flwriteimage(std::uint32_t dwarg, std::uint16_t wstate, std::uint16_t windex,
                                     std::uint16_t wlength, const void* pbuf) {
  const TNQStatus Access = CheckFlashMagic(dwarg);
  if (Access != NQ_OK) {
    return Access;
  }
  if (wlength == 0 || wlength > FLASH_MAX_VALID_LENGTH) {
    return NQ_ERR_INVALID_DATALEN;
  }
  // Only bit 0 of the state is sent. A null pbuf is refused by the transfer
  // itself before anything reaches the module, and no read-back follows.
  const TNQDefaultDeviceLease Default(false);
  return FlashWriteChecked(Default.Device(), VR_FLASH_WRITEIMAGEPAGE, static_cast<std::uint16_t>(wstate & 1u), windex,
                           pbuf, wlength, NQ_ERROR_FLASH_WRITEIMAGEPAGE);
}

NQ_API std::uint32_t nq_getps(std::uint32_t dwarg, std::uint32_t* ps) {
  // A reply of the wrong length reports the page-size length code.
  return FlashQuery(dwarg, VR_GETPS, ps, NQ_ERROR_FLASH_PAGESIZE_LEN);
}

NQ_API std::uint32_t nq_rebootcpu(std::uint32_t dwarg) {
  const TNQStatus Access = CheckFlashMagic(dwarg);
  if (Access != NQ_OK) {
    return Access;
  }
  // The library keeps the default device registered and open afterwards.
  const TNQDefaultDeviceLease Default(false);
  return FlashWritePlain(Default.Device(), VR_CPU_REBOOT, 0, 0);
}

}  // extern "C"
