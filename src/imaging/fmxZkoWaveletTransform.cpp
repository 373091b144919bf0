// The HWL codec's signal path: RGB <-> YUV planes, a multi-level 2-D Haar
// transform with a smoothing inverse, thresholding and per-band quantisation.
// Stateless routines over caller-owned row-major double planes; any thread.
#include "imaging/fmxZkoWaveletTransform.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <memory>

namespace kelvora {

namespace {

// Every Haar step is scaled by 1/sqrt(2), so the transform is orthonormal.
const double kHaar = 1.0 / std::sqrt(2.0);

// Region size at a level; shifts of 31 or more would be undefined and give an
// empty region anyway.
inline int32_t Half(int32_t Size, int32_t Shift) { return Shift >= 31 ? 0 : Size >> Shift; }

inline size_t At(int32_t x, int32_t y, int32_t RowLength) {
  return static_cast<size_t>(y) * static_cast<size_t>(RowLength) + static_cast<size_t>(x);
}

// One forward level on the W x H region; Work holds at least W * H samples.
void ForwardLevel(const double* Source, double* Dest, int32_t W, int32_t H, int32_t S, double* Work) {
  const int32_t hw = W / 2, hh = H / 2;
  // Rows: averages to the left half, differences to the right half.
  for (int32_t y = 0; y < H; ++y) {
    const double* src = Source + At(0, y, S);
    double* low = Work + At(0, y, W);
    double* high = low + hw;
    for (int32_t i = 0; i < hw; ++i) {
      const double a = src[2 * i], b = src[2 * i + 1];
      low[i] = (a + b) * kHaar;
      high[i] = (a - b) * kHaar;
    }
    if (W & 1) low[W - 1] = 0.0;
  }
  // Columns of the row result, written straight into the destination.
  for (int32_t j = 0; j < hh; ++j) {
    const double* ra = Work + At(0, 2 * j, W);
    const double* rb = ra + W;
    double* lo = Dest + At(0, j, S);
    double* hi = Dest + At(0, hh + j, S);
    for (int32_t x = 0; x < W; ++x) {
      const double a = ra[x], b = rb[x];
      lo[x] = (a + b) * kHaar;
      hi[x] = (a - b) * kHaar;
    }
  }
  if (H & 1) {
    double* last = Dest + At(0, H - 1, S);
    for (int32_t x = 0; x < W; ++x) last[x] = 0.0;
  }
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

// Two lanes of doubles (unaligned loads and stores) and their lane masks.
typedef double TLanes __attribute__((vector_size(16), aligned(8), may_alias));
typedef int64_t TMask __attribute__((vector_size(16)));

// MiddlePair on two neighbouring columns at once; each lane computes exactly
// what the scalar form does.
template <bool HasPrev2, bool HasNext2>
inline void MiddlePairLanes(const double* A, const double* D, const double* Am1, const double* Ap1,
                            const double* Am2, const double* Ap2, const double* Dm1, const double* Dp1,
                            double* even, double* odd) {
  const TLanes a = *reinterpret_cast<const TLanes*>(A), d = *reinterpret_cast<const TLanes*>(D);
  const TLanes am1 = *reinterpret_cast<const TLanes*>(Am1), ap1 = *reinterpret_cast<const TLanes*>(Ap1);
  const TLanes dm1 = *reinterpret_cast<const TLanes*>(Dm1), dp1 = *reinterpret_cast<const TLanes*>(Dp1);
  const TLanes zero = {0.0, 0.0};
  const TMask flat = d == zero;
  TMask leanE = flat & (dm1 == zero) & (ap1 != a);
  TMask leanO = flat & (dp1 == zero) & (am1 != a);
  if constexpr (HasNext2) leanE &= ap1 != *reinterpret_cast<const TLanes*>(Ap2);
  if constexpr (HasPrev2) leanO &= am1 != *reinterpret_cast<const TLanes*>(Am2);
  const TLanes k = {kHaar, kHaar};
  const TLanes le = 0.8 * a + 0.2 * am1, lo = 0.8 * a + 0.2 * ap1;
  *reinterpret_cast<TLanes*>(even) = (leanE ? le : a + d) * k;
  *reinterpret_cast<TLanes*>(odd) = (leanO ? lo : a - d) * k;
}

// Column pass of one middle row pair j: rows of averages A and details D with
// their neighbours S samples apart.
template <bool HasPrev2, bool HasNext2>
void MiddleRowPair(const double* A, const double* D, ptrdiff_t S, int32_t W, double* even, double* odd) {
  const double* Am1 = A - S;
  const double* Ap1 = A + S;
  const double* Am2 = HasPrev2 ? A - 2 * S : A;
  const double* Ap2 = HasNext2 ? A + 2 * S : A;
  const double* Dm1 = D - S;
  const double* Dp1 = D + S;
  int32_t x = 0;
  for (; x + 2 <= W; x += 2) {
    MiddlePairLanes<HasPrev2, HasNext2>(A + x, D + x, Am1 + x, Ap1 + x, Am2 + x, Ap2 + x, Dm1 + x, Dp1 + x,
                                        even + x, odd + x);
  }
  for (; x < W; ++x) {
    MiddlePair<HasPrev2, HasNext2>(A[x], D[x], Am1[x], Ap1[x], Am2[x], Ap2[x], Dm1[x], Dp1[x], even[x],
                                   odd[x]);
  }
}

// One line of n pairs: averages A[0..n-1], details D[0..n-1], samples out to
// out[0..2n-1].
void InverseLine(const double* A, const double* D, int32_t n, bool Smooth, double* out) {
  if (!Smooth || n < 3) {
    for (int32_t j = 0; j < n; ++j) PlainPair(A[j], D[j], out[2 * j], out[2 * j + 1]);
    return;
  }
  PlainPair(A[0], D[0], out[0], out[1]);
  for (int32_t j = 1; j <= n - 2; ++j) {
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
  }
  PlainPair(A[n - 1], D[n - 1], out[2 * n - 2], out[2 * n - 1]);
}

// One inverse level on the W x H region: columns of Coef into Work, then rows
// of Work into Dest. Work holds at least W * H samples. The smoothing applies
// along a direction only when that side is at least 4 long.
void InverseLevel(const double* Coef, double* Dest, int32_t W, int32_t H, int32_t S, double* Work) {
  // Columns, a whole row of pairs at a time.
  const int32_t nh = H / 2;
  const bool smoothColumns = H >= 4;
  const ptrdiff_t stride = S;
  for (int32_t j = 0; j < nh; ++j) {
    const double* A = Coef + At(0, j, S);
    const double* D = Coef + At(0, nh + j, S);
    double* even = Work + At(0, 2 * j, W);
    double* odd = even + W;
    if (!smoothColumns || j == 0 || j == nh - 1) {
      for (int32_t x = 0; x < W; ++x) PlainPair(A[x], D[x], even[x], odd[x]);
    } else if (j >= 2 && j <= nh - 3) {
      MiddleRowPair<true, true>(A, D, stride, W, even, odd);
    } else if (j >= 2) {
      MiddleRowPair<true, false>(A, D, stride, W, even, odd);
    } else if (j <= nh - 3) {
      MiddleRowPair<false, true>(A, D, stride, W, even, odd);
    } else {
      MiddleRowPair<false, false>(A, D, stride, W, even, odd);
    }
  }
  if (H & 1) std::fill_n(Work + At(0, H - 1, W), W, 0.0);
  // Rows.
  const int32_t nw = W / 2;
  for (int32_t y = 0; y < H; ++y) {
    const double* A = Work + At(0, y, W);
    double* out = Dest + At(0, y, S);
    InverseLine(A, A + nw, nw, W >= 4, out);
    if (W & 1) out[W - 1] = 0.0;
  }
}

void InverseLevels(double* Coef, double* Dest, int32_t W, int32_t H, int32_t S, int32_t Depth, double* Work) {
  // Levels below a 1 x 1 region have nothing to undo.
  if (Depth > 0 && W / 2 > 0 && H / 2 > 0) InverseLevels(Coef, Coef, W / 2, H / 2, S, Depth - 1, Work);
  InverseLevel(Coef, Dest, W, H, S, Work);
}

// Visits every sample of the detail region of level l (the level's region
// minus the next level's quarter): Fn(index).
template <class Fn>
void ForDetailRegion(int32_t W, int32_t H, int32_t l, Fn&& fn) {
  const int32_t wl = Half(W, l), hl = Half(H, l);
  const int32_t wn = Half(W, l + 1), hn = Half(H, l + 1);
  for (int32_t y = 0; y < hn; ++y) {
    const size_t row = At(0, y, W);
    for (int32_t x = wn; x < wl; ++x) fn(row + static_cast<size_t>(x));
  }
  for (int32_t y = hn; y < hl; ++y) {
    const size_t row = At(0, y, W);
    for (int32_t x = 0; x < wl; ++x) fn(row + static_cast<size_t>(x));
  }
}

template <class Fn>
void ForLowBand(int32_t W, int32_t H, int32_t Depth, Fn&& fn) {
  const int32_t wn = Half(W, Depth + 1), hn = Half(H, Depth + 1);
  for (int32_t y = 0; y < hn; ++y) {
    const size_t row = At(0, y, W);
    for (int32_t x = 0; x < wn; ++x) fn(row + static_cast<size_t>(x));
  }
}

// Factor and quantisation of one band; Visit(fn) calls fn for each index.
template <class Visit>
double QuantBand(double* Coef, int32_t* Quant, int32_t Bits, Visit&& visit) {
  double mn = 1.0e8, mx = -1.0e8;
  visit([&](size_t i) {
    const double c = Coef[i];
    if (c < mn) mn = c;
    if (c > mx) mx = c;
  });
  const double top = std::ldexp(1.0, Bits) - 1.0;
  double factor = 0.0;
  if (mn != 0.0 || mx != 0.0) {
    const double m = std::fabs(mn) > std::fabs(mx) ? mn : mx;
    factor = top / std::fabs(m);
  }
  // The extreme maps to +-top, so the clamp only matters when a subnormal
  // extreme (from decoded hostile data) overflows the factor to infinity.
  visit([&](size_t i) {
    const double v = Coef[i] * factor;
    Quant[i] = std::isnan(v) ? 0 : static_cast<int32_t>(WaveletRound(std::clamp(v, -top, top)));
  });
  return factor;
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
  visit([&](size_t i) { Coef[i] = Quant[i] * r; });
}

}  // namespace

void WaveletGS(const double* Source, double* Dest, int32_t Width, int32_t Height, int32_t RowLength,
               [[maybe_unused]] int32_t Rows, int32_t Depth, double* Work) {
  assert(Width <= RowLength && Height <= Rows);
  if (Width <= 0 || Height <= 0) return;
  // Every level writes its whole region of the work plane before reading it.
  std::unique_ptr<double[]> own;
  Work = WorkPlane(Work, own, Width, Height);
  ForwardLevel(Source, Dest, Width, Height, RowLength, Work);
  int32_t w = Width / 2, h = Height / 2;
  for (int32_t level = 1; level <= Depth && w > 0 && h > 0; ++level) {
    ForwardLevel(Dest, Dest, w, h, RowLength, Work);
    w /= 2;
    h /= 2;
  }
}

void WaveletRGB(const double* R, const double* G, const double* B, double* Y, double* U, double* V,
                int32_t Width, int32_t Height, int32_t RowLength, int32_t Rows, int32_t Depth, double* Work) {
  for (int32_t row = 0; row < Height; ++row) {
    const size_t base = At(0, row, RowLength);
    for (int32_t x = 0; x < Width; ++x) {
      const size_t i = base + static_cast<size_t>(x);
      const double r = R[i], g = G[i], b = B[i];
      const double y = 0.3 * r + 0.59 * g + 0.11 * b;
      Y[i] = y;
      U[i] = (b - y) * 0.493;
      V[i] = (r - y) * 0.877;
    }
  }
  std::unique_ptr<double[]> own;
  Work = WorkPlane(Work, own, Width, Height);
  WaveletGS(Y, Y, Width, Height, RowLength, Rows, Depth, Work);
  WaveletGS(U, U, Width, Height, RowLength, Rows, Depth, Work);
  WaveletGS(V, V, Width, Height, RowLength, Rows, Depth, Work);
}

void DeWaveletGS(double* Coef, double* Dest, int32_t Width, int32_t Height, int32_t RowLength,
                 [[maybe_unused]] int32_t Rows, int32_t Depth, double* Work) {
  assert(Width <= RowLength && Height <= Rows);
  if (Width <= 0 || Height <= 0) return;
  std::unique_ptr<double[]> own;
  Work = WorkPlane(Work, own, Width, Height);
  InverseLevels(Coef, Dest, Width, Height, RowLength, Depth < 0 ? 0 : Depth, Work);
}

void DeWaveletRGB(double* Y, double* U, double* V, double* R, double* G, double* B, int32_t Width,
                  int32_t Height, int32_t RowLength, int32_t Rows, int32_t Depth, double* Work) {
  std::unique_ptr<double[]> own;
  Work = WorkPlane(Work, own, Width, Height);
  // The output planes double as the temporaries: Y lands in G, U in B, V in R.
  DeWaveletGS(Y, G, Width, Height, RowLength, Rows, Depth, Work);
  DeWaveletGS(U, B, Width, Height, RowLength, Rows, Depth, Work);
  DeWaveletGS(V, R, Width, Height, RowLength, Rows, Depth, Work);
  for (int32_t row = 0; row < Height; ++row) {
    const size_t base = At(0, row, RowLength);
    for (int32_t x = 0; x < Width; ++x) {
      const size_t i = base + static_cast<size_t>(x);
      const double y = G[i], u = B[i], v = R[i];
      const double r = y + 1.140251 * v;
      const double b = y + 2.028398 * u;
      R[i] = r;
      B[i] = b;
      G[i] = (y - 0.3 * r - 0.11 * b) * 1.694915;
    }
  }
}

int32_t WaveletZeroOutGS(double* Coef, double Eps, uint8_t /*Unused*/, int32_t Width, int32_t Height,
                         int32_t Depth) {
  int32_t count = 0;
  const int32_t rows = Half(Height, Depth + 1), from = Half(Width, Depth + 1);
  for (int32_t y = 0; y < rows; ++y) {
    double* row = Coef + At(0, y, Width);
    for (int32_t x = from; x < Width; ++x) {
      const double c = row[x];
      if (!std::isfinite(c)) {
        row[x] = 0.0;
      } else if (c != 0.0 && std::fabs(c) <= Eps) {
        row[x] = 0.0;
        ++count;
      }
    }
  }
  return count;
}

void WaveletQuantGS(double* Coef, int32_t* Quant, int32_t Width, int32_t Height, int32_t Depth, int32_t Bits,
                    double* Table) {
  if (Width <= 0 || Height <= 0 || Width > 3000 || Height > 3000) return;
  const size_t n = static_cast<size_t>(Width) * static_cast<size_t>(Height);
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(Coef[i])) Coef[i] = 0.0;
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

}  // namespace kelvora
