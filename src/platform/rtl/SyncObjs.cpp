#include "rtl/SyncObjs.h"

#include <chrono>

namespace kelvora {

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FState(InitialState) {}

void TEvent::SetEvent() {
  // Notified under the lock: a woken waiter may destroy the event (a thread
  // that frees itself right after its start gate opens), which it can do only
  // once this call has left the lock.
  std::lock_guard<std::mutex> lock(FLock);
  FState = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(FLock);
  FState = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FState;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> lock(FLock);
  if (Timeout == INFINITE) {
    FCond.wait(lock, [this] { return FState; });
  } else if (!FCond.wait_for(lock, std::chrono::milliseconds(Timeout), [this] { return FState; })) {
    return wrTimeout;
  }
  if (!FManualReset) FState = false;
  return wrSignaled;
}

}  // namespace kelvora
