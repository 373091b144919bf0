// Frames per second of the per-frame image routines on 1920 x 1080 frames:
// YUV conversion (capture threads), rotation and brightness/contrast
// (drawing stages and frame producers).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "imaging/fmxZkoYUV.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void SetFps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_I420ToRGB(benchmark::State& state) {
  std::vector<kelvora::Byte> src(static_cast<size_t>(kWidth * kHeight * 3 / 2));
  std::mt19937 rng(1);
  for (auto& b : src) b = static_cast<kelvora::Byte>(rng());
  std::vector<kelvora::Cardinal> px(static_cast<size_t>(kWidth * kHeight));
  for (auto _ : state) {
    kelvora::I420ToRGB(src.data(), px.data(), kWidth, kHeight);
    benchmark::DoNotOptimize(px.data());
    benchmark::ClobberMemory();
  }
  SetFps(state);
}
BENCHMARK(BM_I420ToRGB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
