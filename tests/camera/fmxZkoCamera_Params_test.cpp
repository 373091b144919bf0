// The camera's user accounts and configuration tree as its commands use
// them: the user collection's notices and the camera's user hooks, reading a
// written group back through its node, applying a group, and image-setting
// commands that read the settings back. The control layer is a recording
// protocol table registered with the dispatcher.
#include "camera/fmxZkoCamera_Params.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "camera/camera_support.h"
#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "net/fmxZkoInet.h"
#include "support/pump.h"

namespace kelvora {
namespace {

// What the recording tables and the camera's events saw, in order.
std::mutex gLogLock;
std::vector<std::string> gLog;  // guarded by gLogLock

void Note(const std::string& S) {
  std::lock_guard<std::mutex> lock(gLogLock);
  gLog.push_back(S);
}
// Swapping under the lock reads and empties the log in one step, so an entry noted by another
// thread lands either in this result or in the next one. Each check therefore covers only what was
// noted since the previous call.
std::vector<std::string> TakeLog() {
  std::lock_guard<std::mutex> lock(gLogLock);
  std::vector<std::string> out;
  out.swap(gLog);
  return out;
}
size_t LogSize() {
  std::lock_guard<std::mutex> lock(gLogLock);
  return gLog.size();
}
// Looks at the newest entry only, and an empty log gives false, so it can be polled before
// anything has been noted.
bool LastStartsWith(const std::string& Prefix) {
  std::lock_guard<std::mutex> lock(gLogLock);
  return !gLog.empty() && gLog.back().starts_with(Prefix);
}

// A global because the URL builder below is called through a plain function pointer and has no
// object to take the port from.
std::atomic<int> gFakePort{0};

// Everything is static because the protocol table holds bare function pointers; what the functions
// see goes out through the shared log instead.
struct Recorder {
  static bool Read(IKoIPCamValues*, bool&) { return true; }
  // The note is made when the reader is looked up, not when it runs, so "read:3" means the reader
  // for group 3 was asked for. The reader itself stores nothing and reports success.
  static TKoCamAPIGetFunction GetFunc(TKoCamPropertyGroup Group) {
    Note("read:" + std::to_string(Group));
    return &Read;
  }
  // Indexes 0 and 1 each give a URL and anything from 2 up gives an empty string, which ends the
  // sequence. Applying the network group therefore makes exactly two writes.
  static std::string WriteNetwork(IKoIPCamValues*, Integer Index) {
    if (Index >= 2) return {};
    return "http://127.0.0.1:" + std::to_string(gFakePort.load()) + "/set_network.cgi?n=" + std::to_string(Index);
  }
  // Only the network group can be written through this table. The null for the others is what the
  // date and time case in the apply test depends on.
  static TKoCamAPIURLFunction URLFunc(TKoCamPropertyGroup Group) {
    return Group == kocpNetwork ? &WriteNetwork : nullptr;
  }
  // The comma expression notes the call and then yields true. The index may be -1 here, which the
  // Foscam steps expect when no slot is to be dropped.
  static bool Update(IKoIPCamValues*, Integer I) { return Note("update" + std::to_string(I)), true; }
  static bool Add(IKoIPCamValues*, Integer I) { return Note("add" + std::to_string(I)), true; }
  static bool Del(IKoIPCamValues*, Integer I) { return Note("delete" + std::to_string(I)), true; }
  static bool Mod(IKoIPCamValues*, Integer I) { return Note("modify" + std::to_string(I)), true; }
  // A function-local static is built on the first call and lives until the program ends, so the
  // registered pointer outlasts every fixture.
  static const TKoIPCamProtocol* Table() {
    static const TKoIPCamProtocol t = [] {
      TKoIPCamProtocol p;
      p.GetGetFunc = &GetFunc;
      p.GetSetURLFunc = &URLFunc;
      p.UpdateUsers = &Update;
      p.AddUser = &Add;
      p.DeleteUser = &Del;
      p.ModifyUser = &Mod;
      return p;
    }();
    return &t;
  }
};

// A set-property thread double: ends at once with the outcome it was given.
class WriteDouble : public TKoBaseThread {
public:
  explicit WriteDouble(bool Outcome) : TKoBaseThread(true), FOutcome(Outcome) {}
  // Atomic because the thread stores it while the factory's second function loads it from outside.
  // It starts false, so a thread that never ran counts as a failed write.
  std::atomic<bool> FTResult{false};

protected:
  void Execute() override {
    // Being a local, the finisher is destroyed after the result below has been stored, so what its
    // destructor does to the thread comes last.
    TKoStateFinisher finisher(this);
    IsState.store(kotsRun);
    FTResult.store(FOutcome);
  }

private:
  const bool FOutcome;
};

class CamParamsThreads : public testing::Test {
protected:
  void SetUp() override {
    KoInetResetForTests();
    // The log is global, so entries left by an earlier test have to be dropped here.
    TakeLog();
    KoRegisterIPCamProtocol(kocatAxis, Recorder::Table());
    KoRegisterIPCamProtocol(kocatFoscam_ver1, Recorder::Table());
    FCam.reset(new TKoCamera(nullptr));
    FCam->DoSetIPCameraTypes({koctAxis});
    FCam->SetCameraHost("127.0.0.1");
    FCam->SetSearchHTTPTimeOut(kotHuge);
    FCam->OnSetProperty = [](TObject*, Integer S) { Note("set:" + std::to_string(S)); };
    FCam->OnMoved = [](TObject*, Integer S) { Note("moved:" + std::to_string(S)); };
    FCam->SetSetPropertyFactory({[this](const std::string& URL) -> TKoBaseThread* {
                                   Note("write " + URL.substr(URL.find('/', 7)));
                                   return new WriteDouble(WriteOutcome);
                                 },
                                 [](TKoBaseThread* T) { return static_cast<WriteDouble*>(T)->FTResult.load(); }});
  }
  void TearDown() override {
    // The camera goes first, while its protocol tables are still registered and the fixture its
    // callbacks point to still exists.
    FCam.reset();
    KoRegisterIPCamProtocol(kocatAxis, nullptr);
    KoRegisterIPCamProtocol(kocatFoscam_ver1, nullptr);
    KoInetResetForTests();
  }
  // Read each time a write thread is created, so a test can change the outcome between writes.
  bool WriteOutcome = true;
  camtest::TCameraPtr FCam;
};

// ---- users ----

TEST(CamUsers, NoticesFollowTheCollectionRules) {
  TKoCamUserCollection users(nullptr);
  std::vector<std::string> log;
  users.OnAppend = [&](TObject* S) {
    auto* u = static_cast<TKoCamUser*>(S);
    log.push_back("append " + u->UserName() + " #" + std::to_string(u->Index()));
  };
  users.OnModify = [&](TObject* S) {
    auto* u = static_cast<TKoCamUser*>(S);
    log.push_back("modify " + u->OldUserName() + "->" + u->UserName() + " pw " + u->OldPassword() + "->" +
                  u->Password() + " a" + std::to_string(u->OldAccess()) + "->" + std::to_string(u->Access()));
  };
  users.OnRemove = [&](TObject* S) {
    auto* u = static_cast<TKoCamUser*>(S);
    log.push_back("remove " + u->UserName() + " #" + std::to_string(u->Index()) + " of " +
                  std::to_string(users.Count()));
  };
  EXPECT_EQ(users.FindUser("User0"), -1);
  users.Add();
  // Added with its default name, then given its values without a modify.
  TKoCamUser* bob = users.AddUser("bob", "pw", uaOperator);
  // AddUser brings the old values level with the new ones without a modify notice. The append
  // notice comes before the values are set, which is why it shows "User1" and not "bob".
  EXPECT_EQ(bob->OldUserName(), "bob");
  bob->SetUserName("rob");
  bob->SetUserName("rob");  // unchanged: nothing
  bob->SetPassword("s3");
  bob->SetAccess(uaAdmin);
  // During a modify notice the old values are still the previous ones; once the setter returns
  // they have caught up.
  EXPECT_EQ(bob->OldUserName(), "rob");
  EXPECT_EQ(bob->OldPassword(), "s3");
  EXPECT_EQ(bob->DisplayName(), "rob");
  EXPECT_EQ(users.FindUser("rob"), 1);
  EXPECT_EQ(users.FindUser("ROB"), -1);
  // The notice comes while the user is still in the list, hence "#0 of 2" although one user
  // remains afterwards.
  users.Delete(0);
  EXPECT_EQ(log, (std::vector<std::string>{"append User0 #0", "append User1 #1",
                                           "modify bob->rob pw pw->pw a3->3", "modify rob->rob pw pw->s3 a3->3",
                                           "modify rob->rob pw s3->s3 a3->4", "remove User0 #0 of 2"}));
  // Bulk changes raise nothing.
  log.clear();
  users.BeginUpdate();
  users.AddUser("eve", "x", uaVisitor)->SetPassword("y");
  users.Delete(0);
  users.EndUpdate();
  TKoCamUserCollection copy(nullptr);
  copy.Assign(&users);
  users.Clear();
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.Items(0)->UserName(), "eve");
  EXPECT_EQ(copy.Items(0)->OldPassword(), "y");
}

TEST_F(CamParamsThreads, UserHooksSendTheChangeForIPCamerasOnly) {
  TKoCamUserCollection* users = FCam->Users();
  users->Add();
  users->AddUser("bob", "pw", uaAdmin);
  users->Items(1)->SetPassword("new");
  users->Delete(0);
  // Filling in bob's values sends no modify1 of its own; the only one comes from the later
  // password change.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"add0", "add1", "modify1", "delete0"}));

  // The first Foscam generation rewrites the whole list, dropping a slot
  // only on delete.
  FCam->DoSetIPCameraTypes({koctFoscam, koctAxis});
  FCam->DoSetProtocolVersion(kopvVer1);
  users->Add();
  users->Items(1)->SetAccess(uaVisitor);
  users->Delete(0);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"update-1", "update-1", "update0"}));

  // Nothing while a reply is being stored, nor for other device types.
  FCam->LockCommands();
  users->Add();
  FCam->UnlockCommands();
  for (TKoDeviceType type : {kodtHTTP, kodtRTSP, kodtFile}) {
    FCam->SetDeviceType(type);
    users->Add();
    // The type number makes each name new, since setting an unchanged name would raise no notice
    // and prove nothing.
    users->Items(0)->SetUserName("x" + std::to_string(type));
    users->Delete(0);
  }
  EXPECT_TRUE(TakeLog().empty());

  // A copied list tells the camera nothing.
  FCam->SetDeviceType(kodtIPCamera);
  TKoCamUserCollection other(nullptr);
  other.AddUser("ann", "pw", uaAdmin);
  FCam->SetUsers(&other);
  EXPECT_EQ(FCam->Users()->Items(0)->UserName(), "ann");
  EXPECT_TRUE(TakeLog().empty());
}

// ---- configuration writes read back ----

struct ReadBackCase {
  TKoCamPropertyGroup Written;
  std::vector<int> Read;  // the groups read back
};

TEST_F(CamParamsThreads, AWrittenGroupIsReadBackByItsNode) {
  const ReadBackCase cases[] = {
      {kocpDateTimeParameter, {kocpDateTimeParameter}},
      {kocpNetwork, {kocpNetwork}},
      {kocpWirelessLan, {kocpWirelessLan}},
      {kocpADSL, {kocpADSL}},
      {kocpMailService, {kocpMailService}},
      {kocpFtpService, {kocpFtpService}},
      {kocpAlarmService, {kocpAlarmService}},
      {kocpDecoder, {kocpDecoder}},
      // The PTZ node reads its movement and LED groups both.
      {kocpPTZSettings, {kocpPTZSettings, kocpPTZSettingsLed}},
      {kocpPTZSettingsLed, {kocpPTZSettings, kocpPTZSettingsLed}},
      {kocpParameters, {kocpParameters}},
      {kocpImageSettings, {}},
      {kocpUsers, {}},
  };
  FCam->SetSendModeCMD(kosmNoWait);
  for (const ReadBackCase& c : cases) {
    SCOPED_TRACE(int(c.Written));
    // The address is never contacted, because the factory answers with a WriteDouble.
    FCam->SetProperty(c.Written, "http://10.0.0.9/w");
    // "set:" is the last entry of a write, so waiting for it guarantees that any reads before it
    // are already in the log.
    ASSERT_TRUE(PumpUntil([] { return LastStartsWith("set:"); }));
    std::vector<std::string> expected{"write /w"};
    for (int g : c.Read) expected.push_back("read:" + std::to_string(g));
    expected.push_back("set:0");  // after the read
    EXPECT_EQ(TakeLog(), expected);
  }
  // A failed write reads nothing back.
  WriteOutcome = false;
  FCam->SetProperty(kocpNetwork, "http://10.0.0.9/w");
  ASSERT_TRUE(PumpUntil([] { return LogSize() == 2; }));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"write /w", "set:1"}));
}

TEST_F(CamParamsThreads, ApplyingAGroupQueuesOneWritePerURL) {
  FCam->SetSendModeCMD(kosmNoWait);
  gFakePort = 8123;
  EXPECT_TRUE(FCam->Parameters()->Network()->ApplyProperties());
  // Two URLs with three entries each make six. Their order shows that the second write starts only
  // after the first has been read back and reported.
  ASSERT_TRUE(PumpUntil([] { return LogSize() == 6; }));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"write /set_network.cgi?n=0", "read:3", "set:0",
                                                 "write /set_network.cgi?n=1", "read:3", "set:0"}));
  // No URL for the group: one failure report, nothing sent.
  EXPECT_FALSE(FCam->Parameters()->DateTimeParameter()->ApplyProperties());
  // Checked without pumping, so the report has to be made inside the call.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"set:1"});
  // While the tree is being filled: nothing at all.
  FCam->BeginStore();
  EXPECT_FALSE(FCam->Parameters()->Network()->ApplyProperties());
  FCam->EndStore();
  EXPECT_TRUE(TakeLog().empty());
  // While a command holds the camera: nothing sent, and a failure report.
  FCam->LockCommands();
  EXPECT_FALSE(FCam->Parameters()->Network()->ApplyProperties());
  FCam->UnlockCommands();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"set:1"});
}

// ---- image-setting commands, against the fake IP camera ----

class CamVideoPropertyThreads : public CamParamsThreads {
protected:
  void SetUp() override {
    CamParamsThreads::SetUp();
    test::FakeIpCamera::Route ok;
    ok.Body = "ok";
    FFake.SetRoute("/set_brightness.cgi", ok);
    test::FakeIpCamera::Route missing;
    missing.Status = 404;
    missing.Reason = "Not Found";
    FFake.SetRoute("/missing.cgi", missing);
    FCam->SetCameraPort(FFake.Port());
  }
  // Destroyed after TearDown has already released the camera, so the server outlives its client.
  test::FakeIpCamera FFake;
};

TEST_F(CamVideoPropertyThreads, TheEndReadsTheSettingsBackAndReportsMoved) {
  FCam->SetSendModeCMD(kosmNoWait);
  EXPECT_TRUE(FCam->MultiExecuteVideoProperty(FFake.Url("/set_brightness.cgi?b=5"), kocmdBrightness));
  // Refused because the first command still holds the camera. It leaves no entry, so only two are
  // awaited below.
  EXPECT_FALSE(FCam->MultiExecuteVideoProperty(FFake.Url("/set_brightness.cgi?b=6"), kocmdBrightness));
  ASSERT_TRUE(PumpUntil([] { return LogSize() == 2; }));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"read:" + std::to_string(kocpImageSettings), "moved:0"}));
  EXPECT_EQ(FCam->Commands().CommandLock().Count(), 0);
  EXPECT_EQ(FCam->Commands().CommandThread(), nullptr);

  EXPECT_TRUE(FCam->MultiExecuteVideoProperty(FFake.Url("/missing.cgi"), kocmdContrast));
  ASSERT_TRUE(PumpUntil([] { return LogSize() == 1; }));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"moved:1"});
  EXPECT_EQ(FCam->Commands().CommandLock().Count(), 0);

  // Waiting: the report arrives during the call.
  FCam->SetSendModeCMD(kosmWait);
  EXPECT_TRUE(FCam->MultiExecuteVideoProperty(FFake.Url("/set_brightness.cgi?b=7"), kocmdBrightness));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"read:" + std::to_string(kocpImageSettings), "moved:0"}));
  // When waiting, the return value carries the outcome. The same URL returned true above without
  // waiting, where only "moved:1" told of the failure.
  EXPECT_FALSE(FCam->MultiExecuteVideoProperty(FFake.Url("/missing.cgi"), kocmdContrast));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"moved:1"});
  EXPECT_EQ(FCam->Commands().CommandLock().Count(), 0);

  FCam->SetDeviceType(kodtHTTP);
  EXPECT_FALSE(FCam->MultiExecuteVideoProperty(FFake.Url("/set_brightness.cgi"), kocmdBrightness));
  EXPECT_TRUE(TakeLog().empty());
}

}  // namespace
}  // namespace kelvora
