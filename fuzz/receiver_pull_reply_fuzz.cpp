// A pull connection reading one reply (session packs, header packs, packets)
// from a peer that sends the input and closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "receiver_session_host.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  // A reply larger than the socket buffer would block the writer: the
  // reader reads what fits, which is what a short peer looks like too.
  const int big = 1 << 20;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  size_t sent = 0;
  while (sent < Size) {
    const ssize_t n = ::send(pair[0], Data + sent, Size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(pair[0], SHUT_WR);
  fuzz::TFuzzSessionHost host;
  host.Props.SetVideoTimeout(50);
  TKoReceiverThread session(&host);
  TRecvConnect connection;
  connection.DataType = 1;
  connection.Owner = &session;
  connection.Parent = &host;
  (void)connection.ReadOneReply(pair[1]);  // the connection closes its end
  ::close(pair[0]);
  return 0;
}
