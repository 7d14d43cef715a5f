// The USB bus of the stress program: emulated modules on one in-process
// ModelBackend that outlives every backend object of the library. The stress
// build's platform backend (CreatePlatformUsbBackend) is a thin proxy to this
// bus, so that nq_shutdown can destroy the library's backend and the next
// enumeration make a new one, exactly as on a real machine, while the modules
// and their streams go on.
//
// The bus also remembers, for every USB handle the library opened, which
// module it reached and where that module's stream stood at the open: a new
// reader takes the stream from there on, since no other reader of that module
// exists (the library lets one handle at a time hold a module).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "model_backend.h"
#include "module_model.h"

namespace stress {

struct OpenedStream {
  std::shared_ptr<emu::ModuleModel> Model;
  std::uint64_t StartOffset = 0;  // stream offset of the first byte the handle's reader gets
};

class EmulatedBus {
 public:
  static EmulatedBus& Instance();

  emu::ModelBackend& Backend() { return Backend_; }

  // Attaches the module at a new address of its own bus (a re-plug gets a new
  // device path, as on a real bus), listed after the modules already there.
  void Plug(const std::shared_ptr<emu::ModuleModel>& Model, std::uint8_t BusNumber);
  // Detaches it: its open handles fail with "no device" and it leaves the list.
  void Unplug(const std::shared_ptr<emu::ModuleModel>& Model);
  bool IsPlugged(const emu::ModuleModel& Model) const;

  // The module and stream start of an open USB handle.
  std::optional<OpenedStream> StreamOf(TNQUsbHandle Handle) const;

  // The backend operations that the bus follows; the proxy calls them.
  TNQStatus OpenByIndex(const TNQUsbDeviceInfoArray& Devices, std::int32_t Index, TNQUsbHandle& Handle);
  TNQStatus Close(TNQUsbHandle& Handle);

 private:
  struct Attachment {
    std::shared_ptr<emu::ModuleModel> Model;
    bool Plugged = true;
  };

  EmulatedBus() = default;

  mutable std::mutex Mutex_;
  emu::ModelBackend Backend_;
  // In the order they were attached: the order in which the bus lists them.
  std::vector<Attachment> Attachments_;
  std::map<std::uint8_t, std::uint8_t> NextAddress_;  // per bus number
  std::map<TNQUsbHandle, OpenedStream> Streams_;
};

}  // namespace stress
