// What floods of system commands from made-up GUIDs cost a good stream
// through the media server: a sender pushes 25 frames a second (20 KB each)
// to a receiver it listed, while four connections send commands as fast as
// the server takes them, each from a new GUID: group joins with short
// names, joins carrying 4 x 16 KB of group data, presence commands, 254-GUID
// receiver multi-adds, and 254-GUID multi-adds all into the good sender's own
// list. Two more take what one peer could take of the whole: sixteen GUIDs
// of one address that polled once (and so hold relays) filling their accept
// lists with MaxListEntries at 600, beside a push-only good sender, with a
// new stream started half-way; and KoS_RESTART_SERVER datagrams with
// CmdOptions on (the good stream connects again after each restart).
// Reported per case: the good stream's frame rate, the commands sent a
// second, the server's tables at the end and the process's resident memory
// growth (and the new stream's rate and the restarts where they apply).
// Floods come from an address of their own (127.0.0.2), the streams from
// 127.0.0.1: a peer's lists are held to its address's share. The
// plain reference in the same run: the stream alone. The main thread is
// served between frames, as an application's loop would.
//
// BM_PausedSender: a sender component with a default receiver streams,
// pauses 3 s while the server (ClientIdleTime 1000 ms) sweeps its list or a
// flood evicts it, and resumes: the receiver's rate in the 3 s after the
// resume and how long its first frame took. The reference: no pause.
//
// BM_RepliesBesideStream: the same stream beside requests that ask for
// replies, over tables of 100000 users and 10000 groups (one of them 20000
// strong): listings of all groups, users and online users from made-up
// GUIDs over four connections (CmdOptions on) or as datagrams; queries of
// the big group's members and information (default settings); joins into
// the big group; and listings asked in the good receiver's own name, ten a
// second by datagram. Reported: the stream's average and lowest one-second
// frame rate, the requests sent a second, the longest wait of a counter read
// (it takes the table lock), the time the server's free takes right after
// the flood, and the reply bytes the good receiver got per request. The
// reference: the same stream beside the same tables, no requests.
//
// BM_JoinFloodBesideDatagramStream: a sender pushes 25 frames a second (20 KB
// each, one datagram per frame) to a receiver that polls, while a user that
// polls its command channel sends group joins with a wrong password by
// datagram, 20, 50, 1,000 or 10,000 a second; in the last row 20 more
// addresses guess over TCP as well (two connections each, as fast as the
// server reads them). Half-way through, a member that knows the password
// joins over TCP from an address of its own. Reported: the share of the
// stream's frames that got through, its frame rate, the joins answered (each
// after its check slot, at most ten a second for the group, and the 100 ms
// delay), the password checks a second, how long the member took to get
// in, the most threads and resident memory the run added (the bench's own
// five threads, and a reader per TCP connection, included) and the threads
// left once the server is freed. The reference: the stream alone (and the
// member joining beside it).
//
// BM_RestartBesideStream: a sender component pushes numbered JPEG frames at
// 25 fps over TCP to a receiver component that polls the server (all five
// kinds of data); the server is restarted by KoS_RESTART_SERVER (CmdOptions
// on) after 3 s. Reported: the seconds from the restart to the end of the
// first second in which the receiver showed 20 frames or more, the lowest
// rate of a whole second after the restart, the receiver's sessions ended
// and the rate over the whole run. The reference: the same stream, no
// restart.
//
//   KELVORA_FLOOD_SECONDS (default 6) sets how long each case is measured.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../tests/streaming/fmxZkoMediaServer_support.h"
#include "../tests/streaming/stream_support.h"
#include "../tests/support/pump.h"
#include "foundation/fmxZkoType_Threads.h"
#include "streaming/fmxZkoMediaServer.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

using namespace kelvora;
using namespace kelvora::test;

namespace {

int Seconds() {
  const char* s = std::getenv("KELVORA_FLOOD_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 6;
}

double ResidentMiB() { return double(ProcessResidentKiB()) / 1024; }

enum TFlood {
  kNone,
  kJoins,
  kJoinsWithData,
  kPresence,
  kMultiAdds,
  kMultiAddsToOneList,
  kListShare,
  kRestarts
};

constexpr const char* kFlooder = "127.0.0.2";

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
    case kRestarts:
      return CmdPacket(*MakeCmd("KoS_RESTART_SERVER"), u);
    default: {
      auto many = MakeCmd("KoS_ADD_RECV_USERS");
      AddInt(*many, "GUIDCount", 254);
      for (int k = 1; k <= 254; ++k)
        AddStrings(*many, {{"GUIDUser" + std::to_string(k), GUIDToStringA(CreateGUID())}});
      return CmdPacket(*many, Kind == kMultiAddsToOneList || Kind == kListShare ? Sender : u);
    }
  }
}

// A receiver that polls video and the sender that lists it, pushing over
// its own connection; connected again after a restart closed them.
struct TPair {
  TPair(Word Port, bool SenderPolls) : FPort(Port), FSenderPolls(SenderPolls) { Connect(); }
  void Connect() {
    rv = std::make_unique<TPoller>(FPort, r);
    rv->Poll("VDGET");
    if (FSenderPolls) {
      sc = std::make_unique<TPoller>(FPort, s);
      sc->Poll("CDGET");
    }
    ws = std::make_unique<TWriter>(FPort);
    ws->Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(r)}}), s));
  }
  // One frame pushed, and the frames that came of it; false when the
  // connections are gone (they are made again).
  size_t Step(const Bytes& Frame) {
    TReply got;
    if (ws->Send(Frame)) got = rv->Poll("VDGET");
    if (!got.Ok) {
      Connect();
      return 0;
    }
    size_t n = 0;
    for (const TEntry& e : got.Entries) n += KoPackGUIDFrom(e.Pack) == s ? 1 : 0;
    return n;
  }
  Bytes FrameOf() const {
    TPacketDesc d;
    d.From = s;
    return MakePacket(d, Pattern(20000));
  }
  Word FPort;
  bool FSenderPolls;
  const TGUID r = CreateGUID(), s = CreateGUID();
  std::unique_ptr<TPoller> rv, sc;
  std::unique_ptr<TWriter> ws;
};

void BM_StreamThroughServer(benchmark::State& State) {
  const auto kind = static_cast<TFlood>(State.range(0));
  for (auto _ : State) {
    auto* server = new TKoMediaServer(nullptr);
    const Word port = FreeTcpPort();
    server->SetHTTPPort(port);
    Word udp = 0;
    if (kind == kRestarts) {
      server->SetCmdOptions(TKoCmdOptions{kocpUseSystemCmd, kocpCmdResetServer});
      const int probe = ListenLoopback(udp, SOCK_DGRAM);
      ::close(probe);
      server->SetUDPPort(udp);
    }
    if (kind == kListShare) server->SetMaxListEntries(600);
    std::atomic<int> started{0};
    server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
    server->SetHTTPActive(true);
    if (udp) server->SetUDPActive(true);
    PumpUntil([&] { return started.load() >= (udp ? 2 : 1); });
    const double rss0 = ResidentMiB();
    {
      // The list-share case's good sender only pushes (it holds no relay).
      TPair good(port, kind != kListShare);
      std::unique_ptr<TPair> late;

      std::atomic<bool> stop{false};
      std::atomic<long> sent{0};
      std::vector<std::thread> flood;
      for (int t = 0; kind != kNone && t < 4; ++t)
        flood.emplace_back([&] {
          if (kind == kRestarts) {
            TDatagramTo d(udp);
            while (!stop.load()) {
              for (int i = 0; i < 50; ++i) sent += d.Send(FloodPacket(kind, TGUID())) ? 1 : 0;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return;
          }
          // Four GUIDs of the flooder's address per connection that polled once.
          std::vector<std::unique_ptr<TPoller>> holders;
          for (int h = 0; kind == kListShare && h < 4; ++h) {
            holders.push_back(std::make_unique<TPoller>(port, CreateGUID(), kFlooder));
            holders.back()->Poll("CDGET");
          }
          TWriter w(port, kFlooder);
          size_t at = 0;
          while (!stop.load()) {
            Bytes chunk;
            for (int i = 0; i < 50; ++i) {
              const TGUID from = holders.empty() ? TGUID() : holders[at++ % holders.size()]->FMe;
              const Bytes p = FloodPacket(kind, from);
              chunk.insert(chunk.end(), p.begin(), p.end());
            }
            if (!w.Send(chunk)) return;
            sent.fetch_add(50);
          }
        });
      const Bytes frame = good.FrameOf();
      Bytes lateFrame;
      size_t frames = 0, lateFrames = 0, lateFirst10 = 0, lateSent = 0;
      double lateFrom = 0;
      const auto from = std::chrono::steady_clock::now();
      auto next = from;
      const auto span = std::chrono::seconds(Seconds());
      while (std::chrono::steady_clock::now() - from < span) {
        next += std::chrono::milliseconds(40);
        frames += good.Step(frame);
        if (!late && std::chrono::steady_clock::now() - from >= span / 2) {
          late = std::make_unique<TPair>(port, false);
          lateFrame = late->FrameOf();
          lateFrom = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        }
        if (late) {
          const size_t n = late->Step(lateFrame);
          lateFrames += n;
          if (++lateSent <= 10) lateFirst10 += n;
        }
        PumpUntil([&] { return std::chrono::steady_clock::now() >= next; }, std::chrono::milliseconds(40));
      }
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      stop.store(true);
      for (std::thread& t : flood) t.join();
      State.counters["stream_fps"] = double(frames) / secs;
      State.counters["new_stream_fps"] = double(lateFrames) / (secs - lateFrom);
      State.counters["new_stream_first10"] = double(lateFirst10);
      State.counters["commands_per_s"] = double(sent.load()) / secs;
      State.counters["users"] = server->UserCount();
      State.counters["groups"] = server->GroupCount();
      State.counters["list_entries"] = server->ListEntryCount();
      State.counters["restarts"] = server->RequestedRestarts();
      State.counters["rss_growth_MiB"] = ResidentMiB() - rss0;
    }
    const Int64 t0 = KoxGetTickCount();
    TObject::Free(server);
    State.counters["free_ms"] = double(KoxGetTickCount() - t0);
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
    ->Arg(kListShare)
    ->Arg(kRestarts)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

enum TPauseKind { kNoPause, kPauseSwept, kPauseEvicted };

void BM_PausedSender(benchmark::State& State) {
  const auto kind = static_cast<TPauseKind>(State.range(0));
  for (auto _ : State) {
    auto* server = new TKoMediaServer(nullptr);
    const Word port = FreeTcpPort();
    server->SetHTTPPort(port);
    server->SetClientIdleTime(1000);
    if (kind == kPauseEvicted) server->SetMaxClientEntries(8);
    std::atomic<int> started{0};
    server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
    server->SetHTTPActive(true);
    PumpUntil([&] { return started.load() > 0; });
    {
      const TGUID r = CreateGUID(), sg = CreateGUID();
      TPoller rv(port, r);
      rv.Poll("VDGET");
      auto* s = new TKoCamSender(nullptr);
      s->SetProtocol(kopTCP);
      s->SetReceiverHost("127.0.0.1");
      s->SetReceiverPort(port);
      s->SetUseGUID(true);
      s->SetGUIDFrom(GUIDToStringA(sg));
      s->SetActive(true);
      s->AddDefaultReceiver(r);
      const Bytes pattern = Pattern(20000);
      TMemoryStream frame;
      frame.WriteBuffer(pattern.data(), static_cast<Int64>(pattern.size()));
      // Streams at 25 fps for Ms; the frames the receiver got, and when the first came.
      auto stream = [&](Int64 Ms, double& FirstMs) {
        size_t got = 0;
        FirstMs = -1;
        const Int64 t0 = KoxGetTickCount();
        Int64 next = t0;
        while (KoxGetTickCount() - t0 < Ms) {
          next += 40;
          frame.SetPosition(0);
          s->SendVideoStream(0, Byte(koetJPEG), &frame, 0);
          for (const TEntry& e : rv.Poll("VDGET").Entries)
            if (KoPackGUIDFrom(e.Pack) == sg && got++ == 0) FirstMs = double(KoxGetTickCount() - t0);
          PumpUntil([&] { return KoxGetTickCount() >= next; }, std::chrono::milliseconds(40));
        }
        return got;
      };
      double first = 0;
      stream(2000, first);
      if (kind != kNoPause) {
        const Int64 t0 = KoxGetTickCount();
        if (kind == kPauseEvicted) {
          TWriter w(port, kFlooder);
          for (int i = 0; i < 40; ++i)
            w.Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(CreateGUID())}}),
                             CreateGUID()));
        }
        // The receiver keeps polling through the pause.
        while (KoxGetTickCount() - t0 < 3000) {
          rv.Poll("VDGET");
          CheckSynchronize(5);
        }
      }
      const size_t after = stream(3000, first);
      State.counters["fps_after_resume"] = double(after) / 3.0;
      State.counters["first_frame_ms"] = first;
      State.counters["relists"] = s->DefaultReceiverRelists();
      s->SetActive(false);
      s->Free();
    }
    TObject::Free(server);
  }
}

BENCHMARK(BM_PausedSender)
    ->ArgName("pause")
    ->Arg(kNoPause)
    ->Arg(kPauseSwept)
    ->Arg(kPauseEvicted)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

enum TReplyFlood { kQuiet, kListings, kListingsByDatagram, kGroupQueries, kBigGroupJoins, kInReceiversName };

void BM_RepliesBesideStream(benchmark::State& State) {
  const auto kind = static_cast<TReplyFlood>(State.range(0));
  for (auto _ : State) {
    Word port = 0, udpPort = 0;
    auto* server = StartServerOnBothPorts(port, udpPort, [kind](TKoMediaServer* S) {
      S->SetClientIdleTime(0);
      if (kind != kGroupQueries && kind != kBigGroupJoins)
        S->SetCmdOptions({kocpUseSystemCmd, kocpCmdAllGroups, kocpCmdAllUsers, kocpCmdAllOnline});
    });
    const TGUID r = CreateGUID(), s = CreateGUID(), big = CreateGUID();
    double freeMs = 0;
    {
      // The tables: a group of 20000, 9999 more groups, 100000 users. The
      // stream's connections come after: they would idle out meanwhile.
      {
        const TGUID setup = CreateGUID();
        TPoller sc(port, setup);
        sc.Poll("CDGET");
        TWriter w(port);
        Bytes chunk;
        for (int i = 0; i < 20000; ++i) {
          Bytes p = CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(big)}}), CreateGUID());
          if (i < 9999) {
            const Bytes other = CmdPacket(
                *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(CreateGUID())}}), CreateGUID());
            p.insert(p.end(), other.begin(), other.end());
          }
          chunk.insert(chunk.end(), p.begin(), p.end());
          if (chunk.size() > 60000) {
            w.Send(chunk);
            chunk.clear();
          }
        }
        const Bytes sync = CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), setup);
        chunk.insert(chunk.end(), sync.begin(), sync.end());
        w.Send(chunk);
        PumpUntil([&] { return !sc.Poll("CDGET").Entries.empty(); }, std::chrono::seconds(600));
        bool isNew;
        while (server->UserCount() < 99990) server->GetRecvGUID(CreateGUID(), isNew);
      }
      TPoller rv(port, r), rc(port, r), sc(port, s);
      rv.Poll("VDGET");
      rc.Poll("CDGET");
      sc.Poll("CDGET");
      TWriter ws(port);
      ws.Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(r)}}), s));
      while (!rc.Poll("CDGET").Entries.empty()) {
      }

      std::atomic<bool> stop{false};
      std::atomic<long> sent{0};
      std::atomic<long> replyBytes{0};
      std::vector<std::thread> flood;
      auto request = [&]() -> Bytes {
        static const char* all[] = {"KoS_GET_ALL_GROUPS", "KoS_GET_ALL_USERS", "KoS_GET_ALL_ONLINE"};
        static const char* group[] = {"KoS_LIST_USER_GROUP", "KoS_LIST_USER_GROUP_ONLINE",
                                      "KoS_GET_GROUP_INFO"};
        const long n = sent.load();
        switch (kind) {
          case kGroupQueries:
            return CmdPacket(*MakeCmd(group[n % 3], {{"GUIDGroup", GUIDToStringA(big)}}), CreateGUID());
          case kBigGroupJoins:
            return CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(big)}}), CreateGUID());
          case kInReceiversName:
            return CmdPacket(*MakeCmd("KoS_GET_ALL_USERS"), r);
          default:
            return CmdPacket(*MakeCmd(all[n % 3]), CreateGUID());
        }
      };
      if (kind == kListings || kind == kGroupQueries || kind == kBigGroupJoins) {
        for (int t = 0; t < 4; ++t)
          flood.emplace_back([&] {
            TWriter w(port);
            while (!stop.load()) {
              Bytes chunk;
              for (int i = 0; i < 20; ++i) {
                const Bytes p = request();
                chunk.insert(chunk.end(), p.begin(), p.end());
              }
              if (!w.Send(chunk)) return;
              sent.fetch_add(20);
            }
          });
      } else if (kind == kListingsByDatagram || kind == kInReceiversName) {
        flood.emplace_back([&] {
          const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(udpPort);
          auto next = std::chrono::steady_clock::now();
          while (!stop.load()) {
            const Bytes p = request();
            ::sendto(u, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            sent.fetch_add(1);
            if (kind == kInReceiversName) {
              next += std::chrono::milliseconds(100);
              std::this_thread::sleep_until(next);
            }
          }
          ::close(u);
        });
      }
      // A counter read now and then: how long it waits for the table lock.
      std::atomic<double> worstRead{0};
      std::thread reader([&] {
        while (!stop.load()) {
          const auto t0 = std::chrono::steady_clock::now();
          (void)server->UserCount();
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          if (ms > worstRead.load()) worstRead.store(ms);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      // The good receiver reads its command channel as a receiver does.
      std::thread commands([&] {
        while (!stop.load()) {
          TReply got = rc.Poll("CDGET");
          if (!got.Ok) break;
          for (const TEntry& e : got.Entries) replyBytes.fetch_add(long(e.Data.size()));
        }
      });
      const Bytes frame = [&] {
        TPacketDesc d;
        d.From = s;
        return MakePacket(d, Pattern(20000));
      }();
      std::vector<size_t> perSecond(size_t(Seconds()) + 1, 0);
      const auto from = std::chrono::steady_clock::now();
      auto next = from;
      while (std::chrono::steady_clock::now() - from < std::chrono::seconds(Seconds())) {
        next += std::chrono::milliseconds(40);
        ws.Send(frame);
        for (const TEntry& e : rv.Poll("VDGET").Entries) {
          if (KoPackGUIDFrom(e.Pack) != s) continue;
          const auto at =
              size_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
          ++perSecond[std::min(at, perSecond.size() - 1)];
        }
        std::this_thread::sleep_until(next);
      }
      const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      stop.store(true);
      for (std::thread& t : flood) t.join();
      reader.join();
      commands.join();
      size_t frames = 0;
      for (size_t n : perSecond) frames += n;
      perSecond.pop_back();  // the part-second at the end
      State.counters["stream_fps"] = double(frames) / span;
      State.counters["stream_lowest_second"] = double(*std::min_element(perSecond.begin(), perSecond.end()));
      State.counters["requests_per_s"] = double(sent.load()) / span;
      State.counters["counter_read_worst_ms"] = worstRead.load();
      State.counters["receiver_reply_bytes_per_request"] =
          kind == kInReceiversName && sent.load() > 0 ? double(replyBytes.load()) / double(sent.load()) : 0;
      State.counters["users"] = server->UserCount();
      State.counters["groups"] = server->GroupCount();
      const auto t0 = std::chrono::steady_clock::now();
      TObject::Free(server);
      freeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    State.counters["free_ms"] = freeMs;
  }
}

BENCHMARK(BM_RepliesBesideStream)
    ->ArgName("flood")
    ->Arg(kQuiet)
    ->Arg(kListings)
    ->Arg(kListingsByDatagram)
    ->Arg(kGroupQueries)
    ->Arg(kBigGroupJoins)
    ->Arg(kInReceiversName)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

void BM_JoinFloodBesideDatagramStream(benchmark::State& State) {
  const int joinsPerSecond = int(State.range(0));
  const int guessingAddresses = int(State.range(1));
  for (auto _ : State) {
    const int threadsBefore = ProcessThreadCount();
    const double rssBefore = ResidentMiB();
    Word port = 0, udpPort = 0;
    auto* server = StartServerOnBothPorts(port, udpPort);
    {
      const TGUID owner = CreateGUID(), guesser = CreateGUID(), r = CreateGUID(), s = CreateGUID(),
                  group = CreateGUID(), member = CreateGUID();
      TPoller ownerCmd(port, owner), guesserCmd(port, guesser), rv(port, r);
      ownerCmd.Poll("CDGET");
      guesserCmd.Poll("CDGET");
      rv.Poll("VDGET");
      TWriter ow(port);
      ow.Send(CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(group)}, {"Password", "pw"}}),
                        owner));
      ownerCmd.PollUntilData("CDGET", 2);

      std::atomic<bool> stop{false};
      std::atomic<long> joins{0}, answered{0};
      std::thread flood, answers;
      const Bytes guess = CmdPacket(
          *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(group)}, {"Password", "nope"}}), guesser);
      if (joinsPerSecond > 0) {
        flood = std::thread([&] {
          TDatagramTo d(udpPort);
          // Whole milliseconds' worth at a time: a sleep per datagram would
          // not keep 10,000 a second.
          const int perTick = std::max(1, joinsPerSecond / 1000);
          const auto tick = std::chrono::microseconds(1000000 * perTick / joinsPerSecond);
          auto next = std::chrono::steady_clock::now();
          while (!stop.load()) {
            for (int i = 0; i < perTick; ++i) joins += d.Send(guess) ? 1 : 0;
            next += tick;
            std::this_thread::sleep_until(next);
          }
        });
        answers = std::thread([&] {
          while (!stop.load()) {
            TReply got = guesserCmd.Poll("CDGET");
            if (!got.Ok) break;
            answered += long(AllCmds(got.Entries).size());
          }
        });
      }
      // Guessers over TCP: each connection keeps its socket full of guesses
      // (its reader takes one at a time, in its turn).
      std::vector<int> tcpGuessers;
      for (int a = 0; a < guessingAddresses; ++a)
        for (int k = 0; k < 2; ++k) tcpGuessers.push_back(ConnectFromHostTimed(uint32_t(10 + a), port));
      std::thread tcpFlood;
      if (!tcpGuessers.empty())
        tcpFlood = std::thread([&] {
          Bytes many;
          for (int i = 0; i < 64; ++i) many.insert(many.end(), guess.begin(), guess.end());
          while (!stop.load()) {
            for (int g : tcpGuessers)
              if (g >= 0) (void)::send(g, many.data(), many.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        });
      // Half-way, a member that knows the password joins from its own address.
      std::atomic<double> memberMs{-1};
      std::thread joiner([&] {
        const auto half = std::chrono::steady_clock::now() + std::chrono::milliseconds(500 * Seconds());
        while (!stop.load() && std::chrono::steady_clock::now() < half)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int m = ConnectFromHostTimed(99, port);
        const auto from = std::chrono::steady_clock::now();
        if (m < 0 || !SendAll(m, CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(group)},
                                                                       {"Password", "pw"}}),
                                           member))) {
          if (m >= 0) ::close(m);
          return;
        }
        bool isNew = false;
        while (!stop.load() && !server->GetGroupGUID(group, isNew).Contains(member))
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (server->GetGroupGUID(group, isNew).Contains(member))
          memberMs.store(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count());
        ::close(m);
      });
      const Int64 checks0 = server->PasswordChecks();
      TPacketDesc d;
      d.From = s;
      d.To = r;
      const Bytes frame = MakePacket(d, Pattern(20000));
      TDatagramTo stream(udpPort);
      // The receiver polls on its own, as a receiver does.
      std::atomic<long> got{0};
      std::thread receiver([&] {
        while (!stop.load()) {
          TReply rep = rv.Poll("VDGET");
          if (!rep.Ok) break;
          for (const TEntry& e : rep.Entries) got += KoPackGUIDFrom(e.Pack) == s ? 1 : 0;
        }
      });
      long sent = 0;
      int threadsPeak = 0;
      double rssPeak = 0;
      const auto from = std::chrono::steady_clock::now();
      auto next = from;
      while (std::chrono::steady_clock::now() - from < std::chrono::seconds(Seconds())) {
        sent += stream.Send(frame) ? 1 : 0;
        threadsPeak = std::max(threadsPeak, ProcessThreadCount());
        rssPeak = std::max(rssPeak, ResidentMiB());
        next += std::chrono::milliseconds(40);
        PumpUntil([&] { return std::chrono::steady_clock::now() >= next; }, std::chrono::milliseconds(40));
      }
      const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      const Int64 checks = server->PasswordChecks() - checks0;
      State.counters["threads_peak_extra"] = threadsPeak - threadsBefore;
      State.counters["rss_peak_growth_mib"] = rssPeak - rssBefore;
      // The last frames and answers are on their way.
      PumpUntil([] { return false; }, std::chrono::milliseconds(500));
      stop.store(true);
      if (flood.joinable()) flood.join();
      if (tcpFlood.joinable()) tcpFlood.join();
      joiner.join();
      receiver.join();
      if (answers.joinable()) answers.join();
      for (int g : tcpGuessers)
        if (g >= 0) ::close(g);
      State.counters["frames_through_percent"] = sent > 0 ? 100.0 * double(got.load()) / double(sent) : 0;
      State.counters["stream_fps"] = double(got.load()) / span;
      State.counters["joins_per_s"] = double(joins.load()) / span;
      State.counters["joins_answered_percent"] =
          joins.load() > 0 ? 100.0 * double(answered.load()) / double(joins.load()) : 0;
      State.counters["checks_per_s"] = double(checks) / span;
      State.counters["member_in_ms"] = memberMs.load();
    }
    TObject::Free(server);
    State.counters["threads_left_after"] = ProcessThreadCount() - threadsBefore;
  }
}

BENCHMARK(BM_JoinFloodBesideDatagramStream)
    ->ArgNames({"joins_per_s", "tcp_addresses"})
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({50, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 20})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A view that keeps each frame's number and when it was shown (its drawing
// thread).
class TTimedView : public IKoCamViewer {
public:
  struct TShown {
    int Number;
    std::chrono::steady_clock::time_point At;
  };
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override {
    if (!Bmp || Bmp->Width() != kNumberW || Bmp->Height() != kNumberH) return;
    const int n = ReadNumber(Bmp);
    std::lock_guard<std::mutex> g(FLock);
    FShown.push_back({n, std::chrono::steady_clock::now()});
  }
  bool IsFullScreen() const override { return false; }
  std::vector<TShown> Shown() {
    std::lock_guard<std::mutex> g(FLock);
    return FShown;
  }

private:
  std::mutex FLock;
  std::vector<TShown> FShown;
};

void BM_RestartBesideStream(benchmark::State& State) {
  const bool restart = State.range(0) != 0;
  using TClock = std::chrono::steady_clock;
  for (auto _ : State) {
    auto* server = new TKoMediaServer(nullptr);
    const Word port = FreeTcpPort();
    server->SetHTTPPort(port);
    server->SetCmdOptions(TKoCmdOptions{kocpUseSystemCmd, kocpCmdResetServer});
    std::atomic<int> started{0};
    server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
    // When the restart stopped the port (main thread).
    TClock::time_point stoppedAt{};
    server->OnStop = [&](TKoMediaServer*, TKoProtocol) { stoppedAt = TClock::now(); };
    server->SetHTTPActive(true);
    PumpUntil([&] { return started.load() >= 1; });
    const std::string rGUID = GUIDToStringA(CreateGUID());
    TTimedView view;
    int ended = 0;
    {
      TKoCamReceiver r(nullptr);
      r.SetTCPConnectionType(kotcpReceiverToSender);
      r.SetProtocol(kopTCP);
      r.SetGUIDMy(rGUID);
      r.OnSessionDisconnected = [&](TObject*, TKoSessionKey) { ++ended; };
      TKoSenderItemEx* item = r.Senders()->Add();
      item->SenderHost = "127.0.0.1";
      item->SenderPort = port;
      r.RegisterCamView(&view);
      r.SetActive(true);
      PumpUntil([&] { return r.State() == komsConnect; });
      TKoVideoSource src(nullptr);
      auto* s = new TKoCamSender(nullptr);
      s->SetProtocol(kopTCP);
      s->SetReceiverHost("127.0.0.1");
      s->SetReceiverPort(port);
      s->SetUseGUID(true);
      s->SetGUIDTo(rGUID);
      s->SetEncoding(koetJPEG);
      s->SetVideoSource(&src);
      s->SetActive(true);
      TClock::time_point from{}, to{};
      int made = 0;  // the frames the camera had made when the restart was asked for
      {
        TCameraFeed camera(s, &src, 0);
        PumpUntil([&] { return !view.Shown().empty(); }, std::chrono::seconds(10));
        from = TClock::now();
        PumpUntil([&] { return TClock::now() - from >= std::chrono::seconds(3); });
        made = camera.Sent();
        stoppedAt = TClock::now();
        if (restart) {
          TWriter w(port);
          w.Send(CmdPacket(*MakeCmd("KoS_RESTART_SERVER"), CreateGUID()));
          PumpUntil([&] { return server->RequestedRestarts() > 0; });
        }
        PumpUntil([&] { return TClock::now() - stoppedAt >= std::chrono::seconds(Seconds()); });
        to = TClock::now();
      }
      const std::vector<TTimedView::TShown> shown = view.Shown();
      // Frames shown in [A, B), all or only those made after the restart.
      auto framesIn = [&](TClock::time_point A, TClock::time_point B, bool Later) {
        return double(std::count_if(shown.begin(), shown.end(), [&](const TTimedView::TShown& F) {
          return F.At >= A && F.At < B && (!Later || F.Number > made);
        }));
      };
      // The end of the first second (in steps of 100 ms from the restart) in
      // which 20 frames or more made after the restart were shown; and the
      // fewest frames of a whole second after the restart.
      double back = -1, lowest = 1e9;
      for (auto t = stoppedAt; t + std::chrono::seconds(1) <= to && back < 0; t += std::chrono::milliseconds(100))
        if (framesIn(t, t + std::chrono::seconds(1), true) >= 20)
          back = std::chrono::duration<double>(t + std::chrono::seconds(1) - stoppedAt).count();
      for (auto t = stoppedAt; t + std::chrono::seconds(1) <= to; t += std::chrono::seconds(1))
        lowest = std::min(lowest, framesIn(t, t + std::chrono::seconds(1), false));
      State.counters["back_at_20fps_s"] = back;
      State.counters["lowest_second_after"] = lowest;
      State.counters["sessions_ended"] = ended;
      State.counters["stream_fps"] =
          framesIn(from, to, false) / std::chrono::duration<double>(to - from).count();
      State.counters["restarts"] = server->RequestedRestarts();
      s->SetActive(false);
      s->SetVideoSource(nullptr);
      s->Free();
      r.SetActive(false);
      r.UnRegisterCamView(&view);
    }
    TObject::Free(server);
  }
}

BENCHMARK(BM_RestartBesideStream)
    ->ArgName("restart")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
