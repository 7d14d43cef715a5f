#include "functionfs_face.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace emu {

namespace {

using namespace std::chrono_literals;

constexpr int kWakeSignal = SIGUSR2;

// Largest data stage of a control transfer (wLength is 16 bits).
constexpr std::size_t kMaxControlData = 0xFFFF;

// Back-off after a failure that waiting will not cure at once, so that a
// persistent one cannot make a thread spin.
constexpr auto kBackOff = 20ms;
// How often an unanswered IN request is checked for the host having moved on.
constexpr auto kHoldPoll = 5ms;
// Longest wait for the model's stream before the stream thread looks at its
// state again.
constexpr auto kStreamPoll = 50ms;

void onWakeSignal(int) {}

// The handler does nothing; it exists so that the signal interrupts a
// blocking FunctionFS call (EINTR) instead of ending the process.
void installWakeHandler() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = onWakeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    if (sigaction(kWakeSignal, &action, nullptr) != 0) failure = errno;
  });
  if (failure != 0) throw std::system_error(failure, std::generic_category(), "sigaction");
}

// The function's descriptors as FunctionFS takes them: the v2 header, the
// descriptor counts per speed, then one interface with its bulk IN endpoint
// for full speed and again for high speed.
struct __attribute__((packed)) SpeedDescriptors {
  usb_interface_descriptor interface;
  usb_endpoint_descriptor_no_audio bulkIn;
};

struct __attribute__((packed)) FunctionDescriptors {
  usb_functionfs_descs_head_v2 header;
  __le32 fsCount;
  __le32 hsCount;
  SpeedDescriptors fs;
  SpeedDescriptors hs;
};

SpeedDescriptors speedDescriptors(std::uint16_t maxPacket) {
  SpeedDescriptors d{};
  d.interface.bLength = USB_DT_INTERFACE_SIZE;
  d.interface.bDescriptorType = USB_DT_INTERFACE;
  d.interface.bInterfaceNumber = 0;
  d.interface.bAlternateSetting = 0;
  d.interface.bNumEndpoints = 1;
  d.interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
  d.interface.bInterfaceSubClass = 0;
  d.interface.bInterfaceProtocol = 0;
  d.interface.iInterface = 0;
  d.bulkIn.bLength = USB_DT_ENDPOINT_SIZE;
  d.bulkIn.bDescriptorType = USB_DT_ENDPOINT;
  d.bulkIn.bEndpointAddress = kBulkInEndpoint;
  d.bulkIn.bmAttributes = USB_ENDPOINT_XFER_BULK;
  d.bulkIn.wMaxPacketSize = htole16(maxPacket);
  d.bulkIn.bInterval = 0;
  return d;
}

FunctionDescriptors functionDescriptors() {
  static_assert(sizeof(SpeedDescriptors) == USB_DT_INTERFACE_SIZE + USB_DT_ENDPOINT_SIZE);
  FunctionDescriptors d{};
  d.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  d.header.length = htole32(sizeof d);
  // Requests to the device itself (the module's vendor requests) reach the
  // function too, also before the host has chosen a configuration.
  d.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP |
                           FUNCTIONFS_CONFIG0_SETUP);
  d.fsCount = htole32(2);
  d.hsCount = htole32(2);
  d.fs = speedDescriptors(64);
  d.hs = speedDescriptors(512);
  return d;
}

// The interface names no string, so the table is empty.
usb_functionfs_strings_head functionStrings() {
  usb_functionfs_strings_head s{};
  s.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
  s.length = htole32(sizeof s);
  s.str_count = htole32(0);
  s.lang_count = htole32(0);
  return s;
}

void writeWhole(int fd, const void* data, std::size_t size, const char* what) {
  const ssize_t n = ::write(fd, data, size);
  if (n < 0) throw std::system_error(errno, std::generic_category(), what);
  if (static_cast<std::size_t>(n) != size) throw std::runtime_error(std::string(what) + ": short write");
}

void writeAttribute(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  if (n < 0) throw std::system_error(error, std::generic_category(), "write " + path);
}

}  // namespace

// ---- life cycle ----------------------------------------------------------------

FunctionFsDevice::FunctionFsDevice(std::shared_ptr<ModuleModel> model, std::string mountPoint,
                                   FunctionFsOptions options)
    : model_(std::move(model)), mountPoint_(std::move(mountPoint)), options_(options) {
  if (!model_) throw std::invalid_argument("FunctionFsDevice needs a model");
  if (options_.streamChunk == 0 || options_.streamChunk % 512 != 0) {
    throw std::invalid_argument("FunctionFsDevice: the stream chunk must be a multiple of 512");
  }
}

FunctionFsDevice::~FunctionFsDevice() { stop(); }

void FunctionFsDevice::start() {
  if (ep0_ >= 0 || control_.joinable() || stream_.joinable()) {
    throw std::logic_error("FunctionFsDevice already started");
  }
  installWakeHandler();
  pageSize_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  faultPage_ = ::mmap(nullptr, pageSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (faultPage_ == MAP_FAILED) {
    faultPage_ = nullptr;
    throw std::system_error(errno, std::generic_category(), "mmap");
  }
  controlBuffer_.assign(kMaxControlData, 0);

  const std::string ep0Path = mountPoint_ + "/ep0";
  ep0_ = ::open(ep0Path.c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_ < 0) {
    const int error = errno;
    stop();
    throw std::system_error(error, std::generic_category(), "open " + ep0Path);
  }
  try {
    const FunctionDescriptors descriptors = functionDescriptors();
    writeWhole(ep0_, &descriptors, sizeof descriptors, "FunctionFS descriptors");
    const usb_functionfs_strings_head strings = functionStrings();
    writeWhole(ep0_, &strings, sizeof strings, "FunctionFS strings");
  } catch (...) {
    stop();
    throw;
  }

  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    paused_ = false;
    streamIdle_ = true;
    link_ = Link::Unbound;
    controlRunning_ = true;
    streamRunning_ = true;
  }
  try {
    control_ = std::thread([this] { controlLoop(); });
    stream_ = std::thread([this] { streamLoop(); });
  } catch (...) {
    {
      // stop() waits for the loops that run; one that never started is not.
      std::lock_guard lock(mutex_);
      if (!control_.joinable()) controlRunning_ = false;
      if (!stream_.joinable()) streamRunning_ = false;
    }
    stop();
    throw;
  }
}

void FunctionFsDevice::wake(std::thread& t) {
  if (t.joinable()) pthread_kill(t.native_handle(), kWakeSignal);
}

void FunctionFsDevice::stop() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    // A signal that arrives just before a thread blocks is lost: repeat it
    // until both threads are gone.
    while (controlRunning_ || streamRunning_) {
      const bool control = controlRunning_;
      const bool stream = streamRunning_;
      lock.unlock();
      if (control) wake(control_);
      if (stream) wake(stream_);
      lock.lock();
      changed_.wait_for(lock, 10ms, [this] { return !controlRunning_ && !streamRunning_; });
    }
  }
  if (control_.joinable()) control_.join();
  if (stream_.joinable()) stream_.join();
  if (ep1_ >= 0) {
    ::close(ep1_);
    ep1_ = -1;
  }
  if (ep0_ >= 0) {
    ::close(ep0_);
    ep0_ = -1;
  }
  if (faultPage_ != nullptr) {
    ::munmap(faultPage_, pageSize_);
    faultPage_ = nullptr;
  }
  std::lock_guard lock(mutex_);
  link_ = Link::Unbound;
  changed_.notify_all();
}

// ---- state -----------------------------------------------------------------------

bool FunctionFsDevice::bound() const {
  std::lock_guard lock(mutex_);
  return link_ != Link::Unbound;
}

bool FunctionFsDevice::enabled() const {
  std::lock_guard lock(mutex_);
  return link_ == Link::Enabled;
}

bool FunctionFsDevice::waitEnabled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return link_ == Link::Enabled; });
}

bool FunctionFsDevice::waitUnbound(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return link_ == Link::Unbound; });
}

FunctionFsCounters FunctionFsDevice::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::vector<StreamBreak> FunctionFsDevice::streamBreaks() const {
  std::lock_guard lock(mutex_);
  return breaks_;
}

void FunctionFsDevice::bump(std::uint64_t FunctionFsCounters::*field, std::uint64_t by) {
  std::lock_guard lock(mutex_);
  counters_.*field += by;
}

// ---- control endpoint ------------------------------------------------------------

void FunctionFsDevice::controlLoop() {
  usb_functionfs_event events[4];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    const ssize_t n = ::read(ep0_, events, sizeof events);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN) continue;
      if (error == EIDRM) {
        // A request held unanswered was cancelled by a newer event.
        bump(&FunctionFsCounters::cancelledSetups);
        continue;
      }
      bump(&FunctionFsCounters::ep0Errors);
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kBackOff, [this] { return stopping_; });
      continue;
    }
    const std::size_t count = static_cast<std::size_t>(n) / sizeof events[0];
    for (std::size_t i = 0; i < count; ++i) {
      const usb_functionfs_event& event = events[i];
      if (event.type == FUNCTIONFS_SETUP) {
        handleSetup(&event.u.setup);
        continue;
      }
      std::lock_guard lock(mutex_);
      switch (event.type) {
        case FUNCTIONFS_BIND:
          ++counters_.binds;
          link_ = Link::Bound;
          break;
        case FUNCTIONFS_UNBIND:
          ++counters_.unbinds;
          link_ = Link::Unbound;
          break;
        case FUNCTIONFS_ENABLE:
          ++counters_.enables;
          link_ = Link::Enabled;
          break;
        case FUNCTIONFS_DISABLE:
          ++counters_.disables;
          if (link_ == Link::Enabled) link_ = Link::Bound;
          break;
        case FUNCTIONFS_SUSPEND:
          ++counters_.suspends;
          break;
        case FUNCTIONFS_RESUME:
          ++counters_.resumes;
          break;
        default:
          break;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  controlRunning_ = false;
  changed_.notify_all();
}

// FunctionFS answers the pending request by the direction of the next ep0
// call: in the request's direction it moves the data stage (or, without
// data, completes the status stage); against it, it stalls. EIDRM means the
// host gave up on the request and a newer event replaced it.
void FunctionFsDevice::handleSetup(const void* raw) {
  usb_ctrlrequest request;
  std::memcpy(&request, raw, sizeof request);
  ControlSetup setup;
  setup.requestType = request.bRequestType;
  setup.request = request.bRequest;
  setup.value = le16toh(request.wValue);
  setup.index = le16toh(request.wIndex);
  setup.length = le16toh(request.wLength);
  bump(&FunctionFsCounters::setups);

  std::uint8_t* buffer = controlBuffer_.data();
  const std::span<std::uint8_t> data(buffer, setup.length);

  auto outcome = [this](ssize_t r) {
    if (r >= 0) return;
    if (errno == EIDRM) {
      bump(&FunctionFsCounters::cancelledSetups);
    } else if (errno == EL2HLT) {
      bump(&FunctionFsCounters::stalls);
    } else if (errno != EINTR) {
      bump(&FunctionFsCounters::ep0Errors);
    }
  };
  auto stall = [&](bool in) {
    std::uint8_t byte = 0;
    outcome(in ? ::read(ep0_, &byte, 1) : ::write(ep0_, &byte, 1));
  };
  auto unanswered = [](Xfer status) { return status == Xfer::Timeout || status == Xfer::NoDevice; };

  if (setup.in()) {
    const ControlResult result = model_->control(setup, data);
    if (result.status == Xfer::Ok) {
      outcome(::write(ep0_, buffer, result.actual));
    } else if (unanswered(result.status)) {
      // A reply of 0 bytes cannot be tried without sending it.
      holdUnanswered(true, setup.length > 0);
    } else {
      stall(true);
    }
    return;
  }

  if (setup.length == 0) {
    const ControlResult result = model_->control(setup, {});
    if (result.status == Xfer::Ok) {
      outcome(::read(ep0_, buffer, 0));
    } else if (unanswered(result.status)) {
      holdUnanswered(false, false);
    } else {
      stall(false);
    }
    return;
  }

  // Taking the data stage completes the request on the wire.
  const ssize_t got = ::read(ep0_, buffer, setup.length);
  if (got < 0) {
    outcome(got);
    return;
  }
  const ControlResult result = model_->control(setup, data.first(static_cast<std::size_t>(got)));
  if (result.status != Xfer::Ok || result.actual != static_cast<std::size_t>(got)) {
    bump(&FunctionFsCounters::outcomesAfterData);
  }
}

void FunctionFsDevice::holdUnanswered(bool in, bool canProbe) {
  bump(&FunctionFsCounters::unanswered);
  const auto deadline = std::chrono::steady_clock::now() + options_.unansweredOutHold;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, kHoldPoll, [this] { return stopping_; })) return;
    }
    if (canProbe) {
      // A reply from an inaccessible page: FunctionFS first looks whether a
      // newer event has cancelled the request (EIDRM: the host moved on) and
      // only then copies the reply, which fails (EFAULT) before anything is
      // sent.
      const ssize_t r = ::write(ep0_, faultPage_, 1);
      if (r < 0 && errno == EFAULT) continue;
      if (r < 0 && errno == EIDRM) bump(&FunctionFsCounters::cancelledSetups);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The host has given up by now; a stall it no longer waits for is
      // harmless, and EIDRM if a newer event came.
      std::uint8_t byte = 0;
      const ssize_t r = in ? ::read(ep0_, &byte, 1) : ::write(ep0_, &byte, 1);
      if (r < 0 && errno == EIDRM) bump(&FunctionFsCounters::cancelledSetups);
      return;
    }
  }
}

// ---- bulk stream -------------------------------------------------------------------

bool FunctionFsDevice::streamShouldRun() const { return link_ == Link::Enabled && !paused_; }

void FunctionFsDevice::dropChunk(std::uint64_t from, std::uint64_t to) {
  std::lock_guard lock(mutex_);
  breaks_.push_back(StreamBreak{from, to});
  ++counters_.streamBreaks;
}

void FunctionFsDevice::pauseStream() {
  std::unique_lock lock(mutex_);
  paused_ = true;
  changed_.notify_all();
  // A write in progress ends only on a signal; repeat it, as in stop().
  while (streamRunning_ && !streamIdle_) {
    lock.unlock();
    wake(stream_);
    lock.lock();
    changed_.wait_for(lock, 10ms, [this] { return !streamRunning_ || streamIdle_; });
  }
}

void FunctionFsDevice::resumeStream() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  changed_.notify_all();
}

void FunctionFsDevice::streamLoop() {
  std::vector<std::uint8_t> chunk(options_.streamChunk);
  std::size_t have = 0;  // bytes of the chunk held
  std::size_t sent = 0;  // of which written
  std::uint64_t offset = 0;
  const std::string ep1Path = mountPoint_ + "/ep1";

  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (have > 0 && paused_) {
        breaks_.push_back(StreamBreak{offset + sent, offset + have});
        ++counters_.streamBreaks;
        have = sent = 0;
      }
      if (stopping_) break;
      if (have == 0 && !streamShouldRun()) {
        streamIdle_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return stopping_ || streamShouldRun(); });
        continue;
      }
      streamIdle_ = false;
    }

    if (ep1_ < 0) {
      ep1_ = ::open(ep1Path.c_str(), O_RDWR | O_CLOEXEC);
      if (ep1_ < 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kBackOff, [this] { return stopping_ || paused_; });
        continue;
      }
    }

    if (have == 0) {
      const BulkResult r = model_->bulkRead(kBulkInEndpoint, chunk);
      if (r.length > 0) {
        have = r.length;
        sent = 0;
        offset = r.offset;
      } else if (r.status == Xfer::NoData) {
        model_->waitBulkReady(std::chrono::duration_cast<std::chrono::microseconds>(kStreamPoll));
      } else if (r.status == Xfer::Stall) {
        // Reading an IN endpoint's file halts the endpoint.
        std::uint8_t byte = 0;
        if (::read(ep1_, &byte, 1) < 0 && errno == EBADMSG) bump(&FunctionFsCounters::endpointHalts);
      } else {
        // Nothing a device could send now (the model unplugged, a scripted
        // failure): look again later.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kBackOff, [this] { return stopping_ || paused_; });
      }
      continue;
    }

    const ssize_t n = ::write(ep1_, chunk.data() + sent, have - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      if (sent >= have) {
        bump(&FunctionFsCounters::streamBytes, have);
        have = sent = 0;
      }
      continue;
    }
    // Cut short: by a signal (pause, stop), by the endpoint going away under
    // the queued write (ESHUTDOWN), or worse. Part of the chunk may have
    // reached the host, so it is not sent again.
    const int error = n < 0 ? errno : EIO;
    dropChunk(offset + sent, offset + have);
    have = sent = 0;
    if (error != EINTR && error != ESHUTDOWN && error != ECONNRESET && error != EAGAIN) {
      ::close(ep1_);
      ep1_ = -1;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kBackOff, [this] { return stopping_ || paused_; });
    }
  }

  std::lock_guard lock(mutex_);
  streamRunning_ = false;
  streamIdle_ = true;
  changed_.notify_all();
}

// ---- plugging ------------------------------------------------------------------------

void bindGadget(const std::string& gadgetDir, const std::string& udc) {
  writeAttribute(gadgetDir + "/UDC", udc + "\n");
}

bool unbindGadget(const std::string& gadgetDir) {
  try {
    writeAttribute(gadgetDir + "/UDC", "\n");
  } catch (const std::system_error& e) {
    if (e.code().value() == ENODEV) return false;
    throw;
  }
  return true;
}

}  // namespace emu
