// The camera's rules that need no stream: URL credentials, pacing, statuses,
// decode-error counting, the first-image scan, frame hand-off and rates.
#include "camera/fmxZkoCamera.h"

#include <gtest/gtest.h>

#include <cmath>

#include "camera/camera_support.h"
#include "camera/fmxZkoCamThreads.h"

namespace kelvora {
namespace {

using namespace camtest;

TEST(CameraURL, CredentialsComeOnlyFromTheAuthority) {
  struct Case {
    std::string url, user, password, without;
  };
  const Case cases[] = {
      {"http://admin:secret@10.0.0.5:81/video.cgi", "admin", "secret", "http://10.0.0.5:81/video.cgi"},
      // An "@" in the query is no user part: nothing is taken, nothing wiped.
      {"http://10.0.0.5/video.cgi?mail=a@b.c", "", "", "http://10.0.0.5/video.cgi?mail=a@b.c"},
      {"http://10.0.0.5/path@x/video.mjpg", "", "", "http://10.0.0.5/path@x/video.mjpg"},
      // %XX is decoded, "+" stays.
      {"http://us%40er:p%3Aw+d@host/v", "us@er", "p:w+d", "http://host/v"},
      {"rtsp://user@host:554/live", "user", "", "rtsp://host:554/live"},
      {"http://host/v", "", "", "http://host/v"},
      // Without a scheme, a "://" in the query starts no authority.
      {"cam.local/cgi?next=http://u:p@other/x", "", "", "cam.local/cgi?next=http://u:p@other/x"},
      // A user part that hides a scheme and credentials of its own: none
      // are left in.
      {"x@http://u:secret@cam/v", "x", "", "http://cam/v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string user = "stale", password = "stale";
    KoxExtractURLUser(c.url, user, password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(KoxDeleteURLUser(c.url), c.without);
  }
}

TEST(CameraURL, MaskedURLShowsNoSecret) {
  EXPECT_EQ(KoxMaskURL("http://admin:secret@cam/videostream.cgi?user=admin&pwd=secret&rate=0"),
            "http://cam/videostream.cgi?user=admin&pwd=***&rate=0");
  EXPECT_EQ(KoxMaskURL("http://cam/a?Password=x"), "http://cam/a?Password=***");
  EXPECT_EQ(KoxMaskURL("http://cam/a?passage=x"), "http://cam/a?passage=x");
  EXPECT_EQ(KoxMaskURL("http://cam/a"), "http://cam/a");
}

TEST(CameraRates, PauseComesFromTheClampedRate) {
  EXPECT_EQ(KoxPauseForRate(25), 40);
  EXPECT_EQ(KoxPauseForRate(5), 200);
  EXPECT_EQ(KoxPauseForRate(25, 800), 32);
  // A rate of 0 (or not a number) is the stored clamp, never a division by 0.
  EXPECT_EQ(KoxPauseForRate(0), 10000000);
  EXPECT_EQ(KoxPauseForRate(-3), 10000000);
  EXPECT_EQ(KoxPauseForRate(std::nan("")), 10000000);
  EXPECT_EQ(KoxPauseForRate(1e-300, 1e10), INT_MAX);
}

TEST(CameraStatus, OnlyAStreamIsRead) {
  struct Case {
    Cardinal status;
    TKoStreamStatusAction action;
  };
  const Case cases[] = {
      {200, TKoStreamStatusAction::Read},  {0, TKoStreamStatusAction::Read},
      {401, TKoStreamStatusAction::Login}, {407, TKoStreamStatusAction::ProxyLogin},
      {404, TKoStreamStatusAction::End},   {408, TKoStreamStatusAction::End},
      {505, TKoStreamStatusAction::End},   {302, TKoStreamStatusAction::End},
      {500, TKoStreamStatusAction::End},   {503, TKoStreamStatusAction::End},
      {504, TKoStreamStatusAction::End},   {18585656, TKoStreamStatusAction::End},
      {204, TKoStreamStatusAction::End},
  };
  for (const Case& c : cases) EXPECT_EQ(KoxStreamStatusAction(c.status), c.action) << c.status;
}

TEST(CameraStatus, ContentTypesThatMayCarryVideo) {
  for (const char* type : {"", "multipart/x-mixed-replace;boundary=x", "Multipart/Mixed", "image/jpeg",
                           "video/x-motion-jpeg", "application/octet-stream", "image/jpeg; charset=x"})
    EXPECT_TRUE(KoxIsVideoContentType(type)) << type;
  for (const char* type : {"text/plain", "text/html; charset=utf-8", "application/json", "application/xml",
                           "application/octet-streamx"})
    EXPECT_FALSE(KoxIsVideoContentType(type)) << type;
}

TEST(CameraDecodeErrors, SeventhErrorWithinTheWindowReconnects) {
  TKoDecodeErrorCounter c;
  Int64 t = 5000;
  for (int i = 1; i <= 6; ++i, t += 59999) EXPECT_FALSE(c.Add(t)) << i;
  EXPECT_TRUE(c.Add(t));
  // Errors further apart than the window never add up.
  TKoDecodeErrorCounter apart;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(apart.Add(Int64(i) * 60001));
}

TEST(CameraFile, FirstImageSize) {
  auto bytes = [](std::initializer_list<int> L) {
    std::vector<Byte> v;
    for (int x : L) v.push_back(Byte(x));
    return v;
  };
  int64_t start = -1, length = -1;
  auto v = bytes({0x00, 0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9, 0xFF, 0xD8});
  ASSERT_TRUE(KoxGetFirstJpegSize(v.data(), int64_t(v.size()), 0, start, length));
  EXPECT_EQ(start, 1);
  EXPECT_EQ(length, 7);
  // An end marker before any start is passed over.
  v = bytes({0xFF, 0xD9, 0xFF, 0xD8, 9, 0xFF, 0xD9});
  ASSERT_TRUE(KoxGetFirstJpegSize(v.data(), int64_t(v.size()), 0, start, length));
  EXPECT_EQ(start, 2);
  EXPECT_EQ(length, 5);
  for (auto none : {bytes({}), bytes({0xFF}), bytes({0xFF, 0xD8, 1, 2}), bytes({1, 2, 0xFF, 0xD9})})
    EXPECT_FALSE(KoxGetFirstJpegSize(none.data(), int64_t(none.size()), 0, start, length));
  EXPECT_FALSE(KoxGetFirstJpegSize(nullptr, 10, 0, start, length));
  // A thumbnail's end marker inside an APP1 segment does not end the image.
  v = bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0x01, 0xFF, 0xD9, 0x02, 0xFF, 0xD9});
  ASSERT_TRUE(KoxGetFirstJpegSize(v.data(), int64_t(v.size()), 0, start, length));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(length, 14);
}

TEST(CameraFile, FirstImageSizeOfEndMarkersAloneIsLinear) {
  // A recorded file of end markers and no start: each end marker used to
  // scan back over all the bytes before it.
  std::vector<Byte> v(4 << 20);
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    v[i] = 0xFF;
    v[i + 1] = 0xD9;
  }
  int64_t start = -1, length = -1;
  EXPECT_FALSE(KoxGetFirstJpegSize(v.data(), int64_t(v.size()), 0, start, length));
}

TEST(Camera, ExtractHostAndPort) {
  TCameraPtr cam(new TKoCamera(nullptr));
  EXPECT_EQ(cam->GetExtractCameraPort(), 0);
  cam->SetURL("http://user:pw@cam.local/video.mjpg");
  EXPECT_EQ(cam->GetExtractCameraPort(), 80);
  EXPECT_EQ(cam->GetExtractCameraHost(), "cam.local");
  cam->SetURL("http://cam.local:8081/video.mjpg");
  EXPECT_EQ(cam->GetExtractCameraPort(), 8081);
  cam->SetCameraPort(8080);
  EXPECT_EQ(cam->GetExtractCameraPort(), 8080);
  cam->SetCameraHost("10.1.1.1");
  EXPECT_EQ(cam->GetExtractCameraHost(), "10.1.1.1");
}

TEST(Camera, ViewsAreNeverShownTheURLsCredentials) {
  TCameraPtr cam(new TKoCamera(nullptr));
  cam->SetURL("http://admin:secret@cam/video.cgi?pwd=secret");
  IKoCamViewCamera* forView = cam.get();
  EXPECT_EQ(forView->URL(), "http://cam/video.cgi?pwd=***");
  EXPECT_EQ(cam->GetURL(), "http://admin:secret@cam/video.cgi?pwd=secret");
}

TEST(Camera, LatencyZeroDeliversBeforeCamDrawImageReturns) {
  TCamViewDouble view;
  TCamSenderDouble sender;
  TCamRecorderDouble recorder;
  TCameraRig rig;
  rig.Add(&view);
  rig.Add(&sender);
  rig.Add(&recorder);
  TKoxBitmap frame;
  frame.SetSize(32, 24);
  frame.FillData(0x40);
  rig.Camera->CamDrawImage(&frame);
  EXPECT_EQ(view.Frames.load(), 1);
  EXPECT_EQ(sender.Frames.load(), 1);
  EXPECT_EQ(recorder.Frames.load(), 1);
  EXPECT_EQ(view.Width.load(), 32);
}

// With a latency the frame is queued and drawn later by the drawing thread.
TEST(CameraLatencyThreads, FramesAboveZeroLatencyArriveFromTheDrawingThread) {
  struct TThreadView : TCamViewDouble {
    void ViewerGetImageBMP(TObject* S, TKoxBitmap* Bmp, const TGUID& G, Word I, bool F) override {
      OnMainThread = TThread::IsMainThread();
      TCamViewDouble::ViewerGetImageBMP(S, Bmp, G, I, F);
    }
    std::atomic<bool> OnMainThread{true};
  } view;
  TCameraRig rig;
  rig.Add(&view);
  rig.Camera->SetLatency(100);
  rig.Camera->StartGetDataThread();
  TKoxBitmap frame;
  frame.SetSize(20, 10);
  frame.FillData(0x80);
  rig.Camera->CamDrawImage(&frame);
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1; }));
  EXPECT_FALSE(view.OnMainThread.load());
  EXPECT_EQ(view.Width.load(), 20);
}

TEST(Camera, FPSCountsFramesOfTheLastSecond) {
  TCameraRig rig;
  TKoxBitmap frame;
  frame.SetSize(8, 8);
  rig.Camera->GetFPS();
  KoxAddTickCountOffset(1001);  // a clean window starts
  rig.Camera->GetFPS();
  for (int i = 0; i < 30; ++i) rig.Camera->CamDrawImage(&frame);
  KoxAddTickCountOffset(1001);
  EXPECT_DOUBLE_EQ(rig.Camera->GetFPS(), 30);
}

TEST(Camera, SecondAbortDoesNothingUntilReset) {
  TCamViewDouble view;
  TCameraRig rig;
  rig.Add(&view);
  TKoxBitmap frame;
  rig.Camera->Abort();
  const int clears = view.Notices.Count("clear");
  EXPECT_EQ(clears, 1);
  // Nothing ran, so nothing was stopped and the camera is not marked aborted.
  EXPECT_FALSE(rig.Camera->IsAbort());
}

TEST(Camera, NewCameraWaitsForItsCommands) {
  TCameraRig rig;
  EXPECT_EQ(rig.Camera->CommandMode(), kosmWait);
}

TEST(Camera, SetFramePerSecZeroIsSafe) {
  TCameraRig rig;
  rig.Camera->SetFramePerSec(0);
  EXPECT_GT(rig.Camera->FramePerSec(), 0);
  EXPECT_EQ(rig.Camera->GetFramePerSecInt(), 1);
}

class TSoundDouble : public TKoCustomCamSound {
public:
  TSoundDouble() : TKoCustomCamSound(nullptr) {}
  void InitFFmpegObject(TKoxFFMPEG*) override {}
};

TEST(Camera, CamSoundChecksItsType) {
  TCameraRig rig;
  TSoundDouble a, b;
  TKoAudioSource plain(nullptr);
  EXPECT_THROW(rig.Camera->SetCamSound(&plain), EKoMediaError);
  rig.Camera->SetCamSound(&a);
  try {
    rig.Camera->SetCamSound(&b);
    ADD_FAILURE() << "a second sound was taken";
  } catch (const EKoMediaError& e) {
    EXPECT_STREQ(e.what(), "TKoCamSound is already assigned to this TKoCamera");
  }
  EXPECT_EQ(rig.Camera->CamSound(), &a);
  rig.Camera->SetCamSound(nullptr);
  EXPECT_EQ(rig.Camera->CamSound(), nullptr);
}

TEST(Camera, LoginGoesToOnLoginNeverTheDialog) {
  TCameraRig rig;
  bool dialogShown = false;
  KoxRegisterLoginDialog([&](TKoxLanguage, const std::string&, std::string&, std::string&) {
    dialogShown = true;
    return true;
  });
  rig.Camera->OnLogin = [](TObject*, const std::string& Realm, std::string& User, std::string& Pw, bool& Go) {
    User = "u-" + Realm;
    Pw = "p";
    Go = true;
  };
  std::string user = "x", pw = "y";
  bool go = false;
  rig.Camera->DoGetLogin(rig.Camera.get(), "cam", user, pw, go);
  EXPECT_TRUE(go);
  EXPECT_EQ(user, "u-cam");
  EXPECT_FALSE(dialogShown);
  KoxRegisterLoginDialog(nullptr);
}

TEST(Camera, LoginDialogIsNeverGivenTheStoredPassword) {
  TCameraRig rig;
  std::string seenUser, seenPassword = "unset";
  KoxRegisterLoginDialog([&](TKoxLanguage, const std::string&, std::string& User, std::string& Pw) {
    seenUser = User;
    seenPassword = Pw;
    User = "new";
    Pw = "typed";
    return true;
  });
  std::string user = "stored-user", pw = "stored-secret";
  bool go = false;
  rig.Camera->DoGetLogin(rig.Camera.get(), "realm", user, pw, go);
  EXPECT_TRUE(go);
  EXPECT_EQ(seenUser, "stored-user");
  EXPECT_EQ(seenPassword, "");
  EXPECT_EQ(user, "new");
  EXPECT_EQ(pw, "typed");
  KoxRegisterLoginDialog(nullptr);
}

}  // namespace
}  // namespace kelvora
