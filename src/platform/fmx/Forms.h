// UI framework stand-in: forms (windows), the application object with its
// event loop, and the screen. Main thread only, except Application's
// Terminate and Terminated. The event loop also runs the calls queued for
// the main thread (TThread::Synchronize/Queue).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Controls.h"

namespace kelvora {

using TModalResult = Integer;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;
constexpr TModalResult mrClose = 8;
constexpr TModalResult mrHelp = 9;
constexpr TModalResult mrTryAgain = 10;
constexpr TModalResult mrContinue = 11;
constexpr TModalResult mrAll = 12;
constexpr TModalResult mrNoToAll = 13;
constexpr TModalResult mrYesToAll = 14;

enum class TFormBorderStyle { None, Single, Sizeable, ToolWindow, SizeToolWin };
enum class TFormPosition {
  Designed,
  Default,
  DefaultPosOnly,
  DefaultSizeOnly,
  ScreenCenter,
  DesktopCenter,
  MainFormCenter,
  OwnerFormCenter
};
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };
using enum TWindowState;
enum class TFormStyle { Normal, Popup, StayOnTop };
enum class TCloseAction { caNone, caHide, caFree, caMinimize };
using enum TCloseAction;

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// A window. Its Position is its place on the screen; its size is the client
// area's. Closing the application's main form terminates the application.
class TForm : public TControl {
public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;

  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& Value);
  Integer ClientWidth() const { return Integer(std::nearbyint(Width())); }
  Integer ClientHeight() const { return Integer(std::nearbyint(Height())); }
  void SetClientWidth(Integer Value) { SetWidth(Single(Value)); }
  void SetClientHeight(Integer Value) { SetHeight(Single(Value)); }
  Integer Left() const { return Integer(std::nearbyint(Position()->X())); }
  Integer Top() const { return Integer(std::nearbyint(Position()->Y())); }
  void SetLeft(Integer Value) { Position()->SetX(Single(Value)); }
  void SetTop(Integer Value) { Position()->SetY(Single(Value)); }

  TFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFormBorderStyle Value);
  // Where Show places the form (the framework calls this property Position).
  TFormPosition FormPosition() const { return FFormPosition; }
  void SetFormPosition(TFormPosition Value) { FFormPosition = Value; }
  TFormStyle FormStyle() const { return FFormStyle; }
  void SetFormStyle(TFormStyle Value);
  TWindowState WindowState() const;
  void SetWindowState(TWindowState Value);
  bool FullScreen() const { return FFullScreen; }
  void SetFullScreen(bool Value);
  // The background; Kind None leaves it to the platform.
  TBrush* Fill() { return &FFill; }

  void Show();
  void Hide();
  // Asks OnCloseQuery, then OnClose decides: hide (default), free, minimise
  // or nothing. A modal form ends its ShowModal with mrCancel unless a result
  // was set.
  void Close();
  // Shows the form modally and runs the event loop until it closes or a
  // modal result is set; returns that result (mrCancel when closed without).
  TModalResult ShowModal();
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult Value);
  bool IsModal() const { return FModalDepth > 0; }
  bool Active() const;
  void Activate();
  // Frees the form from the event loop, after the current event.
  void Release();

  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TNotifyEvent OnActivate;
  TNotifyEvent OnDeactivate;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;

  // Called by the native window; not for applications.
  bool KoxCloseRequested();
  void KoxActivationChanged(bool Active);

protected:
  void Paint() override;
  virtual bool CloseQuery();
  virtual void DoClose(TCloseAction& Action);
  void BeforeDestruction() override;

private:
  void ApplyWindowFlags();
  void PlaceOnShow();
  // The close steps; false when OnCloseQuery refused.
  bool DoCloseSteps();

  std::string FCaption;
  TFormBorderStyle FBorderStyle = TFormBorderStyle::Sizeable;
  TFormPosition FFormPosition = TFormPosition::DefaultPosOnly;
  TFormStyle FFormStyle = TFormStyle::Normal;
  bool FFullScreen = false;
  TBrush FFill{TBrushKind::Solid, 0xFFF0F0F0};
  TModalResult FModalResult = mrNone;
  int FModalDepth = 0;
  // Close requests that came while a modal result waited for the loop; each
  // gets its own OnCloseQuery.
  int FModalCloseRequests = 0;
  bool FShownOnce = false;
  bool FClosing = false;
};

class TApplication : public TComponent {
public:
  explicit TApplication(TComponent* AOwner);
  ~TApplication() override;

  // Makes sure the GUI application exists (creating one when the host has
  // none) and the main thread's queue is drained by the event loop. Main
  // thread only; later calls do nothing.
  void Initialize();
  // A form of class T owned by the application; the first becomes the main form.
  template <class T>
  T* CreateForm() {
    Initialize();
    T* form = new T(this);
    if (!FMainForm) FMainForm = form;
    return form;
  }
  TForm* MainForm() const { return FMainForm; }
  void SetMainForm(TForm* Value) { FMainForm = Value; }
  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& Value) { FTitle = Value; }

  // Shows the main form and runs the event loop until Terminate.
  void Run();
  // Handles the events waiting now and runs queued main-thread calls.
  void ProcessMessages();
  // Waits for the next event and handles it.
  void HandleMessage();
  // Ends Run; any thread.
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  TForm* FMainForm = nullptr;
  std::string FTitle;
  std::atomic<bool> FTerminated{false};
};

// One monitor.
struct TDisplay {
  Integer Index = 0;
  bool Primary = false;
  TRect Bounds;    // on the virtual desktop
  TRect WorkArea;  // without panels and docks
};

class TScreen : public TComponent {
public:
  explicit TScreen(TComponent* AOwner);
  ~TScreen() override;

  // The primary monitor's size.
  TSizeF Size() const;
  Single Width() const { return Size().cx; }
  Single Height() const { return Size().cy; }
  int DisplayCount() const;
  // Raises EListError for an index out of range.
  TDisplay Displays(int Index) const;
  int MonitorCount() const { return DisplayCount(); }
  // The rectangle covering all monitors.
  TRectF DesktopRect() const;
  // The installed font families, sorted; read once.
  TStringList* Fonts();
  // The form that has the keyboard focus, or nil.
  TForm* ActiveForm() const;

private:
  std::unique_ptr<TStringList> FFonts;
};

// The application and screen objects, made by the package's start-up.
extern TApplication* Application;
extern TScreen* Screen;

// Package start-up and shut-down of the framework layer: the two objects
// above and the hook that wakes the event loop when a call is queued for the
// main thread.
void KoxFmxStartup();
void KoxFmxShutdown();

}  // namespace kelvora
