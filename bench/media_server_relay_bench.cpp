// The media server relaying one 720p, 25 fps video stream (100 KB frames, the
// size of a 720p JPEG) from a sender process to 100 receiver processes that
// poll it on loopback. Reported: the server process's CPU use in cores, the
// frames each receiver got out of those sent (every one is expected: TCP
// loses nothing and no buffer may be cleared), and the buffer clearings. The
// plain reference in the same run does the same relaying at the least cost:
// one thread reads the same packets from the same sender process over TCP
// and writes each straight to 100 TCP connections of receiver processes, with
// no server between. Both count the CPU of their own process only (the
// sender and the receivers are child processes), from the first frame until
// every receiver has reported, over the same number of frames. The children
// are started as new programs (this one, told its role), so that they share
// no memory with the measured process: a forked child leaves the parent's
// pages copy-on-write, and the parent would pay for the copies.
//
//   KELVORA_RELAY_SECONDS (default 60) sets how long the stream runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fmxZkoType_Packets.h"
#include "rtl/Thread.h"
#include "streaming/fmxZkoCmd.h"
#include "streaming/fmxZkoMediaServer.h"

using namespace kelvora;

namespace {

constexpr int kReceivers = 100;
constexpr int kFps = 25;
constexpr size_t kFrame = 100000;

int Seconds() {
  const char* s = std::getenv("KELVORA_RELAY_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TGUID Id(int N) {
  TGUID g{};
  g.D1 = 0xB0000000u + static_cast<uint32_t>(N);
  g.D4[7] = 1;
  return g;
}

int Connect(Word Port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  for (int i = 0; i < 200; ++i) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    usleep(10000);
  }
  return -1;
}

bool SendAll(int S, const void* P, size_t N) {
  const auto* b = static_cast<const uint8_t*>(P);
  while (N) {
    const ssize_t n = ::send(S, b, N, MSG_NOSIGNAL);
    if (n <= 0) return false;
    b += n;
    N -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(int S, void* P, size_t N) {
  auto* b = static_cast<uint8_t*>(P);
  while (N) {
    const ssize_t n = ::recv(S, b, N, 0);
    if (n <= 0) return false;
    b += n;
    N -= static_cast<size_t>(n);
  }
  return true;
}

// A polling receiver: counts the video entries it gets until Frames arrived
// or the deadline passed, then reports the count through Out.
[[noreturn]] void Receiver(Word Port, const TGUID& Me, int Frames, int Deadline, int Out) {
  const int s = Connect(Port);
  uint8_t req[25] = {'V', 'D', 'G', 'E', 'T'};
  Me.ToBytes(req + 5);
  int got = 0;
  std::vector<uint8_t> body;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Deadline);
  while (s >= 0 && got < Frames && std::chrono::steady_clock::now() < end) {
    if (!SendAll(s, req, sizeof req)) break;
    TKoSessionPack head;
    if (!RecvAll(s, &head, 16)) break;
    if (std::memcmp(head.MARKER, "hmSN", 4) == 0) {
      usleep(5000);  // nothing yet: a receiver's idle poll pace
      continue;
    }
    const Int64 len = head.DataLen;
    if (len <= 0 || len > (64 << 20)) break;
    body.resize(static_cast<size_t>(len) + 16);
    if (!RecvAll(s, body.data(), body.size())) break;
    for (size_t at = 0; at + 60 <= static_cast<size_t>(len);) {
      Int64 n;
      std::memcpy(&n, body.data() + at + 4, 8);
      ++got;
      at += 60 + static_cast<size_t>(n);
    }
  }
  (void)!::write(Out, &got, sizeof got);
  _exit(0);
}

// Connects and says so on Ready, then streams once a byte comes on Go (the
// measurement has begun).
[[noreturn]] void Sender(Word Port, const TGUID& Me, int Frames, int Go, int Ready) {
  const int s = Connect(Port);
  char go = 1;
  (void)!::write(Ready, &go, 1);
  (void)!::read(Go, &go, 1);
  std::vector<uint8_t> head(256);
  TKoInfo info;
  const Integer h = FillHeader(head.data(), 256, KO_DATA_VIDEO, kotcNone, 0, static_cast<Int64>(kFrame), Me,
                               TGUID(), TGUID(), info, 0, true, kopTCP);
  head.resize(static_cast<size_t>(h));
  std::vector<uint8_t> frame(kFrame, 0x5A);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < Frames && s >= 0; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1000000 / kFps);
    if (!SendAll(s, head.data(), head.size()) || !SendAll(s, frame.data(), frame.size())) break;
  }
  usleep(500000);
  _exit(0);
}

extern "C" char** environ;

// Starts this program again as a child of the given role.
pid_t Spawn(std::vector<std::string> Args) {
  Args.insert(Args.begin(), {"/proc/self/exe", "--relay-role"});
  std::vector<char*> argv;
  for (std::string& a : Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::string Num(long long V) { return std::to_string(V); }

// The sender, connected and waiting for Go() before its first frame.
struct TSenderStart {
  int GoPipe[2] = {-1, -1};
  int ReadyPipe[2] = {-1, -1};
  pid_t Start(Word Port, int Frames) {
    if (::pipe(GoPipe) != 0 || ::pipe(ReadyPipe) != 0) return -1;
    const pid_t pid = Spawn({"sender", Num(Port), Num(0), Num(Frames), Num(GoPipe[0]), Num(ReadyPipe[1])});
    char c;
    (void)!::read(ReadyPipe[0], &c, 1);
    return pid;
  }
  void Go() {
    const char c = 1;
    (void)!::write(GoPipe[1], &c, 1);
  }
  ~TSenderStart() {
    for (int fd : {GoPipe[0], GoPipe[1], ReadyPipe[0], ReadyPipe[1]})
      if (fd >= 0) ::close(fd);
  }
};

void BM_RelayToHundredReceivers(benchmark::State& State) {
  const int seconds = Seconds();
  const int frames = seconds * kFps;
  for (auto _ : State) {
    auto* server = new TKoMediaServer(nullptr);
    Word port = 0;
    {
      const int p = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(p, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t l = sizeof a;
      ::getsockname(p, reinterpret_cast<sockaddr*>(&a), &l);
      port = ntohs(a.sin_port);
      ::close(p);
    }
    std::atomic<int> started{0}, cleared{0};
    server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
    server->OnLimitBuffer = [&](TObject*, const TGUID&, Word, Integer, Integer, TKoKindLimit k) {
      if (k == komklClearBuffer) cleared.fetch_add(1);
    };
    server->SetHTTPPort(port);
    server->SetHTTPActive(true);
    while (started.load() == 0) CheckSynchronize(10);
    const TGUID sender = Id(0);
    // The sender lists every receiver as its default receiver.
    for (int r = 1; r <= kReceivers; ++r) {
      TKoCmd cmd;
      cmd.SetCmd("KoS_ADD_SENDER_USER");
      TKoCmdParamItem* p = cmd.Params()->Add();
      p->SetName("GUIDUser");
      p->SetParamType(koptString);
      p->SetString(GUIDToStringA(Id(r)));
      TMemoryStream payload;
      (void)SaveCmdPayload(&payload, {&cmd});
      std::vector<uint8_t> pkt(256);
      const Integer h = FillHeader(pkt.data(), 256, KO_DATA_CMD, kotcNone, 0, payload.Size(), sender, TGUID(),
                                   TGUID(), TKoInfo(), 0, true, kopTCP);
      pkt.resize(static_cast<size_t>(h));
      const auto* b = static_cast<const uint8_t*>(payload.Memory());
      pkt.insert(pkt.end(), b, b + payload.Size());
      TMemoryStream m;
      m.WriteBuffer(pkt.data(), static_cast<Int64>(pkt.size()));
      TKoHeaderPack pack{};
      pack.GUIDFrom = sender;
      Integer err = 0;
      server->ReadData(&m, -1, pack, KO_DATA_CMD | KO_FLAG_GUID_FROM, h, err);
    }
    int out[2];
    if (::pipe(out) != 0) State.SkipWithError("pipe");
    std::vector<pid_t> kids;
    for (int r = 1; r <= kReceivers; ++r) {
      kids.push_back(Spawn({"receiver", Num(port), Num(r), Num(frames), Num(seconds + 20), Num(out[1])}));
    }
    // Let every receiver make its relay before the stream starts.
    while (server->LiveRelayCount() < kReceivers) CheckSynchronize(10);
    TSenderStart start;
    kids.push_back(start.Start(port, frames));
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    start.Go();
    std::vector<int> counts;
    while (counts.size() < static_cast<size_t>(kReceivers)) {
      // The main thread serves the server's synchronised calls (rare while
      // streaming) without waking more often than it must; every count that
      // has come is taken, so the end is seen as soon as in the reference.
      CheckSynchronize(20);
      pollfd fd{out[0], POLLIN, 0};
      int n;
      while (counts.size() < static_cast<size_t>(kReceivers) && ::poll(&fd, 1, 0) == 1 &&
             ::read(out[0], &n, sizeof n) == sizeof n)
        counts.push_back(n);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    ::close(out[0]);
    ::close(out[1]);
    TObject::Free(server);
    State.counters["server_cores"] = cpu / wall;
    State.counters["frames_sent"] = frames;
    State.counters["min_frames_received"] = *std::min_element(counts.begin(), counts.end());
    State.counters["max_frames_received"] = *std::max_element(counts.begin(), counts.end());
    State.counters["buffers_cleared"] = cleared.load();
  }
}

// A receiver of the plain fan-out: reads the pushed packets (header, then
// the frame) and reports how many came.
[[noreturn]] void PlainReceiver(Word Port, int Frames, size_t HeadSize, int Deadline, int Out) {
  const int s = Connect(Port);
  int got = 0;
  std::vector<uint8_t> packet(HeadSize + kFrame);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Deadline);
  while (s >= 0 && got < Frames && std::chrono::steady_clock::now() < end) {
    if (!RecvAll(s, packet.data(), packet.size())) break;
    ++got;
  }
  (void)!::write(Out, &got, sizeof got);
  _exit(0);
}

int ListenAnyPort(Word& Port) {
  const int p = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(p, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(p, kReceivers + 8);
  socklen_t l = sizeof a;
  ::getsockname(p, reinterpret_cast<sockaddr*>(&a), &l);
  Port = ntohs(a.sin_port);
  return p;
}

// The plain reference: one thread reading the sender's packets and writing
// each to 100 connected receivers, with no server between.
void BM_PlainFanOutReference(benchmark::State& State) {
  const int seconds = Seconds();
  const int frames = seconds * kFps;
  for (auto _ : State) {
    Word port = 0;
    const int listener = ListenAnyPort(port);
    int out[2];
    if (::pipe(out) != 0) State.SkipWithError("pipe");
    std::vector<uint8_t> head(256);
    const Integer h = FillHeader(head.data(), 256, KO_DATA_VIDEO, kotcNone, 0, static_cast<Int64>(kFrame),
                                 Id(0), TGUID(), TGUID(), TKoInfo(), 0, true, kopTCP);
    const size_t packet = static_cast<size_t>(h) + kFrame;
    std::vector<pid_t> kids;
    std::vector<int> receivers;
    for (int r = 1; r <= kReceivers; ++r) {
      kids.push_back(Spawn({"plain", Num(port), Num(frames), Num(h), Num(seconds + 20), Num(out[1])}));
      receivers.push_back(::accept(listener, nullptr, nullptr));
    }
    TSenderStart start;
    kids.push_back(start.Start(port, frames));
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int from = ::accept(listener, nullptr, nullptr);
    start.Go();
    std::vector<uint8_t> buf(packet);
    for (int i = 0; i < frames && RecvAll(from, buf.data(), buf.size()); ++i)
      for (int s : receivers) SendAll(s, buf.data(), buf.size());
    std::vector<int> counts;
    while (counts.size() < static_cast<size_t>(kReceivers)) {
      int n;
      if (::read(out[0], &n, sizeof n) != sizeof n) break;
      counts.push_back(n);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    for (int s : receivers) ::close(s);
    ::close(from);
    ::close(listener);
    ::close(out[0]);
    ::close(out[1]);
    State.counters["process_cores"] = cpu / wall;
    State.counters["frames_sent"] = frames;
    State.counters["min_frames_received"] =
        counts.empty() ? 0 : *std::min_element(counts.begin(), counts.end());
  }
}

}  // namespace

BENCHMARK(BM_RelayToHundredReceivers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PlainFanOutReference)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--relay-role") == 0) {
    const std::string role = argv[2];
    auto arg = [&](int I) { return argc > 2 + I ? std::atoi(argv[2 + I]) : 0; };
    const auto port = static_cast<Word>(arg(1));
    if (role == "receiver") Receiver(port, Id(arg(2)), arg(3), arg(4), arg(5));
    if (role == "sender") Sender(port, Id(arg(2)), arg(3), arg(4), arg(5));
    if (role == "plain") PlainReceiver(port, arg(2), static_cast<size_t>(arg(3)), arg(4), arg(5));
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
