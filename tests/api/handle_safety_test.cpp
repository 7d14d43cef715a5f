// Every export that takes a device handle, given a handle that is not an open
// device: null, a pointer that was never issued, a record that looks valid
// but was never registered, the handle of a device that was closed (its
// record freed), and the handle of a device whose close is running. Each is
// refused with its own status, nothing reaches the module, the outputs are
// cleared and nothing else is written, and nothing is read through a pointer
// the registry does not hold: the never-issued pointer is an inaccessible
// page, and under AddressSanitizer the freed record and the look-alike are
// poisoned memory.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "api_fixture.h"
#include "orvena.h"
#include "stress/handle_exports.h"
#include "support/device_record.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HS_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define HS_UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define HS_POISON(Address, Size) ((void)(Address), (void)(Size))
#define HS_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace {

using handle_exports::Args;
using handle_exports::Export;
using handle_exports::Output;
using handle_exports::Outputs;
using status_sets::Family;

constexpr std::uint8_t kSentinel = 0xA5;

std::int32_t Signed(std::uint32_t Status) { return static_cast<std::int32_t>(Status); }

// A page that faults on any access.
class InaccessiblePage {
 public:
  InaccessiblePage() {
    Size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Page_ = mmap(nullptr, Size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~InaccessiblePage() {
    if (Page_ != MAP_FAILED) munmap(Page_, Size_);
  }
  InaccessiblePage(const InaccessiblePage&) = delete;
  InaccessiblePage& operator=(const InaccessiblePage&) = delete;
  void* Get() const { return Page_ == MAP_FAILED ? nullptr : Page_; }

 private:
  std::size_t Size_ = 0;
  void* Page_ = MAP_FAILED;
};

// What each refused call should answer for one kind of bad handle.
struct Refusal {
  TNQStatus PipeCalls;  // nq_getpipe_ex, nq_waitforpipe_ex, nq_waitforpipecount_ex
  TNQStatus Close;      // nq_closedevice_ex
  TNQStatus Others;
};
constexpr Refusal kNotRegistered = {NQ_ERR_INVALID_HANDLE, NQ_ERR_INVALID_HANDLE, NQ_ERR_INVALID_HANDLE};
// A close has begun and runs: pipe calls meet a cancelled pipe, a second
// close finds the first one running, every other call a handle no longer open.
constexpr Refusal kCloseRunning = {NQ_ERR_PIPE_CANCELLED, NQ_ERR_DEVICE_ACTIVE, NQ_ERR_INVALID_HANDLE};

TNQStatus Expected(const Export& E, const Refusal& R) {
  switch (E.Fam) {
    case Family::PipeRead:
    case Family::PipeWait:
    case Family::PipeWaitCount:
      return R.PipeCalls;
    case Family::Close:
      return R.Close;
    case Family::Value:
      return 0;  // nq_getfps_ex: no throughput for a handle it cannot lease
    default:
      return R.Others;
  }
}

// Arguments that a good handle would accept.
Args GoodArgs() {
  Args A;
  A.Addr = 0xFE;
  A.Reg = 0x21;
  A.Byte = 7;
  A.Word1 = 0x1234;
  A.Dword1 = 0x01020304;
  A.Dword2 = 0x05060708;
  A.Timeout = 0;  // nothing may wait: a refused call returns at once
  A.RawLength = 8;
  A.Count = 16;
  A.ToRead = 16;
  A.Priority = 1;
  A.EpTimeout = 50;
  A.HwType = 0;
  A.Mux = 1;
  return A;
}

// The cleared value of an output after a refusal, and the sentinel elsewhere.
struct OutputCheck {
  Outputs Out;
  std::uint8_t Data[64];

  OutputCheck() {
    std::memset(Data, kSentinel, sizeof Data);
    Out.U8 = kSentinel;
    Out.U16 = 0xA5A5;
    Out.U32 = 0xA5A5A5A5u;
    Out.U32b = 0xA5A5A5A5u;
    Out.I32 = 0x5A5A5A5A;
    Out.Mux = 0x5A;
    Out.WLength = 0xA5A5;
    Out.DwRead = 0xA5A5A5A5u;
    Out.Data = Data;
    Out.DataSize = sizeof Data;
  }

  void ExpectCleared(Output Kind) const {
    EXPECT_EQ(Out.U8, Kind == Output::U8 ? 0 : kSentinel);
    EXPECT_EQ(Out.U16, Kind == Output::U16 ? 0 : 0xA5A5);
    EXPECT_EQ(Out.U32, Kind == Output::U32 || Kind == Output::U32Pair ? 0u : 0xA5A5A5A5u);
    EXPECT_EQ(Out.U32b, Kind == Output::U32Pair ? 0u : 0xA5A5A5A5u);
    EXPECT_EQ(Out.I32, Kind == Output::I32 ? 0 : 0x5A5A5A5A);
    EXPECT_EQ(Out.Mux, Kind == Output::Mux ? -1 : 0x5A);
    if (Kind == Output::WLength) {
      EXPECT_EQ(Out.WLength, 0);  // the call sets it to the length asked first
    }
    EXPECT_EQ(Out.DwRead, Kind == Output::DwRead ? 0u : 0xA5A5A5A5u);
    for (std::uint8_t Byte : Data) {
      ASSERT_EQ(Byte, kSentinel) << "a refused call wrote into the caller's buffer";
    }
  }
};

class HandleSafety : public api_test::ApiFixture {
 protected:
  // Every handle export given Handle: refused as R says, no traffic to any
  // module, outputs cleared.
  void ExpectAllRefuse(void* Handle, const Refusal& R) {
    for (const Export& E : handle_exports::All()) {
      SCOPED_TRACE(E.Name);
      Backend->clearCalls();
      OutputCheck Check;
      const std::uint32_t Status = E.Call(Handle, GoodArgs(), Check.Out);
      EXPECT_EQ(Signed(Status), Signed(Expected(E, R))) << nq_geterrorstring(static_cast<std::int32_t>(Status));
      Check.ExpectCleared(E.Out);
      EXPECT_EQ(BusTraffic(), 0u) << "a refused handle reached the bus";
    }
  }

  // Backend operations since the last clearCalls(), bulk reads of running
  // readers aside.
  std::size_t BusTraffic() const {
    std::size_t Count = 0;
    for (const emu::BackendCall& Call : Backend->calls()) {
      if (Call.op != emu::BackendCall::Op::BulkRead) ++Count;
    }
    return Count;
  }

  // Opens a module through the exported functions and closes it again: the
  // handle now points at a freed record.
  void* ClosedHandle() {
    auto Model = std::make_shared<emu::ModuleModel>();
    Backend->plug(Model);
    EXPECT_GE(nq_enumdevices(), 1);
    void* Handle = nullptr;
    EXPECT_EQ(nq_opendevicebyindex_ex(nq_devicecount() - 1, 64 * 1024, 4096, &Handle), NQ_OK);
    EXPECT_NE(Handle, nullptr);
    EXPECT_EQ(nq_closedevice_ex(Handle), NQ_OK);
    return Handle;
  }
};

TEST_F(HandleSafety, TheTableNamesEveryHandleExportButTheOpensOnce) {
  std::set<std::string> Names;
  for (const Export& E : handle_exports::All()) {
    ASSERT_NE(E.Name, nullptr);
    ASSERT_NE(E.Call, nullptr) << E.Name;
    const std::string Name = E.Name;
    EXPECT_TRUE(Name.ends_with("_ex")) << Name;
    EXPECT_NE(Name, "nq_opendevicebyindex_ex");
    EXPECT_NE(Name, "nq_opendevicebyserial_ex");
    EXPECT_TRUE(Names.insert(Name).second) << Name << " twice";
  }
  EXPECT_EQ(Names.size(), 81u);
}

TEST_F(HandleSafety, NullIsRefusedEverywhere) { ExpectAllRefuse(nullptr, kNotRegistered); }

TEST_F(HandleSafety, APointerNeverIssuedIsRefusedWithoutBeingRead) {
  InaccessiblePage Page;
  ASSERT_NE(Page.Get(), nullptr);
  // Any read through it would fault.
  ExpectAllRefuse(Page.Get(), kNotRegistered);
}

TEST_F(HandleSafety, ARecordThatLooksOpenButWasNeverRegisteredIsRefused) {
  // Everything the registry would check says "open device", but only the
  // registry decides. Under AddressSanitizer the record may not even be read.
  std::unique_ptr<TNQDevice> LookAlike = test_support::NewOpenRecord();
  HS_POISON(LookAlike.get(), sizeof(TNQDevice));
  ExpectAllRefuse(LookAlike.get(), kNotRegistered);
  HS_UNPOISON(LookAlike.get(), sizeof(TNQDevice));
}

TEST_F(HandleSafety, TheHandleOfAClosedDeviceIsRefusedWithoutBeingRead) {
  // The close freed the record: under AddressSanitizer a read through the
  // handle is reported as a use after free.
  void* Closed = ClosedHandle();
  ExpectAllRefuse(Closed, kNotRegistered);
  EXPECT_EQ(Backend->openHandles(), 0);
}

TEST_F(HandleSafety, TheHandleOfADeviceWhoseCloseRunsIsRefused) {
  std::shared_ptr<emu::ModuleModel> Model;
  void* Handle = OpenModule(Model);
  BeginClose(Handle);
  ExpectAllRefuse(Handle, kCloseRunning);
  EXPECT_TRUE(Model->vendorLog().empty());
}

TEST_F(HandleSafety, TheFormsWithoutAHandleRefuseAMissingDefaultDevice) {
  // No default device: every twin on the default device is refused as its
  // handle form is for null, nq_closedevice has nothing to close, and
  // nq_hwsetparam checks its type first.
  for (const Export& E : handle_exports::All()) {
    if (E.OnDefault == nullptr) continue;
    SCOPED_TRACE(E.Name);
    Backend->clearCalls();
    OutputCheck Check;
    const std::int32_t Status = E.OnDefault(GoodArgs(), Check.Out);
    const TNQStatus Want = E.Fam == Family::Close ? NQ_OK : Expected(E, kNotRegistered);
    EXPECT_EQ(Status, Signed(Want)) << nq_geterrorstring(Status);
    Check.ExpectCleared(E.Out);
    EXPECT_EQ(BusTraffic(), 0u);
  }
}

}  // namespace
