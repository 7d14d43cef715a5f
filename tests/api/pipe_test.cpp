// The pipe calls and stream settings driven as a host does, with the reader
// thread streaming an emulated module's pattern into the pipe: the stream
// byte for byte through the handle form and the form on the default device,
// the stored-count queries, waits that end by data, by their time limit or by
// a close, device loss, the endpoint timeout per handle and for later opens,
// the packet length for later opens and the reader priority.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/nq_api.h"
#include "api_fixture.h"
#include "core/nq_ringbuffer.h"
#include "orvena.h"
#include "support/eventually.h"
#include "support/patience.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using api_test::WireOf;

// Bound of every wait for something the reader does on its own; reached only
// when the behaviour is broken.
using test_support::kPatience;
using test_support::kPatienceMs;
constexpr std::uint32_t kPipeSize = 64 * 1024;
constexpr std::uint32_t kPacketLength = 4096;
constexpr std::uint32_t kEpTimeout = 20;
constexpr std::uint32_t kUntouched = 0xDEADBEEFu;

using test_support::Eventually;

template <class T>
bool ReadyInTime(const std::future<T>& Future) {
  return Future.wait_for(kPatience) == std::future_status::ready;
}

std::int32_t Signed(TNQStatus Status) { return static_cast<std::int32_t>(Status); }

class PipeCalls : public api_test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    Handle = OpenModule(Model);
  }

  PNQDevice Dev() const { return static_cast<PNQDevice>(Handle); }
  TNQRingBuffer& Fifo() const { return *Dev()->Fifo.Get(); }

  // Starts the reader on a stream of Limit bytes (none: endless).
  void Stream(std::optional<std::uint64_t> Limit = std::nullopt) {
    Model->setStreamLimit(Limit);
    StartStream(Handle, kPipeSize, kPacketLength, kEpTimeout);
  }

  // Waits until the pipe holds at least Count bytes.
  void AwaitStored(std::int32_t Count) {
    std::int32_t Available = 0;
    ASSERT_EQ(nq_waitforpipecount_ex(Handle, Count, &Available, kPatienceMs), NQ_OK);
  }

  std::uint32_t Stored() const {
    std::uint32_t Count = kUntouched;
    EXPECT_EQ(nq_getpipe_ex(Handle, nullptr, 0, &Count), NQ_OK);
    return Count;
  }

  // The pipe calls put nothing on the control channel.
  void ExpectNoControlTraffic() const {
    EXPECT_TRUE(WireOf(*Model).empty());
    EXPECT_TRUE(Backend->callsOf(emu::BackendCall::Op::ControlWrite).empty());
    EXPECT_TRUE(Backend->callsOf(emu::BackendCall::Op::ControlRead).empty());
  }

  std::shared_ptr<emu::ModuleModel> Model;
  void* Handle = nullptr;
};

TEST_F(PipeCalls, BothFormsDeliverTheStreamByteForByte) {
  Stream();
  MakeDefault(Handle);
  const std::uint32_t Capacity = Fifo().Size();
  ASSERT_EQ(Capacity, kPipeSize);

  struct Case {
    const char* Name;
    bool OnDefault;
    std::uint32_t Piece;
  };
  const std::vector<Case> Cases = {
      {"one byte", false, 1},
      {"odd piece", true, 7},
      {"one packet", false, kPacketLength},
      {"across packets", true, 10000},
      {"short of a packet", false, kPacketLength - 3},
      {"whole pipe", false, Capacity},
      {"whole pipe", true, Capacity},
  };
  constexpr std::uint8_t kGuard = 0xA5;
  emu::StreamVerifier Verifier(Model->streamSeed());
  // Twice round, so that the pieces start at every kind of position in the ring.
  for (int Round = 0; Round < 2; ++Round) {
    for (const Case& C : Cases) {
      SCOPED_TRACE(std::string(C.OnDefault ? "nq_getpipe: " : "nq_getpipe_ex: ") + C.Name);
      std::vector<std::uint8_t> Buffer(C.Piece + 1, kGuard);
      if (C.OnDefault) {
        EXPECT_EQ(nq_getpipe(Buffer.data(), C.Piece), static_cast<std::int32_t>(C.Piece));
      } else {
        std::uint32_t Read = kUntouched;
        EXPECT_EQ(nq_getpipe_ex(Handle, Buffer.data(), C.Piece, &Read), NQ_OK);
        EXPECT_EQ(Read, C.Piece);
      }
      EXPECT_EQ(Buffer.back(), kGuard) << "wrote past the count";
      ASSERT_TRUE(Verifier.feed(std::span<const std::uint8_t>(Buffer.data(), C.Piece))) << Verifier.error();
    }
  }

  // More than the pipe can ever hold is refused at once, in both forms, and
  // takes nothing: the stream goes on where it was.
  std::vector<std::uint8_t> Buffer(Capacity + 1);
  std::uint32_t Read = kUntouched;
  EXPECT_EQ(nq_getpipe_ex(Handle, Buffer.data(), Capacity + 1, &Read), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(Read, 0u);
  EXPECT_EQ(nq_getpipe(Buffer.data(), Capacity + 1), Signed(NQ_ERR_INVALID_DATALEN));
  EXPECT_EQ(nq_getpipe(Buffer.data(), 5000), 5000);
  EXPECT_TRUE(Verifier.feed(std::span<const std::uint8_t>(Buffer.data(), 5000))) << Verifier.error();
  ExpectNoControlTraffic();
}

TEST_F(PipeCalls, QueriesReportTheStoredCountAndTakeNothing) {
  constexpr std::int32_t kStored = 1000;
  Stream(kStored);
  MakeDefault(Handle);
  AwaitStored(kStored);
  std::vector<std::uint8_t> Buffer(kStored);

  // Each query gives its status and the count it reported.
  struct Query {
    const char* Name;
    std::function<std::pair<TNQStatus, std::int64_t>()> Ask;
  };
  const std::vector<Query> Queries = {
      {"nq_getpipe_ex, null buffer",
       [&] {
         std::uint32_t Count = kUntouched;
         return std::pair{nq_getpipe_ex(Handle, nullptr, 500, &Count), std::int64_t{Count}};
       }},
      {"nq_getpipe_ex, null buffer, count above the capacity",
       [&] {
         std::uint32_t Count = kUntouched;
         return std::pair{nq_getpipe_ex(Handle, nullptr, kPipeSize + 1, &Count), std::int64_t{Count}};
       }},
      {"nq_getpipe_ex, count 0",
       [&] {
         std::uint32_t Count = kUntouched;
         return std::pair{nq_getpipe_ex(Handle, Buffer.data(), 0, &Count), std::int64_t{Count}};
       }},
      {"nq_getpipe, null buffer", [&] { return std::pair{NQ_OK, std::int64_t{nq_getpipe(nullptr, 500)}}; }},
      {"nq_getpipe, count 0", [&] { return std::pair{NQ_OK, std::int64_t{nq_getpipe(Buffer.data(), 0)}}; }},
      {"nq_waitforpipecount_ex, count 0",
       [&] {
         std::int32_t Count = -1;
         return std::pair{nq_waitforpipecount_ex(Handle, 0, &Count, 0), std::int64_t{Count}};
       }},
      {"nq_waitforpipecount, count 0",
       [&] {
         std::int32_t Count = -1;
         return std::pair{static_cast<TNQStatus>(nq_waitforpipecount(0, &Count, 0)), std::int64_t{Count}};
       }},
      {"nq_waitforpipecount_ex, the stored count",
       [&] {
         std::int32_t Count = -1;
         return std::pair{nq_waitforpipecount_ex(Handle, kStored, &Count, 0), std::int64_t{Count}};
       }},
  };
  for (const Query& Q : Queries) {
    SCOPED_TRACE(Q.Name);
    EXPECT_EQ(Q.Ask(), (std::pair{NQ_OK, std::int64_t{kStored}}));
  }
  EXPECT_EQ(nq_waitforpipe_ex(Handle, 0), NQ_OK);
  EXPECT_EQ(nq_waitforpipe(0), 0);

  // Nothing was taken: the stream still starts at its first byte.
  EXPECT_EQ(nq_getpipe(Buffer.data(), kStored), kStored);
  emu::StreamVerifier Verifier(Model->streamSeed());
  EXPECT_TRUE(Verifier.feed(Buffer)) << Verifier.error();
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(nq_getpipe(nullptr, 0), 0);
  ExpectNoControlTraffic();
}

// One wait, in either form; Available is -1 for the forms without a count.
struct WaitForm {
  const char* Name;
  bool Counts;
  std::function<TNQStatus(void* Handle, std::int32_t Count, std::int32_t& Available, std::uint32_t Timeout)> Wait;
};

std::vector<WaitForm> WaitForms() {
  return {
      {"nq_waitforpipe_ex", false,
       [](void* Handle, std::int32_t, std::int32_t& Available, std::uint32_t Timeout) {
         Available = -1;
         return nq_waitforpipe_ex(Handle, Timeout);
       }},
      {"nq_waitforpipe", false,
       [](void*, std::int32_t, std::int32_t& Available, std::uint32_t Timeout) {
         Available = -1;
         return static_cast<TNQStatus>(nq_waitforpipe(Timeout));
       }},
      {"nq_waitforpipecount_ex", true,
       [](void* Handle, std::int32_t Count, std::int32_t& Available, std::uint32_t Timeout) {
         return nq_waitforpipecount_ex(Handle, Count, &Available, Timeout);
       }},
      {"nq_waitforpipecount", true,
       [](void*, std::int32_t Count, std::int32_t& Available, std::uint32_t Timeout) {
         return static_cast<TNQStatus>(nq_waitforpipecount(Count, &Available, Timeout));
       }},
  };
}

TEST_F(PipeCalls, WaitsEndOnTimeOrWhenTheDataIsThere) {
  Model->setStreaming(false);
  Stream(0);
  MakeDefault(Handle);

  // An empty pipe: every form, with the same timeout, gives up after it.
  for (const WaitForm& F : WaitForms()) {
    for (std::uint32_t Timeout : {0u, 60u}) {
      SCOPED_TRACE(std::string(F.Name) + " with " + std::to_string(Timeout) + " ms");
      std::int32_t Available = 77;
      const auto Start = Clock::now();
      EXPECT_EQ(F.Wait(Handle, 10, Available, Timeout), NQ_ERR_TIMEOUT);
      // The library counts whole milliseconds from the start.
      EXPECT_GE(Clock::now() - Start, std::chrono::milliseconds(Timeout) - 1ms);
      EXPECT_LE(Available, 0);
    }
  }

  // A wait without a limit ends when the data come.
  std::future<TNQStatus> Waiter =
      std::async(std::launch::async, [this] { return nq_waitforpipe_ex(Handle, NQ_INFINITE); });
  ASSERT_TRUE(Eventually([&] { return Fifo().ActiveUsers() == 1; }));
  Model->setStreamLimit(100);
  Model->setStreaming(true);
  ASSERT_TRUE(ReadyInTime(Waiter));
  EXPECT_EQ(Waiter.get(), NQ_OK);
  AwaitStored(100);

  // Too few bytes: the count forms give up on time and report what is there.
  for (const WaitForm& F : WaitForms()) {
    SCOPED_TRACE(F.Name);
    std::int32_t Available = 77;
    EXPECT_EQ(F.Wait(Handle, 200, Available, 60), F.Counts ? NQ_ERR_TIMEOUT : NQ_OK);
    EXPECT_EQ(Available, F.Counts ? 100 : -1);
  }

  // A count wait without a limit ends once its count is there.
  std::future<std::pair<TNQStatus, std::int32_t>> CountWaiter = std::async(std::launch::async, [] {
    std::int32_t Available = 0;
    const TNQStatus Status = nq_waitforpipecount(300, &Available, NQ_INFINITE);
    return std::pair{Status, Available};
  });
  ASSERT_TRUE(Eventually([&] { return Fifo().ActiveUsers() == 1; }));
  Model->setStreamLimit(300);
  ASSERT_TRUE(ReadyInTime(CountWaiter));
  EXPECT_EQ(CountWaiter.get(), (std::pair{NQ_OK, std::int32_t{300}}));
  EXPECT_EQ(Stored(), 300u);
  ExpectNoControlTraffic();
}

TEST_F(PipeCalls, ACloseReleasesEveryWaiterWithNothingReported) {
  Stream(100);
  MakeDefault(Handle);
  AwaitStored(100);

  auto Read = std::async(std::launch::async, [this] {
    std::vector<std::uint8_t> Buffer(1000);
    std::uint32_t Count = kUntouched;
    const TNQStatus Status = nq_getpipe_ex(Handle, Buffer.data(), 1000, &Count);
    return std::pair{Status, Count};
  });
  auto ReadOnDefault = std::async(std::launch::async, [] {
    std::vector<std::uint8_t> Buffer(1000);
    return nq_getpipe(Buffer.data(), 1000);
  });
  auto Count = std::async(std::launch::async, [this] {
    std::int32_t Available = -1;
    const TNQStatus Status = nq_waitforpipecount_ex(Handle, 1000, &Available, NQ_INFINITE);
    return std::pair{Status, Available};
  });
  ASSERT_TRUE(Eventually([&] { return Fifo().ActiveUsers() == 3; }));

  // The close frees the record; it waits for the calls inside, so it can
  // end only by releasing them.
  HandOver(Handle);
  auto Close = std::async(std::launch::async, [this] { return nq_closedevice_ex(Handle); });
  ASSERT_TRUE(ReadyInTime(Read));
  ASSERT_TRUE(ReadyInTime(ReadOnDefault));
  ASSERT_TRUE(ReadyInTime(Count));
  EXPECT_EQ(Read.get(), (std::pair{NQ_ERR_PIPE_CANCELLED, 0u}));
  EXPECT_EQ(ReadOnDefault.get(), Signed(NQ_ERR_PIPE_CANCELLED));
  EXPECT_EQ(Count.get(), (std::pair{NQ_ERR_PIPE_CANCELLED, std::int32_t{0}}));
  ASSERT_TRUE(ReadyInTime(Close));
  EXPECT_EQ(Close.get(), NQ_OK);
  // The device is gone: its handle is refused, it is no longer the default
  // device and the module's USB handle is closed.
  std::uint32_t Stored = kUntouched;
  EXPECT_EQ(nq_getpipe_ex(Handle, nullptr, 0, &Stored), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(DefaultDevice.load(), nullptr);
  EXPECT_EQ(Backend->openHandles(), 0);
}

TEST_F(PipeCalls, AnUnpluggedModuleLeavesItsBytesInViewButUnreadable) {
  Stream(100);
  MakeDefault(Handle);
  AwaitStored(100);
  const TNQStatus NoDevice = emu::ModelBackend::statusOf(emu::Xfer::NoDevice);

  Backend->unplug(*Model);
  ASSERT_TRUE(Eventually([&] { return nq_waitforpipe_ex(Handle, 0) == NoDevice; }));
  std::vector<std::uint8_t> Buffer(50);
  std::uint32_t Read = kUntouched;
  EXPECT_EQ(nq_getpipe_ex(Handle, Buffer.data(), 50, &Read), NoDevice);
  EXPECT_EQ(Read, 0u);
  Read = kUntouched;
  EXPECT_EQ(nq_getpipe_ex(Handle, nullptr, 0, &Read), NoDevice);
  EXPECT_EQ(Read, 0u);
  EXPECT_EQ(nq_getpipe(nullptr, 0), Signed(NoDevice));
  EXPECT_EQ(nq_waitforpipe(kPatienceMs), Signed(NoDevice));
  for (const WaitForm& F : WaitForms()) {
    SCOPED_TRACE(F.Name);
    std::int32_t Available = 77;
    // Even a wait without a limit returns at once.
    EXPECT_EQ(F.Wait(Handle, 500, Available, NQ_INFINITE), NoDevice);
    EXPECT_EQ(Available, F.Counts ? 100 : -1);
  }
}

TEST_F(PipeCalls, RefusedHandlesReachNothingAndClearTheOutputs) {
  // A closing device and a closed one that both had a pipe, a reader and
  // values that a leaked read would show.
  std::shared_ptr<emu::ModuleModel> ClosingModel;
  void* Closing = OpenModule(ClosingModel);
  StartStream(Closing, kPipeSize, kPacketLength, 33);
  static_cast<PNQDevice>(Closing)->Fps = 999;
  BeginClose(Closing);
  std::shared_ptr<emu::ModuleModel> ClosedModel;
  void* Closed = OpenModule(ClosedModel);
  static_cast<PNQDevice>(Closed)->EpTimeout = 44;
  static_cast<PNQDevice>(Closed)->Fps = 999;
  Unregister(Closed);
  int Foreign = 0;
  Backend->clearCalls();

  struct Case {
    const char* Name;
    void* Handle;
    TNQStatus PipeCode;  // what the pipe calls get; the others get NQ_ERR_INVALID_HANDLE
  };
  for (const Case& C : {Case{"null", nullptr, NQ_ERR_INVALID_HANDLE}, Case{"foreign", &Foreign, NQ_ERR_INVALID_HANDLE},
                        Case{"closed", Closed, NQ_ERR_INVALID_HANDLE}, Case{"closing", Closing, NQ_ERR_PIPE_CANCELLED}}) {
    SCOPED_TRACE(C.Name);
    std::uint8_t Buffer[16] = {};
    std::uint32_t Out = kUntouched;
    EXPECT_EQ(nq_getpipe_ex(C.Handle, Buffer, sizeof Buffer, &Out), C.PipeCode);
    EXPECT_EQ(Out, 0u);
    Out = kUntouched;
    EXPECT_EQ(nq_getpipe_ex(C.Handle, nullptr, 0, &Out), C.PipeCode);
    EXPECT_EQ(Out, 0u);
    EXPECT_EQ(nq_waitforpipe_ex(C.Handle, 0), C.PipeCode);
    std::int32_t Available = 77;
    EXPECT_EQ(nq_waitforpipecount_ex(C.Handle, 10, &Available, 0), C.PipeCode);
    EXPECT_EQ(Available, 0);
    // A negative count is refused before the handle is looked at.
    Available = 77;
    EXPECT_EQ(nq_waitforpipecount_ex(C.Handle, -1, &Available, 0), NQ_ERR_INVALID_DATALEN);
    EXPECT_EQ(Available, 0);
    EXPECT_EQ(nq_getfps_ex(C.Handle), 0u);
    // A bad handle wins over a bad timeout or priority.
    EXPECT_EQ(nq_seteptimeout_ex(C.Handle, 0), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(nq_seteptimeout_ex(C.Handle, 50), NQ_ERR_INVALID_HANDLE);
    Out = kUntouched;
    EXPECT_EQ(nq_geteptimeout_ex(C.Handle, &Out), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(Out, 0u);
    EXPECT_EQ(nq_setthreadpriority_ex(C.Handle, 1), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(nq_setthreadpriority_ex(C.Handle, 7), NQ_ERR_INVALID_HANDLE);
    std::int32_t Priority = 77;
    EXPECT_EQ(nq_getthreadpriority_ex(C.Handle, &Priority), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(Priority, 0);

    // The same handle as the default device (null: there is none).
    MakeDefault(C.Handle);
    EXPECT_EQ(nq_getpipe(Buffer, sizeof Buffer), Signed(C.PipeCode));
    EXPECT_EQ(nq_getpipe(nullptr, 0), Signed(C.PipeCode));
    EXPECT_EQ(nq_waitforpipe(0), Signed(C.PipeCode));
    Available = 77;
    EXPECT_EQ(nq_waitforpipecount(10, &Available, 0), Signed(C.PipeCode));
    EXPECT_EQ(Available, 0);
    EXPECT_EQ(nq_waitforpipecount(-1, &Available, 0), Signed(NQ_ERR_INVALID_DATALEN));
    EXPECT_EQ(nq_getfps(), 0u);
    // No usable default device: the value for later opens.
    EXPECT_EQ(nq_geteptimeout(), DEFAULT_BULK_ENDPOINT_TIMEOUT);
  }
  EXPECT_TRUE(Backend->callsOf(emu::BackendCall::Op::SetHandleEndpointTimeout).empty());
  EXPECT_EQ(static_cast<PNQDevice>(Closed)->EpTimeout.load(), 44u);
  EXPECT_EQ(static_cast<PNQDevice>(Closing)->EpTimeout.load(), 33u);
}

TEST_F(PipeCalls, NullOutputsAreRefusedAndNothingIsTaken) {
  Stream(100);
  MakeDefault(Handle);
  AwaitStored(100);
  std::uint8_t Buffer[10] = {};

  EXPECT_EQ(nq_getpipe_ex(Handle, Buffer, sizeof Buffer, nullptr), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(nq_getpipe_ex(nullptr, Buffer, sizeof Buffer, nullptr), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(nq_waitforpipecount_ex(Handle, 10, nullptr, 0), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(nq_waitforpipecount(10, nullptr, 0), Signed(NQ_ERR_INVALID_DATALEN));
  EXPECT_EQ(nq_geteptimeout_ex(Handle, nullptr), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(nq_getthreadpriority_ex(Handle, nullptr), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(Stored(), 100u);
  EXPECT_TRUE(WaitForDeviceCallsIdle(Dev(), 0));
}

TEST_F(PipeCalls, EndpointTimeoutPerHandleReachesTheReadersBulkReads) {
  Model->setStreaming(false);  // every bulk read runs its full timeout
  Stream(0);
  const auto BulkReadsWith = [this](std::uint32_t Timeout) {
    for (const emu::BackendCall& Call : Backend->callsOf(emu::BackendCall::Op::BulkRead)) {
      if (Call.timeout == Timeout && Call.model == Model.get()) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return BulkReadsWith(kEpTimeout); }));

  struct Step {
    std::uint32_t Timeout;
    TNQStatus Status;
    std::uint32_t Reported;  // by nq_geteptimeout_ex afterwards
  };
  for (const Step& S : {Step{37, NQ_OK, 37}, Step{0, NQ_ERR_INVALID_TIMEOUT, 37}, Step{45, NQ_OK, 45}}) {
    SCOPED_TRACE(S.Timeout);
    Backend->clearCalls();
    EXPECT_EQ(nq_seteptimeout_ex(Handle, S.Timeout), S.Status);
    std::uint32_t Reported = kUntouched;
    EXPECT_EQ(nq_geteptimeout_ex(Handle, &Reported), NQ_OK);
    EXPECT_EQ(Reported, S.Reported);
    const auto Handed = Backend->callsOf(emu::BackendCall::Op::SetHandleEndpointTimeout);
    if (S.Status == NQ_OK) {
      ASSERT_EQ(Handed.size(), 1u);
      EXPECT_EQ(Handed[0].model, Model.get());
      EXPECT_EQ(Handed[0].request, NQ_ENDPOINT_IN);
      EXPECT_EQ(Handed[0].timeout, S.Timeout);
      EXPECT_TRUE(Eventually([&] { return BulkReadsWith(S.Timeout); }));
    } else {
      EXPECT_TRUE(Handed.empty());
    }
  }
  // The value for later opens stays as it was.
  EXPECT_EQ(nq_geteptimeout(), DEFAULT_BULK_ENDPOINT_TIMEOUT);
  EXPECT_EQ(LegacyEpTimeout.load(), DEFAULT_BULK_ENDPOINT_TIMEOUT);

  // The backend refuses a device whose USB handle it does not know: the
  // record keeps its timeout.
  std::shared_ptr<emu::ModuleModel> OtherModel;
  void* Other = OpenModule(OtherModel);
  PNQDevice OtherDev = static_cast<PNQDevice>(Other);
  OtherDev->EpTimeout = 70;
  const TNQUsbHandle UsbHandle = OtherDev->UsbHandle.exchange(nullptr);
  EXPECT_EQ(nq_seteptimeout_ex(Other, 55), NQ_ERR_INVALID_HANDLE);
  OtherDev->UsbHandle = UsbHandle;
  std::uint32_t Reported = kUntouched;
  EXPECT_EQ(nq_geteptimeout_ex(Other, &Reported), NQ_OK);
  EXPECT_EQ(Reported, 70u);
}

TEST_F(PipeCalls, EndpointTimeoutForLaterOpensIsHeldBackOnlyByADefaultDevice) {
  Dev()->EpTimeout = 20;
  EXPECT_EQ(nq_geteptimeout(), 100u);

  // Only a device opened with a handle: the value changes, the device's stays.
  EXPECT_EQ(nq_seteptimeout(0), NQ_ERR_INVALID_TIMEOUT);
  EXPECT_EQ(nq_geteptimeout(), 100u);
  EXPECT_EQ(nq_seteptimeout(250), NQ_OK);
  EXPECT_EQ(nq_geteptimeout(), 250u);
  EXPECT_EQ(Dev()->EpTimeout.load(), 20u);

  // A default device: its own timeout is reported, and no value is taken.
  MakeDefault(Handle);
  EXPECT_EQ(nq_geteptimeout(), 20u);
  for (std::uint32_t Timeout : {0u, 300u}) {
    EXPECT_EQ(nq_seteptimeout(Timeout), NQ_ERR_DEVICE_ACTIVE);
  }
  EXPECT_EQ(nq_seteptimeout_ex(Handle, 60), NQ_OK);
  EXPECT_EQ(nq_geteptimeout(), 60u);
  EXPECT_EQ(LegacyEpTimeout.load(), 250u);

  // Closing, it no longer reports its own, but still holds the value back.
  BeginClose(Handle);
  EXPECT_EQ(nq_geteptimeout(), 250u);
  EXPECT_EQ(nq_seteptimeout(300), NQ_ERR_DEVICE_ACTIVE);
  EXPECT_EQ(LegacyEpTimeout.load(), 250u);
  EXPECT_TRUE(Backend->callsOf(emu::BackendCall::Op::SetEndpointTimeout).empty());
}

TEST_F(PipeCalls, PacketLengthForLaterOpensIsCheckedInOrder) {
  constexpr std::int32_t kBefore = 777;
  struct Case {
    const char* Name;
    std::optional<std::int32_t> InitializedPipeSize;  // empty: no nq_initialize
    bool WithDefaultDevice;
    std::int32_t Value;
    TNQStatus Status;
  };
  const std::vector<Case> Cases = {
      {"smallest", std::nullopt, false, 1, NQ_OK},
      {"the default pipe size", std::nullopt, false, 1048576, NQ_OK},
      {"above the default pipe size", std::nullopt, false, 1048577, NQ_ERR_INVALID_DATALEN},
      {"largest", std::nullopt, false, INT32_MAX, NQ_ERR_INVALID_DATALEN},
      {"zero", std::nullopt, false, 0, NQ_ERR_INVALID_PACKETLENGTH},
      {"negative", std::nullopt, false, -1, NQ_ERR_INVALID_PACKETLENGTH},
      {"most negative", std::nullopt, false, INT32_MIN, NQ_ERR_INVALID_PACKETLENGTH},
      {"the initialised pipe size", 65536, false, 65536, NQ_OK},
      {"above the initialised pipe size", 65536, false, 65537, NQ_ERR_INVALID_DATALEN},
      {"zero with a default device", std::nullopt, true, 0, NQ_ERR_INVALID_PACKETLENGTH},
      {"negative with a default device", std::nullopt, true, -1, NQ_ERR_INVALID_PACKETLENGTH},
      {"with a default device", std::nullopt, true, 4096, NQ_ERR_DEVICE_ACTIVE},
      {"too large with a default device", std::nullopt, true, 2000000, NQ_ERR_DEVICE_ACTIVE},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    LegacyPipeSize.store(0);
    if (C.InitializedPipeSize) {
      nq_initialize(*C.InitializedPipeSize, kBefore);
    }
    LegacyPacketLength.store(kBefore);
    DefaultDevice.store(C.WithDefaultDevice ? Dev() : nullptr);
    EXPECT_EQ(nq_setpacketlength(C.Value), Signed(C.Status));
    EXPECT_EQ(LegacyPacketLength.load(), static_cast<std::uint32_t>(C.Status == NQ_OK ? C.Value : kBefore));
  }
  EXPECT_EQ(Dev()->PacketLength.load(), 0u);
  EXPECT_TRUE(Backend->calls().empty());
}

TEST_F(PipeCalls, PrioritiesZeroToTwoAreRecordedAndReported) {
  Stream(0);
  std::int32_t Priority = 77;
  EXPECT_EQ(nq_getthreadpriority_ex(Handle, &Priority), NQ_OK);
  EXPECT_EQ(Priority, NQ_THREAD_PRIORITY_NORMAL);

  struct Step {
    std::int32_t Set;
    TNQStatus Status;
    std::int32_t Reported;
  };
  for (const Step& S : {Step{2, NQ_OK, 2}, Step{-1, NQ_ERR_INVALID_THREAD_PRIORITY, 2},
                        Step{3, NQ_ERR_INVALID_THREAD_PRIORITY, 2}, Step{1, NQ_OK, 1},
                        Step{INT32_MIN, NQ_ERR_INVALID_THREAD_PRIORITY, 1},
                        Step{INT32_MAX, NQ_ERR_INVALID_THREAD_PRIORITY, 1}, Step{0, NQ_OK, 0}}) {
    SCOPED_TRACE(S.Set);
    EXPECT_EQ(nq_setthreadpriority_ex(Handle, S.Set), S.Status);
    Priority = 77;
    EXPECT_EQ(nq_getthreadpriority_ex(Handle, &Priority), NQ_OK);
    EXPECT_EQ(Priority, S.Reported);
  }
}

TEST_F(PipeCalls, ARecordWithoutPipeOrReaderRefusesWhatNeedsThem) {
  // Handle is open but has neither a pipe nor a reader.
  std::uint8_t Buffer[8] = {};
  std::uint32_t Read = kUntouched;
  EXPECT_EQ(nq_getpipe_ex(Handle, Buffer, sizeof Buffer, &Read), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(Read, 0u);
  EXPECT_EQ(nq_waitforpipe_ex(Handle, 0), NQ_ERR_INVALID_HANDLE);
  std::int32_t Available = 77;
  EXPECT_EQ(nq_waitforpipecount_ex(Handle, 1, &Available, 0), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(Available, 0);
  EXPECT_EQ(nq_setthreadpriority_ex(Handle, 1), NQ_ERR_INVALID_HANDLE);
  std::int32_t Priority = 77;
  EXPECT_EQ(nq_getthreadpriority_ex(Handle, &Priority), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(Priority, 0);
  // The throughput needs only the record.
  Dev()->Fps = 12345;
  EXPECT_EQ(nq_getfps_ex(Handle), 12345u);
  MakeDefault(Handle);
  EXPECT_EQ(nq_getfps(), 12345u);
}

TEST_F(PipeCalls, ThroughputIsWhatTheReaderDeliveredPerSecond) {
  constexpr std::uint32_t kDelivered = 10000;
  Stream(kDelivered);  // all of it in the first window, then nothing
  std::uint32_t Fps = 0;
  ASSERT_TRUE(Eventually([&] { return (Fps = nq_getfps_ex(Handle)) != 0; }));
  // A window lasts at least a second.
  EXPECT_LE(Fps, kDelivered);
}

}  // namespace
