// The multi-view: many video sources on one control, one cell each. A cell
// (TKoCamViewItem) owns a hidden TKoCamView that takes the frames and draws
// picture, caption and overlays, and may own an audio level strip; the
// control lays the cells out (scaling, docking, anchors), paints every cell
// itself with later cells on top, routes mouse and keys to the cell under the
// pointer or in focus, keeps one selected cell that mirror cells copy, and
// shows itself full screen as a copy on its own form.
//
// Threads: everything runs on the main thread except HookNewVideoFrame, which
// a cell's view raises on the source's drawing thread inside its frame lock;
// it touches only FRepaintList (under FRepaintLock) and atomics.
// Lock order: a source's display lock, a view's frame lock, FRepaintLock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display/fmxZkoCamView.h"
#include "fmx/Controls.h"
#include "fmx/Forms.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "rtl/SyncObjs.h"
#include "rtl/Timers.h"

namespace kelvora {

class TKoCamMultiView;
class TKoCamViewCollection;

// The thickness of a cell's audio strip.
inline constexpr Integer KoAudioViewerSize = 10;

// ---- hooks to subsystems built later ----

// How a video source is seen as a receiver (a cell's strip then shows the
// receiver's sound); the receiver's module registers it. Nil without it.
using TKoReceiverOfSource = std::function<TCustomKoReceiver*(TKoVideoSource*)>;
void KoxRegisterReceiverOfSource(TKoReceiverOfSource Fn);
// How the arrow pad is reached as a component (for its free notification);
// the pad's module registers it. Without it the pad is linked without one.
using TKoCamControlComponent = std::function<TComponent*(TKoCamControl*)>;
void KoxRegisterCamControlComponent(TKoCamControlComponent Fn);

// ---- a cell ----

class TKoCamViewItem : public TCollectionItem {
public:
  explicit TKoCamViewItem(TCollection* Collection);
  ~TKoCamViewItem() override;

  // From another TKoCamViewItem through the setters; anything else raises.
  void Assign(TPersistent* Source) override;
  std::string DisplayName() const override { return FTitle; }

  // ---- published properties ----
  TKoVideoSource* VideoSource() const { return FVideoSource; }
  void SetVideoSource(TKoVideoSource* Value);
  bool MainViewer() const { return FMainViewer; }
  void SetMainViewer(bool Value);
  bool UseFramePerSec() const { return FUseFramePerSec; }
  void SetUseFramePerSec(bool Value);
  Double FramePerSec() const { return FFramePerSec; }
  void SetFramePerSec(Double Value);
  // Written to a form stream only when it differs from 25 by more than 1e-5.
  bool StoredFramePerSec() const;
  Integer Left() const { return FLeft; }
  void SetLeft(Integer Value);
  Integer Top() const { return FTop; }
  void SetTop(Integer Value);
  Integer Width() const { return FWidth; }
  void SetWidth(Integer Value);
  Integer Height() const { return FHeight; }
  void SetHeight(Integer Value);
  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& Value);
  TKoCameraCaptionParts CaptionParts() const { return FCaptionParts; }
  void SetCaptionParts(TKoCameraCaptionParts Value);
  bool ShowCaption() const { return FShowCaption; }
  void SetShowCaption(bool Value);
  bool ShowCameraSearch() const { return FShowCameraSearch; }
  void SetShowCameraSearch(bool Value);
  TKoCamViewMode ViewMode() const { return FViewMode; }
  void SetViewMode(TKoCamViewMode Value);
  bool UseOptimalVideoResolution() const { return FUseOptimalVideoResolution; }
  void SetUseOptimalVideoResolution(bool Value);
  const std::string& GUIDFrom() const { return FGUIDFrom; }
  void SetGUIDFrom(const std::string& Value);
  Word IndexFrom() const { return FIndexFrom; }
  void SetIndexFrom(Word Value);
  // 0: the control's ViewerColor.
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor Value);
  // 0: the control's CaptionColor.
  TAlphaColor CaptionColor() const { return FCaptionColor; }
  void SetCaptionColor(TAlphaColor Value);
  TAlphaColor AudioViewerColor() const { return FAudioViewerColor; }
  void SetAudioViewerColor(TAlphaColor Value);
  bool AudioViewer() const { return FAudioViewer; }
  void SetAudioViewer(bool Value);
  TKoAlignAudioViewer AlignAudioViewer() const { return FAlignAudioViewer; }
  void SetAlignAudioViewer(TKoAlignAudioViewer Value);
  TKoAlignVideoViewer AlignVideoViewer() const { return FAlignVideoViewer; }
  void SetAlignVideoViewer(TKoAlignVideoViewer Value);
  TKoxAnchors Anchors() const { return FAnchors; }
  void SetAnchors(TKoxAnchors Value);

  // ---- public properties ----
  TKoCamView* Viewer() const { return FViewer; }
  // The strip, nil while AudioViewer is off.
  IKoAudioViewer* AViewer() const { return FAViewer; }
  TRectF Bounds() const { return GetBounds(); }

  // ---- operations ----
  Integer GetActualLeft() const { return FLeft; }
  Integer GetActualTop() const { return FTop; }
  Integer GetActualWidth() const { return FWidth; }
  Integer GetActualHeight() const { return FHeight; }
  TRectF GetBounds() const;
  // Rounds R (halves to even) into the cell, moves view and strip and
  // captures the reference unless the layout itself moves the cell.
  void SetBounds(const TRectF& R);
  void GetViewerRects(TRectF& VideoRect, TRectF& AudioRect) const;
  void AdjustViewersPositions();
  void InitAudioViewer();
  void AssignAudioViewerOrientation();
  void AssignAudioViewerProperties(TKoCamMultiView* AMultiView);
  void UpdateOriginalSize(bool Force);
  void Update();
  void ResizeViewer();
  TKoCamMultiView* GetMultiView() const;
  // The captured reference (for the layout and its tests).
  TRectF OriginalBounds() const { return FOriginalBounds; }
  TSizeF OriginalParentSize() const { return FOriginalParentSize; }

private:
  friend class TKoCamMultiView;
  TKoCamViewCollection* Cells() const;
  // The view's background and caption colours with the control's fall-backs.
  void ApplyColors();

  TKoVideoSource* FVideoSource = nullptr;
  bool FMainViewer = false;
  bool FUseFramePerSec = false;
  Double FFramePerSec = 25;
  Integer FLeft = 0, FTop = 0, FWidth = 160, FHeight = 120;
  std::string FTitle;
  TKoCameraCaptionParts FCaptionParts{koccpAddress, koccpAlias};
  bool FShowCaption = true;
  bool FShowCameraSearch = true;
  TKoCamViewMode FViewMode = vvmAspect;
  bool FUseOptimalVideoResolution = true;
  std::string FGUIDFrom;
  Word FIndexFrom = 0;
  TAlphaColor FColor = 0xFF9FBEE7;
  TAlphaColor FCaptionColor = 0;
  TAlphaColor FAudioViewerColor = 0xFFFFFFFF;
  bool FAudioViewer = false;
  TKoAlignAudioViewer FAlignAudioViewer = koaavRight;
  TKoAlignVideoViewer FAlignVideoViewer = koavvNone;
  TKoxAnchors FAnchors{komaLeft, komaTop};

  TKoCamView* FViewer = nullptr;          // owned by the control, freed by the item
  IKoMicrophoneView* FAViewer = nullptr;  // likewise
  TRectF FOriginalBounds;
  TSizeF FOriginalParentSize;
  bool FAnchorMove = false;
};

using TKoCamViewItemEvent = std::function<void(TKoCamViewItem* Item)>;

class TKoCamViewCollection : public TOwnedCollection {
public:
  explicit TKoCamViewCollection(TPersistent* AOwner)
      : TOwnedCollection(AOwner, CollectionItemClass<TKoCamViewItem>()) {}

  // A negative index gives item 0; past the end raises EListError.
  TKoCamViewItem* GetItem(int Index) const;
  TKoCamViewItem* operator[](int Index) const { return GetItem(Index); }
  void SetItem(int Index, TKoCamViewItem* Value) { GetItem(Index)->Assign(Value); }
  TKoCamViewItem* AddItem() { return static_cast<TKoCamViewItem*>(Add()); }
  // Index of the cell whose view is AViewer, -1 when none.
  int FindViewer(const TKoCamView* AViewer) const;

  TKoCamViewItemEvent OnAdd;
  TKoCamViewItemEvent OnModify;
  TKoCamViewItemEvent OnRemove;
  TKoCamViewItemEvent OnResize;

protected:
  // Into a string list: every cell's Title in index order.
  void AssignTo(TPersistent* Dest) override;
};

// ---- the control ----

using TKoSelectCamViewEvent = std::function<void(TObject* Sender, TKoCamView* Viewer, Integer ViewerIndex)>;
using TKoCamViewerPaintEvent = std::function<void(TObject* Sender, TKoCamView* Viewer, Integer ViewerIndex,
                                                  TBitmap* VideoFrame, TCanvas* ACanvas, bool& CanDrawFrame)>;

class TKoCamMultiView : public TControl {
public:
  explicit TKoCamMultiView(TComponent* AOwner);
  ~TKoCamMultiView() override;

  void Assign(TPersistent* Source) override;
  void Loaded() override;

  // ---- published properties ----
  bool AllowFullScreen() const { return FAllowFullScreen; }
  void SetAllowFullScreen(bool Value) { FAllowFullScreen = Value; }
  TKoAudioSource* AudioSource() const { return FAudioSource; }
  void SetAudioSource(TKoAudioSource* Value);
  TKoMicrophoneStyle AudioViewerStyle() const { return FAudioViewerStyle; }
  void SetAudioViewerStyle(TKoMicrophoneStyle Value);
  bool AllowEmptyGUID() const { return FAllowEmptyGUID; }
  void SetAllowEmptyGUID(bool Value);
  TAlphaColor CaptionColor() const { return FCaptionColor; }
  void SetCaptionColor(TAlphaColor Value);
  Integer CaptionHeight() const { return FCaptionHeight; }
  void SetCaptionHeight(Integer Value);
  TAlphaColor FocusLineColor() const { return FFocusLineColor; }
  void SetFocusLineColor(TAlphaColor Value);
  TAlphaColor HoverLineColor() const { return FHoverLineColor; }
  void SetHoverLineColor(TAlphaColor Value);
  Integer ViewerIndex() const { return FViewerIndex; }
  void SetViewerIndex(Integer Value);
  TKoCamControl* CameraControl() const { return FCameraControl; }
  void SetCameraControl(TKoCamControl* Value) { SetCamControl(Value); }
  TKoCamMoveMode CamMoveMode() const { return FCamMoveMode; }
  void SetCamMoveMode(TKoCamMoveMode Value);
  bool RememberLastFrame() const { return FRememberLastFrame; }
  void SetRememberLastFrame(bool Value);
  TWindowDragMode WindowDragMode() const { return FWindowDragMode; }
  void SetWindowDragMode(TWindowDragMode Value) { FWindowDragMode = Value; }
  TAlphaColor ViewerColor() const { return FViewerColor; }
  void SetViewerColor(TAlphaColor Value);
  TKoxLanguage Language() const { return FLanguage; }
  void SetLanguage(TKoxLanguage Value);
  TAlphaColor SearchPanelColor() const { return FSearchPanelColor; }
  void SetSearchPanelColor(TAlphaColor Value);
  TAlphaColor SearchPanelTextColor() const { return FSearchPanelTextColor; }
  void SetSearchPanelTextColor(TAlphaColor Value);
  Integer WaitAnimationDelay() const { return FWaitAnimationDelay; }
  void SetWaitAnimationDelay(Integer Value);
  // Repaints per second, 0 to 1000; 0 repaints at every frame.
  Integer RefreshRate() const { return FRefreshRate; }
  void SetRefreshRate(Integer Value);
  TKoxIconStyle IconStyle() const { return FIconStyle; }
  void SetIconStyle(TKoxIconStyle Value);
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor Value);
  TKoTextSettings* TextSettings() { return FTextSettings.get(); }
  TKoTextSettings* CaptionTextSettings() { return FCaptionTextSettings.get(); }
  TFont* Font() { return FTextSettings->Font(); }
  void SetFont(TFont* Value) { FTextSettings->Font()->Assign(Value); }
  TFont* CaptionFont() { return FCaptionTextSettings->Font(); }
  void SetCaptionFont(TFont* Value) { FCaptionTextSettings->Font()->Assign(Value); }
  TKoCamViewCollection* Viewers() const { return FViewers.get(); }
  // Copies Value's cells; nil is ignored.
  void SetViewers(TKoCamViewCollection* Value);
  bool ScaleViewers() const { return FScaleViewers; }
  void SetScaleViewers(bool Value);

  TKoSelectCamViewEvent OnSelectViewer;
  TKoCamViewerPaintEvent OnViewerPaint;
  TKoFullScreenEvent OnFullScreen;

  // ---- public properties ----
  TRectF ClientArea() const { return TRectF(0, 0, Width(), Height()); }
  bool FullScreen() const { return FFormMultiView != nullptr; }
  void SetFullScreen(bool Value);
  TKoCamMultiView* FullScreenMultiView() const { return FFullScreenMultiView; }
  TForm* FormMultiView() const { return FFormMultiView; }
  bool IsFullScreenViewer() const { return FFormMultiView != nullptr; }
  bool IsFullScreenButtonVisible() const { return FFullScreenButtonVisible; }
  // The refresh timer exists (RefreshRate > 0) and runs.
  bool RedrawingTimerEnabled() const;
  Integer RedrawingTimerInterval() const;

  TRectF GetVisibleRect();
  void RepaintControl();
  void BeginDraw();
  void EndDraw();

  // ---- operations ----
  void LockUpdates();
  void UnlockUpdates(bool AllowRedraw);
  bool IsUpdateLocked() const { return FLockCounter > 0; }
  TKoCamViewItem* GetViewerAt(Single X, Single Y) const;
  TKoCamViewItem* GetActiveViewer() const;
  void SetActiveViewer(TKoCamViewItem* Item);
  Integer GetFirstViewer() const;
  Integer GetLastViewer() const;
  Integer GetNextViewer(Integer Index) const;
  Integer GetPrevViewer(Integer Index) const;
  bool HasAssignedViewers() const;
  void UpdateMainViewer();
  void ClearVideoSource();
  void AssignLastFrame(TKoCamMultiView* AMultiView);
  void ChildFullScreen(bool Value);
  void DownButtonFullScreen();
  TRectF GetFullScreenButtonRect() const;

  // ---- layout ----
  TRectF AlignViewer(TKoCamViewItem* Item, TRectF& Area) const;
  void AlignViewers();
  void ResizeViewers(Integer SkipIndex);

protected:
  void Paint() override;
  void Resize() override;
  void MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;
  void MouseMove(TShiftState Shift, Single X, Single Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;
  void KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) override;
  void KeyUp(Word& Key, char16_t& KeyChar, TShiftState Shift) override;
  void DoMouseLeave() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void BeforeDestruction() override;

private:
  friend class TKoCamViewItem;
  using TKoRegionSaveStates = std::vector<TCanvasSaveState*>;

  bool Destroying() const { return ComponentState().Contains(csDestroying); }
  // With a parent, or placed in a host's widget.
  bool HasParent() const;
  bool Loading() const { return ComponentState().Contains(csLoading); }
  bool Designing() const { return ComponentState().Contains(csDesigning); }
  void InstallCollectionHooks();
  void SetCamControl(TKoCamControl* Value);
  void ClearLinksToCameraControl();
  void UpdateRedrawingTimer();
  void TimerRedraw();
  void TimerFullScreenButton();
  void ApplyToViews(const std::function<void(TKoCamView*)>& Fn);
  void ApplyTextSettings();
  // The free notification of Source, kept while some cell or the control uses it.
  void ReleaseSource(TComponent* Source);
  TKoCamViewItem* ItemOfView(const TKoCamView* View) const;
  TKoCamViewItem* Cell(int Index) const { return FViewers->GetItem(Index); }
  int CellCount() const { return FViewers ? FViewers->Count() : 0; }

  // Drawing.
  void Draw();
  void DrawBackground();
  void DrawVideoViewer(TKoCamViewItem* Item, bool FullRedraw, bool DrawCaption);
  void DrawAudioViewer(TKoCamViewItem* Item, bool FullRedraw);
  void DrawButtons();
  void SetViewerRegion(TKoCamViewItem* Item, bool Flag, TKoRegionSaveStates& Regions);
  void RestoreRegions(TKoRegionSaveStates& Regions);

  // Hooks of the collection.
  void HookAppendItem(TKoCamViewItem* Item);
  void HookModifyItem(TKoCamViewItem* Item);
  void HookRemoveItem(TKoCamViewItem* Item);
  void HookResizeItem(TKoCamViewItem* Item);
  // Hooks of the cells' views and strips.
  void HookPaint(TObject* Sender, TBitmap* VideoFrame, TCanvas* ACanvas, Single OffX, Single OffY,
                 bool& CanDrawFrame);
  void HookNewVideoFrame(TObject* Sender);  // the source's thread
  void HookBeginVideoStream(TObject* Sender);
  void HookDrawVideoViewer(TObject* Sender, bool FullRedraw);
  void HookDrawCameraSearch(TObject* Sender);
  void HookClearLastFrame(TObject* Sender);
  void HookButtonAbortClick(TObject* Sender);
  void HookChangeFocus(TObject* Sender);
  void HookAudioRepainting(TObject* Sender);
  void HookMultiViewClose(TObject* Sender, TCloseAction& Action);

  // Some cell's view holds a frame not painted yet.
  bool HasWaitingFrames() const;
  // Unlocks a view after routing input to it, painting frames it held back.
  void UnlockView(TKoCamView* View);
  // Cell routing of the mouse; the view gets coordinates of its own rectangle.
  static TPointF ViewPoint(TKoCamViewItem* Item, Single X, Single Y);

  bool FAllowFullScreen = false;
  TKoAudioSource* FAudioSource = nullptr;
  TKoMicrophoneStyle FAudioViewerStyle = kompsHistogram;
  bool FAllowEmptyGUID = true;
  TAlphaColor FCaptionColor = 0xFF4F7EA7;
  Integer FCaptionHeight = 20;
  TAlphaColor FFocusLineColor = 0xFFFF0000;
  TAlphaColor FHoverLineColor = 0xFF5F8EB7;
  Integer FViewerIndex = -1;
  TKoCamControl* FCameraControl = nullptr;
  TKoCamMoveMode FCamMoveMode = vcmmToCursor;
  bool FRememberLastFrame = true;
  TWindowDragMode FWindowDragMode = mwmCaption;
  TAlphaColor FViewerColor = 0xFF9FBEE7;
  TKoxLanguage FLanguage = komlEnglish;
  TAlphaColor FSearchPanelColor = 0;
  TAlphaColor FSearchPanelTextColor = 0;
  Integer FWaitAnimationDelay = 3000;
  Integer FRefreshRate = 0;
  TKoxIconStyle FIconStyle = koisClassic;
  TAlphaColor FColor = 0xFFFFFFFF;
  bool FScaleViewers = true;
  std::unique_ptr<TKoTextSettings> FTextSettings;
  std::unique_ptr<TKoTextSettings> FCaptionTextSettings;
  std::unique_ptr<TKoCamViewCollection> FViewers;

  Integer FLockCounter = 0;
  bool FFullScreenButtonVisible = false;
  bool FFullScreenButtonHot = false;
  Int64 FLastMouseMove = 0;
  std::unique_ptr<TTimer, TKoxFreeDeleter> FTimerFullScreenButton;
  std::unique_ptr<TTimer, TKoxFreeDeleter> FTimerRedraw;
  TKoCamViewItem* FMouseItem = nullptr;
  TForm* FFormMultiView = nullptr;
  TKoCamMultiView* FFullScreenMultiView = nullptr;
  TCanvasSaveState* FCanvasState = nullptr;
  // True while Draw runs: the views' owner-draw calls made to clear their
  // in-flight flags must not ask for another paint.
  bool FDrawing = false;
  // Set first thing in BeforeDestruction: cells then leave without re-layout.
  bool FDestroyingSelf = false;
  // The cells are in full-screen state (this control opened a copy).
  bool FChildFullScreen = false;

  // Read by HookNewVideoFrame on the sources' threads.
  std::atomic<bool> FTimerOn{false};
  std::atomic<bool> FCopyShown{false};
  TCriticalSection FRepaintLock;
  std::vector<TKoCamView*> FRepaintList;  // guarded by FRepaintLock
};

}  // namespace kelvora
