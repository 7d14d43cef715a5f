#include "usb/nq_usb_libusb.h"

#include <libusb.h>
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/nq_constants.h"

namespace {

constexpr std::uint8_t LIBUSB_ENDPOINT_OUT_DIR = 0x00;
constexpr std::uint8_t LIBUSB_ENDPOINT_IN_DIR = 0x80;
constexpr std::uint8_t VENDOR_DEVICE_REQUEST = 0x40;  // vendor type, device recipient
constexpr std::uint8_t VENDOR_OUT = VENDOR_DEVICE_REQUEST | LIBUSB_ENDPOINT_OUT_DIR;  // 0x40
constexpr std::uint8_t VENDOR_IN = VENDOR_DEVICE_REQUEST | LIBUSB_ENDPOINT_IN_DIR;    // 0xC0

bool MatchesModule(const libusb_device_descriptor& descriptor) {
  return descriptor.idVendor == NQ_VENDOR_ID && descriptor.idProduct == NQ_PRODUCT_ID;
}

struct TDeviceListDeleter {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using TDeviceList = std::unique_ptr<libusb_device*, TDeviceListDeleter>;

struct TMatchingDevice {
  libusb_device* Device;
  libusb_device_descriptor Descriptor;
};

// The listing walk: the matching devices in libusb's order. The list that
// owns them is freed (and its devices unreferenced) when `list` goes.
std::int32_t ListMatchingDevices(libusb_context* context, TDeviceList& list,
                                 std::vector<TMatchingDevice>& matching) {
  libusb_device** raw = nullptr;
  const ssize_t count = libusb_get_device_list(context, &raw);
  if (count < 0) return static_cast<std::int32_t>(count);
  list.reset(raw);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = raw[i];
    if (device == nullptr) continue;
    libusb_device_descriptor descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
    if (!MatchesModule(descriptor)) continue;
    matching.push_back({device, descriptor});
  }
  return 0;
}

PLIBUSBHANDLEREC AsRecord(TNQUsbHandle usbHandle) { return static_cast<PLIBUSBHANDLEREC>(usbHandle); }

// The timeout of libusb's string descriptor requests.
constexpr unsigned int STRING_DESCRIPTOR_TIMEOUT_MS = 1000;

// GET_DESCRIPTOR of a string descriptor into Buffer; libusb's result.
int GetStringDescriptor(libusb_context* context, libusb_device_handle* handle, std::uint8_t descriptorIndex,
                        std::uint16_t languageId, unsigned char* buffer, std::uint16_t length) {
  return NqUsbControlTransfer(context, handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | descriptorIndex), languageId,
                              buffer, length, STRING_DESCRIPTOR_TIMEOUT_MS);
}

}  // namespace

TNQStatus UsbResult(std::int32_t code) {
  if (code >= 0) return NQ_OK;
  if (code == LIBUSB_ERROR_TIMEOUT) return NQ_ERR_TIMEOUT;
  return static_cast<TNQStatus>(code);
}

TNQStatus BulkUsbResult(std::int32_t code) { return UsbResult(code); }

std::string LibUsbDevicePath(libusb_device* device) {
  char path[32];
  std::snprintf(path, sizeof(path), "libusb:%d:%d", static_cast<int>(libusb_get_bus_number(device)),
                static_cast<int>(libusb_get_device_address(device)));
  return path;
}

// The two requests of libusb_get_string_descriptor_ascii with a 255-byte
// result buffer: the first language id from descriptor 0 (4 bytes asked),
// then the string in that language (255 bytes asked); UTF-16 code units
// below 0x80 are kept, others become '?', at most 254 of them.
std::string ReadUsbString(libusb_context* context, libusb_device_handle* handle, std::uint8_t descriptorIndex) {
  if (handle == nullptr || descriptorIndex == 0) return {};
  constexpr std::size_t kAsked = 255;
  constexpr std::size_t kMaxChars = kAsked - 1;  // room for the NUL in libusb's API
  std::array<unsigned char, kAsked + 1> buffer{};
  int r = GetStringDescriptor(context, handle, 0, 0, buffer.data(), 4);
  if (r != 4 || buffer[0] < 4 || buffer[1] != LIBUSB_DT_STRING) return {};
  const auto languageId = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
  r = GetStringDescriptor(context, handle, descriptorIndex, languageId, buffer.data(), kAsked);
  if (r < 2 || buffer[0] > r || buffer[1] != LIBUSB_DT_STRING) return {};
  // Converted in place, so that the text is stored with one allocation.
  std::array<char, kMaxChars> text{};
  std::size_t length = 0;
  for (std::size_t at = 2; at < buffer[0] && length < kMaxChars; at += 2) {
    const unsigned unit = buffer[at] | (buffer[at + 1] << 8);
    text[length++] = unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return std::string(text.data(), length);
}

TNQStatus FillLibUsbDeviceInfo(libusb_context* context, libusb_device_handle* handle, libusb_device* device,
                               const std::string& devicePath, TNQUsbDeviceInfo& info) {
  libusb_device_descriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  if (device == nullptr && handle != nullptr) device = libusb_get_device(handle);
  if (device == nullptr) return NQ_ERR_INVALID_HANDLE;
  const int r = libusb_get_device_descriptor(device, &descriptor);
  if (r != 0) return UsbResult(r);
  if (!MatchesModule(descriptor)) return NQ_ERR_NO_DEVICES_ATTACHED;

  info.Path = devicePath.empty() ? LibUsbDevicePath(device) : devicePath;
  info.VendorId = descriptor.idVendor;
  info.ProductId = descriptor.idProduct;
  info.VersionNum = descriptor.bcdDevice;
  if (handle != nullptr) {
    info.Manufacturer = ReadUsbString(context, handle, descriptor.iManufacturer);
    info.Product = ReadUsbString(context, handle, descriptor.iProduct);
    info.SerialNum = ReadUsbString(context, handle, descriptor.iSerialNumber);
  }
  return NQ_OK;
}

TNQLibUsbBackend::~TNQLibUsbBackend() { FinalizeBackend(); }

TNQStatus TNQLibUsbBackend::Initialize() {
  if (FContext.load(std::memory_order_acquire) != nullptr) return NQ_OK;
  std::lock_guard<std::mutex> guard(FInitLock);
  if (FContext.load(std::memory_order_relaxed) != nullptr) return NQ_OK;
  libusb_context* context = nullptr;
  const int r = libusb_init(&context);
  if (r != 0) return UsbResult(r);
  FContext.store(context, std::memory_order_release);
  return NQ_OK;
}

TNQStatus TNQLibUsbBackend::EnsureInitialized() {
  if (FContext.load(std::memory_order_acquire) != nullptr) return NQ_OK;
  return Initialize();
}

void TNQLibUsbBackend::SetEndpointTimeout(std::uint32_t /*timeout*/) {
  // libusb takes the timeout with each transfer; the device record keeps it.
}

TNQStatus TNQLibUsbBackend::SetHandleEndpointTimeout(TNQUsbHandle usbHandle, std::uint8_t /*endpoint*/,
                                                     std::uint32_t /*timeout*/) {
  if (usbHandle == nullptr || AsRecord(usbHandle)->Handle == nullptr) return NQ_ERR_INVALID_HANDLE;
  return NQ_OK;
}

TNQStatus TNQLibUsbBackend::FinalizeBackend() {
  std::lock_guard<std::mutex> guard(FInitLock);
  libusb_context* context = FContext.exchange(nullptr, std::memory_order_acq_rel);
  if (context != nullptr) libusb_exit(context);
  return NQ_OK;
}

std::int32_t TNQLibUsbBackend::Enumerate(TNQUsbDeviceInfoArray& devices) {
  devices.clear();
  const TNQStatus init = EnsureInitialized();
  if (init != NQ_OK) return static_cast<std::int32_t>(init);

  TDeviceList list;
  std::vector<TMatchingDevice> matching;
  const std::int32_t r = ListMatchingDevices(FContext.load(std::memory_order_acquire), list, matching);
  if (r < 0) return r;
  devices.reserve(matching.size());
  for (const TMatchingDevice& m : matching) {
    TNQUsbDeviceInfo info;
    info.Index = static_cast<std::int32_t>(devices.size());
    info.Path = LibUsbDevicePath(m.Device);
    info.VendorId = m.Descriptor.idVendor;
    info.ProductId = m.Descriptor.idProduct;
    info.VersionNum = m.Descriptor.bcdDevice;
    devices.push_back(std::move(info));
  }
  return static_cast<std::int32_t>(devices.size());
}

namespace {

struct TDeviceHandleCloser {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};

}  // namespace

TNQStatus TNQLibUsbBackend::ReadDeviceInfoByPath(const std::string& devicePath, TNQUsbDeviceInfo& info) {
  const TNQStatus init = EnsureInitialized();
  if (init != NQ_OK) return init;

  TDeviceList list;
  std::vector<TMatchingDevice> matching;
  const std::int32_t r = ListMatchingDevices(FContext.load(std::memory_order_acquire), list, matching);
  if (r < 0) return static_cast<TNQStatus>(r);
  for (const TMatchingDevice& m : matching) {
    const std::string path = LibUsbDevicePath(m.Device);
    if (path != devicePath) continue;
    libusb_device_handle* handle = nullptr;
    const int openResult = libusb_open(m.Device, &handle);
    if (openResult != 0) return UsbResult(openResult);
    // Closed on every way out, also when a text cannot be stored.
    const std::unique_ptr<libusb_device_handle, TDeviceHandleCloser> opened(handle);
    return FillLibUsbDeviceInfo(Context(), handle, m.Device, path, info);
  }
  return NQ_ERR_NO_DEVICES_ATTACHED;
}

TNQStatus TNQLibUsbBackend::ReadDeviceInfo(TNQUsbHandle usbHandle, TNQUsbDeviceInfo& info) {
  if (usbHandle == nullptr || AsRecord(usbHandle)->Handle == nullptr) return NQ_ERR_INVALID_HANDLE;
  // Copy the path first: info.Path is both the input and an output field.
  const std::string path = info.Path;
  return FillLibUsbDeviceInfo(Context(), AsRecord(usbHandle)->Handle, nullptr, path, info);
}

TNQStatus TNQLibUsbBackend::OpenByIndex(const TNQUsbDeviceInfoArray& devices, std::int32_t index,
                                        TNQUsbHandle& usbHandle) {
  usbHandle = nullptr;
  if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) {
    return NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE;
  }
  const TNQStatus init = EnsureInitialized();
  if (init != NQ_OK) return init;

  TDeviceList list;
  std::vector<TMatchingDevice> matching;
  const std::int32_t r = ListMatchingDevices(FContext.load(std::memory_order_acquire), list, matching);
  if (r < 0) return static_cast<TNQStatus>(r);
  if (static_cast<std::size_t>(index) >= matching.size()) return NQ_ERR_NO_DEVICES_ATTACHED;
  libusb_device* device = matching[static_cast<std::size_t>(index)].Device;
  // After the bus has changed, the position of the entry may hold another
  // module, which must not be opened under the entry's identity. The path of
  // the device found there is its bus number and address: comparing it sends
  // nothing to the device.
  const std::string& listedPath = devices[static_cast<std::size_t>(index)].Path;
  if (!listedPath.empty() && strcasecmp(listedPath.c_str(), LibUsbDevicePath(device).c_str()) != 0) {
    return NQ_ERR_NO_DEVICES_ATTACHED;
  }

  // The record exists before the device is opened, so nothing after the open
  // can fail for want of memory and leave the libusb handle behind.
  auto record = std::make_unique<TLIBUSBHANDLEREC>();
  const int openResult = libusb_open(device, &record->Handle);
  if (openResult != 0) return UsbResult(openResult);
  libusb_device_handle* handle = record->Handle;

  if (libusb_kernel_driver_active(handle, NQ_USB_INTERFACE) == 1) {
    const int detach = libusb_detach_kernel_driver(handle, NQ_USB_INTERFACE);
    if (detach == 0) {
      record->KernelDriverDetached = true;
    } else if (detach != LIBUSB_ERROR_NOT_FOUND) {
      libusb_close(handle);
      return UsbResult(detach);
    }
  }

  const int claim = libusb_claim_interface(handle, NQ_USB_INTERFACE);
  if (claim != 0) {
    if (record->KernelDriverDetached) libusb_attach_kernel_driver(handle, NQ_USB_INTERFACE);
    libusb_close(handle);
    return UsbResult(claim);
  }
  record->InterfaceClaimed = true;
  usbHandle = record.release();
  return NQ_OK;
}

TNQStatus TNQLibUsbBackend::Close(TNQUsbHandle& usbHandle) {
  if (usbHandle == nullptr) return NQ_OK;
  std::unique_ptr<TLIBUSBHANDLEREC> record(AsRecord(usbHandle));
  usbHandle = nullptr;
  if (record->Handle != nullptr) {
    if (record->InterfaceClaimed) libusb_release_interface(record->Handle, NQ_USB_INTERFACE);
    if (record->KernelDriverDetached) libusb_attach_kernel_driver(record->Handle, NQ_USB_INTERFACE);
    libusb_close(record->Handle);
    record->Handle = nullptr;
  }
  return NQ_OK;
}

TNQStatus TNQLibUsbBackend::ControlWrite(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value,
                                         std::uint16_t index, const void* buffer, std::uint16_t length,
                                         std::uint32_t timeout) {
  if (usbHandle == nullptr) return NQ_ERR_INVALID_HANDLE;
  if (length > 0 && buffer == nullptr) return NQ_ERR_INVALID_DATALEN;
  libusb_device_handle* handle = AsRecord(usbHandle)->Handle;
  if (handle == nullptr) return NQ_ERR_INVALID_HANDLE;
  // The data of an OUT transfer is only read.
  auto* data = static_cast<unsigned char*>(const_cast<void*>(buffer));
  const int r = NqUsbControlTransfer(Context(), handle, VENDOR_OUT, request, value, index, data, length, timeout);
  if (r < 0) return UsbResult(r);
  if (r != length) return NQ_ERR_CONTROL_TRANSFER;
  return NQ_OK;
}

TNQStatus TNQLibUsbBackend::ControlRead(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value,
                                        std::uint16_t index, void* buffer, std::uint16_t& length,
                                        std::uint32_t timeout) {
  const std::uint16_t asked = length;
  length = 0;
  if (usbHandle == nullptr) return NQ_ERR_INVALID_HANDLE;
  if (asked > 0 && buffer == nullptr) return NQ_ERR_INVALID_DATALEN;
  libusb_device_handle* handle = AsRecord(usbHandle)->Handle;
  if (handle == nullptr) return NQ_ERR_INVALID_HANDLE;
  const int r = NqUsbControlTransfer(Context(), handle, VENDOR_IN, request, value, index,
                                     static_cast<unsigned char*>(buffer), asked, timeout);
  if (r < 0) return UsbResult(r);
  length = static_cast<std::uint16_t>(r);
  return NQ_OK;
}

TNQStatus TNQLibUsbBackend::BulkRead(TNQUsbHandle usbHandle, std::uint8_t endpoint, void* buffer,
                                     std::uint32_t toRead, std::uint32_t& read, std::uint32_t timeout) {
  read = 0;
  if (usbHandle == nullptr || AsRecord(usbHandle)->Handle == nullptr) return NQ_ERR_INVALID_HANDLE;
  if (toRead > 0x7FFFFFFFu) return NQ_ERR_INVALID_DATALEN;
  PLIBUSBHANDLEREC record = AsRecord(usbHandle);
  int transferred = 0;
  const int r = NqUsbBulkTransfer(Context(), record->Handle, endpoint, static_cast<unsigned char*>(buffer),
                                  static_cast<int>(toRead), transferred, timeout, &record->BulkReads);
  if (transferred > 0) read = static_cast<std::uint32_t>(transferred);
  return BulkUsbResult(r);
}

// Cuts the bulk reads in progress on the handle short; each returns as if its
// timeout had ended it then, with the bytes that had arrived. A read that
// starts after the abort runs as usual.
TNQStatus TNQLibUsbBackend::AbortPipe(TNQUsbHandle usbHandle, std::uint8_t /*endpoint*/) {
  if (usbHandle == nullptr) return NQ_ERR_INVALID_HANDLE;
  AsRecord(usbHandle)->BulkReads.CancelAll();
  return NQ_OK;
}

namespace {

// Bulk transfers of one endpoint queued on libusb's asynchronous interface.
// libusb completes the transfers of an endpoint in the order they were
// submitted, each with the bytes that followed those of the one before; the
// owner takes them in that order, handling libusb's events while it waits
// (NqUsbHandleEventsUntil), so the stream needs no thread of its own. Each
// transfer's timer starts at its submission: a transfer queued behind others
// can time out before its turn, empty, and is then taken as a timeout
// without data.
class TLibUsbBulkStream final : public TNQUsbBulkStream {
 public:
  TLibUsbBulkStream(libusb_context* Context, TLIBUSBHANDLEREC& Record, std::uint8_t Endpoint) noexcept
      : FContext(Context), FRecord(Record), FEndpoint(Endpoint) {}

  // Makes Depth transfers; false when libusb or the heap cannot.
  bool Allocate(std::uint32_t Depth) {
    FSlots.reserve(Depth);
    for (std::uint32_t I = 0; I < Depth; ++I) {
      auto Transfer = std::make_unique<TNQUsbTransfer>(FContext);
      if (!Transfer->Valid()) return false;
      FRecord.BulkReads.Add(*Transfer);
      FSlots.push_back(std::move(Transfer));
    }
    return true;
  }

  ~TLibUsbBulkStream() override {
    CancelAll();
    for (const std::unique_ptr<TNQUsbTransfer>& Slot : FSlots) {
      Slot->Wait();
      FRecord.BulkReads.Remove(*Slot);
    }
  }

  std::uint32_t Depth() const noexcept override { return static_cast<std::uint32_t>(FSlots.size()); }
  std::uint32_t Queued() const noexcept override { return FQueued; }

  TNQSubmitResult Submit(void* Buffer, std::uint32_t Length, std::uint32_t Timeout) override {
    if (FQueued == Depth() || Length > 0x7FFFFFFFu) return TNQSubmitResult::Refused(NQ_ERR_INVALID_DATALEN);
    // A control transfer waits for the memory that queued reads hold.
    if (NqUsbMemoryWanted()) return TNQSubmitResult::HeldBack();
    TNQUsbTransfer& Slot = *FSlots[(FOldest + FQueued) % FSlots.size()];
    Slot.FillBulk(FRecord.Handle, FEndpoint, static_cast<unsigned char*>(Buffer), static_cast<int>(Length), Timeout);
    const int R = FRecord.BulkReads.Submit(Slot);
    if (R < 0) return TNQSubmitResult::Refused(BulkUsbResult(R));
    ++FQueued;
    return TNQSubmitResult::Queued();
  }

  TNQStatus WaitOldest(std::uint32_t& Read) override {
    Read = 0;
    if (FQueued == 0) return NQ_ERR_INVALID_HANDLE;
    TNQUsbTransfer& Slot = *FSlots[FOldest];
    Slot.Wait();
    FOldest = (FOldest + 1) % FSlots.size();
    --FQueued;
    const int Actual = Slot.ActualLength();
    if (Actual > 0) Read = static_cast<std::uint32_t>(Actual);
    return BulkUsbResult(NqUsbBulkResult(Slot));
  }

  bool OldestEnded() const noexcept override { return FQueued > 0 && FSlots[FOldest]->Completed(); }

  void CancelAll() noexcept override {
    for (std::uint32_t I = 0; I < FQueued; ++I) {
      FRecord.BulkReads.Cancel(*FSlots[(FOldest + I) % FSlots.size()]);
    }
  }

 private:
  libusb_context* const FContext;
  TLIBUSBHANDLEREC& FRecord;
  const std::uint8_t FEndpoint;
  // A ring of transfers: FQueued of them in flight or completed and not
  // yet taken, from FOldest on.
  std::vector<std::unique_ptr<TNQUsbTransfer>> FSlots;
  std::size_t FOldest = 0;
  std::uint32_t FQueued = 0;
};

}  // namespace

std::unique_ptr<TNQUsbBulkStream> TNQLibUsbBackend::OpenBulkStream(TNQUsbHandle usbHandle, std::uint8_t endpoint,
                                                                   std::uint32_t depth, TNQStatus& status) {
  status = NQ_ERR_INVALID_HANDLE;
  if (usbHandle == nullptr || AsRecord(usbHandle)->Handle == nullptr || Context() == nullptr) return nullptr;
  if (depth == 0) depth = 1;
  if (depth > NQ_LIBUSB_STREAM_MAX_DEPTH) depth = NQ_LIBUSB_STREAM_MAX_DEPTH;
  status = NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  try {
    auto stream = std::make_unique<TLibUsbBulkStream>(Context(), *AsRecord(usbHandle), endpoint);
    if (!stream->Allocate(depth)) return nullptr;
    status = NQ_OK;
    return stream;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<TNQUsbBackend> CreatePlatformUsbBackend() { return std::make_unique<TNQLibUsbBackend>(); }
