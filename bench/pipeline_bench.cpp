// The camera pipeline's hot path beside the plain references it is judged
// against, in one run:
//  - MJPEG frames of 1920 x 1080 fed to the collecting stage, decoded on the
//    one decoding thread and counted when the drawing stage hands them to a
//    recorder ("fps"), beside a plain libjpeg-turbo decode of the same bytes
//    into one BGRA buffer (with the decoder's settings, and with libjpeg's
//    defaults for reference).
//  - The drawing stage's per-sender copy (every sender gets a private copy
//    of the frame) beside a plain memcpy of the frame ("bytes_per_second").
// Ratios: pipeline fps / plain fps (same settings); fan-out bytes/s / memcpy
// bytes/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "decode_rig.h"
#include "display/fmxZkoThreads.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource.h"
#include "imaging/fmxZko_libJPEG.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "plain_jpeg.h"
#include "rtl/Classes.h"

namespace kelvora {
namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kFrames = 4;  // distinct frames, fed in turn

// Smooth gradients, soft shapes and a little sensor noise, like a camera frame.
std::vector<uint32_t> CameraLikeFrame(int w, int h, int k) {
  std::vector<uint32_t> px(size_t(w) * h);
  uint32_t seed = 12345 + k;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 29) - 4;
      const double fx = double(x) / w, fy = double(y) / h;
      const double wave = 40 * std::sin(fx * 18 + k) * std::cos(fy * 11);
      auto clamp = [](double v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      const uint32_t r = clamp(60 + 150 * fx + wave + noise);
      const uint32_t g = clamp(90 + 100 * fy - wave / 2 + noise);
      const uint32_t b = clamp((((x + 40 * k) / 160 + y / 120) % 2 ? 200 : 50) + noise);
      px[size_t(y) * w + x] = 0xFF000000u | r << 16 | g << 8 | b;
    }
  }
  return px;
}

const std::vector<std::vector<uint8_t>>& Frames() {
  static std::vector<std::vector<uint8_t>> frames;
  if (frames.empty()) {
    for (int k = 0; k < kFrames; ++k) {
      const std::vector<uint32_t> px = CameraLikeFrame(kW, kH, k);
      TMemoryStream out;
      if (!WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(px.data()), kW, kH, ptrdiff_t(kW) * 4,
                                     &out, 85, ""))
        std::abort();
      const auto* p = static_cast<const uint8_t*>(out.Memory());
      frames.emplace_back(p, p + out.Size());
    }
  }
  return frames;
}

void Fps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- plain libjpeg-turbo: memory source, BGRA straight into one buffer ----

// Arg 1: the decoder's settings (fast DCT, no fancy upsampling); 0: libjpeg's
// defaults.
void BM_PlainTurboDecode1080(benchmark::State& state) {
  const auto& frames = Frames();
  const bool decoderSettings = state.range(0) != 0;
  bench::TPlainDecoder plain(kW, kH, decoderSettings);
  size_t k = 0;
  for (auto _ : state) plain.Decode(frames[k++ % frames.size()]);
  Fps(state);
}
BENCHMARK(BM_PlainTurboDecode1080)->ArgName("decoder_settings")->Arg(1)->Arg(0)->UseRealTime();

// ---- the pipeline ----

class TCountingRecorder : public IKoCamRecorder {
public:
  void RecorderGetImage(TObject*, TKoxBitmap* img, const TGUID&, Word) override {
    benchmark::DoNotOptimize(img->Data[img->Data.size() / 2]);
    {
      std::lock_guard<std::mutex> lock(FLock);
      ++FCount;
    }
    FCond.notify_one();
  }
  void RecorderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                        TKoBitsPerSample, Integer) override {}
  // Waits until Count frames have arrived (false after Bound).
  bool WaitFor(uint64_t Count, std::chrono::milliseconds Bound) {
    std::unique_lock<std::mutex> lock(FLock);
    return FCond.wait_for(lock, Bound, [&] { return FCount >= Count; });
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return FCount;
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  uint64_t FCount = 0;  // guarded by FLock
};

// Frames go in as from an MJPEG file (every frame decoded in order), at most
// four ahead of the decoder, so the one decoding thread never waits for input
// while the collecting and drawing threads work beside it.
void BM_PipelineDecode1080(benchmark::State& state) {
  const auto& frames = Frames();
  TKoVideoSource source(nullptr);
  TCountingRecorder recorder;
  source.RegisterCamRecorder(&recorder);
  uint64_t fed = 0;
  {
    bench::TDecodeRig rig(source);
    rig.Pipeline->SetFileMode(true);
    for (auto _ : state) {
      if (!rig.WaitDecoded([&](uint64_t Decoded) { return Decoded + 4 >= fed; })) {
        state.SkipWithError("the decoder stalled");
        break;
      }
      const auto& f = frames[fed % frames.size()];
      rig.Pipeline->CopyFromBuffer(f.data(), Integer(f.size()));
      ++fed;
    }
    // After the timed loop: the frames still in flight. With latency 0 the
    // drawing stage keeps only the newest frame, so one it has not taken yet
    // when the next arrives is skipped: "delivered" is the share output.
    if (!rig.WaitDecoded([&](uint64_t Decoded) { return Decoded >= fed; }))
      state.SkipWithError("the decoder stalled");
    (void)recorder.WaitFor(fed, std::chrono::milliseconds(500));
    state.counters["delivered"] = fed ? double(recorder.Count()) / double(fed) : 0;
    rig.Pipeline->SetFileMode(false);
  }
  source.UnRegisterCamRecorder(&recorder);
  Fps(state);
}
BENCHMARK(BM_PipelineDecode1080)->UseRealTime();

// Live mode as a camera stream drives it, one frame at a time: each frame is
// fed once the previous one has been decoded, so every hand-off's wake-up is
// in the time (the drawing thread still works beside the decoder).
void BM_PipelineLiveOneAtATime1080(benchmark::State& state) {
  const auto& frames = Frames();
  TKoVideoSource source(nullptr);
  TCountingRecorder recorder;
  source.RegisterCamRecorder(&recorder);
  uint64_t fed = 0;
  {
    bench::TDecodeRig rig(source);
    for (auto _ : state) {
      const auto& f = frames[fed % frames.size()];
      rig.Pipeline->CopyFromBuffer(f.data(), Integer(f.size()));
      ++fed;
      if (!rig.WaitDecoded([&](uint64_t Decoded) { return Decoded >= fed; })) {
        state.SkipWithError("the decoder stalled");
        break;
      }
    }
    (void)recorder.WaitFor(fed, std::chrono::milliseconds(500));
    state.counters["delivered"] = fed ? double(recorder.Count()) / double(fed) : 0;
  }
  source.UnRegisterCamRecorder(&recorder);
  Fps(state);
}
BENCHMARK(BM_PipelineLiveOneAtATime1080)->UseRealTime();

// ---- fan-out copies ----

class TIdleSender : public IKoCamSender {
public:
  void SenderGetImage(TObject*, TKoImageWrapper* img, const TGUID&, Word) override {
    benchmark::DoNotOptimize(img->GetBitmap()->Data.data());
  }
  void SenderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                      TKoBitsPerSample, Integer) override {}
  Int64 GetTickCountSinceStart() override { return 0; }
  void SenderBeginVideoStream(TObject*) override {}
  void SenderDoneVideoStream(TObject*, Integer) override {}
  void SenderDoneControl(TObject*, Integer) override {}
  void SenderSearchCamera(TObject*) override {}
  void SenderDoneSearchCamera(TObject*, Integer) override {}
};

// Every sender gets its own copy of each frame: bytes copied per second.
void BM_FanOutSenderCopy1080(benchmark::State& state) {
  const int senders = int(state.range(0));
  TKoVideoSource source(nullptr);
  std::vector<TIdleSender> list(static_cast<size_t>(senders));
  for (auto& s : list) source.RegisterCamSender(&s);
  auto* draw =
      new TKoDrawImage(&source, &source.CamViews(), &source.CamSenders(), &source.CamRecorders(), TGUID{});
  TKoxBitmap frame(kW, kH);
  const std::vector<uint32_t> pixels = CameraLikeFrame(kW, kH, 0);
  frame.Data.assign(pixels.begin(), pixels.end());
  const TGUID guid{};
  for (auto _ : state) {
    draw->LockDisplay();
    draw->OutputImage(&frame, guid, 0, 0);
    draw->UnlockDisplay();
  }
  KoxFreeThread(draw);
  for (auto& s : list) source.UnRegisterCamSender(&s);
  state.SetBytesProcessed(int64_t(state.iterations()) * senders * int64_t(frame.GetSize()));
}
BENCHMARK(BM_FanOutSenderCopy1080)->ArgName("senders")->Arg(1)->Arg(4)->UseRealTime();

void BM_PlainMemcpy1080(benchmark::State& state) {
  std::vector<uint32_t> src = CameraLikeFrame(kW, kH, 0);
  std::vector<uint32_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(uint32_t));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(uint32_t)));
}
BENCHMARK(BM_PlainMemcpy1080)->UseRealTime();

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
