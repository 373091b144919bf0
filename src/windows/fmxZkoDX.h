// The result codes, states and small helpers the capture and playback layer
// shares. The graph layer runs over GStreamer, so COM, its apartments, the
// task allocator, quartz.dll's texts and the running object table are not
// here; only the names and values the callers test are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ddraw/DDraw.h"

namespace kelvora {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

enum TFilterState : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

enum TPinDirection : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Bytes per row of a DIB: rows run to a 32-bit boundary; 15 bits count as 16.
constexpr int64_t GetDIBLineSize(int32_t BitCount, int32_t Width) {
  const int64_t bits = BitCount == 15 ? 16 : BitCount;
  return ((static_cast<int64_t>(Width) * bits + 31) / 32) * 4;
}

// A positive system error code as a failing result (facility WIN32); zero and
// negative values pass unchanged.
constexpr HRESULT Win32ErrorToHResult(int32_t Error) {
  return Error > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(Error) & 0xFFFFu)) : Error;
}

// ---- surfaces and blit (over X11) ----
// The DirectDraw routines for applications; no component of the suite calls
// them. The use count is the display connection's: the package start takes
// one use (when there is a display), its end gives it back.

class TKoxBitmap;

// One more user of the display connection: true when it is open.
bool LoadDirectDraw(const std::string& LibraryName);
// One user less; the last one closes the connection.
void UnloadDirectDraw();
// A DirectDraw object on the connection: DD_OK; 1 (DirectDraw stays nil)
// when the connection is not loaded.
HRESULT DirectDrawCreate(const void* Guid, std::unique_ptr<TKoxDirectDraw>& DirectDraw, void* Outer);
// X11 tells no amount of video memory: always false, both set to 0.
bool GetAvailableVidMem(uint32_t& Total, uint32_t& Free);

// Destination clipped to Area (left and top the larger, right and bottom the
// smaller), and the source cut in the same proportion, each edge rounded.
// False when nothing of the destination is left.
bool ClipRectToWorkArea(TKoxDDRect& Dest, TKoxDDRect& Source, const TKoxDDRect& Area);

// Draws Bitmap at Rect moved by (PosX, PosY) in the primary surface's
// window through the off-screen surface, which is remade when the bitmap's
// size differs from it; clipped to the window and the desktop's work area.
// "" when drawn or there was nothing to draw on; otherwise the reason, with
// the result code as eight hexadecimal digits (never a dialog).
std::string DrawDirectX(const TKoxBitmap& Bitmap, int32_t PosX, int32_t PosY, const TKoxDDRect& Rect,
                        std::unique_ptr<TKoxDirectDraw>& DirectDraw, std::unique_ptr<TKoxDDSurface>& Primary,
                        std::unique_ptr<TKoxDDSurface>& Offscreen, TKoxDDSurfaceDesc& PrimaryDesc,
                        TKoxDDSurfaceDesc& OffscreenDesc, bool Refresh);

void fmxZkoDX_Startup();
void fmxZkoDX_Shutdown();

}  // namespace kelvora
