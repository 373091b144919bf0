// The blit layer's X error handling against the test command's Xvfb: the
// errors of its own requests are its results, and a host's Xlib error
// handler keeps receiving the host's errors. A test window at (1700, 20).
#include "ddraw/DDraw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "support/x11_draw.h"

// Last: Xlib's macros (None, Status, ...) would rename what comes after.
#include <X11/Xlib.h>

namespace kelvora {
namespace {

std::atomic<int> gHostErrors{0};
std::atomic<int> gHostLastCode{0};

int HostHandler(Display*, XErrorEvent* E) {
  ++gHostErrors;
  gHostLastCode = E->error_code;
  return 0;
}

// An error on the host's own connection: a window that no longer exists is mapped.
void ProvokeHostError(Display* Host) {
  const Window w = XCreateSimpleWindow(Host, DefaultRootWindow(Host), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(Host, w);
  XMapWindow(Host, w);
  XSync(Host, False);
}

TEST(DDrawXErrors, TheHostsHandlerKeepsItsErrorsAndTheLayerKeepsItsOwn) {
  xtest::TXDraw x;
  if (!x.Ok()) GTEST_SKIP() << x.Why();
  Display* host = XOpenDisplay(nullptr);
  if (!host) GTEST_SKIP() << "no Xlib connection";
  gHostErrors = 0;
  // The layer's connection is closed first, so that it is opened after the
  // host's handler is in place, as in a host that starts the package late.
  const int users = KoxDDrawUseCount();
  for (int i = 0; i < users; ++i) KoxDDrawRelease();
  ASSERT_FALSE(KoxDDrawConnected());
  const XErrorHandler before = XSetErrorHandler(HostHandler);
  {
    ASSERT_TRUE(KoxDDrawAcquire());
    const xcb_window_t window = x.CreateWindow(1700, 20, 32, 16, 0x000000);
    TKoxDirectDraw dd;
    std::unique_ptr<TKoxDDSurface> primary, offscreen;
    ASSERT_EQ(dd.CreatePrimarySurface(window, primary), DD_OK);
    TKoxDDSurfaceDesc desc;
    desc.dwWidth = 32;
    desc.dwHeight = 16;
    ASSERT_EQ(dd.CreateSurface(desc, offscreen), DD_OK);
    ASSERT_EQ(primary->Blt({0, 0, 32, 16}, *offscreen, {0, 0, 32, 16}), DD_OK);

    ProvokeHostError(host);
    EXPECT_EQ(gHostErrors.load(), 1);
    EXPECT_EQ(gHostLastCode.load(), BadWindow);

    // The window goes: the layer's refused requests are its results and
    // never reach the host's handler.
    x.DestroyWindow(window);
    x.Sync();
    EXPECT_EQ(primary->Blt({0, 0, 32, 16}, *offscreen, {0, 0, 32, 16}), DDERR_SURFACELOST);
    int32_t ox = 0, oy = 0;
    EXPECT_FALSE(KoxDDrawWindowOrigin(window, ox, oy));
    TKoxDDSurfaceDesc locked;
    EXPECT_EQ(primary->Lock(locked), DDERR_SURFACELOST);
    std::unique_ptr<TKoxDDSurface> again;
    EXPECT_EQ(dd.CreatePrimarySurface(window, again), DDERR_SURFACELOST);
    primary.reset();
    offscreen.reset();
    EXPECT_EQ(gHostErrors.load(), 1);

    ProvokeHostError(host);
    EXPECT_EQ(gHostErrors.load(), 2);
    KoxDDrawRelease();
  }
  // The handler in place is still the host's.
  EXPECT_EQ(XSetErrorHandler(before), HostHandler);
  XCloseDisplay(host);
  for (int i = 0; i < users; ++i) EXPECT_TRUE(KoxDDrawAcquire());
}

}  // namespace
}  // namespace kelvora
