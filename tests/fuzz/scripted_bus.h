// A USB bus whose modules answer from a script: the fuzz input. Every answer
// of the bus (the listing, descriptor reads, opens, each control transfer's
// outcome, length and bytes, each bulk read's outcome and length) is the next
// thing the script says; once the script is used up, every answer is a plain
// success. The bus takes the place of libusb as the platform's backend in the
// fuzz build (CreatePlatformUsbBackend), so the library drives it exactly as
// it drives libusb.
//
// Control transfers, listings and opens come only from the thread that makes
// the exported calls, so they read the main script in call order. Bulk reads
// come from the reader threads; each open device gets a script of its own,
// cut from the main script when it is opened, so what the readers take does
// not depend on timing. The bytes a device streams are StreamByte() of their
// position in its stream, so that a reader of its pipe can check them.
//
// The bus also keeps the library's clock (Ticks, installed as its tick
// source): the real one plus the time the run lets pass at once, and, while
// a close stops a reader whose endpoint ignores the abort, a clock that runs
// fast, so that the close's waits end without waiting for real.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/nq_usb_backend.h"

namespace fuzz {

// The most modules a listing of the bus holds.
inline constexpr int kMaxListed = 16;

// The byte at a position of a device's stream: not periodic in 256, so that a
// byte lost, repeated or out of order shows.
inline std::uint8_t StreamByte(std::uint64_t Position) {
  return static_cast<std::uint8_t>(Position ^ (Position >> 8) ^ (Position >> 15) ^ 0x3C);
}

// Reads a script front to back; past its end every read is 0.
class Script {
 public:
  Script() = default;
  Script(const std::uint8_t* Data, std::size_t Size) : Data_(Data), Size_(Size) {}

  bool Done() const { return Pos_ >= Size_; }
  std::uint8_t Byte() { return Pos_ < Size_ ? Data_[Pos_++] : 0; }
  std::uint16_t Word() {
    const std::uint16_t Low = Byte();
    return static_cast<std::uint16_t>(Low | (Byte() << 8));
  }
  std::uint32_t Dword() {
    const std::uint32_t Low = Word();
    return Low | (static_cast<std::uint32_t>(Word()) << 16);
  }
  // The next Size bytes as a script of their own (fewer at the end).
  Script Cut(std::size_t Size) {
    const std::size_t Take = Pos_ < Size_ ? std::min(Size, Size_ - Pos_) : 0;
    Script Part(Data_ + Pos_, Take);
    Pos_ += Take;
    return Part;
  }

 private:
  const std::uint8_t* Data_ = nullptr;
  std::size_t Size_ = 0;
  std::size_t Pos_ = 0;
};

class ScriptedBus {
 public:
  static ScriptedBus& Instance();

  // Starts a new run on Input; nothing may be open.
  void Begin(const std::uint8_t* Data, std::size_t Size);
  Script& Main() { return Main_; }
  bool Exhausted() const { return Main_.Done(); }

  // USB handles open now, and whether any reader is inside a bulk read.
  int OpenHandles() const;
  // Bytes the readers were given to put into pipes since the run began.
  std::uint64_t BytesStreamed() const;

  // The library's tick source.
  static std::uint64_t Ticks();
  // Lets time pass at once.
  void AdvanceClock(std::uint64_t Ms);
  // While set, an abort of a bulk read is ignored (the reader stays in its
  // read until the read's timeout) and the clock runs fast from then on
  // until it is cleared.
  void SetAbortIgnored(bool Ignored);
  // Waits (20 ms at most: a reader held up by a full pipe goes on only once
  // the pipe is read) until the reader of every open handle has used up its
  // bulk script, or was stopped, or ended on a "no device" answer.
  void SettleReaders() const;

  // The backend operations.
  TNQStatus Initialize();
  TNQStatus FinalizeBackend();
  std::int32_t Enumerate(TNQUsbDeviceInfoArray& Devices);
  TNQStatus ReadDeviceInfoByPath(const std::string& Path, TNQUsbDeviceInfo& Info);
  TNQStatus ReadDeviceInfo(TNQUsbHandle Handle, TNQUsbDeviceInfo& Info);
  TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& Devices, std::int32_t Index, TNQUsbHandle& Handle);
  TNQStatus Close(TNQUsbHandle& Handle);
  TNQStatus ControlWrite(TNQUsbHandle Handle, std::uint16_t Length);
  TNQStatus ControlRead(TNQUsbHandle Handle, void* Buffer, std::uint16_t& Length);
  TNQStatus BulkRead(TNQUsbHandle Handle, void* Buffer, std::uint32_t ToRead, std::uint32_t& Read,
                     std::uint32_t Timeout);
  TNQStatus AbortPipe(TNQUsbHandle Handle);
  TNQStatus CheckHandle(TNQUsbHandle Handle) const;

 private:
  struct Device {
    std::string Path;   // what a read through the handle reports
    Script Bulk;        // this device's bulk answers
    bool Aborted = false;
    bool Ended = false;     // answered "no device": its reader stops reading
    bool Waiting = false;   // its reader waits in a bulk read with nothing left to answer
    std::uint64_t Served = 0;
    std::uint64_t Streamed = 0;  // bytes of its stream given to the reader
  };

  ScriptedBus() = default;
  void FillInfo(TNQUsbDeviceInfo& Info, const std::string& Path);

  std::atomic<bool> AbortIgnored_{false};
  std::uint64_t Streamed_ = 0;
  std::uint64_t ClockMoves_ = 0;  // how often AdvanceClock ran
  mutable std::mutex Mutex_;
  mutable std::condition_variable Changed_;
  Script Main_;
  std::map<TNQUsbHandle, std::unique_ptr<Device>> Devices_;
};

}  // namespace fuzz
