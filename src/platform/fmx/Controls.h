// UI framework stand-in: the visual control with bounds, parent, painting,
// mouse and keyboard input. Controls live on the main thread; bounds,
// visibility and repaint requests made on another thread are queued to the
// main thread (never run on the caller, never waited for).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "rtl/Classes.h"

namespace kelvora {

class TControl;
class TForm;

// ---- input vocabulary ----

enum class TMouseButton { mbLeft, mbRight, mbMiddle };
using enum TMouseButton;

enum class TShiftStateItem {
  ssShift,
  ssAlt,
  ssCtrl,
  ssLeft,
  ssRight,
  ssMiddle,
  ssDouble,
  ssTouch,
  ssPen,
  ssCommand,
  ssHorizontal
};
using enum TShiftStateItem;
using TShiftState = TSet<TShiftStateItem>;

// Windows virtual-key codes, which key events carry.
constexpr Word vkBack = 8;
constexpr Word vkTab = 9;
constexpr Word vkClear = 12;
constexpr Word vkReturn = 13;
constexpr Word vkShift = 16;
constexpr Word vkControl = 17;
constexpr Word vkMenu = 18;  // Alt
constexpr Word vkPause = 19;
constexpr Word vkCapital = 20;
constexpr Word vkEscape = 27;
constexpr Word vkSpace = 32;
constexpr Word vkPrior = 33;  // Page Up
constexpr Word vkNext = 34;   // Page Down
constexpr Word vkEnd = 35;
constexpr Word vkHome = 36;
constexpr Word vkLeft = 37;
constexpr Word vkUp = 38;
constexpr Word vkRight = 39;
constexpr Word vkDown = 40;
constexpr Word vkSnapshot = 44;
constexpr Word vkInsert = 45;
constexpr Word vkDelete = 46;
constexpr Word vk0 = 48;  // '0'..'9' are 48..57
constexpr Word vkA = 65;  // 'A'..'Z' are 65..90
constexpr Word vkLWin = 91;
constexpr Word vkApps = 93;
constexpr Word vkNumpad0 = 96;  // 96..105
constexpr Word vkMultiply = 106;
constexpr Word vkAdd = 107;
constexpr Word vkSubtract = 109;
constexpr Word vkDecimal = 110;
constexpr Word vkDivide = 111;
constexpr Word vkF1 = 112;  // F1..F24 are 112..135
constexpr Word vkNumLock = 144;
constexpr Word vkScroll = 145;
constexpr Word vkSemicolon = 186;
constexpr Word vkEqual = 187;
constexpr Word vkComma = 188;
constexpr Word vkMinus = 189;
constexpr Word vkPeriod = 190;
constexpr Word vkSlash = 191;
constexpr Word vkTilde = 192;
constexpr Word vkLeftBracket = 219;
constexpr Word vkBackslash = 220;
constexpr Word vkRightBracket = 221;
constexpr Word vkQuote = 222;

// Cursor ids; custom cursors use positive ids.
using TCursor = SmallInt;
constexpr TCursor crDefault = 0;
constexpr TCursor crNone = -1;
constexpr TCursor crArrow = -2;
constexpr TCursor crCross = -3;
constexpr TCursor crIBeam = -4;
constexpr TCursor crSizeNESW = -6;
constexpr TCursor crSizeNS = -7;
constexpr TCursor crSizeNWSE = -8;
constexpr TCursor crSizeWE = -9;
constexpr TCursor crUpArrow = -10;
constexpr TCursor crHourGlass = -11;
constexpr TCursor crDrag = -12;
constexpr TCursor crNoDrop = -13;
constexpr TCursor crHSplit = -14;
constexpr TCursor crVSplit = -15;
constexpr TCursor crMultiDrag = -16;
constexpr TCursor crSQLWait = -17;
constexpr TCursor crNo = -18;
constexpr TCursor crAppStart = -19;
constexpr TCursor crHelp = -20;
constexpr TCursor crHandPoint = -21;
constexpr TCursor crSizeAll = -22;

enum class TAlignLayout { None, Client, Contents };

using TMouseEvent =
    std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, Single X, Single Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, Single X, Single Y)>;
using TMouseWheelEvent =
    std::function<void(TObject* Sender, TShiftState Shift, Integer WheelDelta, bool& Handled)>;
using TKeyEvent = std::function<void(TObject* Sender, Word& Key, char16_t& KeyChar, TShiftState Shift)>;
using TOnPaintEvent = std::function<void(TObject* Sender, TCanvas* Canvas, const TRectF& ARect)>;

// A control's position in its parent (a form's on the screen). Setting it
// moves the control, with the control's thread rules.
class TPosition : public TPersistent {
public:
  explicit TPosition(TControl* AControl = nullptr) : FControl(AControl) {}
  Single X() const { return Point().X; }
  Single Y() const { return Point().Y; }
  TPointF Point() const;
  // On a worker thread the other coordinate is read when the move runs on
  // the main thread, so queued SetX and SetY do not undo each other.
  void SetX(Single Value);
  void SetY(Single Value);
  void SetPoint(const TPointF& Value);
  void Assign(TPersistent* Source) override;
  TNotifyEvent OnChange;

private:
  friend class TControl;
  TControl* FControl;
  TPointF FPoint;  // used without a control
};

// ---- the control ----

class TControl : public TComponent {
public:
  struct Impl;

  // On the main thread only; creates the GUI application when there is none.
  explicit TControl(TComponent* AOwner);
  ~TControl() override;

  TControl* Parent() const { return FParent; }
  // Moves the control into Value's children (nil: out of any parent).
  void SetParent(TControl* Value);
  int ControlsCount() const { return int(FControls.size()); }
  TControl* Controls(int Index) const { return FControls.at(size_t(Index)); }
  // The form at the top of the parent chain, or nil.
  TForm* Root() const;
  // True when the control sits in a window it can paint in: a form, or a
  // host application's widget.
  bool IsPlaced() const;

  // Bounds in the parent's coordinates. Readable on any thread.
  TPosition* Position() { return &FPosition; }
  const TPosition* Position() const { return &FPosition; }
  Single Width() const { return FWidth.load(std::memory_order_relaxed); }
  Single Height() const { return FHeight.load(std::memory_order_relaxed); }
  TRectF BoundsRect() const;
  TRectF LocalRect() const { return TRectF(0, 0, Width(), Height()); }
  void SetBounds(Single X, Single Y, Single AWidth, Single AHeight);
  void SetBoundsRect(const TRectF& R) { SetBounds(R.Left, R.Top, R.Width(), R.Height()); }
  void SetWidth(Single Value);
  void SetHeight(Single Value);
  void SetSize(Single AWidth, Single AHeight);
  TAlignLayout Align() const { return FAlign; }
  void SetAlign(TAlignLayout Value);
  // Local coordinates to the screen's and back.
  TPointF LocalToScreen(const TPointF& P) const;
  TPointF ScreenToLocal(const TPointF& P) const;

  bool Visible() const { return FVisible.load(std::memory_order_relaxed); }
  void SetVisible(bool Value);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  bool CanFocus() const { return FCanFocus; }
  void SetCanFocus(bool Value);
  // Tab and Shift+Tab reach the controls that can focus and are tab stops,
  // siblings in TabOrder (controls without one, -1, keep their place after).
  bool TabStop() const { return FTabStop; }
  void SetTabStop(bool Value);
  Integer TabOrder() const { return FTabOrder; }
  void SetTabOrder(Integer Value);
  bool IsFocused() const;
  void SetFocus();
  bool IsMouseOver() const { return FIsMouseOver; }
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor Value);
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& Value);
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool Value);
  void BringToFront();

  // Asks for a paint of the whole control or of ARect (local coordinates);
  // the paint runs later on the main thread.
  void Repaint();
  void InvalidateRect(const TRectF& ARect);
  // Open while Paint runs.
  TCanvas* Canvas() const;
  // The control and its children as they would paint now.
  std::unique_ptr<TBitmap> MakeScreenshot();

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseMoveEvent OnMouseMove;
  TMouseEvent OnMouseUp;
  TMouseWheelEvent OnMouseWheel;
  TNotifyEvent OnMouseEnter;
  TNotifyEvent OnMouseLeave;
  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;
  TNotifyEvent OnResize;
  TOnPaintEvent OnPainting;
  TOnPaintEvent OnPaint;

  Impl* Handle() const { return FImpl.get(); }

  // Called by the native widget; not for applications.
  void KoxPaint(TCanvas* ACanvas);
  void KoxMouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y, bool Double);
  void KoxMouseMove(TShiftState Shift, Single X, Single Y);
  void KoxMouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y);
  void KoxMouseWheel(TShiftState Shift, Integer WheelDelta);
  void KoxKeyDown(Word Key, char16_t KeyChar, TShiftState Shift);
  void KoxKeyUp(Word Key, char16_t KeyChar, TShiftState Shift);
  void KoxMouseEnter();
  void KoxMouseLeave();
  void KoxFocusIn();
  void KoxFocusOut();
  // The native widget changed size or place on its own (a layout, the user).
  void KoxNativeGeometryChanged(Single X, Single Y, Single AWidth, Single AHeight);
  void KoxNativeWidgetDestroyed();

protected:
  // A form's widget is a window; a control's a child widget.
  struct TAsForm {};
  TControl(TComponent* AOwner, TAsForm);

  virtual void Paint() {}
  virtual void MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y);
  virtual void MouseMove(TShiftState Shift, Single X, Single Y);
  virtual void MouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y);
  virtual void MouseWheel(TShiftState Shift, Integer WheelDelta, bool& Handled);
  virtual void Click();
  virtual void DblClick();
  virtual void KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift);
  virtual void KeyUp(Word& Key, char16_t& KeyChar, TShiftState Shift);
  // A key the focused control left (Key not 0) goes to its form, which offers
  // it to every visible, enabled control in turn until one takes it (sets
  // Key to 0): Return for the default button, Escape for the cancel button.
  virtual void DialogKey(Word& Key, TShiftState Shift);
  virtual void DoMouseEnter();
  virtual void DoMouseLeave();
  // Focus arrives (DoEnter, then DoActivate) and leaves (DoExit, DoDeactivate).
  virtual void DoEnter();
  virtual void DoExit();
  virtual void DoActivate() {}
  virtual void DoDeactivate() {}
  // After the size changed.
  virtual void Resize();
  void BeforeDestruction() override;

  // Runs Fn now on the main thread, or queues it there while this control
  // lives; true when it ran now.
  bool RunOnMainThread(std::function<void()> Fn);
  // Queues Fn for the main thread, even from it; dropped if this control is
  // destroyed first.
  void QueueOnMainThread(std::function<void()> Fn);
  bool IsForm() const { return FIsForm; }
  bool IsDestroying() const { return ComponentState().Contains(csDestroying); }
  void UpdateNativeVisibility();

private:
  friend class TPosition;
  void Init();
  void DestroyChildren();
  void DetachFromParent();
  void ApplyBounds(Single X, Single Y, Single AWidth, Single AHeight);
  void RealignChildren();
  // Puts the native focus chain of the children in tab order.
  void ApplyTabOrder();
  void ApplyFocusPolicy();

  std::unique_ptr<Impl> FImpl;
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);  // queued calls hold it weakly
  bool FIsForm = false;
  bool FTornDown = false;
  TControl* FParent = nullptr;
  std::vector<TControl*> FControls;
  TPosition FPosition{this};
  std::atomic<Single> FX{0}, FY{0}, FWidth{0}, FHeight{0};
  std::atomic<bool> FVisible{true};
  bool FEnabled = true;
  bool FCanFocus = false;
  bool FTabStop = false;
  Integer FTabOrder = -1;
  bool FIsMouseOver = false;
  bool FPressed = false;  // a left press inside, for Click
  TAlignLayout FAlign = TAlignLayout::None;
  TCursor FCursor = crDefault;
  std::string FHint;
  bool FShowHint = false;
};

// A control with a text and the settings it is drawn with (font, colour,
// alignment). The settings are made on first use by CreateTextSettings, so a
// derived class can use its own settings class; a change repaints.
class TTextControl : public TControl {
public:
  explicit TTextControl(TComponent* AOwner) : TControl(AOwner) {}
  ~TTextControl() override;

  const std::string& Text() const { return FText; }
  void SetText(const std::string& Value);
  TTextSettings* TextSettings();
  TFont* Font() { return TextSettings()->Font(); }
  TAlphaColor FontColor() { return TextSettings()->FontColor(); }
  void SetFontColor(TAlphaColor Value) { TextSettings()->SetFontColor(Value); }

protected:
  virtual std::unique_ptr<TTextSettings> CreateTextSettings();
  // After Text or the settings changed.
  virtual void DoTextChanged() { Repaint(); }

private:
  std::string FText;
  std::unique_ptr<TTextSettings> FTextSettings;
};

}  // namespace kelvora
