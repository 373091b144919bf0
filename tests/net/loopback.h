// Test helper: connected TCP pairs on 127.0.0.1, and connections from other
// loopback addresses, made with plain POSIX calls so the code under test is
// checked against an independent peer.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kelvora::test {

inline sockaddr_in LoopbackAddr(uint16_t Port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True when a TCP socket of this process listens on Port (on any address,
// IPv4 or IPv6). Another program's listener on the port does not count: a
// check that a component closed its listening socket holds on a busy
// machine, where anyone may take the port once it is free.
inline bool ThisProcessListensOn(uint16_t Port) {
  // The system's tables name each listening socket's inode, this process's
  // descriptors the inodes of its sockets.
  std::set<std::string> mine;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char link[64];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
      if (n > 0) mine.insert(std::string(link, size_t(n)));
    }
    ::closedir(d);
  }
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", unsigned(Port));
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(name);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      if (state != "0A" || local.size() < 5 || local.compare(local.size() - 5, 5, port) != 0) continue;
      if (mine.count("socket:[" + inode + "]")) return true;
    }
  }
  return false;
}

// The loopback address 127.0.0.0 | Host (127.0.0.Host for a Host below 256).
// Linux lets a client bind any address of 127.0.0.0/8, so a test gives each
// peer an address of its own.
inline sockaddr_in LoopbackHostAddr(uint32_t Host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000000u | Host);
  return a;
}

// A TCP connection to Port on 127.0.0.1 from LoopbackHostAddr(Host); -1 when
// it could not be bound or connected. With Wait false the socket is
// non-blocking and the connect only started (its outcome shows as POLLOUT).
inline int ConnectFromHost(uint32_t Host, uint16_t Port, bool Wait = true) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (Wait ? 0 : SOCK_NONBLOCK), 0);
  if (s < 0) return -1;
  const sockaddr_in me = LoopbackHostAddr(Host);
  const sockaddr_in to = LoopbackAddr(Port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0 ||
      (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       (Wait || errno != EINPROGRESS))) {
    ::close(s);
    return -1;
  }
  return s;
}

// True once the peer has closed S (or reset it); never waits.
inline bool PeerClosed(int S) {
  char c;
  const ssize_t r = ::recv(S, &c, 1, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A listening socket on an ephemeral loopback port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a = LoopbackAddr(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 128);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A port that refuses connections: bound, never listening, so no other
// test can take it meanwhile.
class ClosedPort {
public:
  ClosedPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddr(0);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(FFd); }
  uint16_t Port() const { return FPort; }

private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// Both ends of one loopback TCP connection.
struct Pair {
  int client = -1;
  int server = -1;
  Pair() {
    Listener l;
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddr(l.port);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    server = l.Accept();
    int on = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

inline bool SendAll(int Fd, const std::string& Bytes) {
  size_t off = 0;
  while (off < Bytes.size()) {
    ssize_t r = ::send(Fd, Bytes.data() + off, Bytes.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

// Reads exactly N bytes (blocking); fewer when the peer closes.
inline std::string RecvN(int Fd, size_t N) {
  std::string out(N, '\0');
  size_t got = 0;
  while (got < N) {
    ssize_t r = ::recv(Fd, out.data() + got, N - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace kelvora::test
