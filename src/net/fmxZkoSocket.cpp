/*
 * Runs socket calls on POSIX and hands their results back in Winsock's form. The wrappers for
 * connecting, sending, receiving and the like keep the errno of a failure in a thread-local
 * variable, which KoxSocketError turns into a Winsock number, so a caller must ask on the same
 * thread and before its next failing call. Selection passes from handle lists through fixed-size
 * sets into one poll array, and the answers travel back the same way. The closing routines clear
 * the caller's handle variable before the descriptor is released, while KoxShutdownSocket leaves
 * both variable and descriptor to the owner.
 */
#include "net/fmxZkoSocket.h"
#include "net/fmxZkoNetEdge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "net/fmxZkoNetEdge.h"

namespace kelvora {

namespace {

// Like WSAGetLastError: the last failure of a socket call on this thread,
// kept apart from errno so that other calls in between do not lose it.
thread_local int tLastErrno = 0;

// Must directly follow the failed call, since a later library call may overwrite errno. The -1 it
// returns equals KO_INVALID_SOCKET too, so KoxAccept can return it as a handle.
int Fail() {
  tLastErrno = errno;
  return KO_SOCKET_ERROR;
}

template <class R>
R Check(R Result) {
  // Success leaves the stored number alone, so KoxSocketError means something only after a call
  // that reported failure.
  if (Result < 0) tLastErrno = errno;
  return Result;
}

// For arguments refused before a system call is made, when errno holds nothing about them.
void SetLastErrno(int E) { tLastErrno = E; }

// One poll with EINTR restarted on the remaining time; TimeoutMs -1 waits
// without limit.
int PollRestarting(pollfd* Fds, nfds_t Count, int64_t TimeoutMs) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int wait = -1;
    if (TimeoutMs >= 0) {
      const int64_t spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      // A signal after 300 ms of a 1000 ms wait leaves 700 for the next poll. Once the time is
      // used up the clamp gives 0, a last look without waiting; a negative value would make poll
      // wait without limit.
      wait = static_cast<int>(std::clamp<int64_t>(TimeoutMs - spent, 0, INT_MAX));
    }
    const int r = ::poll(Fds, Count, wait);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

void KoxFD_ZERO(TKoFdSet& Set) { Set = TKoFdSet{}; }

void KoxFD_SET(TKoSocket Socket, TKoFdSet& Set) {
  // A full set drops the socket silently; a caller that must know can ask KoxFD_ISSET afterwards.
  if (KoxFD_ISSET(Socket, Set) || Set.fd_count >= KO_FD_SETSIZE) return;
  Set.fd_array[Set.fd_count++] = Socket;
}

Integer KoxFD_ISSET(TKoSocket Socket, const TKoFdSet& Set) {
  // The fields are open to callers, so the count is capped before it is used as a bound on the 64
  // slots.
  const uint32_t n = std::min<uint32_t>(Set.fd_count, KO_FD_SETSIZE);
  for (uint32_t i = 0; i < n; ++i)
    if (Set.fd_array[i] == Socket) return 1;
  return 0;
}

Integer KoxErrnoToWinsock(int E) {
  switch (E) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAENOTSOCK;  // a closed or never-opened handle
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EACCES:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two numbers differ; where they are equal, a second case label with
    // the same value would not compile.
    case EAGAIN:
#endif
    case EWOULDBLOCK:
      return WSAEWOULDBLOCK;
    // Winsock reports a pending non-blocking connect as WSAEWOULDBLOCK.
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    // EPIPE comes from sending on a connection that can no longer be written, so it shares the
    // number of ESHUTDOWN.
    case EPIPE:
      return WSAESHUTDOWN;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return E;
  }
}

Integer KoxSocketError() { return KoxErrnoToWinsock(tLastErrno); }

TKoSocket KoxSocket(Integer Family, Integer Type, Integer Protocol) {
  // Setting close-on-exec in the call itself leaves no moment in which another thread could start
  // a program that inherits the socket.
  return Check(::socket(Family, Type | SOCK_CLOEXEC, Protocol));
}

// EINTR is not retried here, unlike in the send and receive wrappers: an interrupted connect goes
// on in the background, and a second call would report EALREADY. On a non-blocking socket the
// usual first result is -1 with WSAEWOULDBLOCK.
Integer KoxConnect(TKoSocket Socket, const sockaddr_in& Addr, Integer AddrLen) {
  if (AddrLen < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  return Check(::connect(Socket, reinterpret_cast<const sockaddr*>(&Addr), static_cast<socklen_t>(AddrLen)));
}

Integer KoxConnect(TKoSocket Socket, const sockaddr_storage& Addr, Integer AddrLen) {
  // A negative length would turn into a huge unsigned one, and one above the structure's size
  // would let the kernel read past it.
  if (AddrLen < 0 || AddrLen > Integer(sizeof Addr)) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  return Check(::connect(Socket, reinterpret_cast<const sockaddr*>(&Addr), static_cast<socklen_t>(AddrLen)));
}

Integer KoxBind(TKoSocket Socket, const sockaddr_in& Addr, Integer AddrLen) {
  if (AddrLen < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  int type = 0;
  socklen_t len = sizeof(type);
  // If the type cannot be read, for instance on a bad handle, the bind below still runs and
  // reports the error.
  if (::getsockopt(Socket, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
    const int on = 1;
    (void)::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  return Check(::bind(Socket, reinterpret_cast<const sockaddr*>(&Addr), static_cast<socklen_t>(AddrLen)));
}

Integer KoxListen(TKoSocket Socket, Integer Backlog) { return Check(::listen(Socket, Backlog)); }

// Error is an errno value, not a Winsock number, because strerror explains it. On Linux, port 80
// with error 98 gives "listening on port 80 failed: Address already in use (error 98)".
std::string KoxListenFailedText(Word Port, int Error) {
  return "listening on port " + std::to_string(Port) + " failed: " + std::strerror(Error) + " (error " +
         std::to_string(Error) + ")";
}

TKoSocket KoxOpenListenSocket(TKoProtocol Protocol, Word Port, int& Error) {
  Error = 0;
  if (Protocol != kopTCP && Protocol != kopHTTP && Protocol != kopUDP) {
    Error = EPROTONOSUPPORT;
    return KO_INVALID_SOCKET;
  }
  const bool udp = Protocol == kopUDP;
  // SOCK_NONBLOCK belongs to the stream branch alone, so a datagram socket blocks in its receive
  // calls.
  const TKoSocket s = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM | SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
  if (s < 0) {
    Error = errno;
    SetLastErrno(Error);
    return KO_INVALID_SOCKET;
  }
  const int on = 1, off = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(Port);
  // The chain stops at the first step that fails, so errno still belongs to that step when it is
  // read below.
  const bool ok =
      (udp ? ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &off, sizeof off) == 0
           : ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
      ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && (udp || ::listen(s, SOMAXCONN) == 0);
  if (!ok) {
    // Saved before the close, which may change errno.
    Error = errno;
    SetLastErrno(Error);
    ::close(s);
    return KO_INVALID_SOCKET;
  }
  // A larger kernel buffer holds a burst instead of losing it; without it
  // datagrams still flow.
  if (udp) (void)KoxEnlargeReceiveBuffer(s, KO_DATAGRAM_RECEIVE_BUFFER);
  return s;
}

// With no connection pending on a non-blocking listener this fails with WSAEWOULDBLOCK, the sign
// that the queue is drained. On Linux the accepted socket does not inherit the listener's
// non-blocking mode, so it starts out blocking.
TKoSocket KoxAccept(TKoSocket Socket, sockaddr_in* Addr, Integer* AddrLen) {
  socklen_t len = AddrLen && *AddrLen > 0 ? static_cast<socklen_t>(*AddrLen) : 0;
  int r;
  do {
    r = ::accept4(Socket, Addr && AddrLen ? reinterpret_cast<sockaddr*>(Addr) : nullptr,
                  Addr && AddrLen ? &len : nullptr, SOCK_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail();
  // The kernel reports the address's full size, which can exceed the length passed in when the
  // address was cut to fit.
  if (Addr && AddrLen) *AddrLen = static_cast<Integer>(len);
  return r;
}

bool KoxReadable(TKoSocket Socket) {
  pollfd p{Socket, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // Error and hang-up events are reported by poll without being asked for, so they count as well.
  // A failed poll gives false.
  return r > 0;
}

Integer KoxSelect(Integer /*Nfds*/, TKoFdSet* ReadSet, TKoFdSet* WriteSet, TKoFdSet* ErrorSet,
                  const timeval* TimeOut) {
  // One poll entry per distinct socket, with the kinds of readiness asked for.
  struct TEntry {
    TKoSocket Socket;
    bool Read, Write, Error;
  };
  // Sockets are merged across the sets: socket 5 in both the read and the write set becomes one
  // entry polled for POLLIN and POLLOUT, yet adds 2 to the result when both are ready.
  std::vector<TEntry> entries;
  auto add = [&](TKoFdSet* Set, int Kind) {
    if (!Set) return;
    const uint32_t n = std::min<uint32_t>(Set->fd_count, KO_FD_SETSIZE);
    for (uint32_t i = 0; i < n; ++i) {
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const TEntry& E) { return E.Socket == Set->fd_array[i]; });
      if (it == entries.end())
        it = entries.insert(entries.end(), TEntry{Set->fd_array[i], false, false, false});
      (Kind == 0 ? it->Read : Kind == 1 ? it->Write : it->Error) = true;
    }
  };
  add(ReadSet, 0);
  add(WriteSet, 1);
  add(ErrorSet, 2);
  if (entries.empty()) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;

  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = entries[i].Socket;
    fds[i].events = static_cast<short>((entries[i].Read ? POLLIN : 0) | (entries[i].Write ? POLLOUT : 0) |
                                       (entries[i].Error ? POLLPRI : 0));
  }
  int64_t timeoutMs = -1;
  if (TimeOut) {
    if (TimeOut->tv_sec < 0 || TimeOut->tv_usec < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
    // Microseconds are rounded up, so 1500 become 2 ms and a short wait of 1 µs does not shrink to
    // 0, which would make a calling loop spin. An exact 0 stays 0 and only polls.
    timeoutMs = static_cast<int64_t>(TimeOut->tv_sec) * 1000 + (TimeOut->tv_usec + 999) / 1000;
  }
  if (PollRestarting(fds.data(), fds.size(), timeoutMs) < 0) return Fail();
  // poll marks a closed descriptor in its entry instead of failing, whereas select fails as a
  // whole. This check restores that, and it runs before the sets are changed, so they are intact
  // after an error.
  for (const pollfd& p : fds)
    if (p.revents & POLLNVAL) return SetLastErrno(EBADF), KO_SOCKET_ERROR;

  TKoFdSet r, w, e;
  Integer count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const short ev = fds[i].revents;
    // A hang-up counts as readable because a receive then returns at once instead of waiting.
    if (entries[i].Read && (ev & (POLLIN | POLLHUP | POLLERR))) KoxFD_SET(entries[i].Socket, r), ++count;
    if (entries[i].Write && (ev & (POLLOUT | POLLERR))) KoxFD_SET(entries[i].Socket, w), ++count;
    if (entries[i].Error && (ev & (POLLPRI | POLLERR))) KoxFD_SET(entries[i].Socket, e), ++count;
  }
  // The sets come back in their own order, cut down to the ready sockets.
  auto keep = [](TKoFdSet* Set, const TKoFdSet& Ready) {
    if (!Set) return;
    TKoFdSet out;
    const uint32_t n = std::min<uint32_t>(Set->fd_count, KO_FD_SETSIZE);
    for (uint32_t i = 0; i < n; ++i)
      if (KoxFD_ISSET(Set->fd_array[i], Ready)) KoxFD_SET(Set->fd_array[i], out);
    *Set = out;
  };
  keep(ReadSet, r);
  keep(WriteSet, w);
  keep(ErrorSet, e);
  return count;
}

Integer KoxSetSockOpt(TKoSocket Socket, Integer Level, Integer OptName, const void* Value, Integer ValueLen) {
  if (ValueLen < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  // The length tells the two forms apart: four bytes are milliseconds, and a longer value goes
  // unchanged to the system as a timeval.
  if (Level == SOL_SOCKET && (OptName == SO_RCVTIMEO || OptName == SO_SNDTIMEO) &&
      ValueLen == static_cast<Integer>(sizeof(uint32_t)) && Value) {
    uint32_t ms;
    std::memcpy(&ms, Value, sizeof(ms));
    // 1500 ms becomes 1 s and 500000 µs; taking the remainder keeps the microseconds below the
    // million the kernel demands. 0 means no time-out.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return Check(::setsockopt(Socket, Level, OptName, &tv, sizeof(tv)));
  }
  return Check(::setsockopt(Socket, Level, OptName, Value, static_cast<socklen_t>(ValueLen)));
}

// Values are not converted on the way out: a receive time-out is returned as a timeval, and
// SO_ERROR gives an errno value that KoxErrnoToWinsock can translate.
Integer KoxGetSockOpt(TKoSocket Socket, Integer Level, Integer OptName, void* Value, Integer* ValueLen) {
  if (!ValueLen || *ValueLen < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  socklen_t len = static_cast<socklen_t>(*ValueLen);
  const int r = ::getsockopt(Socket, Level, OptName, Value, &len);
  if (r < 0) return Fail();
  *ValueLen = static_cast<Integer>(len);
  return r;
}

// On a stream, 0 for a non-empty buffer means the peer has finished sending. An expired
// SO_RCVTIMEO arrives as EAGAIN, so callers see WSAEWOULDBLOCK and not WSAETIMEDOUT.
Integer KoxRecv(TKoSocket Socket, void* Buf, Integer Len, Integer Flags) {
  if (Len < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  ssize_t r;
  do r = ::recv(Socket, Buf, static_cast<size_t>(Len), Flags);
  while (r < 0 && errno == EINTR);
  return r < 0 ? Fail() : static_cast<Integer>(r);
}

Integer KoxRecvFrom(TKoSocket Socket, void* Buf, Integer Len, Integer Flags, sockaddr_in& From,
                    Integer& FromLen) {
  if (Len < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  // Capped at the size of From, so the kernel cannot write past it whatever length the caller
  // gives.
  socklen_t len = static_cast<socklen_t>(std::clamp<Integer>(FromLen, 0, sizeof(sockaddr_in)));
  ssize_t r;
  do r = ::recvfrom(Socket, Buf, static_cast<size_t>(Len), Flags, reinterpret_cast<sockaddr*>(&From), &len);
  while (r < 0 && errno == EINTR);
  if (r < 0) return Fail();
  FromLen = static_cast<Integer>(len);
  return static_cast<Integer>(r);
}

// The count may be less than Len, for example on a non-blocking stream with little room, so the
// caller must send the rest itself. A peer that is gone shows up as WSAESHUTDOWN in place of a
// signal that would by default end the process.
Integer KoxSend(TKoSocket Socket, const void* Buf, Integer Len, Integer Flags) {
  if (Len < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  ssize_t r;
  do r = ::send(Socket, Buf, static_cast<size_t>(Len), Flags | MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r < 0 ? Fail() : static_cast<Integer>(r);
}

Integer KoxSendTo(TKoSocket Socket, const void* Buf, Integer Len, Integer Flags, const sockaddr_in& To,
                  Integer ToLen) {
  if (Len < 0 || ToLen < 0) return SetLastErrno(EINVAL), KO_SOCKET_ERROR;
  ssize_t r;
  do
    r = ::sendto(Socket, Buf, static_cast<size_t>(Len), Flags | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&To), static_cast<socklen_t>(ToLen));
  while (r < 0 && errno == EINTR);
  return r < 0 ? Fail() : static_cast<Integer>(r);
}

Integer KoxWSSelect(Integer Nfds, TKoSocketHandleList* ReadList, TKoSocketHandleList* WriteList,
                    TKoSocketHandleList* ErrorList, Integer TimeOutMs) {
  TKoFdSet sets[3];
  TKoSocketHandleList* lists[3] = {ReadList, WriteList, ErrorList};
  for (int k = 0; k < 3; ++k) {
    // Its set stays empty, which is also why the list comes back empty below.
    if (!lists[k] || lists[k]->Count() > KO_FD_SETSIZE) continue;  // too long: not watched
    for (intptr_t s : *lists[k]) {
      if (sets[k].fd_count < KO_FD_SETSIZE) sets[k].fd_array[sets[k].fd_count++] = static_cast<TKoSocket>(s);
    }
  }
  timeval tv{};
  const timeval* timeout = nullptr;
  if (TimeOutMs != -1) {
    // Negative values other than -1 become 0, a check without waiting. 2500 becomes 2 s and 500000
    // µs, which KoxSelect turns back into 2500 ms.
    const Integer ms = std::max<Integer>(TimeOutMs, 0);
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    timeout = &tv;
  }
  const Integer r = KoxSelect(Nfds, ReadList ? &sets[0] : nullptr, WriteList ? &sets[1] : nullptr,
                              ErrorList ? &sets[2] : nullptr, timeout);
  for (int k = 0; k < 3; ++k) {
    if (!lists[k]) continue;
    // Cleared before the result is looked at, so after a time-out or an error no list still holds
    // sockets that were never found ready. Callers that select in a loop must fill the lists again
    // each time.
    lists[k]->Clear();
    if (r <= 0) continue;
    for (uint32_t i = 0; i < sets[k].fd_count; ++i) lists[k]->Add(sets[k].fd_array[i]);
  }
  return r;
}

Cardinal KoxGetSendBufferSize(TKoSocket Socket, Cardinal Default) {
  int value = 0;
  socklen_t len = sizeof(value);
  // Linux reports twice the size that was set, to cover its own bookkeeping, so the value is an
  // upper bound for a block and not the exact room; the cap applies to it and to Default alike.
  if (::getsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &value, &len) == 0 && value > 0)
    return std::min<Cardinal>(static_cast<Cardinal>(value), KO_MAX_DATAGRAM);
  tLastErrno = errno;
  return std::min<Cardinal>(Default == 0 ? 8192 : Default, KO_MAX_DATAGRAM);
}

Integer KoxSetNotBlockSocket(TKoSocket Socket, Integer& Mode) {
  int on = 1;
  const int r = ::ioctl(Socket, FIONBIO, &on);
  // Set even when the switch fails, and not read from the socket: a socket that was already
  // non-blocking is also made blocking by a later KoxRestoreSocket with this value.
  Mode = 0;
  return r < 0 ? Fail() : 0;
}

Integer KoxRestoreSocket(TKoSocket Socket, Integer Mode) {
  int on = Mode != 0 ? 1 : 0;
  return ::ioctl(Socket, FIONBIO, &on) < 0 ? Fail() : 0;
}

TKoSocket KoxExchangeSocket(TKoSocket& Socket) {
  // A plain read and write, not an atomic swap, so two threads must not call this on the same
  // variable at once.
  const TKoSocket s = Socket;
  Socket = KO_INVALID_SOCKET;
  return s;
}

void KoxRemoveSocket(TKoSocket& Socket) {
  if (Socket == KO_INVALID_SOCKET) return;
  // The variable is emptied first, so a repeated call does nothing. Closing the old number twice
  // could hit an unrelated descriptor that has since been given the same number.
  const TKoSocket s = KoxExchangeSocket(Socket);
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}

// Without the shutdown, a connection also held through a duplicated descriptor stays usable there.
void KoxCloseSocket(TKoSocket& Socket) {
  if (Socket == KO_INVALID_SOCKET) return;
  ::close(KoxExchangeSocket(Socket));
}

// The descriptor stays allocated, so its number cannot be reused while the owner is still
// returning from a blocked call; the owner must still close it.
void KoxShutdownSocket(TKoSocket Socket) {
  if (Socket != KO_INVALID_SOCKET) ::shutdown(Socket, SHUT_RDWR);
}

}  // namespace kelvora
