// The IP camera dispatcher: the choice of protocol, forwarding to the tables
// the protocol modules register (recording tables here), the Trendnet URL,
// and the access matrices.
#include "camera/fmxZkoIPCamAPI.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/ipcam_values_double.h"

namespace kelvora {
namespace {

using test::CamValues;

std::vector<std::string> gCalls;  // main test thread only

// One recording table per protocol; N names the protocol in the results.
template <int N>
struct Recorder {
  static std::string Tag(const std::string& What) { return "p" + std::to_string(N) + ":" + What; }
  static TKoCamProperties Props(TKoCamPropertyGroup Group) {
    switch (Group) {
      case kocpNone:
      case kocpUsers:
        return {kocp_Users, kocp_Switch, kocp_FlipHorizontally, kocp_Brightness, kocp_Hue};
      case kocpParameters:
        return {kocp_dmID, kocp_dmUPnPtoMapPort};
      case kocpNetwork:
        return {kocp_netIPAddr};
      default:
        return {};
    }
  }
  static TKoCamMethods Methods(TKoCamPropertyGroup Group) {
    return Group == kocpNone ? TKoCamMethods{kocm_Move, kocm_LedOn, kocm_dmRebootDevice}
                             : TKoCamMethods{kocm_dmLog};
  }
  static bool Read(IKoIPCamValues*, bool& Aborted) {
    gCalls.push_back(Tag("read"));
    Aborted = true;
    return true;
  }
  static std::string Write(IKoIPCamValues*, Integer Index) {
    return Index < 2 ? Tag("write" + std::to_string(Index)) : std::string();
  }
  static TKoCamAPIGetFunction GetFunc(TKoCamPropertyGroup Group) {
    return Group == kocpNetwork ? &Read : nullptr;
  }
  static TKoCamAPIURLFunction URLFunc(TKoCamPropertyGroup Group) {
    return Group == kocpNetwork ? &Write : nullptr;
  }
  static bool Call(IKoIPCamValues*, TKoCamMethod, const std::string& Param, std::string& Res) {
    Res += Tag("res:" + Param);
    return true;
  }
  static std::string PropURL(IKoIPCamValues*, TKoCamProperty, const std::string& Value) {
    return Tag("set=" + Value);
  }
  static std::string MJpeg(IKoIPCamValues*) { return Tag("mjpeg"); }
  static std::string H264(IKoIPCamValues*) { return Tag("h264"); }
  static bool Range(IKoIPCamValues*, TKoColorControlProperty, Integer& Min, Integer& Max, Integer& Default,
                    Integer& Step) {
    Min = 1, Max = 10 * N, Default = 5, Step = 2;
    return true;
  }
  static std::string Move(IKoIPCamValues*, TKoCamMovementEx D) { return Tag("move" + std::to_string(D)); }
  static void Moves(IKoIPCamValues*, TKoCamMovementEx D, std::string& U1, std::string& U2) {
    U1 = Tag("a" + std::to_string(D));
    U2 = Tag("b" + std::to_string(D));
  }
  static std::string Stop(IKoIPCamValues*, TKoCamMovementEx) { return Tag("stop"); }
  static bool Users(IKoIPCamValues*, Integer I) {
    return gCalls.push_back(Tag("update" + std::to_string(I))), true;
  }
  static bool Add(IKoIPCamValues*, Integer I) {
    return gCalls.push_back(Tag("add" + std::to_string(I))), true;
  }
  static bool Del(IKoIPCamValues*, Integer I) {
    return gCalls.push_back(Tag("delete" + std::to_string(I))), true;
  }
  static bool Mod(IKoIPCamValues*, Integer I) {
    return gCalls.push_back(Tag("modify" + std::to_string(I))), true;
  }

  // Every member filled, so the dispatcher's own rules decide what is used.
  static const TKoIPCamProtocol* Table() {
    static const TKoIPCamProtocol t = [] {
      TKoIPCamProtocol p;
      p.GetAvailableProperties = &Props;
      p.GetAvailableMethods = &Methods;
      p.GetGetFunc = &GetFunc;
      p.GetSetURLFunc = &URLFunc;
      p.CallMethod = &Call;
      p.SetPropURL = &PropURL;
      p.GetMJpegURL = &MJpeg;
      p.GetH264URL = &H264;
      p.GetColorControlPropertyRange = &Range;
      p.GetMoveURL = &Move;
      p.GetMoveURLs = &Moves;
      p.GetStopURL = &Stop;
      p.UpdateUsers = &Users;
      p.AddUser = &Add;
      p.DeleteUser = &Del;
      p.ModifyUser = &Mod;
      return p;
    }();
    return &t;
  }
};

class IPCamAPI : public testing::Test {
protected:
  void SetUp() override {
    gCalls.clear();
    for (int t = kocatFoscam_ver1; t <= kocatAxis; ++t) FSaved[t] = KoIPCamProtocol(TKoIPCamAPIType(t));
    KoRegisterIPCamProtocol(kocatFoscam_ver1, Recorder<0>::Table());
    KoRegisterIPCamProtocol(kocatFoscam_ver1_2, Recorder<1>::Table());
    KoRegisterIPCamProtocol(kocatPanasonic, Recorder<2>::Table());
    KoRegisterIPCamProtocol(kocatDLink, Recorder<3>::Table());
    KoRegisterIPCamProtocol(kocatAxis, Recorder<4>::Table());
  }
  void TearDown() override {
    // The brands' own tables, registered at start, stay for later tests.
    for (int t = kocatFoscam_ver1; t <= kocatAxis; ++t) KoRegisterIPCamProtocol(TKoIPCamAPIType(t), FSaved[t]);
  }
  const TKoIPCamProtocol* FSaved[kocatAxis + 1] = {};

  static CamValues::TFields Cam(TKoCameraTypes Types, TKoProtocolVersion Version = kopvVer1,
                                TKoUserAccess Access = uaAdmin) {
    CamValues::TFields f;
    f.CameraHost = "10.0.0.7";
    f.IPCameraTypes = Types;
    f.ProtocolVersion = Version;
    f.UserAccess = Access;
    return f;
  }
};

TEST_F(IPCamAPI, ChoiceOfProtocol) {
  struct Case {
    TKoCameraTypes Types;
    TKoProtocolVersion Version;
    bool Found;
    TKoIPCamAPIType Expected;
  };
  const Case cases[] = {
      {{koctFoscam, koctAxis}, kopvVer1, true, kocatFoscam_ver1},
      {{koctFoscam, koctAxis}, kopvVer1_2, true, kocatFoscam_ver1_2},
      {{koctPanasonic, koctDLink, koctAxis}, kopvVer1_2, true, kocatPanasonic},
      {{koctDLink, koctAxis, koctTrendnet}, kopvVer1, true, kocatDLink},
      {{koctAxis, koctTrendnet}, kopvVer1, true, kocatAxis},
      {{koctTrendnet}, kopvVer1, true, kocatTrendnet},
      {{koctSamsung, koctUnknown}, kopvVer1, false, kocatFoscam_ver1},
      {{}, kopvVer1, false, kocatFoscam_ver1},
  };
  for (const Case& c : cases) {
    CamValues cam(Cam(c.Types, c.Version));
    TKoIPCamAPIType t = kocatFoscam_ver1;
    EXPECT_EQ(TKoIPCameraAPI::GetAPIType(&cam, t), c.Found);
    if (c.Found) {
      EXPECT_EQ(t, c.Expected);
    }
  }
  TKoIPCamAPIType t;
  EXPECT_FALSE(TKoIPCameraAPI::GetAPIType(nullptr, t));
  CamValues web(Cam({koctFoscam}));
  web.Edit([](auto& f) { f.DeviceType = kodtRTSP; });
  EXPECT_FALSE(TKoIPCameraAPI::GetAPIType(&web, t));
}

TEST_F(IPCamAPI, FoscamWithAxisIsDrivenAsFoscam) {
  CamValues cam(Cam({koctFoscam, koctAxis}, kopvVer1_2));
  EXPECT_EQ(TKoIPCameraAPI::GetMJpegURL(&cam), "p1:mjpeg");
  EXPECT_EQ(TKoIPCameraAPI::GetH264URL(&cam), "p1:h264");
  EXPECT_EQ(TKoIPCameraAPI::SetPropURL(&cam, kocp_Brightness, "7"), "p1:set=7");
  EXPECT_EQ(TKoIPCameraAPI::GetStopURL(&cam, kodLeft), "p1:stop");
  EXPECT_FALSE(TKoIPCameraAPI::NeedsMoveTimer(&cam, kodLeft));
}

TEST_F(IPCamAPI, TrendnetGetsOnlyItsRtspUrlAndTheStreamMethods) {
  CamValues cam(Cam({koctTrendnet}));
  cam.Edit([](auto& f) {
    f.UserName = "ad@min";
    f.UserPassword = "p:w/1";
    f.RTSPPort = 8554;
    f.CameraChannel = 3;
  });
  EXPECT_EQ(TKoIPCameraAPI::GetH264URL(&cam), "rtsp://ad%40min:p%3Aw%2F1@10.0.0.7:8554/Streaming/Channels/3");
  cam.Edit([](auto& f) {
    f.UserName.clear();
    f.RTSPPort = 0;
    f.CameraChannel = 0;
  });
  EXPECT_EQ(TKoIPCameraAPI::GetH264URL(&cam), "rtsp://10.0.0.7/Streaming/Channels/0");

  EXPECT_EQ(TKoIPCameraAPI::GetMJpegURL(&cam), "");
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpNone),
            (TKoCamMethods{kocm_VideoStream, kocm_SnapShot}));
  EXPECT_TRUE(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpNetwork).Empty());
  EXPECT_TRUE(TKoIPCameraAPI::GetAvailableProperties(&cam, kocpUsers).Empty());
  EXPECT_EQ(TKoIPCameraAPI::GetGetFunc(&cam, kocpNetwork), nullptr);
  EXPECT_EQ(TKoIPCameraAPI::GetSetURLFunc(&cam, kocpNetwork), nullptr);
  EXPECT_FALSE(TKoIPCameraAPI::GetFromCamera(&cam, kocpNetwork));
  EXPECT_EQ(TKoIPCameraAPI::SetToCameraURL(&cam, kocpNetwork, 0), "");
  std::string res = "old";
  EXPECT_FALSE(TKoIPCameraAPI::CallMethod(&cam, kocm_dmRebootDevice, "x", res));
  EXPECT_EQ(res, "");
  EXPECT_EQ(TKoIPCameraAPI::SetPropURL(&cam, kocp_Hue, "1"), "");
  Integer mn = 9, mx = 9, df = 9, st = 9;
  EXPECT_FALSE(TKoIPCameraAPI::GetColorControlPropertyRange(&cam, koccpHue, mn, mx, df, st));
  EXPECT_EQ(mn + mx + df, 0);
  std::string u1 = "x", u2 = "y";
  TKoIPCameraAPI::GetMoveURLs(&cam, kodLeft, u1, u2);
  EXPECT_EQ(u1 + u2, "");
  EXPECT_EQ(TKoIPCameraAPI::GetStopURL(&cam, kodLeft), "");
  EXPECT_FALSE(TKoIPCameraAPI::NeedsMoveTimer(&cam, kodLeft));
  EXPECT_FALSE(TKoIPCameraAPI::ChangeUsers(&cam, kocioAdd, 0));
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(IPCamAPI, LockedCommandsMakeTheLayerInert) {
  CamValues cam(Cam({koctAxis}));
  EXPECT_TRUE(TKoIPCameraAPI::GetFromCamera(&cam, kocpNetwork));
  gCalls.clear();
  cam.Edit([](auto& f) { f.CommandsLocked = true; });
  EXPECT_EQ(TKoIPCameraAPI::GetMJpegURL(&cam), "");
  EXPECT_FALSE(TKoIPCameraAPI::GetFromCamera(&cam, kocpNetwork));
  EXPECT_EQ(TKoIPCameraAPI::SetToCameraURL(&cam, kocpNetwork, 0), "");
  EXPECT_TRUE(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpNone).Empty());
  EXPECT_TRUE(TKoIPCameraAPI::GetAccessibleProperties(&cam, kocpUsers).Empty());
  EXPECT_FALSE(TKoIPCameraAPI::ChangeUsers(&cam, kocioAdd, 1));
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(IPCamAPI, UnregisteredProtocolGivesEmptyResults) {
  KoRegisterIPCamProtocol(kocatPanasonic, nullptr);
  CamValues cam(Cam({koctPanasonic}));
  EXPECT_EQ(TKoIPCameraAPI::GetMJpegURL(&cam), "");
  EXPECT_EQ(TKoIPCameraAPI::GetH264URL(&cam), "");
  EXPECT_FALSE(TKoIPCameraAPI::GetFromCamera(&cam, kocpNetwork));
  // The stream methods are the dispatcher's own.
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpNone),
            (TKoCamMethods{kocm_VideoStream, kocm_SnapShot}));
  KoRegisterIPCamProtocol(kocatTrendnet, Recorder<5>::Table());  // ignored: Trendnet has no table
  EXPECT_EQ(KoIPCamProtocol(kocatTrendnet), nullptr);
}

TEST_F(IPCamAPI, ConfigurationReadsAndWrites) {
  CamValues cam(Cam({koctDLink}));
  EXPECT_TRUE(TKoIPCameraAPI::GetFromCamera(&cam, kocpNetwork));
  EXPECT_EQ(gCalls, std::vector<std::string>{"p3:read"});
  EXPECT_FALSE(TKoIPCameraAPI::GetFromCamera(&cam, kocpMailService));
  EXPECT_EQ(TKoIPCameraAPI::SetToCameraURL(&cam, kocpNetwork, 0), "p3:write0");
  EXPECT_EQ(TKoIPCameraAPI::SetToCameraURL(&cam, kocpNetwork, 1), "p3:write1");
  EXPECT_EQ(TKoIPCameraAPI::SetToCameraURL(&cam, kocpNetwork, 2), "");
  EXPECT_EQ(TKoIPCameraAPI::SetToCameraURL(&cam, kocpFtpService, 0), "");
  std::string res = "stale";
  EXPECT_TRUE(TKoIPCameraAPI::CallMethod(&cam, kocm_dmLog, "q", res));
  EXPECT_EQ(res, "p3:res:q");
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpDecoder), TKoCamMethods{kocm_dmLog});
}

TEST_F(IPCamAPI, MovesRangesAndTimers) {
  struct Case {
    TKoCameraTypes Types;
    TKoProtocolVersion Version;
    std::string URL1, URL2, Stop;
    bool Range, Timer;
  };
  // kodLeft is ordinal 3.
  const Case cases[] = {
      {{koctFoscam}, kopvVer1, "p0:move3", "", "p0:stop", true, false},
      {{koctFoscam}, kopvVer1_2, "p1:move3", "", "p1:stop", true, false},
      {{koctPanasonic}, kopvVer1, "p2:a3", "p2:b3", "", true, true},
      {{koctDLink}, kopvVer1, "", "", "", false, false},
      {{koctAxis}, kopvVer1, "p4:move3", "", "p4:stop", true, true},
  };
  for (const Case& c : cases) {
    CamValues cam(Cam(c.Types, c.Version));
    std::string u1 = "x", u2 = "y";
    TKoIPCameraAPI::GetMoveURLs(&cam, kodLeft, u1, u2);
    EXPECT_EQ(u1, c.URL1);
    EXPECT_EQ(u2, c.URL2);
    EXPECT_EQ(TKoIPCameraAPI::GetStopURL(&cam, kodLeft), c.Stop);
    Integer mn = 9, mx = 9, df = 9, st = 7;
    EXPECT_EQ(TKoIPCameraAPI::GetColorControlPropertyRange(&cam, koccpBrightness, mn, mx, df, st), c.Range);
    if (!c.Range) {
      EXPECT_EQ(mn + mx + df, 0);
      EXPECT_EQ(st, 7);  // Step is left alone
    }
    EXPECT_EQ(TKoIPCameraAPI::NeedsMoveTimer(&cam, kodLeft), c.Timer);
    EXPECT_EQ(TKoIPCameraAPI::NeedsMoveTimer(&cam, kodDownRight), c.Timer);
    EXPECT_FALSE(TKoIPCameraAPI::NeedsMoveTimer(&cam, kodHome));
    EXPECT_FALSE(TKoIPCameraAPI::NeedsMoveTimer(&cam, kodHPatrol));
    EXPECT_FALSE(TKoIPCameraAPI::NeedsMoveTimer(&cam, kodVPatrol));
  }
}

TEST_F(IPCamAPI, ChangeUsersByProtocol) {
  struct Case {
    TKoCameraTypes Types;
    TKoProtocolVersion Version;
    TKoCollectionItemOperation Op;
    bool Result;
    std::vector<std::string> Calls;
  };
  const Case cases[] = {
      {{koctFoscam}, kopvVer1, kocioAdd, true, {"p0:update-1"}},
      {{koctFoscam}, kopvVer1, kocioModify, true, {"p0:update-1"}},
      {{koctFoscam}, kopvVer1, kocioDelete, true, {"p0:update2"}},
      {{koctFoscam}, kopvVer1_2, kocioAdd, true, {"p1:add2"}},
      {{koctFoscam}, kopvVer1_2, kocioDelete, true, {"p1:delete2"}},
      {{koctAxis}, kopvVer1, kocioModify, true, {"p4:modify2"}},
      {{koctPanasonic}, kopvVer1, kocioAdd, false, {}},
      {{koctDLink}, kopvVer1, kocioDelete, false, {}},
  };
  for (const Case& c : cases) {
    gCalls.clear();
    CamValues cam(Cam(c.Types, c.Version));
    EXPECT_EQ(TKoIPCameraAPI::ChangeUsers(&cam, c.Op, 2), c.Result);
    EXPECT_EQ(gCalls, c.Calls);
  }
}

TEST_F(IPCamAPI, AccessiblePropertiesByLevel) {
  const TKoCamProperties all{kocp_Users, kocp_Switch, kocp_FlipHorizontally, kocp_Brightness, kocp_Hue};
  struct Case {
    TKoCamPropertyGroup Group;
    TKoUserAccess Access;
    TKoCamProperties Expected;
  };
  const Case cases[] = {
      {kocpUsers, uaNone, {}},
      {kocpUsers, uaPresent, {kocp_Hue}},
      {kocpUsers, uaVisitor, {kocp_FlipHorizontally, kocp_Brightness, kocp_Hue}},
      {kocpUsers, uaOperator, {kocp_Switch, kocp_FlipHorizontally, kocp_Brightness, kocp_Hue}},
      {kocpUsers, uaAdmin, all},
      {kocpNone, uaNone, {}},
      {kocpNone, uaOperator, {kocp_Switch, kocp_FlipHorizontally, kocp_Brightness, kocp_Hue}},
      {kocpParameters, uaNone, {}},
      {kocpParameters, uaPresent, {kocp_dmID}},
      {kocpParameters, uaOperator, {kocp_dmID}},
      {kocpParameters, uaAdmin, {kocp_dmID, kocp_dmUPnPtoMapPort}},
      {kocpNetwork, uaNone, {}},
      {kocpNetwork, uaPresent, {}},
      {kocpNetwork, uaVisitor, {}},
      {kocpNetwork, uaOperator, {}},
      {kocpNetwork, uaAdmin, {kocp_netIPAddr}},
  };
  for (const Case& c : cases) {
    CamValues cam(Cam({koctPanasonic}, kopvVer1, c.Access));
    EXPECT_EQ(TKoIPCameraAPI::GetAccessibleProperties(&cam, c.Group), c.Expected)
        << "group " << int(c.Group) << " access " << int(c.Access);
  }
  EXPECT_TRUE(TKoIPCameraAPI::GetAccessibleProperties(nullptr, kocpUsers).Empty());
}

TEST_F(IPCamAPI, AccessibleMethodsByLevel) {
  const TKoCamMethods all{kocm_Move, kocm_LedOn, kocm_dmRebootDevice, kocm_VideoStream, kocm_SnapShot};
  struct Case {
    TKoUserAccess Access;
    TKoCamMethods Expected;
  };
  const Case cases[] = {
      {uaNone, all},
      {uaPresent, all},
      {uaVisitor, {kocm_VideoStream, kocm_SnapShot}},
      {uaOperator, {kocm_VideoStream, kocm_SnapShot, kocm_Move}},
      {uaAdmin, all},
  };
  for (const Case& c : cases) {
    CamValues cam(Cam({koctPanasonic}, kopvVer1, c.Access));
    EXPECT_EQ(TKoIPCameraAPI::GetAccessibleMethods(&cam, kocpNone), c.Expected) << int(c.Access);
  }
  EXPECT_TRUE(TKoIPCameraAPI::GetAccessibleMethods(nullptr, kocpNone).Empty());
}

}  // namespace
}  // namespace kelvora
