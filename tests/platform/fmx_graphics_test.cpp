// Bitmaps, canvases and codecs of the UI framework layer, read back pixel by
// pixel under Qt's offscreen platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fmx/Graphics.h"
#include "rtl/Classes.h"
#include "support/app.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

using test::PixelAt;

class FmxGraphics : public testing::Test {
protected:
  void SetUp() override { test::EnsureApplication(); }
};

// Gives the largest difference over the four 8-bit channels, alpha included: 0x80FF0000 against
// 0x7FFF0000 is 1. The channels are turned into int before subtracting, since an unsigned
// difference would wrap below zero.
int ChannelDiff(TAlphaColor a, TAlphaColor b) {
  int m = 0;
  for (int s = 0; s < 32; s += 8) m = std::max(m, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
  return m;
}

// Runs Draw inside a scene on a fresh transparent bitmap.
template <class F>
void Paint(TBitmap& b, F Draw) {
  TCanvas* c = b.Canvas();
  // A failed assertion leaves this helper and not the calling test, which then goes on to read a
  // bitmap that nothing was drawn on.
  ASSERT_TRUE(c->BeginScene());
  Draw(c);
  c->EndScene();
}

TEST_F(FmxGraphics, FillRectCoversExactlyItsPixels) {
  TBitmap b(40, 40);
  Paint(b, [](TCanvas* c) {
    c->Fill()->SetColor(0xFF102030);
    c->FillRect(RectF(10, 10, 30, 20), 0, 0, AllCorners, 1);
  });
  // Right and bottom edges are exclusive: the rectangle from (10, 10) to (30, 20) fills columns 10
  // to 29 and rows 10 to 19. The checks take its first and last pixel and the neighbours just
  // outside.
  EXPECT_EQ(PixelAt(b, 10, 10), 0xFF102030u);
  EXPECT_EQ(PixelAt(b, 29, 19), 0xFF102030u);
  EXPECT_EQ(PixelAt(b, 30, 19), 0u);
  EXPECT_EQ(PixelAt(b, 29, 20), 0u);
  EXPECT_EQ(PixelAt(b, 9, 10), 0u);
}

TEST_F(FmxGraphics, OpacityMultipliesTheColourAlpha) {
  struct Case {
    TAlphaColor Color;
    Single Opacity;
    TAlphaColor Expected;
  } cases[] = {
      {0xFFFF0000, 1, 0xFFFF0000},
      {0x80FF0000, 1, 0x80FF0000},
      {0xFFFF0000, 128.0f / 255, 0x80FF0000},
      {0xFF00FF00, 100, 0xFF00FF00},  // above 1 counts as 1
      {0xFF0000FF, 0, 0},
  };
  // A fresh bitmap for each case, because a half-transparent fill would otherwise blend with the
  // one before it.
  for (const Case& k : cases) {
    TBitmap b(8, 8);
    Paint(b, [&](TCanvas* c) {
      c->Fill()->SetColor(k.Color);
      c->FillRect(RectF(0, 0, 8, 8), k.Opacity);
    });
    // One step of difference is allowed for rounding. With opacity 128/255 the full alpha of 255
    // becomes 128, which is 0x80.
    EXPECT_LE(ChannelDiff(PixelAt(b, 4, 4), k.Expected), 1) << std::hex << k.Color << " at " << k.Opacity;
  }
}

TEST_F(FmxGraphics, BrushKindNoneDrawsNothing) {
  TBitmap b(20, 20);
  Paint(b, [](TCanvas* c) {
    c->Fill()->SetColor(TAlphaColors::Red);
    c->Fill()->SetKind(TBrushKind::None);
    c->Stroke()->SetKind(TBrushKind::None);
    c->FillRect(RectF(0, 0, 20, 20), 1);
    c->FillEllipse(RectF(0, 0, 20, 20), 1);
    c->DrawRect(RectF(2, 2, 18, 18), 1);
    c->DrawLine(PointF(0, 10), PointF(20, 10), 1);
  });
  // Looks at the whole bitmap, since the four shapes touch different places, and stops at the
  // first coloured pixel instead of reporting up to 400 of them.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(PixelAt(b, x, y), 0u) << x << "," << y;
}

TEST_F(FmxGraphics, EllipseFillsInsideAndLeavesCorners) {
  TBitmap b(40, 40);
  Paint(b, [](TCanvas* c) {
    c->Fill()->SetColor(TAlphaColors::Blue);
    c->FillEllipse(RectF(0, 0, 40, 40), 1);
  });
  EXPECT_EQ(PixelAt(b, 20, 20), TAlphaColors::Blue);
  // The circle has radius 20 around (20, 20). This pixel's centre is about 17.5 away and so
  // inside, while those of (2, 2) and (37, 37) are about 24.7 away and so outside.
  EXPECT_EQ(PixelAt(b, 20, 2), TAlphaColors::Blue);
  EXPECT_EQ(PixelAt(b, 2, 2), 0u);
  EXPECT_EQ(PixelAt(b, 37, 37), 0u);
}

TEST_F(FmxGraphics, StrokesFollowThicknessAndOutlineOnly) {
  TBitmap b(40, 40);
  Paint(b, [](TCanvas* c) {
    c->Stroke()->SetColor(TAlphaColors::Lime);
    // A stroke lies half on each side of its line, so thickness 2 around y = 10 reaches from 9 to
    // 11 and fills whole pixel rows without blended edges.
    c->Stroke()->SetThickness(2);
    c->DrawLine(PointF(0, 10), PointF(40, 10), 1);  // covers rows 9 and 10
    c->DrawRect(RectF(20, 20, 36, 36), 1);          // edges cover 19..20 and 35..36
  });
  EXPECT_EQ(PixelAt(b, 20, 9), TAlphaColors::Lime);
  EXPECT_EQ(PixelAt(b, 20, 10), TAlphaColors::Lime);
  EXPECT_EQ(PixelAt(b, 20, 12), 0u);
  EXPECT_EQ(PixelAt(b, 28, 20), TAlphaColors::Lime);
  EXPECT_EQ(PixelAt(b, 35, 28), TAlphaColors::Lime);
  EXPECT_EQ(PixelAt(b, 28, 28), 0u);  // inside the outline
}

TEST_F(FmxGraphics, PolygonFillsItsArea) {
  TBitmap b(40, 40);
  Paint(b, [](TCanvas* c) {
    c->Fill()->SetColor(TAlphaColors::Yellow);
    c->FillPolygon({PointF(0, 0), PointF(40, 0), PointF(0, 40)}, 1);
  });
  // The slanted side runs along x + y = 40: (5, 5) adds up to 10 and is inside, (35, 35) adds up
  // to 70 and is outside.
  EXPECT_EQ(PixelAt(b, 5, 5), TAlphaColors::Yellow);
  EXPECT_EQ(PixelAt(b, 35, 35), 0u);
}

TEST_F(FmxGraphics, ClippingLimitsDrawingUntilRestored) {
  TBitmap b(40, 40);
  Paint(b, [](TCanvas* c) {
    c->Fill()->SetColor(TAlphaColors::Red);
    // Saved after red is set and before any clipping, so the restore has to bring back both the
    // red brush and the unclipped area.
    TCanvasSaveState* s = c->SaveState();
    c->IntersectClipRect(RectF(0, 0, 20, 40));
    // Clips add up by intersection: 20x40 with 40x20 leaves the 20x20 corner. The blue fill must
    // miss (30, 10), which only this clip allows, and (10, 30), which only the first one allows.
    c->IntersectClipRect(RectF(0, 0, 40, 20));
    c->Fill()->SetColor(TAlphaColors::Blue);
    c->FillRect(RectF(0, 0, 40, 40), 1);
    c->RestoreState(s);
    // The fill colour came back with the state, and the clip is gone.
    c->FillRect(RectF(30, 30, 40, 40), 1);
  });
  EXPECT_EQ(PixelAt(b, 10, 10), TAlphaColors::Blue);
  EXPECT_EQ(PixelAt(b, 30, 10), 0u);
  EXPECT_EQ(PixelAt(b, 10, 30), 0u);
  EXPECT_EQ(PixelAt(b, 35, 35), TAlphaColors::Red);
}

TEST_F(FmxGraphics, ExcludeClipRectLeavesAHole) {
  TBitmap b(30, 30);
  Paint(b, [](TCanvas* c) {
    // Nothing has limited the clip yet, so the hole is cut out of the whole bitmap.
    c->ExcludeClipRect(RectF(10, 10, 20, 20));
    c->Fill()->SetColor(TAlphaColors::White);
    c->FillRect(RectF(0, 0, 30, 30), 1);
  });
  EXPECT_EQ(PixelAt(b, 5, 5), TAlphaColors::White);
  EXPECT_EQ(PixelAt(b, 15, 15), 0u);
}

TEST_F(FmxGraphics, DrawBitmapScalesSourceRectangle) {
  TBitmap src(2, 2);
  test::SetPixels(src, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF});
  for (bool highSpeed : {true, false}) {
    TBitmap b(40, 40);
    // Each source pixel grows to a 20x20 block. The samples at 5 and 35 lie well away from the
    // seam at 20, where smoothing would mix neighbouring colours.
    Paint(b, [&](TCanvas* c) { c->DrawBitmap(&src, RectF(0, 0, 2, 2), RectF(0, 0, 40, 40), 1, highSpeed); });
    // The fast path has to copy the colours exactly; the smooth one may be off by two steps from
    // interpolation.
    const int tol = highSpeed ? 0 : 2;
    EXPECT_LE(ChannelDiff(PixelAt(b, 5, 5), 0xFFFF0000), tol) << highSpeed;
    EXPECT_LE(ChannelDiff(PixelAt(b, 35, 5), 0xFF00FF00), tol) << highSpeed;
    EXPECT_LE(ChannelDiff(PixelAt(b, 5, 35), 0xFF0000FF), tol) << highSpeed;
    EXPECT_LE(ChannelDiff(PixelAt(b, 35, 35), 0xFFFFFFFF), tol) << highSpeed;
  }
  // A source part, unscaled, at an offset, at half opacity.
  TBitmap b(10, 10);
  // The source rectangle selects the white pixel alone. Half of 255 is 127.5, so the expected
  // alpha of 0x80 is checked with a tolerance of one.
  Paint(b, [&](TCanvas* c) { c->DrawBitmap(&src, RectF(1, 1, 2, 2), RectF(4, 4, 5, 5), 0.5f, true); });
  EXPECT_LE(ChannelDiff(PixelAt(b, 4, 4), 0x80FFFFFF), 1);
  EXPECT_EQ(PixelAt(b, 5, 5), 0u);
}

TEST_F(FmxGraphics, ClearSetsEveryPixelExactly) {
  TBitmap b(10, 10);
  Paint(b, [](TCanvas* c) {
    // Clips down to one pixel so that the check at (9, 9) shows Clear reaching past the clip.
    c->IntersectClipRect(RectF(0, 0, 1, 1));
    c->Clear(0x40112233);
    // Drawing a transparent colour would leave the pixel as it was, so the 0 found there shows
    // that ClearRect replaces pixels and does not blend.
    c->ClearRect(RectF(0, 0, 1, 1), 0);
  });
  EXPECT_EQ(PixelAt(b, 9, 9), 0x40112233u);
  EXPECT_EQ(PixelAt(b, 0, 0), 0u);
  b.Clear(0x01020304);
  // With alpha 1, premultiplied storage would round these small colour values away. Getting them
  // back shows that the bitmap keeps straight alpha.
  EXPECT_EQ(PixelAt(b, 5, 5), 0x01020304u);
}

TEST_F(FmxGraphics, DrawingNeedsAScene) {
  TBitmap b(10, 10);
  b.Canvas()->Fill()->SetColor(TAlphaColors::Red);
  // No scene is open, so this must leave the bitmap untouched and must not fail either.
  b.Canvas()->FillRect(RectF(0, 0, 10, 10), 1);
  EXPECT_EQ(PixelAt(b, 5, 5), 0u);
  TBitmap empty;
  EXPECT_FALSE(empty.Canvas()->BeginScene());
  // Scenes nest; the size cannot change while one is open.
  ASSERT_TRUE(b.Canvas()->BeginScene());
  ASSERT_TRUE(b.Canvas()->BeginScene());
  b.Canvas()->EndScene();
  // Two scenes were begun and one ended, so one is still open and the size is locked until the
  // second EndScene.
  EXPECT_THROW(b.SetSize(20, 20), Exception);
  b.Canvas()->EndScene();
  EXPECT_EQ(b.Canvas()->BeginSceneCount(), 0);
  b.SetSize(20, 20);
  EXPECT_EQ(b.Width(), 20);
}

TEST_F(FmxGraphics, TextOnTransparentBitmapKeepsStraightAlpha) {
  // Anti-aliased glyph edges are partly transparent: with straight alpha a
  // pure green text keeps full green there, whatever the coverage.
  TBitmap b(120, 40);
  Paint(b, [](TCanvas* c) {
    c->Fill()->SetColor(0xFF00FF00);
    c->Font()->SetSize(24);
    c->FillText(RectF(0, 0, 120, 40), "Wgk", false, 1, {}, TTextAlign::Leading, TTextAlign::Center);
  });
  int edges = 0;
  TBitmapData d;
  ASSERT_TRUE(b.Map(TMapAccess::Read, d));
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 120; ++x) {
      const TAlphaColor px = d.GetPixel(x, y);
      const uint32_t a = px >> 24;
      // A fully transparent pixel has no visible colour, so its colour bits are not checked.
      if (a == 0) continue;
      // Counted so that the test cannot pass without having met a partly covered pixel, the case
      // it is about.
      if (a < 255) ++edges;
      EXPECT_EQ(px & 0x00FFFFFFu, 0x0000FF00u) << "at " << x << "," << y;
    }
  b.Unmap(d);
  EXPECT_GT(edges, 0) << "no anti-aliased edge drawn";
}

TEST_F(FmxGraphics, TextIsDrawnInTheFillColourWhereAligned) {
  // Columns and rows of the dark pixels of text drawn in a 200x40 box.
  auto inkBox = [](TTextAlign h) {
    TBitmap b(200, 40);
    b.Clear(TAlphaColors::White);
    Paint(b, [&](TCanvas* c) {
      c->Fill()->SetColor(TAlphaColors::Black);
      c->Font()->SetSize(16);
      c->FillText(RectF(0, 0, 200, 40), "Kelvora", false, 1, {}, h, TTextAlign::Center);
    });
    // Starts inside out, with left and top above any coordinate and right and bottom below, so the
    // first dark pixel sets all four sides. Without any ink Right stays below Left, which the
    // assertion after the three calls detects.
    TRect ink(1000, 1000, -1, -1);
    TBitmapData d;
    b.Map(TMapAccess::Read, d);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 200; ++x)
        if (GreenOf(d.GetPixel(x, y)) < 128) {
          ink.Left = std::min(ink.Left, x);
          ink.Right = std::max(ink.Right, x);
          ink.Top = std::min(ink.Top, y);
          ink.Bottom = std::max(ink.Bottom, y);
        }
    b.Unmap(d);
    return ink;
  };
  const TRect leading = inkBox(TTextAlign::Leading);
  const TRect center = inkBox(TTextAlign::Center);
  const TRect trailing = inkBox(TTextAlign::Trailing);
  ASSERT_GT(leading.Right, leading.Left) << "no text drawn";
  EXPECT_LT(leading.Left, 5);
  EXPECT_GT(trailing.Right, 194);
  // The middle of the ink is compared with the middle of the 200-pixel box. The tolerance leaves
  // room for the blank space that a font keeps around its glyphs.
  EXPECT_NEAR((center.Left + center.Right) / 2.0, 100, 4);
  // Vertically centred in the 40-pixel box.
  EXPECT_NEAR((leading.Top + leading.Bottom) / 2.0, 20, 5);
}

TEST_F(FmxGraphics, TextLayoutMeasuresAndRenders) {
  TBitmap b(100, 50);
  auto layout = TTextLayoutManager::TextLayoutByCanvas(b.Canvas());
  layout->BeginUpdate();
  layout->SetTopLeft(PointF(10, 10));
  layout->SetMaxSize(TSizeF(80, 30));
  layout->SetText("Wg");
  layout->Font()->SetSize(14);
  layout->SetColor(TAlphaColors::Red);
  layout->SetHorizontalAlign(TTextAlign::Leading);
  layout->SetVerticalAlign(TTextAlign::Leading);
  layout->EndUpdate();
  // Read after EndUpdate, when all settings are in place. With leading alignment both ways, the
  // measured box has to start at the top left point (10, 10).
  const TRectF r = layout->TextRect();
  EXPECT_NEAR(r.Left, 10, 0.5);
  EXPECT_NEAR(r.Top, 10, 0.5);
  EXPECT_GT(r.Width(), 10);
  EXPECT_GT(r.Height(), 10);
  Paint(b, [&](TCanvas* c) { layout->RenderLayout(c); });
  int red = 0;
  TBitmapData d;
  b.Map(TMapAccess::Read, d);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) {
      const TAlphaColor p = d.GetPixel(x, y);
      // Keeps to almost fully covered pixels, leaving out the empty background and the soft glyph
      // edges.
      if (AlphaOf(p) > 200) {
        ++red;
        EXPECT_TRUE(r.Contains(PointF(x, y)) || x >= r.Left - 1) << x << "," << y;
        EXPECT_EQ(GreenOf(p), 0);
      }
    }
  b.Unmap(d);
  // Without this the loop would also pass on a bitmap with no text at all.
  EXPECT_GT(red, 10);
}

TEST_F(FmxGraphics, MissingWindowsFontFallsBackToAnInstalledFamily) {
  // A substitute family is looked up when a font is needed, and the result must be stable:
  // resolving it again returns the same name. The Font property still reports the name that was
  // asked for.
  const std::string family = KoxResolveFontFamily("Tahoma");
  EXPECT_FALSE(family.empty());
  EXPECT_EQ(KoxResolveFontFamily(family), family);  // installed: kept
  TBitmap b(10, 10);
  EXPECT_EQ(b.Canvas()->Font()->Family(), "Tahoma");  // the property keeps what was set
  EXPECT_GT(b.Canvas()->TextWidth("Kelvora"), 10);
}

TEST_F(FmxGraphics, MapRoundTripIsExactIncludingAlpha) {
  TBitmap b(7, 5);  // an odd width: rows still hold exactly the pixels
  TBitmapData d;
  ASSERT_TRUE(b.Map(TMapAccess::Write, d));
  EXPECT_EQ(d.Width, 7);
  EXPECT_EQ(d.Height, 5);
  // 7 pixels of 4 bytes take 28. A row may be longer than that, so code has to step by Pitch and
  // not by the width.
  EXPECT_GE(d.Pitch, 28);
  EXPECT_EQ(d.PixelFormat, TPixelFormat::BGRA);
  // The multiplication repeats a small value in all four bytes, and the xor then changes the alpha
  // byte by x. Pixel (1, 0) is 0x25252525 ^ 0x01000000 = 0x24252525. Its colour channels exceed
  // its alpha, which premultiplied storage could not represent.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      d.SetPixel(x, y, uint32_t(x * 37 + y * 91) * 0x01010101u ^ (uint32_t(x) << 24));
  b.Unmap(d);
  // Bytes in memory are B, G, R, A.
  ASSERT_TRUE(b.Map(TMapAccess::Read, d));
  const auto* row = static_cast<const uint8_t*>(d.GetScanline(1));
  const uint32_t p = d.GetPixel(0, 1);
  EXPECT_EQ(row[0], BlueOf(p));
  EXPECT_EQ(row[3], AlphaOf(p));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      EXPECT_EQ(d.GetPixel(x, y), uint32_t(x * 37 + y * 91) * 0x01010101u ^ (uint32_t(x) << 24));
  b.Unmap(d);
}

TEST_F(FmxGraphics, AssignSharesUntilWrittenAndSurfaceRoundTrips) {
  TBitmap a(4, 4);
  a.Clear(0x11223344);
  TBitmap b;
  b.Assign(&a);
  TBitmapData d;
  // Mapping for writing has to give b its own pixels first; otherwise the SetPixel below would
  // change a as well.
  ASSERT_TRUE(b.Map(TMapAccess::Write, d));
  d.SetPixel(0, 0, 0xAABBCCDD);
  b.Unmap(d);
  EXPECT_EQ(PixelAt(a, 0, 0), 0x11223344u);
  EXPECT_EQ(PixelAt(b, 0, 0), 0xAABBCCDDu);

  TBitmapSurface s;
  s.Assign(&b);
  EXPECT_EQ(s.GetPixel(0, 0), 0xAABBCCDDu);
  TBitmap c;
  c.Assign(&s);
  EXPECT_EQ(PixelAt(c, 0, 0), 0xAABBCCDDu);
  // A pixel that was not written after the Assign, so the surface and c must have received the
  // whole picture and not just the changed pixel.
  EXPECT_EQ(PixelAt(c, 3, 3), 0x11223344u);

  TBitmapSurface rgb;
  rgb.SetSize(1, 1, TPixelFormat::RGB);
  rgb.Bits()[0] = 1, rgb.Bits()[1] = 2, rgb.Bits()[2] = 3;
  c.Assign(&rgb);
  // The RGB surface holds its bytes in the order R, G, B and has no alpha, so 1, 2, 3 becomes an
  // opaque 0xFF010203.
  EXPECT_EQ(PixelAt(c, 0, 0), 0xFF010203u);

  c.Assign(nullptr);
  EXPECT_TRUE(c.IsEmpty());
}

TEST_F(FmxGraphics, CopyFromBitmapClipsToBothBitmaps) {
  TBitmap src(4, 4), dst(4, 4);
  src.Clear(0xFF0000FF);
  dst.CopyFromBitmap(&src, Rect(-2, -2, 2, 2), 3, 3);  // only src (0,0)-(1,1) lands on dst (3,3)
  // Clipping the source moves the target by the same amount. Source pixel (0, 0) lies 2 to the
  // right of the rectangle's left edge, so it would land on 3 + 2 = 5, outside the 4-pixel target,
  // and nothing is copied.
  EXPECT_EQ(PixelAt(dst, 3, 3), 0u);
  dst.CopyFromBitmap(&src, Rect(0, 0, 4, 4), 3, 3);
  // Here the rectangle starts at the source's own corner, so exactly source pixel (0, 0) lands on
  // (3, 3) and the rest falls off the target.
  EXPECT_EQ(PixelAt(dst, 3, 3), 0xFF0000FFu);
  EXPECT_EQ(PixelAt(dst, 2, 2), 0u);
  // The mirrored case: only source pixel (3, 3) has a place in the target, at 3 - 3 = 0.
  dst.CopyFromBitmap(&src, Rect(0, 0, 4, 4), -3, -3);
  EXPECT_EQ(PixelAt(dst, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(PixelAt(dst, 1, 1), 0u);
}

// Red grows with x and green with y, so a flipped, shifted or swapped picture differs from the
// original. Alpha is x * 8, which reaches 248 at a width of 32; a wider image with alpha would
// wrap around in the byte.
std::unique_ptr<TBitmap> MakeTestImage(int w, int h, bool withAlpha) {
  auto bp = std::make_unique<TBitmap>(w, h);
  TBitmap& b = *bp;
  TBitmapData d;
  b.Map(TMapAccess::Write, d);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      d.SetPixel(x, y,
                 MakeColor(Byte(x * 255 / w), Byte(y * 255 / h), Byte(128), withAlpha ? Byte(x * 8) : 0xFF));
  b.Unmap(d);
  return bp;
}

// Walks over the size of a, so b must be at least as large; the codec test checks the loaded size
// before it calls this.
int MaxDiff(TBitmap& a, TBitmap& b) {
  int m = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) m = std::max(m, ChannelDiff(PixelAt(a, x, y), PixelAt(b, x, y)));
  return m;
}

TEST_F(FmxGraphics, CodecRoundTrips) {
  struct Case {
    const char* Ext;
    bool Alpha;
    // Largest allowed channel difference: 0 for the lossless formats, 12 for JPEG. The extensions
    // come with and without a dot, and both forms must be accepted.
    int Tolerance;
  } cases[] = {{"png", true, 0}, {".bmp", false, 0}, {"jpg", false, 12}};
  for (const Case& k : cases) {
    auto imgp = MakeTestImage(32, 24, k.Alpha);
    TBitmap& img = *imgp;
    TBitmapCodecSaveParams q{95};
    // Through a stream at a non-zero position: the loader reads from there.
    TMemoryStream ms;
    ms.WriteBuffer("junk", 4);
    img.SaveToStream(&ms, k.Ext, &q);
    // Moves back to the first byte after the four junk bytes; a loader that rewound the stream to
    // 0 would read the junk and fail.
    ms.SetPosition(4);
    TBitmap back;
    back.LoadFromStream(&ms);
    ASSERT_EQ(back.Width(), 32) << k.Ext;
    ASSERT_EQ(back.Height(), 24) << k.Ext;
    EXPECT_LE(MaxDiff(img, back), k.Tolerance) << k.Ext;
    // And through a file named with the extension.
    const auto path =
        std::filesystem::temp_directory_path() /
        ("kelvora-fmx-" + std::to_string(getpid()) + "." + std::string(k.Ext).substr(k.Ext[0] == '.'));
    // No format is passed here, so it has to follow from the file's extension. The process id in
    // the name keeps test runs in parallel from sharing a file.
    img.SaveToFile(path.string(), &q);
    TBitmap fromFile;
    fromFile.LoadFromFile(path.string());
    EXPECT_LE(MaxDiff(img, fromFile), k.Tolerance) << k.Ext;
    std::filesystem::remove(path);
  }
}

TEST_F(FmxGraphics, JpegQualityChangesSize) {
  auto imgp = MakeTestImage(64, 64, false);
  TBitmap& img = *imgp;
  std::vector<uint8_t> low, high;
  TBitmapCodecSaveParams q10{10}, q95{95};
  ASSERT_TRUE(img.SaveToMemory(low, "jpeg", &q10));
  ASSERT_TRUE(img.SaveToMemory(high, "jpeg", &q95));
  EXPECT_LT(low.size(), high.size());
  // A JPEG stream opens with the two marker bytes FF D8, so this confirms that the extension
  // "jpeg" chose the encoder.
  EXPECT_EQ(high[0], 0xFF);
  EXPECT_EQ(high[1], 0xD8);
}

TEST_F(FmxGraphics, BadImagesFailCleanly) {
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  TBitmap b(3, 3);
  // Loading from memory reports failure through its result, while the stream and file calls below
  // throw. In either case the bitmap must keep what it had.
  EXPECT_FALSE(b.LoadFromMemory(junk, sizeof junk));
  EXPECT_EQ(b.Width(), 3);  // unchanged
  TBytesStream s(std::vector<uint8_t>(junk, junk + sizeof junk));
  EXPECT_THROW(b.LoadFromStream(&s), EBitmapLoadingFailed);
  EXPECT_THROW(b.LoadFromFile("/nonexistent/kelvora.png"), EBitmapLoadingFailed);
  EXPECT_THROW(b.SaveToFile("/tmp/kelvora-fmx.unknownext"), EBitmapSavingFailed);

  // A PNG cut short, and one whose header claims a huge size.
  auto imgp = MakeTestImage(16, 16, true);
  TBitmap& img = *imgp;
  std::vector<uint8_t> png;
  ASSERT_TRUE(img.SaveToMemory(png, "png"));
  // The PNG signature and header chunk take 33 bytes, so 40 bytes hold a readable size but no
  // complete picture data.
  EXPECT_FALSE(b.LoadFromMemory(png.data(), 40));
  std::vector<uint8_t> huge = png;
  // IHDR width and height are big-endian at bytes 16..23; the CRC no longer
  // matches, which the decoder must also survive.
  huge[16] = 0x00, huge[17] = 0x01, huge[18] = 0x00, huge[19] = 0x00;
  // Together with the line above this declares 0x00010000, or 65536, pixels in both directions.
  huge[20] = 0x00, huge[21] = 0x01, huge[22] = 0x00, huge[23] = 0x00;
  EXPECT_FALSE(b.LoadFromMemory(huge.data(), huge.size()));
  TBitmapSurface surf;
  EXPECT_FALSE(TBitmapCodecManager::LoadFromMemory(huge.data(), huge.size(), &surf));
  EXPECT_THROW(b.SetSize(100000, 10), EBitmapSizeTooBig);
}

TEST_F(FmxGraphics, CodecManagerDecodesIntoSurfaces) {
  auto imgp = MakeTestImage(8, 6, true);
  TBitmap& img = *imgp;
  std::vector<uint8_t> png;
  ASSERT_TRUE(img.SaveToMemory(png, ".png"));
  TBitmapSurface s;
  ASSERT_TRUE(TBitmapCodecManager::LoadFromMemory(png.data(), png.size(), &s));
  EXPECT_EQ(s.Width(), 8);
  EXPECT_EQ(s.PixelFormat(), TPixelFormat::BGRA);
  EXPECT_EQ(s.GetPixel(5, 3), PixelAt(img, 5, 3));
  // MaxSizeLimit scales a larger image down to fit.
  ASSERT_TRUE(TBitmapCodecManager::LoadFromMemory(png.data(), png.size(), &s, 4));
  // The 8x6 image has to fit within 4, so both sides are halved to 4x3 and the proportions are
  // kept.
  EXPECT_EQ(s.Width(), 4);
  EXPECT_EQ(s.Height(), 3);
  TMemoryStream ms;
  ASSERT_TRUE(TBitmapCodecManager::SaveToStream(&ms, &s, "bmp"));
  EXPECT_EQ(static_cast<const char*>(ms.Memory())[0], 'B');
  // The lookup has to ignore both the leading dot and the case of the letters.
  EXPECT_TRUE(TBitmapCodecManager::IsCodecClassRegistered(".JPG"));
  EXPECT_FALSE(TBitmapCodecManager::IsCodecClassRegistered("nope"));
}

TEST_F(FmxGraphics, BitmapsPaintOffTheMainThread) {
  // Both start at a value that differs from the expected one, so the checks fail if the worker
  // returns early without drawing.
  TAlphaColor centre = 0, corner = 1;
  std::thread worker([&] {
    TBitmap b(30, 30);
    TCanvas* c = b.Canvas();
    if (!c->BeginScene()) return;
    c->Fill()->SetColor(TAlphaColors::Cyan);
    c->FillEllipse(RectF(0, 0, 30, 30), 1);
    c->EndScene();
    centre = PixelAt(b, 15, 15);
    corner = PixelAt(b, 1, 1);
  });
  worker.join();
  EXPECT_EQ(centre, TAlphaColors::Cyan);
  EXPECT_EQ(corner, 0u);
}

TEST(FmxTypes, RectangleSetOperations) {
  TRectF r;
  EXPECT_TRUE(IntersectRectF(r, RectF(0, 0, 10, 10), RectF(5, 5, 20, 20)));
  EXPECT_EQ(r, RectF(5, 5, 10, 10));
  EXPECT_FALSE(IntersectRectF(r, RectF(0, 0, 10, 10), RectF(10, 0, 20, 10)));  // an edge is no area
  // A failed intersection also empties the result, so the rectangle from the call before does not
  // survive in it.
  EXPECT_EQ(r, TRectF());
  EXPECT_TRUE(UnionRectF(r, RectF(0, 0, 10, 10), RectF(5, -5, 20, 8)));
  EXPECT_EQ(r, RectF(0, -5, 20, 10));
  // An empty rectangle is left out of the union; counting its point at (0, 0) would stretch the
  // result to that corner.
  EXPECT_TRUE(UnionRectF(r, TRectF(), RectF(1, 2, 3, 4)));
  EXPECT_EQ(r, RectF(1, 2, 3, 4));
  EXPECT_FALSE(UnionRectF(r, TRectF(), TRectF()));

  TRectF a = RectF(0, 0, 10, 10);
  EXPECT_TRUE(a.IntersectsWith(RectF(9, 9, 12, 12)));
  EXPECT_FALSE(a.IntersectsWith(RectF(10, 0, 12, 10)));
  a.Offset(5, -5);
  EXPECT_EQ(a, RectF(5, -5, 15, 5));
  a.Inflate(1, 2);
  // Inflate moves both sides outwards: 5 - 1 and 15 + 1 across, -5 - 2 and 5 + 2 down. The size of
  // 10x10 therefore grows by twice the amounts, to 12x14.
  EXPECT_EQ(a, RectF(4, -7, 16, 7));
  EXPECT_EQ(a.Width(), 12);
  EXPECT_EQ(a.Height(), 14);
  // Halves go to the even neighbour: 0.5 becomes 0, while 1.5 and 2.5 both become 2. 3.49 is
  // simply nearer to 3.
  EXPECT_EQ(RectF(0.5f, 1.5f, 2.5f, 3.49f).Round(), Rect(0, 2, 2, 3));
}

// A BMP with a 12-byte (core) or 40-byte header declaring W x H (a negative H
// is top-down) at Bpp bits, followed by PixelBytes bytes of pixel data.
std::vector<uint8_t> BmpBytes(int HeaderSize, int32_t W, int32_t H, int Bpp, size_t PixelBytes,
                              uint8_t Fill = 0x40) {
  std::vector<uint8_t> b;
  // Writes the low n bytes of v with the lowest first, as BMP fields are stored. A negative height
  // passes through as its two's complement bits.
  auto put = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  const uint32_t offset = 14 + uint32_t(HeaderSize);
  b.push_back('B'), b.push_back('M');
  // The file size and the image size are computed from the bytes really present, so the declared
  // dimensions are the only thing that can disagree with the data.
  put(uint32_t(offset + PixelBytes), 4);
  put(0, 4);
  put(offset, 4);
  put(uint32_t(HeaderSize), 4);
  if (HeaderSize == 12) {
    // The core header has 16-bit fields for width and height, so put keeps just two bytes of each:
    // -9420 is stored as 65536 - 9420 = 56116.
    put(uint32_t(W), 2), put(uint32_t(H), 2), put(1, 2), put(uint32_t(Bpp), 2);
  } else {
    put(uint32_t(W), 4), put(uint32_t(H), 4), put(1, 2), put(uint32_t(Bpp), 2);
    put(0, 4), put(uint32_t(PixelBytes), 4), put(2835, 4), put(2835, 4), put(0, 4), put(0, 4);
  }
  b.insert(b.end(), PixelBytes, Fill);
  return b;
}

// A BMP's header may declare far more pixels than its bytes hold; the decoder
// would allocate the whole picture and fill what is missing. Such files are
// refused before decoding, top-down ones (negative height) included.
TEST_F(FmxGraphics, BmpDeclaringMorePixelsThanItHoldsIsRefused) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  // In the last case a row of 100 pixels takes 300 bytes, already a multiple of 4, so there is no
  // padding and 49 of the 50 declared rows are present.
  const Case cases[] = {
      // 33 bytes for 13311 x 9420 top-down: the input that cost 1.5 GB and seconds.
      {"core header, top-down", BmpBytes(12, 13311, -9420, 24, 7)},
      {"core header, bottom-up", BmpBytes(12, 13311, 9420, 24, 7)},
      {"info header, top-down", BmpBytes(40, 4000, -3000, 32, 100)},
      {"info header, one row short", BmpBytes(40, 100, 50, 24, 300 * 49)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBitmapSurface surface;
    // The same bytes go through memory, stream and bitmap loading, since the size check has to
    // hold whichever way a file comes in.
    EXPECT_FALSE(TBitmapCodecManager::LoadFromMemory(c.Bytes.data(), c.Bytes.size(), &surface));
    TBytesStream stream(c.Bytes);
    EXPECT_FALSE(TBitmapCodecManager::LoadFromStream(&stream, &surface));
    TBitmap b(2, 2);
    EXPECT_FALSE(b.LoadFromMemory(c.Bytes.data(), c.Bytes.size()));
    EXPECT_EQ(b.Width(), 2);
  }
}

TEST_F(FmxGraphics, BmpHoldingAllItsRowsLoads) {
  // Top-down and bottom-up; the last row may lack its padding.
  struct Case {
    int HeaderSize;
    int32_t H;
    size_t PixelBytes;
  };
  // Three 24-bit pixels take 9 bytes, padded to 12, so three full rows are 36. The last case has
  // 12 * 2 + 9 = 33 bytes, with only the final padding left out.
  for (const Case c :
       {Case{40, -3, 12 * 3}, Case{40, 3, 12 * 3}, Case{12, -3, 12 * 3}, Case{40, 3, 12 * 2 + 9}}) {
    SCOPED_TRACE(testing::Message() << c.HeaderSize << " " << c.H << " " << c.PixelBytes);
    const auto bytes = BmpBytes(c.HeaderSize, 3, c.H, 24, c.PixelBytes);
    TBitmapSurface surface;
    ASSERT_TRUE(TBitmapCodecManager::LoadFromMemory(bytes.data(), bytes.size(), &surface));
    EXPECT_EQ(surface.Width(), 3);
    EXPECT_EQ(surface.Height(), 3);
    // The filler byte 0x40 lands in all three colour channels, and a 24-bit image has no alpha, so
    // the pixel comes out opaque.
    EXPECT_EQ(surface.GetPixel(2, 2), 0xFF404040u);
  }
}

}  // namespace
}  // namespace kelvora
