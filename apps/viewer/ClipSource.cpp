#include "ClipSource.h"

#include <chrono>
#include <cmath>
#include <memory>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoType_Threads.h"
#include "imaging/fmxZkoImg.h"
#include "rtl/Streams.h"

namespace kelvora {

namespace {

// Frame K of N: a dark ground with a grid, a bright square travelling left
// to right and back, and a bar growing along the bottom.
void DrawFrame(TBitmap& B, int K, int N) {
  const Single w = Single(B.Width()), h = Single(B.Height());
  TCanvas* c = B.Canvas();
  if (!c->BeginScene()) return;
  c->Fill()->SetKind(TBrushKind::Solid);
  c->Fill()->SetColor(0xFF203040);
  c->FillRect(RectF(0, 0, w, h), 1);
  c->Fill()->SetColor(0xFF304860);
  for (Single x = 0; x < w; x += 32) c->FillRect(RectF(x, 0, x + 2, h), 1);
  for (Single y = 0; y < h; y += 32) c->FillRect(RectF(0, y, w, y + 2), 1);
  const double phase = double(K) / N;  // 0..1 over the clip
  const double there = phase < 0.5 ? phase * 2 : 2 - phase * 2;
  const Single side = h / 3;
  const Single x = Single(there * (w - side)), y = (h - side) / 2;
  c->Fill()->SetColor(0xFFF0C040);
  c->FillRect(RectF(x, y, x + side, y + side), 1);
  c->Fill()->SetColor(0xFF40C0F0);
  c->FillRect(RectF(0, h - 12, Single(w * (K + 1) / N), h), 1);
  c->EndScene();
}

}  // namespace

TClipSource::TClipSource(Integer Width, Integer Height, Integer Frames) : TKoVideoSource(nullptr) {
  TBitmap frame(Width, Height);
  TKoImageWrapper coder;
  for (Integer k = 0; k < Frames; ++k) {
    DrawFrame(frame, k, Frames);
    TMemoryStream jpeg;
    if (!coder.SaveToStream(&jpeg, &frame, 85)) continue;
    const auto* p = static_cast<const uint8_t*>(jpeg.Memory());
    FJpegs.emplace_back(p, p + jpeg.Size());
  }
}

TClipSource::~TClipSource() { Stop(); }

bool TClipSource::Start() {
  if (FPipeline || FJpegs.empty()) return FPipeline != nullptr;
  FPipeline = new TKoGetData(this, &CamViews(), &CamSenders(), &CamRecorders(), TGUID{}, 0);
  FPipeline->Decode()->SetFramePerSec(FramePerSec());
  FPipeline->Run();
  {
    std::lock_guard<std::mutex> lock(FStopLock);
    FStop = false;
  }
  FFeeder = std::thread([this] { Feed(); });
  return true;
}

void TClipSource::Stop() {
  {
    std::lock_guard<std::mutex> lock(FStopLock);
    FStop = true;
  }
  FStopCond.notify_all();
  if (FFeeder.joinable()) FFeeder.join();
  if (FPipeline) KoxFreeThread(FPipeline);
}

void TClipSource::Feed() {
  const auto period = std::chrono::microseconds(int64_t(1e6 / std::max(1.0, FramePerSec())));
  auto due = std::chrono::steady_clock::now();
  for (size_t k = 0;; k = (k + 1) % FJpegs.size()) {
    {
      std::unique_lock<std::mutex> lock(FStopLock);
      if (FStopCond.wait_until(lock, due, [this] { return FStop; })) return;
    }
    // Waits while the pipeline is behind, as a camera's stream thread does.
    (void)FPipeline->IsCheckData();
    FPipeline->CopyFromBuffer(FJpegs[k].data(), Integer(FJpegs[k].size()));
    due += period;
  }
}

}  // namespace kelvora
