// Status codes of the library, their names and texts.
#pragma once

#include <cstdint>
#include <string>

using TNQStatus = std::uint32_t;

// Success and the library's own failures. Each failure is the two's-complement
// bit pattern of a negative number from -10001 to -10201.
inline constexpr TNQStatus NQ_OK = 0x00000000u;
inline constexpr TNQStatus NQ_ERR_NO_DEVICES_ATTACHED = 0xFFFFD8EFu;        // -10001
inline constexpr TNQStatus NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE = 0xFFFFD8EEu;  // -10002
inline constexpr TNQStatus NQ_ERR_SERIAL_NUM_NOT_FOUND = 0xFFFFD8EDu;       // -10003
inline constexpr TNQStatus NQ_ERR_INVALID_HANDLE = 0xFFFFD8ECu;             // -10004
inline constexpr TNQStatus NQ_ERR_DEVICE_ACTIVE = 0xFFFFD8EBu;              // -10005
inline constexpr TNQStatus NQ_ERR_CONTROL_TRANSFER = 0xFFFFD8EAu;           // -10006
inline constexpr TNQStatus NQ_ERR_TIMEOUT = 0xFFFFD8E9u;                    // -10007
inline constexpr TNQStatus NQ_ERR_DEVICE_ALREADY_OPEN = 0xFFFFD8E8u;        // -10008
inline constexpr TNQStatus NQ_ERR_NOT_IMPLEMENTED = 0xFFFFD8E7u;            // -10009
inline constexpr TNQStatus NQ_ERR_ALLOCATE_THREADPARAM_MEM = 0xFFFFD8E6u;   // -10010
inline constexpr TNQStatus NQ_ERR_PATH_INVALID_HANDLE = 0xFFFFD8E4u;        // -10012
inline constexpr TNQStatus NQ_ERR_INVALID_DATALEN = 0xFFFFD8BDu;            // -10051
inline constexpr TNQStatus NQ_ERR_I2C_NACK = 0xFFFFD8BCu;                   // -10052
inline constexpr TNQStatus NQ_ERR_I2C_ERROR = 0xFFFFD8BBu;                  // -10053
inline constexpr TNQStatus NQ_ERR_I2C_UNKNOWN = 0xFFFFD8BAu;                // -10054
inline constexpr TNQStatus NQ_ERR_I2C_MUX_DISABLED = 0xFFFFD8B9u;          // -10055
inline constexpr TNQStatus NQ_ERR_INVALID_PACKETLENGTH = 0xFFFFD8B8u;       // -10056
inline constexpr TNQStatus NQ_ERR_CMD_NOT_SUPPORTED = 0xFFFFD8B7u;          // -10057
inline constexpr TNQStatus NQ_ERR_PIPE_CANCELLED = 0xFFFFD8B6u;             // -10058
inline constexpr TNQStatus NQ_ERR_INVALID_TIMEOUT = 0xFFFFD8B5u;            // -10059
inline constexpr TNQStatus NQ_ERR_INVALID_THREAD_PRIORITY = 0xFFFFD8B4u;    // -10060
inline constexpr TNQStatus NQ_ERR_THREAD_PRIORITY_FAILED = 0xFFFFD8B3u;     // -10061
inline constexpr TNQStatus NQ_ERROR_FLASH_LASTERR_LEN = 0xFFFFD88Cu;        // -10100
inline constexpr TNQStatus NQ_ERROR_FLASH_CONNECT = 0xFFFFD88Bu;            // -10101
inline constexpr TNQStatus NQ_ERROR_FLASH_DISCONNECT = 0xFFFFD88Au;         // -10102
inline constexpr TNQStatus NQ_ERROR_FLASH_PAGESIZE_LEN = 0xFFFFD889u;       // -10103
inline constexpr TNQStatus NQ_ERROR_FLASH_FACTORYIMAGE = 0xFFFFD888u;       // -10104
inline constexpr TNQStatus NQ_ERROR_FLASH_BOOTIMAGE = 0xFFFFD887u;          // -10105
inline constexpr TNQStatus NQ_ERROR_FLASH_ENDWRITEIMAGE = 0xFFFFD886u;      // -10106
inline constexpr TNQStatus NQ_ERROR_FLASH_STARTIMAGEADD = 0xFFFFD885u;      // -10107
inline constexpr TNQStatus NQ_ERROR_FLASH_STARTIMAGEREPLACE = 0xFFFFD884u;  // -10108
inline constexpr TNQStatus NQ_ERROR_FLASH_WRITEIMAGEPAGE = 0xFFFFD883u;     // -10109
inline constexpr TNQStatus NQ_ERR_FLASH_SECURITY = 0xFFFFD827u;             // -10201

// Name text of a library status code; "NQ_ERR_UNKNOWN" for anything else.
std::string LibraryErrorName(TNQStatus err);
// Name text of a libusb-1.0 error code; "LIBUSB_ERROR_UNKNOWN" for anything else.
std::string LibUsbErrorName(std::int32_t err);
// Text of any status code, e.g. "NQ_ERR_TIMEOUT (-10007)".
std::string NqErrorString(TNQStatus err);
// True only for libusb's "no device" code (-4): the module was unplugged.
bool NqErrorIsDeviceDisconnected(TNQStatus err);
// True only for libusb's "insufficient memory" code (-11): a transfer was
// refused for want of memory, such as the system's limit on the memory of
// all USB transfers in flight.
bool NqErrorIsOutOfTransferMemory(TNQStatus err);
