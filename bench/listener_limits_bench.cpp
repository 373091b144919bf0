// What hostile peers cost a receiver beside a good stream of 25 frames a
// second (JPEG, 320x176) over TCP on loopback. Reported per case: the good
// stream's frame rate while the peers act, the threads the process gained,
// its resident memory growth, and (flood) the bytes the flood pushed and how
// long stopping the receiver took. The plain reference in the same run: the
// good stream alone. The unfinished case: 60 connections, each from its own
// loopback address, send 9 MB less 1000 bytes of a 9 MB video packet, then
// one byte a second.
//
//   KELVORA_LIMITS_SECONDS (default 6) sets how long each case is measured.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/net/loopback.h"
#include "../tests/streaming/fmxZkoReceiver_support.h"
#include "../tests/streaming/stream_support.h"
#include "../tests/support/pump.h"
#include "foundation/fmxZkoType_Packets.h"
#include "rtl/Thread.h"
#include "streaming/fmxZkoReceiver.h"

using namespace kelvora;
using namespace kelvora::test;

namespace {

int Seconds() {
  const char* s = std::getenv("KELVORA_LIMITS_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 6;
}

double ResidentMiB() { return double(ProcessResidentKiB()) / 1024; }

Word FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddr(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A receiver with a running 25 fps stream from a sender.
struct TStream : TStreamPair {
  TStream() : TStreamPair(FreePort()) { Start(); }
};

// Measures the stream for the span while Act's peers run.
void Measure(benchmark::State& State, TStream& St, int Threads0, double Rss0) {
  const auto from = TSteady::now();
  int peak = ProcessThreadCount();
  double rss = ResidentMiB();
  PumpUntil(
      [&] {
        peak = std::max(peak, ProcessThreadCount());
        rss = std::max(rss, ResidentMiB());
        return TSteady::now() - from >= std::chrono::seconds(Seconds());
      },
      std::chrono::seconds(Seconds() + 10));
  State.counters["stream_fps"] = St.View.Rate(from, TSteady::now());
  State.counters["threads_added"] = peak - Threads0;
  State.counters["rss_growth_MiB"] = rss - Rss0;
}

void BM_StreamAlone(benchmark::State& State) {
  for (auto _ : State) {
    const int threads0 = ProcessThreadCount();
    const double rss0 = ResidentMiB();
    TStream st;
    Measure(State, st, threads0, rss0);
  }
}

void BM_ThousandIdleConnections(benchmark::State& State) {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(l.rlim_cur, 4096), l.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &l);
  for (auto _ : State) {
    const int threads0 = ProcessThreadCount();
    const double rss0 = ResidentMiB();
    TStream st;
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a = LoopbackAddr(st.Port);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      idle.push_back(s);
      // In batches the listen queue holds.
      if (idle.size() % 50 == 0) PumpUntil([] { return false; }, std::chrono::milliseconds(20));
    }
    Measure(State, st, threads0, rss0);
    for (int s : idle) ::close(s);
  }
}

void BM_FloodOnOneConnection(benchmark::State& State) {
  for (auto _ : State) {
    const int threads0 = ProcessThreadCount();
    const double rss0 = ResidentMiB();
    TStream st;
    const int flood = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddr(st.Port);
    ::connect(flood, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> bytes{0};
    std::thread flooder([&] {
      // A valid first packet header (user data, announcing 8 bytes), then
      // random bytes with many false markers.
      uint8_t head[26] = {'m', 'd', 'B', 'D', KO_DATA_USER, 0};
      const int64_t len = 8;
      std::memcpy(head + 10, &len, 8);
      (void)!::send(flood, head, sizeof head, MSG_NOSIGNAL);
      std::mt19937 rnd(7);
      std::vector<uint8_t> junk(65536);
      for (auto& b : junk) b = uint8_t(rnd());
      for (size_t i = 0; i + 4 < junk.size(); i += 61) std::memcpy(&junk[i], "mdBD", 4);
      while (!stop.load()) {
        const ssize_t n = ::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        bytes += n;
      }
    });
    const int64_t b0 = bytes.load();
    const auto t0 = TSteady::now();
    Measure(State, st, threads0, rss0);
    State.counters["flood_MBps"] =
        double(bytes.load() - b0) / 1e6 / std::chrono::duration<double>(TSteady::now() - t0).count();
    const auto s0 = TSteady::now();
    st.R.SetActive(false);
    State.counters["stop_ms"] = std::chrono::duration<double, std::milli>(TSteady::now() - s0).count();
    stop.store(true);
    ::shutdown(flood, SHUT_RDWR);
    flooder.join();
    ::close(flood);
  }
}

void BM_UnfinishedPackets(benchmark::State& State) {
  for (auto _ : State) {
    const int threads0 = ProcessThreadCount();
    const double rss0 = ResidentMiB();
    TStream st;
    std::atomic<bool> stop{false};
    std::vector<std::thread> peers;
    std::atomic<int> closed{0};
    // One packet for all the peers: the process's growth is the receiver's.
    const Bytes p = [] {
      TPacketDesc d;
      d.Type = KO_DATA_VIDEO;
      d.ForceLen = true;
      d.Len = 9000000;
      Bytes b = MakePacket(d, Bytes(64, 0x5A));
      b.resize(b.size() - 64 + 9000000 - 1000, 0x5A);
      return b;
    }();
    for (int i = 0; i < 60; ++i)
      peers.emplace_back([&, i] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(0x7F000000u | uint32_t(2 + i));
        sockaddr_in a = LoopbackAddr(st.Port);
        if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(s);
          return;
        }
        bool open = SendAll(s, p);
        while (open && !stop.load()) {
          open = ::send(s, "x", 1, MSG_NOSIGNAL) == 1;
          for (int k = 0; k < 10 && !stop.load(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!open) closed.fetch_add(1);
        ::close(s);
      });
    Measure(State, st, threads0, rss0);
    stop.store(true);
    for (std::thread& t : peers) t.join();
    State.counters["closed_by_receiver"] = closed.load();
  }
}

}  // namespace

BENCHMARK(BM_StreamAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ThousandIdleConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FloodOnOneConnection)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UnfinishedPackets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
