// The HWL codec's depth-0 colour encode in two sweeps over the pixels.
//
// The quantiser needs each band's extremes before it can scale a single
// coefficient, so the plain path keeps three planes of doubles (eight bytes a
// coefficient) between the analysis and the quantisation. Computing the
// coefficients a second time from the pixels (four bytes a pixel) costs less
// than writing and reading those planes back, once eight columns of a row
// pair stay in registers from the pixels to the quantised values.
//
// Every coefficient comes from the same IEEE operations in the same order as
// in fmxZkoWaveletTransform.cpp, lane by lane, so the results are identical to
// the last bit. Multiply-add contraction would round once instead of twice:
// it is off for this file (the AVX-512 clone could otherwise use it).
#include "imaging/fmxZkoWaveletEncode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/fmxZkoWaveletTransform.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KO_ENCODE_AVX512 1
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace kelvora {

namespace {

// The helpers taking and returning vectors are always inlined, so the ABI
// note GCC gives for 64-byte vectors in the narrower builds concerns no call.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double VD __attribute__((vector_size(32), aligned(8), may_alias));
typedef uint64_t VU __attribute__((vector_size(32), aligned(8), may_alias));
typedef int64_t VM __attribute__((vector_size(32), aligned(8), may_alias));
typedef int32_t VI __attribute__((vector_size(16), aligned(4), may_alias));

// Built for AVX2 and plain x86-64; the loader picks one. (The AVX-512 form
// below is written apart.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KO_ENCODE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KO_ENCODE_CLONES
#endif
#define KO_INLINE inline __attribute__((always_inline))

// The transform's constants, written as it writes them.
const double kHaar = 1.0 / std::sqrt(2.0);
constexpr double kRoundShift = 6755399441055744.0;  // 1.5 * 2^52, as WaveletRound
constexpr double kExtremeStart = 1.0e8;             // as TWaveletExtremes

constexpr int kLanes = 4;
KO_INLINE VD Splat(double x) { return VD{x, x, x, x}; }

// A byte of each 64-bit lane (at Shift) as a double: the byte put into the
// mantissa of 2^52 and 2^52 taken off, both exact.
template <int Shift>
KO_INLINE VD Channel(VU Px) {
  const VU bits = ((Px >> Shift) & 0xFFu) | 0x4330000000000000ull;
  return reinterpret_cast<VD>(bits) - Splat(4503599627370496.0);
}

struct TYUVD {
  VD Y, U, V;
};

// ToYUV of the transform, eight samples.
KO_INLINE TYUVD ToYUVD(VD r, VD g, VD b) {
  const VD y = Splat(0.3) * r + Splat(0.59) * g + Splat(0.11) * b;
  return {y, (b - y) * Splat(0.493), (r - y) * Splat(0.877)};
}

// Depth-0 coefficients of eight columns i..i+7 of the four quarters of Y, U
// and V, from pixels 2i..2i+15 of rows 2j and 2j+1: LL goes to row j column
// i (low band), HL to row j column W/2 + i (thresholded detail), LH and HH
// to row H/2 + j, columns i and W/2 + i (detail).
struct TBlock {
  VD LL[3], HL[3], LH[3], HH[3];
};

KO_INLINE void AnalyseBlock(const uint32_t* Row0, const uint32_t* Row1, double Eps, TBlock& B) {
  VU p0, p1;
  std::memcpy(&p0, Row0, sizeof p0);
  std::memcpy(&p1, Row1, sizeof p1);
  // Little-endian: the low half of each lane is the even pixel.
  const TYUVD a0 = ToYUVD(Channel<16>(p0), Channel<8>(p0), Channel<0>(p0));
  const TYUVD b0 = ToYUVD(Channel<48>(p0), Channel<40>(p0), Channel<32>(p0));
  const TYUVD a1 = ToYUVD(Channel<16>(p1), Channel<8>(p1), Channel<0>(p1));
  const TYUVD b1 = ToYUVD(Channel<48>(p1), Channel<40>(p1), Channel<32>(p1));
  const VD k = Splat(kHaar), zero = Splat(0.0), eps = Splat(Eps);
  auto plane = [&](int p, VD ea0, VD ob0, VD ea1, VD ob1) __attribute__((always_inline)) {
    const VD l0 = (ea0 + ob0) * k, h0 = (ea0 - ob0) * k;
    const VD l1 = (ea1 + ob1) * k, h1 = (ea1 - ob1) * k;
    B.LL[p] = (l0 + l1) * k;
    B.LH[p] = (l0 - l1) * k;
    const VD hl = (h0 + h1) * k;
    const VM small = (hl != zero) & (hl <= eps) & (-hl <= eps);
    B.HL[p] = small ? zero : hl;
    B.HH[p] = (h0 - h1) * k;
  };
  plane(0, a0.Y, b0.Y, a1.Y, b1.Y);
  plane(1, a0.U, b0.U, a1.U, b1.U);
  plane(2, a0.V, b0.V, a1.V, b1.V);
}

// The block of the last Count (< 8) columns, from zero-padded copies of the
// pixels; the padded lanes are ignored by the callers.
KO_INLINE void AnalyseTail(const uint32_t* Row0, const uint32_t* Row1, int32_t Count, double Eps, TBlock& B) {
  uint32_t r0[2 * kLanes] = {}, r1[2 * kLanes] = {};
  std::copy_n(Row0, 2 * Count, r0);
  std::copy_n(Row1, 2 * Count, r1);
  AnalyseBlock(r0, r1, Eps, B);
}

// Asks for the pixels of both rows well ahead: a hint, never a fault, so it
// may point past the rows.
KO_INLINE void Prefetch(const uint32_t* Row0, const uint32_t* Row1) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(Row0) + 1024));
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(Row1) + 1024));
}

// Running extremes of one plane: index 0 the detail band, 1 the low band.
struct TExtremes {
  double Min[3][2], Max[3][2];
};

KO_INLINE void Widen(double c, double& Min, double& Max) {
  if (c < Min) Min = c;
  if (c > Max) Max = c;
}

KO_ENCODE_CLONES
void FindExtremes(const uint8_t* Pixels, ptrdiff_t Pitch, int32_t W, int32_t H, double Eps, TExtremes& X) {
  const int32_t hw = W / 2, hh = H / 2;
  VD mn[3][2], mx[3][2];
  for (int p = 0; p < 3; ++p)
    for (int b = 0; b < 2; ++b) {
      mn[p][b] = Splat(kExtremeStart);
      mx[p][b] = Splat(-kExtremeStart);
    }
  auto widen = [](VD c, VD & Min, VD & Max) __attribute__((always_inline)) {
    Min = c < Min ? c : Min;
    Max = c > Max ? c : Max;
  };
  for (int p = 0; p < 3; ++p)
    for (int b = 0; b < 2; ++b) X.Min[p][b] = kExtremeStart, X.Max[p][b] = -kExtremeStart;
  TBlock blk;
  for (int32_t j = 0; j < hh; ++j) {
    const auto* r0 = reinterpret_cast<const uint32_t*>(Pixels + 2 * j * Pitch);
    const auto* r1 = reinterpret_cast<const uint32_t*>(Pixels + (2 * j + 1) * Pitch);
    int32_t i = 0;
    for (; i + kLanes <= hw; i += kLanes) {
      Prefetch(r0 + 2 * i, r1 + 2 * i);
      AnalyseBlock(r0 + 2 * i, r1 + 2 * i, Eps, blk);
      for (int p = 0; p < 3; ++p) {
        widen(blk.LL[p], mn[p][1], mx[p][1]);
        widen(blk.HL[p], mn[p][0], mx[p][0]);
        widen(blk.LH[p], mn[p][0], mx[p][0]);
        widen(blk.HH[p], mn[p][0], mx[p][0]);
      }
    }
    if (i < hw) {
      AnalyseTail(r0 + 2 * i, r1 + 2 * i, hw - i, Eps, blk);
      for (int p = 0; p < 3; ++p) {
        for (int32_t e = 0; e < hw - i; ++e) {
          Widen(blk.LL[p][e], X.Min[p][1], X.Max[p][1]);
          Widen(blk.HL[p][e], X.Min[p][0], X.Max[p][0]);
          Widen(blk.LH[p][e], X.Min[p][0], X.Max[p][0]);
          Widen(blk.HH[p][e], X.Min[p][0], X.Max[p][0]);
        }
      }
    }
  }
  // Neither the sign of a zero extreme nor the order of comparisons changes
  // the factors, which depend only on the largest magnitude.
  for (int p = 0; p < 3; ++p)
    for (int b = 0; b < 2; ++b)
      for (int e = 0; e < kLanes; ++e) {
        if (mn[p][b][e] < X.Min[p][b]) X.Min[p][b] = mn[p][b][e];
        if (mx[p][b][e] > X.Max[p][b]) X.Max[p][b] = mx[p][b][e];
      }
  // An odd width ends each row with a zero detail, an odd height the plane
  // with a row of them.
  if ((W & 1) || (H & 1)) {
    for (int p = 0; p < 3; ++p) Widen(0.0, X.Min[p][0], X.Max[p][0]);
  }
}

// QuantRun of the transform, eight lanes: round(clamp(c * Factor)), NaN 0.
KO_INLINE VI QuantLanes(VD c, VD Factor, VD Top) {
  const VD v = c * Factor;
  VD t = v < -Top ? -Top : v;
  t = Top < t ? Top : t;
  t = (t + Splat(kRoundShift)) - Splat(kRoundShift);
  t = v == v ? t : Splat(0.0);
  return __builtin_convertvector(t, VI);
}

KO_INLINE int32_t Quant1(double c, double Factor, double Top) {
  const double v = c * Factor;
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>((std::clamp(v, -Top, Top) + kRoundShift) - kRoundShift);
}

KO_INLINE void StoreLanes(int32_t* Q, VI v) { std::memcpy(Q, &v, sizeof v); }

// Bit k of the result set where Q[k] is 0, for 64 values.
KO_INLINE uint64_t ZeroMask64(const int32_t* Q) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t w = 0;
  for (int k = 0; k < 64; k += 16) {
    const __m128i* q = reinterpret_cast<const __m128i*>(Q + k);
    const __m128i a = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(q), zero),
                                      _mm_cmpeq_epi32(_mm_loadu_si128(q + 1), zero));
    const __m128i b = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(q + 2), zero),
                                      _mm_cmpeq_epi32(_mm_loadu_si128(q + 3), zero));
    w |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << k;
  }
  return w;
#else
  uint64_t w = 0;
  for (int k = 0; k < 64; ++k) w |= static_cast<uint64_t>(Q[k] == 0) << k;
  return w;
#endif
}

// Sets the bits Start..Start + n - 1 of Mask where Q is 0 (the bits start
// out clear; rows share words at their ends).
KO_INLINE void OrZeroBits(const int32_t* Q, size_t Start, int32_t n, uint64_t* Mask) {
  auto put = [Mask](size_t At, uint64_t m) __attribute__((always_inline)) {
    const size_t w = At / 64, s = At % 64;
    Mask[w] |= m << s;
    if (s != 0) Mask[w + 1] |= m >> (64 - s);
  };
  int32_t k = 0;
  for (; k + 64 <= n; k += 64) put(Start + static_cast<size_t>(k), ZeroMask64(Q + k));
  if (k < n) {
    uint64_t m = 0;
    for (int32_t e = 0; k + e < n; ++e) m |= static_cast<uint64_t>(Q[k + e] == 0) << e;
    put(Start + static_cast<size_t>(k), m);
  }
}

struct TQuantParams {
  int32_t* Q[3];
  double Factor[3][2];  // detail, low band
  double Top[3];
  uint64_t* const* Masks;
};

// An odd height's last row: zero details.
void FinishLastRow(int32_t W, int32_t H, const TQuantParams& P) {
  if (!(H & 1)) return;
  const size_t w = static_cast<size_t>(W);
  for (int p = 0; p < 3; ++p) {
    int32_t* last = P.Q[p] + static_cast<size_t>(H - 1) * w;
    std::fill_n(last, W, Quant1(0.0, P.Factor[p][0], P.Top[p]));
    if (P.Masks) OrZeroBits(last, static_cast<size_t>(H - 1) * w, W, P.Masks[p]);
  }
}

// Row pair j's quantised rows in each plane: row j (low band, then row
// detail) and row H / 2 + j (column detail, then diagonal detail).
struct TRowPair {
  int32_t* Lo[3];
  int32_t* Hi[3];
};

KO_INLINE TRowPair RowPairOf(const TQuantParams& P, int32_t j, int32_t hh, size_t w) {
  TRowPair r;
  for (int p = 0; p < 3; ++p) {
    r.Lo[p] = P.Q[p] + static_cast<size_t>(j) * w;
    r.Hi[p] = P.Q[p] + static_cast<size_t>(hh + j) * w;
  }
  return r;
}

// The last Count values of columns i.. of the four sub-bands (LL, HL, LH, HH),
// from whole-vector stores into Q.
template <int N>
KO_INLINE void StoreTail(const int32_t (&Q)[4][N], int32_t Count, int32_t* Lo, int32_t* Hi, int32_t i,
                         int32_t hw) {
  std::copy_n(Q[0], Count, Lo + i);
  std::copy_n(Q[1], Count, Lo + hw + i);
  std::copy_n(Q[2], Count, Hi + i);
  std::copy_n(Q[3], Count, Hi + hw + i);
}

// A row pair's end: an odd width's last column (zero details) and the zero
// masks of its two rows.
KO_INLINE void FinishRowPair(const TQuantParams& P, const TRowPair& R, int32_t j, int32_t hh, int32_t W) {
  const size_t w = static_cast<size_t>(W);
  for (int p = 0; p < 3; ++p) {
    if (W & 1) R.Lo[p][W - 1] = R.Hi[p][W - 1] = Quant1(0.0, P.Factor[p][0], P.Top[p]);
    if (P.Masks) {
      OrZeroBits(R.Lo[p], static_cast<size_t>(j) * w, W, P.Masks[p]);
      OrZeroBits(R.Hi[p], static_cast<size_t>(hh + j) * w, W, P.Masks[p]);
    }
  }
}

KO_ENCODE_CLONES
void QuantisePlanes(const uint8_t* Pixels, ptrdiff_t Pitch, int32_t W, int32_t H, double Eps,
                    const TQuantParams& P) {
  const int32_t hw = W / 2, hh = H / 2;
  const size_t w = static_cast<size_t>(W);
  VD f[3][2], top[3];
  for (int p = 0; p < 3; ++p) {
    f[p][0] = Splat(P.Factor[p][0]);
    f[p][1] = Splat(P.Factor[p][1]);
    top[p] = Splat(P.Top[p]);
  }
  TBlock blk;
  for (int32_t j = 0; j < hh; ++j) {
    const auto* r0 = reinterpret_cast<const uint32_t*>(Pixels + 2 * j * Pitch);
    const auto* r1 = reinterpret_cast<const uint32_t*>(Pixels + (2 * j + 1) * Pitch);
    const TRowPair rows = RowPairOf(P, j, hh, w);
    int32_t* const* lo = rows.Lo;
    int32_t* const* hi = rows.Hi;
    int32_t i = 0;
    for (; i + kLanes <= hw; i += kLanes) {
      Prefetch(r0 + 2 * i, r1 + 2 * i);
      AnalyseBlock(r0 + 2 * i, r1 + 2 * i, Eps, blk);
      for (int p = 0; p < 3; ++p) {
        StoreLanes(lo[p] + i, QuantLanes(blk.LL[p], f[p][1], top[p]));
        StoreLanes(lo[p] + hw + i, QuantLanes(blk.HL[p], f[p][0], top[p]));
        StoreLanes(hi[p] + i, QuantLanes(blk.LH[p], f[p][0], top[p]));
        StoreLanes(hi[p] + hw + i, QuantLanes(blk.HH[p], f[p][0], top[p]));
      }
    }
    if (i < hw) {
      const int32_t n = hw - i;
      AnalyseTail(r0 + 2 * i, r1 + 2 * i, n, Eps, blk);
      for (int p = 0; p < 3; ++p) {
        int32_t q[4][kLanes];
        StoreLanes(q[0], QuantLanes(blk.LL[p], f[p][1], top[p]));
        StoreLanes(q[1], QuantLanes(blk.HL[p], f[p][0], top[p]));
        StoreLanes(q[2], QuantLanes(blk.LH[p], f[p][0], top[p]));
        StoreLanes(q[3], QuantLanes(blk.HH[p], f[p][0], top[p]));
        StoreTail(q, n, lo[p], hi[p], i, hw);
      }
    }
    FinishRowPair(P, rows, j, hh, W);
  }
  FinishLastRow(W, H, P);
}

#if defined(KO_ENCODE_AVX512)
// The same two sweeps with eight lanes in AVX-512 registers, written with
// intrinsics: compilers turn the comparisons of wide generic vectors into
// scalar code there. Each operation is the lane-wise one of the generic
// form (min / max instructions return their second operand on equality,
// which gives the same values as the selections above).
#define KO_AVX512 __attribute__((target("avx512f")))
// GCC 12 warns about the deliberately undefined start values of its own
// AVX-512 intrinsics.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct TBlock512 {
  __m512d LL[3], HL[3], LH[3], HH[3];
};

template <int Shift>
KO_AVX512 KO_INLINE __m512d Channel512(__m512i Px) {
  const __m512i bits =
      _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi64(Px, Shift), _mm512_set1_epi64(0xFF)),
                      _mm512_set1_epi64(0x4330000000000000ll));
  return _mm512_sub_pd(_mm512_castsi512_pd(bits), _mm512_set1_pd(4503599627370496.0));
}

struct TYUV512 {
  __m512d Y, U, V;
};

KO_AVX512 KO_INLINE TYUV512 ToYUV512(__m512d r, __m512d g, __m512d b) {
  const __m512d y = _mm512_add_pd(
      _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(0.3), r), _mm512_mul_pd(_mm512_set1_pd(0.59), g)),
      _mm512_mul_pd(_mm512_set1_pd(0.11), b));
  return {y, _mm512_mul_pd(_mm512_sub_pd(b, y), _mm512_set1_pd(0.493)),
          _mm512_mul_pd(_mm512_sub_pd(r, y), _mm512_set1_pd(0.877))};
}

KO_AVX512 KO_INLINE void AnalyseBlock512(const uint32_t* Row0, const uint32_t* Row1, double Eps,
                                         TBlock512& B) {
  const __m512i p0 = _mm512_loadu_si512(Row0), p1 = _mm512_loadu_si512(Row1);
  const TYUV512 a0 = ToYUV512(Channel512<16>(p0), Channel512<8>(p0), Channel512<0>(p0));
  const TYUV512 b0 = ToYUV512(Channel512<48>(p0), Channel512<40>(p0), Channel512<32>(p0));
  const TYUV512 a1 = ToYUV512(Channel512<16>(p1), Channel512<8>(p1), Channel512<0>(p1));
  const TYUV512 b1 = ToYUV512(Channel512<48>(p1), Channel512<40>(p1), Channel512<32>(p1));
  const __m512d k = _mm512_set1_pd(kHaar), zero = _mm512_setzero_pd(), eps = _mm512_set1_pd(Eps),
                negEps = _mm512_set1_pd(-Eps);
  const __m512d ea0[3] = {a0.Y, a0.U, a0.V}, ob0[3] = {b0.Y, b0.U, b0.V};
  const __m512d ea1[3] = {a1.Y, a1.U, a1.V}, ob1[3] = {b1.Y, b1.U, b1.V};
  for (int p = 0; p < 3; ++p) {
    const __m512d l0 = _mm512_mul_pd(_mm512_add_pd(ea0[p], ob0[p]), k);
    const __m512d h0 = _mm512_mul_pd(_mm512_sub_pd(ea0[p], ob0[p]), k);
    const __m512d l1 = _mm512_mul_pd(_mm512_add_pd(ea1[p], ob1[p]), k);
    const __m512d h1 = _mm512_mul_pd(_mm512_sub_pd(ea1[p], ob1[p]), k);
    B.LL[p] = _mm512_mul_pd(_mm512_add_pd(l0, l1), k);
    B.LH[p] = _mm512_mul_pd(_mm512_sub_pd(l0, l1), k);
    const __m512d hl = _mm512_mul_pd(_mm512_add_pd(h0, h1), k);
    // c != 0, c <= Eps and -c <= Eps (that is c >= -Eps).
    __mmask8 small = _mm512_cmp_pd_mask(hl, zero, _CMP_NEQ_UQ);
    small = _mm512_mask_cmp_pd_mask(small, hl, eps, _CMP_LE_OQ);
    small = _mm512_mask_cmp_pd_mask(small, hl, negEps, _CMP_GE_OQ);
    B.HL[p] = _mm512_mask_mov_pd(hl, small, zero);
    B.HH[p] = _mm512_mul_pd(_mm512_sub_pd(h0, h1), k);
  }
}

KO_AVX512 KO_INLINE void AnalyseTail512(const uint32_t* Row0, const uint32_t* Row1, int32_t Count, double Eps,
                                        TBlock512& B) {
  uint32_t r0[16] = {}, r1[16] = {};
  std::copy_n(Row0, 2 * Count, r0);
  std::copy_n(Row1, 2 * Count, r1);
  AnalyseBlock512(r0, r1, Eps, B);
}

KO_AVX512 void FindExtremes512(const uint8_t* Pixels, ptrdiff_t Pitch, int32_t W, int32_t H, double Eps,
                               TExtremes& X) {
  const int32_t hw = W / 2, hh = H / 2;
  __m512d mn[3][2], mx[3][2];
  for (int p = 0; p < 3; ++p)
    for (int b = 0; b < 2; ++b) {
      mn[p][b] = _mm512_set1_pd(kExtremeStart);
      mx[p][b] = _mm512_set1_pd(-kExtremeStart);
      X.Min[p][b] = kExtremeStart;
      X.Max[p][b] = -kExtremeStart;
    }
  TBlock512 blk;
  for (int32_t j = 0; j < hh; ++j) {
    const auto* r0 = reinterpret_cast<const uint32_t*>(Pixels + 2 * j * Pitch);
    const auto* r1 = reinterpret_cast<const uint32_t*>(Pixels + (2 * j + 1) * Pitch);
    int32_t i = 0;
    for (; i + 8 <= hw; i += 8) {
      Prefetch(r0 + 2 * i, r1 + 2 * i);
      AnalyseBlock512(r0 + 2 * i, r1 + 2 * i, Eps, blk);
      for (int p = 0; p < 3; ++p) {
        mn[p][1] = _mm512_min_pd(blk.LL[p], mn[p][1]);
        mx[p][1] = _mm512_max_pd(blk.LL[p], mx[p][1]);
        mn[p][0] = _mm512_min_pd(blk.HL[p], mn[p][0]);
        mx[p][0] = _mm512_max_pd(blk.HL[p], mx[p][0]);
        mn[p][0] = _mm512_min_pd(blk.LH[p], mn[p][0]);
        mx[p][0] = _mm512_max_pd(blk.LH[p], mx[p][0]);
        mn[p][0] = _mm512_min_pd(blk.HH[p], mn[p][0]);
        mx[p][0] = _mm512_max_pd(blk.HH[p], mx[p][0]);
      }
    }
    if (i < hw) {
      AnalyseTail512(r0 + 2 * i, r1 + 2 * i, hw - i, Eps, blk);
      for (int p = 0; p < 3; ++p) {
        alignas(64) double q[4][8];
        _mm512_store_pd(q[0], blk.LL[p]);
        _mm512_store_pd(q[1], blk.HL[p]);
        _mm512_store_pd(q[2], blk.LH[p]);
        _mm512_store_pd(q[3], blk.HH[p]);
        for (int32_t e = 0; e < hw - i; ++e) {
          Widen(q[0][e], X.Min[p][1], X.Max[p][1]);
          for (int b = 1; b < 4; ++b) Widen(q[b][e], X.Min[p][0], X.Max[p][0]);
        }
      }
    }
  }
  for (int p = 0; p < 3; ++p)
    for (int b = 0; b < 2; ++b) {
      alignas(64) double lanesMin[8], lanesMax[8];
      _mm512_store_pd(lanesMin, mn[p][b]);
      _mm512_store_pd(lanesMax, mx[p][b]);
      for (int e = 0; e < 8; ++e) {
        if (lanesMin[e] < X.Min[p][b]) X.Min[p][b] = lanesMin[e];
        if (lanesMax[e] > X.Max[p][b]) X.Max[p][b] = lanesMax[e];
      }
    }
  if ((W & 1) || (H & 1)) {
    for (int p = 0; p < 3; ++p) Widen(0.0, X.Min[p][0], X.Max[p][0]);
  }
}

KO_AVX512 KO_INLINE __m256i Quant512(__m512d c, __m512d Factor, __m512d Top, __m512d NegTop) {
  const __m512d v = _mm512_mul_pd(c, Factor);
  __m512d t = _mm512_max_pd(v, NegTop);  // v < -Top ? -Top : v, but NaN gives -Top (cleared below)
  t = _mm512_min_pd(t, Top);
  const __m512d shift = _mm512_set1_pd(kRoundShift);
  t = _mm512_sub_pd(_mm512_add_pd(t, shift), shift);
  t = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(v, v, _CMP_ORD_Q), t);
  return _mm512_cvttpd_epi32(t);
}

KO_AVX512 KO_INLINE void Store512(int32_t* Q, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(Q), v);
}

KO_AVX512 void QuantisePlanes512(const uint8_t* Pixels, ptrdiff_t Pitch, int32_t W, int32_t H, double Eps,
                                 const TQuantParams& P) {
  const int32_t hw = W / 2, hh = H / 2;
  const size_t w = static_cast<size_t>(W);
  __m512d f[3][2], top[3], negTop[3];
  for (int p = 0; p < 3; ++p) {
    f[p][0] = _mm512_set1_pd(P.Factor[p][0]);
    f[p][1] = _mm512_set1_pd(P.Factor[p][1]);
    top[p] = _mm512_set1_pd(P.Top[p]);
    negTop[p] = _mm512_set1_pd(-P.Top[p]);
  }
  TBlock512 blk;
  for (int32_t j = 0; j < hh; ++j) {
    const auto* r0 = reinterpret_cast<const uint32_t*>(Pixels + 2 * j * Pitch);
    const auto* r1 = reinterpret_cast<const uint32_t*>(Pixels + (2 * j + 1) * Pitch);
    const TRowPair rows = RowPairOf(P, j, hh, w);
    int32_t* const* lo = rows.Lo;
    int32_t* const* hi = rows.Hi;
    int32_t i = 0;
    for (; i + 8 <= hw; i += 8) {
      Prefetch(r0 + 2 * i, r1 + 2 * i);
      AnalyseBlock512(r0 + 2 * i, r1 + 2 * i, Eps, blk);
      for (int p = 0; p < 3; ++p) {
        Store512(lo[p] + i, Quant512(blk.LL[p], f[p][1], top[p], negTop[p]));
        Store512(lo[p] + hw + i, Quant512(blk.HL[p], f[p][0], top[p], negTop[p]));
        Store512(hi[p] + i, Quant512(blk.LH[p], f[p][0], top[p], negTop[p]));
        Store512(hi[p] + hw + i, Quant512(blk.HH[p], f[p][0], top[p], negTop[p]));
      }
    }
    if (i < hw) {
      const int32_t n = hw - i;
      AnalyseTail512(r0 + 2 * i, r1 + 2 * i, n, Eps, blk);
      for (int p = 0; p < 3; ++p) {
        int32_t q[4][8];
        Store512(q[0], Quant512(blk.LL[p], f[p][1], top[p], negTop[p]));
        Store512(q[1], Quant512(blk.HL[p], f[p][0], top[p], negTop[p]));
        Store512(q[2], Quant512(blk.LH[p], f[p][0], top[p], negTop[p]));
        Store512(q[3], Quant512(blk.HH[p], f[p][0], top[p], negTop[p]));
        StoreTail(q, n, lo[p], hi[p], i, hw);
      }
    }
    FinishRowPair(P, rows, j, hh, W);
  }
  FinishLastRow(W, H, P);
}

bool HasAVX512() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}
#endif

}  // namespace

void WaveletEncodePixels(const uint8_t* Pixels, ptrdiff_t Pitch, int32_t* QuantY, int32_t* QuantU,
                         int32_t* QuantV, int32_t Width, int32_t Height, double Eps, const int32_t Bits[3],
                         double* TableY, double* TableU, double* TableV, uint64_t* const* ZeroMasks,
                         bool Plain) {
  if (Width < 2 || Height < 2 || Width > 3000 || Height > 3000) return;
#if defined(KO_ENCODE_AVX512)
  const bool wide = !Plain && HasAVX512();
#else
  constexpr bool wide = false;
#endif
  TExtremes x;
  if (wide) {
#if defined(KO_ENCODE_AVX512)
    FindExtremes512(Pixels, Pitch, Width, Height, Eps, x);
#endif
  } else {
    FindExtremes(Pixels, Pitch, Width, Height, Eps, x);
  }
  TQuantParams params{{QuantY, QuantU, QuantV}, {}, {}, ZeroMasks};
  double* const tables[3] = {TableY, TableU, TableV};
  for (int p = 0; p < 3; ++p) {
    const double top = std::ldexp(1.0, Bits[p]) - 1.0;
    params.Top[p] = top;
    for (int band = 0; band < 2; ++band) {
      const double mn = x.Min[p][band], mx = x.Max[p][band];
      const double factor = WaveletBandFactor(mn, mx, top);
      params.Factor[p][band] = factor;
      tables[p][band] = factor;
    }
  }
  if (ZeroMasks) {
    const size_t words = WaveletZeroMaskWords(static_cast<size_t>(Width) * static_cast<size_t>(Height));
    for (int p = 0; p < 3; ++p) std::fill_n(ZeroMasks[p], words, uint64_t{0});
  }
  if (wide) {
#if defined(KO_ENCODE_AVX512)
    QuantisePlanes512(Pixels, Pitch, Width, Height, Eps, params);
#endif
  } else {
    QuantisePlanes(Pixels, Pitch, Width, Height, Eps, params);
  }
}

}  // namespace kelvora
