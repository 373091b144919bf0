// The timer queue (callbacks on its thread, create/change/delete, waiting
// for running callbacks) and TTimer (ticks on the main thread, stops when
// disabled or freed, safe to drive from workers).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rtl/Timers.h"
#include "support/pump.h"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

TEST(TimerQueue, OneShotAndPeriodicTimersFireOnTheTimerThread) {
  TTimerQueue q;
  std::atomic<int> once{0}, periodic{0};
  std::atomic<bool> onTimerThread{true};
  // The two numbers are the due time and the period in milliseconds, and a period of 0 makes the
  // timer one-shot. The callback can clear the flag but not set it again, so one run on the wrong
  // thread is still seen at the end.
  q.CreateTimer(
      [&] {
        ++once;
        if (!KoxIsTimerThread() || TThread::IsMainThread()) onTimerThread = false;
      },
      10, 0);
  TTimerHandle p = q.CreateTimer([&] { ++periodic; }, 1, 5);
  ASSERT_TRUE(PumpUntil([&] { return periodic.load() >= 3 && once.load() == 1; }));
  EXPECT_TRUE(onTimerThread);
  EXPECT_FALSE(KoxIsTimerThread());
  EXPECT_TRUE(q.DeleteTimer(p));
  int after = periodic.load();
  std::this_thread::sleep_for(30ms);  // a deleted timer must stay silent, however long
  EXPECT_EQ(periodic.load(), after);
  EXPECT_EQ(once.load(), 1);
  // A handle can be deleted once: the second call finds nothing and returns false.
  EXPECT_FALSE(q.DeleteTimer(p));
}

TEST(TimerQueue, ChangeReArmsAOneShotTimer) {
  TTimerQueue q;
  std::atomic<int> fired{0};
  // Far in the future, then brought forward.
  TTimerHandle h = q.CreateTimer([&] { ++fired; }, 3600 * 1000, 0);
  // The timer was due in 3600 * 1000 ms, an hour, so a count of 1 reached here comes from the
  // change and not from the first schedule.
  EXPECT_TRUE(q.ChangeTimer(h, 1, 0));
  ASSERT_TRUE(PumpUntil([&] { return fired.load() == 1; }));
  EXPECT_TRUE(q.ChangeTimer(h, 1, 0));  // a fired one-shot timer can fire again
  ASSERT_TRUE(PumpUntil([&] { return fired.load() == 2; }));
  EXPECT_FALSE(q.ChangeTimer(12345678, 1, 0));
}

TEST(TimerQueue, DeleteWaitsForARunningCallback) {
  TTimerQueue q;
  std::atomic<bool> entered{false}, release{false}, left{false};
  TTimerHandle h = q.CreateTimer(
      [&] {
        entered = true;
        SpinUntil([&] { return release.load(); });
        left = true;
      },
      1, 0);
  ASSERT_TRUE(PumpUntil([&] { return entered.load(); }));
  // The release has to come from a third thread, because this one is blocked inside DeleteTimer.
  // The 20 ms delay lets the delete begin while the callback is still spinning; a delete that did
  // not wait would then find left still false.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  q.DeleteTimer(h, true);
  EXPECT_TRUE(left);  // the callback had returned before DeleteTimer did
  releaser.join();
}

TEST(TimerQueue, ACallbackDeletesItsOwnTimerWithoutDeadlock) {
  TTimerQueue q;
  std::atomic<int> fired{0};
  // Zero means the handle is not known yet. The timer is due after 1 ms and may fire before
  // CreateTimer has returned and the handle is stored, so the callback spins until it sees a
  // non-zero value.
  std::atomic<TTimerHandle> self{0};
  std::atomic<bool> deleted{false};
  TTimerHandle h = q.CreateTimer(
      [&] {
        ++fired;
        SpinUntil([&] { return self.load() != 0; });
        deleted = q.DeleteTimer(self.load(), true);  // never waits for itself
      },
      1, 1);
  self = h;
  ASSERT_TRUE(PumpUntil([&] { return deleted.load(); }));
  // With a period of 1 ms, a timer that survived its own delete would fire many times during this
  // sleep.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 1);
}

TEST(TimerQueue, DeleteOnTheMainThreadServesACallbackThatSynchronizes) {
  TTimerQueue q;
  std::atomic<bool> entered{false}, synced{false};
  TTimerHandle h = q.CreateTimer(
      [&] {
        entered = true;
        TThread::Synchronize(nullptr, [&] { synced = true; });
      },
      1, 0);
  // Wait without pumping, so the callback is stuck in Synchronize.
  ASSERT_TRUE(SpinUntil([&] { return entered.load(); }));
  // The callback cannot return until the main thread runs its synchronised call, and the main
  // thread is waiting here for the callback. The wait has to serve the queue itself, or both would
  // block for good.
  q.DeleteTimer(h, true);
  EXPECT_TRUE(synced);
}

TEST(TimerQueue, AnExceptionInACallbackDoesNotStopTheTimerThread) {
  TTimerQueue q;
  std::atomic<int> fired{0};
  q.CreateTimer([] { throw std::runtime_error("callback failed"); }, 1, 0);
  // Due 4 ms after the throwing callback on the same queue, this one can fire only if the timer
  // thread outlived the exception.
  q.CreateTimer([&] { ++fired; }, 5, 0);
  ASSERT_TRUE(PumpUntil([&] { return fired.load() == 1; }));
}

TEST(Timer, FiresOnTheMainThreadEveryInterval) {
  TComponent owner(nullptr);
  auto* timer = new TTimer(&owner);
  EXPECT_TRUE(timer->Enabled());
  EXPECT_EQ(timer->Interval(), 1000u);
  int ticks = 0;
  bool allOnMain = true;
  timer->OnTimer = [&](TObject* Sender) {
    ++ticks;
    allOnMain = allOnMain && TThread::IsMainThread() && Sender == timer;
  };
  timer->SetInterval(5);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 3; }));
  EXPECT_TRUE(allOnMain);
}

TEST(Timer, DisabledOrFreedTimerDropsTicksAlreadyQueued) {
  int ticks = 0;
  auto* timer = new TTimer(nullptr);
  timer->OnTimer = [&](TObject*) { ++ticks; };
  timer->SetInterval(1);
  // Do not pump: let a tick reach the main thread's queue.
  std::this_thread::sleep_for(30ms);
  timer->SetEnabled(false);
  // The condition never holds, so this pumps for the full 50 ms and gives a tick queued before the
  // disable its chance to run.
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(ticks, 0);

  timer->SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return ticks > 0; }));
  std::this_thread::sleep_for(30ms);
  // Ticks run only while this thread pumps, so the count cannot move between this read and Free,
  // though a new tick may be queued by now.
  int before = ticks;
  timer->Free();
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(ticks, before);
}

TEST(Timer, TicksDoNotPileUpBehindABusyMainThread) {
  TTimer timer(nullptr);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) { ++ticks; };
  timer.SetInterval(1);
  std::this_thread::sleep_for(100ms);  // ~100 periods without pumping
  CheckSynchronize(0);                 // runs what is queued now
  // One tick for each elapsed period would give about 100 here; at most one may be waiting.
  EXPECT_LE(ticks, 1);
}

TEST(Timer, WorkersCanEnableDisableAndChangeTheInterval) {
  TTimer timer(nullptr);
  timer.SetEnabled(false);
  std::atomic<int> ticks{0};
  timer.OnTimer = [&](TObject*) { ++ticks; };
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      timer.SetInterval(1 + i % 3);
      timer.SetEnabled(i % 2 == 0);
    }
    // The loop ends with i = 199, which leaves the timer disabled, so it must be enabled again or
    // the wait for two ticks below would fail.
    timer.SetInterval(2);
    timer.SetEnabled(true);
    done = true;
  });
  // The worker never waits for the main thread, so it finishes unpumped.
  worker.join();
  EXPECT_TRUE(done);
  ASSERT_TRUE(PumpUntil([&] { return ticks.load() >= 2; }));
  std::thread([&] { timer.SetEnabled(false); }).join();
  int before = ticks.load();
  PumpUntil([] { return false; }, 30ms);
  EXPECT_EQ(ticks.load(), before);
}

// A timer that reports its destruction.
class TWatchedTimer : public TTimer {
public:
  TWatchedTimer(TComponent* AOwner, std::atomic<bool>* Destroyed) : TTimer(AOwner), FDestroyed(Destroyed) {}
  // A derived destructor runs before its base's, so the flag is set as destruction begins, while
  // the TTimer part is still whole.
  ~TWatchedTimer() override { *FDestroyed = true; }

private:
  std::atomic<bool>* FDestroyed;
};

TEST(Timer, FreedFromAWorkerWhileItsTickRunsWaitsForTheTick) {
  std::atomic<bool> destroyed{false}, inTick{false}, freeing{false};
  // Starts at the failing value, so the test cannot pass unless the tick ran through to the
  // assignment.
  bool destroyedDuringTick = true;
  bool readableDuringTick = false;
  auto* timer = new TWatchedTimer(nullptr, &destroyed);
  timer->OnTimer = [&, timer](TObject*) {
    if (inTick.exchange(true)) return;  // the first tick only
    SpinUntil([&] { return freeing.load(); });
    // The worker is freeing the timer now; it must wait for this tick. A
    // free that does not wait ends well within this bound.
    SpinUntil([&] { return destroyed.load(); }, 300ms);
    destroyedDuringTick = destroyed.load();
    readableDuringTick = timer->Interval() == 1;
  };
  timer->SetInterval(1);
  std::thread worker([&] {
    if (!SpinUntil([&] { return inTick.load(); })) return;
    freeing = true;
    timer->Free();
  });
  const bool freed = PumpUntil([&] { return destroyed.load(); });
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  worker.join();
  ASSERT_TRUE(freed);
  EXPECT_FALSE(destroyedDuringTick);
  EXPECT_TRUE(readableDuringTick);
}

TEST(Timer, DisabledFromAWorkerWhileItsTickRunsWaitsForTheTick) {
  TTimer timer(nullptr);
  std::atomic<bool> inTick{false}, disabling{false}, disableReturned{false};
  bool returnedDuringTick = true;
  timer.OnTimer = [&](TObject*) {
    if (inTick.exchange(true)) return;
    SpinUntil([&] { return disabling.load(); });
    SpinUntil([&] { return disableReturned.load(); }, 300ms);
    returnedDuringTick = disableReturned.load();
  };
  timer.SetInterval(1);
  std::thread worker([&] {
    if (!SpinUntil([&] { return inTick.load(); })) return;
    disabling = true;
    timer.SetEnabled(false);
    // Set only once SetEnabled has returned, so a tick that sees it true was not waited for. When
    // the wait works, the tick spins its full 300 ms and reads false.
    disableReturned = true;
  });
  const bool returned = PumpUntil([&] { return disableReturned.load(); });
  worker.join();
  ASSERT_TRUE(returned);
  EXPECT_FALSE(returnedDuringTick);
}

}  // namespace
