// The flash, PS and reboot calls against the emulated module, as a host
// makes them: the access code, the exact request of each call on the default
// device, the read-back of the last-return value and the outputs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "orvena.h"

namespace {

using api_test::Bytes;
using api_test::WireIn;
using api_test::WireOf;
using api_test::WireOut;
using api_test::WireTransfer;
using Wire = std::vector<WireTransfer>;

// The access code every flash call must get; WrongAccessCodeDoesNothing tries values close to it,
// and any other code is refused with NQ_ERR_FLASH_SECURITY.
constexpr std::uint32_t kAccessCode = 0x9F0E2CA7u;
// The timeout ExpectEveryCallGot requires on each backend call that a flash, PS or reboot call
// makes.
constexpr std::uint32_t kFlashTimeout = 5000;
// Differs from the -1 and 0 that Cleared puts in, so an output left alone is told apart from one
// the library cleared.
constexpr std::int32_t kUntouchedErr = 12345;
constexpr std::uint32_t kUntouched = 0xDEADBEEFu;

// The status the library hands back when a transfer stalls, taken from emu::ModelBackend rather
// than written as a fixed code, so expectations follow the backend's mapping.
const TNQStatus kStalled = emu::ModelBackend::statusOf(emu::Xfer::Stall);

// The four-byte IN read, with value 0, that every checked command and page write sends right after
// its own request.
WireTransfer LastReturnRead() { return WireIn(VR_FLASH_LASTRETURNVALUE, 0, 4); }

// The outputs of the three reading calls, preset to values that no call
// writes by itself.
struct Outputs {
  std::int32_t LErr = kUntouchedErr;
  std::uint32_t PSize = kUntouched;
  std::uint32_t Ps = kUntouched;
  // Comparing all three fields at once makes an EXPECT_EQ catch a write to any output, not just
  // the one the call owns.
  bool operator==(const Outputs&) const = default;
};

// Lets gtest print an Outputs when a comparison fails, rather than raw bytes.
void PrintTo(const Outputs& O, std::ostream* Os) {
  *Os << "{LErr=" << O.LErr << " PSize=" << O.PSize << " Ps=" << O.Ps << "}";
}

// Which field of Outputs a call writes; Nothing marks the calls that take no output pointer.
enum class Writes { Nothing, LErr, PSize, Ps };

// Every call, run with an access code into a set of outputs.
struct FlashCall {
  const char* Name;
  Writes Output;
  std::function<TNQStatus(std::uint32_t Code, Outputs& O)> Run;
};

// Thirteen calls, each with fixed arguments, so a test can loop over every call with one code and
// check status and outputs alike.
std::vector<FlashCall> AllCalls() {
  // Static so the capture-free page-write lambda can point at it after AllCalls has returned.
  static std::uint8_t Page[4] = {1, 2, 3, 4};
  return {
      {"nq_flerr", Writes::LErr, [](std::uint32_t C, Outputs& O) { return nq_flerr(C, &O.LErr); }},
      {"nq_flconnect", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_flconnect(C); }},
      {"nq_fldisconnect", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_fldisconnect(C); }},
      {"nq_flfilesize", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_flfilesize(C, 65538); }},
      {"nq_flpagesize", Writes::PSize, [](std::uint32_t C, Outputs& O) { return nq_flpagesize(C, &O.PSize); }},
      {"nq_flfactoryimage", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_flfactoryimage(C); }},
      {"nq_flnextimage", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_flnextimage(C); }},
      {"nq_flendwriteimage", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_flendwriteimage(C); }},
      {"nq_fladdimage", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_fladdimage(C); }},
      {"nq_flreplaceimage", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_flreplaceimage(C); }},
      {"nq_flwriteimage", Writes::Nothing,
       [](std::uint32_t C, Outputs&) { return nq_flwriteimage(C, 1, 7, sizeof Page, Page); }},
      {"nq_getps", Writes::Ps, [](std::uint32_t C, Outputs& O) { return nq_getps(C, &O.Ps); }},
      {"nq_rebootcpu", Writes::Nothing, [](std::uint32_t C, Outputs&) { return nq_rebootcpu(C); }},
  };
}

// The outputs after a call that failed once its output was cleared.
Outputs Cleared(Writes Output) {
  // Only the field the call owns is cleared, LErr to -1 and the other two to 0; the rest keep
  // their presets, which catches a call clearing a field it does not own.
  Outputs O;
  if (Output == Writes::LErr) O.LErr = -1;
  if (Output == Writes::PSize) O.PSize = 0;
  if (Output == Writes::Ps) O.Ps = 0;
  return O;
}

class Flash : public api_test::ApiFixture {
 protected:
  // Each test starts with Model's module open and made the default device; tests that need another
  // default call MakeDefault themselves.
  void SetUp() override {
    ApiFixture::SetUp();
    Handle = OpenModule(Model);
    MakeDefault(Handle);
  }

  // Forgets the traffic and the backend calls made so far.
  void ClearTraffic() {
    // Both logs are cleared so a case's wire and timeout checks see only the traffic of that case.
    Model->clearLog();
    Backend->clearCalls();
  }

  std::shared_ptr<emu::ModuleModel> Model;
  void* Handle = nullptr;
};

TEST_F(Flash, WrongAccessCodeDoesNothing) {
  // Zero, one low bit flipped, one less, the code's bytes in reverse order, and all ones.
  for (const std::uint32_t Code : {0u, kAccessCode ^ 1u, kAccessCode - 1u, 0xA72C0E9Fu, 0xFFFFFFFFu}) {
    for (const bool WithDevice : {true, false}) {
      // The code is checked before the device, so the status is the same with or without a default
      // device.
      MakeDefault(WithDevice ? Handle : nullptr);
      for (const FlashCall& Call : AllCalls()) {
        SCOPED_TRACE(std::string(Call.Name) + " code " + std::to_string(Code) + (WithDevice ? "" : " no device"));
        Outputs O;
        EXPECT_EQ(Call.Run(Code, O), NQ_ERR_FLASH_SECURITY);
        // Unlike a missing device, a wrong code leaves every output at its preset.
        EXPECT_EQ(O, Outputs{});
      }
    }
  }
  // Null outputs are not looked at either.
  EXPECT_EQ(nq_flerr(0, nullptr), NQ_ERR_FLASH_SECURITY);
  EXPECT_EQ(nq_flpagesize(0, nullptr), NQ_ERR_FLASH_SECURITY);
  EXPECT_EQ(nq_getps(0, nullptr), NQ_ERR_FLASH_SECURITY);
  EXPECT_EQ(nq_flwriteimage(0, 1, 0, 0, nullptr), NQ_ERR_FLASH_SECURITY);
  // Neither the backend nor the module saw anything from any of the refused calls.
  EXPECT_TRUE(Backend->calls().empty());
  EXPECT_TRUE(WireOf(*Model).empty());
}

// Default devices that are not open: none at all, one that has begun closing, and one that has
// been unregistered, each on its own model so stray traffic shows.
TEST_F(Flash, WithoutAnOpenDefaultDeviceOutputsAreClearedAndNothingIsSent) {
  std::shared_ptr<emu::ModuleModel> ClosingModel;
  void* Closing = OpenModule(ClosingModel);
  BeginClose(Closing);
  std::shared_ptr<emu::ModuleModel> ClosedModel;
  void* Closed = OpenModule(ClosedModel);
  Unregister(Closed);

  struct State {
    const char* Name;
    void* Default;
  };
  for (const State& S : {State{"none", nullptr}, State{"closing", Closing}, State{"closed", Closed}}) {
    MakeDefault(S.Default);
    for (const FlashCall& Call : AllCalls()) {
      SCOPED_TRACE(std::string(Call.Name) + ", default device " + S.Name);
      Outputs O;
      EXPECT_EQ(Call.Run(kAccessCode, O), NQ_ERR_INVALID_HANDLE);
      // The call still clears its own output before failing with NQ_ERR_INVALID_HANDLE.
      EXPECT_EQ(O, Cleared(Call.Output));
    }
    // The page length is checked before the device.
    EXPECT_EQ(nq_flwriteimage(kAccessCode, 1, 0, 0, nullptr), NQ_ERR_INVALID_DATALEN);
  }
  // No backend call and no transfer to any of the three modules, including the open one that is
  // not the default.
  EXPECT_TRUE(Backend->calls().empty());
  EXPECT_TRUE(WireOf(*ClosingModel).empty());
  EXPECT_TRUE(WireOf(*ClosedModel).empty());
  EXPECT_TRUE(WireOf(*Model).empty());
}

// A null output gives NQ_ERR_INVALID_DATALEN even without a default device, so it is checked
// before the device and nothing is sent.
TEST_F(Flash, NullOutputsAreRefusedBeforeAnythingIsSent) {
  for (void* Default : {Handle, static_cast<void*>(nullptr)}) {
    MakeDefault(Default);
    EXPECT_EQ(nq_flerr(kAccessCode, nullptr), NQ_ERR_INVALID_DATALEN);
    EXPECT_EQ(nq_flpagesize(kAccessCode, nullptr), NQ_ERR_INVALID_DATALEN);
    EXPECT_EQ(nq_getps(kAccessCode, nullptr), NQ_ERR_INVALID_DATALEN);
  }
  EXPECT_TRUE(Backend->calls().empty());
}

// Each command sends its request with value 0 and then reads the last-return word; any non-zero
// word turns into that command's own flash failure code.
TEST_F(Flash, CommandsAreCheckedThroughTheLastReturnValue) {
  struct Command {
    const char* Name;
    std::uint32_t (*Run)(std::uint32_t);
    std::uint8_t Request;
    TNQStatus Failure;
  };
  const std::vector<Command> Commands = {
      {"nq_flconnect", &nq_flconnect, VR_FLASH_CONNECT, NQ_ERROR_FLASH_CONNECT},
      {"nq_fldisconnect", &nq_fldisconnect, VR_FLASH_DISCONNECT, NQ_ERROR_FLASH_DISCONNECT},
      {"nq_flfactoryimage", &nq_flfactoryimage, VR_FLASH_FACTORYIMAGE, NQ_ERROR_FLASH_FACTORYIMAGE},
      {"nq_flnextimage", &nq_flnextimage, VR_FLASH_NEXTBOOTIMAGE, NQ_ERROR_FLASH_BOOTIMAGE},
      {"nq_flendwriteimage", &nq_flendwriteimage, VR_FLASH_ENDWRITEIMAGE, NQ_ERROR_FLASH_ENDWRITEIMAGE},
      {"nq_fladdimage", &nq_fladdimage, VR_FLASH_STARTIMAGEADD, NQ_ERROR_FLASH_STARTIMAGEADD},
      {"nq_flreplaceimage", &nq_flreplaceimage, VR_FLASH_STARTIMAGEREPLACE, NQ_ERROR_FLASH_STARTIMAGEREPLACE},
  };
  enum class Module { Answers, ShortReadBack, ReadBackStalls, RequestStalls };
  struct Case {
    const char* Name;
    Module Behaviour;
    std::uint32_t LastReturn;
    bool Fails;                      // the command's own flash code
    std::optional<TNQStatus> Other;  // another status instead
  };
  // 0x80000000 fails like 7, so the word is tested for non-zero, not for sign; a stalled request
  // returns the stall even though last-return is 7, because the read-back is never made.
  const std::vector<Case> Cases = {
      {"last-return 0", Module::Answers, 0, false, std::nullopt},
      {"last-return 7", Module::Answers, 7, true, std::nullopt},
      {"last-return negative", Module::Answers, 0x80000000u, true, std::nullopt},
      {"read-back of 3 bytes", Module::ShortReadBack, 0, false, NQ_ERROR_FLASH_LASTERR_LEN},
      {"read-back stalls", Module::ReadBackStalls, 0, false, kStalled},
      {"request stalls", Module::RequestStalls, 7, false, kStalled},
  };
  for (const Command& Cmd : Commands) {
    for (const Case& C : Cases) {
      SCOPED_TRACE(std::string(Cmd.Name) + ": " + C.Name);
      ClearTraffic();
      // The word the module answers the read-back with, unless a reply queued just below replaces
      // it.
      Model->setWord(VR_FLASH_LASTRETURNVALUE, C.LastReturn);
      if (C.Behaviour == Module::ShortReadBack) Model->queueInReply(VR_FLASH_LASTRETURNVALUE, {0, 0, 0});
      if (C.Behaviour == Module::ReadBackStalls) Model->failRequest(VR_FLASH_LASTRETURNVALUE, emu::Fault::Stall);
      if (C.Behaviour == Module::RequestStalls) Model->failRequest(Cmd.Request, emu::Fault::Stall);

      // Another status wins over the flash code, which wins over NQ_OK.
      const TNQStatus Expected = C.Other ? *C.Other : C.Fails ? Cmd.Failure : NQ_OK;
      EXPECT_EQ(Cmd.Run(kAccessCode), Expected);
      Wire Sent = {WireOut(Cmd.Request, 0)};
      // When the request itself stalls, the read-back is skipped.
      if (C.Behaviour != Module::RequestStalls) Sent.push_back(LastReturnRead());
      EXPECT_EQ(WireOf(*Model), Sent);
      ExpectEveryCallGot(kFlashTimeout);
    }
  }
}

// Each read sends one four-byte IN request and assembles the reply low byte first: 01 00 00 80
// gives 0x80000001, and 00 02 00 00 gives 0x200, which is 512.
TEST_F(Flash, ReadsDecodeFourLittleEndianBytes) {
  struct Read {
    const char* Name;
    std::uint8_t Request;
    TNQStatus BadLength;
    // What the output holds after a failure, matching Cleared: -1 for nq_flerr, seen here as
    // 0xFFFFFFFF, and 0 for the other two.
    std::uint32_t FailureValue;  // as 32 bits
    std::function<TNQStatus(std::uint32_t& Out)> Run;
  };
  const std::vector<Read> Reads = {
      {"nq_flerr", VR_FLASH_LASTRETURNVALUE, NQ_ERROR_FLASH_LASTERR_LEN, 0xFFFFFFFFu,
       [](std::uint32_t& Out) {
         // The signed output is preset from Out so an untouched value still reads back as
         // kUntouched after the conversion back to 32 bits.
         auto LErr = static_cast<std::int32_t>(Out);
         const TNQStatus Status = nq_flerr(kAccessCode, &LErr);
         Out = static_cast<std::uint32_t>(LErr);
         return Status;
       }},
      {"nq_flpagesize", VR_FLASH_PAGE_SIZE, NQ_ERROR_FLASH_PAGESIZE_LEN, 0,
       [](std::uint32_t& Out) { return nq_flpagesize(kAccessCode, &Out); }},
      {"nq_getps", VR_GETPS, NQ_ERROR_FLASH_PAGESIZE_LEN, 0,
       [](std::uint32_t& Out) { return nq_getps(kAccessCode, &Out); }},
  };
  struct Case {
    const char* Name;
    std::optional<Bytes> Reply;  // empty: the request stalls
    bool BadLength;
    std::uint32_t Value;
  };
  // Replies shorter than four bytes give the read's own length error, and the output ends up at
  // the failure value.
  const std::vector<Case> Cases = {
      {"01 00 00 80", Bytes{0x01, 0x00, 0x00, 0x80}, false, 0x80000001u},
      {"00 02 00 00", Bytes{0x00, 0x02, 0x00, 0x00}, false, 512},
      {"zero", Bytes{0, 0, 0, 0}, false, 0},
      {"2 bytes", Bytes{0x00, 0x02}, true, 0},
      {"no bytes", Bytes{}, true, 0},
      {"stall", std::nullopt, false, 0},
  };
  for (const Read& R : Reads) {
    for (const Case& C : Cases) {
      SCOPED_TRACE(std::string(R.Name) + ": " + C.Name);
      ClearTraffic();
      if (C.Reply) {
        Model->queueInReply(R.Request, *C.Reply);
      } else {
        Model->failRequest(R.Request, emu::Fault::Stall);
      }
      std::uint32_t Out = kUntouched;
      const TNQStatus Status = R.Run(Out);
      // A stalled request returns the stall status and also leaves the failure value in the
      // output.
      if (!C.Reply) {
        EXPECT_EQ(Status, kStalled);
        EXPECT_EQ(Out, R.FailureValue);
      } else if (C.BadLength) {
        EXPECT_EQ(Status, R.BadLength);
        EXPECT_EQ(Out, R.FailureValue);
      } else {
        EXPECT_EQ(Status, NQ_OK);
        EXPECT_EQ(Out, C.Value);
      }
      // Exactly one request goes out with a length of 4 in every case, whether the reply was short
      // or stalled.
      EXPECT_EQ(WireOf(*Model), (Wire{WireIn(R.Request, 0, 4)}));
      ExpectEveryCallGot(kFlashTimeout);
    }
  }
  // The same four bytes read as a signed 32-bit value: 0x80000001 is -2147483647.
  std::int32_t LErr = 0;
  Model->queueInReply(VR_FLASH_LASTRETURNVALUE, {0x01, 0x00, 0x00, 0x80});
  EXPECT_EQ(nq_flerr(kAccessCode, &LErr), NQ_OK);
  EXPECT_EQ(LErr, -2147483647);
}

// A page goes out as one OUT request carrying the state's lowest bit as its value (3 gives 1, 2
// gives 0, 0xFFFF gives 1), the index and the data, and is followed by the last-return read.
TEST_F(Flash, ImagePagesCarryStateBitIndexAndData) {
  Bytes Full(64);
  // Distinct bytes from 0xA0 to 0xDF, so any byte sent out of order shows in the wire comparison.
  for (std::size_t I = 0; I < Full.size(); ++I) Full[I] = static_cast<std::uint8_t>(0xA0 + I);
  struct Case {
    const char* Name;
    std::uint16_t State;
    std::uint16_t Index;
    Bytes Data;
    std::uint32_t LastReturn;
    std::uint16_t SentValue;
    TNQStatus Status;
  };
  const std::vector<Case> Cases = {
      {"one byte, state 1", 1, 0, {0x5A}, 0, 1, NQ_OK},
      {"64 bytes, state 3", 3, 0xBEEF, Full, 0, 1, NQ_OK},
      {"state 2", 2, 0xFFFF, {1, 2, 3}, 0, 0, NQ_OK},
      {"state 0xFFFF", 0xFFFF, 1, {9}, 0, 1, NQ_OK},
      {"last-return 5", 0, 42, {7, 8}, 5, 0, NQ_ERROR_FLASH_WRITEIMAGEPAGE},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ClearTraffic();
    Model->setWord(VR_FLASH_LASTRETURNVALUE, C.LastReturn);
    Bytes Data = C.Data;
    EXPECT_EQ(nq_flwriteimage(kAccessCode, C.State, C.Index, static_cast<std::uint16_t>(Data.size()), Data.data()),
              C.Status);
    // Even when last-return is 5 and the call fails, the page was sent and the read-back followed
    // it.
    EXPECT_EQ(WireOf(*Model), (Wire{WireOut(VR_FLASH_WRITEIMAGEPAGE, C.SentValue, C.Data, C.Index), LastReturnRead()}));
    ExpectEveryCallGot(kFlashTimeout);
  }

  ClearTraffic();
  // One and 64 bytes are accepted above, while lengths 0, 65 and 0xFFFF are refused before any
  // backend call; Big holds 65 bytes, so a short buffer is never the cause.
  Bytes Big(65, 0x11);
  for (const std::uint16_t Length : {std::uint16_t{0}, std::uint16_t{65}, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(Length);
    EXPECT_EQ(nq_flwriteimage(kAccessCode, 1, 0, Length, Big.data()), NQ_ERR_INVALID_DATALEN);
  }
  EXPECT_TRUE(Backend->calls().empty());

  // A missing page is refused by the transfer; nothing reaches the module and
  // nothing is read back.
  EXPECT_EQ(nq_flwriteimage(kAccessCode, 1, 0, 5, nullptr), NQ_ERR_INVALID_DATALEN);
  EXPECT_TRUE(WireOf(*Model).empty());
  // Not even a read-back is attempted after the refused transfer.
  EXPECT_TRUE(Backend->callsOf(emu::BackendCall::Op::ControlRead).empty());
}

// The file size is split into a high half sent as the value and a low half sent as the index:
// 65538 is 0x00010002, giving 1 and 2.
TEST_F(Flash, FileSizeAndRebootAreSentWithoutReadBack) {
  // A non-zero last-return value must not matter to these two.
  Model->setWord(VR_FLASH_LASTRETURNVALUE, 9);
  struct Case {
    const char* Name;
    std::function<TNQStatus()> Run;
    WireTransfer Sent;
    bool Stall;
    TNQStatus Status;
  };
  const std::vector<Case> Cases = {
      {"size 65538", [] { return nq_flfilesize(kAccessCode, 65538); }, WireOut(VR_FLASH_FILE_SIZE, 1, {}, 2), false,
       NQ_OK},
      {"size 0x12345678", [] { return nq_flfilesize(kAccessCode, 0x12345678u); },
       WireOut(VR_FLASH_FILE_SIZE, 0x1234, {}, 0x5678), false, NQ_OK},
      {"size 0xFFFFFFFF", [] { return nq_flfilesize(kAccessCode, 0xFFFFFFFFu); },
       WireOut(VR_FLASH_FILE_SIZE, 0xFFFF, {}, 0xFFFF), false, NQ_OK},
      {"size stalls", [] { return nq_flfilesize(kAccessCode, 3); }, WireOut(VR_FLASH_FILE_SIZE, 0, {}, 3), true,
       kStalled},
      {"reboot", [] { return nq_rebootcpu(kAccessCode); }, WireOut(VR_CPU_REBOOT, 0), false, NQ_OK},
      {"reboot stalls", [] { return nq_rebootcpu(kAccessCode); }, WireOut(VR_CPU_REBOOT, 0), true, kStalled},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ClearTraffic();
    // The stall is put on the request itself, the only transfer these calls make.
    if (C.Stall) Model->failRequest(C.Sent.Request, emu::Fault::Stall);
    EXPECT_EQ(C.Run(), C.Status);
    // A single transfer, with no last-return read even though the word is 9.
    EXPECT_EQ(WireOf(*Model), Wire{C.Sent});
    ExpectEveryCallGot(kFlashTimeout);
  }
  // After a reboot the library still holds the default device open.
  EXPECT_EQ(DefaultDevice.load(), Handle);
  EXPECT_TRUE(IsOpenDeviceHandle(Handle));
}

}  // namespace
