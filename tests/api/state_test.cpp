/*
 * Tests the process-wide device list and legacy settings kept in the API state. Each test resets
 * that state first and last, fills the list with synthetic entries through ReplaceDeviceList, and
 * reads it back by count, whole snapshot and single index. The checks cover the empty list,
 * indices outside it, copies that stay independent, readers racing a writer, and what the test
 * reset restores.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/nq_api_state.h"

namespace {

// Every field comes from Index and Tag, so two entries are equal only when both match: Index 2 and
// Tag "A" give path "libusb:1:12", version 0x102 and serial "A2".
TNQUsbDeviceInfo MakeInfo(std::int32_t Index, const std::string& Tag) {
  TNQUsbDeviceInfo Info;
  Info.Index = Index;
  Info.Path = "libusb:1:" + std::to_string(Index + 10);
  Info.VendorId = NQ_VENDOR_ID;
  Info.ProductId = NQ_PRODUCT_ID;
  Info.VersionNum = static_cast<std::uint16_t>(0x100 + Index);
  Info.Manufacturer = "Maker " + Tag;
  Info.Product = "Camera " + Tag;
  Info.SerialNum = Tag + std::to_string(Index);
  return Info;
}

// Positions start at 0, so the entry at position P carries Index P; MakeList(3, "A") yields
// serials A0, A1 and A2.
TNQUsbDeviceInfoArray MakeList(std::size_t Count, const std::string& Tag) {
  TNQUsbDeviceInfoArray List;
  for (std::size_t Position = 0; Position < Count; ++Position) {
    List.push_back(MakeInfo(static_cast<std::int32_t>(Position), Tag));
  }
  return List;
}

class DeviceList : public ::testing::Test {
 protected:
  void SetUp() override { ResetApiStateForTesting(); }
  void TearDown() override { ResetApiStateForTesting(); }
};

TEST_F(DeviceList, EmptyBeforeTheFirstListAndAfterClear) {
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round == 0 ? "fresh" : "after clear");
    EXPECT_EQ(GetDeviceListCount(), 0);
    EXPECT_TRUE(GetDeviceListSnapshot().empty());
    TNQUsbDeviceInfo Info;
    EXPECT_FALSE(GetDeviceInfo(0, Info));
    ReplaceDeviceList(MakeList(2, "A"));
    ASSERT_EQ(GetDeviceListCount(), 2);
    ClearDeviceList();
  }
}

TEST_F(DeviceList, GetDeviceInfoCopiesInsideTheListAndEmptiesOutside) {
  const TNQUsbDeviceInfoArray List = MakeList(2, "A");
  ReplaceDeviceList(List);
  for (std::int32_t Index : {0, 1}) {
    // Junk is filled in first so the check proves that a hit overwrites every field and a miss
    // resets them all.
    TNQUsbDeviceInfo Info = MakeInfo(5, "junk");
    EXPECT_TRUE(GetDeviceInfo(Index, Info));
    EXPECT_EQ(Info, List[static_cast<std::size_t>(Index)]);
  }
  // Both int32 extremes are tried, so neither a negative index nor a conversion to a size may wrap
  // into the list.
  for (std::int32_t Index : {-1, 2, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(Index);
    TNQUsbDeviceInfo Info = MakeInfo(5, "junk");
    EXPECT_FALSE(GetDeviceInfo(Index, Info));
    EXPECT_EQ(Info, TNQUsbDeviceInfo{});  // the empty record, Index 0
  }
}

TEST_F(DeviceList, CopiesInAndOutAreIndependentValues) {
  TNQUsbDeviceInfoArray Source = MakeList(3, "A");
  ReplaceDeviceList(Source);
  // Changing the source after the call must not reach the stored list, so ReplaceDeviceList keeps
  // its own copy.
  Source[0].SerialNum = "changed by the caller";
  Source.pop_back();
  EXPECT_EQ(GetDeviceListSnapshot(), MakeList(3, "A"));

  TNQUsbDeviceInfoArray Before = GetDeviceListSnapshot();
  Before[1].Product = "changed in the copy";
  EXPECT_EQ(GetDeviceListSnapshot(), MakeList(3, "A"));

  ReplaceDeviceList(MakeList(1, "B"));
  EXPECT_EQ(Before[0], MakeInfo(0, "A"));  // an earlier copy keeps the old elements
  EXPECT_EQ(Before[2], MakeInfo(2, "A"));
  EXPECT_EQ(GetDeviceListSnapshot(), MakeList(1, "B"));

  ReplaceDeviceList({});
  EXPECT_EQ(GetDeviceListCount(), 0);
}

TEST_F(DeviceList, ReadersSeeOneWholeListWhileItIsReplaced) {
  const TNQUsbDeviceInfoArray ListA = MakeList(3, "A");
  const TNQUsbDeviceInfoArray ListB = MakeList(5, "B");
  ReplaceDeviceList(ListA);
  std::atomic<bool> Stop{false};
  std::thread Writer([&] {
    for (int Round = 0; Round < 300; ++Round) {
      ReplaceDeviceList(Round % 2 == 0 ? ListB : ListA);
    }
    Stop = true;
  });
  int Torn = 0;
  int Reads = 0;
  // The loop ends only when the writer is done and at least 50 reads have run. This keeps the
  // reader checking even if the writer finishes first. The two lists differ in length and tag, so
  // any mixed read shows up here.
  while (!Stop || Reads < 50) {
    const TNQUsbDeviceInfoArray Seen = GetDeviceListSnapshot();
    if (Seen != ListA && Seen != ListB) {
      ++Torn;
    }
    TNQUsbDeviceInfo Info;
    if (GetDeviceInfo(2, Info) && Info != ListA[2] && Info != ListB[2]) {
      ++Torn;
    }
    const std::int32_t Count = GetDeviceListCount();
    if (Count != 3 && Count != 5) {
      ++Torn;
    }
    ++Reads;
  }
  Writer.join();
  EXPECT_EQ(Torn, 0);
}

// A plain test without the fixture. It sets every value by hand and resets at the end, leaving
// clean state for the tests after it.
TEST(ProcessWideValues, TestResetRestoresTheLoadValues) {
  LegacyPipeSize = 65536;
  LegacyPacketLength = 512;
  LegacyThreadPrio = 2;
  LegacyThreadClass = 1;
  LegacyEpTimeout = 7;
  TNQDevice Dev;
  // Only compared after the reset and never read through, so a local record is enough.
  DefaultDevice = &Dev;
  ReplaceDeviceList(MakeList(1, "A"));
  ASSERT_TRUE(ReserveDeviceOpen("S", "libusb:1:2"));

  ResetApiStateForTesting();
  EXPECT_EQ(LegacyEpTimeout, DEFAULT_BULK_ENDPOINT_TIMEOUT);
  EXPECT_EQ(LegacyPipeSize, 0u);
  EXPECT_EQ(LegacyPacketLength, 0u);
  EXPECT_EQ(LegacyThreadPrio, 0);
  EXPECT_EQ(LegacyThreadClass, 0u);
  EXPECT_EQ(DefaultDevice, nullptr);
  EXPECT_EQ(GlobalBackend, nullptr);
  EXPECT_EQ(GetDeviceListCount(), 0);
  EXPECT_TRUE(ReserveDeviceOpen("S", "libusb:1:2"));
  // Undoes the reservation that the check on the line above took.
  ResetApiStateForTesting();
}

}  // namespace
