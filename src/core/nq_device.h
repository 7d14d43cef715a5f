// The record of one open module and its per-device control lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "usb/nq_usb_backend.h"

class TNQRingBuffer;
class TNQAcquisitionThread;

// Stamped into a record while it is valid; the registry accepts a handle only
// when the record behind it carries this word.
inline constexpr std::uint32_t NQ_DEVICE_MAGIC = 0x9F0E2CA7u;

// An owning pointer that other threads may read without a lock.
//
// The reader thread reads its device's ring buffer pointer while no lock is
// held, so the pointer is atomic; a new object is published with release order
// and Get() reads with acquire order, so a reader that sees the pointer also
// sees the object it points to. The object is destroyed through a deleter that
// is made where the object was handed over, so T may stay incomplete wherever
// the record is only passed around.
//
// The pointer is cleared before the old object is destroyed. The owner must
// make sure that no thread still uses the old object at that point (the close
// waits for leases, the reader's end and the ring buffer's idleness first).
template <class T>
class TNQOwnedAtomicPtr {
 public:
  constexpr TNQOwnedAtomicPtr() noexcept = default;
  ~TNQOwnedAtomicPtr() { Reset(); }

  TNQOwnedAtomicPtr(const TNQOwnedAtomicPtr&) = delete;
  TNQOwnedAtomicPtr& operator=(const TNQOwnedAtomicPtr&) = delete;

  T* Get() const noexcept { return FPointer.load(std::memory_order_acquire); }
  explicit operator bool() const noexcept { return Get() != nullptr; }

  // Takes ownership of Object (nullptr just destroys the current one).
  void Reset(std::unique_ptr<T> Object) noexcept {
    Reset();
    FDeleter = &DeleteObject;
    FPointer.store(Object.release(), std::memory_order_release);
  }

  // Clears the pointer, then destroys the object it owned, if any.
  void Reset() noexcept {
    T* Old = FPointer.exchange(nullptr, std::memory_order_acq_rel);
    if (Old != nullptr) {
      FDeleter(Old);
    }
  }

 private:
  static void DeleteObject(T* Object) noexcept { delete Object; }

  std::atomic<T*> FPointer{nullptr};
  void (*FDeleter)(T*) noexcept = nullptr;
};

// One open module. A new record (value-initialised) has every number 0, every
// flag false, every pointer null and every text empty.
//
// Fields that the reader thread shares with caller threads without a lock are
// atomic: it reads IsOpen, Closing, UsbHandle, PacketLength, EpTimeout and Fifo
// and writes Fps, OverflowCount, LastError and DeviceLost. Index and
// ThreadPriority are atomic as well, since callers read them under a lease
// while another thread may write them. Magic, Serial and Path are read and
// written only under the registry lock once the record is registered; readers
// outside that lock use the registry's accessors (OpenDeviceHasPath).
struct TNQDevice {
  std::uint32_t Magic = 0;
  std::atomic<std::int32_t> Index{0};  // position in the cached device list; -1 when not listed
  std::string Serial;
  std::string Path;  // "libusb:<bus>:<address>"
  // The backend's handle. The backend takes handles by reference: copy it
  // out, call the backend, and store the result back.
  std::atomic<TNQUsbHandle> UsbHandle{nullptr};
  std::uint32_t PipeSize = 0;                  // ring buffer capacity in bytes
  std::atomic<std::uint32_t> PacketLength{0};  // bytes asked for by each bulk read
  std::atomic<std::uint32_t> EpTimeout{0};     // ms, handed to every bulk read
  TNQOwnedAtomicPtr<TNQRingBuffer> Fifo;       // null until the open creates it
  TNQOwnedAtomicPtr<TNQAcquisitionThread> ReadThread;
  std::atomic<std::int32_t> ThreadPriority{0};
  std::int32_t LegacyNativeThreadPriority = 0;
  // Engaged from InitializeDeviceSynchronization to FinalizeDeviceSynchronization.
  std::optional<std::recursive_mutex> ControlLock;
  bool ControlLockInitialized = false;
  std::atomic<bool> IsOpen{false};
  std::atomic<bool> Closing{false};  // set once a close begins; never cleared
  std::atomic<bool> DeviceLost{false};
  std::atomic<std::uint32_t> LastError{0};
  std::atomic<std::uint32_t> Fps{0};  // reader throughput, bytes per second
  std::atomic<std::uint32_t> OverflowCount{0};
};
// Members are destroyed in reverse order, so deleting a record joins its reader
// thread before it frees the ring buffer that the thread writes.

using PNQDevice = TNQDevice*;

// Creates the control lock; does nothing for nullptr or when it exists already.
void InitializeDeviceSynchronization(PNQDevice Dev) noexcept;
// Destroys the control lock; does nothing for nullptr or when there is none.
// No thread may hold the lock at this point.
void FinalizeDeviceSynchronization(PNQDevice Dev) noexcept;
// Blocks until the calling thread holds the control lock; a thread that holds
// it already enters again at once. Does nothing for nullptr or without a lock.
void EnterDeviceControl(PNQDevice Dev) noexcept;
// Releases one hold of the control lock; does nothing for nullptr or without a lock.
void LeaveDeviceControl(PNQDevice Dev) noexcept;

// Holds a device's control lock for the guard's lifetime. Take it only while
// the device is leased, and let it go before the lease ends. The guard
// remembers the lock it took, so it never releases a lock it does not hold.
class TNQDeviceControlGuard {
 public:
  explicit TNQDeviceControlGuard(PNQDevice Dev) noexcept
      : FLock(Dev != nullptr && Dev->ControlLockInitialized ? &*Dev->ControlLock : nullptr) {
    if (FLock != nullptr) {
      FLock->lock();
    }
  }
  ~TNQDeviceControlGuard() {
    if (FLock != nullptr) {
      FLock->unlock();
    }
  }

  TNQDeviceControlGuard(const TNQDeviceControlGuard&) = delete;
  TNQDeviceControlGuard& operator=(const TNQDeviceControlGuard&) = delete;

 private:
  std::recursive_mutex* FLock;
};
