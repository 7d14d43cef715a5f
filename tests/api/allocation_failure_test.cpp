// Enumeration and open when memory runs out: every allocation of the calling
// thread fails from a chosen one on, for each choice in turn, and each run
// must either succeed or fail with NQ_ERR_ALLOCATE_THREADPARAM_MEM having
// changed nothing.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/nq_api_state.h"
#include "model_backend.h"
#include "module_model.h"
#include "orvena.h"
#include "support/model_device.h"
#include "support/failing_allocator.h"

namespace {

using test_support::FailAllocationsOfSize;
using test_support::TPauseAllocationFailures;
using test_support::WithAllocationsFailingAfter;

// No step of an open or enumeration needs more allocations than this; a
// sweep that reaches it has found a run that fails however much it may
// allocate.
constexpr long kMostAllocations = 5000;

// ---------------------------------------------------------------------------
// The emulated bus, outside the injection

// The calls that an enumeration and an open make on the calling thread.
class UninjectedBus final : public emu::ModelBackendWrapper {
 public:
  TNQStatus Initialize() override {
    const TPauseAllocationFailures Pause;
    return Model.Initialize();
  }
  void SetEndpointTimeout(std::uint32_t Timeout) override {
    const TPauseAllocationFailures Pause;
    Model.SetEndpointTimeout(Timeout);
  }
  std::int32_t Enumerate(TNQUsbDeviceInfoArray& Devices) override {
    const TPauseAllocationFailures Pause;
    return Model.Enumerate(Devices);
  }
  TNQStatus ReadDeviceInfoByPath(const std::string& Path, TNQUsbDeviceInfo& Info) override {
    const TPauseAllocationFailures Pause;
    PathsReadByPath.push_back(Path);
    return Model.ReadDeviceInfoByPath(Path, Info);
  }
  TNQStatus ReadDeviceInfo(TNQUsbHandle H, TNQUsbDeviceInfo& Info) override {
    const TPauseAllocationFailures Pause;
    return Model.ReadDeviceInfo(H, Info);
  }
  TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& Devices, std::int32_t Index, TNQUsbHandle& H) override {
    const TPauseAllocationFailures Pause;
    return Model.OpenByIndex(Devices, Index, H);
  }
  TNQStatus Close(TNQUsbHandle& H) override {
    const TPauseAllocationFailures Pause;
    return Model.Close(H);
  }
  TNQStatus AbortPipe(TNQUsbHandle H, std::uint8_t Ep) override {
    const TPauseAllocationFailures Pause;
    return Model.AbortPipe(H, Ep);
  }

  // Devices whose descriptors were read by path, in order (calling thread only).
  std::vector<std::string> PathsReadByPath;
};

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetApiStateForTesting();
    Bus = new UninjectedBus();
    GlobalBackend.store(Bus);
  }

  void TearDown() override {
    FailAllocationsOfSize(0);
    EXPECT_EQ(nq_shutdown(), NQ_OK);
    ResetApiStateForTesting();
  }

  std::shared_ptr<emu::ModuleModel> Plug(const std::string& Serial) {
    return test_support::PlugSilentModule(Bus->Model, Models, Serial);
  }

  // Nothing of a failed open is left: no record registered, no USB handle
  // open, and the module free for a new reservation.
  void ExpectNothingLeft(const std::shared_ptr<emu::ModuleModel>& Model) {
    EXPECT_EQ(GetFirstOpenDeviceHandle(), nullptr);
    EXPECT_EQ(Bus->Model.openHandles(), 0);
    const std::string Serial = Model->identity().serial;
    const std::string Path = Bus->Model.pathOf(*Model);
    EXPECT_TRUE(ReserveDeviceOpen(Serial, Path));
    ReleaseDeviceOpenReservation(Serial, Path);
  }

  UninjectedBus* Bus = nullptr;
  std::vector<std::shared_ptr<emu::ModuleModel>> Models;
};

TEST_F(OutOfMemory, AnEnumerationFailsWithoutChangingTheListOrTheOpenDevices) {
  Plug("CAM-0001");
  Plug("CAM-0002");
  ASSERT_EQ(nq_enumdevices(), 2);
  void* Open = nullptr;
  ASSERT_EQ(nq_opendevicebyserial_ex("CAM-0002", 0, 4096, &Open), NQ_OK);
  const auto* Record = static_cast<PNQDevice>(Open);
  Plug("CAM-0003");  // a listing now finds three modules
  const TNQUsbDeviceInfoArray Before = GetDeviceListSnapshot();
  const std::int32_t IndexBefore = Record->Index.load();

  const std::string OpenPath = Bus->Model.pathOf(*Models[1]);

  long Succeeding = 0;
  for (; Succeeding < kMostAllocations; ++Succeeding) {
    Bus->PathsReadByPath.clear();
    const std::int32_t Listed = WithAllocationsFailingAfter(Succeeding, [] { return nq_enumdevices(); });
    // An open device is read through its own handle under its control lock,
    // never opened a second time by path beside its reader and its callers.
    for (const std::string& Path : Bus->PathsReadByPath) {
      ASSERT_NE(Path, OpenPath) << "after " << Succeeding << " allocations";
    }
    if (Listed != static_cast<std::int32_t>(NQ_ERR_ALLOCATE_THREADPARAM_MEM)) {
      ASSERT_EQ(Listed, 3) << "after " << Succeeding << " allocations";
      EXPECT_EQ(GetDeviceListCount(), 3) << "after " << Succeeding << " allocations";
      break;
    }
    ASSERT_EQ(GetDeviceListSnapshot(), Before) << "after " << Succeeding << " allocations";
    ASSERT_EQ(Record->Index.load(), IndexBefore) << "after " << Succeeding << " allocations";
  }
  EXPECT_GT(Succeeding, 0);
  EXPECT_LT(Succeeding, kMostAllocations);
  EXPECT_EQ(nq_closedevice_ex(Open), NQ_OK);
}

// The leases an enumeration takes on the open devices: when their list
// cannot be stored, the enumeration fails instead of reading the open
// devices by path beside their readers and callers.
TEST_F(OutOfMemory, AnEnumerationThatCannotLeaseTheOpenDevicesFails) {
  Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  void* Open = nullptr;
  ASSERT_EQ(nq_opendevicebyindex_ex(0, 0, 4096, &Open), NQ_OK);
  const TNQUsbDeviceInfoArray Before = GetDeviceListSnapshot();
  Bus->PathsReadByPath.clear();

  FailAllocationsOfSize(sizeof(PNQDevice), true);  // the list of one open device
  const std::int32_t Listed = nq_enumdevices();
  FailAllocationsOfSize(0, true);

  EXPECT_EQ(Listed, static_cast<std::int32_t>(NQ_ERR_ALLOCATE_THREADPARAM_MEM));
  EXPECT_TRUE(Bus->PathsReadByPath.empty());
  EXPECT_EQ(GetDeviceListSnapshot(), Before);
  EXPECT_EQ(DeviceLeaseCount(static_cast<PNQDevice>(Open)), 0u);
  EXPECT_EQ(nq_closedevice_ex(Open), NQ_OK);
}

TEST_F(OutOfMemory, AnOpenFailsWithNothingLeftBehind) {
  // A serial number too long to be kept inside a string object: every copy
  // of it, the reservation's included, allocates.
  constexpr const char* kSerial = "CAM-0001-WITH-A-LONG-SERIAL-NUMBER";
  auto A = Plug(kSerial);
  ASSERT_EQ(nq_enumdevices(), 1);
  struct Row {
    const char* Name;
    std::function<TNQStatus(void**)> Open;
  };
  for (const Row& R : {Row{"by index", [](void** H) { return nq_opendevicebyindex_ex(0, 0, 4096, H); }},
                       Row{"by serial number",
                           [](void** H) { return nq_opendevicebyserial_ex(kSerial, 0, 4096, H); }}}) {
    SCOPED_TRACE(R.Name);
    long Succeeding = 0;
    for (; Succeeding < kMostAllocations; ++Succeeding) {
      void* H = &H;
      const TNQStatus Status = WithAllocationsFailingAfter(Succeeding, [&] { return R.Open(&H); });
      if (Status == NQ_OK) {
        EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
        break;
      }
      ASSERT_EQ(Status, NQ_ERR_ALLOCATE_THREADPARAM_MEM) << "after " << Succeeding << " allocations";
      ASSERT_EQ(H, nullptr);
      ExpectNothingLeft(A);
      ASSERT_FALSE(HasFailure()) << "after " << Succeeding << " allocations";
    }
    EXPECT_GT(Succeeding, 0);
    EXPECT_LT(Succeeding, kMostAllocations);
  }
}

TEST_F(OutOfMemory, AReaderWithoutItsPacketBufferFailsTheOpen) {
  auto A = Plug("CAM-0001");
  ASSERT_EQ(nq_enumdevices(), 1);
  // A packet length that nothing else allocates: only the packet buffer fails,
  // in whichever thread allocates it.
  constexpr std::uint32_t kPacketLength = 12347;
  FailAllocationsOfSize(kPacketLength);
  void* H = &H;
  EXPECT_EQ(nq_opendevicebyindex_ex(0, 0, kPacketLength, &H), NQ_ERR_ALLOCATE_THREADPARAM_MEM);
  FailAllocationsOfSize(0);
  EXPECT_EQ(H, nullptr);
  ExpectNothingLeft(A);
  if (H != nullptr) {
    EXPECT_EQ(nq_closedevice_ex(H), NQ_OK);
  }
}

}  // namespace
