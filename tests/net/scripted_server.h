// Test helper: an HTTP/RTSP server on 127.0.0.1 that answers each request
// with bytes the test scripts, so the client is checked against exact wire
// bytes (split heads, odd chunk sizes, challenges, redirects, closes).
// Every connection gets its own thread; requests are recorded in order.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"

namespace kelvora::test {

class ScriptedServer {
public:
  struct Conn {
    int fd;
    int id;  // connection number, from 1 in accept order
    bool Send(const std::string& Bytes) { return SendAll(fd, Bytes); }
    // Sends the bytes in pieces of Step bytes with a short pause between, so
    // the client sees them in separate receives.
    void SendSplit(const std::string& Bytes, size_t Step) {
      for (size_t i = 0; i < Bytes.size(); i += Step) {
        SendAll(fd, Bytes.substr(i, Step));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    void Close() { ::shutdown(fd, SHUT_RDWR); }
    // Resets the connection (RST, not FIN). The descriptor number then holds
    // a fresh unconnected socket, so nothing else can reuse it meanwhile.
    void Reset() {
      const linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      const int spare = ::socket(AF_INET, SOCK_STREAM, 0);
      if (spare < 0) return;
      ::dup2(spare, fd);
      ::close(spare);
    }
  };
  struct Request {
    int conn;
    std::string head;
  };
  // Called for every request; Index counts requests from 1 over all
  // connections. Returning false closes the connection.
  using Responder = std::function<bool(Conn&, const std::string& Head, int Index)>;

  explicit ScriptedServer(Responder R) : FResponder(std::move(R)) {
    FThread = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedServer() { Stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const { return FListener.port; }

  void Stop() {
    if (FStopped.exchange(true)) return;
    ::shutdown(FListener.fd, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (int fd : FFds) ::shutdown(fd, SHUT_RDWR);
      threads.swap(FConnThreads);
    }
    for (auto& t : threads) t.join();
    for (int fd : FFds) ::close(fd);
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
  }
  int Connections() {
    std::lock_guard<std::mutex> lock(FLock);
    return FConnCount;
  }
  // Waits (generously) until N requests have come.
  bool WaitRequests(size_t N, std::chrono::milliseconds Bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(FLock);
    return FCond.wait_for(lock, Bound, [&] { return FRequests.size() >= N; });
  }

private:
  void AcceptLoop() {
    for (;;) {
      const int fd = FListener.Accept();
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(FLock);
      if (FStopped) {
        ::close(fd);
        return;
      }
      FFds.push_back(fd);
      const int id = ++FConnCount;
      FConnThreads.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  void Serve(int Fd, int Id) {
    Conn c{Fd, Id};
    std::string acc;
    char buf[4096];
    for (;;) {
      size_t end = acc.find("\r\n\r\n");
      while (end == std::string::npos) {
        const ssize_t r = ::recv(Fd, buf, sizeof(buf), 0);
        if (r <= 0) return;
        acc.append(buf, static_cast<size_t>(r));
        end = acc.find("\r\n\r\n");
      }
      const std::string head = acc.substr(0, end + 4);
      acc.erase(0, end + 4);
      int index;
      {
        std::lock_guard<std::mutex> lock(FLock);
        FRequests.push_back({Id, head});
        index = static_cast<int>(FRequests.size());
      }
      FCond.notify_all();
      if (!FResponder(c, head, index)) {
        ::shutdown(Fd, SHUT_RDWR);
        return;
      }
    }
  }

  Listener FListener;
  Responder FResponder;
  std::thread FThread;
  std::atomic<bool> FStopped{false};
  std::mutex FLock;
  std::condition_variable FCond;
  std::vector<std::thread> FConnThreads;  // guarded by FLock
  std::vector<int> FFds;                  // guarded by FLock
  std::vector<Request> FRequests;         // guarded by FLock
  int FConnCount = 0;                     // guarded by FLock
};

// A reply with a body and its Content-Length.
inline std::string Reply(const std::string& StatusLine, const std::string& Headers, const std::string& Body) {
  return StatusLine + "\r\n" + Headers + "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

}  // namespace kelvora::test
