// What peers that hold the media server's connections cost a good stream
// through it, and a new stream started during the attack: a sender pushes 25
// frames a second (20 KB each) over TCP to a receiver it listed, while the
// attackers, spread over the loopback addresses 127.0.0.2 and up:
//   silent: 600 connections each send one command, then nothing;
//   reopened: 2000 idle connections, each reopened as it closes;
//   unfinished: 40 connections each send a command, then 16 MiB - 1000 bytes
//   of a 16 MiB video packet, then nothing.
// Reported per case: the good stream's frame rate, the new stream's (started
// a second into the attack, once the attackers' connections stand) and the time to its first frame, the
// connections the attackers had closed, and the process's resident memory growth. The plain reference in the
// same run: the stream alone (attack 0).
//
//   KELVORA_CONN_SECONDS (default 8) sets how long each case is measured.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/streaming/fmxZkoMediaServer_support.h"
#include "../tests/streaming/stream_support.h"
#include "../tests/support/pump.h"
#include "streaming/fmxZkoMediaServer.h"

using namespace kelvora;
using namespace kelvora::test;

namespace {

int Seconds() {
  const char* s = std::getenv("KELVORA_CONN_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 8;
}

double ResidentMiB() { return double(ProcessResidentKiB()) / 1024; }

enum TAttackKind { kNone, kSilent, kReopened, kUnfinished };

// A connection from 127.0.0.(2 + N % 250), not waited for when Wait is false.
int ConnectFrom(int N, Word Port, bool Wait) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (Wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(0x7F000000u | uint32_t(2 + N % 250));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(Port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(s);
    return -1;
  }
  return s;
}

bool PeerClosed(int S) {
  char c;
  const ssize_t r = ::recv(S, &c, 1, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One stream through the server: a writer pushing frames to a receiver that
// polls for them.
struct TFlow {
  TFlow(Word Port) : R(CreateGUID()), S(CreateGUID()), Rv(Port, R), Ws(Port) {
    Rv.Poll("VDGET");
    Ws.Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(R)}}), S));
    TPacketDesc d;
    d.From = S;
    Frame = MakePacket(d, Pattern(20000));
  }
  // One frame out, one poll; the frames that came back.
  size_t Step() {
    Ws.Send(Frame);
    size_t n = 0;
    for (const TEntry& e : Rv.Poll("VDGET").Entries) n += KoPackGUIDFrom(e.Pack) == S ? 1 : 0;
    return n;
  }
  TGUID R, S;
  TPoller Rv;
  TWriter Ws;
  Bytes Frame;
};

void BM_StreamThroughServer(benchmark::State& State) {
  const auto kind = static_cast<TAttackKind>(State.range(0));
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(l.rlim_cur, 8192), l.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &l);
  for (auto _ : State) {
    auto* server = new TKoMediaServer(nullptr);
    const Word port = FreeTcpPort();
    server->SetHTTPPort(port);
    std::atomic<int> started{0};
    server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
    server->SetHTTPActive(true);
    PumpUntil([&] { return started.load() > 0; });
    const double rss0 = ResidentMiB();
    double rssPeak = rss0;
    {
      TFlow good(port);
      std::atomic<bool> stop{false};
      std::atomic<long> closedByServer{0};
      std::atomic<bool> inPlace{kind == kNone};  // the attackers' connections stand
      std::thread attacker([&] {
        std::vector<int> held;
        const Bytes cmd = CmdPacket(*MakeCmd("APP_HELLO"), CreateGUID());
        if (kind == kSilent) {
          for (int i = 0; i < 600 && !stop.load(); ++i) {
            const int s = ConnectFrom(i, port, true);
            if (s >= 0 && SendAll(s, cmd)) held.push_back(s);
          }
        } else if (kind == kUnfinished) {
          TPacketDesc d;
          d.Type = KO_DATA_VIDEO;
          d.From = CreateGUID();
          d.ForceLen = true;
          d.Len = KO_MAX_PACKET_SIZE;
          Bytes part = MakePacket(d, Bytes(64, 0x5A));
          part.resize(part.size() - 64 + size_t(KO_MAX_PACKET_SIZE - 1000), 0x5A);
          std::vector<std::thread> senders;
          std::mutex lock;
          for (int i = 0; i < 40; ++i)
            senders.emplace_back([&, i] {
              const int s = ConnectFrom(i, port, true);
              if (s < 0) return;
              SetTimeouts(s, 20000);
              if (!SendAll(s, cmd) || !SendAll(s, part)) {
                closedByServer.fetch_add(1);
                ::close(s);
                return;
              }
              std::lock_guard<std::mutex> g(lock);
              held.push_back(s);
            });
          for (std::thread& t : senders) t.join();
        } else if (kind == kReopened) {
          for (int i = 0; i < 2000 && !stop.load(); ++i) {
            held.push_back(ConnectFrom(i, port, false));
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        inPlace.store(true);
        int n = 0;
        while (!stop.load()) {
          for (int& s : held) {
            if (s < 0 || !PeerClosed(s)) continue;
            closedByServer.fetch_add(1);
            ::close(s);
            s = kind == kReopened ? ConnectFrom(n++, port, false) : -1;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int s : held)
          if (s >= 0) ::close(s);
      });
      size_t goodFrames = 0, newFrames = 0;
      double firstNewMs = -1;
      std::unique_ptr<TFlow> fresh;
      const auto from = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point freshFrom{};
      auto next = from;
      while (std::chrono::steady_clock::now() - from < std::chrono::seconds(Seconds())) {
        next += std::chrono::milliseconds(40);
        goodFrames += good.Step();
        if (!fresh && inPlace.load() && std::chrono::steady_clock::now() - from >= std::chrono::seconds(1)) {
          freshFrom = std::chrono::steady_clock::now();
          fresh = std::make_unique<TFlow>(port);
        }
        if (fresh) {
          const size_t got = fresh->Step();
          if (got > 0 && firstNewMs < 0)
            firstNewMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - freshFrom)
                    .count();
          newFrames += got;
        }
        rssPeak = std::max(rssPeak, ResidentMiB());
        std::this_thread::sleep_until(next);
      }
      const auto to = std::chrono::steady_clock::now();
      stop.store(true);
      attacker.join();
      State.counters["stream_fps"] = double(goodFrames) / std::chrono::duration<double>(to - from).count();
      State.counters["new_stream_fps"] =
          double(newFrames) / std::chrono::duration<double>(to - freshFrom).count();
      State.counters["new_first_frame_ms"] = firstNewMs;
      State.counters["closed_by_server"] = double(closedByServer.load());
      State.counters["rss_growth_MiB"] = rssPeak - rss0;
    }
    TObject::Free(server);
  }
}

BENCHMARK(BM_StreamThroughServer)
    ->ArgName("attack")
    ->Arg(kNone)
    ->Arg(kSilent)
    ->Arg(kReopened)
    ->Arg(kUnfinished)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
