// A message target and a timer for application code that has no component
// of its own. Main thread only.
#pragma once

#include <memory>

#include "foundation/fmxZkoMessages.h"
#include "rtl/Classes.h"
#include "rtl/Timers.h"

namespace kelvora {

using TKoWndMethod = std::function<void(TMessage& Message)>;

// A bare component standing for a window handle: messages posted to it reach
// the handlers registered for it.
class TKoWinControl : public TComponent {
public:
  explicit TKoWinControl(TComponent* AOwner) : TComponent(AOwner) {}
  TKoWndMethod WindowProc;
};

constexpr uint32_t WM_TIMER = 0x113;

class TKoHandle : public TObject {
public:
  explicit TKoHandle(TComponent* AOwner);
  ~TKoHandle() override;

  // The message target, made on first need; nil while the application is
  // terminating.
  TKoWinControl* GetHandle();
  TTimer* GetTimer();
  void CreateHandle();
  void DestroyHandle();

  bool RegMsg(int uMsg, TMessageHandler Handler);

  int MsgTimer() const { return FMsgTimer; }
  void SetMsgTimer(int Value);
  int TimerInterval() const { return FTimerInterval; }
  void SetTimerInterval(int Value);
  bool TimerEnabled() const { return FTimerEnabled; }
  void SetTimerEnabled(bool Value);

  // Receives the timer message {WM_TIMER, MsgTimer, 0}.
  TKoWndMethod OnWndProc;
  TKoWndMethod OldWindowProc;

private:
  void HookTimer(TObject* Sender);
  void UpdateTimer();

  TKoWinControl* FHandle = nullptr;
  TTimer* FTimer = nullptr;
  int FMsgTimer = 0;
  int FTimerInterval = 0;
  bool FTimerEnabled = false;
};

}  // namespace kelvora
