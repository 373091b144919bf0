// The FFmpeg engine decoding a 1920x1080 H.264 file into BGRA bitmaps,
// unpaced, beside `ffmpeg -i f -pix_fmt bgra -f null -` on the same file in
// the same run: one decoding thread each, the bilinear scaler each.
// Counters: frames per second of each and their ratio (ours / the command's).
// Also the CPU per stream of a 25 fps 1080p H.264 RTSP stream from the tests'
// RTSP peer, beside `ffmpeg` reading the same stream to the null muxer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "foundation/fmxZkoBitmap.h"
#include "h264_clip.h"
#include "rtsp_peer.h"

using namespace kelvora;

namespace {

constexpr int kFrames = 100;

// Sleeps take no time: the file plays as fast as it decodes.
class InstantClock : public TKoFFmpegClock {
public:
  Int64 Microseconds() override { return FUs.load(); }
  bool Sleep(Int64 Ms, TKoFFmpegStop& Stop) override {
    FUs += Ms * 1000;
    return !Stop.Stopped();
  }

private:
  std::atomic<Int64> FUs{1'000'000'000'000};
};

std::string Input() { return bench::H264Clip1080p(kFrames); }
using bench::Seconds;

void BM_FFmpegEngineVsFFmpegCommand_1080p(benchmark::State& state) {
  if (!IsSupportedFFmpegLibs()) {
    state.SkipWithError("FFmpeg is not installed");
    return;
  }
  const std::string file = Input();
  if (file.empty()) {
    state.SkipWithError("the ffmpeg program could not make the input");
    return;
  }
  double oursFps = 0, theirsFps = 0;
  for (auto _ : state) {
    InstantClock clock;
    ffm::TKoxFFMPEG engine(nullptr, false, &clock);
    int frames = 0;
    engine.FOnNewImage = [&](TObject*, TKoxBitmap* Bmp) {
      benchmark::DoNotOptimize(Bmp->ScanLine(0));
      ++frames;
    };
    auto start = std::chrono::steady_clock::now();
    engine.PlayVideo(file);
    oursFps = frames / Seconds(std::chrono::steady_clock::now() - start);

    const std::string command =
        "ffmpeg -nostdin -v error -threads 1 -i '" + file + "' -sws_flags bilinear -pix_fmt bgra -f null -";
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the ffmpeg program failed");
      return;
    }
    theirsFps = kFrames / Seconds(std::chrono::steady_clock::now() - start);
  }
  state.counters["ours_fps"] = oursFps;
  state.counters["ffmpeg_fps"] = theirsFps;
  state.counters["ratio"] = theirsFps > 0 ? oursFps / theirsFps : 0;
}
BENCHMARK(BM_FFmpegEngineVsFFmpegCommand_1080p)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FFmpegEngineRtspCpuVsFFmpegCommand_1080p25(benchmark::State& state) {
  using namespace std::chrono_literals;
  constexpr auto kWarmUp = 3s, kWindow = 10s;
  if (!IsSupportedFFmpegLibs()) {
    state.SkipWithError("FFmpeg is not installed");
    return;
  }
  bench::RtspPeer peer;
  if (!peer.Start()) {
    state.SkipWithError("the RTSP peer did not start");
    return;
  }
  for (auto _ : state) {
    // Ours: the system clock, as a camera plays it.
    ffm::TKoxFFMPEG engine(nullptr, false);
    std::atomic<int> frames{0};
    engine.FOnNewImage = [&](TObject*, TKoxBitmap* Bmp) {
      benchmark::DoNotOptimize(Bmp->ScanLine(0));
      ++frames;
    };
    std::thread player([&] { engine.PlayVideo(peer.Url()); });
    std::this_thread::sleep_for(kWarmUp);
    const int frames0 = frames.load();
    const double cpu0 = bench::SelfCpu();
    std::this_thread::sleep_for(kWindow);
    const double oursCpu = bench::SelfCpu() - cpu0;
    const int oursFrames = frames.load() - frames0;
    engine.Abort();
    player.join();

    const double refCpu =
        bench::ChildCpuOver({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", peer.Url(),
                             "-sws_flags", "bilinear", "-pix_fmt", "bgra", "-f", "null", "-"},
                            kWarmUp, kWindow);
    const double window = std::chrono::duration<double>(kWindow).count();
    state.counters["ours_cpu_per_s"] = oursCpu / window;
    state.counters["ffmpeg_cpu_per_s"] = refCpu / window;
    state.counters["ratio"] = refCpu > 0 ? oursCpu / refCpu : 0;
    state.counters["ours_fps"] = oursFrames / window;
  }
}
BENCHMARK(BM_FFmpegEngineRtspCpuVsFFmpegCommand_1080p25)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
