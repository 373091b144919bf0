// Poll floods at the media server: polls from many random GUIDs on the HTTP
// port (back to back on one connection, or one connection each) and as
// datagrams on the UDP port keep the live relays within MaxRelays; idle
// relays end after RelayIdleTime; a relay or reader thread the system cannot
// start refuses its own requester only; requests naming a served receiver's
// GUID from elsewhere leave that receiver served; and the server is freed at
// once after a flood.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {
namespace {

enum class TRoad { OneConnection, ConnectionEach, Datagram };

const char* RoadName(TRoad R) {
  switch (R) {
    case TRoad::OneConnection:
      return "one connection";
    case TRoad::ConnectionEach:
      return "one connection each";
    default:
      return "datagrams";
  }
}

class MediaServerPollFlood : public MediaServerFixture {
protected:
  static constexpr Integer kCap = 8;
  const TGUID A = Guid(61), B = Guid(62);

  void SetUp() override {
    MediaServerFixture::SetUp();
    Server->SetMaxRelays(kCap);
    // A served receiver's connection stays open however long a flood keeps
    // it waiting on a loaded machine (a silent one is closed by default, and
    // its relay could then be taken by the flood's next poll).
    LetConnectionsIdle(Server);
    KeepNotices();
    Udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  void TearDown() override {
    ::close(Udp);
    MediaServerFixture::TearDown();
  }
  // The datagram port on UdpPort, a free one the first time (and another
  // when another program took it).
  void StartBoth() {
    Start();
    const Word udp = StartServerPort(
        Server, false, [this] { return Started.load() >= 2; }, UdpPort);
    ASSERT_NE(udp, 0) << "the datagram port did not start";
    UdpPort = udp;
  }

  TGUID RandomGuid() {
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(Rng());
    b[0] |= 1;  // never the null GUID
    return TGUID::FromBytes(b);
  }

  void SendDatagram(const Bytes& D) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(UdpPort);
    ::sendto(Udp, D.data(), D.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // Sends Requests by one road and returns once the server has handled every
  // one (each connection answered or closed; datagrams: a packet sent after
  // them came through the same port to Probe, which polls video).
  void Flood(TRoad Road, const std::vector<Bytes>& Requests, TPoller* Probe = nullptr) {
    switch (Road) {
      case TRoad::OneConnection: {
        const int s = ConnectLoopback(Port);
        ASSERT_GE(s, 0);
        SetTimeouts(s);
        Bytes all;
        for (const Bytes& r : Requests) all.insert(all.end(), r.begin(), r.end());
        (void)SendAll(s, all);  // the server may close it before the end
        // Every answer is a 16-byte session pack; the connection ends at the
        // first refusal, or once each request is answered.
        size_t answers = 0;
        Bytes pack;
        while (answers < Requests.size() && RecvAll(s, pack, 16)) ++answers;
        ::close(s);
        break;
      }
      case TRoad::ConnectionEach: {
        // A few at a time, as a flood of short connections comes.
        constexpr size_t kAtOnce = 8;
        for (size_t at = 0; at < Requests.size(); at += kAtOnce) {
          std::vector<int> open;
          for (size_t i = at; i < std::min(Requests.size(), at + kAtOnce); ++i) {
            const int s = ConnectLoopback(Port);
            ASSERT_GE(s, 0);
            SetTimeouts(s);
            (void)SendAll(s, Requests[i]);
            open.push_back(s);
          }
          for (int s : open) {
            Bytes pack;
            (void)RecvAll(s, pack, 16);  // an answer, or the close of a refusal
            ::close(s);
          }
        }
        break;
      }
      case TRoad::Datagram: {
        for (const Bytes& r : Requests) SendDatagram(r);
        ASSERT_NE(Probe, nullptr);
        TPacketDesc d;
        d.From = A;
        d.To = Probe->FMe;
        const Bytes marker = MakePacket(d, Of("after the flood"));
        std::vector<TEntry> got;
        ASSERT_TRUE(PumpUntil([&] {
          SendDatagram(marker);
          for (auto& e : Probe->Poll("VDGET").Entries) got.push_back(std::move(e));
          return !got.empty();
        })) << "the UDP port routes no more after the flood";
        break;
      }
    }
  }

  // Polls from N random GUIDs, cycling through the kinds of data.
  std::vector<Bytes> RandomPolls(size_t N) {
    static const char* kinds[] = {"VDGET", "ADGET", "UDGET", "CDGET", "FDGET"};
    std::vector<Bytes> out;
    for (size_t i = 0; i < N; ++i) out.push_back(Request(kinds[i % 5], RandomGuid()));
    return out;
  }

  Word UdpPort = 0;
  int Udp = -1;
  std::mt19937_64 Rng{81};
};

// Samples the server's relay count from another thread while a flood runs.
struct TRelayWatch {
  explicit TRelayWatch(TKoMediaServer* S)
      : Thread([this, S] {
          while (!Stop.load()) {
            Integer n = S->LiveRelayCount();
            Integer seen = Most.load();
            while (n > seen && !Most.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~TRelayWatch() { Finish(); }
  Integer Finish() {
    Stop.store(true);
    if (Thread.joinable()) Thread.join();
    return Most.load();
  }
  std::atomic<bool> Stop{false};
  std::atomic<Integer> Most{0};
  std::thread Thread;
};

TEST_F(MediaServerPollFlood, RelaysStayWithinTheirBoundOnEveryRoad) {
  for (TRoad road : {TRoad::OneConnection, TRoad::ConnectionEach, TRoad::Datagram}) {
    SCOPED_TRACE(RoadName(road));
    Started.store(0);
    StartBoth();
    TPoller probe(Port, B);
    ASSERT_EQ(probe.Poll("VDGET").Marker, "hmSN");
    Integer most = 0;
    {
      TRelayWatch watch(Server);
      Flood(road, RandomPolls(4 * kCap), &probe);
      // Relays end on the main thread, which the flood did not serve: all
      // that were made are still counted.
      most = std::max(watch.Finish(), Server->LiveRelayCount());
    }
    EXPECT_LE(most, kCap);
    EXPECT_LE(Server->LiveRelayCount(), kCap);
    if (road == TRoad::Datagram) {
      // Nothing answers a datagram's poll, so it gets no relay.
      EXPECT_EQ(Server->LiveRelayCount(), 1);
    } else {
      EXPECT_EQ(most, kCap);  // driven past the bound
    }
    // The first relay's receiver is still served: its poll is answered (by
    // "hmSB" when a copy of the datagram road's marker, sent again while the
    // port was busy, came after the one the flood waited for).
    EXPECT_TRUE(probe.Poll("VDGET").Ok);
    Server->SetUDPActive(false);
    Server->SetHTTPActive(false);
    EXPECT_EQ(Server->LiveRelayCount(), 0);
  }
  // Refusals are told (at most once a second for each cause).
  EXPECT_TRUE(Noticed("MaxRelays"));
}

TEST_F(MediaServerPollFlood, IdleRelaysEndAfterTheIdleTimeAndFreeTheirPlaces) {
  std::atomic<Int64> now{1000};
  Server->SetTickSource([&] { return now.load(); });
  Server->SetRelayIdleTime(2000);
  EXPECT_EQ(Server->RelayIdleTime(), 2000u);
  StartBoth();
  // The pollers that fill the pool stay connected: a relay whose connection
  // is gone may be taken by the next poll from its address, so whether a
  // poll beyond the bound were refused would hang on when the server saw
  // the closes. Each connection serves one client: none serves more than a
  // new one would, and every poll beyond the bound is refused.
  std::vector<std::unique_ptr<TPoller>> filling;
  for (Integer i = 0; i < kCap; ++i) {
    filling.push_back(std::make_unique<TPoller>(Port, RandomGuid()));
    ASSERT_EQ(filling.back()->Poll("VDGET").Marker, "hmSN");
  }
  ASSERT_EQ(Server->LiveRelayCount(), kCap);
  for (const Bytes& poll : RandomPolls(kCap)) {
    TPoller late(Port, B);
    ASSERT_TRUE(SendAll(late.S, poll));
    EXPECT_FALSE(late.Read().Ok);  // refused while the bound is reached
  }
  EXPECT_EQ(Server->LiveRelayCount(), kCap);
  now.fetch_add(2000);
  EXPECT_TRUE(PumpUntil([&] { return Server->LiveRelayCount() == 0; }));
  EXPECT_EQ(Server->UserCount(), 0);
  TPoller again(Port, B);
  EXPECT_EQ(again.Poll("VDGET").Marker, "hmSN");
  EXPECT_EQ(Server->LiveRelayCount(), 1);
}

TEST_F(MediaServerPollFlood, AThreadThatCannotStartRefusesItsRequesterOnly) {
  // The system refuses the thread of a poll's relay, or of a connection's
  // reader: that poll's connection is closed, and nothing else changes.
  struct TCase {
    const char* Name;
    bool (*Picks)(const TThread&);
    const char* Notice;
  };
  const TCase cases[] = {
      {"relay", [](const TThread& T) { return dynamic_cast<const TKoClientRedirect*>(&T) != nullptr; },
       "no relay thread could be started"},
      {"reader", [](const TThread& T) { return dynamic_cast<const TCPClientThread*>(&T) != nullptr; },
       "no reader thread could be started"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Started.store(0);
    StartBoth();
    TPoller served(Port, A);
    ASSERT_EQ(served.Poll("VDGET").Marker, "hmSN");
    TThread::SetStartFailureForTest(c.Picks);
    TPoller refused(Port, B);
    const TReply r = refused.Poll("VDGET");
    TThread::SetStartFailureForTest(nullptr);
    EXPECT_FALSE(r.Ok);  // its connection was closed
    EXPECT_EQ(Server->LiveRelayCount(), 1);
    EXPECT_EQ(Server->UserCount(), 1);  // the refused poll left no user behind
    EXPECT_TRUE(Noticed(c.Notice));
    EXPECT_EQ(served.Poll("VDGET").Marker, "hmSN");
    TPoller later(Port, B);
    EXPECT_EQ(later.Poll("VDGET").Marker, "hmSN");
    EXPECT_EQ(Server->LiveRelayCount(), 2);
    Server->SetUDPActive(false);
    Server->SetHTTPActive(false);
  }
}

TEST_F(MediaServerPollFlood, RequestsNamingAServedReceiverLeaveItServed) {
  StartBoth();
  TPoller video(Port, B), commands(Port, B);
  ASSERT_EQ(video.Poll("VDGET").Marker, "hmSN");
  ASSERT_EQ(commands.Poll("CDGET").Marker, "hmSN");
  // Clear requests and polls with B's GUID, null GUIDs and random GUIDs,
  // from other connections and as datagrams, several rounds.
  std::vector<Bytes> mixed;
  for (int round = 0; round < 3; ++round) {
    for (const char* name : {"CLRVD", "CLRCD", "VDGET", "CDGET"}) mixed.push_back(Request(name, B));
    mixed.push_back(Request("VDGET", TGUID()));
    mixed.push_back(Request("CLRVD", TGUID()));
    mixed.push_back(Request("VDGET", RandomGuid()));
  }
  for (TRoad road : {TRoad::Datagram, TRoad::ConnectionEach, TRoad::OneConnection}) {
    SCOPED_TRACE(RoadName(road));
    Flood(road, mixed, &video);
  }
  // B's connections still stand and its stream still comes.
  TWriter a(Port);
  TPacketDesc d;
  d.From = A;
  d.To = B;
  const Bytes packet = MakePacket(d, Of("still here"));
  ASSERT_TRUE(a.Send(packet));
  bool arrived = false;
  EXPECT_TRUE(PumpUntil([&] {
    const TReply r = video.Poll("VDGET");
    for (const TEntry& e : r.Entries) arrived = arrived || e.Data == packet;
    return arrived || !r.Ok;
  }));
  EXPECT_TRUE(arrived);
  // B hears of the other connections once for each of its relays, not once
  // for each request.
  TReply r = commands.Poll("CDGET");
  ASSERT_TRUE(r.Ok);
  size_t told = 0;
  for (const auto& c : AllCmds(r.Entries)) told += c->Cmd() == "KoS_DISCONNECT";
  EXPECT_LE(told, 2u);
  EXPECT_EQ(commands.Poll("CDGET").Marker, "hmSN");
}

TEST_F(MediaServerPollFlood, TheServerIsFreedAtOnceAfterAFlood) {
  Server->SetMaxRelays(64);
  StartBoth();
  TPoller probe(Port, B);
  ASSERT_EQ(probe.Poll("VDGET").Marker, "hmSN");
  Flood(TRoad::OneConnection, RandomPolls(200));
  // The connection held its share at most (its relays end when their reply
  // fails, or live on to their idle end when it went out before the close).
  EXPECT_LE(Server->LiveRelayCount(), 1 + KO_DEFAULT_MAX_RELAYS_PER_CONNECTION);
  Flood(TRoad::ConnectionEach, RandomPolls(100));
  Flood(TRoad::Datagram, RandomPolls(200), &probe);
  ASSERT_EQ(Server->LiveRelayCount(), 64);
  // A free that hangs ends the run here rather than at the suite's time-out.
  std::mutex lock;
  std::condition_variable freed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(lock);
    if (!freed.wait_for(l, std::chrono::seconds(10), [&] { return done; })) {
      std::fprintf(stderr, "the media server was not freed within 10 s of a poll flood\n");
      std::abort();
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  TObject::Free(Server);
  Server = nullptr;
  const auto took = std::chrono::steady_clock::now() - begin;
  {
    std::lock_guard<std::mutex> l(lock);
    done = true;
  }
  freed.notify_all();
  watchdog.join();
  RecordProperty("free_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace kelvora::test
