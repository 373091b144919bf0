// UI framework stand-in: the Qt-free half of the graphics classes (brushes,
// fonts, bitmap surfaces). Any thread, one at a time per object.
#include "fmx/Graphics.h"

#include <algorithm>
#include <cstring>

namespace kelvora {

// Sizes and fills pixel surfaces, and keeps the drawing attributes of brushes, fonts and text
// settings along with their change notices. A surface derives its pitch and buffer from one size
// and format, using the byte count given here, where 0 means no usable format. Attribute setters
// store first and then call Changed, so a handler reads the new value; most skip the notice when
// the value is equal. Each Assign picks its copy by the source's runtime type and passes an
// unknown one to the base class. A font's notice travels on through the text settings that own it.
Integer PixelFormatBytes(TPixelFormat Format) {
  switch (Format) {
    case TPixelFormat::RGB:
    case TPixelFormat::BGR:
      return 3;
    case TPixelFormat::RGBA:
    case TPixelFormat::BGRA:
      return 4;
    case TPixelFormat::None:
      break;
  }
  return 0;
}

// ---- TBitmapSurface ----

void TBitmapSurface::SetSize(Integer AWidth, Integer AHeight, TPixelFormat APixelFormat) {
  // Negative sides count as 0, which gives an empty surface instead of a huge size_t in the
  // allocation below.
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  // The product is taken in 64 bits, and the area can fail where both sides pass: 20000 x 10000 is
  // 200,000,000 pixels, above 1 << 27 = 134,217,728. Throwing here leaves the old surface
  // untouched.
  if (AWidth > KoxMaxBitmapSide || AHeight > KoxMaxBitmapSide ||
      int64_t(AWidth) * AHeight > KoxMaxBitmapPixels) {
    throw EBitmapSizeTooBig("Bitmap size too big: " + std::to_string(AWidth) + "x" + std::to_string(AHeight));
  }
  if (PixelFormatBytes(APixelFormat) == 0) APixelFormat = TPixelFormat::BGRA;
  FPixelFormat = APixelFormat;
  FWidth = AWidth;
  FHeight = AHeight;
  // Rows are packed without padding: 5 RGB pixels give a pitch of 15, not 16.
  FPitch = AWidth * PixelFormatBytes(APixelFormat);
  // Overwrites the whole buffer with zeros, so old pixels are lost even when the size stays the
  // same.
  FBits.assign(size_t(FPitch) * size_t(FHeight), 0);
}

void TBitmapSurface::Clear() {
  FBits.clear();
  // clear() alone keeps the vector's capacity; this asks for the memory back.
  FBits.shrink_to_fit();
  FWidth = FHeight = FPitch = 0;
}

void TBitmapSurface::Assign(TPersistent* Source) {
  if (auto* bmp = dynamic_cast<TBitmap*>(Source)) {
    SetSize(bmp->Width(), bmp->Height(), TPixelFormat::BGRA);
    TBitmapData data;
    if (bmp->Map(TMapAccess::Read, data)) {
      // Goes row by row because the mapping's pitch may differ from this one; FPitch is exactly
      // Width * 4 here, so only pixels are copied.
      for (Integer y = 0; y < FHeight; ++y) std::memcpy(Scanline(y), data.GetScanline(y), size_t(FPitch));
      bmp->Unmap(data);
    }
    return;
  }
  if (auto* surf = dynamic_cast<TBitmapSurface*>(Source)) {
    if (surf == this) return;
    FBits = surf->FBits;
    FWidth = surf->FWidth;
    FHeight = surf->FHeight;
    FPitch = surf->FPitch;
    // A surface source keeps its own format; only the bitmap path above forces BGRA.
    FPixelFormat = surf->FPixelFormat;
    return;
  }
  TPersistent::Assign(Source);
}

void TBitmapSurface::AssignTo(TPersistent* Dest) {
  if (auto* bmp = dynamic_cast<TBitmap*>(Dest)) {
    bmp->Assign(this);
    return;
  }
  TPersistent::AssignTo(Dest);
}

// ---- brushes ----

void TBrush::Changed() {
  if (OnChanged) OnChanged(this);
}

void TBrush::SetKind(TBrushKind Value) {
  if (FKind == Value) return;
  FKind = Value;
  Changed();
}

void TBrush::SetColor(TAlphaColor Value) {
  if (FColor == Value) return;
  FColor = Value;
  Changed();
}

void TBrush::Assign(TPersistent* Source) {
  if (auto* b = dynamic_cast<TBrush*>(Source)) {
    FKind = b->FKind;
    FColor = b->FColor;
    // Raised even when nothing differs, unlike in the setters. OnChanged itself is not copied, so
    // each brush keeps its own listener.
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

void TStrokeBrush::SetThickness(Single Value) {
  if (FThickness == Value) return;
  FThickness = Value;
  Changed();
}

void TStrokeBrush::SetDash(TStrokeDash Value) {
  if (FDash == Value) return;
  FDash = Value;
  // The array only has meaning for Custom, so a preset pattern drops it.
  if (Value != TStrokeDash::Custom) FDashArray.clear();
  Changed();
}

void TStrokeBrush::SetCustomDash(const std::vector<Single>& Dash, Single Offset) {
  FDash = TStrokeDash::Custom;
  FDashArray = Dash;
  FDashOffset = Offset;
  Changed();
}

void TStrokeBrush::SetCap(TStrokeCap Value) {
  if (FCap == Value) return;
  FCap = Value;
  Changed();
}

void TStrokeBrush::SetJoin(TStrokeLineJoin Value) {
  if (FJoin == Value) return;
  FJoin = Value;
  Changed();
}

// Copies the stroke fields first and leaves the notice to TBrush::Assign, so listeners hear once,
// with everything in place. A plain TBrush source changes just kind and colour.
void TStrokeBrush::Assign(TPersistent* Source) {
  if (auto* s = dynamic_cast<TStrokeBrush*>(Source)) {
    FThickness = s->FThickness;
    FDash = s->FDash;
    FDashArray = s->FDashArray;
    FDashOffset = s->FDashOffset;
    FCap = s->FCap;
    FJoin = s->FJoin;
  }
  TBrush::Assign(Source);
}

// ---- font ----

void TFont::Changed() {
  if (OnChanged) OnChanged(this);
}

void TFont::SetFamily(const std::string& Value) {
  if (FFamily == Value) return;
  FFamily = Value;
  Changed();
}

void TFont::SetSize(Single Value) {
  if (FSize == Value) return;
  FSize = Value;
  Changed();
}

void TFont::SetStyle(TFontStyles Value) {
  if (FStyle == Value) return;
  FStyle = Value;
  Changed();
}

void TFont::Assign(TPersistent* Source) {
  if (auto* f = dynamic_cast<TFont*>(Source)) {
    if (f == this) return;
    FFamily = f->FFamily;
    FSize = f->FSize;
    FStyle = f->FStyle;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

// ---- text settings ----

TTextSettings::TTextSettings() {
  // Forwards font edits made through Font() to this object's listeners; replacing the font's
  // OnChanged cuts that link.
  FFont.OnChanged = [this](TObject*) { Changed(); };
}

void TTextSettings::Changed() {
  if (OnChanged) OnChanged(this);
}

void TTextSettings::SetFontColor(TAlphaColor Value) {
  if (FFontColor == Value) return;
  FFontColor = Value;
  Changed();
}

void TTextSettings::SetHorzAlign(TTextAlign Value) {
  if (FHorzAlign == Value) return;
  FHorzAlign = Value;
  Changed();
}

void TTextSettings::SetVertAlign(TTextAlign Value) {
  if (FVertAlign == Value) return;
  FVertAlign = Value;
  Changed();
}

void TTextSettings::SetWordWrap(bool Value) {
  if (FWordWrap == Value) return;
  FWordWrap = Value;
  Changed();
}

void TTextSettings::SetTrimming(TTextTrimming Value) {
  if (FTrimming == Value) return;
  FTrimming = Value;
  Changed();
}

void TTextSettings::Assign(TPersistent* Source) {
  if (auto* t = dynamic_cast<TTextSettings*>(Source)) {
    if (t == this) return;
    // One change notice for the whole copy.
    TNotifyEvent saved = std::move(OnChanged);
    // FFont.Assign below reaches Changed through the font's handler, and would otherwise notify
    // while the colour and alignments are still old. The explicit reset is needed because a move
    // need not leave its source empty.
    OnChanged = nullptr;
    FFont.Assign(&t->FFont);
    FFontColor = t->FFontColor;
    FHorzAlign = t->FHorzAlign;
    FVertAlign = t->FVertAlign;
    FWordWrap = t->FWordWrap;
    FTrimming = t->FTrimming;
    // Must be restored before Changed, or the single notice would reach nobody.
    OnChanged = std::move(saved);
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

}  // namespace kelvora
