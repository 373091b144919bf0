// The URL routines and the reply-text lookups, which read URLs typed by users
// and the replies of cameras. Up to the first zero byte is the text (a URL or
// a reply), after it the key looked up.
#include <string>

#include "net/fmxZkoURL.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string text, key;
  fuzz::SplitAtZero(Data, Size, text, key);

  std::string protocol, host, path, user = "u", password = "p", port = "1";
  ParseURL(text, protocol, host, path, user, password, port);
  Word wordPort = 0;
  ParseURL2(text, host, path, wordPort, 554);
  if (wordPort == 0) __builtin_trap();
  // A fragment is never asked for.
  if (path.find('#') != std::string::npos) __builtin_trap();
  ExtractUserFromURL(text, user, password);
  const std::string bare = DeleteUserFromURL(text);
  // What is deleted is exactly "user:password@" (or "user@") of that URL.
  if (bare.size() > text.size()) __builtin_trap();
  (void)AddUserToURL(bare, key);
  (void)GetHTTPHost(host, wordPort);
  (void)GetRTSPHost(host, wordPort);
  // Decoding never lengthens a text; an IPv6 literal's brackets come off.
  if (PercentDecode(text).size() > text.size()) __builtin_trap();
  if (UnbracketHost(host).size() > host.size()) __builtin_trap();
  std::string splitHost, splitPort;
  if (SplitHostPortText(key, splitHost, splitPort) && splitHost.size() + splitPort.size() + 1 != key.size())
    __builtin_trap();
  (void)SchemeDefaultPort(text);
  (void)URLNamesNoHost(text);
  // The parts are pieces of the URL, in its order.
  const TKoURLParts parts = SplitURLAuthority(text);
  if (parts.UserStart > parts.HostStart || parts.HostStart > text.size() ||
      text.compare(parts.HostStart, parts.Host.size(), parts.Host) != 0 ||
      parts.Scheme.size() + parts.Host.size() + parts.PortText.size() + parts.Rest.size() > text.size())
    __builtin_trap();
  // The scheme is the URL's start, up to and including its "://".
  const size_t scheme = URLSchemeLength(text);
  if (parts.Scheme != text.substr(0, scheme) || (scheme != 0 && text.compare(scheme - 3, 3, "://") != 0))
    __builtin_trap();
  (void)IsPlainHTTPURL(text);
  // A port that is no port is named by a piece of the URL, never more.
  if (URLNoPortHostPort(text).size() > text.size()) __builtin_trap();

  (void)URL_HasValue(text, key);
  (void)URL_GetValueDef(text, key, "d");
  (void)URL_GetValueInt(text, key, -1);
  try {
    (void)URL_GetValueBool(text, key);
  } catch (const EConvertError&) {
  }
  (void)URLC_HasValue(text, key);
  (void)URLC_GetValue(text, key);
  (void)URLC_GetValueInt(text, key, -1);
  (void)XML_HasValue(text, key);
  (void)XML_GetValueDef(text, key, "d");
  (void)XML_GetValueInt(text, key, -1);
  (void)XML_GetValueBool(text, key);
  return 0;
}
