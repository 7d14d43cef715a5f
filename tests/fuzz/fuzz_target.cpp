// libFuzzer target: a sequence of exported calls chosen by the input, against
// modules whose every answer also comes from the input (see scripted_bus.h).
// A run fails on any crash, hang, leak or sanitizer report, and on any result
// that its call never returns: a status outside the call's documented set,
// an output not cleared after a failure, a string too long or null, a byte
// taken from a pipe that is not the next of its module's stream, a
// throughput above the bytes streamed, or anything of the library left after
// the final nq_shutdown.
//
// Besides the thread that makes the calls, a second one makes a pipe read
// or wait at a time that waits for the stream (a queued read): the calling
// thread goes on once the read is inside the library, and takes nothing from
// that pipe until the read has returned. What the read gets depends on how
// far the reader has come when it is released, but every outcome is judged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/nq_api_state.h"
#include "core/nq_clock.h"
#include "core/nq_device.h"
#include "core/nq_ringbuffer.h"
#include "orvena.h"
#include "scripted_bus.h"
#include "stress/handle_exports.h"
#include "stress/status_sets.h"

namespace {

using fuzz::Script;
using fuzz::ScriptedBus;
using handle_exports::Args;
using handle_exports::Export;
using handle_exports::Outputs;
using status_sets::Allowed;
using status_sets::AllowedIn;
using status_sets::Family;
using status_sets::HandleState;

constexpr std::uint32_t kAccessCode = 0x9F0E2CA7u;
constexpr int kMaxSteps = 256;

std::int32_t Sgn(std::uint32_t Status) { return static_cast<std::int32_t>(Status); }

[[noreturn]] void Finding(const std::string& What) {
  std::fprintf(stderr, "FINDING: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

void Check(const char* Name, Family F, std::int32_t Status) {
  if (!Allowed(F, Status)) {
    Finding(std::string(Name) + " returned " + std::to_string(Status) + " " + nq_geterrorstring(Status));
  }
}

// Judges a call on a handle whose state holds for the whole call.
void CheckIn(HandleState State, const char* Name, Family F, std::int32_t Status) {
  if (!AllowedIn(State, F, Status)) {
    Finding(std::string(Name) + (State == HandleState::Open ? " on an open handle" : " on a refused handle") +
            " returned " + std::to_string(Status) + " " + nq_geterrorstring(Status));
  }
  // A throughput is 0 for a handle that takes no lease.
  if (F == Family::Value && State == HandleState::Refused && Status != 0) {
    Finding(std::string(Name) + " on a refused handle returned " + std::to_string(Status));
  }
}

void CheckText(const char* Name, const char* Text) {
  if (Text == nullptr) Finding(std::string(Name) + " returned null");
  if (std::strlen(Text) > 1023) Finding(std::string(Name) + " returned more than 1023 bytes");
}

// A pointer that was never issued, on a page that faults when read.
void* NeverIssued() {
  static void* Page = [] {
    void* P = mmap(nullptr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return P == MAP_FAILED ? nullptr : P;
  }();
  return Page;
}

// What the run knows of a handle for the whole of a call: this thread alone
// opens and closes devices, and a pipe is cancelled meanwhile only with the
// loss of its module, which an open handle may meet.
HandleState StateOf(void* Handle) {
  if (Handle == nullptr || Handle == NeverIssued()) return HandleState::Refused;
  return IsOpenDeviceHandle(Handle) ? HandleState::Open : HandleState::Unknown;
}

class Session {
 public:
  explicit Session(Script& S) : S_(S) {}

  void Step() {
    ReapQueuedRead(false);
    const std::uint8_t Kind = S_.Byte();
    // The top of the range: the kinds that came later.
    if (Kind >= 0xF0) {
      switch (Kind % 8) {
        case 0:
        case 1: QueueRead(); break;
        case 2:
        case 3: TimedWait(); break;
        case 4:
        case 5: TimePasses(); break;
        case 6: CloseWithStuckReader(); break;
        default: ReadHandle(); break;
      }
      return;
    }
    switch (Kind % 14) {
      case 0: Enumerate(); break;
      case 1: Information(); break;
      case 2: OpenByIndex(); break;
      case 3: OpenBySerial(); break;
      case 4: Close(PickHandle()); break;
      case 5:
      case 6: HandleCall(); break;
      case 7: DefaultCall(); break;
      case 8: DefaultChange(); break;
      case 9: ReadHandle(); break;
      case 10: ReadDefault(); break;
      case 11: Flash(); break;
      case 12: Settings(); break;
      default: Shutdown(); break;
    }
  }

  // Everything is shut down; nothing may be left.
  void Finish() {
    ScriptedBus::Instance().SetAbortIgnored(false);
    std::uint32_t Status = NQ_OK;
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      Status = nq_shutdown();
      Check("nq_shutdown", Family::Shutdown, Sgn(Status));
      if (Status == NQ_OK) break;
    }
    if (Status != NQ_OK) {
      Finding("nq_shutdown keeps failing once the module behaves: " + std::to_string(Sgn(Status)) + " " +
              nq_geterrorstring(Sgn(Status)));
    }
    if (GetFirstOpenDeviceHandle() != nullptr) Finding("a device record is left after nq_shutdown");
    if (DefaultDevice.load() != nullptr) Finding("a default device is left after nq_shutdown");
    if (GlobalBackend.load() != nullptr) Finding("the backend object is left after nq_shutdown");
    if (ScriptedBus::Instance().OpenHandles() != 0) Finding("a USB handle is left open after nq_shutdown");
    // The shutdown cancelled every pipe: a queued read has returned.
    ReapQueuedRead(true);
  }

 private:
  void Forget(void* Handle) {
    for (auto It = Open_.begin(); It != Open_.end();) {
      if (*It == Handle) {
        It = Open_.erase(It);
      } else {
        ++It;
      }
    }
    Stale_.push_back(Handle);
  }

  // An open handle, a stale one, null or one never issued.
  void* PickHandle() {
    const std::uint8_t B = S_.Byte();
    if (B % 16 == 0) return nullptr;
    if (B % 16 == 1) return NeverIssued();
    if (B % 16 == 2 && !Stale_.empty()) return Stale_[B % Stale_.size()];
    if (Open_.empty()) return Stale_.empty() ? nullptr : Stale_.back();
    return Open_[B % Open_.size()];
  }

  Args NextArgs() {
    Args A;
    A.Addr = S_.Byte();
    A.Reg = S_.Byte();
    A.Byte = S_.Byte();
    A.Word1 = S_.Word();
    A.Word2 = S_.Word();
    A.Word3 = S_.Word();
    A.Dword1 = S_.Dword();
    A.Dword2 = S_.Dword();
    A.Timeout = 0;  // pipe waits must not hold the run up; transfers take any timeout
    A.RawLength = static_cast<std::uint16_t>(S_.Byte() % 67);
    A.Count = static_cast<std::int32_t>(S_.Dword() >> (S_.Byte() % 32));
    A.ToRead = S_.Dword();
    A.NullBuffer = true;  // bytes are taken only where the run knows how many are there
    A.Priority = static_cast<std::int8_t>(S_.Byte());
    A.EpTimeout = S_.Byte();
    A.HwType = S_.Byte() % 7;
    A.Mux = S_.Byte();
    return A;
  }

  Outputs FreshOutputs() { return handle_exports::Sentinels(Small_, sizeof Small_); }

  static void CheckOutputs(const Export& E, const Args& A, std::int32_t Status, const Outputs& O) {
    if (const char* Problem = handle_exports::OutputProblem(E, A, Status, O)) {
      Finding(std::string(E.Name) + " returned " + std::to_string(Status) + ": " + Problem);
    }
  }

  void Enumerate() {
    const std::int32_t Listed = nq_enumdevices();
    Check("nq_enumdevices", Family::Enumerate, Listed);
    if (Listed > fuzz::kMaxListed) Finding("nq_enumdevices listed more modules than the bus has");
  }

  void Information() {
    const std::int32_t Index = static_cast<std::int8_t>(S_.Byte());
    if (nq_devicecount() > fuzz::kMaxListed) Finding("nq_devicecount beyond the bus");
    if (nq_currentdeviceindex() < -1) Finding("nq_currentdeviceindex below -1");
    (void)nq_getfwversion(Index);
    CheckText("nq_getvendorname", nq_getvendorname(Index));
    CheckText("nq_getproductname", nq_getproductname(Index));
    CheckText("nq_getserialnumber", nq_getserialnumber(Index));
    CheckText("nq_geterrorstring", nq_geterrorstring(static_cast<std::int32_t>(S_.Dword())));
  }

  // Sizes a host would use, and now and then 2^31: a pipe of that size only
  // with a packet length of 2^31 or more, which the open must refuse before
  // it allocates the pipe.
  static constexpr std::uint32_t kHuge = 0x80000000u;
  std::uint32_t PipeSize() {
    static const std::uint32_t Sizes[] = {0, 32, 100, 4096, 65536};
    const std::uint8_t B = S_.Byte();
    return B >= 0xF8 ? kHuge : Sizes[B % 5];
  }
  std::uint32_t PacketLength(std::uint32_t Pipe) {
    static const std::uint32_t Lengths[] = {0, 1, 7, 512, 4096, 70000};
    const std::uint8_t B = S_.Byte();
    const std::uint32_t Length = B >= 0xF8 ? (B % 2 == 0 ? kHuge : 0xFFFFFFFFu) : Lengths[B % 6];
    return Pipe >= kHuge && Length < kHuge ? kHuge : Length;
  }

  // A record comes into use: its pipe's stream starts anew.
  void NewRecord(void* Record) {
    Taken_[Record] = 0;
    ++Epoch_[Record];
  }

  void Opened(std::uint32_t Status, void* Handle) {
    Check("an open in handle form", Family::Open, Sgn(Status));
    if ((Status == NQ_OK) != (Handle != nullptr)) Finding("an open's handle does not match its status");
    if (Status == NQ_OK) {
      Open_.push_back(Handle);
      NewRecord(Handle);
    }
  }

  void OpenByIndex() {
    const std::int32_t Index = static_cast<std::int32_t>(S_.Byte() % 6) - 1;
    void* Handle = &Handle;
    const std::uint32_t Pipe = PipeSize();
    const std::uint32_t Packet = PacketLength(Pipe);
    Opened(nq_opendevicebyindex_ex(Index, Pipe, Packet, &Handle), Handle);
  }

  std::string SerialChoice(bool& Null) {
    Null = false;
    const std::uint8_t B = S_.Byte();
    switch (B % 6) {
      case 0: return "";
      case 1: return "A";
      case 2: return "B";
      case 3: return "SN-0001";
      case 4: Null = true; return "";
      default: return nq_getserialnumber(B / 6 % 5);
    }
  }

  void OpenBySerial() {
    bool Null = false;
    const std::string Serial = SerialChoice(Null);
    void* Handle = &Handle;
    const std::uint32_t Pipe = PipeSize();
    const std::uint32_t Packet = PacketLength(Pipe);
    Opened(nq_opendevicebyserial_ex(Null ? nullptr : Serial.c_str(), Pipe, Packet, &Handle), Handle);
  }

  void Close(void* Handle) {
    const std::uint32_t Status = nq_closedevice_ex(Handle);
    Check("nq_closedevice_ex", Family::Close, Sgn(Status));
    if (Status == NQ_OK) Forget(Handle);
  }

  void HandleCall() {
    const auto& All = handle_exports::All();
    const Export& E = All[S_.Byte() % All.size()];
    void* Handle = PickHandle();
    if (E.Fam == Family::Close) {
      Close(Handle);
      return;
    }
    const Args A = NextArgs();
    Outputs O = FreshOutputs();
    const HandleState State = StateOf(Handle);
    const std::int32_t Status = Sgn(E.Call(Handle, A, O));
    CheckIn(State, E.Name, E.Fam, Status);
    CheckOutputs(E, A, Status, O);
  }

  void DefaultCall() {
    const auto& All = handle_exports::All();
    const Export& E = All[S_.Byte() % All.size()];
    if (E.OnDefault == nullptr) return;
    const Args A = NextArgs();
    Outputs O = FreshOutputs();
    const HandleState State = StateOf(DefaultDevice.load());
    const std::int32_t Status = E.OnDefault(A, O);
    if (E.Fam == Family::Close) {
      Check(E.Name, E.Fam, Status);
      return;
    }
    CheckIn(State, E.Name, E.Fam, Status);
    CheckOutputs(E, A, Status, O);
  }

  void DefaultChange() {
    const std::uint8_t B = S_.Byte();
    std::int32_t Status;
    if (B % 3 == 0) {
      Check("nq_closedevice", Family::Close, nq_closedevice());
      return;
    }
    if (B % 3 == 1) {
      Status = nq_opendevicebyindex(static_cast<std::int32_t>(S_.Byte() % 6) - 1);
    } else {
      bool Null = false;
      const std::string Serial = SerialChoice(Null);
      Status = nq_opendevicebyserial(Null ? nullptr : Serial.c_str());
    }
    Check("an open without a handle", Family::Open, Status);
    if (Status == 0) NewRecord(DefaultDevice.load());
  }

  // Bytes taken from the pipe of Record are the next of its stream.
  void Took(void* Record, const std::uint8_t* Bytes, std::uint32_t Count, const char* Name) {
    std::uint64_t& Position = Taken_[Record];
    for (std::uint32_t I = 0; I < Count; ++I) {
      if (Bytes[I] != fuzz::StreamByte(Position + I)) {
        Finding(std::string(Name) + ": byte " + std::to_string(Position + I) + " of the stream is " +
                std::to_string(Bytes[I]) + ", not " + std::to_string(fuzz::StreamByte(Position + I)));
      }
    }
    Position += Count;
  }

  // Takes what the pipe holds, at most the amount asked: never waits. Takes
  // nothing from a pipe that a queued read waits on.
  void ReadHandle() {
    void* Handle = PickHandle();
    ScriptedBus::Instance().SettleReaders();
    const std::int32_t Wanted = static_cast<std::int32_t>(S_.Dword() % (1u << 20));
    std::int32_t Available = 0;
    const std::int32_t Status = Sgn(nq_waitforpipecount_ex(Handle, Wanted, &Available, 0));
    Check("nq_waitforpipecount_ex", Family::PipeWaitCount, Status);
    if (Status != 0 && Status != Sgn(NQ_ERR_TIMEOUT)) return;
    const std::uint32_t Take = static_cast<std::uint32_t>(std::min(Wanted, Available));
    if (Take == 0 || (Queued_ && Queued_->Record == Handle)) return;
    std::uint32_t Read = 0;
    const std::int32_t Got = Sgn(nq_getpipe_ex(Handle, Buffer_.data(), Take, &Read));
    Check("nq_getpipe_ex", Family::PipeRead, Got);
    if (Got == 0 && Read != Take) Finding("nq_getpipe_ex took another amount than asked");
    if (Got == 0) Took(Handle, Buffer_.data(), Read, "nq_getpipe_ex");
  }

  void ReadDefault() {
    ScriptedBus::Instance().SettleReaders();
    const std::int32_t Wanted = static_cast<std::int32_t>(S_.Dword() % (1u << 20));
    std::int32_t Available = 0;
    const std::int32_t Status = nq_waitforpipecount(Wanted, &Available, 0);
    Check("nq_waitforpipecount", Family::PipeWaitCount, Status);
    if (Status != 0 && Status != Sgn(NQ_ERR_TIMEOUT)) return;
    const std::int32_t Take = std::min(Wanted, Available);
    void* Record = DefaultDevice.load();
    if (Take == 0 || (Queued_ && Queued_->Record == Record)) return;
    const std::int32_t Got = nq_getpipe(Buffer_.data(), static_cast<std::uint32_t>(Take));
    if (Got < 0) Check("nq_getpipe", Family::PipeRead, Got);
    if (Got >= 0 && Got != Take) Finding("nq_getpipe took another amount than asked");
    if (Got > 0) Took(Record, Buffer_.data(), static_cast<std::uint32_t>(Got), "nq_getpipe");
  }

  // A read or wait that waits for the stream, made by a second thread.
  struct QueuedRead {
    void* Record = nullptr;     // the record whose pipe it waits on
    std::uint32_t Epoch = 0;    // of the record when it was queued
    std::uint64_t From = 0;     // stream position of its first byte
    int Kind = 0;               // 0: nq_getpipe_ex, 1: nq_getpipe, 2: a count wait, 3: a data wait
    std::uint32_t Count = 0;
    std::vector<std::uint8_t> Bytes;
    std::int32_t Status = 0;
    std::uint32_t Got = 0;
    std::int32_t Available = 0;
    std::atomic<bool> Done{false};
    std::thread Thread;
  };

  static void RunQueuedRead(QueuedRead& Q) {
    switch (Q.Kind) {
      case 0: Q.Status = Sgn(nq_getpipe_ex(Q.Record, Q.Bytes.data(), Q.Count, &Q.Got)); break;
      case 1: {
        const std::int32_t R = nq_getpipe(Q.Bytes.data(), Q.Count);
        Q.Status = R < 0 ? R : 0;
        Q.Got = R < 0 ? 0 : static_cast<std::uint32_t>(R);
        break;
      }
      case 2:
        Q.Status = Sgn(nq_waitforpipecount_ex(Q.Record, static_cast<std::int32_t>(Q.Count), &Q.Available, NQ_INFINITE));
        break;
      default: Q.Status = Sgn(nq_waitforpipe_ex(Q.Record, NQ_INFINITE)); break;
    }
    Q.Done.store(true);
  }

  // Queues a read of more than the pipe holds, or a wait without a time
  // limit, on an open device, and goes on once the call is inside the library
  // (it holds a lease on the record) or has returned.
  void QueueRead() {
    if (Queued_) return;
    const std::uint8_t B = S_.Byte();
    auto Q = std::make_unique<QueuedRead>();
    Q->Kind = B % 4;
    if (Q->Kind == 1) {
      Q->Record = DefaultDevice.load();
    } else if (!Open_.empty()) {
      Q->Record = Open_[S_.Byte() % Open_.size()];
    }
    // Only a device open now: a failed nq_shutdown may have freed some of
    // the handles the run still counts as open. Only this thread closes
    // devices, so the record stays until the read is inside.
    if (Q->Record == nullptr || !IsOpenDeviceHandle(Q->Record)) return;
    const std::uint32_t Capacity = static_cast<PNQDevice>(Q->Record)->PipeSize;
    std::uint32_t Stored = 0;
    (void)nq_getpipe_ex(Q->Record, nullptr, 0, &Stored);
    Q->Count = std::min<std::uint32_t>(Capacity, Stored + 1 + S_.Byte() * 64u);
    Q->Bytes.resize(Q->Count);
    Q->Epoch = Epoch_[Q->Record];
    Q->From = Taken_[Q->Record];
    QueuedRead& Ref = *Q;
    Q->Thread = std::thread([&Ref] { RunQueuedRead(Ref); });
    Queued_ = std::move(Q);
    const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Queued_->Done.load() && WaitForDeviceCallsIdle(static_cast<PNQDevice>(Queued_->Record), 0)) {
      if (std::chrono::steady_clock::now() > Limit) Finding("a queued pipe read neither entered nor returned");
      std::this_thread::yield();
    }
  }

  // Judges a queued read that has returned; with Wait, waits for it to.
  void ReapQueuedRead(bool Wait) {
    if (!Queued_) return;
    if (Wait) {
      const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!Queued_->Done.load()) {
        if (std::chrono::steady_clock::now() > Limit) Finding("a queued pipe read outlived nq_shutdown");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (!Queued_->Done.load()) return;
    Queued_->Thread.join();
    const QueuedRead& Q = *Queued_;
    // Released by the stream, by a close (the cancel code) or by the
    // module's loss (-4); it was inside the library, so never refused.
    if (Q.Status != 0 && Q.Status != Sgn(NQ_ERR_PIPE_CANCELLED) && Q.Status != -4) {
      Finding("a queued pipe call returned " + std::to_string(Q.Status) + " " + nq_geterrorstring(Q.Status));
    }
    if (Q.Kind <= 1) {
      if ((Q.Status == 0) != (Q.Got == Q.Count)) Finding("a queued read took " + std::to_string(Q.Got) + " bytes");
      // Unless the record was closed and its address given to a new open
      // meanwhile, its bytes are the next of the stream.
      if (Q.Status == 0 && Epoch_[Q.Record] == Q.Epoch && Taken_[Q.Record] == Q.From) {
        Took(Q.Record, Q.Bytes.data(), Q.Got, "a queued read");
      }
    } else if (Q.Kind == 2) {
      const bool Right = Q.Status == 0 ? Q.Available >= static_cast<std::int32_t>(Q.Count)
                         : Q.Status == -4 ? Q.Available >= 0
                                          : Q.Available == 0;
      if (!Right) Finding("a queued count wait returned " + std::to_string(Q.Status) + " with " +
                          std::to_string(Q.Available) + " bytes stored");
    }
    Queued_.reset();
  }

  // A pipe wait with a time limit, on any handle or the default device; a
  // count wait mostly for a little more than the pipe holds.
  void TimedWait() {
    const std::uint8_t B = S_.Byte();
    Args A = NextArgs();
    A.Timeout = 1 + B % 8;
    const bool OnDefault = B % 8 >= 6;
    void* Handle = OnDefault ? DefaultDevice.load() : PickHandle();
    const Export& E = ExportOf(B % 4 == 0 ? Family::PipeWait : Family::PipeWaitCount);
    std::uint32_t Stored = 0;
    if (B % 4 != 1 && nq_getpipe_ex(Handle, nullptr, 0, &Stored) == NQ_OK) {
      A.Count = static_cast<std::int32_t>(Stored + 1 + static_cast<std::uint32_t>(A.Count) % 256);
    }
    Outputs O = FreshOutputs();
    const std::int32_t Status = OnDefault ? E.OnDefault(A, O) : Sgn(E.Call(Handle, A, O));
    Check(E.Name, E.Fam, Status);
    CheckOutputs(E, A, Status, O);
  }

  // Time passes at once: the readers close their throughput windows, whose
  // figures cannot exceed the bytes streamed.
  void TimePasses() {
    auto& Bus = ScriptedBus::Instance();
    Bus.AdvanceClock(1000 + S_.Byte() * 16u);
    Bus.SettleReaders();
    const std::uint64_t Streamed = Bus.BytesStreamed();
    const std::uint32_t Handed = nq_getfps_ex(PickHandle());
    const std::uint32_t Default = nq_getfps();
    if (Handed > Streamed || Default > Streamed) {
      Finding("a throughput of " + std::to_string(std::max(Handed, Default)) + " bytes per second after " +
              std::to_string(Streamed) + " bytes streamed");
    }
    if (nq_getfps_ex(nullptr) != 0 || nq_getfps_ex(NeverIssued()) != 0) Finding("a throughput for no device");
  }

  // A close whose reader does not stop in time: its endpoint ignores the
  // abort, and the close's waits end on a clock that runs fast.
  void CloseWithStuckReader() {
    auto& Bus = ScriptedBus::Instance();
    Bus.SetAbortIgnored(true);
    Close(PickHandle());
    Bus.SetAbortIgnored(false);
  }

  static const Export& ExportOf(Family F) {
    for (const Export& E : handle_exports::All()) {
      if (E.Fam == F) return E;
    }
    std::abort();
  }

  void Flash() {
    const std::uint8_t B = S_.Byte();
    const std::uint32_t Code = B < 0xF0 ? kAccessCode : S_.Dword();
    std::int32_t LErr = 0x5A5A;
    std::uint32_t Word = 0x5A5A;
    const HandleState State = StateOf(DefaultDevice.load());
    std::uint32_t Status;
    switch (S_.Byte() % 13) {
      case 0:
        Status = nq_flerr(Code, &LErr);
        if (Code == kAccessCode && Status != NQ_OK && LErr != -1) Finding("nq_flerr left its output set on failure");
        break;
      case 1: Status = nq_flconnect(Code); break;
      case 2: Status = nq_fldisconnect(Code); break;
      case 3: Status = nq_flfilesize(Code, S_.Dword()); break;
      case 4:
        Status = nq_flpagesize(Code, &Word);
        if (Code == kAccessCode && Status != NQ_OK && Word != 0) Finding("nq_flpagesize left its output set on failure");
        break;
      case 5: Status = nq_flfactoryimage(Code); break;
      case 6: Status = nq_flnextimage(Code); break;
      case 7: Status = nq_flendwriteimage(Code); break;
      case 8: Status = nq_fladdimage(Code); break;
      case 9: Status = nq_flreplaceimage(Code); break;
      case 10:
        Status = nq_flwriteimage(Code, S_.Word(), S_.Word(), static_cast<std::uint16_t>(S_.Byte() % 67), Small_);
        break;
      case 11:
        Status = nq_getps(Code, &Word);
        if (Code == kAccessCode && Status != NQ_OK && Word != 0) Finding("nq_getps left its output set on failure");
        break;
      default: Status = nq_rebootcpu(Code); break;
    }
    CheckIn(State, "a flash, PS or reboot call", Family::Flash, Sgn(Status));
  }

  void Settings() {
    switch (S_.Byte() % 4) {
      case 0: Check("nq_seteptimeout", Family::SetEpTimeoutLater, Sgn(nq_seteptimeout(S_.Byte()))); break;
      case 1:
        Check("nq_setpacketlength", Family::SetPacketLength, nq_setpacketlength(static_cast<std::int32_t>(S_.Dword())));
        break;
      case 2: {
        // Sizes a host would use; the library allocates the pipe it is told.
        static const std::int32_t Pipes[] = {-1, 0, 32, 4096, 65536};
        static const std::int32_t Packets[] = {-1, 0, 1, 512, 4096, 100000};
        const std::int32_t Pipe = Pipes[S_.Byte() % 5];
        nq_initialize(Pipe, Packets[S_.Byte() % 6]);
        break;
      }
      default:
        if (nq_geteptimeout() == 0) Finding("nq_geteptimeout returned 0");
        break;
    }
  }

  void Shutdown() {
    const std::uint32_t Status = nq_shutdown();
    Check("nq_shutdown", Family::Shutdown, Sgn(Status));
    if (Status == NQ_OK) {
      while (!Open_.empty()) Forget(Open_.back());
    }
  }

  Script& S_;
  std::vector<void*> Open_;
  std::vector<void*> Stale_;
  // Per record address: the stream position its pipe's next byte has, and
  // how often an open has given that address out.
  std::map<void*, std::uint64_t> Taken_;
  std::map<void*, std::uint32_t> Epoch_;
  std::unique_ptr<QueuedRead> Queued_;
  std::uint8_t Small_[64] = {};
  static std::vector<std::uint8_t> Buffer_;
};

std::vector<std::uint8_t> Session::Buffer_(1u << 20);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  ScriptedBus& Bus = ScriptedBus::Instance();
  static const bool ClockInstalled = (NqSetTickSource(&ScriptedBus::Ticks), true);
  (void)ClockInstalled;
  // Every run starts from the state of a freshly loaded library.
  ResetApiStateForTesting();
  Bus.Begin(Data, Size);
  Session Run(Bus.Main());
  for (int Step = 0; Step < kMaxSteps && !Bus.Exhausted(); ++Step) Run.Step();
  // From here on the module behaves: whatever the input still holds is not
  // answered.
  (void)Bus.Main().Cut(Size);
  Run.Finish();
  return 0;
}
