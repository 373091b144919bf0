#include "camera/fmxZkoDesktop.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "camera/fmxZkoCamera.h"
#include "fmx/Forms.h"
#include "fmx/Graphics.h"
#include "rtl/Mutex.h"

namespace kelvora {

// ---- scaling ----

namespace {

// For each destination cell along one axis, the source cells it covers and
// how much of each (in source units).
struct TKoxSpans {
  std::vector<int32_t> First;  // per destination cell: index into Cells
  std::vector<std::pair<int32_t, float>> Cells;
  std::vector<float> Extent;  // per destination cell: its size in source units
};

TKoxSpans MakeSpans(int32_t S, int32_t D) {
  TKoxSpans r;
  r.First.reserve(size_t(D) + 1);
  const double step = double(S) / D;
  for (int32_t d = 0; d < D; ++d) {
    const double a = d * step, b = (d + 1) * step;
    r.First.push_back(int32_t(r.Cells.size()));
    r.Extent.push_back(float(b - a));
    for (auto s = int32_t(std::floor(a)); s < S && s < b; ++s) {
      const double w = std::min<double>(b, s + 1) - std::max<double>(a, s);
      if (w > 1e-9) r.Cells.emplace_back(s, float(w));
    }
  }
  r.First.push_back(int32_t(r.Cells.size()));
  return r;
}

}  // namespace

void KoxAreaAverage(const uint32_t* Src, int32_t SW, int32_t SH, int32_t SrcStride, uint32_t* Dest,
                    int32_t DW, int32_t DH) {
  if (SW <= 0 || SH <= 0 || DW <= 0 || DH <= 0) return;
  if (SW == 2 * DW && SH == 2 * DH) {
    // Exact halving (zoom 50 %): each pixel the rounded mean of a 2 x 2 block,
    // in integers, as the general path would give.
    for (int32_t dy = 0; dy < DH; ++dy) {
      const uint32_t* a = Src + ptrdiff_t(2 * dy) * SrcStride;
      const uint32_t* b = a + SrcStride;
      uint32_t* out = Dest + ptrdiff_t(dy) * DW;
      for (int32_t dx = 0; dx < DW; ++dx, a += 2, b += 2) {
        uint32_t p = 0;
        for (int shift = 0; shift < 32; shift += 8) {
          const uint32_t sum = (a[0] >> shift & 0xFF) + (a[1] >> shift & 0xFF) + (b[0] >> shift & 0xFF) +
                               (b[1] >> shift & 0xFF);
          p |= ((sum + 2) >> 2) << shift;
        }
        out[dx] = p;
      }
    }
    return;
  }
  const TKoxSpans xs = MakeSpans(SW, DW), ys = MakeSpans(SH, DH);
  // One source row reduced horizontally (4 channels per destination pixel),
  // and the accumulated destination row.
  std::vector<float> hrow(size_t(DW) * 4), acc(size_t(DW) * 4);
  for (int32_t dy = 0; dy < DH; ++dy) {
    std::fill(acc.begin(), acc.end(), 0.f);
    for (int32_t k = ys.First[dy]; k < ys.First[dy + 1]; ++k) {
      const auto [sy, wy] = ys.Cells[size_t(k)];
      const uint32_t* row = Src + ptrdiff_t(sy) * SrcStride;
      for (int32_t dx = 0; dx < DW; ++dx) {
        float b = 0, g = 0, r = 0, a = 0;
        for (int32_t j = xs.First[dx]; j < xs.First[dx + 1]; ++j) {
          const auto [sx, wx] = xs.Cells[size_t(j)];
          const uint32_t p = row[sx];
          b += wx * float(p & 0xFF);
          g += wx * float(p >> 8 & 0xFF);
          r += wx * float(p >> 16 & 0xFF);
          a += wx * float(p >> 24);
        }
        float* h = &hrow[size_t(dx) * 4];
        h[0] = b, h[1] = g, h[2] = r, h[3] = a;
      }
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wy * hrow[i];
    }
    uint32_t* out = Dest + ptrdiff_t(dy) * DW;
    for (int32_t dx = 0; dx < DW; ++dx) {
      const float inv = 1.f / (xs.Extent[size_t(dx)] * ys.Extent[size_t(dy)]);
      const float* c = &acc[size_t(dx) * 4];
      const auto ch = [&](int i) { return std::min<uint32_t>(255, uint32_t(c[i] * inv + 0.5f)); };
      out[dx] = ch(0) | ch(1) << 8 | ch(2) << 16 | ch(3) << 24;
    }
  }
}

// ---- the form render, handed to the main thread ----

struct TKoDesktop::TFormRequest {
  TKoxMutex M;
  TKoxCondition Cv;
  TForm* Form = nullptr;   // guarded by M; cleared when the form goes
  bool MainForm = false;   // paint the application's main form
  bool Done = false;       // guarded by M
  bool Cancelled = false;  // guarded by M
  bool NoForm = false;     // guarded by M
  std::vector<uint32_t> Pixels;
  int32_t Width = 0, Height = 0;

  void Cancel() {
    TKoxMutexLock l(M);
    Cancelled = true;
    Form = nullptr;
    Cv.notify_all();
  }

  // Main thread: the form paints itself into a bitmap, copied out here.
  void Render() {
    TKoxUniqueLock l(M);
    if (Cancelled) return;
    TForm* form = MainForm ? (Application ? Application->MainForm() : nullptr) : Form;
    l.unlock();
    std::unique_ptr<TBitmap> shot;
    if (form) {
      try {
        shot = form->MakeScreenshot();
      } catch (...) {
      }
    }
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    TBitmapData data;
    if (shot && shot->Map(TMapAccess::Read, data)) {
      w = data.Width;
      h = data.Height;
      pixels.resize(size_t(w) * size_t(h));
      for (int32_t y = 0; y < h; ++y)
        std::memcpy(&pixels[size_t(y) * size_t(w)], data.GetScanline(y), size_t(w) * 4);
      shot->Unmap(data);
    }
    l.lock();
    NoForm = form == nullptr;
    Pixels = std::move(pixels);
    Width = w;
    Height = h;
    Done = true;
    Cv.notify_all();
  }
};

// ---- the producer ----

TKoDesktop::TKoDesktop(bool CreateSuspended, TKoCamera* AOwner, const std::string& AFileName)
    : TKoCustomBase(CreateSuspended, AOwner, AFileName) {
  FBrightness = 128;
  FContrast = 128;
  FAlias = "Desktop";
  TKoxLockGuard l(FSettingsLock);
  ReadDevices();
  FSourceRect =
      TRectF(Single(FDesktop.Left), Single(FDesktop.Top), Single(FDesktop.Right), Single(FDesktop.Bottom));
  Update();
}

TKoDesktop::~TKoDesktop() {
  // Freed by delete the body may still be making a frame; the stop cancels
  // a form request it waits for.
  TerminateAndWait();
}

void TKoDesktop::ReadDevices() {
  TKoxScreenRect desktop;
  FDesktop = GdiGetDesktopRect(desktop) ? desktop : TKoxScreenRect{};
  FMonitors = GdiGetMonitors();
}

namespace {

TRectF ToRectF(const TKoxScreenRect& R) {
  return TRectF(Single(R.Left), Single(R.Top), Single(R.Right), Single(R.Bottom));
}

// R with each edge moved inside Screen: only what is on the screen is
// copied. An unknown screen (no display) leaves R as it is.
TRectF ClipToScreen(const TRectF& R, const TKoxScreenRect& Screen) {
  if (Screen.Width() <= 0 || Screen.Height() <= 0) return R;
  const TRectF s = ToRectF(Screen);
  // A NaN edge goes to the low side, like any value below it.
  const auto inside = [](Single V, Single Lo, Single Hi) { return !(V > Lo) ? Lo : V > Hi ? Hi : V; };
  return TRectF(inside(R.Left, s.Left, s.Right), inside(R.Top, s.Top, s.Bottom),
                inside(R.Right, s.Left, s.Right), inside(R.Bottom, s.Top, s.Bottom));
}

}  // namespace

void TKoDesktop::Update(const TWindowLookup* Looked) {
  FUseFForm = false;
  const Integer device = FVideoDeviceIndex.load();
  // Computed here, not in a lambda, so the lock analysis sees it held.
  const TRectF deviceRect = device >= 1 && size_t(device) <= FMonitors.size()
                                ? ToRectF(FMonitors[size_t(device) - 1].Bounds)
                                : ToRectF(FDesktop);
  switch (FMode) {
    case kodmFull:
      FVideoRect = deviceRect;
      break;
    case kodmRect:
      FVideoRect = ClipToScreen(FSourceRect, FDesktop);
      break;
    case kodmWindow: {
      TKoxScreenRect r;
      if (FForm || !FWindowHandle) {
        // Without a form or window the main form is painted; the render
        // on the main thread tells whether there is one.
        FUseFForm = true;
        if (FForm) FVideoRect = TRectF();
      } else if (Looked && Looked->Window == FWindowHandle) {
        FVideoRect = Looked->Found ? ToRectF(Looked->Rect) : deviceRect;
      } else if (GdiGetWindowRect(FWindowHandle, r)) {
        FVideoRect = ToRectF(r);
      } else {
        FVideoRect = deviceRect;
      }
      break;
    }
  }
}

TKoDesktopMode TKoDesktop::Mode() const {
  TKoxLockGuard l(FSettingsLock);
  return FMode;
}
void TKoDesktop::SetMode(TKoDesktopMode Value) {
  TKoxLockGuard l(FSettingsLock);
  FMode = Value;
  Update();
}
TRectF TKoDesktop::SourceRect() const {
  TKoxLockGuard l(FSettingsLock);
  return FSourceRect;
}
void TKoDesktop::SetSourceRect(const TRectF& R) {
  TKoxLockGuard l(FSettingsLock);
  FSourceRect = R;
  if (FMode == kodmRect) Update();
}
TForm* TKoDesktop::Form() const {
  TKoxLockGuard l(FSettingsLock);
  return FForm;
}
void TKoDesktop::SetForm(TForm* Value) {
  TKoxLockGuard l(FSettingsLock);
  FForm = Value;
  // A render already asked for paints the new form, or none once it goes.
  if (FFormRequest) {
    TKoxMutexLock rl(FFormRequest->M);
    FFormRequest->Form = Value;
    FFormRequest->MainForm = Value == nullptr;
  }
  if (FMode == kodmWindow) Update();
}
HWND TKoDesktop::WindowHandle() const {
  TKoxLockGuard l(FSettingsLock);
  return FWindowHandle;
}
void TKoDesktop::SetWindowHandle(HWND Value) {
  TKoxLockGuard l(FSettingsLock);
  FWindowHandle = Value;
  if (FMode == kodmWindow) Update();
}
TRectF TKoDesktop::VideoRect() const {
  TKoxLockGuard l(FSettingsLock);
  return FVideoRect;
}

// ---- devices ----

Integer TKoDesktop::GetVideoDeviceCount() {
  TKoxLockGuard l(FSettingsLock);
  ReadDevices();
  return Integer(FMonitors.size()) + 1;
}

std::string TKoDesktop::GetVideoDeviceList(Integer Index) {
  TKoxLockGuard l(FSettingsLock);
  ReadDevices();
  const auto size = [](const TKoxScreenRect& R) {
    return std::to_string(R.Width()) + "x" + std::to_string(R.Height());
  };
  if (Index == 0) return "Desktop " + size(FDesktop);
  if (Index >= 1 && size_t(Index) <= FMonitors.size())
    return "Monitor " + std::to_string(Index - 1) + " " + size(FMonitors[size_t(Index) - 1].Bounds);
  return {};
}

void TKoDesktop::SetVideoDeviceIndex(Integer Index) {
  TKoxLockGuard l(FSettingsLock);
  ReadDevices();
  if (Index < 0 || size_t(Index) > FMonitors.size()) return;
  FVideoDeviceIndex = Index;
  Update();
}

// ---- display modes ----

namespace {

TKoDesktopVideoMode ToMode(const TKoxDisplayMode& M) { return {M.Width, M.Height, M.BitsPerPixel}; }

}  // namespace

Integer TKoDesktop::GetDesktopVideoModeCount() { return Integer(GdiGetDisplayModes().size()); }

bool TKoDesktop::GetDesktopVideoMode(Integer Index, TKoDesktopVideoMode& Mode) {
  const std::vector<TKoxDisplayMode> modes = GdiGetDisplayModes();
  if (Index < 0 || size_t(Index) >= modes.size()) return false;
  Mode = ToMode(modes[size_t(Index)]);
  return true;
}

bool TKoDesktop::SetDesktopVideoMode(Integer Index) {
  const std::vector<TKoxDisplayMode> modes = GdiGetDisplayModes();
  if (Index < 0 || size_t(Index) >= modes.size()) return false;
  std::string error;
  if (!GdiSetDisplayMode(modes[size_t(Index)], &error)) {
    KoxDebugNotice("TKoDesktop", Index, "display mode not set: " + error);
    return false;
  }
  TKoxLockGuard l(FSettingsLock);
  ReadDevices();
  Update();
  return true;
}

namespace {

// The primary monitor's bounds (monitor 0 when none is primary).
bool PrimaryBounds(TKoxScreenRect& R) {
  const std::vector<TKoxMonitor> mons = GdiGetMonitors();
  if (mons.empty()) return false;
  R = mons.front().Bounds;
  for (const TKoxMonitor& m : mons)
    if (m.Primary) {
      R = m.Bounds;
      break;
    }
  return true;
}

}  // namespace

Integer TKoDesktop::GetDesktopVideoModeIndex() {
  if (FVideoDeviceIndex.load() == -1) return -1;
  TKoxScreenRect primary;
  if (!PrimaryBounds(primary)) return -1;
  const int bpp = GdiRootBitsPerPixel();
  const std::vector<TKoxDisplayMode> modes = GdiGetDisplayModes();
  for (size_t i = 0; i < modes.size(); ++i)
    if (modes[i].BitsPerPixel == bpp && modes[i].Width == primary.Width() &&
        modes[i].Height == primary.Height())
      return Integer(i);
  return -1;
}

bool TKoDesktop::GetDesktopCurrentVideoMode(TKoDesktopVideoMode& Mode) {
  const Integer index = GetDesktopVideoModeIndex();
  if (index >= 0) return GetDesktopVideoMode(index, Mode);
  // The current settings: the primary display as it is now.
  TKoxScreenRect primary;
  if (!PrimaryBounds(primary)) return false;
  Mode = TKoDesktopVideoMode{primary.Width(), primary.Height(), uint8_t(GdiRootBitsPerPixel())};
  return true;
}

// ---- frames ----

void TKoDesktop::PlayVideoStream() {
  bool screen;
  {
    TKoxLockGuard l(FSettingsLock);
    // Only a form painted by the framework needs no screen.
    screen = !(FMode == kodmWindow && (FForm || !FWindowHandle));
  }
  if (screen && !isStartVideo.load() && !Aborting()) {
    TKoxScreenCapture probe;
    if (!probe.Connected()) {
      TKoCamera* cam = KoCamera;
      if (OnVideoStart) OnVideoStart(cam);
      const char* display = std::getenv("DISPLAY");
      if (cam)
        cam->ReportFailure("the desktop cannot be captured: " + probe.LastError() +
                           (display && *display ? " (DISPLAY " + std::string(display) + ")"
                                                : std::string(" (DISPLAY is not set)")));
      if (OnEndVideoStream) OnEndVideoStream(cam, 1);
      if (cam) cam->CallDoneVideoStream(1);
      return;
    }
  }
  TKoCustomBase::PlayVideoStream();
}

void TKoDesktop::CancelPendingWork() {
  std::shared_ptr<TFormRequest> req;
  {
    TKoxLockGuard l(FSettingsLock);
    req = FFormRequest;
  }
  if (req) req->Cancel();
}

namespace {

// The frame size for an area and a zoom, each side rounded; false when empty.
bool ZoomedSize(double W, double H, Integer Zoom, int64_t& FW, int64_t& FH) {
  FW = int64_t(std::nearbyint(W / 100.0 * Zoom));
  FH = int64_t(std::nearbyint(H / 100.0 * Zoom));
  return FW > 0 && FH > 0;
}

}  // namespace

void TKoDesktop::NextFrame() {
  // A frame due while Stop runs is skipped; the producer stays resumable.
  if (Aborting()) return;
  const Integer zoom = ZoomPercent();
  TRectF area;
  bool useForm, mainForm;
  // A window followed frame by frame is looked up over the capture's own
  // connection, outside the settings lock: no X connection per frame.
  TWindowLookup looked;
  {
    TKoxLockGuard l(FSettingsLock);
    if (FMode == kodmWindow && !FForm) looked.Window = FWindowHandle;
  }
  if (looked.Window) {
    if (!FCapture) FCapture = std::make_unique<TKoxScreenCapture>();
    looked.Found = FCapture->WindowRect(looked.Window, looked.Rect);
  }
  {
    TKoxLockGuard l(FSettingsLock);
    Update(looked.Window ? &looked : nullptr);
    area = FVideoRect;
    useForm = FUseFForm;
    mainForm = FUseFForm && !FForm;
  }
  bool made;
  if (useForm) {
    const TKoxFormPaint painted = PaintFormToFrame(zoom);
    made = painted == kofpMade;
    // No main form to paint: the area copied stays what it was.
    if (painted == kofpNoForm && mainForm) made = CaptureToFrame(area, zoom);
  } else {
    made = CaptureToFrame(area, zoom);
  }
  if (made) HandOver(128, 128, "Desktop");
}

bool TKoDesktop::CaptureToFrame(const TRectF& Area, Integer Zoom) {
  const auto x = int32_t(std::nearbyint(Area.Left)), y = int32_t(std::nearbyint(Area.Top));
  const double w = std::nearbyint(double(Area.Right) - Area.Left),
               h = std::nearbyint(double(Area.Bottom) - Area.Top);
  int64_t fw, fh;
  if (w <= 0 || h <= 0 || !ZoomedSize(w, h, Zoom, fw, fh)) return false;
  if (fw * fh > KoxMaxDesktopFramePixels || w * h > double(KoxMaxDesktopFramePixels)) {
    if (!FOversizeNoticed) {
      FOversizeNoticed = true;
      KoPostMessageDebug(KoCamera, 0,
                         "Desktop frame of " + std::to_string(fw) + "x" + std::to_string(fh) +
                             " pixels skipped: above the limit of " +
                             std::to_string(KoxMaxDesktopFramePixels) + " pixels");
    }
    return false;
  }
  FOversizeNoticed = false;
  if (!FCapture) FCapture = std::make_unique<TKoxScreenCapture>();
  const auto W = int32_t(w), H = int32_t(h);
  Frame.SetSize(int32_t(fw), int32_t(fh));
  bool ok;
  if (fw == W && fh == H) {
    ok = FCapture->Capture(x, y, W, H, Frame.Data.data(), W);
  } else {
    FSource.resize(size_t(W) * size_t(H));
    ok = FCapture->Capture(x, y, W, H, FSource.data(), W);
    if (ok) KoxAreaAverage(FSource.data(), W, H, W, Frame.Data.data(), int32_t(fw), int32_t(fh));
  }
  Frame.ModifiedData = true;
  return ok;
}

TKoDesktop::TKoxFormPaint TKoDesktop::PaintFormToFrame(Integer Zoom) {
  auto req = std::make_shared<TFormRequest>();
  {
    TKoxLockGuard l(FSettingsLock);
    req->Form = FForm;
    req->MainForm = FForm == nullptr;
    FFormRequest = req;
  }
  const auto forget = [&] {
    req->Cancel();
    TKoxLockGuard l(FSettingsLock);
    if (FFormRequest == req) FFormRequest = nullptr;
  };
  // A stop or the thread's end from now on cancels the request and wakes us.
  if (Terminated() || Aborting()) {
    forget();
    return kofpSkipped;
  }
  TThread::Queue(nullptr, [req] { req->Render(); });
  {
    TKoxUniqueLock l(req->M);
    req->Cv.wait(l, [&] { return req->Done || req->Cancelled; });
  }
  forget();
  std::vector<uint32_t> pixels;
  int32_t bw, bh;
  {
    TKoxMutexLock l(req->M);
    if (req->Done && req->NoForm) return kofpNoForm;
    if (!req->Done || req->Width <= 0 || req->Height <= 0) return kofpSkipped;
    pixels = std::move(req->Pixels);
    bw = req->Width;
    bh = req->Height;
  }
  int64_t fw, fh;
  if (!ZoomedSize(bw, bh, Zoom, fw, fh) || fw * fh > KoxMaxDesktopFramePixels) return kofpSkipped;
  Frame.SetSize(int32_t(fw), int32_t(fh));
  if (fw == bw && fh == bh)
    std::copy(pixels.begin(), pixels.end(), Frame.Data.begin());
  else
    KoxAreaAverage(pixels.data(), bw, bh, bw, Frame.Data.data(), int32_t(fw), int32_t(fh));
  Frame.ModifiedData = true;
  return kofpMade;
}

}  // namespace kelvora
