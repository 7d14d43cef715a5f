// The reader's queue of bulk reads, driven by hand over a scripted stream:
// packets whole and in order through the pipe whatever the reads return,
// reads into the pipe's room wherever it has room (also after its end and
// after a short read), and the read-ahead of a full pipe bounded by the
// queue's depth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/nq_errors.h"
#include "core/nq_read_queue.h"
#include "core/nq_ringbuffer.h"
#include "support/libusb_status.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

std::uint8_t StreamByte(std::uint64_t Offset) { return static_cast<std::uint8_t>((Offset * 7 + Offset / 251) & 0xFF); }

// What one read returns: how many of its bytes come, and with which status.
struct TStep {
  std::uint32_t Bytes;
  TNQStatus Status;
};
constexpr std::uint32_t kWhole = UINT32_MAX;
// How an Arm ends that nothing turned away.
constexpr TNQSubmitResult kArmed = TNQSubmitResult::Queued();

// A bulk stream whose reads take the next bytes of a fixed byte sequence as
// the script says (whole reads once the script is used up). Every queued
// read has ended as soon as it was queued, as on a module that always has
// data; a failed read takes the bytes its step names (none for kWhole).
class TScriptedStream final : public TNQUsbBulkStream {
 public:
  TScriptedStream(std::uint32_t Depth, std::deque<TStep> Script, std::vector<std::uint8_t*>* Targets)
      : FDepth(Depth), FScript(std::move(Script)), FTargets(Targets) {}

  std::uint32_t Depth() const noexcept override { return FDepth; }
  std::uint32_t Queued() const noexcept override { return static_cast<std::uint32_t>(FQueue.size()); }
  TNQSubmitResult Submit(void* Buffer, std::uint32_t Length, std::uint32_t) override {
    if (FQueue.size() == FDepth) return TNQSubmitResult::Refused(NQ_ERR_INVALID_DATALEN);
    FQueue.push_back({static_cast<std::uint8_t*>(Buffer), Length});
    if (FTargets != nullptr) FTargets->push_back(static_cast<std::uint8_t*>(Buffer));
    return TNQSubmitResult::Queued();
  }
  TNQStatus WaitOldest(std::uint32_t& Read) override {
    Read = 0;
    if (FQueue.empty()) return NQ_ERR_INVALID_HANDLE;
    const auto [Buffer, Length] = FQueue.front();
    FQueue.pop_front();
    TStep Step{kWhole, NQ_OK};
    if (!FScript.empty()) {
      Step = FScript.front();
      FScript.pop_front();
    }
    const bool Failed = Step.Status != NQ_OK && Step.Status != NQ_ERR_TIMEOUT;
    Read = Failed && Step.Bytes == kWhole ? 0 : std::min(Step.Bytes, Length);
    for (std::uint32_t I = 0; I < Read; ++I) Buffer[I] = StreamByte(FOffset + I);
    FOffset += Read;
    return Step.Status;
  }
  bool OldestEnded() const noexcept override { return !FQueue.empty(); }
  void CancelAll() noexcept override {}

  std::uint64_t Offset() const { return FOffset; }

 private:
  struct TQueued {
    std::uint8_t* Buffer;
    std::uint32_t Length;
  };
  const std::uint32_t FDepth;
  std::deque<TStep> FScript;
  std::vector<std::uint8_t*>* const FTargets;
  std::deque<TQueued> FQueue;
  std::uint64_t FOffset = 0;
};

// A queue over a TScriptedStream without a record of targets; Device is left
// pointing at the stream.
std::unique_ptr<TNQReadQueue> ScriptedQueue(std::uint32_t Depth, std::uint32_t Packet, std::deque<TStep> Script,
                                            TScriptedStream*& Device) {
  auto Stream = std::make_unique<TScriptedStream>(Depth, std::move(Script), nullptr);
  Device = Stream.get();
  return TNQReadQueue::Create(std::move(Stream), Packet);
}

// Takes everything stored in Fifo and checks it against the sequence from
// Checked on.
void Drain(TNQRingBuffer& Fifo, std::uint64_t& Checked) {
  std::uint32_t Stored = 0;
  ASSERT_EQ(Fifo.ReadData(nullptr, 0, Stored), NQ_OK);
  TBytes Bytes(Stored);
  std::uint32_t Read = 0;
  if (Stored > 0) {
    ASSERT_EQ(Fifo.ReadData(Bytes.data(), Stored, Read), NQ_OK);
  }
  for (std::uint32_t I = 0; I < Read; ++I, ++Checked) {
    ASSERT_EQ(Bytes[I], StreamByte(Checked)) << "at stream offset " << Checked;
  }
}

struct TCase {
  const char* Name;
  std::uint32_t PipeSize;
  std::uint32_t Packet;
  std::uint32_t Depth;
  std::deque<TStep> Script;
};

// The reader's own pass, with the pipe emptied after every delivery. The
// pipe holds at least a pass's packets, so that a delivery never waits.
TEST(ReadQueue, PacketsReachThePipeWholeAndInOrderWhateverTheReadsReturn) {
  const TNQStatus kStall = test_support::kLibUsbPipe;
  const TNQStatus kIoError = test_support::kLibUsbIo;
  const std::vector<TCase> Cases = {
      {"whole reads, the pipe a multiple of them", 4096, 512, 4, {}},
      {"whole reads that cross the pipe's end", 1000, 96, 4, {}},
      {"short reads open gaps before queued reads", 1000, 96, 4,
       {{96, NQ_OK}, {10, NQ_OK}, {kWhole, NQ_OK}, {kWhole, NQ_OK}, {1, NQ_OK}, {95, NQ_OK}, {0, NQ_OK}}},
      {"timeouts and I/O errors deliver what came, other failures nothing", 700, 64, 6,
       {{30, NQ_ERR_TIMEOUT}, {0, NQ_ERR_TIMEOUT}, {0, kStall}, {kWhole, NQ_ERR_TIMEOUT}, {5, NQ_OK},
        {40, kIoError}, {0, kIoError}}},
      {"a pipe of one packet", 128, 128, 1, {{64, NQ_OK}, {kWhole, NQ_OK}}},
      {"a pipe of as many packets as reads queued", 512, 128, 4, {{64, NQ_OK}, {kWhole, NQ_OK}}},
      {"one read at a time", 300, 64, 1, {{20, NQ_OK}, {kWhole, NQ_OK}, {63, NQ_OK}}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every seventh read of the long run ends short as well.
    std::deque<TStep> Script = C.Script;
    for (int I = 0; I < 400; ++I) Script.push_back({I % 7 == 3 ? C.Packet / 3 : kWhole, NQ_OK});
    TNQRingBuffer Fifo(C.PipeSize);
    TScriptedStream* Device = nullptr;
    std::unique_ptr<TNQReadQueue> Reads = ScriptedQueue(C.Depth, C.Packet, Script, Device);
    ASSERT_NE(Reads, nullptr);
    std::uint64_t Checked = 0;
    std::uint64_t Delivered = 0;
    TNQStatus LastFailure = NQ_OK;
    for (int Pass = 0; Pass < 300; ++Pass) {
      ASSERT_EQ(Reads->Arm(&Fifo, C.Packet, 100).Last, kArmed);
      Reads->TakeEnded();
      ASSERT_EQ(Reads->Arm(&Fifo, C.Packet, 100).Last, kArmed);
      const TNQReadQueue::TDelivery Delivery = Reads->Deliver(&Fifo);
      EXPECT_EQ(Delivery.Refused, 0u);
      if (Delivery.Failure != NQ_OK) LastFailure = Delivery.Failure;
      Delivered += Delivery.Bytes;
      Drain(Fifo, Checked);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(Checked, Delivered);
    EXPECT_GT(Checked, 100u * C.Packet / 2);
    // What is not yet delivered is still in the queue's reads.
    EXPECT_LE(Device->Offset() - Checked, std::uint64_t{C.Depth} * 2 * C.Packet);
    if (C.Name[0] == 't') {
      EXPECT_EQ(LastFailure, kIoError);
    }
  }
}

// Reads go into the pipe's room wherever it is free, after the end at its
// start; after a short read the reads queued behind the gap go into packet
// buffers until the gap is stored, and then into the pipe again.
TEST(ReadQueue, ReadsUseThePipesRoomAndOnlyBuffersBehindAGap) {
  constexpr std::uint32_t kPacket = 64, kDepth = 4;
  TNQRingBuffer Fifo(10 * kPacket);
  const std::uint8_t* const Storage = Fifo.RoomAt(0, 1);
  const auto InPipe = [&](const std::uint8_t* Target) {
    return Target >= Storage && Target < Storage + 10 * kPacket;
  };
  std::vector<std::uint8_t*> Targets;
  std::deque<TStep> Script(40, TStep{kWhole, NQ_OK});
  Script[20] = {kPacket / 2, NQ_OK};
  std::unique_ptr<TNQReadQueue> Reads =
      TNQReadQueue::Create(std::make_unique<TScriptedStream>(kDepth, Script, &Targets), kPacket);
  ASSERT_NE(Reads, nullptr);
  std::uint64_t Checked = 0;
  for (int Pass = 0; Pass < 10; ++Pass) {
    ASSERT_EQ(Reads->Arm(&Fifo, kPacket, 100).Last, kArmed);
    Reads->TakeEnded();
    ASSERT_EQ(Reads->Arm(&Fifo, kPacket, 100).Last, kArmed);
    (void)Reads->Deliver(&Fifo);
    Drain(Fifo, Checked);
  }
  ASSERT_GE(Targets.size(), 40u);
  // Each pass takes four reads and queues four before it delivers them.
  // Reads 24..27 were queued before short read 20 was delivered and are
  // moved down; reads 28..31, queued while that gap lay ahead, use buffers,
  // and once 27 is stored the pipe's room is used again. From then on the
  // stream stands half a packet off the storage's end, so once a lap (of 10
  // packets) one read would run over it: read 30 (in a buffer anyway) and 40.
  for (std::size_t I = 0; I < Targets.size(); ++I) {
    EXPECT_EQ(InPipe(Targets[I]), (I < 28 || I > 31) && I != 40) << "read " << I;
  }
}

// A pipe that nobody reads: its room is filled in place, then at most the
// queue's depth of packets is read ahead into packet buffers, and no read
// is queued beyond that.
TEST(ReadQueue, AFullPipeHoldsBackAllButDepthPackets) {
  constexpr std::uint32_t kPacket = 100, kDepth = 3;
  TNQRingBuffer Fifo(2 * kDepth * kPacket);
  TScriptedStream* Device = nullptr;
  std::unique_ptr<TNQReadQueue> Reads = ScriptedQueue(kDepth, kPacket, {}, Device);
  ASSERT_NE(Reads, nullptr);
  // Two passes fill the pipe's room in place, and the second queues the
  // next reads into buffers.
  for (int Pass = 0; Pass < 2; ++Pass) {
    ASSERT_EQ(Reads->Arm(&Fifo, kPacket, 100).Last, kArmed);
    Reads->TakeEnded();
    ASSERT_EQ(Reads->Arm(&Fifo, kPacket, 100).Last, kArmed);
    EXPECT_EQ(Reads->Deliver(&Fifo).Bytes, std::uint64_t{kDepth} * kPacket);
  }
  // The buffered reads end; nothing more is queued while their packets wait.
  ASSERT_EQ(Reads->InFlight(), kDepth);
  Reads->TakeEnded();
  EXPECT_EQ(Reads->Taken(), kDepth);
  EXPECT_EQ(Reads->Arm(&Fifo, kPacket, 100).Last, kArmed);
  EXPECT_EQ(Reads->InFlight(), 0u);
  EXPECT_EQ(Device->Offset(), 3u * kDepth * kPacket);

  // With room again they go in, in order, and reads are queued again.
  std::uint64_t Checked = 0;
  Drain(Fifo, Checked);
  EXPECT_EQ(Reads->Deliver(&Fifo).Bytes, std::uint64_t{kDepth} * kPacket);
  Drain(Fifo, Checked);
  EXPECT_EQ(Checked, 3u * kDepth * kPacket);
  EXPECT_EQ(Reads->Arm(&Fifo, kPacket, 100).Last, kArmed);
  EXPECT_EQ(Reads->InFlight(), kDepth);
}

// The taken reads and those in flight share 2 * Depth places: a caller that
// takes ended reads again before delivering them finds fewer reads queued,
// and still every packet whole and in order.
TEST(ReadQueue, ReadsTakenTwiceBeforeADeliveryKeepTheirPlaces) {
  constexpr std::uint32_t kPacket = 64, kDepth = 3;
  TNQRingBuffer Fifo(4 * kDepth * kPacket);
  TScriptedStream* Device = nullptr;
  std::unique_ptr<TNQReadQueue> Reads = ScriptedQueue(kDepth, kPacket, {}, Device);
  ASSERT_NE(Reads, nullptr);
  std::uint64_t Checked = 0;
  for (int Round = 0; Round < 4; ++Round) {
    for (int Take = 0; Take < 3; ++Take) {
      const TNQReadQueue::TArming Armed = Reads->Arm(&Fifo, kPacket, 100);
      EXPECT_EQ(Armed.Last, kArmed);
      EXPECT_LE(Reads->Taken() + Reads->InFlight(), 2 * kDepth);
      EXPECT_EQ(Armed.Queued, Take < 2 ? kDepth : 0u) << "take " << Take;
      Reads->TakeEnded();
    }
    EXPECT_EQ(Reads->Deliver(&Fifo).Bytes, 2u * kDepth * kPacket);
    Drain(Fifo, Checked);
  }
  EXPECT_EQ(Checked, Device->Offset());
  EXPECT_EQ(Checked, 4u * 2 * kDepth * kPacket);
}

// A cancelled pipe refuses the first packet and the rest of the taken ones
// go with it; a read that reports device loss ends the delivery there.
TEST(ReadQueue, ACancelOrADeviceLossEndsTheDelivery) {
  constexpr std::uint32_t kPacket = 64;
  {
    TNQRingBuffer Fifo(16 * kPacket);
    std::unique_ptr<TNQReadQueue> Reads =
        TNQReadQueue::Create(std::make_unique<TScriptedStream>(4, std::deque<TStep>{}, nullptr), kPacket);
    ASSERT_EQ(Reads->Arm(&Fifo, kPacket, 100).Last, kArmed);
    Reads->TakeEnded();
    Fifo.Cancel(0);
    const TNQReadQueue::TDelivery Delivery = Reads->Deliver(&Fifo);
    EXPECT_EQ(Delivery.Bytes, 0u);
    EXPECT_GE(Delivery.Refused, 1u);
    EXPECT_EQ(Reads->Taken(), 0u);
  }
  {
    const TNQStatus kLost = test_support::kLibUsbNoDevice;
    TNQRingBuffer Fifo(16 * kPacket);
    std::unique_ptr<TNQReadQueue> Reads = TNQReadQueue::Create(
        std::make_unique<TScriptedStream>(4, std::deque<TStep>{{kWhole, NQ_OK}, {0, kLost}}, nullptr), kPacket);
    ASSERT_EQ(Reads->Arm(&Fifo, kPacket, 100).Last, kArmed);
    Reads->TakeEnded();
    const TNQReadQueue::TDelivery Delivery = Reads->Deliver(&Fifo);
    EXPECT_EQ(Delivery.Bytes, kPacket);
    EXPECT_EQ(Delivery.Failure, kLost);
    EXPECT_EQ(Reads->Taken(), 0u);
  }
}

}  // namespace
