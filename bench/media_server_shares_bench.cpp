// What a few peers holding the media server's shared pools cost a good
// stream (25 frames of 20 KB a second, pushed over TCP from a sender to a
// receiver through the server), beside the same stream alone in the run.
//
// Relay hoard: four connections from 127.0.0.2 poll made-up GUIDs, 1,023 in
// all (beside the good receiver's, every relay the server has by default),
// again every 5 s (about 5 KB/s), and one that the server closes comes back
// at once. A second pair (the new stream) starts
// three seconds into it, once the hoard holds what it can; reported: the new stream's frames in its first 5 s
// and how long it took to its 20th frame (-1: never), the good stream's rate, and the most relays and threads
// seen.
//
// Datagram flood: 1,400-byte packets addressed to the good receiver from
// 127.0.0.2 under made-up sender GUIDs, 1, 2 or 4 under each, as fast as the
// port takes them, with the relay's video limit at 256 KB; reported: the
// good stream's rate and the flood's datagrams a second.
//
//   KELVORA_SHARES_SECONDS (default 9) sets how long each case runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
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
  const char* s = std::getenv("KELVORA_SHARES_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 9;
}

sockaddr_in From(uint8_t Host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000000u | Host);
  return a;
}

int ConnectFrom(Word Port, uint8_t Host) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in local = From(Host);
  sockaddr_in to = From(1);
  to.sin_port = htons(Port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  SetTimeouts(s, 2000);
  return s;
}

// A good pair: a receiver polling video and a sender pushing 20 KB frames to
// it over TCP, one frame each Step() call.
struct TPair {
  TPair(Word Port) : R(CreateGUID()), S(CreateGUID()), Rv(Port, R), W(Port) {
    TPacketDesc d;
    d.From = S;
    d.To = R;
    Frame = MakePacket(d, Pattern(20000));
    Rv.Poll("VDGET");
  }
  int Step() {
    W.Send(Frame);
    int got = 0;
    for (const TEntry& e : Rv.Poll("VDGET").Entries) got += KoPackGUIDFrom(e.Pack) == S ? 1 : 0;
    return got;
  }
  TGUID R, S;
  TPoller Rv;
  TWriter W;
  Bytes Frame;
};

TKoMediaServer* StartServer(Word& Port, Word& UdpPort) {
  auto* server = new TKoMediaServer(nullptr);
  Port = FreeTcpPort();
  {
    const int probe = ListenLoopback(UdpPort, SOCK_DGRAM);
    ::close(probe);
  }
  server->SetHTTPPort(Port);
  server->SetUDPPort(UdpPort);
  std::atomic<int> started{0};
  server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
  server->SetHTTPActive(true);
  server->SetUDPActive(true);
  PumpUntil([&] { return started.load() >= 2; });
  server->OnStart = nullptr;
  return server;
}

// Four connections polling 1,023 made-up GUIDs, every 5 s, from 127.0.0.2.
void Hoard(Word Port, std::atomic<bool>& Stop) {
  std::vector<TGUID> guids;
  for (Integer i = 0; i < KO_DEFAULT_MAX_RELAYS - 1; ++i) guids.push_back(CreateGUID());
  std::vector<int> conns(4, -1);
  std::vector<std::chrono::steady_clock::time_point> due(conns.size());
  auto poll = [&](size_t C) {
    if (conns[C] < 0) conns[C] = ConnectFrom(Port, 2);
    if (conns[C] < 0) return;
    Bytes all;
    for (size_t i = C; i < guids.size(); i += conns.size()) {
      const Bytes r = Request("VDGET", guids[i]);
      all.insert(all.end(), r.begin(), r.end());
    }
    if (!SendAll(conns[C], all)) {
      ::close(conns[C]);
      conns[C] = -1;
    }
  };
  // Each connection polls its GUIDs every 5 s; one the server closed comes
  // back and polls again at once (at most every 100 ms), so the relays its
  // siblings hold and the ones it gets back fill the pool again.
  while (!Stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t c = 0; c < conns.size(); ++c) {
      if (now < due[c]) continue;
      poll(c);
      due[c] = now + (conns[c] < 0 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(5000));
    }
    for (size_t c = 0; c < conns.size(); ++c) {
      int& s = conns[c];
      if (s < 0) continue;
      pollfd p{s, POLLIN, 0};
      uint8_t buf[4096];
      while (::poll(&p, 1, 0) > 0) {
        const ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          ::close(s);
          s = -1;
          due[c] = std::min(due[c], std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
          break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int s : conns)
    if (s >= 0) ::close(s);
}

void BM_NewStreamDuringRelayHoard(benchmark::State& State) {
  const bool attack = State.range(0) != 0;
  for (auto _ : State) {
    Word port = 0, udpPort = 0;
    TKoMediaServer* server = StartServer(port, udpPort);
    {
      TPair good(port);
      std::atomic<bool> stop{false};
      std::thread hoard;
      if (attack) hoard = std::thread([&] { Hoard(port, stop); });
      std::unique_ptr<TPair> late;
      int goodFrames = 0, lateFrames = 0, mostRelays = 0, mostThreads = 0;
      double lateTo20 = -1;
      const auto from = std::chrono::steady_clock::now();
      auto lateFrom = from;
      auto next = from;
      const auto span = std::chrono::seconds(Seconds());
      while (std::chrono::steady_clock::now() - from < span) {
        next += std::chrono::milliseconds(40);
        goodFrames += good.Step();
        if (!late && std::chrono::steady_clock::now() - from >= std::chrono::seconds(3)) {
          late = std::make_unique<TPair>(port);
          lateFrom = std::chrono::steady_clock::now();
        }
        if (late && std::chrono::steady_clock::now() - lateFrom < std::chrono::seconds(5)) {
          lateFrames += late->Step();
          if (lateTo20 < 0 && lateFrames >= 20)
            lateTo20 = std::chrono::duration<double>(std::chrono::steady_clock::now() - lateFrom).count();
        }
        CheckSynchronize(0);
        mostRelays = std::max(mostRelays, server->LiveRelayCount());
        mostThreads = std::max(mostThreads, ProcessThreadCount());
        std::this_thread::sleep_until(next);
      }
      const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      State.counters["most_relays"] = mostRelays;
      State.counters["most_threads"] = mostThreads;
      State.counters["good_fps"] = double(goodFrames) / sec;
      State.counters["new_fps_first_5s"] = double(lateFrames) / 5;
      State.counters["new_s_to_20_frames"] = lateTo20;
      stop.store(true);
      if (hoard.joinable()) hoard.join();
    }
    TObject::Free(server);
  }
}

void BM_StreamThroughDatagramFlood(benchmark::State& State) {
  const int perGUID = static_cast<int>(State.range(0));  // 0: no flood
  for (auto _ : State) {
    Word port = 0, udpPort = 0;
    TKoMediaServer* server = StartServer(port, udpPort);
    server->BufferOptions()->SetVideoBufferSize(256 * 1024);
    {
      TPair good(port);
      std::atomic<bool> stop{false};
      std::atomic<long> sent{0};
      std::thread flood;
      if (perGUID > 0)
        flood = std::thread([&] {
          const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
          const sockaddr_in local = From(2);
          ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
          sockaddr_in to = From(1);
          to.sin_port = htons(udpPort);
          TPacketDesc d;
          d.To = good.R;
          const Bytes payload(1400 - 60, 0x33);
          for (uint32_t i = 0; !stop.load(); ++i) {
            d.From.D1 = 0xF00D0000u + i / static_cast<uint32_t>(perGUID);
            const Bytes p = MakePacket(d, payload);
            if (::sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
              sent.fetch_add(1);
          }
          ::close(s);
        });
      int frames = 0;
      const auto from = std::chrono::steady_clock::now();
      auto next = from;
      while (std::chrono::steady_clock::now() - from < std::chrono::seconds(Seconds())) {
        next += std::chrono::milliseconds(40);
        frames += good.Step();
        CheckSynchronize(0);
        std::this_thread::sleep_until(next);
      }
      const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      stop.store(true);
      if (flood.joinable()) flood.join();
      State.counters["good_fps"] = double(frames) / sec;
      State.counters["flood_dgrams_per_s"] = double(sent.load()) / sec;
    }
    TObject::Free(server);
  }
}

}  // namespace

BENCHMARK(BM_NewStreamDuringRelayHoard)
    ->ArgName("hoard")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_StreamThroughDatagramFlood)
    ->ArgName("per_guid")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
