// The video view control: shows the frames of one video source, fitted by a
// view mode, with a caption, a frame rectangle, a camera-search panel and a
// wait animation, and turns mouse and keys into pan/tilt/zoom moves and a
// full-screen window.
//
// Frames arrive on the source's thread (ViewerGetImageBMP): the view copies
// the frame under its frame lock and posts itself message 1025; everything
// else (painting, timers, bounds, input, property changes) runs on the main
// thread. Intake never touches the control, its bounds or its timers: it
// queues that work to the main thread.
//
// Lock order: the source's display lock, then FLastFrameSection. The main
// thread takes FLastFrameSection (painting, ClearLastFrame, the watchdog)
// while holding no source lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "display/fmxZkoCamView_Camera.h"
#include "fmx/Controls.h"
#include "fmx/Forms.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoLocalize.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Timers.h"

namespace kelvora {

class TKoCamView;

// The repaint message a view posts itself; WParam 1 asks for a full repaint.
inline constexpr int KOM_REPAINTFRAME = 1025;

enum TKoxIconStyle : uint8_t { koisClassic, koisModern };

// Text settings of the view's caption: font family "Tahoma".
class TKoTextSettings : public TTextSettings {
public:
  TKoTextSettings() { Font()->SetFamily("Tahoma"); }
};

using TKoCamPaintEvent =
    std::function<void(TObject* Sender, TBitmap* VideoFrame, TCanvas* ACanvas, bool& CanDrawFrame)>;
using TKoMultiCamPaintEvent = std::function<void(TObject* Sender, TBitmap* VideoFrame, TCanvas* ACanvas,
                                                 Single offX, Single offY, bool& CanDrawFrame)>;
using TKoViewerOwnerDrawEvent = std::function<void(TObject* Sender, bool FullRedraw)>;
using TKoFullScreenEvent = std::function<void(TObject* Sender, bool AShow)>;

// The directions a press, a key or the pointer stands for.
struct TKoViewDirections {
  bool Center = false, Left = false, Right = false, Up = false, Down = false;
  bool Any() const { return Center || Left || Right || Up || Down; }
  bool operator==(const TKoViewDirections&) const = default;
};

// The direction rule: (X, Y) against the reference point (CX, CY) in a
// client area ClientWidth wide; the centre counts only WithCenter.
TKoViewDirections KoxViewDirections(Single X, Single Y, Integer CX, Integer CY, Integer ClientWidth,
                                    bool WithCenter);

// The full-screen icon in Color: corner marks (Inward False) or four right
// angles around the centre (Inward True).
void DrawFullScreenButton(TCanvas* ACanvas, const TRectF& R, TAlphaColor Color, bool Inward, Single Space,
                          Single Thickness);

class TKoCamView : public TTextControl, public IKoCamViewer, public IKoReceiverView {
public:
  explicit TKoCamView(TComponent* AOwner);
  ~TKoCamView() override;

  // ---- published properties ----
  bool AllowEmptyGUID() const { return FAllowEmptyGUID; }
  void SetAllowEmptyGUID(bool Value) { FAllowEmptyGUID = Value; }
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool Value) { FAutoSize = Value; }
  TKoTextSettings* CaptionTextSettings() { return FCaptionTextSettings.get(); }
  TFont* CaptionFont() { return FCaptionTextSettings->Font(); }
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor Value) { FColor = Value; }
  TAlphaColor CaptionColor() const { return FCaptionColor; }
  void SetCaptionColor(TAlphaColor Value);
  TAlphaColor SearchPanelColor() const { return FSearchPanelColor; }
  void SetSearchPanelColor(TAlphaColor Value);
  TAlphaColor SearchPanelTextColor() const { return FSearchPanelTextColor; }
  void SetSearchPanelTextColor(TAlphaColor Value);
  TAlphaColor FocusLineColor() const { return FFocusLineColor; }
  void SetFocusLineColor(TAlphaColor Value);
  TAlphaColor HoverLineColor() const { return FHoverLineColor; }
  void SetHoverLineColor(TAlphaColor Value);
  TKoVideoSource* VideoSource() const { return FVideoSource.load(); }
  void SetVideoSource(TKoVideoSource* Value);
  bool UseOptimalVideoResolution() const { return FUseOptimalVideoResolution; }
  void SetUseOptimalVideoResolution(bool Value);
  TKoCamMoveMode CamMoveMode() const { return FCamMoveMode; }
  void SetCamMoveMode(TKoCamMoveMode Value) { FCamMoveMode = Value; }
  TKoCamViewMode ViewMode() const { return FViewMode.load(); }
  void SetViewMode(TKoCamViewMode Value);
  bool RememberLastFrame() const { return FRememberLastFrame; }
  void SetRememberLastFrame(bool Value) { FRememberLastFrame = Value; }
  std::string GUIDFrom() const override;
  void SetGUIDFrom(const std::string& Value);
  Word IndexFrom() const { return FIndexFrom; }
  void SetIndexFrom(Word Value) { FIndexFrom = Value; }
  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& Value);
  TKoCameraCaptionParts CaptionParts() const { return FCaptionParts; }
  void SetCaptionParts(TKoCameraCaptionParts Value);
  bool ShowCaption() const { return FShowCaption; }
  void SetShowCaption(bool Value);
  Integer CaptionHeight() const { return FCaptionHeight; }
  void SetCaptionHeight(Integer Value);
  bool ShowCameraSearch() const { return FShowCameraSearch; }
  void SetShowCameraSearch(bool Value);
  bool ShowFrameRect() const { return FShowFrameRect; }
  void SetShowFrameRect(bool Value);
  TKoxLanguage Language() const { return FLanguage; }
  void SetLanguage(TKoxLanguage Value);
  TKoxIconStyle IconStyle() const { return FIconStyle; }
  void SetIconStyle(TKoxIconStyle Value);
  Integer WaitAnimationDelay() const { return FWaitAnimationDelay; }
  void SetWaitAnimationDelay(Integer Value) { FWaitAnimationDelay = Value; }
  bool IsInFocus() const { return FIsInFocus; }
  void SetIsInFocus(bool Value);
  bool AllowFullScreen() const { return FAllowFullScreen; }
  void SetAllowFullScreen(bool Value) { FAllowFullScreen = Value; }

  // ---- published events ----
  TNotifyEvent OnChangeFocus;
  TKoCamPaintEvent OnPaint;
  TKoViewerOwnerDrawEvent OnOwnerDraw;
  TNotifyEvent OnOwnerCameraSearch;
  TNotifyEvent OnBeginMove;
  TKoCamDoneEvent OnEndMove;
  TKoFullScreenEvent OnFullScreen;

  // ---- public properties ----
  TRectF FrameRect() { return GetFrameRect(); }
  TRectF ClientArea() const { return GetClientArea(); }
  TRectF CaptionRect() const { return GetCaptionRect(); }
  TRectF WaitAnimationRect() const { return GetWaitAnimationRect(); }
  Integer ClientAreaWidth() const;
  Integer ClientAreaHeight() const;
  // The source's camera side, or nil when the source is not a camera.
  IKoCamViewCamera* Camera() const;
  TObject* Receiver() const { return nullptr; }
  TKoCamView* ViewHandle() { return this; }
  // Painted frames per second.
  Double FPS() const { return FFPS.LastFPS; }
  // The painted-frame counter behind FPS.
  const TKoFPS& FPSCounter() const { return FFPS; }
  bool FullScreen() const { return FFullScreen.load(); }
  void SetFullScreen(bool Value);
  TKoCamView* FullScreenView() const { return FFullScreenView; }
  TForm* FormSingleView() const { return FFormSingleView; }
  bool IsFullScreenButtonVisible() const { return FFullScreenButtonVisible; }
  bool IsFullScreenViewer() const { return FFormSingleView != nullptr; }
  TKoxBitmap* LastFrame() { return GetLastFrame(); }
  bool CameraSearchPanelVisible() const { return FCameraSearchPanelVisible.load(); }
  TRectF AbortButtonRect() const { return FAbortButtonRect; }
  // The search panel's text.
  const std::string& CameraSearchText() const { return FTxtCameraSearch; }
  bool IsMultiView() const { return FIsMultiView; }
  void SetIsMultiView(bool Value) { FIsMultiView = Value; }

  // Hook events of the multi-view.
  TNotifyEvent OnClearLastFrame;
  TNotifyEvent OnButtonAbortClick;
  TKoMultiCamPaintEvent OnMultiPaint;
  TNotifyEvent OnMultiBeginVideoStream;
  // Raised on the source's thread inside the frame lock, in place of
  // message 1025; assigned under the frame lock.
  void SetOnNewVideoFrame(TNotifyEvent Value);

  // ---- operations sources call ----
  void ViewerGetImageBMP(TObject* Sender, TKoxBitmap* Bmp, const TGUID& AGUID, Word AVideoIndex,
                         bool IsCamera) override;
  bool IsFullScreen() const override { return FFullScreen.load(); }
  void ViewerBeginVideoStream(TObject* Sender) override;
  void ViewerDoneVideoStream(TObject* Sender, Integer Status) override;
  void ViewerSearchCamera(TObject* Sender) override;
  void ViewerDoneSearchCamera(TObject* Sender, Integer Status) override;
  void ViewerSearchAnimationTimer() override;
  void ViewerDoneControl(TObject* Sender, Integer Status) override;
  void HookBeginControl(TObject* Sender);

  void ClearLastFrame(bool IsCallEvent) override;
  bool IsVideoPresent() const { return FHasImage.load() || FImgCount.load() > 0; }
  bool IsWaitAnimationPlaying() const { return FIsWaitAnimationPlaying.load() && FWaitCounter != nullptr; }
  TKoxBitmap* GetLastFrame() { return FLastFrame.get(); }
  void GetLastImageInfo(bool& AHasImage, Integer& AImgCount, Integer& AIsViewerImage, Integer& AOldImageWidth,
                        Integer& AOldImageHeight);
  void AssignLastFrame(TKoCamView* AView);
  bool ViewerHandleAllocated() const;
  void LockUpdates() { ++FLockCounter; }
  void UnlockUpdates(bool AllowRedraw);
  bool IsUpdateLocked() const { return FLockCounter.load() > 0; }
  void LockFocus() { FIsCanFocus = false; }
  void UnlockFocus() { FIsCanFocus = true; }
  void PostRepaintFrame(bool FullRepaint);
  void RepaintControl();
  void RepaintClientArea();
  TRectF GetVideoRect(const TRectF& AClientArea, Integer VideoWidth, Integer VideoHeight) const;
  TRectF GetFrameRect() const;
  TRectF GetClientArea() const;
  TRectF GetCaptionRect() const;
  bool CanVideoCoverCaption() const;

  // ---- painting steps (any canvas at an offset; the multi-view uses them) ----
  // MultiPaintReadsFrame false: OnMultiPaint gets no frame (nil), which spares
  // a copy of the whole frame into a framework bitmap on every paint.
  void DrawInit(TCanvas* ACanvas, Single OffX, Single OffY, bool& CanDrawPaint,
                bool MultiPaintReadsFrame = true);
  void DrawSoftwareClientArea(TCanvas* ACanvas, Single OffX, Single OffY, bool& CanDrawPaint);
  void DrawBGToSoftware(TCanvas* ACanvas, Single OffX, Single OffY);
  void DrawSoftwareOtherParts(TCanvas* ACanvas, Single OffX, Single OffY, bool ADrawCaption);

  // ---- overlays ----
  TAlphaColor GetFrameColor() const;
  TAlphaColor GetFontColor() { return FontColor(); }
  void DrawCaption(TCanvas* ACanvas, Single OffX, Single OffY);
  // The caption text for the current state and the clock.
  std::string GetCaptionText();
  void DrawFrameRect(TCanvas* ACanvas, Single OffX, Single OffY);
  void DrawCameraSearch(TCanvas* ACanvas, Single OffX, Single OffY);
  void DrawWaitAnimation(TCanvas* ACanvas, Single OffX, Single OffY);
  TRectF GetWaitAnimationRect() const;
  TAlphaColor GetActualSearchPanelColor() const;
  TAlphaColor GetActualSearchPanelTextColor() const;
  TAlphaColor GetAbortButtonColor() const;
  struct TSearchPanelLayout {
    TRectF Panel, Text, Icon, Button;
    bool ShowText = false, ShowIcon = false, ShowButtonText = false;
  };
  // The search panel laid out with ACanvas's measurements (the view's font
  // must be set on it) for Text, with or without the abort button.
  TSearchPanelLayout GetRectCameraSearch(TCanvas* ACanvas, const std::string& Text, bool ShowButton);
  // Lays out for the current state and stores AbortButtonRect.
  TSearchPanelLayout GetSearchPanelRect();

  // ---- interaction ----
  void MoveStateDownButton();
  void ResetStateDownButton();
  void ResetStateButton();
  void DrawButtons(TCanvas* ACanvas, Single OffX, Single OffY);
  TRectF GetFullScreenButtonRect() const;
  void DownButtonFullScreen();
  void ModifyFullScreen(bool Value);
  void Assign(TPersistent* Source) override;
  const TKoViewDirections& HeldDirections() const { return FHeld; }
  const TKoViewDirections& HoverDirections() const { return FHover; }

protected:
  std::unique_ptr<TTextSettings> CreateTextSettings() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;
  void MouseMove(TShiftState Shift, Single X, Single Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;
  void KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) override;
  void KeyUp(Word& Key, char16_t& KeyChar, TShiftState Shift) override;
  void DoActivate() override;
  void DoDeactivate() override;
  void DoMouseEnter() override;
  void DoMouseLeave() override;
  void Paint() override;
  void Resize() override;
  void BeforeDestruction() override;

private:
  void KoRepaintFrame(TMessage& Message);
  bool DoOwnerDraw(bool FullRedraw);
  void DrawControl();
  void DoResize();
  bool Destroying() const { return FDestroying.load(); }
  // Main thread: the timers.
  void StartWaitForVideoFrame();
  void StartWaitAnimationDelay();
  void StartWaitAnimation();
  void StopWaitAnimation();
  void TimerWaitForVideoFrame();
  void TimerWaitForVideoFrameForAnimation();
  void TimerWaitAnimation();
  void TimerFullScreenIcon();
  // The direction rule against the current reference point.
  TKoViewDirections DirectionsAt(Single X, Single Y) const;
  TPoint ReferencePoint(bool& Valid) const;
  // Stops for the held directions not in Keep; true when one was sent.
  bool SendStops(const TKoViewDirections& Dropped);
  void HookFormSingleViewClose(TObject* Sender, TCloseAction& Action);

  // Frame intake state. FLastFrameSection guards FLastFrame, FGUIDFrom and
  // FOnNewVideoFrame; the counters are atomic so that the in-flight check
  // and the main thread's reads need no lock, but they change under it.
  TCriticalSection FLastFrameSection;
  std::unique_ptr<TKoxBitmap> FLastFrame;  // guarded by FLastFrameSection
  bool FLastFrameOpaque = false;           // guarded by FLastFrameSection
  std::string FGUIDFrom;                   // guarded by FLastFrameSection
  TNotifyEvent FOnNewVideoFrame;           // guarded by FLastFrameSection
  std::atomic<bool> FHasImage{false};
  std::atomic<Integer> FOldImageWidth{0};
  std::atomic<Integer> FOldImageHeight{0};
  std::atomic<Integer> FIsViewerImage{0};
  std::atomic<Integer> FImgCount{0};
  std::atomic<bool> FNewFrame{false};
  std::atomic<Integer> FLockCounter{0};
  std::atomic<bool> FDestroying{false};
  // Set on the main thread once the view can paint (see ViewerHandleAllocated).
  mutable std::atomic<bool> FHandleAllocated{false};
  std::atomic<TKoVideoSource*> FVideoSource{nullptr};
  std::atomic<bool> FCameraSearchPanelVisible{false};
  std::atomic<bool> FIsWaitAnimationPlaying{false};
  std::atomic<bool> FIsVideoStreamPlaying{false};
  std::atomic<bool> FFullScreen{false};
  // Settings read by intake on the source's thread.
  std::atomic<bool> FAllowEmptyGUID{true};
  std::atomic<Word> FIndexFrom{0};
  std::atomic<bool> FAutoSize{false};
  std::atomic<bool> FRememberLastFrame{true};
  std::atomic<TKoCamViewMode> FViewMode{vvmAspect};
  std::atomic<bool> FShowCaption{true};
  std::atomic<Integer> FCaptionHeight{20};
  std::atomic<TAlphaColor> FCaptionColor{0xFF4F7EA7};

  // Main thread only from here on.
  std::unique_ptr<TKoTextSettings> FCaptionTextSettings;
  TAlphaColor FColor = 0xFF9FBEE7;
  TAlphaColor FSearchPanelColor = 0;
  TAlphaColor FSearchPanelTextColor = 0;
  TAlphaColor FFocusLineColor = 0xFFFF0000;
  TAlphaColor FHoverLineColor = 0xFF5F8EB7;
  bool FUseOptimalVideoResolution = false;
  TKoCamMoveMode FCamMoveMode = vcmmDrag;
  std::string FTitle;
  TKoCameraCaptionParts FCaptionParts{koccpAddress, koccpAlias};
  bool FShowCameraSearch = true;
  bool FShowFrameRect = true;
  TKoxLanguage FLanguage = komlEnglish;
  TKoxIconStyle FIconStyle = koisClassic;
  Integer FWaitAnimationDelay = 3000;
  bool FIsInFocus = false;
  bool FAllowFullScreen = false;
  bool FIsMultiView = false;
  TKoxFrameScaleQuality FFrameScaleQuality = komfscNormal;
  bool FIsCanFocus = true;
  bool FBackgroundRepaint = false;
  bool FIsWaitVideoFrame = false;
  std::string FTxtCameraSearch;
  TKoFPS FFPS;
  std::unique_ptr<TKoCustomCameraAnimationCounter> FWaitCounter;
  std::unique_ptr<TTimer, TKoxFreeDeleter> FTimerWaitForVideoFrame;
  std::unique_ptr<TTimer, TKoxFreeDeleter> FTimerWaitForVideoFrameForAnimation;
  std::unique_ptr<TTimer, TKoxFreeDeleter> FTimerWaitAnimation;
  std::unique_ptr<TTimer, TKoxFreeDeleter> FTimerFullScreenIcon;
  // A 1 x 1 bitmap whose canvas measures text outside painting.
  std::unique_ptr<TBitmap> FMeasure;
  TRectF FAbortButtonRect;

  // Interaction state.
  TKoViewDirections FHeld;   // pressed mouse or key
  TKoViewDirections FHover;  // under the pointer
  TPointF FMouseDownPos{-1, -1};
  bool FBtnAbortHot = false;
  bool FBtnAbortClick = false;
  bool FFullScreenButtonVisible = false;
  bool FFSBtnHot = false;
  Int64 FSLastTime = 0;
  TForm* FFormSingleView = nullptr;
  TKoCamView* FFullScreenView = nullptr;
};

}  // namespace kelvora
