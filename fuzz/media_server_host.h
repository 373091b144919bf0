// A media server for the fuzz targets: never started (no port is opened),
// with a clock that runs fast so held-back replies never wait, and a server
// thread object whose readers' bytes are fed straight to its DoRead. Sends
// to the "client" go into a socket pair whose other end is drained.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::fuzz {

struct TFuzzServer {
  TFuzzServer() : Server(new TKoMediaServer(nullptr)) {
    Server->SetTickSource([this] { return Clock.fetch_add(1000); });
    Server->SetCmdOptions({kocpUseSystemCmd, kocpCmdAllGroups, kocpCmdAllUsers, kocpCmdAllOnline});
    Server->SetMaxClientEntries(2000);
    // No sweeper at work between inputs: a run depends on its input alone.
    Server->SetClientIdleTime(0);
    Thread = new TKoMediaServerThread(1, Server);
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, Pair);
    for (int s : Pair) ::fcntl(s, F_SETFL, O_NONBLOCK);
  }
  ~TFuzzServer() {
    delete Thread;
    TObject::Free(Server);
    for (int s : Pair) ::close(s);
  }
  void Drain() {
    char buf[4096];
    while (::recv(Pair[1], buf, sizeof buf, 0) > 0) {
    }
  }
  TKoSocket Socket() const { return Pair[0]; }

  std::atomic<Int64> Clock{0};
  TKoMediaServer* Server;
  TKoMediaServerThread* Thread;
  int Pair[2] = {-1, -1};
};

}  // namespace kelvora::fuzz
