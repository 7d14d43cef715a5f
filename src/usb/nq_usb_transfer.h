// Transfers on libusb's asynchronous interface, waited for on the calling
// thread: a transfer with its completion, the wait that handles libusb's
// events meanwhile, and the synchronous control and bulk transfers built on
// them.
//
// Why not libusb's own synchronous helpers: in some libusb versions their
// completion callback flags the owner through a plain int and then still
// reads the transfer, so the owner, polling that int from another thread, can
// free the transfer under the callback's feet. Here the callback records the
// result under this library's own lock as the last thing it does, and the
// owner reads it under the same lock; after the callback returns libusb does
// not touch the transfer, so the owner may free it as soon as it has seen the
// completion.
//
// Events are handled the way libusb's synchronous helpers handle them: a
// waiting thread takes libusb's event lock and handles the context's events
// itself, or, while another thread holds that lock, sleeps on libusb's
// event-waiters condition until that thread has handled a round of events.
// No thread is started for it.
//
// Rules that keep this safe across libusb versions (some call transfer
// callbacks while holding the event-waiters lock):
// - the callback calls nothing in libusb and takes no lock but the
//   completion's own;
// - nothing holds a completion's lock while it calls into libusb;
// - a transfer's owner frees it only after its callback has run; the
//   destructor cancels and waits for a transfer still in flight.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <mutex>

#include "usb/nq_usb_timeval.h"

// One libusb transfer and its completion. The owner fills and submits it and
// waits for it (Wait, or NqUsbHandleEventsUntil with Completed in the
// condition); any thread may cancel it while it is in flight. The object
// must not move while a transfer is in flight: libusb holds its address.
class TNQUsbTransfer {
 public:
  explicit TNQUsbTransfer(libusb_context* Context) noexcept;
  // Cancels a transfer still in flight and waits for its completion first.
  ~TNQUsbTransfer();
  TNQUsbTransfer(const TNQUsbTransfer&) = delete;
  TNQUsbTransfer& operator=(const TNQUsbTransfer&) = delete;

  // False when libusb could not allocate the transfer.
  bool Valid() const noexcept { return FTransfer != nullptr; }
  libusb_context* Context() const noexcept { return FContext; }

  // Buffer: the 8-byte setup packet, then wLength bytes of data; it must
  // stay valid until the completion.
  void FillControl(libusb_device_handle* Handle, unsigned char* Buffer, unsigned int TimeoutMs) noexcept;
  void FillBulk(libusb_device_handle* Handle, std::uint8_t Endpoint, unsigned char* Buffer, int Length,
                unsigned int TimeoutMs) noexcept;

  // libusb_submit_transfer; a libusb error code when it was not submitted
  // (then Completed() stays true and no callback follows).
  int Submit() noexcept;
  // The errno that the last refused submit left (0 after a submit taken):
  // some libusb versions report the kernel's "out of memory" (ENOMEM) for a
  // control transfer only as LIBUSB_ERROR_IO.
  int SubmitErrno() const noexcept { return FSubmitErrno; }
  // libusb_cancel_transfer; LIBUSB_ERROR_NOT_FOUND when not in flight.
  int Cancel() noexcept;

  // True from the construction until a submit, and again once the callback
  // of the submitted transfer has run.
  bool Completed() const noexcept;
  // The outcome of the last completion; read them once Completed().
  libusb_transfer_status Status() const noexcept;
  int ActualLength() const noexcept;
  // True when the last completion is the cancellation that a
  // TNQUsbTransferList::CancelAll asked for (not libusb's own cancellation
  // of a transfer whose time ran out, nor a completion that came first).
  bool CutShort() const noexcept;
  // Waits until Completed(), handling libusb's events meanwhile.
  void Wait() noexcept;

 private:
  static void LIBUSB_CALL OnCompleted(libusb_transfer* Transfer);

  libusb_context* const FContext;
  libusb_transfer* const FTransfer;
  int FSubmitErrno = 0;  // the owner's only
  mutable std::mutex FLock;  // guards the four fields below
  bool FCompleted = true;
  bool FCutShortRequested = false;
  libusb_transfer_status FStatus = LIBUSB_TRANSFER_COMPLETED;
  int FActualLength = 0;

  // Links of the TNQUsbTransferList the transfer is in, guarded by its lock.
  friend class TNQUsbTransferList;
  TNQUsbTransfer* FListPrev = nullptr;
  TNQUsbTransfer* FListNext = nullptr;
};

// One round of libusb's events of Context: handled on this thread when it
// can take libusb's event lock, or else a sleep until the thread that holds
// it has handled a round; either at most SliceUs long, and neither when
// Done() is true once the lock is held. Done() is asked with libusb's event
// lock or event-waiters lock held, so that a completion recorded by a
// callback cannot slip between the test and the sleep: it must only read
// state under a lock of its own (Completed() is fine) and must not call
// libusb. Returns the result of libusb_handle_events_locked when this thread
// handled the events, 0 otherwise.
template <typename TDone>
int NqUsbEventRound(libusb_context* Context, TNQUsbTimevalLayout Layout, std::uint32_t SliceUs, TDone&& Done) {
  TNQUsbTimeval Bound(Layout, SliceUs);
  if (libusb_try_lock_events(Context) == 0) {
    // This thread is the event handler now; the condition may have become
    // true while it took the lock.
    int R = 0;
    if (!Done()) {
      R = libusb_handle_events_locked(Context, Bound.Get());
    }
    libusb_unlock_events(Context);
    return R;
  }
  // Another thread handles events: sleep until it has handled a round. The
  // test under the event-waiters lock pairs with the broadcast that the
  // handler sends under that lock once its round (and the callbacks in it)
  // is over.
  libusb_lock_event_waiters(Context);
  if (!Done() && libusb_event_handler_active(Context) != 0) {
    libusb_wait_for_event(Context, Bound.Get());
  }
  libusb_unlock_event_waiters(Context);
  return 0;
}

// Handles libusb's events of Context on this thread, or waits while another
// thread handles them, round after round (NqUsbEventRound), until Done()
// returns true; Done() is asked as there. When libusb's event handling
// fails, EventsFailed() is called (for example to cancel the transfers
// waited for, as libusb's own synchronous helpers do) and the wait goes on:
// the function never returns before Done().
template <typename TDone, typename TEventsFailed>
void NqUsbHandleEventsUntil(libusb_context* Context, TDone&& Done, TEventsFailed&& EventsFailed) {
  // A bound on each round: wake-ups come from libusb, this only keeps a
  // missed one from costing more than this long.
  constexpr std::uint32_t kWaitSliceUs = 100000;
  const TNQUsbTimevalLayout Layout = NqUsbTimevalLayout(Context);
  while (!Done()) {
    const int R = NqUsbEventRound(Context, Layout, kWaitSliceUs, Done);
    if (R < 0 && R != LIBUSB_ERROR_INTERRUPTED) {
      EventsFailed();
    }
  }
}

// In-flight bulk transfers of one device handle, so that another thread can
// cut them short. Only the owner of a transfer adds and removes it, and it
// removes it before freeing it; the cancel runs under the list's lock, so it
// never reaches a freed transfer.
class TNQUsbTransferList {
 public:
  TNQUsbTransferList() = default;
  TNQUsbTransferList(const TNQUsbTransferList&) = delete;
  TNQUsbTransferList& operator=(const TNQUsbTransferList&) = delete;

  void Add(TNQUsbTransfer& Transfer) noexcept;
  void Remove(TNQUsbTransfer& Transfer) noexcept;
  // Submits a transfer of the list. Submits and cancels of the list's
  // transfers are serialised, so that a cancel is never taken for the
  // previous submission of a transfer.
  int Submit(TNQUsbTransfer& Transfer) noexcept;
  // Cancels every transfer of the list that is in flight; each completes as
  // cut short (CutShort()) unless it completed first. Returns how many
  // cancels libusb took.
  int CancelAll() noexcept;
  // As CancelAll for one transfer of the list; true when libusb took it.
  bool Cancel(TNQUsbTransfer& Transfer) noexcept;

  // Keeps Transfer in List for the life of the entry.
  class TEntry {
   public:
    TEntry(TNQUsbTransferList* List, TNQUsbTransfer& Transfer) noexcept : FList(List), FTransfer(Transfer) {
      if (FList != nullptr) FList->Add(FTransfer);
    }
    ~TEntry() {
      if (FList != nullptr) FList->Remove(FTransfer);
    }
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;

   private:
    TNQUsbTransferList* const FList;
    TNQUsbTransfer& FTransfer;
  };

 private:
  bool CancelLocked(TNQUsbTransfer& Transfer) noexcept;

  std::mutex FLock;
  // Linked through the transfers themselves: no allocation on the data path.
  TNQUsbTransfer* FHead = nullptr;
};

// libusb_control_transfer on the asynchronous interface: the bytes moved, or
// a negative libusb error code, with the same mapping of transfer states.
//
// The kernel caps the memory of all USB transfers in flight system-wide
// (usbfs), and refuses a submit beyond it: libusb reports LIBUSB_ERROR_NO_MEM,
// or LIBUSB_ERROR_IO with errno ENOMEM for a control transfer. The bulk reads
// that readers keep queued can take that whole budget, and the kernel gives
// a transfer's memory back only once the process has reaped it. So a control
// transfer refused for memory handles libusb's events (reaping the reads that
// have ended) and is submitted again, after every event and at least every
// 16 ms, within its timeout (5 s when it has none). Meanwhile
// NqUsbMemoryWanted() asks the readers to queue no further reads, until no
// transfer of this process is left with the kernel: memory that is still
// refused then is held by other processes, and holding the streams back
// would only lose their data. When it never fits the result is
// LIBUSB_ERROR_NO_MEM.
int NqUsbControlTransfer(libusb_context* Context, libusb_device_handle* Handle, std::uint8_t RequestType,
                         std::uint8_t Request, std::uint16_t Value, std::uint16_t Index, unsigned char* Data,
                         std::uint16_t Length, unsigned int TimeoutMs) noexcept;

// True while a control transfer waits for the system's USB transfer memory
// that transfers of this process may give back.
bool NqUsbMemoryWanted() noexcept;

// The outcome of a completed bulk transfer as libusb_bulk_transfer reports
// it: 0 or a negative libusb error code; a transfer cut short through its
// TNQUsbTransferList ends like a timeout (LIBUSB_ERROR_TIMEOUT).
int NqUsbBulkResult(const TNQUsbTransfer& Transfer) noexcept;

// libusb_bulk_transfer on the asynchronous interface: 0 or a negative libusb
// error code, with Transferred set to the bytes that arrived whatever the
// outcome. While it runs the transfer is in InFlight (when given); a cancel
// through that list ends it like a timeout (LIBUSB_ERROR_TIMEOUT with the
// bytes that arrived), as if its time had run out at that moment.
int NqUsbBulkTransfer(libusb_context* Context, libusb_device_handle* Handle, std::uint8_t Endpoint,
                      unsigned char* Data, int Length, int& Transferred, unsigned int TimeoutMs,
                      TNQUsbTransferList* InFlight) noexcept;
