// CPU per stream of the GStreamer engine: 1080p H.264 at 25 fps from the RTSP
// peer (tests/peers/rtsp.sh) into BGR frames handed to the camera, beside
// gst-launch-1.0 doing the same decode and conversion into a fakesink, in the
// same run. Counters: CPU seconds per second of stream for each, their
// ratio, and the frames per second each delivered.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engines/fmxZkoGSTObject.h"
#include "engines/fmxZkoGStreamer.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Thread.h"
#include "rtsp_peer.h"

using namespace kelvora;
using namespace std::chrono_literals;
using bench::SelfCpu;

namespace {

constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 10s;

void Pump(std::chrono::steady_clock::duration For) {
  const auto end = std::chrono::steady_clock::now() + For;
  while (std::chrono::steady_clock::now() < end) CheckSynchronize(20);
}

void BM_GstEngineVsGstLaunch_1080p(benchmark::State& state) {
  if (!gst::IsSupportedGStreamer()) {
    state.SkipWithError("GStreamer 1.0 is not installed");
    return;
  }
  bench::RtspPeer peer;
  if (!peer.Start()) {
    state.SkipWithError("the RTSP peer did not start");
    return;
  }
  for (auto _ : state) {
    // Ours: the camera's configuration, raw frames handed out.
    std::atomic<int> frames{0};
    auto* engine = new gst::TKoxGstreamer(true, nullptr);
    engine->SetSourceDevice(kogdsRTSP);
    engine->SetSourceName(peer.Url());
    TKoGVideoFormat format;
    format.VideoType = kogfH264;
    engine->SetSourceVideoFormat(format);
    engine->SetUseKoCameraBuffer(true);
    engine->OnNewImageData = [&](TObject*, const void* Data, Integer, Integer, Integer, Integer) {
      benchmark::DoNotOptimize(Data);
      ++frames;
    };
    StartThread(engine);
    engine->PlayVideoStream();
    Pump(kWarmUp);
    const int oursFrames0 = frames.load();
    const double ours0 = SelfCpu();
    Pump(kWindow);
    const double oursCpu = SelfCpu() - ours0;
    const int oursFrames = frames.load() - oursFrames0;
    engine->ClearCallbacks();
    engine->StopAndWaitFor(true);
    KoxFreeThread(engine);

    // The reference: the same decode by gst-launch-1.0.
    const std::string location = "location=" + peer.Url();
    const double refCpu = bench::ChildCpuOver(
        {"gst-launch-1.0", "-q", "rtspsrc", location, "latency=100", "!", "rtph264depay", "!", "avdec_h264",
         "!", "videoconvert", "!", "video/x-raw,format=BGR", "!", "fakesink"},
        kWarmUp, kWindow);

    const double window = std::chrono::duration<double>(kWindow).count();
    state.counters["ours_cpu_per_s"] = oursCpu / window;
    state.counters["gst_launch_cpu_per_s"] = refCpu / window;
    state.counters["ratio"] = refCpu > 0 ? oursCpu / refCpu : 0;
    state.counters["ours_fps"] = oursFrames / window;
  }
}
BENCHMARK(BM_GstEngineVsGstLaunch_1080p)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
