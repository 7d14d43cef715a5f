/*
 * Serves every TNQUsbBackend operation from ModuleModel objects held in slots, all behind one
 * mutex. plug() and unplug() add slots and mark them; slots are never removed, so a model plugged
 * again gets a new slot and a new address. listedLocked() picks the slots a library can see, in
 * plug order, and Enumerate, ReadDeviceInfoByPath and OpenByIndex all go through Initialize() and
 * that list, so a position in an Enumerate result names the same module in OpenByIndex until the
 * list changes. A handle holds a shared_ptr to its model, and transfers call the model directly
 * and map its Xfer through statusOf(). Each operation is appended to calls_ while the call log is
 * on.
 */
#include "model_backend.h"

#include "core/nq_constants.h"
#include "support/libusb_status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>

namespace emu {

namespace {

using test_support::kLibUsbIo;
using test_support::kLibUsbNoDevice;
using test_support::kLibUsbOverflow;
using test_support::kLibUsbPipe;


}  // namespace

// Records a FinalizeBackend call in the log when the log is on.
ModelBackend::~ModelBackend() { FinalizeBackend(); }

// Timeout and NoData both become NQ_ERR_TIMEOUT, so a caller cannot tell a silent device from an
// empty stream.
TNQStatus ModelBackend::statusOf(Xfer result) {
  switch (result) {
    case Xfer::Ok: return NQ_OK;
    case Xfer::Stall: return kLibUsbPipe;
    case Xfer::Timeout:
    case Xfer::NoData: return NQ_ERR_TIMEOUT;
    case Xfer::NoDevice: return kLibUsbNoDevice;
    case Xfer::IoError: return kLibUsbIo;
    case Xfer::Overflow: return kLibUsbOverflow;
  }
  // Reached only by a value outside the enumerators.
  return kLibUsbIo;
}

void ModelBackend::plug(std::shared_ptr<ModuleModel> model, std::uint8_t bus, std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Picks one above the highest address already used on that bus, starting at 2; unplugged slots
  // still count. For example, bus 1 holding addresses 2 and 5 gives 6.
  if (address == 0) {
    address = 2;
    for (const auto& slot : slots_) {
      if (slot->bus == bus && slot->address >= address) address = static_cast<std::uint8_t>(slot->address + 1);
    }
  }
  // Called on every plug, first one included, before the slot exists.
  model->replug();
  // Slots are held by pointer so that the Slot pointers handed out by listedLocked() and
  // slotOfLocked() stay valid when slots_ grows.
  slots_.push_back(std::make_unique<Slot>(Slot{std::move(model), bus, address, true, true}));
}

// Marks every plugged slot of the model and calls model->unplug() once per such slot. The slot
// stays in slots_, so its address stays taken and open handles still find it, now unplugged.
void ModelBackend::unplug(const ModuleModel& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& slot : slots_) {
    if (slot->model.get() == &model && slot->plugged) {
      slot->plugged = false;
      slot->model->unplug();
    }
  }
}

void ModelBackend::setDescriptorReadable(const ModuleModel& model, bool readable) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& slot : slots_) {
    // Applies to every slot of the model, plugged or not, so it also holds after a later replug
    // only if set again for the new slot.
    if (slot->model.get() == &model) slot->descriptorReadable = readable;
  }
}

std::string ModelBackend::pathOf(const Slot& slot) {
  char path[32];
  // For example, bus 1 and address 2 give "libusb:1:2".
  std::snprintf(path, sizeof(path), "libusb:%d:%d", slot.bus, slot.address);
  return path;
}

std::string ModelBackend::pathOf(const ModuleModel& model) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Slot* slot = slotOfLocked(model);
  // An empty string when the model was never plugged.
  return slot != nullptr ? pathOf(*slot) : std::string();
}

const ModelBackend::Slot* ModelBackend::slotOfLocked(const ModuleModel& model) const {
  // Searches from the back so a model plugged more than once resolves to its newest slot.
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if ((*it)->model.get() == &model) return it->get();
  }
  return nullptr;
}

std::vector<const ModelBackend::Slot*> ModelBackend::listedLocked() const {
  std::vector<const Slot*> listed;
  for (const auto& slot : slots_) {
    // The list keeps plug order, which is what gives Enumerate its indices.
    if (!slot->plugged || !slot->descriptorReadable) continue;
    const Identity id = slot->model->identity();
    if (id.vendorId != NQ_VENDOR_ID || id.productId != NQ_PRODUCT_ID) continue;
    listed.push_back(slot.get());
  }
  return listed;
}

TNQUsbDeviceInfo ModelBackend::infoOf(const Slot& slot, bool withStrings) {
  const Identity id = slot.model->identity();
  TNQUsbDeviceInfo info;
  info.Path = pathOf(slot);
  info.VendorId = id.vendorId;
  info.ProductId = id.productId;
  info.VersionNum = id.bcdDevice;
  if (withStrings) {
    // A string is given only when the model has a descriptor index for it, as a device without
    // that string descriptor would report.
    info.Manufacturer = id.iManufacturer != 0 ? id.manufacturer : std::string();
    info.Product = id.iProduct != 0 ? id.product : std::string();
    info.SerialNum = id.iSerialNumber != 0 ? id.serial : std::string();
  }
  return info;
}

void ModelBackend::failNextInitialize(TNQStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  initializeFailures_.push_back(status);
}

void ModelBackend::failNextOpen(TNQStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  openFailures_.push_back(status);
}

std::vector<BackendCall> ModelBackend::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<BackendCall> ModelBackend::callsOf(BackendCall::Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BackendCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out), [op](const BackendCall& c) { return c.op == op; });
  return out;
}

void ModelBackend::clearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

int ModelBackend::openHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openHandles_;
}

bool ModelBackend::initialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

void ModelBackend::setCallLog(bool on) { callLog_.store(on); }

void ModelBackend::record(BackendCall call) {
  if (!callLog_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

void ModelBackend::recordLocked(BackendCall call) {
  if (callLog_.load(std::memory_order_relaxed)) calls_.push_back(std::move(call));
}

TNQStatus ModelBackend::Initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  TNQStatus result = NQ_OK;
  // Once initialized, later calls succeed without using up forced failures. A forced failure
  // leaves the backend uninitialized, so the next call tries again and takes the next queued
  // status.
  if (!initialized_) {
    if (!initializeFailures_.empty()) {
      result = initializeFailures_.front();
      initializeFailures_.erase(initializeFailures_.begin());
    } else {
      initialized_ = true;
    }
  }
  recordLocked({BackendCall::Op::Initialize, nullptr, 0, 0, 0, 0, 0, {}, result});
  return result;
}

void ModelBackend::SetEndpointTimeout(std::uint32_t timeout) {
  record({BackendCall::Op::SetEndpointTimeout, nullptr, 0, 0, 0, 0, timeout, {}, NQ_OK});
}

TNQStatus ModelBackend::SetHandleEndpointTimeout(TNQUsbHandle usbHandle, std::uint8_t endpoint, std::uint32_t timeout) {
  auto* handle = static_cast<Handle*>(usbHandle);
  const TNQStatus result = handle == nullptr ? NQ_ERR_INVALID_HANDLE : NQ_OK;
  record({BackendCall::Op::SetHandleEndpointTimeout, handle != nullptr ? handle->model.get() : nullptr, endpoint, 0, 0,
          0, timeout, {}, result});
  return result;
}

TNQStatus ModelBackend::FinalizeBackend() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the flag is cleared; slots, handles and queued failures stay.
  initialized_ = false;
  recordLocked({BackendCall::Op::FinalizeBackend, nullptr, 0, 0, 0, 0, 0, {}, NQ_OK});
  return NQ_OK;
}

std::int32_t ModelBackend::Enumerate(TNQUsbDeviceInfoArray& devices) {
  // Cleared first, so the caller gets an empty list even when Initialize() fails.
  devices.clear();
  const TNQStatus init = Initialize();
  if (init != NQ_OK) return static_cast<std::int32_t>(init);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Slot* slot : listedLocked()) {
    TNQUsbDeviceInfo info = infoOf(*slot, false);
    info.Index = static_cast<std::int32_t>(devices.size());
    devices.push_back(std::move(info));
  }
  const auto count = static_cast<std::int32_t>(devices.size());
  // The count is logged in the result field.
  recordLocked({BackendCall::Op::Enumerate, nullptr, 0, 0, 0, 0, 0, {}, static_cast<TNQStatus>(count)});
  return count;
}

TNQStatus ModelBackend::ReadDeviceInfoByPath(const std::string& devicePath, TNQUsbDeviceInfo& info) {
  const TNQStatus init = Initialize();
  if (init != NQ_OK) return init;
  std::lock_guard<std::mutex> lock(mutex_);
  TNQStatus result = NQ_ERR_NO_DEVICES_ATTACHED;
  const ModuleModel* reached = nullptr;
  for (const Slot* slot : listedLocked()) {
    if (pathOf(*slot) != devicePath) continue;
    reached = slot->model.get();
    const TNQUsbDeviceInfo found = infoOf(*slot, true);
    // The caller's Index is kept, while every other field is replaced by the found device's.
    const std::int32_t index = info.Index;
    info = found;
    info.Index = index;
    result = NQ_OK;
    break;
  }
  recordLocked({BackendCall::Op::ReadDeviceInfoByPath, reached, 0, 0, 0, 0, 0, devicePath, result});
  return result;
}

TNQStatus ModelBackend::ReadDeviceInfo(TNQUsbHandle usbHandle, TNQUsbDeviceInfo& info) {
  auto* handle = static_cast<Handle*>(usbHandle);
  std::lock_guard<std::mutex> lock(mutex_);
  TNQStatus result = NQ_ERR_INVALID_HANDLE;
  if (handle != nullptr) {
    // A handle reaches its model's newest slot; once that slot is unplugged, the call reports
    // kLibUsbNoDevice.
    const Slot* slot = slotOfLocked(*handle->model);
    if (slot != nullptr && slot->plugged) {
      const TNQUsbDeviceInfo found = infoOf(*slot, true);
      // A path the caller already holds is kept.
      if (info.Path.empty()) info.Path = found.Path;
      info.VendorId = found.VendorId;
      info.ProductId = found.ProductId;
      info.VersionNum = found.VersionNum;
      info.Manufacturer = found.Manufacturer;
      info.Product = found.Product;
      info.SerialNum = found.SerialNum;
      result = NQ_OK;
    } else {
      result = kLibUsbNoDevice;
    }
  }
  recordLocked({BackendCall::Op::ReadDeviceInfo, handle != nullptr ? handle->model.get() : nullptr, 0, 0, 0, 0, 0,
                info.Path, result});
  return result;
}

TNQStatus ModelBackend::OpenByIndex(const TNQUsbDeviceInfoArray& devices, std::int32_t index, TNQUsbHandle& usbHandle) {
  usbHandle = nullptr;
  TNQStatus result = NQ_OK;
  const ModuleModel* reached = nullptr;
  // The index is checked against the caller's array before Initialize(), so an out-of-range index
  // consumes no forced failure.
  if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) {
    result = NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE;
  } else if ((result = Initialize()) == NQ_OK) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<const Slot*> listed = listedLocked();
    // A forced open failure is taken only after the range check passes and Initialize() succeeds.
    if (!openFailures_.empty()) {
      result = openFailures_.front();
      openFailures_.erase(openFailures_.begin());
    } else if (static_cast<std::size_t>(index) >= listed.size()) {
      result = NQ_ERR_NO_DEVICES_ATTACHED;
    } else if (const std::string& path = devices[static_cast<std::size_t>(index)].Path;
               !path.empty() && path != infoOf(*listed[static_cast<std::size_t>(index)], false).Path) {
      result = NQ_ERR_NO_DEVICES_ATTACHED;  // another module holds the entry's position now
    } else {
      const Slot* slot = listed[static_cast<std::size_t>(index)];
      reached = slot->model.get();
      usbHandle = new Handle{slot->model};
      ++openHandles_;
    }
  }
  // Logged through record() after the lock is released.
  record({BackendCall::Op::OpenByIndex, reached, 0, 0, static_cast<std::uint16_t>(index), 0, 0, {}, result});
  return result;
}

TNQStatus ModelBackend::Close(TNQUsbHandle& usbHandle) {
  // Takes ownership of the handle, so it is freed here; a null handle is accepted and logged with
  // no model.
  std::unique_ptr<Handle> handle(static_cast<Handle*>(usbHandle));
  usbHandle = nullptr;
  const ModuleModel* reached = handle != nullptr ? handle->model.get() : nullptr;
  if (handle != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    --openHandles_;
  }
  record({BackendCall::Op::Close, reached, 0, 0, 0, 0, 0, {}, NQ_OK});
  return NQ_OK;
}

TNQStatus ModelBackend::ControlWrite(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index, const void* buffer, std::uint16_t length,
                                     std::uint32_t timeout) {
  auto* handle = static_cast<Handle*>(usbHandle);
  TNQStatus result = NQ_OK;
  if (handle == nullptr) {
    result = NQ_ERR_INVALID_HANDLE;
  } else if (length > 0 && buffer == nullptr) {
    result = NQ_ERR_INVALID_DATALEN;
  } else {
    // The model takes a writable span; short payloads, the usual case, are
    // copied on the stack.
    std::array<std::uint8_t, 64> small;
    std::vector<std::uint8_t> large;
    // Spans the stack array up to length and is switched to the heap vector when length exceeds
    // 64.
    std::span<std::uint8_t> data(small.data(), length);
    if (length > small.size()) {
      large.resize(length);
      data = large;
    }
    if (length > 0) std::memcpy(data.data(), buffer, length);
    // 0x40 is a vendor request from host to device; the model may alter the span, so it gets the
    // copy and not the caller's buffer.
    const ControlResult r = handle->model->control({0x40, request, value, index, length}, data);
    result = statusOf(r.status);
    // A write the model took only in part is an error; for example, 3 of 8 bytes gives
    // NQ_ERR_CONTROL_TRANSFER.
    if (result == NQ_OK && r.actual != length) result = NQ_ERR_CONTROL_TRANSFER;
  }
  record({BackendCall::Op::ControlWrite, handle != nullptr ? handle->model.get() : nullptr, request, value, index,
          length, timeout, {}, result});
  return result;
}

TNQStatus ModelBackend::ControlRead(TNQUsbHandle usbHandle, std::uint8_t request, std::uint16_t value,
                                    std::uint16_t index, void* buffer, std::uint16_t& length, std::uint32_t timeout) {
  auto* handle = static_cast<Handle*>(usbHandle);
  const std::uint16_t asked = length;
  // Zero until a successful transfer sets it.
  length = 0;
  TNQStatus result = NQ_OK;
  if (handle == nullptr) {
    result = NQ_ERR_INVALID_HANDLE;
  } else if (asked > 0 && buffer == nullptr) {
    result = NQ_ERR_INVALID_DATALEN;
  } else {
    std::span<std::uint8_t> data(static_cast<std::uint8_t*>(buffer), asked);
    // 0xC0 is a vendor request from device to host; the model writes into the caller's buffer
    // directly.
    const ControlResult r = handle->model->control({0xC0, request, value, index, asked}, data);
    result = statusOf(r.status);
    // Clamped to the size asked for, even if the model reports more.
    if (result == NQ_OK) length = static_cast<std::uint16_t>(std::min<std::size_t>(r.actual, asked));
  }
  record({BackendCall::Op::ControlRead, handle != nullptr ? handle->model.get() : nullptr, request, value, index, asked,
          timeout, {}, result});
  return result;
}

TNQStatus ModelBackend::BulkRead(TNQUsbHandle usbHandle, std::uint8_t endpoint, void* buffer, std::uint32_t toRead,
                                 std::uint32_t& read, std::uint32_t timeout) {
  auto* handle = static_cast<Handle*>(usbHandle);
  read = 0;
  TNQStatus result = NQ_OK;
  if (handle == nullptr) {
    result = NQ_ERR_INVALID_HANDLE;
  } else if (toRead > 0x7FFFFFFFu) {
    result = NQ_ERR_INVALID_DATALEN;
  } else {
    std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), toRead);
    BulkResult r = handle->model->bulkRead(endpoint, out);
    // On NoData it waits up to timeout milliseconds for the model to have data, then tries once
    // more; a second NoData becomes NQ_ERR_TIMEOUT.
    if (r.status == Xfer::NoData && handle->model->waitBulkReady(std::chrono::milliseconds(timeout))) {
      r = handle->model->bulkRead(endpoint, out);
    }
    // Set from the model's length whatever the status, so a failed read can still report bytes.
    read = static_cast<std::uint32_t>(r.length);
    result = statusOf(r.status);
  }
  record({BackendCall::Op::BulkRead, handle != nullptr ? handle->model.get() : nullptr, endpoint, 0, 0, toRead, timeout,
          {}, result});
  return result;
}

TNQStatus ModelBackend::AbortPipe(TNQUsbHandle usbHandle, std::uint8_t endpoint) {
  auto* handle = static_cast<Handle*>(usbHandle);
  // Touches no model state; the call is only checked for a handle and logged.
  const TNQStatus result = handle == nullptr ? NQ_ERR_INVALID_HANDLE : NQ_OK;
  record({BackendCall::Op::AbortPipe, handle != nullptr ? handle->model.get() : nullptr, endpoint, 0, 0, 0, 0, {},
          result});
  return result;
}

}  // namespace emu
