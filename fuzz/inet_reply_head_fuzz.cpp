// Reads an HTTP or RTSP reply head as the client does: where the head ends,
// the status line, the framing and location headers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoURL.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
  const size_t end = KoFindHeadEnd(bytes);
  const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end);
  if (end != std::string_view::npos && end > Size) __builtin_trap();
  std::string version;
  const Integer status = KoParseStatusLine(head, "HTTP", version);
  if (status != 0 && (status < 100 || status > 999)) __builtin_trap();
  (void)KoParseStatusLine(head, "RTSP", version);
  (void)KoHeaderValue(head, "Content-Length");
  (void)KoHeaderValue(head, "Transfer-Encoding");
  (void)KoHasHeader(head, "Connection");
  const std::string location = KoHeaderValue(head, "Location");
  std::string host, path;
  Word port = 0;
  ParseURL2(location, host, path, port, 80);
  return 0;
}
