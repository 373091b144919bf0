// The Panasonic protocol against the Panasonic personality of the fake
// camera on 127.0.0.1: request URLs, moves, brightness and focus codes, the
// title and the restart.
#include <gtest/gtest.h>

#include <string>

#include "camera/camera_personalities.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera/ipcam_values_double.h"

namespace kelvora {
namespace {

using test::CamValues;
using test::FakeIpCamera;
using test::PanasonicPersonality;

CamValues::TFields PanasonicCam(Word Port) {
  CamValues::TFields f;
  f.CameraPort = Port;
  f.IPCameraTypes = {koctPanasonic};
  return f;
}

TEST(PanasonicAPI, RequestUrls) {
  CamValues cam(PanasonicCam(80));
  cam.Edit([](CamValues::TFields& f) {
    f.UserName = "admin";
    f.UserPassword = "secret";
  });
  EXPECT_EQ(TKoPanasonicAPI::GetCGI(&cam, "nphRestart", "PAGE=Restart&Restart=OK"),
            "http://admin:secret@127.0.0.1/nphRestart?PAGE=Restart&Restart=OK");
  // Brightness 2 for an administrator: code 6, "&Save=OK" last.
  EXPECT_EQ(TKoPanasonicAPI::SetPropURL(&cam, kocp_Brightness, "2"),
            "http://admin:secret@127.0.0.1/Set?Func=Bright&Kind=1&Data=6&Save=OK");
  cam.Edit([](CamValues::TFields& f) {
    f.UserName.clear();
    f.UserAccess = uaOperator;
    f.VideoResolution = ko1280_720;
    f.Quality = qtFavorClarity;
  });
  EXPECT_EQ(TKoPanasonicAPI::GetMJpegURL(&cam),
            "http://127.0.0.1/nphMotionJpeg?Resolution=640x480&Quality=Clarity");
  EXPECT_EQ(TKoPanasonicAPI::SetPropURL(&cam, kocp_FocusType, "2"),
            "http://127.0.0.1/Set?Func=Focus&Kind=0&FocusMode=6");
  // Values without a code give no request at all.
  for (const char* v : {"3", "-4", "x", ""})
    EXPECT_EQ(TKoPanasonicAPI::SetPropURL(&cam, kocp_Brightness, v), "") << v;
  EXPECT_EQ(TKoPanasonicAPI::SetPropURL(&cam, kocp_FocusDist, "3"), "");
  EXPECT_EQ(TKoPanasonicAPI::SetPropURL(&cam, kocp_Contrast, "1"), "");
  cam.Edit([](CamValues::TFields& f) {
    f.VideoResolution = koDefault;
    f.RTSPPort = 8554;
    f.UserName = "a b";
    f.UserPassword = "c@d";
  });
  EXPECT_EQ(TKoPanasonicAPI::GetMJpegURL(&cam), "http://a%20b:c%40d@127.0.0.1/nphMotionJpeg?Quality=Clarity");
  EXPECT_EQ(TKoPanasonicAPI::GetH264URL(&cam), "rtsp://a%20b:c%40d@127.0.0.1:8554/ONVIF/MediaInput");
}

TEST(PanasonicAPI, MovesTakeTwoRequestsForADiagonal) {
  CamValues cam(PanasonicCam(80));
  cam.Edit([](CamValues::TFields& f) { f.VideoResolution = ko1280_720; });
  std::string url1, url2;
  TKoPanasonicAPI::GetMoveURLs(&cam, kodDownRight, url1, url2);
  EXPECT_EQ(
      url1,
      "http://127.0.0.1/nphControlCamera?Direction=PanRight&Resolution=&Quality=Standard&RPeriod=0&Size=STD"
      "&PresetOperation=Move");
  EXPECT_NE(url2.find("Direction=TiltDown&"), std::string::npos);
  TKoPanasonicAPI::GetMoveURLs(&cam, kodLeft, url1, url2);
  EXPECT_NE(url1.find("Direction=PanLeft&"), std::string::npos);
  EXPECT_EQ(url2, "");
}

// What the camera reports as brightness must be writable again as read.
TEST(PanasonicAPI, BrightnessReadsAsTheValueItWrites) {
  FakeIpCamera fake;
  PanasonicPersonality pana(fake);
  CamValues cam(PanasonicCam(fake.Port()));
  for (Integer value : {0, 1, 2}) {
    ASSERT_FALSE(
        KoCamReadReply(cam, TKoPanasonicAPI::SetPropURL(&cam, kocp_Brightness, std::to_string(value)))
            .empty());
    cam.Edit([](CamValues::TFields& f) { f.Brightness = 99; });
    bool aborted = true;
    ASSERT_TRUE(TKoPanasonicAPI::GetImageSettings(&cam, aborted));
    EXPECT_FALSE(aborted);
    EXPECT_EQ(cam.Brightness(), value);
    EXPECT_EQ(TKoPanasonicAPI::SetPropURL(&cam, kocp_Brightness, std::to_string(cam.Brightness())),
              TKoPanasonicAPI::SetPropURL(&cam, kocp_Brightness, std::to_string(value)));
  }
  EXPECT_EQ(pana.Get("Bright"), "6");
  EXPECT_FALSE(cam.AreCommandsLocked());
  // A code the camera has no value for, and a reply without "Data:", change
  // nothing.
  pana.Set("Bright", "9");
  bool aborted;
  EXPECT_FALSE(TKoPanasonicAPI::GetImageSettings(&cam, aborted));
  EXPECT_EQ(cam.Brightness(), 2);
  fake.SetHandler(nullptr);
  EXPECT_FALSE(TKoPanasonicAPI::GetImageSettings(&cam, aborted));
}

TEST(PanasonicAPI, TitleArrivesAsOneValueAndRestartReportsTheOutcome) {
  FakeIpCamera fake;
  CamValues cam(PanasonicCam(fake.Port()));
  std::string res = "x";
  EXPECT_FALSE(TKoPanasonicAPI::CallMethod(&cam, kocm_dmRebootDevice, "", res));  // nobody answers it
  EXPECT_EQ(res, "");
  PanasonicPersonality pana(fake);
  ASSERT_FALSE(KoCamReadReply(cam, TKoPanasonicAPI::SetPropURL(&cam, kocp_dmAlias, "a&b=c#d")).empty());
  EXPECT_EQ(pana.Get("Title"), "a&b=c#d");
  EXPECT_EQ(pana.LogOf("nphManipulateCamera").at(0).Query.size(), 2u);
  EXPECT_TRUE(TKoPanasonicAPI::CallMethod(&cam, kocm_dmRebootDevice, "", res));
  EXPECT_EQ(pana.LogOf("nphRestart").size(), 1u);
  EXPECT_FALSE(TKoPanasonicAPI::CallMethod(&cam, kocm_dmLog, "", res));
}

TEST(PanasonicAPI, RangesAndCapabilities) {
  CamValues cam(PanasonicCam(80));
  Integer mn = 9, mx = 9, def = 9, step = 9;
  EXPECT_TRUE(TKoPanasonicAPI::GetColorControlPropertyRange(&cam, koccpBrightness, mn, mx, def, step));
  EXPECT_EQ((std::vector<Integer>{mn, mx, def, step}), (std::vector<Integer>{-4, 4, 0, 1}));
  EXPECT_FALSE(TKoPanasonicAPI::GetColorControlPropertyRange(&cam, koccpContrast, mn, mx, def, step));
  EXPECT_EQ((std::vector<Integer>{mn, mx, def, step}), (std::vector<Integer>{0, 0, 0, 1}));
  const TKoIPCamProtocol* saved = KoIPCamProtocol(kocatPanasonic);
  KoRegisterIPCamProtocol(kocatPanasonic, TKoPanasonicAPI::Protocol());
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpNone),
            (TKoCamMethods{kocm_Move, kocm_VideoStream, kocm_SnapShot}));
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpParameters), (TKoCamMethods{kocm_dmRebootDevice}));
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableProperties(&cam, kocpImageSettings),
            (TKoCamProperties{kocp_VideoResolution, kocp_Brightness, kocp_FocusType, kocp_FocusDist}));
  EXPECT_NE(TKoIPCameraAPI::GetGetFunc(&cam, kocpImageSettings), nullptr);
  EXPECT_EQ(TKoIPCameraAPI::GetGetFunc(&cam, kocpNetwork), nullptr);
  KoRegisterIPCamProtocol(kocatPanasonic, saved);
}

}  // namespace
}  // namespace kelvora
