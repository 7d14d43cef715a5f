// Sustained stream throughput on a real Linux USB stack, run by hand inside
// the emulated machine of tests/vm/run-vm.sh (dummy_hcd joined to a
// FunctionFS gadget that this process serves as the camera module):
//
//   library    nq_opendevicebyindex_ex, then nq_getpipe_ex in a loop
//   sync       a bare libusb reader: libusb_bulk_transfer, one at a time
//   async(N)   a bare libusb reader keeping N bulk transfers queued,
//              resubmitting each from its completion; N = 4, 8 and the
//              library's own depth at the packet size (NqReaderQueuedReads of
//              the reader's header)
//
// at packets (transfer sizes) of 4, 16 and 64 KiB. The module side keeps
// several writes queued on its endpoint, so the host always finds data: what
// is measured is how busy each reader keeps the endpoint. The readers take
// turns within every round, so that a slow spell of the emulating machine
// does not fall on one alone; each reading opens the device, reads a warm-up,
// then times a fixed amount. The library is compared with each bare reader
// of the same round; the medians of those per-round ratios are printed with
// their spread (lowest-highest) and the targets.
//
// Beside the rate, for the timed part of every reading:
// - the mean number of bulk reads in flight on the endpoint, time-weighted,
//   and the share of the time with none in flight. This program defines
//   libusb_submit_transfer itself (and exports it), so that its own readers
//   and the library's calls through its PLT come here first: a bulk IN
//   transfer on the endpoint is counted from the return of its submit until
//   its callback starts, for which the callback is swapped for a trampoline
//   while it is in flight. A read that the kernel has completed but libusb
//   has not yet handed over still counts.
// - the CPU time of the reading threads per megabyte, from the scheduler's
//   per-thread account (/proc/self/task/<tid>/schedstat): for a bare reader
//   the calling thread, which handles libusb's events; for the library the
//   thread that ran the reads' callbacks (its reader thread) and, apart, the
//   thread calling nq_getpipe_ex. The module's threads in this process are
//   left out.
//
//   run-vm.sh x86_64 <workdir> <this program> [--rounds R] [--megabytes M]
//             [--packets 4096,16384,65536] [--gadget-queue Q] [--no-sync]

#include <dlfcn.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "functionfs_face.h"
#include "module_model.h"
#include "orvena.h"

// Reads the library's reader keeps queued for packets of PacketLength bytes
// (vm_stream_depth.cpp).
std::uint32_t LibraryQueuedReads(std::uint32_t PacketLength);

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned char kEndpoint = 0x81;
constexpr unsigned kTimeoutMs = 5000;
constexpr std::uint32_t kPipeSize = 4u << 20;
constexpr std::uint32_t kHostRead = 64u << 10;  // bytes the host takes per nq_getpipe_ex
constexpr auto kPlugPatience = 120s;
constexpr double kMegabyte = 1e6;

// ---------------------------------------------------------------------------
// Bulk reads in flight on the endpoint, and the threads that completed them.

class TFlightMeter {
 public:
  // Integrals up to a moment: read-seconds in flight, seconds with none.
  struct TSample {
    Clock::time_point At;
    double ReadSeconds = 0;
    double IdleSeconds = 0;
    std::uint64_t Submits = 0;
  };

  static TFlightMeter& Get() {
    static TFlightMeter Meter;
    return Meter;
  }

  // A read counts as in flight from the return of its real submit (the
  // kernel has queued it by then) until its callback starts. A completion
  // that another thread handles before the submit has returned ends a read
  // that never started counting.
  int Submit(libusb_transfer* T) {
    static const auto Real =
        reinterpret_cast<int (*)(libusb_transfer*)>(dlsym(RTLD_NEXT, "libusb_submit_transfer"));
    if (Real == nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
    if (T->endpoint != kEndpoint || T->type != LIBUSB_TRANSFER_TYPE_BULK) return Real(T);
    {
      const std::lock_guard<std::mutex> Lock(FLock);
      TRead& Read = FReads[T];
      if (T->callback != &TFlightMeter::Completed) {
        Read.Callback = T->callback;
        T->callback = &TFlightMeter::Completed;
      }
      Read.State = TRead::Submitting;
    }
    const int Status = Real(T);
    const std::lock_guard<std::mutex> Lock(FLock);
    TRead& Read = FReads[T];
    if (Status != 0) {
      T->callback = Read.Callback;
      Read.State = TRead::Idle;
    } else if (Read.State == TRead::Submitting) {
      Advance(Clock::now());
      ++FInFlight;
      ++FSubmits;
      Read.State = TRead::InFlight;
    }
    return Status;
  }

  TSample Sample() {
    const std::lock_guard<std::mutex> Lock(FLock);
    Advance(Clock::now());
    return {FLast, FReadSeconds, FIdleSeconds, FSubmits};
  }

  // The threads that ran completions since the last call.
  std::vector<pid_t> TakeCompletingThreads() {
    const std::lock_guard<std::mutex> Lock(FLock);
    std::vector<pid_t> Threads;
    Threads.swap(FThreads);
    return Threads;
  }

 private:
  struct TRead {
    enum { Idle, Submitting, InFlight } State = Idle;
    libusb_transfer_cb_fn Callback = nullptr;  // the owner's, while the trampoline stands in
  };

  TFlightMeter() { FReads.reserve(4096); }

  static void LIBUSB_CALL Completed(libusb_transfer* T) {
    TFlightMeter& Self = Get();
    libusb_transfer_cb_fn Callback = nullptr;
    {
      const std::lock_guard<std::mutex> Lock(Self.FLock);
      TRead& Read = Self.FReads[T];
      Callback = Read.Callback;
      T->callback = Callback;
      if (Read.State == TRead::InFlight) {
        Self.Advance(Clock::now());
        --Self.FInFlight;
      }
      Read.State = TRead::Idle;
      const pid_t Tid = gettid();
      if (std::find(Self.FThreads.begin(), Self.FThreads.end(), Tid) == Self.FThreads.end()) {
        Self.FThreads.push_back(Tid);
      }
    }
    Callback(T);
  }

  void Advance(Clock::time_point Now) {
    const double Seconds = std::chrono::duration<double>(Now - FLast).count();
    FReadSeconds += FInFlight * Seconds;
    if (FInFlight == 0) FIdleSeconds += Seconds;
    FLast = Now;
  }

  std::mutex FLock;
  // Transfers are reused from read to read; entries are kept, not erased,
  // so that the data path allocates nothing once a transfer has been seen.
  std::unordered_map<libusb_transfer*, TRead> FReads;
  std::vector<pid_t> FThreads;
  int FInFlight = 0;
  std::uint64_t FSubmits = 0;
  Clock::time_point FLast = Clock::now();
  double FReadSeconds = 0;
  double FIdleSeconds = 0;
};

}  // namespace

// Every libusb_submit_transfer of this process, the library's included (the
// build compiles with hidden visibility; this one must be seen from outside).
extern "C" __attribute__((visibility("default"))) int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* T) {
  return TFlightMeter::Get().Submit(T);
}

namespace {

// CPU time of a thread of this process in ns.
std::uint64_t ThreadCpuNs(pid_t Tid) {
  std::ifstream Stat("/proc/self/task/" + std::to_string(Tid) + "/schedstat");
  std::uint64_t Ns = 0;
  if (!(Stat >> Ns)) throw std::runtime_error("no schedstat for thread " + std::to_string(Tid));
  return Ns;
}

std::uint64_t ThreadsCpuNs(const std::vector<pid_t>& Tids) {
  std::uint64_t Ns = 0;
  for (pid_t Tid : Tids) Ns += ThreadCpuNs(Tid);
  return Ns;
}

// What one reading measured over its timed part.
struct TReading {
  double Rate = 0;            // MB/s
  double InFlight = 0;        // mean bulk reads in flight
  double Idle = 0;            // share of the time with none in flight
  double ReaderCpu = 0;       // ms per MB, the threads that handled the reads
  double ConsumerCpu = 0;     // ms per MB, the caller of nq_getpipe_ex (library only)
  bool Counted = false;       // its submits were seen by the meter
  std::string Warning;
};

// The timed part of a reading: started once the warm-up is done, when the
// threads reading are known.
class TTimedPart {
 public:
  TTimedPart(std::vector<pid_t> Readers, std::vector<pid_t> Consumers)
      : FReaders(std::move(Readers)), FConsumers(std::move(Consumers)) {
    FReaderNs = ThreadsCpuNs(FReaders);
    FConsumerNs = ThreadsCpuNs(FConsumers);
    FStart = TFlightMeter::Get().Sample();
  }

  TReading Finish(std::uint64_t Bytes) const {
    const TFlightMeter::TSample End = TFlightMeter::Get().Sample();
    TReading R;
    const double Seconds = std::chrono::duration<double>(End.At - FStart.At).count();
    const double Megabytes = static_cast<double>(Bytes) / kMegabyte;
    R.Rate = Megabytes / Seconds;
    R.InFlight = (End.ReadSeconds - FStart.ReadSeconds) / Seconds;
    R.Idle = (End.IdleSeconds - FStart.IdleSeconds) / Seconds;
    R.Counted = End.Submits > FStart.Submits;
    R.ReaderCpu = static_cast<double>(ThreadsCpuNs(FReaders) - FReaderNs) / 1e6 / Megabytes;
    R.ConsumerCpu = static_cast<double>(ThreadsCpuNs(FConsumers) - FConsumerNs) / 1e6 / Megabytes;
    return R;
  }

 private:
  std::vector<pid_t> FReaders;
  std::vector<pid_t> FConsumers;
  std::uint64_t FReaderNs = 0;
  std::uint64_t FConsumerNs = 0;
  TFlightMeter::TSample FStart;
};

// ---------------------------------------------------------------------------

struct Options {
  int rounds = 7;
  std::uint64_t megabytes = 32;  // MiB timed per reading
  std::vector<std::uint32_t> packets{4096, 16384, 65536};
  std::size_t gadgetQueue = 8;   // 64 KiB writes the module keeps queued
  bool sync = true;
};

[[noreturn]] void Usage(const char* Why) {
  std::fprintf(stderr,
               "vm_stream_bench: %s\nusage: vm_stream_bench [--rounds R] [--megabytes M] "
               "[--packets 4096,16384,65536] [--gadget-queue Q] [--no-sync]\n",
               Why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options O;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--no-sync") {
      O.sync = false;
      continue;
    }
    if (I + 1 >= argc) Usage(("no value after " + Arg).c_str());
    const std::string Value = argv[++I];
    const long Number = std::strtol(Value.c_str(), nullptr, 10);
    if (Arg == "--rounds") {
      O.rounds = static_cast<int>(Number);
    } else if (Arg == "--megabytes") {
      O.megabytes = static_cast<std::uint64_t>(Number);
    } else if (Arg == "--gadget-queue") {
      O.gadgetQueue = static_cast<std::size_t>(Number);
    } else if (Arg == "--packets") {
      O.packets.clear();
      std::istringstream List(Value);
      for (std::string Item; std::getline(List, Item, ',');) {
        O.packets.push_back(static_cast<std::uint32_t>(std::strtoul(Item.c_str(), nullptr, 10)));
      }
    } else {
      Usage(("unknown option " + Arg).c_str());
    }
    if (Number <= 0 && Arg != "--packets") Usage(("not a positive number: " + Value).c_str());
  }
  for (std::uint32_t P : O.packets) {
    if (P == 0 || P % 512 != 0 || P > kHostRead) Usage("packets are multiples of 512 up to 65536");
  }
  return O;
}

std::string Env(const char* Name) {
  const char* Value = std::getenv(Name);
  if (Value == nullptr) throw std::runtime_error(std::string("runs only inside the machine of tests/vm/run-vm.sh (") +
                                                Name + " is not set)");
  return Value;
}

std::string LoadAverage() {
  std::ifstream File("/proc/loadavg");
  std::string Line;
  std::getline(File, Line);
  return Line;
}

template <class TReady>
bool WaitFor(TReady&& Ready) {
  const Clock::time_point Limit = Clock::now() + kPlugPatience;
  while (!Ready()) {
    if (Clock::now() >= Limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The readers. Each reads Warmup bytes, then times Timed bytes.

TReading LibraryReading(std::uint32_t Packet, std::uint64_t Warmup, std::uint64_t Timed) {
  void* Handle = nullptr;
  if (!WaitFor([&] { return nq_enumdevices() >= 1; })) throw std::runtime_error("the library finds no module");
  (void)TFlightMeter::Get().TakeCompletingThreads();
  if (nq_opendevicebyindex_ex(0, kPipeSize, Packet, &Handle) != NQ_OK) {
    throw std::runtime_error("the library does not open the module");
  }
  std::vector<std::uint8_t> Buffer(kHostRead);
  const auto Take = [&](std::uint64_t Bytes) {
    for (std::uint64_t Done = 0; Done < Bytes; Done += kHostRead) {
      std::uint32_t Got = 0;
      if (nq_getpipe_ex(Handle, Buffer.data(), kHostRead, &Got) != NQ_OK || Got != kHostRead) {
        throw std::runtime_error("nq_getpipe_ex failed");
      }
    }
  };
  Take(Warmup);
  const pid_t Consumer = gettid();
  const std::vector<pid_t> Readers = TFlightMeter::Get().TakeCompletingThreads();
  const TTimedPart Part(Readers, {Consumer});
  Take(Timed);
  TReading R = Part.Finish(Timed);
  const std::vector<pid_t> Late = TFlightMeter::Get().TakeCompletingThreads();
  if (Readers.size() != 1 || Readers[0] == Consumer ||
      std::any_of(Late.begin(), Late.end(), [&](pid_t T) { return T != Readers[0]; })) {
    R.Warning = "the library's reads did not all complete on one reader thread of its own";
  }
  if (nq_closedevice_ex(Handle) != NQ_OK) throw std::runtime_error("nq_closedevice_ex failed");
  return R;
}

// The module opened and claimed through a libusb context of its own.
class BareDevice {
 public:
  BareDevice() {
    if (libusb_init(&Context) != 0) throw std::runtime_error("libusb_init failed");
    const bool Opened = WaitFor([&] {
      if (Handle == nullptr) {
        Handle = libusb_open_device_with_vid_pid(Context, emu::kModuleVendorId, emu::kModuleProductId);
      }
      return Handle != nullptr && libusb_claim_interface(Handle, 0) == 0;
    });
    if (!Opened) throw std::runtime_error("libusb does not open and claim the module");
  }
  ~BareDevice() {
    if (Handle != nullptr) {
      libusb_release_interface(Handle, 0);
      libusb_close(Handle);
    }
    libusb_exit(Context);
  }
  BareDevice(const BareDevice&) = delete;
  BareDevice& operator=(const BareDevice&) = delete;

  libusb_context* Context = nullptr;
  libusb_device_handle* Handle = nullptr;
};

TReading SyncReading(std::uint32_t Packet, std::uint64_t Warmup, std::uint64_t Timed) {
  BareDevice Device;
  std::vector<std::uint8_t> Buffer(Packet);
  const auto Take = [&](std::uint64_t Bytes) {
    for (std::uint64_t Done = 0; Done < Bytes;) {
      int Got = 0;
      const int Status = libusb_bulk_transfer(Device.Handle, kEndpoint, Buffer.data(), static_cast<int>(Packet),
                                              &Got, kTimeoutMs);
      if (Status != 0) throw std::runtime_error(std::string("libusb_bulk_transfer: ") + libusb_error_name(Status));
      Done += static_cast<std::uint64_t>(Got);
    }
  };
  Take(Warmup);
  const TTimedPart Part({gettid()}, {});
  Take(Timed);
  return Part.Finish(Timed);
}

// N transfers queued; each completion counts its bytes and resubmits the
// transfer while the reading wants more.
class AsyncReader {
 public:
  AsyncReader(BareDevice& Device, std::uint32_t Packet, int Count) : FDevice(Device) {
    FQueued.assign(static_cast<std::size_t>(Count), false);
    FBuffers.reserve(static_cast<std::size_t>(Count));
    for (int I = 0; I < Count; ++I) {
      libusb_transfer* T = libusb_alloc_transfer(0);
      if (T == nullptr) throw std::runtime_error("libusb_alloc_transfer failed");
      FBuffers.emplace_back(Packet);
      libusb_fill_bulk_transfer(T, Device.Handle, kEndpoint, FBuffers.back().data(), static_cast<int>(Packet),
                                &AsyncReader::Completed, this, kTimeoutMs);
      FTransfers.push_back(T);
    }
  }
  ~AsyncReader() {
    for (libusb_transfer* T : FTransfers) libusb_free_transfer(T);
  }
  AsyncReader(const AsyncReader&) = delete;
  AsyncReader& operator=(const AsyncReader&) = delete;

  // Reads until Bytes more arrived; the transfers still queued then are
  // left to complete within the next call (or Drain).
  void Take(std::uint64_t Bytes) {
    FReceived = 0;
    FWanted = Bytes;
    for (std::size_t I = 0; I < FTransfers.size(); ++I) {
      if (!FQueued[I]) Submit(I);
    }
    while (FReceived < FWanted) Handle();
  }

  void Drain() {
    FWanted = 0;
    while (std::count(FQueued.begin(), FQueued.end(), true) > 0) Handle();
  }

 private:
  static void LIBUSB_CALL Completed(libusb_transfer* T) {
    auto* Self = static_cast<AsyncReader*>(T->user_data);
    const auto I = static_cast<std::size_t>(std::find(Self->FTransfers.begin(), Self->FTransfers.end(), T) -
                                            Self->FTransfers.begin());
    Self->FQueued[I] = false;
    if (T->status != LIBUSB_TRANSFER_COMPLETED) {
      Self->FFailed = T->status;
      return;
    }
    Self->FReceived += static_cast<std::uint64_t>(T->actual_length);
    if (Self->FReceived < Self->FWanted) Self->Submit(I);
  }

  void Submit(std::size_t I) {
    if (libusb_submit_transfer(FTransfers[I]) != 0) throw std::runtime_error("libusb_submit_transfer failed");
    FQueued[I] = true;
  }

  void Handle() {
    if (libusb_handle_events(FDevice.Context) != 0) throw std::runtime_error("libusb_handle_events failed");
    if (FFailed != LIBUSB_TRANSFER_COMPLETED) {
      throw std::runtime_error(std::string("bulk transfer: ") + libusb_error_name(FFailed));
    }
  }

  BareDevice& FDevice;
  std::vector<std::vector<std::uint8_t>> FBuffers;
  std::vector<libusb_transfer*> FTransfers;
  std::vector<bool> FQueued;
  std::uint64_t FReceived = 0;
  std::uint64_t FWanted = 0;
  int FFailed = LIBUSB_TRANSFER_COMPLETED;
};

TReading AsyncReading(std::uint32_t Packet, int Transfers, std::uint64_t Warmup, std::uint64_t Timed) {
  BareDevice Device;
  AsyncReader Reader(Device, Packet, Transfers);
  Reader.Take(Warmup);
  const TTimedPart Part({gettid()}, {});
  Reader.Take(Timed);
  TReading R = Part.Finish(Timed);
  Reader.Drain();
  return R;
}

// ---------------------------------------------------------------------------
// Rounds and figures.

struct TSpread {
  double Median = 0, Low = 0, High = 0;
};

TSpread Spread(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  const std::size_t Mid = Values.size() / 2;
  const double Median = Values.size() % 2 == 1 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
  return {Median, Values.front(), Values.back()};
}

// A bare reader of the comparison: sync (Transfers 0) or async(Transfers).
struct TBareReader {
  std::string Name;
  int Transfers = 0;
  std::vector<TReading> Readings;  // one per round
};

// The per-round ratios Of(round) over the rounds of Count readings.
template <class TOf>
TSpread RoundRatios(std::size_t Count, TOf&& Of) {
  std::vector<double> Ratios;
  for (std::size_t Round = 0; Round < Count; ++Round) Ratios.push_back(Of(Round));
  return Spread(Ratios);
}

void PrintRow(const char* Name, const std::vector<TReading>& Readings, const TSpread* LibraryOver) {
  std::vector<double> Rates, InFlight, Idle, Reader, Consumer;
  for (const TReading& R : Readings) {
    Rates.push_back(R.Rate);
    InFlight.push_back(R.InFlight);
    Idle.push_back(R.Idle);
    Reader.push_back(R.ReaderCpu);
    Consumer.push_back(R.ConsumerCpu);
  }
  const bool Counted = std::all_of(Readings.begin(), Readings.end(), [](const TReading& R) { return R.Counted; });
  char Ratio[48] = "-";
  if (LibraryOver != nullptr) {
    std::snprintf(Ratio, sizeof Ratio, "%5.2f (%4.2f-%4.2f)", LibraryOver->Median, LibraryOver->Low,
                  LibraryOver->High);
  }
  char Flight[48] = "        -       -";
  if (Counted) {
    std::snprintf(Flight, sizeof Flight, "%9.2f %6.1f%%", Spread(InFlight).Median, 100 * Spread(Idle).Median);
  }
  std::printf("    %-10s %7.1f  %-17s  %s  %7.2f", Name, Spread(Rates).Median, Ratio, Flight, Spread(Reader).Median);
  if (Spread(Consumer).High > 0) std::printf("  (+ consumer %.2f)", Spread(Consumer).Median);
  std::printf("\n");
}

bool Target(const char* What, const TSpread& Ratio, bool Met) {
  std::printf("  target: %s: %.2f (%.2f-%.2f) %s\n", What, Ratio.Median, Ratio.Low, Ratio.High,
              Met ? "met" : "MISSED");
  return Met;
}

int Run(const Options& O) {
  const std::string Ffs = Env("ORVENA_VM_FFS");
  const std::string Gadget = Env("ORVENA_VM_GADGET");
  const std::string Udc = Env("ORVENA_VM_UDC");

  auto Model = std::make_shared<emu::ModuleModel>(emu::Identity{}, 0x5EED);
  Model->setFastMode(true);  // the module costs next to nothing
  emu::FunctionFsOptions FfsOptions;
  FfsOptions.streamWritesInFlight = O.gadgetQueue;
  emu::FunctionFsDevice Module(Model, Ffs, FfsOptions);
  Module.start();
  emu::bindGadget(Gadget, Udc);
  if (!Module.waitEnabled(kPlugPatience)) throw std::runtime_error("the host did not configure the module");

  const std::uint64_t Timed = O.megabytes << 20;
  const std::uint64_t Warmup = std::max<std::uint64_t>(Timed / 16, 1u << 20);
  std::printf("vm_stream_bench: %ld processors, load average %s (the emulated machine's own)\n",
              sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
  std::printf("vm_stream_bench: %d rounds of %llu MiB per reader and packet size; the module keeps %zu writes of 64 "
              "KiB queued; library pipe %u MiB, reads of %u KiB\n",
              O.rounds, static_cast<unsigned long long>(O.megabytes), O.gadgetQueue, kPipeSize >> 20,
              kHostRead >> 10);
  std::fflush(stdout);

  bool AllMet = true;
  for (std::uint32_t Packet : O.packets) {
    Model->setWord(emu::vr::kGetPacketLength, Packet);
    const int Depth = static_cast<int>(LibraryQueuedReads(Packet));
    std::vector<TBareReader> Bare;
    if (O.sync) Bare.push_back({"sync", 0, {}});
    for (int N : {4, 8, Depth}) {
      if (std::none_of(Bare.begin(), Bare.end(), [&](const TBareReader& B) { return B.Transfers == N; })) {
        Bare.push_back({"async(" + std::to_string(N) + ")", N, {}});
      }
    }
    const auto BareWith = [&](int N) -> const TBareReader& {
      return *std::find_if(Bare.begin(), Bare.end(), [&](const TBareReader& B) { return B.Transfers == N; });
    };
    std::vector<TReading> Library;
    const int Readers = static_cast<int>(Bare.size()) + 1;
    for (int Round = 0; Round < O.rounds; ++Round) {
      for (int Turn = 0; Turn < Readers; ++Turn) {
        const int Which = (Round + Turn) % Readers;
        if (Which == 0) {
          Library.push_back(LibraryReading(Packet, Warmup, Timed));
          if (!Library.back().Warning.empty()) std::printf("  warning: %s\n", Library.back().Warning.c_str());
          continue;
        }
        TBareReader& B = Bare[static_cast<std::size_t>(Which - 1)];
        B.Readings.push_back(B.Transfers == 0 ? SyncReading(Packet, Warmup, Timed)
                                              : AsyncReading(Packet, B.Transfers, Warmup, Timed));
      }
      std::printf("  %2u KiB round %d: library %6.1f", Packet >> 10, Round + 1, Library.back().Rate);
      for (const TBareReader& B : Bare) std::printf("  %s %6.1f", B.Name.c_str(), B.Readings.back().Rate);
      std::printf(" MB/s\n");
      std::fflush(stdout);
    }

    const std::size_t Rounds = Library.size();
    const auto LibraryOver = [&](const TBareReader& B) {
      return RoundRatios(Rounds, [&](std::size_t R) { return Library[R].Rate / B.Readings[R].Rate; });
    };
    std::printf("%2u KiB packets, library depth %d, medians of %zu rounds (library/reader: per-round ratios, "
                "lowest-highest):\n",
                Packet >> 10, Depth, Rounds);
    std::printf("    %-10s %7s  %-17s  %9s %7s  %s\n", "reader", "MB/s", "library/reader", "in flight", "none",
                "reader CPU ms/MB");
    PrintRow("library", Library, nullptr);
    for (const TBareReader& B : Bare) {
      const TSpread Ratio = LibraryOver(B);
      PrintRow(B.Name.c_str(), B.Readings, &Ratio);
    }

    const TBareReader& Async4 = BareWith(4);
    const TBareReader& Async8 = BareWith(8);
    const TSpread OverBetter = RoundRatios(Rounds, [&](std::size_t R) {
      return Library[R].Rate / std::max(Async4.Readings[R].Rate, Async8.Readings[R].Rate);
    });
    AllMet &= Target("library >= 0.9 of the better of async(4) and async(8)", OverBetter, OverBetter.Median >= 0.9);
    const TSpread OverDepth = LibraryOver(BareWith(Depth));
    AllMet &= Target(("library >= 0.9 of async(" + std::to_string(Depth) + "), its own depth").c_str(), OverDepth,
                     OverDepth.Median >= 0.9);
    const TSpread Cpu =
        RoundRatios(Rounds, [&](std::size_t R) { return Library[R].ReaderCpu / Async4.Readings[R].ReaderCpu; });
    AllMet &= Target("library reader CPU/MB <= async(4)'s (ratio)", Cpu, Cpu.Median <= 1.0);
    if (O.sync && Packet == 16384) {
      const TSpread OverSync = LibraryOver(Bare.front());
      AllMet &= Target("library >= 2x sync at 16 KiB", OverSync, OverSync.Median >= 2.0);
    }
    std::fflush(stdout);
  }
  std::printf("vm_stream_bench: %s; load average now %s\n", AllMet ? "every target met" : "some targets MISSED",
              LoadAverage().c_str());

  (void)nq_shutdown();
  emu::unbindGadget(Gadget);
  Module.waitUnbound(kPlugPatience);
  Module.stop();
  return 0;  // a benchmark: the figures are the result, not the exit status
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const std::exception& E) {
    std::fprintf(stderr, "vm_stream_bench: %s\n", E.what());
    return 1;
  }
}
