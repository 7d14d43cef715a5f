// The libusb backend through the real libusb-1.0, against modules emulated
// on a umockdev bus.
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/nq_constants.h"
#include "module_model.h"
#include "support/eventually.h"
#include "support/libusb_status.h"
#include "support/module_identity.h"
#include "support/patience.h"
#include "umockdev_bus.h"
#include "usb/nq_usb_libusb.h"

namespace {

using emu::ModuleModel;
using emu::UmockdevBus;
using emu::UsbfsRequest;
using namespace std::chrono_literals;

using test_support::kLibUsbIo;
using test_support::kLibUsbNoDevice;
using test_support::kLibUsbBusy;
using test_support::kLibUsbPipe;
using test_support::kLibUsbOther;
constexpr std::uint32_t kTimeout = 1000;
constexpr std::uint8_t kI2cAddr = 0x3C;

using test_support::ModuleIdentity;

// Two modules with a foreign device and a module with unreadable
// descriptors among them; module B has a kernel driver bound.
class LibUsbBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<UmockdevBus>();
    ASSERT_TRUE(bus_->inMockEnvironment()) << "run this test under umockdev-wrapper";
    modA_ = std::make_shared<ModuleModel>(ModuleIdentity("SN-A"), 11);
    modB_ = std::make_shared<ModuleModel>(ModuleIdentity("SN-B"), 22);
    idA_ = bus_->addModule(modA_);
    idForeign_ = bus_->addForeignDevice(test_support::kForeignVendorId, test_support::kForeignProductId);
    emu::DeviceOptions broken;
    broken.truncatedDescriptors = true;
    bus_->addModule(std::make_shared<ModuleModel>(ModuleIdentity("SN-BROKEN")), broken);
    emu::DeviceOptions optB;
    optB.bus = 2;
    optB.address = 9;
    optB.kernelDriverBound = true;
    idB_ = bus_->addModule(modB_, optB);
    backend_ = std::make_unique<TNQLibUsbBackend>();
  }

  void TearDown() override {
    for (TNQUsbHandle& handle : handles_) backend_->Close(handle);
    backend_.reset();  // libusb_exit before the testbed goes
    bus_.reset();
  }

  std::string PathOf(UmockdevBus::DeviceId id) const {
    return "libusb:" + std::to_string(bus_->busNumber(id)) + ":" + std::to_string(bus_->address(id));
  }

  TNQUsbDeviceInfoArray Enumerate() {
    TNQUsbDeviceInfoArray devices;
    EXPECT_EQ(backend_->Enumerate(devices), 2);
    return devices;
  }

  std::int32_t IndexOf(const TNQUsbDeviceInfoArray& devices, UmockdevBus::DeviceId id) const {
    for (const auto& info : devices) {
      if (info.Path == PathOf(id)) return info.Index;
    }
    return -1;
  }

  // Opens the module through the backend; the fixture closes it at the end.
  TNQUsbHandle& Open(UmockdevBus::DeviceId id) {
    const TNQUsbDeviceInfoArray devices = Enumerate();
    TNQUsbHandle handle = nullptr;
    EXPECT_EQ(backend_->OpenByIndex(devices, IndexOf(devices, id), handle), NQ_OK);
    EXPECT_NE(handle, nullptr);
    handles_.push_back(handle);
    return handles_.back();
  }

  std::unique_ptr<UmockdevBus> bus_;
  std::shared_ptr<ModuleModel> modA_, modB_;
  UmockdevBus::DeviceId idA_ = 0, idB_ = 0, idForeign_ = 0;
  std::unique_ptr<TNQLibUsbBackend> backend_;
  std::vector<TNQUsbHandle> handles_;
};

TEST_F(LibUsbBackendTest, ListsOnlyReadableModulesAndOpensThemAtTheSamePositions) {
  TNQUsbDeviceInfoArray devices;
  devices.resize(5);  // emptied first
  ASSERT_EQ(backend_->Enumerate(devices), 2);
  ASSERT_EQ(devices.size(), 2u);
  for (std::int32_t i = 0; i < 2; ++i) {
    const TNQUsbDeviceInfo& info = devices[static_cast<std::size_t>(i)];
    EXPECT_EQ(info.Index, i);
    EXPECT_EQ(info.VendorId, NQ_VENDOR_ID);
    EXPECT_EQ(info.ProductId, NQ_PRODUCT_ID);
    EXPECT_EQ(info.VersionNum, test_support::kModuleRelease);
    EXPECT_TRUE(info.Manufacturer.empty() && info.Product.empty() && info.SerialNum.empty());
  }
  EXPECT_NE(IndexOf(devices, idA_), -1);
  EXPECT_NE(IndexOf(devices, idB_), -1);
  EXPECT_EQ(PathOf(idB_), "libusb:2:9");
  EXPECT_EQ(IndexOf(devices, idForeign_), -1);

  // The open walks the same list: position i opens the device listed at i.
  for (const TNQUsbDeviceInfo& listed : devices) {
    TNQUsbHandle handle = nullptr;
    ASSERT_EQ(backend_->OpenByIndex(devices, listed.Index, handle), NQ_OK);
    TNQUsbDeviceInfo info;
    info.Index = 42;
    ASSERT_EQ(backend_->ReadDeviceInfo(handle, info), NQ_OK);
    EXPECT_EQ(info.Path, listed.Path);  // built from the device when empty
    EXPECT_EQ(info.Index, 42);
    EXPECT_EQ(info.SerialNum, listed.Path == PathOf(idA_) ? "SN-A" : "SN-B");
    EXPECT_EQ(info.Manufacturer, test_support::kModuleMaker);
    EXPECT_EQ(info.Product, test_support::kModuleProduct);
    EXPECT_EQ(backend_->Close(handle), NQ_OK);
    EXPECT_EQ(handle, nullptr);
  }

  // Positions are taken from the bus at the moment of the open.
  TNQUsbDeviceInfoArray stale(3);
  TNQUsbHandle handle = nullptr;
  EXPECT_EQ(backend_->OpenByIndex(stale, 2, handle), NQ_ERR_NO_DEVICES_ATTACHED);
  EXPECT_EQ(handle, nullptr);

  // A position that holds another device than the entry names (the bus has
  // changed since the list was made) is refused without opening that device.
  TNQUsbDeviceInfoArray swapped = devices;
  std::swap(swapped[0].Path, swapped[1].Path);
  const UmockdevBus::DeviceId atZero = devices[0].Path == PathOf(idA_) ? idA_ : idB_;
  const int opensBefore = bus_->counters(atZero).opensTotal;
  EXPECT_EQ(backend_->OpenByIndex(swapped, 0, handle), NQ_ERR_NO_DEVICES_ATTACHED);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(bus_->counters(atZero).opensTotal, opensBefore);
}

TEST_F(LibUsbBackendTest, ReadsDeviceInfoByExactPath) {
  TNQUsbDeviceInfo info;
  info.Index = 7;
  ASSERT_EQ(backend_->ReadDeviceInfoByPath(PathOf(idB_), info), NQ_OK);
  EXPECT_EQ(info.Index, 7);
  EXPECT_EQ(info.Path, PathOf(idB_));
  EXPECT_EQ(info.SerialNum, "SN-B");
  EXPECT_EQ(info.Manufacturer, test_support::kModuleMaker);
  EXPECT_EQ(info.VersionNum, test_support::kModuleRelease);
  // The device is opened only for the read.
  EXPECT_TRUE(bus_->waitForOpenHandles(idB_, 0, test_support::kPatience));

  // Unreadable strings are empty texts, not failures; they overwrite the fields.
  modA_->setStringsReadable(false);
  TNQUsbDeviceInfo blank = info;
  ASSERT_EQ(backend_->ReadDeviceInfoByPath(PathOf(idA_), blank), NQ_OK);
  EXPECT_EQ(blank.Path, PathOf(idA_));
  EXPECT_TRUE(blank.SerialNum.empty() && blank.Manufacturer.empty() && blank.Product.empty());

  std::string upper = PathOf(idB_);
  upper.replace(0, 6, "LIBUSB");
  for (const std::string& path : {upper, PathOf(idForeign_), std::string("libusb:9:99"), std::string()}) {
    TNQUsbDeviceInfo untouched;
    untouched.SerialNum = "kept";
    EXPECT_EQ(backend_->ReadDeviceInfoByPath(path, untouched), NQ_ERR_NO_DEVICES_ATTACHED) << path;
    EXPECT_EQ(untouched.SerialNum, "kept");
  }
}

TEST_F(LibUsbBackendTest, OpenClaimsInterfaceAndCloseGivesItBack) {
  // Without a kernel driver: claim only, and nothing to reattach.
  TNQUsbHandle& a = Open(idA_);
  auto c = bus_->counters(idA_);
  EXPECT_TRUE(c.interfaceClaimed);
  EXPECT_EQ(c.detachCount, 0);
  EXPECT_EQ(static_cast<PLIBUSBHANDLEREC>(a)->KernelDriverDetached, false);
  EXPECT_EQ(static_cast<PLIBUSBHANDLEREC>(a)->InterfaceClaimed, true);
  EXPECT_EQ(backend_->Close(a), NQ_OK);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(backend_->Close(a), NQ_OK);  // a second close finds nil
  c = bus_->counters(idA_);
  EXPECT_FALSE(c.interfaceClaimed);
  EXPECT_EQ(c.releaseCount, 1);
  EXPECT_EQ(c.attachCount, 0);
  EXPECT_TRUE(bus_->waitForOpenHandles(idA_, 0, test_support::kPatience));

  // With a bound kernel driver: detached for the claim, reattached at close.
  TNQUsbHandle& b = Open(idB_);
  c = bus_->counters(idB_);
  EXPECT_EQ(c.detachCount, 1);
  EXPECT_FALSE(c.kernelDriverBound);
  EXPECT_TRUE(c.interfaceClaimed);
  EXPECT_TRUE(static_cast<PLIBUSBHANDLEREC>(b)->KernelDriverDetached);
  EXPECT_EQ(backend_->Close(b), NQ_OK);
  c = bus_->counters(idB_);
  EXPECT_EQ(c.attachCount, 1);
  EXPECT_TRUE(c.kernelDriverBound);
  EXPECT_FALSE(c.interfaceClaimed);
  EXPECT_TRUE(bus_->waitForOpenHandles(idB_, 0, test_support::kPatience));
}

TEST_F(LibUsbBackendTest, FailedOpenLeavesNothingBehind) {
  struct Row {
    const char* Name;
    bool ModuleB;  // the one with a kernel driver
    UsbfsRequest Fail;
    int Errno;
    TNQStatus Expected;
    int Detached;
    int Attached;
  };
  const Row rows[] = {
      // A detach that fails for another reason ends the open.
      {"detach fails", true, UsbfsRequest::Disconnect, EIO, kLibUsbOther, 0, 0},
      // "No driver" at the detach goes on; the still bound driver then
      // refuses the claim, and nothing was detached to reattach.
      {"detach finds no driver", true, UsbfsRequest::Disconnect, ENODATA, kLibUsbBusy, 0, 0},
      // A claim refused after a detach puts the driver back.
      {"claim fails after detach", true, UsbfsRequest::Claim, EBUSY, kLibUsbBusy, 1, 1},
      {"claim fails", false, UsbfsRequest::Claim, EBUSY, kLibUsbBusy, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const UmockdevBus::DeviceId id = row.ModuleB ? idB_ : idA_;
    const auto before = bus_->counters(id);
    const TNQUsbDeviceInfoArray devices = Enumerate();
    bus_->failUsbfs(id, row.Fail, row.Errno);
    TNQUsbHandle handle = &handles_;  // the open clears it first
    EXPECT_EQ(backend_->OpenByIndex(devices, IndexOf(devices, id), handle), row.Expected);
    EXPECT_EQ(handle, nullptr);
    const auto after = bus_->counters(id);
    EXPECT_EQ(after.detachCount - before.detachCount, row.Detached);
    EXPECT_EQ(after.attachCount - before.attachCount, row.Attached);
    EXPECT_FALSE(after.interfaceClaimed);
    EXPECT_EQ(after.kernelDriverBound, row.ModuleB);
    EXPECT_TRUE(bus_->waitForOpenHandles(id, 0, test_support::kPatience));
  }

  // A kernel-driver query that fails is no reason to stop: A opens.
  bus_->failUsbfs(idA_, UsbfsRequest::GetDriver, EIO);
  TNQUsbHandle& a = Open(idA_);
  EXPECT_FALSE(static_cast<PLIBUSBHANDLEREC>(a)->KernelDriverDetached);
}

TEST_F(LibUsbBackendTest, ControlTransfersCarryTheVendorRequests) {
  TNQUsbHandle& a = Open(idA_);
  modA_->clearLog();

  const std::uint8_t payload[] = {FPGA_ADC_GAIN, 0x55};
  EXPECT_EQ(backend_->ControlWrite(a, VR_RWI2C, kI2cAddr, 0, payload, sizeof(payload), kTimeout), NQ_OK);
  EXPECT_EQ(modA_->registerBytes(kI2cAddr, FPGA_ADC_GAIN), std::vector<std::uint8_t>{0x55});

  std::uint8_t status = 0xEE;
  std::uint16_t length = 1;
  EXPECT_EQ(backend_->ControlRead(a, VR_I2CSTAT, 0, 0, &status, length, kTimeout), NQ_OK);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(status, I2C_OK);

  // No data stage and no buffer.
  EXPECT_EQ(backend_->ControlWrite(a, VR_MUX, MUX_CH1, 0, nullptr, 0, kTimeout), NQ_OK);
  EXPECT_EQ(modA_->muxChannel(), MUX_CH1);

  const auto log = modA_->vendorLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].setup.requestType, 0x40);
  EXPECT_EQ(log[0].setup.request, VR_RWI2C);
  EXPECT_EQ(log[0].setup.value, kI2cAddr);
  EXPECT_EQ(log[0].setup.index, 0);
  EXPECT_EQ(log[0].data, (std::vector<std::uint8_t>{FPGA_ADC_GAIN, 0x55}));
  EXPECT_EQ(log[1].setup.requestType, 0xC0);
  EXPECT_EQ(log[1].setup.request, VR_I2CSTAT);
  EXPECT_EQ(log[1].setup.length, 1);
  EXPECT_EQ(log[2].setup.request, VR_MUX);
  EXPECT_EQ(log[2].setup.value, MUX_CH1);
  EXPECT_EQ(log[2].setup.length, 0);

  // A short reply is a success with the length received.
  modA_->queueInReply(VR_GET_PACKET_LENGTH, {0x00, 0x10});
  std::uint8_t word[4] = {};
  length = 4;
  EXPECT_EQ(backend_->ControlRead(a, VR_GET_PACKET_LENGTH, 0, 0, word, length, kTimeout), NQ_OK);
  EXPECT_EQ(length, 2);
}

TEST_F(LibUsbBackendTest, ControlTransferFailuresAreMapped) {
  TNQUsbHandle& a = Open(idA_);
  const std::uint8_t payload[] = {FPGA_ADC_GAIN, 1};
  std::uint8_t reply[4] = {};

  struct Row {
    const char* Name;
    emu::Fault Fault;
    bool In;
    TNQStatus Expected;
  };
  const Row rows[] = {
      {"stalled write", emu::Fault::Stall, false, kLibUsbPipe},
      {"stalled read", emu::Fault::Stall, true, kLibUsbPipe},
      {"write taken short", emu::Fault::ShortTransfer, false, NQ_ERR_CONTROL_TRANSFER},
      {"read timed out", emu::Fault::Timeout, true, NQ_ERR_TIMEOUT},
      {"write timed out", emu::Fault::Timeout, false, NQ_ERR_TIMEOUT},
      {"read on a bus error", emu::Fault::IoError, true, kLibUsbIo},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    emu::FaultRule rule;
    rule.fault = row.Fault;
    rule.in = row.In;
    rule.shortLength = 1;
    modA_->addFault(rule);
    if (row.In) {
      std::uint16_t length = sizeof(reply);
      EXPECT_EQ(backend_->ControlRead(a, VR_GET_CUSTOM_FM, 0, 0, reply, length, 100), row.Expected);
      EXPECT_EQ(length, 0);
    } else {
      EXPECT_EQ(backend_->ControlWrite(a, VR_RWI2C, kI2cAddr, 0, payload, sizeof(payload), 100), row.Expected);
    }
    modA_->clearFaults();
  }
}

TEST_F(LibUsbBackendTest, BulkReadsStreamKeepPartialDataAndSeeUnplug) {
  TNQUsbHandle& a = Open(idA_);
  emu::StreamVerifier verifier(modA_->streamSeed());
  std::vector<std::uint8_t> packet(4096);
  for (int i = 0; i < 16; ++i) {
    std::uint32_t read = 0;
    ASSERT_EQ(backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 4096, read, kTimeout), NQ_OK);
    ASSERT_EQ(read, 4096u);
    ASSERT_TRUE(verifier.feed({packet.data(), read})) << verifier.error();
  }

  // Part of a packet, then the endpoint timeout: the part is kept.
  modA_->queueBulk(emu::BulkStep::timeout(1000));
  std::uint32_t read = 0;
  EXPECT_EQ(backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 4096, read, 100), NQ_ERR_TIMEOUT);
  EXPECT_EQ(read, 1000u);
  EXPECT_TRUE(verifier.feed({packet.data(), read})) << verifier.error();

  // Nothing at all within the timeout.
  modA_->setStreaming(false);
  EXPECT_EQ(backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 4096, read, 50), NQ_ERR_TIMEOUT);
  EXPECT_EQ(read, 0u);

  EXPECT_EQ(backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 0x80000000u, read, 50), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(backend_->SetHandleEndpointTimeout(a, NQ_ENDPOINT_IN, 250), NQ_OK);
  EXPECT_EQ(backend_->AbortPipe(a, NQ_ENDPOINT_IN), NQ_OK);

  // Unplugged: the device is gone for every transfer.
  bus_->unplug(idA_);
  read = 99;
  EXPECT_EQ(backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 4096, read, kTimeout), kLibUsbNoDevice);
  EXPECT_EQ(read, 0u);
  const std::uint8_t payload[] = {FPGA_UPDATE};
  EXPECT_EQ(backend_->ControlWrite(a, VR_RWI2C, kI2cAddr, 0, payload, 1, kTimeout), kLibUsbNoDevice);
  TNQUsbDeviceInfoArray devices;
  EXPECT_EQ(backend_->Enumerate(devices), 1);
}

TEST_F(LibUsbBackendTest, BulkReadFailuresAreMapped) {
  TNQUsbHandle& a = Open(idA_);
  using test_support::kLibUsbOverflow;
  const struct {
    const char* Name;
    emu::Xfer Failure;
    TNQStatus Expected;
  } rows[] = {
      {"stall", emu::Xfer::Stall, kLibUsbPipe},
      {"overflow", emu::Xfer::Overflow, kLibUsbOverflow},
      {"bus error", emu::Xfer::IoError, kLibUsbIo},
  };
  std::vector<std::uint8_t> packet(4096);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    modA_->queueBulk(emu::BulkStep::fail(row.Failure));
    std::uint32_t read = 99;
    EXPECT_EQ(backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 4096, read, kTimeout), row.Expected);
    EXPECT_EQ(read, 0u);
  }
  // A failed read leaves the stream where it was.
  std::uint32_t read = 0;
  ASSERT_EQ(backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 4096, read, kTimeout), NQ_OK);
  emu::StreamVerifier verifier(modA_->streamSeed());
  EXPECT_TRUE(verifier.feed({packet.data(), read})) << verifier.error();
}

TEST_F(LibUsbBackendTest, AbortCutsABulkReadInProgressShortAsItsTimeoutWould) {
  TNQUsbHandle& a = Open(idA_);
  emu::StreamVerifier verifier(modA_->streamSeed());
  std::vector<std::uint8_t> packet(4096);

  // 1000 bytes arrive, then the module holds the rest back; the read's own
  // timeout is far away, so only the abort can end it.
  modA_->queueBulk(emu::BulkStep::timeout(1000));
  const std::uint64_t submittedBefore = bus_->counters(idA_).urbsSubmitted;
  TNQStatus result = NQ_OK;
  std::uint32_t read = 0;
  std::thread reader([&] { result = backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 4096, read, 600000); });
  ASSERT_TRUE(test_support::Eventually([&] { return bus_->counters(idA_).urbsSubmitted > submittedBefore; }));
  EXPECT_EQ(backend_->AbortPipe(a, NQ_ENDPOINT_IN), NQ_OK);
  reader.join();
  EXPECT_EQ(result, NQ_ERR_TIMEOUT);
  EXPECT_EQ(read, 1000u);
  EXPECT_TRUE(verifier.feed({packet.data(), read})) << verifier.error();
  EXPECT_EQ(bus_->counters(idA_).urbsDiscarded, 1u);

  // The abort is not kept: the next read runs as usual.
  ASSERT_EQ(backend_->BulkRead(a, NQ_ENDPOINT_IN, packet.data(), 4096, read, kTimeout), NQ_OK);
  ASSERT_EQ(read, 4096u);
  EXPECT_TRUE(verifier.feed({packet.data(), read})) << verifier.error();
  // Nothing in flight: the abort has nothing to cut.
  EXPECT_EQ(backend_->AbortPipe(a, NQ_ENDPOINT_IN), NQ_OK);
  EXPECT_EQ(bus_->counters(idA_).urbsDiscarded, 1u);
}

TEST_F(LibUsbBackendTest, AStreamsQueuedReadsEndInOrderAndTheAbortCutsThemAllShort) {
  TNQUsbHandle& a = Open(idA_);
  constexpr std::uint32_t kDepth = 4;
  TNQStatus status = NQ_OK;
  std::unique_ptr<TNQUsbBulkStream> stream = backend_->OpenBulkStream(a, NQ_ENDPOINT_IN, kDepth, status);
  ASSERT_EQ(status, NQ_OK);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Depth(), kDepth);
  std::vector<std::vector<std::uint8_t>> buffers(kDepth, std::vector<std::uint8_t>(4096));
  emu::StreamVerifier verifier(modA_->streamSeed());

  // The first read holds 1000 bytes until its timeout; the reads behind it
  // wait for it, as the kernel keeps an endpoint's reads in order, and then
  // take short packets. Their timeouts lie far beyond the first one's, so
  // that only the first read ends by its timeout, however slow the machine.
  // They are taken in the order queued.
  constexpr std::uint32_t kFarTimeout = 4 * test_support::kPatienceMs;
  modA_->setBulkMaxChunk(700);
  modA_->queueBulk(emu::BulkStep::timeout(1000));
  for (std::uint32_t i = 0; i < kDepth; ++i) {
    ASSERT_EQ(stream->Submit(buffers[i].data(), 4096, i == 0 ? 100 : kFarTimeout), TNQSubmitResult::Queued());
  }
  std::uint8_t spare[16];
  EXPECT_EQ(stream->Submit(spare, sizeof(spare), 100), TNQSubmitResult::Refused(NQ_ERR_INVALID_DATALEN)) << "more reads than the depth";
  const std::uint32_t expected[kDepth] = {1000, 700, 700, 700};
  for (std::uint32_t i = 0; i < kDepth; ++i) {
    std::uint32_t read = 0;
    EXPECT_EQ(stream->WaitOldest(read), i == 0 ? NQ_ERR_TIMEOUT : NQ_OK);
    ASSERT_EQ(read, expected[i]);
    ASSERT_TRUE(verifier.feed({buffers[i].data(), read})) << verifier.error();
  }
  std::uint32_t read = 99;
  EXPECT_EQ(stream->WaitOldest(read), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(read, 0u);

  // A silent module and timeouts far beyond the test's patience: the abort
  // from another thread reaches the owner waiting in libusb's events and
  // ends every read.
  modA_->setStreaming(false);
  for (std::uint32_t i = 0; i < kDepth; ++i) {
    ASSERT_EQ(stream->Submit(buffers[i].data(), 4096, kFarTimeout), TNQSubmitResult::Queued());
  }
  const std::uint64_t discardedBefore = bus_->counters(idA_).urbsDiscarded;
  auto owner = std::async(std::launch::async, [&] {
    int cutShort = 0;
    for (std::uint32_t i = 0; i < kDepth; ++i) {
      std::uint32_t got = 99;
      if (stream->WaitOldest(got) == NQ_ERR_TIMEOUT && got == 0) ++cutShort;
    }
    return cutShort;
  });
  // Most likely the owner waits in libusb's events by then; the abort must
  // end the reads either way.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend_->AbortPipe(a, NQ_ENDPOINT_IN), NQ_OK);
  ASSERT_EQ(owner.wait_for(test_support::kPatience), std::future_status::ready) << "the abort did not end the reads";
  EXPECT_EQ(owner.get(), static_cast<int>(kDepth));
  EXPECT_EQ(bus_->counters(idA_).urbsDiscarded - discardedBefore, kDepth);

  // Freed with reads in flight: it cuts them short and waits for them.
  modA_->setStreaming(true);
  modA_->setStreamLimit(verifier.offset());
  ASSERT_EQ(stream->Submit(buffers[0].data(), 4096, kFarTimeout), TNQSubmitResult::Queued());
  ASSERT_EQ(stream->Submit(buffers[1].data(), 4096, kFarTimeout), TNQSubmitResult::Queued());
  stream.reset();
  EXPECT_EQ(bus_->counters(idA_).urbsDiscarded - discardedBefore, kDepth + 2);

  // Nothing without a device handle.
  EXPECT_EQ(backend_->OpenBulkStream(nullptr, NQ_ENDPOINT_IN, kDepth, status), nullptr);
  EXPECT_EQ(status, NQ_ERR_INVALID_HANDLE);
}

TEST_F(LibUsbBackendTest, StringsTakeTheRequestsAndResultsOfLibusbsAsciiHelper) {
  // Non-ASCII and control characters, and the longest string a descriptor holds.
  emu::Identity identity = ModuleIdentity("SN-\xE9\x01Z");
  identity.manufacturer = std::string(126, 'M');
  auto module = std::make_shared<ModuleModel>(identity, 33);
  emu::DeviceOptions options;
  options.bus = 3;
  const UmockdevBus::DeviceId id = bus_->addModule(module, options);

  TNQUsbDeviceInfo info;
  ASSERT_EQ(backend_->ReadDeviceInfoByPath(PathOf(id), info), NQ_OK);
  const std::vector<emu::LoggedControl> ours = module->controlLog();

  // The same strings through libusb's own helper.
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(backend_->Context(), &list);
  ASSERT_GT(count, 0);
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_bus_number(list[i]) == 3) {
      EXPECT_EQ(libusb_open(list[i], &handle), 0);
    }
  }
  libusb_free_device_list(list, 1);
  ASSERT_NE(handle, nullptr);
  module->clearLog();
  std::vector<std::string> theirs;
  for (const std::uint8_t index : {identity.iManufacturer, identity.iProduct, identity.iSerialNumber}) {
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, 255);
    theirs.emplace_back(reinterpret_cast<const char*>(text), n > 0 ? static_cast<std::size_t>(n) : 0u);
  }
  libusb_close(handle);

  EXPECT_EQ(info.Manufacturer, theirs[0]);
  EXPECT_EQ(info.Product, theirs[1]);
  EXPECT_EQ(info.SerialNum, theirs[2]);
  EXPECT_EQ(info.SerialNum, std::string("SN-?\x01Z"));
  EXPECT_EQ(info.Manufacturer.size(), 126u);
  const std::vector<emu::LoggedControl> libusbs = module->controlLog();
  ASSERT_EQ(ours.size(), libusbs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ours[i].setup.requestType, libusbs[i].setup.requestType);
    EXPECT_EQ(ours[i].setup.request, libusbs[i].setup.request);
    EXPECT_EQ(ours[i].setup.value, libusbs[i].setup.value);
    EXPECT_EQ(ours[i].setup.index, libusbs[i].setup.index);
    EXPECT_EQ(ours[i].setup.length, libusbs[i].setup.length);
  }
}

TEST_F(LibUsbBackendTest, StartsLazilyAndAgainAfterFinalising) {
  EXPECT_FALSE(backend_->IsInitialized());
  TNQUsbDeviceInfoArray devices;
  EXPECT_EQ(backend_->Enumerate(devices), 2);
  libusb_context* first = backend_->Context();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(backend_->Initialize(), NQ_OK);
  EXPECT_EQ(backend_->Context(), first);

  EXPECT_EQ(backend_->FinalizeBackend(), NQ_OK);
  EXPECT_FALSE(backend_->IsInitialized());
  EXPECT_EQ(backend_->FinalizeBackend(), NQ_OK);

  // Each of the three listing operations brings libusb up again.
  TNQUsbDeviceInfo info;
  EXPECT_EQ(backend_->ReadDeviceInfoByPath(PathOf(idA_), info), NQ_OK);
  EXPECT_TRUE(backend_->IsInitialized());
  EXPECT_EQ(backend_->FinalizeBackend(), NQ_OK);
  TNQUsbHandle handle = nullptr;
  EXPECT_EQ(backend_->OpenByIndex(devices, 0, handle), NQ_OK);
  EXPECT_TRUE(backend_->IsInitialized());
  EXPECT_EQ(backend_->Close(handle), NQ_OK);
}

TEST_F(LibUsbBackendTest, ConcurrentFirstInitialisationsMakeOneContext) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::array<TNQStatus, kThreads> results{};
  std::array<libusb_context*, kThreads> seen{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = backend_->Initialize();
      seen[static_cast<std::size_t>(i)] = backend_->Context();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)], NQ_OK);
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], seen[0]);
  }
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
