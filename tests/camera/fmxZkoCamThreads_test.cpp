// The camera against the fake IP camera (and ffmpeg as a real peer): stream
// threads, reconnects, endings, logins, cycling, files and the engine road.
#include "camera/fmxZkoCamThreads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "camera/camera_support.h"
#include "camera/fake_ip_camera.h"
#include "net/fmxZkoInet.h"
#include "net/peers.h"

namespace kelvora {
namespace {

using namespace camtest;
using test::FakeIpCamera;

using std::chrono::seconds;

// Three frames in a loop.
FakeIpCamera::Route StreamRoute(int CloseAfter = -1, int IntervalMs = 20) {
  return camtest::StreamRoute({JpegText(0), JpegText(1), JpegText(2)}, CloseAfter, IntervalMs);
}

// A debug handler that keeps the notices (texts after the host), not the
// byte counts of each piece read (the host alone).
TKoDataReadDebugEvent KeepNotices(std::vector<std::string>& Notices) {
  return [&Notices](TObject*, Int64, const std::string& Text) {
    if (Text.find(": ") != std::string::npos) Notices.push_back(Text);
  };
}

class CameraThreads : public ::testing::Test {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override {
    // The camera's stream thread stops before the client's sockets are reset
    // under it (the rig is destroyed only after TearDown).
    rig.Camera->Abort();
    rig.Camera->WaitForVideo();
    KoInetResetForTests();
  }

  // Starts an HTTP stream of Url on the rig's camera (unpaced enough for tests).
  void Play(const std::string& Url) {
    rig.Camera->SetURL(Url);
    rig.Camera->SetFramePerSec(100);
    rig.Camera->PlayVideoStream();
  }

  // Plays Route of a fresh fake camera on the rig's camera until the stream
  // has ended and its notice has come (they reach the main thread on roads
  // of their own): one request, status 1 and exactly Notice.
  void ExpectOneRequestThenEnd(const FakeIpCamera::Route& Route, const std::string& Notice) {
    std::vector<std::string> notices;  // main thread
    rig.Camera->SetDebugDataRead(KeepNotices(notices));
    FakeIpCamera server;
    server.SetRoute("/video.mjpg", Route);
    rig.StreamEnds.clear();
    rig.Camera->SetURL(server.Url("/video.mjpg"));
    rig.Camera->PlayVideoStream();
    EXPECT_TRUE(PumpUntil([&] { return !rig.StreamEnds.empty() && !notices.empty(); }));
    rig.Camera->SetDebugDataRead(nullptr);
    EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{1});
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(notices, std::vector<std::string>{Notice});
  }

  FakeIpCamera cam;
  TCamViewDouble view;
  TCamSenderDouble sender;
  TCamRecorderDouble recorder;
  TCameraRig rig;
};

TEST_F(CameraThreads, ViewsAndRecordersEachGetFrames) {
  cam.SetRoute("/video.mjpg", StreamRoute());
  rig.Add(&view);
  rig.Add(&sender);
  rig.Add(&recorder);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 3 && recorder.Frames >= 3 && sender.Frames >= 3; }));
  EXPECT_EQ(view.Width.load(), 64);
  EXPECT_EQ(recorder.Width.load(), 64);
  EXPECT_TRUE(rig.Camera->IsStreamPlaying());
  EXPECT_EQ(view.Notices.Count("begin"), 1);
  EXPECT_EQ(sender.Notices.Count("begin"), 1);
}

TEST_F(CameraThreads, SecondStartWhileAStreamPlaysChangesNothing) {
  cam.SetRoute("/video.mjpg", StreamRoute());
  rig.Add(&view);
  int videoStarts = 0;
  rig.Camera->OnVideoStart = [&](TObject*) { ++videoStarts; };
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1; }));
  TKoCamHTTPGetThread* first = rig.Camera->HTTPThread();
  rig.Camera->PlayVideoStream();
  rig.Camera->PlayVideoFile("/nonexistent/kelvora.mjpg");
  EXPECT_EQ(rig.Camera->HTTPThread(), first);
  EXPECT_FALSE(rig.Camera->IsFilePlaying());
  EXPECT_EQ(videoStarts, 1);
  EXPECT_EQ(view.Notices.Count("begin"), 1);
  EXPECT_EQ(cam.RequestCount(), 1u);
  EXPECT_TRUE(rig.StreamEnds.empty());
  rig.Camera->OnVideoStart = nullptr;
}

TEST_F(CameraThreads, DebugEventGetsTheBytesReadOnTheMainThread) {
  cam.SetRoute("/video.mjpg", StreamRoute());
  std::vector<std::pair<Int64, std::string>> notes;  // main thread
  rig.Camera->SetDebugDataRead([&](TObject* Sender, Int64 Size, const std::string& Text) {
    EXPECT_TRUE(TThread::IsMainThread());
    EXPECT_EQ(Sender, rig.Camera.get());
    notes.emplace_back(Size, Text);
  });
  rig.Add(&view);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return notes.size() >= 2; }));
  EXPECT_GT(notes[0].first, 0);
  EXPECT_EQ(notes[0].second, "127.0.0.1");
  rig.Camera->SetDebugDataRead(nullptr);  // notes go before the camera
}

TEST_F(CameraThreads, ProgressCountsBytesOnTheMainThread) {
  cam.SetRoute("/video.mjpg", StreamRoute());
  std::vector<Integer> totals;  // main thread
  rig.Camera->OnProgress = [&](TObject* Sender, Integer BytesRead) {
    EXPECT_TRUE(TThread::IsMainThread());
    EXPECT_EQ(Sender, rig.Camera->HTTPThread());
    totals.push_back(BytesRead);
  };
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return totals.size() >= 3; }));
  EXPECT_GT(totals[0], 0);
  EXPECT_GT(totals[2], totals[0]);
  rig.Camera->Abort();  // the handler uses this test's locals
  rig.Camera->WaitForVideo();
}

TEST_F(CameraThreads, ClosedStreamReconnectsWithoutEndEvent) {
  cam.SetRoute("/video.mjpg", StreamRoute(2, 10));
  rig.Add(&view);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return cam.RequestCount() >= 3 && view.Frames >= 2; }));
  EXPECT_TRUE(rig.StreamEnds.empty());
  EXPECT_TRUE(rig.Camera->IsStreamPlaying());
}

TEST_F(CameraThreads, ChunkedStreamPlaysAndReconnectsAtItsEnd) {
  FakeIpCamera::Route r = StreamRoute(3, 10);
  r.Chunked = true;
  cam.SetRoute("/video.mjpg", r);
  rig.Add(&view);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return cam.RequestCount() >= 2 && view.Frames >= 3; }));
  EXPECT_EQ(view.Width.load(), 64);
  EXPECT_TRUE(rig.StreamEnds.empty());
}

TEST_F(CameraThreads, AbortAfterDataReportsZeroOnce) {
  cam.SetRoute("/video.mjpg", StreamRoute());
  rig.Add(&view);
  rig.Add(&sender);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 2; }));
  rig.Camera->Abort();
  EXPECT_TRUE(rig.Camera->IsAbort());
  const int clears = view.Notices.Count("clear");
  rig.Camera->Abort();  // does nothing: no second clear
  EXPECT_EQ(view.Notices.Count("clear"), clears);
  ASSERT_TRUE(PumpUntil([&] { return !rig.Camera->IsStreamPlaying(); }));
  ASSERT_EQ(rig.StreamEnds, std::vector<Integer>{0});
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  EXPECT_EQ(sender.Notices.Count("done:0"), 1);
}

TEST_F(CameraThreads, AbortBeforeAnyDataStillReportsZero) {
  FakeIpCamera::Route silent = StreamRoute(-1, 0);
  silent.AutoFrames.clear();  // head only, then nothing
  cam.SetRoute("/video.mjpg", silent);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(cam.WaitRequests(1));
  rig.Camera->Abort();
  ASSERT_TRUE(PumpUntil([&] { return !rig.Camera->IsStreamPlaying(); }, seconds(10)));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{0});
}

TEST_F(CameraThreads, ErrorPagesEndTheStreamWithoutRefetching) {
  struct Case {
    int status;
    std::string reason, headers;
  };
  const Case cases[] = {{400, "Bad Request", ""},
                        {403, "Forbidden", ""},
                        {404, "Not Found", ""},
                        {405, "Method Not Allowed", ""},
                        {408, "Request Timeout", ""},
                        {418, "I'm a teapot", ""},
                        {500, "Internal Server Error", ""},
                        {501, "Not Implemented", ""},
                        {503, "Service Unavailable", ""},
                        {505, "HTTP Version Not Supported", ""},
                        {302, "Found", "Location: ftp://elsewhere/\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeIpCamera::Route r;
    r.Status = c.status;
    r.Reason = c.reason;
    r.Headers = c.headers;
    r.Body = "<html>error</html>";
    ExpectOneRequestThenEnd(r, "127.0.0.1: the server answered HTTP " + std::to_string(c.status));
  }
}

// A redirect may lead to another host with the camera's credentials: the
// stream ends after the one request, with status 1 and the reason.
TEST_F(CameraThreads, ARedirectIsNotFollowedOnTheStreamRoad) {
  FakeIpCamera server;
  FakeIpCamera::Route moved;
  moved.Status = 302;
  moved.Reason = "Found";
  moved.Headers = "Location: /elsewhere\r\n";
  server.SetRoute("/v.mjpg", moved);
  server.SetRoute("/elsewhere", StreamRoute());
  rig.Add(&view);
  Play(server.Url("/v.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return !rig.StreamEnds.empty(); }));
  rig.Camera->WaitForVideo();
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{1});
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Path, "/v.mjpg");
  EXPECT_EQ(view.Frames.load(), 0);
  EXPECT_EQ(rig.Camera->LastError(),
            "127.0.0.1:" + std::to_string(server.Port()) +
                " answered HTTP 302 Found, a redirect to /elsewhere that a stream does not follow");
}

// A reply that is no video (a text answered with 200) ends the stream with
// status 1 and a notice naming its type, after one request; a camera that
// labels its JPEG wrongly still plays.
TEST_F(CameraThreads, NonVideoReplyEndsTheStreamWithANotice) {
  for (const std::string& body : {std::string("hello"), std::string()}) {
    SCOPED_TRACE(body);
    FakeIpCamera::Route r;
    r.Headers = "Content-Type: text/plain\r\n";
    r.Body = body;
    ExpectOneRequestThenEnd(r, "127.0.0.1: the reply is text/plain, not a video stream");
  }

  FakeIpCamera mislabelled;
  FakeIpCamera::Route snapshot;
  snapshot.Headers = "Content-Type: text/plain\r\n";
  snapshot.Body = JpegText(5);
  mislabelled.SetRoute("/snap.jpg", snapshot);
  rig.Add(&view);
  rig.StreamEnds.clear();
  Play(mislabelled.Url("/snap.jpg"));
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1 && mislabelled.RequestCount() >= 2; }));
  EXPECT_TRUE(rig.StreamEnds.empty());
}

// The channels of a video recorder share its address and port, and the
// client opens at most glKoInetMaxConnect (8) connections to one: a ninth
// camera waits for one to come free, says so, and plays once one does.
TEST_F(CameraThreads, CameraBeyondTheHostLimitWaitsAndSaysSo) {
  cam.SetRoute("/video.mjpg", StreamRoute());
  ASSERT_EQ(glKoInetMaxConnect.load(), 8);
  std::array<TCamViewDouble, 8> views;
  std::vector<std::unique_ptr<TCameraRig>> channels;
  for (TCamViewDouble& v : views) {
    channels.push_back(std::make_unique<TCameraRig>());
    channels.back()->Add(&v);
    channels.back()->Camera->SetURL(cam.Url("/video.mjpg"));
    channels.back()->Camera->SetFramePerSec(100);
    channels.back()->Camera->PlayVideoStream();
  }
  ASSERT_TRUE(PumpUntil(
      [&] { return std::all_of(views.begin(), views.end(), [](const auto& v) { return v.Frames >= 1; }); }));
  std::vector<std::string> notices;  // main thread
  rig.Camera->SetDebugDataRead(KeepNotices(notices));
  rig.Add(&view);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return !notices.empty(); }));
  EXPECT_EQ(notices[0], "127.0.0.1: waiting for a free connection: all 8 to port " +
                            std::to_string(cam.Port()) + " are in use (glKoInetMaxConnect)");
  EXPECT_EQ(view.Frames.load(), 0);
  EXPECT_TRUE(rig.StreamEnds.empty());
  EXPECT_TRUE(rig.Camera->IsStreamPlaying());
  channels.front()->Camera->Abort();
  channels.front()->Camera->WaitForVideo();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1; }));
  EXPECT_TRUE(rig.StreamEnds.empty());
  EXPECT_EQ(notices.size(), 1u);
  rig.Camera->SetDebugDataRead(nullptr);
  channels.clear();
}

TEST_F(CameraThreads, NoStatusLineDoesNotEndTheStream) {
  FakeIpCamera::Route raw;
  raw.Status = 0;
  raw.Body = JpegText(3) + JpegText(4);
  cam.SetRoute("/raw", raw);
  Play(cam.Url("/raw"));
  ASSERT_TRUE(cam.WaitRequests(2));
  EXPECT_TRUE(rig.StreamEnds.empty());
}

TEST_F(CameraThreads, EmptyResponseIsNotAskedAgainAtOnce) {
  FakeIpCamera::Route empty;
  empty.Body = "";
  cam.SetRoute("/empty", empty);
  Play(cam.Url("/empty"));
  ASSERT_TRUE(cam.WaitRequests(1));
  // Without a pause the reader would ask thousands of times meanwhile.
  PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_LE(cam.RequestCount(), 4u);
  EXPECT_TRUE(rig.StreamEnds.empty());
}

TEST_F(CameraThreads, CredentialsInTheURLLogInAndStayOutOfTheRequest) {
  FakeIpCamera::Route r = StreamRoute();
  r.Login = FakeIpCamera::Auth::Basic;
  cam.SetRoute("/video.mjpg", r);
  cam.SetCredentials("viewer", "s3cret");
  rig.Add(&view);
  Play("http://viewer:s3cret@127.0.0.1:" + std::to_string(cam.Port()) + "/video.mjpg");
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1; }));
  for (const auto& req : cam.Requests()) {
    EXPECT_EQ(req.Line.find("viewer"), std::string::npos) << req.Line;
    EXPECT_EQ(req.Line.find("s3cret"), std::string::npos) << req.Line;
  }
}

struct LoginCase {
  FakeIpCamera::Auth auth;
  int acceptedAt;  // the OnLogin call that gives the right credentials; 0 never
};

class CameraLoginThreads : public CameraThreads, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(CameraLoginThreads, OnLoginIsAskedAfterEach401) {
  const LoginCase c = GetParam();
  FakeIpCamera::Route r = StreamRoute();
  r.Login = c.auth;
  cam.SetRoute("/video.mjpg", r);
  cam.SetCredentials("admin", "right");
  rig.Add(&view);
  std::atomic<int> asked{0};
  std::vector<std::string> failedUrls;
  rig.Camera->SetLoginPrompt(true);
  rig.Camera->OnLogin = [&](TObject*, const std::string& Realm, std::string& User, std::string& Pw,
                            bool& Go) {
    EXPECT_EQ(Realm, "FakeCam");
    EXPECT_TRUE(TThread::IsMainThread());  // whoever asks, a dialog may show
    const int n = ++asked;
    User = "admin";
    Pw = n == c.acceptedAt ? "right" : "wrong" + std::to_string(n);
    Go = true;
  };
  std::mutex failedLock;
  rig.Camera->SetOnLoginFailed([&](TObject*, const std::string& Url) {
    std::lock_guard<std::mutex> lock(failedLock);
    failedUrls.push_back(Url);
  });
  Play(cam.Url("/video.mjpg?user=admin&pwd=wrong"));
  if (c.acceptedAt > 0) {
    ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1; }));
    EXPECT_EQ(asked.load(), c.acceptedAt);
    EXPECT_TRUE(failedUrls.empty());
  } else {
    ASSERT_TRUE(PumpUntil([&] { return !rig.StreamEnds.empty(); }));
    EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{1});
    EXPECT_EQ(asked.load(), 6);  // five retries, then the sixth 401 gives up
    std::lock_guard<std::mutex> lock(failedLock);
    ASSERT_EQ(failedUrls.size(), 1u);
    EXPECT_EQ(failedUrls[0], cam.Url("/video.mjpg?user=admin&pwd=***"));
    EXPECT_EQ(view.Frames.load(), 0);
  }
  // The handlers use this test's locals: the stream ends first.
  rig.Camera->Abort();
  rig.Camera->WaitForVideo();
}

INSTANTIATE_TEST_SUITE_P(Auth, CameraLoginThreads,
                         ::testing::Values(LoginCase{FakeIpCamera::Auth::Basic, 3},
                                           LoginCase{FakeIpCamera::Auth::Digest, 3},
                                           LoginCase{FakeIpCamera::Auth::Basic, 1},
                                           LoginCase{FakeIpCamera::Auth::Basic, 0},
                                           LoginCase{FakeIpCamera::Auth::Digest, 0}));

TEST_F(CameraThreads, LoginWithoutPromptFailsAtTheFirst401) {
  FakeIpCamera::Route r = StreamRoute();
  r.Login = FakeIpCamera::Auth::Basic;
  cam.SetRoute("/video.mjpg", r);
  cam.SetCredentials("admin", "right");
  std::atomic<int> failed{0};
  rig.Camera->SetOnLoginFailed([&](TObject*, const std::string&) { ++failed; });
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return !rig.StreamEnds.empty(); }));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{1});
  EXPECT_EQ(failed.load(), 1);
  rig.Camera->WaitForVideo();
}

TEST_F(CameraThreads, CycleVideoImagesAsksEachEntryInTurn) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    FakeIpCamera::Route r;
    r.Body = JpegText(int(name[0] - 'a'));
    r.Headers = "Content-Type: image/jpeg\r\n";
    cam.SetRoute(std::string("/img/") + name, r);
  }
  const std::vector<std::string> list = {"a.jpg", "b.jpg", "c.jpg"};
  rig.Camera->SetVideoImagesURLs(&list);
  rig.Camera->SetCycleVideoImages(true);
  rig.Camera->SetDeviceType(kodtHTTP);
  // The fourth reply waits until the camera is stopped, so the stop comes
  // while a request is out and none can follow it. The hold is shared with
  // the server's connection thread, which may still be leaving the handler
  // as the test ends.
  struct THold {
    std::mutex Lock;
    std::condition_variable Released;
    bool Stopped = false;  // guarded by Lock
  };
  const auto hold = std::make_shared<THold>();
  auto release = [hold] {
    {
      std::lock_guard<std::mutex> lock(hold->Lock);
      hold->Stopped = true;
    }
    hold->Released.notify_all();
  };
  cam.SetHandler([hold, this](const FakeIpCamera::Request&, FakeIpCamera::Route&) {
    std::unique_lock<std::mutex> lock(hold->Lock);
    if (cam.RequestCount() >= 4) hold->Released.wait_for(lock, seconds(20), [&] { return hold->Stopped; });
    return false;
  });
  Play(cam.Url("/img/"));
  const bool fourth = PumpUntil([&] { return cam.RequestCount() >= 4; });
  rig.Camera->Abort();
  release();
  ASSERT_TRUE(fourth);
  const auto reqs = cam.Requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Path, "/img/a.jpg");
  EXPECT_EQ(reqs[1].Path, "/img/b.jpg");
  EXPECT_EQ(reqs[2].Path, "/img/c.jpg");
  EXPECT_EQ(reqs[3].Path, "/img/a.jpg");
  ASSERT_TRUE(PumpUntil([&] { return !rig.Camera->IsStreamPlaying(); }));
  EXPECT_EQ(rig.Camera->VideoImageIndex(), Integer(reqs.size() % 3));
}

TEST_F(CameraThreads, FrameRateChangesThePauseWhilePlaying) {
  cam.SetRoute("/video.mjpg", StreamRoute());
  rig.Camera->SetURL(cam.Url("/video.mjpg"));
  rig.Camera->PlayVideoStream();
  ASSERT_NE(rig.Camera->HTTPThread(), nullptr);
  EXPECT_EQ(rig.Camera->HTTPThread()->Pause(), 40);
  rig.Camera->SetFramePerSec(5);
  EXPECT_EQ(rig.Camera->HTTPThread()->Pause(), 200);
  rig.Camera->SetFramePerSec(0);
  EXPECT_EQ(rig.Camera->HTTPThread()->Pause(), 10000000);
  ASSERT_TRUE(cam.WaitRequests(1));
  rig.Camera->Abort();  // cuts the long pause short
  ASSERT_TRUE(PumpUntil([&] { return !rig.Camera->IsStreamPlaying(); }));
  EXPECT_EQ(rig.StreamEnds.size(), 1u);
}

TEST_F(CameraThreads, RepeatedDecodeErrorsReconnect) {
  cam.SetRoute("/video.mjpg", StreamRoute(-1, 5));
  rig.Add(&view);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 1; }));
  // The decoding stage latches a damaged image; the reader takes the latch
  // with its next chunk. Seven of them close together start a new connection.
  std::atomic<bool>& latch = rig.Camera->GetData()->Decode()->IsImgError;
  for (int i = 0; i < 7; ++i) {
    latch = true;
    ASSERT_TRUE(PumpUntil([&] { return !latch.load(); }));
    if (i < 6) {
      EXPECT_EQ(cam.RequestCount(), 1u) << i;
    }
  }
  ASSERT_TRUE(PumpUntil([&] { return cam.RequestCount() >= 2; }));
  EXPECT_TRUE(rig.StreamEnds.empty());
}

// The decode-error window's clock: every reader call moves it on by the next
// step (the last step repeats) and notes how many requests the fake camera
// had seen by then.
struct TDecodeErrorClock {
  static inline std::mutex Lock;
  static inline std::vector<Int64> Steps;          // guarded by Lock
  static inline std::vector<size_t> SeenRequests;  // guarded by Lock
  static inline Int64 Now = 0;                     // guarded by Lock
  static inline FakeIpCamera* Cam = nullptr;       // guarded by Lock

  static Int64 Tick() {
    std::lock_guard<std::mutex> lock(Lock);
    const size_t i = SeenRequests.size();
    Now += Steps[std::min(i, Steps.size() - 1)];
    SeenRequests.push_back(Cam->RequestCount());
    return Now;
  }
  static void Reset(FakeIpCamera* C, std::vector<Int64> S) {
    std::lock_guard<std::mutex> lock(Lock);
    Cam = C;
    Steps = std::move(S);
    SeenRequests.clear();
    Now = 100000;
  }
  static std::vector<size_t> Seen() {
    std::lock_guard<std::mutex> lock(Lock);
    return SeenRequests;
  }
};

TEST_F(CameraThreads, CorruptFramesDecodedSevenTimesWithinTheWindowReconnect) {
  const std::string corrupt = FakeIpCamera::Corrupt(JpegText(5));
  {
    // The frame really fails to decode, and the failure is reported.
    TKoImageWrapper wrapper;
    TMemoryStream s;
    s.WriteBuffer(corrupt.data(), int64_t(corrupt.size()));
    s.SetPosition(0);
    (void)wrapper.LoadFromStream(&s, int(s.Size()));
    ASSERT_TRUE(wrapper.IsImgError);
  }
  struct Case {
    const char* What;
    std::vector<Int64> Steps;  // ms between the reader's decode errors
    size_t ReconnectAfter;     // the error after which it reconnects; 0 none
  };
  const Case cases[] = {
      {"each within the window", {1000}, 7},
      {"each exactly the window apart", {60000}, 7},
      // The seventh comes after a gap: the run starts again there.
      {"a gap starts a new run", {1000, 1000, 1000, 1000, 1000, 1000, 60001, 1000}, 13},
      {"spread beyond the window", {60001}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // A camera of its own per case: no error of the last one is pending.
    FakeIpCamera fake;
    TCamViewDouble caseView;
    TCameraRig caseRig;
    caseRig.Add(&caseView);
    FakeIpCamera::Route r = StreamRoute(-1, 10);
    r.AutoFrames = {corrupt, JpegText(6)};
    fake.SetRoute("/video.mjpg", r);
    TDecodeErrorClock::Reset(&fake, c.Steps);
    KoxSetDecodeErrorClock(&TDecodeErrorClock::Tick);
    caseRig.Camera->SetURL(fake.Url("/video.mjpg"));
    caseRig.Camera->SetFramePerSec(100);
    caseRig.Camera->PlayVideoStream();
    const size_t enough = c.ReconnectAfter > 0 ? c.ReconnectAfter + 1 : 20;
    const bool reached = PumpUntil([&] { return TDecodeErrorClock::Seen().size() >= enough; });
    caseRig.Camera->Abort();
    caseRig.Camera->WaitForVideo();
    KoxSetDecodeErrorClock(nullptr);
    ASSERT_TRUE(reached);
    const std::vector<size_t> seen = TDecodeErrorClock::Seen();
    // The first connection lasts up to the reconnecting error, the second
    // one starts right after it.
    const size_t firstRun = c.ReconnectAfter > 0 ? c.ReconnectAfter : seen.size();
    for (size_t i = 0; i < firstRun; ++i) ASSERT_EQ(seen[i], 1u) << "error " << i + 1;
    if (c.ReconnectAfter > 0) {
      EXPECT_EQ(seen[c.ReconnectAfter], 2u);
      const auto requests = fake.Requests();
      ASSERT_GE(requests.size(), 2u);
      EXPECT_NE(requests[1].Connection, requests[0].Connection);
    } else {
      EXPECT_EQ(fake.RequestCount(), 1u);
    }
    // A reconnect is no end of the stream; only the abort ends it.
    EXPECT_EQ(caseRig.StreamEnds, std::vector<Integer>{0});
    EXPECT_GT(caseView.Frames.load(), 0);
  }
}

TEST_F(CameraThreads, RtspHandshakeWithNothingToPlayEndsWithOne) {
  rig.Add(&view);
  rig.Camera->SetURL("RTSP://127.0.0.1:" + std::to_string(cam.Port()) + "/live");
  rig.Camera->PlayVideoStream();
  ASSERT_NE(rig.Camera->RTSPThread(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !rig.StreamEnds.empty(); }));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{1});
  EXPECT_EQ(view.Notices.Count("done:1"), 1);
  // One exchange, not OPTIONS and DESCRIBE in a loop.
  int options = 0, describes = 0;
  for (const auto& r : cam.Requests()) {
    options += r.Line.rfind("OPTIONS ", 0) == 0;
    describes += r.Line.rfind("DESCRIBE ", 0) == 0;
  }
  EXPECT_EQ(options, 1);
  EXPECT_EQ(describes, 1);
}

TEST_F(CameraThreads, HttpTypeWithAnRtspURLBecomesRtsp) {
  rig.Camera->SetDeviceType(kodtHTTP);
  rig.Camera->SetURL("RTSP://127.0.0.1:" + std::to_string(cam.Port()) + "/live");
  rig.Camera->PlayVideoStream();
  EXPECT_EQ(rig.Camera->GetDeviceType(), kodtRTSP);
  // Neither FFmpeg nor GStreamer is there: nothing starts, the views clear.
  EXPECT_FALSE(rig.Camera->IsStreamPlaying());
}

// ---- the MJPEG file ----

std::string WriteFile(const std::string& Bytes) {
  char name[] = "/tmp/kelvora-mjpeg-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, Bytes.data(), Bytes.size()), ssize_t(Bytes.size()));
  ::close(fd);
  return name;
}

TEST_F(CameraThreads, FilePlaysEveryFrameThenEndsWithZero) {
  rig.Add(&view);
  std::string bytes;
  for (int k = 0; k < 5; ++k) bytes += JpegText(k);
  const std::string file = WriteFile(bytes);
  rig.Camera->SetFramePerSec(100);
  rig.Camera->PlayVideoFile(file);
  ASSERT_TRUE(rig.Camera->IsFilePlaying());
  ASSERT_TRUE(PumpUntil([&] { return !rig.FileEnds.empty(); }, seconds(30)));
  EXPECT_EQ(rig.FileEnds, std::vector<Integer>{0});
  // Every image was decoded before the end was reported; with latency 0 the
  // drawing stage shows the newest one, so a busy machine may skip some.
  EXPECT_GE(view.Frames.load(), 1);
  EXPECT_LE(view.Frames.load(), 5);
  EXPECT_FALSE(rig.Camera->IsFilePlaying());
  std::remove(file.c_str());
}

// The JPEG grown to exactly Size bytes by a comment segment after its start.
std::string PaddedJpeg(const std::string& Jpeg, size_t Size) {
  const size_t payload = Size - Jpeg.size() - 4;
  std::string com = "\xFF\xFE";
  com += char((payload + 2) >> 8);
  com += char((payload + 2) & 0xFF);
  com += std::string(payload, 'k');
  return Jpeg.substr(0, 2) + com + Jpeg.substr(2);
}

TEST_F(CameraThreads, FileGoesInPiecesOfItsFirstImageAndEndsAfterItsLastFrame) {
  rig.Add(&view);
  std::vector<Int64> pieces;  // main thread
  rig.Camera->SetDebugDataRead([&](TObject*, Int64 Size, const std::string&) { pieces.push_back(Size); });
  const std::string last = JpegText(9, 32, 24);  // smaller, and of its own size
  const std::string bytes =
      PaddedJpeg(JpegText(1), 10000) + PaddedJpeg(JpegText(2), 10000) + PaddedJpeg(JpegText(3), 10000) + last;
  ASSERT_EQ(bytes.size(), 30000 + last.size());
  const std::string file = WriteFile(bytes);
  rig.Camera->SetFramePerSec(25);
  rig.Camera->PlayVideoFile(file);
  ASSERT_NE(rig.Camera->MJPEGMedia(), nullptr);
  EXPECT_EQ(rig.Camera->MJPEGMedia()->Pause(), 32);
  ASSERT_TRUE(PumpUntil([&] { return !rig.FileEnds.empty(); }, seconds(30)));
  EXPECT_EQ(rig.FileEnds, std::vector<Integer>{0});
  // The end comes once the last frame has reached the view.
  EXPECT_EQ(view.Width.load(), 32);
  EXPECT_EQ(view.Height.load(), 24);
  PumpUntil([&] { return pieces.size() >= 4; });
  EXPECT_EQ(pieces, (std::vector<Int64>{10000, 10000, 10000, Int64(last.size())}));
  rig.Camera->SetDebugDataRead(nullptr);
  std::remove(file.c_str());
}

TEST_F(CameraThreads, FileWithoutACompleteImageEndsWithOne) {
  for (const std::string& bytes :
       {std::string("not a jpeg at all"), std::string("\xFF\xD8\x01\x02", 4), std::string()}) {
    const std::string file = WriteFile(bytes);
    rig.FileEnds.clear();
    rig.Camera->PlayVideoFile(file);
    ASSERT_TRUE(PumpUntil([&] { return !rig.FileEnds.empty(); }));
    EXPECT_EQ(rig.FileEnds, std::vector<Integer>{1});
    std::remove(file.c_str());
  }
  rig.FileEnds.clear();
  rig.Camera->PlayVideoFile("/nonexistent/kelvora.mjpg");
  ASSERT_TRUE(PumpUntil([&] { return !rig.FileEnds.empty(); }));
  EXPECT_EQ(rig.FileEnds, std::vector<Integer>{1});
}

TEST_F(CameraThreads, AbortStopsAFileUnderAnyDeviceType) {
  std::string bytes;
  for (int k = 0; k < 200; ++k) bytes += JpegText(k);
  const std::string file = WriteFile(bytes);
  for (TKoDeviceType type : {kodtIPCamera, kodtHTTP, kodtRTSP, kodtWebCamera}) {
    SCOPED_TRACE(int(type));
    rig.Camera->SetDeviceType(type);
    rig.Camera->SetFramePerSec(2);  // 200 frames would take minutes
    rig.FileEnds.clear();
    rig.Camera->PlayVideoFile(file);
    ASSERT_TRUE(rig.Camera->IsFilePlaying());
    rig.Camera->Abort();
    ASSERT_TRUE(PumpUntil([&] { return !rig.FileEnds.empty(); }));
    EXPECT_EQ(rig.FileEnds, std::vector<Integer>{0});
  }
  std::remove(file.c_str());
}

// ---- the FFmpeg road, through an engine double ----

class TEngineDouble : public TKoxFFMPEG {
public:
  TEngineDouble(TObject* AOwner, std::atomic<int>* Plays) : TKoxFFMPEG(AOwner, false), FPlays(Plays) {}
  void PlayVideo(const std::string&) override {
    ++*FPlays;
    Err = 0;
    FOnChangeState.Raise(this, koffmsPlaying);
    TKoxBitmap frame;
    frame.SetSize(40, 30);
    for (int i = 0; i < 3 && !FAbort.load(); ++i) FOnNewImage.Raise(this, &frame);
    // The input ends; the engine reports end of file.
    Err = KO_AVERROR_EOF;
  }
  void Abort() override { FAbort = true; }

private:
  std::atomic<int>* FPlays;
  std::atomic<bool> FAbort{false};
};

TEST_F(CameraThreads, EngineReopensOnEndOfFileAndFeedsARecorderOnly) {
  std::atomic<int> plays{0};
  KoxRegisterFFmpegCreator([&](TObject* Owner, bool) { return new TEngineDouble(Owner, &plays); });
  rig.Add(&recorder);
  rig.Camera->FFMpegProperty()->SetUseFFMpeg(true);
  rig.Camera->SetDeviceType(kodtHTTP);
  Play(cam.Url("/video.mjpg"));
  ASSERT_TRUE(PumpUntil([&] { return plays >= 3 && recorder.Frames >= 6; }));
  EXPECT_EQ(recorder.Width.load(), 40);
  EXPECT_EQ(cam.RequestCount(), 0u);  // the own reader never ran
  rig.Camera->Abort();
  ASSERT_TRUE(PumpUntil([&] { return !rig.Camera->IsStreamPlaying(); }));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{0});
  KoxRegisterFFmpegCreator(nullptr);
}

// ---- a real peer ----

TEST_F(CameraThreads, FFmpegStreamReachesAViewAtItsSize) {
  test::PeerProcess peer;
  const auto started = peer.Start("ffmpeg_mjpeg.sh");
  if (started == test::PeerProcess::Missing) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(started, test::PeerProcess::Started);
  rig.Add(&view);
  Play("http://127.0.0.1:" + std::to_string(peer.Port()) + "/");
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 3; }, seconds(30)));
  EXPECT_EQ(view.Width.load(), 320);
  EXPECT_EQ(view.Height.load(), 240);
}

}  // namespace
}  // namespace kelvora
