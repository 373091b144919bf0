// What peers that hold connections cost the listeners: connections that go
// silent after a command, a pool filled with idle ones, one address holding
// many, unfinished packets of the largest size and a packet that never
// completes. Each attack comes from its own loopback addresses (Linux lets a
// client bind any address of 127.0.0.0/8); a new peer from another address is
// served beside it, and the attacker's connections go. Then a table of attacks
// on a full pool beside a good stream through each listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType_Packets.h"
#include "pool_attack_support.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora {
namespace {

using namespace test;

Bytes AnyCommand(const TGUID& From) {
  auto c = MakeCmd("APP_HELLO", {{"Text", "hi"}});
  return CmdPacket(*c, From);
}

// One attack on a listener: its settings, the connections it opens (each
// already sent what it sends at first; Feed then runs until the
// connections are looked at), and what must become of them.
struct TAttack {
  const char* Name;
  std::function<void(Integer& MaxConns, Integer& PerAddress, Int64& Unfinished, TKoConnectionProperties& P)>
      Settings;
  // Held: the bytes of unfinished packets the listener counts now.
  std::function<std::vector<int>(Word Port, const std::function<Int64()>& Held)> Open;
  // At least this many of the attacker's connections are closed, and at most
  // KeptOpen stay open (-1: any number); MustClose names one that must go
  // (-1: none).
  size_t AtLeastClosed;
  int KeptOpen;
  int MustClose;
  const char* Notice;
  // Runs while the test waits (a trickle); may be empty.
  std::function<void(const std::vector<int>&)> Feed;
  // Which of them goes depends on their pace (kPaceHolds).
  bool PaceDecides = false;
};

void PrintTo(const TAttack& A, std::ostream* Os) { *Os << A.Name; }

std::vector<int> SilentAfterCommand(Word Port, uint8_t Host, int N) {
  std::vector<int> out;
  for (int i = 0; i < N; ++i) {
    out.push_back(ConnectFromHostTimed(Host, Port));
    EXPECT_TRUE(SendAll(out.back(), AnyCommand(Guid(100 + i))));
  }
  return out;
}

const TAttack kAttacks[] = {
    {"silent after a command",
     [](Integer&, Integer&, Int64&, TKoConnectionProperties& P) { P.SetCmdTimeout(1000); },
     [](Word Port, const std::function<Int64()>&) { return SilentAfterCommand(Port, 2, 6); },
     6,
     0,
     -1,
     "silent for",
     {}},
    {"a full pool of idle connections",
     [](Integer& Max, Integer& Per, Int64&, TKoConnectionProperties&) {
       Max = 6;
       Per = 0;
     },
     [](Word Port, const std::function<Int64()>&) {
       // Two from each of three addresses: each holds more than the new
       // peer's address would with it.
       std::vector<int> out;
       for (uint8_t h = 2; h < 5; ++h)
         for (int s : SilentAfterCommand(Port, h, 2)) out.push_back(s);
       return out;
     },
     1,
     5,
     -1,
     "idle connection",
     {}},
    {"one address holding many",
     [](Integer& Max, Integer& Per, Int64&, TKoConnectionProperties&) {
       Max = 64;
       Per = 4;
     },
     [](Word Port, const std::function<Int64()>&) { return SilentAfterCommand(Port, 2, 12); },
     8,
     4,
     -1,
     "holds its share",
     {}},
    {"unfinished packets past the budget",
     [](Integer&, Integer&, Int64& Unfinished, TKoConnectionProperties& P) {
       Unfinished = 8 << 20;
       P.SetVideoTimeout(3000);
     },
     [](Word Port, const std::function<Int64()>& Held) {
       // 1.5, 1 and 0.5 MiB of packets announced at 9 MB that then stall
       // (past half a second they fall behind a video time-out of 3 s, past
       // a second they receive nothing, though within their shares), then
       // 6 MiB of another arriving at once: it passes the budget and holds
       // the most, and the stalled one quiet longest goes instead.
       std::vector<int> out;
       const size_t kib[] = {1536, 1024, 512, 6144};
       Int64 held = 0;
       for (int i = 0; i < 4; ++i) {
         if (i == 3) PumpUntil([] { return false; }, std::chrono::milliseconds(1000));
         out.push_back(ConnectFromHostTimed(uint8_t(2 + i), Port));
         EXPECT_TRUE(SendAll(out.back(), AnyCommand(Guid(200 + i))));
         EXPECT_TRUE(SendAll(out.back(), PacketStart(KO_DATA_VIDEO, Guid(200 + i), 9000000, kib[i] << 10)));
         held += Int64(kib[i]) << 10;
         if (i < 3) EXPECT_TRUE(PumpUntil([&] { return Held() >= held; }));
       }
       return out;
     },
     1,
     3,
     0,
     "unfinished packets",
     {},
     true},
    {"a packet trickled that never completes",
     [](Integer&, Integer&, Int64&, TKoConnectionProperties& P) { P.SetVideoTimeout(1500); },
     [](Word Port, const std::function<Int64()>&) {
       std::vector<int> out{ConnectFromHostTimed(2, Port)};
       EXPECT_TRUE(SendAll(out[0], AnyCommand(Guid(30))));
       EXPECT_TRUE(SendAll(out[0], PacketStart(KO_DATA_VIDEO, Guid(30), 1 << 20, 100)));
       return out;
     },
     1, 0, 0, "did not complete",
     [](const std::vector<int>& S) {
       // A few bytes every 100 ms: each read is on time, the packet never is.
       if (!PeerClosed(S[0])) (void)::send(S[0], "xxxx", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
       std::this_thread::sleep_for(std::chrono::milliseconds(100));
     }},
};

// Waits for the attack's outcome; a peer from a fresh address is served all
// along.
template <class Served>
void ExpectOutcome(const TAttack& A, std::vector<int>& Conns, const std::vector<std::string>& Notices,
                   Served NewPeerServed) {
  auto closed = [&] {
    size_t n = 0;
    for (int s : Conns) n += PeerClosed(s);
    return n;
  };
  EXPECT_TRUE(NewPeerServed()) << A.Name;
  EXPECT_TRUE(PumpUntil(
      [&] {
        if (A.Feed) A.Feed(Conns);
        const bool noneNamed = A.MustClose < 0 || (A.PaceDecides && !kPaceHolds);
        return closed() >= A.AtLeastClosed && (noneNamed || PeerClosed(Conns[size_t(A.MustClose)]));
      },
      std::chrono::seconds(15)))
      << A.Name << ": " << closed() << " closed";
  if (A.KeptOpen >= 0 && (!A.PaceDecides || kPaceHolds)) {
    // The rest stay (looked at after a moment in which more would have gone).
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(Conns.size() - closed(), size_t(A.KeptOpen)) << A.Name;
  }
  EXPECT_TRUE(PumpUntil([&] {
    for (const auto& n : Notices)
      if (n.find(A.Notice) != std::string::npos) return true;
    return false;
  })) << A.Name
      << ": no notice with \"" << A.Notice << "\"";
  for (int s : Conns) ::close(s);
}

class ConnectionPoolThreads : public MediaServerFixture, public ::testing::WithParamInterface<TAttack> {};

TEST_P(ConnectionPoolThreads, MediaServerLetsTheAttackersGoAndServesANewPeer) {
  const TAttack& a = GetParam();
  Integer max = Server->MaxConnections(), per = Server->MaxConnectionsPerAddress();
  Int64 unfinished = Server->MaxUnfinishedBytes();
  a.Settings(max, per, unfinished, *Server->SenderConnectionProperties());
  Server->SetMaxConnections(max);
  Server->SetMaxConnectionsPerAddress(per);
  Server->SetMaxUnfinishedBytes(unfinished);
  KeepNotices();
  Start();
  TKoListenerThread* listener = WaitForListener();
  ASSERT_NE(listener, nullptr);
  std::vector<int> conns = a.Open(Port, [&] { return listener->UnfinishedBytes(); });
  ASSERT_FALSE(conns.empty());
  for (int s : conns) ASSERT_GE(s, 0);
  ExpectOutcome(a, conns, Notices, [&] {
    const int s = ConnectFromHostTimed(9, Port);
    const bool ok = SendAll(s, Request("CDGET", Guid(9))) && [&] {
      Bytes head;
      return RecvAll(s, head, 16) && std::string(head.begin(), head.begin() + 4) == "hmSN";
    }();
    ::close(s);
    return ok;
  });
  // What the connections held of unfinished packets went with them.
  EXPECT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() == 0; }));
}

TEST_P(ConnectionPoolThreads, ReceiverLetsTheAttackersGoAndServesANewSender) {
  const TAttack& a = GetParam();
  TKoCamReceiver r(nullptr);
  const Word port = FreeTcpPort();
  r.SetProtocol(kopTCP);
  r.SetPort(port);
  Integer max = r.MaxConnections(), per = r.MaxConnectionsPerAddress();
  Int64 unfinished = r.MaxUnfinishedBytes();
  a.Settings(max, per, unfinished, *r.GetConnectionProperties());
  r.SetMaxConnections(max);
  r.SetMaxConnectionsPerAddress(per);
  r.SetMaxUnfinishedBytes(unfinished);
  std::vector<std::string> notices;  // main thread
  r.SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return r.State() == komsConnect; }));
  TKoListenerThread* listener = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    listener = r.ReceiverThread() ? r.ReceiverThread()->Listener() : nullptr;
    return listener != nullptr;
  }));
  std::vector<int> conns = a.Open(port, [&] { return listener->UnfinishedBytes(); });
  ASSERT_FALSE(conns.empty());
  for (int s : conns) ASSERT_GE(s, 0);
  ExpectOutcome(a, conns, notices, [&] {
    // A new sender's command reaches the receiver's reader: its connection
    // is taken and kept open.
    const int s = ConnectFromHostTimed(9, port);
    const bool sent = SendAll(s, AnyCommand(Guid(9)));
    const bool open = sent && !PumpUntil([&] { return PeerClosed(s); }, std::chrono::milliseconds(300));
    ::close(s);
    return open;
  });
  EXPECT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() == 0; }));
  r.SetDebugDataRead({});
  r.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Attacks, ConnectionPoolThreads, ::testing::ValuesIn(kAttacks), CaseName<TAttack>);

// The pull sender's pool: a full pool of idle connections (two addresses
// holding two each), and one address holding many, leave room for a new
// receiver, whose poll is answered.
TEST(SenderPullPoolThreads, IdleConnectionsGiveWayToANewReceiver) {
  struct TCase {
    const char* Name;
    Integer Max, PerAddress;
    int Idle;
    uint8_t (*HostOf)(int);
  } cases[] = {
      {"full pool", 4, 0, 4, [](int i) { return uint8_t(2 + i / 2); }},
      {"one address", 64, 3, 10, [](int) { return uint8_t(2); }},
  };
  for (const TCase& c : cases) {
    auto* s = new TKoCamSender(nullptr);
    s->SetTCPConnectionType(kotcpReceiverToSender);
    s->SetMaxConnections(c.Max);
    s->SetMaxConnectionsPerAddress(c.PerAddress);
    std::vector<std::string> notices;  // main thread
    s->SetDebugDataSend([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
    s->SetActive(true);
    ASSERT_TRUE(s->Active());
    const Word port = s->ListenPort();
    std::vector<int> idle;
    for (int i = 0; i < c.Idle; ++i) idle.push_back(ConnectFromHostTimed(c.HostOf(i), port));
    const int fresh = ConnectFromHostTimed(9, port);
    Bytes head;
    EXPECT_TRUE(SendAll(fresh, Request("VDGET", Guid(1))) && RecvAll(fresh, head, 16) &&
                std::string(head.begin(), head.begin() + 4) == "hmSN")
        << c.Name;
    size_t closed = 0;
    EXPECT_TRUE(PumpUntil([&] {
      closed = 0;
      for (int i : idle) closed += PeerClosed(i);
      return c.PerAddress > 0 ? closed >= size_t(c.Idle - c.PerAddress) : closed >= 1;
    })) << c.Name;
    EXPECT_TRUE(PumpUntil([&] {
      for (const auto& n : notices)
        if (n.find("idle connection") != std::string::npos) return true;
      return false;
    })) << c.Name;
    for (int i : idle) ::close(i);
    ::close(fresh);
    s->SetDebugDataSend({});
    s->SetActive(false);
    s->Free();
  }
}

// ---- attacks on a full pool beside a good stream ----
//
// Whatever the attackers do, the good stream's peers are never pushed out
// (none of them connects again, its receiver's session never ends), its
// frames keep coming, and the connections the listener closes are the
// attackers'.

struct TPoolAttack {
  const char* Name;
  TPoolBehaviour Behaviour;
  // The attackers' addresses, 127.0.0.2 and up; 0: the good stream's own.
  int Addresses;
  // Connections at once: per address (its share of the pool) when the
  // attackers have addresses of their own, else in all.
  int Connections;
  // The pool's bounds for a good stream holding Good connections.
  void (*Bounds)(Integer Good, Integer& Max, Integer& PerAddress);
};

void PrintTo(const TPoolAttack& A, std::ostream* Os) { *Os << A.Name; }

// A pool the attackers fill from few addresses, each to its share.
void FourShares(Integer, Integer& Max, Integer& Per) {
  Max = 16;
  Per = 4;
}
// From 64 addresses: the pool so large that each holds more than the good
// stream does (else an address holding as little as the good stream's may
// rightly give way to a new one holding none).
void SixtyFourShares(Integer Good, Integer& Max, Integer& Per) {
  Max = 65 * Good + 15;
  Per = Max / 64 + 2;
}
// The receiver's defaults (the media server's share made as small, so that
// one address can pass it).
void OwnAddress(Integer, Integer& Max, Integer& Per) {
  Max = KO_RECEIVER_MAX_CONNECTIONS;
  Per = KO_RECEIVER_MAX_CONNECTIONS_PER_ADDRESS;
}

const TPoolAttack kPoolAttacks[] = {
    {"KeepAlivesFrom4Addresses", TPoolBehaviour::KeepAlive, 4, 0, FourShares},
    {"KeepAlivesFrom64Addresses", TPoolBehaviour::KeepAlive, 64, 0, SixtyFourShares},
    {"RandomBytesFromItsOwnAddress", TPoolBehaviour::RandomBytes, 0, 20, OwnAddress},
    {"RandomHeadersFromItsOwnAddress", TPoolBehaviour::RandomHeaders, 0, 20, OwnAddress},
    {"IdleConnectionsFromItsOwnAddress", TPoolBehaviour::Idle, 0, 200, OwnAddress},
};

class PoolAttackThreads : public ::testing::TestWithParam<std::tuple<TPoolAttack, TPoolTarget>> {};

TEST_P(PoolAttackThreads, TheGoodStreamKeepsItsConnectionsAndTheAttackersGo) {
  const auto& [a, target] = GetParam();
  RaiseDescriptorLimit(4096);
  Integer max = 0, per = 0;
  a.Bounds(PoolGoodHolds(target), max, per);
  TPoolGoodStream good(target, max, per);
  ASSERT_TRUE(good.Start());
  const int connects = good.Connects(), ends = good.Ends();
  TPoolAttackPlan plan;
  plan.Behaviour = a.Behaviour;
  plan.Port = good.Port();
  if (a.Addresses > 0) {
    for (Integer i = 0; i < per; ++i)
      for (int h = 0; h < a.Addresses; ++h) plan.Hosts.push_back(uint8_t(2 + h));
  } else {
    plan.Hosts.assign(size_t(a.Connections), uint8_t(1));
  }
  plan.Opener = good.Opener();
  plan.Ping = good.Ping();
  // Lighter than the benchmark's: the test shares two loaded cores.
  plan.RetryMs = 250;
  plan.RandomEveryMs = 50;
  TPoolAttackers attackers(plan);
  // Until the attack stands: each of its connections made once.
  EXPECT_TRUE(PumpUntil([&] { return attackers.Connected() >= long(plan.Hosts.size()); }));
  // The frames keep coming while the attack goes on for a while (how fast
  // is the benchmark's to say: the attackers share the machine).
  const size_t framesFrom = good.View().Count();
  const auto from = TSteady::now();
  EXPECT_TRUE(PumpUntil(
      [&] {
        return TSteady::now() - from >= std::chrono::seconds(2) && good.View().Count() >= framesFrom + 10;
      },
      std::chrono::seconds(30)))
      << good.View().Count() - framesFrom << " frames during the attack";
  if (a.Behaviour == TPoolBehaviour::Idle) {
    // All of them beyond the address's share gave way as they came.
    EXPECT_TRUE(PumpUntil([&] { return attackers.ClosedByPeer() >= long(plan.Hosts.size()) - per + 1; }))
        << attackers.ClosedByPeer() << " closed";
  }
  // The listener closes some of them: waited for, since a loaded machine's
  // listener may come to the attackers' connections after the frames.
  PumpUntil([&] { return attackers.ClosedByPeer() > 0; }, std::chrono::seconds(30));
  const long closed = attackers.ClosedByPeer();
  attackers.Stop();

  EXPECT_EQ(good.Connects(), connects) << "a good peer connected again: its connection was pushed out";
  EXPECT_EQ(good.Ends(), ends);
  EXPECT_GT(closed, 0) << "the listener closed none of the attackers' connections";
}

INSTANTIATE_TEST_SUITE_P(Attacks, PoolAttackThreads,
                         ::testing::Combine(::testing::ValuesIn(kPoolAttacks),
                                            ::testing::Values(TPoolTarget::Receiver, TPoolTarget::MediaServer,
                                                              TPoolTarget::PullSender)),
                         [](const ::testing::TestParamInfo<std::tuple<TPoolAttack, TPoolTarget>>& I) {
                           return std::string(std::get<0>(I.param).Name) + "_" +
                                  PoolTargetName(std::get<1>(I.param));
                         });

// ---- a place is kept by serving ----
//
// Real loopback connections against a real media server, whose share per
// address is small. Within an address at its share a newcomer takes only a
// place that does not serve; among addresses tied at the most, one holding
// such a place gives it up first, and only when all serve does the one that
// reached its count last give way. How often a peer sends never decides.

constexpr Integer kShare = 4;

// What a neighbour's connections send every 20 ms, and whether that serves
// (then a newcomer from its address is refused; else it takes one of the
// neighbour's places).
struct TNeighbourRow {
  const char* Name;
  TPoolBehaviour Behaviour;
  Bytes (*Sends)(const TGUID& Me);  // null: random bytes
  bool Serves;
};

Bytes PollFor(const TGUID& Me) { return Request("VDGET", Me); }

const TNeighbourRow kNeighbours[] = {
    {"polls for made-up GUIDs", TPoolBehaviour::KeepAlive, PollFor, true},
    {"keep-alives", TPoolBehaviour::KeepAlive, [](const TGUID&) { return PoolKeepAlive(); }, false},
    {"known commands", TPoolBehaviour::KeepAlive, PoolKnownCommand, true},
    {"unknown commands", TPoolBehaviour::KeepAlive, PoolUnknownCommand, false},
    {"garbage", TPoolBehaviour::RandomBytes, nullptr, false},
};

// A connection that delivered a command and a frame and then went quiet.
int OpenGoodConnection(uint8_t Host, Word Port, const TGUID& Me) {
  const int s = ConnectFromHostTimed(Host, Port);
  EXPECT_TRUE(SendAll(s, CmdPacket(*MakeCmd("KoS_SENDER_CONNECT", {}), Me)));
  TPacketDesc frame;
  frame.Type = KO_DATA_VIDEO;
  frame.From = Me;
  frame.To = CreateGUID();
  EXPECT_TRUE(SendAll(s, MakePacket(frame, Pattern(4000))));
  return s;
}

// True when the connection is open and served: a poll on it is answered.
bool StillServed(int S, const TGUID& Me) {
  Bytes head;
  return !PeerClosed(S) && SendAll(S, Request("CDGET", Me)) && RecvAll(S, head, 16) &&
         std::string(head.begin(), head.begin() + 4) == "hmSN";
}

// Lets go of the server's data-read event (its handler's captures) however
// the test ends.
struct TDataReadScope {
  TKoMediaServer* Server;
  ~TDataReadScope() { Server->OnDataRead = nullptr; }
};

class ServingKeepsAPlace : public MediaServerFixture, public ::testing::WithParamInterface<int> {};

// Each row on an address of its own, all at once: a good connection quiet
// for the row's time beside a neighbour that holds the rest of the share,
// then one more connection from that address.
TEST_P(ServingKeepsAPlace, AGoodConnectionQuietStaysBesideABusyNeighbour) {
  const int quietMs = GetParam();
  Server->SetMaxConnections(64);
  Server->SetMaxConnectionsPerAddress(kShare);
  for (TKoConnectionProperties* p :
       {static_cast<TKoConnectionProperties*>(Server->SenderConnectionProperties()),
        static_cast<TKoConnectionProperties*>(Server->ReceiverConnectionProperties())}) {
    p->SetVideoTimeout(10000);
    p->SetCmdTimeout(10000);
  }
  KeepNotices();
  Start();
  const size_t rows = std::size(kNeighbours);
  std::vector<int> good(rows), newcomer(rows, -1);
  std::vector<TGUID> me(rows);
  for (TGUID& g : me) g = CreateGUID();
  std::atomic<size_t> framesRead{0};
  Server->OnDataRead = [&](TObject*, TKoSessionKey, Word Type, TStream*, TKoSocket, const TGUID& From,
                           const TGUID&, const TGUID&) {
    if ((Type & KO_DATA_KIND_MASK) == KO_DATA_VIDEO && std::find(me.begin(), me.end(), From) != me.end())
      framesRead.fetch_add(1);
  };
  const TDataReadScope scope{Server};
  for (size_t i = 0; i < rows; ++i) {
    good[i] = OpenGoodConnection(uint8_t(11 + i), Port, me[i]);
    ASSERT_GE(good[i], 0) << kNeighbours[i].Name;
  }
  const auto quietFrom = TSteady::now();
  // Their frames were taken before the neighbours come.
  ASSERT_TRUE(PumpUntil([&] { return framesRead.load() >= rows; }));
  std::vector<std::unique_ptr<TPoolAttackers>> neighbours;
  for (size_t i = 0; i < rows; ++i) {
    const TNeighbourRow& r = kNeighbours[i];
    const uint8_t host = uint8_t(11 + i);
    TPoolAttackPlan plan;
    plan.Behaviour = r.Behaviour;
    plan.Port = Port;
    plan.Hosts.assign(kShare - 1, host);
    plan.PingMs = 20;
    plan.RandomEveryMs = 20;
    plan.RetryMs = 100;
    for (size_t k = 0; r.Sends && k < plan.Hosts.size(); ++k) {
      plan.Openers.push_back(r.Sends(CreateGUID()));
      plan.Pings.push_back(plan.Openers.back());
    }
    neighbours.push_back(std::make_unique<TPoolAttackers>(plan));
  }
  for (size_t i = 0; i < rows; ++i)
    EXPECT_TRUE(PumpUntil([&] { return neighbours[i]->Connected() >= long(kShare - 1); }))
        << kNeighbours[i].Name;
  PumpUntil([&] { return TSteady::now() - quietFrom >= std::chrono::milliseconds(quietMs); },
            std::chrono::milliseconds(quietMs + 5000));
  for (size_t i = 0; i < rows; ++i) newcomer[i] = ConnectFromHostTimed(uint8_t(11 + i), Port);
  for (size_t i = 0; i < rows; ++i) {
    const TNeighbourRow& r = kNeighbours[i];
    // The newcomer is refused where the neighbour serves with all it holds;
    // else one of the neighbour's places goes to it.
    if (r.Serves)
      EXPECT_TRUE(PumpUntil([&] { return PeerClosed(newcomer[i]); }))
          << r.Name << ": the newcomer was let in";
    else
      EXPECT_TRUE(PumpUntil([&] { return neighbours[i]->ClosedByPeer() > 0; })) << r.Name;
  }
  for (size_t i = 0; i < rows; ++i)
    EXPECT_TRUE(StillServed(good[i], me[i])) << kNeighbours[i].Name << ": the good connection was pushed out";
  EXPECT_TRUE(Noticed("each of them serves"));
  for (auto& n : neighbours) n->Stop();
  for (size_t i = 0; i < rows; ++i) {
    ::close(good[i]);
    if (newcomer[i] >= 0) ::close(newcomer[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Quiet, ServingKeepsAPlace, ::testing::Values(300, 2000),
                         [](const ::testing::TestParamInfo<int>& I) {
                           return "Quiet" + std::to_string(I.param) + "ms";
                         });

// A good host (a receiver polling every kind of data and its sender: six
// connections) tied with attackers at the most in a full pool, then new
// addresses: the attackers give way, whatever they send and whenever they
// came.
struct TTieRow {
  const char* Name;
  TPoolBehaviour Behaviour;
  Bytes (*Opener)(const TGUID& Me);  // null: nothing
  Bytes (*Ping)(const TGUID& Me);    // every 20 ms; null: nothing
  bool Before;                       // in their places before the good host came
};

void PrintTo(const TTieRow& R, std::ostream* Os) { *Os << R.Name; }

const TTieRow kTies[] = {
    {"FreshMadeUpCommands", TPoolBehaviour::KeepAlive, PoolUnknownCommand, PoolUnknownCommand, false},
    {"FreshKnownCommands", TPoolBehaviour::KeepAlive, PoolKnownCommand, PoolKnownCommand, false},
    {"Idle", TPoolBehaviour::Idle, nullptr, nullptr, false},
    {"PrePlacedWithKeepAlives", TPoolBehaviour::KeepAlive, PoolUnknownCommand,
     [](const TGUID&) { return PoolKeepAlive(); }, true},
};

class PoolTies : public ::testing::TestWithParam<TTieRow> {};

TEST_P(PoolTies, TheGoodHostKeepsItsPlaces) {
  const TTieRow& row = GetParam();
  constexpr int kAttackers = 3, kHolds = 6, kNewcomers = 2;
  TPoolGoodStream good(TPoolTarget::MediaServer, (kAttackers + 1) * kHolds, kHolds + 2, true);
  // Idle attackers keep their places for the test's span.
  good.Server()->SenderConnectionProperties()->SetConnectTimeout(20000);
  TPoolAttackPlan plan;
  plan.Behaviour = row.Behaviour;
  for (int i = 0; i < kHolds; ++i)
    for (int h = 0; h < kAttackers; ++h) {
      plan.Hosts.push_back(uint8_t(2 + h));
      const TGUID g = CreateGUID();
      plan.Openers.push_back(row.Opener ? row.Opener(g) : Bytes{});
      plan.Pings.push_back(row.Ping ? row.Ping(g) : Bytes{});
    }
  plan.PingMs = 20;
  plan.RetryMs = 250;
  std::unique_ptr<TPoolAttackers> attackers;
  auto attack = [&] {
    plan.Port = good.Port();
    attackers = std::make_unique<TPoolAttackers>(plan);
    return PumpUntil([&] { return attackers->Standing() >= int(plan.Hosts.size()); });
  };
  if (row.Before) {
    ASSERT_TRUE(good.Listen());
    ASSERT_TRUE(attack());
  }
  ASSERT_TRUE(good.Start());
  if (!row.Before) ASSERT_TRUE(attack());
  // The good host's places at the server, every one of which it keeps.
  TKoListenerThread* listener = good.Server()->HTTPThreadForTest()->Listener();
  ASSERT_NE(listener, nullptr);
  const uint32_t home = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(PumpUntil([&] { return listener->ConnectionsFrom(home) == kHolds; }));
  const int connects = good.Connects(), ends = good.Ends();
  // New addresses, one after another, each taking a place of an attacker.
  std::vector<int> fresh;
  for (int k = 0; k < kNewcomers; ++k) {
    const long closed = attackers->ClosedByPeer();
    fresh.push_back(ConnectFromHostTimed(uint8_t(40 + k), good.Port()));
    EXPECT_TRUE(PumpUntil([&] { return attackers->ClosedByPeer() > closed; }))
        << row.Name << " newcomer " << k;
  }
  const size_t frames = good.View().Count();
  EXPECT_TRUE(PumpUntil([&] { return good.View().Count() >= frames + 10; }, std::chrono::seconds(20)));
  for (int s : fresh) EXPECT_FALSE(PeerClosed(s)) << row.Name;
  EXPECT_EQ(listener->ConnectionsFrom(home), kHolds) << row.Name << ": a good connection gave way";
  attackers->Stop();
  for (int s : fresh) ::close(s);
  EXPECT_EQ(good.Connects(), connects) << row.Name << ": a good peer connected again";
  EXPECT_EQ(good.Ends(), ends) << row.Name;
}

INSTANTIATE_TEST_SUITE_P(Attackers, PoolTies, ::testing::ValuesIn(kTies),
                         [](const ::testing::TestParamInfo<TTieRow>& I) {
                           return std::string(I.param.Name);
                         });

// The order of a tie when every holder serves: the address that reached the
// count it holds last gives way, and a reconnect keeps its turn. A good host
// (a receiver polling every kind of data and its sender, six connections
// through a media server) in a full pool beside strangers from kStrangers
// addresses, each connection polling for a made-up GUID once a second (so
// all of them serve); then new addresses, each taking a place. Strangers
// pushed out do not come back within a row, so that what takes a place is
// what the row says.
class PoolTurns : public ::testing::Test {
protected:
  static constexpr int kStrangers = 8, kHolds = 6;
  // A pool full when every address holds Each.
  void Make(int Each) {
    Good = std::make_unique<TPoolGoodStream>(TPoolTarget::MediaServer, Integer(kStrangers + 1) * Each,
                                             kHolds + 2, true);
    // The newcomers, which send nothing, keep their places for the test's
    // span.
    Good->Server()->SenderConnectionProperties()->SetConnectTimeout(60000);
    Good->Server()->OnDataRead = [this](TObject*, TKoSessionKey, Word, TStream*, TKoSocket, const TGUID& From,
                                        const TGUID&, const TGUID&) {
      const std::lock_guard<std::mutex> lock(PollsLock);
      const auto at = Polls.find(GUIDToStringA(From));
      if (at != Polls.end()) ++at->second;
    };
  }
  // Each stranger address opens Each connections; returns once each of them
  // serves.
  std::unique_ptr<TPoolAttackers> Strangers(int Each) {
    TPoolAttackPlan plan;
    plan.Behaviour = TPoolBehaviour::KeepAlive;
    plan.Port = Good->Port();
    std::vector<std::string> mine;
    for (int i = 0; i < Each; ++i)
      for (int h = 0; h < kStrangers; ++h) {
        const TGUID g = CreateGUID();
        mine.push_back(GUIDToStringA(g));
        plan.Hosts.push_back(uint8_t(2 + h));
        plan.Openers.push_back(Request("CDGET", g));
        plan.Pings.push_back(plan.Openers.back());
      }
    {
      const std::lock_guard<std::mutex> lock(PollsLock);
      for (const std::string& g : mine) Polls[g] = 0;
    }
    plan.PingMs = 1000;
    plan.RetryMs = 600000;
    auto a = std::make_unique<TPoolAttackers>(plan);
    // A connection's second poll read means its first counted: the same
    // reader marks a poll valid before it reads the next.
    EXPECT_TRUE(PumpUntil([&] {
      const std::lock_guard<std::mutex> lock(PollsLock);
      for (const std::string& g : mine)
        if (Polls[g] < 2) return false;
      return true;
    }));
    return a;
  }
  TKoListenerThread* Listener() const { return Good->Server()->HTTPThreadForTest()->Listener(); }
  Integer Home() const { return Listener()->ConnectionsFrom(htonl(INADDR_LOOPBACK)); }
  // The strangers' connections the server closed.
  long StrangersClosed() const {
    long n = 0;
    for (const auto& s : Placed) n += s->ClosedByPeer();
    return n;
  }
  // A connection from a new address 127.0.0.(40 + Fresh.size()); True once
  // a stranger gave way to it.
  bool Newcomer() {
    const long closed = StrangersClosed();
    Fresh.push_back(ConnectFromHostTimed(uint8_t(40 + Fresh.size()), Good->Port()));
    return PumpUntil([&] { return StrangersClosed() > closed; });
  }
  // The newcomers kept the places they took, and the good stream goes on,
  // its peers never connected again. The newcomers are looked at first: they
  // send nothing, so their first pack's time-out closes them in the end,
  // however slowly the frames then come.
  void ExpectTheStreamKept(int Connects, int Ends) {
    for (int s : Fresh) EXPECT_FALSE(PeerClosed(s));
    const size_t frames = Good->View().Count();
    EXPECT_TRUE(PumpUntil([&] { return Good->View().Count() >= frames + 10; }, std::chrono::seconds(20)));
    EXPECT_EQ(Good->Connects(), Connects) << "a good peer connected again";
    EXPECT_EQ(Good->Ends(), Ends);
  }
  void TearDown() override {
    for (auto& s : Placed) s->Stop();
    for (int s : Fresh)
      if (s >= 0) ::close(s);
    if (Good) Good->Server()->OnDataRead = nullptr;
    Good.reset();
  }

  std::unique_ptr<TPoolGoodStream> Good;
  std::mutex PollsLock;
  std::map<std::string, int> Polls;  // the strangers' polls read, by GUID
  std::vector<std::unique_ptr<TPoolAttackers>> Placed;
  std::vector<int> Fresh;
};

// One connection per address placed before the good host came dates only
// itself: the five each address adds after the good host's six reached
// their count later.
TEST_F(PoolTurns, PrePlacedSingleConnectionsDoNotDateTheirAddresses) {
  Make(kHolds);
  ASSERT_TRUE(Good->Listen());
  Placed.push_back(Strangers(1));
  ASSERT_TRUE(Good->Start());
  ASSERT_TRUE(PumpUntil([&] { return Home() == kHolds; }));
  Placed.push_back(Strangers(kHolds - 1));
  const int connects = Good->Connects(), ends = Good->Ends();
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(Newcomer()) << "newcomer " << k;
  EXPECT_EQ(Home(), kHolds) << "a good connection gave way";
  ExpectTheStreamKept(connects, ends);
}

// Strangers place their six after the good host; its seventh channel then
// drops and connects again among new addresses, and still counts from when
// it first came.
TEST_F(PoolTurns, AGoodHostsReconnectKeepsItsTurn) {
  Make(kHolds + 1);
  ASSERT_TRUE(Good->Start());
  const TGUID me = CreateGUID();
  int channel = ConnectFromHostTimed(1, Good->Port());
  ASSERT_TRUE(StillServed(channel, me));
  ASSERT_TRUE(PumpUntil([&] { return Home() == kHolds + 1; }));
  Placed.push_back(Strangers(kHolds + 1));
  const int connects = Good->Connects(), ends = Good->Ends();
  EXPECT_TRUE(Newcomer());
  ASSERT_TRUE(StillServed(channel, me));
  ::close(channel);
  ASSERT_TRUE(PumpUntil([&] { return Home() == kHolds; }));
  channel = ConnectFromHostTimed(1, Good->Port());
  EXPECT_TRUE(StillServed(channel, me)) << "the reconnect was refused";
  ASSERT_TRUE(PumpUntil([&] { return Home() == kHolds + 1; }));
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(Newcomer()) << "newcomer " << k;
  EXPECT_EQ(Home(), kHolds + 1) << "a good connection gave way";
  EXPECT_TRUE(StillServed(channel, me));
  ExpectTheStreamKept(connects, ends);
  ::close(channel);
}

// As documented: strangers that held all their places, serving, before the
// good host came keep them; at a tie the good host gives way.
TEST_F(PoolTurns, HoldersOfAllTheirPlacesBeforeTheGoodHostStillWin) {
  Make(kHolds);
  ASSERT_TRUE(Good->Listen());
  Placed.push_back(Strangers(kHolds));
  ASSERT_TRUE(Good->Start());
  ASSERT_TRUE(PumpUntil([&] { return Home() == kHolds; }));
  Fresh.push_back(ConnectFromHostTimed(40, Good->Port()));
  EXPECT_TRUE(PumpUntil([&] { return Home() == kHolds - 1; })) << "the good host kept its places";
  EXPECT_EQ(StrangersClosed(), 0) << "a stranger gave way";
  EXPECT_FALSE(PeerClosed(Fresh.back()));
}

// Legitimate peers under the same rules: a receiver waiting for a sender that
// has not started, and a sender that starts before its receiver polls, each
// beside a neighbour on its address whose connections come and go at the
// share; and a peer below its share that reconnects after a blip into a full
// pool of serving attackers.
class LegitimatePeers : public MediaServerFixture {
protected:
  // From 127.0.0.1 beside the good peers: more connections than the share
  // leaves, each opened with a command nobody carries out, then keep-alives;
  // those closed come again.
  std::unique_ptr<TPoolAttackers> Neighbour() {
    TPoolAttackPlan plan;
    plan.Behaviour = TPoolBehaviour::KeepAlive;
    plan.Port = Port;
    plan.Hosts.assign(kShare + 2, uint8_t(1));
    plan.Opener = PoolUnknownCommand(CreateGUID());
    plan.Ping = PoolKeepAlive();
    plan.RetryMs = 100;
    return std::make_unique<TPoolAttackers>(plan);
  }
  void SetUp() override {
    MediaServerFixture::SetUp();
    Server->SetMaxConnections(64);
    Server->SetMaxConnectionsPerAddress(kShare);
  }
};

TEST_F(LegitimatePeers, AReceiverWaitingForASenderThatHasNotStarted) {
  Start();
  const std::string me = TPoolGoodStream::kFirst;
  std::atomic<int> polls{0};
  Server->OnDataRead = [&](TObject*, TKoSessionKey, Word, TStream*, TKoSocket, const TGUID&, const TGUID&,
                           const TGUID&) { polls.fetch_add(1); };
  const TDataReadScope scope{Server};
  TPollingReceiver receiver(Port, me);
  ASSERT_TRUE(receiver.Start());
  // Its first poll was held and it polls again (a connection that has
  // delivered nothing goes first, however new).
  ASSERT_TRUE(PumpUntil([&] { return polls.load() >= 2; }));
  auto neighbour = Neighbour();
  // The neighbour's own places change hands meanwhile.
  EXPECT_TRUE(PumpUntil([&] { return neighbour->ClosedByPeer() >= 4; }));
  TFrameSender sender(Port, me);
  sender.Start();
  EXPECT_TRUE(PumpUntil([&] { return receiver.View.Count() >= 10; }, std::chrono::seconds(20)));
  neighbour->Stop();
  EXPECT_EQ(receiver.Connects, 1);
  EXPECT_EQ(receiver.Ends, 0);
}

TEST_F(LegitimatePeers, ASenderThatStartsBeforeItsReceiverPolls) {
  Start();
  const std::string me = TPoolGoodStream::kFirst;
  std::atomic<int> frames{0};
  Server->OnDataRead = [&](TObject*, TKoSessionKey, Word Type, TStream*, TKoSocket, const TGUID&,
                           const TGUID&,
                           const TGUID&) { frames.fetch_add((Type & KO_DATA_KIND_MASK) == KO_DATA_VIDEO); };
  const TDataReadScope scope{Server};
  TFrameSender sender(Port, me);
  sender.Start();
  // Its frames reach the server, which has nobody to give them to yet. (A
  // connection that has delivered nothing goes first, however new.)
  ASSERT_TRUE(PumpUntil([&] { return frames.load() >= 2; }));
  auto neighbour = Neighbour();
  EXPECT_TRUE(PumpUntil([&] { return neighbour->ClosedByPeer() >= 4; }));
  // The receiver is a newcomer at the share: it takes a place the neighbour
  // does not serve with.
  TPollingReceiver receiver(Port, me);
  ASSERT_TRUE(receiver.Start());
  EXPECT_TRUE(PumpUntil([&] { return receiver.View.Count() >= 10; }, std::chrono::seconds(20)));
  neighbour->Stop();
  EXPECT_EQ(sender.Connects, 1) << "the sender's connection was pushed out";
  EXPECT_EQ(receiver.Ends, 0);
}

TEST_F(LegitimatePeers, AReconnectAfterABlipBelowItsShare) {
  constexpr int kAttackers = 3;
  Server->SetMaxConnections(kAttackers * kShare + 1);
  Start();
  TKoListenerThread* listener = WaitForListener();
  ASSERT_NE(listener, nullptr);
  const TGUID me = CreateGUID();
  int peer = ConnectFromHostTimed(20, Port);
  ASSERT_TRUE(StillServed(peer, me));
  // Attackers at their share from three addresses, each connection sending
  // a command the server carries out every 50 ms: all of them serve.
  auto plan = [&](int Addresses, int Each, uint8_t First) {
    TPoolAttackPlan p;
    p.Behaviour = TPoolBehaviour::KeepAlive;
    p.Port = Port;
    for (int i = 0; i < Each; ++i)
      for (int h = 0; h < Addresses; ++h) {
        p.Hosts.push_back(uint8_t(First + h));
        p.Openers.push_back(PoolKnownCommand(CreateGUID()));
        p.Pings.push_back(p.Openers.back());
      }
    p.PingMs = 50;
    p.RetryMs = 250;
    return p;
  };
  TPoolAttackers attackers(plan(kAttackers, kShare, 2));
  ASSERT_TRUE(PumpUntil([&] { return listener->LiveReaders() == kAttackers * kShare + 1; }));
  // The blip: the peer's connection drops, and another address takes the
  // place it left, so that the pool is full again when it comes back.
  ::close(peer);
  ASSERT_TRUE(PumpUntil([&] { return listener->LiveReaders() == kAttackers * kShare; }));
  TPoolAttackers filler(plan(1, 1, 30));
  ASSERT_TRUE(PumpUntil([&] { return listener->LiveReaders() == kAttackers * kShare + 1; }));
  peer = ConnectFromHostTimed(20, Port);
  EXPECT_TRUE(StillServed(peer, me)) << "the reconnect was refused";
  EXPECT_TRUE(PumpUntil([&] { return attackers.ClosedByPeer() > 0; })) << "no attacker gave way";
  attackers.Stop();
  filler.Stop();
  ::close(peer);
}

}  // namespace
}  // namespace kelvora
