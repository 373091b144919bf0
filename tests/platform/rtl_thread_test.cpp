// Threads, the main thread's synchronise queue, events and locks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtl/SyncObjs.h"
#include "rtl/Thread.h"
#include "support/pump.h"

using namespace kelvora;

namespace {

// A thread whose body is a function, reporting its destruction.
class TLambdaThread : public TThread {
public:
  explicit TLambdaThread(std::function<void(TLambdaThread*)> Body, std::atomic<bool>* Destroyed = nullptr)
      : TThread(true), FBody(std::move(Body)), FDestroyed(Destroyed) {}
  ~TLambdaThread() override {
    if (FDestroyed) FDestroyed->store(true);
  }
  using TThread::Terminated;

protected:
  void Execute() override { FBody(this); }

private:
  std::function<void(TLambdaThread*)> FBody;
  std::atomic<bool>* FDestroyed;
};

TEST(Thread, SynchronizeFromAWorkerRunsOnTheMainThreadWhileItPumps) {
  std::thread::id ranOn;
  int result = 0;
  TLambdaThread t([&](TLambdaThread* self) {
    self->Synchronize([&] {
      ranOn = std::this_thread::get_id();
      result = 42;
    });
    // Synchronize returns only after the call ran.
    self->SetReturnValue(result + 1);
  });
  t.Start();
  ASSERT_TRUE(PumpUntil([&] { return t.Finished(); }));
  EXPECT_EQ(t.WaitFor(), 43);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(ranOn, TThread::MainThreadID());
}

TEST(Thread, SynchronizeOnTheMainThreadRunsInlineAndReRaises) {
  bool ran = false;
  TThread::Synchronize(nullptr, [&] { ran = true; });
  EXPECT_TRUE(ran);

  TLambdaThread t([](TLambdaThread* self) {
    // An exception in the synchronised call comes back to this thread.
    try {
      self->Synchronize([] { throw std::runtime_error("in sync"); });
    } catch (const std::runtime_error&) {
      self->SetReturnValue(7);
    }
  });
  t.Start();
  EXPECT_EQ(t.WaitFor(), 7);
}

TEST(Thread, QueuedCallsRunInOrderAndCheckSynchronizeCanBeReEntered) {
  std::vector<int> order;
  std::atomic<bool> queued{false};
  TLambdaThread t([&](TLambdaThread* self) {
    self->Queue([&] {
      order.push_back(1);
      // A queued call may pump the queue itself: the later calls run inside.
      while (order.size() < 3) CheckSynchronize(5);
    });
    self->Queue([&] { order.push_back(2); });
    self->Queue([&] { order.push_back(3); });
    queued = true;
  });
  t.Start();
  ASSERT_TRUE(PumpUntil([&] { return queued.load() && order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  t.WaitFor();
}

TEST(Thread, ACallThatQueuesDoesNotKeepCheckSynchronizeBusyForever) {
  int runs = 0;
  std::function<void()> requeue = [&] {
    if (++runs < 3) TThread::ForceQueue(nullptr, requeue);
  };
  TThread::ForceQueue(nullptr, requeue);
  // Each round runs what was queued when it started, not what that queued.
  for (int round = 1; round <= 3; ++round) {
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_EQ(runs, round);
  }
  EXPECT_FALSE(CheckSynchronize(0));
}

TEST(Thread, OnTerminateRunsOnTheMainThreadAndFreeOnTerminateDeletesTheThread) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> terminateOnMain{false};
  std::atomic<int> terminateCalls{0};
  auto* t = new TLambdaThread([](TLambdaThread*) {}, &destroyed);
  t->OnTerminate = [&](TObject* Sender) {
    terminateOnMain = TThread::IsMainThread() && Sender == t;
    ++terminateCalls;
  };
  t->SetFreeOnTerminate(true);
  t->Start();
  ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));
  EXPECT_TRUE(terminateOnMain);
  EXPECT_EQ(terminateCalls, 1);
}

TEST(Thread, ExceptionEscapingExecuteIsKeptAndTheThreadFinishes) {
  std::atomic<bool> terminated{false};
  TLambdaThread t([](TLambdaThread*) { throw std::logic_error("body failed"); });
  t.OnTerminate = [&](TObject*) { terminated = true; };
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_TRUE(terminated);
  ASSERT_TRUE(t.FatalException());
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
}

TEST(Thread, HandleIsSignalledOnlyAfterOnTerminateRan) {
  std::atomic<bool> onTerminateDone{false};
  TLambdaThread t([](TLambdaThread*) {});
  t.OnTerminate = [&](TObject*) { onTerminateDone = true; };
  EXPECT_EQ(t.WaitForHandle(0), wrSignaled);  // not started: nothing to wait for
  t.Start();
  // Nobody pumps yet, so OnTerminate cannot have run and the handle stays
  // unsignalled however long we wait.
  EXPECT_EQ(t.WaitForHandle(100), wrTimeout);
  EXPECT_FALSE(onTerminateDone);
  ASSERT_TRUE(PumpUntil([&] { return onTerminateDone.load(); }));
  EXPECT_EQ(t.WaitForHandle(10000), wrSignaled);
}

TEST(Thread, TerminateEndsALoopingBodyAndFreeStopsARunningThread) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> running{false};
  auto* t = new TLambdaThread(
      [&](TLambdaThread* self) {
        running = true;
        while (!self->Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      &destroyed);
  EXPECT_TRUE(t->Suspended());
  t->Start();
  EXPECT_THROW(t->Start(), EThread);
  ASSERT_TRUE(PumpUntil([&] { return running.load(); }));
  t->Free();  // terminates and waits while the body's object is whole
  EXPECT_TRUE(destroyed);
}

TEST(Event, AutoResetWakesOneWaiterPerSignal) {
  TEvent ev(false, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (ev.WaitFor(20000) == wrSignaled) ++woken;
    });
  ev.SetEvent();
  ASSERT_TRUE(PumpUntil([&] { return woken.load() == 1; }));
  // The release reset the event: the others keep waiting.
  EXPECT_EQ(ev.WaitFor(50), wrTimeout);
  EXPECT_EQ(woken.load(), 1);
  // An event is not a counter: each signal is consumed before the next.
  ev.SetEvent();
  ASSERT_TRUE(PumpUntil([&] { return woken.load() == 2; }));
  ev.SetEvent();
  ASSERT_TRUE(PumpUntil([&] { return woken.load() == 3; }));
  for (auto& w : waiters) w.join();
}

TEST(Event, ManualResetReleasesEveryoneUntilReset) {
  TEvent ev(true, false);
  EXPECT_EQ(ev.WaitFor(0), wrTimeout);
  ev.SetEvent();
  EXPECT_EQ(ev.WaitFor(0), wrSignaled);
  EXPECT_EQ(ev.WaitFor(0), wrSignaled);
  std::thread other([&] { EXPECT_EQ(ev.WaitFor(0), wrSignaled); });
  other.join();
  ev.ResetEvent();
  EXPECT_EQ(ev.WaitFor(10), wrTimeout);
}

TEST(CriticalSection, ReEntersAndTryEnterFailsFromAnotherThreadWhileHeld) {
  TCriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // re-entry by the holder
  bool otherGot = true;
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);
  cs.Leave();
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);  // still held once
  cs.Leave();
  std::thread([&] {
    otherGot = cs.TryEnter();
    if (otherGot) cs.Leave();
  }).join();
  EXPECT_TRUE(otherGot);
}

}  // namespace
