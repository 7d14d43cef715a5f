// The reader thread with its bulk reads queued on the real libusb-1.0,
// against modules emulated on a umockdev bus: the stream whole and in order
// across queued reads that end short or by their timeout, the bounded read
// ahead of a full pipe, the stop that cuts the queued reads short, the loss
// of the device while reads are queued, and a register call that needs the
// USB transfer memory held by the reads of a reader blocked on its full pipe.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "api/nq_api_state.h"
#include "core/nq_acquisition.h"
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
using test_support::Eventually;
using test_support::kLibUsbNoDevice;

constexpr std::uint32_t kPacket = 4096;

// One module on a umockdev bus, opened through the exported functions with
// the given pipe size and endpoint timeout; closed and shut down at the end.
class ReaderThroughLibUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetApiStateForTesting();
    Bus = std::make_unique<emu::UmockdevBus>();  // before the library starts libusb
    ASSERT_TRUE(Bus->inMockEnvironment()) << "run this test under umockdev-wrapper";
    Model = std::make_shared<emu::ModuleModel>(test_support::ModuleIdentity("SN-Q"), 5);
    Id = Bus->addModule(Model);
  }

  void TearDown() override {
    if (Handle != nullptr) {
      EXPECT_EQ(nq_closedevice_ex(Handle), NQ_OK);
    }
    EXPECT_EQ(nq_shutdown(), NQ_OK);  // libusb ends before the testbed does
    Bus.reset();
    ResetApiStateForTesting();
  }

  // The open sends nothing to the module when it is given the packet
  // length: from here on every URB is one of the reader's.
  void Open(std::uint32_t PipeSize, std::uint32_t EpTimeout) {
    ASSERT_EQ(nq_seteptimeout(EpTimeout), NQ_OK);
    ASSERT_EQ(nq_enumdevices(), 1);
    SubmittedBeforeOpen = Bus->counters(Id).urbsSubmitted;
    ASSERT_EQ(nq_opendevicebyindex_ex(0, PipeSize, kPacket, &Handle), NQ_OK);
  }

  PNQDevice Dev() const { return static_cast<PNQDevice>(Handle); }

  // Takes Total bytes through nq_getpipe_ex in pieces of Piece and checks
  // them against the module's stream from where Verifier stands.
  void ExpectStream(emu::StreamVerifier& Verifier, std::uint64_t Total, std::uint32_t Piece) {
    std::vector<std::uint8_t> Buffer(Piece);
    const std::uint64_t End = Verifier.offset() + Total;
    while (Verifier.offset() < End) {
      std::int32_t Available = 0;
      ASSERT_EQ(nq_waitforpipecount_ex(Handle, static_cast<std::int32_t>(Piece), &Available,
                                       test_support::kPatienceMs),
                NQ_OK)
          << "at offset " << Verifier.offset() << " only " << Available << " bytes came";
      std::uint32_t Read = 0;
      ASSERT_EQ(nq_getpipe_ex(Handle, Buffer.data(), Piece, &Read), NQ_OK);
      ASSERT_TRUE(Verifier.feed(Buffer)) << Verifier.error();
    }
  }

  std::unique_ptr<emu::UmockdevBus> Bus;
  std::shared_ptr<emu::ModuleModel> Model;
  emu::UmockdevBus::DeviceId Id = 0;
  void* Handle = nullptr;
  std::uint64_t SubmittedBeforeOpen = 0;
};

TEST_F(ReaderThroughLibUsb, PacketsArriveWholeAndInOrderAcrossShortAndTimedOutReads) {
  // Every read ends short, and scripted reads among them end by their
  // timeout, with and without data (the reads queued behind such a read
  // wait for it, as on the kernel, and may time out empty themselves): the
  // pipe must still get the stream whole and in order.
  constexpr std::uint64_t kTotal = 200000;
  Model->setBulkMaxChunk(1000);
  Model->setStreamLimit(kTotal);
  for (const emu::BulkStep& Step :
       {emu::BulkStep::timeout(1500), emu::BulkStep::chunk(10), emu::BulkStep::timeout(0),
        emu::BulkStep::chunk(kPacket), emu::BulkStep::timeout(1), emu::BulkStep::timeout(kPacket - 1)}) {
    Model->queueBulk(Step);
  }
  Open(64 * 1024, 50);
  emu::StreamVerifier Verifier(Model->streamSeed());
  ExpectStream(Verifier, kTotal, 5000);
  EXPECT_EQ(Dev()->OverflowCount.load(), 0u);
  EXPECT_EQ(Dev()->LastError.load(), NQ_OK);
  EXPECT_GE(Bus->counters(Id).urbsDiscarded, 4u) << "the scripted timeouts never ended their reads";
}

TEST_F(ReaderThroughLibUsb, AFullPipeHoldsBackEverythingButTheQueuedReads) {
  constexpr std::uint32_t kPipe = 4 * kPacket;
  Open(kPipe, 1000);
  // The pipe fills; the reader waits for room with the next packet, and the
  // reads queued behind it fill too. Nothing more is asked of the module.
  const std::uint64_t ReadAhead = std::uint64_t{kPipe} + std::uint64_t{NqReaderQueuedReads(kPacket)} * kPacket;
  ASSERT_TRUE(Eventually([&] { return Model->streamOffset() >= ReadAhead; }));
  const std::uint64_t Submitted = Bus->counters(Id).urbsSubmitted;
  std::this_thread::sleep_for(200ms);  // time to misbehave, not to synchronise
  EXPECT_EQ(Model->streamOffset(), ReadAhead);
  EXPECT_EQ(Bus->counters(Id).urbsSubmitted, Submitted);

  // Taken out, the stream continues whole, and no packet was dropped.
  emu::StreamVerifier Verifier(Model->streamSeed());
  ExpectStream(Verifier, 3 * ReadAhead, kPipe);
  EXPECT_EQ(Dev()->OverflowCount.load(), 0u);
}

TEST_F(ReaderThroughLibUsb, ACloseCutsTheQueuedReadsShortInsteadOfWaitingOutTheirTimeout) {
  // A long endpoint timeout and a silent module: only the cancel of
  // the queued reads can end them before the close gives up (after 4 s).
  Model->setStreaming(false);
  Open(64 * 1024, 4 * test_support::kPatienceMs);
  ASSERT_TRUE(Eventually(
      [&] { return Bus->counters(Id).urbsSubmitted - SubmittedBeforeOpen == NqReaderQueuedReads(kPacket); }));
  EXPECT_EQ(nq_closedevice_ex(Handle), NQ_OK);
  Handle = nullptr;
  EXPECT_EQ(Bus->counters(Id).urbsDiscarded, NqReaderQueuedReads(kPacket));
  EXPECT_TRUE(Bus->waitForOpenHandles(Id, 0, test_support::kPatience));
  EXPECT_FALSE(Bus->counters(Id).interfaceClaimed);
}

TEST_F(ReaderThroughLibUsb, LosingTheDeviceWithReadsQueuedDeliversWhatCameAndThenNoDevice) {
  constexpr std::uint32_t kPipe = 64 * 1024;
  Open(kPipe, 1000);
  emu::StreamVerifier Verifier(Model->streamSeed());
  ExpectStream(Verifier, 256 * 1024, kPipe);

  // The pipe fills again with reads queued behind it; then the module goes.
  ASSERT_TRUE(Eventually([&] { return Model->streamOffset() > Verifier.offset() + kPipe; }));
  Bus->unplug(Id);

  // Whatever had arrived is taken in order until the pipe reports the loss.
  std::vector<std::uint8_t> Buffer(kPacket);
  TNQStatus Result = NQ_OK;
  for (;;) {
    std::uint32_t Read = 0;
    Result = nq_getpipe_ex(Handle, Buffer.data(), kPacket, &Read);
    if (Result != NQ_OK) break;
    ASSERT_TRUE(Verifier.feed(Buffer)) << Verifier.error();
  }
  EXPECT_EQ(Result, kLibUsbNoDevice);
  ASSERT_TRUE(WaitForThreadFinished(Dev()->ReadThread.Get(), test_support::kPatienceMs));
  EXPECT_TRUE(Dev()->DeviceLost.load());
  EXPECT_EQ(Dev()->LastError.load(), kLibUsbNoDevice);
}

TEST_F(ReaderThroughLibUsb, ARegisterCallGetsTheMemoryOfReadsThatEndedBehindAFullPipe) {
  // The pipe fills and the reader blocks on it with reads that ended on the
  // bus but that nobody reaps: the kernel still charges them to the USB
  // transfer memory. With the budget lowered to that charge, a register call
  // from the thread that would read the pipe (a program with one thread)
  // fits only once the call itself has those reads reaped.
  constexpr std::uint32_t kPipe = 4 * kPacket;
  Open(kPipe, 1000);
  const std::uint64_t ReadAhead = std::uint64_t{kPipe} + std::uint64_t{NqReaderQueuedReads(kPacket)} * kPacket;
  ASSERT_TRUE(Eventually([&] { return Model->streamOffset() >= ReadAhead; }));
  // The reader blocks once it has stored what fits; from then on nothing is
  // submitted or reaped. A charge that holds still for a while (not a
  // synchronisation: a reader still busy only makes this wait longer) is
  // what the blocked reader's reads hold.
  std::size_t Charged = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::size_t Before = Bus->usbfsMemory().charged;
    std::this_thread::sleep_for(250ms);
    Charged = Bus->usbfsMemory().charged;
    return Charged == Before && Charged > 0;
  })) << "no read is left unreaped behind the full pipe";
  Bus->setUsbfsBudget(Charged);

  EXPECT_EQ(nq_setadcgain_ex(Handle, 0xFE, 12, test_support::kPatienceMs), NQ_OK);
  EXPECT_GE(Bus->usbfsMemory().refused, 1u) << "the call never met the budget";

  // The stream goes on whole within the budget.
  emu::StreamVerifier Verifier(Model->streamSeed());
  ExpectStream(Verifier, 3 * ReadAhead, kPipe);
  EXPECT_EQ(Dev()->OverflowCount.load(), 0u);
}

}  // namespace
