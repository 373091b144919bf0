// A camera playing through the real GStreamer engine (the camera suite runs
// against engine doubles): the RTSP peer's stream reaches the camera's views
// upright and at the served size, and stopping the camera stops the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoGStreamer.h"
#include "foundation/fmxZkoBitmap.h"
#include "net/peers.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// A view that keeps what the camera's drawing stage hands it (on that
// stage's thread).
class TFrameView : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override {
    std::lock_guard<std::mutex> lock(Lock);
    ++Frames;
    Width = Bmp->Width();
    Height = Bmp->Height();
    // SMPTE bars: light grey at the top left, dark blue (-I) at the bottom
    // left.
    if (Width > 4 && Height > 4) {
      const uint32_t top = Bmp->ScanLine(2)[2], bottom = Bmp->ScanLine(Height - 3)[2];
      const auto channel = [](uint32_t P, int Shift) { return int((P >> Shift) & 0xFF); };
      Upright = channel(top, 0) > 150 && channel(top, 8) > 150 && channel(top, 16) > 150 &&
                channel(bottom, 0) > channel(bottom, 16) + 40;
    }
  }
  bool IsFullScreen() const override { return false; }
  void ViewerBeginVideoStream(TObject*) override {}
  void ViewerDoneVideoStream(TObject*, Integer) override {}
  void ClearLastFrame(bool) override {}
  void ViewerDoneControl(TObject*, Integer) override {}

  std::mutex Lock;
  int Frames = 0, Width = 0, Height = 0;  // guarded by Lock
  bool Upright = false;                   // guarded by Lock
};

struct TCameraFree {
  void operator()(TKoCamera* C) const { C->Free(); }
};

TEST(GstCamera, RtspStreamReachesTheCameraViewsThroughTheEngine) {
  if (!gst::IsSupportedGStreamer()) GTEST_SKIP() << "GStreamer 1.0 is not installed";
  test::PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", "none");
  TFrameView view;
  std::unique_ptr<TKoCamera, TCameraFree> cam(new TKoCamera(nullptr));
  cam->RegisterCamView(&view);
  int starts = 0;
  cam->SetOnStartVideoStream([&starts](TObject*) { ++starts; });  // main thread
  cam->SetURL("rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) + "/mjpeg");
  cam->SetVideoFormat(kovfMJPEG);
  // An RTSP camera plays through FFmpeg first when that engine is on.
  cam->FFMpegProperty()->SetUseFFMpeg(false);
  cam->SetDeviceType(kodtRTSP);
  ASSERT_NE(cam->GStreamerEngine(), nullptr) << "the camera made no GStreamer engine";

  cam->PlayVideoStream();
  EXPECT_TRUE(PumpUntil(
      [&] {
        std::lock_guard<std::mutex> lock(view.Lock);
        return view.Frames >= 5;
      },
      30s))
      << "no frames reached the view";
  {
    std::lock_guard<std::mutex> lock(view.Lock);
    EXPECT_EQ(view.Width, 160);
    EXPECT_EQ(view.Height, 120);
    EXPECT_TRUE(view.Upright);
  }
  EXPECT_TRUE(PumpUntil([&] { return starts == 1; }, 10s));
  EXPECT_TRUE(cam->IsVideoPlaying());
  EXPECT_TRUE(cam->LastResult());

  cam->Abort();
  EXPECT_FALSE(cam->GStreamerEngine()->IsPlaying());
  EXPECT_FALSE(cam->IsVideoPlaying());
  cam->UnRegisterCamView(&view);
  cam->SetOnStartVideoStream(nullptr);
  cam.reset();
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace kelvora
