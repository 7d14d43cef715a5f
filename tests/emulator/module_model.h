// Behaviour of one emulated camera module, independent of any USB stack.
//
// A ModuleModel answers control transfers (vendor requests of the module's
// micro-controller and the standard descriptor requests) and bulk reads of the
// image endpoint. Faces translate their own transport into calls of
// control() and bulkRead(); tests configure the model, inject faults and read
// back the log of control traffic. Every public member is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

inline constexpr std::uint16_t kModuleVendorId = 0x2B5E;
inline constexpr std::uint16_t kModuleProductId = 0x0011;
inline constexpr std::uint8_t kBulkInEndpoint = 0x81;

inline constexpr std::uint8_t kRequestTypeVendorOut = 0x40;
inline constexpr std::uint8_t kRequestTypeVendorIn = 0xC0;

// Vendor request numbers of the module's micro-controller.
namespace vr {
inline constexpr std::uint8_t kGetCustomFm = 0x00;
inline constexpr std::uint8_t kI2cStat = 0x01;
inline constexpr std::uint8_t kRwI2c = 0x02;
inline constexpr std::uint8_t kCamCfg1 = 0x03;
inline constexpr std::uint8_t kGetPacketLength = 0x04;
inline constexpr std::uint8_t kRwI2cExt = 0x05;
inline constexpr std::uint8_t kMux = 0x06;
inline constexpr std::uint8_t kFlashLastReturnValue = 0xE0;
inline constexpr std::uint8_t kFlashConnect = 0xE1;
inline constexpr std::uint8_t kFlashDisconnect = 0xE2;
inline constexpr std::uint8_t kFlashFileSize = 0xE3;
inline constexpr std::uint8_t kFlashPageSize = 0xE4;
inline constexpr std::uint8_t kFlashFactoryImage = 0xE5;
inline constexpr std::uint8_t kFlashNextBootImage = 0xE6;
inline constexpr std::uint8_t kFlashEndWriteImage = 0xE7;
inline constexpr std::uint8_t kFlashStartImageAdd = 0xE8;
inline constexpr std::uint8_t kFlashStartImageReplace = 0xE9;
inline constexpr std::uint8_t kFlashWriteImagePage = 0xEA;
inline constexpr std::uint8_t kGetPs = 0xEB;
inline constexpr std::uint8_t kCpuReboot = 0xFF;
}  // namespace vr

// I2C status bytes answered to vr::kI2cStat, and multiplexer channel codes.
inline constexpr std::uint8_t kI2cOk = 0;
inline constexpr std::uint8_t kI2cNack = 1;
inline constexpr std::uint8_t kI2cError = 2;
inline constexpr std::uint8_t kI2cUnknown = 3;
inline constexpr std::uint8_t kI2cMuxDisabled = 4;
inline constexpr std::uint8_t kMuxCh0 = 4;
inline constexpr std::uint8_t kMuxCh1 = 5;

// Outcome of one transfer as the device side sees it. A face maps it to its
// transport (usbfs URB status, backend status code, ...).
enum class Xfer {
  Ok,        // completed; see the transferred length
  Stall,     // the device stalled the request
  Timeout,   // the device never completes it: the caller's timeout must expire
  NoDevice,  // the device is gone
  IoError,   // low-level bus error
  Overflow,  // the device sent more than asked
  NoData,    // bulk only: nothing to send yet; ask again until the timeout
};

const char* toString(Xfer x);

struct Identity {
  std::uint16_t vendorId = kModuleVendorId;
  std::uint16_t productId = kModuleProductId;
  std::uint16_t bcdDevice = 0x0100;
  std::uint16_t bcdUsb = 0x0200;
  std::string manufacturer = "Orvena Emulation";
  std::string product = "Emulated Camera Module";
  std::string serial = "EMU000001";
  // String descriptor indexes; 0 means the device has no such string.
  std::uint8_t iManufacturer = 1;
  std::uint8_t iProduct = 2;
  std::uint8_t iSerialNumber = 3;
  std::uint16_t languageId = 0x0409;
};

struct ControlSetup {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;

  bool in() const { return (requestType & 0x80) != 0; }
  bool vendor() const { return (requestType & 0x60) == 0x40; }
  bool standard() const { return (requestType & 0x60) == 0; }
};

struct ControlResult {
  Xfer status = Xfer::Ok;
  // Bytes moved in the data stage: the reply length of an IN request, or the
  // number of payload bytes the device accepted for an OUT request.
  std::size_t actual = 0;
};

struct LoggedControl {
  std::uint64_t seq = 0;  // position in the traffic of this model, from 0
  ControlSetup setup;
  std::vector<std::uint8_t> data;  // OUT: the payload offered; IN: the reply
  Xfer result = Xfer::Ok;
  std::size_t actual = 0;
  std::chrono::steady_clock::time_point at{};  // when the transfer reached the model

  bool in() const { return setup.in(); }
  bool vendor() const { return setup.vendor(); }
};

enum class Fault {
  Stall,          // stall the request
  Timeout,        // never answer; the caller's timeout expires
  ShortTransfer,  // IN: reply at most `shortLength` bytes; OUT: accept only
                  // `shortLength` bytes (the payload is then not acted upon)
  NoDevice,       // answer as a vanished device (this transfer only)
  IoError,        // low-level bus error
};

inline constexpr int kForever = -1;

// A fault armed for vendor control transfers. The rule matches a transfer
// when the request and direction filters agree; the first `skip` matches go
// through untouched, the next `times` matches fail (kForever: all of them).
// Rules are tried in the order they were added; the first live match wins.
struct FaultRule {
  Fault fault = Fault::Stall;
  std::optional<std::uint8_t> request;  // empty: any vendor request
  std::optional<bool> in;               // empty: both directions
  int skip = 0;
  int times = 1;
  std::uint16_t shortLength = 0;
};

// A scripted outcome for the next bulk read, consumed one per read.
struct BulkStep {
  enum class Kind {
    Chunk,    // deliver at most `bytes` stream bytes, completing normally
    Timeout,  // deliver at most `bytes` stream bytes, then time out
    Error,    // fail with `error`, no data
  };
  Kind kind = Kind::Chunk;
  std::size_t bytes = 0;
  Xfer error = Xfer::IoError;

  static BulkStep chunk(std::size_t n) { return {Kind::Chunk, n, Xfer::Ok}; }
  static BulkStep timeout(std::size_t partial = 0) { return {Kind::Timeout, partial, Xfer::Timeout}; }
  static BulkStep fail(Xfer e) { return {Kind::Error, 0, e}; }
};

struct BulkResult {
  Xfer status = Xfer::Ok;
  std::size_t length = 0;     // stream bytes written to the buffer
  std::uint64_t offset = 0;   // stream offset of the first of them
};

struct I2cCommand {
  std::uint8_t address = 0;
  std::uint8_t command = 0;
  std::uint8_t request = 0;  // vr::kRwI2c or vr::kRwI2cExt
};

class ModuleModel {
 public:
  explicit ModuleModel(Identity identity = {}, std::uint32_t streamSeed = 1);

  ModuleModel(const ModuleModel&) = delete;
  ModuleModel& operator=(const ModuleModel&) = delete;

  // ---- identity and descriptors -------------------------------------------
  Identity identity() const;
  std::uint32_t streamSeed() const;
  // The 18-byte device descriptor and the full configuration descriptor (one
  // vendor-class interface 0 with the bulk IN endpoint 0x81), little-endian.
  std::vector<std::uint8_t> deviceDescriptor() const;
  std::vector<std::uint8_t> configDescriptor() const;
  // String descriptors stall while unreadable (default: readable).
  void setStringsReadable(bool readable);

  // ---- control transfers ----------------------------------------------------
  // Serves one control transfer. For an OUT request `data` holds the
  // setup.length payload bytes; for an IN request the reply is written to
  // `data` (at most setup.length bytes and at most data.size()).
  ControlResult control(const ControlSetup& setup, std::span<std::uint8_t> data);

  // Called at the start of every control transfer, on the thread that makes
  // it, outside the model's lock and before the transfer is served or logged.
  // A test can hold a transfer there, or widen the gap between transfers.
  // An empty hook removes it.
  using ControlHook = std::function<void(const ControlSetup&)>;
  void setControlHook(ControlHook hook);
  // Control transfers inside control() now (a held one included), and the
  // most that were ever inside at once.
  int controlsInFlight() const;
  int maxControlsInFlight() const;

  // ---- I2C and micro-controller state ---------------------------------------
  void setRegister(std::uint8_t address, std::uint8_t reg, std::vector<std::uint8_t> bytes);
  void setRegister8(std::uint8_t address, std::uint8_t reg, std::uint8_t value);
  void setRegister16(std::uint8_t address, std::uint8_t reg, std::uint16_t value);  // big-endian
  void setRegister32(std::uint8_t address, std::uint8_t reg, std::uint32_t value);  // big-endian
  std::optional<std::vector<std::uint8_t>> registerBytes(std::uint8_t address, std::uint8_t reg) const;
  std::optional<std::uint8_t> currentRegister(std::uint8_t address) const;
  // One-byte I2C writes (register selects and commands), in order, since the
  // model was made or clearLog() last ran.
  std::vector<I2cCommand> i2cCommands() const;

  // Status bytes answered by the next status reads, one per read; an empty
  // entry answers with a reply of 0 bytes. When the queue is empty a status
  // read answers the default status (kI2cOk unless changed).
  void queueI2cStatus(std::initializer_list<std::uint8_t> statuses);
  void queueI2cStatusEmptyReply();
  void setDefaultI2cStatus(std::uint8_t status);
  std::size_t pendingI2cStatuses() const;

  std::uint8_t muxChannel() const;               // last channel code selected (initially kMuxCh0)
  void setMuxReply(std::optional<std::uint8_t> reply);  // overrides the query answer
  std::uint8_t cfg1() const;
  void setCfg1(std::uint8_t value);

  // 4-byte little-endian words answered by vr::kGetCustomFm,
  // vr::kGetPacketLength, vr::kFlashLastReturnValue, vr::kFlashPageSize and
  // vr::kGetPs. Other request numbers are ignored.
  void setWord(std::uint8_t request, std::uint32_t value);
  std::uint32_t word(std::uint8_t request) const;

  // The next IN request with this number answers exactly these bytes (cut to
  // the asked length), ahead of the model's own logic. Consumed in order.
  void queueInReply(std::uint8_t request, std::vector<std::uint8_t> bytes);

  // ---- fault injection --------------------------------------------------------
  void addFault(const FaultRule& rule);
  void failNext(Fault fault, int count = 1);                           // any vendor request
  void failRequest(std::uint8_t request, Fault fault, int count = 1);  // one request number
  void clearFaults();

  // ---- traffic log --------------------------------------------------------------
  std::vector<LoggedControl> controlLog() const;  // every control transfer
  std::vector<LoggedControl> vendorLog() const;   // vendor requests only
  std::size_t controlCount() const;
  void clearLog();  // also forgets the I2C commands (i2cCommands())

  // ---- bulk stream ----------------------------------------------------------------
  // Serves one bulk read of up to out.size() bytes from `endpoint`.
  BulkResult bulkRead(std::uint8_t endpoint, std::span<std::uint8_t> out);
  // Blocks until a bulk read would return something other than Xfer::NoData,
  // or until `timeout` passes. Returns whether it would.
  bool waitBulkReady(std::chrono::microseconds timeout) const;
  // Threads inside waitBulkReady() now: readers waiting for stream data.
  int bulkWaiters() const;

  // While streaming is off, or once the stream reached `limit` bytes, reads
  // find no data (Xfer::NoData). Default: streaming, no limit.
  void setStreaming(bool on);
  void setStreamLimit(std::optional<std::uint64_t> limit);
  // Largest number of bytes a single read delivers (0: no limit).
  void setBulkMaxChunk(std::size_t bytes);
  void queueBulk(BulkStep step);
  std::uint64_t streamOffset() const;  // stream bytes delivered so far
  std::uint64_t bulkReadCount() const;

  // The stream byte at `offset` for a module with `seed`.
  static std::uint8_t patternByte(std::uint32_t seed, std::uint64_t offset);
  static void fillPattern(std::uint32_t seed, std::uint64_t offset, std::span<std::uint8_t> out);
  // Index of the first byte of `data` that differs from the stream starting
  // at `offset`, or empty when all match.
  static std::optional<std::size_t> firstMismatch(std::uint32_t seed, std::uint64_t offset,
                                                  std::span<const std::uint8_t> data);
  // Whether `data` is the stream from `offset` as this model serves it (in
  // fast mode, the pattern made for it).
  bool matchesStream(std::uint64_t offset, std::span<const std::uint8_t> data) const;

  // ---- fast mode ----------------------------------------------------------------------
  // For measurements, where the emulator must cost as little as possible: bulk
  // reads copy from a pattern made once, when the mode is first switched on,
  // instead of computing every byte (the stream byte at offset o is then
  // patternByte(seed, o mod kPremadePeriod)), and control transfers are served
  // as always but not logged: controlLog(), vendorLog() and i2cCommands() keep
  // what they held before. Neither path allocates in this mode. Scripted bulk
  // steps, stream limits, faults and hooks work as in the normal mode.
  static constexpr std::size_t kPremadePeriod = 64 * 1024;
  void setFastMode(bool on);
  bool fastMode() const;

  // ---- presence ----------------------------------------------------------------------
  // Unplugged, every transfer fails with Xfer::NoDevice.
  void unplug();
  void replug();
  bool plugged() const;

 private:
  struct StatusEntry {
    std::optional<std::uint8_t> status;  // empty: reply with 0 bytes
  };

  std::optional<FaultRule> takeFault(const ControlSetup& setup);
  ControlResult serveStandard(const ControlSetup& setup, std::span<std::uint8_t> data);
  ControlResult serveVendor(const ControlSetup& setup, std::span<std::uint8_t> data);
  ControlResult serveI2cRead(const ControlSetup& setup, std::span<std::uint8_t> data);
  ControlResult serveI2cWrite(const ControlSetup& setup, std::span<const std::uint8_t> payload);
  std::vector<std::uint8_t> stringDescriptor(std::uint8_t index) const;
  std::uint64_t streamAvailable() const;  // bytes readable now (UINT64_MAX: unlimited)
  void fillStreamLocked(std::uint64_t offset, std::span<std::uint8_t> out) const;
  bool bulkReadyLocked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable bulkCv_;

  const Identity identity_;
  const std::uint32_t seed_;
  bool plugged_ = true;
  bool stringsReadable_ = true;

  std::map<std::uint8_t, std::map<std::uint8_t, std::vector<std::uint8_t>>> registers_;
  std::map<std::uint8_t, std::uint8_t> currentRegister_;
  std::vector<I2cCommand> commands_;
  std::deque<StatusEntry> statusQueue_;
  std::uint8_t defaultStatus_ = kI2cOk;
  std::uint8_t mux_ = kMuxCh0;
  std::optional<std::uint8_t> muxReply_;
  std::uint8_t cfg1_ = 0;
  std::map<std::uint8_t, std::uint32_t> words_;
  std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> scriptedReplies_;

  std::vector<FaultRule> faults_;
  std::shared_ptr<const ControlHook> controlHook_;
  std::atomic<int> controlsInFlight_{0};
  std::atomic<int> maxControlsInFlight_{0};
  std::vector<LoggedControl> log_;
  std::uint64_t nextSeq_ = 0;

  bool streaming_ = true;
  std::optional<std::uint64_t> streamLimit_;
  std::size_t maxChunk_ = 0;
  std::deque<BulkStep> bulkSteps_;
  std::uint64_t streamOffset_ = 0;
  std::uint64_t bulkReads_ = 0;
  mutable int bulkWaiters_ = 0;

  bool fast_ = false;
  std::unique_ptr<std::uint8_t[]> premade_;  // kPremadePeriod bytes once fast mode was on
};

// Follows one consumer's position in a module's stream and checks each chunk
// it receives: a lost, repeated or reordered byte shows as a mismatch.
class StreamVerifier {
 public:
  explicit StreamVerifier(std::uint32_t seed, std::uint64_t startOffset = 0)
      : seed_(seed), offset_(startOffset) {}

  // Checks `chunk` at the current position and advances past it. Returns
  // false (and keeps the first error) at a mismatch.
  bool feed(std::span<const std::uint8_t> chunk);
  std::uint64_t offset() const { return offset_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::uint32_t seed_;
  std::uint64_t offset_;
  std::string error_;
};

}  // namespace emu
