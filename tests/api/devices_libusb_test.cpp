// A host's session through the real libusb-1.0, against modules emulated on a
// umockdev bus: enumeration beside a foreign device, identity strings, opens
// by index and by serial number, the image stream byte for byte, unplugging
// under a waiting reader, close, shutdown and a fresh start.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/nq_api_state.h"
#include "core/nq_ringbuffer.h"
#include "module_model.h"
#include "orvena.h"
#include "support/eventually.h"
#include "support/libusb_status.h"
#include "support/module_identity.h"
#include "support/patience.h"
#include "umockdev_bus.h"

namespace {

using namespace std::chrono_literals;

using test_support::kLibUsbNoDevice;

using test_support::ModuleIdentity;

std::int32_t IndexOfSerial(const std::string& Serial) {
  for (std::int32_t Index = 0; Index < nq_devicecount(); ++Index) {
    if (Serial == nq_getserialnumber(Index)) return Index;
  }
  return -1;
}

TEST(DevicesThroughLibUsb, AHostSessionFromEnumerationToShutdownAndAgain) {
  ResetApiStateForTesting();
  emu::UmockdevBus Bus;  // before the library starts libusb
  ASSERT_TRUE(Bus.inMockEnvironment()) << "run this test under umockdev-wrapper";
  auto A = std::make_shared<emu::ModuleModel>(ModuleIdentity("SN-A"), 11);
  auto B = std::make_shared<emu::ModuleModel>(ModuleIdentity("SN-B"), 22);
  A->setWord(emu::vr::kGetPacketLength, 16384);
  const auto IdA = Bus.addModule(A);
  Bus.addForeignDevice(test_support::kForeignVendorId, test_support::kForeignProductId);
  emu::DeviceOptions OnBus2;
  OnBus2.bus = 2;
  OnBus2.kernelDriverBound = true;
  const auto IdB = Bus.addModule(B, OnBus2);

  ASSERT_EQ(nq_enumdevices(), 2);
  ASSERT_EQ(nq_devicecount(), 2);
  const std::int32_t IndexA = IndexOfSerial("SN-A");
  const std::int32_t IndexB = IndexOfSerial("SN-B");
  ASSERT_GE(IndexA, 0);
  ASSERT_GE(IndexB, 0);
  for (std::int32_t Index : {IndexA, IndexB}) {
    EXPECT_STREQ(nq_getvendorname(Index), test_support::kModuleMaker);
    EXPECT_STREQ(nq_getproductname(Index), test_support::kModuleProduct);
    EXPECT_EQ(nq_getfwversion(Index), test_support::kModuleRelease);
  }

  // A by index, asking the module for its packet length; B by serial number,
  // its kernel driver detached by the open.
  void* HA = nullptr;
  void* HB = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(IndexA, 0, 0, &HA), NQ_OK);
  B->setStreaming(false);
  ASSERT_EQ(nq_opendevicebyserial_ex("SN-B", 0, 4096, &HB), NQ_OK);
  EXPECT_TRUE(Bus.counters(IdB).interfaceClaimed);
  std::uint32_t PacketLength = 0;
  ASSERT_EQ(nq_getpacketlength_ex(HA, &PacketLength, 1000), NQ_OK);
  EXPECT_EQ(PacketLength, 16384u);

  // A's stream arrives whole and in order.
  constexpr std::uint32_t kChunk = 65536;
  constexpr std::uint64_t kTotal = 4u << 20;
  emu::StreamVerifier Verifier(A->streamSeed());
  std::vector<std::uint8_t> Chunk(kChunk);
  while (Verifier.offset() < kTotal) {
    std::uint32_t Read = 0;
    ASSERT_EQ(nq_getpipe_ex(HA, Chunk.data(), kChunk, &Read), NQ_OK);
    ASSERT_EQ(Read, kChunk);
    ASSERT_TRUE(Verifier.feed(Chunk)) << Verifier.error();
  }

  // B leaves the bus while a reader waits for its data: the wait ends with
  // libusb's "no device".
  TNQStatus Waited = NQ_OK;
  std::thread Waiter([&] {
    std::uint32_t Read = 0;
    std::vector<std::uint8_t> Packet(4096);
    Waited = nq_getpipe_ex(HB, Packet.data(), 4096, &Read);
  });
  EXPECT_TRUE(test_support::Eventually([&] { return static_cast<PNQDevice>(HB)->Fifo.Get()->ActiveUsers() > 0; }))
      << "the pipe call never started waiting";
  Bus.unplug(IdB);
  Waiter.join();
  EXPECT_EQ(Waited, kLibUsbNoDevice);

  EXPECT_EQ(nq_closedevice_ex(HB), NQ_OK);
  EXPECT_EQ(nq_closedevice_ex(HA), NQ_OK);
  EXPECT_TRUE(Bus.waitForOpenHandles(IdA, 0, test_support::kPatience));
  EXPECT_FALSE(Bus.counters(IdA).interfaceClaimed);
  EXPECT_EQ(nq_shutdown(), NQ_OK);
  EXPECT_EQ(GlobalBackend.load(), nullptr);
  EXPECT_EQ(nq_devicecount(), 0);

  // The library starts afresh: a new backend lists what is attached now.
  ASSERT_EQ(nq_enumdevices(), 1);
  EXPECT_STREQ(nq_getserialnumber(0), "SN-A");
  Bus.replug(IdB);
  ASSERT_EQ(nq_enumdevices(), 2);
  ASSERT_EQ(nq_opendevicebyserial("SN-B"), 0);
  EXPECT_EQ(nq_currentdeviceindex(), IndexOfSerial("SN-B"));
  EXPECT_EQ(nq_shutdown(), NQ_OK);  // libusb ends before the testbed does
}

// An open talks to the module only to ask for its packet length, and only
// when it is not given one: the check that the position still holds the
// listed module sends nothing.
TEST(DevicesThroughLibUsb, AnOpenSendsNothingButThePacketLengthQuery) {
  ResetApiStateForTesting();
  emu::UmockdevBus Bus;
  ASSERT_TRUE(Bus.inMockEnvironment()) << "run this test under umockdev-wrapper";
  auto A = std::make_shared<emu::ModuleModel>(ModuleIdentity("SN-A"), 11);
  A->setWord(emu::vr::kGetPacketLength, 4096);
  A->setStreaming(false);
  Bus.addModule(A);
  ASSERT_EQ(nq_enumdevices(), 1);

  for (const std::uint32_t PacketLength : {0u, 4096u}) {
    SCOPED_TRACE(PacketLength);
    A->clearLog();
    void* H = nullptr;
    ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, PacketLength, &H), NQ_OK);
    const std::vector<emu::LoggedControl> Log = A->controlLog();
    EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
    if (PacketLength != 0) {
      EXPECT_TRUE(Log.empty()) << Log.size() << " control transfers";
      continue;
    }
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_TRUE(Log[0].vendor() && Log[0].in());
    EXPECT_EQ(Log[0].setup.request, emu::vr::kGetPacketLength);
  }
  EXPECT_EQ(nq_shutdown(), NQ_OK);
}

}  // namespace
