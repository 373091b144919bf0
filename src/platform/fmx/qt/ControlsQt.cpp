// UI framework stand-in, Qt side: controls over QWidget. Each control owns
// one widget (a window for a form) whose events it turns into the control's
// virtual handlers. Main thread only; the thread-crossing setters queue
// themselves to the main thread through TThread::ForceQueue.
#include "fmx/qt/ControlsQt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fmx/Forms.h"
#include "fmx/qt/FmxQt.h"
#include "fmx/qt/GraphicsQt.h"
#include "rtl/Thread.h"

namespace kelvora {

namespace {

// Both calls give the position relative to the widget with its fraction kept; Qt 6 replaced
// localPos with position.
QPointF EventPos(QMouseEvent* e) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return e->position();
#else
  return e->localPos();
#endif
}

TMouseButton ButtonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::RightButton:
      return mbRight;
    case Qt::MiddleButton:
      return mbMiddle;
    default:
      return mbLeft;
  }
}

// Halves round away from zero, so 2.5 gives 3, where TRectF::Round gives 2.
// KoxNativeGeometryChanged compares through this same rounding, so sizes sent to a widget must use
// it as well.
int Px(Single v) { return int(std::lround(v)); }

Qt::CursorShape CursorShape(TCursor c) {
  switch (c) {
    case crNone:
      return Qt::BlankCursor;
    case crCross:
      return Qt::CrossCursor;
    case crIBeam:
      return Qt::IBeamCursor;
    case crSizeNESW:
      return Qt::SizeBDiagCursor;
    case crSizeNS:
      return Qt::SizeVerCursor;
    case crSizeNWSE:
      return Qt::SizeFDiagCursor;
    case crSizeWE:
      return Qt::SizeHorCursor;
    case crUpArrow:
      return Qt::UpArrowCursor;
    case crHourGlass:
    case crSQLWait:
      return Qt::WaitCursor;
    case crDrag:
    case crMultiDrag:
      return Qt::DragMoveCursor;
    case crNoDrop:
    case crNo:
      return Qt::ForbiddenCursor;
    case crHSplit:
      return Qt::SplitHCursor;
    case crVSplit:
      return Qt::SplitVCursor;
    case crAppStart:
      return Qt::BusyCursor;
    case crHelp:
      return Qt::WhatsThisCursor;
    case crHandPoint:
      return Qt::PointingHandCursor;
    case crSizeAll:
      return Qt::SizeAllCursor;
    default:
      return Qt::ArrowCursor;
  }
}

// Gives the first UTF-16 unit of the typed text, or 0 when there is none. Control characters also
// become 0: Return arrives as 0x0D and Ctrl+A as 0x01, and neither should be taken for text by a
// KeyDown handler.
char16_t KeyCharOf(QKeyEvent* e) {
  const QString text = e->text();
  if (text.isEmpty()) return 0;
  const char16_t c = char16_t(text.at(0).unicode());
  return (c < 0x20 || c == 0x7F) ? 0 : c;
}

}  // namespace

// ---- key and shift mapping ----

Word KoxVirtualKeyFromQt(int Key, Qt::KeyboardModifiers Modifiers) {
  // Qt reports keypad and main-row keys with the same code and tells them apart by this modifier,
  // so the keypad is looked at first. Key_5 gives vkNumpad0 + 5 with it and vk0 + 5 without.
  const bool keypad = Modifiers.testFlag(Qt::KeypadModifier);
  if (keypad) {
    if (Key >= Qt::Key_0 && Key <= Qt::Key_9) return Word(vkNumpad0 + (Key - Qt::Key_0));
    switch (Key) {
      case Qt::Key_Asterisk:
        return vkMultiply;
      case Qt::Key_Plus:
        return vkAdd;
      case Qt::Key_Minus:
        return vkSubtract;
      case Qt::Key_Period:
      case Qt::Key_Comma:
        return vkDecimal;
      case Qt::Key_Slash:
        return vkDivide;
      default:
        // Keypad keys without a code of their own, such as Enter or the arrows, go on to the
        // general mapping below.
        break;
    }
  }
  // Works by distance within a run of consecutive codes: Key_C is two past Key_A, so it gives vkA
  // + 2.
  if (Key >= Qt::Key_A && Key <= Qt::Key_Z) return Word(vkA + (Key - Qt::Key_A));
  if (Key >= Qt::Key_0 && Key <= Qt::Key_9) return Word(vk0 + (Key - Qt::Key_0));
  if (Key >= Qt::Key_F1 && Key <= Qt::Key_F24) return Word(vkF1 + (Key - Qt::Key_F1));
  switch (Key) {
    case Qt::Key_Backspace:
      return vkBack;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return vkTab;
    case Qt::Key_Clear:
      return vkClear;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return vkReturn;
    case Qt::Key_Shift:
      return vkShift;
    case Qt::Key_Control:
      return vkControl;
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
      return vkMenu;
    case Qt::Key_Pause:
      return vkPause;
    case Qt::Key_CapsLock:
      return vkCapital;
    case Qt::Key_Escape:
      return vkEscape;
    case Qt::Key_Space:
      return vkSpace;
    case Qt::Key_PageUp:
      return vkPrior;
    case Qt::Key_PageDown:
      return vkNext;
    case Qt::Key_End:
      return vkEnd;
    case Qt::Key_Home:
      return vkHome;
    case Qt::Key_Left:
      return vkLeft;
    case Qt::Key_Up:
      return vkUp;
    case Qt::Key_Right:
      return vkRight;
    case Qt::Key_Down:
      return vkDown;
    case Qt::Key_Print:
      return vkSnapshot;
    case Qt::Key_Insert:
      return vkInsert;
    case Qt::Key_Delete:
      return vkDelete;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
      return vkLWin;
    case Qt::Key_Menu:
      return vkApps;
    case Qt::Key_NumLock:
      return vkNumLock;
    case Qt::Key_ScrollLock:
      return vkScroll;
    // Shifted symbols name the key they sit on in the US layout.
    case Qt::Key_Exclam:
      return Word(vk0 + 1);
    case Qt::Key_At:
      return Word(vk0 + 2);
    case Qt::Key_NumberSign:
      return Word(vk0 + 3);
    case Qt::Key_Dollar:
      return Word(vk0 + 4);
    case Qt::Key_Percent:
      return Word(vk0 + 5);
    case Qt::Key_AsciiCircum:
      return Word(vk0 + 6);
    case Qt::Key_Ampersand:
      return Word(vk0 + 7);
    // The keypad asterisk has already returned vkMultiply above, so this one is Shift+8.
    case Qt::Key_Asterisk:
      return Word(vk0 + 8);
    case Qt::Key_ParenLeft:
      return Word(vk0 + 9);
    case Qt::Key_ParenRight:
      return vk0;
    case Qt::Key_Semicolon:
    case Qt::Key_Colon:
      return vkSemicolon;
    case Qt::Key_Equal:
    case Qt::Key_Plus:
      return vkEqual;
    case Qt::Key_Comma:
    case Qt::Key_Less:
      return vkComma;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
      return vkMinus;
    case Qt::Key_Period:
    case Qt::Key_Greater:
      return vkPeriod;
    case Qt::Key_Slash:
    case Qt::Key_Question:
      return vkSlash;
    case Qt::Key_QuoteLeft:
    case Qt::Key_AsciiTilde:
      return vkTilde;
    case Qt::Key_BracketLeft:
    case Qt::Key_BraceLeft:
      return vkLeftBracket;
    case Qt::Key_Backslash:
    case Qt::Key_Bar:
      return vkBackslash;
    case Qt::Key_BracketRight:
    case Qt::Key_BraceRight:
      return vkRightBracket;
    case Qt::Key_Apostrophe:
    case Qt::Key_QuoteDbl:
      return vkQuote;
    default:
      // The character of an unmapped key still reaches KeyDown, so a letter such as é can be
      // typed. KoxKeyDown then sees Key 0 and does not offer it to DialogKey.
      return 0;
  }
}

// Qt's buttons() leaves out the button just released, so in a mouse-up event the state lists only
// the buttons still held.
TShiftState KoxShiftStateFromQt(Qt::KeyboardModifiers Modifiers, Qt::MouseButtons Buttons) {
  TShiftState s;
  if (Modifiers.testFlag(Qt::ShiftModifier)) s.Include(ssShift);
  if (Modifiers.testFlag(Qt::ControlModifier)) s.Include(ssCtrl);
  if (Modifiers.testFlag(Qt::AltModifier)) s.Include(ssAlt);
  if (Modifiers.testFlag(Qt::MetaModifier)) s.Include(ssCommand);
  if (Buttons.testFlag(Qt::LeftButton)) s.Include(ssLeft);
  if (Buttons.testFlag(Qt::RightButton)) s.Include(ssRight);
  if (Buttons.testFlag(Qt::MiddleButton)) s.Include(ssMiddle);
  return s;
}

// ---- the widget ----

TKoxWidget::TKoxWidget(TControl* Control, bool IsWindow)
    : QWidget(nullptr, IsWindow ? Qt::Window : Qt::Widget), FControl(Control) {
  // Without tracking, Qt reports moves only while a button is held, and OnMouseMove would miss
  // plain hovering.
  setMouseTracking(true);
  // No focus until ApplyFocusPolicy grants it from the control's CanFocus and TabStop.
  setFocusPolicy(Qt::NoFocus);
}

// The control's own teardown calls DetachControl before it deletes the widget. This call serves
// the other order, where Qt or the host deletes the widget first and the control has to forget it.
TKoxWidget::~TKoxWidget() {
  if (FControl) FControl->KoxNativeWidgetDestroyed();
}

// Catches the events that are forwarded from here and then always passes them to QWidget, whose
// event method dispatches to paintEvent, keyPressEvent and the other overrides below.
bool TKoxWidget::event(QEvent* e) {
  if (FControl) {
    switch (e->type()) {
      case QEvent::Enter:
        FControl->KoxMouseEnter();
        break;
      case QEvent::Leave:
        FControl->KoxMouseLeave();
        break;
      case QEvent::WindowActivate:
      case QEvent::WindowDeactivate:
        // Qt sends activation changes to the widgets inside a window too, so the cast lets only
        // the form react.
        if (auto* form = dynamic_cast<TForm*>(FControl))
          form->KoxActivationChanged(e->type() == QEvent::WindowActivate);
        break;
      default:
        break;
    }
  }
  return QWidget::event(e);
}

void TKoxWidget::paintEvent(QPaintEvent*) {
  if (!FControl) return;
  TCanvas* canvas = FControl->Canvas();
  if (!canvas) return;
  QPainter painter(this);
  // The control's canvas outlives the event but can draw only while a painter is attached, so
  // painting belongs inside this call.
  canvas->Handle()->Attach(&painter);
  try {
    FControl->KoxPaint(canvas);
  } catch (...) {
    // A paint handler's fault must not unwind through Qt's event dispatch.
  }
  // Reached after a caught exception as well; otherwise the canvas would keep a pointer to a
  // painter that dies with this function.
  canvas->Handle()->Detach();
}

void TKoxWidget::mousePressEvent(QMouseEvent* e) {
  if (!FControl) return;
  const QPointF p = EventPos(e);
  FControl->KoxMouseDown(ButtonOf(e->button()), KoxShiftStateFromQt(e->modifiers(), e->buttons()),
                         Single(p.x()), Single(p.y()), false);
}

void TKoxWidget::mouseDoubleClickEvent(QMouseEvent* e) {
  if (!FControl) return;
  const QPointF p = EventPos(e);
  TShiftState s = KoxShiftStateFromQt(e->modifiers(), e->buttons());
  // Qt sends this event in place of the second press, so it is also handled as a mouse down. The
  // release that follows can then raise a second Click after DblClick.
  s.Include(ssDouble);
  FControl->KoxMouseDown(ButtonOf(e->button()), s, Single(p.x()), Single(p.y()), true);
}

void TKoxWidget::mouseMoveEvent(QMouseEvent* e) {
  if (!FControl) return;
  const QPointF p = EventPos(e);
  FControl->KoxMouseMove(KoxShiftStateFromQt(e->modifiers(), e->buttons()), Single(p.x()), Single(p.y()));
}

void TKoxWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (!FControl) return;
  const QPointF p = EventPos(e);
  FControl->KoxMouseUp(ButtonOf(e->button()), KoxShiftStateFromQt(e->modifiers(), e->buttons()),
                       Single(p.x()), Single(p.y()));
}

void TKoxWidget::wheelEvent(QWheelEvent* e) {
  if (!FControl) return;
  // angleDelta counts eighths of a degree, so a usual wheel notch of 15 degrees gives 120. Only
  // the vertical part is passed on.
  FControl->KoxMouseWheel(KoxShiftStateFromQt(e->modifiers(), e->buttons()), e->angleDelta().y());
}

void TKoxWidget::keyPressEvent(QKeyEvent* e) {
  if (!FControl) return;
  // A key event carries no mouse buttons, so their state is asked from the application.
  FControl->KoxKeyDown(KoxVirtualKeyFromQt(e->key(), e->modifiers()), KeyCharOf(e),
                       KoxShiftStateFromQt(e->modifiers(), QApplication::mouseButtons()));
}

void TKoxWidget::keyReleaseEvent(QKeyEvent* e) {
  if (!FControl) return;
  FControl->KoxKeyUp(KoxVirtualKeyFromQt(e->key(), e->modifiers()), KeyCharOf(e),
                     KoxShiftStateFromQt(e->modifiers(), QApplication::mouseButtons()));
}

void TKoxWidget::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  if (FControl) FControl->KoxFocusIn();
}

void TKoxWidget::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  if (FControl) FControl->KoxFocusOut();
}

void TKoxWidget::GeometryChanged() {
  // SettingGeometry is set while the control itself moves the widget. Ignoring those events leaves
  // the ones caused by the user, the window system or the host.
  if (!FControl || SettingGeometry) return;
  const QRect g = geometry();
  FControl->KoxNativeGeometryChanged(Single(g.x()), Single(g.y()), Single(g.width()), Single(g.height()));
}

void TKoxWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  GeometryChanged();
}

void TKoxWidget::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  GeometryChanged();
}

void TKoxWidget::closeEvent(QCloseEvent* e) {
  // The form decides: it hides, frees or keeps itself.
  e->ignore();
  // A widget whose control is gone has a null FControl; the cast then gives null and the request
  // is simply ignored.
  if (auto* form = dynamic_cast<TForm*>(FControl)) form->KoxCloseRequested();
}

// ---- TPosition ----

TPointF TPosition::Point() const {
  // With a control this is a view of its bounds, otherwise a free-standing point. The two loads
  // are separate, so another thread may see a new X with an old Y during a move.
  if (FControl)
    return PointF(FControl->FX.load(std::memory_order_relaxed), FControl->FY.load(std::memory_order_relaxed));
  return FPoint;
}

void TPosition::SetX(Single Value) {
  if (!FControl) return SetPoint(PointF(Value, FPoint.Y));
  TControl* c = FControl;
  // The other bounds are read when the call runs, not when it is queued. SetX(10) followed by
  // SetY(20) on a worker thread therefore ends at (10, 20), as the second call finds the X set by
  // the first.
  c->RunOnMainThread([c, Value] { c->ApplyBounds(Value, c->FY, c->Width(), c->Height()); });
}

void TPosition::SetY(Single Value) {
  if (!FControl) return SetPoint(PointF(FPoint.X, Value));
  TControl* c = FControl;
  c->RunOnMainThread([c, Value] { c->ApplyBounds(c->FX, Value, c->Width(), c->Height()); });
}

void TPosition::SetPoint(const TPointF& Value) {
  if (FControl) {
    TControl* c = FControl;
    c->RunOnMainThread([c, Value] { c->ApplyBounds(Value.X, Value.Y, c->Width(), c->Height()); });
    return;
  }
  // A free-standing point raises OnChange from here; for a control, ApplyBounds raises it after
  // the move.
  if (FPoint == Value) return;
  FPoint = Value;
  if (OnChange) OnChange(this);
}

void TPosition::Assign(TPersistent* Source) {
  if (auto* p = dynamic_cast<TPosition*>(Source)) {
    SetPoint(p->Point());
    return;
  }
  TPersistent::Assign(Source);
}

// ---- TControl ----

TControl::TControl(TComponent* AOwner) : TComponent(AOwner), FImpl(std::make_unique<Impl>()) { Init(); }

TControl::TControl(TComponent* AOwner, TAsForm) : TComponent(AOwner), FImpl(std::make_unique<Impl>()) {
  // Both fields must be set before Init, which uses FIsForm to choose between a window and a child
  // widget. A form starts invisible until it is shown.
  FIsForm = true;
  FVisible = false;
  Init();
}

void TControl::Init() {
  // Both checks come before the widget is made, because Qt aborts the process when a QWidget is
  // constructed without a QApplication.
  if (!TThread::IsMainThread()) throw Exception("Controls are created on the main thread");
  if (!KoxEnsureGuiApplication()) throw Exception("Controls need a widget application (QApplication)");
  FImpl->Widget = new TKoxWidget(this, FIsForm);
  FImpl->Canvas = KoxNewWidgetCanvas(FImpl->Widget);
  // Qt shows child widgets together with their parent unless they were hidden explicitly. This
  // leaves the decision to UpdateNativeVisibility.
  if (!FIsForm) FImpl->Widget->hide();
}

TControl::~TControl() {
  // Reached by a plain delete too: tear down what BeforeDestruction would have.
  if (!FTornDown) {
    // The flag is shared with BeforeDestruction, so the teardown steps run once whichever of the
    // two comes first.
    FTornDown = true;
    FAlive.reset();
    if (FImpl->Widget) FImpl->Widget->DetachControl();
    DestroyChildren();
    DetachFromParent();
  }
  // Null when the host has already destroyed the widget; there is nothing left to delete then.
  if (TKoxWidget* w = FImpl->Widget) {
    w->DetachControl();
    // Without the application (a host that already deleted it) the widget
    // cannot be destroyed safely; it goes with the process.
    if (QCoreApplication::instance()) delete w;
  }
}

void TControl::BeforeDestruction() {
  if (!FTornDown) {
    FTornDown = true;
    FAlive.reset();  // calls still queued for this control are dropped
    // Detached before the children go, so that events caused by the teardown do not call handlers
    // of a control that is half gone.
    if (FImpl->Widget) FImpl->Widget->DetachControl();
    DestroyChildren();
    DetachFromParent();
  }
  TComponent::BeforeDestruction();
}

// Runs before this control's widget is deleted, because Qt deletes child widgets along with their
// parent. Each child is unlinked before Free, so its own DetachFromParent does not edit the list
// this loop is working on.
void TControl::DestroyChildren() {
  while (!FControls.empty()) {
    TControl* child = FControls.back();
    child->FParent = nullptr;
    FControls.pop_back();
    child->Free();
  }
}

void TControl::DetachFromParent() {
  if (!FParent) return;
  auto& siblings = FParent->FControls;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  FParent = nullptr;
}

// True means Fn has already run; false means it is queued, and a caller must not expect its effect
// yet. An exception from Fn reaches the caller only in the first case.
bool TControl::RunOnMainThread(std::function<void()> Fn) {
  if (TThread::IsMainThread()) {
    Fn();
    return true;
  }
  QueueOnMainThread(std::move(Fn));
  return false;
}

void TControl::QueueOnMainThread(std::function<void()> Fn) {
  // Fn usually holds a bare control pointer. The token expires when teardown resets FAlive, so a
  // call that is still queued by then is dropped instead of touching a freed control.
  std::weak_ptr<int> alive = FAlive;
  TThread::ForceQueue(nullptr, [alive, Fn = std::move(Fn)] {
    if (!alive.expired()) Fn();
  });
}

void TControl::SetParent(TControl* Value) {
  if (Value == FParent || Value == this || FIsForm) return;
  // Walks up from the new parent. If B is a child of A, giving A the parent B meets A on the way
  // and throws. The check precedes DetachFromParent, so a refused call leaves the tree as it was.
  for (TControl* p = Value; p; p = p->FParent)
    if (p == this) throw Exception("A control cannot be its own descendant's child");
  DetachFromParent();
  FParent = Value;
  if (Value) Value->FControls.push_back(this);
  if (TKoxWidget* w = FImpl->Widget) {
    // Qt hides a widget and moves it to the origin when its parent changes. The geometry is
    // therefore set again below, and UpdateNativeVisibility at the end shows it again if it should
    // be visible.
    w->setParent(Value && Value->FImpl->Widget ? static_cast<QWidget*>(Value->FImpl->Widget) : nullptr);
    FImpl->Embedded = false;
    w->SettingGeometry = true;
    w->setGeometry(Px(FX), Px(FY), Px(Width()), Px(Height()));
    w->SettingGeometry = false;
  }
  // Comes after the stored bounds are restored, since an aligned control takes its bounds from the
  // parent instead.
  if (Value && FAlign != TAlignLayout::None) Value->RealignChildren();
  if (Value && FTabOrder >= 0) Value->ApplyTabOrder();
  UpdateNativeVisibility();
}

// Climbs to the topmost control and returns it if it is a form. A tree embedded in a host widget,
// or not placed at all, has no form and gives null.
TForm* TControl::Root() const {
  const TControl* c = this;
  while (c->FParent) c = c->FParent;
  return c->FIsForm ? const_cast<TForm*>(static_cast<const TForm*>(c)) : nullptr;
}

// Unlike Root, this also accepts a tree whose top control is embedded in a host widget.
bool TControl::IsPlaced() const {
  const TControl* c = this;
  while (c->FParent) c = c->FParent;
  return c->FIsForm || c->FImpl->Embedded;
}

TRectF TControl::BoundsRect() const {
  const Single x = FX.load(std::memory_order_relaxed), y = FY.load(std::memory_order_relaxed);
  return TRectF(x, y, x + Width(), y + Height());
}

void TControl::SetBounds(Single X, Single Y, Single AWidth, Single AHeight) {
  RunOnMainThread([this, X, Y, AWidth, AHeight] { ApplyBounds(X, Y, AWidth, AHeight); });
}

void TControl::SetWidth(Single Value) {
  RunOnMainThread([this, Value] { ApplyBounds(FX, FY, Value, Height()); });
}

void TControl::SetHeight(Single Value) {
  RunOnMainThread([this, Value] { ApplyBounds(FX, FY, Width(), Value); });
}

void TControl::SetSize(Single AWidth, Single AHeight) {
  RunOnMainThread([this, AWidth, AHeight] { ApplyBounds(FX, FY, AWidth, AHeight); });
}

// The bounds setters and the widget's own geometry events all end here. It stores the values,
// updates the widget and then raises the events, so handlers already see the new bounds.
void TControl::ApplyBounds(Single X, Single Y, Single AWidth, Single AHeight) {
  // Written as a negated test so that NaN becomes 0 along with negative sizes; a plain comparison
  // with <= 0 would let NaN through.
  if (!(AWidth > 0)) AWidth = 0;
  if (!(AHeight > 0)) AHeight = 0;
  const bool moved = X != FX || Y != FY;
  const bool resized = AWidth != Width() || AHeight != Height();
  // Also ends recursion: a handler that sets the same bounds again stops here.
  if (!moved && !resized) return;
  FX = X;
  FY = Y;
  FWidth = AWidth;
  FHeight = AHeight;
  if (TKoxWidget* w = FImpl->Widget) {
    // Qt can deliver move and resize events during setGeometry. The flag keeps them from coming
    // back as whole-pixel bounds and replacing the fractions just stored.
    w->SettingGeometry = true;
    w->setGeometry(Px(X), Px(Y), Px(AWidth), Px(AHeight));
    w->SettingGeometry = false;
  }
  if (moved && FPosition.OnChange) FPosition.OnChange(&FPosition);
  if (resized) {
    // Children are laid out before Resize, so an OnResize handler finds them in their new places.
    RealignChildren();
    Resize();
  }
}

void TControl::KoxNativeGeometryChanged(Single X, Single Y, Single AWidth, Single AHeight) {
  // Ours already when it matches the bounds as the widget got them.
  if (Px(FX) == Px(X) && Px(FY) == Px(Y) && Px(Width()) == Px(AWidth) && Px(Height()) == Px(AHeight)) return;
  // Reached only when the pixels really differ. A width of 100.4 is shown as 100; when Qt reports
  // 100 the rounded values match and the fraction is kept.
  ApplyBounds(X, Y, AWidth, AHeight);
}

void TControl::SetAlign(TAlignLayout Value) {
  if (FAlign == Value) return;
  FAlign = Value;
  if (FParent) FParent->RealignChildren();
}

void TControl::RealignChildren() {
  // Walks a copy, since a child's resize handler may add or move controls and so change FControls.
  // Any alignment other than None gives the child the parent's whole area.
  for (TControl* c : std::vector<TControl*>(FControls)) {
    if (c->FAlign != TAlignLayout::None) c->ApplyBounds(0, 0, Width(), Height());
  }
}

// With a widget, Qt supplies the screen origin. Without one, the offsets up the parent chain are
// added: a child at (10, 5) in a parent at (100, 50) maps its (0, 0) to (110, 55).
TPointF TControl::LocalToScreen(const TPointF& P) const {
  if (TKoxWidget* w = FImpl->Widget) {
    const QPoint o = w->mapToGlobal(QPoint(0, 0));
    return PointF(Single(o.x()) + P.X, Single(o.y()) + P.Y);
  }
  TPointF r = P;
  for (const TControl* c = this; c; c = c->FParent) r.Offset(c->FX, c->FY);
  return r;
}

TPointF TControl::ScreenToLocal(const TPointF& P) const {
  // The mapping is a pure shift, so subtracting the screen position of the local origin reverses
  // it.
  const TPointF o = LocalToScreen(PointF(0, 0));
  return PointF(P.X - o.X, P.Y - o.Y);
}

void TControl::SetVisible(bool Value) {
  RunOnMainThread([this, Value] {
    // Compared inside the queued call, so several requests from another thread are judged in order
    // against the state the previous one left.
    if (FVisible == Value) return;
    FVisible = Value;
    UpdateNativeVisibility();
  });
}

void TControl::UpdateNativeVisibility() {
  TKoxWidget* w = FImpl->Widget;
  if (!w) return;
  // A control outside any window stays hidden rather than becoming one.
  const bool show = FVisible && (FIsForm || w->parentWidget() != nullptr);
  w->setVisible(show);
}

// Changes the widget directly, without the queueing that SetVisible has, so it belongs on the main
// thread. The Kox input handlers test FEnabled as well.
void TControl::SetEnabled(bool Value) {
  if (FEnabled == Value) return;
  FEnabled = Value;
  if (TKoxWidget* w = FImpl->Widget) w->setEnabled(Value);
}

void TControl::SetCanFocus(bool Value) {
  FCanFocus = Value;
  ApplyFocusPolicy();
}

void TControl::SetTabStop(bool Value) {
  FTabStop = Value;
  ApplyFocusPolicy();
}

// StrongFocus takes focus by Tab and by click, ClickFocus by click only. Without CanFocus the tab
// stop setting has no effect.
void TControl::ApplyFocusPolicy() {
  // Qt's Tab and Shift+Tab walk the widgets with tab focus.
  if (TKoxWidget* w = FImpl->Widget)
    w->setFocusPolicy(!FCanFocus ? Qt::NoFocus : FTabStop ? Qt::StrongFocus : Qt::ClickFocus);
}

void TControl::SetTabOrder(Integer Value) {
  FTabOrder = Value;
  if (FParent) FParent->ApplyTabOrder();
}

// Links neighbours pair by pair in ascending order. With orders 2, 0, -1 and 1 the chain is
// second, fourth, first child; a negative order leaves a child out. The stable sort keeps equal
// orders in the sequence the children were added.
void TControl::ApplyTabOrder() {
  std::vector<TControl*> ordered;
  for (TControl* c : FControls)
    if (c->FTabOrder >= 0 && c->FImpl->Widget) ordered.push_back(c);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TControl* A, const TControl* B) { return A->FTabOrder < B->FTabOrder; });
  for (size_t i = 1; i < ordered.size(); ++i)
    QWidget::setTabOrder(ordered[i - 1]->FImpl->Widget, ordered[i]->FImpl->Widget);
}

bool TControl::IsFocused() const {
  TKoxWidget* w = FImpl->Widget;
  return w && w->hasFocus();
}

void TControl::SetFocus() {
  if (TKoxWidget* w = FImpl->Widget) {
    if (FCanFocus) w->setFocus(Qt::OtherFocusReason);
  }
}

void TControl::SetCursor(TCursor Value) {
  FCursor = Value;
  TKoxWidget* w = FImpl->Widget;
  if (!w) return;
  if (Value == crDefault) {
    // Unsetting lets the widget show its parent's cursor, which an explicit arrow would override.
    w->unsetCursor();
  } else {
    w->setCursor(QCursor(CursorShape(Value)));
  }
}

void TControl::SetHint(const std::string& Value) {
  FHint = Value;
  // FHint is kept while hints are off, which lets SetShowHint bring the text back by calling this
  // again.
  if (TKoxWidget* w = FImpl->Widget) w->setToolTip(FShowHint ? KoxQString(Value) : QString());
}

void TControl::SetShowHint(bool Value) {
  FShowHint = Value;
  SetHint(FHint);
}

void TControl::BringToFront() {
  RunOnMainThread([this] {
    if (TKoxWidget* w = FImpl->Widget) w->raise();
  });
}

// Only schedules a paint: Qt merges pending updates and calls paintEvent later, so several setters
// in a row usually cost one paint.
void TControl::Repaint() {
  RunOnMainThread([this] {
    if (TKoxWidget* w = FImpl->Widget) w->update();
  });
}

void TControl::InvalidateRect(const TRectF& ARect) {
  RunOnMainThread([this, ARect] {
    TKoxWidget* w = FImpl->Widget;
    if (!w) return;
    // Whole pixels covering the rectangle.
    const int l = int(std::floor(ARect.Left)), t = int(std::floor(ARect.Top));
    // Edges from 1.2 to 3.1 give a start of 1 and a width of 4 - 1 = 3. Rounding to nearest could
    // leave a partly covered edge pixel stale.
    w->update(QRect(l, t, int(std::ceil(ARect.Right)) - l, int(std::ceil(ARect.Bottom)) - t));
  });
}

TCanvas* TControl::Canvas() const { return FImpl->Canvas.get(); }

std::unique_ptr<TBitmap> TControl::MakeScreenshot() {
  auto bmp = std::make_unique<TBitmap>();
  TKoxWidget* w = FImpl->Widget;
  // Without a widget or with no area the result is an empty bitmap, not null.
  if (!w || w->width() <= 0 || w->height() <= 0) return bmp;
  QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined contents, so pixels that no control paints would otherwise be
  // random.
  img.fill(Qt::transparent);
  w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren | QWidget::DrawWindowBackground);
  bmp->SetSize(img.width(), img.height());
  // Rendering used premultiplied alpha; the bitmap receives straight alpha, where colour is
  // independent of opacity.
  const QImage straight = img.convertToFormat(QImage::Format_ARGB32);
  TBitmapData d;
  if (bmp->Map(TMapAccess::Write, d)) {
    // Copied row by row because the two images may use different row lengths in memory.
    for (int y = 0; y < d.Height; ++y)
      std::memcpy(d.GetScanline(y), straight.constScanLine(y), size_t(d.Width) * 4);
    bmp->Unmap(d);
  }
  return bmp;
}

// ---- events from the widget ----

void TControl::KoxPaint(TCanvas* ACanvas) {
  if (IsDestroying()) return;
  const TRectF r = LocalRect();
  // OnPainting draws beneath the control's own Paint, and OnPaint draws on top of it.
  if (OnPainting) OnPainting(this, ACanvas, r);
  Paint();
  if (OnPaint) OnPaint(this, ACanvas, r);
}

void TControl::KoxMouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y, bool Double) {
  if (!FEnabled) return;
  // Focus moves before MouseDown, so the exit handler of the control that had it runs ahead of
  // this control's mouse handler.
  if (FCanFocus && !IsFocused()) SetFocus();
  if (Button == mbLeft) FPressed = true;
  MouseDown(Button, Shift, X, Y);
  if (Double && Button == mbLeft) DblClick();
}

void TControl::KoxMouseMove(TShiftState Shift, Single X, Single Y) {
  if (!FEnabled) return;
  MouseMove(Shift, X, Y);
}

void TControl::KoxMouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  if (!FEnabled) return;
  // A click needs both press and release here, with the release inside the bounds; Qt sends the
  // release to the pressed widget even when the pointer has left it. This is decided before
  // MouseUp runs, so a handler that resizes the control cannot change the outcome.
  const bool click = Button == mbLeft && FPressed && LocalRect().Contains(PointF(X, Y));
  if (Button == mbLeft) FPressed = false;
  MouseUp(Button, Shift, X, Y);
  if (click) Click();
}

void TControl::KoxMouseWheel(TShiftState Shift, Integer WheelDelta) {
  if (!FEnabled) return;
  bool handled = false;
  MouseWheel(Shift, WheelDelta, handled);
}

void TControl::KoxKeyDown(Word Key, char16_t KeyChar, TShiftState Shift) {
  if (!FEnabled) return;
  // KeyDown may run code that frees this control. The token is held in a local because the members
  // could not be read afterwards.
  const std::weak_ptr<int> alive = FAlive;
  KeyDown(Key, KeyChar, Shift);
  if (Key == 0 || alive.expired()) return;  // taken, or the handler freed the control
  TControl* top = this;
  while (top->FParent) top = top->FParent;
  // Only a tree with a form at its top gets dialog keys; under a plain host widget the key ends
  // here.
  if (top->FIsForm) top->DialogKey(Key, Shift);
}

void TControl::KoxKeyUp(Word Key, char16_t KeyChar, TShiftState Shift) {
  if (!FEnabled) return;
  KeyUp(Key, KeyChar, Shift);
}

void TControl::KoxMouseEnter() {
  // Set before the handler is called, so the handler reads the current state.
  FIsMouseOver = true;
  DoMouseEnter();
}

void TControl::KoxMouseLeave() {
  FIsMouseOver = false;
  DoMouseLeave();
}

void TControl::KoxFocusIn() {
  DoEnter();
  DoActivate();
}

void TControl::KoxFocusOut() {
  DoExit();
  DoDeactivate();
}

void TControl::KoxNativeWidgetDestroyed() {
  // The host deleted the widget (or its parent): the control lives on
  // without a window and paints no more.
  FImpl->Widget = nullptr;
  FImpl->Embedded = false;
}

// ---- default handlers: raise the events ----

void TControl::MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  // Events are raised by these base handlers, so an override has to call the inherited method, as
  // TEdit does, or the event is lost.
  if (OnMouseDown) OnMouseDown(this, Button, Shift, X, Y);
}

void TControl::MouseMove(TShiftState Shift, Single X, Single Y) {
  if (OnMouseMove) OnMouseMove(this, Shift, X, Y);
}

void TControl::MouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  if (OnMouseUp) OnMouseUp(this, Button, Shift, X, Y);
}

void TControl::MouseWheel(TShiftState Shift, Integer WheelDelta, bool& Handled) {
  if (OnMouseWheel) OnMouseWheel(this, Shift, WheelDelta, Handled);
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

void TControl::DblClick() {
  if (OnDblClick) OnDblClick(this);
}

void TControl::KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  if (OnKeyDown) OnKeyDown(this, Key, KeyChar, Shift);
}

void TControl::KeyUp(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  if (OnKeyUp) OnKeyUp(this, Key, KeyChar, Shift);
}

void TControl::DoMouseEnter() {
  if (OnMouseEnter) OnMouseEnter(this);
}

void TControl::DoMouseLeave() {
  if (OnMouseLeave) OnMouseLeave(this);
}

void TControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TControl::DoExit() {
  if (OnExit) OnExit(this);
}

void TControl::Resize() {
  if (OnResize) OnResize(this);
}

// ---- host embedding ----

QWidget* KoxNativeWidget(TControl* Control) { return Control ? Control->Handle()->Widget.data() : nullptr; }

void KoxEmbedControl(TControl* Control, QWidget* Host) {
  if (!Control) return;
  TKoxWidget* w = Control->Handle()->Widget;
  if (!w) return;
  // Leaves the control tree first, so the control has either a parent control or a host, not both.
  Control->SetParent(nullptr);
  w->setParent(Host);
  // Must follow SetParent, which resets the flag. IsPlaced relies on it, since an embedded control
  // has no form above it.
  Control->Handle()->Embedded = Host != nullptr;
  const TRectF b = Control->BoundsRect();
  // Changing the Qt parent moved the widget, so the control's stored bounds are applied again
  // without being reported back as a change.
  w->SettingGeometry = true;
  w->setGeometry(Px(b.Left), Px(b.Top), Px(b.Width()), Px(b.Height()));
  w->SettingGeometry = false;
  // With a null host the widget stays hidden, as showing it without a parent would open it as a
  // window of its own.
  w->setVisible(Host && Control->Visible());
}

}  // namespace kelvora
