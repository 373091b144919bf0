// A pacing clock for the FFmpeg engine's tests: sleeps advance the time at
// once and are recorded, so every delay the engine or its queue computes is
// exact and no test waits.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "engines/fmxZkoFFmpegQueues.h"

namespace kelvora::test {

class FakeClock : public TKoFFmpegClock {
public:
  Int64 Microseconds() override { return Us.load(); }
  Int64 Ticks() override { return Us.load() / 1000; }
  bool Sleep(Int64 Ms, TKoFFmpegStop& Stop) override {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Sleeps.push_back(Ms);
    }
    Us += Ms * 1000;
    return !Stop.Stopped();
  }
  std::vector<Int64> TakeSleeps() {
    std::lock_guard<std::mutex> lock(Lock);
    return Sleeps;
  }
  std::mutex Lock;
  std::vector<Int64> Sleeps;  // guarded by Lock
  std::atomic<Int64> Us{1'000'000'000'000};
};

}  // namespace kelvora::test
