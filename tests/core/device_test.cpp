/*
 * Tests the per-device control lock and the owning atomic pointer. The lock tests run initialize,
 * enter, leave and finalize on a null record, before initialize and after finalize, and expect
 * those calls to return without creating a lock. Other tests show that a second initialize keeps a
 * held lock, that the holding thread may enter again and must leave as often, and that two threads
 * take turns. The pointer test counts destructions to show that each owned object is destroyed
 * once, whether it is replaced, reset or left to the owner's end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/nq_device.h"
#include "support/control_lock.h"

namespace {

using test_support::LockFreeForOthers;

TEST(DeviceControlLock, NullRecordAndMissingLockAreIgnored) {
  InitializeDeviceSynchronization(nullptr);
  FinalizeDeviceSynchronization(nullptr);
  EnterDeviceControl(nullptr);
  LeaveDeviceControl(nullptr);

  TNQDevice Dev;
  FinalizeDeviceSynchronization(&Dev);  // never created
  EnterDeviceControl(&Dev);
  LeaveDeviceControl(&Dev);
  { TNQDeviceControlGuard Guard(&Dev); }
  EXPECT_FALSE(Dev.ControlLockInitialized);
  EXPECT_FALSE(Dev.ControlLock.has_value());

  InitializeDeviceSynchronization(&Dev);
  FinalizeDeviceSynchronization(&Dev);
  FinalizeDeviceSynchronization(&Dev);  // already destroyed
  EXPECT_FALSE(Dev.ControlLockInitialized);
  EXPECT_FALSE(Dev.ControlLock.has_value());
  EnterDeviceControl(&Dev);  // without a lock again: returns at once
  LeaveDeviceControl(&Dev);
}

TEST(DeviceControlLock, SecondInitializeKeepsTheHeldLock) {
  TNQDevice Dev;
  InitializeDeviceSynchronization(&Dev);
  ASSERT_TRUE(Dev.ControlLockInitialized);
  EnterDeviceControl(&Dev);
  InitializeDeviceSynchronization(&Dev);  // must not replace the lock this thread holds
  EXPECT_FALSE(LockFreeForOthers(&Dev));
  LeaveDeviceControl(&Dev);
  EXPECT_TRUE(LockFreeForOthers(&Dev));
  FinalizeDeviceSynchronization(&Dev);
}

TEST(DeviceControlLock, HolderReentersAndMustLeaveAsOften) {
  TNQDevice Dev;
  InitializeDeviceSynchronization(&Dev);
  EnterDeviceControl(&Dev);
  {
    TNQDeviceControlGuard Inner(&Dev);  // same thread: enters again at once
    EnterDeviceControl(&Dev);
    LeaveDeviceControl(&Dev);
    EXPECT_FALSE(LockFreeForOthers(&Dev));
  }
  EXPECT_FALSE(LockFreeForOthers(&Dev));
  LeaveDeviceControl(&Dev);
  EXPECT_TRUE(LockFreeForOthers(&Dev));
  FinalizeDeviceSynchronization(&Dev);
}

TEST(DeviceControlLock, SerialisesThreadsOnOneDevice) {
  TNQDevice Dev;
  InitializeDeviceSynchronization(&Dev);
  constexpr int kRounds = 2000;
  int Counter = 0;  // guarded by the control lock only
  // The counter is a plain int, so the lock is the only thing that orders the two threads'
  // updates.
  auto Body = [&] {
    for (int Round = 0; Round < kRounds; ++Round) {
      TNQDeviceControlGuard Guard(&Dev);
      // Reading and writing in two steps lets overlapping bodies lose increments, so any total
      // short of 4000 shows that the guards overlapped.
      const int Seen = Counter;
      Counter = Seen + 1;
    }
  };
  std::thread First(Body);
  std::thread Second(Body);
  First.join();
  Second.join();
  EXPECT_EQ(Counter, 2 * kRounds);
  FinalizeDeviceSynchronization(&Dev);
}

struct TProbe {
  // Each probe holds a reference to the caller's counter, so that counter must outlive every
  // probe: Destroyed is declared before the scope.
  explicit TProbe(int& Destroyed) : DestroyedCount(Destroyed) {}
  ~TProbe() { ++DestroyedCount; }
  int& DestroyedCount;
};

TEST(OwnedAtomicPtr, DestroysWhatItOwnsExactlyOnce) {
  int Destroyed = 0;
  {
    TNQOwnedAtomicPtr<TProbe> Owner;
    EXPECT_FALSE(Owner);
    Owner.Reset(std::make_unique<TProbe>(Destroyed));
    TProbe* First = Owner.Get();
    ASSERT_NE(First, nullptr);
    Owner.Reset(std::make_unique<TProbe>(Destroyed));  // replaces: the first goes
    EXPECT_EQ(Destroyed, 1);
    EXPECT_NE(Owner.Get(), nullptr);
    Owner.Reset();
    EXPECT_EQ(Destroyed, 2);
    EXPECT_EQ(Owner.Get(), nullptr);
    Owner.Reset();  // nothing left to destroy
    EXPECT_EQ(Destroyed, 2);
    // This probe stays owned, so only the owner's destructor can raise the count to 3.
    Owner.Reset(std::make_unique<TProbe>(Destroyed));
  }
  EXPECT_EQ(Destroyed, 3);  // the owner's end destroys the last one
}

}  // namespace
