/*
 * Exercises a message handle through its timer and through posted messages. Both tests pump until
 * the expected callbacks have run, then pump for a fixed time with a predicate that stays false,
 * so a late callback shows up as a changed count.
 */
#include "foundation/fmxZkoHandle.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pump.h"

using namespace kelvora;

TEST(KoHandle, TimerSendsTimerMessageWithMsgTimer) {
  TKoHandle handle(nullptr);
  std::vector<TMessage> got;
  handle.OnWndProc = [&](TMessage& m) {
    EXPECT_TRUE(TThread::IsMainThread());
    got.push_back(m);
  };
  handle.SetMsgTimer(42);
  handle.SetTimerInterval(10);
  handle.SetTimerEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 3; }));
  for (const auto& m : got) {
    EXPECT_EQ(m.Msg, WM_TIMER);
    EXPECT_EQ(m.WParam, 42);
    EXPECT_EQ(m.LParam, 0);
  }
  handle.SetTimerEnabled(false);
  const size_t stopped = got.size();
  PumpUntil([] { return false; }, std::chrono::milliseconds(60));
  EXPECT_EQ(got.size(), stopped);
}

TEST(KoHandle, RegisteredHandlerReceivesPostsUntilHandleIsDestroyed) {
  TKoHandle handle(nullptr);
  int calls = 0;
  ASSERT_TRUE(handle.RegMsg(1100, [&](TMessage& m) {
    EXPECT_EQ(m.WParam, 5);
    ++calls;
  }));
  KoMessages->PostMessage2(handle.GetHandle(), 1100, 5, 0);
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
  TKoWinControl* old = handle.GetHandle();
  // No pump runs between this post and DestroyHandle, so the count staying at 1 shows that a
  // pending message dies with its handle.
  KoMessages->PostMessage2(old, 1100, 5, 0);
  handle.DestroyHandle();
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 1);
}
