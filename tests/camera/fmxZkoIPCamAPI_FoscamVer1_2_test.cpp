// The Foscam CGIProxy protocol against its personality of the fake camera
// on 127.0.0.1: request URLs, reads, write/read round trips with the
// settled conversions, user changes that never lose an account, the flip
// command and the stream URLs.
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

using API = TKoFoscamAPI_Ver1_2;
using test::CamValues;
using test::FakeIpCamera;
using test::FoscamCGIProxyPersonality;

CamValues::TFields ProxyCam(Word Port) {
  CamValues::TFields f;
  f.CameraPort = Port;
  f.IPCameraTypes = {koctFoscam};
  f.ProtocolVersion = kopvVer1_2;
  f.UserName = "admin";
  f.UserPassword = "secret";
  return f;
}

std::string Gateway(Word Port) {
  return "http://127.0.0.1:" + std::to_string(Port) + "/cgi-bin/CGIProxy.fcgi?cmd=";
}

// Writes group Group's requests and then reads the group back.
void WriteThenRead(CamValues& Cam, TKoCamPropertyGroup Group) {
  for (Integer i = 0;; ++i) {
    const std::string url = API::GetSetURLFunc(Group)(&Cam, i);
    if (url.empty()) {
      ASSERT_GT(i, 0);
      break;
    }
    ASSERT_FALSE(KoCamReadReply(Cam, url).empty()) << url;
  }
  bool aborted = true;
  ASSERT_TRUE(API::GetGetFunc(Group)(&Cam, aborted));
  EXPECT_FALSE(aborted);
  EXPECT_FALSE(Cam.AreCommandsLocked());
}

TEST(FoscamCGIProxyAPI, RequestUrls) {
  CamValues::TFields f = ProxyCam(80);
  f.UserName.clear();
  CamValues cam(f);
  const std::string base = "http://127.0.0.1/cgi-bin/CGIProxy.fcgi?cmd=";
  EXPECT_EQ(API::DoGetCGI("127.0.0.1", 80, "", "u", "p", "&x=1"), "");
  EXPECT_EQ(API::GetMoveURL(&cam, kodLeft), base + "ptzMoveLeft");
  EXPECT_EQ(API::GetMoveURL(&cam, kodDownRight), base + "ptzMoveDownRight");
  EXPECT_EQ(API::GetMoveURL(&cam, kodHPatrol), "");
  EXPECT_EQ(API::GetStopURL(&cam, kodHome), base + "ptzStopRun");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_Contrast, "40"), base + "setContrast&constrast=40");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_VideoMode, std::to_string(vm50HZ)), base + "setPwrFreq&freq=1");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_VideoMode, std::to_string(vm60HZ)), base + "setPwrFreq&freq=0");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_Brightness, "bright"), "");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_FocusType, "1"), "");
  EXPECT_EQ(API::SetPropURL(&cam, kocp_dmAlias, "a&b=c#d"), base + "setDevName&devName=a%26b%3Dc%23d");
  // The login goes last, each value encoded.
  cam.Edit([](CamValues::TFields& F) {
    F.UserName = "a&b";
    F.UserPassword = "p@ss:/";
  });
  EXPECT_EQ(API::GetCGI(&cam, "rebootSystem", {}), base + "rebootSystem&usr=a%26b&pwd=p%40ss%3A%2F");
  EXPECT_EQ(API::GetAvailableMethods(kocpParameters),
            (TKoCamMethods{kocm_dmUpgradeDeviceFirmware, kocm_dmBackup, kocm_dmRestoreFactorySettings,
                           kocm_dmRebootDevice, kocm_dmLog}));
  Integer mn, mx, def, step;
  EXPECT_TRUE(API::GetColorControlPropertyRange(&cam, koccpHue, mn, mx, def, step));
  EXPECT_EQ(mx, 100);
  EXPECT_EQ(def, 50);
  for (TKoCamPropertyGroup g :
       {kocpDateTimeParameter, kocpNetwork, kocpWirelessLan, kocpMailService, kocpFtpService,
        kocpAlarmService, kocpDecoder, kocpPTZSettings, kocpPTZSettingsLed})
    EXPECT_EQ(API::GetSetURLFunc(g)(&cam, 3), "") << int(g);
}

// Reads of a camera that does not answer change nothing and say so.
TEST(FoscamCGIProxyAPI, EmptyRepliesChangeNothing) {
  FakeIpCamera fake;
  CamValues cam(ProxyCam(fake.Port()));  // no personality: every request is a 404
  cam.Users()->AddUser("keep", "pw", uaAdmin);
  cam.DoSetBrightness(7);
  bool aborted;
  for (TKoCamPropertyGroup g : {kocpDateTimeParameter, kocpNetwork, kocpWirelessLan, kocpMailService,
                                kocpFtpService, kocpAlarmService, kocpDecoder, kocpPTZSettings,
                                kocpPTZSettingsLed, kocpParameters, kocpImageSettings, kocpUsers})
    EXPECT_FALSE(API::GetGetFunc(g)(&cam, aborted)) << int(g);
  EXPECT_EQ(cam.Users()->Count(), 1);
  EXPECT_EQ(cam.Fields().Brightness, 7);
  EXPECT_FALSE(API::GetWirelessLanScanResults(&cam));
  EXPECT_FALSE(cam.AreCommandsLocked());
}

TEST(FoscamCGIProxyAPI, ReadsAndSettledConversions) {
  FakeIpCamera fake;
  FoscamCGIProxyPersonality foscam(fake);
  CamValues cam(ProxyCam(fake.Port()));
  TKoCameraParameters* p = cam.Parameters();
  bool aborted = true;

  ASSERT_TRUE(API::GetCameraParameters(&cam, aborted));
  EXPECT_EQ(p->ID(), "FI9821W");
  EXPECT_EQ(p->Version(), "1.11.1.8");
  EXPECT_EQ(p->Alias(), "Garden");
  EXPECT_TRUE(p->UPnPtoMapPort());

  // An MJPEG camera reads the sub stream (type 1): code 8 is 320x240.
  ASSERT_TRUE(API::GetDecoderAndVideoResolution(&cam, aborted));
  EXPECT_EQ(cam.Fields().VideoResolution, ko320_240);
  EXPECT_EQ(p->Decoder()->Bitrate(), 262144);
  cam.Edit([](CamValues::TFields& F) {
    F.VideoFormat = kovfH264;
    F.CameraChannel = 1;
  });
  ASSERT_TRUE(API::GetDecoderAndVideoResolution(&cam, aborted));
  EXPECT_EQ(cam.Fields().VideoResolution, ko1280_720);
  EXPECT_EQ(foscam.Commands().back(), "getVideoStreamParam");

  // Speed 3 reads as rate 75 and writes back as 3.
  ASSERT_TRUE(API::GetPTZSettings(&cam, aborted));
  EXPECT_EQ(p->PTZSettings()->PatrolLeftRate(), 75);
  foscam.Set("ptz.speed", "1");
  WriteThenRead(cam, kocpPTZSettings);
  EXPECT_EQ(foscam.Get("ptz.speed"), "3");
  EXPECT_EQ(p->PTZSettings()->PatrolUpRate(), 75);

  // The trigger interval reads 5 more than the camera's and writes 5 less.
  TKoAlarmService* a = p->AlarmService();
  a->Init(true, 3, false, koalLow, 12, kompqHigh, komslFTP, koalLow, false, true, true, 4, true, false, 30,
          false);
  WriteThenRead(cam, kocpAlarmService);
  EXPECT_EQ(foscam.Get("motion.triggerInterval"), "7");
  EXPECT_EQ(foscam.Get("motion.linkage"), "7");
  EXPECT_EQ(foscam.Get("motion.sensitivity"), "0");
  EXPECT_EQ(a->AlarmTriggerInterval(), 12);
  EXPECT_EQ(a->MotionDetectSensitivity(), 3);
  EXPECT_TRUE(a->SendMail());
  EXPECT_TRUE(a->Ring());
  EXPECT_EQ(a->SchedulerSaveLocation(), komslFTP);

  // Image settings: the picture values, the flip bits and the resolution.
  foscam.Set("image.brightness", "61");
  foscam.Set("flip.isMirror", "1");
  ASSERT_TRUE(API::GetImageSettings(&cam, aborted));
  EXPECT_EQ(cam.Fields().Brightness, 61);
  EXPECT_EQ(cam.Fields().Contrast, 50);
  EXPECT_EQ(cam.Fields().Flip, 2);
  EXPECT_FALSE(cam.AreCommandsLocked());
}

TEST(FoscamCGIProxyAPI, RoundTripsCarryHostileValuesWhole) {
  FakeIpCamera fake;
  FoscamCGIProxyPersonality foscam(fake);
  CamValues cam(ProxyCam(fake.Port()));
  TKoCameraParameters* p = cam.Parameters();

  // WEP with two 128-bit keys: lengths 128, 128, 64, 64; the default key
  // counts from 1 here and from 0 on the camera.
  TKoWirelessLan* w = p->WirelessLan();
  EXPECT_EQ(API::GetSetURLFunc(kocpWirelessLan)(&cam, 0), "");  // no network to write
  w->Networks()->Add()->Init("a&b=c#d", koetWEP, kontInfra, "", -1);
  w->DoSetIsUsed(true);
  w->DoSetCurrentConnectionIndex(0);
  TKoWEP* wep = w->Networks()->Items(0)->WEP();
  wep->Init(koaeShareKey, koefAscii, 2);
  wep->Keys()->AddKey("k&1", koeb128bits);
  wep->Keys()->AddKey("k2", koeb128bits);
  WriteThenRead(cam, kocpWirelessLan);
  EXPECT_EQ(foscam.Get("wifi.ssid"), "a&b=c#d");
  EXPECT_EQ(foscam.Get("wifi.keyFormat"), "1");
  EXPECT_EQ(foscam.Get("wifi.defaultKey"), "1");
  const char* lengths[] = {"128", "128", "64", "64"};
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(foscam.Get("wifi.key" + std::to_string(k) + "Len"), lengths[k - 1]);
  const TKoWirelessNetworkItem* net = w->Networks()->Items(0);
  EXPECT_EQ(net->SSID(), "a&b=c#d");
  EXPECT_EQ(net->WEP()->DefaultTXKey(), 2);
  ASSERT_EQ(net->WEP()->Keys()->Count(), 2);
  EXPECT_EQ(net->WEP()->Keys()->Items(0)->Key(), "k&1");

  // Mail: the password and receivers as one value each.
  TKoMailService* m = p->MailService();
  m->Init("me@x", "smtp.x", "465", true);
  m->Authentication()->Init(true, "mailer", "a&b=c#d", kotlsStartTLS);
  m->Receivers()->AddReceiver("one@x");
  m->Receivers()->AddReceiver("");
  m->Receivers()->AddReceiver("two@x");
  WriteThenRead(cam, kocpMailService);
  EXPECT_EQ(foscam.Get("smtp.password"), "a&b=c#d");
  EXPECT_EQ(m->Authentication()->SMTPPassword(), "a&b=c#d");
  EXPECT_EQ(m->Authentication()->SMTPTLS(), kotlsStartTLS);
  ASSERT_EQ(m->Receivers()->Count(), 3);
  EXPECT_EQ(m->Receivers()->Items(2)->Receiver(), "two@x");
  // Without authentication the camera's fixed text, "&pwd=" and all.
  m->Authentication()->Init(false, "", "", kotlsNone);
  EXPECT_NE(API::SetMailServiceURL(&cam, 0).find("&isNeedAuth=0&tls=0&user=&pwd=&sender="),
            std::string::npos);

  // FTP: server and folder survive the trip; "ftp://" is stripped only
  // where present.
  p->FtpService()->Init("ftp.example", "21", "u", "a&b", "up/load", ftpmPASV, 0, false);
  WriteThenRead(cam, kocpFtpService);
  EXPECT_EQ(foscam.Get("ftp.ftpAddr"), "ftp://ftp.example/up/load");
  EXPECT_EQ(p->FtpService()->Server(), "ftp.example");
  EXPECT_EQ(p->FtpService()->UploadFolder(), "up/load");
  EXPECT_EQ(p->FtpService()->Mode(), ftpmPASV);
  EXPECT_EQ(p->FtpService()->Password(), "a&b");
  ASSERT_TRUE(API::ParseFtpService(&cam, "<CGI_Result><ftpAddr>host9/f</ftpAddr></CGI_Result>"));
  EXPECT_EQ(p->FtpService()->Server(), "host9");
  EXPECT_EQ(p->FtpService()->UploadFolder(), "f");

  // Hours 20 to 23 fully set: bits 40 to 47, and back to exactly those.
  TKoAlarmService* a = p->AlarmService();
  a->Init(true, 5, false, koalLow, 0, kompqNormal, komslNotUse, koalLow, false, false, false, 0, false, false,
          30, true);
  for (Integer h = 20; h <= 23; ++h) a->DoSetScheduler(h, 3, 5);
  WriteThenRead(cam, kocpAlarmService);
  EXPECT_EQ(foscam.Get("motion.schedule2"), std::to_string(0xFFull << 40));
  EXPECT_EQ(foscam.Get("motion.schedule0"), "0");
  for (Integer h = 0; h < 24; ++h) EXPECT_EQ(a->GetScheduler(h, 3), h >= 20 ? 5 : 0) << h;
  EXPECT_TRUE(a->Scheduler());
  // Disabled alarm: the fixed text and empty schedules.
  a->Init(false, 5, false, koalLow, 0, kompqNormal, komslNotUse, koalLow, false, false, false, 0, false,
          false, 30, true);
  const std::string off = API::SetAlarmServiceURL(&cam, 0);
  EXPECT_NE(off.find("&isEnable=0&linkage=0&snapInterval=0&sensitivity=Low&triggerInterval=0&schedule0=&"),
            std::string::npos)
      << off;
  EXPECT_NE(off.find("&schedule6=&area0=1023&"), std::string::npos) << off;
}

TEST(FoscamCGIProxyAPI, UsersNeverLoseAnAccount) {
  FakeIpCamera fake;
  FoscamCGIProxyPersonality foscam(fake);
  CamValues cam(ProxyCam(fake.Port()));
  TKoCamUserCollection* users = cam.Users();
  bool aborted;
  ASSERT_TRUE(API::GetUsers(&cam, aborted));
  ASSERT_EQ(users->Count(), 3);
  EXPECT_EQ(users->MaxUsers(), 3);
  EXPECT_EQ(users->Items(0)->Access(), uaAdmin);
  EXPECT_EQ(users->Items(1)->Access(), uaVisitor);
  EXPECT_EQ(users->Items(2)->Access(), uaOperator);
  // Passwords asked for the second and third only.
  const auto asked = foscam.LogOf("cgi-bin/CGIProxy.fcgi");
  std::vector<std::string> names;
  for (const auto& l : asked)
    if (l.Value("cmd") == "getPassword") names.push_back(l.Value("usrName"));
  EXPECT_EQ(names, (std::vector<std::string>{"guest", "op"}));
  EXPECT_EQ(users->Items(1)->Password(), "g1");
  EXPECT_EQ(users->Items(0)->Password(), "");
  EXPECT_FALSE(cam.AreCommandsLocked());

  // An access change is a delete and an add.
  users->BeginUpdate();  // no hooks here: the test calls the protocol itself
  users->Items(1)->SetAccess(uaOperator);
  ASSERT_TRUE(API::ModifyUser(&cam, 1));
  auto accounts = foscam.Accounts();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts.back().Name, "guest");
  EXPECT_EQ(accounts.back().Privilege, 1);
  // A failed add puts the old account back.
  users->Items(2)->SetAccess(uaAdmin);
  foscam.RefuseAdd("op");
  EXPECT_FALSE(API::ModifyUser(&cam, 2));
  accounts = foscam.Accounts();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts.back().Name, "op");
  EXPECT_EQ(accounts.back().Password, "o1");
  EXPECT_EQ(accounts.back().Privilege, 1);
  // Never for the account the camera logs in with; never with an unknown
  // or empty password.
  users->Items(0)->SetAccess(uaVisitor);
  users->Items(0)->SetPassword("new");
  const size_t before = foscam.Log().size();
  EXPECT_FALSE(API::ModifyUser(&cam, 0));
  EXPECT_EQ(foscam.Log().size(), before);
  users->Items(0)->SetAccess(uaAdmin);
  // The login's password is the camera's: a rename and new password go out.
  ASSERT_TRUE(API::ModifyUser(&cam, 0));
  EXPECT_EQ(foscam.Accounts().front().Password, "new");
  // Add and delete report the camera's answer.
  users->AddUser("admin", "x", uaAdmin);
  EXPECT_FALSE(API::AddUser(&cam, users->Count() - 1));
  users->AddUser("fresh", "a&b=c#d", uaVisitor);
  ASSERT_TRUE(API::AddUser(&cam, users->Count() - 1));
  EXPECT_EQ(foscam.Accounts().back().Password, "a&b=c#d");
  ASSERT_TRUE(API::DeleteUser(&cam, users->Count() - 1));
  EXPECT_EQ(foscam.Accounts().size(), 3u);
  users->EndUpdate();
}

TEST(FoscamCGIProxyAPI, MethodsFlipAndStreams) {
  FakeIpCamera fake;
  FoscamCGIProxyPersonality foscam(fake);
  CamValues cam(ProxyCam(fake.Port()));
  std::string res;
  // Mirror then flip, as one command of two requests.
  ASSERT_TRUE(API::CallMethod(&cam, kocm_Flip, "2", res));
  const std::string gw = Gateway(fake.Port());
  ASSERT_EQ(cam.VideoCommands().size(), 1u);
  EXPECT_EQ(cam.VideoCommands()[0], gw + "mirrorVideo&isMirror=1&usr=admin&pwd=secret|" + gw +
                                        "flipVideo&isFlip=0&usr=admin&pwd=secret");
  EXPECT_EQ(foscam.Get("flip.isMirror"), "1");
  EXPECT_EQ(foscam.Get("flip.isFlip"), "0");
  EXPECT_FALSE(API::CallMethod(&cam, kocm_Flip, "left", res));
  EXPECT_EQ(cam.VideoCommands().size(), 1u);

  // Backup: the reply saved, and no file on a 404.
  const std::string file = ::testing::TempDir() + "kelvora_cgiproxy_backup.bin";
  std::remove(file.c_str());
  ASSERT_TRUE(API::CallMethod(&cam, kocm_dmBackup, file, res));
  EXPECT_EQ(res, "");
  {
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "CONFIG-BLOB");
  }
  std::remove(file.c_str());
  foscam.Set("backup", "");
  EXPECT_FALSE(API::CallMethod(&cam, kocm_dmBackup, file, res));
  EXPECT_FALSE(std::ifstream(file).good());
  ASSERT_TRUE(API::CallMethod(&cam, kocm_dmLog, "", res));
  EXPECT_NE(res.find("<log0>login</log0>"), std::string::npos);

  // Scan results: fields split at "+", a quality that is no number is 0.
  ASSERT_TRUE(API::CallMethod(&cam, kocm_wlScanResults, "", res));
  TKoWirelessLan* w = cam.Parameters()->WirelessLan();
  ASSERT_EQ(w->Networks()->Count(), 2);
  EXPECT_EQ(w->Networks()->Items(0)->Mac(), "00:11:22:33:44:55");
  EXPECT_EQ(w->Networks()->Items(0)->Quality(), 80);
  EXPECT_EQ(w->Networks()->Items(0)->Encryption(), koetWPA2_Personal_TKIP);
  EXPECT_EQ(w->Networks()->Items(1)->Quality(), 0);
  EXPECT_TRUE(w->IsUsed());

  // Streams: the MJPEG stream where the camera has one, else snapshots.
  cam.Edit([](CamValues::TFields& F) {
    F.VideoResolution = ko640_480;
    F.UserName.clear();
  });
  const std::string bare = Gateway(fake.Port());
  EXPECT_EQ(API::GetMJpegURL(&cam), bare + "GetMJStream");
  EXPECT_EQ(foscam.Get("format.format"), "1");
  EXPECT_EQ(foscam.Get("stream.resolution1"), "32");
  foscam.Set("noMJ", "1");
  EXPECT_EQ(API::GetMJpegURL(&cam), bare + "snapPicture2");
  cam.Edit([](CamValues::TFields& F) {
    F.CameraChannel = 2;
    F.RTSPPort = 554;
    F.UserName = "a b";
  });
  EXPECT_EQ(API::GetH264URL(&cam), "rtsp://a%20b:secret@127.0.0.1:554/videoSub");
  EXPECT_EQ(foscam.Get("format.format"), "0");
}

// The dispatcher routes a CGIProxy camera here and a first-generation one
// to its own class; the first generation's flip is one image-setting
// command.
TEST(FoscamCGIProxyAPI, DispatcherRoutesByGeneration) {
  KoRegisterIPCamProtocol(kocatFoscam_ver1, TKoFoscamAPI_Ver1::Protocol());
  KoRegisterIPCamProtocol(kocatFoscam_ver1_2, API::Protocol());
  FakeIpCamera fake;
  FoscamCGIProxyPersonality foscam(fake);
  CamValues cam(ProxyCam(fake.Port()));
  std::string u1, u2;
  TKoIPCameraAPI::GetMoveURLs(&cam, kodUp, u1, u2);
  EXPECT_EQ(u1, Gateway(fake.Port()) + "ptzMoveUp&usr=admin&pwd=secret");
  EXPECT_TRUE(TKoIPCameraAPI::GetFromCamera(&cam, kocpParameters));
  EXPECT_EQ(cam.Parameters()->ID(), "FI9821W");
  EXPECT_TRUE(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpImageSettings).Contains(kocm_Flip));

  FakeIpCamera fake1;
  test::FoscamVer1Personality first(fake1);
  cam.Edit([&](CamValues::TFields& F) {
    F.ProtocolVersion = kopvVer1;
    F.CameraPort = fake1.Port();
  });
  std::string res;
  EXPECT_TRUE(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpImageSettings).Contains(kocm_Flip));
  EXPECT_TRUE(TKoIPCameraAPI::CallMethod(&cam, kocm_Flip, "3", res));
  const auto cmds = cam.VideoCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], "http://127.0.0.1:" + std::to_string(fake1.Port()) +
                         "/camera_control.cgi?param=5&value=3&user=admin&pwd=secret|");
  ASSERT_EQ(first.LogOf("camera_control.cgi").size(), 1u);
  EXPECT_EQ(first.LogOf("camera_control.cgi")[0].Value("param"), "5");
  EXPECT_FALSE(TKoIPCameraAPI::CallMethod(&cam, kocm_Flip, "x", res));
  EXPECT_EQ(cam.VideoCommands().size(), 1u);
}

// Each brand's table holds exactly the operations the brand offers.
TEST(FoscamCGIProxyAPI, EveryBrandTableHoldsItsOperations) {
  struct Case {
    const char* Name;
    const TKoIPCamProtocol* Table;
    bool URLs, Range, Move, Moves, Stop, Update, Users;
  } cases[] = {
      {"Foscam 1", TKoFoscamAPI_Ver1::Protocol(), true, true, true, false, true, true, false},
      {"CGIProxy", API::Protocol(), true, true, true, false, true, false, true},
      {"Panasonic", TKoPanasonicAPI::Protocol(), false, true, false, true, false, false, false},
      {"D-Link", TKoDLinkAPI::Protocol(), false, false, false, false, false, false, false},
      {"Axis", TKoAxisAPI::Protocol(), false, true, true, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TKoIPCamProtocol& t = *c.Table;
    EXPECT_TRUE(t.GetAvailableProperties && t.GetAvailableMethods && t.GetGetFunc && t.CallMethod &&
                t.SetPropURL && t.GetMJpegURL && t.GetH264URL);
    EXPECT_EQ(t.GetSetURLFunc != nullptr, c.URLs);
    EXPECT_EQ(t.GetColorControlPropertyRange != nullptr, c.Range);
    EXPECT_EQ(t.GetMoveURL != nullptr, c.Move);
    EXPECT_EQ(t.GetMoveURLs != nullptr, c.Moves);
    EXPECT_EQ(t.GetStopURL != nullptr, c.Stop);
    EXPECT_EQ(t.UpdateUsers != nullptr, c.Update);
    EXPECT_EQ(t.AddUser && t.DeleteUser && t.ModifyUser, c.Users);
  }
}

}  // namespace
}  // namespace kelvora
