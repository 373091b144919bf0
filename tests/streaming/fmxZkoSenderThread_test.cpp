// The packetizer and the push-mode send thread, checked at raw readers on
// 127.0.0.1 (plain POSIX sockets), against a scripted proxy and a real
// tinyproxy.
#include "streaming/fmxZkoSenderThread.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../net/peers.h"
#include "../support/pump.h"
#include "foundation/fmxZkoType_Packets.h"
#include "sender_support.h"

namespace kelvora {
namespace {

using namespace test;

// The fields of one media header, read as a receiver would.
struct Header {
  // Fields that are absent from the packet keep these defaults, so a GUID whose flag is not set in
  // Type reads as a default TGUID. Info holds the raw type-specific bytes, and Size is the length
  // of the whole header counted from its tag.
  Word Type = 0;
  TGUID From, To, Group;
  Word MediaIndex = 0;
  Word IndexPart = 0;
  Int64 DataLen = 0;
  std::string Info;
  size_t Size = 0;
};

// Walks the header field by field because its length varies: 4 bytes of tag, 2 of type, 16 for
// each GUID flagged, 12 fixed bytes, then the info part. A video header without GUIDs is 4 + 2 +
// 12 + 1 = 19 bytes, an audio header 4 + 2 + 12 + 6 = 24. A wrong tag records a failure but
// parsing goes on.
Header ParseHeader(const std::string& S, size_t At = 0) {
  Header h;
  EXPECT_EQ(S.substr(At, 4), "mdBD");
  size_t p = At + 4;
  h.Type = Read<Word>(S, p);
  p += 2;
  // The GUIDs lie in the order from, to, group, and an absent one takes no space. Each read
  // therefore has to move p itself, or the fields behind it would be read from the wrong place.
  if (h.Type & KO_FLAG_GUID_FROM) h.From = Read<TGUID>(S, p), p += 16;
  if (h.Type & KO_FLAG_GUID_TO) h.To = Read<TGUID>(S, p), p += 16;
  if (h.Type & KO_FLAG_GUID_GROUP) h.Group = Read<TGUID>(S, p), p += 16;
  h.MediaIndex = Read<Word>(S, p);
  h.IndexPart = Read<Word>(S, p + 2);
  h.DataLen = Read<Int64>(S, p + 4);
  p += 12;
  // Command and user data match none of the branches below and have no info part, so their header
  // without GUIDs ends after 18 bytes.
  size_t info = 0;
  if (h.Type & KO_DATA_VIDEO)
    info = 1;
  else if (h.Type & KO_DATA_AUDIO)
    info = 6;
  else if (h.Type & KO_DATA_FILE)
    info = 1 + static_cast<uint8_t>(S[p]) + 32;
  h.Info = S.substr(p, info);
  // p is an absolute position in S, so At is taken off again. Tests that walk several packets step
  // by Size plus DataLen.
  h.Size = p + info - At;
  return h;
}

// Max is the capacity offered to zlib, not the expected size. A stream that expands beyond it
// fails just like a corrupt one and gives the marker text, which then fails the caller's
// comparison.
std::string Inflate(const std::string& Z, size_t Max) {
  std::string out(Max, '\0');
  uLongf len = Max;
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(Z.data()),
                 Z.size()) != Z_OK)
    return "<damaged>";
  // uncompress has replaced len with the real output size, so the unused tail of the buffer is cut
  // off here.
  out.resize(len);
  return out;
}

// Reads the compression blocks at At; their contents, each block's length
// field in Lens.
std::string ReadBlocks(const std::string& S, size_t At, std::vector<int>* Lens = nullptr) {
  // One block is a 4-byte tag, a signed 16-bit length, the content and a 4-byte end tag. On damage
  // the text read so far is returned with a marker appended, so the comparison in the test shows
  // how far the blocks were good.
  std::string out;
  while (At < S.size()) {
    if (S.substr(At, 4) != "mcBD") return out + "<no block>";
    const int16_t len = Read<int16_t>(S, At + 4);
    if (Lens) Lens->push_back(len);
    // The sign tells how the content is stored: positive is a zlib stream of that many bytes,
    // negative is raw bytes. A length of -3000 means 3000 raw bytes follow.
    const size_t n = len > 0 ? static_cast<size_t>(len) : static_cast<size_t>(-len);
    const std::string content = S.substr(At + 6, n);
    out += len > 0 ? Inflate(content, 40000) : content;
    if (S.substr(At + 6 + n, 4) != "mcED") return out + "<no end>";
    // The frame around the content is 4 + 2 + 4 = 10 bytes, so even a block of length 0 moves At
    // forward and the loop ends.
    At += 10 + n;
  }
  return out;
}

// A stream ready for sending. Writing leaves the position at the end, and the packetizer starts at
// the position, so it must be set back to Pos or there would be nothing left to send.
struct Data : TMemoryStream {
  explicit Data(const std::string& Bytes, Int64 Pos = 0) {
    WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    SetPosition(Pos);
  }
};

TKoInfo VideoInfo(TKoEncodingType E = koetJPEG, Word Index = 0) {
  TKoInfo i;
  i.MediaIndex = Index;
  i.VideoInfo.Encoding = E;
  return i;
}

// One call of the packetizer on a TCP pair or towards a UDP reader.
struct PackCall {
  // IndexPart is updated by the packetizer, so after a call it holds the start value of 10 plus
  // the number of parts sent. Parent records the chunks and messages the tests look at.
  FakeParent Parent;
  Word IndexPart = 10;
  TKoInfo Info = VideoInfo();

  // The socket is already connected, so the address argument stays zeroed. The result is the
  // number of bytes sent including headers, or -1 on failure.
  Int64 Tcp(int Socket, const std::string& Bytes, Word Type, TKoCompressionType C, Cardinal BufferSize,
            Int64 Pos = 0) {
    Parent.Params[0].BufferSize = BufferSize;
    Data d(Bytes, Pos);
    sockaddr_in none{};
    return KoSendStream(&Parent, nullptr, 7, &d, Type, C, kopTCP, &Parent.Params[0], true, TGUID(), TGUID(),
                        TGUID(), Socket, none, 0, false, true, Info, IndexPart, {});
  }
  // Opens an unconnected datagram socket for the one call and passes the reader's address along,
  // since nothing else says where the datagrams go.
  Int64 Udp(const UdpReader& R, const std::string& Bytes, Word Type, TKoCompressionType C,
            Cardinal BufferSize) {
    Parent.Params[0].BufferSize = BufferSize;
    Data d(Bytes);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = LoopbackAddr(R.port);
    const Int64 r = KoSendStream(&Parent, nullptr, 7, &d, Type, C, kopUDP, &Parent.Params[0], false, TGUID(),
                                 TGUID(), TGUID(), s, to, 0, false, true, Info, IndexPart, {});
    ::close(s);
    return r;
  }
};

TEST(KoSendStream, TcpCutsTheBlockIntoBufferSizedPackets) {
  Pair pair;
  PackCall call;
  const std::string data = Pattern(20000);
  // The 19-byte video header counts towards the first packet: 20000 + 19 = 20019 bytes are cut
  // into 8192 + 8192 + 3635. The first packet thus carries 8173 bytes of data.
  ASSERT_EQ(call.Tcp(pair.client, data, KO_DATA_VIDEO, kotcNone, 8192), 20019);
  const auto chunks = call.Parent.Chunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 8192u);
  EXPECT_EQ(chunks[1].size(), 8192u);
  EXPECT_EQ(chunks[2].size(), 3635u);
  // Three parts move the index from 10 to 13, while the one header in the TCP stream keeps the
  // index of its first part, 10.
  EXPECT_EQ(call.IndexPart, 13);

  const std::string got = ReadN(pair.server, 20019);
  const Header h = ParseHeader(got);
  EXPECT_EQ(h.Size, 19u);
  EXPECT_EQ(h.Type, KO_DATA_VIDEO);
  EXPECT_EQ(h.IndexPart, 10);
  EXPECT_EQ(h.DataLen, 20000);
  EXPECT_EQ(got.substr(19), data);
}

TEST(KoSendStream, UdpAudioBlockIsOneDatagramWithItsCompressedPart) {
  UdpReader reader;
  PackCall call;
  call.Info = TKoInfo{};
  call.Info.AudioInfo = {16000, kobps16, 1};
  const std::string data = Compressible(1000);
  ASSERT_GT(call.Udp(reader, data, KO_DATA_AUDIO, kotcParts, 8192), 0);
  const std::string d = reader.Next();
  const Header h = ParseHeader(d);
  EXPECT_EQ(h.Type, KO_DATA_AUDIO | KO_FLAG_COMPRESSED_PARTS);
  EXPECT_EQ(h.Size, 24u);
  // The block starts right behind the 24-byte audio header, so its length field sits at 24 + 4 =
  // 28. A positive value proves that the part went out compressed.
  const int16_t len = Read<int16_t>(d, 28);
  ASSERT_GT(len, 0);
  EXPECT_LT(len, 1000);
  EXPECT_EQ(d.size(), 24u + 10u + static_cast<size_t>(len));
  EXPECT_EQ(ReadBlocks(d, 24), data);
  // An empty result after 200 ms shows that no second datagram followed.
  EXPECT_TRUE(reader.Next(200).empty());
}

TEST(KoSendStream, PartThatDoesNotShrinkGoesRawWithNegativeLength) {
  Pair pair;
  PackCall call;
  const std::string data = Pattern(3000);
  const Int64 sent = call.Tcp(pair.client, data, KO_DATA_VIDEO, kotcParts, 8192);
  // 19 bytes of header, 10 bytes of block frame and the 3000 bytes unchanged. Compression that
  // does not pay costs no more than the frame.
  ASSERT_EQ(sent, 19 + 10 + 3000);
  const std::string got = ReadN(pair.server, static_cast<size_t>(sent));
  EXPECT_EQ(ParseHeader(got).Type, KO_DATA_VIDEO | KO_FLAG_COMPRESSED_PARTS);
  std::vector<int> lens;
  EXPECT_EQ(ReadBlocks(got, 19, &lens), data);
  EXPECT_EQ(lens, std::vector<int>{-3000});
}

TEST(KoSendStream, WholeStreamCompressionOnlyWhenItShrinks) {
  struct Case {
    std::string Data;
    bool Shrinks;
  };
  // The first case must fall back to plain data with no compression flag, or the receiver would
  // try to inflate raw bytes. The second must carry the flag and one zlib stream.
  for (const Case& c : {Case{Pattern(5000), false}, Case{Compressible(50000), true}}) {
    Pair pair;
    PackCall call;
    const Int64 sent = call.Tcp(pair.client, c.Data, KO_DATA_USER, kotcFully, 8192);
    ASSERT_GT(sent, 0);
    const std::string got = ReadN(pair.server, static_cast<size_t>(sent));
    const Header h = ParseHeader(got);
    EXPECT_EQ(h.Type, c.Shrinks ? (KO_DATA_USER | KO_FLAG_COMPRESSED_FULLY) : KO_DATA_USER);
    // DataLen counts the bytes that really follow the header. For a stream compressed as a whole
    // that is the compressed size, unlike with compressed parts, where the field holds the
    // original size.
    EXPECT_EQ(h.DataLen, static_cast<Int64>(got.size() - h.Size));
    EXPECT_EQ(c.Shrinks ? Inflate(got.substr(h.Size), 60000) : got.substr(h.Size), c.Data);
  }
}

TEST(KoSendStream, WholeStreamCompressionStopsAtThePacketLimit) {
  Pair pair;
  PackCall call;
  // One thousand bytes above the limit, so the data as a whole is too large for a single zlib
  // stream even though it would shrink well.
  const std::string data = Compressible(static_cast<size_t>(KO_MAX_PACKET_SIZE) + 1000);
  std::string got;
  // Read to the end of the connection, however slow the machine.
  std::thread reader([&] { got = ReadUntilQuiet(pair.server, 60000, 120000); });
  const Int64 sent = call.Tcp(pair.client, data, KO_DATA_FILE, kotcFully, 65536);
  ::shutdown(pair.client, SHUT_WR);
  // The shutdown above marks the end of the stream for the reader. Its string may be touched again
  // only after this join. A separate reader is needed because a blocking send could otherwise wait
  // for room in the socket buffers that nobody frees.
  reader.join();
  ASSERT_GT(sent, 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(sent));
  const Header h = ParseHeader(got);
  // Receivers refuse one zlib stream above their limit: blocks instead.
  EXPECT_EQ(h.Type, KO_DATA_FILE | KO_FLAG_COMPRESSED_PARTS);
  // With blocks the field holds the uncompressed size of the data, not the number of bytes on the
  // wire.
  EXPECT_EQ(h.DataLen, static_cast<Int64>(data.size()));
  EXPECT_LT(got.size(), data.size() / 4);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole strings.
  EXPECT_TRUE(ReadBlocks(got, h.Size) == data);
}

TEST(KoSendStream, DatagramsAndBlocksStayWithinTheirLimits) {
  UdpReader reader;
  PackCall call;
  const std::string data = Pattern(150000);
  // A configured size beyond what one datagram can carry.
  ASSERT_GT(call.Udp(reader, data, KO_DATA_VIDEO, kotcFully, 200000), 0);
  std::string content;
  // Datagrams have no end mark, so half a second of silence ends the loop.
  for (;;) {
    const std::string d = reader.Next(500);
    if (d.empty()) break;
    // 65507 is the largest payload of a UDP datagram over IPv4: 65535 less 20 bytes of IP header
    // and 8 of UDP header. The configured 200000 has to be cut down to fit.
    EXPECT_LE(d.size(), 65507u);
    const Header h = ParseHeader(d);
    // On datagrams whole-stream compression travels as blocks, flag kept.
    EXPECT_EQ(h.Type, KO_DATA_VIDEO | KO_FLAG_COMPRESSED_FULLY);
    std::vector<int> lens;
    content += ReadBlocks(d, h.Size, &lens);
    // The length field is a signed 16-bit number, so 32767 is the most one block can announce in
    // either direction.
    for (int l : lens) EXPECT_LE(std::abs(l), 32767);
  }
  EXPECT_EQ(content, data);
}

// A receiver takes a datagram's payload from the datagram's size; every byte
// must be there, whatever the block's size.
TEST(KoSendStream, DatagramPayloadsCarryEveryByte) {
  // With a 19-byte header and a limit of 8192, 8173 bytes fill one datagram exactly and 8174 need
  // a second one for a single byte. 20000 bytes take three.
  for (size_t n : {size_t{1}, size_t{8000}, size_t{8173}, size_t{8174}, size_t{20000}}) {
    UdpReader reader;
    PackCall call;
    const std::string data = Pattern(n, static_cast<uint32_t>(n));
    ASSERT_GT(call.Udp(reader, data, KO_DATA_VIDEO, kotcNone, 8192), 0) << n;
    std::string content;
    // On UDP every datagram has a header of its own, with an index one higher than the last,
    // starting from the 10 given in PackCall.
    Word expectIndex = 10;
    for (;;) {
      const std::string d = reader.Next(300);
      if (d.empty()) break;
      EXPECT_LE(d.size(), 8192u) << n;
      const Header h = ParseHeader(d);
      EXPECT_EQ(h.IndexPart, expectIndex++) << n;
      content += d.substr(h.Size);
    }
    EXPECT_EQ(content, data) << n;
  }
}

TEST(KoSendStream, TinyBufferSizeStillMovesOneByteAPart) {
  Pair pair;
  PackCall call;
  const std::string data = Pattern(50);
  const Int64 sent = call.Tcp(pair.client, data, KO_DATA_VIDEO, kotcNone, 4);
  ASSERT_EQ(sent, 19 + 50);
  // The header leaves no room: one byte with it, then 4-byte parts.
  const auto chunks = call.Parent.Chunks();
  // 50 bytes make one part with a single byte and 13 parts for the other 49, twelve of 4 bytes and
  // one of 1 byte. That is 14 parts, and the index goes from 10 to 24.
  ASSERT_EQ(chunks.size(), 14u);
  EXPECT_EQ(chunks[0].size(), 20u);
  EXPECT_EQ(chunks[1].size(), 4u);
  EXPECT_EQ(call.IndexPart, 24);
  EXPECT_EQ(ReadN(pair.server, 69).substr(19), data);
}

TEST(KoSendStream, ZeroBufferSizeMeansTheSocketsSendBuffer) {
  Pair pair;
  PackCall call;
  // A small send buffer makes the cut visible: the data is many times larger and has to leave in
  // several parts. The reader runs beside the call so that the sender cannot get stuck on full
  // buffers.
  int sndbuf = 4096;
  ::setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const std::string data = Pattern(100000);
  std::string got;
  std::thread reader([&] { got = ReadN(pair.server, 19 + data.size()); });
  ASSERT_GT(call.Tcp(pair.client, data, KO_DATA_VIDEO, kotcNone, 0), 0);
  reader.join();
  EXPECT_EQ(got.substr(19), data);
  // Parts of the socket's buffer size, not of one byte.
  EXPECT_LT(call.Parent.Chunks().size(), 100u);
}

TEST(KoSendStream, FileBlockStartsAtTheStreamsPosition) {
  Pair pair;
  PackCall call;
  call.Info = TKoInfo{};
  call.Info.FileInfo.FileName = "/tmp/dir/clip.bin";
  const std::string data = Pattern(300);
  const Int64 sent = call.Tcp(pair.client, data, KO_DATA_FILE, kotcNone, 8192, 100);
  ASSERT_GT(sent, 0);
  const std::string got = ReadN(pair.server, static_cast<size_t>(sent));
  const Header h = ParseHeader(got);
  // The length byte counts bytes, not characters: 8 characters of 2 bytes each give 16. The
  // directory part of the path is not sent.
  ASSERT_EQ(static_cast<uint8_t>(h.Info[0]), 16);  // "clip.bin" in UTF-16
  // Behind the length byte, the 16-byte name and 16 further bytes come two Int64 values: the
  // position the block starts at and the size of the whole stream.
  EXPECT_EQ(Read<Int64>(h.Info, 1 + 16 + 16), 100);
  EXPECT_EQ(Read<Int64>(h.Info, 1 + 16 + 16 + 8), 300);
  // The block carries the rest of the stream, 300 - 100 = 200 bytes.
  EXPECT_EQ(h.DataLen, 200);
  EXPECT_EQ(got.substr(h.Size), data.substr(100));
}

TEST(KoSendStream, EmptyStreamAndResetPeerFail) {
  Pair pair;
  PackCall call;
  // An empty stream fails before anything is sent, and because the connection is not at fault no
  // connection error is posted.
  EXPECT_EQ(call.Tcp(pair.client, "", KO_DATA_VIDEO, kotcNone, 8192), -1);
  EXPECT_EQ(call.Parent.Count(KO_MSG_CONNECT_ERROR), 0);

  // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end, so
  // the sender's next writes fail.
  linger l{1, 0};
  ::setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(pair.server);
  // The descriptor is closed, and the system may hand its number out again, so the pair must not
  // keep it.
  pair.server = -1;
  Int64 r = 0;
  // A send can still succeed if it only fills the local buffer before the reset is noticed, hence
  // several tries that stop at the first failure.
  for (int i = 0; i < 20 && r >= 0; ++i)
    r = call.Tcp(pair.client, Pattern(100000), KO_DATA_AUDIO, kotcNone, 8192);
  EXPECT_EQ(r, -1);
  ASSERT_GE(call.Parent.Count(KO_MSG_CONNECT_ERROR), 1);
  // The message names the data type of the failed connection in WParam, so the parent can tell its
  // send threads apart.
  EXPECT_EQ(call.Parent.Of(KO_MSG_CONNECT_ERROR)[0].WParam, KO_DATA_AUDIO);
}

// ---- the send thread ----

struct ThreadEnd {
  // Counts ends seen on the main thread, which can happen only while that thread pumps its calls.
  // Once it is above 0 the thread object must not be used any more.
  std::atomic<int> Ended{0};
};

TKoSendStreamThread* NewThread(FakeParent& P, Word Type, uint16_t Port, TKoProtocol Proto, ThreadEnd& End,
                               TKoxSendType Mode = komvstStream) {
  // Created suspended, so the caller can set fields and queue blocks before Start without racing
  // the thread.
  auto* t = new TKoSendStreamThread(true);
  // The object frees itself after its end. Tests never delete it and have to look at ThreadEnd
  // before they use the pointer again.
  t->SetFreeOnTerminate(true);
  t->Parent = &P;
  t->DataType = Type;
  t->ReceiverHost = "127.0.0.1";
  t->ReceiverPort = Port;
  t->Protocol = Proto;
  t->SendType = Mode;
  t->IndexPart = 0;
  // Ready-for-next calls come on the send thread; the end on the main thread.
  t->OnTerminate = [&End](TObject*) {
    if (TThread::IsMainThread()) ++End.Ended;
  };
  return t;
}

// Stops a thread that is known to be alive (the main thread has not pumped
// since it last saw it running) and waits for its end.
void Stop(TKoSendStreamThread* T, ThreadEnd& End) {
  // If the end was already reported, the object may be gone, so Terminate is called only while the
  // count is still 0.
  if (End.Ended == 0) T->Terminate();
  EXPECT_TRUE(PumpUntil([&] { return End.Ended > 0; }));
}

void Queue(TKoSendStreamThread* T, const std::string& Bytes, const TKoInfo& Info = VideoInfo(),
           const TGUID& To = TGUID()) {
  // The stream is destroyed when this helper returns, often before the thread has started, so the
  // queue cannot depend on it. A result of 0 from CopyStream means the block was taken.
  Data d(Bytes);
  ASSERT_EQ(T->CopyStream(&d, TGUID(), To, TGUID(), Info, 0), 0);
}

TEST(TKoSendStreamThread, FirstBlockOfANewThreadArrives) {
  Listener l;
  FakeParent p;
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_VIDEO, l.port, kopTCP, end);
  const std::string frame = Pattern(5000);
  Queue(t, frame);  // before the thread has a socket
  t->Start();
  const int c = AcceptWithin(l);
  ASSERT_GE(c, 0);
  const std::string got = ReadN(c, 19 + 5000);
  EXPECT_EQ(got.substr(19), frame);
  EXPECT_TRUE(p.WaitFor(KO_MSG_CONNECTED));
  // Exactly one connection attempt is announced, even though the block was waiting before there
  // was a socket.
  EXPECT_EQ(p.Of(KO_MSG_CONNECTING).size(), 1u);
  Stop(t, end);
  EXPECT_TRUE(p.WaitFor(KO_MSG_DISCONNECTED));
  EXPECT_EQ(p.Of(KO_MSG_DISCONNECTED)[0].WParam, KO_DATA_VIDEO);
  ::close(c);
}

TEST(TKoSendStreamThread, CommandsNeverMergeUserDataForTheSameTargetDoes) {
  struct Case {
    Word Type;
    size_t Packets;
  };
  for (const Case& k : {Case{KO_DATA_CMD, 3}, Case{KO_DATA_USER, 1}}) {
    Listener l;
    FakeParent p;
    ThreadEnd end;
    auto* t = NewThread(p, k.Type, l.port, kopTCP, end);
    const TGUID to{0x11, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    t->SetUseGUID(true);
    // The three blocks are queued before Start, so they wait together when the thread first looks.
    // Without that, user data could leave one by one and the expected merge would depend on
    // timing.
    Queue(t, "first", TKoInfo{}, to);
    Queue(t, "second", TKoInfo{}, to);
    Queue(t, "third!", TKoInfo{}, to);
    t->Start();
    const int c = AcceptWithin(l);
    ASSERT_GE(c, 0);
    const std::string got = ReadUntilQuiet(c);
    std::vector<std::string> bodies;
    size_t at = 0;
    // Steps from header to header. These packets are not compressed, so DataLen is also the length
    // of the body to skip.
    while (at < got.size() && got.compare(at, 4, "mdBD") == 0) {
      const Header h = ParseHeader(got, at);
      EXPECT_TRUE(CompareGUID(h.To, to));
      bodies.push_back(got.substr(at + h.Size, static_cast<size_t>(h.DataLen)));
      at += h.Size + static_cast<size_t>(h.DataLen);
    }
    // Commands keep their borders, so three packets arrive. User data for one target becomes a
    // single packet of 5 + 6 + 6 = 17 bytes. The assertion also guards the indexing of bodies
    // below.
    ASSERT_EQ(bodies.size(), k.Packets) << k.Type;
    if (k.Packets == 1)
      EXPECT_EQ(bodies[0], "firstsecondthird!");
    else
      EXPECT_EQ(bodies[2], "third!");
    Stop(t, end);
    ::close(c);
  }
}

TEST(TKoSendStreamThread, BlocksWithDifferentCompressionStaySeparate) {
  Listener l;
  FakeParent p;
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_USER, l.port, kopTCP, end);
  // Queued with the compression set so far, none. The setting belongs to the block at the time it
  // is queued, so the later change must not reach back to this one.
  Queue(t, Compressible(3000), TKoInfo{});
  t->SetTypeCompression(kotcParts);  // the next block only
  Queue(t, Compressible(3000), TKoInfo{});
  t->Start();
  const int c = AcceptWithin(l);
  ASSERT_GE(c, 0);
  const std::string got = ReadUntilQuiet(c);
  const Header first = ParseHeader(got);
  EXPECT_EQ(first.Type, KO_DATA_USER);
  EXPECT_EQ(first.DataLen, 3000);
  // The first packet is an 18-byte header and 3000 plain bytes, so the second header starts at
  // 3018. Had the blocks been merged, there would be no tag at that place.
  const Header second = ParseHeader(got, first.Size + 3000);
  EXPECT_EQ(second.Type, KO_DATA_USER | KO_FLAG_COMPRESSED_PARTS);
  EXPECT_EQ(ReadBlocks(got, first.Size + 3000 + second.Size), Compressible(3000));
  Stop(t, end);
  ::close(c);
}

TEST(TKoSendStreamThread, NewerFrameReplacesTheQueuedOneWithItsTimeFieldZeroed) {
  struct Case {
    TKoEncodingType Encoding;
    size_t TimeAt;
    Integer DiffLost;
  };
  // TimeAt is where the block layout keeps the time since the previous block: offset 15 in a
  // full-frame block, 24 in a difference block. A replaced difference frame counts as lost because
  // later differences build on it, while a JPEG stands for itself.
  for (const Case& k : {Case{koetJPEG, 15, 0}, Case{koetJPEGChange, 24, 1}}) {
    Listener l;
    FakeParent p;
    ThreadEnd end;
    auto* t = NewThread(p, KO_DATA_VIDEO, l.port, kopTCP, end);
    std::string first(64, 'a'), second(64, 'b');
    Queue(t, first, VideoInfo(k.Encoding));
    Queue(t, second, VideoInfo(k.Encoding));
    t->Start();
    const int c = AcceptWithin(l);
    ASSERT_GE(c, 0);
    const std::string got = ReadUntilQuiet(c);
    // 83 bytes are one header and one frame, so the first frame was dropped from the queue and not
    // sent ahead of the second.
    ASSERT_EQ(got.size(), 19u + 64u);
    std::string expect = second;
    // The gap in the newer frame was measured from the frame that is no longer sent, so the 8
    // bytes are expected as 0 and the rest of the frame unchanged.
    expect.replace(k.TimeAt, 8, 8, '\0');
    EXPECT_EQ(got.substr(19), expect);
    EXPECT_EQ(p.DiffLost.load(), k.DiffLost);
    Stop(t, end);
    ::close(c);
  }
}

TEST(TKoSendStreamThread, HundredBlocksShareOneConnection) {
  Listener l;
  FakeParent p;
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_USER, l.port, kopTCP, end);
  t->Start();
  const int c = AcceptWithin(l);
  ASSERT_GE(c, 0);
  std::string got;
  for (int i = 0; i < 100; ++i) {
    Queue(t, Pattern(1000, static_cast<uint32_t>(i)), TKoInfo{});
    // Reading after every tenth block keeps the connection drained while more blocks are queued.
    if (i % 10 == 9) got += ReadUntilQuiet(c, 100);
  }
  got += ReadUntilQuiet(c);
  std::string bodies;
  size_t at = 0;
  // Blocks may have been merged on the way, so the test joins the bodies and compares the bytes
  // and not the number of packets. The seeds differ from block to block, so a lost, doubled or
  // swapped block would show.
  while (at < got.size() && got.compare(at, 4, "mdBD") == 0) {
    const Header h = ParseHeader(got, at);
    bodies += got.substr(at + h.Size, static_cast<size_t>(h.DataLen));
    at += h.Size + static_cast<size_t>(h.DataLen);
  }
  // Ending exactly on the last byte proves that no partial packet or stray bytes are left behind.
  EXPECT_EQ(at, got.size());
  std::string expect;
  for (int i = 0; i < 100; ++i) expect += Pattern(1000, static_cast<uint32_t>(i));
  EXPECT_EQ(bodies, expect);
  EXPECT_LT(AcceptWithin(l, 200), 0);  // no second connection
  EXPECT_EQ(p.Count(KO_MSG_CONNECT_ERROR), 0);
  Stop(t, end);
  ::close(c);
}

TEST(TKoSendStreamThread, KeepAliveOnStreamConnectionsOnly) {
  Listener l;
  UdpReader udp;
  FakeParent p;
  ThreadEnd tcpEnd, udpEnd;
  auto* tcp = NewThread(p, KO_DATA_AUDIO, l.port, kopTCP, tcpEnd);
  auto* dgram = NewThread(p, KO_DATA_AUDIO, udp.port, kopUDP, udpEnd);
  tcp->Start();
  dgram->Start();
  const int c = AcceptWithin(l);
  ASSERT_GE(c, 0);
  // With nothing queued, the idle TCP thread sends this 8-byte mark. It is not a media packet and
  // has no header.
  EXPECT_EQ(ReadN(c, 8, 5000), "CON_NULL");
  EXPECT_TRUE(udp.Next(1500).empty());
  EXPECT_TRUE(p.WaitFor(KO_MSG_DEBUG));
  Stop(tcp, tcpEnd);
  Stop(dgram, udpEnd);
  ::close(c);
}

TEST(TKoSendStreamThread, UdpSendsDatagramsWithoutConnecting) {
  UdpReader udp;
  FakeParent p;
  ThreadEnd end;
  {
    // A datagram cannot go through an HTTP proxy: it goes to the receiver.
    std::lock_guard<std::mutex> g(p.Lock);
    // Port 1 on the proxy side would make a connection through it fail, so an arriving datagram
    // shows that the proxy was passed over.
    p.ProxyHost = "127.0.0.1";
    p.ProxyPort = 1;
  }
  auto* t = NewThread(p, KO_DATA_VIDEO, udp.port, kopUDP, end);
  t->TimeMSecBetweenSend = 0;
  Queue(t, Pattern(3000));
  t->Start();
  const std::string d = udp.Next();
  ASSERT_EQ(d.size(), 19u + 3000u);
  EXPECT_EQ(d.substr(19), Pattern(3000));
  Stop(t, end);
  // UDP has no connection to report, so the count stays at 0 even after a successful send.
  EXPECT_EQ(p.Count(KO_MSG_CONNECTED), 0);
}

TEST(TKoSendStreamThread, PeerResetPostsConnectionErrorAndEnds) {
  Listener l;
  FakeParent p;
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_CMD, l.port, kopTCP, end);
  t->Start();
  const int c = AcceptWithin(l);
  ASSERT_GE(c, 0);
  // Waiting for the message makes sure that the reset hits an established connection and not the
  // attempt to connect.
  ASSERT_TRUE(p.WaitFor(KO_MSG_CONNECTED));
  linger lg{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(c);
  // The thread may see the reset on its first block or on a keep-alive.
  for (int i = 0; i < 50 && p.Count(KO_MSG_CONNECT_ERROR) == 0 && end.Ended == 0; ++i) {
    Data d(Pattern(200000));
    // CopyStream refuses blocks once the thread is giving up, and then there is no point in
    // feeding it further. The loop also stops when the end has been seen, since the object may
    // then be gone.
    if (t->CopyStream(&d, TGUID(), TGUID(), TGUID(), TKoInfo{}, 0) != 0) break;
    p.WaitFor(KO_MSG_CONNECT_ERROR, 1, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(p.WaitFor(KO_MSG_CONNECT_ERROR));
  EXPECT_TRUE(PumpUntil([&] { return end.Ended > 0; }));
  EXPECT_TRUE(p.WaitFor(KO_MSG_DISCONNECTED));
  // This thread carries nothing but commands, so the count of lost commands has to match the count
  // of lost entries.
  EXPECT_EQ(p.LostCommands.load(), p.LostEntries.load());
}

TEST(TKoSendStreamThread, OnlyCurrentDataEndsAfterOneBatch) {
  Listener l;
  FakeParent p;
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_USER, l.port, kopTCP, end, komvstOnlyCurrentData);
  Queue(t, "once", TKoInfo{});
  t->Start();
  const int c = AcceptWithin(l);
  ASSERT_GE(c, 0);
  // Nobody calls Terminate here: the mode itself ends the thread once the queued batch is out, so
  // the test just waits.
  EXPECT_TRUE(PumpUntil([&] { return end.Ended > 0; }));
  const std::string got = ReadUntilQuiet(c);
  EXPECT_EQ(got.substr(got.size() - 4), "once");
  EXPECT_EQ(p.Count(KO_MSG_DISCONNECTED), 1);
  ::close(c);
}

TEST(TKoSendStreamThread, RefusedPortOrUnresolvableHostPostsConnectionError) {
  uint16_t port;
  {
    // The listener takes a port and gives it up at the end of the block. That leaves a number on
    // which nothing listens, and the connection is refused.
    Listener gone;
    port = gone.port;
  }
  for (const char* host : {"127.0.0.1", ""}) {
    FakeParent p;
    ThreadEnd end;
    auto* t = NewThread(p, KO_DATA_VIDEO, port, kopTCP, end);
    t->ReceiverHost = host;
    t->Start();
    EXPECT_TRUE(PumpUntil([&] { return end.Ended > 0; })) << host;
    // A failed attempt is reported once and not repeated, and the thread then ends without a call
    // to Terminate.
    EXPECT_EQ(p.Count(KO_MSG_CONNECT_ERROR), 1) << host;
    EXPECT_EQ(p.Count(KO_MSG_CONNECTED), 0) << host;
  }
}

TEST(TKoSendStreamThread, HttpTunnelHeadPrecedesThePackets) {
  Listener l;
  FakeParent p;
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_VIDEO, l.port, kopHTTP, end);
  Queue(t, "frame");
  t->Start();
  const int c = AcceptWithin(l);
  ASSERT_GE(c, 0);
  const std::string got = ReadUntilQuiet(c);
  const size_t blank = got.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  // rfind with position 0 looks only at the start of the text, so this checks that the request
  // line comes first.
  EXPECT_EQ(got.rfind("POST http://127.0.0.1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos);
  // The packets follow directly behind the blank line that ends the head, although the head
  // announces a length of 0. The connection is used as a one-way stream.
  EXPECT_EQ(got.substr(blank + 4, 4), "mdBD");
  EXPECT_EQ(got.substr(got.size() - 5), "frame");
  Stop(t, end);
  ::close(c);
}

TEST(TKoSendStreamThread, ProxyThatRefusesTheTunnelIsAConnectionError) {
  Listener proxy, target;
  FakeParent p;
  {
    std::lock_guard<std::mutex> g(p.Lock);
    p.ProxyHost = "127.0.0.1";
    p.ProxyPort = proxy.port;
  }
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_VIDEO, target.port, kopTCP, end);
  Queue(t, "frame");
  t->Start();
  const int c = AcceptWithin(proxy);
  ASSERT_GE(c, 0);
  std::string request;
  // Read byte by byte so that nothing behind the blank line is swallowed. Anything sent too early
  // would still be in the socket for the last check. An empty read means the peer closed or
  // nothing came, and ends the loop.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const std::string more = ReadN(c, 1);
    if (more.empty()) break;
    request += more;
  }
  const std::string authority = "127.0.0.1:" + std::to_string(target.port);
  EXPECT_EQ(request, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  // The frame is already queued, so the thread has something to send and must hold it back until
  // the proxy has answered with success.
  ASSERT_TRUE(SendAll(c, "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(PumpUntil([&] { return end.Ended > 0; }));
  EXPECT_EQ(p.Count(KO_MSG_CONNECT_ERROR), 1);
  EXPECT_EQ(p.Count(KO_MSG_CONNECTED), 0);
  EXPECT_EQ(ReadUntilQuiet(c, 100), "");  // nothing tunnelled
  ::close(c);
}

TEST(TKoSendStreamThread, PushThroughTinyproxy) {
  Listener target;
  PeerProcess proxy;
  KELVORA_START_PEER(proxy, "tinyproxy.sh", "");
  FakeParent p;
  {
    std::lock_guard<std::mutex> g(p.Lock);
    p.ProxyHost = "127.0.0.1";
    p.ProxyPort = proxy.Port();
  }
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_VIDEO, target.port, kopTCP, end);
  const std::string frame = Pattern(30000);
  Queue(t, frame);
  t->Start();
  // The connection accepted here comes from the proxy and not from the thread, so reaching it
  // shows that the tunnel was opened.
  const int c = AcceptWithin(target);
  ASSERT_GE(c, 0);
  const std::string got = ReadN(c, 19 + frame.size());
  EXPECT_EQ(got.substr(0, 4), "mdBD");
  EXPECT_EQ(got.substr(19), frame);
  EXPECT_TRUE(p.WaitFor(KO_MSG_CONNECTED));
  Stop(t, end);
  ::close(c);
}

TEST(TKoSendStreamThread, PushedFileRaisesItsEventsOnce) {
  Listener l;
  FakeParent p;
  p.WantFileData = true;
  p.Params[4].BufferSize = 8192;
  const std::string path =
      std::filesystem::temp_directory_path() / ("kelvora-push-" + std::to_string(::getpid()) + ".bin");
  const std::string content = Pattern(30000);
  {
    // The inner block closes the file, which flushes it, before the thread's stream opens it for
    // reading.
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  ThreadEnd end;
  auto* t = NewThread(p, KO_DATA_FILE, l.port, kopTCP, end);
  TKoInfo info;
  info.FileInfo.FileName = path;
  t->SetInfo(info);
  // The stream is handed over and nothing in the test frees it. HasFile turning false later shows
  // that the thread has let go of it.
  t->SetFile(new TFileStream(path, fmOpenRead | fmShareDenyNone), TGUID(), TGUID(), TGUID());
  // The file does not come through CopyStream, so the test sets the event itself to make the
  // thread look for work.
  t->Event->SetEvent();
  t->Start();
  const int c = AcceptWithin(l);
  ASSERT_GE(c, 0);
  const std::string got = ReadUntilQuiet(c);
  const Header h = ParseHeader(got);
  EXPECT_EQ(h.DataLen, 30000);
  EXPECT_EQ(got.substr(h.Size), content);
  // The events are raised while the file is still being finished, so the test waits for both the
  // events and the release of the file before it compares.
  ASSERT_TRUE(PumpUntil([&] { return p.Events().size() >= 2 && !t->HasFile(); }));
  const auto events = p.Events();
  EXPECT_EQ(events.front(), "data 0");
  // Progress may be reported several times on the way, but the report with the full 30000 bytes
  // must not appear twice.
  EXPECT_EQ(std::count(events.begin(), events.end(), "sending " + path + " 30000"), 1);
  EXPECT_EQ(events.back(), "sent " + path + " 30000");
  Stop(t, end);
  ::close(c);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kelvora
