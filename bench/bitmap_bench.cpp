// Frame buffer throughput on 1920 x 1080 frames: rectangle copies (same size,
// halving, enlarging), 24-bit DIB import, the framework binding round trip and
// smoothing. Each case reports frames per second ("fps") and bytes written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"

namespace kelvora {
namespace {

constexpr int W = 1920, H = 1080;

void Pattern(TKoxCustomBitmap& b, uint32_t seed = 0) {
  uint32_t v = 0x12345678u ^ seed;
  for (uint32_t& p : b.Data) {
    v = v * 1664525u + 1013904223u;
    p = v | 0xFF000000u;
  }
}

void Report(benchmark::State& state, size_t bytesPerFrame) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerFrame));
}

// Same size, same bitmaps' size: one block move of the whole frame.
void BM_CopyRectSameSize(benchmark::State& state) {
  TKoxBitmap src(W, H), dst(W, H);
  Pattern(src);
  for (auto _ : state) {
    dst.CopyRect(dst.ClientRect(), &src, src.ClientRect(), false, 0);
    benchmark::DoNotOptimize(dst.Data.data());
  }
  Report(state, size_t(W) * H * 4);
}
BENCHMARK(BM_CopyRectSameSize);

// Same-size rectangle into a larger frame: one row move per row.
void BM_CopyRectSameSizeRows(benchmark::State& state) {
  TKoxBitmap src(W, H), dst(W + 64, H + 64);
  Pattern(src);
  const TRectF dest(32, 32, 32 + W, 32 + H);
  for (auto _ : state) {
    dst.CopyRect(dest, &src, src.ClientRect(), false, 0);
    benchmark::DoNotOptimize(dst.Data.data());
  }
  Report(state, size_t(W) * H * 4);
}
BENCHMARK(BM_CopyRectSameSizeRows);

// 1920 x 1080 to 960 x 540: pair averaging.
void BM_CopyRectHalving(benchmark::State& state) {
  TKoxBitmap src(W, H), dst(W / 2, H / 2);
  Pattern(src);
  for (auto _ : state) {
    dst.CopyRect(dst.ClientRect(), &src, src.ClientRect(), false, 0);
    benchmark::DoNotOptimize(dst.Data.data());
  }
  Report(state, size_t(W / 2) * (H / 2) * 4);
}
BENCHMARK(BM_CopyRectHalving);

// 1280 x 720 to 1920 x 1080 by nearest pixel.
void BM_CopyRectEnlarging(benchmark::State& state) {
  TKoxBitmap src(1280, 720), dst(W, H);
  Pattern(src);
  for (auto _ : state) {
    dst.CopyRect(dst.ClientRect(), &src, src.ClientRect(), false, 0);
    benchmark::DoNotOptimize(dst.Data.data());
  }
  Report(state, size_t(W) * H * 4);
}
BENCHMARK(BM_CopyRectEnlarging);

// 1920 x 1080 to 1600 x 900 (kx = 1.2): nearest-pixel reduction.
void BM_CopyRectReducing(benchmark::State& state) {
  TKoxBitmap src(W, H), dst(1600, 900);
  Pattern(src);
  for (auto _ : state) {
    dst.CopyRect(dst.ClientRect(), &src, src.ClientRect(), false, 0);
    benchmark::DoNotOptimize(dst.Data.data());
  }
  Report(state, size_t(1600) * 900 * 4);
}
BENCHMARK(BM_CopyRectReducing);

// A bottom-up 24-bit DIB as capture devices deliver it.
void BM_AssignFromDIB24(benchmark::State& state) {
  std::vector<uint8_t> dib(size_t(W) * 3 * H);
  for (size_t i = 0; i < dib.size(); ++i) dib[i] = uint8_t(i * 7);
  TKoxBitmap b(W, H);
  for (auto _ : state) {
    b.AssignFromDIB(24, W, H, dib.data(), true, false);
    benchmark::DoNotOptimize(b.Data.data());
  }
  Report(state, size_t(W) * H * 4);
}
BENCHMARK(BM_AssignFromDIB24);

// Buffer to framework bitmap (GetBitmap after a change) and back (AssignBitmap).
void BM_BindingRoundTrip(benchmark::State& state) {
  TKoxBitmap b(W, H), back(W, H);
  Pattern(b);
  b.GetBitmap();
  for (auto _ : state) {
    b.ModifiedData = true;
    TBitmap* bmp = b.GetBitmap();
    back.AssignBitmap(bmp);
    benchmark::DoNotOptimize(back.Data.data());
  }
  Report(state, size_t(W) * H * 4 * 2);
}
BENCHMARK(BM_BindingRoundTrip);

// A full three-frame window sliding on; frames close enough to be averaged.
void BM_SmoothFullWindow(benchmark::State& state) {
  TKoxBitmap out, a(W, H), b(W, H);
  Pattern(a);
  for (size_t i = 0; i < a.Data.size(); ++i) b.Data[i] = a.Data[i] ^ 0x00030303u;
  out.SetSmoothImage(true);
  out.SetSize(W, H);
  int64_t now = 0;
  for (int i = 0; i < 3; ++i) out.UpdateSmoothImage(&a, now += 10);
  bool flip = false;
  for (auto _ : state) {
    out.UpdateSmoothImage((flip = !flip) ? &b : &a, now += 10);
    benchmark::DoNotOptimize(out.Data.data());
  }
  if (out.SmoothCount() != 3) state.SkipWithError("the window restarted");
  Report(state, size_t(W) * H * 4);
}
BENCHMARK(BM_SmoothFullWindow);

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
