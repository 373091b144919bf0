// The file player's two roads on a 1920x1080 H.264 MP4, unpaced, into a
// camera whose image event only counts, each beside the command it is judged
// against in the same run: the graph road beside
// `gst-launch-1.0 filesrc ! qtdemux ! h264parse ! avdec_h264 ! videoconvert !
// video/x-raw,format=BGRx ! fakesink`, the FFmpeg road beside
// `ffmpeg -i f -pix_fmt bgra -f null -`. And the blit of a 1920x1080 frame
// (needs DISPLAY, e.g. Xvfb) beside a plain XShmPutImage loop.
// Counters: frames per second of each and the ratio ours / theirs.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "foundation/fmxZkoBitmap.h"
#include "h264_clip.h"
#include "windows/fmxZkoDX.h"
#include "windows/fmxZkoWinPlayer.h"

// After the suite's headers: Xlib's macros (Status, Bool, None) would rename their words.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on

using namespace kelvora;

namespace {

constexpr int kFrames = 100;

std::string Input() { return bench::H264Clip1080p(kFrames); }
using bench::Seconds;

double CommandSeconds(const std::string& Command) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(Command.c_str()) != 0) return -1;
  return Seconds(std::chrono::steady_clock::now() - t0);
}

// Sleeps take no time: the engine plays as fast as it decodes.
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

// Plays File through a player on the road asked for; frames per second.
double PlayerFps(const std::string& File, bool FFmpeg) {
  static InstantClock clock;
  KoxRegisterFFmpegCreator([](TObject* Owner, bool ForEncode) -> kelvora::TKoxFFMPEG* {
    return new ffm::TKoxFFMPEG(Owner, ForEncode, &clock);
  });
  KoxPlayerGraphOptions().Paced = false;
  KoxPlayerGraphOptions().AudioSink = "fakesink sync=false";
  auto camera = std::make_unique<TKoCamera>(nullptr);
  std::atomic<int> frames{0};
  camera->SetOnGetImage([&](TObject*, TKoxBitmap*) { ++frames; });
  camera->FFMpegProperty()->SetUseFFMpeg(FFmpeg);
  camera->FFMpegProperty()->SetAudio(false);
  auto* p = new TKoPlayer(true, camera.get(), File);
  p->CreateVideoDevice();
  const auto t0 = std::chrono::steady_clock::now();
  StartThread(p);
  p->RunVideo();
  KoxWaitUntil([&] { return frames.load() >= kFrames; }, 120000);
  const double s = Seconds(std::chrono::steady_clock::now() - t0);
  const int n = frames.load();
  TKoBaseThread* t = p;
  delete t;
  camera.reset();
  return n / s;
}

void BM_PlayerGraphRoadVsGstLaunch_1080p(benchmark::State& state) {
  const std::string file = Input();
  if (file.empty() || !KoxGraphLayerAvailable()) {
    state.SkipWithError("GStreamer or the ffmpeg program is missing");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = PlayerFps(file, false);
    const double s = CommandSeconds("gst-launch-1.0 -q filesrc location=" + file +
                                    " ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! "
                                    "video/x-raw,format=BGRx ! fakesink");
    theirs = s > 0 ? kFrames / s : 0;
  }
  state.counters["ours_fps"] = ours;
  state.counters["gst_launch_fps"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_PlayerGraphRoadVsGstLaunch_1080p)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlayerFFmpegRoadVsFFmpegCommand_1080p(benchmark::State& state) {
  const std::string file = Input();
  if (file.empty() || !IsSupportedFFmpegLibs()) {
    state.SkipWithError("FFmpeg is missing");
    return;
  }
  KoxRegisterFFmpegSupportProbe([] { return IsSupportedFFmpegLibs(); });
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = PlayerFps(file, true);
    const double s =
        CommandSeconds("ffmpeg -nostdin -v error -threads 1 -i " + file + " -pix_fmt bgra -f null -");
    theirs = s > 0 ? kFrames / s : 0;
  }
  state.counters["ours_fps"] = ours;
  state.counters["ffmpeg_fps"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_PlayerFFmpegRoadVsFFmpegCommand_1080p)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BlitVsXShmPutImage_1080p(benchmark::State& state) {
  constexpr int W = 1920, H = 1080, N = 60;
  Display* d = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!d || !XShmQueryExtension(d) || !LoadDirectDraw("ddraw.dll")) {
    if (d) XCloseDisplay(d);
    state.SkipWithError("no X display with MIT-SHM");
    return;
  }
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, W, H, 0, 0, 0);
  XMapWindow(d, w);
  XSync(d, False);
  TKoxBitmap frame;
  frame.SetSize(W, H);
  frame.FillData(0x40);
  std::unique_ptr<TKoxDirectDraw> dd;
  std::unique_ptr<TKoxDDSurface> primary, offscreen;
  TKoxDDSurfaceDesc pd, od;
  DirectDrawCreate(nullptr, dd, nullptr);
  dd->CreatePrimarySurface(w, primary);
  // The plain loop: one shared-memory image, filled and put each frame.
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, nullptr, &shm, W, H);
  shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * H, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; ++i)
      DrawDirectX(frame, 0, 0, TKoxDDRect{0, 0, W, H}, dd, primary, offscreen, pd, od, false);
    ours = N / Seconds(std::chrono::steady_clock::now() - t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; ++i) {
      std::memcpy(image->data, frame.ScanLine(0), size_t(W) * H * 4);
      XShmPutImage(d, w, DefaultGC(d, 0), image, 0, 0, 0, 0, W, H, False);
      XSync(d, False);
    }
    theirs = N / Seconds(std::chrono::steady_clock::now() - t0);
  }
  XShmDetach(d, &shm);
  XSync(d, False);
  shmdt(shm.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
  offscreen.reset();
  primary.reset();
  dd.reset();
  UnloadDirectDraw();
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  state.counters["ours_fps"] = ours;
  state.counters["xshm_fps"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_BlitVsXShmPutImage_1080p)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
