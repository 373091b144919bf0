// Test helper: a real peer from Debian's packages started by its script in
// tests/peers on 127.0.0.1 (own process group, readiness by `ss -ltn`) and
// stopped when the object goes. A script that exits with 3 reports that the
// peer's program is not installed: the test is then skipped with a message.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "net/loopback.h"
#include "support/free_port.h"

namespace kelvora::test {

class PeerProcess {
public:
  enum TResult { Started, Missing, Failed };

  ~PeerProcess() { Stop(); }

  // Runs "<script> start DIR PORT ARGS"; a port taken meanwhile by another
  // test is retried with a new one. A peer this one still runs is stopped
  // first: its process group would otherwise outlive the test program.
  TResult Start(const std::string& Script, const std::string& Args = "") {
    Stop();
    FScript = std::string(KELVORA_TEST_SOURCE_DIR) + "/tests/peers/" + Script;
    char tmpl[] = "/tmp/kelvora-peer-XXXXXX";
    if (!::mkdtemp(tmpl)) return Failed;
    FDir = tmpl;
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Below the kernel's range, so that Restart finds it free again.
      FPort = FreeLoopbackPort();
      const std::string cmd = FScript + " start " + FDir + " " + std::to_string(FPort) + " " + Args;
      const int rc = std::system(cmd.c_str());
      const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
      if (code == 0) {
        FRunning = true;
        return Started;
      }
      if (code == 3) return Missing;
    }
    return Failed;
  }

  void Stop() {
    if (FRunning) (void)std::system((FScript + " stop " + FDir).c_str());
    FRunning = false;
    if (!FDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(FDir, ec);
      FDir.clear();
    }
  }

  // Stops the peer and starts it again on the same port (a client's
  // reconnection is the subject); the port may linger a moment.
  TResult Restart(const std::string& Args = "") {
    if (FRunning) (void)std::system((FScript + " stop " + FDir).c_str());
    FRunning = false;
    const std::string cmd = FScript + " start " + FDir + " " + std::to_string(FPort) + " " + Args;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int rc = std::system(cmd.c_str());
      if (WIFEXITED(rc) && WEXITSTATUS(rc) == 0) {
        FRunning = true;
        return Started;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return Failed;
  }

  uint16_t Port() const { return FPort; }

private:
  std::string FScript;
  std::string FDir;
  uint16_t FPort = 0;
  bool FRunning = false;
};

// Starts a peer or ends the test: skipped when the program is missing, failed
// when it does not start.
#define KELVORA_START_PEER(peer, script, args)                                                             \
  do {                                                                                                     \
    const auto result_ = (peer).Start(script, args);                                                       \
    if (result_ == ::kelvora::test::PeerProcess::Missing)                                                  \
      GTEST_SKIP() << "peer program of " script " is not installed (scripts/install-deps.sh installs it)"; \
    ASSERT_EQ(result_, ::kelvora::test::PeerProcess::Started) << script " did not start";                  \
  } while (0)

}  // namespace kelvora::test
