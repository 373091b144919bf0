// The media server over real loopback sockets: raw pollers and writers that
// speak the protocol, built with the packet routines.
#include "streaming/fmxZkoMediaServer.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "audio/debug_capture.h"
#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"

namespace kelvora::test {
namespace {

using MediaServerThreads = MediaServerFixture;

const TGUID A = Guid(1), B = Guid(2), C = Guid(3), U1 = Guid(4), U2 = Guid(5), G = Guid(9);

Bytes VideoTo(const TGUID& From, const TGUID& To, const Bytes& Payload, const TGUID& Group = TGUID{}) {
  TPacketDesc s;
  s.Type = KO_DATA_VIDEO;
  s.From = From;
  s.To = To;
  s.Group = Group;
  return MakePacket(s, Payload);
}

// The payload bytes an entry carries after its packet header (0 when it is
// a continuation piece without a header).
Bytes PayloadOf(const TEntry& E) {
  if (E.Data.size() < 4 || std::memcmp(E.Data.data(), "mdBD", 4) != 0) return E.Data;
  Word flags;
  std::memcpy(&flags, E.Data.data() + 4, 2);
  size_t h = 18 + ((flags & 0x1F) == 1 ? 1 : 0);
  for (Word b : {KO_FLAG_GUID_FROM, KO_FLAG_GUID_TO, KO_FLAG_GUID_GROUP})
    if (flags & b) h += 16;
  return Bytes(E.Data.begin() + static_cast<ptrdiff_t>(std::min(h, E.Data.size())), E.Data.end());
}

// A packet routed to many receivers is held once: every buffer's entry
// shares it, and a reply's size counts each receiver's header pack and the
// packet. A file buffer gives back the same bytes in one piece.
TEST(MediaServerRelayBuffer, EntriesShareThePacketAndFilesKeepTheBytes) {
  const auto payload = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5});
  TKoHeaderPack pack{};
  pack.LenPack = 5;
  TKoRelayBuffer a, b;
  ASSERT_TRUE(a.Append(pack, payload));
  ASSERT_TRUE(b.Append(pack, payload));
  ASSERT_TRUE(a.Append(pack, payload));
  EXPECT_EQ(payload.use_count(), 4);
  EXPECT_EQ(a.Size(), Int64(2 * (sizeof pack + 5)));
  std::vector<TKoRelayEntry> out;
  ASSERT_TRUE(a.Take(out));
  EXPECT_EQ(a.Size(), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].HasPack);
  EXPECT_EQ(out[1].Payload, payload);

  const std::string file = ::testing::TempDir() + "relay_buffer_" + std::to_string(::getpid());
  TKoRelayBuffer f;
  ASSERT_TRUE(f.OpenFile(file));
  ASSERT_TRUE(f.Append(pack, payload));
  ASSERT_TRUE(f.Append(pack, payload));
  ASSERT_TRUE(f.Take(out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].HasPack);
  std::vector<uint8_t> want;
  for (int i = 0; i < 2; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(&pack);
    want.insert(want.end(), p, p + sizeof pack);
    want.insert(want.end(), payload->begin(), payload->end());
  }
  EXPECT_EQ(*out[0].Payload, want);
  EXPECT_EQ(f.Size(), 0);
  f.Remove();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The source of an entry that came as a datagram from 127.0.0.N.
TKoEntrySource FromAddress(uint8_t N) {
  TKoPeerAddress a;
  a.Bytes[10] = a.Bytes[11] = 0xFF;
  a.Bytes[12] = 127;
  a.Bytes[15] = N;
  return TKoEntrySource::OfDatagram(a);
}

// A trim drops the oldest entries of whoever holds the most (a connection or
// a datagram source address, whatever sender GUIDs its packets name), the
// sources with one entry each weighed together, in memory and in a file
// alike.
TEST(MediaServerRelayBuffer, TrimDropsFromTheHeaviestFirst) {
  const TKoEntrySource heavy = FromAddress(2), good = TKoEntrySource::OfConnection(7);
  struct TIn {
    TKoHeaderPack Pack;
    TKoRelayPayload Payload;
    TKoEntrySource Source;
  };
  auto entry = [](const TKoEntrySource& Source, const TGUID& From, uint8_t Mark, size_t Size) {
    TKoHeaderPack pack{};
    From.ToBytes(reinterpret_cast<uint8_t*>(&pack) + offsetof(TKoHeaderPack, GUIDFrom));
    pack.LenPack = static_cast<Int64>(Size);
    return TIn{pack, std::make_shared<const std::vector<uint8_t>>(Size, Mark), Source};
  };
  // Heavy: 4 x 100 bytes under as many made-up GUIDs; good: 2 x 150; three
  // single-entry sources of 90, one of them naming the good stream's GUID.
  std::vector<TIn> in;
  for (uint8_t i = 0; i < 4; ++i)
    in.push_back(entry(heavy, Guid(static_cast<uint8_t>(40 + i)), static_cast<uint8_t>(10 + i), 100));
  in.push_back(entry(good, Guid(1), 20, 150));
  for (uint8_t i = 0; i < 3; ++i)
    in.push_back(entry(FromAddress(static_cast<uint8_t>(30 + i)), Guid(i == 0 ? 1 : 30 + i),
                       static_cast<uint8_t>(30 + i), 90));
  in.push_back(entry(good, Guid(1), 21, 150));
  const Int64 p = sizeof(TKoHeaderPack);
  // Heavy holds 4p+400, the singles 3p+270, good 2p+300: the heavy
  // sender's two oldest go, then (the singles now the most) the oldest single.
  const Int64 target = 6 * p + 680;
  const std::vector<uint8_t> kept = {12, 13, 20, 31, 32, 21};
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    TKoRelayBuffer b;
    const std::string name = ::testing::TempDir() + "relay_trim_" + std::to_string(::getpid());
    if (file) ASSERT_TRUE(b.OpenFile(name));
    for (const TIn& e : in) ASSERT_TRUE(b.Append(e.Pack, e.Payload, e.Source));
    EXPECT_EQ(b.TrimTo(target), 3 * p + 290);
    EXPECT_EQ(b.Size(), target);
    EXPECT_EQ(b.HeldBy(heavy), 2 * p + 200);
    EXPECT_EQ(b.HeldBy(good), 2 * p + 300);
    EXPECT_EQ(b.HeldBy(FromAddress(30)), 0);
    std::vector<TKoRelayEntry> out;
    ASSERT_TRUE(b.Take(out));
    std::vector<uint8_t> marks;
    if (!file) {
      for (const TKoRelayEntry& e : out) marks.push_back(e.Payload->front());
    } else {
      ASSERT_EQ(out.size(), 1u);
      const std::vector<uint8_t>& all = *out[0].Payload;
      for (size_t at = 0; at + sizeof(TKoHeaderPack) <= all.size();) {
        TKoHeaderPack pack;
        std::memcpy(&pack, all.data() + at, sizeof pack);
        at += sizeof pack;
        marks.push_back(all[at]);
        at += static_cast<size_t>(pack.LenPack);
      }
    }
    EXPECT_EQ(marks, kept);
    b.Remove();
  }
}

// Driven as a relay drives it (a 256 KB limit, trimmed to three quarters when
// passed), a buffer that a flood of 1,400-byte datagrams from one address
// fills under made-up sender GUIDs, with a 20 KB frame of a stream pushed
// over TCP after every 40 of them, keeps the stream's frames however many
// entries the flood sends under each GUID.
TEST(MediaServerRelayBuffer, AFloodFromOneAddressWeighsAsOneHolderWhateverGUIDsItNames) {
  constexpr Int64 kLimit = 256 * 1024;
  const TKoEntrySource flood = FromAddress(9), stream = TKoEntrySource::OfConnection(5);
  const TGUID good = Guid(7);
  for (const int perGUID : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(perGUID) + " entries per made-up GUID");
    TKoRelayBuffer b;
    auto add = [&](const TKoEntrySource& Source, const TGUID& From, size_t Size) {
      TKoHeaderPack pack{};
      From.ToBytes(reinterpret_cast<uint8_t*>(&pack) + offsetof(TKoHeaderPack, GUIDFrom));
      pack.LenPack = static_cast<Int64>(Size);
      ASSERT_TRUE(b.Append(pack, std::make_shared<const std::vector<uint8_t>>(Size, 0), Source));
      if (b.Size() > kLimit) b.TrimTo(kLimit - kLimit / 4);
    };
    uint32_t madeUp = 0;
    for (int frame = 0; frame < 50; ++frame) {
      for (int i = 0; i < 40; ++i) {
        TGUID g;
        g.D1 = 0xF00D0000u + madeUp++ / static_cast<uint32_t>(perGUID);
        add(flood, g, 1400);
      }
      add(stream, good, 20 * 1024);
    }
    EXPECT_LE(b.Size(), kLimit);
    // Every frame since the flood filled the buffer is kept: more than the
    // five a trim by sender GUID kept with one entry per GUID.
    EXPECT_GE(b.HeldBy(stream) / Int64(sizeof(TKoHeaderPack) + 20 * 1024), 5);
    EXPECT_GT(b.HeldBy(flood), 0);
  }
}

// A packet's buffer goes back to the pool when the last holder lets go, and
// the next packet reuses it with its own bytes; a buffer still held is never
// handed out again, and a payload may outlive the pool's owner.
TEST(MediaServerRelayBuffer, PayloadBuffersAreReusedOnlyOnceReleased) {
  auto pool = TKoPayloadPool::Create();
  const uint8_t first[] = {1, 2, 3, 4}, second[] = {9, 8, 7};
  TKoRelayPayload a = pool->Make(first, sizeof first);
  TKoRelayPayload held = pool->Make(second, sizeof second);
  EXPECT_NE(a->data(), held->data());
  const uint8_t* was = a->data();
  a.reset();
  EXPECT_EQ(pool->SpareCount(), 1u);
  TKoRelayPayload b = pool->Make(second, sizeof second);
  EXPECT_EQ(b->data(), was);
  EXPECT_EQ(*b, std::vector<uint8_t>(second, second + sizeof second));
  EXPECT_EQ(*held, std::vector<uint8_t>(second, second + sizeof second));

  // Too large to keep, or more than the pool keeps: freed.
  const std::vector<uint8_t> big(TKoPayloadPool::kMaxKept + 1, 5);
  pool->Make(big.data(), big.size()).reset();
  EXPECT_EQ(pool->SpareCount(), 0u);
  std::vector<TKoRelayPayload> many;
  for (size_t i = 0; i < TKoPayloadPool::kMaxSpare + 3; ++i) many.push_back(pool->Make(first, sizeof first));
  many.clear();
  EXPECT_EQ(pool->SpareCount(), TKoPayloadPool::kMaxSpare);

  pool.reset();
  EXPECT_EQ((*b)[0], 9);  // the pool lives on with its payloads
  b.reset();
  held.reset();
}

TEST_F(MediaServerThreads, CommandPollConnectsOnceAndGetsNoDataThenBufferedCommand) {
  std::atomic<int> connects{0};
  std::string who;
  Server->OnUserConnect = [&](TKoMediaServer*, const std::string& g, TKoMediaType t) {
    who = g;
    EXPECT_EQ(t, komtCmdData);
    connects.fetch_add(1);
  };
  Start();
  TPoller b(Port, B);
  TReply r = b.Poll("CDGET");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Marker, "hmSN");
  EXPECT_EQ(r.Key, Server->GetSessionKey());
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(who, GUIDToStringA(B));

  TWriter a(Port);
  auto cmd = MakeCmd("Hello", {{"x", "1"}});
  const Bytes pkt = CmdPacket(*cmd, A, B);
  ASSERT_TRUE(a.Send(pkt));
  std::vector<TEntry> got = b.PollUntilData("CDGET");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].Pack.MARKER, 4), "hmHT");
  EXPECT_EQ(KoPackGUIDTo(got[0].Pack), B);
  EXPECT_EQ(KoPackGUIDFrom(got[0].Pack), A);
  EXPECT_EQ(got[0].Data, pkt);
  r = b.Poll("CDGET");
  EXPECT_EQ(r.Marker, "hmSN");
  EXPECT_EQ(connects.load(), 1);
}

TEST_F(MediaServerThreads, ReplyLengthCountsAllEntries) {
  Start();
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("VDGET").Marker, "hmSN");
  TWriter a(Port);
  const Bytes p1 = VideoTo(A, B, Of("one")), p2 = VideoTo(A, B, Of("second packet"));
  ASSERT_TRUE(a.Send(Cat({p1, p2})));
  // Wait until both are buffered, then one poll takes both.
  std::vector<TEntry> got;
  ASSERT_TRUE(PumpUntil([&] {
    TReply r = b.Poll("VDGET");
    size_t bytes = 0;
    for (auto& e : r.Entries) bytes += 60 + e.Data.size();
    if (!r.Entries.empty()) {
      EXPECT_EQ(r.Len, Int64(bytes));
    }
    for (auto& e : r.Entries) got.push_back(std::move(e));
    return got.size() >= 2;
  }));
  EXPECT_EQ(got[0].Data, p1);
  EXPECT_EQ(got[1].Data, p2);
}

TEST_F(MediaServerThreads, PacketToUserWithoutRelayIsDroppedAndMarksNobody) {
  Start();
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("CDGET").Marker, "hmSN");  // B exists, but polls no video
  TKoHeaderPack pack{};
  Integer err = 0;
  TMemoryStream m;
  const Bytes p = VideoTo(A, B, Of("x"));
  m.WriteBuffer(p.data(), static_cast<Int64>(p.size()));
  pack.GUIDFrom = A;
  pack.GUIDTo = B;
  Server->ReadData(&m, 5, pack, KO_DATA_VIDEO | KO_FLAG_GUID_FROM | KO_FLAG_GUID_TO, 19 + 32, err);
  EXPECT_EQ(err, 2);
  // A user nobody knows gets no entry by being addressed.
  const Integer users = Server->UserCount();
  err = 0;
  pack.GUIDTo = Guid(77);
  Server->ReadData(&m, 5, pack, KO_DATA_VIDEO | KO_FLAG_GUID_FROM | KO_FLAG_GUID_TO, 19 + 32, err);
  EXPECT_EQ(err, 2);
  EXPECT_EQ(Server->UserCount(), users);
}

// Packets to two users in one stream (one sent in compression blocks), split
// at every offset, payloads holding "mdBD": each reaches only its addressee,
// whole, under its own header.
TEST_F(MediaServerThreads, StreamSplitAtEveryOffsetReachesOnlyTheAddressee) {
  Start();
  TPoller b(Port, B), c(Port, C);
  ASSERT_EQ(b.Poll("VDGET").Marker, "hmSN");
  ASSERT_EQ(c.Poll("VDGET").Marker, "hmSN");
  const Bytes forB = Cat({Of("to B mdBD inside "), Pattern(40, 3)});
  const Bytes forC = Cat({Of("mdBD"), Pattern(30, 4), Of("mdBD")});
  TPacketDesc parts;
  parts.From = A;
  parts.To = C;
  parts.Compression = kotcParts;
  const Bytes forC2 = Pattern(50, 7);
  const Bytes stream =
      Cat({VideoTo(A, B, forB), Of("CON_NULL"), VideoTo(A, C, forC), MakePacket(parts, forC2, 16)});
  TWriter a(Port);
  for (size_t cut = 1; cut < stream.size(); cut += 3) {
    ASSERT_TRUE(a.Send(Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut))));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the pieces be read apart
    ASSERT_TRUE(a.Send(Bytes(stream.begin() + static_cast<ptrdiff_t>(cut), stream.end())));
    Bytes gotB;
    std::vector<Bytes> entriesC;
    ASSERT_TRUE(PumpUntil([&] {
      for (auto& e : b.Poll("VDGET").Entries) {
        EXPECT_EQ(KoPackGUIDTo(e.Pack), B);
        EXPECT_EQ(KoPackGUIDFrom(e.Pack), A);
        const Bytes p = PayloadOf(e);
        gotB.insert(gotB.end(), p.begin(), p.end());
      }
      for (auto& e : c.Poll("VDGET").Entries) {
        EXPECT_EQ(KoPackGUIDTo(e.Pack), C);
        entriesC.push_back(e.Data);
      }
      return gotB.size() >= forB.size() && entriesC.size() >= 2;
    })) << "cut "
        << cut;
    // Each entry is one whole packet.
    EXPECT_EQ(gotB, forB) << "cut " << cut;
    ASSERT_EQ(entriesC.size(), 2u) << "cut " << cut;
    EXPECT_EQ(entriesC[0], VideoTo(A, C, forC)) << "cut " << cut;
    EXPECT_EQ(entriesC[1], MakePacket(parts, forC2, 16)) << "cut " << cut;
  }
}

TEST_F(MediaServerThreads, IdleRelayEndsWithNoticesAndItsFileIsDeleted) {
  std::atomic<Int64> now{1000};
  Server->SetTickSource([&now] { return now.load(); });
  const std::string dir = ::testing::TempDir() + "ms_idle_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  Server->SetTempFolder(dir);
  Server->BufferOptions()->SetCmd(kostFile);
  std::atomic<int> disconnects{0};
  Server->OnUserDisconnect = [&](TKoMediaServer*, const std::string& g, TKoMediaType t) {
    EXPECT_EQ(g, GUIDToStringA(U1));
    EXPECT_EQ(t, komtCmdData);
    disconnects.fetch_add(1);
  };
  Start();
  TPoller u1(Port, U1), u2(Port, U2);
  ASSERT_EQ(u1.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(u2.Poll("CDGET").Marker, "hmSN");
  const std::string file = dir + "/" + GUIDToStringA(U1) + ".8";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both join group G; U1 then goes silent.
  TWriter w(Port);
  auto join = MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}});
  ASSERT_TRUE(w.Send(CmdPacket(*join, U1)));
  ASSERT_EQ(AllCmds(u1.PollUntilData("CDGET", 2)).size(), 2u);  // forwarded join + result
  ASSERT_TRUE(w.Send(CmdPacket(*join, U2)));
  ASSERT_GE(u2.PollUntilData("CDGET", 2).size(), 2u);
  // The clock moves in steps shorter than the idle time and U2 polls after
  // each one, so only U1 can go idle, however late its relay noted its last
  // poll.
  std::vector<TEntry> left;
  ASSERT_TRUE(PumpUntil([&] {
    now.fetch_add(KO_RELAY_IDLE_MS / 3);
    for (auto& e : u2.Poll("CDGET").Entries) left.push_back(std::move(e));
    return disconnects.load() == 1;
  }));
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  // U2 hears that U1 left the group.
  ASSERT_TRUE(PumpUntil([&] {
    now.fetch_add(1);
    for (auto& e : u2.Poll("CDGET").Entries) left.push_back(std::move(e));
    return !left.empty();
  }));
  auto cmds = AllCmds(left);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]->Cmd(), "KoS_GROUP_LEAVE");
  std::filesystem::remove_all(dir);
}

TEST_F(MediaServerThreads, ClearAnsweredWhileARelayIsStuckOnAClientThatNeverReads) {
  Server->BufferOptions()->SetLimitType(kobltNo);
  Start();
  // The stuck client: small receive window, polls once with data waiting.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(Port);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(SendAll(s, Request("VDGET", B)));
  Bytes r;
  ASSERT_TRUE(RecvAll(s, r, 16));  // hmSN
  TWriter a(Port);
  const Bytes big = Pattern(1 << 20, 5);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(a.Send(VideoTo(A, B, big)));
  // Wait until everything is buffered, then ask without ever reading.
  TPoller other(Port, C);
  ASSERT_EQ(other.Poll("CDGET").Marker, "hmSN");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(SendAll(s, Request("VDGET", B)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Another connection clears B's video: answered at once, the relay goes.
  TPoller clr(Port, B);
  TReply cr = clr.Poll("CLRVD");
  ASSERT_TRUE(cr.Ok);
  EXPECT_EQ(cr.Marker, "hmSN");
  EXPECT_TRUE(PumpUntil([&] { return Server->LiveRelayCount() == 1; }));  // C's command relay only
  ::close(s);
}

TEST_F(MediaServerThreads, PlantedSymlinkIsNotFollowed) {
  const std::string dir = ::testing::TempDir() + "ms_link_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string target = dir + "/victim";
  {
    std::ofstream f(target);
    f << "keep";
  }
  const std::string name = dir + "/" + GUIDToStringA(B) + ".8";
  ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
  Server->SetTempFolder(dir);
  Server->BufferOptions()->SetCmd(kostFile);
  Start();
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("CDGET").Marker, "hmSN");
  TWriter a(Port);
  auto cmd = MakeCmd("Hello");
  ASSERT_TRUE(a.Send(CmdPacket(*cmd, A, B)));
  EXPECT_EQ(b.PollUntilData("CDGET").size(), 1u);  // still delivered, from memory
  std::ifstream f(target);
  std::string content;
  f >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(name));
  std::filesystem::remove_all(dir);
}

TEST_F(MediaServerThreads, EmptyTempFolderUsesAPrivateFolder) {
  Server->BufferOptions()->SetCmd(kostFile);
  Start();
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("CDGET").Marker, "hmSN");
  const std::string dir = Server->BufferFolder();
  ASSERT_FALSE(dir.empty());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/" + GUIDToStringA(B) + ".8"));
}

TEST_F(MediaServerThreads, SecondConnectionForTheSameRelayIsRefusedAndFirstIsTold) {
  Start();
  TPoller first(Port, B), cmdB(Port, B);
  ASSERT_EQ(cmdB.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(first.Poll("VDGET").Marker, "hmSN");
  TPoller second(Port, B);
  TReply r = second.Poll("VDGET");
  EXPECT_FALSE(r.Ok);  // closed
  auto cmds = AllCmds(cmdB.PollUntilData("CDGET"));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]->Cmd(), "KoS_DISCONNECT");
  EXPECT_EQ(cmds[0]->GetAsStringSafe("Reason"), "OTHER USER");
}

TEST_F(MediaServerThreads, PollsWhileHttpInactiveGetNoDataAndNoRelay) {
  Start();
  Server->SetUDPActive(false);
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("CDGET").Marker, "hmSN");
  EXPECT_EQ(Server->LiveRelayCount(), 1);
  const TKoSessionKey key = Server->GetSessionKey();
  Server->SetHTTPActive(false);
  EXPECT_EQ(Server->LiveRelayCount(), 0);
  EXPECT_EQ(Server->UserCount(), 0);
  EXPECT_EQ(Server->GetSessionKey(), 0u);
  Started.store(0);
  Start();
  EXPECT_EQ(Server->GetSessionKey(), key + 1);
}

}  // namespace
}  // namespace kelvora::test

namespace kelvora::test {
namespace {

TEST_F(MediaServerThreads, DatagramGetsAnEntryMarkedAsDatagram) {
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("VDGET").Marker, "hmSN");
  TPacketDesc s;
  s.From = A;
  s.To = B;
  const Bytes p = MakePacket(s, Of("by datagram"));
  const TDatagramTo to(udpPort);
  std::vector<TEntry> got;
  ASSERT_TRUE(PumpUntil([&] {
    to.Send(p);
    for (auto& e : b.Poll("VDGET").Entries) got.push_back(std::move(e));
    return !got.empty();
  }));
  EXPECT_EQ(std::string(got[0].Pack.MARKER, 4), "hmHU");
  EXPECT_EQ(KoPackGUIDTo(got[0].Pack), B);
  EXPECT_EQ(got[0].Data, p);
}

// Datagrams addressed to a receiver under ever new sender GUIDs, each the
// start of a frame that never finishes: the server keeps nothing per sender
// for them, its relay for the receiver stays within its limit, and what it
// holds is gone once the receiver has polled.
TEST_F(MediaServerThreads, DatagramsOfUnknownSendersStayWithinTheRelayLimit) {
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("VDGET").Marker, "hmSN");
  const TDatagramTo to(udpPort);
  const Int64 limit = Server->BufferOptions()->GetMaxBufferSize(KO_DATA_VIDEO);
  Bytes start = Of("JGB");
  start.insert(start.end(), {0x40, 0x42, 0x0F, 0x00});
  start.resize(6000, 0x33);
  Int64 peak = 0;
  for (uint32_t i = 0; i < 3000; ++i) {
    TPacketDesc s;
    s.From.D1 = 0xF00D0000u + i;
    s.To = B;
    to.Send(MakePacket(s, start));
    if (i % 100 == 0) peak = std::max(peak, Server->RelayBufferedBytes());
  }
  // The last datagram from a known sender: once it is polled, the flood
  // before it has been read.
  TPacketDesc last;
  last.From = A;
  last.To = B;
  const Bytes end = MakePacket(last, Of("end"));
  bool seen = false;
  ASSERT_TRUE(PumpUntil([&] {
    to.Send(end);
    peak = std::max(peak, Server->RelayBufferedBytes());
    for (auto& e : b.Poll("VDGET").Entries) seen = seen || KoPackGUIDFrom(e.Pack) == A;
    return seen;
  }));
  // Within the limit, give or take the datagram that went over it.
  EXPECT_LE(peak, limit + 8192);
  ASSERT_TRUE(PumpUntil([&] {
    b.Poll("VDGET");
    return Server->RelayBufferedBytes() == 0;
  }));
}

// A good stream through the server (frames of two packets, one frame every
// 40 ms, as datagrams to the same port or pushed over TCP) while datagrams
// addressed to its receiver flood the relay past its limit, under ever new
// made-up sender GUIDs or under one foreign GUID. The receiver polls at its
// own pace; what the flood brings is dropped before the good sender's
// packets, and the good sender's connection is not slowed down for a buffer
// the flood fills, so most of them still arrive. The relay never holds more
// than its limit and is empty once polled.
TEST_F(MediaServerThreads, AGoodStreamKeepsFlowingThroughADatagramFlood) {
  struct TCase {
    const char* Name;
    bool NewGUIDs;
    bool GoodOverTcp;
    uint32_t PerGUID;  // datagrams under each made-up GUID
  };
  for (const TCase& c : {TCase{"ever new GUIDs", true, false, 1}, TCase{"one foreign GUID", false, false, 1},
                         TCase{"ever new GUIDs, good stream over TCP", true, true, 1},
                         TCase{"two per made-up GUID, good stream over TCP", true, true, 2},
                         TCase{"four per made-up GUID, good stream over TCP", true, true, 4}}) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Started.store(0);
    constexpr Int64 kLimit = 256 * 1024;
    Server->BufferOptions()->SetVideoBufferSize(static_cast<Cardinal>(kLimit));
    const Word udpPort = StartWithDatagrams();
    ASSERT_NE(udpPort, 0);
    TPoller b(Port, B);
    ASSERT_EQ(b.Poll("VDGET").Marker, "hmSN");

    std::atomic<bool> stop{false};
    std::atomic<Int64> peak{0};
    auto watch = [&] {
      const Int64 now = Server->RelayBufferedBytes();
      Int64 was = peak.load();
      while (now > was && !peak.compare_exchange_weak(was, now)) {
      }
    };
    std::thread flood([&] {
      const TDatagramTo to(udpPort);
      const Bytes junk(6000, 0x33);
      TPacketDesc s;
      s.To = B;
      for (uint32_t i = 0; !stop.load(); ++i) {
        s.From.D1 = 0xF00D0000u + (c.NewGUIDs ? i / c.PerGUID : 0);
        to.Send(MakePacket(s, junk));
        // About 20,000 a second: many times what the relay holds between
        // two polls, yet few enough that the port itself drops little of
        // the good stream on a slow machine.
        if (i % 20 == 19) {
          watch();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    std::atomic<int> goodSent{0};
    std::thread good([&] {
      const TDatagramTo to(udpPort);
      TWriter w(Port);
      const Bytes part = VideoTo(A, B, Bytes(8000, 0x47));
      while (!stop.load()) {
        for (int k = 0; k < 2; ++k)
          if (!(c.GoodOverTcp ? w.Send(part) : to.Send(part))) return;
        goodSent.fetch_add(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    // Three seconds of the flood, polled every 20 ms.
    int goodGot = 0, floodGot = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    PumpUntil(
        [&] {
          for (auto& e : b.Poll("VDGET").Entries) (KoPackGUIDFrom(e.Pack) == A ? goodGot : floodGot) += 1;
          watch();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return std::chrono::steady_clock::now() >= until;
        },
        std::chrono::seconds(20));
    stop.store(true);
    flood.join();
    good.join();
    const int sent = goodSent.load();
    // The flood did reach the relay, well past what its limit holds.
    EXPECT_GT(Int64(floodGot) * 6000, 4 * kLimit);
    EXPECT_GT(sent, 20);
    EXPECT_GE(goodGot, sent / 2) << "good packets sent " << sent;
    EXPECT_LE(peak.load(), kLimit);
    ASSERT_TRUE(PumpUntil([&] {
      b.Poll("VDGET");
      return Server->RelayBufferedBytes() == 0;
    }));
  }
}

TEST_F(MediaServerThreads, PortInUseSwitchesItselfOffAndTellsOnError) {
  Word busy = 0;
  const int holder = ListenLoopback(busy);
  std::atomic<int> errors{0};
  Server->OnError = [&](TKoMediaServer*, TKoProtocol p) {
    EXPECT_EQ(p, kopHTTP);
    errors.fetch_add(1);
  };
  Server->SetHTTPPort(busy);
  // With KELVORA_DEBUG on, the notice says the port and the socket's reason.
  TStderrCapture capture(true);
  Server->SetHTTPActive(true);
  ASSERT_TRUE(PumpUntil([&] { return errors.load() == 1; }));
  const std::string text = capture.Take();
  EXPECT_FALSE(Server->HTTPActive());
  ::close(holder);
  const std::string want = "listening on port " + std::to_string(busy) +
                           " failed: Address already in use (error " + std::to_string(EADDRINUSE) + ")";
  EXPECT_NE(text.find(want), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvora::test

namespace kelvora::test {
namespace {

TEST_F(MediaServerThreads, ConnectionCountAndPacketProcessingReachTheMainThread) {
  std::vector<Integer> counts, inHand;
  Server->SetOnConnectionCountChanged([&](TKoMediaServer*, Integer n) { counts.push_back(n); });
  Server->SetOnPacketProcessing([&](TKoMediaServer*, Integer n) { inHand.push_back(n); });
  Start();
  {
    TPoller b(Port, B);
    std::thread t([&] { EXPECT_EQ(b.Poll("CDGET").Marker, "hmSN"); });
    ASSERT_TRUE(PumpUntil([&] { return inHand.size() >= 2; }));
    t.join();
    EXPECT_EQ(inHand[0], 1);  // before the chunk
    EXPECT_EQ(inHand[1], 0);  // after it
  }
  ASSERT_TRUE(PumpUntil([&] { return !counts.empty() && counts.back() == 0; }));
  EXPECT_NE(std::find(counts.begin(), counts.end(), 1), counts.end());
}

}  // namespace
}  // namespace kelvora::test

namespace kelvora::test {
namespace {

// A receiver pushes a command on the connection it polls on: the command is
// answered (into its command buffer) however the poll and the command share
// the connection's reads, and the connection goes on polling.
TEST_F(MediaServerThreads, CommandPushedOnAPollingConnectionIsAnswered) {
  Start();
  using TPush = std::function<bool(int S, const Bytes& Cmd, const Bytes& Poll)>;
  // Writes with a pause between them, so that the server reads them apart.
  const auto apart = [](int S, const Bytes& First, const Bytes& Second) {
    if (!SendAll(S, First)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return SendAll(S, Second);
  };
  const auto cut = [](const Bytes& B, size_t From, size_t To) {
    return Bytes(B.begin() + ptrdiff_t(From), B.begin() + ptrdiff_t(std::min(To, B.size())));
  };
  const struct {
    const char* Name;
    bool PollPending;  // the push leaves a poll waiting for its reply
    TPush Push;
  } cases[] = {
      {"after the poll's reply", false,
       [](int S, const Bytes& Cmd, const Bytes&) { return SendAll(S, Cmd); }},
      {"poll and command in one write", true,
       [](int S, const Bytes& Cmd, const Bytes& Poll) {
         return SendAll(S, Cat({Poll, Cmd}));
       }},
      {"command and poll in one write", true,
       [](int S, const Bytes& Cmd, const Bytes& Poll) {
         return SendAll(S, Cat({Cmd, Poll}));
       }},
      {"command while the poll is held", true,
       [&](int S, const Bytes& Cmd, const Bytes& Poll) { return apart(S, Poll, Cmd); }},
      {"command and half a poll, then its rest", true,
       [&](int S, const Bytes& Cmd, const Bytes& Poll) {
         return apart(S, Cat({Cmd, cut(Poll, 0, 10)}), cut(Poll, 10, Poll.size()));
       }},
      {"a poll's first bytes, then its rest and a command", true,
       [&](int S, const Bytes& Cmd, const Bytes& Poll) {
         return apart(S, cut(Poll, 0, 3), Cat({cut(Poll, 3, Poll.size()), Cmd}));
       }},
  };
  uint8_t n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TGUID me = Guid(n++);
    TPoller p(Port, me);
    int one = 1;
    ::setsockopt(p.S, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ASSERT_EQ(p.Poll("CDGET").Marker, "hmSN");
    const Bytes ask = CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), me);
    ASSERT_TRUE(c.Push(p.S, ask, Request("CDGET", me)));
    std::vector<TEntry> got;
    if (c.PollPending) {
      TReply r = p.Read();
      ASSERT_TRUE(r.Ok) << "the poll went unanswered";
      got = std::move(r.Entries);
    }
    if (got.empty()) got = p.PollUntilData("CDGET");
    const auto cmds = AllCmds(got);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]->Cmd(), "KoS_RESULT_LIST_USER_GROUP");
    const TReply after = p.Poll("CDGET");
    EXPECT_TRUE(after.Ok);
    EXPECT_EQ(after.Marker, "hmSN");
  }
}

TEST_F(MediaServerThreads, HeldEmptyPollIsAnsweredByDataThatArrivesMeanwhile) {
  Start();
  TPoller b(Port, B);
  ASSERT_EQ(b.Poll("VDGET").Marker, "hmSN");
  TWriter a(Port);
  const Bytes p = VideoTo(A, B, Of("while held"));
  // Push as soon as the poll is in; the held poll returns the packet.
  std::vector<TEntry> got;
  ASSERT_TRUE(PumpUntil([&] {
    std::thread push([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(a.Send(p));
    });
    TReply r = b.Poll("VDGET");
    push.join();
    for (auto& e : r.Entries) got.push_back(std::move(e));
    return !got.empty();
  }));
  EXPECT_EQ(got[0].Data, p);
}

}  // namespace
}  // namespace kelvora::test
