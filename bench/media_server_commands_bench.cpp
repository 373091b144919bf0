// What floods of system commands from made-up GUIDs cost a good stream
// through the media server: a sender pushes 25 frames a second (20 KB each)
// to a receiver it listed, while four connections send commands as fast as
// the server takes them, each from a new GUID: group joins with short
// names, joins carrying 4 x 16 KB of group data, presence commands, 254-GUID
// receiver multi-adds, and 254-GUID multi-adds all into the good sender's own
// list. Reported per case: the good stream's frame rate, the commands sent
// a second, the server's tables at the end and the process's resident
// memory growth. The plain reference in the same run: the stream alone.
//
//   KELVORA_FLOOD_SECONDS (default 6) sets how long each case is measured.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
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
  const char* s = std::getenv("KELVORA_FLOOD_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 6;
}

double ResidentMiB() { return double(ProcessResidentKiB()) / 1024; }

enum TFlood { kNone, kJoins, kJoinsWithData, kPresence, kMultiAdds, kMultiAddsToOneList };

Bytes FloodPacket(TFlood Kind, const TGUID& Sender) {
  const TGUID u = CreateGUID();
  switch (Kind) {
    case kJoins:
      return CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(CreateGUID())}}), u);
    case kJoinsWithData: {
      const std::string data(16384, 'd');
      return CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(CreateGUID())},
                                                   {"USERDATA1", data},
                                                   {"USERDATA2", data},
                                                   {"USERDATA3", data},
                                                   {"USERDATA4", data}}),
                       u);
    }
    case kPresence:
      return CmdPacket(*MakeCmd("KoS_RECV_CONNECT"), u);
    default: {
      auto many = MakeCmd("KoS_ADD_RECV_USERS");
      AddInt(*many, "GUIDCount", 254);
      for (int k = 1; k <= 254; ++k)
        AddStrings(*many, {{"GUIDUser" + std::to_string(k), GUIDToStringA(CreateGUID())}});
      return CmdPacket(*many, Kind == kMultiAddsToOneList ? Sender : u);
    }
  }
}

void BM_StreamThroughServer(benchmark::State& State) {
  const auto kind = static_cast<TFlood>(State.range(0));
  for (auto _ : State) {
    auto* server = new TKoMediaServer(nullptr);
    const Word port = FreeTcpPort();
    server->SetHTTPPort(port);
    std::atomic<int> started{0};
    server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
    server->SetHTTPActive(true);
    PumpUntil([&] { return started.load() > 0; });
    const double rss0 = ResidentMiB();
    {
      const TGUID r = CreateGUID(), s = CreateGUID();
      TPoller rv(port, r), sc(port, s);
      rv.Poll("VDGET");
      sc.Poll("CDGET");
      TWriter ws(port);
      ws.Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(r)}}), s));

      std::atomic<bool> stop{false};
      std::atomic<long> sent{0};
      std::vector<std::thread> flood;
      for (int t = 0; kind != kNone && t < 4; ++t)
        flood.emplace_back([&] {
          TWriter w(port);
          while (!stop.load()) {
            Bytes chunk;
            for (int i = 0; i < 50; ++i) {
              const Bytes p = FloodPacket(kind, s);
              chunk.insert(chunk.end(), p.begin(), p.end());
            }
            if (!w.Send(chunk)) return;
            sent.fetch_add(50);
          }
        });
      const Bytes frame = [&] {
        TPacketDesc d;
        d.From = s;
        return MakePacket(d, Pattern(20000));
      }();
      size_t frames = 0;
      const auto from = std::chrono::steady_clock::now();
      auto next = from;
      while (std::chrono::steady_clock::now() - from < std::chrono::seconds(Seconds())) {
        next += std::chrono::milliseconds(40);
        ws.Send(frame);
        for (const TEntry& e : rv.Poll("VDGET").Entries) frames += KoPackGUIDFrom(e.Pack) == s ? 1 : 0;
        std::this_thread::sleep_until(next);
      }
      const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      stop.store(true);
      for (std::thread& t : flood) t.join();
      State.counters["stream_fps"] = double(frames) / span;
      State.counters["commands_per_s"] = double(sent.load()) / span;
      State.counters["users"] = server->UserCount();
      State.counters["groups"] = server->GroupCount();
      State.counters["list_entries"] = server->ListEntryCount();
      State.counters["rss_growth_MiB"] = ResidentMiB() - rss0;
    }
    TObject::Free(server);
  }
}

BENCHMARK(BM_StreamThroughServer)
    ->ArgName("flood")
    ->Arg(kNone)
    ->Arg(kJoins)
    ->Arg(kJoinsWithData)
    ->Arg(kPresence)
    ->Arg(kMultiAdds)
    ->Arg(kMultiAddsToOneList)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
