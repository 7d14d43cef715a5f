// The shared object on a real Linux USB stack, without hardware: this process
// serves an emulated module as a FunctionFS gadget on dummy_hcd's virtual
// device controller, and the kernel's host side (usb core, usbfs) presents it
// to libusb and so to the library, which the tests drive through its exported
// functions only. Everything between the two ends is the kernel's own:
// enumeration, descriptors, control transfers, bulk transfers, claims,
// disconnects.
//
// Runs inside the machine of tests/vm/run-vm.sh, which provides the gadget
// (ORVENA_VM_GADGET), its mounted FunctionFS instance (ORVENA_VM_FFS) and the
// controller to bind it to (ORVENA_VM_UDC). Every test plugs in a fresh
// module and unplugs it at the end. The module's traffic log is read
// directly, since module and host share the process.

#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "functionfs_face.h"
#include "module_model.h"
#include "orvena.h"
#include "support/eventually.h"
#include "support/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Eventually;
using Bytes = std::vector<std::uint8_t>;

// Control timeouts in ms: the machine may run under full software emulation.
constexpr std::uint32_t kTimeout = 5000;
// Bounds of the waits for the kernel: plugging, unplugging, a stream moving.
constexpr std::chrono::milliseconds kPlugPatience = 120s;
constexpr std::uint32_t kStreamPatienceMs = 60000;

constexpr std::uint8_t kController = 0xFE;  // the module's controller on its I2C bus
constexpr std::uint8_t kI2cDevice = 0x50;   // another device on that bus
constexpr std::uint32_t kPacketLength = 64 * 1024;
constexpr std::uint32_t kPipeSize = 4 * 1024 * 1024;
constexpr std::uint32_t kReadChunk = 256 * 1024;

std::int32_t Signed(std::uint32_t Status) { return static_cast<std::int32_t>(Status); }

// ---------------------------------------------------------------------------
// The machine and the kernel's view of the module.

struct VmEnvironment {
  std::string Gadget;
  std::string Ffs;
  std::string Udc;
};

std::optional<VmEnvironment> FromEnvironment() {
  const char* Gadget = std::getenv("ORVENA_VM_GADGET");
  const char* Ffs = std::getenv("ORVENA_VM_FFS");
  const char* Udc = std::getenv("ORVENA_VM_UDC");
  if (Gadget == nullptr || Ffs == nullptr || Udc == nullptr) return std::nullopt;
  return VmEnvironment{Gadget, Ffs, Udc};
}

std::string ReadText(const fs::path& Path) {
  std::ifstream In(Path);
  std::string Text;
  std::getline(In, Text);
  return Text;
}

// One USB device as sysfs shows it.
struct SysfsDevice {
  fs::path Dir;  // /sys/bus/usb/devices/<bus>-<port>
  int Bus = 0;
  int Address = 0;
  std::uint16_t BcdDevice = 0;
  std::string Manufacturer;
  std::string Product;
  std::string Serial;

  fs::path Interface0() const { return Dir / (Dir.filename().string() + ":1.0"); }
  fs::path Node() const {
    char Name[32];
    std::snprintf(Name, sizeof Name, "/dev/bus/usb/%03d/%03d", Bus, Address);
    return Name;
  }
};

// The attached modules (vendor 2B5E, product 0011) in sysfs.
std::vector<SysfsDevice> ModulesInSysfs() {
  std::vector<SysfsDevice> Found;
  std::error_code Error;
  for (const fs::directory_entry& Entry : fs::directory_iterator("/sys/bus/usb/devices", Error)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.find(':') != std::string::npos) continue;  // an interface
    if (ReadText(Entry.path() / "idVendor") != "2b5e" || ReadText(Entry.path() / "idProduct") != "0011") continue;
    SysfsDevice D;
    D.Dir = Entry.path();
    D.Bus = std::atoi(ReadText(D.Dir / "busnum").c_str());
    D.Address = std::atoi(ReadText(D.Dir / "devnum").c_str());
    D.BcdDevice = static_cast<std::uint16_t>(std::stoul("0" + ReadText(D.Dir / "bcdDevice"), nullptr, 16));
    D.Manufacturer = ReadText(D.Dir / "manufacturer");
    D.Product = ReadText(D.Dir / "product");
    D.Serial = ReadText(D.Dir / "serial");
    Found.push_back(D);
  }
  return Found;
}

// The kernel driver holding interface 0: "usbfs" while a program has claimed
// it, empty while nothing has.
std::string Interface0Driver(const SysfsDevice& D) {
  std::error_code Error;
  const fs::path Target = fs::read_symlink(D.Interface0() / "driver", Error);
  return Error ? std::string() : Target.filename().string();
}

// Whether thread Tid of this process sleeps in a futex wait: a pipe call
// waiting for data does, and nothing else puts the thread to sleep there.
// On 32-bit ARM the C library waits through futex_time64 instead when the
// program is built with a 64-bit time_t.
bool SleepsInFutex(pid_t Tid) {
  const fs::path Task = "/proc/self/task/" + std::to_string(Tid);
  const std::string Stat = ReadText(Task / "stat");
  const std::size_t Close = Stat.rfind(')');
  if (Close == std::string::npos || Close + 2 >= Stat.size() || Stat[Close + 2] != 'S') return false;
  std::istringstream Syscall(ReadText(Task / "syscall"));
  long Number = -1;
  Syscall >> Number;
#ifdef SYS_futex_time64
  if (Number == SYS_futex_time64) return true;
#endif
  return Number == SYS_futex;
}

// ---------------------------------------------------------------------------
// libusb straight, beside the library: where it finds the module, and a bare
// synchronous bulk reader.

class BareLibusb {
 public:
  BareLibusb() { Status = libusb_init(&Context); }
  ~BareLibusb() {
    if (Handle != nullptr) {
      if (Claimed) libusb_release_interface(Handle, 0);
      libusb_close(Handle);
    }
    if (Context != nullptr) libusb_exit(Context);
  }
  BareLibusb(const BareLibusb&) = delete;
  BareLibusb& operator=(const BareLibusb&) = delete;

  struct Listed {
    int Bus;
    int Address;
  };
  std::vector<Listed> Modules() {
    std::vector<Listed> Found;
    libusb_device** List = nullptr;
    const ssize_t Count = libusb_get_device_list(Context, &List);
    for (ssize_t I = 0; I < Count; ++I) {
      libusb_device_descriptor D{};
      if (libusb_get_device_descriptor(List[I], &D) == 0 && D.idVendor == emu::kModuleVendorId &&
          D.idProduct == emu::kModuleProductId) {
        Found.push_back({libusb_get_bus_number(List[I]), libusb_get_device_address(List[I])});
      }
    }
    if (List != nullptr) libusb_free_device_list(List, 1);
    return Found;
  }

  // Opens the module and claims interface 0; a libusb status.
  int OpenAndClaim() {
    Handle = libusb_open_device_with_vid_pid(Context, emu::kModuleVendorId, emu::kModuleProductId);
    if (Handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    const int Claim = libusb_claim_interface(Handle, 0);
    Claimed = Claim == 0;
    return Claim;
  }

  // Interface 0's endpoint as the configuration descriptor gives it.
  std::optional<libusb_endpoint_descriptor> BulkEndpoint() {
    libusb_device* Device = libusb_get_device(Handle);
    libusb_config_descriptor* Config = nullptr;
    if (libusb_get_active_config_descriptor(Device, &Config) != 0) return std::nullopt;
    std::optional<libusb_endpoint_descriptor> Endpoint;
    if (Config->bNumInterfaces == 1 && Config->interface[0].num_altsetting == 1) {
      const libusb_interface_descriptor& I = Config->interface[0].altsetting[0];
      if (I.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC && I.bNumEndpoints == 1) Endpoint = I.endpoint[0];
    }
    libusb_free_config_descriptor(Config);
    return Endpoint;
  }

  libusb_context* Context = nullptr;
  libusb_device_handle* Handle = nullptr;
  bool Claimed = false;
  int Status = 0;
};

// ---------------------------------------------------------------------------
// Vendor traffic as the module saw it, replies included.

using test_support::Wire;
using test_support::WireTransfer;

Wire WireOf(const emu::ModuleModel& Model) { return test_support::WireOf(Model, true, true); }

WireTransfer Out(std::uint8_t Request, std::uint16_t Value, Bytes Payload = {}) {
  const auto Length = static_cast<std::uint16_t>(Payload.size());
  return {false, Request, Value, 0, Length, std::move(Payload), emu::Xfer::Ok};
}
WireTransfer In(std::uint8_t Request, std::uint16_t Value, std::uint16_t Length, Bytes Reply) {
  return {true, Request, Value, 0, Length, std::move(Reply), emu::Xfer::Ok};
}
WireTransfer Status(std::uint8_t Byte = emu::kI2cOk) { return In(emu::vr::kI2cStat, 0, 1, {Byte}); }
Wire I2cWrite(std::uint8_t Addr, const Bytes& Payload, std::uint8_t StatusByte = emu::kI2cOk) {
  return {Out(emu::vr::kRwI2c, Addr, Payload), Status(StatusByte)};
}
Wire RegisterRead(std::uint8_t Addr, std::uint8_t Reg, const Bytes& Value) {
  return {Out(emu::vr::kRwI2c, Addr, {Reg}), Status(),
          In(emu::vr::kRwI2c, Addr, static_cast<std::uint16_t>(Value.size()), Value), Status()};
}

// ---------------------------------------------------------------------------
// The fixture: a fresh module plugged in for every test.

class VmModule : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSeed = 0x5EED;

  void SetUp() override {
    const std::optional<VmEnvironment> Env = FromEnvironment();
    if (!Env) GTEST_SKIP() << "runs only inside the machine of tests/vm/run-vm.sh";
    Vm = *Env;
    Model = std::make_shared<emu::ModuleModel>(emu::Identity{}, kSeed);
    Model->setWord(emu::vr::kGetPacketLength, kPacketLength);
    emu::FunctionFsOptions Options;
    // An unanswered OUT request is held well past the host's shortest
    // timeout in these tests (2 s), so that a host running late under
    // emulation still gives up first.
    Options.unansweredOutHold = 10s;
    Options.streamWritesInFlight = WritesInFlight;
    Module = std::make_unique<emu::FunctionFsDevice>(Model, Vm.Ffs, Options);
    ASSERT_NO_THROW(Module->start());
    ASSERT_NO_FATAL_FAILURE(Plug());
  }

  void TearDown() override {
    if (!Module) return;
    EXPECT_EQ(Signed(nq_shutdown()), NQ_OK);
    Unplug();
    Module->stop();
    const emu::FunctionFsCounters C = Module->counters();
    EXPECT_EQ(C.ep0Errors, 0u);
    EXPECT_EQ(C.outcomesAfterData, 0u);
  }

  // Binds the gadget and waits until the host has configured the module and
  // its device node exists.
  void Plug() {
    ASSERT_NO_THROW(emu::bindGadget(Vm.Gadget, Vm.Udc));
    ASSERT_TRUE(Module->waitEnabled(kPlugPatience)) << "the host did not configure the module";
    ASSERT_TRUE(Eventually(
        [] {
          const std::vector<SysfsDevice> Found = ModulesInSysfs();
          return Found.size() == 1 && fs::exists(Found[0].Interface0()) && fs::exists(Found[0].Node());
        },
        kPlugPatience))
        << "the module did not appear in sysfs and /dev/bus/usb";
    Kernel = ModulesInSysfs().at(0);
  }

  void Unplug() {
    emu::unbindGadget(Vm.Gadget);
    EXPECT_TRUE(Module->waitUnbound(kPlugPatience));
    EXPECT_TRUE(Eventually([] { return ModulesInSysfs().empty(); }, kPlugPatience));
  }

  // Opens the only module by index with the tests' pipe and the module's
  // packet length.
  void* Open() {
    void* H = nullptr;
    EXPECT_EQ(nq_enumdevices(), 1);
    EXPECT_EQ(Signed(nq_opendevicebyindex_ex(0, kPipeSize, 0, &H)), NQ_OK);
    return H;
  }

  std::size_t WritesInFlight = 1;  // stream writes the module keeps queued
  VmEnvironment Vm;
  std::shared_ptr<emu::ModuleModel> Model;
  std::unique_ptr<emu::FunctionFsDevice> Module;
  SysfsDevice Kernel;
};

// Takes Count bytes from the pipe in chunks and checks them against the
// stream; fails instead of waiting forever when the stream stops.
void ReadVerified(void* H, emu::StreamVerifier& Verifier, std::uint64_t Count) {
  Bytes Chunk(kReadChunk);
  const std::uint64_t End = Verifier.offset() + Count;
  while (Verifier.offset() < End) {
    const auto Want = static_cast<std::uint32_t>(std::min<std::uint64_t>(Chunk.size(), End - Verifier.offset()));
    std::int32_t Available = 0;
    ASSERT_EQ(Signed(nq_waitforpipecount_ex(H, static_cast<std::int32_t>(Want), &Available, kStreamPatienceMs)),
              NQ_OK)
        << "the stream stopped at offset " << Verifier.offset();
    std::uint32_t Read = 0;
    ASSERT_EQ(Signed(nq_getpipe_ex(H, Chunk.data(), Want, &Read)), NQ_OK);
    ASSERT_EQ(Read, Want);
    ASSERT_TRUE(Verifier.feed({Chunk.data(), Want})) << Verifier.error();
  }
}

std::string MachineName() {
  utsname Name{};
  return ::uname(&Name) == 0 ? Name.machine : "unknown machine";
}

double MegabytesPerSecond(std::uint64_t Bytes, std::chrono::steady_clock::duration Took) {
  return static_cast<double>(Bytes) / 1e6 / std::chrono::duration<double>(Took).count();
}

// ---------------------------------------------------------------------------
// Enumeration, identity, open and close

TEST_F(VmModule, EnumerationFindsTheModuleWhereTheKernelPutItWithItsRealStrings) {
  ASSERT_EQ(nq_enumdevices(), 1);
  ASSERT_EQ(nq_devicecount(), 1);
  const emu::Identity Id = Model->identity();
  // The strings come from the gadget's descriptors through the kernel; the
  // model was made with the same identity.
  EXPECT_STREQ(nq_getvendorname(0), Kernel.Manufacturer.c_str());
  EXPECT_STREQ(nq_getproductname(0), Kernel.Product.c_str());
  EXPECT_STREQ(nq_getserialnumber(0), Kernel.Serial.c_str());
  EXPECT_EQ(nq_getfwversion(0), Kernel.BcdDevice);
  EXPECT_EQ(Kernel.Manufacturer, Id.manufacturer);
  EXPECT_EQ(Kernel.Product, Id.product);
  EXPECT_EQ(Kernel.Serial, Id.serial);
  EXPECT_EQ(Kernel.BcdDevice, Id.bcdDevice);
  EXPECT_STREQ(nq_getserialnumber(1), "");

  // libusb lists it at the bus and address of its sysfs entry, with the
  // function's interface: vendor class, one bulk IN endpoint 0x81 of 512-byte
  // packets (high speed).
  {
    BareLibusb Usb;
    ASSERT_EQ(Usb.Status, 0);
    const auto Listed = Usb.Modules();
    ASSERT_EQ(Listed.size(), 1u);
    EXPECT_EQ(Listed[0].Bus, Kernel.Bus);
    EXPECT_EQ(Listed[0].Address, Kernel.Address);
    ASSERT_EQ(Usb.OpenAndClaim(), 0);
    const auto Endpoint = Usb.BulkEndpoint();
    ASSERT_TRUE(Endpoint.has_value());
    EXPECT_EQ(Endpoint->bEndpointAddress, emu::kBulkInEndpoint);
    EXPECT_EQ(Endpoint->bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(Endpoint->wMaxPacketSize, 512);
  }
  // The bare handle released the interface and closed.
  ASSERT_TRUE(Eventually([&] { return Interface0Driver(Kernel).empty(); }));
}

TEST_F(VmModule, OpenClaimsInterfaceZeroThroughUsbfsAndCloseReleasesIt) {
  ASSERT_EQ(nq_enumdevices(), 1);
  const std::string Serial = Model->identity().serial;

  // By index, with the module's packet length asked on the wire.
  Model->clearLog();
  void* H = nullptr;
  ASSERT_EQ(Signed(nq_opendevicebyindex_ex(0, kPipeSize, 0, &H)), NQ_OK);
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(Interface0Driver(Kernel), "usbfs");
  EXPECT_EQ(WireOf(*Model), (Wire{In(emu::vr::kGetPacketLength, 0, 4, {0x00, 0x00, 0x01, 0x00})}));
  // The same module cannot be opened twice.
  void* Second = &Second;
  EXPECT_EQ(Signed(nq_opendevicebyserial_ex(Serial.c_str(), kPipeSize, 0, &Second)), NQ_ERR_DEVICE_ALREADY_OPEN);
  EXPECT_EQ(Second, nullptr);
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  EXPECT_EQ(Interface0Driver(Kernel), "");

  // By serial number, with a packet length of the caller's: nothing asked.
  Model->clearLog();
  H = nullptr;
  ASSERT_EQ(Signed(nq_opendevicebyserial_ex(Serial.c_str(), kPipeSize, 4096, &H)), NQ_OK);
  EXPECT_EQ(Interface0Driver(Kernel), "usbfs");
  EXPECT_TRUE(WireOf(*Model).empty());
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  EXPECT_EQ(Interface0Driver(Kernel), "");
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_ERR_INVALID_HANDLE);
  H = &H;
  EXPECT_EQ(Signed(nq_opendevicebyserial_ex("EMU000002", kPipeSize, 0, &H)), NQ_ERR_SERIAL_NUM_NOT_FOUND);
  EXPECT_EQ(H, nullptr);

  // While another program holds the interface, the open meets usbfs's
  // refusal and leaves nothing behind.
  {
    BareLibusb Other;
    ASSERT_EQ(Other.OpenAndClaim(), 0);
    H = &H;
    EXPECT_EQ(Signed(nq_opendevicebyindex_ex(0, kPipeSize, 4096, &H)), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(H, nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return Interface0Driver(Kernel).empty(); }));
  ASSERT_EQ(Signed(nq_opendevicebyindex_ex(0, kPipeSize, 4096, &H)), NQ_OK);
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);

  // The default device: opened by serial number, used without a handle.
  ASSERT_EQ(nq_opendevicebyserial(Serial.c_str()), 0);
  EXPECT_EQ(nq_currentdeviceindex(), 0);
  EXPECT_EQ(Interface0Driver(Kernel), "usbfs");
  Model->setRegister8(kController, 0x21, 0x3C);
  std::uint8_t Gain = 0;
  EXPECT_EQ(nq_getadcgain(kController, &Gain, kTimeout), NQ_OK);
  EXPECT_EQ(Gain, 0x3C);
  EXPECT_EQ(nq_closedevice(), NQ_OK);
  EXPECT_EQ(nq_currentdeviceindex(), -1);
  EXPECT_EQ(Interface0Driver(Kernel), "");
}

// ---------------------------------------------------------------------------
// Register access: the exact bytes at the module

struct WireCase {
  const char* Name;
  std::function<void(emu::ModuleModel&)> Prepare;
  // Makes the call, checks its outputs and returns its status.
  std::function<std::int32_t(void*)> Call;
  std::int32_t Status;
  Wire Expected;
};

std::vector<WireCase> RegisterAccessCases() {
  using emu::ModuleModel;
  namespace vr = emu::vr;
  const auto None = [](ModuleModel&) {};
  return {
      {"8-bit register write", None,
       [](void* H) { return Signed(nq_i2cwrite1byte_ex(H, kI2cDevice, 0x10, 0x9C, kTimeout)); }, NQ_OK,
       I2cWrite(kI2cDevice, {0x10, 0x9C})},
      {"16-bit register write", None,
       [](void* H) { return Signed(nq_i2cwrite2bytes_ex(H, kI2cDevice, 0x06, 0xB1C2, kTimeout)); }, NQ_OK,
       I2cWrite(kI2cDevice, {0x06, 0xB1, 0xC2})},
      {"32-bit register write", None,
       [](void* H) { return Signed(nq_i2cwrite4bytes_ex(H, kI2cDevice, 0x08, 0xD1E2F304, kTimeout)); }, NQ_OK,
       I2cWrite(kI2cDevice, {0x08, 0xD1, 0xE2, 0xF3, 0x04})},
      {"command", None, [](void* H) { return Signed(nq_i2cwritecmd_ex(H, kI2cDevice, 0x3C, kTimeout)); }, NQ_OK,
       I2cWrite(kI2cDevice, {0x3C})},
      {"8-bit register read", [](ModuleModel& M) { M.setRegister8(kI2cDevice, 0x10, 0xA7); },
       [](void* H) {
         std::uint8_t V = 0;
         const auto S = Signed(nq_i2cread1byte_ex(H, kI2cDevice, 0x10, &V, kTimeout));
         EXPECT_EQ(V, 0xA7);
         return S;
       },
       NQ_OK, RegisterRead(kI2cDevice, 0x10, {0xA7})},
      {"16-bit register read", [](ModuleModel& M) { M.setRegister16(kI2cDevice, 0x06, 0xB1C2); },
       [](void* H) {
         std::uint16_t V = 0;
         const auto S = Signed(nq_i2cread2bytes_ex(H, kI2cDevice, 0x06, &V, kTimeout));
         EXPECT_EQ(V, 0xB1C2);
         return S;
       },
       NQ_OK, RegisterRead(kI2cDevice, 0x06, {0xB1, 0xC2})},
      {"32-bit register read", [](ModuleModel& M) { M.setRegister32(kI2cDevice, 0x08, 0xD1E2F304); },
       [](void* H) {
         std::uint32_t V = 0;
         const auto S = Signed(nq_i2cread4bytes_ex(H, kI2cDevice, 0x08, &V, kTimeout));
         EXPECT_EQ(V, 0xD1E2F304u);
         return S;
       },
       NQ_OK, RegisterRead(kI2cDevice, 0x08, {0xD1, 0xE2, 0xF3, 0x04})},
      {"controller register pair", None,
       [](void* H) { return Signed(nq_setstpulse_ex(H, kController, 0x01020304, 0x0A0B0C0D, kTimeout)); }, NQ_OK,
       I2cWrite(kController, {0x04, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D})},
      {"controller register pair read",
       [](ModuleModel& M) {
         M.setRegister32(kController, 0x04, 0x01020304);
         M.setRegister32(kController, 0x05, 0x0A0B0C0D);
       },
       [](void* H) {
         std::uint32_t High = 0;
         std::uint32_t Low = 0;
         const auto S = Signed(nq_getstpulse_ex(H, kController, &High, &Low, kTimeout));
         EXPECT_EQ(High, 0x01020304u);
         EXPECT_EQ(Low, 0x0A0B0C0Du);
         return S;
       },
       NQ_OK, RegisterRead(kController, 0x04, {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D})},
      {"raw write of 64 bytes", None,
       [](void* H) {
         Bytes Max(64);
         for (std::size_t I = 0; I < Max.size(); ++I) Max[I] = static_cast<std::uint8_t>(0x80 + I);
         return Signed(nq_writei2c_ex(H, kI2cDevice, Max.data(), 64, kTimeout));
       },
       NQ_OK,
       [] {
         Bytes Max(64);
         for (std::size_t I = 0; I < Max.size(); ++I) Max[I] = static_cast<std::uint8_t>(0x80 + I);
         return I2cWrite(kI2cDevice, Max);
       }()},
      {"raw read, reply shorter than asked",
       [](ModuleModel& M) { M.queueInReply(vr::kRwI2c, {1, 2, 3, 4, 5}); },
       [](void* H) {
         Bytes Buffer(8, 0xEE);
         std::uint16_t Length = 8;
         const auto S = Signed(nq_readi2c_ex(H, kI2cDevice, Buffer.data(), &Length, kTimeout));
         EXPECT_EQ(Length, 5);
         EXPECT_EQ(Buffer, (Bytes{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}));
         return S;
       },
       NQ_OK, Wire{In(vr::kRwI2c, kI2cDevice, 8, {1, 2, 3, 4, 5}), Status()}},
      {"raw write through the extended request", None,
       [](void* H) {
         const std::uint8_t Payload[3] = {0x21, 0x22, 0x23};
         return Signed(nq_writei2c_ext_ex(H, kI2cDevice, Payload, 3, kTimeout));
       },
       NQ_OK, Wire{Out(vr::kRwI2cExt, kI2cDevice, {0x21, 0x22, 0x23}), Status()}},
      {"raw read through the extended request", [](ModuleModel& M) { M.queueInReply(vr::kRwI2cExt, {9, 8}); },
       [](void* H) {
         Bytes Buffer(2);
         std::uint16_t Length = 2;
         const auto S = Signed(nq_readi2c_ext_ex(H, kI2cDevice, Buffer.data(), &Length, kTimeout));
         EXPECT_EQ(Length, 2);
         EXPECT_EQ(Buffer, (Bytes{9, 8}));
         return S;
       },
       NQ_OK, Wire{In(vr::kRwI2cExt, kI2cDevice, 2, {9, 8}), Status()}},
      {"custom firmware word", [](ModuleModel& M) { M.setWord(vr::kGetCustomFm, 0xCAFE0201); },
       [](void* H) {
         std::uint32_t Word = 0;
         const auto S = Signed(nq_customfirmware_ex(H, &Word, kTimeout));
         EXPECT_EQ(Word, 0xCAFE0201u);
         return S;
       },
       NQ_OK, Wire{In(vr::kGetCustomFm, 0, 4, {0x01, 0x02, 0xFE, 0xCA})}},
      {"packet length word", [](ModuleModel& M) { M.setWord(vr::kGetPacketLength, 0x00012345); },
       [](void* H) {
         std::uint32_t Length = 0;
         const auto S = Signed(nq_getpacketlength_ex(H, &Length, kTimeout));
         EXPECT_EQ(Length, 0x00012345u);
         return S;
       },
       NQ_OK, Wire{In(vr::kGetPacketLength, 0, 4, {0x45, 0x23, 0x01, 0x00})}},
      {"CFG1 write", None, [](void* H) { return Signed(nq_setcfg1_ex(H, 0xA5, kTimeout)); }, NQ_OK,
       Wire{Out(vr::kCamCfg1, 0x00A5)}},
      {"CFG1 read", [](ModuleModel& M) { M.setCfg1(0x6B); },
       [](void* H) {
         std::uint8_t Cfg1 = 0;
         const auto S = Signed(nq_getcfg1_ex(H, &Cfg1, kTimeout));
         EXPECT_EQ(Cfg1, 0x6B);
         return S;
       },
       NQ_OK, Wire{In(vr::kCamCfg1, 0, 1, {0x6B})}},
      {"multiplexer channel 1", None, [](void* H) { return Signed(nq_setmuxchannel_ex(H, 3, kTimeout)); }, NQ_OK,
       Wire{Out(vr::kMux, emu::kMuxCh1), Status()}},
      // The channel the row above selected.
      {"multiplexer query", None,
       [](void* H) {
         std::int8_t Channel = -1;
         const auto S = Signed(nq_getmuxchannel_ex(H, &Channel, kTimeout));
         EXPECT_EQ(Channel, 1);
         return S;
       },
       NQ_OK, Wire{In(vr::kMux, 0, 1, {emu::kMuxCh1}), Status()}},
      {"NACK retried until the device answers",
       [](ModuleModel& M) { M.queueI2cStatus({emu::kI2cNack, emu::kI2cNack}); },
       [](void* H) { return Signed(nq_setadcgain_ex(H, kController, 0x1E, kTimeout)); }, NQ_OK,
       I2cWrite(kController, {0x21, 0x1E}, emu::kI2cNack) + I2cWrite(kController, {0x21, 0x1E}, emu::kI2cNack) +
           I2cWrite(kController, {0x21, 0x1E})},
      // An address no row wrote to: its reads answer zeros.
      {"NACK through every retry", [](ModuleModel& M) { M.setDefaultI2cStatus(emu::kI2cNack); },
       [](void* H) {
         Bytes Buffer(4);
         std::uint16_t Length = 4;
         const auto S = Signed(nq_readi2c_ex(H, kI2cDevice + 1, Buffer.data(), &Length, kTimeout));
         EXPECT_EQ(Length, 0);
         return S;
       },
       NQ_ERR_I2C_NACK,
       [] {
         const Wire Attempt{In(emu::vr::kRwI2c, kI2cDevice + 1, 4, {0, 0, 0, 0}), Status(emu::kI2cNack)};
         return Attempt + Attempt + Attempt + Attempt;
       }()},
  };
}

TEST_F(VmModule, EveryKindOfRegisterAccessPutsItsExactBytesOnTheWire) {
  void* H = Open();
  ASSERT_NE(H, nullptr);
  for (const WireCase& Case : RegisterAccessCases()) {
    SCOPED_TRACE(Case.Name);
    Model->setDefaultI2cStatus(emu::kI2cOk);
    Case.Prepare(*Model);
    Model->clearLog();
    EXPECT_EQ(Case.Call(H), Case.Status);
    EXPECT_EQ(WireOf(*Model), Case.Expected);
  }
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
}

// A stall and an unanswered request are the module's own doing on the real
// bus: the host must see them as libusb reports them, and the next request
// must go through.
TEST_F(VmModule, StalledAndUnansweredRequestsReachTheCallerAndTheNextOneGoesThrough) {
  void* H = Open();
  ASSERT_NE(H, nullptr);
  std::uint8_t Cfg1 = 0x5A;
  const std::uint32_t Short = 2000;  // ms: the module holds an unanswered OUT request for 10 s

  struct Row {
    const char* Name;
    bool In;
    emu::Fault Fault;
    std::int32_t Status;
  };
  const Row Rows[] = {
      {"IN stalled", true, emu::Fault::Stall, LIBUSB_ERROR_PIPE},
      {"OUT stalled", false, emu::Fault::Stall, LIBUSB_ERROR_PIPE},
      {"IN unanswered", true, emu::Fault::Timeout, NQ_ERR_TIMEOUT},
      {"OUT unanswered", false, emu::Fault::Timeout, NQ_ERR_TIMEOUT},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Model->setCfg1(0x6B);
    emu::FaultRule Rule;
    Rule.fault = R.Fault;
    Rule.request = emu::vr::kCamCfg1;
    Rule.in = R.In;
    Model->addFault(Rule);
    Model->clearLog();
    const std::int32_t Got =
        R.In ? Signed(nq_getcfg1_ex(H, &Cfg1, Short)) : Signed(nq_setcfg1_ex(H, 0x11, Short));
    EXPECT_EQ(Got, R.Status);
    EXPECT_EQ(Model->cfg1(), 0x6B);
    // The next request, on the same control pipe, gets its answer (once the
    // module has let go of a held one).
    EXPECT_EQ(Signed(nq_getcfg1_ex(H, &Cfg1, kStreamPatienceMs)), NQ_OK);
    EXPECT_EQ(Cfg1, 0x6B);
    const Wire Seen = WireOf(*Model);
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].In, R.In);
    EXPECT_EQ(Seen[0].Result, R.Fault == emu::Fault::Stall ? emu::Xfer::Stall : emu::Xfer::Timeout);
    EXPECT_EQ(Seen[1], In(emu::vr::kCamCfg1, 0, 1, {0x6B}));
  }
  const emu::FunctionFsCounters C = Module->counters();
  EXPECT_EQ(C.stalls, 2u);
  EXPECT_EQ(C.unanswered, 2u);
  EXPECT_EQ(C.cancelledSetups, 2u);
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
}

// ---------------------------------------------------------------------------
// The image stream

TEST_F(VmModule, SixtyFourMebibytesArriveByteForByte) {
  constexpr std::uint64_t kTotal = 64ull << 20;
  Model->setStreamLimit(kTotal);
  void* H = Open();
  ASSERT_NE(H, nullptr);
  emu::StreamVerifier Verifier(kSeed);
  const auto Start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(ReadVerified(H, Verifier, kTotal));
  const auto Took = std::chrono::steady_clock::now() - Start;
  std::printf("[ stream   ] 64 MiB checked byte for byte: %.1f MB/s (module computing every byte, host checking it)\n",
              MegabytesPerSecond(kTotal, Took));
  std::fflush(stdout);
  EXPECT_EQ(Model->streamOffset(), kTotal);
  // Nothing beyond the module's stream arrives: no byte was delivered twice.
  EXPECT_EQ(Signed(nq_waitforpipe_ex(H, 500)), NQ_ERR_TIMEOUT);
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  EXPECT_EQ(Module->counters().streamBreaks, 0u);
  EXPECT_EQ(Module->counters().streamBytes, kTotal);
}

// Takes Count bytes through the library (reader thread, pipe, nq_getpipe_ex)
// and gives the rate in MB/s.
void LibraryRound(void* H, std::uint64_t Count, double& Rate) {
  Bytes Chunk(kReadChunk);
  std::uint64_t Taken = 0;
  const auto Start = std::chrono::steady_clock::now();
  while (Taken < Count) {
    std::int32_t Available = 0;
    ASSERT_EQ(Signed(nq_waitforpipecount_ex(H, kReadChunk, &Available, kStreamPatienceMs)), NQ_OK);
    std::uint32_t Read = 0;
    ASSERT_EQ(Signed(nq_getpipe_ex(H, Chunk.data(), kReadChunk, &Read)), NQ_OK);
    Taken += Read;
  }
  Rate = MegabytesPerSecond(Taken, std::chrono::steady_clock::now() - Start);
}

// The same with libusb alone: synchronous bulk transfers of the library's
// packet length, one after the other, on an interface claimed directly.
void BareRound(std::uint64_t Count, double& Rate) {
  BareLibusb Usb;
  ASSERT_EQ(Usb.Status, 0);
  ASSERT_EQ(Usb.OpenAndClaim(), 0);
  Bytes Packet(kPacketLength);
  std::uint64_t Taken = 0;
  const auto Start = std::chrono::steady_clock::now();
  while (Taken < Count) {
    int Got = 0;
    const int R = libusb_bulk_transfer(Usb.Handle, emu::kBulkInEndpoint, Packet.data(),
                                       static_cast<int>(Packet.size()), &Got, kStreamPatienceMs);
    ASSERT_TRUE(R == 0 || (R == LIBUSB_ERROR_TIMEOUT && Got > 0)) << libusb_error_name(R);
    Taken += static_cast<std::uint64_t>(Got);
  }
  Rate = MegabytesPerSecond(Taken, std::chrono::steady_clock::now() - Start);
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

// Measured, not judged: the two readers take turns on the same device, so
// that a slow spell of the emulating machine does not fall on one alone.
// The module keeping several stream writes queued, as the stream benchmark
// runs it, so that the host always finds data.
class VmModuleWithQueuedWrites : public VmModule {
 protected:
  VmModuleWithQueuedWrites() { WritesInFlight = 4; }
};

// The queued writes reach the host whole and in the model's order; a pause
// cancels those still queued (the host stopped reading), and after it the
// stream goes on from the model's offset.
TEST_F(VmModuleWithQueuedWrites, TheStreamArrivesInOrderAndAPauseCancelsTheQueuedWrites) {
  void* H = Open();
  ASSERT_NE(H, nullptr);
  emu::StreamVerifier Verifier(kSeed);
  ASSERT_NO_FATAL_FAILURE(ReadVerified(H, Verifier, 16u << 20));
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  EXPECT_EQ(Module->counters().streamBreaks, 0u);

  Module->pauseStream();
  EXPECT_GT(Module->counters().streamBreaks, 0u) << "no write was queued for the host that stopped reading";
  const std::uint64_t Resume = Model->streamOffset();
  H = Open();
  ASSERT_NE(H, nullptr);
  Module->resumeStream();
  emu::StreamVerifier Again(kSeed, Resume);
  ASSERT_NO_FATAL_FAILURE(ReadVerified(H, Again, 4u << 20));
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
}

TEST_F(VmModule, ThroughputOfTheLibraryBesideABareLibusbReader) {
  constexpr std::uint64_t kRound = 32ull << 20;
  constexpr int kRounds = 3;
  Model->setFastMode(true);  // the module costs next to nothing
  std::vector<double> Library(kRounds);
  std::vector<double> Bare(kRounds);
  for (int Round = 0; Round < kRounds; ++Round) {
    void* H = Open();
    ASSERT_NE(H, nullptr);
    ASSERT_NO_FATAL_FAILURE(LibraryRound(H, kRound, Library[Round]));
    ASSERT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
    ASSERT_TRUE(Eventually([&] { return Interface0Driver(Kernel).empty(); }));
    ASSERT_NO_FATAL_FAILURE(BareRound(kRound, Bare[Round]));
    ASSERT_TRUE(Eventually([&] { return Interface0Driver(Kernel).empty(); }));
  }
  const double L = Median(Library);
  const double B = Median(Bare);
  std::printf(
      "[ throughput ] %s, %d rounds of %u MiB: library %.1f MB/s through nq_getpipe_ex (%u KiB packets, %u KiB "
      "reads, %u MiB pipe; rounds %.1f %.1f %.1f); bare libusb %.1f MB/s (synchronous %u KiB bulk transfers; rounds "
      "%.1f %.1f %.1f); library/bare %.2f\n",
      MachineName().c_str(), kRounds, static_cast<unsigned>(kRound >> 20), L, kPacketLength / 1024,
      kReadChunk / 1024, kPipeSize >> 20, Library[0], Library[1], Library[2], B, kPacketLength / 1024, Bare[0],
      Bare[1], Bare[2], L / B);
  std::fflush(stdout);
  RecordProperty("library_MBps", std::to_string(L));
  RecordProperty("bare_libusb_MBps", std::to_string(B));
}

TEST_F(VmModule, CloseReleasesAReaderWaitingInGetPipe) {
  Module->pauseStream();  // not a byte for the reader
  void* H = Open();
  ASSERT_NE(H, nullptr);
  std::atomic<pid_t> Tid{0};
  std::atomic<bool> Returned{false};
  std::uint32_t Waited = NQ_OK;
  std::uint32_t Read = 12345;
  std::thread Waiter([&] {
    Tid = static_cast<pid_t>(::syscall(SYS_gettid));
    Bytes Packet(4096);
    Waited = nq_getpipe_ex(H, Packet.data(), 4096, &Read);
    Returned = true;
  });
  const bool Settled = Eventually([&] { return Tid.load() != 0 && SleepsInFutex(Tid.load()); });
  const std::string Task = "/proc/self/task/" + std::to_string(Tid.load());
  EXPECT_TRUE(Settled) << "the reader never settled into its wait: " << ReadText(Task + "/stat") << " / "
                       << ReadText(Task + "/syscall");
  EXPECT_FALSE(Returned.load());

  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  EXPECT_TRUE(Eventually([&] { return Returned.load(); }));
  Waiter.join();
  EXPECT_EQ(Signed(Waited), NQ_ERR_PIPE_CANCELLED);
  EXPECT_EQ(Read, 0u);
  EXPECT_EQ(Interface0Driver(Kernel), "");
  std::uint32_t After = 1;
  EXPECT_EQ(Signed(nq_getpipe_ex(H, nullptr, 0, &After)), NQ_ERR_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------
// Unplug, re-plug, shutdown

TEST_F(VmModule, UnplugWhileStreamingEndsThePipeWithNoDeviceAndAReplugIsFoundAgain) {
  void* H = Open();
  ASSERT_NE(H, nullptr);

  // A consumer takes the stream and checks it until the pipe fails.
  emu::StreamVerifier Verifier(kSeed);
  std::atomic<std::uint64_t> Consumed{0};
  std::atomic<bool> Ended{false};
  std::int32_t Failure = NQ_OK;
  std::thread Consumer([&] {
    Bytes Chunk(kPacketLength);
    for (;;) {
      std::uint32_t Read = 0;
      Failure = Signed(nq_getpipe_ex(H, Chunk.data(), kPacketLength, &Read));
      if (Failure != NQ_OK || !Verifier.feed({Chunk.data(), Read})) break;
      Consumed += Read;
    }
    Ended = true;
  });
  const bool Flowing = Eventually([&] { return Consumed.load() >= 8u << 20 || Ended.load(); });
  EXPECT_TRUE(Flowing) << "the stream did not flow";
  EXPECT_FALSE(Ended.load()) << "the pipe failed before the unplug: " << Failure;

  Unplug();
  EXPECT_TRUE(Eventually([&] { return Ended.load(); }, kPlugPatience)) << "the pipe call did not end";
  if (!Ended.load()) nq_closedevice_ex(H);  // so that the consumer can be joined
  Consumer.join();
  EXPECT_TRUE(Verifier.ok()) << Verifier.error();
  // libusb's "no device" (-4), as the header promises, for this and later
  // pipe calls.
  EXPECT_EQ(Failure, -4);
  std::uint32_t Read = 1;
  Bytes Packet(4096);
  EXPECT_EQ(Signed(nq_getpipe_ex(H, Packet.data(), 4096, &Read)), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(Read, 0u);
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);

  // Plugged in again: the library, still running, lists it anew.
  Module->pauseStream();
  const std::uint64_t Resume = Model->streamOffset();
  ASSERT_NO_FATAL_FAILURE(Plug());
  ASSERT_EQ(nq_enumdevices(), 1);
  EXPECT_STREQ(nq_getserialnumber(0), Model->identity().serial.c_str());
  H = nullptr;
  ASSERT_EQ(Signed(nq_opendevicebyserial_ex(Model->identity().serial.c_str(), kPipeSize, 0, &H)), NQ_OK);
  EXPECT_EQ(Interface0Driver(Kernel), "usbfs");
  Module->resumeStream();
  emu::StreamVerifier Again(kSeed, Resume);
  ASSERT_NO_FATAL_FAILURE(ReadVerified(H, Again, 4u << 20));
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  const emu::FunctionFsCounters C = Module->counters();
  EXPECT_EQ(C.binds, 2u);
  EXPECT_EQ(C.unbinds, 1u);
}

TEST_F(VmModule, ShutdownWhileStreamingReleasesEverythingAndTheLibraryStartsAgain) {
  nq_initialize(static_cast<std::int32_t>(kPipeSize), static_cast<std::int32_t>(kPacketLength));
  ASSERT_EQ(nq_enumdevices(), 1);
  ASSERT_EQ(nq_opendevicebyserial(Model->identity().serial.c_str()), 0);
  Bytes Chunk(kPacketLength);
  emu::StreamVerifier Verifier(kSeed);
  for (int I = 0; I < 16; ++I) {
    std::int32_t Available = 0;
    ASSERT_EQ(nq_waitforpipecount(static_cast<std::int32_t>(kPacketLength), &Available, kStreamPatienceMs), NQ_OK);
    ASSERT_EQ(nq_getpipe(Chunk.data(), kPacketLength), static_cast<std::int32_t>(kPacketLength));
    ASSERT_TRUE(Verifier.feed(Chunk)) << Verifier.error();
  }

  // The reader is busy on the bulk endpoint when the shutdown comes.
  EXPECT_EQ(Signed(nq_shutdown()), NQ_OK);
  EXPECT_EQ(Interface0Driver(Kernel), "");
  EXPECT_EQ(nq_devicecount(), 0);
  EXPECT_EQ(nq_currentdeviceindex(), -1);
  EXPECT_EQ(nq_getpipe(Chunk.data(), kPacketLength), NQ_ERR_INVALID_HANDLE);

  // A fresh start finds the module again and streams from where it stands.
  Module->pauseStream();
  const std::uint64_t Resume = Model->streamOffset();
  ASSERT_EQ(nq_enumdevices(), 1);
  void* H = nullptr;
  ASSERT_EQ(Signed(nq_opendevicebyindex_ex(0, kPipeSize, 0, &H)), NQ_OK);
  Module->resumeStream();
  emu::StreamVerifier Again(kSeed, Resume);
  ASSERT_NO_FATAL_FAILURE(ReadVerified(H, Again, 4u << 20));
  EXPECT_EQ(Signed(nq_shutdown()), NQ_OK);
  EXPECT_EQ(Interface0Driver(Kernel), "");
}

}  // namespace
