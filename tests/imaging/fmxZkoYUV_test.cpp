/*
 * Checks the conversion of planar, semi-planar and packed YUV frames to 32-bit pixels against an
 * integer model of the colour formula. The model rebuilds a pixel from its Y, U and V, while a
 * second helper gives the byte positions those three come from in a given layout. Exhaustive
 * frames cover the formula, random frames cover the addressing, and small hand-written frames pin
 * single cases. The remaining tests fix the stated source sizes and the refusals of the
 * length-checked calls.
 */
#include "imaging/fmxZkoYUV.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace kelvora {
namespace {

// The colour formula evaluated exactly: every coefficient is a decimal, so
// n / 10000 with integer n, rounded half to even, then clamped.
int64_t RoundHalfEven(int64_t n, int64_t d) {
  // Division truncates toward zero, so a negative remainder is moved up by d and q down by one,
  // giving the floor and a remainder in [0, d). For n = -25, d = 10: q = -2, r = -5 becomes q =
  // -3, r = 5, a tie with q odd, so the result is -2. d must be positive.
  int64_t q = n / d, r = n % d;
  if (r < 0) q -= 1, r += d;
  if (2 * r > d || (2 * r == d && (q & 1))) ++q;
  return q;
}
uint32_t Clamp(int64_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
uint32_t Reference(int y, int u, int v) {
  // Everything is scaled by 10000 so that no floating point enters the expected value. Y = 16, U =
  // 200 gives blue 160000 + 17790 * 72 = 1440880, which rounds to 144.
  const int64_t du = u - 128, dv = v - 128;
  const uint32_t r = Clamp(RoundHalfEven(10000 * y + 14075 * dv, 10000));
  const uint32_t g = Clamp(RoundHalfEven(10000 * y - 3455 * du - 7169 * dv, 10000));
  const uint32_t b = Clamp(RoundHalfEven(10000 * y + 17790 * du, 10000));
  return 0xFF000000u | r << 16 | g << 8 | b;
}

TEST(YUV, FormulaIsExactForEveryYUV) {
  // Through a real conversion: YUY2 frames of 512 x 128 hold every (Y, U) pair
  // once for one V (group k has U = k, row y holds Y = 2y and 2y + 1).
  const int w = 512, h = 128;
  std::vector<Byte> src(static_cast<size_t>(2 * w * h));
  std::vector<Cardinal> dst(static_cast<size_t>(w * h));
  // Mismatches are counted, not asserted one by one: 256 frames of 65536 pixels would otherwise
  // let one wrong coefficient report millions of failures.
  int64_t mismatches = 0;
  for (int v = 0; v < 256; ++v) {
    for (int y = 0; y < h; ++y)
      for (int k = 0; k < 256; ++k) {
        // A row is 2 * w = 1024 bytes and a group of four bytes serves pixels 2k and 2k + 1. Row
        // 3, group 5 starts at 3072 + 20 = 3092 and holds Y = 6 and 7.
        Byte* g = &src[static_cast<size_t>(2 * w * y + 4 * k)];
        g[0] = static_cast<Byte>(2 * y);
        g[1] = static_cast<Byte>(k);
        g[2] = static_cast<Byte>(2 * y + 1);
        g[3] = static_cast<Byte>(v);
      }
    YUY2ToRGB(src.data(), dst.data(), w, h);
    for (int y = 0; y < h; ++y)
      for (int k = 0; k < 256; ++k)
        for (int i = 0; i < 2; ++i)
          if (dst[static_cast<size_t>(y * w + 2 * k + i)] != Reference(2 * y + i, k, v)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(YUV, FormulaIsExactForEveryYUVThroughPlanarFrames) {
  // The planar path computes its chroma its own way: I420 frames of 512 x 512
  // hold every (U, V) pair once (pair column k has U = k, pair row m has
  // V = m); 64 frames give each pair's four pixels every Y.
  const int w = 512, h = 512;
  std::vector<Byte> src(static_cast<size_t>(KoxYUVSourceSize(koyuvI420, w, h)));
  std::vector<Cardinal> dst(static_cast<size_t>(w * h));
  // U follows the 262144 Y bytes and V follows the 65536 U bytes. Both are filled once, because
  // the frames below change only Y.
  Byte* u = src.data() + w * h;
  Byte* v = u + w * h / 4;
  for (int m = 0; m < h / 2; ++m)
    for (int k = 0; k < w / 2; ++k) {
      u[m * (w / 2) + k] = static_cast<Byte>(k);
      v[m * (w / 2) + k] = static_cast<Byte>(m);
    }
  int64_t mismatches = 0;
  for (int f = 0; f < 64; ++f) {
    // Each 2 x 2 block gets four consecutive Y values that share one chroma pair: frame 0 gives 0
    // to 3, frame 63 gives 252 to 255.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        src[static_cast<size_t>(y * w + x)] = static_cast<Byte>(4 * f + 2 * (y % 2) + x % 2);
    I420ToRGB(src.data(), dst.data(), w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (dst[static_cast<size_t>(y * w + x)] !=
            Reference(src[static_cast<size_t>(y * w + x)], x / 2, y / 2))
          ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(YUV, FormulaVectors) {
  // With U = V = 128 the chroma terms vanish and all three channels equal Y.
  EXPECT_EQ(KoxYUVToPixel(16, 128, 128), 0xFF101010u);
  EXPECT_EQ(KoxYUVToPixel(255, 128, 128), 0xFFFFFFFFu);
  // R = round(178.7525) = 179, G = round(-91.0463) clamped to 0, B = 0.
  EXPECT_EQ(KoxYUVToPixel(0, 128, 255), 0xFFB30000u);
  // Green ties exactly (Y - 0.3455 * 82 - 0.7169 * 10 = Y - 35.5): to even.
  EXPECT_EQ((KoxYUVToPixel(100, 210, 138) >> 8) & 0xFF, 64u);  // 64.5 -> 64
  // It takes both ties to pin the rule: rounding halves up would turn 64.5 into 65, and rounding
  // them down would turn 65.5 into 65.
  EXPECT_EQ((KoxYUVToPixel(101, 210, 138) >> 8) & 0xFF, 66u);  // 65.5 -> 66
}

TEST(YUV, I420TwoByTwoSharesOneUV) {
  const Byte src[6] = {10, 60, 110, 160, 90, 200};
  Cardinal px[4] = {};
  ASSERT_TRUE(I420ToRGB(src, sizeof src, px, 2, 2));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(px[i], Reference(src[i], 90, 200)) << i;
}

TEST(YUV, NV12FourByTwoTakesPairsFromBytes8To11) {
  // Eight Y bytes, then one chroma row with the pairs (20, 230) and (240, 10), each shared by a 2
  // x 2 block.
  const Byte src[12] = {50, 60, 70, 80, 90, 100, 110, 120, 20, 230, 240, 10};
  Cardinal px[8] = {};
  ASSERT_TRUE(NV12ToRGB(src, sizeof src, px, 4, 2));
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 2; ++y) {
      const Byte u = x < 2 ? 20 : 240, v = x < 2 ? 230 : 10;
      EXPECT_EQ(px[y * 4 + x], Reference(src[y * 4 + x], u, v)) << x << "," << y;
    }
}

TEST(YUV, YUY2TwoByOneDiffersOnlyInY) {
  const Byte src[4] = {40, 100, 200, 150};
  Cardinal px[2] = {};
  YUY2ToRGB(src, px, 2, 1);
  EXPECT_EQ(px[0], Reference(40, 100, 150));
  EXPECT_EQ(px[1], Reference(200, 100, 150));
}

// Where each layout finds Y, U and V of pixel (x, y), as a table of the
// layouts' definitions.
std::tuple<int64_t, int64_t, int64_t> Where(TKoYUVLayout l, int64_t W, int64_t H, int64_t x, int64_t y) {
  // Odd widths make the truncations matter. p420 steps by W / 2 per chroma row, but p422 halves y
  // * W as a whole: for W = 5, rows 0, 1, 2 start at 0, 2, 5, not 0, 2, 4.
  const int64_t a = W * H, p420 = (y / 2) * (W / 2) + x / 2, p422 = (y * W) / 2 + x / 2;
  const int64_t s420 = a + (y / 2) * W + 2 * (x / 2), s422 = a + y * W + 2 * (x / 2);
  // The packed row stride is 2 * W even when W is odd, so W = 5 has 10 bytes per row of which the
  // two whole groups use 8.
  const int64_t g = 2 * W * y + 4 * (x / 2), odd = x % 2;
  switch (l) {
    case koyuvI420:
      return {y * W + x, a + p420, a + a / 4 + p420};
    case koyuvYV12:
      return {y * W + x, a + a / 4 + p420, a + p420};
    case koyuvYV16:
      return {y * W + x, a + p422, a + a / 2 + p422};
    case koyuvNV12:
      return {y * W + x, s420, s420 + 1};
    case koyuvNV21:
      return {y * W + x, s420 + 1, s420};
    case koyuvNV16:
      return {y * W + x, s422, s422 + 1};
    case koyuvNV61:
      return {y * W + x, s422 + 1, s422};
    case koyuvYUY2:
      return {g + 2 * odd, g + 1, g + 3};
    case koyuvUYVY:
      return {g + 1 + 2 * odd, g, g + 2};
    case koyuvYVYU:
      return {g + 2 * odd, g + 3, g + 1};
    case koyuvVYUY:
      return {g + 1 + 2 * odd, g + 2, g};
  }
  return {};
}

// Relies on the enumerators' order: the packed layouts must come last, starting with koyuvYUY2.
bool IsPacked(TKoYUVLayout l) { return l >= koyuvYUY2; }

TEST(YUV, EveryLayoutReadsWhereItsDefinitionSays) {
  using Fn = void (*)(const Byte*, Cardinal*, Integer, Integer);
  const std::tuple<TKoYUVLayout, Fn> layouts[] = {
      {koyuvI420, I420ToRGB}, {koyuvYV12, YV12ToRGB}, {koyuvYV16, YV16ToRGB}, {koyuvNV12, NV12ToRGB},
      {koyuvNV21, NV21ToRGB}, {koyuvNV16, NV16ToRGB}, {koyuvNV61, NV61ToRGB}, {koyuvYUY2, YUY2ToRGB},
      {koyuvUYVY, UYVYToRGB}, {koyuvYVYU, YVYUToRGB}, {koyuvVYUY, VYUYToRGB},
  };
  // Odd widths and heights, a single row and a single column exercise the truncated chroma
  // positions and the lone packed column.
  const std::pair<int, int> sizes[] = {{2, 2}, {6, 4}, {16, 10}, {5, 3}, {7, 1}, {1, 5}, {1030, 4}, {533, 3}};
  std::mt19937 rng(7);
  for (const auto& [layout, fn] : layouts)
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(layout) << " " << w << "x" << h);
      // Exactly the bytes the layout needs: a read beyond them is caught by
      // the address sanitizer.
      std::vector<Byte> src(static_cast<size_t>(KoxYUVSourceSize(layout, w, h)));
      for (auto& b : src) b = static_cast<Byte>(rng());
      // The fill has alpha 0x12 while converted pixels have 0xFF, so an untouched pixel can't pass
      // for a converted one.
      std::vector<Cardinal> px(static_cast<size_t>(w * h), 0x12345678u);
      fn(src.data(), px.data(), w, h);
      int64_t highest = -1;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const Cardinal got = px[static_cast<size_t>(y * w + x)];
          if (IsPacked(layout) && w % 2 == 1 && x == w - 1) {
            EXPECT_EQ(got, 0x12345678u) << "a lone last column has no group and is left as it is";
            continue;
          }
          const auto [iy, iu, iv] = Where(layout, w, h, x, y);
          highest = std::max({highest, iy, iu, iv});
          ASSERT_EQ(got, Reference(src[iy], src[iu], src[iv])) << x << "," << y;
        }
      // For a packed frame one pixel wide nothing is compared and highest stays -1, so there is no
      // extent to check. At 5 x 3, packed, the last byte read is 20 + 4 + 3 = 27, so the size must
      // be 28, not 30.
      if (!IsPacked(layout) || w > 1) {
        EXPECT_EQ(highest + 1, static_cast<int64_t>(src.size())) << "the stated size is what is read";
      }
    }
}

TEST(YUV, EvenSizesNeedTheUsualFrameSizes) {
  EXPECT_EQ(KoxYUVSourceSize(koyuvI420, 1920, 1080), 1920 * 1080 * 3 / 2);
  EXPECT_EQ(KoxYUVSourceSize(koyuvNV21, 640, 480), 640 * 480 * 3 / 2);
  EXPECT_EQ(KoxYUVSourceSize(koyuvYV16, 640, 480), 640 * 480 * 2);
  EXPECT_EQ(KoxYUVSourceSize(koyuvNV61, 640, 480), 640 * 480 * 2);
  EXPECT_EQ(KoxYUVSourceSize(koyuvUYVY, 640, 480), 640 * 480 * 2);
  // An empty or negative dimension needs no bytes.
  EXPECT_EQ(KoxYUVSourceSize(koyuvI420, 0, 480), 0);
  EXPECT_EQ(KoxYUVSourceSize(koyuvI420, 640, -480), 0);
}

TEST(YUV, CheckedFormRefusesShortSourcesAndBadSizes) {
  const int w = 8, h = 4;
  // 48 bytes, enough for 4:2:0 at 8 x 4 but short of the 64 that a packed layout needs, so the
  // same buffer serves both outcomes.
  const int64_t need = w * h * 3 / 2;
  std::vector<Byte> src(static_cast<size_t>(need), 128);
  std::vector<Cardinal> px(static_cast<size_t>(w * h), 7);
  EXPECT_FALSE(I420ToRGB(src.data(), need - 1, px.data(), w, h));
  EXPECT_FALSE(NV12ToRGB(src.data(), need, px.data(), w, 0));
  EXPECT_FALSE(NV12ToRGB(src.data(), need, px.data(), -w, h));
  EXPECT_FALSE(YUY2ToRGB(src.data(), need, px.data(), w, h));  // packed needs 2 W H
  EXPECT_FALSE(KoxYUVToRGB(koyuvI420, nullptr, need, px.data(), w, h));
  for (Cardinal p : px) ASSERT_EQ(p, 7u) << "a refused frame writes nothing";
  EXPECT_TRUE(I420ToRGB(src.data(), need, px.data(), w, h));
  for (Cardinal p : px) ASSERT_EQ(p, 0xFF808080u);
}

}  // namespace
}  // namespace kelvora
