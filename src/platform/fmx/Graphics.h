// UI framework stand-in: bitmaps, canvases, brushes, fonts, text layouts and
// the bitmap codecs. A bitmap and its canvas are plain images that any one
// thread at a time may use; a control's canvas is used on the main thread
// while the control paints. Text needs the application object (Forms.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Types.h"
#include "rtl/Classes.h"

namespace kelvora {

class TBitmap;
class TCanvas;
class TCanvasSaveState;

class EBitmapLoadingFailed : public Exception {
public:
  using Exception::Exception;
};

class EBitmapSavingFailed : public Exception {
public:
  using Exception::Exception;
};

class EBitmapSizeTooBig : public Exception {
public:
  using Exception::Exception;
};

// The largest side and area a bitmap may have; larger requests and decoded
// images are refused rather than exhausting memory on a hostile header.
constexpr Integer KoxMaxBitmapSide = 32767;
constexpr int64_t KoxMaxBitmapPixels = int64_t(1) << 27;

enum class TPixelFormat { None, RGB, RGBA, BGR, BGRA };
Integer PixelFormatBytes(TPixelFormat Format);

enum class TMapAccess { Read, Write, ReadWrite };

// A mapped view of a bitmap's pixels: rows of Width pixels, Pitch bytes apart,
// top row first. Pixels of a BGRA mapping are 0xAARRGGBB values with straight
// (not premultiplied) alpha.
struct TBitmapData {
  void* Data = nullptr;
  Integer Pitch = 0;
  Integer Width = 0;
  Integer Height = 0;
  TPixelFormat PixelFormat = TPixelFormat::None;

  void* GetScanline(Integer Row) const { return static_cast<uint8_t*>(Data) + ptrdiff_t(Row) * Pitch; }
  void* GetPixelAddr(Integer X, Integer Y) const {
    return static_cast<uint8_t*>(GetScanline(Y)) + ptrdiff_t(X) * BytesPerPixel();
  }
  // BGRA pixels; no bounds checks (callers stay inside Width x Height).
  TAlphaColor GetPixel(Integer X, Integer Y) const { return static_cast<const uint32_t*>(GetScanline(Y))[X]; }
  void SetPixel(Integer X, Integer Y, TAlphaColor Color) const {
    static_cast<uint32_t*>(GetScanline(Y))[X] = Color;
  }
  Integer BytesPerPixel() const { return PixelFormatBytes(PixelFormat); }
  Integer BytesPerLine() const { return Width * BytesPerPixel(); }

private:
  friend class TBitmap;
  TBitmap* FBitmap = nullptr;
  TMapAccess FAccess = TMapAccess::Read;
};

struct TBitmapCodecSaveParams {
  Integer Quality = 90;  // JPEG quality, 0..100
};

// A plain pixel buffer that the codecs decode into and encode from: rows of
// Width pixels of the format's size, Pitch bytes apart, top row first.
class TBitmapSurface : public TPersistent {
public:
  TBitmapSurface() = default;
  // Raises EBitmapSizeTooBig past the size limits.
  void SetSize(Integer AWidth, Integer AHeight, TPixelFormat APixelFormat = TPixelFormat::BGRA);
  void Clear();
  Integer Width() const { return FWidth; }
  Integer Height() const { return FHeight; }
  Integer Pitch() const { return FPitch; }
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  Integer BytesPerPixel() const { return PixelFormatBytes(FPixelFormat); }
  uint8_t* Bits() { return FBits.data(); }
  const uint8_t* Bits() const { return FBits.data(); }
  void* Scanline(Integer Row) { return FBits.data() + ptrdiff_t(Row) * FPitch; }
  const void* Scanline(Integer Row) const { return FBits.data() + ptrdiff_t(Row) * FPitch; }
  // A BGRA surface's pixel, no bounds checks.
  TAlphaColor GetPixel(Integer X, Integer Y) const { return static_cast<const uint32_t*>(Scanline(Y))[X]; }
  void SetPixel(Integer X, Integer Y, TAlphaColor Color) { static_cast<uint32_t*>(Scanline(Y))[X] = Color; }
  // From a TBitmap or another surface (as BGRA).
  void Assign(TPersistent* Source) override;

protected:
  // Into a TBitmap.
  void AssignTo(TPersistent* Dest) override;

private:
  std::vector<uint8_t> FBits;
  Integer FWidth = 0;
  Integer FHeight = 0;
  Integer FPitch = 0;
  TPixelFormat FPixelFormat = TPixelFormat::BGRA;
};

// The framework's image codecs (PNG, JPEG, BMP and whatever else the
// platform's image library reads). Format names are file extensions with or
// without the dot ("png", ".jpg"). Loads produce BGRA surfaces; nothing raises.
class TBitmapCodecManager {
public:
  static bool LoadFromStream(TStream* Stream, TBitmapSurface* Bitmap, Integer MaxSizeLimit = 0);
  static bool LoadFromFile(const std::string& FileName, TBitmapSurface* Bitmap, Integer MaxSizeLimit = 0);
  static bool LoadFromMemory(const void* Data, size_t Size, TBitmapSurface* Bitmap, Integer MaxSizeLimit = 0);
  static bool SaveToStream(TStream* Stream, const TBitmapSurface* Bitmap, const std::string& Extension,
                           const TBitmapCodecSaveParams* SaveParams = nullptr);
  static bool SaveToFile(const std::string& FileName, const TBitmapSurface* Bitmap,
                         const TBitmapCodecSaveParams* SaveParams = nullptr);
  static bool SaveToMemory(std::vector<uint8_t>& Out, const TBitmapSurface* Bitmap,
                           const std::string& Extension, const TBitmapCodecSaveParams* SaveParams = nullptr);
  // True when Extension names a format that can be written.
  static bool IsCodecClassRegistered(const std::string& Extension);
};

// ---- brushes and fonts ----

enum class TBrushKind { None, Solid, Gradient, Bitmap, Resource };
enum class TStrokeDash { Solid, Dash, Dot, DashDot, DashDotDot, Custom };
enum class TStrokeCap { Flat, Round };
enum class TStrokeLineJoin { Miter, Round, Bevel };

class TBrush : public TPersistent {
public:
  TBrush(TBrushKind AKind, TAlphaColor AColor) : FKind(AKind), FColor(AColor) {}
  TBrushKind Kind() const { return FKind; }
  void SetKind(TBrushKind Value);
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor Value);
  void Assign(TPersistent* Source) override;
  TNotifyEvent OnChanged;

protected:
  void Changed();

private:
  TBrushKind FKind;
  TAlphaColor FColor;
};

class TStrokeBrush : public TBrush {
public:
  TStrokeBrush(TBrushKind AKind, TAlphaColor AColor) : TBrush(AKind, AColor) {}
  Single Thickness() const { return FThickness; }
  void SetThickness(Single Value);
  TStrokeDash Dash() const { return FDash; }
  void SetDash(TStrokeDash Value);
  // Dash and gap lengths in multiples of the thickness; makes the dash Custom.
  void SetCustomDash(const std::vector<Single>& Dash, Single Offset);
  const std::vector<Single>& DashArray() const { return FDashArray; }
  Single DashOffset() const { return FDashOffset; }
  TStrokeCap Cap() const { return FCap; }
  void SetCap(TStrokeCap Value);
  TStrokeLineJoin Join() const { return FJoin; }
  void SetJoin(TStrokeLineJoin Value);
  void Assign(TPersistent* Source) override;

private:
  Single FThickness = 1;
  TStrokeDash FDash = TStrokeDash::Solid;
  std::vector<Single> FDashArray;
  Single FDashOffset = 0;
  TStrokeCap FCap = TStrokeCap::Flat;
  TStrokeLineJoin FJoin = TStrokeLineJoin::Miter;
};

enum class TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using enum TFontStyle;
using TFontStyles = TSet<TFontStyle>;

// The family name is kept as set ("Tahoma"); drawing falls back to an
// installed family when it is missing (KoxResolveFontFamily).
class TFont : public TPersistent {
public:
  static constexpr const char* DefaultFamily = "Tahoma";
  static constexpr Single DefaultSize = 12;

  TFont() = default;
  const std::string& Family() const { return FFamily; }
  void SetFamily(const std::string& Value);
  // Size in device-independent pixels (the em height).
  Single Size() const { return FSize; }
  void SetSize(Single Value);
  TFontStyles Style() const { return FStyle; }
  void SetStyle(TFontStyles Value);
  bool Equals(const TFont& Other) const {
    return FFamily == Other.FFamily && FSize == Other.FSize && FStyle == Other.FStyle;
  }
  void Assign(TPersistent* Source) override;
  TNotifyEvent OnChanged;

private:
  void Changed();
  std::string FFamily = DefaultFamily;
  Single FSize = DefaultSize;
  TFontStyles FStyle;
};

enum class TTextAlign { Center, Leading, Trailing };
enum class TTextTrimming { None, Character, Word };

// How a text control draws its text: font, colour, alignment, wrapping.
class TTextSettings : public TPersistent {
public:
  TTextSettings();
  TFont* Font() { return &FFont; }
  const TFont* Font() const { return &FFont; }
  void SetFont(TFont* Value) { FFont.Assign(Value); }
  TAlphaColor FontColor() const { return FFontColor; }
  void SetFontColor(TAlphaColor Value);
  TTextAlign HorzAlign() const { return FHorzAlign; }
  void SetHorzAlign(TTextAlign Value);
  TTextAlign VertAlign() const { return FVertAlign; }
  void SetVertAlign(TTextAlign Value);
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool Value);
  TTextTrimming Trimming() const { return FTrimming; }
  void SetTrimming(TTextTrimming Value);
  void Assign(TPersistent* Source) override;
  // Raised after any change, the font's included.
  TNotifyEvent OnChanged;

private:
  void Changed();
  TFont FFont;
  TAlphaColor FFontColor = TAlphaColors::Black;
  TTextAlign FHorzAlign = TTextAlign::Leading;
  TTextAlign FVertAlign = TTextAlign::Center;
  bool FWordWrap = false;
  TTextTrimming FTrimming = TTextTrimming::None;
};

// The installed family that text in Family is drawn with: Family itself when
// installed, else a metric-compatible or default installed family. Needs the
// application object; returns Family unchanged without one.
std::string KoxResolveFontFamily(const std::string& Family);

// ---- canvas ----

enum class TCorner { TopLeft, TopRight, BottomLeft, BottomRight };
using TCorners = TSet<TCorner>;
inline const TCorners AllCorners{TCorner::TopLeft, TCorner::TopRight, TCorner::BottomLeft,
                                 TCorner::BottomRight};
enum class TCornerType { Round, Bevel, InnerRound, InnerLine };
enum class TFillTextFlag { RightToLeft };
using TFillTextFlags = TSet<TFillTextFlag>;
using TPolygon = std::vector<TPointF>;

// Draws on a bitmap or on a control. Every drawing call needs an open scene:
// BeginScene/EndScene around drawing on a bitmap (they nest); a control's
// canvas is open while its Paint runs. Opacity (0..1, larger counts as 1)
// multiplies the alpha of the brush colour. Shapes are antialiased; text is
// drawn in the fill colour.
class TCanvas : public TObject {
public:
  struct Impl;
  explicit TCanvas(std::unique_ptr<Impl> AImpl);
  ~TCanvas() override;

  // False when the target cannot be drawn on now (an empty bitmap, a control
  // outside its paint).
  bool BeginScene();
  void EndScene();
  int BeginSceneCount() const;

  TBrush* Fill() { return &FFill; }
  TStrokeBrush* Stroke() { return &FStroke; }
  TFont* Font() { return &FFont; }
  // The bitmap drawn on, or nil for a control's canvas.
  TBitmap* Bitmap() const;
  Integer Width() const;
  Integer Height() const;
  Single Scale() const { return 1; }

  void Clear(TAlphaColor Color);
  void ClearRect(const TRectF& ARect, TAlphaColor AColor = 0);

  void FillRect(const TRectF& ARect, Single XRadius, Single YRadius, const TCorners& ACorners,
                Single AOpacity, TCornerType ACornerType = TCornerType::Round);
  void FillRect(const TRectF& ARect, Single XRadius, Single YRadius, const TCorners& ACorners,
                Single AOpacity, const TBrush* ABrush, TCornerType ACornerType = TCornerType::Round);
  void FillRect(const TRectF& ARect, Single AOpacity) { FillRect(ARect, 0, 0, AllCorners, AOpacity); }
  void DrawRect(const TRectF& ARect, Single XRadius, Single YRadius, const TCorners& ACorners,
                Single AOpacity, TCornerType ACornerType = TCornerType::Round);
  void DrawRect(const TRectF& ARect, Single XRadius, Single YRadius, const TCorners& ACorners,
                Single AOpacity, const TStrokeBrush* ABrush, TCornerType ACornerType = TCornerType::Round);
  void DrawRect(const TRectF& ARect, Single AOpacity) { DrawRect(ARect, 0, 0, AllCorners, AOpacity); }
  void FillEllipse(const TRectF& ARect, Single AOpacity);
  void FillEllipse(const TRectF& ARect, Single AOpacity, const TBrush* ABrush);
  void DrawEllipse(const TRectF& ARect, Single AOpacity);
  void DrawEllipse(const TRectF& ARect, Single AOpacity, const TStrokeBrush* ABrush);
  void FillPolygon(const TPolygon& Points, Single AOpacity);
  void DrawPolygon(const TPolygon& Points, Single AOpacity);
  void DrawLine(const TPointF& APt1, const TPointF& APt2, Single AOpacity);
  void DrawLine(const TPointF& APt1, const TPointF& APt2, Single AOpacity, const TStrokeBrush* ABrush);
  // SrcRect of ABitmap into DstRect, scaled; HighSpeed picks the nearest
  // pixel instead of smoothing.
  void DrawBitmap(const TBitmap* ABitmap, const TRectF& SrcRect, const TRectF& DstRect, Single AOpacity,
                  bool HighSpeed = false);
  // The same from pixels the caller holds (a BGRA view such as Map gives),
  // read in place: nothing is copied into a bitmap first. The pixels must
  // stay unchanged until the call returns. Opaque: the caller knows every
  // alpha is 255, so they are drawn as they are, without the conversion to
  // premultiplied alpha that straight alpha needs.
  void DrawBitmapData(const TBitmapData& Source, const TRectF& SrcRect, const TRectF& DstRect,
                      Single AOpacity, bool HighSpeed = false, bool Opaque = false);

  void FillText(const TRectF& ARect, const std::string& AText, bool WordWrap, Single AOpacity,
                const TFillTextFlags& Flags, TTextAlign ATextAlign,
                TTextAlign AVTextAlign = TTextAlign::Center);
  // ARect's size becomes the size of AText laid out in it.
  void MeasureText(TRectF& ARect, const std::string& AText, bool WordWrap, const TFillTextFlags& Flags,
                   TTextAlign ATextAlign, TTextAlign AVTextAlign);
  Single TextWidth(const std::string& AText);
  Single TextHeight(const std::string& AText);

  // Only the area inside every intersected rectangle (and outside every
  // excluded one) is drawn until the state is restored or the scene ends.
  void IntersectClipRect(const TRectF& ARect);
  void ExcludeClipRect(const TRectF& ARect);
  // Keeps fill, stroke, font and clipping; the state object belongs to the
  // canvas and is reused after RestoreState.
  TCanvasSaveState* SaveState();
  void RestoreState(TCanvasSaveState* State);

  Impl* Handle() const { return FImpl.get(); }

private:
  std::unique_ptr<Impl> FImpl;
  TBrush FFill{TBrushKind::Solid, TAlphaColors::Black};
  TStrokeBrush FStroke{TBrushKind::Solid, TAlphaColors::Black};
  TFont FFont;
};

// ---- bitmap ----

// A 32-bit BGRA image with straight alpha. Usable off the main thread (one
// thread at a time); its canvas and codecs too.
class TBitmap : public TPersistent {
public:
  struct Impl;
  TBitmap();
  // Raises EBitmapSizeTooBig past the size limits.
  TBitmap(Integer AWidth, Integer AHeight);
  ~TBitmap() override;

  Integer Width() const;
  Integer Height() const;
  // Pixels kept when the size does not change; a new size starts transparent
  // black. Not while a scene is open on the bitmap's canvas.
  void SetSize(Integer AWidth, Integer AHeight);
  void SetWidth(Integer Value) { SetSize(Value, Height()); }
  void SetHeight(Integer Value) { SetSize(Width(), Value); }
  bool IsEmpty() const { return Width() == 0 || Height() == 0; }
  TPixelFormat PixelFormat() const { return TPixelFormat::BGRA; }
  Single BitmapScale() const { return 1; }

  // False for an empty bitmap. Data stays valid until Unmap.
  bool Map(TMapAccess Access, TBitmapData& Data);
  void Unmap(TBitmapData& Data);

  // Created on first use; lives as long as the bitmap.
  TCanvas* Canvas();
  bool CanvasAllocated() const;

  void Clear(TAlphaColor Color);
  void ClearRect(const TRectF& ARect, TAlphaColor AColor = 0);
  // Pixels of Source's SrcRect copied unscaled to (DestX, DestY), clipped.
  void CopyFromBitmap(const TBitmap* Source, const TRect& SrcRect, Integer DestX, Integer DestY);

  // By the content, not the name; raises EBitmapLoadingFailed.
  void LoadFromFile(const std::string& FileName);
  void LoadFromStream(TStream* Stream);
  // The format by the file's extension; raises EBitmapSavingFailed.
  void SaveToFile(const std::string& FileName, const TBitmapCodecSaveParams* SaveParams = nullptr);
  void SaveToStream(TStream* Stream, const std::string& Extension = ".png",
                    const TBitmapCodecSaveParams* SaveParams = nullptr);
  bool LoadFromMemory(const void* Data, size_t Size);
  bool SaveToMemory(std::vector<uint8_t>& Out, const std::string& Extension,
                    const TBitmapCodecSaveParams* SaveParams = nullptr) const;

  // From a TBitmap or TBitmapSurface; nil empties it.
  void Assign(TPersistent* Source) override;
  TNotifyEvent OnChange;

  Impl* Handle() const { return FImpl.get(); }

protected:
  void AssignTo(TPersistent* Dest) override;

private:
  void Changed();
  std::unique_ptr<Impl> FImpl;
};

// ---- text layout ----

// One block of text laid out in the rectangle (TopLeft, TopLeft + MaxSize)
// and drawn on a canvas.
class TTextLayout : public TObject {
public:
  static constexpr Single MaxLayoutSize = 65535;

  explicit TTextLayout(TCanvas* ACanvas = nullptr);
  ~TTextLayout() override;

  // Changes between BeginUpdate and EndUpdate are measured once.
  void BeginUpdate() { ++FUpdating; }
  void EndUpdate();

  TPointF TopLeft() const { return FTopLeft; }
  void SetTopLeft(const TPointF& Value) { FTopLeft = Value; }
  TSizeF MaxSize() const { return FMaxSize; }
  void SetMaxSize(const TSizeF& Value) { FMaxSize = Value; }
  const std::string& Text() const { return FText; }
  void SetText(const std::string& Value) { FText = Value; }
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool Value) { FWordWrap = Value; }
  Single Opacity() const { return FOpacity; }
  void SetOpacity(Single Value) { FOpacity = Value; }
  TTextAlign HorizontalAlign() const { return FHorizontalAlign; }
  void SetHorizontalAlign(TTextAlign Value) { FHorizontalAlign = Value; }
  TTextAlign VerticalAlign() const { return FVerticalAlign; }
  void SetVerticalAlign(TTextAlign Value) { FVerticalAlign = Value; }
  TFont* Font() { return &FFont; }
  void SetFont(TFont* Value) { FFont.Assign(Value); }
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor Value) { FColor = Value; }
  bool RightToLeft() const { return FRightToLeft; }
  void SetRightToLeft(bool Value) { FRightToLeft = Value; }
  TCanvas* LayoutCanvas() const { return FCanvas; }

  void RenderLayout(TCanvas* ACanvas);
  // Where the text lies, in canvas coordinates.
  TRectF TextRect() const;
  Single TextWidth() const { return TextRect().Width(); }
  Single TextHeight() const { return TextRect().Height(); }

private:
  TCanvas* FCanvas;
  int FUpdating = 0;
  TPointF FTopLeft;
  TSizeF FMaxSize{MaxLayoutSize, MaxLayoutSize};
  std::string FText;
  bool FWordWrap = false;
  Single FOpacity = 1;
  TTextAlign FHorizontalAlign = TTextAlign::Leading;
  TTextAlign FVerticalAlign = TTextAlign::Leading;
  TFont FFont;
  TAlphaColor FColor = TAlphaColors::Black;
  bool FRightToLeft = false;
};

class TTextLayoutManager {
public:
  // A layout suited to drawing on ACanvas.
  static std::unique_ptr<TTextLayout> TextLayoutByCanvas(TCanvas* ACanvas);
  static std::unique_ptr<TTextLayout> DefaultTextLayout(TCanvas* ACanvas = nullptr);
};

}  // namespace kelvora
