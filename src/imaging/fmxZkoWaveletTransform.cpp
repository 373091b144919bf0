// The HWL codec's signal path: RGB <-> YUV planes, a multi-level 2-D Haar
// transform with a smoothing inverse, thresholding and per-band quantisation.
// Stateless routines over caller-owned row-major double planes; any thread.
#include "imaging/fmxZkoWaveletTransform.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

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

// The two samples of one pair of the inverse. A middle pair without detail
// leans each sample towards its outer neighbour's average, unless that side is
// flat, so that blocks whose detail the coder dropped fade into each other.
// am2 is null for the first middle pair, ap2 for the last.
inline void InversePair(int32_t j, int32_t n, bool Smooth, double a, double d, double am1, double ap1,
                        double dm1, double dp1, const double* am2, const double* ap2, double& e, double& o) {
  if (!Smooth || j < 1 || j > n - 2 || d != 0.0) {
    e = (a + d) * kHaar;
    o = (a - d) * kHaar;
    return;
  }
  e = a * kHaar;
  o = a * kHaar;
  if (dm1 == 0.0 && ap1 != a && (ap2 == nullptr || ap1 != *ap2)) e = (0.8 * a + 0.2 * am1) * kHaar;
  if (dp1 == 0.0 && am1 != a && (am2 == nullptr || am1 != *am2)) o = (0.8 * a + 0.2 * ap1) * kHaar;
}

// One inverse level on the W x H region: columns of Coef into Work, then rows
// of Work into Dest. Work holds at least W * H samples.
void InverseLevel(const double* Coef, double* Dest, int32_t W, int32_t H, int32_t S, double* Work) {
  // Columns.
  {
    const int32_t n = H / 2;
    const bool smooth = H >= 4;
    for (int32_t j = 0; j < n; ++j) {
      const double* A = Coef + At(0, j, S);
      const double* D = Coef + At(0, n + j, S);
      double* even = Work + At(0, 2 * j, W);
      double* odd = even + W;
      const bool middle = smooth && j >= 1 && j <= n - 2;
      if (!middle) {
        for (int32_t x = 0; x < W; ++x) {
          even[x] = (A[x] + D[x]) * kHaar;
          odd[x] = (A[x] - D[x]) * kHaar;
        }
        continue;
      }
      const double* Am1 = A - S;
      const double* Ap1 = A + S;
      const double* Dm1 = D - S;
      const double* Dp1 = D + S;
      const double* Am2 = j >= 2 ? A - 2 * static_cast<ptrdiff_t>(S) : nullptr;
      const double* Ap2 = j <= n - 3 ? A + 2 * static_cast<ptrdiff_t>(S) : nullptr;
      for (int32_t x = 0; x < W; ++x) {
        InversePair(j, n, true, A[x], D[x], Am1[x], Ap1[x], Dm1[x], Dp1[x], Am2 ? Am2 + x : nullptr,
                    Ap2 ? Ap2 + x : nullptr, even[x], odd[x]);
      }
    }
    if (H & 1) {
      double* last = Work + At(0, H - 1, W);
      for (int32_t x = 0; x < W; ++x) last[x] = 0.0;
    }
  }
  // Rows.
  const int32_t n = W / 2;
  const bool smooth = W >= 4;
  for (int32_t y = 0; y < H; ++y) {
    const double* A = Work + At(0, y, W);
    const double* D = A + n;
    double* out = Dest + At(0, y, S);
    for (int32_t j = 0; j < n; ++j) {
      const bool middle = smooth && j >= 1 && j <= n - 2;
      if (!middle) {
        out[2 * j] = (A[j] + D[j]) * kHaar;
        out[2 * j + 1] = (A[j] - D[j]) * kHaar;
      } else {
        InversePair(j, n, true, A[j], D[j], A[j - 1], A[j + 1], D[j - 1], D[j + 1],
                    j >= 2 ? &A[j - 2] : nullptr, j <= n - 3 ? &A[j + 2] : nullptr, out[2 * j],
                    out[2 * j + 1]);
      }
    }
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
  double factor = 0.0;
  if (mn != 0.0 || mx != 0.0) {
    const double m = std::fabs(mn) > std::fabs(mx) ? mn : mx;
    factor = (std::ldexp(1.0, Bits) - 1.0) / std::fabs(m);
  }
  visit([&](size_t i) { Quant[i] = static_cast<int32_t>(std::nearbyint(Coef[i] * factor)); });
  return factor;
}

template <class Visit>
void DequantBand(const int32_t* Quant, double* Coef, double Factor, Visit&& visit) {
  const double r = Factor != 0.0 ? 1.0 / Factor : 0.0;
  visit([&](size_t i) { Coef[i] = Quant[i] * r; });
}

}  // namespace

void WaveletGS(const double* Source, double* Dest, int32_t Width, int32_t Height, int32_t RowLength,
               [[maybe_unused]] int32_t Rows, int32_t Depth) {
  assert(Width <= RowLength && Height <= Rows);
  if (Width <= 0 || Height <= 0) return;
  std::vector<double> work(static_cast<size_t>(Width) * static_cast<size_t>(Height));
  ForwardLevel(Source, Dest, Width, Height, RowLength, work.data());
  int32_t w = Width / 2, h = Height / 2;
  for (int32_t level = 1; level <= Depth && w > 0 && h > 0; ++level) {
    ForwardLevel(Dest, Dest, w, h, RowLength, work.data());
    w /= 2;
    h /= 2;
  }
}

void WaveletRGB(const double* R, const double* G, const double* B, double* Y, double* U, double* V,
                int32_t Width, int32_t Height, int32_t RowLength, int32_t Rows, int32_t Depth) {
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
  WaveletGS(Y, Y, Width, Height, RowLength, Rows, Depth);
  WaveletGS(U, U, Width, Height, RowLength, Rows, Depth);
  WaveletGS(V, V, Width, Height, RowLength, Rows, Depth);
}

void DeWaveletGS(double* Coef, double* Dest, int32_t Width, int32_t Height, int32_t RowLength,
                 [[maybe_unused]] int32_t Rows, int32_t Depth) {
  assert(Width <= RowLength && Height <= Rows);
  if (Width <= 0 || Height <= 0) return;
  std::vector<double> work(static_cast<size_t>(Width) * static_cast<size_t>(Height));
  InverseLevels(Coef, Dest, Width, Height, RowLength, Depth < 0 ? 0 : Depth, work.data());
}

void DeWaveletRGB(double* Y, double* U, double* V, double* R, double* G, double* B, int32_t Width,
                  int32_t Height, int32_t RowLength, int32_t Rows, int32_t Depth) {
  // The output planes double as the temporaries: Y lands in G, U in B, V in R.
  DeWaveletGS(Y, G, Width, Height, RowLength, Rows, Depth);
  DeWaveletGS(U, B, Width, Height, RowLength, Rows, Depth);
  DeWaveletGS(V, R, Width, Height, RowLength, Rows, Depth);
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
