/*
 * Tests for the motion detector and for the two property classes that create and configure
 * detectors. Most cases draw blocks on plain frames, pass the current and the reference frame to
 * DetectChanges, and check the count, the rectangles and the optional mask. A detector remembers
 * rectangles between calls, so the order of calls matters, and cases that need a clean start build
 * a new one. PlainDetector repeats the original-size algorithm without shortcuts and serves as the
 * expected result for random scenes. The property tests follow settings from properties or
 * per-source items into detectors already handed out, and the last one does so with worker threads
 * running.
 */
#include "imaging/fmxZkoFuncImg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fmxZkoCore.h"

namespace kelvora {
namespace {

// Each colour byte sits at 0x80, so a test can raise or lower it by up to 127 and stay within
// 0x01..0xFF, without a carry into the next byte.
constexpr uint32_t kGrey = 0xFF808080u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// The caller owns the frame. A zero width or height gives an empty pixel array, and the fill then
// does nothing.
std::unique_ptr<TKoxBitmap> Frame(int W, int H, uint32_t Color = kGrey) {
  auto b = std::make_unique<TKoxBitmap>(W, H);
  std::fill(b->Data.begin(), b->Data.end(), Color);
  return b;
}

// Cut to the frame.
void Block(TKoxBitmap& B, int X, int Y, int W, int H, uint32_t Color = kWhite) {
  // The start is raised to 0 and the end lowered to the frame size, so a block partly outside is
  // cut and one wholly outside draws nothing.
  for (int y = std::max(Y, 0); y < std::min(Y + H, B.Height()); ++y)
    for (int x = std::max(X, 0); x < std::min(X + W, B.Width()); ++x)
      B.Data[size_t(y) * B.Width() + x] = Color;
}

TKoMotionDetector& WithMode(TKoMotionDetector& D, TKoChangedAreaProcessingMode M) {
  D.SetChangedAreaProcessingMode(M);
  return D;
}

// ---- reduction ----

TEST(MotionDetector, ReducedSizeHalvesTheLongerSideWhileAbove320) {
  // Both sides shrink together until the longer one is at most 320. 704 x 576 needs two steps,
  // since 352 is still too large, and ends at 176 x 144. 5000 goes 2500, 1250, 625, 312, while its
  // width of 1 must not fall to 0. Zero and negative sizes come back unchanged, and
  // kocapmOriginalSize never reduces.
  struct Case {
    TKoChangedAreaProcessingMode mode;
    int w, h, sw, sh;
  } cases[] = {
      {kocapmAuto, 640, 480, 320, 240},
      {kocapmAuto, 704, 576, 176, 144},
      {kocapmAuto, 1920, 1080, 240, 135},
      {kocapmAuto, 1280, 720, 320, 180},
      {kocapmAuto, 480, 640, 240, 320},
      {kocapmAuto, 320, 240, 320, 240},
      {kocapmAuto, 100, 50, 100, 50},
      {kocapmAuto, 1, 5000, 1, 312},
      {kocapmAuto, 0, 10, 0, 10},
      {kocapmAuto, -4, 10, -4, 10},
      {kocapmOriginalSize, 1920, 1080, 1920, 1080},
  };
  for (const Case& c : cases) {
    // No case expects -9, so an output the call fails to set shows up as a mismatch.
    int sw = -9, sh = -9;
    // The height output comes before the width output; swapping them would still compile.
    TKoMotionDetector::GetChangedAreaProcessingMode(c.mode, c.w, c.h, sh, sw);
    EXPECT_EQ(sw, c.sw) << c.w << "x" << c.h;
    EXPECT_EQ(sh, c.sh) << c.w << "x" << c.h;
  }
}

TEST(MotionDetector, FullHdFrameIsProcessedAtQuarterSizeAndScaledBack) {
  TKoMotionDetector d;
  auto ref = Frame(1280, 720), cur = Frame(1280, 720);
  Block(*cur, 400, 200, 40, 40);
  std::unique_ptr<TKoxBitmap> mask;
  const int n = d.DetectChanges(cur.get(), ref.get(), mask);
  // OldW and OldH hold the size the detector worked at, not the size of the frame passed in.
  EXPECT_EQ(d.OldW(), 320);
  EXPECT_EQ(d.OldH(), 180);
  EXPECT_EQ(mask, nullptr);
  // 10 x 10 at (100, 50) reduced, enlarged to 25 x 25 there, times 4.
  ASSERT_EQ(n, 1);
  // The minimum side is (10 / 2) * 5 = 25. Left is (100 + 110 - 25) / 2 = 92 and top is (50 + 60 -
  // 25) / 2 = 42, both rounded down. Times 4 this gives 368 and 168, and the side of 25 becomes
  // 100.
  EXPECT_EQ(d.GetRect(0), TRectF(368, 168, 468, 268));
}

// ---- regions ----

TEST(MotionDetector, IdenticalFramesGiveNoRegion) {
  for (auto mode : {kocapmAuto, kocapmOriginalSize}) {
    TKoMotionDetector d;
    WithMode(d, mode);
    auto a = Frame(640, 480);
    Block(*a, 33, 44, 100, 80, 0xFF123456u);
    // A separate bitmap with equal pixels, so the result rests on comparing contents and not on
    // both arguments being one object.
    auto b = std::make_unique<TKoxBitmap>(a.get());
    std::unique_ptr<TKoxBitmap> mask;
    // Repeated calls on one detector also show that finding nothing leaves nothing remembered to
    // report later.
    for (int call = 0; call < 3; ++call) EXPECT_EQ(d.DetectChanges(a.get(), b.get(), mask), 0) << int(mode);
  }
}

TEST(MotionDetector, SmallChangeIsEnlargedToTheMinimumSide) {
  for (auto mode : {kocapmAuto, kocapmOriginalSize}) {
    TKoMotionDetector d;
    WithMode(d, mode);
    auto ref = Frame(320, 240), cur = Frame(320, 240);
    Block(*cur, 100, 100, 10, 10);
    std::unique_ptr<TKoxBitmap> mask;
    ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
    // The 10 x 10 change grows to 25 x 25 around its centre: (100 + 110 - 25) / 2 = 92 after
    // rounding down, and 92 + 25 = 117.
    EXPECT_EQ(d.GetRect(0), TRectF(92, 92, 117, 117)) << int(mode);
  }
}

TEST(MotionDetector, MinimumSideFollowsMinChangeAreaSize) {
  // a = (MinChangeAreaSize div 2) x 5, at least 15.
  struct Case {
    int min;
    // For 4 the formula gives 10, which is raised to 15: (210 - 15) / 2 = 97, up to 112. For 20 it
    // gives 50: (210 - 50) / 2 = 80, up to 130.
    TRectF rect;
  } cases[] = {{10, {92, 92, 117, 117}}, {4, {97, 97, 112, 112}}, {20, {80, 80, 130, 130}}};
  for (const Case& c : cases) {
    TKoMotionDetector d;
    d.SetMinChangeAreaSize(c.min);
    auto ref = Frame(320, 240), cur = Frame(320, 240);
    Block(*cur, 100, 100, 10, 10);
    std::unique_ptr<TKoxBitmap> mask;
    ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
    EXPECT_EQ(d.GetRect(0), c.rect) << c.min;
  }
}

// The default minimum area is 10, and a region of area 1 is dropped before enlargement could make
// it large enough.
TEST(MotionDetector, SinglePixelIsBelowTheMinimumArea) {
  TKoMotionDetector d;
  auto ref = Frame(320, 240), cur = Frame(320, 240);
  Block(*cur, 50, 60, 1, 1);
  std::unique_ptr<TKoxBitmap> mask;
  EXPECT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 0);
}

TEST(MotionDetector, MoreRegionsThanMaxChangeAreaCountBecomeTheWholeFrame) {
  // Blocks on a grid of 40 x 60 cells: far enough apart to stay separate
  // after enlargement.
  auto grid = [](int Count) {
    // A block at column 15 is enlarged to 7..32 and its right neighbour to 47..72, which leaves a
    // gap of 15. Downwards the first two rows become 17..42 and 77..102. The fourth row ends at
    // 222, so no rectangle is cut by the frame.
    auto f = Frame(320, 240);
    for (int i = 0; i < Count; ++i) Block(*f, (i % 8) * 40 + 15, (i / 8) * 60 + 25, 10, 10);
    return f;
  };
  auto ref = Frame(320, 240);
  for (auto mode : {kocapmAuto, kocapmOriginalSize}) {
    std::unique_ptr<TKoxBitmap> mask;
    {
      // The inner scope gives the 30-block case its own detector. If it were reused below, its
      // remembered rectangles would mix with the result for 31 blocks.
      TKoMotionDetector d;
      WithMode(d, mode);
      auto f = grid(30);
      ASSERT_EQ(d.DetectChanges(f.get(), ref.get(), mask), 30);
      for (int i = 0; i < 30; ++i) {
        const TRectF r = d.GetRect(i);
        EXPECT_EQ(r.Right - r.Left, 25);
        EXPECT_EQ(r.Bottom - r.Top, 25);
      }
    }
    TKoMotionDetector d;
    WithMode(d, mode);
    auto f = grid(31);
    // 30 regions are still reported one by one; the 31st replaces them all with a single
    // rectangle.
    ASSERT_EQ(d.DetectChanges(f.get(), ref.get(), mask), 1);
    // In auto mode the scaled-back rectangle is clamped like any other.
    TRectF whole(0, 0, 320, 240);
    if (mode == kocapmAuto) KoxCheckBounds(whole, 320, 240);
    EXPECT_EQ(d.GetRect(0), whole) << int(mode);
  }
}

TEST(MotionDetector, RememberedRectangleIsReportedOnceMoreThenDropped) {
  for (auto mode : {kocapmAuto, kocapmOriginalSize}) {
    TKoMotionDetector d;
    WithMode(d, mode);
    auto ref = Frame(320, 240), cur = Frame(320, 240);
    Block(*cur, 100, 100, 10, 10);
    std::unique_ptr<TKoxBitmap> mask;
    ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
    // The rectangle just reported is kept for the next call.
    EXPECT_EQ(d.OldCountRect(), 1);
    // Comparing a frame with itself finds no change, so the one result can only be the remembered
    // rectangle. What is remembered next is the call's own findings, here none, so the rectangle
    // cannot renew itself and the third call returns 0.
    ASSERT_EQ(d.DetectChanges(cur.get(), cur.get(), mask), 1) << int(mode);
    EXPECT_EQ(d.GetRect(0), TRectF(92, 92, 117, 117));
    EXPECT_EQ(d.OldCountRect(), 0);
    EXPECT_EQ(d.DetectChanges(cur.get(), cur.get(), mask), 0) << int(mode);
  }
}

TEST(MotionDetector, RememberedRectangleJoinsTheRegionItOverlaps) {
  TKoMotionDetector d;
  WithMode(d, kocapmOriginalSize);
  auto f0 = Frame(320, 240), f1 = Frame(320, 240), f2 = Frame(320, 240);
  Block(*f1, 100, 100, 10, 10);
  // f2 lacks the block of f1, so comparing the two finds both the columns left behind (100..109)
  // and those newly covered (110..119), as one change 20 pixels wide.
  Block(*f2, 110, 100, 10, 10);
  std::unique_ptr<TKoxBitmap> mask;
  ASSERT_EQ(d.DetectChanges(f1.get(), f0.get(), mask), 1);
  // The block moved right: change (100, 100, 120, 110), enlarged to
  // (97, 92, 122, 117), united with the remembered (92, 92, 117, 117).
  ASSERT_EQ(d.DetectChanges(f2.get(), f1.get(), mask), 1);
  EXPECT_EQ(d.GetRect(0), TRectF(92, 92, 122, 117));
}

TEST(MotionDetector, RememberedRectanglesOfAnotherFrameSizeAreDropped) {
  TKoMotionDetector d;
  WithMode(d, kocapmOriginalSize);
  auto ref = Frame(320, 240), cur = Frame(320, 240);
  // The enlarged rectangle spans 192..217 both ways, wholly outside the 160 x 120 frame that
  // follows. Were it still remembered, it would be reported there.
  Block(*cur, 200, 200, 10, 10);
  std::unique_ptr<TKoxBitmap> mask;
  ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
  auto small = Frame(160, 120);
  EXPECT_EQ(d.DetectChanges(small.get(), small.get(), mask), 0);
}

TEST(MotionDetector, TestModeAndThresholdChangesTakeEffectAtTheNextDetection) {
  // Original size: every call compares with the reference passed.
  TKoMotionDetector d;
  d.SetChangedAreaProcessingMode(kocapmOriginalSize);
  auto ref = Frame(320, 240), cur = Frame(320, 240);
  // 0x8A - 0x80 = 10 in each colour byte. A pixel counts as changed only when the mean is above
  // the threshold, so 10 hides this block and 9 shows it.
  Block(*cur, 100, 100, 10, 10, 0xFF8A8A8Au);  // mean difference 10
  std::unique_ptr<TKoxBitmap> mask;
  ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
  d.SetPixelColorThreshold(10);
  EXPECT_EQ(d.PixelColorThreshold(), 10);
  EXPECT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);  // only the remembered one
  EXPECT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 0);
  // Setting the test mode forgets what was remembered.
  d.SetPixelColorThreshold(9);
  ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
  d.SetTestMode(kostmNone);
  // Two equal frames could bring back only the rectangle found just before, so a count of 0 proves
  // that SetTestMode dropped it.
  auto same = Frame(320, 240);
  EXPECT_EQ(d.DetectChanges(same.get(), same.get(), mask), 0);
}

// ---- the pixel test ----

TEST(MotionDetector, PixelTestUsesTheMeanOrEachChannel) {
  // A threshold t of 0 or more compares the mean of the three differences, rounded down: 26 / 3 =
  // 8 is not above 8, 27 / 3 = 9 is. A negative t switches to the separate thresholds, where one
  // channel above its own limit is enough. A limit of -5 therefore marks even equal pixels as
  // changed.
  struct Case {
    int d0, d1, d2;  // differences of bytes 0 (blue), 1, 2 (red)
    int t, tr, tg, tb;
    bool changed;
  } cases[] = {
      {26, 0, 0, 8, 8, 8, 8, false},
      {27, 0, 0, 8, 8, 8, 8, true},
      {8, 8, 8, 8, 8, 8, 8, false},
      {9, 9, 9, 8, 8, 8, 8, true},
      {1, 0, 0, 0, 8, 8, 8, false},
      {1, 1, 1, 0, 8, 8, 8, true},
      {127, 127, 127, 126, 0, 0, 0, true},
      {127, 127, 127, 127, 0, 0, 0, false},
      {127, 127, 127, 1000, 0, 0, 0, false},
      // Per channel: R is byte 0's threshold, B byte 2's.
      {9, 0, 0, -1, 8, 8, 8, true},
      {8, 8, 8, -1, 8, 8, 8, false},
      {0, 0, 9, -1, 8, 8, 8, true},
      {10, 0, 0, -1, 20, 8, 8, false},
      {0, 0, 10, -1, 8, 8, 20, false},
      {0, 0, 10, -1, 20, 8, 8, true},
      {0, 9, 0, -1, 20, 8, 20, true},
      {0, 0, 0, -1, -5, 8, 8, true},
      {127, 127, 127, -1, 255, 255, 255, false},
  };
  for (const Case& c : cases) {
    // With 0x80 in each colour byte, the largest difference used, 127, gives 0xFF upwards and 0x01
    // downwards. No byte overflows into its neighbour, so each channel differs by exactly the
    // amount in the table.
    const uint32_t base = 0xFF808080u;
    // Half the differences up, half down, so that both orders are tried.
    const uint32_t up = base + uint32_t(c.d0) + (uint32_t(c.d1) << 8) + (uint32_t(c.d2) << 16);
    const uint32_t down = base - uint32_t(c.d0) - (uint32_t(c.d1) << 8) - (uint32_t(c.d2) << 16);
    TKoMotionDetector d;
    d.SetChangedAreaProcessingMode(kocapmOriginalSize);
    d.SetPixelColorThreshold(c.t);
    d.SetPixelColorThresholdR(c.tr);
    d.SetPixelColorThresholdG(c.tg);
    d.SetPixelColorThresholdB(c.tb);
    // The row is only 19 pixels in area. A minimum of 1 makes the result depend on the pixel test
    // alone.
    d.SetMinChangeAreaSize(1);
    // 19 is no multiple of 2, 4, 8 or 16, so a row test that handles pixels in groups must also
    // get the leftover ones right.
    auto ref = Frame(19, 1), cur = Frame(19, 1);
    for (int x = 0; x < 19; ++x) cur->Data[size_t(x)] = x % 2 ? up : down;
    // The detection's row test and CompareImage's pixel test agree.
    std::unique_ptr<TKoxBitmap> mask;
    // All 19 pixels either pass or fail together, so a change forms one unbroken run and gives
    // exactly one region.
    EXPECT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), c.changed ? 1 : 0)
        << c.d0 << "," << c.d1 << "," << c.d2 << " t=" << c.t;
    // The last two arguments are height, then width.
    EXPECT_EQ(d.CompareImage(0, 0, ref.get(), cur.get(), 1, 19), c.changed);
  }
}

TEST(MotionDetector, CompareImageCountsChangedPixelsOfTheBlock) {
  TKoMotionDetector d;
  auto ref = Frame(40, 30), cur = Frame(40, 30);
  Block(*cur, 10, 10, 5, 2);  // 10 changed pixels
  // Reaching the minimum is enough: 10 changed pixels against the default of 10.
  EXPECT_TRUE(d.CompareImage(0, 0, ref.get(), cur.get(), 30, 40));
  EXPECT_FALSE(d.CompareImage(0, 0, ref.get(), cur.get(), 11, 40));  // row 10 only: 5 pixels
  // Cut to the image: columns 12..14 of row 11.
  EXPECT_FALSE(d.CompareImage(12, 11, ref.get(), cur.get(), 1000, 1000));
  d.SetMinChangeAreaSize(3);
  // The same 3 pixels now meet a minimum of 3.
  EXPECT_TRUE(d.CompareImage(12, 11, ref.get(), cur.get(), 1000, 1000));
  // Images of different size are never compared pixel by pixel; the answer is false even though
  // the block differs from grey.
  auto other = Frame(40, 31);
  EXPECT_FALSE(d.CompareImage(0, 0, other.get(), cur.get(), 30, 40));
}

// ---- test pictures ----

TEST(MotionDetector, ChangedFragmentsMaskShowsChangesAndRectangles) {
  TKoMotionDetector d;
  d.SetChangedAreaProcessingMode(kocapmOriginalSize);
  d.SetTestMode(kostmChangedFragments);
  auto ref = Frame(320, 240), cur = Frame(320, 240);
  Block(*cur, 100, 100, 10, 10, 0xFFA0B0C0u);  // differences 64, 48, 32: mean 48
  std::unique_ptr<TKoxBitmap> mask;
  ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
  ASSERT_NE(mask, nullptr);
  ASSERT_EQ(mask->Width(), 320);
  ASSERT_EQ(mask->Height(), 240);
  auto at = [&](int x, int y) { return mask->Data[size_t(y) * 320 + x]; };
  // The low byte equals the mean difference, (64 + 48 + 32) / 3 = 48 = 0x30.
  EXPECT_EQ(at(105, 105), 0xFFCCCC30u);
  EXPECT_EQ(at(10, 10), 0xFF000000u);
  EXPECT_EQ(at(95, 95), 0xFF000000u);   // inside the rectangle, unchanged
  EXPECT_EQ(at(92, 100), 0xFFFF0000u);  // its outline
  // Right and bottom are exclusive: the rectangle ends at 117, so its outline runs through column
  // and row 116.
  EXPECT_EQ(at(116, 116), 0xFFFF0000u);
  EXPECT_EQ(d.OldCountRect(), 0);  // test pictures are not remembered
}

TEST(MotionDetector, RectanglesMaskIsTheFrameWithItsRectangles) {
  TKoMotionDetector d;
  d.SetTestMode(kostmRectangles);
  // Replaces the outline colour, which the previous test shows to be 0xFFFF0000 by default.
  d.SetTestMode_RectangleColor(0xFF00FF00u);
  auto ref = Frame(320, 240), cur = Frame(320, 240);
  Block(*cur, 100, 100, 10, 10, 0xFFA0B0C0u);
  std::unique_ptr<TKoxBitmap> mask;
  ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
  ASSERT_NE(mask, nullptr);
  auto at = [&](int x, int y) { return mask->Data[size_t(y) * 320 + x]; };
  EXPECT_EQ(at(105, 105), 0xFFA0B0C0u);
  EXPECT_EQ(at(10, 10), kGrey);
  EXPECT_EQ(at(92, 100), 0xFF00FF00u);
  // Back to normal: no mask.
  d.SetTestMode(kostmNone);
  // The mask variable still owns the picture from the call before, so the nullptr below shows that
  // a call outside the test modes clears it.
  EXPECT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
  EXPECT_EQ(mask, nullptr);
}

TEST(MotionDetector, AutoModeMaskIsStretchedToTheFrame) {
  for (auto mode : {kostmChangedFragments, kostmRectangles}) {
    TKoMotionDetector d;
    d.SetTestMode(mode);
    auto ref = Frame(1280, 720), cur = Frame(1280, 720);
    Block(*cur, 400, 200, 40, 40, 0xFFA0B0C0u);
    std::unique_ptr<TKoxBitmap> mask;
    ASSERT_EQ(d.DetectChanges(cur.get(), ref.get(), mask), 1);
    ASSERT_NE(mask, nullptr);
    ASSERT_EQ(mask->Width(), 1280);
    ASSERT_EQ(mask->Height(), 720);
    // (420, 220) is the middle of the block and falls on (105, 55) at the reduced size, well away
    // from block edges and outlines. Stretching therefore cannot blur the expected colour. (1000,
    // 600) is plain background.
    const uint32_t inside = mask->Data[size_t(220) * 1280 + 420];
    EXPECT_EQ(inside, mode == kostmChangedFragments ? 0xFFCCCC30u : 0xFFA0B0C0u);
    EXPECT_EQ(mask->Data[size_t(600) * 1280 + 1000], mode == kostmChangedFragments ? 0xFF000000u : kGrey);
  }
}

TEST(MotionDetector, ColorizeMaskMarksLabelsInsideTheBlock) {
  TKoMotionDetector d;
  // Sets the working size to that of the 8 x 4 mask made next.
  d.Init(8, 4);
  auto m = Frame(8, 4, 0x7F000000u);
  // Index 9 is column 1 of row 1. Any non-zero colour bit makes the pixel a label; alpha does not
  // count, as the 0x7F pixels are treated as black.
  m->Data[9] = 0x00010000u;
  // The last two arguments are height 2 and width 5. Columns -2..2 lose the part left of the mask.
  d.ColorizeMask(-2, 0, m.get(), 2, 5);  // columns 0..2 of rows 0..1
  EXPECT_EQ(m->Data[9], 0x00FFFFFFu);    // (1, 1): not black, alpha kept
  EXPECT_EQ(m->Data[0], 0x7FFFCCCCu);    // black
  // Indexes 3 and 16 are the first pixels beyond the block to the right (column 3) and below (row
  // 2).
  EXPECT_EQ(m->Data[3], 0x7F000000u);    // outside the block
  EXPECT_EQ(m->Data[16], 0x7F000000u);
  d.ColorizeMask(0, 0, m.get(), 100, 100);  // cut to the mask
}

// ---- bounds ----

TEST(MotionDetector, IndexesOutsideTheSlotsGiveEmptyRectangles) {
  TKoMotionDetector d;
  auto ref = Frame(320, 240), cur = Frame(320, 240);
  Block(*cur, 100, 100, 10, 10);
  std::unique_ptr<TKoxBitmap> mask;
  const int n = d.DetectChanges(cur.get(), ref.get(), mask);
  // n is the first index past the result, and 1 << 30 lies far past any storage. Such indexes must
  // give an empty rectangle and no access to memory.
  for (int i : {-1, n, n + 1, 1 << 30}) {
    EXPECT_FALSE(d.IsRectValid(i));
    EXPECT_EQ(d.GetRect(i), TRectF());
  }
  // Slot 0 was valid until here. Finalizing drops the results and puts the remembered size back to
  // -1.
  d.FinalizeRegion();
  EXPECT_FALSE(d.IsRectValid(0));
  EXPECT_EQ(d.OldW(), -1);
}

// Odd, empty and mismatched frames in every mode: nothing escapes the
// buffers (the sanitizers watch), test pictures have the frame's size and
// rectangles stay in the frame.
TEST(MotionDetector, OddAndMismatchedFramesStayInBounds) {
  struct Size {
    int w, h;
  } sizes[] = {{1, 1}, {0, 0}, {1, 700}, {700, 1}, {2, 3}, {641, 479}, {5, 5}, {0, 7}, {333, 2}, {1, 1}};
  std::mt19937 rng(7);
  for (auto mode : {kocapmAuto, kocapmOriginalSize}) {
    for (auto test : {kostmNone, kostmChangedFragments, kostmRectangles}) {
      // One detector runs through all sizes in both rounds, so buffers and rectangles kept from
      // one size meet the next.
      TKoMotionDetector d;
      d.SetChangedAreaProcessingMode(mode);
      d.SetTestMode(test);
      // A minimum of 0 and a huge count keep tiny regions and avoid the whole-frame fallback, so
      // as many rectangles as possible get checked.
      d.SetMinChangeAreaSize(0);
      d.SetMaxChangeAreaCount(100000);
      std::unique_ptr<TKoxBitmap> prev;
      for (int round = 0; round < 2; ++round) {
        for (const Size& s : sizes) {
          auto cur = Frame(s.w, s.h);
          // About one pixel in eight gets a random opaque colour, the rest stay grey.
          for (uint32_t& p : cur->Data) p = rng() % 8 ? kGrey : rng() | 0xFF000000u;
          // First against a plain frame of its size, then against the
          // previous frame, mostly of another size.
          auto plain = Frame(s.w, s.h);
          TKoxCustomBitmap* ref = round == 0 || !prev ? plain.get() : prev.get();
          std::unique_ptr<TKoxBitmap> mask;
          const int n = d.DetectChanges(cur.get(), ref, mask);
          if (test != kostmNone) {
            // A test picture counts as one result, even for frames without pixels.
            EXPECT_EQ(n, 1);
            ASSERT_NE(mask, nullptr);
            EXPECT_EQ(mask->Width(), s.w);
            EXPECT_EQ(mask->Height(), s.h);
            continue;
          }
          for (int i = 0; i < n; ++i) {
            // Merging leaves emptied slots inside the count, so an index below n may still have no
            // rectangle.
            if (!d.IsRectValid(i)) continue;
            const TRectF r = d.GetRect(i);
            EXPECT_GE(r.Left, 0);
            EXPECT_GE(r.Top, 0);
            EXPECT_LE(r.Right, s.w) << s.w << "x" << s.h;
            EXPECT_LE(r.Bottom, s.h) << s.w << "x" << s.h;
          }
          prev = std::move(cur);
        }
      }
    }
  }
}

// ---- cross-check against the steps written out plainly ----

// The detection of original-size normal mode, step by step and without any
// shortcut: per-pixel labelling, the full merge window, merging restarted
// from the first pair after every merge.
class PlainDetector {
public:
  // Must hold the same settings as the detector under comparison before Detect is called.
  TKoMotionDetectorSettings S;

  // Labels changed pixels into boxes, joins overlapping boxes, drops small ones, enlarges the
  // rest, merges near ones and lastly adds the rectangles remembered from the previous call. Both
  // frames must have the same size, as one index is used for both.
  std::vector<TRectF> Detect(const TKoxBitmap& n, const TKoxBitmap& o) {
    const int W = n.Width(), H = n.Height();
    std::vector<int> lab(size_t(W) * H);
    // -1 marks an unchanged pixel and 0 a changed one without a label yet; 1 and above are labels.
    for (int i = 0; i < W * H; ++i) lab[size_t(i)] = Changed(n.Data[size_t(i)], o.Data[size_t(i)]) ? 0 : -1;
    // Entry 0 is a filler, so that label c has its box at bd[c].
    std::vector<TRectF> bd(1);
    int count = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int& l = lab[size_t(y) * W + x];
        if (l != 0) continue;
        // Only the left and upper neighbours are read, because the scan has already labelled those
        // two. When they carry different labels the left one wins and the two are not joined here;
        // the overlap of their boxes joins them later.
        const int left = x > 0 ? lab[size_t(y) * W + x - 1] : -1;
        const int up = y > 0 ? lab[size_t(y - 1) * W + x] : -1;
        int take = 0;
        if (y == 0)
          take = left >= 1 ? left : 0;
        else if (x == 0)
          take = up >= 1 ? up : 0;
        else
          take = left >= 1 ? left : up >= 1 ? up : 0;
        const TRectF px(x, y, x + 1, y + 1);
        if (take == 0) {
          take = ++count;
          bd.push_back(px);
        } else {
          KoxUnionRect(bd[size_t(take)], bd[size_t(take)], px);
        }
        l = take;
      }
    std::vector<TRectF> regions;
    for (int c = 1; c <= count; ++c) {
      if (KoxIsRectEmptyEx(bd[size_t(c)])) continue;
      // r grows as it absorbs later boxes, and each absorbed box is emptied so that its own turn
      // is skipped. The window depends on the width: with W = 20, label 1 looks at labels 2..12. A
      // label passed over is not tried again for this r, so the ascending order affects the
      // result.
      TRectF r = bd[size_t(c)];
      for (int l = c + 1; l <= std::min(c + 1 + W / 2, count); ++l)
        if (!KoxIsRectEmptyEx(bd[size_t(l)]) && KoxIntersectRectEx2(r, bd[size_t(l)])) {
          KoxUnionRect(r, r, bd[size_t(l)]);
          bd[size_t(l)] = TRectF();
        }
      regions.push_back(r);
    }
    // The division comes first and rounds down: 9 gives 4 * 5 = 20, not 22, and anything below 8
    // ends at 15.
    const int a = std::max((S.MinChangeAreaSize / 2) * 5, 15);
    std::vector<TRectF> list;
    for (const TRectF& r : regions) {
      // Measures the area of the box, not the number of changed pixels in it. An area equal to the
      // minimum is kept.
      if ((r.Right - r.Left) * (r.Bottom - r.Top) < S.MinChangeAreaSize) continue;
      list.push_back(r);
      // The region that exceeds the limit turns the whole list into one frame-sized rectangle.
      // With a limit of 0 the first region already does this.
      if (int(list.size()) > S.MaxChangeAreaCount) {
        list.assign(1, TRectF(0, 0, W, H));
        break;
      }
    }
    for (TRectF& r : list) {
      const float w = r.Right - r.Left, h = r.Bottom - r.Top;
      if (!(w < a || h < a || w * h < float(a) * a)) continue;
      // Each side is raised on its own: with a = 25 a 100 x 10 box becomes 100 x 25.
      const int nw = std::max(int(std::nearbyint(w)), a), nh = std::max(int(std::nearbyint(h)), a);
      // Centres the new box. Near an edge the result can be negative, for example (0 + 10 - 25) /
      // 2 = -7, which is why the bounds step follows.
      const int left = int(std::nearbyint(r.Left + r.Right - nw)) / 2;
      const int top = int(std::nearbyint(r.Top + r.Bottom - nh)) / 2;
      TRectF g(left, top, left + nw, top + nh);
      KoxCheckBounds(g, W, H);
      // The union with the original box guarantees that the bounds step cannot cut away any
      // changed pixels.
      KoxUnionRect(r, g, r);
    }
    Merge(list);
    // Taken after the first merge but before the remembered rectangles join. Storing the final
    // list instead would carry an old rectangle on from call to call for ever.
    std::vector<TRectF> tmp;
    for (const TRectF& r : list)
      if (!KoxIsRectEmptyEx(r)) tmp.push_back(r);
    for (const TRectF& old : Old) {
      if (KoxIsRectEmptyEx(old)) continue;
      bool joined = false;
      // A remembered rectangle joins the first region it really overlaps; without one it gets a
      // slot of its own.
      for (TRectF& r : list) {
        TRectF common;
        if (!KoxIsRectEmptyEx(r) && KoxIntersectRect(common, old, r)) {
          KoxUnionRect(r, r, old);
          joined = true;
          break;
        }
      }
      if (!joined) list.push_back(old);
    }
    // The first merge is out of date by now: a region grown by an old rectangle, or one just
    // appended, may touch others.
    Merge(list);
    Old = tmp;
    // Emptied entries stay in the list, so sizes and positions can be compared slot by slot with
    // the detector.
    return list;
  }

  // Starts again from the first pair after each union, since the grown rectangle may now reach one
  // already passed. The partner is emptied in place, which keeps the slot numbers. Every union
  // leaves one rectangle fewer, so the loop ends.
  static void Merge(std::vector<TRectF>& R) {
    for (bool again = true; again;) {
      again = false;
      for (size_t i = 0; i < R.size() && !again; ++i)
        for (size_t j = i + 1; j < R.size() && !again; ++j) {
          TRectF common;
          if (KoxIsRectEmptyEx(R[i]) || KoxIsRectEmptyEx(R[j]) ||
              !KoxIntersectInflatedRect(common, R[i], R[j]))
            continue;
          KoxUnionRect(R[i], R[i], R[j]);
          R[j] = TRectF();
          again = true;
        }
    }
  }

private:
  // Integer division rounds the mean down, and a negative PixelColorThreshold selects the separate
  // limits. The R limit applies to byte 0 and the B limit to byte 2, as the pixel test above
  // expects.
  bool Changed(uint32_t p, uint32_t q) const {
    int d[3];
    for (int k = 0; k < 3; ++k) d[k] = std::abs(int((p >> (8 * k)) & 0xFF) - int((q >> (8 * k)) & 0xFF));
    if (S.PixelColorThreshold >= 0) return (d[0] + d[1] + d[2]) / 3 > S.PixelColorThreshold;
    return d[0] > S.PixelColorThresholdR || d[1] > S.PixelColorThresholdG || d[2] > S.PixelColorThresholdB;
  }
  // Carried from one Detect call to the next, so this object must see the same sequence of frames
  // as the detector it is compared with.
  std::vector<TRectF> Old;
};

TEST(MotionDetector, AgreesWithThePlainStepsOnRandomScenes) {
  std::mt19937 rng(20240611);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int regionsSeen = 0;
  for (int scene = 0; scene < 60; ++scene) {
    TKoMotionDetectorSettings s;
    s.ChangedAreaProcessingMode = kocapmOriginalSize;
    // About a quarter of the scenes use the separate channel thresholds, the others a mean
    // threshold of 0..40.
    s.PixelColorThreshold = pick(0, 3) == 0 ? -1 : pick(0, 40);
    s.PixelColorThresholdR = pick(0, 40);
    s.PixelColorThresholdG = pick(0, 40);
    s.PixelColorThresholdB = pick(0, 40);
    s.MinChangeAreaSize = pick(0, 30);
    s.MaxChangeAreaCount = pick(0, 40);
    TKoMotionDetector d;
    d.SetSettings(s);
    PlainDetector plain;
    plain.S = s;
    const int W = pick(20, 150), H = pick(10, 90);
    auto prev = Frame(W, H);
    for (int f = 0; f < 5; ++f) {
      // Each frame starts as a copy of the one before, so changes stay local and remembered
      // rectangles have regions to meet.
      auto cur = std::make_unique<TKoxBitmap>(prev.get());
      // Blobs, lines and noise of varied strength.
      for (int b = pick(0, 12); b > 0; --b) {
        const int bw = pick(1, 30), bh = pick(1, 20), x = pick(0, W - 1), y = pick(0, H - 1);
        const uint32_t c = 0xFF000000u | uint32_t(rng() & 0xFFFFFF);
        for (int yy = y; yy < std::min(H, y + bh); ++yy)
          for (int xx = x; xx < std::min(W, x + bw); ++xx)
            if (pick(0, 5)) cur->Data[size_t(yy) * W + xx] = c;
      }
      // The value is at most 0x3F3F3F, so the XOR alters colour bytes and leaves alpha alone.
      for (int k = pick(0, W * H / 10); k > 0; --k)
        cur->Data[size_t(pick(0, W * H - 1))] ^= uint32_t(pick(0, 0x3F3F3F));
      std::unique_ptr<TKoxBitmap> mask;
      const int n = d.DetectChanges(cur.get(), prev.get(), mask);
      // Both sides run exactly once per frame. Skipping a call on either would make their
      // remembered rectangles drift apart.
      const std::vector<TRectF> want = plain.Detect(*cur, *prev);
      // Must stop the test on a mismatch, because the loop below indexes want up to n.
      ASSERT_EQ(n, int(want.size())) << "scene " << scene << " frame " << f;
      for (int i = 0; i < n; ++i)
        EXPECT_EQ(d.GetRect(i), want[size_t(i)]) << "scene " << scene << " slot " << i;
      regionsSeen += n;
      prev = std::move(cur);
    }
  }
  // Guards against a run in which both sides agree only because nothing was ever found.
  EXPECT_GT(regionsSeen, 100);
}

TEST(MotionDetector, MergeOfTouchingRectanglesMatchesRestartingScan) {
  // Many regions (a high MaxChangeAreaCount) go through the inflated merge.
  std::mt19937 rng(99);
  for (int round = 0; round < 100; ++round) {
    std::vector<TRectF> rects;
    // Every tenth round may draw up to 150 blocks, the others up to 40.
    for (int i = std::uniform_int_distribution<int>(1, round % 10 ? 40 : 150)(rng); i > 0; --i) {
      const float x = float(rng() % 200), y = float(rng() % 200);
      rects.emplace_back(x, y, x + float(1 + rng() % 30), y + float(1 + rng() % 30));
    }
    // Through a detector: each rectangle as a block of changed pixels far
    // enough from the edges, with no enlargement (MinChangeAreaSize 1 keeps
    // a = 15, so use blocks of at least 15).
    TKoMotionDetector d;
    TKoMotionDetectorSettings s;
    s.ChangedAreaProcessingMode = kocapmOriginalSize;
    s.MinChangeAreaSize = 1;
    s.MaxChangeAreaCount = 1000;
    d.SetSettings(s);
    PlainDetector plain;
    plain.S = s;
    auto ref = Frame(260, 260), cur = Frame(260, 260);
    // Sides of 1..30 plus 14 give blocks of 15..44, which meets the minimum side of 15.
    for (const TRectF& r : rects)
      Block(*cur, int(r.Left) + 20, int(r.Top) + 20, int(r.Right - r.Left) + 14, int(r.Bottom - r.Top) + 14,
            0xFF000000u | uint32_t(rng() & 0xFFFFFF) | 0x404040u);
    std::unique_ptr<TKoxBitmap> mask;
    const int n = d.DetectChanges(cur.get(), ref.get(), mask);
    const std::vector<TRectF> want = plain.Detect(*cur, *ref);
    ASSERT_EQ(n, int(want.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(d.GetRect(i), want[size_t(i)]) << round << " " << i;
  }
}

// ---- properties ----

TEST(MotionDetectorProperties, GlobalDetectorIsMadeOnceAndFollowsChanges) {
  TKoGlobalMotionDetectorProperties p(nullptr);
  EXPECT_TRUE(p.NeedResizeArea());
  auto d1 = p.GetMotionDetector();
  // Asking again must return the same detector, because it holds the state between frames.
  EXPECT_EQ(d1, p.GetMotionDetector());
  EXPECT_EQ(d1->Settings(), TKoMotionDetectorSettings());
  p.SetPixelColorThreshold(-1);
  p.SetPixelColorThresholdR(3);
  p.SetMinChangeAreaSize(50);
  p.SetMaxChangeAreaCount(7);
  p.SetTestMode(kostmRectangles);
  // d1 was fetched before the setters ran, so these checks show that changes reach a detector
  // already handed out.
  EXPECT_EQ(d1->PixelColorThreshold(), -1);
  EXPECT_EQ(d1->PixelColorThresholdR(), 3);
  EXPECT_EQ(d1->MinChangeAreaSize(), 50);
  EXPECT_EQ(d1->MaxChangeAreaCount(), 7);
  EXPECT_EQ(d1->TestMode(), kostmRectangles);
  // The switch is not a detector setting.
  p.SetSearchRegion(true);
  EXPECT_EQ(d1->Settings(), p.DetectorSettings());
}

TEST(MotionDetectorProperties, ModeChangeAloneSetsNeedResizeArea) {
  TKoGlobalMotionDetectorProperties p(nullptr);
  auto d = p.GetMotionDetector();
  // The properties start with the flag raised, so both flags are cleared first; otherwise the
  // later change could not be seen.
  p.SetNeedResizeArea(false);
  d->SetNeedResizeArea(false);
  // Setting the mode already in force must not raise the flag. Only the real change below does, on
  // the properties and on the detector.
  p.SetChangedAreaProcessingMode(kocapmAuto);
  EXPECT_FALSE(p.NeedResizeArea());
  p.SetChangedAreaProcessingMode(kocapmOriginalSize);
  EXPECT_TRUE(p.NeedResizeArea());
  EXPECT_TRUE(d->NeedResizeArea());
  EXPECT_EQ(d->ChangedAreaProcessingMode(), kocapmOriginalSize);
}

TEST(MotionDetectorProperties, AssignReachesTheDetectorAlreadyMade) {
  TKoGlobalMotionDetectorProperties a(nullptr), b(nullptr);
  auto d = a.GetMotionDetector();
  b.SetSearchRegion(true);
  b.SetPixelColorThreshold(21);
  b.SetChangedAreaProcessingMode(kocapmOriginalSize);
  // Here the existing detector is kept and updated in place. The multi-source class behaves
  // differently: its Assign drops its detectors.
  a.Assign(&b);
  EXPECT_TRUE(a.SearchRegion());
  EXPECT_EQ(a.PixelColorThreshold(), 21);
  EXPECT_EQ(d->PixelColorThreshold(), 21);
  EXPECT_EQ(d->ChangedAreaProcessingMode(), kocapmOriginalSize);
}

TEST(MotionDetectorProperties, PerSourceSettingsComeFromTheSourcesItem) {
  TKoMultiMotionDetectorProperties p(nullptr);
  p.SetUseGlobalParams(false);
  auto* item = p.Items()->Add();
  item->SetGUIDFrom("{A}");
  item->SetMinChangeAreaSize(50);
  auto a = p.GetMotionDetectorByStr("{A}");
  // No item carries this GUID, so the detector takes the values of the properties themselves, here
  // the default of 10.
  auto b = p.GetMotionDetectorByStr("{B}");
  EXPECT_EQ(a->MinChangeAreaSize(), 50);
  EXPECT_EQ(b->MinChangeAreaSize(), 10);
  EXPECT_EQ(p.GetMotionDetectorByStr("{a}"), a);  // the detector list ignores case
  EXPECT_EQ(p.GetProperty("{a}"), nullptr);       // items do not
  EXPECT_EQ(p.GetProperty("{A}"), item);
  EXPECT_EQ(p.MotionDetectorCount(), 2);

  // Adding, changing and removing items re-applies the settings.
  auto* itemB = p.Items()->Add();
  itemB->SetGUIDFrom("{B}");
  EXPECT_EQ(b->MinChangeAreaSize(), 10);
  itemB->SetMinChangeAreaSize(70);
  EXPECT_EQ(b->MinChangeAreaSize(), 70);
  item->SetMinChangeAreaSize(60);
  EXPECT_EQ(a->MinChangeAreaSize(), 60);
  // Removes the item of {A}, so that source falls back to the common values while {B} keeps its
  // own. The item pointer must not be used from here on.
  p.Items()->Delete(0);
  EXPECT_EQ(a->MinChangeAreaSize(), 10);
  EXPECT_EQ(b->MinChangeAreaSize(), 70);
  // The item of {B} still exists with its 70, but with the global switch on the detectors follow
  // the properties only.
  p.SetUseGlobalParams(true);
  EXPECT_EQ(b->MinChangeAreaSize(), 10);
  p.SetMinChangeAreaSize(33);
  EXPECT_EQ(a->MinChangeAreaSize(), 33);
  EXPECT_EQ(b->MinChangeAreaSize(), 33);
}

TEST(MotionDetectorProperties, FirstItemOfASourceWinsAndMovingItCounts) {
  TKoMultiMotionDetectorProperties p(nullptr);
  p.SetUseGlobalParams(false);
  auto* first = p.Items()->Add();
  first->SetGUIDFrom("{A}");
  first->SetPixelColorThreshold(1);
  auto* second = p.Items()->Add();
  second->SetGUIDFrom("{A}");
  second->SetPixelColorThreshold(2);
  auto d = p.GetMotionDetectorByStr("{A}");
  EXPECT_EQ(d->PixelColorThreshold(), 1);
  // Moving the second item to the front is enough to re-apply the settings; no value was changed.
  second->SetIndex(0);
  EXPECT_EQ(d->PixelColorThreshold(), 2);
}

TEST(MotionDetectorProperties, DetectionSwitchAndTestModePerSource) {
  struct Case {
    // The item decides the switch only when it exists and useGlobal is off; otherwise propsOn
    // does. In the second row the item is off but global use is on, so detection stays on.
    bool useGlobal, hasItem, propsOn, itemOn, on;
  } cases[] = {
      {true, false, true, false, true},  {true, true, true, false, true},   {true, true, false, true, false},
      {false, false, true, false, true}, {false, true, true, false, false}, {false, true, false, true, true},
  };
  for (const Case& c : cases) {
    TKoMultiMotionDetectorProperties p(nullptr);
    p.SetUseGlobalParams(c.useGlobal);
    p.SetSearchRegion(c.propsOn);
    p.SetTestMode(kostmRectangles);
    if (c.hasItem) {
      auto* item = p.Items()->Add();
      item->SetGUIDFrom("{S}");
      item->SetSearchRegion(c.itemOn);
      item->SetTestMode(kostmChangedFragments);
    }
    const auto got = p.AcquireMotionDetector("{S}");
    EXPECT_EQ(got.Detector != nullptr, c.on) << c.useGlobal << c.hasItem << c.propsOn << c.itemOn;
    if (got.Detector) {
      // Unlike the switch, the test mode comes from the item whenever there is one, even with
      // global parameters on, as the second row shows.
      EXPECT_EQ(got.TestMode, c.hasItem ? kostmChangedFragments : kostmRectangles);
      EXPECT_TRUE(got.Detector->NeedResizeArea());
      // The flag is handed over once.
      got.Detector->SetNeedResizeArea(false);
      EXPECT_FALSE(p.AcquireMotionDetector("{S}").Detector->NeedResizeArea());
    }
  }
}

TEST(MotionDetectorProperties, ItemsGoIntoAStringListAsTheirGuids) {
  TKoMultiMotionDetectorProperties p(nullptr);
  p.Items()->Add()->SetGUIDFrom("{1}");
  p.Items()->Add()->SetGUIDFrom("{2}");
  TStringList lines;
  lines.Add("old");
  // Assign replaces the old content, so the line added before is gone and the count is 2, not 3.
  lines.Assign(p.Items());
  ASSERT_EQ(lines.Count(), 2);
  EXPECT_EQ(lines.Strings(0), "{1}");
  EXPECT_EQ(lines.Strings(1), "{2}");
  EXPECT_EQ(p.Items()->Items(1)->DisplayName(), "{2}");
  EXPECT_EQ(p.Items()->GetOwner(), &p);
}

TEST(MotionDetectorProperties, AssignCopiesEverythingAndDropsDetectorsInUseSafely) {
  auto src = std::make_unique<TKoMultiMotionDetectorProperties>(nullptr);
  src->SetUseGlobalParams(false);
  src->SetSearchRegion(true);
  auto* item = src->Items()->Add();
  item->SetGUIDFrom("{A}");
  item->SetMaxChangeAreaCount(3);

  auto dst = std::make_unique<TKoMultiMotionDetectorProperties>(nullptr);
  // Made before Assign, so it belongs to the configuration that is about to be replaced.
  auto held = dst->GetMotionDetectorByStr("{A}");
  dst->Assign(src.get());
  EXPECT_FALSE(dst->UseGlobalParams());
  EXPECT_TRUE(dst->SearchRegion());
  ASSERT_EQ(dst->Items()->Count(), 1);
  EXPECT_EQ(dst->Items()->Items(0)->MaxChangeAreaCount(), 3);
  EXPECT_EQ(dst->MotionDetectorCount(), 0);
  auto fresh = dst->GetMotionDetectorByStr("{A}");
  // held keeps the old detector alive, so its address cannot be reused and the inequality really
  // means a new object.
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->MaxChangeAreaCount(), 3);

  // The properties go away while a drawing thread still holds its detector.
  dst.reset();
  auto ref = Frame(320, 240), cur = Frame(320, 240);
  Block(*cur, 100, 100, 10, 10);
  std::unique_ptr<TKoxBitmap> mask;
  // The shared pointers keep both detectors working after their properties are destroyed.
  EXPECT_EQ(held->DetectChanges(cur.get(), ref.get(), mask), 1);
  EXPECT_EQ(fresh->DetectChanges(cur.get(), ref.get(), mask), 1);
}

// Drawing threads detect frames of their sources while the main thread
// changes every setting, adds and removes items and replaces the whole
// configuration; new sources keep appearing. Each detector is used by one
// thread, as in the pipelines. The sanitizers check the memory; the end
// state checks that the last settings reached every detector.
TEST(MotionDetectorStress, SettingsAndSourcesChangeWhileFramesAreDetected) {
  TKoMultiMotionDetectorProperties multi(nullptr);
  TKoGlobalMotionDetectorProperties global(nullptr);
  multi.SetSearchRegion(true);
  global.SetSearchRegion(true);

  // Frames belong to one thread, as in the pipelines.
  auto frames = [] {
    std::pair<std::unique_ptr<TKoxBitmap>, std::unique_ptr<TKoxBitmap>> f{Frame(160, 120), Frame(160, 120)};
    Block(*f.second, 30, 40, 12, 12);
    Block(*f.second, 100, 20, 30, 8, 0xFF102030u);
    return f;
  };

  constexpr int kWorkers = 3, kFrames = 400;
  std::atomic<int> finished{0};
  std::atomic<int> detections{0};

  // Plays the part of a consumer: it compares the frame with the image the detector carries, then
  // brings that image up to date for the next call.
  auto detect = [&](TKoMotionDetector& d, TKoxBitmap* frame, TKoxBitmap* first, TKoBoundsTestMode mode) {
    std::unique_ptr<TKoxBitmap> mask;
    const int n = d.DetectChanges(frame, d.oImg(), mask);
    // The mode was read when the detector was acquired, and the main thread may change it before
    // detection runs. A returned mask therefore counts as test mode too, and the whole frame is
    // taken over.
    if (mode != kostmNone || mask) {
      d.oImg()->AssignKoxBitmap(frame);
    } else {
      // On first use the carried image is empty, and it needs a full picture before single
      // rectangles are copied into it.
      if (d.oImg()->IsEmpty()) d.oImg()->AssignKoxBitmap(first);
      for (int i = 0; i < n; ++i)
        if (d.IsRectValid(i)) d.oImg()->CopyRect(d.GetRect(i), frame, d.GetRect(i));
    }
    detections.fetch_add(1);
  };

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      auto [a, b] = frames();
      for (int f = 0; f < kFrames; ++f) {
        // Sources 0..f/10 of this worker: new ones keep appearing.
        const std::string guid = "{W" + std::to_string(w) + "-" + std::to_string(f % (f / 10 + 1)) + "}";
        auto got = multi.AcquireMotionDetector(guid);
        if (got.Detector) detect(*got.Detector, f % 2 ? b.get() : a.get(), a.get(), got.TestMode);
      }
      finished.fetch_add(1);
    });
  workers.emplace_back([&] {
    auto [a, b] = frames();
    for (int f = 0; f < kFrames; ++f) {
      auto d = global.GetMotionDetector();
      detect(*d, f % 3 ? b.get() : a.get(), a.get(), kostmNone);
    }
    finished.fetch_add(1);
  });

  TKoMultiMotionDetectorProperties other(nullptr);
  other.SetSearchRegion(true);
  other.Items()->Add()->SetGUIDFrom("{W0-1}");
  std::mt19937 rng(3);
  const TKoBoundsTestMode modes[] = {kostmNone, kostmChangedFragments, kostmRectangles};
  // Ends once all four threads have finished. The step limit keeps the loop from running on for
  // ever if one of them hangs.
  for (int step = 0; finished.load() < kWorkers + 1 && step < 1000000; ++step) {
    // Ranges over -5..34, so negative thresholds, areas and counts also reach the detectors in
    // use.
    const int v = int(rng() % 40) - 5;
    switch (step % 12) {
      case 0:
        multi.SetPixelColorThreshold(v);
        break;
      case 1:
        multi.SetChangedAreaProcessingMode(v % 2 ? kocapmAuto : kocapmOriginalSize);
        break;
      case 2:
        multi.SetTestMode(modes[rng() % 3]);
        break;
      case 3:
        multi.SetUseGlobalParams(v % 2);
        break;
      case 4: {
        auto* item = multi.Items()->Add();
        // Numbers 0..7 fall on sources the workers use, so the items affect detectors that are
        // running.
        item->SetGUIDFrom("{W" + std::to_string(rng() % kWorkers) + "-" + std::to_string(rng() % 8) + "}");
        item->SetSearchRegion(v % 3 != 0);
        item->SetMinChangeAreaSize(v);
        item->SetChangedAreaProcessingMode(v % 2 ? kocapmAuto : kocapmOriginalSize);
        item->SetTestMode(modes[rng() % 3]);
        break;
      }
      case 5:
        // Deleting only above 6 keeps the list short while it still changes all the time.
        if (multi.Items()->Count() > 6) multi.Items()->Delete(int(rng() % uint32_t(multi.Items()->Count())));
        break;
      case 6:
        global.SetMinChangeAreaSize(v);
        break;
      case 7:
        global.SetChangedAreaProcessingMode(v % 2 ? kocapmAuto : kocapmOriginalSize);
        break;
      case 8:
        global.SetTestMode(modes[rng() % 3]);
        break;
      case 9:
        global.SetPixelColorThreshold(v);
        break;
      case 10:
        // Replaces the whole configuration on every eighth pass through this case. This drops the
        // detectors while workers may still hold them.
        if (step % 96 == 10) multi.Assign(&other);
        break;
      case 11:
        multi.SetMaxChangeAreaCount(v);
        break;
    }
    // Gives the workers processor time on machines with few cores.
    if (step % 64 == 63) std::this_thread::yield();
  }
  // All threads must be done before the final checks, which read the detectors from this thread.
  for (auto& t : workers) t.join();
  EXPECT_GT(detections.load(), 0);

  // Takes the leftover random items out of play, so one set of values is expected for every
  // source.
  multi.SetUseGlobalParams(true);
  multi.SetPixelColorThreshold(17);
  for (int w = 0; w < kWorkers; ++w)
    for (int s = 0; s < 5; ++s) {
      // A source whose detector was dropped by the last Assign gets a new one here, which must
      // carry the same settings.
      auto d = multi.GetMotionDetectorByStr("{W" + std::to_string(w) + "-" + std::to_string(s) + "}");
      EXPECT_EQ(d->Settings(), multi.DetectorSettings());
    }
  global.SetPixelColorThreshold(17);
  EXPECT_EQ(global.GetMotionDetector()->Settings(), global.DetectorSettings());
}

}  // namespace
}  // namespace kelvora
