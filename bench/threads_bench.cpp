// How fast the stop protocol and the messaging system hand control between
// threads, beside the plain standard-library forms of the same hand-off:
// - KoxFreeThread on the main thread, from the call to its return, for a
//   worker that honours Terminate at once and for one blocked in Synchronize
//   (the main thread must serve that call before the worker can end);
//   reference: a std::thread stopped through a condition variable and joined.
// - The same stop for the stream stages, each idle in the wait it spends its
//   life in: a push send thread connected and waiting for its next block, a
//   receiver session (with its listener) waiting for clients, a pull
//   connection waiting for a reply, and the sender's pull listener waiting
//   for connections; same reference.
// - A message posted on a worker until its handler ran on the main thread;
//   reference: a condition-variable hand-off from a worker to a waiting thread.
// Times are wall-clock per operation (manual time).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Thread.h"
#include "streaming/fmxZkoCustomReceiver.h"
#include "streaming/fmxZkoSenderThread.h"

namespace kelvora {
namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point From) {
  return std::chrono::duration<double>(TClock::now() - From).count();
}

// Sleeps on its event until stopped, as the suite's workers do.
class TSleeper : public TKoBaseThread {
public:
  TSleeper() : TKoBaseThread(true) {
    FEvent = std::make_unique<TEvent>(false, false);
    Event = FEvent.get();
  }
  std::atomic<bool> Running{false};
  void Abort() override {
    TKoBaseThread::Abort();
    Event->SetEvent();
  }

protected:
  void Execute() override {
    IsState = kotsRun;
    TKoStateFinisher finisher(this);
    Running = true;
    while (!Terminated()) Event->WaitFor(INFINITE);
  }

private:
  std::unique_ptr<TEvent> FEvent;
};

// Blocks in a synchronised call to the main thread, which is not pumping.
class TSynchronizer : public TKoBaseThread {
public:
  TSynchronizer() : TKoBaseThread(true) {}
  std::atomic<bool> InSync{false};

protected:
  void Execute() override {
    IsState = kotsRun;
    TKoStateFinisher finisher(this);
    InSync = true;
    Synchronize([] {});
  }
};

template <class T, class Ready>
void FreeThread(benchmark::State& state, Ready IsReady) {
  for (auto _ : state) {
    T* thread = new T();
    StartThread(thread);
    while (!IsReady(*thread)) std::this_thread::yield();
    const auto start = TClock::now();
    KoxFreeThread(thread);
    state.SetIterationTime(Seconds(start));
  }
}

void BM_KoxFreeThread_PromptWorker(benchmark::State& state) {
  FreeThread<TSleeper>(state, [](TSleeper& t) { return t.Running.load(); });
}
BENCHMARK(BM_KoxFreeThread_PromptWorker)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KoxFreeThread_WorkerInSynchronize(benchmark::State& state) {
  FreeThread<TSynchronizer>(state, [](TSynchronizer& t) { return t.InSync.load(); });
}
BENCHMARK(BM_KoxFreeThread_WorkerInSynchronize)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Reference_StdThreadStopAndJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable cond;
    bool stop = false;
    std::atomic<bool> running{false};
    std::thread worker([&] {
      std::unique_lock<std::mutex> l(lock);
      running = true;
      cond.wait(l, [&] { return stop; });
    });
    while (!running) std::this_thread::yield();
    const auto start = TClock::now();
    {
      std::lock_guard<std::mutex> l(lock);
      stop = true;
    }
    cond.notify_one();
    worker.join();
    state.SetIterationTime(Seconds(start));
  }
}
BENCHMARK(BM_Reference_StdThreadStopAndJoin)->UseManualTime()->Unit(benchmark::kMillisecond);

// A TCP socket listening on a free loopback port.
struct TLoopbackListener {
  int Socket = -1;
  Word Port = 0;
  TLoopbackListener() {
    Socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(Socket, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~TLoopbackListener() { close(Socket); }
  int Accept() const { return accept(Socket, nullptr, nullptr); }
};

// What a receiver session and its pull connections need of their receiver,
// with nothing behind it.
class TIdleReceiverHost : public IReceiverSessionHost {
public:
  void DoPostMessage(uint32_t, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override {
    if (Deleter) Deleter(WParam, LParam);
  }
  void StopVideo(const std::string&) override {}
  IKoReceiverIntake* LockPipeline() override { return nullptr; }
  void UnlockPipeline() override {}
  void SetSessionState(TKoxState) override {}
  TKoSessionKey SessionKey2() override { return 7; }
  void SessionOpenFailed() override {}
  bool GetProxy(std::string&, Word&) override { return false; }
  const TKoConnectionProperties* ConnectionProperties() override { return &FProps; }
  Integer RetryCount() override { return 5; }
  bool UseDump() override { return false; }
  void AppendDump(TMemoryStream*) override {}
  bool IsSenderAccepted(Word, const TGUID&) override { return true; }
  std::vector<TKoPullTarget> PullTargets() override { return {}; }
  bool HasReceiverThread() override { return true; }

private:
  TKoConnectionProperties FProps{nullptr};
};

// The stage settles into its wait before the stop is timed.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

void BM_KoxFreeThread_SendThreadIdle(benchmark::State& state) {
  TLoopbackListener receiver;
  for (auto _ : state) {
    auto* thread = new TKoSendStreamThread(true);
    thread->ReceiverHost = "127.0.0.1";
    thread->ReceiverPort = receiver.Port;
    thread->Protocol = kopTCP;
    thread->KeepAliveMs = 3600000;
    StartThread(thread);
    const int peer = receiver.Accept();
    Settle();
    const auto start = TClock::now();
    KoxFreeThread(thread);
    state.SetIterationTime(Seconds(start));
    close(peer);
  }
}
BENCHMARK(BM_KoxFreeThread_SendThreadIdle)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KoxFreeThread_ReceiverSessionIdle(benchmark::State& state) {
  TIdleReceiverHost host;
  for (auto _ : state) {
    auto* thread = new TKoReceiverThread(&host);
    thread->FProtocol = kopTCP;
    thread->wPort = 0;
    StartThread(thread);
    while (!thread->Listener()) std::this_thread::yield();
    Settle();
    const auto start = TClock::now();
    KoxFreeThread(thread);  // the session, its listener and the socket
    state.SetIterationTime(Seconds(start));
  }
}
BENCHMARK(BM_KoxFreeThread_ReceiverSessionIdle)->UseManualTime()->Unit(benchmark::kMillisecond);

// A session that is never started: the pull connection's owner.
class TIdleSession : public TKoReceiverCustomThread {};

void BM_KoxFreeThread_PullConnectionWaitingForReply(benchmark::State& state) {
  TLoopbackListener sender;
  TIdleReceiverHost host;
  TIdleSession owner;
  for (auto _ : state) {
    auto* thread = new TRecvConnect();
    thread->Cmd = "VDGET";
    thread->DataType = KO_DATA_VIDEO;
    thread->Host = "127.0.0.1";
    thread->Port = sender.Port;
    thread->Owner = &owner;
    thread->Parent = &host;
    StartThread(thread);
    const int peer = sender.Accept();
    uint8_t request[KO_PULL_REQUEST_SIZE];
    size_t got = 0;
    while (got < sizeof request) {
      const ssize_t r = recv(peer, request + got, sizeof request - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    Settle();  // now it waits for the reply that never comes
    const auto start = TClock::now();
    KoxFreeThread(thread);
    state.SetIterationTime(Seconds(start));
    close(peer);
  }
}
BENCHMARK(BM_KoxFreeThread_PullConnectionWaitingForReply)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KoxFreeThread_SenderPullListenerIdle(benchmark::State& state) {
  for (auto _ : state) {
    auto* thread = new TKoSenderListenerThread(true);
    if (!thread->Init(0)) {
      state.SkipWithError("cannot listen");
      delete thread;
      break;
    }
    StartThread(thread);
    while (thread->IsState.load() != kotsRun) std::this_thread::yield();
    Settle();
    const auto start = TClock::now();
    KoxFreeThread(thread);
    state.SetIterationTime(Seconds(start));
  }
}
BENCHMARK(BM_KoxFreeThread_SenderPullListenerIdle)->UseManualTime()->Unit(benchmark::kMillisecond);

// A worker that does one thing each time the main thread asks.
class TPoster {
public:
  explicit TPoster(std::function<void()> Action)
      : FAction(std::move(Action)), FThread([this] {
          std::unique_lock<std::mutex> l(FLock);
          for (;;) {
            FCond.wait(l, [this] { return FGo || FStop; });
            if (FStop) return;
            FGo = false;
            l.unlock();
            FAction();
            l.lock();
          }
        }) {}
  ~TPoster() {
    {
      std::lock_guard<std::mutex> l(FLock);
      FStop = true;
    }
    FCond.notify_one();
    FThread.join();
  }
  void Go() {
    {
      std::lock_guard<std::mutex> l(FLock);
      FGo = true;
    }
    FCond.notify_one();
  }

private:
  std::function<void()> FAction;
  std::mutex FLock;
  std::condition_variable FCond;
  bool FGo = false;    // guarded by FLock
  bool FStop = false;  // guarded by FLock
  std::thread FThread;
};

void BM_MessageRoundTrip_WorkerToMainThread(benchmark::State& state) {
  struct TTarget : TObject {};
  TTarget target;
  bool handled = false;  // main thread only
  KoMessages->RegisterMessageHandler2(&target, 1500, [&](TMessage&) { handled = true; });
  TPoster poster([&] { KoMessages->PostMessage2(&target, 1500, 0, 0); });
  for (auto _ : state) {
    handled = false;
    const auto start = TClock::now();
    poster.Go();
    KoxWaitUntil([&] { return handled; }, INFINITE);
    state.SetIterationTime(Seconds(start));
  }
  KoMessages->UnRegister2(&target);
}
BENCHMARK(BM_MessageRoundTrip_WorkerToMainThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Reference_ConditionVariableHandOff(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable cond;
  bool handled = false;  // guarded by lock
  TPoster poster([&] {
    {
      std::lock_guard<std::mutex> l(lock);
      handled = true;
    }
    cond.notify_one();
  });
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> l(lock);
      handled = false;
    }
    const auto start = TClock::now();
    poster.Go();
    std::unique_lock<std::mutex> l(lock);
    cond.wait(l, [&] { return handled; });
    state.SetIterationTime(Seconds(start));
  }
}
BENCHMARK(BM_Reference_ConditionVariableHandOff)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
