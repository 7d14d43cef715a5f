#include "scripted_bus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "core/nq_constants.h"

namespace fuzz {

namespace {

// How the bus fails when the script says so: libusb's codes as the libusb
// backend passes them on (its timeout already mapped).
constexpr std::array<TNQStatus, 13> kFailures = {
    static_cast<TNQStatus>(-1),  static_cast<TNQStatus>(-2),  static_cast<TNQStatus>(-3),
    static_cast<TNQStatus>(-4),  static_cast<TNQStatus>(-5),  static_cast<TNQStatus>(-6),
    static_cast<TNQStatus>(-8),  static_cast<TNQStatus>(-9),  static_cast<TNQStatus>(-10),
    static_cast<TNQStatus>(-11), static_cast<TNQStatus>(-12), static_cast<TNQStatus>(-99),
    NQ_ERR_TIMEOUT};

constexpr TNQStatus kNoDevice = static_cast<TNQStatus>(-4);

// Most bytes mean "it worked"; the top of the range picks a failure.
bool Fails(Script& S, TNQStatus& Status) {
  const std::uint8_t B = S.Byte();
  if (B < 0xD0) return false;
  Status = kFailures[B % kFailures.size()];
  return true;
}

// A descriptor string: mostly short, now and then longer than the library
// hands out (1023 bytes), serial numbers often colliding; now and then of any
// bytes, NUL and bytes that are not printable among them.
std::string Text(Script& S, bool SerialNumber) {
  const std::uint8_t Kind = S.Byte();
  if (SerialNumber && Kind < 0x80) {
    static const char* const Serials[] = {"", "A", "B", "SN-0001"};
    return Serials[Kind % 4];
  }
  std::size_t Length = Kind % 24;
  if (Kind >= 0xF0) Length = 1000 + S.Byte() * 2u;
  std::string Out(Length, 'x');
  const bool AnyBytes = Kind >= 0xE0 && Kind < 0xF0;
  for (std::size_t I = 0; I < Length && I < 32; ++I) {
    Out[I] = static_cast<char>(AnyBytes ? S.Byte() : ' ' + S.Byte() % 95);
  }
  return Out;
}

// Time let pass at once, and the fast clock's own count.
std::atomic<std::uint64_t> ClockOffset{0};
std::atomic<bool> ClockFast{false};

// The library's backend object: everything goes to the one bus.
class BusProxy final : public TNQUsbBackend {
 public:
  TNQStatus Initialize() override { return Bus().Initialize(); }
  void SetEndpointTimeout(std::uint32_t) override {}
  TNQStatus SetHandleEndpointTimeout(TNQUsbHandle H, std::uint8_t, std::uint32_t) override {
    return Bus().CheckHandle(H);
  }
  TNQStatus FinalizeBackend() override { return Bus().FinalizeBackend(); }
  std::int32_t Enumerate(TNQUsbDeviceInfoArray& Devices) override { return Bus().Enumerate(Devices); }
  TNQStatus ReadDeviceInfoByPath(const std::string& Path, TNQUsbDeviceInfo& Info) override {
    return Bus().ReadDeviceInfoByPath(Path, Info);
  }
  TNQStatus ReadDeviceInfo(TNQUsbHandle H, TNQUsbDeviceInfo& Info) override { return Bus().ReadDeviceInfo(H, Info); }
  TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& Devices, std::int32_t Index, TNQUsbHandle& H) override {
    return Bus().OpenByIndex(Devices, Index, H);
  }
  TNQStatus Close(TNQUsbHandle& H) override { return Bus().Close(H); }
  TNQStatus ControlWrite(TNQUsbHandle H, std::uint8_t, std::uint16_t, std::uint16_t, const void* Buffer,
                         std::uint16_t Length, std::uint32_t) override {
    if (H != nullptr && Length > 0 && Buffer == nullptr) return NQ_ERR_INVALID_DATALEN;
    return Bus().ControlWrite(H, Length);
  }
  TNQStatus ControlRead(TNQUsbHandle H, std::uint8_t, std::uint16_t, std::uint16_t, void* Buffer,
                        std::uint16_t& Length, std::uint32_t) override {
    return Bus().ControlRead(H, Buffer, Length);
  }
  TNQStatus BulkRead(TNQUsbHandle H, std::uint8_t, void* Buffer, std::uint32_t ToRead, std::uint32_t& Read,
                     std::uint32_t Timeout) override {
    return Bus().BulkRead(H, Buffer, ToRead, Read, Timeout);
  }
  TNQStatus AbortPipe(TNQUsbHandle H, std::uint8_t) override { return Bus().AbortPipe(H); }

 private:
  static ScriptedBus& Bus() { return ScriptedBus::Instance(); }
};

}  // namespace

ScriptedBus& ScriptedBus::Instance() {
  static ScriptedBus Bus;
  return Bus;
}

void ScriptedBus::Begin(const std::uint8_t* Data, std::size_t Size) {
  std::lock_guard<std::mutex> Lock(Mutex_);
  Main_ = Script(Data, Size);
  Devices_.clear();
  Streamed_ = 0;
}

std::uint64_t ScriptedBus::Ticks() {
  const auto Now = std::chrono::steady_clock::now().time_since_epoch();
  const auto Real = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Now).count());
  // Each look at a fast clock finds half a second more gone.
  if (ClockFast.load()) ClockOffset.fetch_add(500);
  return Real + ClockOffset.load();
}

void ScriptedBus::AdvanceClock(std::uint64_t Ms) {
  {
    std::lock_guard<std::mutex> Lock(Mutex_);
    ClockOffset.fetch_add(Ms);
    // A reader waiting for a packet that does not come gets its timeout now,
    // and so looks at the clock; it counts as settled once it waits again.
    ++ClockMoves_;
    for (auto& Entry : Devices_) Entry.second->Waiting = false;
  }
  Changed_.notify_all();
}

void ScriptedBus::SetAbortIgnored(bool Ignored) {
  AbortIgnored_.store(Ignored);
  if (!Ignored) ClockFast.store(false);
}

std::uint64_t ScriptedBus::BytesStreamed() const {
  std::lock_guard<std::mutex> Lock(Mutex_);
  return Streamed_;
}

int ScriptedBus::OpenHandles() const {
  std::lock_guard<std::mutex> Lock(Mutex_);
  return static_cast<int>(Devices_.size());
}

void ScriptedBus::SettleReaders() const {
  std::unique_lock<std::mutex> Lock(Mutex_);
  Changed_.wait_for(Lock, std::chrono::milliseconds(20), [&] {
    return std::all_of(Devices_.begin(), Devices_.end(), [](const auto& Entry) {
      const Device& D = *Entry.second;
      return D.Aborted || D.Ended || D.Waiting;
    });
  });
}

TNQStatus ScriptedBus::CheckHandle(TNQUsbHandle Handle) const {
  return Handle == nullptr ? NQ_ERR_INVALID_HANDLE : NQ_OK;
}

TNQStatus ScriptedBus::Initialize() {
  std::lock_guard<std::mutex> Lock(Mutex_);
  TNQStatus Status = NQ_OK;
  return Fails(Main_, Status) ? Status : NQ_OK;
}

TNQStatus ScriptedBus::FinalizeBackend() {
  std::lock_guard<std::mutex> Lock(Mutex_);
  TNQStatus Status = NQ_OK;
  return Fails(Main_, Status) ? Status : NQ_OK;
}

std::int32_t ScriptedBus::Enumerate(TNQUsbDeviceInfoArray& Devices) {
  Devices.clear();
  std::lock_guard<std::mutex> Lock(Mutex_);
  TNQStatus Status = NQ_OK;
  if (Fails(Main_, Status)) return static_cast<std::int32_t>(Status);
  // Mostly up to four modules, now and then up to kMaxListed.
  const std::uint8_t CountByte = Main_.Byte();
  const int Count = CountByte < 0xF0 ? CountByte % 5 : 5 + CountByte % (kMaxListed - 4);
  for (int I = 0; I < Count; ++I) {
    // A bus lists each address once.
    int Address = 2 + Main_.Byte() % 8;
    while (std::any_of(Devices.begin(), Devices.end(),
                       [&](const TNQUsbDeviceInfo& D) { return D.Path == "libusb:1:" + std::to_string(Address); })) {
      ++Address;
    }
    TNQUsbDeviceInfo Info;
    Info.Index = I;
    Info.Path = "libusb:1:" + std::to_string(Address);
    Info.VendorId = NQ_VENDOR_ID;
    Info.ProductId = NQ_PRODUCT_ID;
    Info.VersionNum = Main_.Word();
    Devices.push_back(std::move(Info));
  }
  return Count;
}

void ScriptedBus::FillInfo(TNQUsbDeviceInfo& Info, const std::string& Path) {
  if (Info.Path.empty()) Info.Path = Path;
  Info.VendorId = NQ_VENDOR_ID;
  Info.ProductId = NQ_PRODUCT_ID;
  Info.VersionNum = Main_.Word();
  Info.Manufacturer = Text(Main_, false);
  Info.Product = Text(Main_, false);
  Info.SerialNum = Text(Main_, true);
}

TNQStatus ScriptedBus::ReadDeviceInfoByPath(const std::string& Path, TNQUsbDeviceInfo& Info) {
  std::lock_guard<std::mutex> Lock(Mutex_);
  TNQStatus Status = NQ_OK;
  if (Fails(Main_, Status)) return Status;
  Info.Path = Path;
  FillInfo(Info, Path);
  return NQ_OK;
}

TNQStatus ScriptedBus::ReadDeviceInfo(TNQUsbHandle Handle, TNQUsbDeviceInfo& Info) {
  std::lock_guard<std::mutex> Lock(Mutex_);
  auto It = Devices_.find(Handle);
  if (It == Devices_.end()) return NQ_ERR_INVALID_HANDLE;
  TNQStatus Status = NQ_OK;
  if (Fails(Main_, Status)) return Status;
  FillInfo(Info, It->second->Path);
  return NQ_OK;
}

TNQStatus ScriptedBus::OpenByIndex(const TNQUsbDeviceInfoArray& Devices, std::int32_t Index, TNQUsbHandle& Handle) {
  Handle = nullptr;
  if (Index < 0 || static_cast<std::size_t>(Index) >= Devices.size()) return NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE;
  std::lock_guard<std::mutex> Lock(Mutex_);
  TNQStatus Status = NQ_OK;
  if (Fails(Main_, Status)) return Status;
  auto Dev = std::make_unique<Device>();
  // Now and then another module sits at that position since the listing.
  Dev->Path = Main_.Byte() < 0xF0 ? Devices[static_cast<std::size_t>(Index)].Path : "libusb:2:9";
  Dev->Bulk = Main_.Cut(3u * Main_.Byte());
  Handle = Dev.get();
  Devices_.emplace(Handle, std::move(Dev));
  return NQ_OK;
}

TNQStatus ScriptedBus::Close(TNQUsbHandle& Handle) {
  {
    std::lock_guard<std::mutex> Lock(Mutex_);
    Devices_.erase(Handle);
  }
  Changed_.notify_all();
  Handle = nullptr;
  return NQ_OK;
}

TNQStatus ScriptedBus::ControlWrite(TNQUsbHandle Handle, std::uint16_t Length) {
  std::lock_guard<std::mutex> Lock(Mutex_);
  if (Devices_.find(Handle) == Devices_.end()) return NQ_ERR_INVALID_HANDLE;
  TNQStatus Status = NQ_OK;
  if (Fails(Main_, Status)) return Status;
  // The device took fewer bytes than offered.
  if (Length > 0 && Main_.Byte() >= 0xF0) return NQ_ERR_CONTROL_TRANSFER;
  return NQ_OK;
}

TNQStatus ScriptedBus::ControlRead(TNQUsbHandle Handle, void* Buffer, std::uint16_t& Length) {
  const std::uint16_t Asked = Length;
  Length = 0;
  std::lock_guard<std::mutex> Lock(Mutex_);
  if (Devices_.find(Handle) == Devices_.end()) return NQ_ERR_INVALID_HANDLE;
  if (Asked > 0 && Buffer == nullptr) return NQ_ERR_INVALID_DATALEN;
  TNQStatus Status = NQ_OK;
  if (Fails(Main_, Status)) return Status;
  const std::uint8_t Size = Main_.Byte();
  const std::uint16_t Reply = Size < 0xC0 ? Asked : static_cast<std::uint16_t>(Size % (Asked + 1u));
  auto* Out = static_cast<std::uint8_t*>(Buffer);
  for (std::uint16_t I = 0; I < Reply; ++I) Out[I] = Main_.Byte();
  Length = Reply;
  return NQ_OK;
}

TNQStatus ScriptedBus::BulkRead(TNQUsbHandle Handle, void* Buffer, std::uint32_t ToRead, std::uint32_t& Read,
                                std::uint32_t Timeout) {
  Read = 0;
  if (Handle == nullptr) return NQ_ERR_INVALID_HANDLE;
  if (ToRead > 0x7FFFFFFFu) return NQ_ERR_INVALID_DATALEN;
  std::unique_lock<std::mutex> Lock(Mutex_);
  auto It = Devices_.find(Handle);
  if (It == Devices_.end()) return NQ_ERR_INVALID_HANDLE;
  Device& Dev = *It->second;
  if (Dev.Aborted) return NQ_ERR_TIMEOUT;
  if (Dev.Bulk.Done()) {
    // Nothing left to answer: the endpoint stays silent until the timeout,
    // or until the reader is stopped.
    Dev.Waiting = true;
    Changed_.notify_all();
    const std::uint64_t Moves = ClockMoves_;
    Changed_.wait_for(Lock, std::chrono::milliseconds(Timeout), [&] {
      auto Again = Devices_.find(Handle);
      return Again == Devices_.end() || Again->second->Aborted || ClockMoves_ != Moves;
    });
    return NQ_ERR_TIMEOUT;
  }
  const std::uint8_t Kind = Dev.Bulk.Byte();
  std::uint32_t Length = Dev.Bulk.Word();
  Length = Length == 0 ? ToRead : std::min(Length, ToRead);
  TNQStatus Status = NQ_OK;
  // A packet longer than the read asked for is reported as such; only what
  // was asked fits the buffer, and only that reaches the pipe.
  std::uint32_t Reported = 0;
  switch (Kind % 8) {
    case 3:
      if (Kind >= 0x80) {
        Length = ToRead;
        Reported = ToRead + 1 + Kind % 0x40;
      }
      break;
    case 4:  // timed out after part of a packet
      Length = ToRead > 0 ? Length % ToRead : 0;
      Status = NQ_ERR_TIMEOUT;
      break;
    case 5:  // timed out without data
      Length = 0;
      Status = NQ_ERR_TIMEOUT;
      break;
    case 6:
      Length = 0;
      Status = kFailures[Kind % kFailures.size()];
      break;
    case 7:
      Length = 0;
      Status = kNoDevice;
      break;
    default:
      break;
  }
  auto* Out = static_cast<std::uint8_t*>(Buffer);
  for (std::uint32_t I = 0; I < Length; ++I) Out[I] = StreamByte(Dev.Streamed + I);
  Read = Reported != 0 ? Reported : Length;
  ++Dev.Served;
  Dev.Streamed += Length;
  Streamed_ += Length;
  if (Status == kNoDevice) Dev.Ended = true;
  Changed_.notify_all();
  return Status;
}

TNQStatus ScriptedBus::AbortPipe(TNQUsbHandle Handle) {
  {
    std::lock_guard<std::mutex> Lock(Mutex_);
    auto It = Devices_.find(Handle);
    if (It == Devices_.end()) return NQ_ERR_INVALID_HANDLE;
    if (AbortIgnored_.load()) {
      ClockFast.store(true);
      return NQ_OK;
    }
    It->second->Aborted = true;
  }
  Changed_.notify_all();
  return NQ_OK;
}

}  // namespace fuzz

// The fuzz build's platform: the scripted bus, not libusb.
std::unique_ptr<TNQUsbBackend> CreatePlatformUsbBackend() { return std::make_unique<fuzz::BusProxy>(); }
