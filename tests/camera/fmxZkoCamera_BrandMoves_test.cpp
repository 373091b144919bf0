// A real camera's pan/tilt moves through the real brand protocols, against
// each brand's personality of the fake camera on 127.0.0.1: the requests
// that reach the camera, in order. The move timer's ticks come from the
// test, and only while the camera has its timer on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/camera_personalities.h"
#include "camera/camera_support.h"
#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "net/fmxZkoInet.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using test::FakeIpCamera;

enum class Op { Move, Stop, Tick, StopAll };
struct Step {
  Op What;
  TKoCamMovementEx Direction = kodLeft;
};

class BrandMoves : public testing::Test {
protected:
  void SetUp() override {
    KoInetResetForTests();
    for (TKoIPCamAPIType t : kTypes) FSaved[t] = KoIPCamProtocol(t);
    KoRegisterIPCamProtocol(kocatFoscam_ver1, TKoFoscamAPI_Ver1::Protocol());
    KoRegisterIPCamProtocol(kocatFoscam_ver1_2, TKoFoscamAPI_Ver1_2::Protocol());
    KoRegisterIPCamProtocol(kocatPanasonic, TKoPanasonicAPI::Protocol());
    KoRegisterIPCamProtocol(kocatDLink, TKoDLinkAPI::Protocol());
    KoRegisterIPCamProtocol(kocatAxis, TKoAxisAPI::Protocol());
    // Every request taken, unless a personality answers.
    Fake.SetHandler([](const FakeIpCamera::Request&, FakeIpCamera::Route& Reply) {
      Reply.Status = 200;
      Reply.Body = "OK";
      return true;
    });
  }
  // A new camera of the brand, waiting for its commands.
  void SetUpCamera(TKoCameraType Type, TKoProtocolVersion Version) {
    Cam.reset(new TKoCamera(nullptr));
    Moved.clear();
    Ticking = false;
    Cam->SetCameraHost("127.0.0.1");
    Cam->SetCameraPort(Fake.Port());
    Cam->SetSearchHTTPTimeOut(kotHuge);
    Cam->SetSendModeCMD(kosmWait);
    Cam->OnMoved = [this](TObject*, Integer Status) { Moved.push_back(Status); };
    Cam->SetMoveTickSource({[this](bool On) { Ticking = On; }, [this] { return Ticking; }});
    Cam->DoSetIPCameraTypes({Type});
    Cam->DoSetProtocolVersion(Version);
    Cam->DoSetVideoResolution(ko640_480);
  }
  void TearDown() override {
    Cam.reset();
    Fake.SetHandler(nullptr);
    for (TKoIPCamAPIType t : kTypes) KoRegisterIPCamProtocol(t, FSaved[t]);
    KoInetResetForTests();
  }
  void Run(const std::vector<Step>& Steps) {
    for (const Step& s : Steps) switch (s.What) {
        case Op::Move:
          Cam->Move(s.Direction);
          break;
        case Op::Stop:
          Cam->MoveStop(s.Direction);
          break;
        case Op::Tick:
          if (Ticking) Cam->DoTimerMove(nullptr);
          break;
        case Op::StopAll:
          Cam->MoveStop();
          break;
      }
  }
  // The paths asked (query included), in order.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Fake.Requests()) out.push_back(r.Path);
    return out;
  }

  static constexpr TKoIPCamAPIType kTypes[] = {kocatFoscam_ver1, kocatFoscam_ver1_2, kocatPanasonic,
                                               kocatDLink, kocatAxis};
  FakeIpCamera Fake;
  camtest::TCameraPtr Cam;
  std::vector<Integer> Moved;  // main thread
  bool Ticking = false;        // main thread

private:
  const TKoIPCamProtocol* FSaved[kocatTrendnet + 1] = {};
};

using BrandMovesThreads = BrandMoves;

// One sequence for every brand: a move and its stop, a diagonal held over
// two ticks with one half stopped between them, home, and a patrol with its
// stop.
TEST_F(BrandMoves, EachBrandSendsItsOwnRequestsInOrder) {
  const std::vector<Step> steps = {{Op::Move, kodLeft},   {Op::Stop, kodLeft},
                                   {Op::Move, kodUpLeft}, {Op::Tick},
                                   {Op::Stop, kodUp},     {Op::Tick},
                                   {Op::Stop, kodLeft},   {Op::Tick},
                                   {Op::Move, kodHome},   {Op::Move, kodHPatrol},
                                   {Op::Stop, kodHPatrol}};
  const std::string pana = "/nphControlCamera?Direction=";
  const std::string panaTail = "&Resolution=640x480&Quality=Standard&RPeriod=0&Size=STD&PresetOperation=Move";
  const std::string cgi = "/cgi-bin/CGIProxy.fcgi?cmd=";
  const std::string axis = "/axis-cgi/com/ptz.cgi?";
  struct Case {
    const char* Name;
    TKoCameraType Type;
    TKoProtocolVersion Version;
    std::vector<std::string> Paths;
  } cases[] = {
      {"Foscam first generation",
       koctFoscam,
       kopvVer1,
       {"/decoder_control.cgi?command=4", "/decoder_control.cgi?command=5", "/decoder_control.cgi?command=90",
        "/decoder_control.cgi?command=1", "/decoder_control.cgi?command=5", "/decoder_control.cgi?command=25",
        "/decoder_control.cgi?command=28", "/decoder_control.cgi?command=29"}},
      {"Foscam CGIProxy",
       koctFoscam,
       kopvVer1_2,
       // A patrol has no move here, but its stop is the one stop of all.
       {cgi + "ptzMoveLeft", cgi + "ptzStopRun", cgi + "ptzMoveUpLeft", cgi + "ptzStopRun",
        cgi + "ptzStopRun", cgi + "ptzReset", cgi + "ptzStopRun"}},
      // No stop requests: the timer repeats what stays held.
      {"Panasonic",
       koctPanasonic,
       kopvVer1,
       {pana + "PanLeft" + panaTail, pana + "PanLeft" + panaTail, pana + "TiltUp" + panaTail,
        pana + "PanLeft" + panaTail, pana + "TiltUp" + panaTail, pana + "PanLeft" + panaTail,
        pana + "HomePosition" + panaTail, pana + "PanScan" + panaTail}},
      {"D-Link", koctDLink, kopvVer1, {}},
      {"Axis",
       koctAxis,
       kopvVer1,
       {axis + "move=left", axis + "move=stop", axis + "move=upleft", axis + "move=upleft",
        axis + "move=stop", axis + "move=left", axis + "move=stop", axis + "move=home", axis + "rpan=360",
        axis + "rpan=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUpCamera(c.Type, c.Version);
    const size_t before = Fake.RequestCount();
    Run(steps);
    std::vector<std::string> paths = Paths();
    paths.erase(paths.begin(), paths.begin() + long(before));
    EXPECT_EQ(paths, c.Paths);
    EXPECT_FALSE(Ticking);
    EXPECT_FALSE(Cam->AreCommandsLocked());
  }
}

// The first generation turns the URL, not the reported move, by the flip.
TEST_F(BrandMoves, FlippedFirstGenerationMovesTheOtherWay) {
  SetUpCamera(koctFoscam, kopvVer1);
  Cam->DoSetFlip(2);
  EXPECT_TRUE(Cam->Move(kodLeft));
  EXPECT_EQ(Paths().back(), "/decoder_control.cgi?command=6");
  EXPECT_TRUE(Cam->MoveLeftStop());
  EXPECT_EQ(Paths().back(), "/decoder_control.cgi?command=7");
}

TEST_F(BrandMovesThreads, AStopWhileTheCameraHoldsTheMoveFollowsIt) {
  test::FoscamVer1Personality foscam(Fake);
  SetUpCamera(koctFoscam, kopvVer1);
  Cam->SetSendModeCMD(kosmNoWait);
  foscam.Hold("decoder_control.cgi");
  EXPECT_TRUE(Cam->Move(kodLeft));
  ASSERT_TRUE(Fake.WaitRequests(1));
  EXPECT_TRUE(Cam->MoveLeftStop());
  EXPECT_EQ(Fake.RequestCount(), 1u);
  foscam.Release();
  ASSERT_TRUE(PumpUntil([&] { return Moved.size() == 2; }));
  std::vector<std::string> commands;
  for (const auto& l : foscam.LogOf("decoder_control.cgi")) commands.push_back(l.Value("command"));
  EXPECT_EQ(commands, (std::vector<std::string>{"4", "5"}));
  EXPECT_FALSE(Cam->AreCommandsLocked());
}

TEST_F(BrandMovesThreads, MoveStopSendsTheFourStopsInOrder) {
  test::FoscamVer1Personality foscam(Fake);
  SetUpCamera(koctFoscam, kopvVer1);
  Cam->SetSendModeCMD(kosmNoWait);
  EXPECT_TRUE(Cam->MoveStop());
  ASSERT_TRUE(PumpUntil([&] { return Moved.size() == 4; }));
  std::vector<std::string> commands;
  for (const auto& l : foscam.LogOf("decoder_control.cgi")) commands.push_back(l.Value("command"));
  EXPECT_EQ(commands, (std::vector<std::string>{"5", "1", "7", "3"}));
  EXPECT_FALSE(Cam->AreCommandsLocked());
}

// The camera's flip through each Foscam generation: one image-setting
// command, whose end reads the settings back.
TEST_F(BrandMovesThreads, FlipThroughBothFoscamGenerations) {
  {
    test::FoscamVer1Personality foscam(Fake);
    SetUpCamera(koctFoscam, kopvVer1);
    EXPECT_TRUE(Cam->SetFlipHorizontally(true));
    ASSERT_EQ(foscam.LogOf("camera_control.cgi").size(), 1u);
    EXPECT_EQ(foscam.LogOf("camera_control.cgi")[0].Value("value"), "2");
    EXPECT_EQ(Cam->Flip(), 2);
    ASSERT_TRUE(PumpUntil([&] { return foscam.LogOf("get_camera_params.cgi").size() == 1; }));  // read back
    Cam.reset();
  }
  test::FoscamCGIProxyPersonality foscam(Fake);
  SetUpCamera(koctFoscam, kopvVer1_2);
  Cam->SetSendModeCMD(kosmNoWait);
  EXPECT_TRUE(Cam->SetFlipVertically(true));
  ASSERT_TRUE(PumpUntil([&] { return !Moved.empty(); }));
  EXPECT_EQ(Moved, std::vector<Integer>{0});
  const auto cmds = foscam.Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "mirrorVideo");
  EXPECT_EQ(cmds[1], "flipVideo");
  EXPECT_EQ(foscam.Get("flip.isFlip"), "1");
  EXPECT_EQ(Cam->Flip(), 1);
  EXPECT_FALSE(Cam->AreCommandsLocked());
}

}  // namespace
}  // namespace kelvora
