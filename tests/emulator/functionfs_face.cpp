#include "functionfs_face.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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

// Linux native AIO writes to one file, through the raw system calls (the C
// library has no wrappers). FunctionFS copies a write's data when it is
// submitted and queues it as a USB request of its own; the requests of an
// endpoint complete in the order they were queued.
class AioWrites {
 public:
  struct Slot {
    std::vector<std::uint8_t> data;
    std::size_t length = 0;     // bytes of data to write
    std::uint64_t offset = 0;   // their stream offset
    bool busy = false;          // submitted, not yet reaped
    iocb control{};
  };

  AioWrites() = default;
  ~AioWrites() {
    // Destroying the context cancels what is still queued and waits for it.
    if (context_ != 0) ::syscall(SYS_io_destroy, context_);
  }
  AioWrites(const AioWrites&) = delete;
  AioWrites& operator=(const AioWrites&) = delete;

  // False when the kernel offers no native AIO (errno tells why).
  bool setUp(std::size_t depth, std::size_t chunk) {
    if (::syscall(SYS_io_setup, static_cast<unsigned>(depth), &context_) != 0) {
      context_ = 0;
      return false;
    }
    slots_.resize(depth);
    for (Slot& slot : slots_) slot.data.resize(chunk);
    events_.resize(depth);
    return true;
  }

  std::size_t inFlight() const { return inFlight_; }

  Slot* freeSlot() {
    for (Slot& slot : slots_) {
      if (!slot.busy) return &slot;
    }
    return nullptr;
  }

  // Queues slot.length bytes of the slot; 0, or the errno of the refusal.
  int submit(int fd, Slot& slot) {
    slot.control = iocb{};
    slot.control.aio_data = reinterpret_cast<std::uintptr_t>(&slot);
    slot.control.aio_lio_opcode = IOCB_CMD_PWRITE;
    slot.control.aio_fildes = static_cast<std::uint32_t>(fd);
    slot.control.aio_buf = reinterpret_cast<std::uintptr_t>(slot.data.data());
    slot.control.aio_nbytes = slot.length;
    iocb* list[1] = {&slot.control};
    if (::syscall(SYS_io_submit, context_, 1L, list) != 1) return errno != 0 ? errno : EIO;
    slot.busy = true;
    ++inFlight_;
    return 0;
  }

  // Asks the kernel to cancel every queued write; each still completes (with
  // an error) through reap().
  void cancelAll() {
    for (Slot& slot : slots_) {
      io_event ignored{};
      if (slot.busy) ::syscall(SYS_io_cancel, context_, &slot.control, &ignored);
    }
  }

  // Waits up to `timeout` (less on a signal) for at least one completion and
  // hands each to done(slot, result): the bytes written, or -errno.
  template <class Done>
  void reap(std::chrono::milliseconds timeout, Done&& done) {
    std::vector<io_event>& events = events_;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const long n = ::syscall(SYS_io_getevents, context_, 1L, static_cast<long>(events.size()), events.data(), &limit);
    for (long i = 0; i < n; ++i) {
      Slot& slot = *reinterpret_cast<Slot*>(static_cast<std::uintptr_t>(events[static_cast<std::size_t>(i)].data));
      slot.busy = false;
      --inFlight_;
      done(slot, static_cast<long>(events[static_cast<std::size_t>(i)].res));
    }
  }

 private:
  aio_context_t context_ = 0;
  std::vector<Slot> slots_;
  std::vector<io_event> events_;
  std::size_t inFlight_ = 0;
};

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
    stream_ = std::thread([this] {
      if (options_.streamWritesInFlight > 1) {
        streamLoopQueued();
      } else {
        streamLoop();
      }
      streamEnded();
    });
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

    if (!openStreamEndpoint()) continue;

    if (have == 0) {
      const BulkResult r = model_->bulkRead(kBulkInEndpoint, chunk);
      if (r.length > 0) {
        have = r.length;
        sent = 0;
        offset = r.offset;
      } else {
        awaitStream(r.status);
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
    afterWriteFailure(error);
  }
}

void FunctionFsDevice::awaitStream(Xfer status) {
  if (status == Xfer::NoData) {
    model_->waitBulkReady(std::chrono::duration_cast<std::chrono::microseconds>(kStreamPoll));
  } else if (status == Xfer::Stall) {
    // Reading an IN endpoint's file halts the endpoint.
    std::uint8_t byte = 0;
    if (::read(ep1_, &byte, 1) < 0 && errno == EBADMSG) bump(&FunctionFsCounters::endpointHalts);
  } else {
    // Nothing a device could send now (the model unplugged, a scripted
    // failure): look again later.
    backOff();
  }
}

void FunctionFsDevice::backOff() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kBackOff, [this] { return stopping_ || paused_; });
}

bool FunctionFsDevice::openStreamEndpoint() {
  if (ep1_ >= 0) return true;
  ep1_ = ::open((mountPoint_ + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
  if (ep1_ >= 0) return true;
  backOff();
  return false;
}

void FunctionFsDevice::afterWriteFailure(int error) {
  // A signal (pause, stop) or the endpoint going away under a queued write
  // (ESHUTDOWN, ECONNRESET) is part of the stream's life; anything else
  // reopens the file after a pause.
  if (error == EINTR || error == ESHUTDOWN || error == ECONNRESET || error == EAGAIN) return;
  ::close(ep1_);
  ep1_ = -1;
  backOff();
}

void FunctionFsDevice::streamLoopQueued() {
  AioWrites aio;
  if (!aio.setUp(options_.streamWritesInFlight, options_.streamChunk)) {
    streamLoop();  // no native AIO here: one write at a time after all
    return;
  }
  // A write that ended short of its chunk is a break; the bytes it reports
  // reached the host, a failed or cancelled one may have sent any part.
  const auto completed = [this](const AioWrites::Slot& slot, long result) {
    if (result >= 0 && static_cast<std::size_t>(result) >= slot.length) {
      bump(&FunctionFsCounters::streamBytes, slot.length);
      return;
    }
    dropChunk(slot.offset + static_cast<std::uint64_t>(std::max(result, 0L)), slot.offset + slot.length);
    if (result < 0) afterWriteFailure(static_cast<int>(-result));
  };

  for (;;) {
    bool run = false;
    {
      std::unique_lock lock(mutex_);
      run = !stopping_ && streamShouldRun();
      if (!run && aio.inFlight() == 0) {
        if (stopping_) break;
        streamIdle_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return stopping_ || streamShouldRun(); });
        continue;
      }
      if (run) streamIdle_ = false;
    }
    if (!run) {
      aio.cancelAll();
      aio.reap(kStreamPoll, completed);
      continue;
    }

    if (!openStreamEndpoint()) continue;

    // Fill every free slot with the model's next chunk, in stream order.
    while (AioWrites::Slot* slot = aio.freeSlot()) {
      const BulkResult r = model_->bulkRead(kBulkInEndpoint, slot->data);
      if (r.length == 0) {
        if (aio.inFlight() == 0) awaitStream(r.status);
        break;
      }
      slot->length = r.length;
      slot->offset = r.offset;
      const int error = aio.submit(ep1_, *slot);
      if (error != 0) {
        dropChunk(r.offset, r.offset + r.length);
        afterWriteFailure(error);
        break;
      }
    }
    if (aio.inFlight() > 0) aio.reap(kStreamPoll, completed);
  }
}

void FunctionFsDevice::streamEnded() {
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
