// A wall of cameras: N loopback MJPEG servers (N = 1, 4, 16; one port each,
// in a child process of their own) serve the same pre-encoded 1920 x 1080
// frames at 25 fps; N cameras in this process play them into an N-cell
// multi-view on the display (a square grid of cells in a 1280 x 720 form).
// Beside it in the same run, on the same cores: one
// `ffmpeg -i URL -pix_fmt bgra -f null -` per stream, against the same
// servers. Reported per side over a window of KELVORA_WALL_SECONDS (default
// 10) seconds:
//  - delivered_fps: frames the cameras' drawing stages handed on (ours) or
//    ffmpeg decoded (theirs), over all streams;
//  - drawn_fps: frames the multi-view's cells took and painted (ours only);
//  - cpu_percent: process CPU (ours: this process without the servers;
//    theirs: the sum over the ffmpeg processes) over wall time;
//  - rss_mb: resident memory at the window's end (ours: growth over the
//    process before the cameras started, with the heap's free pages handed
//    back first; theirs: the ffmpeg processes' sum);
//  - rss_per_extra_stream_mb: what each stream beyond the first adds, ours:
//    (rss_mb at N - rss_mb at 1) / (N - 1), once the 1-camera run has run in
//    the same process; rss_per_stream_mb and ffmpeg_rss_per_stream_mb: rss
//    over N, ours and theirs;
//  - ratio_fps / ratio_cpu: ours over theirs.
// Run it on the test display (see scripts/xvfb.sh) pinned like the rest:
//   source scripts/xvfb.sh; kelvora_start_xvfb
//   taskset -c 2-7 build/.../bench_camera_wall_bench
// Without a DISPLAY it runs on Qt's offscreen platform.
// KELVORA_WALL_OWN_READER=1 makes the cameras read and decode the MJPEG with
// their own reader instead of the FFmpeg engine they use by default;
// cell_sized 1: each camera's FFmpeg engine scales its frames to the cell's
// size (UseVideoScale), as a wall would set it up; MJPEG is then decoded at a
// quarter of its size.
// KELVORA_WALL_NO_DELAY=1 sets the engine's NoDelay (frames go out as they
// arrive instead of on the stream's clock).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "camera_frames.h"
#include "display/fmxZkoCamMultiView.h"
#include "fmx/Forms.h"
#include "rtl/Classes.h"
#include "rtl/Thread.h"
#include "rtl/Timers.h"

namespace kelvora {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kFps = 25, kW = 1920, kH = 1080, kMaxServers = 16;

int WindowSeconds() {
  const char* s = std::getenv("KELVORA_WALL_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 10;
}

// Light noise at quality 80: about 80 KB a 1080p frame, as such cameras send.
std::vector<uint8_t> WallFrame(int K) { return bench::CameraLikeJpeg(kW, kH, K, 80, 4); }

// ---- the servers (child process) ----

bool SendAll(int Fd, const void* D, size_t N, const std::atomic<bool>& Stop) {
  const char* p = static_cast<const char*>(D);
  while (N > 0 && !Stop) {
    pollfd w{Fd, POLLOUT, 0};
    if (::poll(&w, 1, 50) <= 0) continue;
    const ssize_t r = ::send(Fd, p, N, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    N -= size_t(r);
  }
  return N == 0;
}

// One client: the request's head, then multipart frames at 25 fps from the
// connection's start (frame i due at start + i / 25 s).
void ServeClient(int Fd, const std::vector<std::vector<uint8_t>>& Frames, const std::atomic<bool>& Stop) {
  std::string req;
  char buf[4096];
  while (!Stop && req.find("\r\n\r\n") == std::string::npos) {
    pollfd r{Fd, POLLIN, 0};
    if (::poll(&r, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=wallframe\r\n\r\n";
  bool ok = req.find("\r\n\r\n") != std::string::npos && SendAll(Fd, head.data(), head.size(), Stop);
  const auto start = clock_type::now();
  for (size_t i = 0; ok && !Stop; ++i) {
    const auto& f = Frames[i % Frames.size()];
    const std::string part =
        "--wallframe\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(f.size()) + "\r\n\r\n";
    ok = SendAll(Fd, part.data(), part.size(), Stop) && SendAll(Fd, f.data(), f.size(), Stop) &&
         SendAll(Fd, "\r\n", 2, Stop);
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t((i + 1) * 1000000 / kFps)));
  }
  ::close(Fd);
}

[[noreturn]] void ServerProcess(const std::vector<int>& Listeners,
                                const std::vector<std::vector<uint8_t>>& Frames) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  std::vector<pollfd> fds;
  for (int l : Listeners) fds.push_back({l, POLLIN, 0});
  // Ends when the parent ends or stops it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  for (;;) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.emplace_back([fd, &Frames, &stop] { ServeClient(fd, Frames, stop); });
    }
  }
}

struct TServers {
  pid_t Pid = -1;
  std::vector<uint16_t> Ports;
  std::string URL(size_t I) const { return "http://127.0.0.1:" + std::to_string(Ports[I]) + "/video.mjpg"; }
  ~TServers() {
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      ::waitpid(Pid, nullptr, 0);
    }
  }
};

// Started before any thread of this process, so the child forks clean.
TServers& Servers() {
  static TServers s = [] {
    TServers r;
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(WallFrame(k));
    std::vector<int> listeners;
    for (int i = 0; i < kMaxServers; ++i) {
      const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(l, 16);
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
      r.Ports.push_back(ntohs(a.sin_port));
      listeners.push_back(l);
    }
    r.Pid = ::fork();
    if (r.Pid == 0) ServerProcess(listeners, frames);
    for (int l : listeners) ::close(l);
    size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    std::fprintf(stderr, "camera wall: %d servers, frames of %.1f KB\n", kMaxServers,
                 double(bytes) / double(frames.size()) / 1000);
    return r;
  }();
  return s;
}

// ---- measuring ----

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds.
double ProcCpuSeconds(pid_t Pid) {
  std::ifstream f("/proc/" + std::to_string(Pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

double RssMB(pid_t Pid) {
  std::ifstream f(Pid ? "/proc/" + std::to_string(Pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

// Runs the main thread as an event loop does: it sleeps until an event or a
// queued call comes (a 100 ms tick bounds the wait), so its CPU is the work.
void Pump(clock_type::time_point Until) {
  TTimer tick(nullptr);
  tick.OnTimer = [](TObject*) {};
  tick.SetInterval(100);
  tick.SetEnabled(true);
  while (clock_type::now() < Until) Application->HandleMessage();
}

class TCountingRecorder : public IKoCamRecorder {
public:
  void RecorderGetImage(TObject*, TKoxBitmap*, const TGUID&, Word) override { ++Count; }
  void RecorderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                        TKoBitsPerSample, Integer) override {}
  std::atomic<uint64_t> Count{0};
};

uint64_t Drawn(const std::vector<TKoCamView*>& Views) {
  uint64_t n = 0;
  for (TKoCamView* v : Views) {
    bool has;
    Integer count, inFlight, w, h;
    v->GetLastImageInfo(has, count, inFlight, w, h);
    n += uint64_t(count - inFlight);
  }
  return n;
}

void BM_CameraWall(benchmark::State& State) {
  const int n = int(State.range(0));
  const bool cellSized = State.range(1) != 0;
  const int side = n <= 1 ? 1 : n <= 4 ? 2 : 4;
  TServers& servers = Servers();
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Application->Initialize();
  const double window = WindowSeconds();
  for (auto _ : State) {
    // ---- ours ----
    // Pages an earlier run freed would otherwise be reused unseen.
    ::malloc_trim(0);
    const double rss0 = RssMB(0);
    auto* form = new TForm(nullptr);
    form->SetClientWidth(1280);
    form->SetClientHeight(720);
    auto* mv = new TKoCamMultiView(form);
    mv->SetParent(form);
    mv->SetBounds(0, 0, 1280, 720);
    std::vector<TKoCamera*> cameras;
    std::vector<std::unique_ptr<TCountingRecorder>> recorders;
    std::vector<TKoCamView*> views;
    const Single cw = 1280.0f / Single(side), ch = 720.0f / Single(side);
    for (int i = 0; i < n; ++i) {
      auto* cam = new TKoCamera(nullptr);
      recorders.push_back(std::make_unique<TCountingRecorder>());
      cam->RegisterCamRecorder(recorders.back().get());
      cam->SetURL(servers.URL(size_t(i)));
      cam->SetFramePerSec(kFps);
      if (const char* e = std::getenv("KELVORA_WALL_OWN_READER"); e && *e == '1')
        cam->FFMpegProperty()->SetUseFFMpeg(false);
      if (const char* e = std::getenv("KELVORA_WALL_NO_DELAY"); e && *e == '1')
        cam->FFMpegProperty()->SetNoDelay(true);
      if (cellSized) {
        cam->FFMpegProperty()->SetUseVideoScale(true);
        cam->FFMpegProperty()->SetVideoWidth(Integer(cw));
        cam->FFMpegProperty()->SetVideoHeight(Integer(ch));
      }
      TKoCamViewItem* c = mv->Viewers()->AddItem();
      c->SetBounds(TRectF(Single(i % side) * cw, Single(i / side) * ch, Single(i % side + 1) * cw,
                          Single(i / side + 1) * ch));
      c->SetTitle("Camera " + std::to_string(i + 1));
      c->SetVideoSource(cam);
      views.push_back(c->Viewer());
      cameras.push_back(cam);
    }
    form->Show();
    for (TKoCamera* cam : cameras) cam->PlayVideoStream();
    Pump(clock_type::now() + std::chrono::seconds(3));  // connect, first frames, steady state
    auto delivered = [&] {
      uint64_t d = 0;
      for (auto& r : recorders) d += r->Count;
      return d;
    };
    const uint64_t d0 = delivered(), p0 = Drawn(views);
    const double c0 = SelfCpuSeconds();
    const auto t0 = clock_type::now();
    Pump(t0 + std::chrono::milliseconds(int64_t(window * 1000)));
    const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double oursCpu = SelfCpuSeconds() - c0;
    const double oursFps = double(delivered() - d0) / wall, drawnFps = double(Drawn(views) - p0) / wall;
    const double oursRss = RssMB(0) - rss0;
    for (TKoCamera* cam : cameras) cam->Abort();
    for (TKoCamera* cam : cameras) cam->WaitForVideo();
    form->Free();
    for (size_t i = 0; i < cameras.size(); ++i) {
      cameras[i]->UnRegisterCamRecorder(recorders[i].get());
      cameras[i]->Free();
    }
    Pump(clock_type::now() + std::chrono::milliseconds(200));

    // ---- ffmpeg, one process per stream, frames counted from -progress ----
    std::vector<pid_t> kids;
    std::vector<int> outs;
    for (int i = 0; i < n; ++i) {
      int p[2];
      if (::pipe(p) != 0) break;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(p[1], 1);
        ::close(p[0]);
        ::close(p[1]);
        const std::string url = servers.URL(size_t(i));
        ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-i", url.c_str(), "-pix_fmt", "bgra",
                 "-f", "null", "-progress", "pipe:1", "-", static_cast<char*>(nullptr));
        _exit(127);
      }
      ::close(p[1]);
      kids.push_back(pid);
      outs.push_back(p[0]);
    }
    // The last "frame=" line each ffmpeg printed (it reports twice a second).
    std::vector<std::string> pending(outs.size());
    std::vector<uint64_t> frames(outs.size(), 0);
    auto drain = [&](clock_type::time_point Until) {
      char buf[4096];
      while (clock_type::now() < Until) {
        std::vector<pollfd> fds;
        for (int fd : outs) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
          if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
          const ssize_t r = ::read(outs[k], buf, sizeof buf);
          if (r <= 0) continue;
          pending[k].append(buf, size_t(r));
          for (size_t nl; (nl = pending[k].find('\n')) != std::string::npos; pending[k].erase(0, nl + 1))
            if (pending[k].rfind("frame=", 0) == 0)
              frames[k] = std::strtoull(pending[k].c_str() + 6, nullptr, 10);
        }
      }
    };
    drain(clock_type::now() + std::chrono::seconds(3));
    double theirCpu0 = 0;
    for (pid_t k : kids) theirCpu0 += ProcCpuSeconds(k);
    uint64_t f0 = 0;
    for (uint64_t f : frames) f0 += f;
    const auto s0 = clock_type::now();
    drain(s0 + std::chrono::milliseconds(int64_t(window * 1000)));
    const double theirWall = std::chrono::duration<double>(clock_type::now() - s0).count();
    double theirCpu = -theirCpu0, theirRss = 0;
    for (pid_t k : kids) {
      theirCpu += ProcCpuSeconds(k);
      theirRss += RssMB(k);
    }
    uint64_t f1 = 0;
    for (uint64_t f : frames) f1 += f;
    for (pid_t k : kids) ::kill(k, SIGTERM);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    for (int fd : outs) ::close(fd);
    // ffmpeg's progress lags up to half a second: the rate is over its own span.
    const double theirFps = double(f1 - f0) / theirWall;

    State.counters["delivered_fps"] = oursFps;
    State.counters["drawn_fps"] = drawnFps;
    State.counters["cpu_percent"] = 100 * oursCpu / wall;
    State.counters["rss_mb"] = oursRss;
    State.counters["rss_per_stream_mb"] = oursRss / n;
    State.counters["ffmpeg_rss_per_stream_mb"] = theirRss / n;
    static double rssOne = -1;
    if (n == 1 && !cellSized) rssOne = oursRss;
    if (n > 1 && !cellSized && rssOne >= 0) State.counters["rss_per_extra_stream_mb"] = (oursRss - rssOne) / (n - 1);
    State.counters["ffmpeg_fps"] = theirFps;
    State.counters["ffmpeg_cpu_percent"] = 100 * theirCpu / theirWall;
    State.counters["ffmpeg_rss_mb"] = theirRss;
    State.counters["ratio_fps"] = theirFps > 0 ? oursFps / theirFps : 0;
    State.counters["ratio_cpu"] = theirCpu > 0 ? oursCpu / wall / (theirCpu / theirWall) : 0;
    State.counters["target_fps"] = n * kFps;
  }
}
BENCHMARK(BM_CameraWall)
    ->ArgNames({"cameras", "cell_sized"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvora

int main(int argc, char** argv) {
  kelvora::Servers();  // forked before any thread starts
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
