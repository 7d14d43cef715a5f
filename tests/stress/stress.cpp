// Stress run: for a given time, many host threads make random calls of every
// kind through the exported functions against three emulated modules that
// stream a known pattern, while a fault thread makes the modules misbehave
// and pulls and re-plugs them. The run fails when
//
//  - a call returns a status that its kind of call never returns;
//  - a byte read from a pipe is not the next byte of its module's stream
//    (lost, repeated or reordered data);
//  - a call does not come back within the hang limit (the watchdog ends the
//    run at once);
//  - after the final nq_shutdown a device record, a lease, a USB handle, a
//    reservation or a thread of the library is left.
//
// A call whose handle's state the caller knows for the whole call (an open
// slot that nothing closes meanwhile, the known default device in a checked
// phase, a handle never issued) is judged by the statuses that state allows,
// and every call's outputs by what the call writes on success and clears on
// failure.
//
// Usage: orvena_stress <seconds> [--seed=N] [--threads=N] [--hang-limit=S]
//
// Who may read which pipe. Bytes taken from a pipe can only be checked
// against the stream when the checker knows every reader of that pipe, so:
//
//  - A device opened in handle form lives in a slot. Its pipe is read, and
//    the handle closed, only by the thread that holds the slot's owner lock;
//    any thread may make any other call with the handle at any time, also
//    while it is being closed, also after (then with a stale handle).
//  - nq_shutdown frees every record. It runs with the lifecycle gate held
//    exclusively, and every open and every owner's use of a slot holds it
//    shared, so that no handle is reused behind a slot's back.
//  - The default device is read by the forms without a handle. The run
//    alternates between phases: in a checked phase the calls that change the
//    default device (the handle-less opens and close, enumeration, shutdown)
//    and the handle-less pipe reads take turns under one lock, so the checker
//    knows which module the default device is; in a racing phase they race
//    freely and nothing read from the default device is checked.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/nq_api_state.h"
#include "core/nq_device.h"
#include "emulated_bus.h"
#include "model_backend.h"
#include "module_model.h"
#include "orvena.h"
#include "stress/handle_exports.h"
#include "stress/status_sets.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using handle_exports::Args;
using handle_exports::Export;
using handle_exports::Outputs;
using status_sets::Allowed;
using status_sets::AllowedIn;
using status_sets::Family;
using status_sets::HandleState;

constexpr int kModules = 3;
constexpr int kSlots = 4;
constexpr std::uint32_t kAccessCode = 0x9F0E2CA7u;
constexpr std::uint32_t kMaxRead = 256 * 1024;
constexpr std::uint32_t kDefaultPipe = 1024 * 1024;
constexpr std::int32_t kNoDevice = -4;

std::int32_t Sgn(std::uint32_t Status) { return static_cast<std::int32_t>(Status); }

// ---------------------------------------------------------------------------
// Options and reporting

struct Options {
  double Seconds = 0;
  std::uint64_t Seed = 0;
  int Threads = 16;
  int HangLimitSeconds = 120;
};

std::atomic<bool> Stop{false};
std::atomic<int> FailureCount{0};
std::mutex ReportLock;

void Fail(const std::string& What) {
  std::lock_guard<std::mutex> Lock(ReportLock);
  if (FailureCount.fetch_add(1) < 25) std::fprintf(stderr, "FAILURE: %s\n", What.c_str());
  Stop = true;
}

std::string Describe(std::int32_t Status) { return std::to_string(Status) + " " + nq_geterrorstring(Status); }

// ---------------------------------------------------------------------------
// Figures

struct Figures {
  std::atomic<std::uint64_t> Calls{0};
  std::atomic<std::uint64_t> StrictCalls{0};
  std::atomic<std::uint64_t> BytesChecked{0};
  std::atomic<std::uint64_t> DefaultBytesChecked{0};
  std::atomic<std::uint64_t> BytesUnchecked{0};
  std::atomic<std::uint64_t> Opens{0};
  std::atomic<std::uint64_t> Closes{0};
  std::atomic<std::uint64_t> FailedCloses{0};
  std::atomic<std::uint64_t> Enumerations{0};
  std::atomic<std::uint64_t> Shutdowns{0};
  std::atomic<std::uint64_t> DeviceLosses{0};
  std::atomic<std::uint64_t> PhaseFlips{0};
  std::map<std::string, std::atomic<std::uint64_t>> Faults;
  std::mutex FaultsLock;

  void Fault(const std::string& Kind) {
    std::lock_guard<std::mutex> Lock(FaultsLock);
    ++Faults[Kind];
  }
  std::uint64_t FaultTotal() {
    std::lock_guard<std::mutex> Lock(FaultsLock);
    std::uint64_t Total = 0;
    for (auto& [Kind, Count] : Faults) Total += Count.load();
    return Total;
  }
};
Figures Fig;

// How the emulated bus's transfers fail: a stall (-9), an I/O error (-1), a
// module that is gone (-4, also every transfer of an unplugged one) and a
// timeout. A short reply is a success of the transfer.
bool EmulatedBusFailure(std::int32_t Status) {
  return Status == -1 || Status == kNoDevice || Status == -9 || Status == Sgn(NQ_ERR_TIMEOUT);
}

// Judges one result of a kind of call.
void Check(const char* Name, Family F, std::int32_t Status) {
  Fig.Calls.fetch_add(1, std::memory_order_relaxed);
  if (!Allowed(F, Status, EmulatedBusFailure)) Fail(std::string(Name) + " returned " + Describe(Status));
}

const char* StateName(HandleState State) {
  switch (State) {
    case HandleState::Open: return "an open handle";
    case HandleState::Closing: return "a handle left closing";
    case HandleState::Refused: return "a refused handle";
    default: return "a handle";
  }
}

// Judges one result of a call on a handle whose state is known, and its outputs.
void CheckIn(HandleState State, const Export& E, const Args& A, std::int32_t Status, const Outputs& O) {
  Fig.Calls.fetch_add(1, std::memory_order_relaxed);
  if (State != HandleState::Unknown) Fig.StrictCalls.fetch_add(1, std::memory_order_relaxed);
  if (!AllowedIn(State, E.Fam, Status, EmulatedBusFailure)) {
    Fail(std::string(E.Name) + " on " + StateName(State) + " returned " + Describe(Status));
  }
  if (const char* Problem = handle_exports::OutputProblem(E, A, Status, O)) {
    Fail(std::string(E.Name) + " returned " + Describe(Status) + ": " + Problem);
  }
  // A throughput is 0 for a handle that takes no lease.
  if (E.Fam == Family::Value && (State == HandleState::Closing || State == HandleState::Refused) && Status != 0) {
    Fail(std::string(E.Name) + " on " + StateName(State) + " returned " + std::to_string(Status));
  }
}

// ---------------------------------------------------------------------------
// Watchdog: every thread says what it is doing; a call that runs longer than
// the hang limit ends the run.

struct Activity {
  std::atomic<std::int64_t> Since{0};  // steady-clock ns at the start of the call, 0 when idle
  std::atomic<const char*> What{nullptr};
};
std::array<Activity, 64> Activities;
std::atomic<int> ActivityCount{0};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class InCall {
 public:
  InCall(Activity& A, const char* What) : A_(A) {
    A_.What.store(What, std::memory_order_relaxed);
    A_.Since.store(NowNs(), std::memory_order_release);
  }
  ~InCall() { A_.Since.store(0, std::memory_order_release); }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  Activity& A_;
};

Activity& NewActivity() { return Activities[static_cast<std::size_t>(ActivityCount.fetch_add(1))]; }

void Watchdog(const Options& O, const std::atomic<bool>& Done) {
  const std::int64_t Limit = std::int64_t{O.HangLimitSeconds} * 1'000'000'000;
  while (!Done.load()) {
    std::this_thread::sleep_for(100ms);
    const std::int64_t Now = NowNs();
    for (int I = 0; I < ActivityCount.load(); ++I) {
      const std::int64_t Since = Activities[static_cast<std::size_t>(I)].Since.load(std::memory_order_acquire);
      if (Since != 0 && Now - Since > Limit) {
        const char* What = Activities[static_cast<std::size_t>(I)].What.load();
        std::fprintf(stderr, "HANG: thread %d has been in \"%s\" for more than %d s\n", I,
                     What != nullptr ? What : "?", O.HangLimitSeconds);
        for (int J = 0; J < ActivityCount.load(); ++J) {
          const std::int64_t S2 = Activities[static_cast<std::size_t>(J)].Since.load();
          const char* W2 = Activities[static_cast<std::size_t>(J)].What.load();
          if (S2 != 0) {
            std::fprintf(stderr, "  thread %d: \"%s\" for %lld ms\n", J, W2 != nullptr ? W2 : "?",
                         static_cast<long long>((Now - S2) / 1'000'000));
          }
        }
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A shared lock that lets a waiting writer in before new readers (the
// standard one may starve the writer while readers keep coming).

class Gate {
 public:
  void lock_shared() {
    std::unique_lock<std::mutex> L(M_);
    Cv_.wait(L, [&] { return !Writer_ && WritersWaiting_ == 0; });
    ++Readers_;
  }
  // Never waits: false while a writer holds the gate or waits for it.
  bool try_lock_shared() {
    std::lock_guard<std::mutex> L(M_);
    if (Writer_ || WritersWaiting_ != 0) return false;
    ++Readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> L(M_);
    if (--Readers_ == 0) Cv_.notify_all();
  }
  void lock() {
    std::unique_lock<std::mutex> L(M_);
    ++WritersWaiting_;
    Cv_.wait(L, [&] { return !Writer_ && Readers_ == 0; });
    --WritersWaiting_;
    Writer_ = true;
  }
  void unlock() {
    std::lock_guard<std::mutex> L(M_);
    Writer_ = false;
    Cv_.notify_all();
  }

 private:
  std::mutex M_;
  std::condition_variable Cv_;
  int Readers_ = 0;
  int WritersWaiting_ = 0;
  bool Writer_ = false;
};

class SharedHold {
 public:
  explicit SharedHold(Gate& G) : G_(G) { G_.lock_shared(); }
  ~SharedHold() { G_.unlock_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  Gate& G_;
};

// ---------------------------------------------------------------------------
// Modules

struct Module {
  std::shared_ptr<emu::ModuleModel> Model;
  std::string Serial;
  std::uint8_t BusNumber = 0;
};
std::array<Module, kModules> Modules;

const Module* ModuleOf(const emu::ModuleModel* Model) {
  for (const Module& M : Modules) {
    if (M.Model.get() == Model) return &M;
  }
  return nullptr;
}

bool IsKnownString(const std::string& Text) {
  if (Text.empty()) return true;
  for (const Module& M : Modules) {
    const emu::Identity Id = M.Model->identity();
    if (Text == Id.manufacturer || Text == Id.product || Text == Id.serial) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Slots of devices opened in handle form, and the default device

Gate Lifecycle;

struct Slot {
  std::mutex Owner;
  std::atomic<void*> Handle{nullptr};  // published for everybody's calls; stale once closed
  // Held shared by a call that judges the handle by its known state, so that
  // the owner's open and close wait for it; exclusively by the owner while it
  // opens or closes the handle and records the outcome.
  Gate Guard;
  // Touched with Owner, Lifecycle (shared) and Guard held, or Lifecycle held
  // exclusively; read with Owner, or with Lifecycle and Guard shared.
  bool Closing = false;
  std::uint32_t PipeSize = 0;
  std::shared_ptr<emu::ModuleModel> Model;
  std::optional<emu::StreamVerifier> Verifier;

  void Clear() {
    Handle.store(nullptr);
    Closing = false;
    PipeSize = 0;
    Model.reset();
    Verifier.reset();
  }
};
std::array<Slot, kSlots> Slots;

Gate DefaultPhase;               // held shared by every default-device call, exclusively to flip the phase
std::atomic<bool> Racing{false};
std::mutex DefaultLock;          // in a checked phase: one default-device change or read at a time

struct DefaultKnowledge {
  bool Known = false;
  bool Absent = false;  // known to be none
  bool Closing = false;
  PNQDevice Record = nullptr;
  std::uint32_t PipeSize = 0;
  std::shared_ptr<emu::ModuleModel> Model;
  std::optional<emu::StreamVerifier> Verifier;
  void Forget() { *this = DefaultKnowledge{}; }
};
DefaultKnowledge Default;  // under DefaultLock, in a checked phase

// Held by every call that changes or reads the default device.
class DefaultScope {
 public:
  DefaultScope() : Phase_(DefaultPhase), Checked_(!Racing.load()) {
    if (Checked_) Lock_ = std::unique_lock<std::mutex>(DefaultLock);
  }
  bool Checked() const { return Checked_; }

 private:
  SharedHold Phase_;
  bool Checked_;
  std::unique_lock<std::mutex> Lock_;
};

// After a call that may have changed the default device, in a checked phase.
void LearnDefault(bool OpenedNew, const char* Name) {
  PNQDevice Record = DefaultDevice.load();
  if (OpenedNew) {
    if (Record == nullptr) {
      Fail(std::string(Name) + " succeeded but left no default device");
      Default.Forget();
      return;
    }
    const auto Stream = stress::EmulatedBus::Instance().StreamOf(Record->UsbHandle.load());
    if (!Stream) {
      Fail(std::string(Name) + ": the default device's USB handle is not one the bus opened");
      Default.Forget();
      return;
    }
    Default.Forget();
    Default.Known = true;
    Default.Record = Record;
    Default.Model = Stream->Model;
    Default.PipeSize = Record->PipeSize;
    Default.Verifier.emplace(Stream->Model->streamSeed(), Stream->StartOffset);
    return;
  }
  if (Record == nullptr) {
    Default.Forget();
    Default.Absent = true;
  } else if (!Default.Known || Record != Default.Record) {
    Default.Forget();
  } else {
    // A close of it that began and did not finish leaves it closing. Nothing
    // else changes the default device while DefaultLock is held.
    Default.Closing = Record->Closing.load();
  }
}

// The state of the default device as a checked phase knows it.
HandleState DefaultState() {
  if (Default.Absent) return HandleState::Refused;
  if (!Default.Known) return HandleState::Unknown;
  return Default.Closing ? HandleState::Closing : HandleState::Open;
}

// ---------------------------------------------------------------------------
// Per-thread state

struct Worker {
  int Index = 0;
  std::mt19937_64 Rng;
  Activity* Act = nullptr;
  std::vector<std::uint8_t> Buffer = std::vector<std::uint8_t>(kMaxRead);
  std::uint8_t Small[64] = {};

  std::uint32_t Below(std::uint32_t N) { return static_cast<std::uint32_t>(Rng() % N); }
  bool Chance(std::uint32_t Percent) { return Below(100) < Percent; }
  template <class T, std::size_t N>
  T Pick(const std::array<T, N>& Choices) {
    return Choices[Below(static_cast<std::uint32_t>(N))];
  }
};

// A pointer that was never issued, on a page that faults when read.
void* NeverIssued() {
  static void* Page = [] {
    void* P = mmap(nullptr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return P == MAP_FAILED ? nullptr : P;
  }();
  return Page;
}

Args RandomArgs(Worker& W) {
  Args A;
  A.Addr = W.Chance(80) ? 0xFE : static_cast<std::uint8_t>(W.Below(256));
  A.Reg = static_cast<std::uint8_t>(W.Below(256));
  A.Byte = static_cast<std::uint8_t>(W.Below(256));
  A.Word1 = static_cast<std::uint16_t>(W.Rng());
  A.Word2 = static_cast<std::uint16_t>(W.Rng());
  A.Word3 = static_cast<std::uint16_t>(W.Rng());
  A.Dword1 = static_cast<std::uint32_t>(W.Rng());
  A.Dword2 = static_cast<std::uint32_t>(W.Rng());
  A.Timeout = W.Pick(std::array<std::uint32_t, 5>{0, 1, 10, 50, 1000});
  A.RawLength = static_cast<std::uint16_t>(W.Chance(90) ? 1 + W.Below(64) : W.Pick(std::array<int, 2>{0, 65}));
  A.Count = W.Chance(5) ? -1 : static_cast<std::int32_t>(W.Below(300 * 1024));
  A.ToRead = static_cast<std::uint32_t>(W.Rng() % (2u * 1024 * 1024));
  A.NullBuffer = true;  // only a slot's owner takes bytes out of a pipe
  A.Priority = static_cast<std::int32_t>(W.Below(5)) - 1;
  A.EpTimeout = W.Pick(std::array<std::uint32_t, 6>{0, 1, 5, 20, 100, 2000});
  A.HwType = static_cast<std::uint8_t>(W.Below(7));
  A.Mux = static_cast<std::uint8_t>(W.Below(256));
  return A;
}

// Every handle export but the close, whose calls only the owner makes.
const Export& RandomHandleExport(Worker& W) {
  const auto& All = handle_exports::All();
  for (;;) {
    const Export& E = All[W.Below(static_cast<std::uint32_t>(All.size()))];
    if (E.Fam != Family::Close) return E;
  }
}


// ---------------------------------------------------------------------------
// Enumeration and the information calls

void DoEnumerate(Worker& W) {
  {
    DefaultScope Scope;
    std::int32_t Listed;
    {
      InCall C(*W.Act, "nq_enumdevices");
      Listed = nq_enumdevices();
    }
    Check("nq_enumdevices", Family::Enumerate, Listed);
    if (Listed > kModules) Fail("nq_enumdevices listed " + std::to_string(Listed) + " modules");
    if (Listed >= 0) Fig.Enumerations.fetch_add(1, std::memory_order_relaxed);
    if (Scope.Checked()) {
      if (Listed >= 0 && DefaultDevice.load() != nullptr) Fail("an enumeration left a default device open");
      LearnDefault(false, "nq_enumdevices");
    }
  }
  InCall C(*W.Act, "information calls");
  const int Count = nq_devicecount();
  Fig.Calls.fetch_add(1, std::memory_order_relaxed);
  if (Count > kModules) Fail("nq_devicecount " + std::to_string(Count));
  const std::int32_t Current = nq_currentdeviceindex();
  Fig.Calls.fetch_add(1, std::memory_order_relaxed);
  if (Current < -1 || Current >= kModules) Fail("nq_currentdeviceindex " + std::to_string(Current));
  const std::int32_t Index = static_cast<std::int32_t>(W.Below(kModules + 2)) - 1;
  const std::uint16_t Release = nq_getfwversion(Index);
  if (Release != 0 && Release != 0x0100) Fail("nq_getfwversion " + std::to_string(Release));
  for (const char* Text : {nq_getvendorname(Index), nq_getproductname(Index), nq_getserialnumber(Index)}) {
    if (Text == nullptr || !IsKnownString(Text)) Fail(std::string("a listed string is ") + (Text ? Text : "null"));
  }
  Fig.Calls.fetch_add(4, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Devices in handle form

Slot* TakeSlot(Worker& W, bool WantOpen, std::unique_lock<std::mutex>& Owner) {
  const std::uint32_t First = W.Below(kSlots);
  for (std::uint32_t I = 0; I < kSlots; ++I) {
    Slot& S = Slots[(First + I) % kSlots];
    std::unique_lock<std::mutex> L(S.Owner, std::try_to_lock);
    if (!L.owns_lock()) continue;
    if ((S.Handle.load() != nullptr) == WantOpen) {
      Owner = std::move(L);
      return &S;
    }
  }
  return nullptr;
}

void DoOpen(Worker& W) {
  std::unique_lock<std::mutex> Owner;
  Slot* S = TakeSlot(W, false, Owner);
  if (S == nullptr) return;
  SharedHold Hold(Lifecycle);
  if (S->Handle.load() != nullptr) return;  // a shutdown's probe cannot open, but stay safe

  const std::uint32_t PipeSize = W.Pick(std::array<std::uint32_t, 4>{0, 64 * 1024, 256 * 1024, 4095});
  const std::uint32_t PacketLength = W.Pick(std::array<std::uint32_t, 4>{0, 512, 4096, 8192});
  void* Handle = &Handle;
  std::uint32_t Status;
  const Module* BySerial = nullptr;
  if (W.Chance(50)) {
    const std::int32_t Index = static_cast<std::int32_t>(W.Below(kModules + 2)) - 1;
    InCall C(*W.Act, "nq_opendevicebyindex_ex");
    Status = nq_opendevicebyindex_ex(Index, PipeSize, PacketLength, &Handle);
  } else {
    const std::uint32_t Choice = W.Below(kModules + 2);
    std::string Serial = Choice < kModules ? Modules[Choice].Serial : (Choice == kModules ? "NO-SUCH" : "");
    if (Choice < kModules) BySerial = &Modules[Choice];
    InCall C(*W.Act, "nq_opendevicebyserial_ex");
    Status = nq_opendevicebyserial_ex(Serial.c_str(), PipeSize, PacketLength, &Handle);
  }
  Check("open in handle form", Family::Open, Sgn(Status));
  if (Status != NQ_OK) {
    if (Handle != nullptr) Fail("a failed open left a handle");
    return;
  }
  if (Handle == nullptr) {
    Fail("an open succeeded without a handle");
    return;
  }
  Fig.Opens.fetch_add(1, std::memory_order_relaxed);
  const auto Stream = stress::EmulatedBus::Instance().StreamOf(static_cast<PNQDevice>(Handle)->UsbHandle.load());
  if (!Stream) {
    Fail("an open device's USB handle is not one the bus opened");
    return;
  }
  if (BySerial != nullptr && Stream->Model != BySerial->Model) Fail("an open by serial number reached another module");
  std::lock_guard<Gate> Recording(S->Guard);
  S->Closing = false;
  S->PipeSize = static_cast<PNQDevice>(Handle)->PipeSize;
  S->Model = Stream->Model;
  S->Verifier.emplace(Stream->Model->streamSeed(), Stream->StartOffset);
  S->Handle.store(Handle);
}

void DoClose(Worker& W) {
  std::unique_lock<std::mutex> Owner;
  Slot* S = TakeSlot(W, true, Owner);
  if (S == nullptr) return;
  SharedHold Hold(Lifecycle);
  void* Handle = S->Handle.load();
  if (Handle == nullptr) return;
  std::lock_guard<Gate> Closing(S->Guard);
  std::uint32_t Status;
  {
    InCall C(*W.Act, "nq_closedevice_ex");
    Status = nq_closedevice_ex(Handle);
  }
  Check("nq_closedevice_ex", Family::Close, Sgn(Status));
  // Only the owner closes the handle, and no shutdown runs meanwhile: the
  // close either completes or times out.
  if (Status == NQ_OK) {
    Fig.Closes.fetch_add(1, std::memory_order_relaxed);
    S->Clear();
  } else if (Status == NQ_ERR_TIMEOUT) {
    Fig.FailedCloses.fetch_add(1, std::memory_order_relaxed);
    S->Closing = true;
  } else {
    Fail("the owner's close of its handle returned " + Describe(Sgn(Status)));
  }
}

// Takes bytes out of the slot's pipe and checks them against the stream.
void DoSlotRead(Worker& W) {
  std::unique_lock<std::mutex> Owner;
  Slot* S = TakeSlot(W, true, Owner);
  if (S == nullptr) return;
  SharedHold Hold(Lifecycle);
  void* Handle = S->Handle.load();
  if (Handle == nullptr) return;
  // The owner knows the handle's state, so its calls are judged strictly.
  const auto Expect = [&](const char* Name, std::int32_t Status, std::initializer_list<std::int32_t> Open) {
    Fig.Calls.fetch_add(1, std::memory_order_relaxed);
    if (S->Closing) {
      if (Status != Sgn(NQ_ERR_PIPE_CANCELLED)) Fail(std::string(Name) + " on a closing handle returned " + Describe(Status));
      return;
    }
    if (std::find(Open.begin(), Open.end(), Status) == Open.end()) {
      Fail(std::string(Name) + " on its owner's open handle returned " + Describe(Status));
    }
  };

  const std::uint32_t Capacity = S->PipeSize;
  const std::uint32_t Mode = W.Below(100);
  if (Mode < 10) {
    // The stored count: takes nothing.
    std::uint32_t Stored = 0xFFFFFFFFu;
    InCall C(*W.Act, "nq_getpipe_ex (stored count)");
    const std::int32_t Status = Sgn(nq_getpipe_ex(Handle, nullptr, 0, &Stored));
    Expect("nq_getpipe_ex (stored count)", Status, {0, kNoDevice});
    if (Status == 0 && Stored > Capacity) Fail("a pipe holds more than its capacity");
    if (Status != 0 && Stored != 0) Fail("a failed nq_getpipe_ex (stored count) reported " + std::to_string(Stored));
    return;
  }
  if (Mode < 15) {
    std::uint32_t Read = 1;
    InCall C(*W.Act, "nq_getpipe_ex (beyond capacity)");
    const std::int32_t Status = Sgn(nq_getpipe_ex(Handle, W.Buffer.data(), Capacity + 1, &Read));
    const TNQStatus Want = S->Closing ? NQ_ERR_PIPE_CANCELLED : NQ_ERR_INVALID_DATALEN;
    Fig.Calls.fetch_add(1, std::memory_order_relaxed);
    if (Status != Sgn(Want) || Read != 0) Fail("a read beyond the capacity returned " + Describe(Status));
    return;
  }

  const std::uint32_t Wanted = 1 + W.Below(std::min(Capacity, kMaxRead));
  std::int32_t Available = -1;
  std::int32_t Status;
  {
    InCall C(*W.Act, "nq_waitforpipecount_ex");
    Status = Sgn(nq_waitforpipecount_ex(Handle, static_cast<std::int32_t>(Wanted), &Available,
                                      W.Pick(std::array<std::uint32_t, 3>{0, 5, 50})));
  }
  Expect("nq_waitforpipecount_ex", Status, {0, Sgn(NQ_ERR_TIMEOUT), kNoDevice});
  // The bytes stored, also after a timeout (fewer than wanted) or the
  // module's loss; 0 after a close cancelled the pipe.
  const bool AvailableRight =
      Status == Sgn(NQ_ERR_PIPE_CANCELLED) ? Available == 0
      : Available < 0 || static_cast<std::uint32_t>(Available) > Capacity
          ? false
          : !(Status == 0 && static_cast<std::uint32_t>(Available) < Wanted) &&
                !(Status == Sgn(NQ_ERR_TIMEOUT) && static_cast<std::uint32_t>(Available) >= Wanted);
  if (!AvailableRight) {
    Fail("nq_waitforpipecount_ex for " + std::to_string(Wanted) + " bytes returned " + Describe(Status) +
         " with " + std::to_string(Available) + " bytes stored");
    return;
  }
  if (Status != 0 && Status != Sgn(NQ_ERR_TIMEOUT)) {
    if (Status == kNoDevice) Fig.DeviceLosses.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Mostly what is there; now and then a little more, which waits for the
  // stream to bring it.
  std::uint32_t Take = Status == 0 ? Wanted : static_cast<std::uint32_t>(Available);
  if (W.Chance(10)) Take = std::min(Capacity, std::min(kMaxRead, Take + 1 + W.Below(4096)));
  if (Take == 0) return;
  std::uint32_t Read = 0xFFFFFFFFu;
  {
    InCall C(*W.Act, "nq_getpipe_ex");
    Status = Sgn(nq_getpipe_ex(Handle, W.Buffer.data(), Take, &Read));
  }
  Expect("nq_getpipe_ex", Status, {0, kNoDevice});
  if (Status != 0) {
    if (Read != 0) Fail("a failed nq_getpipe_ex reported " + std::to_string(Read) + " bytes read");
    return;
  }
  if (Read != Take) {
    Fail("nq_getpipe_ex took " + std::to_string(Read) + " bytes of " + std::to_string(Take));
    return;
  }
  if (!S->Verifier->feed(std::span<const std::uint8_t>(W.Buffer.data(), Read))) {
    Fail("module " + ModuleOf(S->Model.get())->Serial + ", handle form: " + S->Verifier->error());
    return;
  }
  Fig.BytesChecked.fetch_add(Read, std::memory_order_relaxed);
}

// Any call but a read of bytes or a close, with whatever handle a slot shows
// (null, live or stale), or with a handle that was never issued. Half of the
// calls on a slot's handle hold the slot's guard, so that its owner neither
// opens nor closes it meanwhile: those know the handle's state. The others
// race with the owner's close and the reuse of the record's address.
void DoHandleCall(Worker& W) {
  const Export& E = RandomHandleExport(W);
  Args A = RandomArgs(W);
  if (E.Fam == Family::PipeWait || E.Fam == Family::PipeWaitCount) A.Timeout = std::min<std::uint32_t>(A.Timeout, 50);
  Outputs O = handle_exports::Sentinels(W.Small, sizeof W.Small);
  const auto Call = [&](void* Handle, HandleState State, std::uint32_t Capacity) {
    std::uint32_t Status;
    {
      InCall C(*W.Act, E.Name);
      Status = E.Call(Handle, A, O);
    }
    CheckIn(State, E, A, Sgn(Status), O);
    // What a pipe of that capacity can hold.
    if (Capacity != 0 && Status == 0 && E.Out == handle_exports::Output::DwRead && O.DwRead > Capacity) {
      Fail(std::string(E.Name) + " reported " + std::to_string(O.DwRead) + " bytes stored");
    }
    if (Capacity != 0 && E.Out == handle_exports::Output::I32 && E.Fam == Family::PipeWaitCount &&
        O.I32 > static_cast<std::int32_t>(Capacity)) {
      Fail(std::string(E.Name) + " reported " + std::to_string(O.I32) + " bytes stored");
    }
  };

  const std::uint32_t Which = W.Below(100);
  if (Which < 5) return Call(nullptr, HandleState::Refused, 0);
  if (Which < 10) return Call(NeverIssued(), HandleState::Refused, 0);
  Slot& S = Slots[W.Below(kSlots)];
  if (W.Chance(50)) {
    SharedHold Hold(Lifecycle);
    std::shared_lock<Gate> Known(S.Guard, std::try_to_lock);
    if (Known.owns_lock()) {
      void* Handle = S.Handle.load();
      if (Handle == nullptr) return Call(nullptr, HandleState::Refused, 0);
      return Call(Handle, S.Closing ? HandleState::Closing : HandleState::Open, S.PipeSize);
    }
  }
  Call(S.Handle.load(), HandleState::Unknown, 0);
}

// ---------------------------------------------------------------------------
// The default device

void DoDefaultCall(Worker& W) {
  const Export* E = nullptr;
  while (E == nullptr) {
    const Export& Candidate = RandomHandleExport(W);
    if (Candidate.OnDefault != nullptr) E = &Candidate;
  }
  Args A = RandomArgs(W);
  if (E->Fam == Family::PipeWait || E->Fam == Family::PipeWaitCount) A.Timeout = std::min<std::uint32_t>(A.Timeout, 50);
  Outputs O = handle_exports::Sentinels(W.Small, sizeof W.Small);
  // Half of them in the default device's scope: in a checked phase its state
  // is known then, and holds for the call.
  std::optional<DefaultScope> Scope;
  if (W.Chance(50)) Scope.emplace();
  const HandleState State = Scope && Scope->Checked() ? DefaultState() : HandleState::Unknown;
  std::int32_t Status;
  {
    InCall C(*W.Act, E->Name);
    Status = E->OnDefault(A, O);
  }
  if (E->Fam == Family::Close) {
    Check(E->Name, E->Fam, Status);
  } else {
    CheckIn(State, *E, A, Status, O);
  }
}

// Takes bytes out of the default device's pipe; in a checked phase, with a
// default device whose module is known, checks them.
void DoDefaultRead(Worker& W) {
  DefaultScope Scope;
  const bool Checked = Scope.Checked() && Default.Known;
  const std::uint32_t Capacity = Checked ? Default.PipeSize : 64 * 1024;  // every default pipe holds that much
  const std::uint32_t Wanted = 1 + W.Below(std::min(Capacity, kMaxRead));
  std::int32_t Available = 0;
  std::int32_t Status;
  {
    InCall C(*W.Act, "nq_waitforpipecount");
    Status = nq_waitforpipecount(static_cast<std::int32_t>(Wanted), &Available, W.Pick(std::array<std::uint32_t, 3>{0, 5, 50}));
  }
  const HandleState State = Scope.Checked() ? DefaultState() : HandleState::Unknown;
  Fig.Calls.fetch_add(1, std::memory_order_relaxed);
  if (!AllowedIn(State, Family::PipeWaitCount, Status, EmulatedBusFailure)) {
    Fail(std::string("nq_waitforpipecount on ") + StateName(State) + " returned " + Describe(Status));
  }
  const bool AvailableRight = Status == 0 ? Available >= static_cast<std::int32_t>(Wanted)
                              : Status == Sgn(NQ_ERR_TIMEOUT)
                                  ? Available >= 0 && Available < static_cast<std::int32_t>(Wanted)
                                  : Status == kNoDevice ? Available >= 0 : Available == 0;
  if (!AvailableRight || (Checked && Available > static_cast<std::int32_t>(Capacity))) {
    Fail("nq_waitforpipecount for " + std::to_string(Wanted) + " bytes returned " + Describe(Status) + " with " +
         std::to_string(Available) + " bytes stored");
  }
  if (Status != 0 && Status != Sgn(NQ_ERR_TIMEOUT)) return;
  const std::uint32_t Take = Status == 0 ? Wanted : static_cast<std::uint32_t>(std::max(Available, 0));
  if (Take == 0) return;
  std::int32_t Got;
  {
    InCall C(*W.Act, "nq_getpipe");
    Got = nq_getpipe(W.Buffer.data(), Take);
  }
  Fig.Calls.fetch_add(1, std::memory_order_relaxed);
  if (Got < 0) {
    if (!AllowedIn(State, Family::PipeRead, Got, EmulatedBusFailure)) {
      Fail(std::string("nq_getpipe on ") + StateName(State) + " returned " + Describe(Got));
    }
    return;
  }
  if (static_cast<std::uint32_t>(Got) != Take) {
    Fail("nq_getpipe took " + std::to_string(Got) + " bytes of " + std::to_string(Take));
    return;
  }
  if (!Checked) {
    Fig.BytesUnchecked.fetch_add(static_cast<std::uint64_t>(Got), std::memory_order_relaxed);
    return;
  }
  if (!Default.Verifier->feed(std::span<const std::uint8_t>(W.Buffer.data(), static_cast<std::size_t>(Got)))) {
    Fail("module " + ModuleOf(Default.Model.get())->Serial + ", default device: " + Default.Verifier->error());
    return;
  }
  Fig.DefaultBytesChecked.fetch_add(static_cast<std::uint64_t>(Got), std::memory_order_relaxed);
  Fig.BytesChecked.fetch_add(static_cast<std::uint64_t>(Got), std::memory_order_relaxed);
}

// The handle-less opens and close.
void DoDefaultChange(Worker& W) {
  DefaultScope Scope;
  const std::uint32_t Kind = W.Below(100);
  if (Kind < 30) {
    std::int32_t Status;
    {
      InCall C(*W.Act, "nq_closedevice");
      Status = nq_closedevice();
    }
    Check("nq_closedevice", Family::Close, Status);
    if (Status == Sgn(NQ_ERR_INVALID_HANDLE)) Fail("nq_closedevice returned " + Describe(Status));
    if (Scope.Checked()) LearnDefault(false, "nq_closedevice");
    return;
  }
  SharedHold Hold(Lifecycle);
  std::int32_t Status;
  const char* Name;
  if (Kind < 65) {
    Name = "nq_opendevicebyindex";
    const std::int32_t Index = static_cast<std::int32_t>(W.Below(kModules + 2)) - 1;
    InCall C(*W.Act, Name);
    Status = nq_opendevicebyindex(Index);
  } else {
    Name = "nq_opendevicebyserial";
    const std::uint32_t Choice = W.Below(kModules + 2);
    const std::string Serial = Choice < kModules ? Modules[Choice].Serial : (Choice == kModules ? "NO-SUCH" : "");
    InCall C(*W.Act, Name);
    Status = nq_opendevicebyserial(Choice == kModules + 1 && W.Chance(50) ? nullptr : Serial.c_str());
  }
  Check(Name, Family::Open, Status);
  if (Status == 0) Fig.Opens.fetch_add(1, std::memory_order_relaxed);
  if (Scope.Checked()) LearnDefault(Status == 0, Name);
}

// ---------------------------------------------------------------------------
// Process-wide settings, the library-wide calls and the flash calls

void DoSettings(Worker& W) {
  InCall C(*W.Act, "settings");
  switch (W.Below(6)) {
    case 0:
      Check("nq_seteptimeout", Family::SetEpTimeoutLater,
            Sgn(nq_seteptimeout(W.Pick(std::array<std::uint32_t, 5>{0, 10, 50, 100, 300}))));
      break;
    case 1:
      Fig.Calls.fetch_add(1, std::memory_order_relaxed);
      if (nq_geteptimeout() == 0) Fail("nq_geteptimeout returned 0");
      break;
    case 2:
      Check("nq_setpacketlength", Family::SetPacketLength,
            nq_setpacketlength(W.Pick(std::array<std::int32_t, 6>{-1, 0, 512, 4096, 8192, 4 * 1024 * 1024})));
      break;
    case 3:
      // Every pipe of a default device holds at least 64 KiB (see DoDefaultRead).
      nq_initialize(W.Pick(std::array<std::int32_t, 3>{0, 64 * 1024, 256 * 1024}),
                    W.Pick(std::array<std::int32_t, 3>{0, 512, 4096}));
      Fig.Calls.fetch_add(1, std::memory_order_relaxed);
      break;
    case 4:
      Fig.Calls.fetch_add(1, std::memory_order_relaxed);
      if (nq_libversion() != 0x0200) Fail("nq_libversion");
      break;
    default: {
      const std::int32_t Code = static_cast<std::int32_t>(W.Rng());
      const char* Text = nq_geterrorstring(Code);
      Fig.Calls.fetch_add(1, std::memory_order_relaxed);
      if (Text == nullptr || Text[0] == '\0' || std::strlen(Text) > 1023) Fail("nq_geterrorstring");
      break;
    }
  }
}

void DoFlash(Worker& W) {
  const std::uint32_t Code = W.Chance(85) ? kAccessCode : static_cast<std::uint32_t>(W.Rng());
  // Half of them in the default device's scope, as the default calls.
  std::optional<DefaultScope> Scope;
  if (W.Chance(50)) Scope.emplace();
  const HandleState State = Scope && Scope->Checked() ? DefaultState() : HandleState::Unknown;
  constexpr std::int32_t kUntouched = 0x5A5A5A5A;
  std::int32_t LErr = kUntouched;
  std::uint32_t Word = static_cast<std::uint32_t>(kUntouched);
  std::uint32_t Status;
  // The value an output holds after a failure: untouched after a wrong
  // access code, else -1 for the last flash error and 0 for the others.
  const char* Name = "flash";
  std::int32_t Failed = 0;
  std::int32_t* Output = nullptr;
  {
    InCall C(*W.Act, "flash");
    switch (W.Below(13)) {
      case 0: Name = "nq_flerr"; Status = nq_flerr(Code, &LErr); Output = &LErr; Failed = -1; break;
      case 1: Name = "nq_flconnect"; Status = nq_flconnect(Code); break;
      case 2: Name = "nq_fldisconnect"; Status = nq_fldisconnect(Code); break;
      case 3: Name = "nq_flfilesize"; Status = nq_flfilesize(Code, static_cast<std::uint32_t>(W.Rng())); break;
      case 4:
        Name = "nq_flpagesize";
        Status = nq_flpagesize(Code, &Word);
        Output = reinterpret_cast<std::int32_t*>(&Word);
        break;
      case 5: Name = "nq_flfactoryimage"; Status = nq_flfactoryimage(Code); break;
      case 6: Name = "nq_flnextimage"; Status = nq_flnextimage(Code); break;
      case 7: Name = "nq_flendwriteimage"; Status = nq_flendwriteimage(Code); break;
      case 8: Name = "nq_fladdimage"; Status = nq_fladdimage(Code); break;
      case 9: Name = "nq_flreplaceimage"; Status = nq_flreplaceimage(Code); break;
      case 10:
        Name = "nq_flwriteimage";
        Status = nq_flwriteimage(Code, static_cast<std::uint16_t>(W.Below(4)), static_cast<std::uint16_t>(W.Rng()),
                                 static_cast<std::uint16_t>(W.Below(66)), W.Small);
        break;
      case 11:
        Name = "nq_getps";
        Status = nq_getps(Code, &Word);
        Output = reinterpret_cast<std::int32_t*>(&Word);
        break;
      default: Name = "nq_rebootcpu"; Status = nq_rebootcpu(Code); break;
    }
  }
  Fig.Calls.fetch_add(1, std::memory_order_relaxed);
  if (State != HandleState::Unknown) Fig.StrictCalls.fetch_add(1, std::memory_order_relaxed);
  if (!AllowedIn(State, Family::Flash, Sgn(Status), EmulatedBusFailure)) {
    Fail(std::string(Name) + " on " + StateName(State) + " returned " + Describe(Sgn(Status)));
  }
  if (Code != kAccessCode && Status != NQ_ERR_FLASH_SECURITY) Fail(std::string(Name) + " took a wrong access code");
  if (Output != nullptr && Status != NQ_OK) {
    const std::int32_t Want = Status == NQ_ERR_FLASH_SECURITY ? kUntouched : Failed;
    if (*Output != Want) Fail(std::string(Name) + " returned " + Describe(Sgn(Status)) + " with its output " + std::to_string(*Output));
  }
}

// ---------------------------------------------------------------------------
// Shutdown and reuse

// A shutdown stops every owner's work on its slot; a few per second are plenty.
std::atomic<std::int64_t> NextShutdownNs{0};

void DoShutdown(Worker& W) {
  std::int64_t Due = NextShutdownNs.load();
  const std::int64_t Now = NowNs();
  if (Now < Due) return;
  if (!NextShutdownNs.compare_exchange_strong(Due, Now + 1'000'000 * (100 + std::int64_t{W.Below(600)}))) return;
  DefaultScope Scope;
  std::lock_guard<Gate> Exclusive(Lifecycle);
  std::uint32_t Status;
  {
    InCall C(*W.Act, "nq_shutdown");
    Status = nq_shutdown();
  }
  Check("nq_shutdown", Family::Shutdown, Sgn(Status));
  if (Status == NQ_OK) Fig.Shutdowns.fetch_add(1, std::memory_order_relaxed);
  // No record can be made while the gate is held, so a slot's handle that the
  // registry no longer holds was freed by this shutdown.
  for (Slot& S2 : Slots) {
    void* Handle = S2.Handle.load();
    if (Handle == nullptr) continue;
    std::uint32_t Probe;
    {
      InCall C(*W.Act, "nq_closedevice_ex after nq_shutdown");
      Probe = nq_closedevice_ex(Handle);
    }
    Fig.Calls.fetch_add(1, std::memory_order_relaxed);
    if (Status == NQ_OK && Probe != NQ_ERR_INVALID_HANDLE) {
      Fail("a handle survived a successful nq_shutdown: " + Describe(Sgn(Probe)));
    }
    if (Probe == NQ_OK || Probe == NQ_ERR_INVALID_HANDLE) {
      S2.Clear();
    } else if (Probe == NQ_ERR_TIMEOUT) {
      S2.Closing = true;
    } else {
      Fail("closing a slot's handle after nq_shutdown returned " + Describe(Sgn(Probe)));
    }
  }
  if (Scope.Checked()) LearnDefault(false, "nq_shutdown");
}

// ---------------------------------------------------------------------------
// The worker loop

void RunWorker(Worker& W) {
  // Weights of the kinds of calls, out of 1000.
  struct Weighted {
    int Weight;
    void (*Action)(Worker&);
  };
  static const std::array<Weighted, 11> Mix = {{
      {40, DoEnumerate},
      {60, DoOpen},
      {45, DoClose},
      {250, DoSlotRead},
      {300, DoHandleCall},
      {100, DoDefaultCall},
      {70, DoDefaultRead},
      {40, DoDefaultChange},
      {40, DoSettings},
      {50, DoFlash},
      {5, DoShutdown},
  }};
  while (!Stop.load(std::memory_order_relaxed)) {
    int Roll = static_cast<int>(W.Below(1000));
    for (const Weighted& K : Mix) {
      if (Roll < K.Weight) {
        K.Action(W);
        break;
      }
      Roll -= K.Weight;
    }
  }
}

// ---------------------------------------------------------------------------
// The fault thread

void RunFaults(std::uint64_t Seed, Activity& Act) {
  std::mt19937_64 Rng(Seed);
  const auto Below = [&](std::uint32_t N) { return static_cast<std::uint32_t>(Rng() % N); };
  auto& Bus = stress::EmulatedBus::Instance();
  struct Replug {
    int Module;
    Clock::time_point At;
  };
  std::vector<Replug> Pending;
  // A module that takes longer than a close waits for the calls in flight to
  // answer one request: the close times out and is repeated later.
  std::array<std::shared_ptr<std::atomic<bool>>, kModules> SlowNext;
  for (int I = 0; I < kModules; ++I) {
    auto Armed = std::make_shared<std::atomic<bool>>(false);
    SlowNext[static_cast<std::size_t>(I)] = Armed;
    Modules[static_cast<std::size_t>(I)].Model->setControlHook([Armed](const emu::ControlSetup& Setup) {
      if (Setup.vendor() && Armed->exchange(false)) std::this_thread::sleep_for(1200ms);
    });
  }
  auto LastHousekeeping = Clock::now();
  static const std::array<std::uint8_t, 9> Requests = {
      emu::vr::kGetPacketLength, emu::vr::kI2cStat,  emu::vr::kRwI2c,           emu::vr::kRwI2cExt, emu::vr::kMux,
      emu::vr::kCamCfg1,         emu::vr::kGetCustomFm, emu::vr::kFlashLastReturnValue, emu::vr::kFlashConnect};

  while (!Stop.load()) {
    InCall C(Act, "fault injection");
    const auto Now = Clock::now();
    for (auto It = Pending.begin(); It != Pending.end();) {
      if (It->At <= Now) {
        Bus.Plug(Modules[static_cast<std::size_t>(It->Module)].Model, Modules[static_cast<std::size_t>(It->Module)].BusNumber);
        Fig.Fault("re-plug");
        It = Pending.erase(It);
      } else {
        ++It;
      }
    }
    const int M = static_cast<int>(Below(kModules));
    emu::ModuleModel& Model = *Modules[static_cast<std::size_t>(M)].Model;
    const std::uint32_t Kind = Below(100);
    if (Kind < 30) {
      emu::FaultRule Rule;
      const std::uint32_t F = Below(5);
      Rule.fault = static_cast<emu::Fault>(F);
      if (Below(3) != 0) Rule.request = Requests[Below(Requests.size())];
      if (Below(3) == 0) Rule.in = Below(2) == 0;
      Rule.skip = static_cast<int>(Below(4));
      Rule.times = 1 + static_cast<int>(Below(2));
      Rule.shortLength = static_cast<std::uint16_t>(Below(4));
      Model.addFault(Rule);
      static const char* const Names[] = {"control stall", "control timeout", "control short reply",
                                          "control no-device", "control I/O error"};
      Fig.Fault(Names[F]);
    } else if (Kind < 50) {
      if (Model.pendingI2cStatuses() < 8) {
        switch (Below(6)) {
          case 0: Model.queueI2cStatus({emu::kI2cNack}); break;
          case 1: Model.queueI2cStatus({emu::kI2cNack, emu::kI2cNack, emu::kI2cNack, emu::kI2cNack}); break;
          case 2: Model.queueI2cStatus({emu::kI2cError}); break;
          case 3: Model.queueI2cStatus({emu::kI2cMuxDisabled}); break;
          case 4: Model.queueI2cStatus({static_cast<std::uint8_t>(3 + Below(250))}); break;
          default: Model.queueI2cStatusEmptyReply(); break;
        }
        Fig.Fault("I2C status (NACK, error, unknown, empty)");
      }
    } else if (Kind < 75) {
      switch (Below(6)) {
        case 0: Model.queueBulk(emu::BulkStep::timeout(Below(3000))); Fig.Fault("bulk timeout"); break;
        case 1: Model.queueBulk(emu::BulkStep::chunk(1 + Below(5000))); Fig.Fault("bulk short reply"); break;
        case 2: Model.queueBulk(emu::BulkStep::fail(emu::Xfer::Stall)); Fig.Fault("bulk stall"); break;
        case 3: Model.queueBulk(emu::BulkStep::fail(emu::Xfer::IoError)); Fig.Fault("bulk I/O error"); break;
        case 4: Model.queueBulk(emu::BulkStep::fail(emu::Xfer::Overflow)); Fig.Fault("bulk overflow"); break;
        default:
          if (Below(10) == 0) {
            Model.queueBulk(emu::BulkStep::fail(emu::Xfer::NoDevice));
            Fig.Fault("bulk no-device");
          }
          break;
      }
    } else if (Kind < 80) {
      Model.setBulkMaxChunk(std::array<std::size_t, 4>{0, 512, 1000, 3000}[Below(4)]);
    } else if (Kind < 84) {
      Model.setMuxReply(Below(2) == 0 ? std::optional<std::uint8_t>(6) : std::nullopt);
    } else if (Kind < 88) {
      Model.setWord(emu::vr::kFlashLastReturnValue, Below(4) == 0 ? 7 : 0);
    } else if (Kind < 92) {
      const bool Waiting = std::any_of(Pending.begin(), Pending.end(), [&](const Replug& R) { return R.Module == M; });
      if (!Waiting && Bus.IsPlugged(Model)) {
        Bus.Unplug(Modules[static_cast<std::size_t>(M)].Model);
        Fig.Fault("unplug");
        Pending.push_back({M, Now + std::chrono::milliseconds(5 + Below(300))});
      }
    } else if (Kind < 93) {
      Model.clearFaults();
    } else if (Kind < 94 && Below(16) == 0) {
      SlowNext[static_cast<std::size_t>(M)]->store(true);
      Fig.Fault("control transfer slower than a close waits");
    }

    if (Now - LastHousekeeping > 200ms) {
      // Keep the bus's records of its traffic from growing without bound.
      LastHousekeeping = Now;
      Bus.Backend().clearCalls();
      for (const Module& Mod : Modules) Mod.Model->clearLog();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + Below(4000)));
  }

  // Leave every module plugged and well-behaved for the final shutdown.
  for (const Replug& R : Pending) {
    Bus.Plug(Modules[static_cast<std::size_t>(R.Module)].Model, Modules[static_cast<std::size_t>(R.Module)].BusNumber);
  }
  for (const Module& Mod : Modules) {
    Mod.Model->setControlHook(nullptr);
    Mod.Model->clearFaults();
    Mod.Model->setMuxReply(std::nullopt);
  }
}

// ---------------------------------------------------------------------------

int CountThreads() {
  int Count = 0;
  if (DIR* D = opendir("/proc/self/task")) {
    while (dirent* E = readdir(D)) {
      if (E->d_name[0] != '.') ++Count;
    }
    closedir(D);
  }
  return Count;
}

bool ParseArgs(int Argc, char** Argv, Options& O) {
  if (Argc < 2) return false;
  char* End = nullptr;
  O.Seconds = std::strtod(Argv[1], &End);
  if (End == Argv[1] || *End != '\0' || O.Seconds <= 0) return false;
  O.Seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int I = 2; I < Argc; ++I) {
    const std::string A = Argv[I];
    const auto Value = [&](const char* Prefix) -> const char* {
      return A.rfind(Prefix, 0) == 0 ? A.c_str() + std::strlen(Prefix) : nullptr;
    };
    if (const char* V = Value("--seed=")) {
      O.Seed = std::strtoull(V, nullptr, 0);
    } else if (const char* V2 = Value("--threads=")) {
      O.Threads = std::atoi(V2);
    } else if (const char* V3 = Value("--hang-limit=")) {
      O.HangLimitSeconds = std::atoi(V3);
    } else {
      return false;
    }
  }
  return O.Threads >= 1 && O.Threads <= 48 && O.HangLimitSeconds >= 1;
}

// After the final shutdown: nothing of the library may be left.
void CheckNothingLeft(int ThreadsBefore) {
  auto& Bus = stress::EmulatedBus::Instance();
  if (GetFirstOpenDeviceHandle() != nullptr) Fail("a device record is still registered");
  if (DefaultDevice.load() != nullptr) Fail("a default device is still set");
  if (GlobalBackend.load() != nullptr) Fail("the backend object was not released");
  if (Bus.Backend().openHandles() != 0) {
    Fail(std::to_string(Bus.Backend().openHandles()) + " USB handles are still open");
  }
  for (const Module& M : Modules) {
    const std::string Path = Bus.Backend().pathOf(*M.Model);
    if (!ReserveDeviceOpen(M.Serial, Path)) {
      Fail("module " + M.Serial + " is still registered or reserved");
    } else {
      ReleaseDeviceOpenReservation(M.Serial, Path);
    }
    if (M.Model->bulkWaiters() != 0) Fail("a thread is still inside a bulk read of " + M.Serial);
  }
  // A thread that was just joined can stay listed for a moment.
  int ThreadsAfter = CountThreads();
  (void)test_support::Eventually([&] { return (ThreadsAfter = CountThreads()) == ThreadsBefore; });
  if (ThreadsAfter != ThreadsBefore) {
    Fail(std::to_string(ThreadsAfter - ThreadsBefore) + " threads are left (reader threads of the library?)");
  }
}

}  // namespace

int main(int Argc, char** Argv) {
  Options O;
  if (!ParseArgs(Argc, Argv, O)) {
    std::fprintf(stderr, "usage: %s <seconds> [--seed=N] [--threads=N (1..48)] [--hang-limit=SECONDS]\n", Argv[0]);
    return 2;
  }
  std::printf("orvena stress: %.0f s, %d threads, seed %llu, hang limit %d s\n", O.Seconds, O.Threads,
              static_cast<unsigned long long>(O.Seed), O.HangLimitSeconds);
  std::fflush(stdout);

  // A thread made and ended first, so that threads a sanitizer starts on
  // first use are already there when the threads are counted.
  std::thread([] {}).join();
  const int ThreadsBefore = CountThreads();

  auto& Bus = stress::EmulatedBus::Instance();
  for (int I = 0; I < kModules; ++I) {
    emu::Identity Id;
    Id.serial = "STRESS-" + std::to_string(I + 1);
    Id.manufacturer = "Maker " + Id.serial;
    Id.product = "Module " + Id.serial;
    Module& M = Modules[static_cast<std::size_t>(I)];
    M.Model = std::make_shared<emu::ModuleModel>(Id, static_cast<std::uint32_t>(I + 1));
    M.Serial = Id.serial;
    M.BusNumber = static_cast<std::uint8_t>(I + 1);
    Bus.Plug(M.Model, M.BusNumber);
  }

  std::atomic<bool> WatchdogDone{false};
  std::thread Dog(Watchdog, std::cref(O), std::cref(WatchdogDone));
  Activity& MainAct = NewActivity();
  Activity& FaultAct = NewActivity();

  std::vector<std::unique_ptr<Worker>> Workers;
  for (int I = 0; I < O.Threads; ++I) {
    auto W = std::make_unique<Worker>();
    W->Index = I;
    W->Rng.seed(O.Seed + 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(I + 1));
    W->Act = &NewActivity();
    Workers.push_back(std::move(W));
  }
  std::thread Faults(RunFaults, O.Seed ^ 0xFA017u, std::ref(FaultAct));
  std::vector<std::thread> Threads;
  for (auto& W : Workers) Threads.emplace_back(RunWorker, std::ref(*W));

  // The phases of the default device, until the time is up.
  const auto Start = Clock::now();
  const auto End = Start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(O.Seconds));
  std::mt19937_64 PhaseRng(O.Seed ^ 0xD5u);
  auto NextFlip = Start + 1s;
  auto NextReport = Start + 10s;
  while (!Stop.load() && Clock::now() < End) {
    std::this_thread::sleep_for(20ms);
    const auto Now = Clock::now();
    if (Now >= NextFlip) {
      InCall C(MainAct, "phase flip");
      std::lock_guard<Gate> Exclusive(DefaultPhase);
      Racing = !Racing.load();
      {
        std::lock_guard<std::mutex> L(DefaultLock);
        Default.Forget();
      }
      Fig.PhaseFlips.fetch_add(1);
      NextFlip = Now + std::chrono::milliseconds(300 + PhaseRng() % 2000);
    }
    if (Now >= NextReport) {
      std::printf("  %lld s: %llu calls, %llu bytes checked, %llu faults\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Now - Start).count()),
                  static_cast<unsigned long long>(Fig.Calls.load()),
                  static_cast<unsigned long long>(Fig.BytesChecked.load()),
                  static_cast<unsigned long long>(Fig.FaultTotal()));
      std::fflush(stdout);
      NextReport = Now + 10s;
    }
  }
  Stop = true;
  {
    InCall C(MainAct, "joining the workers");
    for (auto& T : Threads) T.join();
    Faults.join();
  }

  // Every call has returned: no lease may be left on a device still open.
  for (Slot& S2 : Slots) {
    if (void* Handle = S2.Handle.load()) {
      if (!WaitForDeviceCallsIdle(static_cast<PNQDevice>(Handle), 0)) Fail("a lease outlived its call");
    }
  }
  if (PNQDevice Record = DefaultDevice.load()) {
    if (!WaitForDeviceCallsIdle(Record, 0)) Fail("a lease on the default device outlived its call");
  }

  std::uint32_t Final;
  {
    InCall C(MainAct, "the final nq_shutdown");
    Final = nq_shutdown();
  }
  if (Final != NQ_OK) Fail("the final nq_shutdown returned " + Describe(Sgn(Final)));
  WatchdogDone = true;
  Dog.join();
  Workers.clear();
  CheckNothingLeft(ThreadsBefore);

  const double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
  std::printf("ran %.1f s with %d threads\n", Elapsed, O.Threads);
  std::printf("calls made:            %llu (%llu judged by their handle's known state)\n",
              static_cast<unsigned long long>(Fig.Calls.load()), static_cast<unsigned long long>(Fig.StrictCalls.load()));
  std::printf("bytes checked:         %llu (%llu of them from the default device)\n",
              static_cast<unsigned long long>(Fig.BytesChecked.load()),
              static_cast<unsigned long long>(Fig.DefaultBytesChecked.load()));
  std::printf("bytes read unchecked:  %llu (default device in racing phases)\n",
              static_cast<unsigned long long>(Fig.BytesUnchecked.load()));
  std::printf("faults injected:       %llu\n", static_cast<unsigned long long>(Fig.FaultTotal()));
  {
    std::lock_guard<std::mutex> L(Fig.FaultsLock);
    for (auto& [Kind, Count] : Fig.Faults) {
      std::printf("  %-40s %llu\n", Kind.c_str(), static_cast<unsigned long long>(Count.load()));
    }
  }
  std::printf("opens %llu, closes %llu (timed out %llu), enumerations %llu, shutdowns %llu, device losses seen %llu, "
              "phase flips %llu\n",
              static_cast<unsigned long long>(Fig.Opens.load()), static_cast<unsigned long long>(Fig.Closes.load()),
              static_cast<unsigned long long>(Fig.FailedCloses.load()),
              static_cast<unsigned long long>(Fig.Enumerations.load()),
              static_cast<unsigned long long>(Fig.Shutdowns.load()),
              static_cast<unsigned long long>(Fig.DeviceLosses.load()),
              static_cast<unsigned long long>(Fig.PhaseFlips.load()));
  if (FailureCount.load() > 0) {
    std::printf("FAILED: %d findings\n", FailureCount.load());
    return 1;
  }
  std::printf("PASSED\n");
  return 0;
}
