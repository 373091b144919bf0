// The pan/tilt arrow pad: a shaded disk with four arrows and a home button.
// Pressing an arrow moves every camera linked to the pad that way, releasing
// it stops the move; the zones between two arrows give diagonals. Cameras
// link themselves through their CameraControl property and hear of the pad's
// end (and the pad of theirs) through free notifications.
//
// Main thread only: mouse, keys, painting and the cameras' done hook.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "fmx/Controls.h"
#include "fmx/Graphics.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "foundation/fmxZkoType.h"

namespace kelvora {

class TKoCamera;

class TKoCamControl : public TControl {
public:
  explicit TKoCamControl(TComponent* AOwner);
  ~TKoCamControl() override;

  // Only a TKoCamera; one registered twice is listed twice. Its done event
  // then points here.
  void RegisterCamera(TKoMediaSource* IPCamera);
  // Every entry of the camera goes; its done event is cleared only while it
  // points at this pad.
  void UnRegisterCamera(TKoMediaSource* IPCamera);
  // The registered cameras, in registration order.
  std::vector<TKoCamera*> Cams() const;
  bool CameraCanMove(TKoCamMovementEx Direction);

  void LockUpdates() { ++FUpdateLock; }
  void UnlockUpdates(bool AllowRedraw);
  bool IsUpdateLocked() const { return FUpdateLock > 0; }
  void RepaintControl();

  // Published properties; a change repaints.
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor Value) { Change(FColor, Value); }
  bool ShowFocus() const { return FShowFocus; }
  void SetShowFocus(bool Value) { Change(FShowFocus, Value); }
  TAlphaColor BorderColor() const { return FBorderColor; }
  void SetBorderColor(TAlphaColor Value) { Change(FBorderColor, Value); }
  TAlphaColor ArrowLineColor() const { return FArrowLineColor; }
  void SetArrowLineColor(TAlphaColor Value) { Change(FArrowLineColor, Value); }
  TAlphaColor ArrowColor() const { return FArrowColor; }
  void SetArrowColor(TAlphaColor Value) { Change(FArrowColor, Value); }
  TAlphaColor ArrowColorClicked() const { return FArrowColorClicked; }
  void SetArrowColorClicked(TAlphaColor Value) { Change(FArrowColorClicked, Value); }
  TAlphaColor ArrowColorHot() const { return FArrowColorHot; }
  void SetArrowColorHot(TAlphaColor Value) { Change(FArrowColorHot, Value); }
  TAlphaColor DiskColor() const { return FDiskColor; }
  void SetDiskColor(TAlphaColor Value) { Change(FDiskColor, Value); }
  Integer DiskBrightness() const { return FDiskBrightness; }
  void SetDiskBrightness(Integer Value) { Change(FDiskBrightness, Value); }
  // The framework's Enabled, with a repaint.
  void SetEnabledAndRepaint(bool Value);

  // Raised with a camera that accepted a stop.
  TNotifyEvent OnBeginMove;
  // A registered camera finished a command.
  TKoCamDoneEvent OnEndMove;

  // Zones of a point (see the head comment); exposed for tests.
  void HitTest(Single X, Single Y, bool Enabling, bool& Left, bool& Up, bool& Right, bool& Down,
               bool& Center);
  static bool GetMoveDirection(TKoCamMovementEx& Direction, bool Left, bool Up, bool Right, bool Down,
                               bool Center);
  TAlphaColor GetArrowFillColor(bool Hot, bool Pressed) const;

  // The camera's done hook.
  void HookDoneControl(TObject* Sender, Integer Status);

protected:
  void Paint() override;
  void MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;
  void MouseMove(TShiftState Shift, Single X, Single Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;
  void KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) override;
  void KeyUp(Word& Key, char16_t& KeyChar, TShiftState Shift) override;
  void DoMouseEnter() override;
  void DoMouseLeave() override;
  void DoActivate() override;
  void DoDeactivate() override;
  void Resize() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void BeforeDestruction() override;

private:
  template <class T>
  void Change(T& Field, T Value) {
    if (Field == Value) return;
    Field = Value;
    RepaintControl();
  }
  // Moves every camera the held way; never home from the done hook.
  void MoveStateDownButton(bool FromHook);
  void ResetStateDownButton();
  void ClearHover() { isMCenter = isMLeft = isMRight = isMUp = isMDown = false; }
  void Draw(TCanvas* Canvas);
  void UnlinkAll();

  struct TEntry {
    TKoCamera* Camera;
    TComponent* Component;  // the same object, for its free notification
  };
  std::vector<TEntry> FCams;
  bool isDCenter = false, isDLeft = false, isDRight = false, isDUp = false, isDDown = false;
  bool isMCenter = false, isMLeft = false, isMRight = false, isMUp = false, isMDown = false;
  bool isInMove = false;
  std::unique_ptr<TBitmap> ImgDisk, ImgCenter;
  Integer FUpdateLock = 0;

  TAlphaColor FColor = 0xFFFFFFFF;
  bool FShowFocus = true;
  TAlphaColor FBorderColor = 0xFF35619D;
  TAlphaColor FArrowLineColor = 0xFFFFFFFF;
  TAlphaColor FArrowColor = 0xFF35619D;
  TAlphaColor FArrowColorClicked = 0xFFDC940E;
  TAlphaColor FArrowColorHot = 0xFF7DA6DD;
  TAlphaColor FDiskColor = 0xFF7F7F7F;
  Integer FDiskBrightness = 100;
};

// Registers the pad with the multi-view (as a component, for its free
// notification); package start-up.
void fmxZkoCamControl_Startup();
void fmxZkoCamControl_Shutdown();

}  // namespace kelvora
