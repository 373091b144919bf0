// THWLRowDecoder, the row-at-a-time reader of a depth-0 decode, against the
// whole-plane reader (ReadHWLFromStream): the same values for every row on
// every instruction set, in the decode's order and in any other, for edge
// sizes, runs that cross rows and the middle of the plane, planes ended early
// by their counts or by malformed symbols, and streams cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/fmxZkoHWLStream.h"
#include "imaging/fmxZkoWavelet.h"
#include "imaging/fmxZkoWaveletTransform.h"
#include "rtl/Classes.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TIsaScope {
public:
  explicit TIsaScope(TWaveletIsa Isa) { WaveletLimitDecodeIsa(Isa); }
  ~TIsaScope() { WaveletLimitDecodeIsa(TWaveletIsa::AVX512); }
};

const TWaveletIsa kIsas[] = {TWaveletIsa::Plain, TWaveletIsa::AVX2, TWaveletIsa::AVX512};

struct TWhole {
  bool Ok = false;
  HWL_Header Header;
  std::vector<int32_t> Q[3];
  std::vector<double> T[3];
};

// What the whole-plane reader gives (planes of a stale value first, so
// that anything left unwritten shows).
TWhole ReadWhole(const Bytes& Image) {
  TWhole w;
  w.Header = HWLHeaderFromBytes(Image.data());
  const size_t n = size_t(w.Header.width) * w.Header.height;
  for (int p = 0; p < 3; ++p) {
    w.Q[p].assign(n, 12345);
    w.T[p].assign(HWL_MaxDepth + 2, -1.0);
  }
  TBytesStream s(Image);
  w.Ok = ReadHWLFromStream(&s, w.Q[0], w.Q[1], w.Q[2], w.T[0], w.T[1], w.T[2]);
  return w;
}

// Every row of every plane through the row decoder, in the decode's order
// (first-half and second-half rows interleaved) or shuffled, against the
// whole planes; and its own whole planes.
void ExpectRowsMatch(const Bytes& Image, bool Shuffled, uint32_t Seed = 1) {
  const TWhole want = ReadWhole(Image);
  ASSERT_TRUE(want.Ok);
  const int32_t w = want.Header.width, h = want.Header.height, nh = h / 2;
  const int planes = want.Header.bpp == 24 ? 3 : 1;
  TBytesStream s(Image);
  THWLRowDecoder rows;
  ASSERT_TRUE(rows.Read(&s));
  EXPECT_EQ(s.Position(), s.Size());
  for (int p = 0; p < planes; ++p) {
    const auto table = rows.Table(p);
    ASSERT_EQ(table.size(), size_t(want.Header.depth) + 2);
    EXPECT_EQ(std::memcmp(table.data(), want.T[p].data(), table.size() * sizeof(double)), 0);
  }
  std::vector<std::pair<int, int32_t>> order;
  for (int32_t j = 0; j < nh; ++j)
    for (int p = 0; p < planes; ++p) {
      order.push_back({p, j});
      order.push_back({p, nh + j});
    }
  for (int p = 0; p < planes; ++p)
    for (int32_t y = 2 * nh; y < h; ++y) order.push_back({p, y});
  if (Shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(Seed));
  // The rows given earlier that the decoder still keeps: those near the one
  // just asked for must still hold their values (a decode reads them there).
  const int32_t kept = rows.RowsKept();
  std::vector<std::pair<int32_t, const int16_t*>> live[3];
  auto holds = [&](int p, int32_t y, const int16_t* row) {
    return std::equal(row, row + w, want.Q[p].begin() + ptrdiff_t(y) * w,
                      [](int16_t a, int32_t b) { return a == b; });
  };
  for (const auto& [p, y] : order) {
    const int16_t* row = rows.Row(p, y);
    ASSERT_NE(row, nullptr);
    for (int32_t x = 0; x < w; ++x)
      ASSERT_EQ(row[x], want.Q[p][size_t(y) * w + x]) << "plane " << p << " row " << y << " column " << x;
    std::erase_if(live[p], [&, y = y](const auto& r) { return (r.first - y) % kept == 0; });
    for (const auto& [ky, krow] : live[p]) {
      if (std::abs(ky - y) >= 2 * kept) continue;
      ASSERT_TRUE(holds(p, ky, krow)) << "plane " << p << " kept row " << ky << " after " << y;
    }
    live[p].push_back({y, row});
  }
  std::vector<int32_t> whole[3];
  for (auto& q : whole) q.assign(size_t(w) * h, 777);
  rows.DecodePlanes(whole[0], whole[1], whole[2]);
  for (int p = 0; p < planes; ++p) EXPECT_EQ(whole[p], want.Q[p]) << "plane " << p;
}

// Planes with long stretches of zeros (runs of every length, many crossing
// rows), singles and the largest magnitudes.
std::vector<int32_t> RunnyPlane(size_t n, int Bits, std::mt19937& rng) {
  const int top = (1 << Bits) - 1;
  std::vector<int32_t> q(n, 0);
  for (size_t i = 0; i < n;) {
    const uint32_t r = rng();
    if (r % 3 == 0) {
      i += 1 + (r >> 4) % 300;  // zeros
    } else {
      q[i++] = r % 7 == 0 ? ((r >> 3) & 1 ? top : -top) : int32_t((r >> 4) % (2 * top + 1)) - top;
    }
  }
  return q;
}

Bytes WriteColour(const std::vector<int32_t> (&Q)[3], int W, int H, int Bits) {
  const std::vector<double> table{0.75, 1.5};
  TBytesStream s;
  EXPECT_TRUE(WriteHWLToStream(&s, Q[0], Q[1], Q[2], W, H, 24, 0, table, table, table, Bits, Bits, Bits));
  return s.Bytes();
}

TEST(HWLRows, RowsAreThePlanesAtEdgeSizesAndEveryBitCount) {
  std::mt19937 rng(11);
  const int sizes[][2] = {{2, 2},   {3, 2},  {2, 3},  {3, 3},  {17, 5},
                          {16, 16}, {31, 9}, {64, 7}, {5, 40}, {203, 37}};
  for (TWaveletIsa isa : kIsas) {
    TIsaScope scope(isa);
    for (const auto& size : sizes) {
      for (int bits = 1; bits <= 8; ++bits) {
        SCOPED_TRACE(testing::Message()
                     << size[0] << "x" << size[1] << " bits " << bits << " isa " << int(isa));
        std::vector<int32_t> q[3];
        for (auto& p : q) p = RunnyPlane(size_t(size[0]) * size[1], bits, rng);
        const Bytes image = WriteColour(q, size[0], size[1], bits);
        ExpectRowsMatch(image, false);
        ExpectRowsMatch(image, true, bits);
      }
    }
  }
}

// A run of zeros from the middle of one row to past the middle of the plane,
// one ending exactly at a row's end, and one over several whole rows.
TEST(HWLRows, RunsAcrossRowsAndTheMiddleOfThePlane) {
  const int w = 40, h = 10;
  std::vector<int32_t> q[3];
  for (auto& p : q) p.assign(size_t(w) * h, 3);
  for (int i = 2 * w + 7; i < 6 * w + 5; ++i) q[0][i] = 0;  // rows 2 .. 6, over the middle (row 5)
  for (int i = 3 * w + 20; i < 4 * w; ++i) q[1][i] = 0;     // to the end of row 3
  for (int i = 5 * w; i < 8 * w; ++i) q[2][i] = 0;          // rows 5 .. 7 whole
  for (TWaveletIsa isa : kIsas) {
    TIsaScope scope(isa);
    for (int bits : {2, 5, 8}) {
      SCOPED_TRACE(bits);
      const Bytes image = WriteColour(q, w, h, bits);
      ExpectRowsMatch(image, false);
      ExpectRowsMatch(image, true, 7);
    }
  }
}

Bytes LE(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// A header with any counts and a body of random bytes.
Bytes MalformedImage(std::mt19937& rng) {
  const int w = 2 + int(rng() % 40), h = 2 + int(rng() % 12);
  const uint32_t n = uint32_t(w * h);
  uint32_t s[3], v[3];
  int b[3];
  for (int p = 0; p < 3; ++p) {
    // Mostly the plane's full share of symbols, sometimes far fewer.
    s[p] = rng() % 4 ? n - rng() % (n / 2 + 1) : rng() % (n + 1);
    v[p] = rng() % (n + 1);
    b[p] = 1 + int(rng() % 8);
  }
  Bytes image = Bytes{0x48, 0, 0x57, 0, 0x4C, 0} + LE(w, 2) + LE(h, 2) + Bytes{24, 0} + LE(s[0], 4) +
                LE(s[1], 4) + LE(s[2], 4) + LE(v[0], 4) + LE(v[1], 4) + LE(v[2], 4) +
                Bytes{uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2])};
  for (int p = 0; p < 3; ++p)
    image = image + LE(std::bit_cast<uint64_t>(0.5), 8) + LE(std::bit_cast<uint64_t>(2.0), 8);
  for (int p = 0; p < 3; ++p) {
    const size_t bytes = (s[p] + 3) / 4 + (size_t(v[p]) * b[p] + 7) / 8;
    // Symbols mostly zeros and singles, with runs now and then.
    for (size_t i = 0; i < bytes; ++i) {
      const uint32_t r = rng();
      image.push_back(r % 5 ? uint8_t(r >> 8) & 0xEE : uint8_t(r >> 8));
    }
  }
  return image;
}

// Headers with any counts and bodies of random bytes: planes that end early
// by their symbol or value counts, runs in the last slot, runs reaching the
// last coefficient, values missing. Both readers end them alike.
TEST(HWLRows, MalformedPlanesEndAsTheWholePlaneReaderEndsThem) {
  std::mt19937 rng(5);
  for (TWaveletIsa isa : kIsas) {
    TIsaScope scope(isa);
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(round);
      const Bytes image = MalformedImage(rng);
      ExpectRowsMatch(image, round % 2 == 1, round);
    }
  }
}

// A memory stream over exactly the given bytes in a block of their own (no
// spare bytes after them, so a load past the end shows under ASan); the
// block goes with the stream.
class TExactView : public TCustomMemoryStream {
public:
  explicit TExactView(const Bytes& B) : FBlock(new uint8_t[std::max<size_t>(B.size(), 1)]) {
    std::copy(B.begin(), B.end(), FBlock.get());
    SetPointer(FBlock.get(), int64_t(B.size()));
  }
  int64_t Write(const void*, int64_t) override { return -1; }

private:
  std::unique_ptr<uint8_t[]> FBlock;
};

// A stream that is not a memory stream, over a copy of the given bytes.
class TPlainStream : public TStream {
public:
  explicit TPlainStream(Bytes B) : FBytes(std::move(B)) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = std::clamp<int64_t>(int64_t(FBytes.size()) - FPos, 0, std::max<int64_t>(Count, 0));
    std::memcpy(Buffer, FBytes.data() + FPos, size_t(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPos = Origin == soBeginning ? Offset
           : Origin == soCurrent ? FPos + Offset
                                 : int64_t(FBytes.size()) + Offset;
    return FPos;
  }

private:
  Bytes FBytes;
  int64_t FPos = 0;
};

// The image read where it lies in a memory stream that ends with it, the
// stream's bytes given up (Detach) before any row (Stage 0), after the rows
// of the first halves and a few others (1) or after every row (2), then the
// stream freed: every row, in any order, and the whole planes are still the
// whole-plane reader's. Rows is reused from image to image.
void ExpectInPlaceRowsMatch(THWLRowDecoder& Rows, const Bytes& Image, int Stage, uint32_t Seed) {
  const TWhole want = ReadWhole(Image);
  ASSERT_TRUE(want.Ok);
  const int32_t w = want.Header.width, h = want.Header.height, nh = h / 2;
  const int planes = want.Header.bpp == 24 ? 3 : 1;
  auto view = std::make_unique<TExactView>(Image);
  ASSERT_TRUE(Rows.ReadInPlace(view.get()));
  EXPECT_EQ(view->Position(), view->Size());
  auto expectRow = [&](int p, int32_t y) {
    const int16_t* row = Rows.Row(p, y);
    ASSERT_NE(row, nullptr);
    for (int32_t x = 0; x < w; ++x)
      ASSERT_EQ(row[x], want.Q[p][size_t(y) * w + x]) << "plane " << p << " row " << y << " column " << x;
  };
  if (Stage >= 1) {
    for (int32_t j = 0; j < nh; ++j)
      for (int p = 0; p < planes; ++p) {
        expectRow(p, j);
        if (Stage == 2 || j < nh / 3) expectRow(p, nh + j);
      }
  }
  if (Stage == 2)
    for (int p = 0; p < planes; ++p)
      for (int32_t y = 2 * nh; y < h; ++y) expectRow(p, y);
  Rows.Detach();
  view.reset();
  std::vector<std::pair<int, int32_t>> order;
  for (int p = 0; p < planes; ++p)
    for (int32_t y = 0; y < h; ++y) order.push_back({p, y});
  std::shuffle(order.begin(), order.end(), std::mt19937(Seed));
  for (const auto& [p, y] : order) expectRow(p, y);
  std::vector<int32_t> whole[3];
  for (auto& q : whole) q.assign(size_t(w) * h, 777);
  Rows.DecodePlanes(whole[0], whole[1], whole[2]);
  for (int p = 0; p < planes; ++p) EXPECT_EQ(whole[p], want.Q[p]) << "plane " << p;
}

TEST(HWLRows, ReadInPlaceGivesTheSameRowsAndKeepsNothingOfTheStream) {
  std::mt19937 rng(21);
  const int sizes[][2] = {{2, 2}, {3, 3}, {17, 5}, {31, 9}, {64, 7}, {5, 40}, {203, 37}};
  THWLRowDecoder rows;
  for (TWaveletIsa isa : kIsas) {
    TIsaScope scope(isa);
    for (const auto& size : sizes)
      for (int bits = 1; bits <= 8; ++bits) {
        std::vector<int32_t> q[3];
        for (auto& p : q) p = RunnyPlane(size_t(size[0]) * size[1], bits, rng);
        // Sparse planes too: the last plane's values may be fewer than the
        // 8 bytes a load takes.
        if (bits % 2 == 0)
          for (auto& p : q)
            for (auto& v : p) v = rng() % 97 == 0 ? v : 0;
        const Bytes image = WriteColour(q, size[0], size[1], bits);
        for (int stage = 0; stage < 3; ++stage) {
          SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << " bits " << bits << " isa "
                                          << int(isa) << " stage " << stage);
          ExpectInPlaceRowsMatch(rows, image, stage, uint32_t(bits + stage));
        }
      }
  }
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    ExpectInPlaceRowsMatch(rows, MalformedImage(rng), round % 3, uint32_t(round));
  }
}

// An image in the middle of a memory stream is read where it lies and the
// stream left after it; a stream that is no memory stream is copied. Both
// give the rows of a plain Read.
TEST(HWLRows, ReadInPlaceOfAnyStreamGivesTheRowsOfRead) {
  std::mt19937 rng(8);
  std::vector<int32_t> q[3];
  for (auto& p : q) p = RunnyPlane(40 * 12, 5, rng);
  const Bytes image = WriteColour(q, 40, 12, 5);
  const Bytes framed = Bytes(13, 0xEE) + image + Bytes(5, 0xEE);
  TBytesStream memory(framed);
  TPlainStream plain(framed);
  TBytesStream copied(image);
  THWLRowDecoder a, b, c;
  memory.SetPosition(13);
  plain.SetPosition(13);
  ASSERT_TRUE(a.ReadInPlace(&memory));
  ASSERT_TRUE(b.ReadInPlace(&plain));
  ASSERT_TRUE(c.Read(&copied));
  EXPECT_EQ(memory.Position(), int64_t(13 + image.size()));
  EXPECT_EQ(plain.Position(), int64_t(13 + image.size()));
  for (int p = 0; p < 3; ++p)
    for (int32_t y = 0; y < 12; ++y) {
      const int16_t* want = c.Row(p, y);
      EXPECT_TRUE(std::equal(want, want + 40, a.Row(p, y))) << p << " " << y;
      EXPECT_TRUE(std::equal(want, want + 40, b.Row(p, y))) << p << " " << y;
    }
  a.Detach();
  b.Detach();
}

TEST(HWLRows, ReadInPlaceOfStreamsCutShortReadsAsFalse) {
  std::mt19937 rng(4);
  std::vector<int32_t> q[3];
  for (auto& p : q) p = RunnyPlane(12 * 6, 3, rng);
  const Bytes image = WriteColour(q, 12, 6, 3);
  THWLRowDecoder rows;
  for (size_t cut = 0; cut < image.size(); ++cut) {
    TExactView s(Bytes(image.begin(), image.begin() + cut));
    EXPECT_FALSE(rows.ReadInPlace(&s)) << "cut at " << cut;
    EXPECT_EQ(s.Position(), cut < size_t(HWL_HeaderSize) ? 0 : HWL_HeaderSize) << "cut at " << cut;
    EXPECT_EQ(rows.Row(0, 0), nullptr);
    rows.Detach();
  }
}

TEST(HWLRows, StreamsCutShortReadAsFalse) {
  std::mt19937 rng(3);
  std::vector<int32_t> q[3];
  for (auto& p : q) p = RunnyPlane(12 * 6, 6, rng);
  const Bytes image = WriteColour(q, 12, 6, 6);
  THWLRowDecoder rows;
  for (size_t cut = 0; cut < image.size(); ++cut) {
    TBytesStream s(Bytes(image.begin(), image.begin() + cut));
    EXPECT_FALSE(rows.Read(&s)) << "cut at " << cut;
    EXPECT_EQ(rows.Row(0, 0), nullptr);
  }
  // A refused header: sizes past the limit.
  Bytes big = image;
  big[6] = 0xFF;
  big[7] = 0xFF;
  TBytesStream s(big);
  EXPECT_FALSE(rows.Read(&s));
  EXPECT_EQ(s.Position(), HWL_HeaderSize);
}

// A depth-0 stream cut anywhere shows nothing new, and the quantised planes
// the codec makes afterwards come from the last whole image it decoded.
TEST(HWLRows, CodecKeepsItsLastPictureWhenAStreamIsCut) {
  auto picture = std::make_unique<TBitmap>(33, 21);
  TBitmapData d;
  ASSERT_TRUE(picture->Map(TMapAccess::Write, d));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 33; ++x)
      d.SetPixel(x, y, 0xFF000000u | uint32_t(x * 7) << 16 | uint32_t(y * 11) << 8 | 99);
  picture->Unmap(d);
  TWavelet sender;
  sender.SetSourceImage(picture.get());
  sender.SetDefault();
  sender.SetCompressionQuality(80);
  TBytesStream coded;
  ASSERT_TRUE(sender.WriteHWLToStream(&coded));
  const Bytes image = coded.Bytes();

  TWavelet receiver;
  TBytesStream whole(image);
  ASSERT_TRUE(receiver.ReadHWLFromStream(&whole));
  const auto shown = test::Pixels(receiver.BitmapHWL());
  for (size_t cut : {size_t(39), image.size() / 2, image.size() - 1}) {
    TBytesStream part(Bytes(image.begin(), image.begin() + cut));
    EXPECT_FALSE(receiver.ReadHWLFromStream(&part));
    EXPECT_EQ(test::Pixels(receiver.BitmapHWL()), shown);
  }
  // Made from the kept image only now: the same as right after the decode.
  TWavelet reference;
  TBytesStream again(image);
  ASSERT_TRUE(reference.ReadHWLFromStream(&again));
  reference.copyBitmap();
  receiver.copyBitmap();
  EXPECT_EQ(test::Pixels(receiver.BitmapHWL()), test::Pixels(reference.BitmapHWL()));
}

// A frame of W x H (even sides: coded at depth 0) as a sender codes it.
Bytes SenderFrame(int W, int H, uint32_t Seed) {
  auto picture = std::make_unique<TBitmap>(W, H);
  TBitmapData d;
  EXPECT_TRUE(picture->Map(TMapAccess::Write, d));
  std::mt19937 rng(Seed);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      d.SetPixel(x, y,
                 0xFF000000u | uint32_t(x * 5 + rng() % 9) << 16 | uint32_t(y * 3 + rng() % 5) << 8 |
                     uint32_t((x ^ y) & 0xFF));
  picture->Unmap(d);
  TWavelet sender;
  sender.SetSourceImage(picture.get());
  sender.SetDefault();
  sender.SetCompressionQuality(70);
  TBytesStream coded;
  EXPECT_TRUE(sender.WriteHWLToStream(&coded));
  return coded.Bytes();
}

// One codec decoding frames of changing sizes from memory streams (read in
// place; each stream freed right after its decode) shows what one decoding
// them from streams that are no memory streams shows, and what a fresh codec
// shows; so are the planes made afterwards from the last frame.
TEST(HWLRows, CodecShowsTheSameFromMemoryAndOtherStreamsAcrossSizes) {
  const int sizes[][2] = {{96, 54}, {200, 120}, {40, 30}, {96, 54}, {2, 2}, {200, 120}};
  TWavelet fromMemory, fromOther;
  uint32_t seed = 1;
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
    const Bytes image = SenderFrame(size[0], size[1], seed++);
    TWavelet fresh;
    TBytesStream reference(image);
    ASSERT_TRUE(fresh.ReadHWLFromStream(&reference));
    const auto want = test::Pixels(fresh.BitmapHWL());
    {
      // Framed by other bytes, ending with the image, in a block of its own.
      const Bytes framed = Bytes(7, 0x5A) + image;
      auto memory = std::make_unique<TExactView>(framed);
      memory->SetPosition(7);
      ASSERT_TRUE(fromMemory.ReadHWLFromStream(memory.get()));
      EXPECT_EQ(memory->Position(), memory->Size());
    }
    TPlainStream other(image);
    ASSERT_TRUE(fromOther.ReadHWLFromStream(&other));
    EXPECT_EQ(test::Pixels(fromMemory.BitmapHWL()), want);
    EXPECT_EQ(test::Pixels(fromOther.BitmapHWL()), want);
  }
  // The planes are made now, long after the last stream went.
  fromMemory.copyBitmap();
  fromOther.copyBitmap();
  EXPECT_EQ(test::Pixels(fromMemory.BitmapHWL()), test::Pixels(fromOther.BitmapHWL()));
  TWavelet fresh;
  TBytesStream last(SenderFrame(200, 120, seed - 1));
  ASSERT_TRUE(fresh.ReadHWLFromStream(&last));
  fresh.copyBitmap();
  EXPECT_EQ(test::Pixels(fromMemory.BitmapHWL()), test::Pixels(fresh.BitmapHWL()));
}

// A memory stream cut anywhere reads as False and shows nothing new.
TEST(HWLRows, CodecReadsMemoryStreamsCutAnywhereAsFalse) {
  const Bytes image = SenderFrame(20, 14, 9);
  TWavelet receiver;
  TBytesStream whole(image);
  ASSERT_TRUE(receiver.ReadHWLFromStream(&whole));
  const auto shown = test::Pixels(receiver.BitmapHWL());
  for (size_t cut = 0; cut < image.size(); ++cut) {
    TExactView part(Bytes(image.begin(), image.begin() + cut));
    EXPECT_FALSE(receiver.ReadHWLFromStream(&part)) << "cut at " << cut;
  }
  EXPECT_EQ(test::Pixels(receiver.BitmapHWL()), shown);
  receiver.copyBitmap();
  EXPECT_EQ(test::Pixels(receiver.BitmapHWL()), shown);
}

}  // namespace
}  // namespace kelvora
