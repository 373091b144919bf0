/*
 * Gives the controls one set of drawing rules over the framework canvas, along with the colour
 * arithmetic and rectangle tests they rely on. Nothing is kept between calls: the setters store
 * colour, font, style and thickness in the canvas's own fill, stroke and font, and the drawing
 * routines read them back, so the setters must run first. Text and fills share the single fill
 * colour, so whichever setter ran last decides it. Pixel routines work on bitmap data the caller
 * has already mapped and ignore coordinates outside it.
 */
#include "foundation/fmxZkoCore.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kelvora {

namespace {

// Round, halves to even.
double RoundEven(double V) { return std::nearbyint(V); }

// Round(V) taken as a byte, modulo 256 as an ordinal conversion would.
Byte RoundToByteWrapped(double V) {
  const double r = RoundEven(V);
  // The negated comparison also catches NaN, which fails every comparison; 9.0e18 lies just below
  // the int64 limit, so the cast that follows cannot overflow.
  if (!(std::fabs(r) < 9.0e18)) return 0;  // no defined meaning; stay defined
  // Going through int64 and uint64 makes negative values wrap too: -1 becomes 255.
  return static_cast<Byte>(static_cast<uint64_t>(static_cast<int64_t>(r)));
}

// Round, then clamped to 0..255, for values that become channel bytes.
Cardinal ClampChannel(double V) {
  // Tested before rounding so that a huge value never reaches the integer cast.
  if (V > 255) return 255;
  const double r = RoundEven(V);
  return r < 0 ? 0 : static_cast<Cardinal>(r);
}

bool InsideData(Integer X, Integer Y, const TBitmapData& Data) {
  return Data.Data && X >= 0 && Y >= 0 && X < Data.Width && Y < Data.Height;
}

}  // namespace

// ---- colours and pixels ----

Cardinal MixerColors(Cardinal C1, Cardinal C2, Single Factor) {
  // Round and wrap: Factor 0.5 gives 127.5, which goes to the even 128, while Factor 1.5 gives 382
  // and wraps to 126. Callers wanting a plain blend keep Factor within 0..1.
  const Cardinal k = RoundToByteWrapped(double(Factor) * 255);
  const Cardinal k2 = 255 - k;
  Cardinal out = 0;
  // Visits blue, green and red only, so the alpha byte of the result stays 0. With k = 128,
  // channels 200 and 100 give (25600 + 12700) >> 8 = 149.
  for (int shift = 0; shift <= 16; shift += 8) {
    const Cardinal a = (C1 >> shift) & 0xFF;
    const Cardinal b = (C2 >> shift) & 0xFF;
    out |= (((a * k + b * k2) >> 8) & 0xFF) << shift;
  }
  return out;
}

void KoxSetMixerPixel(Integer X, Integer Y, Double Alpha, Cardinal Color, const TBitmapData& Data) {
  if (!InsideData(X, Y, Data)) return;
  Data.SetPixel(X, Y, MixerColors(Color, Data.GetPixel(X, Y), static_cast<Single>(Alpha)));
}

void KoxSetPixel(Integer X, Integer Y, Cardinal Color, const TBitmapData& Data) {
  if (InsideData(X, Y, Data)) Data.SetPixel(X, Y, Color);
}

Cardinal KoxGetPixel(Integer X, Integer Y, const TBitmapData& Data) {
  return InsideData(X, Y, Data) ? Data.GetPixel(X, Y) : 0;
}

Cardinal koxRGB(Cardinal R, Cardinal G, Cardinal B, bool SwapRB) { return koxRGBA(R, G, B, 0xFF, SwapRB); }

Cardinal koxRGBA(Cardinal R, Cardinal G, Cardinal B, Cardinal A, bool SwapRB) {
  if (SwapRB) std::swap(R, B);
  return (A << 24) | (R << 16) | (G << 8) | B;
}

// Converts to HLS, scales the lightness and converts back. Pure red at Factor 0.5 has l = 120, s =
// 240 and h = 0; l2 becomes 60 and the result is 0xFF800000. The integer steps lose precision, so
// even Factor 1 may shift a colour: grey 9 has l = 8 and comes back as 8.
Cardinal KoxChangeColorLuminance(Cardinal Color, Single Factor) {
  // The HLS model with hue, lightness and saturation on 0..240 and channels
  // on 0..255; every division is a real one, as the model's integer steps
  // (Trunc, Round) decide the result.
  const double r = KoxGetRValue(Color), g = KoxGetGValue(Color), b = KoxGetBValue(Color);
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double l = std::trunc(((mx + mn) * 240 + 255) / 510);
  double s = 0, h = 160;
  if (mx != mn) {
    const double d = mx - mn;
    // Neither divisor can be 0 here: the channels differ, so mx + mn is above 0 and below 510.
    if (l <= 120)
      s = std::trunc((d * 240 + (mx + mn) / 2) / (mx + mn));
    else
      s = std::trunc((d * 240 + (510 - mx - mn) / 2) / (510 - mx - mn));
    // Each channel's distance below the maximum, on a scale of 0..40; adding d / 2 before Trunc
    // rounds to nearest.
    const double rd = std::trunc(((mx - r) * 40 + d / 2) / d);
    const double gd = std::trunc(((mx - g) * 40 + d / 2) / d);
    const double bd = std::trunc(((mx - b) * 40 + d / 2) / d);
    if (r == mx)
      h = bd - gd;
    else if (g == mx)
      h = 80 + rd - bd;
    else
      h = 160 + gd - rd;
    // Magenta, for example, has bd = 0 and gd = 40, so its hue of -40 becomes 200.
    if (h < 0) h += 240;
    if (h > 240) h -= 240;
    h = RoundEven(h);
  }

  // Not limited to 240: a large Factor overshoots and a negative one undershoots, and ClampChannel
  // brings the channels back into range at the end.
  const double l2 = RoundEven(l * double(Factor));
  double rr, gg, bb;
  if (s == 0) {
    rr = gg = bb = l2 * 255 / 240;
  } else {
    const double m2 = l2 <= 120 ? (l2 * (240 + s) + 120) / 240 : l2 + s - (l2 * s + 120) / 240;
    const double m1 = 2 * l2 - m2;
    // Reads one channel off the hue circle: a rise over 0..40, the plateau m2 up to 120, a fall
    // until 160, then the floor m1. One wrap is enough, because h is within 0..240 and the callers
    // shift it by at most 80.
    auto hue = [&](double x) {
      if (x < 0) x += 240;
      if (x > 240) x -= 240;
      double v;
      if (x < 40)
        v = m1 + ((m2 - m1) * x + 20) / 40;
      else if (x < 120)
        v = m2;
      else if (x < 160)
        v = m1 + ((m2 - m1) * (160 - x) + 20) / 40;
      else
        v = m1;
      return RoundEven(v);
    };
    rr = (hue(h + 80) * 255 + 120) / 240;
    gg = (hue(h) * 255 + 120) / 240;
    bb = (hue(h - 80) * 255 + 120) / 240;
  }
  return 0xFF000000u | (ClampChannel(rr) << 16) | (ClampChannel(gg) << 8) | ClampChannel(bb);
}

// ---- geometry ----

bool KoxUnionRect(TRectF& Dest, const TRectF& R1, const TRectF& R2) { return UnionRectF(Dest, R1, R2); }

bool KoxIntersectRect(TRectF& Dest, const TRectF& R1, const TRectF& R2) {
  return IntersectRectF(Dest, R1, R2);
}

bool KoxIsRectEmptyEx(const TRectF& R) {
  return R.Right < R.Left || R.Bottom < R.Top || (R.Right == R.Left && R.Bottom == R.Top);
}

bool KoxIntersectRectEx2(const TRectF& R1, const TRectF& R2) {
  const TRectF common(std::max(R1.Left, R2.Left), std::max(R1.Top, R2.Top), std::min(R1.Right, R2.Right),
                      std::min(R1.Bottom, R2.Bottom));
  return !KoxIsRectEmptyEx(common);
}

// Dest receives the overlap of the grown rectangles, not of the originals: two equal rectangles
// 0..10 give -1..11. Spans 0..10 and 11..20 overlap in 10..11 once grown.
bool KoxIntersectInflatedRect(TRectF& Dest, const TRectF& R1, const TRectF& R2) {
  TRectF a = R1, b = R2;
  a.Inflate(1, 1);
  b.Inflate(1, 1);
  if (!IntersectRectF(Dest, a, b)) return false;
  return !KoxIsRectEmptyEx(Dest);
}

// The limits are the last pixel's index, so a span of 0..100 at Width 100 becomes 0..99. With a
// Width of 0 the limit is -1, and the second step lifts the result to 0.
void KoxCheckBounds(TRectF& R, Integer Width, Integer Height) {
  const Single maxX = Single(Width - 1), maxY = Single(Height - 1);
  auto clamp = [](Single& v, Single limit) {
    v = std::min(v, limit);
    if (v <= 0) v = 0;
  };
  clamp(R.Left, maxX);
  clamp(R.Right, maxX);
  clamp(R.Top, maxY);
  clamp(R.Bottom, maxY);
}

TRectF KoxScaleRect(const TRectF& R, Extended KX, Extended KY) {
  TRectF out;
  out.Left = Single(double(R.Left) * KX);
  out.Top = Single(double(R.Top) * KY);
  const Single w = R.Right - R.Left, h = R.Bottom - R.Top;
  out.Right = out.Left + Single(double(w) * KX);
  out.Bottom = out.Top + Single(double(h) * KY);
  return out;
}

bool KoxGetWindowRect(HWND Handle, TRectF& R) {
  TKoxScreenRect screen;
  if (!GdiGetWindowRect(Handle, screen)) return false;
  R = TRectF(Single(screen.Left), Single(screen.Top), Single(screen.Right), Single(screen.Bottom));
  return true;
}

// ---- canvas state ----

void KoxSetFontName(TCanvas* Canvas, const std::string& Name) { Canvas->Font()->SetFamily(Name); }
// Writes the same fill colour as KoxSetBrushColor, so set it again before drawing text if a brush
// colour was chosen in between.
void KoxSetFontColor(TCanvas* Canvas, Cardinal Color) { Canvas->Fill()->SetColor(Color); }
void KoxSetBrushColor(TCanvas* Canvas, Cardinal Color) { Canvas->Fill()->SetColor(Color); }
void KoxSetPenColor(TCanvas* Canvas, Cardinal Color) { Canvas->Stroke()->SetColor(Color); }

void KoxSetFont(TCanvas* Canvas, TFont* Font, Cardinal Color) {
  Canvas->Font()->Assign(Font);
  Canvas->Fill()->SetColor(Color);
}

// Changes the fill's kind and keeps its colour. KoxEllipse and KoxDrawPolygon test the kind
// themselves, whereas KoxFillRect tests only the colour.
void KoxSetBrushStyle(TCanvas* Canvas, TKoxBrushStyle Style) {
  switch (Style) {
    case kombsNone:
      Canvas->Fill()->SetKind(TBrushKind::None);
      break;
    case kombsSolid:
      Canvas->Fill()->SetKind(TBrushKind::Solid);
      break;
  }
}

// Each style sets the kind as well as the dash, so choosing a dash after kompsClear makes the
// stroke visible again.
void KoxSetPenStyle(TCanvas* Canvas, TKoxPenStyle Style) {
  TStrokeBrush* stroke = Canvas->Stroke();
  switch (Style) {
    case kompsClear:
      stroke->SetDash(TStrokeDash::Custom);
      stroke->SetKind(TBrushKind::None);
      break;
    case kompsSolid:
      stroke->SetDash(TStrokeDash::Solid);
      stroke->SetKind(TBrushKind::Solid);
      break;
    case kompsDot:
      stroke->SetDash(TStrokeDash::Dot);
      stroke->SetKind(TBrushKind::Solid);
      break;
    case kompsDashDot:
      stroke->SetDash(TStrokeDash::DashDot);
      stroke->SetKind(TBrushKind::Solid);
      break;
    case kompsDashDotDot:
      stroke->SetDash(TStrokeDash::DashDotDot);
      stroke->SetKind(TBrushKind::Solid);
      break;
  }
}

void KoxSetPenThickness(TCanvas* Canvas, Integer Thickness) {
  Canvas->Stroke()->SetThickness(Single(Thickness));
}

// ---- drawing ----
//
// The canvas multiplies a brush colour's alpha by the opacity argument, so
// a shape drawn in its own colour passes opacity 1: the colour's alpha is its
// opacity, applied once.

void KoxDrawText(TCanvas* Canvas, const TRectF& R, const std::string& Text, bool CenterVertically) {
  const std::unique_ptr<TTextLayout> layout = TTextLayoutManager::TextLayoutByCanvas(Canvas);
  if (!layout) return;
  // The properties are set as one batch, so the layout is worked out once at EndUpdate and not
  // after each setter.
  layout->BeginUpdate();
  layout->SetTopLeft(R.TopLeft());
  layout->SetMaxSize(TSizeF(R.Width(), R.Height()));
  layout->SetText(Text);
  layout->SetWordWrap(false);
  layout->SetOpacity(1);
  layout->SetHorizontalAlign(TTextAlign::Leading);
  layout->SetVerticalAlign(CenterVertically ? TTextAlign::Center : TTextAlign::Leading);
  // Font and colour are taken from the canvas at this moment; later changes to the canvas do not
  // affect this text.
  layout->SetFont(Canvas->Font());
  layout->SetColor(Canvas->Fill()->Color());
  layout->SetRightToLeft(false);
  layout->EndUpdate();
  try {
    layout->RenderLayout(Canvas);
  } catch (...) {
    // A text that cannot be rendered is left out; the frame still draws.
  }
}

void KoxFillRect(TCanvas* Canvas, const TRectF& R) {
  // Only the exact value 0 is skipped; 0x00FFFFFF still reaches the canvas, with an alpha of 0.
  if (Canvas->Fill()->Color() == 0) return;
  Canvas->FillRect(R, 0, 0, AllCorners, 1);
}

void KoxDrawRect(TCanvas* Canvas, const TRectF& R) {
  // The outline fades with the fill colour, whatever the stroke's own alpha.
  Canvas->DrawRect(R, 0, 0, AllCorners, GetColorOpacity(Canvas->Fill()->Color()));
}

void KoxRectangle(TCanvas* Canvas, const TRectF& R) { Canvas->DrawRect(R, 0, 0, AllCorners, 1); }

// Built from fills, so the stroke supplies only the thickness, and a fill colour of 0 draws no
// frame. For R = 0,0,100,50 and thickness 2, the top strip covers x 0..98 and the right strip x
// 98..100 over the full height.
void KoxDrawFrame(TCanvas* Canvas, const TRectF& R) {
  const Single t = Canvas->Stroke()->Thickness();
  KoxFillRect(Canvas, TRectF(R.Left, R.Top, R.Right - t, R.Top + t));
  KoxFillRect(Canvas, TRectF(R.Left, R.Bottom - t, R.Right - t, R.Bottom));
  KoxFillRect(Canvas, TRectF(R.Left, R.Top, R.Left + t, R.Bottom));
  KoxFillRect(Canvas, TRectF(R.Right - t, R.Top, R.Right, R.Bottom));
}

void KoxDrawLine(TCanvas* Canvas, Single X1, Single Y1, Single X2, Single Y2) {
  Canvas->DrawLine(TPointF(X1, Y1), TPointF(X2, Y2), 1);
}

namespace {
// Shared with StrokeVisible by the ellipse and polygon routines: either a colour of 0 or a kind of
// None turns that half of the shape off.
bool FillVisible(TCanvas* Canvas) {
  return Canvas->Fill()->Color() != 0 && Canvas->Fill()->Kind() != TBrushKind::None;
}
bool StrokeVisible(TCanvas* Canvas) {
  return Canvas->Stroke()->Color() != 0 && Canvas->Stroke()->Kind() != TBrushKind::None;
}
}  // namespace

// The fill comes first so that the outline lies on top of it.
void KoxEllipse(TCanvas* Canvas, Single X1, Single Y1, Single X2, Single Y2) {
  const TRectF r(X1, Y1, X2, Y2);
  if (FillVisible(Canvas)) Canvas->FillEllipse(r, 1);
  if (StrokeVisible(Canvas)) Canvas->DrawEllipse(r, 1);
}

void KoxDrawPolygon(TCanvas* Canvas, const std::vector<TPoint>& Points) {
  TPolygon polygon;
  polygon.reserve(Points.size());
  for (const TPoint& p : Points) polygon.emplace_back(p);
  if (FillVisible(Canvas)) Canvas->FillPolygon(polygon, 1);
  if (StrokeVisible(Canvas)) Canvas->DrawPolygon(polygon, 1);
}

void KoxStretchDraw(TCanvas* Canvas, const TRectF& R, TBitmap* Bitmap, TKoxBitmapScaleQuality) {
  // The bitmap's size is read before anything is drawn, so Bitmap must not be null.
  const TRectF source(0, 0, Single(Bitmap->Width()), Single(Bitmap->Height()));
  Canvas->DrawBitmap(Bitmap, source, R, 1, false);
}

void KoxDrawBitmap(TCanvas* Canvas, Single X, Single Y, TBitmap* Bitmap, TControl*) {
  const Single w = Single(Bitmap->Width()), h = Single(Bitmap->Height());
  // Source and destination have the same size, so nearest-pixel drawing needs no smoothing between
  // pixels.
  Canvas->DrawBitmap(Bitmap, TRectF(0, 0, w, h), TRectF(X, Y, X + w, Y + h), 1, true);
}

}  // namespace kelvora
