// Controls, forms and the application loop of the UI framework layer, under
// Qt's offscreen platform: input reaches the handlers with Windows key codes,
// worker threads' bounds and repaints land on the main thread, and the event
// loop runs the calls queued for the main thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fmx/Forms.h"
#include "fmx/StdCtrls.h"
#include "fmx/qt/FmxQt.h"
#include "rtl/Thread.h"
#include "support/app.h"

namespace kelvora {
namespace {

// Handles events and queued calls until Cond holds or Bound passes.
bool PumpEvents(const std::function<bool()>& Cond,
                std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
  // The deadline is fixed once on the steady clock, so time spent inside event handlers counts
  // against Bound and a change of the system time does not move it.
  const auto deadline = std::chrono::steady_clock::now() + Bound;
  while (!Cond()) {
    // Cond is asked once more at the deadline, so a condition that became true just after the loop
    // tested it still counts as met instead of being reported as a timeout.
    if (std::chrono::steady_clock::now() >= deadline) return Cond();
    // Qt events and calls queued for the main thread are both served on a pass, so Cond may wait
    // for either kind of work. This has to run on the main thread, since the handlers run right
    // here.
    Application->ProcessMessages();
    CheckSynchronize(5);
  }
  return true;
}

class FmxControls : public testing::Test {
protected:
  void SetUp() override {
    // Comes before anything that makes a widget, since Qt cannot create one until a QApplication
    // exists. SetUp runs again for each test of the fixture, so both calls are repeated within one
    // process.
    test::EnsureApplication();
    Application->Initialize();
  }
};

// Fills itself with one colour and counts its paints.
class TSwatch : public TControl {
public:
  using TControl::TControl;
  TAlphaColor Color = TAlphaColors::Red;
  // Atomic, so the count itself has no data race should a paint run on a wrong thread. PaintThread
  // below is a plain field: a test reads it after it has seen this count rise.
  std::atomic<int> Paints{0};
  // Holds the thread of the latest paint; an earlier value is overwritten.
  std::thread::id PaintThread;

protected:
  void Paint() override {
    ++Paints;
    PaintThread = std::this_thread::get_id();
    Canvas()->Fill()->SetColor(Color);
    Canvas()->FillRect(LocalRect(), 1);
  }
};

// The keypad modifier selects a different code for the same Qt key: 5 with it gives 96 + 5 = 101,
// while 9 without it gives 48 + 9 = 57. Backtab shares code 9 with Tab, so a handler can tell them
// apart only by the shift state.
TEST_F(FmxControls, KeyCodesFollowWindowsVirtualKeys) {
  struct Case {
    int QtKey;
    Qt::KeyboardModifiers Mods;
    // Windows codes name the key and not the character, so an exclamation mark expects 49, the
    // code of the 1 key. A key without a Windows counterpart expects 0.
    Word Vk;
  } cases[] = {
      {Qt::Key_Space, {}, 32},
      {Qt::Key_Left, {}, 37},
      {Qt::Key_Up, {}, 38},
      {Qt::Key_Right, {}, 39},
      {Qt::Key_Down, {}, 40},
      {Qt::Key_Escape, {}, 27},
      {Qt::Key_Home, {}, 36},
      {Qt::Key_End, {}, 35},
      {Qt::Key_Return, {}, 13},
      {Qt::Key_Enter, Qt::KeypadModifier, 13},
      {Qt::Key_Tab, {}, 9},
      {Qt::Key_Backtab, {}, 9},
      {Qt::Key_Backspace, {}, 8},
      {Qt::Key_Delete, {}, 46},
      {Qt::Key_Insert, {}, 45},
      {Qt::Key_PageUp, {}, 33},
      {Qt::Key_PageDown, {}, 34},
      {Qt::Key_A, {}, 65},
      {Qt::Key_Z, {}, 90},
      {Qt::Key_0, {}, 48},
      {Qt::Key_9, {}, 57},
      {Qt::Key_F1, {}, 112},
      {Qt::Key_F12, {}, 123},
      {Qt::Key_Shift, {}, 16},
      {Qt::Key_Control, {}, 17},
      {Qt::Key_Alt, {}, 18},
      {Qt::Key_5, Qt::KeypadModifier, 101},
      {Qt::Key_Plus, Qt::KeypadModifier, 107},
      {Qt::Key_Exclam, {}, 49},
      {Qt::Key_Minus, {}, 189},
      {Qt::Key_Period, {}, 190},
      {Qt::Key_unknown, {}, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(KoxVirtualKeyFromQt(k.QtKey, k.Mods), k.Vk) << std::hex << k.QtKey;
}

// The events go straight to the native widget with sendEvent, which returns after delivery. The
// handlers have therefore run by the next line, and neither a visible form nor pumping is needed.
TEST_F(FmxControls, KeyAndMouseEventsReachTheHandlers) {
  TForm form(nullptr);
  auto* c = new TControl(&form);
  c->SetParent(&form);
  c->SetBounds(10, 10, 100, 50);
  Word key = 0;
  char16_t keyChar = 0;
  TShiftState keyShift;
  c->OnKeyDown = [&](TObject*, Word& k, char16_t& ch, TShiftState s) {
    key = k;
    keyChar = ch;
    keyShift = s;
  };
  QWidget* w = KoxNativeWidget(c);
  ASSERT_NE(w, nullptr);
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::ShiftModifier, " ");
  QApplication::sendEvent(w, &space);
  EXPECT_EQ(key, vkSpace);
  EXPECT_EQ(keyChar, u' ');
  EXPECT_TRUE(keyShift.Contains(ssShift));
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, "\x1b");
  QApplication::sendEvent(w, &esc);
  EXPECT_EQ(key, vkEscape);
  EXPECT_EQ(keyChar, 0);  // control characters carry no KeyChar

  std::vector<std::string> seen;
  TShiftState downShift;
  // Starts at a position that no event below uses, so a handler that was not called cannot pass
  // for one that received the right coordinates.
  Single downX = -1, downY = -1;
  c->OnMouseDown = [&](TObject*, TMouseButton b, TShiftState s, Single x, Single y) {
    seen.push_back(b == mbLeft ? "down-left" : "down-other");
    downShift = s;
    downX = x;
    downY = y;
  };
  c->OnMouseUp = [&](TObject*, TMouseButton, TShiftState, Single, Single) { seen.push_back("up"); };
  c->OnClick = [&](TObject*) { seen.push_back("click"); };
  c->OnDblClick = [&](TObject*) { seen.push_back("dblclick"); };
  int wheel = 0;
  c->OnMouseWheel = [&](TObject*, TShiftState, Integer d, bool&) { wheel += d; };

  // Fractions that a float holds exactly: rounding to whole pixels on the way to the handler would
  // show, while the conversion to Single loses nothing.
  const QPointF at(12.5, 7.25);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::ControlModifier);
  QApplication::sendEvent(w, &press);
  EXPECT_FLOAT_EQ(downX, 12.5f);
  EXPECT_FLOAT_EQ(downY, 7.25f);
  EXPECT_TRUE(downShift.Contains(ssLeft));
  EXPECT_TRUE(downShift.Contains(ssCtrl));
  // The button that caused the event is still the left one, but the set of held buttons is already
  // empty, as Qt reports it on a release.
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &release);
  // Qt sends a double-click event in place of the second press, so this one event has to produce
  // both the down and the dblclick notification.
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(w, &dbl);
  EXPECT_TRUE(downShift.Contains(ssDouble));
  // Released outside the control: no click.
  const QPointF outside(150, 7);
  // x = 150 lies beyond the control's width of 100. Qt keeps sending mouse events to the widget
  // that took the press, so a control does get releases from outside its bounds.
  QMouseEvent away(QEvent::MouseButtonRelease, outside, w->mapToGlobal(outside), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(w, &away);
  // The first three entries are the plain click, with the click after the up. The double click
  // adds its down before dblclick, and the release outside adds an up without a click.
  EXPECT_EQ(seen, (std::vector<std::string>{"down-left", "up", "click", "down-left", "dblclick", "up"}));

  // Qt counts the wheel angle in eighths of a degree, so a 15 degree notch is 120. Windows uses
  // the same 120 for a notch, and the value is expected to arrive unscaled.
  QWheelEvent wheelEvent(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &wheelEvent);
  EXPECT_EQ(wheel, 120);

  // A disabled control hears nothing.
  c->SetEnabled(false);
  // Cleared first, because it still holds the Escape code from above and would hide whether the
  // handler ran.
  key = 0;
  QApplication::sendEvent(w, &space);
  EXPECT_EQ(key, 0);
}

// Presses a key where Qt has put the keyboard focus, as the platform does.
void PressKey(int QtKey, Qt::KeyboardModifiers Mods = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget();
  // A fatal assertion leaves this helper and not the calling test. After a failure here the test
  // goes on, and its next checks fail as well because no key was sent.
  ASSERT_NE(target, nullptr);
  QKeyEvent down(QEvent::KeyPress, QtKey, Mods);
  QApplication::sendEvent(target, &down);
}

TEST_F(FmxControls, TabFollowsTabOrderAndDialogKeysReachTheButtons) {
  TForm form(nullptr);
  form.SetBounds(0, 0, 300, 200);
  // Made in one order, tabbed in another; a focusable control that is no tab
  // stop and one without a tab order (after the ordered ones) too.
  auto* a = new TEdit(&form);
  auto* b = new TEdit(&form);
  auto* c = new TEdit(&form);
  auto* clickOnly = new TEdit(&form);
  auto* ok = new TButton(&form);
  auto* cancel = new TButton(&form);
  int y = 0;
  // Stacks the controls in steps of 25 with a height of 20, so they do not overlap; the sixth one
  // ends at 145, inside the form's 200.
  for (TControl* ctl : std::initializer_list<TControl*>{a, b, c, clickOnly, ok, cancel}) {
    ctl->SetParent(&form);
    ctl->SetBounds(0, Single(y), 100, 20);
    y += 25;
  }
  clickOnly->SetTabStop(false);
  a->SetTabOrder(2);
  b->SetTabOrder(0);
  c->SetTabOrder(1);
  ok->SetModalResult(mrOk);
  ok->SetDefault(true);
  cancel->SetModalResult(mrCancel);
  cancel->SetCancel(true);
  form.Show();
  // Keyboard focus belongs to an active window, and activation arrives as an event. Without this
  // wait PressKey could find no focus widget.
  ASSERT_TRUE(PumpEvents([&] { return form.Active() && QApplication::focusWidget() != nullptr; }));
  b->SetFocus();
  ASSERT_TRUE(b->IsFocused());
  std::vector<TControl*> seen;
  // Returns null when none of the six has the focus, which then appears as a mismatch in the
  // recorded sequence.
  const auto focused = [&]() -> TControl* {
    for (TControl* ctl : std::initializer_list<TControl*>{a, b, c, clickOnly, ok, cancel})
      if (ctl->IsFocused()) return ctl;
    return nullptr;
  };
  for (int i = 0; i < 5; ++i) {
    PressKey(Qt::Key_Tab);
    seen.push_back(focused());
  }
  // The tab orders give b (0), c (1), a (2), followed by ok and cancel in the order they were
  // made. Starting from b, five presses go once round and return to b, and clickOnly is passed
  // over.
  EXPECT_EQ(seen, (std::vector<TControl*>{c, a, ok, cancel, b}));
  // Qt delivers Shift+Tab as its own key, Backtab. From b, the first stop, it has to wrap
  // backwards to the last one.
  PressKey(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), cancel);

  // Return in an edit clicks the default button, Escape the cancel button.
  c->SetFocus();
  PressKey(Qt::Key_Return);
  EXPECT_EQ(form.ModalResult(), mrOk);
  PressKey(Qt::Key_Escape);
  EXPECT_EQ(form.ModalResult(), mrCancel);
  // A control that takes the key itself keeps it from the buttons.
  form.SetModalResult(mrNone);
  // Key is passed by reference, and setting it to 0 marks it as handled. That is what stops the
  // default button from seeing Return.
  c->OnKeyDown = [](TObject*, Word& Key, char16_t&, TShiftState) {
    if (Key == vkReturn) Key = 0;
  };
  PressKey(Qt::Key_Return);
  EXPECT_EQ(form.ModalResult(), mrNone);
  // Removed so that the next Return can be stopped only by the disabled button and not by this
  // handler.
  c->OnKeyDown = nullptr;
  // A disabled default button is not clicked.
  ok->SetEnabled(false);
  PressKey(Qt::Key_Return);
  EXPECT_EQ(form.ModalResult(), mrNone);
  form.Hide();
}

TEST_F(FmxControls, BoundsFromAWorkerLandOnTheMainThreadAfterPumping) {
  TForm form(nullptr);
  auto* c = new TSwatch(&form);
  c->SetParent(&form);
  c->SetBounds(0, 0, 10, 10);
  std::thread::id resizeThread;
  int resizes = 0;
  c->OnResize = [&](TObject*) {
    ++resizes;
    resizeThread = std::this_thread::get_id();
  };
  std::thread worker([&] {
    c->SetBounds(5, 6, 70, 40);
    c->Position()->SetX(8);
    c->SetVisible(false);
  });
  worker.join();
  // Nothing ran on the worker, and nothing has run yet.
  EXPECT_EQ(c->BoundsRect(), RectF(0, 0, 10, 10));
  EXPECT_TRUE(c->Visible());
  EXPECT_EQ(resizes, 0);
  // SetVisible was the worker's last call, so the control turning invisible marks that the two
  // changes queued before it have been applied too.
  ASSERT_TRUE(PumpEvents([&] { return !c->Visible(); }));
  // SetBounds(5, 6, 70, 40) gives the edges 5, 6, 75, 46, and SetX(8) then moves the left edge to
  // 8 and the right one to 78 with the width kept.
  EXPECT_EQ(c->BoundsRect(), RectF(8, 6, 78, 46));
  // Only the change from 10x10 to 70x40 counts as a resize; the move by SetX must not add a second
  // one.
  EXPECT_EQ(resizes, 1);
  EXPECT_EQ(resizeThread, std::this_thread::get_id());
  EXPECT_EQ(KoxNativeWidget(c)->geometry(), QRect(8, 6, 70, 40));
  EXPECT_FALSE(KoxNativeWidget(c)->isVisible());
}

TEST_F(FmxControls, RepaintFromAWorkerPaintsOnTheMainThread) {
  TForm form(nullptr);
  form.SetBounds(0, 0, 100, 100);
  auto* c = new TSwatch(&form);
  c->SetParent(&form);
  c->SetBounds(10, 10, 50, 50);
  form.Show();
  // The first paint is awaited before counting, so that it cannot be taken for the one the worker
  // asks for.
  ASSERT_TRUE(PumpEvents([&] { return c->Paints > 0; }));
  const int before = c->Paints;
  std::thread worker([&] { c->Repaint(); });
  worker.join();
  ASSERT_TRUE(PumpEvents([&] { return c->Paints > before; }));
  EXPECT_EQ(c->PaintThread, std::this_thread::get_id());
  form.Hide();
}

TEST_F(FmxControls, CallsQueuedForAFreedControlAreDropped) {
  auto* c = new TSwatch(nullptr);
  std::thread worker([&] {
    c->SetBounds(1, 2, 3, 4);
    c->Repaint();
  });
  worker.join();
  // Freed before any pumping, so both of the worker's calls are still queued for this control when
  // it goes away.
  c->Free();
  CheckSynchronize(0);  // would touch freed memory under the sanitizer if not dropped
  SUCCEED();
}

TEST_F(FmxControls, ControlsPaintIntoTheirFormsScreenshot) {
  TForm form(nullptr);
  form.SetClientWidth(80);
  form.SetClientHeight(60);
  form.Fill()->SetColor(TAlphaColors::White);
  auto* c = new TSwatch(&form);
  c->Color = TAlphaColors::Blue;
  c->SetParent(&form);
  c->SetBounds(20, 10, 30, 20);
  // The form has not been shown, so the screenshot has to come from painting on request and not
  // from a window's contents.
  auto shot = form.MakeScreenshot();
  ASSERT_EQ(shot->Width(), 80);
  ASSERT_EQ(shot->Height(), 60);
  TBitmapData d;
  ASSERT_TRUE(shot->Map(TMapAccess::Read, d));
  EXPECT_EQ(d.GetPixel(25, 15), TAlphaColors::Blue);
  // The swatch starts at (20, 10) and measures 30x20, so it covers columns 20 to 49 and rows 10 to
  // 29. This is its last pixel, and (50, 30) is the first one diagonally beyond it.
  EXPECT_EQ(d.GetPixel(49, 29), TAlphaColors::Blue);
  EXPECT_EQ(d.GetPixel(50, 30), TAlphaColors::White);
  EXPECT_EQ(d.GetPixel(5, 5), TAlphaColors::White);
  shot->Unmap(d);
  // The canvas is open only while painting.
  EXPECT_EQ(c->Canvas()->BeginSceneCount(), 0);
  EXPECT_FALSE(c->Canvas()->BeginScene());
}

TEST_F(FmxControls, ParentsAlignAndFreeTheirChildren) {
  TForm form(nullptr);
  form.SetBounds(0, 0, 200, 100);
  auto* panel = new TControl(nullptr);
  auto* child = new TControl(nullptr);
  EXPECT_FALSE(child->IsPlaced());
  child->SetParent(panel);
  EXPECT_FALSE(child->IsPlaced());
  panel->SetParent(&form);
  EXPECT_TRUE(child->IsPlaced());
  EXPECT_EQ(child->Root(), &form);
  // The child already sits inside the panel, so this would close a loop of parents; it has to be
  // refused with the tree left as it was.
  EXPECT_THROW(panel->SetParent(child), Exception);

  panel->SetAlign(TAlignLayout::Client);
  EXPECT_EQ(panel->BoundsRect(), RectF(0, 0, 200, 100));
  form.SetSize(300, 150);
  EXPECT_EQ(panel->BoundsRect(), RectF(0, 0, 300, 150));

  // A child's destruction reaches an observer through free notification.
  struct TWatcher : TComponent {
    using TComponent::TComponent;
    int Removed = 0;
    void Notification(TComponent* c, TOperation op) override {
      TComponent::Notification(c, op);
      if (op == opRemove) ++Removed;
    }
  } watcher(nullptr);
  watcher.FreeNotification(child);
  // Frees the child along with the panel although neither has an owner. Both pointers are dangling
  // from here on, so the checks below ask the watcher and the form instead.
  panel->Free();
  EXPECT_EQ(watcher.Removed, 1);
  EXPECT_EQ(form.ControlsCount(), 0);
}

TEST_F(FmxControls, HostApplicationsEmbedControls) {
  auto* host = new QWidget;
  host->resize(100, 100);
  auto* c = new TSwatch(nullptr);
  c->SetBounds(0, 0, 40, 40);
  KoxEmbedControl(c, host);
  EXPECT_TRUE(c->IsPlaced());
  EXPECT_EQ(KoxNativeWidget(c)->parentWidget(), host);
  QImage img(100, 100, QImage::Format_ARGB32);
  // A new QImage has undefined contents, so it is filled before the host is rendered into it.
  img.fill(Qt::transparent);
  host->render(&img);
  EXPECT_EQ(img.pixel(20, 20), 0xFFFF0000u);
  // The host deletes its widgets; the control lives on without one.
  delete host;
  // Qt deletes child widgets with their parent, so the control's widget went with the host. The
  // control has to notice this, or the calls below would use a deleted widget.
  EXPECT_EQ(KoxNativeWidget(c), nullptr);
  EXPECT_FALSE(c->IsPlaced());
  c->Repaint();
  c->SetBounds(1, 1, 5, 5);
  c->Free();
}

TEST_F(FmxControls, ShowModalRunsQueuedCallsAndReturnsTheResult) {
  TForm form(nullptr);
  form.SetCaption("Modal");
  // Synchronize blocks the worker until the main thread runs the call, which happens inside
  // ShowModal. Joining the worker before ShowModal would therefore leave both threads waiting.
  std::thread worker([&] { TThread::Synchronize(nullptr, [&] { form.SetModalResult(mrOk); }); });
  EXPECT_EQ(form.ShowModal(), mrOk);
  worker.join();
  EXPECT_FALSE(form.Visible());

  // Close ends it with mrCancel unless OnCloseQuery refuses.
  int queries = 0;
  // Refuses the first request and grants the second: the count becomes 1, and 1 > 1 is false; then
  // it becomes 2, and 2 > 1 is true.
  form.OnCloseQuery = [&](TObject*, bool& can) { can = ++queries > 1; };
  TThread::ForceQueue(nullptr, [&] { form.Close(); });
  // The inner close is queued only when the outer call runs, which puts it behind the first close.
  TThread::ForceQueue(nullptr, [&] { TThread::ForceQueue(nullptr, [&] { form.Close(); }); });
  EXPECT_EQ(form.ShowModal(), mrCancel);
  EXPECT_EQ(queries, 2);
}

// Ends a modal loop that a fault would leave running, so a test fails fast
// instead of hanging: after Bound it asks the form for mrAbort.
class TModalWatchdog {
public:
  // The thread keeps a reference to the form, so a watchdog has to be declared after its form and
  // be destroyed before it.
  explicit TModalWatchdog(TForm& Form, std::chrono::seconds Bound = std::chrono::seconds(10))
      : FThread([this, &Form, Bound] {
          std::unique_lock<std::mutex> lock(FLock);
          // The predicate is tested before waiting and after each wake-up, so a disarm that comes
          // before the wait starts is not missed and a spurious wake-up does not count. False
          // means that Bound passed without a disarm.
          if (!FCond.wait_for(lock, Bound, [this] { return FDisarmed; })) {
            // The lock is released before Synchronize blocks. The destructor takes it on the main
            // thread, and with the lock still held here each thread would wait for the other.
            lock.unlock();
            TThread::Synchronize(nullptr, [&Form] { Form.SetModalResult(mrAbort); });
          }
          FDone = true;
        }) {}
  ~TModalWatchdog() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FDisarmed = true;
    }
    FCond.notify_all();
    // A watchdog that fired waits for the main thread in Synchronize.
    PumpEvents([this] { return FDone.load(); });
    FThread.join();
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FDisarmed = false;  // guarded by FLock
  std::atomic<bool> FDone{false};
  // Declared last because members are constructed in this order: the thread starts at once and
  // uses the mutex, the condition and both flags.
  std::thread FThread;
};

TEST_F(FmxControls, TwoCloseRequestsInOnePassEachGetTheirOwnQuery) {
  TForm form(nullptr);
  int queries = 0;
  form.OnCloseQuery = [&](TObject*, bool& can) { can = ++queries > 1; };
  // Both run in one drain of the queue, before the loop looks at the first.
  TThread::ForceQueue(nullptr, [&] { form.Close(); });
  TThread::ForceQueue(nullptr, [&] { form.Close(); });
  TModalWatchdog watchdog(form);
  EXPECT_EQ(form.ShowModal(), mrCancel);
  // If the two requests were merged into one, the single query would be refused, the loop would
  // stay open and the watchdog would end it with mrAbort.
  EXPECT_EQ(queries, 2);
}

TEST_F(FmxControls, ModalRoundTripsHoldUnderConcurrentQueuedCalls) {
  TForm form(nullptr);
  // Background load: a worker keeps queueing calls for the main thread.
  std::atomic<bool> stop{false};
  std::atomic<int> noise{0};
  std::thread load([&] {
    while (!stop) {
      TThread::ForceQueue(nullptr, [&] { ++noise; });
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Made anew for each round, so the time limit applies to one round and not to the whole run.
    TModalWatchdog watchdog(form);
    if (round % 2 == 0) {
      std::thread worker([&] { TThread::Synchronize(nullptr, [&] { form.SetModalResult(mrOk); }); });
      EXPECT_EQ(form.ShowModal(), mrOk);
      worker.join();
    } else {
      int queries = 0;
      form.OnCloseQuery = [&](TObject*, bool& can) { can = ++queries > 1; };
      std::thread worker([&] {
        TThread::Queue(nullptr, [&] { form.Close(); });
        TThread::Queue(nullptr, [&] { TThread::ForceQueue(nullptr, [&] { form.Close(); }); });
      });
      EXPECT_EQ(form.ShowModal(), mrCancel);
      worker.join();
      EXPECT_EQ(queries, 2);
      // The handler refers to this round's local counter, so it must be gone before the counter
      // is.
      form.OnCloseQuery = nullptr;
    }
    EXPECT_FALSE(form.Visible());
  }
  // The order matters: after stop and join nothing new can be queued, so the drain below comes to
  // an end while noise is still alive.
  stop = true;
  load.join();
  while (CheckSynchronize(0)) {
  }  // the load's last calls use locals of this test
  EXPECT_GT(noise.load(), 0);
}

TEST_F(FmxControls, CloseHidesOrFreesAsOnCloseSays) {
  auto* form = new TForm(nullptr);
  form->Show();
  EXPECT_TRUE(form->Visible());
  form->Close();
  EXPECT_FALSE(form->Visible());
  form->Show();
  TCloseAction next = caNone;
  form->OnClose = [&](TObject*, TCloseAction& a) { a = next; };
  form->Close();
  EXPECT_TRUE(form->Visible());
  struct TWatcher : TComponent {
    using TComponent::TComponent;
    bool Gone = false;
    void Notification(TComponent* c, TOperation op) override {
      TComponent::Notification(c, op);
      if (op == opRemove) Gone = true;
    }
  } watcher(nullptr);
  watcher.FreeNotification(form);
  next = caFree;
  form->Close();
  // Close is running inside the form itself, so caFree cannot destroy it on the spot; the pump
  // below lets the deferred free happen.
  EXPECT_FALSE(watcher.Gone);  // freed later, from the event loop
  EXPECT_TRUE(PumpEvents([&] { return watcher.Gone; }));
}

TEST_F(FmxControls, ScreenReportsDisplaysAndFonts) {
  ASSERT_GE(Screen->DisplayCount(), 1);
  EXPECT_GT(Screen->Width(), 0);
  EXPECT_GT(Screen->Height(), 0);
  const TDisplay d = Screen->Displays(0);
  EXPECT_GT(d.Bounds.Width(), 0);
  EXPECT_FALSE(Screen->DesktopRect().IsEmpty());
  // Indexes start at 0, so the count itself is the first invalid one.
  EXPECT_THROW(Screen->Displays(Screen->DisplayCount()), EListError);
  EXPECT_GE(Screen->Fonts()->IndexOf("DejaVu Sans"), 0);
}

}  // namespace
}  // namespace kelvora

namespace kelvora {
namespace {

// A text control's settings come from its factory and repaint on change.
class TCaptioned : public TTextControl {
public:
  using TTextControl::TTextControl;
  int Changes = 0;
  struct TBigText : TTextSettings {
    TBigText() { Font()->SetSize(30); }
  };

protected:
  std::unique_ptr<TTextSettings> CreateTextSettings() override { return std::make_unique<TBigText>(); }
  void DoTextChanged() override { ++Changes; }
};

TEST_F(FmxControls, TextControlsUseTheirSettingsClass) {
  TCaptioned c(nullptr);
  // The 30 comes from the overridden factory. A virtual call made in the base class constructor
  // would not reach that override, so the settings must be made after it.
  EXPECT_EQ(c.Font()->Size(), 30);
  EXPECT_EQ(c.Font()->Family(), "Tahoma");
  EXPECT_EQ(c.TextSettings()->VertAlign(), TTextAlign::Center);
  c.SetText("Cam 1");
  c.SetText("Cam 1");
  c.Font()->SetFamily("DejaVu Sans");
  c.SetFontColor(TAlphaColors::Red);
  // One change each for the first text, the font family and the font colour. Setting the same text
  // again adds none.
  EXPECT_EQ(c.Changes, 3);
  TTextSettings copy;
  copy.Assign(c.TextSettings());
  EXPECT_EQ(copy.FontColor(), TAlphaColors::Red);
  EXPECT_TRUE(copy.Font()->Equals(*c.Font()));
}

}  // namespace
}  // namespace kelvora
