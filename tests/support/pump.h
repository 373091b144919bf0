// Test helper: runs the main thread's synchronise queue until a condition
// holds or a generous bound passes. Call it on the main thread only.
#pragma once

#include <chrono>
#include <functional>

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

}  // namespace kelvora
