/*
 * Exercises worker threads from creation to destruction, a critical section that keeps serving the
 * main thread, and a data thread that hands queued bytes to a callback. Small workers publish what
 * ran through atomics, and the test body, acting as the main thread, polls these flags. The choice
 * of wait matters: PumpUntil serves synchronised calls while it waits, whereas SpinUntil leaves
 * them pending, so a worker that needs the main thread stays blocked. Results stored in the worker
 * itself are read inside OnTerminate or before the free, because KoxFreeThread destroys the object
 * and clears the caller's variable.
 */
#include "foundation/fmxZkoType_Threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pump.h"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

// A worker whose body waits on its event until stopped, recording what ran.
class TLoopThread : public TKoBaseThread {
public:
  explicit TLoopThread(std::atomic<int>* destroyed = nullptr) : TKoBaseThread(true), FDestroyed(destroyed) {
    FEvent = std::make_unique<TEvent>(false, false);
    // Event only borrows the object that FEvent owns, so it must not be used once this worker is
    // destroyed.
    Event = FEvent.get();
  }
  ~TLoopThread() override {
    // The counter belongs to the test and must outlive the worker, including one that frees itself
    // later.
    if (FDestroyed) ++*FDestroyed;
  }
  std::atomic<bool> BodyRan{false};
  std::atomic<bool> Stopped{false};
  void StopThread() override { Stopped = true; }
  // As every sleeping worker does: the stop request also wakes the body.
  void Abort() override {
    TKoBaseThread::Abort();
    Event->SetEvent();
  }

protected:
  void Execute() override {
    IsState = kotsRun;
    // Being a local object, it is destroyed however Execute is left, so its work at the end of the
    // body cannot be skipped by an early return or an exception.
    TKoStateFinisher finisher(this);
    SetName();
    BodyRan = true;
    while (!Terminated()) Event->WaitFor(INFINITE);
  }

private:
  std::unique_ptr<TEvent> FEvent;
  std::atomic<int>* FDestroyed;
};

// A worker that blocks in a synchronised call to the main thread.
class TSyncThread : public TKoBaseThread {
public:
  TSyncThread() : TKoBaseThread(true) {}
  std::atomic<bool> InSync{false};
  std::atomic<bool> SyncRan{false};

protected:
  void Execute() override {
    IsState = kotsRun;
    TKoStateFinisher finisher(this);
    // Set just before the call, because nothing after Synchronize runs until the main thread has
    // served it. A test that sees the flag knows the worker is at the call or about to enter it.
    InSync = true;
    Synchronize([this] { SyncRan = true; });
    while (!Terminated()) std::this_thread::sleep_for(1ms);
  }
};

}  // namespace

TEST(KoBaseThread, FreeNeverStartedRaisesNotificationWithoutRunningBody) {
  std::atomic<int> destroyed{0};
  auto* thread = new TLoopThread(&destroyed);
  int notified = 0;
  thread->OnTerminate = [&](TObject* sender) {
    EXPECT_EQ(sender, thread);
    ++notified;
  };
  // A second pointer is passed to the free routine, which clears it, while the callback still
  // compares the sender with the untouched one.
  TLoopThread* var = thread;
  KoxFreeThread(var);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(notified, 1);
  // Checked without pumping, so the object must already be gone when KoxFreeThread returns.
  EXPECT_EQ(destroyed, 1);
}

TEST(KoBaseThread, FreeNilDoesNothing) {
  TLoopThread* var = nullptr;
  KoxFreeThread(var);
  EXPECT_EQ(var, nullptr);
}

TEST(KoBaseThread, StartThreadOnRunningThreadChangesNothing) {
  auto* thread = new TLoopThread();
  StartThread(thread);
  // Waits for the body itself to set the state, so the second StartThread surely meets a running
  // thread.
  ASSERT_TRUE(PumpUntil([&] { return thread->IsState.load() == kotsRun; }));
  StartThread(thread);
  EXPECT_EQ(thread->IsState.load(), kotsRun);
  KoxFreeThread(thread);
}

TEST(KoBaseThread, FreeStopsRunningThreadAndCallsStopThread) {
  std::atomic<int> destroyed{0};
  auto* thread = new TLoopThread(&destroyed);
  TLoopThread* var = thread;
  StartThread(var);
  // StartThread must have moved the state on before it returns, whether or not the body has begun.
  EXPECT_NE(thread->IsState.load(), kotsNotInit);
  ASSERT_TRUE(PumpUntil([&] { return thread->BodyRan.load(); }));
  bool stopped = false;
  // Samples Stopped during the notification, the last moment the object can be read here. A true
  // value also shows that StopThread ran before OnTerminate.
  thread->OnTerminate = [&](TObject*) { stopped = thread->Stopped; };
  KoxFreeThread(var);
  EXPECT_EQ(var, nullptr);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(destroyed, 1);
}

TEST(KoBaseThread, WorkerBlockedInSynchronizeFinishesWhileMainThreadFreesIt) {
  auto* thread = new TSyncThread();
  StartThread(thread);
  // Do not pump: the worker stays blocked in its synchronised call until the
  // stop routine serves it.
  ASSERT_TRUE(SpinUntil([&] { return thread->InSync.load(); }));
  // The callback reads through this copy, so it does not depend on when KoxFreeThread clears the
  // variable it was given.
  auto* observed = thread;
  bool syncRan = false;
  thread->OnTerminate = [&](TObject*) { syncRan = observed->SyncRan; };
  KoxFreeThread(thread);
  EXPECT_EQ(thread, nullptr);
  EXPECT_TRUE(syncRan);
}

TEST(KoBaseThread, WaitFinishReturnsWhenVariableNoLongerHoldsThread) {
  auto* thread = new TLoopThread();
  StartThread(thread);
  TLoopThread* other = nullptr;
  // Steps 1 to 3 run (stop requested), no waiting rounds.
  thread->WaitFinish(other, 1000, true);
  // WaitFinish only asks for the stop and leaves the object alive, so these reads are valid and
  // the test still has to free it.
  EXPECT_TRUE(thread->Terminated());
  EXPECT_TRUE(thread->Stopped);
  KoxFreeThread(thread);
}

TEST(KoBaseThread, TerminateAndWaitForFreeingSelfFreeingThread) {
  std::atomic<int> destroyed{0};
  TLoopThread* var = new TLoopThread(&destroyed);
  var->SetFreeOnTerminate(true);
  // A self-freeing thread leaves its owner's pointer dangling, so the notification clears the
  // variable, and that is what the call below waits for. Destruction may follow a little later,
  // hence the pumping at the end.
  var->OnTerminate = [&](TObject*) { var = nullptr; };
  StartThread(var);
  KoxTerminateThreadAndWaitForFreeing(var, 10);
  EXPECT_EQ(var, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return destroyed.load() == 1; }));
}

TEST(KoBaseThread, TerminateAndWaitForFreeingNeverStartedSelfFreeingThreadDoesNotLeak) {
  std::atomic<int> destroyed{0};
  TLoopThread* var = new TLoopThread(&destroyed);
  var->SetFreeOnTerminate(true);
  int notified = 0;
  // Unlike the test above, this callback leaves the variable alone, so the null expected below has
  // to come from the routine itself.
  var->OnTerminate = [&](TObject*) { ++notified; };
  KoxTerminateThreadAndWaitForFreeing(var, 10);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(destroyed, 1);
}

TEST(KoBaseThread, OnlyWaitFinishOnNeverStartedThreadFinishesIt) {
  auto* thread = new TLoopThread();
  int notified = 0;
  thread->OnTerminate = [&](TObject*) { ++notified; };
  EXPECT_TRUE(thread->OnlyWaitFinish(10));
  EXPECT_EQ(thread->IsState.load(), kotsFinish);
  EXPECT_EQ(notified, 1);
  // A second call on a finished thread succeeds again but must not repeat the notification.
  // Neither call frees the object, hence the delete.
  EXPECT_TRUE(thread->OnlyWaitFinish(10));
  EXPECT_EQ(notified, 1);
  delete thread;
}

TEST(KoBaseThread, StartAndFinishRunsNeverNeededThreadToItsEnd) {
  auto* thread = new TLoopThread();
  // The body loops until it is told to terminate, so reaching the end proves that this call
  // requests the stop as well as the start.
  thread->StartAndFinish();
  ASSERT_TRUE(PumpUntil([&] { return thread->Finished(); }));
  EXPECT_EQ(thread->IsState.load(), kotsFinish);
  KoxFreeThread(thread);
}

TEST(KoCriticalSection, SafeEnterOnMainThreadServesSynchronisedCallsWhileWaiting) {
  TKoCriticalSection cs;
  std::atomic<bool> held{false};
  std::atomic<bool> syncRan{false};
  std::thread worker([&] {
    cs.Acquire();
    // Raised only after Acquire, so the main thread cannot enter the section first. The worker
    // releases it only after its synchronised call returns, so a plain blocking wait on the main
    // thread would deadlock.
    held = true;
    // Needs the main thread, which is waiting in SafeEnter.
    TThread::Synchronize(nullptr, [&] { syncRan = true; });
    cs.Release();
  });
  ASSERT_TRUE(SpinUntil([&] { return held.load(); }));
  cs.SafeEnter();
  EXPECT_TRUE(syncRan);
  cs.Release();
  worker.join();
}

TEST(KoCriticalSection, SafeEnterOnWorkerBlocksUntilRelease) {
  TKoCriticalSection cs;
  cs.Acquire();
  std::atomic<bool> entered{false};
  std::thread worker([&] {
    cs.SafeEnter();
    entered = true;
    cs.Release();
  });
  // Gives the worker time to reach SafeEnter. A worker scheduled late cannot make the check fail,
  // since the section is still held here.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered);
  cs.Release();
  worker.join();
  EXPECT_TRUE(entered);
}

TEST(KoDataThread, AppendsBeforeWakeUpArriveInOneCallInOrder) {
  auto* thread = new TKoDataThread(true);
  std::vector<std::string> batches;
  std::vector<int> sizes;
  std::mutex lock;
  thread->OnGetData = [&](TObject*, TMemoryStream* stream, int size) {
    std::lock_guard<std::mutex> g(lock);
    batches.emplace_back(static_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->Size()));
    sizes.push_back(size);
  };
  // Appended before the thread runs: one batch.
  thread->CopyFromBuffer("ab", 2);
  TMemoryStream src;
  src.WriteBuffer("cdef", 4);
  src.SetPosition(1);
  thread->CopyFrom(&src, 2);       // "de" from the current position
  thread->CopyFrom(&src, 0);       // whole source from its start
  thread->CopyFromBuffer("x", 0);  // nothing
  src.SetPosition(0);
  thread->CopyFrom(&src, 100);  // capped at the source's size
  thread->Run();
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return !batches.empty();
  }));
  {
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(batches.size(), 1u);
    // The appends add up as "ab", "de", "cdef", nothing and "cdef": 2 + 2 + 4 + 0 + 4 = 12 bytes.
    EXPECT_EQ(batches[0], "abdecdefcdef");
    EXPECT_EQ(sizes[0], 12);
  }
  thread->CopyFromBuffer("zz", 2);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return batches.size() == 2;
  }));
  EXPECT_EQ(batches[1], "zz");
  KoxFreeThread(thread);
}

TEST(KoDataThread, BytesAfterAbortAreLost) {
  auto* thread = new TKoDataThread(true);
  std::atomic<int> calls{0};
  thread->OnGetData = [&](TObject*, TMemoryStream*, int) { ++calls; };
  thread->Run();
  thread->Abort();
  thread->CopyFromBuffer("abc", 3);
  KoxFreeThread(thread);
  EXPECT_EQ(calls, 0);
}

namespace {

// A worker told not to start suspended whose body reads what only its own
// constructor sets.
class TEagerWorker : public TKoBaseThread {
public:
  // The base constructor runs before FLabel exists, so a thread started there could read an
  // unbuilt string. The state captured here shows that the start had not yet happened.
  TEagerWorker() : TKoBaseThread(false), FLabel("eager") { StateInConstructor = IsState.load(); }
  // Starts as a value the test rejects, so a constructor that failed to record the state would be
  // noticed.
  TKoThreadState StateInConstructor = kotsRun;
  std::string Seen;  // written by the body, read after the thread finished

protected:
  void Execute() override {
    IsState = kotsRun;
    TKoStateFinisher finisher(this);
    Seen = FLabel;
  }

private:
  std::string FLabel;
};

}  // namespace

TEST(KoBaseThread, NotSuspendedThreadStartsAfterTheDerivedConstructor) {
  // A start that comes too early shows only under some timings, so the creation is repeated.
  for (int round = 0; round < 20; ++round) {
    TEagerWorker* thread = KoxCreate<TEagerWorker>();
    EXPECT_EQ(thread->StateInConstructor, kotsNotInit);
    ASSERT_TRUE(PumpUntil([&] { return thread->IsFinished(); }));
    KoxFreeThread(thread);
  }
  TEagerWorker* thread = KoxCreate<TEagerWorker>();
  TEagerWorker* observed = thread;
  std::string seen;
  thread->OnTerminate = [&](TObject*) { seen = observed->Seen; };
  ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, "eager");
  KoxFreeThread(thread);
}

TEST(KoBaseThread, NeverStartedThreadFinishedOnAWorkerNotifiesThereWithoutTheMainThread) {
  enum class TRoute { FreeThread, WaitFinish, OnlyWaitFinish };
  for (TRoute route : {TRoute::FreeThread, TRoute::WaitFinish, TRoute::OnlyWaitFinish}) {
    SCOPED_TRACE(static_cast<int>(route));
    TLoopThread* thread = new TLoopThread();
    std::atomic<bool> notifiedOnWorker{false};
    std::thread::id workerId;
    std::atomic<bool> done{false};
    thread->OnTerminate = [&](TObject*) { notifiedOnWorker = std::this_thread::get_id() == workerId; };
    std::thread worker([&] {
      workerId = std::this_thread::get_id();
      switch (route) {
        case TRoute::FreeThread:
          KoxFreeThread(thread);
          break;
        case TRoute::WaitFinish:
          thread->WaitFinish(thread, 10, true);
          break;
        case TRoute::OnlyWaitFinish:
          thread->OnlyWaitFinish(10);
          break;
      }
      done = true;
    });
    // The main thread serves nothing meanwhile, as when it waits for that
    // worker; a notification routed through it would block the worker.
    const bool finished = SpinUntil([&] { return done.load(); });
    // Serves the main thread after a failed wait so that join cannot hang; finished keeps the
    // verdict reached without pumping.
    if (!finished) PumpUntil([&] { return done.load(); });
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(notifiedOnWorker);
    // Only the KoxFreeThread route destroys the object; after the two waiting routes it still
    // belongs to the test.
    if (route != TRoute::FreeThread) delete thread;
  }
}

TEST(KoDataThread, GetDataSizeWhileTheThreadDelivers) {
  auto* thread = KoxCreate<TKoDataThread>(false);
  std::atomic<int> calls{0};
  thread->OnGetData = [&](TObject*, TMemoryStream* stream, int size) {
    stream->Seek(size / 2, soBeginning);  // the position GetDataSize reads
    ++calls;
  };
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) thread->CopyFromBuffer("abcdefgh", 8);
    produced = true;
  });
  int rounds = 0;
  const bool delivered = PumpUntil([&] {
    const int size = thread->GetDataSize();
    EXPECT_GE(size, 0);
    ++rounds;
    // Goes on until the producer is done and something was delivered, so the size is read while
    // bytes are both arriving and leaving.
    return produced.load() && calls.load() > 0;
  });
  producer.join();
  EXPECT_TRUE(delivered);
  EXPECT_GT(rounds, 0);
  KoxFreeThread(thread);
}

TEST(KoDataThread, IsCheckDataOnTheMainThreadServesACallbackThatSynchronizes) {
  auto* thread = KoxCreate<TKoDataThread>(false);
  std::atomic<int> entered{0};
  std::atomic<int> synced{0};
  thread->OnGetData = [&](TObject*, TMemoryStream*, int) {
    ++entered;
    TThread::Synchronize(nullptr, [&] { ++synced; });
  };
  const std::vector<char> block(600 * 1024, 'x');  // above the 512 KiB mark
  thread->CopyFromBuffer(block.data(), static_cast<int>(block.size()));
  // The callback now waits for the main thread, which does not pump.
  ASSERT_TRUE(SpinUntil([&] { return entered.load() == 1; }));
  // The first block is already with the blocked callback, so this one stays queued: 614400 bytes
  // against a mark of 524288. IsCheckData must therefore wait, and the queue can drain only if it
  // serves the callback's synchronised call.
  thread->CopyFromBuffer(block.data(), static_cast<int>(block.size()));
  // Stops the wait if it never returns, so the test fails instead of hanging.
  std::atomic<bool> returned{false};
  std::atomic<bool> rescued{false};
  std::thread watchdog([&] {
    if (!SpinUntil([&] { return returned.load(); })) {
      rescued = true;
      thread->Terminate();
      KoxWakeWaiters();
    }
  });
  EXPECT_FALSE(thread->IsCheckData());
  returned = true;
  watchdog.join();
  // A stopped thread also makes IsCheckData return false, so this check tells a normal return from
  // one forced by the watchdog.
  EXPECT_FALSE(rescued);
  EXPECT_GE(synced.load(), 1);
  KoxFreeThread(thread);
}

TEST(KoDataThreadThreads, TwoProducersHeldBackByIsCheckDataLoseNothingAndKeepTheirOrder) {
  auto* thread = KoxCreate<TKoDataThread>(false);
  // Two producers send 2 * 24 * 64 KiB = 3 MiB, far above the mark, so they can be held back
  // repeatedly.
  constexpr int kChunk = 64 * 1024, kChunks = 24;
  std::string received;  // the data thread's, read after it stopped
  int64_t largest = 0;
  std::atomic<int64_t> total{0};
  thread->OnGetData = [&](TObject*, TMemoryStream* stream, int size) {
    received.append(static_cast<const char*>(stream->Memory()), static_cast<size_t>(size));
    largest = std::max<int64_t>(largest, size);
    total += size;
  };
  // A chunk: producer letter, sequence number, then filler.
  auto producer = [&](char who) {
    std::vector<char> chunk(kChunk, who);
    for (int i = 0; i < kChunks; ++i) {
      EXPECT_FALSE(thread->IsCheckData());
      // The number is copied bytewise because offset 1 is not aligned for an int. The last byte
      // keeps the letter, so a torn or mixed chunk shows up at its end.
      std::memcpy(chunk.data() + 1, &i, sizeof i);
      thread->CopyFromBuffer(chunk.data(), kChunk);
    }
  };
  std::thread a(producer, 'a'), b(producer, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(PumpUntil([&] { return total.load() == int64_t(2) * kChunks * kChunk; }));
  // Freeing stops the data thread, which makes it valid to read received and largest without a
  // lock.
  KoxFreeThread(thread);
  // Each producer appends once after each check it passed.
  EXPECT_LE(largest, TKoDataThread::kBacklog + 2 * kChunk);
  ASSERT_EQ(received.size(), size_t(2) * kChunks * kChunk);
  int next[2] = {0, 0};
  // Batch borders do not matter, since each append is one whole chunk and chunks start at
  // multiples of kChunk.
  for (size_t at = 0; at < received.size(); at += kChunk) {
    const char who = received[at];
    ASSERT_TRUE(who == 'a' || who == 'b');
    int seq = -1;
    std::memcpy(&seq, received.data() + at + 1, sizeof seq);
    // Order is checked per producer only: a0 b0 b1 a1 passes, a1 before a0 does not.
    EXPECT_EQ(seq, next[who - 'a']++);
    EXPECT_EQ(received[at + kChunk - 1], who);
  }
  EXPECT_EQ(next[0], kChunks);
  EXPECT_EQ(next[1], kChunks);
}

TEST(KoDataThreadThreads, AStopWakesAProducerWaitingInIsCheckData) {
  // Never started: nothing takes the bytes.
  auto* thread = new TKoDataThread(true);
  const std::vector<char> block(600 * 1024, 'x');  // above the 512 KiB mark
  thread->CopyFromBuffer(block.data(), static_cast<int>(block.size()));
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_FALSE(thread->IsCheckData());
    returned = true;
  });
  // The wait is expected to time out, showing that the producer is held back before the stop.
  EXPECT_FALSE(SpinUntil([&] { return returned.load(); }, std::chrono::milliseconds(50)));
  // Terminate alone has to release the producer, as nothing will ever reduce the queue.
  thread->Terminate();
  EXPECT_TRUE(SpinUntil([&] { return returned.load(); }));
  producer.join();
  KoxFreeThread(thread);
}
