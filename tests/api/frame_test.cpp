// The library-wide calls and the routines that every export shares.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "api/nq_api.h"
#include "api/nq_api_state.h"

namespace {

// Each test starts and ends with ResetApiStateForTesting, so values one test writes into the
// shared globals checked below (the stored pipe size, packet length, thread settings and
// GlobalBackend) are not seen by another test.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetApiStateForTesting(); }
  void TearDown() override { ResetApiStateForTesting(); }
};

TEST_F(FrameTest, VersionWordIsTwoPointZero) { EXPECT_EQ(nq_libversion(), 0x0200); }

// A pipe size or packet length below one is stored as its default, and any value from one up is
// stored as given. For example, -5 and -1 become 1048576 and 4096, while 1 and 1 stay 1 and 1.
TEST_F(FrameTest, InitializeStoresDefaultsForValuesBelowOne) {
  const struct {
    std::int32_t PipeSize, PacketLength;
    std::uint32_t StoredPipe, StoredPacket;
  } rows[] = {
      {0, 0, 1048576, 4096},
      {-5, -1, 1048576, 4096},
      {65536, 512, 65536, 512},
      {1, 1, 1, 1},
      {16, 65536, 16, 65536},  // not compared with each other here
  };
  for (const auto& row : rows) {
    // Setting the priority to 7 before each call means the zero check below can only pass if
    // nq_initialize itself cleared it.
    LegacyThreadPrio = 7;
    nq_initialize(row.PipeSize, row.PacketLength);
    EXPECT_EQ(LegacyPipeSize.load(), row.StoredPipe) << row.PipeSize;
    EXPECT_EQ(LegacyPacketLength.load(), row.StoredPacket) << row.PacketLength;
    EXPECT_EQ(LegacyThreadClass.load(), 0u);
    EXPECT_EQ(LegacyThreadPrio.load(), 0);
  }
  // Nothing else is touched: no backend comes into being.
  EXPECT_EQ(GlobalBackend.load(), nullptr);
}

// nq_geterrorstring returns the same pointer on each call, so a second call replaces the text that
// the first pointer shows. Code 0 gives "SUCCESS", and other codes give "NAME (code)".
TEST_F(FrameTest, ErrorStringsLiveInTheCallingThreadsErrorSlot) {
  const char* first = nq_geterrorstring(0);
  EXPECT_STREQ(first, "SUCCESS");
  const char* second = nq_geterrorstring(-10007);
  EXPECT_EQ(second, first);  // the same slot, now with the second text
  EXPECT_STREQ(first, "NQ_ERR_TIMEOUT (-10007)");
  EXPECT_STREQ(nq_geterrorstring(-4), "LIBUSB_ERROR_NO_DEVICE (-4)");

  // Other slots and other threads leave it alone.
  const char* vendor = CopyToThreadStringBuffer(THREAD_STRING_SLOT_VENDOR, "vendor");
  // The vendor slot is a separate buffer from the error slot.
  EXPECT_NE(vendor, first);
  // The call on another thread writes that thread's own slot, so `first` still shows the text for
  // -4.
  std::thread([] { nq_geterrorstring(-10001); }).join();
  EXPECT_STREQ(first, "LIBUSB_ERROR_NO_DEVICE (-4)");
  EXPECT_STREQ(vendor, "vendor");
}

// Text is cut to 1023 characters, so a 5000-byte input leaves strlen at 1023, and an empty input
// gives an empty string rather than null.
TEST_F(FrameTest, StringSlotsCutAt1023BytesAndFallBackToSlotZero) {
  const struct {
    std::size_t Length;
    std::size_t Kept;
  } rows[] = {{0, 0}, {1, 1}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
  for (const auto& row : rows) {
    const std::string text(row.Length, 'x');
    const char* slot = CopyToThreadStringBuffer(THREAD_STRING_SLOT_SERIAL, text);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(std::strlen(slot), row.Kept) << row.Length;
  }
  // A longer text followed by a shorter one leaves nothing of the first.
  const char* slot = CopyToThreadStringBuffer(THREAD_STRING_SLOT_PRODUCT, std::string(100, 'a'));
  CopyToThreadStringBuffer(THREAD_STRING_SLOT_PRODUCT, "b");
  // Bytes 1 to 3 held 'a' from the 100-byte copy. Finding them zero shows the copy clears what
  // follows the new text, not just one terminator.
  EXPECT_EQ(std::memcmp(slot, "b\0\0\0", 4), 0);

  // Slot numbers -1, 4 and 1000 all write into slot zero and return its pointer, so `zero` ends up
  // holding "fallback".
  const char* zero = CopyToThreadStringBuffer(THREAD_STRING_SLOT_ERROR, "zero");
  for (const std::int32_t outside : {-1, 4, 1000}) {
    EXPECT_EQ(CopyToThreadStringBuffer(outside, "fallback"), zero) << outside;
  }
  EXPECT_STREQ(zero, "fallback");
}

TEST_F(FrameTest, ConcurrentFirstUsesMakeOneBackend) {
  constexpr int kThreads = 8;
  // Every thread waits at the latch until all eight have arrived, so the EnsureBackend calls
  // overlap as much as possible.
  std::latch start(kThreads);
  // The array starts all null, and each thread writes only its own index. Joining the threads
  // before reading makes those writes visible.
  std::array<TNQUsbBackend*, kThreads> seen{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      EnsureBackend();  // libusb may or may not start on this machine
      seen[static_cast<std::size_t>(i)] = GlobalBackend.load();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (TNQUsbBackend* backend : seen) EXPECT_EQ(backend, seen[0]);
}

}  // namespace
