// The HWL codec's signal path: RGB <-> YUV planes, a multi-level 2-D Haar
// transform with a smoothing inverse, thresholding and per-band quantisation.
// Stateless routines over caller-owned row-major double planes; any thread.
#include "imaging/fmxZkoWaveletTransform.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "imaging/fmxZkoWaveletDecode.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvora {

namespace {

using wavelet::At;
using wavelet::ChannelByte;
using wavelet::kHaar;
using wavelet::PlaneRows;
using wavelet::TPairRows;

// Region size at a level; shifts of 31 or more would be undefined and give an
// empty region anyway.
inline int32_t Half(int32_t Size, int32_t Shift) { return Shift >= 31 ? 0 : Size >> Shift; }

// Four lanes of doubles, unaligned. Functions marked KO_WAVELET_CLONES are
// built twice, for AVX2 and for plain x86-64, and the loader picks one; both
// do the same IEEE operations lane by lane (no fused multiply-add), so their
// results are identical to the last bit.
// The helpers taking and returning V4 are always inlined, so the ABI note
// GCC gives for 32-byte vectors in the plain build concerns no real call.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V4 __attribute__((vector_size(32), aligned(8), may_alias));
typedef int64_t M4 __attribute__((vector_size(32), aligned(8), may_alias));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KO_WAVELET_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KO_WAVELET_CLONES
#endif
// The kernels over a whole row (or row pair) are calls of their own, each
// built once per instruction set: a call per row costs nothing beside the
// row's work, while inlined into every caller (several times in some) they
// made this file take minutes to build.
#define KO_ROW_KERNEL KO_WAVELET_CLONES __attribute__((noinline))

KO_INLINE V4 Load4(const double* p) { return *reinterpret_cast<const V4*>(p); }
KO_INLINE void Store4(double* p, V4 v) { *reinterpret_cast<V4*>(p) = v; }
KO_INLINE V4 Splat4(double x) { return V4{x, x, x, x}; }

// One forward step on two source rows r0, r1 of W samples: the low row gets
// the averages of both directions in [0, W/2) and the row details in
// [W/2, 2 (W/2)); the high row the column details likewise. For odd W the
// last column of both is 0.
KO_ROW_KERNEL void ForwardRowPair(const double* r0, const double* r1, double* lo, double* hi, int32_t W) {
  const int32_t hw = W / 2;
  const V4 k = Splat4(kHaar);
  int32_t i = 0;
  for (; i + 4 <= hw; i += 4) {
    const V4 x0 = Load4(r0 + 2 * i), x1 = Load4(r0 + 2 * i + 4);
    const V4 y0 = Load4(r1 + 2 * i), y1 = Load4(r1 + 2 * i + 4);
    const V4 a0 = __builtin_shufflevector(x0, x1, 0, 2, 4, 6),
             b0 = __builtin_shufflevector(x0, x1, 1, 3, 5, 7);
    const V4 a1 = __builtin_shufflevector(y0, y1, 0, 2, 4, 6),
             b1 = __builtin_shufflevector(y0, y1, 1, 3, 5, 7);
    const V4 l0 = (a0 + b0) * k, h0 = (a0 - b0) * k;
    const V4 l1 = (a1 + b1) * k, h1 = (a1 - b1) * k;
    Store4(lo + i, (l0 + l1) * k);
    Store4(hi + i, (l0 - l1) * k);
    Store4(lo + hw + i, (h0 + h1) * k);
    Store4(hi + hw + i, (h0 - h1) * k);
  }
  for (; i < hw; ++i) {
    const double l0 = (r0[2 * i] + r0[2 * i + 1]) * kHaar, h0 = (r0[2 * i] - r0[2 * i + 1]) * kHaar;
    const double l1 = (r1[2 * i] + r1[2 * i + 1]) * kHaar, h1 = (r1[2 * i] - r1[2 * i + 1]) * kHaar;
    lo[i] = (l0 + l1) * kHaar;
    hi[i] = (l0 - l1) * kHaar;
    lo[hw + i] = (h0 + h1) * kHaar;
    hi[hw + i] = (h0 - h1) * kHaar;
  }
  if (W & 1) lo[W - 1] = hi[W - 1] = (0.0 + 0.0) * kHaar;
}

// One forward level of the W x H region of Source (rows SS apart) into Dest
// (rows DS apart); the two must not overlap. For odd H the last row is 0.
KO_WAVELET_CLONES
void ForwardLevelInto(const double* Source, double* Dest, int32_t W, int32_t H, ptrdiff_t SS, ptrdiff_t DS) {
  const int32_t hh = H / 2;
  for (int32_t j = 0; j < hh; ++j) {
    const double* r0 = Source + 2 * j * SS;
    ForwardRowPair(r0, r0 + SS, Dest + j * DS, Dest + (hh + j) * DS, W);
  }
  if (H & 1) std::fill_n(Dest + (H - 1) * DS, W, 0.0);
}

// One forward level in place: through Work (W x H samples), then copied back.
void ForwardLevelInPlace(double* Plane, int32_t W, int32_t H, ptrdiff_t S, double* Work) {
  ForwardLevelInto(Plane, Work, W, H, S, W);
  for (int32_t y = 0; y < H; ++y) std::copy_n(Work + y * ptrdiff_t{W}, W, Plane + y * S);
}

// The two samples e (even) and o (odd) of a pair with average a and detail d.
inline void PlainPair(double a, double d, double& e, double& o) {
  e = (a + d) * kHaar;
  o = (a - d) * kHaar;
}

// A middle pair (neither first nor last of its line). Without detail, each
// sample leans towards the average on its side unless that side is flat, so
// that blocks whose detail the coder dropped fade into each other. HasPrev2 /
// HasNext2 say whether a second neighbour exists on that side (the first and
// last middle pairs lack one, and lean whenever the near neighbour differs).
// Written without branches so that lines of pairs vectorise; where d is 0,
// (a + d) * k is a * k.
template <bool HasPrev2, bool HasNext2>
inline void MiddlePair(double a, double d, double am1, double ap1, double am2, double ap2, double dm1,
                       double dp1, double& e, double& o) {
  const bool flat = d == 0.0;
  const bool leanE = flat & (dm1 == 0.0) & (ap1 != a) & (!HasNext2 | (ap1 != ap2));
  const bool leanO = flat & (dp1 == 0.0) & (am1 != a) & (!HasPrev2 | (am1 != am2));
  const double le = 0.8 * a + 0.2 * am1, lo = 0.8 * a + 0.2 * ap1;
  e = (leanE ? le : a + d) * kHaar;
  o = (leanO ? lo : a - d) * kHaar;
}

// MiddlePair on four lanes at once; each lane computes exactly what the
// scalar form does.
template <bool HasPrev2, bool HasNext2>
KO_INLINE void MiddlePair4(const double* A, const double* D, const double* Am1, const double* Ap1,
                           const double* Am2, const double* Ap2, const double* Dm1, const double* Dp1, V4& e,
                           V4& o) {
  const V4 a = Load4(A), d = Load4(D), am1 = Load4(Am1), ap1 = Load4(Ap1);
  const V4 zero = Splat4(0.0);
  const M4 flat = d == zero;
  M4 leanE = flat & (Load4(Dm1) == zero) & (ap1 != a);
  M4 leanO = flat & (Load4(Dp1) == zero) & (am1 != a);
  if constexpr (HasNext2) leanE &= ap1 != Load4(Ap2);
  if constexpr (HasPrev2) leanO &= am1 != Load4(Am2);
  const V4 k = Splat4(kHaar);
  const V4 le = Splat4(0.8) * a + Splat4(0.2) * am1, lo = Splat4(0.8) * a + Splat4(0.2) * ap1;
  e = (leanE ? le : a + d) * k;
  o = (leanO ? lo : a - d) * k;
}

// Column step of one middle row pair, W samples, into the rows even and odd.
template <bool HasPrev2, bool HasNext2>
KO_INLINE void MiddleRowPair(const TPairRows& r, int32_t W, double* even, double* odd) {
  int32_t x = 0;
  for (; x + 4 <= W; x += 4) {
    V4 e, o;
    MiddlePair4<HasPrev2, HasNext2>(r.A + x, r.D + x, r.Am1 + x, r.Ap1 + x, r.Am2 + x, r.Ap2 + x, r.Dm1 + x,
                                    r.Dp1 + x, e, o);
    Store4(even + x, e);
    Store4(odd + x, o);
  }
  for (; x < W; ++x) {
    MiddlePair<HasPrev2, HasNext2>(r.A[x], r.D[x], r.Am1[x], r.Ap1[x], r.Am2[x], r.Ap2[x], r.Dm1[x], r.Dp1[x],
                                   even[x], odd[x]);
  }
}

// Column step of row pair j of nh, W samples, into the rows even and odd.
KO_INLINE void InverseColumns(const TPairRows& r, int32_t W, int32_t j, int32_t nh, bool Smooth, double* even,
                              double* odd) {
  if (!Smooth || j == 0 || j == nh - 1) {
    const V4 k = Splat4(kHaar);
    int32_t x = 0;
    for (; x + 4 <= W; x += 4) {
      const V4 a = Load4(r.A + x), d = Load4(r.D + x);
      Store4(even + x, (a + d) * k);
      Store4(odd + x, (a - d) * k);
    }
    for (; x < W; ++x) PlainPair(r.A[x], r.D[x], even[x], odd[x]);
  } else if (j >= 2 && j <= nh - 3) {
    MiddleRowPair<true, true>(r, W, even, odd);
  } else if (j >= 2) {
    MiddleRowPair<true, false>(r, W, even, odd);
  } else if (j <= nh - 3) {
    MiddleRowPair<false, true>(r, W, even, odd);
  } else {
    MiddleRowPair<false, false>(r, W, even, odd);
  }
}

// One line of n pairs: averages A[0..n-1], details D[0..n-1], samples out to
// out[0..2n-1].
KO_INLINE void InverseLine(const double* A, const double* D, int32_t n, bool Smooth, double* out) {
  if (!Smooth || n < 3) {
    for (int32_t j = 0; j < n; ++j) PlainPair(A[j], D[j], out[2 * j], out[2 * j + 1]);
    return;
  }
  PlainPair(A[0], D[0], out[0], out[1]);
  // Middle pairs with both second neighbours, four at a time.
  auto one = [&](int32_t j) KO_LAMBDA_INLINE {
    const bool prev2 = j >= 2, next2 = j <= n - 3;
    const double am2 = prev2 ? A[j - 2] : 0.0, ap2 = next2 ? A[j + 2] : 0.0;
    double& e = out[2 * j];
    double& o = out[2 * j + 1];
    if (prev2 && next2) {
      MiddlePair<true, true>(A[j], D[j], A[j - 1], A[j + 1], am2, ap2, D[j - 1], D[j + 1], e, o);
    } else if (prev2) {
      MiddlePair<true, false>(A[j], D[j], A[j - 1], A[j + 1], am2, ap2, D[j - 1], D[j + 1], e, o);
    } else if (next2) {
      MiddlePair<false, true>(A[j], D[j], A[j - 1], A[j + 1], am2, ap2, D[j - 1], D[j + 1], e, o);
    } else {
      MiddlePair<false, false>(A[j], D[j], A[j - 1], A[j + 1], am2, ap2, D[j - 1], D[j + 1], e, o);
    }
  };
  int32_t j = 1;
  for (; j < 2 && j <= n - 2; ++j) one(j);
  for (; j + 4 <= n - 2; j += 4) {
    V4 e, o;
    MiddlePair4<true, true>(A + j, D + j, A + j - 1, A + j + 1, A + j - 2, A + j + 2, D + j - 1, D + j + 1, e,
                            o);
    Store4(out + 2 * j, __builtin_shufflevector(e, o, 0, 4, 1, 5));
    Store4(out + 2 * j + 4, __builtin_shufflevector(e, o, 2, 6, 3, 7));
  }
  for (; j <= n - 2; ++j) one(j);
  PlainPair(A[n - 1], D[n - 1], out[2 * n - 2], out[2 * n - 1]);
}

// Rows 2j and 2j + 1 of one inverse level: the column step of pair j into
// the scratch rows e and o (W samples each), then the row step of each into
// out0 and out1. The smoothing applies along a direction only when that side
// is at least 4 long.
KO_ROW_KERNEL void InverseRowPair(const TPairRows& r, int32_t W, int32_t H, int32_t j, double* e, double* o,
                              double* out0, double* out1) {
  const int32_t nh = H / 2, nw = W / 2;
  InverseColumns(r, W, j, nh, H >= 4, e, o);
  InverseLine(e, e + nw, nw, W >= 4, out0);
  InverseLine(o, o + nw, nw, W >= 4, out1);
  if (W & 1) out0[W - 1] = out1[W - 1] = 0.0;
}

KO_INLINE void InverseRowPair(const double* Coef, ptrdiff_t S, int32_t W, int32_t H, int32_t j, double* e,
                              double* o, double* out0, double* out1) {
  InverseRowPair(PlaneRows(Coef, S, j, H / 2), W, H, j, e, o, out0, out1);
}

// One inverse level of the W x H region of Coef (rows CS apart) into Dest
// (rows DS apart); the two must not overlap. Rows holds 2 W samples.
KO_WAVELET_CLONES
void InverseLevelInto(const double* Coef, double* Dest, int32_t W, int32_t H, ptrdiff_t CS, ptrdiff_t DS,
                      double* Rows) {
  const int32_t nh = H / 2;
  for (int32_t j = 0; j < nh; ++j) {
    InverseRowPair(Coef, CS, W, H, j, Rows, Rows + W, Dest + 2 * j * DS, Dest + (2 * j + 1) * DS);
  }
  if (H & 1) std::fill_n(Dest + (H - 1) * DS, W, 0.0);
}

// Undoes the levels below the outermost one in place (each through Work,
// with Rows as 2 W scratch samples), innermost first.
void InverseInnerLevels(double* Coef, int32_t W, int32_t H, ptrdiff_t S, int32_t Depth, double* Work,
                        double* Rows) {
  if (Depth <= 0 || W / 2 <= 0 || H / 2 <= 0) return;
  const int32_t w = W / 2, h = H / 2;
  InverseInnerLevels(Coef, w, h, S, Depth - 1, Work, Rows);
  InverseLevelInto(Coef, Work, w, h, S, w, Rows);
  for (int32_t y = 0; y < h; ++y) std::copy_n(Work + y * ptrdiff_t{w}, w, Coef + y * S);
}

// Visits the detail region of level l (the level's region minus the next
// level's quarter) as row spans: Fn(index of the span's first sample, count).
template <class Fn>
void ForDetailRegion(int32_t W, int32_t H, int32_t l, Fn&& fn) {
  const int32_t wl = Half(W, l), hl = Half(H, l);
  const int32_t wn = Half(W, l + 1), hn = Half(H, l + 1);
  if (wl > wn) {
    for (int32_t y = 0; y < hn; ++y) fn(At(wn, y, W), wl - wn);
  }
  if (wl > 0) {
    for (int32_t y = hn; y < hl; ++y) fn(At(0, y, W), wl);
  }
}

template <class Fn>
void ForLowBand(int32_t W, int32_t H, int32_t Depth, Fn&& fn) {
  const int32_t wn = Half(W, Depth + 1), hn = Half(H, Depth + 1);
  if (wn <= 0) return;
  for (int32_t y = 0; y < hn; ++y) fn(At(0, y, W), wn);
}

typedef int32_t I4 __attribute__((vector_size(16), aligned(4), may_alias));

// Smallest and largest of n samples, each compared with the running values
// (none is NaN: the caller cleared them).
KO_WAVELET_CLONES
void MinMaxSpan(const double* C, int32_t n, double& Min, double& Max) {
  V4 mn = Splat4(Min), mx = Splat4(Max);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 c = Load4(C + i);
    mn = c < mn ? c : mn;
    mx = c > mx ? c : mx;
  }
  double smn = Min, smx = Max;
  for (int e = 0; e < 4; ++e) {
    if (mn[e] < smn) smn = mn[e];
    if (mx[e] > smx) smx = mx[e];
  }
  for (; i < n; ++i) {
    if (C[i] < smn) smn = C[i];
    if (C[i] > smx) smx = C[i];
  }
  Min = smn;
  Max = smx;
}

// Q := round(C * Factor), clamped to -Top..Top; NaN gives 0.
KO_INLINE void QuantRun(const double* C, int32_t* Q, int32_t n, double Factor, double Top) {
  const V4 f = Splat4(Factor), hi = Splat4(Top), lo = Splat4(-Top), shift = Splat4(6755399441055744.0),
           zero = Splat4(0.0);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 v = Load4(C + i) * f;
    V4 t = v < lo ? lo : v;
    t = hi < t ? hi : t;
    t = (t + shift) - shift;  // WaveletRound, lane by lane
    t = v == v ? t : zero;
    *reinterpret_cast<I4*>(Q + i) = __builtin_convertvector(t, I4);
  }
  for (; i < n; ++i) {
    const double v = C[i] * Factor;
    Q[i] = std::isnan(v) ? 0 : static_cast<int32_t>(WaveletRound(std::clamp(v, -Top, Top)));
  }
}

KO_WAVELET_CLONES
void QuantSpan(const double* C, int32_t* Q, int32_t n, double Factor, double Top) {
  QuantRun(C, Q, n, Factor, Top);
}

KO_WAVELET_CLONES
void DequantSpan(const int32_t* Q, double* C, int32_t n, double R) {
  const V4 r = Splat4(R);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4)
    Store4(C + i, __builtin_convertvector(*reinterpret_cast<const I4*>(Q + i), V4) * r);
  for (; i < n; ++i) C[i] = Q[i] * R;
}

// Non-finite samples become 0.
KO_WAVELET_CLONES
void FiniteSpan(double* C, size_t n) {
  const V4 zero = Splat4(0.0);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 c = Load4(C + i);
    Store4(C + i, c - c == zero ? c : zero);
  }
  for (; i < n; ++i)
    if (!std::isfinite(C[i])) C[i] = 0.0;
}

// Thresholds n samples: non-finite ones become 0 uncounted, non-zero ones
// with |c| <= Eps become 0 and are counted.
KO_WAVELET_CLONES
int32_t ZeroOutSpan(double* C, int32_t n, double Eps) {
  const V4 zero = Splat4(0.0), eps = Splat4(Eps);
  M4 counted = {0, 0, 0, 0};
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 c = Load4(C + i);
    const M4 finite = c - c == zero;
    const M4 small = finite & (c != zero) & (c <= eps) & (-c <= eps);
    counted -= small;
    Store4(C + i, (finite & ~small) ? c : zero);
  }
  int32_t count = static_cast<int32_t>(counted[0] + counted[1] + counted[2] + counted[3]);
  for (; i < n; ++i) {
    const double c = C[i];
    if (!std::isfinite(c)) {
      C[i] = 0.0;
    } else if (c != 0.0 && std::fabs(c) <= Eps) {
      C[i] = 0.0;
      ++count;
    }
  }
  return count;
}

// Factor and quantisation of one band; Visit(fn) calls fn for each span.
template <class Visit>
double QuantBand(double* Coef, int32_t* Quant, int32_t Bits, Visit&& visit) {
  double mn = 1.0e8, mx = -1.0e8;
  visit([&](size_t i, int32_t n) { MinMaxSpan(Coef + i, n, mn, mx); });
  const double top = std::ldexp(1.0, Bits) - 1.0;
  const double factor = WaveletBandFactor(mn, mx, top);
  // The extreme maps to +-top, so the clamp only matters when a subnormal
  // extreme (from decoded hostile data) overflows the factor to infinity.
  visit([&](size_t i, int32_t n) { QuantSpan(Coef + i, Quant + i, n, factor, top); });
  return factor;
}

// True when the Width x Height regions of two planes with rows RowLength
// apart share no sample.
bool Apart(const double* P, const double* Q, int32_t Width, int32_t Height, int32_t RowLength) {
  const size_t span = At(Width, Height - 1, RowLength);
  const auto p = reinterpret_cast<uintptr_t>(P), q = reinterpret_cast<uintptr_t>(Q);
  return p + span * sizeof(double) <= q || q + span * sizeof(double) <= p;
}

void CopyRegion(const double* Source, double* Dest, int32_t Width, int32_t Height, int32_t RowLength) {
  for (int32_t y = 0; y < Height; ++y)
    std::copy_n(Source + At(0, y, RowLength), Width, Dest + At(0, y, RowLength));
}

// Colour planes of n samples: Y = 0.3 R + 0.59 G + 0.11 B, U = (B - Y) 0.493,
// V = (R - Y) 0.877, in this order of operations. Outputs may be the inputs.
KO_ROW_KERNEL void ToYUV(const double* R, const double* G, const double* B, double* Y, double* U, double* V,
                     int32_t n) {
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 r = Load4(R + i), g = Load4(G + i), b = Load4(B + i);
    const V4 y = Splat4(0.3) * r + Splat4(0.59) * g + Splat4(0.11) * b;
    Store4(Y + i, y);
    Store4(U + i, (b - y) * Splat4(0.493));
    Store4(V + i, (r - y) * Splat4(0.877));
  }
  for (; i < n; ++i) {
    const double r = R[i], g = G[i], b = B[i];
    const double y = 0.3 * r + 0.59 * g + 0.11 * b;
    Y[i] = y;
    U[i] = (b - y) * 0.493;
    V[i] = (r - y) * 0.877;
  }
}

// And back: R = Y + 1.140251 V, B = Y + 2.028398 U, G = (Y - 0.3 R - 0.11 B)
// 1.694915. Outputs may be the inputs.
KO_ROW_KERNEL void ToRGB(const double* Y, const double* U, const double* V, double* R, double* G, double* B,
                     int32_t n) {
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 y = Load4(Y + i), u = Load4(U + i), v = Load4(V + i);
    const V4 r = y + Splat4(1.140251) * v;
    const V4 b = y + Splat4(2.028398) * u;
    Store4(R + i, r);
    Store4(B + i, b);
    Store4(G + i, (y - Splat4(0.3) * r - Splat4(0.11) * b) * Splat4(1.694915));
  }
  for (; i < n; ++i) {
    const double y = Y[i], u = U[i], v = V[i];
    const double r = y + 1.140251 * v;
    const double b = y + 2.028398 * u;
    R[i] = r;
    B[i] = b;
    G[i] = (y - 0.3 * r - 0.11 * b) * 1.694915;
  }
}

// Colour conversion and the first forward level, a pair of rows at a time,
// from R, G, B into Y, U, V (regions apart).
KO_WAVELET_CLONES
void ForwardRGBLevel(const double* R, const double* G, const double* B, double* Y, double* U, double* V,
                     int32_t W, int32_t H, int32_t S) {
  std::vector<double> scratch(6 * static_cast<size_t>(W));
  double* y0 = scratch.data();
  double *y1 = y0 + W, *u0 = y1 + W, *u1 = u0 + W, *v0 = u1 + W, *v1 = v0 + W;
  const int32_t hh = H / 2;
  for (int32_t j = 0; j < hh; ++j) {
    const size_t r0 = At(0, 2 * j, S), r1 = At(0, 2 * j + 1, S);
    ToYUV(R + r0, G + r0, B + r0, y0, u0, v0, W);
    ToYUV(R + r1, G + r1, B + r1, y1, u1, v1, W);
    const size_t lo = At(0, j, S), hi = At(0, hh + j, S);
    ForwardRowPair(y0, y1, Y + lo, Y + hi, W);
    ForwardRowPair(u0, u1, U + lo, U + hi, W);
    ForwardRowPair(v0, v1, V + lo, V + hi, W);
  }
  if (H & 1) {
    for (double* plane : {Y, U, V}) std::fill_n(plane + At(0, H - 1, S), W, 0.0);
  }
}

// The last inverse level and the colour conversion, a pair of rows at a
// time, from Y, U, V into R, G, B (regions apart).
KO_WAVELET_CLONES
void InverseRGBLevel(const double* Y, const double* U, const double* V, double* R, double* G, double* B,
                     int32_t W, int32_t H, int32_t S) {
  std::vector<double> scratch(8 * static_cast<size_t>(W));
  double* e = scratch.data();
  double *o = e + W, *y0 = o + W, *y1 = y0 + W, *u0 = y1 + W, *u1 = u0 + W, *v0 = u1 + W, *v1 = v0 + W;
  const int32_t nh = H / 2;
  for (int32_t j = 0; j < nh; ++j) {
    InverseRowPair(Y, S, W, H, j, e, o, y0, y1);
    InverseRowPair(U, S, W, H, j, e, o, u0, u1);
    InverseRowPair(V, S, W, H, j, e, o, v0, v1);
    const size_t r0 = At(0, 2 * j, S), r1 = At(0, 2 * j + 1, S);
    ToRGB(y0, u0, v0, R + r0, G + r0, B + r0, W);
    ToRGB(y1, u1, v1, R + r1, G + r1, B + r1, W);
  }
  if (H & 1) {
    // The last row of each inverse is 0; it converts like any other.
    std::fill_n(y0, W, 0.0);
    const size_t r = At(0, H - 1, S);
    ToRGB(y0, y0, y0, R + r, G + r, B + r, W);
  }
}

// ---- fused depth-0 paths ----

typedef uint32_t U4 __attribute__((vector_size(16), aligned(4), may_alias));

// Non-finite samples of a span become 0; with Threshold, non-zero ones with
// |c| <= Eps too (WaveletZeroOutGS); the results widen the running extremes.
KO_INLINE void FinishSpan(double* C, int32_t n, bool Threshold, double Eps, double& Min, double& Max) {
  const V4 zero = Splat4(0.0), eps = Splat4(Eps);
  V4 mn = Splat4(Min), mx = Splat4(Max);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    V4 c = Load4(C + i);
    c = c - c == zero ? c : zero;
    if (Threshold) c = ((c != zero) & (c <= eps) & (-c <= eps)) ? zero : c;
    Store4(C + i, c);
    mn = c < mn ? c : mn;
    mx = c > mx ? c : mx;
  }
  double smn = Min, smx = Max;
  for (int e = 0; e < 4; ++e) {
    if (mn[e] < smn) smn = mn[e];
    if (mx[e] > smx) smx = mx[e];
  }
  for (; i < n; ++i) {
    double c = C[i];
    if (!std::isfinite(c)) c = 0.0;
    if (Threshold && c != 0.0 && std::fabs(c) <= Eps) c = 0.0;
    C[i] = c;
    if (c < smn) smn = c;
    if (c > smx) smx = c;
  }
  Min = smn;
  Max = smx;
}

// The depth-0 analysis of rows 2j and 2j + 1 given as R, G, B rows: colour
// conversion, forward step into rows j and hh + j of Y, U, V, then the
// clearing, thresholding and extremes of WaveletAnalysePixels. Scratch holds
// 6 W samples.
KO_ROW_KERNEL void AnalyseRowPair(const double* const In[2][3], double* const Planes[3], int32_t W, int32_t H,
                              int32_t j, double Eps, double* Scratch, TWaveletExtremes& X) {
  double* yuv[2][3];
  for (int r = 0; r < 2; ++r)
    for (int p = 0; p < 3; ++p) yuv[r][p] = Scratch + (3 * r + p) * ptrdiff_t{W};
  for (int r = 0; r < 2; ++r) ToYUV(In[r][0], In[r][1], In[r][2], yuv[r][0], yuv[r][1], yuv[r][2], W);
  const int32_t hh = H / 2, hw = W / 2;
  for (int p = 0; p < 3; ++p) {
    double* lo = Planes[p] + At(0, j, W);
    double* hi = Planes[p] + At(0, hh + j, W);
    ForwardRowPair(yuv[0][p], yuv[1][p], lo, hi, W);
    FinishSpan(lo, hw, false, Eps, X.Min[p][1], X.Max[p][1]);
    FinishSpan(lo + hw, W - hw, true, Eps, X.Min[p][0], X.Max[p][0]);
    FinishSpan(hi, W, false, Eps, X.Min[p][0], X.Max[p][0]);
  }
}

// After the last pair: an odd height leaves a last row of zeros, part of
// the detail band.
void AnalyseLastRow(double* const Planes[3], int32_t W, int32_t H, TWaveletExtremes& X) {
  if (!(H & 1)) return;
  for (int p = 0; p < 3; ++p) {
    std::fill_n(Planes[p] + At(0, H - 1, W), W, 0.0);
    if (0.0 < X.Min[p][0]) X.Min[p][0] = 0.0;
    if (0.0 > X.Max[p][0]) X.Max[p][0] = 0.0;
  }
}

// The R, G, B doubles of a row of 32-bit pixels.
KO_ROW_KERNEL void PixelsToRGB(const uint32_t* Px, double* R, double* G, double* B, int32_t n) {
  int32_t i = 0;
  const U4 m = {0xFF, 0xFF, 0xFF, 0xFF};
  for (; i + 4 <= n; i += 4) {
    const U4 p = *reinterpret_cast<const U4*>(Px + i);
    Store4(R + i, __builtin_convertvector(reinterpret_cast<I4>((p >> 16) & m), V4));
    Store4(G + i, __builtin_convertvector(reinterpret_cast<I4>((p >> 8) & m), V4));
    Store4(B + i, __builtin_convertvector(reinterpret_cast<I4>(p & m), V4));
  }
  for (; i < n; ++i) {
    R[i] = (Px[i] >> 16) & 0xFF;
    G[i] = (Px[i] >> 8) & 0xFF;
    B[i] = Px[i] & 0xFF;
  }
}

// A channel as a byte: <= 0 (and NaN) gives 0, >= 255 gives 255, otherwise
// rounded half to even.
KO_INLINE I4 ChannelBytes(V4 v) {
  const V4 zero = Splat4(0.0), top = Splat4(255.0), shift = Splat4(6755399441055744.0);
  const V4 t = (v + shift) - shift;
  return __builtin_convertvector(v > zero ? (v >= top ? top : t) : zero, I4);
}

KO_ROW_KERNEL void RGBToPixels(const double* R, const double* G, const double* B, uint32_t* Px, int32_t n) {
  int32_t i = 0;
  const I4 alpha = {int32_t(0xFF000000u), int32_t(0xFF000000u), int32_t(0xFF000000u), int32_t(0xFF000000u)};
  for (; i + 4 <= n; i += 4) {
    const I4 p = alpha | ChannelBytes(Load4(R + i)) << 16 | ChannelBytes(Load4(G + i)) << 8 |
                 ChannelBytes(Load4(B + i));
    *reinterpret_cast<I4*>(Px + i) = p;
  }
  for (; i < n; ++i)
    Px[i] = 0xFF000000u | ChannelByte(R[i]) << 16 | ChannelByte(G[i]) << 8 | ChannelByte(B[i]);
}

KO_INLINE void DequantRow(const int32_t* Q, double* C, int32_t n, double R) {
  const V4 r = Splat4(R);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) Store4(C + i, __builtin_convertvector(*reinterpret_cast<const I4*>(Q + i), V4) * r);
  for (; i < n; ++i) C[i] = Q[i] * R;
}

// Row of W samples of TDequantRows: with Coef, quantised first into Q with
// the factors of Table (values up to Top); then dequantised into Row with
// the reciprocals RLow (the first Low samples) and RDetail (the rest).
KO_ROW_KERNEL void FillDequantRow(int32_t* Q, const double* Coef, double* Row, int32_t Low, int32_t W,
                                  const double* Table, double Top, double RLow, double RDetail) {
  if (Coef) {
    QuantRun(Coef, Q, Low, Table[1], Top);
    QuantRun(Coef + Low, Q + Low, W - Low, Table[0], Top);
  }
  DequantRow(Q, Row, Low, RLow);
  DequantRow(Q + Low, Row + Low, W - Low, RDetail);
}

// Dequantised rows of one depth-0 plane, made when first asked for and kept
// while the column step may still read them: up to five average rows
// (j - 2 .. j + 2) and three detail rows around the pair being made.
//
// With Coef, each row is first quantised from Coef into Q (the factors of
// Table, values up to Top), so that quantisation and synthesis take one pass.
class TDequantRows {
public:
  TDequantRows(const int32_t* Q, const double* Table, int32_t W, int32_t H, double* Slots,
               const double* Coef = nullptr, double Top = 0.0)
      : FQ(Q), FW(W), FNh(H / 2), FSlots(Slots), FCoef(Coef), FTop(Top), FTable(Table) {
    FDetail = Table[0] != 0.0 ? 1.0 / Table[0] : 0.0;
    FLow = Table[1] != 0.0 ? 1.0 / Table[1] : 0.0;
    std::fill(std::begin(FTags), std::end(FTags), -1);
  }
  KO_INLINE const double* Row(int32_t y) {
    const int32_t slot = y < FNh ? (y & 7) : 8 + ((y - FNh) & 3);
    double* row = FSlots + slot * ptrdiff_t{FW};
    if (FTags[slot] != y) {
      FTags[slot] = y;
      // The low band is the top-left quarter; everything else is detail.
      const int32_t low = y < FNh ? FW / 2 : 0;
      FillDequantRow(const_cast<int32_t*>(FQ) + At(0, y, FW), FCoef ? FCoef + At(0, y, FW) : nullptr, row, low,
                     FW, FTable, FTop, FLow, FDetail);
    }
    return row;
  }
  KO_INLINE TPairRows Pair(int32_t j) {
    const double* A = Row(j);
    const double* D = Row(FNh + j);
    auto a = [&](int32_t r) KO_LAMBDA_INLINE { return r >= 0 && r < FNh ? Row(r) : A; };
    auto d = [&](int32_t r) KO_LAMBDA_INLINE { return r >= 0 && r < FNh ? Row(FNh + r) : D; };
    return {a(j - 2), a(j - 1), A, a(j + 1), a(j + 2), d(j - 1), D, d(j + 1)};
  }
  static constexpr int32_t kSlots = 12;

private:
  const int32_t* FQ;
  int32_t FW, FNh;
  double* FSlots;
  const double* FCoef;
  double FTop;
  const double* FTable;
  double FDetail, FLow;
  int32_t FTags[kSlots];
};

// Coefficient planes to quantise while synthesising (see TDequantRows).
struct TQuantSource {
  const double* Coef[3];
  double Top[3];
};

// Depth-0 synthesis of quantised Y, U, V: each finished pair of R, G, B rows
// goes to Pair(j, rows) (rows[r][c]: row 2j + r, channel R, G, B), and an odd
// height's last row (zeros through the colour conversion) to Last(rows[0]).
template <class PairSink, class LastSink>
KO_INLINE void SynthesiseRows(const int32_t* const Q[3], const double* const T[3], int32_t W, int32_t H,
                              PairSink&& Pair, LastSink&& Last, const TQuantSource* Source = nullptr) {
  const size_t w = static_cast<size_t>(W);
  std::vector<double> scratch((3 * TDequantRows::kSlots + 2 + 6 + 6) * w);
  double* slots = scratch.data();
  auto coef = [&](int p) KO_LAMBDA_INLINE { return Source ? Source->Coef[p] : nullptr; };
  auto top = [&](int p) KO_LAMBDA_INLINE { return Source ? Source->Top[p] : 0.0; };
  TDequantRows planes[3] = {{Q[0], T[0], W, H, slots, coef(0), top(0)},
                            {Q[1], T[1], W, H, slots + TDequantRows::kSlots * w, coef(1), top(1)},
                            {Q[2], T[2], W, H, slots + 2 * TDequantRows::kSlots * w, coef(2), top(2)}};
  double* e = slots + 3 * TDequantRows::kSlots * w;
  double* o = e + w;
  double* yuv = o + w;        // rows 2j, 2j + 1 of Y, U, V
  double* rgb = yuv + 6 * w;  // and of R, G, B
  double* in[2][3];
  double* out[2][3];
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      in[r][c] = yuv + (3 * r + c) * w;
      out[r][c] = rgb + (3 * r + c) * w;
    }
  const int32_t nh = H / 2;
  for (int32_t j = 0; j < nh; ++j) {
    for (int p = 0; p < 3; ++p) InverseRowPair(planes[p].Pair(j), W, H, j, e, o, in[0][p], in[1][p]);
    for (int r = 0; r < 2; ++r) ToRGB(in[r][0], in[r][1], in[r][2], out[r][0], out[r][1], out[r][2], W);
    Pair(j, out);
  }
  if (H & 1) {
    std::fill_n(e, W, 0.0);
    ToRGB(e, e, e, out[0][0], out[0][1], out[0][2], W);
    Last(out[0]);
  }
}

KO_WAVELET_CLONES
void AnalysePixelsImpl(const uint8_t* Pixels, ptrdiff_t Pitch, double* R, double* G, double* B, double* Y,
                       double* U, double* V, int32_t W, int32_t H, double Eps, TWaveletExtremes& X) {
  const size_t w = static_cast<size_t>(W);
  std::vector<double> scratch(12 * w);  // 6 rows for the analysis, 6 for R, G, B when not kept
  double* const planes[3] = {Y, U, V};
  // Row y's R, G, B: in the planes when they are kept, else in scratch.
  auto rowOf = [&](int32_t y, int32_t r, const double* out[3]) KO_LAMBDA_INLINE {
    double* rgb[3];
    for (int c = 0; c < 3; ++c)
      rgb[c] = R ? (c == 0 ? R : c == 1 ? G : B) + At(0, y, W) : scratch.data() + (6 + 3 * r + c) * w;
    PixelsToRGB(reinterpret_cast<const uint32_t*>(Pixels + y * Pitch), rgb[0], rgb[1], rgb[2], W);
    for (int c = 0; c < 3; ++c) out[c] = rgb[c];
  };
  const int32_t hh = H / 2;
  for (int32_t j = 0; j < hh; ++j) {
    const double* in[2][3];
    for (int r = 0; r < 2; ++r) rowOf(2 * j + r, r, in[r]);
    AnalyseRowPair(in, planes, W, H, j, Eps, scratch.data(), X);
  }
  if ((H & 1) && R) {
    const double* last[3];
    rowOf(H - 1, 0, last);
  }
  AnalyseLastRow(planes, W, H, X);
}

KO_WAVELET_CLONES
void RecodeRGBImpl(const int32_t* const Q[3], const double* const T[3], double* R, double* G, double* B,
                   double* Y, double* U, double* V, int32_t W, int32_t H, double Eps, TWaveletExtremes& X) {
  std::vector<double> scratch(6 * static_cast<size_t>(W));
  double* const planes[3] = {Y, U, V};
  SynthesiseRows(
      Q, T, W, H,
      [&](int32_t j, double* const(&rows)[2][3]) KO_LAMBDA_INLINE {
        const double* in[2][3];
        for (int r = 0; r < 2; ++r) {
          const size_t base = At(0, 2 * j + r, W);
          for (int c = 0; c < 3; ++c) in[r][c] = rows[r][c];
          if (!R) continue;
          std::copy_n(rows[r][0], W, R + base);
          std::copy_n(rows[r][1], W, G + base);
          std::copy_n(rows[r][2], W, B + base);
        }
        AnalyseRowPair(in, planes, W, H, j, Eps, scratch.data(), X);
      },
      [&](double* const(&row)[3]) KO_LAMBDA_INLINE {
        if (!R) return;
        const size_t base = At(0, H - 1, W);
        std::copy_n(row[0], W, R + base);
        std::copy_n(row[1], W, G + base);
        std::copy_n(row[2], W, B + base);
      });
  AnalyseLastRow(planes, W, H, X);
}

KO_WAVELET_CLONES
void SynthesiseRGBImpl(const int32_t* const Q[3], const double* const T[3], double* R, double* G, double* B,
                       int32_t W, int32_t H) {
  SynthesiseRows(
      Q, T, W, H,
      [&](int32_t j, double* const(&rows)[2][3]) KO_LAMBDA_INLINE {
        for (int r = 0; r < 2; ++r) {
          const size_t base = At(0, 2 * j + r, W);
          std::copy_n(rows[r][0], W, R + base);
          std::copy_n(rows[r][1], W, G + base);
          std::copy_n(rows[r][2], W, B + base);
        }
      },
      [&](double* const(&row)[3]) KO_LAMBDA_INLINE {
        const size_t base = At(0, H - 1, W);
        std::copy_n(row[0], W, R + base);
        std::copy_n(row[1], W, G + base);
        std::copy_n(row[2], W, B + base);
      });
}

KO_WAVELET_CLONES
void SynthesisePixelsImpl(const int32_t* const Q[3], const double* const T[3], uint8_t* Pixels,
                          ptrdiff_t Pitch, int32_t W, int32_t H, const TQuantSource* Source) {
  auto row = [&](int32_t y) KO_LAMBDA_INLINE { return reinterpret_cast<uint32_t*>(Pixels + y * Pitch); };
  SynthesiseRows(
      Q, T, W, H,
      [&](int32_t j, double* const(&rows)[2][3]) KO_LAMBDA_INLINE {
        for (int r = 0; r < 2; ++r) RGBToPixels(rows[r][0], rows[r][1], rows[r][2], row(2 * j + r), W);
      },
      [&](double* const(&last)[3])
          KO_LAMBDA_INLINE { RGBToPixels(last[0], last[1], last[2], row(H - 1), W); },
      Source);
  if (Source && (H & 1)) {
    // The last row of an odd height is detail the synthesis never reads.
    for (int p = 0; p < 3; ++p) {
      const size_t base = At(0, H - 1, W);
      QuantRun(Source->Coef[p] + base, const_cast<int32_t*>(Q[p]) + base, W, T[p][0], Source->Top[p]);
    }
  }
}

// ---- the depth-0 decode ----
// A decode runs the stream's synthesis, the analysis at the finest setting
// and the synthesis of that analysis. Each is done a pair of rows at a time
// from rows that stay in cache, and the samples of a row stay split into
// even and odd columns from the inverse row step to the forward step that
// pairs them again (or to the pixels), so nothing is interleaved and split
// back. Every lane does what the scalar forms above do, operation for
// operation, so the results are theirs to the last bit.
//
// The kernels are built three times, for AVX-512, AVX2 and plain x86-64 (or
// once, plainly, elsewhere), each set with its helpers and in a file of its
// own (fmxZkoWaveletDecode.h): a helper built for the plain set and inlined
// later would keep its vectors split to the plain set's width.

using wavelet::PlaneLayout;
using wavelet::PrivateLayout;
using wavelet::TDecodeSet;
using wavelet::TRecodeLayout;

const TDecodeSet& DecodeSet(TWaveletIsa Isa) {
  switch (Isa) {
#if defined(KO_DECODE_SETS)
    case TWaveletIsa::AVX512:
      return wavelet::GDecodeAvx512;
    case TWaveletIsa::AVX2:
      return wavelet::GDecodeAvx2;
#endif
    default:
      return wavelet::GDecodePlain;
  }
}

TWaveletIsa BestDecodeIsa() {
#if defined(KO_DECODE_SETS)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
    return TWaveletIsa::AVX512;
  if (__builtin_cpu_supports("avx2")) return TWaveletIsa::AVX2;
#endif
  return TWaveletIsa::Plain;
}

// The set in use: the best the machine has unless a test lowered it.
std::atomic<TWaveletIsa> GDecodeIsa{BestDecodeIsa()};

const TDecodeSet& DecodeSetInUse() { return DecodeSet(GDecodeIsa.load(std::memory_order_relaxed)); }

void RecodePlanesImpl(const int32_t* const Q[3], const double* const T[3], double* const C[3], int32_t W,
                      int32_t H, const TRecodeLayout& L, TWaveletExtremes& Out) {
  DecodeSetInUse().RecodePlanes(Q, T, C, W, H, L, Out);
}

void RecodePlanesImpl(TWaveletRowSource& Source, const double* const T[3], double* const C[3], int32_t W,
                      int32_t H, const TRecodeLayout& L, TWaveletExtremes& Out) {
  DecodeSetInUse().RecodeRows(Source, T, C, W, H, L, Out);
}

// The row scratch of a decode of width W, for whichever instruction set runs.
size_t DecodeRowsLength(int32_t W) {
  size_t n = 0;
  for (TWaveletIsa isa : {TWaveletIsa::Plain, TWaveletIsa::AVX2, TWaveletIsa::AVX512})
    n = std::max(n, DecodeSet(isa).ScratchLength(W));
  return n;
}

void QuantSynthesisePixelsImpl(const double* const C[3], const TRecodeLayout& L, const double (&F)[3][2],
                               const double (&Top)[3], uint8_t* Pixels, ptrdiff_t Pitch, int32_t W,
                               int32_t H) {
  DecodeSetInUse().QuantSynthesisePixels(C, L, F, Top, Pixels, Pitch, W, H);
}

// The factors WaveletQuantKnownGS gives each band of the three planes, into
// the tables' first two entries; Top gets each plane's largest value.
void Depth0Factors(const int32_t Bits[3], const TWaveletExtremes& Extremes, double* const Tables[3],
                   double (&Top)[3]) {
  for (int p = 0; p < 3; ++p) {
    const double top = std::ldexp(1.0, Bits[p]) - 1.0;
    Top[p] = top;
    for (int band = 0; band < 2; ++band) {
      const double mn = Extremes.Min[p][band], mx = Extremes.Max[p][band];
      const double factor = WaveletBandFactor(mn, mx, top);
      Tables[p][band] = factor;
    }
  }
}

// The caller's work plane, or else (for a non-empty region) a Width x Height
// one held by Own for the length of the call.
double* WorkPlane(double* Work, std::unique_ptr<double[]>& Own, int32_t Width, int32_t Height) {
  if (Work || Width <= 0 || Height <= 0) return Work;
  Own = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(Width) * static_cast<size_t>(Height));
  return Own.get();
}

template <class Visit>
void DequantBand(const int32_t* Quant, double* Coef, double Factor, Visit&& visit) {
  const double r = Factor != 0.0 ? 1.0 / Factor : 0.0;
  visit([&](size_t i, int32_t n) { DequantSpan(Quant + i, Coef + i, n, r); });
}

}  // namespace

void WaveletGS(const double* Source, double* Dest, int32_t Width, int32_t Height, int32_t RowLength,
               [[maybe_unused]] int32_t Rows, int32_t Depth, double* Work) {
  assert(Width <= RowLength && Height <= Rows);
  if (Width <= 0 || Height <= 0) return;
  std::unique_ptr<double[]> own;
  auto work = [&] { return Work ? Work : Work = WorkPlane(nullptr, own, Width, Height); };
  if (Apart(Source, Dest, Width, Height, RowLength)) {
    ForwardLevelInto(Source, Dest, Width, Height, RowLength, RowLength);
  } else {
    if (Source != Dest) CopyRegion(Source, Dest, Width, Height, RowLength);
    ForwardLevelInPlace(Dest, Width, Height, RowLength, work());
  }
  int32_t w = Width / 2, h = Height / 2;
  for (int32_t level = 1; level <= Depth && w > 0 && h > 0; ++level) {
    ForwardLevelInPlace(Dest, w, h, RowLength, work());
    w /= 2;
    h /= 2;
  }
}

void WaveletRGB(const double* R, const double* G, const double* B, double* Y, double* U, double* V,
                int32_t Width, int32_t Height, int32_t RowLength, int32_t Rows, int32_t Depth, double* Work) {
  if (Width <= 0 || Height <= 0) return;
  const bool apart = Apart(R, Y, Width, Height, RowLength) && Apart(R, U, Width, Height, RowLength) &&
                     Apart(R, V, Width, Height, RowLength) && Apart(G, Y, Width, Height, RowLength) &&
                     Apart(G, U, Width, Height, RowLength) && Apart(G, V, Width, Height, RowLength) &&
                     Apart(B, Y, Width, Height, RowLength) && Apart(B, U, Width, Height, RowLength) &&
                     Apart(B, V, Width, Height, RowLength);
  if (!apart) {
    // The colour planes written over their sources, then transformed in place.
    for (int32_t row = 0; row < Height; ++row) {
      const size_t base = At(0, row, RowLength);
      ToYUV(R + base, G + base, B + base, Y + base, U + base, V + base, Width);
    }
  } else {
    // Each pair of rows goes through the colour conversion and the first
    // level without a full-size intermediate plane.
    ForwardRGBLevel(R, G, B, Y, U, V, Width, Height, RowLength);
    if (Depth <= 0) return;
  }
  std::unique_ptr<double[]> own;
  Work = WorkPlane(Work, own, Width, Height);
  if (!apart) {
    WaveletGS(Y, Y, Width, Height, RowLength, Rows, Depth, Work);
    WaveletGS(U, U, Width, Height, RowLength, Rows, Depth, Work);
    WaveletGS(V, V, Width, Height, RowLength, Rows, Depth, Work);
    return;
  }
  for (double* plane : {Y, U, V}) {
    int32_t w = Width / 2, h = Height / 2;
    for (int32_t level = 1; level <= Depth && w > 0 && h > 0; ++level) {
      ForwardLevelInPlace(plane, w, h, RowLength, Work);
      w /= 2;
      h /= 2;
    }
  }
}

void DeWaveletGS(double* Coef, double* Dest, int32_t Width, int32_t Height, int32_t RowLength,
                 [[maybe_unused]] int32_t Rows, int32_t Depth, double* Work) {
  assert(Width <= RowLength && Height <= Rows);
  if (Width <= 0 || Height <= 0) return;
  std::unique_ptr<double[]> own;
  auto work = [&] { return Work ? Work : Work = WorkPlane(nullptr, own, Width, Height); };
  std::vector<double> rows(2 * static_cast<size_t>(Width));
  if (Depth > 0) InverseInnerLevels(Coef, Width, Height, RowLength, Depth, work(), rows.data());
  if (Apart(Coef, Dest, Width, Height, RowLength)) {
    InverseLevelInto(Coef, Dest, Width, Height, RowLength, RowLength, rows.data());
  } else {
    InverseLevelInto(Coef, work(), Width, Height, RowLength, Width, rows.data());
    for (int32_t y = 0; y < Height; ++y)
      std::copy_n(Work + y * ptrdiff_t{Width}, Width, Dest + At(0, y, RowLength));
  }
}

void DeWaveletRGB(double* Y, double* U, double* V, double* R, double* G, double* B, int32_t Width,
                  int32_t Height, int32_t RowLength, int32_t Rows, int32_t Depth, double* Work) {
  if (Width <= 0 || Height <= 0) return;
  const bool apart = Apart(Y, R, Width, Height, RowLength) && Apart(Y, G, Width, Height, RowLength) &&
                     Apart(Y, B, Width, Height, RowLength) && Apart(U, R, Width, Height, RowLength) &&
                     Apart(U, G, Width, Height, RowLength) && Apart(U, B, Width, Height, RowLength) &&
                     Apart(V, R, Width, Height, RowLength) && Apart(V, G, Width, Height, RowLength) &&
                     Apart(V, B, Width, Height, RowLength);
  std::unique_ptr<double[]> own;
  if (!apart) {
    Work = WorkPlane(Work, own, Width, Height);
    // The output planes double as the temporaries: Y lands in G, U in B, V in R.
    DeWaveletGS(Y, G, Width, Height, RowLength, Rows, Depth, Work);
    DeWaveletGS(U, B, Width, Height, RowLength, Rows, Depth, Work);
    DeWaveletGS(V, R, Width, Height, RowLength, Rows, Depth, Work);
    for (int32_t row = 0; row < Height; ++row) {
      const size_t base = At(0, row, RowLength);
      ToRGB(G + base, B + base, R + base, R + base, G + base, B + base, Width);
    }
    return;
  }
  if (Depth > 0) {
    Work = WorkPlane(Work, own, Width, Height);
    std::vector<double> rows(2 * static_cast<size_t>(Width));
    for (double* plane : {Y, U, V})
      InverseInnerLevels(plane, Width, Height, RowLength, Depth, Work, rows.data());
  }
  // Each pair of rows goes through the last level and the colour conversion
  // without a full-size intermediate plane.
  InverseRGBLevel(Y, U, V, R, G, B, Width, Height, RowLength);
}

int32_t WaveletZeroOutGS(double* Coef, double Eps, uint8_t /*Unused*/, int32_t Width, int32_t Height,
                         int32_t Depth) {
  int32_t count = 0;
  const int32_t rows = Half(Height, Depth + 1), from = Half(Width, Depth + 1);
  if (from >= Width) return 0;
  for (int32_t y = 0; y < rows; ++y) count += ZeroOutSpan(Coef + At(from, y, Width), Width - from, Eps);
  return count;
}

void WaveletQuantGS(double* Coef, int32_t* Quant, int32_t Width, int32_t Height, int32_t Depth, int32_t Bits,
                    double* Table) {
  if (Width <= 0 || Height <= 0 || Width > 3000 || Height > 3000) return;
  FiniteSpan(Coef, static_cast<size_t>(Width) * static_cast<size_t>(Height));
  for (int32_t l = 0; l <= Depth; ++l) {
    Table[l] = QuantBand(Coef, Quant, Bits, [&](auto fn) { ForDetailRegion(Width, Height, l, fn); });
  }
  Table[Depth + 1] = QuantBand(Coef, Quant, Bits, [&](auto fn) { ForLowBand(Width, Height, Depth, fn); });
}

void WaveletQuantRGB(double* CoefY, double* CoefU, double* CoefV, int32_t* QuantY, int32_t* QuantU,
                     int32_t* QuantV, int32_t Width, int32_t Height, int32_t Depth, double* TableY,
                     double* TableU, double* TableV, int32_t BitsY, int32_t BitsU, int32_t BitsV) {
  WaveletQuantGS(CoefY, QuantY, Width, Height, Depth, BitsY, TableY);
  WaveletQuantGS(CoefU, QuantU, Width, Height, Depth, BitsU, TableU);
  WaveletQuantGS(CoefV, QuantV, Width, Height, Depth, BitsV, TableV);
}

void DeWaveletQuantGS(const int32_t* Quant, double* Coef, int32_t Width, int32_t Height, int32_t Depth,
                      const double* Table) {
  for (int32_t l = 0; l <= Depth; ++l) {
    DequantBand(Quant, Coef, Table[l], [&](auto fn) { ForDetailRegion(Width, Height, l, fn); });
  }
  DequantBand(Quant, Coef, Table[Depth + 1], [&](auto fn) { ForLowBand(Width, Height, Depth, fn); });
}

void DeWaveletQuantRGB(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV, double* CoefY,
                       double* CoefU, double* CoefV, int32_t Width, int32_t Height, int32_t Depth,
                       const double* TableY, const double* TableU, const double* TableV) {
  DeWaveletQuantGS(QuantY, CoefY, Width, Height, Depth, TableY);
  DeWaveletQuantGS(QuantU, CoefU, Width, Height, Depth, TableU);
  DeWaveletQuantGS(QuantV, CoefV, Width, Height, Depth, TableV);
}

int32_t WaveletCountZerosGS(const int32_t* Quant, int32_t Width, int32_t Height) {
  if (Width <= 0 || Height <= 0) return 0;
  const size_t n = static_cast<size_t>(Width) * static_cast<size_t>(Height);
  int32_t count = 0;
  for (size_t i = 0; i < n; ++i) count += Quant[i] == 0;
  return count;
}

void WaveletAnalysePixels(const uint8_t* Pixels, ptrdiff_t Pitch, double* R, double* G, double* B, double* Y,
                          double* U, double* V, int32_t Width, int32_t Height, double Eps,
                          TWaveletExtremes& Extremes) {
  if (Width <= 0 || Height <= 0) return;
  AnalysePixelsImpl(Pixels, Pitch, R, G, B, Y, U, V, Width, Height, Eps, Extremes);
}

void WaveletRecodeRGB(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV,
                      const double* TableY, const double* TableU, const double* TableV, double* R, double* G,
                      double* B, double* Y, double* U, double* V, int32_t Width, int32_t Height, double Eps,
                      TWaveletExtremes& Extremes) {
  if (Width <= 0 || Height <= 0) return;
  const int32_t* const q[3] = {QuantY, QuantU, QuantV};
  const double* const t[3] = {TableY, TableU, TableV};
  if (!R && !(Eps > 0.0)) {
    // What a decode asks for: the threshold clears nothing.
    double* const c[3] = {Y, U, V};
    RecodePlanesImpl(q, t, c, Width, Height, PlaneLayout(Width), Extremes);
    return;
  }
  RecodeRGBImpl(q, t, R, G, B, Y, U, V, Width, Height, Eps, Extremes);
}

void WaveletSynthesiseRGB(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV,
                          const double* TableY, const double* TableU, const double* TableV, double* R,
                          double* G, double* B, int32_t Width, int32_t Height) {
  if (Width <= 0 || Height <= 0) return;
  const int32_t* const q[3] = {QuantY, QuantU, QuantV};
  const double* const t[3] = {TableY, TableU, TableV};
  SynthesiseRGBImpl(q, t, R, G, B, Width, Height);
}

void WaveletQuantKnownGS(const double* Coef, int32_t* Quant, int32_t Width, int32_t Height, int32_t Bits,
                         const double Min[2], const double Max[2], double* Table) {
  if (Width <= 0 || Height <= 0 || Width > 3000 || Height > 3000) return;
  const double top = std::ldexp(1.0, Bits) - 1.0;
  for (int band = 0; band < 2; ++band) {
    const double mn = Min[band], mx = Max[band];
    const double factor = WaveletBandFactor(mn, mx, top);
    Table[band] = factor;
    auto quant = [&](size_t i, int32_t n) { QuantSpan(Coef + i, Quant + i, n, factor, top); };
    if (band == 0) {
      ForDetailRegion(Width, Height, 0, quant);
    } else {
      ForLowBand(Width, Height, 0, quant);
    }
  }
}

void WaveletQuantSynthesisePixels(const double* CoefY, const double* CoefU, const double* CoefV,
                                  int32_t* QuantY, int32_t* QuantU, int32_t* QuantV, int32_t Width,
                                  int32_t Height, const int32_t Bits[3], const TWaveletExtremes& Extremes,
                                  double* TableY, double* TableU, double* TableV, uint8_t* Pixels,
                                  ptrdiff_t Pitch) {
  if (Width <= 0 || Height <= 0 || Width > 3000 || Height > 3000) return;
  double* const tables[3] = {TableY, TableU, TableV};
  TQuantSource source{{CoefY, CoefU, CoefV}, {}};
  Depth0Factors(Bits, Extremes, tables, source.Top);
  if (!QuantY) {
    const double* const c[3] = {CoefY, CoefU, CoefV};
    const double f[3][2] = {{TableY[0], TableY[1]}, {TableU[0], TableU[1]}, {TableV[0], TableV[1]}};
    QuantSynthesisePixelsImpl(c, PlaneLayout(Width), f, source.Top, Pixels, Pitch, Width, Height);
    return;
  }
  const int32_t* const q[3] = {QuantY, QuantU, QuantV};
  const double* const t[3] = {TableY, TableU, TableV};
  SynthesisePixelsImpl(q, t, Pixels, Pitch, Width, Height, &source);
}

size_t WaveletRecodeScratchLength(int32_t Width, int32_t Height) {
  if (Width <= 0 || Height <= 0) return 0;
  // Room to start the plane on a 64-byte line; the first plane's scratch
  // also holds the decode's rows after its coefficients.
  return static_cast<size_t>(PrivateLayout(Width, Height).Stride) * static_cast<size_t>(Height) + 8 +
         DecodeRowsLength(Width);
}

namespace {

// WaveletRecodePixels with pass 1 (RecodePlanesImpl into the scratch planes,
// laid out by the given layout) done by Recode.
template <class RecodeFn>
void RecodePixels(RecodeFn&& Recode, double* ScratchY, double* ScratchU, double* ScratchV, int32_t Width,
                  int32_t Height, const int32_t Bits[3], TWaveletExtremes& Extremes, double* OutTableY,
                  double* OutTableU, double* OutTableV, uint8_t* Pixels, ptrdiff_t Pitch) {
  auto line = [](double* p) {
    return reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
  };
  double* const c[3] = {line(ScratchY), line(ScratchU), line(ScratchV)};
  TRecodeLayout layout = PrivateLayout(Width, Height);
  // The decode's rows follow the first plane's coefficients (a whole number
  // of 64-byte lines).
  layout.Rows = c[0] + layout.Stride * Height;
  Recode(c, layout);
  if (Width > 3000 || Height > 3000) return;
  double* const tables[3] = {OutTableY, OutTableU, OutTableV};
  double top[3];
  Depth0Factors(Bits, Extremes, tables, top);
  const double f[3][2] = {
      {OutTableY[0], OutTableY[1]}, {OutTableU[0], OutTableU[1]}, {OutTableV[0], OutTableV[1]}};
  const double* const coef[3] = {c[0], c[1], c[2]};
  QuantSynthesisePixelsImpl(coef, layout, f, top, Pixels, Pitch, Width, Height);
}

}  // namespace

void WaveletRecodePixels(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV,
                         const double* TableY, const double* TableU, const double* TableV, double* ScratchY,
                         double* ScratchU, double* ScratchV, int32_t Width, int32_t Height,
                         const int32_t Bits[3], TWaveletExtremes& Extremes, double* OutTableY,
                         double* OutTableU, double* OutTableV, uint8_t* Pixels, ptrdiff_t Pitch) {
  if (Width <= 0 || Height <= 0) return;
  const int32_t* const q[3] = {QuantY, QuantU, QuantV};
  const double* const t[3] = {TableY, TableU, TableV};
  RecodePixels([&](double* const(&C)[3],
                   const TRecodeLayout& L) { RecodePlanesImpl(q, t, C, Width, Height, L, Extremes); },
               ScratchY, ScratchU, ScratchV, Width, Height, Bits, Extremes, OutTableY, OutTableU, OutTableV,
               Pixels, Pitch);
}

void WaveletRecodePixels(TWaveletRowSource& Rows, const double* TableY, const double* TableU,
                         const double* TableV, double* ScratchY, double* ScratchU, double* ScratchV,
                         int32_t Width, int32_t Height, const int32_t Bits[3], TWaveletExtremes& Extremes,
                         double* OutTableY, double* OutTableU, double* OutTableV, uint8_t* Pixels,
                         ptrdiff_t Pitch) {
  if (Width <= 0 || Height <= 0) return;
  const double* const t[3] = {TableY, TableU, TableV};
  RecodePixels([&](double* const(&C)[3],
                   const TRecodeLayout& L) { RecodePlanesImpl(Rows, t, C, Width, Height, L, Extremes); },
               ScratchY, ScratchU, ScratchV, Width, Height, Bits, Extremes, OutTableY, OutTableU, OutTableV,
               Pixels, Pitch);
}

void WaveletSynthesisePixels(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV,
                             const double* TableY, const double* TableU, const double* TableV,
                             uint8_t* Pixels, ptrdiff_t Pitch, int32_t Width, int32_t Height) {
  if (Width <= 0 || Height <= 0) return;
  const int32_t* const q[3] = {QuantY, QuantU, QuantV};
  const double* const t[3] = {TableY, TableU, TableV};
  SynthesisePixelsImpl(q, t, Pixels, Pitch, Width, Height, nullptr);
}

void WaveletRequantForTests(const double* Coef, double* Out, int32_t N, double Factor, double Top,
                            bool Split) {
  if (N <= 0) return;
  DecodeSetInUse().RequantForTests(Coef, Out, N, Factor, Top, Split);
}

void WaveletPixelsForTests(const double* Y, const double* U, const double* V, int32_t N, uint32_t* Out) {
  if (N <= 0) return;
  DecodeSetInUse().PixelsForTests(Y, U, V, N, Out);
}

TWaveletIsa WaveletDecodeIsa() { return GDecodeIsa.load(std::memory_order_relaxed); }

void WaveletLimitDecodeIsa(TWaveletIsa Limit) {
  GDecodeIsa.store(std::min(Limit, BestDecodeIsa()), std::memory_order_relaxed);
}

}  // namespace kelvora
