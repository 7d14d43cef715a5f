// Checks of the libusb backend that need no USB bus: argument tests that
// must fail before libusb is touched, and the result mapping.
#include <gtest/gtest.h>

#include <libusb.h>

#include <cstdint>

#include "core/nq_constants.h"
#include "usb/nq_usb_libusb.h"

namespace {

TEST(LibUsbResult, MapsOnlyTheTimeout) {
  const struct {
    std::int32_t Code;
    TNQStatus Status;
  } rows[] = {
      {0, NQ_OK},
      {5, NQ_OK},
      {LIBUSB_ERROR_TIMEOUT, NQ_ERR_TIMEOUT},
      {LIBUSB_ERROR_IO, 0xFFFFFFFFu},
      {LIBUSB_ERROR_NO_DEVICE, 0xFFFFFFFCu},
      {LIBUSB_ERROR_PIPE, 0xFFFFFFF7u},
      {LIBUSB_ERROR_OTHER, 0xFFFFFF9Du},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UsbResult(row.Code), row.Status) << row.Code;
    EXPECT_EQ(BulkUsbResult(row.Code), row.Status) << row.Code;
  }
}

TEST(LibUsbBackend, RefusesMissingHandlesWithoutStartingLibusb) {
  TNQLibUsbBackend backend;
  std::uint8_t buffer[8] = {};

  // A handle record whose libusb handle is gone, as after a failed open.
  TLIBUSBHANDLEREC closedRecord;
  for (TNQUsbHandle handle : {static_cast<TNQUsbHandle>(nullptr), static_cast<TNQUsbHandle>(&closedRecord)}) {
    SCOPED_TRACE(handle == nullptr ? "nil handle" : "record without libusb handle");
    EXPECT_EQ(backend.ControlWrite(handle, VR_RWI2C, 0x10, 0, buffer, 2, 100), NQ_ERR_INVALID_HANDLE);

    std::uint16_t length = 4;
    EXPECT_EQ(backend.ControlRead(handle, VR_I2CSTAT, 0, 0, buffer, length, 100), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(length, 0);

    std::uint32_t read = 99;
    EXPECT_EQ(backend.BulkRead(handle, NQ_ENDPOINT_IN, buffer, sizeof(buffer), read, 100), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(read, 0u);

    EXPECT_EQ(backend.SetHandleEndpointTimeout(handle, NQ_ENDPOINT_IN, 100), NQ_ERR_INVALID_HANDLE);
    TNQUsbDeviceInfo info;
    info.Path = "libusb:1:2";
    EXPECT_EQ(backend.ReadDeviceInfo(handle, info), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(info.Path, "libusb:1:2");
  }
  // The abort only needs a handle; with no read in flight it has nothing to cut.
  EXPECT_EQ(backend.AbortPipe(nullptr, NQ_ENDPOINT_IN), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(backend.AbortPipe(&closedRecord, NQ_ENDPOINT_IN), NQ_OK);
  EXPECT_FALSE(backend.IsInitialized());
}

TEST(LibUsbBackend, BufferTestComesBeforeTheLibusbHandleTest) {
  TNQLibUsbBackend backend;
  TLIBUSBHANDLEREC closedRecord;
  EXPECT_EQ(backend.ControlWrite(&closedRecord, VR_RWI2C, 0, 0, nullptr, 1, 100), NQ_ERR_INVALID_DATALEN);
  std::uint16_t length = 1;
  EXPECT_EQ(backend.ControlRead(&closedRecord, VR_I2CSTAT, 0, 0, nullptr, length, 100), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(length, 0);
  // No data and no buffer is a valid request; only the missing handle stops it.
  EXPECT_EQ(backend.ControlWrite(&closedRecord, VR_MUX, MUX_CH0, 0, nullptr, 0, 100), NQ_ERR_INVALID_HANDLE);
}

TEST(LibUsbBackend, OpenByIndexChecksTheIndexBeforeStartingLibusb) {
  TNQLibUsbBackend backend;
  TNQUsbDeviceInfoArray devices(1);
  for (const std::int32_t index : {-1, 1, 1000}) {
    TNQUsbHandle handle = &devices;  // anything but nil: the open must clear it
    EXPECT_EQ(backend.OpenByIndex(devices, index, handle), NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE) << index;
    EXPECT_EQ(handle, nullptr);
  }
  TNQUsbHandle handle = &devices;
  EXPECT_EQ(backend.OpenByIndex({}, 0, handle), NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(backend.IsInitialized());
}

TEST(LibUsbBackend, CloseAndFinalizeAreHarmlessWhenThereIsNothingToRelease) {
  TNQLibUsbBackend backend;
  TNQUsbHandle handle = nullptr;
  EXPECT_EQ(backend.Close(handle), NQ_OK);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(backend.FinalizeBackend(), NQ_OK);
  EXPECT_EQ(backend.FinalizeBackend(), NQ_OK);

  // A record without a libusb handle is freed without any libusb call.
  handle = new TLIBUSBHANDLEREC{};
  EXPECT_EQ(backend.Close(handle), NQ_OK);
  EXPECT_EQ(handle, nullptr);
}

TEST(LibUsbBackend, FactoryMakesAnUninitialisedLibusbBackend) {
  auto backend = CreatePlatformUsbBackend();
  auto* libusb = dynamic_cast<TNQLibUsbBackend*>(backend.get());
  ASSERT_NE(libusb, nullptr);
  EXPECT_FALSE(libusb->IsInitialized());
}

}  // namespace
