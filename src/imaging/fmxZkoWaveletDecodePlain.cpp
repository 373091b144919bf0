// The depth-0 decode of the HWL codec's signal path, built for the baseline instruction set (SSE2 on x86-64);
// see fmxZkoWaveletDecode.h.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "imaging/fmxZkoWaveletDecode.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Vectors wider than the baseline passed by value between the inlined helpers
// are no ABI concern: no such call is left.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kelvora::wavelet {

namespace {
#define KO_LANES 2
#include "imaging/fmxZkoWaveletDecode.inc"
#undef KO_LANES
}  // namespace

const TDecodeSet GDecodePlain = {
    .RecodePlanes = RecodePlanesImpl,
    .RecodeRows = RecodePlanesImpl,
    .ScratchLength = [](int32_t W) { return TDecodeScratch::Length(W, true); },
    .QuantSynthesisePixels = QuantSynthesisePixelsImpl,
    .RequantForTests = RequantForTests,
    .PixelsForTests = PixelsForTests,
};

}  // namespace kelvora::wavelet
