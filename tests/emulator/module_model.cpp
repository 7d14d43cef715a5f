/*
 * Emulates one camera module's device side. control() counts each control transfer in flight and
 * runs an optional hook. It then sends the transfer to standard descriptor answers or to vendor
 * handling, where armed fault rules may override the reply, and logs it unless fast mode is on.
 * Vendor requests read and change micro-controller state: scripted replies, 4-byte words, an I2C
 * register map with a current register per address, a status queue, and the mux and cfg1 bytes.
 * bulkRead() serves a deterministic stream derived from the seed, shaped by queued steps, chunk
 * caps and limits, while waitBulkReady() sleeps on a condition variable that readiness-changing
 * setters notify. One mutex guards all mutable state, and the serve and ...Locked helpers run with
 * it held.
 */
#include "module_model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

namespace emu {

namespace {

// USB standard descriptor type codes (high byte of wValue in GET_DESCRIPTOR) and standard request
// codes that serveStandard() answers.
constexpr std::uint8_t kDescDevice = 1;
constexpr std::uint8_t kDescConfig = 2;
constexpr std::uint8_t kDescString = 3;
constexpr std::uint8_t kStdGetStatus = 0;
constexpr std::uint8_t kStdGetDescriptor = 6;
constexpr std::uint8_t kStdGetConfiguration = 8;

// Sentinel returned by streamAvailable() when no limit is set, so a std::min against it leaves the
// caller's limit unchanged.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The five requests answered from words_; the constructor seeds exactly these keys, so
// words_[request] in serveVendor() always finds an entry.
bool isWordRequest(std::uint8_t request) {
  switch (request) {
    case vr::kGetCustomFm:
    case vr::kGetPacketLength:
    case vr::kFlashLastReturnValue:
    case vr::kFlashPageSize:
    case vr::kGetPs:
      return true;
    default:
      return false;
  }
}

// OUT vendor requests accepted with no effect beyond reporting the payload as taken: the
// contiguous flash range E1..EA plus reboot; any other unhandled OUT request stalls.
bool isAcceptedOutRequest(std::uint8_t request) {
  return (request >= vr::kFlashConnect && request <= vr::kFlashWriteImagePage) ||
         request == vr::kCpuReboot;
}

// Appends low byte first, e.g. 0x0200 becomes {0x00, 0x02}, matching USB descriptor byte order.
void putLe16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xFF));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// splitmix64 finaliser: every stream word depends on all bits of its index.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// Each seed adds its own constant offset to the word index before mixing, so consecutive indexes
// of one seed feed consecutive inputs to mix().
std::uint64_t streamWord(std::uint32_t seed, std::uint64_t wordIndex) {
  return mix(wordIndex + 0x9E3779B97F4A7C15ull * (static_cast<std::uint64_t>(seed) + 1));
}

// Copies the smallest of the three sizes; skipping memcpy at zero avoids passing a possibly null
// data pointer from an empty span.
std::size_t copyOut(std::span<std::uint8_t> dst, std::size_t limit, std::span<const std::uint8_t> src) {
  const std::size_t n = std::min({dst.size(), limit, src.size()});
  if (n > 0) std::memcpy(dst.data(), src.data(), n);
  return n;
}

}  // namespace

const char* toString(Xfer x) {
  switch (x) {
    case Xfer::Ok: return "Ok";
    case Xfer::Stall: return "Stall";
    case Xfer::Timeout: return "Timeout";
    case Xfer::NoDevice: return "NoDevice";
    case Xfer::IoError: return "IoError";
    case Xfer::Overflow: return "Overflow";
    case Xfer::NoData: return "NoData";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns inside the
  // switch.
  return "?";
}

ModuleModel::ModuleModel(Identity identity, std::uint32_t streamSeed)
    : identity_(std::move(identity)), seed_(streamSeed) {
  // Initial answers of the word requests: packet length 4096, flash page size 64, the rest 0;
  // setWord() changes them later.
  words_[vr::kGetCustomFm] = 0;
  words_[vr::kGetPacketLength] = 4096;
  words_[vr::kFlashLastReturnValue] = 0;
  words_[vr::kFlashPageSize] = 64;
  words_[vr::kGetPs] = 0;
}

// ---- identity and descriptors ---------------------------------------------------

Identity ModuleModel::identity() const { return identity_; }
std::uint32_t ModuleModel::streamSeed() const { return seed_; }

// Builds the 18-byte descriptor field by field in the standard order; vendor/product/release come
// from identity_, and the three string indexes must match those stringDescriptor() recognises.
std::vector<std::uint8_t> ModuleModel::deviceDescriptor() const {
  std::vector<std::uint8_t> d;
  d.reserve(18);
  d.push_back(18);
  d.push_back(kDescDevice);
  putLe16(d, identity_.bcdUsb);
  d.push_back(0x00);  // class per interface
  d.push_back(0x00);
  d.push_back(0x00);
  d.push_back(64);  // bMaxPacketSize0
  putLe16(d, identity_.vendorId);
  putLe16(d, identity_.productId);
  putLe16(d, identity_.bcdDevice);
  d.push_back(identity_.iManufacturer);
  d.push_back(identity_.iProduct);
  d.push_back(identity_.iSerialNumber);
  d.push_back(1);  // bNumConfigurations
  return d;
}

std::vector<std::uint8_t> ModuleModel::configDescriptor() const {
  std::vector<std::uint8_t> c;
  // wTotalLength covers the configuration (9), interface (9) and endpoint (7) descriptors that
  // follow, 25 bytes in all.
  const std::uint16_t total = 9 + 9 + 7;
  c.push_back(9);
  c.push_back(kDescConfig);
  putLe16(c, total);
  c.push_back(1);     // bNumInterfaces
  c.push_back(1);     // bConfigurationValue
  c.push_back(0);     // iConfiguration
  c.push_back(0x80);  // bus powered
  // bMaxPower is counted in 2 mA units.
  c.push_back(250);   // 500 mA
  // interface 0, vendor specific, one endpoint
  c.insert(c.end(), {9, 4, 0, 0, 1, 0xFF, 0x00, 0x00, 0});
  // bulk IN endpoint, 512-byte packets
  c.insert(c.end(), {7, 5, kBulkInEndpoint, 0x02, 0x00, 0x02, 0});
  return c;
}

void ModuleModel::setStringsReadable(bool readable) {
  std::lock_guard lock(mutex_);
  stringsReadable_ = readable;
}

// Index 0 answers the language list (one language ID); other indexes are matched against
// identity_'s three string indexes, so an index of 0 in identity_ never selects a string. An
// unmatched index returns an empty vector, which serveStandard() turns into a stall.
std::vector<std::uint8_t> ModuleModel::stringDescriptor(std::uint8_t index) const {
  std::vector<std::uint8_t> d;
  if (index == 0) {
    d = {4, kDescString};
    putLe16(d, identity_.languageId);
    return d;
  }
  const std::string* text = nullptr;
  if (index == identity_.iManufacturer) text = &identity_.manufacturer;
  else if (index == identity_.iProduct) text = &identity_.product;
  else if (index == identity_.iSerialNumber) text = &identity_.serial;
  if (text == nullptr) return d;
  // bLength is one byte: at most 126 UTF-16 code units fit.
  const std::size_t chars = std::min<std::size_t>(text->size(), 126);
  // Each byte of the text is widened to one UTF-16 code unit; e.g. "EMU000001" (9 chars) gives
  // bLength 2 + 18 = 20. The 126 cap keeps bLength at most 254.
  d.push_back(static_cast<std::uint8_t>(2 + 2 * chars));
  d.push_back(kDescString);
  for (std::size_t i = 0; i < chars; ++i) putLe16(d, static_cast<unsigned char>((*text)[i]));
  return d;
}

// ---- control transfers ----------------------------------------------------------

void ModuleModel::setControlHook(ControlHook hook) {
  // The hook is boxed in a shared_ptr before locking, so control() can copy the pointer and keep a
  // hook alive while it runs even if it is replaced meanwhile.
  auto shared = hook ? std::make_shared<const ControlHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(mutex_);
  controlHook_ = std::move(shared);
}

int ModuleModel::controlsInFlight() const { return controlsInFlight_.load(); }
int ModuleModel::maxControlsInFlight() const { return maxControlsInFlight_.load(); }

ControlResult ModuleModel::control(const ControlSetup& setup, std::span<std::uint8_t> data) {
  // Counts this transfer in before the hook runs, so a transfer held in the hook shows in
  // controlsInFlight(); the compare-exchange loop raises the maximum only while this count exceeds
  // it, retrying if another thread changed it.
  const int inFlight = controlsInFlight_.fetch_add(1) + 1;
  int highest = maxControlsInFlight_.load();
  while (inFlight > highest && !maxControlsInFlight_.compare_exchange_weak(highest, inFlight)) {
  }
  // Decrements the in-flight count on every return path of control(), including the early return
  // in fast mode.
  struct LeaveFlight {
    std::atomic<int>& count;
    ~LeaveFlight() { count.fetch_sub(1); }
  } leaveFlight{controlsInFlight_};

  std::shared_ptr<const ControlHook> hook;
  {
    std::lock_guard lock(mutex_);
    hook = controlHook_;
  }
  // Runs outside the mutex so a blocking hook does not stop other threads from using the model.
  if (hook) (*hook)(setup);

  // From here to the end the mutex is held, so serving, fault matching and logging of one transfer
  // never interleave with another's.
  std::lock_guard lock(mutex_);
  const std::size_t offered = std::min<std::size_t>(setup.length, data.size());

  // Fast mode keeps no log: nothing here may allocate then.
  const bool logged = !fast_;
  LoggedControl entry;
  if (logged) {
    entry.seq = nextSeq_++;
    entry.setup = setup;
    entry.at = std::chrono::steady_clock::now();
    // The OUT payload is recorded as offered, before serving, so a fault or stall still leaves it
    // in the log; IN replies are recorded after serving.
    if (!setup.in()) entry.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(offered));
  }

  ControlResult result;
  // Order of checks: absence beats everything, standard requests are never subject to faults,
  // non-standard non-vendor (class) requests stall, and only vendor requests reach the fault
  // rules.
  if (!plugged_) {
    result.status = Xfer::NoDevice;
  } else if (setup.standard()) {
    result = serveStandard(setup, data);
  } else if (!setup.vendor()) {
    result.status = Xfer::Stall;
  } else if (auto fault = takeFault(setup)) {
    switch (fault->fault) {
      case Fault::Stall: result.status = Xfer::Stall; break;
      case Fault::Timeout: result.status = Xfer::Timeout; break;
      case Fault::NoDevice: result.status = Xfer::NoDevice; break;
      case Fault::IoError: result.status = Xfer::IoError; break;
      case Fault::ShortTransfer:
        // An IN short transfer is still served, so it consumes scripted replies and queued
        // statuses, then the length is cut; an OUT one skips serveVendor(), so the payload changes
        // no state.
        if (setup.in()) {
          result = serveVendor(setup, data);
          if (result.status == Xfer::Ok) result.actual = std::min<std::size_t>(result.actual, fault->shortLength);
        } else {
          result.actual = std::min<std::size_t>(fault->shortLength, offered);
        }
        break;
    }
  } else {
    result = serveVendor(setup, data);
  }

  // Failed transfers always report 0 bytes moved, whatever the serving path set.
  if (result.status != Xfer::Ok) result.actual = 0;
  if (!logged) return result;
  if (setup.in() && result.status == Xfer::Ok) {
    entry.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(result.actual));
  }
  entry.result = result.status;
  entry.actual = result.actual;
  log_.push_back(std::move(entry));
  return result;
}

// Walks the rules in insertion order. A matching rule with skip left is used up one skip at a time
// and the search goes on. Otherwise it fires, and its times count drops, erasing the rule at zero
// unless it is kForever. Example: skip 1, times 2 lets the first match pass, fails the second and
// third, and is erased at the third.
std::optional<FaultRule> ModuleModel::takeFault(const ControlSetup& setup) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->request && *it->request != setup.request) continue;
    if (it->in && *it->in != setup.in()) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    FaultRule fired = *it;
    if (it->times != kForever && --it->times <= 0) faults_.erase(it);
    // The copy is taken before the erase, so the returned rule stays valid.
    return fired;
  }
  return std::nullopt;
}

ControlResult ModuleModel::serveStandard(const ControlSetup& setup, std::span<std::uint8_t> data) {
  ControlResult r;
  // Standard OUT requests change nothing; they report as many bytes as both the request and the
  // buffer allow.
  if (!setup.in()) {
    // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE...: accepted.
    r.actual = std::min<std::size_t>(setup.length, data.size());
    return r;
  }
  std::vector<std::uint8_t> reply;
  switch (setup.request) {
    case kStdGetStatus: reply = {0, 0}; break;
    case kStdGetConfiguration: reply = {1}; break;
    case kStdGetDescriptor: {
      // wValue carries the descriptor type in its high byte and the index in its low byte; the
      // configuration descriptor is answered only for index 0.
      const auto type = static_cast<std::uint8_t>(setup.value >> 8);
      const auto index = static_cast<std::uint8_t>(setup.value & 0xFF);
      if (type == kDescDevice) {
        reply = deviceDescriptor();
      } else if (type == kDescConfig && index == 0) {
        reply = configDescriptor();
      } else if (type == kDescString && stringsReadable_) {
        reply = stringDescriptor(index);
      }
      break;
    }
    default: break;
  }
  // Unknown requests and types, unreadable strings and unmatched string indexes all end here as a
  // stall.
  if (reply.empty()) {
    r.status = Xfer::Stall;
    return r;
  }
  r.actual = copyOut(data, setup.length, reply);
  return r;
}

ControlResult ModuleModel::serveVendor(const ControlSetup& setup, std::span<std::uint8_t> data) {
  ControlResult r;
  // The low byte of wValue is the new value for the cfg1 and mux OUT requests and the I2C address
  // for both I2C directions.
  const auto byteValue = static_cast<std::uint8_t>(setup.value & 0xFF);
  if (setup.in()) {
    // Precedence for IN requests: a queued scripted reply first, then the word table, then the
    // per-request handlers below.
    auto scripted = scriptedReplies_.find(setup.request);
    if (scripted != scriptedReplies_.end() && !scripted->second.empty()) {
      const auto bytes = std::move(scripted->second.front());
      scripted->second.pop_front();
      r.actual = copyOut(data, setup.length, bytes);
      return r;
    }
    if (isWordRequest(setup.request)) {
      const std::uint32_t w = words_[setup.request];
      // Sent little-endian and cut to the asked length; e.g. packet length 4096 (0x1000) gives
      // {00, 10, 00, 00}, or {00, 10} for a 2-byte request.
      const std::uint8_t le[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                  static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
      r.actual = copyOut(data, setup.length, le);
      return r;
    }
    switch (setup.request) {
      case vr::kI2cStat: {
        // A queued entry wins over the default; an empty queued entry leaves status empty, so the
        // request succeeds with 0 bytes.
        std::optional<std::uint8_t> status = defaultStatus_;
        if (!statusQueue_.empty()) {
          status = statusQueue_.front().status;
          statusQueue_.pop_front();
        }
        if (status) {
          const std::uint8_t b[1] = {*status};
          r.actual = copyOut(data, setup.length, b);
        }
        return r;
      }
      case vr::kRwI2c:
      case vr::kRwI2cExt:
        return serveI2cRead(setup, data);
      case vr::kCamCfg1: {
        const std::uint8_t b[1] = {cfg1_};
        r.actual = copyOut(data, setup.length, b);
        return r;
      }
      case vr::kMux: {
        // A reply set by setMuxReply() masks the channel actually selected, which muxChannel()
        // still reports.
        const std::uint8_t b[1] = {muxReply_.value_or(mux_)};
        r.actual = copyOut(data, setup.length, b);
        return r;
      }
      default:
        r.status = Xfer::Stall;
        return r;
    }
  }

  const std::size_t offered = std::min<std::size_t>(setup.length, data.size());
  switch (setup.request) {
    case vr::kRwI2c:
    case vr::kRwI2cExt:
      // Only the offered bytes reach the I2C write, so the register contents never include buffer
      // bytes beyond setup.length.
      return serveI2cWrite(setup, data.first(offered));
    case vr::kCamCfg1:
      cfg1_ = byteValue;
      break;
    case vr::kMux:
      mux_ = byteValue;
      break;
    default:
      if (!isAcceptedOutRequest(setup.request)) {
        r.status = Xfer::Stall;
        return r;
      }
      break;
  }
  r.actual = offered;
  return r;
}

// Always succeeds with the full asked length; e.g. current register 0x10 holding {1,2}, 0x11
// holding {3}, 0x12 unset, length 5 reads {1,2,3,0,0}. The read leaves the current register where
// it was. reg is unsigned, so the walk stops after 0xFF rather than wrapping to 0.
ControlResult ModuleModel::serveI2cRead(const ControlSetup& setup, std::span<std::uint8_t> data) {
  // Reads start at the address's current register and run on through the
  // following registers (auto-increment), as far as they hold bytes; the
  // rest of the reply is zero.
  const auto address = static_cast<std::uint8_t>(setup.value & 0xFF);
  const std::size_t want = std::min<std::size_t>(setup.length, data.size());
  std::fill_n(data.begin(), want, std::uint8_t{0});
  std::size_t filled = 0;
  auto cur = currentRegister_.find(address);
  auto regs = registers_.find(address);
  // With no register selected yet, or no registers stored for the address, the reply stays all
  // zeros.
  if (cur != currentRegister_.end() && regs != registers_.end()) {
    unsigned reg = cur->second;
    while (filled < want && reg <= 0xFF) {
      auto it = regs->second.find(static_cast<std::uint8_t>(reg));
      if (it == regs->second.end() || it->second.empty()) break;
      filled += copyOut(data.subspan(filled), want - filled, it->second);
      ++reg;
    }
  }
  return ControlResult{Xfer::Ok, want};
}

// The first payload byte selects the current register. A one-byte write is logged as a command,
// except in fast mode. A longer write replaces that register's contents with the remaining bytes.
// An empty payload changes nothing and reports 0 bytes.
ControlResult ModuleModel::serveI2cWrite(const ControlSetup& setup, std::span<const std::uint8_t> payload) {
  const auto address = static_cast<std::uint8_t>(setup.value & 0xFF);
  if (!payload.empty()) {
    const std::uint8_t reg = payload[0];
    currentRegister_[address] = reg;
    if (payload.size() == 1) {
      if (!fast_) commands_.push_back(I2cCommand{address, reg, setup.request});
    } else {
      registers_[address][reg].assign(payload.begin() + 1, payload.end());
    }
  }
  return ControlResult{Xfer::Ok, payload.size()};
}

// ---- I2C and micro-controller state --------------------------------------------------

void ModuleModel::setRegister(std::uint8_t address, std::uint8_t reg, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  registers_[address][reg] = std::move(bytes);
}

void ModuleModel::setRegister8(std::uint8_t address, std::uint8_t reg, std::uint8_t value) {
  setRegister(address, reg, {value});
}

void ModuleModel::setRegister16(std::uint8_t address, std::uint8_t reg, std::uint16_t value) {
  // Most significant byte first, e.g. 0x1234 stores {0x12, 0x34}; serveI2cRead() returns bytes in
  // this stored order.
  setRegister(address, reg, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

void ModuleModel::setRegister32(std::uint8_t address, std::uint8_t reg, std::uint32_t value) {
  setRegister(address, reg,
              {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

std::optional<std::vector<std::uint8_t>> ModuleModel::registerBytes(std::uint8_t address,
                                                                    std::uint8_t reg) const {
  std::lock_guard lock(mutex_);
  auto a = registers_.find(address);
  if (a == registers_.end()) return std::nullopt;
  auto r = a->second.find(reg);
  if (r == a->second.end()) return std::nullopt;
  return r->second;
}

std::optional<std::uint8_t> ModuleModel::currentRegister(std::uint8_t address) const {
  std::lock_guard lock(mutex_);
  auto it = currentRegister_.find(address);
  if (it == currentRegister_.end()) return std::nullopt;
  return it->second;
}

std::vector<I2cCommand> ModuleModel::i2cCommands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void ModuleModel::queueI2cStatus(std::initializer_list<std::uint8_t> statuses) {
  std::lock_guard lock(mutex_);
  for (auto s : statuses) statusQueue_.push_back(StatusEntry{s});
}

void ModuleModel::queueI2cStatusEmptyReply() {
  std::lock_guard lock(mutex_);
  statusQueue_.push_back(StatusEntry{std::nullopt});
}

void ModuleModel::setDefaultI2cStatus(std::uint8_t status) {
  std::lock_guard lock(mutex_);
  defaultStatus_ = status;
}

std::size_t ModuleModel::pendingI2cStatuses() const {
  std::lock_guard lock(mutex_);
  return statusQueue_.size();
}

std::uint8_t ModuleModel::muxChannel() const {
  std::lock_guard lock(mutex_);
  return mux_;
}

void ModuleModel::setMuxReply(std::optional<std::uint8_t> reply) {
  std::lock_guard lock(mutex_);
  muxReply_ = reply;
}

std::uint8_t ModuleModel::cfg1() const {
  std::lock_guard lock(mutex_);
  return cfg1_;
}

void ModuleModel::setCfg1(std::uint8_t value) {
  std::lock_guard lock(mutex_);
  cfg1_ = value;
}

void ModuleModel::setWord(std::uint8_t request, std::uint32_t value) {
  // Checked before locking; requests outside the word set are dropped, which keeps words_ limited
  // to the keys the constructor seeded.
  if (!isWordRequest(request)) return;
  std::lock_guard lock(mutex_);
  words_[request] = value;
}

std::uint32_t ModuleModel::word(std::uint8_t request) const {
  std::lock_guard lock(mutex_);
  auto it = words_.find(request);
  // Unknown requests read as 0 rather than inserting a key.
  return it == words_.end() ? 0 : it->second;
}

void ModuleModel::queueInReply(std::uint8_t request, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  scriptedReplies_[request].push_back(std::move(bytes));
}

// ---- fault injection -------------------------------------------------------------------

void ModuleModel::addFault(const FaultRule& rule) {
  // A rule with times 0 could never fire, so it is not stored.
  if (rule.times == 0) return;
  std::lock_guard lock(mutex_);
  faults_.push_back(rule);
}

// Leaves request and direction unset, so the rule matches any vendor request in either direction.
void ModuleModel::failNext(Fault fault, int count) {
  FaultRule rule;
  rule.fault = fault;
  rule.times = count;
  addFault(rule);
}

void ModuleModel::failRequest(std::uint8_t request, Fault fault, int count) {
  FaultRule rule;
  rule.fault = fault;
  rule.request = request;
  rule.times = count;
  addFault(rule);
}

void ModuleModel::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// ---- traffic log -----------------------------------------------------------------------

std::vector<LoggedControl> ModuleModel::controlLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedControl> ModuleModel::vendorLog() const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedControl> out;
  for (const auto& e : log_) {
    if (e.vendor()) out.push_back(e);
  }
  return out;
}

std::size_t ModuleModel::controlCount() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

// nextSeq_ is not reset, so seq numbers keep counting across a clear.
void ModuleModel::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
  commands_.clear();
}

// ---- bulk stream -----------------------------------------------------------------------

std::uint64_t ModuleModel::streamAvailable() const {
  // Off means nothing is readable; with a limit, the remainder is clamped at 0, e.g. limit 1000 at
  // offset 600 leaves 400, at offset 1200 leaves 0.
  if (!streaming_) return 0;
  if (!streamLimit_) return kUnlimited;
  return *streamLimit_ > streamOffset_ ? *streamLimit_ - streamOffset_ : 0;
}

// Requires the mutex. Unplugged counts as ready because bulkRead() then answers NoDevice, not
// NoData; any queued step, even an error, also counts.
bool ModuleModel::bulkReadyLocked() const {
  return !plugged_ || !bulkSteps_.empty() || streamAvailable() > 0;
}

BulkResult ModuleModel::bulkRead(std::uint8_t endpoint, std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  BulkResult r;
  // The offset is captured before any bytes are delivered, so it names the first byte of this
  // read.
  r.offset = streamOffset_;
  if (!plugged_) {
    r.status = Xfer::NoDevice;
    ++bulkReads_;
    return r;
  }
  if (endpoint != kBulkInEndpoint) {
    r.status = Xfer::Stall;
    ++bulkReads_;
    return r;
  }

  std::uint64_t limit = out.size();
  // A queued step takes the place of the chunk cap: setBulkMaxChunk() applies only to unscripted
  // reads.
  if (!bulkSteps_.empty()) {
    const BulkStep step = bulkSteps_.front();
    bulkSteps_.pop_front();
    if (step.kind == BulkStep::Kind::Error) {
      r.status = step.error;
      ++bulkReads_;
      return r;
    }
    limit = std::min<std::uint64_t>(limit, step.bytes);
    // A Timeout step still delivers its partial bytes, with a Timeout status.
    if (step.kind == BulkStep::Kind::Timeout) r.status = Xfer::Timeout;
  } else {
    if (streamAvailable() == 0) {
      r.status = Xfer::NoData;
      // The only path that does not count as a read in bulkReadCount().
      return r;
    }
    if (maxChunk_ > 0) limit = std::min<std::uint64_t>(limit, maxChunk_);
  }
  // Even a scripted chunk is capped by the stream's availability, so with streaming off it
  // delivers 0 bytes with status Ok. E.g. a 16384-byte buffer, chunk cap 4096 and 1000 bytes left
  // delivers 1000.
  limit = std::min(limit, streamAvailable());
  r.length = static_cast<std::size_t>(limit);
  fillStreamLocked(streamOffset_, out.first(r.length));
  streamOffset_ += r.length;
  ++bulkReads_;
  return r;
}

bool ModuleModel::waitBulkReady(std::chrono::microseconds timeout) const {
  std::unique_lock lock(mutex_);
  ++bulkWaiters_;
  // Waiters are counted while parked; wait_for with the predicate returns the predicate's value
  // when it wakes or times out.
  const bool ready = bulkCv_.wait_for(lock, timeout, [this] { return bulkReadyLocked(); });
  --bulkWaiters_;
  return ready;
}

int ModuleModel::bulkWaiters() const {
  std::lock_guard lock(mutex_);
  return bulkWaiters_;
}

void ModuleModel::setStreaming(bool on) {
  {
    std::lock_guard lock(mutex_);
    streaming_ = on;
  }
  // Notified after the lock is released, so woken waiters can take the mutex at once and re-check
  // readiness.
  bulkCv_.notify_all();
}

void ModuleModel::setStreamLimit(std::optional<std::uint64_t> limit) {
  {
    std::lock_guard lock(mutex_);
    streamLimit_ = limit;
  }
  bulkCv_.notify_all();
}

void ModuleModel::setBulkMaxChunk(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  maxChunk_ = bytes;
}

void ModuleModel::queueBulk(BulkStep step) {
  {
    std::lock_guard lock(mutex_);
    bulkSteps_.push_back(step);
  }
  bulkCv_.notify_all();
}

std::uint64_t ModuleModel::streamOffset() const {
  std::lock_guard lock(mutex_);
  return streamOffset_;
}

std::uint64_t ModuleModel::bulkReadCount() const {
  std::lock_guard lock(mutex_);
  return bulkReads_;
}

std::uint8_t ModuleModel::patternByte(std::uint32_t seed, std::uint64_t offset) {
  // Byte offset/8 selects the stream word and offset%8 the byte within it, low byte first; e.g.
  // offset 13 is bits 40..47 of word 1.
  return static_cast<std::uint8_t>(streamWord(seed, offset / 8) >> (8 * (offset % 8)));
}

// Computes each word once for up to 8 bytes; the first word may start mid-word. E.g. offset 5, 10
// bytes takes bytes 5..7 of word 0, then bytes 0..6 of word 1.
void ModuleModel::fillPattern(std::uint32_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint64_t pos = offset + i;
    std::uint64_t w = streamWord(seed, pos / 8) >> (8 * (pos % 8));
    for (unsigned b = static_cast<unsigned>(pos % 8); b < 8 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<std::uint8_t>(w);
      w >>= 8;
    }
  }
}

std::optional<std::size_t> ModuleModel::firstMismatch(std::uint32_t seed, std::uint64_t offset,
                                                      std::span<const std::uint8_t> data) {
  // Compares in 512-byte blocks with memcmp and scans a block byte by byte only once it differs;
  // empty data returns empty.
  std::uint8_t expected[512];
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(sizeof expected, data.size() - done);
    fillPattern(seed, offset + done, std::span<std::uint8_t>(expected, n));
    if (std::memcmp(expected, data.data() + done, n) != 0) {
      for (std::size_t k = 0; k < n; ++k) {
        if (expected[k] != data[done + k]) return done + k;
      }
    }
    done += n;
  }
  return std::nullopt;
}

bool ModuleModel::matchesStream(std::uint64_t offset, std::span<const std::uint8_t> data) const {
  {
    std::lock_guard lock(mutex_);
    // In fast mode the expected bytes come from the premade pattern under the lock, since they
    // repeat every kPremadePeriod bytes; otherwise the computed pattern is compared without
    // locking, as seed_ is const.
    if (fast_) {
      std::uint8_t expected[512];
      for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(sizeof expected, data.size() - done);
        fillStreamLocked(offset + done, std::span<std::uint8_t>(expected, n));
        if (std::memcmp(expected, data.data() + done, n) != 0) return false;
        done += n;
      }
      return true;
    }
  }
  return !firstMismatch(seed_, offset, data).has_value();
}

// ---- fast mode ---------------------------------------------------------------------

void ModuleModel::setFastMode(bool on) {
  // The pattern is built before locking so the 64 KiB fill does not hold up other threads; a
  // pattern made while one already exists is discarded. Switching off keeps premade_.
  std::unique_ptr<std::uint8_t[]> made;
  if (on) {
    made = std::make_unique<std::uint8_t[]>(kPremadePeriod);
    fillPattern(seed_, 0, std::span<std::uint8_t>(made.get(), kPremadePeriod));
  }
  std::lock_guard lock(mutex_);
  // The pattern stays once made: a read never finds it missing.
  if (on && !premade_) premade_ = std::move(made);
  fast_ = on;
}

bool ModuleModel::fastMode() const {
  std::lock_guard lock(mutex_);
  return fast_;
}

void ModuleModel::fillStreamLocked(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!fast_) {
    fillPattern(seed_, offset, out);
    return;
  }
  // Wraps at the period boundary; e.g. offset 65530 and 10 bytes copies the last 6 pattern bytes,
  // then the first 4.
  std::size_t pos = static_cast<std::size_t>(offset % kPremadePeriod);
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(out.size() - done, kPremadePeriod - pos);
    std::memcpy(out.data() + done, premade_.get() + pos, n);
    done += n;
    pos = 0;
  }
}

// ---- presence ----------------------------------------------------------------------

void ModuleModel::unplug() {
  {
    std::lock_guard lock(mutex_);
    plugged_ = false;
  }
  // Unplugging makes bulkReadyLocked() true, so waiters wake and their next read sees NoDevice.
  bulkCv_.notify_all();
}

void ModuleModel::replug() {
  {
    std::lock_guard lock(mutex_);
    plugged_ = true;
  }
  bulkCv_.notify_all();
}

bool ModuleModel::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

// ---- StreamVerifier -------------------------------------------------------------------

bool StreamVerifier::feed(std::span<const std::uint8_t> chunk) {
  // The first error is sticky: later chunks are rejected without being checked.
  if (!error_.empty()) return false;
  if (auto bad = ModuleModel::firstMismatch(seed_, offset_, chunk)) {
    std::ostringstream os;
    os << "stream byte at offset " << (offset_ + *bad) << " is 0x" << std::hex
       << static_cast<unsigned>(chunk[*bad]) << ", expected 0x"
       << static_cast<unsigned>(ModuleModel::patternByte(seed_, offset_ + *bad));
    // After a mismatch the offset is not advanced past the chunk.
    error_ = os.str();
    return false;
  }
  offset_ += chunk.size();
  return true;
}

}  // namespace emu
