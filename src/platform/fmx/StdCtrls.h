// The few standard controls the suite's dialogs need, drawn by themselves on
// the framework's canvas: a label, a one-line edit (optionally masked), a push
// button with a modal result, and a speed button that can stay pressed.
// Main thread only, like every control.
#pragma once

#include <string>

#include "fmx/Controls.h"

namespace kelvora {

// The face of a self-drawn control: filled with Face, a one-pixel grey outline.
void KoxPaintControlFace(TCanvas* C, const TRectF& R, TAlphaColor Face);

class TLabel : public TTextControl {
public:
  explicit TLabel(TComponent* AOwner) : TTextControl(AOwner) {}

protected:
  void Paint() override;
};

class TEdit : public TTextControl {
public:
  explicit TEdit(TComponent* AOwner);
  // Masked: every character shows as a bullet.
  bool Password() const { return FPassword; }
  void SetPassword(bool Value);
  // The text as painted.
  std::string DisplayText() const;

protected:
  void Paint() override;
  void KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) override;
  void MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;

private:
  bool FPassword = false;
};

class TButton : public TTextControl {
public:
  explicit TButton(TComponent* AOwner);
  // A click sets this result on the button's form (mrNone: nothing).
  Integer ModalResult() const { return FModalResult; }
  void SetModalResult(Integer Value) { FModalResult = Value; }
  // Return (Default) or Escape (Cancel) in the form clicks it.
  bool Default() const { return FDefault; }
  void SetDefault(bool Value) { FDefault = Value; }
  bool Cancel() const { return FCancel; }
  void SetCancel(bool Value) { FCancel = Value; }
  void DialogKey(Word& Key, TShiftState Shift) override;

protected:
  void Paint() override;
  void Click() override;
  // Return or Space click the focused button.
  void KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) override;

private:
  Integer FModalResult = 0;
  bool FDefault = false;
  bool FCancel = false;
};

class TSpeedButton : public TTextControl {
public:
  explicit TSpeedButton(TComponent* AOwner) : TTextControl(AOwner) {}
  // A toggle: each click flips IsPressed.
  bool StaysPressed() const { return FStaysPressed; }
  void SetStaysPressed(bool Value) { FStaysPressed = Value; }
  bool IsPressed() const { return FIsPressed; }
  void SetIsPressed(bool Value);

protected:
  void Paint() override;
  void Click() override;

private:
  bool FStaysPressed = false;
  bool FIsPressed = false;
};

}  // namespace kelvora
