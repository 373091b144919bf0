// An encode clock whose time the test sets: the encode thread sleeps until
// the test has moved the time past its next tick, so frames can be stamped
// at any time between ticks (a source with jitter), and the test knows when
// every tick due has run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engines/fmxZkoFFMpegThreads.h"
#include "support/pump.h"

namespace kelvora::test {

class WallClock : public TKoEncodeClock {
public:
  Int64 NowUs() override {
    std::lock_guard<std::mutex> lock(Lock);
    return Now;
  }
  bool SleepUntil(Int64 DeadlineUs, TKoFFmpegStop& Stop) override {
    std::unique_lock<std::mutex> lock(Lock);
    Deadline = DeadlineUs;
    Wake.notify_all();
    while (Now < DeadlineUs && !Stop.Stopped()) Wake.wait_for(lock, std::chrono::milliseconds(2));
    Deadline = 0;
    return !Stop.Stopped();
  }
  // Moves the time to T and waits (serving the main thread's queue) until
  // the thread has run every tick due by then and sleeps again.
  bool MoveTo(Int64 T) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Now = T;
      Wake.notify_all();
    }
    return PumpUntil([&] {
      std::lock_guard<std::mutex> lock(Lock);
      return Deadline > Now;
    });
  }
  std::mutex Lock;
  std::condition_variable Wake;
  Int64 Now = 1'000'000'000;  // guarded by Lock
  Int64 Deadline = 0;         // guarded by Lock: the tick the thread sleeps for, 0 while awake
};

}  // namespace kelvora::test
