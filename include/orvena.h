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
 *
 * Control timeouts: the timeout argument of the calls that talk to the module
 * is in milliseconds and goes to libusb as it is, so 0 waits without limit
 * (libusb's meaning). A module that never answers then holds that call for
 * ever, and a close of its device waits for the call, returns NQ_ERR_TIMEOUT
 * and leaves the device closing: it cannot close. Give a limit.
 *
 * fork(): the library is not safe across it. Its USB context, reader threads
 * and locks belong to the process that opened the devices; a child must not
 * use devices (nor handles) that the parent opened. A child that uses the
 * library should exec, or start from a process that has not used it.
 */
#ifndef ORVENA_H
#define ORVENA_H

#include <stddef.h> /* NULL and size_t, for host programs */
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
/* Lists the attached modules and caches the list that the opens and the
   information calls use; closes the default device first. The number of
   modules listed, or a negative status code. */
NQ_API int32_t nq_enumdevices(void);
/* Number of modules in the cached list, 255 at most. */
NQ_API uint8_t nq_devicecount(void);
/* List index of the default device, or -1 without one. */
NQ_API int32_t nq_currentdeviceindex(void);
/* Release number (bcdDevice) of list entry index; 0 for no such entry. */
NQ_API uint16_t nq_getfwversion(int32_t index);
/* Manufacturer, product and serial-number strings of list entry index;
   empty text (never NULL) for no such entry. */
NQ_API const char *nq_getvendorname(int32_t index);
NQ_API const char *nq_getproductname(int32_t index);
NQ_API const char *nq_getserialnumber(int32_t index);
/* Opens list entry index with a ring buffer of pipesize bytes (0: 1 MiB) and
   bulk reads of packetlength bytes (0: as the module reports) and stores the
   new handle in *handle; *handle is NULL on failure. A NULL handle pointer is
   refused with NQ_ERR_INVALID_DATALEN. */
NQ_API uint32_t nq_opendevicebyindex_ex(int32_t index, uint32_t pipesize, uint32_t packetlength, void **handle);
/* As nq_opendevicebyindex_ex, for the first list entry whose serial number
   equals serialnum exactly (case-sensitive). */
NQ_API uint32_t nq_opendevicebyserial_ex(const char *serialnum, uint32_t pipesize, uint32_t packetlength,
                                         void **handle);
/* Closes a handle: releases waiting pipe calls, waits for the calls in flight
   and the reader thread; NQ_ERR_TIMEOUT leaves it closing, and the close can
   be repeated. */
NQ_API uint32_t nq_closedevice_ex(void *handle);
/* Close the default device, then open list entry index, or the first entry
   with this serial number, as the new default device, with the values of
   nq_initialize. */
NQ_API int32_t nq_opendevicebyindex(int32_t index);
NQ_API int32_t nq_opendevicebyserial(const char *serial_num);
/* Closes the default device, if there is one. */
NQ_API int32_t nq_closedevice(void);
/* Closes every device, releases the USB layer and empties the cached list;
   the library can be used again afterwards. */
NQ_API uint32_t nq_shutdown(void);

/* ---- The image pipe and stream settings -------------------------------- */
/* The pipe is the device's ring buffer, which its reader thread fills from
   the bulk endpoint. The pipe calls on a handle whose close has begun, and
   waits that a close cuts short, return NQ_ERR_PIPE_CANCELLED; after the
   module was unplugged they return libusb's no-device code (-4); when the
   system's memory for USB transfers in flight (Linux's usbfs_memory_mb) left
   no room for a single bulk read of the packet length for a second (or the
   endpoint timeout, if longer), they return libusb's "insufficient memory"
   code (-11): close the device and open it with a smaller packet length, or
   raise that limit. Outputs are
   cleared first; a null output pointer is refused with NQ_ERR_INVALID_DATALEN,
   writing nothing. */
/* Takes exactly dwtoread bytes into lpbuffer, waiting without a time limit
   until they are there; *dwread is the bytes taken (0 on failure). With a
   null lpbuffer or dwtoread 0, *dwread is the number of bytes stored and
   nothing is taken. More than the pipe holds: NQ_ERR_INVALID_DATALEN. */
NQ_API uint32_t nq_getpipe_ex(void *handle, void *lpbuffer, uint32_t dwtoread, uint32_t *dwread);
/* nq_getpipe_ex on the default device: the number of bytes taken (or stored,
   as above) on success, a negative status code on failure. */
NQ_API int32_t nq_getpipe(void *buffer, uint32_t to_read);
/* Waits up to dwtimeout ms (0: no wait, NQ_INFINITE: no limit) until the pipe
   holds at least one byte; takes nothing. */
NQ_API uint32_t nq_waitforpipe_ex(void *handle, uint32_t dwtimeout);
NQ_API int32_t nq_waitforpipe(uint32_t timeout);
/* Waits up to dwtimeout ms until the pipe holds at least ncount bytes; takes
   nothing. *navailable is the bytes stored as last seen, also after a
   timeout; 0 when a close cancelled the pipe. A negative ncount is
   NQ_ERR_INVALID_DATALEN, before the handle is looked at. */
NQ_API uint32_t nq_waitforpipecount_ex(void *handle, int32_t ncount, int32_t *navailable, uint32_t dwtimeout);
NQ_API int32_t nq_waitforpipecount(int32_t ncount, int32_t *navailable, uint32_t timeout);
/* The reader's throughput in bytes per second over its last window of at
   least a second; 0 on any failure and before the first window ends. */
NQ_API uint32_t nq_getfps_ex(void *handle);
NQ_API uint32_t nq_getfps(void);
/* Packet length in bytes for later opens without a handle. Values below 1 are
   NQ_ERR_INVALID_PACKETLENGTH; NQ_ERR_DEVICE_ACTIVE while a default device is
   open; values above the pipe size for such opens (nq_initialize, 1 MiB
   before it) are NQ_ERR_INVALID_DATALEN. */
NQ_API int32_t nq_setpacketlength(int32_t packetlen);
/* Bulk endpoint timeout in ms for every later open (100 at load); not 0.
   NQ_ERR_DEVICE_ACTIVE while a default device is open; devices opened with a
   handle keep their own. */
NQ_API uint32_t nq_seteptimeout(uint32_t dwtimeout);
/* The default device's endpoint timeout while one is open, else the value for
   later opens. */
NQ_API uint32_t nq_geteptimeout(void);
/* The bulk endpoint timeout of one open device, in ms (not 0); it applies
   from the reader's next bulk read on. */
NQ_API uint32_t nq_seteptimeout_ex(void *handle, uint32_t dwtimeout);
NQ_API uint32_t nq_geteptimeout_ex(void *handle, uint32_t *dwtimeout);
/* The reader thread's priority: NQ_THREAD_PRIORITY_NORMAL, _ABOVE_NORMAL or
   _HIGH (other values: NQ_ERR_INVALID_THREAD_PRIORITY). On Linux the value is
   recorded and reported back; the thread's scheduling stays as it was. */
NQ_API uint32_t nq_setthreadpriority_ex(void *handle, int32_t priority);
NQ_API uint32_t nq_getthreadpriority_ex(void *handle, int32_t *priority);

/* ---- Packet length ----------------------------------------------------- */
/* The packet length, in bytes, that the module reports now (not necessarily
   the one its open uses); *dwpacketlength is 0 on failure. */
NQ_API uint32_t nq_getpacketlength_ex(void *handle, uint32_t *dwpacketlength, uint32_t timeout);
/* nq_getpacketlength_ex on the default device; *packetlen is 0 on failure. */
NQ_API int32_t nq_getpacketlength(int32_t *packetlen, uint32_t timeout);

/* ---- Micro-controller settings and I2C pass-through -------------------- */
/* Each nq_<name> without _ex does what nq_<name>_ex does, on the default
   device, with the same arguments after the handle; its status comes back as
   int32_t. Every call sends its control transfers with the given timeout
   (ms). An output is cleared first (0, or -1 for the multiplexer channel) and
   holds a value only on success; a null output pointer is refused with
   NQ_ERR_INVALID_DATALEN, writing nothing. */
/* The micro-controller's custom-firmware word. */
NQ_API uint32_t nq_customfirmware_ex(void *handle, uint32_t *dwcustom, uint32_t timeout);
NQ_API int32_t nq_customfirmware(uint32_t *dwcustom, uint32_t timeout);
/* Writes the micro-controller's CFG1 byte. */
NQ_API uint32_t nq_setcfg1_ex(void *handle, uint8_t uccfg1, uint32_t timeout);
NQ_API int32_t nq_setcfg1(uint8_t uccfg1, uint32_t timeout);
/* Reads the micro-controller's CFG1 byte. */
NQ_API uint32_t nq_getcfg1_ex(void *handle, uint8_t *uccfg1, uint32_t timeout);
NQ_API int32_t nq_getcfg1(uint8_t *uccfg1, uint32_t timeout);
/* Reads the 8-, 16- or 32-bit register i2creg of the I2C device at i2caddr
   (multi-byte values most significant byte first). */
NQ_API uint32_t nq_i2cread1byte_ex(void *handle, uint8_t i2caddr, uint8_t i2creg, uint8_t *ucvalue, uint32_t timeout);
NQ_API int32_t nq_i2cread1byte(uint8_t i2caddr, uint8_t i2creg, uint8_t *ucvalue, uint32_t timeout);
NQ_API uint32_t nq_i2cread2bytes_ex(void *handle, uint8_t i2caddr, uint8_t i2creg, uint16_t *wvalue, uint32_t timeout);
NQ_API int32_t nq_i2cread2bytes(uint8_t i2caddr, uint8_t i2creg, uint16_t *wvalue, uint32_t timeout);
NQ_API uint32_t nq_i2cread4bytes_ex(void *handle, uint8_t i2caddr, uint8_t i2creg, uint32_t *dwvalue,
                                    uint32_t timeout);
NQ_API int32_t nq_i2cread4bytes(uint8_t i2caddr, uint8_t i2creg, uint32_t *dwvalue, uint32_t timeout);
/* Writes the 8-, 16- or 32-bit register i2creg of the I2C device at i2caddr. */
NQ_API uint32_t nq_i2cwrite1byte_ex(void *handle, uint8_t i2caddr, uint8_t i2creg, uint8_t ucvalue, uint32_t timeout);
NQ_API int32_t nq_i2cwrite1byte(uint8_t i2caddr, uint8_t i2creg, uint8_t ucvalue, uint32_t timeout);
NQ_API uint32_t nq_i2cwrite2bytes_ex(void *handle, uint8_t i2caddr, uint8_t i2creg, uint16_t wvalue,
                                     uint32_t timeout);
NQ_API int32_t nq_i2cwrite2bytes(uint8_t i2caddr, uint8_t i2creg, uint16_t wvalue, uint32_t timeout);
NQ_API uint32_t nq_i2cwrite4bytes_ex(void *handle, uint8_t i2caddr, uint8_t i2creg, uint32_t dwvalue,
                                     uint32_t timeout);
NQ_API int32_t nq_i2cwrite4bytes(uint8_t i2caddr, uint8_t i2creg, uint32_t dwvalue, uint32_t timeout);
/* Sends the one-byte command i2creg to the I2C device at i2caddr. */
NQ_API uint32_t nq_i2cwritecmd_ex(void *handle, uint8_t i2caddr, uint8_t i2creg, uint32_t timeout);
NQ_API int32_t nq_i2cwritecmd(uint8_t i2caddr, uint8_t i2creg, uint32_t timeout);
/* Reads *wlength (1 to 64) raw bytes from the I2C device at i2caddr into pbuf;
   *wlength becomes the number delivered, 0 on failure. A NACK is retried. */
NQ_API uint32_t nq_readi2c_ex(void *handle, uint8_t i2caddr, void *pbuf, uint16_t *wlength, uint32_t timeout);
NQ_API int32_t nq_readi2c(uint8_t i2caddr, void *pbuf, uint16_t *wlength, uint32_t timeout);
/* Writes wlength (1 to 64) raw bytes from pbuf to the I2C device at i2caddr.
   A NACK is retried. */
NQ_API uint32_t nq_writei2c_ex(void *handle, uint8_t i2caddr, const void *pbuf, uint16_t wlength, uint32_t timeout);
NQ_API int32_t nq_writei2c(uint8_t i2caddr, const void *pbuf, uint16_t wlength, uint32_t timeout);
/* nq_readi2c and nq_writei2c through the extended request, in one attempt. */
NQ_API uint32_t nq_readi2c_ext_ex(void *handle, uint8_t i2caddr, void *pbuf, uint16_t *wlength, uint32_t timeout);
NQ_API int32_t nq_readi2c_ext(uint8_t i2caddr, void *pbuf, uint16_t *wlength, uint32_t timeout);
NQ_API uint32_t nq_writei2c_ext_ex(void *handle, uint8_t i2caddr, const void *pbuf, uint16_t wlength,
                                   uint32_t timeout);
NQ_API int32_t nq_writei2c_ext(uint8_t i2caddr, const void *pbuf, uint16_t wlength, uint32_t timeout);
/* Gives the controller now at I2C address addr the address newaddr. */
NQ_API uint32_t nq_setslaveaddress_ex(void *handle, uint8_t addr, uint8_t newaddr, uint32_t timeout);
NQ_API int32_t nq_setslaveaddress(uint8_t addr, uint8_t newaddr, uint32_t timeout);
/* Reads the address register of the controller at addr. */
NQ_API uint32_t nq_getslaveaddress_ex(void *handle, uint8_t addr, uint8_t *newaddr, uint32_t timeout);
NQ_API int32_t nq_getslaveaddress(uint8_t addr, uint8_t *newaddr, uint32_t timeout);
/* Makes the controller at addr store its address. */
NQ_API uint32_t nq_saveslaveaddress_ex(void *handle, uint8_t addr, uint32_t timeout);
NQ_API int32_t nq_saveslaveaddress(uint8_t addr, uint32_t timeout);
/* Selects I2C multiplexer channel 0 or 1 by bit 0 of ucmux. */
NQ_API uint32_t nq_setmuxchannel_ex(void *handle, uint8_t ucmux, uint32_t timeout);
NQ_API int32_t nq_setmuxchannel(uint8_t ucmux, uint32_t timeout);
/* The selected I2C multiplexer channel, 0 or 1; -1 on failure. */
NQ_API uint32_t nq_getmuxchannel_ex(void *handle, int8_t *cmux, uint32_t timeout);
NQ_API int32_t nq_getmuxchannel(int8_t *cmux, uint32_t timeout);

/* ---- Controller registers ---------------------------------------------- */
/* Named registers of the module's controller at I2C address addr. A set
   writes the value, a get reads it into a variable of the register's width;
   nq_<name> without _ex is nq_<name>_ex on the default device, as above. */
/* Acquisition state (one byte). */
NQ_API uint32_t nq_setstate_ex(void *handle, uint8_t addr, uint8_t ucstate, uint32_t timeout);
NQ_API int32_t nq_setstate(uint8_t addr, uint8_t ucstate, uint32_t timeout);
NQ_API uint32_t nq_getstate_ex(void *handle, uint8_t addr, uint8_t *ucstate, uint32_t timeout);
NQ_API int32_t nq_getstate(uint8_t addr, uint8_t *ucstate, uint32_t timeout);
/* Reads the soft-reset register that nq_suspend (0x00) and nq_resume (0xAA) write. */
NQ_API uint32_t nq_getctgstate_ex(void *handle, uint8_t addr, uint8_t *ucstate, uint32_t timeout);
NQ_API int32_t nq_getctgstate(uint8_t addr, uint8_t *ucstate, uint32_t timeout);
/* Mode configuration (one byte). */
NQ_API uint32_t nq_setmodeconfig_ex(void *handle, uint8_t addr, uint8_t ucmode, uint32_t timeout);
NQ_API int32_t nq_setmodeconfig(uint8_t addr, uint8_t ucmode, uint32_t timeout);
NQ_API uint32_t nq_getmodeconfig_ex(void *handle, uint8_t addr, uint8_t *ucmode, uint32_t timeout);
NQ_API int32_t nq_getmodeconfig(uint8_t addr, uint8_t *ucmode, uint32_t timeout);
/* Interface configuration (one byte). */
NQ_API uint32_t nq_setifconfig_ex(void *handle, uint8_t addr, uint8_t ucconfig, uint32_t timeout);
NQ_API int32_t nq_setifconfig(uint8_t addr, uint8_t ucconfig, uint32_t timeout);
NQ_API uint32_t nq_getifconfig_ex(void *handle, uint8_t addr, uint8_t *ucconfig, uint32_t timeout);
NQ_API int32_t nq_getifconfig(uint8_t addr, uint8_t *ucconfig, uint32_t timeout);
/* ST pulse high time (32 bits). */
NQ_API uint32_t nq_setsthigh_ex(void *handle, uint8_t addr, uint32_t dwhigh, uint32_t timeout);
NQ_API int32_t nq_setsthigh(uint8_t addr, uint32_t dwhigh, uint32_t timeout);
NQ_API uint32_t nq_getsthigh_ex(void *handle, uint8_t addr, uint32_t *dwhigh, uint32_t timeout);
NQ_API int32_t nq_getsthigh(uint8_t addr, uint32_t *dwhigh, uint32_t timeout);
/* ST pulse low time (32 bits). */
NQ_API uint32_t nq_setstlow_ex(void *handle, uint8_t addr, uint32_t dwlow, uint32_t timeout);
NQ_API int32_t nq_setstlow(uint8_t addr, uint32_t dwlow, uint32_t timeout);
NQ_API uint32_t nq_getstlow_ex(void *handle, uint8_t addr, uint32_t *dwlow, uint32_t timeout);
NQ_API int32_t nq_getstlow(uint8_t addr, uint32_t *dwlow, uint32_t timeout);
/* Both ST pulse times in one write or one read. */
NQ_API uint32_t nq_setstpulse_ex(void *handle, uint8_t addr, uint32_t dwhigh, uint32_t dwlow, uint32_t timeout);
NQ_API int32_t nq_setstpulse(uint8_t addr, uint32_t dwhigh, uint32_t dwlow, uint32_t timeout);
NQ_API uint32_t nq_getstpulse_ex(void *handle, uint8_t addr, uint32_t *dwhigh, uint32_t *dwlow, uint32_t timeout);
NQ_API int32_t nq_getstpulse(uint8_t addr, uint32_t *dwhigh, uint32_t *dwlow, uint32_t timeout);
/* Lines per frame (16 bits). */
NQ_API uint32_t nq_setlinesperframe_ex(void *handle, uint8_t addr, uint16_t wlines, uint32_t timeout);
NQ_API int32_t nq_setlinesperframe(uint8_t addr, uint16_t wlines, uint32_t timeout);
NQ_API uint32_t nq_getlinesperframe_ex(void *handle, uint8_t addr, uint16_t *wlines, uint32_t timeout);
NQ_API int32_t nq_getlinesperframe(uint8_t addr, uint16_t *wlines, uint32_t timeout);
/* Quad count (32 bits). */
NQ_API uint32_t nq_setquadcount_ex(void *handle, uint8_t addr, uint32_t dwcount, uint32_t timeout);
NQ_API int32_t nq_setquadcount(uint8_t addr, uint32_t dwcount, uint32_t timeout);
NQ_API uint32_t nq_getquadcount_ex(void *handle, uint8_t addr, uint32_t *dwcount, uint32_t timeout);
NQ_API int32_t nq_getquadcount(uint8_t addr, uint32_t *dwcount, uint32_t timeout);
/* Software trigger time (32 bits). */
NQ_API uint32_t nq_setsofttriggertime_ex(void *handle, uint8_t addr, uint32_t dwtime, uint32_t timeout);
NQ_API int32_t nq_setsofttriggertime(uint8_t addr, uint32_t dwtime, uint32_t timeout);
NQ_API uint32_t nq_getsofttriggertime_ex(void *handle, uint8_t addr, uint32_t *dwtime, uint32_t timeout);
NQ_API int32_t nq_getsofttriggertime(uint8_t addr, uint32_t *dwtime, uint32_t timeout);
/* Trigger delay (32 bits). */
NQ_API uint32_t nq_settriggerdelay_ex(void *handle, uint8_t addr, uint32_t dwdelay, uint32_t timeout);
NQ_API int32_t nq_settriggerdelay(uint8_t addr, uint32_t dwdelay, uint32_t timeout);
NQ_API uint32_t nq_gettriggerdelay_ex(void *handle, uint8_t addr, uint32_t *dwdelay, uint32_t timeout);
NQ_API int32_t nq_gettriggerdelay(uint8_t addr, uint32_t *dwdelay, uint32_t timeout);
/* Trigger width (32 bits). */
NQ_API uint32_t nq_settriggerwidth_ex(void *handle, uint8_t addr, uint32_t dwwidth, uint32_t timeout);
NQ_API int32_t nq_settriggerwidth(uint8_t addr, uint32_t dwwidth, uint32_t timeout);
NQ_API uint32_t nq_gettriggerwidth_ex(void *handle, uint8_t addr, uint32_t *dwwidth, uint32_t timeout);
NQ_API int32_t nq_gettriggerwidth(uint8_t addr, uint32_t *dwwidth, uint32_t timeout);
/* Pixel count (16 bits). */
NQ_API uint32_t nq_setpixelcount_ex(void *handle, uint8_t addr, uint16_t wcount, uint32_t timeout);
NQ_API int32_t nq_setpixelcount(uint8_t addr, uint16_t wcount, uint32_t timeout);
NQ_API uint32_t nq_getpixelcount_ex(void *handle, uint8_t addr, uint16_t *wcount, uint32_t timeout);
NQ_API int32_t nq_getpixelcount(uint8_t addr, uint16_t *wcount, uint32_t timeout);
/* Clock ticks before the data (one byte). */
NQ_API uint32_t nq_setedgedelay_ex(void *handle, uint8_t addr, uint8_t ucdelay, uint32_t timeout);
NQ_API int32_t nq_setedgedelay(uint8_t addr, uint8_t ucdelay, uint32_t timeout);
NQ_API uint32_t nq_getedgedelay_ex(void *handle, uint8_t addr, uint8_t *ucdelay, uint32_t timeout);
NQ_API int32_t nq_getedgedelay(uint8_t addr, uint8_t *ucdelay, uint32_t timeout);
/* ADC reference (one byte). */
NQ_API uint32_t nq_setadcvref_ex(void *handle, uint8_t addr, uint8_t ucvref, uint32_t timeout);
NQ_API int32_t nq_setadcvref(uint8_t addr, uint8_t ucvref, uint32_t timeout);
NQ_API uint32_t nq_getadcvref_ex(void *handle, uint8_t addr, uint8_t *ucvref, uint32_t timeout);
NQ_API int32_t nq_getadcvref(uint8_t addr, uint8_t *ucvref, uint32_t timeout);
/* ADC gain (one byte). */
NQ_API uint32_t nq_setadcgain_ex(void *handle, uint8_t addr, uint8_t ucgain, uint32_t timeout);
NQ_API int32_t nq_setadcgain(uint8_t addr, uint8_t ucgain, uint32_t timeout);
NQ_API uint32_t nq_getadcgain_ex(void *handle, uint8_t addr, uint8_t *ucgain, uint32_t timeout);
NQ_API int32_t nq_getadcgain(uint8_t addr, uint8_t *ucgain, uint32_t timeout);
/* ADC offset (16 bits). */
NQ_API uint32_t nq_setadcoffset_ex(void *handle, uint8_t addr, uint16_t woffset, uint32_t timeout);
NQ_API int32_t nq_setadcoffset(uint8_t addr, uint16_t woffset, uint32_t timeout);
NQ_API uint32_t nq_getadcoffset_ex(void *handle, uint8_t addr, uint16_t *woffset, uint32_t timeout);
NQ_API int32_t nq_getadcoffset(uint8_t addr, uint16_t *woffset, uint32_t timeout);
/* ADC bias, the DAC offset (16 bits). */
NQ_API uint32_t nq_setadcbias_ex(void *handle, uint8_t addr, uint16_t wbias, uint32_t timeout);
NQ_API int32_t nq_setadcbias(uint8_t addr, uint16_t wbias, uint32_t timeout);
NQ_API uint32_t nq_getadcbias_ex(void *handle, uint8_t addr, uint16_t *wbias, uint32_t timeout);
NQ_API int32_t nq_getadcbias(uint8_t addr, uint16_t *wbias, uint32_t timeout);
/* Gain multiplier and divider (16 bits each; written by nq_hwsetparam). */
NQ_API uint32_t nq_getgainmult_ex(void *handle, uint8_t addr, uint16_t *wmult, uint32_t timeout);
NQ_API int32_t nq_getgainmult(uint8_t addr, uint16_t *wmult, uint32_t timeout);
NQ_API uint32_t nq_getgaindiv_ex(void *handle, uint8_t addr, uint16_t *wdiv, uint32_t timeout);
NQ_API int32_t nq_getgaindiv(uint8_t addr, uint16_t *wdiv, uint32_t timeout);
/* The controller's initialisation status and last communication result. */
NQ_API uint32_t nq_getinitstatus_ex(void *handle, uint8_t addr, uint8_t *ucstatus, uint32_t timeout);
NQ_API int32_t nq_getinitstatus(uint8_t addr, uint8_t *ucstatus, uint32_t timeout);
NQ_API uint32_t nq_getcomresult_ex(void *handle, uint8_t addr, uint8_t *ucresult, uint32_t timeout);
NQ_API int32_t nq_getcomresult(uint8_t addr, uint8_t *ucresult, uint32_t timeout);
/* Identity and version words: sensor id, sensor version, controller board
   version, micro-controller version, controller version. */
NQ_API uint32_t nq_gethw1id_ex(void *handle, uint8_t addr, uint16_t *wid, uint32_t timeout);
NQ_API int32_t nq_gethw1id(uint8_t addr, uint16_t *wid, uint32_t timeout);
NQ_API uint32_t nq_gethw1version_ex(void *handle, uint8_t addr, uint16_t *wversion, uint32_t timeout);
NQ_API int32_t nq_gethw1version(uint8_t addr, uint16_t *wversion, uint32_t timeout);
NQ_API uint32_t nq_gethw2version_ex(void *handle, uint8_t addr, uint16_t *wversion, uint32_t timeout);
NQ_API int32_t nq_gethw2version(uint8_t addr, uint16_t *wversion, uint32_t timeout);
NQ_API uint32_t nq_getmcuversion_ex(void *handle, uint8_t addr, uint16_t *wversion, uint32_t timeout);
NQ_API int32_t nq_getmcuversion(uint8_t addr, uint16_t *wversion, uint32_t timeout);
NQ_API uint32_t nq_getctgversion_ex(void *handle, uint8_t addr, uint16_t *wversion, uint32_t timeout);
NQ_API int32_t nq_getctgversion(uint8_t addr, uint16_t *wversion, uint32_t timeout);
/* Commands: hardware reset, apply the new parameters, store the settings,
   reload the stored settings, reset the settings to their defaults. */
NQ_API uint32_t nq_hw_reset_ex(void *handle, uint8_t addr, uint32_t timeout);
NQ_API int32_t nq_hw_reset(uint8_t addr, uint32_t timeout);
NQ_API uint32_t nq_updateparam_ex(void *handle, uint8_t addr, uint32_t timeout);
NQ_API int32_t nq_updateparam(uint8_t addr, uint32_t timeout);
NQ_API uint32_t nq_savesettings_ex(void *handle, uint8_t addr, uint32_t timeout);
NQ_API int32_t nq_savesettings(uint8_t addr, uint32_t timeout);
NQ_API uint32_t nq_reloadsettings_ex(void *handle, uint8_t addr, uint32_t timeout);
NQ_API int32_t nq_reloadsettings(uint8_t addr, uint32_t timeout);
NQ_API uint32_t nq_resetsettings_ex(void *handle, uint8_t addr, uint32_t timeout);
NQ_API int32_t nq_resetsettings(uint8_t addr, uint32_t timeout);
/* Suspends or resumes the controller. */
NQ_API uint32_t nq_suspend_ex(void *handle, uint8_t addr, uint32_t timeout);
NQ_API int32_t nq_suspend(uint8_t addr, uint32_t timeout);
NQ_API uint32_t nq_resume_ex(void *handle, uint8_t addr, uint32_t timeout);
NQ_API int32_t nq_resume(uint8_t addr, uint32_t timeout);
/* Writes hardware parameter uctype (0 sensor id, 1 sensor version, 2
   controller board version, 3 gain multiplier, 4 gain divider; others give
   NQ_ERR_CMD_NOT_SUPPORTED) as three 16-bit words. nq_hwsetparam acts on the
   default device with a control timeout of 5000 ms. */
NQ_API uint32_t nq_hwsetparam_ex(void *handle, uint8_t addr, uint8_t uctype, uint16_t wvalue1, uint16_t wvalue2,
                                 uint16_t wvalue3, uint32_t timeout);
NQ_API uint32_t nq_hwsetparam(uint8_t addr, uint8_t uctype, uint16_t wvalue1, uint16_t wvalue2, uint16_t wvalue3);

/* ---- Flash images, PS and reboot (behind the access code) -------------- */
/* These act on the default device with a control timeout of 5000 ms. Each
   does nothing but return NQ_ERR_FLASH_SECURITY unless dwarg is the access
   code. Calls that report a flash status code read the module's last-return
   value after their request and fail when it is not 0. */
/* The module's last-return value of its latest flash request; -1 on failure. */
NQ_API uint32_t nq_flerr(uint32_t dwarg, int32_t *lerr);
/* Connects the module to its flash. */
NQ_API uint32_t nq_flconnect(uint32_t dwarg);
/* Disconnects the module from its flash. */
NQ_API uint32_t nq_fldisconnect(uint32_t dwarg);
/* Announces the size in bytes of the image about to be written. */
NQ_API uint32_t nq_flfilesize(uint32_t dwarg, uint32_t fsize);
/* The flash page size in bytes; 0 on failure. */
NQ_API uint32_t nq_flpagesize(uint32_t dwarg, uint32_t *psize);
/* Selects the factory image. */
NQ_API uint32_t nq_flfactoryimage(uint32_t dwarg);
/* Selects the next boot image. */
NQ_API uint32_t nq_flnextimage(uint32_t dwarg);
/* Ends the writing of an image. */
NQ_API uint32_t nq_flendwriteimage(uint32_t dwarg);
/* Starts adding an image. */
NQ_API uint32_t nq_fladdimage(uint32_t dwarg);
/* Starts replacing an image. */
NQ_API uint32_t nq_flreplaceimage(uint32_t dwarg);
/* Writes one image page of 1 to 64 bytes from pbuf at page windex; only bit 0
   of wstate is sent. */
NQ_API uint32_t nq_flwriteimage(uint32_t dwarg, uint16_t wstate, uint16_t windex, uint16_t wlength, const void *pbuf);
/* The micro-controller's PS word; 0 on failure. */
NQ_API uint32_t nq_getps(uint32_t dwarg, uint32_t *ps);
/* Reboots the module's micro-controller; the device stays open in the library. */
NQ_API uint32_t nq_rebootcpu(uint32_t dwarg);

#ifdef __cplusplus
}
#endif

#endif /* ORVENA_H */
