// A camera playing through the real FFmpeg engine (registered by the
// package): the RTSP peer (tests/peers/rtsp.sh) and a file, into a view.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoFFMpeg.h"
#include "ffmpeg_support.h"
#include "foundation/fmxZkoBitmap.h"
#include "net/peers.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

class ViewDouble : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override {
    {
      // Frames come on the camera's reading thread: a held frame keeps it
      // from reading on.
      std::unique_lock<std::mutex> lock(FHoldLock);
      if (FHold) {
        FHeld = true;
        FHoldCond.wait(lock, [this] { return !FHold; });
        FHeld = false;
      }
    }
    Width = Bmp->Width();
    Height = Bmp->Height();
    Centre = Bmp->Data[Bmp->Data.size() / 2];
    ++Frames;
  }
  bool IsFullScreen() const override { return false; }
  // The next frame waits in the view until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(FHoldLock);
    FHold = true;
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(FHoldLock);
    return FHeld;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(FHoldLock);
    FHold = false;
    FHoldCond.notify_all();
  }
  std::atomic<int> Frames{0}, Width{0}, Height{0};
  std::atomic<uint32_t> Centre{0};

private:
  std::mutex FHoldLock;
  std::condition_variable FHoldCond;
  bool FHold = false;  // guarded by FHoldLock
  bool FHeld = false;  // guarded by FHoldLock
};

class FFmpegCameraThreads : public testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
    Camera = new TKoCamera(nullptr);
    Camera->RegisterCamView(&View);
  }
  void TearDown() override {
    View.Release();
    if (!Camera) return;
    Camera->SetDebugDataRead(nullptr);
    Camera->Abort();
    Camera->WaitForVideo();
    Camera->UnRegisterCamView(&View);
    Camera->Free();
  }
  // The camera plays the peer's H.264 stream through the engine until the
  // view has five frames.
  void PlayH264Of(const PeerProcess& Rtsp) {
    Camera->SetDeviceType(kodtRTSP);
    Camera->FFMpegProperty()->SetUseFFMpeg(true);
    Camera->SetURL("rtsp://127.0.0.1:" + std::to_string(Rtsp.Port()) + "/h264");
    Camera->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return View.Frames.load() >= 5; }, 30s));
  }
  TKoCamera* Camera = nullptr;
  ViewDouble View;
  std::atomic<int> Plays{0};  // the engine's opens that played, told on the main thread
};

TEST_F(FFmpegCameraThreads, AnRtspCameraPlaysThePeerIntoAView) {
  PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", "none");
  PlayH264Of(rtsp);
  EXPECT_EQ(View.Width.load(), 160);
  EXPECT_EQ(View.Height.load(), 120);
  Camera->Abort();
  EXPECT_TRUE(PumpUntil([&] { return !Camera->IsStreamPlaying(); }, 10s));
}

// A stream that ends is opened again at once; a peer not back by then ends
// it with the refusal. So the camera reads the end only once the peer
// listens again: it is held in the view meanwhile. (Unheld, it would show
// what it had buffered of the old connection first, for as long as the
// open of the stream lagged behind the peer.)
TEST_F(FFmpegCameraThreads, AnRtspCameraReopensAfterThePeerRestarts) {
  Camera->SetDebugDataRead([this](TObject*, Int64, const std::string& Text) {
    if (Text.find("FFmpeg plays") != std::string::npos) ++Plays;
  });
  PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", "none");
  PlayH264Of(rtsp);
  ASSERT_TRUE(PumpUntil([&] { return Plays.load() == 1; }, 30s));
  View.Hold();
  ASSERT_TRUE(PumpUntil([&] { return View.Held(); }, 30s));
  ASSERT_EQ(rtsp.Restart("none"), PeerProcess::Started);
  View.Release();
  // A new connection to the new peer, and its frames.
  ASSERT_TRUE(PumpUntil([&] { return Plays.load() == 2; }, 60s)) << Camera->LastError();
  const int before = View.Frames.load();
  EXPECT_TRUE(PumpUntil([&] { return View.Frames.load() >= before + 10; }, 60s));
  EXPECT_EQ(View.Width.load(), 160);
}

TEST_F(FFmpegCameraThreads, AFileIsPlayedAgainAtItsEnd) {
  const std::string file =
      MakeMedia("camera.avi", "-f lavfi -i testsrc=size=96x64:rate=50:duration=0.2 -c:v mjpeg");
  Camera->SetDeviceType(kodtHTTP);
  Camera->FFMpegProperty()->SetUseFFMpeg(true);
  Camera->SetURL(file);
  Camera->PlayVideoStream();
  // Ten frames a round: more than that means the end of the input was taken
  // as a request to play again.
  ASSERT_TRUE(PumpUntil([&] { return View.Frames.load() > 15; }, 30s));
  EXPECT_EQ(View.Width.load(), 96);
  EXPECT_EQ(View.Height.load(), 64);
}

// Frames that go out at once are converted straight into the pipeline's
// current image; with latency or a rotation they come the usual way. Either
// way the view sees the picture and the snapshot holds it.
TEST_F(FFmpegCameraThreads, EveryWayOutDeliversThePictureAndKeepsTheSnapshot) {
  const std::string file =
      MakeMedia("red.avi", "-f lavfi -i color=c=red:size=96x64:rate=50:duration=0.2 -c:v mjpeg");
  struct TCase {
    const char* Name;
    Word Latency;
    TKoRotation Rotation;
    int Width, Height;
  };
  const TCase cases[] = {
      {"at once", 0, korNone, 96, 64},
      {"with latency", 100, korNone, 96, 64},
      {"turned", 0, kor90, 64, 96},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Camera->Abort();
    Camera->WaitForVideo();
    View.Frames = 0;
    Camera->SetLatency(c.Latency);
    Camera->SetRotation(c.Rotation);
    Camera->SetDeviceType(kodtHTTP);
    Camera->FFMpegProperty()->SetUseFFMpeg(true);
    Camera->SetURL(file);
    Camera->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return View.Frames.load() >= 5; }, 30s));
    EXPECT_EQ(View.Width.load(), c.Width);
    EXPECT_EQ(View.Height.load(), c.Height);
    const uint32_t centre = View.Centre.load();
    EXPECT_GT((centre >> 16) & 0xFF, 200u);
    EXPECT_LT((centre >> 8) & 0xFF, 60u);
    std::unique_ptr<TKoImageWrapper> snap(Camera->GetSnapShot());
    ASSERT_TRUE(snap);
    TKoxBitmap* s = snap->GetBitmap();
    ASSERT_EQ(s->Width(), c.Width);
    ASSERT_EQ(s->Height(), c.Height);
    const uint32_t kept = s->Data[s->Data.size() / 2];
    EXPECT_GT((kept >> 16) & 0xFF, 200u);
    EXPECT_LT((kept >> 8) & 0xFF, 60u);
  }
}

}  // namespace
}  // namespace kelvora::test
