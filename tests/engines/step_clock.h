// An encode clock the test advances tick by tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engines/fmxZkoFFMpegThreads.h"
#include "support/pump.h"

namespace kelvora::test {

// Tick 0 runs at once; each later tick waits for Advance. Entered counts
// the waits begun, so tick k has finished once Entered reaches k + 1.
class StepClock : public TKoEncodeClock {
public:
  Int64 NowUs() override { return Now.load(); }
  bool SleepUntil(Int64 DeadlineUs, TKoFFmpegStop& Stop) override {
    std::unique_lock<std::mutex> lock(Lock);
    ++Entered;
    Wake.notify_all();
    while (Budget == 0 && !Stop.Stopped()) Wake.wait_for(lock, std::chrono::milliseconds(2));
    if (Stop.Stopped()) return false;
    --Budget;
    Now = DeadlineUs;
    return true;
  }
  void Advance() {
    std::lock_guard<std::mutex> lock(Lock);
    ++Budget;
    Wake.notify_all();
  }
  // Waits (serving the main thread's queue) until tick K has finished.
  bool WaitTick(Int64 K) {
    return PumpUntil([&] {
      std::lock_guard<std::mutex> lock(Lock);
      return Entered >= K + 1;
    });
  }
  Int64 Entries() {
    std::lock_guard<std::mutex> lock(Lock);
    return Entered;
  }
  void Restart() {
    std::lock_guard<std::mutex> lock(Lock);
    Entered = 0;
    Budget = 0;
  }
  std::atomic<Int64> Now{1'000'000};
  std::mutex Lock;
  std::condition_variable Wake;
  Int64 Entered = 0, Budget = 0;  // guarded by Lock
};

}  // namespace kelvora::test
