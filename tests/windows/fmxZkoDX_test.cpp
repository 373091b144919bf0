// The blit over X11 under the test command's Xvfb: windows in the band
// x 1000-1400, y 650-800 of the shared screen, read back through the test's
// own XCB connection.
#include "windows/fmxZkoDX.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "foundation/fmxZkoBitmap.h"
#include "support/x11_draw.h"

namespace kelvora {
namespace {

using xtest::Pattern;
using xtest::TXDraw;

TEST(DDrawClip, TheSourceIsCutInTheDestinationsProportion) {
  struct TCase {
    const char* Name;
    TKoxDDRect Dest, Source, Area, WantDest, WantSource;
    bool Drawn;
  };
  // For "cut right, scaled twice" the destination is 128 wide and the source 64. The area ends at
  // 400, so 40 of the 128 columns stay, and at two destination columns for each source column that
  // leaves source columns 0 to 20. The height is not cut and keeps all 48 rows.
  const TCase cases[] = {
      {"inside", {10, 10, 74, 58}, {0, 0, 64, 48}, {0, 0, 400, 150}, {10, 10, 74, 58}, {0, 0, 64, 48}, true},
      {"cut left and top",
       {-16, -12, 48, 36},
       {0, 0, 64, 48},
       {0, 0, 400, 150},
       {0, 0, 48, 36},
       {16, 12, 64, 48},
       true},
      {"cut right, scaled twice",
       {360, 0, 488, 96},
       {0, 0, 64, 48},
       {0, 0, 400, 150},
       {360, 0, 400, 96},
       {0, 0, 20, 48},
       true},
      {"cut bottom",
       {0, 100, 64, 200},
       {0, 0, 64, 100},
       {0, 0, 400, 150},
       {0, 100, 64, 150},
       {0, 0, 64, 50},
       true},
      {"outside",
       {500, 0, 564, 48},
       {0, 0, 64, 48},
       {0, 0, 400, 150},
       {500, 0, 564, 48},
       {0, 0, 64, 48},
       false},
      {"empty", {5, 5, 5, 40}, {0, 0, 64, 48}, {0, 0, 400, 150}, {5, 5, 5, 40}, {0, 0, 64, 48}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // ClipRectToWorkArea changes both rectangles in place, so it works on copies of the table's
    // values.
    TKoxDDRect d = c.Dest, s = c.Source;
    EXPECT_EQ(ClipRectToWorkArea(d, s, c.Area), c.Drawn);
    // When nothing is to be drawn only the result counts; the rectangles are not compared.
    if (!c.Drawn) continue;
    EXPECT_EQ(d, c.WantDest);
    EXPECT_EQ(s, c.WantSource);
  }
}

TEST(DDraw, NoVideoMemoryIsReported) {
  // The values start at 7 so that the zeros below prove the call wrote them even though it returns
  // false.
  uint32_t total = 7, free = 7;
  EXPECT_FALSE(GetAvailableVidMem(total, free));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free, 0u);
}

// SetUp goes from the library use to the object, the window and the primary surface, each needing
// the one before, and TearDown releases them in reverse. The offscreen surface is left to the
// first Draw.
class DDrawBlit : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !x.Ok()) GTEST_SKIP() << "no 24-bit X display";
    // The result is kept in loaded because TearDown also runs after a skip or a failed SetUp, and
    // may only give back a use that was taken.
    ASSERT_TRUE(loaded = LoadDirectDraw("ddraw.dll"));
    ASSERT_EQ(DirectDrawCreate(nullptr, dd, nullptr), DD_OK);
    // CI runs this suite as parallel shards on one display: each shard draws
    // in its own place, since a window destroyed over another repaints it.
    const char* shard = std::getenv("GTEST_SHARD_INDEX");
    // The low bit of the shard picks the column and the next bit the row: shard 3 draws at 550,830
    // and shard 2 at 1000,830. Shard 4 gets the place of shard 0.
    const int i = shard ? std::atoi(shard) % 4 : 0;
    window = x.CreateWindow(i % 2 ? 550 : 1000, i / 2 ? 830 : 650, 400, 150, 0x000000);
    ASSERT_EQ(dd->CreatePrimarySurface(window, primary), DD_OK);
  }
  void TearDown() override {
    offscreen.reset();
    primary.reset();
    dd.reset();
    if (window) x.DestroyWindow(window);
    if (loaded) UnloadDirectDraw();
  }
  // The window's pixels (0x00RRGGBB) in a rectangle.
  std::vector<uint32_t> Read(int X, int Y, int W, int H) {
    xcb_get_image_reply_t* r =
        xcb_get_image_reply(x.C,
                            xcb_get_image(x.C, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(X), int16_t(Y),
                                          uint16_t(W), uint16_t(H), ~0u),
                            nullptr);
    std::vector<uint32_t> out;
    if (!r) return out;
    const auto* p = reinterpret_cast<const uint32_t*>(xcb_get_image_data(r));
    for (int i = 0; i < W * H; ++i) out.push_back(p[i] & 0xFFFFFFu);
    std::free(r);
    return out;
  }
  // The alpha byte is set to opaque in the bitmap; since Read masks that byte, the results compare
  // directly with Pattern.
  static void Paint(TKoxBitmap& B, int W, int H) {
    B.SetSize(W, H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) B.ScanLine(y)[x] = 0xFF000000u | Pattern(x, y);
  }
  // An empty string means success. The surfaces and their descriptions are members, so a later
  // call finds what the earlier one made and can reuse it.
  std::string Draw(const TKoxBitmap& B, int X, int Y, bool Refresh = false) {
    return DrawDirectX(B, X, Y, TKoxDDRect{0, 0, B.Width(), B.Height()}, dd, primary, offscreen, primaryDesc,
                       offscreenDesc, Refresh);
  }

  TXDraw x;
  xcb_window_t window = 0;
  bool loaded = false;
  std::unique_ptr<TKoxDirectDraw> dd;
  std::unique_ptr<TKoxDDSurface> primary, offscreen;
  TKoxDDSurfaceDesc primaryDesc, offscreenDesc;
};

TEST_F(DDrawBlit, PixelsReadBackExactlyAndTheSurfaceFollowsTheSize) {
  TKoxBitmap b;
  Paint(b, 64, 48);
  ASSERT_EQ(Draw(b, 10, 20), "");
  ASSERT_NE(offscreen, nullptr);
  EXPECT_EQ(offscreenDesc.dwSize, 108u);
  EXPECT_EQ(offscreenDesc.dwFlags, 0x1007u);
  EXPECT_EQ(offscreenDesc.ddpfPixelFormat.dwRBitMask, 0xFF0000u);
  // The primary surface describes the 400 pixel wide window, not the bitmap.
  EXPECT_EQ(primaryDesc.dwWidth, 400u);
  const std::vector<uint32_t> got = Read(10, 20, 64, 48);
  ASSERT_EQ(got.size(), 64u * 48u);
  int wrong = 0;
  for (int y = 0; y < 48; ++y)
    for (int x0 = 0; x0 < 64; ++x0) wrong += got[size_t(y) * 64 + x0] != Pattern(x0, y);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Read(9, 20, 1, 1), std::vector<uint32_t>{0});  // nothing beside it

  // The same size reuses the surface; a larger one remakes it.
  const TKoxDDSurface* first = offscreen.get();
  ASSERT_EQ(Draw(b, 100, 20), "");
  EXPECT_EQ(offscreen.get(), first);
  TKoxBitmap big;
  Paint(big, 96, 64);
  ASSERT_EQ(Draw(big, 200, 40, true), "");
  EXPECT_NE(offscreen.get(), first);
  EXPECT_EQ(offscreenDesc.dwWidth, 96u);
  // The last pixel of the larger bitmap shows that the new surface was drawn to its full size.
  EXPECT_EQ(Read(200 + 95, 40 + 63, 1, 1), std::vector<uint32_t>{Pattern(95, 63)});
}

TEST_F(DDrawBlit, ADestinationPastTheWindowIsClipped) {
  TKoxBitmap b;
  Paint(b, 64, 48);
  // 24 columns left of the window: the window shows columns 24..63 at 0..39.
  ASSERT_EQ(Draw(b, -24, 0), "");
  EXPECT_EQ(Read(0, 5, 1, 1), std::vector<uint32_t>{Pattern(24, 5)});
  EXPECT_EQ(Read(39, 47, 1, 1), std::vector<uint32_t>{Pattern(63, 47)});
  // Column 40 is the first one right of the 40 visible columns and keeps the window's black
  // background.
  EXPECT_EQ(Read(40, 5, 1, 1), std::vector<uint32_t>{0});
  // Wholly outside: nothing drawn, no error.
  EXPECT_EQ(Draw(b, 500, 0), "");
}

TEST_F(DDrawBlit, TheUseCountSharesOneConnection) {
  // The package's use (when it had a display), the fixture's and the object's.
  const int base = KoxDDrawUseCount();
  // This counter only grows, so an unchanged value proves that the connection was shared and not
  // closed and opened again.
  const int opened = KoxDDrawConnectionsOpened();
  ASSERT_TRUE(LoadDirectDraw("ddraw.dll"));
  EXPECT_EQ(KoxDDrawUseCount(), base + 1);
  UnloadDirectDraw();
  EXPECT_TRUE(KoxDDrawConnected());
  EXPECT_EQ(KoxDDrawConnectionsOpened(), opened);

  // Every user gone: closed; the next opens a new one.
  offscreen.reset();
  primary.reset();
  dd.reset();
  // The count is read once, before the loop, because each unload lowers it. This also gives back
  // the use taken by the fixture.
  for (int i = KoxDDrawUseCount(); i > 0; --i) UnloadDirectDraw();
  EXPECT_FALSE(KoxDDrawConnected());
  std::unique_ptr<TKoxDirectDraw> none;
  // Without a connection the call returns 1 instead of DD_OK and leaves the pointer null.
  EXPECT_EQ(DirectDrawCreate(nullptr, none, nullptr), 1);
  EXPECT_EQ(none, nullptr);
  // Only the first of these loads opens a connection; the others just raise the use count, hence
  // opened + 1 below.
  for (int i = 0; i < base + 1; ++i) ASSERT_TRUE(LoadDirectDraw("ddraw.dll"));
  EXPECT_EQ(KoxDDrawConnectionsOpened(), opened + 1);
  EXPECT_EQ(KoxDDrawUseCount(), base + 1);
}

}  // namespace
}  // namespace kelvora
