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

#include <cctype>
#include <functional>
#include <memory>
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
       // (past half a second they fall behind a video time-out of 3 s), then
       // 6 MiB of another arriving at once: it passes the budget and holds
       // the most, and the stalled one holding the most goes instead.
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
     {}},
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
        return closed() >= A.AtLeastClosed && (A.MustClose < 0 || PeerClosed(Conns[size_t(A.MustClose)]));
      },
      std::chrono::seconds(15)))
      << A.Name << ": " << closed() << " closed";
  if (A.KeptOpen >= 0) {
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

INSTANTIATE_TEST_SUITE_P(Attacks, ConnectionPoolThreads, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<TAttack>& I) {
                           std::string n;
                           for (const char* c = I.param.Name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                           return n;
                         });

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

}  // namespace
}  // namespace kelvora
