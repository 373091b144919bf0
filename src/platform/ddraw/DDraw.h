// Surfaces and blit over X11, standing in for DirectDraw: one display
// connection shared by every user and counted (the last user closes it), an
// off-screen surface that is an XImage (in shared memory where the server has
// MIT-SHM) of 32-bit BGRx pixels, a primary surface that is a window, and the
// blit, which is XShmPutImage or XPutImage. Video memory is not something X11
// reports. Any thread: every call on the connection is serialised by the
// layer's own lock. Xlib's process-wide error handler is the layer's only
// for the length of each call (its requests' errors are its results); the
// host's handler is put back after it and gets the host's errors meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelvora {

// A rectangle in pixels; Right and Bottom are exclusive.
struct TKoxDDRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TKoxDDRect&) const = default;
};

// The surface description the off-screen surface is created from and that
// a lock fills in (the fields of the platform record that are used).
struct TKoxDDSurfaceDesc {
  uint32_t dwSize = 0;
  uint32_t dwFlags = 0;
  uint32_t dwHeight = 0, dwWidth = 0;
  int32_t lPitch = 0;
  void* lpSurface = nullptr;
  struct {
    uint32_t dwSize = 0, dwFlags = 0, dwRGBBitCount = 0, dwRBitMask = 0, dwGBitMask = 0, dwBBitMask = 0;
  } ddpfPixelFormat;
  uint32_t dwCaps = 0;
};

inline constexpr uint32_t DDSD_CAPS = 0x1, DDSD_HEIGHT = 0x2, DDSD_WIDTH = 0x4, DDSD_PIXELFORMAT = 0x1000;
inline constexpr uint32_t DDPF_RGB = 0x40;
inline constexpr uint32_t DDSCAPS_OFFSCREENPLAIN = 0x40, DDSCAPS_PRIMARYSURFACE = 0x200;
// Results: success, no connection, a surface that cannot be made or locked.
inline constexpr int32_t DD_OK = 0;
inline constexpr int32_t DDERR_NODIRECTDRAWHW = static_cast<int32_t>(0x887600FFu);
inline constexpr int32_t DDERR_INVALIDPARAMS = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t DDERR_SURFACELOST = static_cast<int32_t>(0x887601C2u);
inline constexpr int32_t DDERR_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);

class TKoxDDSurface;

// The display connection's users: the first opens it (false without a
// display), the last closes it.
bool KoxDDrawAcquire();
void KoxDDrawRelease();
int KoxDDrawUseCount();
// Connections opened since the process started (tests).
int KoxDDrawConnectionsOpened();
bool KoxDDrawConnected();
// The desktop's work area: _NET_WORKAREA of the root, else the screen; an
// empty rectangle without a connection.
TKoxDDRect KoxDDrawWorkArea();
// Where the window's top-left pixel is on the root; false when it is gone.
bool KoxDDrawWindowOrigin(uintptr_t Window, int32_t& X, int32_t& Y);

// The DirectDraw object: a user of the connection while it lives.
class TKoxDirectDraw {
public:
  TKoxDirectDraw();
  ~TKoxDirectDraw();
  bool Valid() const { return FValid; }
  // The primary surface: the window Window (an X11 window id).
  int32_t CreatePrimarySurface(uintptr_t Window, std::unique_ptr<TKoxDDSurface>& Surface);
  // An off-screen surface of the description's width and height (32-bit RGB).
  int32_t CreateSurface(const TKoxDDSurfaceDesc& Desc, std::unique_ptr<TKoxDDSurface>& Surface);

private:
  bool FValid = false;
};

class TKoxDDSurface {
public:
  ~TKoxDDSurface();
  bool Primary() const { return FWindow != 0; }
  uintptr_t Window() const { return FWindow; }
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  bool SharedMemory() const { return FShm; }
  // Fills Desc with the surface (its pixels and pitch for an off-screen one;
  // the window's size for the primary). DDERR_SURFACELOST when the window
  // is gone.
  int32_t Lock(TKoxDDSurfaceDesc& Desc);
  void Unlock() {}
  // Copies Src's SrcRect onto this primary surface at DstRect (scaled when
  // the sizes differ).
  int32_t Blt(const TKoxDDRect& DstRect, TKoxDDSurface& Src, const TKoxDDRect& SrcRect);

private:
  friend class TKoxDirectDraw;
  TKoxDDSurface() = default;
  struct TImpl;
  uintptr_t FWindow = 0;
  int32_t FWidth = 0, FHeight = 0;
  bool FShm = false;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kelvora
