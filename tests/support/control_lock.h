// Looking at a device record's control lock from outside in tests.
#pragma once

#include <thread>

#include "core/nq_device.h"

namespace test_support {

// True when a thread other than the caller can take the record's control lock
// right now (it gives it back at once).
inline bool LockFreeForOthers(PNQDevice Dev) {
  bool Free = false;
  std::thread Other([&] {
    if (Dev->ControlLock->try_lock()) {
      Free = true;
      Dev->ControlLock->unlock();
    }
  });
  Other.join();
  return Free;
}

}  // namespace test_support
