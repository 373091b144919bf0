// Where the streaming components meet the network: name look-up, a connect
// with a deadline, a proxy's CONNECT tunnel with its one reply parser, bounded
// waits and reads that end on a stop, and the holder of a socket that one
// thread owns while others may only shut it down. The streaming code makes no
// socket call of its own: it comes here (or to the wrappers of fmxZkoSocket).
//
// Any thread. A routine that waits polls the calling thread's wake descriptor
// too (KoxPollWithWake), so Abort/Terminate of a worker cuts it short, and it
// asks the caller's stop test between bounded slices.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <string>

#include "foundation/fmxZkoType.h"
#include "net/fmxZkoSocket.h"
#include "rtl/Mutex.h"

namespace kelvora {

// The largest IPv4 datagram payload (65535 - 20 - 8).
inline constexpr Cardinal KO_MAX_DATAGRAM = 65507;
// Bound on a proxy's CONNECT reply head: enough for any status line and the
// few headers proxies send, small enough that a hostile proxy cannot make us
// buffer without end.
inline constexpr size_t KO_PROXY_REPLY_MAX = 8192;
// A connect without a configured time-out still ends, as a blocking connect
// on this system would after its SYN retries.
inline constexpr Integer KO_CONNECT_DEFAULT_MS = 20000;

// Whether the caller should give up waiting (a stop of its thread, the
// application ending). May be empty: then only the wake descriptor and the
// application's end stop a wait.
using TKoStopTest = std::function<bool()>;

// True when Stop says so or the application is terminating.
bool KoxStopping(const TKoStopTest& Stop);

// The first IPv4 address of a host name or dotted address; false when it does
// not resolve. Never yields 0.0.0.0, which would reach the local host.
[[nodiscard]] bool KoxLookupIPv4(const std::string& Host, in_addr& Addr);

// The address of Host:Port: an IPv6 literal (with or without its brackets,
// "[::1]" or "::1") as IPv6, anything else as KoxLookupIPv4 finds it. Len
// gets the address's size. False when the host has no address.
[[nodiscard]] bool KoxLookupPeer(const std::string& Host, Word Port, sockaddr_storage& Addr, socklen_t& Len);

// Connects a stream socket within TimeOutMs (0 or less: KO_CONNECT_DEFAULT_MS).
// A failed non-blocking connect also shows as writable: SO_ERROR decides. The
// socket's blocking mode is restored. On failure Error (when given) receives
// the errno of the cause: ETIMEDOUT for the time-out, ECANCELED for a stop.
[[nodiscard]] bool KoxConnectWithDeadline(TKoSocket Socket, const sockaddr_in& Addr, Integer TimeOutMs,
                                          const TKoStopTest& Stop, int* Error = nullptr);
// The same to an address of either family (KoxLookupPeer).
[[nodiscard]] bool KoxConnectWithDeadline(TKoSocket Socket, const sockaddr_storage& Addr, socklen_t Len,
                                          Integer TimeOutMs, const TKoStopTest& Stop, int* Error = nullptr);

// Waits until Socket is readable, Deadline (a KoxGetTickCount value) passes or
// a stop: 1 readable, 0 time-out or stop, -1 error.
int KoxWaitReadable(TKoSocket Socket, Int64 Deadline, const TKoStopTest& Stop);

// Reads a reply head (up to and with the empty line, at most
// KO_PROXY_REPLY_MAX bytes, within TimeOutMs; 0 or less: 10000) one byte at a
// time, so no byte behind the head is taken. False on a socket error, a peer
// that closes, an over-long head, the time-out or a stop.
[[nodiscard]] bool KoxReadReplyHead(TKoSocket Socket, Integer TimeOutMs, const TKoStopTest& Stop,
                                    std::string& Head);

// The status code of a proxy's reply head ("HTTP/1.x NNN ..."), or -1 when the
// bytes are not a status line. Only the first line is looked at.
Integer KoxParseProxyReplyStatus(const std::string& Head);

// Which statuses of a CONNECT reply open the tunnel: the streaming protocol
// takes any success, the HTTP client exactly 200 (it answers 407 itself).
enum class TKoProxyAccept : uint8_t { AnySuccess, OnlyOK };

// Whether a reply head's status opens the tunnel under Accept.
bool KoxProxyReplyOpens(const std::string& Head, TKoProxyAccept Accept);

// Asks the proxy at the other end of Socket for a tunnel to Host:Port and reads
// its reply: true when the tunnel stands. Nothing behind the reply head is
// read.
[[nodiscard]] bool KoxProxyConnect(TKoSocket Socket, const std::string& Host, Word Port, Integer TimeOutMs,
                                   const TKoStopTest& Stop, TKoProxyAccept Accept);

// A second descriptor of ASocket (close-on-exec), or KO_INVALID_SOCKET.
TKoSocket KoxDuplicateSocket(TKoSocket ASocket);

// The local port a socket is bound to (host order); 0 when unknown.
Word KoxLocalPort(TKoSocket Socket);

// Reads up to Count waiting datagrams at once (recvmmsg) without waiting:
// the number read, 0 when none waits, -1 on a socket error (errno).
Integer KoxRecvDatagramsNow(TKoSocket Socket, mmsghdr* Msgs, Integer Count);
// The kernel receive buffer a datagram listener asks for: a burst of a few
// frames from many senders, or a flood's worth of a second at a few
// hundred thousand small datagrams, waits there instead of being lost.
inline constexpr Integer KO_DATAGRAM_RECEIVE_BUFFER = 4 * 1024 * 1024;
// Asks for a receive buffer of Bytes on a bound socket (the kernel caps the
// request at its net.core.rmem_max); returns the size granted, -1 when the
// socket refused.
Integer KoxEnlargeReceiveBuffer(TKoSocket Socket, Integer Bytes);

// One gathered send of Count buffers (no SIGPIPE): the bytes taken, or -1
// with errno set.
Int64 KoxSendGathered(TKoSocket Socket, const iovec* Parts, size_t Count);
// The same without waiting: what fits in the socket's buffer now (-1 with
// EAGAIN when nothing does).
Int64 KoxSendGatheredNow(TKoSocket Socket, const iovec* Parts, size_t Count);

// The socket of a connection that one thread owns (it makes, replaces and
// closes it) while other threads may only shut it down to wake a call blocked
// on it. Closed when the holder goes.
class TKoOwnedSocket {
public:
  TKoOwnedSocket() = default;
  ~TKoOwnedSocket() { Reset(); }
  TKoOwnedSocket(const TKoOwnedSocket&) = delete;
  TKoOwnedSocket& operator=(const TKoOwnedSocket&) = delete;

  // Any thread.
  TKoSocket Get() const {
    TKoxMutexLock lock(FLock);
    return FSocket;
  }
  // Any thread: wakes a call blocked on the socket; the owner still closes it.
  void Shutdown() {
    TKoxMutexLock lock(FLock);
    if (FSocket != KO_INVALID_SOCKET) KoxShutdownSocket(FSocket);
  }
  // Owner: shuts down and closes the socket held, then holds ASocket.
  void Reset(TKoSocket ASocket = KO_INVALID_SOCKET) {
    TKoxMutexLock lock(FLock);
    KoxRemoveSocket(FSocket);
    FSocket = ASocket;
  }
  // Owner: closes the socket held without a shutdown (a duplicate of it may
  // live on elsewhere).
  void Close() {
    TKoxMutexLock lock(FLock);
    KoxCloseSocket(FSocket);
  }
  // Owner: gives the socket up unclosed; the holder is empty after.
  TKoSocket Release() {
    TKoxMutexLock lock(FLock);
    return KoxExchangeSocket(FSocket);
  }

private:
  mutable TKoxMutex FLock;
  TKoSocket FSocket KOX_GUARDED_BY(FLock) = KO_INVALID_SOCKET;
};

// A socket with one holder at a time, handed on by a move and closed
// (without a shutdown) by whichever holder has it when that holder goes: a
// socket passed from thread to thread is never left open with nobody to
// close it, nor closed twice, which could close another's new descriptor of
// the same number. A holder that several threads reach guards it with its
// own lock.
class TKoSocketHandle {
public:
  TKoSocketHandle() = default;
  explicit TKoSocketHandle(TKoSocket ASocket) : FSocket(ASocket) {}
  TKoSocketHandle(TKoSocketHandle&& Other) noexcept : FSocket(Other.Release()) {}
  TKoSocketHandle& operator=(TKoSocketHandle&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  TKoSocketHandle(const TKoSocketHandle&) = delete;
  TKoSocketHandle& operator=(const TKoSocketHandle&) = delete;
  ~TKoSocketHandle() { Reset(); }

  TKoSocket Get() const { return FSocket; }
  bool Valid() const { return FSocket != KO_INVALID_SOCKET; }
  // Gives the socket up unclosed; the handle is empty after.
  TKoSocket Release() { return KoxExchangeSocket(FSocket); }
  // Closes the socket held, then holds ASocket.
  void Reset(TKoSocket ASocket = KO_INVALID_SOCKET) {
    KoxCloseSocket(FSocket);
    FSocket = ASocket;
  }

private:
  TKoSocket FSocket = KO_INVALID_SOCKET;
};

}  // namespace kelvora
