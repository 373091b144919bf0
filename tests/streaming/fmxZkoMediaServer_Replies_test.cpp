// The media server's replies to system commands under floods: a requester
// (whoever a command names as its sender, over TCP or in a datagram) gets at
// most MaxReplyBytesPerSec of replies a second, whatever it asks and however
// often, and the allowance comes back as time passes; requests of requesters
// that do not poll their command channel are answered with nothing and cost
// no reply, so a flood of them over big tables passes at once; a command to
// a big group reaches exactly its members that poll their command channel.
// Driven by raw pollers, writers and datagrams on loopback, on a tick source
// the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "streaming/fmxZkoMediaServer.h"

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

  // Waits until Q's query, sent after everything else on W (or, for
  // datagrams, to the same port), is answered.
  void Sync(TWriter& W, TPoller& QCmd) {
    ASSERT_TRUE(W.Send(CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), Q)));
    ASSERT_FALSE(QCmd.PollUntilData("CDGET", 1, std::chrono::seconds(60)).empty());
  }
  void SyncDatagrams(const TDatagramTo& To, TPoller& QCmd) {
    const Bytes ask = CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), Q);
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

// Each attack asks ten times in a row, all in V's name: V's command channel
// gets at most the bound (and at least the first reply that fits) until a
// second passes, and then gets replies again.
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

}  // namespace
}  // namespace kelvora::test
