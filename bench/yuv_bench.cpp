// I420 (and NV12, YUY2) to 32-bit BGRA at 1920 x 1080 (and 640 x 480, whose
// output stays in the core's cache) on one core: our exact converters beside
// FFmpeg's swscale doing the same conversion (BT.601, limited-range flags left
// at its defaults, no scaling) in the same run. "fps" is frames a second;
// compare the ratios of one run.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

#include "imaging/fmxZkoYUV.h"

namespace {

using namespace kelvora;

// A camera-like frame: smooth luma with noise, slowly varying chroma.
std::vector<uint8_t> Frame(TKoYUVLayout Layout, int kW, int kH) {
  std::vector<uint8_t> f(size_t(KoxYUVSourceSize(Layout, kW, kH)));
  uint32_t s = 1;
  for (size_t i = 0; i < f.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    f[i] = uint8_t((i / 7) % 200 + (s >> 29));
  }
  return f;
}

void SetFps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

template <TKoYUVLayout Layout>
void BM_Ours(benchmark::State& state) {
  const int kW = int(state.range(0)), kH = int(state.range(1));
  const auto src = Frame(Layout, kW, kH);
  std::vector<Cardinal> px(size_t(kW) * kH);
  for (auto _ : state) {
    KoxYUVToRGB(Layout, src.data(), px.data(), kW, kH);
    benchmark::DoNotOptimize(px.data());
  }
  SetFps(state);
}

void BM_Swscale(benchmark::State& state, AVPixelFormat Format, TKoYUVLayout Layout) {
  const int kW = int(state.range(0)), kH = int(state.range(1));
  const auto src = Frame(Layout, kW, kH);
  std::vector<Cardinal> px(size_t(kW) * kH);
  SwsContext* ctx =
      sws_getContext(kW, kH, Format, kW, kH, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("no swscale context");
    return;
  }
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  switch (Format) {
    case AV_PIX_FMT_YUV420P:
      planes[0] = src.data(), planes[1] = src.data() + kW * kH, planes[2] = planes[1] + kW * kH / 4;
      strides[0] = kW, strides[1] = strides[2] = kW / 2;
      break;
    case AV_PIX_FMT_NV12:
      planes[0] = src.data(), planes[1] = src.data() + kW * kH;
      strides[0] = strides[1] = kW;
      break;
    default:
      planes[0] = src.data(), strides[0] = 2 * kW;
      break;
  }
  uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(px.data())};
  int dstStrides[4] = {4 * kW};
  for (auto _ : state) {
    sws_scale(ctx, planes, strides, 0, kH, dst, dstStrides);
    benchmark::DoNotOptimize(px.data());
  }
  sws_freeContext(ctx);
  SetFps(state);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({640, 480})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Ours<koyuvI420>)->Name("I420/ours")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Swscale, I420, AV_PIX_FMT_YUV420P, koyuvI420)->Name("I420/swscale")->Apply(Sizes);
BENCHMARK(BM_Ours<koyuvNV12>)->Name("NV12/ours")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Swscale, NV12, AV_PIX_FMT_NV12, koyuvNV12)->Name("NV12/swscale")->Apply(Sizes);
BENCHMARK(BM_Ours<koyuvYUY2>)->Name("YUY2/ours")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Swscale, YUY2, AV_PIX_FMT_YUYV422, koyuvYUY2)->Name("YUY2/swscale")->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
