/*
 * Gives code without a component of its own a message target and a timer, both made on first need
 * and owned by the TKoHandle. Messages arrive through handlers that RegMsg registers under the
 * target's address, while timer ticks go from HookTimer straight to OnWndProc. The interval and
 * the message value are stored even while the timer is off, and SetTimerEnabled applies the
 * interval when it turns the timer on. DestroyHandle withdraws the registrations and frees both
 * objects, and the destructor relies on it.
 */
#include "foundation/fmxZkoHandle.h"

#include "rtl/Thread.h"

namespace kelvora {

// Allocates nothing: both pointers start null and CreateHandle fills them. The owner is not passed
// on, since the target and the timer are made with a null owner, which leaves DestroyHandle to
// free them.
TKoHandle::TKoHandle(TComponent*) {}

TKoHandle::~TKoHandle() { DestroyHandle(); }

// Makes only what is missing, so it can be called again without replacing a live target or timer.
void TKoHandle::CreateHandle() {
  if (!FTimer) {
    FTimer = new TTimer(nullptr);
    // Kept off until SetTimerEnabled has given it a handler and an interval.
    FTimer->SetEnabled(false);
  }
  if (!FHandle) {
    FHandle = new TKoWinControl(nullptr);
    // This copies the callback as it is now. An OnWndProc assigned after the target exists does
    // not reach its WindowProc, whereas HookTimer reads OnWndProc afresh on each tick.
    if (OnWndProc) FHandle->WindowProc = OnWndProc;
  }
}

TKoWinControl* TKoHandle::GetHandle() {
  // Tested before FHandle, so during termination callers get null even if the target exists.
  // DestroyHandle uses the field directly and can therefore still clean up at that time.
  if (KoxApplicationTerminating()) return nullptr;
  if (!FHandle) CreateHandle();
  return FHandle;
}

TTimer* TKoHandle::GetTimer() {
  // Going through CreateHandle means that asking for the timer also makes the message target if
  // there is none.
  if (!FTimer) CreateHandle();
  return FTimer;
}

// The target's address is the key of the registration, and DestroyHandle uses the same key to
// withdraw it. The result is false, with nothing registered, when the application is terminating
// or there is no KoMessages; otherwise it is the answer of KoMessages.
bool TKoHandle::RegMsg(int uMsg, TMessageHandler Handler) {
  TKoWinControl* handle = GetHandle();
  if (!handle || !KoMessages) return false;
  return KoMessages->RegisterMessageHandler(reinterpret_cast<uintptr_t>(handle), uMsg, std::move(Handler));
}

// Switches the timer off and then on, in that order, so it always ends up running. Both callers
// check FTimerEnabled first; without that check, changing a setting would start a timer that was
// meant to be off.
void TKoHandle::UpdateTimer() {
  TTimer* timer = GetTimer();
  timer->SetEnabled(false);
  timer->SetEnabled(true);
}

// The new value needs no copying to the timer, because HookTimer reads FMsgTimer at each tick.
void TKoHandle::SetMsgTimer(int Value) {
  if (Value == FMsgTimer) return;
  FMsgTimer = Value;
  if (FTimerEnabled) UpdateTimer();
}

// While the timer is off the value is only stored, and SetTimerEnabled hands it over later.
void TKoHandle::SetTimerInterval(int Value) {
  if (Value == FTimerInterval) return;
  FTimerInterval = Value;
  if (FTimerEnabled) {
    // Negative values become 0 for the timer, while TimerInterval still returns what was set.
    // Without the clamp, -5 cast to uint32_t would be 4294967295 - 4, or 4294967291 as an
    // interval.
    GetTimer()->SetInterval(static_cast<uint32_t>(FTimerInterval > 0 ? FTimerInterval : 0));
    UpdateTimer();
  }
}

// Setting the current state again returns early, so it neither restarts a running timer nor
// creates one just to switch it off.
void TKoHandle::SetTimerEnabled(bool Value) {
  if (Value == FTimerEnabled) return;
  FTimerEnabled = Value;
  TTimer* timer = GetTimer();
  // Off first in both cases, so the handler and interval below are set on a stopped timer.
  timer->SetEnabled(false);
  if (Value) {
    // The lambda holds a bare this pointer. That works because the destructor frees the timer
    // through DestroyHandle, so the handler does not outlive the object.
    timer->OnTimer = [this](TObject* Sender) { HookTimer(Sender); };
    timer->SetInterval(static_cast<uint32_t>(FTimerInterval > 0 ? FTimerInterval : 0));
    timer->SetEnabled(true);
  }
}

// Builds the timer message and calls OnWndProc directly, without passing through KoMessages or the
// target's WindowProc. With no OnWndProc set, the tick is dropped.
void TKoHandle::HookTimer(TObject*) {
  if (OnWndProc) {
    TMessage message;
    message.Msg = WM_TIMER;
    message.WParam = FMsgTimer;
    OnWndProc(message);
  }
}

// Can be called repeatedly, as each part is skipped once its pointer is null. A later GetHandle
// makes a new target, and handlers must then be registered again with RegMsg.
void TKoHandle::DestroyHandle() {
  // Must come before the target is freed: the registrations are keyed by its address, and a
  // leftover entry would refer to a dead object, or to a new one that happened to get the same
  // address.
  if (KoMessages && FHandle) KoMessages->UnRegister(reinterpret_cast<uintptr_t>(FHandle));
  if (FTimer) {
    // Stopped before it is freed, so that no further tick is asked for while the objects are being
    // taken down.
    FTimer->SetEnabled(false);
    FreeAndNil(FTimer);
  }
  if (FHandle) {
    try {
      FreeAndNil(FHandle);
    } catch (...) {
      // An exception while freeing the target is swallowed, and the pointer is cleared so that
      // nothing uses or frees it a second time.
      FHandle = nullptr;
    }
  }
}

}  // namespace kelvora
