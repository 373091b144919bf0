// The suite's frame: a plain 32-bit pixel buffer (0xAARRGGBB, rows of exactly
// Width pixels, top row first) that worker threads fill, copy, scale, smooth and
// hand on. It has no lock: whoever owns a bitmap guards it with its own lock.
// TKoxBitmapFM binds it to a framework bitmap for painting.
//
// Lock/Unlock do nothing: every caller already holds its owner's frame or
// display lock around a bitmap, so a lock per frame would cost without guarding
// anything more.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fmx/Types.h"
#include "rtl/Classes.h"

static_assert(std::endian::native == std::endian::little,
              "pixels and BMP headers are laid out for a little-endian machine");

namespace kelvora {

class TBitmap;

// Pixel buffers start on a cache line. libjpeg-turbo writes decoded rows that
// start on a 32-byte boundary with streaming stores; frames that take turns
// (a decoder hands its buffer on and gets an older one back) then do not
// evict each other on the way in, which costs a tenth of a 1080p decode.
// Frame-sized buffers (2 MiB and more) start on a huge-page boundary and ask
// the kernel for huge pages: a 1080p frame then takes 4 TLB entries instead of
// 2048, and the first touch of a new one 4 page faults instead of 2048.
//
// Every buffer is followed by kKoxPixelTailRoom bytes that hold no pixel:
// vector code (FFmpeg's scaler) stores whole blocks and may run past the last
// row's end, as FFmpeg's own frames allow for. A row that ends on a
// kKoxPixelAlign boundary keeps such a block inside its own row, and the tail
// room takes the last row's.
inline constexpr size_t kKoxPixelAlign = 64;
inline constexpr size_t kKoxPixelTailRoom = 256;
void* KoxAllocPixels(size_t Bytes);
void KoxFreePixels(void* P, size_t Bytes) noexcept;

template <class T>
struct TKoxPixelAllocator {
  using value_type = T;
  TKoxPixelAllocator() noexcept = default;
  template <class U>
  TKoxPixelAllocator(const TKoxPixelAllocator<U>&) noexcept {}
  T* allocate(size_t N) { return static_cast<T*>(KoxAllocPixels(N * sizeof(T))); }
  void deallocate(T* P, size_t N) noexcept { KoxFreePixels(P, N * sizeof(T)); }
  template <class U>
  bool operator==(const TKoxPixelAllocator<U>&) const noexcept {
    return true;
  }
};

// Width x Height 32-bit pixels.
using TKoxPixels = std::vector<uint32_t, TKoxPixelAllocator<uint32_t>>;

// BMP flavour written by SaveToFile.
enum TKoxTypeBitmap : uint8_t { komtb24, komtb32 };

#pragma pack(push, 1)
struct TBitmapFileHeader {
  uint16_t bfType;
  uint32_t bfSize;
  uint16_t bfReserved1;
  uint16_t bfReserved2;
  uint32_t bfOffBits;
};
static_assert(sizeof(TBitmapFileHeader) == 14);

struct TBitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
static_assert(sizeof(TBitmapInfoHeader) == 40);

struct TBitmapV5Header {
  uint32_t bV5Size;
  int32_t bV5Width;
  int32_t bV5Height;
  uint16_t bV5Planes;
  uint16_t bV5BitCount;
  uint32_t bV5Compression;
  uint32_t bV5SizeImage;
  int32_t bV5XPelsPerMeter;
  int32_t bV5YPelsPerMeter;
  uint32_t bV5ClrUsed;
  uint32_t bV5ClrImportant;
  uint32_t bV5RedMask;
  uint32_t bV5GreenMask;
  uint32_t bV5BlueMask;
  uint32_t bV5AlphaMask;
  uint32_t bV5CSType;
  int32_t bV5Endpoints[9];
  uint32_t bV5GammaRed;
  uint32_t bV5GammaGreen;
  uint32_t bV5GammaBlue;
  uint32_t bV5Intent;
  uint32_t bV5ProfileData;
  uint32_t bV5ProfileSize;
  uint32_t bV5Reserved;
};
static_assert(sizeof(TBitmapV5Header) == 124);

// The 54-byte head of a 24-bit file.
struct TBMPHeader {
  TBitmapFileHeader FileHeader;
  TBitmapInfoHeader InfoHeader;
};
static_assert(sizeof(TBMPHeader) == 54);
#pragma pack(pop)

class TKoxCustomBitmap : public TPersistent {
public:
  TKoxCustomBitmap();
  // All pixels 0.
  TKoxCustomBitmap(Integer AWidth, Integer AHeight);
  // A copy of ABitmap; both modified flags clear.
  explicit TKoxCustomBitmap(const TKoxCustomBitmap* ABitmap);
  // Here only the flags: the copy is made by TKoxBitmapFM's constructor.
  explicit TKoxCustomBitmap(TBitmap* ABitmap);
  ~TKoxCustomBitmap() override;

  // Width x Height pixels, top row first, no row padding.
  TKoxPixels Data;
  // The framework bitmap is newer: the buffer must be refreshed from it.
  bool Modified = false;
  // The buffer is newer: the framework bitmap must be refreshed from it. Every
  // operation that writes pixels sets it; code writing Data directly sets it too.
  bool ModifiedData = false;
  // Frame counter of UpdateInfo, 0..2147483646.
  Integer UpdateIndex = 0;
  Int64 LastUpdateTickCount = 0;

  // ---- copying ----
  // From a TKoxCustomBitmap; anything else as the run-time library does.
  void Assign(TPersistent* Source) override;
  // Same size and pixels as Source (through the smoothing window when on).
  void AssignKoxBitmap(const TKoxCustomBitmap* Source);
  // A framework TBitmap goes to AssignBitmap; anything else through a
  // temporary framework bitmap.
  void AssignGraphic(TPersistent* Source);
  // Nothing in this class; TKoxBitmapFM copies the framework bitmap in.
  virtual void AssignBitmap(TBitmap* Source);
  // The bound framework bitmap (nil here until a TKoxBitmapFM makes it).
  virtual TBitmap* GetBitmap();
  virtual void UpdateData();
  virtual void UpdateBitmap();

  // ---- size ----
  // Nothing when unchanged. Raises EKoMediaError for a negative size or one
  // whose byte count does not fit an Integer.
  virtual void SetSize(Integer AWidth, Integer AHeight);
  void SetWidth(Integer Value);
  void SetHeight(Integer Value);
  Integer Width() const { return FWidth; }
  Integer Height() const { return FHeight; }
  Integer BytesPerLine() const { return FBytesPerLine; }
  Integer GetLength() const { return FWidth * FHeight; }
  // Bytes of the pixel buffer.
  size_t GetSize() const { return size_t(FBytesPerLine) * size_t(FHeight); }
  TRectF ClientRect() const { return TRectF(0, 0, Single(FWidth), Single(FHeight)); }
  bool IsEmpty() const { return FWidth == 0 || FHeight == 0; }
  // First pixel of row Y; no range check.
  uint32_t* ScanLine(Integer Y) { return Data.data() + ptrdiff_t(Y) * FWidth; }
  const uint32_t* ScanLine(Integer Y) const { return Data.data() + ptrdiff_t(Y) * FWidth; }
  void Lock() {}
  void Unlock() {}

  // ---- filling and outlines ----
  // Every byte of the buffer set to Value.
  void FillData(Byte Value);
  // Opaque white.
  void Reset() { FillData(255); }
  // Count bytes set to Value from the first byte of pixel Index; the range is
  // cut to the buffer.
  void FillCharEx(Integer Index, Integer Count, Byte Value);
  // The pixels of ARect (rounded, cut to the bitmap) set to AColor, alpha included.
  void FillRect(const TRectF& ARect, TAlphaColor AColor);
  // A one-pixel opaque outline, cut to the bitmap's border.
  void Rectangle(Single ALeft, Single ATop, Single ARight, Single ABottom, TAlphaColor AColor);

  // ---- import ----
  // Takes a DIB of 32, 24, 16 or 15 bits per pixel with rows padded to 4
  // bytes; opaque alpha. InvertHeight: the first DIB row is the bottom row.
  // InvertColor: red and blue exchanged. Other depths only size the buffer.
  void AssignFromDIB(Integer BPP, Integer AWidth, Integer AHeight, const void* DIBPtr, bool InvertHeight,
                     bool InvertColor);

  // ---- copies between bitmaps (clipped to both) ----
  // Source's rectangle of SourceBitmap into this bitmap's Dest rectangle,
  // scaling when the sizes differ. With IsTransparentColor, source pixels equal
  // to IgnoreColor leave the destination as it is.
  void CopyRect(const TRectF& Dest, TKoxCustomBitmap* SourceBitmap, const TRectF& Source,
                bool IsTransparentColor = false, TAlphaColor IgnoreColor = 0);
  // The whole of ABitmap with its top left corner at (X, Y).
  void Draw(Integer X, Integer Y, TKoxCustomBitmap* ABitmap, bool IsTransparentColor = false,
            TAlphaColor IgnoreColor = 0);
  void Draw(Integer X, Integer Y, TBitmap* ABitmap, bool IsTransparentColor = false,
            TAlphaColor IgnoreColor = 0);
  // Anything a framework bitmap can be assigned from.
  void Draw(Integer X, Integer Y, TPersistent* ABitmap, bool IsTransparentColor = false,
            TAlphaColor IgnoreColor = 0);
  // The whole of ABitmap scaled into Rect.
  void StretchDraw(const TRectF& Rect, TKoxCustomBitmap* ABitmap, bool IsTransparentColor = false,
                   TAlphaColor IgnoreColor = 0);
  void StretchDraw(const TRectF& Rect, TBitmap* ABitmap, bool IsTransparentColor = false,
                   TAlphaColor IgnoreColor = 0);
  // The flag comes before the colour; the swapped order does not compile.
  void StretchDraw(const TRectF&, TKoxCustomBitmap*, TAlphaColor, bool) = delete;
  void StretchDraw(const TRectF&, TBitmap*, TAlphaColor, bool) = delete;

  // ---- change tracking ----
  // Next frame number (after 2147483646 comes 0) and its time.
  void UpdateInfo();
  void ResetModify() {
    Modified = false;
    ModifiedData = false;
  }
  // Reconciles buffer and framework bitmap (whichever is newer wins).
  void Update();

  // ---- 24-bit DIB exchange ----
  // Width x Height x 3 bytes (blue, green, red), top row first, no padding,
  // from std::malloc: the caller frees it with std::free. nil when empty.
  void* GetDIB24() const;
  // Reads Width x Height x 3 bytes into the pixels (alpha 255); the bitmap
  // must already have its size.
  void SetDIB24(const void* DIBPtr);

  // Blue, green and red become their mean; alpha kept.
  void Grayscale();

  // ---- files ----
  // 24-bit BMP (54-byte header, rows bottom-up, padded to 4 bytes).
  void SaveToStream(TStream* Stream) const;
  // 32-bit BMP with a version-5 header (pixels at offset 138).
  void SaveToStream32bit(TStream* Stream) const;
  // A BMP as written by SaveToStream or SaveToStream32bit, alpha opaque.
  // Raises EKoMediaError for a header it cannot read (size, depth,
  // compression, top-down rows) and EReadError when the stream does not hold
  // the pixel data; the bitmap is unchanged then.
  void LoadFromStream(TStream* Stream);
  void LoadFromFile(const std::string& AFileName);
  // Creates or replaces the file.
  void SaveToFile(const std::string& AFileName, TKoxTypeBitmap ATypeBitmap = komtb24) const;

  // ---- temporal smoothing ----
  bool SmoothImage() const { return FSmoothImage; }
  void SetSmoothImage(bool Value);
  // Empties the smoothing window.
  void ClearSmoothImage();
  // Adds Source (of this bitmap's size) to the window and makes this bitmap
  // the mean of the window; Now is the frame's time in ms (KoxGetTickCount).
  void UpdateSmoothImage(const TKoxCustomBitmap* Source, Int64 Now);
  void UpdateSmoothImage(const TKoxCustomBitmap* Source);
  Integer SmoothCount() const { return FSmoothCount; }

protected:
  void Resize();
  void DrawThroughBitmap(Integer X, Integer Y, TBitmap* ABitmap, bool IsTransparentColor,
                         TAlphaColor IgnoreColor);

  Integer FWidth = 0;
  Integer FHeight = 0;
  Integer FBytesPerLine = 0;
  // Made by TKoxBitmapFM on first use; owned.
  std::unique_ptr<TBitmap> FBitmap;

private:
  void SmoothRestart(const TKoxCustomBitmap* Source);

  bool FSmoothImage = false;
  // Up to three recent frames, oldest first; only while smoothing is on.
  std::vector<std::unique_ptr<TKoxCustomBitmap>> ListImg;
  // Running sums of the window, four a pixel in the pixel's byte order (blue,
  // green, red, alpha); each at most 3 x 255.
  std::vector<uint16_t> SumData;
  Integer FSmoothCount = 0;
  Int64 UpdateTime = 0;
};

}  // namespace kelvora
