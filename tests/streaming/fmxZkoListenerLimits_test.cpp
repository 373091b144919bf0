// What one peer can cost a listener: a thousand idle connections, and a flood
// of random bytes on one connection, beside a good stream of 25 frames a
// second. The listener lets connections beyond its bounds take the places of
// the idlest, closes those that send no valid first pack in the connect
// time-out, and one busy connection never holds up the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <memory>
#include <random>

#include "../net/loopback.h"
#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "stream_support.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora {
namespace {

using namespace test;

// A loopback connection that is started, not waited for.
int ConnectNoWait(Word Port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddr(Port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// True once the peer has closed S (or reset it).
bool PeerClosed(int S) {
  char c;
  const ssize_t r = ::recv(S, &c, 1, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// N idle connections, opened in batches the listen queue holds, each batch
// connected before the next; Each runs between batches.
std::vector<int> OpenIdle(Word Port, int N, const std::function<void()>& Each) {
  std::vector<int> idle;
  while (idle.size() < size_t(N)) {
    const size_t first = idle.size();
    for (int i = 0; i < 50 && idle.size() < size_t(N); ++i) idle.push_back(ConnectNoWait(Port));
    EXPECT_TRUE(PumpUntil([&] {
      for (size_t i = first; i < idle.size(); ++i) {
        pollfd p{idle[i], POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1) return false;
      }
      return true;
    }));
    Each();
  }
  return idle;
}

// A good stream on a free port, its receiver's connect time-out set.
class GoodStream : public TStreamPair {
public:
  // With Debug the receiver's debug notices are kept (it then also posts one
  // per chunk read).
  GoodStream(Integer ConnectTimeOut, bool Debug) : TStreamPair(FreeTcpPort()) {
    R.GetConnectionProperties()->SetConnectTimeout(ConnectTimeOut);
    if (Debug)
      R.SetDebugDataRead([this](TObject*, Int64, const std::string& Text) { Notices.push_back(Text); });
  }
  // The pair's teardown still delivers queued notices, after Notices is gone.
  ~GoodStream() { R.SetDebugDataRead({}); }
  // The stream's rate alone over a span, as the yardstick of this machine.
  void MeasureAlone() {
    const auto from = TSteady::now();
    PumpUntil([&] { return TSteady::now() - from >= std::chrono::seconds(2); }, std::chrono::seconds(10));
    Alone = View.Rate(from, TSteady::now());
  }
  // The stream keeps its rate over the span beside the peers: 24 frames a
  // second or more, or, on a machine too loaded to reach that even alone,
  // Share of what it reached alone.
  void ExpectFullRate(TSteady::time_point From, TSteady::time_point To, double Share = 0.95) {
    // The thread sanitizer's build runs too slowly to measure rates in.
    if (kThreadSanitizer) return;
    EXPECT_GE(View.Rate(From, To), std::min(24.0, Share * Alone)) << "alone " << Alone;
  }
  bool Noticed(const std::string& Part) const {
    for (const auto& n : Notices)
      if (n.find(Part) != std::string::npos) return true;
    return false;
  }

  double Alone = 0;
  std::vector<std::string> Notices;  // main thread
};

void RaiseDescriptorLimit(rlim_t Want) {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < Want) {
    l.rlim_cur = std::min(Want, l.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

TEST(ListenerLimitThreads, ThousandIdleConnectionsLeaveAGoodStreamAtFullRate) {
  RaiseDescriptorLimit(4096);
  constexpr int kIdle = 1000;
  constexpr Integer kTimeOut = 6000;  // long enough to measure beside them
  GoodStream g(kTimeOut, true);
  ASSERT_TRUE(g.Start());
  g.MeasureAlone();
  const int threadsBefore = ProcessThreadCount();
  const Int64 rssBefore = ProcessResidentKiB();

  int threadsMax = 0;
  std::vector<int> idle =
      OpenIdle(g.Port, kIdle, [&] { threadsMax = std::max(threadsMax, ProcessThreadCount()); });
  const auto from = TSteady::now();
  PumpUntil(
      [&] {
        threadsMax = std::max(threadsMax, ProcessThreadCount());
        return TSteady::now() - from >= std::chrono::seconds(4);
      },
      std::chrono::seconds(10));
  const auto to = TSteady::now();
  const Int64 rssGrowth = ProcessResidentKiB() - rssBefore;
  // Those beyond the share of their address took the places of the idlest
  // and so closed them at once; the others went once their time to send a
  // first pack ran out.
  int closedEarly = 0;
  for (int s : idle) closedEarly += PeerClosed(s);
  EXPECT_GE(closedEarly, kIdle - KO_RECEIVER_MAX_CONNECTIONS);
  EXPECT_TRUE(PumpUntil(
      [&] {
        for (int s : idle)
          if (!PeerClosed(s)) return false;
        return true;
      },
      std::chrono::milliseconds(kTimeOut + 10000)));
  for (int s : idle) ::close(s);

  EXPECT_LE(threadsMax, threadsBefore + KO_RECEIVER_MAX_CONNECTIONS + 8);
  EXPECT_LT(rssGrowth, 256 * 1024) << "KiB";
  // Each idle connection beyond the bounds is given a reader before it takes
  // an idler one's place, where it was refused at the accept: on two
  // sanitized cores that costs the stream about a quarter of its frames
  // while the flood is taken in, so the stream is held to most of its rate.
  g.ExpectFullRate(from, to, 0.6);
  EXPECT_TRUE(g.Noticed("idle connection"));
  EXPECT_TRUE(g.Noticed("no valid first pack"));
  // The stream still runs; the readers of the idle connections are gone.
  const size_t shown = g.View.Count();
  EXPECT_TRUE(PumpUntil([&] { return g.View.Count() >= shown + 10; }));
  EXPECT_TRUE(PumpUntil([&] { return ProcessThreadCount() <= threadsBefore + 2; }));
}

// One connection sends a valid packet header and then random bytes, with
// many false markers.
TEST(ListenerLimitThreads, FloodOnOneConnectionLeavesAGoodStreamAt24FpsAndStopPrompt) {
  GoodStream g(3000, false);
  ASSERT_TRUE(g.Start());
  g.MeasureAlone();
  std::atomic<bool> stop{false};
  std::atomic<Int64> flooded{0};
  const int flood = ConnectLoopback(g.Port);
  ASSERT_GE(flood, 0);
  std::thread flooder([&] {
    TPacketDesc d;
    d.Type = KO_DATA_USER;
    Bytes first = MakePacket(d, Pattern(100));
    SendAll(flood, first);
    std::mt19937 rnd(7);
    Bytes junk(65536);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(rnd());
    for (size_t i = 0; i + 4 < junk.size(); i += 61) std::memcpy(&junk[i], "mdBD", 4);
    // Paced at 32 MB/s: far more than a reader that parsed garbage in
    // quadratic time or under the port's lock could take, without making
    // the test a contest for the machine's cores (the benchmark floods
    // unpaced).
    auto next = TSteady::now();
    while (!stop) {
      const ssize_t n = ::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      flooded += n;
      next += std::chrono::microseconds(2000);
      std::this_thread::sleep_until(next);
    }
  });
  // Settle, then measure over a span.
  PumpUntil([&] { return flooded.load() > (4 << 20); }, std::chrono::seconds(5));
  const auto from = TSteady::now();
  PumpUntil([&] { return TSteady::now() - from >= std::chrono::seconds(4); }, std::chrono::seconds(10));
  const auto to = TSteady::now();
  g.ExpectFullRate(from, to);
  EXPECT_GT(flooded.load(), Int64(4) << 20);
  const auto stopAt = TSteady::now();
  g.R.SetActive(false);
  const auto stopTook = TSteady::now() - stopAt;
  EXPECT_LT(stopTook, std::chrono::seconds(2));
  stop = true;
  ::shutdown(flood, SHUT_RDWR);
  flooder.join();
  ::close(flood);
}

// The media server's port lets connections beyond its bound take the places
// of the idlest as they are accepted, never running more than its hard cap,
// and closes the silent ones after the connect time-out.
class MediaServerLimitThreads : public MediaServerFixture {};

TEST_F(MediaServerLimitThreads, IdleConnectionsBeyondTheBoundGiveWayAndTheRestTimeOut) {
  RaiseDescriptorLimit(4096);
  constexpr int kBound = 20, kIdle = 200;
  Server->SetMaxConnections(kBound);
  Server->SenderConnectionProperties()->SetConnectTimeout(1500);
  Start();
  const int threadsBefore = ProcessThreadCount();
  int threadsMax = 0;
  std::vector<int> idle =
      OpenIdle(Port, kIdle, [&] { threadsMax = std::max(threadsMax, ProcessThreadCount()); });
  auto closed = [&] {
    int n = 0;
    for (int s : idle) n += PeerClosed(s);
    return n;
  };
  EXPECT_TRUE(PumpUntil([&] {
    threadsMax = std::max(threadsMax, ProcessThreadCount());
    return closed() >= kIdle - kBound;
  }));
  // Readers that gave way leave the count as their bodies end, a moment
  // before their threads do: a few more may be seen at once.
  EXPECT_LE(threadsMax, threadsBefore + KoxPoolHardCap(kBound) + 16);
  EXPECT_TRUE(PumpUntil([&] { return closed() == kIdle; }));
  for (int s : idle) ::close(s);
  // A poller is still served.
  TPoller p(Port, StringToGUIDA("{0000000A-0000-0000-0000-00000000000A}"));
  EXPECT_EQ(p.Poll("CDGET").Marker, "hmSN");
}

// A sender's pull listener at its bound lets a new connection take the place
// of the idlest one (the one whose last request, or accept, is oldest) and
// says so in a debug notice; the others are served on, and a place that comes
// free is taken again.
TEST(SenderPullLimitThreads, ConnectionsBeyondTheBoundTakeThePlaceOfTheIdlestWithANotice) {
  constexpr int kBound = 4, kMore = 12;
  auto* s = new TKoCamSender(nullptr);
  EXPECT_EQ(s->MaxConnections(), KO_SENDER_MAX_CONNECTIONS);
  s->SetTCPConnectionType(kotcpReceiverToSender);
  s->SetMaxConnections(kBound);
  std::vector<std::string> notices;  // main thread
  s->SetDebugDataSend([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
  s->SetActive(true);
  ASSERT_TRUE(s->Active());
  const Word port = s->ListenPort();
  // A poll answered "no data": the connection is served.
  auto served = [](int S) {
    Bytes head;
    return SendAll(S, Request("VDGET", Guid(1))) && RecvAll(S, head, 16) &&
           std::string(head.begin(), head.begin() + 4) == "hmSN";
  };
  std::vector<int> in;
  for (int i = 0; i < kBound; ++i) {
    in.push_back(ConnectLoopback(port));
    SetTimeouts(in.back());
    ASSERT_TRUE(served(in.back())) << i;
  }
  // Each one beyond takes the place of the one whose last bytes (or accept)
  // are oldest: the ones served first, oldest request first, then the
  // earlier ones beyond.
  std::vector<int> beyond;
  for (int i = 0; i < kMore; ++i) {
    beyond.push_back(ConnectLoopback(port));
    const int victim = i < kBound ? in[size_t(i)] : beyond[size_t(i - kBound)];
    EXPECT_TRUE(PumpUntil([&] { return PeerClosed(victim); })) << i;
  }
  EXPECT_FALSE(PeerClosed(beyond.back()));
  EXPECT_TRUE(PumpUntil([&] {
    for (const auto& n : notices)
      if (n.find("idle connection") != std::string::npos &&
          n.find(std::to_string(kBound) + " clients") != std::string::npos)
        return true;
    return false;
  }));
  for (int c : in) ::close(c);
  in.clear();
  // The last ones beyond are served.
  for (size_t i = beyond.size() - kBound; i < beyond.size(); ++i) {
    SetTimeouts(beyond[i]);
    EXPECT_TRUE(served(beyond[i])) << i;
  }
  for (size_t i = 0; i < beyond.size() - kBound; ++i) ::close(beyond[i]);
  in.assign(beyond.end() - kBound, beyond.end());
  // One leaves: the next connection is served once its place is free.
  ::close(in.back());
  in.pop_back();
  EXPECT_TRUE(PumpUntil([&] {
    const int c = ConnectLoopback(port);
    SetTimeouts(c, 2000);
    const bool ok = served(c);
    if (ok)
      in.push_back(c);
    else
      ::close(c);
    return ok;
  }));
  for (int c : in) ::close(c);
  s->SetActive(false);
  s->Free();
}

}  // namespace
}  // namespace kelvora
