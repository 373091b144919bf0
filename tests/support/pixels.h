// Test helpers: fill a framework bitmap with known pixels and read single
// pixels back, for checks on what painting or decoding produced. Header-only so that the Qt 5 smoke suite
// and the Qt 6 suites both compile it against their own package.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <vector>

#include "fmx/Graphics.h"

namespace kelvora::test {

// The pixel at (X, Y) as the bitmap stores it (0xAARRGGBB). A bitmap that will
// not map is reported as a test failure.
inline TAlphaColor PixelAt(TBitmap& Bitmap, int X, int Y) {
  TBitmapData d;
  EXPECT_TRUE(Bitmap.Map(TMapAccess::Read, d));
  const TAlphaColor c = d.GetPixel(X, Y);
  Bitmap.Unmap(d);
  return c;
}

inline TAlphaColor PixelAt(TBitmap* Bitmap, int X, int Y) { return PixelAt(*Bitmap, X, Y); }

// Every pixel of the bitmap (0xAARRGGBB), row after row. A bitmap that will
// not map is reported as a test failure (and gives none).
inline std::vector<TAlphaColor> Pixels(TBitmap& Bitmap) {
  std::vector<TAlphaColor> out;
  TBitmapData d;
  EXPECT_TRUE(Bitmap.Map(TMapAccess::Read, d));
  for (int y = 0; y < d.Height; ++y) {
    const auto* row = static_cast<const TAlphaColor*>(d.GetScanline(y));
    out.insert(out.end(), row, row + d.Width);
  }
  Bitmap.Unmap(d);
  return out;
}

inline std::vector<TAlphaColor> Pixels(TBitmap* Bitmap) { return Pixels(*Bitmap); }

// Writes RowMajor (0xAARRGGBB, one a pixel, row after row) over the whole
// bitmap; it must hold exactly Width x Height colours.
inline void SetPixels(TBitmap& Bitmap, std::span<const TAlphaColor> RowMajor) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  ASSERT_EQ(RowMajor.size(), static_cast<size_t>(w) * static_cast<size_t>(h));
  TBitmapData d;
  ASSERT_TRUE(Bitmap.Map(TMapAccess::Write, d));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) d.SetPixel(x, y, RowMajor[static_cast<size_t>(y) * w + x]);
  Bitmap.Unmap(d);
}

inline void SetPixels(TBitmap& Bitmap, const std::vector<TAlphaColor>& RowMajor) {
  SetPixels(Bitmap, std::span<const TAlphaColor>(RowMajor));
}

}  // namespace kelvora::test
