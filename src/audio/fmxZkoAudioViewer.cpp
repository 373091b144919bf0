/*
 * Ties a level control to one producer at a time and decides when it may repaint. Each setter
 * releases the other kinds of producer, then asks for a free notification and registers the
 * viewer, and unbinding undoes both. Repaints pass through one gate that an update lock or
 * destruction closes. Drawing itself is left to the virtual hooks that Paint calls.
 */
#include "audio/fmxZkoAudioViewer.h"

#include "rtl/Guid.h"
#include "rtl/Mutex.h"

namespace kelvora {

// At design time no timer is created, so later uses of FTimer test it for null.
TKoAudioViewer::TKoAudioViewer(TComponent* AOwner) : TControl(AOwner) {
  LockUpdates();
  if (!ComponentState().Contains(csDesigning)) {
    FTimer = new TTimer(nullptr);
    FTimer->SetEnabled(false);
    FTimer->SetInterval(500);
    FTimer->OnTimer = [this](TObject*) { DoOnTimer(); };
  }
  UnlockUpdates(false);
}

TKoAudioViewer::~TKoAudioViewer() { Unbind(); }

void TKoAudioViewer::BeforeDestruction() {
  Unbind();
  TControl::BeforeDestruction();
}

// Runs once, from BeforeDestruction or else from the destructor. FUnbound is set first, so the
// setters refuse a new producer from here on, and the update lock taken here is not released,
// which keeps RepaintControl silent.
void TKoAudioViewer::Unbind() {
  if (FUnbound) return;
  FUnbound = true;
  LockUpdates();
  if (FTimer) {
    FTimer->SetEnabled(false);
    TObject::Free(FTimer);
    FTimer = nullptr;
  }
  UnbindSource();
  UnbindOutput();
  UnbindReceiver();
}

void TKoAudioViewer::UnbindSource() {
  if (TKoAudioSource* old = FAudioSource) {
    FAudioSource = nullptr;
    RemoveFreeNotification(old);
    // Under the source's registration lock: no level report is running into
    // this viewer once it returns.
    old->UnRegisterAudioViewer(Self());
  }
}

void TKoAudioViewer::UnbindOutput() {
  if (TCustomKoAudioOutput* old = FAudioOutput) {
    FAudioOutput = nullptr;
    RemoveFreeNotification(old);
    old->UnRegisterAudioViewer(Self());
  }
}

void TKoAudioViewer::UnbindReceiver() {
  if (FTimer) FTimer->SetEnabled(false);
  if (TCustomKoReceiver* old = FReceiverSource) {
    FReceiverSource = nullptr;
    RemoveFreeNotification(old);
    old->UnRegisterAudioViewer(Self());
  }
}

// Null releases a bound source; with no source bound it returns at once and leaves an output or
// receiver in place.
void TKoAudioViewer::SetAudioSource(TKoAudioSource* Value) {
  if (Value == FAudioSource) return;
  UnbindOutput();
  UnbindReceiver();
  UnbindSource();
  if (Value && !FUnbound) {
    FAudioSource = Value;
    FreeNotification(Value);
    Value->RegisterAudioViewer(Self());
  }
}

void TKoAudioViewer::SetAudioOutput(TCustomKoAudioOutput* Value) {
  if (Value == FAudioOutput) return;
  UnbindSource();
  UnbindReceiver();
  UnbindOutput();
  if (Value && !FUnbound) {
    FAudioOutput = Value;
    FreeNotification(Value);
    Value->RegisterAudioViewer(Self());
  }
}

void TKoAudioViewer::SetReceiverSource(TCustomKoReceiver* Value) {
  if (Value == FReceiverSource) return;
  UnbindSource();
  UnbindOutput();
  UnbindReceiver();
  if (Value && !FUnbound) {
    FReceiverSource = Value;
    FreeNotification(Value);
    Value->RegisterAudioViewer(Self());
    if (FTimer) FTimer->SetEnabled(true);
  }
}

void TKoAudioViewer::Notification(TComponent* AComponent, TOperation Operation) {
  TControl::Notification(AComponent, Operation);
  if (Operation != opRemove || !AComponent) return;
  if (AComponent == FAudioSource) UnbindSource();
  if (AComponent == FAudioOutput) UnbindOutput();
  if (AComponent == FReceiverSource) UnbindReceiver();
}

// The text is kept even when it does not parse. Parsing happens before the lock, which then covers
// just the assignment that ViewerGUID may race with.
void TKoAudioViewer::SetGUIDFrom(const std::string& Value) {
  FGUIDFrom = Value;
  TGUID g{};
  (void)TryStringToGUID(Value, g);
  TKoxMutexLock lock(FGUIDLock);
  nGUID = g;
}

TGUID TKoAudioViewer::ViewerGUID() const {
  TKoxMutexLock lock(FGUIDLock);
  return nGUID;
}

void TKoAudioViewer::SetFullScreen(bool Value) {
  if (Value == FFullScreen) return;
  FFullScreen = Value;
  if (Value) RepaintControl();
}

void TKoAudioViewer::ModifyFullScreen(bool Value) {
  if (Value == FFullScreen) return;
  FFullScreen = Value;
  RepaintControl();
}

// An unmatched call is ignored: a negative counter would count as locked, since IsUpdateLocked
// tests for non-zero.
void TKoAudioViewer::UnlockUpdates(bool AllowRedraw) {
  if (FLockCounter.load() <= 0) return;
  if (--FLockCounter == 0 && AllowRedraw) RepaintControl();
}

void TKoAudioViewer::RepaintControl() {
  if (IsUpdateLocked() || ComponentState().Contains(csDestroying)) return;
  if (FOnRepainting) FOnRepainting(this);
  if (!FIsMultiView) Repaint();
}

// With the last report at 10000, a tick at 11000 still keeps the level and one at 11500 clears it.
// The test for a non-zero level avoids a repaint on every later tick.
void TKoAudioViewer::DoOnTimer() {
  if (Now() - GetTimeOfLastData() > 1000 && GetLevel() != 0) {
    SetLevel(0);
    RepaintControl();
  }
}

void TKoAudioViewer::Paint() {
  TControl::Paint();
  if (FIsMultiView || IsUpdateLocked()) return;
  TCanvas* c = Canvas();
  if (!c) return;
  if (!CustomDraw(c)) Draw(c, 0, 0);
}

}  // namespace kelvora
