// The sender's difference encoder on a mostly static 1080p scene (a 96 x 96
// object moving across a camera-like frame) beside the plain references of
// the same run: memcpy of the frame, plain zlib of the frame, and a full JPEG
// frame block at the same quality. "bytes_per_frame" is what goes to the
// routing per frame; the encoders run with the sender's defaults (a full
// picture every 25 frames, so its cost is part of the average).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoImg.h"
#include "streaming/fmxZkoSender_Encode.h"

namespace kelvora {
namespace {

constexpr int kW = 1920, kH = 1080, kBox = 96;

// Smooth gradients, soft shapes and a little sensor noise, like a camera frame.
const std::vector<uint32_t>& Background() {
  static std::vector<uint32_t> px = [] {
    std::vector<uint32_t> p(size_t(kW) * kH);
    uint32_t seed = 12345;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = int(seed >> 30) - 2;
        const double fx = double(x) / kW, fy = double(y) / kH;
        const double wave = 40 * std::sin(fx * 18) * std::cos(fy * 11);
        auto clamp = [](double v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        const uint32_t r = clamp(60 + 150 * fx + wave);
        const uint32_t g = clamp(90 + 100 * fy - wave / 2);
        const uint32_t b = clamp(((x / 160 + y / 120) % 2 ? 200 : 50));
        (void)noise;
        p[size_t(y) * kW + x] = 0xFF000000u | r << 16 | g << 8 | b;
      }
    return p;
  }();
  return px;
}

// Moves the object one step: the background comes back where it was.
class TScene {
public:
  TScene() {
    Bitmap.SetSize(kW, kH);
    Bitmap.Data.assign(Background().begin(), Background().end());
  }
  void Step() {
    Paint(X, Y, false);
    X = (X + 24) % (kW - kBox);
    Y = 400 + int(200 * std::sin(X / 300.0));
    Paint(X, Y, true);
    Bitmap.ModifiedData = true;
  }
  TKoxBitmap Bitmap;

private:
  void Paint(int x, int y, bool Object) {
    for (int r = y; r < y + kBox; ++r)
      for (int c = x; c < x + kBox; ++c)
        Bitmap.ScanLine(r)[c] = Object
                                    ? 0xFF000000u | uint32_t(((c - x) * 2) << 16 | ((r - y) * 2) << 8 | 0x40)
                                    : Background()[size_t(r) * kW + c];
  }
  int X = 0, Y = 400;
};

class TCountingRouting : public IKoSendRouting {
public:
  bool SendVideoStream(Word, Byte, TMemoryStream* AStream, Int64) override {
    Bytes += AStream->Size();
    ++Blocks;
    return true;
  }
  bool SendAudioStream(Word, const TKoAudioInfo&, TMemoryStream*, Int64) override { return true; }
  bool IsActive() override { return true; }
  TKoMediaTypes GetSendMediaTypes() override { return TKoMediaTypes{komtVideo}; }
  bool HasVideoSource() override { return true; }
  int64_t Bytes = 0;
  int64_t Blocks = 0;
};

void RunEncoder(benchmark::State& State, TKoEncodingType Encoding) {
  TObject owner;
  TCountingRouting routing;
  TKoSenderEncoder enc(&owner, &routing);
  enc.Encoding = Encoding;
  TScene scene;
  TKoImageWrapper img;
  img.GetBitmap()->AssignKoxBitmap(&scene.Bitmap);
  TGUID source{};
  int64_t frames = 0;
  for (auto _ : State) {
    scene.Step();
    // The camera hands every sender its own copy; only the moved object differs.
    img.GetBitmap()->Data = scene.Bitmap.Data;
    img.GetBitmap()->ModifiedData = true;
    enc.EncodeFrame(&img, source, 0);
    ++frames;
  }
  State.counters["bytes_per_frame"] = double(routing.Bytes) / double(std::max<int64_t>(frames, 1));
  State.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_DifferenceEncoderJPEG(benchmark::State& State) { RunEncoder(State, koetJPEGChange); }
void BM_DifferenceEncoderPNG(benchmark::State& State) { RunEncoder(State, koetPNGChange); }
void BM_FullJpegBlock(benchmark::State& State) { RunEncoder(State, koetJPEG); }

void BM_Memcpy(benchmark::State& State) {
  TScene scene;
  std::vector<uint32_t> copy(scene.Bitmap.Data.size());
  int64_t frames = 0;
  for (auto _ : State) {
    scene.Step();
    std::memcpy(copy.data(), scene.Bitmap.Data.data(), copy.size() * 4);
    benchmark::DoNotOptimize(copy.data());
    ++frames;
  }
  State.counters["bytes_per_frame"] = double(copy.size() * 4);
  State.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_PlainZlib(benchmark::State& State) {
  TScene scene;
  const uLong raw = uLong(scene.Bitmap.Data.size() * 4);
  std::vector<Bytef> out(compressBound(raw));
  int64_t frames = 0, bytes = 0;
  for (auto _ : State) {
    scene.Step();
    uLongf len = uLongf(out.size());
    if (compress2(out.data(), &len, reinterpret_cast<const Bytef*>(scene.Bitmap.Data.data()), raw,
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      State.SkipWithError("zlib failed");
    bytes += int64_t(len);
    ++frames;
  }
  State.counters["bytes_per_frame"] = double(bytes) / double(std::max<int64_t>(frames, 1));
  State.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullJpegBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DifferenceEncoderJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DifferenceEncoderPNG)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
