// The configuration tree's nodes against a recording protocol table (what
// the control layer is asked, and the values it would send, read back from
// the tree through the camera's write side) and a set-property thread double
// (no network). The main thread is pumped for the writes' ends.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera/camera_support.h"
#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "camera/ipcam_values_double.h"
#include "rtl/SyncObjs.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using Log = std::vector<std::string>;

// Not recursive, and Note takes it too. The hooks below therefore call Note before they lock; a
// call to Note with gLock held would block itself.
std::mutex gLock;
// One text per event in order of arrival, told apart by prefix: "ask", "read", "prop", "method",
// "modify" and "add" from the protocol hooks, "write" and "set" from the fixture.
Log gLog;                                  // guarded by gLock
// Indexed by the group's number, so kocpUsers has to be the highest group in use.
std::array<int, kocpUsers + 1> gURLCount;  // guarded by gLock: write URLs per group
std::array<bool, kocpUsers + 1> gReadOk;   // guarded by gLock: what a group's read returns
// Holds exceptions: a method without an entry succeeds.
std::map<TKoCamMethod, bool> gMethodOk;    // guarded by gLock
bool gPropURL = true;                      // guarded by gLock

void Note(const std::string& S) {
  std::lock_guard<std::mutex> lock(gLock);
  gLog.push_back(S);
}
// Empties the log as it returns it, so each comparison sees just what happened since the previous
// one.
Log Take() {
  std::lock_guard<std::mutex> lock(gLock);
  Log out;
  out.swap(gLog);
  return out;
}
// Leaves the log as it is, so PumpUntil can poll it before the test takes the entries.
size_t CountOf(const std::string& Prefix) {
  std::lock_guard<std::mutex> lock(gLock);
  size_t n = 0;
  for (const auto& s : gLog) n += s.starts_with(Prefix);
  return n;
}
// The entries of L that start with one of Prefixes.
Log Only(const Log& L, std::initializer_list<const char*> Prefixes) {
  Log out;
  for (const auto& s : L)
    for (const char* p : Prefixes)
      if (s.starts_with(p)) {
        // The break keeps an entry that matches two prefixes from being listed twice.
        out.push_back(s);
        break;
      }
  return out;
}

// What a write of Group would carry: the tree's values, read the way a
// brand's URL function reads them.
std::string State(IKoIPCamValues* C, TKoCamPropertyGroup Group) {
  TKoCameraParameters* p = C->Parameters();
  switch (Group) {
    case kocpNetwork:
      return "ip=" + p->Network()->IPAddr() + "&dhcp=" + std::to_string(p->Network()->DynamicIP());
    // Each network's name is followed by its own keys, so one network with one key gives
    // "ssids=home,key:k1,". A placeholder name sent too early would be seen here.
    case kocpWirelessLan: {
      std::string s = "ssids=";
      TKoWirelessNetworkCollection* n = p->WirelessLan()->Networks();
      for (int i = 0; i < n->Count(); ++i) {
        s += n->Items(i)->SSID() + ",";
        TKoWEPKeyCollection* keys = n->Items(i)->WEP()->Keys();
        for (int k = 0; k < keys->Count(); ++k) s += "key:" + keys->Items(k)->Key() + ",";
      }
      return s;
    }
    case kocpMailService: {
      std::string s = "to=";
      TKoMailReceiverCollection* r = p->MailService()->Receivers();
      for (int i = 0; i < r->Count(); ++i) s += r->Items(i)->Receiver() + ",";
      return s;
    }
    // For the other groups the tests check that a write happens and where it goes, not what it
    // carries.
    default:
      return "v";
  }
}

// The hook's signature has no group, so each group gets its own instance with the number compiled
// in. An index at or past gURLCount gives an empty string, which ends the series: with 2 URLs the
// caller asks for 0, 1 and 2.
template <int G>
std::string WriteURL(IKoIPCamValues* C, Integer Index) {
  Note("ask:" + std::to_string(G) + ":" + std::to_string(Index));
  int count;
  {
    // The lock is dropped before State reads the tree, so gLock is not held while the camera's own
    // code runs.
    std::lock_guard<std::mutex> lock(gLock);
    count = gURLCount[G];
  }
  if (Index >= count) return {};
  return "http://10.0.0.9/g" + std::to_string(G) + "/" + std::to_string(Index) + "?" +
         State(C, static_cast<TKoCamPropertyGroup>(G));
}

// Expands the sequence 0 to kocpUsers into a table of WriteURL instances and picks one by number.
// Group is not checked, so it must lie in that range.
template <int... G>
TKoCamAPIURLFunction URLFuncOf(int Group, std::integer_sequence<int, G...>) {
  static constexpr TKoCamAPIURLFunction kTable[] = {&WriteURL<G>...};
  return kTable[Group];
}

// Reports the outcome set for the group and stores nothing in the tree, so a read-back after a
// write leaves the values the test has set.
template <int G>
bool Read(IKoIPCamValues*, bool&) {
  Note("read:" + std::to_string(G));
  std::lock_guard<std::mutex> lock(gLock);
  return gReadOk[G];
}

template <int... G>
TKoCamAPIGetFunction GetFuncOf(int Group, std::integer_sequence<int, G...>) {
  static constexpr TKoCamAPIGetFunction kTable[] = {&Read<G>...};
  return kTable[Group];
}

// A brand's protocol table made of hooks that log their call and answer from the globals above, so
// a test controls the outcome by changing a global and checks the calls as text.
struct Recorder {
  static TKoCamAPIURLFunction URLFunc(TKoCamPropertyGroup Group) {
    return URLFuncOf(Group, std::make_integer_sequence<int, kocpUsers + 1>());
  }
  static TKoCamAPIGetFunction GetFunc(TKoCamPropertyGroup Group) {
    return GetFuncOf(Group, std::make_integer_sequence<int, kocpUsers + 1>());
  }
  // Logs the question even when it answers with an empty URL, so a test can tell a setter that
  // asked in vain from one that did not ask.
  static std::string PropURL(IKoIPCamValues*, TKoCamProperty Prop, const std::string& Value) {
    Note("prop:" + std::to_string(Prop) + "=" + Value);
    std::lock_guard<std::mutex> lock(gLock);
    return gPropURL ? "http://10.0.0.9/prop?" + std::to_string(Prop) + "=" + Value : std::string();
  }
  static bool Method(IKoIPCamValues*, TKoCamMethod M, const std::string& Param, std::string& Res) {
    Note("method:" + std::to_string(M) + "(" + Param + ")");
    if (M == kocm_dmLog) Res = "log text";
    std::lock_guard<std::mutex> lock(gLock);
    auto it = gMethodOk.find(M);
    return it == gMethodOk.end() || it->second;
  }
  // Only three groups offer something, few enough for the union over the whole tree to be spelled
  // out in the test.
  static TKoCamProperties Props(TKoCamPropertyGroup Group) {
    switch (Group) {
      case kocpNetwork:
        return {kocp_netIPAddr};
      case kocpDecoder:
        return {kocp_dBaudrate};
      case kocpParameters:
        return {kocp_dmAlias, kocp_dmUPnPtoMapPort};
      default:
        return {};
    }
  }
  // The user hook reads old and new values through the camera's write side.
  static bool ModifyUser(IKoIPCamValues* C, Integer Index) {
    // The index counts into the camera's own user list; old and new values are both readable at
    // this moment because the old ones follow only after the hook.
    TKoCamUser* u = C->Users()->Items(Index);
    Note("modify " + u->OldUserName() + "/" + u->OldPassword() + "/" + std::to_string(u->OldAccess()) +
         " -> " + u->UserName() + "/" + u->Password() + "/" + std::to_string(u->Access()));
    return true;
  }
  static bool AddUser(IKoIPCamValues* C, Integer Index) {
    Note("add " + C->Users()->Items(Index)->UserName());
    return true;
  }
  // The table is registered by address and so must live on after this call, hence the function's
  // static. Entries not set here keep the defaults of TKoIPCamProtocol.
  static const TKoIPCamProtocol* Table() {
    static const TKoIPCamProtocol t = [] {
      TKoIPCamProtocol p;
      p.GetSetURLFunc = &URLFunc;
      p.GetGetFunc = &GetFunc;
      p.SetPropURL = &PropURL;
      p.CallMethod = &Method;
      p.GetAvailableProperties = &Props;
      p.ModifyUser = &ModifyUser;
      p.AddUser = &AddUser;
      return p;
    }();
    return &t;
  }
};

// A set-property thread double: ends with the outcome it was given, once
// its gate (when it has one) opens.
class WriteDouble : public TKoBaseThread {
public:
  WriteDouble(bool Outcome, TEvent* Gate) : TKoBaseThread(true), FOutcome(Outcome), FGate(Gate) {}
  // False until Execute has ended its wait; the fixture's second factory function reads it as the
  // write's result.
  std::atomic<bool> FTResult{false};

protected:
  void Execute() override {
    // Declared first, so its destructor runs last, after the outcome is stored.
    TKoStateFinisher finisher(this);
    IsState.store(kotsRun);
    // The wait is bounded, so a test that fails before it opens the gate does not leave this
    // thread waiting forever.
    if (FGate) FGate->WaitFor(20000);
    FTResult.store(FOutcome);
  }

private:
  const bool FOutcome;
  // Not owned, and null when the write should end at once. The event must live until the thread is
  // done with it.
  TEvent* const FGate;
};

// Gives each test an Axis camera with admin access whose hooks are Recorder's and whose writes are
// WriteDouble threads, so what a setter causes can be read as one ordered log.
class CamTreeThreads : public testing::Test {
protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gLock);
      gLog.clear();
      // One URL per group makes one write and one report the normal result of a change; a test
      // that wants another number sets it itself.
      gURLCount.fill(1);
      gReadOk.fill(true);
      gMethodOk.clear();
      gPropURL = true;
    }
    KoRegisterIPCamProtocol(kocatAxis, Recorder::Table());
    FCam.reset(new TKoCamera(nullptr));
    FCam->DoSetIPCameraTypes({koctAxis});
    FCam->DoSetUserAccess(uaAdmin);
    // Puts the camera's reports into the same log as asks and writes, so their order can be
    // compared.
    FCam->OnSetProperty = [](TObject*, Integer S) { Note("set:" + std::to_string(S)); };
    FCam->SetSetPropertyFactory(
        {[this](const std::string& URL) -> TKoBaseThread* {
           Note("write " + URL.substr(URL.find('/', 7)));
           // Outcome and gate are read when the write is created, so a test has to set them before
           // it calls the setter.
           return new WriteDouble(WriteOutcome, Gate);
         },
         [](TKoBaseThread* T) { return static_cast<WriteDouble*>(T)->FTResult.load(); }});
    // Belongs to the camera, so it dangles once TearDown has reset FCam.
    P = FCam->Parameters();
  }
  void TearDown() override {
    // The camera goes while its brand is still registered; the null after it leaves Axis without a
    // table for the tests that follow.
    FCam.reset();
    KoRegisterIPCamProtocol(kocatAxis, nullptr);
  }
  // Runs F, then pumps until Events reports arrived; the whole log.
  Log Run(const std::function<void()>& F, size_t Events = 1) {
    // Drops what is left from earlier steps, so the returned log belongs to F.
    Take();
    F();
    // With Events at 0 the condition holds from the start; that form is for steps that should
    // report nothing.
    EXPECT_TRUE(PumpUntil([Events] { return CountOf("set:") >= Events; }));
    return Take();
  }
  // The writes and reports of Run.
  Log Sent(const std::function<void()>& F, size_t Events = 1) {
    // Leaves out the asks and the read-backs, which most tests do not care about.
    return Only(Run(F, Events), {"write", "set:"});
  }

  bool WriteOutcome = true;
  TEvent* Gate = nullptr;
  camtest::TCameraPtr FCam;
  TKoCameraParameters* P = nullptr;
};

// Fits groups with a single URL, as the index is fixed at 0. The default state is what State gives
// for groups it does not spell out.
std::string W(int Group, const std::string& State = "v") {
  return "write /g" + std::to_string(Group) + "/0?" + State;
}

// L with each entry cut at its query.
Log NoQuery(Log L) {
  // An entry without a question mark, such as "set:0", stays whole, because find then gives npos.
  // L is a copy, so the caller's log is untouched.
  for (auto& s : L) s = s.substr(0, s.find('?'));
  return L;
}

// ---- the setter rule ----

struct SetterCase {
  // Same sets the value a fresh node already holds and Change a different one, so each row also
  // pins the field's default, such as port "80" or a sensitivity of 5.
  const char* Name;
  int Group;  // the group a change writes
  std::function<void(TKoCameraParameters*)> Same, Change;
};

TEST_F(CamTreeThreads, EverySetterFollowsTheSetterRule) {
  using Pr = TKoCameraParameters*;
  // The rows share one camera and run in order, so a row must not alter the default that a later
  // row's Same relies on. The LED rows name their own group though they sit on the PTZ node.
  const SetterCase cases[] = {
      {"DynamicIP", kocpNetwork, [](Pr p) { p->Network()->SetDynamicIP(false); },
       [](Pr p) { p->Network()->SetDynamicIP(true); }},
      {"SubnetMask", kocpNetwork, [](Pr p) { p->Network()->SetSubnetMask("255.255.255.0"); },
       [](Pr p) { p->Network()->SetSubnetMask("255.255.0.0"); }},
      {"Gateway", kocpNetwork, [](Pr p) { p->Network()->SetGateway("192.168.1.0"); },
       [](Pr p) { p->Network()->SetGateway("10.0.0.1"); }},
      {"DNSServer", kocpNetwork, [](Pr p) { p->Network()->SetDNSServer("192.168.1.0"); },
       [](Pr p) { p->Network()->SetDNSServer("10.0.0.2"); }},
      {"HttpPort", kocpNetwork, [](Pr p) { p->Network()->SetHttpPort("80"); },
       [](Pr p) { p->Network()->SetHttpPort("8080"); }},
      {"SyncWithPC", kocpDateTimeParameter, [](Pr p) { p->DateTimeParameter()->SetSyncWithPC(false); },
       [](Pr p) { p->DateTimeParameter()->SetSyncWithPC(true); }},
      {"TimeZone", kocpDateTimeParameter, [](Pr p) { p->DateTimeParameter()->SetTimeZone(0); },
       [](Pr p) { p->DateTimeParameter()->SetTimeZone(-3600); }},
      {"NTPServer", kocpDateTimeParameter, [](Pr p) { p->DateTimeParameter()->SetNTPServer(""); },
       [](Pr p) { p->DateTimeParameter()->SetNTPServer("pool.ntp.org"); }},
      {"WiFi IsUsed", kocpWirelessLan, [](Pr p) { p->WirelessLan()->SetIsUsed(false); },
       [](Pr p) { p->WirelessLan()->SetIsUsed(true); }},
      {"ADSL User", kocpADSL, [](Pr p) { p->ADSL()->SetUser(""); }, [](Pr p) { p->ADSL()->SetUser("dsl"); }},
      {"ADSL Password", kocpADSL, [](Pr p) { p->ADSL()->SetPassword(""); },
       [](Pr p) { p->ADSL()->SetPassword("pw"); }},
      {"Mail Sender", kocpMailService, [](Pr p) { p->MailService()->SetSender(""); },
       [](Pr p) { p->MailService()->SetSender("cam@example.org"); }},
      {"SMTPPort", kocpMailService, [](Pr p) { p->MailService()->SetSMTPPort("25"); },
       [](Pr p) { p->MailService()->SetSMTPPort("587"); }},
      {"SMTPTLS", kocpMailService, [](Pr p) { p->MailService()->Authentication()->SetSMTPTLS(kotlsNone); },
       [](Pr p) { p->MailService()->Authentication()->SetSMTPTLS(kotlsStartTLS); }},
      {"SMTPUser", kocpMailService, [](Pr p) { p->MailService()->Authentication()->SetSMTPUser(""); },
       [](Pr p) { p->MailService()->Authentication()->SetSMTPUser("me"); }},
      {"FTP Port", kocpFtpService, [](Pr p) { p->FtpService()->SetPort("21"); },
       [](Pr p) { p->FtpService()->SetPort("2121"); }},
      {"FTP Mode", kocpFtpService, [](Pr p) { p->FtpService()->SetMode(ftpmPASV); },
       [](Pr p) { p->FtpService()->SetMode(ftpmPORT); }},
      {"FTP UploadInterval", kocpFtpService, [](Pr p) { p->FtpService()->SetUploadInterval(1); },
       [](Pr p) { p->FtpService()->SetUploadInterval(5); }},
      {"RecordSec", kocpAlarmService, [](Pr p) { p->AlarmService()->SetRecordSec(30); },
       [](Pr p) { p->AlarmService()->SetRecordSec(10); }},
      {"Sensitivity", kocpAlarmService, [](Pr p) { p->AlarmService()->SetMotionDetectSensitivity(5); },
       [](Pr p) { p->AlarmService()->SetMotionDetectSensitivity(7); }},
      {"SaveLocation", kocpAlarmService,
       [](Pr p) { p->AlarmService()->SetSchedulerSaveLocation(komslNotUse); },
       [](Pr p) { p->AlarmService()->SetSchedulerSaveLocation(komslFTP); }},
      {"Bitrate", kocpDecoder, [](Pr p) { p->Decoder()->SetBitrate(0); },
       [](Pr p) { p->Decoder()->SetBitrate(9600); }},
      {"PatrolRate", kocpPTZSettings, [](Pr p) { p->PTZSettings()->SetPatrolRate(100); },
       [](Pr p) { p->PTZSettings()->SetPatrolRate(50); }},
      {"AutoPatrolType", kocpPTZSettings, [](Pr p) { p->PTZSettings()->SetAutoPatrolType(ptBoth); },
       [](Pr p) { p->PTZSettings()->SetAutoPatrolType(ptNone); }},
      {"LedMode", kocpPTZSettingsLed, [](Pr p) { p->PTZSettings()->SetLedMode(lmOff); },
       [](Pr p) { p->PTZSettings()->SetLedMode(lmBlink); }},
      {"AutoLed", kocpPTZSettingsLed, [](Pr p) { p->PTZSettings()->SetAutoLed(false); },
       [](Pr p) { p->PTZSettings()->SetAutoLed(true); }},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Compares the whole log: an unchanged value is a success that does not even ask for a URL.
    EXPECT_EQ(Run([&] { c.Same(P); }), Log{"set:0"});
    EXPECT_EQ(NoQuery(Sent([&] { c.Change(P); })),
              (Log{"write /g" + std::to_string(c.Group) + "/0", "set:0"}));
    // The same value again is no change.
    EXPECT_EQ(Run([&] { c.Change(P); }), Log{"set:0"});
  }
  // Without a camera a node stores and tells nobody.
  TKoCameraParameters loose(nullptr);
  // The same changes on a tree with a null camera, to show that storing does not depend on one.
  for (const SetterCase& c : cases) c.Change(&loose);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(loose.PTZSettings()->LedMode(), lmBlink);
}

TEST_F(CamTreeThreads, StringsCompareCaseSensitively) {
  // Init stores without sending and gives the comparison a known server name to start from.
  P->FtpService()->Init("ftp.example.org", "21", "", "", "up", ftpmPASV, 1, false);
  EXPECT_EQ(Run([&] { P->FtpService()->SetServer("ftp.example.org"); }), Log{"set:0"});
  EXPECT_EQ(Sent([&] { P->FtpService()->SetServer("FTP.example.org"); }), (Log{W(kocpFtpService), "set:0"}));
  EXPECT_EQ(P->FtpService()->Server(), "FTP.example.org");
}

TEST_F(CamTreeThreads, StoreOnlyOperationsSendNothing) {
  // Clears the log so that the emptiness check below covers just the store calls.
  Take();
  P->Network()->Init(true, "10.0.0.5", "255.0.0.0", "10.0.0.1", "10.0.0.1", "81");
  P->DateTimeParameter()->DoSetTimeZone(3600);
  P->DateTimeParameter()->DoSetNTPServer("ntp");
  P->WirelessLan()->DoSetIsUsed(true);
  P->ADSL()->Init(true, "u", "p");
  P->MailService()->Init("s", "smtp", "25", true);
  P->AlarmService()->Init(true, 3, true, koalHigh, 2, kompqHigh, komslFTP, koalHigh, true, true, true, 4,
                          true, true, 20, true);
  P->PTZSettings()->InitLed(lmOn, true);
  P->Decoder()->Init(4800);
  P->DoSetUPnPtoMapPort(true);
  P->SetAliasFromAPI("Door");
  EXPECT_TRUE(Take().empty());
  // Samples from three nodes show that the silent calls did store.
  EXPECT_EQ(P->Network()->HttpPort(), "81");
  EXPECT_EQ(P->AlarmService()->RecordSec(), 20);
  EXPECT_EQ(P->Alias(), "Door");
}

// ---- the root's own values ----

TEST_F(CamTreeThreads, AliasAndUPnPGoThroughTheirOwnURLs) {
  P->SetAliasFromAPI("Door");
  // The full log shows that an unchanged alias does not reach the property's URL hook.
  EXPECT_EQ(Run([&] { P->SetAlias("Door"); }), Log{"set:0"});
  // The alias is written through its property's URL, not through a group, so no group index
  // appears in the path.
  EXPECT_EQ(Sent([&] { P->SetAlias("Gate"); }),
            (Log{"write /prop?" + std::to_string(kocp_dmAlias) + "=Gate", "set:0"}));
  EXPECT_EQ(Sent([&] { P->SetUPnPtoMapPort(true); }),
            (Log{"write /prop?" + std::to_string(kocp_dmUPnPtoMapPort) + "=1", "set:0"}));
  // A brand without the property's URL: failure, the value kept.
  {
    std::lock_guard<std::mutex> lock(gLock);
    gPropURL = false;
  }
  EXPECT_EQ(Only(Run([&] { P->SetAlias("Yard"); }), {"write", "set:"}), Log{"set:1"});
  // The setter stores before it sends: the new "Yard" stays although the report was a failure.
  EXPECT_EQ(P->Alias(), "Yard");
  // A local alias: stored, success, no traffic at all.
  P->SetAutoUpdateAlias(false);
  // The full log also shows that no property URL was asked for.
  EXPECT_EQ(Run([&] { P->SetAlias("My door"); }), Log{"set:0"});
  EXPECT_EQ(P->Alias(), "My door");
  // With automatic update off, a name read from the camera must not replace the local one.
  P->SetAliasFromAPI("from the camera");
  EXPECT_EQ(P->Alias(), "My door");
}

TEST_F(CamTreeThreads, AssigningANodeCopiesAndApplies) {
  // Has no camera, so filling it causes no traffic; the write comes from the assignment alone.
  TKoDateTimeParameter mine(nullptr);
  mine.DoSetTimeZone(-7200);
  mine.DoSetNTPServer("ntp.example.org");
  EXPECT_EQ(Sent([&] { P->SetDateTimeParameter(&mine); }), (Log{W(kocpDateTimeParameter), "set:0"}));
  // The node stays the camera's own object and takes over the values, so pointers to it remain
  // good and "mine" stays with the test.
  EXPECT_NE(P->DateTimeParameter(), &mine);
  EXPECT_EQ(P->DateTimeParameter()->TimeZone(), -7200);
  EXPECT_EQ(P->DateTimeParameter()->NTPServer(), "ntp.example.org");
  // Null is ignored without a report, unlike SetReceivers(nullptr), which reports success.
  EXPECT_TRUE(Run([&] { P->SetDateTimeParameter(nullptr); }, 0).empty());

  // The root copies everything, its nodes included.
  TKoCameraParameters copy(nullptr);
  P->SetAliasFromAPI("Door");
  P->PTZSettings()->InitLed(lmOn, true);
  copy.Assign(P);
  EXPECT_EQ(copy.Alias(), "Door");
  EXPECT_EQ(copy.PTZSettings()->LedMode(), lmOn);
  EXPECT_EQ(copy.DateTimeParameter()->NTPServer(), "ntp.example.org");
}

// ---- applying a group ----

TEST_F(CamTreeThreads, AGroupOfNURLsGivesNWritesAllAskedFirst) {
  // Wait mode must give the same sequence as no-wait mode.
  for (TKoSendMode mode : {kosmNoWait, kosmWait}) {
    FCam->SetSendModeCMD(mode);
    for (int n = 0; n <= 3; ++n) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(n) + " URLs");
      {
        std::lock_guard<std::mutex> lock(gLock);
        gURLCount[kocpFtpService] = n;
      }
      // The value has to differ from the previous pass, or the setter would see no change; n stays
      // below 10, so the sums for the two modes do not collide. No URL at all still gives one
      // report, a failure.
      const Log log = Run([&] { P->FtpService()->SetUploadInterval(100 + 10 * mode + n); }, n == 0 ? 1 : n);
      Log expected;
      // Runs to n inclusive because the empty answer at index n is what ends the asking: for n = 2
      // the log has asks 0, 1, 2 and then writes 0, 1.
      for (int i = 0; i <= n; ++i)
        expected.push_back("ask:" + std::to_string(kocpFtpService) + ":" + std::to_string(i));
      for (int i = 0; i < n; ++i)
        expected.push_back("write /g" + std::to_string(kocpFtpService) + "/" + std::to_string(i) + "?v");
      // Every URL is asked before the first write is queued.
      EXPECT_EQ(Only(log, {"ask", "write"}), expected);
      // One report per write, or a single failure when there was nothing to write.
      EXPECT_EQ(Only(log, {"set:"}), Log(n == 0 ? 1 : n, n == 0 ? "set:1" : "set:0"));
    }
  }
}

TEST_F(CamTreeThreads, OtherDeviceTypesReportFailureAndSendNothing) {
  FCam->SetDeviceType(kodtHTTP);
  // The whole log is one failure: the device type is checked before a URL is asked for.
  EXPECT_EQ(Run([&] { P->Decoder()->SetBitrate(1200); }), Log{"set:1"});
  EXPECT_EQ(Run([&] { P->SetAlias("x"); }), Log{"set:1"});
  EXPECT_TRUE(P->GetAvailableCamProperties().Empty());
  EXPECT_FALSE(P->Network()->GetProperties());
  // The recorder would answer "log text", so the empty result shows that its method hook was not
  // reached.
  EXPECT_EQ(P->Log(), "");
  EXPECT_FALSE(P->RebootDevice());
}

// ---- Wi-Fi ----

TEST_F(CamTreeThreads, WiFiItemsSendTheRealValuesOnce) {
  TKoWirelessLan* wlan = P->WirelessLan();
  // Adding a network sends nothing: its name is a placeholder.
  TKoWirelessNetworkItem* net = nullptr;
  EXPECT_TRUE(Run([&] { net = wlan->Networks()->Add(); }, 0).empty());
  // The placeholder is "SSID" with the item's index.
  EXPECT_EQ(net->SSID(), "SSID0");
  EXPECT_EQ(net->Quality(), -1);
  EXPECT_EQ(Sent([&] { net->SetSSID("home"); }), (Log{W(kocpWirelessLan, "ssids=home,"), "set:0"}));
  // One key added: one write, with the key's real text.
  EXPECT_EQ(Sent([&] { net->WEP()->Keys()->AddKey("k1", koeb128bits); }),
            (Log{W(kocpWirelessLan, "ssids=home,key:k1,"), "set:0"}));
  EXPECT_EQ(net->WEP()->Keys()->Items(0)->KeyBits(), koeb128bits);
  // A key of the current network changed: one write; unchanged: a report.
  wlan->DoSetCurrentConnectionIndex(0);
  // Reached through the current connection, but it is the same key object that was added above.
  TKoWEPKey* key = wlan->CurrentConnection()->WEP()->Keys()->Items(0);
  EXPECT_EQ(Sent([&] { key->SetKey("k2"); }), (Log{W(kocpWirelessLan, "ssids=home,key:k2,"), "set:0"}));
  EXPECT_EQ(Run([&] { key->SetKeyBits(koeb128bits); }), Log{"set:0"});
  // The change starts two levels below the group's node and must still end in exactly one write of
  // the whole group.
  EXPECT_EQ(Sent([&] { net->WEP()->SetDefaultTXKey(2); }),
            (Log{W(kocpWirelessLan, "ssids=home,key:k2,"), "set:0"}));
  EXPECT_EQ(Sent([&] { net->WPA()->SetShareKey("secret"); }),
            (Log{W(kocpWirelessLan, "ssids=home,key:k2,"), "set:0"}));
  // A key in no collection ends its chain silently.
  TKoWEPKey loose(nullptr);
  EXPECT_TRUE(Run([&] { loose.SetKey("x"); }, 0).empty());

  // Copying an item leaves Mac and Quality.
  TKoWirelessNetworkCollection other(nullptr, nullptr);
  // Filled with a Mac and a quality on purpose, so that the copy below can show they are left
  // behind.
  other.Add()->Init("far", koetWPA2_Personal_AES, kontAdhoc, "00:11:22:33:44:55", 80);
  net->Assign(other.Items(0));
  EXPECT_EQ(net->SSID(), "far");
  EXPECT_EQ(net->NetworkType(), kontAdhoc);
  EXPECT_EQ(net->Mac(), "");
  EXPECT_EQ(net->Quality(), -1);
}

TEST_F(CamTreeThreads, CurrentConnectionIndexIsLimitedToTheNetworks) {
  TKoWirelessLan* wlan = P->WirelessLan();
  // No networks: any new index stores -1, and the group is applied.
  EXPECT_EQ(Sent([&] { wlan->SetCurrentConnectionIndex(3); }), (Log{W(kocpWirelessLan, "ssids="), "set:0"}));
  // The index is capped at Count - 1, which is -1 for an empty list.
  EXPECT_EQ(wlan->CurrentConnectionIndex(), -1);
  // Gives the valid indexes 0 to 2: below, 7 is cut to 2 and -5 raised to 0.
  for (int i = 0; i < 3; ++i) wlan->Networks()->Add();
  Take();
  // The count of two is one write and one report; the text is not compared here.
  EXPECT_EQ(Only(Run([&] { wlan->SetCurrentConnectionIndex(7); }), {"write", "set:"}).size(), 2u);
  EXPECT_EQ(wlan->CurrentConnectionIndex(), 2);
  EXPECT_EQ(Only(Run([&] { wlan->SetCurrentConnectionIndex(-5); }), {"write", "set:"}).size(), 2u);
  EXPECT_EQ(wlan->CurrentConnectionIndex(), 0);
  EXPECT_EQ(Run([&] { wlan->SetCurrentConnectionIndex(0); }), Log{"set:0"});
  EXPECT_EQ(wlan->CurrentConnection(), wlan->Networks()->Items(0));
  // The store variant does not limit the index, so CurrentConnection has to answer null for 9
  // instead of reading past the three networks.
  wlan->DoSetCurrentConnectionIndex(9);
  EXPECT_EQ(wlan->CurrentConnection(), nullptr);

  // Clear: off, index 0, no networks, nothing sent.
  wlan->DoSetIsUsed(true);
  EXPECT_TRUE(Run([&] { wlan->Clear(); }, 0).empty());
  // Clear resets the index to 0, not to -1, which is what lets the next CurrentConnection make
  // network 0.
  EXPECT_FALSE(wlan->IsUsed());
  EXPECT_EQ(wlan->CurrentConnectionIndex(), 0);
  EXPECT_EQ(wlan->Networks()->Count(), 0);
  // On an empty node a first network becomes current, unsent.
  TKoWirelessNetworkItem* current = nullptr;
  // A getter with a side effect: with no networks and index 0 it adds one itself. That must not
  // look like a user's change, so the log stays empty.
  EXPECT_TRUE(Run([&] { current = wlan->CurrentConnection(); }, 0).empty());
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->SSID(), "SSID0");
  EXPECT_EQ(wlan->CurrentConnectionIndex(), 0);
  // Whatever lock was used to keep the creation quiet has been given back.
  EXPECT_EQ(FCam->Commands().CommandLock().Count(), 0);
  // A node without owner has no current network.
  TKoWirelessLan loose(nullptr);
  EXPECT_EQ(loose.CurrentConnection(), nullptr);
}

// ---- mail ----

TEST_F(CamTreeThreads, ReceiversAreSentWithTheirRealAddresses) {
  TKoMailReceiverCollection* to = P->MailService()->Receivers();
  // The address is in place before the write goes out; otherwise the list would show the
  // placeholder "Receiver0".
  EXPECT_EQ(Sent([&] { to->AddReceiver("a@example.org"); }),
            (Log{W(kocpMailService, "to=a@example.org,"), "set:0"}));
  EXPECT_EQ(Sent([&] { to->AddReceiver("b@example.org"); }),
            (Log{W(kocpMailService, "to=a@example.org,b@example.org,"), "set:0"}));
  // Created alone: nothing until its address is set.
  EXPECT_TRUE(Run([&] { to->Add(); }, 0).empty());
  EXPECT_EQ(to->Items(2)->Receiver(), "Receiver2");
  // Deleted: the list without it, once.
  EXPECT_EQ(Sent([&] { to->Delete(2); }),
            (Log{W(kocpMailService, "to=a@example.org,b@example.org,"), "set:0"}));
  // The index refers to the list as it is now, so removing 0 leaves b alone.
  EXPECT_EQ(Sent([&] { to->Delete(0); }), (Log{W(kocpMailService, "to=b@example.org,"), "set:0"}));
  // Copying a list writes nothing by itself; the node's setter writes once.
  TKoMailReceiverCollection mine(nullptr, nullptr);
  // Belongs to no camera, so adding to it sends nothing.
  mine.AddReceiver("c@example.org");
  EXPECT_EQ(Sent([&] { P->MailService()->SetReceivers(&mine); }),
            (Log{W(kocpMailService, "to=c@example.org,"), "set:0"}));
  // Null reports success and leaves the list alone, as the count of 1 after it shows.
  EXPECT_EQ(Run([&] { P->MailService()->SetReceivers(nullptr); }), Log{"set:0"});
  EXPECT_EQ(to->Count(), 1);
  // Clear: one write of the empty list.
  EXPECT_EQ(Sent([&] { to->Clear(); }), (Log{W(kocpMailService, "to="), "set:0"}));
  // Inside a store bracket: nothing at all.
  EXPECT_TRUE(Run(
                  [&] {
                    // Lasts until the lambda returns, so both calls after it fall inside the
                    // bracket. The list was just cleared, so the deleted item is the one added
                    // here.
                    TKoStoreBracket bracket(*FCam);
                    to->AddReceiver("d@example.org");
                    to->Delete(0);
                  },
                  0)
                  .empty());
  TStringList names;
  // Assigning to a string list copies the addresses, one line per receiver.
  names.Assign(&mine);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names.Strings(0), "c@example.org");
}

// ---- alarm tables ----

TEST_F(CamTreeThreads, ScheduleAndAreaAddresses) {
  // Hours are valid from 0 to 24, days from 1 to 7 and area cells from 0 to 9 both ways. An unset
  // area cell holds -1, while a cell outside the table reads as 0.
  TKoAlarmService* a = P->AlarmService();
  EXPECT_FALSE(a->IsSchedulerSet());
  for (int c = 0; c < 10; ++c)
    for (int r = 0; r < 10; ++r) ASSERT_EQ(a->GetArea(c, r), -1);
  EXPECT_EQ(a->UploadImageInterval(), 1);
  EXPECT_EQ(a->RecordSec(), 30);

  struct Case {
    const char* Name;
    std::function<void(Integer)> Set;
    std::function<Integer()> Get;
    bool Valid;
  };
  // Hour 24 is written through one address and read through the other: the value set at (24, 1)
  // must appear at (0, 1).
  const Case cases[] = {
      {"hour 24 is hour 0", [&](Integer v) { a->SetScheduler(24, 1, v); },
       [&] { return a->GetScheduler(0, 1); }, true},
      {"hour 23 day 7", [&](Integer v) { a->SetScheduler(23, 7, v); }, [&] { return a->GetScheduler(23, 7); },
       true},
      {"day 0", [&](Integer v) { a->SetScheduler(3, 0, v); }, [&] { return a->GetScheduler(3, 0); }, false},
      {"day 8", [&](Integer v) { a->SetScheduler(3, 8, v); }, [&] { return a->GetScheduler(3, 8); }, false},
      {"hour -1", [&](Integer v) { a->SetScheduler(-1, 2, v); }, [&] { return a->GetScheduler(-1, 2); },
       false},
      {"area 9,9", [&](Integer v) { a->SetArea(9, 9, v); }, [&] { return a->GetArea(9, 9); }, true},
      {"area 0,10", [&](Integer v) { a->SetArea(0, 10, v); }, [&] { return a->GetArea(0, 10); }, false},
      {"area 10,0", [&](Integer v) { a->SetArea(10, 0, v); }, [&] { return a->GetArea(10, 0); }, false},
      {"area -1,0", [&](Integer v) { a->SetArea(-1, 0, v); }, [&] { return a->GetArea(-1, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Valid) {
      // 5 differs from what an untouched hour or area cell holds, so the first call is a change;
      // repeating it is none.
      EXPECT_EQ(Sent([&] { c.Set(5); }), (Log{W(kocpAlarmService), "set:0"}));
      EXPECT_EQ(c.Get(), 5);
      EXPECT_EQ(Run([&] { c.Set(5); }), Log{"set:0"});
    } else {
      // An invalid address fails without asking for a URL, and the value goes nowhere: the getter
      // still gives 0.
      EXPECT_EQ(Run([&] { c.Set(5); }), Log{"set:1"});
      EXPECT_EQ(c.Get(), 0);
    }
  }
  EXPECT_TRUE(a->IsSchedulerSet());
  // Hour 25 is past the wrap and reads as 0, while 24 finds the 5 stored for hour 0.
  EXPECT_EQ(a->GetScheduler(25, 1), 0);
  EXPECT_EQ(a->GetScheduler(24, 1), 5);
}

// ---- network ----

TEST_F(CamTreeThreads, NetworkAddressAndDynamicIPGoTogether) {
  TKoCamNetworkProperties* n = P->Network();
  // An empty address switches DHCP on, and both values travel in the same write; two separate
  // writes would show up as a longer log.
  EXPECT_EQ(Sent([&] { n->SetIPAddr(""); }), (Log{W(kocpNetwork, "ip=&dhcp=1"), "set:0"}));
  EXPECT_TRUE(n->DynamicIP());
  // A fixed address without one takes the default before the write.
  EXPECT_EQ(Sent([&] { n->SetDynamicIP(false); }), (Log{W(kocpNetwork, "ip=192.168.0.1&dhcp=0"), "set:0"}));
  EXPECT_EQ(n->IPAddr(), "192.168.0.1");
  // With DHCP already off, a real address changes the address alone.
  EXPECT_EQ(Sent([&] { n->SetIPAddr("10.1.1.1"); }), (Log{W(kocpNetwork, "ip=10.1.1.1&dhcp=0"), "set:0"}));
  EXPECT_EQ(Run([&] { n->SetIPAddr("10.1.1.1"); }), Log{"set:0"});
}

// ---- date and time ----

TEST(CamTreeTime, TimeZoneText) {
  TKoDateTimeParameter t(nullptr);
  // The sign is turned round and the division drops the remainder towards zero: -19800 / 3600 is
  // -5.5 and becomes "GMT 5", and 3599 becomes 0.
  const std::pair<Integer, const char*> cases[] = {{-3600, "GMT 1"}, {18000, "GMT -5"}, {-19800, "GMT 5"},
                                                   {0, "GMT 0"},     {3599, "GMT 0"},   {-43200, "GMT 12"}};
  for (const auto& [zone, text] : cases) {
    t.DoSetTimeZone(zone);
    EXPECT_EQ(t.GetTimeZoneStr(), text) << zone;
  }
}

// Counted in days, so the .5 is noon. The clock is passed as a plain function pointer, which
// cannot capture, hence the global.
std::atomic<TDateTime> gClock{46000.5};
TDateTime TestClock() { return gClock.load(); }

TEST(CamTreeTime, CameraClocksReadAndWriteBackPast2036) {
  // The days from 30 December 1899 to 1 January 1970 are 25569, and 25569 * 86400 is 2209161600.
  EXPECT_EQ(TKoDateTimeParameter::Sec1970, 2209161600);
  // Set again because the tests that share this clock move it.
  gClock = 46000.5;
  TKoDateTimeParameter t(nullptr, &TestClock);
  // Fresh: 1 January 1970 plus the time since the node was made.
  EXPECT_EQ(TKoDateTimeParameter::DateTimeToUnix(t.Now()), 0);
  // 90.0 / 86400 is 90 seconds as a fraction of a day.
  gClock = 46000.5 + 90.0 / 86400;
  EXPECT_EQ(TKoDateTimeParameter::DateTimeToUnix(t.Now()), 90);
  // The last second a 32-bit count held, the one after, 2038 and later.
  for (Int64 unix : {Int64(0), Int64(1700000000), Int64(2085805695), Int64(2085805696), Int64(2145916800),
                     Int64(4102444800)}) {
    SCOPED_TRACE(unix);
    // Takes the camera's time together with the local time it was read at. The critical pair is
    // 2085805695 and the next second: with Sec1970 added they are 4294967295, the last 32-bit
    // value, and 4294967296.
    t.DoSetNowCam(TKoDateTimeParameter::UnixToDateTime(unix), TestClock());
    // The local clock has not moved since the store, so exactly the same second must come back.
    EXPECT_EQ(TKoDateTimeParameter::DateTimeToUnix(t.Now()), unix);
    EXPECT_EQ(TKoDateTimeParameter::ConvertDateTimeToSec(TKoDateTimeParameter::SecondToTime(unix + 7)),
              unix + 7);
  }
  // The camera's clock runs on with the local one.
  t.DoSetNowCam(TKoDateTimeParameter::UnixToDateTime(2145916800), TestClock());
  // One day on the local clock has to show up as 86400 more seconds on the camera's.
  gClock = gClock.load() + 1.0;
  EXPECT_EQ(TKoDateTimeParameter::DateTimeToUnix(t.Now()), 2145916800 + 86400);
  // Milliseconds are dropped, not rounded into the next second.
  EXPECT_EQ(TKoDateTimeParameter::ConvertDateTimeToSec(1.0 + 59.999 / 86400), 86400 + 59);
  // In a negative TDateTime the fraction still counts forward from midnight: -1.25 is day -1 at
  // 06:00, so -86400 + 21600 and not -108000.
  EXPECT_EQ(TKoDateTimeParameter::ConvertDateTimeToSec(-1.25), -86400 + 6 * 3600);
}

TEST_F(CamTreeThreads, SettingNowAppliesTheClockGroup) {
  TKoDateTimeParameter* t = P->DateTimeParameter();
  // With a clock that stands still, Now() gives the same value twice, which is what makes the
  // unchanged case below testable.
  t->SetClock(&TestClock);
  gClock = 46000.5;
  t->DoSetNowCam(TKoDateTimeParameter::UnixToDateTime(2085805696), TestClock());
  EXPECT_EQ(Run([&] { t->SetNow(t->Now()); }), Log{"set:0"});
  const TDateTime later = TKoDateTimeParameter::UnixToDateTime(2200000000);
  // The new time is stored and then sent with the rest of the date and time group, since there is
  // no separate URL for it here.
  EXPECT_EQ(Sent([&] { t->SetNow(later); }), (Log{W(kocpDateTimeParameter), "set:0"}));
  EXPECT_EQ(TKoDateTimeParameter::DateTimeToUnix(t->Now()), 2200000000);
}

// ---- PTZ ----

TEST_F(CamTreeThreads, PTZSpansTwoGroups) {
  // One node serves two groups, 10 for movement and 11 for the LEDs. A setter must ask only for
  // the group its value belongs to.
  TKoPTZSettings* ptz = P->PTZSettings();
  EXPECT_EQ(ptz->PatrolHoriz(), 100);
  EXPECT_EQ(ptz->PatrolRightRate(), 100);
  EXPECT_EQ(ptz->AutoPatrolType(), ptBoth);
  EXPECT_EQ(ptz->LedMode(), lmOff);
  // Index 1 is asked as well, because the empty answer to it ends the series.
  EXPECT_EQ(Only(Run([&] { ptz->SetLedMode(lmOn); }), {"ask", "write"}),
            (Log{"ask:11:0", "ask:11:1", W(kocpPTZSettingsLed)}));
  EXPECT_EQ(Only(Run([&] { ptz->SetPatrolRate(20); }), {"ask", "write"}),
            (Log{"ask:10:0", "ask:10:1", W(kocpPTZSettings)}));
  // A failed movement read does not ask for the LEDs.
  Take();
  {
    std::lock_guard<std::mutex> lock(gLock);
    // Group 11 still reads well here, so the false result can come from group 10 alone.
    gReadOk[kocpPTZSettings] = false;
  }
  EXPECT_FALSE(ptz->GetProperties());
  EXPECT_EQ(Take(), Log{"read:10"});
  {
    std::lock_guard<std::mutex> lock(gLock);
    gReadOk[kocpPTZSettings] = true;
    gReadOk[kocpPTZSettingsLed] = false;
  }
  // Both reads are now made, and the second one's failure is the result.
  EXPECT_FALSE(ptz->GetProperties());
  EXPECT_EQ(Take(), (Log{"read:10", "read:11"}));
}

// ---- root: texts, capabilities, methods ----

TEST_F(CamTreeThreads, BrandAndAccessTexts) {
  // The text follows an order of its own, not the order the brands are given in: Acti, Trendnet,
  // Panasonic comes out with Panasonic first. Vivotek alone counts as no camera.
  const std::pair<TKoCameraTypes, const char*> cases[] = {
      {{koctFoscam, koctAxis}, "Foscam, Axis"},
      {{}, "NoCamera"},
      {{koctVivotek}, "NoCamera"},
      {{koctACTi, koctTrendnet, koctPanasonic}, "Panasonic, Trendnet, Acti"},
  };
  for (const auto& [types, text] : cases) {
    FCam->DoSetIPCameraTypes(types);
    EXPECT_EQ(P->IPCameraTypesStr(), text);
  }
  EXPECT_EQ(P->UserAccessStr(), "Admin");
  FCam->DoSetUserAccess(uaPresent);
  EXPECT_EQ(P->UserAccessStr(), "Present");
  // With no camera behind it the root answers with fixed texts and the IP camera type instead of
  // failing.
  TKoCameraParameters loose(nullptr);
  EXPECT_EQ(loose.IPCameraTypesStr(), "NoCamera");
  EXPECT_EQ(loose.UserAccessStr(), "None");
  EXPECT_EQ(loose.DeviceType(), kodtIPCamera);
}

TEST_F(CamTreeThreads, TheRootsCapabilitiesAreTheUnionOfItsNodes) {
  EXPECT_EQ(P->Network()->GetAvailableCamProperties(), TKoCamProperties{kocp_netIPAddr});
  // Recorder's Props gives values for three groups only, so the union is exactly these four.
  EXPECT_EQ(P->GetAvailableCamProperties(),
            (TKoCamProperties{kocp_netIPAddr, kocp_dBaudrate, kocp_dmAlias, kocp_dmUPnPtoMapPort}));
  // Below admin, only the root's own group keeps something (and not UPnP).
  FCam->DoSetUserAccess(uaOperator);
  // The network and decoder values drop out below admin, and so does UPnP, although it is in the
  // same group as the alias.
  EXPECT_EQ(P->GetAccessibleCamProperties(), TKoCamProperties{kocp_dmAlias});
  FCam->SetDeviceType(kodtRTSP);
  EXPECT_TRUE(P->GetAvailableCamProperties().Empty());
}

TEST_F(CamTreeThreads, DeviceMethodsRebootOnlyAfterASuccess) {
  // Builds the text Recorder::Method logs, so the calls can be compared whole, parameter included.
  const auto method = [](TKoCamMethod M, const std::string& Param) {
    return "method:" + std::to_string(M) + "(" + Param + ")";
  };
  // The reboot passes an empty parameter.
  const std::string reboot = method(kocm_dmRebootDevice, "");
  EXPECT_TRUE(P->UpgradeDeviceFirmware("fw.bin"));
  // The order is part of the check: a reboot ahead of the upgrade would cut it off.
  EXPECT_EQ(Take(), (Log{method(kocm_dmUpgradeDeviceFirmware, "fw.bin"), reboot}));
  EXPECT_TRUE(P->Restore("cfg.bin"));
  EXPECT_EQ(Take(), (Log{method(kocm_dmRestore, "cfg.bin"), reboot}));
  {
    std::lock_guard<std::mutex> lock(gLock);
    gMethodOk[kocm_dmUpgradeDeviceFirmware] = false;
    gMethodOk[kocm_dmRestore] = false;
    gMethodOk[kocm_dmBackup] = false;
  }
  EXPECT_FALSE(P->UpgradeDeviceFirmware("fw.bin"));
  EXPECT_FALSE(P->Restore("cfg.bin"));
  // Two calls and no reboot: a device that refused the file is left running.
  EXPECT_EQ(Take(), (Log{method(kocm_dmUpgradeDeviceFirmware, "fw.bin"), method(kocm_dmRestore, "cfg.bin")}));
  EXPECT_FALSE(P->Backup("b.bin"));
  // A reboot that fails after a good upgrade is the result.
  {
    std::lock_guard<std::mutex> lock(gLock);
    gMethodOk[kocm_dmUpgradeDeviceFirmware] = true;
    gMethodOk[kocm_dmRebootDevice] = false;
  }
  EXPECT_FALSE(P->UpgradeDeviceFirmware("fw.bin"));
  // The text is the output parameter that Recorder::Method fills for kocm_dmLog.
  EXPECT_EQ(P->Log(), "log text");
  // Scan succeeds because its method has no entry in gMethodOk.
  EXPECT_TRUE(P->WirelessLan()->Scan());
}

// ---- users ----

TEST_F(CamTreeThreads, TheCameraTellsOldAndNewValuesOfAChangedUser) {
  TKoCamUserCollection* users = FCam->Users();
  // Goes through the camera, which calls the table's AddUser hook once the name is set, so the log
  // shows "bob" and not a placeholder.
  FCam->AddUser("bob", "pw", uaOperator);
  EXPECT_EQ(Take(), Log{"add bob"});
  // One change of three values: one hook that sees the old and the new.
  FCam->ModifyUser(0, "rob", "pw2", uaAdmin);
  // 3 and 4 are the numbers of uaOperator and uaAdmin. Three separate hooks would mean the values
  // were set outside one update.
  EXPECT_EQ(Take(), Log{"modify bob/pw/3 -> rob/pw2/4"});
  TKoCamUser* u = users->Items(0);
  // Once the hook has returned, the old values catch up and are the base for the next change.
  EXPECT_EQ(u->OldUserName(), "rob");
  EXPECT_EQ(u->OldPassword(), "pw2");
  EXPECT_EQ(u->OldAccess(), uaAdmin);
  // A single change outside a bracket: the hook, then the old value follows.
  u->SetPassword("pw3");
  EXPECT_EQ(Take(), Log{"modify rob/pw2/4 -> rob/pw3/4"});
  EXPECT_EQ(u->OldPassword(), "pw3");
  // There is one user, so index 5 does not exist; the call does nothing and no hook runs.
  FCam->ModifyUser(5, "x", "y", uaNone);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(users->FindUser("rob"), 0);
  // Names are compared with case, and -1 means not found.
  EXPECT_EQ(users->FindUser("Rob"), -1);
}

TEST(CamTreeUsers, OldValuesWaitUntilTheCameraWasTold) {
  // Stands without a camera, so the two events take the place of the protocol hooks.
  TKoCamUserCollection users(nullptr);
  Log log;
  users.OnAppend = [&](TObject* S) {
    auto* u = static_cast<TKoCamUser*>(S);
    log.push_back("append " + u->UserName() + " #" + std::to_string(u->Index()));
  };
  users.OnModify = [&](TObject* S) {
    auto* u = static_cast<TKoCamUser*>(S);
    log.push_back("modify " + u->OldUserName() + "->" + u->UserName());
  };
  users.Add();
  users.Add();
  // The append event comes after the item has its index and placeholder name, so a handler can use
  // both.
  EXPECT_EQ(log, (Log{"append User0 #0", "append User1 #1"}));
  TKoCamUser* u = users.Items(1);
  // Between BeginUpdate and EndUpdate a change does not raise OnModify, so nobody hears of "ann".
  users.BeginUpdate();
  u->SetUserName("ann");
  users.EndUpdate();
  // Nobody was told: the old name still stands.
  EXPECT_EQ(u->OldUserName(), "User1");
  u->SetUserName("eve");
  // The event spans both changes: the old name is the last one that was told, User1, and "ann"
  // does not appear.
  EXPECT_EQ(log.back(), "modify User1->eve");
  EXPECT_EQ(u->OldUserName(), "eve");
  TStringList names;
  names.Assign(&users);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names.Strings(1), "eve");
}

// ---- commands and store brackets ----

TEST_F(CamTreeThreads, ASetterDuringACommandReportsFailure) {
  FCam->LockCommands();  // as a running pan/tilt command holds it
  EXPECT_EQ(Run([&] { P->Decoder()->SetBitrate(2400); }), Log{"set:1"});
  // The value was stored although the report was a failure, which is why setting it again below
  // counts as unchanged and reports 0 while the commands are still locked.
  EXPECT_EQ(P->Decoder()->Bitrate(), 2400);
  EXPECT_EQ(Run([&] { P->Decoder()->SetBitrate(2400); }), Log{"set:0"});
  // A direct write with a ready URL is refused by the same lock, without a write entry.
  FCam->SetProperty(kocpDecoder, "http://10.0.0.9/direct");
  EXPECT_EQ(Take(), Log{"set:1"});
  // Has to match the LockCommands above, or the bracket part and the final count would be wrong.
  FCam->UnlockCommands();
  // Inside a store bracket the same setter stores silently.
  FCam->BeginStore();
  // In the bracket neither the change nor, on the next line, the unchanged value reports anything.
  EXPECT_TRUE(Run([&] { P->Decoder()->SetBitrate(4800); }, 0).empty());
  EXPECT_TRUE(Run([&] { P->Decoder()->SetBitrate(4800); }, 0).empty());
  FCam->EndStore();
  EXPECT_EQ(P->Decoder()->Bitrate(), 4800);
  // Locks and brackets have to balance; a leftover count would make later setters fail.
  EXPECT_EQ(FCam->Commands().CommandLock().Count(), 0);
}

TEST_F(CamTreeThreads, AWriteEndingDuringACommandStillReports) {
  // Manual reset and closed at first: once set it stays open until ResetEvent, so the second write
  // needs it closed again.
  TEvent gate(true, false);
  // Must be set before the setter, since the thread double receives the gate when it is created.
  Gate = &gate;
  Take();
  P->Decoder()->SetBitrate(19200);
  // The factory runs within the setter, so the write is logged at once, while its thread is still
  // held and no report exists yet.
  ASSERT_EQ(Only(Take(), {"write"}), Log{W(kocpDecoder)});
  // Taken after the write has started; taken earlier, it would make the setter itself fail.
  FCam->LockCommands();
  gate.SetEvent();
  ASSERT_TRUE(PumpUntil([] { return CountOf("set:") == 1; }));
  FCam->UnlockCommands();
  // No read-back while the command holds the camera; the report stands.
  EXPECT_EQ(Take(), Log{"set:0"});

  // Ending inside a store bracket: held back.
  gate.ResetEvent();
  P->Decoder()->SetBitrate(38400);
  ASSERT_EQ(Only(Take(), {"write"}), Log{W(kocpDecoder)});
  FCam->BeginStore();
  gate.SetEvent();
  // No report will come to wait for, so the test waits for the camera to let go of its finished
  // thread.
  ASSERT_TRUE(PumpUntil([this] { return FCam->Commands().SetPropertyThread() == nullptr; }));
  FCam->EndStore();
  // Closing the bracket does not bring the held-back report out later.
  EXPECT_TRUE(Only(Take(), {"set:"}).empty());
}

// ---- filling the tree from a worker thread ----

// A parser on a worker thread stores into the tree through the camera's
// write side, in store brackets, while the main thread reads it.
void Fill(IKoIPCamValues& Camera, int Round) {
  // Covers the function to its end, so the stores below form one bracket. Round makes the values
  // differ from pass to pass, and the last round decides what the tests find at the end.
  TKoStoreBracket bracket(Camera);
  TKoCameraParameters* p = Camera.Parameters();
  const std::string n = std::to_string(Round);
  p->SetAliasFromAPI("cam " + n);
  p->SetVersion("1." + n);
  p->Network()->Init(Round % 2 == 0, "10.0.0." + n, "255.0.0.0", "10.0.0.1", "10.0.0.2", "80");
  p->DateTimeParameter()->DoSetNowCam(TKoDateTimeParameter::UnixToDateTime(1700000000 + Round), KoLocalNow());
  p->DateTimeParameter()->DoSetTimeZone(-3600 * (Round % 12));
  p->DateTimeParameter()->DoSetNTPServer("ntp" + n);
  p->ADSL()->Init(true, "u" + n, "p" + n);
  p->MailService()->Init("s" + n, "smtp" + n, "25", Round % 2 == 1);
  p->MailService()->Authentication()->Init(true, "mu" + n, "mp" + n, kotlsTLS);
  p->FtpService()->Init("ftp" + n, "21", "fu", "fp", "/up" + n, ftpmPORT, Round, true);
  // Keeps the address valid for any round: hours 0 to 23 and days 1 to 7; the area column below
  // likewise stays within 0 to 9.
  p->AlarmService()->DoSetScheduler(Round % 24, 1 + Round % 7, Round);
  p->AlarmService()->DoSetArea(Round % 10, 0, Round);
  p->PTZSettings()->InitMovement(true, Round, ptHorizontal, 1, 2, Round, 4, 5, 6, 7);
  p->PTZSettings()->InitLed(lmBlink, true);
  p->Decoder()->Init(Round);
  p->WirelessLan()->DoSetIsUsed(true);
}

// Touches the nodes Fill writes, strings above all, because a string read while another thread
// replaces it is where missing locking does damage.
void ReadAll(TKoCameraParameters* p, std::string& Sink) {
  Sink += p->Alias() + p->Version() + p->Network()->IPAddr() + p->Network()->Gateway() +
          p->DateTimeParameter()->GetTimeZoneStr() + p->DateTimeParameter()->NTPServer() + p->ADSL()->User() +
          p->MailService()->SMTPServer() + p->MailService()->Authentication()->SMTPUser() +
          p->FtpService()->UploadFolder() + std::to_string(p->AlarmService()->GetScheduler(3, 4)) +
          std::to_string(p->AlarmService()->GetArea(3, 0)) + std::to_string(p->PTZSettings()->PatrolRate()) +
          std::to_string(p->Decoder()->Bitrate()) + std::to_string(p->DateTimeParameter()->Now());
  // Leaves fewer than 64 characters, so the sink does not grow over many passes while its content
  // still depends on what was read.
  Sink.resize(Sink.size() % 64);
}

TEST(CamParamsFillThreads, AParserFillsTheCamerasTreeWhileTheMainThreadReadsIt) {
  camtest::TCameraPtr cam(new TKoCamera(nullptr));
  cam->DoSetIPCameraTypes({koctAxis});
  std::atomic<int> statuses{0};
  cam->OnSetProperty = [&](TObject*, Integer) { ++statuses; };
  // Set after the last round, so the main thread keeps reading for as long as the parser writes.
  std::atomic<bool> done{false};
  std::thread parser([&] {
    for (int round = 0; round < 300; ++round) Fill(*cam, round);
    done = true;
  });
  std::string sink;
  TKoCameraParameters* p = cam->Parameters();
  while (!done.load()) {
    ReadAll(p, sink);
    // A setter meanwhile: inside a bracket it stores silently, between
    // brackets it reports (no brand answers here).
    p->Decoder()->SetBitrate(7);
    // Runs what other threads have queued for the main thread, without waiting for more.
    CheckSynchronize(0);
  }
  // Must come before the checks: only after the join are the last round's stores certain to be
  // complete.
  parser.join();
  EXPECT_EQ(p->Alias(), "cam 299");
  EXPECT_EQ(p->Network()->IPAddr(), "10.0.0.299");
  // The camera's clock runs on with the local one after round 299 stored 1700000299, so a few
  // seconds of drift are allowed. The bitrate is not checked, as both threads set it.
  EXPECT_LT(std::llabs(TKoDateTimeParameter::DateTimeToUnix(p->DateTimeParameter()->Now()) - 1700000299), 5);
  EXPECT_EQ(cam->Commands().CommandLock().Count(), 0);
  // 300 brackets were opened and closed; one left open would keep the camera silent from here on.
  EXPECT_FALSE(cam->IsStoring());
}

TEST(CamParamsFillThreads, TheValuesDoubleTakesTheSameFill) {
  test::CamValues values;
  std::thread parser([&] {
    for (int round = 0; round < 100; ++round) {
      Fill(values, round);
      // Fill's own bracket has ended by now, so the user changes need one of their own.
      TKoStoreBracket bracket(values);
      // Groups clearing and adding, so the exchange of the list counts as one update.
      values.Users()->BeginUpdate();
      values.Users()->Clear();
      values.Users()->AddUser("admin", "pw" + std::to_string(round), uaAdmin);
      values.Users()->EndUpdate();
    }
  });
  std::string sink;
  // A fixed number of reads, which may end before or after the parser; the join below settles the
  // state either way.
  for (int i = 0; i < 200; ++i) {
    ReadAll(values.Parameters(), sink);
    (void)values.AreCommandsLocked();
  }
  parser.join();
  EXPECT_EQ(values.Parameters()->Alias(), "cam 99");
  // Each round clears the list before it adds, so one user remains however many rounds ran.
  ASSERT_EQ(values.Users()->Count(), 1);
  EXPECT_EQ(values.Users()->Items(0)->Password(), "pw99");
  EXPECT_FALSE(values.AreCommandsLocked());
  EXPECT_FALSE(values.OwnLock().IsStoring());
  // A command lock and a store bracket are separate states: locking the commands must not make the
  // double look as if it were storing.
  values.LockCommands();
  EXPECT_TRUE(values.AreCommandsLocked());
  EXPECT_FALSE(values.OwnLock().IsStoring());
  values.UnlockCommands();
}

}  // namespace
}  // namespace kelvora
