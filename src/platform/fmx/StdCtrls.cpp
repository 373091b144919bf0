/*
 * Draws and drives simple dialog controls on the canvas the base control supplies. Setters store
 * state and ask for a repaint, and Paint later reads that state back, so nothing is drawn outside
 * Paint. Key handlers call the inherited KeyDown first, which raises OnKeyDown, and then set Key
 * to 0 for keys they take. A key left non-zero goes on to the form's DialogKey, where default and
 * cancel buttons can answer it.
 */
#include "fmx/StdCtrls.h"

#include "fmx/Forms.h"

namespace kelvora {

namespace {

constexpr TAlphaColor kFace = 0xFFE1E1E1;
constexpr TAlphaColor kPressedFace = 0xFFC4D8F0;
constexpr TAlphaColor kLine = 0xFF7A7A7A;

// The canvas font and fill are set before each text, because the face painted just before leaves
// its own colour in the fill.
void PaintText(TCanvas* C, TTextControl* Ctl, const TRectF& R, const std::string& Text, TTextAlign H) {
  C->Font()->Assign(Ctl->Font());
  C->Fill()->SetKind(TBrushKind::Solid);
  C->Fill()->SetColor(Ctl->FontColor());
  C->FillText(R, Text, false, 1, {}, H, TTextAlign::Center);
}

// Appends one UTF-16 code unit of the BMP as UTF-8.
void AppendUtf8(std::string& S, char16_t C) {
  if (C < 0x80) {
    S += char(C);
  } else if (C < 0x800) {
    S += char(0xC0 | (C >> 6));
    S += char(0x80 | (C & 0x3F));
  } else {
    // U+20AC takes this branch and becomes the three bytes E2 82 AC; U+00E9 takes the one above
    // and becomes C3 A9.
    S += char(0xE0 | (C >> 12));
    S += char(0x80 | ((C >> 6) & 0x3F));
    S += char(0x80 | (C & 0x3F));
  }
}

// The text without its last UTF-8 character.
std::string DropLast(const std::string& S) {
  // Steps back over continuation bytes, then cuts the lead byte too. For the bytes 61 C3 A9, n
  // goes from 3 to 2 and the result is 61. Empty text stays empty.
  size_t n = S.size();
  while (n > 0 && (static_cast<unsigned char>(S[n - 1]) & 0xC0) == 0x80) --n;
  return n > 0 ? S.substr(0, n - 1) : std::string();
}

size_t Utf8Length(const std::string& S) {
  size_t n = 0;
  for (unsigned char c : S) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void KoxPaintControlFace(TCanvas* C, const TRectF& R, TAlphaColor Face) {
  C->Fill()->SetKind(TBrushKind::Solid);
  C->Fill()->SetColor(Face);
  C->FillRect(R, 1);
  C->Stroke()->SetKind(TBrushKind::Solid);
  C->Stroke()->SetColor(kLine);
  C->Stroke()->SetThickness(1);
  // The half-pixel inset centres the one-pixel line inside the edge pixels; on the edge itself it
  // would straddle two pixels.
  C->DrawRect(TRectF(R.Left + 0.5f, R.Top + 0.5f, R.Right - 0.5f, R.Bottom - 0.5f), 1);
}

void TLabel::Paint() { PaintText(Canvas(), this, LocalRect(), Text(), TTextAlign::Leading); }

TEdit::TEdit(TComponent* AOwner) : TTextControl(AOwner) {
  SetCanFocus(true);
  SetTabStop(true);
}

void TEdit::SetPassword(bool Value) {
  if (FPassword == Value) return;
  FPassword = Value;
  Repaint();
}

std::string TEdit::DisplayText() const {
  if (!FPassword) return Text();
  std::string out;
  for (size_t i = Utf8Length(Text()); i > 0; --i) out += "\u2022";
  return out;
}

void TEdit::Paint() {
  KoxPaintControlFace(Canvas(), LocalRect(), 0xFFFFFFFF);
  TRectF r = LocalRect();
  r.Left += 3;
  PaintText(Canvas(), this, r, DisplayText(), TTextAlign::Leading);
}

void TEdit::KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  TTextControl::KeyDown(Key, KeyChar, Shift);
  if (Key == vkBack) {
    SetText(DropLast(Text()));
    Key = 0;
  } else if (KeyChar >= 0x20 && !(KeyChar >= 0xD800 && KeyChar <= 0xDFFF)) {
    // Surrogate halves never get here, since one half alone has no valid UTF-8 form.
    std::string t = Text();
    AppendUtf8(t, KeyChar);
    SetText(t);
    Key = 0;
  }
}

void TEdit::MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  if (CanFocus()) SetFocus();
  TTextControl::MouseDown(Button, Shift, X, Y);
}

TButton::TButton(TComponent* AOwner) : TTextControl(AOwner) {
  SetCanFocus(true);
  SetTabStop(true);
}

void TButton::Paint() {
  KoxPaintControlFace(Canvas(), LocalRect(), kFace);
  PaintText(Canvas(), this, LocalRect(), Text(), TTextAlign::Center);
}

void TButton::Click() {
  TTextControl::Click();
  // Read after the click handler, so a result the handler sets on the button still counts.
  if (FModalResult != 0)
    if (TForm* f = Root()) f->SetModalResult(FModalResult);
}

void TButton::KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  TTextControl::KeyDown(Key, KeyChar, Shift);
  if (Key == vkReturn || Key == vkSpace) {
    // Cleared before Click so that KoxKeyDown does not also offer the key to DialogKey, where
    // Return could click the default button as well.
    Key = 0;
    Click();
  }
}

void TButton::DialogKey(Word& Key, TShiftState Shift) {
  if ((FDefault && Key == vkReturn) || (FCancel && Key == vkEscape)) {
    Key = 0;
    Click();
    return;
  }
  TTextControl::DialogKey(Key, Shift);
}

void TSpeedButton::SetIsPressed(bool Value) {
  if (FIsPressed == Value) return;
  FIsPressed = Value;
  Repaint();
}

void TSpeedButton::Paint() {
  KoxPaintControlFace(Canvas(), LocalRect(), FIsPressed ? kPressedFace : kFace);
  PaintText(Canvas(), this, LocalRect(), Text(), TTextAlign::Center);
}

void TSpeedButton::Click() {
  // Pressed state first: the click handler reads it.
  if (FStaysPressed) SetIsPressed(!FIsPressed);
  TTextControl::Click();
}

}  // namespace kelvora
