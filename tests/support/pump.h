// Test helpers: wait for a condition with a generous bound, so that a fault
// fails fast instead of at ctest's time-out. PumpUntil runs the main thread's
// synchronise queue meanwhile (main thread only); SpinUntil only waits (any
// thread, also one the main thread is not serving).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "rtl/Thread.h"

namespace kelvora {

// True when Cond held within Bound. Cond is checked before each round, so a
// condition that already holds returns at once.
inline bool PumpUntil(const std::function<bool()>& Cond,
                      std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + Bound;
  while (!Cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return Cond();
    CheckSynchronize(5);
  }
  return true;
}

// True when Cond held within Bound; Cond is tested every 100 us.
inline bool SpinUntil(const std::function<bool()>& Cond,
                      std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + Bound;
  while (!Cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return Cond();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace kelvora
