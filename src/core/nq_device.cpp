#include "core/nq_device.h"

// A recursive mutex fails to lock only when its hold count would overflow;
// these functions are noexcept, so that ends the process instead of leaving a
// caller that believes it holds the lock.

void InitializeDeviceSynchronization(PNQDevice Dev) noexcept {
  if (Dev == nullptr || Dev->ControlLockInitialized) {
    return;
  }
  Dev->ControlLock.emplace();
  Dev->ControlLockInitialized = true;
}

void FinalizeDeviceSynchronization(PNQDevice Dev) noexcept {
  if (Dev == nullptr || !Dev->ControlLockInitialized) {
    return;
  }
  Dev->ControlLock.reset();
  Dev->ControlLockInitialized = false;
}

void EnterDeviceControl(PNQDevice Dev) noexcept {
  if (Dev == nullptr || !Dev->ControlLockInitialized) {
    return;
  }
  Dev->ControlLock->lock();
}

void LeaveDeviceControl(PNQDevice Dev) noexcept {
  if (Dev == nullptr || !Dev->ControlLockInitialized) {
    return;
  }
  Dev->ControlLock->unlock();
}
