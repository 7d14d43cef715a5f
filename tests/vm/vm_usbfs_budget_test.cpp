// The stream and the register calls under the kernel's cap on USB transfer
// memory, on a real Linux USB stack (the machine of tests/vm/run-vm.sh, see
// vm_e2e_test.cpp for how the module is served).
//
// usbfs counts every URB a program has in flight against one system-wide
// budget, usbcore's usbfs_memory_mb: a bulk read costs its buffer plus the
// kernel's bookkeeping (and a scatter-gather entry per 16 KiB), a control
// transfer its few bytes plus the same bookkeeping. A submit that would go
// over the budget is refused with ENOMEM, for reads and control transfers
// alike. The guest runs as root, so the tests lower the budget themselves and
// put the old value back at the end of every test. The module's side of the
// process uses FunctionFS, which the budget does not cover.
//
// Which packet lengths fit is measured on the spot with libusb alone (see
// Admission), so that the cases stay what they say on any kernel.

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "functionfs_face.h"
#include "module_model.h"
#include "orvena.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kMiB = 1024 * kKiB;
constexpr std::uint32_t kSeed = 0xB0D6E7;
constexpr std::uint8_t kController = 0xFE;  // the module's controller on its I2C bus
constexpr std::uint32_t kPipeSize = 4 * kMiB;
constexpr std::uint32_t kReadChunk = 256 * kKiB;
// Control timeouts in ms, and the bounds of the waits for the kernel and the
// stream: the machine may run under full software emulation.
constexpr std::uint32_t kTimeout = 5000;
constexpr std::chrono::milliseconds kPlugPatience = 120s;
constexpr std::chrono::milliseconds kStreamPatience = 60s;
constexpr std::uint32_t kStreamPatienceMs = 60000;
// The bulk endpoint's packets at high speed: reads are multiples of this.
constexpr std::uint32_t kMaxPacket = 512;
// libusb's code for a refused allocation, ENOMEM from usbfs among them.
constexpr std::int32_t kNoMemory = LIBUSB_ERROR_NO_MEM;

std::int32_t Signed(std::uint32_t Status) { return static_cast<std::int32_t>(Status); }

std::string StatusText(std::int32_t Status) { return nq_geterrorstring(Status); }

// ---------------------------------------------------------------------------
// The budget

const char* const kBudgetFile = "/sys/module/usbcore/parameters/usbfs_memory_mb";

std::optional<unsigned> BudgetMb() {
  std::ifstream In(kBudgetFile);
  unsigned Mb = 0;
  if (!(In >> Mb)) return std::nullopt;
  return Mb;
}

bool SetBudgetMb(unsigned Mb) {
  std::ofstream Out(kBudgetFile);
  Out << Mb << '\n';
  Out.flush();
  return Out.good() && BudgetMb() == Mb;
}

// ---------------------------------------------------------------------------
// What the kernel admits under the budget in force, seen through libusb
// alone on the module, which must not be streaming (a read then stays
// queued for as long as the probe needs it).

class Admission {
 public:
  Admission() {
    if (libusb_init(&Context) != 0) return;
    Handle = libusb_open_device_with_vid_pid(Context, emu::kModuleVendorId, emu::kModuleProductId);
    if (Handle != nullptr && libusb_claim_interface(Handle, 0) == 0) Claimed = true;
  }
  ~Admission() {
    if (Claimed) libusb_release_interface(Handle, 0);
    if (Handle != nullptr) libusb_close(Handle);
    if (Context != nullptr) libusb_exit(Context);
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  bool Ready() const { return Claimed; }

  struct Result {
    int Read = 0;                   // libusb's status for the submit of the bulk read
    bool ControlBesideRead = false;  // a control transfer went through while it was queued
  };

  // Queues a bulk read of Length bytes; while it is queued, asks the device
  // for its status (a control transfer with 2 bytes of data, as small as the
  // register calls' transfers); then cancels the read.
  Result Probe(std::uint32_t Length) {
    Result R;
    Bytes Buffer(Length);
    libusb_transfer* Transfer = libusb_alloc_transfer(0);
    if (Transfer == nullptr) return {LIBUSB_ERROR_NO_MEM, false};
    int Done = 0;
    libusb_fill_bulk_transfer(
        Transfer, Handle, emu::kBulkInEndpoint, Buffer.data(), static_cast<int>(Length),
        [](libusb_transfer* T) { *static_cast<int*>(T->user_data) = 1; }, &Done, 0);
    R.Read = libusb_submit_transfer(Transfer);
    if (R.Read == 0) {
      std::uint8_t Status[2];
      R.ControlBesideRead = libusb_control_transfer(Handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0,
                                                    Status, sizeof Status, kTimeout) == sizeof Status;
      libusb_cancel_transfer(Transfer);
      while (Done == 0) libusb_handle_events_completed(Context, &Done);
    }
    libusb_free_transfer(Transfer);
    return R;
  }

  // The longest read, a multiple of the endpoint's packet size no longer
  // than Limit, that the budget admits; 0 when none from Limit - 64 KiB up.
  std::uint32_t LongestRead(std::uint32_t Limit, Result& AtIt) {
    for (std::uint32_t Length = Limit; Length + 64 * kKiB > Limit; Length -= kMaxPacket) {
      AtIt = Probe(Length);
      if (AtIt.Read == 0) return Length;
    }
    return 0;
  }

 private:
  libusb_context* Context = nullptr;
  libusb_device_handle* Handle = nullptr;
  bool Claimed = false;
};

// ---------------------------------------------------------------------------
// Register traffic beside the stream: a thread that writes the controller's
// ADC gain and reads it back, over and over, as a host adjusting the camera
// while it streams does.

class RegisterTraffic {
 public:
  explicit RegisterTraffic(void* H) : Thread([this, H] { Run(H); }) {}
  ~RegisterTraffic() { Stop(); }
  RegisterTraffic(const RegisterTraffic&) = delete;
  RegisterTraffic& operator=(const RegisterTraffic&) = delete;

  void Stop() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
  }
  std::uint64_t Calls() const { return CallCount.load(); }
  std::uint64_t Failures() const { return FailureCount.load(); }
  std::string Report() const {
    std::lock_guard<std::mutex> Lock(Mutex);
    std::string Text = std::to_string(Failures()) + " of " + std::to_string(Calls()) + " register calls failed";
    for (const std::string& F : FirstFailures) Text += "; " + F;
    return Text;
  }

 private:
  void Run(void* H) {
    for (std::uint8_t Value = 0; !Stopping.load(); ++Value) {
      const std::uint8_t Gain = Value & 0x3F;
      Note("write", Signed(nq_setadcgain_ex(H, kController, Gain, kTimeout)), true);
      std::uint8_t Back = 0xFF;
      const std::int32_t Status = Signed(nq_getadcgain_ex(H, kController, &Back, kTimeout));
      Note("read", Status, Status != NQ_OK || Back == Gain);
    }
  }

  void Note(const char* What, std::int32_t Status, bool ValueRight) {
    ++CallCount;
    if (Status == NQ_OK && ValueRight) return;
    ++FailureCount;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (FirstFailures.size() < 3) {
      FirstFailures.push_back(std::string(What) + " " +
                              (Status == NQ_OK ? "read back a different value" : StatusText(Status)));
    }
  }

  std::atomic<bool> Stopping{false};
  std::atomic<std::uint64_t> CallCount{0};
  std::atomic<std::uint64_t> FailureCount{0};
  mutable std::mutex Mutex;
  std::vector<std::string> FirstFailures;
  std::thread Thread;  // last: it starts once the rest is made
};

// ---------------------------------------------------------------------------
// The stream taken on a thread of its own, checked byte for byte, until a
// pipe call fails (a close ends it with NQ_ERR_PIPE_CANCELLED). Left running
// (a test that stopped early), it closes the device to end the thread.

class Consumer {
 public:
  Consumer(void* H, std::uint64_t Offset) : Handle(H), Verifier(kSeed, Offset), Thread([this] { Run(); }) {}
  ~Consumer() {
    if (Thread.joinable() && !Ended()) nq_closedevice_ex(Handle);
    Join();
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  void Join() {
    if (Thread.joinable()) Thread.join();
  }
  std::uint64_t Taken() const { return Count.load(); }
  bool Ended() const { return Done.load(); }
  // After Join(): the status that ended it, and whether every byte was right.
  std::int32_t Failure() const { return Status; }
  const emu::StreamVerifier& Checked() const { return Verifier; }

 private:
  void Run() {
    Bytes Chunk(kReadChunk);
    for (;;) {
      std::uint32_t Read = 0;
      Status = Signed(nq_getpipe_ex(Handle, Chunk.data(), kReadChunk, &Read));
      if (Status != NQ_OK || !Verifier.feed({Chunk.data(), Read})) break;
      Count += Read;
    }
    Done = true;
  }

  void* const Handle;
  emu::StreamVerifier Verifier;
  std::int32_t Status = NQ_OK;
  std::atomic<std::uint64_t> Count{0};
  std::atomic<bool> Done{false};
  std::thread Thread;  // last: it starts once the rest is made
};

// Takes Count bytes from the pipe in chunks and checks them; fails instead of
// waiting for ever when the stream stops.
void ReadChecked(void* H, emu::StreamVerifier& Verifier, std::uint64_t Count) {
  Bytes Chunk(kReadChunk);
  const std::uint64_t End = Verifier.offset() + Count;
  while (Verifier.offset() < End) {
    const auto Want = static_cast<std::uint32_t>(std::min<std::uint64_t>(Chunk.size(), End - Verifier.offset()));
    std::int32_t Available = 0;
    const std::int32_t Waited =
        Signed(nq_waitforpipecount_ex(H, static_cast<std::int32_t>(Want), &Available, kStreamPatienceMs));
    ASSERT_EQ(Waited, NQ_OK) << "the stream stopped at offset " << Verifier.offset() << ": " << StatusText(Waited);
    std::uint32_t Read = 0;
    ASSERT_EQ(Signed(nq_getpipe_ex(H, Chunk.data(), Want, &Read)), NQ_OK);
    ASSERT_EQ(Read, Want);
    ASSERT_TRUE(Verifier.feed({Chunk.data(), Want})) << Verifier.error();
  }
}

// ---------------------------------------------------------------------------
// The fixture: a fresh module that always has stream data queued, plugged in
// for every test, its stream paused until a test opens the device; the budget
// put back as it was at the end.

class UsbfsBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* Gadget = std::getenv("ORVENA_VM_GADGET");
    const char* Ffs = std::getenv("ORVENA_VM_FFS");
    const char* Udc = std::getenv("ORVENA_VM_UDC");
    if (Gadget == nullptr || Ffs == nullptr || Udc == nullptr) {
      GTEST_SKIP() << "runs only inside the machine of tests/vm/run-vm.sh";
    }
    GadgetDir = Gadget;
    OldBudget = BudgetMb();
    ASSERT_TRUE(OldBudget.has_value()) << "cannot read " << kBudgetFile;
    Model = std::make_shared<emu::ModuleModel>(emu::Identity{}, kSeed);
    emu::FunctionFsOptions Options;
    Options.streamWritesInFlight = 4;
    Module = std::make_unique<emu::FunctionFsDevice>(Model, Ffs, Options);
    ASSERT_NO_THROW(Module->start());
    Module->pauseStream();
    ASSERT_NO_THROW(emu::bindGadget(GadgetDir, Udc));
    ASSERT_TRUE(Module->waitEnabled(kPlugPatience)) << "the host did not configure the module";
    ASSERT_TRUE(Eventually([] { return nq_enumdevices() == 1; }, kPlugPatience))
        << "the library did not find the module";
  }

  void TearDown() override {
    if (!Module) return;
    EXPECT_EQ(Signed(nq_shutdown()), NQ_OK);
    if (OldBudget) {
      EXPECT_TRUE(SetBudgetMb(*OldBudget)) << "the budget was not put back";
    }
    emu::unbindGadget(GadgetDir);
    EXPECT_TRUE(Module->waitUnbound(kPlugPatience));
    Module->stop();
  }

  void SetBudget(unsigned Mb) { ASSERT_TRUE(SetBudgetMb(Mb)) << "cannot set " << kBudgetFile << " to " << Mb; }

  // Opens the module with reads of PacketLength bytes while its stream is
  // paused, then lets the stream go on: the pipe's first byte is the model's
  // byte at the returned offset. Closing leaves the stream running, so the
  // next open pauses it again.
  std::uint64_t OpenStreaming(std::uint32_t PacketLength, void*& H) {
    Module->pauseStream();
    const std::uint64_t Offset = Model->streamOffset();
    H = nullptr;
    EXPECT_EQ(nq_enumdevices(), 1);
    EXPECT_EQ(Signed(nq_opendevicebyindex_ex(0, kPipeSize, PacketLength, &H)), NQ_OK);
    Module->resumeStream();
    return Offset;
  }

  // Streams at least Count bytes, checked, through a fresh open with reads of
  // PacketLength bytes under the budget in force, while the register traffic
  // runs beside it until it has made a few hundred calls; no call may fail.
  void StreamBesideRegisterCalls(std::uint32_t PacketLength, std::uint64_t Count, const char* Label) {
    constexpr std::uint64_t kCalls = 400;
    // Enough to show a fault without letting calls that each wait out their
    // timeout hold the test for long.
    constexpr std::uint64_t kEnoughFailures = 50;
    void* H = nullptr;
    const std::uint64_t Offset = OpenStreaming(PacketLength, H);
    ASSERT_NE(H, nullptr);
    emu::StreamVerifier Verifier(kSeed, Offset);
    const auto Start = std::chrono::steady_clock::now();
    RegisterTraffic Registers(H);
    while (Verifier.offset() - Offset < Count || (Registers.Calls() < kCalls && Registers.Failures() < kEnoughFailures)) {
      ASSERT_NO_FATAL_FAILURE(ReadChecked(H, Verifier, kMiB));
    }
    Registers.Stop();
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    std::printf("[ budget   ] %s: %.1f MiB checked in %.1f s; %s\n", Label,
                static_cast<double>(Verifier.offset() - Offset) / kMiB, Seconds, Registers.Report().c_str());
    std::fflush(stdout);
    EXPECT_EQ(Registers.Failures(), 0u) << Registers.Report();
    EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  }

  std::string GadgetDir;
  std::optional<unsigned> OldBudget;
  std::shared_ptr<emu::ModuleModel> Model;
  std::unique_ptr<emu::FunctionFsDevice> Module;
};

// ---------------------------------------------------------------------------

// Fewer of the reader's reads fit than it would queue: the stream stays
// exact, and the room left serves the register calls.
TEST_F(UsbfsBudget, FewerReadsFittingKeepTheStreamExactAndTheRegisterCallsWorking) {
  struct Row {
    unsigned BudgetMb;
    std::uint32_t PacketLength;
    const char* Label;
  };
  const Row Rows[] = {
      {2, 768 * kKiB, "2 MiB budget, 768 KiB reads (two fit)"},
      {1, 512 * kKiB, "1 MiB budget, 512 KiB reads (one fits)"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Label);
    ASSERT_NO_FATAL_FAILURE(SetBudget(R.BudgetMb));
    ASSERT_NO_FATAL_FAILURE(StreamBesideRegisterCalls(R.PacketLength, 16 * kMiB, R.Label));
  }
}

// One read fits and leaves less than a control transfer needs: the library's
// own read must not starve its register calls.
TEST_F(UsbfsBudget, OneReadFittingWithoutRoomForControlStillLetsEveryRegisterCallThrough) {
  ASSERT_NO_FATAL_FAILURE(SetBudget(1));
  std::uint32_t PacketLength = 0;
  Admission::Result AtIt;
  {
    Admission Usb;
    ASSERT_TRUE(Usb.Ready());
    PacketLength = Usb.LongestRead(kMiB, AtIt);
  }
  ASSERT_NE(PacketLength, 0u) << "no read just under 1 MiB fits a 1 MiB budget";
  ASSERT_LT(PacketLength, kMiB);
  // The room a read leaves is the budget less the read and the kernel's
  // bookkeeping for it, which reads in steps of 512 bytes cannot shrink
  // below what that bookkeeping leaves over modulo 512. A 32-bit kernel's
  // bookkeeping for a control transfer is small enough to fit there (Debian's
  // armmp kernel leaves room for it), so the case does not arise on it.
  if (AtIt.ControlBesideRead && sizeof(long) == 4) {
    GTEST_SKIP() << "a control transfer fits beside the longest read, " << PacketLength
                 << " bytes: on this 32-bit kernel the register calls always find room";
  }
  ASSERT_FALSE(AtIt.ControlBesideRead) << "a control transfer fits beside a read of " << PacketLength
                                       << " bytes: the case cannot be made on this kernel";
  const std::string Label = "1 MiB budget, " + std::to_string(PacketLength) + "-byte reads (one fits, no control)";
  ASSERT_NO_FATAL_FAILURE(StreamBesideRegisterCalls(PacketLength, 16 * kMiB, Label.c_str()));
}

// Not one read fits: the open succeeds, and the pipe then fails with
// libusb's out-of-memory code instead of waiting for ever; the device closes
// and opens again with reads that fit, and streams.
TEST_F(UsbfsBudget, NotOneReadFittingFailsThePipeWithNoMemoryAndASmallerPacketLengthStreams) {
  ASSERT_NO_FATAL_FAILURE(SetBudget(1));
  {
    Admission Usb;
    ASSERT_TRUE(Usb.Ready());
    EXPECT_EQ(Usb.Probe(kMiB).Read, LIBUSB_ERROR_NO_MEM) << "a 1 MiB read fits a 1 MiB budget";
  }
  EXPECT_NE(StatusText(kNoMemory).find("NO_MEM"), std::string::npos) << StatusText(kNoMemory);

  void* H = nullptr;
  const std::uint64_t Offset = OpenStreaming(kMiB, H);
  ASSERT_NE(H, nullptr);
  {
    Consumer Waiter(H, Offset);
    const bool Failed = Eventually([&] { return Waiter.Ended(); }, kStreamPatience);
    EXPECT_TRUE(Failed) << "nq_getpipe_ex still waits after " << kStreamPatience.count() << " ms";
    if (!Failed) nq_closedevice_ex(H);  // releases the waiter
    Waiter.Join();
    EXPECT_EQ(Waiter.Failure(), kNoMemory) << StatusText(Waiter.Failure());
    EXPECT_EQ(Waiter.Taken(), 0u);
    if (!Failed) H = nullptr;
  }
  if (H != nullptr) {
    // The pipe stays failed for the calls after, waits included.
    std::uint32_t Read = 1;
    Bytes Packet(4096);
    EXPECT_EQ(Signed(nq_getpipe_ex(H, Packet.data(), 4096, &Read)), kNoMemory);
    EXPECT_EQ(Read, 0u);
    EXPECT_EQ(Signed(nq_waitforpipe_ex(H, kStreamPatienceMs)), kNoMemory);
    EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  }

  const std::uint64_t Again = OpenStreaming(256 * kKiB, H);
  ASSERT_NE(H, nullptr);
  emu::StreamVerifier Verifier(kSeed, Again);
  ASSERT_NO_FATAL_FAILURE(ReadChecked(H, Verifier, 16 * kMiB));
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
}

// The budget drops below one read for a few seconds while the stream runs
// and comes back: no register call fails, and the stream either goes on
// exact or fails with the out-of-memory code, after which the device opens
// again and streams.
TEST_F(UsbfsBudget, ABudgetDropWhileStreamingLosesNoByteAndNoRegisterCall) {
  constexpr std::uint64_t kStretch = 8 * kMiB;
  ASSERT_NO_FATAL_FAILURE(SetBudget(16));
  void* H = nullptr;
  const std::uint64_t Offset = OpenStreaming(kMiB, H);
  ASSERT_NE(H, nullptr);
  RegisterTraffic Registers(H);
  Consumer Stream(H, Offset);
  ASSERT_TRUE(Eventually([&] { return Stream.Taken() >= kStretch || Stream.Ended(); }, kStreamPatience))
      << "the stream did not flow";
  ASSERT_FALSE(Stream.Ended()) << "the pipe failed before the drop: " << StatusText(Stream.Failure());

  const std::uint64_t CallsBefore = Registers.Calls();
  const std::uint64_t TakenBefore = Stream.Taken();
  ASSERT_NO_FATAL_FAILURE(SetBudget(1));
  std::this_thread::sleep_for(3s);  // the drop itself, not a wait for anything
  ASSERT_NO_FATAL_FAILURE(SetBudget(16));
  const std::uint64_t CallsDuring = Registers.Calls() - CallsBefore;
  const std::uint64_t TakenDuring = Stream.Taken() - TakenBefore;

  const std::uint64_t Mark = Stream.Taken();
  const bool Settled = Eventually([&] { return Stream.Taken() >= Mark + kStretch || Stream.Ended(); }, kStreamPatience);
  Registers.Stop();
  const bool Failed = Stream.Ended();
  // Ends the consumer: with NQ_ERR_PIPE_CANCELLED unless the pipe failed.
  EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  Stream.Join();
  std::printf("[ budget   ] 16 -> 1 -> 16 MiB, 1 MiB reads: %.1f MiB taken during the drop, then %s; %llu register "
              "calls during the drop; %s\n",
              static_cast<double>(TakenDuring) / kMiB,
              Failed ? ("the pipe failed with " + StatusText(Stream.Failure())).c_str() : "the stream went on",
              static_cast<unsigned long long>(CallsDuring), Registers.Report().c_str());
  std::fflush(stdout);
  EXPECT_TRUE(Settled) << "the stream neither went on nor failed after the budget came back";
  EXPECT_TRUE(Stream.Checked().ok()) << Stream.Checked().error();
  EXPECT_EQ(Registers.Failures(), 0u) << Registers.Report();
  if (Failed) {
    EXPECT_EQ(Stream.Failure(), kNoMemory) << StatusText(Stream.Failure());
    const std::uint64_t Again = OpenStreaming(kMiB, H);
    ASSERT_NE(H, nullptr);
    emu::StreamVerifier Verifier(kSeed, Again);
    ASSERT_NO_FATAL_FAILURE(ReadChecked(H, Verifier, kStretch));
    EXPECT_EQ(Signed(nq_closedevice_ex(H)), NQ_OK);
  } else {
    EXPECT_EQ(Stream.Failure(), NQ_ERR_PIPE_CANCELLED) << StatusText(Stream.Failure());
  }
}

}  // namespace
