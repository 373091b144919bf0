// JPEG decode and encode through the image wrapper's three coders (libjpeg,
// our IJL library, the framework's codecs), beside a plain libjpeg-turbo
// decode of the same bytes into a BGRA buffer. Frames of 1920 x 1080 and
// 640 x 480 with camera-like content at quality 85; "fps" is frames a second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZko_libJPEG.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "plain_jpeg.h"
#include "rtl/Classes.h"

namespace kelvora {
namespace {

// Smooth gradients, soft shapes and a little sensor noise, like a camera frame.
std::vector<uint32_t> CameraLikeFrame(int w, int h) {
  std::vector<uint32_t> px(size_t(w) * h);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 29) - 4;
      const double fx = double(x) / w, fy = double(y) / h;
      const double wave = 40 * std::sin(fx * 18) * std::cos(fy * 11);
      auto clamp = [](double v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      const uint32_t r = clamp(60 + 150 * fx + wave + noise);
      const uint32_t g = clamp(90 + 100 * fy - wave / 2 + noise);
      const uint32_t b = clamp(((x / 160 + y / 120) % 2 ? 200 : 50) + noise);
      px[size_t(y) * w + x] = 0xFF000000u | r << 16 | g << 8 | b;
    }
  }
  return px;
}

struct Sample {
  int W, H;
  std::vector<uint32_t> Pixels;
  std::vector<uint8_t> Jpeg;
};

const Sample& SampleOf(int w, int h) {
  static Sample big{1920, 1080, {}, {}}, small{640, 480, {}, {}};
  Sample& s = w == 1920 ? big : small;
  if (s.Jpeg.empty()) {
    s.Pixels = CameraLikeFrame(w, h);
    TMemoryStream out;
    if (!WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(s.Pixels.data()), w, h, ptrdiff_t(w) * 4,
                                   &out, 85, ""))
      std::abort();
    const auto* p = static_cast<const uint8_t*>(out.Memory());
    s.Jpeg.assign(p, p + out.Size());
  }
  return s;
}

void Report(benchmark::State& state, const Sample& s) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["jpeg_kB"] = double(s.Jpeg.size()) / 1024;
  state.SetLabel(std::to_string(s.W) + "x" + std::to_string(s.H));
}

// ---- plain libjpeg-turbo: memory source, BGRA straight into one buffer ----

// Arg 1: the wrapper's settings (fast DCT, no fancy upsampling); 0: libjpeg's
// defaults.
void BM_PlainTurboDecode(benchmark::State& state) {
  const Sample& s = SampleOf(int(state.range(0)), int(state.range(1)));
  const bool wrapperSettings = state.range(2) != 0;
  bench::TPlainDecoder plain(s.W, s.H, wrapperSettings);
  for (auto _ : state) plain.Decode(s.Jpeg);
  Report(state, s);
}
BENCHMARK(BM_PlainTurboDecode)
    ->ArgNames({"w", "h", "wrapper_settings"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1});

// ---- the wrapper, per coder ----

void BM_WrapperDecode(benchmark::State& state) {
  const Sample& s = SampleOf(int(state.range(0)), int(state.range(1)));
  TKoImageWrapper wrapper;
  wrapper.SetCoderType(TKoCoderType(state.range(2)));
  if (wrapper.CurCoderTypeL != TKoCoderType(state.range(2))) {
    state.SkipWithError("coder not available");
    return;
  }
  TMemoryStream in;
  in.WriteBuffer(s.Jpeg.data(), int64_t(s.Jpeg.size()));
  for (auto _ : state) {
    in.SetPosition(0);
    if (!wrapper.LoadFromStream(&in, int(s.Jpeg.size()), nullptr)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(wrapper.GetBitmap()->Data.data());
  }
  Report(state, s);
}

void BM_WrapperEncode(benchmark::State& state) {
  const Sample& s = SampleOf(int(state.range(0)), int(state.range(1)));
  TKoImageWrapper wrapper;
  wrapper.SetCoderType(TKoCoderType(state.range(2)));
  if (wrapper.CurCoderTypeS != TKoCoderType(state.range(2))) {
    state.SkipWithError("coder not available");
    return;
  }
  TKoxBitmap* frame = wrapper.GetBitmap();
  frame->SetSize(s.W, s.H);
  frame->Data.assign(s.Pixels.begin(), s.Pixels.end());
  TMemoryStream out;
  for (auto _ : state) {
    out.SetPosition(0);
    if (!wrapper.SaveToStream(&out, nullptr, 85)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.Memory());
  }
  Report(state, s);
}

void CoderArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "coder"});
  for (auto [w, h] : {std::pair{1920, 1080}, {640, 480}})
    for (TKoCoderType c : {koctLibJpeg, koctIntelJpeg, koctStandart}) b->Args({w, h, c});
}
BENCHMARK(BM_WrapperDecode)->Apply(CoderArgs);
BENCHMARK(BM_WrapperEncode)->Apply(CoderArgs);

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
