// The timed frame queue on its own thread, driven by a test owner whose
// clock is the test's: pacing sleeps, drops, the first-frame flag, the
// capacity and a stop with frames still queued.
#include "engines/fmxZkoFFmpegQueues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ffmpeg_clock.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// Hands each frame the delay its pts names; drops what the test marks.
class Owner : public TKoFFmpegBitmapQueueOwner {
public:
  explicit Owner(TKoFFmpegClock& C) : FClock(C) {}
  double ComputeVideoFrameDelay(double APts) override { return APts; }
  bool ShouldDropFrame(double& ADelay, bool AIsFirstFrame) override {
    std::lock_guard<std::mutex> lock(Lock);
    FirstFlags.push_back(AIsFirstFrame);
    return ADelay < 0;
  }
  bool DoOnDropFrame(bool ADropIt) override { return ADropIt; }
  TKoFFmpegClock& Clock() override { return FClock; }
  void DeliverQueuedImage(TKoxBitmap* ABitmap) override {
    std::lock_guard<std::mutex> lock(Lock);
    Widths.push_back(ABitmap->Width());
  }
  std::vector<Integer> TakeWidths() {
    std::lock_guard<std::mutex> lock(Lock);
    return Widths;
  }
  std::vector<bool> TakeFirstFlags() {
    std::lock_guard<std::mutex> lock(Lock);
    return FirstFlags;
  }

  TKoFFmpegClock& FClock;
  std::mutex Lock;
  std::vector<Integer> Widths;   // guarded by Lock
  std::vector<bool> FirstFlags;  // guarded by Lock
};

TEST(FFmpegQueue, DelayInMillisecondsRoundsHalvesToEven) {
  const struct {
    double Delay;
    Int64 Ms;
  } rows[] = {{0.0015, 2}, {0.0005, 1}, {0.0, 0}, {-0.2, -200}, {0.04, 40}, {0.0025, 3}, {1e300, 3600000}};
  for (const auto& r : rows) EXPECT_EQ(KoxFFmpegDelayMs(r.Delay), r.Ms) << r.Delay;
}

TEST(FFmpegQueue, FullAboveNineFrames) {
  FakeClock clock;
  Owner owner(clock);
  TKoFFmpegBitmapQueueThread queue(&owner);  // not started: frames stay
  TKoxBitmap frame(4, 2);
  for (int i = 0; i < 9; ++i) queue.AddBitmap(&frame, 0);
  EXPECT_FALSE(queue.IsFull());
  queue.AddBitmap(&frame, 0);
  EXPECT_TRUE(queue.IsFull());
}

TEST(FFmpegQueueThreads, PacesDropsAndDeliversInOrder) {
  FakeClock clock;
  Owner owner(clock);
  TKoFFmpegBitmapQueueThread queue(&owner);
  // Late frames (negative delays) are dropped before the first delivery:
  // the first-frame flag stays set for them.
  const double delays[] = {-0.5, 0.0015, 0.0005, -0.1, 0.04};
  Integer width = 1;
  for (double d : delays) {
    TKoxBitmap frame(width++, 1);
    queue.AddBitmap(&frame, d);
  }
  queue.Start();
  ASSERT_TRUE(PumpUntil([&] { return owner.TakeWidths().size() == 3; }, 10s));
  EXPECT_EQ(owner.TakeWidths(), (std::vector<Integer>{2, 3, 5}));
  EXPECT_EQ(clock.TakeSleeps(), (std::vector<Int64>{2, 40}));
  EXPECT_EQ(owner.TakeFirstFlags(), (std::vector<bool>{true, true, false, false, false}));
  queue.TerminateAndWait();
  EXPECT_EQ(queue.Delivered(), 3);
}

TEST(FFmpegQueueThreads, StopCutsTheSleepAndFreesQueuedFrames) {
  // The system clock: a frame due in an hour holds the thread in its sleep.
  Owner owner(KoxFFmpegSystemClock());
  auto queue = std::make_unique<TKoFFmpegBitmapQueueThread>(&owner);
  TKoxBitmap frame(8, 8);
  queue->Start();
  queue->AddBitmap(&frame, 3600);
  for (int i = 0; i < 5; ++i) queue->AddBitmap(&frame, 0.001);
  ASSERT_TRUE(PumpUntil([&] { return owner.TakeFirstFlags().size() == 1; }, 10s));
  const auto before = std::chrono::steady_clock::now();
  queue.reset();  // frees the five queued frames (ASan checks the leak)
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(owner.TakeWidths().empty());
}

// At the end of the input the queue is emptied, each frame at its time,
// and only then does the thread end.
TEST(FFmpegQueueThreads, FinishHandsOutEveryQueuedFrameThenEnds) {
  FakeClock clock;
  Owner owner(clock);
  TKoFFmpegBitmapQueueThread queue(&owner);
  for (Integer width = 1; width <= 5; ++width) {
    TKoxBitmap frame(width, 1);
    queue.AddBitmap(&frame, 0.04);
  }
  queue.Start();
  queue.FinishAndWait();
  EXPECT_EQ(owner.TakeWidths(), (std::vector<Integer>{1, 2, 3, 4, 5}));
  EXPECT_EQ(clock.TakeSleeps(), (std::vector<Int64>{40, 40, 40, 40, 40}));
}

// An abort while the last frames wait for their time ends the wait for
// them: they are freed, not shown.
TEST(FFmpegQueueThreads, TerminateCutsAFinishShort) {
  Owner owner(KoxFFmpegSystemClock());
  TKoFFmpegBitmapQueueThread queue(&owner);
  TKoxBitmap frame(8, 8);
  queue.AddBitmap(&frame, 3600);
  queue.AddBitmap(&frame, 0.001);
  queue.Start();
  std::atomic<bool> finished{false};
  std::thread finisher([&] {
    queue.FinishAndWait();
    finished = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return owner.TakeFirstFlags().size() == 1; }, 10s));
  queue.Terminate();
  EXPECT_TRUE(PumpUntil([&] { return finished.load(); }, 30s));
  finisher.join();
  EXPECT_TRUE(owner.TakeWidths().empty());
}

TEST(FFmpegQueueThreads, TerminateEndsAnEmptyWait) {
  FakeClock clock;
  Owner owner(clock);
  TKoFFmpegBitmapQueueThread queue(&owner);
  queue.Start();
  queue.TerminateAndWait();
  EXPECT_EQ(queue.Delivered(), 0);
}

}  // namespace
}  // namespace kelvora::test
