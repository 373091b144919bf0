// What the RTSP benches share: the RTSP peer of the tests (tests/peers/rtsp.sh)
// serving /h264_1080, and CPU time of this process and of a child.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::bench {

// The source folder this bench was configured from (bench/CMakeLists.txt), so
// a build folder anywhere finds the peer scripts.
inline std::filesystem::path SourceRoot() { return KELVORA_SOURCE_DIR; }

inline double CpuSeconds(const rusage& U) {
  return U.ru_utime.tv_sec + U.ru_stime.tv_sec + (U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

inline double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

// utime + stime of a child from /proc, in seconds.
inline double ChildCpu(pid_t Pid) {
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Runs Argv as a child, lets it warm up, and returns its CPU seconds over
// Window; the child is then stopped with SIGINT. -1 when it cannot start.
inline double ChildCpuOver(const std::vector<std::string>& Argv, std::chrono::steady_clock::duration WarmUp,
                           std::chrono::steady_clock::duration Window) {
  std::vector<char*> args;
  for (const auto& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  std::this_thread::sleep_for(WarmUp);
  const double cpu0 = ChildCpu(pid);
  std::this_thread::sleep_for(Window);
  const double cpu = ChildCpu(pid) - cpu0;
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  return cpu;
}

struct RtspPeer {
  std::string Dir, Script;
  int Port = 18554 + (getpid() % 1000);
  bool Start() {
    char tmpl[] = "/tmp/kelvora-bench-rtsp-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    Dir = tmpl;
    Script = (SourceRoot() / "tests/peers/rtsp.sh").string();
    return std::system((Script + " start " + Dir + " " + std::to_string(Port) + " none").c_str()) == 0;
  }
  ~RtspPeer() {
    if (!Dir.empty()) {
      (void)std::system((Script + " stop " + Dir).c_str());
      std::filesystem::remove_all(Dir);
    }
  }
  std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(Port) + "/h264_1080"; }
};

}  // namespace kelvora::bench
