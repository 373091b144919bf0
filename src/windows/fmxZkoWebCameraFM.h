// A web camera on the framework's capture devices (Qt Multimedia) instead of
// the V4L2 graph: no video modes, no camera properties, no frame-rate
// control. The camera never creates it; applications make it and hand it to
// a camera. Operations run on the main thread, where the capture device
// lives; frames arrive on the thread Qt delivers them on, go through the web
// cameras' frame conversion and on to the camera's drawing stage; a frame
// that finds the lock busy, or the camera stopping, is dropped.
#pragma once

#include <memory>

#include "foundation/fmxZkoBitmap.h"
#include "windows/fmxZkoCustomWebCam.h"

namespace kelvora {
class TVideoCaptureDevice;
struct TCaptureFrame;
}  // namespace kelvora

namespace kelvora::webcamfm {

class TKoWebCam : public TKoCustomWebCam {
public:
  explicit TKoWebCam(bool CreateSuspended);
  ~TKoWebCam() override;

  Integer GetVideoDeviceCount() override;
  std::string GetVideoDeviceList(Integer Index) override;
  std::string GetVideoDeviceIdList(Integer Index) override;
  void FillVideoDeviceList(TStrings* List) override;
  void SetVideoDeviceIndex(Integer Value) override;
  void CreateVideoDeviceList() override;
  // I: a position in the video device list.
  void SetVideoDevice(Integer I) override;
  void DestroyVideoDevice() override;
  bool IsVideoPlaying() override;
  void PlayVideoStream() override;
  void Stop() override;
  void SetFramePerSec(Double Value) override;
  void SetVideoResolution(TKoVideoResolution Value) override;
  void SetQuality(TKoQualityType Value) override;
  void SetFocusType(TKoCamFocus Value) override;
  Integer GetCamVideoModeCount() override;
  Integer GetCamVideoModeIndex() override;
  bool SetCamVideoMode(Integer Index) override;
  bool GetCamCurrentVideoMode(TKoCamVideoMode&) override { return false; }
  bool GetCamVideoMode(Integer, TKoCamVideoMode&) override { return false; }

  // The device's frame handler (any thread).
  void SampleBufferReady(const TCaptureFrame& Frame);
  std::atomic<Int64> FramesDrawn{0}, FramesDropped{0};
  TVideoCaptureDevice* VideoCaptureDevice() const { return FDevice; }

protected:
  void Execute() override;

private:
  void ViewerDoneVideo();
  TKoCriticalSection FCriticalSection;
  TVideoCaptureDevice* FDevice = nullptr;  // the manager's; main thread
  TKoxBitmap Img;                          // under FCriticalSection
  std::unique_ptr<TEvent> FEvent;
};

}  // namespace kelvora::webcamfm
