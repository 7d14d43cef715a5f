// The reader thread against the emulated module: the stream through the ring
// buffer byte for byte, the handling of timeouts, failures and device loss,
// the throughput windows, the stop and the priorities.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/nq_api_state.h"
#include "core/nq_acquisition.h"
#include "core/nq_clock.h"
#include "core/nq_constants.h"
#include "core/nq_ringbuffer.h"
#include "model_backend.h"
#include "module_model.h"
#include "support/device_record.h"
#include "support/eventually.h"
#include "support/libusb_status.h"
#include "support/model_device.h"
#include "support/patience.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::kLibUsbIo;
using test_support::kLibUsbNoDevice;
using test_support::kLibUsbPipe;
// Bound of every wait for something the reader does on its own; never reached
// unless the behaviour is broken.
using test_support::kPatience;
using test_support::kPatienceMs;

using test_support::Eventually;

// A tick source the test moves by hand.
std::atomic<std::uint64_t> FakeNow{0};
std::uint64_t FakeTicks() { return FakeNow.load(); }

struct TStreamSetup {
  std::uint32_t PacketLength = 4096;
  std::uint32_t PipeSize = 64 * 1024;
  std::uint32_t EpTimeout = 20;
};

// Installs a ModelBackend as the global backend and builds device records as
// the open transaction leaves them, each on an emulated module of its own.
class ReaderThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetApiStateForTesting();
    Backend = new emu::ModelBackend();
    GlobalBackend.store(Backend);
  }

  void TearDown() override {
    NqSetTickSource(nullptr);
    for (const std::unique_ptr<TNQDevice>& Record : Records) {
      EXPECT_EQ(StopAcquisitionThread(Record.get(), 3000), NQ_OK);
      EXPECT_FALSE(Record->ReadThread);
      TNQUsbHandle Handle = Record->UsbHandle.load();
      Backend->Close(Handle);
    }
    Records.clear();
    ResetApiStateForTesting();  // deletes Backend
  }

  // A record with an open module and a ring buffer, no reader yet.
  PNQDevice Device(std::shared_ptr<emu::ModuleModel>& ModelOut, const TStreamSetup& Setup = {}) {
    ModelOut = std::make_shared<emu::ModuleModel>(emu::Identity{}, static_cast<std::uint32_t>(Records.size() + 7));
    Backend->plug(ModelOut);
    std::unique_ptr<TNQDevice> Record = test_support::NewOpenRecord(test_support::OpenPlugged(*Backend, *ModelOut));
    Record->PipeSize = Setup.PipeSize;
    Record->PacketLength = Setup.PacketLength;
    Record->EpTimeout = Setup.EpTimeout;
    Record->Fifo.Reset(TNQRingBuffer::Create(Setup.PipeSize));
    Records.push_back(std::move(Record));
    Backend->clearCalls();
    return Records.back().get();
  }

  // As Device, with its reader running.
  PNQDevice Running(std::shared_ptr<emu::ModuleModel>& ModelOut, const TStreamSetup& Setup = {}) {
    PNQDevice Dev = Device(ModelOut, Setup);
    EXPECT_EQ(StartAcquisitionThread(Dev), NQ_OK);
    EXPECT_TRUE(Dev->ReadThread);
    return Dev;
  }

  std::vector<emu::BackendCall> BulkReads() const { return Backend->callsOf(emu::BackendCall::Op::BulkRead); }

  emu::ModelBackend* Backend = nullptr;
  std::shared_ptr<emu::ModuleModel> Model;
  std::vector<std::unique_ptr<TNQDevice>> Records;
};

// Reads Total bytes from Fifo in pieces of Piece and checks them against the
// module's stream. Each piece is waited for with a bound first, so a reader
// that cannot fill the pipe fails the test instead of hanging it.
void ExpectStream(TNQRingBuffer& Fifo, const emu::ModuleModel& Module, std::uint64_t Total, std::uint32_t Piece) {
  emu::StreamVerifier Verifier(Module.streamSeed());
  std::vector<std::uint8_t> Buffer(Piece);
  while (Verifier.offset() < Total) {
    std::uint32_t Available = 0;
    ASSERT_EQ(Fifo.WaitForCount(Piece, Available, kPatienceMs), NQ_OK)
        << "at offset " << Verifier.offset() << " only " << Available << " of " << Piece << " bytes came";
    std::uint32_t Read = 0;
    ASSERT_EQ(Fifo.ReadData(Buffer.data(), Piece, Read), NQ_OK);
    ASSERT_EQ(Read, Piece);
    ASSERT_TRUE(Verifier.feed(Buffer)) << Verifier.error();
  }
}

// ---------------------------------------------------------------------------
// The stream

TEST_F(ReaderThread, StreamPassesThePipeWithoutLossDuplicationOrReordering) {
  struct TCase {
    const char* Name;
    TStreamSetup Setup;
    std::size_t MaxChunk;  // largest bulk read the module completes; 0: whole packets
    std::uint32_t Piece;   // bytes the consumer takes at a time
    std::uint64_t Total;
  };
  const TCase Cases[] = {
      // The consumer is slower than the module: the reader waits for room.
      {"consumer slower, odd pieces", {4096, 64 * 1024, 20}, 0, 1000, 2 * 1024 * 1024},
      // A pipe that is not a multiple of the packet length, read whole: the
      // last packet that does not fit goes in as far as it fits.
      {"pipe not a packet multiple, read whole", {4096, 10000, 20}, 0, 10000, 400000},
      // Short packets leave the stored count off the packet grid.
      {"short packets, pipe read whole", {4096, 8192, 20}, 1000, 8192, 200000},
      // The module is slower than the consumer: tiny packets, large pieces.
      {"producer slower", {512, 4096, 20}, 7, 3000, 30000},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::shared_ptr<emu::ModuleModel> Module;
    PNQDevice Dev = Device(Module, Case.Setup);
    Module->setBulkMaxChunk(Case.MaxChunk);
    ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);
    ExpectStream(*Dev->Fifo.Get(), *Module, Case.Total, Case.Piece);
    EXPECT_EQ(StopAcquisitionThread(Dev, 3000), NQ_OK);
    // The stop cancels a reader that may wait for room: at most that packet is lost.
    EXPECT_LE(Dev->OverflowCount.load(), 1u);
    EXPECT_EQ(Dev->LastError.load(), NQ_OK);
    for (const emu::BackendCall& Call : BulkReads()) {
      ASSERT_EQ(Call.request, NQ_ENDPOINT_IN);
      ASSERT_EQ(Call.length, Case.Setup.PacketLength);
    }
  }
}

TEST_F(ReaderThread, TimeoutsAndFailuresOfBulkReads) {
  struct TCase {
    const char* Name;
    std::vector<emu::BulkStep> Steps;  // scripted reads before the stream runs free
    std::uint64_t StreamLimit;
    TNQStatus LastError;
  };
  // The steps draw on the stream in order, so whatever they deliver must show
  // up in the pipe as one unbroken stream.
  const TCase Cases[] = {
      {"partial data with a timeout is kept", {emu::BulkStep::timeout(1500)}, 1500, NQ_OK},
      {"timeouts with and without data",
       {emu::BulkStep::timeout(0), emu::BulkStep::timeout(10), emu::BulkStep::chunk(3000), emu::BulkStep::timeout(1)},
       3011, NQ_OK},
      {"an I/O failure is recorded and reading goes on",
       {emu::BulkStep::chunk(100), emu::BulkStep::fail(emu::Xfer::IoError)}, 5000, kLibUsbIo},
      {"repeated stalls are recorded and reading goes on",
       {emu::BulkStep::fail(emu::Xfer::Stall), emu::BulkStep::fail(emu::Xfer::Stall)}, 5000, kLibUsbPipe},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::shared_ptr<emu::ModuleModel> Module;
    PNQDevice Dev = Device(Module);
    Module->setStreamLimit(Case.StreamLimit);
    for (const emu::BulkStep& Step : Case.Steps) {
      Module->queueBulk(Step);
    }
    ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);
    const auto Total = static_cast<std::uint32_t>(Case.StreamLimit);
    ExpectStream(*Dev->Fifo.Get(), *Module, Total, Total);
    EXPECT_EQ(Dev->LastError.load(), Case.LastError);
    EXPECT_FALSE(Dev->DeviceLost.load());
    EXPECT_TRUE(Dev->IsOpen.load());
    EXPECT_EQ(Dev->OverflowCount.load(), 0u);
    EXPECT_FALSE(Dev->ReadThread.Get()->Finished());
  }
}

// A backend whose bulk streams turn submits away with Status, as the system
// refuses reads while its USB transfer memory is used up (libusb's -11) or
// the stream holds them back while a control transfer waits for it: the
// first Refusals submits, and with EverySecond every second submit after
// them.
class TRefusingBackend final : public emu::ModelBackendWrapper {
 public:
  TRefusingBackend(TNQSubmitResult AStatus, int ARefusals, bool AEverySecond)
      : Status(AStatus), EverySecond(AEverySecond), Refusals(ARefusals) {}

  std::unique_ptr<TNQUsbBulkStream> OpenBulkStream(TNQUsbHandle H, std::uint8_t Ep, std::uint32_t Depth,
                                                   TNQStatus& Result) override {
    std::unique_ptr<TNQUsbBulkStream> Inner = TNQUsbBackend::OpenBulkStream(H, Ep, Depth, Result);
    return Inner ? std::make_unique<TStream>(*this, std::move(Inner)) : nullptr;
  }

  const TNQSubmitResult Status;
  const bool EverySecond;
  std::atomic<int> Refusals;   // still to refuse in a row
  std::atomic<int> Refused{0};  // refused so far

 private:
  class TStream final : public TNQUsbBulkStream {
   public:
    TStream(TRefusingBackend& Owner, std::unique_ptr<TNQUsbBulkStream> Inner)
        : FOwner(Owner), FInner(std::move(Inner)) {}
    std::uint32_t Depth() const noexcept override { return FInner->Depth(); }
    std::uint32_t Queued() const noexcept override { return FInner->Queued(); }
    TNQSubmitResult Submit(void* Buffer, std::uint32_t Length, std::uint32_t Timeout) override {
      if (FOwner.Refusals.fetch_sub(1) > 0 || (FOwner.EverySecond && FSubmits++ % 2 == 1)) {
        ++FOwner.Refused;
        return FOwner.Status;
      }
      return FInner->Submit(Buffer, Length, Timeout);
    }
    TNQStatus WaitOldest(std::uint32_t& Read) override { return FInner->WaitOldest(Read); }
    bool OldestEnded() const noexcept override { return FInner->OldestEnded(); }
    void CancelAll() noexcept override { FInner->CancelAll(); }

   private:
    TRefusingBackend& FOwner;
    const std::unique_ptr<TNQUsbBulkStream> FInner;
    std::uint64_t FSubmits = 0;
  };
};

// The reader on a TRefusingBackend, with the tick source in the test's hand.
class StarvedReader : public ::testing::Test {
 protected:
  void Start(TNQSubmitResult Status, int Refusals, bool EverySecond = false) {
    ResetApiStateForTesting();
    FakeNow = 1000;
    NqSetTickSource(&FakeTicks);
    Backend = new TRefusingBackend(Status, Refusals, EverySecond);
    GlobalBackend.store(Backend);
    Module = std::make_shared<emu::ModuleModel>(emu::Identity{}, 11);
    Backend->Model.plug(Module);
    Record = test_support::NewOpenRecord(test_support::OpenPlugged(Backend->Model, *Module));
    Record->PacketLength = 4096;
    Record->EpTimeout = 20;
    Record->Fifo.Reset(TNQRingBuffer::Create(64 * 1024));
    ASSERT_EQ(StartAcquisitionThread(Record.get()), NQ_OK);
  }

  void TearDown() override {
    NqSetTickSource(nullptr);  // the stop's waits count real time
    if (Record) {
      EXPECT_EQ(StopAcquisitionThread(Record.get(), 3000), NQ_OK);
      TNQUsbHandle Handle = Record->UsbHandle.load();
      Backend->Model.Close(Handle);
    }
    ResetApiStateForTesting();  // deletes Backend
  }

  // Waits until the reader has been refused Count more times: a pass of
  // the reader queues reads twice, so after four it has judged at least one
  // whole pass by the clock as it stood before.
  void WaitForRefusals(int Count) {
    const int Before = Backend->Refused.load();
    ASSERT_TRUE(Eventually([&] { return Backend->Refused.load() >= Before + Count; }));
  }

  TRefusingBackend* Backend = nullptr;
  std::shared_ptr<emu::ModuleModel> Module;
  std::unique_ptr<TNQDevice> Record;
};

TEST_F(StarvedReader, NoReadQueuedForASecondForWantOfMemoryCancelsThePipeWithThatCode) {
  const TNQStatus kNoMem = static_cast<TNQStatus>(-11);
  Start(TNQSubmitResult::Refused(kNoMem), INT32_MAX / 2);
  WaitForRefusals(4);
  FakeNow += 999;
  WaitForRefusals(4);
  EXPECT_EQ(Record->Fifo.Get()->WaitForData(0), NQ_ERR_TIMEOUT) << "gave up before a second without memory";
  FakeNow += 1;
  // (The library's own timed waits run on the stopped clock: Eventually
  // bounds them in real time.)
  ASSERT_TRUE(Eventually([&] { return Record->ReadThread.Get()->Finished(); }));
  EXPECT_EQ(Record->Fifo.Get()->WaitForData(0), kNoMem);
  EXPECT_EQ(Record->LastError.load(), kNoMem);
  EXPECT_FALSE(Record->DeviceLost.load());
}

TEST_F(StarvedReader, MemoryThatComesBackInTimeResumesTheStreamWhole) {
  const TNQStatus kNoMem = static_cast<TNQStatus>(-11);
  Start(TNQSubmitResult::Refused(kNoMem), 50);
  ExpectStream(*Record->Fifo.Get(), *Module, 256 * 1024, 4096);
  EXPECT_EQ(Record->LastError.load(), kNoMem) << "a refused read is the last failure";
  EXPECT_FALSE(Record->ReadThread.Get()->Finished());
}

// A pass that queues a read and takes it, and then finds its re-arm refused,
// has had a read queued: refusals between reads that flow are no starvation,
// however long they go on.
TEST_F(StarvedReader, ReadsThatFlowBetweenRefusalsAreNoStarvation) {
  const TNQStatus kNoMem = static_cast<TNQStatus>(-11);
  Start(TNQSubmitResult::Refused(kNoMem), 0, true);
  WaitForRefusals(4);
  FakeNow += 60000;
  ExpectStream(*Record->Fifo.Get(), *Module, 256 * 1024, 4096);
  EXPECT_FALSE(Record->ReadThread.Get()->Finished());
  EXPECT_EQ(Record->LastError.load(), kNoMem) << "a refused read is the last failure";
}

TEST_F(StarvedReader, ReadsHeldBackForAControlTransferFailNothingHoweverLong) {
  Start(TNQSubmitResult::HeldBack(), INT32_MAX / 2);
  WaitForRefusals(4);
  FakeNow += 60000;
  WaitForRefusals(4);
  EXPECT_FALSE(Record->ReadThread.Get()->Finished());
  EXPECT_EQ(Record->LastError.load(), NQ_OK);
  Backend->Refusals = 0;
  ExpectStream(*Record->Fifo.Get(), *Module, 64 * 1024, 4096);
}

TEST_F(ReaderThread, DeviceLossCancelsThePipeWithNoDeviceAndEndsTheReader) {
  PNQDevice Dev = Device(Model);
  Model->setStreamLimit(1000);
  ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);
  TNQRingBuffer& Fifo = *Dev->Fifo.Get();
  std::uint32_t Available = 0;
  ASSERT_EQ(Fifo.WaitForCount(1000, Available, kPatienceMs), NQ_OK);
  // A consumer waiting for more than the module will send.
  auto Waiter = std::async(std::launch::async, [&Fifo] {
    std::uint32_t Seen = 0;
    return Fifo.WaitForCount(2000, Seen, NQ_INFINITE);
  });

  Backend->unplug(*Model);

  ASSERT_EQ(Waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(Waiter.get(), kLibUsbNoDevice);
  ASSERT_TRUE(WaitForThreadFinished(Dev->ReadThread.Get(), kPatienceMs));
  EXPECT_EQ(Dev->LastError.load(), kLibUsbNoDevice);
  EXPECT_TRUE(Dev->DeviceLost.load());
  EXPECT_TRUE(Dev->IsOpen.load());
  std::uint32_t Read = 0;
  std::uint8_t Byte = 0;
  EXPECT_EQ(Fifo.ReadData(&Byte, 1, Read), kLibUsbNoDevice);

  // The stop finds the reader finished and frees it; the pipe keeps its code.
  const auto Before = Clock::now();
  EXPECT_EQ(StopAcquisitionThread(Dev, 3000), NQ_OK);
  EXPECT_LT(Clock::now() - Before, 2900ms) << "the stop waited as for a running reader";
  EXPECT_FALSE(Dev->ReadThread);
  EXPECT_EQ(Fifo.ReadData(&Byte, 1, Read), kLibUsbNoDevice);
}

// ---------------------------------------------------------------------------
// Throughput

TEST_F(ReaderThread, ThroughputIsBytesPerSecondOverWindowsOfAtLeastOneSecond) {
  struct TWindow {
    std::uint64_t Bytes;      // delivered in the window
    std::uint64_t ElapsedMs;  // length of the window
    std::uint32_t Fps;
  };
  // Each expected value differs from the one before, so a change marks the
  // window's end.
  const TWindow Windows[] = {{5000, 1000, 5000}, {1000, 1500, 667}, {3, 2000, 2}, {0, 1000, 0}, {10, 1001, 10}};

  FakeNow = 100000;
  NqSetTickSource(&FakeTicks);
  PNQDevice Dev = Device(Model, {1000, 64 * 1024, 5});
  Model->setStreamLimit(0);
  Dev->Fps = 12345;
  ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);

  emu::StreamVerifier Verifier(Model->streamSeed());
  for (const TWindow& Window : Windows) {
    SCOPED_TRACE(Window.Fps);
    // Everything of the window is in the pipe before its time is up.
    Model->setStreamLimit(Verifier.offset() + Window.Bytes);
    if (Window.Bytes > 0) {
      std::vector<std::uint8_t> Data(Window.Bytes);
      std::uint32_t Available = 0;
      std::uint32_t Read = 0;
      const auto Count = static_cast<std::uint32_t>(Window.Bytes);
      ASSERT_EQ(Dev->Fifo.Get()->WaitForCount(Count, Available, kPatienceMs), NQ_OK);
      ASSERT_EQ(Dev->Fifo.Get()->ReadData(Data.data(), Count, Read), NQ_OK);
      ASSERT_TRUE(Verifier.feed(Data)) << Verifier.error();
    }
    // Short of 1000 ms a window stays open however many reads pass...
    const std::uint32_t Previous = Dev->Fps.load();
    FakeNow += 999;
    const std::size_t ReadsSoFar = BulkReads().size();
    ASSERT_TRUE(Eventually([&] { return BulkReads().size() > ReadsSoFar + 2; }));
    EXPECT_EQ(Dev->Fps.load(), Previous);
    // ...and the first pass after that closes it.
    FakeNow += Window.ElapsedMs - 999;
    ASSERT_TRUE(Eventually([&] { return Dev->Fps.load() != Previous; }));
    EXPECT_EQ(Dev->Fps.load(), Window.Fps);
  }
}

TEST_F(ReaderThread, APacketCutShortByACancelCountsNothingTowardsTheThroughput) {
  FakeNow = 100000;
  NqSetTickSource(&FakeTicks);
  // The second packet finds room for only half of it: the reader stores that
  // half and waits for room for the rest.
  PNQDevice Dev = Device(Model, {1000, 1500, 5});
  Model->setStreamLimit(2000);
  Dev->Fps = 12345;
  ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);
  TNQRingBuffer& Fifo = *Dev->Fifo.Get();
  std::uint32_t Available = 0;
  ASSERT_EQ(Fifo.WaitForCount(1500, Available, kPatienceMs), NQ_OK);
  ASSERT_TRUE(Eventually([&] { return Model->streamOffset() == 2000 && Fifo.ActiveUsers() == 1; }));

  // The cancel loses the second packet; the reader goes on reading.
  Fifo.Cancel(0);
  ASSERT_TRUE(Eventually([&] { return Dev->OverflowCount.load() == 1; }));
  FakeNow += 1000;
  ASSERT_TRUE(Eventually([&] { return Dev->Fps.load() != 12345; }));
  EXPECT_EQ(Dev->Fps.load(), 1000u) << "only the first packet was delivered";
}

// ---------------------------------------------------------------------------
// Stop

TEST_F(ReaderThread, StopReleasesAReaderWaitingForRoom) {
  PNQDevice Dev = Running(Model, {4096, 8192, 20});
  TNQRingBuffer& Fifo = *Dev->Fifo.Get();
  std::uint32_t Available = 0;
  ASSERT_EQ(Fifo.WaitForCount(Fifo.Size(), Available, kPatienceMs), NQ_OK);
  // The reader has read a packet past the full pipe and is inside the ring
  // buffer with it: it waits for room.
  ASSERT_TRUE(Eventually([&] { return Model->streamOffset() > Fifo.Size() && Fifo.ActiveUsers() == 1; }));

  EXPECT_EQ(StopAcquisitionThread(Dev, 3000), NQ_OK);
  EXPECT_FALSE(Dev->ReadThread);
  EXPECT_EQ(Dev->OverflowCount.load(), 1u);
  std::uint32_t Read = 0;
  std::uint8_t Byte = 0;
  EXPECT_EQ(Fifo.ReadData(&Byte, 1, Read), NQ_ERR_PIPE_CANCELLED);
  const std::vector<emu::BackendCall> Aborts = Backend->callsOf(emu::BackendCall::Op::AbortPipe);
  ASSERT_EQ(Aborts.size(), 1u);
  EXPECT_EQ(Aborts[0].request, NQ_ENDPOINT_IN);
}

TEST_F(ReaderThread, NoBulkReadOutlastsTheSlice) {
  struct TCase {
    std::uint32_t EpTimeout;
    std::uint32_t ReadTimeout;  // handed to each bulk read
  };
  const TCase Cases[] = {
      {1, 1},
      {100, 100},
      {NQ_BULK_READ_SLICE_MS, NQ_BULK_READ_SLICE_MS},
      {NQ_BULK_READ_SLICE_MS + 1, NQ_BULK_READ_SLICE_MS},
      {60000, NQ_BULK_READ_SLICE_MS},
      {NQ_INFINITE, NQ_BULK_READ_SLICE_MS},
      {0, NQ_BULK_READ_SLICE_MS},  // libusb would wait without limit
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.EpTimeout);
    std::shared_ptr<emu::ModuleModel> Module;
    PNQDevice Dev = Device(Module, {1024, 8192, Case.EpTimeout});
    Module->setStreamLimit(3 * 1024);
    ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);
    ExpectStream(*Dev->Fifo.Get(), *Module, 3 * 1024, 3 * 1024);
    // Data ends whatever read is waiting, so the stop need not wait for it.
    Module->setStreamLimit(std::nullopt);
    EXPECT_EQ(StopAcquisitionThread(Dev, 3000), NQ_OK);
    const std::vector<emu::BackendCall> Reads = BulkReads();
    ASSERT_GE(Reads.size(), 3u);
    for (const emu::BackendCall& Call : Reads) {
      ASSERT_EQ(Call.timeout, Case.ReadTimeout);
    }
    Backend->clearCalls();
  }
}

TEST_F(ReaderThread, StopEndsAReaderWaitingOnASilentEndpointWithALongTimeout) {
  PNQDevice Dev = Device(Model, {1024, 8192, 60000});
  Model->setStreaming(false);
  ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);
  ASSERT_TRUE(Eventually([&] { return Model->bulkWaiters() == 1; }));

  // A read with the whole endpoint timeout would outlast both of the stop's
  // waits; the reader ends within one slice instead.
  EXPECT_EQ(StopAcquisitionThread(Dev, 3000), NQ_OK);
  EXPECT_FALSE(Dev->ReadThread);
  EXPECT_EQ(Model->bulkWaiters(), 0);
}

TEST_F(ReaderThread, StopWithoutAReaderCancelsThePipe) {
  EXPECT_EQ(StopAcquisitionThread(nullptr, 0), NQ_OK);
  PNQDevice Dev = Device(Model);
  EXPECT_EQ(StopAcquisitionThread(Dev, 0), NQ_OK);
  std::uint32_t Read = 0;
  EXPECT_EQ(Dev->Fifo.Get()->ReadData(nullptr, 0, Read), NQ_ERR_PIPE_CANCELLED);
  EXPECT_TRUE(Backend->callsOf(emu::BackendCall::Op::AbortPipe).empty());
}

TEST_F(ReaderThread, StopEndsTheReaderOfADeviceThatIsClosing) {
  // The close marks the device first; the reader ends at its next loop test.
  PNQDevice Dev = Device(Model);
  Model->setStreaming(false);
  ASSERT_EQ(StartAcquisitionThread(Dev), NQ_OK);
  ASSERT_TRUE(Eventually([&] { return Model->bulkWaiters() == 1; }));
  Dev->Closing = true;
  ASSERT_TRUE(WaitForThreadFinished(Dev->ReadThread.Get(), kPatienceMs));
  EXPECT_EQ(StopAcquisitionThread(Dev, 3000), NQ_OK);
  EXPECT_FALSE(Dev->ReadThread);
}

// ---------------------------------------------------------------------------
// Start and priorities

TEST_F(ReaderThread, StartRefusesARecordThatCannotStream) {
  EXPECT_EQ(StartAcquisitionThread(nullptr), NQ_ERR_INVALID_HANDLE);
  PNQDevice NoFifo = Device(Model);
  NoFifo->Fifo.Reset();
  PNQDevice NoPacket = Device(Model);
  NoPacket->PacketLength = 0;
  for (PNQDevice Dev : {NoFifo, NoPacket}) {
    EXPECT_EQ(StartAcquisitionThread(Dev), NQ_ERR_INVALID_HANDLE);
    EXPECT_FALSE(Dev->ReadThread);
  }
  EXPECT_TRUE(BulkReads().empty());
}

TEST_F(ReaderThread, PrioritiesAreValidatedRecordedAndReported) {
  struct TCase {
    std::int32_t Priority;
    TNQStatus Result;
    std::int32_t Reported;  // by the get afterwards
  };
  const TCase Cases[] = {
      {NQ_THREAD_PRIORITY_HIGH, NQ_OK, 2},
      {-1, NQ_ERR_INVALID_THREAD_PRIORITY, 2},
      {3, NQ_ERR_INVALID_THREAD_PRIORITY, 2},
      {NQ_THREAD_PRIORITY_ABOVE_NORMAL, NQ_OK, 1},
      {INT_MIN, NQ_ERR_INVALID_THREAD_PRIORITY, 1},
      {NQ_THREAD_PRIORITY_NORMAL, NQ_OK, 0},
  };
  PNQDevice Dev = Running(Model);
  std::int32_t Priority = -7;
  EXPECT_EQ(GetAcquisitionThreadPriority(Dev, Priority), NQ_OK);
  EXPECT_EQ(Priority, 0);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Priority);
    EXPECT_EQ(SetAcquisitionThreadPriority(Dev, Case.Priority), Case.Result);
    EXPECT_EQ(GetAcquisitionThreadPriority(Dev, Priority), NQ_OK);
    EXPECT_EQ(Priority, Case.Reported);
  }

  // Without a reader both refuse, and the get reports 0.
  PNQDevice Idle = Device(Model);
  Idle->ThreadPriority = 2;
  Priority = -7;
  EXPECT_EQ(SetAcquisitionThreadPriority(Idle, 1), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(GetAcquisitionThreadPriority(Idle, Priority), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(Priority, 0);
  EXPECT_EQ(SetAcquisitionThreadPriority(nullptr, 1), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(Idle->ThreadPriority.load(), 2);
}

// The scheduling of a thread as the kernel reports it.
struct TScheduling {
  int Policy = -1;
  int Priority = -1;  // static priority of a real-time policy
  int Nice = 0;
  bool operator==(const TScheduling&) const = default;
};

// The scheduling of thread Tid (0: the calling thread); empty when the
// thread has ended.
std::optional<TScheduling> SchedulingOf(pid_t Tid) {
  TScheduling S;
  sched_param Param{};
  S.Policy = sched_getscheduler(Tid);
  if (S.Policy < 0 || sched_getparam(Tid, &Param) != 0) return std::nullopt;
  S.Priority = Param.sched_priority;
  errno = 0;
  S.Nice = getpriority(PRIO_PROCESS, static_cast<id_t>(Tid));
  if (errno != 0) return std::nullopt;
  return S;
}

// The threads of this process whose scheduling differs from the calling
// thread's; every thread is created with the caller's.
std::vector<pid_t> ThreadsScheduledOtherwise() {
  const std::optional<TScheduling> Own = SchedulingOf(0);
  EXPECT_TRUE(Own);
  std::vector<pid_t> Other;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto Tid = static_cast<pid_t>(std::stol(Entry.path().filename().string()));
    const std::optional<TScheduling> Its = SchedulingOf(Tid);
    if (Its && Own && *Its != *Own) Other.push_back(Tid);
  }
  return Other;
}

// The level is recorded on the reader and reported, but on Linux it is not
// applied: the reader keeps the scheduling it was created with.
TEST_F(ReaderThread, StartRecordsTheStoredPriorityWithoutReschedulingAndUndoesItselfWhenThatFails) {
  PNQDevice Stored = Device(Model);
  Stored->ThreadPriority = NQ_THREAD_PRIORITY_HIGH;
  ASSERT_EQ(StartAcquisitionThread(Stored), NQ_OK);
  EXPECT_EQ(Stored->ReadThread.Get()->Priority(), TNQThreadPriorityLevel::Highest);
  std::int32_t Reported = -7;
  EXPECT_EQ(GetAcquisitionThreadPriority(Stored, Reported), NQ_OK);
  EXPECT_EQ(Reported, NQ_THREAD_PRIORITY_HIGH);
  EXPECT_EQ(SetAcquisitionThreadPriority(Stored, NQ_THREAD_PRIORITY_ABOVE_NORMAL), NQ_OK);
  EXPECT_EQ(Stored->ReadThread.Get()->Priority(), TNQThreadPriorityLevel::Higher);
  EXPECT_EQ(ThreadsScheduledOtherwise(), std::vector<pid_t>{});

  PNQDevice Broken = Device(Model);
  Broken->ThreadPriority = 5;
  EXPECT_EQ(StartAcquisitionThread(Broken), NQ_ERR_INVALID_THREAD_PRIORITY);
  EXPECT_FALSE(Broken->ReadThread);
  std::uint32_t Read = 0;
  EXPECT_EQ(Broken->Fifo.Get()->ReadData(nullptr, 0, Read), NQ_ERR_PIPE_CANCELLED);
}

TEST(ThreadPriorityMap, MapsTheThreeLevelsAndRejectsTheRest) {
  const std::pair<std::int32_t, TNQThreadPriorityLevel> Valid[] = {
      {0, TNQThreadPriorityLevel::Normal}, {1, TNQThreadPriorityLevel::Higher}, {2, TNQThreadPriorityLevel::Highest}};
  for (const auto& [Priority, Level] : Valid) {
    TNQThreadPriorityLevel Native = TNQThreadPriorityLevel::Idle;
    EXPECT_TRUE(MapThreadPriority(Priority, Native));
    EXPECT_EQ(Native, Level);
  }
  for (std::int32_t Priority : {-1, 3, INT_MIN, INT_MAX}) {
    TNQThreadPriorityLevel Native = TNQThreadPriorityLevel::Lowest;
    EXPECT_FALSE(MapThreadPriority(Priority, Native));
    EXPECT_EQ(Native, TNQThreadPriorityLevel::Lowest);
  }
}

// ---------------------------------------------------------------------------
// The thread object

// A body that reports its stack size, then runs until stopped or throws.
class TProbeThread : public TNQThread {
 public:
  explicit TProbeThread(bool Throw) : TNQThread(NQ_READER_STACK_SIZE), FThrow(Throw) {}
  ~TProbeThread() override { TerminateAndJoin(); }

  std::atomic<std::size_t> StackSize{0};
  std::atomic<bool> SawStop{false};

 protected:
  void Execute() override {
    pthread_attr_t Attr;
    if (pthread_getattr_np(pthread_self(), &Attr) == 0) {
      std::size_t Size = 0;
      pthread_attr_getstacksize(&Attr, &Size);
      pthread_attr_destroy(&Attr);
      StackSize = Size;
    }
    if (FThrow) {
      throw std::runtime_error("body failed");
    }
    while (!Terminated()) {
      std::this_thread::yield();
    }
    SawStop = true;
  }

 private:
  const bool FThrow;
};

TEST(ThreadObject, RunsOnlyOnceStartedWithItsStackAndIsJoinedWhenFreed) {
  auto Thread = std::make_unique<TProbeThread>(false);
  EXPECT_FALSE(Thread->Finished());
  EXPECT_EQ(Thread->StackSize.load(), 0u);
  ASSERT_TRUE(Thread->Start());
  EXPECT_FALSE(Thread->Start());
  ASSERT_TRUE(Eventually([&] { return Thread->StackSize.load() != 0; }));
  EXPECT_GE(Thread->StackSize.load(), NQ_READER_STACK_SIZE);
  // 0 tests once: a running thread has not finished.
  EXPECT_FALSE(WaitForThreadFinished(Thread.get(), 0));
  EXPECT_TRUE(WaitForThreadFinished(nullptr, 0));

  Thread->Terminate();
  ASSERT_TRUE(WaitForThreadFinished(Thread.get(), kPatienceMs));
  EXPECT_TRUE(Thread->SawStop.load());
  EXPECT_EQ(Thread->FatalException(), nullptr);
  Thread.reset();

  // Freed while running: the stop flag ends the body before the join returns.
  auto Running = std::make_unique<TProbeThread>(false);
  ASSERT_TRUE(Running->Start());
  Running.reset();

  // Never started: nothing to join.
  auto Idle = std::make_unique<TProbeThread>(false);
  Idle.reset();
}

TEST(ThreadObject, AnExceptionEndsTheBodyAndIsKept) {
  TProbeThread Thread(true);
  ASSERT_TRUE(Thread.Start());
  ASSERT_TRUE(WaitForThreadFinished(&Thread, kPatienceMs));
  ASSERT_NE(Thread.FatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(Thread.FatalException()), std::runtime_error);
}

}  // namespace
