// Recognises an HTTP request head at the start of a stream connection, as
// the streaming listeners do: the first byte says how many input bytes are
// already in the stream, the rest arrives on the socket (then closed).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "net/fmxZkoSocketUtils.h"
#include "rtl/Streams.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 4096) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const size_t inStream = Data[0] < Size - 1 ? Data[0] : Size - 1;
  TMemoryStream stream, copy;
  stream.WriteBuffer(Data + 1, static_cast<int64_t>(inStream));
  const size_t onSocket = Size - 1 - inStream;
  if (onSocket > 0) (void)!::send(fds[1], Data + 1 + inStream, onSocket, MSG_NOSIGNAL);
  ::close(fds[1]);  // the peer has said all it will: no wait for more
  const bool request = KoxIsHttpRequest(fds[0], &stream, true, 1000, &copy);
  if (!request && stream.Position() != 0) __builtin_trap();
  if (request && (stream.Position() < 4 || stream.Position() > KO_HTTP_REQUEST_HEAD_MAX)) __builtin_trap();
  ::close(fds[0]);
  return 0;
}
