// Drives the umockdev bus through the real libusb-1.0 API, the way the
// library's backend does, and checks that libusb sees what the models say.
#include <libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "module_model.h"
#include "support/module_identity.h"
#include "support/patience.h"
#include "umockdev_bus.h"
#include "usb/nq_usb_transfer.h"

namespace {

using emu::Fault;
using emu::ModuleModel;
using emu::UmockdevBus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kTimeoutMs = 1000;
constexpr std::uint8_t kI2cAddr = 0x3C;

using test_support::ModuleIdentity;

class EmulatorSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<UmockdevBus>();
    ASSERT_TRUE(bus_->inMockEnvironment()) << "run this test under umockdev-wrapper";
    modA_ = std::make_shared<ModuleModel>(ModuleIdentity("SN-A"), 11);
    modB_ = std::make_shared<ModuleModel>(ModuleIdentity("SN-B"), 22);
    idA_ = bus_->addModule(modA_);
    idForeign_ = bus_->addForeignDevice(test_support::kForeignVendorId, test_support::kForeignProductId);
    emu::DeviceOptions optB;
    optB.bus = 2;
    optB.address = 9;
    optB.kernelDriverBound = true;
    idB_ = bus_->addModule(modB_, optB);
    ASSERT_EQ(libusb_init(&ctx_), 0);
  }

  void TearDown() override {
    for (auto* h : handles_) libusb_close(h);
    handles_.clear();
    if (ctx_ != nullptr) libusb_exit(ctx_);
    bus_.reset();
  }

  libusb_device* find(std::uint8_t bus, std::uint8_t address, libusb_device** list, ssize_t n) {
    for (ssize_t i = 0; i < n; ++i) {
      if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) return list[i];
    }
    return nullptr;
  }

  bool listed(UmockdevBus::DeviceId id) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    const bool found = n > 0 && find(bus_->busNumber(id), bus_->address(id), list, n) != nullptr;
    if (n >= 0) libusb_free_device_list(list, 1);
    return found;
  }

  // Opens the device; with `claim`, also claims interface 0.
  libusb_device_handle* open(UmockdevBus::DeviceId id, bool claim = true) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    libusb_device_handle* h = nullptr;
    if (n > 0) {
      if (auto* dev = find(bus_->busNumber(id), bus_->address(id), list, n)) {
        if (libusb_open(dev, &h) != 0) h = nullptr;
      }
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    if (h != nullptr) {
      handles_.push_back(h);
      if (claim) {
        EXPECT_EQ(libusb_claim_interface(h, 0), 0);
      }
    }
    return h;
  }

  void close(libusb_device_handle* h) {
    std::erase(handles_, h);
    libusb_close(h);
  }

  // Transfers go through the library's asynchronous equivalents of libusb's
  // synchronous calls, which are not safe when two threads run transfers
  // at once on libusb 1.0.26 (the side-by-side test below does).
  int vendorOut(libusb_device_handle* h, std::uint8_t request, std::uint16_t value,
                std::vector<std::uint8_t> data, unsigned timeout = kTimeoutMs) {
    return NqUsbControlTransfer(ctx_, h, 0x40, request, value, 0, data.data(),
                                static_cast<std::uint16_t>(data.size()), timeout);
  }

  int vendorIn(libusb_device_handle* h, std::uint8_t request, std::uint16_t value,
               std::vector<std::uint8_t>& reply, std::uint16_t length, unsigned timeout = kTimeoutMs) {
    reply.assign(length, 0xEE);
    const int r = NqUsbControlTransfer(ctx_, h, 0xC0, request, value, 0, reply.data(), length, timeout);
    reply.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return r;
  }

  std::unique_ptr<UmockdevBus> bus_;
  std::shared_ptr<ModuleModel> modA_, modB_;
  UmockdevBus::DeviceId idA_ = 0, idB_ = 0, idForeign_ = 0;
  libusb_context* ctx_ = nullptr;
  std::vector<libusb_device_handle*> handles_;
};

TEST_F(EmulatorSmoke, EnumeratesModulesAndForeignDeviceWithIdentity) {
  // Devices added while libusb runs show up; one whose descriptors cannot be
  // read stays out of libusb's list.
  emu::DeviceOptions broken;
  broken.truncatedDescriptors = true;
  bus_->addModule(std::make_shared<ModuleModel>(ModuleIdentity("SN-BROKEN")), broken);
  const auto idLate = bus_->addModule(std::make_shared<ModuleModel>(ModuleIdentity("SN-LATE")));

  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx_, &list);
  ASSERT_EQ(n, 4);
  struct Expect {
    UmockdevBus::DeviceId id;
    std::uint16_t vid, pid, bcd;
    const char* manufacturer;
    const char* serial;
  };
  const Expect expected[] = {
      {idA_, 0x2B5E, 0x0011, 0x0207, "Orvena Labs", "SN-A"},
      {idB_, 0x2B5E, 0x0011, 0x0207, "Orvena Labs", "SN-B"},
      {idForeign_, 0x1D6B, 0x0002, 0x0100, "Other Maker", "OTHER0001"},
      {idLate, 0x2B5E, 0x0011, 0x0207, "Orvena Labs", "SN-LATE"},
  };
  EXPECT_EQ(bus_->busNumber(idB_), 2);
  EXPECT_EQ(bus_->address(idB_), 9);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.serial);
    libusb_device* dev = find(bus_->busNumber(e.id), bus_->address(e.id), list, n);
    ASSERT_NE(dev, nullptr);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    EXPECT_EQ(d.idVendor, e.vid);
    EXPECT_EQ(d.idProduct, e.pid);
    EXPECT_EQ(d.bcdDevice, e.bcd);

    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(dev, &h), 0);
    unsigned char text[256] = {};
    const int len = libusb_get_string_descriptor_ascii(h, d.iManufacturer, text, 255);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), len > 0 ? static_cast<std::size_t>(len) : 0),
              e.manufacturer);
    const int slen = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, 255);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), slen > 0 ? static_cast<std::size_t>(slen) : 0), e.serial);
    libusb_close(h);
  }
  libusb_free_device_list(list, 1);

  // An unreadable string descriptor is a stall, not a hang.
  modA_->setStringsReadable(false);
  auto* h = open(idA_, false);
  ASSERT_NE(h, nullptr);
  unsigned char text[256] = {};
  EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, text, 255), LIBUSB_ERROR_PIPE);
}

TEST_F(EmulatorSmoke, KernelDriverBlocksClaimUntilDetachedAndComesBackOnAttach) {
  auto* h = open(idB_, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_claim_interface(h, 0), 0);

  // A second descriptor cannot take the claimed interface.
  auto* other = open(idB_, false);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
  close(other);

  auto c = bus_->counters(idB_);
  EXPECT_TRUE(c.interfaceClaimed);
  EXPECT_FALSE(c.kernelDriverBound);
  EXPECT_EQ(c.detachCount, 1);
  EXPECT_EQ(c.claimRefused, 2);

  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
  c = bus_->counters(idB_);
  EXPECT_FALSE(c.interfaceClaimed);
  EXPECT_TRUE(c.kernelDriverBound);
  EXPECT_EQ(c.attachCount, 1);
  EXPECT_EQ(c.releaseCount, 1);

  // Module A has no driver bound: nothing to detach.
  auto* a = open(idA_, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(a, 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(a, 0), LIBUSB_ERROR_NOT_FOUND);

  // Forced usbfs failures reach libusb as its own error codes.
  bus_->failUsbfs(idB_, emu::UsbfsRequest::Disconnect, EINVAL);
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_TRUE(bus_->counters(idB_).kernelDriverBound);
  bus_->failUsbfs(idA_, emu::UsbfsRequest::Claim, ENODEV);
  EXPECT_EQ(libusb_claim_interface(a, 0), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_claim_interface(a, 0), 0);

  close(h);
  close(a);
  EXPECT_TRUE(bus_->waitForOpenHandles(idB_, 0, test_support::kPatience));
  EXPECT_TRUE(bus_->waitForOpenHandles(idA_, 0, test_support::kPatience));
  EXPECT_EQ(bus_->counters(idB_).opensTotal, 2);
}

TEST_F(EmulatorSmoke, I2cWriteStatusAndRegisterReadBack) {
  auto* h = open(idA_);
  ASSERT_NE(h, nullptr);
  modA_->clearLog();
  std::vector<std::uint8_t> reply;

  // Dword write to register 0x04, then read it back (select, status, read, status).
  EXPECT_EQ(vendorOut(h, emu::vr::kRwI2c, kI2cAddr, {0x04, 0x11, 0x22, 0x33, 0x44}), 5);
  EXPECT_EQ(vendorIn(h, emu::vr::kI2cStat, 0, reply, 1), 1);
  EXPECT_EQ(reply, std::vector<std::uint8_t>{emu::kI2cOk});
  EXPECT_EQ(vendorOut(h, emu::vr::kRwI2c, kI2cAddr, {0x04}), 1);
  EXPECT_EQ(vendorIn(h, emu::vr::kI2cStat, 0, reply, 1), 1);
  EXPECT_EQ(vendorIn(h, emu::vr::kRwI2c, kI2cAddr, reply, 4), 4);
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));

  EXPECT_EQ(modA_->registerBytes(kI2cAddr, 0x04), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
  ASSERT_EQ(modA_->i2cCommands().size(), 1u);
  EXPECT_EQ(modA_->i2cCommands()[0].command, 0x04);

  // Two consecutive registers read as one 8-byte block; unset bytes are zero.
  modA_->setRegister32(kI2cAddr, 0x05, 0x80000000u);
  EXPECT_EQ(vendorIn(h, emu::vr::kRwI2c, kI2cAddr, reply, 10), 10);
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x80, 0, 0, 0, 0, 0}));

  // Wire log: exact order, direction, request, wValue and data.
  const auto log = modA_->vendorLog();
  ASSERT_EQ(log.size(), 6u);
  const std::uint8_t requests[] = {2, 1, 2, 1, 2, 2};
  const bool ins[] = {false, true, false, true, true, true};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].setup.request, requests[i]) << i;
    EXPECT_EQ(log[i].in(), ins[i]) << i;
    EXPECT_EQ(log[i].result, emu::Xfer::Ok) << i;
  }
  EXPECT_EQ(log[0].setup.value, kI2cAddr);
  EXPECT_EQ(log[0].data, (std::vector<std::uint8_t>{0x04, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(log[4].setup.length, 4);

  // Micro-controller words, CFG1 and the multiplexer.
  modA_->setWord(emu::vr::kGetPacketLength, 0x00001000);
  EXPECT_EQ(vendorIn(h, emu::vr::kGetPacketLength, 0, reply, 4), 4);
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(vendorOut(h, emu::vr::kCamCfg1, 0x5A, {}), 0);
  EXPECT_EQ(vendorIn(h, emu::vr::kCamCfg1, 0, reply, 1), 1);
  EXPECT_EQ(reply, std::vector<std::uint8_t>{0x5A});
  EXPECT_EQ(vendorOut(h, emu::vr::kMux, emu::kMuxCh1, {}), 0);
  EXPECT_EQ(vendorIn(h, emu::vr::kMux, 0, reply, 1), 1);
  EXPECT_EQ(reply, std::vector<std::uint8_t>{emu::kMuxCh1});
  EXPECT_EQ(vendorOut(h, emu::vr::kCpuReboot, 0, {}), 0);
  EXPECT_EQ(modA_->vendorLog().back().setup.request, emu::vr::kCpuReboot);
}

TEST_F(EmulatorSmoke, QueuedI2cStatusesAreConsumedOnePerStatusRead) {
  auto* h = open(idA_);
  ASSERT_NE(h, nullptr);
  modA_->queueI2cStatus({emu::kI2cNack, emu::kI2cNack});
  modA_->queueI2cStatusEmptyReply();
  modA_->queueI2cStatus({emu::kI2cMuxDisabled});
  std::vector<std::uint8_t> reply;
  const int expectedLength[] = {1, 1, 0, 1, 1};
  const std::uint8_t expectedStatus[] = {emu::kI2cNack, emu::kI2cNack, 0, emu::kI2cMuxDisabled, emu::kI2cOk};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(vendorOut(h, emu::vr::kRwI2c, kI2cAddr, {0x21, 0x07}), 2);
    ASSERT_EQ(vendorIn(h, emu::vr::kI2cStat, 0, reply, 1), expectedLength[i]) << i;
    if (expectedLength[i] == 1) {
      EXPECT_EQ(reply[0], expectedStatus[i]) << i;
    }
  }
  EXPECT_EQ(modA_->pendingI2cStatuses(), 0u);
}

TEST_F(EmulatorSmoke, InjectedFaultsMapToLibusbResults) {
  auto* h = open(idA_);
  ASSERT_NE(h, nullptr);
  struct Case {
    const char* name;
    Fault fault;
    int expected;  // libusb result of a 4-byte OUT
  };
  const Case cases[] = {
      {"stall", Fault::Stall, LIBUSB_ERROR_PIPE},
      {"timeout", Fault::Timeout, LIBUSB_ERROR_TIMEOUT},
      {"gone", Fault::NoDevice, LIBUSB_ERROR_NO_DEVICE},
      {"bus error", Fault::IoError, LIBUSB_ERROR_IO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modA_->failRequest(emu::vr::kRwI2c, c.fault);
    const auto start = Clock::now();
    EXPECT_EQ(vendorOut(h, emu::vr::kRwI2c, kI2cAddr, {0x22, 1, 2, 3}, 100), c.expected);
    if (c.fault == Fault::Timeout) {
      EXPECT_GE(Clock::now() - start, 90ms);
    }
    // The fault was one-shot: the same request goes through again.
    EXPECT_EQ(vendorOut(h, emu::vr::kRwI2c, kI2cAddr, {0x22, 1, 2, 3}), 4);
  }

  // Short replies and short OUT acceptance.
  std::vector<std::uint8_t> reply;
  emu::FaultRule shortIn;
  shortIn.fault = Fault::ShortTransfer;
  shortIn.request = emu::vr::kGetPacketLength;
  shortIn.shortLength = 2;
  modA_->addFault(shortIn);
  EXPECT_EQ(vendorIn(h, emu::vr::kGetPacketLength, 0, reply, 4), 2);
  modA_->failRequest(emu::vr::kFlashWriteImagePage, Fault::ShortTransfer);
  EXPECT_EQ(vendorOut(h, emu::vr::kFlashWriteImagePage, 0, std::vector<std::uint8_t>(64, 0xAB)), 0);

  // skip/times: the second and third transfers stall, the others pass.
  emu::FaultRule rule;
  rule.fault = Fault::Stall;
  rule.skip = 1;
  rule.times = 2;
  modA_->addFault(rule);
  const int expected[] = {1, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE, 1};
  for (int want : expected) EXPECT_EQ(vendorIn(h, emu::vr::kI2cStat, 0, reply, 1), want);

  // Requests the module does not know stall.
  EXPECT_EQ(vendorIn(h, 0x42, 0, reply, 1), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(vendorOut(h, emu::vr::kI2cStat, 0, {}), LIBUSB_ERROR_PIPE);
}

TEST_F(EmulatorSmoke, BulkStreamArrivesIntactOverManyReads) {
  auto* h = open(idA_);
  ASSERT_NE(h, nullptr);
  emu::StreamVerifier verifier(modA_->streamSeed());
  std::vector<std::uint8_t> buf(4096);
  int transferred = 0;

  // Full reads, then short packets of a capped chunk size.
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(libusb_bulk_transfer(h, emu::kBulkInEndpoint, buf.data(), 4096, &transferred, kTimeoutMs), 0);
    ASSERT_EQ(transferred, 4096);
    ASSERT_TRUE(verifier.feed({buf.data(), 4096u})) << verifier.error();
  }
  modA_->setBulkMaxChunk(1000);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(libusb_bulk_transfer(h, emu::kBulkInEndpoint, buf.data(), 4096, &transferred, kTimeoutMs), 0);
    ASSERT_EQ(transferred, 1000);
    ASSERT_TRUE(verifier.feed({buf.data(), 1000u})) << verifier.error();
  }
  EXPECT_EQ(modA_->streamOffset(), verifier.offset());

  // Scripted outcomes: partial data with a timeout, a plain timeout, errors.
  struct Step {
    emu::BulkStep step;
    int result;
    int bytes;
  };
  const Step steps[] = {
      {emu::BulkStep::timeout(300), LIBUSB_ERROR_TIMEOUT, 300},
      {emu::BulkStep::timeout(0), LIBUSB_ERROR_TIMEOUT, 0},
      {emu::BulkStep::fail(emu::Xfer::Stall), LIBUSB_ERROR_PIPE, 0},
      {emu::BulkStep::fail(emu::Xfer::IoError), LIBUSB_ERROR_IO, 0},
      {emu::BulkStep::chunk(17), 0, 17},
  };
  for (const auto& s : steps) {
    modA_->queueBulk(s.step);
    transferred = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, emu::kBulkInEndpoint, buf.data(), 4096, &transferred, 50), s.result);
    EXPECT_EQ(transferred, s.bytes);
    EXPECT_TRUE(verifier.feed({buf.data(), static_cast<std::size_t>(std::max(transferred, 0))}))
        << verifier.error();
  }

  // No data at all: libusb's own timeout ends the read, nothing is lost.
  modA_->setStreaming(false);
  const auto start = Clock::now();
  EXPECT_EQ(libusb_bulk_transfer(h, emu::kBulkInEndpoint, buf.data(), 4096, &transferred, 80),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(transferred, 0);
  EXPECT_GE(Clock::now() - start, 70ms);
  modA_->setStreamLimit(verifier.offset() + 100);
  modA_->setStreaming(true);
  ASSERT_EQ(libusb_bulk_transfer(h, emu::kBulkInEndpoint, buf.data(), 4096, &transferred, kTimeoutMs), 0);
  EXPECT_EQ(transferred, 100);
  EXPECT_TRUE(verifier.feed({buf.data(), 100u})) << verifier.error();

  // The other module streams its own pattern.
  auto* b = open(idB_, false);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(libusb_detach_kernel_driver(b, 0), 0);
  ASSERT_EQ(libusb_claim_interface(b, 0), 0);
  ASSERT_EQ(libusb_bulk_transfer(b, emu::kBulkInEndpoint, buf.data(), 512, &transferred, kTimeoutMs), 0);
  EXPECT_TRUE(modB_->matchesStream(0, {buf.data(), 512u}));
  EXPECT_FALSE(modA_->matchesStream(0, {buf.data(), 512u}));
}

TEST_F(EmulatorSmoke, PendingReadCompletesWhenDataArrives) {
  auto* h = open(idA_);
  ASSERT_NE(h, nullptr);
  modA_->setStreaming(false);
  std::vector<std::uint8_t> buf(256);
  int transferred = 0;
  int result = 1;
  const auto submittedBefore = bus_->counters(idA_).urbsSubmitted;
  std::jthread reader([&] {
    result = libusb_bulk_transfer(h, emu::kBulkInEndpoint, buf.data(), 256, &transferred, 10000);
  });
  // Wait (bounded) until the read is on the device, then start the stream.
  const auto deadline = Clock::now() + 30s;
  while (bus_->counters(idA_).urbsSubmitted == submittedBefore && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_NE(bus_->counters(idA_).urbsSubmitted, submittedBefore) << "the read never reached the device";
  const auto started = Clock::now();
  modA_->setStreaming(true);
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(transferred, 256);
  EXPECT_LT(Clock::now() - started, 9s) << "the read ran into its 10 s timeout";
  EXPECT_TRUE(modA_->matchesStream(0, {buf.data(), 256u}));
}

// Bulk reads queued on libusb's asynchronous interface, as a reader that
// keeps several in flight queues them, with the order they complete in.
class QueuedReads {
 public:
  QueuedReads(libusb_context* ctx, libusb_device_handle* h) : ctx_(ctx), h_(h) {}
  ~QueuedReads() {
    for (auto& r : reads_) {
      if (!r->done) libusb_cancel_transfer(r->transfer);
    }
    waitAll();
    for (auto& r : reads_) libusb_free_transfer(r->transfer);
  }
  QueuedReads(const QueuedReads&) = delete;
  QueuedReads& operator=(const QueuedReads&) = delete;

  // Queues a read of `length` bytes; timeout 0: none. libusb's result.
  int submit(int length, unsigned timeoutMs = 0) {
    auto r = std::make_unique<Read>();
    r->owner = this;
    r->index = reads_.size();
    r->buffer.resize(static_cast<std::size_t>(length));
    r->transfer = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(r->transfer, h_, emu::kBulkInEndpoint, r->buffer.data(), length,
                              &QueuedReads::completed, r.get(), timeoutMs);
    const int result = libusb_submit_transfer(r->transfer);
    r->done = result != 0;
    reads_.push_back(std::move(r));
    return result;
  }
  int cancel(std::size_t i) { return libusb_cancel_transfer(reads_.at(i)->transfer); }

  // Handles libusb's events until every read has completed (bounded).
  bool waitAll() {
    const auto deadline = Clock::now() + test_support::kPatience;
    while (Clock::now() < deadline) {
      if (std::all_of(reads_.begin(), reads_.end(), [](const auto& r) { return r->done; })) return true;
      timeval tv{0, 100000};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    return false;
  }

  const std::vector<std::size_t>& order() const { return order_; }
  libusb_transfer_status status(std::size_t i) const { return reads_.at(i)->transfer->status; }
  std::span<const std::uint8_t> data(std::size_t i) const {
    const Read& r = *reads_.at(i);
    return {r.buffer.data(), static_cast<std::size_t>(r.transfer->actual_length)};
  }

 private:
  struct Read {
    QueuedReads* owner = nullptr;
    std::size_t index = 0;
    std::vector<std::uint8_t> buffer;
    libusb_transfer* transfer = nullptr;
    bool done = false;
  };

  static void LIBUSB_CALL completed(libusb_transfer* t) {
    auto* r = static_cast<Read*>(t->user_data);
    r->done = true;
    r->owner->order_.push_back(r->index);
  }

  libusb_context* const ctx_;
  libusb_device_handle* const h_;
  std::vector<std::unique_ptr<Read>> reads_;
  std::vector<std::size_t> order_;
};

// As in the kernel, an endpoint's reads complete in the order they were
// submitted: a read that waits for data, or that the module holds until its
// timeout, holds back the reads queued after it, and data arriving
// meanwhile go to it first.
TEST_F(EmulatorSmoke, QueuedBulkReadsCompleteInTheOrderSubmitted) {
  auto* h = open(idA_);
  ASSERT_NE(h, nullptr);
  constexpr int kChunk = 300;
  modA_->setBulkMaxChunk(kChunk);

  // The first read is queued while the module has nothing to send; the
  // stream starts before the next ones are queued.
  {
    const std::uint64_t start = modA_->streamOffset();
    QueuedReads reads(ctx_, h);
    modA_->setStreaming(false);
    ASSERT_EQ(reads.submit(4096), 0);
    modA_->setStreaming(true);
    ASSERT_EQ(reads.submit(4096), 0);
    ASSERT_EQ(reads.submit(4096), 0);
    ASSERT_TRUE(reads.waitAll());
    EXPECT_EQ(reads.order(), (std::vector<std::size_t>{0, 1, 2}));
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(reads.status(i), LIBUSB_TRANSFER_COMPLETED) << "read " << i;
      EXPECT_EQ(reads.data(i).size(), std::size_t{kChunk}) << "read " << i;
      EXPECT_TRUE(modA_->matchesStream(start + i * kChunk, reads.data(i))) << "read " << i;
    }
  }

  // The first read gets 100 bytes and then nothing until it is cancelled
  // (its timeout, or an abort): the reads behind it wait for that.
  {
    const std::uint64_t start = modA_->streamOffset();
    QueuedReads reads(ctx_, h);
    modA_->queueBulk(emu::BulkStep::timeout(100));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(reads.submit(4096), 0);
    ASSERT_EQ(reads.cancel(0), 0);
    ASSERT_TRUE(reads.waitAll());
    EXPECT_EQ(reads.order(), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(reads.status(0), LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(reads.data(0).size(), 100u);
    EXPECT_TRUE(modA_->matchesStream(start, reads.data(0)));
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(reads.status(i), LIBUSB_TRANSFER_COMPLETED) << "read " << i;
      EXPECT_TRUE(modA_->matchesStream(start + 100 + (i - 1) * kChunk, reads.data(i))) << "read " << i;
    }
  }
}

// A vendor IN request on libusb's asynchronous interface, completed by
// handling libusb's events.
class AsyncControl {
 public:
  AsyncControl(libusb_context* ctx, libusb_device_handle* h, std::uint8_t request, std::uint16_t length)
      : ctx_(ctx), buffer_(LIBUSB_CONTROL_SETUP_SIZE + length), transfer_(libusb_alloc_transfer(0)) {
    libusb_fill_control_setup(buffer_.data(), 0xC0, request, 0, 0, length);
    libusb_fill_control_transfer(transfer_, h, buffer_.data(), &AsyncControl::completed, this, 0);
  }
  ~AsyncControl() {
    if (submitted_ && !done_) {
      libusb_cancel_transfer(transfer_);
      waitDone();
    }
    libusb_free_transfer(transfer_);
  }
  AsyncControl(const AsyncControl&) = delete;
  AsyncControl& operator=(const AsyncControl&) = delete;

  // libusb's result, and the errno that a refused submit left.
  int submit() {
    errno = 0;
    const int result = libusb_submit_transfer(transfer_);
    submitErrno_ = errno;
    submitted_ = result == 0;
    return result;
  }
  int submitErrno() const { return submitErrno_; }

  bool waitDone() {
    const auto deadline = Clock::now() + test_support::kPatience;
    while (!done_ && Clock::now() < deadline) {
      timeval tv{0, 100000};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    return done_;
  }
  libusb_transfer_status status() const { return transfer_->status; }

 private:
  static void LIBUSB_CALL completed(libusb_transfer* t) { static_cast<AsyncControl*>(t->user_data)->done_ = true; }

  libusb_context* const ctx_;
  std::vector<std::uint8_t> buffer_;
  libusb_transfer* const transfer_;
  bool submitted_ = false;
  bool done_ = false;
  int submitErrno_ = 0;
};

// The bus's usbfs memory budget, shared by all its devices: a URB holds its
// charge from its submit until libusb reaps it, also once it has completed,
// and a submit that does not fit is refused before the module sees it.
TEST_F(EmulatorSmoke, UsbfsBudgetChargesUrbsFromSubmitUntilReaped) {
  auto* h = open(idA_);
  auto* other = open(idForeign_);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(other, nullptr);
  // A read of more than 16 KiB carries a scatter-gather entry per 16 KiB
  // piece; a control URB its setup packet.
  constexpr int kRead = 20000;
  constexpr std::size_t kReadCharge = kRead + 288 + 2 * 32;
  constexpr std::size_t kControlCharge = 8 + 1 + 288;
  EXPECT_EQ(bus_->usbfsMemory().budget, 0u);
  bus_->setUsbfsBudget(2 * kReadCharge + kControlCharge);
  modA_->setStreaming(false);
  modA_->clearLog();

  QueuedReads reads(ctx_, h);
  ASSERT_EQ(reads.submit(kRead), 0);
  ASSERT_EQ(reads.submit(kRead), 0);
  EXPECT_EQ(bus_->usbfsMemory().charged, 2 * kReadCharge);
  EXPECT_EQ(reads.submit(kRead), LIBUSB_ERROR_NO_MEM);
  EXPECT_EQ(bus_->usbfsMemory().refused, 1u);
  EXPECT_EQ(bus_->usbfsMemory().charged, 2 * kReadCharge);

  // The module answers this one at once; it stays charged until reaped.
  AsyncControl fits(ctx_, other, emu::vr::kI2cStat, 1);
  ASSERT_EQ(fits.submit(), 0);
  EXPECT_EQ(bus_->usbfsMemory().charged, 2 * kReadCharge + kControlCharge);

  // Nothing is left for another device's control transfer, which libusb
  // reports as an I/O error with errno ENOMEM.
  AsyncControl refused(ctx_, h, emu::vr::kI2cStat, 1);
  EXPECT_EQ(refused.submit(), LIBUSB_ERROR_IO);
  EXPECT_EQ(refused.submitErrno(), ENOMEM);
  EXPECT_EQ(bus_->usbfsMemory().refused, 2u);
  EXPECT_TRUE(bus_->waitForUsbfsRefusals(2, test_support::kPatience));
  EXPECT_TRUE(modA_->vendorLog().empty());

  ASSERT_TRUE(fits.waitDone());
  EXPECT_EQ(fits.status(), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(bus_->usbfsMemory().charged, 2 * kReadCharge);

  modA_->setStreaming(true);
  ASSERT_TRUE(reads.waitAll());
  EXPECT_EQ(reads.status(0), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(reads.status(1), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(bus_->usbfsMemory().charged, 0u);
  EXPECT_EQ(refused.submit(), 0);
  ASSERT_TRUE(refused.waitDone());
  EXPECT_EQ(bus_->usbfsMemory().refused, 2u);
}

TEST_F(EmulatorSmoke, ControlAndBulkRunSideBySideOnOneHandle) {
  auto* h = open(idA_);
  ASSERT_NE(h, nullptr);
  modA_->clearLog();
  std::atomic<bool> streamOk{true};
  std::jthread reader([&] {
    emu::StreamVerifier v(modA_->streamSeed());
    std::vector<std::uint8_t> buf(2048);
    for (int i = 0; i < 400; ++i) {
      int n = 0;
      if (NqUsbBulkTransfer(ctx_, h, emu::kBulkInEndpoint, buf.data(), 2048, n, kTimeoutMs, nullptr) != 0 ||
          !v.feed({buf.data(), static_cast<std::size_t>(n)})) {
        streamOk = false;
        return;
      }
    }
  });
  std::vector<std::uint8_t> reply;
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(vendorOut(h, emu::vr::kRwI2c, kI2cAddr, {0x30, static_cast<std::uint8_t>(i >> 8),
                                                        static_cast<std::uint8_t>(i)}),
              3);
    ASSERT_EQ(vendorIn(h, emu::vr::kI2cStat, 0, reply, 1), 1);
  }
  reader.join();
  EXPECT_TRUE(streamOk);
  EXPECT_EQ(modA_->vendorLog().size(), 800u);
  EXPECT_EQ(modA_->registerBytes(kI2cAddr, 0x30), (std::vector<std::uint8_t>{0x01, 0x8F}));
}

TEST_F(EmulatorSmoke, UnplugFailsTransfersAndReplugBringsAFreshDevice) {
  auto* h = open(idA_);
  ASSERT_NE(h, nullptr);
  std::vector<std::uint8_t> buf(512);

  // A read waiting for data ends with NO_DEVICE when the module goes.
  modA_->setStreaming(false);
  int pending = 1;
  const auto submittedBefore = bus_->counters(idA_).urbsSubmitted;
  std::jthread reader([&] {
    int n = 0;
    pending = libusb_bulk_transfer(h, emu::kBulkInEndpoint, buf.data(), 512, &n, 10000);
  });
  const auto deadline = Clock::now() + 30s;
  while (bus_->counters(idA_).urbsSubmitted == submittedBefore && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_NE(bus_->counters(idA_).urbsSubmitted, submittedBefore) << "the read never reached the device";
  const auto unplugged = Clock::now();
  bus_->unplug(idA_);
  reader.join();
  EXPECT_EQ(pending, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_LT(Clock::now() - unplugged, 9s) << "the read ran into its 10 s timeout";

  std::vector<std::uint8_t> reply;
  EXPECT_EQ(vendorIn(h, emu::vr::kI2cStat, 0, reply, 1), LIBUSB_ERROR_NO_DEVICE);
  int n = 0;
  EXPECT_EQ(libusb_bulk_transfer(h, emu::kBulkInEndpoint, buf.data(), 512, &n, 100), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_FALSE(listed(idA_));
  EXPECT_TRUE(listed(idB_));
  EXPECT_FALSE(bus_->counters(idA_).plugged);

  // Back at the same address: the descriptor from before the unplug stays
  // dead, a new open works.
  bus_->replug(idA_);
  EXPECT_TRUE(listed(idA_));
  EXPECT_EQ(vendorIn(h, emu::vr::kI2cStat, 0, reply, 1), LIBUSB_ERROR_NO_DEVICE);
  close(h);
  modA_->setStreaming(true);
  auto* again = open(idA_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(vendorIn(again, emu::vr::kI2cStat, 0, reply, 1), 1);
  EXPECT_EQ(libusb_bulk_transfer(again, emu::kBulkInEndpoint, buf.data(), 512, &n, kTimeoutMs), 0);
  EXPECT_EQ(n, 512);

  // Once more, moving to another address.
  bus_->unplug(idA_);
  EXPECT_FALSE(listed(idA_));
  bus_->replug(idA_, 12);
  EXPECT_EQ(bus_->address(idA_), 12);
  EXPECT_TRUE(listed(idA_));
  EXPECT_EQ(vendorIn(again, emu::vr::kI2cStat, 0, reply, 1), LIBUSB_ERROR_NO_DEVICE);
  auto* moved = open(idA_);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(vendorIn(moved, emu::vr::kI2cStat, 0, reply, 1), 1);
  EXPECT_EQ(bus_->counters(idA_).claimCount, 3);
}

}  // namespace
