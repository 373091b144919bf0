// Camera-like JPEG frames for the camera benchmarks: smooth gradients, a
// wave that moves with the frame number, blocks and sensor noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/fmxZko_libJPEG_IO.h"
#include "rtl/Classes.h"

namespace kelvora::bench {

// Frame K of W x H at Quality; Noise is the noise's spread in levels (a
// power of two, at most 8).
inline std::vector<uint8_t> CameraLikeJpeg(int W, int H, int K, int Quality = 85, int Noise = 8) {
  int shift = 32;
  for (int n = Noise; n > 1; n /= 2) --shift;
  std::vector<uint32_t> px(size_t(W) * H);
  uint32_t seed = 12345 + K;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> shift) - Noise / 2;
      const double fx = double(x) / W, fy = double(y) / H;
      const double wave = 40 * std::sin(fx * 18 + K) * std::cos(fy * 11);
      auto clamp = [](double v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      px[size_t(y) * W + x] = 0xFF000000u | clamp(60 + 150 * fx + wave + noise) << 16 |
                              clamp(90 + 100 * fy - wave / 2 + noise) << 8 |
                              clamp((((x + 40 * K) / 160 + y / 120) % 2 ? 200 : 50) + noise);
    }
  TMemoryStream out;
  if (!WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(px.data()), W, H, ptrdiff_t(W) * 4, &out,
                                 Quality, ""))
    std::abort();
  const auto* p = static_cast<const uint8_t*>(out.Memory());
  return {p, p + out.Size()};
}

}  // namespace kelvora::bench
