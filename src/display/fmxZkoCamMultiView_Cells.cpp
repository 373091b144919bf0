// The multi-view's cells and their layout: the cell item with its view and
// strip, the collection, the split of a cell into picture and strip, and the
// re-layout after a size change (scaling from a captured reference, docking,
// anchors). Main thread only.
#include <cmath>
#include <cstdio>

#include "display/fmxZkoCamMultiView.h"
#include "foundation/fmxZkoCore.h"

namespace kelvora {

namespace {

// Keeps each cell's settings and passes them on to the cell's video view and optional audio strip,
// and works out where cells go. A setter stores its value, hands it to the live view or strip if
// one exists, then reports through the collection's OnModify. The integer position and size are
// the master copy: AdjustViewersPositions splits them into picture and strip, and
// UpdateOriginalSize saves them with the control's size as a reference. ResizeViewers later
// computes new places from that reference or by docking, with FAnchorMove set so that its own
// moves do not replace the reference.
Integer RoundI(double V) { return Integer(std::nearbyint(V)); }

bool SameRect(const TRectF& A, const TRectF& B) { return A == B; }

}  // namespace

// Registered by the receiver's module (fmxZkoCamMultiView.cpp holds it).
extern TKoReceiverOfSource gKoReceiverOfSource;

// ---- TKoCamViewItem ----

TKoCamViewItem::TKoCamViewItem(TCollection* Collection) : TCollectionItem(Collection) {
  // Writes FTitle directly, so no OnModify goes out during construction. Index 0 gives "Camera1".
  char title[32];
  std::snprintf(title, sizeof title, "Camera%d", Index() + 1);
  FTitle = title;
  // Comes last because the handler receives this item while its constructor is still running;
  // whatever the handler reads must be set above.
  if (TKoCamViewCollection* c = Cells(); c && c->OnAdd) c->OnAdd(this);
}

// The order matters: the source is let go while the view can still be told, OnRemove then sees a
// cell that still has its view and strip, and only after that are both freed. Each pointer is
// cleared before Free, so code called back from there finds null and not a half-destroyed control.
TKoCamViewItem::~TKoCamViewItem() {
  SetVideoSource(nullptr);
  if (TKoCamViewCollection* c = Cells(); c && c->OnRemove) c->OnRemove(this);
  if (TKoCamView* v = FViewer) {
    FViewer = nullptr;
    v->Free();
  }
  if (IKoMicrophoneView* s = FAViewer) {
    FAViewer = nullptr;
    s->Control()->Free();
  }
}

// Null when the item sits in no collection or in one of another type, so callers test the result
// before using its events.
TKoCamViewCollection* TKoCamViewItem::Cells() const {
  return dynamic_cast<TKoCamViewCollection*>(Collection());
}

TKoCamMultiView* TKoCamViewItem::GetMultiView() const {
  TKoCamViewCollection* c = Cells();
  return c ? dynamic_cast<TKoCamMultiView*>(c->GetOwner()) : nullptr;
}

void TKoCamViewItem::Update() {
  if (TKoCamViewCollection* c = Cells(); c && c->OnModify) c->OnModify(this);
}

void TKoCamViewItem::ResizeViewer() {
  if (TKoCamViewCollection* c = Cells(); c && c->OnResize) c->OnResize(this);
}

// Copies through the setters, not field by field, so that an existing view and strip follow each
// value. Both are locked meanwhile to avoid a repaint per property. The video source is shared,
// not duplicated: afterwards both cells point to the same one.
void TKoCamViewItem::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TKoCamViewItem*>(Source);
  if (!src) {
    TCollectionItem::Assign(Source);
    return;
  }
  if (src == this) return;
  // Local copies, because SetAudioViewer below can free the strip and change FAViewer before the
  // unlocking at the end.
  TKoCamView* view = FViewer;
  IKoMicrophoneView* strip = FAViewer;
  if (view) view->LockUpdates();
  if (strip) strip->LockUpdates();
  SetTitle(src->FTitle);
  SetVideoSource(src->FVideoSource);
  SetMainViewer(src->FMainViewer);
  SetUseFramePerSec(src->FUseFramePerSec);
  SetFramePerSec(src->FFramePerSec);
  SetLeft(src->FLeft);
  SetTop(src->FTop);
  SetWidth(src->FWidth);
  SetHeight(src->FHeight);
  SetCaptionParts(src->FCaptionParts);
  SetShowCaption(src->FShowCaption);
  SetShowCameraSearch(src->FShowCameraSearch);
  SetViewMode(src->FViewMode);
  SetUseOptimalVideoResolution(src->FUseOptimalVideoResolution);
  SetAlignAudioViewer(src->FAlignAudioViewer);
  // Has to precede SetAnchors: each docking value but koavvNone overwrites FAnchors, and the
  // source's own anchors must win.
  SetAlignVideoViewer(src->FAlignVideoViewer);
  SetAnchors(src->FAnchors);
  SetGUIDFrom(src->FGUIDFrom);
  SetIndexFrom(src->FIndexFrom);
  SetColor(src->FColor);
  SetCaptionColor(src->FCaptionColor);
  SetAudioViewerColor(src->FAudioViewerColor);
  // Last of the properties, so a strip created here starts with the GUID, index, colour and
  // alignment copied above.
  SetAudioViewer(src->FAudioViewer);
  if (view) view->UnlockUpdates(true);
  // Turning the strip off freed it; a new one was never locked.
  if (strip && strip == FAViewer) strip->UnlockUpdates(true);
}

// ---- properties ----

void TKoCamViewItem::SetVideoSource(TKoVideoSource* Value) {
  if (FVideoSource == Value) return;
  // The field changes before ReleaseSource runs, so code called from there already reads the new
  // source from this cell, while the view still holds the old one until the next step.
  TKoVideoSource* old = FVideoSource;
  FVideoSource = Value;
  TKoCamMultiView* mv = GetMultiView();
  if (old && mv) mv->ReleaseSource(old);
  if (FViewer) FViewer->SetVideoSource(Value);
  if (Value) {
    // The tolerance keeps tiny floating-point differences from resetting the source's rate: 25
    // against 25.000001 differs by 1e-6 and is left alone.
    if (FUseFramePerSec && std::fabs(Value->FramePerSec() - FFramePerSec) > 1e-5)
      Value->SetFramePerSec(FFramePerSec);
    // FVideoSource is a plain pointer and cannot notice the source's end by itself, so the
    // multi-view asks to be told of it.
    if (mv) Value->FreeNotification(mv);
  }
  Update();
  if (mv) mv->UpdateRedrawingTimer();
}

void TKoCamViewItem::SetMainViewer(bool Value) {
  if (FMainViewer == Value) return;
  FMainViewer = Value;
  if (FViewer) {
    if (Value)
      FViewer->LockFocus();
    else
      FViewer->UnlockFocus();
  }
  Update();
}

void TKoCamViewItem::SetUseFramePerSec(bool Value) {
  if (FUseFramePerSec == Value) return;
  FUseFramePerSec = Value;
  if (Value && FVideoSource) FVideoSource->SetFramePerSec(FFramePerSec);
  Update();
}

void TKoCamViewItem::SetFramePerSec(Double Value) {
  if (FFramePerSec == Value) return;
  FFramePerSec = Value;
  if (FUseFramePerSec && FVideoSource) FVideoSource->SetFramePerSec(Value);
  Update();
}

// True when the rate differs from 25 by more than 1e-5: 25 gives false, 24.97 gives true.
bool TKoCamViewItem::StoredFramePerSec() const { return std::fabs(FFramePerSec - 25) > 1e-5; }

// Position and size also place the view (and strip) at their parts of the
// cell, so the view's own rectangle is always its picture rectangle.
void TKoCamViewItem::SetLeft(Integer Value) {
  if (FLeft == Value) return;
  FLeft = Value;
  AdjustViewersPositions();
  // Taken after the new value is stored, so later resizes scale or anchor from the place just set.
  // SetTop, SetWidth and SetHeight use the same order.
  UpdateOriginalSize(false);
  ResizeViewer();
  Update();
}

void TKoCamViewItem::SetTop(Integer Value) {
  if (FTop == Value) return;
  FTop = Value;
  AdjustViewersPositions();
  UpdateOriginalSize(false);
  ResizeViewer();
  Update();
}

void TKoCamViewItem::SetWidth(Integer Value) {
  if (FWidth == Value) return;
  FWidth = Value;
  AdjustViewersPositions();
  UpdateOriginalSize(false);
  ResizeViewer();
  Update();
}

void TKoCamViewItem::SetHeight(Integer Value) {
  if (FHeight == Value) return;
  FHeight = Value;
  AdjustViewersPositions();
  UpdateOriginalSize(false);
  ResizeViewer();
  Update();
}

void TKoCamViewItem::SetTitle(const std::string& Value) {
  if (FTitle == Value) return;
  FTitle = Value;
  if (FViewer) FViewer->SetTitle(Value);
  Update();
}

void TKoCamViewItem::SetCaptionParts(TKoCameraCaptionParts Value) {
  if (FCaptionParts == Value) return;
  FCaptionParts = Value;
  if (FViewer) FViewer->SetCaptionParts(Value);
  Update();
}

void TKoCamViewItem::SetShowCaption(bool Value) {
  if (FShowCaption == Value) return;
  FShowCaption = Value;
  if (FViewer) FViewer->SetShowCaption(Value);
  Update();
}

void TKoCamViewItem::SetShowCameraSearch(bool Value) {
  if (FShowCameraSearch == Value) return;
  FShowCameraSearch = Value;
  if (FViewer) FViewer->SetShowCameraSearch(Value);
  Update();
}

void TKoCamViewItem::SetViewMode(TKoCamViewMode Value) {
  if (FViewMode == Value) return;
  FViewMode = Value;
  if (FViewer) FViewer->SetViewMode(Value);
  Update();
}

void TKoCamViewItem::SetUseOptimalVideoResolution(bool Value) {
  if (FUseOptimalVideoResolution == Value) return;
  FUseOptimalVideoResolution = Value;
  if (FViewer) FViewer->SetUseOptimalVideoResolution(Value);
  Update();
}

void TKoCamViewItem::SetGUIDFrom(const std::string& Value) {
  if (FGUIDFrom == Value) return;
  FGUIDFrom = Value;
  if (FViewer) FViewer->SetGUIDFrom(Value);
  if (FAViewer) FAViewer->SetGUIDFrom(Value);
  Update();
}

void TKoCamViewItem::SetIndexFrom(Word Value) {
  if (FIndexFrom == Value) return;
  FIndexFrom = Value;
  if (FViewer) FViewer->SetIndexFrom(Value);
  if (FAViewer) FAViewer->SetIndexFrom(Value);
  Update();
}

// A cell colour of 0 means "use the multi-view's colour", so this needs both a view and a
// multi-view and does nothing without either.
void TKoCamViewItem::ApplyColors() {
  TKoCamMultiView* mv = GetMultiView();
  if (!FViewer || !mv) return;
  FViewer->SetColor(FColor != 0 ? FColor : mv->ViewerColor());
  FViewer->SetCaptionColor(FCaptionColor != 0 ? FCaptionColor : mv->CaptionColor());
}

void TKoCamViewItem::SetColor(TAlphaColor Value) {
  if (FColor == Value) return;
  FColor = Value;
  ApplyColors();
  Update();
}

void TKoCamViewItem::SetCaptionColor(TAlphaColor Value) {
  if (FCaptionColor == Value) return;
  FCaptionColor = Value;
  ApplyColors();
  Update();
}

void TKoCamViewItem::SetAudioViewerColor(TAlphaColor Value) {
  if (FAudioViewerColor == Value) return;
  FAudioViewerColor = Value;
  // Unlike the view's colours, 0 is passed on as it stands, with no fallback to the multi-view.
  if (FAViewer) FAViewer->SetColor(Value);
  Update();
}

void TKoCamViewItem::SetAudioViewer(bool Value) {
  if (FAudioViewer == Value) return;
  FAudioViewer = Value;
  InitAudioViewer();
  Update();
}

void TKoCamViewItem::SetAlignAudioViewer(TKoAlignAudioViewer Value) {
  if (FAlignAudioViewer == Value) return;
  FAlignAudioViewer = Value;
  // The strip is turned before it is moved, so it gets its new rectangle with the matching
  // orientation.
  AssignAudioViewerOrientation();
  AdjustViewersPositions();
  Update();
}

// Docking also fixes the anchors: the edges touching the dock side and its two neighbours, so a
// cell docked at the top keeps left, top and right. FAnchors is written directly and not through
// SetAnchors, which would send the resize and modify events twice. koavvNone keeps the anchors as
// they were.
void TKoCamViewItem::SetAlignVideoViewer(TKoAlignVideoViewer Value) {
  if (FAlignVideoViewer == Value) return;
  FAlignVideoViewer = Value;
  switch (Value) {
    case koavvTop:
      FAnchors = TKoxAnchors{komaLeft, komaTop, komaRight};
      break;
    case koavvBottom:
      FAnchors = TKoxAnchors{komaLeft, komaRight, komaBottom};
      break;
    case koavvLeft:
      FAnchors = TKoxAnchors{komaLeft, komaTop, komaBottom};
      break;
    case koavvRight:
      FAnchors = TKoxAnchors{komaTop, komaRight, komaBottom};
      break;
    case koavvClient:
      FAnchors = TKoxAnchors{komaLeft, komaTop, komaRight, komaBottom};
      break;
    case koavvNone:
      break;
  }
  UpdateOriginalSize(false);
  ResizeViewer();
  Update();
}

void TKoCamViewItem::SetAnchors(TKoxAnchors Value) {
  if (FAnchors == Value) return;
  FAnchors = Value;
  // Anchor moves are measured from the reference, so a change of anchors starts from the present
  // place and control size.
  UpdateOriginalSize(false);
  ResizeViewer();
  Update();
}

// ---- geometry ----

TRectF TKoCamViewItem::GetBounds() const {
  return TRectF(Single(FLeft), Single(FTop), Single(FLeft + FWidth), Single(FTop + FHeight));
}

// Takes a whole rectangle in one step and, unlike SetLeft and its siblings, does not raise
// OnResize: the layout loops call it for each cell, and a handler that lays out again would
// re-enter them.
void TKoCamViewItem::SetBounds(const TRectF& R) {
  if (SameRect(R, GetBounds())) return;
  FLeft = RoundI(R.Left);
  FTop = RoundI(R.Top);
  // The size is rounded from the difference, not from rounded edges. Left 10.4 and right 50.6 give
  // left 10 and width 40, where rounding both edges would give 41.
  FWidth = RoundI(double(R.Right) - R.Left);
  FHeight = RoundI(double(R.Bottom) - R.Top);
  AdjustViewersPositions();
  UpdateOriginalSize(false);
  Update();
}

void TKoCamViewItem::GetViewerRects(TRectF& VideoRect, TRectF& AudioRect) const {
  const Single L = Single(FLeft), T = Single(FTop), W = Single(FWidth), H = Single(FHeight);
  const Single S = Single(KoAudioViewerSize);
  // Tests the setting and not FAViewer, so the split is the same whether or not a strip object
  // exists.
  if (!FAudioViewer) {
    VideoRect = TRectF(L, T, L + W, T + H);
    AudioRect = TRectF();
    return;
  }
  switch (FAlignAudioViewer) {
    case koaavTop:
      AudioRect = TRectF(L, T, L + W, T + S);
      VideoRect = TRectF(L, T + S, L + W, T + H);
      break;
    case koaavBottom:
      VideoRect = TRectF(L, T, L + W, T + H - S);
      AudioRect = TRectF(L, T + H - S, L + W, T + H);
      break;
    case koaavLeft:
      AudioRect = TRectF(L, T, L + S, T + H);
      VideoRect = TRectF(L + S, T, L + W, T + H);
      break;
    case koaavRight:
      VideoRect = TRectF(L, T, L + W - S, T + H);
      AudioRect = TRectF(L + W - S, T, L + W, T + H);
      break;
    case koaavClient:
      // The strip takes the whole cell here and the picture gets an empty rectangle.
      AudioRect = TRectF(L, T, L + W, T + H);
      VideoRect = TRectF();
      break;
  }
}

// Pushes the split of the cell to the two controls. Comparing first spares a control whose
// rectangle is unchanged another resize.
void TKoCamViewItem::AdjustViewersPositions() {
  TRectF video, audio;
  GetViewerRects(video, audio);
  if (FAViewer) {
    TControl* c = FAViewer->Control();
    if (!SameRect(c->BoundsRect(), audio)) c->SetBoundsRect(audio);
  }
  if (FViewer && !SameRect(FViewer->BoundsRect(), video)) FViewer->SetBoundsRect(video);
}

// Brings the strip in line with FAudioViewer: frees it, creates it, or leaves an existing one
// alone. Repeated calls are harmless, and each ends by placing the view and strip for the current
// split.
void TKoCamViewItem::InitAudioViewer() {
  if (!FAudioViewer) {
    if (IKoMicrophoneView* s = FAViewer) {
      FAViewer = nullptr;
      s->Control()->Free();
    }
  } else if (!FAViewer) {
    // The level meter comes from its own subsystem; without its factory no
    // strip is made (the cell keeps the strip's place empty).
    if (TKoCamMultiView* mv = GetMultiView()) {
      if (IKoMicrophoneView* s = KoxCreateMicrophoneView(mv)) {
        FAViewer = s;
        TControl* c = s->Control();
        c->SetParent(mv);
        c->SetVisible(false);
        s->SetIsMultiView(true);
        // The strip stays hidden, so its repaint requests go to the multi-view through this hook.
        // The lambda holds the multi-view, not the cell.
        s->SetOnRepainting([mv](TObject* Sender) { mv->HookAudioRepainting(Sender); });
        s->SetGUIDFrom(FGUIDFrom);
        AssignAudioViewerOrientation();
        AssignAudioViewerProperties(mv);
      }
    }
  }
  AdjustViewersPositions();
}

void TKoCamViewItem::AssignAudioViewerOrientation() {
  if (!FAViewer) return;
  FAViewer->LockUpdates();
  // Strips above or below the picture run horizontally; the sides and koaavClient use the vertical
  // form.
  FAViewer->SetOrientation(FAlignAudioViewer == koaavTop || FAlignAudioViewer == koaavBottom ? kompoHorizontal
                                                                                             : kompoVertical);
  FAViewer->UnlockUpdates(false);
}

void TKoCamViewItem::AssignAudioViewerProperties(TKoCamMultiView* AMultiView) {
  if (!FAViewer || !AMultiView) return;
  FAViewer->LockUpdates();
  FAViewer->SetGUIDFrom(FGUIDFrom);
  FAViewer->SetIndexFrom(FIndexFrom);
  FAViewer->SetStyle(AMultiView->AudioViewerStyle());
  FAViewer->SetColor(FAudioViewerColor);
  TCustomKoReceiver* receiver = nullptr;
  // Asks the view, not the cell, for the source, so the view must already have taken it. A
  // receiver found for that source wins; otherwise the strip listens to the multi-view's common
  // audio source.
  if (FViewer && FViewer->VideoSource() && gKoReceiverOfSource)
    receiver = gKoReceiverOfSource(FViewer->VideoSource());
  if (receiver)
    FAViewer->SetReceiverSource(receiver);
  else
    FAViewer->SetAudioSource(AMultiView->AudioSource());
  FAViewer->UnlockUpdates(false);
}

// Saves the reference for ResizeViewers. It is skipped during that method's own moves, or rounding
// would add up: a width of 100 in a control of 300 becomes 33 at 100, and scaling back from 33
// would give 99. While loading, only Force takes a reference, since sizes may still be incomplete.
void TKoCamViewItem::UpdateOriginalSize(bool Force) {
  if (FAnchorMove) return;
  TKoCamMultiView* mv = GetMultiView();
  if (mv && mv->Destroying()) return;
  if (mv && mv->Loading() && !Force) return;
  FOriginalBounds = GetBounds();
  FOriginalParentSize = mv ? TSizeF(mv->Width(), mv->Height()) : TSizeF();
}

// ---- TKoCamViewCollection ----

TKoCamViewItem* TKoCamViewCollection::GetItem(int Index) const {
  // A negative index is read as 0, so -1 yields the first cell; an index past the end goes to
  // Items unchanged.
  return static_cast<TKoCamViewItem*>(Items(Index < 0 ? 0 : Index));
}

// Linear search giving -1 when no cell holds the view. A null argument matches the first cell that
// has no view.
int TKoCamViewCollection::FindViewer(const TKoCamView* AViewer) const {
  for (int i = 0; i < Count(); ++i)
    if (GetItem(i)->Viewer() == AViewer) return i;
  return -1;
}

// A string list receives the titles in cell order, replacing its former content; other targets are
// left to the base class.
void TKoCamViewCollection::AssignTo(TPersistent* Dest) {
  if (auto* list = dynamic_cast<TStrings*>(Dest)) {
    list->Clear();
    for (int i = 0; i < Count(); ++i) list->Add(GetItem(i)->Title());
    return;
  }
  TOwnedCollection::AssignTo(Dest);
}

// ---- layout of the control ----

TRectF TKoCamMultiView::AlignViewer(TKoCamViewItem* Item, TRectF& Area) const {
  // Cuts the cell's slice off Area and leaves the rest for the next cell, so collection order
  // decides the layout. In 640 x 480, a top cell of height 100 gets 0,0,640,100; a left cell of
  // width 200 after it gets 0,100,200,480.
  const Single W = Single(Item->Width()), H = Single(Item->Height());
  TRectF r;
  switch (Item->AlignVideoViewer()) {
    case koavvTop:
      r = TRectF(Area.Left, Area.Top, Area.Right, Area.Top + H);
      Area.Top += H;
      break;
    case koavvBottom:
      r = TRectF(Area.Left, Area.Bottom - H, Area.Right, Area.Bottom);
      Area.Bottom -= H;
      break;
    case koavvLeft:
      r = TRectF(Area.Left, Area.Top, Area.Left + W, Area.Bottom);
      Area.Left += W;
      break;
    case koavvRight:
      r = TRectF(Area.Right - W, Area.Top, Area.Right, Area.Bottom);
      Area.Right -= W;
      break;
    case koavvClient:
      r = Area;
      // The client cell uses up everything, so cells docked after it start from an empty area.
      Area = TRectF();
      break;
    case koavvNone:
      r = Item->GetBounds();
      break;
  }
  return r;
}

// Docks all cells into the client area, one remainder passing through the loop. FAnchorMove is not
// set here, so SetBounds saves each changed place as the new reference.
void TKoCamMultiView::AlignViewers() {
  TRectF area = ClientArea();
  for (int i = 0; i < CellCount(); ++i) {
    TKoCamViewItem* item = Cell(i);
    item->SetBounds(AlignViewer(item, area));
  }
}

void TKoCamMultiView::ResizeViewers(Integer SkipIndex) {
  // Placed in a host's Qt widget counts as parented: the host's layout sizes it.
  if (!HasParent() || Loading()) return;
  const double CW = Width(), CH = Height();
  TRectF area(0, 0, Single(CW), Single(CH));
  for (int i = 0; i < CellCount(); ++i) {
    // The skipped cell keeps its place and, when docking, takes nothing from the shared area. An
    // index that matches no cell, such as -1, skips none.
    if (i == SkipIndex) continue;
    TKoCamViewItem* item = Cell(i);
    // A reference taken while the control had no width (or height) cannot
    // scale; the cell's present place on that axis becomes the reference for
    // the control's present size.
    if (FScaleViewers) {
      const TRectF now = item->GetBounds();
      if (item->FOriginalParentSize.cx <= 0 && CW > 0) {
        item->FOriginalBounds.Left = now.Left;
        item->FOriginalBounds.Right = now.Right;
        item->FOriginalParentSize.cx = Single(CW);
      }
      if (item->FOriginalParentSize.cy <= 0 && CH > 0) {
        item->FOriginalBounds.Top = now.Top;
        item->FOriginalBounds.Bottom = now.Bottom;
        item->FOriginalParentSize.cy = Single(CH);
      }
    }
    const double OW = item->FOriginalParentSize.cx, OH = item->FOriginalParentSize.cy;
    const TRectF O = item->FOriginalBounds;
    TRectF R;
    if (FScaleViewers) {
      if (OW <= 0 || OH <= 0) continue;  // the control has no size yet either
      // Factors are relative to the reference, not to the previous size: from 640 to 1280 the
      // factor is 2, and back at 640 it is 1 again.
      R = KoxScaleRect(O, CW / OW, CH / OH);
    } else if (item->AlignVideoViewer() != koavvNone) {
      R = AlignViewer(item, area);
    } else {
      R = item->GetBounds();
      const TKoxAnchors a = item->Anchors();
      if (CW != OW) {
        if (a.Contains(komaRight) && a.Contains(komaLeft)) {
          // Held on both sides: the right edge keeps its distance from the control's. With O.Right
          // 300, going from 640 to 800 gives 460. The maximum stops the width at zero when the
          // control shrinks too far.
          R.Right = Single(std::max<double>(R.Left, O.Right + CW - OW));
        } else if (a.Contains(komaRight)) {
          const double n = O.Left + CW - OW;
          // Right only: the cell shifts and keeps its width. Right is computed first because it
          // needs the old Left.
          R.Right = Single(R.Right - R.Left + n);
          R.Left = Single(n);
        } else if (!a.Contains(komaLeft)) {
          // Held on neither side: the centre keeps its relative place. Edges 100 and 300 in 640
          // have centre 200; at 800 it becomes 400 * 800 / 1280 = 250, so the cell spans 150 to
          // 350. The divisor is at least 1 to avoid dividing by zero.
          const double d = OW > 1 ? OW : 1;
          const double c = (double(O.Left) + O.Right) * CW / (2 * d);
          R.Left = Single(c - item->Width() / 2);
          R.Right = R.Left + Single(item->Width());
        }
      }
      // The same three cases for the vertical axis, with top and bottom in place of left and
      // right.
      if (CH != OH) {
        if (a.Contains(komaBottom) && a.Contains(komaTop)) {
          R.Bottom = Single(std::max<double>(R.Top, O.Bottom + CH - OH));
        } else if (a.Contains(komaBottom)) {
          const double n = O.Top + CH - OH;
          R.Bottom = Single(R.Bottom - R.Top + n);
          R.Top = Single(n);
        } else if (!a.Contains(komaTop)) {
          const double d = OH > 1 ? OH : 1;
          const double c = (double(O.Top) + O.Bottom) * CH / (2 * d);
          R.Top = Single(c - item->Height() / 2);
          R.Bottom = R.Top + Single(item->Height());
        }
      }
    }
    // Keeps UpdateOriginalSize from replacing the reference during this move. It is cleared on the
    // exception path too, or the cell would ignore later changes of its place as a reference.
    item->FAnchorMove = true;
    try {
      item->SetBounds(R);
    } catch (...) {
      item->FAnchorMove = false;
      throw;
    }
    item->FAnchorMove = false;
  }
}

}  // namespace kelvora
