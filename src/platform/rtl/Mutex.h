// A plain (non-recursive) mutex the thread-safety analysis can follow, and
// its scoped holders. std::mutex and std::lock_guard carry no annotations, so
// a field guarded by one cannot be checked; guard it by a TKoxMutex instead
// and take it with TKoxMutexLock, or with TKoxUniqueLock where a condition
// variable (std::condition_variable_any) waits on it. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "rtl/ThreadSafety.h"

namespace kelvora {

class KOX_CAPABILITY("mutex") TKoxMutex {
public:
  TKoxMutex() = default;
  TKoxMutex(const TKoxMutex&) = delete;
  TKoxMutex& operator=(const TKoxMutex&) = delete;

  void lock() KOX_ACQUIRE() { FMutex.lock(); }
  void unlock() KOX_RELEASE() { FMutex.unlock(); }
  bool try_lock() KOX_TRY_ACQUIRE(true) { return FMutex.try_lock(); }

private:
  std::mutex FMutex;
};

// Holds a TKoxMutex for a scope.
class KOX_SCOPED_CAPABILITY TKoxMutexLock {
public:
  explicit TKoxMutexLock(TKoxMutex& M) KOX_ACQUIRE(M) : FMutex(M) { FMutex.lock(); }
  ~TKoxMutexLock() KOX_RELEASE() { FMutex.unlock(); }
  TKoxMutexLock(const TKoxMutexLock&) = delete;
  TKoxMutexLock& operator=(const TKoxMutexLock&) = delete;

private:
  TKoxMutex& FMutex;
};

// Holds a TKoxMutex for a scope, and may let it go and take it again inside
// the scope (lock/unlock, as std::unique_lock): what a condition variable
// needs. std::condition_variable_any waits on it; a wait's predicate reads
// guarded fields outside the analysis, so write the wait as a loop instead.
class KOX_SCOPED_CAPABILITY TKoxUniqueLock {
public:
  explicit TKoxUniqueLock(TKoxMutex& M) KOX_ACQUIRE(M) : FMutex(M) { FMutex.lock(); }
  ~TKoxUniqueLock() KOX_RELEASE() {
    if (FOwns) FMutex.unlock();
  }
  TKoxUniqueLock(const TKoxUniqueLock&) = delete;
  TKoxUniqueLock& operator=(const TKoxUniqueLock&) = delete;

  void lock() KOX_ACQUIRE() {
    FMutex.lock();
    FOwns = true;
  }
  void unlock() KOX_RELEASE() {
    FOwns = false;
    FMutex.unlock();
  }

private:
  TKoxMutex& FMutex;
  bool FOwns = true;
};

// The condition variable for a TKoxUniqueLock.
using TKoxCondition = std::condition_variable_any;

}  // namespace kelvora
