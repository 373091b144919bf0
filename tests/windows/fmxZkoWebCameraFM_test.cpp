// The web camera on the framework's capture devices. This machine has no
// camera: the framework lists none, and the frame path runs through a double
// of the capture device.
#include "windows/fmxZkoWebCameraFM.h"

#include <gtest/gtest.h>

#include "camera/camera_support.h"
#include "fmx/Media.h"
#include "support/app.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using namespace camtest;
using webcamfm::TKoWebCam;

// It sits between the two video devices in the list, so positions among all devices and among
// video devices differ.
class TAudioDouble : public TCaptureDevice {
public:
  std::string Name() const override { return "Microphone"; }
  std::string Id() const override { return "mic"; }
  TMediaType MediaType() const override { return TMediaType::Audio; }
};

// Start and stop only change the state. No frame comes by itself; the test sends each one through
// Deliver.
class TVideoDouble : public TVideoCaptureDevice {
public:
  explicit TVideoDouble(std::string AName) : FName(std::move(AName)) {}
  std::string Name() const override { return FName; }
  std::string Id() const override { return "id:" + FName; }
  void StartCapture() override { FState = TCaptureDeviceState::Capturing; }
  void StopCapture() override { FState = TCaptureDeviceState::Stopped; }
  TCaptureDeviceState State() const override { return FState; }
  void SetQuality(int Value) override { Quality = Value; }
  void SetFocusMode(int) override {}
  // A frame as the framework hands one: rows padded to Stride.
  void Deliver(int W, int H, int Stride, uint32_t Pixel) {
    std::vector<uint8_t> bytes(size_t(Stride) * H, 0xEE);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W && (x + 1) * 4 <= Stride; ++x) std::memcpy(&bytes[size_t(y) * Stride + size_t(x) * 4], &Pixel, 4);
    if (OnSampleBufferReady) OnSampleBufferReady(TCaptureFrame{bytes.data(), W, H, Stride});
  }
  int Quality = -1;

private:
  std::string FName;
  TCaptureDeviceState FState = TCaptureDeviceState::Stopped;
};

class WebCameraFM : public ::testing::Test {
protected:
  void SetUp() override { test::EnsureApplication(); }
  // The device manager is shared by the whole process, so the doubles are removed after each test.
  void TearDown() override { TCaptureDeviceManager::Current().SetDevicesForTests({}); }
};

TEST_F(WebCameraFM, NoCaptureDevicesHere) {
  TKoWebCam cam(true);
  cam.CreateVideoDeviceList();
  EXPECT_EQ(cam.GetVideoDeviceCount(), 0);
  EXPECT_EQ(cam.VideoDeviceIndex(), -1);
  EXPECT_EQ(cam.GetCamVideoModeCount(), 0);
  EXPECT_FALSE(cam.SetCamVideoMode(0));
  cam.PlayVideoStream();
  EXPECT_FALSE(cam.IsVideoPlaying());
}

TEST_F(WebCameraFM, DevicesModesAndTheFramePath) {
  std::vector<std::unique_ptr<TCaptureDevice>> devices;
  devices.push_back(std::make_unique<TVideoDouble>("Cam A"));
  devices.push_back(std::make_unique<TAudioDouble>());
  devices.push_back(std::make_unique<TVideoDouble>("Cam B"));
  // The pointer is taken before the list is moved away. Moving the unique_ptrs leaves the devices
  // at their addresses, so it stays valid while the manager owns them.
  auto* b = static_cast<TVideoDouble*>(devices[2].get());
  TCaptureDeviceManager::Current().SetDevicesForTests(std::move(devices));

  TCamViewDouble view;
  TCameraRig rig;
  rig.Add(&view);
  std::vector<Integer> ends;
  auto* cam = new TKoWebCam(true);
  cam->KoCamera = rig.Camera.get();
  cam->SetOnDoneVideo([&](TObject*, Integer Status) { ends.push_back(Status); });
  cam->CreateVideoDeviceList();
  ASSERT_EQ(cam->GetVideoDeviceCount(), 2);
  EXPECT_EQ(cam->GetVideoDeviceList(1), "Cam B");
  EXPECT_EQ(cam->GetVideoDeviceIdList(1), "id:Cam B");
  // Stop without a device tells nobody anything.
  cam->Stop();
  EXPECT_TRUE(ends.empty());
  // Position 1 of the video devices is the second video device.
  cam->SetVideoDevice(1);
  EXPECT_EQ(cam->VideoCaptureDevice(), b);
  EXPECT_EQ(cam->VideoDeviceIndex(), 1);
  // The camera has a single mode, so 0 is accepted and 1 is refused.
  EXPECT_FALSE(cam->SetCamVideoMode(1));
  EXPECT_TRUE(cam->SetCamVideoMode(0));
  cam->SetVideoResolution(ko1280_720);
  // A resolution that this camera does not take falls back to koDefault instead of keeping the
  // request.
  EXPECT_EQ(cam->VideoResolution(), koDefault);
  cam->SetVideoResolution(ko320_240);
  EXPECT_EQ(cam->VideoResolution(), ko320_240);
  // The device is given a quality level, not a size: 320x240 arrives as 2.
  EXPECT_EQ(b->Quality, 2);

  StartThread(cam);
  cam->RunVideo();
  // The start is completed through the synchronise queue, so the test has to pump while it waits.
  ASSERT_TRUE(PumpUntil([&] { return cam->IsVideoPlaying(); }));
  EXPECT_EQ(view.Notices.Count("begin"), 1);
  // A row of 32 pixels takes 128 bytes, here followed by 16 bytes of padding that must not shift
  // the next row.
  b->Deliver(32, 24, 32 * 4 + 16, 0xFF336699u);
  b->Deliver(32, 24, 32 * 4 - 4, 0xFF336699u);  // rows shorter than the width: dropped
  ASSERT_TRUE(PumpUntil([&] { return view.Frames.load() >= 1; }));
  EXPECT_EQ(view.Width.load(), 32);
  EXPECT_EQ(view.Height.load(), 24);
  EXPECT_EQ(cam->FramesDrawn.load(), 1);
  EXPECT_EQ(cam->FramesDropped.load(), 1);

  cam->StopVideo();
  ASSERT_TRUE(PumpUntil([&] { return !cam->IsVideoPlaying() && ends.size() == 1; }));
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  // Twice: the second does nothing.
  cam->DestroyVideoDevice();
  EXPECT_EQ(cam->VideoCaptureDevice(), nullptr);
  // Destroying the device tells the end once more, after the one from StopVideo. The second call
  // finds no device and stays silent.
  EXPECT_EQ(ends.size(), 2u);
  cam->DestroyVideoDevice();
  EXPECT_EQ(ends.size(), 2u);
  // The handler is removed before the thread is freed, so nothing more is reported into ends.
  cam->SetOnDoneVideo(nullptr);
  TKoBaseThread* t = cam;
  KoxFreeThread(t);
}

}  // namespace
}  // namespace kelvora
