// UI framework stand-in, Qt side: forms as top-level widgets, the
// application object over QApplication, the screen over QScreen, and the
// hook that lets Qt's event loop run the calls queued for the main thread.
// Main thread only, except the wake hook and TApplication::Terminate.
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fmx/Forms.h"
#include "fmx/qt/ControlsQt.h"
#include "fmx/qt/FmxQt.h"
#include "fmx/qt/GraphicsQt.h"
#include "gdi/Gdi.h"
#include "rtl/Thread.h"

namespace kelvora {

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

namespace {

// Set while a drain is posted and has not run yet, so a burst of queued
// calls posts one event. The drain clears it before it runs the queue, so a
// call queued meanwhile either is run by that drain or posts a new one: no
// wake-up is lost and no timer is needed to pick one up.
std::atomic<bool> gWakePosted{false};
QPointer<QCoreApplication> gHookedApp;  // main thread only

// The drain is a plain event, freed by Qt once delivered.
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::User + 0x4b0);

// Qt hands posted events over under locks of its own that the thread
// sanitizer cannot see; these tell it about that hand-over.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOX_TSAN_HANDOVER 1
#endif
#endif
#ifdef KOX_TSAN_HANDOVER
extern "C" void __tsan_acquire(void* Addr);
extern "C" void __tsan_release(void* Addr);
char gDrainHandover;
void DrainPosted() { __tsan_release(&gDrainHandover); }
void DrainArrived() { __tsan_acquire(&gDrainHandover); }
#else
void DrainPosted() {}
void DrainArrived() {}
#endif

// Lives on the main thread and runs the queued calls when the drain arrives.
class TKoxDrainReceiver : public QObject {
public:
  bool event(QEvent* e) override {
    DrainArrived();
    if (e->type() != kDrainEvent) return QObject::event(e);
    gWakePosted = false;
    CheckSynchronize(0);
    return true;
  }
};
// Made once on the main thread and kept for the life of the process, so a
// worker never posts to an object that has gone.
std::atomic<QObject*> gDrainReceiver{nullptr};

// Any thread: asks the main thread's event loop to run the queued calls.
void WakeMainThread() {
  QObject* receiver = gDrainReceiver.load(std::memory_order_acquire);
  // No event loop yet: a pump or the hooks' installation drains the queue.
  if (!receiver || !QCoreApplication::instance()) return;
  if (gWakePosted.exchange(true)) return;
  auto* drain = new QEvent(kDrainEvent);
  DrainPosted();
  QCoreApplication::postEvent(receiver, drain);
}

void InstallHooks(QCoreApplication* app) {
  if (gHookedApp == app || !TThread::IsMainThread() || app->thread() != QThread::currentThread()) return;
  gHookedApp = app;
  if (!gDrainReceiver.load()) gDrainReceiver.store(new TKoxDrainReceiver, std::memory_order_release);
  // Calls queued before there was an application (their wakes found none),
  // or a drain posted to an application that has gone.
  gWakePosted = false;
  WakeMainThread();
}

// Runs when the host makes its application object (or at once when it already
// has one), so Qt's event loop drains the queue even in a program that makes
// no Kelvora control and never calls Application->Initialize().
std::atomic<bool> gHookOnNewApplication{false};
void HookNewApplication() {
  if (!gHookOnNewApplication.load()) return;
  if (QCoreApplication* app = QCoreApplication::instance()) InstallHooks(app);
}

}  // namespace

bool KoxDrawOffScreenWithoutDisplay(int Argc, char** Argv) {
  // Set but empty is the same as unset, for Qt as for X.
  const auto named = [](const char* Variable) {
    const char* v = std::getenv(Variable);
    return v && *v ? v : nullptr;
  };
  if (named("QT_QPA_PLATFORM") || named("WAYLAND_DISPLAY")) return false;
  const char* display = named("DISPLAY");
  for (int i = 1; i < Argc; ++i) {
    const char* a = Argv[i];
    if (std::strcmp(a, "-platform") == 0 || std::strcmp(a, "--platform") == 0) return false;
    if ((std::strcmp(a, "-display") == 0 || std::strcmp(a, "--display") == 0) && i + 1 < Argc)
      display = Argv[i + 1];
  }
  // Qt's X platform aborts on a display that refuses it and hangs on one that
  // never answers: check it first, with a bound.
  if (display && GdiDisplayAvailable(display)) return false;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}

QApplication* KoxEnsureGuiApplication() {
  if (QCoreApplication* existing = QCoreApplication::instance()) {
    InstallHooks(existing);
    return qobject_cast<QApplication*>(existing);
  }
  if (!TThread::IsMainThread()) return nullptr;
  (void)KoxDrawOffScreenWithoutDisplay();
  static int argc = 1;
  static char arg0[] = "kelvora";
  static char* argv[] = {arg0, nullptr};
  // Kept for the life of the process: Qt's globals must outlive it.
  auto* app = new QApplication(argc, argv);
  // Closing the main form ends the application, not closing the last window.
  app->setQuitOnLastWindowClosed(false);
  InstallHooks(app);
  return app;
}

// ---- TForm ----

TForm::TForm(TComponent* AOwner) : TControl(AOwner, TAsForm{}) {
  SetBounds(0, 0, 640, 480);
  if (Application && AOwner != Application) Application->FreeNotification(this);
}

TForm::~TForm() = default;

void TForm::BeforeDestruction() {
  if (QEventLoop* loop = Handle()->ModalLoop) loop->quit();
  TControl::BeforeDestruction();
}

void TForm::SetCaption(const std::string& Value) {
  FCaption = Value;
  if (QWidget* w = Handle()->Widget) w->setWindowTitle(KoxQString(Value));
}

void TForm::SetBorderStyle(TFormBorderStyle Value) {
  if (FBorderStyle == Value) return;
  FBorderStyle = Value;
  ApplyWindowFlags();
}

void TForm::SetFormStyle(TFormStyle Value) {
  if (FFormStyle == Value) return;
  FFormStyle = Value;
  ApplyWindowFlags();
}

void TForm::ApplyWindowFlags() {
  QWidget* w = Handle()->Widget;
  if (!w) return;
  Qt::WindowFlags f = Qt::Window;
  switch (FBorderStyle) {
    case TFormBorderStyle::None:
      f |= Qt::FramelessWindowHint;
      break;
    case TFormBorderStyle::ToolWindow:
    case TFormBorderStyle::SizeToolWin:
      f = Qt::Tool;
      break;
    default:
      break;
  }
  if (FFormStyle == TFormStyle::StayOnTop) f |= Qt::WindowStaysOnTopHint;
  if (FFormStyle == TFormStyle::Popup) f = Qt::Popup;
  const bool visible = w->isVisible();
  w->setWindowFlags(f);  // hides the window
  if (FBorderStyle == TFormBorderStyle::Single || FBorderStyle == TFormBorderStyle::ToolWindow) {
    w->setFixedSize(w->size());
  } else {
    w->setMinimumSize(0, 0);
    w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  if (visible) w->show();
}

TWindowState TForm::WindowState() const {
  QWidget* w = Handle()->Widget;
  if (!w) return wsNormal;
  const Qt::WindowStates s = w->windowState();
  if (s.testFlag(Qt::WindowMinimized)) return wsMinimized;
  if (s.testFlag(Qt::WindowMaximized)) return wsMaximized;
  return wsNormal;
}

void TForm::SetWindowState(TWindowState Value) {
  QWidget* w = Handle()->Widget;
  if (!w) return;
  Qt::WindowStates s = w->windowState() & Qt::WindowFullScreen;
  if (Value == wsMinimized) s |= Qt::WindowMinimized;
  if (Value == wsMaximized) s |= Qt::WindowMaximized;
  w->setWindowState(s);
}

void TForm::SetFullScreen(bool Value) {
  FFullScreen = Value;
  QWidget* w = Handle()->Widget;
  if (!w) return;
  w->setWindowState(Value ? (w->windowState() | Qt::WindowFullScreen)
                          : (w->windowState() & ~Qt::WindowFullScreen));
}

void TForm::PlaceOnShow() {
  QWidget* w = Handle()->Widget;
  if (!w) return;
  QRect area;
  switch (FFormPosition) {
    case TFormPosition::ScreenCenter:
    case TFormPosition::DesktopCenter:
      if (QScreen* s = QGuiApplication::primaryScreen()) area = s->availableGeometry();
      break;
    case TFormPosition::MainFormCenter:
    case TFormPosition::OwnerFormCenter: {
      TForm* other =
          FFormPosition == TFormPosition::OwnerFormCenter ? dynamic_cast<TForm*>(Owner()) : nullptr;
      if (!other && Application) other = Application->MainForm();
      if (other && other != this && other->Handle()->Widget) area = other->Handle()->Widget->geometry();
      break;
    }
    default:
      break;
  }
  if (area.isValid()) {
    SetBounds(Single(area.x() + (area.width() - ClientWidth()) / 2),
              Single(area.y() + (area.height() - ClientHeight()) / 2), Width(), Height());
  }
}

void TForm::Show() {
  if (!FShownOnce) {
    FShownOnce = true;
    PlaceOnShow();
  }
  const bool wasVisible = Visible();
  SetVisible(true);
  Activate();
  if (!wasVisible && OnShow) OnShow(this);
}

void TForm::Hide() {
  const bool wasVisible = Visible();
  SetVisible(false);
  if (wasVisible && OnHide) OnHide(this);
}

bool TForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

void TForm::DoClose(TCloseAction& Action) {
  if (OnClose) OnClose(this, Action);
}

bool TForm::DoCloseSteps() {
  if (FModalDepth > 0) {
    // ShowModal asks OnCloseQuery and hides when its loop ends. A request
    // that comes while an earlier result still waits for the loop (both ran
    // in one pass of the event loop) is counted, so it gets its own
    // OnCloseQuery instead of being lost in the first.
    if (FModalResult == mrNone) {
      SetModalResult(mrCancel);
    } else {
      ++FModalCloseRequests;
      if (QEventLoop* loop = Handle()->ModalLoop) loop->quit();
    }
    return true;
  }
  if (FClosing) return false;
  FClosing = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FClosing};
  if (!CloseQuery()) return false;
  TCloseAction action = caHide;
  DoClose(action);
  if (action == caNone) return false;
  if (Application && Application->MainForm() == this) {
    Hide();
    Application->Terminate();
    return true;
  }
  switch (action) {
    case caMinimize:
      SetWindowState(wsMinimized);
      break;
    case caFree:
      Hide();
      Release();
      break;
    default:
      Hide();
      break;
  }
  return true;
}

void TForm::Close() { DoCloseSteps(); }

bool TForm::KoxCloseRequested() { return DoCloseSteps(); }

void TForm::SetModalResult(TModalResult Value) {
  FModalResult = Value;
  if (Value != mrNone) {
    if (QEventLoop* loop = Handle()->ModalLoop) loop->quit();
  }
}

TModalResult TForm::ShowModal() {
  QWidget* w = Handle()->Widget;
  if (!w) return mrCancel;
  FModalResult = mrNone;
  const int outerCloseRequests = FModalCloseRequests;
  FModalCloseRequests = 0;
  ++FModalDepth;
  w->setWindowModality(Qt::ApplicationModal);
  Show();
  QEventLoop loop;
  QPointer<QEventLoop> outer = Handle()->ModalLoop;
  Handle()->ModalLoop = &loop;
  // A result set before the loop runs (by a call that Show let run) is seen
  // here rather than by a quit the loop would never get.
  for (;;) {
    if (FModalResult == mrNone) loop.exec();
    if (IsDestroying() || (Application && Application->Terminated())) break;
    if (FModalResult == mrNone) continue;  // a stray quit
    if (CloseQuery()) break;
    FModalResult = mrNone;
    if (FModalCloseRequests > 0) {
      --FModalCloseRequests;
      FModalResult = mrCancel;
    }
  }
  FModalCloseRequests = outerCloseRequests;
  Handle()->ModalLoop = outer;
  --FModalDepth;
  if (IsDestroying()) return FModalResult == mrNone ? mrCancel : FModalResult;
  if (FModalResult == mrNone) FModalResult = mrCancel;
  TCloseAction action = caHide;
  DoClose(action);
  Hide();
  if (QWidget* ww = Handle()->Widget) ww->setWindowModality(Qt::NonModal);
  const TModalResult result = FModalResult;
  if (action == caFree) Release();
  return result;
}

bool TForm::Active() const {
  QWidget* w = Handle()->Widget;
  return w && w->isActiveWindow();
}

void TForm::Activate() {
  if (QWidget* w = Handle()->Widget) {
    // The offscreen platform has no stacking order to change.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) w->raise();
    w->activateWindow();
  }
}

void TForm::Release() {
  // Queued even on the main thread: the form may be inside its own handler.
  QueueOnMainThread([this] { Free(); });
}

void TForm::KoxActivationChanged(bool IsActive) {
  if (IsActive) {
    if (OnActivate) OnActivate(this);
  } else if (OnDeactivate) {
    OnDeactivate(this);
  }
}

void TForm::Paint() {
  if (FFill.Kind() == TBrushKind::None) return;
  Canvas()->FillRect(LocalRect(), 0, 0, AllCorners, 1, &FFill);
}

// ---- TApplication ----

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}
TApplication::~TApplication() = default;

void TApplication::Initialize() { KoxEnsureGuiApplication(); }

void TApplication::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == FMainForm) FMainForm = nullptr;
}

void TApplication::Run() {
  QApplication* app = KoxEnsureGuiApplication();
  if (!app || Terminated()) return;
  if (FMainForm) FMainForm->Show();
  CheckSynchronize(0);
  while (!Terminated()) {
    app->exec();
    // exec also ends when a host or Qt itself quits; only Terminate ends Run.
    if (!Terminated() && !QCoreApplication::instance()) break;
  }
}

void TApplication::ProcessMessages() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents);
  CheckSynchronize(0);
}

void TApplication::HandleMessage() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  CheckSynchronize(0);
}

void TApplication::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
}

// ---- TScreen ----

TScreen::TScreen(TComponent* AOwner) : TComponent(AOwner) {}
TScreen::~TScreen() = default;

namespace {
QList<QScreen*> Screens() {
  if (!KoxEnsureGuiApplication()) return {};
  return QGuiApplication::screens();
}
TRect ToRect(const QRect& r) { return TRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height()); }
}  // namespace

TSizeF TScreen::Size() const {
  if (!KoxEnsureGuiApplication()) return {};
  QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return {};
  return TSizeF(Single(s->geometry().width()), Single(s->geometry().height()));
}

int TScreen::DisplayCount() const { return int(Screens().size()); }

TDisplay TScreen::Displays(int Index) const {
  const QList<QScreen*> list = Screens();
  if (Index < 0 || Index >= list.size())
    throw EListError("Display index out of bounds (" + std::to_string(Index) + ")");
  QScreen* s = list.at(Index);
  TDisplay d;
  d.Index = Index;
  d.Primary = s == QGuiApplication::primaryScreen();
  d.Bounds = ToRect(s->geometry());
  d.WorkArea = ToRect(s->availableGeometry());
  return d;
}

TRectF TScreen::DesktopRect() const {
  QRect all;
  for (QScreen* s : Screens()) all = all.united(s->geometry());
  return TRectF(ToRect(all));
}

TStringList* TScreen::Fonts() {
  if (!FFonts) {
    FFonts = std::make_unique<TStringList>();
    if (KoxEnsureGuiApplication()) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
      QStringList families = QFontDatabase::families();
#else
      QStringList families = QFontDatabase().families();
#endif
      families.sort(Qt::CaseInsensitive);
      families.removeDuplicates();
      for (const QString& f : families) FFonts->Add(KoxStdString(f));
    }
  }
  return FFonts.get();
}

TForm* TScreen::ActiveForm() const {
  auto* w = dynamic_cast<TKoxWidget*>(QApplication::activeWindow());
  return w ? dynamic_cast<TForm*>(w->Control()) : nullptr;
}

// ---- package start-up ----

void KoxFmxStartup() {
  if (!Application) Application = new TApplication(nullptr);
  if (!Screen) Screen = new TScreen(nullptr);
  SetWakeMainThread(WakeMainThread);
  // Qt keeps its start-up routines for the life of the process and has no
  // way to remove one; the flag makes it do nothing once the package stopped.
  static bool added = false;
  gHookOnNewApplication = true;
  if (!std::exchange(added, true)) qAddPreRoutine(HookNewApplication);
}

void KoxFmxShutdown() {
  gHookOnNewApplication = false;
  SetWakeMainThread(nullptr);
  FreeAndNil(Screen);
  FreeAndNil(Application);
}

}  // namespace kelvora
