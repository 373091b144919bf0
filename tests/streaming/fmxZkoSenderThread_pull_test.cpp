// The pull-mode server: a listener on 127.0.0.1 and raw clients that send
// requests and read replies byte by byte, as a receiver would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/pump.h"
#include "foundation/fmxZkoType_Packets.h"
#include "sender_support.h"
#include "streaming/fmxZkoSenderThread.h"

namespace kelvora {
namespace {

using namespace test;

// Builds raw requests, sends them over loopback sockets to a live listener thread, and checks both
// the reply bytes and the messages that reach the parent. Order matters in the data tests: a
// connection must first send a request, which fixes the kind of data it takes; SendStream then
// stores data for the connections of that kind, and the next request fetches it. The fixture owns
// the parent, the listener and the client sockets, and waits for the server threads to end before
// it closes the sockets. The parser test at the end needs no connection.
struct Data : TMemoryStream {
  // The position stays at the end after the write, yet the tests expect SendStream to take the
  // whole stream.
  explicit Data(const std::string& Bytes) { WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size())); }
};

TKoInfo VideoInfo(TKoEncodingType E = koetJPEG) {
  TKoInfo i;
  i.VideoInfo.Encoding = E;
  return i;
}

// A request is 25 bytes: 5 of name, 16 of GUID (all 0x42) and 4 of key. Name must hold at least
// five characters, since exactly five are copied. The default key 99 is what the parent's messages
// are checked for later.
std::string Request(const char* Name, TKoSessionKey Key = 99) {
  std::string r(Name, 5);
  r.append(16, '\x42');
  r.append(reinterpret_cast<const char*>(&Key), 4);
  return r;
}

// After an "hmSN" answer only Begin, Key and DataLen are filled; Pack stays zeroed, Packets empty
// and EndOk false.
struct Reply {
  std::string Begin;  // "hmSN" or "hmSB"
  TKoSessionKey Key = 0;
  Int64 DataLen = 0;
  TKoHeaderPack Pack{};
  std::string Packets;
  bool EndOk = false;
};

// Reads one reply; the packets are the DataLen - 60 bytes between the packs
// (uncompressed data).
Reply ReadReply(int Fd) {
  Reply r;
  const std::string head = ReadN(Fd, 16);
  // A short read leaves Begin empty, so the caller's comparison with "hmSN" or "hmSB" fails
  // instead of parsing missing bytes.
  if (head.size() != 16) return r;
  r.Begin = head.substr(0, 4);
  r.Key = Read<TKoSessionKey>(head, 4);
  r.DataLen = Read<Int64>(head, 8);
  // "hmSN" consists of these 16 bytes alone; reading on would wait for data that does not come.
  if (r.Begin != "hmSB") return r;
  const std::string pack = ReadN(Fd, 60);
  if (pack.size() == 60) std::memcpy(&r.Pack, pack.data(), 60);
  // DataLen counts the 60-byte pack as well: for 20079, 20019 bytes of packets remain.
  r.Packets = ReadN(Fd, static_cast<size_t>(r.DataLen - 60));
  const std::string end = ReadN(Fd, 16);
  // The end pack must repeat both the length and the key of the start pack, which also shows that
  // the packets were read to their exact end.
  r.EndOk = end.size() == 16 && end.substr(0, 4) == "hmSE" && Read<Int64>(end, 8) == r.DataLen &&
            Read<TKoSessionKey>(end, 4) == r.Key;
  return r;
}

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed.
int Connect(uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LoopbackAddr(Port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class PullServer : public ::testing::Test {
protected:
  void SetUp() override {
    Listener = new TKoSenderListenerThread(true);
    // Set before Start, so the thread has its parent from its first step.
    Listener->Parent = &Parent;
    ASSERT_TRUE(Listener->Init(0));
    Listener->Start();
  }
  void TearDown() override {
    // The client sockets are still open here, so the server threads must end without the clients
    // hanging up.
    KoxFreeThread(Listener);
    // Every server thread detached by the list's end finishes on its own.
    EXPECT_TRUE(PumpUntil([] { return TKoCamSenderServer::LiveCount() == 0; }));
    for (int fd : Clients) ::close(fd);
  }
  int Client() {
    const int fd = Connect(Listener->ListenPort());
    Clients.push_back(fd);
    return fd;
  }
  // Asks once and reads the answer.
  Reply Ask(int Fd, const char* Name) {
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(SendAll(Fd, Request(Name)));
    return ReadReply(Fd);
  }

  FakeParent Parent;
  TKoSenderListenerThread* Listener = nullptr;
  std::vector<int> Clients;
};

TEST_F(PullServer, NoDataThenTheFrameOnceThenNoDataAgain) {
  const int c = Client();
  Reply r = Ask(c, "VDGET");
  EXPECT_EQ(r.Begin, "hmSN");
  // The reply carries the sender's session key, 7, not the 99 the client sent.
  EXPECT_EQ(r.Key, 7u);
  EXPECT_EQ(r.DataLen, 0);

  const std::string frame = Pattern(20000);
  Data d(frame);
  EXPECT_EQ(Listener->SendStream(&d, KO_DATA_VIDEO, VideoInfo()), 20000);
  EXPECT_EQ(Parent.Frames.load(), 1);

  r = Ask(c, "VDGET");
  ASSERT_EQ(r.Begin, "hmSB");
  // 60 bytes of pack, 19 of video packet header and 20000 of frame make 20079; LenPack below
  // leaves out the pack itself and is 20019.
  EXPECT_EQ(r.DataLen, 60 + 19 + 20000);
  EXPECT_EQ(std::string(r.Pack.MARKER, 4), "hmHT");
  EXPECT_EQ(Int64{r.Pack.LenPack}, 19 + 20000);
  EXPECT_EQ(r.Packets.substr(0, 4), "mdBD");
  EXPECT_EQ(Read<Int64>(r.Packets, 10), 20000);
  EXPECT_EQ(r.Packets.substr(19), frame);
  EXPECT_TRUE(r.EndOk);

  // Fetching the frame used it up, so the same connection has nothing waiting again.
  EXPECT_EQ(Ask(c, "VDGET").Begin, "hmSN");
}

TEST_F(PullServer, NewerFramesAreDroppedWhileOneWaitsAndKeepTheirOwnDescription) {
  const int c = Client();
  ASSERT_EQ(Ask(c, "VDGET").Begin, "hmSN");
  Listener->SetCompression(KO_DATA_VIDEO, kotcParts);
  Data first(Compressible(5000)), second(std::string(5000, 'z'));
  EXPECT_EQ(Listener->SendStream(&first, KO_DATA_VIDEO, VideoInfo(koetJPEGChange)), 5000);
  Listener->SetCompression(KO_DATA_VIDEO, kotcNone);
  // The first frame has not been fetched yet, so this one is not taken and the result is 0 bytes.
  // Compression and encoding were changed in between, so the reply shows whose description it
  // carries.
  EXPECT_EQ(Listener->SendStream(&second, KO_DATA_VIDEO, VideoInfo(koetBMPChange)), 0);
  // The dropped difference frame breaks that receiver's picture chain.
  EXPECT_EQ(Parent.DiffLost.load(), 1);

  EXPECT_TRUE(SendAll(c, Request("VDGET")));
  const std::string head = ReadN(c, 16 + 60);
  ASSERT_EQ(head.substr(0, 4), "hmSB");
  const Int64 dataLen = Read<Int64>(head, 8);
  // The length counts uncompressed bytes, 5079, although fewer or more may follow on the wire;
  // ReadReply, which trusts DataLen for its reads, cannot be used here.
  EXPECT_EQ(dataLen, 60 + 19 + 5000);
  // Compressed blocks: read up to the end pack.
  std::string rest = ReadUntilQuiet(c);
  ASSERT_GE(rest.size(), 16u);
  EXPECT_EQ(rest.substr(rest.size() - 16, 4), "hmSE");
  EXPECT_EQ(Read<Word>(rest, 4), KO_DATA_VIDEO | KO_FLAG_COMPRESSED_PARTS);
  // Byte 18, the last of the 19-byte video header, holds the encoding: it is the first frame's, as
  // are the compression flags at offset 4.
  EXPECT_EQ(static_cast<uint8_t>(rest[18]), koetJPEGChange);
}

TEST_F(PullServer, HttpHeadIsSkippedAndTheFirstRequestAnnouncesTheConnection) {
  const int c = Client();
  // The head ends at the blank line; the 25-byte request that follows must be found right after
  // it.
  ASSERT_TRUE(SendAll(c, "POST http://127.0.0.1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  const Reply r = Ask(c, "ADGET");
  EXPECT_EQ(r.Begin, "hmSN");
  ASSERT_TRUE(Parent.WaitFor(KO_MSG_CONNECTED));
  const auto connected = Parent.Of(KO_MSG_CONNECTED);
  // WParam is the kind of data asked for and LParam the client's own key.
  EXPECT_EQ(connected[0].WParam, KO_DATA_AUDIO);
  EXPECT_EQ(connected[0].LParam, 99);
  EXPECT_EQ(Parent.Count(KO_MSG_CONNECTING), 1);
}

TEST_F(PullServer, UnknownRequestsGetNoAnswerAndAnnounceDataTypeZero) {
  const int c = Client();
  ASSERT_TRUE(SendAll(c, Request("HELLO")));
  ASSERT_TRUE(SendAll(c, Request("XXXXX")));
  EXPECT_EQ(ReadUntilQuiet(c, 300), "");
  ASSERT_TRUE(Parent.WaitFor(KO_MSG_CONNECTED, 2));
  for (const auto& m : Parent.Of(KO_MSG_CONNECTED)) EXPECT_EQ(m.WParam, 0);
  // Still open: a known request is answered, and announced once more.
  EXPECT_EQ(Ask(c, "UDGET").Begin, "hmSN");
  ASSERT_TRUE(Parent.WaitFor(KO_MSG_CONNECTED, 3));
  EXPECT_EQ(Parent.Of(KO_MSG_CONNECTED)[2].WParam, KO_DATA_USER);
  // Once a known request has been announced, later ones are not: the count stays at 3, two unknown
  // and one known.
  EXPECT_EQ(Ask(c, "UDGET").Begin, "hmSN");
  EXPECT_EQ(Parent.Count(KO_MSG_CONNECTED), 3);
}

TEST_F(PullServer, ClearRequestAnswersNoDataAndSelectsTheKind) {
  const int c = Client();
  EXPECT_EQ(Ask(c, "CLRVD").Begin, "hmSN");
  Data d("frame");
  EXPECT_EQ(Listener->SendStream(&d, KO_DATA_VIDEO, VideoInfo()), 5);
  EXPECT_EQ(Listener->SendStream(&d, KO_DATA_AUDIO, TKoInfo{}), 0);  // nobody asked for audio
}

TEST_F(PullServer, UserDataReplyCarriesTheUserDataAddresses) {
  Listener->UseGUID = true;  // read by server threads made after this
  const TGUID from{1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  const TGUID to{2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
  const TGUID group{3, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};
  // Differs from the user data's address, so a reply that took the video addresses would be
  // noticed.
  const TGUID videoTo{9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  Listener->SetGUIDs(KO_DATA_VIDEO, from, videoTo, TGUID());
  Listener->SetGUIDs(KO_DATA_USER, from, to, group);
  const int c = Client();
  ASSERT_EQ(Ask(c, "UDGET").Begin, "hmSN");
  Data d("user bytes");
  ASSERT_EQ(Listener->SendStream(&d, KO_DATA_USER, TKoInfo{}), 10);
  const Reply r = Ask(c, "UDGET");
  ASSERT_EQ(r.Begin, "hmSB");
  // Copied into locals first, so that CompareGUID works on aligned values whatever the layout of
  // the pack.
  const TGUID packTo = r.Pack.GUIDTo, packFrom = r.Pack.GUIDFrom, packGroup = r.Pack.GUIDGroup;
  EXPECT_TRUE(CompareGUID(packTo, to));
  EXPECT_TRUE(CompareGUID(packFrom, from));
  EXPECT_TRUE(CompareGUID(packGroup, group));
  EXPECT_EQ(Read<Word>(r.Packets, 4),
            KO_DATA_USER | KO_FLAG_GUID_FROM | KO_FLAG_GUID_TO | KO_FLAG_GUID_GROUP);
  EXPECT_TRUE(CompareGUID(Read<TGUID>(r.Packets, 6), from));
  EXPECT_TRUE(CompareGUID(Read<TGUID>(r.Packets, 22), to));
  EXPECT_TRUE(CompareGUID(Read<TGUID>(r.Packets, 38), group));
  EXPECT_EQ(r.Packets.substr(r.Packets.size() - 10), "user bytes");
  // 18 bytes of header without the encoding byte, three GUIDs of 16 and 10 bytes of data: 76. The
  // GUIDs sit at offsets 6, 22 and 38, right after the flags.
  EXPECT_EQ(Int64{r.Pack.LenPack}, 18 + 48 + 10);
}

TEST_F(PullServer, FileIsSentWholeAndReportedOnlyThen) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("kelvora-pull-" + std::to_string(::getpid()) + ".bin");
  const std::string content = Pattern(12000);
  {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  const int c = Client();
  ASSERT_EQ(Ask(c, "FDGET").Begin, "hmSN");
  TKoInfo info;
  info.FileInfo.FileName = path;
  // Files are passed by name with no stream; the result is the file's size.
  ASSERT_EQ(Listener->SendStream(nullptr, KO_DATA_FILE, info), 12000);
  Reply r = Ask(c, "FDGET");
  ASSERT_EQ(r.Begin, "hmSB");
  EXPECT_TRUE(r.EndOk);
  EXPECT_EQ(r.Packets.substr(r.Packets.size() - 12000), content);
  ASSERT_TRUE(Parent.WaitFor(KO_MSG_SENT_FILE));
  const auto sent = Parent.Of(KO_MSG_SENT_FILE);
  EXPECT_EQ(sent[0].Header.SessionKey, 7u);
  EXPECT_EQ(sent[0].File.FileName, path);

  // A file that is gone when its turn comes is a failure, not "sent".
  ASSERT_EQ(Listener->SendStream(nullptr, KO_DATA_FILE, info), 12000);
  // Removed after it was accepted but before it is asked for, so the failure can only show up when
  // the request arrives.
  std::filesystem::remove(path);
  EXPECT_EQ(Ask(c, "FDGET").Begin, "hmSN");
  ASSERT_TRUE(Parent.WaitFor(KO_MSG_CONNECT_ERROR));
  EXPECT_EQ(Parent.Of(KO_MSG_CONNECT_ERROR)[0].WParam, KO_DATA_FILE);
  EXPECT_EQ(Parent.Count(KO_MSG_SENT_FILE), 1);
  // A missing file is not taken at all.
  EXPECT_EQ(Listener->SendStream(nullptr, KO_DATA_FILE, info), -1);
  EXPECT_EQ(Ask(c, "FDGET").Begin, "hmSN");
}

TEST_F(PullServer, ClosedClientIsRemovedAndReported) {
  const int c = Client();
  ASSERT_EQ(Ask(c, "CDGET").Begin, "hmSN");
  EXPECT_EQ(Listener->ConnectionCount(), 1);
  ::close(c);
  // Keeps TearDown from closing the same descriptor number a second time.
  Clients.clear();
  ASSERT_TRUE(Parent.WaitFor(KO_MSG_DISCONNECTED));
  const auto m = Parent.Of(KO_MSG_DISCONNECTED)[0];
  EXPECT_EQ(m.WParam, KO_DATA_CMD);
  EXPECT_EQ(m.LParam, 99);
  EXPECT_TRUE(PumpUntil([&] { return Listener->ConnectionCount() == 0; }));
}

TEST_F(PullServer, FiftyClientsThenDeactivation) {
  std::vector<int> cs;
  for (int i = 0; i < 50; ++i) {
    cs.push_back(Client());
    ASSERT_EQ(Ask(cs.back(), "VDGET").Begin, "hmSN") << i;
  }
  Data d(Pattern(3000));
  // The result is the size of one frame, not the sum over the 50 receivers; the parent's frame
  // count is what grows per receiver.
  EXPECT_EQ(Listener->SendStream(&d, KO_DATA_VIDEO, VideoInfo()), 3000);
  EXPECT_EQ(Parent.Frames.load(), 50);
  for (int c : cs) {
    const Reply r = Ask(c, "VDGET");
    EXPECT_EQ(r.Begin, "hmSB");
    EXPECT_TRUE(r.EndOk);
  }
  KoxFreeThread(Listener);
  EXPECT_TRUE(Parent.WaitFor(KO_MSG_DISCONNECTED, 50));
  EXPECT_TRUE(PumpUntil([] { return TKoCamSenderServer::LiveCount() == 0; }));
  for (int c : cs) EXPECT_EQ(ReadUntilQuiet(c, 1000), "");  // closed by the server
}

TEST(KoParsePullRequest, Requests) {
  TKoPullRequest r;
  const std::string ok = Request("VDGET", 0x01020304);
  ASSERT_TRUE(KoParsePullRequest(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), r));
  EXPECT_EQ(r.Name, "VDGET");
  EXPECT_EQ(r.Key, 0x01020304u);
  EXPECT_EQ(r.GUID.D4[7], 0x42);
  EXPECT_FALSE(KoParsePullRequest(reinterpret_cast<const uint8_t*>(ok.data()), 24, r));
  std::string empty = ok;
  // The length is still 25, so the zero first byte of the name is what causes the refusal.
  empty[0] = '\0';
  EXPECT_FALSE(KoParsePullRequest(reinterpret_cast<const uint8_t*>(empty.data()), empty.size(), r));

  struct Case {
    const char* Name;
    Word Type;
    bool Get;
  };
  for (const Case& c :
       {Case{"VDGET", 1, true}, Case{"ADGET", 2, true}, Case{"UDGET", 4, true}, Case{"CDGET", 8, true},
        Case{"FDGET", 16, true}, Case{"CLRVD", 1, false}, Case{"CLRAD", 2, false}, Case{"CLRUD", 4, false},
        Case{"CLRCD", 8, false}, Case{"CLRFD", 16, false}, Case{"vdget", 0, false}, Case{"VDGE", 0, false}}) {
    // Starts as the opposite of the expected value, so the call must write the flag itself, for
    // unknown names too. "vdget" and "VDGE" show that case and length both count.
    bool get = !c.Get;
    EXPECT_EQ(KoPullRequestDataType(c.Name, get), c.Type) << c.Name;
    EXPECT_EQ(get, c.Get) << c.Name;
  }
}

}  // namespace
}  // namespace kelvora
