// Free loopback ports for components under test to bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/rtl/System.h"

namespace kelvora::test {

// A port free now on 127.0.0.1 for sockets of Type, for a component to bind
// itself. It is taken below the kernel's ephemeral range: a port handed out
// by a bind to port 0 can go to any outgoing connection, of this process or
// another, before the component binds it, and the floods of connections that
// tests make run through that range quickly. Each process starts at its own
// place, so that suites running side by side rarely try the same port.
inline Word FreeLoopbackPort(int Type = SOCK_STREAM) {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  const int first = low > 11024 ? low - 10000 : 0;
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 2654435761u};
  for (int i = 0; first > 0 && i < 10000; ++i) {
    const Word port = static_cast<Word>(first + next.fetch_add(7919) % static_cast<unsigned>(low - first));
    const int s = ::socket(AF_INET, Type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    if (free) return port;
  }
  // No room below the range: whatever the kernel hands out.
  const int s = ::socket(AF_INET, Type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  Word port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Starts a component that binds a loopback port of Type itself. The port is
// found free, then let go for the component to bind, and another program may
// take it in between: Start(Port) starts the component there and returns
// false when its bind failed (the port taken), and another port is tried.
// The port the component holds, 0 when every try failed.
template <class TStart>
Word StartOnFreePort(int Type, TStart&& Start) {
  for (int i = 0; i < 20; ++i) {
    const Word port = FreeLoopbackPort(Type);
    if (port != 0 && Start(port)) return port;
  }
  return 0;
}

}  // namespace kelvora::test
