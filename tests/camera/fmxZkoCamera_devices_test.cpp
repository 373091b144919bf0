// The camera's roads other than its own HTTP reader: the web camera and the
// file player (doubles: the devices are not on this machine), the FFmpeg and
// GStreamer engines when registered, and the start table's fallbacks when a
// creator or an engine is missing.
#include <gtest/gtest.h>

#include <mutex>

#include "camera/camera_support.h"
#include "camera/device_doubles.h"
#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamThreads.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "net/fmxZkoInet.h"

namespace kelvora {
namespace {

using namespace camtest;
using test::FakeIpCamera;

class CameraDeviceThreads : public ::testing::Test {
protected:
  void SetUp() override {
    KoInetResetForTests();
    // Engines stand in here by their creators alone: without the package's
    // probe, a registered creator is what makes an engine supported.
    KoxRegisterFFmpegSupportProbe({});
    rig.Add(&view);
    rig.Camera->OnVideoStart = [this](TObject*) { events.push_back("video start"); };
    rig.Camera->SetOnStartVideoStream([this](TObject*) { events.push_back("stream start"); });
  }
  void TearDown() override {
    rig.Camera->Abort();
    rig.Camera->WaitForVideo();
    rig.Camera->SetDeviceType(kodtIPCamera);  // local producers go
    rig.Camera->SetOnStartVideoStream(nullptr);
    KoxRegisterWebCamCreator(nullptr);
    KoxRegisterPlayerCreator(nullptr);
    KoxRegisterFFmpegCreator(nullptr);
    KoxRegisterGstreamerCreator(nullptr);
    KoInetResetForTests();
  }
  int Count(const std::string& Event) const { return int(std::count(events.begin(), events.end(), Event)); }

  std::vector<std::string> events;  // main thread
  TCamViewDouble view;
  TCameraRig rig;
};

TEST_F(CameraDeviceThreads, WebCameraPlaysStopsAndPlaysAgain) {
  std::atomic<int> made{0};
  KoxRegisterWebCamCreator([&](bool CreateSuspended) {
    EXPECT_TRUE(CreateSuspended);
    ++made;
    auto* cam = new TWebCamDouble(CreateSuspended);
    TWebCamDouble::Last = cam;
    return cam;
  });
  rig.Camera->SetFramePerSec(50);
  EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), -1);
  EXPECT_EQ(rig.Camera->GetVideoDeviceList(0), "");
  rig.Camera->SetVideoDeviceIndex(0);
  rig.Camera->SetDeviceType(kodtWebCamera);
  ASSERT_EQ(made.load(), 1);
  TWebCamDouble* cam = TWebCamDouble::Last;
  EXPECT_EQ(rig.Camera->WebCam(), cam);
  EXPECT_TRUE(cam->DeviceListBuilt.load());
  EXPECT_EQ(cam->Rate.load(), 50);
  // The camera's device is selected on the new web camera, which answers.
  EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), 0);
  EXPECT_EQ(rig.Camera->GetVideoDeviceList(0), "Test camera");
  EXPECT_FALSE(rig.Camera->IsVideoPlaying());

  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 3 && Count("stream start") == 1; }));
  EXPECT_EQ(view.Width.load(), TDrawingThread::Width);
  EXPECT_EQ(view.Height.load(), TDrawingThread::Height);
  EXPECT_EQ(Count("video start"), 1);
  EXPECT_EQ(view.Notices.Count("begin"), 1);
  EXPECT_TRUE(rig.Camera->IsVideoPlaying());
  // A second start while it plays changes nothing.
  rig.Camera->PlayVideoStream();
  EXPECT_EQ(made.load(), 1);

  rig.Camera->Abort();
  ASSERT_TRUE(PumpUntil([&] { return rig.StreamEnds.size() == 1; }));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{0});
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  rig.Camera->WaitForVideo();
  EXPECT_FALSE(rig.Camera->IsVideoPlaying());

  const int before = view.Frames;
  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= before + 3; }));
  EXPECT_EQ(made.load(), 1);

  // A new device list: the web camera is made again.
  rig.Camera->Abort();
  rig.Camera->WaitForVideo();
  rig.Camera->UpdateVideoDeviceList();
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(TWebCamDouble::Live.load(), 1);
  EXPECT_EQ(rig.Camera->WebCam(), TWebCamDouble::Last.load());
  EXPECT_TRUE(TWebCamDouble::Last.load()->DeviceListBuilt.load());

  // Another device type tears the web camera down.
  rig.Camera->SetDeviceType(kodtIPCamera);
  EXPECT_EQ(TWebCamDouble::Live.load(), 0);
  EXPECT_EQ(rig.Camera->WebCam(), nullptr);
  EXPECT_FALSE(rig.Camera->IsVideoPlaying());
  EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), 0);  // the stored one
}

TEST_F(CameraDeviceThreads, WebCameraThatEndsOnItsOwnIsForgotten) {
  KoxRegisterWebCamCreator([](bool CreateSuspended) {
    auto* cam = new TWebCamDouble(CreateSuspended, true);
    TWebCamDouble::Last = cam;
    return cam;
  });
  rig.Camera->SetDeviceType(kodtWebCamera);
  ASSERT_EQ(TWebCamDouble::Live.load(), 1);
  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1; }));
  TWebCamDouble::Last.load()->LoseDevice();
  // It freed itself; the camera does not touch it again.
  ASSERT_TRUE(PumpUntil([&] { return TWebCamDouble::Live.load() == 0; }));
  EXPECT_FALSE(rig.Camera->IsVideoPlaying());
  rig.Camera->Abort();
  rig.Camera->WaitForVideo();
  rig.Camera->SetDeviceType(kodtIPCamera);
}

TEST_F(CameraDeviceThreads, PlayerPlaysItsSourceFileToTheEnd) {
  std::string fileName;
  KoxRegisterPlayerCreator([&](bool CreateSuspended, const std::string& File, TKoCamera* Camera) {
    EXPECT_TRUE(CreateSuspended);
    EXPECT_EQ(Camera, rig.Camera.get());
    fileName = File;
    return new TPlayerDouble(CreateSuspended, File, 5);
  });
  rig.Camera->SetSourceFileName("/media/clip.mp4");
  rig.Camera->SetDeviceType(kodtFile);
  EXPECT_EQ(TPlayerDouble::Live.load(), 0);  // made when it plays
  rig.Camera->PlayVideoStream();
  EXPECT_EQ(fileName, "/media/clip.mp4");
  ASSERT_TRUE(PumpUntil([&] { return rig.StreamEnds.size() == 1; }));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{0});
  EXPECT_EQ(view.Frames.load(), 5);
  EXPECT_EQ(view.Notices.Count("begin"), 1);
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  EXPECT_EQ(Count("stream start"), 1);
  EXPECT_FALSE(rig.Camera->IsVideoPlaying());

  // Playing again makes a new player; the old one goes.
  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return rig.StreamEnds.size() == 2; }));
  EXPECT_EQ(view.Frames.load(), 10);
  EXPECT_LE(TPlayerDouble::Live.load(), 1);
}

TEST_F(CameraDeviceThreads, AbortStopsThePlayer) {
  std::atomic<TPlayerDouble*> player{nullptr};
  KoxRegisterPlayerCreator([&](bool CreateSuspended, const std::string& File, TKoCamera*) {
    auto* p = new TPlayerDouble(CreateSuspended, File, 1000000);
    player = p;
    return p;
  });
  rig.Camera->SetDebugDataRead([](TObject*, Int64, const std::string&) {});
  rig.Camera->SetDeviceType(kodtFile);
  rig.Camera->PlayVideoStream();
  ASSERT_NE(player.load(), nullptr);
  EXPECT_TRUE(player.load()->DeviceCreated.load());
  EXPECT_TRUE(player.load()->DebugEventGiven.load());
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 2; }));
  EXPECT_TRUE(rig.Camera->IsVideoPlaying());
  rig.Camera->Abort();
  ASSERT_TRUE(PumpUntil([&] { return rig.StreamEnds.size() == 1; }));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{0});
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  rig.Camera->SetDebugDataRead(nullptr);
}

// The player's column of the picture table: brightness, contrast, mirror
// and resolution go to the playing player; the rest has no road there.
TEST_F(CameraDeviceThreads, PictureSettingsGoToThePlayingPlayer) {
  std::atomic<TPlayerDouble*> player{nullptr};
  KoxRegisterPlayerCreator([&](bool CreateSuspended, const std::string& File, TKoCamera*) {
    auto* p = new TPlayerDouble(CreateSuspended, File, 1000000);
    player = p;
    return p;
  });
  std::vector<Integer> reports;
  rig.Camera->OnSetProperty = [&](TObject*, Integer Status) { reports.push_back(Status); };
  rig.Camera->SetDeviceType(kodtFile);
  // No player before the play: nothing to set, nothing to read.
  rig.Camera->SetBrightness(5);
  EXPECT_EQ(rig.Camera->GetBrightness(), 0);
  EXPECT_TRUE(reports.empty());

  rig.Camera->PlayVideoStream();
  TPlayerDouble* p = player.load();
  ASSERT_NE(p, nullptr);
  rig.Camera->SetBrightness(40);
  rig.Camera->SetContrast(-3);
  EXPECT_EQ(p->PictureBrightness, 40);
  EXPECT_EQ(p->PictureContrast, -3);
  p->PictureBrightness = 41;  // the player's own value is what the camera reads
  EXPECT_EQ(rig.Camera->GetBrightness(), 41);
  EXPECT_EQ(rig.Camera->GetContrast(), -3);
  rig.Camera->SetSaturation(7);
  rig.Camera->SetHue(7);
  rig.Camera->SetSharpness(7);
  EXPECT_EQ(rig.Camera->GetSaturation(), 0);
  EXPECT_EQ(rig.Camera->GetHue(), 0);
  EXPECT_EQ(rig.Camera->GetSharpness(), 0);
  rig.Camera->SetBitrate(5000);
  EXPECT_EQ(rig.Camera->GetBitrate(), 0);
  EXPECT_TRUE(reports.empty());

  // The player scales its frames; the camera keeps its own resolution and
  // reports the setting as not applied.
  const TKoVideoResolution before = rig.Camera->VideoResolution();
  rig.Camera->SetVideoResolution(ko320_240);
  EXPECT_EQ(p->Resolution, ko320_240);
  EXPECT_EQ(rig.Camera->VideoResolution(), before);
  EXPECT_EQ(reports, std::vector<Integer>{1});

  // Mirror bits are stored only when the player took them.
  EXPECT_TRUE(rig.Camera->SetFlipHorizontally(true));
  EXPECT_EQ(rig.Camera->Flip(), 2);
  p->FlipWorks = false;
  EXPECT_FALSE(rig.Camera->SetFlipVertically(true));
  EXPECT_EQ(rig.Camera->Flip(), 2);
  EXPECT_EQ(p->Flips, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
  rig.Camera->SetFocusType(kocfFocusFar);
  rig.Camera->SetFocusDistance(3);
  EXPECT_EQ(rig.Camera->GetFocusDistance(), 0);
  EXPECT_EQ(reports, (std::vector<Integer>{1, 1, 1, 1}));

  rig.Camera->OnSetProperty = nullptr;
}

class TSoundRecorder : public TKoCustomCamSound {
public:
  TSoundRecorder() : TKoCustomCamSound(nullptr) {}
  void InitFFmpegObject(TKoxFFMPEG* Engine) override {
    Hooked = Engine;
    ++Calls;
  }
  std::atomic<TKoxFFMPEG*> Hooked{nullptr};
  std::atomic<int> Calls{0};
};

// What the engine was given by the time it plays.
class TRecordingFFmpeg : public TIdleFFmpegDouble {
public:
  using TIdleFFmpegDouble::TIdleFFmpegDouble;
  void PlayVideo(const std::string& URL) override {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Seen = UserName + ":" + UserPassword + " via " + ProxyHost + ":" + std::to_string(ProxyPort) + " as " +
             ProxyUsername + " at " + std::to_string(MaxCountFrame) + " " + URL;
    }
    TIdleFFmpegDouble::PlayVideo(URL);
  }
  static inline std::mutex Lock;
  static inline std::string Seen;  // guarded by Lock
};

TEST_F(CameraDeviceThreads, EngineGetsTheStreamsSettingsAndTheSoundWhenAudioIsOn) {
  KoxRegisterFFmpegCreator([](TObject* Owner, bool) { return new TRecordingFFmpeg(Owner); });
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio);
    TSoundRecorder sound;
    TCameraRig caseRig;
    TKoCamera* cam = caseRig.Camera.get();
    cam->SetCamSound(&sound);
    cam->FFMpegProperty()->SetUseFFMpeg(true);
    cam->FFMpegProperty()->SetAudio(audio);
    cam->ProxyProperty()->SetProxyMode(koxManualSettings);
    cam->ProxyProperty()->SetHost("proxy.lan");
    cam->ProxyProperty()->SetPort(3128);
    cam->ProxyProperty()->SetUsername("pu");
    cam->SetFramePerSec(12);
    cam->SetURL("http://viewer:pw@127.0.0.1:9/video.mjpg");
    TIdleFFmpegDouble::Plays = 0;
    cam->PlayVideoStream();
    ASSERT_NE(cam->HTTPThread(), nullptr);
    TKoxFFMPEG* engine = cam->HTTPThread()->Engine();
    ASSERT_TRUE(PumpUntil([] { return TIdleFFmpegDouble::Plays.load() == 1; }));
    {
      std::lock_guard<std::mutex> lock(TRecordingFFmpeg::Lock);
      EXPECT_EQ(TRecordingFFmpeg::Seen,
                "viewer:pw via proxy.lan:3128 as pu at 12 http://127.0.0.1:9/video.mjpg");
    }
    // Hooked once, before the engine plays, on the stream's own engine.
    EXPECT_EQ(sound.Calls.load(), audio ? 1 : 0);
    EXPECT_EQ(sound.Hooked.load(), audio ? engine : nullptr);
    cam->Abort();
    cam->WaitForVideo();
    cam->SetCamSound(nullptr);
  }
}

TEST_F(CameraDeviceThreads, WithoutURLTheControlLayerNamesTheStream) {
  FakeIpCamera fake;
  const FakeIpCamera::Route r = StreamRoute({JpegText(2)});
  fake.SetRoute("/videostream.cgi", r);
  static std::string mjpegURL;  // main thread; read by the table below on it
  mjpegURL = fake.Url("/videostream.cgi");
  TKoIPCamProtocol table;
  table.GetMJpegURL = [](IKoIPCamValues*) { return mjpegURL; };
  const TKoIPCamProtocol* saved = KoIPCamProtocol(kocatAxis);
  KoRegisterIPCamProtocol(kocatAxis, &table);

  // No brand known: no URL, nothing starts, no event.
  rig.Camera->SetCameraHost("127.0.0.1");
  rig.Camera->PlayVideoStream();
  EXPECT_FALSE(rig.Camera->IsStreamPlaying());
  EXPECT_EQ(Count("video start"), 0);

  rig.Camera->DoSetIPCameraTypes({koctAxis});
  rig.Camera->PlayVideoStream();
  ASSERT_NE(rig.Camera->HTTPThread(), nullptr);
  EXPECT_EQ(rig.Camera->HTTPThread()->URL(), mjpegURL);
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1; }));
  EXPECT_EQ(fake.Requests()[0].Path, "/videostream.cgi");
  rig.Camera->Abort();
  rig.Camera->WaitForVideo();

  // An H.264 format asks for the H.264 stream: Trendnet's RTSP URL.
  rig.Camera->DoSetIPCameraTypes({koctTrendnet});
  rig.Camera->SetRTSPPort(fake.Port());
  rig.Camera->SetCameraChannel(1);
  rig.Camera->SetVideoFormat(kovfH264);
  rig.Camera->PlayVideoStream();
  ASSERT_NE(rig.Camera->RTSPThread(), nullptr);
  EXPECT_EQ(rig.Camera->RTSPThread()->URL(),
            "rtsp://127.0.0.1:" + std::to_string(fake.Port()) + "/Streaming/Channels/1");
  rig.Camera->Abort();
  rig.Camera->WaitForVideo();
  KoRegisterIPCamProtocol(kocatAxis, saved);
}

TEST_F(CameraDeviceThreads, CapabilitiesFollowTheSource) {
  const TKoCamMethods local{kocm_VideoStream, kocm_SnapShot};
  // A web camera: the colour controls it has, moves when it pans or tilts.
  KoxRegisterWebCamCreator([](bool CreateSuspended) { return new TWebCamDouble(CreateSuspended); });
  TWebCamDouble::PropertyMask = 1 << kowcpTilt | 1 << kowcpBrightness | 1 << kowcpSaturation | 1 << kowcpHue;
  rig.Camera->SetDeviceType(kodtWebCamera);
  const TKoCamProperties colour{kocp_Brightness, kocp_Saturation};
  EXPECT_EQ(rig.Camera->GetAvailableCamProperties(), colour);
  EXPECT_EQ(rig.Camera->GetAccessibleCamProperties(), colour);
  EXPECT_EQ(rig.Camera->GetAvailableCammethods(), local + TKoCamMethods{kocm_Move});
  EXPECT_EQ(rig.Camera->GetAccessibleCamMethods(), local + TKoCamMethods{kocm_Move});
  TWebCamDouble::PropertyMask = 1 << kowcpZoom;
  EXPECT_EQ(rig.Camera->GetAvailableCamProperties(), TKoCamProperties{});
  EXPECT_EQ(rig.Camera->GetAccessibleCamMethods(), local);
  TWebCamDouble::PropertyMask = 0;

  // A file: mirror, resolution, brightness and contrast.
  rig.Camera->SetDeviceType(kodtFile);
  const TKoCamProperties file{kocp_FlipHorizontally, kocp_FlipVertically, kocp_VideoResolution,
                              kocp_Brightness, kocp_Contrast};
  EXPECT_EQ(rig.Camera->GetAvailableCamProperties(), file);
  EXPECT_EQ(rig.Camera->GetAccessibleCamProperties(), file);
  EXPECT_EQ(rig.Camera->GetAvailableCammethods(), local);

  // An IP camera: its control layer's sets of the image, user and general
  // groups, no other group's.
  TKoIPCamProtocol table;
  table.GetAvailableProperties = [](TKoCamPropertyGroup Group) {
    switch (Group) {
      case kocpImageSettings:
        return TKoCamProperties{kocp_Brightness};
      case kocpUsers:
        return TKoCamProperties{kocp_Users};
      case kocpNone:
        return TKoCamProperties{kocp_Switch};
      default:
        return TKoCamProperties{kocp_dmAlias};
    }
  };
  table.GetAvailableMethods = [](TKoCamPropertyGroup Group) {
    return Group == kocpNone ? TKoCamMethods{kocm_LedOn} : TKoCamMethods{kocm_wlScan};
  };
  const TKoIPCamProtocol* saved = KoIPCamProtocol(kocatAxis);
  KoRegisterIPCamProtocol(kocatAxis, &table);
  rig.Camera->SetDeviceType(kodtIPCamera);
  EXPECT_EQ(rig.Camera->GetAvailableCamProperties(), TKoCamProperties{});  // no brand known
  rig.Camera->DoSetIPCameraTypes({koctAxis});
  EXPECT_EQ(rig.Camera->GetAvailableCamProperties(),
            (TKoCamProperties{kocp_Brightness, kocp_Users, kocp_Switch}));
  // The dispatcher adds what every IP camera offers to the table's methods.
  TKoCamMethods methods;
  for (TKoCamPropertyGroup g : {kocpImageSettings, kocpUsers, kocpNone})
    methods = methods + TKoIPCameraAPI::GetAvailableMethods(rig.Camera.get(), g);
  EXPECT_TRUE(methods.Contains(kocm_LedOn));
  EXPECT_EQ(rig.Camera->GetAvailableCammethods(), methods);
  KoRegisterIPCamProtocol(kocatAxis, saved);
}

// The web camera's column of the picture table, and its moves.
TEST_F(CameraDeviceThreads, PictureSettingsAndMovesGoToTheWebCamera) {
  KoxRegisterWebCamCreator([](bool CreateSuspended) {
    auto* cam = new TWebCamDouble(CreateSuspended);
    TWebCamDouble::Last = cam;
    return cam;
  });
  rig.Camera->SetDeviceType(kodtWebCamera);
  TWebCamDouble* web = TWebCamDouble::Last;
  ASSERT_EQ(rig.Camera->WebCam(), web);
  std::vector<Integer> reports;
  rig.Camera->OnSetProperty = [&](TObject*, Integer Status) { reports.push_back(Status); };

  // Colour controls: control n both ways, the web camera's value read back.
  using Setter = void (TKoCamera::*)(Integer);
  using Getter = Integer (TKoCamera::*)();
  const struct {
    const char* Name;
    Setter Set;
    Getter Get;
    TKoColorControlProperty Control;
  } controls[] = {
      {"brightness", &TKoCamera::SetBrightness, &TKoCamera::GetBrightness, koccpBrightness},
      {"contrast", &TKoCamera::SetContrast, &TKoCamera::GetContrast, koccpContrast},
      {"saturation", &TKoCamera::SetSaturation, &TKoCamera::GetSaturation, koccpSaturation},
      {"hue", &TKoCamera::SetHue, &TKoCamera::GetHue, koccpHue},
      {"sharpness", &TKoCamera::SetSharpness, &TKoCamera::GetSharpness, koccpSharpness},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.Name);
    (rig.Camera.get()->*c.Set)(10 + c.Control);
    EXPECT_EQ(web->Controls[c.Control], 10 + c.Control);
    web->Controls[c.Control] = 70 + c.Control;  // the device's own value wins
    EXPECT_EQ((rig.Camera.get()->*c.Get)(), 70 + c.Control);
  }
  rig.Camera->SetColorControlProperty(koccpHue, 5);
  EXPECT_EQ(web->Controls[koccpHue], 5);
  EXPECT_TRUE(reports.empty());

  // The resolution is the camera's only once the device reports it.
  rig.Camera->SetVideoResolution(ko640_480);
  EXPECT_EQ(rig.Camera->VideoResolution(), ko640_480);
  web->RefuseResolution = true;
  rig.Camera->SetVideoResolution(ko320_240);
  EXPECT_EQ(rig.Camera->VideoResolution(), ko640_480);
  EXPECT_TRUE(reports.empty());

  // Focus distance goes to the device and still reports a failure; focus
  // type, flip and quality have no web-camera road; the video mode and the
  // bit rate are silently nothing.
  rig.Camera->SetFocusDistance(9);
  EXPECT_EQ(web->FocusDistance, 9);
  web->FocusDistance = 12;
  EXPECT_EQ(rig.Camera->GetFocusDistance(), 12);
  EXPECT_EQ(reports, std::vector<Integer>{1});
  rig.Camera->SetFocusType(kocfFocusFar);
  EXPECT_FALSE(rig.Camera->SetFlipHorizontally(true));
  EXPECT_EQ(rig.Camera->Flip(), 0);
  EXPECT_EQ(reports, (std::vector<Integer>{1, 1, 1}));
  const TKoVideoMode mode = rig.Camera->VideoMode();
  rig.Camera->SetVideoMode(mode == vmOutdoor ? vm50HZ : vmOutdoor);
  EXPECT_EQ(rig.Camera->VideoMode(), mode);
  rig.Camera->SetBitrate(5000);
  EXPECT_EQ(rig.Camera->GetBitrate(), 0);
  EXPECT_EQ(reports.size(), 3u);

  // Ranges only for what the device lists; its control mode is not used.
  TWebCamDouble::PropertyMask = 1 << kowcpBrightness;
  web->Range[0] = -64;
  web->Range[1] = 64;
  web->Range[2] = 2;
  web->Range[3] = 8;
  Integer lo = -1, hi = -1, def = -1, step = -1;
  EXPECT_TRUE(rig.Camera->GetColorControlPropertyRange(koccpBrightness, lo, hi, def, step));
  EXPECT_EQ(std::vector<Integer>({lo, hi, def, step}), std::vector<Integer>({-64, 64, 8, 2}));
  EXPECT_FALSE(rig.Camera->GetColorControlPropertyRange(koccpHue, lo, hi, def, step));
  EXPECT_EQ(std::vector<Integer>({lo, hi, def, step}), std::vector<Integer>({0, 0, 0, 1}));
  EXPECT_TRUE(rig.Camera->ResetColorControlProperty(koccpBrightness));
  EXPECT_EQ(web->Controls[koccpBrightness], 8);
  EXPECT_FALSE(rig.Camera->ResetColorControlProperty(koccpContrast));
  EXPECT_TRUE(rig.Camera->ResetImageSetting());
  EXPECT_EQ(web->Resets, 1);
  TWebCamDouble::PropertyMask = 0;

  // Moves: the device moves, the move timer repeats what is held.
  bool ticking = false;
  rig.Camera->SetMoveTickSource({[&](bool On) { ticking = On; }, [&] { return ticking; }});
  EXPECT_TRUE(rig.Camera->Move(kodHome));
  EXPECT_FALSE(ticking);  // home is no held direction
  EXPECT_TRUE(rig.Camera->Move(kodUpLeft));
  EXPECT_TRUE(ticking);
  EXPECT_TRUE(rig.Camera->MoveFlags(kodLeft).Held);
  EXPECT_FALSE(rig.Camera->MoveFlags(kodLeft).Executing);  // no command runs for a web camera
  rig.Camera->DoTimerMove(nullptr);
  EXPECT_FALSE(rig.Camera->MoveUpStop());  // a web camera's stop reports nothing
  EXPECT_TRUE(ticking);                    // left stays held
  rig.Camera->DoTimerMove(nullptr);
  EXPECT_FALSE(rig.Camera->MoveLeftStop());
  EXPECT_FALSE(ticking);
  rig.Camera->DoTimerMove(nullptr);
  EXPECT_EQ(web->Moved, (std::vector<TKoCamMovementEx>{kodHome, kodUpLeft, kodUpLeft, kodLeft}));
  // A device that cannot move: no move, no timer.
  web->Moves = false;
  EXPECT_FALSE(rig.Camera->Move(kodRight));
  EXPECT_FALSE(ticking);
  // CanMove: a playing device with a pan or tilt control that says it can.
  TWebCamDouble::PropertyMask = 1 << kowcpPan;
  web->Moves = true;
  EXPECT_FALSE(rig.Camera->CanMove(kodLeft));
  rig.Camera->PlayVideoStream();
  EXPECT_TRUE(rig.Camera->CanMove(kodLeft));
  web->Moves = false;
  EXPECT_FALSE(rig.Camera->CanMove(kodLeft));
  web->Moves = true;
  TWebCamDouble::PropertyMask = 0;
  EXPECT_FALSE(rig.Camera->CanMove(kodLeft));
  rig.Camera->SetMoveTickSource({});
  rig.Camera->OnSetProperty = nullptr;
}

// What PlayVideoStream starts for each device type, by what is registered.
// Ended: the start ends at once with 1, saying what it needs.
enum class TRoad { Cleared, Ended, OwnReader, EngineThread, RtspHandshake, GStreamer };

struct TStartCase {
  const char* What;
  TKoDeviceType Type;
  bool Rtsp;  // an rtsp:// URL, else the fake camera's MJPEG
  bool UseFF, RegFF, UseGS, RegGS, Cycle;
  TRoad Road;
};

TEST_F(CameraDeviceThreads, StartTableTakesTheRoadOfWhatIsThere) {
  const TStartCase cases[] = {
      {"RTSP, FFmpeg", kodtRTSP, true, true, true, false, false, false, TRoad::EngineThread},
      {"RTSP, FFmpeg before GStreamer", kodtRTSP, true, true, true, true, true, false, TRoad::EngineThread},
      {"RTSP, GStreamer", kodtRTSP, true, false, false, true, true, false, TRoad::GStreamer},
      {"RTSP, engines wanted, none there", kodtRTSP, true, true, false, true, false, false, TRoad::Ended},
      {"RTSP, engines there, none wanted", kodtRTSP, true, false, true, false, true, false, TRoad::Ended},
      {"HTTP, FFmpeg", kodtHTTP, false, true, true, false, false, false, TRoad::EngineThread},
      {"HTTP, cycling images", kodtHTTP, false, true, true, true, true, true, TRoad::OwnReader},
      {"HTTP, GStreamer", kodtHTTP, false, false, false, true, true, false, TRoad::GStreamer},
      {"HTTP, engines wanted, none there", kodtHTTP, false, true, false, true, false, false,
       TRoad::OwnReader},
      {"IP camera, rtsp URL, nothing there", kodtIPCamera, true, false, false, false, false, false,
       TRoad::RtspHandshake},
      {"IP camera, FFmpeg", kodtIPCamera, false, true, true, false, false, false, TRoad::EngineThread},
      // The desktop and user-data producers play: fmxZkoDesktop_test.cpp.
      {"web camera, none registered", kodtWebCamera, false, false, false, false, false, false,
       TRoad::Cleared},
      {"file, no player registered", kodtFile, false, false, false, false, false, false, TRoad::Cleared},
  };
  // The package registers its own file player when it starts: "no player"
  // must not depend on an earlier test having taken it off.
  KoxRegisterPlayerCreator(nullptr);
  FakeIpCamera fake;
  const FakeIpCamera::Route r = StreamRoute({JpegText(1)});
  fake.SetRoute("/video.mjpg", r);
  fake.SetRoute("/img/a.jpg", r);
  const std::vector<std::string> list = {"a.jpg"};
  for (const TStartCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.RegFF) KoxRegisterFFmpegCreator([](TObject* Owner, bool) { return new TIdleFFmpegDouble(Owner); });
    if (c.RegGS)
      KoxRegisterGstreamerCreator([](bool Suspended, TObject*) { return new TGstreamerDouble(Suspended); });
    TIdleFFmpegDouble::Plays = 0;
    TGstreamerDouble::Plays = TGstreamerDouble::Stops = 0;
    TCamViewDouble caseView;
    TCameraRig caseRig;
    caseRig.Add(&caseView);
    int videoStarts = 0;
    caseRig.Camera->OnVideoStart = [&](TObject*) { ++videoStarts; };
    TKoCamera* cam = caseRig.Camera.get();
    cam->FFMpegProperty()->SetUseFFMpeg(c.UseFF);
    cam->GStreamerProperty()->SetUseGStreamer(c.UseGS);
    cam->SetCycleVideoImages(c.Cycle);
    cam->SetVideoImagesURLs(&list);
    cam->SetURL(c.Rtsp ? "rtsp://127.0.0.1:" + std::to_string(fake.Port()) + "/live"
                       : fake.Url(c.Cycle ? "/img/" : "/video.mjpg"));
    cam->SetDeviceType(c.Type);
    EXPECT_EQ(TGstreamerDouble::Live.load(),
              c.UseGS && c.RegGS && (c.Type == kodtRTSP || c.Type == kodtHTTP));
    cam->PlayVideoStream();
    switch (c.Road) {
      case TRoad::Cleared:
        EXPECT_EQ(caseView.Notices.Count("clear"), 1);
        EXPECT_EQ(caseView.Notices.Count("begin"), 0);
        EXPECT_EQ(videoStarts, 0);
        EXPECT_FALSE(cam->IsVideoPlaying());
        EXPECT_EQ(TGstreamerDouble::Plays.load(), 0);
        break;
      case TRoad::Ended:
        EXPECT_EQ(caseView.Notices.Count("clear"), 1);
        EXPECT_EQ(caseView.Notices.Count("begin"), 0);
        EXPECT_EQ(caseView.Notices.Count("done:1"), 1);
        EXPECT_NE(cam->LastError().find(": an RTSP stream plays through FFmpeg or GStreamer: "),
                  std::string::npos);
        EXPECT_FALSE(cam->IsVideoPlaying());
        EXPECT_EQ(TGstreamerDouble::Plays.load(), 0);
        break;
      case TRoad::OwnReader:
        ASSERT_NE(cam->HTTPThread(), nullptr);
        EXPECT_EQ(cam->HTTPThread()->Engine(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return caseView.Frames >= 1; }));
        break;
      case TRoad::EngineThread: {
        TKoCamThreadWithFFMPEG* t = c.Rtsp ? static_cast<TKoCamThreadWithFFMPEG*>(cam->RTSPThread())
                                           : static_cast<TKoCamThreadWithFFMPEG*>(cam->HTTPThread());
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->Engine(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return TIdleFFmpegDouble::Plays.load() == 1; }));
        EXPECT_EQ(TGstreamerDouble::Plays.load(), 0);
        break;
      }
      case TRoad::RtspHandshake:
        ASSERT_NE(cam->RTSPThread(), nullptr);
        EXPECT_EQ(cam->RTSPThread()->Engine(), nullptr);
        break;
      case TRoad::GStreamer:
        EXPECT_EQ(TGstreamerDouble::Plays.load(), 1);
        EXPECT_FALSE(cam->IsStreamPlaying());
        EXPECT_TRUE(cam->IsVideoPlaying());
        break;
    }
    // Every road that starts tells it once, GStreamer's too.
    if (c.Road != TRoad::Cleared) EXPECT_EQ(videoStarts, 1);
    cam->Abort();
    cam->WaitForVideo();
    EXPECT_FALSE(cam->IsVideoPlaying());
    if (c.Road == TRoad::GStreamer) {
      EXPECT_EQ(TGstreamerDouble::Stops.load(), 1);
    }
    cam->SetDeviceType(kodtIPCamera);
    EXPECT_EQ(TGstreamerDouble::Live.load(), 0);
    KoxRegisterFFmpegCreator(nullptr);
    KoxRegisterGstreamerCreator(nullptr);
  }
}

}  // namespace
}  // namespace kelvora
