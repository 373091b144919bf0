// Frames per second of the web camera road: the test device's element
// (videotestsrc, unpaced) at 1280x720 through the graph layer's grabber and
// the frame conversion into a counting consumer, beside gst-launch-1.0 doing
// the same conversion into a fakesink with the same caps and frame count, in
// the same run. Raw YUY2 and MJPEG. Counters: frames per second of each and
// their ratio (ours / reference; the target is at least 0.9).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "windows/fmxZkoDSGrabber.h"
#include "windows/fmxZkoWinWebCamera.h"

using namespace kelvora;

namespace {

constexpr int kFrames = 300;

double Seconds(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Our road: graph + grabber + conversion; seconds for kFrames frames.
double OurRoad(const std::string& Source, const TKoDSMediaType& Type, int& Converted) {
  TKoFilterGraph graph(nullptr);
  TKoFilter source(nullptr);
  source.SetDescription(Source);
  TKoSampleGrabber grabber(nullptr);
  grabber.MediaType() = Type;
  std::atomic<int> frames{0}, converted{0};
  TKoxBitmap bitmap;
  grabber.OnSample = [&](TObject*, Double, const TKoMediaSample& S) {
    TKoFrameFormat f;
    if (KoxFrameFormatFromCaps(S.Caps, f) &&
        KoxConvertWebCamFrame(f, S.Data, S.Size, &bitmap) == kofrConverted)
      ++converted;
    ++frames;
    return S_OK;
  };
  source.SetFilterGraph(&graph);
  grabber.SetFilterGraph(&graph);
  graph.SetActive(true);
  if (graph.RenderStream(source.GetFilter(), grabber.GetFilter(), nullptr) != S_OK) return 0;
  const auto start = std::chrono::steady_clock::now();
  graph.Play();
  while (frames.load() < kFrames && Seconds(start) < 120) usleep(1000);
  const double t = Seconds(start);
  graph.Stop();
  graph.SetActive(false);
  grabber.OnSample = nullptr;
  Converted = converted.load();
  return t;
}

double Reference(const std::vector<std::string>& Args) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(start) : 0;
}

void Run(benchmark::State& State, bool Jpeg) {
  if (!KoxGraphLayerAvailable()) {
    State.SkipWithError("GStreamer 1.x is not installed");
    return;
  }
  const std::string n = std::to_string(kFrames);
  const std::string raw = "video/x-raw,format=YUY2,width=1280,height=720";
  TKoDSMediaType type;
  type.Width = 1280;
  type.Height = 720;
  std::string source;
  std::vector<std::string> reference = {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + n, "!", raw};
  if (Jpeg) {
    type.MajorType = "image/jpeg";
    type.SubType.clear();
    source = "videotestsrc num-buffers=" + n + " ! " + raw + " ! jpegenc";
    for (const char* a : {"!", "jpegenc", "!", "jpegdec"}) reference.push_back(a);
  } else {
    type.SubType = "YUY2";
    source = "videotestsrc num-buffers=" + n;
  }
  for (const char* a : {"!", "videoconvert", "!", "video/x-raw,format=BGRx", "!", "fakesink"})
    reference.push_back(a);
  double ours = 0, theirs = 0;
  int converted = 0;
  for (auto _ : State) {
    ours = OurRoad(source, type, converted);
    theirs = Reference(reference);
  }
  const double oursFps = ours > 0 ? kFrames / ours : 0, theirFps = theirs > 0 ? kFrames / theirs : 0;
  State.counters["ours_fps"] = oursFps;
  State.counters["gst_launch_fps"] = theirFps;
  State.counters["ratio"] = theirFps > 0 ? oursFps / theirFps : 0;
  State.counters["converted"] = converted;
}

void BM_WebCamYUY2_720p(benchmark::State& State) { Run(State, false); }
void BM_WebCamMJPEG_720p(benchmark::State& State) { Run(State, true); }

BENCHMARK(BM_WebCamYUY2_720p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebCamMJPEG_720p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
