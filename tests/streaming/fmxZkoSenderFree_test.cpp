// Freeing a push sender while frames flow: the free raises none of the
// sender's events, and a handler that restarts the sender on a dropped link
// (the obvious thing to do) cannot turn the half-freed sender on again.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "../net/loopback.h"
#include "../support/pump.h"
#include "fmxZkoReceiver_support.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Thread.h"
#include "stream_support.h"
#include "streaming/fmxZkoReceiver.h"

namespace kelvora {
namespace {

using namespace test;

enum class TFreeWay { Free, Delete };

// A source that hands 25 numbered frames a second to the senders registered
// with it, under its registration lock, as a camera's drawing stage does: a
// sender that unregisters (as a freed one does) gets no further frame.
class TRegisteredFeed {
public:
  explicit TRegisteredFeed(TKoVideoSource* Source)
      : FThread([this, Source] {
          TKoImageWrapper img;
          TKoxBitmap bmp(kNumberW, kNumberH);
          auto next = TSteady::now();
          for (int i = 1; !FStop; ++i) {
            DrawNumber(bmp, i);
            bmp.ModifiedData = true;
            img.GetBitmap()->AssignKoxBitmap(&bmp);
            {
              TKoxSafeLock hold(Source->RegistrationLock());
              KoxForEachRegistered(Source->CamSenders(),
                                   [&](IKoCamSender* S) { S->SenderGetImage(Source, &img, TGUID{}, 0); });
            }
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~TRegisteredFeed() { Stop(); }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }

private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Should a call on the main thread hang, Rescue runs from the main thread's
// queue (which the call's waits serve) after Bound, so that the test fails
// instead. Done says the call returned.
class THangGuard {
public:
  THangGuard(std::function<void()> Rescue, std::chrono::seconds Bound = std::chrono::seconds(30))
      : FThread([this, Rescue = std::move(Rescue), Bound] {
          std::unique_lock<std::mutex> l(FM);
          if (FCv.wait_for(l, Bound, [&] { return FDone; })) return;
          FRescued = true;
          TThread::Queue(nullptr, Rescue);
        }) {}
  ~THangGuard() { Done(); }
  void Done() {
    {
      std::lock_guard<std::mutex> l(FM);
      FDone = true;
    }
    FCv.notify_all();
    if (FThread.joinable()) FThread.join();
  }
  bool Rescued() const { return FRescued.load(); }

private:
  std::mutex FM;
  std::condition_variable FCv;
  bool FDone = false;  // guarded by FM
  std::atomic<bool> FRescued{false};
  std::thread FThread;
};

// A receiver with a view, on a free port of its protocol: the peer the
// senders here stream to.
struct TViewedReceiver {
  explicit TViewedReceiver(TKoProtocol Protocol) : FProtocol(Protocol) {
    R.SetProtocol(Protocol);
    R.RegisterCamView(&View);
    Port = ListenOnFreePort(R);
  }
  bool Listening() const { return Port != 0; }
  // Aims S at this receiver, with JPEG frames of Src.
  void Feed(TKoCamSender& S, TKoVideoSource& Src) const {
    S.SetProtocol(FProtocol);
    S.SetReceiverHost("127.0.0.1");
    S.SetReceiverPort(Port);
    S.SetEncoding(koetJPEG);
    S.SetVideoSource(&Src);
  }
  const TKoProtocol FProtocol;
  Word Port = 0;
  TNumberView View;  // outlives R
  TKoCamReceiver R{nullptr};
};

struct TFreeCase {
  TKoProtocol Protocol;
  TFreeWay Way;
};

std::string Name(const TFreeCase& C) {
  return std::string(C.Protocol == kopUDP ? "Udp" : "Tcp") + (C.Way == TFreeWay::Free ? "Free" : "Delete");
}
void PrintTo(const TFreeCase& C, std::ostream* Os) { *Os << Name(C); }

class SenderFreeThreads : public ::testing::TestWithParam<TFreeCase> {};

TEST_P(SenderFreeThreads, FreeWhileStreamingRaisesNothingAndReturns) {
  const TFreeCase c = GetParam();
  TViewedReceiver rx(c.Protocol);
  ASSERT_TRUE(rx.Listening());
  TNumberView& view = rx.View;
  TKoCamReceiver& r = rx.R;

  TKoVideoSource src(nullptr);
  auto* s = new TKoCamSender(nullptr);
  rx.Feed(*s, src);
  std::atomic<bool> freeing{false}, rescued{false};
  std::atomic<int> raisedWhileFreeing{0};
  const auto count = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) {
    if (freeing.load()) raisedWhileFreeing.fetch_add(1);
  };
  s->OnConnected = count;
  s->OnConnecting = count;
  s->OnConnectError = count;
  // What an application does on a dropped link: start again.
  s->OnDisconnect = [&, s](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) {
    if (freeing.load()) raisedWhileFreeing.fetch_add(1);
    if (!rescued.load()) s->SetActive(true);
  };
  s->SetActive(true);
  auto camera = std::make_unique<TRegisteredFeed>(&src);
  ASSERT_TRUE(PumpUntil([&] { return view.Count() >= 3; }, std::chrono::seconds(30)));

  // Should the free hang, the guard ends the stream.
  THangGuard guard([&] {
    rescued = true;
    camera->Stop();
    s->SetActive(false);
  });
  freeing = true;
  if (c.Way == TFreeWay::Free)
    s->Free();
  else
    delete s;
  freeing = false;
  guard.Done();
  camera.reset();

  EXPECT_FALSE(rescued.load()) << "the free did not return";
  EXPECT_EQ(raisedWhileFreeing.load(), 0) << "the free raised the sender's events";
  r.SetActive(false);
  r.UnRegisterCamView(&view);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderFreeThreads,
                         ::testing::Values(TFreeCase{kopTCP, TFreeWay::Free},
                                           TFreeCase{kopTCP, TFreeWay::Delete},
                                           TFreeCase{kopUDP, TFreeWay::Free},
                                           TFreeCase{kopUDP, TFreeWay::Delete}),
                         [](const auto& I) { return Name(I.param); });

// The same handler when the application stops the sender: the stop's wait
// delivers OnDisconnect, and the handler's start is ignored (as during a
// free), so SetActive(false) returns and the sender ends inactive.
class SenderStopThreads : public ::testing::TestWithParam<TKoProtocol> {};

TEST_P(SenderStopThreads, StopWithARestartingHandlerReturnsInactive) {
  const TKoProtocol protocol = GetParam();
  TViewedReceiver rx(protocol);
  ASSERT_TRUE(rx.Listening());
  TNumberView& view = rx.View;
  TKoCamReceiver& r = rx.R;

  TKoVideoSource src(nullptr);
  TKoCamSender s(nullptr);
  rx.Feed(s, src);
  bool stopping = false, rescued = false;
  int restartsAsked = 0;
  // What an application that reconnects does on a dropped link.
  s.OnDisconnect = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) {
    if (rescued) return;
    if (stopping) ++restartsAsked;
    s.SetActive(true);
  };
  s.SetActive(true);
  TRegisteredFeed camera(&src);
  ASSERT_TRUE(PumpUntil([&] { return view.Count() >= 3; }, std::chrono::seconds(30)));

  THangGuard guard([&] {
    rescued = true;
    s.SetActive(false);
  });
  stopping = true;
  s.SetActive(false);
  stopping = false;
  guard.Done();
  EXPECT_FALSE(guard.Rescued()) << "SetActive(false) did not return";
  EXPECT_GE(restartsAsked, 1) << "the stop delivered no OnDisconnect";
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(s.SessionKey(), 0u);
  // A start after the stop is taken.
  const size_t shown = view.Count();
  s.SetActive(true);
  EXPECT_TRUE(s.Active());
  EXPECT_TRUE(PumpUntil([&] { return view.Count() >= shown + 3; }, std::chrono::seconds(30)));
  rescued = true;  // the handler restarts nothing from here on
  s.SetActive(false);
  camera.Stop();
  s.SetVideoSource(nullptr);
  r.SetActive(false);
  r.UnRegisterCamView(&view);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderStopThreads, ::testing::Values(kopTCP, kopUDP),
                         [](const auto& I) { return std::string(I.param == kopUDP ? "Udp" : "Tcp"); });

// The mirror case: a stop asked for by a handler while a start waits for the
// send threads of the session before it. The start must not go on to open
// its pull listener for a sender that is inactive by then. (The sender is
// switched to pull while loading, so the push threads are still there when
// the start at the end of loading waits for them.)
TEST(SenderStopInStartThreads, StopAskedForDuringAStartsWaitLeavesNoListener) {
  TViewedReceiver rx(kopTCP);
  ASSERT_TRUE(rx.Listening());
  TNumberView& view = rx.View;
  TKoCamReceiver& r = rx.R;

  TKoVideoSource src(nullptr);
  TKoCamSender s(nullptr);
  rx.Feed(s, src);
  s.SetActive(true);
  {
    TRegisteredFeed camera(&src);
    ASSERT_TRUE(PumpUntil([&] { return view.Count() >= 3; }, std::chrono::seconds(30)));
  }
  const Word pullPort = FreeLoopbackPort();
  s.SetLoading(true);
  s.SetTCPConnectionType(kotcpReceiverToSender);
  s.SetSenderPort(pullPort);
  int stopsAsked = 0;
  s.OnDisconnect = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) {
    ++stopsAsked;
    s.SetActive(false);
  };
  s.Loaded();
  EXPECT_GE(stopsAsked, 1) << "the start's wait delivered no OnDisconnect";
  EXPECT_FALSE(s.Active());
  // The sender holds no listener on the pull port (another program may
  // listen there by now).
  EXPECT_FALSE(ThisProcessListensOn(pullPort)) << "a listener is left";
  s.OnDisconnect = nullptr;
  s.SetActive(false);
  s.SetVideoSource(nullptr);
  r.SetActive(false);
  r.UnRegisterCamView(&view);
}

}  // namespace
}  // namespace kelvora
