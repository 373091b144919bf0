// The HWL codec's signal path: RGB <-> YUV planes, a multi-level 2-D Haar
// transform with a smoothing inverse, thresholding and per-band quantisation.
// Stateless routines over caller-owned row-major double planes; any thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kelvora {

// Round half to even of |Value| < 2^51 in the default rounding mode, the same
// as std::nearbyint there, without a library call: adding and removing
// 1.5 * 2^52 leaves no fraction bits, so the hardware rounds once.
inline double WaveletRound(double Value) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52
  return (Value + kShift) - kShift;
}

// Planes are row-major: sample (x, y) is at y * RowLength + x. A transform of
// depth d runs d + 1 levels; level l covers the top-left (W >> l) x (H >> l)
// samples and leaves its low band in the top-left quarter of that region.
// Region sizes must fit the plane: Width <= RowLength, Height <= Rows.
// Work, when given, is a scratch plane of at least Width x Height samples
// (distinct from the planes passed); nil allocates one for the call.

// Forward transform of the Width x Height region of Source into Dest (Source
// may be Dest; otherwise it is not changed).
void WaveletGS(const double* Source, double* Dest, int32_t Width, int32_t Height, int32_t RowLength,
               int32_t Rows, int32_t Depth, double* Work = nullptr);

// Converts R, G, B (0..255 as doubles) into Y, U, V and transforms each.
void WaveletRGB(const double* R, const double* G, const double* B, double* Y, double* U, double* V,
                int32_t Width, int32_t Height, int32_t RowLength, int32_t Rows, int32_t Depth,
                double* Work = nullptr);

// Inverse transform of Coef's region into Dest. The inner levels are undone
// in place, so Coef's low band is overwritten.
void DeWaveletGS(double* Coef, double* Dest, int32_t Width, int32_t Height, int32_t RowLength, int32_t Rows,
                 int32_t Depth, double* Work = nullptr);

// Inverts Y, U, V (each overwritten as in DeWaveletGS) and converts back to
// R, G, B.
void DeWaveletRGB(double* Y, double* U, double* V, double* R, double* G, double* B, int32_t Width,
                  int32_t Height, int32_t RowLength, int32_t Rows, int32_t Depth, double* Work = nullptr);

// Zeroes the details with |c| <= Eps in the rows above the low band's bottom,
// right of the low band; NaN and infinities there become 0 uncounted.
// Returns how many non-zero coefficients were cleared. The plane's row length
// is Width. Unused is kept for callers that pass a channel tag.
int32_t WaveletZeroOutGS(double* Coef, double Eps, uint8_t Unused, int32_t Width, int32_t Height,
                         int32_t Depth);

// Quantises each detail band (levels 0..Depth) and the low band to integers in
// -(2^Bits - 1)..2^Bits - 1 with one factor per band: Table gets Depth + 2
// factors (detail levels first, the low band last). NaN and infinite
// coefficients are zeroed in Coef first. A plane of 0 or more than 3000
// samples in either direction is left alone. Bits is 1..8.
void WaveletQuantGS(double* Coef, int32_t* Quant, int32_t Width, int32_t Height, int32_t Depth, int32_t Bits,
                    double* Table);

void WaveletQuantRGB(double* CoefY, double* CoefU, double* CoefV, int32_t* QuantY, int32_t* QuantU,
                     int32_t* QuantV, int32_t Width, int32_t Height, int32_t Depth, double* TableY,
                     double* TableU, double* TableV, int32_t BitsY, int32_t BitsU, int32_t BitsV);

// Coefficient := quantised value / factor of its band (0 where the factor is 0).
void DeWaveletQuantGS(const int32_t* Quant, double* Coef, int32_t Width, int32_t Height, int32_t Depth,
                      const double* Table);

void DeWaveletQuantRGB(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV, double* CoefY,
                       double* CoefU, double* CoefV, int32_t Width, int32_t Height, int32_t Depth,
                       const double* TableY, const double* TableU, const double* TableV);

// Number of zero entries of a quantised plane (informative).
int32_t WaveletCountZerosGS(const int32_t* Quant, int32_t Width, int32_t Height);

// ---- Fused paths of the codec object, for depth 0 ----
// Depth 0 is what the codec decodes into and what most frames are coded at.
// Each routine gives exactly what the routines above give in the order the
// codec calls them, a pair of rows at a time instead of plane after plane.
// Planes have row length Width; Width and Height are at least 2.

// The factor WaveletQuantGS gives a band whose smallest and largest
// coefficients are Min and Max, quantised to values up to Top (2^bits - 1):
// Top over the larger magnitude (the largest on a tie), 0 for an all-zero band.
inline double WaveletBandFactor(double Min, double Max, double Top) {
  if (Min == 0.0 && Max == 0.0) return 0.0;
  const double m = std::fabs(Min) > std::fabs(Max) ? Min : Max;
  return Top / std::fabs(m);
}

// Extremes of the detail band (index 0) and the low band (index 1) of the
// Y, U and V planes, as WaveletQuantGS finds them.
struct TWaveletExtremes {
  double Min[3][2] = {{1.0e8, 1.0e8}, {1.0e8, 1.0e8}, {1.0e8, 1.0e8}};
  double Max[3][2] = {{-1.0e8, -1.0e8}, {-1.0e8, -1.0e8}, {-1.0e8, -1.0e8}};
};

// 32-bit pixels (R, G, B in bytes 2, 1, 0; rows Pitch bytes apart) into the
// R, G, B planes (unless R is nil) and, as WaveletRGB at depth 0,
// WaveletZeroOutGS(Eps) and the clearing of non-finite coefficients
// WaveletQuantGS starts with, into the Y, U, V coefficient planes; Extremes
// receives the band extremes.
void WaveletAnalysePixels(const uint8_t* Pixels, ptrdiff_t Pitch, double* R, double* G, double* B, double* Y,
                          double* U, double* V, int32_t Width, int32_t Height, double Eps,
                          TWaveletExtremes& Extremes);

// Quantised Y, U, V planes of depth 0 with their tables, dequantised and
// inverse transformed into R, G, B (DeWaveletQuantRGB, DeWaveletRGB; not kept
// when R is nil), then analysed again from those planes as
// WaveletAnalysePixels does. Without R and with Eps <= 0 (a decode) no row
// of R, G, B is made at all.
void WaveletRecodeRGB(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV,
                      const double* TableY, const double* TableU, const double* TableV, double* R, double* G,
                      double* B, double* Y, double* U, double* V, int32_t Width, int32_t Height, double Eps,
                      TWaveletExtremes& Extremes);

// Quantised Y, U, V planes of depth 0 dequantised and inverse transformed
// into R, G, B: DeWaveletQuantRGB and DeWaveletRGB.
void WaveletSynthesiseRGB(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV,
                          const double* TableY, const double* TableU, const double* TableV, double* R,
                          double* G, double* B, int32_t Width, int32_t Height);

// Depth-0 quantisation of a plane without non-finite coefficients whose band
// extremes are known (index 0 detail, 1 low band): as WaveletQuantGS.
void WaveletQuantKnownGS(const double* Coef, int32_t* Quant, int32_t Width, int32_t Height, int32_t Bits,
                         const double Min[2], const double Max[2], double* Table);

// WaveletQuantKnownGS of the Y, U and V planes (bits per plane) followed by
// WaveletSynthesisePixels, in one pass over the coefficients. With QuantY
// nil the quantised planes are not kept (none of them is written).
void WaveletQuantSynthesisePixels(const double* CoefY, const double* CoefU, const double* CoefV,
                                  int32_t* QuantY, int32_t* QuantU, int32_t* QuantV, int32_t Width,
                                  int32_t Height, const int32_t Bits[3], const TWaveletExtremes& Extremes,
                                  double* TableY, double* TableU, double* TableV, uint8_t* Pixels,
                                  ptrdiff_t Pitch);

// What a decode does with the stream's quantised Y, U, V planes in one call:
// WaveletRecodeRGB without R, G, B and with Eps 0 (Extremes), then
// WaveletQuantSynthesisePixels without quantised planes (the factors to the
// first two entries of the Out tables, the pixels). The coefficients go to
// the scratch planes in a layout of their own, and are not read afterwards;
// each holds WaveletRecodeScratchLength(Width, Height) doubles (the first
// also the decode's rows, so a caller that keeps the planes from frame to
// frame makes the decode allocate nothing).
size_t WaveletRecodeScratchLength(int32_t Width, int32_t Height);
void WaveletRecodePixels(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV,
                         const double* TableY, const double* TableU, const double* TableV, double* ScratchY,
                         double* ScratchU, double* ScratchV, int32_t Width, int32_t Height,
                         const int32_t Bits[3], TWaveletExtremes& Extremes, double* OutTableY,
                         double* OutTableU, double* OutTableV, uint8_t* Pixels, ptrdiff_t Pitch);

// Quantised rows of Y, U and V (planes 0, 1, 2) made as a decode first needs
// them, so that no whole quantised plane is written and read back.
class TWaveletRowSource {
public:
  // Row Y of Plane: at least its first 2 (Width / 2) values, each within
  // -32767..32767, valid until the next call for the same plane. The decode
  // below asks for each row at most once, rows 0 .. Height / 2 - 1 in order
  // and rows Height / 2 .. 2 (Height / 2) - 1 in order, the two interleaved.
  virtual const int16_t* Row(int32_t Plane, int32_t Y) = 0;
  // How long a source keeps its rows, when longer than that: row Y of a
  // plane stays valid until a row RowsKept() (or a multiple of it) above or
  // below Y in that plane is asked for. A decode reads rows kept long enough
  // where they lie instead of copying them.
  virtual int32_t RowsKept() const { return 1; }

protected:
  ~TWaveletRowSource() = default;
};

// WaveletRecodePixels with the quantised rows from Rows.
void WaveletRecodePixels(TWaveletRowSource& Rows, const double* TableY, const double* TableU,
                         const double* TableV, double* ScratchY, double* ScratchU, double* ScratchV,
                         int32_t Width, int32_t Height, const int32_t Bits[3], TWaveletExtremes& Extremes,
                         double* OutTableY, double* OutTableU, double* OutTableV, uint8_t* Pixels,
                         ptrdiff_t Pitch);

// Quantised Y, U, V planes of depth 0 dequantised, inverse transformed and
// converted into 32-bit pixels 0xFF000000 | R << 16 | G << 8 | B (rows Pitch
// bytes apart), each channel 0 at or below 0, 255 at or above 255 and
// otherwise rounded half to even: DeWaveletQuantRGB and DeWaveletRGB followed
// by the codec's copy into its bitmap.
void WaveletSynthesisePixels(const int32_t* QuantY, const int32_t* QuantU, const int32_t* QuantV,
                             const double* TableY, const double* TableU, const double* TableV,
                             uint8_t* Pixels, ptrdiff_t Pitch, int32_t Width, int32_t Height);

// Instruction sets the depth-0 decode is built for. The best one the machine
// has is used; a test may limit it to check the others give the same bits.
enum class TWaveletIsa { Plain, AVX2, AVX512 };
TWaveletIsa WaveletDecodeIsa();
void WaveletLimitDecodeIsa(TWaveletIsa Limit);

// For tests: the 2 N coefficients of a row (two halves of N) quantised with
// Factor and values up to Top and dequantised again, into Out, as the
// second pass of WaveletRecodePixels does on the instruction set in use (its
// clamp and NaN test only where the factor is not finite), from the
// coefficients kept whole or (Split) as the decode keeps them between its
// passes.
void WaveletRequantForTests(const double* Coef, double* Out, int32_t N, double Factor, double Top,
                            bool Split);

// For tests: Y, U and V samples (4 N each: the even and odd samples of one
// row, then of the next, N of each) as the decode's last step makes them
// into two rows of 2 N pixels at Out, on the instruction set in use.
void WaveletPixelsForTests(const double* Y, const double* U, const double* V, int32_t N, uint32_t* Out);

}  // namespace kelvora
