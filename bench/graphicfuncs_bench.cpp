// Frames per second of the per-frame image routines on 1920 x 1080 frames:
// rotation and brightness/contrast (drawing stages and frame producers). The
// YUV converters are measured beside swscale in yuv_bench.cpp.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoGraphicFuncs.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void SetFps(benchmark::State& state) {
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void RandomFrame(kelvora::TKoxBitmap& Frame) {
  std::mt19937 rng(2);
  for (auto& p : Frame.Data) p = 0xFF000000u | (rng() & 0x00FFFFFFu);
}

void BM_RotateImg90(benchmark::State& state) {
  kelvora::TKoxBitmap frame(kWidth, kHeight);
  RandomFrame(frame);
  for (auto _ : state) {
    kelvora::RotateImg(&frame, kelvora::kor90);
    benchmark::DoNotOptimize(frame.Data.data());
    benchmark::ClobberMemory();
  }
  SetFps(state);
}
BENCHMARK(BM_RotateImg90)->Unit(benchmark::kMillisecond);

void BM_BrightnessContrast(benchmark::State& state) {
  kelvora::TKoxBitmap frame(kWidth, kHeight);
  RandomFrame(frame);
  kelvora::Integer turn = 0;
  for (auto _ : state) {
    // The desktop producer's defaults differ from 128, 128; alternate so the
    // frame does not settle into black and white.
    kelvora::BrightnessContrast(&frame, 96 + (turn & 1), 4 + (turn & 1));
    ++turn;
    benchmark::DoNotOptimize(frame.Data.data());
    benchmark::ClobberMemory();
  }
  SetFps(state);
}
BENCHMARK(BM_BrightnessContrast)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
