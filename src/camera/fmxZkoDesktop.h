// The camera's desktop producer: copies the whole desktop, one monitor, a
// rectangle or a window from the X display, or paints a form of the
// application.
//
// Threads: settings and device lists on the main thread; frames on the
// producer thread, which takes one snapshot of the capture settings per
// frame under FSettingsLock. A form is rendered on the main thread (widgets
// paint only there) and scaled on the producer thread.
//
// Display modes are RandR modes of the output driving the primary monitor
// (monitor 0 when none is primary); SetDesktopVideoMode switches its CRTC
// and records the change nowhere: it lasts as long as the X server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "camera/fmxZkoCustomBase.h"
#include "fmx/Types.h"
#include "gdi/Gdi.h"

namespace kelvora {

class TForm;

struct TKoDesktopVideoMode {
  int32_t Width = 0;
  int32_t Height = 0;
  uint8_t ColorDepth = 0;  // bits per pixel
};

// Area-averaging scaler: the SW x SH pixels of Src (SrcStride pixels per
// row) onto the whole of Dest, each destination pixel the mean of the source
// area it covers. Alpha is averaged like the colours.
void KoxAreaAverage(const uint32_t* Src, int32_t SW, int32_t SH, int32_t SrcStride, uint32_t* Dest,
                    int32_t DW, int32_t DH);

// The largest desktop frame made, in pixels (256 MiB of frame); a larger
// zoomed frame is skipped with one debug notice.
constexpr int64_t KoxMaxDesktopFramePixels = int64_t(1) << 26;

class TKoDesktop : public TKoCustomBase {
public:
  TKoDesktop(bool CreateSuspended, TKoCamera* AOwner, const std::string& AFileName);
  ~TKoDesktop() override;

  // ---- what is copied (main thread) ----
  TKoDesktopMode Mode() const;
  void SetMode(TKoDesktopMode Value);
  // Screen coordinates; initially the desktop covering all monitors. The
  // rectangle mode copies the part of it that lies on the desktop.
  TRectF SourceRect() const;
  void SetSourceRect(const TRectF& R);
  TForm* Form() const;
  void SetForm(TForm* Value);
  HWND WindowHandle() const;
  void SetWindowHandle(HWND Value);
  // The area the next frame copies (screen coordinates).
  TRectF VideoRect() const;

  // Starts copying; without an X display to copy from, the start fails at
  // once (end status 1, the camera's LastError says why).
  void PlayVideoStream() override;

  // ---- devices: 0 the whole desktop, i >= 1 monitor i - 1 ----
  Integer GetVideoDeviceCount() override;
  std::string GetVideoDeviceList(Integer Index) override;
  void SetVideoDeviceIndex(Integer Index) override;
  // The desktop frame follows the copied area and ZoomPercent.
  void SetVideoResolution(TKoVideoResolution) override {}

  // ---- display modes ----
  Integer GetDesktopVideoModeCount();
  bool GetDesktopVideoMode(Integer Index, TKoDesktopVideoMode& Mode);
  bool SetDesktopVideoMode(Integer Index);
  // The first mode of the root's bits per pixel and the primary display's
  // size; -1 when none matches or no device is selected.
  Integer GetDesktopVideoModeIndex();
  // The current mode; with no index matching, the primary display's size
  // and the root's bits per pixel.
  bool GetDesktopCurrentVideoMode(TKoDesktopVideoMode& Mode);

protected:
  void NextFrame() override;
  void CancelPendingWork() override;

private:
  struct TFormRequest;
  // A window's rectangle as the producer read it (Found false: no window).
  struct TWindowLookup {
    HWND Window = 0;
    bool Found = false;
    TKoxScreenRect Rect;
  };
  // Picks VideoRect (or the form) for the next frame from the settings. A
  // window's rectangle comes from Looked when it is of the current window,
  // else from a look-up of its own.
  void Update(const TWindowLookup* Looked = nullptr) KOX_REQUIRES(FSettingsLock);
  void ReadDevices() KOX_REQUIRES(FSettingsLock);
  enum TKoxFormPaint { kofpMade, kofpSkipped, kofpNoForm };
  TKoxFormPaint PaintFormToFrame(Integer Zoom);
  bool CaptureToFrame(const TRectF& Area, Integer Zoom);

  mutable TCriticalSection FSettingsLock;
  TKoDesktopMode FMode KOX_GUARDED_BY(FSettingsLock) = kodmFull;
  TRectF FSourceRect KOX_GUARDED_BY(FSettingsLock);
  TForm* FForm KOX_GUARDED_BY(FSettingsLock) = nullptr;
  HWND FWindowHandle KOX_GUARDED_BY(FSettingsLock) = 0;
  TRectF FVideoRect KOX_GUARDED_BY(FSettingsLock);
  bool FUseFForm KOX_GUARDED_BY(FSettingsLock) = false;
  // The desktop and the monitors as last read (device lists, device change).
  TKoxScreenRect FDesktop KOX_GUARDED_BY(FSettingsLock);
  std::vector<TKoxMonitor> FMonitors KOX_GUARDED_BY(FSettingsLock);
  // The form render waiting on the main thread, nil when none.
  std::shared_ptr<TFormRequest> FFormRequest KOX_GUARDED_BY(FSettingsLock);

  // Producer thread only.
  std::unique_ptr<TKoxScreenCapture> FCapture;
  std::vector<uint32_t> FSource;
  bool FOversizeNoticed = false;
};

}  // namespace kelvora
