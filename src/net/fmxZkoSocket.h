// Socket wrappers: one routine per socket call with Winsock's return
// conventions (a count, 0, or -1 for failure) over POSIX sockets, selection
// over socket lists, blocking-mode switching and closing. Stateless: any
// thread; a socket is used by its owner thread, other threads only shut it
// down (KoxShutdownSocket) to wake a blocked call, and only the owner closes.
//
// Port rules kept here for every caller: selection runs on poll (no fd_set
// limit), sends never raise SIGPIPE, stream sockets bind with SO_REUSEADDR,
// and the error numbers callers test come from errno in KoxSocketError.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>

#include "foundation/fmxZkoType.h"
#include "rtl/Collections.h"
#include "rtl/System.h"

namespace kelvora {

// TKoSocket, the socket handle (-1 for none), comes with the packet format.
constexpr TKoSocket KO_INVALID_SOCKET = -1;
constexpr Integer KO_SOCKET_ERROR = -1;

// Winsock error numbers that callers test.
constexpr Integer WSAEINTR = 10004;
constexpr Integer WSAEBADF = 10009;
constexpr Integer WSAEACCES = 10013;
constexpr Integer WSAEFAULT = 10014;
constexpr Integer WSAEINVAL = 10022;
constexpr Integer WSAEMFILE = 10024;
constexpr Integer WSAEWOULDBLOCK = 10035;
constexpr Integer WSAEINPROGRESS = 10036;
constexpr Integer WSAEALREADY = 10037;
constexpr Integer WSAENOTSOCK = 10038;
constexpr Integer WSAEDESTADDRREQ = 10039;
constexpr Integer WSAEMSGSIZE = 10040;
constexpr Integer WSAEPROTOTYPE = 10041;
constexpr Integer WSAENOPROTOOPT = 10042;
constexpr Integer WSAEPROTONOSUPPORT = 10043;
constexpr Integer WSAESOCKTNOSUPPORT = 10044;
constexpr Integer WSAEOPNOTSUPP = 10045;
constexpr Integer WSAEAFNOSUPPORT = 10047;
constexpr Integer WSAEADDRINUSE = 10048;
constexpr Integer WSAEADDRNOTAVAIL = 10049;
constexpr Integer WSAENETDOWN = 10050;
constexpr Integer WSAENETUNREACH = 10051;
constexpr Integer WSAENETRESET = 10052;
constexpr Integer WSAECONNABORTED = 10053;
constexpr Integer WSAECONNRESET = 10054;
constexpr Integer WSAENOBUFS = 10055;
constexpr Integer WSAEISCONN = 10056;
constexpr Integer WSAENOTCONN = 10057;
constexpr Integer WSAESHUTDOWN = 10058;
constexpr Integer WSAETIMEDOUT = 10060;
constexpr Integer WSAECONNREFUSED = 10061;
constexpr Integer WSAEHOSTDOWN = 10064;
constexpr Integer WSAEHOSTUNREACH = 10065;

// The Winsock set layout: a count and 64 socket slots.
constexpr int KO_FD_SETSIZE = 64;
struct TKoFdSet {
  uint32_t fd_count = 0;
  TKoSocket fd_array[KO_FD_SETSIZE] = {};
};
void KoxFD_ZERO(TKoFdSet& Set);
// Adds the socket unless it is present or the set is full.
void KoxFD_SET(TKoSocket Socket, TKoFdSet& Set);
// Non-zero when the socket is in the set.
Integer KoxFD_ISSET(TKoSocket Socket, const TKoFdSet& Set);

// Socket lists for KoxWSSelect: handles stored as pointer-sized integers.
using TKoSocketHandleList = TList<intptr_t>;

// ---- plain wrappers ----

// New sockets are close-on-exec, so programs a host starts do not inherit them.
TKoSocket KoxSocket(Integer Family, Integer Type, Integer Protocol);
Integer KoxConnect(TKoSocket Socket, const sockaddr_in& Addr, Integer AddrLen);
// The same for an address of any family (IPv4 or IPv6).
Integer KoxConnect(TKoSocket Socket, const sockaddr_storage& Addr, Integer AddrLen);
// Stream sockets get SO_REUSEADDR before the bind, so a listener restarts on
// its port at once.
Integer KoxBind(TKoSocket Socket, const sockaddr_in& Addr, Integer AddrLen);
Integer KoxListen(TKoSocket Socket, Integer Backlog);
// What a listener that could not open Port says in its debug notice: the
// port and the socket's reason for the errno value Error.
std::string KoxListenFailedText(Word Port, int Error);
// The one way a component opens its port on every local IPv4 address: for
// kopTCP and kopHTTP a listening stream socket, for kopUDP a datagram socket
// without broadcast, asking for a KO_DATAGRAM_RECEIVE_BUFFER receive buffer.
// The stream socket listens with the system's backlog (SOMAXCONN), so a
// burst of connects waits for the listener instead of the clients' SYN
// retries, and does not block, so its listener accepts until none is left.
// Only the stream socket takes SO_REUSEADDR, so that a
// restarted listener gets its port back over connections left in TIME_WAIT;
// a datagram port someone holds is busy, as a stream port with a listener
// is, and both fail with EADDRINUSE. On failure nothing stays open, the
// result is KO_INVALID_SOCKET and Error the errno value (EPROTONOSUPPORT for
// another protocol), for KoxListenFailedText.
[[nodiscard]] TKoSocket KoxOpenListenSocket(TKoProtocol Protocol, Word Port, int& Error);
TKoSocket KoxAccept(TKoSocket Socket, sockaddr_in* Addr, Integer* AddrLen);
// True when a read of Socket (an accept of a listening one) would not wait
// now: bytes, a connection, a closed peer or an error are there.
bool KoxReadable(TKoSocket Socket);
// select's contract over poll: the sets are cut down to their ready sockets
// and the result is the number of set entries left (0 on time-out, -1 on
// error). TimeOut nil waits without limit. A read entry is ready for data, a
// closed peer or an error; a write entry for room or an error; an error
// entry for out-of-band data or an error. Nfds is not used. With no socket
// in any set the result is -1 (WSAEINVAL), never a wait without end.
Integer KoxSelect(Integer Nfds, TKoFdSet* ReadSet, TKoFdSet* WriteSet, TKoFdSet* ErrorSet,
                  const timeval* TimeOut);
// SO_RCVTIMEO and SO_SNDTIMEO take the Winsock form, a 32-bit millisecond
// count, or a timeval.
Integer KoxSetSockOpt(TKoSocket Socket, Integer Level, Integer OptName, const void* Value, Integer ValueLen);
Integer KoxGetSockOpt(TKoSocket Socket, Integer Level, Integer OptName, void* Value, Integer* ValueLen);
// The Winsock number of the calling thread's last failed socket call; errno
// values without a Winsock twin come back as they are.
Integer KoxSocketError();
// The Winsock number of an errno value.
Integer KoxErrnoToWinsock(int Errno);
Integer KoxRecv(TKoSocket Socket, void* Buf, Integer Len, Integer Flags);
Integer KoxRecvFrom(TKoSocket Socket, void* Buf, Integer Len, Integer Flags, sockaddr_in& From,
                    Integer& FromLen);
// Sends never raise SIGPIPE: MSG_NOSIGNAL is always added.
Integer KoxSend(TKoSocket Socket, const void* Buf, Integer Len, Integer Flags);
Integer KoxSendTo(TKoSocket Socket, const void* Buf, Integer Len, Integer Flags, const sockaddr_in& To,
                  Integer ToLen);

// ---- routines with logic of their own ----

// Selection over up to three lists (each may be nil) of at most 64 sockets; a
// longer list is not watched and comes back empty. Each list is cut down to
// its ready sockets. TimeOutMs -1 waits without limit.
Integer KoxWSSelect(Integer Nfds, TKoSocketHandleList* ReadList, TKoSocketHandleList* WriteList,
                    TKoSocketHandleList* ErrorList, Integer TimeOutMs);
// The largest block one send should carry: the socket's send buffer, never
// above 65507 bytes (the largest IPv4 datagram payload); Default (8192 when
// 0) when the socket cannot be asked.
Cardinal KoxGetSendBufferSize(TKoSocket Socket, Cardinal Default);
// Non-blocking mode on; Mode becomes 0, the value KoxRestoreSocket needs to
// switch back to blocking. Result 0, or -1.
Integer KoxSetNotBlockSocket(TKoSocket Socket, Integer& Mode);
// Mode 0 blocking, anything else non-blocking. Result 0, or -1.
Integer KoxRestoreSocket(TKoSocket Socket, Integer Mode);
// The handle in the variable; the variable becomes -1.
TKoSocket KoxExchangeSocket(TKoSocket& Socket);
// Unless -1: shut down both ways, close, and the variable becomes -1. Owner only.
void KoxRemoveSocket(TKoSocket& Socket);
// Unless -1: close without shutdown, and the variable becomes -1. Owner only.
void KoxCloseSocket(TKoSocket& Socket);
// Shuts the socket down both ways without closing it: wakes the owner's
// blocked calls on it. Safe from any thread while the owner holds it open.
void KoxShutdownSocket(TKoSocket Socket);

}  // namespace kelvora
