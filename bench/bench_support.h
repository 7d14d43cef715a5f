// What the benchmarks share: the quick mode of the smoke runs, paired timing
// of a baseline and a subject within one run, CPU clocks, a crew of worker
// threads, emulated modules opened through the exported functions, and the
// summary of the figures against their targets printed after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model_backend.h"
#include "module_model.h"

namespace orvena_bench {

// ---------------------------------------------------------------------------
// Run mode

// True when the binary was started with --quick: every batch is small, so a
// run only proves that the benchmarks still work (the CTest smoke runs).
bool Quick() noexcept;

template <class T>
T Pick(T Full, T QuickValue) noexcept {
  return Quick() ? QuickValue : Full;
}

// The main of every benchmark binary: takes --quick off the command line,
// runs the registered benchmarks and prints the summary of the targets.
int RunBenchmarks(int argc, char** argv);

// ---------------------------------------------------------------------------
// Clocks

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point Start) noexcept;
// CPU time of the whole process (all threads), from getrusage.
double ProcessCpuSeconds() noexcept;
// CPU time of the calling thread.
double ThreadCpuSeconds() noexcept;

template <class TWork>
double WallSeconds(TWork&& Work) {
  const Clock::time_point Start = Clock::now();
  Work();
  return SecondsSince(Start);
}

double Median(std::vector<double> Values);

// ---------------------------------------------------------------------------
// Paired timing

// Wall time of both sides summed over a benchmark's iterations.
struct PairTotals {
  double Baseline = 0;
  double Subject = 0;
  std::int64_t Iterations = 0;

  // How much faster the subject is than the baseline (throughput ratio).
  double SubjectSpeed() const noexcept { return Subject > 0 ? Baseline / Subject : 0; }
};

// The benchmark loop for a figure measured against a baseline: each
// iteration runs one baseline batch and one subject batch, alternating which
// goes first, and each callable returns the seconds its batch took (so it
// can leave its own setup out). The subject's time is the iteration's time:
// register the benchmark with UseManualTime().
template <class TBaseline, class TSubject>
PairTotals RunPaired(benchmark::State& State, TBaseline&& Baseline, TSubject&& Subject) {
  PairTotals Totals;
  for (auto _ : State) {
    double Base = 0;
    double Subj = 0;
    if ((Totals.Iterations & 1) == 0) {
      Base = Baseline();
      Subj = Subject();
    } else {
      Subj = Subject();
      Base = Baseline();
    }
    State.SetIterationTime(Subj);
    Totals.Baseline += Base;
    Totals.Subject += Subj;
    ++Totals.Iterations;
  }
  return Totals;
}

// Wall time of three sides over a benchmark's iterations: a baseline, a
// reference and the subject.
struct TrioTotals {
  double Baseline = 0;
  double Reference = 0;
  double Subject = 0;
  std::int64_t Iterations = 0;

  // How much faster the subject is than the baseline, and than the reference.
  double SubjectSpeed() const noexcept { return Subject > 0 ? Baseline / Subject : 0; }
  double SubjectSpeedVsReference() const noexcept { return Subject > 0 ? Reference / Subject : 0; }
};

// As RunPaired with a second baseline: each iteration runs one batch of each
// side, and the side that goes first rotates from iteration to iteration.
template <class TBaseline, class TReference, class TSubject>
TrioTotals RunTrio(benchmark::State& State, TBaseline&& Baseline, TReference&& Reference, TSubject&& Subject) {
  TrioTotals Totals;
  for (auto _ : State) {
    double Times[3] = {0, 0, 0};
    for (int Step = 0; Step < 3; ++Step) {
      const int Side = static_cast<int>((Totals.Iterations + Step) % 3);
      Times[Side] = Side == 0 ? Baseline() : Side == 1 ? Reference() : Subject();
    }
    State.SetIterationTime(Times[2]);
    Totals.Baseline += Times[0];
    Totals.Reference += Times[1];
    Totals.Subject += Times[2];
    ++Totals.Iterations;
  }
  return Totals;
}

// ---------------------------------------------------------------------------
// The limit of a blocking hand-off

// A minimal byte ring between one producer thread and one consumer thread:
// two atomic positions and nothing else on the fast path. Reads and writes
// move whole counts (at most the capacity). A side that lacks data or room
// publishes the count it needs and sleeps on the other side's position
// (atomic wait and notify), and is woken only once that count is there (a
// producer only once a quarter of the ring is free). This
// is what a blocking hand-off between two cores costs at least; the pipe,
// which also serves several consumers, timed waits and cancellation, is
// measured against it. The capacity is a power of two, so the free-running
// 32-bit positions wrap with it.
class SleepingSpscRing {
 public:
  explicit SleepingSpscRing(std::uint32_t Capacity);

  // Producer: copies Count bytes in, waiting for room for all of them.
  void Write(const std::uint8_t* Data, std::uint32_t Count) noexcept;
  // Producer: waits for room for Count bytes, then gives the write position
  // when that room is in one piece there (Commit stores it), or nullptr when
  // it wraps around the end (Write it instead).
  std::uint8_t* Reserve(std::uint32_t Count) noexcept;
  void Commit(std::uint32_t Count) noexcept;
  // Consumer: takes exactly Count bytes, waiting until all are there.
  void Read(std::uint8_t* Data, std::uint32_t Count) noexcept;

 private:
  // Waits for room for Count bytes; the write position.
  std::uint32_t AwaitRoom(std::uint32_t Count) noexcept;

  std::unique_ptr<std::uint8_t[]> FData;
  const std::uint32_t FMask;
  alignas(64) std::atomic<std::uint32_t> FHead{0};         // bytes written, ever
  std::atomic<std::uint32_t> FRoomNeeded{0};               // room the sleeping producer waits for
  alignas(64) std::atomic<std::uint32_t> FTail{0};         // bytes read, ever
  std::atomic<std::uint32_t> FDataNeeded{0};               // bytes the sleeping consumer waits for
};

// ---------------------------------------------------------------------------
// Worker threads

// Threads that each run Work(index) once per round, all released together.
class Crew {
 public:
  Crew(int Count, std::function<void(int)> Work);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs one round; the wall seconds from the release to the last finish.
  double Round();

 private:
  void Loop(int Index);

  std::function<void(int)> FWork;
  std::barrier<> FStart;
  std::barrier<> FDone;
  bool FStop = false;  // written before a release, read after it
  std::vector<std::thread> FThreads;
};

// ---------------------------------------------------------------------------
// Emulated modules behind the exported functions

// Installs a model backend as the library's backend with Count modules on
// it (fast mode, no call log; module i answers to list index i) and
// enumerates them with nq_enumdevices. The destructor closes what is still
// open and shuts the library down.
class EmulatedModules {
 public:
  explicit EmulatedModules(int Count, bool Streaming = true);
  ~EmulatedModules();
  EmulatedModules(const EmulatedModules&) = delete;
  EmulatedModules& operator=(const EmulatedModules&) = delete;

  emu::ModuleModel& Model(int Index) { return *FModels.at(static_cast<std::size_t>(Index)); }
  emu::ModelBackend& Backend() { return *FBackend; }

  // nq_opendevicebyindex_ex; an empty handle when it fails.
  void* Open(int Index, std::uint32_t PipeSize, std::uint32_t PacketLength);
  // nq_closedevice_ex; its status.
  std::uint32_t Close(void* Handle);

 private:
  emu::ModelBackend* FBackend = nullptr;  // owned by the library once installed
  std::vector<std::shared_ptr<emu::ModuleModel>> FModels;
  std::vector<void*> FOpen;
};

// A module served by a backend of its own that the library does not know: what
// a host that reads the endpoint itself would talk to.
class BareModule {
 public:
  explicit BareModule(bool Streaming = true);
  ~BareModule();
  BareModule(const BareModule&) = delete;
  BareModule& operator=(const BareModule&) = delete;

  emu::ModuleModel& Model() { return *FModel; }
  emu::ModelBackend& Backend() { return FBackend; }
  TNQUsbHandle Handle() const { return FHandle; }

 private:
  emu::ModelBackend FBackend;
  std::shared_ptr<emu::ModuleModel> FModel;
  TNQUsbHandle FHandle = nullptr;
};

// ---------------------------------------------------------------------------
// Targets

// Declares, from inside a benchmark, the target of one of its counters. After
// the run a summary lists every such counter of every benchmark with its
// value (the median over repetitions when there are several) against the
// target. A benchmark declares the same targets each time it runs.
void ExpectAtLeast(const std::string& Counter, double Limit);
void ExpectAtMost(const std::string& Counter, double Limit);

}  // namespace orvena_bench
