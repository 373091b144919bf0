#include "rtl/SyncObjs.h"

#include <chrono>

#include "rtl/Thread.h"

namespace kelvora {

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FState(InitialState) {}

void TEvent::SetEvent() {
  // Notified under the lock: a waiter that wakes may free the event at once
  // (a thread freed on termination frees its start gate), so nothing of the
  // event may be touched after the lock is released.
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

void TCriticalSection::WakeWaiters() { KoxWakeWaiters(); }

void TCriticalSection::WaitToEnter(uint32_t SliceMs) {
  if (TryEnter()) return;
  FWaiters.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (!KoxWaitUntil([this] { return TryEnter(); }, SliceMs)) {
  }
  FWaiters.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kelvora
