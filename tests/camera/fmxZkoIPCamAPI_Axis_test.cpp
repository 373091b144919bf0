// The Axis protocol against the Axis personality of the fake camera on
// 127.0.0.1: URLs, the parameter list and its parsers, brightness and the
// user groups.
#include <gtest/gtest.h>

#include <string>

#include "camera/camera_personalities.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera/ipcam_values_double.h"

namespace kelvora {
namespace {

using test::AxisPersonality;
using test::CamValues;
using test::FakeIpCamera;

CamValues::TFields AxisCam(Word Port) {
  CamValues::TFields f;
  f.CameraPort = Port;
  f.IPCameraTypes = {koctAxis};
  f.AxisParamScriptName = "param";
  return f;
}

TEST(AxisAPI, StreamAndMoveUrls) {
  CamValues cam(AxisCam(80));
  cam.Edit([](CamValues::TFields& f) {
    f.Quality = qtFavorClarity;
    f.FramePerSecInt = 15;
  });
  EXPECT_EQ(TKoAxisAPI::GetMJpegURL(&cam), "http://127.0.0.1/axis-cgi/mjpg/video.cgi?compression=30&fps=15");
  cam.Edit([](CamValues::TFields& f) {
    f.VideoResolution = ko640_480;
    f.Quality = qtFavorMotion;
  });
  EXPECT_EQ(TKoAxisAPI::GetMJpegURL(&cam),
            "http://127.0.0.1/axis-cgi/mjpg/video.cgi?resolution=640x480&compression=100&fps=15");
  EXPECT_EQ(TKoAxisAPI::GetMoveURL(&cam, kodHPatrol), "http://127.0.0.1/axis-cgi/com/ptz.cgi?rpan=360");
  EXPECT_EQ(TKoAxisAPI::GetStopURL(&cam, kodHPatrol), "http://127.0.0.1/axis-cgi/com/ptz.cgi?rpan=0");
  EXPECT_EQ(TKoAxisAPI::GetMoveURL(&cam, kodVPatrol), "http://127.0.0.1/axis-cgi/com/ptz.cgi?rtilt=360");
  EXPECT_EQ(TKoAxisAPI::GetMoveURL(&cam, kodUpLeft), "http://127.0.0.1/axis-cgi/com/ptz.cgi?move=upleft");
  EXPECT_EQ(TKoAxisAPI::GetStopURL(&cam, kodUpLeft), "http://127.0.0.1/axis-cgi/com/ptz.cgi?move=stop");
  cam.Edit([](CamValues::TFields& f) {
    f.UserName = "root";
    f.UserPassword = "a b:c";
    f.RTSPPort = 8554;
  });
  // The H.264 user part is encoded like every other.
  EXPECT_EQ(TKoAxisAPI::GetH264URL(&cam), "rtsp://root:a%20b%3Ac@127.0.0.1:8554/onvif-media/media.amp");
  EXPECT_EQ(TKoAxisAPI::SetPropURL(&cam, kocp_Brightness, "12x"), "");
  EXPECT_EQ(TKoAxisAPI::SetPropURL(&cam, kocp_Contrast, "1"), "");
}

// Values of the list end at their line end, though a ";" comes later.
TEST(AxisAPI, ParameterListValuesEndAtTheLineEnd) {
  FakeIpCamera fake;
  AxisPersonality axis(fake);
  CamValues cam(AxisCam(fake.Port()));
  bool aborted = true;
  ASSERT_TRUE(TKoAxisAPI::GetCameraParameters(&cam, aborted));
  EXPECT_FALSE(aborted);
  EXPECT_EQ(cam.Parameters()->Alias(), "AXIS 214 PTZ Network Camera");
  EXPECT_EQ(cam.Parameters()->ID(), "00408C123456");
  EXPECT_EQ(cam.Parameters()->Version(), "4.49");
  EXPECT_FALSE(cam.AreCommandsLocked());
  // A reply without the word "properties" changes nothing.
  axis.OnlyViewParam = true;
  cam.Parameters()->SetID("kept");
  EXPECT_FALSE(TKoAxisAPI::GetCameraParameters(&cam, aborted));
  EXPECT_EQ(cam.Parameters()->ID(), "kept");
}

TEST(AxisAPI, AliasWriteCannotRewriteOtherParameters) {
  FakeIpCamera fake;
  AxisPersonality axis(fake);
  CamValues cam(AxisCam(fake.Port()));
  const std::string url = TKoAxisAPI::SetPropURL(&cam, kocp_dmAlias, "a&System.SerialNumber=c#d");
  EXPECT_FALSE(KoCamReadReply(cam, url).empty());
  EXPECT_EQ(axis.Get("root.Brand.ProdFullName"), "a&System.SerialNumber=c#d");
  EXPECT_EQ(axis.Get("root.System.SerialNumber"), "00408C123456");
  bool aborted;
  ASSERT_TRUE(TKoAxisAPI::GetCameraParameters(&cam, aborted));
  EXPECT_EQ(cam.Parameters()->Alias(), "a&System.SerialNumber=c#d");
}

TEST(AxisAPI, BrightnessReadAndWrite) {
  FakeIpCamera fake;
  AxisPersonality axis(fake);
  CamValues cam(AxisCam(fake.Port()));
  (void)KoCamReadReply(cam, TKoAxisAPI::SetPropURL(&cam, kocp_Brightness, "7000"));
  EXPECT_EQ(axis.Get("brightness"), "7000");
  bool aborted;
  ASSERT_TRUE(TKoAxisAPI::GetImageSettings(&cam, aborted));
  EXPECT_EQ(cam.Brightness(), 7000);
  // A reply without "brightness" stores nothing (never 0).
  axis.Set("brightness", "");
  EXPECT_FALSE(TKoAxisAPI::GetImageSettings(&cam, aborted));
  EXPECT_EQ(cam.Brightness(), 7000);
}

TEST(AxisAPI, ListParsers) {
  CamValues cam(AxisCam(80));
  const std::string list =
      "root.Network.BootProto=dhcp\r\nroot.Network.IPAddress=10.0.0.9\r\nroot.Network.DefaultRouter=10.0.0."
      "1\r\n"
      "root.SMTP.MailServer1=mail.example\r\nroot.SMTP.MailServerPort1=587\r\nroot.SMTP.Enabled=yes\r\n"
      "root.SMTP.FromEmail=cam@example\r\nroot.SMTP.ToEmail=me@example\r\n"
      "root.SMTP.Authentication.A1.Enabled=yes\r\nroot.SMTP.Authentication.A1.UserName=mailer\r\n"
      "root.EventServers.FTP.F0.Address=ftp.example\r\nroot.EventServers.FTP.F0.Port=21\r\n"
      "root.EventServers.FTP.F0.Passive=no\r\nroot.EventServers.FTP.F0.Name=up\r\n"
      "root.Time.ServerDate=2026-12-15\r\nroot.Time.ServerTime=14:30:05\r\n"
      "root.Time.POSIXTimeZone=CET-1CEST,M3.5.0,M10.5.0/3\r\nroot.Time.NTP.Server=0.0.0.0\r\n"
      "root.StatusLED.Usage=on\r\n";
  TKoAxisAPI::ParseNetwork(&cam, list);
  TKoAxisAPI::ParseMailService(&cam, list);
  TKoAxisAPI::ParseFtpService(&cam, list);
  TKoAxisAPI::ParseDateTime(&cam, list);
  TKoAxisAPI::ParsePTZSettings(&cam, list);
  EXPECT_FALSE(cam.AreCommandsLocked());
  TKoCameraParameters* p = cam.Parameters();
  EXPECT_TRUE(p->Network()->DynamicIP());
  EXPECT_EQ(p->Network()->IPAddr(), "10.0.0.9");
  EXPECT_EQ(p->Network()->Gateway(), "10.0.0.1");
  EXPECT_EQ(p->Network()->SubnetMask(), "255.255.255.0");
  EXPECT_EQ(p->Network()->HttpPort(), "80");
  EXPECT_EQ(p->MailService()->SMTPPort(), "587");
  EXPECT_TRUE(p->MailService()->ReportInternetIPbyMail());
  EXPECT_TRUE(p->MailService()->Authentication()->NeedAuthentication());
  EXPECT_EQ(p->MailService()->Authentication()->SMTPUser(), "mailer");
  ASSERT_EQ(p->MailService()->Receivers()->Count(), 1);
  EXPECT_EQ(p->MailService()->Receivers()->Items(0)->Receiver(), "me@example");
  EXPECT_EQ(p->FtpService()->Mode(), ftpmPORT);
  EXPECT_TRUE(p->FtpService()->UploadImageEnabled());
  EXPECT_EQ(p->DateTimeParameter()->TimeZone(), -3600);
  EXPECT_FALSE(p->DateTimeParameter()->NTPEnabled());
  EXPECT_EQ(p->PTZSettings()->LedMode(), lmOn);
  EXPECT_TRUE(p->PTZSettings()->AutoLed());
  TKoAxisAPI::ParseNetwork(&cam, "root.Network.BootProto=static\r\n");
  EXPECT_FALSE(p->Network()->DynamicIP());
  // Malformed dates are absent, never a reason to raise.
  TKoAxisAPI::ParseDateTime(&cam, "root.Time.ServerDate=2026-02-30\r\nroot.Time.ServerTime=25:00:00\r\n");
  EXPECT_TRUE(p->DateTimeParameter()->NTPEnabled());
}

TEST(AxisAPI, PosixTimeZones) {
  const struct {
    const char* Text;
    bool Known;
    Integer Seconds;
  } cases[] = {{"CET-1CEST,M3.5.0,M10.5.0/3", true, -3600},
               {"EST5EDT", true, 18000},
               {"<+0530>-5:30", true, -19800},
               {"GMT0", true, 0},
               {"UTC", false, 0},
               {"", false, 0},
               {"1EST", false, 0}};
  for (const auto& c : cases) {
    Integer s = 0;
    EXPECT_EQ(TKoAxisAPI::PosixTimeZoneOffset(c.Text, s), c.Known) << c.Text;
    if (c.Known) {
      EXPECT_EQ(s, c.Seconds) << c.Text;
    }
  }
}

TEST(AxisAPI, UserGroups) {
  CamValues cam(AxisCam(80));
  ASSERT_TRUE(TKoAxisAPI::ParseUsers(
      &cam,
      "admin=\"root, joe\"\r\noperator=\"\"\r\nptz=\"\"\r\nviewer=\"joe,,ann \"\r\nanonymous=\"\"\r\n"));
  TKoCamUserCollection* users = cam.Users();
  ASSERT_EQ(users->Count(), 3);
  EXPECT_EQ(users->Items(1)->UserName(), "joe");
  EXPECT_EQ(users->Items(1)->Access(), uaAdmin);
  EXPECT_EQ(users->Items(2)->UserName(), "ann");
  EXPECT_EQ(users->Items(2)->Access(), uaVisitor);
  // An empty or foreign reply leaves the list as it was.
  EXPECT_FALSE(TKoAxisAPI::ParseUsers(&cam, ""));
  EXPECT_FALSE(TKoAxisAPI::ParseUsers(&cam, "<html>Unauthorized</html>"));
  EXPECT_EQ(users->Count(), 3);
  EXPECT_FALSE(cam.AreCommandsLocked());
}

TEST(AxisAPI, UserChangesNeverLoseAnAccount) {
  FakeIpCamera fake;
  AxisPersonality axis(fake);
  CamValues cam(AxisCam(fake.Port()));
  bool aborted;
  ASSERT_TRUE(TKoAxisAPI::GetUsers(&cam, aborted));
  TKoCamUserCollection* users = cam.Users();
  ASSERT_EQ(users->Count(), 1);
  TKoCamUser* root = users->Items(0);
  EXPECT_EQ(root->Access(), uaAdmin);

  // The password of an account as read is unknown: an access change keeps
  // it, a rename (which needs it) is refused unsent.
  root->SetAccess(uaOperator);
  EXPECT_TRUE(TKoAxisAPI::ModifyUser(&cam, 0));
  EXPECT_FALSE(axis.LogOf("axis-cgi/pwdgrp.cgi").back().Has("pwd"));
  EXPECT_EQ(axis.Accounts()["root"].Password, "pass");
  EXPECT_EQ(axis.Accounts()["root"].Groups, "viewer:operator:ptz");
  root->CommitOldValues();
  root->SetUserName("boss");
  const size_t sent = axis.Log().size();
  EXPECT_FALSE(TKoAxisAPI::ModifyUser(&cam, 0));
  EXPECT_EQ(axis.Log().size(), sent);

  // A rename whose add fails keeps the old account.
  root->SetPassword("new pass&x=y");
  axis.RefuseAdd("boss");
  EXPECT_FALSE(TKoAxisAPI::ModifyUser(&cam, 0));
  EXPECT_EQ(axis.Accounts().count("root"), 1u);
  axis.RefuseAdd("");
  EXPECT_TRUE(TKoAxisAPI::ModifyUser(&cam, 0));
  EXPECT_EQ(axis.Accounts().count("root"), 0u);
  EXPECT_EQ(axis.Accounts()["boss"].Password, "new pass&x=y");

  // Add reports the real outcome; without a password nothing is sent.
  TKoCamUser* ann = users->AddUser("ann", "", uaVisitor);
  EXPECT_FALSE(TKoAxisAPI::AddUser(&cam, 1));
  ann->SetPassword("pw");
  EXPECT_TRUE(TKoAxisAPI::AddUser(&cam, 1));
  EXPECT_FALSE(TKoAxisAPI::AddUser(&cam, 1));  // exists already
  EXPECT_EQ(axis.Accounts()["ann"].Groups, "viewer");
  EXPECT_TRUE(TKoAxisAPI::DeleteUser(&cam, 1));
  EXPECT_EQ(axis.Accounts().count("ann"), 0u);
  EXPECT_FALSE(TKoAxisAPI::DeleteUser(&cam, 1));
  EXPECT_FALSE(TKoAxisAPI::DeleteUser(&cam, 7));
}

TEST(AxisAPI, RangesAndCapabilities) {
  CamValues cam(AxisCam(80));
  Integer mn = 9, mx = 9, def = 9, step = 9;
  EXPECT_TRUE(TKoAxisAPI::GetColorControlPropertyRange(&cam, koccpBrightness, mn, mx, def, step));
  EXPECT_EQ((std::vector<Integer>{mn, mx, def, step}), (std::vector<Integer>{1, 9999, 5000, 1}));
  EXPECT_FALSE(TKoAxisAPI::GetColorControlPropertyRange(&cam, koccpHue, mn, mx, def, step));
  EXPECT_FALSE(TKoAxisAPI::GetAvailableProperties(kocpNetwork).Contains(kocp_netHttpPort));
  EXPECT_TRUE(TKoAxisAPI::GetAvailableProperties(kocpNetwork).Contains(kocp_netDNSServer));
  EXPECT_FALSE(TKoAxisAPI::GetAvailableProperties(kocpMailService).Contains(kocp_TLS));
  EXPECT_TRUE(TKoAxisAPI::GetAvailableProperties(kocpMailService).Contains(kocp_MailService));
  const TKoIPCamProtocol* saved = KoIPCamProtocol(kocatAxis);
  KoRegisterIPCamProtocol(kocatAxis, TKoAxisAPI::Protocol());
  EXPECT_TRUE(TKoIPCameraAPI::NeedsMoveTimer(&cam, kodLeft));
  std::string url1, url2;
  TKoIPCameraAPI::GetMoveURLs(&cam, kodLeft, url1, url2);
  EXPECT_EQ(url1, "http://127.0.0.1/axis-cgi/com/ptz.cgi?move=left");
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpNone),
            (TKoCamMethods{kocm_Move, kocm_VideoStream, kocm_SnapShot}));
  EXPECT_NE(TKoIPCameraAPI::GetGetFunc(&cam, kocpUsers), nullptr);
  EXPECT_EQ(TKoIPCameraAPI::GetSetURLFunc(&cam, kocpNetwork), nullptr);
  KoRegisterIPCamProtocol(kocatAxis, saved);
}

}  // namespace
}  // namespace kelvora
