#include "rtl/SyncObjs.h"

#include <chrono>

#include "rtl/Mutex.h"
#include "rtl/Thread.h"

namespace kelvora {

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FState(InitialState) {}

void TEvent::SetEvent() {
  // Notified under the lock: a woken waiter may destroy the event (a thread
  // that frees itself right after its start gate opens), which it can do only
  // once this call has left the lock.
  TKoxMutexLock lock(FLock);
  FState = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  TKoxMutexLock lock(FLock);
  FState = false;
}

bool TEvent::IsSet() const {
  TKoxMutexLock lock(FLock);
  return FState;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  TKoxUniqueLock lock(FLock);
  if (Timeout == INFINITE) {
    while (!FState) FCond.wait(lock);
  } else if (Timeout == 0) {
    // A look, not a wait: stages that pass back to back ask this every
    // pass, and a timed wait that is over at once still costs a system call.
    if (!FState) return wrTimeout;
  } else {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
    while (!FState)
      if (FCond.wait_until(lock, until) == std::cv_status::timeout && !FState) return wrTimeout;
  }
  if (!FManualReset) FState = false;
  return wrSignaled;
}

void TCriticalSection::WakeWaiters() { KoxWakeWaiters(); }

// The lock is taken by the TryEnter inside the condition, which the
// analysis cannot follow.
void TCriticalSection::WaitToEnter(uint32_t SliceMs) KOX_NO_THREAD_SAFETY_ANALYSIS {
  if (TryEnter()) return;
  FWaiters.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (!KoxWaitUntil([this] { return TryEnter(); }, SliceMs)) {
  }
  FWaiters.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kelvora
