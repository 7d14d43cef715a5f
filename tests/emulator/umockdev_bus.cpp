#include "umockdev_bus.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace emu {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, GObjectUnref>;

// Everything libusb asks for: one URB per bulk transfer, reaping after a
// disconnect.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

constexpr std::size_t kSetupSize = 8;
constexpr std::chrono::microseconds kIdleReapWait{200};

int urbStatusOf(Xfer x) {
  switch (x) {
    case Xfer::Stall: return -EPIPE;
    case Xfer::NoDevice: return -ENODEV;
    case Xfer::IoError: return -EPROTO;
    case Xfer::Overflow: return -EOVERFLOW;
    default: return 0;
  }
}

template <typename T>
T load(const UMockdevIoctlData* d, std::size_t offset) {
  T v{};
  if (offset + sizeof v <= static_cast<std::size_t>(d->data_len)) std::memcpy(&v, d->data + offset, sizeof v);
  return v;
}

template <typename T>
void store(UMockdevIoctlData* d, std::size_t offset, T v) {
  if (offset + sizeof v <= static_cast<std::size_t>(d->data_len)) std::memcpy(d->data + offset, &v, sizeof v);
}

// Fetches the client memory that the pointer at `offset` of `d` points to.
DataRef resolve(UMockdevIoctlData* d, std::size_t offset, std::size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* child = umockdev_ioctl_data_resolve(d, offset, len, &error);
  if (error != nullptr) {
    g_error_free(error);
    if (child != nullptr) g_object_unref(child);
    return nullptr;
  }
  return DataRef(child);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

// The usbfs memory of the bus, shared by its devices. Taken inside a
// device's mutex, never the other way round.
class UsbfsBudget {
 public:
  void setBudget(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    memory_.budget = bytes;
  }

  UsbfsMemory memory() const {
    std::lock_guard lock(mutex_);
    return memory_;
  }

  // Charges `bytes`, or counts a refusal when they do not fit the budget.
  bool charge(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (memory_.budget == 0 || memory_.charged + bytes <= memory_.budget) {
        memory_.charged += bytes;
        return true;
      }
      ++memory_.refused;
    }
    refused_.notify_all();
    return false;
  }

  void giveBack(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    memory_.charged -= std::min(bytes, memory_.charged);
  }

  bool waitForRefusals(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return refused_.wait_for(lock, timeout, [&] { return memory_.refused >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable refused_;
  UsbfsMemory memory_;
};

// One URB between submit and reap. The resolved copies of the URB and its
// buffer are kept so that the reap can write the results back.
struct Urb {
  enum class State {
    Waiting,  // bulk read without data yet, or behind one on its endpoint:
              // asked again at every reap
    Held,     // never completes by itself; only a discard ends it
    Done,     // status and actual length final, ready to be reaped
  };
  DataRef urb;
  DataRef buffer;
  gulong address = 0;  // the URB's address in the client
  std::uint8_t type = 0;
  std::uint8_t endpoint = 0;
  State state = State::Done;
  int status = 0;
  int actual = 0;
  std::size_t charge = 0;  // usbfs memory held until the reap

  bool bulkIn() const { return type == USBDEVFS_URB_TYPE_BULK && (endpoint & 0x80) != 0; }
};

struct ClientState {
  bool counted = false;     // in the open handles: it made a request
  unsigned generation = 0;  // device incarnation the descriptor was opened on
  std::list<Urb> inflight;  // Waiting and Held, in submission order
  std::deque<Urb> done;     // in completion order
};

struct UsbDevice;

// What GLib hands to a device's signal handlers and to the weak references
// on its clients. GLib calls them on umockdev's thread and drops them on
// whichever thread lets go last, ordered only by its own reference counts,
// which ThreadSanitizer cannot see in an uninstrumented GLib. So the watch
// counts its holders itself: the device, each handler and weak reference,
// and each call while it reads the watch; the last to let go frees it,
// after every use by the order of the count's atomics.
class DeviceWatch {
 public:
  explicit DeviceWatch(std::weak_ptr<UsbDevice> device) : device_(std::move(device)) {}
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // One more holder; the caller holds one already.
  DeviceWatch* hold() {
    holders_.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  void release() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  static void releaseClosure(gpointer data, GClosure*) { static_cast<DeviceWatch*>(data)->release(); }

  // The device while it exists. Only a holder may call it.
  std::shared_ptr<UsbDevice> device() {
    hold();
    std::shared_ptr<UsbDevice> dev = device_.lock();
    release();
    return dev;
  }

 private:
  ~DeviceWatch() = default;

  std::weak_ptr<UsbDevice> device_;
  std::atomic<std::size_t> holders_{1};  // the creator's
};

struct Handler {
  UMockdevIoctlBase* base = nullptr;
  gulong ioctlSignal = 0;
  gulong connectSignal = 0;
};

// The emulated usbfs side of one device. Its ioctl handler runs on umockdev's
// own thread; the test thread reads counters and plugs or unplugs it.
struct UsbDevice : std::enable_shared_from_this<UsbDevice> {
  std::shared_ptr<ModuleModel> model;
  std::shared_ptr<UsbfsBudget> usbfs;
  DeviceWatch* watch = nullptr;  // the device's hold on it; made by the bus
  DeviceOptions options;
  std::string syspath;  // /sys/devices/...
  unsigned port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint8_t address = 0;
  bool plugged = true;
  unsigned generation = 0;
  bool kernelBound = false;
  UMockdevIoctlClient* claimOwner = nullptr;
  std::map<UMockdevIoctlClient*, ClientState> clients;
  std::map<UsbfsRequest, std::deque<int>> forcedErrors;  // errno values, one per request
  DeviceCounters counters;

  // Ioctl handlers by device node (a replug may move the device to another
  // address). Owned by the bus; touched only by the test thread.
  std::map<std::string, Handler> handlers;

  std::string devnode() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03u/%03u", options.bus, address);
    return buf;
  }

  std::string description() const {
    std::vector<std::uint8_t> descriptors = model->deviceDescriptor();
    if (options.truncatedDescriptors) {
      descriptors.resize(10);
    } else {
      const auto config = model->configDescriptor();
      descriptors.insert(descriptors.end(), config.begin(), config.end());
    }
    const Identity id = model->identity();
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "P: %s\n"
                  "N: bus/usb/%03u/%03u\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DEVNAME=/dev/bus/usb/%03u/%03u\n"
                  "E: BUSNUM=%03u\n"
                  "E: DEVNUM=%03u\n"
                  "E: PRODUCT=%x/%x/%x\n"
                  "A: busnum=%u\\n\n"
                  "A: devnum=%u\\n\n"
                  "A: speed=%u\\n\n"
                  "A: bConfigurationValue=1\\n\n"
                  "A: idVendor=%04x\\n\n"
                  "A: idProduct=%04x\\n\n"
                  "H: descriptors=",
                  syspath.substr(4).c_str(), options.bus, address, options.bus, address, options.bus,
                  address, id.vendorId, id.productId, id.bcdDevice, options.bus, address,
                  options.speedMbps, id.vendorId, id.productId);
    return std::string(buf) + hex(descriptors) + "\n";
  }

  // ---- client bookkeeping (device mutex held) ----

  UsbDevice() = default;
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;
  ~UsbDevice() {
    if (watch != nullptr) watch->release();
  }

  static void clientGone(gpointer data, GObject* where) {
    auto* w = static_cast<DeviceWatch*>(data);
    if (auto dev = w->device()) dev->forgetClient(reinterpret_cast<UMockdevIoctlClient*>(where));
    w->release();
  }

  ClientState& clientLocked(UMockdevIoctlClient* client) {
    auto it = clients.find(client);
    if (it != clients.end()) return it->second;
    // A descriptor closes when its client object goes; the kernel would then
    // release its claim and drop its URBs.
    g_object_weak_ref(reinterpret_cast<GObject*>(client), &UsbDevice::clientGone, watch->hold());
    auto& state = clients[client];
    state.generation = generation;
    return state;
  }

  // A descriptor counts as an open handle from its first request on (libusb
  // asks for the capabilities as it opens a device): umockdev's preload at
  // times connects a descriptor that never makes a request, which is no
  // handle of the program's.
  ClientState& requestingClientLocked(UMockdevIoctlClient* client) {
    ClientState& state = clientLocked(client);
    if (!state.counted) {
      state.counted = true;
      ++counters.openHandles;
      ++counters.opensTotal;
    }
    return state;
  }

  void forgetClient(UMockdevIoctlClient* client) {
    std::list<Urb> inflight;
    std::deque<Urb> done;
    {
      std::lock_guard lock(mutex);
      auto it = clients.find(client);
      if (it == clients.end()) return;
      inflight = std::move(it->second.inflight);
      done = std::move(it->second.done);
      // The kernel frees a closed descriptor's URBs, and their memory.
      for (const Urb& u : inflight) usbfs->giveBack(u.charge);
      for (const Urb& u : done) usbfs->giveBack(u.charge);
      if (it->second.counted) --counters.openHandles;
      clients.erase(it);
      if (claimOwner == client) claimOwner = nullptr;
    }
    changed.notify_all();
    // URB copies are released outside the lock.
  }

  // Takes the next forced errno for `request`, or 0.
  int forcedLocked(UsbfsRequest request) {
    auto it = forcedErrors.find(request);
    if (it == forcedErrors.end() || it->second.empty()) return 0;
    const int err = it->second.front();
    it->second.pop_front();
    return err;
  }

  // A descriptor opened before the device was last unplugged stays dead.
  bool aliveLocked(const ClientState& c) const { return plugged && c.generation == generation; }

  // ---- ioctl dispatch (umockdev's thread) ----

  void onConnected(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex);
    clientLocked(client);
  }

  void handle(UMockdevIoctlClient* client) {
    {
      std::lock_guard lock(mutex);
      requestingClientLocked(client);
    }
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = 0;
    int err = 0;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: err = getCapabilities(client, arg); break;
      case USBDEVFS_GETDRIVER: err = getDriver(client, arg); break;
      case USBDEVFS_IOCTL: err = driverIoctl(client, arg, result); break;
      case USBDEVFS_CLAIMINTERFACE: err = claim(client, arg); break;
      case USBDEVFS_RELEASEINTERFACE: err = release(client, arg); break;
      case USBDEVFS_SUBMITURB: err = submit(client, arg); break;
      case USBDEVFS_DISCARDURB: err = discard(client, arg); break;
      case USBDEVFS_REAPURBNDELAY:
        // Completes the client call itself: the reaped URB rides on it.
        reap(client, arg);
        return;
      default: {
        std::lock_guard lock(mutex);
        clientLocked(client);
        ++counters.unknownIoctls;
        err = ENOTTY;
        break;
      }
    }
    umockdev_ioctl_client_complete(client, err != 0 ? -1 : result, err);
  }

  int getCapabilities(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    {
      std::lock_guard lock(mutex);
      if (!aliveLocked(clientLocked(client))) return ENODEV;
    }
    DataRef caps = resolve(arg, 0, sizeof(std::uint32_t));
    if (!caps) return EFAULT;
    store<std::uint32_t>(caps.get(), 0, kCapabilities);
    return 0;
  }

  int getDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    DataRef gd = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (!gd) return EFAULT;
    std::string name;
    {
      std::lock_guard lock(mutex);
      if (!aliveLocked(clientLocked(client))) return ENODEV;
      if (const int forced = forcedLocked(UsbfsRequest::GetDriver)) return forced;
      if (load<unsigned>(gd.get(), offsetof(usbdevfs_getdriver, interface)) != 0) return ENODATA;
      if (claimOwner != nullptr) {
        name = "usbfs";
      } else if (kernelBound) {
        name = options.kernelDriver;
      } else {
        return ENODATA;
      }
    }
    const std::size_t at = offsetof(usbdevfs_getdriver, driver);
    const std::size_t n = std::min<std::size_t>(name.size(), USBDEVFS_MAXDRIVERNAME);
    std::memset(gd->data + at, 0, USBDEVFS_MAXDRIVERNAME + 1);
    std::memcpy(gd->data + at, name.data(), n);
    return 0;
  }

  int driverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg, long& result) {
    DataRef cmd = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    if (!cmd) return EFAULT;
    const int ifno = load<int>(cmd.get(), offsetof(usbdevfs_ioctl, ifno));
    const int code = load<int>(cmd.get(), offsetof(usbdevfs_ioctl, ioctl_code));
    std::lock_guard lock(mutex);
    if (!aliveLocked(clientLocked(client))) return ENODEV;
    if (ifno != 0) return EINVAL;
    if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
      if (const int forced = forcedLocked(UsbfsRequest::Disconnect)) return forced;
      if (!kernelBound) return ENODATA;
      kernelBound = false;
      ++counters.detachCount;
      return 0;
    }
    if (code == static_cast<int>(USBDEVFS_CONNECT)) {
      if (const int forced = forcedLocked(UsbfsRequest::Connect)) return forced;
      if (claimOwner != nullptr) return EBUSY;
      // The kernel answers 1 when a driver ends up bound, 0 when none binds.
      if (options.kernelDriver.empty()) return 0;
      if (!kernelBound) {
        kernelBound = true;
        ++counters.attachCount;
      }
      result = 1;
      return 0;
    }
    return ENOTTY;
  }

  int claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    DataRef ifno = resolve(arg, 0, sizeof(unsigned));
    if (!ifno) return EFAULT;
    std::lock_guard lock(mutex);
    if (!aliveLocked(clientLocked(client))) return ENODEV;
    if (const int forced = forcedLocked(UsbfsRequest::Claim)) return forced;
    if (load<unsigned>(ifno.get(), 0) != 0) return ENOENT;
    if (kernelBound || (claimOwner != nullptr && claimOwner != client)) {
      ++counters.claimRefused;
      return EBUSY;
    }
    if (claimOwner == nullptr) ++counters.claimCount;
    claimOwner = client;
    return 0;
  }

  int release(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    DataRef ifno = resolve(arg, 0, sizeof(unsigned));
    if (!ifno) return EFAULT;
    std::lock_guard lock(mutex);
    if (!aliveLocked(clientLocked(client))) return ENODEV;
    if (const int forced = forcedLocked(UsbfsRequest::Release)) return forced;
    if (load<unsigned>(ifno.get(), 0) != 0 || claimOwner != client) return EINVAL;
    claimOwner = nullptr;
    ++counters.releaseCount;
    return 0;
  }

  int submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb u;
    u.urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!u.urb) return EFAULT;
    u.address = u.urb->client_addr;
    u.type = load<std::uint8_t>(u.urb.get(), offsetof(usbdevfs_urb, type));
    u.endpoint = load<std::uint8_t>(u.urb.get(), offsetof(usbdevfs_urb, endpoint));
    const int length = load<int>(u.urb.get(), offsetof(usbdevfs_urb, buffer_length));
    if (length < 0) return EINVAL;
    if (length > 0) {
      u.buffer = resolve(u.urb.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(length));
      if (!u.buffer) return EFAULT;
    }
    const std::span<std::uint8_t> buf =
        u.buffer ? std::span<std::uint8_t>(u.buffer->data, static_cast<std::size_t>(u.buffer->data_len))
                 : std::span<std::uint8_t>();

    std::lock_guard lock(mutex);
    ClientState& c = clientLocked(client);
    if (!aliveLocked(c)) return ENODEV;
    if (const int forced = forcedLocked(UsbfsRequest::Submit)) return forced;

    const bool control = u.type == USBDEVFS_URB_TYPE_CONTROL && (u.endpoint & 0x7F) == 0;
    ControlSetup s;
    if (control) {
      if (buf.size() < kSetupSize) return EINVAL;
      s.requestType = buf[0];
      s.request = buf[1];
      s.value = static_cast<std::uint16_t>(buf[2] | (buf[3] << 8));
      s.index = static_cast<std::uint16_t>(buf[4] | (buf[5] << 8));
      s.length = static_cast<std::uint16_t>(buf[6] | (buf[7] << 8));
      if (s.length > buf.size() - kSetupSize) return EINVAL;
      // The kernel keeps the setup packet and wLength bytes, whatever the
      // buffer's length beyond them.
      u.charge = UmockdevBus::usbfsCharge(false, kSetupSize + s.length);
    } else if (u.bulkIn()) {
      u.charge = UmockdevBus::usbfsCharge(true, buf.size());
    } else {
      // No such endpoint on the device.
      return ENOENT;
    }
    if (!usbfs->charge(u.charge)) return ENOMEM;

    if (control) {
      const ControlResult r = model->control(s, buf.subspan(kSetupSize, s.length));
      if (r.status == Xfer::Timeout) {
        u.state = Urb::State::Held;
      } else {
        u.status = urbStatusOf(r.status);
        u.actual = static_cast<int>(r.actual);
      }
    } else if (readPendingLocked(c, u.endpoint)) {
      // The kernel completes an endpoint's URBs in the order they were
      // submitted: this read takes data only after the reads before it.
      u.state = Urb::State::Waiting;
    } else {
      completeReadLocked(u, buf);
    }

    ++counters.urbsSubmitted;
    if (u.state == Urb::State::Done) {
      c.done.push_back(std::move(u));
    } else {
      c.inflight.push_back(std::move(u));
    }
    return 0;
  }

  int discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument is the URB pointer itself.
    const gulong urbAddress = load<gulong>(arg, 0);
    std::lock_guard lock(mutex);
    ClientState& c = clientLocked(client);
    if (!aliveLocked(c)) return ENODEV;
    for (auto it = c.inflight.begin(); it != c.inflight.end(); ++it) {
      if (it->address != urbAddress) continue;
      it->state = Urb::State::Done;
      it->status = -ENOENT;  // libusb reads this as its cancellation
      c.done.push_back(std::move(*it));
      c.inflight.erase(it);
      ++counters.urbsDiscarded;
      return 0;
    }
    // Completed already (or never submitted): the kernel answers EINVAL.
    return EINVAL;
  }

  // Whether a bulk read of `endpoint` submitted earlier has not completed.
  static bool readPendingLocked(const ClientState& c, std::uint8_t endpoint) {
    return std::any_of(c.inflight.begin(), c.inflight.end(),
                       [endpoint](const Urb& u) { return u.bulkIn() && u.endpoint == endpoint; });
  }

  // Serves the read from the stream: Done, Held (it times out with what it
  // got) or, without data, still Waiting.
  void completeReadLocked(Urb& u, std::span<std::uint8_t> buf) {
    const BulkResult r = model->bulkRead(u.endpoint, buf);
    u.actual = static_cast<int>(r.length);
    if (r.status == Xfer::NoData) {
      u.state = Urb::State::Waiting;
    } else if (r.status == Xfer::Timeout) {
      u.state = Urb::State::Held;
    } else {
      u.status = urbStatusOf(r.status);
      u.state = Urb::State::Done;
    }
  }

  // Gives waiting bulk reads another chance at the stream, oldest first. A
  // read that still waits, or is held, keeps the later reads of its
  // endpoint waiting.
  void pollWaitingLocked(ClientState& c) {
    std::bitset<256> blocked;  // by endpoint address
    for (auto it = c.inflight.begin(); it != c.inflight.end();) {
      if (!it->bulkIn() || blocked.test(it->endpoint)) {
        ++it;
        continue;
      }
      if (it->state == Urb::State::Waiting) {
        const std::span<std::uint8_t> buf =
            it->buffer ? std::span<std::uint8_t>(it->buffer->data, static_cast<std::size_t>(it->buffer->data_len))
                       : std::span<std::uint8_t>();
        completeReadLocked(*it, buf);
      }
      if (it->state != Urb::State::Done) {
        blocked.set(it->endpoint);
        ++it;
        continue;
      }
      c.done.push_back(std::move(*it));
      it = c.inflight.erase(it);
    }
  }

  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb u;
    int err = 0;
    for (bool waited = false;; waited = true) {
      bool idle = false;
      {
        std::lock_guard lock(mutex);
        ClientState& c = clientLocked(client);
        const bool alive = aliveLocked(c);
        if (alive) pollWaitingLocked(c);
        if (!c.done.empty()) {
          u = std::move(c.done.front());
          c.done.pop_front();
          usbfs->giveBack(u.charge);
          err = 0;
          break;
        }
        err = alive ? EAGAIN : ENODEV;
        idle = alive && !c.inflight.empty();
      }
      // libusb polls the device node, which is always writable, so it
      // reaps in a tight loop while a URB is outstanding. A short wait for
      // stream data before answering EAGAIN keeps that loop from eating a
      // core; it is short because every device of the testbed shares this
      // thread.
      if (waited || !idle) break;
      model->waitBulkReady(kIdleReapWait);
    }
    if (err != 0) {
      umockdev_ioctl_client_complete(client, -1, err);
      return;
    }
    store<int>(u.urb.get(), offsetof(usbdevfs_urb, status), u.status);
    store<int>(u.urb.get(), offsetof(usbdevfs_urb, actual_length), u.actual);
    // The argument points at the client's URB pointer: aim it at the reaped
    // URB, whose copy (with its buffer) is written back on completion.
    DataRef slot = resolve(arg, 0, sizeof(void*));
    if (!slot || !umockdev_ioctl_data_set_ptr(slot.get(), 0, u.urb.get())) {
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  // ---- test thread ----

  void unplugLocked() {
    plugged = false;
    // URBs in flight end with -ENODEV and stay reapable.
    for (auto& [client, c] : clients) {
      for (auto& u : c.inflight) {
        u.state = Urb::State::Done;
        u.status = -ENODEV;
        c.done.push_back(std::move(u));
      }
      c.inflight.clear();
    }
  }
};

gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto dev = static_cast<DeviceWatch*>(data)->device();
  if (!dev) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  dev->handle(client);
  return TRUE;
}

void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  if (auto dev = static_cast<DeviceWatch*>(data)->device()) dev->onConnected(client);
}

}  // namespace

struct UmockdevBus::Impl {
  UMockdevTestbed* testbed = nullptr;
  std::shared_ptr<UsbfsBudget> usbfs = std::make_shared<UsbfsBudget>();
  std::vector<std::shared_ptr<UsbDevice>> devices;
  std::map<std::uint8_t, std::uint8_t> nextAddress;  // per bus
  std::map<std::uint8_t, unsigned> nextPort;         // per bus

  bool occupied(std::uint8_t bus, std::uint8_t address) const {
    for (const auto& d : devices) {
      std::lock_guard lock(d->mutex);
      if (d->plugged && d->options.bus == bus && d->address == address) return true;
    }
    return false;
  }

  UsbDevice& device(DeviceId id) const {
    if (id >= devices.size()) throw std::out_of_range("UmockdevBus: no such device");
    return *devices[id];
  }

  // Publishes the device in sysfs and /dev. A device node keeps its ioctl
  // handler for the life of the bus: detaching it would leave descriptors
  // that are still open answering ENOTTY instead of ENODEV.
  void attach(UsbDevice& dev) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, dev.description().c_str(), &error)) {
      std::string what = std::string("umockdev: cannot add device: ") + (error ? error->message : "?");
      if (error != nullptr) g_error_free(error);
      throw std::runtime_error(what);
    }
    const std::string node = dev.devnode();
    if (dev.handlers.find(node) == dev.handlers.end()) {
      Handler h;
      h.base = umockdev_ioctl_base_new();
      h.ioctlSignal = g_signal_connect_data(h.base, "handle-ioctl", reinterpret_cast<GCallback>(&onHandleIoctl),
                                            dev.watch->hold(), &DeviceWatch::releaseClosure,
                                            GConnectFlags{});
      h.connectSignal = g_signal_connect_data(h.base, "client-connected",
                                              reinterpret_cast<GCallback>(&onClientConnected),
                                              dev.watch->hold(), &DeviceWatch::releaseClosure,
                                              GConnectFlags{});
      if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), h.base, &error)) {
        std::string what = std::string("umockdev: cannot attach ioctl handler: ") + (error ? error->message : "?");
        if (error != nullptr) g_error_free(error);
        disconnect(h);
        throw std::runtime_error(what);
      }
      dev.handlers.emplace(node, h);
    }
    // Lets a running libusb context learn of the device.
    umockdev_testbed_uevent(testbed, dev.syspath.c_str(), "add");
  }

  static void disconnect(Handler& h) {
    g_signal_handler_disconnect(h.base, h.ioctlSignal);
    g_signal_handler_disconnect(h.base, h.connectSignal);
    g_object_unref(h.base);
    h.base = nullptr;
  }

  void detachAll(UsbDevice& dev) {
    for (auto& [node, h] : dev.handlers) {
      umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
      disconnect(h);
    }
    dev.handlers.clear();
  }
};

UmockdevBus::UmockdevBus() : impl_(std::make_unique<Impl>()) {
  impl_->testbed = umockdev_testbed_new();
  if (impl_->testbed == nullptr) throw std::runtime_error("umockdev: cannot create testbed");
}

UmockdevBus::~UmockdevBus() {
  for (auto& dev : impl_->devices) impl_->detachAll(*dev);
  g_object_unref(impl_->testbed);
}

bool UmockdevBus::inMockEnvironment() const {
  // Only meaningful once the testbed exists.
  return umockdev_in_mock_environment() != FALSE;
}

UmockdevBus::DeviceId UmockdevBus::addModule(std::shared_ptr<ModuleModel> model, DeviceOptions options) {
  if (!model) throw std::invalid_argument("UmockdevBus::addModule: no model");
  auto dev = std::make_shared<UsbDevice>();
  dev->watch = new DeviceWatch(dev);
  dev->model = std::move(model);
  dev->usbfs = impl_->usbfs;
  const std::uint8_t bus = options.bus;
  auto& next = impl_->nextAddress.try_emplace(bus, std::uint8_t{2}).first->second;
  dev->address = options.address != 0 ? options.address : next;
  if (impl_->occupied(bus, dev->address)) throw std::invalid_argument("UmockdevBus: bus address in use");
  next = static_cast<std::uint8_t>(std::max<unsigned>(next, dev->address) + 1);
  dev->port = ++impl_->nextPort[bus];
  dev->kernelBound = options.kernelDriverBound;
  dev->options = std::move(options);
  char path[128];
  std::snprintf(path, sizeof path, "/sys/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", bus, bus, dev->port);
  dev->syspath = path;
  dev->counters.plugged = true;

  impl_->attach(*dev);
  impl_->devices.push_back(std::move(dev));
  return impl_->devices.size() - 1;
}

UmockdevBus::DeviceId UmockdevBus::addForeignDevice(std::uint16_t vendorId, std::uint16_t productId,
                                                    DeviceOptions options) {
  Identity id;
  id.vendorId = vendorId;
  id.productId = productId;
  id.manufacturer = "Other Maker";
  id.product = "Other Device";
  id.serial = "OTHER0001";
  return addModule(std::make_shared<ModuleModel>(id), std::move(options));
}

ModuleModel& UmockdevBus::model(DeviceId id) const { return *impl_->device(id).model; }
std::shared_ptr<ModuleModel> UmockdevBus::modelPtr(DeviceId id) const { return impl_->device(id).model; }
std::uint8_t UmockdevBus::busNumber(DeviceId id) const { return impl_->device(id).options.bus; }

std::uint8_t UmockdevBus::address(DeviceId id) const {
  auto& dev = impl_->device(id);
  std::lock_guard lock(dev.mutex);
  return dev.address;
}

std::string UmockdevBus::sysfsPath(DeviceId id) const { return impl_->device(id).syspath; }

std::string UmockdevBus::devNode(DeviceId id) const {
  auto& dev = impl_->device(id);
  std::lock_guard lock(dev.mutex);
  return dev.devnode();
}

void UmockdevBus::unplug(DeviceId id) {
  auto& dev = impl_->device(id);
  {
    std::lock_guard lock(dev.mutex);
    if (!dev.plugged) return;
    dev.unplugLocked();
    dev.model->unplug();
  }
  dev.changed.notify_all();
  umockdev_testbed_uevent(impl_->testbed, dev.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, dev.syspath.c_str());
}

void UmockdevBus::replug(DeviceId id, std::uint8_t newAddress) {
  auto& dev = impl_->device(id);
  {
    std::lock_guard lock(dev.mutex);
    if (dev.plugged) return;
  }
  if (newAddress != 0 && impl_->occupied(dev.options.bus, newAddress)) {
    throw std::invalid_argument("UmockdevBus: bus address in use");
  }
  {
    std::lock_guard lock(dev.mutex);
    if (newAddress != 0) dev.address = newAddress;
    dev.plugged = true;
    ++dev.generation;
    dev.kernelBound = dev.options.kernelDriverBound;
    dev.claimOwner = nullptr;
    dev.model->replug();
  }
  impl_->attach(dev);
}

void UmockdevBus::setKernelDriverBound(DeviceId id, bool bound) {
  auto& dev = impl_->device(id);
  std::lock_guard lock(dev.mutex);
  dev.kernelBound = bound;
}

void UmockdevBus::failUsbfs(DeviceId id, UsbfsRequest request, int errnoValue, int times) {
  auto& dev = impl_->device(id);
  std::lock_guard lock(dev.mutex);
  auto& queue = dev.forcedErrors[request];
  for (int i = 0; i < times; ++i) queue.push_back(errnoValue);
}

DeviceCounters UmockdevBus::counters(DeviceId id) const {
  auto& dev = impl_->device(id);
  std::lock_guard lock(dev.mutex);
  DeviceCounters c = dev.counters;
  c.plugged = dev.plugged;
  c.kernelDriverBound = dev.kernelBound;
  c.interfaceClaimed = dev.claimOwner != nullptr;
  return c;
}

void UmockdevBus::setUsbfsBudget(std::size_t bytes) { impl_->usbfs->setBudget(bytes); }

UsbfsMemory UmockdevBus::usbfsMemory() const { return impl_->usbfs->memory(); }

bool UmockdevBus::waitForUsbfsRefusals(std::uint64_t count, std::chrono::milliseconds timeout) const {
  return impl_->usbfs->waitForRefusals(count, timeout);
}

bool UmockdevBus::waitForOpenHandles(DeviceId id, int count, std::chrono::milliseconds timeout) const {
  auto& dev = impl_->device(id);
  std::unique_lock lock(dev.mutex);
  return dev.changed.wait_for(lock, timeout, [&] { return dev.counters.openHandles == count; });
}

}  // namespace emu
