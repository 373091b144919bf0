// The sender component: properties, routing to real send threads and the
// pull listener, the command stack and its builders, checked with raw readers
// on 127.0.0.1 (plain POSIX sockets) and sources driven by the test.
#include "streaming/fmxZkoSender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/pump.h"
#include "closing_peer.h"
#include "foundation/fmxZkoType_Packets.h"
#include "imaging/fmxZkoImg.h"
#include "sender_support.h"

namespace kelvora {
namespace {

using namespace test;

// Drives TKoCamSender through its public calls and checks what leaves it on loopback sockets.
// SenderTest owns one sender, a TCP listener and the accepted descriptors; the usual path is
// PushTcp, options, SetActive, a send call, Accept, and then ReadPackets, which relies on
// ParseHead to cut the byte stream into packets. UDP tests parse single datagrams, and pull-mode
// tests play the client that asks for data. Options are mostly set before activation, and many
// event checks wait in PumpUntil because the handlers run while the test's thread pumps.
const std::string kX = "{11111111-0000-0000-0000-000000000001}";
const std::string kY = "{22222222-0000-0000-0000-000000000002}";

// One packet of a stream connection as a receiver reads it.
struct Packet {
  Word Type = 0;
  TGUID From, To, Group;
  Word MediaIndex = 0;
  Word IndexPart = 0;
  Int64 DataLen = 0;
  TKoInfo Info;
  std::string Data;
};

// Reads the header at At of S; false when S does not hold all of it.
bool ParseHead(const std::string& S, size_t At, Packet& P, size_t& HeadSize) {
  // 18 is the shortest head: 4 bytes of marker, 2 of type and 12 of index, part and length.
  // Optional fields are checked as they are reached. A video head with only a From GUID takes 4 +
  // 2 + 16 + 12 + 1 = 35 bytes.
  if (S.size() < At + 18 || S.compare(At, 4, "mdBD") != 0) return false;
  size_t p = At + 4;
  P.Type = Read<Word>(S, p);
  p += 2;
  // The GUIDs lie on the wire in this order and only when their flag is set, so the position of
  // everything behind them depends on the flags.
  for (auto [flag, g] :
       {std::pair{KO_FLAG_GUID_FROM, &P.From}, {KO_FLAG_GUID_TO, &P.To}, {KO_FLAG_GUID_GROUP, &P.Group}})
    if (P.Type & flag) {
      if (S.size() < p + 16) return false;
      *g = Read<TGUID>(S, p);
      p += 16;
    }
  if (S.size() < p + 12) return false;
  // Two words and a 64-bit length make up the 12 bytes checked above.
  P.MediaIndex = Read<Word>(S, p);
  P.IndexPart = Read<Word>(S, p + 2);
  P.DataLen = Read<Int64>(S, p + 4);
  p += 12;
  if (P.Type & KO_DATA_VIDEO) {
    if (S.size() < p + 1) return false;
    P.Info.VideoInfo.Encoding = static_cast<TKoEncodingType>(uint8_t(S[p]));
    p += 1;
  } else if (P.Type & KO_DATA_AUDIO) {
    // The audio info is stepped over without being read; the size check at the end covers this
    // step.
    p += 6;
  } else if (P.Type & KO_DATA_FILE) {
    // The file info has no fixed length, so LoadFileInfo reports how much it used. A failed load
    // makes the whole parse answer false, which ReadPackets takes as a sign to read more bytes.
    TMemoryStream m;
    m.WriteBuffer(S.data() + p, int64_t(S.size() - p));
    m.SetPosition(0);
    Cardinal used = 0;
    if (!LoadFileInfo(P.Info.FileInfo, &m, used)) return false;
    p += used;
  }
  if (S.size() < p) return false;
  HeadSize = p - At;
  return true;
}

// Reads uncompressed packets from a stream connection until Count arrived
// (or the bound passed).
std::vector<Packet> ReadPackets(int Fd, size_t Count, int BoundMs = 10000) {
  std::vector<Packet> out;
  std::string buf;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  // Each turn does one thing: drops a keep-alive, takes one complete packet, or waits up to 100 ms
  // for more bytes. The time bound can therefore be passed by about one wait.
  while (out.size() < Count && std::chrono::steady_clock::now() < end) {
    // A keep-alive that has only partly arrived does not match, stays in buf and is recognised
    // once all eight bytes are there.
    if (buf.compare(0, 8, "CON_NULL") == 0) {  // keep-alive between blocks
      buf.erase(0, 8);
      continue;
    }
    Packet p;
    size_t head = 0;
    // Head and data must both be complete. Otherwise nothing is removed from buf and the packet is
    // parsed again from its start after the next read.
    if (ParseHead(buf, 0, p, head) && buf.size() >= head + size_t(p.DataLen)) {
      p.Data = buf.substr(head, size_t(p.DataLen));
      buf.erase(0, head + size_t(p.DataLen));
      out.push_back(p);
      continue;
    }
    pollfd pf{Fd, POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    char tmp[65536];
    const ssize_t r = ::recv(Fd, tmp, sizeof tmp, 0);
    // A closed or failed connection ends the loop early with the packets gathered so far, so
    // callers have to assert the count before indexing.
    if (r <= 0) break;
    buf.append(tmp, size_t(r));
  }
  return out;
}

// Takes everything behind the head as data and does not consult DataLen, since a datagram has its
// own end. An empty or unreadable datagram leaves Data empty, so a test fails on its comparison.
Packet ParseDatagram(const std::string& D) {
  Packet p;
  size_t head = 0;
  if (ParseHead(D, 0, p, head)) p.Data = D.substr(head);
  return p;
}

struct Bytes : TMemoryStream {
  explicit Bytes(const std::string& S) {
    WriteBuffer(S.data(), int64_t(S.size()));
    // Writing leaves the position at the end; the rewind lets a reader start at the first byte.
    SetPosition(0);
  }
};

// Accepts a payload of exactly one command. A failed load or any other count gives nullptr, so the
// result has to be asserted before use.
std::unique_ptr<TKoCmd> Decode(const std::string& Payload) {
  Bytes b(Payload);
  std::vector<std::unique_ptr<TKoCmd>> cmds;
  if (!LoadCmdPayload(&b, cmds) || cmds.size() != 1) return nullptr;
  return std::move(cmds[0]);
}

// Names and types of a command's parameters: "name:type" in order.
std::vector<std::string> Shape(const TKoCmd& C) {
  // Keeps the parameter order, so a comparison notices swapped parameters as well as missing or
  // retyped ones.
  std::vector<std::string> out;
  for (int i = 0; i < C.GetParamCount(); ++i) {
    const TKoCmdParamItem* p = C.Params()->Items(i);
    out.push_back(p->Name() + ":" + std::to_string(int(p->ParamType())));
  }
  return out;
}

class SenderTest : public ::testing::Test {
protected:
  void SetUp() override { S = new TKoCamSender(nullptr); }
  void TearDown() override {
    // The sender goes first, while the peer sockets are still open; the descriptors are closed
    // only after it has gone.
    S->Free();
    for (int fd : Fds) ::close(fd);
  }
  // Push over TCP to the test's listener.
  void PushTcp() {
    // Sets the target but does not activate, which leaves room for a test to change options or
    // speeds before anything starts.
    S->SetProtocol(kopTCP);
    S->SetReceiverHost("127.0.0.1");
    S->SetReceiverPort(L.port);
  }
  int Accept() {
    // The descriptor is remembered for TearDown, so a test that closes one itself must also take
    // it out of Fds. A negative result means nobody connected in time and has to be asserted by
    // the caller.
    const int fd = AcceptWithin(L);
    if (fd >= 0) Fds.push_back(fd);
    return fd;
  }

  TKoCamSender* S = nullptr;
  Listener L;
  std::vector<int> Fds;
};

// ---- properties ----

TEST_F(SenderTest, DatagramBufferSizeIsClampedOnlyForUdp) {
  EXPECT_EQ(S->Protocol(), kopUDP);
  EXPECT_EQ(S->BufferSize(), 8192u);
  // 65507 is the largest UDP payload over IPv4: 65535 less a 20-byte IP header and an 8-byte UDP
  // header.
  S->SetBufferSize(100000);
  EXPECT_EQ(S->BufferSize(), 65507u);
  S->SetProtocol(kopTCP);
  S->SetBufferSize(100000);
  EXPECT_EQ(S->BufferSize(), 100000u);
  // Going back to UDP has to cut the stored 100000 down by itself, without another SetBufferSize
  // call.
  S->SetProtocol(kopUDP);
  EXPECT_EQ(S->BufferSize(), 65507u);
  // The fast mode's packets follow the new size.
  EXPECT_EQ(S->UpdateSendParam(KO_DATA_VIDEO, 0)->BufferSize.load(), 65507u);
}

TEST_F(SenderTest, SpeedTableAndUnknownKinds) {
  struct Case {
    Word Type;
    Cardinal Packet, Pause;
  } cases[] = {{1, 16384, 100}, {2, 8192, 200}, {4, 8192, 1000}, {8, 8192, 500}, {16, 8192, 1000}};
  // The slowdown is made for media index 0 and read back for index 5, so a speed step has to cover
  // the whole kind and not just one index.
  for (const Case& c : cases) {
    ASSERT_TRUE(S->SpeedDown(c.Type, 0));
    TKoSendParam* p = S->UpdateSendParam(c.Type, 5);
    EXPECT_EQ(p->BufferSize.load(), c.Packet) << c.Type;
    EXPECT_EQ(p->Interval.load(), c.Pause) << c.Type;
  }
  // Kinds are single bits. 3 joins two of them and 32 is none of the five in the table, so both
  // are refused and no parameter record is given for 3.
  EXPECT_FALSE(S->SpeedDown(3, 0));
  EXPECT_FALSE(S->SpeedUp(32, 0));
  EXPECT_EQ(S->UpdateSendParam(3, 0), nullptr);
  S->SetBufferSize(4000);  // restores every kind's speed
  for (const Case& c : cases) {
    EXPECT_EQ(S->UpdateSendParam(c.Type, 0)->BufferSize.load(), 4000u);
    EXPECT_EQ(S->UpdateSendParam(c.Type, 0)->Interval.load(), 0u);
  }
}

TEST_F(SenderTest, SessionKeyCountsActivationsAndLoadingDefersThem) {
  PushTcp();
  EXPECT_EQ(S->SessionKey(), 0u);
  S->SetActive(true);
  EXPECT_EQ(S->SessionKey(), 1u);
  S->SetActive(false);
  EXPECT_EQ(S->SessionKey(), 0u);
  S->SetLoading(true);
  S->SetActive(true);
  EXPECT_EQ(S->SessionKey(), 0u);  // nothing started before Loaded
  S->Loaded();
  // The count survives deactivation even though an inactive sender reports 0: the first run had
  // key 1, and the second start, put off until Loaded, gets 2.
  EXPECT_EQ(S->SessionKey(), 2u);
}

TEST_F(SenderTest, BusyPullPortSwitchesActiveOff) {
  S->SetTCPConnectionType(kotcpReceiverToSender);
  S->SetActive(true);
  ASSERT_TRUE(S->Active());
  // Read back from the running listener, so that the second sender is pointed at a port known to
  // be taken.
  const Word port = S->ListenPort();
  ASSERT_NE(port, 0);
  TKoCamSender* other = new TKoCamSender(nullptr);
  other->SetTCPConnectionType(kotcpReceiverToSender);
  other->SetSenderPort(port);
  // As a receiver or media server on a busy port: the error event, and the
  // port and the socket's reason in the debug notice.
  int errors = 0;
  std::vector<std::string> notices;
  other->OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++errors; };
  other->SetDebugDataSend([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
  other->SetActive(true);
  // The failure does not come out of SetActive as an exception; it shows in Active falling back to
  // false and in the events pumped below.
  EXPECT_FALSE(other->Active());
  EXPECT_EQ(other->SessionKey(), 0u);
  EXPECT_TRUE(PumpUntil([&] { return errors == 1 && !notices.empty(); }));
  ASSERT_EQ(notices.size(), 1u);
  // The whole text is compared. The words in the middle are the system's own message for
  // EADDRINUSE on Linux, so another platform could word them differently.
  EXPECT_EQ(notices[0], "listening on port " + std::to_string(port) +
                            " failed: Address already in use (error " + std::to_string(EADDRINUSE) + ")");
  other->Free();
}

TEST_F(SenderTest, TargetResolution) {
  // A target given with the call replaces both of the sender's own, and within one level To beats
  // Group. Sender To kX with call group kY gives group kY and no To; sender To and Group both kX
  // with call To kY and group kX gives To kY alone.
  struct Case {
    std::string SenderTo, SenderGroup, CallTo, CallGroup;
    std::string WantTo, WantGroup;
  } cases[] = {
      {"", "", "", "", "", ""}, {kX, "", "", "", kX, ""}, {kX, kY, "", "", kX, ""},
      {"", kY, "", "", "", kY}, {kX, "", "", kY, "", kY}, {kX, kX, kY, kX, kY, ""},
  };
  for (const Case& c : cases) {
    S->SetGUIDTo(c.SenderTo);
    S->SetGUIDGroup(c.SenderGroup);
    TGUID from, to, group;
    S->GetGuids(c.CallTo, c.CallGroup, from, to, group);
    EXPECT_EQ(GUIDToStringA(from), S->GUIDFrom());
    // An empty expectation stands for the all-zero GUID, which is how GetGuids answers that there
    // is no such target.
    EXPECT_EQ(to, c.WantTo.empty() ? TGUID{} : StringToGUIDA(c.WantTo)) << c.CallTo << c.CallGroup;
    EXPECT_EQ(group, c.WantGroup.empty() ? TGUID{} : StringToGUIDA(c.WantGroup)) << c.CallTo << c.CallGroup;
  }
}

// ---- routing ----

TEST_F(SenderTest, VideoOfMediaIndexThreeGrowsTheTableToFourSlots) {
  PushTcp();
  S->SetActive(true);
  Bytes frame(Pattern(3000));
  TKoVideoInfo vi;
  vi.Encoding = koetBMP;
  ASSERT_TRUE(S->SendVideoStream(3, vi, &frame, 0));
  // Slots are numbered by media index, so index 3 needs slots 0 to 3 even though the lower three
  // have sent nothing.
  EXPECT_EQ(S->ThreadSlotCount(KO_DATA_VIDEO), 4);
  const int c = Accept();
  ASSERT_GE(c, 0);
  const auto got = ReadPackets(c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MediaIndex, 3);
  EXPECT_EQ(got[0].Info.VideoInfo.Encoding, koetBMP);
  EXPECT_EQ(got[0].Data, Pattern(3000));
  EXPECT_EQ(got[0].From, StringToGUIDA(S->GUIDFrom()));
}

TEST_F(SenderTest, OnlyCurrentDataRefusesASecondFrameWhileTheFirstIsSent) {
  PushTcp();
  S->SendOptions()->Video = komvstOnlyCurrentData;
  // The object edited in place is handed back through the setter, which therefore has to cope with
  // receiving the sender's own options.
  S->SetSendOptions(S->SendOptions());
  S->SetActive(true);
  // Nobody reads: the big first frame stays in flight.
  Bytes big(std::string(16 << 20, 'x'));
  // With nobody reading, 16 MB is meant to be far more than the socket buffers hold, so this send
  // cannot finish before the second frame is offered.
  ASSERT_TRUE(S->SendVideoStream(0, TKoVideoInfo{}, &big, 0));
  Bytes small(std::string(10, 'y'));
  EXPECT_FALSE(S->SendVideoStream(0, TKoVideoInfo{}, &small, 0));
  // The refused frame must not have opened a further slot or thread.
  EXPECT_EQ(S->ThreadSlotCount(KO_DATA_VIDEO), 1);
  const int c = Accept();
  ASSERT_GE(c, 0);
  ::shutdown(c, SHUT_RDWR);  // the send fails and the thread ends
  EXPECT_TRUE(PumpUntil([&] { return !S->IsSendThreadVideo(); }));
}

TEST_F(SenderTest, PartIndicesCarryOverToTheNextThread) {
  PushTcp();
  S->SetBufferSize(100);
  S->SendOptions()->UserData = komvstOnlyCurrentData;
  S->SetSendOptions(S->SendOptions());
  S->SetActive(true);
  // 5700 bytes at 100 a part make at least 57 parts, numbered 0 to 56, so the next thread has to
  // begin at 57 or later.
  Bytes data(Pattern(5700));
  ASSERT_TRUE(S->SendUserData(&data, "", "", 0));
  const int c1 = Accept();
  ASSERT_GE(c1, 0);
  const auto first = ReadPackets(c1, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].IndexPart, 0);
  // The second send has to meet no running thread. Only then does it start a new one, with a
  // connection of its own, and show whether the part count was handed on.
  ASSERT_TRUE(PumpUntil([&] { return !S->IsSendThreadUserData(); }));
  const Word next = S->GetIndexPart(0, KO_DATA_USER);
  EXPECT_GE(next, 57);     // at least one part per 100 bytes
  data.SetPosition(4000);  // sent from the start whatever the position
  ASSERT_TRUE(S->SendUserData(&data, "", "", 0));
  const int c2 = Accept();
  ASSERT_GE(c2, 0);
  const auto second = ReadPackets(c2, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].IndexPart, next);
  EXPECT_EQ(second[0].Data, Pattern(5700));
}

TEST_F(SenderTest, UserDataOfTheCallsGroupBeatsTheSendersGUIDTo) {
  PushTcp();
  S->SetGUIDTo(kX);
  S->SetActive(true);
  Bytes data("hello");
  ASSERT_TRUE(S->SendUserData(&data, "", kY, 1));
  const int c = Accept();
  ASSERT_GE(c, 0);
  const auto got = ReadPackets(c, 1);
  ASSERT_EQ(got.size(), 1u);
  // The sender's own kX must vanish completely: the To flag is not set at all, and only the group
  // from the call travels.
  EXPECT_EQ(got[0].Type & KO_FLAG_GUID_TO, 0);
  EXPECT_EQ(got[0].Group, StringToGUIDA(kY));
  EXPECT_EQ(got[0].MediaIndex, 1);
  EXPECT_EQ(got[0].Data, "hello");
}

// An idle sender's options edited in place or through the setter give the
// same answer, and the edit reaches the wire once the sender runs.
TEST_F(SenderTest, CompressionEditedInPlaceOnAnIdleSenderIsSeenLikeTheSetter) {
  using Setter = void (TKoCompressionOptions::*)(TKoCompressionType);
  // Member pointers let the same change be made on two objects: on this sender's options in place,
  // and on a separate options object passed to a second sender.
  const std::pair<Word, Setter> kinds[] = {{KO_DATA_VIDEO, &TKoCompressionOptions::SetVideo},
                                           {KO_DATA_AUDIO, &TKoCompressionOptions::SetAudio},
                                           {KO_DATA_USER, &TKoCompressionOptions::SetUserData},
                                           {KO_DATA_CMD, &TKoCompressionOptions::SetCmd},
                                           {KO_DATA_FILE, &TKoCompressionOptions::SetFileData}};
  for (TKoCompressionType c : {kotcParts, kotcFully, kotcNone}) {
    for (const auto& [type, set] : kinds) {
      auto* viaSetter = new TKoCamSender(nullptr);
      TKoCompressionOptions opts(nullptr);
      (opts.*set)(c);
      viaSetter->SetCompressionOptions(&opts);
      (S->CompressionOptions()->*set)(c);
      // Checked against the wanted value and against the other sender, so both routes cannot be
      // wrong in the same way unnoticed.
      EXPECT_EQ(S->GetTypeCompression(type), c) << type;
      EXPECT_EQ(S->GetTypeCompression(type), viaSetter->GetTypeCompression(type)) << type;
      viaSetter->Free();
    }
  }
  PushTcp();
  // The loop left each kind at kotcNone, so the flag found on the wire below can only come from
  // this edit, which does not go through SetCompressionOptions.
  S->CompressionOptions()->SetUserData(kotcParts);
  S->SetActive(true);
  Bytes data(Pattern(3000));
  ASSERT_TRUE(S->SendUserData(&data, "", "", 0));
  const int c = Accept();
  ASSERT_GE(c, 0);
  // Six bytes cover the marker and the type word. The rest is left unread because ReadPackets
  // understands uncompressed packets only.
  const std::string head = ReadN(c, 6);
  ASSERT_EQ(head.size(), 6u);
  ASSERT_EQ(head.compare(0, 4, "mdBD"), 0);
  EXPECT_NE(Read<Word>(head, 4) & KO_FLAG_COMPRESSED_PARTS, 0);
}

class FileSendTest : public SenderTest {
protected:
  void SetUp() override {
    SenderTest::SetUp();
    // The process id in the name keeps test processes running side by side from sharing a file.
    Path =
        (std::filesystem::temp_directory_path() / ("kelvora_sender_" + std::to_string(::getpid()) + ".bin"))
            .string();
    // The unnamed stream is closed at the end of this statement, so the content is written out
    // before the test body opens the file.
    std::ofstream(Path, std::ios::binary) << Content;
  }
  void TearDown() override {
    // The sender is freed before the file is removed, so no send is still reading it.
    SenderTest::TearDown();
    std::filesystem::remove(Path);
  }
  std::string Path;
  const std::string Content = Pattern(5000, 3);
};

TEST_F(FileSendTest, TcpSendsFromFileSeekLabelledWithFilePositions) {
  PushTcp();
  S->SetBufferSize(1500);
  S->SetActive(true);
  // A missing file is answered with false before any packet or connection is expected.
  EXPECT_FALSE(S->SendFile(Path + ".missing", 0, "", "", 0));
  ASSERT_TRUE(S->SendFile(Path, 1000, "", "", 0));
  const int c = Accept();
  ASSERT_GE(c, 0);
  std::string got;
  std::vector<Packet> packets;
  while (got.size() < 4000) {
    auto p = ReadPackets(c, 1);
    if (p.empty()) break;
    // Offsets count from the start of the file, not from the seek position. The first packet says
    // 1000, and if it carries 1500 bytes the next must say 2500, while the total stays at 5000.
    EXPECT_EQ(p[0].Info.FileInfo.FileOffs, 1000 + Int64(got.size()));
    EXPECT_EQ(p[0].Info.FileInfo.TotalFileSize, 5000);
    got += p[0].Data;
  }
  EXPECT_EQ(got, Content.substr(1000));
  EXPECT_TRUE(PumpUntil([&] { return !S->IsSendingFile(0); }));
}

TEST_F(FileSendTest, UdpSendsFromFileSeekLabelledWithFilePositions) {
  UdpReader r;
  // No SetProtocol call is needed, since a new sender starts with UDP.
  S->SetReceiverHost("127.0.0.1");
  S->SetReceiverPort(r.port);
  S->SetBufferSize(1200);
  S->SetActive(true);
  ASSERT_TRUE(S->SendFile(Path, 1000, "", "", 2));
  std::string got;
  while (got.size() < 4000) {
    const std::string d = r.Next();
    // An empty string means no datagram came in time; the loop then ends and the content
    // comparison below reports the gap.
    if (d.empty()) break;
    const Packet p = ParseDatagram(d);
    EXPECT_EQ(p.MediaIndex, 2);
    EXPECT_EQ(p.Info.FileInfo.FileOffs, 1000 + Int64(got.size()));
    got += p.Data;
  }
  EXPECT_EQ(got, Content.substr(1000));
}

TEST_F(SenderTest, PullModeAnswersFalseAlthoughTheListenerTookTheBlock) {
  S->SetTCPConnectionType(kotcpReceiverToSender);
  S->SetActive(true);
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Fds.push_back(c);
  const sockaddr_in a = LoopbackAddr(S->ListenPort());
  ASSERT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  auto ask = [&] {
    // A request is 25 bytes long: a five-letter name, a 16-byte client id and a 4-byte session
    // key.
    std::string req("VDGET", 5);
    req.append(16, '\x42');
    const TKoSessionKey key = 5;
    req.append(reinterpret_cast<const char*>(&key), 4);
    EXPECT_TRUE(SendAll(c, req));
    const std::string head = ReadN(c, 16);
    // A reply with another marker, such as hmSN, ends with its 16-byte head, so there is no body
    // to read.
    if (head.substr(0, 4) != "hmSB") return head.substr(0, 4);
    const Int64 len = Read<Int64>(head, 8);
    // The length covers 60 leading bytes and then the packets, and 16 more bytes follow it. With a
    // length of 800 the packets are bytes 60 to 799 of the body. Reading the last 16 as well
    // leaves the connection at the start of the next reply.
    const std::string body = ReadN(c, size_t(len) + 16);
    return std::string("hmSB") + body.substr(60, size_t(len) - 60);
  };
  EXPECT_EQ(ask(), "hmSN");  // nothing yet; the connection now waits for video
  Bytes frame(Pattern(700));
  EXPECT_FALSE(S->SendVideoStream(0, TKoVideoInfo{}, &frame, 0));
  const std::string first = ask();
  ASSERT_EQ(first.substr(0, 4), "hmSB");
  Packet p;
  size_t head = 0;
  ASSERT_TRUE(ParseHead(first, 4, p, head));
  // Skips the four-letter marker that ask puts in front, then the packet head, which leaves the
  // plain frame.
  EXPECT_EQ(first.substr(4 + head), Pattern(700));
  // The encoder's hook hears that the block was taken.
  // The encoder's hook hears that the block was taken (once the server has
  // finished with the first one).
  auto* routing = static_cast<IKoSendRouting*>(S);
  EXPECT_TRUE(SpinUntil([&] { return routing->SendVideoStream(0, Byte(koetJPEG), &frame, 0); }));
}

// ---- commands ----

class CmdTest : public SenderTest {
protected:
  void SetUp() override {
    SenderTest::SetUp();
    PushTcp();
    // Lost commands are reported only while ShowCmd is on; the test of refused commands switches
    // it off to check the silent case.
    S->SetShowCmd(true);
    // Both handlers record short strings, such as alpha@2 for name and media index or held#5 for
    // name and code, so order and content can be compared in one go.
    S->OnSentCmd = [this](TObject*, TKoSessionKey, TKoCmd* Cmd, const TGUID&, const TGUID&, const TGUID&,
                          Word Index) { Sent.push_back(Cmd->Cmd() + "@" + std::to_string(Index)); };
    S->OnLostCommand = [this](TObject*, const TKoCmdStack& Stack, Integer Code) {
      for (const auto& e : Stack) Lost.push_back(e->Cmd->Cmd() + "#" + std::to_string(Code));
    };
  }
  std::vector<std::string> Sent, Lost;
};

TEST_F(CmdTest, ThreeCommandsAreNumberedAndReportedSentInOrderAfterTheBytes) {
  S->SetActive(true);
  const Integer before = S->IndexCMD();
  for (const char* n : {"alpha", "beta", "gamma"}) {
    // The sender takes over a command it accepts, so the test creates it on the heap and never
    // deletes it. A refused one stays with the caller, which is why the inactive test can pass a
    // local object.
    TKoCmd* c = new TKoCmd();
    c->SetCmd(n);
    ASSERT_TRUE(S->SendCmd(c, "", "", 2));
  }
  // The index goes up as soon as a command is accepted, before any byte has been read at the other
  // end.
  EXPECT_EQ(S->IndexCMD(), before + 3);
  const int fd = Accept();
  ASSERT_GE(fd, 0);
  const auto got = ReadPackets(fd, 3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> names;
  for (const auto& p : got) {
    EXPECT_EQ(p.MediaIndex, 2);
    auto cmd = Decode(p.Data);
    ASSERT_TRUE(cmd);
    names.push_back(cmd->Cmd());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // The packets have arrived by now, but the sent events still need pumping.
  ASSERT_TRUE(PumpUntil([&] { return Sent.size() == 3; }));
  EXPECT_EQ(Sent, (std::vector<std::string>{"alpha@2", "beta@2", "gamma@2"}));
  EXPECT_TRUE(Lost.empty());
  // Once the wait returns, the stack of media index 2 has to be empty; the stacks are kept per
  // index.
  S->WaitForSendCmd(true, 2, false);
  EXPECT_EQ(S->CmdStackCount(2), 0);
}

TEST_F(CmdTest, ACommandThatCannotReachThePeerIsLostNeverSent) {
  const int port = L.port;
  S->SetActive(true);
  TKoCmd* first = new TKoCmd();
  first->SetCmd("first");
  ASSERT_TRUE(S->SendCmd(first, "", "", 0));
  const int fd = Accept();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ReadPackets(fd, 1).size(), 1u);
  // Without this wait the reset below could also hit the first command, and it might be reported
  // lost.
  ASSERT_TRUE(PumpUntil([&] { return Sent.size() == 1; }));
  // The peer resets the connection and stops listening.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  // The descriptor was closed above with a zero linger time, which sends a reset instead of a
  // normal close. It is dropped here so that TearDown does not close the same number a second
  // time.
  Fds.clear();
  ::close(L.fd);
  L.fd = -1;
  (void)port;
  TKoCmd* second = new TKoCmd();
  second->SetCmd("second");
  // True means only that the command was accepted onto the stack; the failure to deliver shows up
  // later through OnLostCommand.
  ASSERT_TRUE(S->SendCmd(second, "", "", 0));
  S->WaitForSendCmd(true, 0, false);
  ASSERT_TRUE(PumpUntil([&] { return Lost.size() == 1; }));
  // Only the name and separator are compared, because the code after them depends on how the
  // connection failed.
  EXPECT_EQ(Lost[0].substr(0, 7), "second#");
  EXPECT_EQ(Sent, std::vector<std::string>{"first@0"});
  EXPECT_EQ(S->CmdStackCount(0), 0);
}

TEST_F(CmdTest, CommandsInsideBeginEndAreRefusedWithCodeFive) {
  S->SetActive(true);
  S->BeginCmd();
  TKoCmd* c = new TKoCmd();
  c->SetCmd("held");
  // Accepted although a BeginCmd block is open; the refusal comes only with EndCmd.
  ASSERT_TRUE(S->SendCmd(c, "", "", 1));
  S->EndCmd();
  // Checked without pumping, so the lost event has to be raised inside EndCmd itself.
  EXPECT_EQ(Lost, std::vector<std::string>{"held#5"});
  EXPECT_EQ(S->CmdStackCount(1), 0);
  S->SetShowCmd(false);
  S->BeginCmd();
  TKoCmd* quiet = new TKoCmd();
  quiet->SetCmd("quiet");
  ASSERT_TRUE(S->SendCmd(quiet, "", "", 1));
  S->EndCmd();
  // Still the one entry from before: with ShowCmd off the second command is dropped without an
  // event.
  EXPECT_EQ(Lost.size(), 1u);
}

TEST_F(CmdTest, InactiveSenderRefusesAndBuildersSendNothing) {
  TKoCmd c;
  EXPECT_FALSE(S->SendCmd(&c, "", "", 0));
  S->GetAllUsers();
  S->JoinGroup(TGUID{}, true, "", "", false);
  // Neither the refused command nor the two builders may use up an index, and the short wait below
  // checks that no connection was opened either.
  EXPECT_EQ(S->IndexCMD(), 0);
  EXPECT_EQ(AcceptWithin(L, 100), -1);
}

TEST_F(CmdTest, SystemCommandsGoUncompressed) {
  // Full compression is switched on first; otherwise kotcNone for the system names would prove
  // nothing.
  S->CompressionOptions()->SetCmd(kotcFully);
  S->SetCompressionOptions(S->CompressionOptions());
  for (const char* n : {"Ko_PING", "KoS_GET_ALL_USERS", "KoSU_X"}) {
    TKoCmd c;
    c.SetCmd(n);
    EXPECT_EQ(S->GetCmdTypeCompression(&c), kotcNone) << n;
  }
  // Near misses of the prefixes Ko_, KoS_ and KoSU_: a lower-case s, a missing underscore, an
  // ordinary name, and one shorter than any prefix.
  for (const char* n : {"Kos_x", "KoSX", "MyCommand", "K"}) {
    TKoCmd c;
    c.SetCmd(n);
    EXPECT_EQ(S->GetCmdTypeCompression(&c), kotcFully) << n;
  }
  S->SetActive(true);
  S->GetAllUsers();
  const int fd = Accept();
  ASSERT_GE(fd, 0);
  const auto got = ReadPackets(fd, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type & (KO_FLAG_COMPRESSED_FULLY | KO_FLAG_COMPRESSED_PARTS), 0);
  auto cmd = Decode(got[0].Data);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Cmd(), "KoS_GET_ALL_USERS");
}

TEST_F(CmdTest, BuildersSendTheirNamesAndParametersInOrder) {
  S->SetActive(true);
  const TGUID g = StringToGUIDA(kX);
  const std::string gs = kX;
  // The parameter types as text, in the form Shape writes them, to keep the table below readable.
  const std::string I = std::to_string(int(koptInteger)), Sg = std::to_string(int(koptString)),
                    B = std::to_string(int(koptBoolean));
  struct Case {
    std::function<void()> Call;
    std::string Name;
    std::vector<std::string> Shape;
    Word Index = 0;
  };
  const std::vector<Case> cases = {
      {[&] { S->ClearAudioBuffer(g, 3); }, "KoS_CLEAR_AUDIOBUFFER", {}, 3},
      {[&] { S->GetGroupInfo(g); }, "KoS_GET_GROUP_INFO", {"GUIDGroup:" + Sg}},
      {[&] { S->GetAllGroups(); }, "KoS_GET_ALL_GROUPS", {}},
      {[&] { S->GetAllUsers(); }, "KoS_GET_ALL_USERS", {}},
      {[&] { S->GetAllOnlineUsers(); }, "KoS_GET_ALL_ONLINE", {}},
      {[&] { S->RestartServer(); }, "KoS_RESTART_SERVER", {}},
      {[&] { S->GetUsersFromGroup(g, true); }, "KoS_LIST_USER_GROUP_ONLINE", {"GUIDGroup:" + Sg}},
      {[&] { S->GetUsersFromGroup(g, false); }, "KoS_LIST_USER_GROUP", {"GUIDGroup:" + Sg}},
      {[&] { S->AddAllowedSender(g); }, "KoS_ADD_RECV_USER", {"GUIDUser:" + Sg}},
      {[&] {
         TGUID three[3] = {g, g, g};
         S->AddAllowedSenders(three, 3, 3);
       },
       "KoS_ADD_RECV_USERS",
       {"GUIDCount:" + I, "GUIDUser1:" + Sg, "GUIDUser2:" + Sg, "GUIDUser3:" + Sg}},
      {[&] { S->ClearAllowedSenders(true); }, "KoS_DEL_RECV_ALL", {"AllowAll:" + I}},
      {[&] { S->RemoveAllowedSender(g); }, "KoS_DEL_RECV_USER", {"GUIDUser:" + Sg}},
      {[&] { S->AddDefaultReceiver(g); }, "KoS_ADD_SENDER_USER", {"GUIDUser:" + Sg}},
      {[&] { S->RemoveDefaultReceiver(g); }, "KoS_DEL_SENDER_USER", {"GUIDUser:" + Sg}},
      {[&] { S->HelloToAllowedSenders(); }, "KoS_RECV_CONNECT", {"STATUS:" + I}},
      {[&] { S->GoodbyeToAllowedSenders(); }, "KoS_RECV_DISCONNECT", {}},
      {[&] { S->HelloToDefaultReceivers(); }, "KoS_SENDER_CONNECT", {"STATUS:" + I}},
      {[&] { S->GoodbyeToDefaultReceivers(); }, "KoS_SENDER_DISCONNECT", {}},
      {[&] { S->JoinGroup(g, true, "", "", false); },
       "KoS_GROUP_JOIN",
       {"STATUS:" + I, "GUIDGroup:" + Sg, "Permanent:" + B, "OnlyExistingGroup:" + B}},
      {[&] { S->JoinGroup(g, false, "club", "secret", true); },
       "KoS_GROUP_JOIN",
       {"STATUS:" + I, "GUIDGroup:" + Sg, "Permanent:" + B, "USERDATA1:" + Sg, "Password:" + Sg,
        "OnlyExistingGroup:" + B}},
      {[&] { S->LeaveGroup(g); }, "KoS_GROUP_LEAVE", {"GUIDGroup:" + Sg}},
      {[&] { S->GettingFile("/tmp/dir/report.txt", 10, 99, gs, 3); },
       "KoS_GETTING_FILE",
       {"FILE_NAME:" + Sg, "FILE_OFFS:" + I, "FILE_SIZE:" + I},
       3},
      {[&] { S->FileReceived("/nonexistent/dir/report.txt", gs, 1); },
       "KoS_FILE_RECEIVED",
       {"FILE_NAME:" + Sg, "FILE_SIZE:" + I},
       1},
      {[&] {
         S->SendMediaAccessRequest(gs, 2);
         PumpUntil([&] { return S->IndexCMD() > 0 && S->CmdStackCount(0) == 0; });
       },
       "KoS_REQUEST_ACCESS_MEDIA",
       {"DATA_TYPE:" + I}},
      {[&] { S->SendMediaAccessCancelRequest(gs, 2); }, "KoS_REQUEST_DENIED_MEDIA", {"DATA_TYPE:" + I}},
  };
  // Commands of one media index share a connection, so Accept is called only for the first command
  // of each index, and later ones are read from the stored descriptor.
  std::map<Word, int> conns;
  for (const Case& c : cases) {
    const Integer before = S->IndexCMD();
    c.Call();
    // Exactly one command per builder call. Pumping covers builders whose command is not sent
    // before the call returns.
    ASSERT_TRUE(PumpUntil([&] { return S->IndexCMD() == before + 1; })) << c.Name;
    if (!conns.count(c.Index)) {
      conns[c.Index] = Accept();
      ASSERT_GE(conns[c.Index], 0) << c.Name;
    }
    // Each command is read before the next builder runs, so a read cannot swallow bytes that
    // belong to a later case.
    const auto got = ReadPackets(conns[c.Index], 1);
    ASSERT_EQ(got.size(), 1u) << c.Name;
    EXPECT_EQ(got[0].MediaIndex, c.Index) << c.Name;
    auto cmd = Decode(got[0].Data);
    ASSERT_TRUE(cmd) << c.Name;
    EXPECT_EQ(cmd->Cmd(), c.Name);
    EXPECT_EQ(Shape(*cmd), c.Shape) << c.Name;
    if (c.Name == "KoS_GETTING_FILE") {
      // Only the file name travels; the directory part of /tmp/dir/report.txt is cut off.
      EXPECT_EQ(cmd->GetAsStringSafe("FILE_NAME"), "report.txt");
      EXPECT_EQ(cmd->GetAsIntegerSafe("FILE_OFFS", 0), 10);
      EXPECT_EQ(got[0].To, g);
    }
    if (c.Name == "KoS_FILE_RECEIVED") {
      // The file named in this case does not exist, and its size is reported as -1 instead of the
      // command being withheld.
      EXPECT_EQ(cmd->GetAsIntegerSafe("FILE_SIZE", 0), -1);
    }
    if (c.Name == "KoS_REQUEST_ACCESS_MEDIA") {
      EXPECT_EQ(got[0].To, g);
    }
    if (c.Name == "KoS_ADD_RECV_USERS") {
      EXPECT_EQ(cmd->GetAsIntegerSafe("GUIDCount", 0), 3);
    }
  }
}

TEST_F(CmdTest, AllowedSenderListsAreClampedAndSplit) {
  S->SetActive(true);
  std::vector<TGUID> many(300);
  // Every GUID gets its own number starting at 1, so the checks at the end can tell exactly which
  // entry landed where.
  for (size_t i = 0; i < many.size(); ++i) many[i].D1 = uint32_t(i + 1);
  const Integer before = S->IndexCMD();
  S->AddAllowedSenders(many.data(), 3, 5);  // Count beyond the array
  // A command holds at most 255 parameters and GUIDCount takes one, which leaves 254 GUIDs. 300
  // therefore become two commands with 254 and 46, and with the clamped call before them the index
  // rises by three.
  S->AddAllowedSenders(many.data(), many.size(), 300);
  EXPECT_EQ(S->IndexCMD(), before + 3);
  const int fd = Accept();
  ASSERT_GE(fd, 0);
  const auto got = ReadPackets(fd, 3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<int> counts;
  for (const auto& p : got) {
    auto cmd = Decode(p.Data);
    ASSERT_TRUE(cmd);
    counts.push_back(int(cmd->GetAsIntegerSafe("GUIDCount", -1)));
    EXPECT_EQ(cmd->GetParamCount(), counts.back() + 1);
    EXPECT_LE(cmd->GetParamCount(), 255);
  }
  EXPECT_EQ(counts, (std::vector<int>{3, 254, 46}));
  auto last = Decode(got[2].Data);
  // Numbering starts again at 1 in each command: GUIDUser1 of the last one is entry 254, the 255th
  // GUID, and GUIDUser46 is entry 299.
  EXPECT_EQ(last->GetAsStringSafe("GUIDUser1"), GUIDToStringA(many[254]));
  EXPECT_EQ(last->GetAsStringSafe("GUIDUser46"), GUIDToStringA(many[299]));
}

// ---- end to end with sources ----

std::unique_ptr<TKoImageWrapper> Picture(uint32_t Seed) {
  auto img = std::make_unique<TKoImageWrapper>();
  TKoxBitmap bmp(32, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x)
      bmp.ScanLine(y)[x] = 0xFF000000u | (Seed * 2654435761u + uint32_t(x * 7 + y));
  bmp.ModifiedData = true;
  img->GetBitmap()->AssignKoxBitmap(&bmp);
  return img;
}

TEST_F(SenderTest, SourcesFramesAndAudioReachAStreamReaderWithTheirFilters) {
  PushTcp();
  S->SetEncoding(koetBMP);
  TKoVideoSource main(nullptr), extra0(nullptr), extra1(nullptr);
  TKoAudioSource mic(nullptr);
  S->SetVideoSource(&main);
  S->SetAudioSource(&mic);
  S->ExtraMediaSources()->Add()->SetVideoSource(&extra0);
  TKoMediaSourceItem* item = S->ExtraMediaSources()->Add();
  item->SetVideoSource(&extra1);
  item->SetSourceVideoIndex(1);
  S->SetSourceVideoIndex(1);
  S->SetActive(true);
  const TGUID src = StringToGUIDA(kY);
  auto img = Picture(1);
  S->SenderGetImage(&main, img.get(), src, 0);    // main wants index 1: dropped
  S->SenderGetImage(&extra1, img.get(), src, 0);  // the entry wants index 1: dropped
  // Dropped frames must not even create a slot, so the filter has to act before the frame is
  // routed to a thread.
  EXPECT_EQ(S->ThreadSlotCount(KO_DATA_VIDEO), 0);
  S->SenderGetImage(&extra1, img.get(), src, 1);
  // The main source sends as media index 0 and the extra entries follow as 1 and 2. The frame of
  // the second entry goes out as index 2, which makes three slots.
  EXPECT_EQ(S->ThreadSlotCount(KO_DATA_VIDEO), 3);
  const int v = Accept();
  ASSERT_GE(v, 0);
  auto got = ReadPackets(v, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MediaIndex, 2);
  EXPECT_EQ(got[0].Info.VideoInfo.Encoding, koetBMP);
  EXPECT_EQ(got[0].Data.substr(0, 3), "BMB");
  EXPECT_EQ(got[0].Data.substr(got[0].Data.size() - 3), "BME");

  Bytes pcm(Pattern(1600));
  // 1600 bytes of 16-bit mono sound at 8000 samples a second last 100 ms, in line with the 100
  // passed here.
  S->SenderGetAudio(&mic, &pcm, 1600, src, 0, 1234, 100, 8000, kobps16, 1);
  // Audio does not share the video connection, so a second one has to arrive.
  const int a = Accept();
  ASSERT_GE(a, 0);
  got = ReadPackets(a, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type & KO_DATA_KIND_MASK, KO_DATA_AUDIO);
  EXPECT_EQ(got[0].Data.substr(0, 3), "AUB");
  EXPECT_NE(got[0].Data.find(Pattern(1600)), std::string::npos);
  S->SetActive(false);
  // The sources are locals and are destroyed before TearDown frees the sender, so their links are
  // undone here, after sending has stopped.
  S->SetVideoSource(nullptr);
  S->SetAudioSource(nullptr);
  S->ExtraMediaSources()->Clear();
}

TEST_F(SenderTest, EveryKindArrivesByteExactOverUdp) {
  UdpReader r;
  S->SetReceiverHost("127.0.0.1");
  S->SetReceiverPort(r.port);
  S->SetActive(true);
  // Both blocks are smaller than the default buffer of 8192 bytes, so each arrives whole in one
  // datagram and no joining is needed.
  Bytes video(Pattern(3000, 1)), user(Pattern(500, 2));
  TKoVideoInfo vi;
  vi.Encoding = koetPNG;
  ASSERT_TRUE(S->SendVideoStream(1, vi, &video, 0));
  std::string d = r.Next();
  Packet p = ParseDatagram(d);
  EXPECT_EQ(p.MediaIndex, 1);
  EXPECT_EQ(p.Info.VideoInfo.Encoding, koetPNG);
  EXPECT_EQ(p.Data, Pattern(3000, 1));
  ASSERT_TRUE(S->SendUserData(&user, kX, "", 0));
  p = ParseDatagram(r.Next());
  EXPECT_EQ(p.Type & KO_DATA_KIND_MASK, KO_DATA_USER);
  EXPECT_EQ(p.To, StringToGUIDA(kX));
  EXPECT_EQ(p.Data, Pattern(500, 2));
  TKoCmd* c = new TKoCmd();
  c->SetCmd("note");
  ASSERT_TRUE(S->SendCmd(c, "", "", 0));
  p = ParseDatagram(r.Next());
  EXPECT_EQ(p.Type & KO_DATA_KIND_MASK, KO_DATA_CMD);
  auto cmd = Decode(p.Data);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Cmd(), "note");
}

TEST_F(SenderTest, DumpSwitchedWhileFourThreadsSend) {
  UdpReader r;
  S->SetReceiverHost("127.0.0.1");
  S->SetReceiverPort(r.port);
  S->SetActive(true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (Word k = 0; k < 4; ++k)
    senders.emplace_back([&, k] {
      // Each thread reads from its own stream; a shared one would have a single position moved by
      // all four.
      Bytes data(Pattern(2000, k));
      while (!stop.load()) {
        S->SendUserData(&data, "", "", k);
        std::this_thread::yield();
      }
    });
  for (int i = 0; i < 300; ++i) {
    S->SetUseDumpMemory(i % 2 == 0);
    if (i % 7 == 0) S->ClearDump();
    // Lets calls queued for the main thread run between two switches, so the dump is switched both
    // while data is sent and while notices are handled.
    CheckSynchronize(1);
  }
  // The last turn, with i at 299, switched the dump off, so it has to be turned on again before
  // waiting for bytes.
  S->SetUseDumpMemory(true);
  EXPECT_TRUE(PumpUntil([&] { return !S->DumpBytes().empty(); }));
  stop = true;
  // The threads use the sender and the local stop flag, so they are joined before the dump is
  // examined and before either goes away.
  for (auto& t : senders) t.join();
  const std::string dump = S->DumpBytes();
  // However often the dump was cleared in mid-traffic, it has to begin at the start of a packet.
  EXPECT_EQ(dump.compare(0, 4, "mdBD"), 0);
}

TEST_F(SenderTest, FreeingASourceClearsTheMainAndTheExtraLinks) {
  auto* v = new TKoVideoSource(nullptr);
  auto* a = new TKoAudioSource(nullptr);
  S->SetVideoSource(v);
  S->SetAudioSource(a);
  TKoMediaSourceItem* item = S->ExtraMediaSources()->Add();
  // The same source is linked twice, as the main one and in the extra entry, so a single Free has
  // to clear both links.
  item->SetVideoSource(v);
  item->SetAudioSource(a);
  v->Free();
  a->Free();
  EXPECT_EQ(S->VideoSource(), nullptr);
  EXPECT_EQ(S->AudioSource(), nullptr);
  EXPECT_EQ(item->VideoSource(), nullptr);
  EXPECT_EQ(item->AudioSource(), nullptr);
}

TEST_F(SenderTest, EachFrameKeepsItsOwnInfoByteBehindASlowReader) {
  PushTcp();
  S->SetActive(true);
  // Frames of two encodings alternate while nobody reads; the thread keeps
  // only the newest waiting frame, and every frame that goes carries the
  // byte of its own encoding.
  for (int i = 0; i < 40; ++i) {
    const bool bmp = i % 2 == 0;
    // The first byte names the encoding inside the data itself, so each packet's info byte can be
    // checked against its own content, whichever frames were dropped.
    Bytes frame(std::string(bmp ? "B" : "J") + Pattern(200000, uint32_t(i)));
    TKoVideoInfo vi;
    vi.Encoding = bmp ? koetBMP : koetJPEG;
    ASSERT_TRUE(S->SendVideoStream(0, vi, &frame, 0));
  }
  const int c = Accept();
  ASSERT_GE(c, 0);
  // Two packets are enough: one from a frame already under way and one that waited behind it.
  // Which of the forty they are is left open.
  const auto got = ReadPackets(c, 2);
  ASSERT_GE(got.size(), 2u);
  for (const auto& p : got) EXPECT_EQ(p.Info.VideoInfo.Encoding, p.Data[0] == 'B' ? koetBMP : koetJPEG);
}

TEST_F(SenderTest, WaitSendUserDataReturnsOnceTheQueueIsEmpty) {
  PushTcp();
  EXPECT_FALSE(S->IsSendingFile(0));
  S->SetActive(true);
  Bytes data(Pattern(4 << 20));
  ASSERT_TRUE(S->SendUserData(&data, "", "", 0));
  const int c = Accept();
  ASSERT_GE(c, 0);
  std::vector<Packet> got;
  // WaitSendUserData blocks the test's thread until the block is gone, and 4 MB needs somebody
  // reading, so the reader has its own thread.
  std::thread reader([c, &got] { got = ReadPackets(c, 1, 20000); });
  S->WaitSendUserData(0);
  EXPECT_FALSE(S->IsWaitUser(0));
  // The reader fills got, so it may be looked at only after the join.
  reader.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data.size(), size_t(4 << 20));
  EXPECT_FALSE(S->IsWaitFile(0));
}

TEST_F(SenderTest, HttpPushCarriesTheFrameAfterTheRequestHead) {
  PushTcp();
  S->SetProtocol(kopHTTP);
  S->SetActive(true);
  Bytes frame(Pattern(9000, 4));
  ASSERT_TRUE(S->SendVideoStream(0, TKoVideoInfo{}, &frame, 0));
  const int c = Accept();
  ASSERT_GE(c, 0);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Read one byte at a time so that nothing after the blank line is taken; ReadPackets then
    // starts exactly at the marker of the first packet.
    const std::string b = ReadN(c, 1, 5000);
    if (b.empty()) break;
    head += b;
  }
  ASSERT_NE(head.find("\r\n\r\n"), std::string::npos);
  const auto got = ReadPackets(c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Pattern(9000, 4));
}

// A raw poller of the pull-mode listener.
struct Poller {
  int Fd = -1;
  explicit Poller(Word Port) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = LoopbackAddr(Port);
    if (::connect(Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(Fd);
      // A failed connection leaves -1, which the destructor skips and the test has to assert
      // before asking.
      Fd = -1;
    }
  }
  ~Poller() {
    if (Fd >= 0) ::close(Fd);
  }
  // One request; the reply's marker and, for data, its packets.
  std::string Ask(const char* Name, std::vector<Packet>* Packets = nullptr) {
    std::string req(Name, 5);
    req.append(16, '\x42');
    const TKoSessionKey key = 5;
    req.append(reinterpret_cast<const char*>(&key), 4);
    // The words send and short are no reply markers, so a failed comparison shows at which step
    // the exchange broke off.
    if (!SendAll(Fd, req)) return "send";
    const std::string head = ReadN(Fd, 16);
    if (head.size() < 16) return "short";
    if (head.substr(0, 4) != "hmSB") return head.substr(0, 4);
    const Int64 len = Read<Int64>(head, 8);
    const std::string body = ReadN(Fd, size_t(len) + 16);
    std::string rest = body.substr(60, size_t(len) - 60);
    // One reply can hold several packets back to back, as with a file. The loop takes them by
    // their lengths and stops at the end or at a head it cannot parse.
    while (Packets && !rest.empty()) {
      Packet p;
      size_t h = 0;
      if (!ParseHead(rest, 0, p, h)) break;
      p.Data = rest.substr(h, size_t(p.DataLen));
      rest.erase(0, h + size_t(p.DataLen));
      Packets->push_back(p);
    }
    return "hmSB";
  }
};

TEST_F(FileSendTest, PullPollerFetchesUserDataCommandsAndAFile) {
  S->SetTCPConnectionType(kotcpReceiverToSender);
  S->SetShowCmd(true);
  std::vector<std::string> sentFiles;
  S->SetOnSentFile([&](TObject*, TKoSessionKey, const std::string& Name, Int64 Size, TKoSocket, const TGUID&,
                       const TGUID&,
                       const TGUID&) { sentFiles.push_back(Name + " " + std::to_string(Size)); });
  S->SetActive(true);
  Poller p(S->ListenPort());
  ASSERT_GE(p.Fd, 0);

  // The first request finds nothing, but from then on the connection waits for this kind. The same
  // step comes before the command and the file below, each under its own request name.
  EXPECT_EQ(p.Ask("UDGET"), "hmSN");
  Bytes data("user bytes");
  EXPECT_FALSE(S->SendUserData(&data, kX, "", 0));  // pull mode answers False
  std::vector<Packet> got;
  ASSERT_EQ(p.Ask("UDGET", &got), "hmSB");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, "user bytes");
  EXPECT_EQ(got[0].To, StringToGUIDA(kX));  // the call's target reaches the client

  EXPECT_EQ(p.Ask("CDGET"), "hmSN");
  TKoCmd* c = new TKoCmd();
  c->SetCmd("pulled");
  // Unlike user data and files, a command is answered with true in pull mode as well.
  ASSERT_TRUE(S->SendCmd(c, "", "", 0));
  got.clear();
  ASSERT_EQ(p.Ask("CDGET", &got), "hmSB");
  ASSERT_EQ(got.size(), 1u);
  auto cmd = Decode(got[0].Data);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Cmd(), "pulled");

  EXPECT_EQ(p.Ask("FDGET"), "hmSN");
  EXPECT_FALSE(S->SendFile(Path, 1000, "", "", 0));
  got.clear();
  ASSERT_EQ(p.Ask("FDGET", &got), "hmSB");
  std::string file;
  // The file may come in several packets; joined in order they must give the content from byte
  // 1000 on.
  for (const auto& pk : got) file += pk.Data;
  EXPECT_EQ(file, Content.substr(1000));
  EXPECT_TRUE(PumpUntil([&] { return !sentFiles.empty(); }));
}

TEST_F(SenderTest, ConnectionNoticesAndDebugTextBecomeEventsOnTheMainThread) {
  PushTcp();
  std::vector<std::string> seen;
  // Builds one handler per event; each records the event's name, the session key and the media
  // type bits, and checks the thread it runs on.
  auto note = [&seen](const char* What) {
    return [&seen, What](TObject*, TKoSessionKey Key, TKoMediaTypes Types, TKoSessionKey) {
      EXPECT_TRUE(TThread::IsMainThread());
      seen.push_back(std::string(What) + " " + std::to_string(Key) + " " + std::to_string(Types.Bits()));
    };
  };
  S->OnConnecting = note("connecting");
  S->OnConnected = note("connected");
  S->OnDisconnect = note("disconnect");
  std::atomic<Int64> debugBytes{0};
  S->SetDebugDataSend([&](TObject*, Int64 Total, const std::string&) { debugBytes += Total; });
  S->SetActive(true);
  Bytes data(Pattern(1000));
  ASSERT_TRUE(S->SendUserData(&data, "", "", 0));
  const int c = Accept();
  ASSERT_GE(c, 0);
  ASSERT_EQ(ReadPackets(c, 1).size(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 2 && debugBytes.load() > 0; }));
  // Key 1 belongs to the first activation, and the type bits are those of user data, the only kind
  // sent here.
  EXPECT_EQ(seen[0], "connecting 1 4");
  EXPECT_EQ(seen[1], "connected 1 4");
  S->SetActive(false);
  // The disconnect event arrives after SetActive has returned, so it still has to be pumped.
  EXPECT_TRUE(PumpUntil([&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen.back().substr(0, 10), "disconnect");
}

}  // namespace
}  // namespace kelvora

namespace kelvora {
namespace {

using namespace test;

// Hands the sender a block of user data every 40 ms for Span; the seconds
// that took, and the number of blocks.
double PushUserDataFor(TKoCamSender* S, std::chrono::seconds Span, int& Blocks) {
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  Blocks = 0;
  PumpUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
          Bytes data(Pattern(2000));
          S->SendUserData(&data, "", "", 0);
          ++Blocks;
          // The next time is counted from the schedule, not from now, so a late turn is made up
          // for by sending sooner. Three seconds give about 75 blocks; the tests ask for 50 to
          // leave room on a slow machine.
          next += std::chrono::milliseconds(40);
        }
        return now - start >= Span;
      },
      Span + std::chrono::seconds(7));
  // The time really taken is returned, because a slow run can last longer than Span and then
  // allows more retries.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A sender pushing frames at 25 a second to a port nobody listens on makes
// one connection attempt per retry interval: each raises OnConnecting and
// OnConnectError once, and a debug notice carries the socket error number.
TEST(SenderConnectThreads, DeadPortRetriesOnTheScheduleNotOncePerBlock) {
  // Bound but never listening: every connect is refused.
  const int dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system pick a free one. Keeping it bound without listening stops other
  // programs from taking it, so the refusals stay certain for the whole run.
  sockaddr_in a = LoopbackAddr(0);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(dead, reinterpret_cast<sockaddr*>(&a), &len);
  auto* s = new TKoCamSender(nullptr);
  s->SetProtocol(kopTCP);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(ntohs(a.sin_port));
  int connecting = 0, errors = 0;
  std::vector<std::string> notices;
  s->OnConnecting = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++connecting; };
  s->OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++errors; };
  s->SetDebugDataSend([&](TObject*, Int64, const std::string& Text) {
    // Notices that carry only a byte count have no text and are left out, so notices[0] is the
    // first message in words.
    if (!Text.empty()) notices.push_back(Text);
  });
  s->SetActive(true);
  int blocks = 0;
  const double seconds = PushUserDataFor(s, std::chrono::seconds(3), blocks);
  s->SetActive(false);
  // Stopping comes first so that no new attempt starts; the pump then lets the error of the last
  // attempt arrive before the two counts are compared.
  ASSERT_TRUE(PumpUntil([&] { return errors >= connecting && connecting > 0; }));
  EXPECT_GE(blocks, 50);
  EXPECT_EQ(connecting, errors);
  // One attempt per retry interval over the span, plus the first.
  EXPECT_GE(errors, 2);
  // The division cuts off the fraction, so 2 is added: one for the first attempt and one for the
  // part lost in rounding. An attempt per block would come to about 75.
  EXPECT_LE(errors, int(seconds * 1000 / KO_SEND_RETRY_MS) + 2);
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(notices[0].find("(error " + std::to_string(ECONNREFUSED) + ")"), std::string::npos) << notices[0];
  s->Free();
  ::close(dead);
}

// A receiver that accepts each connection and closes it at once: the link
// breaks at the next block, and the sender tries again on the same schedule
// as at a refused port, not at the next block.
TEST(SenderConnectThreads, PeerThatAcceptsAndClosesRetriesOnTheSchedule) {
  TClosingPeer peer;
  auto* s = new TKoCamSender(nullptr);
  s->SetProtocol(kopTCP);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(peer.Port());
  int connected = 0, errors = 0, disconnects = 0;
  s->OnConnected = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++connected; };
  s->OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++errors; };
  s->OnDisconnect = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++disconnects; };
  s->SetActive(true);
  int blocks = 0;
  const double seconds = PushUserDataFor(s, std::chrono::seconds(3), blocks);
  s->SetActive(false);
  EXPECT_GE(blocks, 50);
  // At least two connections show that the sender did come back after the first one was closed.
  EXPECT_GE(peer.Accepted(), 2);
  // One connection per retry interval over the span, plus the first.
  const int bound = int(seconds * 1000 / KO_SEND_RETRY_MS) + 2;
  EXPECT_LE(peer.Accepted(), bound);
  // Each counter has the same limit, because one attempt may raise each kind of event at most
  // once.
  EXPECT_LE(connected, bound);
  EXPECT_LE(errors, bound);
  EXPECT_LE(disconnects, bound);
  s->Free();
}

}  // namespace
}  // namespace kelvora
