// The HTTP/1.1 side of the client: a request API in the call order and option
// numbers of the Windows Internet client (open, connect, open request, send,
// query the status, read the body, close), the request head, the reply head,
// Basic and Digest authentication, redirects, the proxy tunnel and chunked
// bodies. A handle and its calls belong to one thread; KoInternetAbort from
// another thread ends its waits.
//
// The reply parsers at the end are pure functions over untrusted bytes.
#pragma once

#include <string>
#include <string_view>

#include "net/fmxZkoInet.h"

namespace kelvora {

// The agent text of handles opened without one.
constexpr const char* KO_DEFAULT_AGENT = "KELVORA";

// InternetSetOption numbers.
constexpr Cardinal INTERNET_OPTION_USERNAME = 28;
constexpr Cardinal INTERNET_OPTION_PASSWORD = 29;
constexpr Cardinal INTERNET_OPTION_PROXY_USERNAME = 43;
constexpr Cardinal INTERNET_OPTION_PROXY_PASSWORD = 44;

// ---- the request API ----

PInet InternetOpen(const char* Agent, Cardinal AccessType, const char* Proxy, const char* ProxyBypass,
                   Cardinal Flags);
PInet InternetConnect(PInet Handle, const std::string& ServerName, Word ServerPort, const char* UserName,
                      const char* Password, Cardinal Service, Cardinal Flags = 0, uintptr_t Context = 0);
// Options 28, 29, 43, 44 store the first BufferLength characters; True for
// those, False for any other. The request text is rebuilt in every case.
bool InternetSetOption(PInet Handle, Cardinal Option, const std::string& Buffer, Cardinal BufferLength);
// Starts a request (level 3); result the handle.
PInet HttpOpenRequest(PInet Handle, const std::string& Verb, const std::string& ObjectName,
                      const char* Version = nullptr, const char* Referrer = nullptr,
                      const char* const* AcceptTypes = nullptr, Cardinal Flags = 0, uintptr_t Context = 0);
// Sends the request, through a CONNECT tunnel when the handle has a proxy.
[[nodiscard]] bool HttpSendRequest(PInet Handle, const char* Headers = nullptr, Cardinal HeadersLength = 0,
                                   const void* Optional = nullptr, Cardinal OptionalLength = 0);
// Reads the reply head, follows up to three redirects and answers one
// challenge of each kind, and besides, once per request, a Digest 401 that
// says its nonce was stale. Status is the three-digit code the server sent,
// 0 when no status line could be read, 504 when nothing came in time.
[[nodiscard]] bool HttpQueryInfo(PInet Handle, Cardinal InfoLevel, Cardinal& Status, Cardinal& Reserved);
// Reads body bytes (chunked coding removed). True with 0 bytes at the end of
// the body, when the peer closed, or after a silent receive window.
[[nodiscard]] bool InternetReadFile(PInet Handle, void* Buffer, Cardinal Size, Cardinal& BytesRead);
bool InternetCloseHandle(PInet& Handle);

// ---- internal operations, open for the RTSP side and tests ----

std::string CreateHeaderHTTP(PInet Handle);
// One reply head (HTTP or RTSP by the handle's protocol).
[[nodiscard]] bool QueryInfo(PInet Handle, Cardinal InfoLevel, Cardinal& Status, Cardinal& Reserved);
// Reads the rest of a body of known length (at most Limit bytes) into the
// handle's Buffer, within the receive window. False when it cannot.
bool KoReadWholeBody(PInet Handle, Int64 Limit);

// ---- parsers of untrusted bytes ----

// Largest reply head accepted: camera heads are a few hundred bytes.
constexpr size_t KO_MAX_REPLY_HEAD = 65536;

// The offset just past the head's blank line (CR LF CR LF, else LF LF), or
// npos when the bytes hold no complete head.
size_t KoFindHeadEnd(std::string_view Bytes);
// What the first bytes of a reply hold. Complete: a head, End just past its
// blank line. Partial: a status line of Protocol ("HTTP" or "RTSP") has
// begun and its head has not ended yet (nothing is known before it has).
// Headless: the bytes do not start with a status line, as the replies of
// HTTP/0.9 servers and some cameras: all of them are body.
enum class TKoHeadScan { Complete, Partial, Headless };
TKoHeadScan KoScanReplyHead(std::string_view Bytes, std::string_view Protocol, size_t& End);
// The status line "PROTO/x.y NNN ...": the code, and the version token; 0
// when the head does not start with a status line of Protocol ("HTTP" or
// "RTSP").
Integer KoParseStatusLine(std::string_view Head, std::string_view Protocol, std::string& Version);
// The reason phrase of the status line ("Not Found"), trimmed, printable
// ASCII only and at most kMaxStatusPhrase characters; empty when none.
inline constexpr size_t kMaxStatusPhrase = 80;
std::string KoStatusLinePhrase(std::string_view Head);
// The trimmed value of the first header line named Name (any case); empty
// when absent.
std::string KoHeaderValue(std::string_view Head, std::string_view Name);
bool KoHasHeader(std::string_view Head, std::string_view Name);

using TKoChunkDecoder = TKoChunkDecoderState;
// Removes the chunk framing from Data in place and returns the data length.
// A character that cannot start a size line switches decoding off, and the
// rest is passed on as received.
size_t KoDecodeChunked(TKoChunkDecoder& State, char* Data, size_t Len);

// An authentication challenge: the first of "WWW-Authenticate: Digest",
// "WWW-Authenticate: Basic", "Proxy-Authenticate: Digest",
// "Proxy-Authenticate: Basic" in the head (names and schemes in any case).
struct TKoChallenge {
  TKoxTypeAuth TypeAuth = komttaUnknow;
  bool Proxy = false;
  std::string realm, nonce, qop, algorithm, opaque;  // unquoted
  // Digest: the nonce of the request answered expired (the credentials held).
  bool stale = false;
};
bool KoParseChallenge(std::string_view Head, TKoChallenge& Challenge);
// The parameters of one challenge (after the scheme), name=value or
// name="quoted, value", separated by commas. Name is looked up in any case.
std::string KoChallengeParam(std::string_view Params, std::string_view Name);

// The Digest answer of RFC 2617 for a challenge (realm, nonce, qop list,
// algorithm, opaque in Info): qop "auth" is chosen when offered (auth-int
// only: with the digest of the empty body); without qop neither qop, nc nor
// cnonce is sent. Info.nc is counted up when a qop is used. HeaderName is
// "Authorization" or "Proxy-Authorization". Result the whole line without
// CR LF.
std::string KoDigestAuthorization(TKoxHeaderInfo& Info, const std::string& HeaderName,
                                  const std::string& Method, const std::string& Uri,
                                  const std::string& CNonce);

}  // namespace kelvora
