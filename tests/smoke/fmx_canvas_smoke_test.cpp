// The Qt 5 package (Kelvorapack): a bitmap painted through the canvas reads
// back the expected pixels, text renders, and the PNG codec round-trips.
#include <gtest/gtest.h>

#include <vector>

#include "fmx/Graphics.h"
#include "support/app.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

using test::PixelAt;

TEST(FmxQt5Smoke, CanvasReadsBackAndPngRoundTrips) {
  test::EnsureApplication();
  TBitmap b(60, 40);
  b.Clear(TAlphaColors::White);
  TCanvas* c = b.Canvas();
  ASSERT_TRUE(c->BeginScene());
  c->Fill()->SetColor(0x80FF0000);
  c->FillRect(RectF(0, 0, 20, 20), 1);
  c->Fill()->SetColor(TAlphaColors::Blue);
  c->FillEllipse(RectF(20, 0, 40, 20), 1);
  c->Fill()->SetColor(TAlphaColors::Black);
  c->FillText(RectF(0, 20, 60, 40), "Kelvora", false, 1, {}, TTextAlign::Center);
  c->EndScene();

  // Half-transparent red over white.
  const TAlphaColor blended = PixelAt(b, 10, 10);
  EXPECT_EQ(AlphaOf(blended), 0xFF);
  EXPECT_EQ(RedOf(blended), 0xFF);
  EXPECT_NEAR(GreenOf(blended), 127, 2);
  EXPECT_EQ(PixelAt(b, 30, 10), TAlphaColors::Blue);
  EXPECT_EQ(PixelAt(b, 21, 1), TAlphaColors::White);
  int ink = 0;
  for (int y = 20; y < 40; ++y)
    for (int x = 0; x < 60; ++x) ink += GreenOf(PixelAt(b, x, y)) < 128;
  EXPECT_GT(ink, 10);

  std::vector<uint8_t> png;
  ASSERT_TRUE(b.SaveToMemory(png, "png"));
  TBitmap back;
  ASSERT_TRUE(back.LoadFromMemory(png.data(), png.size()));
  EXPECT_EQ(PixelAt(back, 10, 10), blended);
  EXPECT_EQ(PixelAt(back, 30, 10), TAlphaColors::Blue);
}

}  // namespace
}  // namespace kelvora
