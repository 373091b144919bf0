// The camera's pan/tilt moves, flip and picture settings against a camera on
// 127.0.0.1 that answers every request (and can hold its replies), driven by
// protocol tables the test registers: "Foscam" URLs move without a timer,
// "Axis" URLs with one. The move timer's ticks come from the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/camera_support.h"
#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "camera/ipcam_values_double.h"
#include "net/fmxZkoInet.h"
#include "net/loopback.h"
#include "net/scripted_server.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using test::ScriptedServer;

// Indexed straight by TKoCamMovementEx, so the strings must stand in the enum's order; MoveURL,
// StopURL and the tests' expected stop paths read it unchecked.
const char* const kDir[] = {"home", "hpatrol", "vpatrol", "left",     "up",       "right",
                            "down", "upleft",  "upright", "downleft", "downright"};

// Reads host and port at each call, so a test can change the camera's address between two commands
// and the next URL follows.
std::string Base(IKoIPCamValues* C) {
  return "http://" + C->CameraHost() + ":" + std::to_string(C->CameraPort());
}
// The direction arrives already turned by the flip bits: kodLeft asked with flip 2 comes in as
// kodRight and gives "/move?right".
std::string MoveURL(IKoIPCamValues* C, TKoCamMovementEx D) { return Base(C) + "/move?" + kDir[D]; }
std::string StopURL(IKoIPCamValues* C, TKoCamMovementEx D) { return Base(C) + "/stop?" + kDir[D]; }
// The value doubles as a switch: "404" puts the request on the /404 path, which the fixture's
// server refuses, so SetBrightness(404) tests a refusal. An empty string means the brand has no
// URL for the property.
std::string PropURL(IKoIPCamValues* C, TKoCamProperty P, const std::string& V) {
  // Property 0 has no URL here.
  if (P == kocp_Hue) return {};
  return Base(C) + (V == "404" ? "/404" : "/set") + "?p=" + std::to_string(int(P)) + "&v=" + V;
}

// Covers both flip variables below. CallMethod takes it when the camera calls, and the fixture and
// the flip test take it to reset, read or change them.
std::mutex gFlipLock;
std::vector<std::string> gFlips;  // guarded by gFlipLock
bool gFlipOk = true;              // guarded by gFlipLock

// Records the parameter before it answers, so a refused flip still leaves an entry in gFlips.
// Methods other than flip fail and leave no trace.
bool CallMethod(IKoIPCamValues*, TKoCamMethod Method, const std::string& Param, std::string&) {
  if (Method != kocm_Flip) return false;
  std::lock_guard<std::mutex> lock(gFlipLock);
  gFlips.push_back(Param);
  return gFlipOk;
}

TKoCamMethods Methods(TKoCamPropertyGroup) { return {kocm_Move, kocm_Flip}; }
// Resolution, focus and video mode are not listed, yet ResolutionFocusAndVideoModeOfAnIPCamera
// expects their setters to send: the setters do not depend on this list.
TKoCamProperties Props(TKoCamPropertyGroup) {
  return {kocp_Brightness, kocp_Contrast, kocp_Saturation, kocp_Hue, kocp_Sharpness};
}
// The four results all differ, so a caller that mixes up two of them fails the comparison in
// ColourRangesByDeviceType. 40 is also the value ResetColorControlProperty must leave behind.
bool Range(IKoIPCamValues*, TKoColorControlProperty, Integer& Min, Integer& Max, Integer& Def,
           Integer& Step) {
  Min = 0;
  Max = 100;
  Def = 40;
  Step = 5;
  return true;
}

TKoIPCamProtocol MakeTable() {
  TKoIPCamProtocol t;
  t.GetMoveURL = MoveURL;
  t.GetStopURL = StopURL;
  t.SetPropURL = PropURL;
  t.CallMethod = CallMethod;
  t.GetAvailableMethods = Methods;
  t.GetAvailableProperties = Props;
  t.GetColorControlPropertyRange = Range;
  return t;
}
// Registered by address, so it has to outlive each camera that uses it. Foscam and Axis share this
// one table; the timer that only Axis starts therefore comes from the brand, not from the table.
const TKoIPCamProtocol kTable = MakeTable();

// Cuts the text between the first two spaces: for "GET /move?left HTTP/1.1" a is 3 and b is 14,
// giving the 10 characters from index 4, "/move?left". A head with fewer than two spaces gives an
// empty path.
std::string PathOf(const std::string& Head) {
  const size_t a = Head.find(' ');
  const size_t b = Head.find(' ', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : Head.substr(a + 1, b - a - 1);
}

// Holds the replies to paths starting with a prefix until opened.
class Gate {
public:
  // Must run before the request it should hold is sent. An empty prefix holds nothing, because
  // WaitFor takes it for an open gate.
  void Close(const std::string& Prefix) {
    std::lock_guard<std::mutex> lock(FLock);
    FPrefix = Prefix;
  }
  // Blocks the server's handler, not the test. The predicate is checked again at each wake-up, so
  // a spurious one does not let a held reply out.
  void WaitFor(const std::string& Path) {
    std::unique_lock<std::mutex> lock(FLock);
    FCond.wait(lock, [&] { return FPrefix.empty() || !Path.starts_with(FPrefix); });
  }
  // Clears the prefix under the lock but notifies after releasing it, so a woken waiter does not
  // run into a mutex still held here. More than one handler may be waiting, hence notify_all.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FPrefix.clear();
    }
    FCond.notify_all();
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  std::string FPrefix;  // guarded by FLock
};

// Joins a real TKoCamera to the loopback server through kTable. Requests are checked on the
// server's side, results through the two status vectors and the view double.
class CamMoves : public testing::Test {
protected:
  void SetUp() override {
    KoInetResetForTests();
    // The tables found here are put back in TearDown; without that, later tests in the same
    // process would go on with kTable.
    FSavedFoscam = KoIPCamProtocol(kocatFoscam_ver1);
    FSavedAxis = KoIPCamProtocol(kocatAxis);
    KoRegisterIPCamProtocol(kocatFoscam_ver1, &kTable);
    KoRegisterIPCamProtocol(kocatAxis, &kTable);
    {
      std::lock_guard<std::mutex> lock(gFlipLock);
      gFlips.clear();
      gFlipOk = true;
    }
    Cam.reset(new TKoCamera(nullptr));
    Cam->SetCameraHost("127.0.0.1");
    Cam->SetCameraPort(Server.Port());
    Cam->SetSearchHTTPTimeOut(kotHuge);
    Cam->DoSetIPCameraTypes({koctFoscam});
    // In wait mode a command has finished when its call returns, so most tests look at requests
    // and reports without pumping. Tests that need a command still running switch to kosmNoWait.
    Cam->SetSendModeCMD(kosmWait);
    // Status 0 stands for success and 1 for failure, in this callback and the next.
    Cam->OnMoved = [this](TObject*, Integer Status) { Moved.push_back(Status); };
    Cam->OnSetProperty = [this](TObject*, Integer Status) { Reports.push_back(Status); };
    // The first function switches the ticks and the second tells whether they are on. No timer
    // runs behind them: a test reads Ticking and calls DoTimerMove itself.
    Cam->SetMoveTickSource({[this](bool On) { Ticking = On; }, [this] { return Ticking; }});
    Cam->RegisterCamView(&View);
  }
  // The order matters. The gate opens first, as a handler stuck in WaitFor would hold up the
  // teardown; the view leaves while the camera still exists; the camera goes before its protocol
  // tables are swapped back.
  void TearDown() override {
    Gate.Open();
    if (Cam) Cam->UnRegisterCamView(&View);
    Cam.reset();
    KoRegisterIPCamProtocol(kocatFoscam_ver1, FSavedFoscam);
    KoRegisterIPCamProtocol(kocatAxis, FSavedAxis);
    KoInetResetForTests();
  }
  // The paths asked, each once (a request may be repeated for a login).
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    // Keeps the order of Server.Requests(), so the tests can take back() as the latest request.
    for (const auto& r : Server.Requests()) out.push_back(PathOf(r.head));
    return out;
  }

  // The member hides the class of the same name, hence the "class" keyword. It is declared before
  // Server so that it is destroyed after it, because the server's handler uses it.
  class Gate Gate;
  // The wait sits between receiving and answering, so a held request already counts for
  // WaitRequests and Paths. Paths outside /404, stops included, get a 200.
  ScriptedServer Server{[this](ScriptedServer::Conn& c, const std::string& Head, int) {
    const std::string path = PathOf(Head);
    Gate.WaitFor(path);
    if (path.starts_with("/404")) return c.Send(test::Reply("HTTP/1.1 404 Not Found", "", "no"));
    return c.Send(test::Reply("HTTP/1.1 200 OK", "", "ok"));
  }};
  camtest::TCameraPtr Cam;
  camtest::TCamViewDouble View;
  std::vector<Integer> Moved;    // main thread
  std::vector<Integer> Reports;  // main thread
  bool Ticking = false;          // main thread

private:
  const TKoIPCamProtocol* FSavedFoscam = nullptr;
  const TKoIPCamProtocol* FSavedAxis = nullptr;
};

// Moves on threads: the command thread and the held replies.
using CamMovesThreads = CamMoves;

// ---- directions ----

TEST_F(CamMoves, FlipBitsTurnTheURLButNotTheReportedMove) {
  // Bit 1 swaps up and down, bit 2 left and right: flip 2 turns upright into upleft, and flip 3
  // turns downleft into upright. Home and the patrol keep their URL whatever the bits are.
  struct Case {
    Integer Flip;
    TKoCamMovementEx Asked;
    const char* Path;
  } cases[] = {
      {0, kodLeft, "/move?left"}, {2, kodLeft, "/move?right"},      {2, kodUpRight, "/move?upleft"},
      {1, kodUp, "/move?down"},   {1, kodUpLeft, "/move?downleft"}, {3, kodDownLeft, "/move?upright"},
      {3, kodHome, "/move?home"}, {2, kodHPatrol, "/move?hpatrol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kDir[c.Asked]) + " flip " + std::to_string(c.Flip));
    // Stores the bits without a request, so the count taken next belongs to the move alone.
    Cam->DoSetFlip(c.Flip);
    const size_t before = Server.Requests().size();
    Moved.clear();
    View.Notices.Clear();
    EXPECT_TRUE(Cam->Move(c.Asked));
    // Has to stop the test on failure: back() on an empty list is undefined, and an older request
    // could pass for the new one.
    ASSERT_GT(Server.Requests().size(), before);
    EXPECT_EQ(Paths().back(), c.Path);
    EXPECT_EQ(Moved, std::vector<Integer>{0});
    EXPECT_EQ(View.Notices.List(), std::vector<std::string>{"control:0"});
    // The flags are the asked direction's: held, no longer executing.
    if (c.Asked != kodHome && c.Asked < kodUpLeft) {
      // Reached for left, up and the patrol; home and the diagonals are skipped. The flags are
      // looked up by the asked direction even where the URL was turned.
      EXPECT_TRUE(Cam->MoveFlags(c.Asked).Held);
      EXPECT_FALSE(Cam->MoveFlags(c.Asked).Executing);
      EXPECT_TRUE(Cam->MoveStop(c.Asked));
      // The stop is turned the same way as its move: left under flip 2 must end with
      // "/stop?right", or the camera would keep moving.
      EXPECT_EQ(Paths().back(), std::string("/stop?") + kDir[Cam->GetRealDirection(c.Asked)]);
    }
  }
}

TEST_F(CamMoves, GetMoveDirectionPrefersDiagonals) {
  // Two separate moves, both still held, have to be read back as the one diagonal they form.
  Cam->Move(kodLeft);
  Cam->Move(kodUp);
  TKoCamMovementEx d;
  ASSERT_TRUE(Cam->GetMoveDirection(d));
  EXPECT_EQ(d, kodUpLeft);
  EXPECT_TRUE(Cam->MoveStop(kodLeft));
  ASSERT_TRUE(Cam->GetMoveDirection(d));
  EXPECT_EQ(d, kodUp);
  EXPECT_TRUE(Cam->MoveStop(kodUp));
  EXPECT_FALSE(Cam->GetMoveDirection(d));
  // A second stop of the same direction sends nothing.
  const size_t n = Server.Requests().size();
  EXPECT_FALSE(Cam->MoveStop(kodUp));
  EXPECT_EQ(Server.Requests().size(), n);
}

TEST_F(CamMoves, NothingForOtherTypesOrWithoutURLs) {
  Cam->SetDeviceType(kodtFile);
  EXPECT_FALSE(Cam->Move(kodLeft));
  EXPECT_FALSE(Cam->MoveStop(kodLeft));
  Cam->SetDeviceType(kodtIPCamera);
  // An empty brand set leaves the camera without a protocol table to ask, so Move fails before a
  // request is made.
  Cam->DoSetIPCameraTypes({});  // no brand: no URL
  EXPECT_FALSE(Cam->Move(kodLeft));
  // Nothing ran, so the direction is not left executing.
  EXPECT_FALSE(Cam->MoveFlags(kodLeft).Executing);
  // The failed attempts must leave nothing behind that blocks the direction, so the same move now
  // succeeds.
  Cam->DoSetIPCameraTypes({koctFoscam});
  EXPECT_TRUE(Cam->Move(kodLeft));
  EXPECT_TRUE(Server.Requests().size() >= 1);
}

// ---- held stops and the timer ----

TEST_F(CamMovesThreads, AStopDuringTheMoveGoesOutAfterIt) {
  // Move has to return while its reply is held; in wait mode this call would block on the closed
  // gate.
  Cam->SetSendModeCMD(kosmNoWait);
  Gate.Close("/move");
  EXPECT_TRUE(Cam->Move(kodLeft));
  // Makes sure the move is under way at the server before the stop is asked for.
  ASSERT_TRUE(Server.WaitRequests(1));
  // True here means accepted, not sent: the stop is kept as StopPending and the request list still
  // shows the move alone.
  EXPECT_TRUE(Cam->MoveLeftStop());
  EXPECT_TRUE(Cam->MoveFlags(kodLeft).StopPending);
  EXPECT_EQ(Paths(), std::vector<std::string>{"/move?left"});
  Gate.Open();
  // One report for the move and one for the stop. Pumping is needed because the callbacks arrive
  // on the main thread.
  ASSERT_TRUE(PumpUntil([&] { return Moved.size() == 2; }));
  EXPECT_EQ(Paths().back(), "/stop?left");
  EXPECT_EQ(Moved, (std::vector<Integer>{0, 0}));
  EXPECT_FALSE(Cam->MoveFlags(kodLeft).Held);
  EXPECT_FALSE(Cam->AreCommandsLocked());
}

TEST_F(CamMovesThreads, MoveStopSendsAllFourStopsInOrder) {
  Cam->SetSendModeCMD(kosmNoWait);
  // Without a direction the call does not look at what is held: nothing moves here, yet four stops
  // go out. MoveStop with a direction that is no longer held sends nothing.
  EXPECT_TRUE(Cam->MoveStop());
  ASSERT_TRUE(PumpUntil([&] { return Moved.size() == 4; }));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/stop?left", "/stop?up", "/stop?right", "/stop?down"}));
  EXPECT_EQ(Moved, (std::vector<Integer>{0, 0, 0, 0}));
  EXPECT_FALSE(Cam->AreCommandsLocked());
}

TEST_F(CamMoves, TimerBrandKeepsRepeatingWhatStaysHeld) {
  Cam->DoSetIPCameraTypes({koctAxis});
  // A diagonal holds both of its halves, up and left, which is why the two can be stopped one
  // after the other below.
  EXPECT_TRUE(Cam->Move(kodUpLeft));
  EXPECT_TRUE(Ticking);
  EXPECT_EQ(Paths().back(), "/move?upleft");
  // Up goes; left stays held, and so does the timer.
  EXPECT_TRUE(Cam->MoveUpStop());
  EXPECT_EQ(Paths().back(), "/stop?up");
  EXPECT_TRUE(Cam->MoveFlags(kodLeft).Held);
  EXPECT_TRUE(Ticking);
  for (int tick = 0; tick < 2; ++tick) {
    // Stands in for one timer tick. The last path before the first tick was "/stop?up", so finding
    // "/move?left" proves that a new request went out.
    Cam->DoTimerMove(nullptr);
    EXPECT_EQ(Paths().back(), "/move?left");
  }
  // The last held direction takes the timer with it.
  EXPECT_TRUE(Cam->MoveLeftStop());
  EXPECT_EQ(Paths().back(), "/stop?left");
  EXPECT_FALSE(Ticking);
  const size_t n = Server.Requests().size();
  // A tick that arrives after the last stop must not start the camera moving again.
  Cam->DoTimerMove(nullptr);
  EXPECT_EQ(Server.Requests().size(), n);
}

TEST_F(CamMovesThreads, TimerBrandStartsItsTimerInNoWaitModeToo) {
  Cam->DoSetIPCameraTypes({koctAxis});
  Cam->SetSendModeCMD(kosmNoWait);
  EXPECT_TRUE(Cam->Move(kodRight));
  // Checked before any pumping: the timer starts within Move itself, not when the reply comes.
  EXPECT_TRUE(Ticking);
  // A tick while the move runs waits for the next one.
  const size_t n = Server.Requests().size();
  Cam->DoTimerMove(nullptr);
  // The move's own request may reach the server after n was read, so one more is allowed; a second
  // one would come from the tick.
  EXPECT_LE(Server.Requests().size(), n + 1);
  ASSERT_TRUE(PumpUntil([&] { return Moved.size() == 1; }));
  EXPECT_TRUE(Cam->MoveRightStop());
  ASSERT_TRUE(PumpUntil([&] { return Moved.size() == 2; }));
  EXPECT_FALSE(Ticking);
}

// ---- a camera's stored settings ----

TEST_F(CamMoves, StoreOperationsChangeTheFieldAndSendNothing) {
  // The DoSet functions store a value without telling the camera, as code that has just read the
  // value from it needs. The two emptiness checks near the end cover the whole series.
  TKoCamera& c = *Cam;
  c.DoSetVideoResolution(ko640_480);
  EXPECT_EQ(c.VideoResolution(), ko640_480);
  c.DoSetQuality(qtFavorClarity);
  EXPECT_EQ(c.Quality(), qtFavorClarity);
  c.DoSetFocusType(kocfFocusFar);
  EXPECT_EQ(c.FocusType(), kocfFocusFar);
  c.DoSetFocusDistance(7);
  EXPECT_EQ(c.FocusDistance(), 7);
  c.DoSetVideoMode(vmOutdoor);
  EXPECT_EQ(c.VideoMode(), vmOutdoor);
  c.DoSetBrightness(11);
  c.DoSetContrast(12);
  c.DoSetHue(13);
  c.DoSetSaturation(14);
  c.DoSetSharpness(15);
  EXPECT_EQ(c.GetBrightness(), 11);
  EXPECT_EQ(c.GetContrast(), 12);
  EXPECT_EQ(c.GetHue(), 13);
  EXPECT_EQ(c.GetSaturation(), 14);
  EXPECT_EQ(c.GetSharpness(), 15);
  c.DoSetFlip(3);
  // 3 is both flip bits, 1 for vertical and 2 for horizontal, so both getters answer true.
  EXPECT_TRUE(c.GetFlipHorizontally());
  EXPECT_TRUE(c.GetFlipVertically());
  c.DoSetDLinkModelIndex(2);
  EXPECT_EQ(c.DLinkModelIndex(), 2);
  c.DoSetAxisParamScriptName("param.cgi");
  EXPECT_EQ(c.AxisParamScriptName(), "param.cgi");
  c.DoSetProtocolVersion(kopvVer1_2);
  EXPECT_EQ(c.ProtocolVersion(), kopvVer1_2);
  // False with the access a new camera starts with and with uaVisitor; uaOperator is enough to
  // turn it true.
  EXPECT_FALSE(c.IsControllableCamera());
  c.DoSetUserAccess(uaVisitor);
  EXPECT_FALSE(c.IsControllableCamera());
  c.DoSetUserAccess(uaOperator);
  EXPECT_TRUE(c.IsControllableCamera());
  EXPECT_EQ(c.CameraSearchTimeOut(), 3000);
  EXPECT_EQ(c.MaxCameraSearchThreadCount(), 40);
  EXPECT_TRUE(Server.Requests().empty());
  EXPECT_TRUE(Reports.empty());
  // Comes after the silence checks because it is an ordinary setter. A negative rate ends up as 0
  // in the tree.
  c.SetBitrate(-5);
  EXPECT_EQ(c.Parameters()->Decoder()->Bitrate(), 0);
  EXPECT_EQ(c.GetBitrate(), 0);
}

TEST_F(CamMoves, StoreOperationsThroughTheInterfaceOfTheDouble) {
  test::CamValues v;
  // The calls go through the interface so that the double's overrides are what is tested; the
  // field read at the end shows that storing the access level also updates IsControllableCamera.
  IKoIPCamValues& i = v;
  i.DoSetBrightness(9);
  i.DoSetFlip(2);
  i.DoSetAxisParamScriptName("x");
  i.DoSetUserAccess(uaAdmin);
  EXPECT_EQ(i.Brightness(), 9);
  EXPECT_EQ(i.Flip(), 2);
  EXPECT_EQ(i.AxisParamScriptName(), "x");
  EXPECT_TRUE(v.Fields().IsControllableCamera);
}

// ---- picture settings ----

TEST_F(CamMoves, PictureSettingsOfAnIPCamera) {
  using Setter = void (TKoCamera::*)(Integer);
  using Getter = Integer (TKoCamera::*)();
  // One row ties setter, getter and property number together, so a setter wired to a neighbour's
  // property shows up in the URL or in the value read back.
  struct Case {
    const char* Name;
    Setter Set;
    Getter Get;
    TKoCamProperty Prop;
  } cases[] = {
      {"brightness", &TKoCamera::SetBrightness, &TKoCamera::GetBrightness, kocp_Brightness},
      {"contrast", &TKoCamera::SetContrast, &TKoCamera::GetContrast, kocp_Contrast},
      {"saturation", &TKoCamera::SetSaturation, &TKoCamera::GetSaturation, kocp_Saturation},
      {"sharpness", &TKoCamera::SetSharpness, &TKoCamera::GetSharpness, kocp_Sharpness},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reports.clear();
    Moved.clear();
    (Cam.get()->*c.Set)(50);
    EXPECT_EQ((Cam.get()->*c.Get)(), 50);
    EXPECT_EQ(Paths().back(), "/set?p=" + std::to_string(int(c.Prop)) + "&v=50");
    // Picture settings report through OnMoved, like a move.
    EXPECT_EQ(Moved, std::vector<Integer>{0});
    // A refused command keeps the old value and says so.
    (Cam.get()->*c.Set)(404);
    EXPECT_EQ((Cam.get()->*c.Get)(), 50);
    // Reports was last cleared before the accepted 50, so the single 1 also shows that a success
    // adds nothing here.
    EXPECT_EQ(Reports, std::vector<Integer>{1});
  }
  // No URL for it: not stored, a failure.
  Reports.clear();
  Cam->SetHue(5);
  EXPECT_EQ(Cam->GetHue(), 0);
  EXPECT_EQ(Reports, std::vector<Integer>{1});
  // Without a host nothing changes and nothing is said.
  Reports.clear();
  Cam->SetCameraHost("");
  // Counted after the host is gone: the setter has to give up before it builds a request.
  const size_t n = Server.Requests().size();
  Cam->SetBrightness(77);
  EXPECT_EQ(Cam->GetBrightness(), 50);
  EXPECT_TRUE(Reports.empty());
  EXPECT_EQ(Server.Requests().size(), n);
  // ... but the resolution is stored.
  Cam->SetVideoResolution(ko320_240);
  EXPECT_EQ(Cam->VideoResolution(), ko320_240);
  // The quality is only ever read from the camera.
  Cam->SetQuality(qtFavorMotion);
  EXPECT_EQ(Cam->Quality(), qtStandard);
}

TEST_F(CamMoves, ResolutionFocusAndVideoModeOfAnIPCamera) {
  // Each goes out as its property's URL and is stored once the camera took it.
  EXPECT_EQ(Cam->GetFocusDistance(), 0);
  // Enum values travel as their integer, and the getter shows the new one only after the camera's
  // 200.
  Cam->SetVideoResolution(ko640_480);
  EXPECT_EQ(Paths().back(),
            "/set?p=" + std::to_string(int(kocp_VideoResolution)) + "&v=" + std::to_string(int(ko640_480)));
  EXPECT_EQ(Cam->VideoResolution(), ko640_480);
  Cam->SetFocusType(kocfFocusFar);
  EXPECT_EQ(Paths().back(),
            "/set?p=" + std::to_string(int(kocp_FocusType)) + "&v=" + std::to_string(int(kocfFocusFar)));
  EXPECT_EQ(Cam->FocusType(), kocfFocusFar);
  Cam->SetFocusDistance(12);
  EXPECT_EQ(Paths().back(), "/set?p=" + std::to_string(int(kocp_FocusDist)) + "&v=12");
  EXPECT_EQ(Cam->GetFocusDistance(), 12);
  Cam->SetVideoMode(vmOutdoor);
  EXPECT_EQ(Paths().back(),
            "/set?p=" + std::to_string(int(kocp_VideoMode)) + "&v=" + std::to_string(int(vmOutdoor)));
  EXPECT_EQ(Cam->VideoMode(), vmOutdoor);
  EXPECT_TRUE(Reports.empty());
  // Refused: the old value stays; only the video mode says nothing.
  Cam->SetFocusDistance(404);
  // 404 selects the refusing path in PropURL, so the 12 accepted before must survive.
  EXPECT_EQ(Cam->GetFocusDistance(), 12);
  EXPECT_EQ(Reports, std::vector<Integer>{1});
  Reports.clear();
  const size_t n = Server.Requests().size();
  Cam->SetCameraHost("");
  Cam->SetFocusType(kocfFocusNear);
  Cam->SetVideoMode(vm50HZ);
  EXPECT_EQ(Cam->FocusType(), kocfFocusFar);
  EXPECT_EQ(Cam->VideoMode(), vmOutdoor);
  EXPECT_EQ(Server.Requests().size(), n);
  EXPECT_TRUE(Reports.empty());
}

TEST_F(CamMoves, ColourRangesByDeviceType) {
  // Starting at -1 makes an output the call leaves untouched visible.
  Integer lo = -1, hi = -1, def = -1, step = -1;
  // Only what the credentials may reach has a range.
  EXPECT_FALSE(Cam->GetColorControlPropertyRange(koccpContrast, lo, hi, def, step));
  Cam->DoSetUserAccess(uaAdmin);
  EXPECT_TRUE(Cam->GetColorControlPropertyRange(koccpContrast, lo, hi, def, step));
  EXPECT_EQ(std::vector<Integer>({lo, hi, def, step}), std::vector<Integer>({0, 100, 40, 5}));
  EXPECT_TRUE(Cam->ResetColorControlProperty(koccpContrast));
  EXPECT_EQ(Cam->GetContrast(), 40);
  Cam->SetDeviceType(kodtDesktop);
  // False, yet the outputs are filled: 0 to 255 with default 128 for brightness, and an empty
  // range with step 1 for hue. A caller must go by the result, not by the numbers.
  EXPECT_FALSE(Cam->GetColorControlPropertyRange(koccpBrightness, lo, hi, def, step));
  EXPECT_EQ(std::vector<Integer>({lo, hi, def, step}), std::vector<Integer>({0, 255, 128, 1}));
  EXPECT_FALSE(Cam->GetColorControlPropertyRange(koccpHue, lo, hi, def, step));
  EXPECT_EQ(std::vector<Integer>({lo, hi, def, step}), std::vector<Integer>({0, 0, 0, 1}));
  Cam->SetDeviceType(kodtRTSP);
  EXPECT_FALSE(Cam->ResetImageSetting());
}

TEST_F(CamMoves, FlipSendsTheNewBitsAndStoresThemOnSuccess) {
  // The parameter is the whole new mask, not the changed bit: horizontal on gives 2, vertical
  // added gives 3, horizontal off again leaves 1.
  EXPECT_TRUE(Cam->SetFlipHorizontally(true));
  EXPECT_TRUE(Cam->SetFlipVertically(true));
  EXPECT_TRUE(Cam->SetFlipHorizontally(false));
  {
    std::lock_guard<std::mutex> lock(gFlipLock);
    EXPECT_EQ(gFlips, (std::vector<std::string>{"2", "3", "1"}));
    // Changed within the locked block, after the three good flips were compared, so that the next
    // call is refused.
    gFlipOk = false;
  }
  EXPECT_EQ(Cam->Flip(), 1);
  // Would send 2; the refusal keeps the stored 1 and adds the one failure report.
  EXPECT_FALSE(Cam->SetFlipHorizontallyFlipVertically(true, false));
  EXPECT_EQ(Cam->Flip(), 1);
  EXPECT_EQ(Reports, std::vector<Integer>{1});
  // A web camera has no flip.
  Cam->SetDeviceType(kodtWebCamera);
  EXPECT_FALSE(Cam->SetFlipVertically(false));
}

}  // namespace
}  // namespace kelvora
