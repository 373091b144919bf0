// A receiver's datagram intake under a junk flood, beside a plain UDP reader
// (poll, then recvmmsg until the socket is empty) in the same run. A sender
// thread floods a loopback port for a fixed span with junk datagrams (25
// bytes, or random sizes up to the largest datagram) and every Nth datagram
// a good packet of a video stream; the reader under test is the receiver's
// listener and session (ours) or the plain loop. Reported per case:
// datagrams read per second, good packets reaching the pipeline per second,
// and the share of the good packets sent that got through.
//
// Through the media server: a sender pushes a stream of 25 frames a second
// (three packets of 7000 bytes each) to the server's datagram port, or over
// a TCP connection to its HTTP port, for a receiver that polls it over TCP, while the port is flooded with 25-byte
// junk, random-size junk, or packets addressed to that receiver under
// made-up sender GUIDs (4096 of them in turn). Reported: the stream's frame
// rate at the receiver beside the stream alone in the same run, the flood's
// datagrams a second, and the bytes the server's relays held at the end of
// the flood.
//
//   KELVORA_UDP_SECONDS (default 2) sets how long each case floods.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../tests/net/loopback.h"
#include "../tests/streaming/fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "net/fmxZkoNetEdge.h"
#include "streaming/fmxZkoCustomReceiver.h"

using namespace kelvora;
using namespace kelvora::test;

namespace {

int Seconds() {
  const char* s = std::getenv("KELVORA_UDP_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 2;
}

// One good datagram out of this many.
constexpr int kGoodEvery = 50;

// The good stream's datagram: one video part of 1000 bytes from one sender.
std::vector<uint8_t> GoodPacket() {
  TKoInfo info;
  TGUID from{};
  from.D1 = 0x600D;
  std::vector<uint8_t> b(2048);
  const Integer h = FillHeader(b.data(), 8192, KO_DATA_VIDEO, kotcNone, 0, 1000, from, TGUID{}, TGUID{}, info,
                               0, true, kopUDP);
  b.resize(static_cast<size_t>(h) + 1000, 0x5A);
  return b;
}

// A receiver's session with a pipeline that only counts what reaches it.
class TCountingHost : public IReceiverSessionHost, public IKoReceiverIntake {
public:
  std::atomic<uint64_t> Copied{0};

  void DoPostMessage(uint32_t, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override {
    if (Deleter) Deleter(WParam, LParam);
  }
  void StopVideo(const std::string&) override {}
  IKoReceiverIntake* LockPipeline() override { return this; }
  void UnlockPipeline() override {}
  void SetSessionState(TKoxState) override {}
  TKoSessionKey SessionKey2() override { return 1; }
  void SessionOpenFailed() override {}
  bool GetProxy(std::string&, Word&) override { return false; }
  const TKoConnectionProperties* ConnectionProperties() override { return nullptr; }
  Integer RetryCount() override { return 0; }
  bool UseDump() override { return false; }
  void AppendDump(TMemoryStream*) override {}
  bool IsSenderAccepted(Word, const TGUID&) override { return true; }
  std::vector<TKoPullTarget> PullTargets() override { return {}; }
  bool HasReceiverThread() override { return true; }
  void CopyFrom(Integer, const TKoHeaderPack&, TMemoryStream*, Integer, const TKoInfo&) override {
    Copied.fetch_add(1, std::memory_order_relaxed);
  }
  bool IsFileBufferTooLarge(Integer, const TKoHeaderPack&, const TKoInfo&) override { return false; }
  void DeleteKey(Integer) override {}
};

int BoundUdp(Word& Port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = LoopbackAddr(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  Port = ntohs(a.sin_port);
  (void)KoxEnlargeReceiveBuffer(s, KO_DATAGRAM_RECEIVE_BUFFER);
  return s;
}

struct TFloodResult {
  uint64_t Sent = 0, GoodSent = 0;
};

enum TJunk { kTiny, kRandom, kForeignGUIDs };

// Packets addressed to To under made-up sender GUIDs, each the start of a
// 6000-byte video part.
std::vector<std::vector<uint8_t>> ForeignPackets(const TGUID& To) {
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t i = 0; i < 4096; ++i) {
    TPacketDesc d;
    d.From.D1 = 0xF00D0000u + i;
    d.To = To;
    out.push_back(MakePacket(d, Bytes(6000, 0x33)));
  }
  return out;
}

// Floods the port for the span, in batches of sendmmsg: junk (25 bytes,
// 1..65507 bytes, or packets for To under made-up sender GUIDs), with a good
// packet every GoodEvery datagrams (0: none).
TFloodResult Flood(Word Port, TJunk Kind, std::chrono::milliseconds Span, int GoodEvery = kGoodEvery,
                   const TGUID& To = TGUID{}) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 4 * 1024 * 1024;
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in to = LoopbackAddr(Port);
  const std::vector<uint8_t> good = GoodPacket();
  std::mt19937 rng(7);
  std::vector<uint8_t> junk(KO_MAX_DATAGRAM);
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  const auto foreign = Kind == kForeignGUIDs ? ForeignPackets(To) : std::vector<std::vector<uint8_t>>{};
  constexpr int kBatch = 32;
  mmsghdr msgs[kBatch];
  iovec parts[kBatch];
  TFloodResult r;
  const auto end = std::chrono::steady_clock::now() + Span;
  uint64_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < kBatch; ++i, ++n) {
      const bool isGood = GoodEvery > 0 && n % static_cast<uint64_t>(GoodEvery) == 0;
      iovec bad{junk.data(), Kind == kTiny ? 25 : 1 + rng() % KO_MAX_DATAGRAM};
      if (Kind == kForeignGUIDs) {
        const std::vector<uint8_t>& f = foreign[n % foreign.size()];
        bad = {const_cast<uint8_t*>(f.data()), f.size()};
      }
      parts[i] = isGood ? iovec{const_cast<uint8_t*>(good.data()), good.size()} : bad;
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &parts[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(s, msgs, kBatch, 0);
    for (int i = 0; i < std::max(sent, 0); ++i) {
      ++r.Sent;
      if (parts[i].iov_base == good.data()) ++r.GoodSent;
    }
  }
  ::close(s);
  return r;
}

void Report(benchmark::State& State, const TFloodResult& F, uint64_t Read, uint64_t Good, double Sec) {
  State.counters["dgrams_read_per_s"] = double(Read) / Sec;
  State.counters["good_per_s"] = double(Good) / Sec;
  State.counters["good_share"] = F.GoodSent ? double(Good) / double(F.GoodSent) : 0;
  State.counters["sent_per_s"] = double(F.Sent) / Sec;
}

// The plain reference: poll, then recvmmsg until the socket is empty; a
// datagram is good when it begins with a packet's marker.
void BM_PlainReader(benchmark::State& State) {
  const bool tiny = State.range(0) != 0;
  for (auto _ : State) {
    Word port = 0;
    const int s = BoundUdp(port);
    std::atomic<bool> stop{false};
    uint64_t read = 0, good = 0;
    std::thread reader([&] {
      constexpr int kBatch = 16;
      std::vector<uint8_t> mem(kBatch * 65536);
      mmsghdr msgs[kBatch];
      iovec parts[kBatch];
      for (int i = 0; i < kBatch; ++i) {
        parts[i] = {mem.data() + i * 65536, 65536};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &parts[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load()) {
        pollfd fd{s, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) continue;
        for (;;) {
          const int got = ::recvmmsg(s, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          for (int i = 0; i < got; ++i) {
            ++read;
            if (msgs[i].msg_len >= 4 && std::memcmp(parts[i].iov_base, "mdBD", 4) == 0) ++good;
          }
        }
      }
    });
    const auto span = std::chrono::milliseconds(1000 * Seconds());
    const TFloodResult f = Flood(port, tiny ? kTiny : kRandom, span);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what is queued is read
    stop = true;
    reader.join();
    ::close(s);
    Report(State, f, read, good, 1e-3 * double(span.count()));
  }
}

// Ours: the receiver's listener thread and session on the port, handing the
// good packets to a counting pipeline.
void BM_ReceiverIntake(benchmark::State& State) {
  const bool tiny = State.range(0) != 0;
  for (auto _ : State) {
    Word port = 0;
    const int s = BoundUdp(port);
    TCountingHost host;
    auto* session = new TKoReceiverThread(&host);
    auto* listener = new TKoListenerThread();
    listener->hReceiver = s;
    listener->FReceiver = session;
    listener->Protocol = kopUDP;
    StartThread(listener);
    const auto span = std::chrono::milliseconds(1000 * Seconds());
    const TFloodResult f = Flood(port, tiny ? kTiny : kRandom, span);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t good = host.Copied.load();
    const uint64_t read = listener->ForeignDatagrams() + good;
    listener->Terminate();
    delete listener;
    delete session;
    ::close(s);
    Report(State, f, read, good, 1e-3 * double(span.count()));
  }
}

// A stream through the media server during a flood of its datagram port
// (State.range(0): -1 none, else a TJunk; State.range(1): the stream pushed
// over TCP instead of datagrams), the receiver polling at the stream's pace.
void BM_StreamThroughServer(benchmark::State& State) {
  const int kind = static_cast<int>(State.range(0));
  const bool tcp = State.range(1) != 0;
  for (auto _ : State) {
    Word port = 0, udpPort = 0;
    auto* server = StartServerOnBothPorts(port, udpPort);
    {
      const TGUID r = CreateGUID(), s = CreateGUID();
      TPoller rv(port, r);
      rv.Poll("VDGET");
      const TDatagramTo to(udpPort);
      TWriter pusher(port);
      constexpr int kParts = 3;
      std::vector<Bytes> frame;
      for (int k = 0; k < kParts; ++k) {
        TPacketDesc d;
        d.From = s;
        d.To = r;
        d.IndexPart = static_cast<Word>(k);
        frame.push_back(MakePacket(d, Pattern(7000)));
      }
      const auto span = std::chrono::milliseconds(1000 * Seconds());
      std::thread flood;
      TFloodResult sent;
      if (kind >= 0) flood = std::thread([&] { sent = Flood(udpPort, static_cast<TJunk>(kind), span, 0, r); });
      size_t parts = 0;
      const auto from = std::chrono::steady_clock::now();
      auto next = from;
      while (std::chrono::steady_clock::now() - from < span) {
        next += std::chrono::milliseconds(40);
        for (const Bytes& p : frame) (void)(tcp ? pusher.Send(p) : to.Send(p));
        for (const TEntry& e : rv.Poll("VDGET").Entries) parts += KoPackGUIDFrom(e.Pack) == s ? 1 : 0;
        std::this_thread::sleep_until(next);
      }
      const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      State.counters["stream_fps"] = double(parts) / kParts / sec;
      State.counters["relay_bytes_at_end"] = double(server->RelayBufferedBytes());
      if (flood.joinable()) flood.join();
      State.counters["flood_dgrams_per_s"] = double(sent.Sent) / sec;
    }
    TObject::Free(server);
  }
}

}  // namespace

BENCHMARK(BM_StreamThroughServer)
    ->ArgNames({"flood", "tcp"})
    ->ArgsProduct({{-1, kTiny, kRandom, kForeignGUIDs}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_PlainReader)->Arg(1)->Arg(0)->ArgName("tiny")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverIntake)->Arg(1)->Arg(0)->ArgName("tiny")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
