// The two-sweep depth-0 encode against the plane-by-plane routines it
// replaces (colour transform, thresholding, quantisation), bit for bit, on
// sizes that exercise the vector blocks, their tails and odd edges.
#include "imaging/fmxZkoWaveletEncode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "imaging/fmxZkoWavelet.h"
#include "imaging/fmxZkoWaveletTransform.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

struct TCase {
  int W, H;
  double Eps;
  int32_t Bits[3];
  int Kind;  // 0 noise, 1 smooth with flat areas, 2 constant, 3 extremes only (0 and 255)
};

std::vector<uint32_t> Pixels(const TCase& c, int pitch, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> px(static_cast<size_t>(pitch) * c.H, 0xDEADBEEFu);
  for (int y = 0; y < c.H; ++y) {
    for (int x = 0; x < c.W; ++x) {
      uint32_t r, g, b;
      switch (c.Kind) {
        case 0:
          r = rng() & 0xFF, g = rng() & 0xFF, b = rng() & 0xFF;
          break;
        case 1:
          r = (x / 5) * 7 & 0xFF, g = 80 + ((x + y) / 9 % 3) * 40, b = (y * 3 + (rng() % 3)) & 0xFF;
          break;
        case 2:
          r = 17, g = 200, b = 99;
          break;
        default:
          r = rng() & 1 ? 255 : 0, g = rng() & 1 ? 255 : 0, b = rng() & 1 ? 255 : 0;
          break;
      }
      // The alpha byte is noise: the coder never reads it.
      px[static_cast<size_t>(y) * pitch + x] = (rng() & 0xFF000000u) | r << 16 | g << 8 | b;
    }
  }
  return px;
}

// The codec's plain depth-0 path from the same pixels.
void Reference(const std::vector<uint32_t>& px, int pitch, const TCase& c, std::vector<int32_t> (&q)[3],
               double (&tables)[3][18]) {
  const size_t n = static_cast<size_t>(c.W) * c.H;
  std::vector<double> rgb[3], yuv[3];
  for (int p = 0; p < 3; ++p) {
    rgb[p].resize(n);
    yuv[p].resize(n);
    q[p].assign(n, 0);
  }
  for (int y = 0; y < c.H; ++y)
    for (int x = 0; x < c.W; ++x) {
      const uint32_t v = px[static_cast<size_t>(y) * pitch + x];
      const size_t i = static_cast<size_t>(y) * c.W + x;
      rgb[0][i] = (v >> 16) & 0xFF;
      rgb[1][i] = (v >> 8) & 0xFF;
      rgb[2][i] = v & 0xFF;
    }
  WaveletRGB(rgb[0].data(), rgb[1].data(), rgb[2].data(), yuv[0].data(), yuv[1].data(), yuv[2].data(), c.W,
             c.H, c.W, c.H, 0);
  for (int p = 0; p < 3; ++p) WaveletZeroOutGS(yuv[p].data(), c.Eps, static_cast<uint8_t>(p), c.W, c.H, 0);
  WaveletQuantRGB(yuv[0].data(), yuv[1].data(), yuv[2].data(), q[0].data(), q[1].data(), q[2].data(), c.W,
                  c.H, 0, tables[0], tables[1], tables[2], c.Bits[0], c.Bits[1], c.Bits[2]);
}

TEST(WaveletEncodePixels, MatchesThePlanePathBitForBit) {
  const TCase cases[] = {
      {2, 2, 0, {8, 8, 8}, 0},     {3, 2, 6, {6, 6, 6}, 0},     {2, 3, 6, {6, 6, 6}, 0},
      {5, 7, 25, {3, 1, 8}, 0},    {9, 9, 6, {6, 6, 6}, 1},     {17, 4, 6, {6, 6, 6}, 0},
      {16, 16, 0, {8, 8, 8}, 1},   {31, 33, 12, {4, 5, 6}, 0},  {64, 3, 6, {6, 6, 6}, 1},
      {97, 41, 6, {6, 6, 6}, 1},   {130, 66, 20, {2, 7, 7}, 0}, {33, 5, 6, {6, 6, 6}, 2},
      {40, 12, 6, {6, 6, 6}, 3},   {257, 19, 0, {1, 1, 1}, 1},  {18, 129, 6, {6, 6, 6}, 0},
      {200, 150, 6, {6, 6, 6}, 1}, {2, 61, 6, {6, 6, 6}, 0},    {61, 2, 6, {8, 8, 8}, 1},
  };
  unsigned seed = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " eps " << c.Eps << " kind " << c.Kind);
    const int pitch = c.W + static_cast<int>(seed % 3);  // rows apart by more than a row, sometimes
    const auto px = Pixels(c, pitch, seed++);
    std::vector<int32_t> want[3];
    double wantTables[3][18] = {};
    Reference(px, pitch, c, want, wantTables);

    const size_t n = static_cast<size_t>(c.W) * c.H;
    std::vector<int32_t> got[3];
    std::vector<uint64_t> masks[3];
    double gotTables[3][18] = {};
    uint64_t* maskPtrs[3];
    for (int p = 0; p < 3; ++p) {
      got[p].assign(n, 0x7777);
      masks[p].assign(WaveletZeroMaskWords(n), ~uint64_t{0});
      maskPtrs[p] = masks[p].data();
    }
    WaveletEncodePixels(reinterpret_cast<const uint8_t*>(px.data()), pitch * 4, got[0].data(), got[1].data(),
                        got[2].data(), c.W, c.H, c.Eps, c.Bits, gotTables[0], gotTables[1], gotTables[2],
                        maskPtrs);
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(p);
      EXPECT_EQ(std::memcmp(wantTables[p], gotTables[p], 2 * sizeof(double)), 0)
          << wantTables[p][0] << " " << gotTables[p][0] << " / " << wantTables[p][1] << " "
          << gotTables[p][1];
      ASSERT_EQ(got[p], want[p]);
      std::vector<uint64_t> bits(WaveletZeroMaskWords(n), 0);
      for (size_t i = 0; i < n; ++i) bits[i / 64] |= static_cast<uint64_t>(want[p][i] == 0) << (i % 64);
      EXPECT_EQ(masks[p], bits);
    }
    // Without masks, and in the four-lane form whatever the processor, the
    // planes are the same.
    for (bool plain : {false, true}) {
      std::vector<int32_t> again(n), u(n), v(n);
      double t[3][18] = {};
      WaveletEncodePixels(reinterpret_cast<const uint8_t*>(px.data()), pitch * 4, again.data(), u.data(),
                          v.data(), c.W, c.H, c.Eps, c.Bits, t[0], t[1], t[2], nullptr, plain);
      EXPECT_EQ(again, want[0]) << plain;
      EXPECT_EQ(u, want[1]) << plain;
      EXPECT_EQ(v, want[2]) << plain;
      for (int p = 0; p < 3; ++p) EXPECT_EQ(std::memcmp(wantTables[p], t[p], 2 * sizeof(double)), 0) << plain;
    }
  }
}

std::unique_ptr<TBitmap> Picture(int w, int h, unsigned seed) {
  auto bmp = std::make_unique<TBitmap>(w, h);
  TBitmapData d;
  EXPECT_TRUE(bmp->Map(TMapAccess::Write, d));
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) d.SetPixel(x, y, 0xFF000000u | (rng() & 0xFFFFFF));
  bmp->Unmap(d);
  return bmp;
}

std::vector<uint8_t> Encode(TWavelet& codec, TBitmap* image) {
  if (image) codec.SetSourceImage(image);
  codec.SetDefault();
  codec.SetCompressionQuality(70);
  TBytesStream s;
  EXPECT_TRUE(codec.WriteHWLToStream(&s));
  return s.Bytes();
}

std::vector<uint32_t> Shown(TWavelet& codec) {
  codec.ReCalcHWL();
  codec.copyBitmap();
  return test::Pixels(codec.BitmapHWL());
}

// The pixels last coded stay the source of a later ReCalcHWL however the
// source bitmap changes after the write (depth 0: even sides).
TEST(WaveletEncodePixels, CodedPixelsOutliveChangesOfTheSourceBitmap) {
  auto a = Picture(40, 20, 1), b = Picture(40, 20, 2), c = Picture(30, 16, 3), huge = Picture(3000, 4, 4);
  TWavelet plain;
  Encode(plain, b.get());
  const auto shownB = Shown(plain);

  // New images set after the write, one after another (the two bitmaps swap
  // places each time).
  TWavelet codec;
  Encode(codec, a.get());
  Encode(codec, b.get());
  codec.SetSourceImage(c.get());
  codec.SetSourceImage(a.get());
  EXPECT_EQ(Shown(codec), shownB);

  // An image too large to code.
  Encode(codec, b.get());
  codec.SetSourceImage(huge.get());
  EXPECT_EQ(Shown(codec), shownB);
  codec.SetSourceImage(nullptr);
  EXPECT_EQ(Shown(codec), shownB);

  // A decode of the same size into the same codec leaves the source bitmap
  // as it was: the next write codes it again.
  const auto streamB = Encode(codec, b.get());
  const auto streamA = Encode(plain, a.get());
  TBytesStream in(streamA);
  ASSERT_TRUE(codec.ReadHWLFromStream(&in));
  EXPECT_EQ(Encode(codec, nullptr), streamB);
}

}  // namespace
}  // namespace kelvora
