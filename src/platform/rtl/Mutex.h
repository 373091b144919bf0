// A plain (non-recursive) mutex the thread-safety analysis can follow, and
// its scoped holder. std::mutex and std::lock_guard carry no annotations, so
// a field guarded by one cannot be checked; guard it by a TKoxMutex instead
// and take it with TKoxMutexLock. Any thread.
#pragma once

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

}  // namespace kelvora
