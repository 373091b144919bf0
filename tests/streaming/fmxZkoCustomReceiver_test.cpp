// The session thread's framing, checks and hand-over, fed as its readers
// feed it (the thread itself is not started), and its datagram parsing.
#include "streaming/fmxZkoCustomReceiver.h"

#include <gtest/gtest.h>

#include "fmxZkoReceiver_support.h"
#include "foundation/fmxZkoType_Packets.h"

namespace kelvora {
namespace {

using namespace kelvora::test;

// Each test gets a fresh host double and a fresh session. Host is declared before Thread because
// Thread is built with its address; members are destroyed in reverse order, so the pointer stays
// valid for the whole life of Thread.
class ReceiverSession : public ::testing::Test {
protected:
  TReceiverHostDouble Host;
  TKoReceiverThread Thread{&Host};

  // Only type and compression are set. Tests change the returned copy (To, From, Len, MediaIndex)
  // before MakePacket turns it into wire bytes.
  TPacketDesc Video(TKoCompressionType C = kotcNone) {
    TPacketDesc s;
    s.Type = KO_DATA_VIDEO;
    s.Compression = C;
    return s;
  }
  TPacketDesc Audio() {
    TPacketDesc s;
    s.Type = KO_DATA_AUDIO;
    s.Info.AudioInfo.SamplesPerSec = 8000;
    s.Info.AudioInfo.BitsPerSample = kobps16;
    s.Info.AudioInfo.Channels = 1;
    return s;
  }
};

TEST_F(ReceiverSession, PacketsSplitAtEveryOffsetArriveOnceInOrder) {
  const Bytes a = Pattern(300, 1), b = Pattern(200, 2);
  // CON_NULL stands before, and twice between, the packets. Exactly two results below show that it
  // is passed over and never handed on as payload.
  const Bytes stream =
      Cat({Of("CON_NULL"), MakePacket(Video(), a), Of("CON_NULLCON_NULL"), MakePacket(Audio(), b)});
  // The cut runs from 0 to the full size inclusive, so one of the two reads is empty at either end
  // and every marker, header and payload is split once at each of its bytes. A new host and
  // session per cut keep leftovers of one round out of the next.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    TReceiverHostDouble host;
    TKoReceiverThread t(&host);
    Feed(t, Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    Feed(t, Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
    const auto got = host.CopiedSnapshot();
    ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(got[0].Data, a);
    // The low byte of the key is the data type; the bits above it carry the socket, as
    // KeyCarriesTheSocket checks.
    EXPECT_EQ(got[0].Key & 0xFF, KO_DATA_VIDEO);
    EXPECT_EQ(got[1].Data, b);
    EXPECT_EQ(got[1].Info.AudioInfo.SamplesPerSec, 8000);
  }
}

TEST_F(ReceiverSession, ByteByByteAndTwoPacketsInOneRead) {
  const Bytes a = Pattern(50, 3), b = Pattern(70, 4);
  const Bytes stream = Cat({MakePacket(Video(), a), MakePacket(Video(), b)});
  // With one byte per read, the session must keep an unfinished header or payload from call to
  // call. The same session then gets both packets in one read, which also shows that the first run
  // left no bytes behind to shift the framing.
  for (uint8_t c : stream) Feed(Thread, Bytes{c});
  Feed(Thread, stream);
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Data, a);
  EXPECT_EQ(got[1].Data, b);
  EXPECT_EQ(got[2].Data, a);
  EXPECT_EQ(got[3].Data, b);
}

TEST_F(ReceiverSession, KeyCarriesTheSocket) {
  Feed(Thread, MakePacket(Video(), Pattern(10)), 42);
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  // 42 * 256 + 1 = 10753: socket 42 in the upper bits, the video type 1 in the low byte.
  EXPECT_EQ(got[0].Key, (42 << 8) | 1);
}

// An oversize packet is skipped by its length: those behind it are kept.
TEST_F(ReceiverSession, OversizePacketsDroppedNextKept) {
  struct Case {
    TPacketDesc Desc;
    size_t Size;
  };
  // The limit depends on the kind of data, so each kind has its own size here.
  const Case cases[] = {{Video(), 10000000}, {Audio(), 1000000}};
  for (const Case& c : cases) {
    TReceiverHostDouble host;
    TKoReceiverThread t(&host);
    const Bytes big = MakePacket(c.Desc, Bytes(c.Size, 0x5A));
    const Bytes next = MakePacket(Video(), Pattern(40, 9));
    const Bytes all = Cat({big, next});
    // The skip has to carry on over several reads: the video packet of 10000000 bytes takes 16
    // pieces of at most 665600 bytes. The last piece holds the end of the big packet and the whole
    // of the next one, so skipping one byte too many or too few would lose the small packet.
    for (size_t at = 0; at < all.size(); at += 665600)
      Feed(t, Bytes(all.begin() + static_cast<long>(at),
                    all.begin() + static_cast<long>(std::min(all.size(), at + 665600))));
    const auto got = host.CopiedSnapshot();
    ASSERT_EQ(got.size(), 1u) << c.Size;
    EXPECT_EQ(got[0].Data, Pattern(40, 9));
  }
}

TEST_F(ReceiverSession, TargetsForeignDroppedNullAndOwnTaken) {
  Thread.GUIDMy = Guid(1);
  // The foreign packet comes first, so the other two arrive only if its payload is consumed along
  // with its header. The third keeps the default To and is taken although it names no target.
  TPacketDesc foreign = Video(), own = Video(), none = Video();
  foreign.To = Guid(2);
  own.To = Guid(1);
  Feed(Thread,
       Cat({MakePacket(foreign, Of("foreign")), MakePacket(own, Of("own")), MakePacket(none, Of("none"))}));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data, Of("own"));
  EXPECT_EQ(got[1].Data, Of("none"));
}

TEST_F(ReceiverSession, EmptyGUIDMyTakesOnlyUntargeted) {
  // GUIDMy is left as constructed. Having no identity of its own does not make the session take
  // everything: a packet with a target is still dropped.
  TPacketDesc targeted = Video();
  targeted.To = Guid(3);
  Feed(Thread, Cat({MakePacket(targeted, Of("x")), MakePacket(Video(), Of("y"))}));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Of("y"));
}

TEST_F(ReceiverSession, SenderFilter) {
  Host.Accepted = {Guid(7)};
  TPacketDesc x = Video(), y = Video();
  x.From = Guid(7);
  y.From = Guid(8);
  // The filter applies only to packets that name a sender: Guid(7) is listed and passes, Guid(8)
  // is dropped, and the packet without a From passes although the list is not empty.
  Feed(Thread, Cat({MakePacket(x, Of("x")), MakePacket(y, Of("y")), MakePacket(Video(), Of("anon"))}));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data, Of("x"));
  EXPECT_EQ(KoPackGUIDFrom(got[0].Pack), Guid(7));
  EXPECT_EQ(got[1].Data, Of("anon"));
}

TEST_F(ReceiverSession, TypeNotReceivedIsConsumed) {
  // The unwanted video payload must still be read to its end, or the audio packet behind it would
  // not be found.
  Thread.SetReceiveMediaTypes({komtAudio});
  Feed(Thread, Cat({MakePacket(Video(), Of("video")), MakePacket(Audio(), Of("audio"))}));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Of("audio"));
}

TEST_F(ReceiverSession, HttpTunnelHeadIsNotPayload) {
  // The request head comes directly before the first packet in the same read, so the session has
  // to find where the head ends and go on framing from there.
  const std::string head = CreateHeader("recv", "recv", "", "POST");
  Feed(Thread, Cat({Of(head), MakePacket(Video(), Of("frame"))}));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Of("frame"));
}

TEST_F(ReceiverSession, CompressedPartsAndWholeStream) {
  const Bytes payload = Pattern(20000, 5);
  Bytes text(30000);
  // A repeating run of seven letters compresses well, unlike the Pattern payload. The same text
  // goes out in parts and as one whole stream, and both must give back the same 30000 bytes.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 7);
  Feed(Thread, Cat({MakePacket(Video(kotcParts), payload, 7000), MakePacket(Video(kotcParts), text, 9000),
                    MakePacket(Video(kotcFully), text)}));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Data, payload);
  EXPECT_EQ(got[1].Data, text);
  EXPECT_EQ(got[2].Data, text);
}

// A whole-stream packet that inflates beyond its kind's limit costs its own
// bytes only.
TEST_F(ReceiverSession, ZlibBombDroppedNextKept) {
  TPacketDesc s = Audio();
  s.Compression = kotcFully;
  // Four million zeros shrink to a few kilobytes on the wire, so the packet's own length looks
  // ordinary and the limit can only take effect while inflating.
  Feed(Thread, Cat({MakePacket(s, Bytes(4000000, 0)), MakePacket(Video(), Of("after"))}));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Of("after"));
}

TEST_F(ReceiverSession, HostileLengthsAreHarmless) {
  struct Case {
    TKoCompressionType C;
    Int64 Len;
  };
  // The lengths cover small negatives, both ends of the Int64 range, and a positive 10 that is
  // shorter than the 100 bytes of payload made for it. Each runs in a new session, so a case that
  // leaves the reader waiting cannot hide the result of the next.
  const Case cases[] = {{kotcNone, -32768},     {kotcFully, -1},       {kotcParts, -5},
                        {kotcFully, INT64_MAX}, {kotcNone, INT64_MIN}, {kotcParts, 10}};
  for (const Case& c : cases) {
    TReceiverHostDouble host;
    TKoReceiverThread t(&host);
    TPacketDesc s = Video(c.C);
    s.ForceLen = true;
    s.Len = c.Len;
    Feed(t, MakePacket(s, Pattern(100)));
    EXPECT_EQ(host.CopiedCount(), 0u) << c.Len;
  }
}

TEST_F(ReceiverSession, FileArrivesInPiecesWithSafeName) {
  TPacketDesc s;
  s.Type = KO_DATA_FILE;
  // The expected name evilname.txt shows both rules at work: the directory parts are cut off and
  // the control byte 0x01 is removed. The n after the escape is no hex digit, so the escape ends
  // there.
  s.Info.FileInfo.FileName = "..\\..\\evil\x01name.txt";
  s.Info.FileInfo.FileGUID = Guid(4);
  s.Info.FileInfo.TotalFileSize = 3000;
  // The content starts with text that includes the packet marker mdBD, which must be taken as file
  // data and not as a new packet. 12 + 2988 bytes make up the TotalFileSize of 3000.
  const Bytes content = Cat({Of("hmSEhmHTmdBD"), Pattern(2988, 6)});
  const Bytes packet = MakePacket(s, content);
  // What MakePacket puts before the content is the header. Cutting 1000 bytes behind it gives
  // reads with 1000 and 2000 bytes of content, and each is handed on by itself instead of waiting
  // for the whole file.
  const size_t head = packet.size() - content.size();
  Feed(Thread, Bytes(packet.begin(), packet.begin() + static_cast<long>(head + 1000)));
  Feed(Thread, Bytes(packet.begin() + static_cast<long>(head + 1000), packet.end()));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 2u);
  Bytes joined;
  for (const TCopied& c : got) {
    EXPECT_EQ(c.Info.FileInfo.FileName, "evilname.txt");
    TMemoryStream m;
    m.WriteBuffer(c.Data.data(), static_cast<Int64>(c.Data.size()));
    m.SetPosition(0);
    TKoFileInfo fi;
    Cardinal consumed = 0;
    // Each piece describes itself: the file info, then an 8-byte count, then that many content
    // bytes. The count must equal what is left in the stream, and so the last n bytes of the piece
    // are the content to join.
    ASSERT_TRUE(LoadFileInfo(fi, &m, consumed));
    EXPECT_EQ(fi.FileName, "evilname.txt");
    Int64 n = 0;
    m.ReadBuffer(&n, 8);
    ASSERT_EQ(n, m.Size() - m.Position());
    joined.insert(joined.end(), c.Data.end() - n, c.Data.end());
  }
  EXPECT_EQ(joined, content);
}

TEST(ReceiverSessionNames, SafeFileNames) {
  // Names made only of dots give an empty result, so callers must expect one. The colon is removed
  // but does not cut the name as a slash does: C:evil becomes Cevil. The name with a zero byte
  // needs its explicit length of 4, or the string would end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c.txt", "c.txt"},    {"..", ""},           {"../..", ""},
      {"x\\..\\y.bin", "y.bin"}, {"ok.txt", "ok.txt"}, {std::string("n\0ul", 4), "nul"},
      {"C:evil", "Cevil"},       {"...", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(KoSafeFileName(in), out) << in;
}

// A huge file offset on the wire must not make the reader wait for, or read,
// bytes that are not there.
TEST_F(ReceiverSession, HugeFileOffsetCompressedFile) {
  TPacketDesc s;
  s.Type = KO_DATA_FILE;
  s.Compression = kotcFully;
  s.Info.FileInfo.FileName = "f.bin";
  s.Info.FileInfo.FileOffs = INT64_MAX;
  s.Info.FileInfo.TotalFileSize = 100;
  Feed(Thread, MakePacket(s, Pattern(100, 8)));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  // The offset is handed on as it was sent, neither clamped nor turned negative by adding a length
  // to it.
  EXPECT_EQ(got[0].Info.FileInfo.FileOffs, INT64_MAX);
}

TEST_F(ReceiverSession, NoPipelineDeliversNothing) {
  // A packet read while there is no pipeline is consumed and not kept for later: once the pipeline
  // is back, only the second one arrives.
  Host.HasPipeline = false;
  Feed(Thread, MakePacket(Video(), Of("x")));
  Host.HasPipeline = true;
  Feed(Thread, MakePacket(Video(), Of("y")));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Of("y"));
}

TEST_F(ReceiverSession, DataReadEventAndDebugNotice) {
  std::atomic<int> calls{0};
  Thread.ReadEvent = [&](TObject*, TKoSessionKey key, TStream* data, TKoSocket, const TGUID& from,
                         const TGUID&, const TGUID&, Word index) {
    EXPECT_EQ(key, 7u);
    EXPECT_EQ(data->Position(), 0);
    EXPECT_EQ(from, Guid(5));
    EXPECT_EQ(index, 3);
    ++calls;
  };
  Thread.DebugReadEvent = true;
  TPacketDesc s = Video();
  s.From = Guid(5);
  s.Info.MediaIndex = 3;
  Feed(Thread, MakePacket(s, Of("abc")));
  EXPECT_EQ(calls.load(), 1);
  // Comparing the whole list shows that the one packet posts message 1034 once and nothing else.
  EXPECT_EQ(Host.PostedIds(), std::vector<uint32_t>{1034u});
}

// ---- datagrams ----

// A datagram part as a datagram sender writes it: the length field is the
// datagram value (header and remaining count), not the part's length.
Bytes DatagramPart(Word Type, const Bytes& Payload, Int64 Remaining, Cardinal BufferSize,
                   const TGUID& To = {}, TKoCompressionType C = kotcNone) {
  TKoInfo info;
  Bytes head(512);
  // FillHeader returns the length it wrote, and the 512-byte buffer is trimmed to it so that the
  // payload follows the header directly.
  const Integer h =
      FillHeader(head.data(), BufferSize, Type, C, 0, Remaining, TGUID{}, To, TGUID{}, info, 0, true, kopUDP);
  head.resize(static_cast<size_t>(h));
  if (C == kotcNone) return Cat({head, Payload});
  // The 64 spare bytes leave room for the block's own overhead when the payload does not shrink.
  // Writing starts at offset 0, so the returned end is also the block's length.
  Bytes block(Payload.size() + 64);
  const Int64 end = WriteCompressionBlock(block.data(), static_cast<Int64>(block.size()), 0, Payload.data(),
                                          static_cast<Integer>(Payload.size()));
  block.resize(static_cast<size_t>(end));
  return Cat({head, block});
}

TEST_F(ReceiverSession, DatagramWithThreePartsGivesOnePayload) {
  const Bytes a = Pattern(100, 1), b = Pattern(100, 2), c = Pattern(50, 3);
  // Each part states what remains including itself: 100 + 100 + 50 = 250, then 150, then 50. The
  // three are joined into one payload of 250 bytes under a single key.
  const Bytes dgram =
      Cat({DatagramPart(1, a, 250, 8192, {}, kotcParts), DatagramPart(1, b, 150, 8192, {}, kotcParts),
           DatagramPart(1, c, 50, 8192, {}, kotcParts)});
  Feed(Thread, dgram, 9, kopUDP);
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Cat({a, b, c}));
  EXPECT_EQ(got[0].Key, (9 << 8) | 1);
}

// The part's payload is all the datagram holds: the length field is larger
// than the payload, and the receiver's block size is smaller than the part.
TEST_F(ReceiverSession, DatagramPayloadTakenFromTheDatagram) {
  Thread.BufferSize = 8192;
  // The sizes lie on both sides of the 8192-byte block: 8000 fits in it, while 20000 and 60000 do
  // not and must still arrive whole.
  for (size_t n : {1u, 6u, 1000u, 8000u, 20000u, 60000u}) {
    TReceiverHostDouble host;
    TKoReceiverThread t(&host);
    t.BufferSize = 8192;
    const Bytes payload = Pattern(n, static_cast<uint32_t>(n));
    Feed(t, DatagramPart(2, payload, static_cast<Int64>(n), 65507), 9, kopUDP);
    const auto got = host.CopiedSnapshot();
    ASSERT_EQ(got.size(), 1u) << n;
    EXPECT_EQ(got[0].Data, payload) << n;
  }
}

TEST_F(ReceiverSession, DatagramForeignTargetDropped) {
  Thread.GUIDMy = Guid(1);
  Feed(Thread, DatagramPart(1, Of("x"), 1, 8192, Guid(2)), 9, kopUDP);
  Feed(Thread, DatagramPart(1, Of("y"), 1, 8192, Guid(1)), 9, kopUDP);
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Of("y"));
}

// A length no sender writes drops the part (and the rest of its datagram) at
// once: nothing is handed on and nothing of it is kept.
TEST_F(ReceiverSession, DatagramImpossibleLengthsDroppedAtOnce) {
  // The first length is just one above the video limit, so the bound itself is tested as well as
  // values far beyond it.
  const Int64 lengths[] = {GetBufferSize(KO_DATA_VIDEO) + 1, KO_MAX_PACKET_SIZE + 16 * 1024 * 1024,
                           Int64(1) << 30, -1, INT64_MAX};
  uint64_t dropped = 0;
  for (Int64 len : lengths) {
    TPacketDesc s = Video();
    s.From = Guid(4);
    s.ForceLen = true;
    s.Len = len;
    // Unlike the oversize packet on a TCP stream, the bad part takes the valid one behind it
    // along, as the rest of the datagram is not searched. The counter therefore rises by exactly
    // one per datagram.
    Feed(Thread, Cat({MakePacket(s, Pattern(1000, 5)), MakePacket(Video(), Of("behind"))}), 9, kopUDP);
    ++dropped;
    EXPECT_TRUE(Host.CopiedSnapshot().empty()) << len;
    EXPECT_EQ(Thread.ImpossibleParts(), dropped) << len;
    // LockSocketList leaves the list locked until the unlock below. An ASSERT here would return
    // from the test on failure with the lock still held, so the check has to be an EXPECT.
    EXPECT_EQ(Thread.LockSocketList()->Count(), 0) << len;
    Thread.UnlockSocketList();
  }
  // The session reads on.
  Feed(Thread, MakePacket(Video(), Of("next")), 9, kopUDP);
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, Of("next"));
}

// Datagrams from ever new sources are all handed on, and no source outlives
// its datagram in the session.
TEST_F(ReceiverSession, DatagramsOfManySourcesLeaveNothingBehind) {
  constexpr uint32_t kSources = 12000;
  for (uint32_t i = 0; i < kSources; ++i) {
    TPacketDesc s = Video();
    // Counting from 1 keeps the first source from being the null GUID, which would mean no sender
    // at all.
    s.From.D1 = i + 1;
    s.Info.MediaIndex = static_cast<Word>(i);
    Feed(Thread, MakePacket(s, Pattern(40, i)), 9, kopUDP);
  }
  EXPECT_EQ(Host.CopiedSnapshot().size(), kSources);
  EXPECT_EQ(Thread.LockSocketList()->Count(), 0);
  Thread.UnlockSocketList();
}

TEST_F(ReceiverSession, DatagramGarbageIsHarmless) {
  for (uint32_t seed = 1; seed < 200; ++seed) {
    Bytes junk = Pattern(seed * 7, seed);
    // Every third block starts with a real marker, so the parser goes on to read random bytes as a
    // header instead of only searching past them.
    if (seed % 3 == 0) junk = Cat({Of("mdBD"), junk});
    Feed(Thread, junk, 9, kopUDP);
    // The same session gets the bytes as a TCP read too, so whatever one round leaves unfinished
    // is still there when the next arrives.
    Feed(Thread, junk, 10, kopTCP);
  }
  // No result is compared: getting here without a crash or a hang is the check.
  SUCCEED();
}

}  // namespace
}  // namespace kelvora
