// What a wall of cameras costs the main thread: a 16-cell multi-view (4 x 4
// cells of 320 x 240) fed by 16 sources of 640 x 480 at 25 frames per
// second. One iteration is one second of video: 25 rounds in which every
// source hands a frame to its cell on a worker thread, after which the main
// thread runs until every cell has painted its frame. The time is the main
// thread's CPU time over that second (manual time), so a figure of 0.25 s
// means a quarter of one core goes to repainting the wall.
// - MultiView/RefreshRate:0 repaints on every frame (repaints that reach the
//   event loop together are one paint), /25 on a 25 Hz timer.
// - Reference: the same 16 frames stretched into the same cells of a plain
//   bitmap with the canvas alone, 25 times: the drawing a wall cannot avoid.
// Run with QT_QPA_PLATFORM=offscreen where there is no display.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "display/fmxZkoCamMultiView.h"
#include "fmx/Forms.h"
#include "rtl/Thread.h"

namespace kelvora {
namespace {

constexpr int kCells = 16, kFps = 25, kFrameW = 640, kFrameH = 480, kCellW = 320, kCellH = 240;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void EnsureApplication() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Application->Initialize();
}

class TBenchSource : public TKoVideoSource {
public:
  using TKoVideoSource::TKoVideoSource;
  void FanOut(TKoxBitmap* Frame) {
    RegistrationLock().Acquire();
    for (int i = 0; i < CamViews().Count(); ++i)
      if (!CamViews()[i]->IsFullScreen()) CamViews()[i]->ViewerGetImageBMP(this, Frame, TGUID{}, 0, true);
    RegistrationLock().Release();
  }
};

std::unique_ptr<TKoxBitmap> MakeFrame(int Seed) {
  auto f = std::make_unique<TKoxBitmap>(kFrameW, kFrameH);
  for (int y = 0; y < kFrameH; ++y) {
    uint32_t* row = f->ScanLine(y);
    for (int x = 0; x < kFrameW; ++x)
      row[x] = 0xFF000000u | (uint32_t((x + Seed * 13) & 255) << 16) | (uint32_t((y + Seed * 7) & 255) << 8) |
               uint32_t((x ^ y) & 255);
  }
  return f;
}

bool FramePainted(TKoCamView* V) {
  bool has;
  Integer n, inFlight, w, h;
  V->GetLastImageInfo(has, n, inFlight, w, h);
  return has && inFlight == 0;
}

void BM_MultiView(benchmark::State& State) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  form->SetClientWidth(4 * kCellW);
  form->SetClientHeight(4 * kCellH);
  auto* mv = new TKoCamMultiView(form);
  mv->SetParent(form);
  mv->SetBounds(0, 0, 4 * kCellW, 4 * kCellH);
  mv->SetRefreshRate(Integer(State.range(0)));
  std::vector<TBenchSource*> sources;
  std::vector<std::unique_ptr<TKoxBitmap>> frames;
  std::vector<TKoCamView*> views;
  for (int i = 0; i < kCells; ++i) {
    sources.push_back(new TBenchSource(nullptr));
    frames.push_back(MakeFrame(i));
    TKoCamViewItem* c = mv->Viewers()->AddItem();
    c->SetBounds(TRectF(Single((i % 4) * kCellW), Single((i / 4) * kCellH), Single((i % 4 + 1) * kCellW),
                        Single((i / 4 + 1) * kCellH)));
    c->SetTitle("Camera " + std::to_string(i + 1));
    c->SetVideoSource(sources.back());
    views.push_back(c->Viewer());
  }
  int paints = 0;
  mv->OnPaint = [&](TObject*, TCanvas*, const TRectF&) { ++paints; };
  form->Show();
  Application->ProcessMessages();

  auto second = [&] {
    double cpu = 0;
    for (int round = 0; round < kFps; ++round) {
      std::thread feeder([&] {
        for (int i = 0; i < kCells; ++i) sources[size_t(i)]->FanOut(frames[size_t(i)].get());
      });
      feeder.join();
      const double t0 = ThreadCpuSeconds();
      for (;;) {
        bool all = true;
        for (TKoCamView* v : views) all = all && FramePainted(v);
        if (all) break;
        Application->HandleMessage();  // sleeps until the next event
      }
      cpu += ThreadCpuSeconds() - t0;
    }
    return cpu;
  };
  second();  // warm up: fonts, backing store
  paints = 0;
  for (auto _ : State) State.SetIterationTime(second());
  State.counters["frames/s"] = kCells * kFps;
  State.counters["paints/s"] = double(paints) / double(State.iterations());

  form->Free();
  for (auto* s : sources) s->Free();
}
BENCHMARK(BM_MultiView)
    ->Arg(0)
    ->Arg(25)
    ->ArgName("RefreshRate")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Reference_PlainStretch(benchmark::State& State) {
  EnsureApplication();
  std::vector<std::unique_ptr<TKoxBitmap>> frames;
  for (int i = 0; i < kCells; ++i) frames.push_back(MakeFrame(i));
  TBitmap target(4 * kCellW, 4 * kCellH);
  auto second = [&] {
    const double t0 = ThreadCpuSeconds();
    for (int round = 0; round < kFps; ++round) {
      TCanvas* c = target.Canvas();
      c->BeginScene();
      for (int i = 0; i < kCells; ++i) {
        TBitmap* bmp = frames[size_t(i)]->GetBitmap();
        const TRectF dst(Single((i % 4) * kCellW), Single((i / 4) * kCellH), Single((i % 4 + 1) * kCellW),
                         Single((i / 4 + 1) * kCellH));
        c->DrawBitmap(bmp, TRectF(0, 0, kFrameW, kFrameH), dst, 1);
      }
      c->EndScene();
    }
    return ThreadCpuSeconds() - t0;
  };
  second();
  for (auto _ : State) State.SetIterationTime(second());
  State.counters["frames/s"] = kCells * kFps;
}
BENCHMARK(BM_Reference_PlainStretch)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
