// The stage skeleton, its due-time pacer and the hand-off buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fmxZkoType_Threads.h"

using namespace kelvora;

namespace {

// A source that sends a frame every SourceMs (with Jitter ms of alternating
// jitter) to a stage that paces it at Fps and works WorkMs on each frame,
// all on a simulated clock: the frames delivered over Seconds.
double DeliveredFps(double Fps, double SourceMs, double Jitter, double WorkMs, double Seconds) {
  double now = 0;
  TKoPacer pacer([&now] { return now; });
  pacer.SetRate(Fps);
  int delivered = 0;
  double firstOut = -1, lastOut = 0;
  for (int i = 0;; ++i) {
    const double arrives = i * SourceMs + ((i % 2) ? Jitter : -Jitter);
    if (arrives > Seconds * 1000) break;
    if (now < arrives) now = arrives;  // the stage waits for the frame
    now += pacer.Next();               // then for its due time
    if (firstOut < 0) firstOut = now;
    lastOut = now;
    ++delivered;
    now += WorkMs;  // decoding and handing on
  }
  return (delivered - 1) * 1000.0 / (lastOut - firstOut);
}

TEST(KoPacer, SourceAtThePacedRateKeepsItsRateWhateverTheWorkTakes) {
  // Rates over five seconds: a 25 fps camera paced at 25 delivers 25 even when
  // each frame's work takes most of the interval, or frames arrive unevenly.
  struct TCase {
    double Fps, SourceMs, Jitter, WorkMs, Want;
  } cases[] = {
      {25, 40, 0, 0, 25},  {25, 40, 0, 15, 25}, {25, 40, 6, 15, 25}, {25, 40, 6, 35, 25},
      {10, 40, 0, 15, 10},  // paced below the source: 10 fps
      {25, 100, 3, 15, 10},  // a source slower than the pacing keeps its own rate
      {30, 1000.0 / 30, 2, 20, 30},
  };
  for (const TCase& c : cases) {
    const double fps = DeliveredFps(c.Fps, c.SourceMs, c.Jitter, c.WorkMs, 5);
    EXPECT_NEAR(fps, c.Want, c.Want * 0.02) << "pace " << c.Fps << " source every " << c.SourceMs << " ms, work "
                                            << c.WorkMs << " ms";
  }
}

TEST(KoPacer, LateFrameGoesAtOnceAndIsNotMadeUp) {
  double now = 0;
  TKoPacer pacer([&now] { return now; });
  pacer.SetRate(25);
  EXPECT_EQ(pacer.Next(), 0);  // the first frame starts the schedule
  now = 10;
  EXPECT_NEAR(pacer.Next(), 30, 1e-9);  // due at 40
  now = 40 + 40 + 15;                   // 15 ms late for the frame due at 80
  EXPECT_EQ(pacer.Next(), 0);
  now += 1;
  EXPECT_NEAR(pacer.Next(), 40 - 16, 1e-9);  // the schedule holds: due at 120
  now = 120 + 200;                           // five intervals late
  EXPECT_EQ(pacer.Next(), 0);
  // No burst to catch up: the next one is a whole interval after the late one.
  EXPECT_NEAR(pacer.Next(), 40, 1e-9);
}

TEST(KoPacer, NoRateMeansNoPacing) {
  double now = 0;
  TKoPacer pacer([&now] { return now; });
  for (double fps : {0.0, -5.0, std::nan("")}) {
    pacer.SetRate(fps);
    EXPECT_EQ(pacer.Next(), 0);
    EXPECT_EQ(pacer.Next(), 0);
  }
  pacer.SetRate(50);
  EXPECT_EQ(pacer.Next(), 0);
  EXPECT_NEAR(pacer.Next(), 20, 1e-9);
}

// A stage counting its passes; a pass may throw.
class TCountingStage : public TKoStageThread {
public:
  TCountingStage() : TKoStageThread(true) {}
  std::atomic<int> Passes{0};
  std::atomic<int> Failures{0};
  std::atomic<bool> Throw{false};
  std::atomic<bool> InPass{false};
  std::atomic<bool> SleepInPass{false};

protected:
  bool Pass() override {
    ++Passes;
    KoxWakeWaiters();
    if (Throw.exchange(false)) throw std::runtime_error("bad frame");
    if (SleepInPass.load()) {
      InPass = true;
      KoxWakeWaiters();
      (void)SleepCut(60000);
    }
    return true;
  }
  bool PassFailed(const std::string& What) override {
    EXPECT_EQ(What, "bad frame");
    ++Failures;
    KoxWakeWaiters();
    return true;
  }
};

TEST(KoStageThreads, OnePassPerWakeAndAThrowingPassDoesNotEndTheStage) {
  auto* stage = new TCountingStage;
  StartThread(stage);
  stage->Throw = true;
  stage->Wake();
  ASSERT_TRUE(KoxWaitUntil([&] { return stage->Failures.load() == 1; }, 10000));
  stage->Wake();
  ASSERT_TRUE(KoxWaitUntil([&] { return stage->Passes.load() >= 2; }, 10000));
  EXPECT_FALSE(stage->IsFinished());
  EXPECT_FALSE(stage->Stopping());
  KoxFreeThread(stage);
}

TEST(KoStageThreads, StopWakesABodyWaitingOrSleepingInAPass) {
  for (bool inPass : {false, true}) {
    auto* stage = new TCountingStage;
    stage->SleepInPass = inPass;
    StartThread(stage);
    if (inPass) {
      stage->Wake();
      ASSERT_TRUE(KoxWaitUntil([&] { return stage->InPass.load(); }, 10000));
    }
    const auto t0 = std::chrono::steady_clock::now();
    KoxFreeThread(stage);
    // A minute's sleep and an endless wait both end with the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "in pass " << inPass;
  }
}

// A stage that also stops with its owner, sleeping an hour in its pass.
class TOwnedStage : public TKoStageThread {
public:
  explicit TOwnedStage(const TThread* AOwner) : TKoStageThread(true), FOwner(AOwner) { Wake(); }
  bool Stopping() const override { return TKoStageThread::Stopping() || FOwner->Terminated(); }
  std::atomic<bool> InPass{false};
  std::atomic<bool> SleptWhole{true};

protected:
  bool Pass() override {
    InPass = true;
    KoxWakeWaiters();
    SleptWhole = SleepCut(3600000);
    return true;
  }

private:
  const TThread* FOwner;
};

TEST(KoStageThreads, OwnersStopEndsAStageThatFollowsIt) {
  TCountingStage owner;  // never started: only its flag matters
  auto* stage = new TOwnedStage(&owner);
  StartThread(stage);
  ASSERT_TRUE(KoxWaitUntil([&] { return stage->InPass.load(); }, 10000));
  owner.Terminate();
  // The stage's own flag stays clear; its sleep and its body end all the same.
  ASSERT_TRUE(KoxWaitUntil([&] { return stage->IsFinished(); }, 10000));
  EXPECT_FALSE(stage->Terminated());
  EXPECT_FALSE(stage->SleptWhole.load());
  KoxFreeThread(stage);
}

// Buffers of bytes, as the byte stages hand them over.
TKoHandOff<std::vector<int>> IntHandOff(int64_t Limit) {
  return TKoHandOff<std::vector<int>>(
      Limit, [](const std::vector<int>& V) { return int64_t(V.size()); }, [](std::vector<int>& V) { V.clear(); },
      [](std::vector<int>& A, std::vector<int>& B) { A.swap(B); });
}

TEST(KoHandOff, TakeSwapsBuffersAndTheyKeepTheirMemory) {
  auto handOff = IntHandOff(100);
  std::vector<int> mine;
  EXPECT_FALSE(handOff.Take(mine));
  handOff.Put([](std::vector<int>& V) { V.assign(1000, 7); });
  const int* filled = nullptr;
  handOff.Put([&](std::vector<int>& V) { filled = V.data(); });
  EXPECT_TRUE(handOff.Backlog());
  ASSERT_TRUE(handOff.Take(mine));
  EXPECT_EQ(mine.data(), filled);  // no copy
  EXPECT_EQ(mine.size(), 1000u);
  EXPECT_EQ(handOff.Size(), 0);
  EXPECT_FALSE(handOff.Backlog());
  // The consumer's old buffer (here empty) is the next pending one; a second
  // round hands back the first buffer's memory.
  mine.clear();
  handOff.Put([](std::vector<int>& V) { V.assign(10, 1); });
  std::vector<int> second;
  ASSERT_TRUE(handOff.Take(second));
  ASSERT_TRUE(handOff.Take(mine) == false);
  handOff.Put([](std::vector<int>& V) { V.push_back(2); });
  ASSERT_TRUE(handOff.Take(mine));
  EXPECT_EQ(mine, std::vector<int>({2}));
}

TEST(KoHandOffThreads, ProducerWaitsForRoomUntilTakenOrStopped) {
  auto handOff = IntHandOff(4);
  handOff.Put([](std::vector<int>& V) { V.assign(10, 1); });
  std::atomic<bool> stop{false};
  std::atomic<int> released{0};
  std::thread producer([&] {
    handOff.WaitForRoom([&] { return stop.load(); });
    handOff.Put([](std::vector<int>& V) { V.assign(10, 2); });
    ++released;
    KoxWakeWaiters();
    handOff.WaitForRoom([&] { return stop.load(); });
    ++released;
  });
  std::vector<int> mine;
  // Held back while the buffer is over its limit.
  EXPECT_FALSE(KoxWaitUntil([&] { return released.load() > 0; }, 50));
  ASSERT_TRUE(handOff.Take(mine));
  ASSERT_TRUE(KoxWaitUntil([&] { return released.load() == 1 && handOff.Backlog(); }, 10000));
  stop = true;
  KoxWakeWaiters();
  producer.join();
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
