/*
 * Holds the parts of a web camera that do not depend on the capture method: open and close
 * requests, colour and focus access, and pan and tilt movement. RunVideo and StopVideo announce
 * the operation, then set a flag and signal Event for the thread. Move and CanMove translate a
 * direction into axis steps, correct them for a flipped picture and apply or test them through the
 * virtual property methods, whose ranges set the limits.
 */
#include "windows/fmxZkoCustomWebCam.h"

#include <algorithm>

#include "camera/fmxZkoCamera.h"

namespace kelvora {

std::string KoxWebCamResString(Integer Id) {
  switch (Id) {
    case kKoResWebCamPropertyNotSupported:
      return "The selected web camera does not support the specified property";
    case kKoResWebCamPropertyAccessError:
      return "Error when accessing a web camera property";
    default:
      return {};
  }
}

// Right and up are positive. A direction outside the eight leaves both steps at 0.
void MovementToAxisSteps(TKoCamMovementEx Direction, Integer& Dx, Integer& Dy) {
  Dx = Dy = 0;
  switch (Direction) {
    case kodLeft:
      Dx = -1;
      break;
    case kodUp:
      Dy = 1;
      break;
    case kodRight:
      Dx = 1;
      break;
    case kodDown:
      Dy = -1;
      break;
    case kodUpLeft:
      Dx = -1, Dy = 1;
      break;
    case kodUpRight:
      Dx = 1, Dy = 1;
      break;
    case kodDownLeft:
      Dx = -1, Dy = -1;
      break;
    case kodDownRight:
      Dx = 1, Dy = -1;
      break;
    default:
      break;
  }
}

// Returns the index of the chosen mode, or -1 when none fits within Width and Height. For a limit
// of 1280x720 and the modes 640x480, 800x450, 1280x720 and 1920x1080, the first is taken, the
// second is lower and does not replace it, the third wins and the fourth is too large: the result
// is 2.
Integer KoxChooseVideoModeOnStart(const std::vector<TKoCamVideoMode>& Modes, Integer Width, Integer Height) {
  Integer best = -1, bestW = 0, bestH = 0;
  for (size_t i = 0; i < Modes.size(); ++i) {
    const Integer w = Modes[i].Width, h = Modes[i].Height;
    if (w > Width || h > Height) continue;
    // At least as large in both and larger in one: an exact match after a
    // narrower mode of the same width still wins.
    if (w >= bestW && h >= bestH && (w > bestW || h > bestH)) {
      best = static_cast<Integer>(i);
      bestW = w;
      bestH = h;
    }
  }
  return best;
}

TKoCustomWebCam::TKoCustomWebCam(bool CreateSuspended) : TKoBaseThread(CreateSuspended) {}

TKoCustomWebCam::~TKoCustomWebCam() {
  FStartVideoStream = nullptr;
  FEndVideoStream = nullptr;
  FBeginDoneVideo = nullptr;
}

void TKoCustomWebCam::FireOperation(const TKoxGuardedEvent<TKoDeviceOperationEvent>& Event,
                                    TKoDeviceOperation Operation) {
  // Loaded once, so the pointer tested is the pointer used even if another thread changes KoCamera
  // in between.
  TKoCamera* camera = KoCamera.load();
  if (camera) Event.Raise(static_cast<TObject*>(camera), Operation);
}

void TKoCustomWebCam::RunVideo() {
  FireOperation(FBeginOperation, kodoOpen);
  vRun = true;
  if (Event) Event->SetEvent();
}

void TKoCustomWebCam::StopVideo() {
  OnStoppingDevice.Raise(this);
  FireOperation(FBeginOperation, kodoClose);
  vStop = true;
  if (Event) Event->SetEvent();
}

void TKoCustomWebCam::SetColorControlProperty(TKoColorControlProperty Prop, Integer Value) {
  TKoWebCamProperty p;
  // The conversion is tested first because p has no value until it succeeds.
  if (ConvertColorControlToWebCamProperty(Prop, p) && AvailableProperty(p)) SetPropertyValue(p, Value);
}

Integer TKoCustomWebCam::GetColorControlProperty(TKoColorControlProperty Prop) {
  TKoWebCamProperty p;
  if (ConvertColorControlToWebCamProperty(Prop, p) && AvailableProperty(p)) return GetPropertyValue(p);
  // A property that is not available reads 0, which a caller cannot tell from a real value of 0.
  return 0;
}

Integer TKoCustomWebCam::GetFocusDistance() {
  return AvailableProperty(kowcpFocus) ? GetPropertyValue(kowcpFocus) : 0;
}

void TKoCustomWebCam::SetFocusDistance(Integer Value) {
  if (AvailableProperty(kowcpFocus)) SetPropertyValue(kowcpFocus, Value);
}

void TKoCustomWebCam::GetPropertyRange(TKoWebCamProperty, Integer& MinValue, Integer& MaxValue, Integer& Step,
                                       Integer& ControlMode) {
  MinValue = 0;
  MaxValue = 0;
  Step = 1;
  ControlMode = 0;
}

void TKoCustomWebCam::ResetColorControlProperties() {
  for (TKoColorControlProperty c :
       {koccpBrightness, koccpContrast, koccpSaturation, koccpHue, koccpSharpness}) {
    TKoWebCamProperty p;
    if (!ConvertColorControlToWebCamProperty(c, p) || !AvailableProperty(p)) continue;
    SetPropertyValue(p, GetPropertyDefaultValue(p));
    Integer mn, mx, step, mode;
    GetPropertyRange(p, mn, mx, step, mode);
    // The base GetPropertyRange reports mode 0, so automatic mode is switched on only where a
    // derived class reports 3.
    if (mode == 3) SetPropertyAutoMode(p, true);
  }
}

// Moves an axis by D steps and clamps to its range: value 8, step 5 and maximum 10 give 13,
// written as 10. At the limit nothing changes and no write is made.
void TKoCustomWebCam::StepAxisProperty(TKoWebCamProperty Axis, Integer D) {
  if (D == 0) return;
  const Integer v = GetPropertyValue(Axis);
  Integer mn, mx, step, mode;
  GetPropertyRange(Axis, mn, mx, step, mode);
  // 64 bits: a step across the whole 32-bit range must not wrap.
  int64_t n = int64_t(v) + int64_t(step) * D;
  n = std::max<int64_t>(n, mn);
  n = std::min<int64_t>(n, mx);
  if (n != v) SetPropertyValue(Axis, static_cast<Integer>(n));
}

bool TKoCustomWebCam::CanStepAxisProperty(TKoWebCamProperty Axis, Integer D) {
  if (D == 0) return false;
  const Integer v = GetPropertyValue(Axis);
  Integer mn, mx, step, mode;
  GetPropertyRange(Axis, mn, mx, step, mode);
  // Any room counts, even less than a full step, since StepAxisProperty clamps a partial step to
  // the limit.
  return D > 0 ? v < mx : v > mn;
}

bool TKoCustomWebCam::Move(TKoCamMovementEx Direction) {
  if (Direction == kodHome) {
    bool any = false;
    for (TKoWebCamProperty axis : {kowcpPan, kowcpTilt})
      if (AvailableProperty(axis)) {
        SetPropertyValue(axis, GetPropertyDefaultValue(axis));
        any = true;
      }
    return any;
  }
  // Relies on the eight directions lying between kodLeft and kodDownRight in the enum.
  if (Direction < kodLeft || Direction > kodDownRight) return false;
  Integer dx, dy;
  MovementToAxisSteps(Direction, dx, dy);
  // Both axes are checked before either is moved, so a diagonal on a camera without tilt is
  // refused whole instead of panning only.
  if ((dx != 0 && !AvailableProperty(kowcpPan)) || (dy != 0 && !AvailableProperty(kowcpTilt))) return false;
  // In a mirrored picture left and right are exchanged: kodLeft gives -1, which becomes 1, so the
  // view moves the way the user sees it.
  if (GetFlipHorizontally()) dx = -dx;
  if (GetFlipVertically()) dy = -dy;
  // An axis the direction does not use has a step of 0 and returns at once, so its property is not
  // read.
  StepAxisProperty(kowcpPan, dx);
  StepAxisProperty(kowcpTilt, dy);
  // True means the axes exist, not that the camera moved: at the limit the result is the same.
  // CanMove tells whether there is room.
  return true;
}

bool TKoCustomWebCam::CanMove(TKoCamMovementEx Direction) {
  if (Direction == kodHome) return AvailableProperty(kowcpPan) || AvailableProperty(kowcpTilt);
  if (Direction < kodLeft || Direction > kodDownRight) return false;
  Integer dx, dy;
  MovementToAxisSteps(Direction, dx, dy);
  if ((dx != 0 && !AvailableProperty(kowcpPan)) || (dy != 0 && !AvailableProperty(kowcpTilt))) return false;
  if (GetFlipHorizontally()) dx = -dx;
  if (GetFlipVertically()) dy = -dy;
  // A diagonal needs room on both axes, so in a corner or along an edge it can be refused while
  // one of its single directions is still allowed.
  if (dx != 0 && dy != 0) return CanStepAxisProperty(kowcpPan, dx) && CanStepAxisProperty(kowcpTilt, dy);
  return dx != 0 ? CanStepAxisProperty(kowcpPan, dx) : CanStepAxisProperty(kowcpTilt, dy);
}

}  // namespace kelvora
