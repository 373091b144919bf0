// Reads an HTTP or RTSP reply head as the client does: whether the bytes hold
// a complete head, one still arriving or none at all, then the status line,
// its reason phrase, the framing and location headers of a complete one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoURL.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
  for (const std::string_view protocol : {std::string_view("HTTP"), std::string_view("RTSP")}) {
    size_t end = 0;
    const TKoHeadScan scan = KoScanReplyHead(bytes, protocol, end);
    if (scan != TKoHeadScan::Complete) {
      if (end != 0) __builtin_trap();
      continue;
    }
    if (end == 0 || end > Size) __builtin_trap();
    const std::string_view head = bytes.substr(0, end);
    std::string version;
    const Integer status = KoParseStatusLine(head, protocol, version);
    if (status != 0 && (status < 100 || status > 999)) __builtin_trap();
    const std::string phrase = KoStatusLinePhrase(head);
    if (phrase.size() > kMaxStatusPhrase) __builtin_trap();
    for (const char c : phrase)
      if (c < 0x20 || c > 0x7E) __builtin_trap();
    (void)KoHeaderValue(head, "Content-Length");
    (void)KoHeaderValue(head, "Transfer-Encoding");
    (void)KoHasHeader(head, "Connection");
    const std::string location = KoHeaderValue(head, "Location");
    std::string host, path;
    Word port = 0;
    ParseURL2(location, host, path, port, 80);
  }
  return 0;
}
