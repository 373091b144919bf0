/*
 * Drives the dispatcher from the main thread and from workers, and checks where, when and in what
 * order handlers run and who frees a message's payload. Posting only queues; delivery needs the
 * main thread to pump, so the usual course of a test is register, post, then PumpUntil a condition
 * holds. TPayload counts its living instances across all tests, which is why each use compares
 * with a value taken beforehand. Most tests own a private dispatcher through the fixture, while a
 * few use the global KoMessages.
 */
#include "foundation/fmxZkoMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/pump.h"

using namespace kelvora;

namespace {

struct TTarget : TObject {};

struct TPayload {
  // Atomic because payloads are created on worker threads and may be freed on the main thread.
  static inline std::atomic<int> Alive{0};
  TPayload() { ++Alive; }
  ~TPayload() { --Alive; }
};

// Each test makes its own dispatcher, so nothing leaks between tests.
class MessagingTest : public ::testing::Test {
protected:
  void SetUp() override {
    Messages = new TMessagingSystem();
    StartThread(Messages);
  }
  // Runs after the test body has returned, so targets and variables that handlers captured by
  // reference are already gone.
  void TearDown() override { delete Messages; }
  TMessagingSystem* Messages = nullptr;
};

}  // namespace

// Nothing here starts the dispatcher first, so the global must already be set when the tests run.
TEST(KoMessages, PackageStartsTheDispatcher) { EXPECT_NE(KoMessages, nullptr); }

TEST_F(MessagingTest, MessagesFromTwoThreadsArriveInPostingOrder) {
  TTarget target;
  std::vector<intptr_t> got;
  Messages->RegisterMessageHandler2(&target, 1025, [&](TMessage& m) {
    EXPECT_TRUE(TThread::IsMainThread());
    got.push_back(m.WParam);
  });
  std::thread a([&] { Messages->PostMessage2(&target, 1025, 1, 0); });
  // Joining before the next thread starts fixes the order as 1, then 2; running both at once would
  // leave it open.
  a.join();
  std::thread b([&] { Messages->PostMessage2(&target, 1025, 2, 0); });
  b.join();
  Messages->PostMessage2(&target, 1025, 3, 0);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<intptr_t>{1, 2, 3}));
}

TEST_F(MessagingTest, PostFromMainThreadIsNeverDeliveredInsidePost) {
  TTarget target;
  int calls = 0;
  Messages->RegisterMessageHandler2(&target, 7, [&](TMessage&) { ++calls; });
  Messages->PostMessage2(&target, 7, 0, 0);
  // Checked before any pumping: a direct call from inside the post would already have made this 1.
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
}

TEST_F(MessagingTest, OnlyFirstHandlerOfAnIdRuns) {
  TTarget target;
  std::vector<int> ran;
  Messages->RegisterMessageHandler2(&target, 9, [&](TMessage&) { ran.push_back(1); });
  Messages->RegisterMessageHandler2(&target, 9, [&](TMessage&) { ran.push_back(2); });
  Messages->PostMessage2(&target, 9, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return !ran.empty(); }));
  // If both handlers ran per message, ran would already be {1, 2} here and the comparison below
  // would fail.
  Messages->PostMessage2(&target, 9, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 1}));
}

TEST_F(MessagingTest, HandlerPostingToItselfGetsItInTheNextBatch) {
  TTarget target;
  std::vector<intptr_t> got;
  Messages->RegisterMessageHandler2(&target, 5, [&](TMessage& m) {
    got.push_back(m.WParam);
    // Only the first message posts again, so the exchange ends with got holding 1 and 2.
    if (m.WParam == 1) {
      Messages->PostMessage2(&target, 5, 2, 0);
      EXPECT_EQ(got.size(), 1u);  // not delivered inside the handler
    }
  });
  Messages->PostMessage2(&target, 5, 1, 0);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
}

TEST_F(MessagingTest, UnregisterDropsQueuedMessagesAndFreesTheirPayloads) {
  TTarget target;
  int calls = 0;
  Messages->RegisterMessageHandler2(&target, 1035, [&](TMessage& m) {
    ++calls;
    // A delivered payload belongs to the handler; KoxDeleteLParam covers messages that never reach
    // one.
    delete reinterpret_cast<TPayload*>(m.LParam);
  });
  const int before = TPayload::Alive;
  // Queued from a worker while the main thread does not pump.
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      Messages->PostMessage2(&target, 1035, 0, reinterpret_cast<intptr_t>(new TPayload),
                             KoxDeleteLParam<TPayload>);
  });
  poster.join();
  Messages->UnRegister2(&target);
  // No pumping happens in between, so UnRegister2 itself must have freed the three payloads.
  EXPECT_EQ(TPayload::Alive, before);
  // A new registration at the same address receives nothing old.
  Messages->RegisterMessageHandler2(&target, 1035, [&](TMessage& m) {
    ++calls;
    delete reinterpret_cast<TPayload*>(m.LParam);
  });
  Messages->PostMessage2(&target, 1035, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
  // Give any wrongly kept message the chance to show up.
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 1);
}

TEST_F(MessagingTest, MessageWithoutHandlerFreesItsPayload) {
  TTarget target;
  const int before = TPayload::Alive;
  Messages->PostMessage2(&target, 77, 0, reinterpret_cast<intptr_t>(new TPayload), KoxDeleteLParam<TPayload>);
  ASSERT_TRUE(PumpUntil([&] { return TPayload::Alive == before; }));
}

TEST_F(MessagingTest, ThrowingHandlerDoesNotEndTheDispatcher) {
  TTarget target;
  std::vector<intptr_t> got;
  Messages->RegisterMessageHandler2(&target, 3, [&](TMessage& m) {
    got.push_back(m.WParam);
    if (m.WParam == 1) throw std::runtime_error("handler failure");
  });
  // The second message is queued right behind the failing one, so the exception must not swallow
  // the rest; the third shows that later posts still work.
  Messages->PostMessage2(&target, 3, 1, 0);
  Messages->PostMessage2(&target, 3, 2, 0);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
  Messages->PostMessage2(&target, 3, 3, 0);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 3; }));
}

TEST(KoMessagesShutdown, QueuedMessagesAreFreedUndelivered) {
  auto* messages = new TMessagingSystem();
  StartThread(messages);
  TTarget target;
  int calls = 0;
  messages->RegisterMessageHandler2(&target, 1, [&](TMessage&) { ++calls; });
  const int before = TPayload::Alive;
  for (int i = 0; i < 5; ++i)
    messages->PostMessage2(&target, 1, 0, reinterpret_cast<intptr_t>(new TPayload),
                           KoxDeleteLParam<TPayload>);
  // Nothing was pumped since the posts, so all five messages are still queued and the destructor
  // has to free them.
  delete messages;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(TPayload::Alive, before);
}

TEST_F(MessagingTest, UnregisterFromAWorkerWaitsForTheObjectsRunningHandler) {
  TTarget target;
  std::atomic<bool> inHandler{false}, unregistering{false}, unregistered{false};
  // Starts as true so that the test also fails if the handler never runs to its end.
  bool returnedDuringHandler = true;
  Messages->RegisterMessageHandler2(&target, 11, [&](TMessage&) {
    inHandler = true;
    SpinUntil([&] { return unregistering.load(); });
    // UnRegister that does not wait returns well within this bound.
    SpinUntil([&] { return unregistered.load(); }, std::chrono::milliseconds(300));
    returnedDuringHandler = unregistered.load();
  });
  std::thread worker([&] {
    // Gives up when the handler never starts, so the join below cannot hang.
    if (!SpinUntil([&] { return inHandler.load(); })) return;
    unregistering = true;
    Messages->UnRegister2(&target);
    unregistered = true;
  });
  Messages->PostMessage2(&target, 11, 0, 0);
  // Kept in a variable so the worker is joined before an assertion can leave the test; destroying
  // a joinable std::thread terminates the program.
  const bool done = PumpUntil([&] { return unregistered.load(); });
  worker.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(returnedDuringHandler);
}

TEST_F(MessagingTest, AHandlerUnregisteringItsOwnObjectDoesNotWaitForItself) {
  TTarget target;
  int calls = 0;
  Messages->RegisterMessageHandler2(&target, 12, [&](TMessage&) {
    ++calls;
    // Called from within the running handler, so waiting for that handler to finish would
    // deadlock. It must also drop the second message queued below.
    Messages->UnRegister2(&target);
  });
  Messages->PostMessage2(&target, 12, 0, 0);
  Messages->PostMessage2(&target, 12, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
  PumpUntil([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(calls, 1);
}

TEST_F(MessagingTest, AClosedSystemFreesPayloadsAndRefusesRegistrations) {
  TTarget target;
  Messages->Close();
  EXPECT_TRUE(Messages->Closed());
  const int before = TPayload::Alive;
  // The post takes over the payload even when it returns false, so the caller must not free it
  // again.
  EXPECT_FALSE(Messages->PostMessage2(&target, 1, 0, reinterpret_cast<intptr_t>(new TPayload),
                                      KoxDeleteLParam<TPayload>));
  EXPECT_EQ(TPayload::Alive, before);
  EXPECT_FALSE(Messages->RegisterMessageHandler2(&target, 1, [](TMessage&) {}));
}

TEST(KoMessagesShutdown, WorkersPostingThroughTheGlobalWhileItShutsDown) {
  TTarget target;
  const int before = TPayload::Alive;
  std::atomic<bool> stop{false};
  std::atomic<int> posts{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      while (!stop) {
        // The system may close between this check and the post, so the post itself has to cope
        // with a closed system.
        if (KoMessages)
          KoMessages->PostMessage2(&target, 1, 0, reinterpret_cast<intptr_t>(new TPayload),
                                   KoxDeleteLParam<TPayload>);
        ++posts;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    const int seen = posts.load();
    // Waits for more than ten further posts, so the shutdown hits workers that are really in their
    // loops.
    ASSERT_TRUE(SpinUntil([&] { return posts.load() > seen + 10; }));
    fmxZkoMessages_Shutdown();
    // Tests false once shut down, yet can still be called through, as the next post does.
    EXPECT_FALSE(KoMessages);
    // Posts now reach the closed system: their payloads are freed at once.
    EXPECT_FALSE(KoMessages->PostMessage2(&target, 1, 0, reinterpret_cast<intptr_t>(new TPayload),
                                          KoxDeleteLParam<TPayload>));
    fmxZkoMessages_Startup();
    EXPECT_TRUE(KoMessages);
  }
  stop = true;
  // Only after the joins can no new payload appear, so the count can settle back to its starting
  // value.
  for (auto& w : workers) w.join();
  // Nothing is registered for the target: what is still queued is freed at
  // delivery.
  EXPECT_TRUE(PumpUntil([&] { return TPayload::Alive == before; }));
}
