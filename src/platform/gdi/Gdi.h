// Screen and window access over X11 (XCB): what stands in for the
// window-manager, device-context and display-settings calls of the Windows
// interface. XCB reports errors as replies, so a vanished window or a
// refused request is a False result, never a process-wide error handler.
//
// The free functions open their own short connection to the display named
// by DISPLAY, so any thread may call them. A TKoxScreenCapture holds one
// connection and belongs to the thread that uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct addrinfo;

namespace kelvora {

// A native window: an X11 window id.
using HWND = uintptr_t;

// A rectangle in screen pixels; Right and Bottom are exclusive.
struct TKoxScreenRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
};

// Whether the X display Name (as DISPLAY writes it: "[host]:n[.s]", host
// empty or "unix" for this machine's socket) answers a client within WaitMs:
// it accepts a connection and replies to the protocol's opening with one of
// its three answers (refused, accepted, or more authentication wanted). Any
// answer counts: it says a server is there, not that this client may use it.
// A display of this machine is asked on the first of its sockets that takes
// the connection, as libxcb picks it: the abstract one, the socket file, then
// TCP. The host name's look-up counts within WaitMs (a numeric address needs
// none); when the look-ups still running, those of earlier checks included,
// hold all of their few places, the check waits for one within WaitMs too.
// False for an empty or malformed name, a refused connection, or silence.
bool GdiDisplayAnswers(const char* Name, uint32_t WaitMs);
// The wait a program gives a display to answer before it draws without one:
// a local server answers in milliseconds, one forwarded over ssh in a few
// round trips.
constexpr uint32_t kGdiDisplayAnswerMs = 5000;
// GdiDisplayAnswers with that wait, for whatever opens the display (Xlib and
// libxcb wait for ever on a server that takes the connection and never
// replies). A name that answered, or stayed silent for the whole wait, is
// not asked again in this process; a refused or missing one is asked anew.
// Any thread.
bool GdiDisplayAvailable(const char* Name);

// The window's outer rectangle (its border included) in root-window
// coordinates. False, R untouched, when there is no display or no such window.
bool GdiGetWindowRect(HWND Window, TKoxScreenRect& R);

// The root window's rectangle (the desktop covering all monitors); False
// without a display.
bool GdiGetDesktopRect(TKoxScreenRect& R);

// One monitor of the desktop (a RandR 1.5 monitor).
struct TKoxMonitor {
  std::string Name;
  bool Primary = false;
  TKoxScreenRect Bounds;
};

// The monitors in the server's order; a server without RandR 1.5 monitors
// gives one monitor covering the root. Empty without a display.
std::vector<TKoxMonitor> GdiGetMonitors();

// A display mode: pixel size and bits per pixel of the root's depth.
struct TKoxDisplayMode {
  int32_t Width = 0;
  int32_t Height = 0;
  uint8_t BitsPerPixel = 0;
  uint32_t Id = 0;  // the RandR mode id
};

// The modes of the output driving the primary monitor (monitor 0 when none
// is primary), in the output's order. Empty without RandR or a display.
std::vector<TKoxDisplayMode> GdiGetDisplayModes();
// Switches the CRTC of that output to the mode with Mode.Id, keeping its
// position, rotation and outputs. The change is not recorded anywhere: it
// lasts as long as the server does. False, with a reason, when refused.
bool GdiSetDisplayMode(const TKoxDisplayMode& Mode, std::string* Error = nullptr);
// Bits per pixel of the root window's depth (32 for depth 24); 0 without a
// display.
int GdiRootBitsPerPixel();

// Test hook: the folder of this machine's X socket files ("/tmp/.X11-unix";
// empty puts that back).
void GdiSetSocketFolderForTests(const std::string& Folder);

// Test hook: what looks up a display's host name, in getaddrinfo's manner
// (its list is freed with freeaddrinfo); nil puts getaddrinfo back. It is
// called on a thread of its own, which the check leaves behind when the
// look-up outlasts its wait; never for a numeric address.
using TGdiLookup = int (*)(const char* Host, const char* Service, const ::addrinfo* Hints,
                           ::addrinfo** Result);
void GdiSetLookupForTests(TGdiLookup Lookup);

// Test hook: true makes every capture object made afterwards read with
// plain GetImage, as on a server without MIT-SHM.
void GdiSetShmDisabledForTests(bool Disabled);

// Copies rectangles of the root window into 32-bit pixels (blue, green, red,
// alpha in memory; alpha 255), top row first. Through MIT-SHM when the
// server offers it and the segment attaches, else through GetImage.
// One thread at a time.
class TKoxScreenCapture {
public:
  TKoxScreenCapture();
  ~TKoxScreenCapture();
  TKoxScreenCapture(const TKoxScreenCapture&) = delete;
  TKoxScreenCapture& operator=(const TKoxScreenCapture&) = delete;

  // False when the display could not be opened (see LastError).
  bool Connected() const;
  bool UsesShm() const;
  // The root's rectangle as the server reports it now.
  TKoxScreenRect RootRect();
  // GdiGetWindowRect over this object's connection: no connection per call,
  // for a capture that follows a window frame by frame.
  bool WindowRect(HWND Window, TKoxScreenRect& R);
  // Copies Width x Height pixels whose top left corner is (X, Y) on the root
  // into Dest (DestStride pixels per row). The part outside the root is
  // opaque black. False, Dest unspecified, when the server refuses or sends
  // an image of an unexpected size or format (see LastError).
  bool Capture(int32_t X, int32_t Y, int32_t Width, int32_t Height, uint32_t* Dest, int32_t DestStride);
  const std::string& LastError() const { return FError; }

private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
  std::string FError;
};

}  // namespace kelvora
