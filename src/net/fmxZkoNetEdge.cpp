/*
 * Carries out the network steps of a streaming connection: find the peer's address, connect before
 * a deadline, ask a proxy for a tunnel and read its reply, then move datagrams or gathered
 * buffers. The waits share one pattern: ask KoxStopping, work out the time left, and poll for at
 * most one slice together with the thread's wake descriptor. KoxProxyConnect needs a socket
 * already connected to the proxy and chains the head reader and the status parser. No state is
 * kept between calls, and the sockets passed in stay open, also on failure.
 */
#include "net/fmxZkoNetEdge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/fmxZkoType_Packets.h"
#include "net/fmxZkoURL.h"
#include "rtl/Thread.h"

namespace kelvora {

namespace {

// Longest single wait between two looks at the caller's stop test.
constexpr Int64 kSliceMs = 1000;

// Whether Addr names a peer: never the unspecified address, which would
// reach the local host.
bool Routable(const sockaddr_storage& Addr, socklen_t Len) {
  if (Addr.ss_family == AF_INET && Len >= socklen_t(sizeof(sockaddr_in)))
    return reinterpret_cast<const sockaddr_in&>(Addr).sin_addr.s_addr != 0;
  if (Addr.ss_family == AF_INET6 && Len >= socklen_t(sizeof(sockaddr_in6)))
    return !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(Addr).sin6_addr);
  return false;
}

}  // namespace

// An empty Stop is tested before it is called, since calling an empty std::function throws.
bool KoxStopping(const TKoStopTest& Stop) { return (Stop && Stop()) || KoxApplicationTerminating(); }

bool KoxLookupIPv4(const std::string& Host, in_addr& Addr) {
  const uint32_t a = LookupName(Host);
  // LookupName's 0 stands for no address; Addr is then left as it was.
  if (a == 0) return false;
  Addr.s_addr = a;
  return true;
}

bool KoxLookupPeer(const std::string& Host, Word Port, sockaddr_storage& Addr, socklen_t& Len) {
  Addr = sockaddr_storage{};
  const std::string bare = UnbracketHost(Host);
  sockaddr_in6 six{};
  // The literal is tried first, without brackets; inet_pton gives 1 only for valid IPv6 text, so
  // names and dotted addresses fall through to the IPv4 look-up.
  if (::inet_pton(AF_INET6, bare.c_str(), &six.sin6_addr) == 1) {
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(Port);
    std::memcpy(&Addr, &six, sizeof six);
    Len = sizeof six;
    return !IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr);  // "::" would reach the local host
  }
  sockaddr_in four{};
  if (!KoxLookupIPv4(Host, four.sin_addr)) return false;
  four.sin_family = AF_INET;
  four.sin_port = htons(Port);
  std::memcpy(&Addr, &four, sizeof four);
  Len = sizeof four;
  return true;
}

bool KoxConnectWithDeadline(TKoSocket Socket, const sockaddr_storage& Addr, socklen_t Len, Integer TimeOutMs,
                            const TKoStopTest& Stop, int* Error) {
  int cause = EINVAL;
  bool ok = false;
  Integer mode = 0;
  if (Socket == KO_INVALID_SOCKET || !Routable(Addr, Len)) {
    cause = EINVAL;
  } else if (KoxSetNotBlockSocket(Socket, mode) != 0) {
    cause = errno;
  } else {
    if (KoxConnect(Socket, Addr, Integer(Len)) == 0 || errno == EISCONN) {
      // An interrupted connect carries on in the background, so EINTR is waited out like
      // EINPROGRESS instead of calling connect again.
      ok = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
      const Int64 deadline = KoxGetTickCount() + (TimeOutMs > 0 ? TimeOutMs : KO_CONNECT_DEFAULT_MS);
      // Preset for the loop's exit when no time is left; the other exits replace it or succeed.
      cause = ETIMEDOUT;
      for (;;) {
        if (KoxStopping(Stop)) {
          cause = ECANCELED;
          break;
        }
        const Int64 left = deadline - KoxGetTickCount();
        if (left <= 0) break;
        pollfd p{Socket, POLLOUT, 0};
        // Slices keep the stop test responsive: a time-out of 2500 ms is waited as about 1000,
        // 1000 and 500 ms.
        const int n = KoxPollWithWake(&p, 1, static_cast<int>(std::min(left, kSliceMs)));
        if (n == KoxPollWoken || n < 0) {
          cause = n < 0 ? errno : ECANCELED;
          break;
        }
        if (n > 0) {
          // A failed connect also shows as writable: its error decides.
          int err = 0;
          Integer len = sizeof err;
          ok = KoxGetSockOpt(Socket, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
          // When err is 0 here, reading the option itself failed, and errno holds the reason.
          if (!ok) cause = err != 0 ? err : errno;
          break;
        }
      }
    } else {
      cause = errno;
    }
    // Runs after success and failure alike. A failed restore turns a good connect into a failure,
    // but it does not replace the cause of an earlier one.
    if (KoxRestoreSocket(Socket, 0) != 0 && ok) {
      ok = false;
      cause = errno;
    }
  }
  if (!ok && Error) *Error = cause;
  return ok;
}

bool KoxConnectWithDeadline(TKoSocket Socket, const sockaddr_in& Addr, Integer TimeOutMs,
                            const TKoStopTest& Stop, int* Error) {
  sockaddr_storage any{};
  std::memcpy(&any, &Addr, sizeof Addr);
  return KoxConnectWithDeadline(Socket, any, sizeof Addr, TimeOutMs, Stop, Error);
}

// The deadline is checked before the poll, so one already past gives 0 even when data is waiting.
int KoxWaitReadable(TKoSocket Socket, Int64 Deadline, const TKoStopTest& Stop) {
  for (;;) {
    if (KoxStopping(Stop)) return 0;
    const Int64 left = Deadline - KoxGetTickCount();
    if (left <= 0) return 0;
    pollfd p{Socket, POLLIN, 0};
    const int r = KoxPollWithWake(&p, 1, static_cast<int>(std::min(left, kSliceMs)));
    if (r == KoxPollWoken) return 0;
    if (r > 0) return 1;
    if (r < 0) return -1;
  }
}

bool KoxReadReplyHead(TKoSocket Socket, Integer TimeOutMs, const TKoStopTest& Stop, std::string& Head) {
  Head.clear();
  // One deadline covers the whole head, so a peer sending a byte now and then cannot stretch the
  // wait.
  const Int64 deadline = KoxGetTickCount() + (TimeOutMs > 0 ? TimeOutMs : 10000);
  while (Head.size() < KO_PROXY_REPLY_MAX) {
    if (KoxWaitReadable(Socket, deadline, Stop) <= 0) return false;
    char c;
    if (KoxRecv(Socket, &c, 1, 0) <= 0) return false;
    Head.push_back(c);
    if (Head.size() >= 4 && Head.compare(Head.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

Integer KoxParseProxyReplyStatus(const std::string& Head) {
  const size_t eol = Head.find("\r\n");
  const std::string line = Head.substr(0, eol);
  // 12 is the length of "HTTP/1.1 200", the shortest line accepted, which also keeps the index 8
  // below in range.
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0) return -1;
  size_t i = 8;
  if (line[i] != ' ') return -1;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i + 3 > line.size()) return -1;
  Integer code = 0;
  for (size_t k = i; k < i + 3; ++k) {
    if (line[k] < '0' || line[k] > '9') return -1;
    code = code * 10 + (line[k] - '0');
  }
  // The code must end after three digits: "HTTP/1.1 407 Denied" gives 407, "HTTP/1.1 2000" gives
  // -1, and a line without a phrase passes.
  if (i + 3 < line.size() && line[i + 3] != ' ') return -1;
  return code;
}

// An unreadable status line comes as -1 and fails under both modes; 204 opens the tunnel only
// under AnySuccess.
bool KoxProxyReplyOpens(const std::string& Head, TKoProxyAccept Accept) {
  const Integer status = KoxParseProxyReplyStatus(Head);
  return Accept == TKoProxyAccept::OnlyOK ? status == 200 : status >= 200 && status <= 299;
}

bool KoxProxyConnect(TKoSocket Socket, const std::string& Host, Word Port, Integer TimeOutMs,
                     const TKoStopTest& Stop, TKoProxyAccept Accept) {
  const std::string request = CreateProxyConnectRequest(Host, Port);
  size_t done = 0;
  // A send may take only part of the request, so the loop goes on from the first byte not yet
  // taken.
  while (done < request.size()) {
    if (KoxStopping(Stop)) return false;
    const Integer r = KoxSend(Socket, request.data() + done, static_cast<Integer>(request.size() - done), 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  std::string head;
  return KoxReadReplyHead(Socket, TimeOutMs, Stop, head) && KoxProxyReplyOpens(head, Accept);
}

TKoSocket KoxDuplicateSocket(TKoSocket ASocket) {
  if (ASocket == KO_INVALID_SOCKET) return KO_INVALID_SOCKET;
  // Both descriptors refer to the same connection: closing one leaves the other usable, but a
  // shutdown through either affects both.
  const int d = ::fcntl(ASocket, F_DUPFD_CLOEXEC, 0);
  return d < 0 ? KO_INVALID_SOCKET : d;
}

Word KoxLocalPort(TKoSocket Socket) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Only an IPv4 socket gives its port here; any other family yields 0.
  if (::getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

Integer KoxRecvDatagramsNow(TKoSocket Socket, mmsghdr* Msgs, Integer Count) {
  // A negative Count is raised to 0, since the cast to unsigned would make it a huge number of
  // messages.
  const int got = ::recvmmsg(Socket, Msgs, static_cast<unsigned>(std::max<Integer>(Count, 0)), MSG_DONTWAIT,
                             nullptr);
  if (got >= 0) return got;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

Integer KoxEnlargeReceiveBuffer(TKoSocket Socket, Integer Bytes) {
  if (::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Bytes, sizeof Bytes) != 0) return -1;
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return -1;
  // Linux doubles the size it is asked for to cover its own bookkeeping and reports the doubled
  // value, so the result can exceed Bytes.
  return granted;
}

namespace {
Int64 SendGathered(TKoSocket Socket, const iovec* Parts, size_t Count, int Flags) {
  msghdr m{};
  // msghdr has no const form of this field; sendmsg only reads the array.
  m.msg_iov = const_cast<iovec*>(Parts);
  m.msg_iovlen = Count;
  return ::sendmsg(Socket, &m, MSG_NOSIGNAL | Flags);
}
}  // namespace

// The count returned may be less than the parts hold together; the caller has to send the
// remainder itself.
Int64 KoxSendGathered(TKoSocket Socket, const iovec* Parts, size_t Count) {
  return SendGathered(Socket, Parts, Count, 0);
}

Int64 KoxSendGatheredNow(TKoSocket Socket, const iovec* Parts, size_t Count) {
  return SendGathered(Socket, Parts, Count, MSG_DONTWAIT);
}

}  // namespace kelvora
