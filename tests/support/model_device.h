// Opening an emulated module through the in-process backend, as the open
// transaction does before it builds the device record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model_backend.h"
#include "module_model.h"

namespace test_support {

// Opens Model, which is plugged into Backend, by its position in a fresh
// listing; its USB handle (null on failure), and its position in Index.
inline TNQUsbHandle OpenPlugged(emu::ModelBackend& Backend, const emu::ModuleModel& Model,
                                std::int32_t* Index = nullptr) {
  TNQUsbDeviceInfoArray List;
  Backend.Enumerate(List);
  const std::string Path = Backend.pathOf(Model);
  std::int32_t Found = -1;
  for (const TNQUsbDeviceInfo& Info : List) {
    if (Info.Path == Path) {
      Found = Info.Index;
    }
  }
  TNQUsbHandle Handle = nullptr;
  EXPECT_EQ(Backend.OpenByIndex(List, Found, Handle), NQ_OK);
  if (Index != nullptr) {
    *Index = Found;
  }
  return Handle;
}

// Plugs a silent module with this serial number into Backend and keeps it in
// Models; its unit number follows the modules already kept there.
inline std::shared_ptr<emu::ModuleModel> PlugSilentModule(emu::ModelBackend& Backend,
                                                          std::vector<std::shared_ptr<emu::ModuleModel>>& Models,
                                                          const std::string& Serial) {
  emu::Identity Id;
  Id.serial = Serial;
  auto Model = std::make_shared<emu::ModuleModel>(Id, static_cast<std::uint32_t>(Models.size() + 1));
  Model->setStreaming(false);
  Backend.plug(Model);
  Models.push_back(Model);
  return Model;
}

}  // namespace test_support
