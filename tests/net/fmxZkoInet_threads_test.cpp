// The client across threads: another thread's abort, a stopping worker, and
// many threads sharing the pool, the host table and the name cache while the
// sweep runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/fmxZkoInetHttp.h"
#include "net/inet_support.h"
#include "net/scripted_server.h"
#include "rtl/Thread.h"

namespace kelvora {
namespace {

using test::Fetch;
using test::Reply;
using test::ScriptedServer;

class InetThreads : public ::testing::Test {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override { KoInetResetForTests(); }
};

// The server takes the request and stays silent, so only the raised abort can end HttpQueryInfo
// early.
TEST_F(InetThreads, AbortFromAnotherThreadEndsAWaitAtOnce) {
  ScriptedServer server([](auto&, const std::string&, int) { return true; });  // never answers
  PInet h = test::OpenHandle();
  h->WaitRecv = 600000;
  ASSERT_TRUE(InternetConnect(h, "127.0.0.1", server.Port(), nullptr, nullptr, 3));
  h->WaitRecv = 600000;
  HttpOpenRequest(h, "GET", "/");
  // WaitRecv is set again after each step, so the long wait is in force when the reply is awaited
  // even if a step puts in a value of its own.
  h->WaitRecv = 600000;
  ASSERT_TRUE(HttpSendRequest(h));
  // The reference is taken before the second thread starts, and that thread touches only the
  // reference, never the handle.
  TKoInetAbortRef abort = KoInternetAbortRef(h);
  std::thread stopper([&] {
    // Waiting for the request to arrive makes sure the abort comes after sending, not during the
    // connect.
    ASSERT_TRUE(server.WaitRequests(1));
    abort->Raise();
  });
  const auto start = std::chrono::steady_clock::now();
  Cardinal status = 0, reserved = 0;
  EXPECT_FALSE(HttpQueryInfo(h, 0, status, reserved));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(SendRequest(h, "x"));  // stays aborted
  // The idle count is taken before the handle is closed, so any rise afterwards would mean the
  // aborted connection went back to the pool.
  const Integer idle = KoPoolCount("127.0.0.1", server.Port(), false);
  for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
  EXPECT_EQ(KoPoolCount("127.0.0.1", server.Port(), false), idle);  // the aborted one is not pooled
  EXPECT_EQ(KoPoolCount("127.0.0.1", server.Port(), true), 0);
}

// A worker that waits for a reply, as a camera's stream thread does.
class TFetchThread : public TThread {
public:
  // The thread is created suspended, so nothing runs until Start is called.
  explicit TFetchThread(uint16_t Port) : TThread(true), FPort(Port) {}
  // Stays at -1 until Execute reaches its end, then holds 1 for a reply or 0 for a failure.
  std::atomic<int> Result{-1};

protected:
  void Execute() override {
    PInet h = test::OpenHandle();
    h->WaitRecv = 600000;
    bool ok = false;
    if (InternetConnect(h, "127.0.0.1", FPort, nullptr, nullptr, 3)) {
      h->WaitRecv = 600000;
      HttpOpenRequest(h, "GET", "/");
      h->WaitRecv = 600000;
      Cardinal status = 0, reserved = 0;
      ok = HttpSendRequest(h) && HttpQueryInfo(h, 0, status, reserved);
    }
    for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
    Result = ok ? 1 : 0;
  }

private:
  uint16_t FPort;
};

// No abort is raised here: Terminate alone must make the worker's wait give up.
TEST_F(InetThreads, StoppingTheWaitingThreadEndsItsWait) {
  ScriptedServer server([](auto&, const std::string&, int) { return true; });  // never answers
  TFetchThread thread(server.Port());
  thread.Start();
  ASSERT_TRUE(server.WaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Read after WaitFor; 0 shows that Execute closed its handle and ran to its end, where -1 would
  // mean it never got there.
  EXPECT_EQ(thread.Result.load(), 0);
}

TEST_F(InetThreads, ManyThreadsShareThePoolWhileTheSweepRuns) {
  // The body echoes the path: in "GET /t0_3 HTTP/1.1" the path starts at 4 and the next space is
  // at 9, so five characters are copied.
  ScriptedServer server([](auto& c, const std::string& head, int) {
    return c.Send(
        Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", head.substr(4, head.find(' ', 4) - 4)));
  });
  constexpr int kThreads = 6, kFetches = 15;
  std::atomic<int> good{0};
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) {
      FreeTimeOutSocketList();
      (void)KoLookupName("127.0.0.1");
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kFetches; ++i) {
        const std::string path = "/t" + std::to_string(t) + "_" + std::to_string(i);
        const auto f = Fetch("127.0.0.1", server.Port(), path);
        // Each path is unique to its thread and round, so a reply that reached the wrong thread is
        // not counted.
        if (f.status == 200 && f.body == path) ++good;
      }
    });
  }
  for (auto& w : workers) w.join();
  // The flag must be set before the sweeper is joined, or its loop would never end, and after the
  // workers, so that it sweeps during all their fetches.
  done = true;
  sweeper.join();
  EXPECT_EQ(good.load(), kThreads * kFetches);
  EXPECT_EQ(KoPoolCount("127.0.0.1", server.Port(), true), 0);   // every handle gave its connection back
  EXPECT_LE(KoPoolCount("127.0.0.1", server.Port(), false), 8);  // within the host's limit
}

}  // namespace
}  // namespace kelvora
