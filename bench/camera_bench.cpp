// The camera playing an MJPEG stream from a loopback HTTP server, judged
// against the plain reference in the same run:
//  - 1920 x 1080 frames served as fast as the socket takes them, read by the
//    camera into its pipeline (pacing never binding) and
//    counted when the drawing stage hands them to a recorder, against a plain
//    libjpeg-turbo decode of the same frames into one BGRA buffer (with the
//    decoder's settings). The two take turns in short slices (the server
//    pauses while the plain decoder runs), so a machine whose speed drifts
//    slows both alike. "ratio": camera fps / plain fps over all slices;
//    "ratio_median": the median of the slices' ratios. Beside it:
//    "decoder_busy", the share of the camera's time its decoding thread ran
//    (below 1 it waited for bytes), and "sent_per_drawn", frames the server
//    sent for each one drawn (live mode decodes only the newest).
//  - The CPU a stream costs at 25 fps, 1080p and 640 x 480: process CPU time
//    over wall time while the camera plays ("cpu_percent"; the server's share
//    is small and included; the main thread waits for queued calls as an
//    event loop does), on the camera's default road (its FFmpeg engine) or,
//    with own_reader 1, its own HTTP reader and JPEG decoder. Beside it,
//    against the same server over the same span: `ffmpeg -i URL -pix_fmt
//    bgra -f null -` ("ffmpeg_cpu_percent", "ratio_cpu": ours over it).
//
// Pinning: run it on two or more CPUs, e.g.
//   taskset -c 4,5 ./build/bench/bin/bench_camera_bench
// The first CPU of the process's set is the decode core: the camera's
// decoding thread runs there and every other thread (loopback server, HTTP
// reader, collecting and drawing stages, the benchmark's main thread) on the
// remaining CPUs; the plain decode runs on the same decode core. Both
// decoders thus get one core of their own and the same frames.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "camera_frames.h"
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZko_libJPEG.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "plain_jpeg.h"
#include "rtsp_peer.h"
#include "rtl/Classes.h"
#include "rtl/Thread.h"

namespace kelvora {
namespace {

using bench::CameraLikeJpeg;

const std::vector<std::vector<uint8_t>>& Frames(int W, int H) {
  static std::mutex lock;
  static std::vector<std::pair<int, std::vector<std::vector<uint8_t>>>> cache;
  std::lock_guard<std::mutex> g(lock);
  for (auto& c : cache)
    if (c.first == W) return c.second;
  std::vector<std::vector<uint8_t>> frames;
  for (int k = 0; k < 4; ++k) frames.push_back(CameraLikeJpeg(W, H, k));
  cache.emplace_back(W, std::move(frames));
  return cache.back().second;
}

// The CPUs the process was given, split into the decode core (the first)
// and the rest (the decode core too when there is only one).
struct TCpuSplit {
  cpu_set_t All, Decode, Rest;
};

const TCpuSplit& Cpus() {
  static const TCpuSplit split = [] {
    TCpuSplit s{};
    CPU_ZERO(&s.All);
    CPU_ZERO(&s.Decode);
    CPU_ZERO(&s.Rest);
    ::sched_getaffinity(0, sizeof(s.All), &s.All);
    bool first = true;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &s.All)) continue;
      if (first)
        CPU_SET(c, &s.Decode);
      else
        CPU_SET(c, &s.Rest);
      first = false;
    }
    if (CPU_COUNT(&s.Rest) == 0) s.Rest = s.Decode;
    return s;
  }();
  return split;
}

// Places every thread of the process: the camera's decoding thread on the
// decode core, the others on the rest; Reset puts them all back on every CPU.
// Returns the decoding thread's id (0 when there is none).
pid_t PinThreads(bool Reset) {
  pid_t decoder = 0;
  const TCpuSplit& cpus = Cpus();
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = pid_t(std::atoi(e->d_name));
    std::string name;
    std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> name;
    if (name == "TKoDecodeImage") decoder = tid;
    const cpu_set_t& set = Reset ? cpus.All : name == "TKoDecodeImage" ? cpus.Decode : cpus.Rest;
    ::sched_setaffinity(tid, sizeof(set), &set);
  }
  ::closedir(dir);
  return decoder;
}

// Seconds a thread of this process has run.
double ThreadCpuSeconds(pid_t Tid) {
  uint64_t ns = 0;
  std::ifstream("/proc/self/task/" + std::to_string(Tid) + "/schedstat") >> ns;
  return double(ns) / 1e9;
}

// A one-stream multipart MJPEG server on 127.0.0.1: as fast as the socket
// takes frames (Fps 0) or Fps frames a second.
class TLoopbackServer {
public:
  TLoopbackServer(const std::vector<std::vector<uint8_t>>& Frames, double Fps) : FFrames(Frames), FFps(Fps) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(FListen, 4);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TLoopbackServer() {
    FStop = true;
    FThread.join();
    for (auto& t : FClients) t.join();
    ::close(FListen);
  }
  std::atomic<uint64_t> Sent{0};    // frames sent whole
  std::atomic<bool> Paused{false};  // sends nothing more while set
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/video.mjpg"; }

private:
  // The client may open spare connections beside the one it asks on: each
  // is served on its own thread.
  void Serve() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) FClients.emplace_back([this, fd] { Stream(fd); });
    }
  }
  void Stream(int fd) {
    std::string req;
    char buf[4096];
    while (!FStop && req.find("\r\n\r\n") == std::string::npos) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=benchframe\r\n\r\n";
    bool ok = req.find("\r\n\r\n") != std::string::npos && Send(fd, head.data(), head.size());
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; ok && !FStop; ++i) {
      while (Paused && !FStop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto& f = FFrames[i % FFrames.size()];
      const std::string part =
          "--benchframe\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(f.size()) +
          "\r\n\r\n";
      ok = Send(fd, part.data(), part.size()) && Send(fd, f.data(), f.size()) && Send(fd, "\r\n", 2);
      if (ok) ++Sent;
      if (FFps > 0)
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t((i + 1) * 1e6 / FFps)));
    }
    ::close(fd);
  }
  bool Send(int Fd, const void* D, size_t N) {
    const char* p = static_cast<const char*>(D);
    while (N > 0 && !FStop) {
      pollfd w{Fd, POLLOUT, 0};
      if (::poll(&w, 1, 50) <= 0) continue;
      const ssize_t r = ::send(Fd, p, N, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      N -= size_t(r);
    }
    return N == 0;
  }

  const std::vector<std::vector<uint8_t>>& FFrames;
  const double FFps;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::vector<std::thread> FClients;  // the accepting thread's
};

class TCountingRecorder : public IKoCamRecorder {
public:
  void RecorderGetImage(TObject*, TKoxBitmap* img, const TGUID&, Word) override {
    benchmark::DoNotOptimize(img->Data[img->Data.size() / 2]);
    ++Count;
  }
  void RecorderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                        TKoBitsPerSample, Integer) override {}
  std::atomic<uint64_t> Count{0};
};

// Runs the main thread's queue until Cond holds (false after Bound).
template <class F>
bool PumpUntil(F Cond, std::chrono::milliseconds Bound) {
  const auto end = std::chrono::steady_clock::now() + Bound;
  while (!Cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    CheckSynchronize(1);
  }
  return true;
}

struct TCameraPlayer {
  TCameraPlayer(const std::string& Url, double Rate, bool OwnReader = false) : Camera(new TKoCamera(nullptr)) {
    if (OwnReader) Camera->FFMpegProperty()->SetUseFFMpeg(false);
    Camera->RegisterCamRecorder(&Recorder);
    Camera->SetURL(Url);
    Camera->SetFramePerSec(Rate);
    Camera->PlayVideoStream();
  }
  ~TCameraPlayer() {
    Camera->Abort();
    Camera->WaitForVideo();
    Camera->UnRegisterCamRecorder(&Recorder);
    Camera->Free();
  }
  TCountingRecorder Recorder;
  TKoCamera* Camera;
};

// Waits until the thread has not run for 30 ms (false after Bound).
bool WaitIdle(pid_t Tid, std::chrono::milliseconds Bound) {
  const auto end = std::chrono::steady_clock::now() + Bound;
  double last = ThreadCpuSeconds(Tid);
  while (std::chrono::steady_clock::now() < end) {
    CheckSynchronize(30);
    const double now = ThreadCpuSeconds(Tid);
    if (now == last) return true;
    last = now;
  }
  return false;
}

void BM_CameraVsPlain1080(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto& frames = Frames(1920, 1080);
  TLoopbackServer server(frames, 0);
  // A rate so high that neither the reader's nor the decoder's pacing binds;
  // the camera's own reader, whose decoding thread the plain decode mirrors.
  TCameraPlayer player(server.URL(), 100000, true);
  if (!PumpUntil([&] { return player.Recorder.Count >= 2; }, std::chrono::seconds(20))) {
    state.SkipWithError("no frame arrived");
    return;
  }
  const pid_t decoder = PinThreads(false);
  bench::TPlainDecoder plain(1920, 1080, true);
  constexpr int kRounds = 10;
  constexpr auto kSlice = std::chrono::milliseconds(400);
  double camTime = 0, plainTime = 0, busy = 0;
  uint64_t camFrames = 0, plainFrames = 0, sent = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The camera's slice starts with the first frame drawn after the
      // server resumes.
      server.Paused = false;
      const uint64_t resumed = player.Recorder.Count + 1;
      if (!PumpUntil([&] { return player.Recorder.Count >= resumed; }, std::chrono::seconds(10))) {
        state.SkipWithError("the stream stalled");
        break;
      }
      const uint64_t shown0 = player.Recorder.Count, sent0 = server.Sent;
      const double busy0 = ThreadCpuSeconds(decoder);
      const auto c0 = clock::now();
      PumpUntil([&] { return clock::now() - c0 >= kSlice; }, kSlice * 2);
      const uint64_t shown = player.Recorder.Count - shown0;
      const double camSlice = std::chrono::duration<double>(clock::now() - c0).count();
      busy += ThreadCpuSeconds(decoder) - busy0;
      sent += server.Sent - sent0;
      server.Paused = true;
      if (!WaitIdle(decoder, std::chrono::seconds(10))) {
        state.SkipWithError("the decoder did not settle");
        break;
      }
      // The plain decoder's slice, on the decode core.
      ::sched_setaffinity(0, sizeof(cpu_set_t), &Cpus().Decode);
      uint64_t decoded = 0;
      const auto p0 = clock::now();
      for (size_t k = 0; clock::now() - p0 < kSlice; ++k, ++decoded) plain.Decode(frames[k % frames.size()]);
      const double plainSlice = std::chrono::duration<double>(clock::now() - p0).count();
      ::sched_setaffinity(0, sizeof(cpu_set_t), &Cpus().Rest);
      camTime += camSlice;
      camFrames += shown;
      plainTime += plainSlice;
      plainFrames += decoded;
      ratios.push_back((double(shown) / camSlice) / (double(decoded) / plainSlice));
    }
  }
  PinThreads(true);
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double camFps = double(camFrames) / camTime, plainFps = double(plainFrames) / plainTime;
  state.counters["fps"] = camFps;
  state.counters["plain_fps"] = plainFps;
  state.counters["ratio"] = camFps / plainFps;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["decoder_busy"] = busy / camTime;
  state.counters["sent_per_drawn"] = double(sent) / double(std::max<uint64_t>(1, camFrames));
  size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  state.counters["frame_kib"] = double(bytes) / double(frames.size()) / 1024;
}
BENCHMARK(BM_CameraVsPlain1080)->Iterations(1)->UseRealTime();

// Args: frame height (1080 or 480); own_reader.
void BM_CameraCpuAt25Fps(benchmark::State& state) {
  const int h = int(state.range(0));
  const int w = h == 1080 ? 1920 : 640;
  const bool ownReader = state.range(1) != 0;
  constexpr auto kWindow = std::chrono::seconds(5);
  const auto& frames = Frames(w, h);
  TLoopbackServer server(frames, 25);
  double cpu = 0, wall = 0;
  uint64_t frameCount = 0;
  {
    TCameraPlayer player(server.URL(), 25, ownReader);
    if (!PumpUntil([&] { return player.Recorder.Count >= 5; }, std::chrono::seconds(20))) {
      state.SkipWithError("no frame arrived");
      return;
    }
    for (auto _ : state) {
      const double c0 = bench::SelfCpu();
      const uint64_t f0 = player.Recorder.Count;
      const auto t0 = std::chrono::steady_clock::now();
      // Serves the main thread's queue as an event loop would, waking only
      // when a call arrives: the process's CPU is then the stream's.
      for (auto end = t0 + kWindow; std::chrono::steady_clock::now() < end;)
        CheckSynchronize(int(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                   .count())));
      wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu += bench::SelfCpu() - c0;
      frameCount += player.Recorder.Count - f0;
    }
  }
  const double theirs = bench::ChildCpuOver(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", server.URL(), "-pix_fmt", "bgra", "-f", "null", "-"},
      std::chrono::seconds(2), kWindow);
  const double theirPercent = 100 * theirs / std::chrono::duration<double>(kWindow).count();
  state.counters["cpu_percent"] = 100 * cpu / wall;
  state.counters["fps"] = double(frameCount) / wall;
  state.counters["ffmpeg_cpu_percent"] = theirPercent;
  state.counters["ratio_cpu"] = theirPercent > 0 ? (100 * cpu / wall) / theirPercent : 0;
}
BENCHMARK(BM_CameraCpuAt25Fps)
    ->ArgNames({"height", "own_reader"})
    ->ArgsProduct({{1080, 480}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
