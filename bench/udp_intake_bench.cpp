// A receiver's datagram intake under a junk flood, beside a plain UDP reader
// (poll, then recvmmsg until the socket is empty) in the same run. A sender
// thread floods a loopback port for a fixed span with junk datagrams (25
// bytes, or random sizes up to the largest datagram) and every Nth datagram
// a good packet of a video stream; the reader under test is the receiver's
// listener and session (ours) or the plain loop. Reported per case:
// datagrams read per second, good packets reaching the pipeline per second,
// and the share of the good packets sent that got through.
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

// Floods the port for the span: junk (Tiny: 25 bytes; else 1..65507 bytes)
// with a good packet every kGoodEvery datagrams, in batches of sendmmsg.
TFloodResult Flood(Word Port, bool Tiny, std::chrono::milliseconds Span) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 4 * 1024 * 1024;
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in to = LoopbackAddr(Port);
  const std::vector<uint8_t> good = GoodPacket();
  std::mt19937 rng(7);
  std::vector<uint8_t> junk(KO_MAX_DATAGRAM);
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  constexpr int kBatch = 32;
  mmsghdr msgs[kBatch];
  iovec parts[kBatch];
  TFloodResult r;
  const auto end = std::chrono::steady_clock::now() + Span;
  uint64_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < kBatch; ++i, ++n) {
      const bool isGood = n % kGoodEvery == 0;
      size_t size = Tiny ? 25 : 1 + rng() % KO_MAX_DATAGRAM;
      parts[i] = isGood ? iovec{const_cast<uint8_t*>(good.data()), good.size()} : iovec{junk.data(), size};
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
    const TFloodResult f = Flood(port, tiny, span);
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
    const TFloodResult f = Flood(port, tiny, span);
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

}  // namespace

BENCHMARK(BM_PlainReader)->Arg(1)->Arg(0)->ArgName("tiny")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverIntake)->Arg(1)->Arg(0)->ArgName("tiny")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
