/*
 * Checks the status-code helpers against fixed tables: each library code's numeric value, its name
 * from LibraryErrorName, the "NAME (value)" text from NqErrorString, and which codes
 * NqErrorIsDeviceDisconnected reports. The expectations fix how the composed text picks a table by
 * range. Zero gives SUCCESS. Negatives above -10000 use the libusb names, -10000 and below use the
 * library names, and positive values give UNKNOWN_ERROR. A last check fixes the pointer width of
 * the build target.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/nq_errors.h"

namespace {

// One expected row: the enum constant, the signed 32-bit value it must convert to, and the exact
// name text.
struct TCodeRow {
  TNQStatus Code;
  std::int32_t Value;
  const char* Name;
};

// Every library status code with its negative value and its name text.
const TCodeRow kLibraryCodes[] = {
    {NQ_ERR_NO_DEVICES_ATTACHED, -10001, "NQ_ERR_NO_DEVICES_ATTACHED"},
    {NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE, -10002, "NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE"},
    {NQ_ERR_SERIAL_NUM_NOT_FOUND, -10003, "NQ_ERR_SERIAL_NUM_NOT_FOUND"},
    {NQ_ERR_INVALID_HANDLE, -10004, "NQ_ERR_INVALID_HANDLE"},
    {NQ_ERR_DEVICE_ACTIVE, -10005, "NQ_ERR_DEVICE_ACTIVE"},
    {NQ_ERR_CONTROL_TRANSFER, -10006, "NQ_ERR_CONTROL_TRANSFER"},
    {NQ_ERR_TIMEOUT, -10007, "NQ_ERR_TIMEOUT"},
    {NQ_ERR_DEVICE_ALREADY_OPEN, -10008, "NQ_ERR_DEVICE_ALREADY_OPEN"},
    {NQ_ERR_NOT_IMPLEMENTED, -10009, "NQ_ERR_NOT_IMPLEMENTED"},
    {NQ_ERR_ALLOCATE_THREADPARAM_MEM, -10010, "NQ_ERR_ALLOCATE_THREADPARAM_MEM"},
    {NQ_ERR_PATH_INVALID_HANDLE, -10012, "NQ_ERR_PATH_INVALID_HANDLE"},
    {NQ_ERR_INVALID_DATALEN, -10051, "NQ_ERR_INVALID_DATALEN"},
    {NQ_ERR_I2C_NACK, -10052, "NQ_ERR_I2C_NACK"},
    {NQ_ERR_I2C_ERROR, -10053, "NQ_ERR_I2C_ERROR"},
    {NQ_ERR_I2C_UNKNOWN, -10054, "NQ_ERR_I2C_UNKNOWN"},
    {NQ_ERR_I2C_MUX_DISABLED, -10055, "NQ_ERR_I2C_MUX_DISABLED"},
    {NQ_ERR_INVALID_PACKETLENGTH, -10056, "NQ_ERR_INVALID_PACKETLENGTH"},
    {NQ_ERR_CMD_NOT_SUPPORTED, -10057, "NQ_ERR_CMD_NOT_SUPPORTED"},
    {NQ_ERR_PIPE_CANCELLED, -10058, "NQ_ERR_PIPE_CANCELLED"},
    {NQ_ERR_INVALID_TIMEOUT, -10059, "NQ_ERR_INVALID_TIMEOUT"},
    {NQ_ERR_INVALID_THREAD_PRIORITY, -10060, "NQ_ERR_INVALID_THREAD_PRIORITY"},
    {NQ_ERR_THREAD_PRIORITY_FAILED, -10061, "NQ_ERR_THREAD_PRIORITY_FAILED"},
    {NQ_ERROR_FLASH_LASTERR_LEN, -10100, "NQ_ERROR_FLASH_LASTERR_LEN"},
    {NQ_ERROR_FLASH_CONNECT, -10101, "NQ_ERROR_FLASH_CONNECT"},
    {NQ_ERROR_FLASH_DISCONNECT, -10102, "NQ_ERROR_FLASH_DISCONNECT"},
    {NQ_ERROR_FLASH_PAGESIZE_LEN, -10103, "NQ_ERROR_FLASH_PAGESIZE_LEN"},
    {NQ_ERROR_FLASH_FACTORYIMAGE, -10104, "NQ_ERROR_FLASH_FACTORYIMAGE"},
    {NQ_ERROR_FLASH_BOOTIMAGE, -10105, "NQ_ERROR_FLASH_BOOTIMAGE"},
    {NQ_ERROR_FLASH_ENDWRITEIMAGE, -10106, "NQ_ERROR_FLASH_ENDWRITEIMAGE"},
    {NQ_ERROR_FLASH_STARTIMAGEADD, -10107, "NQ_ERROR_FLASH_STARTIMAGEADD"},
    {NQ_ERROR_FLASH_STARTIMAGEREPLACE, -10108, "NQ_ERROR_FLASH_STARTIMAGEREPLACE"},
    {NQ_ERROR_FLASH_WRITEIMAGEPAGE, -10109, "NQ_ERROR_FLASH_WRITEIMAGEPAGE"},
    {NQ_ERR_FLASH_SECURITY, -10201, "NQ_ERR_FLASH_SECURITY"},
};

// The libusb namer must not know any library value, which leaves the library name for the composed
// text; for example, NQ_ERR_TIMEOUT yields "NQ_ERR_TIMEOUT (-10007)".
TEST(StatusCodes, EveryLibraryCodeHasItsValueNameAndText) {
  for (const TCodeRow& row : kLibraryCodes) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(static_cast<std::int32_t>(row.Code), row.Value);
    EXPECT_EQ(LibraryErrorName(row.Code), row.Name);
    EXPECT_EQ(LibUsbErrorName(static_cast<std::int32_t>(row.Code)), "LIBUSB_ERROR_UNKNOWN");
    EXPECT_EQ(NqErrorString(row.Code), std::string(row.Name) + " (" + std::to_string(row.Value) + ")");
    EXPECT_FALSE(NqErrorIsDeviceDisconnected(row.Code));
  }
}

TEST(StatusCodes, LibUsbCodesAreNamedByTheirOwnTable) {
  const struct {
    std::int32_t Value;
    const char* Name;
  } rows[] = {
      {-1, "LIBUSB_ERROR_IO"},          {-2, "LIBUSB_ERROR_INVALID_PARAM"},
      {-3, "LIBUSB_ERROR_ACCESS"},      {-4, "LIBUSB_ERROR_NO_DEVICE"},
      {-5, "LIBUSB_ERROR_NOT_FOUND"},   {-6, "LIBUSB_ERROR_BUSY"},
      {-7, "LIBUSB_ERROR_TIMEOUT"},     {-8, "LIBUSB_ERROR_OVERFLOW"},
      {-9, "LIBUSB_ERROR_PIPE"},        {-10, "LIBUSB_ERROR_INTERRUPTED"},
      {-11, "LIBUSB_ERROR_NO_MEM"},     {-12, "LIBUSB_ERROR_NOT_SUPPORTED"},
      {-99, "LIBUSB_ERROR_OTHER"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // Cast to TNQStatus, -1 becomes 0xFFFFFFFF; the library namer must reject it, so the composed
    // text takes the libusb name.
    const auto code = static_cast<TNQStatus>(row.Value);
    EXPECT_EQ(LibUsbErrorName(row.Value), row.Name);
    EXPECT_EQ(LibraryErrorName(code), "NQ_ERR_UNKNOWN");
    EXPECT_EQ(NqErrorString(code), std::string(row.Name) + " (" + std::to_string(row.Value) + ")");
  }
}

// Values at each range edge: -9999 and -13 are unnamed libusb values, and -10000 and -10011 (the
// gap between -10010 and -10012) are unnamed library values. 0x80000000 prints as -2147483648, so
// negatives are shown as signed numbers.
TEST(StatusCodes, ComposedTextsAtTheBoundaries) {
  const struct {
    TNQStatus Code;
    const char* Text;
  } rows[] = {
      {0x00000000u, "SUCCESS"},
      {static_cast<TNQStatus>(-9999), "LIBUSB_ERROR_UNKNOWN (-9999)"},
      {static_cast<TNQStatus>(-10000), "NQ_ERR_UNKNOWN (-10000)"},
      {static_cast<TNQStatus>(-10011), "NQ_ERR_UNKNOWN (-10011)"},
      {static_cast<TNQStatus>(-13), "LIBUSB_ERROR_UNKNOWN (-13)"},
      {0x80000000u, "NQ_ERR_UNKNOWN (-2147483648)"},
      {0x7FFFFFFFu, "UNKNOWN_ERROR (2147483647)"},
      {5u, "UNKNOWN_ERROR (5)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(NqErrorString(row.Code), row.Text) << "code " << row.Code;
  }
  // NQ_OK is named SUCCESS by the library namer, while the libusb namer has no name for 0.
  EXPECT_EQ(LibraryErrorName(NQ_OK), "SUCCESS");
  EXPECT_EQ(LibUsbErrorName(0), "LIBUSB_ERROR_UNKNOWN");
}

TEST(StatusCodes, OnlyLibUsbNoDeviceMeansDisconnected) {
  // 0xFFFFFFFC is -4 as a signed 32-bit value, the LIBUSB_ERROR_NO_DEVICE row above.
  EXPECT_TRUE(NqErrorIsDeviceDisconnected(0xFFFFFFFCu));
  // 0xFFFFFFFF, 0xFFFFFFF7 and 0xFFFFFFF9 are libusb -1, -9 and -7, and 4u is a positive 4, so
  // only the exact value -4 counts.
  for (const TNQStatus other : {NQ_OK, NQ_ERR_TIMEOUT, 0xFFFFFFFFu, 0xFFFFFFF7u, 0xFFFFFFF9u, 4u}) {
    EXPECT_FALSE(NqErrorIsDeviceDisconnected(other)) << other;
  }
}

// The build target must be 32-bit on ARM and 64-bit everywhere else.
TEST(Platform, PointerWidthMatchesTheDeliverable) {
#if defined(__arm__)
  EXPECT_EQ(sizeof(void*), 4u);
#else
  EXPECT_EQ(sizeof(void*), 8u);
#endif
}

}  // namespace
