/*
 * Draws a bitmap into a window through DirectDraw-style objects and counts the uses of the display
 * connection beneath them. DrawDirectX copies the bitmap to an off-screen surface, works out the
 * visible part of the target with ClipRectToWorkArea and blits that part to the primary surface.
 * The caller owns the surfaces and their descriptions and passes them in again for each frame, so
 * they serve as the cache between calls. A use of the connection must be held before
 * DirectDrawCreate yields an object.
 */
#include "windows/fmxZkoDX.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/fmxZkoBitmap.h"

namespace kelvora {

namespace {
bool gPackageUse = false;  // main thread: the use the package start took
}  // namespace

bool LoadDirectDraw(const std::string&) { return KoxDDrawAcquire(); }

void UnloadDirectDraw() { KoxDDrawRelease(); }

// DirectDraw is cleared before the checks, so it is set only when DD_OK comes back. The result 1
// is positive: a caller that tests just for negative codes would take it for success and use a
// null object.
HRESULT DirectDrawCreate(const void*, std::unique_ptr<TKoxDirectDraw>& DirectDraw, void*) {
  DirectDraw.reset();
  if (KoxDDrawUseCount() == 0) return 1;
  auto dd = std::make_unique<TKoxDirectDraw>();
  if (!dd->Valid()) return DDERR_NODIRECTDRAWHW;
  DirectDraw = std::move(dd);
  return DD_OK;
}

bool GetAvailableVidMem(uint32_t& Total, uint32_t& Free) {
  Total = Free = 0;
  return false;
}

bool ClipRectToWorkArea(TKoxDDRect& Dest, TKoxDDRect& Source, const TKoxDDRect& Area) {
  const TKoxDDRect d = Dest, s = Source;
  // An empty destination is turned away here, which also keeps the divisions below from dividing
  // by zero. Both rectangles are still unchanged at this return and the next.
  if (d.Width() <= 0 || d.Height() <= 0) return false;
  TKoxDDRect c{std::max(d.Left, Area.Left), std::max(d.Top, Area.Top), std::min(d.Right, Area.Right),
               std::min(d.Bottom, Area.Bottom)};
  if (c.Width() <= 0 || c.Height() <= 0) return false;
  // Each cut edge moves the source edge by the same share of its size.
  const double sx = double(s.Width()) / d.Width(), sy = double(s.Height()) / d.Height();
  const auto at = [](int32_t Base, double Offset) { return Base + int32_t(std::nearbyint(Offset)); };
  // Offsets are measured from the uncut destination. With a destination of -50..150, a source of
  // 0..100 and an area starting at 0, the scale is 0.5 and 50 pixels are cut, so the source starts
  // at 25.
  Source = {at(s.Left, (c.Left - d.Left) * sx), at(s.Top, (c.Top - d.Top) * sy),
            at(s.Left, (c.Right - d.Left) * sx), at(s.Top, (c.Bottom - d.Top) * sy)};
  Dest = c;
  // A thin strip of a strongly enlarged picture can round to no source pixels at all; that counts
  // as nothing to draw, although Dest and Source have been changed by then.
  return Source.Width() > 0 && Source.Height() > 0;
}

namespace {
std::string Failure(const char* What, HRESULT Code) {
  char text[96];
  // The cast to unsigned prints a negative code as its bit pattern, so E_FAIL reads 80004005.
  std::snprintf(text, sizeof text, "%s: %08X", What, static_cast<uint32_t>(Code));
  return text;
}
}  // namespace

std::string DrawDirectX(const TKoxBitmap& Bitmap, int32_t PosX, int32_t PosY, const TKoxDDRect& Rect,
                        std::unique_ptr<TKoxDirectDraw>& DirectDraw, std::unique_ptr<TKoxDDSurface>& Primary,
                        std::unique_ptr<TKoxDDSurface>& Offscreen, TKoxDDSurfaceDesc& PrimaryDesc,
                        TKoxDDSurfaceDesc& OffscreenDesc, bool Refresh) {
  if (!Primary) return {};
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (w <= 0 || h <= 0) return {};
  TKoxDDRect dest{Rect.Left + PosX, Rect.Top + PosY, Rect.Right + PosX, Rect.Bottom + PosY};
  TKoxDDRect source{0, 0, w, h};
  if (!Offscreen || OffscreenDesc.dwWidth != uint32_t(w) || OffscreenDesc.dwHeight != uint32_t(h)) {
    Offscreen.reset();
    if (!DirectDraw)
      return Failure("No DirectDraw object to create the off-screen surface", DDERR_INVALIDPARAMS);
    OffscreenDesc = {};
    OffscreenDesc.dwSize = 108;
    OffscreenDesc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    OffscreenDesc.dwWidth = uint32_t(w);
    OffscreenDesc.dwHeight = uint32_t(h);
    OffscreenDesc.ddpfPixelFormat = {32, DDPF_RGB, 32, 0xFF0000, 0xFF00, 0xFF};
    OffscreenDesc.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    const HRESULT hr = DirectDraw->CreateSurface(OffscreenDesc, Offscreen);
    if (hr != DD_OK) return Failure("The off-screen surface cannot be created", hr);
  }
  TKoxDDSurfaceDesc locked;
  HRESULT hr = Offscreen->Lock(locked);
  if (hr != DD_OK) return Failure("The off-screen surface cannot be locked", hr);
  const int32_t rowBytes = w * 4;
  auto* to = static_cast<uint8_t*>(locked.lpSurface);
  // Without row padding a single copy moves the whole picture, which relies on the bitmap's rows
  // lying one after another from ScanLine(0). Otherwise each row goes to its own multiple of the
  // pitch.
  if (locked.lPitch == rowBytes) {
    std::memcpy(to, Bitmap.ScanLine(0), size_t(rowBytes) * size_t(h));
  } else {
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(to + int64_t(y) * locked.lPitch, Bitmap.ScanLine(y), size_t(rowBytes));
  }
  Offscreen->Unlock();
  // The window's size is taken from this lock and kept in PrimaryDesc for later frames, so a
  // caller whose window changed size must pass Refresh.
  if (Refresh || !PrimaryDesc.lpSurface) {
    PrimaryDesc = {};
    PrimaryDesc.dwSize = 108;
    hr = Primary->Lock(PrimaryDesc);
    if (hr != DD_OK) {
      // Both objects are dropped for the caller, so later calls return at the top with an empty
      // string until a new primary surface is supplied.
      Primary.reset();
      DirectDraw.reset();
      return Failure("The primary surface cannot be locked", hr);
    }
    Primary->Unlock();
  }
  // The window's own rectangle, cut to the desktop's work area.
  TKoxDDRect area{0, 0, int32_t(PrimaryDesc.dwWidth), int32_t(PrimaryDesc.dwHeight)};
  int32_t ox = 0, oy = 0;
  const TKoxDDRect work = KoxDDrawWorkArea();
  // The work area is in desktop coordinates and the drawing in window coordinates, hence the
  // subtraction: with the window at x = 300 and a work area ending at 1920, drawing stops at 1620.
  if (work.Width() > 0 && KoxDDrawWindowOrigin(Primary->Window(), ox, oy))
    area = {std::max(area.Left, work.Left - ox), std::max(area.Top, work.Top - oy),
            std::min(area.Right, work.Right - ox), std::min(area.Bottom, work.Bottom - oy)};
  if (!ClipRectToWorkArea(dest, source, area)) return {};
  hr = Primary->Blt(dest, *Offscreen, source);
  return hr == DD_OK ? std::string() : Failure("The frame cannot be drawn", hr);
}

void fmxZkoDX_Startup() { gPackageUse = LoadDirectDraw("ddraw.dll"); }

void fmxZkoDX_Shutdown() {
  if (gPackageUse) UnloadDirectDraw();
  gPackageUse = false;
}

}  // namespace kelvora
