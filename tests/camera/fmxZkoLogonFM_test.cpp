// The login dialog offscreen: its layout, the show-password toggle with and
// without a symbol font (the font list is injected), the labels in every
// language, the modal round trip through the camera, and the keyboard (key
// events sent to the focused widget, as the platform sends them).
#include "camera/fmxZkoLogonFM.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <chrono>
#include <string>
#include <vector>

#include "camera/camera_support.h"
#include "camera/fmxZkoCamera.h"
#include "fmx/qt/FmxQt.h"

namespace kelvora {
namespace {

// FontList and OnShowing are static members of TfrmKoLogin, so what one test puts there would
// still be in force for the next. SetUp therefore gives each test a known font list and the real
// dialog, and TearDown clears both hooks.
class LogonForm : public testing::Test {
protected:
  void SetUp() override {
    // Neither name is a symbol font, so a test that doesn't call Fonts itself gets the star
    // button, not the eye.
    Fonts({"Arial", "DejaVu Sans"});
    fmxZkoLogonFM_Startup();  // other tests put their own dialog in its place
  }
  void TearDown() override {
    TfrmKoLogin::FontList = nullptr;
    // The OnShowing lambdas capture locals of the test body by reference. Those are gone once the
    // body returns, so the hook must not outlive the test.
    TfrmKoLogin::OnShowing = nullptr;
  }
  static void Fonts(std::vector<std::string> List) {
    // The lambda keeps its own copy of the list, because the parameter is gone by the time a form
    // asks for its fonts. Call this before building the form.
    TfrmKoLogin::FontList = [List] { return List; };
  }
  static void Toggle(TfrmKoLogin* F) {
    // The press and release land in the middle of the button: with the designed bounds of 80 by 22
    // that is the point (40, 11).
    const TRectF r = F->btnHidePassword->LocalRect();
    F->btnHidePassword->KoxMouseDown(TMouseButton::mbLeft, {}, r.Width() / 2, r.Height() / 2, false);
    F->btnHidePassword->KoxMouseUp(TMouseButton::mbLeft, {}, r.Width() / 2, r.Height() / 2);
  }
  static void Click(TButton* B) {
    // The point (10, 10) lies inside both OK and Cancel, which are 80 by 22. In the modal tests
    // this click is what ends the dialog.
    B->KoxMouseDown(TMouseButton::mbLeft, {}, 10, 10, false);
    B->KoxMouseUp(TMouseButton::mbLeft, {}, 10, 10);
  }

  // The dialog's control that has the keyboard focus, by name ("" for none),
  // once the window has been activated and Qt has placed the focus.
  static std::string Focused(TfrmKoLogin* F) {
    const struct {
      TControl* C;
      const char* Name;
    } controls[] = {{F->txtUsername, "user"},
                    {F->txtPassword, "password"},
                    {F->btnHidePassword, "toggle"},
                    {F->btnOK, "ok"},
                    {F->btnCancel, "cancel"}};
    // Activation arrives through the event loop, so the loop below pumps messages until the form
    // is active and Qt has a focus widget. The ten-second bound turns a focus that never comes
    // into a failed comparison instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(F->Active() && QApplication::focusWidget()) && std::chrono::steady_clock::now() < deadline)
      Application->ProcessMessages();
    // Qt knows only its own widgets, so each control is compared through its native widget. The
    // toggle is in the table so that a focus landing on it would show up by name.
    for (const auto& c : controls)
      if (QApplication::focusWidget() == KoxNativeWidget(c.C)) return c.Name;
    return "";
  }
  // Presses and releases a key where the focus is. Text: what the key types.
  static void Key(int QtKey, Qt::KeyboardModifiers Mods = Qt::NoModifier, const QString& Text = {}) {
    // The target is looked up anew for every key, so keys sent after a Tab reach the widget that
    // Tab moved to.
    QWidget* target = QApplication::focusWidget();
    // A fatal assertion leaves only this helper; the caller carries on with its next key.
    ASSERT_NE(target, nullptr);
    QKeyEvent down(QEvent::KeyPress, QtKey, Mods, Text);
    QApplication::sendEvent(target, &down);
    // The press may have moved the focus or closed the dialog, so the release goes to whichever
    // widget has the focus now and is dropped when there is none.
    if (QWidget* now = QApplication::focusWidget()) {
      QKeyEvent up(QEvent::KeyRelease, QtKey, Mods, Text);
      QApplication::sendEvent(now, &up);
    }
  }
  static void Type(const std::string& Text) {
    // Works for the lower-case letters a to z only: 'c' - 'a' is 2, so 'c' is sent as Key_A + 2,
    // which is Key_C, with the text "c".
    for (char ch : Text) Key(Qt::Key_A + (ch - 'a'), Qt::NoModifier, QString(QChar(ch)));
  }
};

TEST_F(LogonForm, LayoutAsDesigned) {
  auto* f = new TfrmKoLogin(nullptr);
  EXPECT_EQ(f->ClientWidth(), 382);
  EXPECT_EQ(f->ClientHeight(), 126);
  EXPECT_EQ(f->BorderStyle(), TFormBorderStyle::Single);
  EXPECT_EQ(f->FormPosition(), TFormPosition::DesktopCenter);
  // Bounds are left, top, right, bottom: the OK button's {208, 88, 288, 110} is 80 wide and 22
  // high.
  struct Case {
    TControl* C;
    TRectF R;
  } cases[] = {
      {f->lblUsername, {8, 24, 128, 41}},       {f->lblPassword, {8, 48, 128, 65}},
      {f->txtUsername, {128, 24, 369, 46}},     {f->txtPassword, {128, 48, 321, 70}},
      {f->btnHidePassword, {332, 48, 412, 70}}, {f->btnOK, {208, 88, 288, 110}},
      {f->btnCancel, {296, 88, 376, 110}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.C->BoundsRect(), c.R);
  EXPECT_EQ(f->txtUsername->TabOrder(), 0);
  EXPECT_EQ(f->txtPassword->TabOrder(), 1);
  EXPECT_EQ(f->btnOK->TabOrder(), 2);
  EXPECT_EQ(f->btnCancel->TabOrder(), 3);
  EXPECT_TRUE(f->btnOK->Default());
  EXPECT_TRUE(f->btnCancel->Cancel());
  EXPECT_EQ(f->btnOK->ModalResult(), mrOk);
  EXPECT_EQ(f->btnCancel->ModalResult(), mrCancel);
  EXPECT_EQ(f->lblUsername->Text(), "Username:");
  EXPECT_EQ(f->lblPassword->Text(), "Password:");
  EXPECT_TRUE(f->txtPassword->Text().empty());
  f->Free();
}

TEST_F(LogonForm, WithoutASymbolFontTheStarStartsPressedAndMasks) {
  auto* f = new TfrmKoLogin(nullptr);
  // The star works the other way round from the eye: pressed means masked here, while a pressed
  // eye shows the password. Both start with the password masked.
  EXPECT_EQ(f->btnHidePassword->Text(), "*");
  EXPECT_TRUE(f->btnHidePassword->IsPressed());
  EXPECT_TRUE(f->txtPassword->Password());
  f->txtPassword->SetText("s3");
  // Only the displayed text is masked, one bullet for each of the two characters; the toggle below
  // brings the same text back.
  EXPECT_EQ(f->txtPassword->DisplayText(), "\u2022\u2022");
  Toggle(f);  // released: shown
  EXPECT_FALSE(f->btnHidePassword->IsPressed());
  EXPECT_FALSE(f->txtPassword->Password());
  EXPECT_EQ(f->txtPassword->DisplayText(), "s3");
  Toggle(f);  // pressed again: masked
  EXPECT_TRUE(f->txtPassword->Password());
  f->Free();
}

TEST_F(LogonForm, TheFirstSymbolFontGivesTheEye) {
  for (const char* font : {"Segoe UI Symbol", "Segoe UI Emoji", "Symbola"}) {
    SCOPED_TRACE(font);
    // The symbol font sits between two ordinary ones, so the form has to find it by name and not
    // by its place in the list.
    Fonts({"Arial", font, "Zapf"});
    auto* f = new TfrmKoLogin(nullptr);
    EXPECT_EQ(f->btnHidePassword->Text(), "\U0001F441");
    EXPECT_EQ(f->btnHidePassword->Font()->Family(), font);
    EXPECT_FALSE(f->btnHidePassword->IsPressed());
    EXPECT_TRUE(f->txtPassword->Password());
    Toggle(f);  // pressed: shown
    EXPECT_FALSE(f->txtPassword->Password());
    Toggle(f);
    EXPECT_TRUE(f->txtPassword->Password());
    f->Free();
  }
}

TEST_F(LogonForm, NoLabelShowsTheAmpersandInAnyLanguage) {
  auto* f = new TfrmKoLogin(nullptr);
  // Casting the counter back to the enum relies on the languages being numbered without gaps
  // between these two.
  for (int l = komlEnglish; l <= komlChineseTraditional; ++l) {
    f->Localize(static_cast<TKoxLanguage>(l));
    EXPECT_EQ(f->lblUsername->Text().find('&'), std::string::npos) << l;
    EXPECT_EQ(f->lblPassword->Text().find('&'), std::string::npos) << l;
    EXPECT_EQ(f->Caption(), KoxGetMessage(static_cast<TKoxLanguage>(l), komm_ld_Caption));
  }
  f->Localize(komlChineseSimplified);
  // The shortcut letter in brackets stays in the text; just the ampersand has to be gone.
  EXPECT_EQ(f->lblUsername->Text(), "用户名(U)");
  f->Localize(komlFrench);
  EXPECT_EQ(f->btnCancel->Text(), "Annuler");
  f->Free();
}

TEST_F(LogonForm, OkReturnsTheFieldsAndTheCaptionIsTheRealm) {
  std::string caption, shownPassword;
  // The hook runs while ShowLoginDialog is still in its modal loop, so it has to be set before the
  // call, and its last act must end the dialog.
  TfrmKoLogin::OnShowing = [&](TfrmKoLogin* F) {
    caption = F->Caption();
    shownPassword = F->txtPassword->Text();
    F->txtUsername->SetText("alice");
    // The password is typed through the key handler instead of being set. Had the stored "old"
    // been in the field, the answer would not be a plain "pw".
    F->txtPassword->KoxKeyDown(0, u'p', {});
    F->txtPassword->KoxKeyDown(0, u'w', {});
    Click(F->btnOK);
  };
  camtest::TCameraPtr cam(new TKoCamera(nullptr));
  cam->SetLanguage(komlGerman);
  std::string user = "bob", password = "old";
  EXPECT_TRUE(cam->ShowLoginDialog("Camera realm", user, password));
  EXPECT_EQ(caption, "Camera realm");
  EXPECT_TRUE(shownPassword.empty());  // the stored password never goes in
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(password, "pw");
}

TEST_F(LogonForm, CancelOrCloseLeavesTheArgumentsAlone) {
  camtest::TCameraPtr cam(new TKoCamera(nullptr));
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how == 0 ? "cancel" : "close");
    // Guards against an empty pass: a dialog that never appeared could also return false and leave
    // both arguments untouched.
    bool shown = false;
    TfrmKoLogin::OnShowing = [how, &shown](TfrmKoLogin* F) {
      shown = true;
      F->txtUsername->SetText("mallory");
      if (how == 0)
        Click(F->btnCancel);
      else
        F->Close();
    };
    std::string user = "bob", password = "old";
    EXPECT_FALSE(cam->ShowLoginDialog("realm", user, password));
    EXPECT_TRUE(shown);
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(password, "old");
  }
}

TEST_F(LogonForm, TabWalksTheFieldsAndButtonsInTabOrder) {
  std::vector<std::string> seen;
  TfrmKoLogin::OnShowing = [&](TfrmKoLogin* F) {
    seen.push_back(Focused(F));
    // There are four stops, so the fourth Tab wraps from Cancel back to the user name. The Backtab
    // after the loop wraps the other way, to Cancel.
    for (int i = 0; i < 4; ++i) {
      Key(Qt::Key_Tab);
      seen.push_back(Focused(F));
    }
    Key(Qt::Key_Backtab, Qt::ShiftModifier);
    seen.push_back(Focused(F));
    // Ends the modal loop; without it Execute would not return.
    Key(Qt::Key_Escape);
  };
  std::string user = "bob", password;
  EXPECT_FALSE(TfrmKoLogin::Execute(komlEnglish, "realm", user, password));
  // The toggle takes no focus: it is the mouse's.
  EXPECT_EQ(seen, (std::vector<std::string>{"user", "password", "ok", "cancel", "user", "cancel"}));
}

TEST_F(LogonForm, ReturnAcceptsAndEscapeCancels) {
  struct Case {
    const char* Name;
    std::function<void()> Keys;
    bool Result;
    const char *User, *Password;
  } cases[] = {
      {"typed on, Return in the password field",
       [] {
         // Typing goes on at the end of the given text: "bo" becomes "boalice" and, after the Tab,
         // "old" becomes "oldpw".
         Type("alice");
         Key(Qt::Key_Tab);
         Type("pw");
         Key(Qt::Key_Return);
       },
       true, "boalice", "oldpw"},
      {"Enter of the keypad in the user field",
       [] {
         // Backspace takes the "o" from "bo" and the "x" follows, which gives "bx". The keypad's
         // Enter is a different Qt key from Return, hence its own case.
         Key(Qt::Key_Backspace);
         Type("x");
         Key(Qt::Key_Enter, Qt::KeypadModifier);
       },
       true, "bx", "old"},
      {"Escape after typing",
       [] {
         Type("mallory");
         Key(Qt::Key_Escape);
       },
       false, "bo", "old"},
      {"Return on the focused Cancel button",
       [] {
         Type("eve");
         // Three Tabs lead from the user name over password and OK to Cancel. Return must then
         // press the focused button and not the default one.
         for (int i = 0; i < 3; ++i) Key(Qt::Key_Tab);
         Key(Qt::Key_Return);
       },
       false, "bo", "old"},
      {"Space on the focused OK button",
       [] {
         // The "z" is typed after this Tab, so it lands in the password and the user name stays
         // "bo".
         Key(Qt::Key_Tab);
         Type("z");
         Key(Qt::Key_Tab);
         Key(Qt::Key_Space, Qt::NoModifier, " ");
       },
       true, "bo", "oldz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    bool focused = false;
    TfrmKoLogin::OnShowing = [&](TfrmKoLogin* F) {
      // Without the expected focus no keys are sent; the form is closed below and the check after
      // Execute reports the case.
      focused = Focused(F) == "user";
      if (focused) c.Keys();
      if (F->ModalResult() == mrNone) F->Close();  // never left open
    };
    // The fields start with what was given.
    std::string user = "bo", password = "old";
    EXPECT_EQ(TfrmKoLogin::Execute(komlEnglish, "realm", user, password), c.Result);
    EXPECT_TRUE(focused);
    EXPECT_EQ(user, c.User);
    EXPECT_EQ(password, c.Password);
  }
}

// ---- asked from another thread ----

class LogonFormThreads : public LogonForm {};

// A thread of the suite's kind that asks once.
class TAskingThread : public TThread {
public:
  // The thread is created suspended, so the asking begins at Start and not in the constructor.
  TAskingThread(TKoCamera* Camera) : TThread(true), FCamera(Camera) {}
  // The main thread polls these two while the thread runs, so they are atomic. The plain members
  // below are safe to read once WaitFor has returned.
  std::atomic<bool> Asking{false}, Answered{false};
  bool Result = true;  // read after WaitFor
  std::string User = "bob", Password = "old";

protected:
  void Execute() override {
    Asking = true;
    Result = FCamera->ShowLoginDialog("realm", User, Password);
    Answered = true;
  }

private:
  // Not owned: the camera has to outlive the thread.
  TKoCamera* FCamera;
};

TEST_F(LogonFormThreads, AStreamThreadGetsTheDialogOfTheMainThread) {
  bool onMain = false;
  TfrmKoLogin::OnShowing = [&](TfrmKoLogin* F) {
    onMain = TThread::IsMainThread();
    F->txtUsername->SetText("alice");
    F->txtPassword->SetText("pw");
    Click(F->btnOK);
  };
  camtest::TCameraPtr cam(new TKoCamera(nullptr));
  std::atomic<bool> done{false};
  bool result = false;
  std::string user = "bob", password = "old";
  std::thread asker([&] {
    result = cam->ShowLoginDialog("realm", user, password);
    done = true;
  });
  // The asker waits for the main thread to show the dialog, so the queue must be served before the
  // join; joining first would block both. The assertion comes after the join because leaving with
  // a joinable std::thread terminates the program.
  const bool answered = PumpUntil([&] { return done.load(); });
  asker.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(result);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(password, "pw");
}

// Whatever the dialog or a handler raises stays on the main thread; the
// asker is answered no.
TEST_F(LogonFormThreads, WhatTheMainThreadRaisesIsANo) {
  // Takes the real dialog's place until the next test's SetUp registers it again.
  KoxRegisterLoginDialog([](TKoxLanguage, const std::string&, std::string&, std::string&) -> bool {
    throw EKoMediaError("Controls are created on the main thread");
  });
  camtest::TCameraPtr cam(new TKoCamera(nullptr));
  struct Case {
    const char* What;
    bool Handler;
  };
  for (const Case c : {Case{"the dialog", false}, Case{"an OnLogin handler", true}}) {
    SCOPED_TRACE(c.What);
    if (c.Handler)
      cam->OnLogin = [](TObject*, const std::string&, std::string& User, std::string&, bool& Proceed) {
        // The handler changes its arguments before it throws, so the checks below show that
        // neither the new name nor the yes reaches the asker.
        User = "mallory";
        Proceed = true;
        throw std::runtime_error("a handler's fault");
      };
    std::atomic<bool> done{false};
    bool proceed = true;
    std::string user = "bob", password = "old";
    std::thread asker([&] {
      cam->DoGetLogin(cam.get(), "realm", user, password, proceed);
      done = true;
    });
    const bool answered = PumpUntil([&] { return done.load(); });
    asker.join();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(proceed);
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(password, "old");
  }
  cam->OnLogin = nullptr;
}

// A thread the main thread stops while its question waits is answered no at
// once: the stop does not wait for a dialog, and none is shown afterwards.
TEST_F(LogonFormThreads, StoppingTheAskerEndsTheQuestion) {
  int shown = 0;
  TfrmKoLogin::OnShowing = [&](TfrmKoLogin* F) {
    ++shown;
    Click(F->btnOK);
  };
  camtest::TCameraPtr cam(new TKoCamera(nullptr));
  auto* t = new TAskingThread(cam.get());
  t->Start();
  // The main thread is busy elsewhere (it serves no queue) until it stops the thread.
  ASSERT_TRUE(SpinUntil([&] { return t->Asking.load(); }));
  t->Terminate();
  // Spinning serves no queue, so this answer can come from the Terminate alone and not from a
  // dialog.
  EXPECT_TRUE(SpinUntil([&] { return t->Answered.load(); }));
  t->WaitFor();
  EXPECT_FALSE(t->Result);
  EXPECT_EQ(t->User, "bob");
  // The thread is freed before the queue is served, so the question still lying there must not
  // depend on it.
  t->Free();
  // The question left in the queue shows nothing.
  CheckSynchronize();
  EXPECT_EQ(shown, 0);
}

// While the package shuts down nobody is asked.
TEST_F(LogonFormThreads, NoQuestionWhileThePackageShutsDown) {
  int shown = 0;
  TfrmKoLogin::OnShowing = [&](TfrmKoLogin* F) {
    ++shown;
    Click(F->btnOK);
  };
  camtest::TCameraPtr cam(new TKoCamera(nullptr));
  KoxSetApplicationTerminating(true);
  bool result = true;
  std::string user = "bob", password = "old";
  // The join serves no queue, so it returns only because the call answers without the main thread.
  std::thread([&] { result = cam->ShowLoginDialog("realm", user, password); }).join();
  // The flag is global to the process, so it is put back before the checks and before another test
  // runs.
  KoxSetApplicationTerminating(false);
  EXPECT_FALSE(result);
  CheckSynchronize();
  EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace kelvora
