// The X11 capture layer against the test command's Xvfb: pixels drawn on the
// root and in test windows are read back; monitors and modes are set up
// through RandR by the test. Skipped without a display.
#include "gdi/Gdi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/x11_draw.h"

namespace kelvora {
namespace {

using xtest::Pattern;
using xtest::TXDraw;

constexpr uint32_t kOpaque = 0xFF000000u;

class GdiCapture : public ::testing::Test {
protected:
  void SetUp() override {
    if (!X.Ok()) GTEST_SKIP() << X.Why();
  }
  void TearDown() override { GdiSetShmDisabledForTests(false); }
  TXDraw X;
};

// This suite draws in the band y < 300 of the root; the camera suite below it.
TEST_F(GdiCapture, PatternReadsBackExactlyThroughShmAndGetImage) {
  X.Put(40, 40, 301, 203, Pattern);
  for (const bool noShm : {false, true}) {
    SCOPED_TRACE(noShm ? "GetImage" : "MIT-SHM");
    GdiSetShmDisabledForTests(noShm);
    TKoxScreenCapture cap;
    ASSERT_TRUE(cap.Connected()) << cap.LastError();
    EXPECT_EQ(cap.UsesShm(), !noShm);
    // Odd sizes and a destination wider than the capture.
    const int w = 301, h = 203, stride = 310;
    std::vector<uint32_t> px(size_t(stride) * h, 0x5A5A5A5Au);
    ASSERT_TRUE(cap.Capture(40, 40, w, h, px.data(), stride)) << cap.LastError();
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) wrong += px[size_t(y) * stride + x] != (Pattern(40 + x, 40 + y) | kOpaque);
      for (int x = w; x < stride; ++x) wrong += px[size_t(y) * stride + x] != 0x5A5A5A5Au;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(GdiCapture, AreasOutsideTheRootAreOpaqueBlack) {
  X.Put(0, 100, 60, 60, Pattern);
  X.Put(1880, 200, 40, 40, Pattern);
  struct Case {
    int X, Y, W, H;
  };
  // Half off the left edge, off the top-left corner, off the right edge,
  // wholly outside.
  for (const Case c :
       {Case{-30, 100, 60, 60}, Case{-5, -7, 20, 20}, Case{1890, 200, 50, 40}, Case{3000, 5000, 8, 8}}) {
    SCOPED_TRACE(std::to_string(c.X) + "," + std::to_string(c.Y));
    TKoxScreenCapture cap;
    const TKoxScreenRect root = cap.RootRect();
    std::vector<uint32_t> px(size_t(c.W) * c.H);
    ASSERT_TRUE(cap.Capture(c.X, c.Y, c.W, c.H, px.data(), c.W)) << cap.LastError();
    int wrong = 0;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) {
        const int sx = c.X + x, sy = c.Y + y;
        const bool inside = sx >= 0 && sy >= 0 && sx < root.Right && sy < root.Bottom;
        if (inside && sy < 100) continue;  // not drawn by this test
        wrong += px[size_t(y) * c.W + x] != (inside ? Pattern(sx, sy) | kOpaque : kOpaque);
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(GdiCapture, WindowRectangleIsCapturedAndAGoneWindowIsAFailure) {
  const xcb_window_t w = X.CreateWindow(500, 60, 121, 81, 0x123456);
  TKoxScreenRect r;
  ASSERT_TRUE(GdiGetWindowRect(w, r));
  EXPECT_EQ(r.Left, 500);
  EXPECT_EQ(r.Top, 60);
  EXPECT_EQ(r.Width(), 121);
  EXPECT_EQ(r.Height(), 81);
  TKoxScreenCapture cap;
  std::vector<uint32_t> px(size_t(r.Width()) * r.Height());
  ASSERT_TRUE(cap.Capture(r.Left, r.Top, r.Width(), r.Height(), px.data(), r.Width()));
  EXPECT_EQ(std::count(px.begin(), px.end(), 0xFF123456u), ptrdiff_t(px.size()));
  X.DestroyWindow(w);
  EXPECT_FALSE(GdiGetWindowRect(w, r));
  EXPECT_FALSE(GdiGetWindowRect(0, r));
}

TEST_F(GdiCapture, DesktopIsTheRootAtThirtyTwoBitsPerPixel) {
  TKoxScreenRect r;
  ASSERT_TRUE(GdiGetDesktopRect(r));
  EXPECT_EQ(r.Width(), X.S->width_in_pixels);
  EXPECT_EQ(r.Height(), X.S->height_in_pixels);
  EXPECT_EQ(GdiRootBitsPerPixel(), 32);
}

TEST_F(GdiCapture, MonitorsSetThroughRandRAreListed) {
  const xcb_randr_output_t out = X.FirstOutput();
  ASSERT_NE(out, 0u);
  // One naming the output replaces the server's own monitor.
  ASSERT_TRUE(X.SetMonitor("KO-LEFT", 0, 0, 960, 1080, out));
  ASSERT_TRUE(X.SetMonitor("KO-RIGHT", 960, 0, 960, 1080, 0));
  const std::vector<TKoxMonitor> mons = GdiGetMonitors();
  X.DeleteMonitor("KO-LEFT");
  X.DeleteMonitor("KO-RIGHT");
  ASSERT_EQ(mons.size(), 2u);
  EXPECT_EQ(mons[0].Name, "KO-LEFT");
  EXPECT_EQ(mons[0].Bounds.Width(), 960);
  EXPECT_EQ(mons[1].Bounds.Left, 960);
  EXPECT_EQ(mons[1].Bounds.Height(), 1080);
}

TEST_F(GdiCapture, ATestModeIsListedAndSwitchedTo) {
  const xcb_randr_output_t out = X.FirstOutput();
  ASSERT_NE(out, 0u);
  const xcb_randr_mode_t before = X.CurrentMode(out);
  const xcb_randr_mode_t mode = X.AddMode(out, 1280, 720, "ko-test-1280x720");
  ASSERT_NE(mode, 0u);
  const std::vector<TKoxDisplayMode> modes = GdiGetDisplayModes();
  const auto it =
      std::find_if(modes.begin(), modes.end(), [&](const TKoxDisplayMode& m) { return m.Id == mode; });
  ASSERT_NE(it, modes.end());
  EXPECT_EQ(it->Width, 1280);
  EXPECT_EQ(it->Height, 720);
  EXPECT_EQ(it->BitsPerPixel, 32);
  std::string error;
  EXPECT_TRUE(GdiSetDisplayMode(*it, &error)) << error;
  EXPECT_EQ(X.CurrentMode(out), mode);
  // Back to where it was; a mode the output lacks is refused.
  const auto old =
      std::find_if(modes.begin(), modes.end(), [&](const TKoxDisplayMode& m) { return m.Id == before; });
  ASSERT_NE(old, modes.end());
  EXPECT_TRUE(GdiSetDisplayMode(*old, &error)) << error;
  EXPECT_EQ(X.CurrentMode(out), before);
  X.RemoveMode(out, mode);
  EXPECT_FALSE(GdiSetDisplayMode(*it, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kelvora
