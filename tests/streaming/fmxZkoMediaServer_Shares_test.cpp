// What one peer may take of the media server and what a paused sender gets
// back: the lists' budget has a share per address, so one peer's floods of
// lists leave a streaming sender its list and a new sender room for its own;
// what datagrams claim (their source address, a GUID) is one peer, in the
// lists' budget and in a relay buffer's trim; a flood of restart requests
// restarts the server once; and a sender that paused streams to its
// receivers again however the server forgot its list. Driven by raw pollers
// and writers on loopback, each peer on its own address (datagrams from any
// address they claim), and by the real sender component.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "foundation/fmxZkoType_Threads.h"
#include "stream_support.h"
#include "streaming/fmxZkoMediaServer.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora::test {
namespace {

constexpr const char* kAttacker = "127.0.0.2";

Bytes FrameFrom(const TGUID& From, int N) {
  TPacketDesc s;
  s.From = From;
  return MakePacket(s, Of("frame " + std::to_string(N)));
}

Bytes AddSenderUser(const TGUID& From, const TGUID& Receiver) {
  return CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(Receiver)}}), From);
}

size_t FramesFrom(const std::vector<TEntry>& Es, const TGUID& From) {
  size_t n = 0;
  for (const TEntry& e : Es) n += KoPackGUIDFrom(e.Pack) == From ? 1 : 0;
  return n;
}

// A sender pushing to the server on Port as From, started, that names its
// receiver To with AddDefaultReceiver.
std::unique_ptr<TKoCamSender, TSenderFree> SenderWithDefaultReceiver(Word Port, const TGUID& From,
                                                                     const TGUID& To) {
  std::unique_ptr<TKoCamSender, TSenderFree> s(new TKoCamSender(nullptr));
  s->SetProtocol(kopTCP);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(Port);
  s->SetUseGUID(true);
  s->SetGUIDFrom(GUIDToStringA(From));
  s->SetActive(true);
  s->AddDefaultReceiver(To);
  return s;
}

// Everything W sent before is handled once P's query on the same connection
// is answered.
void Sync(TWriter& W, TPoller& P) {
  ASSERT_TRUE(W.Send(CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), P.FMe)));
  ASSERT_FALSE(AllCmds(P.PollUntilData("CDGET")).empty());
}

// Sends ten frames from Sender on W and counts those R receives.
size_t TenFramesThrough(TWriter& W, const TGUID& Sender, TPoller& R) {
  Bytes frames;
  for (int i = 0; i < 10; ++i) {
    const Bytes f = FrameFrom(Sender, i);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  if (!W.Send(frames)) return 0;
  return FramesFrom(R.PollUntilData("VDGET", 10, std::chrono::seconds(5)), Sender);
}

// ---- the lists' share per address ----

struct TListAttack {
  const char* Name;
  int Pollers;  // GUIDs of the attacker that poll once (and so hold a relay)
  int Count;
  std::function<Bytes(const TGUID& From)> Packet;
};

void PrintTo(const TListAttack& A, std::ostream* Os) { *Os << A.Name; }

Bytes AcceptEntries(const TGUID& From, int Count) {
  auto many = MakeCmd("KoS_ADD_RECV_USERS");
  AddInt(*many, "GUIDCount", Count);
  for (int i = 1; i <= Count; ++i)
    AddStrings(*many, {{"GUIDUser" + std::to_string(i), GUIDToStringA(CreateGUID())}});
  return CmdPacket(*many, From);
}

Bytes ManyAcceptEntries(const TGUID& From) { return AcceptEntries(From, 254); }

Bytes OneReceiverEntry(const TGUID& From) { return AddSenderUser(From, CreateGUID()); }

Bytes JoinANewGroup(const TGUID& From) {
  return CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(CreateGUID())}}), From);
}

class MediaServerListShares : public MediaServerFixture, public ::testing::WithParamInterface<TListAttack> {};

// A peer fills the lists from one address: it holds its share and no more,
// the push-only sender that streams keeps its receiver list, and a new
// sender still lists its receiver.
TEST_P(MediaServerListShares, OnePeerHoldsItsShareAndStreamingSendersKeepTheirLists) {
  const TListAttack& a = GetParam();
  Server->SetMaxListEntries(600);
  // The stream's connections wait out the flood however long it takes.
  LetConnectionsIdle(Server);
  Start();
  const size_t share = 600 * static_cast<size_t>(Server->AddressListShare()) / 100;

  TPoller r1(Port, CreateGUID(), "127.0.0.3");
  ASSERT_EQ(r1.Poll("VDGET").Marker, "hmSN");
  const TGUID s1 = CreateGUID();
  TWriter w1(Port, "127.0.0.4");
  ASSERT_TRUE(w1.Send(AddSenderUser(s1, r1.FMe)));
  ASSERT_GE(TenFramesThrough(w1, s1, r1), 8u);

  std::vector<std::unique_ptr<TPoller>> holders;
  for (int i = 0; i < a.Pollers; ++i) {
    holders.push_back(std::make_unique<TPoller>(Port, CreateGUID(), kAttacker));
    ASSERT_EQ(holders.back()->Poll("CDGET").Marker, "hmSN");
  }
  TPoller sync(Port, CreateGUID(), kAttacker);
  ASSERT_EQ(sync.Poll("CDGET").Marker, "hmSN");
  // The sender sent a frame a moment before the flood.
  ASSERT_TRUE(w1.Send(FrameFrom(s1, 100)));
  TWriter flood(Port, kAttacker);
  SendInChunks(flood, a.Count, [&](int I) {
    return a.Packet(holders.empty() ? CreateGUID() : holders[static_cast<size_t>(I) % holders.size()]->FMe);
  });
  Sync(flood, sync);

  EXPECT_LE(Server->ListEntryCount(), static_cast<Integer>(share + 1))
      << "the peer holds more than its share";
  EXPECT_GT(Server->ListRefusals(), 0);
  r1.PollUntilData("VDGET");  // the frame sent before the flood
  EXPECT_GE(TenFramesThrough(w1, s1, r1), 8u) << "the streaming sender lost its list";

  TPoller r2(Port, CreateGUID(), "127.0.0.5");
  ASSERT_EQ(r2.Poll("VDGET").Marker, "hmSN");
  const TGUID s2 = CreateGUID();
  TWriter w2(Port, "127.0.0.6");
  ASSERT_TRUE(w2.Send(AddSenderUser(s2, r2.FMe)));
  EXPECT_GE(TenFramesThrough(w2, s2, r2), 8u) << "the new sender got no list";
}

INSTANTIATE_TEST_SUITE_P(
    Attack, MediaServerListShares,
    ::testing::Values(TListAttack{"AcceptListsOfPollingGUIDs", 16, 48, ManyAcceptEntries},
                      TListAttack{"ReceiverListsOfMadeUpGUIDs", 0, 2000, OneReceiverEntry},
                      TListAttack{"GroupJoinsOfMadeUpGUIDs", 0, 1000, JoinANewGroup}),
    [](const ::testing::TestParamInfo<TListAttack>& I) { return std::string(I.param.Name); });

// Clients idle for ClientIdleTime still make room when the lists are full.
TEST_F(MediaServerFixture, IdleClientsMakeRoomInFullLists) {
  Server->SetMaxListEntries(100);
  Server->SetAddressListShare(100);
  Server->SetClientIdleTime(300);
  Start();
  TPoller sync(Port, CreateGUID());
  ASSERT_EQ(sync.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port);
  SendInChunks(w, 100, [](int) { return OneReceiverEntry(CreateGUID()); });
  Sync(w, sync);
  ASSERT_EQ(Server->ListEntryCount(), 100);
  const Int64 filled = KoxGetTickCount();
  ASSERT_TRUE(PumpUntil([&] { return KoxGetTickCount() - filled > 400; }));
  // The sweeper may have dropped them already; either way a new list fits.
  TPoller r(Port, CreateGUID());
  ASSERT_EQ(r.Poll("VDGET").Marker, "hmSN");
  const TGUID s = CreateGUID();
  ASSERT_TRUE(w.Send(AddSenderUser(s, r.FMe)));
  EXPECT_GE(TenFramesThrough(w, s, r), 8u);
}

// ---- what datagrams claim ----

std::string Loopback(int Host) { return "127.0.0." + std::to_string(Host); }

// Sends datagrams from the loopback addresses they claim, a burst at a time,
// each burst routed before the next goes: a marker to Probe (polling video)
// sent after it through the same port arrives only then. A full port drops
// datagrams: a marker is sent again until it comes.
class TForger {
public:
  TForger(Word UdpPort, TPoller& Probe) : FPort(UdpPort), FProbe(Probe) {}
  ~TForger() { Settle(); }
  void Send(const std::string& From, const Bytes& Datagram) {
    std::unique_ptr<TDatagramTo>& to = FFrom[From];
    if (!to) to = std::make_unique<TDatagramTo>(FPort, From.c_str());
    EXPECT_TRUE(to->Send(Datagram)) << "from " << From;
    if (++FInBurst == 10) Settle();
  }
  void Settle() {
    if (FInBurst == 0) return;
    FInBurst = 0;
    TPacketDesc d;
    d.From = CreateGUID();
    d.To = FProbe.FMe;
    const Bytes marker = MakePacket(d, Of("burst " + std::to_string(++FBursts)));
    const TDatagramTo to(FPort);
    bool came = false;
    EXPECT_TRUE(PumpUntil([&] {
      (void)to.Send(marker);
      for (const TEntry& e : FProbe.Poll("VDGET").Entries) came = came || e.Data == marker;
      return came;
    })) << "the datagram port routes no more";
  }

private:
  Word FPort;
  TPoller& FProbe;
  std::map<std::string, std::unique_ptr<TDatagramTo>> FFrom;
  int FInBurst = 0;
  int FBursts = 0;
};

struct TForgedLists {
  const char* Name;
  int Addresses;  // the source addresses claimed, 127.0.0.20 on (0: the streaming sender's own)
  int PerAddress;
  bool NamesSender;  // the datagrams name the streaming sender's GUID, not made-up ones
  std::function<Bytes(const TGUID& From)> Packet;
};

void PrintTo(const TForgedLists& F, std::ostream* Os) { *Os << F.Name; }

class MediaServerForgedLists : public MediaServerFixture,
                               public ::testing::WithParamInterface<TForgedLists> {};

// List adds that come as datagrams hold one share of the budget together,
// whatever source addresses and GUIDs they claim: a streaming sender keeps
// its list and its address all of its share, and a new sender naming its
// receiver with AddDefaultReceiver streams to it.
TEST_P(MediaServerForgedLists, DatagramsHoldOneShareWhateverTheyClaim) {
  const TForgedLists& f = GetParam();
  Server->SetMaxListEntries(600);
  // The streams' connections wait out the flood however long it takes.
  LetConnectionsIdle(Server);
  const Word udp = StartWithDatagrams();
  ASSERT_NE(udp, 0);
  const size_t share = 600 * static_cast<size_t>(Server->AddressListShare()) / 100;

  const char* senderAddress = "127.0.0.4";
  TPoller r1(Port, CreateGUID(), "127.0.0.3");
  ASSERT_EQ(r1.Poll("VDGET").Marker, "hmSN");
  const TGUID s1 = CreateGUID();
  TWriter w1(Port, senderAddress);
  ASSERT_TRUE(w1.Send(AddSenderUser(s1, r1.FMe)));
  ASSERT_GE(TenFramesThrough(w1, s1, r1), 8u);

  TPoller probe(Port, CreateGUID(), "127.0.0.7");
  ASSERT_EQ(probe.Poll("VDGET").Marker, "hmSN");
  {
    TForger forger(udp, probe);
    for (int a = 0; a < std::max(f.Addresses, 1); ++a)
      for (int i = 0; i < f.PerAddress; ++i)
        forger.Send(f.Addresses == 0 ? std::string(senderAddress) : Loopback(20 + a),
                    f.Packet(f.NamesSender ? s1 : CreateGUID()));
  }
  EXPECT_GT(Server->ListRefusals(), 0) << "the datagrams did not reach their share";
  EXPECT_LE(Server->ListEntryCount(), static_cast<Integer>(share + 1))
      << "datagrams hold more than one share";

  // The streaming sender keeps its list, and its address the whole of its
  // share.
  EXPECT_GE(TenFramesThrough(w1, s1, r1), 8u) << "the streaming sender lost its list";
  const Int64 refused = Server->ListRefusals();
  TPoller sync(Port, CreateGUID(), "127.0.0.8");
  ASSERT_EQ(sync.Poll("CDGET").Marker, "hmSN");
  SendInChunks(w1, static_cast<int>(share) - 1, [&](int) { return AddSenderUser(s1, CreateGUID()); });
  Sync(w1, sync);
  EXPECT_EQ(Server->ListRefusals(), refused) << "the sender's address lost list room to datagrams";

  // A new sender names its receiver with AddDefaultReceiver and streams.
  const TGUID rGUID = CreateGUID(), sGUID = CreateGUID();
  TPoller r2(Port, rGUID, "127.0.0.5");
  ASSERT_EQ(r2.Poll("VDGET").Marker, "hmSN");
  std::unique_ptr<TKoCamSender, TSenderFree> s = SenderWithDefaultReceiver(Port, sGUID, rGUID);
  TMemoryStream frame;
  frame.WriteBuffer("jpeg-ish", 8);
  size_t got = 0;
  EXPECT_TRUE(PumpUntil(
      [&] {
        frame.SetPosition(0);
        s->SendVideoStream(0, Byte(koetJPEG), &frame, 0);
        got += FramesFrom(r2.Poll("VDGET").Entries, sGUID);
        return got >= 10;
      },
      std::chrono::seconds(15)))
      << got << " frames reached the new sender's receiver";
  s->SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Claims, MediaServerForgedLists,
                         ::testing::Values(
                             // 20 addresses with a share each would take twice the budget.
                             TForgedLists{"AcceptListsFrom20Addresses", 20, 1, false, ManyAcceptEntries},
                             TForgedLists{"ReceiverListsFrom20Addresses", 20, 4, false, OneReceiverEntry},
                             TForgedLists{"GroupJoinsFrom20Addresses", 20, 3, false, JoinANewGroup},
                             // Under the streaming sender's own address, or naming its GUID (into
                             // the very list its address is charged for).
                             TForgedLists{"AcceptListsUnderTheSendersAddress", 0, 8, false,
                                          [](const TGUID& From) { return AcceptEntries(From, 16); }},
                             TForgedLists{"ReceiverEntriesNamingTheSender", 20, 4, true, OneReceiverEntry}),
                         [](const ::testing::TestParamInfo<TForgedLists>& I) {
                           return std::string(I.param.Name);
                         });

class MediaServerForgedFlood : public MediaServerFixture, public ::testing::WithParamInterface<int> {};

// A stream's frames wait in its receiver's buffer while datagrams from
// forged addresses, PerAddress from each, fill it well past its limit: the
// trims take from the datagrams, which weigh as one holder, and the stream
// keeps every frame.
TEST_P(MediaServerForgedFlood, TheTcpStreamKeepsItsFramesThroughATrim) {
  const int perAddress = GetParam();
  constexpr Int64 kLimit = 64 * 1024;
  constexpr int kFrames = 5;
  // Neither relay ends by itself, nor a connection for its silence, while
  // the test waits on a slow machine.
  Server->SetTickSource([] { return Int64{1000}; });
  LetConnectionsIdle(Server);
  Server->BufferOptions()->SetVideoBufferSize(static_cast<Cardinal>(kLimit));
  int trims = 0;
  Server->OnLimitBuffer = [&](TObject*, const TGUID&, Word, Integer, Integer, TKoKindLimit Kind) {
    trims += Kind == komklClearBuffer ? 1 : 0;
  };
  const Word udp = StartWithDatagrams();
  ASSERT_NE(udp, 0);
  TPoller r(Port, CreateGUID(), "127.0.0.3");
  ASSERT_EQ(r.Poll("VDGET").Marker, "hmSN");
  TPoller probe(Port, CreateGUID(), "127.0.0.7");
  ASSERT_EQ(probe.Poll("VDGET").Marker, "hmSN");

  const TGUID sender = CreateGUID();
  TWriter w(Port, "127.0.0.4");
  Bytes frames;
  for (int i = 0; i < kFrames; ++i) {
    TPacketDesc d;
    d.From = sender;
    d.To = r.FMe;
    const Bytes f = MakePacket(d, Pattern(4096, static_cast<uint32_t>(i + 1)));
    frames.insert(frames.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(w.Send(frames));
  ASSERT_TRUE(PumpUntil([&] {
    return Server->RelayBufferedBytes() >= Int64(frames.size() + kFrames * sizeof(TKoHeaderPack));
  })) << "the stream's frames wait in the buffer";

  {
    // Four times the limit, under made-up sender GUIDs.
    TForger forger(udp, probe);
    TPacketDesc d;
    d.To = r.FMe;
    const Bytes junk(1400, 0x33);
    for (int i = 0; i < 4 * kLimit / 1400; ++i) {
      d.From = CreateGUID();
      forger.Send(Loopback(20 + i / perAddress), MakePacket(d, junk));
    }
  }
  ASSERT_TRUE(PumpUntil([&] { return trims > 0; })) << "the flood was never trimmed";
  const TReply got = r.Poll("VDGET");
  ASSERT_TRUE(got.Ok);
  EXPECT_LE(got.Len, kLimit);
  size_t kept = 0, forged = 0;
  for (const TEntry& e : got.Entries) (KoPackGUIDFrom(e.Pack) == sender ? kept : forged) += 1;
  EXPECT_EQ(kept, size_t{kFrames}) << "the stream lost frames to the flood";
  EXPECT_GT(forged, 0u);
  Server->OnLimitBuffer = nullptr;
}

INSTANTIATE_TEST_SUITE_P(EntriesPerForgedAddress, MediaServerForgedFlood, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int>& I) { return std::to_string(I.param); });

// ---- restarts on request ----

TEST_F(MediaServerFixture, AFloodOfRestartRequestsRestartsTheServerOnce) {
  Server->SetCmdOptions(TKoCmdOptions{kocpUseSystemCmd, kocpCmdResetServer});
  Server->SetMinRestartInterval(60000);
  const Word udp = StartWithDatagrams();
  ASSERT_NE(udp, 0);
  const int before = Started.load();
  TDatagramTo d(udp);
  const Bytes restart = CmdPacket(*MakeCmd("KoS_RESTART_SERVER"), CreateGUID());
  int sent = 0;
  // Requests go on while the main thread restarts the ports and after.
  ASSERT_TRUE(PumpUntil([&] {
    for (int i = 0; i < 200; ++i) sent += d.Send(restart) ? 1 : 0;
    return Server->RequestedRestarts() >= 1 && sent >= 20000;
  })) << sent
      << " requests sent, " << Server->RequestedRestarts() << " restarts";
  // A request the restarted datagram port read is handled once a query sent
  // after it over the same port is answered (a full port drops datagrams:
  // the query is sent again until one is).
  TPoller p(Port, CreateGUID());
  ASSERT_EQ(p.Poll("CDGET").Marker, "hmSN");
  const Bytes query = CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), p.FMe);
  ASSERT_TRUE(PumpUntil([&] { return d.Send(query) && !p.Poll("CDGET").Entries.empty(); }));
  Server->RestartServer();  // coalesced too
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(Server->RequestedRestarts(), 1);
  EXPECT_EQ(Started.load(), before + 2) << "each port restarts once";
  const Int64 t0 = KoxGetTickCount();
  TObject::Free(Server);
  Server = nullptr;
  EXPECT_LT(KoxGetTickCount() - t0, 5000);
}

// ---- a paused sender ----

struct TPause {
  const char* Name;
  std::function<void(TKoMediaServer*)> Setup;
  // Makes the server forget the sender's list while it pauses.
  std::function<void(TKoMediaServer*, Word Port, const TGUID& Sender)> Forget;
};

void PrintTo(const TPause& P, std::ostream* Os) { *Os << P.Name; }

class MediaServerPausedSender : public MediaServerFixture, public ::testing::WithParamInterface<TPause> {};

// A sender with a default receiver streams, pauses while the server forgets
// its list, and streams again: its receiver gets frames again without the
// application doing anything.
TEST_P(MediaServerPausedSender, StreamsToItsReceiverAgainAfterThePause) {
  GetParam().Setup(Server);
  Start();
  const TGUID rGUID = CreateGUID(), sGUID = CreateGUID();
  auto r = std::make_unique<TPoller>(Port, rGUID, "127.0.0.3");
  ASSERT_EQ(r->Poll("VDGET").Marker, "hmSN");

  std::unique_ptr<TKoCamSender, TSenderFree> s = SenderWithDefaultReceiver(Port, sGUID, rGUID);

  TMemoryStream frame;
  frame.WriteBuffer("jpeg-ish", 8);
  size_t got = 0;
  auto streamUntil = [&](size_t Want) {
    got = 0;
    return PumpUntil(
        [&] {
          frame.SetPosition(0);
          s->SendVideoStream(0, Byte(koetJPEG), &frame, 0);
          TReply rep = r->Poll("VDGET");
          if (!rep.Ok) {  // a restarted server closed the poll's connection
            r = std::make_unique<TPoller>(Port, rGUID, "127.0.0.3");
            return false;
          }
          got += FramesFrom(rep.Entries, sGUID);
          return got >= Want;
        },
        std::chrono::seconds(15));
  };
  ASSERT_TRUE(streamUntil(3)) << got << " frames before the pause";
  const Integer relists = s->DefaultReceiverRelists();

  const Int64 paused = KoxGetTickCount();
  GetParam().Forget(Server, Port, sGUID);
  // The pause lasts past the sender's resume gap.
  ASSERT_TRUE(PumpUntil([&] { return KoxGetTickCount() - paused > KO_SENDER_RESUME_GAP_MS + 100; }));

  EXPECT_TRUE(streamUntil(10)) << got << " frames after the pause";
  EXPECT_GT(s->DefaultReceiverRelists(), relists);
  s->SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(
    Forgotten, MediaServerPausedSender,
    ::testing::Values(TPause{"ByTheIdleSweep", [](TKoMediaServer* S) { S->SetClientIdleTime(300); },
                             [](TKoMediaServer* S, Word, const TGUID&) {
                               EXPECT_TRUE(PumpUntil([&] { return S->ReceiverListCount() == 0; }));
                             }},
                      // Made-up GUIDs take the receiver-list table's room: the paused
                      // sender is the least recently active.
                      TPause{"ByEviction", [](TKoMediaServer* S) { S->SetMaxClientEntries(4); },
                             [](TKoMediaServer*, Word Port, const TGUID&) {
                               TPoller sync(Port, CreateGUID(), kAttacker);
                               ASSERT_EQ(sync.Poll("CDGET").Marker, "hmSN");
                               TWriter flood(Port, kAttacker);
                               SendInChunks(flood, 20, [](int) { return OneReceiverEntry(CreateGUID()); });
                               Sync(flood, sync);
                             }},
                      TPause{"ByARestart", [](TKoMediaServer*) {},
                             [](TKoMediaServer* S, Word, const TGUID&) {
                               S->Restart();
                               EXPECT_EQ(S->ReceiverListCount(), 0);
                             }}),
    [](const ::testing::TestParamInfo<TPause>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kelvora::test
