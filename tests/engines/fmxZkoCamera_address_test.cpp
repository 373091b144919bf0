// The camera's address, credentials and proxy on every road (the FFmpeg
// engine, the GStreamer engine, the camera's own reader): credentials
// percent-encoded in the URL, a proxy with a password (tinyproxy with Basic
// proxy authentication, tests/peers/tinyproxy.sh), https URLs, ports that
// are no TCP ports, schemes the own reader does not read, and IPv6 literals
// on ::1. Real peers on loopback: a fake IP camera, GStreamer's RTSP
// server with a password (tests/peers/rtsp.sh), and an MJPEG server of the
// test's own that listens on ::1 or 127.0.0.1 and logs every byte it gets.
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
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "camera_roads.h"
#include "display/pipeline_support.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoGSTObject.h"
#include "engines/fmxZkoGStreamer.h"
#include "ffmpeg_support.h"
#include "foundation/fmxZkoType.h"
#include "net/fmxZkoInet.h"
#include "net/fmxZkoURL.h"
#include "net/loopback.h"
#include "net/peers.h"
#include "net/scripted_server.h"
#include "solid_stream.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// The user name and password of the issue, and the URL form of them.
constexpr const char* kOddUser = "cam user";
constexpr const char* kOddPassword = "p@ss:w/rd% x";
constexpr const char* kOddUserInfo = "cam%20user:p%40ss%3Aw%2Frd%25%20x@";

// An MJPEG camera on ::1 or 127.0.0.1, one thread per connection. It counts
// the connections made to it, logs every byte it receives and answers each request head with a multipart
// stream of 25 frames, 40 ms apart, then closes. A greeting server speaks
// first, before any request: a plain HTTP server meets a TLS client so.
class MjpegServer {
public:
  explicit MjpegServer(int Family, bool Greet = false) : FGreet(Greet) {
    FFd = ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t len;
    if (Family == AF_INET6) {
      auto& six = reinterpret_cast<sockaddr_in6&>(a);
      six.sin6_family = AF_INET6;
      six.sin6_addr = in6addr_loopback;
      len = sizeof six;
    } else {
      reinterpret_cast<sockaddr_in&>(a) = LoopbackAddr(0);
      len = sizeof(sockaddr_in);
    }
    FOk = ::bind(FFd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(FFd, 16) == 0 &&
          ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
          ::fcntl(FFd, F_SETFL, O_NONBLOCK) == 0;  // a connection reset before its accept never blocks
    FPort = ntohs(Family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(a).sin_port);
    for (int k = 0; k < 4; ++k) {
      const auto jpeg = pipetest::SolidJpeg(k, 64, 48);
      FFrames.emplace_back(jpeg.begin(), jpeg.end());
    }
    if (FOk) FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~MjpegServer() {
    FStop = true;
    if (FAccept.joinable()) FAccept.join();
    for (auto& t : FServing) t.join();
    ::close(FFd);
  }
  MjpegServer(const MjpegServer&) = delete;
  MjpegServer& operator=(const MjpegServer&) = delete;

  bool Ok() const { return FOk; }
  uint16_t Port() const { return FPort; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(FLock);
    return FReceived;
  }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(FLock);
    return FHeads;
  }
  // Connections made: accepted, or still waiting to be.
  int Connections() {
    std::lock_guard<std::mutex> lock(FLock);
    pollfd p{FFd, POLLIN, 0};
    return FAccepted + (::poll(&p, 1, 0) > 0 ? 1 : 0);
  }

private:
  static bool SendAll(int Fd, const std::string& Data) {
    for (size_t sent = 0; sent < Data.size();) {
      const ssize_t n = ::send(Fd, Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  void AcceptLoop() {
    while (!FStop) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c;
      {
        std::lock_guard<std::mutex> lock(FLock);
        c = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ++FAccepted;
      }
      if (c >= 0) FServing.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int Fd) {
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n";
    bool ok = !FGreet || SendAll(Fd, head);
    std::string got;
    while (ok && !FStop && got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{Fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    const size_t end = got.find("\r\n\r\n");
    {
      std::lock_guard<std::mutex> lock(FLock);
      FReceived += got;
      if (end != std::string::npos) FHeads.push_back(got.substr(0, end + 2));
    }
    if (ok && end != std::string::npos && (FGreet || SendAll(Fd, head))) {
      for (int k = 0; k < 25 && !FStop; ++k) {
        const std::string& f = FFrames[size_t(k) % FFrames.size()];
        if (!SendAll(Fd, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(f.size()) + "\r\n\r\n" + f + "\r\n"))
          break;
        std::this_thread::sleep_for(40ms);  // the camera's frame rate, not a wait for the test
      }
    }
    ::close(Fd);
  }

  const bool FGreet;
  int FFd = -1;
  bool FOk = false;
  uint16_t FPort = 0;
  std::vector<std::string> FFrames;
  std::atomic<bool> FStop{false};
  std::thread FAccept;
  std::vector<std::thread> FServing;  // the accept thread's, joined after it
  std::mutex FLock;
  int FAccepted = 0;                // guarded by FLock
  std::string FReceived;            // guarded by FLock
  std::vector<std::string> FHeads;  // guarded by FLock
};

// A server that speaks first, as an FTP server does: Greeting on each
// connection, then Answer's reply to each line it gets. It closes the
// connection after the greeting without an Answer (an HTTP server after its
// error reply), after a 421 (as that reply means in FTP) and after an empty
// reply. One connection at a time.
class SpeakingServer {
public:
  SpeakingServer(std::string Greeting, std::function<std::string(const std::string&)> Answer)
      : FGreeting(std::move(Greeting)), FAnswer(std::move(Answer)) {
    FThread = std::thread([this] { Run(); });
  }
  ~SpeakingServer() {
    FStop = true;
    FThread.join();
  }
  uint16_t Port() const { return FListener.port; }

private:
  void Run() {
    while (!FStop) {
      pollfd p{FListener.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = FListener.Accept();
      if (fd < 0) continue;
      std::string got, reply = FGreeting;
      while (!FStop && !reply.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0 &&
             FAnswer && reply.rfind("421", 0) != 0) {
        size_t end;
        while (!FStop && (end = got.find("\r\n")) == std::string::npos) {
          pollfd c{fd, POLLIN, 0};
          if (::poll(&c, 1, 50) <= 0) continue;
          char buf[512];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, size_t(n));
        }
        end = got.find("\r\n");
        if (end == std::string::npos) break;
        reply = FAnswer(got.substr(0, end));
        got.erase(0, end + 2);
      }
      ::close(fd);
    }
  }

  const std::string FGreeting;
  const std::function<std::string(const std::string&)> FAnswer;
  Listener FListener;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Whether a program of this machine listens on Port of 127.0.0.1.
bool LoopbackPortAccepts(uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = LoopbackAddr(Port);
  const bool accepts = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return accepts;
}

// Whether this machine lets a socket listen on ::1.
bool HaveIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One camera of the road under test, with a view that counts its frames and
// what its host hears.
class CameraAddressThreads : public CameraRoadThreads<pipetest::FrameCounter> {};

// A user name and password written percent-encoded in the URL reach the
// server decoded, over HTTP and RTSP.
TEST_P(CameraAddressThreads, PercentEncodedCredentialsInTheURLPlay) {
  FakeIpCamera fake;
  FakeIpCamera::Route r = SolidStreamRoute();
  r.Login = FakeIpCamera::Auth::Basic;
  fake.SetRoute("/video.mjpg", r);
  fake.SetCredentials(kOddUser, kOddPassword);
  Play("http://" + std::string(kOddUserInfo) + "127.0.0.1:" + std::to_string(fake.Port()) + "/video.mjpg");
  EXPECT_TRUE(Frames()) << "ends " << ::testing::PrintToString(Ends) << ": " << Told();
  EXPECT_EQ(Told().find(kOddPassword), std::string::npos);

  if (GetParam() == TRoad::OwnReader) return;  // the own reader plays no RTSP
  PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", std::string("basic '") + kOddPassword + "'");
  NewCamera();
  // The fixed user name of the server, its "u" written as %75.
  Play("rtsp://cam%75ser:p%40ss%3Aw%2Frd%25%20x@127.0.0.1:" + std::to_string(rtsp.Port()) + "/h264",
       kovfH264);
  EXPECT_TRUE(Frames()) << "ends " << ::testing::PrintToString(Ends) << ": " << Told();
}

// The camera's proxy user and password reach a proxy that asks for them,
// and never a reason or a notice.
TEST_P(CameraAddressThreads, TheProxysPasswordIsSentToTheProxyOnly) {
  PeerProcess proxy;
  KELVORA_START_PEER(proxy, "tinyproxy.sh", "pu ppw");
  FakeIpCamera fake;
  fake.SetRoute("/video.mjpg", SolidStreamRoute());
  for (const char* password : {"ppw", "wrong-ppw"}) {
    SCOPED_TRACE(password);
    NewCamera();
    TKoProxyProperty* p = Camera->ProxyProperty();
    p->SetProxyMode(koxManualSettings);
    p->SetHost("127.0.0.1");
    p->SetPort(proxy.Port());
    p->SetUsername("pu");
    p->SetPassword(password);
    Play(fake.Url("/video.mjpg"));
    if (std::string(password) == "ppw") {
      EXPECT_TRUE(Frames()) << "ends " << ::testing::PrintToString(Ends) << ": " << Told();
    } else {
      ASSERT_TRUE(Ended());
      EXPECT_NE(Ends[0], 0);
      EXPECT_EQ(View.Frames.load(), 0);
    }
    FreeCamera();
    CheckSynchronize(0);
    EXPECT_EQ(Told().find(password), std::string::npos) << Told();
  }
}

// The camera's proxy is an HTTP proxy, which does not carry RTSP: an RTSP
// stream goes to the camera directly on every road, whether the proxy is up
// (it never hears of the stream) or down.
TEST_P(CameraAddressThreads, AnRtspStreamGoesPastTheCamerasProxy) {
  PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", "");
  ScriptedServer proxy([](ScriptedServer::Conn& Conn, const std::string&, int) {
    Conn.Send(Reply("HTTP/1.1 502 Bad Gateway", "Connection: close\r\n", ""));
    return false;
  });
  ClosedPort down;
  for (const uint16_t port : {proxy.Port(), down.Port()}) {
    SCOPED_TRACE(port);
    NewCamera();
    TKoProxyProperty* p = Camera->ProxyProperty();
    p->SetProxyMode(koxManualSettings);
    p->SetHost("127.0.0.1");
    p->SetPort(port);
    p->SetUsername("pu");
    p->SetPassword("ppw");
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) + "/mjpeg";
    if (GetParam() == TRoad::OwnReader) {
      // An IP camera's RTSP stream without an engine: the camera's own
      // RTSP handshake reaches the camera (and receives no media).
      Camera->SetDeviceType(kodtIPCamera);
      Camera->SetURL(url);
      Camera->PlayVideoStream();
      ASSERT_TRUE(Ended());
      EXPECT_NE(Told().find("own RTSP reader receives no media"), std::string::npos) << Told();
    } else {
      Play(url);
      EXPECT_TRUE(Frames()) << "ends " << ::testing::PrintToString(Ends) << ": " << Told();
    }
    FreeCamera();
  }
  EXPECT_TRUE(proxy.Requests().empty()) << proxy.Requests().front().head;
}

// An https URL goes to a road that speaks TLS, or nowhere: never in the
// clear. Its port is 443 unless the URL names one.
TEST_P(CameraAddressThreads, AnHttpsURLIsNeverSentInTheClear) {
  const TRoad road = GetParam();
  // A plain HTTP camera behind an https URL.
  MjpegServer plain(AF_INET, /*Greet=*/true);
  ASSERT_TRUE(plain.Ok());
  const std::string where = "127.0.0.1:" + std::to_string(plain.Port());
  Play("https://camuser:s3cret@" + where + "/video.mjpg");
  ASSERT_TRUE(
      PumpUntil([&] { return !Ends.empty() || plain.Received().find("GET ") != std::string::npos; }, 60s));
  EXPECT_EQ(plain.Received().find("GET "), std::string::npos) << "a request in the clear";
  EXPECT_EQ(plain.Received().find("Authorization"), std::string::npos);
  ASSERT_TRUE(Ended());
  Camera->WaitForVideo();
  CheckSynchronize(0);
  ASSERT_EQ(Ends.size(), 1u);
  EXPECT_NE(Ends[0], 0);
  if (road != TRoad::GStreamer) EXPECT_EQ(Ends[0], 1);
  EXPECT_EQ(View.Frames.load(), 0);
  if (road == TRoad::OwnReader) {
    // The own reader has no TLS: it does not even connect, and says why.
    EXPECT_EQ(plain.Received(), "");
    EXPECT_NE(Reasons[0].find(where + ": https needs TLS, which the camera's own reader does not have"),
              std::string::npos)
        << Reasons[0];
  }
  EXPECT_EQ(Told().find("s3cret"), std::string::npos) << Told();

  // Without a port: 443 on every road. FFmpeg and GStreamer connect there,
  // and play what another program of this machine may serve on it: they
  // are checked only while nothing listens there.
  if (road != TRoad::OwnReader && LoopbackPortAccepts(443))
    GTEST_SKIP() << "the port-less half is left out: another program listens on 127.0.0.1:443";
  NewCamera();
  Play("https://127.0.0.1/video.mjpg");
  ASSERT_TRUE(Ended());
  EXPECT_NE(Reasons[0].find("127.0.0.1:443"), std::string::npos) << Reasons[0];
}

// A port that is no TCP port (out of range, 0, not a number) is refused on
// every road before any connection, and the reason names it. Read as none,
// it would send the request to the camera's own port: a server of the
// test's, given as CameraPort and RTSPPort, is where it would land.
TEST_P(CameraAddressThreads, APortThatIsNoPortIsRefusedBeforeAnyConnection) {
  const TRoad road = GetParam();
  MjpegServer fallback(AF_INET);
  ASSERT_TRUE(fallback.Ok());
  struct TRow {
    std::string URL, Named;
  };
  std::vector<TRow> rows = {
      {"http://127.0.0.1:99999/video.mjpg", "127.0.0.1:99999"},
      {"http://camuser:s3cret@127.0.0.1:0/video.mjpg", "127.0.0.1:0"},
      {"http://127.0.0.1:8o8o/video.mjpg", "127.0.0.1:8o8o"},
      {"http://[::1]:65536/video.mjpg", "[::1]:65536"},
  };
  // The own reader plays no RTSP.
  if (road != TRoad::OwnReader) rows.push_back({"rtsp://127.0.0.1:70000/h264", "127.0.0.1:70000"});
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.URL);
    NewCamera();
    Camera->SetCameraPort(fallback.Port());
    Camera->SetRTSPPort(fallback.Port());
    Play(row.URL);
    ASSERT_TRUE(PumpUntil([&] { return !Ends.empty() || fallback.Connections() != 0; }, 60s));
    EXPECT_EQ(fallback.Connections(), 0) << "a connection to the camera's own port";
    ASSERT_TRUE(Ended());
    Camera->WaitForVideo();
    CheckSynchronize(0);
    EXPECT_EQ(fallback.Connections(), 0) << "a connection to the camera's own port";
    ASSERT_EQ(Ends.size(), 1u);
    EXPECT_NE(Ends[0], 0);
    if (road != TRoad::GStreamer) EXPECT_EQ(Ends[0], 1);
    EXPECT_EQ(Reasons[0], row.Named + ": not a port (1 to 65535)");
    EXPECT_EQ(Told().find("s3cret"), std::string::npos) << Told();
  }
}

// The own reader reads http:// alone: a source of another scheme is never
// asked for over HTTP. With FFmpeg it ends with FFmpeg's reason (FFmpeg has
// no smb); the own reader and GStreamer (whose HTTP source would ask for it)
// end before any connection, and say why.
TEST_P(CameraAddressThreads, AnotherSchemeIsNeverAskedForOverHTTP) {
  const TRoad road = GetParam();
  MjpegServer server(AF_INET);
  ASSERT_TRUE(server.Ok());
  const std::string where = "127.0.0.1:" + std::to_string(server.Port());
  // FFmpeg's ftp waits for a greeting this server never sends.
  for (const std::string scheme : {"ftp", "smb"}) {
    if (scheme == "ftp" && road == TRoad::FFmpeg) continue;
    SCOPED_TRACE(scheme);
    NewCamera();
    const std::string url = scheme + "://" + where + "/video.mjpg";
    Play(url);
    ASSERT_TRUE(
        PumpUntil([&] { return !Ends.empty() || server.Received().find("GET ") != std::string::npos; }, 60s));
    EXPECT_EQ(server.Received().find("GET "), std::string::npos) << "asked for over HTTP";
    ASSERT_TRUE(Ended());
    Camera->WaitForVideo();
    CheckSynchronize(0);
    ASSERT_EQ(Ends.size(), 1u);
    EXPECT_NE(Ends[0], 0);
    EXPECT_EQ(Told().find("own reader takes over"), std::string::npos) << Told();
    if (road == TRoad::OwnReader) {
      EXPECT_EQ(server.Connections(), 0);
      EXPECT_EQ(Reasons[0], url + ": the camera's own reader does not read " + scheme +
                                ":// (it reads http:// only; FFmpeg may play it, FFMpegProperty UseFFMpeg)");
    } else if (road == TRoad::FFmpeg) {
      EXPECT_EQ(Reasons[0], url + ": FFmpeg does not read smb:// (this FFmpeg has no such protocol)");
    } else {
      EXPECT_EQ(server.Connections(), 0);
      EXPECT_EQ(Reasons[0], url + ": GStreamer does not read " + scheme +
                                ":// (it reads http://, https://, rtsp:// and udp:// streams only)");
    }
  }
}

// An empty port is the default's (here the camera's own port, a server of
// the test's) on every road, and a query may follow the port right away.
TEST_P(CameraAddressThreads, AnEmptyPortIsTheDefaultAndAQueryMayFollowThePort) {
  MjpegServer server(AF_INET);
  ASSERT_TRUE(server.Ok());
  Camera->SetCameraPort(server.Port());
  Play("http://127.0.0.1:/video.mjpg");
  EXPECT_TRUE(Frames()) << "ends " << ::testing::PrintToString(Ends) << ": " << Told();

  NewCamera();
  Play("http://127.0.0.1:" + std::to_string(server.Port()) + "?action=stream");
  EXPECT_TRUE(Frames()) << "ends " << ::testing::PrintToString(Ends) << ": " << Told();
  const std::vector<std::string> heads = server.Heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads.back().rfind("GET /?action=stream HTTP/1.", 0), 0u) << heads.back();
}

// A fragment is the client's own and never reaches the server; an address
// without a scheme names its host before its query, whatever the query
// holds. The same request on every road (FFmpeg reads an address without a
// scheme as a file's name: the own reader asks for it instead).
TEST_P(CameraAddressThreads, AFragmentIsNeverSentAndAQueryNamesNoHost) {
  MjpegServer server(AF_INET);
  ASSERT_TRUE(server.Ok());
  const std::string where = "127.0.0.1:" + std::to_string(server.Port());
  struct TRow {
    std::string URL, Target;
  };
  const TRow rows[] = {
      {"http://" + where + "/video.mjpg#frag", "/video.mjpg"},
      {"http://" + where + "/video.mjpg?a=1#frag", "/video.mjpg?a=1"},
      {where + "/video.mjpg?next=http://other.invalid/x", "/video.mjpg?next=http://other.invalid/x"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.URL);
    NewCamera();
    const size_t before = server.Heads().size();
    Play(row.URL);
    EXPECT_TRUE(Frames()) << "ends " << ::testing::PrintToString(Ends) << ": " << Told();
    if (URLSchemeLength(row.URL) != 0)
      EXPECT_EQ(Told().find("own reader takes over"), std::string::npos) << Told();
    const std::vector<std::string> heads = server.Heads();
    ASSERT_GT(heads.size(), before);
    for (size_t i = before; i < heads.size(); ++i) {
      EXPECT_EQ(heads[i].rfind("GET " + row.Target + " HTTP/1.", 0), 0u) << heads[i];
      EXPECT_EQ(FakeIpCamera::HeaderValue(heads[i], "Host"), where) << heads[i];
    }
  }
}

// A reason names the port that was asked (an empty port's default, a
// scheme's own) and its own cause: a refused login only where the server
// refused one, a scheme the road does not read, a URL without a host.
TEST_P(CameraAddressThreads, ReasonsNameThePortTriedAndTheirOwnCause) {
  const TRoad road = GetParam();
  ClosedPort closed;
  const std::string refused =
      "no connection to 127.0.0.1:" + std::to_string(closed.Port()) + ": connection refused";
  // FTP servers of the test's: one that refuses the login, one that is busy,
  // and an HTTP server's answer to a line it cannot read.
  SpeakingServer refusing("220 ready\r\n", [](const std::string& Line) {
    return Line.rfind("USER ", 0) == 0 ? "331 password please\r\n" : "530 Login incorrect.\r\n";
  });
  SpeakingServer busy("220 ready\r\n", [](const std::string&) { return "421 Too many users\r\n"; });
  SpeakingServer http("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", nullptr);
  Listener silent;  // the kernel completes each connection; nothing is ever sent
  const auto at = [](uint16_t Port) { return "127.0.0.1:" + std::to_string(Port); };
  const auto ftpAt = [&](uint16_t Port) { return "ftp://camuser:s3cret@" + at(Port) + "/x"; };
  const auto notRead = [&](const std::string& URL) {
    const size_t end = URL.find("://") + 3;
    const std::string scheme = URL.substr(0, end);
    return road == TRoad::GStreamer
               ? URL + ": GStreamer does not read " + scheme +
                     " (it reads http://, https://, rtsp:// and udp:// streams only)"
               : URL + ": the camera's own reader does not read " + scheme +
                     " (it reads http:// only; FFmpeg may play it, FFMpegProperty UseFFMpeg)";
  };
  struct TRow {
    std::string URL, Reason;
    bool LoginFailed = false;
    Integer TimeOutUs = -1;  // FFMpegProperty's TimeOut (-1: not set)
  };
  const bool ffmpeg = road == TRoad::FFmpeg;
  std::vector<TRow> rows = {
      {"http://127.0.0.1:/video.mjpg", refused},
      {"http://", "http://: the URL names no host"},
      {"smb://127.0.0.1/x",
       ffmpeg ? "smb://127.0.0.1/x: FFmpeg does not read smb:// (this FFmpeg has no such protocol)"
              : notRead("smb://127.0.0.1/x")},
      {ftpAt(refusing.Port()),
       ffmpeg ? "user name or password refused by " + at(refusing.Port()) + " (FTP 530)"
              : notRead("ftp://" + at(refusing.Port()) + "/x"),
       ffmpeg},
  };
  if (road != TRoad::OwnReader) {
    // The own reader plays no RTSP.
    rows.push_back({"rtsp://127.0.0.1:/h264", refused});
    rows.push_back({"rtsp://:554/h264", "rtsp://:554/h264: the URL names no host"});
  }
  if (ffmpeg) {
    rows.push_back({ftpAt(busy.Port()), at(busy.Port()) + " answered FTP 421 Too many users"});
    rows.push_back(
        {ftpAt(http.Port()), at(http.Port()) + ": not an FTP server (it said \"HTTP/1.1 400 Bad Request\")"});
    rows.push_back({ftpAt(silent.port), "no connection to " + at(silent.port) + ": connection timed out",
                    false, 1000000});
    // The schemes' own ports, tried while nothing listens there.
    for (const auto& [url, port] : {std::pair<std::string, uint16_t>{"ftp://127.0.0.1/x", 21},
                                    std::pair<std::string, uint16_t>{"rtmp://127.0.0.1/live", 1935}}) {
      if (LoopbackPortAccepts(port))
        std::printf("%s is left out: another program listens on 127.0.0.1:%u\n", url.c_str(), unsigned(port));
      else
        rows.push_back({url, "no connection to " + at(port) + ": connection refused"});
    }
  }
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.URL);
    NewCamera();
    std::atomic<int> loginFailures{0};
    Camera->SetOnLoginFailed([&](TObject*, const std::string&) { ++loginFailures; });
    Camera->SetCameraPort(closed.Port());
    Camera->SetRTSPPort(closed.Port());
    if (row.TimeOutUs != -1) Camera->FFMpegProperty()->SetTimeOut(row.TimeOutUs);
    Play(row.URL);
    ASSERT_TRUE(Ended());
    Camera->WaitForVideo();
    CheckSynchronize(0);
    ASSERT_EQ(Ends.size(), 1u);
    EXPECT_NE(Ends[0], 0);
    EXPECT_EQ(Reasons[0], row.Reason);
    EXPECT_EQ(loginFailures.load(), row.LoginFailed ? 1 : 0);
    EXPECT_EQ(Told().find("s3cret"), std::string::npos) << Told();
    Camera->SetOnLoginFailed(nullptr);
  }
}

// An IPv6 literal in brackets plays on every road; the request's Host line
// keeps the brackets, and a refused port is told by its address.
TEST_P(CameraAddressThreads, AnIPv6LiteralPlays) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  MjpegServer six(AF_INET6);
  ASSERT_TRUE(six.Ok());
  const std::string where = "[::1]:" + std::to_string(six.Port());
  Play("http://" + where + "/video.mjpg");
  EXPECT_TRUE(Frames()) << "ends " << ::testing::PrintToString(Ends) << ": " << Told();
  const std::vector<std::string> heads = six.Heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(FakeIpCamera::HeaderValue(heads[0], "Host"), where);

  // A port that refuses: bound on ::1, never listening.
  const int closed = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string refused = "[::1]:" + std::to_string(ntohs(a.sin6_port));
  NewCamera();
  Play("http://" + refused + "/video.mjpg");
  const bool ended = Ended();
  ::close(closed);
  ASSERT_TRUE(ended);
  EXPECT_NE(Reasons[0].find("no connection to " + refused + ": connection refused"), std::string::npos)
      << Reasons[0];
}

// The FFmpeg road's debug lines with KELVORA_DEBUG on, FFmpeg's own among
// them: the proxy's password is in none of them, whether the proxy takes it
// or not. In a process of its own, whose standard error goes to a file:
// GStreamer's libav plugin, once loaded, takes FFmpeg's log for itself.
TEST(CameraAddressDebug, TheProxysPasswordStaysOutOfDebugLines) {
  if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
  // The peer is the parent's: a program the child starts would hold the
  // child's report pipe open. The child, which runs this test again from its
  // start, takes it from the environment.
  PeerProcess proxyPeer;
  uint16_t proxyPort = 0;
  if (const char* inherited = std::getenv("KELVORA_TEST_ADDRESS_PROXY_PORT")) {
    proxyPort = uint16_t(std::atoi(inherited));
  } else {
    KELVORA_START_PEER(proxyPeer, "tinyproxy.sh", "pu ppw");
    proxyPort = proxyPeer.Port();
    ::setenv("KELVORA_TEST_ADDRESS_PROXY_PORT", std::to_string(proxyPort).c_str(), 1);
  }
  const auto child = [proxyPort] {
    // The death test reads the real standard error.
    static int realError = -1;
    realError = ::dup(2);
    const auto fail = [](const std::string& Why) {
      const std::string line = "child: " + Why + "\n";
      (void)!::write(realError, line.data(), line.size());
      std::_Exit(1);
    };
    FakeIpCamera fake;
    fake.SetRoute("/video.mjpg", SolidStreamRoute());
    const std::string log = TestFolder() + "/address-debug.log";
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) fail("no log file");
    ::dup2(file, 2);
    ::close(file);
    ::setenv("KELVORA_DEBUG", "1", 1);
    KoxDebugStartup();
    ffm::fmxZkoFFMPEGObject_Startup();
    for (const char* password : {"ppw", "wrong-ppw"}) {
      std::unique_ptr<TKoCamera, TCameraFree> camera(new TKoCamera(nullptr));
      pipetest::FrameCounter view;
      std::vector<Integer> ends;
      camera->RegisterCamView(&view);
      camera->OnEndVideoStream = [&](TObject*, Integer Status) { ends.push_back(Status); };
      TKoProxyProperty* p = camera->ProxyProperty();
      p->SetProxyMode(koxManualSettings);
      p->SetHost("127.0.0.1");
      p->SetPort(proxyPort);
      p->SetUsername("pu");
      p->SetPassword(password);
      camera->SetDeviceType(kodtHTTP);
      camera->SetURL(fake.Url("/video.mjpg"));
      camera->PlayVideoStream();
      const bool right = std::string(password) == "ppw";
      const bool done = PumpUntil([&] { return right ? view.Frames.load() >= 3 : !ends.empty(); }, 60s);
      camera->Abort();
      camera->WaitForVideo();
      camera->UnRegisterCamView(&view);
      if (!done) fail(std::string(right ? "no frames through the proxy" : "no end with a wrong password"));
    }
    std::fflush(stderr);
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    if (text.str().find("kelvora debug: FFmpeg: ") == std::string::npos)
      fail("no FFmpeg line:\n" + text.str());
    if (text.str().find("ppw") != std::string::npos) fail("the password in a line:\n" + text.str());
    std::_Exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  ::unsetenv("KELVORA_TEST_ADDRESS_PROXY_PORT");
}

INSTANTIATE_TEST_SUITE_P(Roads, CameraAddressThreads,
                         ::testing::Values(TRoad::FFmpeg, TRoad::GStreamer, TRoad::OwnReader),
                         [](const ::testing::TestParamInfo<TRoad>& I) {
                           return std::string(RoadName(I.param));
                         });

}  // namespace
}  // namespace kelvora::test
