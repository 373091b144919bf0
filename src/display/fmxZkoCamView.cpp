// The video view: construction, properties, frame intake, timers, the video
// rectangle and painting. Overlays and interaction live in the two
// fmxZkoCamView_*.cpp files beside this one.
#include "display/fmxZkoCamView.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/fmxZkoCamView_Camera.h"
#include "foundation/fmxZkoCore.h"
#include "rtl/Thread.h"

namespace kelvora {

// Shows a video source's pictures in a control. Frames arrive on the source's thread in
// ViewerGetImageBMP, which copies one into FLastFrame under FLastFrameSection and posts a repaint;
// the main thread paints it and clears FIsViewerImage, which lets the next frame in. In a
// multi-view the cell hands its drawing to OnOwnerDraw instead of painting itself. Timers drop a
// picture that stopped arriving and start the waiting animation. The lock counter and the
// destroying flag gate the repaint paths.
IKoCamViewAnimation* KoCamViewSearchAnimations[2] = {nullptr, nullptr};
// While this is null, StartWaitAnimation returns at once and no waiting animation runs.
IKoCamViewAnimation* KoCamViewWaitAnimation = nullptr;

namespace {

Integer RoundI(double V) { return Integer(std::nearbyint(V)); }

// Builds a stopped timer without an owner; the unique_ptr alone frees it. It is disabled before
// the interval and handler are set, so it cannot tick half configured.
std::unique_ptr<TTimer, TKoxFreeDeleter> MakeTimer(uint32_t Interval, std::function<void()> OnTick) {
  std::unique_ptr<TTimer, TKoxFreeDeleter> t(new TTimer(nullptr));
  t->SetEnabled(false);
  t->SetInterval(Interval);
  t->OnTimer = [OnTick = std::move(OnTick)](TObject*) { OnTick(); };
  return t;
}

}  // namespace

// ---- construction and destruction ----

TKoCamView::TKoCamView(TComponent* AOwner) : TTextControl(AOwner) {
  // Repaint requests raised by the setup below are dropped while the lock is held, and the closing
  // UnlockUpdates(false) does not make up for them.
  LockUpdates();
  SetCanFocus(true);
  SetTabStop(true);
  FLastFrame = std::make_unique<TKoxBitmap>();
  FCaptionTextSettings = std::make_unique<TKoTextSettings>();
  FCaptionTextSettings->OnChanged = [this](TObject*) { RepaintControl(); };
  FMeasure = std::make_unique<TBitmap>(1, 1);
  KoInitFPS(FFPS);
  FTimerWaitForVideoFrame = MakeTimer(5000, [this] { TimerWaitForVideoFrame(); });
  FTimerWaitForVideoFrameForAnimation = MakeTimer(3000, [this] { TimerWaitForVideoFrameForAnimation(); });
  FTimerWaitAnimation = MakeTimer(100, [this] { TimerWaitAnimation(); });
  FTimerFullScreenIcon = MakeTimer(1000, [this] { TimerFullScreenIcon(); });
  // The receiving end of PostRepaintFrame. Without KoMessages nothing is registered, and
  // PostRepaintFrame returns without posting.
  if (KoMessages)
    KoMessages->RegisterMessageHandler2(this, KOM_REPAINTFRAME, [this](TMessage& M) { KoRepaintFrame(M); });
  UnlockUpdates(false);
}

// A plain delete skips Free's BeforeDestruction: do its work here, while the
// view is still whole, so no source keeps it registered.
TKoCamView::~TKoCamView() {
  if (!FDestroying) TKoCamView::BeforeDestruction();
}

void TKoCamView::BeforeDestruction() {
  // The exchange lets only the first call do the teardown; a later one goes straight to the base
  // class. From here on, methods that test for destruction return early.
  if (FDestroying.exchange(true)) {
    TTextControl::BeforeDestruction();
    return;
  }
  LockUpdates();
  if (FFormSingleView && FFullScreenView) {
    // Our full-screen window goes with us; its close handler must not run
    // on a view being torn down.
    TForm* form = FFormSingleView;
    form->OnClose = nullptr;
    form->RemoveFreeNotification(this);
    FFullScreenView->SetVideoSource(nullptr);
    // Cleared before Free, so anything that runs while the window goes finds no window recorded
    // here.
    FFormSingleView = nullptr;
    FFullScreenView = nullptr;
    form->Free();
  }
  // Done while the timers still exist, because SetVideoSource switches some of them off when it
  // drops a source.
  SetVideoSource(nullptr);
  if (KoMessages) KoMessages->UnRegister2(this);
  for (TTimer* t : {FTimerWaitForVideoFrame.get(), FTimerWaitForVideoFrameForAnimation.get(),
                    FTimerWaitAnimation.get(), FTimerFullScreenIcon.get()})
    t->SetEnabled(false);
  TTextControl::BeforeDestruction();
}

std::unique_ptr<TTextSettings> TKoCamView::CreateTextSettings() {
  return std::make_unique<TKoTextSettings>();
}

void TKoCamView::Notification(TComponent* AComponent, TOperation Operation) {
  TTextControl::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  // Goes through SetVideoSource rather than just clearing the pointer, so the timers, picture and
  // flags of the lost source are reset too.
  if (AComponent && AComponent == static_cast<TComponent*>(FVideoSource.load())) SetVideoSource(nullptr);
  if (AComponent && AComponent == FFormSingleView) {
    // The window went without its close handler (its owner was freed).
    FFormSingleView = nullptr;
    FFullScreenView = nullptr;
    // The exchange makes the event fire only if the view really was in full screen.
    if (FFullScreen.exchange(false) && OnFullScreen) OnFullScreen(this, false);
  }
}

// ---- properties ----

void TKoCamView::SetCaptionColor(TAlphaColor Value) {
  // Exchange stores the new value and returns the old in one atomic step, so a repaint follows
  // only a real change. The other atomic properties use the same pattern.
  if (FCaptionColor.exchange(Value) != Value) RepaintControl();
}
void TKoCamView::SetSearchPanelColor(TAlphaColor Value) {
  if (FSearchPanelColor == Value) return;
  FSearchPanelColor = Value;
  RepaintControl();
}
void TKoCamView::SetSearchPanelTextColor(TAlphaColor Value) {
  if (FSearchPanelTextColor == Value) return;
  FSearchPanelTextColor = Value;
  RepaintControl();
}
void TKoCamView::SetFocusLineColor(TAlphaColor Value) {
  if (FFocusLineColor == Value) return;
  FFocusLineColor = Value;
  RepaintControl();
}
void TKoCamView::SetHoverLineColor(TAlphaColor Value) {
  if (FHoverLineColor == Value) return;
  FHoverLineColor = Value;
  RepaintControl();
}
void TKoCamView::SetViewMode(TKoCamViewMode Value) {
  if (FViewMode.exchange(Value) != Value) RepaintControl();
}
void TKoCamView::SetLanguage(TKoxLanguage Value) {
  if (FLanguage == Value) return;
  FLanguage = Value;
  RepaintControl();
}
void TKoCamView::SetIconStyle(TKoxIconStyle Value) {
  if (FIconStyle == Value) return;
  FIconStyle = Value;
  RepaintControl();
}
void TKoCamView::SetTitle(const std::string& Value) {
  if (FTitle == Value) return;
  FTitle = Value;
  Repaint();
}
void TKoCamView::SetCaptionParts(TKoCameraCaptionParts Value) {
  if (FCaptionParts == Value) return;
  FCaptionParts = Value;
  Repaint();
}
void TKoCamView::SetShowCaption(bool Value) {
  if (FShowCaption.exchange(Value) != Value) Repaint();
}
void TKoCamView::SetCaptionHeight(Integer Value) {
  if (FCaptionHeight.exchange(Value) != Value) Repaint();
}
void TKoCamView::SetShowFrameRect(bool Value) {
  if (FShowFrameRect == Value) return;
  FShowFrameRect = Value;
  Repaint();
}
void TKoCamView::SetShowCameraSearch(bool Value) {
  if (FShowCameraSearch == Value) return;
  FShowCameraSearch = Value;
  // Switching the search off hides a visible panel at once. Switching it on shows nothing by
  // itself; the panel waits for the next search or change of source.
  if (!Value && FCameraSearchPanelVisible.exchange(false)) RepaintControl();
}
void TKoCamView::SetIsInFocus(bool Value) {
  if (FIsInFocus == Value) return;
  FIsInFocus = Value;
  if (OnChangeFocus) OnChangeFocus(this);
}

std::string TKoCamView::GUIDFrom() const {
  // Frame intake compares FGUIDFrom on the source's thread, so reading and writing the string
  // share the frame lock. The caller gets a copy.
  TKoxLockGuard lock(const_cast<TCriticalSection&>(FLastFrameSection));
  return FGUIDFrom;
}

void TKoCamView::SetGUIDFrom(const std::string& Value) {
  TKoxLockGuard lock(FLastFrameSection);
  FGUIDFrom = Value;
}

void TKoCamView::SetOnNewVideoFrame(TNotifyEvent Value) {
  // ViewerGetImageBMP calls this handler with the same lock held, so replacing it waits for a
  // running call to end.
  TKoxLockGuard lock(FLastFrameSection);
  FOnNewVideoFrame = std::move(Value);
}

// Null when there is no source or the source is not a camera, so each caller needs a test.
IKoCamViewCamera* TKoCamView::Camera() const { return dynamic_cast<IKoCamViewCamera*>(FVideoSource.load()); }

// Detaches the old source completely before attaching the new one, then resets what the view
// shows. Setting the same source again does nothing.
void TKoCamView::SetVideoSource(TKoVideoSource* Value) {
  TKoVideoSource* old = FVideoSource.load();
  if (old == Value) return;
  if (old) {
    // The camera takes its display lock here, so no intake runs on after it.
    old->UnRegisterCamView(this);
    old->RemoveFreeNotification(this);
    FTimerWaitForVideoFrameForAnimation->SetEnabled(false);
    StopWaitAnimation();
  }
  // Stored before registering: a frame may arrive as soon as the view is registered, and the
  // intake refuses frames while FVideoSource is null.
  FVideoSource = Value;
  if (Value) {
    Value->RegisterCamView(this);
    Value->FreeNotification(this);
  }
  if (IKoCamViewCamera* cam = Camera()) {
    FHasImage = cam->IsVideoPlaying();
    FCameraSearchPanelVisible = cam->IsSearching() && FShowCameraSearch;
  } else {
    FHasImage = false;
    FCameraSearchPanelVisible = false;
  }
  // Throws away the former source's picture. In a placed view this also resets the FHasImage set
  // just above; an unplaced view returns early from it and keeps the flag.
  ClearLastFrame(true);
  RepaintControl();
}

void TKoCamView::SetUseOptimalVideoResolution(bool Value) {
  // There is no early return for an unchanged value: DoResize and ViewerBeginVideoStream pass the
  // current one again just to have the resolution chosen anew for the present size.
  FUseOptimalVideoResolution = Value;
  IKoCamViewCamera* cam = Camera();
  if (!cam || !Value || cam->IsPlayingFile() || Destroying()) return;
  const TRectF r = GetFrameRect();
  const TKoVideoResolution want = TKoVideoSource::GetOptimalVideoResolution(r.Width(), r.Height());
  // Asking only for a different resolution spares the camera a needless change.
  if (want != cam->VideoResolution()) cam->SetVideoResolution(want);
}

// ---- frame intake (source's thread) ----

namespace {

// Dest := Source, and whether every pixel's alpha is 255. The opacity is
// read from each block just copied, still in the cache, so a 1080p frame is
// walked in memory once rather than copied and then scanned again.
bool AssignOpaque(TKoxBitmap& Dest, const TKoxBitmap& Source) {
  // These cases take the bitmap's own copy routine and then a separate scan. Copying a frame onto
  // itself must not reach memcpy below, which does not allow overlapping ranges.
  if (Dest.SmoothImage() || &Dest == &Source) {
    Dest.AssignKoxBitmap(&Source);
    // The mask starts with alpha bits only, so colours drop out of the AND. One pixel with alpha
    // 0x80 leaves 0x80000000 and the result is false; a frame without pixels counts as opaque.
    uint32_t all = 0xFF000000u;
    for (const uint32_t v : Dest.Data) all &= v;
    return all == 0xFF000000u;
  }
  Dest.ModifiedData = true;
  Dest.SetSize(Source.Width(), Source.Height());
  const size_t n = std::min(Dest.Data.size(), Source.Data.size());
  constexpr size_t kBlock = 4096;  // 16 KiB: the copy and its scan stay in L1
  uint32_t all = 0xFF000000u;
  // A 1920 x 1080 frame has 2,073,600 pixels: 506 full blocks and a last one of 1024.
  for (size_t at = 0; at < n; at += kBlock) {
    const size_t len = std::min(kBlock, n - at);
    uint32_t* d = Dest.Data.data() + at;
    std::memcpy(d, Source.Data.data() + at, len * sizeof(uint32_t));
    // No early exit: the loop stays one the compiler vectorises.
    for (size_t i = 0; i < len; ++i) all &= d[i];
  }
  return all == 0xFF000000u;
}

}  // namespace

// Takes or refuses one frame on the source's thread. An accepted frame is copied, marked as in
// flight and announced; control bounds and timers are left to a queued call. Refused frames are
// simply dropped, with no queue of waiting pictures.
void TKoCamView::ViewerGetImageBMP(TObject* Sender, TKoxBitmap* Bmp, const TGUID& AGUID, Word AVideoIndex,
                                   bool IsCamera) {
  (void)Sender;
  // One frame in flight: the previous one is not painted yet.
  if (Destroying() || FIsViewerImage.load() > 0 || !Bmp) return;
  // Held to the end of the method, including the FOnNewVideoFrame call, so that handler runs on
  // the source's thread with the frame locked and should be brief.
  TKoxLockGuard lock(FLastFrameSection);
  TKoVideoSource* source = FVideoSource.load();
  if (!FHandleAllocated.load() || !source || FCameraSearchPanelVisible.load()) return;
  // Camera frames are accepted without comparison. Others must match both the GUID and the index,
  // unless FAllowEmptyGUID lifts the check.
  if (!IsCamera && !FAllowEmptyGUID.load() &&
      (GUIDToString(AGUID) != FGUIDFrom || AVideoIndex != FIndexFrom.load()))
    return;
  if (source->IsAbort()) return;

  const Integer w = Bmp->Width(), h = Bmp->Height();
  // Worked out before the fields below are overwritten, since it compares the new size with the
  // previous frame's.
  const bool resize =
      FAutoSize.load() && (!FHasImage.load() || w != FOldImageWidth.load() || h != FOldImageHeight.load());
  FHasImage = true;
  FOldImageWidth = w;
  FOldImageHeight = h;
  FIsWaitAnimationPlaying = false;
  // Checked here, on the source's thread, so that painting draws it as is.
  FLastFrameOpaque = AssignOpaque(*FLastFrame, *Bmp);
  FCameraSearchPanelVisible = false;
  // Closes the intake until a paint sets it back to 0; a source faster than the painting therefore
  // loses frames instead of piling them up.
  FIsViewerImage = 1;
  // Counted for TimerWaitForVideoFrame, which takes a zero count as a stalled stream.
  ++FImgCount;
  FNewFrame = true;

  // Bounds and timers belong to the main thread.
  QueueOnMainThread([this, resize, w, h] {
    if (Destroying()) return;
    if (resize && Align() == TAlignLayout::None)
      SetBounds(Position()->X(), Position()->Y(), Single(w), Single(h));
    StartWaitForVideoFrame();
    StartWaitAnimationDelay();
    StopWaitAnimation();
  });

  // A handler replaces the posted repaint, so whoever sets one has to bring about the painting.
  if (FOnNewVideoFrame)
    FOnNewVideoFrame(this);
  else
    PostRepaintFrame(false);
}

// Empties the stored picture and reopens the intake. The lock ends before the repaint and the
// event, so this method does not hold it while handlers run. A view that is not placed is left
// untouched.
void TKoCamView::ClearLastFrame(bool IsCallEvent) {
  if (Destroying() || !ViewerHandleAllocated()) return;
  bool wasShown;
  {
    TKoxLockGuard lock(FLastFrameSection);
    wasShown = FHasImage.exchange(false);
    FIsViewerImage = 0;
    FLastFrame->SetSize(0, 0);
    FLastFrameOpaque = false;
  }
  if (wasShown) RepaintControl();
  if (IsCallEvent && OnClearLastFrame) OnClearLastFrame(this);
}

void TKoCamView::GetLastImageInfo(bool& AHasImage, Integer& AImgCount, Integer& AIsViewerImage,
                                  Integer& AOldImageWidth, Integer& AOldImageHeight) {
  // One lock around all five reads, so the values belong to the same frame.
  TKoxLockGuard lock(FLastFrameSection);
  AHasImage = FHasImage;
  AImgCount = FImgCount;
  AIsViewerImage = FIsViewerImage;
  AOldImageWidth = FOldImageWidth;
  AOldImageHeight = FOldImageHeight;
}

void TKoCamView::AssignLastFrame(TKoCamView* AView) {
  if (!AView || AView == this) return;
  // Copied through a spare frame so that no thread ever holds two views'
  // frame locks at once (the two views assign each other in turn).
  TKoxBitmap frame;
  bool hasImage, newFrame;
  Integer imgCount, inFlight, width, height;
  {
    TKoxLockGuard other(AView->FLastFrameSection);
    frame.AssignKoxBitmap(AView->FLastFrame.get());
    hasImage = AView->FHasImage.load();
    imgCount = AView->FImgCount.load();
    inFlight = AView->FIsViewerImage.load();
    width = AView->FOldImageWidth.load();
    height = AView->FOldImageHeight.load();
    newFrame = AView->FNewFrame.load();
  }
  {
    TKoxLockGuard lock(FLastFrameSection);
    FLastFrameOpaque = AssignOpaque(*FLastFrame, frame);
    FHasImage = hasImage;
    FImgCount = imgCount;
    FIsViewerImage = inFlight;
    FOldImageWidth = width;
    FOldImageHeight = height;
    // Only raised, not cleared: a false value from the other view must not take away this view's
    // own mark.
    if (newFrame) FNewFrame = true;
  }
  FTxtCameraSearch = AView->FTxtCameraSearch;
}

bool TKoCamView::ViewerHandleAllocated() const {
  // Placement is a main-thread fact; the source's thread reads what the
  // main thread last saw.
  if (TThread::IsMainThread()) FHandleAllocated = IsPlaced();
  return FHandleAllocated.load();
}

// Lowers the counter without going below zero, so a surplus unlock has no effect. A failed
// exchange reloads n and tries again. n ends as the value before the decrement: from 2 to 1
// nothing is painted, from 1 to 0 the last lock is gone and the repaint may follow.
void TKoCamView::UnlockUpdates(bool AllowRedraw) {
  Integer n = FLockCounter.load();
  while (n > 0 && !FLockCounter.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1 && AllowRedraw) RepaintControl();
}

// ---- stream, search and control notifications ----

void TKoCamView::ViewerBeginVideoStream(TObject* Sender) {
  RunOnMainThread([this, Sender] {
    // In a multi-view with a handler, the owner decides what to reset; the view then leaves its
    // picture and resolution alone.
    if (FIsMultiView && OnMultiBeginVideoStream) {
      OnMultiBeginVideoStream(Sender);
    } else {
      ClearLastFrame(true);
      RepaintControl();
      SetUseOptimalVideoResolution(FUseOptimalVideoResolution);
    }
    FIsVideoStreamPlaying = true;
    // Counting starts with the stream, so one that delivers no frame at all still gets the
    // animation.
    StartWaitAnimationDelay();
  });
}

void TKoCamView::ViewerDoneVideoStream(TObject* Sender, Integer Status) {
  (void)Sender;
  (void)Status;
  RunOnMainThread([this] {
    FIsVideoStreamPlaying = false;
    FTimerWaitForVideoFrameForAnimation->SetEnabled(false);
    StopWaitAnimation();
    // The picture data stays in FLastFrame, but without this flag DrawControl paints the
    // background and the no-video text.
    FHasImage = false;
    RepaintControl();
  });
}

void TKoCamView::ViewerSearchCamera(TObject* Sender) {
  RunOnMainThread([this, Sender] {
    ClearLastFrame(true);
    IKoCamViewCamera* cam = dynamic_cast<IKoCamViewCamera*>(Sender);
    // The sender may be something other than a camera; the view's own source is then asked for the
    // address.
    if (!cam) cam = Camera();
    if (cam && !cam->HostName().empty()) {
      std::string address = cam->HostName();
      // Port 0 is left out: host "cam1" with port 8080 reads "cam1:8080", with port 0 just "cam1".
      if (cam->Port() != 0) {
        address += ':';
        address += std::to_string(cam->Port());
      }
      std::string text = KoxGetMessage(FLanguage, kommAccessingCamera);
      const size_t at = text.find("%s");
      // A message text without the placeholder is shown as it is, without the address.
      if (at != std::string::npos) text.replace(at, 2, address);
      FTxtCameraSearch = text;
      // While the panel is visible, ViewerGetImageBMP refuses frames, so the panel is not replaced
      // by a picture mid-search.
      if (FShowCameraSearch) FCameraSearchPanelVisible = true;
      RepaintControl();
    }
  });
}

void TKoCamView::ViewerDoneSearchCamera(TObject* Sender, Integer Status) {
  (void)Sender;
  (void)Status;
  RunOnMainThread([this] {
    // Also reopens the frame intake, which stays closed as long as the panel counts as visible.
    FCameraSearchPanelVisible = false;
    ClearLastFrame(true);
    RepaintControl();
  });
}

void TKoCamView::ViewerSearchAnimationTimer() {
  RunOnMainThread([this] {
    if (Destroying()) return;
    // An owner's handler takes over the redraw of the search animation; only without one does the
    // view repaint itself.
    if (OnOwnerCameraSearch)
      OnOwnerCameraSearch(this);
    else
      RepaintControl();
  });
}

void TKoCamView::ViewerDoneControl(TObject* Sender, Integer Status) {
  RunOnMainThread([this, Sender, Status] {
    if (OnEndMove) OnEndMove(Sender, Status);
    MoveStateDownButton();
  });
}

void TKoCamView::HookBeginControl(TObject* Sender) {
  if (OnBeginMove) OnBeginMove(Sender);
}

// ---- repaint requests ----

void TKoCamView::PostRepaintFrame(bool FullRepaint) {
  // Callable from the source's thread, hence the cached FHandleAllocated. Posting instead of
  // painting lets the intake finish and release the frame lock. The message carries 1 for a full
  // repaint and 0 for the client area only.
  if (IsUpdateLocked() || Destroying() || !FHandleAllocated.load() || !KoMessages) return;
  KoMessages->PostMessage2(this, KOM_REPAINTFRAME, FullRepaint ? 1 : 0, 0);
}

void TKoCamView::KoRepaintFrame(TMessage& Message) {
  if (Message.WParam != 0)
    RepaintControl();
  else
    RepaintClientArea();
}

// A multi-view cell has no picture of its own on screen, so it asks the owner to draw; without an
// OnOwnerDraw handler nothing happens.
void TKoCamView::RepaintControl() {
  if (IsUpdateLocked() || Destroying()) return;
  if (FIsMultiView)
    DoOwnerDraw(true);
  else
    Repaint();
}

void TKoCamView::RepaintClientArea() {
  // With the time in the caption, the caption changes along with the picture. An opaque caption
  // lies outside the client area, so a partial repaint would leave the old time standing.
  if (FCaptionParts.Contains(koccpTime)) {
    RepaintControl();
    return;
  }
  if (IsUpdateLocked() || Destroying()) return;
  if (FIsMultiView)
    DoOwnerDraw(false);
  else
    InvalidateRect(GetClientArea());
}

// ---- timers (main thread) ----

void TKoCamView::StartWaitForVideoFrame() {
  // A running watch is not restarted by each frame; the timer ticks every 5 seconds and counts
  // what came in between. Views that remember their last frame do not start it.
  if (Destroying() || FRememberLastFrame.load() || FIsWaitVideoFrame) return;
  FIsWaitVideoFrame = true;
  FTimerWaitForVideoFrame->SetInterval(5000);
  FTimerWaitForVideoFrame->SetEnabled(true);
}

// Reads and resets the frame count of the past period. At 25 frames a second about 125 have come
// and the picture stays; a period with none stops the timer and clears the view.
void TKoCamView::TimerWaitForVideoFrame() {
  Integer taken;
  {
    TKoxLockGuard lock(FLastFrameSection);
    taken = FImgCount.load();
    if (!FRememberLastFrame.load()) {
      FHasImage = taken > 0;
      FImgCount = 0;
    }
  }
  if (taken == 0) {
    FTimerWaitForVideoFrame->SetEnabled(false);
    // Lets the next accepted frame start the watch again; left true, StartWaitForVideoFrame would
    // return early for good.
    FIsWaitVideoFrame = false;
  }
  if (!FRememberLastFrame.load() && taken == 0) {
    ClearLastFrame(true);
    // HasImage was cleared above, so ClearLastFrame did not repaint.
    RepaintControl();
  }
}

void TKoCamView::StartWaitAnimationDelay() {
  // A delay of zero or less turns the waiting animation off.
  if (Destroying() || FWaitAnimationDelay <= 0) return;
  // Each call restarts the count: the animation means "no frame for the
  // delay", not "the delay since the stream began".
  FTimerWaitForVideoFrameForAnimation->SetEnabled(false);
  FTimerWaitForVideoFrameForAnimation->SetInterval(uint32_t(FWaitAnimationDelay));
  FTimerWaitForVideoFrameForAnimation->SetEnabled(true);
}

void TKoCamView::TimerWaitForVideoFrameForAnimation() {
  // Makes the timer a one-shot; StartWaitAnimationDelay arms it again.
  FTimerWaitForVideoFrameForAnimation->SetEnabled(false);
  if (FIsVideoStreamPlaying.load()) StartWaitAnimation();
}

void TKoCamView::StartWaitAnimation() {
  if (!KoCamViewWaitAnimation) return;
  // The counter is created once and rewound on later starts, so the animation begins from its
  // first step each time.
  if (FWaitCounter)
    FWaitCounter->Reset();
  else
    FWaitCounter.reset(KoCamViewWaitAnimation->CreateCounter());
  FTimerWaitAnimation->SetInterval(100);
  FTimerWaitAnimation->SetEnabled(true);
  FIsWaitAnimationPlaying = true;
  RepaintClientArea();
}

void TKoCamView::StopWaitAnimation() {
  FIsWaitAnimationPlaying = false;
  FTimerWaitAnimation->SetEnabled(false);
}

void TKoCamView::TimerWaitAnimation() {
  // The intake clears the flag on the source's thread but cannot touch the timer there, so a tick
  // that finds it cleared stops the timer.
  if (!FIsWaitAnimationPlaying.load()) {
    FTimerWaitAnimation->SetEnabled(false);
    return;
  }
  if (KoCamViewWaitAnimation) KoCamViewWaitAnimation->Next(FWaitCounter.get());
  RepaintClientArea();
}

// ---- rectangles ----

TRectF TKoCamView::GetCaptionRect() const {
  // The caption is at least 10 high: a set height of 4 still gives 10.
  return TRectF(0, 0, Width(), Single(std::max<Integer>(FCaptionHeight.load(), 10)));
}

// Only a shown and fully opaque caption takes room from the picture. In a 320 x 240 view with a
// caption of 20, the area starts at 20 and is 220 high; with a translucent caption the picture
// runs beneath it at the full 240.
TRectF TKoCamView::GetClientArea() const {
  if (FShowCaption.load() && AlphaOf(FCaptionColor.load()) == 0xFF)
    return TRectF(0, GetCaptionRect().Bottom, Width(), Height());
  return TRectF(0, 0, Width(), Height());
}

Integer TKoCamView::ClientAreaWidth() const { return std::max<Integer>(0, RoundI(GetClientArea().Width())); }

Integer TKoCamView::ClientAreaHeight() const {
  // A view lower than its caption gives a negative height, for example 15 - 20 = -5, which is
  // reported as 0.
  return std::max<Integer>(0, RoundI(GetClientArea().Height()));
}

bool TKoCamView::CanVideoCoverCaption() const {
  return FShowCaption.load() && (FViewMode.load() == vvmCenter || AlphaOf(FCaptionColor.load()) < 0xFF);
}

TRectF TKoCamView::GetFrameRect() const {
  return GetVideoRect(GetClientArea(), FOldImageWidth.load(), FOldImageHeight.load());
}

// Places the picture in the area for the view mode, in doubles with rounding to whole pixels. For
// 640 x 480 in 400 x 400, aspect mode fits the width: height 300, top 50. Cut mode fills the area:
// width 533 and left -66, the overhang being clipped when drawn. Normal mode keeps the size at the
// top left.
TRectF TKoCamView::GetVideoRect(const TRectF& AClientArea, Integer VideoWidth, Integer VideoHeight) const {
  const double W = std::max<double>(0, AClientArea.Width()), H = std::max<double>(0, AClientArea.Height());
  const double L = AClientArea.Left, T = AClientArea.Top;
  const double VW = VideoWidth, VH = VideoHeight;
  // Without a frame size or a usable area there is no ratio to work with; returning early also
  // avoids the divisions by zero below.
  if (VideoWidth <= 0 || VideoHeight <= 0 || W == 0 || H == 0) return AClientArea;
  auto R = [](double l, double t, double r, double b) {
    return TRectF(Single(l), Single(t), Single(r), Single(b));
  };
  switch (FViewMode.load()) {
    case vvmNormal:
      return R(L, T, L + VW, T + VH);
    case vvmCenter: {
      const double x = RoundI((W - VW) / 2 + L), y = RoundI((H - VH) / 2 + T);
      return R(x, y, x + VW, y + VH);
    }
    case vvmCut:
      if (VW / W > VH / H) {
        const double nw = RoundI(VW * H / VH), x = RoundI((W - nw) / 2 + L);
        return R(x, T, x + nw, T + H);
      } else {
        const double nh = RoundI(VH * W / VW), y = RoundI((H - nh) / 2 + T);
        return R(L, y, L + W, y + nh);
      }
    case vvmAspect:
      if (W / H < VW / VH) {
        const double nh = RoundI(VH * W / VW), y = RoundI((H - nh) / 2 + T);
        return R(L, y, L + W, y + nh);
      } else {
        const double nw = RoundI(VW * H / VH), x = RoundI((W - nw) / 2 + L);
        return R(x, T, x + nw, T + H);
      }
    case vvmStretch:
      break;
  }
  return AClientArea;
}

// ---- painting (main thread) ----

void TKoCamView::Resize() {
  {
    // Keeps the intake out while the size changes, and is released before DoResize, which may call
    // into the camera.
    TKoxLockGuard lock(FLastFrameSection);
    TTextControl::Resize();
  }
  if (ViewerHandleAllocated()) DoResize();
}

void TKoCamView::DoResize() {
  // The new size can call for another camera resolution, so the current setting is applied again.
  SetUseOptimalVideoResolution(FUseOptimalVideoResolution);
  PostRepaintFrame(true);
}

void TKoCamView::Paint() {
  if (IsUpdateLocked() || Destroying()) return;
  // Being painted shows that the view is placed, so the source's thread may deliver frames from
  // now on.
  FHandleAllocated = true;
  FBackgroundRepaint = true;
  // Held for the whole paint so the frame cannot change halfway. DrawInit and
  // DrawSoftwareClientArea enter the same lock again, so it must allow re-entry by its own thread.
  TKoxLockGuard lock(FLastFrameSection);
  if (!DoOwnerDraw(true)) DrawControl();
}

// False means no handler took the drawing and Paint must do it. After a handler has run, the frame
// counts as shown and the intake opens again.
bool TKoCamView::DoOwnerDraw(bool FullRedraw) {
  if (!OnOwnerDraw) return false;
  OnOwnerDraw(this, FullRedraw);
  FBackgroundRepaint = false;
  FIsViewerImage = 0;
  return true;
}

void TKoCamView::DrawControl() {
  if (FIsMultiView || IsUpdateLocked()) return;
  TCanvas* c = Canvas();
  if (!c) return;
  TCanvasSaveState* state = c->SaveState();
  if (FHasImage.load()) {
    bool canDraw = true;
    DrawInit(c, 0, 0, canDraw);
    DrawSoftwareClientArea(c, 0, 0, canDraw);
  } else {
    DrawBGToSoftware(c, 0, 0);
  }
  DrawSoftwareOtherParts(c, 0, 0, true);
  FBackgroundRepaint = false;
  // Reopens the intake. It has to come after DrawInit, which reads this mark to tell a new frame
  // from a plain repaint.
  FIsViewerImage = 0;
  c->RestoreState(state);
}

void TKoCamView::DrawInit(TCanvas* ACanvas, Single OffX, Single OffY, bool& CanDrawPaint,
                          bool MultiPaintReadsFrame) {
  // Handlers may set this to false to keep the frame from being drawn after them; the margins
  // around it are still filled.
  CanDrawPaint = true;
  if (OnPaint || OnMultiPaint) {
    TKoxLockGuard lock(FLastFrameSection);
    const bool read = OnPaint || MultiPaintReadsFrame;
    // The bitmap is fetched only if a handler will read it; handlers must expect null for an empty
    // frame or when no reading was asked for.
    TBitmap* frame = !read || FLastFrame->IsEmpty() ? nullptr : FLastFrame->GetBitmap();
    if (OnPaint) OnPaint(this, frame, ACanvas, CanDrawPaint);
    if (OnMultiPaint) OnMultiPaint(this, frame, ACanvas, OffX, OffY, CanDrawPaint);
  }
  // Counts only paints that show a new frame, so a repaint after a resize or hover does not raise
  // the measured rate.
  if (FIsViewerImage.load() > 0) KoRecalcFPS(1, FFPS);
}

void TKoCamView::DrawSoftwareClientArea(TCanvas* ACanvas, Single OffX, Single OffY, bool& CanDrawPaint) {
  TRectF area = GetClientArea();
  TRectF frame = GetFrameRect();
  area.Offset(OffX, OffY);
  frame.Offset(OffX, OffY);
  {
    TKoxLockGuard lock(FLastFrameSection);
    if ((FNewFrame.load() || FRememberLastFrame.load()) && CanDrawPaint && !FLastFrame->IsEmpty()) {
      // Drawn from the frame the view holds, under its lock, and scaled once
      // by the canvas: a wall of cells makes no per-paint copy of any frame.
      // Frames larger than the area (normal, centre and cut modes) are cut
      // at its edges, so a multi-view cell never paints over its neighbours.
      TCanvasSaveState* state = ACanvas->SaveState();
      ACanvas->IntersectClipRect(area);
      // At one-to-one size there is nothing to scale, so the setting for scale quality is
      // bypassed.
      const bool unscaled =
          frame.Width() == Single(FLastFrame->Width()) && frame.Height() == Single(FLastFrame->Height());
      FLastFrame->DrawTo(ACanvas, frame, unscaled || FFrameScaleQuality == komfscLow, FLastFrameOpaque);
      ACanvas->RestoreState(state);
    }
  }
  // The frame fills the area exactly, so no margin is left to paint.
  if (frame == area) return;
  KoxSetBrushStyle(ACanvas, kombsSolid);
  KoxSetBrushColor(ACanvas, FColor);
  // Top and bottom strips span the full width; the side strips cover only the height between them,
  // so nothing is filled twice. A frame at 0,50,400,350 in 400 x 400 leaves two strips of 50.
  // Where the frame overhangs the area, the strip comes out reversed and is skipped as empty.
  const TRectF margins[4] = {
      TRectF(area.Left, area.Top, area.Right, frame.Top),
      TRectF(area.Left, frame.Bottom, area.Right, area.Bottom),
      TRectF(area.Left, frame.Top, frame.Left, frame.Bottom),
      TRectF(frame.Right, frame.Top, area.Right, frame.Bottom),
  };
  for (const TRectF& m : margins)
    if (!m.IsEmpty()) KoxFillRect(ACanvas, m);
}

void TKoCamView::DrawBGToSoftware(TCanvas* ACanvas, Single OffX, Single OffY) {
  TRectF area = GetClientArea();
  area.Offset(OffX, OffY);
  KoxSetBrushStyle(ACanvas, kombsSolid);
  KoxSetBrushColor(ACanvas, FColor);
  KoxFillRect(ACanvas, area);
  // The waiting animation takes the place of the no-video text.
  if (IsWaitAnimationPlaying()) return;
  const std::string text = KoxGetMessage(FLanguage, kommNoVideo);
  KoxSetFont(ACanvas, Font(), FontColor());
  const Single tw = ACanvas->TextWidth(text), th = ACanvas->TextHeight(text);
  // Half of the rounded remainder, in whole numbers: area 320 and text 101.6 leave 218, so the
  // text starts 109 in. The rectangle below is one unit larger than the measured text each way.
  const Single left = area.Left + Single(RoundI(area.Width() - tw) / 2);
  const Single top = area.Top + Single(RoundI(area.Height() - th) / 2);
  KoxDrawText(ACanvas, TRectF(left, top, left + tw + 1, top + th + 1), text, false);
}

// Later parts are painted over earlier ones, so the buttons end on top. Passing false for
// ADrawCaption leaves the caption to the caller.
void TKoCamView::DrawSoftwareOtherParts(TCanvas* ACanvas, Single OffX, Single OffY, bool ADrawCaption) {
  DrawCameraSearch(ACanvas, OffX, OffY);
  DrawWaitAnimation(ACanvas, OffX, OffY);
  DrawFrameRect(ACanvas, OffX, OffY);
  if (ADrawCaption) DrawCaption(ACanvas, OffX, OffY);
  DrawButtons(ACanvas, OffX, OffY);
}

}  // namespace kelvora
