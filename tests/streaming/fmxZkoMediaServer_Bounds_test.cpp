// The media server's tables under floods of system commands from made-up
// GUIDs: every table stays within its bound, a refused command leaves
// nothing behind, idle clients go, and a new receiver and sender still get
// their stream during and after the flood. Checked on the server's own
// counters, driven by raw pollers and writers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {
namespace {

Bytes VideoFrom(const TGUID& From, const Bytes& Payload) {
  TPacketDesc s;
  s.From = From;
  return MakePacket(s, Payload);
}

std::unique_ptr<TKoCmd> Join(const TGUID& Group,
                             std::initializer_list<std::pair<std::string, std::string>> More = {}) {
  auto c = MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(Group)}});
  AddStrings(*c, More);
  return c;
}

class MediaServerBounds : public MediaServerFixture {
protected:
  // Everything W sent before is handled once P's query on the same
  // connection is answered.
  static void Sync(TWriter& W, TPoller& P) {
    ASSERT_TRUE(W.Send(CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), P.FMe)));
    ASSERT_FALSE(AllCmds(P.PollUntilData("CDGET")).empty());
  }
  // A new receiver polls video and a new sender lists it and pushes frames:
  // true once the receiver got Want of them. Both keep polling (their relays
  // keep them) while the pollers live.
  bool NewPairStreams(std::unique_ptr<TPoller>& Rv, std::unique_ptr<TPoller>& Sc, size_t Want = 3) {
    const TGUID r = CreateGUID(), s = CreateGUID();
    Rv = std::make_unique<TPoller>(Port, r);
    Sc = std::make_unique<TPoller>(Port, s);
    if (Rv->Poll("VDGET").Marker != "hmSN" || Sc->Poll("CDGET").Marker != "hmSN") return false;
    TWriter w(Port);
    if (!w.Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(r)}}), s)))
      return false;
    size_t got = 0;
    PumpUntil(
        [&] {
          if (!w.Send(VideoFrom(s, Of("frame")))) return true;
          for (const TEntry& e : Rv->Poll("VDGET").Entries) got += KoPackGUIDFrom(e.Pack) == s ? 1 : 0;
          return got >= Want;
        },
        // Well under a relay's idle end (15 s), which would free a slot anyway.
        std::chrono::seconds(10));
    return got >= Want;
  }
};

struct TFloodCase {
  const char* Name;
  std::function<void(TKoMediaServer*)> Bounds;  // set before the port starts
  int Count;
  std::function<Bytes(int)> Packet;
  std::function<void(TKoMediaServer*)> Check;
};

void PrintTo(const TFloodCase& C, std::ostream* Os) { *Os << C.Name; }

Bytes RandomUsersJoinRandomGroups(int) { return CmdPacket(*Join(CreateGUID()), CreateGUID()); }

Bytes RandomUsersJoinWithLongData(int) {
  const std::string data(4096, 'd');
  return CmdPacket(
      *Join(CreateGUID(),
            {{"USERDATA1", data}, {"USERDATA2", data}, {"USERDATA3", data}, {"USERDATA4", data}}),
      CreateGUID());
}

Bytes RandomUsersConnect(int) { return CmdPacket(*MakeCmd("KoS_RECV_CONNECT"), CreateGUID()); }

Bytes RandomUsersFillLists(int I) {
  auto many = MakeCmd("KoS_ADD_RECV_USERS");
  AddInt(*many, "GUIDCount", 254);
  for (int i = 1; i <= 254; ++i) {
    TKoCmdParamItem* p = many->Params()->Add();
    p->SetName("GUIDUser" + std::to_string(i));
    p->SetParamType(koptString);
    p->SetString(GUIDToStringA(CreateGUID()));
  }
  const TGUID from = CreateGUID();
  if (I % 2) return CmdPacket(*many, from);
  return Cat({CmdPacket(*many, from),
              CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(CreateGUID())}}), from)});
}

class MediaServerFloods : public MediaServerBounds, public ::testing::WithParamInterface<TFloodCase> {};

// Each flood passes its bound; what it leaves stays within it, a new
// receiver and sender still stream, and once the flood's clients have been
// idle for ClientIdleTime only the ones that hold relays are left.
TEST_P(MediaServerFloods, TablesStayBoundedNewClientsStreamAndIdleOnesGo) {
  const TFloodCase& c = GetParam();
  c.Bounds(Server);
  Start();
  TPoller p(Port, CreateGUID());
  ASSERT_EQ(p.Poll("CDGET").Marker, "hmSN");
  // The flood comes from an address of its own: the new pair's lists are
  // not in its share.
  TWriter w(Port, "127.0.0.2");
  SendInChunks(w, c.Count, c.Packet);
  Sync(w, p);
  c.Check(Server);
  EXPECT_LE(Server->UserCount(), Server->MaxClientEntries());
  EXPECT_LE(Server->ReceiverListCount(), Server->MaxClientEntries());
  EXPECT_LE(Server->GroupCount(), static_cast<Integer>(Server->MaxGroupCount()));
  EXPECT_LE(Server->ListEntryCount(), Server->MaxListEntries());

  std::unique_ptr<TPoller> rv, sc;
  EXPECT_TRUE(NewPairStreams(rv, sc));

  Server->SetClientIdleTime(100);
  // Left: the sync poller, the new receiver and the new sender (relays all
  // three) and the sender's one-entry list.
  EXPECT_TRUE(PumpUntil(
      [&] {
        return Server->UserCount() == 3 && Server->ReceiverListCount() == 1 && Server->GroupCount() == 0 &&
               Server->ListEntryCount() == 1;
      },
      std::chrono::seconds(20)))
      << Server->UserCount() << " users, " << Server->ReceiverListCount() << " lists, "
      << Server->GroupCount() << " groups, " << Server->ListEntryCount() << " list entries";
}

INSTANTIATE_TEST_SUITE_P(
    Flood, MediaServerFloods,
    ::testing::Values(
        TFloodCase{"GroupJoinsWithShortNames",
                   [](TKoMediaServer* S) {
                     S->SetMaxGroupCount(40);
                     S->SetMaxClientEntries(100);
                   },
                   600, RandomUsersJoinRandomGroups,
                   [](TKoMediaServer* S) { EXPECT_EQ(S->GroupCount(), 40); }},
        // Each join brings 16 KB of group data, over the default bound.
        TFloodCase{"GroupJoinsWithLongData", [](TKoMediaServer* S) { S->SetMaxClientEntries(100); }, 100,
                   RandomUsersJoinWithLongData,
                   [](TKoMediaServer* S) {
                     EXPECT_EQ(S->GroupCount(), 0);
                     EXPECT_EQ(S->UserCount(), 1);  // refused joins leave no user
                   }},
        TFloodCase{"CommandsFromRandomUsers", [](TKoMediaServer* S) { S->SetMaxClientEntries(100); }, 600,
                   RandomUsersConnect, [](TKoMediaServer* S) { EXPECT_EQ(S->UserCount(), 100); }},
        TFloodCase{
            "BigReceiverLists",
            [](TKoMediaServer* S) {
              S->SetMaxClientEntries(100);
              S->SetMaxListEntries(2000);
            },
            60, RandomUsersFillLists,
            // The flood's address holds its share of the lists.
            [](TKoMediaServer* S) { EXPECT_EQ(S->ListEntryCount(), 2000 * S->AddressListShare() / 100); }}),
    [](const ::testing::TestParamInfo<TFloodCase>& I) { return std::string(I.param.Name); });

TEST_F(MediaServerBounds, DefaultsBoundEveryTable) {
  EXPECT_GT(Server->MaxClientEntries(), 0);
  EXPECT_GT(Server->MaxGroupCount(), 0u);
  EXPECT_GT(Server->MaxGroupDataSize(), 0);
  EXPECT_GT(Server->MaxListEntries(), 0);
  EXPECT_GT(Server->ClientIdleTime(), 0);
}

// While made-up GUIDs keep sending commands, and right after, a new receiver
// and sender get their stream.
TEST_F(MediaServerBounds, NewClientsStreamDuringAndAfterAUserTableFlood) {
  Server->SetMaxClientEntries(100);
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    TWriter w(Port);
    while (!stop.load()) {
      Bytes chunk;
      for (int i = 0; i < 200; ++i) {
        const Bytes p = RandomUsersConnect(i);
        chunk.insert(chunk.end(), p.begin(), p.end());
      }
      if (!w.Send(chunk)) return;
      sent.fetch_add(200);
    }
  });
  EXPECT_TRUE(PumpUntil([&] { return sent.load() >= 1000 && Server->UserCount() >= 100; }));
  std::unique_ptr<TPoller> rv1, sc1;
  EXPECT_TRUE(NewPairStreams(rv1, sc1));
  const int before = sent.load();
  EXPECT_TRUE(PumpUntil([&] { return sent.load() > before + 1000; }));  // still flooding meanwhile
  stop.store(true);
  flood.join();
  std::unique_ptr<TPoller> rv2, sc2;
  EXPECT_TRUE(NewPairStreams(rv2, sc2));
  EXPECT_LE(Server->UserCount(), 100);
}

struct TRefusedJoin {
  const char* Name;
  Integer MaxClientEntries;
  std::function<std::unique_ptr<TKoCmd>(const TGUID& Group)> Make;
};

void PrintTo(const TRefusedJoin& C, std::ostream* Os) { *Os << C.Name; }

class MediaServerRefusedJoins : public MediaServerBounds,
                                public ::testing::WithParamInterface<TRefusedJoin> {};

TEST_P(MediaServerRefusedJoins, LeaveNoGroupAndNoUser) {
  Server->SetMaxClientEntries(GetParam().MaxClientEntries);
  Start();
  TPoller p(Port, CreateGUID());
  ASSERT_EQ(p.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  ASSERT_TRUE(w.Send(CmdPacket(*GetParam().Make(CreateGUID()), CreateGUID())));
  Sync(w, p);
  EXPECT_EQ(Server->GroupCount(), 0);
  EXPECT_EQ(Server->UserCount(), 1);
  EXPECT_EQ(Server->ListEntryCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Join, MediaServerRefusedJoins,
    ::testing::Values(TRefusedJoin{"OnlyAnExistingGroup", 100,
                                   [](const TGUID& G) {
                                     auto c = Join(G);
                                     AddBool(*c, "OnlyExistingGroup", true);
                                     return c;
                                   }},
                      TRefusedJoin{"GroupDataOverItsBound", 100,
                                   [](const TGUID& G) {
                                     return Join(G, {{"USERDATA1", std::string(8192, 'x')}});
                                   }},
                      // The one user entry is the poller's, which holds a relay.
                      TRefusedJoin{"UserTableFull", 1, [](const TGUID& G) { return Join(G); }}),
    [](const ::testing::TestParamInfo<TRefusedJoin>& I) { return std::string(I.param.Name); });

TEST_F(MediaServerBounds, TheLastMemberToLeaveEndsTheGroup) {
  Start();
  const TGUID g = CreateGUID();
  TPoller a(Port, CreateGUID()), b(Port, CreateGUID());
  ASSERT_EQ(a.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(b.Poll("CDGET").Marker, "hmSN");
  // Not a member: the members hear of each other's joins and leaves, which a
  // sync would take for its own reply.
  TPoller quiet(Port, CreateGUID());
  ASSERT_EQ(quiet.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  ASSERT_TRUE(w.Send(Cat({CmdPacket(*Join(g), a.FMe), CmdPacket(*Join(g), b.FMe)})));
  Sync(w, quiet);
  EXPECT_EQ(Server->GroupCount(), 1);
  const auto leave = MakeCmd("KoS_GROUP_LEAVE", {{"GUIDGroup", GUIDToStringA(g)}});
  ASSERT_TRUE(w.Send(CmdPacket(*leave, a.FMe)));
  Sync(w, quiet);
  EXPECT_EQ(Server->GroupCount(), 1);
  ASSERT_TRUE(w.Send(CmdPacket(*leave, b.FMe)));
  Sync(w, quiet);
  EXPECT_EQ(Server->GroupCount(), 0);
  EXPECT_EQ(Server->ListEntryCount(), 0);
}

}  // namespace
}  // namespace kelvora::test
