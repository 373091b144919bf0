// Types of the suite's HTTP/1.1 and RTSP/1.0 client: the handle record TInet
// (session, connection and request at once), its authentication state, RTSP
// channels, the time-out profiles, and the process-wide limits. A handle
// belongs to the thread that opened it; only its abort signal (TKoInetAbort)
// is touched by other threads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fmxZkoType_Threads.h"
#include "net/fmxZkoSocket.h"
#include "rtl/Streams.h"
#include "rtl/System.h"

namespace kelvora {

enum TKoTimeOut : uint8_t { kotShort, kotMedium, kotLong, kotHuge };
enum TKoConnectProtocol : uint8_t { kocpHTTP, kocpRTSP };
enum TKoxTypeAuth : uint8_t { komttaUnknow, komtaBasic, komtaDigest };
enum TKoRTSPTypeMedia : uint8_t { kortspVideo, kortspAudio };

// Authentication state of one side (server or proxy).
struct TKoxHeaderInfo {
  std::string UserName;
  std::string Password;
  std::string realm;
  std::string algorithm;
  std::string qop;
  std::string nonce;
  std::string cnonce;
  std::string opaque;  // returned to the server as received
  Integer nc = 0;
  TKoxTypeAuth TypeAuth = komttaUnknow;
  Integer TryCount = 0;
};

// One RTSP media channel (a media section of the session description).
struct TKoxChannelRTSP {
  std::string TypeMedia;
  std::string Control;
  std::string Transport;
  Integer ClientPort = 0;
  Integer ServerPort = 0;
  Integer Index = -1;
  bool IsPlay = false;
};

// The decoder of a chunked body, fed block by block; the state carries
// chunk sizes split across blocks.
struct TKoChunkDecoderState {
  enum TPhase : uint8_t { Size, Extension, AfterData, AfterDataCR, Data, Trailer, TrailerLine, Done, Off };
  TPhase Phase = Size;
  Cardinal Remaining = 0;  // data bytes left in the current chunk
  std::string Digits;      // hex digits of a size line cut by a block
  bool Error = false;      // a size line over 8 hex digits: the body is refused
};

// Lets another thread cut a handle's waits short at once: a flag and an
// eventfd that every wait of the handle polls beside its socket. Shared, so
// a thread that keeps the signal can still raise it after the handle is gone.
class TKoInetAbort {
public:
  TKoInetAbort();
  ~TKoInetAbort();
  TKoInetAbort(const TKoInetAbort&) = delete;
  TKoInetAbort& operator=(const TKoInetAbort&) = delete;

  // Any thread. Stays raised: every later wait of the handle fails at once.
  void Raise();
  bool Raised() const { return FRaised.load(); }
  // The descriptor to poll for POLLIN; -1 when none could be made (then the
  // waits see the flag within one poll step).
  int Fd() const { return FFd; }

private:
  std::atomic<bool> FRaised{false};
  int FFd = -1;
};

using TKoInetAbortRef = std::shared_ptr<TKoInetAbort>;

// The handle. Fields named as the client's record; all of them belong to the
// owner thread except Abort.
struct TInet {
  TKoSocket Socket = KO_INVALID_SOCKET;
  bool isStart = false;
  TKoConnectProtocol Protocol = kocpHTTP;
  std::string Agent;
  std::string ProxyHost;
  Word ProxyPort = 0;
  std::string ReceiverHost;
  Word ReceiverPort = 0;
  std::string FileName;
  std::string OriginHost;
  Word OriginPort = 0;
  std::string OriginFileName;
  sockaddr_storage SockAddr{};  // the peer the socket is connected to (IPv4 or IPv6)
  std::string req;
  bool IsRedirect = false;
  Integer RedirectCount = 0;
  bool IsServiceUnavailable = false;
  std::string Header;
  std::string Query;
  std::string Params;
  Cardinal ContentLength = 0;
  bool Chunked = false;
  Cardinal RemainingChunkSize = 0;
  std::string IncompleteChunkSize;
  Cardinal BytesRead = 0;
  std::unique_ptr<TMemoryStream> Buffer;
  std::string VersionProtocol;
  std::string Session;
  bool isKeepAlive = false;
  bool IsProxy = false;
  bool isAuthorize = false;
  TKoInetAbortRef Abort;
  Integer StepConnect = 0;
  Int64 ConnectTimeOut = 0;
  Cardinal ConnectTry = 0;
  Int64 WaitSend = 0;
  Int64 WaitRecv = 0;
  Word DefaultPort = 0;
  Integer ConnectCount = 0;
  Int64 CSeq = 0;
  Int64 LastUpdate = 0;
  bool IsUsed = false;
  bool IsCloseSocket = false;
  bool IsLocation = false;
  Integer ErrCode = 0;
  std::shared_ptr<TKoCriticalSection> CriticalSection;  // the host entry's lock
  std::string URL;
  std::string ContentBase;
  std::string SessionNum;
  Integer CurChannel = -1;
  Integer ChannelCount = 0;
  std::vector<TKoxChannelRTSP> ChannelRTSP;
  TKoxHeaderInfo AuthInfo;
  TKoxHeaderInfo ProxyInfo;
  Integer cOPEN_CONNECT = 0;
  Integer cTRY_READ = 0;
  Integer cADD_CONNECT = 0;
  Integer cKoINET_CONNECT_TIMEOUT = 0;
  Integer cKoINET_CONNECT_TRY = 0;
  Integer cKoINET_WAIT_RECV = 0;
  Integer cKoINET_WAIT_SEND = 0;
  Integer cKoINET_SLEEP_TIME = 0;
  Integer cKoINET_READ_TRY = 0;

  // ---- state of this client beyond the record ----
  // The socket came from the pool: a peer that closed it while idle is
  // reconnected and the request sent again.
  bool IsReusedSocket = false;
  // A CONNECT tunnel through the proxy is open on the socket.
  bool IsTunnel = false;
  // Body framing of the last reply: its length (-1 unknown), whether the
  // whole body has been delivered, and whether the reply has a body at all.
  Int64 BodyLength = -1;
  Int64 BodyDelivered = 0;
  bool BodyComplete = true;
  bool ChunkedDone = false;  // the final chunk was seen
  Integer Status = 0;        // status of the last reply, 0 none
  TKoChunkDecoderState Chunk;
  // The last head that carried a server challenge: later requests on the
  // handle answer it again without waiting for another 401.
  std::string LastChallengeHead;
  // The request sent last carried a Digest answer; a stale 401 to it is
  // being answered (once per request, so a server that keeps saying stale
  // ends in the 401).
  bool DigestSent = false;
  bool StaleAnswered = false;
  // HttpQueryInfo follows a redirect. A stream reader turns this off: the
  // new place may be another host, and the request carries credentials; the
  // caller then gets the 3xx status.
  bool FollowRedirects = true;
  // Why the last connect made no connection: the Winsock number of its
  // socket error (WSAECONNREFUSED, WSAETIMEDOUT, ...), 0 when it made one or
  // never tried (a host name without an address).
  Integer ConnectError = 0;
  // The proxy's answer when it refused the CONNECT tunnel of the last send
  // (0 and empty otherwise): its status and the phrase of its status line.
  Integer TunnelStatus = 0;
  std::string TunnelPhrase;
};
using PInet = TInet*;

// A host entry: what the client learnt of one origin host and port.
struct THostInfo {
  std::string Host;
  Word Port = 0;
  std::string OriginHost;
  Word OriginPort = 0;
  std::string OriginFileName;
  bool isKeepAlive = false;
  bool IsProxy = false;
  bool isAuthorize = false;
  bool IsCloseSocket = false;
  TKoxHeaderInfo AuthInfo;
  TKoxHeaderInfo ProxyInfo;
  std::string VersionProtocol;
  Int64 WaitConnect = 0;
  Int64 WaitSend = 0;
  Int64 WaitRecv = 0;
  Integer MaxConnect = 0;
  std::shared_ptr<TKoCriticalSection> CriticalSection;
};
using PHostInfo = THostInfo*;

// A cached name look-up (successful ones only).
struct TLookupInfo {
  std::string Host;
  in_addr InAddr{};
};
using PLookupInfo = TLookupInfo*;

// The connection limit of every new host entry, and the cap on parallel URL
// probes of camera discovery.
extern std::atomic<Integer> glKoInetMaxConnect;
// Login attempts of the camera's stream threads.
extern std::atomic<Integer> glLoginAttemptCount;

// Loads a time-out profile into the handle; another value changes nothing.
void SetInetTimeOut(PInet Handle, TKoTimeOut Profile);
// 80 for HTTP, 554 for RTSP, 0 otherwise.
Word GetDefaultPort(TKoConnectProtocol Protocol);
// Ms div 1000 seconds and (Ms mod 1000) * 1000 microseconds.
void KoSetTimeOut(Integer Ms, timeval& TimeVal);
// When Host holds ":", Port := the number after the first ":" (0 when none)
// and Host := the text before it; then a Port of 0 becomes DefPort. The
// colons of an IPv6 literal ("[::1]:8080") are not ports: there the ":" after
// the "]" counts. Result: whether such a ":" was found.
bool GetSeparationHostPort(std::string& Host, Word& Port, Word DefPort);

}  // namespace kelvora
