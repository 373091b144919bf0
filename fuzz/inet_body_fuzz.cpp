// Reads an HTTP reply through the client's request API over a local socket:
// the head with the first part of the body in one receive, the rest after
// the head was read, then the peer closes; the body is read in pieces of a
// size the input chooses. Byte 0: the read size (1 to 64); byte 1: how many
// body bytes come with the head; the rest: the reply.
//
// A chunked body delivers exactly what decoding it in one block gives, in
// order, however it is split and read; a complete one is read to its end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/fmxZkoInetHttp.h"

using namespace kelvora;

namespace {

bool SendAll(int Fd, const std::string& Bytes) {
  size_t done = 0;
  while (done < Bytes.size()) {
    const ssize_t n = ::send(Fd, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Within a local socket's buffer, so one thread can be both ends.
  if (Size < 2 || Size > 16384) return 0;
  const Cardinal readSize = 1 + Data[0] % 64;
  const std::string reply(reinterpret_cast<const char*>(Data + 2), Size - 2);
  size_t first = reply.size();
  const size_t headEnd = KoFindHeadEnd(reply);
  if (headEnd != std::string::npos) first = std::min(reply.size(), headEnd + Data[1]);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  PInet h = InternetOpen(nullptr, 0, nullptr, nullptr, 0);
  h->Socket = fds[0];
  h->ReceiverHost = "127.0.0.1";
  h->ReceiverPort = 80;
  h->FileName = "/";
  h->StepConnect = 3;
  h->WaitRecv = h->WaitSend = 1000;  // never spent: the peer has closed before any read waits
  SendAll(fds[1], reply.substr(0, first));
  if (first == reply.size()) ::shutdown(fds[1], SHUT_WR);
  Cardinal status = 0, reserved = 0;
  const bool queried = QueryInfo(h, 0, status, reserved);
  SendAll(fds[1], reply.substr(first));
  ::shutdown(fds[1], SHUT_WR);

  if (queried) {
    const bool chunked = h->Chunked;
    // A reply without an HTTP status line is body from its first byte.
    size_t scanEnd = 0;
    const bool headless = KoScanReplyHead(reply, "HTTP", scanEnd) == TKoHeadScan::Headless;
    std::string wire = reply.substr(headEnd == std::string::npos || headless ? 0 : headEnd);
    std::string want;
    bool complete = false;
    if (chunked) {
      TKoChunkDecoder whole;
      want.assign(wire.data(), KoDecodeChunked(whole, wire.data(), wire.size()));
      complete = whole.Phase == TKoChunkDecoderState::Done && !whole.Error;
    }
    std::string got, buf(readSize, '\0');
    bool ok = true;
    for (size_t i = 0; i <= wire.size() + 1; ++i) {
      Cardinal n = 0;
      ok = InternetReadFile(h, buf.data(), readSize, n);
      if (n > readSize) __builtin_trap();
      if (!ok || n == 0) break;
      got.append(buf.data(), n);
    }
    if (got.size() > wire.size()) __builtin_trap();  // never more data than bytes
    if (chunked) {
      if (want.compare(0, got.size(), got) != 0) __builtin_trap();  // not what the body holds
      if (complete && (!ok || got != want)) __builtin_trap();       // a whole body not read whole
    }
  }
  KoCloseSocket(h->Socket);
  KoFreeConnect(h);
  ::close(fds[1]);
  return 0;
}
