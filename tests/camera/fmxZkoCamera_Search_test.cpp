// The camera's search entry points with discovery thread doubles made through
// the camera's factory: the search slot, stopping a running search first, the
// notices to views and senders, the search animation, and the identification
// of one address (brand probes in turn, then the URL tables).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "camera/camera_support.h"
#include "camera/fmxZkoCamera.h"
#include "support/pump.h"

namespace kelvora {
namespace {

// A discovery thread double: ends once its gate opens (when it has one) or
// it is stopped; an aborted or stopped double fails.
class ThreadDouble : public TKoBaseThread {
public:
  ThreadDouble(bool Outcome, const std::atomic<bool>* Gate)
      : TKoBaseThread(true), FOutcome(Outcome), FGate(Gate) {}
  // Written by the double's own thread and read through the factory's ResultOf, hence atomic.
  std::atomic<bool> FTResult{false};
  std::atomic<bool> Aborted{false};
  // CamDevicesOf hands these out as the table's answer; the one-address tests compare the camera's
  // URL, alias and result set with them.
  std::string URL = "http://10.1.1.1/img/video.mjpeg", Models = "Zap 100, Zap 200";
  TKoCameraTypes Devices{koctAxis, koctVivotek};
  void Abort() override {
    Aborted.store(true);
    TKoBaseThread::Abort();
  }

protected:
  void Execute() override {
    // Declared first, so its destructor runs last, after FTResult has been stored.
    TKoStateFinisher finisher(this);
    IsState.store(kotsRun);
    // Without a gate the double runs straight through. With one, the predicate also looks at
    // Terminated(), so a stop ends the wait while the gate stays closed.
    if (FGate) KoxWaitUntil([this] { return FGate->load() || Terminated(); }, 60000);
    // A stop overrides the planned outcome: with FOutcome true and Terminated() true the result is
    // false, which the tests see as status 1.
    FTResult.store(FOutcome && !Terminated());
  }

private:
  // Fixed when the double is made, so a later change of the fixture's SearchOutcome reaches new
  // doubles only.
  const bool FOutcome;
  // Not owned; it points at the fixture's Open, which must outlive the thread. Null means no
  // waiting.
  const std::atomic<bool>* FGate;
};

// The cast is unchecked. It holds because the fixture's factory creates nothing but ThreadDouble
// objects.
ThreadDouble* Double(TKoBaseThread* T) { return static_cast<ThreadDouble*>(T); }

// A view and a sender that write their search notices into one log.
class LogView : public IKoCamViewer {
public:
  explicit LogView(std::vector<std::string>& Log) : FLog(Log) {}
  void ViewerGetImageBMP(TObject*, TKoxBitmap*, const TGUID&, Word, bool) override {}
  bool IsFullScreen() const override { return false; }
  void ViewerSearchCamera(TObject*) override { FLog.push_back("view:search"); }
  void ViewerDoneSearchCamera(TObject*, Integer Status) override {
    FLog.push_back("view:done:" + std::to_string(Status));
  }
  // Counted instead of logged: the number of steps depends on timing and would upset the exact
  // comparisons of the log.
  void ViewerSearchAnimationTimer() override { ++Steps; }
  std::atomic<int> Steps{0};

private:
  std::vector<std::string>& FLog;
};

// Shares its log with the view, so one vector shows the order of notices between the two.
class LogSender : public camtest::TCamSenderDouble {
public:
  explicit LogSender(std::vector<std::string>& Log) : FLog(Log) {}
  void SenderSearchCamera(TObject*) override { FLog.push_back("sender:search"); }
  void SenderDoneSearchCamera(TObject*, Integer Status) override {
    FLog.push_back("sender:done:" + std::to_string(Status));
  }

private:
  std::vector<std::string>& FLog;
};

// Fixture with a camera whose discovery threads are all doubles. A test chooses Gate,
// SearchOutcome, Winner and TableAnswers before it starts a search, because the factory lambdas
// read them when a double is made. Made then tells what was asked for, and Log what was reported.
class CamSearchThreads : public testing::Test {
protected:
  void SetUp() override {
    FCam.reset(new TKoCamera(nullptr));
    FCam->DoSetIPCameraTypes({koctAxis});
    FCam->SetCameraHost("10.0.0.9");
    FCam->SetCameraPort(8080);
    // Format and protocol version reach the search through the factory's arguments; the first test
    // looks for both in Made.
    FCam->SetVideoFormat(kovfH264);
    FCam->DoSetProtocolVersion(kopvVer1_2);
    // Goes into the same log as the view and sender notices, which shows that the event comes
    // before them.
    FCam->OnSearchComplete = [this](TObject*, Integer S) { Log.push_back("complete:" + std::to_string(S)); };
    FCam->OnCommandStart = [this](TObject*, Integer S) { Starts.push_back(S); };
    TKoCamDiscoveryFactory f;
    f.CreateSearch = [this](TKoVideoFormat F, TKoProtocolVersion V, TKoCameraTypes T) -> TKoBaseThread* {
      Made.push_back("search f" + std::to_string(F) + " v" + std::to_string(V) + " t" +
                     std::to_string(T.Bits()));
      auto* t = new ThreadDouble(SearchOutcome, Gate);
      Searches.push_back(t);
      return t;
    };
    f.CreateProbe = [this](TKoCameraType Brand, const std::string& IP, Word Port) -> TKoBaseThread* {
      Made.push_back("probe" + std::to_string(Brand) + "@" + IP + ":" + std::to_string(Port));
      // One brand at most answers. With Winner left at koctUnknown the probes of the four brands
      // all fail.
      return new ThreadDouble(Brand == Winner, Gate);
    };
    f.CreateCamDevices = [this](TKoVideoFormat, TKoCameraTypes T) -> TKoBaseThread* {
      Made.push_back("table t" + std::to_string(T.Bits()));
      return new ThreadDouble(TableAnswers, Gate);
    };
    f.ResultOf = [](TKoBaseThread* T) { return Double(T)->FTResult.load(); };
    f.CamDevicesOf = [](TKoBaseThread* T, std::string& U, std::string& M, TKoCameraTypes& D) {
      U = Double(T)->URL;
      M = Double(T)->Models;
      D = Double(T)->Devices;
    };
    FCam->SetDiscoveryFactory(f);
    FCam->RegisterCamView(&FView);
    FCam->RegisterCamSender(&FSender);
  }
  // The gate opens first so that a double still waiting can end. View and sender are taken off
  // before the camera goes, and the null check is for the test that frees the camera itself.
  void TearDown() override {
    Open.store(true);
    // Comes after the store, so a woken double finds the gate open.
    KoxWakeWaiters();
    if (FCam) {
      FCam->UnRegisterCamView(&FView);
      FCam->UnRegisterCamSender(&FSender);
    }
    FCam.reset();
  }
  void OpenGate() {
    Open.store(true);
    KoxWakeWaiters();
  }

  std::vector<std::string> Log;   // main thread
  std::vector<std::string> Made;  // main thread
  std::vector<Integer> Starts;    // main thread
  // Not owned. An entry may be dereferenced only while its thread is known to be alive, such as
  // one held by the closed gate; otherwise it serves for counting and comparing.
  std::vector<ThreadDouble*> Searches;
  std::atomic<bool> Open{false};
  // Null lets doubles finish unaided; &Open holds them until OpenGate() or a stop.
  const std::atomic<bool>* Gate = nullptr;
  bool SearchOutcome = true;
  TKoCameraType Winner = koctUnknown;
  bool TableAnswers = false;
  LogView FView{Log};
  LogSender FSender{Log};
  // Declared last and so destroyed first, before the log, the view and the sender it works with.
  camtest::TCameraPtr FCam;
};

TEST_F(CamSearchThreads, ASearchTellsItsStartAndEndInOrder) {
  Gate = &Open;
  FCam->SetSendModeCMD(kosmNoWait);
  // A leftover URL, so that the empty one checked below proves that starting a search clears it.
  FCam->SetURL("http://old/stream");
  // False here means only that the outcome is not known yet: the same search later reports status
  // 0. The types asked for differ from the camera's own {koctAxis}, so Made shows which set was
  // passed on.
  EXPECT_FALSE(FCam->SearchCamera({koctAxis, koctDLink}));
  EXPECT_EQ(Made, std::vector<std::string>{"search f" + std::to_string(kovfH264) + " v" +
                                           std::to_string(kopvVer1_2) + " t" +
                                           std::to_string(TKoCameraTypes{koctAxis, koctDLink}.Bits())});
  EXPECT_TRUE(FCam->Searching());
  EXPECT_TRUE(FCam->IsSearchCamera());
  EXPECT_TRUE(static_cast<IKoCamViewCamera*>(FCam.get())->IsSearching());
  EXPECT_EQ(FCam->GetURL(), "");
  EXPECT_EQ(Log, (std::vector<std::string>{"view:search", "sender:search"}));
  // The animation runs while the search does: counters for both styles, and
  // the views get its steps.
  if (KoCameraSearchAnimation) {
    EXPECT_NE(FCam->SearchCounter(false), nullptr);
    EXPECT_NE(FCam->SearchCounter(true), nullptr);
    EXPECT_TRUE(PumpUntil([&] { return FView.Steps.load() >= 2; }));
  }

  OpenGate();
  // Two start notices plus three for the end: the event, the view and the sender.
  ASSERT_TRUE(PumpUntil([&] { return Log.size() == 5; }));
  EXPECT_EQ(Log, (std::vector<std::string>{"view:search", "sender:search", "complete:0", "view:done:0",
                                           "sender:done:0"}));
  EXPECT_FALSE(FCam->Searching());
  EXPECT_FALSE(FCam->IsSearchCamera());
  EXPECT_EQ(FCam->SearchCounter(false), nullptr);
  EXPECT_EQ(FCam->SearchCounter(true), nullptr);
  const int steps = FView.Steps.load();
  // The predicate is never true, so this pumps for the whole time and gives a late timer step the
  // chance to show up.
  PumpUntil([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_EQ(FView.Steps.load(), steps);  // the animation stopped with the search
}

TEST_F(CamSearchThreads, ARunningSearchIsStoppedAndWaitedForFirst) {
  Gate = &Open;  // stays closed: only a stop ends the first search
  FCam->SetSendModeCMD(kosmNoWait);
  EXPECT_FALSE(FCam->SearchCamera({}));
  ASSERT_EQ(Searches.size(), 1u);
  // Nothing is pumped between this call and the log check, so the first search's end must be
  // reported from inside the call.
  EXPECT_FALSE(FCam->SearchCamera({koctFoscam}));
  ASSERT_EQ(Searches.size(), 2u);
  // The first search was aborted and had ended (its end reported, as a
  // failure) before the second one was announced.
  EXPECT_EQ(Log, (std::vector<std::string>{"view:search", "sender:search", "complete:1", "view:done:1",
                                           "sender:done:1", "view:search", "sender:search"}));
  EXPECT_TRUE(FCam->Searching());
  EXPECT_EQ(FCam->Commands().SlotThread(kctsSearch), Searches[1]);
  // Reading through the pointer is allowed here because the closed gate still holds the second
  // double.
  EXPECT_FALSE(Searches[1]->Aborted.load());
  // The camera's abort flag was reset by the first search's end, so the
  // second one is not born aborted.
  EXPECT_FALSE(FCam->IsAborting());
  OpenGate();
  // Seven entries so far plus the three of the second search's end.
  ASSERT_TRUE(PumpUntil([&] { return Log.size() == 10; }));
  EXPECT_EQ(Log.back(), "sender:done:0");
  EXPECT_FALSE(FCam->Searching());
}

TEST_F(CamSearchThreads, WaitModeReturnsTheOutcomeAfterTheReports) {
  // Gate stays null, so the double ends by itself; a closed gate would leave this waiting call
  // without its answer.
  FCam->SetSendModeCMD(kosmWait);
  EXPECT_TRUE(FCam->SearchCamera({}));
  EXPECT_EQ(Log, (std::vector<std::string>{"view:search", "sender:search", "complete:0", "view:done:0",
                                           "sender:done:0"}));
  EXPECT_FALSE(FCam->IsSearchCamera());
  SearchOutcome = false;
  EXPECT_FALSE(FCam->SearchCamera({}));
  // The first search fills entries 0 to 4 and the second one's start notices 5 and 6, so its event
  // is entry 7.
  EXPECT_EQ(Log[7], "complete:1");
  EXPECT_FALSE(FCam->Searching());
}

TEST_F(CamSearchThreads, NothingWhileLockedOrForOtherDevices) {
  FCam->SetSendModeCMD(kosmNoWait);
  FCam->LockCommands();
  EXPECT_FALSE(FCam->SearchCamera({}));
  // Unlocked again so that the next refusal can come from the device type alone.
  FCam->UnlockCommands();
  FCam->SetDeviceType(kodtHTTP);
  EXPECT_FALSE(FCam->SearchCamera({}));
  EXPECT_TRUE(Made.empty());
  // A refused search is not announced either, so no end notice is owed.
  EXPECT_TRUE(Log.empty());
  EXPECT_FALSE(FCam->Searching());
}

TEST_F(CamSearchThreads, NoSearchThreadEndsWhatWasBegun) {
  FCam->SetSendModeCMD(kosmNoWait);
  TKoCamDiscoveryFactory f;
  f.CreateSearch = [](TKoVideoFormat, TKoProtocolVersion, TKoCameraTypes) -> TKoBaseThread* { return nullptr; };
  FCam->SetDiscoveryFactory(f);
  EXPECT_FALSE(FCam->SearchCamera({}));
  // The start is announced before the factory is asked, so a null thread must still be answered
  // with the end notices, status 1, within the same call.
  EXPECT_EQ(Log, (std::vector<std::string>{"view:search", "sender:search", "complete:1", "view:done:1",
                                           "sender:done:1"}));
  EXPECT_FALSE(FCam->Searching());
  EXPECT_EQ(FCam->SearchCounter(false), nullptr);
}

TEST_F(CamSearchThreads, FreeingTheCameraWhileASearchRuns) {
  Gate = &Open;
  FCam->SetSendModeCMD(kosmNoWait);
  EXPECT_FALSE(FCam->SearchCamera({}));
  FCam->UnRegisterCamView(&FView);
  FCam->UnRegisterCamSender(&FSender);
  FCam.reset();  // stops the search and waits for it; no report
  // OnSearchComplete is still set, so a report during the freeing would show up here as a
  // "complete" entry.
  EXPECT_EQ(Log, (std::vector<std::string>{"view:search", "sender:search"}));
}

// ---- one address ----

struct ToIPCase {
  // koctUnknown stands for no brand answering. Made lists the expected requests in order, ending
  // with the one that answered.
  TKoCameraType Winner;
  bool TableAnswers;
  TKoCameraTypes Expected;
  std::vector<std::string> Made;
};

TEST_F(CamSearchThreads, SearchCameraToIPAsksTheBrandsInTurnThenTheTables) {
  const std::string a = "@10.0.0.7:81";
  const std::string foscam = "probe" + std::to_string(koctFoscam) + a;
  const std::string pana = "probe" + std::to_string(koctPanasonic) + a;
  const std::string dlink = "probe" + std::to_string(koctDLink) + a;
  const std::string axis = "probe" + std::to_string(koctAxis) + a;
  const std::string table = "table t" + std::to_string(TKoCameraTypes{koctAxis, koctVivotek}.Bits());
  // With koctDLink as winner, Foscam and Panasonic fail, D-Link answers and the Axis probe is
  // never made. The table is not asked either, although TableAnswers is true.
  const ToIPCase cases[] = {
      {koctFoscam, true, {koctFoscam}, {foscam}},
      {koctPanasonic, true, {koctPanasonic}, {foscam, pana}},
      {koctDLink, true, {koctDLink}, {foscam, pana, dlink}},
      {koctAxis, true, {koctAxis}, {foscam, pana, dlink, axis}},
      {koctUnknown, true, {koctAxis, koctVivotek}, {foscam, pana, dlink, axis, table}},
      {koctUnknown, false, {}, {foscam, pana, dlink, axis, table}},
  };
  // Each probe's outcome decides whether the next is made, so the calls have to wait for it.
  FCam->SetSendModeCMD(kosmWait);
  for (const ToIPCase& c : cases) {
    // Gives each case its own number: 11 to 41 for the winning brands, 51 when the table answers
    // and 50 when nothing does.
    SCOPED_TRACE(c.Made.size() * 10 + c.TableAnswers);
    // Set anew for each case, since an answer from the table clears host and port and changes URL
    // and alias.
    FCam->SetCameraHost("10.0.0.9");
    FCam->SetCameraPort(8080);
    FCam->SetURL("");
    FCam->Parameters()->SetAliasFromAPI("before");
    Made.clear();
    Winner = c.Winner;
    TableAnswers = c.TableAnswers;
    // The asked types go to the table and do not limit the probes: Foscam is tried, and returned,
    // without being in the set.
    EXPECT_EQ(FCam->SearchCameraToIP("10.0.0.7", 81, {koctAxis, koctVivotek}), c.Expected);
    EXPECT_EQ(Made, c.Made);
    if (c.Winner == koctUnknown && c.TableAnswers) {
      // The camera now plays the row's URL: host and port cleared, the
      // row's models as its alias.
      EXPECT_EQ(FCam->GetURL(), "http://10.1.1.1/img/video.mjpeg");
      EXPECT_EQ(FCam->CameraHost(), "");
      EXPECT_EQ(FCam->CameraPort(), 0);
      EXPECT_EQ(FCam->Parameters()->Alias(), "Zap 100, Zap 200");
      EXPECT_EQ(static_cast<IKoCamViewCamera*>(FCam.get())->Alias(), "Zap 100, Zap 200");
    } else {
      // A brand found by a probe is only returned; the camera's own address, URL and alias stay as
      // they were.
      EXPECT_EQ(FCam->GetURL(), "");
      EXPECT_EQ(FCam->CameraHost(), "10.0.0.9");
      EXPECT_EQ(FCam->CameraPort(), 8080);
      EXPECT_EQ(FCam->Parameters()->Alias(), "before");
    }
  }
}

TEST_F(CamSearchThreads, ALocalAliasIsKept) {
  FCam->SetSendModeCMD(kosmWait);
  FCam->Parameters()->SetAliasFromAPI("Door");
  FCam->Parameters()->SetAutoUpdateAlias(false);
  TableAnswers = true;
  // The set asked for is empty, yet two brands come back: the result is what the table's thread
  // names.
  EXPECT_EQ(FCam->SearchCameraToIP("10.0.0.7", 81, {}), (TKoCameraTypes{koctAxis, koctVivotek}));
  EXPECT_EQ(FCam->Parameters()->Alias(), "Door");
}

TEST_F(CamSearchThreads, SearchCameraToIPGivesNothingWhenItCannotAsk) {
  // Foscam would answer the very first probe, so an empty result below means that nothing was
  // asked.
  Winner = koctFoscam;
  FCam->SetSendModeCMD(kosmWait);
  FCam->LockCommands();
  EXPECT_TRUE(FCam->SearchCameraToIP("h", 80, {}).Empty());
  FCam->UnlockCommands();
  FCam->SetDeviceType(kodtRTSP);
  EXPECT_TRUE(FCam->SearchCameraToIP("h", 80, {}).Empty());
  EXPECT_TRUE(Made.empty());
  FCam->SetDeviceType(kodtIPCamera);

  // kosmNoWait: every probe returns at once, so the set is empty; the
  // answers come through OnCommandStart.
  Gate = &Open;
  FCam->SetSendModeCMD(kosmNoWait);
  EXPECT_TRUE(FCam->SearchCameraToIP("h", 80, {}).Empty());
  // Four brand probes and the table: with no outcome known at once, none of them cuts the round
  // short.
  EXPECT_EQ(Made.size(), 5u);
  OpenGate();
  ASSERT_TRUE(PumpUntil([&] { return Starts.size() == 5; }));
  // Winner is Foscam and TableAnswers is false, so of the five statuses one is 0 and the other
  // four are not.
  EXPECT_EQ(std::count(Starts.begin(), Starts.end(), 0), 1);  // the Foscam probe
}

}  // namespace
}  // namespace kelvora
