// The budget of unfinished packets a listener's connections hold: which
// connection gives way past it (the choice on an injected clock), and on
// real loopback, a good sender's large frames arriving in pieces beside
// strangers that hold partial packets from other addresses, at the media
// server's port and at a push receiver.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoCustomReceiver.h"
#include "streaming/fmxZkoReceiverThread.h"

namespace kelvora {
namespace {

using namespace test;

// ---- the choice ----

constexpr Int64 kNow = 1000000;

// A connection of Addr holding Bytes, Done of a packet of Whole bytes begun
// Ago ms before kNow, of a kind with TimeOut ms.
TKoUnfinishedHold Hold(uint32_t Addr, Int64 Bytes, Int64 Whole, Int64 Done, Int64 Ago, Integer TimeOut) {
  TKoUnfinishedHold h;
  h.Addr = Addr;
  h.Bytes = Bytes;
  h.Whole = Whole;
  h.Done = Done;
  h.Since = kNow - Ago;
  h.TimeOut = TimeOut;
  return h;
}

// A frame keeping up (all it holds arrived in 15 ms of 3000); a stranger's
// bytes of a 16 MiB command packet begun 10 s ago (of 15: it keeps up while
// it holds 11 MiB or more); one begun 100 ms ago, at the pace that completes
// it in time while it holds 110 KiB or more.
TKoUnfinishedHold GoodFrame(uint32_t Addr, Int64 Bytes = 700 << 10) {
  return Hold(Addr, Bytes, 700 << 10, Bytes, 15, 3000);
}
TKoUnfinishedHold Stalled(uint32_t Addr, Int64 Bytes = 512 << 10) {
  return Hold(Addr, Bytes, 16 << 20, Bytes, 10000, 15000);
}
TKoUnfinishedHold Paced(uint32_t Addr, Int64 Bytes = 512 << 10) {
  return Hold(Addr, Bytes, 16 << 20, Bytes, 100, 15000);
}

TEST(UnfinishedBudget, KeepingUpMeansThePacketCompletesInItsKindsTime) {
  struct TCase {
    const char* Name;
    TKoUnfinishedHold Hold;
    bool KeepsUp;
  } cases[] = {
      {"a quarter of a frame in 15 ms of 3000", GoodFrame(1, 175 << 10), true},
      {"512 KiB of 16 MiB after 10 s of 15", Stalled(2), false},
      {"512 KiB of 16 MiB after 100 ms of 15 s", Paced(2), true},
      {"512 KiB of 16 MiB after 2 s of 15 s", Hold(2, 512 << 10, 16 << 20, 512 << 10, 2000, 15000), false},
      {"half of it at half its time", Hold(1, 500, 1000, 500, 1500, 3000), true},
      {"half of it a moment after half its time", Hold(1, 500, 1000, 500, 1501, 3000), false},
      {"all but a byte after its time", Hold(1, 999, 1000, 999, 3001, 3000), false},
      {"no header yet", Hold(1, 10, 0, 0, 0, 3000), false},
      {"a kind without a time-out", Hold(1, 500, 1000, 500, 0, 0), false},
      {"an announced length near the largest integer, at once", Hold(1, 1000, LLONG_MAX, 1000, 0, 15000),
       true},
      {"an announced length near the largest integer, a moment on", Hold(1, 1000, LLONG_MAX, 1000, 1, 15000),
       false},
      {"a start after the clock's now", Hold(1, 10, 1000, 10, -50, 3000), true},
  };
  for (const TCase& c : cases) EXPECT_EQ(KoxKeepsUp(c.Hold, kNow), c.KeepsUp) << c.Name;
}

TEST(UnfinishedBudget, TheHeaviestAddressInPacketsFallingBehindGivesWay) {
  struct TCase {
    const char* Name;
    std::vector<TKoUnfinishedHold> Held;
    Integer Goes;
  };
  std::vector<TCase> cases = {
      {"nothing held", {}, -1},
      {"no bytes held", {Hold(1, 0, 0, 0, 0, 3000), Hold(2, 0, 0, 0, 0, 3000)}, -1},
      {"one address's many connections, each lighter than another's one",
       {Stalled(1, 700 << 10), Stalled(2, 300 << 10), Stalled(2, 310 << 10), Stalled(2, 290 << 10)},
       2},
      {"a frame keeping up, the heaviest connection and address, beside stalled strangers",
       {Stalled(2, 100 << 10), Stalled(3, 100 << 10), GoodFrame(1), Stalled(4, 120 << 10)},
       3},
      {"within the address, its heaviest connection falling behind, not one keeping up",
       {Hold(1, 10 << 20, 10 << 20, 10 << 20, 10, 3000), Stalled(1, 200), Stalled(1, 300 << 10),
        Stalled(2, 250 << 10)},
       2},
      {"addresses weighed by what falls behind: a large frame does not make its address go",
       {Hold(1, 10 << 20, 10 << 20, 10 << 20, 10, 3000), Stalled(1, 200), Stalled(2, 2 << 20),
        Stalled(2, 3 << 20)},
       3},
      {"a packet without a header falls behind", {GoodFrame(1), Hold(2, 40, 0, 0, 0, 3000)}, 1},
      {"a packet past its time falls behind however much arrived",
       {GoodFrame(1), Hold(2, 999, 1000, 999, 3001, 3000)},
       1},
      {"strangers at their packets' pace: every packet keeps up, the heaviest address goes",
       {GoodFrame(1), Paced(2, 400 << 10), Paced(2, 450 << 10), Paced(3, 600 << 10)},
       2},
      {"every packet keeps up and the frame's address holds the most: it gives way",
       {GoodFrame(1), Paced(2, 400 << 10), Paced(3, 600 << 10)},
       0},
  };
  // Many paced connections of one address beside a frame: still that address.
  TCase many{"127 paced connections of one address beside a frame", {GoodFrame(1)}, -2};
  for (int i = 0; i < 127; ++i) many.Held.push_back(Paced(2, (512 << 10) - i));
  cases.push_back(many);
  for (const TCase& c : cases) {
    const Integer goes = KoxUnfinishedToGo(c.Held, kNow);
    if (c.Goes == -2)
      EXPECT_EQ(goes, 1) << c.Name;  // the first paced one holds the most
    else
      EXPECT_EQ(goes, c.Goes) << c.Name;
  }
}

// ---- on loopback ----

// The strangers of one case: Hosts addresses from 127.0.0.2 on, each opening
// PerHost connections that send Bytes of a video packet announced at 9 MB.
// Stalled ones then send nothing; paced ones go on at the pace that would
// complete their packets within the video time-out.
struct TBudgetCase {
  const char* Name;
  int Hosts;
  int PerHost;
  size_t Bytes;
  bool Paced;
  size_t Frame;  // the good sender's frames, each sent in 4 pieces 15 ms apart
};

void PrintTo(const TBudgetCase& C, std::ostream* Os) { *Os << C.Name; }

constexpr Int64 kAnnounced = 9000000;
// The time-out of video in these tests: long against the frames' pieces, so
// that a frame keeps up however loaded the machine is; a stranger's 100 KiB
// of 9 MB falls behind after 341 ms of it.
constexpr Integer kVideoTimeOut = 30000;
constexpr auto kStrangersBehind = std::chrono::milliseconds(700);
constexpr int kFrames = 3;

const TBudgetCase kBudgetCases[] = {
    // One address's connections, each lighter than a frame, hold most of the
    // budget: the frame made its connection the heaviest.
    {"one address many connections", 1, 15, 100 << 10, false, 700 << 10},
    // Two addresses, frames smaller than either holds.
    {"two addresses", 2, 10, 100 << 10, false, 300 << 10},
    // Strangers spread over addresses each lighter than the frame's: the
    // frame keeps up, theirs fall behind.
    {"many addresses each lighter than the frame", 10, 2, 100 << 10, false, 700 << 10},
    // Strangers feeding at their packets' pace: the address holding the most
    // goes.
    {"one address at its packets pace", 1, 15, 100 << 10, true, 700 << 10},
};

// The case's strangers, connected and counted by the listener.
std::vector<int> OpenStrangers(const TBudgetCase& C, Word Port, const std::function<Int64()>& Held) {
  std::vector<int> out;
  for (int h = 0; h < C.Hosts; ++h)
    for (int i = 0; i < C.PerHost; ++i) {
      const int s = ConnectFromHostTimed(uint8_t(2 + h), Port);
      EXPECT_GE(s, 0) << "from 127.0.0." << 2 + h;
      if (s < 0) continue;
      EXPECT_TRUE(
          SendAll(s, PacketStart(KO_DATA_VIDEO, Guid(uint8_t(100 + out.size())), kAnnounced, C.Bytes)));
      out.push_back(s);
    }
  const Int64 all = Int64(out.size() * C.Bytes);
  EXPECT_TRUE(PumpUntil([&] { return Held() >= all; })) << Held() << " of " << all;
  return out;
}

// Feeds paced strangers until stopped: 12 KB every 30 ms is 400 KB/s, above
// the 300 KB/s that completes 9 MB in 30 s.
class TFeeder {
public:
  TFeeder(const std::vector<int>& Conns, bool On) {
    if (!On) return;
    FThread = std::thread([this, Conns] {
      const Bytes piece(12000, 0x5A);
      while (!FStop.load()) {
        for (int s : Conns) (void)::send(s, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }
  ~TFeeder() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
  }

private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Sends Packet in 4 pieces 15 ms apart, serving the main thread meanwhile.
bool SendInPieces(int S, const Bytes& Packet) {
  const size_t piece = (Packet.size() + 3) / 4;
  for (size_t at = 0; at < Packet.size(); at += piece) {
    if (at > 0) PumpUntil([] { return false; }, std::chrono::milliseconds(15));
    const auto end = Packet.begin() + static_cast<long>(std::min(Packet.size(), at + piece));
    if (!SendAll(S, Bytes(Packet.begin() + static_cast<long>(at), end))) return false;
  }
  return true;
}

// What both listeners must show: every frame through, the good sender's
// connection open, strangers' connections closed.
void ExpectStrangersGo(const TBudgetCase& C, int Good, const std::vector<int>& Strangers,
                       size_t FramesThrough) {
  EXPECT_EQ(FramesThrough, size_t(kFrames)) << C.Name;
  EXPECT_FALSE(PeerClosed(Good)) << C.Name;
  size_t closed = 0;
  for (int s : Strangers) closed += PeerClosed(s);
  EXPECT_GE(closed, 1u) << C.Name;
}

class UnfinishedBudgetThreads : public MediaServerFixture,
                                public ::testing::WithParamInterface<TBudgetCase> {};

TEST_P(UnfinishedBudgetThreads, MediaServerClosesTheStrangersAndPassesTheFrames) {
  const TBudgetCase& c = GetParam();
  // The strangers' bytes and a little more: each frame passes the budget.
  Server->SetMaxUnfinishedBytes(Int64(c.Hosts * c.PerHost) * Int64(c.Bytes) + (100 << 10));
  Server->SenderConnectionProperties()->SetVideoTimeout(kVideoTimeOut);
  KeepNotices();
  Start();
  TKoListenerThread* listener = WaitForListener();
  ASSERT_NE(listener, nullptr);
  const TGUID r = Guid(1), s = Guid(2);
  TPoller receiver(Port, r, "127.0.0.1");
  ASSERT_TRUE(receiver.Poll("VDGET").Ok);
  TWriter sender(Port, "127.0.0.1");
  ASSERT_TRUE(sender.Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(r)}}), s)));
  std::vector<int> strangers = OpenStrangers(c, Port, [&] { return listener->UnfinishedBytes(); });
  if (!c.Paced) PumpUntil([] { return false; }, kStrangersBehind);
  size_t through = 0;
  {
    TFeeder feeder(strangers, c.Paced);
    TPacketDesc d;
    d.From = s;
    for (int f = 0; f < kFrames; ++f) {
      const Bytes frame = MakePacket(d, Pattern(c.Frame, uint32_t(f + 1)));
      ASSERT_TRUE(SendInPieces(sender.S, frame)) << c.Name;
      for (const TEntry& e : receiver.PollUntilData("VDGET"))
        through += KoPackGUIDFrom(e.Pack) == s && e.Data == frame;
    }
  }
  ExpectStrangersGo(c, sender.S, strangers, through);
  EXPECT_TRUE(Noticed("bytes of unfinished packets")) << c.Name;
  for (int x : strangers) ::close(x);
  // What the strangers held went with them.
  EXPECT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() == 0; }));
}

TEST_P(UnfinishedBudgetThreads, PushReceiverClosesTheStrangersAndTakesTheFrames) {
  const TBudgetCase& c = GetParam();
  TReceiverHostDouble host;
  host.Props.SetVideoTimeout(kVideoTimeOut);
  TKoReceiverThread thread{&host};
  thread.FProtocol = kopTCP;
  thread.wPort = 0;
  thread.MaxConnections = 64;
  thread.MaxConnectionsPerAddress = 16;
  thread.MaxUnfinishedBytes = Int64(c.Hosts * c.PerHost) * Int64(c.Bytes) + (100 << 10);
  StartThread(&thread);
  struct TStop {
    TKoReceiverThread& T;
    ~TStop() {
      T.Terminate();
      T.Event->SetEvent();
      T.WaitFor();
      T.DestroyThread();  // shuts the readers down and waits for them
    }
  } stop{thread};
  TKoListenerThread* listener = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    listener = thread.Listener();
    return listener != nullptr;
  }));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(thread.hReceiver, reinterpret_cast<sockaddr*>(&a), &len);
  const Word port = ntohs(a.sin_port);
  TWriter sender(port, "127.0.0.1");
  std::vector<int> strangers = OpenStrangers(c, port, [&] { return listener->UnfinishedBytes(); });
  if (!c.Paced) PumpUntil([] { return false; }, kStrangersBehind);
  size_t through = 0;
  {
    TFeeder feeder(strangers, c.Paced);
    TPacketDesc d;
    d.From = Guid(2);
    for (int f = 0; f < kFrames; ++f) {
      const Bytes payload = Pattern(c.Frame, uint32_t(f + 1));
      ASSERT_TRUE(SendInPieces(sender.S, MakePacket(d, payload))) << c.Name;
      PumpUntil([&] {
        for (const TCopied& got : host.CopiedSnapshot())
          if (got.Data == payload) return true;
        return false;
      });
    }
  }
  for (int f = 0; f < kFrames; ++f) {
    const Bytes payload = Pattern(c.Frame, uint32_t(f + 1));
    for (const TCopied& got : host.CopiedSnapshot()) through += got.Data == payload;
  }
  ExpectStrangersGo(c, sender.S, strangers, through);
  for (int x : strangers) ::close(x);
  EXPECT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Strangers, UnfinishedBudgetThreads, ::testing::ValuesIn(kBudgetCases),
                         [](const ::testing::TestParamInfo<TBudgetCase>& I) {
                           std::string n;
                           for (const char* p = I.param.Name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

}  // namespace
}  // namespace kelvora
