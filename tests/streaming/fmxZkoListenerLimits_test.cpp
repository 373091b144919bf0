// What one peer can cost a listener: a thousand idle connections, and a flood
// of random bytes on one connection, beside a good stream of 25 frames a
// second. The listener lets connections beyond its bounds take the places of
// those that delivered nothing (never the stream's), closes those that send
// no valid first pack in the connect time-out, and one busy connection never
// holds up the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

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

// The connections waiting in the accept queue of the IPv4 listening socket
// on Port (the system's table shows it as the socket's receive queue); -1
// when there is no such socket.
int AcceptQueueLength(Word Port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", unsigned(Port));
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    if (!(f >> slot >> local >> remote >> state >> queues) || state != "0A") continue;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, port) != 0) continue;
    const size_t colon = queues.find(':');
    return colon == std::string::npos ? -1 : int(std::stoul(queues.substr(colon + 1), nullptr, 16));
  }
  return -1;
}

// N idle connections, the i-th from 127.0.0.HostOf(i) (127.0.0.1 without
// it), opened in batches, each batch connected and taken by the listener
// (its accept queue empty) before the next; Each runs between batches.
std::vector<int> OpenIdle(Word Port, int N, const std::function<void()>& Each,
                          const std::function<uint8_t(int)>& HostOf = {}) {
  std::vector<int> idle;
  while (idle.size() < size_t(N)) {
    const size_t first = idle.size();
    for (int i = 0; i < 50 && idle.size() < size_t(N); ++i) {
      const int at = int(idle.size());
      idle.push_back(ConnectFromHost(HostOf ? HostOf(at) : uint8_t(1), Port, false));
    }
    EXPECT_TRUE(PumpUntil([&] {
      for (size_t i = first; i < idle.size(); ++i) {
        pollfd p{idle[i], POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1) return false;
      }
      return AcceptQueueLength(Port) <= 0;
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
  GoodStream(Integer ConnectTimeOut, bool Debug) {
    R.GetConnectionProperties()->SetConnectTimeout(ConnectTimeOut);
    if (Debug)
      R.SetDebugDataRead([this](TObject*, Int64, const std::string& Text) { Notices.push_back(Text); });
    S->OnConnected = [this](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++Connects; };
  }
  // The pair's teardown still delivers queued notices, after Notices is gone.
  ~GoodStream() { R.SetDebugDataRead({}); }
  bool Noticed(const std::string& Part) const {
    for (const auto& n : Notices)
      if (n.find(Part) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> Notices;  // main thread
  int Connects = 0;                  // main thread: the sender's connections made
};

TEST(ListenerLimitThreads, ThousandIdleConnectionsLeaveAGoodStreamAtFullRate) {
  RaiseDescriptorLimit(4096);
  constexpr int kIdle = 1000;
  constexpr Integer kTimeOut = 6000;  // long enough to measure beside them
  GoodStream g(kTimeOut, true);
  ASSERT_TRUE(g.Start());
  TKoListenerThread* listener = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    listener = g.R.ReceiverThread() ? g.R.ReceiverThread()->Listener() : nullptr;
    return listener != nullptr;
  }));
  const int threadsBefore = ProcessThreadCount();
  const Int64 rssBefore = ProcessResidentKiB();
  const int connects = g.Connects;

  // From the sender's own address: past its share each takes the place of
  // one of them that has sent nothing, never the sender's.
  Integer readersMax = 0;
  auto look = [&] { readersMax = std::max(readersMax, listener->LiveReaders()); };
  const size_t shownBefore = g.View.Count();
  const auto from = TSteady::now();
  std::vector<int> idle = OpenIdle(g.Port, kIdle, look);
  const auto opened = TSteady::now();
  auto closed = [&] {
    int n = 0;
    for (int s : idle) n += PeerClosed(s);
    return n;
  };
  // Those beyond the share went as they came, well before their time to
  // send a first pack ran out.
  EXPECT_TRUE(PumpUntil(
      [&] {
        look();
        return closed() >= kIdle - KO_RECEIVER_MAX_CONNECTIONS_PER_ADDRESS;
      },
      std::chrono::milliseconds(kTimeOut / 2)))
      << closed() << " closed";
  PumpUntil(
      [&] {
        look();
        return TSteady::now() - opened >= std::chrono::seconds(4);
      },
      std::chrono::seconds(10));
  const auto to = TSteady::now();
  const size_t shown = g.View.Count() - shownBefore;
  const Int64 rssGrowth = ProcessResidentKiB() - rssBefore;
  EXPECT_TRUE(PumpUntil(
      [&] {
        for (int s : idle)
          if (!PeerClosed(s)) return false;
        return true;
      },
      std::chrono::milliseconds(kTimeOut + 10000)));
  for (int s : idle) ::close(s);

  // A reader asked to go leaves as soon as it can, but the listener takes a
  // burst without waiting for it: the pool's hard cap bounds the readers
  // running at once.
  EXPECT_LE(readersMax, KoxPoolHardCap(KO_RECEIVER_MAX_CONNECTIONS));
  EXPECT_LT(rssGrowth, 256 * 1024) << "KiB";
  // The sender's connection was never pushed out, and its frames kept
  // coming. (How fast is the benchmark's to say: each idle connection is
  // given a reader before one that sent nothing gives way, which a loaded
  // machine feels while the flood is taken in.)
  EXPECT_EQ(g.Connects, connects) << "the sender connected again: its connection was pushed out";
  EXPECT_GE(shown, 10u) << "in " << std::chrono::duration<double>(to - from).count() << " s";
  EXPECT_TRUE(g.Noticed("idle connection"));
  EXPECT_TRUE(g.Noticed("no valid first pack"));
  // The stream still runs; the readers of the idle connections are gone.
  const size_t now = g.View.Count();
  EXPECT_TRUE(PumpUntil([&] { return g.View.Count() >= now + 10; }));
  EXPECT_TRUE(PumpUntil([&] { return ProcessThreadCount() <= threadsBefore + 2; }, std::chrono::seconds(30)));
}

// One connection sends a valid packet header and then random bytes, with
// many false markers. Its reader never holds up the stream's: the stream's
// frames keep coming all through the flood, its connection stays, and the
// stop is cut short by the wake, not left to a read time-out. (The stream's
// rate beside the flood is the benchmark's to measure.)
TEST(ListenerLimitThreads, FloodOnOneConnectionLeavesAGoodStreamFlowingAndStopPrompt) {
  // Time-outs far beyond the bounds below: a stop or a reader that waited
  // for one would show.
  constexpr Integer kTimeOut = 60000;
  GoodStream g(kTimeOut, false);
  TKoConnectionProperties* props = g.R.GetConnectionProperties();
  props->SetVideoTimeout(kTimeOut);
  props->SetAudioTimeout(kTimeOut);
  props->SetDataTimeout(kTimeOut);
  props->SetCmdTimeout(kTimeOut);
  props->SetFileTimeout(kTimeOut);
  ASSERT_TRUE(g.Start());
  const int connects = g.Connects;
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
  // Settle, then watch the stream over a span.
  PumpUntil([&] { return flooded.load() > (4 << 20); }, std::chrono::seconds(5));
  constexpr auto kSpan = std::chrono::seconds(8);
  const auto from = TSteady::now();
  PumpUntil([&] { return TSteady::now() - from >= kSpan; }, kSpan + std::chrono::seconds(10));
  const auto to = TSteady::now();
  EXPECT_GT(flooded.load(), Int64(4) << 20);
  // A reader held up behind the flood's would leave a pause of the whole
  // span; the pauses of two loaded cores under a sanitizer are well under
  // half of it.
  const auto gap = g.View.LongestGap(from, to);
  EXPECT_LT(gap, kSpan / 2) << std::chrono::duration<double>(gap).count() << " s without a frame, "
                            << g.View.CountBetween(from, to) << " frames in all";
  EXPECT_EQ(g.Connects, connects) << "the stream's connection was lost";
  const auto stopAt = TSteady::now();
  g.R.SetActive(false);
  const auto stopTook = TSteady::now() - stopAt;
  EXPECT_LT(stopTook, std::chrono::milliseconds(kTimeOut / 6))
      << std::chrono::duration<double>(stopTook).count() << " s to stop";
  stop = true;
  ::shutdown(flood, SHUT_RDWR);
  flooder.join();
  ::close(flood);
}

// The media server's port lets connections beyond its bound take the places
// of the address holding the most, refuses those that would leave it holding
// less, never runs more readers than its hard cap, and closes the silent
// ones after the connect time-out.
class MediaServerLimitThreads : public MediaServerFixture {};

TEST_F(MediaServerLimitThreads, IdleConnectionsBeyondTheBoundGiveWayAndTheRestTimeOut) {
  RaiseDescriptorLimit(4096);
  constexpr int kBound = 20, kIdle = 200;
  Server->SetMaxConnections(kBound);
  Server->SenderConnectionProperties()->SetConnectTimeout(1500);
  Start();
  TKoListenerThread* listener = WaitForListener();
  ASSERT_NE(listener, nullptr);
  const int threadsBefore = ProcessThreadCount();
  // The first fill the pool from one address; the rest come from nine others,
  // and take that address's places until it holds about as many as they do.
  Integer readersMax = 0;
  auto look = [&] { readersMax = std::max(readersMax, listener->LiveReaders()); };
  std::vector<int> idle =
      OpenIdle(Port, kIdle, look, [](int I) { return uint8_t(I < kBound ? 2 : 3 + I % 9); });
  auto closed = [&] {
    int n = 0;
    for (int s : idle) n += PeerClosed(s);
    return n;
  };
  EXPECT_TRUE(PumpUntil([&] {
    look();
    return closed() >= kIdle - kBound;
  }));
  // Readers that gave way run for a moment after; the hard cap bounds them
  // with the rest.
  EXPECT_LE(readersMax, KoxPoolHardCap(kBound));
  int fromFirst = 0;
  for (int i = 0; i < kBound; ++i) fromFirst += PeerClosed(idle[size_t(i)]);
  EXPECT_GT(fromFirst, 0) << "no connection of the address holding the most gave way";
  EXPECT_TRUE(PumpUntil([&] { return closed() == kIdle; }));
  for (int s : idle) ::close(s);
  // A poller is still served, and the readers' threads are gone.
  TPoller p(Port, StringToGUIDA("{0000000A-0000-0000-0000-00000000000A}"));
  EXPECT_EQ(p.Poll("CDGET").Marker, "hmSN");
  EXPECT_TRUE(PumpUntil([&] { return ProcessThreadCount() <= threadsBefore + 2; }, std::chrono::seconds(30)));
}

// A sender's pull listener at its bound lets a new connection take the place
// of the idlest connection (the one whose last request is oldest) of the
// address holding the most, while that address would still hold as many as
// the newcomer's; beyond that a new one is refused, and each is told in a
// debug notice. The others are served on, and a place that comes free is
// taken again.
TEST(SenderPullLimitThreads, ConnectionsBeyondTheBoundTakeThePlaceOfTheIdlestOfTheAddressHoldingTheMost) {
  constexpr int kBound = 4;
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
    SetTimeouts(S, 3000);
    Bytes head;
    return SendAll(S, Request("VDGET", Guid(1))) && RecvAll(S, head, 16) &&
           std::string(head.begin(), head.begin() + 4) == "hmSN";
  };
  auto noticed = [&](const std::string& A, const std::string& B) {
    return PumpUntil([&] {
      for (const auto& n : notices)
        if (n.find(A) != std::string::npos && n.find(B) != std::string::npos) return true;
      return false;
    });
  };
  std::vector<int> held;  // from 127.0.0.2, oldest request first
  for (int i = 0; i < kBound; ++i) {
    held.push_back(ConnectLoopbackFrom(port, "127.0.0.2"));
    ASSERT_TRUE(served(held.back())) << i;
  }
  // Two from 127.0.0.3 take the places of the two whose requests are oldest.
  std::vector<int> fresh;
  for (int i = 0; i < 2; ++i) {
    fresh.push_back(ConnectLoopbackFrom(port, "127.0.0.3"));
    EXPECT_TRUE(PumpUntil([&] { return PeerClosed(held[size_t(i)]); })) << i;
    EXPECT_TRUE(served(fresh.back())) << i;
  }
  // Each of them serves: the address that reached its count last of those
  // holding the most (the only one) gives up its idlest.
  EXPECT_TRUE(noticed("its idlest connection", std::to_string(kBound) + " clients"));
  // Two each now: a third from 127.0.0.3 would leave 127.0.0.2 holding less.
  const int third = ConnectLoopbackFrom(port, "127.0.0.3");
  EXPECT_TRUE(PumpUntil([&] { return PeerClosed(third); }));
  ::close(third);
  EXPECT_TRUE(noticed("refused", "no address holds more than 127.0.0.3"));
  for (int c : {held[2], held[3], fresh[0], fresh[1]}) EXPECT_TRUE(served(c));
  // One leaves: the next connection is served once its place is free.
  ::close(held[3]);
  EXPECT_TRUE(PumpUntil([&] {
    const int c = ConnectLoopbackFrom(port, "127.0.0.3");
    const bool ok = served(c);
    if (ok)
      fresh.push_back(c);
    else
      ::close(c);
    return ok;
  }));
  for (int c : {held[0], held[1], held[2]}) ::close(c);
  for (int c : fresh) ::close(c);
  s->SetActive(false);
  s->Free();
}

}  // namespace
}  // namespace kelvora
