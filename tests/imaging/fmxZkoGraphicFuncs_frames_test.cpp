// Frame routines: quarter and half turns, the affine transform, the lens
// correction, brightness and contrast, and the framework bitmap rotation.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoGraphicFuncs.h"

namespace kelvora {
namespace {

// A W x H frame whose pixels are all different: colour from the position,
// alpha from the index (so that the alpha rule of the turns shows).
void Number(TKoxBitmap& b) {
  const Integer W = b.Width(), H = b.Height();
  for (Integer y = 0; y < H; ++y)
    for (Integer x = 0; x < W; ++x) {
      const uint32_t i = uint32_t(y * W + x);
      b.Data[i] = (i * 7 % 256) << 24 | uint32_t(y) << 12 | uint32_t(x);
    }
  b.ModifiedData = false;
}

uint32_t At(const TKoxCustomBitmap& b, Integer x, Integer y) { return b.Data[size_t(y * b.Width() + x)]; }

TEST(RotateImg, QuarterTurnOfAStripPutsTheLeftPixelOnTop) {
  TKoxBitmap b(2, 1);
  b.Data = {0xFF000001, 0xFF000002};
  RotateImg(&b, kor90);
  ASSERT_EQ(b.Width(), 1);
  ASSERT_EQ(b.Height(), 2);
  EXPECT_EQ(b.Data[0], 0xFF000001u);
  EXPECT_EQ(b.Data[1], 0xFF000002u);
  EXPECT_TRUE(b.ModifiedData);
}

TEST(RotateImg, EveryTurnMapsPixelsAsDefined) {
  struct TCase {
    TKoRotation Rotation;
    bool Swaps;
    // The old pixel that new pixel (x, y) takes, for an old W x H frame.
    void (*Source)(Integer W, Integer H, Integer x, Integer y, Integer& sx, Integer& sy);
  };
  const TCase cases[] = {
      {kor90, true,
       [](Integer, Integer H, Integer x, Integer y, Integer& sx, Integer& sy) { sx = y, sy = H - 1 - x; }},
      {kor270, true,
       [](Integer W, Integer, Integer x, Integer y, Integer& sx, Integer& sy) { sx = W - 1 - y, sy = x; }},
      {kor180, false,
       [](Integer W, Integer H, Integer x, Integer y, Integer& sx, Integer& sy) {
         sx = W - 1 - x, sy = H - 1 - y;
       }},
      {korNone, false,
       [](Integer, Integer, Integer x, Integer y, Integer& sx, Integer& sy) { sx = x, sy = y; }},
  };
  // Sizes across the tile edges, odd and even, and single rows and columns.
  const std::pair<Integer, Integer> sizes[] = {{3, 2}, {1, 5}, {7, 1}, {130, 67}, {64, 64}, {65, 129}};
  for (const TCase& c : cases)
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(testing::Message() << "rotation " << int(c.Rotation) << " on " << w << "x" << h);
      TKoxBitmap old(w, h);
      Number(old);
      TKoxBitmap b(w, h);
      Number(b);
      RotateImg(&b, c.Rotation);
      ASSERT_EQ(b.Width(), c.Swaps ? h : w);
      ASSERT_EQ(b.Height(), c.Swaps ? w : h);
      for (Integer y = 0; y < b.Height(); ++y)
        for (Integer x = 0; x < b.Width(); ++x) {
          Integer sx, sy;
          c.Source(w, h, x, y, sx, sy);
          const size_t i = size_t(y * b.Width() + x);
          // Colour from the source pixel, alpha from what was at this index.
          const uint32_t want = (old.Data[i] & 0xFF000000u) | (At(old, sx, sy) & 0x00FFFFFFu);
          ASSERT_EQ(b.Data[i], want) << x << "," << y;
        }
    }
}

TEST(RotateImg, TurnsUndoEachOther) {
  TKoxBitmap b(33, 17);
  Number(b);
  for (uint32_t& p : b.Data) p |= 0xFF000000u;
  const TKoxPixels original = b.Data;
  RotateImg(&b, kor90);
  RotateImg(&b, kor270);
  EXPECT_EQ(b.Data, original);
  RotateImg(&b, kor180);
  RotateImg(&b, kor180);
  EXPECT_EQ(b.Data, original);
  for (int i = 0; i < 4; ++i) Rotate90A(&b);
  EXPECT_EQ(b.Width(), 33);
  EXPECT_EQ(b.Data, original);
}

TEST(RotateImg, EmptyOrMissingBitmapIsLeftAlone) {
  TKoxBitmap empty;
  RotateImg(&empty, kor90);
  EXPECT_TRUE(empty.IsEmpty());
  RotateImg(nullptr, kor270);
}

TEST(TransformBitmap, SendsEachPixelToItsRoundedImage) {
  TKoxBitmap old(6, 4);
  Number(old);
  struct TCase {
    const char* Name;
    XFORM T;
    // Expected pixel at (x, y): the source position, or none (-1) for 0.
    std::pair<Integer, Integer> (*From)(Integer x, Integer y);
  };
  const TCase cases[] = {
      {"identity", XFORM{},
       [](Integer x, Integer y) {
         return std::pair{x, y};
       }},
      {"one right, one down", XFORM{1, 0, 0, 1, 1, 1},
       [](Integer x, Integer y) {
         return x < 1 || y < 1 ? std::pair{-1, -1} : std::pair{x - 1, y - 1};
       }},
      {"mirror", XFORM{-1, 0, 0, 1, 5, 0},
       [](Integer x, Integer y) {
         return std::pair{5 - x, y};
       }},
      // Halving: 0.5 x rounds half to even, so x = 0, 1 go to 0, x = 2, 3 to 1
      // and 2, x = 4, 5 to 2: the later source wins where two land.
      {"halve", XFORM{0.5f, 0, 0, 1, 0, 0},
       [](Integer x, Integer y) {
         const Integer src[6] = {1, 2, 5, -1, -1, -1};
         return src[x] < 0 ? std::pair{-1, -1} : std::pair{src[x], y};
       }},
  };
  for (const TCase& c : cases) {
    TKoxBitmap b(6, 4);
    Number(b);
    TransformBitmap(&b, c.T);
    for (Integer y = 0; y < 4; ++y)
      for (Integer x = 0; x < 6; ++x) {
        const auto [sx, sy] = c.From(x, y);
        EXPECT_EQ(At(b, x, y), sx < 0 ? 0u : At(old, sx, sy)) << c.Name << " at " << x << "," << y;
      }
  }
}

TEST(TransformBitmap, NonFiniteTransformLeavesOnlyTheBlankFrame) {
  TKoxBitmap b(4, 3);
  Number(b);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  TransformBitmap(&b, XFORM{nan, 0, 0, 1, 0, 0});
  for (uint32_t p : b.Data) EXPECT_EQ(p, 0u);
  Number(b);
  TransformBitmap(&b, XFORM{inf, 0, 0, 1, 0, 0});
  for (uint32_t p : b.Data) EXPECT_EQ(p, 0u);  // inf, and inf * 0, are no position
}

TEST(CorrectDistortion, CoefficientsMapRadiiAsDefined) {
  TKoxBitmap old(5, 5);
  Number(old);
  // A = B = C = 0: the polynomial is K = D, so f = 1 / D everywhere.
  {
    TKoxBitmap b(5, 5);
    Number(b);
    CorrectDistortion(&b, 0, 0, 0, 1);
    EXPECT_EQ(b.Data, old.Data) << "f = 1 is the identity";
  }
  {
    // f = 1/2: every pixel takes the one half way to the centre, rounded
    // half to even: x = 1 -> 1.5 -> 2 and x = 3 -> 2.5 -> 2.
    TKoxBitmap b(5, 5);
    Number(b);
    CorrectDistortion(&b, 0, 0, 0, 2);
    const Integer half[5] = {1, 2, 2, 2, 3};
    for (Integer y = 0; y < 5; ++y)
      for (Integer x = 0; x < 5; ++x) ASSERT_EQ(At(b, x, y), At(old, half[x], half[y])) << x << "," << y;
  }
  {
    // f = 2: sources twice as far out; those outside leave the pixel as is.
    TKoxBitmap b(5, 5);
    Number(b);
    CorrectDistortion(&b, 0, 0, 0, 0.5);
    EXPECT_EQ(At(b, 1, 2), At(old, 0, 2));
    EXPECT_EQ(At(b, 3, 3), At(old, 4, 4));
    EXPECT_EQ(At(b, 0, 2), At(old, 0, 2));
    EXPECT_EQ(At(b, 4, 4), At(old, 4, 4));
  }
  {
    // K = D - (A - B - C): with C = 1 and D = 0, K = 1 and the polynomial is
    // r + 1, so the corner (r = sqrt 2 * 2 / 2.5) reads from r / (r + 1).
    TKoxBitmap b(5, 5);
    Number(b);
    CorrectDistortion(&b, 0, 0, 1, 0);
    const double r = std::sqrt(2.0) * 2 / 2.5, f = 1 / (r + 1);
    const Integer s = Integer(std::nearbyint(-2 * f + 2));
    EXPECT_EQ(At(b, 0, 0), At(old, s, s));
  }
}

TEST(CorrectDistortion, ZeroOfThePolynomialLeavesPixelsUnchanged) {
  // A = B = C = D = 0: the polynomial is 0 at every radius.
  TKoxBitmap b(6, 5);
  Number(b);
  const TKoxPixels before = b.Data;
  CorrectDistortion(&b, 0, 0, 0, 0);
  EXPECT_EQ(b.Data, before);
  // NaN coefficients give no source either.
  CorrectDistortion(&b, std::nan(""), 0, 0, 1);
  EXPECT_EQ(b.Data, before);
}

TEST(BrightnessContrast, TableAsDefined) {
  struct TCase {
    Integer Brightness, Contrast;
    std::vector<std::pair<int, int>> Samples;  // input -> output
  };
  const TCase cases[] = {
      {128, 128, {{0, 0}, {1, 1}, {127, 127}, {128, 128}, {255, 255}}},
      // Contrast 256 or more: black and white split at 128.
      {128, 256, {{0, 0}, {127, 0}, {128, 255}, {255, 255}}},
      {128, 100000, {{127, 0}, {128, 255}}},
      // Contrast 0: everything 128, then the brightness offset.
      {128, 0, {{0, 128}, {255, 128}}},
      {192, 0, {{0, 255}, {255, 255}}},  // offset 64 * 255 / 128 = 127
      {160, 0, {{7, 191}}},              // offset 32 * 255 / 128 = 63
      // 0 < dc < 128: (i - 128) * 128 / (128 - dc) + 128, truncating.
      {128, 192, {{100, 72}, {127, 126}, {129, 130}, {200, 255}}},
      {128, 129, {{0, 0}, {1, 0}, {100, 100}, {155, 155}}},  // 27 * 128 / 127 = 27
      {128, 130, {{100, 100}, {60, 59}, {200, 201}}},
      // dc < 0: (i - 128) * Contrast / 128 + 128.
      {128, 64, {{0, 64}, {1, 65}, {255, 191}, {129, 128}}},
      {128, -128, {{0, 255}, {255, 1}, {127, 129}}},
      // Brightness alone.
      {0, 128, {{0, 0}, {255, 0}}},  // offset -255
      {64, 128, {{0, 0}, {100, 0}, {200, 73}}},
      // Extreme settings compute without overflow.
      {INT_MAX, INT_MIN, {{0, 255}, {255, 255}}},
      {INT_MIN, INT_MAX, {{0, 0}, {255, 0}}},
  };
  for (const TCase& c : cases) {
    TKoxBitmap b(256, 1);
    for (uint32_t i = 0; i < 256; ++i) b.Data[i] = (i ^ 0x5A) << 24 | i << 16 | i << 8 | i;
    BrightnessContrast(&b, c.Brightness, c.Contrast);
    for (const auto& [in, out] : c.Samples) {
      const uint32_t p = b.Data[size_t(in)];
      EXPECT_EQ(p >> 24, uint32_t(in) ^ 0x5A) << "alpha unchanged";
      EXPECT_EQ(p & 0xFF, uint32_t(out)) << c.Brightness << "/" << c.Contrast << " of " << in;
      EXPECT_EQ((p >> 8) & 0xFF, p & 0xFF);
      EXPECT_EQ((p >> 16) & 0xFF, p & 0xFF);
    }
  }
}

// ---- framework bitmap rotation ----

std::vector<uint32_t> Pixels(TBitmap& b) {
  std::vector<uint32_t> out;
  TBitmapData d;
  if (!b.Map(TMapAccess::Read, d)) return out;
  for (Integer y = 0; y < d.Height; ++y)
    for (Integer x = 0; x < d.Width; ++x) out.push_back(d.GetPixel(x, y));
  b.Unmap(d);
  return out;
}

void Fill(TBitmap& b, uint32_t (*Colour)(Integer x, Integer y)) {
  TBitmapData d;
  ASSERT_TRUE(b.Map(TMapAccess::Write, d));
  for (Integer y = 0; y < d.Height; ++y)
    for (Integer x = 0; x < d.Width; ++x) d.SetPixel(x, y, Colour(x, y));
  b.Unmap(d);
}

TEST(RotateBitmap, QuarterTurnIsExactAndClockwise) {
  TBitmap b(4, 2);
  Fill(b, [](Integer x, Integer y) { return 0xFF000000u | uint32_t(y * 4 + x) * 20; });
  RotateBitmap(&b, 90, 0);
  ASSERT_EQ(b.Width(), 2);
  ASSERT_EQ(b.Height(), 4);
  const std::vector<uint32_t> p = Pixels(b);
  for (Integer y = 0; y < 4; ++y)
    for (Integer x = 0; x < 2; ++x)  // new (x, y) = old (y, H - 1 - x), as RotateImg
      EXPECT_EQ(p[size_t(y * 2 + x)], 0xFF000000u | uint32_t((1 - x) * 4 + y) * 20) << x << "," << y;
}

TEST(RotateBitmap, OtherAnglesGrowToTheBoundingBoxWithTransparentCorners) {
  TBitmap b(10, 10);
  Fill(b, [](Integer, Integer) { return 0xFF3060C0u; });
  RotateBitmap(&b, 45, 0xFFFFFFFF);
  ASSERT_EQ(b.Width(), 14);  // 10 (cos 45 + sin 45) = 14.14
  ASSERT_EQ(b.Height(), 14);
  const std::vector<uint32_t> p = Pixels(b);
  EXPECT_EQ(p[0] >> 24, 0u) << "a corner outside the turned image";
  EXPECT_EQ(p[7 * 14 + 7], 0xFF3060C0u) << "the centre keeps its colour";
  // Edge pixels are partly covered: colour kept, alpha between.
  const uint32_t edge = p[7 * 14 + 0];
  EXPECT_EQ(edge & 0x00FFFFFFu, 0x3060C0u);

  TBitmap same(3, 2);
  Fill(same, [](Integer x, Integer y) { return 0xFF000000u | uint32_t(x + 3 * y); });
  const std::vector<uint32_t> before = Pixels(same);
  RotateBitmap(&same, 0, 0);
  EXPECT_EQ(Pixels(same), before);
  RotateBitmap(&same, std::nan(""), 0);
  EXPECT_EQ(Pixels(same), before);
}

}  // namespace
}  // namespace kelvora
