// The module on a real Linux USB stack: a ModuleModel served through a
// mounted FunctionFS instance, so that a USB device controller (a real one,
// or dummy_hcd's virtual one joined to a virtual host controller) presents it
// to the host's kernel like a plugged-in camera module.
//
// start() writes the function's descriptors (one vendor-class interface 0
// with bulk IN endpoint 0x81, 64-byte packets at full speed and 512 at high
// speed) and its strings to ep0; from then on the configfs gadget that holds
// the function can be bound to a controller (bindGadget()). Two threads do
// the rest:
//
// - The control thread reads ep0 events (BIND, UNBIND, ENABLE, DISABLE,
//   SETUP, SUSPEND, RESUME) and answers every SETUP that reaches the function
//   (vendor requests to the device included) through ModuleModel::control().
//   An IN request gets the model's reply; Xfer::Stall (and any other failure
//   a device can only show as a stall) stalls ep0; Xfer::Timeout and
//   Xfer::NoDevice leave the request unanswered, so the host's timeout
//   expires. The kernel accepts the data stage of an OUT request only by
//   handing it to the function, which also completes the request: so an OUT
//   request with data always succeeds on the wire, the model acts on it after
//   the fact, and any other outcome it reports is only counted
//   (FunctionFsCounters::outcomesAfterData).
// - The stream thread, while the function is enabled (the host has set its
//   configuration), takes the model's stream (ModuleModel::bulkRead on 0x81)
//   in chunks and writes each to the endpoint file (one at a time, or several
//   queued: FunctionFsOptions::streamWritesInFlight), so that the host reads
//   exactly the model's stream. A write the kernel cuts short (the host
//   unconfigured or the gadget was unbound while it was queued, or a pause)
//   may have reached the host in part; its chunk is dropped, not resent, and
//   noted as a stream break.
//
// Blocking calls on FunctionFS files end early only on a signal: the threads
// are woken with SIGUSR2, whose handler (installed by start(), doing nothing,
// without SA_RESTART) the process must not take over.
//
// Closing ep0 while the gadget is bound makes the kernel unbind the gadget,
// so stop() with the gadget bound unplugs the module.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_model.h"

namespace emu {

struct FunctionFsOptions {
  // Bytes per write to the bulk endpoint: a multiple of 512, so that only a
  // chunk cut short by the stream's limit ends with a short packet.
  std::size_t streamChunk = 64 * 1024;
  // Chunk writes the stream thread keeps queued on the endpoint. With 1 it
  // writes one chunk at a time and takes the next from the model when the
  // write returns; the host finds nothing to read in between. Above 1 the
  // writes go through Linux native AIO, which queues each as a USB request of
  // its own in the model's order, and a completed one is replaced at once,
  // so the host always finds data (what a module that sends without pause
  // looks like). Pauses, stops and breaks behave as with 1: every queued
  // write is cancelled and each one not completed whole is a stream break.
  std::size_t streamWritesInFlight = 1;
  // How long a request that the model leaves unanswered is held before ep0
  // is stalled, where the host cannot be seen giving up on it: an OUT request
  // without data, or an IN request for 0 bytes. This must exceed the host's
  // timeout. Any other unanswered IN request is held until the host has
  // moved on.
  std::chrono::milliseconds unansweredOutHold{15000};
};

struct FunctionFsCounters {
  std::uint64_t binds = 0;
  std::uint64_t unbinds = 0;
  std::uint64_t enables = 0;
  std::uint64_t disables = 0;
  std::uint64_t suspends = 0;
  std::uint64_t resumes = 0;
  std::uint64_t setups = 0;           // SETUP events
  std::uint64_t stalls = 0;           // requests answered with a stall
  std::uint64_t unanswered = 0;       // requests left unanswered (Timeout, NoDevice)
  std::uint64_t cancelledSetups = 0;  // the host gave up before the answer (EIDRM)
  std::uint64_t outcomesAfterData = 0;
  std::uint64_t ep0Errors = 0;        // ep0 failures other than the above
  std::uint64_t streamBytes = 0;      // stream bytes whose write completed
  std::uint64_t streamBreaks = 0;     // chunks dropped after a cut-short write
  std::uint64_t endpointHalts = 0;    // bulk reads the model stalled
};

// Stream offsets of a dropped chunk: the host received at most [from, to).
struct StreamBreak {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

class FunctionFsDevice {
 public:
  // `mountPoint` is the directory where the FunctionFS instance is mounted.
  FunctionFsDevice(std::shared_ptr<ModuleModel> model, std::string mountPoint, FunctionFsOptions options = {});
  ~FunctionFsDevice();  // stop()

  FunctionFsDevice(const FunctionFsDevice&) = delete;
  FunctionFsDevice& operator=(const FunctionFsDevice&) = delete;

  // Opens ep0, writes descriptors and strings, starts both threads. Throws
  // std::system_error when the instance refuses them.
  void start();
  // Ends both threads and closes every file (see above). Harmless when
  // repeated or never started.
  void stop();

  ModuleModel& model() const { return *model_; }

  // The function's state as the last ep0 events left it.
  bool bound() const;    // BIND seen, no UNBIND since
  bool enabled() const;  // ENABLE seen, no DISABLE or UNBIND since
  // Wait until the state is reached; false when `timeout` passed first.
  bool waitEnabled(std::chrono::milliseconds timeout) const;
  bool waitUnbound(std::chrono::milliseconds timeout) const;

  // Stops taking stream chunks from the model, drops a chunk taken and not
  // yet written whole (ending a write in progress), and returns once the
  // stream thread holds none. From then on the host receives nothing new
  // until resumeStream(), and the next byte it gets is the model's byte at
  // model().streamOffset().
  void pauseStream();
  void resumeStream();

  FunctionFsCounters counters() const;
  std::vector<StreamBreak> streamBreaks() const;

 private:
  enum class Link { Unbound, Bound, Enabled };

  void controlLoop();
  void streamLoop();
  void streamLoopQueued();
  // What the stream thread does when the model gave no chunk (`status`).
  void awaitStream(Xfer status);
  // After a write failed with `error`: reopens the endpoint file when the
  // failure is not part of the stream's life.
  void afterWriteFailure(int error);
  // Waits a little, or less when stopping or pausing.
  void backOff();
  // Opens the endpoint file unless open; backs off and gives false when it
  // cannot.
  bool openStreamEndpoint();
  void streamEnded();
  void handleSetup(const void* request);
  void holdUnanswered(bool in, bool canProbe);
  bool streamShouldRun() const;  // with mutex_ held
  void dropChunk(std::uint64_t from, std::uint64_t to);
  void wake(std::thread& t);
  void bump(std::uint64_t FunctionFsCounters::*field, std::uint64_t by = 1);

  const std::shared_ptr<ModuleModel> model_;
  const std::string mountPoint_;
  const FunctionFsOptions options_;

  int ep0_ = -1;
  int ep1_ = -1;            // the stream thread's own
  void* faultPage_ = nullptr;  // an inaccessible page (see holdUnanswered)
  std::size_t pageSize_ = 0;
  std::vector<std::uint8_t> controlBuffer_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Link link_ = Link::Unbound;
  bool stopping_ = false;
  bool paused_ = false;
  bool streamIdle_ = true;  // the stream thread holds no chunk and writes nothing
  bool controlRunning_ = false;
  bool streamRunning_ = false;
  FunctionFsCounters counters_;
  std::vector<StreamBreak> breaks_;

  std::thread control_;
  std::thread stream_;
};

// Plugs the module in: binds the configfs gadget at `gadgetDir` (with its
// FunctionFS function ready) to the device controller `udc`. Throws
// std::system_error on failure.
void bindGadget(const std::string& gadgetDir, const std::string& udc);
// Unplugs it: unbinds the gadget. False when it was not bound.
bool unbindGadget(const std::string& gadgetDir);

}  // namespace emu
