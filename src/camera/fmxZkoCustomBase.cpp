/*
 * Paces a worker thread that makes one frame per interval for a camera. Execute sleeps on FEvent
 * and, when a frame is due and play is on, calls the subclass's NextFrame, which passes a finished
 * Frame to HandOver for filtering and drawing. The main thread steers the loop through atomics:
 * vPlay gates frames, vStop ends the loop and FInterval sets the pace. FFrameDue tells the loop
 * whether a signal asks for a frame or only for a new wait.
 */
#include "camera/fmxZkoCustomBase.h"

#include <climits>
#include <cmath>

#include "camera/fmxZkoCamera.h"
#include "imaging/fmxZkoGraphicFuncs.h"

namespace kelvora {

Integer KoxFrameInterval(Double Rate, Integer Current) {
  if (!std::isfinite(Rate) || Rate <= 0) return Current;
  // A rate of 24 gives 41.67, rounded to 42 ms; a rate of 2000 gives 0.5, which becomes 1 ms
  // below.
  const Double ms = std::nearbyint(1000.0 / Rate);
  // A vanishing rate gives the longest wait an Integer holds, not an overflow.
  if (!(ms < Double(INT_MAX))) return INT_MAX;
  return ms < 2 ? 1 : Integer(ms);
}

Int64 KoxNextFrameWait(Int64 Interval, Int64 Elapsed) {
  // With an interval of 40 ms, a 15 ms frame leaves 25 ms, while a 55 ms frame gives -15 and so 1
  // ms; the overrun is not carried into later waits.
  const Int64 w = Interval - Elapsed;
  return w < 2 ? 1 : w;
}

TKoCustomBase::TKoCustomBase(bool CreateSuspended, TKoCamera* /*AOwner*/, const std::string& /*AFileName*/)
    : TKoBaseThread(CreateSuspended), FEvent(std::make_unique<TEvent>(false, false)) {
  Event = FEvent.get();
}

TKoCustomBase::~TKoCustomBase() {
  // A subclass stops the body in its own destructor; this only guards a body
  // that still waits on FEvent.
  TerminateAndWait();
  OnVideoStart = nullptr;
  OnStartVideoStream = nullptr;
  OnEndVideoStream = nullptr;
  FVideoDeviceIndex = -1;
  FLock.SafeEnter();
  Event = nullptr;
  FEvent.reset();
  FLock.Release();
}

void TKoCustomBase::RunVideo() {
  vPlay = true;
  // Set before the signal, or the loop could wake, find no frame due and merely re-time its wait.
  FFrameDue = true;
  FEvent->SetEvent();
}

void TKoCustomBase::StopVideo() {
  vStop = true;
  vPlay = false;
  CancelPendingWork();
  FEvent->SetEvent();
}

void TKoCustomBase::PlayVideoStream() {
  TKoCamera* cam = KoCamera;
  if (isStartVideo.load() || FAborting.load()) {
    if (cam) cam->CallClearLastFrame();
    return;
  }
  if (OnVideoStart) OnVideoStart(cam);
  // Synchronize returns only after the handler has run, so capturing the locals by reference
  // holds.
  if (TNotifyEvent start = OnStartVideoStream) TThread::Synchronize(nullptr, [&] { start(cam); });
  if (cam) cam->CallBeginVideoStream();
  isStartVideo = true;
  RunVideo();
}

void TKoCustomBase::Stop() {
  // A Stop called again from an end handler returns here, and PlayVideoStream refuses to start
  // until the flag is cleared below.
  if (FAborting.exchange(true)) return;
  vPlay = false;
  CancelPendingWork();
  if (isStartVideo.exchange(false)) {
    TKoCamera* cam = KoCamera;
    if (OnEndVideoStream) OnEndVideoStream(cam, 0);
    if (cam) cam->CallDoneVideoStream(0);
  }
  vPlay = false;
  FAborting = false;
}

void TKoCustomBase::SetFramePerSec(Double Value) {
  const Integer next = KoxFrameInterval(Value, FInterval.load());
  // The exchange stores and compares in one step; an unchanged interval does not wake the loop.
  if (next == FInterval.exchange(next)) return;
  FEvent->SetEvent();
}

bool TKoCustomBase::SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically) {
  // Both flips share one atomic byte, so a reader gets a matching pair.
  FFlip = uint8_t((FlipHorizontally ? 1 : 0) | (FlipVertically ? 2 : 0));
  return true;
}

void TKoCustomBase::SetZoomPercent(Integer Value) {
  if (Value >= 1 && Value <= 10000) FZoomPercent = Value;
}

void TKoCustomBase::CreateVideoDeviceList() {
  auto list = std::make_unique<TStringList>();
  const Integer n = GetVideoDeviceCount();
  for (Integer i = 0; i < n; ++i) list->Add(GetVideoDeviceList(i));
  FDeviceList = std::move(list);
}

void TKoCustomBase::FillVideoDeviceList(TStrings* List) {
  if (!List) return;
  List->Clear();
  if (FDeviceList) List->AddStrings(FDeviceList.get());
}

void TKoCustomBase::TerminatedSet() {
  TKoBaseThread::TerminatedSet();  // wakes the pacing wait
  CancelPendingWork();
}

void TKoCustomBase::PostDebug(Int64 Value, const std::string& Text) {
  if (FDebugAssigned.load() && KoCamera && !Terminated()) KoPostMessageDebug(KoCamera, Value, Text);
}

void TKoCustomBase::HandOver(Integer NeutralBrightness, Integer NeutralContrast, const std::string& Text) {
  const Integer b = FBrightness.load(), c = FContrast.load();
  // The neutral values come from the subclass; the desktop producer passes 128 for both.
  if (b != NeutralBrightness || c != NeutralContrast) BrightnessContrast(&Frame, b, c);
  TKoCamera* cam = KoCamera;
  // An empty frame is nothing to show.
  if (!cam || Terminated() || Frame.IsEmpty()) return;
  cam->CamDrawImage(&Frame);
  PostDebug(Int64(Frame.GetSize()), Text);
}

void TKoCustomBase::Execute() {
  TKoStateFinisher finisher(this);
  IsState = kotsRun;
  SetName();
  Int64 wait = FInterval.load();
  Int64 lastStart = Clock();
  while (true) {
    const TWaitResult r = FEvent->WaitFor(uint32_t(std::min<Int64>(wait, UINT32_MAX - 1)));
    if (Terminated() || (r != wrSignaled && r != wrTimeout)) break;
    const Int64 t0 = Clock();
    // A signal without a frame due is a new interval: re-time the wait from
    // the last frame's start instead of making a frame early.
    const bool due = r == wrTimeout || FFrameDue.exchange(false);
    if (due) {
      if (vPlay.load() && !vStop.load()) {
        try {
          NextFrame();
        } catch (...) {
          // A frame that fails is skipped; the loop goes on.
        }
      }
      // Also updated while paused, so the loop keeps ticking at the interval without making
      // frames.
      lastStart = t0;
      wait = KoxNextFrameWait(FInterval.load(), Clock() - t0);
    } else {
      // If the interval drops from 1000 to 500 ms when 300 ms have passed, 200 ms remain.
      wait = KoxNextFrameWait(FInterval.load(), t0 - lastStart);
    }
    if (vStop.load() || Terminated()) break;
  }
}

}  // namespace kelvora
