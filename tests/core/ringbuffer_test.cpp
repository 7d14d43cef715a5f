#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/nq_clock.h"
#include "core/nq_errors.h"
#include "core/nq_ringbuffer.h"
#include "support/eventually.h"
#include "support/libusb_status.h"
#include "support/patience.h"

namespace {

using namespace std::chrono_literals;

constexpr TNQStatus kNoDevice = test_support::kLibUsbNoDevice;
constexpr auto kGenerous = test_support::kPatience;  // bound for anything expected to happen

using TBytes = std::vector<std::uint8_t>;

// Byte number Index of an endless test stream.
std::uint8_t StreamByte(std::uint64_t Index) { return static_cast<std::uint8_t>((Index * 131u) ^ (Index >> 7)); }

TBytes Stream(std::uint64_t Offset, std::uint32_t Count) {
  TBytes bytes(Count);
  for (std::uint32_t i = 0; i < Count; ++i) bytes[i] = StreamByte(Offset + i);
  return bytes;
}

using test_support::Eventually;

template <class T>
bool IsReady(std::future<T>& Future, std::chrono::milliseconds Limit) {
  return Future.wait_for(Limit) == std::future_status::ready;
}

// Cancels the FIFO when a test leaves, so that threads still blocked in it
// return before their futures are joined. Declare it after the futures.
class TCancelAtExit {
 public:
  explicit TCancelAtExit(TNQRingBuffer& Fifo) : FFifo(Fifo) {}
  ~TCancelAtExit() { FFifo.Cancel(0); }
  TCancelAtExit(const TCancelAtExit&) = delete;
  TCancelAtExit& operator=(const TCancelAtExit&) = delete;

 private:
  TNQRingBuffer& FFifo;
};

TNQStatus Write(TNQRingBuffer& Fifo, const TBytes& Bytes) {
  std::uint32_t written = 0;
  const TNQStatus status = Fifo.WriteData(Bytes.data(), static_cast<std::uint32_t>(Bytes.size()), written);
  EXPECT_EQ(written, status == NQ_OK ? Bytes.size() : 0u);
  return status;
}

TBytes Read(TNQRingBuffer& Fifo, std::uint32_t Count) {
  TBytes bytes(Count);
  std::uint32_t read = 0;
  EXPECT_EQ(Fifo.ReadData(bytes.data(), Count, read), NQ_OK);
  EXPECT_EQ(read, Count);
  return bytes;
}

std::uint32_t Stored(TNQRingBuffer& Fifo) {
  std::uint32_t read = 0;
  EXPECT_EQ(Fifo.ReadData(nullptr, 0, read), NQ_OK);
  return read;
}

// Tick source under the test's control; counts how often it is read.
class TFakeClock {
 public:
  static constexpr std::uint64_t Start = 1'000'000;

  TFakeClock() {
    FNow = Start;
    FReads = 0;
    FPrevious = NqSetTickSource(&Tick);
  }
  ~TFakeClock() { NqSetTickSource(FPrevious); }
  TFakeClock(const TFakeClock&) = delete;
  TFakeClock& operator=(const TFakeClock&) = delete;

  void Set(std::uint64_t Now) { FNow = Now; }
  std::uint64_t Reads() const { return FReads; }

 private:
  static std::uint64_t Tick() {
    ++FReads;
    return FNow;
  }

  static inline std::atomic<std::uint64_t> FNow{0};
  static inline std::atomic<std::uint64_t> FReads{0};
  TNQTickSource FPrevious = nullptr;
};

TEST(RingBuffer, CapacityIsTheRequestButAtLeast32) {
  const struct {
    std::uint32_t Requested, Capacity;
  } rows[] = {{0, 32}, {1, 32}, {31, 32}, {32, 32}, {33, 33}, {4096, 4096}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Requested);
    const std::unique_ptr<TNQRingBuffer> fifo = TNQRingBuffer::Create(row.Requested);
    ASSERT_NE(fifo, nullptr);
    EXPECT_EQ(fifo->Size(), row.Capacity);

    // The whole capacity goes in as one piece; one byte more is no valid count.
    EXPECT_EQ(Write(*fifo, Stream(0, row.Capacity)), NQ_OK);
    std::uint32_t available = 0;
    EXPECT_EQ(fifo->WaitForCount(row.Capacity, available, 0), NQ_OK);
    EXPECT_EQ(available, row.Capacity);
    EXPECT_EQ(fifo->WaitForCount(row.Capacity + 1, available, 0), NQ_ERR_INVALID_DATALEN);
    EXPECT_EQ(Read(*fifo, row.Capacity), Stream(0, row.Capacity));
  }
}

// Random-sized transfers against a model FIFO, so that writes and reads start
// and end at every position of the storage, including runs across its end.
TEST(RingBuffer, TransfersMatchAModelAcrossEveryWrapPosition) {
  TNQRingBuffer fifo(37);
  std::deque<std::uint8_t> model;
  std::uint64_t produced = 0;
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t Bound) {  // 0 .. Bound
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % (Bound + 1);
  };

  for (int step = 0; step < 3000; ++step) {
    const auto room = static_cast<std::uint32_t>(fifo.Size() - model.size());
    const std::uint32_t writeCount = next(4) == 0 ? room : next(room);
    const TBytes in = Stream(produced, writeCount);
    ASSERT_EQ(Write(fifo, in), NQ_OK);
    model.insert(model.end(), in.begin(), in.end());
    produced += writeCount;

    if (model.empty()) continue;
    const auto used = static_cast<std::uint32_t>(model.size());
    const std::uint32_t readCount = next(4) == 0 ? used : 1 + next(used - 1);
    const TBytes out = Read(fifo, readCount);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin())) << "step " << step;
    model.erase(model.begin(), model.begin() + readCount);
    ASSERT_EQ(Stored(fifo), model.size());
  }
}

TEST(RingBuffer, ParameterFailuresComeBeforeTheCancelState) {
  const TBytes bytes(64, 0x5A);
  TBytes sink(64);
  enum TOp { kWrite, kWriteAvailable, kRead, kWaitForCount };
  const struct {
    TOp Op;
    bool NullBuffer;
    std::uint32_t Count;
  } rows[] = {
      {kWrite, true, 5},          {kWrite, false, 33},       {kWriteAvailable, true, 5},
      {kWriteAvailable, false, 33}, {kRead, false, 33},        {kWaitForCount, false, 33},
      {kWaitForCount, false, 0xFFFFFFFFu},
  };
  for (const bool cancelled : {false, true}) {
    TNQRingBuffer fifo(32);
    ASSERT_EQ(Write(fifo, Stream(0, 7)), NQ_OK);
    if (cancelled) fifo.Cancel(kNoDevice);
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << "cancelled " << cancelled << ", op " << row.Op << ", count " << row.Count);
      std::uint32_t out = 0xDEAD;
      TNQStatus status = NQ_OK;
      switch (row.Op) {
        case kWrite:
          status = fifo.WriteData(row.NullBuffer ? nullptr : bytes.data(), row.Count, out);
          break;
        case kWriteAvailable:
          status = fifo.WriteAvailable(row.NullBuffer ? nullptr : bytes.data(), row.Count, out);
          break;
        case kRead:
          status = fifo.ReadData(sink.data(), row.Count, out);
          break;
        case kWaitForCount:
          status = fifo.WaitForCount(row.Count, out, NQ_INFINITE);
          break;
      }
      EXPECT_EQ(status, NQ_ERR_INVALID_DATALEN);
      EXPECT_EQ(out, 0u);
    }
  }
}

TEST(RingBuffer, QueriesAndZeroTimeoutsNeitherWaitNorConsume) {
  TNQRingBuffer fifo(32);
  std::uint32_t count = 0xDEAD;
  EXPECT_EQ(fifo.WaitForData(0), NQ_ERR_TIMEOUT);
  EXPECT_EQ(fifo.WaitForCount(1, count, 0), NQ_ERR_TIMEOUT);
  EXPECT_EQ(count, 0u);

  ASSERT_EQ(Write(fifo, Stream(0, 10)), NQ_OK);
  EXPECT_EQ(fifo.WriteData(nullptr, 0, count), NQ_OK);
  EXPECT_EQ(count, 0u);
  TBytes sink(10);
  EXPECT_EQ(fifo.ReadData(nullptr, 5, count), NQ_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(fifo.ReadData(sink.data(), 0, count), NQ_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(fifo.WaitForCount(0, count, NQ_INFINITE), NQ_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(fifo.WaitForData(0), NQ_OK);
  EXPECT_EQ(fifo.WaitForCount(10, count, 0), NQ_OK);
  EXPECT_EQ(fifo.WaitForCount(11, count, 0), NQ_ERR_TIMEOUT);
  EXPECT_EQ(count, 10u);

  EXPECT_EQ(Read(fifo, 10), Stream(0, 10));
  EXPECT_EQ(fifo.WaitForData(0), NQ_ERR_TIMEOUT);
}

TEST(RingBuffer, CancelFirstCodeWinsAndStoredBytesStayUnreadable) {
  const struct {
    TNQStatus First, Second, Expected;
  } rows[] = {
      {0, kNoDevice, NQ_ERR_PIPE_CANCELLED},
      {kNoDevice, 0, kNoDevice},
      {kNoDevice, kNoDevice, kNoDevice},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.First << " then " << row.Second);
    TNQRingBuffer fifo(32);
    ASSERT_EQ(Write(fifo, Stream(0, 10)), NQ_OK);
    fifo.Cancel(row.First);
    fifo.Cancel(row.Second);

    std::uint32_t count = 0xDEAD;
    TBytes sink(10);
    EXPECT_EQ(fifo.ReadData(sink.data(), 5, count), row.Expected);
    EXPECT_EQ(count, 0u);
    count = 0xDEAD;
    EXPECT_EQ(fifo.ReadData(nullptr, 0, count), row.Expected);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fifo.WaitForData(NQ_INFINITE), row.Expected);
    EXPECT_EQ(fifo.WaitForCount(5, count, NQ_INFINITE), row.Expected);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(fifo.WaitForCount(0, count, 0), row.Expected);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(fifo.WriteData(sink.data(), 1, count), row.Expected);
    EXPECT_EQ(count, 0u);
    count = 0xDEAD;
    EXPECT_EQ(fifo.WriteAvailable(sink.data(), 1, count), row.Expected);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fifo.WriteData(sink.data(), 0, count), NQ_OK);
  }
}

TEST(RingBuffer, WriteWaitsForRoomForTheWholeCount) {
  TNQRingBuffer fifo(32);
  ASSERT_EQ(Write(fifo, Stream(0, 32)), NQ_OK);
  auto writer = std::async(std::launch::async, [&] { return Write(fifo, Stream(32, 8)); });
  TCancelAtExit cancel(fifo);
  ASSERT_TRUE(Eventually([&] { return fifo.ActiveUsers() == 1; }));

  // Room for 4 of the 8 bytes: none of them may go in.
  EXPECT_EQ(Read(fifo, 4), Stream(0, 4));
  std::uint32_t available = 0;
  EXPECT_EQ(fifo.WaitForCount(29, available, 200), NQ_ERR_TIMEOUT);
  EXPECT_EQ(available, 28u);
  EXPECT_FALSE(IsReady(writer, 0ms));

  EXPECT_EQ(Read(fifo, 4), Stream(4, 4));
  ASSERT_TRUE(IsReady(writer, kGenerous));
  EXPECT_EQ(writer.get(), NQ_OK);
  EXPECT_EQ(Read(fifo, 32), Stream(8, 32));
}

TEST(RingBuffer, WriteAvailableFillsTheRoomAndWaitsOnlyWhileFull) {
  TNQRingBuffer fifo(32);
  ASSERT_EQ(Write(fifo, Stream(0, 30)), NQ_OK);
  const TBytes packet = Stream(30, 10);
  std::uint32_t written = 0;
  ASSERT_EQ(fifo.WriteAvailable(packet.data(), 10, written), NQ_OK);
  EXPECT_EQ(written, 2u);

  // Full now: the rest waits for room and then takes what has been freed.
  std::uint32_t laterWritten = 0;
  auto writer = std::async(std::launch::async,
                           [&] { return fifo.WriteAvailable(packet.data() + 2, 8, laterWritten); });
  TCancelAtExit cancel(fifo);
  ASSERT_TRUE(Eventually([&] { return fifo.ActiveUsers() == 1; }));
  EXPECT_FALSE(IsReady(writer, 50ms));
  EXPECT_EQ(Read(fifo, 3), Stream(0, 3));
  ASSERT_TRUE(IsReady(writer, kGenerous));
  EXPECT_EQ(writer.get(), NQ_OK);
  EXPECT_EQ(laterWritten, 3u);
  EXPECT_EQ(Read(fifo, 32), Stream(3, 32));
}

TEST(RingBuffer, ReadAndWaitsReturnOnceTheirCountIsStored) {
  TNQRingBuffer fifo(64);
  TBytes received;
  auto reader = std::async(std::launch::async, [&] {
    received = Read(fifo, 20);
    return NQ_OK;
  });
  auto anyData = std::async(std::launch::async, [&] { return fifo.WaitForData(NQ_INFINITE); });
  std::uint32_t available = 0;
  auto count = std::async(std::launch::async, [&] { return fifo.WaitForCount(15, available, NQ_INFINITE); });
  TCancelAtExit cancel(fifo);
  ASSERT_TRUE(Eventually([&] { return fifo.ActiveUsers() == 3; }));

  ASSERT_EQ(Write(fifo, Stream(0, 5)), NQ_OK);
  ASSERT_TRUE(IsReady(anyData, kGenerous));
  EXPECT_EQ(anyData.get(), NQ_OK);
  ASSERT_EQ(Write(fifo, Stream(5, 5)), NQ_OK);
  ASSERT_EQ(Write(fifo, Stream(10, 5)), NQ_OK);
  ASSERT_TRUE(IsReady(count, kGenerous));
  EXPECT_EQ(count.get(), NQ_OK);
  EXPECT_EQ(available, 15u);
  EXPECT_FALSE(IsReady(reader, 50ms));

  ASSERT_EQ(Write(fifo, Stream(15, 9)), NQ_OK);
  ASSERT_TRUE(IsReady(reader, kGenerous));
  EXPECT_EQ(received, Stream(0, 20));
  EXPECT_EQ(Stored(fifo), 4u);
}

// Two reads of different sizes are queued together, the larger one possibly
// first. A write that serves only the smaller one wakes that one alone and
// promises it the bytes; the larger one stays queued for its count.
TEST(RingBuffer, ASmallReadIsNotStarvedByALargerOneWaitingBeside) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TNQRingBuffer fifo(64);
    TBytes large(24), small(4);
    std::uint32_t largeRead = 0, smallRead = 0;
    auto largeReader = std::async(std::launch::async, [&] { return fifo.ReadData(large.data(), 24, largeRead); });
    auto smallReader = std::async(std::launch::async, [&] { return fifo.ReadData(small.data(), 4, smallRead); });
    TCancelAtExit cancel(fifo);
    ASSERT_TRUE(Eventually([&] { return fifo.QueuedReads() == 2; }));

    ASSERT_EQ(Write(fifo, Stream(0, 4)), NQ_OK);
    ASSERT_TRUE(IsReady(smallReader, kGenerous));
    EXPECT_EQ(smallReader.get(), NQ_OK);
    EXPECT_EQ(small, Stream(0, 4));
    EXPECT_EQ(fifo.QueuedReads(), 1u);

    fifo.Cancel(0);
    ASSERT_TRUE(IsReady(largeReader, kGenerous));
    EXPECT_EQ(largeReader.get(), NQ_ERR_PIPE_CANCELLED);
    EXPECT_EQ(largeRead, 0u);
  }
}

TEST(RingBuffer, CancelReleasesEveryWaiterWithItsCode) {
  TNQRingBuffer partly(32), empty(32);
  ASSERT_EQ(Write(partly, Stream(0, 31)), NQ_OK);
  TBytes sink(32);
  std::uint32_t read = 0xDEAD, written = 0xDEAD, available = 0;
  auto reader = std::async(std::launch::async, [&] { return partly.ReadData(sink.data(), 32, read); });
  auto counter = std::async(std::launch::async, [&] { return partly.WaitForCount(32, available, NQ_INFINITE); });
  auto writer = std::async(std::launch::async, [&] { return partly.WriteData(sink.data(), 2, written); });
  auto waiter = std::async(std::launch::async, [&] { return empty.WaitForData(NQ_INFINITE); });
  TCancelAtExit cancelPartly(partly), cancelEmpty(empty);
  ASSERT_TRUE(Eventually([&] { return partly.ActiveUsers() == 3 && empty.ActiveUsers() == 1; }));

  partly.Cancel(kNoDevice);
  empty.Cancel(kNoDevice);
  for (auto* future : {&reader, &counter, &writer, &waiter}) {
    ASSERT_TRUE(IsReady(*future, kGenerous));
    EXPECT_EQ(future->get(), kNoDevice);
  }
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(available, 31u);
}

// Reads of several sizes run against one producer of odd-sized writes: every
// read must be one contiguous piece of the stream, and together the reads must
// deliver the stream exactly once. Small transfers copy under the lock; large
// ones copy beside each other, and their room must come back in order.
struct TPiecesCase {
  const char* Name;
  std::uint32_t Capacity;
  std::uint32_t Words;           // length of the stream in 4-byte words
  std::uint32_t WriteUnit;       // writes are 1 to 13 of these, in bytes
  std::vector<std::uint32_t> ReadWords;  // one reader per entry, taking this many words
};

void PrintTo(const TPiecesCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RingBufferPieces : public ::testing::TestWithParam<TPiecesCase> {};

TEST_P(RingBufferPieces, ConcurrentReadersTakeContiguousPieces) {
  const TPiecesCase& param = GetParam();
  const std::uint32_t kWords = param.Words;
  TNQRingBuffer fifo(param.Capacity);

  auto producer = std::async(std::launch::async, [&] {
    TBytes stream(kWords * 4);
    for (std::uint32_t word = 0; word < kWords; ++word) {
      for (int b = 0; b < 4; ++b) stream[word * 4 + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    std::uint32_t offset = 0, size = 1;
    while (offset < stream.size()) {
      size = size % 13 + 1;
      const auto count = std::min<std::uint32_t>(size * param.WriteUnit, static_cast<std::uint32_t>(stream.size()) - offset);
      std::uint32_t written = 0;
      if (fifo.WriteData(stream.data() + offset, count, written) != NQ_OK) return false;
      offset += written;
    }
    return true;
  });

  using TPieces = std::vector<std::vector<std::uint32_t>>;
  std::vector<std::future<TPieces>> readers;
  for (const std::uint32_t words : param.ReadWords) {
    readers.push_back(std::async(std::launch::async, [&fifo, words] {
      TPieces pieces;
      TBytes bytes(words * 4);
      std::uint32_t read = 0;
      while (fifo.ReadData(bytes.data(), words * 4, read) == NQ_OK) {
        std::vector<std::uint32_t>& piece = pieces.emplace_back();
        for (std::uint32_t w = 0; w < words; ++w) {
          piece.push_back(bytes[w * 4] | bytes[w * 4 + 1] << 8 | bytes[w * 4 + 2] << 16 |
                          static_cast<std::uint32_t>(bytes[w * 4 + 3]) << 24);
        }
      }
      return pieces;
    }));
  }
  TCancelAtExit cancel(fifo);

  ASSERT_TRUE(IsReady(producer, kGenerous * 4));
  ASSERT_TRUE(producer.get());
  // The one-word reader can always drain what is left.
  ASSERT_TRUE(Eventually([&] { return Stored(fifo) == 0; }));
  fifo.Cancel(0);

  std::vector<int> seen(kWords, 0);
  for (auto& reader : readers) {
    ASSERT_TRUE(IsReady(reader, kGenerous));
    for (const auto& piece : reader.get()) {
      for (std::size_t i = 0; i < piece.size(); ++i) {
        ASSERT_LT(piece[i], kWords);
        if (i > 0) {
          ASSERT_EQ(piece[i], piece[i - 1] + 1) << "a read is not one piece of the stream";
        }
        ++seen[piece[i]];
      }
    }
  }
  for (std::uint32_t word = 0; word < kWords; ++word) ASSERT_EQ(seen[word], 1) << "word " << word;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RingBufferPieces,
    ::testing::Values(TPiecesCase{"SmallCopiesUnderTheLock", 61, 12000, 1, {1, 3, 5, 7}},
                      TPiecesCase{"LargeCopiesBesideEachOther", 50021, 1500000, 1500, {1, 1100, 1500, 2101}}),
    [](const ::testing::TestParamInfo<TPiecesCase>& Info) { return std::string(Info.param.Name); });

// One write wakes only the reads that its bytes can serve, and the bytes go
// to a woken read: a second read of the same size waits on for the next write.
TEST(RingBuffer, AWriteServesOneWaitingReadOfItsSize) {
  TNQRingBuffer fifo(64);
  TBytes first(8), second(8);
  std::uint32_t firstRead = 0, secondRead = 0;
  auto one = std::async(std::launch::async, [&] { return fifo.ReadData(first.data(), 8, firstRead); });
  auto two = std::async(std::launch::async, [&] { return fifo.ReadData(second.data(), 8, secondRead); });
  TCancelAtExit cancel(fifo);
  ASSERT_TRUE(Eventually([&] { return fifo.QueuedReads() == 2; }));

  ASSERT_EQ(Write(fifo, Stream(0, 8)), NQ_OK);
  ASSERT_TRUE(Eventually([&] { return IsReady(one, 0ms) || IsReady(two, 0ms); }));
  EXPECT_FALSE(IsReady(one, 0ms) && IsReady(two, 0ms)) << "8 bytes served two reads of 8";
  EXPECT_EQ(fifo.QueuedReads(), 1u) << "the other read left the queue";
  ASSERT_EQ(Write(fifo, Stream(8, 8)), NQ_OK);
  ASSERT_TRUE(IsReady(one, kGenerous));
  ASSERT_TRUE(IsReady(two, kGenerous));
  EXPECT_EQ(one.get(), NQ_OK);
  EXPECT_EQ(two.get(), NQ_OK);
  TBytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  if (both != Stream(0, 16)) {
    std::swap_ranges(both.begin(), both.begin() + 8, both.begin() + 8);
  }
  EXPECT_EQ(both, Stream(0, 16));
  EXPECT_EQ(Stored(fifo), 0u);
}

// Places Bytes into the free room of Fifo from Offset bytes after the
// write position on, continuing at the storage's start, as reads of the
// device straight into the storage do (one piece each side of the end).
void Place(TNQRingBuffer& Fifo, std::uint32_t Offset, const TBytes& Bytes) {
  std::uint32_t Done = 0;
  while (Done < Bytes.size()) {
    std::uint32_t Piece = static_cast<std::uint32_t>(Bytes.size()) - Done;
    std::uint8_t* At = nullptr;
    while (Piece > 0 && (At = Fifo.RoomAt(Offset + Done, Piece)) == nullptr) --Piece;
    ASSERT_NE(At, nullptr) << "no free room at " << Offset + Done;
    std::copy_n(Bytes.begin() + Done, Piece, At);
    Done += Piece;
  }
}

// Room for reads straight into the storage: found in one piece at an offset
// after the write position, invisible until committed, and moved down to the
// write position when it was placed further on, also across the end.
TEST(RingBuffer, PlacedBytesAreStoredInOrderFromAnyOffset) {
  struct Case {
    std::uint32_t WritePos;  // where the write position stands first
    std::uint32_t Offset;    // where the bytes are placed after it
    std::uint32_t Count;
  };
  const Case Cases[] = {
      {0, 0, 40},    // at the write position: nothing moves
      {0, 10, 40},   // moved down in one piece
      {50, 4, 10},   // both wholly before the end
      {50, 20, 30},  // the source begins after the end, the target before it
      {40, 14, 30},  // the source crosses the end, the target crosses it later
      {60, 30, 20},  // both after the end
      {10, 3, 51},   // overlapping source and target
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "write position " << C.WritePos << ", offset " << C.Offset << ", count "
                                    << C.Count);
    TNQRingBuffer Fifo(64);
    if (C.WritePos > 0) {
      ASSERT_EQ(Write(Fifo, TBytes(C.WritePos, 0xEE)), NQ_OK);
      ASSERT_EQ(Read(Fifo, C.WritePos).size(), C.WritePos);
    }
    Place(Fifo, C.Offset, Stream(7, C.Count));
    EXPECT_EQ(Stored(Fifo), 0u) << "bytes visible before the commit";
    ASSERT_EQ(Fifo.CommitPlaced(C.Offset, C.Count), NQ_OK);
    EXPECT_EQ(Read(Fifo, C.Count), Stream(7, C.Count));
  }
}

TEST(RingBuffer, RoomIsFoundByOffsetInOnePieceAndCommittedOnlyWhereFree) {
  TNQRingBuffer Fifo(64);
  ASSERT_EQ(Write(Fifo, Stream(0, 40)), NQ_OK);
  ASSERT_EQ(Read(Fifo, 30), Stream(0, 30));
  // 10 stored from position 30, write position 40: 54 bytes free, 24 of
  // them before the end.
  EXPECT_EQ(Fifo.FreeRoom(), 54u);
  EXPECT_NE(Fifo.RoomAt(0, 24), nullptr);
  EXPECT_EQ(Fifo.RoomAt(0, 25), nullptr) << "runs over the end";
  EXPECT_EQ(Fifo.RoomAt(24, 30), Fifo.RoomAt(0, 24) - 40) << "after the end: at the start";
  EXPECT_EQ(Fifo.RoomAt(0, 0), nullptr);
  EXPECT_EQ(Fifo.RoomAt(60, 5), nullptr) << "more than the capacity";
  EXPECT_EQ(Fifo.CommitPlaced(50, 5), NQ_ERR_INVALID_DATALEN) << "not free";
  EXPECT_EQ(Fifo.CommitPlaced(0, 0), NQ_OK);
  std::uint32_t FreeAfter = 0;
  EXPECT_EQ(Fifo.CommitPlaced(0, 4, &FreeAfter), NQ_OK);
  EXPECT_EQ(FreeAfter, 50u);
  EXPECT_EQ(Stored(Fifo), 14u);

  // A cancel: nothing is free, and a commit stores nothing.
  Fifo.Cancel(kNoDevice);
  EXPECT_EQ(Fifo.FreeRoom(), 0u);
  EXPECT_EQ(Fifo.CommitPlaced(0, 8), kNoDevice);
  std::uint32_t Available = 0;
  EXPECT_EQ(Fifo.WaitForCount(0, Available, 0), kNoDevice);
  EXPECT_EQ(Available, 14u);
}

// A producer that writes packets with WriteAvailable into a FIFO whose
// capacity is no multiple of the packet length: a consumer that always reads
// the whole capacity gets the stream without loss or reordering. With whole
// packets only, the stored count would stop at 960 and such a read never end.
TEST(RingBuffer, PartialPacketWritesMakeTheWholeCapacityReadable) {
  constexpr std::uint32_t kCapacity = 1000, kPacket = 64, kPackets = 500;
  TNQRingBuffer fifo(kCapacity);

  auto producer = std::async(std::launch::async, [&] {
    for (std::uint32_t packet = 0; packet < kPackets; ++packet) {
      const TBytes bytes = Stream(std::uint64_t{packet} * kPacket, kPacket);
      std::uint32_t done = 0;
      while (done < kPacket) {
        std::uint32_t written = 0;
        if (fifo.WriteAvailable(bytes.data() + done, kPacket - done, written) != NQ_OK || written == 0) return false;
        done += written;
      }
    }
    return true;
  });
  TCancelAtExit cancel(fifo);

  constexpr std::uint32_t kTotal = kPacket * kPackets;
  static_assert(kTotal % kCapacity == 0);
  for (std::uint32_t offset = 0; offset < kTotal; offset += kCapacity) {
    ASSERT_EQ(Read(fifo, kCapacity), Stream(offset, kCapacity)) << "offset " << offset;
  }
  ASSERT_TRUE(IsReady(producer, kGenerous));
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(Stored(fifo), 0u);
}

TEST(RingBuffer, IdleWaitFollowsTheCallsInside) {
  TNQRingBuffer fifo(32);
  EXPECT_TRUE(fifo.WaitForIdle(0));

  auto reader = std::async(std::launch::async, [&] { return Read(fifo, 8); });
  TCancelAtExit cancel(fifo);
  ASSERT_TRUE(Eventually([&] { return fifo.ActiveUsers() == 1; }));
  EXPECT_FALSE(fifo.WaitForIdle(0));
  EXPECT_FALSE(fifo.WaitForIdle(50));

  ASSERT_EQ(Write(fifo, Stream(0, 8)), NQ_OK);
  EXPECT_TRUE(fifo.WaitForIdle(std::chrono::milliseconds(kGenerous).count()));
  EXPECT_EQ(reader.get(), Stream(0, 8));
  EXPECT_EQ(fifo.ActiveUsers(), 0);
}

// Holds the first set that wakes a waiter inside its wake-up until released.
// Installed for its scope; leaving the scope releases the set and removes it.
class THeldNotify {
 public:
  THeldNotify() {
    FHeld = false;
    FRelease = false;
    FPrevious = NqSetEventNotifyHookForTesting(&Hook);
  }
  ~THeldNotify() {
    Release();
    NqSetEventNotifyHookForTesting(FPrevious);
  }
  THeldNotify(const THeldNotify&) = delete;
  THeldNotify& operator=(const THeldNotify&) = delete;

  static bool Held() { return FHeld.load(); }
  static void Release() {
    FRelease = true;
    FRelease.notify_all();
  }

 private:
  static void Hook() {
    if (FHeld.exchange(true)) return;  // only the first one
    FRelease.wait(false);
  }

  static inline std::atomic<bool> FHeld{false};
  static inline std::atomic<bool> FRelease{false};
  TNQEventNotifyHook FPrevious = nullptr;
};

// A read woken by a write returns while the writer is still inside the
// wake-up: nothing of the read waits for the writer to run again. (A reader at
// real-time priority preempts a writer at normal priority on its CPU the
// moment it is woken; waiting for the writer then waits for the scheduler.)
TEST(RingBuffer, AWokenReadReturnsWhileItsWriterIsStillWakingIt) {
  TNQRingBuffer fifo(1024);
  auto reader = std::async(std::launch::async, [&] { return Read(fifo, 100); });
  TCancelAtExit cancel(fifo);
  ASSERT_TRUE(Eventually([&] { return fifo.QueuedReads() == 1; }));

  // Declared before the hold, so that the writer is joined after the hold
  // has ended, on every way out.
  std::future<TNQStatus> writer;
  THeldNotify held;
  writer = std::async(std::launch::async, [&] { return Write(fifo, Stream(0, 100)); });
  ASSERT_TRUE(Eventually([] { return THeldNotify::Held(); }));
  EXPECT_TRUE(IsReady(reader, kGenerous)) << "the woken read waits for its writer to finish the wake-up";
  THeldNotify::Release();
  ASSERT_TRUE(IsReady(writer, kGenerous));
  EXPECT_EQ(writer.get(), NQ_OK);
  ASSERT_TRUE(IsReady(reader, kGenerous));
  EXPECT_EQ(reader.get(), Stream(0, 100));
}

// Destroying a FIFO with calls blocked inside releases them with the default
// cancel code, and the storage outlives them (AddressSanitizer checks that).
TEST(RingBuffer, DestructionReleasesCallsInsideAndWaitsForThem) {
  auto fifo = std::make_unique<TNQRingBuffer>(32);
  ASSERT_EQ(Write(*fifo, Stream(0, 31)), NQ_OK);
  TBytes sink(32);
  std::uint32_t read = 0, written = 0, available = 0;
  TNQRingBuffer* raw = fifo.get();
  auto reader = std::async(std::launch::async, [&sink, &read, raw] { return raw->ReadData(sink.data(), 32, read); });
  auto counter = std::async(std::launch::async, [&available, raw] { return raw->WaitForCount(32, available, NQ_INFINITE); });
  auto writer = std::async(std::launch::async, [&sink, &written, raw] { return raw->WriteData(sink.data(), 2, written); });
  ASSERT_TRUE(Eventually([&] { return fifo->ActiveUsers() == 3; }));

  fifo.reset();
  for (auto* future : {&reader, &counter, &writer}) {
    ASSERT_TRUE(IsReady(*future, kGenerous));
    EXPECT_EQ(future->get(), NQ_ERR_PIPE_CANCELLED);
  }
  EXPECT_EQ(available, 31u);
}

TEST(RingBufferTiming, WaitsEndWhenTheirTimeHasPassed) {
  TNQRingBuffer fifo(32);
  ASSERT_EQ(Write(fifo, Stream(0, 2)), NQ_OK);
  TNQRingBuffer empty(32);
  for (const std::uint32_t timeout : {1u, 40u}) {
    SCOPED_TRACE(timeout);
    // The tick has whole milliseconds, so a wait may end up to 1 ms early.
    const auto atLeast = std::chrono::milliseconds(timeout) - 1ms;

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(empty.WaitForData(timeout), NQ_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, atLeast);

    std::uint32_t available = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(fifo.WaitForCount(3, available, timeout), NQ_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, atLeast);
    EXPECT_EQ(available, 2u);
  }
}

// A count wait woken by writes that do not satisfy it (they satisfy a
// smaller count wait beside it) does not start its time again: each time it
// sleeps again only for what is left of its time from its start.
TEST(RingBufferTiming, CountWaitWokenByWritesEndsOnTimeFromItsStart) {
  TFakeClock clock;
  TNQRingBuffer fifo(64);
  std::uint32_t available = 0;
  auto waiter = std::async(std::launch::async, [&] { return fifo.WaitForCount(10, available, 60000); });
  std::vector<std::future<TNQStatus>> helpers;
  TCancelAtExit cancel(fifo);
  ASSERT_TRUE(Eventually([&] { return clock.Reads() >= 1; }));  // its start is taken

  // The Stored-th byte satisfies a wait for Stored bytes beside the count
  // wait: the write wakes both, and the count wait sleeps again.
  const auto wakeWithByte = [&](std::uint32_t Stored) {
    helpers.push_back(std::async(std::launch::async, [&fifo, Stored] {
      std::uint32_t seen = 0;
      return fifo.WaitForCount(Stored, seen, NQ_INFINITE);
    }));
    ASSERT_TRUE(Eventually([&] { return fifo.ActiveUsers() >= 2; }));
    ASSERT_EQ(Write(fifo, Stream(Stored - 1, 1)), NQ_OK);
    ASSERT_TRUE(IsReady(helpers.back(), kGenerous));
  };

  wakeWithByte(1);
  clock.Set(TFakeClock::Start + 30000);
  wakeWithByte(2);
  EXPECT_FALSE(IsReady(waiter, 100ms)) << "the wait ended before its time";

  // 10 ms are left: woken once more, the wait ends after them, far below the
  // 60 s that a wait re-armed with its whole time would take.
  clock.Set(TFakeClock::Start + 59990);
  wakeWithByte(3);
  ASSERT_TRUE(IsReady(waiter, kGenerous / 2));
  EXPECT_EQ(waiter.get(), NQ_ERR_TIMEOUT);
  EXPECT_GE(available, 1u);
  EXPECT_LE(available, 3u);
}

}  // namespace
