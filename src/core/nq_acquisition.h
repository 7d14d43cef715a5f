// The reader thread of an open device: it streams the bulk IN endpoint into
// the device's ring buffer, measures the throughput and reports device loss.
// The free functions start and stop it and set and report its priority.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "core/nq_device.h"
#include "core/nq_errors.h"

// Stack size of a reader thread in bytes.
inline constexpr std::size_t NQ_READER_STACK_SIZE = 4194304;

// Scheduling levels of a thread object.
enum class TNQThreadPriorityLevel { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

// A POSIX thread as an object.
//
// The thread is created not running and runs Execute() once Start() is
// called. Terminate() raises a stop flag that Execute() polls; the finished
// flag is raised once Execute() has returned, normally or by an exception
// (which is caught and kept in the object). The object outlives its body:
// destroying it raises the stop flag and joins the thread.
class TNQThread {
 public:
  explicit TNQThread(std::size_t StackSize) noexcept : FStackSize(StackSize) {}
  virtual ~TNQThread();

  TNQThread(const TNQThread&) = delete;
  TNQThread& operator=(const TNQThread&) = delete;

  // Creates the operating-system thread with the stack size given at
  // construction. False when it cannot be created or was started before.
  bool Start() noexcept;
  // Raises the stop flag; any thread may call it.
  void Terminate() noexcept { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  // True once Execute() has returned.
  bool Finished() const noexcept { return FFinished.load(std::memory_order_acquire); }

  // Records a scheduling level. On Linux the level is not applied to the
  // operating-system thread: the levels have no meaning for the default
  // time-sharing policy and the real-time policies need privileges, so the
  // thread keeps the scheduling it was created with. Never fails there.
  bool SetPriority(TNQThreadPriorityLevel Level) noexcept;
  TNQThreadPriorityLevel Priority() const noexcept { return FPriority.load(std::memory_order_relaxed); }

  // The exception that ended Execute(), if any; read it only once Finished().
  std::exception_ptr FatalException() const noexcept { return Finished() ? FFatalException : nullptr; }

 protected:
  // The thread body.
  virtual void Execute() = 0;

  // Raises the stop flag and joins the thread if it was started; harmless
  // when repeated. A derived class calls it from its own destructor, so that
  // the body never runs on a partly destroyed object.
  void TerminateAndJoin() noexcept;

 private:
  static void* ThreadProc(void* Arg);

  const std::size_t FStackSize;
  pthread_t FHandle{};
  bool FStarted = false;  // touched only by the owning thread
  bool FJoined = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<TNQThreadPriorityLevel> FPriority{TNQThreadPriorityLevel::Normal};
  std::exception_ptr FFatalException;  // written by the thread before FFinished
};

// How many bulk reads a reader keeps queued on the endpoint, by the bytes
// they hold rather than by a fixed count: while some reads' data go into the
// pipe the others already take the module's data, so the endpoint is never
// left without a read.
//
// - About NQ_READER_BYTES_IN_FLIGHT queued: with a fixed 4 reads, 4 KiB
//   packets keep only 16 KiB in flight; on the kernel's USB stack (dummy_hcd
//   in an emulated machine) a bare reader with 8 reads of 4 KiB moves 1.65
//   times what 4 move, while at 64 KiB 4 and 8 reads move about the same.
// - At least NQ_READER_MIN_QUEUED_READS, so that large packets still
//   overlap their completion, re-arm and delivery.
// - At most NQ_READER_MAX_QUEUED_READS, the most the libusb backend keeps
//   queued: 32 reads of 4 KiB already move 1.2 to 1.4 times what 8 move
//   there, and each read costs a submit whatever its size.
// - At most NQ_READER_QUEUED_BYTES per device (but always one read): the
//   kernel caps the memory of all USB transfers in flight system-wide
//   (usbcore's usbfs_memory_mb, 16 MiB by default), so several modules on
//   one board, and their control transfers, must fit beside each other.
inline constexpr std::uint32_t NQ_READER_BYTES_IN_FLIGHT = 512u << 10;
inline constexpr std::uint32_t NQ_READER_MIN_QUEUED_READS = 4;
inline constexpr std::uint32_t NQ_READER_MAX_QUEUED_READS = 32;
inline constexpr std::uint32_t NQ_READER_QUEUED_BYTES = 2u << 20;

// Reads queued for packets of PacketLength bytes (at least 1).
constexpr std::uint32_t NqReaderQueuedReads(std::uint32_t PacketLength) noexcept {
  if (PacketLength == 0) {
    return 1;
  }
  std::uint32_t Reads = (NQ_READER_BYTES_IN_FLIGHT + PacketLength - 1) / PacketLength;
  Reads = Reads < NQ_READER_MIN_QUEUED_READS ? NQ_READER_MIN_QUEUED_READS : Reads;
  Reads = Reads > NQ_READER_MAX_QUEUED_READS ? NQ_READER_MAX_QUEUED_READS : Reads;
  const std::uint32_t Fit = NQ_READER_QUEUED_BYTES / PacketLength;
  Reads = Reads > Fit ? Fit : Reads;
  return Reads == 0 ? 1 : Reads;
}

class TNQReadQueue;

// The reader thread of one device and the only producer of its ring buffer.
class TNQAcquisitionThread : public TNQThread {
 public:
  // A thread object for ADevice, not running, with a stack of
  // NQ_READER_STACK_SIZE, that streams the endpoint through AReads, which it
  // owns. Without a queue each read fails with AStreamStatus.
  TNQAcquisitionThread(PNQDevice ADevice, std::unique_ptr<TNQReadQueue> AReads, TNQStatus AStreamStatus) noexcept;
  ~TNQAcquisitionThread() override;

  PNQDevice Device() const noexcept { return FDevice; }

 protected:
  void Execute() override;

 private:
  bool Running() const noexcept;

  const PNQDevice FDevice;
  const std::unique_ptr<TNQReadQueue> FReads;
  const TNQStatus FStreamStatus;
};

// For tests only: a hook that StartAcquisitionThread calls first, before it
// creates anything; a result other than NQ_OK fails the start with that
// status. nullptr (at load) removes it. Returns the hook installed before.
using TNQReaderStartHook = TNQStatus (*)(PNQDevice Dev);
TNQReaderStartHook NqSetReaderStartHookForTesting(TNQReaderStartHook Hook) noexcept;

// Creates and starts the reader of Dev and applies Dev's stored priority.
// NQ_ERR_INVALID_HANDLE for nullptr, a record without a ring buffer or with a
// packet length of 0; NQ_ERR_ALLOCATE_THREADPARAM_MEM when the bulk stream,
// its packet buffers or the thread cannot be made or the thread cannot be
// started (ReadThread stays null); the priority step's code, after the reader
// has been stopped again, when that step fails.
TNQStatus StartAcquisitionThread(PNQDevice Dev) noexcept;

// Cancels Dev's ring buffer, raises the reader's stop flag, aborts the pipe
// and waits TimeoutMs (5000 when 0, NQ_INFINITE without limit) and then up to
// 1000 ms more for the reader to end; then joins and frees it. NQ_OK for
// nullptr and for a record without a reader; NQ_ERR_TIMEOUT when the reader
// has not ended, leaving it in ReadThread with its stop flag raised.
TNQStatus StopAcquisitionThread(PNQDevice Dev, std::uint32_t TimeoutMs) noexcept;

// Sets the reader's priority (NQ_THREAD_PRIORITY_NORMAL, _ABOVE_NORMAL or
// _HIGH) and records it in Dev. NQ_ERR_INVALID_HANDLE without a reader,
// NQ_ERR_INVALID_THREAD_PRIORITY for another value (nothing changes).
TNQStatus SetAcquisitionThreadPriority(PNQDevice Dev, std::int32_t Priority) noexcept;

// The priority last set on Dev (0 after the start). Priority is 0 and the
// result NQ_ERR_INVALID_HANDLE without a reader.
TNQStatus GetAcquisitionThreadPriority(PNQDevice Dev, std::int32_t& Priority) noexcept;

// 0, 1 and 2 give Normal, Higher and Highest; any other value gives false and
// leaves NativePriority unchanged.
bool MapThreadPriority(std::int32_t Priority, TNQThreadPriorityLevel& NativePriority) noexcept;

// True once AThread has finished (and for nullptr), polling every 10 ms;
// false when TimeoutMs passes first. 0 tests once; NQ_INFINITE waits without
// limit.
bool WaitForThreadFinished(const TNQThread* AThread, std::uint32_t TimeoutMs) noexcept;

// Bytes per second for Bytes delivered in ElapsedMs (> 0), rounded to the
// nearest integer with halves up, as the low 32 bits of the 64-bit result.
std::uint32_t ThroughputBytesPerSecond(std::uint64_t Bytes, std::uint64_t ElapsedMs) noexcept;
