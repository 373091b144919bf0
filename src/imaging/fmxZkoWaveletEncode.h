// The HWL codec's depth-0 colour encode in two sweeps over the pixels, with
// no plane of doubles in between: the first finds the band extremes, the
// second computes the coefficients again, quantises them and marks the
// zeros the symbol coder looks for. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvora {

// Number of 64-bit words of a zero mask of N coefficients: one bit each, and
// words past the plane that stay 0 (the coder reads a word ahead).
inline size_t WaveletZeroMaskWords(size_t N) { return N / 64 + 2; }

// 32-bit pixels (R, G, B in bytes 2, 1, 0; rows Pitch bytes apart) of a
// Width x Height picture into the quantised Y, U, V planes of depth 0 and
// their factor tables (2 entries each: detail band, low band): exactly what
// WaveletAnalysePixels followed by WaveletQuantKnownGS (with Bits[p] for
// plane p) gives. With ZeroMasks, ZeroMasks[p] (WaveletZeroMaskWords words)
// gets bit i of word i / 64 set where coefficient i of plane p is 0, and 0
// elsewhere. Width and Height are 2..3000. Plain keeps to the four-lane
// form even where AVX-512 is there (the tests compare the two).
void WaveletEncodePixels(const uint8_t* Pixels, ptrdiff_t Pitch, int32_t* QuantY, int32_t* QuantU,
                         int32_t* QuantV, int32_t Width, int32_t Height, double Eps, const int32_t Bits[3],
                         double* TableY, double* TableU, double* TableV, uint64_t* const* ZeroMasks,
                         bool Plain = false);

}  // namespace kelvora
