// The packet-length query against the emulated module: the internal query,
// its export in handle form and the form on the default device must put the
// same single request on the wire and report the same answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/nq_api.h"
#include "api_fixture.h"
#include "orvena.h"

namespace {

using api_test::Bytes;
using api_test::WireIn;
using api_test::WireOf;
using api_test::WireTransfer;

// An unusual timeout value lets ExpectEveryCallGot tell that the caller's timeout was passed
// through to the backend.
constexpr std::uint32_t kTimeout = 777;
// The output is prefilled with this value, so each check shows whether the call wrote it.
constexpr std::uint32_t kUntouched = 0xDEADBEEFu;

// One emulated module is opened and made the default device, so the handle form and the form
// without a handle both reach the same Model.
class PacketLength : public api_test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    Handle = OpenModule(Model);
    MakeDefault(Handle);
  }

  std::shared_ptr<emu::ModuleModel> Model;
  void* Handle = nullptr;
};

// One way of asking: the status and the output, seen as 32 unsigned bits.
struct Form {
  const char* Name;
  std::function<TNQStatus(void* Handle, std::uint32_t& Out, std::uint32_t Timeout)> Ask;
};

std::vector<Form> Forms() {
  return {
      {"QueryPacketLength",
       [](void* Handle, std::uint32_t& Out, std::uint32_t Timeout) {
         return QueryPacketLength(static_cast<PNQDevice>(Handle), Out, Timeout);
       }},
      {"nq_getpacketlength_ex",
       [](void* Handle, std::uint32_t& Out, std::uint32_t Timeout) {
         return nq_getpacketlength_ex(Handle, &Out, Timeout);
       }},
      // The handle is the default device here.
      {"nq_getpacketlength",
       [](void*, std::uint32_t& Out, std::uint32_t Timeout) {
         // Out's prefill is carried into the signed value, so an unwritten output still shows as
         // kUntouched. A reply of 0xFFFFFFFF comes back as -1 and is cast back to 0xFFFFFFFF.
         std::int32_t Signed = static_cast<std::int32_t>(Out);
         const auto Status = static_cast<TNQStatus>(nq_getpacketlength(&Signed, Timeout));
         Out = static_cast<std::uint32_t>(Signed);
         return Status;
       }},
  };
}

TEST_F(PacketLength, EveryFormSendsOneRequestAndDecodesTheReply) {
  // The status expected for a stalled request is taken from the emulated backend, so no number is
  // written here.
  const TNQStatus Stalled = emu::ModelBackend::statusOf(emu::Xfer::Stall);
  struct Case {
    const char* Name;
    std::optional<Bytes> Reply;  // empty: the request stalls
    TNQStatus Status;
    std::uint32_t Value;
  };
  // Replies are read little-endian, so bytes 00 10 00 00 give 0x1000, which is 4096. A reply
  // shorter than four bytes gives NQ_ERR_INVALID_DATALEN, and only the value zero is refused as a
  // packet length, since all ones is accepted. Every failing case must clear the output to 0.
  const std::vector<Case> Cases = {
      {"4096", Bytes{0x00, 0x10, 0x00, 0x00}, NQ_OK, 4096},
      {"little-endian", Bytes{0x01, 0x02, 0x03, 0x04}, NQ_OK, 0x04030201u},
      {"all bits", Bytes{0xFF, 0xFF, 0xFF, 0xFF}, NQ_OK, 0xFFFFFFFFu},
      {"two bytes", Bytes{0x00, 0x10}, NQ_ERR_INVALID_DATALEN, 0},
      {"three bytes", Bytes{0x00, 0x10, 0x00}, NQ_ERR_INVALID_DATALEN, 0},
      {"empty reply", Bytes{}, NQ_ERR_INVALID_DATALEN, 0},
      {"zero", Bytes{0x00, 0x00, 0x00, 0x00}, NQ_ERR_INVALID_PACKETLENGTH, 0},
      {"stall", std::nullopt, Stalled, 0},
  };
  for (const Form& F : Forms()) {
    for (const Case& C : Cases) {
      SCOPED_TRACE(std::string(F.Name) + ": " + C.Name);
      // The model's log and the backend's calls are both cleared, so the wire and timeout checks
      // see only this case.
      Model->clearLog();
      Backend->clearCalls();
      if (C.Reply) {
        Model->queueInReply(VR_GET_PACKET_LENGTH, *C.Reply);
      } else {
        Model->failRequest(VR_GET_PACKET_LENGTH, emu::Fault::Stall);
      }
      std::uint32_t Out = kUntouched;
      EXPECT_EQ(F.Ask(Handle, Out, kTimeout), C.Status);
      EXPECT_EQ(Out, C.Value);
      // A plain vendor request: no status read-back, no retry.
      EXPECT_EQ(WireOf(*Model), (std::vector<WireTransfer>{WireIn(VR_GET_PACKET_LENGTH, 0, 4)}));
      ExpectEveryCallGot(kTimeout);
    }
  }
}

// A handle that is closing, one removed from the registry, a foreign pointer and null are each
// refused with NQ_ERR_INVALID_HANDLE. The output is zeroed and no backend call is made.
TEST_F(PacketLength, RefusedHandlesSendNothingAndClearTheOutput) {
  std::shared_ptr<emu::ModuleModel> ClosingModel;
  void* Closing = OpenModule(ClosingModel);
  BeginClose(Closing);
  std::shared_ptr<emu::ModuleModel> StaleModel;
  void* Stale = OpenModule(StaleModel);
  Unregister(Stale);
  // The address of a local int is a pointer that no open ever returned.
  int Foreign = 0;

  struct Case {
    const char* Name;
    void* Handle;
  };
  for (const Case& C : {Case{"null", nullptr}, Case{"closing", Closing}, Case{"closed", Stale},
                        Case{"foreign", &Foreign}}) {
    SCOPED_TRACE(C.Name);
    Backend->clearCalls();
    std::uint32_t Out = kUntouched;
    EXPECT_EQ(nq_getpacketlength_ex(C.Handle, &Out, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(Out, 0u);
    // The same bad handle is installed as the default device, so the form without a handle is
    // checked against it.
    MakeDefault(C.Handle);
    std::int32_t Signed = -1;
    EXPECT_EQ(nq_getpacketlength(&Signed, kTimeout), static_cast<std::int32_t>(NQ_ERR_INVALID_HANDLE));
    EXPECT_EQ(Signed, 0);
    EXPECT_TRUE(Backend->calls().empty());
  }
  // The modules behind the closing and unregistered handles saw no request at all.
  EXPECT_TRUE(WireOf(*ClosingModel).empty());
  EXPECT_TRUE(WireOf(*StaleModel).empty());
}

// A null output is refused before anything is sent. When the handle is also null, the handle
// refusal is what gets reported.
TEST_F(PacketLength, NullOutputIsRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(nq_getpacketlength_ex(Handle, nullptr, kTimeout), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(nq_getpacketlength(nullptr, kTimeout), static_cast<std::int32_t>(NQ_ERR_INVALID_DATALEN));
  // A refused handle is still reported as such.
  EXPECT_EQ(nq_getpacketlength_ex(nullptr, nullptr, kTimeout), NQ_ERR_INVALID_HANDLE);
  EXPECT_TRUE(Backend->calls().empty());
  EXPECT_TRUE(WireOf(*Model).empty());
}

// The answer comes from the module, 8192, and the record's own PacketLength of 512 is neither used
// nor changed by the query.
TEST_F(PacketLength, ReportsWhatTheModuleSaysNotWhatTheDeviceUses) {
  static_cast<PNQDevice>(Handle)->PacketLength = 512;
  Model->setWord(VR_GET_PACKET_LENGTH, 8192);
  std::uint32_t Out = 0;
  EXPECT_EQ(nq_getpacketlength_ex(Handle, &Out, kTimeout), NQ_OK);
  EXPECT_EQ(Out, 8192u);
  EXPECT_EQ(static_cast<PNQDevice>(Handle)->PacketLength.load(), 512u);
}

// The form without a handle asks only the current default device. After the switch it reaches
// Other, and Model's log still holds just the one request from the first call.
TEST_F(PacketLength, FormWithoutHandleReachesOnlyTheDefaultDevice) {
  std::shared_ptr<emu::ModuleModel> Other;
  void* OtherHandle = OpenModule(Other);
  Model->setWord(VR_GET_PACKET_LENGTH, 1024);
  Other->setWord(VR_GET_PACKET_LENGTH, 2048);

  std::int32_t Out = 0;
  // In the signed form, success is returned as 0.
  EXPECT_EQ(nq_getpacketlength(&Out, kTimeout), 0);
  EXPECT_EQ(Out, 1024);
  EXPECT_TRUE(WireOf(*Other).empty());

  MakeDefault(OtherHandle);
  EXPECT_EQ(nq_getpacketlength(&Out, kTimeout), 0);
  EXPECT_EQ(Out, 2048);
  EXPECT_EQ(WireOf(*Model).size(), 1u);
}

}  // namespace
