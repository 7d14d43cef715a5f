/*
 * Turns status codes into name texts and tests two libusb outcomes. NqErrorString sorts a code by
 * its signed value into zero, positive, libusb's small negatives or the library's own codes from
 * -10000 down. It then looks the code up by linear search in one of two constant tables. A code
 * missing from its table gets an UNKNOWN name.
 */
#include "core/nq_errors.h"

#include <array>
#include <string_view>

namespace {

struct TNamedCode {
  TNQStatus Code;
  std::string_view Name;
};

// Stringizes the argument, so each entry's name is exactly the spelling of the constant.
#define NQ_NAMED(code) TNamedCode{code, #code}

// The size must match the entries; more than 34 initializers fail to compile. NQ_OK is named
// SUCCESS by hand rather than through the macro.
constexpr std::array<TNamedCode, 34> kLibraryCodes{{
    {NQ_OK, "SUCCESS"},
    NQ_NAMED(NQ_ERR_NO_DEVICES_ATTACHED),
    NQ_NAMED(NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE),
    NQ_NAMED(NQ_ERR_SERIAL_NUM_NOT_FOUND),
    NQ_NAMED(NQ_ERR_INVALID_HANDLE),
    NQ_NAMED(NQ_ERR_DEVICE_ACTIVE),
    NQ_NAMED(NQ_ERR_CONTROL_TRANSFER),
    NQ_NAMED(NQ_ERR_TIMEOUT),
    NQ_NAMED(NQ_ERR_DEVICE_ALREADY_OPEN),
    NQ_NAMED(NQ_ERR_NOT_IMPLEMENTED),
    NQ_NAMED(NQ_ERR_ALLOCATE_THREADPARAM_MEM),
    NQ_NAMED(NQ_ERR_PATH_INVALID_HANDLE),
    NQ_NAMED(NQ_ERR_INVALID_DATALEN),
    NQ_NAMED(NQ_ERR_I2C_NACK),
    NQ_NAMED(NQ_ERR_I2C_ERROR),
    NQ_NAMED(NQ_ERR_I2C_UNKNOWN),
    NQ_NAMED(NQ_ERR_I2C_MUX_DISABLED),
    NQ_NAMED(NQ_ERR_INVALID_PACKETLENGTH),
    NQ_NAMED(NQ_ERR_CMD_NOT_SUPPORTED),
    NQ_NAMED(NQ_ERR_PIPE_CANCELLED),
    NQ_NAMED(NQ_ERR_INVALID_TIMEOUT),
    NQ_NAMED(NQ_ERR_INVALID_THREAD_PRIORITY),
    NQ_NAMED(NQ_ERR_THREAD_PRIORITY_FAILED),
    NQ_NAMED(NQ_ERROR_FLASH_LASTERR_LEN),
    NQ_NAMED(NQ_ERROR_FLASH_CONNECT),
    NQ_NAMED(NQ_ERROR_FLASH_DISCONNECT),
    NQ_NAMED(NQ_ERROR_FLASH_PAGESIZE_LEN),
    NQ_NAMED(NQ_ERROR_FLASH_FACTORYIMAGE),
    NQ_NAMED(NQ_ERROR_FLASH_BOOTIMAGE),
    NQ_NAMED(NQ_ERROR_FLASH_ENDWRITEIMAGE),
    NQ_NAMED(NQ_ERROR_FLASH_STARTIMAGEADD),
    NQ_NAMED(NQ_ERROR_FLASH_STARTIMAGEREPLACE),
    NQ_NAMED(NQ_ERROR_FLASH_WRITEIMAGEPAGE),
    NQ_NAMED(NQ_ERR_FLASH_SECURITY),
}};

#undef NQ_NAMED

struct TLibUsbCode {
  std::int32_t Code;
  std::string_view Name;
};

constexpr std::array<TLibUsbCode, 13> kLibUsbCodes{{
    {-1, "LIBUSB_ERROR_IO"},
    {-2, "LIBUSB_ERROR_INVALID_PARAM"},
    {-3, "LIBUSB_ERROR_ACCESS"},
    {-4, "LIBUSB_ERROR_NO_DEVICE"},
    {-5, "LIBUSB_ERROR_NOT_FOUND"},
    {-6, "LIBUSB_ERROR_BUSY"},
    {-7, "LIBUSB_ERROR_TIMEOUT"},
    {-8, "LIBUSB_ERROR_OVERFLOW"},
    {-9, "LIBUSB_ERROR_PIPE"},
    {-10, "LIBUSB_ERROR_INTERRUPTED"},
    {-11, "LIBUSB_ERROR_NO_MEM"},
    {-12, "LIBUSB_ERROR_NOT_SUPPORTED"},
    {-99, "LIBUSB_ERROR_OTHER"},
}};

// Compared as raw bit patterns: 0xFFFFFFFC read as a signed 32-bit value is -4.
constexpr TNQStatus kLibUsbNoDevice = 0xFFFFFFFCu;  // libusb's -4
constexpr TNQStatus kLibUsbNoMem = 0xFFFFFFF5u;     // libusb's -11

}  // namespace

std::string LibraryErrorName(TNQStatus err) {
  for (const auto& entry : kLibraryCodes) {
    // The first matching entry wins; each code appears once.
    if (entry.Code == err) return std::string(entry.Name);
  }
  return "NQ_ERR_UNKNOWN";
}

std::string LibUsbErrorName(std::int32_t err) {
  for (const auto& entry : kLibUsbCodes) {
    if (entry.Code == err) return std::string(entry.Name);
  }
  return "LIBUSB_ERROR_UNKNOWN";
}

std::string NqErrorString(TNQStatus err) {
  // Reinterprets the bit pattern as signed, e.g. NQ_ERR_TIMEOUT 0xFFFFD8E9 becomes -10007.
  const auto s = static_cast<std::int32_t>(err);
  if (s == 0) return "SUCCESS";
  const std::string decimal = " (" + std::to_string(s) + ")";
  if (s > 0) return "UNKNOWN_ERROR" + decimal;
  // -1 through -9999 are read as libusb codes: 0xFFFFFFFC gives "LIBUSB_ERROR_NO_DEVICE (-4)", and
  // an unlisted -50 gives "LIBUSB_ERROR_UNKNOWN (-50)". -10000 and below fall to the library
  // table, so -10007 gives "NQ_ERR_TIMEOUT (-10007)".
  if (s > -10000) return LibUsbErrorName(s) + decimal;
  return LibraryErrorName(err) + decimal;
}

bool NqErrorIsDeviceDisconnected(TNQStatus err) { return err == kLibUsbNoDevice; }

bool NqErrorIsOutOfTransferMemory(TNQStatus err) { return err == kLibUsbNoMem; }
