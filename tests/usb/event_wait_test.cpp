// The bounds that the event wait hands libusb, read by a stand-in for
// libusb's event calls that reads a struct timeval as a libusb built with a
// 32-bit time_t (8 bytes) or with a 64-bit one (16 bytes) does, whichever
// time_t this program was built with. The program does not link libusb:
// the calls below are the only libusb the wait meets.
#include <gtest/gtest.h>

#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "usb/nq_usb_transfer.h"

namespace {

struct TBound {
  std::int64_t Seconds;
  std::int64_t Microseconds;
  bool operator==(const TBound&) const = default;
};

void PrintTo(const TBound& Bound, std::ostream* Out) { *Out << "{" << Bound.Seconds << " s, " << Bound.Microseconds << " us}"; }

// What the stand-in does and has seen.
struct TFakeLibusb {
  int TimevalBytes = 8;          // how it reads a timeval: 8 or 16 bytes
  bool HandlerElsewhere = false;  // another thread holds the event lock
  int Calls = 0;                  // event rounds (handled or waited for)
  int Refused = 0;                // rounds refused for an invalid bound
  std::vector<TBound> Bounds;     // the bound of every round taken
  bool WaiterChecked = false;     // a round's wait follows its check of the handler
} Fake;

// As libusb reads and checks a bound; false when it refuses it.
bool ReadBound(const timeval* Tv, TBound& Bound) {
  if (Fake.TimevalBytes == 8) {
    std::int32_t Fields[2];
    std::memcpy(Fields, Tv, sizeof Fields);
    Bound = {Fields[0], Fields[1]};
  } else {
    std::int64_t Fields[2];
    std::memcpy(Fields, Tv, sizeof Fields);
    Bound = {Fields[0], Fields[1]};
  }
  return Bound.Seconds >= 0 && Bound.Microseconds >= 0 && Bound.Microseconds < 1000000;
}

int Round(const timeval* Tv, int Taken) {
  ++Fake.Calls;
  TBound Bound{};
  if (!ReadBound(Tv, Bound)) {
    ++Fake.Refused;
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  Fake.Bounds.push_back(Bound);
  return Taken;
}

}  // namespace

extern "C" {

int libusb_try_lock_events(libusb_context*) { return Fake.HandlerElsewhere ? 1 : 0; }
void libusb_unlock_events(libusb_context*) {}
void libusb_lock_event_waiters(libusb_context*) {}
void libusb_unlock_event_waiters(libusb_context*) {}
int libusb_event_handler_active(libusb_context*) {
  Fake.WaiterChecked = true;
  return 1;
}
int libusb_handle_events_locked(libusb_context*, timeval* Tv) { return Round(Tv, 0); }
int libusb_wait_for_event(libusb_context*, timeval* Tv) {
  // The wait of an event round comes right after its check of the handler;
  // any other call (the question of the layout) is not a round.
  if (!Fake.WaiterChecked) {
    TBound Bound{};
    return ReadBound(Tv, Bound) ? 1 : LIBUSB_ERROR_INVALID_PARAM;
  }
  Fake.WaiterChecked = false;
  return Round(Tv, 1);  // timed out
}

}  // extern "C"

namespace {

// Every round of the wait, handling events itself or waiting for another
// thread's round, must give libusb the wait's slice of 100 ms in the layout
// that libusb reads: a bound misread as zero turns the wait into a busy
// loop, one misread as invalid makes every round fail.
TEST(EventWait, EveryRoundGivesLibusbTheSliceInTheLayoutItReads) {
  // A context of its own per case: the layout is learnt per context.
  static unsigned char Contexts[4];
  int Case = 0;
  for (const int Bytes : {8, 16}) {
    for (const bool Elsewhere : {false, true}) {
      SCOPED_TRACE(testing::Message() << "libusb reads " << Bytes << "-byte timevals, "
                                      << (Elsewhere ? "another thread handles events" : "this thread handles events"));
      Fake = TFakeLibusb{};
      Fake.TimevalBytes = Bytes;
      Fake.HandlerElsewhere = Elsewhere;
      auto* Context = reinterpret_cast<libusb_context*>(&Contexts[Case++]);
      int Failures = 0;
      NqUsbHandleEventsUntil(
          Context, [] { return Fake.Calls >= 3; }, [&Failures] { ++Failures; });
      EXPECT_EQ(Fake.Refused, 0);
      EXPECT_EQ(Failures, 0);
      EXPECT_EQ(Fake.Bounds, std::vector<TBound>(3, TBound{0, 100000}));
    }
  }
}

TEST(EventWait, BoundsAreLaidOutForEitherLayout) {
  const struct {
    std::uint32_t Microseconds;
    TBound Expected;
  } Rows[] = {{0, {0, 0}}, {1, {0, 1}}, {999999, {0, 999999}}, {1000000, {1, 0}}, {2500000, {2, 500000}}};
  for (const auto Layout : {TNQUsbTimevalLayout::Fields32, TNQUsbTimevalLayout::Fields64}) {
    Fake.TimevalBytes = Layout == TNQUsbTimevalLayout::Fields32 ? 8 : 16;
    for (const auto& Row : Rows) {
      SCOPED_TRACE(testing::Message() << Fake.TimevalBytes << " bytes, " << Row.Microseconds << " us");
      TNQUsbTimeval Bound(Layout, Row.Microseconds);
      TBound Read{};
      EXPECT_TRUE(ReadBound(Bound.Get(), Read));
      EXPECT_EQ(Read, Row.Expected);
    }
  }
}

}  // namespace
