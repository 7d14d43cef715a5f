// Sustained stream throughput on a real Linux USB stack, run by hand inside
// the emulated machine of tests/vm/run-vm.sh (dummy_hcd joined to a
// FunctionFS gadget that this process serves as the camera module):
//
//   library  nq_opendevicebyindex_ex, then nq_getpipe_ex in a loop
//   sync     a bare libusb reader: libusb_bulk_transfer, one at a time
//   async    a bare libusb reader keeping N bulk transfers queued,
//            resubmitting each from its completion
//
// at packets (transfer sizes) of 4, 16 and 64 KiB. The module side keeps
// several writes queued on its endpoint, so the host always finds data: what
// is measured is how busy each reader keeps the endpoint. The readers take
// turns within every round, so that a slow spell of the emulating machine
// does not fall on one alone; each reading opens the device, reads a warm-up,
// then times a fixed amount. The medians of the rounds are printed with the
// ratios and the targets.
//
//   run-vm.sh x86_64 <workdir> <this program> [--transfers N] [--rounds R]
//             [--megabytes M] [--packets 4096,16384,65536] [--gadget-queue Q]

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "functionfs_face.h"
#include "module_model.h"
#include "orvena.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned char kEndpoint = 0x81;
constexpr unsigned kTimeoutMs = 5000;
constexpr std::uint32_t kPipeSize = 4u << 20;
constexpr std::uint32_t kHostRead = 64u << 10;  // bytes the host takes per nq_getpipe_ex
constexpr auto kPlugPatience = 120s;

struct Options {
  int transfers = 4;        // queued transfers of the asynchronous reader
  int rounds = 5;
  std::uint64_t megabytes = 32;  // MiB timed per reading
  std::vector<std::uint32_t> packets{4096, 16384, 65536};
  std::size_t gadgetQueue = 8;   // 64 KiB writes the module keeps queued
};

[[noreturn]] void Usage(const char* Why) {
  std::fprintf(stderr,
               "vm_stream_bench: %s\nusage: vm_stream_bench [--transfers N] [--rounds R] [--megabytes M] "
               "[--packets 4096,16384,65536] [--gadget-queue Q]\n",
               Why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options O;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (I + 1 >= argc) Usage(("no value after " + Arg).c_str());
    const std::string Value = argv[++I];
    const long Number = std::strtol(Value.c_str(), nullptr, 10);
    if (Arg == "--transfers") {
      O.transfers = static_cast<int>(Number);
    } else if (Arg == "--rounds") {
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

double MegabytesPerSecond(std::uint64_t Bytes, Clock::duration Took) {
  return static_cast<double>(Bytes) / 1e6 / std::chrono::duration<double>(Took).count();
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  const std::size_t Mid = Values.size() / 2;
  return Values.size() % 2 == 1 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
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

double LibraryReading(std::uint32_t Packet, std::uint64_t Warmup, std::uint64_t Timed) {
  void* Handle = nullptr;
  if (!WaitFor([&] { return nq_enumdevices() >= 1; }) ||
      nq_opendevicebyindex_ex(0, kPipeSize, Packet, &Handle) != NQ_OK) {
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
  const Clock::time_point Start = Clock::now();
  Take(Timed);
  const double Rate = MegabytesPerSecond(Timed, Clock::now() - Start);
  if (nq_closedevice_ex(Handle) != NQ_OK) throw std::runtime_error("nq_closedevice_ex failed");
  return Rate;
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

double SyncReading(std::uint32_t Packet, std::uint64_t Warmup, std::uint64_t Timed) {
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
  const Clock::time_point Start = Clock::now();
  Take(Timed);
  return MegabytesPerSecond(Timed, Clock::now() - Start);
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

double AsyncReading(std::uint32_t Packet, int Transfers, std::uint64_t Warmup, std::uint64_t Timed) {
  BareDevice Device;
  AsyncReader Reader(Device, Packet, Transfers);
  Reader.Take(Warmup);
  const Clock::time_point Start = Clock::now();
  Reader.Take(Timed);
  const double Rate = MegabytesPerSecond(Timed, Clock::now() - Start);
  Reader.Drain();
  return Rate;
}

// ---------------------------------------------------------------------------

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
  std::printf("vm_stream_bench: %d rounds of %llu MiB per reader and packet size; %d transfers in flight for the "
              "asynchronous reader; the module keeps %zu writes of 64 KiB queued; library pipe %u MiB, reads of %u "
              "KiB\n",
              O.rounds, static_cast<unsigned long long>(O.megabytes), O.transfers, O.gadgetQueue, kPipeSize >> 20,
              kHostRead >> 10);
  std::fflush(stdout);

  bool AllMet = true;
  for (std::uint32_t Packet : O.packets) {
    Model->setWord(emu::vr::kGetPacketLength, Packet);
    std::vector<double> Library, Sync, Async;
    for (int Round = 0; Round < O.rounds; ++Round) {
      for (int Turn = 0; Turn < 3; ++Turn) {
        switch ((Round + Turn) % 3) {
          case 0: Library.push_back(LibraryReading(Packet, Warmup, Timed)); break;
          case 1: Sync.push_back(SyncReading(Packet, Warmup, Timed)); break;
          default: Async.push_back(AsyncReading(Packet, O.transfers, Warmup, Timed)); break;
        }
      }
      std::printf("  %2u KiB round %d: library %6.1f  sync %6.1f  async(%d) %6.1f MB/s\n", Packet >> 10, Round + 1,
                  Library.back(), Sync.back(), O.transfers, Async.back());
      std::fflush(stdout);
    }
    const double L = Median(Library);
    const double S = Median(Sync);
    const double A = Median(Async);
    std::printf("%2u KiB packets, medians: library %.1f MB/s, sync %.1f MB/s, async(%d) %.1f MB/s; library/async "
                "%.2f, library/sync %.2f, async/sync %.2f\n",
                Packet >> 10, L, S, O.transfers, A, L / A, L / S, A / S);
    const bool AsyncMet = L / A >= 0.9;
    std::printf("  target: library/async >= 0.9: %.2f %s\n", L / A, AsyncMet ? "met" : "MISSED");
    AllMet = AllMet && AsyncMet;
    if (Packet == 16384) {
      const bool SyncMet = L / S >= 2.0;
      std::printf("  target: library/sync >= 2 at 16 KiB: %.2f %s\n", L / S, SyncMet ? "met" : "MISSED");
      AllMet = AllMet && SyncMet;
    }
    std::fflush(stdout);
  }
  std::printf("vm_stream_bench: %s\n", AllMet ? "every target met" : "some targets MISSED");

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
