/*
 * Checks a stream format for quantised wavelet coefficients in three ways: written bytes are
 * compared with hand-built ones, images are read back, and the reader is fed damaged input. The
 * expected layout is a header, the quantiser tables as doubles, then symbol bytes followed by
 * value bytes for one plane after another. The header tests patch a valid image at fixed offsets,
 * so they depend on that same layout. On streams a refusal is a false result, while the file
 * functions raise when a file is missing or short. The file tests run the whole chain of
 * transform, quantise, write, read and decode inside a temporary directory.
 */
#include "imaging/fmxZkoHWLStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "imaging/fmxZkoWaveletTransform.h"
#include "rtl/Classes.h"

namespace kelvora {
namespace {

using Bytes = std::vector<uint8_t>;

// Emits the low n bytes of v, least significant first, whatever the byte order of the host. For
// example LE(3001, 2) gives B9 0B, because 3001 is 0x0BB9.
Bytes LE(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// The left operand is taken by value, so joining never changes the caller's vector and a chain of
// additions can grow its temporaries.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Field offsets follow from the order here: id 0, width 6, height 8, bpp 10, depth 11, symbol
// counts 12, 16 and 20, value counts 24, 28 and 32, bit counts 36, 37 and 38, which makes 39
// bytes. The reader tests below patch these offsets by number, so a change of order must be
// carried over to them.
Bytes HeaderBytes(int w, int h, int bpp, int depth, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t n1,
                  uint32_t n2, uint32_t n3, int b1, int b2, int b3) {
  return Bytes{0x48, 0, 0x57, 0, 0x4C, 0} + LE(w, 2) + LE(h, 2) +
         Bytes{static_cast<uint8_t>(bpp), static_cast<uint8_t>(depth)} + LE(s1, 4) + LE(s2, 4) + LE(s3, 4) +
         LE(n1, 4) + LE(n2, 4) + LE(n3, 4) +
         Bytes{static_cast<uint8_t>(b1), static_cast<uint8_t>(b2), static_cast<uint8_t>(b3)};
}

Bytes DoubleBytes(std::initializer_list<double> values) {
  Bytes b;
  // The bit pattern of the double goes through LE, so the comparison with written tables is exact
  // to the bit and not a matter of tolerance.
  for (double v : values) b = b + LE(std::bit_cast<uint64_t>(v), 8);
  return b;
}

Bytes WriteGrey(const std::vector<int32_t>& plane, int w, int h, int depth, const std::vector<double>& table,
                int bits) {
  TBytesStream s;
  // A grey image passes empty planes and tables for the other two channels, yet the bit count is
  // given three times because the header stores one for each plane.
  EXPECT_TRUE(WriteHWLToStream(&s, plane, {}, {}, w, h, 8, depth, table, {}, {}, bits, bits, bits));
  EXPECT_EQ(s.Position(), s.Size());
  return s.Bytes();
}

// Grey images whose whole byte string is known, from the symbol and value
// layouts: symbols four to a byte from bit 0, values b bits each from bit 0.
TEST(HWLStream, GreyImagesHaveTheirExactBytes) {
  // Symbol 0 is a zero, 2 a positive and 3 a negative value whose magnitude goes to the value
  // bits. Symbol 1 starts a run: the next symbol is h, the next value is l, and the run has h *
  // 2^b + l + 1 zeros. With b = 1, h = 2 and l = 0 that is 5 zeros. The fifth symbol of that case
  // spills into a second byte, while the first packs 2 + 3*4 + 1*16 + 2*64 = 0x9E.
  struct Case {
    const char* name;
    int w, h, bits;
    std::vector<int32_t> plane;
    uint32_t symbols, values;
    Bytes body;
  } cases[] = {
      // Symbols 2 2 2 0; values 5, 1, 7 at 3 bits occupy bits 0-8: CD 01.
      {"three values", 2, 2, 3, {5, 1, 7, 0}, 4, 3, {0x2A, 0xCD, 0x01}},
      // A run of 15 zeros (1, then h = 0, value 14) and a single last zero.
      {"sixteen zeros", 4, 4, 6, std::vector<int32_t>(16, 0), 3, 1, {0x01, 0x0E}},
      // Five symbols 2 3 1 2 2 need a second symbol byte holding the fifth
      // in bits 0-1; the run of 4 extra zeros is h = 2, l = 0 at 1 bit.
      {"five symbols", 4, 2, 1, {1, -1, 0, 0, 0, 0, 0, 1}, 5, 4, {0x9E, 0x02, 0x0B}},
      // A run no longer than (b + 4) div 2 + 1 coefficients stays single zeros.
      {"short run", 4, 2, 4, {3, 0, 0, 0, 0, 0, -2, 0}, 8, 2, {0x02, 0x30, 0x23}},
      // One more zero makes it a run: 2, then 1 with h = 0 and l = 5, then 3.
      {"long enough run", 4, 2, 4, {3, 0, 0, 0, 0, 0, 0, -2}, 4, 3, {0xC6, 0x53, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> table{1.5, -0.25};
    // The symbol and value counts in the header count entries, not bytes, so they are spelled out
    // per case. A grey image leaves those of planes 2 and 3 at zero.
    const Bytes expected =
        HeaderBytes(c.w, c.h, 8, 0, c.symbols, 0, 0, c.values, 0, 0, c.bits, c.bits, c.bits) +
        DoubleBytes({1.5, -0.25}) + c.body;
    const Bytes written = WriteGrey(c.plane, c.w, c.h, 0, table, c.bits);
    EXPECT_EQ(written, expected);

    TBytesStream in(written);
    // Prefilled with 77, so a zero that the reader skipped instead of storing would show up in the
    // comparison.
    std::vector<int32_t> plane(c.plane.size(), 77);
    // A table holds depth + 2 entries, hence two at depth 0.
    std::vector<double> t(2);
    ASSERT_TRUE(ReadHWLFromStream(&in, plane, {}, {}, t, {}, {}));
    EXPECT_EQ(plane, c.plane);
    EXPECT_EQ(t, table);
    EXPECT_EQ(in.Position(), in.Size());
  }
}

TEST(HWLStream, ColourHeaderCarriesEveryPlanesCounts) {
  const std::vector<int32_t> y{1, 0, 0, 0}, u{0, 0, 0, 0}, v{-3, 2, 0, 0};
  const std::vector<double> ty{1, 2}, tu{3, 4}, tv{5, 6};
  TBytesStream s;
  ASSERT_TRUE(WriteHWLToStream(&s, y, u, v, 2, 2, 24, 0, ty, tu, tv, 6, 7, 8));
  // All three tables come before the first plane's symbols. Plane u is all zeros and has a symbol
  // byte but no value byte. Plane v starts with symbols 3 and 2, so its byte is 3 + 2*4 = 0x0B,
  // followed by the magnitudes 3 and 2 at 8 bits.
  const Bytes expected = HeaderBytes(2, 2, 24, 0, 4, 4, 4, 1, 0, 2, 6, 7, 8) +
                         DoubleBytes({1, 2, 3, 4, 5, 6}) + Bytes{0x02, 0x01} + Bytes{0x00} +
                         Bytes{0x0B, 0x03, 0x02};
  EXPECT_EQ(s.Bytes(), expected);
}

TEST(HWLStream, RandomPlanesRoundTripAtEveryBitCount) {
  std::mt19937 rng(42);
  for (int bits = 1; bits <= 8; ++bits) {
    const int w = 37, h = 23, depth = bits % 4;
    // The largest magnitude that fits the value bits, such as 7 at 3 bits. The sign travels in the
    // symbol and takes no value bit.
    const int limit = (1 << bits) - 1;
    std::vector<int32_t> planes[3];
    std::vector<double> tables[3];
    for (int p = 0; p < 3; ++p) {
      // Mostly zeros, so runs of every length occur, including ones that
      // end right before the plane's last coefficient.
      std::uniform_int_distribution<int> value(-limit, limit), zero(0, 9);
      for (int i = 0; i < w * h; ++i) planes[p].push_back(zero(rng) < 8 ? 0 : value(rng));
      for (int e = 0; e < depth + 2; ++e) tables[p].push_back(bits * 10.0 + e + p * 0.5);
    }
    TBytesStream s;
    ASSERT_TRUE(WriteHWLToStream(&s, planes[0], planes[1], planes[2], w, h, 24, depth, tables[0], tables[1],
                                 tables[2], bits, bits, bits));
    // The size computed from the header alone must equal what was written, or a reader relying on
    // it would stop early or ask for too much.
    EXPECT_EQ(HWLImageSize(HWLHeaderFromBytes(s.Bytes().data())), s.Size()) << "the size a reader expects";
    s.SetPosition(0);
    std::vector<int32_t> out[3];
    std::vector<double> outTables[3];
    for (int p = 0; p < 3; ++p) {
      out[p].assign(w * h, 99);
      // Room for 18 entries covers depth 16, the largest before the refused 17. The image fills
      // just depth + 2 of them, so the check below compares that prefix alone.
      outTables[p].assign(18, 0);
    }
    ASSERT_TRUE(ReadHWLFromStream(&s, out[0], out[1], out[2], outTables[0], outTables[1], outTables[2]));
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(out[p], planes[p]) << "bits " << bits << " plane " << p;
      EXPECT_TRUE(std::equal(tables[p].begin(), tables[p].end(), outTables[p].begin()));
    }
  }
}

TEST(HWLStream, WriterRefusesWhatNoReaderAccepts) {
  const std::vector<int32_t> plane(16, 0);
  const std::vector<double> table(18, 1.0);
  // One field is out of range per row, except in the last, where 4 x 5 needs 20 coefficients and
  // the plane has 16.
  struct Case {
    int w, h, bpp, depth, bits;
  } cases[] = {{1, 4, 8, 0, 8}, {4, 3001, 8, 0, 8}, {4, 4, 16, 0, 8}, {4, 4, 8, 17, 8},
               {4, 4, 8, 0, 0}, {4, 4, 8, 0, 9},    {4, 5, 8, 0, 8} /* plane too small */};
  for (const auto& c : cases) {
    TBytesStream s;
    EXPECT_FALSE(WriteHWLToStream(&s, plane, plane, plane, c.w, c.h, c.bpp, c.depth, table, table, table,
                                  c.bits, c.bits, c.bits));
    // Refusal has to come before the first byte is written, so that a failed call leaves no
    // partial image in the stream.
    EXPECT_EQ(s.Size(), 0);
  }
}

// A valid grey 4 x 4 image used by the reader tests below.
Bytes SampleGrey() {
  // Twelve zeros lie between -3 and 7. At 4 bits that exceeds the limit of 5 single zeros, so the
  // sample contains a coded run (h = 0, l = 11) as well as plain values.
  std::vector<int32_t> plane{5, -3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0};
  return WriteGrey(plane, 4, 4, 1, {1, 2, 3}, 4);
}

TEST(HWLStream, ReaderRefusesBadHeadersBeforeReadingOn) {
  const Bytes good = SampleGrey();
  // Each value overwrites its bytes at the given header offset. The symbol count 17 is one more
  // than the 16 coefficients. The value count of plane 2 is checked even though the image is grey.
  struct Case {
    const char* name;
    size_t offset;
    Bytes value;
  } cases[] = {
      {"width 1", 6, LE(1, 2)},
      {"width 3001", 6, LE(3001, 2)},
      {"height 0", 8, LE(0, 2)},
      {"height 65535", 8, LE(65535, 2)},
      {"bpp 32", 10, {32}},
      {"bpp 0", 10, {0}},
      {"depth 17", 11, {17}},
      {"depth 255", 11, {255}},
      {"symbols > W*H", 12, LE(17, 4)},
      {"plane 2 values", 28, LE(1u << 31, 4)},
      {"bits 0", 36, {0}},
      {"bits 9", 36, {9}},
      {"bits 255", 36, {255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    std::copy(c.value.begin(), c.value.end(), bad.begin() + c.offset);
    TBytesStream s(bad);
    std::vector<int32_t> plane(16, 42);
    std::vector<double> table(18, 9);
    EXPECT_FALSE(ReadHWLFromStream(&s, plane, plane, plane, table, table, table));
    // The position shows that the header was consumed and nothing after it, and the untouched 42
    // and 9 show that validation precedes any output.
    EXPECT_EQ(s.Position(), HWL_HeaderSize);
    EXPECT_EQ(plane[0], 42);
    EXPECT_EQ(table[0], 9);
  }
}

TEST(HWLStream, ReaderIgnoresTheIdAndTheUnusedPlanesOfAGreyImage) {
  Bytes other = SampleGrey();
  other[0] = 'X';
  other[37] = 200;  // bits of plane 2, which a grey image does not have
  TBytesStream s(other);
  std::vector<int32_t> plane(16);
  std::vector<double> table(3);
  EXPECT_TRUE(ReadHWLFromStream(&s, plane, {}, {}, table, {}, {}));
  // Index 14 comes after the run of 12 zeros, so finding 7 there also proves that the run was
  // expanded to the right length.
  EXPECT_EQ(plane[14], 7);
}

TEST(HWLStream, ReaderRefusesPlanesOrTablesTooSmallForTheImage) {
  const Bytes good = SampleGrey();
  // One entry short in each case: 15 of 16 coefficients, and 2 of the 3 table entries that depth 1
  // needs.
  std::vector<int32_t> small(15), plane(16);
  std::vector<double> shortTable(2), table(3);
  TBytesStream a(good), b(good);
  EXPECT_FALSE(ReadHWLFromStream(&a, small, {}, {}, table, {}, {}));
  EXPECT_FALSE(ReadHWLFromStream(&b, plane, {}, {}, shortTable, {}, {}));
}

TEST(HWLStream, EveryTruncationReadsAsFalse) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(-255, 255);
  std::vector<int32_t> planes[3];
  for (auto& p : planes)
    for (int i = 0; i < 64; ++i) p.push_back(i % 3 ? 0 : value(rng));
  const std::vector<double> table{1, 2, 3, 4};
  TBytesStream s;
  ASSERT_TRUE(
      WriteHWLToStream(&s, planes[0], planes[1], planes[2], 8, 8, 24, 2, table, table, table, 8, 8, 8));
  const Bytes full = s.Bytes();
  // Covers each proper prefix, from the empty stream to one byte missing. The three planes share
  // one output buffer because the result alone matters here.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    TBytesStream in(Bytes(full.begin(), full.begin() + cut));
    std::vector<int32_t> out(64);
    std::vector<double> t(4);
    EXPECT_FALSE(ReadHWLFromStream(&in, out, out, out, t, t, t)) << "cut at " << cut;
  }
}

TEST(HWLStream, MalformedSymbolsEndThePlane) {
  // 2 x 2 grey at 8 bits; body = symbol bytes then value bytes.
  struct Case {
    const char* name;
    uint32_t symbols, values;
    Bytes body;
    std::vector<int32_t> expected;
  } cases[] = {
      {"run symbol in the last slot", 3, 3, {0x1A, 9, 8, 7}, {9, 8, 0, 0}},
      {"value missing", 3, 1, {0x3A, 9}, {9, 0, 0, 0}},
      {"run stopping before the last coefficient", 3, 2, {0x21, 2, 9}, {0, 0, 0, 9}},
      {"run reaching the last coefficient", 3, 2, {0x21, 3, 9}, {0, 0, 0, 0}},
      {"run beyond the plane", 3, 2, {0x36, 5, 1}, {5, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image =
        HeaderBytes(2, 2, 8, 0, c.symbols, 0, 0, c.values, 0, 0, 8, 8, 8) + DoubleBytes({1, 1}) + c.body;
    TBytesStream s(image);
    std::vector<int32_t> plane(4, 55);
    std::vector<double> table(2);
    // A body of the right length with nonsensical symbols still reads as true. The coefficients it
    // does not reach must come back as 0, not as the 55 they held before.
    EXPECT_TRUE(ReadHWLFromStream(&s, plane, {}, {}, table, {}, {}));
    EXPECT_EQ(plane, c.expected);
  }
}

// Corrupted headers and bodies and random cuts: the reader returns, never
// reads or writes outside its buffers (the sanitizers watch), and its planes
// keep their size.
TEST(HWLStream, CorruptedStreamsAreReadSafely) {
  std::mt19937 rng(2024);
  std::vector<int32_t> planes[3];
  std::uniform_int_distribution<int> value(-63, 63), pick(0, 5);
  for (auto& p : planes)
    for (int i = 0; i < 24 * 16; ++i) p.push_back(pick(rng) == 0 ? value(rng) : 0);
  const std::vector<double> table{0.5, 1, 2, 4};
  TBytesStream s;
  ASSERT_TRUE(
      WriteHWLToStream(&s, planes[0], planes[1], planes[2], 24, 16, 24, 2, table, table, table, 6, 6, 6));
  const Bytes good = s.Bytes();

  std::vector<int32_t> out[3];
  for (auto& p : out) p.resize(24 * 16);
  // Sized for the deepest image the reader accepts, since an edit may change the depth byte to any
  // value.
  std::vector<double> t(18);
  std::uniform_int_distribution<int> byte(0, 255), anyHeader(0, HWL_HeaderSize - 1), coin(0, 3);
  std::uniform_int_distribution<size_t> anywhere(0, good.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    Bytes bad = good;
    const int edits = 1 + round % 4;
    for (int e = 0; e < edits; ++e) {
      // Mostly headers, where sizes and counts live; also the body.
      const size_t at = coin(rng) ? anyHeader(rng) : anywhere(rng);
      bad[at] = static_cast<uint8_t>(byte(rng));
    }
    // About a quarter of the rounds are also cut at a random length, which combines wrong counts
    // with missing data.
    if (coin(rng) == 0) bad.resize(anywhere(rng));
    TBytesStream in(bad);
    (void)ReadHWLFromStream(&in, out[0], out[1], out[2], t, t, t);
    // The return value is ignored because an edit may leave a readable image. What must hold in
    // both cases is that the position stays within the stream.
    ASSERT_LE(in.Position(), static_cast<int64_t>(bad.size()));
  }
}

// The process id in the directory name keeps test processes that run at the same time apart, and
// removal after each test means no file carries over to the next.
class HWLFiles : public testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kelvora-hwl-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
  std::filesystem::path dir;
};

// A smooth 16 x 8 picture coded losslessly enough to come back within one
// level: depth 0, 8 bits.
struct TCodedPicture {
  std::vector<double> r, g, b;
  std::vector<int32_t> q[3];
  std::vector<double> tables[3];
};

// The ramps stay within 0 to 255 for 16 x 8: red ends at 10 + 14*15 = 220 and green at 200 - 20*7
// = 60. A much larger picture would leave the byte range and break the comparison after decoding.
TCodedPicture CodePicture(int w, int h) {
  TCodedPicture c;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      c.r.push_back(10 + 14 * x);
      c.g.push_back(200 - 20 * y);
      c.b.push_back(128);
    }
  }
  std::vector<double> y(c.r.size()), u(c.r.size()), v(c.r.size());
  WaveletRGB(c.r.data(), c.g.data(), c.b.data(), y.data(), u.data(), v.data(), w, h, w, h, 0);
  for (int p = 0; p < 3; ++p) {
    // The quantiser gets raw pointers, so planes and tables must have their full size before the
    // call.
    c.q[p].resize(c.r.size());
    c.tables[p].resize(2);
  }
  WaveletQuantRGB(y.data(), u.data(), v.data(), c.q[0].data(), c.q[1].data(), c.q[2].data(), w, h, 0,
                  c.tables[0].data(), c.tables[1].data(), c.tables[2].data(), 8, 8, 8);
  return c;
}

TEST_F(HWLFiles, WrittenFilesReadBackAndDecodeToOpaquePixels) {
  const int w = 16, h = 8;
  const auto c = CodePicture(w, h);
  const std::string file = Path("colour.hwl");
  ASSERT_TRUE(
      WriteHWL(file, c.q[0], c.q[1], c.q[2], w, h, 24, 0, c.tables[0], c.tables[1], c.tables[2], 8, 8, 8));

  HWL_Header header;
  ReadHeaderHWL(file, header);
  EXPECT_EQ(header.width, w);
  EXPECT_EQ(header.height, h);
  EXPECT_EQ(header.bpp, 24);

  std::vector<int32_t> q[3];
  std::vector<double> t[3];
  for (int p = 0; p < 3; ++p) {
    q[p].resize(w * h);
    t[p].resize(2);
  }
  ASSERT_TRUE(ReadHWL(file, q[0], q[1], q[2], t[0], t[1], t[2]));
  EXPECT_EQ(q[0], c.q[0]);

  std::vector<uint8_t> pixels;
  // With true the empty vector is grown to fit, to four bytes a pixel in the order blue, green,
  // red, alpha. The grey test passes false, where the caller's buffer must already be large
  // enough.
  ASSERT_TRUE(HWL2Mem(pixels, header, file, true));
  ASSERT_EQ(pixels.size(), static_cast<size_t>(w * h * 4));
  for (int i = 0; i < w * h; ++i) {
    EXPECT_NEAR(pixels[i * 4 + 0], c.b[i], 2) << i;
    EXPECT_NEAR(pixels[i * 4 + 1], c.g[i], 2) << i;
    EXPECT_NEAR(pixels[i * 4 + 2], c.r[i], 2) << i;
    EXPECT_EQ(pixels[i * 4 + 3], 0xFF) << i;
  }
}

TEST_F(HWLFiles, GreyFileDecodesToOneBytePerPixel) {
  const int w = 8, h = 4;
  std::vector<double> grey;
  for (int i = 0; i < w * h; ++i) grey.push_back(i * 8);
  std::vector<double> coef(grey.size());
  WaveletGS(grey.data(), coef.data(), w, h, w, h, 1);
  std::vector<int32_t> q(grey.size());
  std::vector<double> table(3);
  WaveletQuantGS(coef.data(), q.data(), w, h, 1, 8, table.data());
  const std::string file = Path("grey.hwl");
  ASSERT_TRUE(WriteHWL(file, q, {}, {}, w, h, 8, 1, table, {}, {}, 8, 8, 8));

  HWL_Header header;
  // One byte less than the image needs; the refusal must leave the buffer as it was.
  std::vector<uint8_t> pixels(w * h - 1, 0xAB);
  EXPECT_FALSE(HWL2Mem(pixels, header, file, false)) << "a buffer too small is refused";
  EXPECT_EQ(pixels, std::vector<uint8_t>(w * h - 1, 0xAB));

  // Five spare bytes with a known pattern reveal a write past the end of the image.
  pixels.assign(w * h + 5, 0xAB);
  ASSERT_TRUE(HWL2Mem(pixels, header, file, false));
  EXPECT_EQ(header.bpp, 8);
  for (int i = 0; i < w * h; ++i) EXPECT_NEAR(pixels[i], grey[i], 3) << i;
  EXPECT_EQ(pixels[w * h], 0xAB) << "nothing written past the image";
}

TEST_F(HWLFiles, MissingAndShortFilesRaise) {
  std::vector<int32_t> q(16);
  std::vector<double> t(3);
  HWL_Header header;
  EXPECT_THROW((void)ReadHWL(Path("missing.hwl"), q, {}, {}, t, {}, {}), EFOpenError);
  EXPECT_THROW(ReadHeaderHWL(Path("missing.hwl"), header), EFOpenError);

  const Bytes good = SampleGrey();
  {
    // The inner block closes the file before it is opened again for reading.
    TFileStream f(Path("short.hwl"), fmCreate);
    f.WriteBuffer(good.data(), static_cast<int64_t>(good.size() - 1));
  }
  EXPECT_THROW((void)ReadHWL(Path("short.hwl"), q, {}, {}, t, {}, {}), EReadError);
  {
    TFileStream f(Path("stub.hwl"), fmCreate);
    // 20 bytes end inside the 39-byte header, whereas the file above has a complete header and
    // lacks the last byte of its body.
    f.WriteBuffer(good.data(), 20);
  }
  EXPECT_THROW(ReadHeaderHWL(Path("stub.hwl"), header), EReadError);
}

TEST(HWLSample, BytesClampAndRoundHalfToEven) {
  // Ties go to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. Converting 1e300 or
  // NaN straight to a byte is undefined in C++, so the expected 255 and 0 depend on handling them
  // before the cast.
  struct Case {
    double in;
    uint8_t out;
  } cases[] = {{-3, 0},      {0, 0},       {0.5, 0},   {1.5, 2},     {2.5, 2},         {254.4, 254},
               {254.5, 254}, {254.9, 255}, {255, 255}, {1e300, 255}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(HWLSampleToByte(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelvora
