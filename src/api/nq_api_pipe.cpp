// The image pipe of an open device and the settings of its stream: reads of
// and waits on the ring buffer that the device's reader thread fills, the
// reader's throughput, the bulk endpoint timeout (per handle and for later
// opens), the packet length for later opens without a handle, and the
// reader's priority.
#include <climits>
#include <cstdint>

#include "api/nq_api.h"
#include "api/nq_api_state.h"
#include "core/nq_acquisition.h"
#include "core/nq_constants.h"
#include "core/nq_device.h"
#include "core/nq_ringbuffer.h"
#include "usb/nq_usb_backend.h"

// Every call with a handle leases it for its whole run, so a close waits for
// it. The three pipe calls lease as pipe operations: a handle whose close has
// begun gets NQ_ERR_PIPE_CANCELLED, the same code a waiter gets when the close
// cancels the pipe under it. Every other call gets NQ_ERR_INVALID_HANDLE then.
//
// An output is cleared before anything else is looked at, and a null output
// pointer is refused at that point with NQ_ERR_INVALID_DATALEN.

namespace {

constexpr bool kPipeOperation = true;
constexpr bool kOtherOperation = false;

// The pipe of a leased device, or null with the status for the caller: the
// lease's own refusal, or an invalid handle for a device without a pipe.
TNQRingBuffer* LeasedPipe(const TNQDeviceLease& Lease, TNQStatus& Status) noexcept {
  Status = Lease.Status();
  if (Status != NQ_OK) {
    return nullptr;
  }
  TNQRingBuffer* Fifo = Lease.Device()->Fifo.Get();
  if (Fifo == nullptr) {
    Status = NQ_ERR_INVALID_HANDLE;
  }
  return Fifo;
}

}  // namespace

// ---- Pipe calls

extern "C" NQ_API std::uint32_t nq_getpipe_ex(void* handle, void* lpbuffer, std::uint32_t dwtoread,
                                              std::uint32_t* dwread) {
  if (dwread == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *dwread = 0;
  const TNQDeviceLease Lease(handle, kPipeOperation);
  TNQStatus Refused = NQ_OK;
  TNQRingBuffer* Fifo = LeasedPipe(Lease, Refused);
  if (Fifo == nullptr) {
    return Refused;
  }
  // A null buffer or a count of 0 asks for the stored count without taking
  // anything; otherwise this waits without limit for exactly dwtoread bytes,
  // or until the pipe is cancelled.
  std::uint32_t Read = 0;
  const TNQStatus Status = Fifo->ReadData(lpbuffer, dwtoread, Read);
  *dwread = Read;
  return Status;
}

extern "C" NQ_API std::uint32_t nq_waitforpipe_ex(void* handle, std::uint32_t dwtimeout) {
  const TNQDeviceLease Lease(handle, kPipeOperation);
  TNQStatus Refused = NQ_OK;
  TNQRingBuffer* Fifo = LeasedPipe(Lease, Refused);
  if (Fifo == nullptr) {
    return Refused;
  }
  return Fifo->WaitForData(dwtimeout);
}

extern "C" NQ_API std::uint32_t nq_waitforpipecount_ex(void* handle, std::int32_t ncount, std::int32_t* navailable,
                                                       std::uint32_t dwtimeout) {
  if (navailable == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *navailable = 0;
  if (ncount < 0) {
    return NQ_ERR_INVALID_DATALEN;
  }
  const TNQDeviceLease Lease(handle, kPipeOperation);
  TNQStatus Refused = NQ_OK;
  TNQRingBuffer* Fifo = LeasedPipe(Lease, Refused);
  if (Fifo == nullptr) {
    return Refused;
  }
  std::uint32_t Available = 0;
  const TNQStatus Status = Fifo->WaitForCount(static_cast<std::uint32_t>(ncount), Available, dwtimeout);
  // A pipe cancelled by a close holds nothing the caller can still read; one
  // cancelled because the module went away still shows what was left in it.
  if (Status == NQ_ERR_PIPE_CANCELLED) {
    Available = 0;
  }
  // A pipe larger than 2 GiB could hold more than the signed count carries.
  *navailable = Available > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(Available);
  return Status;
}

TNQStatus NqGetPipe(void* Buffer, std::uint32_t ToRead, std::uint32_t& Read) noexcept {
  const TNQDefaultDeviceLease Default(kPipeOperation);
  return Default.Result(nq_getpipe_ex(Default.Device(), Buffer, ToRead, &Read));
}

// ---- Throughput

extern "C" NQ_API std::uint32_t nq_getfps_ex(void* handle) {
  const TNQDeviceLease Lease(handle, kOtherOperation);
  if (Lease.Status() != NQ_OK) {
    return 0;
  }
  return Lease.Device()->Fps.load();
}

std::uint32_t NqGetFps() noexcept {
  const TNQDefaultDeviceLease Default(kOtherOperation);
  return nq_getfps_ex(Default.Device());
}

// ---- Packet length for later opens without a handle

TNQStatus NqSetPacketLength(std::uint32_t DwPacketLength) noexcept {
  if (DefaultDevice.load(std::memory_order_acquire) != nullptr) {
    return NQ_ERR_DEVICE_ACTIVE;
  }
  const std::uint32_t PipeSize = LegacyPipeSize.load();
  const std::uint32_t Bound = PipeSize == 0 ? DEFAULT_PIPE_SIZE : PipeSize;
  if (DwPacketLength > Bound) {
    return NQ_ERR_INVALID_DATALEN;
  }
  LegacyPacketLength.store(DwPacketLength);
  return NQ_OK;
}

// ---- Bulk endpoint timeout

// The value for every later open, with or without a handle. Devices already
// open keep theirs; only a default device blocks the change.
extern "C" NQ_API std::uint32_t nq_seteptimeout(std::uint32_t dwtimeout) {
  if (DefaultDevice.load(std::memory_order_acquire) != nullptr) {
    return NQ_ERR_DEVICE_ACTIVE;
  }
  if (dwtimeout == 0) {
    return NQ_ERR_INVALID_TIMEOUT;
  }
  LegacyEpTimeout.store(dwtimeout);
  return NQ_OK;
}

// The default device's own timeout while one is open and not closing, else
// the value for later opens.
extern "C" NQ_API std::uint32_t nq_geteptimeout(void) {
  std::uint32_t Timeout = LegacyEpTimeout.load();
  const TNQDefaultDeviceLease Lease(kOtherOperation);
  if (Lease.Status() == NQ_OK) {
    Timeout = Lease.Device()->EpTimeout.load();
  }
  return Timeout;
}

// The reader reads the record's timeout before every bulk read, so the new
// value applies from its next read on.
extern "C" NQ_API std::uint32_t nq_seteptimeout_ex(void* handle, std::uint32_t dwtimeout) {
  const TNQDeviceLease Lease(handle, kOtherOperation);
  if (Lease.Status() != NQ_OK) {
    return Lease.Status();
  }
  if (dwtimeout == 0) {
    return NQ_ERR_INVALID_TIMEOUT;
  }
  // An open device always has a backend; its absence means the record is unusable.
  TNQUsbBackend* Backend = GlobalBackend.load();
  if (Backend == nullptr) {
    return NQ_ERR_INVALID_HANDLE;
  }
  PNQDevice Dev = Lease.Device();
  const TNQStatus Status = Backend->SetHandleEndpointTimeout(Dev->UsbHandle.load(), NQ_ENDPOINT_IN, dwtimeout);
  if (Status == NQ_OK) {
    Dev->EpTimeout.store(dwtimeout);
  }
  return Status;
}

extern "C" NQ_API std::uint32_t nq_geteptimeout_ex(void* handle, std::uint32_t* dwtimeout) {
  if (dwtimeout == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *dwtimeout = 0;
  const TNQDeviceLease Lease(handle, kOtherOperation);
  if (Lease.Status() != NQ_OK) {
    return Lease.Status();
  }
  *dwtimeout = Lease.Device()->EpTimeout.load();
  return NQ_OK;
}

// ---- Reader priority

// The handle is checked before the priority. On Linux the value is recorded
// and reported back; the reader keeps the scheduling it was created with.
extern "C" NQ_API std::uint32_t nq_setthreadpriority_ex(void* handle, std::int32_t priority) {
  const TNQDeviceLease Lease(handle, kOtherOperation);
  if (Lease.Status() != NQ_OK) {
    return Lease.Status();
  }
  return SetAcquisitionThreadPriority(Lease.Device(), priority);
}

extern "C" NQ_API std::uint32_t nq_getthreadpriority_ex(void* handle, std::int32_t* priority) {
  if (priority == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  *priority = 0;
  const TNQDeviceLease Lease(handle, kOtherOperation);
  if (Lease.Status() != NQ_OK) {
    return Lease.Status();
  }
  std::int32_t Priority = 0;
  const TNQStatus Status = GetAcquisitionThreadPriority(Lease.Device(), Priority);
  *priority = Priority;
  return Status;
}
