/*
 * Draws a track bar, a check box and a tab control, and turns clicks into state changes. The mouse
 * and click handlers use the same public setters as program code; these store the new state and
 * request a repaint, and Paint later draws from it. The track bar and check box raise OnChange
 * after the new state is stored.
 */
#include "fmx/ExtCtrls.h"

#include <algorithm>

#include "fmx/StdCtrls.h"

namespace kelvora {

namespace {
constexpr TAlphaColor kFace = 0xFFE1E1E1;
constexpr TAlphaColor kThumb = 0xFF0078D7;
constexpr TAlphaColor kDisabled = 0xFFBFBFBF;

void Box(TCanvas* C, const TRectF& R, TAlphaColor Face) { KoxPaintControlFace(C, R, Face); }

void PaintCaption(TCanvas* C, TTextControl* Ctl, const TRectF& R, const std::string& S) {
  C->Font()->Assign(Ctl->Font());
  C->Fill()->SetKind(TBrushKind::Solid);
  C->Fill()->SetColor(Ctl->Enabled() ? Ctl->FontColor() : kDisabled);
  C->FillText(R, S, false, 1, {}, TTextAlign::Leading, TTextAlign::Center);
}
}  // namespace

// ---- track bar ----

TTrackBar::TTrackBar(TComponent* AOwner) : TControl(AOwner) {
  SetCanFocus(true);
  SetTabStop(true);
}

void TTrackBar::SetMin(double Value) {
  FMin = Value;
  // A minimum above the maximum pulls the maximum up, because std::clamp in SetValue needs FMin <=
  // FMax. From 0..10 with value 5, SetMin(20) gives 20..20 and value 20.
  FMax = std::max(FMax, FMin);
  SetValue(FValue);
  Repaint();
}

void TTrackBar::SetMax(double Value) {
  FMax = Value;
  FMin = std::min(FMin, FMax);
  SetValue(FValue);
  Repaint();
}

void TTrackBar::SetValue(double Value) {
  const double v = std::clamp(Value, FMin, FMax);
  // An unchanged value stops here, so an OnChange handler that sets the same value again does not
  // recurse.
  if (v == FValue) return;
  FValue = v;
  Repaint();
  if (OnChange) OnChange(this);
}

void TTrackBar::Paint() {
  TCanvas* c = Canvas();
  const TRectF r = LocalRect();
  const Single mid = r.Height() / 2;
  Box(c, TRectF(r.Left + 4, mid - 2, r.Right - 4, mid + 2), kFace);
  const double span = FMax - FMin;
  // The thumb's centre travels from 4 to width - 4, which keeps its 8-pixel body inside; an empty
  // range puts it at the left instead of dividing by zero.
  const Single x = r.Left + 4 + Single(span > 0 ? (FValue - FMin) / span : 0) * (r.Width() - 8);
  Box(c, TRectF(x - 4, r.Top, x + 4, r.Bottom), Enabled() ? kThumb : kDisabled);
}

void TTrackBar::MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  TControl::MouseDown(Button, Shift, X, Y);
  if (!Enabled() || Width() <= 8) return;
  const double f = std::clamp(double(X - 4) / double(Width() - 8), 0.0, 1.0);
  double v = FMin + f * (FMax - FMin);
  // Steps count from FMin, not from 0: with minimum 1 and frequency 2, 5.8 becomes 1 + 2 * 2 = 5.
  // SetValue clamps a step that lands past the maximum.
  if (FFrequency > 0) v = FMin + std::nearbyint((v - FMin) / FFrequency) * FFrequency;
  SetValue(v);
}

// ---- check box ----

TCheckBox::TCheckBox(TComponent* AOwner) : TTextControl(AOwner) {
  SetCanFocus(true);
  SetTabStop(true);
}

void TCheckBox::SetIsChecked(bool Value) {
  if (Value == FIsChecked) return;
  FIsChecked = Value;
  Repaint();
  if (OnChange) OnChange(this);
}

void TCheckBox::Click() {
  if (!Enabled()) return;
  // Toggled first, so that whatever the inherited Click runs sees the new state.
  SetIsChecked(!FIsChecked);
  TTextControl::Click();
}

void TCheckBox::Paint() {
  TCanvas* c = Canvas();
  const TRectF r = LocalRect();
  const Single top = r.Top + (r.Height() - 13) / 2;
  Box(c, TRectF(r.Left, top, r.Left + 13, top + 13), Enabled() ? 0xFFFFFFFF : kFace);
  if (FIsChecked) Box(c, TRectF(r.Left + 3, top + 3, r.Left + 10, top + 10), Enabled() ? kThumb : kDisabled);
  PaintCaption(c, this, TRectF(r.Left + 18, r.Top, r.Right, r.Bottom), Text());
}

// ---- tab control ----

TTabItem* TTabControl::Add(const std::string& Text) {
  auto* item = new TTabItem(this);
  item->SetParent(this);
  item->SetText(Text);
  item->SetBounds(0, kTabHeight, Width(), std::max<Single>(0, Height() - kTabHeight));
  FItems.push_back(item);
  // The index is -1 until the first page is added, which becomes active; later pages start hidden.
  if (FTabIndex < 0)
    SetTabIndex(0);
  else
    item->SetVisible(false);
  return item;
}

void TTabControl::SetTabIndex(Integer Value) {
  if (Value < 0 || Value >= TabCount()) return;
  FTabIndex = Value;
  for (Integer i = 0; i < TabCount(); ++i) FItems[size_t(i)]->SetVisible(i == Value);
  Repaint();
}

void TTabControl::Paint() {
  TCanvas* c = Canvas();
  const TRectF r = LocalRect();
  Box(c, TRectF(r.Left, r.Top + kTabHeight - 1, r.Right, r.Bottom), 0xFFF9F9F9);
  Single x = r.Left;
  for (Integer i = 0; i < TabCount(); ++i) {
    const Single w = 180;
    Box(c, TRectF(x, r.Top, x + w, r.Top + kTabHeight), i == FTabIndex ? 0xFFF9F9F9 : kFace);
    PaintCaption(c, FItems[size_t(i)], TRectF(x + 6, r.Top, x + w, r.Top + kTabHeight),
                 FItems[size_t(i)]->Text());
    x += w;
  }
}

void TTabControl::MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  TControl::MouseDown(Button, Shift, X, Y);
  // Uses the 180-pixel tab width of Paint: X = 400 selects index 2. SetTabIndex ignores an index
  // past the last tab, and the X test keeps a small negative X from truncating to tab 0.
  if (Y < kTabHeight && X >= 0) SetTabIndex(Integer(X / 180));
}

}  // namespace kelvora
