// The video view's input: pan/tilt/zoom by mouse and keys, the search
// panel's abort button, the full-screen button and window. Everything here
// runs on the main thread in the framework's input handlers.
#include <algorithm>
#include <cmath>

#include "display/fmxZkoCamView.h"
#include "foundation/fmxZkoCore.h"

namespace kelvora {

namespace {

// In the default rounding mode a half goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
Integer RoundI(double V) { return Integer(std::nearbyint(V)); }

// A bar Thickness wide between two points on one axis.
void DrawThickLine(TCanvas* ACanvas, Single X1, Single Y1, Single X2, Single Y2, Single Thickness) {
  // The bar is centred on the line: from (0, 10) to (20, 10) with Thickness 4 it fills (0, 8) to
  // (20, 12).
  const Single h = Thickness / 2;
  TRectF r;
  // Equal Y means a horizontal bar; everything else is drawn as a vertical one at X1, so X2 does
  // not count there. The min and max let the caller give the two ends in either order.
  if (Y1 == Y2)
    r = TRectF(std::min(X1, X2), Y1 - h, std::max(X1, X2), Y1 + h);
  else
    r = TRectF(X1 - h, std::min(Y1, Y2), X1 + h, std::max(Y1, Y2));
  ACanvas->FillRect(r, 0, 0, AllCorners, 1);
}

}  // namespace

// The left/right and up/down sectors each reach 60° to both sides of their axis, so they overlap
// between 30° and 60°, and a point there gets two flags, a diagonal. With the reference at (100,
// 100), the point (150, 110) is Right alone, since ty is 17 and X lies outside 83..117, while
// (150, 150) is Right and Down. The comparisons with CX and CY are strict, so a point exactly on
// the reference has no direction.
TKoViewDirections KoxViewDirections(Single X, Single Y, Integer CX, Integer CY, Integer ClientWidth,
                                    bool WithCenter) {
  TKoViewDirections d;
  const double k = std::sqrt(3.0);  // tan 60°
  // Integer arithmetic: a client area 640 wide gives R = 288 and a centre circle of radius 144. A
  // distance of exactly 144 is already outside it.
  const Integer R = ClientWidth * 45 / 100;
  const double dx = double(X) - CX, dy = double(Y) - CY;
  const Integer tx = RoundI(k * std::fabs(dx)), ty = RoundI(k * std::fabs(dy));
  if (WithCenter && std::sqrt(dx * dx + dy * dy) < double(R / 2)) {
    d.Center = true;
    return d;
  }
  const bool inH = CY - tx <= Y && Y <= CY + tx;
  const bool inV = CX - ty <= X && X <= CX + ty;
  d.Left = X < CX && inH;
  d.Right = X > CX && inH;
  d.Up = Y < CY && inV;
  d.Down = Y > CY && inV;
  return d;
}

// Drag mode measures from the point of the press, and the position (-1, -1) stands for no press.
// Valid is False for a drag without a press and for the modes not handled here; the returned point
// means nothing then.
TPoint TKoCamView::ReferencePoint(bool& Valid) const {
  Valid = true;
  if (FCamMoveMode == vcmmToCursor) {
    // The centre of the picture area, below the caption strip when there is one.
    const TRectF area = GetClientArea();
    return TPoint(RoundI(area.Left) + ClientAreaWidth() / 2, RoundI(area.Top) + ClientAreaHeight() / 2);
  }
  if (FCamMoveMode == vcmmDrag && FMouseDownPos.X >= 0 && FMouseDownPos.Y >= 0) return FMouseDownPos.Round();
  Valid = false;
  return {};
}

// The centre circle counts only in vcmmToCursor. In a drag the reference is the press itself, so a
// small movement must already give a direction instead of Center.
TKoViewDirections TKoCamView::DirectionsAt(Single X, Single Y) const {
  bool valid = false;
  const TPoint ref = ReferencePoint(valid);
  if (!valid) return {};
  return KoxViewDirections(X, Y, ref.X, ref.Y, ClientAreaWidth(), FCamMoveMode == vcmmToCursor);
}

// ---- moves ----

void TKoCamView::MoveStateDownButton() {
  // Sends the command for FHeld, so callers set FHeld first. With no direction held nothing is
  // sent.
  IKoCamViewCamera* cam = Camera();
  if (!cam || FCamMoveMode == vcmmNone || !cam->IsVideoPlaying() ||
      !cam->GetAccessibleCamMethods().Contains(kocm_Move))
    return;
  const TKoViewDirections& d = FHeld;
  // Diagonals are tested before single directions because a diagonal sets two flags; testing Left
  // first would turn Left and Up into a plain left move.
  if (d.Center)
    cam->MoveCenter();
  else if (d.Left && d.Up)
    cam->MoveLeftUp();
  else if (d.Left && d.Down)
    cam->MoveLeftDown();
  else if (d.Right && d.Up)
    cam->MoveRightUp();
  else if (d.Right && d.Down)
    cam->MoveRightDown();
  else if (d.Left)
    cam->MoveLeft();
  else if (d.Right)
    cam->MoveRight();
  else if (d.Up)
    cam->MoveUp();
  else if (d.Down)
    cam->MoveDown();
}

// Center has no stop command, so dropping it sends nothing. A diagonal is stopped by the stops of
// its two directions.
bool TKoCamView::SendStops(const TKoViewDirections& Dropped) {
  IKoCamViewCamera* cam = Camera();
  if (!cam || FCamMoveMode == vcmmNone) return false;
  bool sent = false;
  // The stop call stands before "|| sent" on purpose: the other way round, the first successful
  // stop would short-circuit the rest and leave the second half of a diagonal moving.
  if (Dropped.Left) sent = cam->MoveLeftStop() || sent;
  if (Dropped.Right) sent = cam->MoveRightStop() || sent;
  if (Dropped.Up) sent = cam->MoveUpStop() || sent;
  if (Dropped.Down) sent = cam->MoveDownStop() || sent;
  if (sent && OnBeginMove) OnBeginMove(VideoSource());
  return sent;
}

// Clearing FHeld after the stops makes a repeated call harmless: the next one finds nothing held
// and sends nothing.
void TKoCamView::ResetStateDownButton() {
  SendStops(FHeld);
  FHeld = {};
}

// Runs on gaining and on losing focus. A view that loses focus while an arrow key is down cannot
// count on getting the KeyUp, so the move is ended here.
void TKoCamView::ResetStateButton() {
  ResetStateDownButton();
  FBtnAbortHot = false;
  FBtnAbortClick = false;
  FHover = {};
  FFSBtnHot = false;
  RepaintControl();
}

// ---- mouse ----

TRectF TKoCamView::GetFullScreenButtonRect() const {
  const TRectF a = GetClientArea();
  return TRectF(a.Right - 40, a.Top + 10, a.Right - 10, a.Top + 40);
}

void TKoCamView::MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  // The full-screen button wins over everything beneath it. Returning before FMouseDownPos is set
  // keeps this press from starting a pan or arming the abort button.
  if (FFullScreenButtonVisible && GetFullScreenButtonRect().Contains(PointF(X, Y))) {
    TTextControl::MouseDown(Button, Shift, X, Y);
    DownButtonFullScreen();
    return;
  }
  // Must precede DirectionsAt, which in drag mode takes this position as its reference point.
  FMouseDownPos = PointF(X, Y);
  FBtnAbortClick =
      VideoSource() && FCameraSearchPanelVisible.load() && FAbortButtonRect.Contains(PointF(X, Y));
  // A press on the abort button must not move the camera as well. In vcmmToCursor the press picks
  // a direction at once; in vcmmDrag the direction normally comes later, when MouseMove sees the
  // pointer leave the pressed point.
  if (!FBtnAbortClick && (FCamMoveMode == vcmmToCursor || FCamMoveMode == vcmmDrag))
    FHeld = DirectionsAt(X, Y);
  else
    FHeld = {};
  if (Visible() && Enabled()) TTextControl::MouseDown(Button, Shift, X, Y);
  MoveStateDownButton();
  RepaintControl();
}

void TKoCamView::MouseMove(TShiftState Shift, Single X, Single Y) {
  bool changed = false;
  // The button appears on the first movement. The timer then checks once a second whether the
  // pointer has rested long enough to hide it again.
  if (FAllowFullScreen && !FFullScreenButtonVisible) {
    FFullScreenButtonVisible = true;
    FTimerFullScreenIcon->SetInterval(1000);
    FTimerFullScreenIcon->SetEnabled(true);
    changed = true;
  }
  // Taken on each move, so the hiding delay counts from the last movement and not from the
  // button's appearance.
  FSLastTime = KoxGetTickCount();

  // FMouseDownPos holds (-1, -1) between presses, so this is False until MouseDown and again after
  // MouseUp.
  const bool pressed = FMouseDownPos.X >= 0 && FMouseDownPos.Y >= 0;
  if (FCamMoveMode == vcmmToCursor && IsMouseOver())
    FHover = DirectionsAt(X, Y);
  else if (FCamMoveMode == vcmmDrag && pressed)
    FHover = DirectionsAt(X, Y);
  else
    FHover = {};

  // Comparing with FHeld sends commands only when the sector changes, not on every mouse move. A
  // drag from (100, 100) to (150, 110) starts MoveRight; going on to (150, 150) sends
  // MoveRightStop and then MoveRightDown. Back on the starting point FHover is empty, so the
  // camera just stops.
  if (FCamMoveMode == vcmmDrag && Shift.Contains(ssLeft) && pressed && !FBtnAbortClick &&
      !(FHover == FHeld)) {
    // Crossing a sector boundary stops the old move before the new one.
    ResetStateDownButton();
    // ResetStateDownButton has just cleared FHeld, so the new directions are stored after it and
    // before the move is sent.
    FHeld = FHover;
    MoveStateDownButton();
  }

  const bool abortHot =
      VideoSource() && FCameraSearchPanelVisible.load() && FAbortButtonRect.Contains(PointF(X, Y));
  const bool fsHot = FFullScreenButtonVisible && GetFullScreenButtonRect().Contains(PointF(X, Y));
  // Mouse moves come in quick succession, so a repaint is asked for only when the look of a button
  // changes.
  if (abortHot != FBtnAbortHot || fsHot != FFSBtnHot) changed = true;
  FBtnAbortHot = abortHot;
  FFSBtnHot = fsHot;
  TTextControl::MouseMove(Shift, X, Y);
  if (changed) RepaintControl();
}

// The camera is stopped first, wherever the button is released. The press position and the abort
// flag are cleared last, because the abort test still needs the flag.
void TKoCamView::MouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  ResetStateDownButton();
  TTextControl::MouseUp(Button, Shift, X, Y);
  // Only a press that began on the button aborts: a drag that merely ends
  // there is no click.
  TKoVideoSource* source = VideoSource();
  if (source && FBtnAbortClick && FCameraSearchPanelVisible.load() &&
      FAbortButtonRect.Contains(PointF(X, Y))) {
    source->Abort();
    if (OnButtonAbortClick) OnButtonAbortClick(this);
  }
  FBtnAbortClick = false;
  FMouseDownPos = PointF(-1, -1);
  SetCursor(crDefault);
  RepaintControl();
}

void TKoCamView::DoMouseEnter() {
  TTextControl::DoMouseEnter();
  RepaintControl();
  // TControl raised OnMouseEnter already.
}

// FHeld is left alone, so a drag that runs out of the view keeps the camera moving until the
// button is released. The armed abort press is dropped: returning to the button and releasing
// there no longer aborts.
void TKoCamView::DoMouseLeave() {
  FBtnAbortHot = false;
  FBtnAbortClick = false;
  FHover = {};
  FFSBtnHot = false;
  if (!FHeld.Any()) SetCursor(crDefault);
  TTextControl::DoMouseLeave();
  RepaintControl();
}

void TKoCamView::DoActivate() {
  TTextControl::DoActivate();
  SetIsInFocus(true);
  ResetStateButton();
}

void TKoCamView::DoDeactivate() {
  TTextControl::DoDeactivate();
  SetIsInFocus(false);
  ResetStateButton();
}

// ---- keys ----

void TKoCamView::KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  const bool noShiftKeys = !Shift.Contains(ssShift) && !Shift.Contains(ssAlt) && !Shift.Contains(ssCtrl);
  // FFormSingleView is set in the view inside the window too, so Escape works there, where the
  // focus is.
  if (Key == vkEscape && noShiftKeys && FFormSingleView) {
    TForm* form = FFormSingleView;
    form->Close();
  }
  // Keys do not combine: each key press replaces whatever was held, so arrows give no diagonals. A
  // key other than these five leaves next empty and thereby stops a running move.
  TKoViewDirections next;
  switch (Key) {
    case vkSpace:
      next.Center = true;
      break;
    case vkLeft:
      next.Left = true;
      break;
    case vkRight:
      next.Right = true;
      break;
    case vkUp:
      next.Up = true;
      break;
    case vkDown:
      next.Down = true;
      break;
    default:
      break;
  }
  // A key that replaces a held direction stops the ones it drops first,
  // or the camera would keep moving that way.
  TKoViewDirections dropped;
  // Holding Left then pressing Up drops Left, so MoveLeftStop goes out before MoveUp. An
  // auto-repeated Left drops nothing and simply sends MoveLeft again.
  dropped.Left = FHeld.Left && !next.Left;
  dropped.Right = FHeld.Right && !next.Right;
  dropped.Up = FHeld.Up && !next.Up;
  dropped.Down = FHeld.Down && !next.Down;
  SendStops(dropped);
  FHeld = next;
  MoveStateDownButton();
  TTextControl::KeyDown(Key, KeyChar, Shift);
}

// Releasing any key ends the whole move, whichever key started it.
void TKoCamView::KeyUp(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  ResetStateDownButton();
  TTextControl::KeyUp(Key, KeyChar, Shift);
}

// ---- full-screen button and window ----

void DrawFullScreenButton(TCanvas* ACanvas, const TRectF& R, TAlphaColor Color, bool Inward, Single Space,
                          Single Thickness) {
  // The arms are filled rectangles, so the brush colour is the one that shows.
  KoxSetPenColor(ACanvas, Color);
  KoxSetBrushColor(ACanvas, Color);
  KoxSetBrushStyle(ACanvas, kombsSolid);
  KoxSetPenThickness(ACanvas, Integer(Thickness));
  const Single l = R.Left, t = R.Top, r = R.Right, b = R.Bottom;
  if (!Inward) {
    // Each arm stops Space short of the middle of its side: a 30 x 30 rectangle with Space 5 gets
    // arms of 10 and a gap of 10 between them.
    const Single ax = R.Width() / 2 - Space, ay = R.Height() / 2 - Space;
    // Moving the centre lines in by half the thickness keeps the bars inside R.
    const Single h = Thickness / 2;
    // Each corner: one horizontal and one vertical arm from the corner.
    DrawThickLine(ACanvas, l, t + h, l + ax, t + h, Thickness);
    DrawThickLine(ACanvas, l + h, t, l + h, t + ay, Thickness);
    DrawThickLine(ACanvas, r - ax, t + h, r, t + h, Thickness);
    DrawThickLine(ACanvas, r - h, t, r - h, t + ay, Thickness);
    DrawThickLine(ACanvas, l, b - h, l + ax, b - h, Thickness);
    DrawThickLine(ACanvas, l + h, b - ay, l + h, b, Thickness);
    DrawThickLine(ACanvas, r - ax, b - h, r, b - h, Thickness);
    DrawThickLine(ACanvas, r - h, b - ay, r - h, b, Thickness);
  } else {
    const Single cx = (l + r) / 2, cy = (t + b) / 2;
    // Corners Space from the centre, arms out to the edges.
    const Single xl = cx - Space, xr = cx + Space, yt = cy - Space, yb = cy + Space;
    // For a 30 x 30 rectangle at the origin with Space 5, the corners lie at 10 and 20 on both
    // axes and the arms run 0..10 and 20..30.
    DrawThickLine(ACanvas, l, yt, xl, yt, Thickness);
    DrawThickLine(ACanvas, xl, t, xl, yt, Thickness);
    DrawThickLine(ACanvas, xr, yt, r, yt, Thickness);
    DrawThickLine(ACanvas, xr, t, xr, yt, Thickness);
    DrawThickLine(ACanvas, l, yb, xl, yb, Thickness);
    DrawThickLine(ACanvas, xl, yb, xl, b, Thickness);
    DrawThickLine(ACanvas, xr, yb, r, yb, Thickness);
    DrawThickLine(ACanvas, xr, yb, xr, b, Thickness);
  }
}

void TKoCamView::DrawButtons(TCanvas* ACanvas, Single OffX, Single OffY) {
  if (!FFullScreenButtonVisible) return;
  TRectF r = GetFullScreenButtonRect();
  // The rectangle is in the view's coordinates; the offset moves it to the view's place on a
  // shared canvas.
  r.Offset(OffX, OffY);
  // Under the pointer the button changes its luminance factor from 1.2 to 1.3 and its bars from 4
  // to 5. The inward form marks a view whose full-screen window is open.
  const TAlphaColor color = KoxChangeColorLuminance(FColor, FFSBtnHot ? 1.3f : 1.2f);
  DrawFullScreenButton(ACanvas, r, color, IsFullScreenViewer(), 5, FFSBtnHot ? 5 : 4);
}

void TKoCamView::TimerFullScreenIcon() {
  // With a check each second, the button goes roughly three to four seconds after the last
  // movement. The timer switches itself off, and the next MouseMove starts it again.
  if (KoxGetTickCount() - FSLastTime < 3000) return;
  FTimerFullScreenIcon->SetEnabled(false);
  FFullScreenButtonVisible = false;
  FFSBtnHot = false;
  RepaintControl();
}

// DownButtonFullScreen toggles, so the equality test is what keeps a repeated True from closing
// the window.
void TKoCamView::SetFullScreen(bool Value) {
  if (Value == FFullScreen.load()) return;
  DownButtonFullScreen();
  RepaintControl();
}

// Changes only the flag: no window is opened or closed and OnFullScreen is not raised.
void TKoCamView::ModifyFullScreen(bool Value) {
  if (Value == FFullScreen.load()) return;
  FFullScreen = Value;
  RepaintControl();
}

void TKoCamView::DownButtonFullScreen() {
  if (FIsMultiView) return;
  // Both the opening view and the view in the window hold this form, so the button closes it from
  // either one.
  if (FFormSingleView) {
    // The close handler does the rest.
    FFormSingleView->Close();
    return;
  }
  TForm* owner = Root();
  auto* form = new TForm(owner);
  form->SetBounds(Position()->X(), Position()->Y(), Width(), Height());
  // Position is relative to the parent, so with a root form the bounds are replaced by the view's
  // place on the screen.
  if (owner) {
    const TPointF p = LocalToScreen(PointF(0, 0));
    form->SetBounds(p.X, p.Y, Width(), Height());
  }
  FFullScreen = true;
  form->SetFormPosition(TFormPosition::Designed);
  form->SetFormStyle(TFormStyle::StayOnTop);
  form->SetBorderStyle(TFormBorderStyle::None);
  form->SetWindowState(wsMaximized);
  form->OnClose = [this](TObject* Sender, TCloseAction& Action) { HookFormSingleViewClose(Sender, Action); };
  // Registers for word of the form's destruction; the close handler takes the registration back.
  form->FreeNotification(this);
  FFormSingleView = form;

  // The form owns the new view, so freeing the form frees the view with it.
  auto* view = new TKoCamView(form);
  view->SetParent(form);
  view->SetBounds(0, 0, Width(), Height());
  // Assign copies Align as well, so the Client alignment has to be set after it. It also hands
  // over the video source, which makes the new view show the same stream.
  view->Assign(this);
  view->SetAlign(TAlignLayout::Client);
  view->FFormSingleView = form;
  view->AssignLastFrame(this);
  FFullScreenView = view;

  if (OnFullScreen) OnFullScreen(this, true);
  form->Show();
  // Focus goes to the new view once the form is shown, so that Escape and the arrow keys reach it.
  view->SetFocus();
}

// Runs on the view that opened the window, however the closing was started. The last frame is
// taken back before the inner view is cut from its source, and both pointers are cleared because
// caFree destroys the form along with the view it owns.
void TKoCamView::HookFormSingleViewClose(TObject* Sender, TCloseAction& Action) {
  (void)Sender;
  TKoCamView* view = FFullScreenView;
  if (view) {
    AssignLastFrame(view);
    view->SetVideoSource(nullptr);
  }
  Action = caFree;
  if (FFormSingleView) FFormSingleView->RemoveFreeNotification(this);
  FFormSingleView = nullptr;
  FFullScreen = false;
  FFullScreenView = nullptr;
  if (OnFullScreen) OnFullScreen(this, false);
  RepaintControl();
}

// ---- settings copy ----

void TKoCamView::Assign(TPersistent* Source) {
  auto* v = dynamic_cast<TKoCamView*>(Source);
  if (!v) {
    TTextControl::Assign(Source);
    return;
  }
  // DownButtonFullScreen uses this copy to set up the full-screen view, so a new setting that
  // should carry over to the window has to be added here.
  SetAlign(v->Align());
  SetCursor(v->Cursor());
  SetEnabled(v->Enabled());
  FColor = v->FColor;
  SetAutoSize(v->AutoSize());
  TextSettings()->Assign(v->TextSettings());
  FCaptionTextSettings->Assign(v->FCaptionTextSettings.get());
  SetHint(v->Hint());
  SetShowHint(v->ShowHint());
  SetAllowEmptyGUID(v->AllowEmptyGUID());
  SetCaptionColor(v->CaptionColor());
  SetSearchPanelColor(v->SearchPanelColor());
  SetSearchPanelTextColor(v->SearchPanelTextColor());
  SetFocusLineColor(v->FocusLineColor());
  SetHoverLineColor(v->HoverLineColor());
  SetVideoSource(v->VideoSource());
  FUseOptimalVideoResolution = v->FUseOptimalVideoResolution;
  SetCamMoveMode(v->CamMoveMode());
  SetViewMode(v->ViewMode());
  SetRememberLastFrame(v->RememberLastFrame());
  SetGUIDFrom(v->GUIDFrom());
  SetIndexFrom(v->IndexFrom());
  SetTitle(v->Title());
  SetCaptionParts(v->CaptionParts());
  SetShowCaption(v->ShowCaption());
  SetCaptionHeight(v->CaptionHeight());
  SetShowCameraSearch(v->ShowCameraSearch());
  SetShowFrameRect(v->ShowFrameRect());
  SetLanguage(v->Language());
  SetWaitAnimationDelay(v->WaitAnimationDelay());
  SetIconStyle(v->IconStyle());
  // The handlers are shared, not moved: both views raise them from now on. OnFullScreen and the
  // multi-view's hooks are not copied; for the window, the opening view raises OnFullScreen
  // itself.
  OnClick = v->OnClick;
  OnDblClick = v->OnDblClick;
  OnChangeFocus = v->OnChangeFocus;
  OnPaint = v->OnPaint;
  OnOwnerDraw = v->OnOwnerDraw;
  OnOwnerCameraSearch = v->OnOwnerCameraSearch;
  OnEnter = v->OnEnter;
  OnExit = v->OnExit;
  OnKeyDown = v->OnKeyDown;
  OnKeyUp = v->OnKeyUp;
  OnMouseEnter = v->OnMouseEnter;
  OnMouseLeave = v->OnMouseLeave;
  OnBeginMove = v->OnBeginMove;
  OnEndMove = v->OnEndMove;
  OnMouseDown = v->OnMouseDown;
  OnMouseMove = v->OnMouseMove;
  OnMouseUp = v->OnMouseUp;
  OnMouseWheel = v->OnMouseWheel;
  SetIsInFocus(v->IsInFocus());
  // Carried over so that the view in the window shows the button too, which there closes the
  // window.
  SetAllowFullScreen(v->AllowFullScreen());
}

}  // namespace kelvora
