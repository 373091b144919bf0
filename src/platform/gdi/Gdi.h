// Screen and window access over X11: what stands in for the window-manager
// calls of the Windows interface. Each call opens its own short connection
// to the display named by DISPLAY, so any thread may call.
#pragma once

#include <cstdint>

namespace kelvora {

// A native window: an X11 window id.
using HWND = uintptr_t;

// A rectangle in screen pixels; Right and Bottom are exclusive.
struct TKoxScreenRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
};

// The window's outer rectangle (its border included) in root-window
// coordinates. False, R untouched, when there is no display or no such window.
bool GdiGetWindowRect(HWND Window, TKoxScreenRect& R);

}  // namespace kelvora
