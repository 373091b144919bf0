// Discovery end to end on loopback: the camera's own factories (no doubles)
// against the fake camera's brand personalities: each brand's ladder by
// login, the URL-table walk and drain, aborts, the time-outs, preparation
// into the configuration tree, and a configuration write through the
// set-property thread.
#include "camera/fmxZkoSearchCamThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "camera/camera_personalities.h"
#include "camera/camera_support.h"
#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoCamera_Params.h"
#include "net/loopback.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using test::CameraPersonality;
using test::FakeIpCamera;

// A fake camera with one personality. The camera's connections are stopped
// before the personality goes, so no request reaches a half-gone one.
struct Site {
  // P is built on a reference to Fake, so Fake is declared first and destroyed last.
  FakeIpCamera Fake;
  std::unique_ptr<CameraPersonality> P;
  template <class T>
  T& Make() {
    // A site holds one personality; a second Make would destroy the first. The returned reference
    // stays owned by the site.
    P = std::make_unique<T>(Fake);
    return static_cast<T&>(*P);
  }
  ~Site() {
    // Held requests are let go before the server stops, so that Stop finds no handler still
    // waiting on a hold.
    if (P) P->Release();
    Fake.Stop();
  }
};

// Values of the same brand differ just in how MakePersonality sets up the fake, and TypeOf maps
// them back to one camera type.
enum class Brand { FoscamVer1, CGIProxy, Panasonic, DLink, DLinkNewPage, DLinkUnknownModel, Axis, AxisNoPTZ };

std::unique_ptr<CameraPersonality> MakePersonality(Brand B, FakeIpCamera& Fake) {
  switch (B) {
    case Brand::FoscamVer1:
      return std::make_unique<test::FoscamVer1Personality>(Fake);
    case Brand::CGIProxy: {
      auto p = std::make_unique<test::FoscamCGIProxyPersonality>(Fake);
      p->Set("io.alarmLevel", "1");
      return p;
    }
    case Brand::Panasonic:
      return std::make_unique<test::PanasonicPersonality>(Fake);
    case Brand::DLink:
    case Brand::DLinkNewPage:
    case Brand::DLinkUnknownModel: {
      // The flag is false for DLinkNewPage alone. The two model names separate a model with a
      // known family (index 1) from one without (index 0).
      auto p = std::make_unique<test::DLinkPersonality>(Fake, B != Brand::DLinkNewPage);
      p->Set("Model", B == Brand::DLinkUnknownModel ? "DCS-932L" : "DCS-930");
      return p;
    }
    case Brand::Axis:
    case Brand::AxisNoPTZ: {
      auto p = std::make_unique<test::AxisPersonality>(Fake);
      // Without this entry an Axis login of level 4 is rated uaVisitor instead of uaAdmin, which
      // is what the AxisNoPTZ case checks.
      if (B == Brand::Axis) p->Set("root.PTZ.Support.S1.AbsolutePan", "yes");
      return p;
    }
  }
  return nullptr;
}

TKoCameraType TypeOf(Brand B) {
  switch (B) {
    case Brand::FoscamVer1:
    case Brand::CGIProxy:
      return koctFoscam;
    case Brand::Panasonic:
      return koctPanasonic;
    case Brand::Axis:
    case Brand::AxisNoPTZ:
      return koctAxis;
    // The three D-Link variants end up here.
    default:
      return koctDLink;
  }
}

// A camera with the package's own discovery factories, pointed at Port.
class DiscoveryRig {
public:
  // The rig logs in as "ann" with "secret"; the tests add that login to the personality at the
  // level they need. The handlers capture this, so a rig must stay where it was built.
  explicit DiscoveryRig(Word Port) : Camera(new TKoCamera(nullptr)) {
    Camera->SetCameraHost("127.0.0.1");
    Camera->SetCameraPort(Port);
    // Nobody listens there, so an RTSP connection is refused at once instead of using up a
    // time-out.
    Camera->SetRTSPPort(ClosedPort());
    Camera->SetUserName("ann");
    Camera->SetUserPassword("secret");
    Camera->SetSearchHTTPTimeOut(kotShort);
    Camera->SetMJPEGTimeOut(kotShort);
    Camera->OnSearchComplete = [this](TObject*, Integer S) { Completes.push_back(S); };
    Camera->OnPrepared = [this](TObject*, Integer S) { Prepared.push_back(S); };
    Camera->OnCommandStart = [this](TObject*, Integer S) { Starts.push_back(S); };
  }
  ~DiscoveryRig() {
    // The handlers write to the vectors below, which are declared after Camera and so destroyed
    // before it. They are taken off first so that a camera stopping its work cannot call into dead
    // vectors.
    if (Camera) Camera->OnSearchComplete = Camera->OnPrepared = Camera->OnCommandStart = nullptr;
  }
  // A loopback port nobody listens on: a connection is refused at once.
  static Word ClosedPort() {
    // The listener is used just to obtain a free port. It closes on return, after the number has
    // been copied out.
    test::Listener l;
    return l.port;
  }
  camtest::TCameraPtr Camera;
  std::vector<Integer> Completes, Prepared, Starts;  // main thread
};

// ---- each brand at its level ----

struct LadderCase {
  Brand B;
  int Level;  // the login's level at the personality, 0: no such login
  bool RightPassword;
  // uaNone stands for a brand that was not recognised. uaPresent means the camera was recognised
  // but the login has no rights on it.
  TKoUserAccess Want;
};

class SearchCamLadderThreads : public testing::TestWithParam<LadderCase> {};

TEST_P(SearchCamLadderThreads, TheBrandsProbeFindsTheLoginsLevel) {
  const LadderCase c = GetParam();
  Site site;
  FakeIpCamera& fake = site.Fake;
  site.P = MakePersonality(c.B, fake);
  CameraPersonality* personality = site.P.get();
  if (c.Level > 0) personality->AddLogin("ann", "secret", c.Level);
  personality->AddLogin("root", "root-pass", 4);
  DiscoveryRig rig(fake.Port());
  if (!c.RightPassword) rig.Camera->SetUserPassword("wrong");
  rig.Camera->DoSetUserAccess(uaVisitor);  // a level from before: the probe replaces it
  bool found = false;
  // The probes are called directly, without a search around them, and their result is ready on
  // return.
  switch (TypeOf(c.B)) {
    case koctFoscam:
      found = rig.Camera->IsFoscam("127.0.0.1", fake.Port());
      break;
    case koctPanasonic:
      found = rig.Camera->IsPanasonic("127.0.0.1", fake.Port());
      break;
    case koctDLink:
      found = rig.Camera->IsDLink("127.0.0.1", fake.Port());
      break;
    default:
      found = rig.Camera->IsAxis("127.0.0.1", fake.Port());
      break;
  }
  // A refused login can still count as a find: a Foscam with the wrong password gives uaPresent
  // and true.
  EXPECT_EQ(found, c.Want != uaNone);
  EXPECT_EQ(rig.Camera->UserAccess(), c.Want);
  // OnCommandStart fires once per probe, with 0 for a find and 1 for none.
  EXPECT_EQ(rig.Starts, std::vector<Integer>{found ? 0 : 1});
  if (c.B == Brand::CGIProxy) {
    EXPECT_EQ(rig.Camera->ProtocolVersion(), kopvVer1_2);
  }
  if (c.B == Brand::FoscamVer1) {
    EXPECT_EQ(rig.Camera->ProtocolVersion(), kopvVer1);
  }
  // A known model keeps its family, whatever the level; an unknown one 0.
  if (TypeOf(c.B) == koctDLink) {
    // The condition covers both comparisons: DLink with uaAdmin expects 1, while DLinkUnknownModel
    // expects 0 although the camera was found.
    EXPECT_EQ(rig.Camera->DLinkModelIndex(), c.Want == uaNone || c.B == Brand::DLinkUnknownModel ? 0 : 1);
  }
}

// A wrong password separates the brands: the Foscam cases still end at uaPresent, because the
// status page answers without a login, while Panasonic, D-Link and Axis give uaNone.
INSTANTIATE_TEST_SUITE_P(
    Brands, SearchCamLadderThreads,
    testing::Values(
        // First generation: the status page answers everyone; a refusal is
        // the camera's "<html>" page.
        LadderCase{Brand::FoscamVer1, 4, true, uaAdmin}, LadderCase{Brand::FoscamVer1, 3, true, uaOperator},
        LadderCase{Brand::FoscamVer1, 2, true, uaVisitor}, LadderCase{Brand::FoscamVer1, 4, false, uaPresent},
        LadderCase{Brand::CGIProxy, 4, true, uaAdmin}, LadderCase{Brand::CGIProxy, 2, true, uaVisitor},
        LadderCase{Brand::CGIProxy, 4, false, uaPresent},
        // Panasonic: one page shows what the login may do; never admin.
        LadderCase{Brand::Panasonic, 4, true, uaOperator}, LadderCase{Brand::Panasonic, 2, true, uaVisitor},
        LadderCase{Brand::Panasonic, 1, true, uaPresent}, LadderCase{Brand::Panasonic, 3, false, uaNone},
        LadderCase{Brand::DLink, 4, true, uaAdmin}, LadderCase{Brand::DLink, 3, true, uaOperator},
        LadderCase{Brand::DLink, 2, true, uaVisitor}, LadderCase{Brand::DLink, 1, true, uaPresent},
        LadderCase{Brand::DLink, 4, false, uaNone},
        // The second probe page names the model in "system.modelname".
        LadderCase{Brand::DLinkNewPage, 4, true, uaAdmin},
        LadderCase{Brand::DLinkUnknownModel, 4, true, uaPresent}, LadderCase{Brand::Axis, 4, true, uaAdmin},
        LadderCase{Brand::Axis, 3, true, uaOperator}, LadderCase{Brand::AxisNoPTZ, 4, true, uaVisitor},
        LadderCase{Brand::Axis, 4, false, uaNone}));

// ---- the search ----

TEST(SearchCamThreads, ASearchFindsTheBrandAndPreparesTheTree) {
  Site site;
  FakeIpCamera& fake = site.Fake;
  auto& axis = site.Make<test::AxisPersonality>();
  axis.Set("root.PTZ.Support.S1.AbsolutePan", "yes");
  axis.AddLogin("ann", "secret", 4);
  DiscoveryRig rig(fake.Port());
  // With kosmWait SearchCamera returns after the search has ended, so the results can be checked
  // without pumping.
  rig.Camera->SetSendModeCMD(kosmWait);
  // An empty filter leaves no brand out; the same call finds a Foscam in a test further down.
  EXPECT_TRUE(rig.Camera->SearchCamera({}));
  EXPECT_EQ(rig.Completes, std::vector<Integer>{0});
  EXPECT_EQ(rig.Camera->IPCameraTypes(), TKoCameraTypes{koctAxis});
  EXPECT_EQ(rig.Camera->UserAccess(), uaAdmin);
  EXPECT_EQ(rig.Camera->CameraHost(), "127.0.0.1");
  // The preparation read the list into the tree and the users from "pwdgrp".
  EXPECT_EQ(rig.Camera->AxisParamScriptName(), "param");
  EXPECT_EQ(rig.Camera->Parameters()->Version(), "4.49");
  EXPECT_GE(rig.Camera->Users()->Count(), 1);
  EXPECT_EQ(rig.Camera->Brightness(), 8);
  EXPECT_TRUE(axis.LogOf("axis-cgi/pwdgrp.cgi").size() >= 2);  // the probe's and the users read
}

TEST(SearchCamThreads, AnUnreachableHostEndsAtOnceWithNothing) {
  DiscoveryRig rig(DiscoveryRig::ClosedPort());
  rig.Camera->SetSendModeCMD(kosmWait);
  // A level left over from before must not survive a search that finds nothing.
  rig.Camera->DoSetUserAccess(uaAdmin);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig.Camera->SearchCamera({}));
  // A refused connection answers at once: far below any time-out profile.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(rig.Completes, std::vector<Integer>{1});
  EXPECT_TRUE(rig.Camera->IPCameraTypes().Empty());
  EXPECT_EQ(rig.Camera->UserAccess(), uaNone);
}

TEST(SearchCamThreads, SearchCameraToIPRunsTheRealProbes) {
  Site site;
  FakeIpCamera& fake = site.Fake;
  // No login is added, and "ann" still gets uaOperator, the highest level the Panasonic probe
  // gives in the cases above.
  site.Make<test::PanasonicPersonality>();
  DiscoveryRig rig(fake.Port());
  rig.Camera->SetSendModeCMD(kosmWait);
  EXPECT_EQ(rig.Camera->SearchCameraToIP("127.0.0.1", fake.Port(), {}), TKoCameraTypes{koctPanasonic});
  EXPECT_EQ(rig.Camera->UserAccess(), uaOperator);
}

TEST(SearchCamThreads, TheLevelIsWrittenOnceWithTheCollectedBrands) {
  Site site;
  FakeIpCamera& fake = site.Fake;
  auto& axis = site.Make<test::AxisPersonality>();
  axis.AddLogin("ann", "secret", 2);
  // The first-generation probe's first request waits: it ends after the
  // Axis probe has found its level.
  axis.Hold("get_status.cgi");
  DiscoveryRig rig(fake.Port());
  // SearchCamera returns at once here, so the test can look at the camera while the probes are
  // under way.
  rig.Camera->SetSendModeCMD(kosmNoWait);
  // Chosen to differ from the uaVisitor the Axis login gives, so that an early write of the level
  // would be seen.
  rig.Camera->DoSetUserAccess(uaOperator);
  rig.Camera->SearchCamera({koctFoscam, koctAxis});
  ASSERT_TRUE(PumpUntil([&] { return !axis.LogOf("axis-cgi/view/param.cgi").empty(); }));
  // With this request held, the first-generation probe cannot end and the search is surely still
  // running at the check below.
  ASSERT_TRUE(PumpUntil([&] { return axis.LogOf("get_status.cgi").size() == 1; }));
  // The Axis probe may have ended: the camera's level is still the old one.
  EXPECT_EQ(rig.Camera->UserAccess(), uaOperator);
  axis.Release();
  ASSERT_TRUE(PumpUntil([&] { return !rig.Completes.empty(); }));
  EXPECT_EQ(rig.Completes, std::vector<Integer>{0});
  EXPECT_EQ(rig.Camera->UserAccess(), uaVisitor);
  EXPECT_EQ(rig.Camera->IPCameraTypes(), TKoCameraTypes{koctAxis});
}

TEST(SearchCamThreads, AbortInTheBrandPhaseSkipsTableAndPreparation) {
  Site site;
  FakeIpCamera& fake = site.Fake;
  auto& axis = site.Make<test::AxisPersonality>();
  // The probe's page never gets its reply, so the search is still in the brand phase when Abort is
  // called.
  axis.Hold("axis-cgi/view/param.cgi");
  DiscoveryRig rig(fake.Port());
  rig.Camera->SetSendModeCMD(kosmNoWait);
  rig.Camera->SearchCamera({koctAxis});
  ASSERT_TRUE(PumpUntil([&] { return !axis.LogOf("axis-cgi/view/param.cgi").empty(); }));
  rig.Camera->Abort();
  // The held reply is still held: only the abort can end the search.
  ASSERT_TRUE(PumpUntil([&] { return !rig.Completes.empty(); }));
  EXPECT_EQ(rig.Completes, std::vector<Integer>{1});
  EXPECT_TRUE(rig.Camera->IPCameraTypes().Empty());
  EXPECT_EQ(rig.Camera->UserAccess(), uaNone);
  // Neither a table row nor the preparation's list: only the host check and
  // the probe's page.
  EXPECT_TRUE(axis.LogOf("axis-cgi/param.cgi").empty());
  for (const auto& l : axis.Log())
    EXPECT_TRUE(l.Script.empty() || l.Script == "axis-cgi/view/param.cgi") << l.Script;
}

TEST(SearchCamThreads, ACameraFreedDuringASearchEndsClean) {
  Site site;
  FakeIpCamera& fake = site.Fake;
  auto& dlink = site.Make<test::DLinkPersonality>();
  // Holds a probe in the middle of its request, so the camera is freed while its search has work
  // in flight.
  dlink.Hold("eng/admin/st_device.cgi");
  auto rig = std::make_unique<DiscoveryRig>(fake.Port());
  rig->Camera->SetSendModeCMD(kosmNoWait);
  rig->Camera->SearchCamera({});
  ASSERT_TRUE(PumpUntil([&] { return !dlink.LogOf("eng/admin/st_device.cgi").empty(); }));
  // Freed before the hold is released: the camera has to end its own threads and cannot count on a
  // reply. The test passes by getting past this line without a hang or a crash.
  rig.reset();
  dlink.Release();
}

TEST(SearchCamThreads, TheMainThreadReadsWhileASearchRuns) {
  Site site;
  FakeIpCamera& fake = site.Fake;
  site.Make<test::FoscamVer1Personality>();
  DiscoveryRig rig(fake.Port());
  rig.Camera->SetSendModeCMD(kosmNoWait);
  rig.Camera->SearchCamera({});
  std::set<std::string> seen;
  // The condition runs again on each round of the pump, so these reads fall between and beside the
  // search's own writes to the camera.
  ASSERT_TRUE(PumpUntil([&] {
    seen.insert(rig.Camera->Parameters()->Alias());
    seen.insert(rig.Camera->GetURL());
    (void)rig.Camera->UserAccess();
    return !rig.Completes.empty();
  }));
  EXPECT_EQ(rig.Completes, std::vector<Integer>{0});
  // The alias is read from the camera during preparation, so completion is reported after the tree
  // has been filled.
  EXPECT_EQ(rig.Camera->Parameters()->Alias(), "Porch");
  EXPECT_EQ(rig.Camera->UserAccess(), uaAdmin);
}

// ---- the URL table ----

// A camera that answers some paths with a picture, holds others until the
// test ends, and counts the requests in its hands at once.
class TableCamera {
public:
  TableCamera() {
    // Requests may be handled at the same time, so the counters and the path list are touched
    // under the lock. The picture is built outside it.
    Fake.SetHandler([this](const FakeIpCamera::Request& R, FakeIpCamera::Route& Reply) {
      const std::string path = R.Path;
      {
        std::unique_lock<std::mutex> lock(FLock);
        Paths.push_back(path);
        const int now = ++FInFlight;
        // Counted before the waits below, so Peak includes the requests that are being held back.
        Peak = std::max(Peak, now);
        // The first requests wait until GateAt are in hand (or a bound
        // passes), so the peak shows the slots' parallelism.
        if (GateAt > 0 && !FGateOpen) {
          // With GateAt 3 the first two requests wait and the third opens the gate for all of
          // them. It then stays open, so later requests pass straight through.
          if (now >= GateAt) FGateOpen = true;
          FCond.notify_all();
          // Waiting gives up the lock, which is what lets further requests in to be counted. The
          // five seconds keep the test going when fewer than GateAt ever arrive.
          FCond.wait_for(lock, std::chrono::seconds(5), [&] { return FGateOpen || FStop; });
        }
        // A held path is let go by the destructor, or after 30 seconds; a test that ends sooner
        // shows that the camera did not wait for the reply.
        if (Held.count(path)) FCond.wait_for(lock, std::chrono::seconds(30), [&] { return FStop; });
        --FInFlight;
      }
      if (Pictures.count(path)) {
        Reply.Status = 200;
        Reply.Headers = "Content-Type: image/jpeg\r\n";
        // The body begins and ends with the JPEG markers FF D8 and FF D9, to pass for a picture.
        Reply.Body = std::string("\xFF\xD8\xFF\xE0picture\xFF\xD9");
        return true;
      }
      return false;
    });
  }
  ~TableCamera() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      // Wakes the waiting handlers so that Stop can finish. Stop is called here because FLock and
      // FCond are declared after Fake and would be destroyed before it, under handlers still using
      // them.
      FStop = true;
    }
    FCond.notify_all();
    Fake.Stop();
  }
  // Hands out a copy, since handlers may add paths while the caller looks through it.
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> lock(FLock);
    return Paths;
  }
  // The path is compared whole, query included: "/image?res=half" is not the same entry as
  // "/image".
  bool WasAsked(const std::string& Path) {
    const auto p = Requested();
    return std::find(p.begin(), p.end(), Path) != p.end();
  }
  int PeakInFlight() {
    std::lock_guard<std::mutex> lock(FLock);
    return Peak;
  }

  std::set<std::string> Pictures, Held;  // set before the search
  int GateAt = 0;                        // set before the search
  FakeIpCamera Fake;

private:
  std::mutex FLock;
  std::condition_variable FCond;
  std::vector<std::string> Paths;         // guarded by FLock
  int FInFlight = 0, Peak = 0;            // guarded by FLock
  bool FGateOpen = false, FStop = false;  // guarded by FLock
};

TEST(SearchCamTableThreads, ARowHitBecomesTheCamerasURLWithoutPreparation) {
  TableCamera table;
  table.Pictures = {"/GetData.cgi"};
  DiscoveryRig rig(table.Fake.Port());
  rig.Camera->SetSendModeCMD(kosmWait);
  EXPECT_TRUE(rig.Camera->SearchCamera({koctVivotek}));
  EXPECT_EQ(rig.Completes, std::vector<Integer>{0});
  EXPECT_EQ(rig.Camera->GetURL(), table.Fake.Url("/GetData.cgi"));
  // A row hit puts the whole address into the URL and clears host and port.
  EXPECT_EQ(rig.Camera->CameraHost(), "");
  EXPECT_EQ(rig.Camera->CameraPort(), 0);
  // This text comes from the row that hit, as no page of the camera was read for it.
  EXPECT_EQ(rig.Camera->Parameters()->Alias(), "other, nc1600, IP Kamera 9060A, 9070");
  EXPECT_EQ(rig.Camera->IPCameraTypes(), TKoCameraTypes{koctVivotek});
  // No brand page and no preparation: only the host check and the rows.
  for (const std::string& p : table.Requested())
    EXPECT_TRUE(p == "/" || p.find(".cgi") != std::string::npos || p.find("video") != std::string::npos) << p;
  EXPECT_FALSE(table.WasAsked("/get_status.cgi"));
}

TEST(SearchCamTableThreads, AFilterOfOneBrandProbesOnlyItsProbeAndRows) {
  TableCamera table;
  DiscoveryRig rig(table.Fake.Port());
  rig.Camera->SetSendModeCMD(kosmWait);
  // No path has a picture, so no hit cuts the walk short and the rows of the brand are tried to
  // the end. That gives weight to the checks for what was not asked.
  EXPECT_FALSE(rig.Camera->SearchCamera({koctAxis}));
  // The Axis probe's pages and the Axis rows; nothing of another brand.
  EXPECT_TRUE(table.WasAsked("/axis-cgi/view/param.cgi?action=list"));
  EXPECT_TRUE(table.WasAsked("/axis-cgi/mjpg/video.cgi"));
  EXPECT_TRUE(table.WasAsked("/cgi-bin/halfsize.jpg?camera=1"));
  EXPECT_FALSE(table.WasAsked("/get_status.cgi"));
  EXPECT_FALSE(table.WasAsked("/GetData.cgi"));
  EXPECT_FALSE(table.WasAsked("/videostream.cgi"));
}

struct TwoRowsCase {
  Word Slots;
  std::string Want;  // the path of the row that wins
};
class SearchCamTwoRowsThreads : public testing::TestWithParam<TwoRowsCase> {};

TEST_P(SearchCamTwoRowsThreads, TheWalkKeepsTheFirstCollectedTheDrainTheLastSlot) {
  TableCamera table;
  // Both rows would answer, so the number of slots decides. With one slot the first row is
  // collected before the second starts, and it wins. With eight both are under way together, and
  // the one in the later slot wins.
  table.Pictures = {"/image?res=half", "/cgi-bin/net_jpeg.cgi?CH=1"};
  DiscoveryRig rig(table.Fake.Port());
  rig.Camera->SetSendModeCMD(kosmWait);
  rig.Camera->SetMaxCameraSearchThreadCount(GetParam().Slots);
  TKoCameraTypes devices;
  std::string models;
  EXPECT_EQ(rig.Camera->IsCamDevices({koctArcVision}, devices, models), table.Fake.Url(GetParam().Want));
}

INSTANTIATE_TEST_SUITE_P(Rows, SearchCamTwoRowsThreads,
                         testing::Values(TwoRowsCase{1, "/image?res=half"},
                                         TwoRowsCase{8, "/cgi-bin/net_jpeg.cgi?CH=1"}));

TEST(SearchCamTableThreads, NoMoreRowsAtOnceThanSlots) {
  for (Word count : {Word(3), Word(40)}) {
    TableCamera table;
    // Forty slots are expected to be cut to eight, so the gate opens at eight and the peak may not
    // pass that number.
    table.GateAt = count == 3 ? 3 : 8;
    DiscoveryRig rig(table.Fake.Port());
    rig.Camera->SetSendModeCMD(kosmWait);
    rig.Camera->SetMaxCameraSearchThreadCount(count);
    TKoCameraTypes devices;
    std::string models;
    EXPECT_EQ(rig.Camera->IsCamDevices({koctUnknown}, devices, models), "");
    // Never more than the slots; several at once all the same.
    EXPECT_LE(table.PeakInFlight(), table.GateAt) << count;
    // Checked loosely, as the timing of the connections decides how many requests really meet; two
    // are enough to show that rows run side by side.
    EXPECT_GE(table.PeakInFlight(), 2) << count;
  }
}

TEST(SearchCamTableThreads, NoSlotsFindNothingAtOnce) {
  TableCamera table;
  DiscoveryRig rig(table.Fake.Port());
  rig.Camera->SetSendModeCMD(kosmWait);
  rig.Camera->SetMaxCameraSearchThreadCount(0);
  TKoCameraTypes devices;
  std::string models;
  EXPECT_EQ(rig.Camera->IsCamDevices({}, devices, models), "");
  // The start is still reported, with 1 for failure, although no request goes out.
  EXPECT_EQ(rig.Starts, std::vector<Integer>{1});
  EXPECT_TRUE(table.Requested().empty());
}

TEST(SearchCamTableThreads, AHitEndsTheDrainWithoutWaitingForSlowRows) {
  TableCamera table;
  table.Held = {"/videostream.cgi"};
  table.Pictures = {"/GetData.cgi"};
  DiscoveryRig rig(table.Fake.Port());
  rig.Camera->SetSendModeCMD(kosmWait);
  // One slot is stuck on the held row, which leaves the other to reach the row with the picture.
  rig.Camera->SetMaxCameraSearchThreadCount(2);
  rig.Camera->SetCameraSearchTimeOut(60000);  // only the hit can end the held row
  TKoCameraTypes devices;
  std::string models;
  EXPECT_EQ(rig.Camera->IsCamDevices({koctVivotek}, devices, models), table.Fake.Url("/GetData.cgi"));
  EXPECT_EQ(devices, TKoCameraTypes{koctVivotek});
  EXPECT_FALSE(table.WasAsked("/axis-cgi/mjpg/video.cgi?camera=1"));  // the walk stopped at the hit
}

TEST(SearchCamTableThreads, ASlowRowIsCutAtTheSearchTimeOut) {
  TableCamera table;
  table.Held = {"/image?res=half", "/cgi-bin/net_jpeg.cgi?CH=1"};
  DiscoveryRig rig(table.Fake.Port());
  rig.Camera->SetSendModeCMD(kosmWait);
  // The fake would keep both rows for up to 30 seconds, so it is this time-out that ends them.
  rig.Camera->SetCameraSearchTimeOut(200);
  TKoCameraTypes devices;
  std::string models;
  EXPECT_EQ(rig.Camera->IsCamDevices({koctArcVision}, devices, models), "");
  EXPECT_TRUE(table.WasAsked("/image?res=half"));
}

TEST(SearchCamTableThreads, AbortInTheWalkEndsTheSearch) {
  TableCamera table;
  for (const char* p :
       {"/videostream.cgi", "/GetData.cgi", "/axis-cgi/mjpg/video.cgi?camera=1", "/video2.mjpg", "/video.jpg",
        "/video.mjpg", "/video1.mjpg", "/cgi-bin/video.jpg?cam=1", "/cgi-bin/viewer/video.jpg"})
    table.Held.insert(p);
  DiscoveryRig rig(table.Fake.Port());
  rig.Camera->SetSendModeCMD(kosmNoWait);
  rig.Camera->SetCameraSearchTimeOut(60000);
  // The paths held above keep the slots busy, and with the long time-out the abort is what can end
  // the walk.
  rig.Camera->SearchCamera({koctVivotek});
  ASSERT_TRUE(PumpUntil([&] { return table.WasAsked("/videostream.cgi"); }));
  rig.Camera->Abort();
  ASSERT_TRUE(PumpUntil([&] { return !rig.Completes.empty(); }));
  EXPECT_EQ(rig.Completes, std::vector<Integer>{1});
  // Host and port are cleared by a hit only; an aborted walk leaves the camera's address as it was
  // and the URL empty.
  EXPECT_EQ(rig.Camera->CameraHost(), "127.0.0.1");
  EXPECT_EQ(rig.Camera->GetURL(), "");
}

// ---- preparation ----

struct PrepareCase {
  Brand B;
  bool Answers;  // the personality is there
};
class SearchCamPrepareThreads : public testing::TestWithParam<PrepareCase> {};

TEST_P(SearchCamPrepareThreads, OnPreparedTellsWhetherTheMainReadAnswered) {
  const PrepareCase c = GetParam();
  Site site;
  FakeIpCamera& fake = site.Fake;
  site.P = MakePersonality(c.B, fake);
  CameraPersonality* personality = site.P.get();
  if (c.B == Brand::Panasonic) personality->Set("Bright", "6");  // the code of 2
  DiscoveryRig rig(c.Answers ? fake.Port() : DiscoveryRig::ClosedPort());
  rig.Camera->SetSendModeCMD(kosmWait);
  // No search has run here, so the brand, level, model and protocol that Prepare works from are
  // set by hand.
  rig.Camera->DoSetIPCameraTypes({TypeOf(c.B)});
  rig.Camera->DoSetUserAccess(uaAdmin);
  rig.Camera->DoSetDLinkModelIndex(1);
  if (c.B == Brand::CGIProxy) rig.Camera->DoSetProtocolVersion(kopvVer1_2);
  rig.Camera->Prepare();
  // OnPrepared fires once in either case, with 0 when the camera answered and 1 when the port was
  // closed.
  EXPECT_EQ(rig.Prepared, std::vector<Integer>{c.Answers ? 0 : 1});
  TKoCameraParameters* params = rig.Camera->Parameters();
  switch (c.B) {
    case Brand::FoscamVer1:
      if (c.Answers) {
        EXPECT_EQ(params->Alias(), "Porch");
      }
      break;
    case Brand::CGIProxy:
      if (c.Answers) {
        EXPECT_EQ(params->Alias(), "Garden");
        EXPECT_EQ(params->Version(), "1.11.1.8");
      }
      break;
    case Brand::Panasonic:
      // The brightness read stays; 8 stands in only without a reply.
      EXPECT_EQ(rig.Camera->Brightness(), c.Answers ? 2 : 8);
      // The same with and without a reply: this alias is not read from the camera.
      EXPECT_EQ(params->Alias(), "Panasonic Camera");
      break;
    case Brand::DLink:
      if (c.Answers) {
        EXPECT_EQ(params->Alias(), "Hall");
      }
      EXPECT_EQ(rig.Camera->Brightness(), 8);
      break;
    default:
      if (c.Answers) {
        EXPECT_EQ(params->Version(), "4.49");
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Brands, SearchCamPrepareThreads,
    testing::Values(PrepareCase{Brand::FoscamVer1, true}, PrepareCase{Brand::FoscamVer1, false},
                    PrepareCase{Brand::CGIProxy, true}, PrepareCase{Brand::CGIProxy, false},
                    PrepareCase{Brand::Panasonic, true}, PrepareCase{Brand::Panasonic, false},
                    PrepareCase{Brand::DLink, true}, PrepareCase{Brand::DLink, false},
                    PrepareCase{Brand::AxisNoPTZ, true}, PrepareCase{Brand::AxisNoPTZ, false}));

TEST(SearchCamThreads, AWriteGoesOutThroughTheSetPropertyThread) {
  Site site;
  FakeIpCamera& fake = site.Fake;
  auto& foscam = site.Make<test::FoscamVer1Personality>();
  DiscoveryRig rig(fake.Port());
  rig.Camera->DoSetIPCameraTypes({koctFoscam});
  std::vector<Integer> written;
  // The lambda refers to a vector that is declared after the rig and so dies before the camera;
  // the last line of the test takes the handler off for that reason.
  rig.Camera->OnSetProperty = [&](TObject*, Integer S) { written.push_back(S); };
  rig.Camera->SetProperty(kocpParameters, fake.Url("/set_alias.cgi?alias=Shed"));
  ASSERT_TRUE(PumpUntil([&] { return !written.empty(); }));
  // 0 reports a write that succeeded; the alias read from the personality shows that it really
  // arrived.
  EXPECT_EQ(written.front(), 0);
  EXPECT_EQ(foscam.Get("alias"), "Shed");
  // The event comes before the thread has been put away, so the test pumps until the camera has
  // let go of it.
  PumpUntil([&] { return rig.Camera->Commands().SetPropertyThread() == nullptr; });
  rig.Camera->OnSetProperty = nullptr;
}

}  // namespace
}  // namespace kelvora
