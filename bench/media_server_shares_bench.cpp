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
// One-relay addresses: the good receiver polls all five kinds (one client,
// five relays); 1,019 addresses (127.1.x.y) each keep one relay of a made-up
// GUID alive with a short connection every 10 s, filling every relay the
// server has by default, and once they stand 5 new addresses a second poll
// one new GUID each. Reported: the good stream's rate and its lowest second,
// the good receiver's polls refused (a receiver's session ends after a few
// in a row), the new addresses' polls answered and refused, and how long
// the hoard took to stand.
//
// Forged list adds: KoS_ADD_RECV_USERS datagrams of 254 made-up GUIDs each,
// from 20 source addresses, at most 2,000 a second (about 4,000 fill the
// default list budget, were each address a share); 6 s in, a new sender
// names its receiver with AddDefaultReceiver and streams to it over TCP.
// Reported: the new stream's rate in its first 5 s and how long it took to
// its 20th frame (-1: never), the list entries held at the end, and the
// flood's datagrams a second.
//
// Forged-address flood: as the datagram flood, but from 2,000 source
// addresses (127.2.x.y) in turn, 1, 2 or 4 datagrams from each.
//
//   KELVORA_SHARES_SECONDS (default 9) sets how long each case runs (the
//   one-relay addresses' case runs that long once the hoard stands).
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/net/loopback.h"
#include "../tests/streaming/fmxZkoMediaServer_support.h"
#include "../tests/streaming/stream_support.h"
#include "../tests/support/pump.h"
#include "streaming/fmxZkoMediaServer.h"
#include "streaming/fmxZkoSender.h"

using namespace kelvora;
using namespace kelvora::test;

namespace {

int Seconds() {
  const char* s = std::getenv("KELVORA_SHARES_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 9;
}

// A datagram socket sending from the loopback address of Host.
int DatagramFrom(uint32_t Host) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = LoopbackHostAddr(Host);
  ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  return s;
}

// 127.Net.x.y, the I-th address of a range of loopback addresses.
uint32_t Nth(uint32_t Net, uint32_t I) { return Net << 16 | (I / 250 + 1) << 8 | (I % 250 + 1); }

// Frames counted in one-second buckets.
struct TRate {
  std::chrono::steady_clock::time_point From = std::chrono::steady_clock::now();
  std::vector<int> Seconds;
  void Add(int N) {
    const auto s = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - From).count());
    if (Seconds.size() <= s) Seconds.resize(s + 1, 0);
    Seconds[s] += N;
  }
  // Over the whole seconds so far.
  double Mean() const {
    if (Seconds.size() < 2) return 0;
    double n = 0;
    for (size_t i = 0; i + 1 < Seconds.size(); ++i) n += Seconds[i];
    return n / double(Seconds.size() - 1);
  }
  int Lowest() const {
    int low = Seconds.size() < 2 ? 0 : Seconds[0];
    for (size_t i = 0; i + 1 < Seconds.size(); ++i) low = std::min(low, Seconds[i]);
    return low;
  }
};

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

// Four connections polling 1,023 made-up GUIDs, every 5 s, from 127.0.0.2.
void Hoard(Word Port, std::atomic<bool>& Stop) {
  std::vector<TGUID> guids;
  for (Integer i = 0; i < KO_DEFAULT_MAX_RELAYS - 1; ++i) guids.push_back(CreateGUID());
  std::vector<int> conns(4, -1);
  std::vector<std::chrono::steady_clock::time_point> due(conns.size());
  auto poll = [&](size_t C) {
    if (conns[C] < 0) conns[C] = ConnectFromHostTimed(2, Port, 2000);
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
    TKoMediaServer* server = StartServerOnBothPorts(port, udpPort);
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
    TKoMediaServer* server = StartServerOnBothPorts(port, udpPort);
    server->BufferOptions()->SetVideoBufferSize(256 * 1024);
    {
      TPair good(port);
      std::atomic<bool> stop{false};
      std::atomic<long> sent{0};
      std::thread flood;
      if (perGUID > 0)
        flood = std::thread([&] {
          const int s = DatagramFrom(2);
          sockaddr_in to = LoopbackAddr(udpPort);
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

// One made-up client polling video from its own address: a short
// connection that waits for the answer; false when it was refused.
bool PollOnce(Word Port, uint32_t Host, const TGUID& Client) {
  const int s = ConnectFromHostTimed(Host, Port, 2000);
  if (s < 0) return false;
  Bytes pack;
  const bool ok = SendAll(s, Request("VDGET", Client)) && RecvAll(s, pack, 16);
  ::close(s);
  return ok;
}

void BM_StreamBesideOneRelayAddresses(benchmark::State& State) {
  const bool attack = State.range(0) != 0;
  constexpr uint32_t kAddresses = 1019;
  for (auto _ : State) {
    Word port = 0, udpPort = 0;
    TKoMediaServer* server = StartServerOnBothPorts(port, udpPort);
    {
      TPair good(port);
      std::atomic<bool> stop{false};
      // The good receiver's other four kinds, each on its own connection,
      // polled in turn as a receiver does; a reply that does not come is a
      // refusal (the server closed the connection).
      std::atomic<int> goodRefused{0};
      std::atomic<bool> kindsPolled{false};
      std::thread kinds([&] {
        std::vector<std::unique_ptr<TPoller>> p;
        const char* names[] = {"ADGET", "UDGET", "CDGET", "FDGET"};
        for (int k = 0; k < 4; ++k) {
          p.push_back(std::make_unique<TPoller>(port, good.R));
          p.back()->Poll(names[k]);
        }
        kindsPolled.store(true);
        while (!stop.load())
          for (int k = 0; k < 4 && !stop.load(); ++k)
            if (!p[static_cast<size_t>(k)]->Poll(names[k]).Ok) {
              // Connects again after 100 ms, as a receiver's channel does.
              goodRefused.fetch_add(1);
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              p[static_cast<size_t>(k)] = std::make_unique<TPoller>(port, good.R);
            }
      });
      // The hoard: each address polls its made-up client every 10 s.
      std::vector<TGUID> clients;
      for (uint32_t i = 0; i < kAddresses; ++i) clients.push_back(CreateGUID());
      std::atomic<uint32_t> standing{0};
      std::vector<std::thread> hoard;
      constexpr uint32_t kThreads = 32;
      while (!kindsPolled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (attack)
        for (uint32_t t = 0; t < kThreads; ++t)
          hoard.emplace_back([&, t] {
            std::vector<std::chrono::steady_clock::time_point> due;
            for (uint32_t i = t; i < kAddresses; i += kThreads)
              due.push_back(std::chrono::steady_clock::now());
            bool first = true;
            while (!stop.load()) {
              for (size_t j = 0; j < due.size() && !stop.load(); ++j) {
                if (std::chrono::steady_clock::now() < due[j]) continue;
                const uint32_t i = t + static_cast<uint32_t>(j) * kThreads;
                (void)PollOnce(port, Nth(1, i), clients[i]);
                due[j] += std::chrono::seconds(10);
              }
              if (first) {
                first = false;
                standing.fetch_add(static_cast<uint32_t>(due.size()));
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          });
      const auto from = std::chrono::steady_clock::now();
      double stood = 0;
      while (attack && standing.load() < kAddresses) {
        good.Step();
        CheckSynchronize(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      if (attack) stood = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      // Then 5 new addresses a second, a new client each.
      std::atomic<int> newAnswered{0}, newRefused{0};
      std::thread fresh;
      if (attack)
        fresh = std::thread([&] {
          for (uint32_t i = 0; !stop.load(); ++i) {
            (PollOnce(port, Nth(3, i), CreateGUID()) ? newAnswered : newRefused).fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        });
      TRate rate;
      int mostRelays = 0;
      const int refusedBefore = goodRefused.load();
      auto next = rate.From;
      while (std::chrono::steady_clock::now() - rate.From <
             std::chrono::seconds(Seconds()) + std::chrono::milliseconds(500)) {
        next += std::chrono::milliseconds(40);
        rate.Add(good.Step());
        CheckSynchronize(0);
        mostRelays = std::max(mostRelays, server->LiveRelayCount());
        std::this_thread::sleep_until(next);
      }
      stop.store(true);
      for (auto& t : hoard) t.join();
      if (fresh.joinable()) fresh.join();
      kinds.join();
      State.counters["good_fps"] = rate.Mean();
      State.counters["good_lowest_second"] = rate.Lowest();
      State.counters["good_polls_refused"] = goodRefused.load() - refusedBefore;
      State.counters["new_polls_answered"] = newAnswered.load();
      State.counters["new_polls_refused"] = newRefused.load();
      State.counters["most_relays"] = mostRelays;
      State.counters["hoard_stood_s"] = stood;
    }
    TObject::Free(server);
  }
}

// KoS_ADD_RECV_USERS of 254 made-up GUIDs from a made-up client.
Bytes AcceptFlood() {
  TKoCmd c;
  c.SetCmd("KoS_ADD_RECV_USERS");
  AddInt(c, "GUIDCount", 254);
  for (int i = 1; i <= 254; ++i)
    AddStrings(c, {{"GUIDUser" + std::to_string(i), GUIDToStringA(CreateGUID())}});
  TMemoryStream m;
  if (!SaveCmdPayload(&m, {&c})) return {};
  const auto* p = static_cast<const uint8_t*>(m.Memory());
  TPacketDesc d;
  d.Type = KO_DATA_CMD;
  d.From = CreateGUID();
  return MakePacket(d, Bytes(p, p + m.Size()));
}

void BM_NewSenderBesideForgedListAdds(benchmark::State& State) {
  const bool attack = State.range(0) != 0;
  for (auto _ : State) {
    Word port = 0, udpPort = 0;
    TKoMediaServer* server = StartServerOnBothPorts(port, udpPort);
    {
      std::atomic<bool> stop{false};
      std::atomic<long> sent{0};
      std::thread flood;
      if (attack)
        flood = std::thread([&] {
          std::vector<int> socks;
          for (uint32_t a = 0; a < 20; ++a) socks.push_back(DatagramFrom(Nth(4, a)));
          sockaddr_in to = LoopbackAddr(udpPort);
          auto next = std::chrono::steady_clock::now();
          for (size_t i = 0; !stop.load(); ++i) {
            const Bytes p = AcceptFlood();
            if (::sendto(socks[i % socks.size()], p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) > 0)
              sent.fetch_add(1);
            next += std::chrono::microseconds(500);
            std::this_thread::sleep_until(next);
          }
          for (int s : socks) ::close(s);
        });
      const auto from = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - from < std::chrono::seconds(6)) CheckSynchronize(50);
      // The new pair: a receiver polling video, a sender naming it.
      const TGUID rGUID = CreateGUID(), sGUID = CreateGUID();
      TPoller r(port, rGUID);
      r.Poll("VDGET");
      std::unique_ptr<TKoCamSender, TSenderFree> s(new TKoCamSender(nullptr));
      s->SetProtocol(kopTCP);
      s->SetReceiverHost("127.0.0.1");
      s->SetReceiverPort(port);
      s->SetUseGUID(true);
      s->SetGUIDFrom(GUIDToStringA(sGUID));
      s->SetActive(true);
      s->AddDefaultReceiver(rGUID);
      const Bytes payload = Pattern(20000);
      TMemoryStream frame;
      frame.WriteBuffer(payload.data(), static_cast<Int64>(payload.size()));
      TRate rate;
      int frames = 0;
      double to20 = -1;
      auto next = rate.From;
      while (std::chrono::steady_clock::now() - rate.From < std::chrono::milliseconds(5500)) {
        next += std::chrono::milliseconds(40);
        frame.SetPosition(0);
        s->SendVideoStream(0, Byte(koetJPEG), &frame, 0);
        int got = 0;
        for (const TEntry& e : r.Poll("VDGET").Entries) got += KoPackGUIDFrom(e.Pack) == sGUID ? 1 : 0;
        rate.Add(got);
        frames += got;
        if (to20 < 0 && frames >= 20)
          to20 = std::chrono::duration<double>(std::chrono::steady_clock::now() - rate.From).count();
        CheckSynchronize(0);
        std::this_thread::sleep_until(next);
      }
      const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      stop.store(true);
      if (flood.joinable()) flood.join();
      s->SetActive(false);
      State.counters["new_fps_first_5s"] = rate.Mean();
      State.counters["new_lowest_second"] = rate.Lowest();
      State.counters["new_s_to_20_frames"] = to20;
      State.counters["list_entries"] = server->ListEntryCount();
      State.counters["flood_dgrams_per_s"] = double(sent.load()) / sec;
    }
    TObject::Free(server);
  }
}

void BM_StreamThroughForgedAddressFlood(benchmark::State& State) {
  const int perAddress = static_cast<int>(State.range(0));  // 0: no flood
  constexpr uint32_t kAddresses = 2000;
  for (auto _ : State) {
    Word port = 0, udpPort = 0;
    TKoMediaServer* server = StartServerOnBothPorts(port, udpPort);
    server->BufferOptions()->SetVideoBufferSize(256 * 1024);
    {
      TPair good(port);
      std::atomic<bool> stop{false};
      std::atomic<long> sent{0};
      std::thread flood;
      if (perAddress > 0)
        flood = std::thread([&] {
          std::vector<int> socks;
          for (uint32_t a = 0; a < kAddresses; ++a) socks.push_back(DatagramFrom(Nth(2, a)));
          sockaddr_in to = LoopbackAddr(udpPort);
          TPacketDesc d;
          d.To = good.R;
          const Bytes payload(1400 - 60, 0x33);
          for (uint32_t i = 0; !stop.load(); ++i) {
            d.From.D1 = 0xF00D0000u + i;
            const Bytes p = MakePacket(d, payload);
            const int s = socks[(i / static_cast<uint32_t>(perAddress)) % kAddresses];
            if (::sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
              sent.fetch_add(1);
          }
          for (int s : socks) ::close(s);
        });
      TRate rate;
      auto next = rate.From;
      while (std::chrono::steady_clock::now() - rate.From <
             std::chrono::seconds(Seconds()) + std::chrono::milliseconds(500)) {
        next += std::chrono::milliseconds(40);
        rate.Add(good.Step());
        CheckSynchronize(0);
        std::this_thread::sleep_until(next);
      }
      const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - rate.From).count();
      stop.store(true);
      if (flood.joinable()) flood.join();
      State.counters["good_fps"] = rate.Mean();
      State.counters["good_lowest_second"] = rate.Lowest();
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

BENCHMARK(BM_StreamBesideOneRelayAddresses)
    ->ArgName("addresses")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_NewSenderBesideForgedListAdds)
    ->ArgName("flood")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_StreamThroughForgedAddressFlood)
    ->ArgName("per_address")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
