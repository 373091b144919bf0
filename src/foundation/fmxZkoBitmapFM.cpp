// The frame buffer's binding to the framework bitmap: whole rows moved through
// Map/Unmap, the framework bitmap made lazily and refreshed only when the
// buffer changed. Any one thread at a time, under the owner's lock.
#include "foundation/fmxZkoBitmapFM.h"

#include <cstring>

#include "fmx/Graphics.h"

namespace kelvora {

namespace {

// Rows of Width pixels between a pitched image and the unpadded buffer.
void CopyRows(void* dst, ptrdiff_t dstPitch, const void* src, ptrdiff_t srcPitch, size_t rowBytes,
              Integer rows) {
  if (dstPitch == srcPitch && size_t(dstPitch) == rowBytes) {
    std::memcpy(dst, src, rowBytes * size_t(rows));
    return;
  }
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (Integer y = 0; y < rows; ++y, d += dstPitch, s += srcPitch) std::memcpy(d, s, rowBytes);
}

}  // namespace

TKoxBitmapFM::TKoxBitmapFM(TBitmap* ABitmap) {
  AssignBitmap(ABitmap);
  ResetModify();
}

void TKoxBitmapFM::Assign(TPersistent* Source) {
  if (dynamic_cast<TBitmapSurface*>(Source)) {
    AssignGraphic(Source);
  } else if (auto* bmp = dynamic_cast<TBitmap*>(Source)) {
    AssignBitmap(bmp);
  } else {
    TKoxCustomBitmap::Assign(Source);
  }
}

void TKoxBitmapFM::AssignTo(TPersistent* Dest) {
  auto* bmp = dynamic_cast<TBitmap*>(Dest);
  if (!bmp) {
    TKoxCustomBitmap::AssignTo(Dest);
    return;
  }
  if (bmp->Width() != FWidth || bmp->Height() != FHeight) bmp->SetSize(FWidth, FHeight);
  TBitmapData d;
  if (!bmp->Map(TMapAccess::Write, d)) return;  // an empty bitmap has nothing to map
  CopyRows(d.Data, d.Pitch, Data.data(), FBytesPerLine, size_t(FBytesPerLine), FHeight);
  bmp->Unmap(d);
}

void TKoxBitmapFM::AssignBitmap(TBitmap* Source) {
  SetSize(Source->Width(), Source->Height());
  ModifiedData = true;
  TBitmapData d;
  if (!Source->Map(TMapAccess::Read, d)) return;
  CopyRows(Data.data(), FBytesPerLine, d.Data, d.Pitch, size_t(FBytesPerLine), FHeight);
  Source->Unmap(d);
}

TBitmap* TKoxBitmapFM::GetBitmap() {
  if (!FBitmap) {
    FBitmap = std::make_unique<TBitmap>();
    ModifiedData = true;
  }
  if (ModifiedData) AssignTo(FBitmap.get());
  ResetModify();
  return FBitmap.get();
}

void TKoxBitmapFM::UpdateData() {
  if (!FBitmap) return;
  AssignBitmap(FBitmap.get());
  ResetModify();
}

void TKoxBitmapFM::UpdateBitmap() { GetBitmap(); }

void TKoxBitmapFM::DrawTo(TCanvas* ACanvas, const TRectF& DstRect, bool HighSpeed, bool Opaque) const {
  if (!ACanvas || IsEmpty()) return;
  TBitmapData d;
  d.Data = const_cast<uint32_t*>(Data.data());  // only read
  d.Pitch = FBytesPerLine;
  d.Width = FWidth;
  d.Height = FHeight;
  d.PixelFormat = TPixelFormat::BGRA;
  ACanvas->DrawBitmapData(d, TRectF(0, 0, Single(FWidth), Single(FHeight)), DstRect, 1, HighSpeed, Opaque);
}

void TKoxBitmapFM::AssignSurf(const TBitmapSurface* Source) {
  SetSize(Source->Width(), Source->Height());
  ModifiedData = true;
  if (Data.empty()) return;
  // Pixel formats name the bytes in memory order: BGR is blue first, as the
  // buffer's pixels are; RGB and RGBA need red and blue exchanged.
  const TPixelFormat format = Source->PixelFormat();
  for (Integer y = 0; y < FHeight; ++y) {
    const auto* s = static_cast<const uint8_t*>(Source->Scanline(y));
    uint32_t* d = ScanLine(y);
    switch (format) {
      case TPixelFormat::BGRA:
        std::memcpy(d, s, size_t(FBytesPerLine));
        break;
      case TPixelFormat::RGBA:
        for (Integer x = 0; x < FWidth; ++x, s += 4)
          d[x] = uint32_t(s[3]) << 24 | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
        break;
      case TPixelFormat::BGR:
        for (Integer x = 0; x < FWidth; ++x, s += 3)
          d[x] = 0xFF000000u | uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
        break;
      case TPixelFormat::RGB:
        for (Integer x = 0; x < FWidth; ++x, s += 3)
          d[x] = 0xFF000000u | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
        break;
      case TPixelFormat::None:
        return;
    }
  }
}

}  // namespace kelvora
