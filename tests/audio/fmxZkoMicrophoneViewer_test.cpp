// The level viewers, painted off screen: the bar of each style both ways,
// owner drawing, repaint locks, binding rules and the receiver time-out on an
// injected clock.
#include "audio/fmxZkoMicrophoneViewer.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/fmxZkoAudioOutput.h"
#include "audio/fmxZkoMicrophone.h"
#include "fmx/Forms.h"
#include "streaming/fmxZkoReceiver.h"
#include "support/app.h"
#include "support/pixels.h"
#include "support/pump.h"

namespace kelvora {
namespace {

// Checks a level meter by feeding it levels and looking at what it paints. Each test gets its own
// shown form, Make puts a 200-pixel meter on it, and levels are pushed straight in through
// GetViewerAudio with a null sender. Results are then read either as pixels of an off-screen shot,
// as calls counted in the paint and repaint handlers, or as the registration lists of the bound
// sources. Views are freed inside the tests, before TearDown frees the form.
class MicrophoneViewTest : public testing::Test {
protected:
  void SetUp() override {
    test::EnsureApplication();
    Application->Initialize();
    Form = new TForm(nullptr);
    Form->SetClientWidth(240);
    Form->SetClientHeight(240);
    Form->Show();
  }
  void TearDown() override { Form->Free(); }

  // The long side is 200 pixels in either orientation, so one table of expected bar lengths serves
  // both.
  TKoMicrophoneView* Make(TKoMicrophoneOrientation O) {
    auto* v = new TKoMicrophoneView(Form);
    v->SetParent(Form);
    v->SetOrientation(O);
    if (O == kompoVertical)
      v->SetBounds(0, 0, 10, 200);
    else
      v->SetBounds(0, 0, 200, 10);
    return v;
  }

  // From the first to the last row (vertical) or column (horizontal) that
  // holds a pixel other than the background; 0 when none does.
  static int BarExtent(TKoMicrophoneView* V) {
    auto shot = V->MakeScreenshot();
    const int w = shot->Width(), h = shot->Height();
    const auto px = test::Pixels(*shot);
    const bool vertical = V->Orientation() == kompoVertical;
    int first = -1, last = -1;
    // a walks along the meter and b across it, so both orientations share one scan. Only the
    // outermost hits count: background gaps inside a segmented bar do not shorten it, and hits at
    // rows 100 and 199 alone still give 100.
    for (int a = 0; a < (vertical ? h : w); ++a) {
      bool hit = false;
      for (int b = 0; b < (vertical ? w : h) && !hit; ++b) {
        const int x = vertical ? b : a, y = vertical ? a : b;
        // Pixels are stored row by row, so the index is y * width + x whichever way the bar runs.
        hit = px[size_t(y) * size_t(w) + size_t(x)] != V->Color();
      }
      if (hit) {
        if (first < 0) first = a;
        last = a;
      }
    }
    return first < 0 ? 0 : last - first + 1;
  }

  TForm* Form = nullptr;
};

TEST_F(MicrophoneViewTest, BarLengthFollowsTheLevelScale) {
  // Level 192 lies halfway between silence at 128 and full at 256, so the bar should be about 100
  // of 200 pixels. The range 95 to 106 leaves the styles room for rounding and segment edges.
  struct TCase {
    Word Level;
    int Min, Max;  // bar extent in pixels on a 200-pixel meter
  };
  // 0: no data, the background only; 128: silence, an empty bar; 256: full.
  const TCase cases[] = {{0, 0, 0}, {128, 0, 0}, {192, 95, 106}, {256, 196, 200}};
  for (auto style : {kompsSimple, kompsHistogram, kompsGradient})
    for (auto orientation : {kompoVertical, kompoHorizontal}) {
      TKoMicrophoneView* v = Make(orientation);
      v->SetStyle(style);
      for (const TCase& c : cases) {
        v->GetViewerAudio(nullptr, c.Level);
        EXPECT_EQ(v->Level(), c.Level);
        const int n = BarExtent(v);
        EXPECT_GE(n, c.Min) << "style " << int(style) << " orientation " << int(orientation) << " level "
                            << c.Level;
        EXPECT_LE(n, c.Max) << "style " << int(style) << " orientation " << int(orientation) << " level "
                            << c.Level;
      }
      v->Free();
    }
}

TEST_F(MicrophoneViewTest, FullLevelFillsTheSimpleMeter) {
  TKoMicrophoneView* v = Make(kompoVertical);
  v->SetStyle(kompsSimple);
  v->GetViewerAudio(nullptr, 256);
  EXPECT_EQ(v->LevelPix(), 200);
  auto shot = v->MakeScreenshot();
  int red = 0;
  for (TAlphaColor c : test::Pixels(*shot)) red += c == 0xFFFF0000;
  // Every pixel of the 10 by 200 view has to be opaque red, which leaves no room for a border or a
  // strip of background.
  EXPECT_EQ(red, 10 * 200);
  v->Free();
}

TEST_F(MicrophoneViewTest, OwnerDrawingReplacesEverything) {
  TKoMicrophoneView* v = Make(kompoVertical);
  v->SetColor(0xFF00FF00);
  std::vector<Integer> seen;
  v->OnPaint = [&](TObject*, Integer Level) { seen.push_back(Level); };
  v->GetViewerAudio(nullptr, 200);
  auto shot = v->MakeScreenshot();
  // Comparing the whole list also demands exactly one paint: a second call to the handler before
  // this point would fail the test.
  EXPECT_EQ(seen, (std::vector<Integer>{200}));
  for (TAlphaColor c : test::Pixels(*shot)) ASSERT_NE(c, 0xFF00FF00u) << "the background was filled";
  v->Free();
}

// Draw is what the multi-view paints its cells with: there too the handler
// alone paints, whatever the style.
TEST_F(MicrophoneViewTest, OwnerDrawingReplacesEveryStyleInDraw) {
  for (auto style : {kompsSimple, kompsHistogram, kompsGradient, kompsOwnerDraw}) {
    SCOPED_TRACE(int(style));
    TKoMicrophoneView* v = Make(kompoVertical);
    v->SetStyle(style);
    // The level goes in before the handler is set, so seen can only record what happens from then
    // on. A full level also means that a style still drawing its bar would leave plenty of changed
    // pixels.
    v->GetViewerAudio(nullptr, 256);
    std::vector<Integer> seen;
    v->OnPaint = [&](TObject*, Integer Level) { seen.push_back(Level); };
    TBitmap target(10, 200);
    // The fill acts as a marker: any pixel that no longer has this colour was painted by Draw.
    target.Clear(0xFF123456);
    ASSERT_TRUE(target.Canvas()->BeginScene());
    v->Draw(target.Canvas(), 0, 0);
    target.Canvas()->EndScene();
    EXPECT_EQ(seen, (std::vector<Integer>{256}));
    int painted = 0;
    for (TAlphaColor c : test::Pixels(target)) painted += c != 0xFF123456u;
    EXPECT_EQ(painted, 0) << "the background or the bar was drawn";
    // Without the handler the style draws again (owner draw: nothing).
    v->OnPaint = nullptr;
    ASSERT_TRUE(target.Canvas()->BeginScene());
    v->Draw(target.Canvas(), 0, 0);
    target.Canvas()->EndScene();
    painted = 0;
    for (TAlphaColor c : test::Pixels(target)) painted += c != 0xFF123456u;
    if (style == kompsOwnerDraw)
      EXPECT_EQ(painted, 0);
    else
      EXPECT_GT(painted, 0);
    v->Free();
  }
}

TEST_F(MicrophoneViewTest, RepaintsOnlyOnTheLastUnlockWhenAsked) {
  TKoMicrophoneView* v = Make(kompoVertical);
  int repaints = 0;
  v->SetOnRepainting([&](TObject*) { ++repaints; });
  v->LockUpdates();
  v->LockUpdates();
  // Locks are counted: after two locks this unlock leaves one in place, so the request to repaint
  // has no effect yet.
  v->UnlockUpdates(true);
  EXPECT_EQ(repaints, 0);
  v->UnlockUpdates(true);
  EXPECT_EQ(repaints, 1);
  v->LockUpdates();
  // This releases the only lock, but false asks for no repaint and the count stays at 1.
  v->UnlockUpdates(false);
  EXPECT_EQ(repaints, 1);
  v->UnlockUpdates(true);  // not locked: nothing
  EXPECT_EQ(repaints, 1);
  v->Free();
}

class MicrophoneViewThreads : public MicrophoneViewTest {};

// Levels from a worker thread reach the meter through a posted repaint.
TEST_F(MicrophoneViewThreads, LevelFromAnotherThreadRepaints) {
  TKoMicrophoneView* v = Make(kompoVertical);
  int repaints = 0;
  v->SetOnRepainting([&](TObject*) { ++repaints; });
  // Joining at once means the worker is done with the view before the main thread pumps messages,
  // reads repaints and frees it.
  std::thread([v] { v->GetViewerAudio(nullptr, 240); }).join();
  EXPECT_TRUE(PumpUntil([&] { return repaints > 0; }));
  EXPECT_EQ(v->Level(), 240);
  v->Free();
}

TEST_F(MicrophoneViewTest, ReceiverLevelDropsToZeroAfterASecond) {
  // The timer runs every 500 ms from any phase; the level was last set at 0.
  for (Int64 phase : {0, 1, 250, 499}) {
    TKoMicrophoneView* v = Make(kompoVertical);
    Int64 now = 0;
    // The clock reads now by reference, so the loop below moves time on just by changing the
    // variable.
    v->SetTickSource([&] { return now; });
    v->GetViewerAudio(nullptr, 200);
    Int64 droppedAt = -1;
    // Phase 0 ticks at 0, 500, 1000 and 1500; exactly 1000 ms is not yet too old, so the drop
    // comes at 1500. Phase 1 ticks at 1001 and drops there. If the level never drops, the loop
    // stops past 3000 and droppedAt stays -1, failing the first check.
    for (now = phase; now <= 3000 && droppedAt < 0; now += 500) {
      v->DoOnTimer();
      if (v->Level() == 0) droppedAt = now;
    }
    EXPECT_GT(droppedAt, 1000) << phase;
    EXPECT_LE(droppedAt, 1500) << phase;
    v->Free();
  }
}

TEST_F(MicrophoneViewTest, BindingIsExclusiveAndFollowsFrees) {
  TKoMicrophoneView* v = Make(kompoVertical);
  auto* mic = new TKoMicrophone(nullptr);
  auto* out = new TCustomKoAudioOutput(nullptr);
  auto* receiver = new TKoCamReceiver(nullptr);
  v->SetAudioSource(mic);
  EXPECT_EQ(mic->AudioViewers().Count(), 1);
  // Nothing unbinds the microphone by hand: setting another kind of source must clear the old one
  // on both sides, in the view and in the microphone's list.
  v->SetAudioOutput(out);
  EXPECT_EQ(v->AudioSource(), nullptr);
  EXPECT_EQ(mic->AudioViewers().Count(), 0);
  EXPECT_EQ(out->AudioViewers().Count(), 1);
  v->SetReceiverSource(receiver);
  EXPECT_EQ(v->AudioOutput(), nullptr);
  EXPECT_EQ(receiver->AudioViewersList().Count(), 1);
  ASSERT_NE(v->Timer(), nullptr);
  EXPECT_TRUE(v->Timer()->Enabled());
  // The receiver goes first here, so the view must forget its pointer and stop the timer that
  // served it.
  receiver->Free();
  EXPECT_EQ(v->ReceiverSource(), nullptr);
  EXPECT_FALSE(v->Timer()->Enabled());
  // Now the opposite order: the view dies while bound, and the microphone must not keep it in its
  // list.
  v->SetAudioSource(mic);
  v->Free();  // unregisters from the source
  EXPECT_EQ(mic->AudioViewers().Count(), 0);
  // Both were created without an owner, so the test has to free them itself.
  mic->Free();
  out->Free();
}

TEST_F(MicrophoneViewTest, TheMultiViewMakesMicrophoneViews) {
  IKoMicrophoneView* s = KoxCreateMicrophoneView(Form);
  ASSERT_NE(s, nullptr);
  // The interface only hands out a control, so the cast proves which class was created and gives
  // access to its size and style.
  auto* v = dynamic_cast<TKoMicrophoneView*>(s->Control());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Width(), 10);
  EXPECT_EQ(v->Height(), 200);
  EXPECT_EQ(v->Style(), kompsHistogram);
  EXPECT_EQ(s->Color(), 0xFFFFFFFFu);
  v->Free();
}

}  // namespace
}  // namespace kelvora
