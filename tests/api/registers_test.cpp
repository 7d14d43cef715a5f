// The micro-controller settings, the I2C pass-through and the controller's
// register map, driven through the exported functions as a host calls them,
// against the emulated module: the exact wire traffic of every call, values
// that travel through the module's register file and back, the failures a
// host meets, and the forms without a handle behaving like the handle forms.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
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
using api_test::WireStatus;
using api_test::WireTransfer;
using Wire = std::vector<WireTransfer>;

// Every call below passes this same odd timeout, so a check on the timeout each backend call
// carried can tell the caller's value from any default the library might use instead.
constexpr std::uint32_t kTimeout = 1234;
constexpr std::uint8_t kAddr = 0xFE;     // the controller; wValue must be 0x00FE
constexpr std::uint8_t kI2cDev = 0x50;   // some other device on the module's bus
constexpr std::uint8_t kRwI2c = 0x02;    // request numbers as the module knows them
constexpr std::uint8_t kRwI2cExt = 0x05;
constexpr std::uint8_t kCfg1 = 0x03;
constexpr std::uint8_t kCustomFm = 0x00;
constexpr std::uint8_t kMux = 0x06;
// Statuses the exports return, written as signed numbers; the tests compare them after Signed has
// reinterpreted the export's unsigned result.
constexpr std::int32_t kInvalidHandle = -10004;
constexpr std::int32_t kInvalidDataLen = -10051;
constexpr std::int32_t kNack = -10052;
constexpr std::int32_t kControlTransfer = -10006;
constexpr std::int32_t kMuxDisabled = -10055;
constexpr std::int32_t kNotSupported = -10057;

// A stalled transfer is expected to come back as whatever status the backend reports for a stall,
// passed through by the export without being mapped to a library code.
const std::int32_t kStalled = static_cast<std::int32_t>(emu::ModelBackend::statusOf(emu::Xfer::Stall));

// Reinterprets the bits of an unsigned status as signed, so a negative code compares equal to its
// constant: for example, kInvalidHandle, -10004, is returned as 0xFFFFD8EC.
std::int32_t Signed(std::uint32_t Status) { return static_cast<std::int32_t>(Status); }

// Emits Width bytes, most significant first, by shifting down 8 bits at a time; bytes above Width
// are dropped. For example, BigEndian(0xB1C2, 2) gives shifts 8 and 0 and so {0xB1, 0xC2}, and
// BigEndian(0x102, 4) gives {0x00, 0x00, 0x01, 0x02}.
Bytes BigEndian(std::uint32_t Value, int Width) {
  Bytes Out;
  for (int Shift = 8 * (Width - 1); Shift >= 0; Shift -= 8) {
    Out.push_back(static_cast<std::uint8_t>(Value >> Shift));
  }
  return Out;
}

// A is taken by value, so the caller's bytes stay as they were and the joined copy is returned. It
// is mostly used to put a register number before its value: Cat({0x06}, {0x01, 0x02}) gives {0x06,
// 0x01, 0x02}.
Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Concatenates Count copies of Sequence; a Count of zero or less gives an empty wire. It is used
// to spell out the four attempts that a NACK causes.
Wire Repeat(int Count, const Wire& Sequence) {
  Wire All;
  for (int I = 0; I < Count; ++I) {
    All.insert(All.end(), Sequence.begin(), Sequence.end());
  }
  return All;
}

// The traffic of one I2C write and of one register read at Addr.
Wire I2cWrite(std::uint8_t Addr, const Bytes& Payload) { return {WireOut(kRwI2c, Addr, Payload), WireStatus()}; }
// A register read is a select write of the register number and its status read, then an IN of
// Width bytes and its status read. WireOf comparisons are exact sequences, so this order is what
// the library must produce.
Wire RegisterRead(std::uint8_t Addr, std::uint8_t Reg, std::uint16_t Width) {
  return {WireOut(kRwI2c, Addr, {Reg}), WireStatus(), WireIn(kRwI2c, Addr, Width), WireStatus()};
}

// A value of each width whose bytes all differ and whose top bit is set.
std::uint32_t SampleValue(int Width) {
  // A swapped byte order or a sign extension into a wider variable would change these values, so a
  // round trip that returns them equal proves neither happened. Any width other than 1 or 2 gets
  // the four-byte value.
  switch (Width) {
    case 1:
      return 0xA7;
    case 2:
      return 0xB1C2;
    default:
      return 0xD1E2F304;
  }
}

// ---------------------------------------------------------------------------
// The controller's register map, as the module's documentation gives it.
// Values go through 32 bits here; each row calls its export with the C type
// of its declaration.

using SetFunc = std::function<std::uint32_t(void*, std::uint8_t, std::uint32_t, std::uint32_t)>;
// Out is read into the export's variable before the call and written back
// after it; a null Out passes a null pointer.
using GetFunc = std::function<std::uint32_t(void*, std::uint8_t, std::uint32_t*, std::uint32_t)>;

// One register of the map: Width is what travels on the wire, CWidth is sizeof the export's value
// type, and the first test requires the two to be equal.
struct RegisterRow {
  const char* Name;
  std::uint8_t Reg;
  int Width;            // bytes on the wire
  std::size_t CWidth;   // bytes of the exports' value type
  SetFunc Set;          // empty for a register without a set function
  GetFunc Get;
};

// Adapts a getter of any value type to 32 bits. The preset in *Out is narrowed into Value before
// the call and whatever the getter leaves there is written back afterwards, on failure as well. So
// a uint8_t getter given 0x5A5A5A5A sees 0x5A, and if it clears its output, *Out becomes 0, which
// is how the tests see the clearing.
template <class T>
GetFunc EraseGet(std::uint32_t (*Get)(void*, std::uint8_t, T*, std::uint32_t)) {
  return [Get](void* H, std::uint8_t A, std::uint32_t* Out, std::uint32_t To) {
    // Passes null on to the export itself, so its own null check is what gets tested, not a
    // pointer to the local below.
    if (Out == nullptr) {
      return Get(H, A, nullptr, To);
    }
    T Value = static_cast<T>(*Out);
    const std::uint32_t Status = Get(H, A, &Value, To);
    *Out = Value;
    return Status;
  };
}

// T is deduced from both function pointers, so a set and get pair whose value types differ fails
// to deduce and the table does not compile. The set lambda narrows the 32-bit value to T with
// static_cast, which keeps only its low bytes.
template <class T>
RegisterRow ReadWrite(const char* Name, std::uint8_t Reg, int Width,
                      std::uint32_t (*Set)(void*, std::uint8_t, T, std::uint32_t),
                      std::uint32_t (*Get)(void*, std::uint8_t, T*, std::uint32_t)) {
  return {Name, Reg, Width, sizeof(T),
          [Set](void* H, std::uint8_t A, std::uint32_t V, std::uint32_t To) { return Set(H, A, static_cast<T>(V), To); },
          EraseGet(Get)};
}

// Passing nullptr for Set leaves the std::function empty, which is what the tests test with `if
// (Row.Set)` before calling it.
template <class T>
RegisterRow ReadOnly(const char* Name, std::uint8_t Reg, int Width,
                     std::uint32_t (*Get)(void*, std::uint8_t, T*, std::uint32_t)) {
  return {Name, Reg, Width, sizeof(T), nullptr, EraseGet(Get)};
}

// The map is rebuilt on each call, and every test walks the rows in this order. The register
// numbers and widths here are what the wire checks expect, so changing a row changes the traffic
// every test demands.
std::vector<RegisterRow> RegisterMap() {
  return {
      ReadWrite("state", 0x02, 1, nq_setstate_ex, nq_getstate_ex),
      ReadWrite("modeconfig", 0x03, 1, nq_setmodeconfig_ex, nq_getmodeconfig_ex),
      ReadWrite("sthigh", 0x04, 4, nq_setsthigh_ex, nq_getsthigh_ex),
      ReadWrite("stlow", 0x05, 4, nq_setstlow_ex, nq_getstlow_ex),
      ReadWrite("linesperframe", 0x06, 2, nq_setlinesperframe_ex, nq_getlinesperframe_ex),
      ReadWrite("quadcount", 0x07, 4, nq_setquadcount_ex, nq_getquadcount_ex),
      ReadWrite("softtriggertime", 0x08, 4, nq_setsofttriggertime_ex, nq_getsofttriggertime_ex),
      ReadWrite("triggerdelay", 0x09, 4, nq_settriggerdelay_ex, nq_gettriggerdelay_ex),
      ReadWrite("triggerwidth", 0x0A, 4, nq_settriggerwidth_ex, nq_gettriggerwidth_ex),
      ReadWrite("pixelcount", 0x0B, 2, nq_setpixelcount_ex, nq_getpixelcount_ex),
      ReadWrite("edgedelay", 0x0C, 1, nq_setedgedelay_ex, nq_getedgedelay_ex),
      ReadWrite("ifconfig", 0x0D, 1, nq_setifconfig_ex, nq_getifconfig_ex),
      ReadWrite("adcvref", 0x20, 1, nq_setadcvref_ex, nq_getadcvref_ex),
      ReadWrite("adcgain", 0x21, 1, nq_setadcgain_ex, nq_getadcgain_ex),
      ReadWrite("adcoffset", 0x22, 2, nq_setadcoffset_ex, nq_getadcoffset_ex),
      ReadWrite("adcbias", 0x30, 2, nq_setadcbias_ex, nq_getadcbias_ex),
      ReadOnly("ctgstate", 0x00, 1, nq_getctgstate_ex),
      ReadOnly("gainmult", 0x23, 2, nq_getgainmult_ex),
      ReadOnly("gaindiv", 0x24, 2, nq_getgaindiv_ex),
      ReadOnly("initstatus", 0xEE, 1, nq_getinitstatus_ex),
      ReadOnly("comresult", 0xEF, 1, nq_getcomresult_ex),
      ReadOnly("hw1id", 0xFA, 2, nq_gethw1id_ex),
      ReadOnly("hw1version", 0xFB, 2, nq_gethw1version_ex),
      ReadOnly("hw2version", 0xFC, 2, nq_gethw2version_ex),
      ReadOnly("mcuversion", 0xFD, 2, nq_getmcuversion_ex),
      ReadOnly("ctgversion", 0xFE, 2, nq_getctgversion_ex),
      // The I2C pass-through's own register of the controller.
      ReadWrite("slaveaddress", 0xF0, 1, nq_setslaveaddress_ex, nq_getslaveaddress_ex),
  };
}

// Commands and fixed writes: the exact payload of each.
struct FixedWrite {
  const char* Name;
  std::uint32_t (*Run)(void*, std::uint8_t, std::uint32_t);
  Bytes Payload;
};

// The complete payload of each command, sent as a single I2C write to the address the call is
// given; the first test checks that nothing more goes with it.
std::vector<FixedWrite> FixedWrites() {
  return {
      {"hw_reset", nq_hw_reset_ex, {0xFF}},
      {"updateparam", nq_updateparam_ex, {0x01}},
      {"savesettings", nq_savesettings_ex, {0xF2}},
      {"reloadsettings", nq_reloadsettings_ex, {0xF3}},
      {"resetsettings", nq_resetsettings_ex, {0xF4}},
      {"saveslaveaddress", nq_saveslaveaddress_ex, {0xF1}},
      {"suspend", nq_suspend_ex, {0x00, 0x00}},
      {"resume", nq_resume_ex, {0x00, 0xAA}},
  };
}

// SetUp opens one module through ApiFixture and keeps its handle. OpenModule takes Model by
// reference, and the tests then drive Model as the module behind Handle.
class Registers : public api_test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    Handle = OpenModule(Model);
  }

  // Each case of a table on a module of its own.
  void* Fresh() { return Handle = OpenModule(Model); }

  // Empties both the model's wire log and the backend's list of calls, so that the next WireOf or
  // calls() holds only what happens after this point.
  void ClearTraffic() {
    Model->clearLog();
    Backend->clearCalls();
  }

  // Handles that no call may accept: null, a pointer the library never
  // made, a record whose close has completed, and one whose close has begun.
  struct BadHandle {
    const char* Name;
    void* Handle;
  };
  // Each call opens two more modules, unregisters one and starts closing the other, so it makes
  // traffic of its own. Callers that then check the traffic clear it first.
  std::vector<BadHandle> BadHandles() {
    std::shared_ptr<emu::ModuleModel> ClosedModel;
    void* Closed = OpenModule(ClosedModel);
    Unregister(Closed);
    std::shared_ptr<emu::ModuleModel> ClosingModel;
    void* Closing = OpenModule(ClosingModel);
    BeginClose(Closing);
    return {{"null", nullptr}, {"foreign", &Foreign}, {"closed", Closed}, {"closing", Closing}};
  }

  std::shared_ptr<emu::ModuleModel> Model;
  void* Handle = nullptr;
  // Zeroed storage that lives as long as the fixture; its address is a pointer the library never
  // issued.
  std::uint64_t Foreign[8] = {};
};

// ---------------------------------------------------------------------------
// The register map

TEST_F(Registers, EverySetWritesItsRegisterBigEndianAndEveryGetReadsItBack) {
  for (const RegisterRow& Row : RegisterMap()) {
    SCOPED_TRACE(Row.Name);
    // A getter taking a wider type than its register would still pass the value checks below, so
    // the type width is checked separately.
    EXPECT_EQ(Row.CWidth, static_cast<std::size_t>(Row.Width)) << "C type of the value";
    // Each row runs on its own module, so no register contents or traffic from an earlier row can
    // satisfy a later one.
    Fresh();
    const std::uint32_t Value = SampleValue(Row.Width);
    const auto Width = static_cast<std::uint16_t>(Row.Width);
    // A writable register is set through its export and must then show up in the model's register
    // file. A read-only register is seeded directly in the model, so its getter still has a known
    // value to read.
    if (Row.Set) {
      EXPECT_EQ(Signed(Row.Set(Handle, kAddr, Value, kTimeout)), NQ_OK);
      EXPECT_EQ(WireOf(*Model), I2cWrite(kAddr, Cat({Row.Reg}, BigEndian(Value, Row.Width))));
      EXPECT_EQ(Model->registerBytes(kAddr, Row.Reg), BigEndian(Value, Row.Width));
    } else {
      Model->setRegister(kAddr, Row.Reg, BigEndian(Value, Row.Width));
    }
    ExpectEveryCallGot(kTimeout);
    ClearTraffic();

    // This preset differs from every SampleValue, so a getter that returns OK without writing its
    // output fails the equality check.
    std::uint32_t Got = 0x5A5A5A5A;
    EXPECT_EQ(Signed(Row.Get(Handle, kAddr, &Got, kTimeout)), NQ_OK);
    EXPECT_EQ(Got, Value);
    // The read must be exactly select, status, IN of Width bytes, status, with no extra transfer.
    EXPECT_EQ(WireOf(*Model), RegisterRead(kAddr, Row.Reg, Width));
    ExpectEveryCallGot(kTimeout);
  }
}

TEST_F(Registers, CommandsAndFixedWritesSendTheirBytesAlone) {
  for (const FixedWrite& Row : FixedWrites()) {
    SCOPED_TRACE(Row.Name);
    Fresh();
    EXPECT_EQ(Signed(Row.Run(Handle, kAddr, kTimeout)), NQ_OK);
    EXPECT_EQ(WireOf(*Model), I2cWrite(kAddr, Row.Payload));
    ExpectEveryCallGot(kTimeout);
  }
  // The commands reach the controller as one-byte writes, in call order.
  Fresh();
  // i2cCommands records the one-byte writes the controller received. Its order has to follow the
  // call order: 0xF2 from savesettings first, then 0xFF from hw_reset.
  ASSERT_EQ(nq_savesettings_ex(Handle, kAddr, kTimeout), 0u);
  ASSERT_EQ(nq_hw_reset_ex(Handle, kAddr, kTimeout), 0u);
  ASSERT_EQ(Model->i2cCommands().size(), 2u);
  EXPECT_EQ(Model->i2cCommands()[0].command, 0xF2);
  EXPECT_EQ(Model->i2cCommands()[1].command, 0xFF);
  EXPECT_EQ(Model->i2cCommands()[1].address, kAddr);
  // Resume and suspend write the soft-reset register that the state query reads.
  std::uint8_t State = 0;
  // Resume's payload {0x00, 0xAA} writes 0xAA to register 0x00, and ctgstate reads register 0x00,
  // so it returns 0xAA. Suspend's {0x00, 0x00} brings it back to 0.
  ASSERT_EQ(nq_resume_ex(Handle, kAddr, kTimeout), 0u);
  ASSERT_EQ(nq_getctgstate_ex(Handle, kAddr, &State, kTimeout), 0u);
  EXPECT_EQ(State, 0xAA);
  ASSERT_EQ(nq_suspend_ex(Handle, kAddr, kTimeout), 0u);
  ASSERT_EQ(nq_getctgstate_ex(Handle, kAddr, &State, kTimeout), 0u);
  EXPECT_EQ(State, 0x00);
}

// The extremes must pass through unchanged. 258 is 0x0102 and goes out as {0x06, 0x01, 0x02};
// 0xFFFFFFFF goes out as four 0xFF bytes; and 0 still sends both of its zero bytes rather than
// none.
TEST_F(Registers, EdgeValuesTravelUnchanged) {
  EXPECT_EQ(nq_setlinesperframe_ex(Handle, kAddr, 258, kTimeout), 0u);
  EXPECT_EQ(nq_setadcgain_ex(Handle, kAddr, 255, kTimeout), 0u);
  EXPECT_EQ(nq_setquadcount_ex(Handle, kAddr, 0xFFFFFFFFu, kTimeout), 0u);
  EXPECT_EQ(nq_setadcoffset_ex(Handle, kAddr, 0, kTimeout), 0u);
  EXPECT_EQ(WireOf(*Model), I2cWrite(kAddr, {0x06, 0x01, 0x02}) + I2cWrite(kAddr, {0x21, 0xFF}) +
                                I2cWrite(kAddr, {0x07, 0xFF, 0xFF, 0xFF, 0xFF}) + I2cWrite(kAddr, {0x22, 0x00, 0x00}));
}

// The extra modules that BadHandles opens make traffic, so it is cleared first. The final
// empty-calls check then means every refusal, on every row, happens before any transfer.
TEST_F(Registers, RefusedHandlesSendNothingAndClearTheOutput) {
  const std::vector<BadHandle> Bad = BadHandles();
  ClearTraffic();
  for (const RegisterRow& Row : RegisterMap()) {
    for (const BadHandle& B : Bad) {
      SCOPED_TRACE(std::string(Row.Name) + ", " + B.Name + " handle");
      std::uint32_t Got = 0x5A5A5A5A;
      EXPECT_EQ(Signed(Row.Get(B.Handle, kAddr, &Got, kTimeout)), kInvalidHandle);
      // Through EraseGet, a 0 here means the getter cleared its output whatever its width, even
      // though it refused the handle.
      EXPECT_EQ(Got, 0u);
      if (Row.Set) {
        EXPECT_EQ(Signed(Row.Set(B.Handle, kAddr, 1, kTimeout)), kInvalidHandle);
      }
    }
  }
  for (const FixedWrite& Row : FixedWrites()) {
    for (const BadHandle& B : Bad) {
      SCOPED_TRACE(std::string(Row.Name) + ", " + B.Name + " handle");
      EXPECT_EQ(Signed(Row.Run(B.Handle, kAddr, kTimeout)), kInvalidHandle);
    }
  }
  EXPECT_TRUE(Backend->calls().empty());
}

// Every status read reports a NACK. A getter tries its register select four times and never issues
// the IN, and a setter repeats its whole write four times: for a two-byte register the setter
// sends {Reg, 0x00, 0x01} each time.
TEST_F(Registers, NackThroughEveryRetryFailsAndClearsTheOutput) {
  for (const RegisterRow& Row : RegisterMap()) {
    SCOPED_TRACE(Row.Name);
    Fresh();
    Model->setRegister(kAddr, Row.Reg, BigEndian(SampleValue(Row.Width), Row.Width));
    Model->setDefaultI2cStatus(emu::kI2cNack);
    std::uint32_t Got = 0x5A5A5A5A;
    EXPECT_EQ(Signed(Row.Get(Handle, kAddr, &Got, kTimeout)), kNack);
    EXPECT_EQ(Got, 0u);
    // Four attempts at the register select, and no read after them.
    EXPECT_EQ(WireOf(*Model), Repeat(4, I2cWrite(kAddr, {Row.Reg})));
    if (Row.Set) {
      ClearTraffic();
      EXPECT_EQ(Signed(Row.Set(Handle, kAddr, 1, kTimeout)), kNack);
      EXPECT_EQ(WireOf(*Model), Repeat(4, I2cWrite(kAddr, Cat({Row.Reg}, BigEndian(1, Row.Width)))));
    }
  }
}

TEST_F(Registers, ShortOrFailedReplyFailsAndClearsTheOutput) {
  for (const RegisterRow& Row : RegisterMap()) {
    SCOPED_TRACE(Row.Name);
    Fresh();
    Model->setRegister(kAddr, Row.Reg, BigEndian(SampleValue(Row.Width), Row.Width));
    // One byte fewer than the register width is queued as the next IN reply (empty for a one-byte
    // register). A short reply must fail with kControlTransfer and clear the output, not deliver a
    // partial value.
    Model->queueInReply(kRwI2c, Bytes(static_cast<std::size_t>(Row.Width - 1), 0x77));
    std::uint32_t Got = 0x5A5A5A5A;
    EXPECT_EQ(Signed(Row.Get(Handle, kAddr, &Got, kTimeout)), kControlTransfer);
    EXPECT_EQ(Got, 0u);

    Got = 0x5A5A5A5A;
    // A stall on the I2C request must surface as the backend's own stall status, and the output
    // must still be cleared.
    Model->failRequest(kRwI2c, emu::Fault::Stall);
    EXPECT_EQ(Signed(Row.Get(Handle, kAddr, &Got, kTimeout)), kStalled);
    EXPECT_EQ(Got, 0u);
  }
}

TEST_F(Registers, NullOutputIsRefusedBeforeAnythingElse) {
  for (const RegisterRow& Row : RegisterMap()) {
    SCOPED_TRACE(Row.Name);
    EXPECT_EQ(Signed(Row.Get(Handle, kAddr, nullptr, kTimeout)), kInvalidDataLen);
    // A null handle gives the same kInvalidDataLen, so the output pointer is checked before the
    // handle.
    EXPECT_EQ(Signed(Row.Get(nullptr, kAddr, nullptr, kTimeout)), kInvalidDataLen);
  }
  std::uint32_t High = 7;
  std::uint32_t Low = 9;
  // With either pointer null, the pair getter refuses the call before it writes to the other
  // pointer.
  EXPECT_EQ(Signed(nq_getstpulse_ex(Handle, kAddr, nullptr, &Low, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_getstpulse_ex(Handle, kAddr, &High, nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(High, 7u);  // nothing written when either pointer is null
  EXPECT_EQ(Low, 9u);
  EXPECT_TRUE(Backend->calls().empty());
}

// ---------------------------------------------------------------------------
// ST pulse pair and hardware parameters

TEST_F(Registers, StPulseTravelsAsOneWriteAndOneRead) {
  // Both 32-bit values go in one write to register 0x04: the register number, then High and Low
  // big-endian, nine bytes in all.
  ASSERT_EQ(nq_setstpulse_ex(Handle, kAddr, 0x01020304, 0x0A0B0C0D, kTimeout), 0u);
  EXPECT_EQ(WireOf(*Model), I2cWrite(kAddr, {0x04, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}));
  ClearTraffic();

  std::uint32_t High = 0;
  std::uint32_t Low = 0;
  // One eight-byte read at 0x04 fills both outputs, High from the first four bytes and Low from
  // the last four.
  ASSERT_EQ(nq_getstpulse_ex(Handle, kAddr, &High, &Low, kTimeout), 0u);
  EXPECT_EQ(High, 0x01020304u);
  EXPECT_EQ(Low, 0x0A0B0C0Du);
  EXPECT_EQ(WireOf(*Model), RegisterRead(kAddr, 0x04, 8));
  ExpectEveryCallGot(kTimeout);

  // Seeding 0x04 and 0x05 separately still gives High 0x100 = 256 and Low 0x10 = 16 from the
  // single eight-byte read at 0x04.
  Model->setRegister32(kAddr, 0x04, 0x00000100);
  Model->setRegister32(kAddr, 0x05, 0x00000010);
  ASSERT_EQ(nq_getstpulse_ex(Handle, kAddr, &High, &Low, kTimeout), 0u);
  EXPECT_EQ(High, 256u);
  EXPECT_EQ(Low, 16u);

  // Each refused handle must clear both outputs, and the setter must be refused as well, with no
  // backend call for either.
  for (const BadHandle& B : BadHandles()) {
    SCOPED_TRACE(B.Name);
    ClearTraffic();
    High = Low = 0x5A5A5A5A;
    EXPECT_EQ(Signed(nq_getstpulse_ex(B.Handle, kAddr, &High, &Low, kTimeout)), kInvalidHandle);
    EXPECT_EQ(High, 0u);
    EXPECT_EQ(Low, 0u);
    EXPECT_EQ(Signed(nq_setstpulse_ex(B.Handle, kAddr, 1, 2, kTimeout)), kInvalidHandle);
    EXPECT_TRUE(Backend->calls().empty());
  }

  // Seven bytes where eight are asked fails the pair read, and neither half is delivered.
  Model->queueInReply(kRwI2c, Bytes(7, 0x11));
  High = Low = 0x5A5A5A5A;
  EXPECT_EQ(Signed(nq_getstpulse_ex(Handle, kAddr, &High, &Low, kTimeout)), kControlTransfer);
  EXPECT_EQ(High, 0u);
  EXPECT_EQ(Low, 0u);
}

// The type selects the register: 0 → 0xFA, 1 → 0xFB, 2 → 0xFC, 3 → 0x23 and 4 → 0x24. The three
// 16-bit words follow the register number big-endian, so 0x1234, 0x0001, 0xFFFF become {0x12,
// 0x34, 0x00, 0x01, 0xFF, 0xFF}.
TEST_F(Registers, HardwareParameterWritesItsRegisterWithThreeWords) {
  const struct {
    std::uint8_t Type;
    std::uint8_t Reg;
    std::uint32_t (*Read)(void*, std::uint8_t, std::uint16_t*, std::uint32_t);
  } Types[] = {
      {0, 0xFA, nq_gethw1id_ex},   {1, 0xFB, nq_gethw1version_ex}, {2, 0xFC, nq_gethw2version_ex},
      {3, 0x23, nq_getgainmult_ex}, {4, 0x24, nq_getgaindiv_ex},
  };
  for (const auto& T : Types) {
    SCOPED_TRACE(int{T.Type});
    Fresh();
    ASSERT_EQ(nq_hwsetparam_ex(Handle, kAddr, T.Type, 0x1234, 0x0001, 0xFFFF, kTimeout), 0u);
    EXPECT_EQ(WireOf(*Model), I2cWrite(kAddr, {T.Reg, 0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF}));
    ExpectEveryCallGot(kTimeout);
    // Its first word is what the matching query reads.
    std::uint16_t First = 0;
    // The 16-bit getter of the same register reads only its first two bytes, which hold the first
    // word, 0x1234.
    ASSERT_EQ(T.Read(Handle, kAddr, &First, kTimeout), 0u);
    EXPECT_EQ(First, 0x1234);
  }
}

// Types 5, 9 and 255 get kNotSupported even with a null handle or no default device, so the type
// is checked before the handle. A valid type (4 or 0) with a bad handle then gets kInvalidHandle.
TEST_F(Registers, UnknownHardwareParameterTypeIsRefusedBeforeTheHandle) {
  for (const std::uint8_t Type : {5, 9, 255}) {
    SCOPED_TRACE(int{Type});
    EXPECT_EQ(Signed(nq_hwsetparam_ex(Handle, kAddr, Type, 1, 2, 3, kTimeout)), kNotSupported);
    EXPECT_EQ(Signed(nq_hwsetparam_ex(nullptr, kAddr, Type, 1, 2, 3, kTimeout)), kNotSupported);
    // Clearing the default device shows that the form without a handle also refuses the type
    // before it looks for a device.
    MakeDefault(nullptr);
    EXPECT_EQ(Signed(nq_hwsetparam(kAddr, Type, 1, 2, 3)), kNotSupported);
    MakeDefault(Handle);
    EXPECT_EQ(Signed(nq_hwsetparam(kAddr, Type, 1, 2, 3)), kNotSupported);
  }
  EXPECT_TRUE(Backend->calls().empty());
  for (const BadHandle& B : BadHandles()) {
    SCOPED_TRACE(B.Name);
    EXPECT_EQ(Signed(nq_hwsetparam_ex(B.Handle, kAddr, 4, 1, 2, 3, kTimeout)), kInvalidHandle);
    MakeDefault(B.Handle);
    EXPECT_EQ(Signed(nq_hwsetparam(kAddr, 0, 1, 2, 3)), kInvalidHandle);
  }
}

// The call without a handle is compared with a handle call that was given 5000 ms: the same
// traffic on the module, the same number of backend calls, and 5000 ms on each of them.
TEST_F(Registers, HardwareParameterWithoutHandleUsesTheDefaultDeviceAndFiveSeconds) {
  ASSERT_EQ(nq_hwsetparam_ex(Handle, kAddr, 3, 0x1234, 0x0001, 0xFFFF, 5000), 0u);
  const Wire ByHandle = WireOf(*Model);
  const std::vector<emu::BackendCall> HandleCalls = Backend->calls();
  ClearTraffic();

  // Another open device must not be reached.
  std::shared_ptr<emu::ModuleModel> OtherModel;
  OpenModule(OtherModel);
  MakeDefault(Handle);
  ASSERT_EQ(nq_hwsetparam(kAddr, 3, 0x1234, 0x0001, 0xFFFF), 0u);
  EXPECT_EQ(WireOf(*Model), ByHandle);
  EXPECT_EQ(Backend->calls().size(), HandleCalls.size());
  ExpectEveryCallGot(5000);
  // The other open module saw nothing, so the form without a handle reached only the device made
  // default.
  EXPECT_TRUE(WireOf(*OtherModel).empty());

  ClearTraffic();
  Model->setDefaultI2cStatus(emu::kI2cNack);
  EXPECT_EQ(Signed(nq_hwsetparam(kAddr, 0, 1, 2, 3)), kNack);
  // Type 0 with words 1, 2 and 3 is written to 0xFA as {0xFA, 0, 1, 0, 2, 0, 3}, and on NACK it is
  // retried four times, like the handle form.
  EXPECT_EQ(WireOf(*Model), Repeat(4, I2cWrite(kAddr, {0xFA, 0, 1, 0, 2, 0, 3})));
}

// ---------------------------------------------------------------------------
// Micro-controller settings

TEST_F(Registers, CustomFirmwareWordIsLittleEndianAndExactlyFourBytes) {
  // The word is read little-endian: 0x00000201 arrives as {0x01, 0x02, 0x00, 0x00} and gives 513.
  // The call is a single four-byte IN with value and index 0 and no status read.
  Model->setWord(kCustomFm, 0x00000201);
  std::uint32_t Word = 0x5A5A5A5A;
  ASSERT_EQ(nq_customfirmware_ex(Handle, &Word, kTimeout), 0u);
  EXPECT_EQ(Word, 513u);
  EXPECT_EQ(WireOf(*Model, true), (Wire{WireTransfer{true, kCustomFm, 0, 0, 4, {0x01, 0x02, 0x00, 0x00}}}));
  ExpectEveryCallGot(kTimeout);

  // A word with its top bits set passes unchanged, so no sign or byte-order conversion takes
  // place.
  Model->setWord(kCustomFm, 0xCAFE0201);
  ASSERT_EQ(nq_customfirmware_ex(Handle, &Word, kTimeout), 0u);
  EXPECT_EQ(Word, 0xCAFE0201u);

  // A three-byte reply to this request fails with kInvalidDataLen, where a short register read
  // gives kControlTransfer, and the word is cleared.
  Model->queueInReply(kCustomFm, {0x01, 0x02, 0x03});
  Word = 0x5A5A5A5A;
  EXPECT_EQ(Signed(nq_customfirmware_ex(Handle, &Word, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Word, 0u);

  Model->failRequest(kCustomFm, emu::Fault::Stall);
  Word = 0x5A5A5A5A;
  EXPECT_EQ(Signed(nq_customfirmware_ex(Handle, &Word, kTimeout)), kStalled);
  EXPECT_EQ(Word, 0u);
}

// The value travels in the request's wValue, 0x00A5, with no data stage and no status read. The
// getter is a single one-byte IN.
TEST_F(Registers, Cfg1IsAPlainRequestWithoutStatusRead) {
  ASSERT_EQ(nq_setcfg1_ex(Handle, 0xA5, kTimeout), 0u);
  EXPECT_EQ(WireOf(*Model), (Wire{WireOut(kCfg1, 0x00A5)}));
  EXPECT_EQ(Model->cfg1(), 0xA5);
  ClearTraffic();

  std::uint8_t Cfg1 = 0;
  ASSERT_EQ(nq_getcfg1_ex(Handle, &Cfg1, kTimeout), 0u);
  EXPECT_EQ(Cfg1, 0xA5);
  EXPECT_EQ(WireOf(*Model), (Wire{WireIn(kCfg1, 0, 1)}));
  ExpectEveryCallGot(kTimeout);

  // A NACK status is not looked at: no status read, no retry.
  Model->setDefaultI2cStatus(emu::kI2cNack);
  ClearTraffic();
  // Under a NACK default the set still succeeds with exactly one transfer, because its status is
  // never read.
  EXPECT_EQ(nq_setcfg1_ex(Handle, 0x01, kTimeout), 0u);
  EXPECT_EQ(WireOf(*Model).size(), 1u);

  // An empty reply fails with kInvalidDataLen and clears the byte.
  Model->queueInReply(kCfg1, {});
  Cfg1 = 0x5A;
  EXPECT_EQ(Signed(nq_getcfg1_ex(Handle, &Cfg1, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Cfg1, 0);

  Model->failRequest(kCfg1, emu::Fault::Stall);
  Cfg1 = 0x5A;
  EXPECT_EQ(Signed(nq_getcfg1_ex(Handle, &Cfg1, kTimeout)), kStalled);
  EXPECT_EQ(Cfg1, 0);
}

// ---------------------------------------------------------------------------
// I2C pass-through

TEST_F(Registers, RegisterPassThroughReachesAnyAddress) {
  // The pass-through writes reach a device other than the controller. A two-byte value 0x102 goes
  // as {0x01, 0x02}, the same value as four bytes goes as {0x00, 0x00, 0x01, 0x02}, and the
  // command write sends its register byte alone.
  ASSERT_EQ(nq_i2cwrite1byte_ex(Handle, kI2cDev, 0x10, 0x9C, kTimeout), 0u);
  ASSERT_EQ(nq_i2cwrite2bytes_ex(Handle, kI2cDev, 0x06, 0x102, kTimeout), 0u);
  ASSERT_EQ(nq_i2cwrite4bytes_ex(Handle, kI2cDev, 0x08, 0x102, kTimeout), 0u);
  ASSERT_EQ(nq_i2cwritecmd_ex(Handle, kI2cDev, 0x3C, kTimeout), 0u);
  EXPECT_EQ(WireOf(*Model), I2cWrite(kI2cDev, {0x10, 0x9C}) + I2cWrite(kI2cDev, {0x06, 0x01, 0x02}) +
                                I2cWrite(kI2cDev, {0x08, 0x00, 0x00, 0x01, 0x02}) + I2cWrite(kI2cDev, {0x3C}));
  ASSERT_EQ(Model->i2cCommands().size(), 1u);
  EXPECT_EQ(Model->i2cCommands()[0].address, kI2cDev);
  EXPECT_EQ(Model->i2cCommands()[0].command, 0x3C);
  ClearTraffic();

  std::uint8_t B = 0;
  std::uint16_t W = 0;
  std::uint32_t D = 0;
  // The reads come back from the model's register file at kI2cDev, through the same
  // select-then-read traffic as the controller's registers.
  ASSERT_EQ(nq_i2cread1byte_ex(Handle, kI2cDev, 0x10, &B, kTimeout), 0u);
  ASSERT_EQ(nq_i2cread2bytes_ex(Handle, kI2cDev, 0x06, &W, kTimeout), 0u);
  ASSERT_EQ(nq_i2cread4bytes_ex(Handle, kI2cDev, 0x08, &D, kTimeout), 0u);
  EXPECT_EQ(B, 0x9C);
  EXPECT_EQ(W, 0x102);
  EXPECT_EQ(D, 0x102u);
  EXPECT_EQ(WireOf(*Model),
            RegisterRead(kI2cDev, 0x10, 1) + RegisterRead(kI2cDev, 0x06, 2) + RegisterRead(kI2cDev, 0x08, 4));
  ExpectEveryCallGot(kTimeout);
}

TEST_F(Registers, SlaveAddressCallsUseTheAddressGiven) {
  // The controller answers at kAddr and is given 0x42; later calls name 0x42.
  ASSERT_EQ(nq_setslaveaddress_ex(Handle, kAddr, 0x42, kTimeout), 0u);
  std::uint8_t Now = 0;
  ASSERT_EQ(nq_getslaveaddress_ex(Handle, kAddr, &Now, kTimeout), 0u);
  EXPECT_EQ(Now, 0x42);
  // Saving the slave address is a command written to the address given, here 0x42, so the wire
  // shows {0xF1} going to 0x42.
  ASSERT_EQ(nq_saveslaveaddress_ex(Handle, 0x42, kTimeout), 0u);
  EXPECT_EQ(WireOf(*Model), I2cWrite(kAddr, {0xF0, 0x42}) + RegisterRead(kAddr, 0xF0, 1) + I2cWrite(0x42, {0xF1}));
}

// A 64-byte payload of 0x80 to 0xBF goes out as one plain write. The extended write carries only
// the one byte asked for, under request kRwI2cExt with its own status read.
TEST_F(Registers, RawTransfersCarryTheCallersBytes) {
  Bytes Max(64);
  for (std::size_t I = 0; I < Max.size(); ++I) {
    Max[I] = static_cast<std::uint8_t>(0x80 + I);
  }
  ASSERT_EQ(nq_writei2c_ex(Handle, kI2cDev, Max.data(), 64, kTimeout), 0u);
  ASSERT_EQ(nq_writei2c_ext_ex(Handle, kI2cDev, Max.data(), 1, kTimeout), 0u);
  EXPECT_EQ(WireOf(*Model), (I2cWrite(kI2cDev, Max) + Wire{WireOut(kRwI2cExt, kI2cDev, {0x80}), WireStatus()}));
  ClearTraffic();

  // Fewer bytes than asked is a success that reports the count.
  for (const std::uint8_t Request : {kRwI2c, kRwI2cExt}) {
    SCOPED_TRACE(int{Request});
    ClearTraffic();
    // Five bytes answer an eight-byte IN. The read succeeds with Length 5, and the buffer bytes
    // past the fifth keep their 0xEE.
    Model->queueInReply(Request, {1, 2, 3, 4, 5});
    Bytes Buffer(8, 0xEE);
    std::uint16_t Length = 8;
    const std::uint32_t Status = Request == kRwI2c
                                     ? nq_readi2c_ex(Handle, kI2cDev, Buffer.data(), &Length, kTimeout)
                                     : nq_readi2c_ext_ex(Handle, kI2cDev, Buffer.data(), &Length, kTimeout);
    ASSERT_EQ(Status, 0u);
    EXPECT_EQ(Length, 5);
    EXPECT_EQ(Buffer, (Bytes{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}));
    // The IN asks for the caller's Length of 8 and is followed by a single status read.
    EXPECT_EQ(WireOf(*Model), (Wire{WireIn(Request, kI2cDev, 8), WireStatus()}));
    ExpectEveryCallGot(kTimeout);
  }
}

// The buffer has 65 bytes, so a length of 65 is refused for its value and not for a lack of room.
// Each refused read sets Length to 0, and no request reaches the backend.
TEST_F(Registers, RawLengthOutsideOneToSixtyFourIsRefusedUnsent) {
  Bytes Buffer(65, 0x11);
  for (const std::uint16_t Asked : {0, 65, 0xFFFF}) {
    SCOPED_TRACE(Asked);
    std::uint16_t Length = Asked;
    EXPECT_EQ(Signed(nq_readi2c_ex(Handle, kI2cDev, Buffer.data(), &Length, kTimeout)), kInvalidDataLen);
    EXPECT_EQ(Length, 0);
    Length = Asked;
    EXPECT_EQ(Signed(nq_readi2c_ext_ex(Handle, kI2cDev, Buffer.data(), &Length, kTimeout)), kInvalidDataLen);
    EXPECT_EQ(Length, 0);
    EXPECT_EQ(Signed(nq_writei2c_ex(Handle, kI2cDev, Buffer.data(), Asked, kTimeout)), kInvalidDataLen);
    EXPECT_EQ(Signed(nq_writei2c_ext_ex(Handle, kI2cDev, Buffer.data(), Asked, kTimeout)), kInvalidDataLen);
  }
  EXPECT_TRUE(Backend->calls().empty());
}

// A NACK on the plain request is retried four times, each time as an IN followed by a status read.
// The extended request gets one try, and writes follow the same split.
TEST_F(Registers, RawNackIsRetriedOnlyOnThePlainRequest) {
  Model->setDefaultI2cStatus(emu::kI2cNack);
  Bytes Buffer(8);
  std::uint16_t Length = 8;
  EXPECT_EQ(Signed(nq_readi2c_ex(Handle, kI2cDev, Buffer.data(), &Length, kTimeout)), kNack);
  EXPECT_EQ(Length, 0);
  EXPECT_EQ(WireOf(*Model), Repeat(4, {WireIn(kRwI2c, kI2cDev, 8), WireStatus()}));

  ClearTraffic();
  Length = 8;
  EXPECT_EQ(Signed(nq_readi2c_ext_ex(Handle, kI2cDev, Buffer.data(), &Length, kTimeout)), kNack);
  EXPECT_EQ(Length, 0);
  EXPECT_EQ(WireOf(*Model), (Wire{WireIn(kRwI2cExt, kI2cDev, 8), WireStatus()}));

  ClearTraffic();
  EXPECT_EQ(Signed(nq_writei2c_ex(Handle, kI2cDev, Buffer.data(), 2, kTimeout)), kNack);
  EXPECT_EQ(Signed(nq_writei2c_ext_ex(Handle, kI2cDev, Buffer.data(), 2, kTimeout)), kNack);
  EXPECT_EQ(WireOf(*Model), (Repeat(4, I2cWrite(kI2cDev, {0, 0})) +
                             Wire{WireOut(kRwI2cExt, kI2cDev, {0, 0}), WireStatus()}));
}

// Only bit 0 picks the channel: 2 and 0xFE select channel 0, while 3 and 0xFF select channel 1.
// The getter returns that bit.
TEST_F(Registers, MultiplexerChannelByBitZero) {
  for (const std::uint8_t Mux : {2, 3, 0xFE, 0xFF}) {
    SCOPED_TRACE(int{Mux});
    ClearTraffic();
    const std::uint16_t Code = (Mux & 1) != 0 ? emu::kMuxCh1 : emu::kMuxCh0;
    ASSERT_EQ(nq_setmuxchannel_ex(Handle, Mux, kTimeout), 0u);
    EXPECT_EQ(WireOf(*Model), (Wire{WireOut(kMux, Code), WireStatus()}));
    std::int8_t Channel = 0x5A;
    ASSERT_EQ(nq_getmuxchannel_ex(Handle, &Channel, kTimeout), 0u);
    EXPECT_EQ(Channel, Mux & 1);
  }
  // With the model replying 7, the getter fails with kMuxDisabled and reports channel -1 instead
  // of leaving the preset.
  Model->setMuxReply(7);
  std::int8_t Channel = 0x5A;
  EXPECT_EQ(Signed(nq_getmuxchannel_ex(Handle, &Channel, kTimeout)), kMuxDisabled);
  EXPECT_EQ(Channel, -1);
}

TEST_F(Registers, NullPointersAreRefusedWithNothingWrittenOrSent) {
  Bytes Buffer(8);
  std::uint16_t Length = 8;
  std::uint8_t B = 0x5A;
  EXPECT_EQ(Signed(nq_customfirmware_ex(Handle, nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_getcfg1_ex(Handle, nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_i2cread1byte_ex(Handle, kI2cDev, 0, nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_i2cread2bytes_ex(Handle, kI2cDev, 0, nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_i2cread4bytes_ex(Handle, kI2cDev, 0, nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_getslaveaddress_ex(Handle, kAddr, nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_getmuxchannel_ex(Handle, nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_readi2c_ex(Handle, kI2cDev, Buffer.data(), nullptr, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_readi2c_ext_ex(Handle, kI2cDev, Buffer.data(), nullptr, kTimeout)), kInvalidDataLen);
  // A null length pointer is refused whatever the handle; a null buffer once
  // the handle is known good, as a failure that reports 0 bytes.
  EXPECT_EQ(Signed(nq_readi2c_ex(nullptr, kI2cDev, Buffer.data(), nullptr, kTimeout)), kInvalidDataLen);
  // With a good handle, a null buffer is refused only after the handle check, and Length is then
  // set to 0 as a failure reporting no bytes.
  EXPECT_EQ(Signed(nq_readi2c_ex(Handle, kI2cDev, nullptr, &Length, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Length, 0);
  Length = 8;
  EXPECT_EQ(Signed(nq_readi2c_ext_ex(Handle, kI2cDev, nullptr, &Length, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Length, 0);
  EXPECT_EQ(Signed(nq_writei2c_ex(Handle, kI2cDev, nullptr, 4, kTimeout)), kInvalidDataLen);
  EXPECT_EQ(Signed(nq_writei2c_ext_ex(Handle, kI2cDev, nullptr, 4, kTimeout)), kInvalidDataLen);
  // A write with both handle and buffer null reports the handle, so for writes the buffer check
  // comes after the handle check.
  EXPECT_EQ(Signed(nq_writei2c_ex(nullptr, kI2cDev, nullptr, 4, kTimeout)), kInvalidHandle);
  EXPECT_EQ(B, 0x5A);
  EXPECT_TRUE(Backend->calls().empty());
}

// ---------------------------------------------------------------------------
// Every handle function and its form without a handle.

// Outputs of every call, preset to values that no call writes by itself.
struct Outputs {
  // No call writes these presets as its own result, so a changed field shows the call wrote it.
  std::uint8_t B = 0x5A;
  std::uint16_t W = 0x5A5A;
  std::uint32_t D1 = 0x5A5A5A5A;
  std::uint32_t D2 = 0x5A5A5A5A;
  std::int8_t Mux = 0x5A;
  std::uint16_t Len = 8;
  std::array<std::uint8_t, 8> Buf = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // The defaulted comparison (C++20) compares every field including Buf, so a call that touches
  // the buffer without being expected to shows up.
  bool operator==(const Outputs&) const = default;
};

void PrintTo(const Outputs& O, std::ostream* Os) {
  *Os << "{B=" << int{O.B} << " W=" << O.W << " D1=" << O.D1 << " D2=" << O.D2 << " Mux=" << int{O.Mux}
      << " Len=" << O.Len << "}";
}

// Which outputs a call clears before it looks at the handle.
enum Clears : unsigned { kNone = 0, kB = 1, kW = 2, kD1 = 4, kD2 = 8, kMuxOut = 16, kLen = 32 };

// Builds the outputs a refused call should leave: the preset, with the masked fields reset. For
// example, kD1 | kD2 = 12 zeroes both words, and kMuxOut sets Mux to -1 as the mux getter does on
// failure.
Outputs ClearedBy(unsigned Mask) {
  Outputs O;
  if (Mask & kB) O.B = 0;
  if (Mask & kW) O.W = 0;
  if (Mask & kD1) O.D1 = 0;
  if (Mask & kD2) O.D2 = 0;
  if (Mask & kMuxOut) O.Mux = -1;
  if (Mask & kLen) O.Len = 0;
  return O;
}

// A stem with its Clears mask, and two lambdas calling the handle form and the form without a
// handle.
struct BothForms {
  const char* Stem;
  unsigned Clears;
  std::function<std::int32_t(void*, Outputs&)> WithHandle;
  std::function<std::int32_t(Outputs&)> OnDefault;
};

// A namespace-level array, so the capture-less lambdas built by NQ_BOTH_FORMS can name it.
const std::uint8_t kRawPayload[5] = {0x21, 0x01, 0x02, 0x03, 0x04};

// Both forms are built from one argument list, so they cannot differ in arguments. The lambdas
// capture nothing, so the arguments may refer only to O, constants and globals; (void)O silences
// the unused parameter for stems whose arguments do not use it.
#define NQ_BOTH_FORMS(stem, mask, ...)                                                                   \
  BothForms {                                                                                            \
    #stem, mask, [](void* H, Outputs& O) { (void)O; return Signed(nq_##stem##_ex(H, __VA_ARGS__)); }, \
        [](Outputs& O) {                                                                                 \
          (void)O;                                                                                       \
          return nq_##stem(__VA_ARGS__);                                                                 \
        }                                                                                                \
  }

// Seventy stems, a count the first BothForms test asserts. Every row addresses kAddr, and the raw
// reads start at 0x20, where Prepared's command write left the controller.
std::vector<BothForms> EveryStem() {
  return {
      NQ_BOTH_FORMS(customfirmware, kD1, &O.D1, kTimeout),
      NQ_BOTH_FORMS(setcfg1, kNone, 0xA5, kTimeout),
      NQ_BOTH_FORMS(getcfg1, kB, &O.B, kTimeout),
      NQ_BOTH_FORMS(i2cread1byte, kB, kAddr, 0x21, &O.B, kTimeout),
      NQ_BOTH_FORMS(i2cread2bytes, kW, kAddr, 0x22, &O.W, kTimeout),
      NQ_BOTH_FORMS(i2cread4bytes, kD1, kAddr, 0x07, &O.D1, kTimeout),
      NQ_BOTH_FORMS(i2cwrite1byte, kNone, kAddr, 0x21, 0x7F, kTimeout),
      NQ_BOTH_FORMS(i2cwrite2bytes, kNone, kAddr, 0x22, 0x1234, kTimeout),
      NQ_BOTH_FORMS(i2cwrite4bytes, kNone, kAddr, 0x07, 0x89ABCDEF, kTimeout),
      NQ_BOTH_FORMS(i2cwritecmd, kNone, kAddr, 0xF2, kTimeout),
      NQ_BOTH_FORMS(readi2c, kLen, kAddr, O.Buf.data(), &O.Len, kTimeout),
      NQ_BOTH_FORMS(writei2c, kNone, kAddr, kRawPayload, 5, kTimeout),
      NQ_BOTH_FORMS(readi2c_ext, kLen, kAddr, O.Buf.data(), &O.Len, kTimeout),
      NQ_BOTH_FORMS(writei2c_ext, kNone, kAddr, kRawPayload, 5, kTimeout),
      NQ_BOTH_FORMS(setslaveaddress, kNone, kAddr, 0x42, kTimeout),
      NQ_BOTH_FORMS(getslaveaddress, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(saveslaveaddress, kNone, kAddr, kTimeout),
      NQ_BOTH_FORMS(setmuxchannel, kNone, 3, kTimeout),
      NQ_BOTH_FORMS(getmuxchannel, kMuxOut, &O.Mux, kTimeout),
      NQ_BOTH_FORMS(hw_reset, kNone, kAddr, kTimeout),
      NQ_BOTH_FORMS(suspend, kNone, kAddr, kTimeout),
      NQ_BOTH_FORMS(resume, kNone, kAddr, kTimeout),
      NQ_BOTH_FORMS(updateparam, kNone, kAddr, kTimeout),
      NQ_BOTH_FORMS(setstate, kNone, kAddr, 0x11, kTimeout),
      NQ_BOTH_FORMS(getstate, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(getctgstate, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(setmodeconfig, kNone, kAddr, 0x12, kTimeout),
      NQ_BOTH_FORMS(getmodeconfig, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(setifconfig, kNone, kAddr, 0x13, kTimeout),
      NQ_BOTH_FORMS(getifconfig, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(setsthigh, kNone, kAddr, 0x01020304, kTimeout),
      NQ_BOTH_FORMS(getsthigh, kD1, kAddr, &O.D1, kTimeout),
      NQ_BOTH_FORMS(setstlow, kNone, kAddr, 0x05060708, kTimeout),
      NQ_BOTH_FORMS(getstlow, kD1, kAddr, &O.D1, kTimeout),
      NQ_BOTH_FORMS(setstpulse, kNone, kAddr, 0x01020304, 0x05060708, kTimeout),
      NQ_BOTH_FORMS(getstpulse, kD1 | kD2, kAddr, &O.D1, &O.D2, kTimeout),
      NQ_BOTH_FORMS(setlinesperframe, kNone, kAddr, 0x0102, kTimeout),
      NQ_BOTH_FORMS(getlinesperframe, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(setquadcount, kNone, kAddr, 0x0A0B0C0D, kTimeout),
      NQ_BOTH_FORMS(getquadcount, kD1, kAddr, &O.D1, kTimeout),
      NQ_BOTH_FORMS(setsofttriggertime, kNone, kAddr, 0x0E0F1011, kTimeout),
      NQ_BOTH_FORMS(getsofttriggertime, kD1, kAddr, &O.D1, kTimeout),
      NQ_BOTH_FORMS(settriggerdelay, kNone, kAddr, 0x12131415, kTimeout),
      NQ_BOTH_FORMS(gettriggerdelay, kD1, kAddr, &O.D1, kTimeout),
      NQ_BOTH_FORMS(settriggerwidth, kNone, kAddr, 0x16171819, kTimeout),
      NQ_BOTH_FORMS(gettriggerwidth, kD1, kAddr, &O.D1, kTimeout),
      NQ_BOTH_FORMS(setpixelcount, kNone, kAddr, 0x1A1B, kTimeout),
      NQ_BOTH_FORMS(getpixelcount, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(setedgedelay, kNone, kAddr, 0x1C, kTimeout),
      NQ_BOTH_FORMS(getedgedelay, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(setadcvref, kNone, kAddr, 0x1D, kTimeout),
      NQ_BOTH_FORMS(getadcvref, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(setadcgain, kNone, kAddr, 0x1E, kTimeout),
      NQ_BOTH_FORMS(getadcgain, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(setadcoffset, kNone, kAddr, 0x1F20, kTimeout),
      NQ_BOTH_FORMS(getadcoffset, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(setadcbias, kNone, kAddr, 0x2122, kTimeout),
      NQ_BOTH_FORMS(getadcbias, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(getgainmult, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(getgaindiv, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(getinitstatus, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(getcomresult, kB, kAddr, &O.B, kTimeout),
      NQ_BOTH_FORMS(savesettings, kNone, kAddr, kTimeout),
      NQ_BOTH_FORMS(reloadsettings, kNone, kAddr, kTimeout),
      NQ_BOTH_FORMS(resetsettings, kNone, kAddr, kTimeout),
      NQ_BOTH_FORMS(gethw1id, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(gethw1version, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(gethw2version, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(getmcuversion, kW, kAddr, &O.W, kTimeout),
      NQ_BOTH_FORMS(getctgversion, kW, kAddr, &O.W, kTimeout),
  };
}

// A backend call without the module it reached.
struct Call {
  // Has the fields of a backend call but not the module it reached, so calls made through
  // different paths to the same module compare equal.
  emu::BackendCall::Op Op;
  std::uint8_t Request;
  std::uint16_t Value;
  std::uint16_t Index;
  std::uint32_t Length;
  std::uint32_t Timeout;
  TNQStatus Result;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& C, std::ostream* Os) {
  *Os << "{op " << static_cast<int>(C.Op) << " req " << int{C.Request} << " value " << C.Value << " len "
      << C.Length << " timeout " << C.Timeout << " result " << static_cast<std::int32_t>(C.Result) << "}";
}

// What one call did: its result, its outputs, the module's traffic with the
// replies, and the backend calls with their timeouts.
struct Observed {
  // Filled by Observe from one run, so two runs can be compared field by field.
  std::int32_t Result = 0;
  Outputs Out;
  Wire Traffic;
  std::vector<Call> Calls;
};

class BothFormsTest : public Registers {
 protected:
  // A module whose every controller register holds four distinct bytes, so
  // that any read delivers something other than zeros.
  void* Prepared() {
    Fresh();
    // An unsigned counter reaches 0xFF and stops; a uint8_t counter would wrap back to 0 and never
    // end the loop. For example, register 0x21 holds {0x21, 0x7B, 0x3C, 0xDE}.
    for (unsigned Reg = 0; Reg <= 0xFF; ++Reg) {
      const auto R = static_cast<std::uint8_t>(Reg);
      Model->setRegister(kAddr, R, {R, static_cast<std::uint8_t>(R ^ 0x5A), 0x3C, static_cast<std::uint8_t>(~R)});
    }
    Model->setWord(kCustomFm, 0xCAFE0102);
    Model->setCfg1(0x6B);
    // Traffic is cleared after this write, so it is not counted in any observation.
    EXPECT_EQ(nq_i2cwritecmd_ex(Handle, kAddr, 0x20, kTimeout), 0u);  // where raw reads start
    ClearTraffic();
    return Handle;
  }

  template <class F>
  Observed Observe(F&& Run) {
    // Clearing first makes each observation hold only what Run caused, even though both forms run
    // on the same module one after the other.
    ClearTraffic();
    Observed Seen;
    Seen.Result = Run(Seen.Out);
    // The traffic includes the replies, so equal traffic also means equal data came back.
    Seen.Traffic = Model != nullptr ? WireOf(*Model, true) : Wire{};
    for (const emu::BackendCall& C : Backend->calls()) {
      Seen.Calls.push_back(Call{C.op, C.request, C.value, C.index, C.length, C.timeout, C.result});
    }
    return Seen;
  }

  // Result, outputs, wire traffic and backend calls must all match; a difference in any one of
  // them fails the stem.
  void ExpectSame(const Observed& WithHandle, const Observed& OnDefault) {
    EXPECT_EQ(OnDefault.Result, WithHandle.Result);
    EXPECT_EQ(OnDefault.Out, WithHandle.Out);
    EXPECT_EQ(OnDefault.Traffic, WithHandle.Traffic);
    EXPECT_EQ(OnDefault.Calls, WithHandle.Calls);
  }
};

TEST_F(BothFormsTest, OnTheDefaultDeviceBothFormsPutTheSameTrafficOnTheWire) {
  ASSERT_EQ(EveryStem().size(), 70u);  // 19 + 51 stems
  for (const bool Nack : {false, true}) {
    for (const BothForms& Form : EveryStem()) {
      SCOPED_TRACE(std::string(Form.Stem) + (Nack ? ", NACK" : ""));
      // Each stem gets a freshly prepared module, so what an earlier stem wrote cannot change the
      // values a later one reads.
      void* H = Prepared();
      MakeDefault(H);
      if (Nack) {
        // Under NACK the results may be failures, but both forms must still fail in the same way
        // with the same traffic.
        Model->setDefaultI2cStatus(emu::kI2cNack);
      }
      const Observed WithHandle = Observe([&](Outputs& O) { return Form.WithHandle(H, O); });
      const Observed OnDefault = Observe([&](Outputs& O) { return Form.OnDefault(O); });
      ExpectSame(WithHandle, OnDefault);
      // At least one backend call per stem, each with the caller's kTimeout, so neither form
      // substitutes a timeout of its own.
      EXPECT_FALSE(WithHandle.Calls.empty());
      for (const Call& C : WithHandle.Calls) {
        EXPECT_EQ(C.Timeout, kTimeout);
      }
      if (!Nack) {
        EXPECT_EQ(WithHandle.Result, NQ_OK);
      }
    }
  }
}

TEST_F(BothFormsTest, WithoutAnOpenDefaultDeviceNothingIsSentAndOutputsAreCleared) {
  // An open device in handle form is never reached by the forms without one.
  Prepared();
  // Prepared's module stays open and is never made default, so it must see no traffic from the
  // forms without a handle.
  const std::vector<BadHandle> Bad = BadHandles();
  for (const BadHandle& B : Bad) {
    for (const BothForms& Form : EveryStem()) {
      SCOPED_TRACE(std::string(Form.Stem) + ", " + B.Name);
      // Each refused handle, null included, is made the default, so the form without a handle
      // meets the same refusal as the handle form.
      MakeDefault(B.Handle);
      const Observed WithHandle = Observe([&](Outputs& O) { return Form.WithHandle(B.Handle, O); });
      const Observed OnDefault = Observe([&](Outputs& O) { return Form.OnDefault(O); });
      ExpectSame(WithHandle, OnDefault);
      EXPECT_EQ(OnDefault.Result, kInvalidHandle);
      // A refused call must clear exactly the outputs its mask names and leave every other field
      // at its preset.
      EXPECT_EQ(OnDefault.Out, ClearedBy(Form.Clears));
      EXPECT_TRUE(OnDefault.Calls.empty());
    }
  }
}

}  // namespace
