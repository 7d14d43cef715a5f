// nq_closedevice_ex of a streaming device with the default endpoint timeout
// of 100 ms: the time from the call to its return, median over the runs.
// The baseline is what the reader thread may be inside when the close comes:
// one bulk read of the same emulated module that finds no data and times out.
//
// Three states of the stream at the close:
//   flowing  a host thread drains the pipe (it is released by the close);
//   full     nobody reads, the reader waits for room in the pipe;
//   idle     the module has nothing to send, the reader waits in its read.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/nq_constants.h"
#include "orvena.h"

namespace {

using namespace orvena_bench;

constexpr std::uint32_t kPacket = 16384;
constexpr std::uint32_t kReadyWait = 10000;  // ms; reached only when streaming is broken

// Polls Condition for up to kReadyWait ms; false when streaming is broken.
template <class TCondition>
bool ReadyInTime(TCondition Condition) {
  const Clock::time_point Deadline = Clock::now() + std::chrono::milliseconds(kReadyWait);
  while (!Condition()) {
    if (Clock::now() > Deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

enum class StreamState { Flowing = 0, Full = 1, Idle = 2 };
const char* const kStateNames[] = {"flowing", "full", "idle"};

void BM_CloseStreaming(benchmark::State& State) {
  const auto Mode = static_cast<StreamState>(State.range(0));
  const int Runs = Pick(20, 3);
  std::vector<double> Closes;
  std::vector<double> Timeouts;
  bool Failed = false;

  for (auto _ : State) {
    for (int Run = 0; Run < Runs && !Failed; ++Run) {
      EmulatedModules Modules(1, Mode != StreamState::Idle);
      void* Handle = Modules.Open(0, 0, kPacket);
      if (Handle == nullptr) {
        Failed = true;
        break;
      }
      std::thread Drain;
      if (Mode == StreamState::Idle) {
        // Inside its bulk read, waiting for data that does not come.
        Failed |= !ReadyInTime([&] { return Modules.Model(0).bulkWaiters() > 0; });
      } else {
        Failed |= nq_waitforpipe_ex(Handle, kReadyWait) != NQ_OK;
        if (Mode == StreamState::Flowing) {
          Drain = std::thread([Handle] {
            std::vector<std::uint8_t> Host(kPacket);
            std::uint32_t Got = 0;
            while (nq_getpipe_ex(Handle, Host.data(), kPacket, &Got) == NQ_OK) {
            }
          });
          // Under way once the module has delivered more than the pipe holds.
          Failed |= !ReadyInTime([&] { return Modules.Model(0).streamOffset() >= 2 * (1u << 20); });
        } else {
          std::int32_t Stored = 0;
          Failed |= nq_waitforpipecount_ex(Handle, 1 << 20, &Stored, kReadyWait) != NQ_OK;
        }
      }
      const Clock::time_point Start = Clock::now();
      Failed |= Modules.Close(Handle) != NQ_OK;
      Closes.push_back(SecondsSince(Start));
      if (Drain.joinable()) Drain.join();
    }

    BareModule Quiet(false);
    for (int Run = 0; Run < Runs; ++Run) {
      std::uint8_t Packet[512];
      std::uint32_t Got = 0;
      const Clock::time_point Start = Clock::now();
      (void)Quiet.Backend().BulkRead(Quiet.Handle(), NQ_ENDPOINT_IN, Packet, sizeof Packet, Got,
                                     DEFAULT_BULK_ENDPOINT_TIMEOUT);
      Timeouts.push_back(SecondsSince(Start));
    }
    State.SetIterationTime(Median(Closes));
  }
  if (Failed) {
    State.SkipWithError("open, stream or close failed");
    return;
  }
  const double CloseMs = Median(Closes) * 1e3;
  const double TimeoutMs = Median(Timeouts) * 1e3;
  const double TargetMs = DEFAULT_BULK_ENDPOINT_TIMEOUT + 50.0;
  State.counters["median_close_ms"] = CloseMs;
  State.counters["median_bulk_timeout_ms"] = TimeoutMs;
  State.counters["ratio_vs_bulk_timeout"] = CloseMs / TimeoutMs;
  // One endpoint timeout plus 50 ms.
  ExpectAtMost("median_close_ms", TargetMs);
  ExpectAtMost("ratio_vs_bulk_timeout", TargetMs / DEFAULT_BULK_ENDPOINT_TIMEOUT);
}

BENCHMARK(BM_CloseStreaming)
    ->ArgName("state")
    ->Arg(static_cast<int>(StreamState::Flowing))
    ->Arg(static_cast<int>(StreamState::Full))
    ->Arg(static_cast<int>(StreamState::Idle))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return orvena_bench::RunBenchmarks(argc, argv); }
