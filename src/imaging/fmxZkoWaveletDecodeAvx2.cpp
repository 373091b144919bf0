// The depth-0 decode of the HWL codec's signal path, built for AVX2;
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

#if defined(KO_DECODE_SETS)

// Vectors wider than the baseline passed by value between the inlined helpers
// are no ABI concern: no such call is left.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kelvora::wavelet {

// Only the kernels take the set: what the shared header defines stays plain,
// so no copy of it the linker keeps needs more than any machine has.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace {
#define KO_LANES 4
#include "imaging/fmxZkoWaveletDecode.inc"
#undef KO_LANES
}  // namespace
#pragma GCC pop_options

const TDecodeSet GDecodeAvx2 = {
    .RecodePlanes = RecodePlanesImpl,
    .RecodeRows = RecodePlanesImpl,
    .ScratchLength = [](int32_t W) { return TDecodeScratch::Length(W, true); },
    .QuantSynthesisePixels = QuantSynthesisePixelsImpl,
    .RequantForTests = RequantForTests,
    .PixelsForTests = PixelsForTests,
};

}  // namespace kelvora::wavelet

#endif
