// One start, one end, on every producer a camera can have: its own reader,
// FFmpeg over HTTP and RTSP, GStreamer over RTSP and HTTP, the file player
// through FFmpeg and through the graph, a recorded MJPEG file, the desktop,
// the user producer, a web camera (the tests' virtual device) and the file
// player over Qt Multimedia (Qt's own event loop runs in the waits). Each start
// raises OnVideoStart once, OnStartVideoStream at most once and exactly one
// end event: 0 at the end or after Abort, the documented status and a reason
// after a failure, and a refused login's OnLoginFailed before it. A camera
// freed while it plays raises nothing more. A start aborted or freed while
// the road opens is never told: after Abort only its end comes, during a free
// nothing. Real peers on loopback: a fake
// camera, GStreamer's RTSP server with and without Basic auth
// (tests/peers/rtsp.sh), and files made here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamThreads.h"
#include "camera/fmxZkoCamera.h"
#include "display/pipeline_support.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoGSTObject.h"
#include "engines/fmxZkoGStreamer.h"
#include "ffmpeg_support.h"
#include "fmx/Forms.h"
#include "fmx/Media.h"
#include "foundation/fmxZkoMessages.h"
#include "net/fmxZkoInet.h"
#include "net/loopback.h"
#include "net/peers.h"
#include "solid_stream.h"
#include "support/app.h"
#include "support/pump.h"
#include "windows/fmxZkoDSGrabber.h"
#include "windows/fmxZkoPlayerFM.h"
#include "windows/fmxZkoWinPlayer.h"
#include "windows/fmxZkoWinWebCamera.h"
#include "windows/virtual_camera.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

enum class TRoad {
  OwnReader,
  FFmpegHttp,
  FFmpegRtsp,
  GStreamerRtsp,
  GStreamerHttp,
  PlayerFFmpeg,
  PlayerGraph,
  RecordedFile,
  Desktop,
  UserProducer,
  WebCamera,
  QtPlayer
};
// NotMedia: a file that exists and holds text.
enum class TCase {
  Ended, BrokeOff, Aborted, Failed, RefusedPassword, Freed, AbortedOpening, FreedOpening, NotMedia
};

const char* RoadName(TRoad R) {
  static const char* const names[] = {"OwnReader",     "FFmpegHttp",   "FFmpegRtsp",  "GStreamerRtsp",
                                      "GStreamerHttp", "PlayerFFmpeg", "PlayerGraph", "RecordedFile",
                                      "Desktop",       "UserProducer", "WebCamera",   "QtPlayer"};
  return names[static_cast<int>(R)];
}
const char* CaseName(TCase C) {
  static const char* const names[] = {"Ended",           "BrokeOff", "Aborted",        "Failed",
                                      "RefusedPassword", "Freed",    "AbortedOpening", "FreedOpening",
                                      "NotMedia"};
  return names[static_cast<int>(C)];
}

struct TRow {
  TRoad Road;
  TCase Case;
  friend void PrintTo(const TRow& R, std::ostream* Out) {
    *Out << RoadName(R.Road) << "/" << CaseName(R.Case);
  }
};

bool IsRtsp(TRoad R) { return R == TRoad::FFmpegRtsp || R == TRoad::GStreamerRtsp; }
bool IsGst(TRoad R) { return R == TRoad::GStreamerRtsp || R == TRoad::GStreamerHttp; }
bool IsHttp(TRoad R) { return R == TRoad::OwnReader || R == TRoad::FFmpegHttp || R == TRoad::GStreamerHttp; }
bool IsOpening(TCase C) { return C == TCase::AbortedOpening || C == TCase::FreedOpening; }

// A reply the peer holds back until the test lets it go.
class TGate {
public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FOpen = true;
    }
    FCond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(FLock);
    FCond.wait_for(lock, 120s, [this] { return FOpen; });
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FOpen = false;  // guarded by FLock
};

bool IsFilePlayer(TRoad R) {
  return R == TRoad::PlayerFFmpeg || R == TRoad::PlayerGraph || R == TRoad::QtPlayer;
}

// Qt Multimedia tells a play's course through Qt's event loop, which a Qt
// application runs on its main thread: every wait here runs it too (nothing
// to run before the Qt player's rows have made the application).
bool PumpUntil(const std::function<bool()>& Cond,
               std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
  return kelvora::PumpUntil(
      [&] {
        Application->ProcessMessages();
        return Cond();
      },
      Bound);
}

// What the host of one camera hears. Everything but the login failure
// arrives on the main thread; the sequence is kept under a lock.
struct THost {
  explicit THost(TKoCamera* C) : Camera(C) {
    C->OnVideoStart = [this](TObject*) { Add("video start"); };
    C->SetOnStartVideoStream([this](TObject*) { Add("stream start"); });
    C->OnEndVideoStream = [this](TObject*, Integer Status) {
      Reasons.push_back(Camera->LastError());  // set before the event
      Add("end " + std::to_string(Status));
    };
    C->OnEndVideoFile = C->OnEndVideoStream;
    C->SetOnLoginFailed([this](TObject*, const std::string&) { Add("login failed"); });
    C->SetDebugDataRead([this](TObject*, Int64, const std::string& Text) {
      if (Text == "kelvora-test: all told") ++Markers;
      if (Text.find("FFmpeg plays") != std::string::npos) ++PlaysNotices;
    });
  }
  void Detach() {
    Camera->OnVideoStart = nullptr;
    Camera->SetOnStartVideoStream(nullptr);
    Camera->OnEndVideoStream = nullptr;
    Camera->OnEndVideoFile = nullptr;
    Camera->SetOnLoginFailed(nullptr);
    Camera->SetDebugDataRead(nullptr);
  }
  void Add(const std::string& S) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(S);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(FLock);
    return FEvents;
  }
  int Count(const std::string& Prefix) {
    int n = 0;
    for (const std::string& e : Events()) n += e.rfind(Prefix, 0) == 0;
    return n;
  }
  std::vector<Integer> Ends() {
    std::vector<Integer> out;
    for (const std::string& e : Events())
      if (e.rfind("end ", 0) == 0) out.push_back(std::stoi(e.substr(4)));
    return out;
  }
  // Notices and engine calls travel apart from the end event: a notice
  // posted now arrives after everything posted before it.
  bool AllArrived() {
    const int before = Markers;
    KoPostMessageDebug(Camera, 0, "kelvora-test: all told");
    return PumpUntil([&] { return Markers > before; }, 30s);
  }

  TKoCamera* Camera;
  std::vector<std::string> Reasons;  // main thread
  int Markers = 0;                   // main thread
  int PlaysNotices = 0;              // main thread
  std::mutex FLock;
  std::vector<std::string> FEvents;  // guarded by FLock
};

struct TCameraFree {
  void operator()(TKoCamera* C) const { C->Free(); }
};

class CameraStartContractThreads : public ::testing::TestWithParam<TRow> {
protected:
  static void SetUpTestSuite() {
    Rtsp = new PeerProcess;
    RtspBasic = new PeerProcess;
  }
  static void TearDownTestSuite() {
    delete Rtsp;
    delete RtspBasic;
    Rtsp = RtspBasic = nullptr;
  }

  void SetUp() override {
    const TRoad road = GetParam().Road;
    const bool ffmpeg = road == TRoad::FFmpegHttp || road == TRoad::FFmpegRtsp || road == TRoad::PlayerFFmpeg;
    if (ffmpeg && !IsSupportedFFmpeg())
      GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
    if ((IsGst(road) || road == TRoad::PlayerGraph || road == TRoad::WebCamera) &&
        !gst::IsSupportedGStreamer())
      GTEST_SKIP() << "GStreamer is not installed";
    ffm::fmxZkoFFMPEGObject_Startup();  // the package's engines, whatever another test registered
    gst::fmxZkoGSTObject_Startup();
    fmxZkoWinPlayer_Startup();
    KoInetResetForTests();
    if (road == TRoad::WebCamera) {
      if (!KoxGraphLayerAvailable() || !wintest::TVirtualCameras::Install())
        GTEST_SKIP() << "GStreamer 1.x is not installed";
      wintest::TVirtualCameras::Set(
          {{"Cam A", "/dev/kelvora-a", "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1"}});
      KoxRegisterWebCamCreator(
          [](bool CreateSuspended) -> IKoWebCam* { return new TKoWebCam(CreateSuspended); });
    }
    if (IsRtsp(road)) {
      KELVORA_START_PEER(*Rtsp, "rtsp.sh", "none");
      if (GetParam().Case == TCase::RefusedPassword) KELVORA_START_PEER(*RtspBasic, "rtsp.sh", "basic");
    }
    if (road == TRoad::QtPlayer) {
      test::EnsureApplication();
      if (!TMediaPlayer().Available()) GTEST_SKIP() << "Qt Multimedia has no backend here";
      KoxRegisterPlayerCreator(
          [this](bool CreateSuspended, const std::string& AFromFileName, TKoCamera* ACamera) -> IKoPlayer* {
            return QtPlayer = new playerfm::TKoPlayer(CreateSuspended, ACamera, AFromFileName);
          });
    }
    Camera.reset(new TKoCamera(nullptr));
    Host = std::make_unique<THost>(Camera.get());
    Camera->RegisterCamView(&View);
    if (road == TRoad::QtPlayer) {
      // It hands no frames on: its start has to mean that the media plays.
      Camera->SetOnStartVideoStream([this](TObject*) {
        TMediaPlayer* media = QtPlayer ? QtPlayer->MediaPlayer() : nullptr;
        if (!media || media->State() != TMediaState::Playing) ++EarlyStarts;
        Host->Add("stream start");
      });
    }
  }
  void TearDown() override {
    if (Camera) {
      Camera->Abort();
      Camera->WaitForVideo();
      Camera->UnRegisterCamView(&View);
      Host->Detach();
      Camera.reset();
    }
    Gate.Open();  // a reply still held goes, so the peer can stop
    if (GetParam().Road == TRoad::WebCamera) wintest::TVirtualCameras::Set({});
    if (GetParam().Road == TRoad::QtPlayer) fmxZkoWinPlayer_Startup();
  }

  // The source of this road for a case: a URL or a file.
  std::string Source(TCase C) {
    const TRoad road = GetParam().Road;
    const bool ends = C == TCase::Ended || C == TCase::BrokeOff;
    if (IsHttp(road)) {
      if (C == TCase::Failed) return "http://127.0.0.1:" + std::to_string(Closed.Port()) + "/video.mjpg";
      FakeIpCamera::Route r = SolidStreamRoute();
      r.CloseAfterFrames = ends ? 8 : -1;
      if (IsOpening(C))
        Fake.SetHandler([this, r](const FakeIpCamera::Request&, FakeIpCamera::Route& Reply) {
          Gate.Wait();
          Reply = r;
          return true;
        });
      if (C == TCase::RefusedPassword) {
        r.Login = FakeIpCamera::Auth::Basic;
        Fake.SetCredentials("camuser", "campass");
        Fake.SetRoute("/video.mjpg", r);
        return "http://camuser:wrong@127.0.0.1:" + std::to_string(Fake.Port()) + "/video.mjpg";
      }
      Fake.SetRoute("/video.mjpg", r);
      return Fake.Url("/video.mjpg");
    }
    if (IsRtsp(road)) {
      if (C == TCase::Failed) return "rtsp://127.0.0.1:" + std::to_string(Closed.Port()) + "/h264";
      if (C == TCase::RefusedPassword)
        return "rtsp://camuser:wrong@127.0.0.1:" + std::to_string(RtspBasic->Port()) + "/h264";
      return "rtsp://127.0.0.1:" + std::to_string(Rtsp->Port()) + "/h264";
    }
    const std::string folder = TestFolder();
    if (C == TCase::Failed) return folder + "/contract-missing-file";
    if (C == TCase::NotMedia) {
      const std::string path = folder + "/contract-notes.txt";
      std::ofstream(path, std::ios::trunc) << "notes for the camera, not a picture\n";
      return path;
    }
    if (road == TRoad::RecordedFile) {
      // Recorded MJPEG: JPEG images one after another.
      const std::string path = folder + (ends ? "/contract-short.mjpg" : "/contract-long.mjpg");
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (int k = 0; k < (ends ? 6 : 400); ++k) {
        const auto jpeg = pipetest::SolidJpeg(k, 64, 48);
        out.write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
      }
      return path;
    }
    return ends ? MakeMedia("contract-short.mp4",
                            "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4")
                : MakeMedia("contract-long.mp4",
                            "-f lavfi -i testsrc=size=64x48:rate=10:duration=120 -c:v mpeg4");
  }

  void Start(TCase C) {
    const TRoad road = GetParam().Road;
    TKoCamera* cam = Camera.get();
    cam->FFMpegProperty()->SetUseFFMpeg(road == TRoad::FFmpegHttp || road == TRoad::FFmpegRtsp ||
                                        road == TRoad::PlayerFFmpeg);
    cam->GStreamerProperty()->SetUseGStreamer(IsGst(road));
    cam->SetVideoFormat(IsRtsp(road) ? kovfH264 : kovfMJPEG);
    cam->SetFramePerSec(road == TRoad::RecordedFile ? 10 : 25);
    const std::string source = Source(C);
    switch (road) {
      case TRoad::PlayerFFmpeg:
      case TRoad::PlayerGraph:
      case TRoad::QtPlayer:
        cam->SetSourceFileName(source);
        cam->SetDeviceType(kodtFile);
        cam->PlayVideoStream();
        break;
      case TRoad::RecordedFile:
        cam->PlayVideoFile(source);
        break;
      case TRoad::Desktop:
        cam->SetDeviceType(kodtDesktop);
        cam->PlayVideoStream();
        break;
      case TRoad::UserProducer:
        cam->SetDeviceType(kodtUserData);
        cam->PlayVideoStream();
        break;
      case TRoad::WebCamera:
        cam->SetVideoDeviceIndex(0);
        cam->SetDeviceType(kodtWebCamera);
        cam->PlayVideoStream();
        break;
      default:
        cam->SetDeviceType(IsRtsp(road) ? kodtRTSP : kodtHTTP);
        cam->SetURL(source);
        cam->PlayVideoStream();
        break;
    }
  }

  // Frames arrive (the user producer has none of its own: its start; nor
  // has the Qt player, whose start comes while its media plays).
  bool Playing() {
    if (GetParam().Road == TRoad::UserProducer)
      return PumpUntil([&] { return Host->Count("stream start") == 1; });
    if (GetParam().Road == TRoad::QtPlayer) {
      if (!PumpUntil([&] { return Host->Count("stream start") == 1; }, 60s)) return false;
      EXPECT_EQ(EarlyStarts, 0) << "OnStartVideoStream before the media played";
      return true;
    }
    return PumpUntil([&] { return View.Frames.load() >= 3; }, 60s);
  }

  // The road has begun to open and has not told its start. Over HTTP the
  // peer has the request and holds its reply; the own reader waits for it.
  // An engine then opens the stream (the peer lets its reply go) and has
  // just said so: its start waits for the main thread, which is not served
  // meanwhile. An engine that finishes opening after Abort or a free has
  // begun stands there too.
  bool Opening() {
    const TRoad road = GetParam().Road;
    if (IsHttp(road)) {
      if (!PumpUntil([&] { return Fake.RequestCount() >= 1; }, 60s)) return false;
      if (road == TRoad::OwnReader) return true;
      Gate.Open();
    }
    TKoCamera* cam = Camera.get();
    if (IsGst(road)) {
      auto* engine = dynamic_cast<gst::TKoxGstreamer*>(cam->GStreamerEngine());
      return engine && SpinUntil([engine] { return engine->State() == kogsPlaying; }, 60s);
    }
    return SpinUntil(
        [cam] {
          TKoCamThreadWithFFMPEG* t = cam->HTTPThread();
          if (!t) t = cam->RTSPThread();
          auto* engine = t ? dynamic_cast<ffm::TKoxFFMPEG*>(t->Engine()) : nullptr;
          return engine && engine->IsPlaying();
        },
        60s);
  }

  // After the end: one video start, at most one stream start, one end.
  void ExpectOneStartOneEnd() {
    ASSERT_TRUE(PumpUntil([&] { return !Host->Ends().empty(); }, 60s)) << "no end event";
    Camera->WaitForVideo();
    ASSERT_TRUE(PumpUntil([&] { return !Camera->IsVideoPlaying(); }, 30s));
    ASSERT_TRUE(Host->AllArrived());
    EXPECT_EQ(Host->Count("video start"), 1);
    EXPECT_LE(Host->Count("stream start"), 1);
    EXPECT_EQ(Host->Ends().size(), 1u) << "one end for one start";
    if (!Host->Events().empty()) EXPECT_EQ(Host->Events().front(), "video start");
  }

  std::unique_ptr<TKoCamera, TCameraFree> Camera;
  std::unique_ptr<THost> Host;
  pipetest::FrameCounter View;
  TGate Gate;  // outlives the peer, whose replies may wait on it
  FakeIpCamera Fake;
  ClosedPort Closed;
  playerfm::TKoPlayer* QtPlayer = nullptr;  // the Qt player the camera made last (main thread)
  int EarlyStarts = 0;                      // its starts while the media did not play (main thread)
  static inline PeerProcess* Rtsp = nullptr;
  static inline PeerProcess* RtspBasic = nullptr;
};

TEST_P(CameraStartContractThreads, OneStartOneEnd) {
  const TRoad road = GetParam().Road;
  const TCase c = GetParam().Case;
  Start(c);
  switch (c) {
    case TCase::Ended: {
      ExpectOneStartOneEnd();
      EXPECT_EQ(Host->Ends(), std::vector<Integer>{0});
      EXPECT_EQ(Host->Count("stream start"), 1);
      EXPECT_EQ(Camera->LastError(), "");
      break;
    }
    case TCase::BrokeOff: {
      // FFmpeg's stream broke off and the own reader asked again, more than
      // once: all one start.
      ASSERT_TRUE(PumpUntil([&] { return Fake.RequestCount() >= 3 && View.Frames.load() >= 3; }, 60s));
      Camera->Abort();
      ExpectOneStartOneEnd();
      EXPECT_EQ(Host->Ends(), std::vector<Integer>{0});
      EXPECT_EQ(Host->Count("stream start"), 1);
      break;
    }
    case TCase::Aborted: {
      ASSERT_TRUE(Playing()) << "no frames";
      // A loaded machine may show frames before the start's event comes.
      ASSERT_TRUE(PumpUntil([&] { return Host->Count("stream start") == 1; }, 60s)) << "no stream start";
      Camera->Abort();
      ExpectOneStartOneEnd();
      EXPECT_EQ(Host->Ends(), std::vector<Integer>{0});
      EXPECT_EQ(Host->Count("stream start"), 1);
      EXPECT_EQ(Camera->LastError(), "");
      // Nothing more arrives once it has ended.
      const int frames = View.Frames.load();
      ASSERT_TRUE(Host->AllArrived());
      EXPECT_EQ(View.Frames.load(), frames);
      break;
    }
    case TCase::Failed:
    case TCase::NotMedia:
    case TCase::RefusedPassword: {
      ExpectOneStartOneEnd();
      ASSERT_EQ(Host->Ends().size(), 1u);
      const Integer status = Host->Ends()[0];
      // The GStreamer road ends with GStreamer's code (15: not authorized).
      if (IsGst(road))
        EXPECT_EQ(status == 15, c == TCase::RefusedPassword) << status;
      else
        EXPECT_EQ(status, 1);
      EXPECT_NE(status, 0);
      EXPECT_EQ(Host->Count("stream start"), 0);
      ASSERT_EQ(Host->Reasons.size(), 1u);
      EXPECT_FALSE(Host->Reasons[0].empty());
      EXPECT_EQ(Camera->LastError(), Host->Reasons[0]);
      if (c == TCase::RefusedPassword) {
        EXPECT_NE(Host->Reasons[0].find("user name or password refused"), std::string::npos)
            << Host->Reasons[0];
        // The failure is told before the end.
        const std::vector<std::string> events = Host->Events();
        ASSERT_EQ(Host->Count("login failed"), 1);
        EXPECT_EQ(events[events.size() - 2], "login failed");
        EXPECT_EQ(events.back(), "end " + std::to_string(status));
      } else {
        EXPECT_EQ(Host->Count("login failed"), 0);
      }
      // A file reads the same on every file road.
      if (IsFilePlayer(road) && c == TCase::Failed)
        EXPECT_EQ(Host->Reasons[0], "no such file: " + TestFolder() + "/contract-missing-file");
      if (c == TCase::NotMedia)
        EXPECT_EQ(Host->Reasons[0].rfind("not a media file: " + TestFolder() + "/contract-notes.txt (", 0),
                  0u)
            << Host->Reasons[0];
      break;
    }
    case TCase::AbortedOpening: {
      ASSERT_TRUE(Opening()) << "the road did not begin to open";
      const int plays = Host->PlaysNotices;
      Camera->Abort();
      ExpectOneStartOneEnd();
      EXPECT_EQ(Host->Ends(), std::vector<Integer>{0});
      EXPECT_EQ(Host->Count("stream start"), 0) << "a start told after Abort";
      EXPECT_EQ(Host->PlaysNotices, plays) << "a notice that it plays after Abort";
      EXPECT_EQ(Camera->LastError(), "");
      const int frames = View.Frames.load();
      ASSERT_TRUE(Host->AllArrived());
      EXPECT_EQ(View.Frames.load(), frames);
      break;
    }
    case TCase::Freed:
    case TCase::FreedOpening: {
      if (c == TCase::Freed)
        ASSERT_TRUE(Playing()) << "no frames";
      else
        ASSERT_TRUE(Opening()) << "the road did not begin to open";
      // Taking the view off serves the main thread while a frame goes out to
      // it: a start on its way is told then, before the free.
      Camera->UnRegisterCamView(&View);
      const size_t before = Host->Events().size();
      Camera.reset();                          // returns: ctest's time-out is the bound
      PumpUntil([] { return false; }, 500ms);  // whatever was still on its way
      const std::vector<std::string> events = Host->Events();
      EXPECT_EQ(events.size(), before) << "an event while or after the camera was freed: " << events.back();
      break;
    }
  }
}

std::vector<TRow> Rows() {
  std::vector<TRow> rows;
  const auto add = [&](TRoad R, std::initializer_list<TCase> Cases) {
    for (TCase c : Cases) rows.push_back({R, c});
  };
  // An HTTP stream that closes is asked for again (a live camera): it ends
  // by Abort or a failure only. The FFmpeg road's break-off hands over to the
  // own reader within the same start. The roads that open for a while (a
  // network source) are also aborted and freed while they open.
  add(TRoad::OwnReader, {TCase::Aborted, TCase::Failed, TCase::RefusedPassword, TCase::Freed,
                         TCase::AbortedOpening, TCase::FreedOpening});
  add(TRoad::FFmpegHttp, {TCase::BrokeOff, TCase::Aborted, TCase::Failed, TCase::RefusedPassword,
                          TCase::Freed, TCase::AbortedOpening, TCase::FreedOpening});
  add(TRoad::FFmpegRtsp, {TCase::Aborted, TCase::Failed, TCase::RefusedPassword, TCase::Freed,
                          TCase::AbortedOpening, TCase::FreedOpening});
  add(TRoad::GStreamerRtsp, {TCase::Aborted, TCase::Failed, TCase::RefusedPassword, TCase::Freed,
                             TCase::AbortedOpening, TCase::FreedOpening});
  add(TRoad::GStreamerHttp, {TCase::Ended, TCase::Aborted, TCase::Failed, TCase::RefusedPassword,
                             TCase::Freed, TCase::AbortedOpening, TCase::FreedOpening});
  add(TRoad::PlayerFFmpeg, {TCase::Ended, TCase::Aborted, TCase::Failed, TCase::Freed});
  add(TRoad::PlayerGraph, {TCase::Ended, TCase::Aborted, TCase::Failed, TCase::Freed});
  add(TRoad::RecordedFile, {TCase::Ended, TCase::Aborted, TCase::Failed, TCase::Freed});
  add(TRoad::Desktop, {TCase::Aborted, TCase::Freed});
  add(TRoad::UserProducer, {TCase::Aborted, TCase::Freed});
  add(TRoad::WebCamera, {TCase::Aborted, TCase::Freed});
  add(TRoad::QtPlayer, {TCase::Ended, TCase::Aborted, TCase::Failed, TCase::NotMedia, TCase::Freed});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Roads, CameraStartContractThreads, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<TRow>& I) {
                           return std::string(RoadName(I.param.Road)) + "_" + CaseName(I.param.Case);
                         });

}  // namespace
}  // namespace kelvora::test
