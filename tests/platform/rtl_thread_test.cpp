// Threads, the main thread's synchronise queue, events and locks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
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
      PumpUntil([&] { return order.size() >= 3; });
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

// A thread told not to start suspended whose body reads members that only
// its own constructor sets.
class TEagerThread : public TThread {
public:
  TEagerThread() : TThread(false), FGreeting("ready"), FNumbers{1, 2, 3} {
    // The body must not be running yet: the object is still being built.
    StartedInConstructor = Started();
  }
  bool StartedInConstructor = true;
  std::string SeenGreeting;  // written by the body, read after WaitFor
  size_t SeenNumbers = 0;    // written by the body, read after WaitFor

protected:
  void Execute() override {
    SeenGreeting = FGreeting;
    SeenNumbers = FNumbers.size();
  }

private:
  std::string FGreeting;
  std::vector<int> FNumbers;
};

TEST(Thread, AStartTheSystemRefusesLeavesTheThreadSuspendedAndFreeable) {
  std::atomic<bool> ran{false};
  {
    // The system refuses the first start, as when it is out of threads.
    TLambdaThread t([&](TLambdaThread*) { ran.store(true); });
    TThread::SetStartFailureForTest([&](const TThread& T) { return &T == &t; });
    EXPECT_THROW(t.Start(), std::system_error);
    TThread::SetStartFailureForTest(nullptr);
    EXPECT_TRUE(t.Suspended());
    t.Start();
    EXPECT_EQ(t.WaitFor(), 0);
    EXPECT_TRUE(ran.load());
  }
  std::atomic<bool> destroyed{false};
  auto* never = new TLambdaThread([](TLambdaThread*) {}, &destroyed);
  TThread::SetStartFailureForTest([&](const TThread& T) { return &T == never; });
  EXPECT_THROW(never->Start(), std::system_error);
  TThread::SetStartFailureForTest(nullptr);
  never->Free();  // a thread that never started is freed at once
  EXPECT_TRUE(destroyed.load());
}

TEST(Thread, NotSuspendedThreadStartsOnlyAfterTheMostDerivedConstructor) {
  for (int round = 0; round < 20; ++round) {
    TEagerThread* t = KoxCreate<TEagerThread>();
    EXPECT_FALSE(t->StartedInConstructor);
    EXPECT_TRUE(t->Started());
    t->WaitFor();
    EXPECT_EQ(t->SeenGreeting, "ready");
    EXPECT_EQ(t->SeenNumbers, 3u);
    t->Free();
  }
}

TEST(Thread, OnTerminateMayBeAssignedWhileTheBodyEnds) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> calls{0};
    TLambdaThread t([](TLambdaThread*) {});
    t.Start();
    // The worker reads the handler in its termination step while this
    // thread assigns it.
    for (int i = 0; i < 50; ++i) t.OnTerminate = [&calls](TObject*) { ++calls; };
    t.WaitFor();
    EXPECT_LE(calls.load(), 1);
  }
}

// A body that blocks in poll() on a socket that never becomes readable, as
// a network thread waits for a peer.
TEST(Thread, TerminateWakesABodyPollingItsWakeHandle) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::atomic<int> result{0};
  std::atomic<bool> polling{false};
  TLambdaThread t([&](TLambdaThread* self) {
    pollfd fd{pair[0], POLLIN, 0};
    polling = true;
    result = KoxPollWithWake(&fd, 1, -1);  // no time-out: only the stop ends it
    (void)self;
  });
  t.Start();
  ASSERT_TRUE(SpinUntil([&] { return polling.load(); }));
  t.Terminate();
  t.WaitFor();
  EXPECT_EQ(result.load(), KoxPollWoken);
  close(pair[0]);
  close(pair[1]);
}

TEST(Thread, PollWithWakeReportsReadyDescriptorsTimeOutsAndAnEarlierStop) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  TLambdaThread t([](TLambdaThread*) {});
  const int wake = t.WakeHandle();
  ASSERT_GE(wake, 0);
  pollfd fd{pair[0], POLLIN, 0};
  EXPECT_EQ(KoxPollWithWake(&fd, 1, 0, wake), 0);  // nothing ready
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_EQ(KoxPollWithWake(&fd, 1, 1000, wake), 1);
  EXPECT_TRUE(fd.revents & POLLIN);
  // A stop comes first, and stays: the descriptor is never drained.
  t.Terminate();
  EXPECT_EQ(KoxPollWithWake(&fd, 1, 1000, wake), KoxPollWoken);
  EXPECT_EQ(KoxPollWithWake(nullptr, 0, -1, wake), KoxPollWoken);
  // A handle made after the stop is readable from the start.
  TLambdaThread late([](TLambdaThread*) {});
  late.Terminate();
  EXPECT_EQ(KoxPollWithWake(nullptr, 0, -1, late.WakeHandle()), KoxPollWoken);
  // Off a thread body, the first form is a plain poll.
  EXPECT_EQ(KoxPollWithWake(&fd, 1, 0), 1);
  close(pair[0]);
  close(pair[1]);
}

TEST(Thread, KoxWaitUntilOnTheMainThreadServesSynchronisedCallsAndSeesWakes) {
  std::atomic<bool> flag{false};
  std::atomic<bool> synced{false};
  std::thread worker([&] {
    // Needs the main thread, which is inside KoxWaitUntil.
    TThread::Synchronize(nullptr, [&] { synced = true; });
    flag = true;
    KoxWakeWaiters();
  });
  EXPECT_TRUE(KoxWaitUntil([&] { return flag.load(); }, 10000));
  EXPECT_TRUE(synced);
  worker.join();
  // A condition that never holds ends at its bound with false.
  EXPECT_FALSE(KoxWaitUntil([] { return false; }, 1));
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
  auto otherGets = [&cs] {
    bool got = false;
    std::thread([&] {
      if (cs.TryEnter()) {
        got = true;
        cs.Leave();
      }
    }).join();
    return got;
  };
  // Re-entry is what the analysis of annotated locks does not model.
  [&]() KOX_NO_THREAD_SAFETY_ANALYSIS {
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());  // re-entry by the holder
    EXPECT_FALSE(otherGets());
    cs.Leave();
    EXPECT_FALSE(otherGets());  // still held once
    cs.Leave();
  }();
  EXPECT_TRUE(otherGets());
}

}  // namespace

namespace kelvora {
namespace {

// A thread that takes a lock the moment it is released may free it: the
// releasing thread must not touch the lock after unlocking it.
TEST(CriticalSectionThreads, ReleaseDoesNotTouchALockFreedByTheNextOwner) {
  for (int round = 0; round < 300; ++round) {
    auto* cs = new TCriticalSection;
    cs->Acquire();
    std::atomic<bool> started{false};
    std::thread next([&] {
      started = true;
      cs->Acquire();
      cs->Release();
      delete cs;
    });
    while (!started) std::this_thread::yield();
    cs->Release();
    next.join();
  }
}

}  // namespace
}  // namespace kelvora
