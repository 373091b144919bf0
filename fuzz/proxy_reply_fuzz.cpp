// A proxy's reply to CONNECT, read from a socket as every CONNECT of the suite
// reads it (byte by byte up to the blank line, bounded), then its status
// parsed and judged under both acceptance rules, and its phrase taken.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoNetEdge.h"

using namespace kelvora;

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // More than the reader ever takes, and within a local socket's buffer.
  Size = std::min<size_t>(Size, 3 * KO_PROXY_REPLY_MAX);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  size_t done = 0;
  while (done < Size) {
    const ssize_t w = ::send(sv[1], Data + done, Size - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::shutdown(sv[1], SHUT_WR);
  std::string head;
  const bool ok = KoxReadReplyHead(sv[0], 1000, TKoStopTest(), head);
  Check(head.size() <= KO_PROXY_REPLY_MAX && head.size() <= Size);
  Check(std::memcmp(head.data(), Data, head.size()) == 0);
  if (ok) Check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
  const Integer status = KoxParseProxyReplyStatus(head);
  Check(status == -1 || (status >= 0 && status <= 999));
  Check(KoxProxyReplyOpens(head, TKoProxyAccept::OnlyOK) == (status == 200));
  // The phrase a refused tunnel's reason quotes.
  const std::string phrase = KoStatusLinePhrase(head);
  Check(phrase.size() <= kMaxStatusPhrase);
  for (const char c : phrase) Check(c >= 0x20 && c <= 0x7E);
  Check(KoxProxyReplyOpens(head, TKoProxyAccept::AnySuccess) == (status >= 200 && status <= 299));
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
