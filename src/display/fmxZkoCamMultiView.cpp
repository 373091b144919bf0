// The multi-view control: properties, selection and mirror cells, the timed
// repaint, painting every cell with later cells on top, mouse and keys routed
// to cells, and the full-screen copy. The cells and their layout are in
// fmxZkoCamMultiView_Cells.cpp.
#include "display/fmxZkoCamMultiView.h"

#include <algorithm>
#include <cmath>

#include "foundation/fmxZkoCore.h"

namespace kelvora {

// Set through KoxRegisterReceiverOfSource. It has external linkage, unlike gCamControlComponent
// below, which can only be reached through the functions of this unit.
TKoReceiverOfSource gKoReceiverOfSource;

namespace {

// Turns a pad into the component that stands for it. It is empty until
// KoxRegisterCamControlComponent is called, and PadComponent then answers null.
TKoCamControlComponent gCamControlComponent;

// Rounds by the current floating-point mode, which by default sends halves to the even neighbour:
// 2.5 gives 2 and 3.5 gives 4.
Integer RoundI(double V) { return Integer(std::nearbyint(V)); }

// The timer comes back stopped, so the caller decides when ticks begin. It has no owner component;
// the returned pointer alone frees it.
std::unique_ptr<TTimer, TKoxFreeDeleter> MakeTimer(uint32_t Interval, std::function<void()> OnTick) {
  std::unique_ptr<TTimer, TKoxFreeDeleter> t(new TTimer(nullptr));
  t->SetEnabled(false);
  t->SetInterval(Interval);
  t->OnTimer = [OnTick = std::move(OnTick)](TObject*) { OnTick(); };
  return t;
}

// Null means there is nothing to register with: SetCamControl then asks for no free notification
// and Notification cannot recognise the pad. Such a pad must be taken off with
// SetCamControl(nullptr) before it goes.
TComponent* PadComponent(TKoCamControl* Pad) {
  return Pad && gCamControlComponent ? gCamControlComponent(Pad) : nullptr;
}

// KeyDown uses this to tell plain navigation keys, which move the selection, from combinations,
// which go to the focused view.
bool HasModifiers(TShiftState Shift) {
  return Shift.Contains(ssShift) || Shift.Contains(ssAlt) || Shift.Contains(ssCtrl) ||
         Shift.Contains(ssCommand);
}

}  // namespace

void KoxRegisterReceiverOfSource(TKoReceiverOfSource Fn) { gKoReceiverOfSource = std::move(Fn); }
void KoxRegisterCamControlComponent(TKoCamControlComponent Fn) { gCamControlComponent = std::move(Fn); }

// ---- construction and destruction ----

TKoCamMultiView::TKoCamMultiView(TComponent* AOwner) : TControl(AOwner) {
  // Held while the parts below are made, so that nothing set here can start a repaint. The
  // UnlockUpdates(false) at the end balances it.
  LockUpdates();
  SetCanFocus(true);
  SetTabStop(true);
  // The designer gets no timer, and MouseMove shows the full-screen button only when this timer
  // exists, so the button stays away at design time.
  if (!Designing()) FTimerFullScreenButton = MakeTimer(1000, [this] { TimerFullScreenButton(); });
  FTextSettings = std::make_unique<TKoTextSettings>();
  FCaptionTextSettings = std::make_unique<TKoTextSettings>();
  // Both settings objects share this handler, so a change in either one copies both into every
  // view before the repaint.
  FTextSettings->OnChanged = [this](TObject*) {
    ApplyTextSettings();
    RepaintControl();
  };
  FCaptionTextSettings->OnChanged = FTextSettings->OnChanged;
  FViewers = std::make_unique<TKoCamViewCollection>(this);
  // The hooks must be in place before the first cell is added, because HookAppendItem is what
  // creates a cell's view.
  InstallCollectionHooks();
  UnlockUpdates(false);
}

TKoCamMultiView::~TKoCamMultiView() {
  // Reached by a plain delete: the cells still go while the control is whole.
  if (!FDestroyingSelf) {
    // Set before the cells go: HookRemoveItem checks it and then skips choosing a new selection,
    // the layout and the repaint.
    FDestroyingSelf = true;
    FTimerOn = false;
    FTimerRedraw.reset();
    FViewers->Clear();
  }
}

// Takes the control apart in a fixed order: flag, full-screen form, timers, pad, cells, audio
// source, then the base class. A second call finds FDestroyingSelf set and goes straight to the
// base.
void TKoCamMultiView::BeforeDestruction() {
  if (FDestroyingSelf) {
    TControl::BeforeDestruction();
    return;
  }
  FDestroyingSelf = true;
  LockUpdates();
  if (TForm* form = FFormMultiView) {
    // Cleared before the form is freed, so nothing that runs during the free finds a dying form
    // through this member.
    FFormMultiView = nullptr;
    form->RemoveFreeNotification(this);
    if (FChildFullScreen) {
      // Our full-screen form goes with us; its close handler must not run on
      // a control being torn down. (A copy leaves its form to the opener.)
      form->OnClose = nullptr;
      // The copy is owned by the form and dies in form->Free() below, so it lets go of the shared
      // video sources first.
      if (FFullScreenMultiView) FFullScreenMultiView->ClearVideoSource();
      FFullScreenMultiView = nullptr;
      FCopyShown = false;
      form->Free();
    }
  }
  if (FTimerFullScreenButton) FTimerFullScreenButton->SetEnabled(false);
  // Cleared before the timer is released. A drawing thread that brings a frame in between then no
  // longer adds to a list that no tick would empty.
  FTimerOn = false;
  FTimerRedraw.reset();
  // Must come before the cells are cleared: the pad is unlinked from the sources by walking the
  // cells.
  SetCamControl(nullptr);
  // Cells go while the control is whole; each OnRemove sees it destroying.
  FViewers->Clear();
  if (FAudioSource) {
    FAudioSource->RemoveFreeNotification(this);
    FAudioSource = nullptr;
  }
  TControl::BeforeDestruction();
}

// Ties the collection's events to this control. The handlers capture this, so a collection must
// not outlive the control with them installed.
void TKoCamMultiView::InstallCollectionHooks() {
  FViewers->OnAdd = [this](TKoCamViewItem* Item) { HookAppendItem(Item); };
  FViewers->OnModify = [this](TKoCamViewItem* Item) { HookModifyItem(Item); };
  FViewers->OnRemove = [this](TKoCamViewItem* Item) { HookRemoveItem(Item); };
  FViewers->OnResize = [this](TKoCamViewItem* Item) { HookResizeItem(Item); };
}

// Runs when a component this control watches is being freed, and drops each reference to it. The
// tests do not exclude one another, because one component can be used in several places, for
// example a source shown by the selected cell and by its mirrors.
void TKoCamMultiView::Notification(TComponent* AComponent, TOperation Operation) {
  TControl::Notification(AComponent, Operation);
  if (Operation != opRemove || !AComponent) return;
  // The pad itself is not compared; its component is, as that is what SetCamControl registered
  // with.
  if (FCameraControl && AComponent == PadComponent(FCameraControl)) SetCamControl(nullptr);
  if (AComponent == FAudioSource) {
    FAudioSource = nullptr;
    if (!FDestroyingSelf)
      for (int i = 0; i < CellCount(); ++i) Cell(i)->AssignAudioViewerProperties(this);
  }
  if (FFormMultiView && AComponent == FFormMultiView) {
    // The form went without its close handler (its owner was freed).
    FFormMultiView = nullptr;
    FFullScreenMultiView = nullptr;
    FCopyShown = false;
    // Does here what HookMultiViewClose would have done, so the views leave full-screen mode and
    // OnFullScreen reports the end on this path as well.
    ChildFullScreen(false);
    if (OnFullScreen) OnFullScreen(this, false);
  }
  for (int i = 0; i < CellCount(); ++i) {
    TKoCamViewItem* item = Cell(i);
    if (item->FViewer && AComponent == static_cast<TComponent*>(item->FViewer)) item->FViewer = nullptr;
    if (item->FAViewer && AComponent == item->FAViewer->Control()) item->FAViewer = nullptr;
    if (item->FVideoSource && AComponent == static_cast<TComponent*>(item->FVideoSource))
      item->SetVideoSource(nullptr);
  }
}

// One free notification serves all uses of a source, so it is dropped only when neither the audio
// side nor any cell still holds it. The caller must have changed its own reference first, or the
// source looks used and the notification stays. With a selected cell and a mirror on one source,
// clearing the mirror keeps it.
void TKoCamMultiView::ReleaseSource(TComponent* Source) {
  if (!Source) return;
  if (Source == FAudioSource) return;
  for (int i = 0; i < CellCount(); ++i)
    if (static_cast<TComponent*>(Cell(i)->VideoSource()) == Source) return;
  Source->RemoveFreeNotification(this);
}

// Copies settings first, then events, then the cells, and last the values that depend on the
// cells. A source of another class is left to the base.
void TKoCamMultiView::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TKoCamMultiView*>(Source);
  if (!src) {
    TControl::Assign(Source);
    return;
  }
  if (src == this) return;
  SetCursor(src->Cursor());
  SetHint(src->Hint());
  SetShowHint(src->ShowHint());
  SetAudioSource(src->FAudioSource);
  SetAudioViewerStyle(src->FAudioViewerStyle);
  SetAllowEmptyGUID(src->FAllowEmptyGUID);
  SetCaptionColor(src->FCaptionColor);
  SetCaptionHeight(src->FCaptionHeight);
  SetFocusLineColor(src->FFocusLineColor);
  SetHoverLineColor(src->FHoverLineColor);
  SetCamControl(src->FCameraControl);
  SetCamMoveMode(src->FCamMoveMode);
  SetRememberLastFrame(src->FRememberLastFrame);
  SetWindowDragMode(src->FWindowDragMode);
  SetViewerColor(src->FViewerColor);
  SetLanguage(src->FLanguage);
  SetSearchPanelColor(src->FSearchPanelColor);
  SetSearchPanelTextColor(src->FSearchPanelTextColor);
  SetIconStyle(src->FIconStyle);
  SetWaitAnimationDelay(src->FWaitAnimationDelay);
  SetColor(src->FColor);
  FTextSettings->Assign(src->FTextSettings.get());
  FCaptionTextSettings->Assign(src->FCaptionTextSettings.get());
  // OnFullScreen is left out of the events copied here. For the full-screen copy the opening
  // control raises it itself, in DownButtonFullScreen and when the form closes.
  OnSelectViewer = src->OnSelectViewer;
  OnViewerPaint = src->OnViewerPaint;
  OnClick = src->OnClick;
  OnDblClick = src->OnDblClick;
  OnEnter = src->OnEnter;
  OnExit = src->OnExit;
  OnKeyDown = src->OnKeyDown;
  OnKeyUp = src->OnKeyUp;
  OnMouseDown = src->OnMouseDown;
  OnMouseMove = src->OnMouseMove;
  OnMouseUp = src->OnMouseUp;
  FViewers->Assign(src->FViewers.get());
  // Written directly instead of through SetViewerIndex, which would clear the pad links of the
  // sources, could change their frame rates and would move the focus.
  FViewerIndex = src->FViewerIndex;
  SetScaleViewers(src->FScaleViewers);
  SetAllowFullScreen(src->FAllowFullScreen);
  // Comes after the cells, because the repaint timer is enabled only when some cell has a video
  // source.
  SetRefreshRate(src->FRefreshRate);
}

// Catches up on work put off while the form was being read: HookAppendItem skips ApplyColors and
// UpdateRedrawingTimer returns at once while loading. Both therefore have to follow the base call,
// which ends the loading state.
void TKoCamMultiView::Loaded() {
  for (int i = 0; i < CellCount(); ++i) {
    Cell(i)->AdjustViewersPositions();
    Cell(i)->UpdateOriginalSize(true);
  }
  TControl::Loaded();
  for (int i = 0; i < CellCount(); ++i) {
    Cell(i)->ApplyColors();
    Cell(i)->AssignAudioViewerProperties(this);
  }
  UpdateRedrawingTimer();
}

// ---- properties ----

void TKoCamMultiView::ApplyToViews(const std::function<void(TKoCamView*)>& Fn) {
  // A cell can be without a view, for example after Notification has cleared the pointer, so each
  // one is tested.
  for (int i = 0; i < CellCount(); ++i)
    if (TKoCamView* v = Cell(i)->Viewer()) Fn(v);
}

void TKoCamMultiView::ApplyTextSettings() {
  ApplyToViews([this](TKoCamView* v) {
    v->TextSettings()->Assign(FTextSettings.get());
    v->CaptionTextSettings()->Assign(FCaptionTextSettings.get());
  });
}

void TKoCamMultiView::SetAudioSource(TKoAudioSource* Value) {
  if (FAudioSource == Value) return;
  TKoAudioSource* old = FAudioSource;
  // The new value is stored before the old source is released, since ReleaseSource keeps the
  // notification of whatever FAudioSource points to. An old source that a cell also uses for video
  // keeps its notification.
  FAudioSource = Value;
  if (old) ReleaseSource(old);
  if (Value) Value->FreeNotification(this);
  for (int i = 0; i < CellCount(); ++i) Cell(i)->AssignAudioViewerProperties(this);
}

void TKoCamMultiView::SetAudioViewerStyle(TKoMicrophoneStyle Value) {
  if (FAudioViewerStyle == Value) return;
  FAudioViewerStyle = Value;
  for (int i = 0; i < CellCount(); ++i) Cell(i)->AssignAudioViewerProperties(this);
  RepaintControl();
}

// The value is stored as well as pushed to the views, because HookAppendItem hands it to the view
// of a cell added later.
void TKoCamMultiView::SetAllowEmptyGUID(bool Value) {
  FAllowEmptyGUID = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetAllowEmptyGUID(Value); });
}

// A cell colour of 0 means the cell has none of its own and follows the control. Cells with their
// own caption colour are left alone.
void TKoCamMultiView::SetCaptionColor(TAlphaColor Value) {
  if (FCaptionColor == Value) return;
  FCaptionColor = Value;
  for (int i = 0; i < CellCount(); ++i)
    if (Cell(i)->CaptionColor() == 0 && Cell(i)->Viewer()) Cell(i)->Viewer()->SetCaptionColor(Value);
  RepaintControl();
}

void TKoCamMultiView::SetCaptionHeight(Integer Value) {
  if (FCaptionHeight == Value) return;
  FCaptionHeight = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetCaptionHeight(Value); });
  RepaintControl();
}

void TKoCamMultiView::SetFocusLineColor(TAlphaColor Value) {
  if (FFocusLineColor == Value) return;
  FFocusLineColor = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetFocusLineColor(Value); });
  RepaintControl();
}

void TKoCamMultiView::SetHoverLineColor(TAlphaColor Value) {
  if (FHoverLineColor == Value) return;
  FHoverLineColor = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetHoverLineColor(Value); });
  RepaintControl();
}

void TKoCamMultiView::SetCamMoveMode(TKoCamMoveMode Value) {
  FCamMoveMode = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetCamMoveMode(Value); });
}

void TKoCamMultiView::SetRememberLastFrame(bool Value) {
  FRememberLastFrame = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetRememberLastFrame(Value); });
}

// Goes through each cell's ApplyColors instead of writing to the views, so the cell settles which
// colour its view gets.
void TKoCamMultiView::SetViewerColor(TAlphaColor Value) {
  if (FViewerColor == Value) return;
  FViewerColor = Value;
  for (int i = 0; i < CellCount(); ++i) Cell(i)->ApplyColors();
  RepaintControl();
}

void TKoCamMultiView::SetLanguage(TKoxLanguage Value) {
  if (FLanguage == Value) return;
  FLanguage = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetLanguage(Value); });
  RepaintControl();
}

void TKoCamMultiView::SetSearchPanelColor(TAlphaColor Value) {
  if (FSearchPanelColor == Value) return;
  FSearchPanelColor = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetSearchPanelColor(Value); });
  RepaintControl();
}

void TKoCamMultiView::SetSearchPanelTextColor(TAlphaColor Value) {
  if (FSearchPanelTextColor == Value) return;
  FSearchPanelTextColor = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetSearchPanelTextColor(Value); });
  RepaintControl();
}

void TKoCamMultiView::SetWaitAnimationDelay(Integer Value) {
  FWaitAnimationDelay = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetWaitAnimationDelay(Value); });
}

// Timed repaints per second. 0 removes the timer, and each new frame then posts its own view's
// repaint. The clamp turns -5 into 0 and 5000 into 1000, which is an interval of 1 ms.
void TKoCamMultiView::SetRefreshRate(Integer Value) {
  // 1000 div a rate above 1000 would be a 0 ms interval, which stops a timer.
  Value = std::clamp<Integer>(Value, 0, 1000);
  if (FRefreshRate == Value) return;
  FRefreshRate = Value;
  UpdateRedrawingTimer();
}

void TKoCamMultiView::SetIconStyle(TKoxIconStyle Value) {
  if (FIconStyle == Value) return;
  FIconStyle = Value;
  ApplyToViews([Value](TKoCamView* v) { v->SetIconStyle(Value); });
  RepaintControl();
}

void TKoCamMultiView::SetColor(TAlphaColor Value) {
  if (FColor == Value) return;
  FColor = Value;
  RepaintControl();
}

// Copies the contents; the passed collection stays with the caller. The hooks are installed again
// so that they point at this control whatever the assignment did to them.
void TKoCamMultiView::SetViewers(TKoCamViewCollection* Value) {
  if (!Value || Value == FViewers.get()) return;
  FViewers->Assign(Value);
  InstallCollectionHooks();
}

void TKoCamMultiView::SetScaleViewers(bool Value) {
  if (FScaleViewers == Value) return;
  FScaleViewers = Value;
  for (int i = 0; i < CellCount(); ++i) Cell(i)->UpdateOriginalSize(false);
  ResizeViewers(-1);
}

// DownButtonFullScreen is a toggle, so it may be called only when the wanted state differs from
// the present one.
void TKoCamMultiView::SetFullScreen(bool Value) {
  if (Value == FullScreen()) return;
  DownButtonFullScreen();
  RepaintControl();
}

bool TKoCamMultiView::RedrawingTimerEnabled() const { return FTimerRedraw && FTimerRedraw->Enabled(); }

Integer TKoCamMultiView::RedrawingTimerInterval() const {
  return FTimerRedraw ? Integer(FTimerRedraw->Interval()) : 0;
}

// ---- selection ----

TKoCamViewItem* TKoCamMultiView::ItemOfView(const TKoCamView* View) const {
  const int i = FViewers->FindViewer(View);
  return i >= 0 ? Cell(i) : nullptr;
}

// Mirror cells cannot be selected and are passed over. The result is -1 when there are no cells or
// only mirrors.
Integer TKoCamMultiView::GetFirstViewer() const {
  for (int i = 0; i < CellCount(); ++i)
    if (!Cell(i)->MainViewer()) return i;
  return -1;
}

Integer TKoCamMultiView::GetLastViewer() const {
  for (int i = CellCount() - 1; i >= 0; --i)
    if (!Cell(i)->MainViewer()) return i;
  return -1;
}

// Wraps round at the end. With cells 0, 1, 2 where 1 is a mirror, the next after 0 is 2 and the
// next after 2 is 0. An index of -1 gives the first selectable cell.
Integer TKoCamMultiView::GetNextViewer(Integer Index) const {
  if (Index >= 0)
    for (int i = Index + 1; i < CellCount(); ++i)
      if (!Cell(i)->MainViewer()) return i;
  return GetFirstViewer();
}

// The counterpart of GetNextViewer, wrapping from the first cell to the last. An index past the
// end is pulled in: with three cells and index 7 the search starts at cell 2.
Integer TKoCamMultiView::GetPrevViewer(Integer Index) const {
  if (Index >= 0)
    for (int i = std::min(Index - 1, CellCount() - 1); i >= 0; --i)
      if (!Cell(i)->MainViewer()) return i;
  return GetLastViewer();
}

// Searches from the last cell down, because later cells are painted on top; the cell found is the
// one seen at that point.
TKoCamViewItem* TKoCamMultiView::GetViewerAt(Single X, Single Y) const {
  for (int i = CellCount() - 1; i >= 0; --i)
    if (Cell(i)->GetBounds().Contains(PointF(X, Y))) return Cell(i);
  return nullptr;
}

// Reads the views' focus flags and not FViewerIndex. HookChangeFocus is what brings the index into
// line with the flags.
TKoCamViewItem* TKoCamMultiView::GetActiveViewer() const {
  for (int i = 0; i < CellCount(); ++i)
    if (Cell(i)->Viewer() && Cell(i)->Viewer()->IsInFocus()) return Cell(i);
  return nullptr;
}

void TKoCamMultiView::SetActiveViewer(TKoCamViewItem* Item) {
  // A mirror cell cannot be selected; clicking it keeps the selection (and
  // its focus) as it is.
  if (Item && Item->MainViewer()) return;
  // Null takes the focus from every view. FViewerIndex is not written here; it follows through
  // each view's OnChangeFocus, which leads to HookChangeFocus.
  for (int i = 0; i < CellCount(); ++i)
    if (TKoCamView* v = Cell(i)->Viewer()) v->SetIsInFocus(Cell(i) == Item);
}

bool TKoCamMultiView::HasAssignedViewers() const {
  for (int i = 0; i < CellCount(); ++i)
    if (Cell(i)->VideoSource()) return true;
  return false;
}

// Unlinks the sources of all cells, not only the selected one, so no earlier selection can still
// answer to the pad.
void TKoCamMultiView::ClearLinksToCameraControl() {
  for (int i = 0; i < CellCount(); ++i)
    if (TKoVideoSource* s = Cell(i)->VideoSource()) s->SetCameraControl(nullptr);
}

// Selects a cell. A negative value means none and becomes -1, and a value past the end becomes the
// last cell: with four cells, 9 becomes 3. A mirror is refused and the selection stays as it was.
void TKoCamMultiView::SetViewerIndex(Integer Value) {
  const int n = CellCount();
  const Integer index = Value < 0 || n == 0 ? -1 : std::min<Integer>(Value, n - 1);
  if (index >= 0 && Cell(index)->MainViewer()) return;
  // Done even when the index does not change. The pad is linked again at the end, to the selected
  // cell's source as it is by then.
  ClearLinksToCameraControl();
  if (index != FViewerIndex) {
    if (FViewerIndex >= 0 && FViewerIndex < n) {
      TKoCamViewItem* old = Cell(FViewerIndex);
      TKoVideoSource* s = old->VideoSource();
      // Mirrors may have driven this source faster while it was selected, so it goes back to the
      // rate of its own cell. The tolerance avoids setting a rate that is already right.
      if (old->UseFramePerSec() && s && std::fabs(s->FramePerSec() - old->FramePerSec()) > 1e-5)
        s->SetFramePerSec(old->FramePerSec());
      if (old->Viewer()) old->Viewer()->SetIsInFocus(false);
    }
    // Stored before the new view gets the focus. HookChangeFocus then finds its index equal to
    // FViewerIndex and only refreshes the mirrors, instead of calling back into this method.
    FViewerIndex = index;
    if (index >= 0) {
      TKoCamViewItem* cell = Cell(index);
      if (TKoVideoSource* s = cell->VideoSource(); s && cell->UseFramePerSec()) {
        // The selected source runs as fast as the fastest mirror asks.
        Double rate = s->FramePerSec();
        // For example, a source at 10 frames per second with mirrors asking for 25 and 15 is
        // raised to 25. The rate is never lowered here.
        for (int i = 0; i < n; ++i)
          if (Cell(i)->MainViewer()) rate = std::max(rate, Cell(i)->FramePerSec());
        if (std::fabs(s->FramePerSec() - rate) > 1e-5) s->SetFramePerSec(rate);
      }
      if (cell->Viewer()) cell->Viewer()->SetIsInFocus(true);
    }
  }
  // Also runs for an unchanged index, since the selected cell may have been given another source
  // in the meantime.
  UpdateMainViewer();
  if (FCameraControl && FViewerIndex >= 0 && FViewerIndex < n)
    if (TKoVideoSource* s = Cell(FViewerIndex)->VideoSource()) s->SetCameraControl(FCameraControl);
}

// The old pad is fully detached, both its free notification and its links to the sources, before
// the new one is stored. Only the selected cell's source is linked to the new pad.
void TKoCamMultiView::SetCamControl(TKoCamControl* Value) {
  if (FCameraControl == Value) return;
  if (FCameraControl) {
    if (TComponent* c = PadComponent(FCameraControl)) c->RemoveFreeNotification(this);
    ClearLinksToCameraControl();
  }
  FCameraControl = Value;
  if (!Value) return;
  if (TComponent* c = PadComponent(Value)) c->FreeNotification(this);
  if (FViewerIndex >= 0 && FViewerIndex < CellCount())
    if (TKoVideoSource* s = Cell(FViewerIndex)->VideoSource()) s->SetCameraControl(Value);
}

// Makes every mirror cell show what the selected cell shows. Without a selection the mirrors lose
// their source and picture.
void TKoCamMultiView::UpdateMainViewer() {
  if (Destroying() || FDestroyingSelf) return;
  TKoCamViewItem* sel = FViewerIndex >= 0 && FViewerIndex < CellCount() ? Cell(FViewerIndex) : nullptr;
  for (int i = 0; i < CellCount(); ++i) {
    TKoCamViewItem* c = Cell(i);
    if (!c->MainViewer()) continue;
    if (!sel) {
      c->SetVideoSource(nullptr);
      if (c->Viewer()) c->Viewer()->ClearLastFrame(true);
      continue;
    }
    c->SetGUIDFrom(sel->GUIDFrom());
    c->SetIndexFrom(sel->IndexFrom());
    c->SetVideoSource(sel->VideoSource());
    if (c->Viewer() && sel->Viewer()) {
      // The mirror takes over the present picture so that it need not wait for the next frame.
      // Without video in the selected cell the mirror is cleared, or the picture of the former
      // selection would remain.
      if (sel->Viewer()->IsVideoPresent())
        c->Viewer()->AssignLastFrame(sel->Viewer());
      else
        c->Viewer()->ClearLastFrame(true);
    }
  }
}

void TKoCamMultiView::ClearVideoSource() {
  for (int i = 0; i < CellCount(); ++i) Cell(i)->SetVideoSource(nullptr);
}

// Pairs the cells by index, so nothing is copied when the counts differ. It is used in both
// directions: into the full-screen copy when it opens and back when it closes.
void TKoCamMultiView::AssignLastFrame(TKoCamMultiView* AMultiView) {
  if (!AMultiView || AMultiView->CellCount() != CellCount()) return;
  for (int i = 0; i < CellCount(); ++i) {
    TKoCamView* mine = Cell(i)->Viewer();
    TKoCamView* theirs = AMultiView->Cell(i)->Viewer();
    if (mine && theirs) mine->AssignLastFrame(theirs);
  }
}

// ---- hooks of the collection ----

void TKoCamMultiView::HookAppendItem(TKoCamViewItem* Item) {
  // Builds the view behind a new cell. The control owns it and is its parent, but it stays
  // invisible: Draw paints it, and the mouse and key methods feed it.
  auto* v = new TKoCamView(this);
  Item->FViewer = v;
  v->SetParent(this);
  v->SetVisible(false);
  v->SetIsMultiView(true);
  // Input reaches cells through the control, which keeps the keyboard focus.
  v->SetCanFocus(false);
  // Keeps the many setters below from each asking for a repaint; the lock is released at the end
  // of the set-up.
  v->LockUpdates();
  v->SetVideoSource(Item->VideoSource());
  Item->AdjustViewersPositions();
  v->SetLanguage(FLanguage);
  v->SetTitle(Item->Title());
  v->SetCaptionParts(Item->CaptionParts());
  v->SetShowCaption(Item->ShowCaption());
  v->SetCaptionHeight(FCaptionHeight);
  v->SetShowCameraSearch(Item->ShowCameraSearch());
  v->SetUseOptimalVideoResolution(Item->UseOptimalVideoResolution());
  v->SetViewMode(Item->ViewMode());
  v->SetAllowEmptyGUID(FAllowEmptyGUID);
  v->SetGUIDFrom(Item->GUIDFrom());
  v->SetIndexFrom(Item->IndexFrom());
  v->OnMultiPaint = [this](TObject* Sender, TBitmap* Frame, TCanvas* C, Single X, Single Y, bool& CanDraw) {
    HookPaint(Sender, Frame, C, X, Y, CanDraw);
  };
  // This handler runs on the source's drawing thread, so what it calls may touch shared state only
  // through atomics or under FRepaintLock.
  v->SetOnNewVideoFrame([this](TObject* Sender) { HookNewVideoFrame(Sender); });
  v->OnMultiBeginVideoStream = [this, v](TObject*) { HookBeginVideoStream(v); };
  v->OnOwnerDraw = [this](TObject* Sender, bool FullRedraw) { HookDrawVideoViewer(Sender, FullRedraw); };
  v->OnOwnerCameraSearch = [this](TObject* Sender) { HookDrawCameraSearch(Sender); };
  v->OnClearLastFrame = [this](TObject* Sender) { HookClearLastFrame(Sender); };
  v->OnButtonAbortClick = [this](TObject* Sender) { HookButtonAbortClick(Sender); };
  // While loading, the colours may not be complete yet; Loaded applies them afterwards.
  if (!Loading()) Item->ApplyColors();
  v->SetFocusLineColor(FFocusLineColor);
  v->SetHoverLineColor(FHoverLineColor);
  v->SetSearchPanelColor(FSearchPanelColor);
  v->SetSearchPanelTextColor(FSearchPanelTextColor);
  v->SetIconStyle(FIconStyle);
  v->SetCamMoveMode(FCamMoveMode);
  v->SetRememberLastFrame(FRememberLastFrame);
  v->TextSettings()->Assign(FTextSettings.get());
  v->CaptionTextSettings()->Assign(FCaptionTextSettings.get());
  v->OnChangeFocus = [this](TObject* Sender) { HookChangeFocus(Sender); };
  v->SetWaitAnimationDelay(FWaitAnimationDelay);
  if (Item->MainViewer()) v->LockFocus();
  // A cell made while the control is locked stays locked as deep as the rest.
  for (Integer i = 0; i < FLockCounter; ++i) v->LockUpdates();
  // Releases only the lock taken during set-up. With FLockCounter at 2 the view has been locked
  // three times and stays locked twice, which matches the UnlockUpdates calls still to come.
  v->UnlockUpdates(true);
  RepaintControl();
  UpdateRedrawingTimer();
}

void TKoCamMultiView::HookModifyItem(TKoCamViewItem* Item) {
  (void)Item;
  RepaintControl();
}

void TKoCamMultiView::HookRemoveItem(TKoCamViewItem* Item) {
  {
    // The drawing thread adds views to this list, so the leaving view is taken out under the lock.
    // This happens before the check for destruction, as it is needed in that case too.
    TKoxLockGuard lock(FRepaintLock);
    std::erase(FRepaintList, Item->Viewer());
  }
  if (FMouseItem == Item) FMouseItem = nullptr;
  if (Destroying() || FDestroyingSelf) return;
  const Integer index = Item->Index();
  if (index == FViewerIndex) {
    // The cell still counts in the list at this point. When the search wraps all the way back to
    // the leaving cell, no other can be selected and the selection becomes empty.
    Integer prev = GetPrevViewer(index);
    if (prev == index) prev = -1;
    SetViewerIndex(prev);
    // Indexes above the leaving cell drop by one. With cells 0 to 3 and cell 0 selected and
    // removed, the search wraps to 3, which becomes 2 once the cell is gone.
    if (FViewerIndex > index) --FViewerIndex;
  } else if (index < FViewerIndex) {
    --FViewerIndex;
  }
  ResizeViewers(index);
  UpdateRedrawingTimer();
  RepaintControl();
}

void TKoCamMultiView::HookResizeItem(TKoCamViewItem* Item) {
  (void)Item;
  if (!IsUpdateLocked()) ResizeViewers(-1);
}

// ---- hooks of the views ----

void TKoCamMultiView::HookPaint(TObject* Sender, TBitmap* VideoFrame, TCanvas* ACanvas, Single OffX,
                                Single OffY, bool& CanDrawFrame) {
  (void)OffX;
  (void)OffY;
  if (!OnViewerPaint) return;
  auto* view = dynamic_cast<TKoCamView*>(Sender);
  // The handler gets the view's index along with the frame and can change CanDrawFrame, which
  // decides whether DrawVideoViewer paints the picture itself.
  OnViewerPaint(this, view, FViewers->FindViewer(view), VideoFrame, ACanvas, CanDrawFrame);
}

void TKoCamMultiView::HookNewVideoFrame(TObject* Sender) {
  // The source's drawing thread, inside the view's frame lock: no waiting
  // for the main thread here.
  if (FCopyShown.load()) return;
  auto* view = static_cast<TKoCamView*>(Sender);
  // With the timer on, a frame only marks its view as waiting, and each view is listed once.
  // Several frames from several cells thus end in one repaint at the next tick.
  if (FTimerOn.load()) {
    TKoxLockGuard lock(FRepaintLock);
    if (std::find(FRepaintList.begin(), FRepaintList.end(), view) == FRepaintList.end())
      FRepaintList.push_back(view);
  } else {
    view->PostRepaintFrame(false);
  }
}

// Asks the camera for a resolution that suits the largest cell showing it, because the cells on
// one camera share its stream. Width and height are taken separately: cells of 320 x 400 and 640 x
// 200 lead to a request for 640 x 400.
void TKoCamMultiView::HookBeginVideoStream(TObject* Sender) {
  auto* view = dynamic_cast<TKoCamView*>(Sender);
  if (!view || !view->UseOptimalVideoResolution() || !view->VideoSource()) return;
  IKoCamViewCamera* cam = view->Camera();
  if (!cam) return;
  const TRectF own = view->GetFrameRect();
  Integer w = RoundI(own.Width()), h = RoundI(own.Height());
  for (int i = 0; i < CellCount(); ++i) {
    TKoCamView* other = Cell(i)->Viewer();
    if (!other || other->Camera() != cam) continue;
    const TRectF r = other->GetFrameRect();
    w = std::max(w, RoundI(r.Width()));
    h = std::max(h, RoundI(r.Height()));
  }
  const TKoVideoResolution want = TKoVideoSource::GetOptimalVideoResolution(Single(w), Single(h));
  if (want != cam->VideoResolution()) cam->SetVideoResolution(want);
}

void TKoCamMultiView::HookDrawVideoViewer(TObject* Sender, bool FullRedraw) {
  (void)Sender;
  // FDrawing is set while Draw runs; without this test, painting a view could ask for the next
  // repaint and never come to rest.
  if (FDrawing || FCopyShown.load()) return;
  // With the timer present, a partial redraw waits for the next tick, and only a full one is asked
  // for at once.
  if (!FTimerRedraw || FullRedraw) RepaintControl();
}

void TKoCamMultiView::HookDrawCameraSearch(TObject* Sender) {
  (void)Sender;
  if (!FCopyShown.load()) RepaintControl();
}

void TKoCamMultiView::HookAudioRepainting(TObject* Sender) {
  (void)Sender;
  if (!FCopyShown.load()) RepaintControl();
}

void TKoCamMultiView::HookClearLastFrame(TObject* Sender) { (void)Sender; }

void TKoCamMultiView::HookButtonAbortClick(TObject* Sender) { (void)Sender; }

void TKoCamMultiView::HookChangeFocus(TObject* Sender) {
  auto* view = dynamic_cast<TKoCamView*>(Sender);
  // Only a view that gains the focus matters here. The loss is part of the same change and must
  // not alter the selection.
  if (!view || !view->IsInFocus()) return;
  const int index = FViewers->FindViewer(view);
  if (index < 0) return;
  if (Cell(index)->MainViewer()) {
    // A mirror gives the focus back and the selected cell's view gets it again, so the selection
    // survives.
    view->SetIsInFocus(false);
    if (FViewerIndex >= 0 && FViewerIndex < CellCount() && !Cell(FViewerIndex)->MainViewer())
      if (TKoCamView* sel = Cell(FViewerIndex)->Viewer()) sel->SetIsInFocus(true);
    return;
  }
  if (index == FViewerIndex)
    UpdateMainViewer();
  else
    SetViewerIndex(index);
  // Also reached when the view of the already selected cell gains the focus, so handlers must
  // expect the same index more than once.
  if (OnSelectViewer) OnSelectViewer(this, view, index);
}

// ---- timed repaint ----

void TKoCamMultiView::UpdateRedrawingTimer() {
  // Brings the timer into line with the refresh rate and the sources. It does nothing while
  // loading; Loaded calls it again.
  if (Designing() || Loading() || Destroying() || FDestroyingSelf) return;
  if (FRefreshRate > 0) {
    if (!FTimerRedraw) FTimerRedraw = MakeTimer(1000, [this] { TimerRedraw(); });
    // Whole milliseconds: 25 repaints per second give 40 ms, 30 give 33 ms.
    FTimerRedraw->SetInterval(uint32_t(std::max<Integer>(1, 1000 / FRefreshRate)));
    FTimerRedraw->SetEnabled(HasAssignedViewers());
    FTimerOn = true;
    return;
  }
  if (!FTimerRedraw) return;
  // Cleared before the list is emptied below, so that new frames take the direct way and do not
  // pile up unseen.
  FTimerOn = false;
  FTimerRedraw.reset();
  // Frames that waited for a tick would wait for ever.
  bool waiting;
  {
    TKoxLockGuard lock(FRepaintLock);
    waiting = !FRepaintList.empty();
    FRepaintList.clear();
  }
  if (waiting) RepaintControl();
}

void TKoCamMultiView::TimerRedraw() {
  if (Destroying() || FDestroyingSelf) return;
  bool waiting;
  {
    // The lock covers only the look at the list and its clearing. The repaint is asked for outside
    // it, so the drawing thread is not held up. Which views are listed does not matter, since the
    // whole control is painted.
    TKoxLockGuard lock(FRepaintLock);
    waiting = !FRepaintList.empty();
    FRepaintList.clear();
  }
  if (waiting) RepaintControl();
}

// ---- painting ----

void TKoCamMultiView::LockUpdates() {
  // Locks nest, and every view and audio viewer is locked together with the control, so all of
  // them carry the control's depth.
  ++FLockCounter;
  for (int i = 0; i < CellCount(); ++i) {
    if (TKoCamView* v = Cell(i)->Viewer()) v->LockUpdates();
    if (IKoAudioViewer* s = Cell(i)->AViewer()) s->LockUpdates();
  }
}

void TKoCamMultiView::UnlockUpdates(bool AllowRedraw) {
  // A surplus unlock is ignored, so the counter never goes below zero.
  if (FLockCounter == 0) return;
  --FLockCounter;
  for (int i = 0; i < CellCount(); ++i) {
    // The views are unlocked without a redraw of their own; the control asks for one repaint after
    // all of them are free.
    if (TKoCamView* v = Cell(i)->Viewer()) v->UnlockUpdates(false);
    if (IKoAudioViewer* s = Cell(i)->AViewer()) s->UnlockUpdates(false);
  }
  // A frame that came while the views were locked had its repaint dropped
  // and holds its view until a paint: paint it now rather than never.
  if (FLockCounter == 0 && (AllowRedraw || HasWaitingFrames())) RepaintControl();
}

// Only the number of frames still held by a view counts here; the other values are fetched because
// the call returns them together.
bool TKoCamMultiView::HasWaitingFrames() const {
  for (int i = 0; i < CellCount(); ++i) {
    TKoCamView* v = Cell(i)->Viewer();
    if (!v) continue;
    bool has;
    Integer count, inFlight, w, h;
    v->GetLastImageInfo(has, count, inFlight, w, h);
    if (inFlight > 0) return true;
  }
  return false;
}

// Ends a lock that a mouse or key method put on a single view. If an outer lock remains, the check
// for waiting frames is left to whoever releases that one.
void TKoCamMultiView::UnlockView(TKoCamView* View) {
  View->UnlockUpdates(false);
  if (!View->IsUpdateLocked() && HasWaitingFrames()) RepaintControl();
}

// A request made while the control is locked is dropped, not remembered. UnlockUpdates therefore
// has to decide by itself whether to repaint.
void TKoCamMultiView::RepaintControl() {
  if (IsUpdateLocked() || Destroying() || FDestroyingSelf) return;
  Repaint();
}

bool TKoCamMultiView::HasParent() const { return Parent() != nullptr || IsPlaced(); }

void TKoCamMultiView::BeginDraw() {
  TCanvas* c = Canvas();
  // A state already saved means drawing has begun; saving again would lose the first state and
  // leave the canvas clipped.
  if (!c || FCanvasState) return;
  FCanvasState = c->SaveState();
  c->IntersectClipRect(LocalRect());
}

void TKoCamMultiView::EndDraw() {
  TCanvas* c = Canvas();
  if (c && FCanvasState) c->RestoreState(FCanvasState);
  FCanvasState = nullptr;
}

void TKoCamMultiView::Paint() {
  if (!HasParent() || IsUpdateLocked() || Destroying() || FDestroyingSelf) return;
  Draw();
}

void TKoCamMultiView::Draw() {
  if (!Canvas()) return;
  // Tells HookDrawVideoViewer that redraw requests arising from this painting are to be ignored.
  FDrawing = true;
  BeginDraw();
  DrawBackground();
  // Goes upwards through the cells, the reverse of the search in GetViewerAt, so that what lies on
  // top is the same for the eye and the mouse.
  for (int i = 0; i < CellCount(); ++i) {
    DrawVideoViewer(Cell(i), true, true);
    DrawAudioViewer(Cell(i), true);
  }
  // Drawn after all cells so that the button lies over them.
  DrawButtons();
  EndDraw();
  FDrawing = false;
}

void TKoCamMultiView::DrawBackground() {
  TCanvas* c = Canvas();
  KoxSetBrushStyle(c, kombsSolid);
  KoxSetBrushColor(c, ZkoGetSysColor(FColor));
  KoxFillRect(c, ClientArea());
}

void TKoCamMultiView::DrawVideoViewer(TKoCamViewItem* Item, bool FullRedraw, bool DrawCaption) {
  if (Destroying() || FDestroyingSelf || !HasParent() || IsUpdateLocked()) return;
  TKoCamView* v = Item->Viewer();
  TCanvas* c = Canvas();
  if (!v || !c) return;
  TRectF video, audio;
  Item->GetViewerRects(video, audio);
  if (video.IsEmpty()) return;  // the strip takes the whole cell
  // Hidden views never paint themselves, so they learn here that they are
  // placed and may take frames.
  v->ViewerHandleAllocated();
  const Single offX = video.Left, offY = video.Top;
  bool canDraw = false;
  // The frame reaches the hook only for OnViewerPaint, its one reader.
  v->DrawInit(c, offX, offY, canDraw, static_cast<bool>(OnViewerPaint));
  const bool caption = DrawCaption || v->CanVideoCoverCaption() || Item->CaptionParts().Contains(koccpTime);
  TKoRegionSaveStates regions;
  SetViewerRegion(Item, FullRedraw, regions);
  bool hasImage;
  Integer count, inFlight, w, h;
  v->GetLastImageInfo(hasImage, count, inFlight, w, h);
  // Without a picture the view's background is painted. With one, it is painted only if DrawInit
  // left canDraw set, so an OnViewerPaint handler can take over the picture.
  if (!hasImage)
    v->DrawBGToSoftware(c, offX, offY);
  else if (canDraw)
    v->DrawSoftwareClientArea(c, offX, offY, canDraw);
  v->DrawSoftwareOtherParts(c, offX, offY, FullRedraw || caption);
  RestoreRegions(regions);
  // The frame is painted: the view may take the next one. Its owner-draw
  // step clears the flag; FDrawing keeps that from asking for a repaint.
  if (inFlight > 0) v->RepaintClientArea();
}

void TKoCamMultiView::DrawAudioViewer(TKoCamViewItem* Item, bool FullRedraw) {
  if (Destroying() || FDestroyingSelf || !HasParent() || IsUpdateLocked()) return;
  IKoAudioViewer* s = Item->AViewer();
  TCanvas* c = Canvas();
  if (!s || !c) return;
  TRectF video, audio;
  Item->GetViewerRects(video, audio);
  TKoRegionSaveStates regions;
  SetViewerRegion(Item, FullRedraw, regions);
  s->Draw(c, audio.Left, audio.Top);
  RestoreRegions(regions);
}

// Narrows the canvas to the part of the cell that is not covered by later cells. Each step first
// saves the canvas state into Regions, and the caller must hand the list to RestoreRegions.
void TKoCamMultiView::SetViewerRegion(TKoCamViewItem* Item, bool Flag, TKoRegionSaveStates& Regions) {
  (void)Flag;
  Regions.clear();
  TCanvas* c = Canvas();
  if (!c) return;
  // Room for the cell's own bounds plus at most one entry for each cell above it.
  Regions.reserve(size_t(CellCount()) + 1);
  const TRectF bounds = Item->GetBounds();
  Regions.push_back(c->SaveState());
  c->IntersectClipRect(bounds);
  // Later cells lie on top: their area is not this cell's to paint.
  for (int i = Item->Index() + 1; i < CellCount(); ++i) {
    const TRectF other = Cell(i)->GetBounds();
    if (!other.IntersectsWith(bounds)) continue;
    Regions.push_back(c->SaveState());
    c->ExcludeClipRect(other);
  }
}

// Undoes the saved states from the last to the first, because canvas states nest and the oldest
// one holds the original clip.
void TKoCamMultiView::RestoreRegions(TKoRegionSaveStates& Regions) {
  TCanvas* c = Canvas();
  if (c)
    for (auto it = Regions.rbegin(); it != Regions.rend(); ++it) c->RestoreState(*it);
  Regions.clear();
}

// A square of 30 x 30, set 10 in from the top and right edges: in an area 800 wide it spans 760 to
// 790 across and 10 to 40 down.
TRectF TKoCamMultiView::GetFullScreenButtonRect() const {
  const TRectF a = ClientArea();
  return TRectF(a.Right - 40, a.Top + 10, a.Right - 10, a.Top + 40);
}

void TKoCamMultiView::DrawButtons() {
  if (!FFullScreenButtonVisible) return;
  const bool hot = FFullScreenButtonHot;
  DrawFullScreenButton(Canvas(), GetFullScreenButtonRect(),
                       KoxChangeColorLuminance(FColor, hot ? 1.3f : 1.2f), IsFullScreenViewer(), 5,
                       hot ? 5 : 4);
}

void TKoCamMultiView::Resize() {
  TControl::Resize();
  if (HasParent()) {
    ResizeViewers(-1);
    RepaintControl();
  }
}

// ---- mouse and keys ----

TPointF TKoCamMultiView::ViewPoint(TKoCamViewItem* Item, Single X, Single Y) {
  // The origin is the video part of the cell, not the cell itself. With the video part at (100,
  // 50), the point (130, 70) becomes (30, 20).
  TRectF video, audio;
  Item->GetViewerRects(video, audio);
  return PointF(X - video.Left, Y - video.Top);
}

void TKoCamMultiView::MouseMove(TShiftState Shift, Single X, Single Y) {
  TControl::MouseMove(Shift, X, Y);
  bool changed = false;
  if (FAllowFullScreen && !FFullScreenButtonVisible && FTimerFullScreenButton) {
    FFullScreenButtonVisible = true;
    FTimerFullScreenButton->SetInterval(1000);
    FTimerFullScreenButton->SetEnabled(true);
    changed = true;
  }
  // TimerFullScreenButton measures from here how long the pointer has been still.
  FLastMouseMove = KoxGetTickCount();
  const bool hot = FFullScreenButtonVisible && GetFullScreenButtonRect().Contains(PointF(X, Y));
  if (hot != FFullScreenButtonHot) {
    FFullScreenButtonHot = hot;
    changed = true;
  }
  // While the pointer is on the button, the cells hear nothing of the movement and FMouseItem
  // keeps its value.
  if (!hot) {
    TKoCamViewItem* c = GetViewerAt(X, Y);
    if (c != FMouseItem) {
      // The old cell is told of the leaving before the new one learns of the entering. Each view
      // is locked during its call so that it does not repaint by itself.
      if (FMouseItem)
        if (TKoCamView* v = FMouseItem->Viewer()) {
          v->LockUpdates();
          v->KoxMouseLeave();
          UnlockView(v);
        }
      if (c)
        if (TKoCamView* v = c->Viewer()) {
          v->LockUpdates();
          v->KoxMouseEnter();
          UnlockView(v);
        }
      FMouseItem = c;
      changed = true;
    }
    if (c)
      if (TKoCamView* v = c->Viewer()) {
        const TPointF p = ViewPoint(c, X, Y);
        v->LockUpdates();
        v->KoxMouseMove(Shift, p.X, p.Y);
        UnlockView(v);
      }
  }
  if (changed) RepaintControl();
}

void TKoCamMultiView::MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  TControl::MouseDown(Button, Shift, X, Y);
  // A click on the button goes no further, so the cell beneath it is neither selected nor given
  // the click.
  if (FFullScreenButtonVisible && GetFullScreenButtonRect().Contains(PointF(X, Y))) {
    DownButtonFullScreen();
    return;
  }
  LockUpdates();
  SetFocus();
  // Remembered before the selection can change; the comparison at the end repaints only if another
  // cell has become active.
  TKoCamViewItem* focused = GetActiveViewer();
  TKoCamViewItem* c = GetViewerAt(X, Y);
  if (!c) {
    UnlockUpdates(false);
    return;
  }
  if (c != focused) SetActiveViewer(c);
  UnlockUpdates(false);
  if (TKoCamView* v = c->Viewer()) {
    const TPointF p = ViewPoint(c, X, Y);
    v->LockUpdates();
    v->KoxMouseDown(Button, Shift, p.X, p.Y, false);
    UnlockView(v);
  }
  if (GetActiveViewer() != focused) RepaintControl();
}

// The release goes to the cell under the pointer at that moment, which may differ from the one
// pressed, and it can select that cell as the press does.
void TKoCamMultiView::MouseUp(TMouseButton Button, TShiftState Shift, Single X, Single Y) {
  TControl::MouseUp(Button, Shift, X, Y);
  LockUpdates();
  TKoCamViewItem* focused = GetActiveViewer();
  TKoCamViewItem* c = GetViewerAt(X, Y);
  if (!c) {
    UnlockUpdates(false);
    return;
  }
  if (c != focused) SetActiveViewer(c);
  UnlockUpdates(false);
  if (TKoCamView* v = c->Viewer()) {
    const TPointF p = ViewPoint(c, X, Y);
    v->LockUpdates();
    v->KoxMouseUp(Button, Shift, p.X, p.Y);
    UnlockView(v);
  }
  if (GetActiveViewer() != focused) RepaintControl();
}

void TKoCamMultiView::DoMouseLeave() {
  if (!Designing()) {
    if (FMouseItem)
      if (TKoCamView* v = FMouseItem->Viewer()) v->KoxMouseLeave();
    // Forgotten so that the next movement counts as entering again, even into the same cell.
    FMouseItem = nullptr;
    RepaintControl();
  }
  TControl::DoMouseLeave();
}

void TKoCamMultiView::KeyDown(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  TControl::KeyDown(Key, KeyChar, Shift);
  if (!HasModifiers(Shift)) {
    Integer next = -1;
    switch (Key) {
      case vkHome:
        next = GetFirstViewer();
        break;
      case vkEnd:
        next = GetLastViewer();
        break;
      case vkLeft:
      case vkUp:
        // With nothing selected the index is -1, so left or up picks the last selectable cell,
        // while right or down picks the first.
        next = GetPrevViewer(FViewerIndex);
        break;
      case vkRight:
      case vkDown:
        next = GetNextViewer(FViewerIndex);
        break;
      default:
        break;
    }
    // A navigation key that found a cell ends here and does not reach the view. If there is no
    // selectable cell, next stays -1 and the key is passed on.
    if (next >= 0) {
      SetViewerIndex(next);
      return;
    }
  }
  // FFormMultiView is set in the opening control and in the copy, so Escape closes the full-screen
  // form from either one.
  if (Key == vkEscape && FFormMultiView) FFormMultiView->Close();
  if (TKoCamViewItem* a = GetActiveViewer())
    if (TKoCamView* v = a->Viewer()) {
      v->LockUpdates();
      v->KoxKeyDown(Key, KeyChar, Shift);
      UnlockView(v);
      RepaintControl();
    }
}

void TKoCamMultiView::KeyUp(Word& Key, char16_t& KeyChar, TShiftState Shift) {
  TControl::KeyUp(Key, KeyChar, Shift);
  if (TKoCamViewItem* a = GetActiveViewer())
    if (TKoCamView* v = a->Viewer()) {
      v->KoxKeyUp(Key, KeyChar, Shift);
      RepaintControl();
    }
}

void TKoCamMultiView::TimerFullScreenButton() {
  // Checked once a second, so the button goes at the first tick at least three seconds after the
  // last movement. A tick after 2.9 seconds keeps it and the one after 3.9 seconds hides it.
  if (KoxGetTickCount() - FLastMouseMove < 3000) return;
  FTimerFullScreenButton->SetEnabled(false);
  FFullScreenButtonVisible = false;
  FFullScreenButtonHot = false;
  RepaintControl();
}

// ---- full screen ----

void TKoCamMultiView::ChildFullScreen(bool Value) {
  // Only a real change reaches the viewers, so the two ways a form can end may both call this. The
  // flag is set in the opening control and stays false in the copy, which is how BeforeDestruction
  // knows whose form it is.
  if (FChildFullScreen == Value) return;
  for (int i = 0; i < CellCount(); ++i) {
    if (TKoCamView* v = Cell(i)->Viewer()) v->ModifyFullScreen(Value);
    if (IKoAudioViewer* s = Cell(i)->AViewer()) s->ModifyFullScreen(Value);
  }
  FChildFullScreen = Value;
  if (Value) RepaintControl();
}

void TKoCamMultiView::DownButtonFullScreen() {
  if (FFormMultiView) {
    // The close handler (ours, or the opening control's in a copy) does the rest.
    FFormMultiView->Close();
    return;
  }
  TForm* owner = Root();
  auto* form = new TForm(owner);
  FFormMultiView = form;
  form->SetBounds(Single(RoundI(Position()->X())), Single(RoundI(Position()->Y())), Single(RoundI(Width())),
                  Single(RoundI(Height())));
  // Position() is relative to the parent, so with a form around the control the bounds are
  // replaced by screen coordinates.
  if (owner) {
    const TPointF p = LocalToScreen(PointF(0, 0));
    form->SetBounds(p.X, p.Y, Single(RoundI(Width())), Single(RoundI(Height())));
  }
  ChildFullScreen(true);
  form->SetFormPosition(TFormPosition::Designed);
  form->SetBorderStyle(TFormBorderStyle::None);
  form->SetFormStyle(TFormStyle::StayOnTop);
  form->SetWindowState(wsMaximized);
  form->OnClose = [this](TObject* Sender, TCloseAction& Action) { HookMultiViewClose(Sender, Action); };
  // Lets Notification clean up if the form is freed without being closed.
  form->FreeNotification(this);

  auto* copy = new TKoCamMultiView(form);
  // Keeps the copy from painting while it is filled; it is released once the frames and the form
  // are in place.
  copy->LockUpdates();
  copy->SetParent(form);
  copy->SetSize(Width(), Height());
  copy->Assign(this);
  copy->SetAlign(TAlignLayout::Client);
  // Has to follow Assign, because the frames are paired by cell and the two controls need equal
  // cell counts.
  copy->AssignLastFrame(this);
  copy->FFormMultiView = form;
  FFullScreenMultiView = copy;
  // From here on the covered control ignores new frames and redraw requests, since the copy shows
  // the picture.
  FCopyShown = true;
  if (OnFullScreen) OnFullScreen(this, true);
  copy->UnlockUpdates(false);

  form->Show();
  copy->SetFocus();
  // Assign copied only the number of the selected cell, so its view is given the focus here;
  // otherwise keys would reach no view.
  if (copy->FViewerIndex >= 0 && copy->FViewerIndex < copy->CellCount())
    if (TKoCamView* v = copy->Cell(copy->FViewerIndex)->Viewer()) v->SetIsInFocus(true);
}

void TKoCamMultiView::HookMultiViewClose(TObject* Sender, TCloseAction& Action) {
  (void)Sender;
  TKoCamMultiView* copy = FFullScreenMultiView;
  if (copy) {
    // Frames and selection are read back while the copy still has its cells filled. Only then are
    // its sources taken away, ahead of its end together with the form.
    AssignLastFrame(copy);
    SetViewerIndex(copy->ViewerIndex());
    copy->ClearVideoSource();
    copy->SetAudioSource(nullptr);
  }
  // The form frees itself after closing, and the copy it owns goes with it, so neither may be used
  // after this handler.
  Action = caFree;
  if (FFormMultiView) FFormMultiView->RemoveFreeNotification(this);
  FFormMultiView = nullptr;
  // Cleared before the repaint at the end, so that frames and redraw requests reach this control
  // again.
  FCopyShown = false;
  ChildFullScreen(false);
  FFullScreenMultiView = nullptr;
  if (OnFullScreen) OnFullScreen(this, false);
  RepaintControl();
}

// ---- visible part on the screen ----

namespace {

TRectF ScreenRectOf(TControl* C) {
  const TPointF p = C->LocalToScreen(PointF(0, 0));
  return TRectF(p.X, p.Y, p.X + Single(RoundI(C->Width())), p.Y + Single(RoundI(C->Height())));
}

// Trims R by the screen area of a visible control, moving at most one edge in each direction, so
// the result remains a single rectangle. With R from 0 to 100 both ways, a control from 60 to 120
// both ways leaves 0 to 60 both ways, less than the part really uncovered.
void CutByControl(TRectF& R, TComponent* Component) {
  if (R.IsEmpty()) return;
  if (auto* c = dynamic_cast<TControl*>(Component); c && c->Visible()) {
    const TRectF S = ScreenRectOf(c);
    if (S.IntersectsWith(R)) {
      if (S.Left > R.Left && S.Left < R.Right)
        R.Right = S.Left;
      else if (S.Right > R.Left && S.Right < R.Right)
        R.Left = S.Right;
      if (S.Top > R.Top && S.Top < R.Bottom)
        R.Bottom = S.Top;
      else if (S.Bottom > R.Top && S.Bottom < R.Bottom)
        R.Top = S.Bottom;
    }
  }
  // Goes on through the owned components even when this one is hidden or is no control, because
  // those it owns are judged by themselves.
  for (int i = 0; i < Component->ComponentCount(); ++i) CutByControl(R, Component->Components(i));
}

}  // namespace

// Starts with the control's screen rectangle and cuts it by the primary display's work area, the
// form and the controls above it. Without a parent the uncut rectangle is returned.
TRectF TKoCamMultiView::GetVisibleRect() {
  TRectF R = ScreenRectOf(this);
  if (!Parent()) return R;
  if (Screen) {
    for (int i = 0; i < Screen->DisplayCount(); ++i) {
      const TDisplay d = Screen->Displays(i);
      if (!d.Primary) continue;
      if (!IntersectRectF(R, R, TRectF(d.WorkArea))) return R;
      break;
    }
  }
  TForm* form = Root();
  if (!form) return R;
  if (!IntersectRectF(R, R, ScreenRectOf(form))) return R;
  bool after = false;
  for (int i = 0; i < form->ComponentCount(); ++i) {
    TComponent* c = form->Components(i);
    if (c == this) {
      after = true;
      continue;
    }
    // The order of the form's component list is taken as the stacking order: only components
    // listed after this control count as lying on top of it.
    if (after) CutByControl(R, c);
  }
  return R;
}

}  // namespace kelvora
