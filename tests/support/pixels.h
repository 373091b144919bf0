// Test helper: reads back single pixels of a framework bitmap, for checks on
// what painting or decoding produced. Header-only so that the Qt 5 smoke suite
// and the Qt 6 suites both compile it against their own package.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace kelvora::test
