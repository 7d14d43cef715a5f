// The libusb backend when memory runs out after it has opened a device:
// the libusb handle is closed again, through the real libusb-1.0 against a
// module emulated on a umockdev bus.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "module_model.h"
#include "support/failing_allocator.h"
#include "umockdev_bus.h"
#include "usb/nq_usb_libusb.h"

namespace {

using namespace std::chrono_literals;
using test_support::FailAllocationsOfSize;

TEST(LibUsbBackendOutOfMemory, NoLibusbHandleOutlivesAFailedAllocation) {
  emu::UmockdevBus Bus;  // before libusb starts
  ASSERT_TRUE(Bus.inMockEnvironment()) << "run this test under umockdev-wrapper";
  emu::Identity Id;
  Id.manufacturer = "Orvena Laboratories, camera modules";  // too long to be kept inside a string object
  const auto Module = Bus.addModule(std::make_shared<emu::ModuleModel>(Id));
  {
    TNQLibUsbBackend Backend;
    TNQUsbDeviceInfoArray Devices;
    ASSERT_EQ(Backend.Enumerate(Devices), 1);

    // The manufacturer's text cannot be stored while the device is open for
    // the read.
    TNQUsbDeviceInfo Info;
    FailAllocationsOfSize(Id.manufacturer.size() + 1, true);
    EXPECT_THROW(Backend.ReadDeviceInfoByPath(Devices[0].Path, Info), std::bad_alloc);
    FailAllocationsOfSize(0, true);
    EXPECT_TRUE(Bus.waitForOpenHandles(Module, 0, 30s)) << "the descriptor read left its handle open";

    // The open's handle record cannot be allocated.
    TNQUsbHandle Handle = nullptr;
    FailAllocationsOfSize(sizeof(TLIBUSBHANDLEREC), true);
    EXPECT_THROW(Backend.OpenByIndex(Devices, 0, Handle), std::bad_alloc);
    FailAllocationsOfSize(0, true);
    EXPECT_EQ(Handle, nullptr);
    EXPECT_TRUE(Bus.waitForOpenHandles(Module, 0, 30s)) << "the open left its handle open";
    EXPECT_FALSE(Bus.counters(Module).interfaceClaimed);
  }  // libusb ends before the testbed does
}

}  // namespace
