// The pan/tilt arrow pad (see the header). Sizes are integers worked out
// from the control's width; for 50 x 50 the disk's radius is 22, the arrows
// sit 21 from the centre in 8 x 8 squares.
#include "camera/fmxZkoCamControl.h"

#include <algorithm>
#include <cmath>

#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamMultiView.h"
#include "foundation/fmxZkoCore.h"

namespace kelvora {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Halves go to the even neighbour in the default rounding mode: 2.5 gives 2, 3.5 gives 4.
Integer Rnd(double X) { return static_cast<Integer>(std::nearbyint(X)); }

// RenderDisk adds light to colour, and the sum can pass 255, which would spill into the next
// channel when the bytes are packed.
Integer Clamp255(Integer V) { return std::clamp<Integer>(V, 0, 255); }

// Colours are 0xAARRGGBB. These three drop the alpha byte, so a translucent disk colour shades
// like an opaque one.
Cardinal Red(Cardinal C) { return (C >> 16) & 0xFF; }
Cardinal Green(Cardinal C) { return (C >> 8) & 0xFF; }
Cardinal Blue(Cardinal C) { return C & 0xFF; }

// The shaded ring (Ring) or the whole disk (not Ring) rendered into Bitmap;
// the bitmap is then drawn around the rectangle. Returns the colour at
// Sample (0 outside the bitmap).
TAlphaColor RenderDisk(TBitmap* Bitmap, TCanvas* Canvas, const TRectF& Rect, Integer Brightness,
                       TAlphaColor Color, bool Coloured, bool Ring) {
  const Integer cx = (Rnd(Rect.Left) + Rnd(Rect.Right)) / 2;
  const Integer cy = (Rnd(Rect.Top) + Rnd(Rect.Bottom)) / 2;
  const Integer hw = Rnd(Rect.Width()) / 2, hh = Rnd(Rect.Height()) / 2;
  const Integer rho = Ring ? std::min(hw, hh) : hw;
  // The light's full strength: at brightness 100 the ring gets 250 and the centre disk 280, so the
  // centre comes out lighter than the ring at the same spot.
  const Integer g = Brightness * (Ring ? 250 : 280) / 100;
  const Integer bw = Rnd(Rect.Width()) + 2, bh = Rnd(Rect.Height()) + 2;
  TAlphaColor sample = 0;
  // Both shading formulas divide by rho. A pad too small to have a radius draws nothing and yields
  // 0.
  if (rho <= 0 || bw <= 0 || bh <= 0) return sample;
  Bitmap->SetSize(bw, bh);
  // Pixels the loops skip must stay transparent, or the bitmap's corners and the ring's hole would
  // cover what is already on the canvas.
  Bitmap->Clear(0);
  const Integer bx = cx - Rnd(Rect.Left) - 1, by = cy - Rnd(Rect.Top) - 1;
  const double far = std::hypot(2.0 * cx, 2.0 * cy);
  TBitmapData data;
  if (!Bitmap->Map(TMapAccess::ReadWrite, data)) return sample;
  // One quadrant of offsets (u, v) is walked and each is mirrored into four pixels. The limits cx
  // - 1 and cy - 1 keep the mirrored coordinates used for the light positive.
  for (Integer v = 0; v <= std::min(rho, cy - 1); ++v) {
    for (Integer u = 0; u <= std::min(rho, cx - 1); ++u) {
      const Integer d = Rnd(std::sqrt(double(u) * u + double(v) * v));
      Integer f;
      if (Ring) {
        if (d < rho / 2 || d > rho) continue;
        // Full colour at three quarters of the radius, fading to both edges. For rho 22 the ring
        // runs from 11 to 22 with its crest at 16: d = 16 gives 255, d = 22 gives 255 - 6 * 255 /
        // 22 = 186.
        f = 255 - std::abs(d - (3 * rho / 4)) * 255 / rho;
      } else {
        if (d > rho) continue;
        // Full colour in the middle, fading outwards at half the rate: for rho 11, d = 0 gives 255
        // and d = 11 gives 255 - 5 * 255 / 11 = 140.
        f = 255 - (d / 2) * 255 / rho;
      }
      for (int sx : {1, -1}) {
        for (int sy : {1, -1}) {
          const Integer px = bx + sx * u, py = by + sy * v;
          if (px < 0 || py < 0 || px >= bw || py >= bh) continue;
          // Lit from the top left: the light grows with the distance of the
          // pixel's mirror image through the centre from the origin.
          const double q = std::hypot(double(cx - sx * u), double(cy - sy * v));
          // The light differs between the four mirrored pixels, so it is worked out inside the
          // sign loops. With the centre at (25, 25), g 250 and far 70.7, the pixel 16 to the left
          // gets 48.0 * 250 / 70.7 = 170, the one 16 to the right 94. With the default grey's 127
          // added, the left one reaches 297 and is clamped to 255, the right one is 221.
          const Integer l = far > 0 ? Rnd(q * g / far) : 0;
          Integer r = l + f * Integer(Red(Color)) / 255;
          Integer gr = l + f * Integer(Green(Color)) / 255;
          Integer b = l + f * Integer(Blue(Color)) / 255;
          // Averaged before clamping, so an overbright channel still counts with its full value in
          // the grey.
          if (!Coloured) r = gr = b = (r + gr + b) / 3;
          data.SetPixel(px, py,
                        0xFF000000u | (Cardinal(Clamp255(r)) << 16) | (Cardinal(Clamp255(gr)) << 8) |
                            Cardinal(Clamp255(b)));
        }
      }
    }
  }
  if (!Ring) {
    // The sample lies half a radius left of the middle, on the middle row. It has to be read while
    // the bitmap is still mapped.
    const Integer sx = std::max<Integer>(0, bx - rho / 2);
    if (sx < bw && by >= 0 && by < bh) sample = data.GetPixel(sx, by);
  }
  // The pixels have to be handed back before the bitmap is drawn.
  Bitmap->Unmap(data);
  KoxDrawBitmap(Canvas, Single(Rnd(Rect.Left) - 1), Single(Rnd(Rect.Top) - 1), Bitmap);
  return sample;
}

void DrawCircle(TCanvas* Canvas, Integer Cx, Integer Cy, Integer R) {
  KoxEllipse(Canvas, Single(Cx - R), Single(Cy - R), Single(Cx + R), Single(Cy + R));
}

void DrawPadDisk(TBitmap* Bitmap, TCanvas* Canvas, const TRectF& Rect, Integer Brightness, TAlphaColor Color,
                 TAlphaColor BorderColor, bool Coloured, bool Focused) {
  const Integer cx = (Rnd(Rect.Left) + Rnd(Rect.Right)) / 2;
  const Integer cy = (Rnd(Rect.Top) + Rnd(Rect.Bottom)) / 2;
  const Integer rho = std::min(Rnd(Rect.Width()) / 2, Rnd(Rect.Height()) / 2);
  // Brightness is a percentage, passed on as a factor: 100 gives 1.0 here, and 1.8 and 1.51 for
  // the two rims below.
  const TAlphaColor base = KoxChangeColorLuminance(Color, Single(Brightness) / 100);
  KoxSetPenColor(Canvas, base);
  KoxSetBrushColor(Canvas, base);
  KoxSetBrushStyle(Canvas, kombsSolid);
  KoxSetPenStyle(Canvas, kompsSolid);
  KoxSetPenThickness(Canvas, 1);
  DrawCircle(Canvas, cx, cy, rho + 2);
  RenderDisk(Bitmap, Canvas, Rect, Brightness, Color, Coloured, true);
  // From here on only outlines are wanted; a solid brush would paint over the ring just drawn. The
  // brush is still off on return, so a caller that fills next must set it again.
  KoxSetBrushStyle(Canvas, kombsNone);
  KoxSetPenColor(Canvas, KoxChangeColorLuminance(Color, Single(Brightness * 1.8 / 100)));
  DrawCircle(Canvas, cx, cy, rho + 2);
  KoxSetPenColor(Canvas, KoxChangeColorLuminance(Color, Single(Brightness * 1.51 / 100)));
  DrawCircle(Canvas, cx, cy, rho);
  // Colour 0 means no border. Otherwise it goes between the two rims, at rho + 1.
  if (BorderColor != 0) {
    KoxSetPenColor(Canvas, BorderColor);
    DrawCircle(Canvas, cx, cy, rho + 1);
  }
  if (Focused) {
    KoxSetPenColor(Canvas, 0xFF808080);
    KoxSetPenStyle(Canvas, kompsDot);
    KoxEllipse(Canvas, Single(cx - rho + 1), Single(cy - rho + 1), Single(cx + rho - 1),
               Single(cy + rho - 1));
    // The dotted pen would otherwise carry over into later outlines.
    KoxSetPenStyle(Canvas, kompsSolid);
  }
}

void DrawPadArrow(TCanvas* Canvas, const TRectF& Rect, TAlphaColor LineColor, double Angle) {
  const Integer ax = (Rnd(Rect.Left) + Rnd(Rect.Right)) / 2;
  const Integer ay = (Rnd(Rect.Top) + Rnd(Rect.Bottom)) / 2;
  const Integer s = Rnd(Rect.Width());
  const Integer m = s / 2;
  // At angle 0 the triangle points up: its base runs m to either side of the rectangle's middle
  // and its tip is s above it, so the tip stands out of the square by half its size. Angles turn
  // it clockwise, pi / 2 pointing right. It is filled with the brush the caller has set.
  const std::vector<TPoint> tri = {
      {Rnd(ax + m * std::cos(Angle)), Rnd(ay + m * std::sin(Angle))},
      {Rnd(ax + s * std::cos(Angle - kPi / 2)), Rnd(ay + s * std::sin(Angle - kPi / 2))},
      {Rnd(ax + m * std::cos(Angle + kPi)), Rnd(ay + m * std::sin(Angle + kPi))},
  };
  KoxSetPenColor(Canvas, LineColor);
  KoxSetPenStyle(Canvas, kompsSolid);
  KoxSetPenThickness(Canvas, 1);
  KoxDrawPolygon(Canvas, tri);
}

void DrawPadCenterSymbol(TCanvas* Canvas, const TRectF& Rect, Integer Size, TAlphaColor CutColor,
                         TAlphaColor Color) {
  const Integer x = (Rnd(Rect.Left) + Rnd(Rect.Right)) / 2;
  const Integer y = (Rnd(Rect.Top) + Rnd(Rect.Bottom)) / 2;
  const Integer u = Rnd(Rect.Width());
  const Integer v = u / 3;
  // A circle of radius v meets the diagonal at v / sqrt(2) in x and y; the extra 1 takes the cut
  // just past its edge. For v = 3 that is 2 + 1 = 3.
  const Integer w = Rnd(v / std::sqrt(2.0)) + 1;
  Integer thick = Size * 3 / 100;
  // Keeps the pen from reaching width 0 on small pads: size 50 gives 150 / 100 = 1, size 20 gives
  // 0 and is raised to 1.
  if (thick < 2) thick = 1;
  KoxSetPenStyle(Canvas, kompsSolid);
  KoxSetBrushStyle(Canvas, kombsSolid);
  KoxSetPenColor(Canvas, Color);
  KoxSetBrushColor(Canvas, Color);
  KoxSetPenThickness(Canvas, thick);
  DrawCircle(Canvas, x, y, v);
  const Integer half = u * 3 / 5;
  KoxDrawLine(Canvas, Single(x - half), Single(y), Single(x + half), Single(y));
  KoxDrawLine(Canvas, Single(x), Single(y - half), Single(x), Single(y + half));
  // The diagonals go on last, in the colour of the disk behind, so they look like slots cut
  // through the filled circle.
  KoxSetPenColor(Canvas, CutColor);
  KoxDrawLine(Canvas, Single(x - w), Single(y - w), Single(x + w), Single(y + w));
  KoxDrawLine(Canvas, Single(x - w), Single(y + w), Single(x + w), Single(y - w));
  KoxSetPenThickness(Canvas, 1);
}

}  // namespace

// ---- life ----

TKoCamControl::TKoCamControl(TComponent* AOwner)
    : TControl(AOwner), ImgDisk(std::make_unique<TBitmap>()), ImgCenter(std::make_unique<TBitmap>()) {
  SetSize(50, 50);
  SetCanFocus(true);
  SetTabStop(true);
}

// Finds an empty list when BeforeDestruction has already unlinked the cameras.
TKoCamControl::~TKoCamControl() { UnlinkAll(); }

void TKoCamControl::BeforeDestruction() {
  UnlinkAll();
  TControl::BeforeDestruction();
}

void TKoCamControl::UnlinkAll() {
  // The front is read anew on each pass because both branches are expected to take the camera's
  // entries out of FCams. A SetCameraControl(nullptr) that did not lead back to UnRegisterCamera
  // would keep this loop from ending.
  while (!FCams.empty()) {
    TKoCamera* cam = FCams.front().Camera;
    // A camera linked by its CameraControl lets go itself (and unregisters).
    if (cam->GetCameraControl() == this)
      cam->SetCameraControl(nullptr);
    else
      UnRegisterCamera(cam);
  }
}

std::vector<TKoCamera*> TKoCamControl::Cams() const {
  std::vector<TKoCamera*> out;
  // A copy, so that the loops over it outlast a registration or removal made by an event handler
  // or a camera call on the way.
  for (const TEntry& e : FCams) out.push_back(e.Camera);
  return out;
}

// ---- cameras ----

void TKoCamControl::RegisterCamera(TKoMediaSource* IPCamera) {
  auto* cam = dynamic_cast<TKoCamera*>(IPCamera);
  if (!cam) return;
  FCams.push_back({cam, cam});
  // The hook captures this pad's bare pointer, so it must be withdrawn before the pad goes;
  // UnlinkAll sees to that through UnRegisterCamera.
  cam->SetCtrlDoneControlEvent(this,
                               [this](TObject* Sender, Integer Status) { HookDoneControl(Sender, Status); });
  cam->FreeNotification(this);
}

void TKoCamControl::UnRegisterCamera(TKoMediaSource* IPCamera) {
  auto* cam = dynamic_cast<TKoCamera*>(IPCamera);
  if (!cam) return;
  const auto gone =
      std::remove_if(FCams.begin(), FCams.end(), [cam](const TEntry& e) { return e.Camera == cam; });
  // A camera that is not listed keeps its hook and notification untouched.
  if (gone == FCams.end()) return;
  FCams.erase(gone, FCams.end());
  // Another pad may have registered the camera since: its hook stays.
  if (cam->CtrlDoneControlPad() == this) cam->SetCtrlDoneControlEvent(nullptr, {});
  // A camera still linked through its CameraControl keeps the notification, since that link
  // outlives its entry here.
  if (cam->GetCameraControl() != this) cam->RemoveFreeNotification(this);
}

void TKoCamControl::Notification(TComponent* AComponent, TOperation Operation) {
  TControl::Notification(AComponent, Operation);
  if (Operation != opRemove || !AComponent) return;
  // Compared as components: the camera may be past its destructor body.
  std::erase_if(FCams, [AComponent](const TEntry& e) { return e.Component == AComponent; });
}

bool TKoCamControl::CameraCanMove(TKoCamMovementEx Direction) {
  // One able camera is enough. With none registered the answer is false, which makes HitTest
  // report no zone at all.
  for (const TEntry& e : std::vector<TEntry>(FCams))
    if (e.Camera->CanMove(Direction)) return true;
  return false;
}

// ---- updates ----

void TKoCamControl::UnlockUpdates(bool AllowRedraw) {
  // Locks are counted, so nested ones need as many unlocks; a surplus unlock leaves the count at
  // 0.
  if (FUpdateLock > 0) --FUpdateLock;
  if (FUpdateLock == 0 && AllowRedraw) RepaintControl();
}

void TKoCamControl::RepaintControl() {
  // A repaint asked for under a lock is dropped, not remembered. The change shows once the last
  // unlock allows a redraw or something else repaints.
  if (!IsUpdateLocked() && !IsDestroying()) Repaint();
}

void TKoCamControl::SetEnabledAndRepaint(bool Value) {
  SetEnabled(Value);
  RepaintControl();
}

// ---- zones and directions ----

void TKoCamControl::HitTest(Single X, Single Y, bool Enabling, bool& Left, bool& Up, bool& Right, bool& Down,
                            bool& Center) {
  Left = Up = Right = Down = Center = false;
  if (!Enabling) return;
  // k is the tangent of 60 degrees. Left and right reach 60 degrees to either side of the
  // horizontal, up and down 60 degrees to either side of the vertical. They overlap between 30 and
  // 60 degrees, and there both flags are set, which makes a diagonal. At 50 x 50 the home circle
  // has radius 11.25; the point (40, 10) is 15 right and 15 up and gives right and up, while (45,
  // 20) gives right only.
  const double cw = Width() / 2.0, ch = Height() / 2.0, k = std::sqrt(3.0);
  const double dx = X - cw, dy = Y - ch;
  Center = std::hypot(dx, dy) < (Width() * 45.0 / 100) / 2;
  Left = !Center && X < cw && std::fabs(dy) <= k * std::fabs(dx);
  Right = !Center && X > cw && std::fabs(dy) <= k * std::fabs(dx);
  Up = !Center && Y < ch && std::fabs(dx) <= k * std::fabs(dy);
  Down = !Center && Y > ch && std::fabs(dx) <= k * std::fabs(dy);
  TKoCamMovementEx d;
  // A direction no camera can take clears the flags, so it neither lights up nor starts a move.
  if (GetMoveDirection(d, Left, Up, Right, Down, Center) && !CameraCanMove(d))
    Left = Up = Right = Down = Center = false;
}

bool TKoCamControl::GetMoveDirection(TKoCamMovementEx& Direction, bool Left, bool Up, bool Right, bool Down,
                                     bool Center) {
  // Home comes first and pairs before single flags, since a test for Left alone would also catch
  // the diagonals. With no flag set, Direction is left unassigned and must not be read.
  if (Center)
    Direction = kodHome;
  else if (Left && Up)
    Direction = kodUpLeft;
  else if (Left && Down)
    Direction = kodDownLeft;
  else if (Right && Up)
    Direction = kodUpRight;
  else if (Right && Down)
    Direction = kodDownRight;
  else if (Left)
    Direction = kodLeft;
  else if (Right)
    Direction = kodRight;
  else if (Up)
    Direction = kodUp;
  else if (Down)
    Direction = kodDown;
  else
    return false;
  return true;
}

TAlphaColor TKoCamControl::GetArrowFillColor(bool Hot, bool Pressed) const {
  if (!Enabled()) return 0xFFA9A9A9;
  if (Pressed) return FArrowColorClicked;
  if (Hot) return FArrowColorHot;
  return FArrowColor;
}

// ---- moves ----

void TKoCamControl::MoveStateDownButton(bool FromHook) {
  TKoCamMovementEx d;
  // The pressed flags are the only record of a held arrow. While they are set, each finished
  // command leads through HookDoneControl back to here and sends the next move; once they are
  // cleared the repetition ends.
  if (!Enabled() || !GetMoveDirection(d, isDLeft, isDUp, isDRight, isDDown, isDCenter)) return;
  // Home is one command: repeating it after every finished command would
  // send it without end.
  if (FromHook && d == kodHome) return;
  for (TKoCamera* cam : Cams()) cam->Move(d);
}

void TKoCamControl::ResetStateDownButton() {
  for (TKoCamera* cam : Cams()) {
    bool accepted = false;
    // The stop stands left of the ||, so it is sent even when an earlier one was accepted. A
    // diagonal needs both of its stops: up-left sends left and up.
    if (isDLeft) accepted = cam->MoveLeftStop() || accepted;
    if (isDRight) accepted = cam->MoveRightStop() || accepted;
    if (isDUp) accepted = cam->MoveUpStop() || accepted;
    if (isDDown) accepted = cam->MoveDownStop() || accepted;
    if (accepted && OnBeginMove) OnBeginMove(cam);
  }
  isDCenter = isDLeft = isDRight = isDUp = isDDown = false;
}

void TKoCamControl::HookDoneControl(TObject* Sender, Integer Status) {
  if (OnEndMove) OnEndMove(Sender, Status);
  // Runs after the handler, so a handler that disables the pad keeps the next move from being
  // sent.
  MoveStateDownButton(true);
}

// ---- mouse and keys ----

void TKoCamControl::MouseMove(TShiftState Shift, Single X, Single Y) {
  TControl::MouseMove(Shift, X, Y);
  if (FCams.empty()) return;
  bool l, u, r, d, c;
  // Without the pointer inside, isInMove is false and the flags come back clear, so a stray move
  // lights nothing.
  HitTest(X, Y, isInMove, l, u, r, d, c);
  if (l != isMLeft || u != isMUp || r != isMRight || d != isMDown || c != isMCenter) {
    isMLeft = l;
    isMUp = u;
    isMRight = r;
    isMDown = d;
    isMCenter = c;
    RepaintControl();
  }
}

void TKoCamControl::MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  // Focus comes before the flags are set: DoActivate resets the pressed flags and would wipe out
  // this press if it ran afterwards.
  if (CanFocus()) SetFocus();
  HitTest(X, Y, true, isDLeft, isDUp, isDRight, isDDown, isDCenter);
  TControl::MouseDown(Button, Shift, X, Y);
  MoveStateDownButton(false);
  RepaintControl();
}

void TKoCamControl::MouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  ResetStateDownButton();
  TControl::MouseUp(Button, Shift, X, Y);
  RepaintControl();
}

void TKoCamControl::KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  ResetStateDownButton();
  TControl::KeyDown(Key, KeyChar, Shift);
  RepaintControl();
}

void TKoCamControl::KeyUp(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  isDCenter = Key == vkSpace;
  isDLeft = Key == vkLeft;
  isDRight = Key == vkRight;
  isDUp = Key == vkUp;
  isDDown = Key == vkDown;
  MoveStateDownButton(false);
  // Home went out once; it has no stop and is not held.
  isDCenter = false;
  TControl::KeyUp(Key, KeyChar, Shift);
  RepaintControl();
}

void TKoCamControl::DoMouseEnter() {
  TControl::DoMouseEnter();
  isInMove = true;
  RepaintControl();
  if (OnMouseEnter) OnMouseEnter(this);
}

void TKoCamControl::DoMouseLeave() {
  // Only the hover flags go. The pressed flags stay, so leaving the pad does not by itself stop a
  // held move.
  ClearHover();
  isInMove = false;
  TControl::DoMouseLeave();
  RepaintControl();
  if (OnMouseLeave) OnMouseLeave(this);
}

void TKoCamControl::DoActivate() {
  TControl::DoActivate();
  ResetStateDownButton();
  ClearHover();
  RepaintControl();
}

void TKoCamControl::DoDeactivate() {
  TControl::DoDeactivate();
  // Without focus the release may never reach the pad, so the move is stopped here.
  ResetStateDownButton();
  ClearHover();
  RepaintControl();
}

void TKoCamControl::Resize() {
  TControl::Resize();
  RepaintControl();
}

// ---- drawing ----

void TKoCamControl::Paint() {
  if (!IsUpdateLocked() && Canvas()) Draw(Canvas());
}

void TKoCamControl::Draw(TCanvas* Canvas) {
  const Integer w = Rnd(Width());
  const Integer cx = Rnd(Width()) / 2, cy = Rnd(Height()) / 2;
  // For a width of 50: r45 = 22, a42 = 21, s = 8, then h = 4 and m = 12. The products are rounded
  // first and the division by 100 then truncates.
  const Integer r45 = Rnd(Width() * 45) / 100, a42 = Rnd(Width() * 42) / 100, s = Rnd(Width() * 16) / 100;
  const Integer h = s / 2, m = (3 * s) / 2;
  const bool on = Enabled();

  KoxSetBrushStyle(Canvas, kombsSolid);
  KoxSetBrushColor(Canvas, FColor);
  KoxFillRect(Canvas, LocalRect());

  DrawPadDisk(ImgDisk.get(), Canvas, TRectF(cx - r45, cy - r45, cx + r45, cy + r45), FDiskBrightness,
              FDiskColor, FBorderColor, on, FShowFocus && IsFocused());
  // The right edge is the left one plus r45, not cx + r45 / 2, which would lose a pixel for an odd
  // r45.
  const TRectF centre(cx - r45 / 2, cy - r45 / 2, cx - r45 / 2 + r45, cy - r45 / 2 + r45);
  const TAlphaColor cut = RenderDisk(ImgCenter.get(), Canvas, centre, FDiskBrightness, FDiskColor, on, false);

  // DrawPadDisk left the brush off; without this the arrows would be mere outlines.
  KoxSetBrushStyle(Canvas, kombsSolid);
  struct TArrow {
    Integer X, Y;
    double Angle;
    bool Hot, Pressed;
  };
  // The offsets make up for the tips standing out of their squares, so that all four tips end a42
  // from the centre. At 50 x 50 the up square starts at y = 8, its middle is 12 and its tip 4; the
  // right square starts at x = 34, its middle is 38 and its tip 46.
  const TArrow arrows[] = {
      {cx - h, cy + h - a42, 0, isMUp, isDUp},
      {cx + a42 - m, cy - h, kPi / 2, isMRight, isDRight},
      {cx - h, cy + a42 - m, kPi, isMDown, isDDown},
      {cx + h - a42, cy - h, -kPi / 2, isMLeft, isDLeft},
  };
  for (const TArrow& a : arrows) {
    KoxSetBrushColor(Canvas, GetArrowFillColor(a.Hot, a.Pressed));
    DrawPadArrow(Canvas, TRectF(a.X, a.Y, a.X + s, a.Y + s), FArrowLineColor, a.Angle);
  }

  // Half the centre disk's width: 22 / 2 = 11, giving a circle of radius 3 and cross arms of 6.
  const Integer q = Rnd(centre.Width()) / 2;
  const Integer ccx = (Rnd(centre.Left) + Rnd(centre.Right)) / 2,
                ccy = (Rnd(centre.Top) + Rnd(centre.Bottom)) / 2;
  DrawPadCenterSymbol(Canvas, TRectF(ccx - q / 2, ccy - q / 2, ccx - q / 2 + q, ccy - q / 2 + q), w, cut,
                      GetArrowFillColor(isMCenter, isDCenter));
}

// ---- package ----

void fmxZkoCamControl_Startup() {
  // The conversion to TComponent needs the full class definition, which this unit has.
  KoxRegisterCamControlComponent([](TKoCamControl* Pad) -> TComponent* { return Pad; });
}

void fmxZkoCamControl_Shutdown() { KoxRegisterCamControlComponent(nullptr); }

}  // namespace kelvora
