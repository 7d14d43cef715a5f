// Control sequences through the exported functions against emulated modules
// that answer at once: nq_setadcgain_ex followed by nq_getadcgain_ex, against
// the six bare backend transfers that the pair puts on the wire (write with
// status read-back; register select with status read-back, read with status
// read-back). The difference is the library's own work per call: handle
// check, lease, control lock, framing and status mapping.
//
// Then the same pairs from 1, 2, 4 and 8 threads, each on a device of its
// own, against one thread on one device measured in the same run: devices
// that have nothing to do with each other must not wait for each other.

#include <atomic>
#include <cstdint>
#include <vector>

#include "api/nq_api_state.h"
#include "bench_support.h"
#include "core/nq_constants.h"
#include "core/nq_device.h"
#include "orvena.h"

namespace {

using namespace orvena_bench;

constexpr std::uint8_t kAddress = 0xFE;
constexpr std::uint32_t kTimeout = 1000;
constexpr std::uint32_t kCallsPerPair = 2;
constexpr int kMaxThreads = 8;

// One pair through the exports; false when either call fails or the gain
// does not come back.
bool GainPair(void* Handle, std::uint8_t Gain) noexcept {
  std::uint8_t Read = 0;
  return nq_setadcgain_ex(Handle, kAddress, Gain, kTimeout) == NQ_OK &&
         nq_getadcgain_ex(Handle, kAddress, &Read, kTimeout) == NQ_OK && Read == Gain;
}

// The same transfers straight to the backend.
bool BarePair(TNQUsbBackend& Backend, TNQUsbHandle Usb, std::uint8_t Gain) noexcept {
  const std::uint8_t Write[2] = {FPGA_ADC_GAIN, Gain};
  const std::uint8_t Select = FPGA_ADC_GAIN;
  std::uint8_t Status = 0;
  std::uint8_t Read = 0;
  std::uint16_t Length = 1;
  bool Ok = Backend.ControlWrite(Usb, VR_RWI2C, kAddress, 0, Write, 2, kTimeout) == NQ_OK;
  Ok &= Backend.ControlRead(Usb, VR_I2CSTAT, 0, 0, &Status, Length, kTimeout) == NQ_OK;
  Ok &= Backend.ControlWrite(Usb, VR_RWI2C, kAddress, 0, &Select, 1, kTimeout) == NQ_OK;
  Length = 1;
  Ok &= Backend.ControlRead(Usb, VR_I2CSTAT, 0, 0, &Status, Length, kTimeout) == NQ_OK;
  Length = 1;
  Ok &= Backend.ControlRead(Usb, VR_RWI2C, kAddress, 0, &Read, Length, kTimeout) == NQ_OK;
  Length = 1;
  Ok &= Backend.ControlRead(Usb, VR_I2CSTAT, 0, 0, &Status, Length, kTimeout) == NQ_OK;
  return Ok && Read == Gain;
}

void BM_ControlSequence(benchmark::State& State) {
  const int Pairs = Pick(20000, 200);
  // The modules stream nothing: the readers wait in their bulk reads.
  EmulatedModules Modules(1, false);
  void* Handle = Modules.Open(0, 0, 0);
  if (Handle == nullptr) {
    State.SkipWithError("open failed");
    return;
  }
  TNQUsbBackend& Backend = Modules.Backend();
  const TNQUsbHandle Usb = static_cast<PNQDevice>(Handle)->UsbHandle.load();
  bool Ok = true;

  const PairTotals Totals = RunPaired(
      State,
      [&] {
        return WallSeconds([&] {
          for (int I = 0; I < Pairs; ++I) Ok &= BarePair(Backend, Usb, static_cast<std::uint8_t>(I));
        });
      },
      [&] {
        return WallSeconds([&] {
          for (int I = 0; I < Pairs; ++I) Ok &= GainPair(Handle, static_cast<std::uint8_t>(I));
        });
      });
  if (!Ok) {
    State.SkipWithError("a control sequence failed");
    return;
  }
  const double Calls = static_cast<double>(Pairs) * kCallsPerPair * static_cast<double>(Totals.Iterations);
  const double OverheadNs = (Totals.Subject - Totals.Baseline) / Calls * 1e9;
  State.SetItemsProcessed(static_cast<std::int64_t>(Calls));
  State.counters["ratio_vs_bare"] = Totals.SubjectSpeed();
  State.counters["bare_ns_per_call"] = Totals.Baseline / Calls * 1e9;
  State.counters["overhead_ns_per_call"] = OverheadNs;
  ExpectAtMost("overhead_ns_per_call", 1000);
}

BENCHMARK(BM_ControlSequence)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ControlThreads(benchmark::State& State) {
  const int Threads = static_cast<int>(State.range(0));
  const int Pairs = Pick(10000, 100);  // per thread and round
  EmulatedModules Modules(kMaxThreads, false);
  std::vector<void*> Handles;
  std::vector<TNQUsbHandle> UsbHandles;
  for (int I = 0; I < Threads; ++I) {
    Handles.push_back(Modules.Open(I, 0, 0));
    if (Handles.back() == nullptr) {
      State.SkipWithError("open failed");
      return;
    }
    UsbHandles.push_back(static_cast<PNQDevice>(Handles.back())->UsbHandle.load());
  }
  TNQUsbBackend& Backend = Modules.Backend();
  std::atomic<bool> Ok{true};
  auto Library = [&](int Index) {
    bool Good = true;
    for (int I = 0; I < Pairs; ++I) {
      Good &= GainPair(Handles[static_cast<std::size_t>(Index)], static_cast<std::uint8_t>(I));
    }
    if (!Good) Ok.store(false);
  };
  // The same crews on the bare backend: how far the machine itself lets
  // this many threads scale, as a reference for the library's figure.
  auto Bare = [&](int Index) {
    bool Good = true;
    for (int I = 0; I < Pairs; ++I) {
      Good &= BarePair(Backend, UsbHandles[static_cast<std::size_t>(Index)], static_cast<std::uint8_t>(I));
    }
    if (!Good) Ok.store(false);
  };
  Crew One(1, Library);
  Crew Many(Threads, Library);
  Crew OneBare(1, Bare);
  Crew ManyBare(Threads, Bare);

  PairTotals BareTotals;
  const PairTotals Totals = RunPaired(
      State, [&] { return One.Round(); },
      [&] {
        BareTotals.Baseline += OneBare.Round();
        BareTotals.Subject += ManyBare.Round();
        return Many.Round();
      });
  if (!Ok.load()) {
    State.SkipWithError("a control sequence failed");
    return;
  }
  // Throughput of the crew against that of one thread: Threads times the
  // work in the time of one round each.
  const double Speedup = static_cast<double>(Threads) * Totals.SubjectSpeed();
  State.SetItemsProcessed(static_cast<std::int64_t>(Pairs) * kCallsPerPair * Threads * Totals.Iterations);
  State.counters["speedup_vs_1_thread"] = Speedup;
  State.counters["bare_speedup_vs_1_thread"] = static_cast<double>(Threads) * BareTotals.SubjectSpeed();
  if (Threads == kMaxThreads) {
    ExpectAtLeast("speedup_vs_1_thread", 4);
  }
}

BENCHMARK(BM_ControlThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return orvena_bench::RunBenchmarks(argc, argv); }
