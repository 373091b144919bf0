// The depth-0 decode kernels against the row-by-row routines they stand for,
// on every instruction set this machine has: the same bits for ordinary and
// hostile planes and for edge sizes; the reader's vector paths likewise; and
// the codec's quantised planes, which a decode makes only when read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imaging/fmxZkoHWLStream.h"
#include "imaging/fmxZkoWavelet.h"
#include "imaging/fmxZkoWaveletTransform.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

// Limits the decode to one instruction set for the scope (to the machine's
// best when it lacks that one), then lifts the limit.
class TIsaScope {
public:
  explicit TIsaScope(TWaveletIsa Isa) { WaveletLimitDecodeIsa(Isa); }
  ~TIsaScope() { WaveletLimitDecodeIsa(TWaveletIsa::AVX512); }
};

const TWaveletIsa kIsas[] = {TWaveletIsa::Plain, TWaveletIsa::AVX2, TWaveletIsa::AVX512};

const char* IsaName(TWaveletIsa Isa) {
  return Isa == TWaveletIsa::Plain ? "plain" : Isa == TWaveletIsa::AVX2 ? "avx2" : "avx512";
}

struct TStreamPlanes {
  int W = 0, H = 0;
  std::vector<int32_t> Q[3];
  std::vector<double> T[3];
};

// Quantised planes as a stream carries them: small values, stretches of
// zeros (flat pairs, which lean towards their neighbours), equal neighbours
// and a few extremes.
TStreamPlanes RandomPlanes(int W, int H, uint32_t Seed, const double (&Factors)[3][2]) {
  TStreamPlanes s;
  s.W = W;
  s.H = H;
  std::mt19937 rng(Seed);
  const size_t n = size_t(W) * size_t(H);
  for (int p = 0; p < 3; ++p) {
    s.Q[p].resize(n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t r = rng();
      switch (r % 8) {
        case 0:
        case 1:
        case 2:
          s.Q[p][i] = 0;
          break;
        case 3:
          s.Q[p][i] = i > 0 ? s.Q[p][i - 1] : 0;
          break;
        case 4:
          s.Q[p][i] = (r >> 8) % 2 ? 63 : -63;
          break;
        default:
          s.Q[p][i] = int32_t((r >> 8) % 21) - 10;
      }
    }
    s.T[p] = {Factors[p][0], Factors[p][1]};
  }
  return s;
}

// What the row-by-row routines give: coefficients, extremes, factors and
// pixels.
struct TDecoded {
  std::vector<double> C[3];
  TWaveletExtremes X;
  double Factors[3][2] = {};
  std::vector<uint32_t> Pixels;
};

constexpr int kPad = 3;  // pixels past each row, to check the pitch is kept

TDecoded Decode(const TStreamPlanes& s, const int32_t (&Bits)[3], bool Reference) {
  TDecoded d;
  const size_t n = size_t(s.W) * size_t(s.H);
  for (auto& c : d.C) c.assign(n, -1.0);
  std::vector<double> rgb[3];
  for (auto& c : rgb) c.resize(n);
  WaveletRecodeRGB(s.Q[0].data(), s.Q[1].data(), s.Q[2].data(), s.T[0].data(), s.T[1].data(), s.T[2].data(),
                   Reference ? rgb[0].data() : nullptr, Reference ? rgb[1].data() : nullptr,
                   Reference ? rgb[2].data() : nullptr, d.C[0].data(), d.C[1].data(), d.C[2].data(), s.W, s.H,
                   0.0, d.X);
  std::vector<int32_t> q[3];
  for (auto& p : q) p.resize(n);
  const int pitch = s.W + kPad;
  d.Pixels.assign(size_t(pitch) * size_t(s.H), 0x12345678u);
  WaveletQuantSynthesisePixels(d.C[0].data(), d.C[1].data(), d.C[2].data(), Reference ? q[0].data() : nullptr,
                               Reference ? q[1].data() : nullptr, Reference ? q[2].data() : nullptr, s.W, s.H,
                               Bits, d.X, d.Factors[0], d.Factors[1], d.Factors[2],
                               reinterpret_cast<uint8_t*>(d.Pixels.data()), ptrdiff_t(pitch) * 4);
  return d;
}

// The decode's one call, with scratch planes that start off any 64-byte line
// (Offset doubles past one) and hold stale values.
TDecoded DecodeInOneCall(const TStreamPlanes& s, const int32_t (&Bits)[3], size_t Offset) {
  TDecoded d;
  std::vector<double> scratch[3];
  for (auto& c : scratch) c.assign(WaveletRecodeScratchLength(s.W, s.H) + Offset, 1.0e9);
  const int pitch = s.W + kPad;
  d.Pixels.assign(size_t(pitch) * size_t(s.H), 0x12345678u);
  WaveletRecodePixels(s.Q[0].data(), s.Q[1].data(), s.Q[2].data(), s.T[0].data(), s.T[1].data(),
                      s.T[2].data(), scratch[0].data() + Offset, scratch[1].data() + Offset,
                      scratch[2].data() + Offset, s.W, s.H, Bits, d.X, d.Factors[0], d.Factors[1],
                      d.Factors[2], reinterpret_cast<uint8_t*>(d.Pixels.data()), ptrdiff_t(pitch) * 4);
  return d;
}

void ExpectSameBits(const TStreamPlanes& s, const int32_t (&Bits)[3]) {
  const TDecoded want = Decode(s, Bits, true);
  for (TWaveletIsa isa : kIsas) {
    SCOPED_TRACE(IsaName(isa));
    TIsaScope scope(isa);
    const TDecoded got = Decode(s, Bits, false);
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(std::memcmp(want.C[p].data(), got.C[p].data(), want.C[p].size() * sizeof(double)), 0)
          << "coefficients of plane " << p;
    }
    EXPECT_EQ(std::memcmp(&want.X, &got.X, sizeof want.X), 0) << "extremes";
    EXPECT_EQ(std::memcmp(want.Factors, got.Factors, sizeof want.Factors), 0) << "factors";
    EXPECT_EQ(want.Pixels, got.Pixels) << "pixels";
    for (size_t offset : {0, 3}) {
      SCOPED_TRACE(testing::Message() << "in one call, scratch offset " << offset);
      const TDecoded one = DecodeInOneCall(s, Bits, offset);
      EXPECT_EQ(std::memcmp(&want.X, &one.X, sizeof want.X), 0) << "extremes";
      EXPECT_EQ(std::memcmp(want.Factors, one.Factors, sizeof want.Factors), 0) << "factors";
      EXPECT_EQ(want.Pixels, one.Pixels) << "pixels";
    }
  }
}

TEST(WaveletDecode, KernelsGiveTheRowByRowBitsAtEdgeSizes) {
  const double factors[3][2] = {{0.37, 0.052}, {0.81, 0.3}, {1.9, 0.77}};
  const int sizes[][2] = {{2, 2},  {3, 2},  {2, 3},   {3, 3},   {4, 4},   {5, 7},    {8, 9},
                          {17, 5}, {6, 17}, {33, 34}, {35, 19}, {97, 41}, {130, 67}, {321, 181}};
  uint32_t seed = 1;
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
    ExpectSameBits(RandomPlanes(size[0], size[1], seed++, factors), {8, 8, 8});
  }
  // Other bit counts scale the bands to other tops.
  ExpectSameBits(RandomPlanes(65, 37, 99, factors), {5, 1, 7});
}

// Factors a hostile stream may carry: reciprocals that overflow, NaN,
// infinities, negative and zero factors. The kernels then clear non-finite
// coefficients and clamp as the plain routines do.
TEST(WaveletDecode, KernelsGiveTheRowByRowBitsForHostileFactors) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double cases[][3][2] = {
      {{1e-310, 0.5}, {0.3, 0.3}, {0.3, 0.3}},                       // a reciprocal of infinity
      {{0.2, nan}, {0.3, 0.3}, {0.3, 0.3}},                          // NaN everywhere in the low band
      {{inf, -inf}, {0.0, 0.0}, {-0.5, 2.0}},                        // zero and negative reciprocals
      {{1e-300, 1e-300}, {1e-290, 0.3}, {0.3, 0.3}},                 // huge but finite samples
      {{1e300, 1e300}, {1e300, 1e300}, {1e300, 1e300}},              // tiny samples
      {{1.7e308, 1.7e308}, {1.7e308, 1.7e308}, {1.7e308, 1.7e308}},  // factors from them overflow
  };
  uint32_t seed = 50;
  for (const auto& factors : cases) {
    SCOPED_TRACE(seed);
    ExpectSameBits(RandomPlanes(37, 23, seed++, factors), {8, 8, 8});
  }
}

// Between its passes the decode keeps each coefficient as a high and a low
// word, and quantises from the high word alone where it settles the value.
// Coefficients whose products with the factor fall on ties and rounding
// boundaries and a few ulps either side, with either sign, zeros of both
// signs, subnormals, high words with low words of 0 and all ones, and huge,
// tiny, zero, negative and non-finite factors, at lengths that end in every
// kind of tail: the same bits as from the whole coefficients, and (where the
// clamp is out of play) as the plain formula.
double Requantised(double C, double Factor, double Top) {
  const double v = C * Factor;
  const double t = std::isnan(v) ? 0.0 : WaveletRound(std::clamp(v, -Top, Top));
  return (t + 0.0) * (Factor != 0.0 ? 1.0 / Factor : 0.0);
}

std::vector<double> BoundaryCoefficients(double Factor, double Top, std::mt19937& Rng) {
  std::vector<double> c;
  auto around = [&](double x) {
    for (int k = -3; k <= 3; ++k) {
      double y = x;
      for (int step = 0; step < std::abs(k); ++step)
        y = std::nextafter(
            y, k < 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
      c.push_back(y);
      c.push_back(-y);
    }
  };
  // Ties and the halves of small and large quantised values.
  for (double q : {0.5, 1.5, 2.5, 3.5, 10.5, 127.5, 254.5, Top - 0.5, Top + 0.5, 1.0, 7.0, Top})
    around(q / Factor);
  for (int i = 0; i < 40; ++i) around((double(Rng() % 2048) + 0.5) / Factor);
  // The extremes of a high word's values, zeros, subnormals.
  for (int i = 0; i < 40; ++i) {
    double x = (double(Rng() % 4096) + 0.5) / Factor;
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    for (uint64_t low : {uint64_t{0}, uint64_t{0xFFFFFFFF}, uint64_t{0x80000000}}) {
      const uint64_t e = (b & ~uint64_t{0xFFFFFFFF}) | low;
      std::memcpy(&x, &e, sizeof x);
      c.push_back(x);
      c.push_back(-x);
    }
  }
  for (double x : {0.0, -0.0, 5e-324, -5e-324, 2.2e-308, -2.2e-308, 1e-300}) c.push_back(x);
  std::shuffle(c.begin(), c.end(), Rng);
  return c;
}

TEST(WaveletDecode, SplitCoefficientsRequantiseAsWholeOnes) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct TCase {
    double Factor, Top;
  };
  const TCase cases[] = {
      {0.25, 255},          // ties exactly representable
      {0.37, 255},          // an ordinary factor
      {255.0 / 97.3, 255},  // one taken from an extreme
      {1.0 / 3.0, 65535},   // many quantised values
      {1e200, 255},         // tiny coefficients
      {1e-200, 255},        // huge ones
      {1e305, 255},         // subnormal ones that quantise to non-zero values
      {0.0, 255},           // an all-zero band
      {-0.37, 255},         // a negative factor
      {inf, 255},           // an overflowed factor: clamped
      {nan, 255},           // NaN: cleared
  };
  std::mt19937 rng(7);
  for (const TCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "factor " << k.Factor);
    std::vector<double> c =
        BoundaryCoefficients(std::isfinite(k.Factor) && k.Factor != 0.0 ? k.Factor : 0.37, k.Top, rng);
    // A finite factor comes from the extremes of the coefficients it
    // scales: none quantises beyond Top.
    if (std::isfinite(k.Factor))
      std::erase_if(c, [&](double x) { return std::fabs(x * k.Factor) > k.Top + 0.5; });
    for (TWaveletIsa isa : kIsas) {
      SCOPED_TRACE(IsaName(isa));
      TIsaScope scope(isa);
      // Rows whose halves are n long.
      for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{17}, c.size() / 2}) {
        SCOPED_TRACE(n);
        std::vector<double> whole(2 * n, 1.0), split(2 * n, 2.0);
        WaveletRequantForTests(c.data(), whole.data(), int32_t(n), k.Factor, k.Top, false);
        WaveletRequantForTests(c.data(), split.data(), int32_t(n), k.Factor, k.Top, true);
        ASSERT_EQ(std::memcmp(whole.data(), split.data(), 2 * n * sizeof(double)), 0);
        // The plain formula, with the clamp only where the factor is not
        // finite (the decode's factors bound the products otherwise).
        for (size_t i = 0; i < 2 * n; ++i) {
          const double want = Requantised(c[i], k.Factor, std::isfinite(k.Factor) ? 1e300 : k.Top);
          ASSERT_EQ(std::memcmp(&want, &split[i], sizeof want), 0) << c[i] << " gives " << split[i];
        }
      }
    }
  }
}

// The decode's last step: the colour conversion of DeWaveletRGB, then each
// channel 0 at or below 0 (and for NaN), 255 at or above 255, otherwise
// rounded half to even. Channels at ties, just either side of 0 and 255,
// where adding 1.5 * 2^52 no longer rounds to a unit, infinite and NaN,
// alone and mixed, in rows that end in every kind of tail.
uint32_t ChannelRule(double v) { return !(v > 0.0) ? 0 : v >= 255.0 ? 255 : uint32_t(std::nearbyint(v)); }

TEST(WaveletDecode, PixelsTakeTheChannelRuleAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // clang-format off
  const double edges[] = {
      0.0, -0.0, 5e-324, -1.0, -254.5,                                    // at and below 0
      0.49999999999999994, 0.5, -0.5, 1.5, 2.5, 127.5, 128.5,             // ties and just below one
      254.49999999999997, 254.5, 254.9, 255.0, 255.5, 256.0,              // about 255
      0x1p51, -0x1p51, 0x1p52 + 2, 0x1p53, 4278190080.0, -4278190080.0,  // where an offset stops rounding
      1e300, -1e300, inf, -inf, nan};
  // clang-format on
  const double chroma[] = {0.0, 0.25, -0.25, 40.0, -40.0, 1e300, nan};
  std::vector<double> y, u, v;
  for (double a : edges)
    for (double b : chroma)
      for (double c : {0.0, b}) {
        y.push_back(a);
        u.push_back(b);
        v.push_back(c);
      }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> any(-60.0, 320.0);
  while (y.size() % 4 != 0 || y.size() < 1000) {
    y.push_back(any(rng));
    u.push_back(any(rng) / 4);
    v.push_back(any(rng) / 4);
  }
  for (TWaveletIsa isa : kIsas) {
    SCOPED_TRACE(IsaName(isa));
    TIsaScope scope(isa);
    for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}, y.size() / 4}) {
      SCOPED_TRACE(n);
      std::vector<uint32_t> out(4 * n, 0x12345678u);
      WaveletPixelsForTests(y.data(), u.data(), v.data(), int32_t(n), out.data());
      for (size_t s = 0; s < 4; ++s)
        for (size_t i = 0; i < n; ++i) {
          const size_t k = s * n + i;
          const double r = y[k] + 1.140251 * v[k], b = y[k] + 2.028398 * u[k];
          const double g = (y[k] - 0.3 * r - 0.11 * b) * 1.694915;
          const uint32_t want = 0xFF000000u | ChannelRule(r) << 16 | ChannelRule(g) << 8 | ChannelRule(b);
          ASSERT_EQ(out[(s / 2) * 2 * n + 2 * i + (s & 1)], want)
              << "y " << y[k] << " u " << u[k] << " v " << v[k] << " rgb " << r << " " << g << " " << b;
        }
    }
  }
}

// Planes whose rows are all zeros, all one value, copies of the row above,
// or runs of equal values with zeros between: the smoothing leans (or not)
// across whole rows and columns at once, across the first and last middle
// pairs and over widths that are not a multiple of any vector or mask word.
TStreamPlanes StripedPlanes(int W, int H, uint32_t Seed) {
  TStreamPlanes s;
  s.W = W;
  s.H = H;
  std::mt19937 rng(Seed);
  for (int p = 0; p < 3; ++p) {
    std::vector<int32_t>& q = s.Q[p];
    q.assign(size_t(W) * size_t(H), 0);
    for (int y = 0; y < H; ++y) {
      int32_t* row = q.data() + size_t(y) * size_t(W);
      const uint32_t kind = (uint32_t(y) * 7 + uint32_t(p) + Seed) % 6;
      int32_t run = 0, left = 0;
      for (int x = 0; x < W; ++x) {
        switch (kind) {
          case 0:  // zeros
            break;
          case 1:  // one value
            row[x] = 9 + p;
            break;
          case 2:  // the row above
            row[x] = y > 0 ? row[x - W] : 4;
            break;
          case 3:  // the row above with a few changes
            row[x] = y > 0 && rng() % 5 != 0 ? row[x - W] : int32_t(rng() % 7) - 3;
            break;
          default:  // runs of one value, some of zeros
            if (left == 0) {
              left = 1 + int32_t(rng() % 11);
              run = rng() % 3 == 0 ? 0 : int32_t(rng() % 41) - 20;
            }
            row[x] = run;
            --left;
        }
      }
    }
    s.T[p] = {0.4 + 0.1 * p, 0.05 + 0.02 * p};
  }
  return s;
}

TEST(WaveletDecode, KernelsGiveTheRowByRowBitsForFlatAndRepeatedRows) {
  // Widths around 64 and 128 pairs and heights that leave one, two and many
  // middle pairs.
  const int sizes[][2] = {{6, 6}, {9, 8}, {130, 7}, {131, 10}, {258, 33}, {263, 64}, {301, 45}, {513, 21}};
  uint32_t seed = 200;
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
    ExpectSameBits(StripedPlanes(size[0], size[1], seed++), {8, 8, 8});
  }
}

// Planes whose smoothing leans on both sides of every multiple of 64
// columns, where the kernels' bit rows change words: averages that step by
// one (every middle pair leans), that repeat in twos or threes (every other
// or third one does), that stay the same down a column (its column step does
// not lean), with zero details except a few beside each multiple of 64.
TStreamPlanes LeaningPlanes(int W, int H, uint32_t Seed) {
  TStreamPlanes s;
  s.W = W;
  s.H = H;
  std::mt19937 rng(Seed);
  const int nw = W / 2, nh = H / 2;
  for (int p = 0; p < 3; ++p) {
    std::vector<int32_t>& q = s.Q[p];
    q.assign(size_t(W) * size_t(H), 0);
    for (int y = 0; y < H; ++y) {
      const uint32_t kind = (uint32_t(y) + uint32_t(p) + Seed) % 5;
      for (int x = 0; x < W; ++x) {
        int32_t& v = q[size_t(y) * size_t(W) + size_t(x)];
        const int inHalf = x < nw ? x : x - nw;
        if (y < nh && x < nw) {
          v = kind == 0   ? x + y
              : kind == 1 ? x / 2 + y
              : kind == 2 ? x / 3
              : kind == 3 ? x
                          : int32_t(rng() % 3);
        } else if ((inHalf % 64 < 3 || inHalf % 64 > 60) && rng() % 4 == 0) {
          v = int32_t(rng() % 5) - 2;
        }
      }
    }
    s.T[p] = {0.3 + 0.2 * p, 0.07 + 0.03 * p};
  }
  return s;
}

TEST(WaveletDecode, KernelsGiveTheRowByRowBitsAcrossMaskWords) {
  // Widths (pairs) a few either side of one, two, four and eight words of
  // 64 bits, odd and even; very narrow ones; heights with several middle
  // pairs that lean in both directions.
  const int widths[] = {3,   4,   5,   7,   10,  125, 126, 127, 128, 129, 130,  131,  132,  134,
                        136, 250, 252, 254, 255, 256, 257, 258, 259, 260, 262,  264,  266,  280,
                        286, 287, 508, 510, 511, 512, 513, 514, 516, 520, 1020, 1024, 1027, 1030};
  uint32_t seed = 300;
  for (int w : widths) {
    for (int h : {10, 13}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      ExpectSameBits(LeaningPlanes(w, h, seed++), {8, 8, 8});
    }
  }
  // Flat and repeated rows at the same kind of widths.
  for (int w : {255, 258, 517}) {
    SCOPED_TRACE(testing::Message() << "striped " << w);
    ExpectSameBits(StripedPlanes(w, 12, seed++), {8, 8, 8});
  }
}

// The planes as a source of 16-bit rows, as the stream reader gives them:
// each row in the one buffer of its plane, overwritten by the next.
class TPlaneRowSource final : public TWaveletRowSource {
public:
  explicit TPlaneRowSource(const TStreamPlanes& S) : FS(S) {
    for (auto& row : FRows) row.resize(size_t(S.W));
  }
  const int16_t* Row(int32_t Plane, int32_t Y) override {
    std::vector<int16_t>& row = FRows[Plane];
    for (int x = 0; x < FS.W; ++x)
      row[size_t(x)] = int16_t(FS.Q[Plane][size_t(Y) * size_t(FS.W) + size_t(x)]);
    return row.data();
  }

private:
  const TStreamPlanes& FS;
  std::vector<int16_t> FRows[3];
};

// The decode's one call from a row source, against the row-by-row routines
// on every instruction set.
void ExpectSameBitsFromRows(const TStreamPlanes& s, const int32_t (&Bits)[3]) {
  const TDecoded want = Decode(s, Bits, true);
  for (TWaveletIsa isa : kIsas) {
    SCOPED_TRACE(IsaName(isa));
    TIsaScope scope(isa);
    TDecoded got;
    TPlaneRowSource rows(s);
    std::vector<double> scratch[3];
    for (auto& c : scratch) c.assign(WaveletRecodeScratchLength(s.W, s.H), 1.0e9);
    const int pitch = s.W + kPad;
    got.Pixels.assign(size_t(pitch) * size_t(s.H), 0x12345678u);
    WaveletRecodePixels(rows, s.T[0].data(), s.T[1].data(), s.T[2].data(), scratch[0].data(),
                        scratch[1].data(), scratch[2].data(), s.W, s.H, Bits, got.X, got.Factors[0],
                        got.Factors[1], got.Factors[2], reinterpret_cast<uint8_t*>(got.Pixels.data()),
                        ptrdiff_t(pitch) * 4);
    EXPECT_EQ(std::memcmp(&want.X, &got.X, sizeof want.X), 0) << "extremes";
    EXPECT_EQ(std::memcmp(want.Factors, got.Factors, sizeof want.Factors), 0) << "factors";
    EXPECT_EQ(want.Pixels, got.Pixels) << "pixels";
  }
}

// Rows of 16-bit values dequantised by the column steps themselves: the low
// band's factor and the detail factor meet inside a vector where half the
// width is no multiple of eight; factors give reciprocals of 0, NaN,
// subnormal, huge (either side of where the kernels stop comparing the
// integers), negative; values reach the ends of 16 bits.
TEST(WaveletDecode, RowSourceGivesTheRowByRowBits) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double ordinary[3][2] = {{0.37, 0.052}, {0.81, 0.3}, {1.9, 0.77}};
  const int sizes[][2] = {{2, 2},   {5, 7},   {18, 9}, {34, 12}, {46, 11},  {47, 16},
                          {66, 10}, {90, 13}, {98, 9}, {130, 8}, {131, 15}, {321, 37}};
  uint32_t seed = 400;
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
    ExpectSameBitsFromRows(RandomPlanes(size[0], size[1], seed++, ordinary), {8, 8, 8});
    ExpectSameBitsFromRows(StripedPlanes(size[0], size[1], seed++), {8, 8, 8});
  }
  const double cases[][3][2] = {
      {{0.0, 0.5}, {0.3, 0.0}, {inf, -inf}},                  // reciprocals of 0
      {{0.2, nan}, {nan, 0.3}, {0.3, 0.3}},                   // NaN
      {{1.7e308, 0.5}, {0.3, 1.7e308}, {1e308, 1e308}},       // subnormal and tiny reciprocals
      {{1e-300, 0.5}, {0.3, 1e-300}, {9.9e-301, 1.01e-300}},  // at most 1e300, and just past it
      {{1e-310, 1e-305}, {2e-308, 0.3}, {0.3, 3e-308}},       // reciprocals that overflow
      {{-0.4, 0.05}, {0.6, -0.07}, {-1.0, -2.0}},             // negative factors
  };
  for (const auto& factors : cases) {
    SCOPED_TRACE(seed);
    ExpectSameBitsFromRows(RandomPlanes(46, 14, seed++, factors), {8, 8, 8});
    ExpectSameBitsFromRows(LeaningPlanes(34, 12, seed++), {8, 8, 8});
  }
  // The ends of 16 bits, in runs and alone.
  TStreamPlanes s = RandomPlanes(66, 18, seed++, ordinary);
  for (auto& q : s.Q)
    for (size_t i = 0; i < q.size(); ++i)
      if (i % 7 == 0 || i % 13 < 3) q[i] = i % 2 ? 32767 : -32767;
  ExpectSameBitsFromRows(s, {8, 8, 8});
  for (auto& t : s.T) t = {1e-300, 2e-300};
  ExpectSameBitsFromRows(s, {8, 8, 8});
}

// Tops up to 32767 keep the requantised values in 16 bits, larger ones do
// not: both give the row-by-row bits, with and without the row source.
TEST(WaveletDecode, KernelsGiveTheRowByRowBitsForEveryTopSize) {
  const double factors[3][2] = {{0.37, 0.052}, {0.81, 0.3}, {1.9, 0.77}};
  const int32_t bits[][3] = {{15, 15, 15}, {16, 8, 8}, {8, 8, 16}, {1, 14, 15}, {20, 31, 16}};
  uint32_t seed = 500;
  for (const auto& b : bits) {
    SCOPED_TRACE(testing::Message() << b[0] << " " << b[1] << " " << b[2]);
    const int32_t top[3] = {b[0], b[1], b[2]};
    for (int w : {34, 47}) {
      const TStreamPlanes s = RandomPlanes(w, 13, seed++, factors);
      ExpectSameBits(s, top);
      ExpectSameBitsFromRows(s, top);
    }
    const TStreamPlanes flat = StripedPlanes(66, 12, seed++);
    ExpectSameBits(flat, top);
    ExpectSameBitsFromRows(flat, top);
  }
}

// A picture like a camera's: gradients, blocks and noise.
std::unique_ptr<TBitmap> Picture(int w, int h, uint32_t seed) {
  auto bmp = std::make_unique<TBitmap>(w, h);
  TBitmapData d;
  EXPECT_TRUE(bmp->Map(TMapAccess::Write, d));
  uint32_t s = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const int noise = int(s >> 28) - 8;
      auto clamp = [](int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      uint32_t r = clamp(x * 255 / w + noise), g = clamp(((x / 9 + y / 4) % 3) * 90 + noise),
               b = clamp(y * 255 / h - noise);
      if (x < w / 3 && y < h / 2) r = g = b = 70;
      d.SetPixel(x, y, 0xFF000000u | r << 16 | g << 8 | b);
    }
  }
  bmp->Unmap(d);
  return bmp;
}

std::vector<uint8_t> Encode(TBitmap* Image, int Quality) {
  TWavelet sender;
  sender.SetSourceImage(Image);
  sender.SetDefault();
  sender.SetCompressionQuality(Quality);
  TBytesStream s;
  EXPECT_TRUE(sender.WriteHWLToStream(&s));
  return s.Bytes();
}

std::vector<uint8_t> FileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WaveletDecodeFiles : public testing::Test {
protected:
  void SetUp() override {
    Dir = std::filesystem::temp_directory_path() / ("kelvora-decode-" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::string File(const char* Name) const { return (Dir / Name).string(); }
  std::filesystem::path Dir;
};

// Even sides are coded at depth 0, the decode's fast path.
TEST_F(WaveletDecodeFiles, EveryInstructionSetShowsTheSamePictureAndPlanes) {
  auto image = Picture(96, 54, 7);
  const auto bytes = Encode(image.get(), 70);
  std::vector<uint32_t> shown[3];
  std::vector<uint8_t> saved[3];
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(IsaName(kIsas[i]));
    TIsaScope scope(kIsas[i]);
    TWavelet receiver;
    TBytesStream in(bytes);
    ASSERT_TRUE(receiver.ReadHWLFromStream(&in));
    shown[i] = test::Pixels(receiver.BitmapHWL());
    ASSERT_TRUE(receiver.SaveHWL(File("planes.hwl")));
    saved[i] = FileBytes(File("planes.hwl"));
  }
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_EQ(shown[0], shown[2]);
  EXPECT_EQ(saved[0], saved[1]);
  EXPECT_EQ(saved[0], saved[2]);
}

// The quantised planes a depth-0 decode leaves are made when first read,
// from the stream of that decode, and are what coding its picture again
// gives; copying the bitmap shows the same picture the decode did.
TEST_F(WaveletDecodeFiles, QuantisedPlanesAreMadeFromTheLastDecodeWhenRead) {
  auto first = Picture(64, 48, 1), second = Picture(64, 48, 2);
  const auto firstBytes = Encode(first.get(), 70), secondBytes = Encode(second.get(), 90);

  TWavelet reference;
  TBytesStream in(secondBytes);
  ASSERT_TRUE(reference.ReadHWLFromStream(&in));
  const auto picture = test::Pixels(reference.BitmapHWL());
  reference.ReCalcHWL();
  ASSERT_TRUE(reference.SaveHWL(File("recoded.hwl")));

  TWavelet receiver;
  TBytesStream a(firstBytes), b(secondBytes);
  ASSERT_TRUE(receiver.ReadHWLFromStream(&a));
  ASSERT_TRUE(receiver.ReadHWLFromStream(&b));
  EXPECT_EQ(test::Pixels(receiver.BitmapHWL()), picture);
  receiver.copyBitmap();
  EXPECT_EQ(test::Pixels(receiver.BitmapHWL()), picture);
  ASSERT_TRUE(receiver.SaveHWL(File("decoded.hwl")));
  EXPECT_EQ(FileBytes(File("decoded.hwl")), FileBytes(File("recoded.hwl")));

  // A stream of another depth afterwards replaces them.
  auto odd = Picture(63, 47, 3);
  const auto oddBytes = Encode(odd.get(), 70);
  TWavelet oddReference;
  TBytesStream c(oddBytes), d(oddBytes);
  ASSERT_TRUE(oddReference.ReadHWLFromStream(&c));
  ASSERT_TRUE(oddReference.SaveHWL(File("odd-reference.hwl")));
  ASSERT_TRUE(receiver.ReadHWLFromStream(&d));
  ASSERT_TRUE(receiver.SaveHWL(File("odd.hwl")));
  EXPECT_EQ(FileBytes(File("odd.hwl")), FileBytes(File("odd-reference.hwl")));
  EXPECT_EQ(test::Pixels(receiver.BitmapHWL()), test::Pixels(oddReference.BitmapHWL()));
}

// The reader's vector paths (byte expansion, bit deposit, table shuffles)
// read every bit count as the plain path does.
TEST(WaveletDecode, ReaderGivesThePlanesOnEveryInstructionSet) {
  std::mt19937 rng(3);
  const int w = 61, h = 37;
  const size_t n = size_t(w) * h;
  for (int bits = 1; bits <= 8; ++bits) {
    SCOPED_TRACE(bits);
    const int top = (1 << bits) - 1;
    std::vector<int32_t> planes[3];
    for (auto& p : planes) {
      p.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t r = rng();
        p[i] = r % 3 == 0 ? int32_t((r >> 4) % (2 * top + 1)) - top : (r % 7 == 0 ? 1 : 0);
      }
    }
    const std::vector<double> table = {0.5, 0.25};
    TBytesStream s;
    ASSERT_TRUE(WriteHWLToStream(&s, planes[0], planes[1], planes[2], w, h, 24, 0, table, table, table, bits,
                                 bits, bits));
    for (TWaveletIsa isa : kIsas) {
      SCOPED_TRACE(IsaName(isa));
      TIsaScope scope(isa);
      std::vector<int32_t> got[3];
      std::vector<double> tables[3];
      for (int p = 0; p < 3; ++p) {
        got[p].assign(n, 99);
        tables[p].resize(2);
      }
      s.SetPosition(0);
      ASSERT_TRUE(ReadHWLFromStream(&s, got[0], got[1], got[2], tables[0], tables[1], tables[2]));
      for (int p = 0; p < 3; ++p) EXPECT_EQ(got[p], planes[p]);
    }
  }
}

}  // namespace
}  // namespace kelvora
