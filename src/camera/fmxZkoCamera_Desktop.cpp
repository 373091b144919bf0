// The camera's desktop and user-data sources: making, wiring and freeing the
// timed producers, and what the camera forwards to the desktop producer.
// Main thread.
#include "camera/fmxZkoCamera.h"
#include "fmx/Forms.h"

namespace kelvora {

// Prepares a desktop or user-data producer before its thread starts: the camera's stored
// resolution, zoom and debug flag are copied in, and the producer's events are passed on with the
// camera as sender. The handlers capture this camera, so the producer must be gone before the
// camera is.
void TKoCamera::WireTimedProducer(TKoCustomBase& Producer) {
  Producer.KoCamera = this;
  Producer.SetVideoResolution(FVideoResolution.load());
  Producer.SetFramePerSec(FramePerSec());
  Producer.SetZoomPercent(FDesktopZoomPercent.load());
  Producer.OnStartVideoStream = [this](TObject*) { DoOnStartVideoStream(); };
  Producer.OnEndVideoStream = [this](TObject*, Integer Status) {
    if (OnEndVideoStream) OnEndVideoStream(this, Status);
  };
  Producer.OnVideoStart = [this](TObject*) {
    if (OnVideoStart) OnVideoStart(this);
  };
  Producer.SetDebugDataAssigned(FDebugDataAssigned.load());
  Producer.CreateVideoDeviceList();
  // Sets the index to its own value once the device list exists, so the setter's work is done
  // against the new list.
  Producer.SetVideoDeviceIndex(Producer.VideoDeviceIndex());
}

// Does nothing while a desktop producer exists. Mode, form and wiring come before StartThread, and
// FDesktop is set by then too, so TimedProducer can already find it when the first events arrive.
void TKoCamera::CreateDesktopThread() {
  if (FDesktop) return;
  auto* d = new TKoDesktop(true, this, SourceFileName());
  d->SetMode(FDesktopMode.load());
  if (FDesktopForm) d->SetForm(FDesktopForm);
  WireTimedProducer(*d);
  FDesktop = d;
  StartThread(d);
}

void TKoCamera::CreateUserThread() {
  if (FUserVideo) return;
  auto* u = new TKoUserVideoPlayer(true, this, SourceFileName());
  WireTimedProducer(*u);
  FUserVideo = u;
  StartThread(u);
}

// OnEndVideoStream stays wired, so an end raised while the thread is being stopped still reaches
// the camera's handler.
void TKoCamera::DestroyTimedProducer(TKoCustomBase*& Producer) {
  if (!Producer) return;
  Producer->OnStartVideoStream = nullptr;
  Producer->OnVideoStart = nullptr;
  Producer->SetDebugDataAssigned(false);
  Producer->OnTerminate = nullptr;
  // The thread must not free itself on ending, or KoxFreeThread would work on a dead object.
  Producer->SetFreeOnTerminate(false);
  KoxFreeThread(Producer);
}

void TKoCamera::DestroyDesktopThread() {
  TKoCustomBase* p = FDesktop;
  // The member is cleared before the thread is freed, so calls made meanwhile find no producer
  // instead of one that is going away.
  FDesktop = nullptr;
  DestroyTimedProducer(p);
}

void TKoCamera::DestroyUserThread() {
  TKoCustomBase* p = FUserVideo;
  FUserVideo = nullptr;
  DestroyTimedProducer(p);
}

// The device type decides, not which producer exists: the result is nil for other types, and also
// before the matching producer is made.
TKoCustomBase* TKoCamera::TimedProducer() const {
  switch (FDeviceType.load()) {
    case kodtDesktop:
      return FDesktop;
    case kodtUserData:
      return FUserVideo;
    default:
      return nullptr;
  }
}

void TKoCamera::SetDesktopMode(TKoDesktopMode Value) {
  FDesktopMode = Value;
  if (FDesktop) FDesktop->SetMode(Value);
}

void TKoCamera::SetDesktopZoomPercent(Integer Value) {
  // Values outside 1 to 10000 are ignored: after 150, a call with 0 leaves 150 in force.
  if (Value < 1 || Value > 10000) return;
  FDesktopZoomPercent = Value;
  if (FDesktop) FDesktop->SetZoomPercent(Value);
  if (FUserVideo) FUserVideo->SetZoomPercent(Value);
}

// ---- display modes ----

namespace {

// The mode functions below share this test; at design time, for another device type or without a
// producer they return 0, -1 or False.
TKoDesktop* ModeDesktop(bool Designing, TKoDeviceType Type, TKoDesktop* Desktop) {
  return !Designing && Type == kodtDesktop ? Desktop : nullptr;
}

}  // namespace

Integer TKoCamera::GetDesktopVideoModeCount() {
  TKoDesktop* d = ModeDesktop(IsDesigning(), FDeviceType.load(), FDesktop);
  return d ? d->GetDesktopVideoModeCount() : 0;
}

Integer TKoCamera::GetDesktopVideoModeIndex() {
  TKoDesktop* d = ModeDesktop(IsDesigning(), FDeviceType.load(), FDesktop);
  return d ? d->GetDesktopVideoModeIndex() : -1;
}

bool TKoCamera::GetDesktopCurrentVideoMode(TKoDesktopVideoMode& DesktopVideoMode) {
  TKoDesktop* d = ModeDesktop(IsDesigning(), FDeviceType.load(), FDesktop);
  return d && d->GetDesktopCurrentVideoMode(DesktopVideoMode);
}

bool TKoCamera::SetDesktopVideoMode(Integer Index) {
  TKoDesktop* d = ModeDesktop(IsDesigning(), FDeviceType.load(), FDesktop);
  return d && d->SetDesktopVideoMode(Index);
}

bool TKoCamera::GetDesktopVideoMode(Integer Index, TKoDesktopVideoMode& VideoMode) {
  TKoDesktop* d = ModeDesktop(IsDesigning(), FDeviceType.load(), FDesktop);
  return d && d->GetDesktopVideoMode(Index, VideoMode);
}

// ---- geometry ----

void TKoCamera::SetDesktopRect(const TRectF& Value) {
  // Unlike mode and zoom, the rectangle is not kept by the camera: without a producer the call has
  // no effect.
  if (FDesktop) FDesktop->SetSourceRect(Value);
}

TRectF TKoCamera::GetDesktopRect() { return FDesktop ? FDesktop->SourceRect() : TRectF(); }

TRectF TKoCamera::GetDesktopVideoRect() { return FDesktop ? FDesktop->VideoRect() : TRectF(); }

void TKoCamera::SetDesktopWindowHandle(Cardinal Value) {
  if (FDesktop) FDesktop->SetWindowHandle(HWND(Value));
}

Cardinal TKoCamera::GetDesktopWindowHandle() {
  // All bits set means there is no producer.
  return FDesktop ? Cardinal(FDesktop->WindowHandle()) : Cardinal(0xFFFFFFFFu);
}

void TKoCamera::SetDesktopForm(TForm* Value) {
  // Leaving early for the same form keeps its free notification registered.
  if (FDesktopForm == Value) return;
  if (FDesktopForm) FDesktopForm->RemoveFreeNotification(this);
  FDesktopForm = Value;
  if (Value) Value->FreeNotification(this);
  if (FDesktop) FDesktop->SetForm(Value);
}

// Asks the producer, not FDesktopForm: nil without a producer, even after SetDesktopForm stored a
// form for the next one.
TForm* TKoCamera::GetDesktopForm() { return FDesktop ? FDesktop->Form() : nullptr; }

}  // namespace kelvora
