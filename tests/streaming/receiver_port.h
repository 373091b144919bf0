// A receiver listening on a free loopback port, found again when another
// program takes the port first.
#pragma once

#include <sys/socket.h>

#include "../support/free_port.h"
#include "../support/pump.h"
#include "streaming/fmxZkoReceiver.h"

namespace kelvora::test {

// Activates R listening on a free loopback port of its protocol (a datagram
// port for UDP) and waits until it listens; another port when the one found
// free was taken before R bound it. The port, 0 when R could not listen.
inline Word ListenOnFreePort(TKoCamReceiver& R) {
  return StartOnFreePort(R.Protocol() == kopUDP ? SOCK_DGRAM : SOCK_STREAM, [&](Word Port) {
    R.SetPort(Port);
    R.SetActive(true);
    PumpUntil([&] { return R.State() == komsConnect || !R.Active(); });
    return R.Active() && R.State() == komsConnect;
  });
}

}  // namespace kelvora::test
