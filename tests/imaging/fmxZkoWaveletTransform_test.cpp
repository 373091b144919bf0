/*
 * Checks the wavelet transform, its inverse, thresholding and quantisation on small planes whose
 * results are worked by hand or computed by a second, plainer inverse. The forward transform
 * gathers averages at the top left and leaves details around them, one nested region per level.
 * Quantisation scales each band to integers and records its factor in a table, which
 * dequantisation needs to get the coefficients back. Both directions must therefore be given the
 * same sizes, depth and table. Tests share the constant k and the plane generator but no mutable
 * state, so their order does not matter.
 */
#include "imaging/fmxZkoWaveletTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kelvora {
namespace {

// Scale of one pass in one direction. Two equal samples v give the average 2v * k, and a pass over
// columns plus one over rows multiplies a flat area by 2.
const double k = 1.0 / std::sqrt(2.0);

std::vector<double> RandomPlane(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(0.0, 255.0);
  std::vector<double> p(static_cast<size_t>(w) * h);
  for (double& v : p) v = dist(rng);
  return p;
}

// Each level doubles a flat value, so two levels (depth 1) take 100 to 200 and then 400, held in
// the 2 x 2 corner of the 8 x 8 plane. Details must be exactly 0, as equal samples cancel without
// rounding; the averages carry the rounding of k and get a tolerance.
TEST(WaveletTransform, ConstantPlaneHasOnlyALowBandAndInverts) {
  std::vector<double> plane(64, 100.0), coef(64);
  WaveletGS(plane.data(), coef.data(), 8, 8, 8, 8, 1);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const double c = coef[y * 8 + x];
      if (x < 2 && y < 2) {
        EXPECT_NEAR(c, 400.0, 1e-9) << x << "," << y;
      } else {
        EXPECT_EQ(c, 0.0) << x << "," << y;
      }
    }
  }
  std::vector<double> back(64, -1.0);
  DeWaveletGS(coef.data(), back.data(), 8, 8, 8, 8, 1);
  for (double v : back) {
    EXPECT_NEAR(v, 100.0, 1e-9);
    EXPECT_EQ(std::nearbyint(v), 100.0);
  }
  EXPECT_EQ(plane, std::vector<double>(64, 100.0)) << "the source is not changed";
}

TEST(WaveletTransform, DetailedPlanesInvertAcrossLevels) {
  // Random samples leave no zero details, so the smoothing never applies, and
  // every level's region has even sides, so the inverse is exact up to
  // rounding.
  struct Case {
    // Depth counts from 0, so depth 4 means five levels: 64 x 64 is split at 64, 32, 16, 8 and 4.
    // A new case must keep both sides even down to its last level, or samples are lost.
    int w, h, depth;
  } cases[] = {{16, 16, 2}, {32, 24, 2}, {12, 8, 0}, {64, 64, 4}};
  for (const auto& c : cases) {
    auto plane = RandomPlane(c.w, c.h, 7);
    auto coef = plane;
    // Source and destination are the same buffer here, so this also covers the transform working
    // in place.
    WaveletGS(coef.data(), coef.data(), c.w, c.h, c.w, c.h, c.depth);
    std::vector<double> back(plane.size());
    DeWaveletGS(coef.data(), back.data(), c.w, c.h, c.w, c.h, c.depth);
    for (size_t i = 0; i < plane.size(); ++i)
      ASSERT_NEAR(back[i], plane[i], 1e-9) << c.w << "x" << c.h << " @" << i;
  }
}

// Five samples make 5 / 2 = 2 pairs, covering positions 0 to 3. The fifth has no partner, so the
// inverse writes 0 there, replacing the -1 the output was filled with.
TEST(WaveletTransform, OddSizesLoseTheirLastColumnAndRow) {
  auto plane = RandomPlane(5, 5, 3);
  auto coef = plane;
  WaveletGS(plane.data(), coef.data(), 5, 5, 5, 5, 0);
  std::vector<double> back(25, -1.0);
  DeWaveletGS(coef.data(), back.data(), 5, 5, 5, 5, 0);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      if (x == 4 || y == 4) {
        EXPECT_EQ(back[y * 5 + x], 0.0) << x << "," << y;
      } else {
        EXPECT_NEAR(back[y * 5 + x], plane[y * 5 + x], 1e-9) << x << "," << y;
      }
    }
  }
}

TEST(WaveletTransform, RegionInsideAWiderPlane) {
  // A 4 x 4 region of a 6-wide, 5-row plane: samples outside are untouched.
  auto plane = RandomPlane(6, 5, 11);
  auto coef = plane;
  WaveletGS(coef.data(), coef.data(), 4, 4, 6, 5, 1);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      if (x >= 4 || y >= 4) {
        EXPECT_EQ(coef[y * 6 + x], plane[y * 6 + x]);
      }
    }
  }
  // Starting from the original plane lets the loop below compare all 30 samples, including those
  // outside the region that the inverse need not write.
  auto back = plane;
  DeWaveletGS(coef.data(), back.data(), 4, 4, 6, 5, 1);
  for (size_t i = 0; i < plane.size(); ++i) EXPECT_NEAR(back[i], plane[i], 1e-9);
}

// The inverse's smoothing of middle pairs without detail, along one direction.
// The coefficient plane is 2 x 12 (or 12 x 2) with the averages in the first
// half of the long side and zeros elsewhere; the short side inverts without
// smoothing, multiplying by k once more.
TEST(WaveletTransform, InverseSmoothsFlatMiddlePairs) {
  // In the first case the pair with average 20 gives 0.8 * 20 + 0.2 * 10 = 18 and 0.8 * 20 + 0.2 *
  // 30 = 22, while the end pairs stay flat. In the third, the equal averages 30, 30 keep the first
  // sample of the 20 pair at 20 and the second sample of the 50 pair at 50.
  struct Case {
    std::vector<double> averages, expected;
  } cases[] = {
      {{10, 20, 30, 40, 50, 60}, {10, 10, 18, 22, 28, 32, 38, 42, 48, 52, 60, 60}},
      {{7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
      // A flat pair of averages blocks the lean on that side.
      {{10, 20, 30, 30, 50, 60}, {10, 10, 20, 22, 30, 30, 30, 30, 46, 50, 60, 60}},
  };
  for (const auto& c : cases) {
    // Both orientations are needed because columns and rows are inverted in separate passes, each
    // with its own smoothing.
    for (bool columns : {true, false}) {
      const int w = columns ? 2 : 12, h = columns ? 12 : 2;
      std::vector<double> coef(24, 0.0), out(24, -1.0);
      for (int j = 0; j < 6; ++j) coef[columns ? j * w : j] = c.averages[j];
      DeWaveletGS(coef.data(), out.data(), w, h, w, h, 0);
      for (int i = 0; i < 12; ++i) {
        for (int s = 0; s < 2; ++s) {
          const double v = columns ? out[i * w + s] : out[s * w + i];
          EXPECT_NEAR(v, c.expected[i] * k * k, 1e-12) << (columns ? "column " : "row ") << i;
        }
      }
    }
  }
}

// The inverse written as plainly as its rule reads, one line at a time, as
// an oracle for the optimised one.
void ReferenceLine(std::vector<double> a, std::vector<double> d, bool smooth, std::vector<double>& out) {
  // There are n pairs and 2 * n output samples, so a line of odd length comes back one sample
  // short and the caller has to fill the last one.
  const int n = static_cast<int>(a.size());
  out.assign(2 * n, 0.0);
  for (int j = 0; j < n; ++j) {
    double e = (a[j] + d[j]) * k, o = (a[j] - d[j]) * k;
    // Smoothing needs a neighbour on both sides, so the first and last pairs are left out; with
    // fewer than three pairs no index qualifies. The zero test is exact, so even a tiny detail
    // turns smoothing off for its pair.
    if (smooth && j >= 1 && j <= n - 2 && d[j] == 0) {
      e = a[j] * k;
      o = a[j] * k;
      // The first sample leans towards the left average, yet the condition looks at the averages
      // on the right: they must differ from this one and from each other. Testing j == n - 2 first
      // keeps a[j + 2] inside the vector.
      if (d[j - 1] == 0 && a[j + 1] != a[j] && (j == n - 2 || a[j + 1] != a[j + 2])) {
        e = (0.8 * a[j] + 0.2 * a[j - 1]) * k;
      }
      // Mirror image for the second sample, with j == 1 guarding a[j - 2]. Keep the order of the
      // arithmetic, since results are compared for exact equality.
      if (d[j + 1] == 0 && a[j - 1] != a[j] && (j == 1 || a[j - 1] != a[j - 2])) {
        o = (0.8 * a[j] + 0.2 * a[j + 1]) * k;
      }
    }
    out[2 * j] = e;
    out[2 * j + 1] = o;
  }
}

void ReferenceInverse(std::vector<double>& c, std::vector<double>& dest, int w, int h, int s, int depth) {
  // The deeper level goes first because it rebuilds the averages this level reads from the
  // top-left quarter. It writes them into c itself, so the caller's coefficients are changed
  // whenever depth is above 0.
  if (depth > 0) ReferenceInverse(c, c, w / 2, h / 2, s, depth - 1);
  // Starting at zero gives an odd last row its value, as the column lines end one sample before
  // it. The separate buffer also lets c and dest be the same vector.
  std::vector<double> cols(static_cast<size_t>(w) * h, 0.0), line;
  for (int x = 0; x < w; ++x) {
    std::vector<double> a, d;
    for (int j = 0; j < h / 2; ++j) {
      a.push_back(c[j * s + x]);
      d.push_back(c[(h / 2 + j) * s + x]);
    }
    ReferenceLine(a, d, h >= 4, line);
    for (size_t i = 0; i < line.size(); ++i) cols[i * w + x] = line[i];
  }
  // Rows come after columns, and the order matters because smoothing depends on the values it
  // meets. With w = 17, averages are columns 0 to 7, details 8 to 15, and column 16 is ignored and
  // written as 0.
  for (int y = 0; y < h; ++y) {
    std::vector<double> a(cols.begin() + y * w, cols.begin() + y * w + w / 2);
    std::vector<double> d(cols.begin() + y * w + w / 2, cols.begin() + y * w + 2 * (w / 2));
    ReferenceLine(a, d, w >= 4, line);
    for (int x = 0; x < w; ++x) dest[y * s + x] = x < static_cast<int>(line.size()) ? line[x] : 0.0;
  }
}

TEST(WaveletTransform, InverseMatchesItsPlainRuleExactly) {
  // Coefficients like dequantised ones: few distinct values and many zeros,
  // so every smoothing condition is met somewhere.
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> pick(0, 5);
  struct Case {
    int w, h, depth;
  } cases[] = {{16, 16, 0}, {17, 13, 0}, {24, 20, 2}, {7, 9, 1}, {6, 6, 0}, {33, 12, 1}, {4, 64, 3}};
  // The 6 x 6 case has three pairs a line, so its single middle pair meets both end-of-line
  // exceptions at once. In 4 x 64 at depth 3 the width shrinks 4, 2, 1, 0, which covers regions
  // too narrow to hold a pair.
  for (const auto& c : cases) {
    std::vector<double> coef(static_cast<size_t>(c.w) * c.h);
    for (double& v : coef) v = pick(rng) < 3 ? 0.0 : pick(rng) * 10.0 - 20.0;
    // The copy must be taken before either inverse runs, since the reference overwrites the
    // coefficients it is given.
    auto refCoef = coef;
    std::vector<double> out(coef.size(), -1.0), ref(coef.size(), -1.0);
    DeWaveletGS(coef.data(), out.data(), c.w, c.h, c.w, c.h, c.depth);
    ReferenceInverse(refCoef, ref, c.w, c.h, c.w, c.depth);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], ref[i]) << c.w << "x" << c.h << " @" << i;
  }
}

// At depth 2 the regions are 16 x 8, 8 x 4 and 4 x 2, all with even sides, so no samples are lost
// and the colour conversion sets the tolerance.
TEST(WaveletTransform, ColourPlanesRoundTrip) {
  const int w = 16, h = 8;
  auto r = RandomPlane(w, h, 1), g = RandomPlane(w, h, 2), b = RandomPlane(w, h, 3);
  std::vector<double> y(r.size()), u(r.size()), v(r.size());
  WaveletRGB(r.data(), g.data(), b.data(), y.data(), u.data(), v.data(), w, h, w, h, 2);
  std::vector<double> r2(r.size()), g2(r.size()), b2(r.size());
  DeWaveletRGB(y.data(), u.data(), v.data(), r2.data(), g2.data(), b2.data(), w, h, w, h, 2);
  for (size_t i = 0; i < r.size(); ++i) {
    // The inverse colour constants are rounded to 7 digits.
    EXPECT_NEAR(r2[i], r[i], 1e-3);
    EXPECT_NEAR(g2[i], g[i], 1e-3);
    EXPECT_NEAR(b2[i], b[i], 1e-3);
  }
}

TEST(WaveletTransform, DeepDepthOnATinyPlaneStaysInside) {
  // Depths beyond what the size allows act on empty regions.
  std::vector<double> plane{1, 2, 3, 4}, back(4);
  WaveletGS(plane.data(), plane.data(), 2, 2, 2, 2, 16);
  DeWaveletGS(plane.data(), back.data(), 2, 2, 2, 2, 16);
  std::vector<int32_t> q(4);
  // The table needs depth + 2 entries, one for the details of each level and one for the final low
  // band: 18 at depth 16.
  std::vector<double> table(18);
  WaveletQuantGS(plane.data(), q.data(), 2, 2, 16, 8, table.data());
  DeWaveletQuantGS(q.data(), plane.data(), 2, 2, 16, table.data());
  EXPECT_EQ(WaveletZeroOutGS(plane.data(), 1.0, 0, 2, 2, 16), 0);
}

// Ties go to the even integer, so 0.5 gives 0 and 1.5 gives 2. The value just below 0.5 catches
// rounding done by adding 0.5 and truncating, which would give 1. The comparison treats -0.0 and
// 0.0 as equal.
TEST(WaveletQuantisation, RoundingMatchesNearbyint) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> any(-300.0, 300.0);
  std::vector<double> values{0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 254.5, 255.5, -254.5, 0.49999999999999994,
                             -0.0};
  for (int i = 0; i < 1000; ++i) values.push_back(any(rng));
  for (int i = -600; i <= 600; ++i) values.push_back(i / 2.0);
  for (double v : values) EXPECT_EQ(WaveletRound(v), std::nearbyint(v)) << v;
}

// A factor is (2^bits - 1) divided by the band's largest magnitude: 255 / 51 = 5 for the details
// and 255 / 100 = 2.55 for the low band. The 25.5 becomes 127.5, a tie that goes to 128.
// Dequantising divides by the factor, so -255 / 5 gives -51 again.
TEST(WaveletQuantisation, BandsScaleToTheirExtreme) {
  // 4 x 4 at depth 0: the detail region is all but the top-left 2 x 2.
  std::vector<double> coef{100, 100, 10, 30,  //
                           100, 100, 0,  0,   //
                           -51, 0,   0,  0,   //
                           0,   0,   0,  25.5};
  std::vector<int32_t> q(16, 99);
  double table[2] = {-1, -1};
  WaveletQuantGS(coef.data(), q.data(), 4, 4, 0, 8, table);
  EXPECT_DOUBLE_EQ(table[0], 5.0);
  EXPECT_DOUBLE_EQ(table[1], 2.55);
  EXPECT_EQ(q, (std::vector<int32_t>{255, 255, 50, 150, 255, 255, 0, 0, -255, 0, 0, 0, 0, 0, 0, 128}));

  std::vector<double> back(16, -7.0);
  DeWaveletQuantGS(q.data(), back.data(), 4, 4, 0, table);
  EXPECT_DOUBLE_EQ(back[8], -51.0);
  EXPECT_DOUBLE_EQ(back[2], 10.0);
  EXPECT_NEAR(back[0], 100.0, 1e-12);
}

TEST(WaveletQuantisation, RoundingTiesAndEqualExtremes) {
  // bits 2: factor 3 / 6 = 0.5, so 1, 3, 5 land on halves (to even: 0, 2, 2).
  // The extremes -6 and 6 tie; the maximum decides, so -6 still maps to -3.
  std::vector<double> coef{9, 9, 1, 3, 9, 9, 5, -6, 6, 0, 0, 0, 0, 0, 0, 0};
  std::vector<int32_t> q(16);
  double table[2];
  WaveletQuantGS(coef.data(), q.data(), 4, 4, 0, 2, table);
  EXPECT_DOUBLE_EQ(table[0], 0.5);
  EXPECT_EQ(q[2], 0);
  EXPECT_EQ(q[3], 2);
  EXPECT_EQ(q[6], 2);
  EXPECT_EQ(q[7], -3);
  EXPECT_EQ(q[8], 3);
}

// Table entries run from the outermost details inwards, with the low band last. The NaN lies in
// the inner detail band and is set to 0 in the source plane itself, so callers must expect their
// coefficients to be modified. A zero factor has to dequantise to 0, where a plain 0 / 0 would
// give NaN.
TEST(WaveletQuantisation, EmptyBandsGetFactorZeroAndDequantiseToZero) {
  std::vector<double> coef(16, 0.0);
  coef[0] = 12.0;
  coef[5] = std::numeric_limits<double>::quiet_NaN();  // zeroed first
  std::vector<int32_t> q(16, 99);
  double table[3];
  WaveletQuantGS(coef.data(), q.data(), 4, 4, 1, 8, table);
  EXPECT_EQ(coef[5], 0.0);
  EXPECT_EQ(table[0], 0.0);
  EXPECT_EQ(table[1], 0.0);
  EXPECT_DOUBLE_EQ(table[2], 255.0 / 12.0);
  EXPECT_EQ(WaveletCountZerosGS(q.data(), 4, 4), 15);
  std::vector<double> back(16, -1.0);
  DeWaveletQuantGS(q.data(), back.data(), 4, 4, 1, table);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(back[i], 0.0);
  EXPECT_NEAR(back[0], 12.0, 1e-12);
}

TEST(WaveletQuantisation, SubnormalExtremesStayInRange) {
  // 255 / 1e-310 overflows to infinity; values still land in -255..255.
  std::vector<double> coef{1, 1, 1e-310, -1e-311, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<int32_t> q(16, 99);
  double table[2];
  WaveletQuantGS(coef.data(), q.data(), 4, 4, 0, 8, table);
  // With an infinite factor each nonzero detail goes to the limit of its sign, so -1e-311 gives
  // -255 although it is a tenth of the extreme. Zero times infinity is NaN, which must still come
  // out as 0.
  EXPECT_EQ(q[2], 255);
  EXPECT_EQ(q[3], -255);
  EXPECT_EQ(q[6], 0);
  std::vector<double> back(16);
  DeWaveletQuantGS(q.data(), back.data(), 4, 4, 0, table);
  EXPECT_EQ(back[2], 0.0) << "an infinite factor dequantises to 0";
}

// A plane 3001 wide is refused as a whole: neither the integers nor the table are written, so the
// values set beforehand must survive.
TEST(WaveletQuantisation, OversizedPlaneIsLeftAlone) {
  std::vector<double> coef(3001 * 2, 5.0);
  std::vector<int32_t> q(coef.size(), 7);
  double table[2] = {-1, -1};
  WaveletQuantGS(coef.data(), q.data(), 3001, 2, 0, 8, table);
  EXPECT_EQ(table[0], -1);
  EXPECT_EQ(q.front(), 7);
  EXPECT_EQ(q.back(), 7);
}

// The threshold is inclusive: -3.0 is cleared at 3.0 while 3.5 stays. The expected count of 5 is
// the four samples of 2.0 plus the -3.0; the infinity is cleared without being counted, and the
// sample that was already 0 is not counted either.
TEST(WaveletQuantisation, ZeroOutTouchesOnlyTheStripRightOfTheLowBand) {
  // 8 x 4 at depth 0: rows 0-1, columns 4-7 are thresholded.
  std::vector<double> coef(32, 2.0);
  coef[4] = std::numeric_limits<double>::infinity();
  coef[5] = 3.5;
  coef[6] = 0.0;
  coef[15] = -3.0;
  EXPECT_EQ(WaveletZeroOutGS(coef.data(), 3.0, 0, 8, 4, 0), 5);
  EXPECT_EQ(coef[4], 0.0);
  EXPECT_EQ(coef[5], 3.5);
  EXPECT_EQ(coef[15], 0.0);
  EXPECT_EQ(coef[12], 0.0);
  EXPECT_EQ(coef[0], 2.0) << "low band";
  EXPECT_EQ(coef[16 + 5], 2.0) << "rows below the low band";
}

}  // namespace
}  // namespace kelvora
