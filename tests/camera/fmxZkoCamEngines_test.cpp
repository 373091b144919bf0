// The camera's engine options and its GStreamer hook-up, against the engine
// doubles (the real engines are other modules; these tests pin what the
// camera writes into them and does with their callbacks), and the web-camera
// delegation against the web-camera double.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "camera/camera_support.h"
#include "camera/device_doubles.h"
#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamThreads.h"
#include "net/fmxZkoInet.h"

namespace kelvora {
namespace {

using namespace camtest;
using pipetest::FrameColour;
using pipetest::TSeenLog;
using pipetest::TTestView;

class CamEngines : public ::testing::Test {
protected:
  void SetUp() override {
    KoInetResetForTests();
    TGstreamerDouble::Plays = TGstreamerDouble::Stops = TGstreamerDouble::DevicesCreated = 0;
    KoxRegisterGstreamerCreator(
        [](bool Suspended, TObject* Owner) { return new TGstreamerDouble(Suspended, Owner); });
    rig.Add(&view);
  }
  void TearDown() override {
    Cam()->Abort();
    Cam()->WaitForVideo();
    Cam()->SetDeviceType(kodtIPCamera);
    KoxRegisterGstreamerCreator(nullptr);
    KoxRegisterFFmpegCreator(nullptr);
    KoxRegisterWebCamCreator(nullptr);
    KoInetResetForTests();
  }
  TKoCamera* Cam() { return rig.Camera.get(); }
  // Makes the camera an RTSP or HTTP source; its engine is made then.
  TGstreamerDouble* MakeEngine(TKoDeviceType Type = kodtRTSP, TKoVideoFormat Format = kovfH264) {
    Cam()->SetVideoFormat(Format);
    Cam()->SetDeviceType(Type);
    return dynamic_cast<TGstreamerDouble*>(Cam()->GStreamerEngine());
  }
  // The engine's "play"/"stop" and the view's notices in one list.
  void TraceInto(TGstreamerDouble* G) {
    G->Trace = [this](const std::string& S) { view.Notices.Add(S); };
    view.Notices.Clear();
  }

  TCamViewDouble view;
  TCameraRig rig;
};

// ---- GStreamer options ----

TEST_F(CamEngines, GStreamerOptionsAreLimitedAndReachTheEngine) {
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  TKoGStreamerProperty* p = Cam()->GStreamerProperty();
  struct TCase {
    const char* What;
    void (TKoGStreamerProperty::*Set)(Integer);
    Integer (TKoGStreamerProperty::*Get)() const;
    Integer Value, Stored;
    Double TKoGSettings::*EngineDouble;
    Integer TKoGSettings::*EngineInt;
    Double Engine;
  };
  const TCase cases[] = {
      {"bit rate above", &TKoGStreamerProperty::SetKBitrate, &TKoGStreamerProperty::KBitrate, 200000, 102400,
       nullptr, &TKoGSettings::KBitrate, 102400},
      {"bit rate below", &TKoGStreamerProperty::SetKBitrate, &TKoGStreamerProperty::KBitrate, -5, 0, nullptr,
       &TKoGSettings::KBitrate, 0},
      {"threads", &TKoGStreamerProperty::SetThreads, &TKoGStreamerProperty::Threads, 9, 4, nullptr,
       &TKoGSettings::Threads, 4},
      {"envelope below", &TKoGStreamerProperty::SetEnvelope, &TKoGStreamerProperty::Envelope, 50, 100,
       &TKoGSettings::Envelope, nullptr, 1.0},
      {"envelope above", &TKoGStreamerProperty::SetEnvelope, &TKoGStreamerProperty::Envelope, 900, 500,
       &TKoGSettings::Envelope, nullptr, 5.0},
      {"sharpness below", &TKoGStreamerProperty::SetSharpness, &TKoGStreamerProperty::Sharpness, 10, 50,
       &TKoGSettings::Sharpness, nullptr, 0.5},
      {"sharpen above", &TKoGStreamerProperty::SetSharpen, &TKoGStreamerProperty::Sharpen, 130, 100,
       &TKoGSettings::Sharpen, nullptr, 1.0},
      {"latency, no limit", &TKoGStreamerProperty::SetLatency, &TKoGStreamerProperty::Latency, 123456, 123456,
       nullptr, &TKoGSettings::Latency, 123456},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    (p->*c.Set)(c.Value);
    EXPECT_EQ((p->*c.Get)(), c.Stored);
    const TKoGSettings s = g->Settings();
    if (c.EngineDouble)
      EXPECT_DOUBLE_EQ(s.*c.EngineDouble, c.Engine);
    else
      EXPECT_EQ(s.*c.EngineInt, Integer(c.Engine));
  }
}

TEST_F(CamEngines, GStreamerOptionChangeRestartsAPlayingEngineAndClearsThePicture) {
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  Cam()->PlayVideoStream();
  ASSERT_TRUE(g->IsPlaying());
  TKoGStreamerProperty* p = Cam()->GStreamerProperty();
  TraceInto(g);

  // Equal values, also after limiting, neither stop nor clear.
  p->SetLatency(p->Latency());
  p->SetThreads(4);
  view.Notices.Clear();
  p->SetThreads(7);
  p->SetKBitrate(p->KBitrate());
  EXPECT_EQ(view.Notices.List(), std::vector<std::string>{});

  p->SetLatency(777);
  EXPECT_EQ(view.Notices.List(), (std::vector<std::string>{"stop", "clear", "play"}));
  EXPECT_EQ(g->Latency(), 777);
  EXPECT_TRUE(g->IsPlaying());

  // Idle: written and cleared, not started.
  Cam()->Abort();
  Cam()->ResetAbort();
  ASSERT_FALSE(g->IsPlaying());
  view.Notices.Clear();
  p->SetLatency(888);
  EXPECT_EQ(view.Notices.List(), (std::vector<std::string>{"clear"}));
  EXPECT_EQ(g->Latency(), 888);
  EXPECT_FALSE(g->IsPlaying());
}

TEST_F(CamEngines, LaunchStringRestartsAPlayingEngineWithoutClearing) {
  TGstreamerDouble* g = MakeEngine(kodtHTTP, kovfMJPEG);
  ASSERT_NE(g, nullptr);
  Cam()->FFMpegProperty()->SetUseFFMpeg(false);
  Cam()->PlayVideoStream();
  ASSERT_TRUE(g->IsPlaying());
  TraceInto(g);
  Cam()->GStreamerProperty()->SetLaunchString("videoconvert");
  Cam()->GStreamerProperty()->SetLaunchString("videoconvert");
  EXPECT_EQ(view.Notices.List(), (std::vector<std::string>{"stop", "play"}));
  EXPECT_EQ(g->LaunchString(), "videoconvert");
  view.Notices.Clear();
  Cam()->Abort();
  Cam()->ResetAbort();
  view.Notices.Clear();
  Cam()->GStreamerProperty()->SetLaunchStringMiddle("queue");
  EXPECT_EQ(view.Notices.List(), std::vector<std::string>{});
  EXPECT_EQ(g->LaunchStringMiddle(), "queue");
}

TEST_F(CamEngines, OptionsWithoutAnEngineOnlyStoreAndReachTheNextEngine) {
  TKoGStreamerProperty* p = Cam()->GStreamerProperty();
  p->SetLatency(650);
  p->SetSharpness(120);
  EXPECT_EQ(view.Notices.Count("clear"), 0);
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Latency(), 650);
  EXPECT_DOUBLE_EQ(g->Sharpness(), 1.2);

  // Switched off, the engine goes; switched on, the next source start may
  // use it again.
  p->SetUseGStreamer(false);
  EXPECT_EQ(Cam()->GStreamerEngine(), nullptr);
  EXPECT_EQ(TGstreamerDouble::Live.load(), 0);
  p->SetUseGStreamer(true);
  EXPECT_EQ(Cam()->GStreamerEngine(), nullptr);
  Cam()->SetDeviceType(kodtHTTP);
  EXPECT_NE(Cam()->GStreamerEngine(), nullptr);
}

TEST(CamEngineOptions, GStreamerAssignCopiesEveryValueFromItsNamesake) {
  TKoGStreamerProperty a, b;
  a.SetUseQueue(true);
  a.SetUseKoCameraBuffer(true);
  a.SetDither(true);
  a.SetKBitrate(300);
  a.SetMethod(kogvf4Tap);
  a.SetVideoWidth(320);
  a.SetLaunchString("x");
  b.Assign(&a);
  EXPECT_TRUE(b.UseQueue());
  EXPECT_TRUE(b.UseKoCameraBuffer());
  EXPECT_TRUE(b.Dither());
  EXPECT_FALSE(b.AddBorders());
  EXPECT_EQ(b.KBitrate(), 300);
  EXPECT_EQ(b.Method(), kogvf4Tap);
  EXPECT_EQ(b.VideoWidth(), 320);
  EXPECT_EQ(b.LaunchString(), "x");
}

// ---- FFmpeg options ----

TEST(CamEngineOptions, FFmpegDefaultsAndProbeSizeFloor) {
  TKoFFMpegProperty p;
  EXPECT_TRUE(p.UseFFMpeg());
  EXPECT_TRUE(p.Video());
  EXPECT_TRUE(p.Audio());
  EXPECT_EQ(p.RecvBufferSize(), 65535);
  EXPECT_EQ(p.UdpFifoBufferSize(), 1000000);
  EXPECT_EQ(p.RTSPFlags(), TKoRTSPFlags{kofPreferTCP});
  EXPECT_EQ(p.RTSPTransport(), (TKoProtocolsEx{kopeTCP, kopeUDP}));
  EXPECT_EQ(p.TimeOut(), -1);
  EXPECT_EQ(p.VideoFilter(), koffBilinear);
  EXPECT_EQ(p.ProbeSize(), 5000000);
  EXPECT_TRUE(p.UseFFMpegProperty());
  p.SetProbeSize(10);
  EXPECT_EQ(p.ProbeSize(), 32);
  p.SetProbeSize(int64_t(1) << 40);
  EXPECT_EQ(p.ProbeSize(), int64_t(1) << 40);
  // The list is made empty on the first read.
  ASSERT_NE(p.GetCustomProperties(), nullptr);
  EXPECT_EQ(p.GetCustomProperties()->Count(), 0);
}

TEST(CamEngineOptions, AssignToFFmpegObjectWritesEveryOption) {
  TKoFFMpegProperty p;
  p.SetThreads(3);
  p.SetVideo(false);
  p.SetAudio(false);
  p.SetMaxDelay(500);
  p.SetSTimeout(7);
  p.SetRecvBufferSize(1 << 20);
  p.SetTcpNodelay(true);
  p.SetUdpFifoBufferSize(42);
  p.SetRTSPFlags({kofListen, kofFilterSrc});
  p.SetOverrunNonfatal(false);
  p.SetUseVideoScale(true);
  p.SetRTSPTransport({kopeHTTP});
  p.SetTimeOut(9000);
  p.SetVideoWidth(640);
  p.SetVideoHeight(360);
  p.SetVideoFilter(koffLaczos);
  p.SetProbeSize(int64_t(5) << 32);
  p.SetFrameDrop(true);
  p.SetUseFFMpegProperty(false);  // copied all the same: the engine decides
  p.SetDecodeAudioCodecName("pcm_alaw");
  p.SetDecodeVideoCodecName("h264_v4l2m2m");
  p.SetNoDelay(true);
  TStringList lines;
  lines.Add("analyzeduration=100");
  p.SetCustomProperties(&lines);

  TIdleFFmpegDouble e(nullptr);
  p.AssignToFFmpegObject(&e);
  EXPECT_EQ(e.CountThreads, 3);
  EXPECT_FALSE(e.IsVideo);
  EXPECT_FALSE(e.IsAudio);
  EXPECT_EQ(e.MaxDelay, 500);
  EXPECT_EQ(e.STimeout, 7);
  EXPECT_EQ(e.RecvBufferSize, 1 << 20);
  EXPECT_TRUE(e.IsTcpNodelay);
  EXPECT_EQ(e.UdpFifoBufferSize, 42);
  EXPECT_EQ(e.RTSPFlags, (TKoRTSPFlags{kofListen, kofFilterSrc}));
  EXPECT_FALSE(e.IsOverrunNonfatal);
  EXPECT_TRUE(e.UseVideoScale);
  EXPECT_EQ(e.RTSPTransport, TKoProtocolsEx{kopeHTTP});
  EXPECT_EQ(e.TimeOut, 9000);
  EXPECT_EQ(e.VideoWidth, 640);
  EXPECT_EQ(e.VideoHeight, 360);
  EXPECT_EQ(e.VideoFilter, koffLaczos);
  EXPECT_EQ(e.ProbeSize, int64_t(5) << 32);
  EXPECT_TRUE(e.FrameDrop);
  EXPECT_FALSE(e.UseFFMpegProperty());
  EXPECT_EQ(e.AudioCodecName, "pcm_alaw");
  EXPECT_EQ(e.VideoCodecName, "h264_v4l2m2m");
  EXPECT_TRUE(e.NoDelay);
  ASSERT_NE(e.CustomProperties(), nullptr);
  EXPECT_EQ(e.CustomProperties()->Text(), "analyzeduration=100\n");
  // The engine keeps a copy.
  p.GetCustomProperties()->Add("fflags=nobuffer");
  EXPECT_EQ(e.CustomProperties()->Count(), 1);
}

TEST(CamEngineOptions, FFmpegAssignKeepsTheCodecNamesAndTakesTheCustomLines) {
  TKoFFMpegProperty a, b;
  a.SetThreads(2);
  a.SetDecodeVideoCodecName("from-a");
  a.GetCustomProperties()->Add("k=v");
  b.SetDecodeVideoCodecName("b's own");
  b.Assign(&a);
  EXPECT_EQ(b.Threads(), 2);
  EXPECT_EQ(b.DecodeVideoCodecName(), "b's own");
  EXPECT_EQ(b.GetCustomProperties()->Text(), "k=v\n");

  TKoFFMpegProperty none;  // no list at all
  b.Assign(&none);
  EXPECT_EQ(b.GetCustomProperties()->Count(), 0);
  b.SetCustomProperties(nullptr);
  EXPECT_EQ(b.GetCustomProperties()->Count(), 0);
}

// A camera playing an RTSP source through the FFmpeg double.
class CamFFmpegRestart : public CamEngines {
protected:
  void SetUp() override {
    CamEngines::SetUp();
    KoxRegisterGstreamerCreator(nullptr);
    KoxRegisterFFmpegCreator([this](TObject* Owner, bool) {
      ++made;
      return new TIdleFFmpegDouble(Owner);
    });
    TIdleFFmpegDouble::Plays = 0;
    Cam()->SetURL("rtsp://127.0.0.1:" + std::to_string(fake.Port()) + "/live");
    Cam()->SetDeviceType(kodtRTSP);
    Cam()->PlayVideoStream();
  }
  TKoxFFMPEG* Engine() { return Cam()->RTSPThread() ? Cam()->RTSPThread()->Engine() : nullptr; }

  test::FakeIpCamera fake;
  int made = 0;  // main thread: engines are made as the stream thread is
};

TEST_F(CamFFmpegRestart, AChangeRestartsThePlayingStreamWithTheNewOptions) {
  ASSERT_EQ(made, 1);
  ASSERT_TRUE(PumpUntil([] { return TIdleFFmpegDouble::Plays.load() == 1; }));
  TKoFFMpegProperty* p = Cam()->FFMpegProperty();
  p->SetThreads(p->Threads());
  p->SetDecodeVideoCodecName(p->DecodeVideoCodecName());
  EXPECT_EQ(made, 1);  // equal values restart nothing
  p->SetThreads(3);
  EXPECT_EQ(made, 2);
  ASSERT_NE(Engine(), nullptr);
  EXPECT_EQ(Engine()->CountThreads, 3);
  ASSERT_TRUE(PumpUntil([] { return TIdleFFmpegDouble::Plays.load() == 2; }));
  // Custom lines only store.
  TStringList lines;
  lines.Add("rtbufsize=1M");
  p->SetCustomProperties(&lines);
  EXPECT_EQ(made, 2);
}

TEST_F(CamFFmpegRestart, LockedChangesRestartNothingNorDoesUnlock) {
  ASSERT_EQ(made, 1);
  TKoFFMpegProperty* p = Cam()->FFMpegProperty();
  p->Lock();
  p->SetThreads(4);
  p->SetRTSPTransport({kopeUDP});
  p->SetProbeSize(10);
  p->Unlock();
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(Cam()->IsVideoPlaying());
  // The next start takes them.
  Cam()->Abort();
  Cam()->WaitForVideoStream();
  Cam()->PlayVideoStream();
  ASSERT_EQ(made, 2);
  ASSERT_NE(Engine(), nullptr);
  EXPECT_EQ(Engine()->CountThreads, 4);
  EXPECT_EQ(Engine()->RTSPTransport, TKoProtocolsEx{kopeUDP});
  EXPECT_EQ(Engine()->ProbeSize, 32);
}

// ---- SetGStreamer ----

TEST_F(CamEngines, SetGStreamerWritesTheCameraIntoTheEngine) {
  struct TCase {
    const char* What;
    TKoDeviceType Type;
    TKoVideoFormat Format;
    TKoGSourceDevice Kind;
    TKoGFormat GFormat;
    Word Port;
    bool Scale;
  };
  const TCase cases[] = {
      {"RTSP H.264", kodtRTSP, kovfH264, kogdsRTSP, kogfH264, 8554, true},
      {"RTSP MJPEG", kodtRTSP, kovfMJPEG, kogdsRTSP, kogfJPEG, 8554, false},
      {"HTTP MJPEG", kodtHTTP, kovfMJPEG, kogdsMJPEG, kogfJPEG, 8080, true},
      {"HTTP H.264", kodtHTTP, kovfH264, kogdsHTTP, kogfH264, 8080, false},
      {"HTTP AVI H.264", kodtHTTP, kovfAVI_H264, kogdsHTTP, kogfAVI_H264, 8080, false},
      {"HTTP MP4 H.264", kodtHTTP, kovfMP4_H264, kogdsHTTP, kogfMP4_H264, 8080, false},
      {"HTTP AVI MPEG-4", kodtHTTP, kovfAVI_MPEG, kogdsHTTP, kogfAVI_MPEG, 8080, false},
      {"RTSP MP4 MPEG-4", kodtRTSP, kovfMP4_MPEG, kogdsRTSP, kogfMP4_MPEG, 8554, false},
  };
  TKoCamera* cam = Cam();
  cam->SetUserName("viewer");
  cam->SetUserPassword("s3cret");
  cam->SetRTSPPort(8554);
  cam->SetCameraPort(8080);
  cam->SetLoginPrompt(true);
  TKoProxyProperty* proxy = cam->ProxyProperty();
  proxy->SetProxyMode(koxManualSettings);
  proxy->SetHost("proxy.lan");
  proxy->SetPort(3128);
  proxy->SetUsername("pu");
  proxy->SetPassword("pp");
  TKoGStreamerProperty* p = cam->GStreamerProperty();
  p->SetVideoWidth(320);
  p->SetVideoHeight(240);
  p->SetBufferSize(1 << 20);
  p->SetEnvelope(300);
  p->SetMethod(kogvfNearest);
  p->SetUseKoCameraBuffer(true);
  p->SetLaunchString("videoconvert");
  p->SetLaunchStringMiddle("queue");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    p->SetUseVideoScale(c.Scale);
    cam->SetURL(c.Type == kodtRTSP ? "rtsp://cam.lan/live" : "http://cam.lan/video");
    cam->SetDeviceType(kodtIPCamera);
    TGstreamerDouble* g = MakeEngine(c.Type, c.Format);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(TGstreamerDouble::DevicesCreated.exchange(0), 1);
    const TKoGSettings s = g->Settings();
    EXPECT_EQ(s.SourceDevice, c.Kind);
    EXPECT_EQ(s.SourceVideoFormat.VideoType, c.GFormat);
    EXPECT_EQ(s.SourcePort, c.Port);
    EXPECT_EQ(s.SourceName, cam->GetURL());
    EXPECT_EQ(s.UserName, "viewer");
    EXPECT_EQ(s.UserPassword, "s3cret");
    EXPECT_FALSE(s.SynchronizeNewImage);
    EXPECT_EQ(s.SourceVideoFormat.FrameWidth, c.Scale ? 320 : 0);
    EXPECT_EQ(s.SourceVideoFormat.FrameHeight, c.Scale ? 240 : 0);
    EXPECT_EQ(s.DestVideoFormat.FrameWidth, c.Scale ? 320 : 0);
    EXPECT_EQ(s.DestVideoFormat.FrameHeight, c.Scale ? 240 : 0);
    EXPECT_EQ(s.UseVideoScale, c.Scale);
    EXPECT_EQ(s.UDPBufferSize, 1 << 20);
    EXPECT_EQ(s.Latency, 2000);
    EXPECT_DOUBLE_EQ(s.Envelope, 3.0);
    EXPECT_DOUBLE_EQ(s.Sharpness, 1.0);
    EXPECT_EQ(s.Method, kogvfNearest);
    EXPECT_TRUE(s.UseKoCameraBuffer);
    EXPECT_EQ(s.ProxyMode, koxManualSettings);
    EXPECT_EQ(s.ProxyHost, "proxy.lan");
    EXPECT_EQ(s.ProxyPort, 3128);
    EXPECT_EQ(s.ProxyUsername, "pu");
    EXPECT_EQ(s.ProxyPassword, "pp");
    EXPECT_EQ(s.LaunchString, "videoconvert");
    EXPECT_EQ(s.LaunchStringMiddle, "queue");
    EXPECT_TRUE(static_cast<bool>(g->OnLogin));
    EXPECT_TRUE(static_cast<bool>(g->OnNewImageData));
    EXPECT_FALSE(g->IsPlaying());
  }
  cam->SetLoginPrompt(false);
  cam->SetGStreamer(true);
  TGstreamerDouble* g = dynamic_cast<TGstreamerDouble*>(cam->GStreamerEngine());
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(static_cast<bool>(g->OnLogin));
  EXPECT_TRUE(g->IsPlaying());
}

TEST_F(CamEngines, SetGStreamerChangesNothingWhileAnHttpThreadRuns) {
  test::FakeIpCamera fake;
  fake.SetRoute("/img/a.jpg", StreamRoute({JpegText(1)}));
  const std::vector<std::string> list = {"a.jpg"};
  Cam()->SetVideoImagesURLs(&list);
  Cam()->SetCycleVideoImages(true);
  Cam()->SetURL(fake.Url("/img/"));
  TGstreamerDouble* g = MakeEngine(kodtHTTP, kovfMJPEG);
  ASSERT_NE(g, nullptr);
  Cam()->PlayVideoStream();
  ASSERT_NE(Cam()->HTTPThread(), nullptr);
  const int sources = g->SourceSets.load();
  const std::string name = g->SourceName();
  Cam()->SetURL("http://elsewhere.lan/");
  Cam()->SetGStreamer(true);
  EXPECT_EQ(g->SourceSets.load(), sources);
  EXPECT_EQ(g->SourceName(), name);
  EXPECT_EQ(TGstreamerDouble::Plays.load(), 0);
  EXPECT_FALSE(g->IsPlaying());
}

// ---- the engine's callbacks, raised on its thread ----

class CamEngineThreads : public CamEngines {};

TEST_F(CamEngineThreads, ErrorClearsTheResultAndPlayingSetsItAgain) {
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  struct TStep {
    const char* What;
    std::function<void(TGstreamerDouble*)> Raise;
    bool Result;
  };
  const TStep steps[] = {
      {"playing", [](TGstreamerDouble* E) { E->OnChangeState.Raise(E, kogsPlaying); }, true},
      {"error", [](TGstreamerDouble* E) { E->OnError.Raise(E, 5, "Error: refused"); }, false},
      {"paused", [](TGstreamerDouble* E) { E->OnChangeState.Raise(E, kogsPause); }, true},
      {"error state", [](TGstreamerDouble* E) { E->OnChangeState.Raise(E, kogsError); }, false},
      {"playing again", [](TGstreamerDouble* E) { E->OnChangeState.Raise(E, kogsPlaying); }, true},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.What);
    ASSERT_TRUE(g->RunOnThread([&] { s.Raise(g); }));
    EXPECT_EQ(Cam()->LastResult(), s.Result);
  }
}

TEST_F(CamEngineThreads, FramesReachTheViewsAndAThrowingHandlerStaysInTheCamera) {
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  Cam()->PlayVideoStream();
  TKoxBitmap frame;
  frame.SetSize(40, 30);
  ASSERT_TRUE(g->RunOnThread([&] { g->OnNewImage.Raise(g, &frame); }));
  EXPECT_TRUE(PumpUntil([&] { return view.Frames.load() >= 1; }));
  EXPECT_EQ(view.Width.load(), 40);

  std::atomic<int> thrown{0};
  Cam()->SetOnGetImage([&](TObject*, TKoxBitmap*) {
    ++thrown;
    throw std::runtime_error("handler fault");
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g->RunOnThread([&] { g->OnNewImage.Raise(g, &frame); }));
  EXPECT_EQ(thrown.load(), 3);
  // The engine's thread lives on.
  EXPECT_TRUE(g->RunOnThread([] {}));
  EXPECT_FALSE(g->IsFinished());
  Cam()->SetOnGetImage(nullptr);

  // Not playing: frames are dropped.
  Cam()->Abort();
  Cam()->ResetAbort();
  const int seen = view.Frames.load();
  ASSERT_TRUE(g->RunOnThread([&] { g->OnNewImage.Raise(g, &frame); }));
  EXPECT_EQ(view.Frames.load(), seen);
}

// A 24-bit test card W x H, top half TopColour, in the row order given.
std::vector<uint8_t> TestCard(int W, int H, uint32_t TopColour, uint32_t BottomColour, bool TopFirst) {
  const size_t stride = (size_t(W) * 3 + 3) & ~size_t(3);
  std::vector<uint8_t> b(stride * H, 0);
  for (int r = 0; r < H; ++r) {
    const int imageRow = TopFirst ? r : H - 1 - r;
    const uint32_t c = imageRow < H / 2 ? TopColour : BottomColour;
    for (int x = 0; x < W; ++x) {
      b[r * stride + x * 3 + 0] = uint8_t(c);
      b[r * stride + x * 3 + 1] = uint8_t(c >> 8);
      b[r * stride + x * 3 + 2] = uint8_t(c >> 16);
    }
  }
  return b;
}

TEST_F(CamEngineThreads, RawFramesArriveUprightInEitherRowOrder) {
  TSeenLog log;
  TTestView upright("upright", &log);
  rig.Add(&upright);
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  Cam()->PlayVideoStream();
  const int W = 16, H = 12;
  // The top row's colour is what the view sees at the top: the centre row
  // (H / 2) lies in the bottom half, so the card is sampled just above it.
  {
    SCOPED_TRACE("top-down, through the engine's new-image-data callback");
    const auto card = TestCard(W, H, FrameColour(1), FrameColour(2), true);
    // The engine's order: pointer, size, bits per pixel, width, height.
    ASSERT_TRUE(
        g->RunOnThread([&] { g->OnNewImageData.Raise(g, card.data(), Integer(card.size()), 24, W, H); }));
    ASSERT_TRUE(PumpUntil([&] { return log.Count("upright") >= 1; }));
    const auto seen = log.Of("upright");
    EXPECT_EQ(seen.back().Width, W);
    EXPECT_EQ(seen.back().Height, H);
    EXPECT_EQ(seen.back().Colour, 2);  // the centre row is in the bottom half
  }
  {
    SCOPED_TRACE("bottom-up, through the pipeline's raw-frame hand-off as before");
    const auto card = TestCard(W, H, FrameColour(3), FrameColour(4), false);
    Cam()->GetData()->CopyFromBitmap(card.data(), Integer(card.size()), 24, W, H);
    ASSERT_TRUE(PumpUntil([&] { return log.Count("upright") >= 2; }));
    EXPECT_EQ(log.Of("upright").back().Colour, 4);
  }
  Cam()->UnRegisterCamView(&upright);
  rig.Views.pop_back();
}

TEST_F(CamEngineThreads, DebugMessageCarriesTheUrlWithoutCredentials) {
  std::vector<std::pair<Int64, std::string>> got;  // main thread
  Cam()->SetDebugDataRead(
      [&](TObject*, Int64 Count, const std::string& Text) { got.emplace_back(Count, Text); });
  Cam()->SetURL("http://admin:hunter2@cam.lan:81/video.mjpg?pwd=hunter3&res=1");
  TGstreamerDouble* g = MakeEngine(kodtHTTP, kovfMJPEG);
  ASSERT_NE(g, nullptr);
  const char data[4] = {1, 2, 3, 4};
  ASSERT_TRUE(g->RunOnThread([&] { g->OnNewData.Raise(g, data, 10, 20, 1234); }));
  ASSERT_TRUE(PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got[0].first, 1234);
  EXPECT_EQ(got[0].second.find("hunter"), std::string::npos) << got[0].second;
  EXPECT_EQ(got[0].second.find("admin"), std::string::npos) << got[0].second;
  EXPECT_NE(got[0].second.find("cam.lan:81/video.mjpg"), std::string::npos) << got[0].second;
  Cam()->SetDebugDataRead(nullptr);
}

TEST_F(CamEngineThreads, LogAndNeedDataReachTheCameraEvents) {
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  std::mutex lock;
  std::vector<std::string> lines;  // guarded by lock
  Cam()->OnGStreamerLog = [&](TObject* Sender, const std::string& Text) {
    EXPECT_EQ(Sender, Cam());
    std::lock_guard<std::mutex> l(lock);
    lines.push_back(Text);
  };
  Cardinal wanted = 99;
  ASSERT_TRUE(g->RunOnThread([&] {
    g->OnLog.Raise(g, "State: READY - PAUSED");
    wanted = g->OnNeedData(g, nullptr);
  }));
  EXPECT_EQ(wanted, 0u);  // no handler: nothing to feed
  Cam()->OnNeedData = [](TObject*, void* Buffer) -> Cardinal { return Buffer ? 4 : 16; };
  ASSERT_TRUE(g->RunOnThread([&] { wanted = g->OnNeedData(g, nullptr); }));
  EXPECT_EQ(wanted, 16u);
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(lines, std::vector<std::string>{"State: READY - PAUSED"});
}

// The main thread changes the FFmpeg options while stream threads copy them
// into their engines: every copy is one consistent set (the thread
// sanitizer checks the rest).
TEST(CamEngineOptionsThreads, OptionsSetWhileAStreamThreadAssignsThem) {
  TKoFFMpegProperty p;  // no camera: setters only store
  std::atomic<bool> stop{false};
  std::atomic<int> copies{0};
  std::thread stream([&] {
    while (!stop.load()) {
      TIdleFFmpegDouble e(nullptr);
      p.AssignToFFmpegObject(&e);
      EXPECT_GE(e.ProbeSize, 32);
      EXPECT_EQ(e.CustomProperties() != nullptr, true);
      ++copies;
    }
  });
  for (int i = 0; i < 2000 || copies.load() < 20; ++i) {
    p.SetThreads(i % 8);
    p.SetDecodeVideoCodecName(i % 2 ? "h264" : "hevc");
    p.SetProbeSize(i);
    TStringList lines;
    lines.Add("k=" + std::to_string(i));
    p.SetCustomProperties(&lines);
    if (i > 1000000) break;
  }
  stop = true;
  stream.join();
  TIdleFFmpegDouble last(nullptr);
  p.AssignToFFmpegObject(&last);
  EXPECT_EQ(last.CountThreads, p.Threads());
  EXPECT_EQ(last.VideoCodecName, p.DecodeVideoCodecName());
  EXPECT_EQ(last.CustomProperties()->Text(), p.GetCustomProperties()->Text());
}

TEST_F(CamEngineThreads, EngineSettingsAreReadWhileTheCameraWritesThem) {
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const TKoGSettings s = g->Settings();
      EXPECT_GE(s.Latency, 0);
    }
  });
  for (int i = 0; i < 200; ++i) {
    Cam()->GStreamerProperty()->SetLatency(1000 + i);
    Cam()->SetURL("rtsp://cam.lan/" + std::to_string(i));
    Cam()->SetGStreamer(false);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(g->SourceName(), "rtsp://cam.lan/199");
}

// ---- device delegation ----

TEST_F(CamEngines, DeviceListsAndModesGoToTheWebCamera) {
  EXPECT_EQ(Cam()->GetVideoDeviceCount(), -1);  // an IP camera has none
  EXPECT_EQ(Cam()->GetVideoDeviceIdList(0), "");
  EXPECT_EQ(Cam()->GetCamVideoModeCount(), 0);
  EXPECT_EQ(Cam()->GetCamVideoModeIndex(), -1);
  TKoCamVideoMode mode;
  EXPECT_FALSE(Cam()->GetCamVideoMode(0, mode));
  EXPECT_FALSE(Cam()->SetCamVideoMode(0));
  TStringList names;
  Cam()->FillVideoDeviceList(&names);
  EXPECT_EQ(names.Count(), 0);

  KoxRegisterWebCamCreator([](bool Suspended) {
    auto* cam = new TWebCamDouble(Suspended);
    cam->Devices = {"Front door", "Back yard"};
    TKoCamVideoMode small, large;
    small.Width = 320;
    small.Height = 240;
    large.Width = 1280;
    large.Height = 720;
    cam->Modes = {small, large};
    TWebCamDouble::Last = cam;
    return cam;
  });
  Cam()->SetDeviceType(kodtWebCamera);
  TWebCamDouble* wc = TWebCamDouble::Last;
  ASSERT_NE(wc, nullptr);
  EXPECT_EQ(Cam()->GetVideoDeviceCount(), 2);
  EXPECT_EQ(Cam()->GetVideoDeviceIdList(1), "test:1");
  Cam()->FillVideoDeviceList(&names);
  EXPECT_EQ(names.Text(), "Front door\nBack yard\n");

  Cam()->SetVideoDevice(1);
  EXPECT_EQ(wc->DeviceSet.load(), 1);
  EXPECT_EQ(Cam()->Parameters()->Alias(), "Back yard");

  EXPECT_EQ(Cam()->GetCamVideoModeCount(), 2);
  EXPECT_TRUE(Cam()->SetCamVideoMode(1));
  EXPECT_EQ(Cam()->GetCamVideoModeIndex(), 1);
  EXPECT_FALSE(Cam()->SetCamVideoMode(5));
  // The record is cleared before the web camera fills what it knows.
  mode.VideoFormat = "stale";
  mode.ColorDepth = 99;
  ASSERT_TRUE(Cam()->GetCamVideoMode(0, mode));
  EXPECT_EQ(mode.Width, 320);
  EXPECT_EQ(mode.VideoFormat, "");
  EXPECT_EQ(mode.ColorDepth, 0);
  mode.VideoFormat = "stale";
  ASSERT_TRUE(Cam()->GetCamCurrentVideoMode(mode));
  EXPECT_EQ(mode.Index, 1);
  EXPECT_EQ(mode.Width, 1280);
  EXPECT_EQ(mode.VideoFormat, "");
}

TEST_F(CamEngines, EnginesAreUnsupportedAtDesignTime) {
  KoxRegisterFFmpegCreator([](TObject* Owner, bool) { return new TIdleFFmpegDouble(Owner); });
  EXPECT_TRUE(Cam()->IsSupportedFFMPEG());
  EXPECT_TRUE(Cam()->IsSupportedGStreamer());
  TCameraPtr designed(new TKoCamera(nullptr));
  designed->SetDesigning(true);
  EXPECT_FALSE(designed->IsSupportedFFMPEG());
  EXPECT_FALSE(designed->IsSupportedGStreamer());
  designed->SetDesigning(false);
}

TEST_F(CamEngines, InitDeviceAtDesignTimeOnlyStoresTheChoice) {
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  int webCams = 0;
  KoxRegisterWebCamCreator([&webCams](bool Suspended) {
    ++webCams;
    return new TWebCamDouble(Suspended);
  });
  Cam()->SetDesigning(true);
  struct TCase {
    TKoDeviceType Type;
    TKoVideoFormat Format;
  };
  for (const TCase& c : {TCase{kodtWebCamera, kovfMJPEG}, TCase{kodtHTTP, kovfMP4_H264}}) {
    Cam()->InitDevice(c.Type, c.Format);
    EXPECT_EQ(Cam()->GetDeviceType(), c.Type);
    EXPECT_EQ(Cam()->VideoFormat(), c.Format);
    // The engine made at run time stays; no producer is made or torn down.
    EXPECT_EQ(Cam()->GStreamerEngine(), g);
    EXPECT_EQ(webCams, 0);
  }
  Cam()->SetDesigning(false);
  Cam()->InitDevice(kodtWebCamera, kovfMJPEG);
  EXPECT_EQ(webCams, 1);
  EXPECT_EQ(Cam()->GStreamerEngine(), nullptr);
  KoxRegisterWebCamCreator(nullptr);  // it counts into this test's local
}

TEST_F(CamEngines, AGStreamerEngineCountsAsPlayingOnlyWhileGStreamerIsSupported) {
  TGstreamerDouble* g = MakeEngine();
  ASSERT_NE(g, nullptr);
  Cam()->PlayVideoStream();
  ASSERT_TRUE(g->IsPlaying());
  EXPECT_TRUE(Cam()->IsVideoPlaying());
  KoxRegisterGstreamerSupportProbe([] { return false; });
  EXPECT_FALSE(Cam()->IsVideoPlaying());
  KoxRegisterGstreamerSupportProbe({});
  EXPECT_TRUE(Cam()->IsVideoPlaying());
}

}  // namespace
}  // namespace kelvora
