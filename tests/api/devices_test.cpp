// Enumeration, the information calls, the open transaction, the close
// protocol, the default device and the shutdown, driven through the exported
// functions against emulated modules on an in-process bus. The bus is the
// library's one backend object; nq_shutdown destroys it, so each test reaches
// it only while it is installed.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/nq_api.h"
#include "api/nq_api_state.h"
#include "core/nq_acquisition.h"
#include "core/nq_ringbuffer.h"
#include "model_backend.h"
#include "module_model.h"
#include "orvena.h"
#include "support/eventually.h"
#include "support/libusb_status.h"
#include "support/patience.h"

namespace {

using namespace std::chrono_literals;
using emu::BackendCall;
using Op = emu::BackendCall::Op;

using test_support::kLibUsbIo;
using test_support::kLibUsbAccess;
using test_support::kLibUsbPipe;
constexpr std::uint8_t kGetPacketLength = emu::vr::kGetPacketLength;
constexpr auto kLongWait = test_support::kPatience;  // bound of every wait for another thread

std::int32_t Signed(TNQStatus Status) { return static_cast<std::int32_t>(Status); }
PNQDevice Record(void* Handle) { return static_cast<PNQDevice>(Handle); }

using test_support::Eventually;

// What a test can still look at after nq_shutdown has destroyed the bus.
struct BusProbe {
  std::atomic<bool> Destroyed{false};
  std::atomic<int> HandlesOpenAtEnd{-1};
};

// The emulated bus as the library's backend, with a few faults of its own on
// top of the model backend: descriptor reads that fail or come back without
// a serial number, a failing listing and a failing finalisation.
class ScriptedBus final : public emu::ModelBackendWrapper {
 public:
  explicit ScriptedBus(std::shared_ptr<BusProbe> Probe) : Probe_(std::move(Probe)) {}
  ~ScriptedBus() override {
    Probe_->HandlesOpenAtEnd = Model.openHandles();
    Probe_->Destroyed = true;
  }


  void FailReads(const std::string& Path, TNQStatus Status) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    FailedReads_[Path] = Status;
  }
  void BlankSerial(const std::string& Path) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    BlankSerials_.insert(Path);
  }
  void ClearScript() {
    std::lock_guard<std::mutex> Lock(Mutex_);
    FailedReads_.clear();
    BlankSerials_.clear();
  }
  void FailNextEnumerate(std::int32_t Result) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    EnumerateFailure_ = Result;
  }
  void FailNextFinalize(TNQStatus Status) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    FinalizeFailure_ = Status;
  }
  int Enumerations() const { return Enumerations_.load(); }
  // Runs before every descriptor read through an open USB handle.
  void BeforeHandleReads(std::function<void()> Hook) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    BeforeHandleRead_ = std::move(Hook);
  }

  TNQStatus FinalizeBackend() override {
    {
      std::lock_guard<std::mutex> Lock(Mutex_);
      if (FinalizeFailure_) return *std::exchange(FinalizeFailure_, std::nullopt);
    }
    return Model.FinalizeBackend();
  }
  std::int32_t Enumerate(TNQUsbDeviceInfoArray& Devices) override {
    ++Enumerations_;
    {
      std::lock_guard<std::mutex> Lock(Mutex_);
      if (EnumerateFailure_) return *std::exchange(EnumerateFailure_, std::nullopt);
    }
    return Model.Enumerate(Devices);
  }
  TNQStatus ReadDeviceInfoByPath(const std::string& Path, TNQUsbDeviceInfo& Info) override {
    TNQUsbDeviceInfo Read = Info;
    return Scripted(Model.ReadDeviceInfoByPath(Path, Read), Read, Info);
  }
  TNQStatus ReadDeviceInfo(TNQUsbHandle H, TNQUsbDeviceInfo& Info) override {
    std::function<void()> Hook;
    {
      std::lock_guard<std::mutex> Lock(Mutex_);
      Hook = BeforeHandleRead_;
    }
    if (Hook) Hook();
    TNQUsbDeviceInfo Read = Info;
    return Scripted(Model.ReadDeviceInfo(H, Read), Read, Info);
  }

 private:
  // Applies the script to a read of the model: Info changes only on success.
  TNQStatus Scripted(TNQStatus Status, TNQUsbDeviceInfo& Read, TNQUsbDeviceInfo& Info) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    if (Status == NQ_OK) {
      if (auto Failed = FailedReads_.find(Read.Path); Failed != FailedReads_.end()) return Failed->second;
      if (BlankSerials_.count(Read.Path) != 0) Read.SerialNum.clear();
      Info = Read;
    }
    return Status;
  }

  std::shared_ptr<BusProbe> Probe_;
  std::mutex Mutex_;
  std::map<std::string, TNQStatus> FailedReads_;
  std::set<std::string> BlankSerials_;
  std::optional<std::int32_t> EnumerateFailure_;
  std::optional<TNQStatus> FinalizeFailure_;
  std::function<void()> BeforeHandleRead_;
  std::atomic<int> Enumerations_{0};
};

// Holds every vendor request of one number at the module until released.
class HeldRequests {
 public:
  void Arm(emu::ModuleModel& Model, std::uint8_t Request) {
    Model.setControlHook([this, Request](const emu::ControlSetup& Setup) {
      if (Setup.vendor() && Setup.request == Request) Hold();
    });
  }
  // Counts the caller as arrived and keeps it until Release.
  void Hold() {
    std::unique_lock<std::mutex> Lock(Mutex_);
    ++Arrived_;
    Cv_.notify_all();
    Cv_.wait(Lock, [this] { return Released_; });
  }
  bool WaitArrived(int Count = 1) {
    std::unique_lock<std::mutex> Lock(Mutex_);
    return Cv_.wait_for(Lock, kLongWait, [&] { return Arrived_ >= Count; });
  }
  void Release() {
    std::lock_guard<std::mutex> Lock(Mutex_);
    Released_ = true;
    Cv_.notify_all();
  }

 private:
  std::mutex Mutex_;
  std::condition_variable Cv_;
  int Arrived_ = 0;
  bool Released_ = false;
};

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetApiStateForTesting();
    InstallBus();
  }

  void TearDown() override {
    for (const auto& Model : Models) Model->setControlHook(nullptr);
    EXPECT_EQ(nq_shutdown(), NQ_OK);
    EXPECT_EQ(GlobalBackend.load(), nullptr);
    ResetApiStateForTesting();
  }

  // A fresh bus becomes the library's backend (which owns it from now on).
  void InstallBus() {
    Probe = std::make_shared<BusProbe>();
    Bus = new ScriptedBus(Probe);
    GlobalBackend.store(Bus);
  }

  // Puts a module on the bus. Manufacturer and product name carry the serial,
  // so that every string tells which module it came from; an empty serial
  // makes a module without a serial-number string.
  std::shared_ptr<emu::ModuleModel> Plug(const std::string& Serial, std::uint16_t Release = 0x0100,
                                         std::uint8_t BusNumber = 1) {
    emu::Identity Id;
    Id.serial = Serial;
    Id.iSerialNumber = Serial.empty() ? 0 : 3;
    Id.manufacturer = "Maker " + Serial;
    Id.product = "Module " + Serial;
    Id.bcdDevice = Release;
    auto Model = std::make_shared<emu::ModuleModel>(Id, static_cast<std::uint32_t>(Models.size() + 1));
    Model->setStreaming(false);
    Model->setWord(kGetPacketLength, 4096);
    Bus->Model.plug(Model, BusNumber);
    Models.push_back(Model);
    return Model;
  }

  std::string PathOf(const std::shared_ptr<emu::ModuleModel>& Model) const { return Bus->Model.pathOf(*Model); }

  // Nothing of an open is left: no record registered, no USB handle open, no
  // reservation held for the module, and no bulk read was ever made.
  void ExpectNothingLeft(const std::shared_ptr<emu::ModuleModel>& Model) {
    EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
    EXPECT_EQ(Bus->Model.openHandles(), 0);
    EXPECT_TRUE(Bus->Model.callsOf(Op::BulkRead).empty());
    const std::string Serial = Model->identity().serial;
    const std::string Path = PathOf(Model);
    EXPECT_TRUE(ReserveDeviceOpen(Serial, Path));
    ReleaseDeviceOpenReservation(Serial, Path);
  }

  ScriptedBus* Bus = nullptr;
  std::shared_ptr<BusProbe> Probe;
  std::vector<std::shared_ptr<emu::ModuleModel>> Models;
};

// ---------------------------------------------------------------------------
// Enumeration and the information calls

TEST_F(Devices, EnumerationListsTheModulesAndTheInformationCallsReadTheCachedList) {
  EXPECT_EQ(nq_devicecount(), 0);
  EXPECT_STREQ(nq_getserialnumber(0), "");

  Plug("CAM-0001", 0x0101);
  Plug("CAM-0002", 0x0102);
  ASSERT_EQ(nq_enumdevices(), 2);
  EXPECT_EQ(nq_devicecount(), 2);
  // Modules nobody has open are read by path.
  EXPECT_EQ(Bus->Model.callsOf(Op::ReadDeviceInfoByPath).size(), 2u);

  Bus->Model.clearCalls();
  struct Row {
    std::int32_t Index;
    std::uint16_t Release;
    const char* Vendor;
    const char* Product;
    const char* Serial;
  };
  for (const Row& R : {Row{0, 0x0101, "Maker CAM-0001", "Module CAM-0001", "CAM-0001"},
                       Row{1, 0x0102, "Maker CAM-0002", "Module CAM-0002", "CAM-0002"},
                       Row{-1, 0, "", "", ""}, Row{2, 0, "", "", ""}}) {
    SCOPED_TRACE(R.Index);
    EXPECT_EQ(nq_getfwversion(R.Index), R.Release);
    EXPECT_STREQ(nq_getvendorname(R.Index), R.Vendor);
    EXPECT_STREQ(nq_getproductname(R.Index), R.Product);
    EXPECT_STREQ(nq_getserialnumber(R.Index), R.Serial);
  }
  EXPECT_TRUE(Bus->Model.calls().empty()) << "the information calls cause no USB traffic";

  // Each kind of string has its slot in the calling thread.
  const char* Vendor = nq_getvendorname(0);
  const char* Serial = nq_getserialnumber(1);
  EXPECT_NE(Vendor, Serial);
  std::thread([] { EXPECT_STREQ(nq_getvendorname(1), "Maker CAM-0002"); }).join();
  EXPECT_STREQ(Vendor, "Maker CAM-0001");
  EXPECT_STREQ(Serial, "CAM-0002");
  EXPECT_EQ(nq_getvendorname(1), Vendor);
  EXPECT_STREQ(Vendor, "Maker CAM-0002");
  EXPECT_STREQ(Serial, "CAM-0002");
}

TEST_F(Devices, AnOpenModuleIsReadThroughItsOwnHandleAndFollowsTheNewList) {
  auto A = Plug("CAM-0001");
  auto B = Plug("CAM-0002");
  ASSERT_EQ(nq_enumdevices(), 2);
  void* H = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(1, 0, 0, &H), NQ_OK);

  // A leaves the bus: B moves to position 0.
  Bus->Model.unplug(*A);
  Bus->Model.clearCalls();
  ASSERT_EQ(nq_enumdevices(), 1);
  const auto Reads = Bus->Model.callsOf(Op::ReadDeviceInfo);
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_EQ(Reads[0].model, B.get());
  EXPECT_TRUE(Bus->Model.callsOf(Op::ReadDeviceInfoByPath).empty());
  EXPECT_STREQ(nq_getserialnumber(0), "CAM-0002");
  EXPECT_EQ(Record(H)->Index.load(), 0);
  EXPECT_EQ(nq_currentdeviceindex(), -1) << "a handle is never the default device";
  std::uint32_t PacketLength = 0;
  EXPECT_EQ(nq_getpacketlength_ex(H, &PacketLength, 1000), NQ_OK);

  // A list without it: the device stays open and usable, with no index.
  Bus->Model.setDescriptorReadable(*B, false);
  ASSERT_EQ(nq_enumdevices(), 0);
  EXPECT_EQ(Record(H)->Index.load(), -1);
  EXPECT_EQ(nq_getpacketlength_ex(H, &PacketLength, 1000), NQ_OK);
  void* Other = &PacketLength;
  EXPECT_EQ(nq_opendevicebyindex_ex(0, 0, 0, &Other), NQ_ERR_NO_DEVICES_ATTACHED);
  EXPECT_EQ(Other, nullptr);
  EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
}

TEST_F(Devices, DescriptorsOfAPathCarryOverFromThePreviousList) {
  auto A = Plug("CAM-0001", 0x0101);
  ASSERT_EQ(nq_enumdevices(), 1);
  const std::string PathA = PathOf(A);

  // Unreadable now: everything comes from the previous list.
  Bus->FailReads(PathA, kLibUsbIo);
  ASSERT_EQ(nq_enumdevices(), 1);
  EXPECT_STREQ(nq_getserialnumber(0), "CAM-0001");
  EXPECT_STREQ(nq_getvendorname(0), "Maker CAM-0001");
  EXPECT_EQ(nq_getfwversion(0), 0x0101);

  // Readable, but without a serial-number string: the earlier one stays.
  Bus->ClearScript();
  Bus->BlankSerial(PathA);
  ASSERT_EQ(nq_enumdevices(), 1);
  EXPECT_STREQ(nq_getserialnumber(0), "CAM-0001");
  EXPECT_STREQ(nq_getproductname(0), "Module CAM-0001");

  // A path never listed before has nothing to carry over: the listing's
  // numbers and empty strings.
  auto B = Plug("CAM-0002", 0x0102);
  Bus->FailReads(PathOf(B), kLibUsbIo);
  ASSERT_EQ(nq_enumdevices(), 2);
  EXPECT_EQ(nq_getfwversion(1), 0x0102);
  EXPECT_STREQ(nq_getserialnumber(1), "");
  EXPECT_STREQ(nq_getvendorname(1), "");

  // Attached anew (a new address), A has no previous entry either.
  Bus->Model.unplug(*A);
  Bus->Model.plug(A);
  Bus->BlankSerial(PathOf(A));
  ASSERT_EQ(nq_enumdevices(), 2);
  EXPECT_STREQ(nq_getserialnumber(1), "");
  EXPECT_STREQ(nq_getvendorname(1), "Maker CAM-0001");
}

TEST_F(Devices, AFailedListingKeepsThePreviousListButTheDefaultDeviceIsClosed) {
  Plug("CAM-0001");
  Plug("CAM-0002");
  ASSERT_EQ(nq_enumdevices(), 2);
  ASSERT_EQ(nq_opendevicebyindex(1), 0);
  ASSERT_EQ(nq_currentdeviceindex(), 1);

  Bus->FailNextEnumerate(static_cast<std::int32_t>(kLibUsbIo));
  EXPECT_EQ(nq_enumdevices(), Signed(kLibUsbIo));
  EXPECT_EQ(nq_devicecount(), 2);
  EXPECT_STREQ(nq_getserialnumber(1), "CAM-0002");
  EXPECT_EQ(nq_currentdeviceindex(), -1);
  EXPECT_EQ(DefaultDevice.load(), nullptr);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
}

TEST_F(Devices, DeviceCountStopsAt255WhileTheListingCountsAll) {
  for (int N = 0; N < 256; ++N) {
    Plug("S" + std::to_string(N), 0x0100, static_cast<std::uint8_t>(1 + N / 128));
  }
  EXPECT_EQ(nq_enumdevices(), 256);
  EXPECT_EQ(nq_devicecount(), 255);
  EXPECT_STREQ(nq_getserialnumber(255), "S255");
}

// ---------------------------------------------------------------------------
// Opens

TEST_F(Devices, AnOpenBuildsTheRecordFromTheEntryAndStartsTheReader) {
  auto A = Plug("CAM-0001");
  auto B = Plug("CAM-0002");
  B->setWord(kGetPacketLength, 8192);
  ASSERT_EQ(nq_enumdevices(), 2);
  LegacyEpTimeout.store(250);

  struct Row {
    const char* Name;
    std::uint32_t PipeSize, PacketLength;
    std::uint32_t WantPipeSize, WantPacketLength;
    bool Asks;  // the module is asked for its packet length, with 5000 ms
  };
  for (const Row& R : {Row{"defaults", 0, 0, 1048576, 8192, true},
                       Row{"given packet length", 65536, 512, 65536, 512, false},
                       Row{"pipe exactly one packet", 8192, 0, 8192, 8192, true}}) {
    SCOPED_TRACE(R.Name);
    Bus->Model.clearCalls();
    void* H = nullptr;
    ASSERT_EQ(nq_opendevicebyindex_ex(1, R.PipeSize, R.PacketLength, &H), NQ_OK);
    ASSERT_NE(H, nullptr);
    const PNQDevice Dev = Record(H);
    EXPECT_EQ(Dev->Magic, NQ_DEVICE_MAGIC);
    EXPECT_EQ(Dev->Index.load(), 1);
    EXPECT_EQ(Dev->Serial, "CAM-0002");
    EXPECT_EQ(Dev->Path, PathOf(B));
    EXPECT_EQ(Dev->PipeSize, R.WantPipeSize);
    EXPECT_EQ(Dev->PacketLength.load(), R.WantPacketLength);
    EXPECT_EQ(Dev->EpTimeout.load(), 250u);
    EXPECT_EQ(Dev->LegacyNativeThreadPriority, 0);
    ASSERT_NE(Dev->Fifo.Get(), nullptr);
    EXPECT_EQ(Dev->Fifo.Get()->Size(), R.WantPipeSize);
    EXPECT_TRUE(Dev->IsOpen.load());
    EXPECT_FALSE(Dev->Closing.load());

    const auto Asked = Bus->Model.callsOf(Op::ControlRead);
    ASSERT_EQ(Asked.size(), R.Asks ? 1u : 0u);
    if (R.Asks) {
      EXPECT_EQ(Asked[0].request, kGetPacketLength);
      EXPECT_EQ(Asked[0].timeout, 5000u);
    }
    const auto Opens = Bus->Model.callsOf(Op::OpenByIndex);
    ASSERT_EQ(Opens.size(), 1u);
    EXPECT_EQ(Opens[0].model, B.get());
    ASSERT_EQ(Bus->Model.callsOf(Op::SetEndpointTimeout).size(), 1u);
    EXPECT_EQ(Bus->Model.callsOf(Op::SetEndpointTimeout)[0].timeout, 250u);
    // The reader reads packets of the record's length with its endpoint timeout.
    ASSERT_TRUE(Eventually([&] { return !Bus->Model.callsOf(Op::BulkRead).empty(); }));
    const BackendCall Read = Bus->Model.callsOf(Op::BulkRead)[0];
    EXPECT_EQ(Read.model, B.get());
    EXPECT_EQ(Read.length, R.WantPacketLength);
    EXPECT_EQ(Read.timeout, 250u);

    EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
    EXPECT_EQ(Bus->Model.openHandles(), 0);
    EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
  }
}

TEST_F(Devices, IndexAndSerialChooseTheEntry) {
  // Before any listing there is nothing to open.
  void* H = &H;
  EXPECT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &H), NQ_ERR_NO_DEVICES_ATTACHED);
  EXPECT_EQ(H, nullptr);
  H = &H;
  EXPECT_EQ(nq_opendevicebyserial_ex("CAM-0001", 0, 4096, &H), NQ_ERR_NO_DEVICES_ATTACHED);
  EXPECT_EQ(H, nullptr);
  EXPECT_EQ(nq_opendevicebyserial_ex(nullptr, 0, 4096, &H), NQ_ERR_SERIAL_NUM_NOT_FOUND);

  const std::vector<std::shared_ptr<emu::ModuleModel>> Listed = {Plug("CAM-0001"), Plug("CAM-0002"), Plug("")};
  ASSERT_EQ(nq_enumdevices(), 3);

  struct Row {
    const char* Name;
    std::function<TNQStatus(void**)> Open;  // handle form
    std::function<std::int32_t()> OpenDefault;  // the same without a handle
    TNQStatus Want;
    int Module;  // position of the module opened; -1 for none
  };
  auto ByIndex = [](std::int32_t Index) {
    return Row{"", [Index](void** Out) { return nq_opendevicebyindex_ex(Index, 0, 4096, Out); },
               [Index] { return nq_opendevicebyindex(Index); }, NQ_OK, -1};
  };
  auto BySerial = [](const char* Serial) {
    return Row{"", [Serial](void** Out) { return nq_opendevicebyserial_ex(Serial, 0, 4096, Out); },
               [Serial] { return nq_opendevicebyserial(Serial); }, NQ_OK, -1};
  };
  auto With = [](Row R, const char* Name, TNQStatus Want, int Module) {
    R.Name = Name;
    R.Want = Want;
    R.Module = Module;
    return R;
  };
  nq_initialize(0, 4096);
  for (const Row& R : {With(ByIndex(0), "index 0", NQ_OK, 0), With(ByIndex(2), "last index", NQ_OK, 2),
                       With(ByIndex(-1), "index -1", NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE, -1),
                       With(ByIndex(3), "index = count", NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE, -1),
                       With(BySerial("CAM-0002"), "exact serial", NQ_OK, 1),
                       With(BySerial("cam-0002"), "other letter case", NQ_ERR_SERIAL_NUM_NOT_FOUND, -1),
                       With(BySerial("CAM-000"), "prefix", NQ_ERR_SERIAL_NUM_NOT_FOUND, -1),
                       With(BySerial("CAM-00021"), "longer", NQ_ERR_SERIAL_NUM_NOT_FOUND, -1),
                       With(BySerial(""), "empty serial", NQ_OK, 2),
                       With(BySerial(nullptr), "null serial", NQ_ERR_SERIAL_NUM_NOT_FOUND, -1)}) {
    SCOPED_TRACE(R.Name);
    H = &H;
    ASSERT_EQ(R.Open(&H), R.Want);
    if (R.Module < 0) {
      EXPECT_EQ(H, nullptr);
    } else {
      ASSERT_NE(H, nullptr);
      EXPECT_EQ(Record(H)->Path, PathOf(Listed[static_cast<std::size_t>(R.Module)]));
      EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
    }
    // Without a handle: the same choice, and the result is the default device.
    EXPECT_EQ(R.OpenDefault(), Signed(R.Want));
    EXPECT_EQ(nq_currentdeviceindex(), R.Module);
    EXPECT_EQ(nq_closedevice(), 0);
    EXPECT_EQ(Bus->Model.openHandles(), 0);
  }
}

// A text of Length bytes that ends where readable memory ends: a read past
// its end faults at once.
class TextAtPageEnd {
 public:
  TextAtPageEnd(char Fill, std::size_t Length, bool Terminated) {
    const auto Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Size_ = 2 * Page;
    void* Map = mmap(nullptr, Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Map == MAP_FAILED) throw std::runtime_error("mmap failed");
    Base_ = static_cast<char*>(Map);
    if (mprotect(Base_ + Page, Page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    const std::size_t Bytes = Length + (Terminated ? 1 : 0);
    Text_ = Base_ + Page - Bytes;
    std::memset(Text_, Fill, Length);
    if (Terminated) Text_[Length] = '\0';
  }
  ~TextAtPageEnd() { munmap(Base_, Size_); }
  TextAtPageEnd(const TextAtPageEnd&) = delete;
  TextAtPageEnd& operator=(const TextAtPageEnd&) = delete;

  const char* Text() const { return Text_; }

 private:
  char* Base_ = nullptr;
  char* Text_ = nullptr;
  std::size_t Size_ = 0;
};

TEST_F(Devices, ASerialNumberTextIsReadNoFurtherThanTheLongestSerialNumber) {
  // A string descriptor holds at most 126 characters.
  const std::string Longest(126, 'S');
  Plug(Longest);
  ASSERT_EQ(nq_enumdevices(), 1);

  const TextAtPageEnd Found('S', 126, true);
  void* H = nullptr;
  ASSERT_EQ(nq_opendevicebyserial_ex(Found.Text(), 0, 4096, &H), NQ_OK);
  EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);

  // One character more, and no NUL before the end of readable memory: the
  // text is refused after at most 127 bytes.
  const TextAtPageEnd Unterminated('S', 127, false);
  H = &H;
  EXPECT_EQ(nq_opendevicebyserial_ex(Unterminated.Text(), 0, 4096, &H), NQ_ERR_SERIAL_NUM_NOT_FOUND);
  EXPECT_EQ(H, nullptr);
  EXPECT_EQ(nq_opendevicebyserial(Unterminated.Text()), Signed(NQ_ERR_SERIAL_NUM_NOT_FOUND));
  EXPECT_EQ(Bus->Model.openHandles(), 0);
}

TEST_F(Devices, AModuleThatIsOpenOrBeingOpenedIsNotOpenedAgain) {
  Plug("CAM-0001");
  Plug("CAM-0002");
  auto Twin = Plug("CAM-0001");  // reports A's serial number
  ASSERT_EQ(nq_enumdevices(), 3);

  void* A = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &A), NQ_OK);
  Bus->Model.clearCalls();
  struct Row {
    const char* Name;
    std::function<TNQStatus(void**)> Open;
  };
  for (const Row& R : {Row{"same index", [](void** H) { return nq_opendevicebyindex_ex(0, 0, 4096, H); }},
                       Row{"same serial", [](void** H) { return nq_opendevicebyserial_ex("CAM-0001", 0, 4096, H); }},
                       Row{"module with the same serial", [](void** H) { return nq_opendevicebyindex_ex(2, 0, 4096, H); }}}) {
    SCOPED_TRACE(R.Name);
    void* H = &H;
    EXPECT_EQ(R.Open(&H), NQ_ERR_DEVICE_ALREADY_OPEN);
    EXPECT_EQ(H, nullptr);
  }
  EXPECT_TRUE(Bus->Model.callsOf(Op::OpenByIndex).empty()) << "refused before the USB open";
  EXPECT_EQ(nq_closedevice_ex(A), NQ_OK);

  // The default device's module is open too; a handle-less open of the same
  // index replaces it.
  ASSERT_EQ(nq_opendevicebyindex(1), 0);
  void* H = &H;
  EXPECT_EQ(nq_opendevicebyindex_ex(1, 0, 4096, &H), NQ_ERR_DEVICE_ALREADY_OPEN);
  EXPECT_EQ(nq_opendevicebyindex(1), 0);
  EXPECT_EQ(nq_opendevicebyindex(0), 0);
  EXPECT_EQ(Bus->Model.openHandles(), 1);
  EXPECT_EQ(nq_currentdeviceindex(), 0);
  (void)Twin;
}

TEST_F(Devices, AFailedOpenUndoesEverything) {
  struct Row {
    const char* Name;
    std::function<void(ScriptedBus&, emu::ModuleModel& A)> Arm;
    std::uint32_t PipeSize, PacketLength;
    TNQStatus Want;
  };
  const std::vector<Row> Rows = {
      {"USB open refused", [](ScriptedBus& B, emu::ModuleModel&) { B.Model.failNextOpen(kLibUsbAccess); }, 0, 4096,
       kLibUsbAccess},
      {"another module at the entry's position now", [](ScriptedBus& B, emu::ModuleModel& A) { B.Model.unplug(A); },
       0, 4096, NQ_ERR_NO_DEVICES_ATTACHED},
      {"packet-length request stalls",
       [](ScriptedBus&, emu::ModuleModel& A) { A.failRequest(kGetPacketLength, emu::Fault::Stall); }, 0, 0,
       kLibUsbPipe},
      {"packet-length answer short",
       [](ScriptedBus&, emu::ModuleModel& A) { A.queueInReply(kGetPacketLength, {0x00, 0x10}); }, 0, 0,
       NQ_ERR_INVALID_DATALEN},
      {"packet-length answer 0", [](ScriptedBus&, emu::ModuleModel& A) { A.setWord(kGetPacketLength, 0); }, 0, 0,
       NQ_ERR_INVALID_PACKETLENGTH},
      {"pipe below the given packet length", [](ScriptedBus&, emu::ModuleModel&) {}, 4095, 4096,
       NQ_ERR_INVALID_DATALEN},
      {"pipe below the reported packet length",
       [](ScriptedBus&, emu::ModuleModel& A) { A.setWord(kGetPacketLength, 8192); }, 4096, 0, NQ_ERR_INVALID_DATALEN},
      // No bulk read can ask for 2^31 bytes or more: such a device could
      // never stream.
      {"packet length 2^31 given", [](ScriptedBus&, emu::ModuleModel&) {}, 0x80000000u, 0x80000000u,
       NQ_ERR_INVALID_DATALEN},
      {"packet length 2^31 reported",
       [](ScriptedBus&, emu::ModuleModel& A) { A.setWord(kGetPacketLength, 0x80000000u); }, 0xFFFFFFFFu, 0,
       NQ_ERR_INVALID_DATALEN},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    ASSERT_EQ(nq_shutdown(), NQ_OK);
    InstallBus();
    auto A = Plug("CAM-0001");
    auto B = Plug("CAM-0002");
    ASSERT_EQ(nq_enumdevices(), 2);
    Bus->Model.clearCalls();
    R.Arm(*Bus, *A);

    void* H = &H;
    EXPECT_EQ(nq_opendevicebyindex_ex(0, R.PipeSize, R.PacketLength, &H), R.Want);
    EXPECT_EQ(H, nullptr);
    ExpectNothingLeft(A);

    // With the fault gone (or the list brought up to date), the same open
    // succeeds at once.
    A->clearFaults();
    A->setWord(kGetPacketLength, 4096);
    ASSERT_EQ(nq_enumdevices(), A->plugged() ? 2 : 1);
    ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 0, &H), NQ_OK);
    EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
  }
}

TEST_F(Devices, ANullHandleVariableIsRefusedBeforeAnythingHappens) {
  Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  Bus->Model.clearCalls();
  EXPECT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, nullptr), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(nq_opendevicebyserial_ex("CAM-0001", 0, 4096, nullptr), NQ_ERR_INVALID_DATALEN);
  EXPECT_EQ(nq_opendevicebyserial_ex(nullptr, 0, 4096, nullptr), NQ_ERR_INVALID_DATALEN);
  EXPECT_TRUE(Bus->Model.calls().empty());
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
}

// ---------------------------------------------------------------------------
// Close

TEST_F(Devices, HandlesThatAreNotOpenAreRefusedByTheClose) {
  Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  void* H = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &H), NQ_OK);
  int NotAHandle = 0;
  EXPECT_EQ(nq_closedevice_ex(nullptr), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(nq_closedevice_ex(&NotAHandle), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
  EXPECT_EQ(nq_closedevice_ex(H), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(nq_closedevice(), 0) << "no default device";
}

TEST_F(Devices, ACloseThatMeetsACallInFlightTimesOutAndCanBeRepeated) {
  auto A = Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  void* H = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &H), NQ_OK);

  // A call holds a lease on the handle for as long as its transfer runs.
  HeldRequests Held;
  Held.Arm(*A, kGetPacketLength);
  TNQStatus InFlight = NQ_ERR_NOT_IMPLEMENTED;
  std::thread Caller([&] {
    std::uint32_t PacketLength = 0;
    InFlight = nq_getpacketlength_ex(H, &PacketLength, 5000);
  });
  ASSERT_TRUE(Held.WaitArrived());

  TNQStatus FirstClose = NQ_ERR_NOT_IMPLEMENTED;
  std::thread Closer([&] { FirstClose = nq_closedevice_ex(H); });
  ASSERT_TRUE(Eventually([&] { return Record(H)->Closing.load(); }));
  EXPECT_EQ(nq_closedevice_ex(H), NQ_ERR_DEVICE_ACTIVE) << "a second close while one runs";
  Closer.join();
  EXPECT_EQ(FirstClose, NQ_ERR_TIMEOUT);

  // Left closing: no new call, the pipe cancelled, the module still counted
  // as open, the handle still registered.
  std::uint32_t PacketLength = 1;
  EXPECT_EQ(nq_getpacketlength_ex(H, &PacketLength, 1000), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(Record(H)->Fifo.Get()->WaitForData(0), NQ_ERR_PIPE_CANCELLED);
  void* Again = &Again;
  EXPECT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &Again), NQ_ERR_DEVICE_ALREADY_OPEN);
  EXPECT_EQ(Again, nullptr);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), Record(H));

  Held.Release();
  Caller.join();
  EXPECT_EQ(InFlight, NQ_OK);
  EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &Again), NQ_OK);
  EXPECT_EQ(nq_closedevice_ex(Again), NQ_OK);
}

TEST_F(Devices, ACloseEndsAReaderThatWaitsInALongBulkRead) {
  auto A = Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  LegacyEpTimeout.store(600000);  // ten minutes without data
  void* H = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &H), NQ_OK);
  EXPECT_EQ(Record(H)->EpTimeout.load(), 600000u);
  ASSERT_TRUE(Eventually([&] { return A->bulkWaiters() > 0; }));
  EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
}

// ---------------------------------------------------------------------------
// The default device and the shutdown

TEST_F(Devices, TheFormsWithoutAHandleManageOneDefaultDevice) {
  auto A = Plug("CAM-0001");
  Plug("CAM-0002");
  ASSERT_EQ(nq_enumdevices(), 2);

  // Without nq_initialize the module is asked for its packet length.
  A->setWord(kGetPacketLength, 2048);
  LegacyThreadPrio.store(7);
  ASSERT_EQ(nq_opendevicebyindex(0), 0);
  PNQDevice Default = DefaultDevice.load();
  ASSERT_NE(Default, nullptr);
  EXPECT_EQ(Default->PacketLength.load(), 2048u);
  EXPECT_EQ(Default->PipeSize, 1048576u);
  EXPECT_EQ(Default->LegacyNativeThreadPriority, 7);
  EXPECT_EQ(nq_currentdeviceindex(), 0);
  std::int32_t PacketLength = 0;
  EXPECT_EQ(nq_getpacketlength(&PacketLength, 1000), 0);
  EXPECT_EQ(PacketLength, 2048);

  // nq_initialize's values serve the next handle-less open.
  nq_initialize(65536, 1024);
  ASSERT_EQ(nq_opendevicebyindex(1), 0);
  Default = DefaultDevice.load();
  EXPECT_EQ(Default->PipeSize, 65536u);
  EXPECT_EQ(Default->PacketLength.load(), 1024u);
  EXPECT_EQ(Bus->Model.openHandles(), 1) << "the previous default device was closed";

  // An enumeration closes it; handle-less calls then find none.
  ASSERT_EQ(nq_enumdevices(), 2);
  EXPECT_EQ(nq_currentdeviceindex(), -1);
  EXPECT_EQ(nq_getpacketlength(&PacketLength, 1000), Signed(NQ_ERR_INVALID_HANDLE));
  EXPECT_EQ(Bus->Model.openHandles(), 0);

  // A handle-less open that fails has still closed the previous default device.
  ASSERT_EQ(nq_opendevicebyserial("CAM-0002"), 0);
  EXPECT_EQ(nq_currentdeviceindex(), 1);
  EXPECT_EQ(nq_opendevicebyserial(nullptr), Signed(NQ_ERR_SERIAL_NUM_NOT_FOUND));
  EXPECT_EQ(nq_currentdeviceindex(), -1);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
  EXPECT_EQ(nq_closedevice(), 0);
}

TEST_F(Devices, ShutdownClosesEverythingAndTheLibraryStartsAfresh) {
  Plug("CAM-0001");
  Plug("CAM-0002");
  ASSERT_EQ(nq_enumdevices(), 2);
  void* H = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &H), NQ_OK);
  ASSERT_EQ(nq_opendevicebyindex(1), 0);
  LegacyEpTimeout.store(321);

  const std::shared_ptr<BusProbe> First = Probe;
  EXPECT_EQ(nq_shutdown(), NQ_OK);
  EXPECT_TRUE(First->Destroyed);
  EXPECT_EQ(First->HandlesOpenAtEnd, 0);
  EXPECT_EQ(GlobalBackend.load(), nullptr);
  EXPECT_EQ(DefaultDevice.load(), nullptr);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
  EXPECT_EQ(nq_devicecount(), 0);
  EXPECT_EQ(nq_closedevice_ex(H), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(nq_shutdown(), NQ_OK) << "nothing left to do";

  // A new bus: the library lists and opens again, and the endpoint timeout
  // set before the shutdown still holds.
  InstallBus();
  Plug("CAM-0003");
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &H), NQ_ERR_NO_DEVICES_ATTACHED) << "the list went with the shutdown";
  ASSERT_EQ(nq_enumdevices(), 1);
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &H), NQ_OK);
  EXPECT_EQ(Record(H)->EpTimeout.load(), 321u);
}

TEST_F(Devices, AShutdownThatCannotCloseOrFinaliseKeepsTheBackendAndTheList) {
  auto A = Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  void* H = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &H), NQ_OK);

  HeldRequests Held;
  Held.Arm(*A, kGetPacketLength);
  std::thread Caller([&] {
    std::uint32_t PacketLength = 0;
    EXPECT_EQ(nq_getpacketlength_ex(H, &PacketLength, 5000), NQ_OK);
  });
  ASSERT_TRUE(Held.WaitArrived());
  EXPECT_EQ(nq_shutdown(), NQ_ERR_TIMEOUT);
  EXPECT_EQ(GlobalBackend.load(), Bus);
  EXPECT_EQ(nq_devicecount(), 1);
  Held.Release();
  Caller.join();

  Bus->FailNextFinalize(kLibUsbIo);
  EXPECT_EQ(nq_shutdown(), kLibUsbIo);
  EXPECT_FALSE(Probe->Destroyed);
  EXPECT_EQ(GlobalBackend.load(), Bus);
  EXPECT_EQ(nq_devicecount(), 1);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr) << "the device was closed all the same";
}

// ---------------------------------------------------------------------------
// Concurrency

// The library's backend factory in ConcurrentFirstCallsMakeOneBackendObject:
// a bus with the one module FirstCallsModule, counted in BusesMade.
std::atomic<int> BusesMade{0};
std::shared_ptr<emu::ModuleModel> FirstCallsModule;

std::unique_ptr<TNQUsbBackend> MakeCountedBus() {
  ++BusesMade;
  auto Made = std::make_unique<ScriptedBus>(std::make_shared<BusProbe>());
  Made->Model.plug(FirstCallsModule);
  return Made;
}

TEST_F(Devices, ConcurrentFirstCallsMakeOneBackendObject) {
  // No backend installed: the library makes its own through its factory.
  ResetApiStateForTesting();
  Bus = nullptr;
  emu::Identity Id;
  Id.serial = "CAM-0001";
  FirstCallsModule = std::make_shared<emu::ModuleModel>(Id, 1);
  FirstCallsModule->setStreaming(false);
  FirstCallsModule->setWord(kGetPacketLength, 4096);
  BusesMade = 0;
  UsbBackendFactory.store(&MakeCountedBus);
  constexpr int kThreads = 8;
  std::latch Start(kThreads);
  std::vector<std::int32_t> Listed(kThreads / 2);
  std::vector<TNQStatus> Opened(kThreads / 2);
  std::vector<void*> Handles(kThreads / 2, nullptr);
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads / 2; ++T) {
    Threads.emplace_back([&, T] {
      Start.arrive_and_wait();
      Listed[static_cast<std::size_t>(T)] = nq_enumdevices();
    });
    Threads.emplace_back([&, T] {
      Start.arrive_and_wait();
      const auto I = static_cast<std::size_t>(T);
      Opened[I] = nq_opendevicebyindex_ex(0, 0, 4096, &Handles[I]);
    });
  }
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(BusesMade.load(), 1);
  Bus = dynamic_cast<ScriptedBus*>(GlobalBackend.load());
  ASSERT_NE(Bus, nullptr);
  // Every call used that one bus: each enumeration found its module, and
  // an open either came before any enumeration, found the module taken or
  // opened it (once at most).
  for (std::int32_t L : Listed) EXPECT_EQ(L, 1);
  void* const* OpenedHandle = nullptr;
  for (std::size_t T = 0; T < Opened.size(); ++T) {
    if (Opened[T] == NQ_OK) {
      EXPECT_EQ(OpenedHandle, nullptr) << "opened twice";
      OpenedHandle = &Handles[T];
    } else {
      EXPECT_TRUE(Opened[T] == NQ_ERR_NO_DEVICES_ATTACHED || Opened[T] == NQ_ERR_DEVICE_ALREADY_OPEN) << Opened[T];
    }
  }
  if (OpenedHandle != nullptr) {
    EXPECT_EQ(nq_closedevice_ex(*OpenedHandle), NQ_OK);
  }
  EXPECT_EQ(Bus->Model.openHandles(), 0);
  FirstCallsModule.reset();
}

TEST_F(Devices, ConcurrentOpensOfOneModuleLetExactlyOneThrough) {
  Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  constexpr int kThreads = 6;
  std::latch Start(kThreads);
  std::vector<void*> Handles(kThreads, nullptr);
  std::vector<TNQStatus> Results(kThreads);
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([&, T] {
      const auto I = static_cast<std::size_t>(T);
      Start.arrive_and_wait();
      Results[I] = nq_opendevicebyindex_ex(0, 0, 4096, &Handles[I]);
    });
  }
  for (std::thread& T : Threads) T.join();
  int Opened = 0;
  for (int T = 0; T < kThreads; ++T) {
    const auto I = static_cast<std::size_t>(T);
    if (Results[I] == NQ_OK) {
      ++Opened;
      EXPECT_EQ(nq_closedevice_ex(Handles[I]), NQ_OK);
    } else {
      EXPECT_EQ(Results[I], NQ_ERR_DEVICE_ALREADY_OPEN);
      EXPECT_EQ(Handles[I], nullptr);
    }
  }
  EXPECT_EQ(Opened, 1);
}

TEST_F(Devices, ConcurrentOpensWithoutAHandleLeaveOneDefaultDeviceOpen) {
  Plug("CAM-0001");
  Plug("CAM-0002");
  ASSERT_EQ(nq_enumdevices(), 2);
  nq_initialize(0, 4096);
  for (int Round = 0; Round < 20; ++Round) {
    // Each open first closes the default device; when it finds that close
    // already running in the other thread it gives up with DEVICE_ACTIVE.
    std::latch Start(2);
    std::int32_t Results[2] = {-1, -1};
    std::vector<std::thread> Threads;
    for (std::int32_t Index : {0, 1}) {
      Threads.emplace_back([&, Index] {
        Start.arrive_and_wait();
        Results[Index] = nq_opendevicebyindex(Index);
      });
    }
    for (std::thread& T : Threads) T.join();
    for (std::int32_t R : Results) EXPECT_TRUE(R == 0 || R == Signed(NQ_ERR_DEVICE_ACTIVE)) << R;
    EXPECT_TRUE(Results[0] == 0 || Results[1] == 0);
    EXPECT_EQ(Bus->Model.openHandles(), 1);
    const std::int32_t Current = nq_currentdeviceindex();
    EXPECT_TRUE(Current == 0 || Current == 1) << Current;
  }
}

// An open whose packet-length request is held at the module: its record is
// registered and open but not yet handed out.
class HeldOpen {
 public:
  HeldOpen(emu::ModuleModel& Model, emu::Fault Outcome) {
    Held_.Arm(Model, kGetPacketLength);
    Model.failRequest(kGetPacketLength, Outcome);
    Thread_ = std::thread([this] {
      Result_ = nq_opendevicebyindex_ex(0, 0, 0, &Handle_);
      Returned_ = true;
    });
  }
  ~HeldOpen() {
    Held_.Release();
    if (Thread_.joinable()) Thread_.join();
  }
  bool WaitRegistered() { return Held_.WaitArrived(); }
  PNQDevice Registered() const { return GetFirstOpenDeviceHandle(); }
  // Lets the request fail; the open goes on in its thread.
  void LetFail() { Held_.Release(); }
  bool Returned() const { return Returned_.load(); }
  // Lets the request fail and waits for the open to end.
  TNQStatus Finish() {
    Held_.Release();
    Thread_.join();
    return Result_;
  }
  void* Handle() const { return Handle_; }

 private:
  HeldRequests Held_;
  std::thread Thread_;
  void* Handle_ = &Handle_;
  TNQStatus Result_ = NQ_ERR_NOT_IMPLEMENTED;
  std::atomic<bool> Returned_{false};
};

TEST_F(Devices, AShutdownLeavesAnOpenUnderWayAlone) {
  auto A = Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  HeldOpen Open(*A, emu::Fault::Stall);
  ASSERT_TRUE(Open.WaitRegistered());
  ASSERT_NE(Open.Registered(), nullptr);

  EXPECT_EQ(nq_closedevice_ex(Open.Registered()), NQ_ERR_DEVICE_ACTIVE) << "the open still owns the record";
  EXPECT_EQ(nq_shutdown(), NQ_ERR_DEVICE_ACTIVE);
  EXPECT_EQ(GlobalBackend.load(), Bus);
  EXPECT_EQ(nq_devicecount(), 1);

  EXPECT_EQ(Open.Finish(), kLibUsbPipe);
  EXPECT_EQ(Open.Handle(), nullptr);
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
}

TEST_F(Devices, AFailedOpenWaitsForAnEnumerationThatLeasedItsRecord) {
  auto A = Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  HeldOpen Open(*A, emu::Fault::Stall);
  ASSERT_TRUE(Open.WaitRegistered());
  const PNQDevice Building = Open.Registered();
  ASSERT_NE(Building, nullptr);
  ASSERT_EQ(DeviceLeaseCount(Building), 1u) << "the open's own request";

  // The enumeration leases the record and waits for its control lock, which
  // the held request keeps; then its read through the record's USB handle is
  // held as well.
  HeldRequests HeldRead;
  Bus->BeforeHandleReads([&HeldRead] { HeldRead.Hold(); });
  std::int32_t Listed = -1;
  std::thread Enumeration([&] { Listed = nq_enumdevices(); });
  // (No fatal checks while the threads are held.)
  EXPECT_TRUE(Eventually([&] { return DeviceLeaseCount(Building) == 2; })) << "the enumeration took no lease";

  // The open fails while the enumeration still reads through its USB handle:
  // it may neither return nor close that handle before the lease has ended.
  Open.LetFail();
  EXPECT_TRUE(HeldRead.WaitArrived());
  EXPECT_TRUE(Eventually([&] { return DeviceLeaseCount(Building) == 1; })) << "the open's request ended";
  EXPECT_FALSE(Eventually([&] { return Open.Returned(); }, 100ms)) << "the open left under the enumeration's lease";
  EXPECT_EQ(Bus->Model.openHandles(), 1);
  HeldRead.Release();

  EXPECT_EQ(Open.Finish(), kLibUsbPipe);
  Enumeration.join();
  Bus->BeforeHandleReads(nullptr);
  EXPECT_EQ(Listed, 1);
  // The enumeration read the module through the open's USB handle.
  const auto Reads = Bus->Model.callsOf(Op::ReadDeviceInfo);
  ASSERT_FALSE(Reads.empty());
  EXPECT_EQ(Reads.back().result, NQ_OK);
  EXPECT_STREQ(nq_getserialnumber(0), "CAM-0001");
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
}

// A pipe call that holds a lease on a record whose open fails in the
// reader's start: a call through a stale handle whose address the new record
// has taken. The hook starts that call, lets it wait in the pipe and then
// fails the start.
struct TStaleCallDuringStart {
  std::thread Caller;
  std::atomic<PNQDevice> Record{nullptr};
  std::atomic<TNQStatus> Result{NQ_ERR_NOT_IMPLEMENTED};
  std::atomic<bool> Waited{false};
};
TStaleCallDuringStart StaleCall;

TNQStatus FailStartUnderAWaitingPipeCall(PNQDevice Dev) {
  StaleCall.Record = Dev;
  StaleCall.Caller = std::thread([Dev] {
    std::uint8_t Buffer[16];
    std::uint32_t Read = 0;
    StaleCall.Result = static_cast<TNQStatus>(nq_getpipe_ex(Dev, Buffer, sizeof(Buffer), &Read));
  });
  StaleCall.Waited = Eventually([Dev] { return Dev->Fifo.Get()->ActiveUsers() > 0; });
  return NQ_ERR_ALLOCATE_THREADPARAM_MEM;
}

TEST_F(Devices, AFailedReaderStartReleasesAPipeCallThatLeasedTheRecord) {
  auto A = Plug("CAM-0001");  // streams nothing: the pipe call would wait for ever
  ASSERT_EQ(nq_enumdevices(), 1);
  NqSetReaderStartHookForTesting(&FailStartUnderAWaitingPipeCall);
  void* H = &H;
  auto Open = std::async(std::launch::async, [&H] { return nq_opendevicebyindex_ex(0, 0, 4096, &H); });
  const bool Ended = Open.wait_for(kLongWait) == std::future_status::ready;
  if (!Ended) {
    StaleCall.Record.load()->Fifo.Get()->Cancel(0);  // frees the open, so that the test can end
  }
  const TNQStatus Opened = Open.get();
  NqSetReaderStartHookForTesting(nullptr);
  StaleCall.Caller.join();

  ASSERT_TRUE(StaleCall.Waited.load()) << "the pipe call never waited in the pipe";
  EXPECT_TRUE(Ended) << "the failed open waited for the pipe call's lease";
  EXPECT_EQ(Opened, NQ_ERR_ALLOCATE_THREADPARAM_MEM);
  EXPECT_EQ(H, nullptr);
  EXPECT_EQ(StaleCall.Result.load(), NQ_ERR_PIPE_CANCELLED);
  ExpectNothingLeft(A);
}

TEST_F(Devices, FailedOpensAndEnumerationsRacingEachOtherStayConsistent) {
  auto A = Plug("CAM-0001");
  Plug("CAM-0002");
  ASSERT_EQ(nq_enumdevices(), 2);
  A->setWord(kGetPacketLength, 0);  // every open of A fails after registering
  std::atomic<bool> Done{false};
  std::thread Enumerations([&] {
    while (!Done.load()) EXPECT_EQ(nq_enumdevices(), 2);
  });
  std::thread OtherModule([&] {
    while (!Done.load()) {
      void* H = nullptr;
      if (nq_opendevicebyindex_ex(1, 0, 4096, &H) == NQ_OK) {
        EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
      }
    }
  });
  for (int Round = 0; Round < 200; ++Round) {
    void* H = &H;
    EXPECT_EQ(nq_opendevicebyindex_ex(0, 0, 0, &H), NQ_ERR_INVALID_PACKETLENGTH);
    EXPECT_EQ(H, nullptr);
  }
  Done = true;
  Enumerations.join();
  OtherModule.join();
  EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
  EXPECT_EQ(Bus->Model.openHandles(), 0);
}

}  // namespace
