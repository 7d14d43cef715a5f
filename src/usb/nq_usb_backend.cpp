#include "usb/nq_usb_backend.h"

#include <new>

namespace {

// One read at a time on the backend's synchronous BulkRead: Submit notes the
// read, WaitOldest runs it.
class TSyncBulkStream final : public TNQUsbBulkStream {
 public:
  TSyncBulkStream(TNQUsbBackend& Backend, TNQUsbHandle Handle, std::uint8_t Endpoint) noexcept
      : FBackend(Backend), FHandle(Handle), FEndpoint(Endpoint) {}

  std::uint32_t Depth() const noexcept override { return 1; }
  std::uint32_t Queued() const noexcept override { return FQueued ? 1 : 0; }

  TNQSubmitResult Submit(void* Buffer, std::uint32_t Length, std::uint32_t Timeout) override {
    if (FQueued) {
      return TNQSubmitResult::Refused(NQ_ERR_INVALID_DATALEN);
    }
    FBuffer = Buffer;
    FLength = Length;
    // A timeout of 0 or above the slice is served as a run of slices: a
    // slice that ends without data is a timeout without data, after which
    // the owner queues the next read at once.
    FTimeout = Timeout == 0 || Timeout > NQ_BULK_READ_SLICE_MS ? NQ_BULK_READ_SLICE_MS : Timeout;
    FQueued = true;
    return TNQSubmitResult::Queued();
  }

  TNQStatus WaitOldest(std::uint32_t& Read) override {
    Read = 0;
    if (!FQueued) {
      return NQ_ERR_INVALID_HANDLE;
    }
    FQueued = false;
    if (FCancelled) {
      FCancelled = false;
      return NQ_ERR_TIMEOUT;  // cut short before it ran
    }
    return FBackend.BulkRead(FHandle, FEndpoint, FBuffer, FLength, Read, FTimeout);
  }

  bool OldestEnded() const noexcept override { return false; }

  // The read runs inside WaitOldest on the owner's thread, so nothing is in
  // flight when the owner calls this: a read noted and not yet run ends at
  // once, without data.
  void CancelAll() noexcept override { FCancelled = FQueued; }

 private:
  TNQUsbBackend& FBackend;
  const TNQUsbHandle FHandle;
  const std::uint8_t FEndpoint;
  bool FQueued = false;
  bool FCancelled = false;
  void* FBuffer = nullptr;
  std::uint32_t FLength = 0;
  std::uint32_t FTimeout = 0;
};

}  // namespace

std::unique_ptr<TNQUsbBulkStream> TNQUsbBackend::OpenBulkStream(TNQUsbHandle usbHandle, std::uint8_t endpoint,
                                                                std::uint32_t /*depth*/, TNQStatus& status) {
  std::unique_ptr<TNQUsbBulkStream> Stream(new (std::nothrow) TSyncBulkStream(*this, usbHandle, endpoint));
  status = Stream ? NQ_OK : NQ_ERR_ALLOCATE_THREADPARAM_MEM;
  return Stream;
}
