/*
 * Pins down the wire format of media packets and the functions that build, find, read, checksum
 * and compress them. Many expected bytes, offsets and sizes are spelled out, so a layout change
 * shows up even if writer and reader change together. Header tests let FillHeader write into a
 * plain buffer, and the reader tests feed the part from byte 18 on back through the Load
 * functions. Stream functions mostly start at the current position, which Append leaves at the
 * end, so tests rewind before reading. Failure cases also check what must stay untouched: output,
 * position and counters.
 */
#include "foundation/fmxZkoType_Packets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/fmxZkoType.h"

namespace kelvora {
namespace {

// Distinct per Seed and never null, not even for Seed 0, because D2 and D3 are fixed and non-zero.
TGUID Guid(uint8_t Seed) {
  TGUID g;
  g.D1 = 0x01020300u + Seed;
  g.D2 = 0x0405;
  g.D3 = 0x0607;
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(Seed + i);
  return g;
}

// The fixed seed makes each run use the same bytes. Such noise hardly compresses, which the block
// tests use to force raw storage.
std::vector<uint8_t> Random(size_t N, uint32_t Seed) {
  std::mt19937 rng(Seed);
  std::vector<uint8_t> v(N);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> Zlib(const std::vector<uint8_t>& Data) {
  // n goes into compress2 as the capacity and comes back as the size really used, hence the resize
  // below.
  uLongf n = compressBound(Data.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(Z_OK, compress2(out.data(), &n, Data.data(), Data.size(), Z_BEST_COMPRESSION));
  out.resize(n);
  return out;
}

std::vector<uint8_t> Bytes(TCustomMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return {p, p + S.Size()};
}

void Append(TMemoryStream& S, const void* P, size_t N) {
  // Leaves the position at the end of the stream, so a caller that wants to read from the start
  // must reset it.
  S.Seek(0, soEnd);
  S.WriteBuffer(P, static_cast<int64_t>(N));
}
void Append(TMemoryStream& S, std::string_view Text) { Append(S, Text.data(), Text.size()); }
void Append(TMemoryStream& S, const std::vector<uint8_t>& V) { Append(S, V.data(), V.size()); }

TEST(PacketRecords, SessionPackIsByteExact) {
  const TKoSessionPack pack = MakeSessionPack(MARKER_SESSION_BEGIN, 0xA1B2C3D4u, 0x0102030405060708);
  uint8_t b[16];
  // Copying the whole record into bytes exposes any padding: 4 marker bytes, a 4-byte and an
  // 8-byte little-endian number must fill exactly 16.
  std::memcpy(b, &pack, sizeof b);
  const uint8_t expected[16] = {'h', 'm', 'S', 'B', 0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, std::memcmp(b, expected, 16));
  EXPECT_TRUE(HasMarker(pack, MARKER_SESSION_BEGIN));
  EXPECT_FALSE(HasMarker(pack, MARKER_SESSION_END));
}

TEST(PacketRecords, HeaderPackBeginMarker) {
  TKoHeaderPack pack{};
  // Set before the marker is written, to show below that SetBeginMarker leaves the length alone.
  pack.LenPack = 77;
  EXPECT_EQ(0, CheckBeginMarker(pack));
  SetBeginMarker(pack, kopUDP);
  EXPECT_EQ(0, std::memcmp(pack.MARKER, "hmHU", 4));
  EXPECT_EQ(2, CheckBeginMarker(pack));
  // TCP and HTTP both check as 1, so the result separates datagrams (2) from the rest but not
  // these two from each other.
  for (TKoProtocol p : {kopTCP, kopHTTP}) {
    SetBeginMarker(pack, p);
    EXPECT_EQ(1, CheckBeginMarker(pack));
  }
  const Int64 len = pack.LenPack;  // a packed field: copy before binding a reference
  EXPECT_EQ(77, len);
  // Another marker that starts with the same two letters must not pass as a header.
  std::memcpy(pack.MARKER, "hmSD", 4);
  EXPECT_EQ(0, CheckBeginMarker(pack));
}

TEST(PacketRecords, DataTypeConversions) {
  EXPECT_EQ(komtVideo, ConvertToMediaType(3));
  EXPECT_EQ(8, ConvertToDataType(komtCmdData));
  EXPECT_EQ(16, ConvertToDataType(komtFileData));
  EXPECT_EQ(komtFileData, ConvertToMediaType(16));
}

// ---- media packet header ----

TEST(PacketHeader, VideoWithNullGuidsIs19Bytes) {
  uint8_t buf[64];
  // The 0xEE fill shows up any byte written past the reported end, as checked at index 19.
  std::memset(buf, 0xEE, sizeof buf);
  TKoInfo info;
  info.MediaIndex = 0x0102;
  info.VideoInfo.Encoding = koetHWLChange;
  // The 19 bytes are marker 4, flags 2, media index 2, the 0xFFFF word 2, length 8 and one byte of
  // video encoding, with numbers in little-endian order.
  const Integer end = FillHeader(buf, sizeof buf, KO_DATA_VIDEO, kotcNone, 0xFFFF, 0x1122334455, GUID_NULL,
                                 GUID_NULL, GUID_NULL, info, 0, true, kopTCP);
  ASSERT_EQ(19, end);
  const uint8_t expected[19] = {'m',  'd',  'B',  'D',  0x01, 0x00, 0x02, 0x01, 0xFF, 0xFF,
                                0x55, 0x44, 0x33, 0x22, 0x11, 0,    0,    0,    3};
  EXPECT_EQ(0, std::memcmp(buf, expected, 19));
  EXPECT_EQ(0xEE, buf[19]);
  EXPECT_EQ(19, GetLengthHeader(KO_DATA_VIDEO, info, true, GUID_NULL, GUID_NULL, GUID_NULL, GUID_NULL,
                                GUID_NULL, GUID_NULL, GUID_NULL, GUID_NULL, GUID_NULL));
}

TEST(PacketHeader, AudioWithGuidToAndPartsCompression) {
  uint8_t buf[128] = {};
  TKoInfo info;
  info.AudioInfo = {44100, kobps16, 2};
  const TGUID to = Guid(0x40);
  // Written at offset 5, and the result is the end position rather than the length: 5 + 40. The 40
  // are 18 fixed bytes, 16 for the one GUID and 6 of audio info.
  const Integer end = FillHeader(buf, sizeof buf, KO_DATA_AUDIO, kotcParts, 7, 1000, GUID_NULL, to, GUID_NULL,
                                 info, 5, true, kopTCP);
  ASSERT_EQ(5 + 40, end);
  EXPECT_EQ(0, std::memcmp(buf + 5, "mdBD", 4));
  EXPECT_EQ(0x02, buf[9]);
  // 0x1202 combines audio (0x0002), a GUIDTo (0x0200) and compression in parts (0x1000).
  EXPECT_EQ(0x12, buf[10]);  // flags 0x1202
  TGUID got = TGUID::FromBytes(buf + 11);
  EXPECT_EQ(to, got);  // GUIDTo directly after the flags
  // The info follows the 18 fixed bytes and the GUID, so 18 + 16 = 34.
  const uint8_t* ai = buf + 5 + 34;
  EXPECT_EQ(44100, ai[0] | ai[1] << 8 | ai[2] << 16 | ai[3] << 24);
  EXPECT_EQ(1, ai[4]);
  EXPECT_EQ(2, ai[5]);
  const TGUID n = GUID_NULL;
  EXPECT_EQ(40, GetLengthHeader(KO_DATA_AUDIO, info, true, n, to, n, n, n, n, n, n, n));
}

TEST(PacketHeader, FileInfoCarriesTheNameOnly) {
  uint8_t buf[128] = {};
  TKoInfo info;
  info.FileInfo.FileName = "/home/user/clips/a.bin";
  info.FileInfo.FileGUID = Guid(9);
  info.FileInfo.FileOffs = 4096;
  info.FileInfo.TotalFileSize = 1 << 20;
  // One length byte, 10 bytes for "a.bin" as UTF-16, 16 for the GUID and 8 each for offset and
  // total size make 43; the directory is dropped.
  EXPECT_EQ(43, GetLengthFileHeader(info));
  const Integer end = FillHeader(buf, sizeof buf, KO_DATA_FILE, kotcNone, 0, 10, GUID_NULL, GUID_NULL,
                                 GUID_NULL, info, 0, false, kopTCP);
  ASSERT_EQ(18 + 43, end);
  EXPECT_EQ(10, buf[18]);
  EXPECT_EQ(0, std::memcmp(buf + 19, "a\0.\0b\0i\0n\0", 10));

  // Starts at the name's length byte, right behind the fixed header. LoadFileInfo adds to the
  // counter instead of setting it, so 5 becomes 48.
  TBytesStream s(std::vector<uint8_t>(buf + 18, buf + end));
  TKoFileInfo back;
  Cardinal consumed = 5;
  ASSERT_TRUE(LoadFileInfo(back, &s, consumed));
  EXPECT_EQ(5u + 43u, consumed);
  EXPECT_EQ("a.bin", back.FileName);
  EXPECT_EQ(info.FileInfo.FileGUID, back.FileGUID);
  EXPECT_EQ(4096, back.FileOffs);
  EXPECT_EQ(1 << 20, back.TotalFileSize);
  TKoInfo a, b;
  a.FileInfo = back;
  b.FileInfo = back;
  EXPECT_TRUE(CompareInfo(KO_DATA_FILE, a, b));
  b.FileInfo.FileGUID = Guid(1);
  EXPECT_FALSE(CompareInfo(KO_DATA_FILE, a, b));
  // User data has no info block, so the differing file GUIDs do not count.
  EXPECT_TRUE(CompareInfo(KO_DATA_USER, a, b));
}

TEST(PacketHeader, LongFileNamesAreRefusedNotCut) {
  uint8_t buf[512] = {};
  TKoInfo info;
  // With "dir/" removed, 127 characters take 254 bytes, the largest even size an 8-bit length can
  // hold.
  info.FileInfo.FileName = "dir/" + std::string(127, 'x');
  EXPECT_EQ(18 + 33 + 254, FillHeader(buf, sizeof buf, KO_DATA_FILE, kotcNone, 0, 0, GUID_NULL, GUID_NULL,
                                      GUID_NULL, info, 0, false, kopTCP));
  EXPECT_EQ(254, buf[18]);
  // 128 characters would wrap the 8-bit length to 0.
  info.FileInfo.FileName = std::string(128, 'x');
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(-1, FillHeader(buf, sizeof buf, KO_DATA_FILE, kotcNone, 0, 0, GUID_NULL, GUID_NULL, GUID_NULL,
                           info, 0, false, kopTCP));
  EXPECT_EQ(0xEE, buf[0]);  // nothing written
  EXPECT_EQ(-1, FillFileToBuffer(buf, sizeof buf, info.FileInfo, 0));
  // A character outside the basic plane takes two UTF-16 units.
  info.FileInfo.FileName = std::string(126, 'x') + "\xF0\x9F\x8E\xA5";
  EXPECT_EQ(-1, FillFileToBuffer(buf, sizeof buf, info.FileInfo, 0));
}

TEST(PacketHeader, UseGuidsClearedWritesNoGuid) {
  uint8_t buf[128] = {};
  TKoInfo info;
  const Integer end = FillHeader(buf, sizeof buf, KO_DATA_CMD, kotcFully, 1, 2, Guid(1), Guid(2), Guid(3),
                                 info, 0, false, kopTCP);
  EXPECT_EQ(18, end);
  EXPECT_EQ(0x08, buf[4]);
  EXPECT_EQ(0x08, buf[5]);  // 0x0808: command, whole stream compressed, no GUID bits
  const Integer all = FillHeader(buf, sizeof buf, KO_DATA_USER, kotcNone, 1, 2, Guid(1), Guid(2), Guid(3),
                                 info, 0, true, kopTCP);
  // The three GUIDs sit between the flags and the media index, in argument order at 6, 22 and 38.
  EXPECT_EQ(18 + 48, all);
  EXPECT_EQ(0x07, buf[5]);
  EXPECT_EQ(Guid(1), TGUID::FromBytes(buf + 6));
  EXPECT_EQ(Guid(2), TGUID::FromBytes(buf + 22));
  EXPECT_EQ(Guid(3), TGUID::FromBytes(buf + 38));
}

TEST(PacketHeader, DatagramLengthIsBoundedByTheBuffer) {
  std::vector<uint8_t> buf(1400);
  TKoInfo info;
  // L = 10 + 16 (GUIDFrom): min(1400, 26 + 8 + remaining).
  struct Case {
    Int64 Remaining, Expected;
  } cases[] = {{100, 134}, {1366, 1400}, {5000, 1400}, {INT64_MAX, 1400}};
  for (const Case& c : cases) {
    // For UDP the length field covers the datagram: 26 bytes before the field, its own 8 and the
    // remaining data, capped at the buffer size. So 100 gives 134, and 1366 just reaches 1400.
    // With INT64_MAX a plain sum would overflow, so the cap must hold there as well.
    ASSERT_EQ(35, FillHeader(buf.data(), 1400, KO_DATA_VIDEO, kotcParts, 0, c.Remaining, Guid(1), GUID_NULL,
                             GUID_NULL, info, 0, true, kopUDP));
    Int64 len;
    // With one GUID the field moves from offset 10 to 26; memcpy avoids an unaligned read.
    std::memcpy(&len, buf.data() + 26, 8);
    EXPECT_EQ(c.Expected, len) << c.Remaining;
  }
}

TEST(PacketHeader, RefusesABufferTooSmall) {
  uint8_t buf[40];
  TKoInfo info;
  // A video header needs 19 bytes, so 18 is refused and the next call shows 19 is enough.
  EXPECT_EQ(-1, FillHeader(buf, 18, KO_DATA_VIDEO, kotcNone, 0, 0, GUID_NULL, GUID_NULL, GUID_NULL, info, 0,
                           false, kopTCP));
  EXPECT_EQ(19, FillHeader(buf, 19, KO_DATA_VIDEO, kotcNone, 0, 0, GUID_NULL, GUID_NULL, GUID_NULL, info, 0,
                           false, kopTCP));
  // An audio header without GUIDs takes 24 bytes; from offset 17 it would end at 41, one past the
  // buffer. The negative offset below is refused as well.
  EXPECT_EQ(-1, FillHeader(buf, 40, KO_DATA_AUDIO, kotcNone, 0, 0, GUID_NULL, GUID_NULL, GUID_NULL, info, 17,
                           false, kopTCP));
  EXPECT_EQ(-1, FillHeader(buf, 40, KO_DATA_AUDIO, kotcNone, 0, 0, GUID_NULL, GUID_NULL, GUID_NULL, info, -1,
                           false, kopTCP));
}

TEST(PacketHeader, GetGuidsPicksThePairOfTheDataType) {
  // To and Group are the seeds of the expected pair. Seed 0 is the sender, and seeds 1 to 8 are
  // the pairs in argument order, with video and audio sharing the first.
  struct Case {
    Word Type;
    uint8_t To, Group;
  } cases[] = {{KO_DATA_VIDEO, 1, 2},
               {KO_DATA_AUDIO, 1, 2},
               {KO_DATA_USER, 3, 4},
               {KO_DATA_FILE, 5, 6},
               {KO_DATA_CMD, 7, 8}};
  for (const Case& c : cases) {
    Word type = c.Type;
    TGUID to, group;
    // Returns the bytes the GUIDs will occupy, 3 * 16, and adds the matching flag bits to type.
    EXPECT_EQ(48, GetGUIDs(type, true, Guid(0), Guid(1), Guid(2), Guid(3), Guid(4), Guid(5), Guid(6), Guid(7),
                           Guid(8), to, group));
    EXPECT_EQ(Guid(c.To), to);
    EXPECT_EQ(Guid(c.Group), group);
    EXPECT_EQ(c.Type | 0x0700, type);
  }
  Word type = KO_DATA_CMD;
  TGUID to, group;
  const TGUID n = GUID_NULL;
  EXPECT_EQ(16, GetGUIDs(type, true, n, n, n, n, n, n, n, n, Guid(8), to, group));
  EXPECT_EQ(KO_DATA_CMD | KO_FLAG_GUID_GROUP, type);
  // type is both input and output, so the group bit added by the call above has to be cleared
  // first.
  type = KO_DATA_CMD;
  // With GUIDs switched off the result is 0 and no flag is added, although three GUIDs are given.
  EXPECT_EQ(0, GetGUIDs(type, false, Guid(0), n, n, n, n, n, n, Guid(7), Guid(8), to, group));
  EXPECT_EQ(KO_DATA_CMD, type);
}

// ---- readers ----

TEST(PacketReaders, ShortInputReadsNothing) {
  TKoInfo info;
  Cardinal consumed = 3;
  TBytesStream five(std::vector<uint8_t>{9, 9, 1, 2, 3, 4, 5});
  // Leaves five bytes, one fewer than the six of an audio info, so neither position nor counter
  // may move.
  five.SetPosition(2);
  EXPECT_FALSE(LoadAudioInfo(info, &five, consumed));
  EXPECT_EQ(2, five.Position());
  EXPECT_EQ(3u, consumed);

  TBytesStream empty;
  EXPECT_FALSE(LoadVideoInfo(info, &empty, consumed));

  // A file info whose name and GUID do not fit rewinds to its start.
  std::vector<uint8_t> file(1 + 10 + 31, 0);
  file[0] = 10;
  TBytesStream f(file);
  EXPECT_FALSE(LoadFileInfo(info.FileInfo, &f, consumed));
  EXPECT_EQ(0, f.Position());
  EXPECT_EQ(3u, consumed);
  file.push_back(0);
  TBytesStream g(file);
  EXPECT_TRUE(LoadFileInfo(info.FileInfo, &g, consumed));
  EXPECT_EQ(3u + 43u, consumed);
}

TEST(PacketReaders, ReadWhatFillHeaderWrote) {
  uint8_t buf[64];
  TKoInfo info;
  info.VideoInfo.Encoding = koetPNG;
  info.AudioInfo = {8000, kobps8, 0x1FF};  // only the low byte of Channels travels
  ASSERT_EQ(19, FillHeader(buf, sizeof buf, KO_DATA_VIDEO, kotcNone, 0, 0, GUID_NULL, GUID_NULL, GUID_NULL,
                           info, 0, false, kopTCP));
  TBytesStream v(std::vector<uint8_t>(buf + 18, buf + 19));
  TKoInfo back;
  Cardinal consumed = 0;
  ASSERT_TRUE(LoadVideoInfo(back, &v, consumed));
  EXPECT_EQ(koetPNG, back.VideoInfo.Encoding);
  EXPECT_EQ(1u, consumed);

  ASSERT_EQ(24, FillHeader(buf, sizeof buf, KO_DATA_AUDIO, kotcNone, 0, 0, GUID_NULL, GUID_NULL, GUID_NULL,
                           info, 0, false, kopTCP));
  TBytesStream a(std::vector<uint8_t>(buf + 18, buf + 24));
  // The counter is not reset between the two loads, so it ends at 1 + 6 = 7.
  ASSERT_TRUE(LoadAudioInfo(back, &a, consumed));
  EXPECT_EQ(8000, back.AudioInfo.SamplesPerSec);
  EXPECT_EQ(kobps8, back.AudioInfo.BitsPerSample);
  EXPECT_EQ(0xFF, back.AudioInfo.Channels);
  EXPECT_EQ(7u, consumed);
  // The comparison uses the full channel value, so 0x1FF and the 0xFF that came back differ.
  EXPECT_FALSE(CompareInfo(KO_DATA_AUDIO, info, back));
  back.AudioInfo.Channels = 0x1FF;
  EXPECT_TRUE(CompareInfo(KO_DATA_AUDIO, info, back));
}

TEST(PacketReaders, FileChunkHeader) {
  TMemoryStream s;
  Append(s, "chunk");
  TKoFileInfo info;
  info.FileName = "ab";
  info.FileGUID = Guid(3);
  info.FileOffs = 100;
  info.TotalFileSize = 200;
  // Puts the header in front of the existing content and rewinds. Unlike the packet's file info it
  // ends with the chunk length: 1 + 4 + 16 + 8 + 8 + 8 = 45 bytes before "chunk".
  ASSERT_TRUE(WriteFileHeader(&s, info));
  EXPECT_EQ(0, s.Position());
  const std::vector<uint8_t> b = Bytes(s);
  ASSERT_EQ(4u + 41u + 5u, b.size());
  EXPECT_EQ(4, b[0]);
  EXPECT_EQ(0, std::memcmp(b.data() + 1, "a\0b\0", 4));
  EXPECT_EQ(Guid(3), TGUID::FromBytes(b.data() + 5));
  Int64 offs, total, len;
  std::memcpy(&offs, b.data() + 21, 8);
  std::memcpy(&total, b.data() + 29, 8);
  std::memcpy(&len, b.data() + 37, 8);
  EXPECT_EQ(100, offs);
  EXPECT_EQ(200, total);
  // The length counts the content as it was before the header went in.
  EXPECT_EQ(5, len);
  EXPECT_EQ(0, std::memcmp(b.data() + 45, "chunk", 5));

  info.FileName = std::string(128, 'y');
  EXPECT_FALSE(WriteFileHeader(&s, info));
  // The refused call left the 50 bytes from the first one as they were.
  EXPECT_EQ(50, s.Size());
}

// ---- search ----

TEST(PacketSearch, MarkerAtTheVeryEnd) {
  TMemoryStream s;
  Append(s, "xxxxmdBD");
  s.SetPosition(1);
  // The fast search does not report a marker that ends exactly at the end of the stream, and a
  // miss keeps the position. Once a byte follows, it finds the same marker.
  EXPECT_FALSE(SearchMarkerFast(0, &s, MARKER));
  EXPECT_EQ(1, s.Position());
  // Returns the marker's offset and leaves the position just behind it, at 4 + 4.
  EXPECT_EQ(4, SearchMarkerSingle(0, &s, MARKER));
  EXPECT_EQ(8, s.Position());
  Append(s, "!");
  EXPECT_TRUE(SearchMarkerFast(0, &s, MARKER));
  EXPECT_EQ(8, s.Position());
  EXPECT_FALSE(SearchMarkerFast(5, &s, MARKER));
  EXPECT_EQ(-1, SearchMarkerSingle(5, &s, MARKER));
  EXPECT_EQ(9, s.Position());  // after the last bytes compared
  EXPECT_EQ(-1, SearchMarkerSingle(100, &s, MARKER));
  EXPECT_FALSE(SearchMarkerFast(-5, &s, "zz"));
}

TEST(PacketSearch, SingleFindsAMarkerAcrossItsReadChunks) {
  // A four-byte marker at 65533, 65534 or 65535 straddles offset 65536 with three, two or one byte
  // before it; 65536 starts right on it.
  for (Int64 at : {Int64{0}, Int64{65533}, Int64{65534}, Int64{65535}, Int64{65536}, Int64{200000}}) {
    TMemoryStream s;
    std::vector<uint8_t> data(static_cast<size_t>(at + 50), 'q');
    std::memcpy(data.data() + at, "hmHU", 4);
    Append(s, data);
    EXPECT_EQ(at, SearchMarkerSingle(0, &s, HEADER_MARKER_UDP)) << at;
    EXPECT_EQ(at + 4, s.Position());
    // Preset to another protocol, so kopUDP can only come from the search.
    TKoProtocol p = kopHTTP;
    EXPECT_EQ(at, SearchMarkerProtocol(0, &s, p));
    EXPECT_EQ(kopUDP, p);
  }
}

TEST(PacketSearch, ProtocolAndPacketBounds) {
  TMemoryStream s;
  Append(s, "..hmHT..hmHU..");
  TKoProtocol p = kopHTTP;
  EXPECT_EQ(2, SearchMarkerProtocol(0, &s, p));
  EXPECT_EQ(kopTCP, p);
  // Starting one byte into the first marker skips it, so the second at 8 is next.
  EXPECT_EQ(8, SearchMarkerProtocol(3, &s, p));
  EXPECT_EQ(kopUDP, p);
  p = kopHTTP;
  EXPECT_EQ(-1, SearchMarkerProtocol(9, &s, p));
  // A miss leaves the caller's protocol as it was.
  EXPECT_EQ(kopHTTP, p);

  TMemoryStream m;
  Append(m, "CON_NULLmdBDaaaamdBDbb");
  Int64 begin = 0, end = 0;
  // begin is the search start on entry and the marker's offset on return; end is the offset of the
  // next marker. The leading CON_NULL is skipped, giving 8 and 16.
  ASSERT_TRUE(GetMarkerOffs(&m, begin, end, true));
  EXPECT_EQ(8, begin);
  EXPECT_EQ(16, end);
  begin = end;
  // With the last argument false, a packet without a following marker is accepted and ends with
  // the stream.
  ASSERT_TRUE(GetMarkerOffs(&m, begin, end, false));
  EXPECT_EQ(22, end);  // the last packet runs to the end
  begin = 17;
  EXPECT_FALSE(GetMarkerOffs(&m, begin, end, true));
}

// ---- CRC-32 ----

TEST(PacketCrc, StandardCheckValueAndTable) {
  // The usual CRC-32 check value for these nine digits.
  EXPECT_EQ(0xCBF43926u, Crc32("123456789", 9));
  EXPECT_EQ(0u, Crc32("", 0));
  EXPECT_EQ(0x77073096u, Crc32Table[1]);
  EXPECT_EQ(0x2D02EF8Du, Crc32Table[255]);
  const auto data = Random(10000, 1);
  // The exported table drives the plain one-step-per-byte form to the same value.
  Cardinal c = 0xFFFFFFFFu;
  // Starts from all ones and is inverted at the end, as the comparison below does; zlib's crc32
  // then serves as a second, independent reference.
  for (uint8_t b : data) c = Crc32Table[(c ^ b) & 0xFF] ^ (c >> 8);
  EXPECT_EQ(c ^ 0xFFFFFFFFu, Crc32(data.data(), static_cast<Cardinal>(data.size())));
  EXPECT_EQ(crc32(0, data.data(), data.size()), Crc32(data.data(), static_cast<Cardinal>(data.size())));
}

// ---- compression ----

TEST(PacketCompression, BlockInflationIsBoundedByItsCapacity) {
  // Both sizes pack into at most 100 bytes, so the input length says nothing about the output. The
  // capacity has to admit 35648 bytes and stop 40000.
  for (size_t size : {size_t{35648}, size_t{40000}}) {
    const std::vector<uint8_t> plain(size, 'z');
    const std::vector<uint8_t> packed = Zlib(plain);
    ASSERT_LE(packed.size(), 100u);
    TMemoryStream src, dst;
    Append(src, packed);
    src.SetPosition(0);
    const bool ok = UnPackStreamEx(&src, &dst, static_cast<Int64>(packed.size()));
    EXPECT_EQ(size == 35648, ok) << size;
    // The source position stays put on success too, so the caller has to step over the packed
    // bytes itself.
    EXPECT_EQ(0, src.Position());
    EXPECT_EQ(ok ? static_cast<Int64>(size) : 0, dst.Size());
  }
}

TEST(PacketCompression, BlockInflationFailures) {
  const std::vector<uint8_t> packed = Zlib(Random(1000, 2));
  TMemoryStream src, dst;
  Append(src, packed);
  src.SetPosition(0);
  EXPECT_FALSE(UnPackStreamEx(&src, &dst, static_cast<Int64>(packed.size()) + 1));  // past the end
  EXPECT_FALSE(UnPackStreamEx(&src, &dst, static_cast<Int64>(packed.size()) - 1));  // cut short
  EXPECT_FALSE(UnPackStreamEx(&src, &dst, 0));
  std::vector<uint8_t> bad = packed;
  // Where damage does not break the deflate format itself, zlib's closing Adler-32 checksum
  // reveals it.
  bad[bad.size() / 2] ^= 0x55;
  TMemoryStream damaged;
  Append(damaged, bad);
  damaged.SetPosition(0);
  EXPECT_FALSE(UnPackStreamEx(&damaged, &dst, static_cast<Int64>(bad.size())));
  EXPECT_EQ(0, dst.Size());
  src.SetPosition(src.Size());
  EXPECT_TRUE(UnPackStreamEx(&src, &dst, 5));  // nothing left: nothing to do
  src.SetPosition(0);
  EXPECT_TRUE(UnPackStreamEx(&src, &dst, static_cast<Int64>(packed.size())));
  // Exactly one copy: neither the failures nor the call at the end of the stream added anything.
  EXPECT_EQ(1000, dst.Size());
}

TEST(PacketCompression, WholeStreamInPlaceKeepsTheSurroundings) {
  const auto plain = Random(70000, 3);
  TMemoryStream packed;
  Append(packed, plain);
  ASSERT_TRUE(PackStream(&packed));
  EXPECT_EQ(0, packed.Position());
  const std::vector<uint8_t> z = Bytes(packed);

  TMemoryStream s;
  Append(s, "HEAD");
  Append(s, "gap");
  Append(s, z);
  Append(s, "TAIL");
  // The packed data starts 3 bytes after this position. The gap is replaced along with it, so the
  // result is HEAD, the plain bytes and TAIL, with the position just before TAIL.
  s.SetPosition(4);
  Integer inflated = -1;
  ASSERT_TRUE(UnPackStream(&s, 3, static_cast<Int64>(z.size()), inflated, 70000));
  EXPECT_EQ(70000, inflated);
  EXPECT_EQ(4 + 70000, s.Position());
  const std::vector<uint8_t> b = Bytes(s);
  ASSERT_EQ(4u + 70000u + 4u, b.size());
  EXPECT_EQ(0, std::memcmp(b.data(), "HEAD", 4));
  EXPECT_EQ(0, std::memcmp(b.data() + 4, plain.data(), plain.size()));
  EXPECT_EQ(0, std::memcmp(b.data() + 70004, "TAIL", 4));
}

TEST(PacketCompression, WholeStreamBombIsRefused) {
  // 64 MiB of zeros compress to about 64 KiB; the buffer maximum is 1 MiB.
  const std::vector<uint8_t> bomb = Zlib(std::vector<uint8_t>(64u << 20, 0));
  TMemoryStream s;
  Append(s, bomb);
  s.SetPosition(0);
  Integer inflated = -1;
  EXPECT_FALSE(UnPackStream(&s, 0, static_cast<Int64>(bomb.size()), inflated, 1 << 20));
  EXPECT_EQ(0, inflated);
  // Inflating happens in place, so a refusal must leave the packed bytes and the position as they
  // were.
  EXPECT_EQ(bomb, Bytes(s));
  EXPECT_EQ(0, s.Position());
  // One byte short of the real size is refused too; the exact size passes.
  const std::vector<uint8_t> plain = Random(5000, 4);
  const std::vector<uint8_t> z = Zlib(plain);
  TMemoryStream t;
  Append(t, z);
  t.SetPosition(0);
  EXPECT_FALSE(UnPackStream(&t, 0, static_cast<Int64>(z.size()), inflated, 4999));
  EXPECT_TRUE(UnPackStream(&t, 0, static_cast<Int64>(z.size()), inflated, 5000));
  EXPECT_EQ(plain, Bytes(t));
}

TEST(PacketCompression, WholeStreamFailuresLeaveTheStream) {
  std::vector<uint8_t> z = Zlib(Random(3000, 5));
  z[10] ^= 0xFF;
  TMemoryStream s;
  Append(s, z);
  s.SetPosition(0);
  Integer inflated = -1;
  EXPECT_FALSE(UnPackStream(&s, 0, static_cast<Int64>(z.size()), inflated, 1 << 20));
  EXPECT_EQ(z, Bytes(s));
  EXPECT_FALSE(UnPackStream(&s, 0, static_cast<Int64>(z.size()) + 1, inflated, 1 << 20));
  EXPECT_FALSE(UnPackStream(&s, -1, 5, inflated, 1 << 20));
  // Half of the zlib stream never reaches its end mark, so it counts as a failure rather than as
  // partial output.
  EXPECT_FALSE(UnPackStream(&s, 0, static_cast<Int64>(z.size()) / 2, inflated, 1 << 20));
  EXPECT_EQ(z, Bytes(s));
  s.SetPosition(s.Size());
  // At the end of the stream there is nothing to inflate, which is a success with 0 bytes although
  // 10 were asked for.
  EXPECT_TRUE(UnPackStream(&s, 0, 10, inflated, 1 << 20));
  EXPECT_EQ(0, inflated);
}

TEST(PacketCompression, BlocksRoundTripAtTheirBoundaries) {
  // Written is the whole block for raw storage: the content plus 10 bytes of framing, namely two
  // 4-byte markers and a 2-byte length. So 32767 random bytes give 32777. Zero means compressed,
  // where only an upper bound is checked.
  struct Case {
    size_t Size;
    bool Compressible;
    Int64 Written;  // -1: refused
  } cases[] = {
      {0, true, 10},     {1, false, 11},     {32767, true, 0},    {32767, false, 32777},
      {32768, true, -1}, {32768, false, -1}, {1000, false, 1010},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = c.Compressible ? std::vector<uint8_t>(c.Size, 'a') : Random(c.Size, 6);
    std::vector<uint8_t> buf(40000, 0xEE);
    // Written at offset 3 to show that both writer and reader honour a start other than 0.
    const Int64 end = WriteCompressionBlock(buf.data(), static_cast<Int64>(buf.size()), 3, data.data(),
                                            static_cast<Integer>(c.Size));
    if (c.Written < 0) {
      EXPECT_EQ(-1, end) << c.Size;
      continue;
    }
    if (c.Written > 0) {
      EXPECT_EQ(3 + c.Written, end) << c.Size;  // stored raw
    } else {
      EXPECT_LT(end, 3 + 200) << c.Size;  // compressed
    }
    EXPECT_EQ(0, std::memcmp(buf.data() + 3, "mcBD", 4));
    EXPECT_EQ(0, std::memcmp(buf.data() + end - 4, "mcED", 4));
    TMemoryStream src, dst;
    Append(src, buf.data(), static_cast<size_t>(end));
    Int64 next = 0;
    ASSERT_EQ(TKoBlockResult::kobrDone, ReadCompressionBlock(&src, 3, &dst, next)) << c.Size;
    EXPECT_EQ(end, next);
    EXPECT_EQ(data, Bytes(dst)) << c.Size;
  }
  // Content of 32768 bytes cannot be described by the length field.
  std::vector<uint8_t> big(32768, 'a'), buf(40000);
  EXPECT_EQ(-1, WriteCompressionBlock(buf.data(), 40000, 0, big.data(), 32768));
  // Compression is switched off here, since 1000 equal bytes would shrink and fit easily; raw they
  // need exactly 1010.
  EXPECT_EQ(-1, WriteCompressionBlock(buf.data(), 1009, 0, big.data(), 1000, false));
  EXPECT_EQ(1010, WriteCompressionBlock(buf.data(), 1010, 0, big.data(), 1000, false));
}

TEST(PacketCompression, BlockReaderWaitsRejectsAndSkipsKeepAlives) {
  std::vector<uint8_t> data;
  const auto unit = Random(50, 7);
  // Ten repeats of 50 random bytes compress well, so the block holds real zlib data for the damage
  // cases below.
  for (int i = 0; i < 10; ++i) data.insert(data.end(), unit.begin(), unit.end());
  std::vector<uint8_t> block(600);
  const Int64 n = WriteCompressionBlock(block.data(), 600, 0, data.data(), 500);
  ASSERT_GT(n, 0);
  block.resize(static_cast<size_t>(n));
  std::vector<uint8_t> wire;
  for (int i = 0; i < 2; ++i) wire.insert(wire.end(), MARKER_NULL.begin(), MARKER_NULL.end());
  wire.insert(wire.end(), block.begin(), block.end());
  // Every cut of the input is "wait for more", never damage or a crash.
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    TMemoryStream src, dst;
    Append(src, wire.data(), cut);
    Int64 next = -7;
    EXPECT_EQ(TKoBlockResult::kobrNeedMore, ReadCompressionBlock(&src, 0, &dst, next)) << cut;
    // While waiting, next keeps the caller's value and nothing is written, so the same call can be
    // repeated when more bytes arrive.
    EXPECT_EQ(-7, next);
    EXPECT_EQ(0, dst.Size());
  }
  TMemoryStream src, dst;
  Append(src, wire);
  Int64 next = 0;
  ASSERT_EQ(TKoBlockResult::kobrDone, ReadCompressionBlock(&src, 0, &dst, next));
  // next lies behind the block and also counts the two keep-alives skipped before it.
  EXPECT_EQ(static_cast<Int64>(wire.size()), next);
  EXPECT_EQ(data, Bytes(dst));

  // Value is XORed onto the byte, not stored. Offset 16 is the block's first byte, behind two
  // keep-alives of 8 bytes; 16 + 8 is past the marker, the length and the 2-byte zlib header.
  struct Case {
    const char* What;
    size_t At;
    uint8_t Value;
  } damage[] = {{"begin marker", 16, 'x'}, {"end marker", wire.size() - 1, 'x'}, {"zlib data", 16 + 8, 0xFF}};
  for (const Case& c : damage) {
    std::vector<uint8_t> bad = wire;
    bad[c.At] ^= c.Value;
    TMemoryStream b, d;
    Append(b, bad);
    EXPECT_EQ(TKoBlockResult::kobrDamaged, ReadCompressionBlock(&b, 0, &d, next)) << c.What;
  }
  // The length bytes 00 80 read as -32768 in signed 16-bit form. Its magnitude is over the 32767 a
  // block can hold, so the reader must reject it at once instead of waiting for more input.
  const uint8_t minLen[] = {'m', 'c', 'B', 'D', 0x00, 0x80};
  TMemoryStream b, d;
  Append(b, minLen, sizeof minLen);
  EXPECT_EQ(TKoBlockResult::kobrDamaged, ReadCompressionBlock(&b, 0, &d, next));
}

// ---- HTTP ----

TEST(PacketHttp, TunnelHeadText) {
  const std::string head = CreateHeader("receiver.local", "receiver.local", "", "POST");
  const std::string expected =
      "POST http://receiver.local HTTP/1.1\r\n"
      "Host: receiver.local\r\n"
      "User-Agent: Kelvora\r\n"
      "Referer: " +
      GetLocalHostAddress() +
      "\r\n"
      "Accept: */*;q=0.1\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n"
      "Accept-Charset: windows-1252,utf-8;q=0.7,*;q=0.7\r\n"
      "Connection: Keep-Alive\r\n"
      "Content-Length: 0\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "\r\n";
  // Comparing the full text pins line order and line ends; the Referer is computed because it
  // depends on the machine.
  EXPECT_EQ(expected, head);
  const std::string withBody = CreateHeader("t", "h", "a=1&b=2", "GET");
  // The length counts the body's 7 bytes, and the body must be the very last part of the request.
  EXPECT_NE(std::string::npos, withBody.find("Content-Length: 7\r\n"));
  EXPECT_EQ("a=1&b=2", withBody.substr(withBody.size() - 7));
}

TEST(PacketHttp, ProxyConnectIsAValidRequest) {
  EXPECT_EQ("CONNECT cam.example:8080 HTTP/1.1\r\nHost: cam.example:8080\r\n\r\n",
            CreateProxyConnectRequest("cam.example", 8080));
  // Port 0 means no port: the colon and number vanish from both the request line and the Host
  // line.
  EXPECT_EQ("CONNECT cam.example HTTP/1.1\r\nHost: cam.example\r\n\r\n",
            CreateProxyConnectRequest("cam.example", 0));
}

}  // namespace
}  // namespace kelvora
