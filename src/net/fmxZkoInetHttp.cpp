#include "net/fmxZkoInetHttp.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/fmxZkoType.h"
#include "net/fmxZkoInetRtsp.h"
#include "net/fmxZkoMD5.h"
#include "net/fmxZkoNetEdge.h"
#include "net/fmxZkoURL.h"

namespace kelvora {

namespace {

// A body drained to keep its connection (after a 401, say) is small; larger
// ones are cheaper to drop with their connection.
constexpr Int64 kMaxDrain = 65536;

bool IEquals(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i])))
      return false;
  return true;
}

bool IStartsWith(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && IEquals(S.substr(0, Prefix.size()), Prefix);
}

std::string_view Trim(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t' || S.back() == '\r')) S.remove_suffix(1);
  return S;
}

std::string Upper(std::string S) {
  for (char& c : S) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return S;
}

std::string Lower(std::string S) {
  for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

// Calls Fn(name, value) for each header line after the first line.
template <class F>
void ForEachHeader(std::string_view Head, F&& Fn) {
  size_t pos = Head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < Head.size()) {
    const size_t start = pos + 1;
    size_t end = Head.find('\n', start);
    std::string_view line =
        Head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      if (!Fn(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)))) return;
    }
    pos = end;
  }
}

// A non-negative decimal number of at most 15 digits; -1 otherwise.
Int64 ParseLength(std::string_view S) {
  S = Trim(S);
  if (S.empty() || S.size() > 15) return -1;
  Int64 v = 0;
  for (char c : S) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string H(const std::string& S) { return MD5Print(MD5String(S)); }

std::string MakeCNonce(PInet Handle) {
  char when[64];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(when, sizeof(when), "%H:%M:%S", &tm);
  return H(GetLocalHostAddress() + ":" + when + "." + std::to_string(KoxGetTickCount() % 1000) + ":" +
           Handle->Session);
}

bool SameOrigin(const TInet& Hd) {
  return IEquals(Hd.ReceiverHost, Hd.OriginHost) && Hd.ReceiverPort == Hd.OriginPort;
}

std::string HostPortText(const std::string& Host, Word Port, Word Omit) {
  return Port == 0 || Port == Omit ? Host : Host + ":" + std::to_string(Port);
}

enum class THeadRead { Ok, TimedOut, Closed, Failed, Aborted };

// Reads one reply head, however the server splits it, up to its blank line
// (bounded by KO_MAX_REPLY_HEAD and the receive window). Bytes after the
// head go to Rest. A reply that does not start with a status line has no
// head (Head empty): all its bytes are body. A head cut short (the window
// ends, the peer closes or the bound is reached before its blank line) is
// no reply at all: taking it would report a status the server never
// completed, and its remainder would be read as the next reply.
THeadRead ReadHead(PInet Handle, std::string& Head, std::string& Rest) {
  std::string acc;
  const std::string_view protocol = Handle->Protocol == kocpRTSP ? "RTSP" : "HTTP";
  const Int64 deadline = KoxGetTickCount() + Handle->WaitRecv;
  char buf[8192];
  for (;;) {
    size_t end = 0;
    switch (KoScanReplyHead(acc, protocol, end)) {
      case TKoHeadScan::Complete:
        Head = acc.substr(0, end);
        Rest = acc.substr(end);
        return THeadRead::Ok;
      case TKoHeadScan::Headless:
        Head.clear();
        Rest = std::move(acc);
        return THeadRead::Ok;
      case TKoHeadScan::Partial:
        break;
    }
    if (acc.size() >= KO_MAX_REPLY_HEAD) return THeadRead::Failed;
    const TKoWaitResult w = KoWaitSocket(Handle, POLLIN, deadline);
    if (w == TKoWaitResult::Aborted) return THeadRead::Aborted;
    if (w == TKoWaitResult::TimedOut) return THeadRead::TimedOut;
    if (w == TKoWaitResult::Failed) return THeadRead::Failed;
    const Integer r = KoxRecv(Handle->Socket, buf, sizeof(buf), 0);
    if (r > 0) {
      acc.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && KoxSocketError() == WSAEWOULDBLOCK) continue;
    Handle->ErrCode = r;
    return r == 0 ? THeadRead::Closed : THeadRead::Failed;
  }
}

std::string ProxyAuthorizationLine(PInet Handle, const std::string& Target) {
  TKoxHeaderInfo& p = Handle->ProxyInfo;
  if (p.UserName.empty() || p.TypeAuth == komttaUnknow) return {};
  if (p.TypeAuth == komtaBasic) {
    // Basic credentials are the token alone: a proxy (tinyproxy) refuses the
    // line when anything, a realm say, follows it.
    return "Proxy-Authorization: Basic " + EncodeBase64(p.UserName + ":" + p.Password) + "\r\n";
  }
  return KoDigestAuthorization(p, "Proxy-Authorization", "CONNECT", Target, MakeCNonce(Handle)) + "\r\n";
}

void TakeChallenge(TKoxHeaderInfo& Info, const TKoChallenge& C) {
  Info.TypeAuth = C.TypeAuth;
  Info.realm = C.realm;
  Info.nonce = C.nonce;
  Info.qop = C.qop;
  Info.algorithm = C.algorithm;
  Info.opaque = C.opaque;
}

enum class TTunnel { Open, Refused, Broken };

// Opens a CONNECT tunnel through the proxy on a fresh socket, answering one
// proxy challenge when proxy credentials are set. Refused: the proxy said no
// (asking again would not help); Broken: the connection failed.
TTunnel OpenTunnel(PInet Handle) {
  const std::string target =
      Handle->ReceiverHost + ":" +
      std::to_string(Handle->ReceiverPort ? Handle->ReceiverPort : Handle->DefaultPort);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Handle->IsTunnel) return TTunnel::Open;  // a pooled socket already tunnelled there
    const std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                             ProxyAuthorizationLine(Handle, target) + "\r\n";
    if (!SendRequest(Handle, text)) return TTunnel::Broken;
    std::string head, rest;
    if (ReadHead(Handle, head, rest) != THeadRead::Ok) {
      KoCloseSocket(Handle->Socket);
      return TTunnel::Broken;
    }
    // The proxy's reply goes through the one CONNECT reply parser; this client
    // answers a 407 itself, so only 200 opens the tunnel.
    const Integer status = KoxParseProxyReplyStatus(head);
    if (KoxProxyReplyOpens(head, TKoProxyAccept::OnlyOK) && rest.empty()) {
      Handle->IsTunnel = true;
      KoPoolSetTunnel(Handle, target);
      return TTunnel::Open;
    }
    // The proxy's reply body is not read: the socket goes.
    KoCloseSocket(Handle->Socket);
    TKoChallenge challenge;
    if (status != 407 || attempt > 0 || Handle->ProxyInfo.UserName.empty() ||
        Handle->ProxyInfo.TryCount > 0 || !KoParseChallenge(head, challenge) || !challenge.Proxy) {
      // Kept for the caller's reason: the proxy, not the receiver, said no.
      Handle->TunnelStatus = std::max<Integer>(status, 0);
      Handle->TunnelPhrase = KoStatusLinePhrase(head);
      return TTunnel::Refused;
    }
    ++Handle->ProxyInfo.TryCount;
    TakeChallenge(Handle->ProxyInfo, challenge);
    SaveHostProperty(Handle);  // connecting loads the host's state
    if (!KoSetConnect(Handle)) return TTunnel::Broken;
  }
  return TTunnel::Refused;
}

// Sends the handle's request, connecting (and tunnelling) first when needed;
// a connection that fails is replaced, within the attempts of the profile.
bool SendCurrentRequest(PInet Handle) {
  const Integer maxAttempts = std::max(1, Handle->cOPEN_CONNECT + Handle->cADD_CONNECT);
  Handle->TunnelStatus = 0;
  Handle->TunnelPhrase.clear();
  for (Integer attempt = 0;; ++attempt) {
    if (KoInternetAborted(Handle)) return false;
    if (Handle->Socket == KO_INVALID_SOCKET && !KoSetConnect(Handle)) return false;
    if (Handle->Protocol == kocpHTTP && !Handle->ProxyHost.empty() && !Handle->IsTunnel) {
      const TTunnel t = OpenTunnel(Handle);
      if (t == TTunnel::Refused) return false;
      if (t == TTunnel::Broken) {
        if (attempt + 1 >= maxAttempts) return false;
        KoCloseSocket(Handle->Socket);
        continue;
      }
    }
    if (SendRequest(Handle, Handle->req)) return true;
    if (attempt + 1 >= maxAttempts) return false;
    KoCloseSocket(Handle->Socket);
  }
}

void ResetBody(PInet Handle) {
  Handle->BodyLength = -1;
  Handle->BodyDelivered = 0;
  Handle->BodyComplete = true;
  Handle->Chunk = TKoChunkDecoderState{};
  Handle->Chunked = false;
  Handle->RemainingChunkSize = 0;
  Handle->IncompleteChunkSize.clear();
}

// Body framing of the reply just read.
void SetBodyFraming(PInet Handle, Integer Status) {
  ResetBody(Handle);
  const std::string& head = Handle->Header;
  const bool noBody =
      Handle->Query == "HEAD" || (Status >= 100 && Status < 200) || Status == 204 || Status == 304;
  if (noBody) {
    Handle->BodyLength = 0;
    return;
  }
  if (Handle->Protocol == kocpHTTP && IEquals(KoHeaderValue(head, "Transfer-Encoding"), "chunked")) {
    Handle->Chunked = true;
    Handle->BodyComplete = false;
    return;
  }
  const std::string length = KoHeaderValue(head, "Content-Length");
  Handle->BodyLength = length.empty() ? -1 : ParseLength(length);
  if (Handle->BodyLength < 0) {
    // RTSP replies without a length have no body; HTTP ones run to the close.
    if (Handle->Protocol == kocpRTSP && length.empty())
      Handle->BodyLength = 0;
    else
      Handle->IsCloseSocket = true;
  }
  Handle->BodyComplete = Handle->BodyLength == 0;
}

// What the HTTP reply head says about the connection, status and location.
void ReadHttpHead(PInet Handle, Integer& Status) {
  const std::string& head = Handle->Header;
  std::string version;
  Status = KoParseStatusLine(head, "HTTP", version);
  const std::string upper = Upper(head);
  Handle->IsCloseSocket = false;
  if (version == "HTTP/1.0") {
    Handle->IsCloseSocket = true;
    Handle->VersionProtocol = "HTTP/1.0";
    Handle->isKeepAlive = upper.find("CONNECTION: KEEP-ALIVE") != std::string::npos;
  } else if (version == "HTTP/0.9") {
    Handle->VersionProtocol = "HTTP/0.9";
    Handle->isKeepAlive = false;
    Handle->IsCloseSocket = true;
  } else {
    Handle->VersionProtocol = "HTTP/1.1";
    Handle->isKeepAlive = true;
  }
  if (Status == 200) {
    const Int64 length = ParseLength(KoHeaderValue(head, "Content-Length"));
    Handle->ContentLength = length < 0 || length > 0xFFFFFFFFLL ? 0 : static_cast<Cardinal>(length);
    Handle->BytesRead = 0;
  }

  Handle->IsLocation = false;
  const bool redirectStatus =
      Status == 301 || Status == 302 || Status == 303 || Status == 307 || Status == 308;
  const std::string location = KoHeaderValue(head, "Location");
  if (redirectStatus && !location.empty()) {
    std::string host, path;
    Word port = 0;
    if (location[0] == '/') {  // a relative reference stays on the current host
      host = Handle->ReceiverHost;
      port = Handle->ReceiverPort ? Handle->ReceiverPort : 80;
      path = location;
    } else {
      ParseURL2(location, host, path, port, 80);
    }
    if (path.empty()) path = "/";
    const Word curPort = Handle->ReceiverPort ? Handle->ReceiverPort : 80;
    const Word originPort = Handle->OriginPort ? Handle->OriginPort : 80;
    const bool sameAsCurrent = host == Handle->ReceiverHost && path == Handle->FileName && port == curPort;
    const bool sameAsOrigin =
        host == Handle->OriginHost && path == Handle->OriginFileName && port == originPort;
    Handle->IsLocation = !host.empty() && !sameAsCurrent && !sameAsOrigin;
    if (Handle->IsLocation && Handle->FollowRedirects) {
      Handle->ReceiverHost = host;
      Handle->FileName = path;
      Handle->ReceiverPort = port;
    }
  }
  if (Status == 200) Handle->isKeepAlive = head.find("Connection: Keep-Alive") != std::string::npos;
  if (head.empty()) {  // a reply without head runs to the close
    Handle->isKeepAlive = false;
    Handle->IsCloseSocket = true;
  }
  if (Status == 305) Handle->IsProxy = true;
  if (Status == 401) Handle->isAuthorize = true;
  if (upper.find("CONNECTION: CLOSE") != std::string::npos) Handle->IsCloseSocket = true;
  SaveHostProperty(Handle);
}

// Delivers body bytes from the bytes that came with the head, then from the
// socket. Count is the number of data bytes put into Buf.
bool ReadBody(PInet Handle, char* Buf, Cardinal Size, Cardinal& Count, Integer& ReadTries);

// A body without an end of its own: no length and no chunking (it runs to
// the close), or a multipart stream such as a camera's MJPEG, chunked or
// not.
bool IsEndlessStream(PInet Handle) {
  if (!Handle->Chunked && Handle->BodyLength < 0) return true;
  return IStartsWith(KoHeaderValue(Handle->Header, "Content-Type"), "multipart/");
}

// Accounts for Raw bytes just placed in Buf and removes chunk framing.
bool TakeBodyBytes(PInet Handle, char* Buf, size_t Raw, Cardinal& Count) {
  size_t n = Raw;
  if (!Handle->Chunked && Handle->Chunk.Phase != TKoChunkDecoderState::Off) {
    Handle->BodyDelivered += static_cast<Int64>(Raw);
    if (Handle->BodyLength >= 0 && Handle->BodyDelivered >= Handle->BodyLength) Handle->BodyComplete = true;
  } else if (Handle->Chunked) {
    n = KoDecodeChunked(Handle->Chunk, Buf, Raw);
    Handle->RemainingChunkSize = Handle->Chunk.Remaining;
    Handle->IncompleteChunkSize = Handle->Chunk.Digits;
    if (Handle->Chunk.Error) {
      Handle->IsCloseSocket = true;
      Handle->BodyComplete = false;
      return false;
    }
    if (Handle->Chunk.Phase == TKoChunkDecoderState::Done) Handle->BodyComplete = true;
    if (Handle->Chunk.Phase == TKoChunkDecoderState::Off) {
      // Not chunked after all: the rest runs to the close.
      Handle->Chunked = false;
      Handle->IsCloseSocket = true;
    }
  }
  Count = static_cast<Cardinal>(n);
  Handle->BytesRead += Count;
  return true;
}

bool ReadBody(PInet Handle, char* Buf, Cardinal Size, Cardinal& Count, Integer& ReadTries) {
  Count = 0;
  if (Size == 0 || Handle->BodyComplete) return true;
  TMemoryStream& pending = *Handle->Buffer;
  // A small read of the bytes that came with the head may hold chunk
  // framing only: the rest of them is decoded before the socket is waited
  // on, since the peer may have sent all it will and closed.
  while (pending.Position() < pending.Size()) {
    Int64 n = std::min<Int64>(Size, pending.Size() - pending.Position());
    if (!Handle->Chunked && Handle->BodyLength >= 0)
      n = std::min<Int64>(n, Handle->BodyLength - Handle->BodyDelivered);
    n = pending.Read(Buf, n);
    if (pending.Position() >= pending.Size()) pending.Clear();
    if (n <= 0) break;
    if (!TakeBodyBytes(Handle, Buf, static_cast<size_t>(n), Count)) return false;
    if (Count > 0 || Handle->BodyComplete) return true;
  }
  if (Handle->Socket == KO_INVALID_SOCKET) return false;
  const Int64 deadline = KoxGetTickCount() + Handle->WaitRecv;
  for (;;) {
    const TKoWaitResult w = KoWaitSocket(Handle, POLLIN, deadline);
    if (w == TKoWaitResult::Aborted || w == TKoWaitResult::Failed) {
      Handle->ErrCode = -1;
      return false;
    }
    if (w == TKoWaitResult::TimedOut) return true;  // silent for the whole window
    Int64 want = Size;
    if (!Handle->Chunked && Handle->BodyLength >= 0)
      want = std::min<Int64>(want, Handle->BodyLength - Handle->BodyDelivered);
    const Integer r = KoxRecv(Handle->Socket, Buf, static_cast<Integer>(want), 0);
    Handle->ErrCode = r;
    if (r > 0) {
      if (!TakeBodyBytes(Handle, Buf, static_cast<size_t>(r), Count)) return false;
      if (Count > 0 || Handle->BodyComplete) return true;
      continue;  // only chunk framing came: wait for data
    }
    if (r == 0) {  // the peer closed: the end of the body
      Handle->IsCloseSocket = true;
      if (!Handle->Chunked && Handle->BodyLength < 0) Handle->BodyComplete = true;
      // A body of known length that stops short is cut, not ended.
      return IsEndlessStream(Handle);
    }
    const Integer err = KoxSocketError();
    if (err == WSAEWOULDBLOCK) continue;
    // A stream goes on after a break in a new reply; a body of known length
    // would be joined to the start of another copy of itself once the
    // caller has some of it.
    const bool repair = IsEndlessStream(Handle) || Handle->BytesRead == 0;
    if ((err == WSAECONNRESET || err == WSAENOTSOCK) && repair && ++ReadTries < Handle->cTRY_READ) {
      // The connection broke under a stream: ask again on a new one; the
      // new reply's head is read afresh.
      KoCloseSocket(Handle->Socket);
      Cardinal status = 0, reserved = 0;
      if (!SendCurrentRequest(Handle) || !QueryInfo(Handle, 0, status, reserved) || status != 200) {
        KoCloseSocket(Handle->Socket);
        return false;
      }
      return ReadBody(Handle, Buf, Size, Count, ReadTries);
    }
    return false;
  }
}

// Reads and drops the rest of a small body so that its connection can carry
// the next request. False when the body is too large or does not come.
bool DrainBody(PInet Handle) {
  if (Handle->BodyComplete) return true;
  if (!Handle->Chunked && (Handle->BodyLength < 0 || Handle->BodyLength - Handle->BodyDelivered > kMaxDrain))
    return false;
  char buf[4096];
  Int64 drained = 0;
  Integer tries = Handle->cTRY_READ;  // no reconnects while draining
  while (!Handle->BodyComplete && drained <= kMaxDrain) {
    Cardinal n = 0;
    if (!ReadBody(Handle, buf, sizeof(buf), n, tries) || n == 0) return Handle->BodyComplete;
    drained += n;
  }
  return Handle->BodyComplete;
}

}  // namespace

// ---- parsers ----

size_t KoFindHeadEnd(std::string_view Bytes) {
  const size_t crlf = Bytes.find("\r\n\r\n");
  if (crlf != std::string_view::npos) return crlf + 4;
  const size_t lf = Bytes.find("\n\n");
  return lf == std::string_view::npos ? std::string_view::npos : lf + 2;
}

TKoHeadScan KoScanReplyHead(std::string_view Bytes, std::string_view Protocol, size_t& End) {
  End = 0;
  // Stray blank lines before the status line are tolerated (see below).
  std::string_view b = Bytes;
  while (!b.empty() && (b.front() == '\r' || b.front() == '\n')) b.remove_prefix(1);
  const size_t n = std::min(b.size(), Protocol.size() + 1);
  if (b.substr(0, std::min(n, Protocol.size())) != Protocol.substr(0, std::min(n, Protocol.size())) ||
      (n > Protocol.size() && b[Protocol.size()] != '/'))
    return TKoHeadScan::Headless;
  const size_t end = KoFindHeadEnd(Bytes);
  if (end == std::string_view::npos) return TKoHeadScan::Partial;
  End = end;
  return TKoHeadScan::Complete;
}

Integer KoParseStatusLine(std::string_view Head, std::string_view Protocol, std::string& Version) {
  Version.clear();
  // Some servers send a stray blank line before the status line.
  while (!Head.empty() && (Head.front() == '\r' || Head.front() == '\n')) Head.remove_prefix(1);
  if (Head.size() < Protocol.size() + 1 || Head.substr(0, Protocol.size()) != Protocol ||
      Head[Protocol.size()] != '/')
    return 0;
  const size_t sp = Head.find_first_of(" \r\n");
  if (sp == std::string_view::npos || Head[sp] != ' ' || sp > Protocol.size() + 8) return 0;
  Version = std::string(Head.substr(0, sp));
  size_t p = sp;
  while (p < Head.size() && Head[p] == ' ') ++p;
  if (p + 3 > Head.size()) return 0;
  Integer code = 0;
  for (size_t i = p; i < p + 3; ++i) {
    if (Head[i] < '0' || Head[i] > '9') return 0;
    code = code * 10 + (Head[i] - '0');
  }
  if (p + 3 < Head.size() && Head[p + 3] != ' ' && Head[p + 3] != '\r' && Head[p + 3] != '\n') return 0;
  return code >= 100 ? code : 0;
}

std::string KoStatusLinePhrase(std::string_view Head) {
  while (!Head.empty() && (Head.front() == '\r' || Head.front() == '\n')) Head.remove_prefix(1);
  const std::string_view line = Head.substr(0, Head.find_first_of("\r\n"));
  // "PROTO/x.y NNN phrase": the phrase follows the second blank.
  size_t p = line.find(' ');
  if (p == std::string_view::npos) return {};
  while (p < line.size() && line[p] == ' ') ++p;
  p = line.find(' ', p);
  if (p == std::string_view::npos) return {};
  std::string phrase;
  // It ends in a reason a person reads: printable ASCII only, and short.
  for (size_t i = p + 1; i < line.size() && phrase.size() < kMaxStatusPhrase; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7F) phrase.push_back(static_cast<char>(c));
  }
  while (!phrase.empty() && phrase.front() == ' ') phrase.erase(0, 1);
  while (!phrase.empty() && phrase.back() == ' ') phrase.pop_back();
  return phrase;
}

std::string KoHeaderValue(std::string_view Head, std::string_view Name) {
  std::string value;
  ForEachHeader(Head, [&](std::string_view N, std::string_view V) {
    if (!IEquals(N, Name)) return true;
    value = std::string(V);
    return false;
  });
  return value;
}

bool KoHasHeader(std::string_view Head, std::string_view Name) {
  bool found = false;
  ForEachHeader(Head, [&](std::string_view N, std::string_view) {
    found = IEquals(N, Name);
    return !found;
  });
  return found;
}

size_t KoDecodeChunked(TKoChunkDecoder& S, char* Data, size_t Len) {
  using P = TKoChunkDecoderState;
  size_t out = 0, i = 0;
  auto endSizeLine = [&] {
    if (S.Digits.empty()) {  // a size line without digits: not chunked after all
      S.Phase = P::Off;
      return;
    }
    const Cardinal size = static_cast<Cardinal>(std::stoul(S.Digits, nullptr, 16));
    S.Digits.clear();
    if (size == 0) {
      S.Phase = P::Trailer;
    } else {
      S.Remaining = size;
      S.Phase = P::Data;
    }
  };
  while (i < Len && !S.Error) {
    const char c = Data[i];
    switch (S.Phase) {
      case P::Data: {
        const size_t n = std::min<size_t>(S.Remaining, Len - i);
        std::memmove(Data + out, Data + i, n);
        out += n;
        i += n;
        S.Remaining -= static_cast<Cardinal>(n);
        if (S.Remaining == 0) S.Phase = P::AfterData;
        break;
      }
      case P::AfterData:
        if (c == '\r') {
          ++i;
          S.Phase = P::AfterDataCR;
        } else if (c == '\n') {
          ++i;
          S.Phase = P::Size;
        } else {
          S.Phase = P::Size;  // tolerated: a chunk not followed by its line end
        }
        break;
      case P::AfterDataCR:
        if (c == '\n') ++i;
        S.Phase = P::Size;
        break;
      case P::Size:
        if (std::isxdigit(static_cast<unsigned char>(c))) {
          // Eight hex digits already exceed any body this client accepts.
          if (S.Digits.size() >= 8) {
            S.Error = true;
            break;
          }
          S.Digits.push_back(c);
          ++i;
        } else if (c == '\r') {
          ++i;
        } else if (c == '\n') {
          ++i;
          endSizeLine();
        } else if ((c == ';' || c == ' ' || c == '\t') && !S.Digits.empty()) {
          ++i;
          S.Phase = P::Extension;  // chunk extensions carry nothing for us
        } else {
          S.Phase = P::Off;
        }
        break;
      case P::Extension:
        ++i;
        if (c == '\n') endSizeLine();
        break;
      case P::Trailer:
        ++i;
        if (c == '\n')
          S.Phase = P::Done;
        else if (c != '\r')
          S.Phase = P::TrailerLine;
        break;
      case P::TrailerLine:
        ++i;
        if (c == '\n') S.Phase = P::Trailer;
        break;
      case P::Done:
        i = Len;
        break;
      case P::Off:
        std::memmove(Data + out, Data + i, Len - i);
        out += Len - i;
        i = Len;
        break;
    }
  }
  return out;
}

std::string KoChallengeParam(std::string_view Params, std::string_view Name) {
  size_t i = 0;
  while (i < Params.size()) {
    while (i < Params.size() && (Params[i] == ' ' || Params[i] == '\t' || Params[i] == ',')) ++i;
    const size_t nameStart = i;
    while (i < Params.size() && Params[i] != '=' && Params[i] != ',' && Params[i] != ' ') ++i;
    const std::string_view name = Params.substr(nameStart, i - nameStart);
    while (i < Params.size() && Params[i] == ' ') ++i;
    if (i >= Params.size() || Params[i] != '=') {
      if (i < Params.size() && Params[i] != ',') ++i;  // a bare token
      continue;
    }
    ++i;
    while (i < Params.size() && Params[i] == ' ') ++i;
    std::string value;
    if (i < Params.size() && Params[i] == '"') {
      ++i;
      while (i < Params.size() && Params[i] != '"') {
        if (Params[i] == '\\' && i + 1 < Params.size()) ++i;
        value.push_back(Params[i++]);
      }
      if (i < Params.size()) ++i;  // closing quote
    } else {
      const size_t start = i;
      while (i < Params.size() && Params[i] != ',') ++i;
      value = std::string(Trim(Params.substr(start, i - start)));
    }
    if (IEquals(name, Name)) return value;
  }
  return {};
}

bool KoParseChallenge(std::string_view Head, TKoChallenge& C) {
  C = TKoChallenge{};
  struct TKind {
    const char* Header;
    const char* Scheme;
    TKoxTypeAuth Type;
    bool Proxy;
  };
  static constexpr TKind kinds[] = {{"WWW-Authenticate", "Digest", komtaDigest, false},
                                    {"WWW-Authenticate", "Basic", komtaBasic, false},
                                    {"Proxy-Authenticate", "Digest", komtaDigest, true},
                                    {"Proxy-Authenticate", "Basic", komtaBasic, true}};
  for (const TKind& k : kinds) {
    bool found = false;
    ForEachHeader(Head, [&](std::string_view N, std::string_view V) {
      if (!IEquals(N, k.Header) || !IStartsWith(V, k.Scheme)) return true;
      const std::string_view rest = V.substr(std::strlen(k.Scheme));
      if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t') return true;
      C.TypeAuth = k.Type;
      C.Proxy = k.Proxy;
      C.realm = KoChallengeParam(rest, "realm");
      C.nonce = KoChallengeParam(rest, "nonce");
      C.qop = KoChallengeParam(rest, "qop");
      C.algorithm = KoChallengeParam(rest, "algorithm");
      C.opaque = KoChallengeParam(rest, "opaque");
      C.stale = IEquals(KoChallengeParam(rest, "stale"), "true");
      found = true;
      return false;
    });
    if (found) return true;
  }
  return false;
}

std::string KoDigestAuthorization(TKoxHeaderInfo& Info, const std::string& HeaderName,
                                  const std::string& Method, const std::string& Uri,
                                  const std::string& CNonce) {
  // The qop to answer: "auth" when offered, else "auth-int", else none.
  std::string qop;
  {
    std::string_view list = Info.qop;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view token = Trim(list.substr(0, comma));
      if (IEquals(token, "auth")) qop = "auth";
      if (IEquals(token, "auth-int") && qop.empty()) qop = "auth-int";
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  std::string ha1 = H(Info.UserName + ":" + Info.realm + ":" + Info.Password);
  if (IEquals(Info.algorithm, "MD5-sess")) ha1 = H(ha1 + ":" + Info.nonce + ":" + CNonce);
  const std::string ha2 = qop == "auth-int" ? H(Method + ":" + Uri + ":" + H("")) : H(Method + ":" + Uri);
  std::string response;
  char nc[9] = {};
  if (!qop.empty()) {
    ++Info.nc;
    std::snprintf(nc, sizeof(nc), "%08x", static_cast<unsigned>(Info.nc));
    Info.cnonce = CNonce;
    response = H(ha1 + ":" + Info.nonce + ":" + nc + ":" + CNonce + ":" + qop + ":" + ha2);
  } else {
    response = H(ha1 + ":" + Info.nonce + ":" + ha2);
  }
  std::string line = HeaderName + ": Digest username=\"" + Info.UserName + "\", realm=\"" + Info.realm +
                     "\", nonce=\"" + Info.nonce + "\", uri=\"" + Uri +
                     "\", algorithm=" + (Info.algorithm.empty() ? std::string("MD5") : Info.algorithm) +
                     ", response=\"" + response + "\"";
  if (!qop.empty()) line += ", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + CNonce + "\"";
  if (!Info.opaque.empty()) line += ", opaque=\"" + Info.opaque + "\"";
  return line;
}

// ---- the request API ----

PInet InternetOpen(const char* Agent, Cardinal AccessType, const char* Proxy, const char* ProxyBypass,
                   Cardinal Flags) {
  return KoInternetOpen(Agent, AccessType, Proxy, ProxyBypass, Flags);
}

PInet InternetConnect(PInet Handle, const std::string& ServerName, Word ServerPort, const char* UserName,
                      const char* Password, Cardinal Service, Cardinal Flags, uintptr_t Context) {
  return KoInternetConnect(Handle, ServerName, ServerPort, UserName, Password, Service, Flags, Context);
}

bool InternetCloseHandle(PInet& Handle) { return KoInternetCloseHandle(Handle); }

bool InternetSetOption(PInet Handle, Cardinal Option, const std::string& Buffer, Cardinal BufferLength) {
  if (!Handle) return false;
  const std::string value = Buffer.substr(0, BufferLength);
  bool known = true;
  switch (Option) {
    case INTERNET_OPTION_USERNAME:
      Handle->AuthInfo.UserName = value;
      break;
    case INTERNET_OPTION_PASSWORD:
      Handle->AuthInfo.Password = value;
      break;
    case INTERNET_OPTION_PROXY_USERNAME:
      Handle->ProxyInfo.UserName = value;
      break;
    case INTERNET_OPTION_PROXY_PASSWORD:
      Handle->ProxyInfo.Password = value;
      break;
    default:
      known = false;
  }
  Handle->req = CreateHeaderHTTP(Handle);
  return known;
}

PInet HttpOpenRequest(PInet Handle, const std::string& Verb, const std::string& ObjectName, const char*,
                      const char*, const char* const*, Cardinal, uintptr_t) {
  if (!Handle) return nullptr;
  Handle->Buffer->Clear();
  Handle->BytesRead = 0;
  Handle->IsLocation = Handle->IsRedirect = false;
  ResetBody(Handle);
  Handle->FileName = ObjectName.empty() ? "/" : ObjectName;
  if (Handle->OriginFileName.empty()) Handle->OriginFileName = Handle->FileName;
  Handle->Query = Verb;
  Handle->Params.clear();
  GetSeparationHostPort(Handle->ReceiverHost, Handle->ReceiverPort, 80);
  LoadHostProperty(Handle);
  Handle->req = CreateHeaderHTTP(Handle);
  Handle->StepConnect = 3;
  return Handle;
}

std::string CreateHeaderHTTP(PInet Handle) {
  if (!Handle) return {};
  std::string r;
  r += Handle->Query + " " + Handle->FileName + " " + Handle->VersionProtocol + "\r\n";
  r += "Host: " + Lower(HostPortText(Handle->ReceiverHost, Handle->ReceiverPort, 80)) + "\r\n";
  r += "User-Agent: " + (Handle->Agent.empty() ? std::string(KO_DEFAULT_AGENT) : Handle->Agent) + "\r\n";
  r += "Accept: */*;q=0.1\r\n";
  r += "Accept-Encoding: identity\r\n";
  r += "Accept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\n";
  r += "Accept-Charset: windows-1251,utf-8;q=0.7,*;q=0.7\r\n";
  if (Handle->isKeepAlive) r += "Connection: Keep-Alive\r\n";
  r += "Pragma: no-cache\r\n";
  r += "Cache-Control: no-cache\r\n";
  r += "Content-Length: " + std::to_string(Handle->Params.size()) + "\r\n";
  r += "Content-Type: application/x-www-form-urlencoded\r\n";

  // Credentials go only to the host and port they were given for.
  Handle->DigestSent = false;
  TKoChallenge challenge;
  const std::string& challengeHead = KoParseChallenge(Handle->Header, challenge) && !challenge.Proxy
                                         ? Handle->Header
                                         : Handle->LastChallengeHead;
  if (Handle->isAuthorize && !Handle->AuthInfo.UserName.empty() &&
      Handle->AuthInfo.TypeAuth != komttaUnknow && SameOrigin(*Handle) &&
      KoParseChallenge(challengeHead, challenge) && !challenge.Proxy) {
    TKoxHeaderInfo& a = Handle->AuthInfo;
    if (challenge.TypeAuth == komtaDigest) {
      const bool sameNonce = a.nonce == challenge.nonce;
      TakeChallenge(a, challenge);
      if (!sameNonce) a.nc = 0;
      r += KoDigestAuthorization(a, "Authorization", Handle->Query, Handle->FileName, MakeCNonce(Handle)) +
           "\r\n";
      Handle->DigestSent = true;
    } else {
      a.TypeAuth = komtaBasic;
      a.realm = challenge.realm;
      r += "Authorization: Basic " + EncodeBase64(a.UserName + ":" + a.Password) + "\r\n";
    }
  }
  if (!Handle->IsUsed) r += "Connection: close\r\n";
  if (!Handle->Params.empty()) r += Handle->Params;
  r += "\r\n";
  return r;
}

bool HttpSendRequest(PInet Handle, const char*, Cardinal, const void*, Cardinal) {
  if (!Handle) return false;
  return SendCurrentRequest(Handle);
}

bool QueryInfo(PInet Handle, Cardinal /*InfoLevel*/, Cardinal& Status, Cardinal& /*Reserved*/) {
  Status = 0;
  if (!Handle) return false;
  Handle->StepConnect = 4;
  if (Handle->Socket == KO_INVALID_SOCKET) return false;
  Handle->Header.clear();
  std::string head, rest;
  THeadRead r;
  const Integer maxAttempts = std::max(1, Handle->cOPEN_CONNECT + Handle->cADD_CONNECT);
  for (Integer attempt = 0;; ++attempt) {
    r = ReadHead(Handle, head, rest);
    // A pooled connection that the server closed while it was idle: the
    // request goes again on another connection.
    const bool stale = (r == THeadRead::Closed || r == THeadRead::Failed) && Handle->IsReusedSocket;
    if (!stale || attempt + 1 >= maxAttempts) break;
    KoCloseSocket(Handle->Socket);
    Handle->IsReusedSocket = false;
    if (!SendCurrentRequest(Handle)) {
      r = THeadRead::Failed;
      break;
    }
  }
  Handle->StepConnect = 4;  // a repeated request went through level 3
  Handle->LastUpdate = KoxGetTickCount();
  UpdateWaitRecv(Handle, 0);
  if (r != THeadRead::Ok) {
    Handle->ErrCode = -1;
    if (r == THeadRead::TimedOut) Status = 504;
    // Whatever of the reply is still to come must not meet the next request.
    KoCloseSocket(Handle->Socket);
    return false;
  }
  Handle->IsReusedSocket = false;  // a reply came: the connection is good
  UpdatePInet(Handle);
  Handle->Header = KoUtf8ToString(head);
  Handle->Buffer->Clear();
  if (!rest.empty()) {
    Handle->Buffer->WriteBuffer(rest.data(), static_cast<int64_t>(rest.size()));
    Handle->Buffer->SetPosition(0);
  }

  Integer status = 0;
  if (Handle->Protocol == kocpRTSP) {
    SetBodyFraming(Handle, 0);
    KoReadRTSPReplyHead(Handle, status);
  } else {
    ReadHttpHead(Handle, status);
    SetBodyFraming(Handle, status);
  }
  Handle->Status = status;
  Status = static_cast<Cardinal>(status);
  Handle->ErrCode = status;
  Handle->IsServiceUnavailable = status == 503;
  if (status == 503 && Handle->Header.find("many connections") != std::string::npos)
    DecreaseMaxConnect(Handle);
  Handle->IsRedirect = Handle->IsLocation &&
                       (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
  if (Handle->IsRedirect || status == 503) {
    KoCloseSocket(Handle->Socket);
    return false;
  }
  return true;
}

bool KoReadWholeBody(PInet Handle, Int64 Limit) {
  if (!Handle || Handle->BodyComplete) return true;
  if (Handle->BodyLength < 0 || Handle->BodyLength > Limit) return false;
  TMemoryStream& pending = *Handle->Buffer;
  const Int64 deadline = KoxGetTickCount() + Handle->WaitRecv;
  char buf[4096];
  while (pending.Size() < Handle->BodyLength) {
    if (KoWaitSocket(Handle, POLLIN, deadline) != TKoWaitResult::Ready) return false;
    const Integer want =
        static_cast<Integer>(std::min<Int64>(sizeof(buf), Handle->BodyLength - pending.Size()));
    const Integer r = KoxRecv(Handle->Socket, buf, want, 0);
    if (r > 0) {
      const int64_t pos = pending.Position();
      pending.SetPosition(pending.Size());
      pending.WriteBuffer(buf, r);
      pending.SetPosition(pos);
    } else if (r == 0 || KoxSocketError() != WSAEWOULDBLOCK) {
      Handle->IsCloseSocket = true;
      return false;
    }
  }
  return true;
}

bool HttpQueryInfo(PInet Handle, Cardinal InfoLevel, Cardinal& Status, Cardinal& Reserved) {
  Status = 0;
  if (!Handle || Handle->Socket == KO_INVALID_SOCKET || Handle->RedirectCount > 3) return false;
  const bool ok = QueryInfo(Handle, InfoLevel, Status, Reserved);
  if (Status == 401 || Status == 407) {
    TKoChallenge challenge;
    if (KoParseChallenge(Handle->Header, challenge)) {
      TKoxHeaderInfo& info = challenge.Proxy ? Handle->ProxyInfo : Handle->AuthInfo;
      info.TypeAuth = challenge.TypeAuth;
      info.realm = challenge.realm;
      if (!challenge.Proxy) Handle->LastChallengeHead = Handle->Header;
      SaveHostProperty(Handle);  // the next request loads the host's state
    }
  }

  if (!ok && Handle->IsRedirect && Handle->FollowRedirects) {
    Handle->IsRedirect = Handle->IsLocation = false;
    ++Handle->RedirectCount;
    if (Handle->RedirectCount > 3) return false;
    if (Handle->IsCloseSocket) KoCloseSocket(Handle->Socket);
    SaveHostProperty(Handle);
    HttpOpenRequest(Handle, Handle->Query == "HEAD" ? "HEAD" : "GET", Handle->FileName);
    if (!HttpSendRequest(Handle)) return false;
    return HttpQueryInfo(Handle, InfoLevel, Status, Reserved);
  }
  if (ok && Status == 401) {
    // Without credentials the caller gets the 401 to decide on.
    if (Handle->AuthInfo.UserName.empty() || !SameOrigin(*Handle)) return true;
    const auto askAgain = [&] {
      if (Handle->IsCloseSocket || !DrainBody(Handle)) KoCloseSocket(Handle->Socket);
      HttpOpenRequest(Handle, Handle->Query, Handle->FileName);
      return HttpSendRequest(Handle) && HttpQueryInfo(Handle, InfoLevel, Status, Reserved);
    };
    // A stale nonce refused our digest, not the password: answered once with
    // the new nonce, and not counted as a try of the credentials.
    TKoChallenge challenge;
    if (Handle->DigestSent && !Handle->StaleAnswered && KoParseChallenge(Handle->Header, challenge) &&
        !challenge.Proxy && challenge.TypeAuth == komtaDigest && challenge.stale) {
      Handle->StaleAnswered = true;
      const bool answered = askAgain();
      Handle->StaleAnswered = false;
      return answered;
    }
    if (++Handle->AuthInfo.TryCount > 1) return false;
    return askAgain();
  }
  return ok;
}

bool InternetReadFile(PInet Handle, void* Buffer, Cardinal Size, Cardinal& BytesRead) {
  BytesRead = 0;
  if (!Handle || !Buffer) return false;
  const bool pending = Handle->Buffer->Position() < Handle->Buffer->Size();
  if (Handle->Socket == KO_INVALID_SOCKET && !pending) return false;
  Integer tries = 0;
  Cardinal count = 0;
  const bool ok = ReadBody(Handle, static_cast<char*>(Buffer), Size, count, tries);
  UpdateWaitRecv(Handle, 0);
  Handle->LastUpdate = KoxGetTickCount();
  UpdatePInet(Handle);
  BytesRead = ok ? count : 0;
  return ok;
}

}  // namespace kelvora
