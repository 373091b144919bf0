// Test helper: a fake IP camera on 127.0.0.1. Routes by path (and query) to
// any status (or none at all), headers and body; multipart MJPEG streams fed
// frame by frame on the test's command or by a timer, as HTTP/1.0 until
// close or chunked; Basic and Digest 401 challenges; closing after N frames;
// corrupt frames (Corrupt); a request log; current and peak connections. Plain POSIX sockets, so the
// camera's client is checked against an independent peer.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/fmxZkoMD5.h"
#include "net/fmxZkoURL.h"
#include "net/loopback.h"

namespace kelvora::test {

class FakeIpCamera {
public:
  enum class Auth { None, Basic, Digest };

  struct Route {
    int Status = 200;  // 0: no status line, the body straight away
    std::string Reason = "OK";
    std::string Headers;        // extra header lines, each ending in CR LF
    std::string Body;           // of a plain reply
    bool Stream = false;        // a multipart MJPEG stream
    bool Chunked = false;       // HTTP/1.1 chunked, else HTTP/1.0 until close
    int CloseAfterFrames = -1;  // close the stream after this many frames
    int AutoIntervalMs = 0;     // > 0: send AutoFrames in a loop, this far apart
    std::vector<std::string> AutoFrames;
    Auth Login = Auth::None;
  };

  struct Request {
    std::string Line;  // "GET /path HTTP/1.1"
    std::string Path;
    std::string Head;
    int Connection = 0;
  };

  static constexpr const char* kBoundary = "kelvoraframe";

  FakeIpCamera() {
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~FakeIpCamera() { Stop(); }
  FakeIpCamera(const FakeIpCamera&) = delete;
  FakeIpCamera& operator=(const FakeIpCamera&) = delete;

  uint16_t Port() const { return FListener.port; }
  std::string Url(const std::string& Path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + Path;
  }

  // A route for Path; a path with a query is matched first as a whole.
  void SetRoute(const std::string& Path, Route R) {
    std::lock_guard<std::mutex> lock(FLock);
    FRoutes[Path] = std::move(R);
  }
  // A personality with state: asked before the routes, on the connection's
  // thread; True when it filled the route to answer with.
  using Handler = std::function<bool(const Request& Req, Route& Reply)>;
  void SetHandler(Handler H) {
    std::lock_guard<std::mutex> lock(FLock);
    FHandler = std::move(H);
  }
  void SetCredentials(const std::string& User, const std::string& Password) {
    std::lock_guard<std::mutex> lock(FLock);
    FUser = User;
    FPassword = Password;
  }

  // Sends one frame to every open stream (and to streams opened later that
  // have not seen it yet).
  void PushFrame(const std::string& Jpeg) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FFrames.push_back(Jpeg);
    }
    FCond.notify_all();
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests.size();
  }
  int Unauthorized() const { return FUnauthorized.load(); }
  int Connections() const { return FCurrent.load(); }
  int PeakConnections() const { return FPeak.load(); }
  int FramesSent() const { return FFramesSent.load(); }

  bool WaitRequests(size_t N, std::chrono::milliseconds Bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + Bound;
    while (std::chrono::steady_clock::now() < end) {
      if (RequestCount() >= N) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return RequestCount() >= N;
  }

  void Stop() {
    if (FStopped.exchange(true)) return;
    FCond.notify_all();
    ::shutdown(FListener.fd, SHUT_RDWR);
    if (FAccept.joinable()) FAccept.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (int fd : FOpen) ::shutdown(fd, SHUT_RDWR);
      conns.swap(FConns);
    }
    for (auto& t : conns) t.join();
  }

  static std::string Md5Hex(const std::string& S) { return MD5Print(MD5String(S)); }

  // The frame with a restart marker where its scan data begins: it keeps its
  // start and end markers, so a reader finds it as an image, but what a
  // decoder makes of it is made up.
  static std::string Corrupt(std::string Jpeg) {
    size_t sos = Jpeg.find("\xFF\xDA");
    if (sos == std::string::npos || sos + 4 > Jpeg.size()) return Jpeg;
    const size_t length = size_t(uint8_t(Jpeg[sos + 2])) << 8 | uint8_t(Jpeg[sos + 3]);
    const size_t scan = sos + 2 + length;
    if (scan + 4 > Jpeg.size()) return Jpeg;
    Jpeg[scan] = '\xFF';
    Jpeg[scan + 1] = '\xD0';
    return Jpeg;
  }

  // The value of header Name in a request head (any case), empty without it.
  static std::string HeaderValue(const std::string& Head, const std::string& Name) {
    std::string lower = Head;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\n" + Name + ":";
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    size_t end = Head.find("\r\n", at);
    std::string v = Head.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

private:
  static std::string Param(const std::string& V, const std::string& Name) {
    size_t at = 0;
    while ((at = V.find(Name + "=", at)) != std::string::npos) {
      if (at == 0 || V[at - 1] == ' ' || V[at - 1] == ',') break;
      at += Name.size();
    }
    if (at == std::string::npos) return {};
    at += Name.size() + 1;
    if (at < V.size() && V[at] == '"') {
      size_t end = V.find('"', at + 1);
      return V.substr(at + 1, end - at - 1);
    }
    size_t end = V.find(',', at);
    return V.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  bool Authorized(const Route& R, const std::string& Head, const std::string& Method) {
    if (R.Login == Auth::None) return true;
    std::string user, password;
    {
      std::lock_guard<std::mutex> lock(FLock);
      user = FUser;
      password = FPassword;
    }
    const std::string value = HeaderValue(Head, "Authorization");
    if (R.Login == Auth::Basic)
      return value.rfind("Basic ", 0) == 0 && DecodeBase64(value.substr(6)) == user + ":" + password;
    if (value.rfind("Digest ", 0) != 0) return false;
    const std::string p = value.substr(7);
    if (Param(p, "username") != user || Param(p, "nonce") != kNonce) return false;
    const std::string ha1 = Md5Hex(user + ":" + kRealm + ":" + password);
    const std::string ha2 = Md5Hex(Method + ":" + Param(p, "uri"));
    const std::string qop = Param(p, "qop");
    const std::string want = qop.empty() ? Md5Hex(ha1 + ":" + kNonce + ":" + ha2)
                                         : Md5Hex(ha1 + ":" + kNonce + ":" + Param(p, "nc") + ":" +
                                                  Param(p, "cnonce") + ":" + qop + ":" + ha2);
    return Param(p, "response") == want;
  }

  void AcceptLoop() {
    int id = 0;
    while (!FStopped.load()) {
      int fd = FListener.Accept();
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(FLock);
      if (FStopped.load()) {
        ::close(fd);
        return;
      }
      FOpen.push_back(fd);
      const int now = ++FCurrent;
      FPeak = std::max(FPeak.load(), now);
      FConns.emplace_back([this, fd, n = ++id] { Serve(fd, n); });
    }
  }

  bool ReadHead(int Fd, std::string& Pending, std::string& Head) {
    for (;;) {
      size_t end = Pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        Head = Pending.substr(0, end + 4);
        Pending.erase(0, end + 4);
        return true;
      }
      char buf[4096];
      ssize_t r = ::recv(Fd, buf, sizeof(buf), 0);
      if (r <= 0) return false;
      Pending.append(buf, size_t(r));
    }
  }

  void Serve(int Fd, int Id) {
    std::string pending, head;
    while (!FStopped.load() && ReadHead(Fd, pending, head)) {
      Request req;
      req.Head = head;
      req.Line = head.substr(0, head.find("\r\n"));
      req.Connection = Id;
      const size_t sp1 = req.Line.find(' '), sp2 = req.Line.rfind(' ');
      const std::string method = req.Line.substr(0, sp1);
      req.Path = sp1 != std::string::npos && sp2 > sp1 ? req.Line.substr(sp1 + 1, sp2 - sp1 - 1) : "/";
      Route route;
      bool found = false;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(FLock);
        FRequests.push_back(req);
        handler = FHandler;
        auto it = FRoutes.find(req.Path);
        if (it == FRoutes.end()) it = FRoutes.find(req.Path.substr(0, req.Path.find('?')));
        if (it != FRoutes.end()) {
          route = it->second;
          found = true;
        }
      }
      if (handler) {
        Route answer;
        if (handler(req, answer)) {
          route = std::move(answer);
          found = true;
        }
      }
      if (!found) {
        route.Status = 404;
        route.Reason = "Not Found";
        route.Body = "no such page";
      }
      if (req.Line.size() > 9 && req.Line.compare(req.Line.size() - 9, 9, " RTSP/1.0") == 0) {
        if (!SendAll(Fd, RtspReply(method, head))) break;
        continue;
      }
      if (!Authorized(route, head, method)) {
        ++FUnauthorized;
        std::string challenge = route.Login == Auth::Basic
                                    ? "WWW-Authenticate: Basic realm=\"" + std::string(kRealm) + "\"\r\n"
                                    : "WWW-Authenticate: Digest realm=\"" + std::string(kRealm) +
                                          "\", nonce=\"" + kNonce + "\", qop=\"auth\"\r\n";
        if (!SendAll(Fd, "HTTP/1.1 401 Unauthorized\r\n" + challenge + "Content-Length: 0\r\n\r\n")) break;
        continue;
      }
      if (route.Stream) {
        ServeStream(Fd, route);
        break;
      }
      std::string reply;
      if (route.Status != 0)
        reply = "HTTP/1.1 " + std::to_string(route.Status) + " " + route.Reason + "\r\n" + route.Headers +
                "Content-Length: " + std::to_string(route.Body.size()) + "\r\n\r\n";
      reply += route.Body;
      if (!SendAll(Fd, reply)) break;
      if (route.Status == 0) break;  // no framing: the close ends the body
    }
    Close(Fd);
  }

  // An RTSP server that describes one MJPEG video channel, sets it up as
  // asked and plays nothing.
  std::string RtspReply(const std::string& Method, const std::string& Head) {
    std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + HeaderValue(Head, "CSeq") + "\r\n";
    if (Method == "OPTIONS") return reply + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
    if (Method == "DESCRIBE") {
      const std::string sdp =
          "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
          "m=video 0 RTP/AVP 26\r\na=control:track1\r\n";
      return reply + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
             "\r\n\r\n" + sdp;
    }
    if (Method == "SETUP")
      return reply + "Transport: " + HeaderValue(Head, "Transport") +
             ";server_port=6970-6971\r\nSession: 4711\r\n\r\n";
    return reply + "\r\n";
  }

  void ServeStream(int Fd, const Route& R) {
    std::string head =
        R.Chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" : "HTTP/1.0 200 OK\r\n";
    head += "Content-Type: multipart/x-mixed-replace;boundary=" + std::string(kBoundary) + "\r\n" +
            R.Headers + "\r\n";
    if (!SendAll(Fd, head)) return;
    int sent = 0;
    size_t next = 0;
    {
      std::lock_guard<std::mutex> lock(FLock);
      next = FFrames.size();  // frames pushed from now on
    }
    size_t autoIndex = 0;
    while (!FStopped.load()) {
      if (R.CloseAfterFrames >= 0 && sent >= R.CloseAfterFrames) break;
      std::string frame;
      if (R.AutoIntervalMs > 0 && !R.AutoFrames.empty()) {
        frame = R.AutoFrames[autoIndex++ % R.AutoFrames.size()];
        std::this_thread::sleep_for(std::chrono::milliseconds(R.AutoIntervalMs));
      } else {
        std::unique_lock<std::mutex> lock(FLock);
        FCond.wait_for(lock, std::chrono::milliseconds(50),
                       [&] { return FStopped.load() || next < FFrames.size(); });
        if (next >= FFrames.size()) {
          // Notice a client that went away.
          pollfd p{Fd, POLLIN, 0};
          if (::poll(&p, 1, 0) > 0) {
            char c;
            if (::recv(Fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
          }
          continue;
        }
        frame = FFrames[next++];
      }
      std::string part = "--" + std::string(kBoundary) +
                         "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.size()) +
                         "\r\n\r\n" + frame + "\r\n";
      if (R.Chunked) {
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
        part = size + part + "\r\n";
      }
      if (!SendAll(Fd, part)) return;
      ++sent;
      ++FFramesSent;
    }
    if (R.Chunked) SendAll(Fd, "0\r\n\r\n");
  }

  void Close(int Fd) {
    std::lock_guard<std::mutex> lock(FLock);
    FOpen.erase(std::remove(FOpen.begin(), FOpen.end(), Fd), FOpen.end());
    ::close(Fd);
    --FCurrent;
  }

  static constexpr const char* kRealm = "FakeCam";
  static constexpr const char* kNonce = "c0ffee0123456789";

  Listener FListener;
  std::thread FAccept;
  std::atomic<bool> FStopped{false};
  std::mutex FLock;
  std::condition_variable FCond;
  std::map<std::string, Route> FRoutes;  // guarded by FLock
  Handler FHandler;                      // guarded by FLock
  std::string FUser, FPassword;          // guarded by FLock
  std::vector<std::string> FFrames;      // guarded by FLock
  std::vector<Request> FRequests;        // guarded by FLock
  std::vector<int> FOpen;                // guarded by FLock
  std::vector<std::thread> FConns;       // guarded by FLock
  std::atomic<int> FCurrent{0}, FPeak{0}, FUnauthorized{0}, FFramesSent{0};
};

}  // namespace kelvora::test
