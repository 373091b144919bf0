// The frame buffer's binding to the framework bitmap: exact round trips (alpha
// straight, not premultiplied), lazy refresh, surfaces of every pixel format,
// and use off the main thread.
#include "foundation/fmxZkoBitmapFM.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

using test::PixelAt;

// Colours with alpha between 0 and 255 and colour above it: any
// premultiplication on the way would change them.
void FillPattern(TKoxCustomBitmap& b) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      b.ScanLine(y)[x] = uint32_t(x * 37 + y) << 24 | uint32_t(200 + x) << 16 | uint32_t(y * 3) << 8 | 0xF0;
}

void SetMappedPixel(TBitmap* bmp, int x, int y, uint32_t v) {
  TBitmapData d;
  ASSERT_TRUE(bmp->Map(TMapAccess::Write, d));
  d.SetPixel(x, y, v);
  bmp->Unmap(d);
}

TEST(KoxBitmapFM, GetBitmapRoundTripsEveryPixelExactly) {
  TKoxBitmap b(7, 5);
  FillPattern(b);
  TBitmap* bmp = b.GetBitmap();
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp->Width(), 7);
  EXPECT_EQ(bmp->Height(), 5);
  EXPECT_FALSE(b.ModifiedData);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(PixelAt(bmp, x, y), b.ScanLine(y)[x]) << x << "," << y;

  TKoxBitmap back(bmp);
  EXPECT_EQ(back.Data, b.Data);
  EXPECT_FALSE(back.ModifiedData);
}

TEST(KoxBitmapFM, GetBitmapRefreshesOnlyWhenTheBufferChanged) {
  TKoxBitmap b(3, 3);
  b.FillData(0x11);
  TBitmap* bmp = b.GetBitmap();
  // Drawn on the framework bitmap: a second GetBitmap without buffer changes
  // must not copy the buffer over it.
  SetMappedPixel(bmp, 1, 1, 0xFF445566);
  EXPECT_EQ(b.GetBitmap(), bmp);
  EXPECT_EQ(PixelAt(bmp, 1, 1), 0xFF445566u);
  // After a buffer change it does, and a new size follows.
  b.SetSize(4, 2);
  b.FillData(0x22);
  b.GetBitmap();
  EXPECT_EQ(bmp->Width(), 4);
  EXPECT_EQ(PixelAt(bmp, 1, 1), 0x22222222u);
}

TEST(KoxBitmapFM, UpdateTakesWhicheverSideIsNewer) {
  TKoxBitmap b(2, 2);
  b.FillData(0x10);
  TBitmap* bmp = b.GetBitmap();
  SetMappedPixel(bmp, 0, 1, 0x80123456);
  b.Modified = true;
  b.Update();
  EXPECT_EQ(b.ScanLine(1)[0], 0x80123456u);
  EXPECT_FALSE(b.Modified);

  b.ScanLine(0)[1] = 0x7F000001;
  b.ModifiedData = true;
  b.Update();
  EXPECT_EQ(PixelAt(bmp, 1, 0), 0x7F000001u);
  EXPECT_FALSE(b.ModifiedData);

  SetMappedPixel(bmp, 0, 0, 0xFFABCDEF);
  b.UpdateData();
  EXPECT_EQ(b.ScanLine(0)[0], 0xFFABCDEFu);
}

TEST(KoxBitmapFM, CopyRectTakesPendingFrameworkChangesOfTheSource) {
  TKoxBitmap src(2, 2), dst(2, 2);
  src.FillData(0);
  SetMappedPixel(src.GetBitmap(), 1, 1, 0xFF0000FF);
  src.Modified = true;
  dst.CopyRect(dst.ClientRect(), &src, src.ClientRect());
  EXPECT_EQ(dst.ScanLine(1)[1], 0xFF0000FFu);
}

TEST(KoxBitmapFM, AssignSurfHonoursEveryPixelFormat) {
  // One opaque red-ish pixel (R 0xC0, G 0x80, B 0x10) and alpha 0x40 where the format has one.
  struct Case {
    TPixelFormat format;
    std::vector<uint8_t> bytes;
    uint32_t expect;
  };
  const Case cases[] = {
      {TPixelFormat::BGRA, {0x10, 0x80, 0xC0, 0x40}, 0x40C08010},
      {TPixelFormat::RGBA, {0xC0, 0x80, 0x10, 0x40}, 0x40C08010},
      {TPixelFormat::BGR, {0x10, 0x80, 0xC0}, 0xFFC08010},
      {TPixelFormat::RGB, {0xC0, 0x80, 0x10}, 0xFFC08010},
  };
  for (const Case& c : cases) {
    TBitmapSurface s;
    s.SetSize(3, 2, c.format);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        std::memcpy(static_cast<uint8_t*>(s.Scanline(y)) + x * c.bytes.size(), c.bytes.data(),
                    c.bytes.size());
    TKoxBitmap b;
    b.AssignSurf(&s);
    ASSERT_EQ(b.Data.size(), 6u);
    for (uint32_t v : b.Data) EXPECT_EQ(v, c.expect) << int(c.format);
  }
}

TEST(KoxBitmapFM, AssignTakesFrameworkBitmapsSurfacesAndFrames) {
  TBitmap bmp(2, 1);
  SetMappedPixel(&bmp, 1, 0, 0xFF010203);
  TKoxBitmap b;
  b.Assign(&bmp);
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(b.Data[1], 0xFF010203u);

  TBitmapSurface s;
  s.SetSize(1, 1, TPixelFormat::BGRA);
  s.SetPixel(0, 0, 0xFF0A0B0C);
  b.Assign(&s);
  ASSERT_EQ(b.Data.size(), 1u);
  EXPECT_EQ(b.Data[0], 0xFF0A0B0Cu);

  TKoxBitmap other(3, 3);
  other.Reset();
  b.Assign(&other);
  EXPECT_EQ(b.Data, other.Data);
}

TEST(KoxBitmapFM, DrawAndStretchDrawFrameworkBitmaps) {
  TBitmap bmp(2, 2);
  bmp.Clear(0xFF00FF00);
  TKoxBitmap b(4, 4);
  b.Draw(1, 1, &bmp);
  EXPECT_EQ(b.ScanLine(1)[1], 0xFF00FF00u);
  EXPECT_EQ(b.ScanLine(2)[2], 0xFF00FF00u);
  EXPECT_EQ(b.ScanLine(3)[3], 0u);
  b.StretchDraw(b.ClientRect(), &bmp);
  for (uint32_t v : b.Data) EXPECT_EQ(v, 0xFF00FF00u);
}

TEST(KoxBitmapFM, WorksOffTheMainThread) {
  // Decoders and the wavelet codec bind frames on their own threads.
  TKoxBitmap b(64, 48);
  FillPattern(b);
  TKoxPixels back;
  std::thread worker([&] {
    TBitmap* bmp = b.GetBitmap();
    TKoxBitmap copy(bmp);
    back = copy.Data;
  });
  worker.join();
  EXPECT_EQ(back, b.Data);
}

}  // namespace
}  // namespace kelvora
