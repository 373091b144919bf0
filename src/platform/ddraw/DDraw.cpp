#include "ddraw/DDraw.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "gdi/Gdi.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

TKoxMutex gLock;
Display* gDisplay KOX_GUARDED_BY(gLock) = nullptr;
int gUsers KOX_GUARDED_BY(gLock) = 0;
int gOpened KOX_GUARDED_BY(gLock) = 0;

// Xlib has one error handler for the whole process, and its default one ends
// the process. A request of this layer that the server refuses (a window that
// went away, a segment it cannot attach) is a result, not the end: each call
// that sends requests holds a TErrorTrap, which puts TrapXError in place for
// the call, syncs so that the call's errors arrive inside it, and puts the
// previous handler back. Errors of other connections that arrive meanwhile
// (the host's, on its own threads) go on to that handler. What TrapXError
// reads is atomic: Xlib may call it on any thread.
std::atomic<Display*> gTrapDisplay{nullptr};
std::atomic<XErrorHandler> gTrapPrevious{nullptr};
std::atomic<int> gTrapErrors{0};

int TrapXError(Display* D, XErrorEvent* E) {
  if (D != gTrapDisplay.load()) {
    const XErrorHandler previous = gTrapPrevious.load();
    return previous ? previous(D, E) : 0;
  }
  gTrapErrors.fetch_add(1);
  return 0;
}

// Held under gLock, so traps never overlap.
class TErrorTrap {
public:
  explicit TErrorTrap(Display* D) : FDisplay(D) {
    gTrapErrors = 0;
    gTrapDisplay = D;
    gTrapPrevious = XSetErrorHandler(TrapXError);
  }
  ~TErrorTrap() {
    XSync(FDisplay, False);
    const XErrorHandler previous = gTrapPrevious.load();
    const XErrorHandler current = XSetErrorHandler(previous);
    // A handler the host put in place meanwhile is the one it wants.
    if (current != TrapXError) XSetErrorHandler(current);
    gTrapDisplay = nullptr;
  }
  TErrorTrap(const TErrorTrap&) = delete;
  TErrorTrap& operator=(const TErrorTrap&) = delete;

  // Whether a request sent since the trap began (or since the last call)
  // was refused; waits for the server's answers first.
  bool Failed() {
    XSync(FDisplay, False);
    return gTrapErrors.exchange(0) != 0;
  }

private:
  Display* FDisplay;
};

}  // namespace

bool KoxDDrawAcquire() {
  TKoxMutexLock lock(gLock);
  if (!gDisplay) {
    // Xlib waits for ever on a display that takes the connection and never
    // answers: it is asked first, with a bound.
    if (!GdiDisplayAvailable(std::getenv("DISPLAY"))) return false;
    gDisplay = XOpenDisplay(nullptr);
    if (!gDisplay) return false;
    ++gOpened;
  }
  ++gUsers;
  return true;
}

void KoxDDrawRelease() {
  TKoxMutexLock lock(gLock);
  if (gUsers == 0 || --gUsers > 0) return;
  if (gDisplay) XCloseDisplay(gDisplay);
  gDisplay = nullptr;
}

int KoxDDrawUseCount() {
  TKoxMutexLock lock(gLock);
  return gUsers;
}

int KoxDDrawConnectionsOpened() {
  TKoxMutexLock lock(gLock);
  return gOpened;
}

bool KoxDDrawConnected() {
  TKoxMutexLock lock(gLock);
  return gDisplay != nullptr;
}

TKoxDDRect KoxDDrawWorkArea() {
  TKoxMutexLock lock(gLock);
  if (!gDisplay) return {};
  TErrorTrap trap(gDisplay);
  const int screen = DefaultScreen(gDisplay);
  TKoxDDRect r{0, 0, DisplayWidth(gDisplay, screen), DisplayHeight(gDisplay, screen)};
  const Atom workArea = XInternAtom(gDisplay, "_NET_WORKAREA", True);
  if (workArea == None) return r;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(gDisplay, RootWindow(gDisplay, screen), workArea, 0, 4, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32 && count >= 4) {
    const long* v = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
    r = {int32_t(v[0]), int32_t(v[1]), int32_t(v[0] + v[2]), int32_t(v[1] + v[3])};
  }
  if (data) XFree(data);
  return r;
}

bool KoxDDrawWindowOrigin(uintptr_t Window, int32_t& X, int32_t& Y) {
  TKoxMutexLock lock(gLock);
  if (!gDisplay || Window == 0) return false;
  TErrorTrap trap(gDisplay);
  ::Window child = 0;
  int x = 0, y = 0;
  if (!XTranslateCoordinates(gDisplay, Window, DefaultRootWindow(gDisplay), 0, 0, &x, &y, &child))
    return false;
  X = x;
  Y = y;
  return true;
}

// ---- surfaces ----

struct TKoxDDSurface::TImpl {
  XImage* Image = nullptr;
  XShmSegmentInfo Shm{};
  GC Gc = nullptr;
  std::vector<char> Plain;  // the pixels of an image not in shared memory
  std::vector<char> Scaled;
};

TKoxDirectDraw::TKoxDirectDraw() : FValid(KoxDDrawAcquire()) {}

TKoxDirectDraw::~TKoxDirectDraw() {
  if (FValid) KoxDDrawRelease();
}

int32_t TKoxDirectDraw::CreatePrimarySurface(uintptr_t Window, std::unique_ptr<TKoxDDSurface>& Surface) {
  Surface.reset();
  if (!FValid) return DDERR_NODIRECTDRAWHW;
  if (Window == 0) return DDERR_INVALIDPARAMS;
  TKoxMutexLock lock(gLock);
  if (!gDisplay) return DDERR_SURFACELOST;
  TErrorTrap trap(gDisplay);
  XWindowAttributes a;
  if (!XGetWindowAttributes(gDisplay, Window, &a)) return DDERR_SURFACELOST;
  const GC gc = XCreateGC(gDisplay, Window, 0, nullptr);
  if (trap.Failed()) {
    // The window went away between the two requests.
    if (gc) XFreeGC(gDisplay, gc);
    return DDERR_SURFACELOST;
  }
  std::unique_ptr<TKoxDDSurface> s(new TKoxDDSurface);
  s->FImpl = std::make_unique<TKoxDDSurface::TImpl>();
  s->FWindow = Window;
  s->FWidth = a.width;
  s->FHeight = a.height;
  s->FImpl->Gc = gc;
  Surface = std::move(s);
  return DD_OK;
}

int32_t TKoxDirectDraw::CreateSurface(const TKoxDDSurfaceDesc& Desc,
                                      std::unique_ptr<TKoxDDSurface>& Surface) {
  Surface.reset();
  if (!FValid) return DDERR_NODIRECTDRAWHW;
  // Frames of the suite stay far below this; a larger size is a caller's error.
  constexpr uint32_t kMaxSide = 16384;
  if (Desc.dwWidth == 0 || Desc.dwHeight == 0 || Desc.dwWidth > kMaxSide || Desc.dwHeight > kMaxSide)
    return DDERR_INVALIDPARAMS;
  TKoxMutexLock lock(gLock);
  if (!gDisplay) return DDERR_NODIRECTDRAWHW;
  TErrorTrap trap(gDisplay);
  const int screen = DefaultScreen(gDisplay);
  Visual* visual = DefaultVisual(gDisplay, screen);
  const int depth = DefaultDepth(gDisplay, screen);
  if (depth != 24 && depth != 32) return DDERR_INVALIDPARAMS;
  std::unique_ptr<TKoxDDSurface> s(new TKoxDDSurface);
  s->FImpl = std::make_unique<TKoxDDSurface::TImpl>();
  TKoxDDSurface::TImpl& im = *s->FImpl;
  const unsigned w = Desc.dwWidth, h = Desc.dwHeight;
  if (XShmQueryExtension(gDisplay)) {
    im.Image = XShmCreateImage(gDisplay, visual, unsigned(depth), ZPixmap, nullptr, &im.Shm, w, h);
    if (im.Image) {
      im.Shm.shmid = shmget(IPC_PRIVATE, size_t(im.Image->bytes_per_line) * h, IPC_CREAT | 0600);
      im.Shm.shmaddr = im.Shm.shmid >= 0 ? static_cast<char*>(shmat(im.Shm.shmid, nullptr, 0)) : nullptr;
      if (im.Shm.shmaddr && im.Shm.shmaddr != reinterpret_cast<char*>(-1)) {
        im.Image->data = im.Shm.shmaddr;
        im.Shm.readOnly = False;
        trap.Failed();  // only the attach's own refusal counts below
        const bool attached = XShmAttach(gDisplay, &im.Shm);
        const bool refused = trap.Failed();
        // Marked for removal now: it goes with the last detach.
        shmctl(im.Shm.shmid, IPC_RMID, nullptr);
        s->FShm = attached && !refused;
      }
      if (!s->FShm) {
        if (im.Shm.shmaddr && im.Shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(im.Shm.shmaddr);
        if (im.Shm.shmid >= 0 && !im.Shm.shmaddr) shmctl(im.Shm.shmid, IPC_RMID, nullptr);
        im.Image->data = nullptr;
        XDestroyImage(im.Image);
        im.Image = nullptr;
        im.Shm = {};
      }
    }
  }
  if (!im.Image) {
    im.Image = XCreateImage(gDisplay, visual, unsigned(depth), ZPixmap, 0, nullptr, w, h, 32, 0);
    if (!im.Image) return DDERR_OUTOFMEMORY;
    im.Plain.assign(size_t(im.Image->bytes_per_line) * h, 0);
    im.Image->data = im.Plain.data();
  }
  s->FWidth = int32_t(w);
  s->FHeight = int32_t(h);
  Surface = std::move(s);
  return DD_OK;
}

TKoxDDSurface::~TKoxDDSurface() {
  if (!FImpl) return;
  TKoxMutexLock lock(gLock);
  std::optional<TErrorTrap> trap;
  if (gDisplay) trap.emplace(gDisplay);
  if (FImpl->Image) {
    if (FShm && gDisplay) {
      XShmDetach(gDisplay, &FImpl->Shm);
      // The server lets go of the segment before it is detached here.
      XSync(gDisplay, False);
    }
    if (FShm) shmdt(FImpl->Shm.shmaddr);
    FImpl->Image->data = nullptr;  // the segment or Plain: never Xlib's to free
    XDestroyImage(FImpl->Image);
  }
  if (FImpl->Gc && gDisplay) XFreeGC(gDisplay, FImpl->Gc);
}

int32_t TKoxDDSurface::Lock(TKoxDDSurfaceDesc& Desc) {
  if (Primary()) {
    TKoxMutexLock lock(gLock);
    if (!gDisplay) return DDERR_SURFACELOST;
    TErrorTrap trap(gDisplay);
    XWindowAttributes a;
    if (!XGetWindowAttributes(gDisplay, FWindow, &a)) return DDERR_SURFACELOST;
    FWidth = a.width;
    FHeight = a.height;
    Desc.dwWidth = uint32_t(a.width);
    Desc.dwHeight = uint32_t(a.height);
    Desc.dwCaps = DDSCAPS_PRIMARYSURFACE;
    // The window stands for the screen's memory: it has no pointer of its own.
    Desc.lpSurface = reinterpret_cast<void*>(FWindow);
    Desc.lPitch = a.width * 4;
    return DD_OK;
  }
  if (!FImpl || !FImpl->Image) return DDERR_SURFACELOST;
  Desc.dwWidth = uint32_t(FWidth);
  Desc.dwHeight = uint32_t(FHeight);
  Desc.lpSurface = FImpl->Image->data;
  Desc.lPitch = FImpl->Image->bytes_per_line;
  return DD_OK;
}

int32_t TKoxDDSurface::Blt(const TKoxDDRect& DstRect, TKoxDDSurface& Src, const TKoxDDRect& SrcRect) {
  if (!Primary() || Src.Primary() || !Src.FImpl || !Src.FImpl->Image) return DDERR_INVALIDPARAMS;
  if (DstRect.Width() <= 0 || DstRect.Height() <= 0 || SrcRect.Width() <= 0 || SrcRect.Height() <= 0)
    return DD_OK;
  if (SrcRect.Left < 0 || SrcRect.Top < 0 || SrcRect.Right > Src.FWidth || SrcRect.Bottom > Src.FHeight)
    return DDERR_INVALIDPARAMS;
  TKoxMutexLock lock(gLock);
  if (!gDisplay) return DDERR_SURFACELOST;
  TErrorTrap trap(gDisplay);
  XImage* image = Src.FImpl->Image;
  if (DstRect.Width() == SrcRect.Width() && DstRect.Height() == SrcRect.Height()) {
    if (Src.FShm)
      XShmPutImage(gDisplay, FWindow, FImpl->Gc, image, SrcRect.Left, SrcRect.Top, DstRect.Left, DstRect.Top,
                   unsigned(DstRect.Width()), unsigned(DstRect.Height()), False);
    else
      XPutImage(gDisplay, FWindow, FImpl->Gc, image, SrcRect.Left, SrcRect.Top, DstRect.Left, DstRect.Top,
                unsigned(DstRect.Width()), unsigned(DstRect.Height()));
  } else {
    // A stretch: nearest source pixel for each destination pixel.
    const int dw = DstRect.Width(), dh = DstRect.Height();
    XImage* scaled =
        XCreateImage(gDisplay, DefaultVisual(gDisplay, DefaultScreen(gDisplay)), unsigned(image->depth),
                     ZPixmap, 0, nullptr, unsigned(dw), unsigned(dh), 32, 0);
    if (!scaled) return DDERR_OUTOFMEMORY;
    std::vector<char>& buf = Src.FImpl->Scaled;
    buf.assign(size_t(scaled->bytes_per_line) * size_t(dh), 0);
    scaled->data = buf.data();
    for (int y = 0; y < dh; ++y) {
      const int sy = SrcRect.Top + int(int64_t(y) * SrcRect.Height() / dh);
      const auto* from = reinterpret_cast<const uint32_t*>(image->data + int64_t(sy) * image->bytes_per_line);
      auto* to = reinterpret_cast<uint32_t*>(scaled->data + int64_t(y) * scaled->bytes_per_line);
      for (int x = 0; x < dw; ++x) to[x] = from[SrcRect.Left + int(int64_t(x) * SrcRect.Width() / dw)];
    }
    XPutImage(gDisplay, FWindow, FImpl->Gc, scaled, 0, 0, DstRect.Left, DstRect.Top, unsigned(dw),
              unsigned(dh));
    scaled->data = nullptr;
    XDestroyImage(scaled);
  }
  // A window that went away refused the image.
  return trap.Failed() ? DDERR_SURFACELOST : DD_OK;
}

}  // namespace kelvora
