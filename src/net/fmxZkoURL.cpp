// Text routines for URLs and for the replies of IP cameras. Stateless and
// never raising: any thread.
#include "net/fmxZkoURL.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kelvora {

namespace {

// Shorthand for the "not found" position; passed to substr as a length it means "up to the end",
// which SplitURLAuthority and ParseURL rely on.
constexpr size_t npos = std::string::npos;

// Longest password and port text that ParseURL takes, and longest password
// that ExtractUserFromURL takes, in characters.
constexpr size_t kParsePasswordChars = 99;
constexpr size_t kParsePortChars = 99;
constexpr size_t kExtractPasswordChars = 999;

// Works on ASCII alone, whatever the locale, so the bytes of a multi-byte UTF-8 character are
// compared unchanged.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// First occurrence of Pattern in Text at or after From, ASCII letters in any case.
size_t FindNoCase(const std::string& Text, const std::string& Pattern, size_t From = 0) {
  // Lengths are only ever added in the loop condition, never subtracted, so a From beyond the end
  // simply finds nothing.
  if (Pattern.size() > Text.size()) return npos;
  for (size_t i = From; i + Pattern.size() <= Text.size(); ++i) {
    size_t k = 0;
    while (k < Pattern.size() && AsciiUpper(Text[i + k]) == AsciiUpper(Pattern[k])) ++k;
    if (k == Pattern.size()) return i;
  }
  return npos;
}

// The first Count characters of S; a character is a UTF-8 lead byte with its
// continuation bytes, so a sequence is never split.
std::string CopyChars(const std::string& S, size_t Count) {
  size_t chars = 0;
  size_t i = 0;
  for (; i < S.size(); ++i) {
    // Continuation bytes (10xxxxxx) are passed over without counting. The limit is tested only at
    // the next lead byte, so the last character keeps its whole tail: "éab" with Count 1 gives the
    // two bytes of "é".
    if ((static_cast<unsigned char>(S[i]) & 0xC0) == 0x80) continue;
    if (chars == Count) break;
    ++chars;
  }
  return S.substr(0, i);
}

// Blanks and control characters off both ends.
std::string Trim(const std::string& S) {
  // The bytes are compared as unsigned: with a signed char the bytes of UTF-8 text from 0x80 up
  // would be negative and be trimmed as if they were control characters.
  size_t b = 0;
  size_t e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
  return S.substr(b, e - b);
}

// A 32-bit decimal integer: leading blanks, an optional sign and at least one
// digit, nothing after them. False for anything else or a value out of range.
bool TryStrToInt(const std::string& S, Integer& Value) {
  size_t i = 0;
  while (i < S.size() && S[i] == ' ') ++i;
  bool negative = false;
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) negative = S[i++] == '-';
  // Catches empty or blank text and a sign with no digit after it.
  if (i == S.size()) return false;
  int64_t v = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < '0' || S[i] > '9') return false;
    v = v * 10 + (S[i] - '0');
    // Tested after each digit, so v cannot overflow however long the text is. One more than
    // INT32_MAX is let through here because -2147483648 is a valid value; line by line the sign is
    // applied only after the loop.
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) v = -v;
  // Turns down 2147483648 without a minus sign, the one value that the test in the loop leaves
  // open.
  if (v > INT32_MAX) return false;
  Value = static_cast<Integer>(v);
  return true;
}

// Default covers both text that is no integer and a number out of range.
Integer StrToIntDef(const std::string& S, Integer Default) {
  Integer v;
  return TryStrToInt(S, v) ? v : Default;
}

// Removes one pair of matching single or double quotes around a value.
std::string Unquote(std::string V) {
  // The size test keeps a lone quote, which is its own front and back, from being taken for a
  // pair.
  if (V.size() >= 2 && (V.front() == '"' || V.front() == '\'') && V.back() == V.front()) {
    V.erase(V.size() - 1);
    V.erase(0, 1);
  }
  return V;
}

// Whether a URL's credentials are where ExtractUserFromURL and
// DeleteUserFromURL look for them: after a scheme's "://".
bool HasSchemeAuthority(const std::string& URL) { return URLSchemeLength(URL) != 0; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "yes" and "no" are matched exactly, in lower case. Other text is true only when it is a non-zero
// integer: "1" and "-1" are true, "0" and an empty value false.
bool BoolValue(const std::string& Value) {
  if (Value == "no") return false;
  if (Value == "yes") return true;
  return StrToIntDef(Value, 0) != 0;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding sign "=" gives 0 like any character outside the alphabet, so DecodeBase64 can build
// a full 24-bit group first and then leave out the bytes that padding stands for.
uint32_t Base64Index(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

// -1 marks a character that is no hex digit; the decoders test for it before they take a "%" as an
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool NeedsPercent(unsigned char b) {
  // Each byte of a multi-byte UTF-8 character is escaped by itself: "é" becomes "%C3%A9".
  if (b <= 0x0D || b >= 0x80) return true;
  switch (b) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '&':
    case '\'':
    case '+':
    case '=':
    case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- URLs ----

size_t URLSchemeLength(const std::string& URL) {
  // RFC 3986: a letter, then letters, digits, "+", "-" and "."; whatever
  // comes first among them and "/", "?" or "#" decides.
  if (URL.empty() || !IsAsciiLetter(URL[0])) return 0;
  size_t i = 1;
  while (i < URL.size() && (IsAsciiLetter(URL[i]) || (URL[i] >= '0' && URL[i] <= '9') || URL[i] == '+' ||
                            URL[i] == '-' || URL[i] == '.'))
    ++i;
  return URL.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

TKoURLParts SplitURLAuthority(const std::string& URL) {
  TKoURLParts parts;
  const size_t start = URLSchemeLength(URL);
  parts.Scheme = URL.substr(0, start);
  // RFC 3986: the authority ends where the path, the query or the fragment
  // starts; the path may also start with a backslash.
  size_t end = URL.find_first_of("/\\?#", start);
  if (end == npos) end = URL.size();
  parts.UserStart = parts.HostStart = start;
  // The last "@": a password may itself hold "@".
  const size_t at = end == start ? npos : URL.rfind('@', end - 1);
  // The search for "@" is skipped for an empty authority: with end at 0, end - 1 would wrap around
  // and an "@" in the path, as in "/a@b", would be found.
  if (at != npos && at >= start) {
    parts.HasUser = true;
    parts.UserInfo = URL.substr(start, at - start);
    parts.HostStart = at + 1;
  }
  const std::string hostPort = URL.substr(parts.HostStart, end - parts.HostStart);
  // For "[::1]:80" this is the colon after the bracket. For a bare "::1" it is the first of
  // several, which the next test discards, so that the whole text becomes the host.
  size_t colon = HostPortColon(hostPort);
  // An IPv6 address without brackets: its colons are all its own.
  if (colon != npos && hostPort[0] != '[' && hostPort.find(':', colon + 1) != npos) colon = npos;
  // A colon with nothing after it also counts: "cam:" has a port whose text is empty, and the
  // callers decide what that means.
  parts.HasPort = colon != npos;
  parts.Host = hostPort.substr(0, colon);
  if (parts.HasPort) parts.PortText = hostPort.substr(colon + 1);
  parts.Rest = URL.substr(end);
  return parts;
}

// Protocol, Host and Path are always set. User and Password are written only when the URL holds an
// "@" part, and Port only when it holds port text, so otherwise they keep what the caller had in
// them.
void ParseURL(const std::string& URL, std::string& Protocol, std::string& Host, std::string& Path,
              std::string& User, std::string& Password, std::string& Port) {
  const TKoURLParts parts = SplitURLAuthority(URL);
  Protocol = parts.Scheme;
  Host = parts.Host;
  Path = parts.Rest;
  if (parts.HasUser) {
    // The first colon divides user from password, so a password may hold colons itself: "joe:a:b"
    // gives "joe" and "a:b".
    const std::string userPart = Trim(parts.UserInfo);
    const size_t colon = userPart.find(':');
    if (colon != npos) {
      User = userPart.substr(0, colon);
      Password = Trim(CopyChars(userPart.substr(colon + 1), kParsePasswordChars));
    } else {
      User = userPart;
      Password.clear();
    }
  }
  if (!parts.HasPort) return;
  const std::string portText = Trim(CopyChars(parts.PortText, kParsePortChars));
  // An empty port is the scheme's own (RFC 3986): as if none were written.
  if (portText.empty()) return;
  Integer port;
  // The number is written back in plain form, "0080" as "80". Its range is not checked here;
  // ParseURL2 does that. Text that is no number goes back to the host, so "cam:abc" yields the
  // host "cam:abc" and an empty Port.
  if (TryStrToInt(portText, port)) {
    Port = std::to_string(port);
  } else {
    Port.clear();
    Host += ":" + parts.PortText;
  }
}

// The port is the first of these that is usable: the one in the URL, DefPort, the scheme's
// default, 80. A DefPort of 0 therefore asks for the scheme's own port.
void ParseURL2(const std::string& URL, std::string& Host, std::string& Path, Word& Port, Word DefPort) {
  std::string protocol, user, password, port;
  ParseURL(URL, protocol, Host, Path, user, password, port);
  Port = DefPort;
  // A number that is no TCP port must not wrap around into one.
  Integer value;
  // An empty port fails the conversion and leaves DefPort in place. Without the range test 70000
  // would be cut to 16 bits and become 4464.
  if (TryStrToInt(port, value) && value >= 1 && value <= 65535) Port = static_cast<Word>(value);
  if (Port == 0) Port = SchemeDefaultPort(protocol);
  if (Port == 0) Port = 80;
  // A fragment is the client's own: it is never sent. A query right after
  // the host is asked for at the root.
  if (const size_t fragment = Path.find('#'); fragment != npos) {
    Path.erase(fragment);
    if (Path.empty()) Path.assign(1, '/');
  }
  if (!Path.empty() && Path[0] == '?') Path.insert(Path.begin(), '/');
}

// Only Text is folded to lower case, so Prefix must be given in lower case or it cannot match. The
// cast to unsigned char is needed because tolower is undefined for negative values.
bool StartsWithNoCase(const std::string& Text, const char* Prefix) {
  const size_t n = std::strlen(Prefix);
  if (Text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(Text[i])) != Prefix[i]) return false;
  return true;
}

bool IsHTTPSURL(const std::string& URL) { return StartsWithNoCase(URL, "https://"); }

bool IsPlainHTTPURL(const std::string& URL) {
  return StartsWithNoCase(URL, "http://") || URLSchemeLength(URL) == 0;
}

// Gives "host:port" as written when the port text is no TCP port, and an empty string when the
// port is usable or absent. "cam:0" and "cam:99999" come back, "cam:554" and "cam:" do not.
std::string URLNoPortHostPort(const std::string& URL) {
  const TKoURLParts parts = SplitURLAuthority(URL);
  const std::string port = Trim(parts.PortText);
  if (port.empty()) return {};
  // Digits alone are accepted, so "+80", which TryStrToInt would take, counts as no port here. The
  // limit of five characters keeps the conversion below well within range.
  bool digits = port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits && StrToIntDef(port, 0) >= 1 && StrToIntDef(port, 0) <= 65535) return {};
  return parts.Host + ":" + CopyChars(parts.PortText, kParsePortChars);
}

Word SchemeDefaultPort(const std::string& URL) {
  // The schemes of a server that a road may connect to, with the port each
  // one's clients take when the URL names none.
  static const struct {
    const char* Scheme;
    Word Port;
  } kPorts[] = {
      {"http://", 80},    {"https://", 443}, {"rtsp://", 554}, {"rtsps://", 322}, {"rtmp://", 1935},
      {"rtmpe://", 1935}, {"rtmps://", 443}, {"rtmpt://", 80}, {"rtmpte://", 80}, {"rtmpts://", 443},
      {"ftp://", 21},     {"sftp://", 22},   {"mmsh://", 80},  {"mmst://", 1755}, {"gopher://", 70},
  };
  for (const auto& p : kPorts)
    if (StartsWithNoCase(URL, p.Scheme)) return p.Port;
  return 0;
}

bool URLNamesNoHost(const std::string& URL) {
  if (SchemeDefaultPort(URL) == 0) return false;
  return Trim(SplitURLAuthority(URL).Host).empty();
}

std::string UnbracketHost(const std::string& Host) {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
  return Host;
}

// A colon in a bare host can only belong to an IPv6 address, hence the brackets, which keep it
// apart from a port added later. A host already in brackets is left alone.
std::string BracketHost(const std::string& Host) {
  return Host.find(':') != npos && Host[0] != '[' ? "[" + Host + "]" : Host;
}

// In bracketed text the search starts at "]", so the colons of the address are skipped: "[::1]:80"
// gives 5. An opening bracket that is never closed means no port.
size_t HostPortColon(const std::string& Text) {
  if (Text.empty() || Text[0] != '[') return Text.find(':');
  const size_t close = Text.find(']');
  return close == npos ? npos : Text.find(':', close);
}

// True tells that a colon was there, even with nothing after it. The first colon divides, so an
// IPv6 address has to come in brackets.
bool SplitHostPortText(const std::string& Text, std::string& Host, std::string& PortText) {
  const size_t colon = HostPortColon(Text);
  if (colon == npos) {
    Host = Text;
    PortText.clear();
    return false;
  }
  Host = Text.substr(0, colon);
  PortText = Text.substr(colon + 1);
  return true;
}

// Both results are cleared first, so unlike with ParseURL no old value survives when the URL has
// no credentials. The parts are neither trimmed nor decoded.
void ExtractUserFromURL(const std::string& URL, std::string& User, std::string& Password) {
  User.clear();
  Password.clear();
  if (!HasSchemeAuthority(URL)) return;
  const TKoURLParts parts = SplitURLAuthority(URL);
  if (!parts.HasUser) return;
  const size_t colon = parts.UserInfo.find(':');
  if (colon != npos) {
    User = parts.UserInfo.substr(0, colon);
    Password = CopyChars(parts.UserInfo.substr(colon + 1), kExtractPasswordChars);
  } else {
    User = parts.UserInfo;
  }
}

std::string DeleteUserFromURL(const std::string& URL) {
  if (!HasSchemeAuthority(URL)) return URL;
  const TKoURLParts parts = SplitURLAuthority(URL);
  if (!parts.HasUser) return URL;
  return URL.substr(0, parts.UserStart) + URL.substr(parts.HostStart);
}

// UserPart goes in as it stands, so it must bring its own "@" and any escaping it needs.
// Credentials already in the URL are not removed, and a URL without a scheme is returned
// unchanged.
std::string AddUserToURL(const std::string& URL, const std::string& UserPart) {
  const size_t scheme = URLSchemeLength(URL);
  if (scheme == 0) return URL;
  std::string result = URL;
  result.insert(scheme, UserPart);
  return result;
}

// The default port is left out, and 0 counts as not given: port 8080 gives "cam:8080", port 80
// just "cam". An IPv6 host must already be in brackets, see BracketHost.
std::string GetHTTPHost(const std::string& Host, Word Port) {
  if (Port == 0 || Port == 80) return Host;
  return Host + ":" + std::to_string(Port);
}

std::string GetRTSPHost(const std::string& Host, Word Port) {
  if (Port == 0 || Port == 554) return Host;
  return Host + ":" + std::to_string(Port);
}

// ---- encodings ----

std::string URLEncode(const std::string& Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (char ch : Text) {
    const auto b = static_cast<unsigned char>(ch);
    // "/", ":" and "@" pass unescaped, so a path keeps its shape. "%" is escaped, so text that is
    // already encoded is encoded once more: "%20" becomes "%2520".
    if (NeedsPercent(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// Stricter than URLEncode: only the unreserved characters of RFC 3986 pass, so the result can
// stand as one piece of a path or query. "a/b c" becomes "a%2Fb%20c".
std::string URLEncodeComponent(const std::string& Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (char ch : Text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string PercentDecode(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands: "%41%zz" gives "A%zz". A "+" stays
    // a "+", which is the difference from URLDecode.
    if (Text[i] == '%' && i + 2 < Text.size() && HexValue(Text[i + 1]) >= 0 && HexValue(Text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
      i += 2;
    } else {
      out += Text[i];
    }
  }
  return out;
}

std::string URLDecode(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '%' && i + 2 < Text.size() && HexValue(Text[i + 1]) >= 0 && HexValue(Text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeBase64(const std::string& Text) {
  std::string out;
  // Four characters for each three bytes begun: 4 bytes need 8 characters.
  out.reserve((Text.size() + 2) / 3 * 4);
  for (size_t i = 0; i < Text.size(); i += 3) {
    const size_t n = Text.size() - i < 3 ? Text.size() - i : 3;
    // The cast to unsigned char comes first, since a negative char would spread its sign bits over
    // the whole group.
    uint32_t group = uint32_t{static_cast<unsigned char>(Text[i])} << 16;
    if (n > 1) group |= uint32_t{static_cast<unsigned char>(Text[i + 1])} << 8;
    if (n > 2) group |= uint32_t{static_cast<unsigned char>(Text[i + 2])};
    out += kBase64Alphabet[(group >> 18) & 0x3F];
    out += kBase64Alphabet[(group >> 12) & 0x3F];
    // A short last group is filled up with "=": "Ma" has n = 2 and becomes "TWE=".
    out += n > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    out += n > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  return out;
}

std::string DecodeBase64(const std::string& Text) {
  // Text whose length is no multiple of four, such as one without its padding or with a line break
  // added, gives an empty result.
  if (Text.size() % 4 != 0) return {};
  std::string out;
  out.reserve(Text.size() / 4 * 3);
  for (size_t i = 0; i < Text.size(); i += 4) {
    const uint32_t group = Base64Index(Text[i]) << 18 | Base64Index(Text[i + 1]) << 12 |
                           Base64Index(Text[i + 2]) << 6 | Base64Index(Text[i + 3]);
    size_t n = 3;
    // Padding is looked for in the last group alone. "TWE=" has n = 2, so the third byte, made
    // only of filler bits, is left out and "Ma" remains.
    if (i + 4 == Text.size()) {
      if (Text[i + 2] == '=' && Text[i + 3] == '=') {
        n = 1;
      } else if (Text[i + 3] == '=') {
        n = 2;
      }
    }
    out += static_cast<char>(group >> 16);
    if (n > 1) out += static_cast<char>(group >> 8);
    if (n > 2) out += static_cast<char>(group);
  }
  return out;
}

// ---- Key=value replies ----

bool URL_HasValue(const std::string& Text, const std::string& Key) {
  return FindNoCase(Text, Key + "=") != npos;
}

std::string URL_GetValue(const std::string& Text, const std::string& Key) {
  const size_t p = FindNoCase(Text, Key + "=");
  if (p == npos) return {};
  std::string value = Text.substr(p + Key.size() + 1);
  // A line without ";" ends at its LF, so the value never runs into the next
  // line; cameras that end lines with CR LF must not leave the CR in it.
  const size_t end = value.find_first_of(";\n");
  if (end != npos) {
    const bool lineEnd = value[end] == '\n';
    value.erase(end);
    // The CR is dropped only where a LF ended the value; before a ";" it stays.
    if (lineEnd && !value.empty() && value.back() == '\r') value.pop_back();
  }
  return Unquote(std::move(value));
}

std::string URL_GetValueDef(const std::string& Text, const std::string& Key, const std::string& Default) {
  return URL_HasValue(Text, Key) ? URL_GetValue(Text, Key) : Default;
}

// Default also stands in for a value that is there but is no integer, as StrToIntDef decides.
Integer URL_GetValueInt(const std::string& Text, const std::string& Key, Integer Default) {
  return URL_HasValue(Text, Key) ? StrToIntDef(URL_GetValue(Text, Key), Default) : Default;
}

bool URL_GetValueBool(const std::string& Text, const std::string& Key) {
  return URL_HasValue(Text, Key) && BoolValue(URL_GetValue(Text, Key));
}

// ---- Key:value replies ----

bool URLC_HasValue(const std::string& Text, const std::string& Key) {
  return FindNoCase(Text, Key + ":") != npos;
}

std::string URLC_GetValue(const std::string& Text, const std::string& Key) {
  const size_t p = FindNoCase(Text, Key + ":");
  if (p == npos) return {};
  std::string value = Text.substr(p + Key.size() + 1);
  // Here only the end of the line ends a value, so a ";" belongs to it, unlike in URL_GetValue.
  const size_t end = value.find_first_of("\r\n");
  if (end != npos) value.erase(end);
  return Unquote(std::move(value));
}

Integer URLC_GetValueInt(const std::string& Text, const std::string& Key, Integer Default) {
  return URLC_HasValue(Text, Key) ? StrToIntDef(URLC_GetValue(Text, Key), Default) : Default;
}

// ---- <Key>value</Key> replies ----

bool XML_HasValue(const std::string& Text, const std::string& Key) {
  return FindNoCase(Text, "<" + Key + ">") != npos && FindNoCase(Text, "</" + Key + ">") != npos;
}

std::string XML_GetValue(const std::string& Text, const std::string& Key) {
  const std::string open = "<" + Key + ">";
  const size_t p = FindNoCase(Text, open);
  if (p == npos) return {};
  const size_t start = p + open.size();
  const size_t end = Text.find("</" + Key + ">", start);
  // Without a closing tag the value is all the remaining text, returned as it stands, quotes
  // included.
  if (end == npos) return Text.substr(start);
  return Unquote(Text.substr(start, end - start));
}

std::string XML_GetValueDef(const std::string& Text, const std::string& Key, const std::string& Default) {
  return XML_HasValue(Text, Key) ? XML_GetValue(Text, Key) : Default;
}

Integer XML_GetValueInt(const std::string& Text, const std::string& Key, Integer Default) {
  return XML_HasValue(Text, Key) ? StrToIntDef(XML_GetValue(Text, Key), Default) : Default;
}

bool XML_GetValueBool(const std::string& Text, const std::string& Key) {
  return XML_HasValue(Text, Key) && BoolValue(XML_GetValue(Text, Key));
}

}  // namespace kelvora
