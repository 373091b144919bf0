// The web camera the camera component creates for a local device: V4L2
// devices found by GStreamer's device monitor ("Video/Source"), captured by
// the device's element (v4l2src) into the sample grabber, with the device's
// modes read from its caps and its seventeen properties on V4L2 controls.
// Device, graph and property operations run on the caller's (main) thread;
// frames arrive on GStreamer's streaming thread, are converted there and
// handed to the camera's drawing stage; a frame that finds the device lock
// busy, or the camera aborting, is dropped.
// Not carried over from the DirectShow original: COM and hInit, the null
// renderer (the grabber ends the stream), the VideoInfo-only mode rule, the
// switch to the next mode and back after starting (a driver workaround),
// bottom-up rows (caps rows run top down), roll and colour enable (V4L2 has no
// such controls: never available). Frames are read in GStreamer's default
// layout (rows padded to 4 bytes). A raw format the converter cannot name is
// listed as an "Other" mode; its frames are dropped with a debug notice.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "dshow/VideoControls.h"
#include "foundation/fmxZkoBitmap.h"
#include "windows/fmxZkoCustomWebCam.h"
#include "windows/fmxZkoDSGrabber.h"

namespace kelvora {

// Device error codes (ErrCode).
inline constexpr Integer kKoWebCamErrNullRenderer = 1001, kKoWebCamErrAddRenderer = 1003,
                         kKoWebCamErrDevice = 1005, kKoWebCamErrRender = 1012, kKoWebCamErrRun = 1013,
                         kKoWebCamErrStop = 1014;

struct TKoWebCamPropertyInfo {
  Integer MinValue = 0, MaxValue = 0, Step = 0, DefaultValue = 0, ControlMode = 0;
};

enum TKoWebCamPropertyGroup { kowcpgUnknown, kowcpgCameraControl, kowcpgVideoProcAmp };
TKoWebCamPropertyGroup GetPropertyGroup(TKoWebCamProperty Prop);

// A device mode with what its caps say beyond the mode record: the media type,
// GStreamer's format and the frame rates offered.
struct TKoDeviceMode {
  TKoCamVideoMode Mode;
  std::string Media;                               // "video/x-raw" or "image/jpeg"
  std::string GstFormat;                           // empty for image/jpeg
  std::vector<std::pair<Integer, Integer>> Rates;  // discrete rates, num/den
  bool RateRange = false;                          // any rate in [RateMin, RateMax]
  std::pair<Integer, Integer> RateMin{0, 1}, RateMax{0, 1};
};

// The modes of device caps, in caps order; a size range gives the
// TKoVideoResolution sizes inside it. A raw format without a name here is a
// mode named "Other" (kocmOther) that keeps GStreamer's format; encoded
// media other than JPEG are skipped (the grabber takes no compressed
// stream it cannot decode). A mode already listed (same format and size)
// only gains rates. Index is the position.
std::vector<TKoDeviceMode> KoxReadVideoModes(const GstCaps* Caps);
std::vector<TKoDeviceMode> KoxReadVideoModesFromString(const std::string& Caps);
// The mode's rate nearest to a frame interval in 100-ns units; false when the
// mode names no rate.
bool KoxNearestRate(const TKoDeviceMode& Mode, int64_t Interval, Integer& Num, Integer& Den);
// The 100-ns frame interval of a rate, rounded to nearest (333333 at 30).
int64_t KoxFrameInterval(Double FramePerSec);

// One frame's format, from its caps.
struct TKoFrameFormat {
  std::string SubType;  // DirectShow name: "YUY2", "I420", "RGB24", "MJPG"; "" when unknown
  Integer Width = 0, Height = 0;
};
bool KoxFrameFormatFromCaps(const GstCaps* Caps, TKoFrameFormat& Format);
// The bytes GStreamer's default layout of such a frame takes; 0 when it has
// no fixed size (MJPEG, unknown formats).
int64_t KoxFrameSize(const TKoFrameFormat& Format);

enum TKoFrameResult { kofrConverted, kofrNotConverted, kofrDropped };
// Converts one frame into Bitmap, sized Width x Height: kofrConverted; a
// named format it does not convert leaves the pixels (kofrNotConverted); a
// format without a name, a buffer shorter than the format needs, an
// undecodable JPEG or a bad size changes nothing (kofrDropped).
TKoFrameResult KoxConvertWebCamFrame(const TKoFrameFormat& Format, const uint8_t* Data, size_t Size,
                                     TKoxBitmap* Bitmap);

class TKoWebCam : public TKoCustomWebCam {
public:
  explicit TKoWebCam(bool CreateSuspended);
  ~TKoWebCam() override;

  // ---- devices ----
  void CreateVideoDeviceList() override;
  Integer GetVideoDeviceCount() override;
  std::string GetVideoDeviceList(Integer Index) override;
  std::string GetVideoDeviceIdList(Integer Index) override;
  void FillVideoDeviceList(TStrings* List) override;
  void SetVideoDeviceIndex(Integer Index) override;
  void SetVideoDevice(Integer Index) override;
  void DestroyVideoDevice() override;

  // ---- running ----
  bool IsVideoPlaying() override;
  void PlayVideoStream() override;
  void Stop() override;
  void SetFramePerSec(Double Value) override;
  void SetVideoResolution(TKoVideoResolution Value) override;

  // ---- modes ----
  Integer GetCamVideoModeCount() override;
  Integer GetCamVideoModeIndex() override;
  bool GetCamCurrentVideoMode(TKoCamVideoMode& Mode) override;
  bool SetCamVideoMode(Integer Index) override;
  bool GetCamVideoMode(Integer Index, TKoCamVideoMode& Mode) override;
  void SetVideoResolutionOnStart(TKoVideoResolution Value);
  Integer GetIndexByVideoResolutionOnStart(TKoVideoResolution Value);
  TKoVideoResolution GetVideoResolutionByIndex(Integer Position);
  // The device's own index of the mode at a list position; -1 without a
  // device or outside the list.
  Integer GetRealVideoModeIndex(Integer Position);
  // The media type of the mode at a list position at the current frame
  // rate; false without a device or outside the list.
  bool GetCamPAMT(Integer Position, TKoDSMediaType& MediaType);
  // The mode at a list position; the no-mode record (sizes and index -1)
  // and false without a device or outside the list.
  bool GetDeviceVideoMode(Integer Position, TKoCamVideoMode& Mode);
  // The media type of the current mode at the current frame rate; false
  // without a device or mode.
  bool GetCamCurrentPAMT(TKoDSMediaType& MediaType);
  // The grabber's media type: S_OK, or E_FAIL without an active graph.
  HRESULT GetVideoParams(TKoDSMediaType& MediaType);
  // The current mode at the device rate nearest FramePerSec, given to the
  // grabber (a running graph is stopped and run again around it): S_OK, or
  // E_FAIL without an active graph or a mode.
  HRESULT SetVideoParams(Double FramePerSec);
  // SetVideoParams; the frame rate is kept only when that succeeded.
  void SetParamFramePerSec(Double FramePerSec);

  // ---- properties ----
  TKoWebCamProperties AvailableProperties() override;
  Integer GetPropertyValue(TKoWebCamProperty Prop) override;
  void SetPropertyValue(TKoWebCamProperty Prop, Integer Value) override;
  bool GetPropertyAutoMode(TKoWebCamProperty Prop) override;
  void SetPropertyAutoMode(TKoWebCamProperty Prop, bool Value) override;
  void GetPropertyRange(TKoWebCamProperty Prop, Integer& MinValue, Integer& MaxValue, Integer& Step,
                        Integer& ControlMode) override;
  Integer GetPropertyDefaultValue(TKoWebCamProperty Prop) override;

  // The last device error (0 none).
  Integer ErrCode() const { return FErrCode.load(); }
  // Frames handed to the camera, and frames dropped (busy, aborting, short).
  std::atomic<int64_t> FramesDrawn{0}, FramesDropped{0};
  // The grabber's caps for the current mode (for diagnostics and tests).
  std::string CurrentCaps();
  TKoFilterGraph* FilterGraph() { return FFilterGraph; }

  // The grabber's OnSample handler (streaming thread).
  HRESULT SampleCB(TObject* Sender, Double SampleTime, const TKoMediaSample& Sample);

protected:
  void Execute() override;

private:
  void Set_VideoDevice(Integer Index, Integer Mode, TKoVideoResolution Resolution);
  bool Set_CamVideoMode(Integer Position);
  void Set_VideoResolution(TKoVideoResolution Value);
  void ApplyModeToGrabber(Integer Position);
  bool MediaTypeOfMode(Integer Position, Double FramePerSec, TKoDSMediaType& MediaType);
  void UpdateProperties();
  TKoWebCamPropertyGroup CheckAvailableProperty(TKoWebCamProperty Prop);
  void ProcessWebCamSample(const TKoMediaSample& Sample);
  const std::vector<TKoDeviceMode>* CurrentModes();
  void EndVideoStream();
  void Sync(const std::function<void()>& Fn);

  // Lock order: FCriticalSection (the device lock) before the graph's own.
  TKoCriticalSection FCriticalSection;
  // Main thread only.
  std::vector<GstDevice*> FDevices;
  std::vector<std::string> FNames, FIds;
  std::vector<std::vector<TKoDeviceMode>> FModes;
  Integer FModePosition = -1;
  bool IsSetResolution = false;
  TKoFilterGraph* FFilterGraph = nullptr;
  TKoFilter* FVideoCaptureFilter = nullptr;
  TKoSampleGrabber* FSampleGrabber = nullptr;
  std::unique_ptr<IKoVideoControls> FControls;
  TKoWebCamProperties FAvailableProperties = 0;
  bool FPropertiesRead = false;
  std::array<TKoWebCamPropertyInfo, 17> FWebCamPropInfos{};
  std::atomic<Integer> FErrCode{0};
  // The frame bitmap: streaming thread, under the device lock.
  TKoxBitmap FFrame;
  // The last format whose frames were dropped with a notice: streaming
  // thread, under the device lock.
  std::string FUnreadableNoticed;
};

}  // namespace kelvora

namespace kelvora {
// Registers the web camera's creator with the camera (package start), and
// clears it (package end).
void fmxZkoWinWebCamera_Startup();
void fmxZkoWinWebCamera_Shutdown();
}  // namespace kelvora
