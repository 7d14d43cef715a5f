// Opening an emulated module through the in-process backend, as the open
// transaction does before it builds the device record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace test_support
