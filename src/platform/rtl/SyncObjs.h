// Run-time library stand-in: events and locks. Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "rtl/System.h"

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
  mutable std::mutex FLock;
  std::condition_variable FCond;
  bool FManualReset;
  bool FState;  // guarded by FLock
};

// A recursive lock, as the run-time library's critical section.
class TCriticalSection : public TObject {
public:
  TCriticalSection() = default;
  void Acquire() { FLock.lock(); }
  void Release() { FLock.unlock(); }
  void Enter() { Acquire(); }
  void Leave() { Release(); }
  bool TryEnter() { return FLock.try_lock(); }

private:
  std::recursive_mutex FLock;
};

// Holds a TCriticalSection for a scope.
class TKoxLockGuard {
public:
  explicit TKoxLockGuard(TCriticalSection& cs) : FCs(cs) { FCs.Acquire(); }
  ~TKoxLockGuard() { FCs.Release(); }
  TKoxLockGuard(const TKoxLockGuard&) = delete;
  TKoxLockGuard& operator=(const TKoxLockGuard&) = delete;

private:
  TCriticalSection& FCs;
};

}  // namespace kelvora
