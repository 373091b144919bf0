// What a camera tells its host when its source fails, on every road: the
// FFmpeg engine, the GStreamer engine, the camera's own reader, the file
// player through FFmpeg and through the graph. Real peers on loopback: a
// port nothing listens on, a fake camera answering text or an error status,
// lighttpd with a password (tests/peers/lighttpd.sh), GStreamer's RTSP
// server with one (tests/peers/rtsp.sh), and files made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "display/pipeline_support.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoGSTObject.h"
#include "engines/fmxZkoGStreamer.h"
#include "ffmpeg_support.h"
#include "foundation/fmxZkoBitmap.h"
#include "net/fmxZkoInet.h"
#include "net/loopback.h"
#include "net/peers.h"
#include "net/scripted_server.h"
#include "support/pump.h"
#include "windows/fmxZkoWinPlayer.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

struct TCameraFree {
  void operator()(TKoCamera* C) const { C->Free(); }
};

// What the host of one camera hears, in order (main thread, except the
// login failure, which comes on the stream's thread).
struct THost {
  explicit THost(TKoCamera* C) : Camera(C) {
    C->OnVideoStart = [this](TObject*) { ++VideoStarts; };
    C->SetOnStartVideoStream([this](TObject*) { ++StreamStarts; });
    C->OnEndVideoStream = [this](TObject*, Integer Status) {
      Ends.push_back(Status);
      Reasons.push_back(Camera->LastError());  // set before the event
    };
    C->OnEndVideoFile = C->OnEndVideoStream;
    C->SetOnLoginFailed([this](TObject*, const std::string& URL) {
      std::lock_guard<std::mutex> lock(FLock);
      LoginFailures.push_back(URL);
    });
    C->SetDebugDataRead([this](TObject*, Int64, const std::string& Text) { Notices.push_back(Text); });
  }
  ~THost() {
    Camera->Abort();
    Camera->WaitForVideo();
    Camera->SetDebugDataRead(nullptr);
    Camera->SetOnLoginFailed(nullptr);
  }
  size_t LoginFailureCount() {
    std::lock_guard<std::mutex> lock(FLock);
    return LoginFailures.size();
  }
  int NoticesWith(const std::string& Text) const {
    int n = 0;
    for (const std::string& s : Notices) n += s.find(Text) != std::string::npos;
    return n;
  }
  TKoCamera* Camera;
  int VideoStarts = 0, StreamStarts = 0;
  std::vector<Integer> Ends;
  std::vector<std::string> Reasons, Notices;
  std::mutex FLock;
  std::vector<std::string> LoginFailures;  // guarded by FLock
};

enum class TRoad { FFmpeg, GStreamer, OwnReader, PlayerFFmpeg, PlayerGraph, RecordedFile };

const char* RoadName(TRoad R) {
  switch (R) {
    case TRoad::FFmpeg:
      return "FFmpeg";
    case TRoad::GStreamer:
      return "GStreamer";
    case TRoad::OwnReader:
      return "OwnReader";
    case TRoad::PlayerFFmpeg:
      return "PlayerFFmpeg";
    case TRoad::PlayerGraph:
      return "PlayerGraph";
    case TRoad::RecordedFile:
      return "RecordedFile";
  }
  return "";
}

// One failure cause: where the source points, and what the host must get.
struct TCause {
  const char* Name;
  std::string Source;  // a URL, or a file
  bool H264 = false;   // an RTSP stream's format (MJPEG otherwise)
  Integer Status = 1;  // 0: any status but 0 (the GStreamer road's codes)
  std::string Reason;  // what LastError holds
  bool LoginFailed = false;
  Integer SocketTimeOutUs = -1;                    // FFMpegProperty's TimeOut (-1: not set)
  uint16_t ProxyPort = 0;                          // the camera's proxy on 127.0.0.1 (0: none)
  std::string ProxyUser = {}, ProxyPassword = {};  // the login for that proxy
  Int64 MaxFrameSize = 0;                          // the camera's (0: its default)
  // Something opened before the failure: the road may have told a start
  // (FFmpeg plays what it opened; the own reader met a JPEG start).
  bool MayStart = false;
};

class CameraFailureThreads : public ::testing::TestWithParam<TRoad> {
protected:
  void SetUp() override {
    const TRoad road = GetParam();
    if (road == TRoad::FFmpeg || road == TRoad::PlayerFFmpeg) {
      if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
      ffm::fmxZkoFFMPEGObject_Startup();  // the package's engine, whatever another test registered
    }
    if (road == TRoad::GStreamer || road == TRoad::PlayerGraph) {
      if (!gst::IsSupportedGStreamer()) GTEST_SKIP() << "GStreamer is not installed";
      gst::fmxZkoGSTObject_Startup();
    }
    fmxZkoWinPlayer_Startup();
    KoInetResetForTests();
    Text.Headers = "Content-Type: text/plain\r\n";
    Text.Body = "hello";
    Missing.Status = 404;
    Missing.Reason = "Not Found";
    Fake.SetRoute("/text", Text);
    Fake.SetRoute("/missing", Missing);
    Folder = TestFolder();
    NotMedia = Folder + "/not-media.txt";
    std::ofstream(NotMedia) << "these are words, not frames\n";
  }

  // Plays one cause on a fresh camera of this road until its end event,
  // then checks what the host heard.
  void Expect(const TCause& C) {
    SCOPED_TRACE(std::string(RoadName(GetParam())) + ": " + C.Name);
    const TRoad road = GetParam();
    std::unique_ptr<TKoCamera, TCameraFree> camera(new TKoCamera(nullptr));
    TKoCamera* cam = camera.get();
    THost host(cam);
    cam->FFMpegProperty()->SetUseFFMpeg(road == TRoad::FFmpeg || road == TRoad::PlayerFFmpeg);
    cam->GStreamerProperty()->SetUseGStreamer(road == TRoad::GStreamer);
    const bool rtsp = C.Source.rfind("rtsp://", 0) == 0;
    if (C.SocketTimeOutUs != -1) cam->FFMpegProperty()->SetTimeOut(C.SocketTimeOutUs);
    if (C.MaxFrameSize != 0) cam->SetMaxFrameSize(C.MaxFrameSize);
    if (C.ProxyPort != 0) {
      cam->ProxyProperty()->SetProxyMode(koxManualSettings);
      cam->ProxyProperty()->SetHost("127.0.0.1");
      cam->ProxyProperty()->SetPort(C.ProxyPort);
      cam->ProxyProperty()->SetUsername(C.ProxyUser);
      cam->ProxyProperty()->SetPassword(C.ProxyPassword);
    }
    cam->SetVideoFormat(C.H264 ? kovfH264 : kovfMJPEG);
    cam->SetFramePerSec(25);
    switch (road) {
      case TRoad::PlayerFFmpeg:
      case TRoad::PlayerGraph:
        cam->SetSourceFileName(C.Source);
        cam->SetDeviceType(kodtFile);
        cam->PlayVideoStream();
        break;
      case TRoad::RecordedFile:
        cam->PlayVideoFile(C.Source);
        break;
      default:
        cam->SetDeviceType(rtsp ? kodtRTSP : kodtHTTP);
        cam->SetURL(C.Source);
        cam->PlayVideoStream();
        break;
    }
    ASSERT_TRUE(PumpUntil([&] { return !host.Ends.empty(); }, 60s));
    cam->WaitForVideo();
    PumpUntil([&] { return !cam->IsVideoPlaying(); }, 10s);
    CheckSynchronize(0);
    ASSERT_EQ(host.Ends.size(), 1u) << "one end for one start";
    if (C.Status != 0)
      EXPECT_EQ(host.Ends[0], C.Status);
    else
      EXPECT_NE(host.Ends[0], 0);
    EXPECT_NE(host.Reasons[0].find(C.Reason), std::string::npos) << "the reason: " << host.Reasons[0];
    EXPECT_EQ(cam->LastError(), host.Reasons[0]);
    // The credentials never reach the host.
    EXPECT_EQ(host.Reasons[0].find("s3cret"), std::string::npos) << host.Reasons[0];
    if (!C.MayStart) {
      EXPECT_EQ(host.StreamStarts, 0) << "no frame arrived";
    }
    EXPECT_EQ(host.LoginFailureCount(), C.LoginFailed ? 1u : 0u);
    // Every road says it in a debug notice too (KELVORA_DEBUG prints them).
    EXPECT_TRUE(PumpUntil([&] { return !host.Notices.empty(); }));
    AllReasons.emplace_back(C.Reason, host.Reasons[0]);
  }

  std::string HttpUrl(uint16_t Port, const std::string& Path, const std::string& User = "") const {
    return "http://" + User + "127.0.0.1:" + std::to_string(Port) + Path;
  }

  // Causes told apart by the road get reasons that differ.
  void ExpectReasonsDiffer() {
    for (size_t i = 0; i < AllReasons.size(); ++i)
      for (size_t j = i + 1; j < AllReasons.size(); ++j)
        if (AllReasons[i].first != AllReasons[j].first) EXPECT_NE(AllReasons[i].second, AllReasons[j].second);
  }

  FakeIpCamera Fake;
  FakeIpCamera::Route Text, Missing;
  ClosedPort Closed;
  std::string Folder, NotMedia;
  std::vector<std::pair<std::string, std::string>> AllReasons;  // expected, told
};

TEST_P(CameraFailureThreads, EachCauseEndsOnceWithItsStatusAndReason) {
  const TRoad road = GetParam();
  const std::string closed = std::to_string(Closed.Port());
  const std::string refused = "no connection to 127.0.0.1:" + closed + ": connection refused";
  switch (road) {
    case TRoad::FFmpeg:
    case TRoad::GStreamer:
    case TRoad::OwnReader: {
      PeerProcess web, rtsp;
      KELVORA_START_PEER(web, "lighttpd.sh", "");
      const bool gst = road == TRoad::GStreamer;
      const Integer one = gst ? 0 : 1;
      const std::string webPort = std::to_string(web.Port());
      Expect({"unknown host", "http://nohost.invalid/v.mjpg", false, one, "unknown host \"nohost.invalid\""});
      Expect({"refused", HttpUrl(Closed.Port(), "/v.mjpg"), false, one, refused});
      Expect({"wrong password", HttpUrl(web.Port(), "/basic/index.txt", "camuser:s3cret@"), false,
              gst ? 15 : 1, "user name or password refused by 127.0.0.1:" + webPort + " (HTTP 401)", true});
      // An error status reads the same on every road; GStreamer's end keeps
      // its own code (3: not found).
      Expect({"error status", Fake.Url("/missing"), false, gst ? 3 : 1,
              "127.0.0.1:" + std::to_string(Fake.Port()) + " answered HTTP 404 Not Found"});
      {
        // The camera's proxy fails, the camera is up: the reason names the
        // proxy and says it is the proxy. Refused: nothing listens there;
        // tinyproxy with a password, which the camera does not have (407);
        // a proxy that answers every request with a server error.
        const std::string closedProxy = refused + " (the camera's proxy)";
        Expect({"proxy refused", Fake.Url("/text"), false, one, closedProxy, false, -1, Closed.Port()});
        PeerProcess tinyproxy;
        KELVORA_START_PEER(tinyproxy, "tinyproxy.sh", "pu ppw");
        Expect({"proxy login", Fake.Url("/text"), false, gst ? 15 : 1,
                "user name or password refused by 127.0.0.1:" + std::to_string(tinyproxy.Port()) +
                    " (HTTP 407) (the camera's proxy)",
                false, -1, tinyproxy.Port()});
        // A proxy that answers every request with a server error; asked
        // for the camera's stream itself (no CONNECT, no absolute URL), it
        // asks for a proxy login.
        ScriptedServer failing([](ScriptedServer::Conn& Conn, const std::string& Head, int) {
          if (Head.rfind("GET /", 0) == 0)
            Conn.Send(Reply("HTTP/1.1 407 Proxy Authentication Required",
                            "Proxy-Authenticate: Basic realm=\"proxy\"\r\nConnection: close\r\n", ""));
          else
            Conn.Send(Reply("HTTP/1.1 500 Internal Server Error", "Connection: close\r\n", ""));
          return false;
        });
        // A server, no proxy of the camera's, that asks for a proxy login:
        // its answer, and no camera login refused.
        Expect({"server asks for a proxy login", "http://127.0.0.1:" + std::to_string(failing.Port()) + "/v",
                false, gst ? 15 : 1,
                "127.0.0.1:" + std::to_string(failing.Port()) +
                    " answered HTTP 407 Proxy Authentication Required"});
        Expect({"proxy server error", Fake.Url("/text"), false, one,
                "127.0.0.1:" + std::to_string(failing.Port()) +
                    " answered HTTP 500 Internal Server Error (the camera's proxy)",
                false, -1, failing.Port()});
        // A proxy that refuses the login it is given, answering every
        // request and CONNECT with a 407 and a page: refused once, and the
        // login sent once.
        ScriptedServer refusing([](ScriptedServer::Conn& Conn, const std::string&, int) {
          Conn.Send(Reply("HTTP/1.1 407 Proxy Authentication Required",
                          "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Type: text/html\r\n"
                          "Connection: close\r\n",
                          "<html><body><h1>407 Proxy Authentication Required</h1></body></html>\n"));
          return false;
        });
        Expect({"proxy refuses its login", Fake.Url("/text"), false, gst ? 15 : 1,
                "user name or password refused by 127.0.0.1:" + std::to_string(refusing.Port()) +
                    " (HTTP 407) (the camera's proxy)",
                false, -1, refusing.Port(), "pu", "s3cret"});
        size_t logins = 0;
        for (const auto& r : refusing.Requests())
          logins += FakeIpCamera::HeaderValue(r.head, "Proxy-Authorization").empty() ? 0 : 1;
        EXPECT_EQ(logins, 1u) << "the refused login is not sent again";
        // tinyproxy refuses a wrong proxy password with a 401. The own
        // reader's CONNECT talks to the proxy alone, so the 401 is the
        // proxy's; FFmpeg and GStreamer ask the proxy for the camera's URL
        // and cannot tell it from the camera's own 401.
        const std::string tiny = "127.0.0.1:" + std::to_string(tinyproxy.Port());
        const bool own = road == TRoad::OwnReader;
        Expect({"proxy wrong password", Fake.Url("/text"), false, gst ? 15 : 1,
                own ? tiny + " answered HTTP 401 Unauthorized (the camera's proxy)"
                    : "user name or password refused by 127.0.0.1:" + std::to_string(Fake.Port()) +
                          " (HTTP 401)",
                !own, -1, tinyproxy.Port(), "pu", "s3cret"});
      }
      {
        // A page far larger than the frame bound is still no video, on
        // every road, whatever its size.
        FakeIpCamera::Route page;
        page.Headers = "Content-Type: text/html\r\n";
        page.Body = "<html><body>" + std::string(2000000, 'x') + "</body></html>\n";
        Fake.SetRoute("/page", page);
        Expect({"a large page", Fake.Url("/page"), false, gst ? 0 : 1,
                "the reply of 127.0.0.1:" + std::to_string(Fake.Port()) + " is not video (text/html)", false,
                -1, 0, "", "", 64 * 1024});
      }
      {
        // An MP4 whose index comes last, from a server that does not serve
        // ranges: bytes on every connection and never a frame. Each road
        // spends its tries and says so.
        const std::string mp4 = MakeMedia(
            "index_last_vga.mp4", "-f lavfi -i testsrc=size=640x480:rate=25:duration=2 -c:v mpeg4 -q:v 2");
        std::string bytes;
        {
          std::ifstream in(mp4, std::ios::binary);
          bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ASSERT_GT(bytes.size(), 100000u);
        ScriptedServer plain([&bytes](ScriptedServer::Conn& Conn, const std::string&, int) {
          Conn.Send(Reply("HTTP/1.1 200 OK", "Content-Type: video/mp4\r\nConnection: close\r\n", bytes));
          return false;
        });
        const std::string clip = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/clip.mp4";
        Expect({"no frame in the reply", clip, false, gst ? 0 : 1,
                "the reply of 127.0.0.1:" + std::to_string(plain.Port()) + " ended without a frame", false,
                -1, 0, "", "", 0, true});
      }
      if (road == TRoad::OwnReader) {
        Expect({"not video", Fake.Url("/text"), false, 1,
                "the reply of 127.0.0.1:" + std::to_string(Fake.Port()) + " is not video (text/plain)"});
        // A server that takes the connection and never says a word: in
        // FFmpeg's words (its RTSP row below).
        Listener silent;  // the kernel completes each connection; nothing is ever sent
        Expect({"HTTP silent", HttpUrl(silent.port, "/v.mjpg"), false, 1,
                "no connection to 127.0.0.1:" + std::to_string(silent.port) + ": no answer"});
        break;
      }
      if (road == TRoad::GStreamer) {
        // A reply of text, in the same words as on the other roads; the
        // end keeps GStreamer's code.
        Expect({"not video", Fake.Url("/text"), false, 0,
                "the reply of 127.0.0.1:" + std::to_string(Fake.Port()) + " is not video (text/plain)"});
      } else {
        // An H.264 camera: the own reader does not take over.
        Expect({"not video", Fake.Url("/text"), true, 1,
                "the reply of 127.0.0.1:" + std::to_string(Fake.Port()) + " is not video"});
        // A server that takes the connection and never says a word: nothing
        // came, so it is no connection, never "not video". The engine's own
        // guard ends the wait after 20 s; a socket time-out ends it sooner.
        Listener silent;  // the kernel completes each connection; nothing is ever sent
        const std::string silentUrl = "rtsp://127.0.0.1:" + std::to_string(silent.port) + "/h264";
        const std::string noAnswer = "no connection to 127.0.0.1:" + std::to_string(silent.port) + ": ";
        Expect({"RTSP silent", silentUrl, true, 1, noAnswer + "no answer"});
        Expect({"RTSP silent, socket time-out", silentUrl, true, 1, noAnswer + "connection timed out", false,
                1000000});
        ::fcntl(silent.fd, F_SETFL, O_NONBLOCK);  // a camera that never came must not hang the test
        const int accepted = silent.Accept();
        EXPECT_GE(accepted, 0) << "the camera reached the silent server";
        if (accepted >= 0) ::close(accepted);
      }
      const auto started = rtsp.Start("rtsp.sh", "basic");
      if (started == PeerProcess::Missing) break;
      ASSERT_EQ(started, PeerProcess::Started);
      const std::string rtspPort = std::to_string(rtsp.Port());
      Expect({"RTSP refused", "rtsp://127.0.0.1:" + closed + "/h264", true, one, refused});
      Expect({"RTSP wrong password", "rtsp://camuser:s3cret@127.0.0.1:" + rtspPort + "/h264", true,
              gst ? 15 : 1, "user name or password refused by 127.0.0.1:" + rtspPort + " (RTSP 401)", true});
      // The RTSP server's error status and its phrase, as for HTTP;
      // GStreamer's end keeps its own code (3: not found).
      Expect({"RTSP error status", "rtsp://camuser:campass@127.0.0.1:" + rtspPort + "/nothing-here", true,
              gst ? 3 : 1, "127.0.0.1:" + rtspPort + " answered RTSP 404 Not Found"});
      // Sound alone: no VideoFormat would help.
      Expect({"RTSP audio only", "rtsp://camuser:campass@127.0.0.1:" + rtspPort + "/audio", false,
              gst ? 0 : 1, "the reply of 127.0.0.1:" + rtspPort + " is not video (no video stream)"});
      if (gst) {
        // A stream of another codec than the camera's format: the pipeline
        // cannot link, and the reason names the format the stream needs.
        const std::string cannot = "127.0.0.1:" + rtspPort +
                                   " is not video (GStreamer's pipeline for the camera's VideoFormat "
                                   "cannot take its stream; set VideoFormat to the stream's codec ";
        Expect({"RTSP H.264 while MJPEG", "rtsp://camuser:campass@127.0.0.1:" + rtspPort + "/h264", false, 0,
                cannot + "(kovfH264 for H.264))"});
        Expect({"RTSP MJPEG while H.264", "rtsp://camuser:campass@127.0.0.1:" + rtspPort + "/mjpeg", true, 0,
                cannot + "(kovfMJPEG for MJPEG))"});
      }
      break;
    }
    case TRoad::PlayerFFmpeg:
    case TRoad::PlayerGraph:
    case TRoad::RecordedFile: {
      const std::string missing = Folder + "/missing.mp4";
      Expect({"missing file", missing, false, 1, "no such file: " + missing});
      Expect({"not media", NotMedia, false, 1, "not a media file: " + NotMedia});
      if (road != TRoad::RecordedFile)
        Expect({"no file name", "", false, 1, "no file to play: SourceFileName is empty"});
      break;
    }
  }
  ExpectReasonsDiffer();
}

// An MJPEG camera over HTTP on the default road (FFmpeg): a failure the own
// reader would only meet again is asked for and told once; a reply FFmpeg
// cannot read still goes to the own reader.
class CameraOneRoadThreads : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
    ffm::fmxZkoFFMPEGObject_Startup();
    KoInetResetForTests();
    Camera.reset(new TKoCamera(nullptr));
    ASSERT_TRUE(Camera->FFMpegProperty()->UseFFMpeg());  // the default road
    Camera->SetDeviceType(kodtHTTP);
    Camera->SetFramePerSec(25);
    Host = std::make_unique<THost>(Camera.get());
  }
  void TearDown() override {
    Host.reset();
    if (Camera && Viewing) Camera->UnRegisterCamView(&View);
  }
  void PlayToTheEnd(const std::string& URL) {
    Camera->SetURL(URL);
    Camera->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return !Host->Ends.empty(); }, 30s));
    Camera->WaitForVideo();
    CheckSynchronize(0);
    EXPECT_EQ(Host->Ends, std::vector<Integer>{1});
    // Notices travel through the messaging system, apart from the end event,
    // in posting order: once one posted now has arrived, so has every notice
    // the stream posted.
    KoPostMessageDebug(Camera.get(), 0, "kelvora-test: all told");
    ASSERT_TRUE(PumpUntil([&] { return Host->NoticesWith("kelvora-test: all told") == 1; }));
  }
  // Requests the camera's own reader sent (FFmpeg sends its own agent).
  static size_t OwnReaderRequests(FakeIpCamera& Server) {
    size_t n = 0;
    for (const auto& r : Server.Requests())
      n += FakeIpCamera::HeaderValue(r.Head, "User-Agent") == "IP Camera";
    return n;
  }
  std::unique_ptr<TKoCamera, TCameraFree> Camera;
  std::unique_ptr<THost> Host;
  pipetest::FrameCounter View;
  bool Viewing = false;
};

TEST_F(CameraOneRoadThreads, AWrongPasswordIsRefusedOnce) {
  FakeIpCamera server;
  FakeIpCamera::Route r;
  r.Stream = true;
  r.Login = FakeIpCamera::Auth::Basic;
  server.SetRoute("/video.mjpg", r);
  server.SetCredentials("admin", "right");
  PlayToTheEnd("http://admin:wrong@127.0.0.1:" + std::to_string(server.Port()) + "/video.mjpg");
  EXPECT_EQ(Host->LoginFailureCount(), 1u);
  EXPECT_EQ(OwnReaderRequests(server), 0u);
  EXPECT_NE(Camera->LastError().find("user name or password refused"), std::string::npos)
      << Camera->LastError();
}

TEST_F(CameraOneRoadThreads, AnErrorStatusIsAskedForOnce) {
  for (int status : {503, 404}) {
    SCOPED_TRACE(status);
    Host->Ends.clear();
    FakeIpCamera server;
    FakeIpCamera::Route r;
    r.Status = status;
    r.Reason = status == 503 ? "Service Unavailable" : "Not Found";
    server.SetRoute("/video.mjpg", r);
    PlayToTheEnd(server.Url("/video.mjpg"));
    EXPECT_EQ(server.RequestCount(), 1u);
    // FFmpeg names a 5xx status by its class only.
    EXPECT_NE(Camera->LastError().find("answered HTTP " + std::to_string(status / 100)), std::string::npos)
        << Camera->LastError();
  }
}

TEST_F(CameraOneRoadThreads, ARefusedPortIsToldOnce) {
  ClosedPort closed;
  PlayToTheEnd("http://127.0.0.1:" + std::to_string(closed.Port()) + "/video.mjpg");
  EXPECT_EQ(Host->NoticesWith("connection refused"), 1);
  EXPECT_EQ(Host->NoticesWith("own reader"), 0);
  EXPECT_EQ(Host->VideoStarts, 1);  // asked for before anything connected
  EXPECT_EQ(Host->StreamStarts, 0);
}

TEST_F(CameraOneRoadThreads, AReplyFFmpegCannotReadGoesToTheOwnReader) {
  // A camera that sends its JPEG images without a status line or head.
  FakeIpCamera server;
  FakeIpCamera::Route raw;
  raw.Status = 0;
  for (int k = 0; k < 3; ++k) {
    const std::vector<Byte> jpeg = pipetest::SolidJpeg(k, 32, 24);
    raw.Body.append(jpeg.begin(), jpeg.end());
  }
  server.SetRoute("/raw", raw);
  Camera->RegisterCamView(&View);
  Viewing = true;
  Camera->SetURL(server.Url("/raw"));
  Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return View.Frames.load() >= 1; }, 30s));
  EXPECT_GE(OwnReaderRequests(server), 1u);
  EXPECT_TRUE(PumpUntil([&] { return Host->NoticesWith("the camera's own reader takes over") == 1; }));
  EXPECT_TRUE(Host->Ends.empty());
}

// A stream that delivered frames and then broke off ends with 0, as on every
// road; the GStreamer road ended it with GStreamer's code. Here the RTSP peer
// is stopped while the camera plays it.
TEST(CameraBrokeOffThreads, TheGStreamerRoadEndsAStreamThatDeliveredFramesWithZero) {
  if (!gst::IsSupportedGStreamer()) GTEST_SKIP() << "GStreamer is not installed";
  gst::fmxZkoGSTObject_Startup();
  KoInetResetForTests();
  PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", "none");
  std::unique_ptr<TKoCamera, TCameraFree> camera(new TKoCamera(nullptr));
  TKoCamera* cam = camera.get();
  pipetest::FrameCounter view;
  cam->RegisterCamView(&view);
  {
    THost host(cam);
    cam->FFMpegProperty()->SetUseFFMpeg(false);
    cam->GStreamerProperty()->SetUseGStreamer(true);
    cam->SetVideoFormat(kovfH264);
    cam->SetDeviceType(kodtRTSP);
    cam->SetURL("rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) + "/h264");
    cam->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return view.Frames.load() >= 3; }, 60s)) << "no frames";
    rtsp.Stop();
    ASSERT_TRUE(PumpUntil([&] { return !host.Ends.empty(); }, 120s)) << "no end after the peer went";
    cam->WaitForVideo();
    CheckSynchronize(0);
    EXPECT_EQ(host.Ends, std::vector<Integer>{0});
    EXPECT_EQ(host.StreamStarts, 1);
    EXPECT_EQ(host.Reasons, std::vector<std::string>{""});
    EXPECT_EQ(host.LoginFailureCount(), 0u);
  }
  cam->UnRegisterCamView(&view);
}

// An RTSP source with neither engine to play it (both switched off, or
// neither loading) ends its start with 1 and names what it needs; nothing
// connects to the camera.
TEST(CameraWithoutEngineThreads, AnRTSPStartWithNeitherEngineEndsSayingWhatItNeeds) {
  struct TCase {
    const char* Name;
    bool EnginesOn;
    std::string Why;
  };
  const TCase cases[] = {
      {"both off", false,
       "FFmpeg is off (FFMpegProperty UseFFMpeg), GStreamer is off (GStreamerProperty UseGStreamer)"},
      {"neither loads", true, "FFmpeg is not available, GStreamer is not available"},
  };
  KoInetResetForTests();
  Listener camera;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.port) + "/x";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.EnginesOn) {
      KoxRegisterFFmpegSupportProbe([] { return false; });
      KoxRegisterGstreamerSupportProbe([] { return false; });
    }
    std::unique_ptr<TKoCamera, TCameraFree> cam(new TKoCamera(nullptr));
    {
      THost host(cam.get());
      cam->FFMpegProperty()->SetUseFFMpeg(c.EnginesOn);
      cam->GStreamerProperty()->SetUseGStreamer(c.EnginesOn);
      cam->SetDeviceType(kodtRTSP);
      cam->SetURL(url);
      cam->PlayVideoStream();
      ASSERT_TRUE(PumpUntil([&] { return !host.Ends.empty(); }));
      cam->WaitForVideo();
      CheckSynchronize(0);
      EXPECT_EQ(host.VideoStarts, 1);
      EXPECT_EQ(host.StreamStarts, 0);
      EXPECT_EQ(host.Ends, std::vector<Integer>{1});
      EXPECT_EQ(host.Reasons, std::vector<std::string>{
                                  url + ": an RTSP stream plays through FFmpeg or GStreamer: " + c.Why});
      EXPECT_EQ(cam->LastError(), host.Reasons.front());
    }
    cam.reset();
    KoxRegisterFFmpegSupportProbe(IsSupportedFFmpegLibs);
    gst::fmxZkoGSTObject_Startup();
  }
  pollfd p{camera.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing connected to the camera";
}

// Such an end comes inside PlayVideoStream: a handler that starts the camera
// again from it gets the reason, not a start that ends inside it again (which
// recursed until the stack ran out).
TEST(CameraWithoutEngineThreads, ARestartFromTheEndOfAnRTSPStartWithoutEngineDoesNotRecurse) {
  std::unique_ptr<TKoCamera, TCameraFree> cam(new TKoCamera(nullptr));
  int starts = 0, ends = 0;
  cam->OnVideoStart = [&](TObject*) { ++starts; };
  cam->OnEndVideoStream = [&](TObject*, Integer) {
    ++ends;
    if (ends < 1000) cam->PlayVideoStream();
  };
  cam->FFMpegProperty()->SetUseFFMpeg(false);
  cam->GStreamerProperty()->SetUseGStreamer(false);
  cam->SetDeviceType(kodtRTSP);
  cam->SetURL("rtsp://127.0.0.1:9/x");
  cam->PlayVideoStream();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_NE(cam->LastError().find("an RTSP stream plays through FFmpeg or GStreamer"), std::string::npos);
  // A start after the handlers have returned ends again, once.
  cam->OnEndVideoStream = [&](TObject*, Integer) { ++ends; };
  cam->PlayVideoStream();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(ends, 2);
}

// With KELVORA_DEBUG=1 a program sees on its standard error why a port was
// refused and that an RTSP stream plays through FFmpeg.
TEST(CameraDebugNotices, FailuresAndTheFFmpegRoadReachStandardError) {
  if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
  // The child that checks standard error runs this test again from its
  // start: it takes the parent's peer, named in the environment.
  PeerProcess rtsp;
  std::string rtspPort;
  if (const char* inherited = std::getenv("KELVORA_TEST_DEBUG_RTSP_PORT")) {
    rtspPort = inherited;
  } else {
    KELVORA_START_PEER(rtsp, "rtsp.sh", "none");
    rtspPort = std::to_string(rtsp.Port());
    ::setenv("KELVORA_TEST_DEBUG_RTSP_PORT", rtspPort.c_str(), 1);
  }
  ClosedPort closed;
  const auto play = [](const std::string& URL, bool ToFrames) {
    ffm::fmxZkoFFMPEGObject_Startup();
    std::unique_ptr<TKoCamera, TCameraFree> camera(new TKoCamera(nullptr));
    pipetest::FrameCounter view;
    camera->RegisterCamView(&view);
    std::vector<Integer> ends;
    camera->OnEndVideoStream = [&](TObject*, Integer Status) { ends.push_back(Status); };
    camera->SetDeviceType(URL.rfind("rtsp", 0) == 0 ? kodtRTSP : kodtHTTP);
    camera->SetURL(URL);
    camera->PlayVideoStream();
    const bool done = PumpUntil([&] { return ToFrames ? view.Frames.load() >= 1 : !ends.empty(); }, 30s);
    camera->Abort();
    camera->WaitForVideo();
    camera->UnRegisterCamView(&view);
    std::exit(done ? 0 : 1);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("KELVORA_DEBUG", "1", 1);
  EXPECT_EXIT(play("http://127.0.0.1:" + std::to_string(closed.Port()) + "/v.mjpg", false),
              ::testing::ExitedWithCode(0),
              "kelvora debug: TKoCamera: 1 no connection to 127\\.0\\.0\\.1:[0-9]+: connection refused");
  EXPECT_EXIT(play("rtsp://127.0.0.1:" + rtspPort + "/h264", true), ::testing::ExitedWithCode(0),
              "kelvora debug: TKoCamera: 0 FFmpeg plays rtsp://127\\.0\\.0\\.1:");
  ::unsetenv("KELVORA_DEBUG");
  ::unsetenv("KELVORA_TEST_DEBUG_RTSP_PORT");
}

INSTANTIATE_TEST_SUITE_P(Roads, CameraFailureThreads,
                         ::testing::Values(TRoad::FFmpeg, TRoad::GStreamer, TRoad::OwnReader,
                                           TRoad::PlayerFFmpeg, TRoad::PlayerGraph, TRoad::RecordedFile),
                         [](const ::testing::TestParamInfo<TRoad>& I) {
                           return std::string(RoadName(I.param));
                         });

}  // namespace
}  // namespace kelvora::test
