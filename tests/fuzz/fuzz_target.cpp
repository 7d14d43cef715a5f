// libFuzzer target: a sequence of exported calls chosen by the input, against
// modules whose every answer also comes from the input (see scripted_bus.h).
// A run fails on any crash, hang, leak or sanitizer report, and on any result
// that its call never returns: a status outside the call's documented set,
// an output not cleared after a failure, a string too long or null, or
// anything of the library left after the final nq_shutdown.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "api/nq_api_state.h"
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
using status_sets::Family;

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

class Session {
 public:
  explicit Session(Script& S) : S_(S) {}

  void Step() {
    switch (S_.Byte() % 14) {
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
    if (Listed > 4) Finding("nq_enumdevices listed more modules than the bus has");
  }

  void Information() {
    const std::int32_t Index = static_cast<std::int8_t>(S_.Byte());
    if (nq_devicecount() > 4) Finding("nq_devicecount beyond the bus");
    if (nq_currentdeviceindex() < -1) Finding("nq_currentdeviceindex below -1");
    (void)nq_getfwversion(Index);
    CheckText("nq_getvendorname", nq_getvendorname(Index));
    CheckText("nq_getproductname", nq_getproductname(Index));
    CheckText("nq_getserialnumber", nq_getserialnumber(Index));
    CheckText("nq_geterrorstring", nq_geterrorstring(static_cast<std::int32_t>(S_.Dword())));
  }

  std::uint32_t PipeSize() {
    static const std::uint32_t Sizes[] = {0, 32, 100, 4096, 65536};
    return Sizes[S_.Byte() % 5];
  }
  std::uint32_t PacketLength() {
    static const std::uint32_t Lengths[] = {0, 1, 7, 512, 4096, 70000};
    return Lengths[S_.Byte() % 6];
  }

  void Opened(std::uint32_t Status, void* Handle) {
    Check("an open in handle form", Family::Open, Sgn(Status));
    if ((Status == NQ_OK) != (Handle != nullptr)) Finding("an open's handle does not match its status");
    if (Status == NQ_OK) Open_.push_back(Handle);
  }

  void OpenByIndex() {
    const std::int32_t Index = static_cast<std::int32_t>(S_.Byte() % 6) - 1;
    void* Handle = &Handle;
    const std::uint32_t Pipe = PipeSize();
    const std::uint32_t Packet = PacketLength();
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
    const std::uint32_t Packet = PacketLength();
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
    const std::int32_t Status = Sgn(E.Call(Handle, A, O));
    Check(E.Name, E.Fam, Status);
    CheckOutputs(E, A, Status, O);
  }

  void DefaultCall() {
    const auto& All = handle_exports::All();
    const Export& E = All[S_.Byte() % All.size()];
    if (E.OnDefault == nullptr) return;
    const Args A = NextArgs();
    Outputs O = FreshOutputs();
    const std::int32_t Status = E.OnDefault(A, O);
    Check(E.Name, E.Fam, Status);
    if (E.Fam != Family::Close) CheckOutputs(E, A, Status, O);
  }

  void DefaultChange() {
    const std::uint8_t B = S_.Byte();
    if (B % 3 == 0) {
      Check("nq_closedevice", Family::Close, nq_closedevice());
    } else if (B % 3 == 1) {
      Check("nq_opendevicebyindex", Family::Open, nq_opendevicebyindex(static_cast<std::int32_t>(S_.Byte() % 6) - 1));
    } else {
      bool Null = false;
      const std::string Serial = SerialChoice(Null);
      Check("nq_opendevicebyserial", Family::Open, nq_opendevicebyserial(Null ? nullptr : Serial.c_str()));
    }
  }

  // Takes what the pipe holds, at most the amount asked: never waits.
  void ReadHandle() {
    void* Handle = PickHandle();
    ScriptedBus::Instance().SettleReaders();
    const std::int32_t Wanted = static_cast<std::int32_t>(S_.Dword() % (1u << 20));
    std::int32_t Available = 0;
    const std::int32_t Status = Sgn(nq_waitforpipecount_ex(Handle, Wanted, &Available, 0));
    Check("nq_waitforpipecount_ex", Family::PipeWaitCount, Status);
    if (Status != 0 && Status != Sgn(NQ_ERR_TIMEOUT)) return;
    const std::uint32_t Take = static_cast<std::uint32_t>(std::min(Wanted, Available));
    if (Take == 0) return;
    std::uint32_t Read = 0;
    const std::int32_t Got = Sgn(nq_getpipe_ex(Handle, Buffer_.data(), Take, &Read));
    Check("nq_getpipe_ex", Family::PipeRead, Got);
    if (Got == 0 && Read != Take) Finding("nq_getpipe_ex took another amount than asked");
  }

  void ReadDefault() {
    ScriptedBus::Instance().SettleReaders();
    const std::int32_t Wanted = static_cast<std::int32_t>(S_.Dword() % (1u << 20));
    std::int32_t Available = 0;
    const std::int32_t Status = nq_waitforpipecount(Wanted, &Available, 0);
    Check("nq_waitforpipecount", Family::PipeWaitCount, Status);
    if (Status != 0 && Status != Sgn(NQ_ERR_TIMEOUT)) return;
    const std::int32_t Take = std::min(Wanted, Available);
    if (Take == 0) return;
    const std::int32_t Got = nq_getpipe(Buffer_.data(), static_cast<std::uint32_t>(Take));
    if (Got < 0) Check("nq_getpipe", Family::PipeRead, Got);
    if (Got >= 0 && Got != Take) Finding("nq_getpipe took another amount than asked");
  }

  void Flash() {
    const std::uint8_t B = S_.Byte();
    const std::uint32_t Code = B < 0xF0 ? kAccessCode : S_.Dword();
    std::int32_t LErr = 0x5A5A;
    std::uint32_t Word = 0x5A5A;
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
    Check("a flash, PS or reboot call", Family::Flash, Sgn(Status));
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
  std::uint8_t Small_[64] = {};
  static std::vector<std::uint8_t> Buffer_;
};

std::vector<std::uint8_t> Session::Buffer_(1u << 20);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  ScriptedBus& Bus = ScriptedBus::Instance();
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
