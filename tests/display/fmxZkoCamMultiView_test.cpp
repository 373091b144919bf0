// The multi-view under Qt's offscreen platform, with pixels read back: cell
// defaults and rectangles, scaling, anchors and docking, overlap clipping,
// selection with mirror cells and frame-rate hand-over, navigation and
// removal, mouse routing with strips, the timed repaint and the full-screen
// copy. The level strip, the arrow pad and the camera are not built in this
// layer: a strip double comes through the level-meter factory, the pad is an
// opaque pointer reached through the pad hook, and the camera is a double of
// the view's camera interface.
#include "display/fmxZkoCamMultiView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fmx/Forms.h"
#include "rtl/Thread.h"
#include "support/app.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

using test::PixelAt;

// Drives a real TKoCamMultiView on a form and checks cell rectangles, selection state and pixels
// read from screenshots. TSourceDouble plays the video source: its FanOut hands a frame to the
// registered views on the calling thread, and Feed does this from a worker, then pumps the main
// thread until a paint has taken the frame. Painting and queued calls need the main thread, so
// tests wait with Pump for a condition or with Settle for a fixed time. Mouse and key events are
// passed straight to the control. The fixture's sources outlive the form, so views can leave them
// while being destroyed.
bool Pump(const std::function<bool()>& Cond, std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + Bound;
  while (!Cond()) {
    // The condition is asked once more at the deadline, so a result that came during the last
    // round of messages still counts.
    if (std::chrono::steady_clock::now() >= deadline) return Cond();
    Application->ProcessMessages();
    // Runs calls queued for the main thread and waits up to 5 ms for one, which also keeps the
    // loop from spinning.
    CheckSynchronize(5);
  }
  return true;
}

// Unlike Pump this has no condition and always takes the full time. It suits checks that something
// does not happen, and letting pending messages run out.
void Settle(std::chrono::milliseconds For = std::chrono::milliseconds(100)) {
  const auto end = std::chrono::steady_clock::now() + For;
  while (std::chrono::steady_clock::now() < end) {
    Application->ProcessMessages();
    CheckSynchronize(5);
  }
}

// A source whose drawing stage hands a frame to every registered view not in
// full screen, on the calling thread, under the registration lock.
class TSourceDouble : public TKoVideoSource {
public:
  using TKoVideoSource::TKoVideoSource;
  std::vector<TKoCamControl*> Pads;  // every SetCameraControl, in order
  void SetCameraControl(TKoCamControl* Value) override { Pads.push_back(Value); }
  // Null means either that no pad was ever set or that the last call cleared it, so a test should
  // see the pad here first before it expects null.
  TKoCamControl* LastPad() const { return Pads.empty() ? nullptr : Pads.back(); }
  void FanOut(TKoxBitmap* Frame) {
    RegistrationLock().Acquire();
    // The registration lock is held for the whole loop, so the list cannot change between Count
    // and the access. Views whose control is in full screen are passed over, which leaves the
    // frame to the copy's views.
    for (int i = 0; i < CamViews().Count(); ++i)
      if (!CamViews()[i]->IsFullScreen()) CamViews()[i]->ViewerGetImageBMP(this, Frame, TGUID{}, 0, true);
    RegistrationLock().Release();
  }
  int Views() {
    // Taken under the same lock as FanOut, since tests ask for the count while workers are still
    // feeding.
    RegistrationLock().Acquire();
    const int n = CamViews().Count();
    RegistrationLock().Release();
    return n;
  }
};

// The camera side the views look for (resolution only here).
class TCameraDouble : public TSourceDouble, public IKoCamViewCamera {
public:
  using TSourceDouble::TSourceDouble;
  TKoVideoResolution Resolution = koDefault;
  TKoDeviceType DeviceType() override { return kodtIPCamera; }
  bool IsVideoPlaying() override { return false; }
  bool IsPlayingFile() override { return false; }
  bool IsSearching() override { return false; }
  std::string HostName() override { return ""; }
  Integer Port() override { return 0; }
  std::string URL() override { return ""; }
  std::string FileName() override { return ""; }
  std::string SourceFile() override { return ""; }
  std::string Alias() override { return ""; }
  TKoCustomCameraAnimationCounter* SearchCounter(bool) override { return nullptr; }
  TKoCamMethods GetAccessibleCamMethods() override { return {}; }
  TKoVideoResolution VideoResolution() override { return Resolution; }
  void SetVideoResolution(TKoVideoResolution Value) override { Resolution = Value; }
  void MoveLeft() override {}
  void MoveRight() override {}
  void MoveUp() override {}
  void MoveDown() override {}
  void MoveLeftUp() override {}
  void MoveLeftDown() override {}
  void MoveRightUp() override {}
  void MoveRightDown() override {}
  void MoveCenter() override {}
  bool MoveLeftStop() override { return false; }
  bool MoveRightStop() override { return false; }
  bool MoveUpStop() override { return false; }
  bool MoveDownStop() override { return false; }
};

// The level strip of a cell: fills its rectangle in its colour.
class TStripDouble : public TControl, public IKoMicrophoneView {
public:
  explicit TStripDouble(TComponent* AOwner) : TControl(AOwner) {}
  void GetViewerAudio(TObject*, Word) override {}
  TGUID ViewerGUID() const override { return TGUID{}; }
  Integer IndexFrom() const override { return Index; }
  bool FullScreen() const override { return Full; }
  void Draw(TCanvas* C, Single OffX, Single OffY) override {
    // Fills at the offset it is given, not at its own Left and Top, so a strip pixel in a
    // screenshot proves that the cell passed the right place.
    C->Fill()->SetKind(TBrushKind::Solid);
    C->Fill()->SetColor(FColor);
    C->FillRect(TRectF(OffX, OffY, OffX + Width(), OffY + Height()), 1);
  }
  void SetGUIDFrom(const std::string& V) override { GUID = V; }
  void SetIndexFrom(Integer V) override { Index = V; }
  void SetOrientation(TKoMicrophoneOrientation V) override { Orientation = V; }
  void SetAudioSource(TKoAudioSource* V) override {
    Audio = V;
    // Each of the two source setters clears the other's pointer, so at most one is set and a test
    // can tell which kind of source was assigned last.
    Receiver = nullptr;
  }
  void SetReceiverSource(TCustomKoReceiver* V) override {
    Receiver = V;
    Audio = nullptr;
  }
  void LockUpdates() override { ++Locks; }
  void UnlockUpdates(bool) override { --Locks; }
  void ModifyFullScreen(bool V) override { Full = V; }
  bool IsMultiView() const override { return Multi; }
  void SetIsMultiView(bool V) override { Multi = V; }
  void SetOnRepainting(TNotifyEvent V) override { Repainting = std::move(V); }
  TControl* Control() override { return this; }
  void SetStyle(TKoMicrophoneStyle V) override { Style = V; }
  TAlphaColor Color() const override { return FColor; }
  void SetColor(TAlphaColor V) override { FColor = V; }

  std::string GUID;
  Integer Index = 0;
  TKoMicrophoneOrientation Orientation = kompoVertical;
  TKoAudioSource* Audio = nullptr;
  TCustomKoReceiver* Receiver = nullptr;
  int Locks = 0;
  bool Full = false, Multi = false;
  TNotifyEvent Repainting;
  TKoMicrophoneStyle Style = kompsSimple;
  TAlphaColor FColor = 0xFFFFFFFF;
};

// The caller keeps the bitmap alive while it is fed, because FanOut passes a plain pointer.
std::unique_ptr<TKoxBitmap> Frame(int W, int H, TAlphaColor C) {
  auto f = std::make_unique<TKoxBitmap>(W, H);
  f->FillRect(TRectF(0, 0, Single(W), Single(H)), C);
  return f;
}

class CamMultiView : public testing::Test {
protected:
  void SetUp() override {
    test::EnsureApplication();
    Application->Initialize();
    // Must come before a cell turns its strip on: the strip is made through this factory, and
    // without one the cell has none.
    KoxRegisterMicrophoneViewCreator([](TComponent* AOwner) { return new TStripDouble(AOwner); });
    Form = new TForm(nullptr);
    Form->SetClientWidth(900);
    Form->SetClientHeight(700);
    MV = new TKoCamMultiView(Form);
    MV->SetParent(Form);
    // The rectangles expected in the tests are worked out from this size; at 800 x 600, for
    // example, a scaled cell doubles.
    MV->SetBounds(0, 0, 400, 300);
    Form->Show();
    // The reference to the array slot is what stores the new source. The sources have no owner, so
    // TearDown frees them.
    for (auto*& s : Sources) s = new TSourceDouble(nullptr);
  }
  void TearDown() override {
    // The form owns the control and goes first: its views unregister from the sources while those
    // still exist.
    Form->Free();
    for (auto* s : Sources) s->Free();
    // The hooks outlive a test, and some hold lambdas that capture its local variables by
    // reference, so they are cleared before the next test can reach them.
    KoxRegisterMicrophoneViewCreator(nullptr);
    KoxRegisterCamControlComponent(nullptr);
    KoxRegisterReceiverOfSource(nullptr);
    Settle(std::chrono::milliseconds(20));
  }

  // Setting the bounds also makes the control's current size the cell's reference for later
  // scaling, except while loading. A cell taken straight from AddItem has no such reference yet,
  // so the two behave differently at the first resize.
  TKoCamViewItem* Add(Integer L, Integer T, Integer W, Integer H) {
    TKoCamViewItem* item = MV->Viewers()->AddItem();
    item->SetLeft(L);
    item->SetTop(T);
    item->SetWidth(W);
    item->SetHeight(H);
    return item;
  }
  TKoCamViewItem* Cell(int I) { return MV->Viewers()->GetItem(I); }
  // Gives null when the cell has no strip.
  static TStripDouble* Strip(TKoCamViewItem* Item) { return dynamic_cast<TStripDouble*>(Item->AViewer()); }

  static bool Painted(TKoCamView* V) {
    bool has;
    Integer n, inFlight, w, h;
    V->GetLastImageInfo(has, n, inFlight, w, h);
    // Having an image is not enough: the count in flight must be back at 0, which means that a
    // paint has taken the frame and the view can accept another.
    return has && inFlight == 0;
  }
  // A frame from a worker thread, waited for until some paint took it.
  void Feed(TSourceDouble* S, TKoxBitmap* F, TKoCamView* V) {
    std::thread t([&] { S->FanOut(F); });
    // The worker ends before the main thread pumps, so FanOut must be able to finish without the
    // main thread; if it waited for a paint, this would hang.
    t.join();
    // A failed ASSERT leaves Feed only, and the calling test goes on.
    ASSERT_TRUE(Pump([&] { return Painted(V); }));
  }
  std::unique_ptr<TBitmap> Shot() { return MV->MakeScreenshot(); }

  TForm* Form = nullptr;
  TKoCamMultiView* MV = nullptr;
  TSourceDouble* Sources[4] = {};
};

// Frames from worker threads (run by the thread-sanitizer build too).
using CamMultiViewThreads = CamMultiView;

// ---- cells ----

TEST_F(CamMultiView, NewCellHasThePublishedDefaults) {
  TKoCamViewItem* item = MV->Viewers()->AddItem();
  EXPECT_EQ(item->Title(), "Camera1");
  EXPECT_EQ(item->DisplayName(), "Camera1");
  EXPECT_EQ(item->GetBounds(), TRectF(0, 0, 160, 120));
  EXPECT_EQ(item->ViewMode(), vvmAspect);
  EXPECT_FALSE(item->AudioViewer());
  EXPECT_EQ(item->AViewer(), nullptr);
  EXPECT_EQ(item->FramePerSec(), 25);
  EXPECT_FALSE(item->StoredFramePerSec());
  EXPECT_EQ(item->Anchors(), (TKoxAnchors{komaLeft, komaTop}));
  EXPECT_EQ(item->AlignVideoViewer(), koavvNone);
  EXPECT_EQ(item->AlignAudioViewer(), koaavRight);
  EXPECT_EQ(item->Color(), 0xFF9FBEE7u);
  EXPECT_EQ(item->AudioViewerColor(), 0xFFFFFFFFu);
  EXPECT_TRUE(item->UseOptimalVideoResolution());
  TKoCamView* v = item->Viewer();
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->Visible());
  EXPECT_TRUE(v->IsMultiView());
  EXPECT_EQ(v->Title(), "Camera1");
  EXPECT_EQ(v->CamMoveMode(), vcmmToCursor);  // the control's
  EXPECT_EQ(v->CaptionColor(), 0xFF4F7EA7u);  // the control's, the cell has 0
  EXPECT_EQ(MV->Viewers()->AddItem()->Title(), "Camera2");
  // An index of -1 is answered with the first cell, while an index past the end throws.
  EXPECT_EQ(MV->Viewers()->GetItem(-1), item);
  EXPECT_THROW(MV->Viewers()->GetItem(5), EListError);
  EXPECT_EQ(MV->Viewers()->FindViewer(v), 0);

  TStringList titles;
  titles.Assign(MV->Viewers());
  ASSERT_EQ(titles.Count(), 2);
  EXPECT_EQ(titles[1], "Camera2");
  // The assignment works in one direction only: a string list can take the titles of the cells,
  // but a cell cannot be filled from a string list.
  EXPECT_THROW(item->Assign(&titles), EConvertError);
}

TEST_F(CamMultiView, SettingACurrentValueDoesNothing) {
  TKoCamViewItem* item = MV->Viewers()->AddItem();
  int modified = 0;
  MV->Viewers()->OnModify = [&](TKoCamViewItem*) { ++modified; };
  // The next three calls repeat the defaults of a new cell, so OnModify must not fire.
  item->SetWidth(160);
  item->SetTitle("Camera1");
  item->SetFramePerSec(25);
  EXPECT_EQ(modified, 0);
  item->SetFramePerSec(12.5);
  EXPECT_EQ(modified, 1);
  EXPECT_TRUE(item->StoredFramePerSec());
}

TEST_F(CamMultiView, StripSidesSplitTheCell) {
  struct Case {
    TKoAlignAudioViewer Side;
    TRectF Video, Audio;
    TKoMicrophoneOrientation Orientation;
  };
  // The strip takes 10 pixels from its side of the 160 x 120 cell: on the right, the video keeps 0
  // to 150 and the strip gets 150 to 160. With koaavClient the strip takes the whole cell and the
  // video rectangle is empty.
  const Case cases[] = {
      {koaavRight, {0, 0, 150, 120}, {150, 0, 160, 120}, kompoVertical},
      {koaavLeft, {10, 0, 160, 120}, {0, 0, 10, 120}, kompoVertical},
      {koaavTop, {0, 10, 160, 120}, {0, 0, 160, 10}, kompoHorizontal},
      {koaavBottom, {0, 0, 160, 110}, {0, 110, 160, 120}, kompoHorizontal},
      {koaavClient, {}, {0, 0, 160, 120}, kompoVertical},
  };
  TKoCamViewItem* item = MV->Viewers()->AddItem();
  item->SetAudioViewer(true);
  ASSERT_NE(Strip(item), nullptr);
  EXPECT_TRUE(Strip(item)->Multi);
  EXPECT_FALSE(Strip(item)->Visible());
  EXPECT_EQ(Strip(item)->Style, kompsHistogram);
  // One cell goes through all the sides in turn, so each case also checks the move away from the
  // side before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Side));
    item->SetAlignAudioViewer(c.Side);
    TRectF video, audio;
    item->GetViewerRects(video, audio);
    EXPECT_EQ(video, c.Video);
    EXPECT_EQ(audio, c.Audio);
    EXPECT_EQ(item->Viewer()->BoundsRect(), c.Video);
    EXPECT_EQ(Strip(item)->BoundsRect(), c.Audio);
    EXPECT_EQ(Strip(item)->Orientation, c.Orientation);
  }
  item->SetAudioViewer(false);
  // Turning the strip off removes the object itself, and the video gets the whole cell back.
  EXPECT_EQ(item->AViewer(), nullptr);
  TRectF video, audio;
  item->GetViewerRects(video, audio);
  EXPECT_EQ(video, TRectF(0, 0, 160, 120));
  EXPECT_EQ(audio, TRectF());
}

TEST_F(CamMultiView, StripIsMadeOnlyThroughTheFactory) {
  KoxRegisterMicrophoneViewCreator(nullptr);
  TKoCamViewItem* item = MV->Viewers()->AddItem();
  item->SetAudioViewer(true);
  EXPECT_EQ(item->AViewer(), nullptr);
  MV->MakeScreenshot();  // paints without a strip
}

TEST_F(CamMultiView, StripFollowsTheAudioSourceOrTheReceiver) {
  auto* audio = new TKoAudioSource(nullptr);
  MV->SetAudioSource(audio);
  TKoCamViewItem* a = MV->Viewers()->AddItem();
  a->SetGUIDFrom("{00000000-0000-0000-0000-000000000001}");
  a->SetIndexFrom(2);
  a->SetAudioViewerColor(0xFF102030);
  // Title data, index and colour were set before the strip existed, so they must be handed over
  // when it is made. The style set further down has to reach a strip that is already there.
  a->SetAudioViewer(true);
  EXPECT_EQ(Strip(a)->Audio, audio);
  EXPECT_EQ(Strip(a)->GUID, "{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(Strip(a)->Index, 2);
  EXPECT_EQ(Strip(a)->FColor, 0xFF102030u);
  MV->SetAudioViewerStyle(kompsGradient);
  EXPECT_EQ(Strip(a)->Style, kompsGradient);

  // A cell showing a receiver hears the receiver.
  auto* fakeReceiver = reinterpret_cast<TCustomKoReceiver*>(Sources[0]);
  // The receiver pointer is a source's address under another type. The strip double only stores
  // it, and the test only compares it.
  KoxRegisterReceiverOfSource([&](TKoVideoSource* S) { return S == Sources[0] ? fakeReceiver : nullptr; });
  a->SetVideoSource(Sources[0]);
  // Hands the sources to the strip again, now that the cell's video source is one with a receiver.
  a->AssignAudioViewerProperties(MV);
  EXPECT_EQ(Strip(a)->Receiver, fakeReceiver);

  // Freeing the audio source leaves no dangling link.
  a->SetVideoSource(nullptr);
  audio->Free();
  EXPECT_EQ(MV->AudioSource(), nullptr);
  EXPECT_EQ(Strip(a)->Audio, nullptr);
}

// ---- layout ----

TEST_F(CamMultiView, ScaledCellFollowsTheControlAndReturns) {
  TKoCamViewItem* item = Add(100, 50, 160, 120);
  ASSERT_TRUE(MV->ScaleViewers());
  MV->SetSize(800, 600);
  // The cell spans (100, 50) to (260, 170) at 400 x 300; both sides double, so each edge does too.
  EXPECT_EQ(item->GetBounds(), TRectF(200, 100, 520, 340));
  EXPECT_EQ(item->Viewer()->BoundsRect(), TRectF(200, 100, 520, 340));
  MV->SetSize(400, 300);
  EXPECT_EQ(item->GetBounds(), TRectF(100, 50, 260, 170));
  // Many odd sizes do not accumulate rounding.
  for (int w : {333, 517, 401, 799, 123}) MV->SetSize(Single(w), Single(w * 3 / 4));
  // Some sizes on the way give fractions, such as a left edge of 100 * 333 / 400 = 83.25.
  // Returning exactly to 100 shows that such steps leave no error behind.
  MV->SetSize(400, 300);
  EXPECT_EQ(item->GetBounds(), TRectF(100, 50, 260, 170));
}

TEST_F(CamMultiView, ReferenceTakenWithoutSizeDoesNotDivideByZero) {
  MV->SetSize(0, 0);
  TKoCamViewItem* item = Add(20, 10, 160, 120);
  EXPECT_EQ(item->OriginalParentSize().cx, 0);
  MV->SetSize(400, 300);  // the first real size becomes the reference
  EXPECT_EQ(item->GetBounds(), TRectF(20, 10, 180, 130));
  MV->SetSize(800, 600);
  EXPECT_EQ(item->GetBounds(), TRectF(40, 20, 360, 260));

  // A cell never touched since it was made has no reference at all.
  TKoCamViewItem* fresh = MV->Viewers()->AddItem();
  // The control comes from 800 x 600, yet the cell is not halved: without a reference, this size
  // becomes the reference, and the next one doubles the cell.
  MV->SetSize(400, 300);
  EXPECT_EQ(fresh->GetBounds(), TRectF(0, 0, 160, 120));
  MV->SetSize(800, 600);
  EXPECT_EQ(fresh->GetBounds(), TRectF(0, 0, 320, 240));
}

TEST_F(CamMultiView, AnchorsKeepDistancesWhenNotScaled) {
  struct Case {
    TKoxAnchors Anchors;
    TRectF After;
  };
  // A cell at (100, 50, 260, 170) in 400 x 300; the control widens by 100.
  const Case cases[] = {
      {{komaLeft, komaTop, komaRight}, {100, 50, 360, 170}},
      {{komaTop, komaRight}, {200, 50, 360, 170}},
      {{komaTop}, {145, 50, 305, 170}},  // centre 180 of 400 -> 225 of 500
      {{komaLeft, komaTop}, {100, 50, 260, 170}},
  };
  // Scaling takes precedence over anchors and docking, so it has to be off for them to show.
  MV->SetScaleViewers(false);
  for (const Case& c : cases) {
    // The size goes back before the cell is added, because the cell measures its distances from
    // the size it is made in. A right edge at 260 is 140 from 400 and must end 140 from 500, at
    // 360.
    MV->SetSize(400, 300);
    MV->Viewers()->Clear();
    TKoCamViewItem* item = Add(100, 50, 160, 120);
    item->SetAnchors(c.Anchors);
    MV->SetSize(500, 300);
    EXPECT_EQ(item->GetBounds(), c.After);
  }
  // Vertically the same: top and bottom stretch.
  MV->SetSize(400, 300);
  MV->Viewers()->Clear();
  TKoCamViewItem* item = Add(100, 50, 160, 120);
  item->SetAnchors({komaLeft, komaTop, komaBottom});
  MV->SetSize(400, 350);
  // The bottom edge at 170 was 130 above the control's 300, so at a height of 350 it lies at 220;
  // the top stays at 50.
  EXPECT_EQ(item->GetBounds(), TRectF(100, 50, 260, 220));
}

TEST_F(CamMultiView, DockedCellsShareTheSpaceInIndexOrder) {
  MV->SetScaleViewers(false);
  TKoCamViewItem* a = Add(0, 0, 160, 100);
  TKoCamViewItem* b = Add(0, 0, 160, 50);
  a->SetAlignVideoViewer(koavvTop);
  b->SetAlignVideoViewer(koavvTop);
  TKoCamViewItem* c = MV->Viewers()->AddItem();
  c->SetAlignVideoViewer(koavvClient);
  // The docked cells keep their heights and take the full width: the first gets 0 to 100, the
  // second 100 to 150, and the client cell the remaining 150 to 300.
  EXPECT_EQ(a->GetBounds(), TRectF(0, 0, 400, 100));
  EXPECT_EQ(b->GetBounds(), TRectF(0, 100, 400, 150));
  EXPECT_EQ(c->GetBounds(), TRectF(0, 150, 400, 300));
  MV->SetSize(600, 400);
  EXPECT_EQ(a->GetBounds(), TRectF(0, 0, 600, 100));
  // The client cell takes all the extra height, 150 to 400, while the top cells grow in width
  // only.
  EXPECT_EQ(c->GetBounds(), TRectF(0, 150, 600, 400));

  // Left docking ignores the cell's own Left.
  MV->Viewers()->Clear();
  TKoCamViewItem* l = Add(250, 20, 80, 50);
  l->SetAlignVideoViewer(koavvLeft);
  EXPECT_EQ(l->GetBounds(), TRectF(0, 0, 80, 400));
  // Docking to the left replaces the anchors with the ones that hold a full-height cell, and they
  // stay when the docking is taken off again.
  EXPECT_EQ(l->Anchors(), (TKoxAnchors{komaLeft, komaTop, komaBottom}));
  l->SetAlignVideoViewer(koavvNone);
  EXPECT_EQ(l->Anchors(), (TKoxAnchors{komaLeft, komaTop, komaBottom}));

  // Scaling wins over docking.
  MV->Viewers()->Clear();
  MV->SetScaleViewers(true);
  TKoCamViewItem* s = Add(50, 50, 100, 100);
  s->SetAlignVideoViewer(koavvTop);
  MV->SetSize(1200, 800);
  // From 600 x 400 to 1200 x 800 everything doubles: (50, 50, 150, 150) becomes (100, 100, 300,
  // 300). Docked to the top, the cell would start at 0.
  EXPECT_EQ(s->GetBounds(), TRectF(100, 100, 300, 300));
}

TEST_F(CamMultiView, CellsMadeWhileLoadingKeepTheirBoundsUntilLoaded) {
  MV->SetLoading(true);
  TKoCamViewItem* item = Add(100, 50, 160, 120);
  EXPECT_EQ(item->OriginalParentSize().cx, 0);  // no reference while loading
  MV->SetSize(800, 600);
  EXPECT_EQ(item->GetBounds(), TRectF(100, 50, 260, 170));
  MV->Loaded();
  // The reference is taken when loading ends, at 800 x 600, so going to 400 x 300 halves the cell
  // even though it was placed when the control had that same size.
  EXPECT_EQ(item->OriginalParentSize().cx, 800);
  MV->SetSize(400, 300);
  EXPECT_EQ(item->GetBounds(), TRectF(50, 25, 130, 85));
}

// ---- painting ----

TEST_F(CamMultiViewThreads, LaterCellsLieOnTopAndClipTheEarlierOnes) {
  MV->SetRememberLastFrame(true);
  TKoCamViewItem* low = Add(0, 0, 200, 150);
  TKoCamViewItem* high = Add(100, 75, 200, 150);
  // Without a caption and with the frame stretched over the whole cell, a single pixel tells whose
  // picture lies at a point.
  for (TKoCamViewItem* c : {low, high}) {
    c->SetShowCaption(false);
    c->SetViewMode(vvmStretch);
  }
  low->SetVideoSource(Sources[0]);
  high->SetVideoSource(Sources[1]);
  auto red = Frame(40, 30, 0xFFFF0000), blue = Frame(40, 30, 0xFF0000FF);
  Feed(Sources[0], red.get(), low->Viewer());
  Feed(Sources[1], blue.get(), high->Viewer());
  auto shot = Shot();
  EXPECT_EQ(PixelAt(*shot, 50, 40), 0xFFFF0000u);    // low alone
  // The cells overlap from (100, 75) to (200, 150), so this point belongs to both.
  EXPECT_EQ(PixelAt(*shot, 150, 110), 0xFF0000FFu);  // the overlap: high
  EXPECT_EQ(PixelAt(*shot, 250, 200), 0xFF0000FFu);  // high alone
  EXPECT_EQ(PixelAt(*shot, 350, 30), 0xFFFFFFFFu);   // the control's background

  // When the upper cell paints nothing of its picture, the lower one still
  // does not show through: its paint is clipped to the uncovered part.
  MV->OnViewerPaint = [&](TObject*, TKoCamView* V, Integer, TBitmap*, TCanvas*, bool& CanDraw) {
    if (V == high->Viewer()) CanDraw = false;
  };
  shot = Shot();
  EXPECT_EQ(PixelAt(*shot, 50, 40), 0xFFFF0000u);
  // White, the control's background, and not the red of the lower cell.
  EXPECT_EQ(PixelAt(*shot, 150, 110), 0xFFFFFFFFu);

  // A click in the overlap hits the upper cell.
  EXPECT_EQ(MV->GetViewerAt(150, 110), high);
  EXPECT_EQ(MV->GetViewerAt(100, 75), high);      // left and top edges belong to it
  EXPECT_EQ(MV->GetViewerAt(300, 100), nullptr);  // right edge does not
  MV->KoxMouseDown(mbLeft, {ssLeft}, 150, 110, false);
  MV->KoxMouseUp(mbLeft, {}, 150, 110);
  EXPECT_EQ(MV->ViewerIndex(), 1);
}

TEST_F(CamMultiView, StripIsDrawnBesideThePicture) {
  TKoCamViewItem* item = Add(20, 20, 160, 120);
  item->SetShowCaption(false);
  item->SetAudioViewerColor(0xFF00C000);
  item->SetAudioViewer(true);
  item->SetAlignAudioViewer(koaavLeft);
  auto shot = Shot();
  // The cell starts at x = 20 and the strip is 10 wide, so x = 25 falls in the strip and x = 100
  // in the view.
  EXPECT_EQ(PixelAt(*shot, 25, 80), 0xFF00C000u);   // the strip
  EXPECT_EQ(PixelAt(*shot, 100, 30), 0xFF9FBEE7u);  // the view's no-video background
  item->SetAlignAudioViewer(koaavClient);
  shot = Shot();
  EXPECT_EQ(PixelAt(*shot, 100, 80), 0xFF00C000u);  // only the meter
}

TEST_F(CamMultiViewThreads, TimedRepaintPaintsWaitingFramesAndTakesTheNext) {
  TKoCamViewItem* item = Add(0, 0, 160, 120);
  MV->SetRefreshRate(4);
  EXPECT_FALSE(MV->RedrawingTimerEnabled());  // no cell has a source
  item->SetShowCaption(false);
  item->SetVideoSource(Sources[0]);
  EXPECT_TRUE(MV->RedrawingTimerEnabled());
  // Four repaints a second: 1000 ms / 4 = 250 ms.
  EXPECT_EQ(MV->RedrawingTimerInterval(), 250);
  auto red = Frame(32, 24, 0xFFFF0000), blue = Frame(32, 24, 0xFF0000FF);
  Feed(Sources[0], red.get(), item->Viewer());
  EXPECT_EQ(PixelAt(*Shot(), 80, 60), 0xFFFF0000u);
  // The painted frame freed the view for the next one.
  Feed(Sources[0], blue.get(), item->Viewer());
  EXPECT_EQ(PixelAt(*Shot(), 80, 60), 0xFF0000FFu);
  // The frame kept by the view is checked as well as the screen, so a repaint of an old picture
  // would not pass.
  EXPECT_EQ(item->Viewer()->GetLastFrame()->ScanLine(0)[0], 0xFF0000FFu);

  item->SetVideoSource(nullptr);
  EXPECT_FALSE(MV->RedrawingTimerEnabled());
}

TEST_F(CamMultiViewThreads, FrameThatCameWhileLockedIsPaintedAfterTheUnlock) {
  TKoCamViewItem* item = Add(0, 0, 160, 120);
  item->SetVideoSource(Sources[0]);
  MV->LockUpdates();
  auto red = Frame(32, 24, 0xFFFF0000);
  std::thread t([&] { Sources[0]->FanOut(red.get()); });
  t.join();
  // A fixed wait, since the point is that no paint takes the frame however many messages are
  // processed.
  Settle();
  EXPECT_FALSE(Painted(item->Viewer()));  // its repaint was dropped
  MV->UnlockUpdates(false);
  // Otherwise the view would hold that frame, and refuse every later one,
  // until something else repainted the control.
  ASSERT_TRUE(Pump([&] { return Painted(item->Viewer()); }));
  auto blue = Frame(32, 24, 0xFF0000FF);
  // A second frame gets through only if the first one was released by its paint.
  Feed(Sources[0], blue.get(), item->Viewer());
  EXPECT_EQ(item->Viewer()->GetLastFrame()->ScanLine(0)[0], 0xFF0000FFu);
}

TEST_F(CamMultiView, RefreshRateIsClampedSoTheTimerNeverStops) {
  Add(0, 0, 160, 120)->SetVideoSource(Sources[0]);
  // In whole milliseconds 1000 / 5000 would be an interval of 0. Limited to 1000 repaints a
  // second, the interval stays at 1 ms. Below zero the rate becomes 0, which turns the timer off.
  MV->SetRefreshRate(5000);
  EXPECT_EQ(MV->RefreshRate(), 1000);
  EXPECT_EQ(MV->RedrawingTimerInterval(), 1);
  EXPECT_TRUE(MV->RedrawingTimerEnabled());
  MV->SetRefreshRate(-3);
  EXPECT_EQ(MV->RefreshRate(), 0);
  EXPECT_FALSE(MV->RedrawingTimerEnabled());
}

TEST_F(CamMultiViewThreads, EveryCellOfSixteenGetsItsFrame) {
  const TAlphaColor colours[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00};
  std::vector<TKoCamViewItem*> cells;
  for (int i = 0; i < 16; ++i) {
    // Sixteen cells of 100 x 75 in four rows fill the 400 x 300 control without overlapping.
    TKoCamViewItem* c = Add((i % 4) * 100, (i / 4) * 75, 100, 75);
    c->SetShowCaption(false);
    c->SetViewMode(vvmStretch);
    // Each source serves the four cells of one column, so one FanOut has to reach four views.
    c->SetVideoSource(Sources[i % 4]);
    cells.push_back(c);
  }
  MV->SetRefreshRate(25);
  std::vector<std::unique_ptr<TKoxBitmap>> frames;
  for (TAlphaColor c : colours) frames.push_back(Frame(64, 48, c));
  std::vector<std::thread> workers;
  for (int s = 0; s < 4; ++s)
    workers.emplace_back([&, s] {
      for (int k = 0; k < 20; ++k) {
        // The workers do not wait for paints, and a view that still holds a frame refuses the
        // next. The test therefore asks that each cell gets a frame, not how many it gets.
        Sources[s]->FanOut(frames[size_t(s)].get());
        std::this_thread::yield();
      }
    });
  for (auto& w : workers) w.join();
  // The workers have ended by now, so whatever is still in flight has to be taken by paints that
  // run in this loop.
  ASSERT_TRUE(Pump([&] {
    for (auto* c : cells)
      if (!Painted(c->Viewer())) return false;
    return true;
  }));
  auto shot = Shot();
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(PixelAt(*shot, (i % 4) * 100 + 50, (i / 4) * 75 + 37), colours[i % 4]);
}

// Each cell is drawn straight from the frame its view holds, scaled into the
// cell: sixteen sources, each with its own colours (upper and lower halves
// differ, so a flipped or shifted frame shows), each in its own cell. A paint
// hook that asks for the frame still gets it as a framework bitmap.
TEST_F(CamMultiViewThreads, SixteenSourcesEachPaintTheirOwnFrameInTheirCell) {
  std::vector<TSourceDouble*> sources;
  std::vector<std::unique_ptr<TKoxBitmap>> frames;
  std::vector<TKoCamViewItem*> cells;
  // The channels stay within a byte for 0 to 15: cell 0 has 0xFF00FF40 and cell 15 has 0xFFF00F40.
  // The lower halves run the other way, 0xFFFF8000 for cell 0 and 0xFF0F80F0 for cell 15.
  auto upper = [](int I) {
    return 0xFF000000u | uint32_t(16 * I) << 16 | uint32_t(255 - 16 * I) << 8 | 0x40u;
  };
  auto lower = [](int I) {
    return 0xFF000000u | uint32_t(255 - 16 * I) << 16 | 0x80u << 8 | uint32_t(16 * I);
  };
  for (int i = 0; i < 16; ++i) {
    // These come on top of the fixture's four sources, so the test itself unbinds and frees them
    // at its end.
    sources.push_back(new TSourceDouble(nullptr));
    auto f = Frame(64, 48, upper(i));
    f->FillRect(TRectF(0, 24, 64, 48), lower(i));
    frames.push_back(std::move(f));
    TKoCamViewItem* c = Add((i % 4) * 100, (i / 4) * 75, 100, 75);
    c->SetShowCaption(false);
    c->SetViewMode(vvmStretch);
    c->SetVideoSource(sources.back());
    cells.push_back(c);
  }
  for (int i = 0; i < 16; ++i) Feed(sources[size_t(i)], frames[size_t(i)].get(), cells[size_t(i)]->Viewer());
  auto shot = Shot();
  for (int i = 0; i < 16; ++i) {
    const int x = (i % 4) * 100 + 50, y = (i / 4) * 75;
    // The colours meet halfway down the 75-pixel cell, at 37.5, so 15 and 60 lie well inside the
    // upper and lower halves.
    EXPECT_EQ(PixelAt(*shot, x, y + 15), upper(i)) << "cell " << i;
    EXPECT_EQ(PixelAt(*shot, x, y + 60), lower(i)) << "cell " << i;
  }

  // The frame colours have full alpha, so a cell left at 0 shows that the hook was not called for
  // it or got no readable frame.
  std::vector<TAlphaColor> seen(16, 0);
  MV->OnViewerPaint = [&](TObject*, TKoCamView*, Integer Index, TBitmap* F, TCanvas*, bool&) {
    TBitmapData d;
    if (Index >= 0 && Index < 16 && F && F->Map(TMapAccess::Read, d)) {
      seen[size_t(Index)] = d.GetPixel(0, 0);
      F->Unmap(d);
    }
  };
  shot = Shot();
  // The hook holds a reference to seen, which ends with the test body, while the control lives on
  // until TearDown.
  MV->OnViewerPaint = nullptr;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(seen[size_t(i)], upper(i)) << "cell " << i;
  // Cell 15 starts at (300, 225), so this point is 50 pixels down, in its lower half. Reading the
  // frame in the hook must not have disturbed the painting.
  EXPECT_EQ(PixelAt(*shot, 350, 275), lower(15));
  for (TKoCamViewItem* c : cells) c->SetVideoSource(nullptr);
  for (auto* s : sources) s->Free();
}

TEST_F(CamMultiViewThreads, CellsAndTheControlGoWhileFramesFlow) {
  // Two cells share each source, so deleting or rebinding one leaves its source with another view
  // to feed.
  for (int i = 0; i < 8; ++i) Add((i % 4) * 100, (i / 4) * 100, 100, 100)->SetVideoSource(Sources[i % 4]);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<TKoxBitmap>> frames;
  for (int s = 0; s < 4; ++s) frames.push_back(Frame(64, 48, 0xFF000000u | uint32_t(s * 60)));
  std::vector<std::thread> workers;
  for (int s = 0; s < 4; ++s)
    workers.emplace_back([&, s] {
      while (!stop.load()) {
        Sources[s]->FanOut(frames[size_t(s)].get());
        std::this_thread::yield();
      }
    });
  // The rates switch the timed repaint off and on while frames keep arriving, so both ways of
  // repainting meet live workers.
  for (int rate : {0, 30, 0, 500}) {
    MV->SetRefreshRate(rate);
    Settle(std::chrono::milliseconds(30));
  }
  // The deleted cell's view has to leave Sources[3] while that source's worker is still handing
  // out frames.
  MV->Viewers()->Delete(3);
  MV->Viewers()->GetItem(0)->SetVideoSource(Sources[3]);
  Settle(std::chrono::milliseconds(30));
  MV->Free();
  // TearDown frees the form, which no longer holds the control.
  MV = nullptr;
  // Checked while the workers still run: freeing the control must have unregistered all its views,
  // and the workers go on feeding empty lists.
  for (int s = 0; s < 4; ++s) EXPECT_EQ(Sources[s]->Views(), 0);
  stop = true;
  for (auto& w : workers) w.join();
  // Lets whatever the last frames queued for the main thread run now, when the control is already
  // gone.
  Settle(std::chrono::milliseconds(30));
}

// ---- selection ----

TEST_F(CamMultiView, ViewerIndexIsLimitedAndSkipsMirrors) {
  for (int i = 0; i < 3; ++i) Add(i * 100, 0, 100, 100);
  // An index past the end is limited to the last cell, 2.
  MV->SetViewerIndex(5);
  EXPECT_EQ(MV->ViewerIndex(), 2);
  EXPECT_TRUE(Cell(2)->Viewer()->IsInFocus());
  EXPECT_EQ(MV->GetActiveViewer(), Cell(2));
  MV->SetViewerIndex(-1);
  EXPECT_EQ(MV->ViewerIndex(), -1);
  EXPECT_FALSE(Cell(2)->Viewer()->IsInFocus());
  MV->SetViewerIndex(1);
  Cell(0)->SetMainViewer(true);
  // Cell 0 has just become a mirror, so selecting it is ignored and the selection stays at 1.
  MV->SetViewerIndex(0);
  EXPECT_EQ(MV->ViewerIndex(), 1);
  // A click on the mirror keeps the selection and its focus.
  MV->KoxMouseDown(mbLeft, {ssLeft}, 50, 50, false);
  EXPECT_EQ(MV->ViewerIndex(), 1);
  EXPECT_TRUE(Cell(1)->Viewer()->IsInFocus());
  EXPECT_FALSE(Cell(0)->Viewer()->IsInFocus());
}

TEST_F(CamMultiView, ClickSelectsAndRaisesOnSelectViewer) {
  for (int i = 0; i < 3; ++i) Add(i * 100, 0, 100, 100);
  std::vector<Integer> selected;
  MV->OnSelectViewer = [&](TObject* Sender, TKoCamView* V, Integer Index) {
    EXPECT_EQ(Sender, MV);
    EXPECT_EQ(V, Cell(Index)->Viewer());
    selected.push_back(Index);
  };
  MV->KoxMouseDown(mbLeft, {ssLeft}, 150, 50, false);
  MV->KoxMouseUp(mbLeft, {}, 150, 50);
  EXPECT_EQ(MV->ViewerIndex(), 1);
  // One entry for a press and a release together: selecting raises the event once.
  EXPECT_EQ(selected, (std::vector<Integer>{1}));
  // The cells end at x = 300. A click on the empty part keeps the selection and does not clear it.
  MV->KoxMouseDown(mbLeft, {ssLeft}, 350, 50, false);  // no cell there
  EXPECT_EQ(MV->ViewerIndex(), 1);
}

TEST_F(CamMultiView, MirrorCellShowsTheSelectedSource) {
  TKoCamViewItem* a = Add(0, 0, 100, 100);
  TKoCamViewItem* b = Add(100, 0, 100, 100);
  TKoCamViewItem* mirror = Add(200, 0, 100, 100);
  mirror->SetMainViewer(true);
  a->SetVideoSource(Sources[0]);
  a->SetGUIDFrom("{00000000-0000-0000-0000-0000000000AA}");
  b->SetVideoSource(Sources[1]);
  MV->SetViewerIndex(0);
  // The mirror takes over both the source and the GUID of the selected cell, and follows when the
  // selection changes.
  EXPECT_EQ(mirror->VideoSource(), Sources[0]);
  EXPECT_EQ(mirror->GUIDFrom(), "{00000000-0000-0000-0000-0000000000AA}");
  MV->SetViewerIndex(1);
  EXPECT_EQ(mirror->VideoSource(), Sources[1]);
  EXPECT_EQ(Sources[0]->Views(), 1);  // the mirror left it
  MV->SetViewerIndex(-1);
  EXPECT_EQ(mirror->VideoSource(), nullptr);
  // Mirrors never take the frame highlight.
  mirror->Viewer()->SetIsInFocus(true);
  EXPECT_FALSE(mirror->Viewer()->IsInFocus());
}

TEST_F(CamMultiViewThreads, MirrorCopiesTheSelectedCellsLastFrame) {
  TKoCamViewItem* a = Add(0, 0, 100, 100);
  TKoCamViewItem* mirror = Add(100, 0, 100, 100);
  mirror->SetMainViewer(true);
  a->SetVideoSource(Sources[0]);
  auto red = Frame(20, 20, 0xFFFF0000);
  Feed(Sources[0], red.get(), a->Viewer());
  // The frame came before the selection and no other follows, so the red in the mirror can only be
  // a copy of the cell's last frame.
  MV->SetViewerIndex(0);
  // Asserted first, because the next check reads a scan line, which an empty bitmap does not have.
  ASSERT_FALSE(mirror->Viewer()->GetLastFrame()->IsEmpty());
  EXPECT_EQ(mirror->Viewer()->GetLastFrame()->ScanLine(0)[0], 0xFFFF0000u);
}

TEST_F(CamMultiView, SelectedSourceRunsAtTheFastestMirrorsRate) {
  TKoCamViewItem* a = Add(0, 0, 100, 100);
  TKoCamViewItem* b = Add(100, 0, 100, 100);
  TKoCamViewItem* mirror = Add(200, 0, 100, 100);
  a->SetUseFramePerSec(true);
  a->SetFramePerSec(5);
  a->SetVideoSource(Sources[0]);
  EXPECT_DOUBLE_EQ(Sources[0]->FramePerSec(), 5);
  mirror->SetMainViewer(true);
  mirror->SetFramePerSec(20);
  // Selecting cell 0 makes the mirror show Sources[0] as well, so the source goes from the cell's
  // 5 frames a second to the mirror's 20.
  MV->SetViewerIndex(0);
  EXPECT_DOUBLE_EQ(Sources[0]->FramePerSec(), 20);
  MV->SetViewerIndex(1);
  EXPECT_DOUBLE_EQ(Sources[0]->FramePerSec(), 5);  // back to the cell's own
  (void)b;
}

TEST_F(CamMultiView, ArrowPadFollowsTheSelectedSource) {
  // The pad is not built in this layer: an opaque pointer stands for it and
  // the hook hands the component that carries its free notification.
  auto* padComponent = new TComponent(nullptr);
  auto* pad = reinterpret_cast<TKoCamControl*>(padComponent);
  KoxRegisterCamControlComponent([&](TKoCamControl* P) { return P == pad ? padComponent : nullptr; });
  TKoCamViewItem* a = Add(0, 0, 100, 100);
  TKoCamViewItem* b = Add(100, 0, 100, 100);
  a->SetVideoSource(Sources[0]);
  b->SetVideoSource(Sources[1]);
  MV->SetViewerIndex(0);
  // The selection is already made, so the pad must reach the selected source at once and not wait
  // for the next change.
  MV->SetCameraControl(pad);
  EXPECT_EQ(Sources[0]->LastPad(), pad);
  MV->SetViewerIndex(1);
  // The source that loses the selection is told to let go of the pad, so two sources never hold it
  // together.
  EXPECT_EQ(Sources[0]->LastPad(), nullptr);
  EXPECT_EQ(Sources[1]->LastPad(), pad);
  // Freeing the component sends the free notification. The control must then forget the pad and
  // also clear it at the selected source.
  padComponent->Free();
  EXPECT_EQ(MV->CameraControl(), nullptr);
  EXPECT_EQ(Sources[1]->LastPad(), nullptr);
}

// ---- navigation and removal ----

TEST_F(CamMultiView, KeysNavigateWithWrapAndSkipMirrors) {
  for (int i = 0; i < 4; ++i) Add(i * 100, 0, 100, 100);
  Cell(2)->SetMainViewer(true);
  struct Step {
    Word Key;
    Integer Expected;
  };
  // Cell 2 is a mirror, so Right goes from 1 to 3, and Up from 3 to 1. Down moves like Right and
  // Up like Left, and at either end the selection wraps: Down from 3 gives 0, and Left from 0
  // gives 3.
  const Step steps[] = {{vkHome, 0}, {vkRight, 1}, {vkRight, 3}, {vkDown, 0}, {vkLeft, 3},
                        {vkUp, 1},   {vkEnd, 3},   {vkRight, 0}, {vkLeft, 3}, {vkHome, 0}};
  for (const Step& s : steps) {
    MV->KoxKeyDown(s.Key, 0, {});
    EXPECT_EQ(MV->ViewerIndex(), s.Expected) << "key " << s.Key;
  }
  // With Ctrl the arrow goes to the focused cell's view.
  MV->KoxKeyDown(vkRight, 0, {ssCtrl});
  EXPECT_EQ(MV->ViewerIndex(), 0);
  EXPECT_TRUE(Cell(0)->Viewer()->HeldDirections().Right);
  MV->KoxKeyUp(vkRight, 0, {ssCtrl});
  // The key-up needs to reach the same view, or the direction would stay held.
  EXPECT_FALSE(Cell(0)->Viewer()->HeldDirections().Any());
  // With no cell to start from, next gives the first cell and previous gives the last.
  EXPECT_EQ(MV->GetNextViewer(-1), 0);
  EXPECT_EQ(MV->GetPrevViewer(-1), 3);
}

TEST_F(CamMultiView, RemovingCellsKeepsTheSelectionOnTheSameCell) {
  for (int i = 0; i < 3; ++i) Add(i * 100, 0, 100, 100);
  // Kept as a pointer, because the indexes shift with each deletion.
  TKoCamViewItem* third = Cell(2);
  MV->SetViewerIndex(0);
  MV->Viewers()->Delete(0);
  // The old cells 1 and 2 are now 0 and 1, and the selection lands on index 1, the former third
  // cell.
  EXPECT_EQ(MV->ViewerIndex(), 1);
  EXPECT_EQ(Cell(1), third);
  EXPECT_TRUE(third->Viewer()->IsInFocus());

  // A cell before the selected one goes: the index follows the cell.
  MV->Viewers()->Delete(0);
  EXPECT_EQ(MV->ViewerIndex(), 0);
  EXPECT_EQ(Cell(0), third);

  // The only selectable cell goes: no selection.
  Add(0, 0, 50, 50)->SetMainViewer(true);
  MV->Viewers()->Delete(0);
  // The cell that is left is a mirror, which cannot be selected.
  EXPECT_EQ(MV->ViewerIndex(), -1);
  EXPECT_EQ(MV->Viewers()->Count(), 1);
}

TEST_F(CamMultiView, FreedSourceUnbindsEveryCellThatShowedIt) {
  auto* s = new TSourceDouble(nullptr);
  TKoCamViewItem* a = Add(0, 0, 100, 100);
  TKoCamViewItem* b = Add(100, 0, 100, 100);
  a->SetVideoSource(s);
  b->SetVideoSource(s);
  a->SetVideoSource(nullptr);  // b still shows it: the control keeps listening
  // The control must still be listening for this, although one of its cells has already let the
  // source go.
  s->Free();
  EXPECT_EQ(b->VideoSource(), nullptr);
  EXPECT_EQ(b->Viewer()->VideoSource(), nullptr);
}

// ---- mouse routing ----

TEST_F(CamMultiView, MousePointsAreRelativeToTheCellsView) {
  struct Case {
    TKoAlignAudioViewer Side;
    TPointF Expected;  // for a move at (75, 60) in a cell at (40, 30)
  };
  // The point (75, 60) less the cell's corner (40, 30) is (35, 30). A strip on the left moves the
  // view 10 to the right, giving x = 25; one on top moves it 10 down, giving y = 20. Strips on the
  // right or bottom leave the view's corner where it was.
  const Case cases[] = {
      {koaavLeft, {25, 30}}, {koaavTop, {35, 20}}, {koaavRight, {35, 30}}, {koaavBottom, {35, 30}}};
  TKoCamViewItem* item = Add(40, 30, 160, 120);
  item->SetAudioViewer(true);
  std::vector<TPointF> seen;
  item->Viewer()->OnMouseMove = [&](TObject*, TShiftState, Single X, Single Y) {
    seen.push_back(PointF(X, Y));
  };
  for (const Case& c : cases) {
    item->SetAlignAudioViewer(c.Side);
    // Cleared after the strip has moved, so that just the one mouse move below is counted.
    seen.clear();
    MV->KoxMouseMove({}, 75, 60);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.Expected) << int(c.Side);
  }
}

TEST_F(CamMultiView, PointerEntersAndLeavesCells) {
  TKoCamViewItem* a = Add(0, 0, 100, 100);
  TKoCamViewItem* b = Add(100, 0, 100, 100);
  MV->KoxMouseMove({}, 50, 50);
  EXPECT_TRUE(a->Viewer()->IsMouseOver());
  EXPECT_EQ(a->Viewer()->GetFrameColor(), 0xFF5F8EB7u);  // hover colour
  MV->KoxMouseMove({}, 150, 50);
  EXPECT_FALSE(a->Viewer()->IsMouseOver());
  EXPECT_TRUE(b->Viewer()->IsMouseOver());
  MV->KoxMouseLeave();
  EXPECT_FALSE(b->Viewer()->IsMouseOver());
  MV->KoxMouseMove({}, 150, 50);
  MV->Viewers()->Delete(1);  // the cell under the mouse may go
  // The control must have forgotten the deleted cell as the one under the mouse; otherwise this
  // move would send a leave to a view that no longer exists.
  MV->KoxMouseMove({}, 150, 50);
  MV->KoxMouseLeave();
}

TEST_F(CamMultiView, ResolutionFitsTheLargestCellOfTheCamera) {
  auto* cam = new TCameraDouble(nullptr);
  TKoCamViewItem* small = Add(0, 0, 160, 120);
  TKoCamViewItem* large = Add(160, 0, 240, 200);
  small->SetShowCaption(false);
  large->SetShowCaption(false);
  small->SetVideoSource(cam);
  large->SetVideoSource(cam);
  cam->Resolution = ko160_120;
  // The stream starts through the small cell, yet the size is chosen for the largest cell that
  // shows the same camera.
  small->Viewer()->ViewerBeginVideoStream(cam);
  // 240 x 200 is larger than 160 x 120 on both sides: 320 x 240.
  EXPECT_EQ(cam->Resolution, ko320_240);
  small->SetVideoSource(nullptr);
  large->SetVideoSource(nullptr);
  cam->Free();
}

TEST_F(CamMultiView, ControlSettingsReachEveryCellsView) {
  TKoCamViewItem* a = Add(0, 0, 100, 100);
  TKoCamViewItem* b = Add(100, 0, 100, 100);
  // A colour of the cell's own comes before the control's, so the later SetCaptionColor on the
  // control must change the first cell only.
  b->SetCaptionColor(0xFF00FF00);
  MV->Font()->SetSize(17);
  MV->CaptionFont()->SetFamily("DejaVu Sans");
  MV->SetCaptionColor(0xFF123456);
  MV->SetCaptionHeight(30);
  MV->SetFocusLineColor(0xFF0000FE);
  MV->SetLanguage(komlEnglish);
  MV->SetAllowEmptyGUID(false);
  MV->SetWaitAnimationDelay(0);
  for (TKoCamViewItem* c : {a, b}) {
    EXPECT_EQ(c->Viewer()->Font()->Size(), 17);
    EXPECT_EQ(c->Viewer()->CaptionFont()->Family(), "DejaVu Sans");
    EXPECT_EQ(c->Viewer()->CaptionHeight(), 30);
    EXPECT_EQ(c->Viewer()->FocusLineColor(), 0xFF0000FEu);
    EXPECT_FALSE(c->Viewer()->AllowEmptyGUID());
    EXPECT_EQ(c->Viewer()->WaitAnimationDelay(), 0);
  }
  EXPECT_EQ(a->Viewer()->CaptionColor(), 0xFF123456u);  // the control's
  EXPECT_EQ(b->Viewer()->CaptionColor(), 0xFF00FF00u);  // its own
  // A cell made later starts with the same settings.
  EXPECT_EQ(Add(0, 100, 50, 50)->Viewer()->Font()->Size(), 17);
}

TEST_F(CamMultiView, VisibleRectIsCutByControlsOnTop) {
  // The checks use screen positions, so the shown form gets time to reach its place before the
  // origin is read.
  Settle();
  const TPointF origin = MV->LocalToScreen(PointF(0, 0));
  TRectF r = MV->GetVisibleRect();
  EXPECT_EQ(r.Left, origin.X);
  EXPECT_EQ(r.Top, origin.Y);
  EXPECT_LE(r.Right, origin.X + 400);
  auto* cover = new TControl(Form);
  cover->SetParent(Form);
  cover->SetBounds(300, 0, 200, 300);
  r = MV->GetVisibleRect();
  // The cover begins at x = 300 and runs past the control's right edge at 400, so the visible part
  // ends at 300.
  EXPECT_EQ(r.Right, origin.X + 300);
  cover->SetVisible(false);
  // A hidden control no longer cuts the rectangle.
  EXPECT_GT(MV->GetVisibleRect().Right, origin.X + 300);
}

// ---- full screen ----

TEST_F(CamMultiView, FullScreenButtonShowsOnMoveAndOpensTheCopy) {
  MV->SetAllowFullScreen(true);
  MV->SetColor(0xFF404040);  // the button is this colour made lighter
  Add(0, 0, 100, 100);
  // The point lies away from both the cell and the button: a move anywhere over the control is
  // enough to show the button.
  MV->KoxMouseMove({}, 200, 200);
  EXPECT_TRUE(MV->IsFullScreenButtonVisible());
  // A square of 30 pixels, 10 from the top and 10 from the right edge: 400 - 10 - 30 = 360.
  EXPECT_EQ(MV->GetFullScreenButtonRect(), TRectF(360, 10, 390, 40));
  auto shot = Shot();
  EXPECT_NE(PixelAt(*shot, 361, 11), 0xFF404040u);  // a corner mark
  EXPECT_EQ(PixelAt(*shot, 375, 25), 0xFF404040u);  // the middle stays clear
  // Pressing in the middle of the button is enough; no release is sent.
  MV->KoxMouseDown(mbLeft, {ssLeft}, 375, 25, false);
  ASSERT_TRUE(MV->FullScreen());
  MV->SetFullScreen(false);
  EXPECT_FALSE(MV->FullScreen());
  Settle();
}

TEST_F(CamMultiView, FullScreenButtonHidesAfterThreeQuietSeconds) {
  MV->SetAllowFullScreen(true);
  // Taken before the move, so the measured time cannot come out shorter than the real quiet time.
  const auto moved = std::chrono::steady_clock::now();
  MV->KoxMouseMove({}, 200, 200);
  ASSERT_TRUE(MV->IsFullScreenButtonVisible());
  // The bound is well above the 3 to 4 seconds expected, so a slow machine does not fail the test.
  ASSERT_TRUE(Pump([&] { return !MV->IsFullScreenButtonVisible(); }, std::chrono::seconds(15)));
  // Hidden by the first 1000 ms tick that finds 3000 ms without moves.
  EXPECT_GE(std::chrono::steady_clock::now() - moved, std::chrono::milliseconds(3000));
}

TEST_F(CamMultiViewThreads, FullScreenCopyTakesOverAndHandsBack) {
  std::vector<bool> shows;
  MV->OnFullScreen = [&](TObject* Sender, bool Show) {
    // The sender is the original control even when the full screen is left through the copy.
    EXPECT_EQ(Sender, MV);
    shows.push_back(Show);
  };
  TKoCamViewItem* cells[3];
  for (int i = 0; i < 3; ++i) {
    cells[i] = Add(i * 100, 0, 100, 100);
    cells[i]->SetVideoSource(Sources[i]);
    cells[i]->SetTitle("Door " + std::to_string(i));
  }
  MV->SetCaptionColor(0xFF112233);
  MV->SetViewerIndex(0);
  auto red = Frame(32, 24, 0xFFFF0000);
  // Cell 0 is selected but cell 1 gets the frame, so the copied selection and the copied picture
  // are checked apart from each other.
  Feed(Sources[1], red.get(), cells[1]->Viewer());

  MV->SetFullScreen(true);
  TKoCamMultiView* copy = MV->FullScreenMultiView();
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(MV->FormMultiView(), nullptr);
  EXPECT_EQ(MV->FormMultiView()->BorderStyle(), TFormBorderStyle::None);
  EXPECT_TRUE(MV->IsFullScreenViewer());
  EXPECT_TRUE(copy->IsFullScreenViewer());
  EXPECT_EQ(shows, (std::vector<bool>{true}));
  ASSERT_EQ(copy->Viewers()->Count(), 3);
  EXPECT_EQ(copy->Viewers()->GetItem(2)->Title(), "Door 2");
  EXPECT_EQ(copy->Viewers()->GetItem(1)->VideoSource(), Sources[1]);
  EXPECT_EQ(copy->CaptionColor(), 0xFF112233u);
  EXPECT_EQ(copy->ViewerIndex(), 0);
  EXPECT_TRUE(copy->Viewers()->GetItem(0)->Viewer()->IsInFocus());
  // No frame has been fed since the copy opened, so this red was handed over from the original
  // cell.
  EXPECT_EQ(copy->Viewers()->GetItem(1)->Viewer()->GetLastFrame()->ScanLine(0)[0], 0xFFFF0000u);
  EXPECT_TRUE(cells[1]->Viewer()->FullScreen());

  // The sources now feed the copy only.
  TKoCamView* copied = copy->Viewers()->GetItem(1)->Viewer();
  // The copy needs its window and has to paint the frame it was given first; until then it would
  // refuse the blue one.
  ASSERT_TRUE(Pump([&] { return copied->ViewerHandleAllocated() && Painted(copied); }));
  auto blue = Frame(32, 24, 0xFF0000FF);
  Feed(Sources[1], blue.get(), copied);
  EXPECT_EQ(copied->GetLastFrame()->ScanLine(0)[0], 0xFF0000FFu);
  // The original cell still has the red frame: sources pass it over while the copy is open.
  EXPECT_EQ(cells[1]->Viewer()->GetLastFrame()->ScanLine(0)[0], 0xFFFF0000u);

  // A selection made in the copy, then Escape there.
  copy->SetViewerIndex(2);
  // Escape goes to the copy, and the checks that follow are on the original, which has to learn of
  // the closing and of the new selection.
  copy->KoxKeyDown(vkEscape, 0x1b, {});
  EXPECT_FALSE(MV->FullScreen());
  EXPECT_EQ(MV->FullScreenMultiView(), nullptr);
  EXPECT_EQ(shows, (std::vector<bool>{true, false}));
  EXPECT_EQ(MV->ViewerIndex(), 2);
  EXPECT_TRUE(cells[2]->Viewer()->IsInFocus());
  EXPECT_FALSE(cells[1]->Viewer()->FullScreen());
  // Blue never reached this cell from the source, so it was handed back from the copy.
  EXPECT_EQ(cells[1]->Viewer()->GetLastFrame()->ScanLine(0)[0], 0xFF0000FFu);
  Settle();
  // Each source serves the control's cell alone again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Sources[i]->Views(), 1);
  auto green = Frame(32, 24, 0xFF00FF00);
  Feed(Sources[1], green.get(), cells[1]->Viewer());
  EXPECT_EQ(cells[1]->Viewer()->GetLastFrame()->ScanLine(0)[0], 0xFF00FF00u);
}

TEST_F(CamMultiView, FreeingTheControlWithItsCopyOpenLeavesNothingBehind) {
  Add(0, 0, 100, 100)->SetVideoSource(Sources[0]);
  MV->SetFullScreen(true);
  ASSERT_NE(MV->FullScreenMultiView(), nullptr);
  // The original cell and its copy are both registered, even though frames go to the copy alone.
  EXPECT_EQ(Sources[0]->Views(), 2);
  // The control is freed without leaving full screen first, so it has to take the copy and its
  // views down too.
  MV->Free();
  MV = nullptr;
  EXPECT_EQ(Sources[0]->Views(), 0);
  Settle();
}

TEST_F(CamMultiView, AssignCopiesSettingsAndCells) {
  MV->SetRefreshRate(10);
  MV->SetScaleViewers(false);
  MV->SetViewerColor(0xFF010203);
  TKoCamViewItem* a = Add(10, 20, 30, 40);
  a->SetColor(0);  // takes the control's ViewerColor
  a->SetAudioViewer(true);
  a->SetAlignAudioViewer(koaavTop);
  a->SetVideoSource(Sources[0]);
  Add(50, 60, 70, 80);
  MV->SetViewerIndex(1);
  auto* other = new TKoCamMultiView(Form);
  other->SetParent(Form);
  other->SetBounds(0, 320, 400, 300);
  // The target has no cells of its own yet; Assign has to build them, with their strips, and bind
  // them to the same sources.
  other->Assign(MV);
  EXPECT_EQ(other->RefreshRate(), 10);
  EXPECT_FALSE(other->ScaleViewers());
  EXPECT_EQ(other->ViewerIndex(), 1);
  ASSERT_EQ(other->Viewers()->Count(), 2);
  TKoCamViewItem* b = other->Viewers()->GetItem(0);
  // Add takes a width and a height, so 10, 20, 30, 40 means the rectangle (10, 20) to (40, 60).
  EXPECT_EQ(b->GetBounds(), TRectF(10, 20, 40, 60));
  EXPECT_EQ(b->VideoSource(), Sources[0]);
  EXPECT_EQ(b->AlignAudioViewer(), koaavTop);
  ASSERT_NE(Strip(b), nullptr);
  EXPECT_EQ(b->Viewer()->Color(), 0xFF010203u);
  EXPECT_EQ(Sources[0]->Views(), 2);
  other->Free();
  // Freeing the copy takes away its own registration and leaves that of the original.
  EXPECT_EQ(Sources[0]->Views(), 1);
}

}  // namespace
}  // namespace kelvora
