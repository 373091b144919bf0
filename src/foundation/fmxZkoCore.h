// Drawing and geometry routines over the framework canvas, so that the
// meaning of a colour of 0, the source of opacity and the rectangle tests are
// the same in every control. Stateless: they change only the canvas, bitmap
// or bitmap data passed, on the caller's thread; callers serialise their
// canvases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "fmx/Types.h"
#include "gdi/Gdi.h"

namespace kelvora {

class TControl;

// Colours are 0xAARRGGBB. A colour of exactly 0 means "no colour": fills and
// outlines with it are skipped where a routine says so. A colour's alpha is
// its opacity and is applied once: a fill of 0x80FF0000 covers at 128/255.

enum TKoxBrushStyle : uint8_t { kombsNone, kombsSolid };
enum TKoxPenStyle : uint8_t { kompsClear, kompsSolid, kompsDot, kompsDashDot, kompsDashDotDot };
enum TKoxBitmapScaleQuality : uint8_t { kombsqLow, kombsqNormal };

// ---- colours and pixels ----

// Per channel (C1 x k + C2 x (255 - k)) shr 8 with k = Round(Factor x 255)
// taken modulo 256; the result's alpha is 0 (Factor 1 gives 254 for 255).
Cardinal MixerColors(Cardinal C1, Cardinal C2, Single Factor);
// Blends Color over pixel (X, Y) as MixerColors(Color, pixel, Alpha) and
// writes that value (alpha 0) back; nothing outside the data.
void KoxSetMixerPixel(Integer X, Integer Y, Double Alpha, Cardinal Color, const TBitmapData& Data);
void KoxSetPixel(Integer X, Integer Y, Cardinal Color, const TBitmapData& Data);
// 0 outside the data.
Cardinal KoxGetPixel(Integer X, Integer Y, const TBitmapData& Data);
inline Cardinal KoxColorToRGB(Cardinal Color) { return Color; }
// 0xFF000000 or R shl 16 or G shl 8 or B; components are not masked (a value
// above 255 spills into its neighbour). SwapRB exchanges red and blue.
Cardinal koxRGB(Cardinal R, Cardinal G, Cardinal B, bool SwapRB);
Cardinal koxRGBA(Cardinal R, Cardinal G, Cardinal B, Cardinal A, bool SwapRB);
inline Byte KoxGetRValue(Cardinal Color) { return Byte(Color >> 16); }
inline Byte KoxGetGValue(Cardinal Color) { return Byte(Color >> 8); }
inline Byte KoxGetBValue(Cardinal Color) { return Byte(Color); }
inline Single GetColorOpacity(Cardinal Color) { return Single(Color >> 24) / 255; }
// The colour with its HLS lightness (scale 240) multiplied by Factor,
// through the HLS model's integer steps; alpha 0xFF.
Cardinal KoxChangeColorLuminance(Cardinal Color, Single Factor);

// ---- geometry ----

inline TPointF KoxPoint(Single X, Single Y) { return {X, Y}; }
inline TRectF KoxRect(Single Left, Single Top, Single Right, Single Bottom) {
  return {Left, Top, Right, Bottom};
}
inline TRectF KoxBounds(Single Left, Single Top, Single Width, Single Height) {
  return {Left, Top, Left + Width, Top + Height};
}
inline TRectF RectToKoxRect(const TRect& R) { return TRectF(R); }
// Each edge rounded, halves to even.
inline TRect KoxRectToRect(const TRectF& R) { return R.Round(); }
bool KoxUnionRect(TRectF& Dest, const TRectF& R1, const TRectF& R2);
// True when the intersection is not empty.
bool KoxIntersectRect(TRectF& Dest, const TRectF& R1, const TRectF& R2);
// True when Right < Left, or Bottom < Top, or it is a single point; a line
// (zero width or zero height, not both) is not empty.
bool KoxIsRectEmptyEx(const TRectF& R);
// True when the rectangles share an area or an edge segment (not only a corner).
bool KoxIntersectRectEx2(const TRectF& R1, const TRectF& R2);
// Both grown by 1 on every side, then intersected into Dest: rectangles less
// than 2 apart count as touching.
bool KoxIntersectInflatedRect(TRectF& Dest, const TRectF& R1, const TRectF& R2);
// Left and Right to at most Width - 1, Top and Bottom to at most Height - 1;
// a value that is then <= 0 becomes 0.
void KoxCheckBounds(TRectF& R, Integer Width, Integer Height);
// Left and Right scaled by KX, Top and Bottom by KY (the size is scaled and
// added to the scaled origin).
TRectF KoxScaleRect(const TRectF& R, Extended KX, Extended KY);
// The window's rectangle in screen coordinates; False, R untouched, when the
// window or the display cannot be reached.
bool KoxGetWindowRect(HWND Handle, TRectF& R);

// ---- canvas state ----

void KoxSetFontName(TCanvas* Canvas, const std::string& Name);
// Text is drawn in the fill colour.
void KoxSetFontColor(TCanvas* Canvas, Cardinal Color);
void KoxSetBrushColor(TCanvas* Canvas, Cardinal Color);
void KoxSetPenColor(TCanvas* Canvas, Cardinal Color);
// The canvas font takes all settings of Font; fill colour := Color.
void KoxSetFont(TCanvas* Canvas, TFont* Font, Cardinal Color);
void KoxSetBrushStyle(TCanvas* Canvas, TKoxBrushStyle Style);
// kompsClear: no stroke; the others a solid stroke with their dash.
void KoxSetPenStyle(TCanvas* Canvas, TKoxPenStyle Style);
void KoxSetPenThickness(TCanvas* Canvas, Integer Thickness);
inline void KoxSetCharset(TFont*, Byte) {}

// ---- drawing (the caller holds the canvas's scene open) ----

// One line of text in R in the canvas font and fill colour, left-aligned,
// centred vertically or at the top. A rendering error is swallowed.
void KoxDrawText(TCanvas* Canvas, const TRectF& R, const std::string& Text, bool CenterVertically);
// R filled in the fill colour, square corners; nothing when it is 0.
void KoxFillRect(TCanvas* Canvas, const TRectF& R);
// R outlined with the stroke, at the opacity of the fill colour.
void KoxDrawRect(TCanvas* Canvas, const TRectF& R);
// R outlined with the stroke.
void KoxRectangle(TCanvas* Canvas, const TRectF& R);
// A frame of stroke-thickness strips in the fill colour: top and bottom stop
// short of the right strip, left and right run the full height.
void KoxDrawFrame(TCanvas* Canvas, const TRectF& R);
void KoxDrawLine(TCanvas* Canvas, Single X1, Single Y1, Single X2, Single Y2);
// Filled when the fill colour is not 0 and the fill kind not None, then
// outlined when the stroke colour is not 0 and the stroke kind not None.
void KoxEllipse(TCanvas* Canvas, Single X1, Single Y1, Single X2, Single Y2);
void KoxDrawPolygon(TCanvas* Canvas, const std::vector<TPoint>& Points);
// The whole bitmap into R, smoothed; Quality does not change the drawing.
void KoxStretchDraw(TCanvas* Canvas, const TRectF& R, TBitmap* Bitmap, TKoxBitmapScaleQuality Quality);
// The whole bitmap unscaled at (X, Y), nearest-pixel; Control is not used.
void KoxDrawBitmap(TCanvas* Canvas, Single X, Single Y, TBitmap* Bitmap, TControl* Control = nullptr);

}  // namespace kelvora
