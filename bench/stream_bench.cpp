// The whole stream path: a device opened through the exported functions, its
// reader thread reading packets from an emulated module in fast mode into
// the pipe, and the host thread draining the pipe with nq_getpipe_ex. The
// baseline is a host that reads the endpoint itself: one thread reading the
// same module's packets straight into its buffer through a backend of its own.
// The reference is the limit of a blocking hand-off: a producer thread reads
// the packets of a module of its own into a minimal sleeping
// single-producer, single-consumer ring (straight into the ring where the
// room is in one piece; it waits for room before it reads a packet) and a consumer
// thread takes them in the host's reads (ratio_vs_spsc).
//
// Besides wall time, the CPU time of the whole process during the subject's
// batches (reader thread and host thread) is set against the CPU time of the
// baseline thread: the difference is what the library costs per delivered
// megabyte, beyond what any reader of the endpoint pays.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "core/nq_constants.h"
#include "orvena.h"

namespace {

using namespace orvena_bench;

constexpr std::uint32_t kPipeSize = 1u << 20;
constexpr std::uint32_t kHostRead = 64u << 10;  // bytes the host takes per call
constexpr double kLinkBytesPerSecond = 53.248e6;  // USB 2.0 high-speed bulk ceiling
constexpr std::uint32_t kTransferTimeout = 100;

void BM_StreamPath(benchmark::State& State) {
  const auto Packet = static_cast<std::uint32_t>(State.range(0));
  // Between its batches the reader fills the pipe, so each subject batch
  // starts with up to one pipe (1 MiB) already delivered: under 2 % of a
  // full batch.
  const std::uint64_t Batch = Pick<std::uint64_t>(64u << 20, 1u << 20);
  const std::uint64_t Reads = Batch / kHostRead;

  EmulatedModules Modules(1);
  void* Handle = Modules.Open(0, kPipeSize, Packet);
  if (Handle == nullptr) {
    State.SkipWithError("open failed");
    return;
  }
  BareModule Direct;
  std::vector<std::uint8_t> Host(kHostRead);

  BareModule RingSource;
  SleepingSpscRing Ring(kPipeSize);
  std::vector<std::uint8_t> RingPacket(Packet);
  std::vector<std::uint8_t> RingHost(kHostRead);
  std::atomic<bool> RingFailed{false};
  Crew RingWorkers(2, [&](int Index) {
    if (Index == 1) {
      for (std::uint64_t R = 0; R < Reads; ++R) {
        Ring.Read(RingHost.data(), kHostRead);
        benchmark::DoNotOptimize(RingHost.data());
      }
      return;
    }
    const std::uint64_t Total = Reads * kHostRead;
    for (std::uint64_t Done = 0; Done < Total;) {
      const auto Length = static_cast<std::uint32_t>(std::min<std::uint64_t>(Packet, Total - Done));
      std::uint8_t* const Room = Ring.Reserve(Length);
      std::uint32_t Got = 0;
      if (RingSource.Backend().BulkRead(RingSource.Handle(), NQ_ENDPOINT_IN, Room != nullptr ? Room : RingPacket.data(),
                                        Length, Got, kTransferTimeout) != NQ_OK) {
        RingFailed.store(true);
      }
      Got = std::min(Got, Length);
      if (Room != nullptr) {
        Ring.Commit(Got);
      } else {
        Ring.Write(RingPacket.data(), Got);
      }
      Done += Got;
    }
  });

  std::uint64_t Taken = 0;  // stream bytes the host took through the pipe
  bool Failed = false;
  double SubjectCpu = 0;
  double BaselineCpu = 0;

  const TrioTotals Totals = RunTrio(
      State,
      [&] {
        const double Cpu = ThreadCpuSeconds();
        const double Wall = WallSeconds([&] {
          for (std::uint64_t R = 0; R < Reads; ++R) {
            for (std::uint32_t Off = 0; Off < kHostRead; Off += Packet) {
              std::uint32_t Got = 0;
              Failed |= Direct.Backend().BulkRead(Direct.Handle(), NQ_ENDPOINT_IN, Host.data() + Off, Packet, Got,
                                                  kTransferTimeout) != NQ_OK;
            }
            benchmark::DoNotOptimize(Host.data());
          }
        });
        BaselineCpu += ThreadCpuSeconds() - Cpu;
        return Wall;
      },
      [&] { return RingWorkers.Round(); },
      [&] {
        const double Cpu = ProcessCpuSeconds();
        const double Wall = WallSeconds([&] {
          for (std::uint64_t R = 0; R < Reads; ++R) {
            std::uint32_t Got = 0;
            Failed |= nq_getpipe_ex(Handle, Host.data(), kHostRead, &Got) != NQ_OK;
            benchmark::DoNotOptimize(Host.data());
          }
        });
        SubjectCpu += ProcessCpuSeconds() - Cpu;
        Taken += Reads * kHostRead;
        return Wall;
      });

  // The last read must continue the module's stream where the count says.
  std::uint32_t Got = 0;
  if (RingFailed) {
    State.SkipWithError("a read of the ring's module failed");
    return;
  }
  if (Failed || nq_getpipe_ex(Handle, Host.data(), kHostRead, &Got) != NQ_OK ||
      !Modules.Model(0).matchesStream(Taken, Host)) {
    State.SkipWithError("the stream through the pipe is not the module's");
    return;
  }

  const double Megabytes = static_cast<double>(Reads * kHostRead) * static_cast<double>(Totals.Iterations) / 1e6;
  const double Ratio = Totals.SubjectSpeed();
  const double CpuPerMb = SubjectCpu / Megabytes;
  const double LibraryCpuPerMb = (SubjectCpu - BaselineCpu) / Megabytes;
  const double CoreShare = LibraryCpuPerMb * kLinkBytesPerSecond / 1e6;
  State.SetBytesProcessed(static_cast<std::int64_t>(Reads * kHostRead) * Totals.Iterations);
  State.counters["ratio_vs_direct"] = Ratio;
  State.counters["ratio_vs_spsc"] = Totals.SubjectSpeedVsReference();
  State.counters["cpu_us_per_MB"] = CpuPerMb * 1e6;
  State.counters["direct_cpu_us_per_MB"] = BaselineCpu / Megabytes * 1e6;
  State.counters["lib_cpu_us_per_MB"] = LibraryCpuPerMb * 1e6;
  State.counters["core_share_at_53MBps"] = CoreShare;

  if (Packet == 16384) {
    ExpectAtLeast("ratio_vs_direct", 0.4);
  }
  if (Packet >= 16384) {
    ExpectAtLeast("ratio_vs_spsc", 0.8);
  }
  ExpectAtMost("core_share_at_53MBps", 0.02);
}

BENCHMARK(BM_StreamPath)
    ->ArgName("packet")
    ->Arg(512)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return orvena_bench::RunBenchmarks(argc, argv); }
