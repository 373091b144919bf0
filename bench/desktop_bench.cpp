// Desktop capture of a 1920 x 1080 X display (run under Xvfb:
// `source scripts/xvfb.sh; kelvora_start_xvfb`): a plain MIT-SHM GetImage
// loop (no conversion) beside our capture layer at 100 % (one pass that sets
// alpha) and 50 % (area-averaged), and the desktop producer feeding a camera
// with a counting consumer, pacing not binding. The 25 fps case reports the
// process's CPU share while the producer runs at that rate.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoDesktop.h"
#include "gdi/Gdi.h"

namespace kelvora {
namespace {

void Fps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The reference: xcb_shm_get_image of the whole root into one segment.
void BM_PlainShmGetImage(benchmark::State& state) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) {
    state.SkipWithError("no X display");
    xcb_disconnect(c);
    return;
  }
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const uint16_t w = s->width_in_pixels, h = s->height_in_pixels;
  const size_t size = size_t(w) * h * 4;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  void* addr = shmat(id, nullptr, 0);
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0)));
  shmctl(id, IPC_RMID, nullptr);
  for (auto _ : state) {
    auto* r = xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, s->root, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr);
    benchmark::DoNotOptimize(r);
    std::free(r);
    benchmark::DoNotOptimize(static_cast<uint8_t*>(addr)[size / 2]);
  }
  xcb_shm_detach(c, seg);
  shmdt(addr);
  xcb_disconnect(c);
  Fps(state);
}
BENCHMARK(BM_PlainShmGetImage)->UseRealTime();

// Our capture layer: arg 100 straight into the frame, 50 area-averaged.
void BM_Capture(benchmark::State& state) {
  TKoxScreenCapture cap;
  if (!cap.Connected()) {
    state.SkipWithError("no X display");
    return;
  }
  const TKoxScreenRect root = cap.RootRect();
  const int W = root.Width(), H = root.Height();
  const bool half = state.range(0) == 50;
  std::vector<uint32_t> src(size_t(W) * H), dst(size_t(W / 2) * (H / 2));
  for (auto _ : state) {
    if (!cap.Capture(0, 0, W, H, src.data(), W)) {
      state.SkipWithError(cap.LastError().c_str());
      return;
    }
    if (half) KoxAreaAverage(src.data(), W, H, W, dst.data(), W / 2, H / 2);
    benchmark::DoNotOptimize(src.data());
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["shm"] = cap.UsesShm();
  Fps(state);
}
BENCHMARK(BM_Capture)->Arg(100)->Arg(50)->UseRealTime();

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The desktop producer into a camera whose image event counts frames:
// arg 0 = zoom 100 %, 1 = 50 %, both at 1000 fps (pacing never binds);
// arg 2 = 100 % at 25 fps, reporting the CPU share.
void BM_DesktopProducer(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no X display");
    return;
  }
  const bool paced = state.range(0) == 2;
  auto* cam = new TKoCamera(nullptr);
  std::atomic<int> frames{0};
  cam->SetOnGetImage([&](TObject*, TKoxBitmap*) { ++frames; });
  cam->SetFramePerSec(paced ? 25 : 1000);
  cam->SetDesktopZoomPercent(state.range(0) == 1 ? 50 : 100);
  cam->InitDevice(kodtDesktop, kovfMJPEG);
  cam->PlayVideoStream();
  KoxWaitUntil([&] { return frames.load() > 0; }, 10000);
  const double cpu0 = ProcessCpuMs();
  const Int64 t0 = KoxGetTickCount();
  for (auto _ : state) {
    const int next = frames.load() + 1;
    while (frames.load() < next) CheckSynchronize(1);
  }
  const double wall = double(KoxGetTickCount() - t0);
  if (paced && wall > 0) state.counters["cpu%"] = 100.0 * (ProcessCpuMs() - cpu0) / wall;
  cam->Abort();
  cam->SetOnGetImage(nullptr);
  cam->Free();
  Fps(state);
}
BENCHMARK(BM_DesktopProducer)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_DesktopProducer)->Arg(2)->Iterations(50)->UseRealTime();

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
