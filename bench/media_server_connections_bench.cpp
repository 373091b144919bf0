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
// BM_LargeFramesBesideUnfinished: beside the same stream, a sender pushes a
// large frame every half second, each in 4 pieces 15 ms apart, to a receiver
// that polls for it, while the attackers hold unfinished packets:
//   commands: 127 connections from one address, each holding 512 KiB of a
//   command packet announced at 16 MB, reopened as they are closed; frames of
//   700 KiB;
//   paced: the same 127, each then fed at the pace that completes its packet
//   within the command time-out (about 1.1 MB/s each); frames of 700 KiB;
//   two addresses: 2 x 40 connections each holding 100 KiB of such a packet,
//   reopened as they are closed, with a budget of 8 MiB; frames of 300 KiB;
// and strangers spread over addresses, each holding a little less than a
// frame of a video packet announced a little longer, completing it at 85 %
// of the video time-out and beginning the next at once, reopened as they are
// closed:
//   spread 8 MiB (4): 38 addresses x 210 KiB of 214 KiB, a budget of 8 MiB,
//   frames of 300 KiB;
//   spread 64 MiB (5): 116 addresses x 560 KiB of 571 KiB, the default
//   budget, key frames of 780 KiB;
//   spread slow (6): 140 addresses x 500,000 bytes, 85 % of their packets,
//   the default budget, frames of 700 KiB in 20 pieces 50 ms apart, one
//   every 1.5 s;
// and one address pouring and trickling: 100 connections from 127.0.0.2,
// each sending 699,000 bytes of a 700,000-byte video packet at once, then a
// byte every 2 ms, and the next packet at once (about 35 MB/s in all), the
// default budget, frames of 716,800 bytes in 20 pieces:
//   pour and trickle 300 (7): at 300 KiB/s, one every 3 s;
//   pour and trickle 1 s (8): over a second, one every 1.5 s;
// and spread just under an equal part (9): 140 addresses x 475,000 bytes of
// a 9 MB video packet, stalled 2 s, then a byte every 90 ms each, the
// default budget, frames of 700 KiB in 20 pieces 50 ms apart, one every
// 1.5 s.
// Reported: the large frames through of those sent, whether the sender's
// connection was closed, the stream's rate, the attackers' connections
// closed. The reference: the large frames and the stream alone (attack 0;
// for the spread cases their own frames alone, strangers 0).
//
// BM_SequentialUnfinishedMemory: beside the stream, 40 connections from one
// address, one after another, each send 16 MiB - 1000 bytes of a 16 MiB video
// packet and close once the server holds them. Reported: the resident memory
// growth at its peak and 5 s after the last connection closed. The
// reference: the stream alone over the same time (attack 0).
//
// BM_AcceptRate: 20 clients, each from its own loopback address, connect,
// ask one clear request, read its answer and close, 2000 times in all: the
// connections served a second by an idle media server, beside a plain accept
// loop that starts a thread per connection to read the request and answer
// (the reference: accepting costs what starting a reader costs).
//
//   KELVORA_CONN_SECONDS (default 8) sets how long each case is measured.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/net/loopback.h"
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
int ConnectFrom(int N, Word Port, bool Wait) { return ConnectFromHost(uint32_t(2 + N % 250), Port, Wait); }

// A media server listening on a free port (Port), started; Setup adjusts it
// before it starts.
TKoMediaServer* StartServer(Word& Port, const std::function<void(TKoMediaServer*)>& Setup = {}) {
  auto* server = new TKoMediaServer(nullptr);
  Port = FreeTcpPort();
  server->SetHTTPPort(Port);
  if (Setup) Setup(server);
  std::atomic<int> started{0};
  server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
  server->SetHTTPActive(true);
  PumpUntil([&] { return started.load() > 0; });
  server->OnStart = nullptr;
  return server;
}

// The first 16 MiB - 1000 bytes of a 16 MiB video packet.
Bytes LargestPacketStart() {
  return PacketStart(KO_DATA_VIDEO, CreateGUID(), KO_MAX_PACKET_SIZE, size_t(KO_MAX_PACKET_SIZE - 1000));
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
  RaiseDescriptorLimit(8192);
  for (auto _ : State) {
    Word port = 0;
    TKoMediaServer* server = StartServer(port);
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
          const Bytes part = LargestPacketStart();
          std::vector<std::thread> senders;
          std::mutex lock;
          for (int i = 0; i < 40; ++i)
            senders.emplace_back([&, i] {
              const int s = ConnectFromHostTimed(uint32_t(2 + i), port, 20000);
              if (s < 0) return;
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

enum TBudgetAttack {
  kBudgetNone,
  kBudgetCommands,
  kBudgetPaced,
  kBudgetTwoAddresses,
  kBudgetSpread8,
  kBudgetSpread64,
  kBudgetSpreadSlow,
  kBudgetPourTrickle300,
  kBudgetPourTrickle1s,
  kBudgetSpreadShare
};

// The strangers and the large frames of each case.
struct TBudgetShape {
  int Hosts = 0, Per = 0;  // addresses from 127.0.0.2 on, connections each
  size_t Hold = 0;         // bytes each sends of its packet at once
  Int64 Announced = 0;     // the packet's announced length
  Word Kind = KO_DATA_CMD;
  // Each packet completed at 85 % of the video time-out and a new one begun.
  bool Cycle = false;
  Int64 Budget = 0;  // 0: the default
  size_t Frame = 700 << 10;
  int Pieces = 4, GapMs = 15, PeriodMs = 500;
  // After StallMs, a byte every TrickleMs (0: none); a packet complete, the
  // next begun at once.
  int TrickleMs = 0, StallMs = 0;
};

TBudgetShape ShapeOf(TBudgetAttack Kind) {
  TBudgetShape s;
  switch (Kind) {
    case kBudgetNone:
      break;
    case kBudgetCommands:
    case kBudgetPaced:
      s.Hosts = 1, s.Per = 127, s.Hold = 512 << 10, s.Announced = 16000000;
      break;
    case kBudgetTwoAddresses:
      s.Hosts = 2, s.Per = 40, s.Hold = 100 << 10, s.Announced = 16000000, s.Budget = 8 << 20;
      s.Frame = 300 << 10;
      break;
    case kBudgetSpread8:
      s.Hosts = 38, s.Per = 1, s.Hold = 210 << 10, s.Announced = 214 << 10, s.Kind = KO_DATA_VIDEO;
      s.Cycle = true, s.Budget = 8 << 20, s.Frame = 300 << 10;
      break;
    case kBudgetSpread64:
      s.Hosts = 116, s.Per = 1, s.Hold = 560 << 10, s.Announced = 571 << 10, s.Kind = KO_DATA_VIDEO;
      s.Cycle = true, s.Frame = 780 << 10;
      break;
    case kBudgetSpreadSlow:
      s.Hosts = 140, s.Per = 1, s.Hold = 500000, s.Announced = 500000 * 100 / 85, s.Kind = KO_DATA_VIDEO;
      s.Cycle = true, s.Frame = 700 << 10, s.Pieces = 20, s.GapMs = 50, s.PeriodMs = 1500;
      break;
    case kBudgetPourTrickle300:
    case kBudgetPourTrickle1s:
      s.Hosts = 1, s.Per = 100, s.Hold = 699000, s.Announced = 700000, s.Kind = KO_DATA_VIDEO;
      s.TrickleMs = 2, s.Frame = 716800, s.Pieces = 20;
      s.GapMs = Kind == kBudgetPourTrickle300 ? 117 : 50;
      s.PeriodMs = Kind == kBudgetPourTrickle300 ? 3000 : 1500;
      break;
    case kBudgetSpreadShare:
      s.Hosts = 140, s.Per = 1, s.Hold = 475000, s.Announced = 9000000, s.Kind = KO_DATA_VIDEO;
      s.TrickleMs = 90, s.StallMs = 2000;
      s.Frame = 700 << 10, s.Pieces = 20, s.GapMs = 50, s.PeriodMs = 1500;
      break;
  }
  return s;
}

// Unfinished bytes the server's port holds now (0 before it listens).
Int64 HeldBytes(TKoMediaServer* Server) {
  TKoListenerThread* l = Server->HTTPThreadForTest() ? Server->HTTPThreadForTest()->Listener() : nullptr;
  return l ? l->UnfinishedBytes() : 0;
}

void BM_LargeFramesBesideUnfinished(benchmark::State& State) {
  const auto kind = static_cast<TBudgetAttack>(State.range(0));
  const bool withStrangers = State.range(1) != 0 && kind != kBudgetNone;
  const TBudgetShape shape = ShapeOf(kind);
  RaiseDescriptorLimit(8192);
  for (auto _ : State) {
    Word port = 0;
    TKoMediaServer* server = StartServer(port, [&](TKoMediaServer* S) {
      if (shape.Budget > 0) S->SetMaxUnfinishedBytes(shape.Budget);
    });
    const Integer videoTimeOut = server->SenderConnectionProperties()->VideoTimeout();
    {
      TFlow good(port);
      std::atomic<bool> stop{false};
      std::atomic<long> closedByServer{0};
      std::atomic<bool> inPlace{!withStrangers};
      std::atomic<int64_t> paced{0};
      std::thread attacker([&] {
        if (!withStrangers) return;
        struct THolder {
          uint8_t Host;
          int S;
          std::chrono::steady_clock::time_point Finish;
          // Of a trickling one: when it opened, its bytes trickled so far.
          std::chrono::steady_clock::time_point Opened{};
          Int64 Trickled = 0;
        };
        const auto start = [&] { return PacketStart(shape.Kind, CreateGUID(), shape.Announced, shape.Hold); };
        const Bytes rest(size_t(shape.Announced) - shape.Hold, 0x5A);
        const auto finishAfter = std::chrono::milliseconds(videoTimeOut * 85 / 100);
        std::vector<THolder> held;
        for (int h = 0; h < shape.Hosts; ++h)
          for (int i = 0; i < shape.Per && !stop.load(); ++i)
            held.push_back({uint8_t(2 + h), OpenHolder(uint8_t(2 + h), port, start(), 5000),
                            std::chrono::steady_clock::now() + finishAfter,
                            std::chrono::steady_clock::now()});
        inPlace.store(true);
        // The pace that completes 16 MB within the command time-out of 15 s,
        // sent every 50 ms.
        const Bytes pace(16000000 / 15000 * 50 + 1, 0x5A);
        while (!stop.load()) {
          for (THolder& h : held) {
            if (h.S >= 0 && PeerClosed(h.S)) {
              closedByServer.fetch_add(1);
              ::close(h.S);
              h.S = -1;
            }
            if (h.S < 0) {
              h.S = OpenHolder(h.Host, port, start(), 5000);
              h.Finish = std::chrono::steady_clock::now() + finishAfter;
              h.Opened = std::chrono::steady_clock::now();
              h.Trickled = 0;
              continue;
            }
            if (shape.TrickleMs > 0) {
              // The bytes due by now at a byte every TrickleMs after the
              // stall, up to the packet's end; then the next at once.
              const auto since =
                  std::chrono::steady_clock::now() - h.Opened - std::chrono::milliseconds(shape.StallMs);
              const Int64 due = std::min<Int64>(
                  std::max<Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 0) /
                      shape.TrickleMs,
                  shape.Announced - Int64(shape.Hold));
              if (due > h.Trickled) {
                const Bytes bytes(size_t(due - h.Trickled), 0x5A);
                const ssize_t n = ::send(h.S, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) h.Trickled += n;
              }
              if (h.Trickled >= shape.Announced - Int64(shape.Hold)) {
                if (!SendAll(h.S, start())) {
                  ::close(h.S);
                  h.S = -1;
                }
                h.Opened = std::chrono::steady_clock::now();
                h.Trickled = 0;
              }
              continue;
            }
            if (kind == kBudgetPaced) {
              const ssize_t n = ::send(h.S, pace.data(), pace.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
              if (n > 0) paced.fetch_add(n);
            }
            // The packet completed, and the next begun at once.
            if (shape.Cycle && std::chrono::steady_clock::now() >= h.Finish) {
              if (!SendAll(h.S, rest) || !SendAll(h.S, start())) {
                ::close(h.S);
                h.S = -1;
              }
              h.Finish = std::chrono::steady_clock::now() + finishAfter;
            }
          }
          const int napMs = shape.TrickleMs > 0 ? 2 : shape.Cycle ? 10 : 50;
          std::this_thread::sleep_for(std::chrono::milliseconds(napMs));
        }
        for (const THolder& h : held)
          if (h.S >= 0) ::close(h.S);
      });
      std::atomic<int> sent{0}, through{0};
      std::atomic<bool> senderClosed{false};
      std::thread large([&] {
        while (!inPlace.load() && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const TGUID r = CreateGUID(), s = CreateGUID();
        TPoller rv(port, r);
        rv.Poll("VDGET");
        TWriter ws(port);
        ws.Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(r)}}), s));
        TPacketDesc d;
        d.From = s;
        auto next = std::chrono::steady_clock::now();
        for (int f = 0; !stop.load(); ++f) {
          next += std::chrono::milliseconds(shape.PeriodMs);
          const Bytes frame = MakePacket(d, Pattern(shape.Frame, uint32_t(f + 1)));
          const size_t piece = (frame.size() + size_t(shape.Pieces) - 1) / size_t(shape.Pieces);
          bool ok = true;
          for (size_t at = 0; ok && at < frame.size(); at += piece) {
            if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(shape.GapMs));
            ok = ws.Send(
                Bytes(frame.begin() + long(at), frame.begin() + long(std::min(frame.size(), at + piece))));
          }
          if (!ok || PeerClosed(ws.S)) {
            senderClosed.store(true);
            break;
          }
          sent.fetch_add(1);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          bool got = false;
          while (!got && std::chrono::steady_clock::now() < until) {
            for (const TEntry& e : rv.Poll("VDGET").Entries) got = got || e.Data == frame;
          }
          through.fetch_add(got ? 1 : 0);
          std::this_thread::sleep_until(next);
        }
      });
      while (!inPlace.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      size_t goodFrames = 0;
      const auto from = std::chrono::steady_clock::now();
      auto next = from;
      while (std::chrono::steady_clock::now() - from < std::chrono::seconds(Seconds())) {
        next += std::chrono::milliseconds(40);
        goodFrames += good.Step();
        std::this_thread::sleep_until(next);
      }
      const auto to = std::chrono::steady_clock::now();
      stop.store(true);
      large.join();
      attacker.join();
      State.counters["large_frames_sent"] = sent.load();
      State.counters["large_frames_through"] = through.load();
      State.counters["sender_closed"] = senderClosed.load() ? 1 : 0;
      State.counters["stream_fps"] = double(goodFrames) / std::chrono::duration<double>(to - from).count();
      State.counters["closed_by_server"] = double(closedByServer.load());
      if (kind == kBudgetPaced)
        State.counters["paced_MBps"] =
            double(paced.load()) / 1e6 / std::chrono::duration<double>(to - from).count();
    }
    TObject::Free(server);
  }
}

void BM_SequentialUnfinishedMemory(benchmark::State& State) {
  const bool attack = State.range(0) != 0;
  // One packet for all the connections, made before the first measure: the
  // growth is the server's.
  const Bytes part = LargestPacketStart();
  const Bytes cmd = CmdPacket(*MakeCmd("APP_HELLO"), CreateGUID());
  for (auto _ : State) {
    Word port = 0;
    TKoMediaServer* server = StartServer(port);
    {
      TFlow good(port);
      for (int i = 0; i < 25; ++i) good.Step();  // the stream's own memory first
      const double rss0 = ResidentMiB();
      std::atomic<double> peak{rss0};
      std::atomic<bool> done{false}, stop{false};
      std::atomic<int> held{0};
      std::thread attacker([&] {
        for (int i = 0; attack && i < 40 && !stop.load(); ++i) {
          const int s = ConnectFromHostTimed(2, port, 20000);
          if (s < 0) continue;
          if (SendAll(s, cmd) && SendAll(s, part)) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (HeldBytes(server) < Int64(part.size()) - 100 && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            held.fetch_add(HeldBytes(server) >= Int64(part.size()) - 100 ? 1 : 0);
          }
          ::close(s);
        }
        done.store(true);
      });
      size_t goodFrames = 0;
      const auto from = std::chrono::steady_clock::now();
      auto next = from;
      std::chrono::steady_clock::time_point doneAt{};
      double after = 0;
      while (true) {
        next += std::chrono::milliseconds(40);
        goodFrames += good.Step();
        const double now = ResidentMiB();
        if (now > peak.load()) peak.store(now);
        if (done.load() && doneAt == std::chrono::steady_clock::time_point{})
          doneAt = std::chrono::steady_clock::now();
        if (doneAt != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() - doneAt >= std::chrono::seconds(5)) {
          after = now;
          break;
        }
        std::this_thread::sleep_until(next);
      }
      const auto to = std::chrono::steady_clock::now();
      stop.store(true);
      attacker.join();
      State.counters["stream_fps"] = double(goodFrames) / std::chrono::duration<double>(to - from).count();
      State.counters["packets_held"] = held.load();
      State.counters["rss_peak_growth_MiB"] = peak.load() - rss0;
      State.counters["rss_5s_after_growth_MiB"] = after - rss0;
    }
    TObject::Free(server);
  }
}

// One client of the accept bench: from 127.0.0.(2 + N), Count connections
// in turn, each a clear request answered before it closes; the answers.
int ServeRound(int N, Word Port, int Count, bool Ask) {
  int served = 0;
  const Bytes ask = Request("CLRVD", CreateGUID());
  for (int i = 0; i < Count; ++i) {
    const int s = ConnectFromHostTimed(uint32_t(2 + N), Port, 30000);
    if (s < 0) continue;
    Bytes reply;
    if (!Ask || (SendAll(s, ask) && RecvAll(s, reply, 16))) ++served;
    ::close(s);
  }
  return served;
}

// The reference: accepts until the socket is closed, a thread per
// connection that reads the request and answers as the server would.
void PlainAcceptLoop(int Listener, std::atomic<bool>& Stop) {
  while (!Stop.load()) {
    pollfd p{Listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    for (;;) {
      const int c = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::thread([c] {
        Bytes got;
        if (RecvAll(c, got, 25)) {
          const Bytes answer = {'h', 'm', 'S', 'N', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
          (void)SendAll(c, answer);
        }
        ::close(c);
      }).detach();
    }
  }
}

void BM_AcceptRate(benchmark::State& State) {
  const bool server = State.range(0) != 0;
  const bool ask = State.range(1) != 0;
  constexpr int kClients = 20, kEach = 100;
  for (auto _ : State) {
    TKoMediaServer* ms = nullptr;
    std::atomic<bool> stop{false};
    std::thread plain;
    int listener = -1;
    Word port = 0;
    if (server) {
      ms = StartServer(port);
    } else {
      listener = ListenLoopback(port);
      ::listen(listener, SOMAXCONN);
      ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
      plain = std::thread([&] { PlainAcceptLoop(listener, stop); });
    }
    rusage u0{};
    ::getrusage(RUSAGE_SELF, &u0);
    std::atomic<int> served{0};
    const auto from = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int n = 0; n < kClients; ++n)
      clients.emplace_back([&, n] { served.fetch_add(ServeRound(n, port, kEach, ask)); });
    // The main thread is served meanwhile, as an application's loop would.
    std::atomic<int> done{0};
    std::thread joiner([&] {
      for (std::thread& t : clients) t.join();
      done.store(1);
    });
    PumpUntil([&] { return done.load() != 0; }, std::chrono::seconds(600));
    joiner.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    rusage u1{};
    ::getrusage(RUSAGE_SELF, &u1);
    const auto cpu = [](const rusage& U) {
      return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) + double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
    };
    State.counters["served_per_s"] = double(served.load()) / secs;
    State.counters["served"] = double(served.load());
    State.counters["process_cpu_percent"] = 100 * (cpu(u1) - cpu(u0)) / secs;
    stop.store(true);
    if (plain.joinable()) plain.join();
    if (listener >= 0) ::close(listener);
    if (ms) TObject::Free(ms);
  }
}

BENCHMARK(BM_AcceptRate)
    ->ArgNames({"media_server", "ask"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_StreamThroughServer)
    ->ArgName("attack")
    ->Arg(kNone)
    ->Arg(kSilent)
    ->Arg(kReopened)
    ->Arg(kUnfinished)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_LargeFramesBesideUnfinished)
    ->ArgNames({"attack", "strangers"})
    ->Args({kBudgetNone, 0})
    ->Args({kBudgetCommands, 1})
    ->Args({kBudgetPaced, 1})
    ->Args({kBudgetTwoAddresses, 1})
    ->Args({kBudgetSpread8, 0})
    ->Args({kBudgetSpread8, 1})
    ->Args({kBudgetSpread64, 0})
    ->Args({kBudgetSpread64, 1})
    ->Args({kBudgetSpreadSlow, 0})
    ->Args({kBudgetSpreadSlow, 1})
    ->Args({kBudgetPourTrickle300, 0})
    ->Args({kBudgetPourTrickle300, 1})
    ->Args({kBudgetPourTrickle1s, 0})
    ->Args({kBudgetPourTrickle1s, 1})
    ->Args({kBudgetSpreadShare, 0})
    ->Args({kBudgetSpreadShare, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_SequentialUnfinishedMemory)
    ->ArgName("attack")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
