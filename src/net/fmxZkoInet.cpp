/*
 * Opens, pools and reuses the TCP connections behind internet handles, and keeps per-host settings
 * that handles share. A handle is opened, then connected, then used to send, and
 * KoInternetCloseHandle takes it back down step by step. KoSetConnect is the centre: it loads the
 * host's settings, resolves the proxy or receiver, takes a matching idle socket from the pool or
 * else opens new ones, and registers them there. Pool, host table and look-up cache live in one
 * state object between start-up and shut-down, each under its own mutex, while a timer sweeps out
 * idle sockets. Waits also watch the handle's abort object, so another thread can end them.
 */
#include "net/fmxZkoInet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "net/fmxZkoMD5.h"
#include "net/fmxZkoNetEdge.h"
#include "net/fmxZkoURL.h"
#include "rtl/Mutex.h"
#include "rtl/Thread.h"
#include "rtl/Timers.h"

namespace kelvora {

namespace {

// An idle pooled connection older than this is not reused and is swept.
constexpr Int64 kIdleMs = 10000;
// Reuse goes by kIdleMs alone, so a slow sweep only delays the closing. An entry last used 9 s
// before one sweep is too young for it and stays until the next, about 69 s after its last use,
// though KoSetConnect refuses it after 10 s.
constexpr uint32_t kSweepPeriodMs = 60000;

// One open connection. The pool owns the socket; a live handle uses it while
// IsUsed is set, and only that handle's thread closes it then.
struct TKoPoolEntry {
  // Other functions find an entry by this number, so an entry has to leave the list when its
  // socket is closed: the system may give the same number to a new socket.
  TKoSocket Socket = KO_INVALID_SOCKET;
  std::string Agent;
  std::string ProxyHost;
  Word ProxyPort = 0;
  // Origin and receiver are rewritten whenever another handle takes the entry over, because the
  // connection limits are counted by them.
  std::string OriginHost;
  Word OriginPort = 0;
  std::string ReceiverHost;
  Word ReceiverPort = 0;
  sockaddr_storage Peer{};  // where the socket is really connected (IPv4 or IPv6)
  std::string TunnelTo;     // "host:port" of an open CONNECT tunnel, else empty
  bool IsUsed = false;
  // Tick count of the last known use. It decides both whether an idle entry may be reused and when
  // it is swept.
  Int64 LastUpdate = 0;
};

// Where two of these locks are needed together, ConnectLock is taken before HostLock, as
// AllowedNumberConnectionsLocked does. Taking them the other way round could deadlock.
struct TKoInetState {
  TKoxMutex ConnectLock;
  std::vector<TKoPoolEntry> ConnectList KOX_GUARDED_BY(ConnectLock);
  TKoxMutex HostLock;
  // Held by pointer, so a THostInfo stays at its address when the vector grows.
  std::vector<std::unique_ptr<THostInfo>> HostList KOX_GUARDED_BY(HostLock);
  TKoxMutex LookupLock;
  std::vector<TLookupInfo> LookupNameList KOX_GUARDED_BY(LookupLock);
  std::unique_ptr<TTimerQueue> Timer;
  TTimerHandle TimerID = 0;
};

// Created by the package start-up, gone after its shut-down.
std::atomic<TKoInetState*> gState{nullptr};

// Null before start-up and after shut-down, so callers test the result before using it.
TKoInetState* State() { return gState.load(std::memory_order_acquire); }

Integer AllowedNumberConnectionsLocked(TKoInetState* s, PInet Handle);

// Compares family, address and port instead of the raw storage, whose remaining bytes say nothing
// about the peer.
bool SamePeer(const sockaddr_storage& A, const sockaddr_storage& B) {
  if (A.ss_family != B.ss_family) return false;
  if (A.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(A);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(B);
    return IN6_ARE_ADDR_EQUAL(&a.sin6_addr, &b.sin6_addr) && a.sin6_port == b.sin6_port;
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(A);
  const auto& b = reinterpret_cast<const sockaddr_in&>(B);
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The form must stay equal to what KoPoolSetTunnel stores, since KoSetConnect compares the two as
// text. With ReceiverHost "a.test", ReceiverPort 0 and DefaultPort 80 the result is "a.test:80".
std::string TunnelTarget(const TInet& H) {
  return H.ReceiverHost + ":" + std::to_string(H.ReceiverPort ? H.ReceiverPort : H.DefaultPort);
}

// Idle pooled sockets whose peer has closed (or sent something unasked) are
// not worth reusing.
bool LooksAlive(TKoSocket Socket) {
  // With a zero wait, poll returns 0 only if nothing has happened on the socket. Unread data, a
  // hang-up or a poll error give another value, and stray bytes would otherwise be read as the
  // start of the next reply.
  pollfd p{Socket, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void CloseEntrySocket(TKoPoolEntry& E) { KoxRemoveSocket(E.Socket); }

// The key is the origin, not the receiver, so a handle still finds its entry after its receiver
// has changed. The pointer may be used only while HostLock is held.
THostInfo* FindHost(TKoInetState& S, const TInet& H) KOX_REQUIRES(S.HostLock) {
  for (auto& h : S.HostList)
    if (h->OriginHost == H.OriginHost && h->OriginPort == H.OriginPort) return h.get();
  return nullptr;
}

// UserName and Password are left out on purpose of the copy's scope: they stay with the handle,
// and only the negotiated authentication state is shared through the host table.
void CopyAuthState(TKoxHeaderInfo& To, const TKoxHeaderInfo& From) {
  To.realm = From.realm;
  To.algorithm = From.algorithm;
  To.qop = From.qop;
  To.nonce = From.nonce;
  To.cnonce = From.cnonce;
  To.opaque = From.opaque;
  To.nc = From.nc;
  To.TypeAuth = From.TypeAuth;
}

// The address of Host:Port for a connection: an IPv6 literal as it is, any
// other host through the look-up cache of KoLookupName.
bool LookupPeer(const std::string& Host, Word Port, sockaddr_storage& Addr, socklen_t& Len) {
  // Used only to test whether the host is an IPv6 literal; the parsed address is dropped and
  // KoxLookupPeer fills the result.
  sockaddr_in6 six{};
  if (::inet_pton(AF_INET6, UnbracketHost(Host).c_str(), &six.sin6_addr) == 1)
    return KoxLookupPeer(Host, Port, Addr, Len);
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_port = htons(Port);
  four.sin_addr = KoLookupName(Host);
  if (four.sin_addr.s_addr == 0) return false;
  Addr = sockaddr_storage{};
  std::memcpy(&Addr, &four, sizeof four);
  Len = sizeof four;
  return true;
}

bool ParseDottedIPv4(const std::string& Text, in_addr& Addr) {
  return ::inet_pton(AF_INET, Text.c_str(), &Addr) == 1;
}

// Returns 0 for anything that is not a port number. " 8080 " gives 8080, "70000" is above 65535
// and gives 0, and "123456" is refused for its length. The limit of five digits also keeps
// std::stoul from throwing on a huge number.
Integer Trimmed99Port(const std::string& Text) {
  std::string t = Text.substr(0, 99);
  const size_t b = t.find_first_not_of(" \t");
  const size_t e = t.find_last_not_of(" \t");
  t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  if (t.empty() || t.size() > 5) return 0;
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  const unsigned long v = std::stoul(t);
  return v <= 65535 ? static_cast<Integer>(v) : 0;
}

// Holds a host lock for a scope; on the main thread the wait keeps the
// synchronise queue running.
class THostLockGuard {
public:
  // Keeps a share in the lock, so it outlives the scope even if the host table is cleared or the
  // handle's own CriticalSection pointer is assigned again meanwhile. A null lock means no
  // locking.
  explicit THostLockGuard(std::shared_ptr<TKoCriticalSection> Lock) : FLock(std::move(Lock)) {
    if (FLock) FLock->SafeEnter();
  }
  ~THostLockGuard() {
    if (FLock) FLock->Release();
  }
  THostLockGuard(const THostLockGuard&) = delete;
  THostLockGuard& operator=(const THostLockGuard&) = delete;

private:
  std::shared_ptr<TKoCriticalSection> FLock;
};

}  // namespace

// ---- start-up and shut-down ----

void fmxZkoInet_Startup() {
  if (State()) return;
  auto* s = new TKoInetState;
  s->Timer = std::make_unique<TTimerQueue>();
  // Published before the timer is created, because the sweep reaches the pool through State().
  gState.store(s, std::memory_order_release);
  s->TimerID = s->Timer->CreateTimer(UpdateSocketList, kSweepPeriodMs, kSweepPeriodMs);
}

void fmxZkoInet_Shutdown() {
  // Taken out first, so later calls see null and do nothing. Threads that fetched the pointer
  // earlier must have finished by now, as the mutexes are destroyed with the state below.
  TKoInetState* s = gState.exchange(nullptr);
  if (!s) return;
  s->Timer.reset();  // waits for a running sweep
  {
    TKoxMutexLock lock(s->ConnectLock);
    for (auto& e : s->ConnectList) CloseEntrySocket(e);
  }
  delete s;
}

// ---- handle life ----

PInet KoInternetOpen(const char* Agent, Cardinal /*AccessType*/, const char* Proxy,
                     const char* /*ProxyBypass*/, Cardinal /*Flags*/) {
  // The caller owns the handle and gives it back through KoInternetCloseHandle.
  auto* h = new TInet;
  if (Proxy && *Proxy) {
    // "[::1]:8888" names an IPv6 proxy: its port follows the "]".
    std::string port;
    // If no port is split off, 8080 is used. If there is port text but it is no valid number,
    // ProxyPort becomes 0 and KoSetConnect falls back to 80.
    h->ProxyPort =
        SplitHostPortText(Proxy, h->ProxyHost, port) ? static_cast<Word>(Trimmed99Port(port)) : 8080;
  }
  if (Agent) h->Agent = Agent;
  h->Buffer = std::make_unique<TMemoryStream>();
  SetInetTimeOut(h, kotMedium);
  h->StepConnect = 1;
  h->IsUsed = true;
  h->Socket = KO_INVALID_SOCKET;
  h->CurChannel = -1;
  h->ChannelRTSP.resize(2);
  // Shared, so a reference from KoInternetAbortRef remains usable by another thread after the
  // handle has been deleted.
  h->Abort = std::make_shared<TKoInetAbort>();
  return h;
}

PInet KoInternetConnect(PInet Handle, const std::string& ServerName, Word ServerPort, const char* UserName,
                        const char* Password, Cardinal Service, Cardinal /*Flags*/, uintptr_t /*Context*/) {
  if (!Handle) return nullptr;
  Handle->SockAddr = sockaddr_storage{};
  Handle->ReceiverHost = ServerName;
  Handle->ReceiverPort = ServerPort;
  // Receiver is where the handle connects; origin is the key of the host table. They start out
  // equal, but LoadHostProperty may later replace the receiver with the one saved for this origin.
  Handle->OriginHost = ServerName;
  Handle->OriginPort = ServerPort;
  Handle->OriginFileName = Handle->FileName;
  Handle->RedirectCount = 0;
  Handle->IsServiceUnavailable = Handle->IsRedirect = Handle->IsLocation = false;
  Handle->IsUsed = true;
  if (Service == 4) {
    Handle->VersionProtocol = "RTSP/1.0";
    Handle->Protocol = kocpRTSP;
  } else {
    Handle->VersionProtocol = "HTTP/1.1";
    Handle->Protocol = kocpHTTP;
  }
  if (UserName) {
    Handle->AuthInfo.UserName = UserName;
    Handle->isAuthorize = true;
  } else {
    Handle->AuthInfo.UserName.clear();
    Handle->isAuthorize = false;
  }
  Handle->AuthInfo.Password = Password ? Password : "";
  // The handle's address goes into the hash next to the tick count, so two handles that connect
  // within the same tick still hash different text.
  Handle->Session = MD5Print(MD5String(std::to_string(KoxGetTickCount()) + ":" +
                                       std::to_string(reinterpret_cast<uintptr_t>(Handle))));
  Handle->StepConnect = 2;
  Handle->DefaultPort = GetDefaultPort(Handle->Protocol);
  // Upper bound for the sockets KoSetConnect opens in parallel; the host's remaining allowance may
  // lower it.
  Handle->ConnectCount = Handle->cOPEN_CONNECT;
  // Must come before KoSetConnect, which begins by loading the host's entry into the handle. An
  // older entry for this origin would otherwise overwrite the protocol version and isAuthorize set
  // above.
  SaveHostProperty(Handle);
  if (!KoSetConnect(Handle)) {
    // The handle goes back to the merely opened step and is not freed: the caller still has to
    // close it.
    Handle->StepConnect = 1;
    return nullptr;
  }
  return Handle;
}

void KoFreeConnect(PInet& Handle) {
  delete Handle;
  Handle = nullptr;
}

// Each call undoes one step, and only the call made at step 1 frees the handle and nulls the
// caller's pointer. From step 4 that takes three calls: 4 to 2, 2 to 1, then the release.
bool KoInternetCloseHandle(PInet& Handle) {
  if (!Handle) return false;
  switch (Handle->StepConnect) {
    case 4:
      Handle->Buffer->Clear();
      // A body not read to its end would be read as the next reply's head.
      if (Handle->IsCloseSocket || !Handle->BodyComplete) KoCloseSocket(Handle->Socket);
      Handle->StepConnect = 2;
      break;
    case 3:
      // A request has been started here, so an answer to it may still arrive. On a reused socket
      // that answer would be taken for the reply to the next request.
      KoCloseSocket(Handle->Socket);
      Handle->IsCloseSocket = true;
      Handle->StepConnect = 2;
      break;
    case 2:
      Handle->StepConnect = 1;
      break;
    case 1: {
      if (Handle->Socket != KO_INVALID_SOCKET) {
        if (Handle->IsCloseSocket || !Handle->BodyComplete || KoInternetAborted(Handle)) {
          KoCloseSocket(Handle->Socket);
        } else if (TKoInetState* s = State()) {
          TKoxMutexLock lock(s->ConnectLock);
          for (auto& e : s->ConnectList) {
            if (e.Socket == Handle->Socket) {
              // The socket stays open and goes back to the pool. Its idle time counts from the
              // handle's last traffic, not from this close.
              e.IsUsed = false;
              e.LastUpdate = Handle->LastUpdate;
            }
          }
        }
      }
      Handle->StepConnect = 0;
      KoFreeConnect(Handle);
      break;
    }
    default:
      break;
  }
  return true;
}

// ---- abort ----

void KoInternetAbort(PInet Handle) {
  if (Handle && Handle->Abort) Handle->Abort->Raise();
}

TKoInetAbortRef KoInternetAbortRef(PInet Handle) { return Handle ? Handle->Abort : nullptr; }

bool KoInternetAborted(PInet Handle) { return Handle && Handle->Abort && Handle->Abort->Raised(); }

// Deadline is an absolute tick count, not a duration. With 600 ms left and nothing happening, the
// polls last up to 250, 250 and 100 ms, and then TimedOut is returned. Ready also covers a socket
// in error or hung up; the caller learns that from its next socket call.
TKoWaitResult KoWaitSocket(PInet Handle, short Events, Int64 Deadline) {
  for (;;) {
    if (KoInternetAborted(Handle)) return TKoWaitResult::Aborted;
    if (KoxApplicationTerminating()) return TKoWaitResult::Aborted;
    const Int64 remaining = Deadline - KoxGetTickCount();
    if (remaining <= 0) return TKoWaitResult::TimedOut;
    // poll ignores a descriptor of -1, so a handle without an abort object simply waits on the
    // socket.
    pollfd fds[2] = {{Handle->Socket, Events, 0}, {Handle->Abort ? Handle->Abort->Fd() : -1, POLLIN, 0}};
    // Bounded steps, so a terminating application is seen even without a
    // signal; a stop of the calling worker thread wakes the wait too.
    const int r = KoxPollWithWake(fds, 2, static_cast<int>(std::min<Int64>(remaining, 250)));
    if (r == KoxPollWoken) return TKoWaitResult::Aborted;
    if (r < 0) return TKoWaitResult::Failed;
    if (r == 0) continue;
    // Tested before the socket, so an abort wins when both are ready at once.
    if (fds[1].revents & POLLIN) return TKoWaitResult::Aborted;
    if (fds[0].revents & POLLNVAL) return TKoWaitResult::Failed;
    if (fds[0].revents) return TKoWaitResult::Ready;
  }
}

// ---- connections ----

in_addr KoLookupName(const std::string& Host) {
  // Tries the cache, then a dotted address, then the resolver, and returns address 0 if all fail.
  // A cached name keeps its address until shut-down or KoInetResetForTests.
  in_addr addr{};
  TKoInetState* s = State();
  if (s) {
    TKoxMutexLock lock(s->LookupLock);
    for (const auto& l : s->LookupNameList)
      if (l.Host == Host) return l.InAddr;
  }
  if (!ParseDottedIPv4(Host, addr)) addr.s_addr = LookupName(Host);
  // A failed look-up is never cached: the name may resolve later, and 0.0.0.0
  // would reach the local host.
  if (addr.s_addr != 0 && s) {
    TKoxMutexLock lock(s->LookupLock);
    // The lock is not held during the look-up, which may be slow, so another thread may have added
    // the same host by now. The second check keeps the list free of duplicates.
    const bool known = std::any_of(s->LookupNameList.begin(), s->LookupNameList.end(),
                                   [&](const TLookupInfo& l) { return l.Host == Host; });
    if (!known) s->LookupNameList.push_back(TLookupInfo{Host, addr});
  }
  return addr;
}

bool KoSetConnect(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle || !s) return false;
  // A host not seen before gets an entry first; loading again then gives the handle the entry's
  // values, among them the shared lock taken below.
  if (!LoadHostProperty(Handle)) {
    SaveHostProperty(Handle);
    LoadHostProperty(Handle);
  }
  // Handles of the same origin connect one at a time. One that had to wait can then find the spare
  // sockets that the one before it put into the pool.
  THostLockGuard hostLock(Handle->CriticalSection);
  if (Handle->Buffer && Handle->Buffer->Size() > 0) Handle->Buffer->Clear();
  if (Handle->Socket != KO_INVALID_SOCKET) return true;
  Handle->ConnectError = 0;
  if (KoInternetAborted(Handle)) return false;

  // Where to connect: the proxy, or the receiver.
  sockaddr_storage target{};
  socklen_t targetLen = 0;
  // A port of 0 means unset: the receiver then uses DefaultPort, a proxy uses 80.
  if (!(Handle->ProxyHost.empty()
            ? LookupPeer(Handle->ReceiverHost,
                         Handle->ReceiverPort ? Handle->ReceiverPort : Handle->DefaultPort, target, targetLen)
            : LookupPeer(Handle->ProxyHost, Handle->ProxyPort ? Handle->ProxyPort : 80, target, targetLen)))
    return false;  // unresolvable: never 0.0.0.0
  const std::string tunnel = Handle->ProxyHost.empty() ? std::string() : TunnelTarget(*Handle);

  // Reuse an idle connection to the same peer, made by the same agent.
  {
    TKoxMutexLock lock(s->ConnectLock);
    const Int64 now = KoxGetTickCount();
    for (size_t i = 0; i < s->ConnectList.size();) {
      TKoPoolEntry& e = s->ConnectList[i];
      // A proxy connection with an open tunnel can serve only that tunnel's target, while one
      // without a tunnel fits any request through the same proxy. For a direct connection the
      // target text is empty, so only entries without a tunnel match.
      const bool candidate = !e.IsUsed && e.Socket != KO_INVALID_SOCKET && now - e.LastUpdate < kIdleMs &&
                             e.Agent == Handle->Agent && e.ProxyHost == Handle->ProxyHost &&
                             e.ProxyPort == Handle->ProxyPort && SamePeer(e.Peer, target) &&
                             (e.TunnelTo.empty() || e.TunnelTo == tunnel);
      if (!candidate) {
        ++i;
        continue;
      }
      if (!LooksAlive(e.Socket)) {
        CloseEntrySocket(e);
        // The index is not advanced after an erase, since the next entry has moved into this
        // place.
        s->ConnectList.erase(s->ConnectList.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      e.IsUsed = true;
      // Through a proxy the socket may have served another origin before. It has to count for the
      // new one from now on.
      e.OriginHost = Handle->OriginHost;
      e.OriginPort = Handle->OriginPort;
      e.ReceiverHost = Handle->ReceiverHost;
      e.ReceiverPort = Handle->ReceiverPort;
      Handle->Socket = e.Socket;
      Handle->SockAddr = e.Peer;
      Handle->IsTunnel = !e.TunnelTo.empty();
      Handle->IsReusedSocket = true;
      Handle->LastUpdate = now;
      break;
    }
  }
  if (Handle->Socket != KO_INVALID_SOCKET) {
    // Loaded again because the host's entry may have changed while this thread waited for the host
    // lock.
    LoadHostProperty(Handle);
    return true;
  }

  // Several sockets in parallel, so that one slow handshake does not delay
  // the connection; the spares go idle into the pool.
  Integer n = 0;
  {
    TKoxMutexLock lock(s->ConnectLock);
    // With a host limit of 4, one matching connection in use and a ConnectCount of 2, this is
    // min(3, 2) = 2. At 0 or below no socket is opened and the function returns false.
    n = std::min(AllowedNumberConnectionsLocked(s, Handle), Handle->ConnectCount);
  }
  struct TPending {
    TKoSocket Socket;
    enum { Pending, Connected, Failed } State;
  };
  std::vector<TPending> socks;
  for (Integer i = 0; i < n && !KoInternetAborted(Handle); ++i) {
    TKoSocket sock = KoxSocket(target.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (sock == KO_INVALID_SOCKET) break;
    Integer mode = 0;
    // Non-blocking, so that connect returns at once and the handshakes can run side by side.
    if (KoxSetNotBlockSocket(sock, mode) != 0) {
      KoxCloseSocket(sock);
      break;
    }
    const Integer r = KoxConnect(sock, target, Integer(targetLen));
    if (r == 0)
      socks.push_back({sock, TPending::Connected});
    else if (KoxSocketError() == WSAEWOULDBLOCK)
      socks.push_back({sock, TPending::Pending});
    else {
      Handle->ConnectError = KoxSocketError();
      socks.push_back({sock, TPending::Failed});
    }
  }
  auto any = [&](auto State) {
    return std::any_of(socks.begin(), socks.end(), [&](const TPending& p) { return p.State == State; });
  };
  // Ends as soon as one socket is connected. ConnectTimeOut applies to each round: with a
  // ConnectTry of 3 and 2000 ms, silent peers are waited for up to 6 s. A socket that fails ends
  // its round early and so uses one up.
  for (Cardinal round = 0; round < Handle->ConnectTry && any(TPending::Pending) && !any(TPending::Connected);
       ++round) {
    if (KoInternetAborted(Handle)) break;
    std::vector<pollfd> fds;
    // Maps a place in fds back to socks, as settled sockets are left out. If socks[0] has failed
    // and the next two are pending, index is {1, 2} and fds[1] belongs to socks[2].
    std::vector<size_t> index;
    for (size_t i = 0; i < socks.size(); ++i) {
      if (socks[i].State != TPending::Pending) continue;
      fds.push_back({socks[i].Socket, POLLOUT, 0});
      index.push_back(i);
    }
    // Put last, so the loop over the results can stop one short and treat the entries before it as
    // sockets.
    fds.push_back({Handle->Abort ? Handle->Abort->Fd() : -1, POLLIN, 0});
    // Clamped because a negative wait would mean no time limit to poll, and a large Int64 would
    // not fit an int.
    const int r = KoxPollWithWake(fds.data(), fds.size(),
                                  static_cast<int>(std::clamp<Int64>(Handle->ConnectTimeOut, 0, 600000)));
    if (r < 0 || (fds.back().revents & POLLIN)) break;  // failed, aborted, or the thread stops
    for (size_t k = 0; k + 1 < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      // poll reports a refused connect as ready too: only SO_ERROR 0 counts.
      int err = 0;
      Integer len = sizeof(err);
      const bool ok = KoxGetSockOpt(fds[k].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      socks[index[k]].State = ok ? TPending::Connected : TPending::Failed;
      // If the query itself failed, err may still be 0, which would read as success; a refused
      // connection is recorded instead.
      if (!ok) Handle->ConnectError = KoxErrnoToWinsock(err != 0 ? err : ECONNREFUSED);
    }
  }
  if (!any(TPending::Connected) && any(TPending::Pending) && !KoInternetAborted(Handle))
    Handle->ConnectError = WSAETIMEDOUT;
  LoadHostProperty(Handle);

  const Int64 now = KoxGetTickCount();
  bool first = true;
  // After an abort nothing enters the pool, and even connected sockets are closed by the loop at
  // the end.
  if (!KoInternetAborted(Handle)) {
    TKoxMutexLock lock(s->ConnectLock);
    for (auto& p : socks) {
      if (p.State != TPending::Connected) continue;
      TKoPoolEntry e;
      e.Socket = p.Socket;
      e.Agent = Handle->Agent;
      e.ProxyHost = Handle->ProxyHost;
      e.ProxyPort = Handle->ProxyPort;
      e.OriginHost = Handle->OriginHost;
      e.OriginPort = Handle->OriginPort;
      e.ReceiverHost = Handle->ReceiverHost;
      e.ReceiverPort = Handle->ReceiverPort;
      e.Peer = target;
      // The first connected socket belongs to this handle; the others enter the pool idle, ready
      // for another handle.
      e.IsUsed = first;
      e.LastUpdate = now;
      s->ConnectList.push_back(e);
      if (first) {
        Handle->Socket = p.Socket;
        Handle->SockAddr = target;
        Handle->IsTunnel = false;
        Handle->IsReusedSocket = false;
        Handle->LastUpdate = now;
        first = false;
      }
      // The pool owns the socket now. Without this the loop below would close a connection that is
      // in the list.
      p.Socket = KO_INVALID_SOCKET;
    }
  }
  for (auto& p : socks) KoxCloseSocket(p.Socket);  // the ones that did not connect
  return Handle->Socket != KO_INVALID_SOCKET;
}

Integer KoSendSocket(PInet Handle, const std::string& Text) {
  if (!Handle) return -1;
  // Set before anything is sent, so that closing the handle after a failed or partial send closes
  // the socket instead of pooling it.
  Handle->StepConnect = 3;
  Handle->ErrCode = -1;
  if (Handle->Socket == KO_INVALID_SOCKET && !KoSetConnect(Handle)) return -1;
  // Through a proxy a new socket needs its tunnel first, which the request
  // code opens: only direct connections are reconnected here.
  const bool mayReconnect = Handle->ProxyHost.empty();
  // Counts sends, not reconnects. With cOPEN_CONNECT 2 and cADD_CONNECT 1 there are at most three:
  // the first and two on fresh connections.
  const Integer maxAttempts = std::max(1, Handle->cOPEN_CONNECT + Handle->cADD_CONNECT);
  Integer attempts = 0;
  // One deadline covers the whole text on one connection; progress does not extend it, only a
  // reconnect starts it anew.
  Int64 deadline = KoxGetTickCount() + Handle->WaitSend;
  size_t sent = 0;
  Integer result = -1;
  for (;;) {
    if (KoInternetAborted(Handle)) {
      Handle->ErrCode = -1;
      return -1;
    }
    const Integer r =
        KoxSend(Handle->Socket, Text.data() + sent, static_cast<Integer>(Text.size() - sent), 0);
    if (r > 0) {
      // A non-blocking socket may accept only part of the text, so the next pass sends from where
      // this one stopped.
      sent += static_cast<size_t>(r);
      if (sent >= Text.size()) {
        result = static_cast<Integer>(sent);
        break;
      }
      continue;
    }
    if (r < 0 && KoxSocketError() == WSAEWOULDBLOCK) {
      const TKoWaitResult w = KoWaitSocket(Handle, POLLOUT, deadline);
      if (w == TKoWaitResult::Ready) continue;
      break;
    }
    // The connection failed: try a fresh one, from the start of the text.
    if (++attempts >= maxAttempts || !mayReconnect) break;
    KoCloseSocket(Handle->Socket);
    if (!KoSetConnect(Handle)) break;
    // The peer of the new connection has seen none of the text, so continuing at the old offset
    // would send a request without its beginning.
    sent = 0;
    deadline = KoxGetTickCount() + Handle->WaitSend;
  }
  UpdateWaitSend(Handle, 0);
  Handle->ErrCode = result;
  if (result < 1) return -1;
  // Changes the handle only. The pool entry learns the time through UpdatePInet or when the handle
  // is closed.
  Handle->LastUpdate = KoxGetTickCount();
  return result;
}

bool SendRequest(PInet Handle, const std::string& Text) {
  if (!Handle || KoInternetAborted(Handle)) return false;
  return KoSendSocket(Handle, Text) != -1;
}

// Closes and unlists a pooled socket under one lock, so no other thread can pick it up in between.
// A socket that is not in the list is just closed. In both cases the pool keeps no entry for it.
void KoCloseSocket(TKoSocket& Socket) {
  if (Socket == KO_INVALID_SOCKET) return;
  if (TKoInetState* s = State()) {
    TKoxMutexLock lock(s->ConnectLock);
    for (size_t i = 0; i < s->ConnectList.size(); ++i) {
      if (s->ConnectList[i].Socket != Socket) continue;
      CloseEntrySocket(s->ConnectList[i]);
      s->ConnectList.erase(s->ConnectList.begin() + static_cast<std::ptrdiff_t>(i));
      Socket = KO_INVALID_SOCKET;
      return;
    }
  }
  KoxRemoveSocket(Socket);
}

bool KoOnlyCloseSocket(TKoSocket& Socket) {
  if (Socket == KO_INVALID_SOCKET) return false;
  KoxRemoveSocket(Socket);
  return true;
}

bool KoRemoveSocket(PInet& Handle) {
  if (!Handle) return false;
  KoOnlyCloseSocket(Handle->Socket);
  KoFreeConnect(Handle);
  return true;
}

TKoSocket KoOpenSocket(Integer Family, Integer Type, Integer Protocol) {
  return KoxSocket(Family, Type, Protocol);
}

bool KoCreateSocket(TKoSocket& Socket, const sockaddr_in& Addr, Cardinal TimeOut) {
  if (Socket == KO_INVALID_SOCKET) return false;
  // Without a time-out this is a plain connect, whose duration is left to the system. If the
  // function fails, the socket is still the caller's to close.
  if (TimeOut == 0) return KoxConnect(Socket, Addr, sizeof(Addr)) == 0;
  if (KoxSetSockOpt(Socket, SOL_SOCKET, SO_RCVTIMEO, &TimeOut, sizeof(TimeOut)) != 0) return false;
  const int flags = ::fcntl(Socket, F_GETFL);
  if (flags < 0) return false;
  // Waits the whole time-out for a pending connect, then asks how it ended.
  const bool ok = KoxConnectWithDeadline(
      Socket, Addr, static_cast<Integer>(std::min<Cardinal>(TimeOut, INT32_MAX)), TKoStopTest());
  (void)::fcntl(Socket, F_SETFL, flags);  // the blocking mode the socket came with
  return ok;
}

// ---- host table and limits ----

bool LoadHostProperty(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle || !s) return false;
  TKoxMutexLock lock(s->HostLock);
  // The host's values replace the handle's own, including its receiver and time-outs, so changes
  // made on the handle are lost unless SaveHostProperty ran first.
  if (THostInfo* h = FindHost(*s, *Handle)) {
    Handle->ReceiverHost = h->Host;
    Handle->ReceiverPort = h->Port;
    Handle->VersionProtocol = h->VersionProtocol;
    Handle->isKeepAlive = h->isKeepAlive;
    Handle->IsProxy = h->IsProxy;
    Handle->isAuthorize = h->isAuthorize;
    Handle->IsCloseSocket = h->IsCloseSocket;
    CopyAuthState(Handle->AuthInfo, h->AuthInfo);
    CopyAuthState(Handle->ProxyInfo, h->ProxyInfo);
    Handle->ConnectTimeOut = h->WaitConnect;
    Handle->WaitSend = h->WaitSend;
    Handle->WaitRecv = h->WaitRecv;
    Handle->CriticalSection = h->CriticalSection;
    return true;
  }
  // Unknown host: defaults are set and false is returned, while the time-outs and CriticalSection
  // stay as they were.
  Handle->isKeepAlive = true;
  Handle->VersionProtocol = Handle->Protocol == kocpHTTP   ? "HTTP/1.1"
                            : Handle->Protocol == kocpRTSP ? "RTSP/1.0"
                                                           : "";
  Handle->IsProxy = Handle->isAuthorize = Handle->IsCloseSocket = false;
  return false;
}

void SaveHostProperty(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle || !s) return;
  TKoxMutexLock lock(s->HostLock);
  THostInfo* h = FindHost(*s, *Handle);
  const bool existing = h != nullptr;
  if (!h) {
    s->HostList.push_back(std::make_unique<THostInfo>());
    h = s->HostList.back().get();
    h->OriginHost = Handle->OriginHost;
    h->OriginPort = Handle->OriginPort;
    h->OriginFileName = Handle->FileName;
    h->CriticalSection = std::make_shared<TKoCriticalSection>();
    // Set only for a new entry. Later saves leave it alone, so a limit lowered by
    // DecreaseMaxConnect is kept.
    h->MaxConnect = glKoInetMaxConnect.load();
  }
  h->Host = Handle->ReceiverHost;
  h->Port = Handle->ReceiverPort;
  h->VersionProtocol = Handle->VersionProtocol;
  h->isKeepAlive = Handle->isKeepAlive;
  h->IsProxy = Handle->IsProxy;
  h->isAuthorize = Handle->isAuthorize;
  h->IsCloseSocket = Handle->IsCloseSocket;
  CopyAuthState(h->AuthInfo, Handle->AuthInfo);
  CopyAuthState(h->ProxyInfo, Handle->ProxyInfo);
  // The lower bounds apply only when an existing entry is updated: a ConnectTimeOut of 200 is then
  // stored as 1000, but as 200 in a new entry.
  h->WaitConnect = existing ? std::max<Int64>(Handle->ConnectTimeOut, 1000) : Handle->ConnectTimeOut;
  h->WaitSend = existing ? std::max<Int64>(Handle->WaitSend, 300) : Handle->WaitSend;
  h->WaitRecv = existing ? std::max<Int64>(Handle->WaitRecv, 300) : Handle->WaitRecv;
  Handle->CriticalSection = h->CriticalSection;
}

Integer GetHostMaxConnectCount(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle) return 0;
  if (s) {
    TKoxMutexLock lock(s->HostLock);
    if (THostInfo* h = FindHost(*s, *Handle)) return h->MaxConnect;
  }
  // Without an entry for the host, the handle's own number serves as the limit.
  return Handle->cOPEN_CONNECT;
}

namespace {
// Called with the pool lock held (the host-table lock comes after it).
Integer AllowedNumberConnectionsLocked(TKoInetState* s, PInet Handle) KOX_REQUIRES(s->ConnectLock) {
  Integer used = 0;
  for (const auto& e : s->ConnectList) {
    if (!e.IsUsed || e.ProxyHost != Handle->ProxyHost || e.ProxyPort != Handle->ProxyPort) continue;
    // A connection counts once if its origin or its receiver matches, so different origins that
    // lead to the same receiver share the allowance.
    if ((e.OriginHost == Handle->OriginHost && e.OriginPort == Handle->OriginPort) ||
        (e.ReceiverHost == Handle->ReceiverHost && e.ReceiverPort == Handle->ReceiverPort))
      ++used;
  }
  // Can be negative: if the limit was lowered to 1 while three connections are in use, the result
  // is -2.
  return GetHostMaxConnectCount(Handle) - used;
}
}  // namespace

Integer GetAllowedNumberConnections(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle || !s) return 0;
  TKoxMutexLock lock(s->ConnectLock);
  return AllowedNumberConnectionsLocked(s, Handle);
}

Integer GetHostConnectCount(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle || !s) return 0;
  TKoxMutexLock lock(s->ConnectLock);
  const Int64 now = KoxGetTickCount();
  Integer n = 0;
  for (const auto& e : s->ConnectList) {
    // Unlike the allowance above, this counts idle entries too and looks at the origin only. An
    // entry not updated for 10 s no longer counts, even if in use, which is why UpdatePInet
    // matters during long transfers.
    if (e.Socket != KO_INVALID_SOCKET && now - e.LastUpdate < kIdleMs && e.ProxyHost == Handle->ProxyHost &&
        e.ProxyPort == Handle->ProxyPort && e.OriginHost == Handle->OriginHost &&
        e.OriginPort == Handle->OriginPort)
      ++n;
  }
  return n;
}

// Blocks until the host has fewer recent connections than its limit. False means that the wait was
// given up because of an abort, the end of the application or a stop of the thread.
bool CheckMaxConnect(PInet Handle) {
  if (!Handle) return false;
  for (;;) {
    const Integer count = GetHostConnectCount(Handle);
    const Integer limit = GetHostMaxConnectCount(Handle);
    if (count < limit) return true;
    if (KoInternetAborted(Handle) || KoxApplicationTerminating()) return false;
    // Serves as a pause of up to one second that an abort cuts short; the next pass of the loop
    // then sees the abort.
    pollfd p{Handle->Abort ? Handle->Abort->Fd() : -1, POLLIN, 0};
    if (KoxPollWithWake(&p, 1, 1000) == KoxPollWoken) return false;
    FreeTimeOutSocketList();
  }
}

void DecreaseMaxConnect(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle || !s) return;
  // Starts from the handle's own number and halves it, rounding down: 5 becomes 2, then 1, and it
  // stays at 1 so that the host can still be reached.
  const Integer limit = std::max(1, Handle->cOPEN_CONNECT / 2);
  {
    TKoxMutexLock lock(s->HostLock);
    if (THostInfo* h = FindHost(*s, *Handle)) h->MaxConnect = limit;
  }
  Handle->cOPEN_CONNECT = limit;
  Handle->ConnectCount = std::min(Handle->ConnectCount, limit);
}

void CloseAllFreeHostConnect(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle || !s) return;
  TKoxMutexLock lock(s->ConnectLock);
  // Runs backwards, so an erase moves only entries that have already been visited.
  for (size_t i = s->ConnectList.size(); i-- > 0;) {
    TKoPoolEntry& e = s->ConnectList[i];
    if (e.IsUsed || e.ProxyHost != Handle->ProxyHost || e.ProxyPort != Handle->ProxyPort) continue;
    if ((e.OriginHost == Handle->OriginHost && e.OriginPort == Handle->OriginPort) ||
        (e.ReceiverHost == Handle->ReceiverHost && e.ReceiverPort == Handle->ReceiverPort)) {
      CloseEntrySocket(e);
      s->ConnectList.erase(s->ConnectList.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void UpdatePInet(PInet Handle) {
  TKoInetState* s = State();
  if (!Handle || !s || Handle->Socket == KO_INVALID_SOCKET) return;
  TKoxMutexLock lock(s->ConnectLock);
  for (size_t i = s->ConnectList.size(); i-- > 0;) {
    if (s->ConnectList[i].Socket == Handle->Socket) {
      s->ConnectList[i].LastUpdate = Handle->LastUpdate;
      return;
    }
  }
}

// Marks the handle's pool entry, so that KoSetConnect later hands the socket only to requests for
// the same target. Target must have the "host:port" form that TunnelTarget builds.
void KoPoolSetTunnel(PInet Handle, const std::string& Target) {
  TKoInetState* s = State();
  if (!Handle || !s) return;
  TKoxMutexLock lock(s->ConnectLock);
  for (auto& e : s->ConnectList)
    if (e.Socket == Handle->Socket) e.TunnelTo = Target;
}

void FreeTimeOutSocketList() {
  TKoInetState* s = State();
  if (!s) return;
  TKoxMutexLock lock(s->ConnectLock);
  const Int64 now = KoxGetTickCount();
  for (size_t i = s->ConnectList.size(); i-- > 0;) {
    TKoPoolEntry& e = s->ConnectList[i];
    // Entries in use are left to their handle however old they are. At an age of exactly 10000 ms
    // an idle entry is neither reused nor swept yet.
    if (!e.IsUsed && now - e.LastUpdate > kIdleMs) {
      CloseEntrySocket(e);
      s->ConnectList.erase(s->ConnectList.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void UpdateSocketList() { FreeTimeOutSocketList(); }

// ---- for tests ----

Integer KoPoolCount(const std::string& OriginHost, Word OriginPort, bool Used) {
  TKoInetState* s = State();
  if (!s) return 0;
  TKoxMutexLock lock(s->ConnectLock);
  return static_cast<Integer>(
      std::count_if(s->ConnectList.begin(), s->ConnectList.end(), [&](const TKoPoolEntry& e) {
        return e.OriginHost == OriginHost && e.OriginPort == OriginPort && e.IsUsed == Used;
      }));
}

// Returns -1 for an unknown host, which cannot be confused with a stored limit of 1 or more.
Integer KoHostMaxConnect(const std::string& OriginHost, Word OriginPort) {
  TKoInetState* s = State();
  if (!s) return -1;
  TKoxMutexLock lock(s->HostLock);
  for (auto& h : s->HostList)
    if (h->OriginHost == OriginHost && h->OriginPort == OriginPort) return h->MaxConnect;
  return -1;
}

// Closes the pooled sockets even if a handle is using them, so no handle should be active. The
// three locks are taken one after the other, not nested, which keeps clear of the lock order.
void KoInetResetForTests() {
  TKoInetState* s = State();
  if (!s) return;
  {
    TKoxMutexLock lock(s->ConnectLock);
    for (auto& e : s->ConnectList) CloseEntrySocket(e);
    s->ConnectList.clear();
  }
  {
    TKoxMutexLock lock(s->HostLock);
    s->HostList.clear();
  }
  TKoxMutexLock lock(s->LookupLock);
  s->LookupNameList.clear();
}

}  // namespace kelvora
