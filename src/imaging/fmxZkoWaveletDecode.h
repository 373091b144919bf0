// The depth-0 decode of the HWL codec's signal path (fmxZkoWaveletTransform)
// is built once per instruction set, each set in a file of its own
// (fmxZkoWaveletDecode<set>.cpp over fmxZkoWaveletDecode.inc), so that the
// sets compile apart and in parallel. This is what those files share with the
// transform that picks one set at run time.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "imaging/fmxZkoWaveletTransform.h"

// The AVX-512 and AVX2 sets are built by GCC on x86-64; elsewhere only the
// plain one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KO_DECODE_SETS 1
#endif

#define KO_INLINE inline __attribute__((always_inline))
// Lambdas are functions of their own: inlined by force, they take on the
// instruction set of the function they are used in.
#define KO_LAMBDA_INLINE __attribute__((always_inline))

namespace kelvora::wavelet {

// Every Haar step is scaled by 1/sqrt(2), so the transform is orthonormal.
const double kHaar = 1.0 / std::sqrt(2.0);

inline size_t At(int32_t x, int32_t y, int32_t RowLength) {
  return static_cast<size_t>(y) * static_cast<size_t>(RowLength) + static_cast<size_t>(x);
}

// A channel as a byte: <= 0 (and NaN) gives 0, >= 255 gives 255, otherwise
// rounded half to even.
KO_INLINE uint32_t ChannelByte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint32_t>(WaveletRound(v));
}

// The coefficient rows one column step reads for row pair j: averages A
// (row j) with neighbours, details D (row nh + j) with neighbours. Rows
// outside the region are never read; they may be any valid row.
struct TPairRows {
  const double *Am2, *Am1, *A, *Ap1, *Ap2, *Dm1, *D, *Dp1;
};

inline TPairRows PlaneRows(const double* Coef, ptrdiff_t S, int32_t j, int32_t nh) {
  const double* A = Coef + j * S;
  const double* D = Coef + (nh + j) * S;
  auto a = [&](int32_t r) { return r >= 0 && r < nh ? Coef + r * S : A; };
  auto d = [&](int32_t r) { return r >= 0 && r < nh ? Coef + (nh + r) * S : D; };
  return {a(j - 2), a(j - 1), A, a(j + 1), a(j + 2), d(j - 1), D, d(j + 1)};
}

// Where the decode keeps its coefficient rows: in a plane's own layout
// (Stride W, Half W / 2) row y at y * Stride, the second half of a row (the
// row step's details) Half samples after its start. The decode's private
// planes keep each coefficient as a high and a low 32-bit word, the low
// words Lo words after the high ones, row pair j's four bands as one run of
// words from j * 2 * Stride, eight lanes of each band in turn (see ChunkAt),
// with Half W / 2 rounded up to eight, so that runs and vectors start on
// lines; their odd width's last column and odd height's last row, zeros
// that the synthesis never reads, are not written.
// Rows, when not null, is the caller's room for the decode's row scratch
// (DecodeRowsLength doubles: the most any set's ScratchLength asks), kept
// from frame to frame.
struct TRecodeLayout {
  ptrdiff_t Stride;
  int32_t Half;
  bool Private;
  ptrdiff_t Lo = 0;
  double* Rows = nullptr;
};

inline TRecodeLayout PlaneLayout(int32_t W) { return {W, W / 2, false}; }

// Both kinds of words of H rows take Stride * H doubles.
inline TRecodeLayout PrivateLayout(int32_t W, int32_t H) {
  const int32_t half = (W / 2 + 7) & ~7;
  const ptrdiff_t stride = 2 * ptrdiff_t{half};
  return {stride, half, true, 2 * stride * (H / 2)};
}

// The private planes' words, reached through a type that may alias the
// doubles the caller allocated.
typedef uint32_t TWord __attribute__((may_alias));

// One instruction set's decode; the transform's routines of the same names
// (RecodePlanesImpl, QuantSynthesisePixelsImpl, WaveletRequantForTests,
// WaveletPixelsForTests) call the set in use.
struct TDecodeSet {
  void (*RecodePlanes)(const int32_t* const Q[3], const double* const T[3], double* const C[3], int32_t W,
                       int32_t H, const TRecodeLayout& L, TWaveletExtremes& Out);
  void (*RecodeRows)(TWaveletRowSource& Source, const double* const T[3], double* const C[3], int32_t W,
                     int32_t H, const TRecodeLayout& L, TWaveletExtremes& Out);
  // The row scratch of a decode of width W (with its ring of source rows).
  size_t (*ScratchLength)(int32_t W);
  void (*QuantSynthesisePixels)(const double* const C[3], const TRecodeLayout& L, const double (&F)[3][2],
                                const double (&Top)[3], uint8_t* Pixels, ptrdiff_t Pitch, int32_t W,
                                int32_t H);
  void (*RequantForTests)(const double* Coef, double* Out, int32_t n, double F, double Top, bool Split);
  void (*PixelsForTests)(const double* Y, const double* U, const double* V, int32_t N, uint32_t* Out);
};

extern const TDecodeSet GDecodePlain;
#if defined(KO_DECODE_SETS)
extern const TDecodeSet GDecodeAvx2;
extern const TDecodeSet GDecodeAvx512;
#endif

}  // namespace kelvora::wavelet
