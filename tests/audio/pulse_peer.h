// A private PulseAudio daemon with a null sink, reached through ALSA's
// "pulse" device: a sound card clocked in real time (tests/peers/pulseaudio.sh).
// The test is skipped with a message when the daemon cannot start.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "wave/Wave.h"

namespace kelvora::test {

class PulsePeer {
public:
  ~PulsePeer() { Stop(); }

  // Empty on success, else why it did not start.
  std::string Start() {
    char tmpl[] = "/tmp/kelvora-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return "no temporary folder";
    FDir = tmpl;
    const int rc = std::system((Script() + " start " + FDir + " " + std::to_string(::getpid())).c_str());
    const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (code == 3) return "pulseaudio is not installed (scripts/install-deps.sh installs it)";
    if (code != 0) return "the PulseAudio daemon did not start";
    FRunning = true;
    ::setenv("PULSE_SERVER", ("unix:" + FDir + "/native").c_str(), 1);
    return {};
  }

  void Stop() {
    if (FRunning) (void)std::system((Script() + " stop " + FDir).c_str());
    FRunning = false;
    ::unsetenv("PULSE_SERVER");
    if (!FDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(FDir, ec);
      FDir.clear();
    }
  }

  // Runs pactl on the daemon; its output.
  std::string Pactl(const std::string& Args) {
    std::string out;
    FILE* p = ::popen(("pactl -s unix:" + FDir + "/native " + Args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  }

  // The output device number of ALSA's "pulse", or -2.
  static int32_t PulseOutIndex() {
    const auto list = KoxAlsaWaveSystem()->Devices(wdOut);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].Name == "pulse") return int32_t(i);
    return -2;
  }

private:
  static std::string Script() { return std::string(KELVORA_TEST_SOURCE_DIR) + "/tests/peers/pulseaudio.sh"; }
  std::string FDir;
  bool FRunning = false;
};

#define KELVORA_START_PULSE(peer)            \
  do {                                       \
    const std::string why_ = (peer).Start(); \
    if (!why_.empty()) GTEST_SKIP() << why_; \
  } while (0)

}  // namespace kelvora::test
