/*
 * orvena: USB camera modules for Linux host programs.
 *
 * A flat C interface. Every call but nq_initialize returns a status code or a
 * value; strings are returned as pointers into buffers of the calling thread
 * that stay valid until the same thread asks for the same kind of string
 * again. Functions whose name ends in _ex take a device handle; the ones
 * without it act on the default device, the one opened by
 * nq_opendevicebyindex or nq_opendevicebyserial.
 *
 * Status codes: 0 (NQ_OK) is success, every failure is negative when read as
 * a signed 32-bit number. Functions that return an unsigned 32-bit status
 * carry the same bits. nq_geterrorstring describes any code.
 */
#ifndef ORVENA_H
#define ORVENA_H

#include <stdint.h>

#if defined(__GNUC__)
#define NQ_API __attribute__((visibility("default")))
#else
#define NQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own code defines these itself. */
#ifndef ORVENA_BUILDING_LIBRARY

/* Status codes. libusb-1.0's negative codes also reach the caller unchanged,
   but for its timeout, which is NQ_ERR_TIMEOUT. */
enum {
  NQ_OK = 0,
  NQ_ERR_NO_DEVICES_ATTACHED = -10001,
  NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE = -10002,
  NQ_ERR_SERIAL_NUM_NOT_FOUND = -10003,
  NQ_ERR_INVALID_HANDLE = -10004,
  NQ_ERR_DEVICE_ACTIVE = -10005,
  NQ_ERR_CONTROL_TRANSFER = -10006,
  NQ_ERR_TIMEOUT = -10007,
  NQ_ERR_DEVICE_ALREADY_OPEN = -10008,
  NQ_ERR_NOT_IMPLEMENTED = -10009,
  NQ_ERR_ALLOCATE_THREADPARAM_MEM = -10010,
  NQ_ERR_PATH_INVALID_HANDLE = -10012,
  NQ_ERR_INVALID_DATALEN = -10051,
  NQ_ERR_I2C_NACK = -10052,
  NQ_ERR_I2C_ERROR = -10053,
  NQ_ERR_I2C_UNKNOWN = -10054,
  NQ_ERR_I2C_MUX_DISABLED = -10055,
  NQ_ERR_INVALID_PACKETLENGTH = -10056,
  NQ_ERR_CMD_NOT_SUPPORTED = -10057,
  NQ_ERR_PIPE_CANCELLED = -10058,
  NQ_ERR_INVALID_TIMEOUT = -10059,
  NQ_ERR_INVALID_THREAD_PRIORITY = -10060,
  NQ_ERR_THREAD_PRIORITY_FAILED = -10061,
  NQ_ERROR_FLASH_LASTERR_LEN = -10100,
  NQ_ERROR_FLASH_CONNECT = -10101,
  NQ_ERROR_FLASH_DISCONNECT = -10102,
  NQ_ERROR_FLASH_PAGESIZE_LEN = -10103,
  NQ_ERROR_FLASH_FACTORYIMAGE = -10104,
  NQ_ERROR_FLASH_BOOTIMAGE = -10105,
  NQ_ERROR_FLASH_ENDWRITEIMAGE = -10106,
  NQ_ERROR_FLASH_STARTIMAGEADD = -10107,
  NQ_ERROR_FLASH_STARTIMAGEREPLACE = -10108,
  NQ_ERROR_FLASH_WRITEIMAGEPAGE = -10109,
  NQ_ERR_FLASH_SECURITY = -10201
};

/* Reader-thread priorities for nq_setthreadpriority_ex. */
enum {
  NQ_THREAD_PRIORITY_NORMAL = 0,
  NQ_THREAD_PRIORITY_ABOVE_NORMAL = 1,
  NQ_THREAD_PRIORITY_HIGH = 2
};

/* A pipe wait without a time limit. */
#define NQ_INFINITE 0xFFFFFFFFu

#endif /* ORVENA_BUILDING_LIBRARY */

/* ---- Library ---------------------------------------------------------- */

/* Pipe size and packet length, in bytes, for later opens without a handle;
   values below 1 select 1 MiB and 4096. */
NQ_API void nq_initialize(int32_t pipesize, int32_t packetlength);
/* The library's version word: 0x0200 for 2.0. */
NQ_API uint16_t nq_libversion(void);
/* The text of a status code, e.g. "NQ_ERR_TIMEOUT (-10007)". */
NQ_API const char *nq_geterrorstring(int32_t ierr);

/* ---- Enumeration, device information, open, close and shutdown --------- */
/* @{key}@ */

/* ---- The image pipe and stream settings -------------------------------- */
/* @{key}@ */

/* ---- Packet length ----------------------------------------------------- */
/* @{key}@ */

/* ---- Micro-controller settings and I2C pass-through -------------------- */
/* @{key}@ */

/* ---- Controller registers ---------------------------------------------- */
/* @{key}@ */

/* ---- Flash images, PS and reboot (behind the access code) -------------- */
/* @{key}@ */

#ifdef __cplusplus
}
#endif

#endif /* ORVENA_H */
