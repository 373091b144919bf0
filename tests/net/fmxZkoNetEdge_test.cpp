#include "net/fmxZkoNetEdge.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "net/loopback.h"

namespace kelvora {
namespace {

using test::LoopbackAddr;

TEST(KoxProxyReply, OneParserTwoAcceptanceRules) {
  struct Case {
    const char* Head;
    Integer Code;
    bool AnySuccess, OnlyOK;
  };
  for (const Case& c : {
           Case{"HTTP/1.0 200 Connection established\r\n\r\n", 200, true, true},
           Case{"HTTP/1.1 204\r\n\r\n", 204, true, false},
           Case{"HTTP/1.1 407 Proxy Authentication Required\r\n", 407, false, false},
           Case{"HTTP/1.1 301 Moved\r\n\r\n", 301, false, false},
           Case{"HTTP/2 200 OK\r\n", -1, false, false},
           Case{"HTTP/1.1 20x OK\r\n", -1, false, false},
           Case{"HTTP/1.1 2000 OK\r\n", -1, false, false},
           Case{"SSH-2.0-OpenSSH\r\n", -1, false, false},
           Case{"", -1, false, false},
       }) {
    SCOPED_TRACE(c.Head);
    EXPECT_EQ(KoxParseProxyReplyStatus(c.Head), c.Code);
    EXPECT_EQ(KoxProxyReplyOpens(c.Head, TKoProxyAccept::AnySuccess), c.AnySuccess);
    EXPECT_EQ(KoxProxyReplyOpens(c.Head, TKoProxyAccept::OnlyOK), c.OnlyOK);
  }
}

TEST(KoxLookupIPv4, DottedAndUnresolvable) {
  in_addr a{};
  ASSERT_TRUE(KoxLookupIPv4("127.0.0.1", a));
  EXPECT_EQ(a.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_FALSE(KoxLookupIPv4("no-such-host.invalid", a));
  // 0.0.0.0 would reach the local host: it is no address.
  EXPECT_FALSE(KoxLookupIPv4("0.0.0.0", a));
}

TEST(KoxConnectWithDeadline, ConnectsAndReportsARefusal) {
  test::Listener l;
  TKoOwnedSocket s;
  s.Reset(KoxSocket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(KoxConnectWithDeadline(s.Get(), LoopbackAddr(l.port), 5000, TKoStopTest()));

  // A port nobody listens on: the refusal shows as writable, SO_ERROR says no.
  uint16_t closed;
  {
    test::Listener gone;
    closed = gone.port;
  }
  s.Reset(KoxSocket(AF_INET, SOCK_STREAM, 0));
  int error = 0;
  EXPECT_FALSE(KoxConnectWithDeadline(s.Get(), LoopbackAddr(closed), 5000, TKoStopTest(), &error));
  EXPECT_EQ(error, ECONNREFUSED);
}

bool IsOpen(int Fd) { return ::fcntl(Fd, F_GETFD) != -1; }

// A socket handed from holder to holder stays open while any holds it and is
// closed by the last, once: the holders it left close nothing, so a new
// descriptor of the same number is never closed by one of them.
TEST(TKoSocketHandle, TheLastHolderClosesTheSocketOnce) {
  const TKoSocket fd = KoxSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(fd, KO_INVALID_SOCKET);
  auto first = std::make_unique<TKoSocketHandle>(fd);
  TKoSocketHandle second(std::move(*first));
  EXPECT_FALSE(first->Valid());
  first.reset();
  EXPECT_TRUE(IsOpen(fd));
  TKoSocketHandle third;
  third = std::move(second);
  EXPECT_EQ(third.Get(), fd);
  EXPECT_FALSE(second.Valid());
  {
    TKoSocketHandle last(std::move(third));
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
  // The same number, made anew, is left alone by the holders gone before.
  const TKoSocket again = KoxSocket(AF_INET, SOCK_STREAM, 0);
  second.Reset();
  third.Reset();
  EXPECT_TRUE(IsOpen(again));
  TKoSocketHandle owner(again);
  // Taken back unclosed, or replaced: the old one is closed, the new one held.
  const TKoSocket other = KoxSocket(AF_INET, SOCK_STREAM, 0);
  owner.Reset(other);
  EXPECT_FALSE(IsOpen(again));
  const TKoSocket taken = owner.Release();
  EXPECT_EQ(taken, other);
  EXPECT_FALSE(owner.Valid());
  EXPECT_TRUE(IsOpen(other));
  ::close(taken);
}

// A proxy on loopback that answers CONNECT with Reply; the request it got is
// kept.
struct TProxy {
  test::Listener L;
  std::string Request;
  std::thread T;
  explicit TProxy(std::string Reply)
      : T([this, Reply] {
          const int c = L.Accept();
          if (c < 0) return;
          std::string got;
          char ch;
          while (got.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) got.push_back(ch);
          Request = got;
          (void)test::SendAll(c, Reply);
          ::close(c);
        }) {}
  ~TProxy() {
    if (T.joinable()) T.join();
  }
};

TEST(KoxProxyConnect, TunnelStandsOnlyOnAnAcceptedStatusAndTakesNothingBehindTheHead) {
  struct Case {
    const char* Reply;
    TKoProxyAccept Accept;
    bool Opens;
  };
  for (const Case& c : {
           Case{"HTTP/1.0 200 Connection established\r\n\r\nTUNNEL", TKoProxyAccept::OnlyOK, true},
           Case{"HTTP/1.1 204 No Content\r\n\r\nTUNNEL", TKoProxyAccept::AnySuccess, true},
           Case{"HTTP/1.1 204 No Content\r\n\r\nTUNNEL", TKoProxyAccept::OnlyOK, false},
           Case{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", TKoProxyAccept::AnySuccess, false},
       }) {
    SCOPED_TRACE(c.Reply);
    TProxy proxy(c.Reply);
    TKoOwnedSocket s;
    s.Reset(KoxSocket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(KoxConnectWithDeadline(s.Get(), LoopbackAddr(proxy.L.port), 5000, TKoStopTest()));
    EXPECT_EQ(KoxProxyConnect(s.Get(), "camera.local", 8080, 5000, TKoStopTest(), c.Accept), c.Opens);
    proxy.T.join();
    EXPECT_EQ(proxy.Request.rfind("CONNECT camera.local:8080 HTTP/1.", 0), 0u) << proxy.Request;
    if (c.Opens) {
      EXPECT_EQ(test::RecvN(s.Get(), 6), "TUNNEL");
    }
  }
}

TEST(KoxReadReplyHeadThreads, AStopEndsTheWait) {
  test::Pair p;  // the peer never answers
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  bool ok = true;
  std::thread reader([&] {
    std::string head;
    ok = KoxReadReplyHead(
        p.client, 60000, [&] { return stop.load(); }, head);
    done = true;
  });
  stop = true;
  reader.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(ok);
}

TEST(TKoOwnedSocketThreads, ShutdownFromAnotherThreadWakesABlockedRead) {
  test::Pair p;
  TKoOwnedSocket s;
  s.Reset(::dup(p.client));
  Integer got = 1;
  std::thread reader([&] {
    char c;
    got = KoxRecv(s.Get(), &c, 1, 0);
  });
  s.Shutdown();
  reader.join();
  EXPECT_EQ(got, 0);                      // woken, as by a peer that closed
  EXPECT_NE(s.Get(), KO_INVALID_SOCKET);  // only the owner closes
  s.Reset();
  EXPECT_EQ(s.Get(), KO_INVALID_SOCKET);
}

}  // namespace
}  // namespace kelvora
