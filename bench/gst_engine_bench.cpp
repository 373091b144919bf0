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

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 10s;

std::filesystem::path SourceRoot() {
  std::filesystem::path p = std::filesystem::canonical("/proc/self/exe").parent_path();
  while (!p.empty() && p != p.root_path() && !std::filesystem::exists(p / "tests/peers/rtsp.sh"))
    p = p.parent_path();
  return p;
}

double CpuSeconds(const rusage& U) {
  return U.ru_utime.tv_sec + U.ru_stime.tv_sec + (U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

// utime + stime of a child from /proc, in seconds.
double ChildCpu(pid_t Pid) {
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Peer {
  std::string Dir, Script;
  int Port = 18554 + (getpid() % 1000);
  bool Start() {
    char tmpl[] = "/tmp/kelvora-bench-rtsp-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    Dir = tmpl;
    Script = (SourceRoot() / "tests/peers/rtsp.sh").string();
    return std::system((Script + " start " + Dir + " " + std::to_string(Port) + " none").c_str()) == 0;
  }
  ~Peer() {
    if (!Dir.empty()) {
      (void)std::system((Script + " stop " + Dir).c_str());
      std::filesystem::remove_all(Dir);
    }
  }
  std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(Port) + "/h264_1080"; }
};

void Pump(std::chrono::steady_clock::duration For) {
  const auto end = std::chrono::steady_clock::now() + For;
  while (std::chrono::steady_clock::now() < end) CheckSynchronize(20);
}

void BM_GstEngineVsGstLaunch_1080p(benchmark::State& state) {
  if (!gst::IsSupportedGStreamer()) {
    state.SkipWithError("GStreamer 1.0 is not installed");
    return;
  }
  Peer peer;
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
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "rtspsrc", location.c_str(), "latency=100", "!",
             "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=BGR", "!",
             "fakesink", nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(kWarmUp);
    const double ref0 = ChildCpu(pid);
    std::this_thread::sleep_for(kWindow);
    const double refCpu = ChildCpu(pid) - ref0;
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);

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
