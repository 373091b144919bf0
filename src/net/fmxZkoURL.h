// Text routines for URLs and for the replies of IP cameras: splitting URLs and
// taking credentials in and out of them, Host header texts, percent-encoding,
// base64, and value lookups in Key=value, Key:value and <Key>value</Key>
// replies. Stateless and never raising: any thread.
//
// Strings are UTF-8. Keys match ASCII case-insensitively; values keep their
// case. Length caps count characters (code points), never bytes.
#pragma once

#include <string>

#include "rtl/System.h"

namespace kelvora {

// ---- URLs ----

// The length of URL's scheme with its "://" ("http://" of
// "http://cam/x"); 0 when the URL does not start with one. As RFC 3986
// reads a scheme: a letter, then letters, digits, "+", "-" or ".", so a
// "://" further on (in a path or a query: "cam/cgi?next=http://x") is none.
size_t URLSchemeLength(const std::string& URL);

// A URL cut up to its path: the one reading of a URL's host part that every
// routine here and every road shares. The authority runs from after the
// scheme's "://" (or from the start) to the first "/", "\", "?" or "#"; its
// last "@" ends the user part; the port's colon is the one after an IPv6
// literal's "]", else the only colon (an IPv6 address without brackets has
// no port).
struct TKoURLParts {
  std::string Scheme;    // up to and including the scheme's "://"; empty without one
  bool HasUser = false;  // the authority holds an "@"
  std::string UserInfo;  // before that "@", as written (still percent-encoded)
  std::string Host;      // brackets of an IPv6 literal kept; empty when the URL names none
  bool HasPort = false;  // a colon follows the host
  std::string PortText;  // after that colon, as written; empty for "host:"
  std::string Rest;      // from the "/", "\", "?" or "#" that ends the authority on
  size_t UserStart = 0;  // where the user part (or, without one, the host) starts in the URL
  size_t HostStart = 0;  // where the host starts in the URL
};
TKoURLParts SplitURLAuthority(const std::string& URL);

// Splits URL into Protocol (its scheme with the "://", or empty),
// Host and Path (the rest from the "/", "\", "?" or "#" that ends the host
// part: "http://cam:8080?action=stream" has the path "?action=stream").
// Credentials before the last "@" of the host part set User and Password (as
// written: still percent-encoded); a numeric port after ":" sets Port and is
// cut from Host, a non-numeric one clears Port and stays in Host. An empty
// port ("cam:") is the scheme's own, as if none were written. An IPv6
// literal keeps its brackets in Host ("[::1]"), so Host and Port join again
// as "host:port"; its port is the one after "]". User, Password and Port
// keep the caller's values when the URL has none of them.
void ParseURL(const std::string& URL, std::string& Protocol, std::string& Host, std::string& Path,
              std::string& User, std::string& Password, std::string& Port);

// Host and Path as ParseURL, Path as a request names it: without the
// fragment, which is never sent ("/j#top" asks for "/j", "#top" alone for
// "/"), and "?q" asks for "/?q"; Port is the URL's port (1..65535),
// else DefPort, and when that is 0 the scheme's own (SchemeDefaultPort),
// else 80. Scheme and credentials are dropped.
void ParseURL2(const std::string& URL, std::string& Host, std::string& Path, Word& Port, Word DefPort);

// Whether Text begins with Prefix, ASCII letters in any case (Prefix in
// lower case: a scheme such as "rtsp://").
bool StartsWithNoCase(const std::string& Text, const char* Prefix);

// Whether URL's scheme is "https://" (any case).
bool IsHTTPSURL(const std::string& URL);

// Whether URL is one the camera's own reader reads: "http://" (any case), or
// an address without a scheme, which it asks over HTTP.
bool IsPlainHTTPURL(const std::string& URL);

// The "host:port" of a URL whose authority names a port that is no TCP port
// (not a decimal number from 1 to 65535: "99999", "0", "8o"), credentials
// left out; empty when the URL names a TCP port or none (an empty port is
// the scheme's own). An IPv6 address without brackets names no port.
std::string URLNoPortHostPort(const std::string& URL);

// The port a client of URL's scheme connects to when the URL names none
// (80 for "http://", 21 for "ftp://", 1935 for "rtmp://", ...); 0 for a
// scheme that names no server to connect to, or one not known here.
Word SchemeDefaultPort(const std::string& URL);

// Whether URL's scheme is one of a server (SchemeDefaultPort knows it) and
// its authority names no host: "http://", "rtsp://:554/x".
bool URLNamesNoHost(const std::string& URL);

// Host without the brackets of an IPv6 literal ("[::1]" gives "::1"); any
// other host unchanged. What a name look-up or an address parser takes.
std::string UnbracketHost(const std::string& Host);

// Host as a URL or a "host:port" text writes it: an IPv6 address in
// brackets, so its colons are not read as a port's; any other host unchanged.
std::string BracketHost(const std::string& Host);

// The host of a "host:port" text (Host and Port are cut apart at the colon
// after an IPv6 literal's "]", else at the first colon): the host, brackets
// kept, and PortText after the colon ("" without one). False without a colon.
bool SplitHostPortText(const std::string& Text, std::string& Host, std::string& PortText);

// Where the colon before the port of a "host:port" text stands (after an
// IPv6 literal's "]", else the first colon); npos without one.
size_t HostPortColon(const std::string& Text);

// The credentials of a "scheme://user:password@host/..." URL; both empty when
// the URL has no scheme or its authority (from the scheme's "://" to the
// first "/", "\", "?" or "#") holds no "@".
void ExtractUserFromURL(const std::string& URL, std::string& User, std::string& Password);

// The URL without "user:password@" in its authority; any other URL unchanged.
std::string DeleteUserFromURL(const std::string& URL);

// UserPart ("user:password@") inserted right after the scheme's "://"; a URL
// without a scheme is returned unchanged.
std::string AddUserToURL(const std::string& URL, const std::string& UserPart);

// Host, or Host:Port unless Port is 0 or the protocol's default (80, 554).
std::string GetHTTPHost(const std::string& Host, Word Port);
std::string GetRTSPHost(const std::string& Host, Word Port);

// ---- encodings ----

// Percent-encodes (upper-case hex) the bytes 0x00..0x0D, blank, '"', '#',
// '%', '&', '\'', '+', '=', '?' and 0x80..0xFF; everything else (":", "/",
// "@", ";" ...) stays. Meant for one component of a URL (a user name, a
// password, a parameter value): "&", "=", "?" and "#" inside such a value
// would otherwise end it or start another.
std::string URLEncode(const std::string& Text);
// Percent-encodes every byte but the unreserved A-Z, a-z, 0-9, "-", ".", "_"
// and "~". For a user name or password inserted into a finished URL's
// authority, path or query, where ":", "/" and "@" would change its meaning.
std::string URLEncodeComponent(const std::string& Text);

// "%" and two hex digits (either case) become that byte; "+" and a "%" not
// followed by two hex digits stay. For the user name and password of a URL's
// authority, which are percent-encoded but never form-encoded.
std::string PercentDecode(const std::string& Text);

// "%" and two hex digits (either case) become that byte and "+" a blank;
// anything else, including a "%" not followed by two hex digits, stays.
std::string URLDecode(const std::string& Text);

// Standard base64 with "=" padding of the text's bytes.
std::string EncodeBase64(const std::string& Text);
// The bytes encoded; empty when the length is not a multiple of 4. Characters
// outside the alphabet (padding included) count as 0.
std::string DecodeBase64(const std::string& Text);

// ---- Key=value replies ----
// The value starts after the first Key= (found anywhere, so "name" is found
// inside "username=") and ends before the first ";" or LF, whichever comes
// first (a CR right before that LF goes too). Matching quotes around it are
// removed. "yes" and "no" are compared exactly, in lower case.

bool URL_HasValue(const std::string& Text, const std::string& Key);
std::string URL_GetValue(const std::string& Text, const std::string& Key);
std::string URL_GetValueDef(const std::string& Text, const std::string& Key, const std::string& Default);
Integer URL_GetValueInt(const std::string& Text, const std::string& Key, Integer Default);
// False when absent or "no", True for "yes"; otherwise True when the value is
// a non-zero integer. A value that is no integer gives False: the text comes
// from cameras, so it is never a reason to raise.
bool URL_GetValueBool(const std::string& Text, const std::string& Key);

// ---- Key:value replies ----
// The value starts after the first Key: and ends before the first LF, then
// before the first CR; quotes as above.

bool URLC_HasValue(const std::string& Text, const std::string& Key);
std::string URLC_GetValue(const std::string& Text, const std::string& Key);
Integer URLC_GetValueInt(const std::string& Text, const std::string& Key, Integer Default);

// ---- <Key>value</Key> replies ----
// The value is the text after the first <Key> (any case) up to the next </Key>
// written exactly as Key is given, with quotes removed as above; without such
// a closing tag it is the whole rest of the text, quotes kept.

bool XML_HasValue(const std::string& Text, const std::string& Key);
std::string XML_GetValue(const std::string& Text, const std::string& Key);
std::string XML_GetValueDef(const std::string& Text, const std::string& Key, const std::string& Default);
Integer XML_GetValueInt(const std::string& Text, const std::string& Key, Integer Default);
// False when absent or "no", True for "yes"; otherwise True when the value is
// a non-zero integer (no integer counts as 0).
bool XML_GetValueBool(const std::string& Text, const std::string& Key);

}  // namespace kelvora
