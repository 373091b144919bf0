// Test helper: a loopback TCP peer that ends connections at once. With no
// reply it closes each connection as it accepts it; with a reply it reads
// the request, writes the reply and closes. With FirstOnly it answers only
// its first connection so and holds the later ones open without a word
// until it ends. It counts the connections.
//
// TSilentPeer accepts every connection and never writes a byte; it reads
// and drops what comes and closes a connection once the other side has. It
// notes when it accepted each one.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/loopback.h"

namespace kelvora::test {

class TClosingPeer {
public:
  explicit TClosingPeer(std::string Reply = std::string(), bool FirstOnly = false)
      : FReply(std::move(Reply)), FFirstOnly(FirstOnly) {
    FThread = std::thread([this] { Run(); });
  }
  ~TClosingPeer() {
    FStop = true;
    FThread.join();
  }
  TClosingPeer(const TClosingPeer&) = delete;
  TClosingPeer& operator=(const TClosingPeer&) = delete;

  uint16_t Port() const { return FListen.port; }
  int Accepted() const { return FAccepted.load(); }

private:
  void Run() {
    while (!FStop) {
      pollfd fd{FListen.fd, POLLIN, 0};
      if (::poll(&fd, 1, 20) <= 0) continue;
      const int c = FListen.Accept();
      if (c < 0) continue;
      if (FAccepted.fetch_add(1) > 0 && FFirstOnly) {
        FHeld.push_back(c);
        continue;
      }
      if (!FReply.empty()) {
        char request[25];
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 2000) > 0) (void)::recv(c, request, sizeof request, 0);
        (void)SendAll(c, FReply);
      }
      ::close(c);
    }
    for (int c : FHeld) ::close(c);
  }

  const std::string FReply;
  const bool FFirstOnly;
  std::vector<int> FHeld;  // peer thread only
  Listener FListen;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

class TSilentPeer {
public:
  using TClock = std::chrono::steady_clock;
  TSilentPeer() { FThread = std::thread([this] { Run(); }); }
  ~TSilentPeer() {
    FStop = true;
    FThread.join();
  }
  TSilentPeer(const TSilentPeer&) = delete;
  TSilentPeer& operator=(const TSilentPeer&) = delete;

  uint16_t Port() const { return FListen.port; }
  std::vector<TClock::time_point> AcceptTimes() const {
    std::lock_guard<std::mutex> l(FLock);
    return FTimes;
  }

private:
  void Run() {
    std::vector<pollfd> fds{{FListen.fd, POLLIN, 0}};
    while (!FStop) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        char drop[256];
        if (::recv(fds[i].fd, drop, sizeof drop, MSG_DONTWAIT) > 0) continue;
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const int c = FListen.Accept();
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> l(FLock);
        FTimes.push_back(TClock::now());
      }
      fds.push_back({c, POLLIN, 0});
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  Listener FListen;
  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;
  std::vector<TClock::time_point> FTimes;  // guarded by FLock
  std::thread FThread;
};

}  // namespace kelvora::test
