// The media server's routing, system commands and buffer limits, driven by
// raw pollers and writers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {
namespace {

// Drives a running server from the outside: writer connections push packets and commands, poller
// connections collect what the server queued for their GUID, and a few tests call the server's own
// methods directly. A command goes in through a writer under a poller's GUID, and its answer is
// read from that poller's command channel. Routing happens on the server's threads, so the helpers
// follow a packet with a query on the same connection; once the answer is in, the packet has been
// dealt with and even "nothing arrived" is a sound result. A poll takes the queued entries away,
// so leftovers from one step would be counted in the next.
class MediaServerRoutingThreads : public MediaServerFixture {
protected:
  // Fixed GUIDs, so that expected texts and listing order are the same on each run. Tests that
  // need further groups use numbers outside this set, such as Guid(10) and Guid(11).
  const TGUID A = Guid(1), B = Guid(2), C = Guid(3), R1 = Guid(4), R2 = Guid(5), S = Guid(6), G = Guid(9);

  // With To left empty the packet names no addressee, and the server must find the receivers from
  // the sender's list or from Group.
  Bytes Video(const TGUID& From, const TGUID& To, const Bytes& Payload, const TGUID& Group = TGUID{}) {
    TPacketDesc s;
    s.From = From;
    s.To = To;
    s.Group = Group;
    return MakePacket(s, Payload);
  }
  // Sends a system command from U and waits until the reply reaches U's
  // command channel (every command here is answered or forwarded to U).
  std::vector<std::unique_ptr<TKoCmd>> Ask(TWriter& W, TPoller& U, const TKoCmd& Cmd, size_t Want = 1) {
    // The command carries U's GUID as its sender although it travels over W, which is why the
    // answer turns up at U's poller. Want is the number of entries to wait for: an accepted join
    // needs 2, the forwarded join and its result.
    EXPECT_TRUE(W.Send(CmdPacket(Cmd, U.FMe)));
    return AllCmds(U.PollUntilData("CDGET", Want));
  }
  // Sends a command that has no reply and makes sure it was handled: a
  // query whose answer comes after it on the same connection.
  void Tell(TWriter& W, TPoller& U, const TKoCmd& Cmd) {
    auto probe = MakeCmd("KoS_GET_GROUP_INFO", {{"GUIDGroup", GUIDToStringA(G)}});
    // Both packets go out in one send on one connection, so the server reaches the query only
    // after it is through with Cmd.
    EXPECT_TRUE(W.Send(Cat(
        {CmdPacket(Cmd, U.FMe), CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), U.FMe)})));
    auto got = AllCmds(U.PollUntilData("CDGET"));
    EXPECT_FALSE(got.empty());
  }
  // Pushes video and reports what the addressee's video poll brings.
  size_t Delivered(TWriter& W, TPoller& To, const Bytes& Packet, TPoller& Sync) {
    // Packet and query must use the same writer. Over two connections the answer could overtake
    // the packet, and a 0 would prove nothing.
    EXPECT_TRUE(W.Send(Packet));
    // The same writer then asks a question: once answered, the packet before
    // it has been routed.
    EXPECT_TRUE(W.Send(CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), Sync.FMe)));
    EXPECT_FALSE(AllCmds(Sync.PollUntilData("CDGET")).empty());
    // One poll without waiting is enough here, since the packet is already routed. The result
    // counts everything queued for To since its last poll, so earlier traffic must have been
    // collected first.
    return To.Poll("VDGET").Entries.size();
  }
};

// Walks B's accept list through its states: no list lets A in, adding C shuts A out, removing C
// shuts out both, and clearing with AllowAll opens it again.
TEST_F(MediaServerRoutingThreads, AcceptListGovernsWhoGetsThrough) {
  Start();
  TPoller bCmd(Port, B), bVid(Port, B);
  ASSERT_EQ(bCmd.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(bVid.Poll("VDGET").Marker, "hmSN");
  TWriter wa(Port), wc(Port), wb(Port);
  EXPECT_EQ(Delivered(wa, bVid, Video(A, B, Of("a1")), bCmd), 1u);
  Tell(wb, bCmd, *MakeCmd("KoS_ADD_RECV_USER", {{"GUIDUser", GUIDToStringA(C)}}));
  EXPECT_EQ(Delivered(wa, bVid, Video(A, B, Of("a2")), bCmd), 0u);
  EXPECT_EQ(Delivered(wc, bVid, Video(C, B, Of("c1")), bCmd), 1u);
  Tell(wb, bCmd, *MakeCmd("KoS_DEL_RECV_USER", {{"GUIDUser", GUIDToStringA(C)}}));
  bool isNew;
  // Removing the last entry does not fall back to accepting everybody: the mask is now "nothing",
  // so c2 is refused although a1 got through before there was a list.
  EXPECT_EQ(Server->GetRecvGUID(B, isNew).Mask, KO_MASK_NOTHING);
  EXPECT_EQ(Delivered(wc, bVid, Video(C, B, Of("c2")), bCmd), 0u);
  auto all = MakeCmd("KoS_DEL_RECV_ALL");
  AddInt(*all, "AllowAll", 1);
  Tell(wb, bCmd, *all);
  EXPECT_EQ(Delivered(wa, bVid, Video(A, B, Of("a3")), bCmd), 1u);
}

// A connection whose reader is still busy with its chunk (here inside the
// data event) holds no lock the port's other connections need: another
// sender's packet is routed and polled meanwhile.
TEST_F(MediaServerRoutingThreads, ABusyConnectionDoesNotHoldUpTheOthers) {
  Start();
  TPoller bVid(Port, B);
  ASSERT_EQ(bVid.Poll("VDGET").Marker, "hmSN");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;  // guarded by m
  std::atomic<bool> inside{false}, left{false};
  // Runs on the connection's reading side and blocks there for packets from C alone. The 20 second
  // bound lets the handler end even if the test never releases it.
  Server->OnDataRead = [&](TObject*, TKoSessionKey, Word, TStream*, TKoSocket, const TGUID& From,
                           const TGUID&, const TGUID&) {
    if (!(From == C)) return;
    inside = true;
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    left = true;
  };
  TWriter wc(Port), wa(Port);
  ASSERT_TRUE(wc.Send(Video(C, B, Of("from c"))));
  // A may send only once C's handler is known to be blocked; otherwise A's packet could slip
  // through before there was anything to wait behind.
  ASSERT_TRUE(SpinUntil([&] { return inside.load(); }));
  ASSERT_TRUE(wa.Send(Video(A, B, Of("from a while c is busy"))));
  const Bytes want = Of("from a while c is busy");
  bool got = false;
  PumpUntil([&] {
    // C's own packet may also show up in these polls, so the payload is searched for instead of
    // counting entries, and a hit is remembered because the next poll no longer returns that
    // entry.
    for (const TEntry& e : bVid.Poll("VDGET").Entries)
      got = got || std::search(e.Data.begin(), e.Data.end(), want.begin(), want.end()) != e.Data.end();
    return got;
  });
  EXPECT_TRUE(got);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  // The handler uses this test's locals: it must be done with them first.
  EXPECT_TRUE(SpinUntil([&] { return left.load(); }));
  Server->OnDataRead = nullptr;
}

// The list belongs to S, since the commands are sent under S's GUID. S puts itself on it as well,
// so only the server's own rule keeps the frame from coming back.
TEST_F(MediaServerRoutingThreads, SenderListFansOutButNotBackToTheSender) {
  Start();
  TPoller sCmd(Port, S), sVid(Port, S), r1(Port, R1), r2(Port, R2);
  ASSERT_EQ(sCmd.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(sVid.Poll("VDGET").Marker, "hmSN");
  ASSERT_EQ(r1.Poll("VDGET").Marker, "hmSN");
  ASSERT_EQ(r2.Poll("VDGET").Marker, "hmSN");
  TWriter w(Port);
  Tell(w, sCmd, *MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(R1)}}));
  Tell(w, sCmd, *MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(R2)}}));
  Tell(w, sCmd, *MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(S)}}));
  const Bytes p = Video(S, TGUID{}, Of("frame"));
  EXPECT_EQ(Delivered(w, r1, p, sCmd), 1u);
  auto got2 = r2.PollUntilData("VDGET");
  ASSERT_EQ(got2.size(), 1u);
  // The packet left with an empty To; each copy is addressed to the receiver it is queued for.
  EXPECT_EQ(KoPackGUIDTo(got2[0].Pack), R2);
  EXPECT_EQ(sVid.Poll("VDGET").Entries.size(), 0u);
}

TEST_F(MediaServerRoutingThreads, GroupJoinPasswordsAndInfo) {
  std::atomic<Int64> now{5000};
  // The server's clock is replaced before the start and moves only when the test moves it, so the
  // delay of a refusal can be passed without real waiting. It is atomic because server threads may
  // read it.
  Server->SetTickSource([&now] { return now.load(); });
  Start();
  TPoller u1(Port, A), u2(Port, B);
  ASSERT_EQ(u1.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(u2.Poll("CDGET").Marker, "hmSN");
  TWriter w1(Port), w2(Port);
  // The first join creates the group, so its sender becomes the owner and its password and
  // USERDATA1 become the group's.
  auto join1 =
      MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}, {"Password", "pw"}, {"USERDATA1", "Room"}});
  auto got = Ask(w1, u1, *join1, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Cmd(), "KoS_GROUP_JOIN");
  EXPECT_EQ(got[1]->Cmd(), "KoS_RESULT_GROUP_JOIN");
  EXPECT_TRUE(got[1]->GetAsBooleanSafe("Access", false));
  EXPECT_EQ(got[1]->ParamByName("Error"), nullptr);

  // Wrong password: held back until the clock passes the delay.
  auto bad = MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}, {"Password", "nope"}});
  // Sent without Ask, which would wait for an answer that cannot come while the clock stands
  // still.
  ASSERT_TRUE(w2.Send(CmdPacket(*bad, B)));
  // Real time for the server to take up the command at clock 5000. Were the clock moved first, the
  // delay would count from the later time and the refusal would stay held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(u2.Poll("CDGET").Entries.empty());
  now.fetch_add(KO_JOIN_DENY_DELAY_MS);
  got = AllCmds(u2.PollUntilData("CDGET"));
  ASSERT_EQ(got.size(), 1u);
  // The fallback is the opposite of what is expected, so an answer without the parameter fails the
  // check.
  EXPECT_FALSE(got[0]->GetAsBooleanSafe("Access", true));
  EXPECT_EQ(got[0]->GetAsIntegerSafe("Error", 0), 2);

  auto good = MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}, {"Password", "pw"}});
  got = Ask(w2, u2, *good, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1]->GetAsBooleanSafe("Access", false));
  auto u1got = AllCmds(u1.PollUntilData("CDGET"));
  // Exactly one entry: B's accepted join is forwarded, while the refused one before it left
  // nothing in A's channel.
  ASSERT_EQ(u1got.size(), 1u);
  EXPECT_EQ(u1got[0]->Cmd(), "KoS_GROUP_JOIN");  // U1 hears U2's join

  got = Ask(w2, u2, *MakeCmd("KoS_GET_GROUP_INFO", {{"GUIDGroup", GUIDToStringA(G)}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetAsStringSafe("Owner"), GUIDToStringA(A));
  EXPECT_EQ(got[0]->GetAsStringSafe("USERDATA1"), "Room");
  EXPECT_EQ(got[0]->GetParamCount(), 3);

  // Group traffic reaches the other member.
  TPoller v1(Port, A);
  ASSERT_EQ(v1.Poll("VDGET").Marker, "hmSN");
  ASSERT_TRUE(w2.Send(Video(B, TGUID{}, Of("to the group"), G)));
  auto vid = v1.PollUntilData("VDGET");
  ASSERT_EQ(vid.size(), 1u);
  // As with a sender list, the copy is addressed to the member it is for, but it keeps the group
  // it was sent to.
  EXPECT_EQ(KoPackGUIDTo(vid[0].Pack), A);
  EXPECT_EQ(KoPackGUIDGroup(vid[0].Pack), G);
}

TEST_F(MediaServerRoutingThreads, PacketToAGroupBeforeItsCreatorJoinsLeavesThePasswordInForce) {
  Start();
  TPoller u1(Port, A), u2(Port, B);
  ASSERT_EQ(u1.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(u2.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  TKoHeaderPack pack{};
  Integer err = 0;
  const Bytes p = Video(C, TGUID{}, Of("early"), G);
  TMemoryStream m;
  m.WriteBuffer(p.data(), static_cast<Int64>(p.size()));
  pack.GUIDFrom = C;
  pack.GUIDGroup = G;
  // Called directly, without a connection, so err and the group count can be checked as soon as
  // the call returns. The flags tell which GUIDs the packet carries: sender and group, no
  // addressee.
  Server->ReadData(&m, 5, pack, KO_DATA_VIDEO | KO_FLAG_GUID_FROM | KO_FLAG_GUID_GROUP, 19 + 32, err);
  EXPECT_EQ(err, 2);
  EXPECT_EQ(Server->GroupCount(), 0);  // routing made no group
  auto join1 = MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}, {"Password", "secret"}});
  auto got = Ask(w, u1, *join1, 2);
  ASSERT_EQ(got.size(), 2u);
  bool isNew;
  // The group exists by now, so this lookup returns the entry the join made. Had the early packet
  // made one, A would have joined a group with no owner and no password instead of founding it.
  TKoMediaServerGroupItem g = Server->GetGroupGUID(G, isNew);
  ASSERT_TRUE(g.Password);
  EXPECT_EQ(*g.Password, "secret");
  ASSERT_TRUE(g.Owner);
  EXPECT_EQ(*g.Owner, A);
}

TEST_F(MediaServerRoutingThreads, GroupLimitAndLeaveMakeNoGroup) {
  // Set before the start, because changing the limit restarts ports that are active.
  Server->SetMaxGroupCount(1);
  Start();
  TPoller u1(Port, A);
  ASSERT_EQ(u1.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  ASSERT_EQ(Ask(w, u1, *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}}), 2).size(), 2u);
  // The table is full with one group, so the answer is a single refusal with Error 1; no join is
  // forwarded, hence one entry where an accepted join gives two.
  auto got = Ask(w, u1, *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(Guid(10))}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetAsIntegerSafe("Error", 0), 1);
  Tell(w, u1, *MakeCmd("KoS_GROUP_LEAVE", {{"GUIDGroup", GUIDToStringA(Guid(11))}}));
  EXPECT_EQ(Server->GroupCount(), 1);
}

TEST_F(MediaServerRoutingThreads, ListingsAndOnlineFilter) {
  Server->SetCmdOptions({kocpUseSystemCmd, kocpCmdAllOnline, kocpCmdAllUsers, kocpCmdAllGroups});
  Start();
  TPoller a(Port, A), b(Port, B), c(Port, C);
  for (TPoller* p : {&a, &b, &c}) ASSERT_EQ(p->Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  // Online means having sent this command, not merely polling: A and C are online, while B polls
  // just the same and is not listed.
  Tell(w, a, *MakeCmd("KoS_RECV_CONNECT"));
  Tell(w, c, *MakeCmd("KoS_RECV_CONNECT"));
  for (TPoller* p : {&a, &b})
    ASSERT_EQ(Ask(w, *p, *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}}), 2).size(), 2u);
  a.PollUntilData("CDGET", 1, std::chrono::milliseconds(300));  // B's join forwarded to A

  auto got = Ask(w, b, *MakeCmd("KoS_GET_ALL_ONLINE"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetAsIntegerSafe("GUIDCount", -1), 2);
  EXPECT_EQ(got[0]->GetAsStringSafe("GUIDUser1"), GUIDToStringA(A));  // byte order
  EXPECT_EQ(got[0]->GetAsStringSafe("GUIDUser2"), GUIDToStringA(C));

  got = Ask(w, b, *MakeCmd("KoS_LIST_USER_GROUP_ONLINE", {{"GUIDGroup", GUIDToStringA(G)}}));
  ASSERT_EQ(got.size(), 1u);
  // The members are A and B, and C is online but no member, so the overlap is A alone.
  EXPECT_EQ(got[0]->GetAsIntegerSafe("USER_COUNT", -1), 1);
  EXPECT_EQ(got[0]->GetAsStringSafe("GUID1"), GUIDToStringA(A));
  got = Ask(w, b, *MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", GUIDToStringA(G)}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetAsIntegerSafe("USER_COUNT", -1), 2);

  Server->SetCmdOptions({kocpUseSystemCmd});
  // Without the option the query is not consumed: routed like any packet (to nobody).
  ASSERT_TRUE(w.Send(CmdPacket(*MakeCmd("KoS_GET_ALL_ONLINE"), B)));
  // Answers come in the order of the queries on a connection, so finding this result first shows
  // that the query before it got none.
  got = Ask(w, b, *MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Cmd(), "KoS_RESULT_LIST_USER_GROUP");
}

TEST_F(MediaServerRoutingThreads, LongListingGoesAsSeveralRepliesEachWithItsCount) {
  Server->SetCmdOptions({kocpUseSystemCmd, kocpCmdAllUsers});
  Start();
  TPoller a(Port, A);
  ASSERT_EQ(a.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  auto many = MakeCmd("KoS_ADD_RECV_USERS");
  // The claimed count is far above the 250 names that follow; the server must stop at the
  // parameters it finds rather than loop to the claim.
  AddInt(*many, "GUIDCount", 2147483647);  // bounded by the parameters present
  for (int i = 1; i <= 250; ++i) {
    TKoCmdParamItem* p = many->Params()->Add();
    p->SetName("GUIDUser" + std::to_string(i));
    p->SetParamType(koptString);
    p->SetString(GUIDToStringA(Guid(static_cast<uint8_t>(i))));
  }
  Tell(w, a, *many);
  bool isNew;
  EXPECT_EQ(Server->GetRecvGUID(A, isNew).Receivers.Count, 250);
  // 300 user entries: one is A; make 299 more through the public API.
  for (int i = 0; i < 299; ++i) {
    TGUID g{};
    g.D1 = 0x80000000u + static_cast<uint32_t>(i);
    // Looking up an unknown GUID creates its entry. The 250 names added above are only in A's
    // receiver list and are not users themselves, so the total is 1 + 299 = 300.
    Server->GetRecvGUID(g, isNew);
  }
  auto got = Ask(w, a, *MakeCmd("KoS_GET_ALL_USERS"), 2);
  ASSERT_EQ(got.size(), 2u);
  // A reply holds at most 255 parameters, one of them GUIDCount, which leaves 254 users. The 300
  // entries therefore split into 254 and 46, each reply stating its own share.
  EXPECT_EQ(got[0]->GetAsIntegerSafe("GUIDCount", 0), 254);
  EXPECT_EQ(got[0]->GetParamCount(), 255);
  EXPECT_EQ(got[1]->GetAsIntegerSafe("GUIDCount", 0), 300 - 254);
}

TEST_F(MediaServerRoutingThreads, BadGuidTextFailsOnlyThatCommand) {
  Start();
  TPoller a(Port, A);
  ASSERT_EQ(a.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  // Both malformed commands precede the valid one on the same connection, so its answer also shows
  // that the connection survived them.
  ASSERT_TRUE(w.Send(CmdPacket(*MakeCmd("KoS_ADD_RECV_USER", {{"GUIDUser", "{not a guid}"}}), A)));
  ASSERT_TRUE(w.Send(CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", "zzz"}}), A)));
  auto got = Ask(w, a, *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}}), 2);
  ASSERT_EQ(got.size(), 2u);  // the server still answers
  bool isNew;
  EXPECT_EQ(Server->GetRecvGUID(A, isNew).Receivers.Count, 0);
  EXPECT_EQ(Server->GroupCount(), 1);
}

TEST_F(MediaServerRoutingThreads, BufferLimitsWithHysteresis) {
  // Filled by events that are delivered while the test pumps, so no lock is needed, but nothing
  // shows up here without PumpUntil or CheckSynchronize.
  std::vector<TKoBufferInfo> notes;
  std::vector<bool> limit;
  Server->OnLimitBuffer = [&](TObject*, const TGUID& g, Word t, Integer size, Integer max, TKoKindLimit k) {
    notes.push_back({g, t, size, max, k});
    // Kept in step with notes: limit[i] tells whether notes[i] came from OnLimitBuffer (true) or
    // OnNotLimitBuffer (false).
    limit.push_back(true);
  };
  Server->OnNotLimitBuffer = [&](TObject*, const TGUID& g, Word t, Integer size, Integer max,
                                 TKoKindLimit k) {
    notes.push_back({g, t, size, max, k});
    limit.push_back(false);
  };
  Start();
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("VDGET").Marker, "hmSN");
  // Queues a packet with n payload bytes for B and returns err, whose lowest bit is set while B's
  // buffer is over the warning mark.
  auto push = [&](size_t n) {
    TKoHeaderPack pack{};
    pack.GUIDFrom = A;
    pack.GUIDTo = B;
    const Bytes p = Video(A, B, Pattern(n));
    TMemoryStream m;
    m.WriteBuffer(p.data(), static_cast<Int64>(p.size()));
    Integer err = 0;
    Server->ReadData(&m, 5, pack, KO_DATA_VIDEO | KO_FLAG_GUID_FROM | KO_FLAG_GUID_TO, 19 + 32, err);
    return err;
  };
  // Between a quarter and a half of 819200 with the mark clear: nothing.
  for (int i = 0; i < 3; ++i) push(100000);
  // The size is checked before the packet is added: this write finds about 300000 bytes, between
  // 204800 and 409600, and so changes nothing.
  push(1000);
  CheckSynchronize(50);
  EXPECT_TRUE(notes.empty());
  // The write that finds more than 409600 warns, once.
  push(100000);
  push(100000);
  // The two writes before this one found about 301000 and 401000 bytes, still under 409600. This
  // one finds about 501000 and warns; the next is over the mark too but raises no second event.
  EXPECT_EQ(push(1000) & 1, 1);
  push(1000);
  ASSERT_TRUE(PumpUntil([&] { return notes.size() == 1; }));
  CheckSynchronize(50);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_TRUE(limit[0]);
  EXPECT_EQ(notes[0].MaxSize, 409600);
  EXPECT_EQ(notes[0].KindLimit, komklWarrning);
  // Drained by a poll: the next write finds 204800 or less and says so.
  b.Poll("VDGET");
  EXPECT_EQ(push(1000) & 1, 0);
  ASSERT_TRUE(PumpUntil([&] { return notes.size() == 2; }));
  EXPECT_FALSE(limit[1]);
  EXPECT_EQ(notes[1].MaxSize, 204800);
  // Past the whole limit: trimmed to three quarters of it and told.
  for (int i = 0; i < 9; ++i) push(100000);
  // The buffer held about 1000 bytes before the nine large writes, so the ninth found about
  // 801000, still under 819200. This write finds about 901000 and triggers the trimming.
  push(1000);
  ASSERT_TRUE(PumpUntil([&] {
    // Searched by kind, because refilling the buffer passes 409600 again and puts another warning
    // ahead of this note.
    for (const auto& n : notes)
      if (n.KindLimit == komklClearBuffer) return true;
    return false;
  }));
  const auto& cleared = notes.back();
  EXPECT_EQ(cleared.KindLimit, komklClearBuffer);
  EXPECT_GT(cleared.BufferSize, 0);
  // Three quarters of 819200 is 614400; together with the check above, the buffer is cut down but
  // not emptied.
  EXPECT_LE(cleared.BufferSize, 819200 * 3 / 4);
  EXPECT_EQ(cleared.MaxSize, 819200);
  EXPECT_EQ(cleared.nGUID, B);
}

TEST_F(MediaServerRoutingThreads, HttpRestartForgetsTablesUdpStopKeepsThem) {
  ASSERT_NE(StartWithDatagrams(), 0);
  TPoller a(Port, A);
  ASSERT_EQ(a.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  ASSERT_EQ(Ask(w, a, *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}}), 2).size(), 2u);
  // The tables hang on the HTTP port: with datagrams off, the group and the user remain.
  Server->SetUDPActive(false);
  EXPECT_EQ(Server->GroupCount(), 1);
  EXPECT_EQ(Server->UserCount(), 1);
  const TKoSessionKey key = Server->GetSessionKey();
  Server->SetHTTPActive(false);
  // Cleared so that the count from the first start cannot be taken for the second one.
  Started.store(0);
  Start();
  // Switching the port off and on opens a new session, unlike a requested restart, which keeps the
  // key.
  EXPECT_EQ(Server->GetSessionKey(), key + 1);
  EXPECT_EQ(Server->GroupCount(), 0);
  EXPECT_EQ(Server->UserCount(), 0);
  EXPECT_EQ(Server->ReceiverListCount(), 0);
}

TEST_F(MediaServerRoutingThreads, RandomGuidFloodIsContained) {
  Server->SetMaxClientEntries(1000);
  Start();
  TWriter w(Port);
  // Packets to random users, and system commands from random users.
  SendInChunks(w, 3000, [&](int) {
    // One fresh GUID is both addressee and command sender, so 3000 rounds bring 3000 different
    // users against a limit of 1000.
    const TGUID r = CreateGUID();
    return Cat({Video(A, r, Of("x")), CmdPacket(*MakeCmd("KoS_RECV_CONNECT"), r)});
  });
  TPoller a(Port, A);
  ASSERT_TRUE(PumpUntil([&] { return Server->UserCount() >= 1000; }));
  // The table stops exactly at the limit instead of growing with the flood.
  EXPECT_EQ(Server->UserCount(), 1000);
  // A real poller still gets in: a flood entry without a relay makes room.
  EXPECT_TRUE(a.Poll("CDGET").Ok);
}

TEST_F(MediaServerRoutingThreads, DumpKeepsEveryChunkBehindItsMark) {
  // Switched on before the start so that the very first chunk is recorded.
  Server->SetUseDumpMemory(true);
  Start();
  TPoller a(Port, A);
  ASSERT_EQ(a.Poll("CDGET").Marker, "hmSN");
  // The dump is written while the server reads, so the size is waited for; the exact check after
  // it catches anything recorded beyond the one poll.
  ASSERT_TRUE(PumpUntil([&] { return Server->DumpSize() >= 28; }));
  EXPECT_EQ(Server->DumpSize(), 28);
  Server->ClearDump();
  EXPECT_EQ(Server->DumpSize(), 0);
  Server->SetUseDumpMemory(false);
  // Failure is reported by the return value; the directory in this path does not exist.
  EXPECT_FALSE(Server->SaveDump("/nonexistent/x"));
}

}  // namespace
}  // namespace kelvora::test
