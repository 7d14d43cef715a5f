#include "bench_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "api/nq_api_state.h"
#include "orvena.h"

namespace orvena_bench {

namespace {

bool QuickMode = false;

struct TTarget {
  std::string Counter;
  bool AtLeast = true;
  double Limit = 0;
};

struct TFigure {
  std::string Benchmark;
  TTarget Target;
  double Value = 0;
  bool Median = false;  // the median of repetitions, not a single run
};

std::mutex TargetsLock;
std::vector<TTarget> PendingTargets;   // declared by the benchmark that ran last
bool PendingReported = false;          // ... and already handed to its runs
std::vector<std::string> TargetedRuns;  // the runs that got them

// Whether a run ended without figures: an error, or skipped. Benchmark 1.8
// replaced Run::error_occurred with Run::skipped; both forms are accepted.
template <typename TRun>
bool RunHasNoFigures(const TRun& R) {
  if constexpr (requires { R.skipped; }) {
    return R.skipped != decltype(R.skipped){};
  } else {
    return R.error_occurred;
  }
}
std::vector<TFigure> Figures;

void AddTarget(const std::string& Counter, bool AtLeast, double Limit) {
  std::lock_guard<std::mutex> Lock(TargetsLock);
  if (PendingReported) {
    PendingTargets.clear();
    TargetedRuns.clear();
    PendingReported = false;
  }
  std::erase_if(PendingTargets, [&](const TTarget& T) { return T.Counter == Counter; });
  PendingTargets.push_back(TTarget{Counter, AtLeast, Limit});
}

// Takes the figures from the runs that the framework reports: a single run's
// counters, or the median of its repetitions.
class TSummaryReporter : public benchmark::ConsoleReporter {
 public:
  TSummaryReporter() : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& Runs) override {
    benchmark::ConsoleReporter::ReportRuns(Runs);
    std::lock_guard<std::mutex> Lock(TargetsLock);
    for (const Run& R : Runs) {
      if (RunHasNoFigures(R)) {
        continue;
      }
      const bool IsMedian = R.run_type == Run::RT_Aggregate && R.aggregate_name == "median";
      if (R.run_type == Run::RT_Aggregate && !IsMedian) {
        continue;
      }
      // Targets go to the runs of the benchmark that declared them: the
      // first report after the declaration, and the aggregates of its runs
      // that follow. A benchmark without targets finds none left over.
      const std::string Name = R.run_name.str();
      if (PendingReported && std::find(TargetedRuns.begin(), TargetedRuns.end(), Name) == TargetedRuns.end()) {
        continue;
      }
      TargetedRuns.push_back(Name);
      for (const TTarget& T : PendingTargets) {
        const auto Counter = R.counters.find(T.Counter);
        if (Counter == R.counters.end()) {
          continue;
        }
        Record(TFigure{Name, T, Counter->second.value, IsMedian});
      }
    }
    PendingReported = true;
  }

 private:
  // One line per benchmark and counter: a median replaces single runs, a
  // later single run replaces an earlier one.
  static void Record(TFigure Figure) {
    for (TFigure& Known : Figures) {
      if (Known.Benchmark == Figure.Benchmark && Known.Target.Counter == Figure.Target.Counter) {
        if (Figure.Median || !Known.Median) {
          Known = std::move(Figure);
        }
        return;
      }
    }
    Figures.push_back(std::move(Figure));
  }
};

void PrintSummary() {
  std::lock_guard<std::mutex> Lock(TargetsLock);
  if (Figures.empty()) {
    return;
  }
  std::printf("\nTargets%s:\n", Quick() ? " (quick run: the batches are too small to mean anything)" : "");
  for (const TFigure& F : Figures) {
    const bool Met = F.Target.AtLeast ? F.Value >= F.Target.Limit : F.Value <= F.Target.Limit;
    std::printf("  %-52s %-24s %12.4g  %s %-8g %s%s\n", F.Benchmark.c_str(), F.Target.Counter.c_str(), F.Value,
                F.Target.AtLeast ? ">=" : "<=", F.Target.Limit, Met ? "met" : "MISSED",
                F.Median ? " (median)" : "");
  }
  std::fflush(stdout);
}

double TimespecSeconds(const timespec& T) noexcept {
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

double TimevalSeconds(const timeval& T) noexcept {
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_usec) * 1e-6;
}

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

std::shared_ptr<emu::ModuleModel> MakeModel(int Index, bool Streaming) {
  emu::Identity Id;
  char Serial[32];
  std::snprintf(Serial, sizeof Serial, "BENCH%04d", Index);
  Id.serial = Serial;
  auto Model = std::make_shared<emu::ModuleModel>(Id, static_cast<std::uint32_t>(Index + 1));
  Model->setFastMode(true);
  Model->setStreaming(Streaming);
  return Model;
}

}  // namespace

bool Quick() noexcept { return QuickMode; }

int RunBenchmarks(int argc, char** argv) {
  std::vector<char*> Args;
  for (int I = 0; I < argc; ++I) {
    if (std::strcmp(argv[I], "--quick") == 0) {
      QuickMode = true;
    } else {
      Args.push_back(argv[I]);
    }
  }
  int Count = static_cast<int>(Args.size());
  Args.push_back(nullptr);
  benchmark::Initialize(&Count, Args.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Args.data())) {
    return 1;
  }
  TSummaryReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}

// ---------------------------------------------------------------------------

double SecondsSince(Clock::time_point Start) noexcept {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

double ProcessCpuSeconds() noexcept {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return TimevalSeconds(Usage.ru_utime) + TimevalSeconds(Usage.ru_stime);
}

double ThreadCpuSeconds() noexcept {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return TimespecSeconds(T);
}

double Median(std::vector<double> Values) {
  if (Values.empty()) {
    return 0;
  }
  std::sort(Values.begin(), Values.end());
  const std::size_t Mid = Values.size() / 2;
  return Values.size() % 2 == 1 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
}

// ---------------------------------------------------------------------------

SleepingSpscRing::SleepingSpscRing(std::uint32_t Capacity)
    : FData(std::make_unique<std::uint8_t[]>(Capacity)), FMask(Capacity - 1) {
  if (Capacity == 0 || (Capacity & FMask) != 0) {
    Fail("the ring's capacity must be a power of two");
  }
}

namespace {

// Waits until Amount(the other side's position Other), the data or the room
// there is, reaches Count. A side that has to sleep first publishes in Need
// how much it waits for (Wanted, at least Count), so that the other side
// wakes it only when it can go on; Need and the positions are stored and
// loaded in sequential order on both sides: either the waiter sees the new
// position, or the other side sees Need.
template <class TAmount>
void AwaitAmount(const std::atomic<std::uint32_t>& Other, std::atomic<std::uint32_t>& Need, std::uint32_t Count,
                 std::uint32_t Wanted, TAmount&& Amount) noexcept {
  std::uint32_t Seen = Other.load(std::memory_order_acquire);
  if (Amount(Seen) >= Count) {
    return;
  }
  Need.store(Wanted);
  while (Amount(Seen = Other.load()) < Wanted) {
    Other.wait(Seen);
  }
  Need.store(0, std::memory_order_relaxed);
}

}  // namespace

std::uint32_t SleepingSpscRing::AwaitRoom(std::uint32_t Count) noexcept {
  const std::uint32_t Capacity = FMask + 1;
  const std::uint32_t Head = FHead.load(std::memory_order_relaxed);
  // A producer that found the ring full sleeps until a quarter of it is free,
  // not for every packet's room: the consumer's reads then wake it seldom.
  AwaitAmount(FTail, FRoomNeeded, Count, std::max(Count, Capacity / 4),
              [&](std::uint32_t Tail) { return Capacity - (Head - Tail); });
  return Head & FMask;
}

void SleepingSpscRing::Write(const std::uint8_t* Data, std::uint32_t Count) noexcept {
  const std::uint32_t Pos = AwaitRoom(Count);
  const std::uint32_t First = std::min(Count, FMask + 1 - Pos);
  std::memcpy(FData.get() + Pos, Data, First);
  std::memcpy(FData.get(), Data + First, Count - First);
  Commit(Count);
}

std::uint8_t* SleepingSpscRing::Reserve(std::uint32_t Count) noexcept {
  const std::uint32_t Pos = AwaitRoom(Count);
  return Count <= FMask + 1 - Pos ? FData.get() + Pos : nullptr;
}

void SleepingSpscRing::Commit(std::uint32_t Count) noexcept {
  const std::uint32_t Head = FHead.load(std::memory_order_relaxed) + Count;
  FHead.store(Head);
  const std::uint32_t Needed = FDataNeeded.load();
  if (Needed != 0 && Head - FTail.load(std::memory_order_relaxed) >= Needed) {
    FHead.notify_one();
  }
}

void SleepingSpscRing::Read(std::uint8_t* Data, std::uint32_t Count) noexcept {
  const std::uint32_t Capacity = FMask + 1;
  const std::uint32_t Tail = FTail.load(std::memory_order_relaxed);
  AwaitAmount(FHead, FDataNeeded, Count, Count, [&](std::uint32_t Head) { return Head - Tail; });
  const std::uint32_t Pos = Tail & FMask;
  const std::uint32_t First = std::min(Count, Capacity - Pos);
  std::memcpy(Data, FData.get() + Pos, First);
  std::memcpy(Data + First, FData.get(), Count - First);
  FTail.store(Tail + Count);
  const std::uint32_t Needed = FRoomNeeded.load();
  if (Needed != 0 && Capacity - (FHead.load(std::memory_order_relaxed) - (Tail + Count)) >= Needed) {
    FTail.notify_one();
  }
}

// ---------------------------------------------------------------------------

Crew::Crew(int Count, std::function<void(int)> Work)
    : FWork(std::move(Work)), FStart(Count + 1), FDone(Count + 1) {
  FThreads.reserve(static_cast<std::size_t>(Count));
  for (int I = 0; I < Count; ++I) {
    FThreads.emplace_back([this, I] { Loop(I); });
  }
}

Crew::~Crew() {
  FStop = true;
  FStart.arrive_and_wait();
  for (std::thread& T : FThreads) {
    T.join();
  }
}

double Crew::Round() {
  const Clock::time_point Start = Clock::now();
  FStart.arrive_and_wait();
  FDone.arrive_and_wait();
  return SecondsSince(Start);
}

void Crew::Loop(int Index) {
  for (;;) {
    FStart.arrive_and_wait();
    if (FStop) {
      return;
    }
    FWork(Index);
    FDone.arrive_and_wait();
  }
}

// ---------------------------------------------------------------------------

EmulatedModules::EmulatedModules(int Count, bool Streaming) {
  ResetApiStateForTesting();
  FBackend = new emu::ModelBackend();
  FBackend->setCallLog(false);
  GlobalBackend.store(FBackend);
  for (int I = 0; I < Count; ++I) {
    FModels.push_back(MakeModel(I, Streaming));
    FBackend->plug(FModels.back());
  }
  if (nq_enumdevices() != Count) {
    Fail("nq_enumdevices does not list the emulated modules");
  }
}

EmulatedModules::~EmulatedModules() {
  for (void* Handle : FOpen) {
    (void)nq_closedevice_ex(Handle);
  }
  (void)nq_shutdown();  // destroys the backend
  ResetApiStateForTesting();
}

void* EmulatedModules::Open(int Index, std::uint32_t PipeSize, std::uint32_t PacketLength) {
  void* Handle = nullptr;
  if (nq_opendevicebyindex_ex(Index, PipeSize, PacketLength, &Handle) != NQ_OK) {
    return nullptr;
  }
  FOpen.push_back(Handle);
  return Handle;
}

std::uint32_t EmulatedModules::Close(void* Handle) {
  std::erase(FOpen, Handle);
  return nq_closedevice_ex(Handle);
}

BareModule::BareModule(bool Streaming) : FModel(MakeModel(0, Streaming)) {
  FBackend.setCallLog(false);
  FBackend.plug(FModel);
  TNQUsbDeviceInfoArray List;
  if (FBackend.Enumerate(List) != 1 || FBackend.OpenByIndex(List, 0, FHandle) != NQ_OK) {
    Fail("the bare module does not open");
  }
}

BareModule::~BareModule() { (void)FBackend.Close(FHandle); }

// ---------------------------------------------------------------------------

void ExpectAtLeast(const std::string& Counter, double Limit) { AddTarget(Counter, true, Limit); }
void ExpectAtMost(const std::string& Counter, double Limit) { AddTarget(Counter, false, Limit); }

}  // namespace orvena_bench
