// The control channel and the register family against the emulated module:
// the exact control traffic of every operation, its results and outputs, and
// the serialisation of control sequences per device.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/nq_api_state.h"
#include "core/nq_constants.h"
#include "core/nq_i2c.h"
#include "model_backend.h"
#include "module_model.h"
#include "support/control_lock.h"
#include "support/device_record.h"
#include "support/libusb_status.h"
#include "support/model_device.h"
#include "support/patience.h"
#include "support/wire.h"

namespace {

using test_support::Bytes;
using test_support::WireIn;
using test_support::WireOf;
using test_support::WireOut;
using test_support::WireStatus;
using Transfer = test_support::WireTransfer;

// An unusual timeout value, so that ExpectEveryTransferGot can see the caller's value reach every
// backend transfer.
constexpr std::uint32_t kTimeout = 1234;
constexpr std::uint8_t kAddr = 0xFE;  // high bit set: wValue must be 0x00FE
using test_support::kLibUsbIo;
using test_support::kLibUsbNoDevice;
using test_support::kLibUsbPipe;

// Sequence repeated Times over.
std::vector<Transfer> Times(int Count, const std::vector<Transfer>& Sequence) {
  // A Count of zero or less gives an empty vector.
  std::vector<Transfer> All;
  for (int I = 0; I < Count; ++I) {
    All.insert(All.end(), Sequence.begin(), Sequence.end());
  }
  return All;
}

// Joins expected wire lists. A is taken by value, so the left operand is a copy that is extended
// and returned.
template <class T>
std::vector<T> operator+(std::vector<T> A, const std::vector<T>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The transfers at Positions (in the module's vendor traffic) are retries:
// each must come at least I2C_RETRY_WAIT_MS after the status read before it.
void ExpectPauseBefore(const emu::ModuleModel& Model, const std::vector<std::size_t>& Positions) {
  // vendorLog holds the module's vendor transfers with arrival times. The entry at I-1 must be the
  // status read, and the gap between the two timestamps is the pause before the retry.
  const std::vector<emu::LoggedControl> Log = Model.vendorLog();
  for (std::size_t I : Positions) {
    ASSERT_LT(I, Log.size());
    // Position 0 has no earlier entry, so no pause can be measured there.
    ASSERT_GT(I, 0u);
    EXPECT_EQ(Log[I - 1].setup.request, VR_I2CSTAT);
    EXPECT_GE(Log[I].at - Log[I - 1].at, std::chrono::milliseconds(I2C_RETRY_WAIT_MS)) << "before transfer " << I;
  }
}

// Positions of the retries when every attempt is a request and its status read.
std::vector<std::size_t> RetriesOfTwoTransferAttempts(int Attempts, std::size_t First = 0) {
  std::vector<std::size_t> Positions;
  // Attempt 1 is the first try, not a retry, and each attempt takes two log entries. With First 0
  // and 4 attempts, the retries are at 2, 4 and 6.
  for (int Attempt = 1; Attempt < Attempts; ++Attempt) {
    Positions.push_back(First + 2 * static_cast<std::size_t>(Attempt));
  }
  return Positions;
}

using test_support::LockFreeForOthers;

// A one-shot gate with a generous bound, so that a broken build fails
// instead of hanging.
class Gate {
 public:
  // The flag is set under the mutex before notifying, so a waiter that checks later still finds
  // the gate open.
  void Open() {
    std::lock_guard<std::mutex> Lock(FMutex);
    FOpen = true;
    FCv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> Lock(FMutex);
    // False if kPatience passes first. The predicate also covers spurious wakeups and a gate
    // opened before the wait began.
    return FCv.wait_for(Lock, test_support::kPatience, [this] { return FOpen; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCv;
  bool FOpen = false;
};

// Installs a ModelBackend as the global backend and opens emulated modules
// through it into registered device records.
class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The API state is reset first, then the new backend is published, so every core call in the
    // test goes through this backend.
    ResetApiStateForTesting();
    Backend = new emu::ModelBackend();
    GlobalBackend.store(Backend);
    Dev = OpenModule(Model);
  }

  void TearDown() override {
    // Every record opened during the test is checked and released here, not only the current Dev.
    for (const std::unique_ptr<TNQDevice>& Record : Records) {
      // Every path out of a sequence must have left the lock and ended the lease.
      EXPECT_TRUE(WaitForDeviceCallsIdle(Record.get(), 0));
      EXPECT_TRUE(LockFreeForOthers(Record.get()));
      // Released before the reset below deletes the backend the record was registered with.
      test_support::ReleaseRegisteredRecord(*Backend, Record.get());
    }
    ResetApiStateForTesting();  // deletes Backend
  }

  // A fresh module, open and registered as the open transaction leaves it.
  PNQDevice OpenModule(std::shared_ptr<emu::ModuleModel>& ModelOut) {
    // ModelOut is replaced, so the fixture's Model always names the newest module. Earlier records
    // stay in Records until TearDown.
    ModelOut = std::make_shared<emu::ModuleModel>();
    Backend->plug(ModelOut);
    std::unique_ptr<TNQDevice> Record =
        test_support::NewRegisteredRecord(test_support::OpenPlugged(*Backend, *ModelOut));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(Record);
    Records.push_back(std::move(Record));
    // Clears the backend call log so that the opening traffic does not count in
    // ExpectEveryTransferGot or in the calls().empty() checks.
    Backend->clearCalls();
    return Records.back().get();
  }

  // Each case of a table on a module of its own, so that nothing queued
  // for one case reaches the next.
  PNQDevice Fresh() { return OpenModule(Model); }

  // Covers every call logged since the last clearCalls, which means since the newest module was
  // opened.
  void ExpectEveryTransferGot(std::uint32_t Timeout) {
    for (const emu::BackendCall& Call : Backend->calls()) {
      EXPECT_EQ(Call.timeout, Timeout);
    }
  }

  // Not deleted by the fixture; ResetApiStateForTesting frees it.
  emu::ModelBackend* Backend = nullptr;
  std::shared_ptr<emu::ModuleModel> Model;
  PNQDevice Dev = nullptr;
  // Owns every opened record; each PNQDevice handed out points into one of these.
  std::vector<std::unique_ptr<TNQDevice>> Records;
};

// ---------------------------------------------------------------------------
// Raw I2C

TEST_F(ControlChannel, RawTransfersFrameAddressAndPayloadAndReadStatusBack) {
  // The largest valid payload. Its bytes run 0xC0 upward, 0xC0 to 0xFF for 64 bytes, so a shifted
  // or truncated copy shows up.
  Bytes Max(NQ_MAX_VALID_LENGTH);
  for (std::size_t I = 0; I < Max.size(); ++I) {
    Max[I] = static_cast<std::uint8_t>(0xC0 + I);
  }
  for (bool Ext : {false, true}) {
    // The smallest and the largest payloads, each sent with both request kinds.
    for (const Bytes& Payload : {Bytes{0x5A}, Max}) {
      SCOPED_TRACE(testing::Message() << "ext " << Ext << ", " << Payload.size() << " bytes");
      Dev = Fresh();
      const std::uint8_t Request = Ext ? VR_RWI2C_EXT : VR_RWI2C;
      const auto Length = static_cast<std::uint16_t>(Payload.size());

      const TNQStatus Written = Ext ? CoreI2cWriteRawExt(Dev, kAddr, Payload.data(), Length, kTimeout)
                                    : CoreI2cWriteRaw(Dev, kAddr, Payload.data(), Length, kTimeout);
      EXPECT_EQ(Written, NQ_OK);

      // The reply the raw read must hand back unchanged.
      Model->queueInReply(Request, Payload);
      Bytes Got(Payload.size());
      // In and out: the length asked on entry, the length received on return.
      std::uint16_t Received = Length;
      const TNQStatus Read = Ext ? CoreI2cReadRawExt(Dev, kAddr, Got.data(), Received, kTimeout)
                                 : CoreI2cReadRaw(Dev, kAddr, Got.data(), Received, kTimeout);
      EXPECT_EQ(Read, NQ_OK);
      EXPECT_EQ(Received, Length);
      EXPECT_EQ(Got, Payload);

      // Each raw operation is one data transfer and then one status read. The address goes in
      // wValue as 0x00FE, and the read asks for exactly Length bytes.
      EXPECT_EQ(WireOf(*Model), (std::vector<Transfer>{WireOut(Request, 0x00FE, Payload), WireStatus(),
                                                        WireIn(Request, 0x00FE, Length), WireStatus()}));
      ExpectEveryTransferGot(kTimeout);
    }
  }
}

TEST_F(ControlChannel, RawLengthOutsideOneToSixtyFourSendsNothing) {
  Bytes Buffer(NQ_MAX_VALID_LENGTH + 1);
  // 0 and NQ_MAX_VALID_LENGTH+1 lie just outside 1..64. The buffer has the larger size, so the
  // oversize call has memory behind it.
  for (std::uint16_t Length : {std::uint16_t{0}, std::uint16_t{NQ_MAX_VALID_LENGTH + 1}}) {
    SCOPED_TRACE(Length);
    EXPECT_EQ(CoreI2cWriteRaw(Dev, kAddr, Buffer.data(), Length, kTimeout), NQ_ERR_INVALID_DATALEN);
    EXPECT_EQ(CoreI2cWriteRawExt(Dev, kAddr, Buffer.data(), Length, kTimeout), NQ_ERR_INVALID_DATALEN);
    std::uint16_t Asked = Length;
    EXPECT_EQ(CoreI2cReadRaw(Dev, kAddr, Buffer.data(), Asked, kTimeout), NQ_ERR_INVALID_DATALEN);
    // A rejected read leaves the length as it was, unlike failures after a transfer, which set it
    // to zero.
    EXPECT_EQ(Asked, Length);
    EXPECT_EQ(CoreI2cReadRawExt(Dev, kAddr, Buffer.data(), Asked, kTimeout), NQ_ERR_INVALID_DATALEN);
    EXPECT_EQ(Asked, Length);
  }
  // Length checks happen before any transfer.
  EXPECT_TRUE(Backend->calls().empty());
}

TEST_F(ControlChannel, StatusByteDecidesTheResult) {
  // State values with no name of their own, such as 5, 200 and 255, map to NQ_ERR_I2C_UNKNOWN.
  const struct {
    std::uint8_t State;
    TNQStatus Expected;
  } Cases[] = {
      {I2C_OK, NQ_OK},
      {I2C_NACK, NQ_ERR_I2C_NACK},
      {I2C_ERROR, NQ_ERR_I2C_ERROR},
      {I2C_UNKNOWN, NQ_ERR_I2C_UNKNOWN},
      {I2C_MUX_DISABLED, NQ_ERR_I2C_MUX_DISABLED},
      {5, NQ_ERR_I2C_UNKNOWN},
      {200, NQ_ERR_I2C_UNKNOWN},
      {255, NQ_ERR_I2C_UNKNOWN},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(int{Case.State});
    Dev = Fresh();
    const std::uint8_t Byte = 0x11;
    // The state is queued twice: one for the write's status read and one for the read's.
    Model->queueI2cStatus({Case.State, Case.State});
    EXPECT_EQ(CoreI2cWriteRawExt(Dev, kAddr, &Byte, 1, kTimeout), Case.Expected);
    Bytes Buffer(4);
    std::uint16_t Length = 4;
    EXPECT_EQ(CoreI2cReadRawExt(Dev, kAddr, Buffer.data(), Length, kTimeout), Case.Expected);
    // A read that fails on its status reports zero bytes, even though the data transfer went
    // through.
    EXPECT_EQ(Length, Case.Expected == NQ_OK ? 4 : 0);
    // Both queued statuses are used up, so each Ext call made exactly one status read and no
    // retry.
    EXPECT_EQ(Model->pendingI2cStatuses(), 0u);
  }
}

// Up to three retries, each after a pause, and only for a NACK over VR_RWI2C.
TEST_F(ControlChannel, NackIsRetriedUpToThreeTimesOnPlainRequestsOnly) {
  // Attempts counts the request-and-status pairs on the wire. Four NACKs give four attempts and
  // the NACK result, even with an OK still queued. Two NACKs and then OK succeed on the third
  // attempt. Any other state stops at once, and an Ext request's NACK ends after one attempt.
  const struct {
    bool Ext;
    std::initializer_list<std::uint8_t> States;
    int Attempts;
    TNQStatus Expected;
  } Cases[] = {
      {false, {I2C_NACK, I2C_NACK, I2C_NACK, I2C_NACK, I2C_OK}, 4, NQ_ERR_I2C_NACK},
      {false, {I2C_NACK, I2C_NACK, I2C_OK}, 3, NQ_OK},
      {false, {I2C_NACK, I2C_ERROR}, 2, NQ_ERR_I2C_ERROR},
      {false, {I2C_ERROR}, 1, NQ_ERR_I2C_ERROR},
      {false, {I2C_UNKNOWN}, 1, NQ_ERR_I2C_UNKNOWN},
      {false, {I2C_MUX_DISABLED}, 1, NQ_ERR_I2C_MUX_DISABLED},
      {true, {I2C_NACK, I2C_OK}, 1, NQ_ERR_I2C_NACK},
  };
  const Bytes Payload = {0x04, 0x00, 0x10, 0x00};
  for (const auto& Case : Cases) {
    for (bool Read : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ext " << Case.Ext << ", read " << Read << ", " << Case.States.size()
                                      << " states, first " << int{*Case.States.begin()});
      Dev = Fresh();
      Model->queueI2cStatus(Case.States);
      const std::uint8_t Request = Case.Ext ? VR_RWI2C_EXT : VR_RWI2C;
      std::vector<Transfer> Attempt;
      if (Read) {
        Bytes Buffer(8, 0xEE);
        std::uint16_t Length = 8;
        EXPECT_EQ(Case.Ext ? CoreI2cReadRawExt(Dev, kAddr, Buffer.data(), Length, kTimeout)
                           : CoreI2cReadRaw(Dev, kAddr, Buffer.data(), Length, kTimeout),
                  Case.Expected);
        EXPECT_EQ(Length, Case.Expected == NQ_OK ? 8 : 0);
        Attempt = {WireIn(Request, 0x00FE, 8), WireStatus()};  // the same length asked every time
      } else {
        EXPECT_EQ(Case.Ext ? CoreI2cWriteRawExt(Dev, kAddr, Payload.data(), 4, kTimeout)
                           : CoreI2cWriteRaw(Dev, kAddr, Payload.data(), 4, kTimeout),
                  Case.Expected);
        Attempt = {WireOut(Request, 0x00FE, Payload), WireStatus()};  // the same payload every time
      }
      // Times fixes both the number of attempts and that each retry repeats the same transfer.
      EXPECT_EQ(WireOf(*Model), Times(Case.Attempts, Attempt));
      // With 4 attempts, the pause is checked before log entries 2, 4 and 6.
      ExpectPauseBefore(*Model, RetriesOfTwoTransferAttempts(Case.Attempts));
    }
  }
}

// A short reply still counts as success. Length reports the 3 bytes received, and only those are
// compared.
TEST_F(ControlChannel, RawReadMayReturnFewerBytesThanAsked) {
  Model->queueInReply(VR_RWI2C, {1, 2, 3});
  Bytes Buffer(8, 0xEE);
  std::uint16_t Length = 8;
  EXPECT_EQ(CoreI2cReadRaw(Dev, kAddr, Buffer.data(), Length, kTimeout), NQ_OK);
  EXPECT_EQ(Length, 3);
  EXPECT_EQ(Bytes(Buffer.begin(), Buffer.begin() + 3), (Bytes{1, 2, 3}));
}

// A failed request is never followed by a status read, and nothing is retried.
TEST_F(ControlChannel, TransferFailuresEndTheAttemptWithTheirCode) {
  const Bytes Payload = {0x21, 0x07};
  const std::vector<Transfer> WriteOnly = {WireOut(VR_RWI2C, 0x00FE, Payload)};
  const std::vector<Transfer> WriteAndStatus = {WireOut(VR_RWI2C, 0x00FE, Payload), WireStatus()};
  const std::vector<Transfer> ReadOnly = {WireIn(VR_RWI2C, 0x00FE, 2)};
  const std::vector<Transfer> ReadAndStatus = {WireIn(VR_RWI2C, 0x00FE, 2), WireStatus()};
  // Wire is the traffic up to the failure: a failed data transfer ends before the status read, and
  // a failed status read ends after it. Stall, no-device and I/O faults come back as libusb codes,
  // a timeout as NQ_ERR_TIMEOUT, and short or empty transfers as NQ_ERR_CONTROL_TRANSFER.
  const struct {
    const char* Name;
    bool Read;
    std::function<void(emu::ModuleModel&)> Arm;
    TNQStatus Expected;
    std::vector<Transfer> Wire;
  } Cases[] = {
      {"write stalled", false, [](emu::ModuleModel& M) { M.failRequest(VR_RWI2C, emu::Fault::Stall); },
       kLibUsbPipe, WriteOnly},
      {"write taken short", false,
       [](emu::ModuleModel& M) {
         emu::FaultRule Rule;
         Rule.fault = emu::Fault::ShortTransfer;
         Rule.request = VR_RWI2C;
         Rule.shortLength = 1;
         M.addFault(Rule);
       },
       NQ_ERR_CONTROL_TRANSFER, WriteOnly},
      {"status device gone", false, [](emu::ModuleModel& M) { M.failRequest(VR_I2CSTAT, emu::Fault::NoDevice); },
       kLibUsbNoDevice, WriteAndStatus},
      {"status empty", false, [](emu::ModuleModel& M) { M.queueI2cStatusEmptyReply(); }, NQ_ERR_CONTROL_TRANSFER,
       WriteAndStatus},
      {"read timed out", true, [](emu::ModuleModel& M) { M.failRequest(VR_RWI2C, emu::Fault::Timeout); },
       NQ_ERR_TIMEOUT, ReadOnly},
      {"read bus error", true, [](emu::ModuleModel& M) { M.failRequest(VR_RWI2C, emu::Fault::IoError); },
       kLibUsbIo, ReadOnly},
      {"read status empty", true, [](emu::ModuleModel& M) { M.queueI2cStatusEmptyReply(); },
       NQ_ERR_CONTROL_TRANSFER, ReadAndStatus},
      {"read status stalled", true, [](emu::ModuleModel& M) { M.failRequest(VR_I2CSTAT, emu::Fault::Stall); },
       kLibUsbPipe, ReadAndStatus},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Dev = Fresh();
    Case.Arm(*Model);
    if (Case.Read) {
      Bytes Buffer(2);
      std::uint16_t Length = 2;
      EXPECT_EQ(CoreI2cReadRaw(Dev, kAddr, Buffer.data(), Length, kTimeout), Case.Expected);
      // Every failed read reports zero bytes.
      EXPECT_EQ(Length, 0);
    } else {
      EXPECT_EQ(CoreI2cWriteRaw(Dev, kAddr, Payload.data(), 2, kTimeout), Case.Expected);
    }
    EXPECT_EQ(WireOf(*Model), Case.Wire);
  }
}

// ---------------------------------------------------------------------------
// Multiplexer

TEST_F(ControlChannel, MuxSelectSendsTheChannelOfBitZero) {
  const struct {
    std::uint8_t Mux;
    std::uint8_t Channel;
  } Cases[] = {{0, MUX_CH0}, {2, MUX_CH0}, {1, MUX_CH1}, {3, MUX_CH1}, {255, MUX_CH1}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(int{Case.Mux});
    Dev = Fresh();
    EXPECT_EQ(CoreSetMuxChannel(Dev, Case.Mux, kTimeout), NQ_OK);
    // The channel goes in wValue of a VR_MUX out transfer with no payload, followed by a status
    // read.
    EXPECT_EQ(WireOf(*Model), (std::vector<Transfer>{WireOut(VR_MUX, Case.Channel), WireStatus()}));
    EXPECT_EQ(Model->muxChannel(), Case.Channel);
    ExpectEveryTransferGot(kTimeout);
  }

  // The status of a select is final: no retry, not even for a NACK.
  for (std::uint8_t State : {I2C_MUX_DISABLED, I2C_NACK}) {
    SCOPED_TRACE(int{State});
    Dev = Fresh();
    Model->queueI2cStatus({State});
    // Mapped by I2cStatusToError, as on the raw path; the single pair on the wire shows there was
    // no retry.
    EXPECT_EQ(CoreSetMuxChannel(Dev, 1, kTimeout), I2cStatusToError(State));
    EXPECT_EQ(WireOf(*Model), (std::vector<Transfer>{WireOut(VR_MUX, MUX_CH1), WireStatus()}));
  }

  Dev = Fresh();
  // A failed select returns the libusb code and skips the status read.
  Model->failRequest(VR_MUX, emu::Fault::Stall);
  EXPECT_EQ(CoreSetMuxChannel(Dev, 0, kTimeout), kLibUsbPipe);
  EXPECT_EQ(WireOf(*Model), (std::vector<Transfer>{WireOut(VR_MUX, MUX_CH0)}));
}

TEST_F(ControlChannel, MuxQueryMapsChannelAndStatus) {
  // A query reads one byte with wValue 0, then reads the status.
  const std::vector<Transfer> Query = {WireIn(VR_MUX, 0, 1), WireStatus()};
  const struct {
    const char* Name;
    std::function<void(emu::ModuleModel&)> Arm;
    TNQStatus Expected;
    std::int8_t Mux;
    std::vector<Transfer> Wire;
  } Cases[] = {
      {"channel 0", [](emu::ModuleModel& M) { M.setMuxReply(MUX_CH0); }, NQ_OK, 0, Query},
      {"channel 1", [](emu::ModuleModel& M) { M.setMuxReply(MUX_CH1); }, NQ_OK, 1, Query},
      {"byte 6", [](emu::ModuleModel& M) { M.setMuxReply(6); }, NQ_ERR_I2C_MUX_DISABLED, -1, Query},
      {"status disabled", [](emu::ModuleModel& M) {
         M.setMuxReply(MUX_CH1);
         M.queueI2cStatus({I2C_MUX_DISABLED});
       },
       NQ_ERR_I2C_MUX_DISABLED, -1, Query},
      {"status nack", [](emu::ModuleModel& M) {
         M.setMuxReply(MUX_CH0);
         M.queueI2cStatus({I2C_NACK});
       },
       NQ_ERR_I2C_NACK, -1, Query},
      {"empty reply", [](emu::ModuleModel& M) { M.queueInReply(VR_MUX, {}); }, NQ_ERR_CONTROL_TRANSFER, -1,
       {WireIn(VR_MUX, 0, 1)}},
      {"query stalled", [](emu::ModuleModel& M) { M.failRequest(VR_MUX, emu::Fault::Stall); }, kLibUsbPipe, -1,
       {WireIn(VR_MUX, 0, 1)}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Dev = Fresh();
    Case.Arm(*Model);
    // A value no path produces, so the test sees that every path writes Mux.
    std::int8_t Mux = 42;
    EXPECT_EQ(CoreGetMuxChannel(Dev, Mux, kTimeout), Case.Expected);
    EXPECT_EQ(Mux, Case.Mux);
    EXPECT_EQ(WireOf(*Model), Case.Wire);
  }
}

// ---------------------------------------------------------------------------
// Plain vendor requests

TEST_F(ControlChannel, VendorRequestsPassThroughWithoutStatusRead) {
  const Bytes Data = {9, 8, 7};
  EXPECT_EQ(CoreVendorWrite(Dev, VR_FLASH_WRITEIMAGEPAGE, 0x1234, 0xABCD, Data.data(), 3, kTimeout), NQ_OK);
  // A zero-length write with a null buffer is accepted, and its wValue 0x0042 reaches the model as
  // cfg1.
  EXPECT_EQ(CoreVendorWrite(Dev, VR_CAM_CFG1, 0x0042, 0, nullptr, 0, kTimeout), NQ_OK);
  EXPECT_EQ(Model->cfg1(), 0x42);

  Model->setWord(VR_GET_PACKET_LENGTH, 0x01020304);
  Bytes Word(4);
  std::uint16_t Length = 4;
  EXPECT_EQ(CoreVendorRead(Dev, VR_GET_PACKET_LENGTH, 0, 0, Word.data(), Length, kTimeout), NQ_OK);
  EXPECT_EQ(Length, 4);
  // The bytes come back as received, with no byte-order conversion: the model's word 0x01020304
  // arrives as 4, 3, 2, 1.
  EXPECT_EQ(Word, (Bytes{4, 3, 2, 1}));

  // A short reply is no failure here; the caller compares the length.
  Model->queueInReply(VR_GETPS, {0xAA, 0xBB});
  Length = 4;
  EXPECT_EQ(CoreVendorRead(Dev, VR_GETPS, 0, 0, Word.data(), Length, kTimeout), NQ_OK);
  EXPECT_EQ(Length, 2);

  Model->failRequest(VR_GETPS, emu::Fault::Stall);
  Length = 4;
  EXPECT_EQ(CoreVendorRead(Dev, VR_GETPS, 0, 0, Word.data(), Length, kTimeout), kLibUsbPipe);
  // A failed read sets Length to zero.
  EXPECT_EQ(Length, 0);

  // No status read appears anywhere. The first write carries wValue 0x1234 and wIndex 0xABCD, and
  // each read asks for the full 4 bytes.
  EXPECT_EQ(WireOf(*Model),
            (std::vector<Transfer>{WireOut(VR_FLASH_WRITEIMAGEPAGE, 0x1234, Data, 0xABCD), WireOut(VR_CAM_CFG1, 0x0042),
                                   WireIn(VR_GET_PACKET_LENGTH, 0, 4), WireIn(VR_GETPS, 0, 4), WireIn(VR_GETPS, 0, 4)}));
  ExpectEveryTransferGot(kTimeout);
}

// ---------------------------------------------------------------------------
// Refused handles

TEST_F(ControlChannel, RefusedHandleSendsNothingAndClearsOnlyLengthAndMux) {
  // A handle whose close has begun is refused even though it is still registered.
  // EndCloseDeviceHandle at the end finishes the close with the record that was returned here.
  PNQDevice Closing = Fresh();
  PNQDevice Begun = nullptr;
  ASSERT_EQ(BeginCloseDeviceHandle(Closing, Begun), NQ_OK);
  TNQDevice Foreign;  // never registered; its magic must not make it valid
  Foreign.Magic = NQ_DEVICE_MAGIC;
  Foreign.IsOpen = true;

  // Three refused handles: null, a record that was never registered, and a record that is being
  // closed.
  for (PNQDevice Handle : {static_cast<PNQDevice>(nullptr), &Foreign, Closing}) {
    SCOPED_TRACE(Handle == nullptr ? "null" : Handle == &Foreign ? "foreign" : "closing");
    Bytes Buffer(8, 0x5A);
    std::uint16_t Length = 8;
    EXPECT_EQ(CoreVendorWrite(Handle, VR_CAM_CFG1, 1, 0, nullptr, 0, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(CoreVendorRead(Handle, VR_GETPS, 0, 0, Buffer.data(), Length, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(Length, 0);
    EXPECT_EQ(CoreI2cWriteRaw(Handle, kAddr, Buffer.data(), 8, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(CoreI2cWriteRawExt(Handle, kAddr, Buffer.data(), 8, kTimeout), NQ_ERR_INVALID_HANDLE);
    Length = 8;
    EXPECT_EQ(CoreI2cReadRaw(Handle, kAddr, Buffer.data(), Length, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(Length, 0);
    Length = 8;
    EXPECT_EQ(CoreI2cReadRawExt(Handle, kAddr, Buffer.data(), Length, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(Length, 0);
    EXPECT_EQ(CoreSetMuxChannel(Handle, 1, kTimeout), NQ_ERR_INVALID_HANDLE);
    std::int8_t Mux = 7;
    EXPECT_EQ(CoreGetMuxChannel(Handle, Mux, kTimeout), NQ_ERR_INVALID_HANDLE);
    // A refused mux query still sets Mux to -1, while the register calls below leave their outputs
    // unchanged.
    EXPECT_EQ(Mux, -1);

    std::uint8_t Byte = 0x5A;
    std::uint16_t Word = 0x5A5A;
    std::uint32_t Dword = 0x5A5A5A5A;
    std::uint32_t Second = 0xA5A5A5A5;
    EXPECT_EQ(CoreI2cRead1Byte(Handle, kAddr, 1, Byte, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(CoreI2cRead2Bytes(Handle, kAddr, 1, Word, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(CoreI2cRead4Bytes(Handle, kAddr, 1, Dword, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(CoreI2cRead2Dwords(Handle, kAddr, 1, Dword, Second, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(Byte, 0x5A);
    EXPECT_EQ(Word, 0x5A5A);
    EXPECT_EQ(Dword, 0x5A5A5A5Au);
    EXPECT_EQ(Second, 0xA5A5A5A5u);
    EXPECT_EQ(CoreI2cWrite1Byte(Handle, kAddr, 1, 2, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(CoreI2cWrite2Bytes(Handle, kAddr, 1, 2, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(CoreI2cWrite4Bytes(Handle, kAddr, 1, 2, kTimeout), NQ_ERR_INVALID_HANDLE);
    EXPECT_EQ(CoreI2cWriteCmd(Handle, kAddr, 1, kTimeout), NQ_ERR_INVALID_HANDLE);
  }
  // No refused call reached the backend.
  EXPECT_TRUE(Backend->calls().empty());
  EndCloseDeviceHandle(Begun);
}

// ---------------------------------------------------------------------------
// Registers

std::vector<Transfer> RegisterRead(std::uint8_t Reg, std::uint16_t Width) {
  // The expected traffic of a register read: the register number as a one-byte write, its status,
  // a read of Width bytes, then its status.
  return {WireOut(VR_RWI2C, 0x00FE, {Reg}), WireStatus(), WireIn(VR_RWI2C, 0x00FE, Width), WireStatus()};
}

TEST_F(ControlChannel, RegisterReadsSelectThenReadBigEndian) {
  Model->setRegister(kAddr, 0x10, {0xA5});
  Model->setRegister(kAddr, 0x21, {0x12, 0x34});
  Model->setRegister(kAddr, 0x30, {0x01, 0x02, 0x03, 0x04});
  // Two dwords take eight bytes here: 0x00000001 followed by 0x80000000.
  Model->setRegister(kAddr, 0x40, {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00});

  std::uint8_t Byte = 0;
  std::uint16_t Word = 0;
  std::uint32_t Dword = 0;
  std::uint32_t First = 0;
  std::uint32_t Second = 0;
  EXPECT_EQ(CoreI2cRead1Byte(Dev, kAddr, 0x10, Byte, kTimeout), NQ_OK);
  EXPECT_EQ(CoreI2cRead2Bytes(Dev, kAddr, 0x21, Word, kTimeout), NQ_OK);
  EXPECT_EQ(CoreI2cRead4Bytes(Dev, kAddr, 0x30, Dword, kTimeout), NQ_OK);
  EXPECT_EQ(CoreI2cRead2Dwords(Dev, kAddr, 0x40, First, Second, kTimeout), NQ_OK);
  // The values are built big-endian; bytes 0x12 and 0x34 give 0x1234.
  EXPECT_EQ(Byte, 0xA5);
  EXPECT_EQ(Word, 0x1234);
  EXPECT_EQ(Dword, 0x01020304u);
  EXPECT_EQ(First, 1u);
  EXPECT_EQ(Second, 0x80000000u);

  EXPECT_EQ(WireOf(*Model),
            RegisterRead(0x10, 1) + RegisterRead(0x21, 2) + RegisterRead(0x30, 4) + RegisterRead(0x40, 8));
  ExpectEveryTransferGot(kTimeout);
}

TEST_F(ControlChannel, RegisterWritesSendNumberThenValueBigEndian) {
  EXPECT_EQ(CoreI2cWrite1Byte(Dev, kAddr, 0x21, 0x7F, kTimeout), NQ_OK);
  EXPECT_EQ(CoreI2cWrite2Bytes(Dev, kAddr, 0x22, 0xABCD, kTimeout), NQ_OK);
  EXPECT_EQ(CoreI2cWrite4Bytes(Dev, kAddr, 0x06, 0x11223344, kTimeout), NQ_OK);
  // A command writes the register number alone, with no value bytes.
  EXPECT_EQ(CoreI2cWriteCmd(Dev, kAddr, FPGA_STORE_SETTINGS, kTimeout), NQ_OK);
  EXPECT_EQ(WireOf(*Model), (std::vector<Transfer>{
                                 WireOut(VR_RWI2C, 0x00FE, {0x21, 0x7F}), WireStatus(),
                                 WireOut(VR_RWI2C, 0x00FE, {0x22, 0xAB, 0xCD}), WireStatus(),
                                 WireOut(VR_RWI2C, 0x00FE, {0x06, 0x11, 0x22, 0x33, 0x44}), WireStatus(),
                                 WireOut(VR_RWI2C, 0x00FE, {FPGA_STORE_SETTINGS}), WireStatus(),
                             }));
  ExpectEveryTransferGot(kTimeout);
}

// The select and the value read retry on their own counts.
TEST_F(ControlChannel, RegisterSelectAndValueReadEachGetFourAttempts) {
  Model->setRegister(kAddr, 0x06, {0xBE, 0xEF});
  // Three NACKs and an OK for the select, then the same for the value read, so each phase succeeds
  // on its fourth attempt.
  Model->queueI2cStatus({I2C_NACK, I2C_NACK, I2C_NACK, I2C_OK, I2C_NACK, I2C_NACK, I2C_NACK, I2C_OK});
  std::uint16_t Word = 0;
  EXPECT_EQ(CoreI2cRead2Bytes(Dev, kAddr, 0x06, Word, kTimeout), NQ_OK);
  EXPECT_EQ(Word, 0xBEEF);
  EXPECT_EQ(WireOf(*Model), Times(4, {WireOut(VR_RWI2C, 0x00FE, {0x06}), WireStatus()}) +
                                 Times(4, {WireIn(VR_RWI2C, 0x00FE, 2), WireStatus()}));
  // The select retries are at entries 2, 4 and 6; the value read starts at entry 8, so its retries
  // are at 10, 12 and 14.
  ExpectPauseBefore(*Model, RetriesOfTwoTransferAttempts(4) + RetriesOfTwoTransferAttempts(4, 8));

  Dev = Fresh();
  // A register write is a single phase, so four NACKs use up its attempts.
  Model->queueI2cStatus({I2C_NACK, I2C_NACK, I2C_NACK, I2C_NACK});
  EXPECT_EQ(CoreI2cWrite2Bytes(Dev, kAddr, 0x06, 0x1234, kTimeout), NQ_ERR_I2C_NACK);
  EXPECT_EQ(WireOf(*Model), Times(4, {WireOut(VR_RWI2C, 0x00FE, {0x06, 0x12, 0x34}), WireStatus()}));
}

TEST_F(ControlChannel, FailedRegisterReadLeavesOutputsUntouched) {
  const struct {
    const char* Name;
    std::function<void(emu::ModuleModel&)> Arm;
    TNQStatus Expected;
    std::vector<Transfer> Wire;  // for a two-byte read of register 0x06
  } Cases[] = {
      {"value short", [](emu::ModuleModel& M) { M.queueInReply(VR_RWI2C, {0x12}); }, NQ_ERR_CONTROL_TRANSFER,
       RegisterRead(0x06, 2)},
      {"select nacked four times",
       [](emu::ModuleModel& M) { M.queueI2cStatus({I2C_NACK, I2C_NACK, I2C_NACK, I2C_NACK}); }, NQ_ERR_I2C_NACK,
       Times(4, {WireOut(VR_RWI2C, 0x00FE, {0x06}), WireStatus()})},
      {"select status empty", [](emu::ModuleModel& M) { M.queueI2cStatusEmptyReply(); }, NQ_ERR_CONTROL_TRANSFER,
       {WireOut(VR_RWI2C, 0x00FE, {0x06}), WireStatus()}},
      {"value bus error", [](emu::ModuleModel& M) { M.queueI2cStatus({I2C_OK, I2C_ERROR}); }, NQ_ERR_I2C_ERROR,
       RegisterRead(0x06, 2)},
      {"value read stalled",
       [](emu::ModuleModel& M) {
         emu::FaultRule Rule;
         Rule.request = VR_RWI2C;
         Rule.in = true;
         M.addFault(Rule);
       },
       kLibUsbPipe, {WireOut(VR_RWI2C, 0x00FE, {0x06}), WireStatus(), WireIn(VR_RWI2C, 0x00FE, 2)}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Dev = Fresh();
    Model->setRegister(kAddr, 0x06, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
    Case.Arm(*Model);
    // A sentinel value that shows a failed read never writes partial output.
    std::uint16_t Word = 0x5A5A;
    EXPECT_EQ(CoreI2cRead2Bytes(Dev, kAddr, 0x06, Word, kTimeout), Case.Expected);
    EXPECT_EQ(Word, 0x5A5A);
    EXPECT_EQ(WireOf(*Model), Case.Wire);
  }

  // Both dwords or neither.
  Dev = Fresh();
  // Seven bytes instead of eight: the first dword is complete, yet neither output may change.
  Model->queueInReply(VR_RWI2C, {0, 0, 0, 1, 0x80, 0, 0});
  std::uint32_t First = 0x5A5A5A5A;
  std::uint32_t Second = 0xA5A5A5A5;
  EXPECT_EQ(CoreI2cRead2Dwords(Dev, kAddr, 0x40, First, Second, kTimeout), NQ_ERR_CONTROL_TRANSFER);
  EXPECT_EQ(First, 0x5A5A5A5Au);
  EXPECT_EQ(Second, 0xA5A5A5A5u);
}

// ---------------------------------------------------------------------------
// Serialisation

// Splits a module's traffic into whole register sequences: a one-byte write
// (the register number) followed by its status, the value read and its status;
// or a longer write followed by its status. False at the first transfer that
// does not continue the sequence in progress.
bool TrafficIsWholeRegisterSequences(const std::vector<Transfer>& Wire, std::string& Why) {
  std::size_t I = 0;
  while (I < Wire.size()) {
    const Transfer& First = Wire[I];
    // A sequence must open with a non-empty VR_RWI2C out transfer.
    if (First.In || First.Request != VR_RWI2C || First.Data.empty()) {
      Why = "transfer " + std::to_string(I) + " does not start a sequence";
      return false;
    }
    std::vector<Transfer> Expected = {First, WireStatus()};
    // A one-byte write is a register select, so a two-byte read at the same wValue must follow.
    // Width 2 matches the only reads the serialisation tests make.
    if (First.Data.size() == 1) {
      Expected.push_back(WireIn(VR_RWI2C, First.Value, 2));
      Expected.push_back(WireStatus());
    }
    for (const Transfer& Next : Expected) {
      // Running off the end also breaks the sequence, so a partial sequence at the end fails.
      if (I >= Wire.size() || !(Wire[I] == Next)) {
        Why = "transfer " + std::to_string(I) + " breaks the sequence of " + std::to_string(First.Value);
        return false;
      }
      ++I;
    }
  }
  return true;
}

TEST_F(ControlChannel, SequencesOnOneDeviceNeverInterleave) {
  // Every transfer gives other threads a chance to cut in.
  Model->setControlHook([](const emu::ControlSetup&) { std::this_thread::yield(); });
  constexpr int kRounds = 200;
  const std::uint8_t Addresses[2] = {0x30, 0x31};
  Model->setRegister(Addresses[0], 0x01, {0x11, 0x11});
  Model->setRegister(Addresses[1], 0x01, {0x22, 0x22});

  // Each thread uses its own address and value. A read that crossed the other thread's sequence
  // would return the wrong word or break the wire pattern.
  auto Worker = [&](int Which) {
    const std::uint8_t Address = Addresses[Which];
    const std::uint16_t Expected = Which == 0 ? 0x1111 : 0x2222;
    int Failures = 0;
    for (int Round = 0; Round < kRounds; ++Round) {
      std::uint16_t Word = 0;
      if (CoreI2cRead2Bytes(Dev, Address, 0x01, Word, kTimeout) != NQ_OK || Word != Expected) {
        ++Failures;
      }
      // Rewrites the register with its own value, so reads stay predictable.
      if (CoreI2cWrite2Bytes(Dev, Address, 0x01, Expected, kTimeout) != NQ_OK) {
        ++Failures;
      }
    }
    return Failures;
  };
  // One worker runs on another thread and one on the test thread, both on the same Dev.
  auto Second = std::async(std::launch::async, Worker, 1);
  const int FirstFailures = Worker(0);
  EXPECT_EQ(FirstFailures, 0);
  EXPECT_EQ(Second.get(), 0);

  const std::vector<Transfer> Wire = WireOf(*Model);
  // Each round is six transfers, four for the read and two for the write; 200 rounds on two
  // threads give 2400.
  EXPECT_EQ(Wire.size(), 2u * kRounds * 6u);
  std::string Why;
  EXPECT_TRUE(TrafficIsWholeRegisterSequences(Wire, Why)) << Why;
  // The module never had more than one control transfer in flight at a time.
  EXPECT_EQ(Model->maxControlsInFlight(), 1);
}

TEST_F(ControlChannel, SequencesOnTwoDevicesRunSideBySide) {
  std::shared_ptr<emu::ModuleModel> OtherModel;
  PNQDevice Other = OpenModule(OtherModel);
  OtherModel->setRegister(kAddr, 0x02, {0xCA, 0xFE, 0xBA, 0xBE});
  Model->setRegister(kAddr, 0x01, {0x12, 0x34});

  // The first device's sequence stops inside its first transfer.
  Gate Entered;
  Gate Release;
  // Stays true unless the hook's wait runs out its patience.
  std::atomic<bool> ReleasedInTime{true};
  std::atomic<bool> Held{false};
  Model->setControlHook([&](const emu::ControlSetup&) {
    // exchange makes only the first transfer block; the rest of that sequence passes straight
    // through.
    if (!Held.exchange(true)) {
      Entered.Open();
      ReleasedInTime = Release.Wait();
    }
  });
  auto Stopped = std::async(std::launch::async, [&] {
    std::uint16_t Word = 0;
    const TNQStatus Status = CoreI2cRead2Bytes(Dev, kAddr, 0x01, Word, kTimeout);
    return Status == NQ_OK ? Word : std::uint16_t{0};
  });
  // The first thread is now inside its first transfer.
  ASSERT_TRUE(Entered.Wait());

  // Its control lock is held across the transfer...
  EXPECT_FALSE(LockFreeForOthers(Dev));
  // ...while a whole sequence on the second device runs to its end.
  std::uint32_t Dword = 0;
  EXPECT_EQ(CoreI2cRead4Bytes(Other, kAddr, 0x02, Dword, kTimeout), NQ_OK);
  EXPECT_EQ(Dword, 0xCAFEBABEu);
  // The first device's transfer was still in flight while the other device's sequence ran to its
  // end.
  EXPECT_EQ(Model->controlsInFlight(), 1);

  Release.Open();
  EXPECT_EQ(Stopped.get(), 0x1234);
  // The hook is needed only for that first transfer and is removed before the final checks.
  Model->setControlHook(nullptr);
  EXPECT_TRUE(ReleasedInTime);
  // The held sequence still finished as one normal four-transfer register read.
  EXPECT_EQ(WireOf(*Model), RegisterRead(0x01, 2));
}

}  // namespace
