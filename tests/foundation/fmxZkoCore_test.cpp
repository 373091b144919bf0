/*
 * Checks the drawing and geometry helpers by exact results where the arithmetic is fixed, and by
 * tolerances or probe pixels where a font or antialiasing has a say. Colour, pixel and rectangle
 * cases call the helpers directly. Canvas cases share a fixture that holds a transparent bitmap
 * with an open scene; reading a pixel ends that scene, so a case that draws again must first begin
 * a new one. The last case asks a real X server for a window's rectangle and is skipped when none
 * can be reached.
 */
#include "foundation/fmxZkoCore.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/app.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

TEST(CoreColors, LuminanceFollowsTheHlsModel) {
  struct Case {
    Cardinal Color;
    Single Factor;
    Cardinal Expected;
  };
  // The factor scales lightness and the result is opaque whatever alpha came in. Grey scales
  // directly: 128 x 1.3 = 166.4, giving 0xA6. Colours pass through the model's rounding, so even
  // factor 1.0 can shift a component by one.
  const Case cases[] = {
      {0xFFFF0000, 0.5f, 0xFF800000}, {0xFFFF0000, 1.0f, 0xFFFF0000}, {0xFFFF0000, 1.2f, 0xFFFF3534},
      {0x80FF0000, 1.0f, 0xFFFF0000},  // alpha dropped
      {0xFF808080, 1.3f, 0xFFA6A6A6},  // grey: no rounding term
      {0xFF336699, 1.0f, 0xFF34669A},  // the model's rounding, not the input
      {0xFFFFFFFF, 1.0f, 0xFFFFFFFF}, {0xFF000000, 2.0f, 0xFF000000}, {0x00FFFFFF, 3.0f, 0xFFFFFFFF},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KoxChangeColorLuminance(c.Color, c.Factor), c.Expected)
        << std::hex << c.Color << " x " << c.Factor;
}

TEST(CoreColors, MixingAndComposition) {
  // The weights are k and 255 - k but the sum is shifted by 8, not divided by 255, so full white
  // yields (255 * 255) >> 8 = 254, or 0xFE.
  EXPECT_EQ(MixerColors(0x00FFFFFF, 0, 1), 0x00FEFEFEu);
  EXPECT_EQ(MixerColors(0xFFFFFFFF, 0xFF000000, 1), 0x00FEFEFEu);  // alpha always 0
  EXPECT_EQ(MixerColors(0, 0x00FFFFFF, 0), 0x00FEFEFEu);
  // k = Round(127.5) = 128, halves to even: (200*128 + 100*127) >> 8.
  EXPECT_EQ(MixerColors(0x00C8C8C8, 0x00646464, 0.5f), 0x00959595u);

  EXPECT_EQ(koxRGB(1, 2, 3, false), 0xFF010203u);
  EXPECT_EQ(koxRGB(1, 2, 3, true), 0xFF030201u);
  EXPECT_EQ(koxRGBA(1, 2, 3, 0x40, false), 0x40010203u);
  EXPECT_EQ(koxRGB(0, 256, 0, false), 0xFF010000u);  // components spill, unmasked
  EXPECT_EQ(KoxGetRValue(0x80112233), 0x11);
  EXPECT_EQ(KoxGetGValue(0x80112233), 0x22);
  EXPECT_EQ(KoxGetBValue(0x80112233), 0x33);
  EXPECT_FLOAT_EQ(GetColorOpacity(0x80FF0000), 128.0f / 255);
  EXPECT_EQ(KoxColorToRGB(0x12345678), 0x12345678u);
}

TEST(CorePixels, BoundsAreChecked) {
  TBitmap bitmap(4, 3);
  bitmap.Clear(0xFF102030);
  TBitmapData data;
  ASSERT_TRUE(bitmap.Map(TMapAccess::ReadWrite, data));
  KoxSetPixel(3, 2, 0xFFABCDEF, data);
  EXPECT_EQ(KoxGetPixel(3, 2, data), 0xFFABCDEFu);
  // One step outside each side of the 4 x 3 bitmap: writes there must be ignored and reads give 0.
  for (auto [x, y] : {std::pair{-1, 0}, {4, 0}, {0, 3}, {0, -1}}) {
    KoxSetPixel(x, y, 0xFFFFFFFF, data);
    KoxSetMixerPixel(x, y, 0.5, 0xFFFFFFFF, data);
    EXPECT_EQ(KoxGetPixel(x, y, data), 0u);
  }
  KoxSetMixerPixel(0, 0, 1.0, 0xFFFFFFFF, data);
  // Full opacity does not store the colour as given: the mix leaves 0x00FEFEFE, alpha included.
  // The old pixel, 0xFF102030, is still the second operand because the writes above never reached
  // it.
  EXPECT_EQ(KoxGetPixel(0, 0, data), MixerColors(0xFFFFFFFF, 0xFF102030, 1));
  bitmap.Unmap(data);
  TBitmapData none;
  EXPECT_EQ(KoxGetPixel(0, 0, none), 0u);
}

TEST(CoreGeometry, RectanglePredicates) {
  // Empty means both sides are zero or one is negative. A zero width with a height of 4 is a line
  // and still counts, while a width of -1 is enough to make the rectangle empty.
  EXPECT_TRUE(KoxIsRectEmptyEx(KoxRect(5, 5, 5, 5)));
  EXPECT_FALSE(KoxIsRectEmptyEx(KoxRect(5, 5, 5, 9)));  // a vertical line
  EXPECT_FALSE(KoxIsRectEmptyEx(KoxRect(5, 5, 9, 5)));
  EXPECT_TRUE(KoxIsRectEmptyEx(KoxRect(5, 5, 4, 9)));

  struct Case {
    TRectF A, B;
    bool Touch, TouchInflated;
  };
  // Without inflation a shared edge touches, since the overlap is a line, but a shared corner is
  // only a point and does not. With inflation the overlap must have area: at 2 apart the grown
  // rectangles meet at x = 11 with zero width, which is a miss.
  const Case cases[] = {
      {{0, 0, 10, 10}, {10, 0, 20, 10}, true, true},    // shared edge
      {{0, 0, 10, 10}, {10, 10, 20, 20}, false, true},  // shared corner only
      {{0, 0, 10, 10}, {11, 0, 20, 10}, false, true},   // 1 apart
      {{0, 0, 10, 10}, {12, 0, 20, 10}, false, false},  // 2 apart
      {{0, 0, 10, 10}, {2, 2, 5, 5}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KoxIntersectRectEx2(c.A, c.B), c.Touch) << c.B.Left << "," << c.B.Top;
    TRectF dest;
    EXPECT_EQ(KoxIntersectInflatedRect(dest, c.A, c.B), c.TouchInflated) << c.B.Left << "," << c.B.Top;
  }
  TRectF dest;
  ASSERT_TRUE(KoxIntersectInflatedRect(dest, {0, 0, 10, 10}, {11, 0, 20, 10}));
  // Both rectangles grow by 1 on every side, to (-1, -1, 11, 11) and (10, -1, 21, 11); the result
  // is the overlap of the grown ones, not of the originals.
  EXPECT_EQ(dest, KoxRect(10, -1, 11, 11));

  EXPECT_TRUE(KoxIntersectRect(dest, {0, 0, 10, 10}, {5, 5, 20, 20}));
  EXPECT_EQ(dest, KoxRect(5, 5, 10, 10));
  // Here a shared edge is no intersection, unlike KoxIntersectRectEx2 above.
  EXPECT_FALSE(KoxIntersectRect(dest, {0, 0, 10, 10}, {10, 0, 20, 10}));
  EXPECT_TRUE(KoxUnionRect(dest, {0, 0, 10, 10}, {5, 5, 20, 20}));
  EXPECT_EQ(dest, KoxRect(0, 0, 20, 20));
}

TEST(CoreGeometry, ConversionsClampAndScale) {
  EXPECT_EQ(KoxBounds(1, 2, 10, 20), KoxRect(1, 2, 11, 22));
  EXPECT_EQ(KoxRectToRect(KoxRect(0.5f, 1.5f, 2.5f, -0.5f)), TRect(0, 2, 2, 0));  // halves to even
  EXPECT_EQ(RectToKoxRect(TRect(-1, 2, 3, 4)), KoxRect(-1, 2, 3, 4));
  EXPECT_EQ(KoxPoint(1.5f, 2), TPointF(1.5f, 2));

  TRectF r = KoxRect(-3, 5, 700, 500);
  KoxCheckBounds(r, 640, 480);
  // The limits are the last valid coordinates, size minus one, so 700 becomes 639 and 500 becomes
  // 479, while the 5 already in range stays.
  EXPECT_EQ(r, KoxRect(0, 5, 639, 479));
  r = KoxRect(0.5f, -0.25f, 1, 1);
  KoxCheckBounds(r, 1, 1);  // limits 0: everything clamps to 0
  EXPECT_EQ(r, KoxRect(0, 0, 0, 0));

  EXPECT_EQ(KoxScaleRect(KoxRect(10, 20, 30, 60), 2, 0.5), KoxRect(20, 10, 60, 30));
  // The width of 3 scales to 1, so the right edge is the scaled left edge plus 1; vertically 1 and
  // 4 become 3 and 12.
  EXPECT_EQ(KoxScaleRect(KoxRect(1, 1, 4, 4), 1.0 / 3, 3), KoxRect(1.0f / 3, 3, 1.0f / 3 + 1, 12));
}

// A transparent bitmap with its canvas open.
class CoreCanvas : public ::testing::Test {
protected:
  // Leaves the scene open, so a case can draw at once. A fatal assertion here keeps the test body
  // from running.
  void SetUp() override {
    test::EnsureApplication();  // text needs it
    FBitmap = std::make_unique<TBitmap>(120, 70);
    FBitmap->Clear(0);
    FCanvas = FBitmap->Canvas();
    ASSERT_TRUE(FCanvas->BeginScene());
    FOpen = true;
  }
  void TearDown() override { Close(); }
  // Ends the scene at most once, so the readers and TearDown can all call it freely.
  void Close() {
    if (FOpen) FCanvas->EndScene();
    FOpen = false;
  }
  // Ends the scene first so that the drawing is in the bitmap before it is read. Anything drawn
  // afterwards needs a new BeginScene and FOpen set again.
  Cardinal Pixel(int X, int Y) {
    Close();
    return test::PixelAt(*FBitmap, X, Y);
  }
  // Pixels whose alpha is not 0.
  int InkCount(TRectF* Bounds = nullptr) {
    Close();
    TBitmapData data;
    EXPECT_TRUE(FBitmap->Map(TMapAccess::Read, data));
    int n = 0;
    // Starts inside out, so the first inked pixel sets all four sides. With no ink it stays that
    // way, so callers check the count before using the bounds.
    TRectF b(1e9f, 1e9f, -1e9f, -1e9f);
    for (int y = 0; y < data.Height; ++y)
      for (int x = 0; x < data.Width; ++x)
        if (data.GetPixel(x, y) >> 24) {
          ++n;
          // The right and bottom sides are exclusive: a single pixel at (3, 5) gives (3, 5, 4, 6).
          b = TRectF(std::min(b.Left, Single(x)), std::min(b.Top, Single(y)),
                     std::max(b.Right, Single(x + 1)), std::max(b.Bottom, Single(y + 1)));
        }
    FBitmap->Unmap(data);
    if (Bounds) *Bounds = b;
    return n;
  }
  std::unique_ptr<TBitmap> FBitmap;
  // Belongs to FBitmap; the fixture never frees it.
  TCanvas* FCanvas = nullptr;
  bool FOpen = false;
};

TEST_F(CoreCanvas, FillUsesTheColoursAlphaOnce) {
  KoxSetBrushColor(FCanvas, 0x80FF0000);
  KoxFillRect(FCanvas, KoxRect(10, 10, 30, 30));
  const Cardinal p = Pixel(20, 20);
  // Applying the alpha twice would give about 64 (128 * 128 / 255) instead of 128.
  EXPECT_NEAR(int(p >> 24), 128, 1);
  EXPECT_EQ(p & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(Pixel(9, 20), 0u);
  EXPECT_EQ(Pixel(30, 20), 0u);
}

TEST_F(CoreCanvas, ColourZeroDrawsNothing) {
  KoxSetBrushColor(FCanvas, 0);
  KoxSetPenColor(FCanvas, 0xFF0000FF);
  KoxSetPenThickness(FCanvas, 3);
  KoxFillRect(FCanvas, KoxRect(10, 10, 30, 30));
  // The frame is filled with the brush colour and takes only its thickness from the pen, so the
  // opaque blue pen must leave no ink.
  KoxDrawFrame(FCanvas, KoxRect(0, 0, 100, 50));
  KoxDrawRect(FCanvas, KoxRect(40, 10, 60, 30));  // outline at the fill colour's opacity 0
  EXPECT_EQ(InkCount(), 0);
}

TEST_F(CoreCanvas, FrameStrips) {
  // Translucent, so overlapping strips show: top and bottom stop short of the
  // right strip and overlap the left one.
  KoxSetBrushColor(FCanvas, 0x80FF0000);
  KoxSetPenThickness(FCanvas, 2);
  KoxDrawFrame(FCanvas, KoxRect(0, 0, 100, 50));
  const int single = int(Pixel(50, 0) >> 24);
  const int twice = int(Pixel(0, 0) >> 24);
  EXPECT_NEAR(single, 128, 1);
  EXPECT_GT(twice, single + 40);  // 128 over 128: about 192
  struct Probe {
    int X, Y;
    bool Twice;
  };
  // With thickness 2 the left strip covers columns 0 and 1 and the right one 98 and 99, both at
  // full height; top and bottom span columns 0 to 97. So (1, 48) lies under two strips and (98, 0)
  // under one. Comparing with the two sampled alphas keeps rounding out of it.
  for (const Probe& p : {Probe{1, 1, true},
                         {1, 48, true},
                         {1, 49, true},
                         {98, 0, false},
                         {99, 1, false},
                         {98, 49, false},
                         {97, 1, false},
                         {0, 25, false},
                         {99, 25, false},
                         {50, 49, false}})
    EXPECT_EQ(int(Pixel(p.X, p.Y) >> 24), p.Twice ? twice : single) << p.X << "," << p.Y;
  for (auto [x, y] : {std::pair{2, 2}, {50, 25}, {97, 47}, {100, 0}, {0, 50}})
    EXPECT_EQ(Pixel(x, y), 0u) << x << "," << y;
}

TEST_F(CoreCanvas, OutlinesAndClearPen) {
  KoxSetBrushColor(FCanvas, 0xFFFF0000);
  KoxSetPenColor(FCanvas, 0xFF0000FF);
  KoxSetPenThickness(FCanvas, 4);
  KoxSetPenStyle(FCanvas, kompsClear);
  EXPECT_EQ(FCanvas->Stroke()->Kind(), TBrushKind::None);
  EXPECT_EQ(FCanvas->Stroke()->Dash(), TStrokeDash::Custom);
  KoxEllipse(FCanvas, 10, 10, 60, 60);
  // Filled only: no blue anywhere.
  Close();
  // The fill is pure red, so any blue component could only come from the outline.
  TBitmapData data;
  ASSERT_TRUE(FBitmap->Map(TMapAccess::Read, data));
  int blue = 0;
  for (int y = 0; y < data.Height; ++y)
    for (int x = 0; x < data.Width; ++x) blue += (data.GetPixel(x, y) & 0xFF) != 0;
  FBitmap->Unmap(data);
  EXPECT_EQ(blue, 0);
  EXPECT_EQ(Pixel(35, 35), 0xFFFF0000u);

  ASSERT_TRUE(FCanvas->BeginScene());
  // The fixture has to know of the new scene, or Close would not end it before the next read.
  FOpen = true;
  KoxSetPenStyle(FCanvas, kompsSolid);
  EXPECT_EQ(FCanvas->Stroke()->Kind(), TBrushKind::Solid);
  EXPECT_EQ(FCanvas->Stroke()->Dash(), TStrokeDash::Solid);
  KoxSetBrushStyle(FCanvas, kombsNone);
  KoxEllipse(FCanvas, 70, 10, 110, 50);  // outlined only
  EXPECT_EQ(Pixel(90, 30), 0u);
  // The pen colour and thickness set before the first scene ended still apply. At x = 90 the
  // ellipse's top edge is at y = 10, on the stroke.
  EXPECT_EQ(Pixel(90, 10) & 0xFF, 0xFFu);
}

TEST_F(CoreCanvas, PenStylesMapToDashes) {
  const std::pair<TKoxPenStyle, TStrokeDash> styles[] = {{kompsDot, TStrokeDash::Dot},
                                                         {kompsDashDot, TStrokeDash::DashDot},
                                                         {kompsDashDotDot, TStrokeDash::DashDotDot}};
  for (auto [style, dash] : styles) {
    KoxSetPenStyle(FCanvas, style);
    EXPECT_EQ(FCanvas->Stroke()->Dash(), dash);
    EXPECT_EQ(FCanvas->Stroke()->Kind(), TBrushKind::Solid);
  }
  KoxSetPenStyle(FCanvas, static_cast<TKoxPenStyle>(9));  // outside: no change
  EXPECT_EQ(FCanvas->Stroke()->Dash(), TStrokeDash::DashDotDot);
  // Starts from None so that an out-of-range style falling back to solid would show.
  KoxSetBrushStyle(FCanvas, kombsNone);
  KoxSetBrushStyle(FCanvas, static_cast<TKoxBrushStyle>(5));
  EXPECT_EQ(FCanvas->Fill()->Kind(), TBrushKind::None);
  KoxSetBrushStyle(FCanvas, kombsSolid);
  EXPECT_EQ(FCanvas->Fill()->Kind(), TBrushKind::Solid);
}

TEST_F(CoreCanvas, PolygonAndLine) {
  KoxSetBrushColor(FCanvas, 0xFF00FF00);
  // Colour 0 leaves the outline undrawn, so only the fill of the polygon is tested.
  KoxSetPenColor(FCanvas, 0);
  KoxDrawPolygon(FCanvas, {TPoint(10, 10), TPoint(50, 10), TPoint(50, 50), TPoint(10, 50)});
  KoxSetPenColor(FCanvas, 0xFF0000FF);
  KoxSetPenThickness(FCanvas, 2);
  KoxDrawLine(FCanvas, 70, 20, 110, 20);
  EXPECT_EQ(Pixel(30, 30), 0xFF00FF00u);
  EXPECT_EQ(Pixel(60, 30), 0u);
  EXPECT_EQ(Pixel(90, 20), 0xFF0000FFu);
}

TEST_F(CoreCanvas, Bitmaps) {
  TBitmap small(2, 2);
  // Row by row: red and green on top, blue and white below.
  test::SetPixels(small, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF});

  KoxDrawBitmap(FCanvas, 3, 5, &small);
  KoxStretchDraw(FCanvas, KoxRect(20, 20, 60, 60), &small, kombsqLow);
  EXPECT_EQ(Pixel(3, 5), 0xFFFF0000u);
  EXPECT_EQ(Pixel(4, 5), 0xFF00FF00u);
  EXPECT_EQ(Pixel(3, 6), 0xFF0000FFu);
  EXPECT_EQ(Pixel(4, 6), 0xFFFFFFFFu);
  EXPECT_EQ(Pixel(5, 5), 0u);
  // Scaled into the whole rectangle; the quadrants keep their colours.
  EXPECT_EQ(Pixel(22, 22), 0xFFFF0000u);
  // Each source pixel covers 20 x 20 here. The probes sit near the outer corners, away from the
  // middle at 40 where filtering may blend neighbours.
  EXPECT_EQ(Pixel(57, 57), 0xFFFFFFFFu);
  EXPECT_EQ(Pixel(60, 40), 0u);
  EXPECT_EQ(Pixel(19, 40), 0u);
}

TEST_F(CoreCanvas, TextAlignsInItsRectangle) {
  // Whatever font is installed: the ink lies inside the rectangle, starts at
  // its left, and sits at the top or in the middle as asked.
  KoxSetFontName(FCanvas, "Tahoma");
  FCanvas->Font()->SetSize(16);
  KoxSetFontColor(FCanvas, 0xFF00FF00);
  const TRectF r = KoxRect(10, 5, 110, 65);
  KoxDrawText(FCanvas, r, "HHHH", false);
  TRectF top;
  ASSERT_GT(InkCount(&top), 0);
  EXPECT_GE(top.Left, r.Left);
  EXPECT_LT(top.Left, r.Left + 8);
  EXPECT_GE(top.Top, r.Top);
  EXPECT_LT(top.Bottom, r.Top + 30);
  EXPECT_LE(top.Right, r.Right);

  // InkCount has ended the scene, so the bitmap can be wiped before the second drawing; otherwise
  // the top-aligned text would count towards the new bounds.
  FBitmap->Clear(0);
  ASSERT_TRUE(FCanvas->BeginScene());
  FOpen = true;
  KoxDrawText(FCanvas, r, "HHHH", true);
  TRectF mid;
  ASSERT_GT(InkCount(&mid), 0);
  const Single centre = (mid.Top + mid.Bottom) / 2;
  EXPECT_NEAR(centre, (r.Top + r.Bottom) / 2, 6);
  EXPECT_GT(mid.Top, top.Top + 10);
  // Drawn in the fill colour.
  TBitmapData data;
  ASSERT_TRUE(FBitmap->Map(TMapAccess::Read, data));
  int other = 0;
  for (int y = 0; y < data.Height; ++y)
    for (int x = 0; x < data.Width; ++x) {
      const Cardinal p = data.GetPixel(x, y);
      // Glyph edges may be translucent, so the test ignores how strong the alpha is and checks the
      // components: inked pixels must have no red or blue and some green.
      other += (p >> 24) != 0 && ((p & 0xFF00FF) != 0 || KoxGetGValue(p) == 0);
    }
  FBitmap->Unmap(data);
  EXPECT_EQ(other, 0);
}

TEST_F(CoreCanvas, FontAssign) {
  TFont font;
  font.SetFamily("DejaVu Sans");
  font.SetSize(21);
  font.SetStyle({fsBold});
  KoxSetFont(FCanvas, &font, 0xFF123456);
  EXPECT_TRUE(FCanvas->Font()->Equals(font));
  EXPECT_EQ(FCanvas->Fill()->Color(), 0xFF123456u);
  // Setting a charset changes nothing that Equals compares, so the canvas font still matches.
  KoxSetCharset(&font, 204);
  EXPECT_TRUE(FCanvas->Font()->Equals(font));
}

TEST(CoreWindow, WindowRectangleUnderX) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    // xcb_connect returns a connection object even on failure, and that object must be released
    // too.
    xcb_disconnect(c);
    GTEST_SKIP() << "the X display named by DISPLAY cannot be reached";
  }
  // Points into the connection's own setup data: valid until xcb_disconnect and not to be freed.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t mask = XCB_CW_OVERRIDE_REDIRECT;
  const uint32_t values[] = {1};  // placed exactly where asked, no window manager involved
  // Low on the shared screen: the capture suites draw and read in its upper part.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 1400, 830, 100, 80, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
  xcb_map_window(c, window);
  // Round trip: the window exists on the server before another connection asks.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  TRectF r;
  EXPECT_TRUE(KoxGetWindowRect(window, r));
  EXPECT_EQ(r, KoxRect(1400, 830, 1500, 910));

  // An id that was generated but never used to create a window: the query must fail and leave the
  // caller's rectangle as it was.
  const xcb_window_t unused = xcb_generate_id(c);
  TRectF untouched = KoxRect(1, 2, 3, 4);
  EXPECT_FALSE(KoxGetWindowRect(unused, untouched));
  EXPECT_EQ(untouched, KoxRect(1, 2, 3, 4));
  EXPECT_FALSE(KoxGetWindowRect(0, untouched));

  xcb_destroy_window(c, window);
  xcb_disconnect(c);
}

}  // namespace
}  // namespace kelvora
