// The first-generation Foscam protocol against its personality of the fake
// camera on 127.0.0.1: request URLs, whole-name reads, write/read round
// trips, the user slots and the configuration backup.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "camera/camera_personalities.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera/ipcam_values_double.h"

namespace kelvora {
namespace {

using API = TKoFoscamAPI_Ver1;
using test::CamValues;
using test::FakeIpCamera;
using test::FoscamVer1Personality;

CamValues::TFields FoscamCam(Word Port) {
  CamValues::TFields f;
  f.CameraPort = Port;
  f.IPCameraTypes = {koctFoscam};
  f.ProtocolVersion = kopvVer1;
  return f;
}

// Writes group Group's request 0 and then reads the group back.
void WriteThenRead(CamValues& Cam, TKoCamPropertyGroup Group) {
  const std::string url = API::GetSetURLFunc(Group)(&Cam, 0);
  ASSERT_FALSE(url.empty());
  ASSERT_FALSE(KoCamReadReply(Cam, url).empty());
  bool aborted = true;
  ASSERT_TRUE(API::GetGetFunc(Group)(&Cam, aborted));
  EXPECT_FALSE(aborted);
}

TEST(FoscamVer1API, RequestUrls) {
  CamValues cam(FoscamCam(80));
  cam.Edit([](CamValues::TFields& f) { f.UserName = "admin"; });
  EXPECT_EQ(API::GetCGI(&cam, "reboot", {}), "http://127.0.0.1/reboot.cgi?user=admin&pwd=");
  cam.Edit([](CamValues::TFields& f) { f.CameraPort = 8080; });
  EXPECT_EQ(API::GetCGI(&cam, "reboot", {}), "http://127.0.0.1:8080/reboot.cgi?user=admin&pwd=");
  cam.Parameters()->ADSL()->Init(true, "dsl user", "a&b");
  EXPECT_EQ(API::GetSetURLFunc(kocpADSL)(&cam, 0),
            "http://127.0.0.1:8080/set_pppoe.cgi?enable=1&user=dsl%20user&pwd=a%26b&cam_user=admin&cam_pwd=");
  EXPECT_EQ(API::GetSetURLFunc(kocpADSL)(&cam, 1), "");
  cam.Edit([](CamValues::TFields& f) {
    f.UserName.clear();
    f.CameraPort = 80;
  });
  EXPECT_EQ(API::GetMJpegURL(&cam), "http://127.0.0.1/videostream.cgi");
  EXPECT_EQ(API::GetStopURL(&cam, kodUpLeft), "");
  EXPECT_EQ(API::GetStopURL(&cam, kodHPatrol), "http://127.0.0.1/decoder_control.cgi?command=29");
  EXPECT_EQ(API::GetMoveURL(&cam, kodLeft), "http://127.0.0.1/decoder_control.cgi?command=4");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_VideoResolution, "0"), "");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_VideoResolution, "5"),
            "http://127.0.0.1/camera_control.cgi?param=0&value=32");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_VideoMode, "3"), "");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_Brightness, "bright"), "");
  cam.Parameters()->FtpService()->Init("ftp", "21", "u", "p", "my folder", ftpmPASV, 0, false);
  EXPECT_NE(API::GetSetURLFunc(kocpFtpService)(&cam, 0).find("&dir=my%20folder&"), std::string::npos);
  // An empty address is a dynamic one: "set_network" starts with "mask=".
  API::ParseNetwork(&cam, "var ip='';\r\nvar mask='255.255.0.0';\r\n");
  EXPECT_TRUE(cam.Parameters()->Network()->DynamicIP());
  EXPECT_EQ(API::GetSetURLFunc(kocpNetwork)(&cam, 0).rfind("http://127.0.0.1/set_network.cgi?mask=", 0), 0u);
}

// Keys are whole names: "port" is not "ftp_port", "ip" not "mail_inet_ip",
// "id" not "wifi_ssid", whatever their order.
TEST(FoscamVer1API, ReadsMatchWholeNamesInAnyOrder) {
  CamValues cam(FoscamCam(80));
  const std::string reply =
      "var ftp_port=21;\r\nvar mail_inet_ip=1;\r\nvar wifi_ssid='net';\r\nvar alias='Porch';\r\n"
      "var port=88;\r\nvar id='0062E0AB';\r\nvar ip='10.0.0.5';\r\n";
  API::ParseNetwork(&cam, reply);
  API::ParseCameraParameters(&cam, reply);
  EXPECT_EQ(cam.Parameters()->Network()->HttpPort(), "88");
  EXPECT_EQ(cam.Parameters()->Network()->IPAddr(), "10.0.0.5");
  EXPECT_FALSE(cam.Parameters()->Network()->DynamicIP());
  EXPECT_EQ(cam.Parameters()->ID(), "0062E0AB");
  EXPECT_EQ(cam.Parameters()->Alias(), "Porch");
  EXPECT_FALSE(cam.AreCommandsLocked());
}

TEST(FoscamVer1API, RoundTripsThroughTheCamera) {
  FakeIpCamera fake;
  FoscamVer1Personality foscam(fake);
  CamValues cam(FoscamCam(fake.Port()));
  TKoCameraParameters* p = cam.Parameters();

  const struct {
    Integer Written;
    const char* Code;
    Integer Read;
  } bauds[] = {{9600, "13", 9600}, {100, "", 2097152}, {1200, "9", 1200}, {200000, "4098", 115200}};
  for (const auto& b : bauds) {
    p->Decoder()->Init(b.Written);
    WriteThenRead(cam, kocpDecoder);
    EXPECT_EQ(foscam.Get("decoder_baud"), b.Code) << b.Written;
    EXPECT_EQ(p->Decoder()->Bitrate(), b.Read) << b.Written;
  }

  // Sensitivity 7 is sent as 3; Monday 8..15 at 15 as one full number.
  TKoAlarmService* a = p->AlarmService();
  a->Init(true, 7, false, koalLow, 0, kompqNormal, komslNotUse, koalLow, false, false, false, 0, false, false,
          30, true);
  for (Integer h = 8; h <= 15; ++h) a->DoSetScheduler(h, 2, 15);
  WriteThenRead(cam, kocpAlarmService);
  EXPECT_EQ(foscam.Get("alarm_motion_sensitivity"), "3");
  EXPECT_EQ(foscam.Get("alarm_schedule_mon_1"), "4294967295");
  EXPECT_EQ(foscam.Get("alarm_schedule_mon_0"), "0");
  EXPECT_EQ(foscam.Get("alarm_schedule_mon_2"), "0");
  EXPECT_EQ(a->MotionDetectSensitivity(), 7);
  for (Integer h = 0; h < 24; ++h) EXPECT_EQ(a->GetScheduler(h, 2), h >= 8 && h <= 15 ? 15 : 0) << h;

  // Values with "&", "=" and "#" arrive as one value each.
  p->MailService()->Init("me@x", "smtp.x", "25", false);
  p->MailService()->Authentication()->Init(true, "mailer", "a&b=c#d", kotlsNone);
  WriteThenRead(cam, kocpMailService);
  EXPECT_EQ(foscam.Get("mail_pwd"), "a&b=c#d");
  EXPECT_EQ(p->MailService()->Authentication()->SMTPPassword(), "a&b=c#d");
  ASSERT_FALSE(KoCamReadReply(cam, API::SetPropURL(&cam, kocp_dmAlias, "a&b=c#d")).empty());
  EXPECT_EQ(foscam.Get("alias"), "a&b=c#d");
}

TEST(FoscamVer1API, WirelessRoundTripAndScan) {
  FakeIpCamera fake;
  FoscamVer1Personality foscam(fake);
  CamValues cam(FoscamCam(fake.Port()));
  TKoWirelessLan* w = cam.Parameters()->WirelessLan();
  // No network to write to: nothing is sent.
  EXPECT_EQ(API::GetSetURLFunc(kocpWirelessLan)(&cam, 0), "");
  w->Networks()->Add()->Init("a&b=c#d", koetWEP, kontInfra, "", -1);
  w->DoSetIsUsed(true);
  w->DoSetCurrentConnectionIndex(0);
  TKoWEP* wep = w->Networks()->Items(0)->WEP();
  wep->Init(koaeShareKey, koefAscii, 2);
  for (TKoWiFiEncryptionBits bits : {koeb128bits, koeb128bits, koeb64bits, koeb64bits})
    wep->Keys()->AddKey("key" + std::to_string(wep->Keys()->Count() + 1), bits);
  WriteThenRead(cam, kocpWirelessLan);
  EXPECT_EQ(foscam.Get("wifi_ssid"), "a&b=c#d");
  EXPECT_EQ(foscam.Get("wifi_defkey"), "1");
  ASSERT_EQ(w->Networks()->Count(), 1);
  const TKoWirelessNetworkItem* net = w->Networks()->Items(0);
  EXPECT_EQ(net->SSID(), "a&b=c#d");
  EXPECT_EQ(net->Encryption(), koetWEP);
  EXPECT_EQ(net->WEP()->DefaultTXKey(), 2);
  ASSERT_EQ(net->WEP()->Keys()->Count(), 4);
  const TKoWiFiEncryptionBits want[] = {koeb128bits, koeb128bits, koeb64bits, koeb64bits};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(net->WEP()->Keys()->Items(k)->KeyBits(), want[k]) << k;

  // The scan results are read although the operation holds the lock.
  std::string res;
  ASSERT_TRUE(API::CallMethod(&cam, kocm_wlScanResults, "", res));
  ASSERT_EQ(w->Networks()->Count(), 2);
  EXPECT_EQ(w->Networks()->Items(1)->SSID(), "Cafe");
  EXPECT_EQ(w->Networks()->Items(0)->Encryption(), koetWPA2_Personal_AES);
  EXPECT_EQ(w->CurrentConnectionIndex(), 0);
  EXPECT_FALSE(cam.AreCommandsLocked());
}

TEST(FoscamVer1API, UserSlots) {
  FakeIpCamera fake;
  FoscamVer1Personality foscam(fake);
  for (int n = 1; n <= 8; ++n) {
    const std::string s = std::to_string(n);
    foscam.Set("user" + s + "_name", n == 3 ? " " : "user" + s);
    foscam.Set("user" + s + "_pwd", "pw" + s);
    foscam.Set("user" + s + "_pri", n == 1 ? "2" : "0");
  }
  CamValues cam(FoscamCam(fake.Port()));
  bool aborted;
  ASSERT_TRUE(API::GetGetFunc(kocpUsers)(&cam, aborted));
  TKoCamUserCollection* users = cam.Users();
  EXPECT_EQ(users->Count(), 7);
  EXPECT_EQ(users->MaxUsers(), 8);
  EXPECT_EQ(users->Items(0)->Access(), uaAdmin);
  EXPECT_EQ(users->Items(2)->UserName(), "user4");

  // Slot 3 filled, so all eight slots are in use; deleting the second user
  // moves the rest down and empties the last slot.
  users->AddUser("user9", "pw9", uaOperator);
  ASSERT_TRUE(API::UpdateUsers(&cam, -1));
  ASSERT_TRUE(API::GetGetFunc(kocpUsers)(&cam, aborted));
  ASSERT_EQ(users->Count(), 8);
  ASSERT_TRUE(API::UpdateUsers(&cam, 1));
  EXPECT_EQ(foscam.LogOf("set_users.cgi").back().Value("user8"), "");
  ASSERT_TRUE(API::GetGetFunc(kocpUsers)(&cam, aborted));
  ASSERT_EQ(users->Count(), 7);
  EXPECT_EQ(users->Items(1)->UserName(), "user4");
  EXPECT_EQ(users->Items(6)->UserName(), "user9");
  EXPECT_EQ(users->Items(6)->Access(), uaOperator);
  // A reply without slots leaves the list.
  API::ParseUsers(&cam, "var id='x';\r\n");
  EXPECT_EQ(users->Count(), 7);
}

TEST(FoscamVer1API, BackupSavesTheReplyOnlyOnSuccess) {
  FakeIpCamera fake;
  FoscamVer1Personality foscam(fake);
  CamValues cam(FoscamCam(fake.Port()));
  const std::string file = ::testing::TempDir() + "kelvora_foscam_backup.bin";
  std::remove(file.c_str());
  std::string res;
  ASSERT_TRUE(API::CallMethod(&cam, kocm_dmBackup, file, res));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PARAMS-BLOB");
  in.close();
  std::remove(file.c_str());
  foscam.Set("backup", "");  // now a 404
  EXPECT_FALSE(API::CallMethod(&cam, kocm_dmBackup, file, res));
  EXPECT_FALSE(std::ifstream(file).good());
  EXPECT_TRUE(API::CallMethod(&cam, kocm_dmLog, "", res));
  EXPECT_EQ(res, "log line\r\n");
  EXPECT_TRUE(API::CallMethod(&cam, kocm_dmRebootDevice, "", res));
  EXPECT_EQ(res, "");
}

}  // namespace
}  // namespace kelvora
