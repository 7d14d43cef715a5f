// Stress through the real libusb: three modules emulated on a umockdev bus
// stream at once while other threads of each session send control requests
// to them, enumerations run beside the streams, sessions end by close while
// data flows, and the modules are unplugged and plugged in again under it
// all. The modules' data pause now and then, so that queued reads wait for
// data and the data that follow must fill them in order, and one module
// sends short packets. Every streamed byte and every status is checked.
//
// Usage (under umockdev-wrapper): orvena_libusb_stress [seconds]  (default 5)
// Exit status 0 when nothing went wrong.
//
// The open takes the module at the cached list's position in libusb's list
// of the moment, so a module plugged or unplugged between an enumeration and
// an open could make the open take another module. The bus controller
// therefore changes the bus only while no session is between its
// enumeration and its open, and waits until libusb's list shows the change.
//
// The run is paced by what the modules do, not by the clock alone: a module
// is unplugged only once it has streamed since it was last plugged in, and
// the run ends only once every module has streamed since its last replug.
// Opens are slow beside streams (an enumeration reads the texts of the
// modules not open, and each of those control transfers waits while libusb
// reaps the emulated stream), so a module may otherwise lose its only
// session to an unplug before its first chunk, on a loaded machine or under
// a sanitizer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/nq_constants.h"
#include "core/nq_errors.h"
#include "module_model.h"
#include "orvena.h"
#include "umockdev_bus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kModules = 3;
constexpr int kControlThreadsPerSession = 2;
constexpr std::uint32_t kPacketLength = 16384;
constexpr std::uint32_t kPipeSize = 1u << 20;
constexpr std::uint32_t kChunk = 65536;
constexpr std::uint64_t kSessionBytes = 4u << 20;  // a session closes after this much
constexpr std::uint32_t kControlTimeoutMs = 2000;
constexpr std::uint32_t kLibUsbNoDevice = static_cast<std::uint32_t>(-4);
constexpr auto kBusChangeBound = 30s;
// How long a plugged module may take to deliver its first chunk (a hang).
constexpr auto kFirstChunkBound = 120s;
constexpr int kCloseAttempts = 30;
// The module whose packets end short, and their length.
constexpr int kShortPacketModule = 2;
constexpr std::size_t kShortPacket = 5000;

std::atomic<int> Failures{0};
std::mutex PrintLock;

template <typename... TArgs>
void Fail(const char* Format, TArgs... Args) {
  Failures.fetch_add(1);
  std::lock_guard<std::mutex> Guard(PrintLock);
  std::fprintf(stderr, "FAIL: ");
  std::fprintf(stderr, Format, Args...);
  std::fputc('\n', stderr);
}

struct Module {
  std::string Serial;
  std::shared_ptr<emu::ModuleModel> Model;
  emu::UmockdevBus::DeviceId Id = 0;
  std::atomic<std::uint64_t> Bytes{0};
  std::atomic<std::uint64_t> Sessions{0};
  std::atomic<std::uint64_t> Lost{0};
  std::atomic<std::uint64_t> ControlCalls{0};
  // Times the module was plugged in (1 for the first time), and the last of
  // those in which a session of it delivered a chunk; both under
  // Shared::StreamedLock.
  std::uint64_t Plugged = 1;
  std::uint64_t StreamedIn = 0;
};

struct Shared {
  std::atomic<bool> Stop{false};
  // Held shared from an enumeration to the open that follows it, exclusively
  // by the bus controller while it changes the bus.
  std::shared_mutex BusChange;
  // Taken to get BusChange either way: the bus controller holds it while it
  // waits for the sessions inside to leave, so that sessions arriving later
  // queue behind it. (The shared mutex lets new shared holders overtake a
  // waiting exclusive one: opens that keep overlapping would hold the bus
  // controller off.)
  std::mutex BusTurn;
  // Device nodes are opened and closed one at a time (opens, closes and the
  // enumerations, which open the modules not in use to read their texts):
  // umockdev's preload library, which turns a node's open() into a socket,
  // at times loses track of one when threads open and close nodes at once,
  // leaving a connection nobody uses and a descriptor that answers no
  // request. The transfers, which this program is about, stay concurrent.
  std::mutex NodeOpens;
  Module Modules[kModules];
  std::mutex StreamedLock;
  std::condition_variable Streamed;
};

std::shared_lock<std::shared_mutex> LockBusStable(Shared& S) {
  std::shared_lock<std::shared_mutex> Guard(S.BusChange, std::defer_lock);
  const std::lock_guard<std::mutex> Turn(S.BusTurn);
  Guard.lock();
  return Guard;
}

std::unique_lock<std::shared_mutex> LockBusForChange(Shared& S) {
  std::unique_lock<std::shared_mutex> Guard(S.BusChange, std::defer_lock);
  const std::lock_guard<std::mutex> Turn(S.BusTurn);
  Guard.lock();
  return Guard;
}

// Waits until the module has streamed since it was last plugged in; a
// failure when it does not.
bool WaitUntilStreamed(Shared& S, const Module& M) {
  std::unique_lock<std::mutex> Guard(S.StreamedLock);
  if (S.Streamed.wait_for(Guard, kFirstChunkBound, [&M] { return M.StreamedIn == M.Plugged; })) return true;
  Guard.unlock();
  Fail("%s streamed nothing since it was plugged in", M.Serial.c_str());
  return false;
}

// Requests of one control thread: a register write and its read-back. Each
// thread has its own register, so a read-back that succeeds must match.
void ControlLoop(void* Handle, Module& M, int Which, const std::atomic<bool>& SessionOver) {
  std::uint32_t Round = 0;
  while (!SessionOver.load()) {
    ++Round;
    std::uint32_t Set = 0;
    std::uint32_t Get = 0;
    bool Match = true;
    if (Which == 0) {
      const auto Gain = static_cast<std::uint8_t>(Round);
      std::uint8_t Back = 0;
      Set = nq_setadcgain_ex(Handle, LC_I2C_ADDR, Gain, kControlTimeoutMs);
      Get = nq_getadcgain_ex(Handle, LC_I2C_ADDR, &Back, kControlTimeoutMs);
      Match = Back == Gain;
    } else {
      const auto Offset = static_cast<std::uint16_t>(Round * 7);
      std::uint16_t Back = 0;
      Set = nq_setadcoffset_ex(Handle, LC_I2C_ADDR, Offset, kControlTimeoutMs);
      Get = nq_getadcoffset_ex(Handle, LC_I2C_ADDR, &Back, kControlTimeoutMs);
      Match = Back == Offset;
    }
    M.ControlCalls.fetch_add(2);
    for (const std::uint32_t R : {Set, Get}) {
      if (R != NQ_OK && R != kLibUsbNoDevice) {
        Fail("%s: control request returned %d", M.Serial.c_str(), static_cast<int>(R));
      }
    }
    if (Set == NQ_OK && Get == NQ_OK && !Match) Fail("%s: register read back wrong", M.Serial.c_str());
    if (Set == kLibUsbNoDevice || Get == kLibUsbNoDevice) {
      // Gone: the session ends once its reader sees it too.
      std::this_thread::sleep_for(1ms);
    }
  }
}

// Opens the module under a stable bus; nullptr when it is not there now.
// PluggedAt: the plug-in the open found the module in.
void* OpenModule(Shared& S, Module& M, std::uint64_t& StartOffset, std::uint64_t& PluggedAt) {
  const std::shared_lock<std::shared_mutex> Guard = LockBusStable(S);
  const std::lock_guard<std::mutex> Nodes(S.NodeOpens);
  const std::int32_t Count = nq_enumdevices();
  if (Count < 0) {
    Fail("enumeration returned %d", Count);
    return nullptr;
  }
  // No reader of this module runs now: the stream goes on from here.
  StartOffset = M.Model->streamOffset();
  {
    const std::lock_guard<std::mutex> Streamed(S.StreamedLock);
    PluggedAt = M.Plugged;
  }
  void* Handle = nullptr;
  const std::uint32_t R = nq_opendevicebyserial_ex(M.Serial.c_str(), kPipeSize, kPacketLength, &Handle);
  if (R == NQ_OK) return Handle;
  if (R != NQ_ERR_SERIAL_NUM_NOT_FOUND) Fail("%s: open returned %d", M.Serial.c_str(), static_cast<int>(R));
  return nullptr;
}

// Sessions of one module, one after the other, until the stop.
void SessionLoop(Shared& S, Module& M) {
  std::vector<std::uint8_t> Chunk(kChunk);
  while (!S.Stop.load()) {
    std::uint64_t StartOffset = 0;
    std::uint64_t PluggedAt = 0;
    void* Handle = OpenModule(S, M, StartOffset, PluggedAt);
    if (Handle == nullptr) {
      std::this_thread::sleep_for(5ms);  // unplugged: ask again soon
      continue;
    }
    M.Sessions.fetch_add(1);
    std::atomic<bool> SessionOver{false};
    std::vector<std::thread> Controls;
    for (int I = 0; I < kControlThreadsPerSession; ++I) {
      Controls.emplace_back(ControlLoop, Handle, std::ref(M), I, std::cref(SessionOver));
    }

    emu::StreamVerifier Verifier(M.Model->streamSeed(), StartOffset);
    std::uint64_t Taken = 0;
    while (!S.Stop.load() && Taken < kSessionBytes) {
      std::uint32_t Read = 0;
      const std::uint32_t R = nq_getpipe_ex(Handle, Chunk.data(), kChunk, &Read);
      if (R == kLibUsbNoDevice) {
        M.Lost.fetch_add(1);
        break;
      }
      if (R != NQ_OK || Read != kChunk) {
        Fail("%s: pipe read returned %d with %u bytes", M.Serial.c_str(), static_cast<int>(R), Read);
        break;
      }
      if (!Verifier.feed(Chunk)) {
        Fail("%s: stream wrong: %s", M.Serial.c_str(), Verifier.error().c_str());
        break;
      }
      if (Taken == 0) {
        {
          const std::lock_guard<std::mutex> Streamed(S.StreamedLock);
          M.StreamedIn = std::max(M.StreamedIn, PluggedAt);
        }
        S.Streamed.notify_all();
      }
      Taken += Read;
      M.Bytes.fetch_add(Read);
      (void)nq_getfps_ex(Handle);
    }

    SessionOver.store(true);
    for (std::thread& T : Controls) T.join();
    // A close that gives up with NQ_ERR_TIMEOUT (a slow machine) is
    // repeated, as a host would.
    const std::lock_guard<std::mutex> Nodes(S.NodeOpens);
    std::uint32_t R = NQ_ERR_TIMEOUT;
    for (int Attempt = 0; Attempt < kCloseAttempts && R == NQ_ERR_TIMEOUT; ++Attempt) {
      R = nq_closedevice_ex(Handle);
    }
    if (R != NQ_OK) Fail("%s: close returned %d", M.Serial.c_str(), static_cast<int>(R));
  }
}

// Waits until libusb lists Expected modules.
bool WaitForModuleCount(Shared& S, std::int32_t Expected) {
  const auto Deadline = Clock::now() + kBusChangeBound;
  const auto Listed = [&S] {
    const std::lock_guard<std::mutex> Nodes(S.NodeOpens);
    return nq_enumdevices();
  };
  while (Listed() != Expected) {
    if (Clock::now() > Deadline) return false;
    std::this_thread::sleep_for(10ms);  // libusb learns of the change on its own thread
  }
  return true;
}

emu::Identity ModuleIdentity(const std::string& Serial) {
  emu::Identity Id;
  Id.manufacturer = "Orvena Labs";
  Id.product = "Camera Module";
  Id.serial = Serial;
  return Id;
}

}  // namespace

int main(int argc, char** argv) {
  const int Seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (Seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }

  emu::UmockdevBus Bus;  // before the library starts libusb
  if (!Bus.inMockEnvironment()) {
    std::fprintf(stderr, "run this program under umockdev-wrapper\n");
    return 2;
  }
  Shared S;
  for (int I = 0; I < kModules; ++I) {
    Module& M = S.Modules[I];
    M.Serial = "LS-" + std::to_string(I);
    M.Model = std::make_shared<emu::ModuleModel>(ModuleIdentity(M.Serial), 100 + I);
    emu::DeviceOptions Options;
    Options.bus = static_cast<std::uint8_t>(1 + I % 2);
    Options.kernelDriverBound = I == 1;
    M.Id = Bus.addModule(M.Model, Options);
    if (I == kShortPacketModule) M.Model->setBulkMaxChunk(kShortPacket);
  }

  std::vector<std::thread> Sessions;
  for (Module& M : S.Modules) Sessions.emplace_back(SessionLoop, std::ref(S), std::ref(M));
  // Pauses of one module's data after another, a few milliseconds each.
  std::thread Pauser([&S] {
    for (int Next = 0; !S.Stop.load(); Next = (Next + 1) % kModules) {
      emu::ModuleModel& Model = *S.Modules[Next].Model;
      Model.setStreaming(false);
      std::this_thread::sleep_for(2ms);
      Model.setStreaming(true);
      std::this_thread::sleep_for(5ms);
    }
  });

  // The bus controller: one module at a time leaves the bus for a moment.
  int Unplugs = 0;
  const auto End = Clock::now() + std::chrono::seconds(Seconds);
  for (int Next = 0; Clock::now() < End && Failures.load() == 0; Next = (Next + 1) % kModules) {
    std::this_thread::sleep_for(300ms);  // streaming undisturbed meanwhile
    Module& M = S.Modules[Next];
    if (!WaitUntilStreamed(S, M)) break;
    {
      const std::unique_lock<std::shared_mutex> Guard = LockBusForChange(S);
      Bus.unplug(M.Id);
      if (!WaitForModuleCount(S, kModules - 1)) Fail("libusb never saw %s leave", M.Serial.c_str());
    }
    ++Unplugs;
    std::this_thread::sleep_for(100ms);  // its session sees the loss and retries
    {
      const std::unique_lock<std::shared_mutex> Guard = LockBusForChange(S);
      Bus.replug(M.Id);
      {
        const std::lock_guard<std::mutex> Streamed(S.StreamedLock);
        ++M.Plugged;
      }
      if (!WaitForModuleCount(S, kModules)) Fail("libusb never saw %s return", M.Serial.c_str());
    }
  }
  // Every module streams again after its last replug before the end.
  for (const Module& M : S.Modules) {
    if (Failures.load() != 0 || !WaitUntilStreamed(S, M)) break;
  }

  S.Stop.store(true);
  Pauser.join();
  for (std::thread& T : Sessions) T.join();
  if (const std::uint32_t R = nq_shutdown(); R != NQ_OK) Fail("shutdown returned %d", static_cast<int>(R));
  for (const Module& M : S.Modules) {
    if (!Bus.waitForOpenHandles(M.Id, 0, kBusChangeBound)) Fail("%s: device node left open", M.Serial.c_str());
    if (M.Bytes.load() == 0) Fail("%s: nothing streamed", M.Serial.c_str());
  }

  std::printf("%d s, %d unplugs\n", Seconds, Unplugs);
  for (const Module& M : S.Modules) {
    std::printf("%s: %llu MiB in %llu sessions (%llu lost to unplugs), %llu control requests\n", M.Serial.c_str(),
                static_cast<unsigned long long>(M.Bytes.load() >> 20),
                static_cast<unsigned long long>(M.Sessions.load()), static_cast<unsigned long long>(M.Lost.load()),
                static_cast<unsigned long long>(M.ControlCalls.load()));
  }
  if (Failures.load() != 0) {
    std::printf("FAILED: %d problems\n", Failures.load());
    return 1;
  }
  std::printf("OK\n");
  return 0;
}
