#include "net/fmxZkoSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "net/fmxZkoNetEdge.h"
#include "net/loopback.h"

namespace kelvora {
namespace {

using test::LoopbackAddr;
using test::Pair;

// N connected pairs; the server end of each has one byte ready to read on
// the client end.
std::vector<std::unique_ptr<Pair>> ReadyPairs(int N) {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < N; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    EXPECT_TRUE(test::SendAll(pairs.back()->server, "x"));
  }
  return pairs;
}

TEST(KoxWSSelect, WatchesUpToSixtyFourSocketsAndRefusesMore) {
  for (int n : {64, 65}) {
    SCOPED_TRACE(n);
    auto pairs = ReadyPairs(n);
    TKoSocketHandleList list;
    for (auto& p : pairs) list.Add(p->client);
    const Integer r = KoxWSSelect(0, &list, nullptr, nullptr, 5000);
    if (n == 64) {
      EXPECT_EQ(r, 64);
      ASSERT_EQ(list.Count(), 64);
      for (int i = 0; i < 64; ++i) EXPECT_EQ(list[i], pairs[i]->client);  // list order kept
    } else {
      EXPECT_EQ(r, KO_SOCKET_ERROR);  // nothing watched: no wait without end
      EXPECT_EQ(list.Count(), 0);
    }
  }
}

TEST(KoxWSSelect, ListIsCutDownToReadySockets) {
  Pair quiet, ready;
  ASSERT_TRUE(test::SendAll(ready.server, "y"));
  TKoSocketHandleList list;
  list.Add(quiet.client);
  list.Add(ready.client);
  EXPECT_EQ(KoxWSSelect(0, &list, nullptr, nullptr, 5000), 1);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], ready.client);

  list.Clear();
  list.Add(quiet.client);
  EXPECT_EQ(KoxWSSelect(0, &list, nullptr, nullptr, 50), 0);  // time-out
  EXPECT_EQ(list.Count(), 0);
}

TEST(KoxWSSelect, MinusOneWaitsUntilASocketIsReady) {
  Pair p;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test::SendAll(p.server, "z");
  });
  TKoSocketHandleList list;
  list.Add(p.client);
  EXPECT_EQ(KoxWSSelect(0, &list, nullptr, nullptr, -1), 1);
  writer.join();
  EXPECT_EQ(list.Count(), 1);
}

TEST(KoxWSSelect, DescriptorsAbove1024AreWatched) {
  // The platform's fd_set stops at 1024; poll does not.
  Pair p;
  const int high = ::fcntl(p.client, F_DUPFD_CLOEXEC, 1500);
  if (high < 0) GTEST_SKIP() << "descriptor limit below 1500 on this machine";
  ASSERT_TRUE(test::SendAll(p.server, "q"));
  TKoSocketHandleList list;
  list.Add(high);
  EXPECT_EQ(KoxWSSelect(0, &list, nullptr, nullptr, 5000), 1);
  ::close(high);
}

TEST(KoxSelect, FailedNonBlockingConnectIsReportedAndReadBySoError) {
  int port;
  {
    test::Listener l;  // a port that nobody listens on once it is closed
    port = l.port;
  }
  TKoSocket s = KoxSocket(AF_INET, SOCK_STREAM, 0);
  Integer mode = 1;
  ASSERT_EQ(KoxSetNotBlockSocket(s, mode), 0);
  EXPECT_EQ(mode, 0);
  sockaddr_in a = LoopbackAddr(static_cast<uint16_t>(port));
  if (KoxConnect(s, a, sizeof(a)) != 0) {
    const Integer err = KoxSocketError();
    EXPECT_TRUE(err == WSAEWOULDBLOCK || err == WSAECONNREFUSED) << err;
    if (err == WSAEWOULDBLOCK) {
      TKoFdSet w, e;
      KoxFD_SET(s, w);
      KoxFD_SET(s, e);
      timeval tv{5, 0};
      EXPECT_GE(KoxSelect(0, nullptr, &w, &e, &tv), 1);
      int soError = 0;
      Integer len = sizeof(soError);
      ASSERT_EQ(KoxGetSockOpt(s, SOL_SOCKET, SO_ERROR, &soError, &len), 0);
      EXPECT_EQ(KoxErrnoToWinsock(soError), WSAECONNREFUSED);
    }
  }
  KoxCloseSocket(s);
}

TEST(KoxSocketError, MapsErrnoToWinsockNumbers) {
  Pair p;
  char buf[4];
  // Nothing to read on a non-blocking receive.
  EXPECT_EQ(KoxRecv(p.client, buf, sizeof(buf), MSG_DONTWAIT), KO_SOCKET_ERROR);
  EXPECT_EQ(KoxSocketError(), WSAEWOULDBLOCK);
  // A receive time-out set the Winsock way, in milliseconds.
  const uint32_t ms = 30;
  ASSERT_EQ(KoxSetSockOpt(p.client, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof(ms)), 0);
  timeval tv{};
  Integer len = sizeof(tv);
  ASSERT_EQ(KoxGetSockOpt(p.client, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 30, 10);  // the kernel rounds to its tick
  EXPECT_EQ(KoxRecv(p.client, buf, sizeof(buf), 0), KO_SOCKET_ERROR);
  EXPECT_EQ(KoxSocketError(), WSAEWOULDBLOCK);
  // A handle that is no socket.
  EXPECT_EQ(KoxRecv(-1, buf, sizeof(buf), 0), KO_SOCKET_ERROR);
  EXPECT_EQ(KoxSocketError(), WSAENOTSOCK);

  struct Case {
    int e;
    Integer wsa;
  };
  for (Case c :
       {Case{ETIMEDOUT, WSAETIMEDOUT}, Case{ECONNRESET, WSAECONNRESET}, Case{EINPROGRESS, WSAEWOULDBLOCK},
        Case{ECONNREFUSED, WSAECONNREFUSED}, Case{EISCONN, WSAEISCONN}, Case{ENOTCONN, WSAENOTCONN}})
    EXPECT_EQ(KoxErrnoToWinsock(c.e), c.wsa) << c.e;
}

TEST(KoxSend, ClosedOrResetPeerGivesAnErrorNotASignal) {
  // Run under the default SIGPIPE disposition: a signal would end the test
  // program.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    Pair p;
    if (reset) {
      linger lg{1, 0};
      ::setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    ::close(p.server);
    p.server = -1;
    const std::string block(4096, 'a');
    Integer last = 0;
    for (int i = 0; i < 200 && last >= 0; ++i) last = KoxSend(p.client, block.data(), 4096, 0);
    EXPECT_EQ(last, KO_SOCKET_ERROR);
    const Integer err = KoxSocketError();
    EXPECT_TRUE(err == WSAECONNRESET || err == WSAESHUTDOWN) << err;
  }
}

TEST(KoxSocket, BindSetsReuseAddressOnStreamSockets) {
  TKoSocket s = KoxSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, KO_INVALID_SOCKET);
  sockaddr_in a = LoopbackAddr(0);
  ASSERT_EQ(KoxBind(s, a, sizeof(a)), 0);
  ASSERT_EQ(KoxListen(s, 4), 0);
  int on = 0;
  Integer len = sizeof(on);
  ASSERT_EQ(KoxGetSockOpt(s, SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
  EXPECT_NE(on, 0);
  KoxCloseSocket(s);
}

// One port, one holder, for stream and datagram ports alike: a second open
// is refused with EADDRINUSE (a holder that asked for address reuse too
// included), while a stream port comes back at once over a connection of the
// closed listener left in TIME_WAIT.
TEST(KoxOpenListenSocket, APortHeldIsBusyForEveryProtocol) {
  for (TKoProtocol protocol : {kopTCP, kopHTTP, kopUDP}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    const bool udp = protocol == kopUDP;
    int error = -1;
    TKoSocket first = KoxOpenListenSocket(protocol, 0, error);
    ASSERT_NE(first, KO_INVALID_SOCKET);
    EXPECT_EQ(error, 0);
    const Word port = KoxLocalPort(first);
    ASSERT_NE(port, 0);
    EXPECT_EQ(KoxOpenListenSocket(protocol, port, error), KO_INVALID_SOCKET);
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_EQ(KoxListenFailedText(port, error), "listening on port " + std::to_string(port) +
                                                    " failed: Address already in use (error " +
                                                    std::to_string(EADDRINUSE) + ")");
    if (udp) {
      // Another program's datagram socket that asks for address reuse.
      TKoSocket other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      KoxCloseSocket(first);
      sockaddr_in a = LoopbackAddr(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(KoxOpenListenSocket(protocol, port, error), KO_INVALID_SOCKET);
      EXPECT_EQ(error, EADDRINUSE);
      KoxCloseSocket(other);
      continue;
    }
    {
      // The listener's side closes first, so its end waits in TIME_WAIT.
      TKoSocket c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = LoopbackAddr(port);
      ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      TKoSocket s = ::accept4(first, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(s, 0);
      KoxCloseSocket(s);
      char b;
      EXPECT_EQ(::recv(c, &b, 1, 0), 0);
      KoxCloseSocket(c);
    }
    KoxCloseSocket(first);
    TKoSocket again = KoxOpenListenSocket(protocol, port, error);
    EXPECT_NE(again, KO_INVALID_SOCKET) << KoxListenFailedText(port, error);
    KoxCloseSocket(again);
  }
  int error = 0;
  EXPECT_EQ(KoxOpenListenSocket(static_cast<TKoProtocol>(7), 0, error), KO_INVALID_SOCKET);
  EXPECT_EQ(error, EPROTONOSUPPORT);
}

// A burst of connects beyond what listeners used to be given (100) finishes
// its handshakes while nobody accepts, as far as the system's backlog goes;
// then the listener takes every one without waiting, and is told when none
// is left.
TEST(KoxOpenListenSocket, ABurstWaitsInTheBacklogAndIsTakenWithoutBlocking) {
  int somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  const int burst = std::min(300, somaxconn);
  int error = 0;
  TKoSocket l = KoxOpenListenSocket(kopTCP, 0, error);
  ASSERT_NE(l, KO_INVALID_SOCKET);
  const sockaddr_in to = LoopbackAddr(KoxLocalPort(l));
  std::vector<int> clients;
  for (int i = 0; i < burst; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
    clients.push_back(c);
  }
  // A connect beyond the backlog waits (its SYN is dropped) until someone
  // accepts, which nobody does here.
  std::vector<pollfd> fds;
  for (int c : clients) fds.push_back({c, POLLOUT, 0});
  int connected = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (connected < burst && std::chrono::steady_clock::now() < until) {
    connected = 0;
    ::poll(fds.data(), fds.size(), 100);
    for (const pollfd& f : fds) connected += (f.revents & POLLOUT) ? 1 : 0;
  }
  EXPECT_EQ(connected, burst) << "connects finished with nobody accepting";
  int taken = 0;
  for (;;) {
    TKoSocket s = KoxAccept(l, nullptr, nullptr);
    if (s == KO_INVALID_SOCKET) break;
    ++taken;
    KoxCloseSocket(s);
  }
  EXPECT_EQ(taken, connected);
  EXPECT_EQ(KoxSocketError(), WSAEWOULDBLOCK);
  for (int c : clients) ::close(c);
  KoxCloseSocket(l);
}

TEST(KoxSocket, AcceptAndDatagramsRoundTrip) {
  TKoSocket l = KoxSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddr(0);
  ASSERT_EQ(KoxBind(l, a, sizeof(a)), 0);
  ASSERT_EQ(KoxListen(l, 4), 0);
  socklen_t alen = sizeof(a);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen);
  TKoSocket c = KoxSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(KoxConnect(c, a, sizeof(a)), 0);
  sockaddr_in from{};
  Integer fromLen = sizeof(from);
  TKoSocket s = KoxAccept(l, &from, &fromLen);
  ASSERT_NE(s, KO_INVALID_SOCKET);
  EXPECT_EQ(fromLen, static_cast<Integer>(sizeof(sockaddr_in)));
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(KoxSend(c, "hello", 5, 0), 5);
  char buf[8] = {};
  EXPECT_EQ(KoxRecv(s, buf, 8, 0), 5);
  EXPECT_STREQ(buf, "hello");
  KoxRemoveSocket(c);
  KoxRemoveSocket(s);
  KoxCloseSocket(l);

  TKoSocket u1 = KoxSocket(AF_INET, SOCK_DGRAM, 0), u2 = KoxSocket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua = LoopbackAddr(0);
  ASSERT_EQ(KoxBind(u1, ua, sizeof(ua)), 0);
  alen = sizeof(ua);
  ::getsockname(u1, reinterpret_cast<sockaddr*>(&ua), &alen);
  EXPECT_EQ(KoxSendTo(u2, "dgram", 5, 0, ua, sizeof(ua)), 5);
  fromLen = sizeof(from);
  EXPECT_EQ(KoxRecvFrom(u1, buf, 8, 0, from, fromLen), 5);
  EXPECT_EQ(std::string(buf, 5), "dgram");
  EXPECT_LE(KoxGetSendBufferSize(u1, 0), 65507u);
  EXPECT_GT(KoxGetSendBufferSize(u1, 0), 0u);
  KoxCloseSocket(u1);
  KoxCloseSocket(u2);
}

TEST(KoxGetSendBufferSize, InvalidSocketGivesTheDefault) {
  EXPECT_EQ(KoxGetSendBufferSize(-1, 66560), 65507u);  // never above one datagram
  EXPECT_EQ(KoxGetSendBufferSize(-1, 1000), 1000u);
  EXPECT_EQ(KoxGetSendBufferSize(-1, 0), 8192u);
}

TEST(KoxRemoveSocket, ClosingTwiceIsHarmless) {
  TKoSocket a = KoxSocket(AF_INET, SOCK_STREAM, 0), b = KoxSocket(AF_INET, SOCK_STREAM, 0);
  KoxRemoveSocket(a);
  EXPECT_EQ(a, KO_INVALID_SOCKET);
  KoxRemoveSocket(a);
  KoxCloseSocket(b);
  EXPECT_EQ(b, KO_INVALID_SOCKET);
  KoxCloseSocket(b);
  EXPECT_EQ(b, KO_INVALID_SOCKET);
  TKoSocket c = 42;
  EXPECT_EQ(KoxExchangeSocket(c), 42);
  EXPECT_EQ(c, KO_INVALID_SOCKET);
}

TEST(SocketThreads, ShutdownWakesABlockedReceiveOnAnotherThread) {
  Pair p;
  std::atomic<int> result{-2};
  std::thread reader([&] {
    char buf[4];
    result = KoxRecv(p.client, buf, sizeof(buf), 0);
  });
  // Whether the reader is already blocked or not, the shut-down makes its
  // receive return 0 rather than wait.
  KoxShutdownSocket(p.client);
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(KoxRestoreSocket, SwitchesBackToBlocking) {
  Pair p;
  Integer mode = 7;
  ASSERT_EQ(KoxSetNotBlockSocket(p.client, mode), 0);
  EXPECT_NE(::fcntl(p.client, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(KoxRestoreSocket(p.client, mode), 0);
  EXPECT_EQ(::fcntl(p.client, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(KoxSetNotBlockSocket(-1, mode), KO_SOCKET_ERROR);
}

}  // namespace
}  // namespace kelvora
