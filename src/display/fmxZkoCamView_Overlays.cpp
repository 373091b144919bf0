// The video view's overlays: caption, frame rectangle, camera-search panel
// and wait animation. Each draws on any canvas at an offset, so the
// multi-view can draw a cell's overlays on its own canvas. Main thread.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "display/fmxZkoCamView.h"
#include "display/fmxZkoCamView_Camera.h"
#include "foundation/fmxZkoCore.h"

namespace kelvora {

namespace {

// nearbyint follows the current rounding mode, which by default sends ties to the even neighbour,
// so 2.5 gives 2 and 3.5 gives 4.
Integer RoundI(double V) { return Integer(std::nearbyint(V)); }

// Strips plain spaces only; tabs and line breaks stay. A string of nothing but spaces comes back
// empty.
std::string Trim(const std::string& S) {
  const size_t b = S.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return S.substr(b, S.find_last_not_of(' ') - b + 1);
}

// The process's short date and time formats (the C library's locale).
std::string NowText(const char* Format) {
  // localtime_r fills the caller's own tm, so no static buffer is shared with other threads.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit, and the buffer's contents are then undefined,
  // so the caller gets an empty string instead.
  return std::strftime(buf, sizeof buf, Format, &tm) ? std::string(buf) : std::string();
}

// Accepts both slash kinds, so a Windows path is cut correctly on any platform. A path without a
// separator is returned whole.
std::string FileNamePart(const std::string& Path) {
  const size_t slash = Path.find_last_of("/\\");
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Where a rectangle lies inside Area (the search panel's available area).
bool RectFitsInside(const TRectF& R, const TRectF& Area) {
  return R.Left >= Area.Left && R.Top >= Area.Top && R.Right <= Area.Right && R.Bottom <= Area.Bottom;
}

// Centres R in a W x H area: left := [W - width] div 2, top likewise.
void CentreIn(TRectF& R, Single W, Single H) {
  // The size is read before Left and Top move, because Width and Height depend on them. The
  // halving is an integer division: W 101 and w 50 give 51 / 2 = 25, which keeps the origin on a
  // whole pixel.
  const Single w = R.Width(), h = R.Height();
  R.Left = Single(RoundI(W - w) / 2);
  R.Top = Single(RoundI(H - h) / 2);
  R.Right = R.Left + w;
  R.Bottom = R.Top + h;
}

}  // namespace

// ---- caption and frame ----

TAlphaColor TKoCamView::GetFrameColor() const {
  // Focus wins over hover, and both need FIsCanFocus. A colour of 0 means "not set" and falls
  // through to the next choice, ending at the caption's own colour.
  if (FIsInFocus && FIsCanFocus && FFocusLineColor != 0) return FFocusLineColor;
  if (IsMouseOver() && FIsCanFocus && FHoverLineColor != 0) return FHoverLineColor;
  return FCaptionColor.load();
}

// Builds title, [address], <alias>, date and time in that order, taking each part only if
// FCaptionParts asks for it. The text is made anew on each call, so the clock is current whenever
// the caption is drawn.
std::string TKoCamView::GetCaptionText() {
  std::string text = FTitle;
  const TKoCameraCaptionParts parts = FCaptionParts;
  IKoCamViewCamera* cam = Camera();
  if (cam) {
    const bool address = parts.Contains(koccpAddress);
    bool alias = false;
    if (address) {
      switch (cam->DeviceType()) {
        case kodtIPCamera:
          // A playing file takes precedence over the URL, and the URL over the host name. The port
          // is added to a host name only when it is not 0, for example " [cam1:80]".
          if (cam->IsPlayingFile() && !cam->FileName().empty()) {
            text += " [" + cam->FileName() + "]";
          } else if (!cam->URL().empty()) {
            text += " [" + cam->URL() + "]";
          } else if (!cam->HostName().empty()) {
            text += " [" + cam->HostName();
            if (cam->Port() != 0) {
              text += ':';
              text += std::to_string(cam->Port());
            }
            text += "]";
          }
          break;
        case kodtWebCamera:
          text += " [" + KoxGetMessage(FLanguage, kommWebCamera) + "]";
          break;
        case kodtDesktop:
          text += " [" + KoxGetMessage(FLanguage, kommDesktop) + "]";
          break;
        case kodtFile:
          text += " [" + FileNamePart(cam->SourceFile()) + "]";
          break;
        case kodtRTSP:
        case kodtHTTP:
          text += " [" + cam->URL() + "]";
          break;
        case kodtUserData:
          break;
      }
      // Each address part starts with a space, which would lead the caption when the title is
      // empty.
      text = Trim(text);
    }
    if (parts.Contains(koccpAlias) && !cam->IsPlayingFile()) {
      const std::string a = cam->Alias();
      if (!a.empty()) {
        text = Trim(text + " <" + a + ">");
        alias = true;
      }
    }
    if (parts.Contains(koccpDate)) {
      if (address || alias) text += " - ";
      text += NowText("%x");
    }
    if (parts.Contains(koccpTime)) {
      // A date already brought its own separator, so the time follows it after a single space.
      if (parts.Contains(koccpDate))
        text += " ";
      else if (address || alias)
        text += " - ";
      text += NowText("%X");
    }
  } else {
    // Without a camera there is no address or alias, so the separator depends on whether the title
    // is empty.
    if (parts.Contains(koccpDate)) {
      if (!text.empty()) text += " - ";
      text += NowText("%x");
    }
    if (parts.Contains(koccpTime)) {
      if (parts.Contains(koccpDate))
        text += " ";
      else if (!text.empty())
        text += " - ";
      text += NowText("%X");
    }
  }
  return text;
}

void TKoCamView::DrawCaption(TCanvas* ACanvas, Single OffX, Single OffY) {
  if (!FShowCaption.load()) return;
  const TAlphaColor frame = GetFrameColor();
  if (frame != 0) {
    KoxSetPenStyle(ACanvas, kompsSolid);
    KoxSetPenColor(ACanvas, frame);
  } else {
    // With no frame colour the pen is cleared, so a pen left over from earlier drawing cannot
    // outline the strip.
    KoxSetPenStyle(ACanvas, kompsClear);
  }
  TRectF r = GetCaptionRect();
  r.Offset(OffX, OffY);
  KoxSetBrushStyle(ACanvas, kombsSolid);
  KoxSetBrushColor(ACanvas, FCaptionColor.load());
  KoxFillRect(ACanvas, r);
  const std::string text = GetCaptionText();
  // The strip is already filled here, so a view without caption text still shows its coloured bar.
  if (text.empty()) return;
  KoxSetFont(ACanvas, FCaptionTextSettings->Font(), FCaptionTextSettings->FontColor());
  KoxDrawText(ACanvas, TRectF(r.Left + 10, r.Top + 4, r.Right, r.Bottom), text, true);
  KoxSetBrushStyle(ACanvas, kombsSolid);
}

void TKoCamView::DrawFrameRect(TCanvas* ACanvas, Single OffX, Single OffY) {
  const TAlphaColor color = GetFrameColor();
  if (!FShowFrameRect || color == 0) return;
  TRectF r = GetClientArea();
  r.Offset(OffX, OffY);
  // Crisp one-pixel strips along the inside of the area.
  KoxSetPenThickness(ACanvas, 1);
  KoxSetBrushStyle(ACanvas, kombsSolid);
  KoxSetBrushColor(ACanvas, color);
  KoxDrawFrame(ACanvas, r);
}

// ---- search panel ----

TAlphaColor TKoCamView::GetActualSearchPanelColor() const {
  // 0 stands for "not set" and selects the default of the icon style; the top byte of the defaults
  // is alpha, so the modern panel is slightly see-through.
  if (FSearchPanelColor != 0) return FSearchPanelColor;
  return FIconStyle == koisModern ? 0xEE4581B4 : 0xFFFFFFE0;
}

TAlphaColor TKoCamView::GetActualSearchPanelTextColor() const {
  if (FSearchPanelTextColor != 0) return FSearchPanelTextColor;
  return FIconStyle == koisModern ? 0xDDFFFFFF : 0xFF000000;
}

TAlphaColor TKoCamView::GetAbortButtonColor() const {
  // Pressed is tested before hot, since the pointer is normally over the button while it is
  // pressed.
  if (FBtnAbortClick) return 0xFFA9A9A9;
  if (FBtnAbortHot) return 0xFFF5F5F5;
  return 0xFFD3D3D3;
}

// Lays the panel out from 0,0, centres it, and shifts everything to the client area last. Sizes
// are measured with the font ACanvas currently has, so the caller must set it first. Each call
// also stores the button's place in FAbortButtonRect.
TKoCamView::TSearchPanelLayout TKoCamView::GetRectCameraSearch(TCanvas* ACanvas, const std::string& Text,
                                                               bool ShowButton) {
  constexpr Single kMargin = 16, kSpace = 5, kInset = 20;
  TSearchPanelLayout L;
  const TRectF area = GetClientArea();
  const Single cw = Single(ClientAreaWidth()), ch = Single(ClientAreaHeight());
  const std::string abortText = KoxGetMessage(FLanguage, kommAbort);
  const Single tw = Single(RoundI(ACanvas->TextWidth(Text))), th = Single(RoundI(ACanvas->TextHeight(Text)));
  const Single bw = Single(RoundI(ACanvas->TextWidth(abortText) + kInset));
  const Single bh = Single(RoundI(ACanvas->TextHeight(abortText) + kInset));
  const TRectF avail(0, 0, cw - kMargin, ch - kMargin);

  // The button shrinks in steps: full size with its text, then a bare 20 wide, then zero width.
  // The last makes the panel empty, so with ShowButton set nothing more is laid out.
  if (RectFitsInside(TRectF(0, 0, bw, bh), avail)) {
    L.Button = TRectF(0, 0, bw, bh);
    L.ShowButtonText = true;
  } else if (RectFitsInside(TRectF(0, 0, kInset, bh), avail)) {
    L.Button = TRectF(0, 0, kInset, bh);
  } else {
    L.Button = TRectF(0, 0, 0, bh);
  }
  L.Panel = L.Button;

  if (!ShowButton) {
    L.ShowText = true;
    L.ShowButtonText = false;
    // Without a button the panel is twice the text's width, capped at the client width. Text 60
    // wide in a 320 wide area gives a panel of 120 at left 100, with the text at 100 + 30 = 130.
    L.Panel = TRectF(0, 0, std::min(cw, 2 * tw), bh);
    L.Panel.Bottom += 10;
    CentreIn(L.Panel, cw, ch);
    L.Text = TRectF(0, 0, tw, th);
    CentreIn(L.Text, L.Panel.Width(), L.Panel.Height());
    L.Text.Offset(L.Panel.Left, L.Panel.Top);
    // An empty rectangle also clears the stored button place below, so no old button area remains
    // while aborting.
    L.Button = TRectF();
  } else if (!L.Panel.IsEmpty()) {
    const bool modern = FIconStyle == koisModern;
    const Single iw = modern ? 48 : 52, ih = modern ? 48 : 32;
    L.Icon = TRectF(L.Button.Right + kSpace, 0, L.Button.Right + kSpace + iw, ih);
    TRectF both;
    UnionRectF(both, L.Button, L.Icon);
    // If the icon does not fit, the panel stays as wide as the button and the text moves up beside
    // it.
    if (RectFitsInside(both, avail)) {
      L.ShowIcon = true;
      L.Panel = both;
    }
    L.Text = TRectF(L.Panel.Right + kSpace, 0, L.Panel.Right + kSpace + tw, th);
    L.Text.Right = std::min(L.Text.Right, avail.Right);
    L.Text.Bottom = std::min(L.Text.Bottom, avail.Bottom);
    L.ShowText = L.Text.Left < L.Text.Right;
    // The panel ends where the text ends, even when the text was cut away.
    L.Panel.Right = L.Text.Right;
    L.Panel.Right += 10;
    L.Panel.Bottom += 10;
    CentreIn(L.Panel, cw, ch);
    // The 10 added to the width become 5 on each side. With a 60 wide button, a 52 wide icon and
    // text 100 wide, the text ends at 222 and the panel is 232 wide; in a 320 wide area it starts
    // at 44, so the button starts at 49.
    const Single dx = L.Panel.Left + kSpace;
    for (TRectF* r : {&L.Button, &L.Icon, &L.Text}) {
      const Single h = r->Height();
      r->Offset(dx, 0);
      r->Top = Single(RoundI(L.Panel.Top + L.Panel.Bottom - h) / 2);
      r->Bottom = r->Top + h;
    }
  }
  for (TRectF* r : {&L.Panel, &L.Text, &L.Icon, &L.Button}) r->Offset(area.Left, area.Top);
  // Kept in the view's own coordinates, without the offset a caller adds for drawing on another
  // canvas.
  FAbortButtonRect = L.Button;
  return L;
}

// Measures on a separate canvas, with the same font and text choice as DrawCameraSearch; keep the
// two in step, or the rectangle will differ from what is drawn.
TKoCamView::TSearchPanelLayout TKoCamView::GetSearchPanelRect() {
  TCanvas* c = FMeasure->Canvas();
  TKoVideoSource* source = VideoSource();
  const bool aborting = source && source->IsAbort();
  c->Font()->Assign(Font());
  return GetRectCameraSearch(c, aborting ? KoxGetMessage(FLanguage, kommAborting) : FTxtCameraSearch,
                             !aborting);
}

void TKoCamView::DrawCameraSearch(TCanvas* ACanvas, Single OffX, Single OffY) {
  if (!FCameraSearchPanelVisible.load() || Destroying()) return;
  TKoVideoSource* source = VideoSource();
  const bool aborting = source && source->IsAbort();
  const std::string text = aborting ? KoxGetMessage(FLanguage, kommAborting) : FTxtCameraSearch;
  // Must come before the layout, which measures the text on this canvas.
  KoxSetFont(ACanvas, Font(), FontColor());
  TSearchPanelLayout L = GetRectCameraSearch(ACanvas, text, !aborting);
  if (L.Panel.IsEmpty()) return;
  // Only the local layout is shifted; FAbortButtonRect was stored before and stays unshifted.
  for (TRectF* r : {&L.Panel, &L.Text, &L.Icon, &L.Button}) r->Offset(OffX, OffY);

  KoxSetBrushStyle(ACanvas, kombsSolid);
  KoxSetPenStyle(ACanvas, kompsClear);
  KoxSetBrushColor(ACanvas, GetActualSearchPanelColor());
  KoxFillRect(ACanvas, L.Panel);
  if (!aborting) {
    const TAlphaColor fill = GetAbortButtonColor();
    KoxSetBrushColor(ACanvas, fill);
    KoxFillRect(ACanvas, L.Button);
    KoxSetPenThickness(ACanvas, 1);
    KoxSetBrushColor(ACanvas, FIconStyle == koisModern ? fill : 0xFFA9A9A9);
    KoxDrawFrame(ACanvas, L.Button);
    if (L.ShowButtonText) {
      const std::string caption = KoxGetMessage(FLanguage, kommAbort);
      KoxSetFont(ACanvas, Font(), FontColor());
      const Single w = ACanvas->TextWidth(caption), h = ACanvas->TextHeight(caption);
      const Single x = L.Button.Left + Single(RoundI(L.Button.Width() - w) / 2);
      const Single y = L.Button.Top + Single(RoundI(L.Button.Height() - h) / 2);
      // The box is one pixel larger than the measured text, which leaves room for fractional
      // sizes.
      KoxDrawText(ACanvas, TRectF(x, y, x + w + 1, y + h + 1), caption, false);
    }
  }
  if (L.ShowText) {
    KoxSetFont(ACanvas, Font(), GetActualSearchPanelTextColor());
    KoxDrawText(ACanvas, L.Text, text, false);
  }
  const bool modern = FIconStyle == koisModern;
  // The flag doubles as the array index: 0 is the classic animation, 1 the modern one. The counter
  // belongs to the camera, so without a camera the icon's space stays blank.
  if (L.ShowIcon && KoCamViewSearchAnimations[modern]) {
    IKoCamViewCamera* cam = Camera();
    if (TKoCustomCameraAnimationCounter* counter = cam ? cam->SearchCounter(modern) : nullptr)
      KoCamViewSearchAnimations[modern]->Draw(ACanvas, L.Icon.Left, L.Icon.Top, counter);
  }
}

// ---- wait animation ----

TRectF TKoCamView::GetWaitAnimationRect() const {
  // Without an animation this is a zero-size rectangle at the centre. Unlike CentreIn it halves
  // before rounding: an area 0 to 103 and a width of 32 give 35.5, hence 36.
  const TRectF area = GetClientArea();
  const Single w = KoCamViewWaitAnimation ? Single(KoCamViewWaitAnimation->GetWidth()) : 0;
  const Single h = KoCamViewWaitAnimation ? Single(KoCamViewWaitAnimation->GetHeight()) : 0;
  const Single x = Single(RoundI((area.Left + area.Right - w) / 2));
  const Single y = Single(RoundI((area.Top + area.Bottom - h) / 2));
  return TRectF(x, y, x + w, y + h);
}

void TKoCamView::DrawWaitAnimation(TCanvas* ACanvas, Single OffX, Single OffY) {
  if (!IsWaitAnimationPlaying() || !KoCamViewWaitAnimation) return;
  const TRectF r = GetWaitAnimationRect();
  KoCamViewWaitAnimation->Draw(ACanvas, r.Left + OffX, r.Top + OffY, FWaitCounter.get());
}

}  // namespace kelvora
