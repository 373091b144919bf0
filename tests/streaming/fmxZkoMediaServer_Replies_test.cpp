// The media server's replies to system commands under floods: what a holder
// carries (a TCP peer address, or all datagrams together) brings at most
// MaxReplyBytesPerSec of replies a second, whatever it asks and however
// often, and the allowance comes back as time passes; it is never charged to
// the client a command names, so forged claims in a receiver's name cut
// none of what the receiver asks for itself, and within the datagrams one
// flooding client leaves another its part. Requests of requesters that do
// not poll their command channel are answered with nothing and cost no
// reply, so a flood of them over big tables passes at once; a command to a
// big group reaches exactly its members that poll their command channel.
// Driven by raw pollers, writers and datagrams on loopback, on a tick source
// the test moves; the allowance's own rules by a table on made-up ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "streaming/fmxZkoMediaServer.h"
#include "streaming/fmxZkoMediaServer_Allowance.h"

namespace kelvora::test {
namespace {

constexpr Integer kBound = 8192;

class MediaServerRepliesThreads : public MediaServerFixture {
protected:
  // V: the requester the commands name; Q: a second one whose answered
  // query tells that what was sent before it was handled; C: the creator of
  // group G, with 4000 bytes of group data.
  const TGUID V = Guid(0xA1), Q = Guid(0xA2), C = Guid(0xA3), G = Guid(0xA4);

  void SetUp() override {
    MediaServerFixture::SetUp();
    Server->SetCmdOptions(
        {kocpUseSystemCmd, kocpCmdAllGroups, kocpCmdAllUsers, kocpCmdAllOnline, kocpCmdResetServer});
    Server->SetTickSource([this] { return Now.load(); });
    // The test moves the ticks on: nothing idles out meanwhile.
    Server->SetClientIdleTime(0);
    Server->SetRelayIdleTime(3600000);
    // Pollers stay silent while big tables are built and flooded.
    LetConnectionsIdle(Server);
    KeepNotices();
  }

  // Waits until a command to Q, sent after everything else on W (or, for
  // datagrams, to the same port), is routed: routing costs no allowance.
  void Sync(TWriter& W, TPoller& QCmd) {
    ASSERT_TRUE(W.Send(CmdPacket(*MakeCmd("KoTest_MARK"), Q, Q)));
    ASSERT_FALSE(QCmd.PollUntilData("CDGET", 1, std::chrono::seconds(60)).empty());
  }
  void SyncDatagrams(const TDatagramTo& To, TPoller& QCmd) {
    const Bytes ask = CmdPacket(*MakeCmd("KoTest_MARK"), Q, Q);
    bool got = false;
    ASSERT_TRUE(PumpUntil([&] {
      To.Send(ask);  // again each round: a datagram may be lost
      got = got || !QCmd.Poll("CDGET").Entries.empty();
      return got;
    }));
    while (!QCmd.Poll("CDGET").Entries.empty()) {
    }
  }
  // The bytes of every entry P's command channel holds, polled until empty.
  static size_t Drain(TPoller& P) {
    size_t bytes = 0;
    for (;;) {
      TReply r = P.Poll("CDGET");
      if (!r.Ok || r.Entries.empty()) return bytes;
      for (const TEntry& e : r.Entries) bytes += e.Data.size();
    }
  }
  std::atomic<Int64> Now{1000000};
};

struct TReplyAttack {
  const char* Name;
  // The request; it names V as its sender.
  std::function<std::unique_ptr<TKoCmd>(const TGUID& Group)> Ask;
  bool Datagram;
};

std::unique_ptr<TKoCmd> Plain(const char* Name) { return MakeCmd(Name); }

// Each attack asks ten times in a row, all in V's name, from one holder (the
// writer's address, or the datagrams): V's command channel gets at most the
// bound (and at least the first reply that fits) until a second passes, and
// then gets replies again.
TEST_F(MediaServerRepliesThreads, ARequesterGetsAtMostItsReplyBoundWhateverItAsks) {
  Server->SetMaxReplyBytesPerSec(kBound);
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  TPoller v(Port, V), q(Port, Q), c(Port, C);
  for (TPoller* p : {&v, &q, &c}) ASSERT_EQ(p->Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  // 300 members of G, online, each accepting V, and V accepting each; 300
  // more groups; 600 more users.
  const std::string data(1000, 'd');
  ASSERT_TRUE(w.Send(CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)},
                                                           {"USERDATA1", data},
                                                           {"USERDATA2", data},
                                                           {"USERDATA3", data},
                                                           {"USERDATA4", data}}),
                               C)));
  SendInChunks(w, 300, [&](int) {
    const TGUID m = CreateGUID();
    return Cat(
        {CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}}), m),
         CmdPacket(*MakeCmd("KoS_RECV_CONNECT"), m),
         CmdPacket(*MakeCmd("KoS_ADD_RECV_USER", {{"GUIDUser", GUIDToStringA(V)}}), m),
         CmdPacket(*MakeCmd("KoS_ADD_RECV_USER", {{"GUIDUser", GUIDToStringA(m)}}), V),
         CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(CreateGUID())}}), CreateGUID())});
  });
  Sync(w, q);
  bool isNew;
  for (int i = 0; i < 600; ++i) Server->GetRecvGUID(CreateGUID(), isNew);
  ASSERT_GT(Server->UserCount(), 1200);
  ASSERT_GT(Server->GroupCount(), 300);
  Drain(v);
  Drain(c);

  const std::vector<TReplyAttack> attacks = {
      {"all users", [](const TGUID&) { return Plain("KoS_GET_ALL_USERS"); }, false},
      {"all users by datagram", [](const TGUID&) { return Plain("KoS_GET_ALL_USERS"); }, true},
      {"all groups", [](const TGUID&) { return Plain("KoS_GET_ALL_GROUPS"); }, false},
      {"all online", [](const TGUID&) { return Plain("KoS_GET_ALL_ONLINE"); }, false},
      {"members",
       [](const TGUID& g) {
         return MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", GUIDToStringA(g)}});
       },
       false},
      {"members online",
       [](const TGUID& g) {
         return MakeCmd("KoS_LIST_USER_GROUP_ONLINE", {{"GUIDGroup", GUIDToStringA(g)}});
       },
       false},
      {"group information",
       [](const TGUID& g) {
         return MakeCmd("KoS_GET_GROUP_INFO", {{"GUIDGroup", GUIDToStringA(g)}});
       },
       true},
      {"partners online", [](const TGUID&) { return Plain("KoS_RECV_CONNECT"); }, false},
  };
  const TDatagramTo udp(udpPort);
  for (const TReplyAttack& a : attacks) {
    SCOPED_TRACE(a.Name);
    Now += 5000;  // a full allowance
    auto flood = [&](int Times) {
      const Bytes ask = CmdPacket(*a.Ask(G), V);
      if (a.Datagram) {
        for (int i = 0; i < Times; ++i) ASSERT_TRUE(udp.Send(ask));
        SyncDatagrams(udp, q);
      } else {
        Bytes all;
        for (int i = 0; i < Times; ++i) all.insert(all.end(), ask.begin(), ask.end());
        ASSERT_TRUE(w.Send(all));
        Sync(w, q);
      }
    };
    flood(10);
    const size_t first = Drain(v);
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, size_t(kBound));
    // Within the same second nothing more goes; a second later it does.
    flood(1);
    EXPECT_EQ(Drain(v), 0u);
    Now += 1000;
    flood(1);
    const size_t later = Drain(v);
    EXPECT_GT(later, 0u);
    EXPECT_LE(later, size_t(kBound));
  }
  EXPECT_TRUE(Noticed("MaxReplyBytesPerSec"));
  // Within its allowance a long listing comes whole, as before.
  Server->SetMaxReplyBytesPerSec(0);
  ASSERT_TRUE(w.Send(CmdPacket(*Plain("KoS_GET_ALL_USERS"), V)));
  Sync(w, q);
  size_t listed = 0;
  for (auto& cmd : AllCmds(v.PollUntilData("CDGET", 1)))
    listed += static_cast<size_t>(cmd->GetAsIntegerSafe("GUIDCount", 0));
  EXPECT_EQ(listed, size_t(Server->UserCount()));
}

// Requests from made-up GUIDs that poll nothing, over big tables (40000
// users, 4000 groups, a group of 10000): each is answered with nothing, so
// a flood of 4800 passes well within the bound of the wait, where building
// the replies they ask for (megabytes each) would take minutes. A member
// that polls its command channel still gets what is sent to the group.
TEST_F(MediaServerRepliesThreads, RequestsOfRequestersThatCannotReceiveCostNoReply) {
  Start();
  TPoller q(Port, Q), c(Port, C);
  for (TPoller* p : {&q, &c}) ASSERT_EQ(p->Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  ASSERT_TRUE(w.Send(CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}}), C)));
  SendInChunks(w, 10000, [&](int i) {
    Bytes b = CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}}), CreateGUID());
    if (i < 4000) {
      const Bytes other =
          CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(CreateGUID())}}), CreateGUID());
      b.insert(b.end(), other.begin(), other.end());
    }
    return b;
  });
  Sync(w, q);
  // The joins' notices to C spent this address's allowance: it fills again.
  Now += 1000;
  bool isNew;
  while (Server->UserCount() < 40000) Server->GetRecvGUID(CreateGUID(), isNew);
  ASSERT_GE(Server->GroupCount(), 4000);
  EXPECT_FALSE(AllCmds(c.Poll("CDGET").Entries).empty());  // the joins, as far as its buffer kept them

  const std::vector<std::function<std::unique_ptr<TKoCmd>()>> asks = {
      [] { return Plain("KoS_GET_ALL_USERS"); },
      [] { return Plain("KoS_GET_ALL_GROUPS"); },
      [] { return Plain("KoS_GET_ALL_ONLINE"); },
      [this] {
        return MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", GUIDToStringA(G)}});
      },
      [this] {
        return MakeCmd("KoS_LIST_USER_GROUP_ONLINE", {{"GUIDGroup", GUIDToStringA(G)}});
      },
      [this] {
        return MakeCmd("KoS_GET_GROUP_INFO", {{"GUIDGroup", GUIDToStringA(G)}});
      },
  };
  TWriter flood(Port);
  SendInChunks(flood, 4800, [&](int i) { return CmdPacket(*asks[size_t(i) % asks.size()](), CreateGUID()); });
  ASSERT_TRUE(flood.Send(CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), Q)));
  ASSERT_FALSE(q.PollUntilData("CDGET", 1, std::chrono::seconds(20)).empty());
  // A command to the group reaches the member that polls, once.
  ASSERT_TRUE(w.Send(CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}}), Q)));
  size_t joins = 0;
  for (const auto& cmd : AllCmds(c.PollUntilData("CDGET", 1)))
    joins += cmd->Cmd() == "KoS_GROUP_JOIN" ? 1 : 0;
  EXPECT_EQ(joins, 1u);
}

// Wrong-password joins naming receiver V, 200 per 200 ms of the server's
// ticks (1,000 a second), by datagram from a forged source or over one
// connection from another address or from V's own, while V asks for its
// group's information over its own connection every 200 ms: every one of
// V's own replies comes, and what the flood brought is cut on the flood's
// holder (or connection), not on V's. Each guess goes to a group of its own,
// never guessed at before: its slot is free and its holder owes it no wait,
// so every guess is checked and answered at once and the answers outrun the
// allowance.
struct TClaimFlood {
  const char* Id;
  const char* Name;
  bool ByDatagram;   // else over one TCP connection
  const char* From;  // that connection's address
};
void PrintTo(const TClaimFlood& C, std::ostream* Os) { *Os << C.Name; }

class MediaServerClaimsThreads : public MediaServerRepliesThreads,
                                 public ::testing::WithParamInterface<TClaimFlood> {};

TEST_P(MediaServerClaimsThreads, ForgedJoinsInAReceiversNameCutNoneOfItsOwnReplies) {
  constexpr int kSteps = 10, kPerStep = 200, kStepMs = 200;
  // Twice what V's own replies take (about 200 bytes each 200 ms) where
  // they share an address with the flood's connection, and far below what
  // the flood's would: a connection's reader reads joins as its delay lets
  // it, in reads of varying size.
  Server->SetMaxReplyBytesPerSec(kBound / 2);
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  const TGUID owner = Guid(0xB1);
  TPoller v(Port, V), o(Port, owner);
  for (TPoller* p : {&v, &o}) ASSERT_EQ(p->Poll("CDGET").Marker, "hmSN");
  TWriter mine(Port);
  ASSERT_TRUE(mine.Send(CmdPacket(
      *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}, {"Password", "right"}}), owner)));
  ASSERT_EQ(AllCmds(o.PollUntilData("CDGET", 2)).size(), 2u);  // its join and the answer
  constexpr int kGroups = kSteps * kPerStep;
  const TGUID maker = Guid(0xB2);
  std::vector<Bytes> guesses;
  Bytes made;
  for (int k = 0; k < kGroups; ++k) {
    TGUID g = G;
    g.D2 = uint16_t(k);
    guesses.push_back(
        CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(g)}, {"Password", "wrong"}}), V));
    if (k == 0) continue;  // G is made already
    // Made by a client that does not poll: their replies cost nothing.
    const Bytes join = CmdPacket(
        *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(g)}, {"Password", "right"}}), maker);
    made.insert(made.end(), join.begin(), join.end());
  }
  // Every group is made once a mark behind the joins is routed (one
  // connection's packets are read in order); the set-up's replies then
  // leave the allowance as the clock moves on.
  const Bytes madeMark = CmdPacket(*MakeCmd("KoTest_MARK"), V, V);
  made.insert(made.end(), madeMark.begin(), madeMark.end());
  ASSERT_TRUE(mine.Send(made));
  bool groupsMade = false;
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& c : AllCmds(v.Poll("CDGET").Entries))
      groupsMade = groupsMade || c->Cmd() == "KoTest_MARK";
    return groupsMade;
  }));
  Now += 3000;

  const Bytes ask = CmdPacket(*MakeCmd("KoS_GET_GROUP_INFO", {{"GUIDGroup", GUIDToStringA(G)}}), V);
  const TDatagramTo forged(udpPort, "127.0.0.3");
  TWriter other(Port, GetParam().From);
  size_t own = 0, refused = 0;
  for (int step = 0; step < kSteps; ++step) {
    if (GetParam().ByDatagram) {
      for (int i = 0; i < kPerStep; ++i) ASSERT_TRUE(forged.Send(guesses[size_t(step * kPerStep + i)]));
    } else {
      Bytes all;
      for (int i = 0; i < kPerStep; ++i) {
        const Bytes& guess = guesses[size_t(step * kPerStep + i)];
        all.insert(all.end(), guess.begin(), guess.end());
      }
      ASSERT_TRUE(other.Send(all));
    }
    ASSERT_TRUE(mine.Send(ask));
    const size_t want = own + 1;
    EXPECT_TRUE(PumpUntil(
        [&] {
          for (const auto& c : AllCmds(v.Poll("CDGET").Entries)) {
            own += c->Cmd() == "KoS_RESULT_GET_GROUP_INFO" ? 1 : 0;
            refused += c->Cmd() == "KoS_RESULT_GROUP_JOIN" ? 1 : 0;
          }
          return own >= want;
        },
        std::chrono::seconds(20)))
        << "step " << step;
    Now += kStepMs;  // the refused joins' delay passes; 1,000 joins a second
  }
  EXPECT_EQ(own, size_t(kSteps)) << "of V's own replies";
  // The flood's replies were cut on the holder that carried them.
  EXPECT_TRUE(Noticed(GetParam().ByDatagram ? "the datagrams (their part for " + GUIDToStringA(V)
                                            : std::string(GetParam().From)));
  std::cout << "[ figures  ] " << GetParam().Name << ": " << own << " of " << kSteps << " own replies, "
            << refused << " false refusals for " << kSteps * kPerStep << " forged joins\n";
  // Every join has been read once a mark behind them is routed (the
  // datagram port reads in order); the delay of the last ones passes.
  const Bytes mark = CmdPacket(*MakeCmd("KoTest_MARK"), V, V);
  if (!GetParam().ByDatagram) EXPECT_TRUE(other.Send(mark));
  bool marked = false;
  EXPECT_TRUE(PumpUntil([&] {
    Now += 100;
    if (GetParam().ByDatagram) EXPECT_TRUE(forged.Send(mark));  // again each round: it may be lost
    for (const auto& c : AllCmds(v.Poll("CDGET").Entries)) marked = marked || c->Cmd() == "KoTest_MARK";
    return marked;
  }));
  Now += 1000;  // the mark may have come in the chunk of the last joins
}

INSTANTIATE_TEST_SUITE_P(
    Floods, MediaServerClaimsThreads,
    ::testing::Values(TClaimFlood{"Datagrams", "by datagram", true, nullptr},
                      TClaimFlood{"Connection", "over one connection from another address", false,
                                  "127.0.0.2"},
                      TClaimFlood{"ConnectionOfTheSameAddress", "over one connection from V's address", false,
                                  "127.0.0.1"}),
    [](const auto& I) { return std::string(I.param.Id); });

// A client floods requests by datagram in its own name, 100 per 100 ms of
// ticks, while another asks once per 100 ms, also by datagram; each polls
// its command channel, from one address or from two. The other's replies
// all come: the datagrams' allowance is shared in turn by the addresses and
// the clients they name.
TEST_F(MediaServerRepliesThreads, OneFloodingClientLeavesOtherDatagramClientsTheirReplies) {
  constexpr int kSteps = 20, kPerStep = 100;
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  // The group's data makes each flood reply 1 KB.
  TPoller c(Port, C);
  ASSERT_EQ(c.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  ASSERT_TRUE(w.Send(CmdPacket(
      *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}, {"USERDATA1", std::string(1000, 'd')}}),
      C)));
  ASSERT_FALSE(c.PollUntilData("CDGET").empty());
  const TDatagramTo udp(udpPort);
  for (const char* floodFrom : {"127.0.0.1", "127.0.0.4"}) {
    SCOPED_TRACE(floodFrom);
    const TGUID f = CreateGUID(), d = CreateGUID();
    TPoller fp(Port, f, floodFrom), dp(Port, d);
    for (TPoller* p : {&fp, &dp}) ASSERT_EQ(p->Poll("CDGET").Marker, "hmSN");
    const Bytes flood = CmdPacket(*MakeCmd("KoS_GET_GROUP_INFO", {{"GUIDGroup", GUIDToStringA(G)}}), f);
    const Bytes ask = CmdPacket(*MakeCmd("KoS_GET_GROUP_INFO", {{"GUIDGroup", GUIDToStringA(G)}}), d);
    Now += 5000;
    size_t asked = 0, got = 0, flooded = 0;
    for (int step = 0; step < kSteps; ++step) {
      for (int i = 0; i < kPerStep; ++i) ASSERT_TRUE(udp.Send(flood));
      // Asked again only should the datagram be lost (a second without
      // its reply), so that a slow reply is seldom asked for twice.
      ++asked;
      bool answered = false;
      for (int tries = 0; tries < 20 && !answered; ++tries) {
        ASSERT_TRUE(udp.Send(ask));
        answered = PumpUntil(
            [&] {
              got += AllCmds(dp.Poll("CDGET").Entries).size();
              return got >= asked;
            },
            std::chrono::seconds(1));
      }
      EXPECT_TRUE(answered) << "step " << step;
      flooded += AllCmds(fp.Poll("CDGET").Entries).size();
      Now += 100;
    }
    EXPECT_GE(got, size_t(kSteps));
    // The flood got some (a share of its own), far from all it asked for.
    EXPECT_GT(flooded, 0u);
    EXPECT_LT(flooded, size_t(kSteps * kPerStep / 4));
    std::cout << "[ figures  ] flooder at " << floodFrom << ": the other client " << got << " replies for "
              << kSteps << " asks, the flooder " << flooded << " for " << kSteps * kPerStep << "\n";
  }
}

// The allowance alone, on made-up ticks: a flooder spends whenever it has
// room; a quiet sharer asks for Quiet bytes every 100 ms and is never cut,
// and what the flooder's holder sends stays near its rate.
struct TShareCase {
  const char* Name;
  // The path the flooder's i-th packet is charged to; the quiet one's.
  std::function<std::vector<TKoShareKey>(int)> Flooder;
  std::vector<TKoShareKey> Quiet;
  Int64 QuietBytes;
};

TKoShareKey Key(uint8_t Kind, int N) {
  TKoShareKey k{};
  k[0] = Kind;
  std::memcpy(k.data() + 1, &N, sizeof N);
  return k;
}

TEST(ReplyAllowance, AFloodingShareLeavesItsSiblingsTheirPart) {
  constexpr Int64 kRate = 65536, kPacket = 200, kSpanMs = 10000;
  const TKoShareKey datagrams = Key(2, 0);
  const std::vector<TShareCase> cases = {
      {"two holders", [](int) { return std::vector<TKoShareKey>{Key(1, 1)}; }, {Key(1, 2)}, kRate / 10},
      {"two clients of one address",
       [&](int) {
         return std::vector<TKoShareKey>{datagrams, Key(1, 1), Key(3, 1)};
       },
       {datagrams, Key(1, 1), Key(3, 2)},
       kRate / 2 / 10},
      {"a client of another address",
       [&](int) {
         return std::vector<TKoShareKey>{datagrams, Key(1, 1), Key(3, 1)};
       },
       {datagrams, Key(1, 2), Key(3, 2)},
       kRate / 2 / 10},
      {"a thousand clients of one address",
       [&](int I) {
         return std::vector<TKoShareKey>{datagrams, Key(1, 1), Key(3, I % 1000)};
       },
       {datagrams, Key(1, 2), Key(3, 2)},
       kRate / 2 / 10},
      {"a thousand addresses",
       [&](int I) {
         return std::vector<TKoShareKey>{datagrams, Key(1, I % 1000), Key(3, I % 1000)};
       },
       {datagrams, Key(1, 0x7FFF), Key(3, 2)},
       // Past the address cap the thousand share one part with each other.
       kRate / (KO_MAX_REPLY_ADDRESSES + 1) / 10},
  };
  for (const TShareCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKoReplyAllowance a({KO_MAX_REPLY_HOLDERS, KO_MAX_REPLY_ADDRESSES, KO_MAX_REPLY_CLIENTS_PER_ADDRESS});
    Int64 flooded = 0, quietCuts = 0;
    int n = 0;
    for (Int64 now = 1000; now < 1000 + kSpanMs; now += 10) {
      if (now % 100 == 0) {
        if (a.Room(c.Quiet, now, kRate) >= c.QuietBytes)
          a.Spend(c.Quiet, now, kRate, c.QuietBytes);
        else
          ++quietCuts;
      }
      for (int i = 0; i < 20; ++i, ++n) {
        const std::vector<TKoShareKey> path = c.Flooder(n);
        if (a.Room(path, now, kRate) < kPacket) continue;
        a.Spend(path, now, kRate, kPacket);
        flooded += kPacket;
      }
    }
    EXPECT_EQ(quietCuts, 0);
    // A holder of its own may send its whole rate; sharers never more
    // than the rate with a second's burst.
    EXPECT_LE(flooded, kRate * (kSpanMs / 1000 + 2));
    EXPECT_GE(flooded, kRate * kSpanMs / 1000 / 4);
    EXPECT_LE(a.ShareCount(), 1 + 1 + KO_MAX_REPLY_ADDRESSES + 1 +
                                  (KO_MAX_REPLY_ADDRESSES + 1) * (KO_MAX_REPLY_CLIENTS_PER_ADDRESS + 1));
  }
}

// What a peer can make up for free keeps the table bounded, and shares
// unused for two seconds are forgotten.
TEST(ReplyAllowance, TheTableStaysBoundedAndForgetsTheIdle) {
  TKoReplyAllowance a({64, 8, 4});
  for (int i = 0; i < 20000; ++i) {
    const std::vector<TKoShareKey> path = {Key(i % 2 ? 1 : 2, i), Key(1, i), Key(3, i)};
    a.Spend(path, 1000, 65536, a.Room(path, 1000, 65536) >= 100 ? 100 : 0);
  }
  EXPECT_LE(a.ShareCount(), size_t(65 + 65 * 9 + 65 * 9 * 5));
  // The newcomers past the cap share one part: they are cut together.
  const std::vector<TKoShareKey> late = {Key(1, -1)};
  EXPECT_LT(a.Room(late, 1000, 65536), 100);
  // Two seconds on, the idle are forgotten at the next use; a holder starts
  // full.
  EXPECT_EQ(a.Room(late, 1000 + TKoReplyAllowance::kForgetMs, 65536), 65536);
  EXPECT_EQ(a.ShareCount(), 1u);
  // A holder alone gets its rate a second, and no more.
  Int64 sent = 0;
  for (Int64 now = 5000; now < 15000; now += 10)
    while (a.Room(late, now, 65536) >= 100) {
      a.Spend(late, now, 65536, 100);
      sent += 100;
    }
  EXPECT_LE(sent, 65536 * 11);
  EXPECT_GE(sent, 65536 * 10 - 1000);
}

}  // namespace
}  // namespace kelvora::test
