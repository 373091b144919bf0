// The search and wait animations: counter sequences, the package's own
// images found by their resource names, and what Draw puts on a bitmap.
#include "camera/fmxZkoWaitAnimation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "rtl/Resources.h"
#include "support/app.h"

namespace kelvora {
namespace {

// Compares opaque-pixel counts to check the search and wait animations, so no reference pictures
// are needed. The animations are the globals KoCameraSearchAnimation and KoCameraWaitAnimation,
// which SetUp requires to exist. A test makes a counter, steps it with Next or writes its fields,
// and gives it to Drawn, which paints onto a cleared bitmap for Opaque to count. A match between
// that count and the count of a single image shows which image was chosen. TMissingAnimation runs
// the same base class on resources that do not exist.
class WaitAnimation : public testing::Test {
protected:
  void SetUp() override {
    test::EnsureApplication();
    ASSERT_NE(KoCameraSearchAnimation, nullptr);
    ASSERT_NE(KoCameraWaitAnimation, nullptr);
  }
};

// Pixels with full alpha inside (X, Y, X + W, Y + H).
int OpaqueIn(TBitmap& B, int X, int Y, int W, int H) {
  TBitmapData d;
  // A failed mapping gives -1, which no real count can be, so a check against 0 or for a positive
  // count fails.
  if (!B.Map(TMapAccess::Read, d)) return -1;
  int n = 0;
  // There is no clipping here: the caller keeps the rectangle inside the bitmap.
  for (int y = Y; y < Y + H; ++y)
    for (int x = X; x < X + W; ++x)
      if ((d.GetPixel(x, y) >> 24) == 0xFF) ++n;
  B.Unmap(d);
  return n;
}

int Opaque(TBitmap* B) { return OpaqueIn(*B, 0, 0, B->Width(), B->Height()); }

// Draws the animation with the counter on a cleared bitmap of its size.
std::unique_ptr<TBitmap> Drawn(TKoCustomCameraAnimation* A, TKoCustomCameraAnimationCounter* C) {
  auto b = std::make_unique<TBitmap>(A->GetWidth(), A->GetHeight());
  // Starting from fully transparent pixels means that each opaque pixel counted later was put
  // there by Draw.
  b->Clear(0);
  TCanvas* c = b->Canvas();
  // EXPECT is used because ASSERT returns without a value, which a function returning a bitmap
  // cannot do.
  EXPECT_TRUE(c->BeginScene());
  A->Draw(c, 0, 0, C);
  c->EndScene();
  return b;
}

TEST_F(WaitAnimation, EveryImageIsAResourceOfItsSize) {
  struct Case {
    std::string Name;
    int W, H;
  };
  std::vector<Case> cases;
  char n[32];
  for (int k = 0; k < 16; ++k) {
    // The first sixteen names have two padded digits, KoACAMANI_00 to KoACAMANI_15; the later
    // groups use plain three-digit numbers.
    std::snprintf(n, sizeof n, "KoACAMANI_%02d", k);
    cases.push_back({n, 52, 32});
  }
  for (int k = 200; k <= 211; ++k) cases.push_back({"KoACAMANI_" + std::to_string(k), 48, 48});
  for (int k = 300; k <= 309; ++k) cases.push_back({"KoACAMANI_" + std::to_string(k), 24, 24});
  for (const Case& c : cases) {
    const TKoxResource* r = KoxFindResource(c.Name, RT_RCDATA);
    ASSERT_NE(r, nullptr) << c.Name;
    TBitmap b;
    ASSERT_TRUE(b.LoadFromMemory(r->Data, r->Size)) << c.Name;
    EXPECT_EQ(b.Width(), c.W) << c.Name;
    EXPECT_EQ(b.Height(), c.H) << c.Name;
  }
  // The first number after the group must be absent, and the type is part of the lookup: image 00
  // exists as RT_RCDATA but not as "PNG".
  EXPECT_EQ(KoxFindResource("KoACAMANI_16"), nullptr);
  EXPECT_EQ(KoxFindResource("KoACAMANI_00", "PNG"), nullptr);
  // The wait dots grow from image 0 to image 9.
  for (int k = 1; k < 10; ++k)
    EXPECT_GT(Opaque(KoCameraWaitAnimation->Image(k)), Opaque(KoCameraWaitAnimation->Image(k - 1))) << k;
}

TEST_F(WaitAnimation, ClassicSearchRunsThroughEvenCounters) {
  std::unique_ptr<TKoCustomCameraAnimationCounter> c(KoCameraSearchAnimation->CreateCounter(false));
  EXPECT_EQ(c->Counter, 0);
  std::vector<int> seen;
  for (int i = 0; i < 10; ++i) {
    KoCameraSearchAnimation->Next(false, c.get());
    seen.push_back(c->Counter);
  }
  // The counter rises by 2 up to 16 and then starts again at 2, not 0, so step 9 repeats step 1.
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 6, 8, 10, 12, 14, 16, 2, 4}));
  KoCameraSearchAnimation->Next(false, nullptr);  // nothing, no crash
}

TEST_F(WaitAnimation, ClassicDrawsNothingAfterResetAndImageOneAfterOneStep) {
  TKoCustomCameraAnimation* a = KoCameraSearchAnimation->Pick(false);
  std::unique_ptr<TKoCustomCameraAnimationCounter> c(a->CreateCounter());
  // A value other than the start value is written first, so the empty drawing below shows that
  // Reset changed it.
  c->Counter = 5;
  c->Reset();
  EXPECT_EQ(Opaque(Drawn(a, c.get()).get()), 0);
  a->Next(c.get());
  ASSERT_EQ(c->Counter, 2);
  auto shown = Drawn(a, c.get());
  EXPECT_GT(Opaque(shown.get()), 0);
  // Counter 2 draws image 1 and nothing else, so the two opaque counts are equal.
  EXPECT_EQ(Opaque(shown.get()), Opaque(a->Image(1)));
  c->Counter = 17;  // out of range: nothing
  EXPECT_EQ(Opaque(Drawn(a, c.get()).get()), 0);
}

TEST_F(WaitAnimation, ModernSearchVisitsEveryStepOncePerTwoTurns) {
  std::unique_ptr<TKoCustomCameraAnimationCounter> c(KoCameraSearchAnimation->CreateCounter(true));
  std::vector<int> seen;
  for (int i = 0; i < 12; ++i) {
    KoCameraSearchAnimation->Next(true, c.get());
    seen.push_back(c->Counter);
  }
  // Even values 2 to 10 come first, then odd values 1 to 11; those eleven steps make one cycle and
  // the twelfth is 2 again.
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11, 2}));
}

TEST_F(WaitAnimation, ModernDrawsTheCameraSymbolUnderEveryStep) {
  TKoCustomCameraAnimation* a = KoCameraSearchAnimation->Pick(true);
  std::unique_ptr<TKoCustomCameraAnimationCounter> c(a->CreateCounter());
  const int symbol = Opaque(a->Image(0));
  ASSERT_GT(symbol, 0);
  EXPECT_EQ(Opaque(Drawn(a, c.get()).get()), symbol);  // after reset: the symbol only
  c->Counter = 3;
  EXPECT_GT(Opaque(Drawn(a, c.get()).get()), symbol);
  // One past the highest step, 11. Out of range, even the symbol is left out, unlike after a
  // reset.
  c->Counter = 12;
  EXPECT_EQ(Opaque(Drawn(a, c.get()).get()), 0);
  c->Counter = -1;
  EXPECT_EQ(Opaque(Drawn(a, c.get()).get()), 0);
}

TEST_F(WaitAnimation, WaitCounterMovesTheActiveCellEveryTenSteps) {
  std::unique_ptr<TKoCustomCameraAnimationCounter> base(KoCameraWaitAnimation->CreateCounter());
  // ActiveIndex belongs to the derived counter, so a cast is needed; base keeps the ownership.
  auto* c = dynamic_cast<TKoWaitAnimationCounter*>(base.get());
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 10; ++i) KoCameraWaitAnimation->Next(c);
  EXPECT_EQ(c->Counter, 0);
  EXPECT_EQ(c->ActiveIndex, 1);
  // Together with the first ten, this makes 40 steps: ten for each of the four cells, which brings
  // the active index from 1 through 2 and 3 back to 0.
  for (int i = 0; i < 30; ++i) KoCameraWaitAnimation->Next(c);
  EXPECT_EQ(c->Counter, 0);
  EXPECT_EQ(c->ActiveIndex, 0);
  c->Counter = 4;
  c->ActiveIndex = 3;
  c->Reset();
  EXPECT_EQ(c->Counter, 0);
  EXPECT_EQ(c->ActiveIndex, 0);
}

TEST_F(WaitAnimation, WaitCellsShowTheGrowingDotAndItsTrail) {
  // Counter 6, active cell 2: images 1, 6, 6, 0.
  EXPECT_EQ(TKoCameraWaitAnimation::CellImage(0, 2, 6), 1);
  EXPECT_EQ(TKoCameraWaitAnimation::CellImage(1, 2, 6), 6);
  EXPECT_EQ(TKoCameraWaitAnimation::CellImage(2, 2, 6), 6);
  EXPECT_EQ(TKoCameraWaitAnimation::CellImage(3, 2, 6), 0);
  // The trail two cells back stops at image 0.
  EXPECT_EQ(TKoCameraWaitAnimation::CellImage(2, 0, 9), 0);
  // The row wraps: with cell 0 active, the cell just behind it is 3. It shows image 5 at counter
  // 9, against image 6 at counter 6 above, so it shrinks as the active dot grows.
  EXPECT_EQ(TKoCameraWaitAnimation::CellImage(3, 0, 9), 5);

  TKoWaitAnimationCounter c;
  c.Counter = 6;
  c.ActiveIndex = 2;
  auto b = Drawn(KoCameraWaitAnimation, &c);
  const int want[4] = {1, 6, 6, 0};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(OpaqueIn(*b, i * 24, 0, 24, 24), Opaque(KoCameraWaitAnimation->Image(want[i]))) << "cell " << i;
  // The last image is 9, so a counter of 10 draws no cell at all.
  c.Counter = 10;
  EXPECT_EQ(Opaque(Drawn(KoCameraWaitAnimation, &c).get()), 0);
}

// An animation whose resources are missing: its images are empty and it
// draws nothing.
class TMissingAnimation : public TKoCustomCameraAnimation {
public:
  // The list still gets its three entries when nothing is found; they are empty bitmaps, not null
  // pointers.
  TMissingAnimation() { LoadImages("KoNoSuchImage_", 0, 3, 2); }
  Integer GetWidth() override { return 10; }
  Integer GetHeight() override { return 10; }
  void Draw(TCanvas* ACanvas, Single AX, Single AY, TKoCustomCameraAnimationCounter*) override {
    for (int i = 0; i < ImageCount(); ++i) DrawImage(Image(i), ACanvas, AX, AY);
  }
  void Next(TKoCustomCameraAnimationCounter*) override {}
};

TEST_F(WaitAnimation, MissingResourcesLeaveEmptyImages) {
  TMissingAnimation a;
  ASSERT_EQ(a.ImageCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.Image(i)->IsEmpty());
  // An index equal to the count gives null and does not throw.
  EXPECT_EQ(a.Image(3), nullptr);
  std::unique_ptr<TKoCustomCameraAnimationCounter> c(a.CreateCounter());
  EXPECT_EQ(Opaque(Drawn(&a, c.get()).get()), 0);
}

TEST_F(WaitAnimation, HolderSizesFollowTheStyle) {
  EXPECT_EQ(KoCameraSearchAnimation->GetWidth(false), 52);
  EXPECT_EQ(KoCameraSearchAnimation->GetHeight(false), 32);
  EXPECT_EQ(KoCameraSearchAnimation->GetWidth(true), 48);
  EXPECT_EQ(KoCameraSearchAnimation->GetHeight(true), 48);
  // Four cells of 24 pixels side by side: 4 * 24 = 96.
  EXPECT_EQ(KoCameraWaitAnimation->GetWidth(), 96);
  EXPECT_EQ(KoCameraWaitAnimation->GetHeight(), 24);
}

}  // namespace
}  // namespace kelvora
