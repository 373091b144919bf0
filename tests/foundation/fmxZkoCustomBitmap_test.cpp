// The frame buffer: sizing, fills, DIB import, rectangle copies, BMP files,
// DIB24 exchange and smoothing. Pixel buffers given to the code under test are
// sized exactly, so the sanitizers catch any read past them.
#include "foundation/fmxZkoCustomBitmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"

namespace kelvora {
namespace {

// A pixel that names its own position, so a copy shows where each pixel came from.
uint32_t Tag(int x, int y) { return 0xFF000000u | uint32_t(y) << 8 | uint32_t(x); }
// Undoes Tag for the column, held in the low byte. Coordinates must stay below 256: an x of 256
// would set a bit of y. Tag(3, 2) is 0xFF000203, which reads back as 3 here and 2 in TagY.
int TagX(uint32_t v) { return int(v & 0xFF); }
int TagY(uint32_t v) { return int((v >> 8) & 0xFF); }

// The tags have alpha 0xFF and red 0, so an operation that forces opaque alpha leaves them
// unchanged, and a tagged pixel can't be confused with the zero of an untouched one.
void FillTags(TKoxCustomBitmap& b) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.ScanLine(y)[x] = Tag(x, y);
}

uint32_t Px(const TKoxCustomBitmap& b, int x, int y) { return b.ScanLine(y)[x]; }

// Copies the whole content, whatever the stream's position, so a test can inspect bytes by offset
// and then rewind and read the same stream.
std::vector<uint8_t> Bytes(TBytesStream& s) {
  return std::vector<uint8_t>(s.Bytes().begin(), s.Bytes().end());
}

template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  // BMP header fields sit at offsets such as 2, 10 and 14, which are not multiples of four, so the
  // value is copied out instead of read through a cast pointer. The offset is not checked; tests
  // assert the size first.
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// ---- size and fills ----

TEST(KoxCustomBitmap, CreateSizedIsZeroAndResetMakesOpaqueWhite) {
  TKoxCustomBitmap b(3, 2);
  ASSERT_EQ(b.Data.size(), 6u);
  // Rows are packed with no padding: 3 pixels of 4 bytes give 12, and two rows give the 24 of
  // GetSize.
  EXPECT_EQ(b.BytesPerLine(), 12);
  EXPECT_EQ(b.GetSize(), 24u);
  for (uint32_t v : b.Data) EXPECT_EQ(v, 0u);
  b.Reset();
  for (uint32_t v : b.Data) EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_TRUE(b.ModifiedData);
}

TEST(KoxCustomBitmap, SetSizeUnchangedKeepsFlagsSetWidthAlwaysMarks) {
  TKoxCustomBitmap b(3, 2);
  b.Reset();
  // Reset has just set the flag, so it must be cleared here for the next check to show what
  // SetSize alone does.
  b.ResetModify();
  b.SetSize(3, 2);
  EXPECT_FALSE(b.ModifiedData);
  EXPECT_EQ(b.Data[5], 0xFFFFFFFFu);
  // Unlike SetSize, SetWidth raises the flag even when the width stays 3, so a raised flag doesn't
  // prove that the size changed.
  b.SetWidth(3);
  EXPECT_TRUE(b.ModifiedData);
}

TEST(KoxCustomBitmap, ResizeKeepsLeadingPixelsAndZeroesNewOnes) {
  TKoxCustomBitmap b(2, 2);
  b.Reset();
  // Pixels are kept by their index in Data, not by position. Going from 2 x 2 to 3 x 2, the old
  // pixel (0, 1) at index 2 becomes (2, 0), and only indices 4 and 5 are new and zero.
  b.SetSize(3, 2);
  ASSERT_EQ(b.Data.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.Data[i], 0xFFFFFFFFu);
  EXPECT_EQ(b.Data[4], 0u);
  EXPECT_EQ(b.Data[5], 0u);
  b.SetSize(1, 1);
  EXPECT_EQ(b.Data.size(), 1u);
  // One zero dimension is enough to make the bitmap empty; it is accepted, not refused like a
  // negative one.
  b.SetSize(0, 5);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_TRUE(b.Data.empty());
}

// Decoders pick faster stores for rows that start on a 32-byte boundary; a
// buffer grown, shrunk or copied keeps starting on a cache line.
TEST(KoxCustomBitmap, PixelsStartOnACacheLineWhateverTheirHistory) {
  auto aligned = [](const TKoxCustomBitmap& b) {
    // A multiple of 64 is also a multiple of 32, so this covers the boundary the decoders look
    // for. It concerns the first row only; later rows start wherever the width puts them.
    return reinterpret_cast<uintptr_t>(b.Data.data()) % 64 == 0;
  };
  TKoxCustomBitmap b(7, 3);
  EXPECT_TRUE(aligned(b));
  // Growing from 21 pixels to about two million calls for a larger block, so the alignment has to
  // hold for the new allocation and not just the first one.
  b.SetSize(1920, 1080);
  EXPECT_TRUE(aligned(b));
  b.SetSize(33, 17);
  EXPECT_TRUE(aligned(b));
  TKoxCustomBitmap copy(&b);
  EXPECT_TRUE(aligned(copy));
}

TEST(KoxCustomBitmap, SetSizeRefusesNegativeAndOverflowingSizes) {
  TKoxCustomBitmap b(2, 2);
  EXPECT_THROW(b.SetSize(-1, 2), EKoMediaError);
  // 70000 * 70000 is 4,900,000,000, which a 32-bit product would wrap to 605,032,704, a size that
  // looks plausible. The limit has to be tested on the wide value.
  EXPECT_THROW(b.SetSize(70000, 70000), EKoMediaError);
  // A refused size must leave the bitmap as it was, so the check has to come before the width,
  // height or buffer is changed.
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(b.Data.size(), 4u);
}

TEST(KoxCustomBitmap, FillRectRoundsAndClips) {
  struct Case {
    TRectF r;
    // These bounds are what the float rectangle becomes after rounding and clipping. {1.6, 0.4,
    // 3.4, 1.6} gives 2, 0, 3, 2: column 2 in rows 0 and 1.
    int left, top, right, bottom;  // expected filled pixels, right/bottom exclusive; left == right: none
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {{0, 0, 4, 3}, 0, 0, 4, 3},          // whole bitmap
      {{-10, -10, -1, 2}, 0, 0, 0, 0},     // wholly left
      {{1, -5, 3, 0}, 0, 0, 0, 0},         // wholly above
      {{4, 0, 9, 3}, 0, 0, 0, 0},          // at the right edge
      {{0.5, 0.5, 2.5, 2.5}, 0, 0, 2, 2},  // halves round to even
      {{1.5, 1.5, 3.5, 2.5}, 2, 2, 4, 2},  // 2.5 -> 2: bottom == top, nothing
      {{1.6, 0.4, 3.4, 1.6}, 2, 0, 3, 2}, {{-inf, -inf, inf, inf}, 0, 0, 4, 3},
      {{NAN, NAN, NAN, NAN}, 0, 0, 4, 3},  // Max/Min let the bound win over NaN
  };
  for (const Case& c : cases) {
    // A new zeroed bitmap for each case, so pixels filled by one rectangle can't hide a miss in
    // the next.
    TKoxCustomBitmap b(4, 3);
    b.ResetModify();
    b.FillRect(c.r, 0x12345678);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        // With left == right this is false for the whole bitmap, so the cases that fill nothing
        // also check that no pixel was touched.
        const bool in = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        EXPECT_EQ(Px(b, x, y), in ? 0x12345678u : 0u)
            << "rect " << c.r.Left << "," << c.r.Top << "," << c.r.Right << "," << c.r.Bottom << " at " << x
            << "," << y;
      }
  }
}

TEST(KoxCustomBitmap, RectangleLargerThanBitmapOutlinesTheBorder) {
  TKoxCustomBitmap b(4, 3);
  // The corners are pulled in to the bitmap before drawing, so the outline lands on columns 0 and
  // 3 and rows 0 and 2. The colour has alpha 0 and comes out as 0xFF112233: Rectangle forces
  // opaque alpha, while FillRect stores its colour as given.
  b.Rectangle(-5, -5, 50, 50, 0x00112233);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool border = x == 0 || x == 3 || y == 0 || y == 2;
      EXPECT_EQ(Px(b, x, y), border ? 0xFF112233u : 0u) << x << "," << y;
    }
  TKoxCustomBitmap c(5, 5);
  c.Rectangle(1, 1, 4, 4, 0xFF0000FF);  // pixels 1..3
  EXPECT_EQ(Px(c, 1, 1), 0xFF0000FFu);
  EXPECT_EQ(Px(c, 3, 3), 0xFF0000FFu);
  EXPECT_EQ(Px(c, 2, 2), 0u);
  EXPECT_EQ(Px(c, 4, 4), 0u);
  TKoxCustomBitmap empty;
  empty.Rectangle(0, 0, 10, 10, 1);  // nothing to draw on
  EXPECT_TRUE(empty.Data.empty());
}

TEST(KoxCustomBitmap, FillCharExStaysInsideTheBuffer) {
  TKoxCustomBitmap b(2, 2);
  // The start counts pixels but the length counts bytes. Six bytes from pixel 1 cover that pixel
  // and the two low bytes of pixel 2, hence 0x0000ABAB.
  b.FillCharEx(1, 6, 0xAB);
  EXPECT_EQ(b.Data[0], 0u);
  EXPECT_EQ(b.Data[1], 0xABABABABu);
  EXPECT_EQ(b.Data[2], 0x0000ABABu);
  // Pixel 3 starts at byte 12 of 16, so 4 of the 100 bytes asked for are written.
  b.FillCharEx(3, 100, 0xCD);  // cut at the end
  EXPECT_EQ(b.Data[3], 0xCDCDCDCDu);
}

// ---- DIB import ----

TEST(KoxCustomBitmap, AssignFromDIB24SkipsRowPaddingAndInverts) {
  // 3 x 2, 24 bits: 9 bytes a row plus 3 bytes of padding.
  std::vector<uint8_t> dib = {1,  2,  3,  4,  5,  6,  7,  8,  9,  0xEE, 0xEE, 0xEE,
                              10, 11, 12, 13, 14, 15, 16, 17, 18, 0xEE, 0xEE, 0xEE};
  TKoxCustomBitmap b;
  // After the depth, size and data come the bottom-up and the swap flags. Source bytes run blue,
  // green, red, so 1, 2, 3 become 0xFF030201. Row 1 has to start at byte 12, not 9, or the 0xEE
  // padding would show up in its pixels.
  b.AssignFromDIB(24, 3, 2, dib.data(), false, false);
  EXPECT_EQ(Px(b, 0, 0), 0xFF030201u);
  EXPECT_EQ(Px(b, 2, 0), 0xFF090807u);
  EXPECT_EQ(Px(b, 0, 1), 0xFF0C0B0Au);
  EXPECT_EQ(Px(b, 2, 1), 0xFF121110u);
  // With bottom-up set, the first row in memory is the lowest one, so the pixel made of 1, 2, 3
  // moves from y = 0 to y = 1.
  b.AssignFromDIB(24, 3, 2, dib.data(), true, false);
  EXPECT_EQ(Px(b, 0, 1), 0xFF030201u);
  EXPECT_EQ(Px(b, 0, 0), 0xFF0C0B0Au);
  b.AssignFromDIB(24, 3, 2, dib.data(), false, true);
  EXPECT_EQ(Px(b, 0, 0), 0xFF010203u);
  EXPECT_EQ(Px(b, 2, 1), 0xFF101112u);
}

// Rows wide enough for the vector path, of every width modulo four, in a
// buffer that ends with the last row: each pixel as the byte-wise rule says,
// nothing read past the end (the sanitizer watches).
TEST(KoxCustomBitmap, AssignFromDIB24WideRowsMatchPixelByPixel) {
  for (int w : {5, 6, 7, 8, 13, 64, 101}) {
    SCOPED_TRACE(w);
    const int h = 3;
    // Rounds the row up to a multiple of four bytes: width 5 needs 15 and takes 16. Widths 8 and
    // 64 need no padding, so there even one byte read beyond the last pixel leaves the buffer.
    const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
    std::vector<uint8_t> dib(stride * h);
    // Steps of 7 make neighbouring bytes differ, so a swapped channel or a pixel shifted by one
    // byte changes the result.
    for (size_t i = 0; i < dib.size(); ++i) dib[i] = uint8_t(i * 7 + 1);
    for (bool swap : {false, true}) {
      TKoxCustomBitmap b;
      b.AssignFromDIB(24, w, h, dib.data(), false, swap);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = &dib[y * stride + x * 3];
          const uint32_t want = swap ? 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]
                                     : 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
          ASSERT_EQ(Px(b, x, y), want) << "x " << x << " y " << y << " swap " << swap;
        }
    }
  }
}

// Frames large enough to be written with streaming stores, in both row
// orders and both depths, with a width whose rows start off the 16-byte
// grid: every pixel as the plain rule says.
TEST(KoxCustomBitmap, AssignFromDIBLargeFramesMatchPixelByPixel) {
  // 1031 * 1020 is 1,051,620, just over 1,048,576. A destination row takes 4124 bytes, 12 more
  // than a multiple of 16, so successive rows start at offsets 0, 12, 8 and 4 within the 16-byte
  // grid. A smaller or rounder size would no longer exercise those starts.
  const int w = 1031, h = 1020;  // over 2^20 pixels
  for (int bpp : {32, 24}) {
    const size_t bytes = size_t(bpp / 8);
    const size_t stride = (size_t(w) * bytes + 3) & ~size_t(3);
    std::vector<uint8_t> dib(stride * h);
    // The i / 4099 term slowly shifts the cycle of 256 byte values, so the pattern doesn't simply
    // repeat through the frame.
    for (size_t i = 0; i < dib.size(); ++i) dib[i] = uint8_t(i * 13 + i / 4099);
    for (bool bottomUp : {false, true}) {
      SCOPED_TRACE(testing::Message() << bpp << " bits, bottom-up " << bottomUp);
      TKoxCustomBitmap b;
      b.AssignFromDIB(bpp, w, h, dib.data(), bottomUp, false);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Row y of a bottom-up frame lies h - 1 - y rows into the data: y = 0 is read from row
          // 1019.
          const uint8_t* p = &dib[size_t(bottomUp ? h - 1 - y : y) * stride + size_t(x) * bytes];
          const uint32_t want = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
          ASSERT_EQ(Px(b, x, y), want) << "x " << x << " y " << y;
        }
    }
  }
}

TEST(KoxCustomBitmap, AssignFromDIB32TakesOpaqueAlphaAndSwaps) {
  // The fourth bytes, 0x00 and 0x7F, are deliberately not 0xFF: both pixels must still come out
  // opaque, as the source alpha is ignored.
  std::vector<uint8_t> dib = {0x10, 0x20, 0x30, 0x00, 0x11, 0x21, 0x31, 0x7F};
  TKoxCustomBitmap b;
  b.AssignFromDIB(32, 2, 1, dib.data(), false, false);
  EXPECT_EQ(Px(b, 0, 0), 0xFF302010u);
  EXPECT_EQ(Px(b, 1, 0), 0xFF312111u);
  b.AssignFromDIB(32, 2, 1, dib.data(), false, true);
  EXPECT_EQ(Px(b, 0, 0), 0xFF102030u);
}

TEST(KoxCustomBitmap, AssignFromDIB16And15UseAlignedRows) {
  // 3 pixels of 2 bytes plus 2 bytes of padding per row, 3 rows: exactly 24
  // bytes, so a row size drifting past the data is caught by the sanitizer.
  const uint16_t white565 = 0xFFFF, red565 = 0xF800, green565 = 0x07E0, blue = 0x001F;
  const uint16_t red555 = 0x7C00, green555 = 0x03E0;
  // Writes each value low byte first and adds two bytes of 0xEE after every third one, giving rows
  // of 8 bytes. Nine values make exactly three rows.
  auto build = [](std::initializer_list<uint16_t> rows) {
    std::vector<uint8_t> out;
    int i = 0;
    for (uint16_t w : rows) {
      out.push_back(uint8_t(w));
      out.push_back(uint8_t(w >> 8));
      if (++i % 3 == 0) out.insert(out.end(), {0xEE, 0xEE});
    }
    return out;
  };
  std::vector<uint8_t> dib16 = build({white565, red565, green565, blue, 0, 0, 0, 0, red565});
  ASSERT_EQ(dib16.size(), 24u);
  TKoxCustomBitmap b;
  b.AssignFromDIB(16, 3, 3, dib16.data(), false, false);
  // Full channels must widen to 255: the 5-bit 31 and the 6-bit 63 both become 0xFF. A plain shift
  // left would give 248 and 252 and fail here.
  EXPECT_EQ(Px(b, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Px(b, 1, 0), 0xFFFF0000u);
  EXPECT_EQ(Px(b, 2, 0), 0xFF00FF00u);
  EXPECT_EQ(Px(b, 0, 1), 0xFF0000FFu);
  EXPECT_EQ(Px(b, 2, 2), 0xFFFF0000u);
  b.AssignFromDIB(16, 3, 3, dib16.data(), false, true);
  EXPECT_EQ(Px(b, 1, 0), 0xFF0000FFu);

  std::vector<uint8_t> dib15 = build({red555, green555, blue, 0, 0, 0, 0, 0, green555});
  // Bottom-up this time, so the first three values are expected at y = 2, and the last value,
  // green555, at (2, 0).
  b.AssignFromDIB(15, 3, 3, dib15.data(), true, false);
  EXPECT_EQ(Px(b, 0, 2), 0xFFFF0000u);
  EXPECT_EQ(Px(b, 1, 2), 0xFF00FF00u);
  EXPECT_EQ(Px(b, 2, 2), 0xFF0000FFu);
  EXPECT_EQ(Px(b, 2, 0), 0xFF00FF00u);
}

TEST(KoxCustomBitmap, AssignFromDIBOfOtherDepthOnlySizes) {
  uint8_t dib[4] = {};
  TKoxCustomBitmap b;
  // An unsupported depth raises nothing: the bitmap takes the size and the pixels are left
  // unspecified by this test. The array has 4 bytes while two padded 8-bit rows would need 8, so
  // reading it as such would overrun.
  b.AssignFromDIB(8, 2, 2, dib, false, false);
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(b.Data.size(), 4u);
}

// ---- copies ----

TEST(KoxCustomBitmap, CopyRectOfSameSizedBitmapsCopiesTheWholeSource) {
  TKoxCustomBitmap src(100, 100), dst(100, 100);
  FillTags(src);
  // Both bitmaps have the same size, the two rectangles are identical and transparency is off. The
  // expected result is then the whole source, including pixels outside 10..20, so a caller can't
  // count on those staying as they were.
  dst.CopyRect(RectF(10, 10, 20, 20), &src, RectF(10, 10, 20, 20), false, 0);
  EXPECT_EQ(dst.Data, src.Data);
}

TEST(KoxCustomBitmap, CopyRectSameSizeMovesTheRectangle) {
  TKoxCustomBitmap src(8, 8), dst(10, 6);
  FillTags(src);
  // Both rectangles are 4 x 4, so nothing is scaled and the source lies at x - 3, y + 2:
  // destination (5, 1) takes source (2, 3).
  dst.CopyRect(RectF(5, 1, 9, 5), &src, RectF(2, 3, 6, 7), false, 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool in = x >= 5 && x < 9 && y >= 1 && y < 5;
      EXPECT_EQ(Px(dst, x, y), in ? Tag(x - 3, y + 2) : 0u) << x << "," << y;
    }
}

TEST(KoxCustomBitmap, CopyRectClipsTheDestination) {
  TKoxCustomBitmap src(4, 4), dst(4, 4);
  FillTags(src);
  // The destination loses its first column, so the copy is scaled by 4/3.
  dst.CopyRect(RectF(-1, 0, 3, 4), &src, RectF(0, 0, 4, 4), false, 0);
  // Only the row is checked, since the height is unscaled and row 2 must still read source row 2.
  // Column 3 is outside the exclusive right edge and stays zero.
  for (int x = 0; x < 3; ++x) EXPECT_EQ(TagY(Px(dst, x, 2)), 2);
  EXPECT_EQ(Px(dst, 3, 0), 0u);
}

TEST(KoxCustomBitmap, CopyRectPairAveragingOnHalving) {
  TKoxCustomBitmap src(4, 4), dst(2, 2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      src.ScanLine(y)[x] = 0x10000000u | uint32_t(x * 40 + y) << 16 | uint32_t(x * 7) << 8 | 51;
  // The source alpha of 0x10 is not averaged; the result is opaque. Pixel (0, 0) pairs reds 0 and
  // 40, greens 0 and 7 and blues 51 and 51, giving 20, 3 and 51, or 0xFF140333.
  dst.CopyRect(dst.ClientRect(), &src, src.ClientRect(), false, 0);
  // Source rows 0 and 2; column c pairs source columns 2c and 2c + 1.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      const uint32_t p = Px(src, 2 * x, 2 * y), q = Px(src, 2 * x + 1, 2 * y);
      const uint32_t expect = 0xFF000000u | ((((p >> 16) & 0xFF) + ((q >> 16) & 0xFF)) >> 1) << 16 |
                              ((((p >> 8) & 0xFF) + ((q >> 8) & 0xFF)) >> 1) << 8 |
                              (((p & 0xFF) + (q & 0xFF)) >> 1);
      EXPECT_EQ(Px(dst, x, y), expect) << x << "," << y;
    }
}

TEST(KoxCustomBitmap, CopyRectEnlargesByNearestPixel) {
  TKoxCustomBitmap src(2, 2), dst(4, 4);
  FillTags(src);
  dst.StretchDraw(dst.ClientRect(), &src);
  // Offsets round(c / 2) halves to even: 0, 0, 1, 2 -> held at the edge: 1.
  const int expect[4] = {0, 0, 1, 1};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Px(dst, x, y), Tag(expect[x], expect[y])) << x << "," << y;
}

TEST(KoxCustomBitmap, ScaledCopyOfAnOffsetSourceStaysInsideIt) {
  // A source rectangle in the bottom-right corner, scaled down (nearest and
  // pair averaging) and up: every pixel must come from inside the rectangle
  // (an averaged pair of neighbours carries a tag inside it too).
  struct Case {
    TRectF dest;
  };
  const Case cases[] = {{{0, 0, 3, 3}}, {{0, 0, 2, 2}}, {{0, 0, 1, 1}},
                        {{0, 0, 9, 9}}, {{1, 2, 8, 4}}, {{0, 0, 4, 1}}};
  TKoxCustomBitmap src(10, 10);
  FillTags(src);
  for (const Case& c : cases) {
    TKoxCustomBitmap dst(10, 10);
    dst.FillData(0);
    // The source is 4 x 4, so the cases cover factors from 4 (one pixel) to 4/9 (nine pixels), and
    // {1, 2, 8, 4} enlarges across while reducing down. An offset computed from the bitmap's
    // origin instead of the rectangle's would give tags below 6.
    dst.CopyRect(c.dest, &src, RectF(6, 6, 10, 10), false, 0);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) {
        const bool in = x >= c.dest.Left && x < c.dest.Right && y >= c.dest.Top && y < c.dest.Bottom;
        const uint32_t v = Px(dst, x, y);
        if (!in) {
          EXPECT_EQ(v, 0u);
          continue;
        }
        EXPECT_GE(TagX(v), 6) << x << "," << y;
        EXPECT_LE(TagX(v), 9) << x << "," << y;
        EXPECT_GE(TagY(v), 6) << x << "," << y;
        EXPECT_LE(TagY(v), 9) << x << "," << y;
      }
  }
}

TEST(KoxCustomBitmap, PairAveragingAtTheSourceEdgeUsesTheEdgePixel) {
  // The last pair of a rectangle ending at the bitmap's edge must not pass it.
  TKoxCustomBitmap src(6, 1), dst(2, 1);
  // Blue rises by 20 a column, so columns 3, 4 and 5 hold 60, 80 and 100 and the average tells
  // which pair was read.
  for (int x = 0; x < 6; ++x) src.Data[size_t(x)] = 0xFF000000u | uint32_t(x * 20);
  dst.CopyRect(RectF(0, 0, 2, 1), &src, RectF(3, 0, 6, 1), false, 0);
  // kx = 1.5: pairs at offsets 0 and round(1.5) = 2 -> columns (3, 4) and (5, 5).
  EXPECT_EQ(dst.Data[0], 0xFF000000u | (60 + 80) / 2);
  EXPECT_EQ(dst.Data[1], 0xFF000000u | 100);
}

TEST(KoxCustomBitmap, TransparentPixelsLeaveTheDestination) {
  // This equals Tag(0, 255), which a 4 x 4 tagged bitmap can't contain, so only the two pixels set
  // below count as transparent.
  const uint32_t key = 0xFF00FF00;
  TKoxCustomBitmap src(4, 4), dst(4, 4);
  FillTags(src);
  src.ScanLine(1)[1] = key;
  src.ScanLine(2)[3] = key;
  // FillData takes one byte and repeats it, so the background to look for is 0x11111111.
  dst.FillData(0x11);
  // Same size, same bitmaps' size, but transparency: pixel by pixel.
  dst.CopyRect(dst.ClientRect(), &src, src.ClientRect(), true, key);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool hole = (x == 1 && y == 1) || (x == 3 && y == 2);
      EXPECT_EQ(Px(dst, x, y), hole ? 0x11111111u : Tag(x, y)) << x << "," << y;
    }
  // Scaled: destination columns and rows 0..7 take source 0, 0, 1, 2, 2, 2, 3, 3;
  // the key pixel (1, 1) leaves (2, 2) alone.
  TKoxCustomBitmap big(8, 8);
  big.FillData(0x22);
  big.StretchDraw(big.ClientRect(), &src, true, key);
  EXPECT_EQ(Px(big, 2, 2), 0x22222222u);
  EXPECT_EQ(Px(big, 0, 0), Tag(0, 0));
  EXPECT_EQ(Px(big, 3, 3), Tag(2, 2));
  EXPECT_EQ(Px(big, 2, 3), Tag(1, 2));
}

TEST(KoxCustomBitmap, DrawPlacesTheWholeSource) {
  TKoxCustomBitmap src(2, 2), dst(5, 5);
  FillTags(src);
  dst.Draw(2, 1, &src);
  EXPECT_EQ(Px(dst, 2, 1), Tag(0, 0));
  EXPECT_EQ(Px(dst, 3, 2), Tag(1, 1));
  EXPECT_EQ(Px(dst, 1, 1), 0u);
  EXPECT_EQ(Px(dst, 4, 3), 0u);
}

TEST(KoxCustomBitmap, CopyWithinOneBitmapReadsTheOriginalPixels) {
  const TRectF rects[][2] = {{{1, 1, 6, 6}, {0, 0, 5, 5}},   // same size, overlapping downwards
                             {{0, 0, 5, 5}, {1, 1, 6, 6}},   // and upwards
                             {{0, 0, 8, 8}, {2, 2, 6, 6}},   // enlarged over its own source
                             {{3, 3, 5, 5}, {0, 0, 8, 8}}};  // reduced into its own middle
  for (const auto& r : rects) {
    TKoxCustomBitmap self(8, 8), original(8, 8), expect(8, 8);
    FillTags(self);
    FillTags(original);
    FillTags(expect);
    // Copying in place pixel by pixel would read its own output: in the first case (1, 1) receives
    // the tag of (0, 0), and (2, 2) would then pick that up instead of Tag(1, 1). The same copy
    // from an untouched twin gives the expected result.
    self.CopyRect(r[0], &self, r[1], false, 0);
    expect.CopyRect(r[0], &original, r[1], false, 0);
    EXPECT_EQ(self.Data, expect.Data);
  }
}

TEST(KoxCustomBitmap, WildRectanglesNeverLeaveEitherBuffer) {
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> coord(-6, 14);
  std::uniform_int_distribution<int> side(1, 9), special(0, 30);
  const float wild[] = {NAN,
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(),
                        1e30f,
                        -1e30f,
                        0.5f,
                        2.5f};
  // About one coordinate in 31 is an extreme value; the rest lie between -6 and 14, around bitmaps
  // of 1 to 9 pixels a side. Nothing orders the edges, so inverted rectangles occur too.
  auto value = [&] { return special(rng) == 0 ? wild[rng() % 7] : coord(rng); };
  // Nothing is asserted in this loop: the test passes if no call throws, crashes or is stopped by
  // the sanitizer.
  for (int i = 0; i < 3000; ++i) {
    TKoxCustomBitmap src(side(rng), side(rng)), dst(side(rng), side(rng));
    FillTags(src);
    const TRectF d(value(), value(), value(), value()), s(value(), value(), value(), value());
    dst.CopyRect(d, &src, s, i % 2 == 0, Tag(1, 1));
    dst.FillRect(d, 0x1234);
    dst.Rectangle(s.Left, s.Top, s.Right, s.Bottom, 0x4321);
  }
}

// ---- change tracking, DIB24, grayscale ----

TEST(KoxCustomBitmap, UpdateIndexWrapsAfter2147483646) {
  TKoxCustomBitmap b;
  // Starts one step below the top, so the first update reaches 2147483646 and the second returns
  // to 0. The index thus skips 2147483647 and never overflows into negative values.
  b.UpdateIndex = 2147483645;
  b.UpdateInfo();
  EXPECT_EQ(b.UpdateIndex, 2147483646);
  b.UpdateInfo();
  EXPECT_EQ(b.UpdateIndex, 0);
  EXPECT_GT(b.LastUpdateTickCount, 0);
}

TEST(KoxCustomBitmap, DIB24RoundTrip) {
  TKoxCustomBitmap b(3, 2);
  FillTags(b);
  b.Data[0] = 0x80112233;
  // The caller owns the returned block and must release it with std::free, not delete. An empty
  // bitmap gives a null pointer instead.
  auto* dib = static_cast<uint8_t*>(b.GetDIB24());
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib[0], 0x33);
  EXPECT_EQ(dib[1], 0x22);
  EXPECT_EQ(dib[2], 0x11);
  // SetDIB24 receives no dimensions, so the target must already have the size the data was made
  // from.
  TKoxCustomBitmap c(3, 2);
  c.SetDIB24(dib);
  std::free(dib);
  // The three-byte format has no alpha, so the 0x80 is lost and 0xFF comes back.
  EXPECT_EQ(c.Data[0], 0xFF112233u);
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(c.Data[i], b.Data[i]);
  TKoxCustomBitmap empty;
  EXPECT_EQ(empty.GetDIB24(), nullptr);
}

TEST(KoxCustomBitmap, GrayscaleAveragesColourKeepsAlpha) {
  TKoxCustomBitmap b(1, 1);
  b.Data[0] = 0x7F0A1420;  // (10 + 20 + 32) / 3 = 20
  // The exact mean is 20.67; the division truncates it to 20, which is 0x14.
  b.Grayscale();
  EXPECT_EQ(b.Data[0], 0x7F141414u);
}

// ---- BMP files ----

TEST(KoxCustomBitmap, Bmp24RoundTripOfThreeByTwo) {
  TKoxCustomBitmap b(3, 2);
  FillTags(b);
  b.Data[4] = 0x00ABCDEF;  // alpha is dropped
  TBytesStream s;
  b.SaveToStream(&s);
  const std::vector<uint8_t> bytes = Bytes(s);
  // 14 bytes of file header, 40 of info header and two rows of 9 bytes padded to 12.
  ASSERT_EQ(bytes.size(), 78u);
  // 19778 is 0x4D42, the letters BM with the low byte first.
  EXPECT_EQ(At<uint16_t>(bytes, 0), 19778);
  EXPECT_EQ(At<uint32_t>(bytes, 2), 78u);
  EXPECT_EQ(At<uint32_t>(bytes, 10), 54u);
  EXPECT_EQ(At<uint32_t>(bytes, 14), 40u);
  EXPECT_EQ(At<int32_t>(bytes, 18), 3);
  EXPECT_EQ(At<int32_t>(bytes, 22), 2);
  EXPECT_EQ(At<uint16_t>(bytes, 26), 1);
  EXPECT_EQ(At<uint16_t>(bytes, 28), 24);
  EXPECT_EQ(At<uint32_t>(bytes, 34), 24u);
  EXPECT_EQ(At<int32_t>(bytes, 38), 3780);
  EXPECT_EQ(At<int32_t>(bytes, 42), 3780);
  // Bottom row first: pixel (0, 1) at 54, then the padding of that row.
  EXPECT_EQ(bytes[54], 0x00);
  EXPECT_EQ(bytes[55], 0x01);
  EXPECT_EQ(bytes[57], 0xEF);  // (1, 1) blue
  // The padding of the first stored row must be written as zeros; combining the three bytes checks
  // them at once.
  EXPECT_EQ(bytes[63] | bytes[64] | bytes[65], 0);

  // Writing leaves the position at the end, so the stream is rewound for the load to start at the
  // file header.
  s.SetPosition(0);
  TKoxCustomBitmap c;
  c.LoadFromStream(&s);
  ASSERT_EQ(c.Width(), 3);
  ASSERT_EQ(c.Height(), 2);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(c.Data[i], b.Data[i] | 0xFF000000u) << i;
}

TEST(KoxCustomBitmap, Bmp32RoundTripForcesOpaqueAlpha) {
  TKoxCustomBitmap b(3, 2);
  FillTags(b);
  b.Data[1] = 0x40FF8000;
  TBytesStream s;
  b.SaveToStream32bit(&s);
  const std::vector<uint8_t> bytes = Bytes(s);
  // This header is 124 bytes long instead of 40, so pixels start at 14 + 124 = 138. Four-byte
  // pixels need no row padding: 6 * 4 = 24.
  ASSERT_EQ(bytes.size(), 138u + 24u);
  EXPECT_EQ(At<uint32_t>(bytes, 2), 162u);
  EXPECT_EQ(At<uint32_t>(bytes, 10), 138u);
  EXPECT_EQ(At<uint32_t>(bytes, 14), 124u);
  EXPECT_EQ(At<uint16_t>(bytes, 28), 32);
  // Compression 3 means that channel masks describe the pixels; the four at 54 to 66 are red,
  // green, blue and alpha.
  EXPECT_EQ(At<uint32_t>(bytes, 30), 3u);
  EXPECT_EQ(At<uint32_t>(bytes, 34), 24u);
  EXPECT_EQ(At<uint32_t>(bytes, 54), 0x00FF0000u);
  EXPECT_EQ(At<uint32_t>(bytes, 58), 0x0000FF00u);
  EXPECT_EQ(At<uint32_t>(bytes, 62), 0x000000FFu);
  EXPECT_EQ(At<uint32_t>(bytes, 66), 0xFF000000u);
  EXPECT_EQ(At<uint32_t>(bytes, 138 + 12 + 4), 0x40FF8000u);  // top row written last, alpha kept

  s.SetPosition(0);
  TKoxCustomBitmap c;
  c.LoadFromStream(&s);
  ASSERT_EQ(c.Data.size(), 6u);
  // Alpha is written to the file but replaced on loading, so 0x40FF8000 returns as 0xFFFF8000.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(c.Data[i], b.Data[i] | 0xFF000000u) << i;
}

TEST(KoxCustomBitmap, MalformedBmpHeadersAreRefused) {
  TKoxCustomBitmap good(3, 2);
  FillTags(good);
  TBytesStream s24, s32;
  good.SaveToStream(&s24);
  good.SaveToStream32bit(&s32);
  const std::vector<uint8_t> file24 = Bytes(s24), file32 = Bytes(s32);

  struct Case {
    const char* name;
    bool from32;
    size_t offset;
    int64_t value;
    // Keeps the low bytes of value on a little-endian machine, so -2 with a width of 4 is stored
    // as the 32-bit -2.
    int width;  // bytes written at offset
  };
  const Case cases[] = {
      {"core header", false, 14, 12, 4},
      {"8-bit", false, 28, 8, 2},
      {"RLE", false, 30, 1, 4},
      {"top-down", false, 22, -2, 4},
      {"zero width", false, 18, 0, 4},
      {"negative width", false, 18, -3, 4},
      {"huge width", false, 18, 40000, 4},
      {"huge area", false, 18, 30000,
       4},  // 30000 x 30000 pixels, past the pixel limit once height is set too
      {"more rows than data", false, 22, 3, 4},
      {"offset past the data", false, 10, 60, 4},
      {"32-bit header, 24 bits", true, 28, 24, 2},
      {"odd masks", true, 54, 0x000000FF, 4},
      {"JPEG compressed", true, 30, 4, 4},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.from32 ? file32 : file24;
    // This case needs two fields changed: the bytes 0x30, 0x75 are 30000 for the height, and the
    // table entry then sets the width to 30000.
    if (std::string(c.name) == "huge area") std::memcpy(bytes.data() + 22, "\x30\x75\x00\x00", 4);
    std::memcpy(bytes.data() + c.offset, &c.value, size_t(c.width));
    TBytesStream s(bytes);
    TKoxCustomBitmap b(1, 1);
    // A recognisable pixel in a 1 x 1 bitmap shows that a refused header leaves the old picture
    // intact, so validation must finish before the bitmap is resized or written.
    b.Data[0] = 0xCAFEBABE;
    EXPECT_THROW(b.LoadFromStream(&s), Exception) << c.name;
    EXPECT_EQ(b.Width(), 1) << c.name;
    EXPECT_EQ(b.Data[0], 0xCAFEBABEu) << c.name;
  }
  // Cut short inside the header, and inside the pixels.
  for (size_t len : {size_t(10), size_t(50), file24.size() - 1}) {
    TBytesStream s(std::vector<uint8_t>(file24.begin(), file24.begin() + ptrdiff_t(len)));
    TKoxCustomBitmap b;
    EXPECT_THROW(b.LoadFromStream(&s), EReadError) << len;
    EXPECT_TRUE(b.IsEmpty());
  }
}

class KoxCustomBitmapFile : public testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep the directories of tests running in parallel apart, so
    // removing one in TearDown can't delete another's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kelvora_bitmap_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(KoxCustomBitmapFile, SaveOverALongerFileTruncatesIt) {
  const std::string path = (dir_ / "frame.bmp").string();
  TKoxCustomBitmap big(10, 10);
  FillTags(big);
  // Leaves 138 + 400 = 538 bytes on disk. The next save to the same path needs 54 + 4 = 58, and
  // the size check fails if the old tail survives.
  big.SaveToFile(path, komtb32);
  TKoxCustomBitmap small(1, 1);
  small.Data[0] = 0xFF123456;
  small.SaveToFile(path, komtb24);
  EXPECT_EQ(std::filesystem::file_size(path), 58u);
  TKoxCustomBitmap back;
  back.LoadFromFile(path);
  ASSERT_EQ(back.Data.size(), 1u);
  EXPECT_EQ(back.Data[0], 0xFF123456u);
}

TEST_F(KoxCustomBitmapFile, LoadingAMissingFileRaisesTheFileError) {
  TKoxCustomBitmap b;
  EXPECT_THROW(b.LoadFromFile((dir_ / "absent.bmp").string()), EFOpenError);
}

// ---- smoothing ----

class KoxSmoothing : public testing::Test {
protected:
  static constexpr int W = 10, H = 10;  // 100 pixels: the scene-change limit is 10
  void SetUp() override {
    // Smoothing has to be on before frames arrive, and the size must match that of the frames made
    // by Frame.
    out_.SetSmoothImage(true);
    out_.SetSize(W, H);
  }
  static std::unique_ptr<TKoxCustomBitmap> Frame(uint8_t level) {
    auto f = std::make_unique<TKoxCustomBitmap>(W, H);
    for (uint32_t& v : f->Data) v = 0xFF000000u | uint32_t(level) << 16 | uint32_t(level) << 8 | level;
    return f;
  }
  static uint32_t Gray(uint32_t level) { return 0xFF000000u | level << 16 | level << 8 | level; }
  TKoxCustomBitmap out_;
};

TEST_F(KoxSmoothing, ThreeEqualFramesGiveThatFrame) {
  auto f = Frame(77);
  for (int i = 0; i < 3; ++i) out_.UpdateSmoothImage(f.get(), 1000 + i * 40);
  EXPECT_EQ(out_.SmoothCount(), 3);
  for (uint32_t v : out_.Data) EXPECT_EQ(v, Gray(77));
}

TEST_F(KoxSmoothing, OutputIsTheMeanOfTheLastThreeFrames) {
  const uint8_t levels[] = {30, 33, 39, 45, 48};
  int64_t t = 5000;
  uint32_t expect[] = {30, (30 + 33) / 2, (30 + 33 + 39) / 3, (33 + 39 + 45) / 3, (39 + 45 + 48) / 3};
  for (int i = 0; i < 5; ++i) {
    auto f = Frame(levels[i]);
    // The frame is destroyed at the end of each round, so the window must hold its own copies of
    // the pixels, not pointers to the caller's bitmaps. Levels move by at most 6 a step, too
    // little to count as a scene change; the means are 30, 31, 34, 39 and 44.
    out_.UpdateSmoothImage(f.get(), t += 30);
    EXPECT_EQ(out_.Data[0], Gray(expect[i])) << "frame " << i;
    EXPECT_EQ(out_.Data[99], Gray(expect[i])) << "frame " << i;
  }
}

TEST_F(KoxSmoothing, AFifthOfThePixelsJumpingRestartsAFewAreAveraged) {
  auto base = Frame(100);
  for (int i = 0; i < 3; ++i) out_.UpdateSmoothImage(base.get(), 100 + i * 30);

  auto few = Frame(100);  // 5 pixels of 100 move by 50: averaged in
  for (int i = 0; i < 5; ++i) few->Data[size_t(i * 20)] = Gray(150);
  // Five jumping pixels stay under the limit of 10, so the frame joins the window and pushes out
  // the oldest. Pixel 0 becomes 350 / 3 = 116, while the count stays at its maximum of 3.
  out_.UpdateSmoothImage(few.get(), 200);
  EXPECT_EQ(out_.SmoothCount(), 3);
  EXPECT_EQ(out_.Data[0], Gray((100 + 100 + 150) / 3));
  EXPECT_EQ(out_.Data[1], Gray(100));

  auto many = Frame(100);  // 20 pixels move by 50: a scene change, shown as is
  // Indices 0, 20, 40, 60 and 80 already held 150 in the previous frame, so against that one 15
  // pixels jump, still more than 10.
  for (int i = 0; i < 20; ++i) many->Data[size_t(i * 5)] = Gray(150);
  out_.UpdateSmoothImage(many.get(), 230);
  EXPECT_EQ(out_.SmoothCount(), 1);
  EXPECT_EQ(out_.Data, many->Data);

  // The window restarted from that frame: the next frame is averaged with it only.
  auto next = Frame(104);
  // Both groups rise by 4, so this frame is no scene change. Had older frames stayed in the
  // window, pixel 0 would not be (150 + 154) / 2 = 152.
  for (int i = 0; i < 20; ++i) next->Data[size_t(i * 5)] = Gray(154);
  out_.UpdateSmoothImage(next.get(), 260);
  EXPECT_EQ(out_.SmoothCount(), 2);
  EXPECT_EQ(out_.Data[0], Gray((150 + 154) / 2));
  EXPECT_EQ(out_.Data[1], Gray((100 + 104) / 2));
}

TEST_F(KoxSmoothing, AGapOfMoreThan100msRestarts) {
  auto a = Frame(50), b = Frame(56);
  out_.UpdateSmoothImage(a.get(), 1000);
  out_.UpdateSmoothImage(a.get(), 1100);  // exactly 100 ms: still the same window
  EXPECT_EQ(out_.SmoothCount(), 2);
  // 1201 is 101 ms after the last frame. The levels differ by only 6, so the restart comes from
  // the gap and not from a scene change.
  out_.UpdateSmoothImage(b.get(), 1201);
  EXPECT_EQ(out_.SmoothCount(), 1);
  EXPECT_EQ(out_.Data, b->Data);
}

TEST_F(KoxSmoothing, AssignGoesThroughTheWindowAndGapsUseTheClock) {
  auto a = Frame(50), b = Frame(56);
  // With smoothing on, AssignKoxBitmap feeds the same window, but takes the time from the tick
  // clock instead of an argument.
  out_.AssignKoxBitmap(a.get());
  out_.AssignKoxBitmap(b.get());
  // Whatever the real time between them, the second frame is either averaged
  // (same window) or shown (restart); a clock moved on by a second restarts.
  EXPECT_TRUE(out_.Data[0] == Gray(53) || out_.Data[0] == Gray(56));
  KoxAddTickCountOffset(1000);
  out_.AssignKoxBitmap(a.get());
  // The offset outlives this bitmap, so it is taken back at once; otherwise later tests would run
  // with a shifted clock.
  KoxAddTickCountOffset(-1000);
  EXPECT_EQ(out_.SmoothCount(), 1);
  EXPECT_EQ(out_.Data, a->Data);
}

TEST_F(KoxSmoothing, SizeChangesAndFillsEmptyTheWindowOffFreesIt) {
  auto f = Frame(10);
  out_.UpdateSmoothImage(f.get(), 10);
  out_.UpdateSmoothImage(f.get(), 20);
  // A fill replaces the output without a frame behind it, so the stored frames no longer match
  // what is shown and the window starts again from zero.
  out_.FillData(0);
  EXPECT_EQ(out_.SmoothCount(), 0);
  out_.UpdateSmoothImage(f.get(), 30);
  out_.SetSize(5, 5);
  EXPECT_EQ(out_.SmoothCount(), 0);
  out_.SetSmoothImage(false);
  EXPECT_FALSE(out_.SmoothImage());
  TKoxCustomBitmap copy;
  // A bitmap that never had smoothing turned on takes the source directly, along with its size.
  copy.AssignKoxBitmap(f.get());
  EXPECT_EQ(copy.Data, f->Data);
}

}  // namespace
}  // namespace kelvora
