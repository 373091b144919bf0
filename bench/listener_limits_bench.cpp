// What hostile peers cost a receiver beside a good stream of 25 frames a
// second (JPEG, 320x176) over TCP on loopback. Reported per case: the good
// stream's frame rate while the peers act, the threads the process gained,
// its resident memory growth, and (flood) the bytes the flood pushed and how
// long stopping the receiver took. The plain reference in the same run: the
// good stream alone. The unfinished case: 60 connections, each from its own
// loopback address, send 9 MB less 1000 bytes of a 9 MB video packet, then
// one byte a second.
//
// BM_PoolAttack sets attacks on a full pool of connections against a good
// stream through each listener (0 receiver taking pushed TCP, 1 media server,
// 2 pull sender), each with its default bounds (the receiver 64 connections,
// 16 per address; the pull sender 512, 16; the media server 512, 128), its
// receivers polling every kind of data (five connections each; with
// all_kinds 0 video only, one), as tests/streaming/pool_attack_support.h
// makes them. Attack 0 is the stream
// alone; the attackers:
//   1: 4 addresses keep connections (127 each at the media server, 16
//      elsewhere), each opened with a command (a "CLRVD" request at the pull
//      sender) and kept with keep-alives every 50 ms (requests of an unknown
//      name), opened again 50 ms after it is closed;
//   2: the same from 64 addresses (2 each at the receiver, 8 elsewhere: a
//      full pool);
//   3: 20 connections at a time from the good stream's own address, each
//      sending random bytes for 0.2 to 2 s, then a new one;
//   4: the same with packet headers of random flags, kinds and lengths;
//   5: 1000 idle connections from the good stream's own address;
//   6: a neighbour on the good stream's own address holding the rest of its
//      share, each connection sending a command the listener carries out
//      every 20 ms, and 10 new connections a second from that address;
//   7: 84 addresses holding as many connections as the good host (six with
//      all_kinds, else two) each, every connection sending a command of a
//      made-up name every 50 ms, and one new address a second (127.0.0.100
//      and up).
// Reported: the good stream's frame rate and its lowest second, how often
// its peers connected again and its receiver's session ended (0 while the
// pool never pushed it out), a new stream's (media server: a new receiver and
// sender; pull sender: a new receiver) first frame and rate after its first
// 5 s, started a second into the attack from the good stream's address (with
// new_from N, from 127.0.0.N: a new peer), the attackers' connections the
// listener closed, whether the good receiver's session survived, and (6, 7)
// the newcomers opened and those the listener closed. At 6 the second stream
// from the neighbour's address is refused: that address holds its share, all
// of it serving.
//
// BM_LargeFramesBesideUnfinished: beside the stream, a second sender pushes a
// user-data packet every half second, each in 4 pieces 15 ms apart, while
// strangers hold parts of video packets announced at 9 MB, each reopened as
// it is closed:
//   1: 4 addresses x 14 connections x 400 KiB, with a budget 480 KiB above
//   what they hold; packets of 700 KiB;
//   2: 3 addresses x 15 connections x 100 KiB, with a budget 200 KiB above
//   what they hold; packets of 300 KiB.
// So each packet passes the budget before its last piece, when it holds more
// than any stranger's connection does.
// Reported: the packets through of those sent, whether their sender's
// connection was closed, the stream's rate and the strangers' connections
// closed. The reference in the same run: the packets and the stream alone
// (attack 0).
//
//   KELVORA_LIMITS_SECONDS (default 6) sets how long each case is measured,
//   KELVORA_POOL_SECONDS (default 20) each pool case.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/net/loopback.h"
#include "../tests/streaming/fmxZkoReceiver_support.h"
#include "../tests/streaming/pool_attack_support.h"
#include "../tests/streaming/stream_support.h"
#include "../tests/support/free_port.h"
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

// A receiver with a running 25 fps stream from a sender.
struct TStream : TStreamPair {
  TStream() : TStreamPair(FreeLoopbackPort()) { Start(); }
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
  RaiseDescriptorLimit(4096);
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
    const Bytes p = PacketStart(KO_DATA_VIDEO, TGUID{}, 9000000, 9000000 - 1000);
    for (int i = 0; i < 60; ++i)
      peers.emplace_back([&, i] {
        const int s = ConnectFromHost(uint32_t(2 + i), st.Port);
        if (s < 0) return;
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

int PoolSeconds() {
  const char* s = std::getenv("KELVORA_POOL_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 20;
}

void BM_PoolAttack(benchmark::State& State) {
  const auto target = static_cast<TPoolTarget>(State.range(0));
  const int attack = static_cast<int>(State.range(1));
  const bool allKinds = State.range(2) != 0;
  const auto newFrom = static_cast<uint8_t>(State.range(3));
  RaiseDescriptorLimit(8192);
  const bool server = target == TPoolTarget::MediaServer;
  const Integer max = server                            ? KO_DEFAULT_MAX_CONNECTIONS
                      : target == TPoolTarget::Receiver ? KO_RECEIVER_MAX_CONNECTIONS
                                                        : KO_SENDER_MAX_CONNECTIONS;
  const Integer per = server                            ? KO_DEFAULT_MAX_CONNECTIONS_PER_ADDRESS
                      : target == TPoolTarget::Receiver ? KO_RECEIVER_MAX_CONNECTIONS_PER_ADDRESS
                                                        : KO_SENDER_MAX_CONNECTIONS_PER_ADDRESS;
  // The connections the good host holds: its sender's and its receiver's.
  const int goodHolds =
      allKinds && target != TPoolTarget::Receiver ? 5 + (server ? 1 : 0) : PoolGoodHolds(target);
  for (auto _ : State) {
    TPoolGoodStream good(target, max, per, allKinds);
    if (!good.Start()) {
      State.SkipWithError("the good stream did not start");
      break;
    }
    TPoolAttackPlan plan;
    plan.Port = good.Port();
    plan.Opener = good.Opener();
    plan.Ping = good.Ping();
    auto from = [&](int Addresses, int Each) {
      for (int i = 0; i < Each; ++i)
        for (int h = 0; h < Addresses; ++h) plan.Hosts.push_back(uint8_t(2 + h));
    };
    switch (attack) {
      case 1:
        plan.Behaviour = TPoolBehaviour::KeepAlive;
        from(4, server ? per - 1 : per);
        break;
      case 2:
        plan.Behaviour = TPoolBehaviour::KeepAlive;
        from(64, target == TPoolTarget::Receiver ? 2 : max / 64);
        break;
      case 3:
      case 4:
        plan.Behaviour = attack == 3 ? TPoolBehaviour::RandomBytes : TPoolBehaviour::RandomHeaders;
        plan.Hosts.assign(20, uint8_t(1));
        break;
      case 5:
        plan.Behaviour = TPoolBehaviour::Idle;
        plan.Hosts.assign(1000, uint8_t(1));
        break;
      case 6:
        plan.Behaviour = TPoolBehaviour::KeepAlive;
        plan.Hosts.assign(size_t(per - goodHolds), uint8_t(1));
        plan.Opener = plan.Ping = PoolKnownCommand(CreateGUID());
        plan.PingMs = 20;
        break;
      case 7:
        plan.Behaviour = TPoolBehaviour::KeepAlive;
        from(84, goodHolds);
        plan.Opener = plan.Ping = PoolUnknownCommand(CreateGUID());
        break;
      default:
        break;
    }
    std::unique_ptr<TPoolAttackers> attackers;
    if (!plan.Hosts.empty()) {
      attackers = std::make_unique<TPoolAttackers>(plan);
      // Until the attack stands: each of its connections made once.
      PumpUntil([&] { return attackers->Connected() >= long(plan.Hosts.size()); }, std::chrono::seconds(20));
    }
    std::unique_ptr<TPoolNewcomers> newcomers;
    if (attack == 6)
      newcomers = std::make_unique<TPoolNewcomers>(
          good.Port(), 100, [](int) { return uint8_t(1); }, PoolKnownCommand(CreateGUID()));
    else if (attack == 7)
      newcomers = std::make_unique<TPoolNewcomers>(
          good.Port(), 1000, [](int K) { return uint8_t(100 + K % 150); }, PoolUnknownCommand(CreateGUID()));
    const int connects = good.Connects(), ends = good.Ends();
    const auto start = TSteady::now();
    TSteady::time_point secondAt{}, secondFirst{};
    bool second = false;
    PumpUntil(
        [&] {
          const auto now = TSteady::now();
          if (!second && now - start >= std::chrono::seconds(1)) {
            second = true;
            if (good.StartSecond(newFrom)) secondAt = TSteady::now();
          }
          if (secondAt != TSteady::time_point{} && secondFirst == TSteady::time_point{} &&
              good.SecondView()->Count() > 0)
            secondFirst = now;
          return now - start >= std::chrono::seconds(PoolSeconds());
        },
        std::chrono::seconds(PoolSeconds() + 30));
    const auto end = TSteady::now();
    const double span = std::chrono::duration<double>(end - start).count();
    size_t total = 0, lowest = SIZE_MAX;
    for (int sec = 0; sec < PoolSeconds(); ++sec) {
      const size_t n =
          good.View().CountBetween(start + std::chrono::seconds(sec), start + std::chrono::seconds(sec + 1));
      total += n;
      lowest = std::min(lowest, n);
    }
    State.counters["stream_fps"] = double(total) / span;
    State.counters["lowest_second"] = double(lowest);
    State.counters["reconnects"] = good.Connects() - connects;
    State.counters["sessions_ended"] = good.Ends() - ends;
    if (secondAt != TSteady::time_point{}) {
      State.counters["new_first_frame_ms"] =
          secondFirst == TSteady::time_point{}
              ? -1
              : std::chrono::duration<double, std::milli>(secondFirst - secondAt).count();
      const auto after = secondAt + std::chrono::seconds(5);
      State.counters["new_fps_after_5s"] = end > after
                                               ? double(good.SecondView()->CountBetween(after, end)) /
                                                     std::chrono::duration<double>(end - after).count()
                                               : 0;
    }
    if (attackers) {
      State.counters["closed_by_listener"] = double(attackers->ClosedByPeer());
      attackers->Stop();
    }
    if (newcomers) {
      newcomers->Stop();
      State.counters["newcomers"] = double(newcomers->Opened());
      State.counters["newcomers_closed"] = double(newcomers->ClosedByPeer());
    }
    State.counters["session_survived"] = good.Ends() == ends ? 1 : 0;
  }
}

void BM_LargeFramesBesideUnfinished(benchmark::State& State) {
  const int attack = static_cast<int>(State.range(0));
  const size_t frameSize = attack == 2 ? 300 << 10 : 700 << 10;
  for (auto _ : State) {
    const int hosts = attack == 2 ? 3 : attack == 1 ? 4 : 0, per = attack == 2 ? 15 : 14;
    const size_t hold = attack == 2 ? 100 << 10 : 400 << 10;
    TStream st;
    if (attack != 0) {
      st.R.SetActive(false);
      st.R.SetMaxUnfinishedBytes(Int64(hosts * per) * Int64(hold) + (attack == 2 ? 200 << 10 : 480 << 10));
      st.R.SetActive(true);
      PumpUntil([&] { return st.R.State() == komsConnect; });
    }
    std::atomic<int> through{0};
    st.R.OnReceiveUserData = [&](TObject*, TKoSessionKey, kelvora::TStream* AData, TKoSocket, const TGUID&,
                                 const TGUID&, const TGUID&,
                                 Word) { through.fetch_add(AData->Size() == Int64(frameSize)); };
    std::atomic<bool> stop{false};
    std::atomic<long> closed{0};
    std::thread strangers([&] {
      if (attack == 0) return;
      const Bytes start = PacketStart(KO_DATA_VIDEO, TGUID{}, 9000000, hold);
      struct THolder {
        int Host, S;
      };
      std::vector<THolder> held;
      for (int h = 0; h < hosts; ++h)
        for (int i = 0; i < per; ++i) held.push_back({2 + h, OpenHolder(2 + h, st.Port, start)});
      while (!stop.load()) {
        for (THolder& h : held) {
          if (h.S >= 0 && PeerClosed(h.S)) {
            closed.fetch_add(1);
            ::close(h.S);
            h.S = -1;
          }
          if (h.S < 0) h.S = OpenHolder(h.Host, st.Port, start);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (const THolder& h : held)
        if (h.S >= 0) ::close(h.S);
    });
    std::atomic<int> sent{0};
    std::atomic<bool> senderClosed{false};
    std::thread large([&] {
      const int s = OpenHolder(1, st.Port, {});
      TPacketDesc d;
      d.Type = KO_DATA_USER;
      d.From = CreateGUID();
      auto next = TSteady::now();
      for (int f = 0; s >= 0 && !stop.load(); ++f) {
        next += std::chrono::milliseconds(500);
        const Bytes packet = MakePacket(d, Bytes(frameSize, uint8_t(f)));
        const size_t piece = (packet.size() + 3) / 4;
        bool ok = true;
        for (size_t at = 0; ok && at < packet.size(); at += piece) {
          if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
          ok = SendAll(s, Bytes(packet.begin() + long(at),
                                packet.begin() + long(std::min(packet.size(), at + piece))));
        }
        if (!ok || PeerClosed(s)) {
          senderClosed.store(true);
          break;
        }
        sent.fetch_add(1);
        std::this_thread::sleep_until(next);
      }
      if (s >= 0) ::close(s);
    });
    // Measured once the strangers' bytes are held (within a bound).
    TKoListenerThread* listener = st.R.ReceiverThread() ? st.R.ReceiverThread()->Listener() : nullptr;
    PumpUntil([&] { return listener && listener->UnfinishedBytes() >= Int64(hosts * per) * Int64(hold); },
              std::chrono::seconds(10));
    State.counters["held_at_start_MiB"] = listener ? double(listener->UnfinishedBytes()) / (1 << 20) : 0;
    const auto from = TSteady::now();
    PumpUntil([&] { return TSteady::now() - from >= std::chrono::seconds(Seconds()); },
              std::chrono::seconds(Seconds() + 10));
    State.counters["stream_fps"] = st.View.Rate(from, TSteady::now());
    stop.store(true);
    large.join();
    strangers.join();
    // The last packet sent may still be on its way.
    PumpUntil([&] { return through.load() >= sent.load(); }, std::chrono::seconds(2));
    st.R.OnReceiveUserData = nullptr;
    State.counters["packets_sent"] = sent.load();
    State.counters["packets_through"] = through.load();
    State.counters["sender_closed"] = senderClosed.load() ? 1 : 0;
    State.counters["closed_by_receiver"] = closed.load();
  }
}

}  // namespace

BENCHMARK(BM_StreamAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ThousandIdleConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FloodOnOneConnection)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UnfinishedPackets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PoolAttack)
    ->ArgNames({"listener", "attack", "all_kinds", "new_from"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 5}, {1}, {0}})
    ->ArgsProduct({{1, 2}, {1, 2}, {1}, {200}})
    ->Args({1, 2, 0, 0})
    ->Args({2, 2, 0, 0})
    ->ArgsProduct({{1}, {6, 7}, {1}, {0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_LargeFramesBesideUnfinished)
    ->ArgName("attack")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_MAIN();
