// Motion detection throughput on 1920 x 1080 frames, in auto mode (reduced
// to 240 x 135) and at original size: a textured scene in which a few objects
// move between two frames, with light sensor noise. Each case reports frames
// per second ("fps").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoFuncImg.h"

namespace kelvora {
namespace {

constexpr int W = 1920, H = 1080;

uint32_t Next(uint32_t& v) { return v = v * 1664525u + 1013904223u; }

// A smooth background with a little noise; Shift moves three objects.
void Scene(TKoxBitmap& b, int Shift, uint32_t Seed) {
  uint32_t v = Seed;
  for (int y = 0; y < H; ++y) {
    uint32_t* row = b.ScanLine(y);
    for (int x = 0; x < W; ++x) {
      const uint32_t base = uint32_t((x / 8 + y / 8) & 0x7F) + 40;
      const uint32_t noise = (Next(v) >> 29);  // 0..7: below the threshold
      const uint32_t g = base + noise;
      row[x] = 0xFF000000u | g << 16 | g << 8 | g;
    }
  }
  const int objects[3][4] = {{300, 200, 120, 160}, {900, 500, 200, 90}, {1500, 800, 60, 60}};
  for (const auto& o : objects)
    for (int y = o[1]; y < o[1] + o[3]; ++y)
      for (int x = o[0] + Shift; x < o[0] + Shift + o[2]; ++x) b.ScanLine(y)[x] = 0xFFE0C020u;
}

void Run(benchmark::State& state, TKoChangedAreaProcessingMode Mode, bool Still) {
  TKoxBitmap a(W, H), b(W, H);
  Scene(a, 0, 1);
  Scene(b, Still ? 0 : 24, Still ? 1 : 2);
  TKoMotionDetector d;
  d.SetChangedAreaProcessingMode(Mode);
  std::unique_ptr<TKoxBitmap> mask;
  int64_t regions = 0;
  bool odd = false;
  for (auto _ : state) {
    // Alternate the frames, as a live source would.
    TKoxBitmap* cur = odd ? &a : &b;
    TKoxBitmap* ref = odd ? &b : &a;
    odd = !odd;
    regions += d.DetectChanges(cur, ref, mask);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["regions"] = benchmark::Counter(double(regions) / double(state.iterations()));
}

void BM_DetectChangesAuto(benchmark::State& state) { Run(state, kocapmAuto, false); }
BENCHMARK(BM_DetectChangesAuto)->Unit(benchmark::kMicrosecond);

void BM_DetectChangesOriginalSize(benchmark::State& state) { Run(state, kocapmOriginalSize, false); }
BENCHMARK(BM_DetectChangesOriginalSize)->Unit(benchmark::kMicrosecond);

// No change at all: the cost of the pixel test and bookkeeping alone.
void BM_DetectChangesOriginalSizeStill(benchmark::State& state) { Run(state, kocapmOriginalSize, true); }
BENCHMARK(BM_DetectChangesOriginalSizeStill)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
