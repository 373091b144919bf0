// What the sound benches share: the run length, this process's CPU time, and
// a private PulseAudio daemon with a null sink (tests/peers/pulseaudio.sh),
// reached through ALSA's "pulse" device.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace kelvora::bench {

// Seconds of sound per run: KELVORA_SOUND_BENCH_SECONDS, default 20.
inline int Seconds() {
  const char* s = std::getenv("KELVORA_SOUND_BENCH_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 20;
}

// User + system CPU of the whole process, all threads.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class TPulse {
public:
  bool Start() {
    char tmpl[] = "/tmp/kelvora-bench-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    FDir = tmpl;
    FScript = (std::filesystem::path(KELVORA_SOURCE_DIR) / "tests/peers/pulseaudio.sh").string();
    const int rc = std::system((FScript + " start " + FDir).c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return false;
    setenv("PULSE_SERVER", ("unix:" + FDir + "/native").c_str(), 1);
    FRunning = true;
    return true;
  }
  // Runs pactl on the daemon.
  void Pactl(const std::string& Args) {
    (void)std::system(("pactl -s unix:" + FDir + "/native " + Args + " >/dev/null 2>&1").c_str());
  }
  ~TPulse() {
    if (FRunning) (void)std::system((FScript + " stop " + FDir).c_str());
    std::error_code ec;
    if (!FDir.empty()) std::filesystem::remove_all(FDir, ec);
  }

private:
  std::string FDir, FScript;
  bool FRunning = false;
};

// A bench program's main: the daemon, Setup on it, then the benchmarks.
inline int RunWithPulse(int argc, char** argv, const char* Program,
                        const std::function<void(TPulse&)>& Setup = nullptr) {
  TPulse pulse;
  if (!pulse.Start()) {
    std::fprintf(stderr, "%s: the PulseAudio daemon did not start (scripts/install-deps.sh installs it)\n",
                 Program);
    return 1;
  }
  if (Setup) Setup(pulse);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelvora::bench
