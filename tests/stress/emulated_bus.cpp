#include "emulated_bus.h"

#include <algorithm>

namespace stress {

namespace {

// Device addresses a module takes in turn on its bus; they wrap around long
// before a byte would, and an address is never reused while its earlier
// attachment could still be listed.
constexpr std::uint8_t kFirstAddress = 2;
constexpr std::uint8_t kLastAddress = 127;

// The library's backend object: everything goes to the one bus. Destroying
// it (nq_shutdown does) leaves the bus and its modules alone.
class BusProxy final : public TNQUsbBackend {
 public:
  TNQStatus Initialize() override { return Bus().Backend().Initialize(); }
  void SetEndpointTimeout(std::uint32_t Timeout) override { Bus().Backend().SetEndpointTimeout(Timeout); }
  TNQStatus SetHandleEndpointTimeout(TNQUsbHandle H, std::uint8_t Endpoint, std::uint32_t Timeout) override {
    return Bus().Backend().SetHandleEndpointTimeout(H, Endpoint, Timeout);
  }
  TNQStatus FinalizeBackend() override { return Bus().Backend().FinalizeBackend(); }
  std::int32_t Enumerate(TNQUsbDeviceInfoArray& Devices) override { return Bus().Backend().Enumerate(Devices); }
  TNQStatus ReadDeviceInfoByPath(const std::string& Path, TNQUsbDeviceInfo& Info) override {
    return Bus().Backend().ReadDeviceInfoByPath(Path, Info);
  }
  TNQStatus ReadDeviceInfo(TNQUsbHandle H, TNQUsbDeviceInfo& Info) override {
    return Bus().Backend().ReadDeviceInfo(H, Info);
  }
  TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& Devices, std::int32_t Index, TNQUsbHandle& H) override {
    return Bus().OpenByIndex(Devices, Index, H);
  }
  TNQStatus Close(TNQUsbHandle& H) override { return Bus().Close(H); }
  TNQStatus ControlWrite(TNQUsbHandle H, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                         const void* Buffer, std::uint16_t Length, std::uint32_t Timeout) override {
    return Bus().Backend().ControlWrite(H, Request, Value, Index, Buffer, Length, Timeout);
  }
  TNQStatus ControlRead(TNQUsbHandle H, std::uint8_t Request, std::uint16_t Value, std::uint16_t Index,
                        void* Buffer, std::uint16_t& Length, std::uint32_t Timeout) override {
    return Bus().Backend().ControlRead(H, Request, Value, Index, Buffer, Length, Timeout);
  }
  TNQStatus BulkRead(TNQUsbHandle H, std::uint8_t Endpoint, void* Buffer, std::uint32_t ToRead, std::uint32_t& Read,
                     std::uint32_t Timeout) override {
    return Bus().Backend().BulkRead(H, Endpoint, Buffer, ToRead, Read, Timeout);
  }
  TNQStatus AbortPipe(TNQUsbHandle H, std::uint8_t Endpoint) override {
    return Bus().Backend().AbortPipe(H, Endpoint);
  }

 private:
  static EmulatedBus& Bus() { return EmulatedBus::Instance(); }
};

}  // namespace

EmulatedBus& EmulatedBus::Instance() {
  static EmulatedBus Bus;
  return Bus;
}

void EmulatedBus::Plug(const std::shared_ptr<emu::ModuleModel>& Model, std::uint8_t BusNumber) {
  std::lock_guard<std::mutex> Lock(Mutex_);
  std::uint8_t& Next = NextAddress_.try_emplace(BusNumber, kFirstAddress).first->second;
  const std::uint8_t Address = Next;
  Next = Next == kLastAddress ? kFirstAddress : static_cast<std::uint8_t>(Next + 1);
  for (Attachment& A : Attachments_) {
    if (A.Model == Model) A.Plugged = false;  // an earlier attachment of the same module
  }
  Attachments_.push_back(Attachment{Model, true});
  Backend_.plug(Model, BusNumber, Address);
}

void EmulatedBus::Unplug(const std::shared_ptr<emu::ModuleModel>& Model) {
  std::lock_guard<std::mutex> Lock(Mutex_);
  for (Attachment& A : Attachments_) {
    if (A.Model == Model) A.Plugged = false;
  }
  Backend_.unplug(*Model);
}

bool EmulatedBus::IsPlugged(const emu::ModuleModel& Model) const {
  std::lock_guard<std::mutex> Lock(Mutex_);
  return std::any_of(Attachments_.begin(), Attachments_.end(),
                     [&](const Attachment& A) { return A.Model.get() == &Model && A.Plugged; });
}

std::optional<OpenedStream> EmulatedBus::StreamOf(TNQUsbHandle Handle) const {
  std::lock_guard<std::mutex> Lock(Mutex_);
  auto It = Streams_.find(Handle);
  if (It == Streams_.end()) return std::nullopt;
  return It->second;
}

TNQStatus EmulatedBus::OpenByIndex(const TNQUsbDeviceInfoArray& Devices, std::int32_t Index, TNQUsbHandle& Handle) {
  // Held across the open, so that the module at Index is the one the model
  // backend opens: attachments change only under this lock.
  std::lock_guard<std::mutex> Lock(Mutex_);
  std::shared_ptr<emu::ModuleModel> Reached;
  if (Index >= 0) {
    std::int32_t Position = 0;
    for (const Attachment& A : Attachments_) {
      if (!A.Plugged) continue;
      if (Position++ == Index) {
        Reached = A.Model;
        break;
      }
    }
  }
  const TNQStatus Status = Backend_.OpenByIndex(Devices, Index, Handle);
  if (Status == NQ_OK && Handle != nullptr && Reached) {
    Streams_[Handle] = OpenedStream{Reached, Reached->streamOffset()};
  }
  return Status;
}

TNQStatus EmulatedBus::Close(TNQUsbHandle& Handle) {
  std::lock_guard<std::mutex> Lock(Mutex_);
  Streams_.erase(Handle);
  return Backend_.Close(Handle);
}

}  // namespace stress

// The stress build's platform: the emulated bus, not libusb.
std::unique_ptr<TNQUsbBackend> CreatePlatformUsbBackend() { return std::make_unique<stress::BusProxy>(); }
