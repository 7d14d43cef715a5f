// The pipe on its own: one producer thread writing chunks with WriteData and
// one, two or four consumer threads taking chunks of the same size with
// ReadData, through a ring buffer of 1 MiB. The baseline moves the same bytes
// twice with memcpy in one thread, in and out of a 1 MiB ring of its own:
// the two copies that the pipe makes of every byte. With one consumer the
// same bytes also go through a minimal sleeping single-producer,
// single-consumer ring between two threads of its own (ratio_vs_spsc): the
// limit of a blocking hand-off between two cores on this machine.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "core/nq_ringbuffer.h"

namespace {

using namespace orvena_bench;

constexpr std::uint32_t kCapacity = 1u << 20;

// The two copies of the baseline, wrapping at the end of the ring as the
// pipe does.
class CopyTwice {
 public:
  CopyTwice() : FRing(std::make_unique<std::uint8_t[]>(kCapacity)) {}

  void Move(const std::uint8_t* Source, std::uint8_t* Target, std::uint32_t Count) noexcept {
    const std::uint32_t First = FPos + Count > kCapacity ? kCapacity - FPos : Count;
    std::memcpy(FRing.get() + FPos, Source, First);
    std::memcpy(FRing.get(), Source + First, Count - First);
    std::memcpy(Target, FRing.get() + FPos, First);
    std::memcpy(Target + First, FRing.get(), Count - First);
    FPos = (FPos + Count) % kCapacity;
    benchmark::DoNotOptimize(Target);
    benchmark::ClobberMemory();
  }

 private:
  std::unique_ptr<std::uint8_t[]> FRing;
  std::uint32_t FPos = 0;
};

void BM_RingBuffer(benchmark::State& State) {
  const auto Chunk = static_cast<std::uint32_t>(State.range(0));
  const auto Consumers = static_cast<int>(State.range(1));
  const std::uint64_t Batch = Pick<std::uint64_t>(64u << 20, 1u << 20);  // bytes per round
  const std::uint64_t Chunks = Batch / Chunk;
  const std::uint64_t ChunksPerConsumer = Chunks / static_cast<std::uint64_t>(Consumers);
  const std::uint64_t Moved = ChunksPerConsumer * static_cast<std::uint64_t>(Consumers) * Chunk;

  std::vector<std::uint8_t> Source(Chunk, 0x5A);
  std::vector<std::vector<std::uint8_t>> Targets(static_cast<std::size_t>(Consumers) + 1,
                                                 std::vector<std::uint8_t>(Chunk));
  TNQRingBuffer Fifo(kCapacity);
  std::atomic<bool> Failed{false};

  // Worker 0 produces, workers 1..Consumers consume.
  Crew Workers(Consumers + 1, [&](int Index) {
    std::uint32_t Done = 0;
    bool Bad = false;
    if (Index == 0) {
      for (std::uint64_t I = 0; I < ChunksPerConsumer * static_cast<std::uint64_t>(Consumers); ++I) {
        Bad |= Fifo.WriteData(Source.data(), Chunk, Done) != NQ_OK;
      }
    } else {
      std::uint8_t* Target = Targets[static_cast<std::size_t>(Index)].data();
      for (std::uint64_t I = 0; I < ChunksPerConsumer; ++I) {
        Bad |= Fifo.ReadData(Target, Chunk, Done) != NQ_OK;
      }
    }
    if (Bad) {
      Failed.store(true);
    }
  });

  CopyTwice Baseline;
  const auto CopyBatch = [&] {
    return WallSeconds([&] {
      for (std::uint64_t I = 0; I < Moved / Chunk; ++I) {
        Baseline.Move(Source.data(), Targets[0].data(), Chunk);
      }
    });
  };
  const auto PipeBatch = [&] { return Workers.Round(); };

  PairTotals Totals;
  if (Consumers == 1) {
    // The ring's producer and consumer move the same chunks.
    SleepingSpscRing Ring(kCapacity);
    std::vector<std::uint8_t> RingTarget(Chunk);
    Crew RingWorkers(2, [&](int Index) {
      for (std::uint64_t I = 0; I < Moved / Chunk; ++I) {
        if (Index == 0) {
          Ring.Write(Source.data(), Chunk);
        } else {
          Ring.Read(RingTarget.data(), Chunk);
        }
      }
    });
    const TrioTotals Trio = RunTrio(State, CopyBatch, [&] { return RingWorkers.Round(); }, PipeBatch);
    Totals = PairTotals{Trio.Baseline, Trio.Subject, Trio.Iterations};
    State.counters["ratio_vs_spsc"] = Trio.SubjectSpeedVsReference();
  } else {
    Totals = RunPaired(State, CopyBatch, PipeBatch);
  }
  if (Failed) {
    State.SkipWithError("a pipe transfer failed");
    return;
  }

  const double Ratio = Totals.SubjectSpeed();
  const double ChunkCount = static_cast<double>(Moved / Chunk) * static_cast<double>(Totals.Iterations);
  const double OverheadNs = (Totals.Subject - Totals.Baseline) / ChunkCount * 1e9;
  State.SetBytesProcessed(static_cast<std::int64_t>(Moved) * Totals.Iterations);
  State.counters["ratio_vs_memcpy"] = Ratio;
  State.counters["overhead_ns_per_chunk"] = OverheadNs;

  if (Chunk >= 16384) {
    ExpectAtLeast("ratio_vs_memcpy", 0.5);
  } else if (Chunk == 512) {
    ExpectAtMost("overhead_ns_per_chunk", 1000);
  }
}

BENCHMARK(BM_RingBuffer)
    ->ArgNames({"chunk", "consumers"})
    ->ArgsProduct({{512, 4096, 16384, 65536}, {1}})
    ->ArgsProduct({{512, 16384, 65536}, {2, 4}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return orvena_bench::RunBenchmarks(argc, argv); }
