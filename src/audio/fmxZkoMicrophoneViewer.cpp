/*
 * Draws a level meter whose bar grows with the distance of the level from 128. GetViewerAudio
 * stores an incoming level and posts a message; the handler registered in the constructor turns
 * that message into a repaint, and Draw picks the routine for the current style. An OnPaint
 * callback replaces this drawing altogether. The message handler captures the object, so it has to
 * be unregistered before the object is gone.
 */
#include "audio/fmxZkoMicrophoneViewer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/fmxZkoCore.h"
#include "foundation/fmxZkoMessages.h"

namespace kelvora {

namespace {

// Halves go to the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
Single RoundS(double V) { return Single(std::nearbyint(V)); }

}  // namespace

TKoMicrophoneView::TKoMicrophoneView(TComponent* AOwner) : TKoAudioViewer(AOwner) {
  SetSize(10, 200);
  // A view in the designer gets no handler. FRegistered remembers the registration so that
  // teardown undoes it once.
  if (!ComponentState().Contains(csDesigning) && KoMessages) {
    FRegistered = KoMessages->RegisterMessageHandler2(this, int(KO_MSG_MICROPHONE_PAINT),
                                                      [this](TMessage&) { RepaintControl(); });
  }
}

TKoMicrophoneView::~TKoMicrophoneView() {
  // BeforeDestruction clears FRegistered, so the handler is removed here only when that method has
  // not run.
  if (FRegistered && KoMessages) KoMessages->UnRegister2(this);
  Unbind();
}

void TKoMicrophoneView::BeforeDestruction() {
  // Unbound first: no producer posts after the handler is gone.
  Unbind();
  if (FRegistered && KoMessages) KoMessages->UnRegister2(this);
  FRegistered = false;
  TKoAudioViewer::BeforeDestruction();
}

void TKoMicrophoneView::GetViewerAudio(TObject* Sender, Word ALevel) {
  (void)Sender;
  // The time is stored even when the level stays the same, so a steady sound still counts as fresh
  // data; only a changed level costs a repaint.
  FTimeOfLastData = Now();
  if (FLevel.exchange(ALevel) != ALevel) PostRepaint();
}

// A repaint refused here is not kept for later, but FLevel already holds the new value, so the
// next paint shows it.
void TKoMicrophoneView::PostRepaint() {
  if (IsUpdateLocked() || ComponentState().Contains(csDestroying)) return;
  if (KoMessages) KoMessages->PostMessage2(this, int(KO_MSG_MICROPHONE_PAINT), 0, 0);
}

// Level 128 gives an empty bar. With an extent of 200, level 192 gives 64 * 200 = 12800, and the
// shift by 7 divides by 128, which leaves 100 pixels.
Integer TKoMicrophoneView::LevelPix() const {
  const Integer level = FLevel.load();
  const Single extent = Orientation() == kompoVertical ? Height() : Width();
  return Integer(std::nearbyint(std::abs(level - 128) * double(extent))) >> 7;
}

void TKoMicrophoneView::SetStyle(TKoMicrophoneStyle Value) {
  if (Value == FStyle) return;
  FStyle = Value;
  RepaintControl();
}

void TKoMicrophoneView::SetOrientation(TKoMicrophoneOrientation Value) {
  if (Value == Orientation()) return;
  // The new value must be in place before the repaint, since the bar's axis and length are worked
  // out from it while drawing.
  TKoAudioViewer::SetOrientation(Value);
  RepaintControl();
}

void TKoMicrophoneView::SetColor(TAlphaColor Value) {
  if (Value == FColor) return;
  FColor = Value;
  RepaintControl();
}

bool TKoMicrophoneView::CustomDraw(TCanvas* ACanvas) {
  (void)ACanvas;
  if (!OnPaint) return false;
  OnPaint(this, FLevel.load());
  return true;
}

void TKoMicrophoneView::Draw(TCanvas* ACanvas, Single OffX, Single OffY) {
  // An owner who paints paints everything, whatever the style: the
  // multi-view draws its cells through here, not through Paint.
  if (OnPaint) {
    OnPaint(this, FLevel.load());
    return;
  }
  TRectF r = LocalRect();
  r.Offset(OffX, OffY);
  if (FStyle != kompsOwnerDraw) {
    KoxSetBrushColor(ACanvas, FColor);
    KoxFillRect(ACanvas, r);
  }
  // Level 0, the value before data arrives, lies 128 away from the middle and would give a full
  // bar, so only the background is drawn.
  if (FLevel.load() == 0) return;
  const bool vertical = Orientation() == kompoVertical;
  Integer n = LevelPix();
  if (ComponentState().Contains(csDesigning)) n = Integer(vertical ? Height() : Width());
  switch (FStyle) {
    case kompsSimple:
      DrawSimple(ACanvas, r.Left, r.Top, n);
      break;
    case kompsHistogram:
      DrawHistogram(ACanvas, r.Left, r.Top, n);
      break;
    case kompsGradient:
      DrawGradient(ACanvas, r.Left, r.Top, n);
      break;
    case kompsOwnerDraw:  // without OnPaint nothing draws
      break;
  }
}

void TKoMicrophoneView::DrawSimple(TCanvas* C, Single X0, Single Y0, Integer N) {
  if (N <= 0) return;
  const Single W = Width(), H = Height();
  KoxSetPenStyle(C, kompsSolid);
  KoxSetPenThickness(C, 1);
  KoxSetPenColor(C, 0xFFFF0000);
  KoxSetBrushColor(C, 0xFFFF0000);
  // A horizontal bar is drawn as a rectangle inset by half the pen's thickness, to keep the stroke
  // within the bar; a vertical one is filled from the bottom up.
  if (Orientation() == kompoHorizontal)
    KoxDrawRect(C, TRectF(X0 + 0.5f, Y0 + 0.5f, X0 + Single(N) - 0.5f, Y0 + H - 0.5f));
  else
    KoxFillRect(C, TRectF(X0, Y0 + H - Single(N), X0 + W, Y0 + H));
}

void TKoMicrophoneView::DrawHistogram(TCanvas* C, Single X0, Single Y0, Integer N) {
  const Single W = Width(), H = Height();
  const bool vertical = Orientation() == kompoVertical;
  const Integer extent = Integer(vertical ? H : W);
  // Blocks repeat every 7 pixels, and both divisions by 7 round up. An extent of 200 gives g = 29
  // and step = 8; N = 100 then gives 15 blocks, the last with red 112 and blue 143.
  Integer g = (extent + 6) / 7;
  // An extent of 0 makes g 0, which must not reach the division below.
  if (g < 2) g = 1;
  const Integer step = 255 / g;
  const Integer blocks = (N + 6) / 7;
  for (Integer m = 0; m < blocks; ++m) {
    const Integer red = std::min(255, m * step), blue = std::max(0, 255 - m * step);
    KoxSetBrushColor(C, 0xFF000000u | Cardinal(red) << 16 | 192u << 8 | Cardinal(blue));
    if (vertical) {
      // Blocks stack from the bottom and leave a gap of 2: with H = 200 the first covers 193 to
      // 198, the second 186 to 191.
      const Single top = Y0 + RoundS(H - 7.0 * m - 7);
      KoxFillRect(C, TRectF(X0, top, X0 + W, top + 5));
    } else {
      const Single left = X0 + 7.0f * Single(m);
      KoxFillRect(C, TRectF(left, Y0, left + 5, Y0 + H - 1));
    }
  }
}

void TKoMicrophoneView::DrawGradient(TCanvas* C, Single X0, Single Y0, Integer N) {
  const Single W = Width(), H = Height();
  const bool vertical = Orientation() == kompoVertical;
  // At least 1, because the colour step divides by it and the view may have no size.
  const double extent = std::max<double>(vertical ? H : W, 1);
  // Silence is an empty bar: not even the line of f = 0.
  if (N <= 0) return;
  KoxSetPenStyle(C, kompsSolid);
  KoxSetPenThickness(C, 1);
  for (Integer f = 0; f <= N; ++f) {
    const auto red = Cardinal(std::clamp<double>(std::nearbyint(f * 255.0 / extent), 0, 255));
    KoxSetPenColor(C, 0xFF000000u | red << 16);
    if (vertical) {
      const Single y = Y0 + RoundS(H - f) - 0.5f;
      // The lines widen towards the top: with W = 10 and H = 200, f = 100 gives a length of 5. The
      // minimum of 2 keeps the lowest lines visible.
      const Single len = std::max<Single>(RoundS(f * double(W) / std::max<double>(H, 1)), 2);
      KoxDrawLine(C, X0, y, X0 + len, y);
    } else {
      const Single x = X0 + Single(f) + 0.5f;
      const Single top = std::min<Single>(H - RoundS(H * double(f) / std::max<double>(W, 1)), Y0 + H - 2);
      KoxDrawLine(C, x, Y0 + H - 1, x, top);
    }
  }
}

void fmxZkoMicrophoneViewer_Startup() {
  KoxRegisterMicrophoneViewCreator([](TComponent* AOwner) { return new TKoMicrophoneView(AOwner); });
}

void fmxZkoMicrophoneViewer_Shutdown() { KoxRegisterMicrophoneViewCreator(nullptr); }

}  // namespace kelvora
