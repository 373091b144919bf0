#include "ClipServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kelvora {

namespace {

constexpr const char* kBoundary = "kelvoraclip";

bool SendAll(int Fd, const void* Data, size_t Size) {
  const auto* p = static_cast<const char*>(Data);
  while (Size > 0) {
    const ssize_t r = ::send(Fd, p, Size, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    Size -= size_t(r);
  }
  return true;
}

}  // namespace

TClipServer::TClipServer(std::vector<std::vector<uint8_t>> Frames, double FramePerSec)
    : FFrames(std::move(Frames)), FPauseMs(int(std::lround(1000.0 / std::max(FramePerSec, 0.1)))) {}

TClipServer::~TClipServer() { Stop(); }

bool TClipServer::Start() {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListen < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(FListen, 8) != 0 ||
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(FListen);
    FListen = -1;
    return false;
  }
  FPort = ntohs(a.sin_port);
  FAccept = std::thread([this] { AcceptLoop(); });
  return true;
}

std::string TClipServer::URL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/clip.mjpg"; }

void TClipServer::Stop() {
  if (FStop.exchange(true)) return;
  if (FAccept.joinable()) FAccept.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (int fd : FClients) ::shutdown(fd, SHUT_RDWR);
    threads.swap(FThreads);
  }
  for (auto& t : threads) t.join();
  if (FListen >= 0) ::close(FListen);
  FListen = -1;
}

void TClipServer::AcceptLoop() {
  while (!FStop.load()) {
    pollfd p{FListen, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(FLock);
    FClients.push_back(fd);
    FThreads.emplace_back([this, fd] { Serve(fd); });
  }
}

void TClipServer::Serve(int Fd) {
  // The request head, whatever it asks: there is one stream.
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !FStop.load()) {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = ::recv(Fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    head.append(buf, size_t(r));
  }
  const std::string reply =
      std::string("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=") + kBoundary +
      "\r\nCache-Control: no-cache\r\n\r\n";
  bool ok = head.find("\r\n\r\n") != std::string::npos && SendAll(Fd, reply.data(), reply.size());
  for (size_t i = 0; ok && !FStop.load() && !FFrames.empty(); ++i) {
    const std::vector<uint8_t>& f = FFrames[i % FFrames.size()];
    const std::string part = std::string("--") + kBoundary +
                             "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(f.size()) +
                             "\r\n\r\n";
    ok = SendAll(Fd, part.data(), part.size()) && SendAll(Fd, f.data(), f.size()) && SendAll(Fd, "\r\n", 2);
    // A stoppable pause between frames.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(FPauseMs);
    while (ok && !FStop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> lock(FLock);
  FClients.erase(std::remove(FClients.begin(), FClients.end(), Fd), FClients.end());
  ::close(Fd);
}

}  // namespace kelvora
