// Test helper: a loopback TCP peer that ends connections at once. With no
// reply it closes each connection as it accepts it; with a reply it reads
// the request, writes the reply and closes. With FirstOnly it answers only
// its first connection so and holds the later ones open without a word
// until it ends. It counts the connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace kelvora::test
