#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/nq_api_state.h"
#include "support/device_record.h"
#include "support/eventually.h"

namespace {

constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

bool HasLeases(PNQDevice Dev) { return !WaitForDeviceCallsIdle(Dev, 0); }

using test_support::Eventually;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ResetApiStateForTesting(); }
  void TearDown() override { ResetApiStateForTesting(); }

  // A filled, open record as an open leaves it; registered unless told otherwise.
  PNQDevice Open(const std::string& Serial, const std::string& Path, std::int32_t Index = 0,
                 bool Register = true) {
    std::unique_ptr<TNQDevice> Dev = test_support::NewOpenRecord(nullptr, Index);
    Dev->Serial = Serial;
    Dev->Path = Path;
    InitializeDeviceSynchronization(Dev.get());
    if (Register) {
      EXPECT_TRUE(RegisterOpenDevice(Dev.get()));
    }
    Records.push_back(std::move(Dev));
    return Records.back().get();
  }

  // A record left closing by a failed close.
  PNQDevice CloseFailed(const std::string& Serial, const std::string& Path) {
    PNQDevice Dev = Open(Serial, Path);
    PNQDevice Begun = nullptr;
    EXPECT_EQ(BeginCloseDeviceHandle(Dev, Begun), NQ_OK);
    EndCloseDeviceHandle(Begun);
    return Dev;
  }

  std::vector<std::unique_ptr<TNQDevice>> Records;
};

// Every operation that takes a handle refuses it and leaves Dev null.
void ExpectRefusedEverywhere(const void* Handle) {
  EXPECT_FALSE(IsOpenDeviceHandle(Handle));
  for (bool Pipe : {false, true}) {
    PNQDevice Dev = reinterpret_cast<PNQDevice>(std::uintptr_t{1});
    EXPECT_EQ(AcquireDeviceHandle(Handle, Pipe, Dev), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(Dev, nullptr);
  }
  PNQDevice Dev = reinterpret_cast<PNQDevice>(std::uintptr_t{1});
  EXPECT_EQ(BeginCloseDeviceHandle(Handle, Dev), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(Dev, nullptr);
}

// Handing a freed record's address back is the very thing under test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
TEST_F(Registry, NullForeignAndStaleHandlesAreRefusedWithoutBeingRead) {
  Open("S1", "libusb:1:1");
  PNQDevice Live = Open("S2", "libusb:1:2");

  // Freed after its registration ended: under AddressSanitizer any read
  // through it fails the test.
  std::unique_ptr<TNQDevice> Stale = test_support::NewOpenRecord();
  ASSERT_TRUE(RegisterOpenDevice(Stale.get()));
  UnregisterOpenDevice(Stale.get());
  const PNQDevice StaleHandle = Stale.get();
  Stale.reset();

  // A well-formed open record that no open ever registered.
  TNQDevice Forged;
  Forged.Magic = NQ_DEVICE_MAGIC;
  Forged.IsOpen = true;

  int NotARecord = 0;
  const void* Handles[] = {nullptr, StaleHandle, &Forged, &NotARecord, reinterpret_cast<const char*>(Live) + 1};
  for (const void* Handle : Handles) {
    SCOPED_TRACE(Handle);
    ExpectRefusedEverywhere(Handle);
  }
  // The operations that end something do nothing on such handles.
  ReleaseDeviceHandle(StaleHandle);
  EndCloseDeviceHandle(StaleHandle);
  UnregisterOpenDevice(StaleHandle);
  UnregisterFailedOpenDevice(StaleHandle);
  EXPECT_TRUE(WaitForDeviceCallsIdle(StaleHandle, kWaitForever));
  EXPECT_TRUE(WaitForDeviceCallsIdle(nullptr, 0));
  EXPECT_FALSE(OpenDeviceHasPath(&Forged, ""));
  EXPECT_TRUE(IsOpenDeviceHandle(Live));
}
#pragma GCC diagnostic pop

TEST_F(Registry, RegisteredRecordWithoutMagicOrOpenMarkIsRefused) {
  PNQDevice NoMagic = Open("S1", "libusb:1:1");
  NoMagic->Magic = 0;
  PNQDevice NeitherOpenNorClosing = Open("S2", "libusb:1:2");
  NeitherOpenNorClosing->IsOpen = false;
  for (PNQDevice Dev : {NoMagic, NeitherOpenNorClosing}) {
    ExpectRefusedEverywhere(Dev);
  }
  EXPECT_TRUE(AcquireOpenDeviceSnapshot().IsEmpty());

  UpdateOpenDeviceIndices({TNQUsbDeviceInfo{4, "libusb:1:1", 0, 0, 0, "", "", "S9"}});
  EXPECT_EQ(NoMagic->Index, 0);  // an invalid record is not re-indexed
  EXPECT_EQ(NoMagic->Serial, "S1");
}

enum class TState { Open, CloseRunning, CloseFailed, NotRegistered };

struct TStateRow {
  const char* Name;
  TState State;
  bool IsOpenHandle;
  TNQStatus ControlLease;
  TNQStatus PipeLease;
  bool InSnapshot;
  TNQStatus Close;
};

TEST_F(Registry, EveryCloseStateAnswersWithItsCodes) {
  const TStateRow Rows[] = {
      {"open", TState::Open, true, NQ_OK, NQ_OK, true, NQ_OK},
      {"close running", TState::CloseRunning, false, NQ_ERR_INVALID_HANDLE, NQ_ERR_PIPE_CANCELLED, false,
       NQ_ERR_DEVICE_ACTIVE},
      {"close failed", TState::CloseFailed, false, NQ_ERR_INVALID_HANDLE, NQ_ERR_PIPE_CANCELLED, false, NQ_OK},
      {"not registered", TState::NotRegistered, false, NQ_ERR_INVALID_HANDLE, NQ_ERR_INVALID_HANDLE, false,
       NQ_ERR_INVALID_HANDLE},
  };
  for (const TStateRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    ResetApiStateForTesting();
    PNQDevice Dev = Open("S", "libusb:2:3", 0, Row.State != TState::NotRegistered);
    PNQDevice Begun = nullptr;
    if (Row.State == TState::CloseRunning || Row.State == TState::CloseFailed) {
      ASSERT_EQ(BeginCloseDeviceHandle(Dev, Begun), NQ_OK);
      EXPECT_EQ(Begun, Dev);
    }
    if (Row.State == TState::CloseFailed) {
      EndCloseDeviceHandle(Dev);
      EXPECT_FALSE(Dev->IsOpen);  // a failed close never reopens the record
      EXPECT_TRUE(Dev->Closing);
    }

    EXPECT_EQ(IsOpenDeviceHandle(Dev), Row.IsOpenHandle);
    {
      TNQDeviceLease Control(Dev, false);
      EXPECT_EQ(Control.Status(), Row.ControlLease);
      EXPECT_EQ(Control.Device(), Row.ControlLease == NQ_OK ? Dev : nullptr);
      TNQDeviceLease Pipe(Dev, true);
      EXPECT_EQ(Pipe.Status(), Row.PipeLease);
      EXPECT_EQ(Pipe.Device(), Row.PipeLease == NQ_OK ? Dev : nullptr);
    }
    {
      TNQOpenDeviceSnapshot Snapshot = AcquireOpenDeviceSnapshot();
      EXPECT_EQ(Snapshot.Count(), Row.InSnapshot ? 1u : 0u);
    }
    EXPECT_FALSE(HasLeases(Dev));

    PNQDevice Closing = reinterpret_cast<PNQDevice>(std::uintptr_t{1});
    EXPECT_EQ(BeginCloseDeviceHandle(Dev, Closing), Row.Close);
    EXPECT_EQ(Closing, Row.Close == NQ_OK ? Dev : nullptr);
    // Registered in any state, the device stays known to later opens.
    EXPECT_EQ(ReserveDeviceOpen("S", ""), Row.State == TState::NotRegistered);
  }
}

TEST_F(Registry, LeasesCountAndNeverDropBelowZero) {
  PNQDevice Dev = Open("S", "libusb:1:1");
  PNQDevice Leased = nullptr;
  ASSERT_EQ(AcquireDeviceHandle(Dev, false, Leased), NQ_OK);
  ReleaseDeviceHandle(Leased);
  ReleaseDeviceHandle(Leased);  // no lease left: nothing changes
  EXPECT_FALSE(HasLeases(Dev));
  ASSERT_EQ(AcquireDeviceHandle(Dev, true, Leased), NQ_OK);
  EXPECT_TRUE(HasLeases(Dev));  // would be 0 had the extra release wrapped the count

  // A lease taken before the close began ends normally while the device closes.
  PNQDevice Closing = nullptr;
  ASSERT_EQ(BeginCloseDeviceHandle(Dev, Closing), NQ_OK);
  ReleaseDeviceHandle(Leased);
  EXPECT_FALSE(HasLeases(Dev));
}

TEST_F(Registry, WaitForDeviceCallsIdleHonoursItsLimit) {
  PNQDevice Dev = Open("S", "libusb:1:1");
  for (std::uint32_t Timeout : {0u, 50u, kWaitForever}) {
    EXPECT_TRUE(WaitForDeviceCallsIdle(Dev, Timeout));  // no lease: true at once
  }

  TNQDeviceLease Lease(Dev, false);
  ASSERT_EQ(Lease.Status(), NQ_OK);
  EXPECT_FALSE(WaitForDeviceCallsIdle(Dev, 0));
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForDeviceCallsIdle(Dev, 30));
  // The deadline is counted in whole ticks of the millisecond clock.
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(29));

  bool Idle = false;
  std::thread Waiter([&] { Idle = WaitForDeviceCallsIdle(Dev, kWaitForever); });
  Lease.Release();
  Waiter.join();
  EXPECT_TRUE(Idle);

  // A record that leaves the registry while leased ends the wait as well.
  TNQDeviceLease Again(Dev, false);
  ASSERT_EQ(Again.Status(), NQ_OK);
  std::thread Remover([&] { UnregisterOpenDevice(Dev); });
  EXPECT_TRUE(WaitForDeviceCallsIdle(Dev, kWaitForever));
  Remover.join();
}

struct TIdentity {
  const char* Serial;
  const char* Path;
};

struct TReservationRow {
  const char* Name;
  TIdentity Known;
  TIdentity Candidate;
  bool Granted;
};

TEST_F(Registry, ReservationIsRefusedForAKnownPhysicalDevice) {
  const TReservationRow Rows[] = {
      {"same serial", {"A1", "libusb:1:2"}, {"A1", "libusb:3:4"}, false},
      {"same serial, no path", {"A1", "libusb:1:2"}, {"A1", ""}, false},
      {"serials differ in case only", {"A1", "libusb:1:2"}, {"a1", "libusb:3:4"}, true},
      {"path differs in case only", {"A1", "libusb:1:2"}, {"B2", "LIBUSB:1:2"}, false},
      {"same path, no serials", {"", "libusb:1:2"}, {"", "libusb:1:2"}, false},
      {"different device", {"A1", "libusb:1:2"}, {"B2", "libusb:1:3"}, true},
      {"path is a prefix", {"A1", "libusb:1:2"}, {"B2", "libusb:1:20"}, true},
      {"only ASCII letters fold", {"", "bus\xE4"}, {"", "bus\xC4"}, true},
      {"ASCII letters fold", {"", "bus:a"}, {"", "BUS:A"}, false},
      {"empty candidate", {"A1", "libusb:1:2"}, {"", ""}, true},
      {"empty known", {"", ""}, {"A1", "libusb:1:2"}, true},
      {"both empty", {"", ""}, {"", ""}, true},
  };
  enum class TKnownAs { Reservation, OpenDevice, CloseFailedDevice };
  for (TKnownAs KnownAs : {TKnownAs::Reservation, TKnownAs::OpenDevice, TKnownAs::CloseFailedDevice}) {
    for (const TReservationRow& Row : Rows) {
      SCOPED_TRACE(Row.Name);
      SCOPED_TRACE(static_cast<int>(KnownAs));
      ResetApiStateForTesting();
      switch (KnownAs) {
        case TKnownAs::Reservation:
          ASSERT_TRUE(ReserveDeviceOpen(Row.Known.Serial, Row.Known.Path));
          break;
        case TKnownAs::OpenDevice:
          Open(Row.Known.Serial, Row.Known.Path);
          break;
        case TKnownAs::CloseFailedDevice:
          CloseFailed(Row.Known.Serial, Row.Known.Path);
          break;
      }
      EXPECT_EQ(ReserveDeviceOpen(Row.Candidate.Serial, Row.Candidate.Path), Row.Granted);
      EXPECT_EQ(SamePhysicalDevice(Row.Known.Serial, Row.Known.Path, Row.Candidate.Serial, Row.Candidate.Path),
                !Row.Granted);
    }
  }
}

TEST_F(Registry, ReleasingAReservationRemovesOnlyTheFirstMatch) {
  ASSERT_TRUE(ReserveDeviceOpen("S1", "libusb:1:1"));
  ASSERT_TRUE(ReserveDeviceOpen("S2", "libusb:1:2"));
  ASSERT_TRUE(ReserveDeviceOpen("", ""));

  ReleaseDeviceOpenReservation("", "");  // matches nothing, so removes nothing
  EXPECT_FALSE(ReserveDeviceOpen("S1", ""));

  // Matches both (the first by serial, the second by path); only the first goes.
  ReleaseDeviceOpenReservation("S1", "LIBUSB:1:2");
  EXPECT_FALSE(ReserveDeviceOpen("", "libusb:1:2"));
  EXPECT_TRUE(ReserveDeviceOpen("S1", "libusb:1:1"));
}

TEST_F(Registry, UnregisteringKeepsTheOrderOfTheOthers) {
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
  EXPECT_FALSE(RegisterOpenDevice(nullptr));
  PNQDevice First = Open("S1", "libusb:1:1");
  PNQDevice Second = CloseFailed("S2", "libusb:1:2");
  PNQDevice Third = Open("S3", "libusb:1:3");

  TNQOpenDeviceSnapshot Snapshot = AcquireOpenDeviceSnapshot();
  ASSERT_EQ(Snapshot.Count(), 2u);
  EXPECT_EQ(Snapshot[0], First);
  EXPECT_EQ(Snapshot[1], Third);
  ReleaseOpenDeviceSnapshot(Snapshot);

  UnregisterOpenDevice(First);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), Second);  // left closing by a failed close
  UnregisterOpenDevice(Second);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), Third);
  UnregisterOpenDevice(Third);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
}

TEST_F(Registry, ReindexingFollowsTheNewList) {
  PNQDevice Missing = Open("M", "libusb:1:1", 0);
  PNQDevice BySerialFirst = Open("S", "libusb:1:2", 1);
  PNQDevice ByPathCase = Open("", "libusb:1:3", 2);
  PNQDevice Closing = CloseFailed("C", "libusb:1:4");
  PNQDevice NoSerialNoMatch = Open("", "libusb:1:5", 4);

  const TNQUsbDeviceInfoArray NewList = {
      // Element 0 matches BySerialFirst by serial and brings a new path.
      {7, "libusb:2:9", 0, 0, 0, "", "", "S"},
      // Element 1 matches BySerialFirst by path too; element 0 came first.
      {8, "libusb:1:2", 0, 0, 0, "", "", "X"},
      // Matches ByPathCase ignoring case; its serial is empty.
      {9, "LIBUSB:1:3", 0, 0, 0, "", "", ""},
      {10, "libusb:1:4", 0, 0, 0, "", "", "C-new"},
      // An empty serial matches nothing.
      {11, "libusb:3:3", 0, 0, 0, "", "", ""},
  };
  UpdateOpenDeviceIndices(NewList);

  EXPECT_EQ(Missing->Index, -1);
  EXPECT_EQ(Missing->Serial, "M");
  EXPECT_EQ(Missing->Path, "libusb:1:1");

  EXPECT_EQ(BySerialFirst->Index, 7);
  EXPECT_EQ(BySerialFirst->Path, "libusb:2:9");
  EXPECT_EQ(BySerialFirst->Serial, "S");

  EXPECT_EQ(ByPathCase->Index, 9);
  EXPECT_EQ(ByPathCase->Path, "LIBUSB:1:3");
  EXPECT_EQ(ByPathCase->Serial, "");

  EXPECT_EQ(Closing->Index, 10);
  EXPECT_EQ(Closing->Serial, "C-new");

  EXPECT_EQ(NoSerialNoMatch->Index, -1);

  // The registry's own copies moved with the record.
  EXPECT_TRUE(ReserveDeviceOpen("", "libusb:1:2"));
  EXPECT_FALSE(ReserveDeviceOpen("", "libusb:2:9"));
  EXPECT_TRUE(ReserveDeviceOpen("C", ""));
  EXPECT_FALSE(ReserveDeviceOpen("C-new", ""));
  EXPECT_TRUE(OpenDeviceHasPath(BySerialFirst, "LIBUSB:2:9"));
  EXPECT_FALSE(OpenDeviceHasPath(BySerialFirst, "libusb:1:2"));
}

TEST_F(Registry, SnapshotLeasesEveryMemberUntilReleasedOnce) {
  {
    TNQOpenDeviceSnapshot Empty = AcquireOpenDeviceSnapshot();
    EXPECT_TRUE(Empty.IsEmpty());
  }
  PNQDevice Dev = Open("S", "libusb:1:1");
  TNQDeviceLease Other(Dev, false);  // a lease of somebody else's, held throughout
  ASSERT_EQ(Other.Status(), NQ_OK);
  {
    TNQOpenDeviceSnapshot Taken = AcquireOpenDeviceSnapshot();
    ASSERT_EQ(Taken.Count(), 1u);
    TNQOpenDeviceSnapshot Moved = std::move(Taken);
    TNQOpenDeviceSnapshot Assigned;
    Assigned = std::move(Moved);
    EXPECT_TRUE(Assigned.IsLeased());
    ReleaseOpenDeviceSnapshot(Assigned);
    ReleaseOpenDeviceSnapshot(Assigned);
    EXPECT_FALSE(Assigned.IsLeased());
    EXPECT_EQ(Assigned[0], Dev);  // members stay readable
  }
  {
    TNQOpenDeviceSnapshot Dropped = AcquireOpenDeviceSnapshot();  // ended by its destructor
  }
  // Had any of those ended a lease twice, the other lease would be gone too.
  EXPECT_TRUE(HasLeases(Dev));
  Other.Release();
  EXPECT_FALSE(HasLeases(Dev));
}

TEST_F(Registry, FailedOpenReleaseWaitsForSnapshotLeases) {
  // The record stands for one whose open registered it and then failed; an
  // enumeration has leased it through its snapshot in the meantime.
  std::unique_ptr<TNQDevice> Owned = test_support::NewOpenRecord();
  PNQDevice Dev = Owned.get();
  Dev->Path = "libusb:1:7";
  InitializeDeviceSynchronization(Dev);
  ASSERT_TRUE(RegisterOpenDevice(Dev));

  TNQOpenDeviceSnapshot Enumeration = AcquireOpenDeviceSnapshot();
  ASSERT_EQ(Enumeration.Count(), 1u);

  std::atomic<bool> Released{false};
  std::thread Undo([&] {
    UnregisterFailedOpenDevice(Dev);
    Released = true;
    // What the undo then does: tear the record down.
    FinalizeDeviceSynchronization(Dev);
    Dev->Magic = 0;
    Owned.reset();
  });

  ASSERT_TRUE(Eventually([&] { return !IsOpenDeviceHandle(Dev); }));
  // While it waits, the record takes no new lease, joins no snapshot, refuses
  // a close and still counts as known...
  PNQDevice Refused = nullptr;
  EXPECT_EQ(AcquireDeviceHandle(Dev, false, Refused), NQ_ERR_INVALID_HANDLE);
  EXPECT_TRUE(AcquireOpenDeviceSnapshot().IsEmpty());
  EXPECT_EQ(BeginCloseDeviceHandle(Dev, Refused), NQ_ERR_DEVICE_ACTIVE);
  EXPECT_FALSE(ReserveDeviceOpen("", "libusb:1:7"));
  // ...and the enumeration can still work on it (under AddressSanitizer a
  // freed record fails here).
  EXPECT_FALSE(Released);
  for (PNQDevice Member : Enumeration) {
    TNQDeviceControlGuard Control(Member);
    EXPECT_TRUE(OpenDeviceHasPath(Member, "libusb:1:7"));
    EXPECT_EQ(Member->Magic, NQ_DEVICE_MAGIC);
  }
  EXPECT_FALSE(Released);
  ReleaseOpenDeviceSnapshot(Enumeration);
  Undo.join();
  EXPECT_TRUE(Released);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
  EXPECT_TRUE(ReserveDeviceOpen("", "libusb:1:7"));
}

TEST_F(Registry, CloseThatSawNoLeaseMeetsNoLaterLease) {
  PNQDevice Dev = Open("S", "libusb:1:1");
  constexpr int kWorkers = 4;
  std::atomic<bool> IdleSeen{false};
  std::atomic<int> LeaseAfterIdle{0};
  std::atomic<int> Granted{0};
  std::latch Started(kWorkers + 1);
  std::vector<std::thread> Workers;
  for (int Worker = 0; Worker < kWorkers; ++Worker) {
    Workers.emplace_back([&, Worker] {
      Started.arrive_and_wait();
      for (;;) {
        TNQDeviceLease Lease(Dev, Worker % 2 == 0);
        if (Lease.Status() != NQ_OK) {
          break;
        }
        ++Granted;
        if (IdleSeen) {
          ++LeaseAfterIdle;
        }
        // Other registry traffic beside the leases.
        if (Worker == 1) {
          TNQOpenDeviceSnapshot Snapshot = AcquireOpenDeviceSnapshot();
        } else if (Worker == 3) {
          UpdateOpenDeviceIndices({TNQUsbDeviceInfo{3, "libusb:1:1", 0, 0, 0, "", "", "S"}});
          EXPECT_TRUE(OpenDeviceHasPath(Dev, "libusb:1:1"));
        }
      }
    });
  }
  Started.arrive_and_wait();
  ASSERT_TRUE(Eventually([&] { return Granted.load() >= 100; }));
  PNQDevice Closing = nullptr;
  ASSERT_EQ(BeginCloseDeviceHandle(Dev, Closing), NQ_OK);
  EXPECT_TRUE(WaitForDeviceCallsIdle(Closing, kWaitForever));
  IdleSeen = true;
  for (std::thread& Worker : Workers) {
    Worker.join();
  }
  EXPECT_EQ(LeaseAfterIdle, 0);
  EXPECT_FALSE(HasLeases(Dev));
  UnregisterOpenDevice(Closing);
}

}  // namespace
