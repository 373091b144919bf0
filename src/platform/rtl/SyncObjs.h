// Run-time library stand-in: events and locks. Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "rtl/Mutex.h"
#include "rtl/System.h"
#include "rtl/ThreadSafety.h"

namespace kelvora {

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };
using enum TWaitResult;

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// An event with manual or automatic reset. An automatically resetting event
// releases exactly one waiter per SetEvent and is reset by that release.
class TEvent : public TObject {
public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false);
  void SetEvent();
  void ResetEvent();
  // Waits up to Timeout milliseconds (INFINITE: no limit).
  TWaitResult WaitFor(uint32_t Timeout = INFINITE);
  bool IsSet() const;

private:
  mutable TKoxMutex FLock;
  TKoxCondition FCond;
  bool FManualReset;
  bool FState KOX_GUARDED_BY(FLock);
};

// A recursive lock, as the run-time library's critical section.
class KOX_CAPABILITY("mutex") TCriticalSection : public TObject {
public:
  TCriticalSection() = default;
  void Acquire() KOX_ACQUIRE() { FLock.lock(); }
  void Release() KOX_RELEASE() {
    // Waiters are counted before the unlock: once unlocked, another thread
    // may take the lock and free this object. A waiter that registers just
    // after the count was read takes the lock on its next slice instead.
    const bool wake = FWaiters.load(std::memory_order_seq_cst) > 0;
    FLock.unlock();
    if (wake) WakeWaiters();
  }
  void Enter() KOX_ACQUIRE() { Acquire(); }
  void Leave() KOX_RELEASE() { Release(); }
  bool TryEnter() KOX_TRY_ACQUIRE(true) { return FLock.try_lock(); }

protected:
  // Takes the lock, waiting at most SliceMs per round through KoxWaitUntil
  // (so the main thread serves synchronised calls meanwhile); Release wakes
  // the wait at once. Returns only with the lock held.
  void WaitToEnter(uint32_t SliceMs) KOX_ACQUIRE();

private:
  static void WakeWaiters();

  std::recursive_mutex FLock;
  std::atomic<int> FWaiters{0};  // threads in WaitToEnter
};

// An event handler (a std::function) that one thread assigns while another
// raises it. Assignment and tests take a small lock; a raise copies the
// function under the lock and calls the copy without it, so a handler may
// reassign or clear the event it runs from.
template <class Fn>
class TKoxGuardedEvent {
public:
  TKoxGuardedEvent() = default;
  TKoxGuardedEvent(const TKoxGuardedEvent&) = delete;
  TKoxGuardedEvent& operator=(const TKoxGuardedEvent&) = delete;

  TKoxGuardedEvent& operator=(Fn Value) {
    TKoxMutexLock lock(FLock);
    FFn.swap(Value);
    return *this;  // the old handler dies outside the lock
  }
  TKoxGuardedEvent& operator=(std::nullptr_t) { return *this = Fn(); }
  explicit operator bool() const {
    TKoxMutexLock lock(FLock);
    return static_cast<bool>(FFn);
  }
  friend bool operator==(const TKoxGuardedEvent& Event, std::nullptr_t) { return !Event; }
  // A copy of the handler, empty when none is assigned.
  Fn Get() const {
    TKoxMutexLock lock(FLock);
    return FFn;
  }
  // Raises the handler when one is assigned; returns whether it did.
  template <class... Args>
  bool Raise(Args&&... A) const {
    Fn fn = Get();
    if (!fn) return false;
    fn(std::forward<Args>(A)...);
    return true;
  }
  // Calls the handler as std::function does (std::bad_function_call when none).
  template <class... Args>
  auto operator()(Args&&... A) const {
    return Get()(std::forward<Args>(A)...);
  }

private:
  mutable TKoxMutex FLock;
  Fn FFn KOX_GUARDED_BY(FLock);
};

// Holds a TCriticalSection for a scope.
class KOX_SCOPED_CAPABILITY TKoxLockGuard {
public:
  explicit TKoxLockGuard(TCriticalSection& cs) KOX_ACQUIRE(cs) : FCs(cs) { FCs.Acquire(); }
  ~TKoxLockGuard() KOX_RELEASE() { FCs.Release(); }
  TKoxLockGuard(const TKoxLockGuard&) = delete;
  TKoxLockGuard& operator=(const TKoxLockGuard&) = delete;

private:
  TCriticalSection& FCs;
};

}  // namespace kelvora
