// The camera's commands against scripted HTTP servers on 127.0.0.1: the
// command lock, MultiExecute in both modes, the synchronous helpers and the
// queue of configuration writes (with a set-property thread double that runs
// one ExecuteURL).
#include "camera/fmxZkoCamera_Commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/camera_support.h"
#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "camera/ipcam_values_double.h"
#include "net/fmxZkoInet.h"
#include "net/loopback.h"
#include "net/scripted_server.h"
#include "rtl/Streams.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using test::CamValues;
using test::ScriptedServer;

std::string PathOf(const std::string& Head) {
  const size_t a = Head.find(' ');
  const size_t b = Head.find(' ', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : Head.substr(a + 1, b - a - 1);
}

// Holds replies back until the test opens it.
class Gate {
public:
  void Wait() {
    std::unique_lock<std::mutex> lock(FLock);
    FCond.wait(lock, [this] { return FOpen; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FOpen = true;
    }
    FCond.notify_all();
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FOpen = false;  // guarded by FLock
};

CamValues::TFields CamFor(uint16_t Port) {
  CamValues::TFields f;
  f.CameraHost = "127.0.0.1";
  f.CameraPort = Port;
  f.UserName = "admin";
  f.UserPassword = "pw";
  f.IPCameraTypes = {koctAxis};
  f.SearchHTTPTimeOut = kotHuge;
  return f;
}

uint16_t ClosedPort() {
  test::Listener gone;
  return gone.port;
}

std::string Url(const ScriptedServer& S, const std::string& Path) {
  return "http://127.0.0.1:" + std::to_string(S.Port()) + Path;
}

// A server answering by path: "/404..." with 404, "/500..." with 500, "/big"
// with a long page, anything else with 200 "ok".
bool ByPath(ScriptedServer::Conn& c, const std::string& Head, int) {
  const std::string path = PathOf(Head);
  if (path.starts_with("/404"))
    return c.Send(test::Reply("HTTP/1.1 404 Not Found", "", "<h1>404 Not Found</h1>"));
  if (path.starts_with("/500")) return c.Send(test::Reply("HTTP/1.1 500 Oops", "", "error page"));
  if (path.starts_with("/401"))
    return c.Send(test::Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"c\"\r\n", "no"));
  if (path == "/big") return c.Send(test::Reply("HTTP/1.1 200 OK", "", std::string(50000, 'a')));
  if (path == "/notfoundpage")
    return c.Send(test::Reply("HTTP/1.1 200 OK", "", "head 404 Not Found tail" + std::string(30000, 'b')));
  return c.Send(test::Reply("HTTP/1.1 200 OK", "", "ok"));
}

class CamCommands : public testing::Test {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override { KoInetResetForTests(); }
};

TEST(CamCommandLock, States) {
  TKoCommandLock lock;
  EXPECT_TRUE(lock.IsLocked());  // being built
  EXPECT_FALSE(lock.TryTake());
  lock.Ready();
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(lock.TryTake());
  EXPECT_FALSE(lock.TryTake());
  lock.Unlock();
  lock.Lock();  // a reply being stored
  EXPECT_FALSE(lock.TryTake());
  lock.Unlock();
  lock.LockForGood();
  EXPECT_TRUE(lock.IsLocked());
  lock.Unlock();  // a late end handler cannot open it again
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_FALSE(lock.TryTake());
}

TEST_F(CamCommands, ExecuteURLNeedsSuccess) {
  ScriptedServer server(ByPath);
  CamValues cam(CamFor(server.Port()));
  EXPECT_TRUE(KoCamExecuteURL(cam, Url(server, "/ok")));
  EXPECT_FALSE(KoCamExecuteURL(cam, Url(server, "/404")));
  EXPECT_FALSE(KoCamExecuteURL(cam, Url(server, "/500")));
  EXPECT_FALSE(KoCamExecuteURL(cam, Url(server, "/401")));
  EXPECT_FALSE(KoCamExecuteURL(cam, ""));
  // A URL without a port goes to CameraPort.
  EXPECT_TRUE(KoCamExecuteURL(cam, "http://127.0.0.1/plain"));
  cam.Edit([](auto& f) { f.CommandsLocked = true; });
  const size_t before = server.Requests().size();
  EXPECT_FALSE(KoCamExecuteURL(cam, Url(server, "/ok")));
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(CamCommands, ExecuteStrReadsOnlySuccessfulReplies) {
  ScriptedServer server(ByPath);
  CamValues cam(CamFor(server.Port()));
  EXPECT_EQ(KoCamExecuteStr(cam, Url(server, "/ok"), false, 0xFFFFFFFFu), "ok");
  EXPECT_EQ(KoCamExecuteStr(cam, Url(server, "/404"), false, 0xFFFFFFFFu), "");
  EXPECT_EQ(KoCamExecuteStr(cam, Url(server, "/500"), false, 0xFFFFFFFFu), "");
  EXPECT_EQ(KoCamExecuteStr(cam, Url(server, "/401"), false, 0xFFFFFFFFu), "");
  EXPECT_EQ(KoCamExecuteStr(cam, Url(server, "/big"), false, 0xFFFFFFFFu).size(), 50000u);
  // A 200 page that says 404 ends the read.
  const std::string page = KoCamExecuteStr(cam, Url(server, "/notfoundpage"), false, 0xFFFFFFFFu);
  EXPECT_TRUE(page.starts_with("head 404 Not Found"));
  EXPECT_LT(page.size(), 30000u);

  cam.Edit([](auto& f) { f.CommandsLocked = true; });
  EXPECT_EQ(KoCamExecuteStr(cam, Url(server, "/ok"), false, 0xFFFFFFFFu), "");
  EXPECT_EQ(KoCamExecuteStr(cam, Url(server, "/ok"), true, 0xFFFFFFFFu), "ok");
  cam.Edit([](auto& f) { f.DeviceType = kodtHTTP; });
  EXPECT_EQ(KoCamExecuteStr(cam, Url(server, "/ok"), true, 0xFFFFFFFFu), "");
}

TEST_F(CamCommands, ExecuteStrStopsAtTheChunkReachingTheLimit) {
  ScriptedServer server(ByPath);
  CamValues cam(CamFor(server.Port()));
  std::vector<Cardinal> chunks;
  const std::string text =
      KoCamExecuteStr(cam, Url(server, "/big"), false, 100,
                      [&chunks](const std::string&, Cardinal n) { chunks.push_back(n); });
  EXPECT_GE(text.size(), 100u);
  // Below the limit before the last chunk, and a chunk is at most 10240.
  EXPECT_LT(text.size(), 100u + 10240u);
  // The chunk that reached the limit ended the read before any debug report
  // of a further chunk.
  Cardinal reported = 0;
  for (Cardinal n : chunks) reported += n;
  EXPECT_LT(reported, 100u);
}

TEST_F(CamCommands, GetFileHTTPWritesOnlySuccessfulBodies) {
  ScriptedServer server(ByPath);
  CamValues cam(CamFor(server.Port()));
  const std::string file = std::string(KELVORA_TEST_BINARY_DIR) + "/camcommands_getfile.bin";
  std::remove(file.c_str());
  TMemoryStream stream;
  stream.WriteBuffer("x", 1);
  EXPECT_TRUE(KoCamGetFileHTTP(cam, Url(server, "/big"), "admin", "pw", &stream, file, true));
  EXPECT_EQ(stream.Size(), 50001);
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<long>(in.tellg()), 50000);
  in.close();
  std::remove(file.c_str());
  for (const char* bad : {"/404", "/500", "/401"}) {
    EXPECT_FALSE(KoCamGetFileHTTP(cam, Url(server, bad), "admin", "pw", nullptr, file, true)) << bad;
    EXPECT_FALSE(std::ifstream(file).good()) << bad;
  }
}

// ---- MultiExecute ----

class CamCommandsThreads : public testing::Test {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override { KoInetResetForTests(); }
};

TEST_F(CamCommandsThreads, WaitModeToAClosedPortFails) {
  CamValues cam(CamFor(ClosedPort()));
  cam.Edit([](auto& f) { f.SearchHTTPTimeOut = kotShort; });
  TKoCamCommands commands(cam);
  commands.SetSendModeCMD(kosmWait);
  int handled = 0;
  EXPECT_FALSE(commands.MultiExecute(
      "http://127.0.0.1:" + std::to_string(cam.CameraPort()) + "/move", kocmdMoveLeft, [&](TObject* Sender) {
        ++handled;
        EXPECT_EQ(static_cast<TKoCamCommandThread*>(Sender)->Command(), kocmdMoveLeft);
      }));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(commands.CommandLock().Count(), 0);
  EXPECT_FALSE(commands.AreCommandsLocked());
  EXPECT_EQ(commands.CommandThread(), nullptr);
  EXPECT_FALSE(commands.ResultFlag());
}

TEST_F(CamCommandsThreads, OneCommandAtATime) {
  Gate gate;
  ScriptedServer server([&gate](auto& c, const std::string& head, int i) {
    if (i == 1) gate.Wait();
    return ByPath(c, head, i);
  });
  CamValues cam(CamFor(server.Port()));
  TKoCamCommands commands(cam);
  commands.SetSendModeCMD(kosmNoWait);
  int handled = 0;
  EXPECT_TRUE(commands.MultiExecute(Url(server, "/first"), kocmdNone, [&](TObject*) { ++handled; }));
  EXPECT_TRUE(commands.AreCommandsLocked());
  EXPECT_FALSE(commands.MultiExecute(Url(server, "/second"), kocmdNone, nullptr));
  commands.SetSendModeCMD(kosmWait);  // ignored while a command runs
  EXPECT_EQ(commands.CommandMode(), kosmNoWait);
  ASSERT_TRUE(server.WaitRequests(1));
  gate.Open();
  ASSERT_TRUE(PumpUntil([&] { return handled == 1; }));
  EXPECT_TRUE(commands.ResultFlag());
  EXPECT_EQ(commands.CommandThread(), nullptr);
  EXPECT_EQ(commands.CommandLock().Count(), 0);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(PathOf(server.Requests()[0].head), "/first");
}

TEST_F(CamCommandsThreads, FailuresAndTheSecondURL) {
  ScriptedServer server(ByPath);
  CamValues cam(CamFor(server.Port()));
  TKoCamCommands commands(cam);
  commands.SetSendModeCMD(kosmWait);
  EXPECT_FALSE(commands.MultiExecute(Url(server, "/404cmd"), kocmdNone, nullptr));
  EXPECT_FALSE(commands.MultiExecute2(Url(server, "/404a"), Url(server, "/b"), kocmdNone, nullptr));
  EXPECT_TRUE(commands.MultiExecute2(Url(server, "/c"), Url(server, "/d"), kocmdNone, nullptr));
  EXPECT_TRUE(commands.ResultFlag());
  std::vector<std::string> paths;
  for (const auto& r : server.Requests()) paths.push_back(PathOf(r.head));
  EXPECT_EQ(paths, (std::vector<std::string>{"/404cmd", "/404a", "/c", "/d"}));
  EXPECT_EQ(commands.CommandLock().Count(), 0);

  CamValues web(CamFor(server.Port()));
  web.Edit([](auto& f) { f.DeviceType = kodtWebCamera; });
  TKoCamCommands other(web);
  EXPECT_FALSE(other.MultiExecute(Url(server, "/x"), kocmdNone, nullptr));
  EXPECT_EQ(other.CommandLock().Count(), 0);
}

TEST_F(CamCommandsThreads, HandlerInTheWaitStartsTheNextCommand) {
  ScriptedServer server(ByPath);
  CamValues cam(CamFor(server.Port()));
  TKoCamCommands commands(cam);
  commands.SetSendModeCMD(kosmWait);
  bool secondDone = false;
  bool started = false;
  EXPECT_TRUE(commands.MultiExecute(Url(server, "/move"), kocmdMoveLeft, [&](TObject*) {
    // The lock is free again inside the handler: a pending stop goes now.
    commands.SetSendModeCMD(kosmNoWait);
    started = commands.MultiExecute(Url(server, "/stop"), kocmdNone, [&](TObject*) { secondDone = true; });
  }));
  EXPECT_TRUE(started);
  ASSERT_TRUE(PumpUntil([&] { return secondDone; }));
  EXPECT_EQ(commands.CommandThread(), nullptr);
  EXPECT_EQ(commands.CommandLock().Count(), 0);
}

// ---- configuration writes ----

// The set-property thread double: one ExecuteURL of the camera.
class SetPropertyDouble : public TKoBaseThread {
public:
  SetPropertyDouble(const IKoIPCamValues& Camera, std::string URL)
      : TKoBaseThread(true), FCamera(Camera), FURL(std::move(URL)) {}
  std::atomic<bool> FTResult{false};
  void Abort() override {
    TKoBaseThread::Abort();
    FAborted.store(true);
  }

protected:
  void Execute() override {
    TKoStateFinisher finisher(this);
    IsState.store(kotsRun);
    if (!FAborted.load()) FTResult.store(KoCamExecuteURL(FCamera, FURL));
  }

private:
  const IKoIPCamValues& FCamera;
  const std::string FURL;
  std::atomic<bool> FAborted{false};
};

TKoSetPropertyFactory DoubleFactory(const IKoIPCamValues& Camera) {
  return {[&Camera](const std::string& URL) -> TKoBaseThread* { return new SetPropertyDouble(Camera, URL); },
          [](TKoBaseThread* T) { return static_cast<SetPropertyDouble*>(T)->FTResult.load(); }};
}

// Counts requests in flight at once.
struct Overlap {
  std::atomic<int> Now{0};
  std::atomic<int> Most{0};
  void Enter() {
    const int n = ++Now;
    int m = Most.load();
    while (n > m && !Most.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { --Now; }
};

TEST_F(CamCommandsThreads, SetPropertyRunsWritesOneAtATime) {
  Overlap overlap;
  ScriptedServer server([&overlap](auto& c, const std::string& head, int i) {
    overlap.Enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window an overlap would need
    overlap.Leave();
    return ByPath(c, head, i);
  });
  CamValues cam(CamFor(server.Port()));
  TKoCamCommands commands(cam);
  cam.SetCommandLock(&commands.CommandLock());
  std::vector<bool> reports;
  std::vector<TKoCamPropertyGroup> written;
  commands.SetHooks({[&](bool ok) { reports.push_back(ok); },
                     [&](TKoCamPropertyGroup g, TKoBaseThread*) { written.push_back(g); }});
  commands.SetSetPropertyFactory(DoubleFactory(cam));
  commands.SetProperty(kocpNetwork, Url(server, "/w1"));
  commands.SetProperty(kocpNetwork, Url(server, "/w2"));
  commands.SetProperty(kocpMailService, Url(server, "/404w3"));
  EXPECT_EQ(commands.QueuedProperties(), 2u);
  ASSERT_TRUE(PumpUntil([&] { return reports.size() == 3; }));
  EXPECT_EQ(reports, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(written, (std::vector<TKoCamPropertyGroup>{kocpNetwork, kocpNetwork}));
  std::vector<std::string> paths;
  for (const auto& r : server.Requests()) paths.push_back(PathOf(r.head));
  EXPECT_EQ(paths, (std::vector<std::string>{"/w1", "/w2", "/404w3"}));
  EXPECT_EQ(overlap.Most.load(), 1);
  EXPECT_EQ(commands.SetPropertyThread(), nullptr);
  cam.SetCommandLock(nullptr);
}

TEST_F(CamCommandsThreads, SetPropertyIgnoresWhatCannotBeSent) {
  ScriptedServer server(ByPath);
  CamValues cam(CamFor(server.Port()));
  TKoCamCommands commands(cam);
  int reports = 0;
  commands.SetHooks({[&](bool) { ++reports; }, nullptr});
  commands.SetSetPropertyFactory(DoubleFactory(cam));
  commands.SetProperty(kocpNetwork, "");
  cam.Edit([](auto& f) { f.IPCameraTypes = {}; });
  commands.SetProperty(kocpNetwork, Url(server, "/w"));
  cam.Edit([](auto& f) { f.IPCameraTypes = {koctAxis}; });
  commands.BeginStore();  // a reply being stored: silent
  commands.SetProperty(kocpNetwork, Url(server, "/w"));
  commands.EndStore();
  EXPECT_EQ(reports, 0);
  commands.LockCommands();  // a command running: refused, and said so
  commands.SetProperty(kocpNetwork, Url(server, "/w"));
  commands.UnlockCommands();
  EXPECT_EQ(commands.SetPropertyThread(), nullptr);
  EXPECT_EQ(commands.QueuedProperties(), 0u);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(CamCommandsThreads, AbortFailsTheQueuedWrites) {
  Gate gate;
  ScriptedServer server([&gate](auto& c, const std::string& head, int i) {
    gate.Wait();
    return ByPath(c, head, i);
  });
  CamValues cam(CamFor(server.Port()));
  TKoCamCommands commands(cam);
  std::vector<bool> reports;
  commands.SetHooks({[&](bool ok) { reports.push_back(ok); }, nullptr});
  commands.SetSetPropertyFactory(DoubleFactory(cam));
  for (const char* p : {"/w1", "/w2", "/w3"}) commands.SetProperty(kocpNetwork, Url(server, p));
  ASSERT_TRUE(server.WaitRequests(1));
  commands.Abort();
  EXPECT_EQ(reports, (std::vector<bool>{false, false}));  // the queued ones at once
  gate.Open();
  ASSERT_TRUE(PumpUntil([&] { return reports.size() == 3; }));
  EXPECT_EQ(commands.SetPropertyThread(), nullptr);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CamCommandsThreads, FreeingTheCameraWhileWritesRunIsClean) {
  Gate gate;
  ScriptedServer server([&gate](auto& c, const std::string& head, int i) {
    gate.Wait();
    return ByPath(c, head, i);
  });
  auto cam = std::make_unique<CamValues>(CamFor(server.Port()));
  auto commands = std::make_unique<TKoCamCommands>(*cam);
  int reports = 0;
  commands->SetHooks({[&](bool) { ++reports; }, nullptr});
  commands->SetSetPropertyFactory(DoubleFactory(*cam));
  commands->SetSendModeCMD(kosmNoWait);
  // Writes first; one more while the command holds the lock is refused at
  // once with a report.
  for (const char* p : {"/w1", "/w2", "/w3"}) commands->SetProperty(kocpNetwork, Url(server, p));
  EXPECT_TRUE(commands->MultiExecute(Url(server, "/cmd"), kocmdNone, [&](TObject*) { ++reports; }));
  commands->SetProperty(kocpNetwork, Url(server, "/w4"));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(commands->QueuedProperties(), 2u);
  ASSERT_TRUE(server.WaitRequests(2));
  // The destructor stops both threads (their requests are cut short) and
  // drops the queue without reports.
  commands.reset();
  cam.reset();
  gate.Open();
  EXPECT_EQ(reports, 1);
}

// ---- through the camera component, against the fake IP camera ----

using test::FakeIpCamera;

class CamCommandsCameraThreads : public testing::Test {
protected:
  void SetUp() override {
    KoInetResetForTests();
    FFake.SetCredentials("admin", "a&b#c/d@e");
    FakeIpCamera::Route ok;
    ok.Body = "sys_ver=1.2.3\r\n";
    ok.Login = FakeIpCamera::Auth::Basic;
    FFake.SetRoute("/get_status.cgi", ok);
    FFake.SetRoute("/decoder_control.cgi", ok);
    FakeIpCamera::Route missing;
    missing.Status = 404;
    missing.Reason = "Not Found";
    missing.Body = "image/jpeg";
    FFake.SetRoute("/missing.cgi", missing);
    FCam.reset(new TKoCamera(nullptr));
    FCam->SetCameraHost("127.0.0.1");
    FCam->SetCameraPort(FFake.Port());
    FCam->SetUserName("admin");
    FCam->SetUserPassword("a&b#c/d@e");
    FCam->SetSearchHTTPTimeOut(kotHuge);
    FCam->DoSetIPCameraTypes({koctAxis});
  }
  void TearDown() override {
    FCam.reset();
    KoInetResetForTests();
  }
  FakeIpCamera FFake;
  camtest::TCameraPtr FCam;
};

TEST_F(CamCommandsCameraThreads, CommandsAndReads) {
  FCam->SetSendModeCMD(kosmWait);
  EXPECT_TRUE(FCam->MultiExecute(FFake.Url("/decoder_control.cgi?command=4"), kocmdMoveLeft, nullptr));
  EXPECT_FALSE(FCam->MultiExecute(FFake.Url("/missing.cgi"), kocmdNone, nullptr));
  EXPECT_FALSE(FCam->AreCommandsLocked());
  EXPECT_EQ(FCam->ExecuteStr(FFake.Url("/get_status.cgi"), nullptr, false, 0xFFFFFFFFu), "sys_ver=1.2.3\r\n");
  EXPECT_EQ(FCam->ExecuteStr(FFake.Url("/missing.cgi"), nullptr, false, 0xFFFFFFFFu), "");
  // The URL is sent as given.
  EXPECT_EQ(FCam->EncodeAndExecuteStr(FFake.Url("/get_status.cgi?a=1&b=2"), nullptr), "sys_ver=1.2.3\r\n");
  EXPECT_EQ(PathOf(FFake.Requests().back().Line), "/get_status.cgi?a=1&b=2");
  EXPECT_TRUE(FCam->ExecuteURL(FFake.Url("/decoder_control.cgi?command=1")));
  FCam->LockCommands();
  EXPECT_FALSE(FCam->ExecuteURL(FFake.Url("/decoder_control.cgi?command=1")));
  EXPECT_FALSE(FCam->MultiExecute(FFake.Url("/decoder_control.cgi"), kocmdNone, nullptr));
  FCam->UnlockCommands();
  EXPECT_EQ(FCam->GetFoscamUserAndPasswordCGI(), "&usr=admin&pwd=a%26b%23c%2Fd%40e");
}

TEST_F(CamCommandsCameraThreads, StreamURLsExpandTheTablePlaceholders) {
  FCam->SetCameraChannel(2);
  EXPECT_EQ(
      PrepareURL(FCam.get(), "http://IPADDRESS/videostream.cgi?user=[USERNAME]&pwd=[PASSWORD]&ch=[CHANNEL]"),
      "http://127.0.0.1:" + std::to_string(FFake.Port()) +
          "/videostream.cgi?user=admin&pwd=a%26b%23c%2Fd%40e&ch=2");
  EXPECT_EQ(PrepareURL(FCam.get(), "rtsp://h/plain"), "rtsp://h/plain");
  // The dispatcher reads the camera through its guarded getters.
  FCam->DoSetIPCameraTypes({koctTrendnet});
  FCam->SetRTSPPort(8554);
  EXPECT_EQ(TKoIPCameraAPI::GetH264URL(FCam.get()),
            "rtsp://admin:a%26b%23c%2Fd%40e@127.0.0.1:8554/Streaming/Channels/2");
  FCam->LockCommands();
  EXPECT_EQ(TKoIPCameraAPI::GetH264URL(FCam.get()), "");
  FCam->UnlockCommands();
}

TEST_F(CamCommandsCameraThreads, ThreeWritesThenFreeingTheCamera) {
  std::vector<Integer> statuses;
  FCam->OnSetProperty = [&statuses](TObject*, Integer Status) { statuses.push_back(Status); };
  FCam->SetSetPropertyFactory(DoubleFactory(*FCam));
  FCam->SetSendModeCMD(kosmNoWait);
  for (const char* p : {"/decoder_control.cgi?w=1", "/decoder_control.cgi?w=2", "/missing.cgi"})
    FCam->SetProperty(kocpNetwork, FFake.Url(p));
  ASSERT_TRUE(PumpUntil([&] { return statuses.size() == 3; }));
  EXPECT_EQ(statuses, (std::vector<Integer>{0, 0, 1}));
  std::vector<std::string> paths;
  for (const auto& r : FFake.Requests()) paths.push_back(r.Path);
  // Each write may be asked twice (the login round), never out of order.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/decoder_control.cgi?w=1", "/decoder_control.cgi?w=2",
                                             "/missing.cgi"}));

  // Freed with writes queued and one running: clean, no report.
  for (const char* p : {"/decoder_control.cgi?w=3", "/decoder_control.cgi?w=4"})
    FCam->SetProperty(kocpNetwork, FFake.Url(p));
  FCam.reset();
  EXPECT_EQ(statuses.size(), 3u);
}

// ---- discovery entry points, with thread doubles ----

using DiscoveryDouble = camtest::TDiscoveryDouble;

class CamDiscoveryThreads : public testing::Test {
protected:
  void SetUp() override {
    FCam.reset(new TKoCamera(nullptr));
    FCam->DoSetIPCameraTypes({koctAxis});
    FCam->SetCameraHost("10.0.0.9");
    FCam->SetCameraPort(8080);
    FCam->OnCommandStart = [this](TObject*, Integer S) { Starts.push_back(S); };
    FCam->OnPrepared = [this](TObject*, Integer S) { Prepared.push_back(S); };
    TKoCamDiscoveryFactory f;
    f.CreateProbe = [this](TKoCameraType Brand, const std::string& IP, Word Port) -> TKoBaseThread* {
      Made.push_back("probe" + std::to_string(Brand) + "@" + IP + ":" + std::to_string(Port));
      return new DiscoveryDouble(Brand == koctFoscam, Gate);
    };
    f.CreateCamDevices = [this](TKoVideoFormat, TKoCameraTypes) -> TKoBaseThread* {
      Made.push_back("table");
      return new DiscoveryDouble(true, Gate);
    };
    f.CreatePrepare = [this](TKoProtocolVersion, TKoCameraTypes Types) -> TKoBaseThread* {
      Made.push_back("prepare" + std::to_string(Types.Bits()));
      return new DiscoveryDouble(false, Gate);
    };
    f.ResultOf = [](TKoBaseThread* T) { return static_cast<DiscoveryDouble*>(T)->FTResult.load(); };
    f.CamDevicesOf = [](TKoBaseThread* T, std::string& U, std::string& M, TKoCameraTypes& D) {
      auto* d = static_cast<DiscoveryDouble*>(T);
      U = d->URL;
      M = d->Models;
      D = d->Devices;
    };
    FCam->SetDiscoveryFactory(f);
  }
  void TearDown() override {
    Open.store(true);
    KoxWakeWaiters();
    FCam.reset();
  }
  camtest::TCameraPtr FCam;
  std::vector<Integer> Starts, Prepared;  // main thread
  std::vector<std::string> Made;          // main thread
  std::atomic<bool> Open{false};
  const std::atomic<bool>* Gate = nullptr;
};

TEST_F(CamDiscoveryThreads, WaitModeReturnsTheOutcomeAfterTheHandler) {
  FCam->SetSendModeCMD(kosmWait);
  EXPECT_TRUE(FCam->IsFoscam("10.0.0.9", 81));
  EXPECT_EQ(Starts, std::vector<Integer>{0});
  EXPECT_FALSE(FCam->IsAxis("10.0.0.9", 81));
  EXPECT_EQ(Starts, (std::vector<Integer>{0, 1}));
  EXPECT_EQ(Made, (std::vector<std::string>{"probe0@10.0.0.9:81", "probe6@10.0.0.9:81"}));
  EXPECT_EQ(FCam->Commands().SlotThread(kctsFoscam), nullptr);

  TKoCameraTypes devices;
  std::string models = "old";
  EXPECT_EQ(FCam->IsCamDevices({koctAxis}, devices, models), "http://10.1.1.1/video.cgi");
  EXPECT_EQ(models, "Zap");
  EXPECT_EQ(devices, (TKoCameraTypes{koctAxis, koctVivotek}));
  EXPECT_EQ(FCam->GetURL(), "http://10.1.1.1/video.cgi");
  EXPECT_EQ(FCam->CameraHost(), "");
  EXPECT_EQ(FCam->CameraPort(), 0);
  EXPECT_EQ(FCam->IPCameraTypes(), (TKoCameraTypes{koctAxis, koctVivotek}));
  EXPECT_EQ(FCam->Parameters()->Alias(), "Zap");  // the row's models
}

TEST_F(CamDiscoveryThreads, NoWaitModeReportsThroughTheEvents) {
  Gate = &Open;
  FCam->SetSendModeCMD(kosmNoWait);
  EXPECT_FALSE(FCam->IsFoscam("h", 80));
  EXPECT_FALSE(FCam->IsFoscam("h", 80));  // the slot is taken
  EXPECT_EQ(Made.size(), 1u);
  EXPECT_NE(FCam->Commands().SlotThread(kctsFoscam), nullptr);
  FCam->PrepareAxis();
  Open.store(true);
  KoxWakeWaiters();
  ASSERT_TRUE(PumpUntil([&] { return Starts.size() == 1 && Prepared.size() == 1; }));
  EXPECT_EQ(Starts, std::vector<Integer>{0});
  EXPECT_EQ(Prepared, std::vector<Integer>{1});  // the preparation reports no success of its own
  EXPECT_EQ(FCam->Commands().SlotThread(kctsFoscam), nullptr);
  EXPECT_EQ(FCam->Commands().SlotThread(kctsPrepare), nullptr);
}

TEST_F(CamDiscoveryThreads, AbortStopsTheQuickProbesAndLeavesTheSlowOnesToFinish) {
  Gate = &Open;
  FCam->SetSendModeCMD(kosmNoWait);
  FCam->IsFoscam("h", 80);
  FCam->IsDLink("h", 80);
  ASSERT_NE(FCam->Commands().SlotThread(kctsFoscam), nullptr);
  ASSERT_NE(FCam->Commands().SlotThread(kctsDLink), nullptr);
  FCam->Abort();
  EXPECT_TRUE(FCam->IsAbort());  // something was stopped: the flag holds until ResetAbort
  ASSERT_TRUE(PumpUntil([&] { return FCam->Commands().SlotThread(kctsFoscam) == nullptr; }));
  EXPECT_NE(FCam->Commands().SlotThread(kctsDLink), nullptr);  // still asking the camera
  Open.store(true);
  KoxWakeWaiters();
  ASSERT_TRUE(PumpUntil([&] { return FCam->Commands().SlotThread(kctsDLink) == nullptr; }));
  EXPECT_EQ(Starts, (std::vector<Integer>{1, 1}));  // the stopped probe failed; D-Link's double answers no
}

TEST_F(CamDiscoveryThreads, AbortWithNothingRunningLeavesNoAbortFlag) {
  FCam->Abort();
  EXPECT_FALSE(FCam->IsAbort());
}

TEST_F(CamDiscoveryThreads, AWriteOfEverythingPreparesAgainByBrand) {
  FCam->SetSendModeCMD(kosmNoWait);
  std::vector<Integer> writes;
  FCam->OnSetProperty = [&writes](TObject*, Integer S) { writes.push_back(S); };
  FCam->SetSetPropertyFactory(
      {[](const std::string&) -> TKoBaseThread* { return new DiscoveryDouble(true, nullptr); },
       [](TKoBaseThread* T) { return static_cast<DiscoveryDouble*>(T)->FTResult.load(); }});
  FCam->DoSetIPCameraTypes({koctDLink, koctAxis});
  FCam->SetProperty(kocpAll, "http://10.0.0.9/set_all");
  ASSERT_TRUE(PumpUntil([&] { return writes.size() == 1 && Prepared.size() == 1; }));
  EXPECT_EQ(writes, std::vector<Integer>{0});
  EXPECT_EQ(Made, std::vector<std::string>{"prepare128"});  // D-Link before Axis
}

TEST_F(CamDiscoveryThreads, NothingWhileLockedOrForOtherDevices) {
  FCam->SetSendModeCMD(kosmWait);
  FCam->LockCommands();
  EXPECT_FALSE(FCam->IsFoscam("h", 80));
  TKoCameraTypes d;
  std::string m;
  EXPECT_EQ(FCam->IsCamDevices({}, d, m), "");
  FCam->Prepare();
  FCam->UnlockCommands();
  FCam->SetDeviceType(kodtHTTP);
  EXPECT_FALSE(FCam->IsFoscam("h", 80));
  EXPECT_TRUE(Made.empty());
  EXPECT_TRUE(Starts.empty() && Prepared.empty());
}

TEST_F(CamDiscoveryThreads, FreeingTheCameraWhileAProbeRuns) {
  Gate = &Open;
  FCam->SetSendModeCMD(kosmNoWait);
  EXPECT_FALSE(FCam->IsAxis("h", 80));
  FCam->Prepare();
  FCam.reset();  // stops both threads and waits for them
  EXPECT_TRUE(Starts.empty() && Prepared.empty());
}

}  // namespace
}  // namespace kelvora
