// The media server relaying one sender's stream to several polling receivers
// on loopback: receivers that keep up get every packet byte for byte with no
// buffer cleared, and a receiver that stops reading holds up nobody else.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {
namespace {

// Packet i of the stream: its index, then filler of a size that cycles
// from a few bytes to more than a socket takes at once.
Bytes Packet(const TGUID& From, int I) {
  static const size_t sizes[] = {96, 3000, 300000};
  Bytes payload(sizes[I % 3], static_cast<uint8_t>(I));
  std::memcpy(payload.data(), &I, sizeof I);
  TPacketDesc d;
  d.From = From;
  return MakePacket(d, payload);
}

// A receiver in its own thread polling until it has Want packets.
struct TKeeper {
  TKeeper(Word Port, const TGUID& Me) : Poller(Port, Me) {}
  // A test that stopped early still ends the thread before its poller goes.
  ~TKeeper() {
    if (!Thread.joinable()) return;
    ::shutdown(Poller.S, SHUT_RDWR);
    Thread.join();
  }
  void Run(size_t Want) {
    Thread = std::thread([this, Want] {
      while (Got.size() < Want) {
        TReply r = Poller.Poll("VDGET");
        if (!r.Ok) break;
        for (TEntry& e : r.Entries) Got.push_back(std::move(e.Data));
        Count.store(Got.size());
      }
      Done.store(true);
    });
  }
  TPoller Poller;
  std::vector<Bytes> Got;  // the thread's until Done
  std::atomic<size_t> Count{0};
  std::atomic<bool> Done{false};
  std::thread Thread;
};

class MediaServerRelayThreads : public MediaServerFixture {
protected:
  const TGUID S = Guid(40);

  void SetUp() override {
    MediaServerFixture::SetUp();
    Server->OnLimitBuffer = [this](TObject*, const TGUID& To, Word, Integer, Integer, TKoKindLimit Kind) {
      if (Kind != komklClearBuffer) return;
      std::lock_guard<std::mutex> l(FLock);
      Cleared.push_back(To);
    };
  }
  void TearDown() override {
    Server->OnLimitBuffer = nullptr;
    MediaServerFixture::TearDown();
  }

  // Lists To as receivers of S's stream; answered once S's command poll gets
  // the reply of a query sent after the list.
  void ListReceivers(TWriter& W, TPoller& SCmd, const std::vector<TGUID>& To) {
    std::vector<Bytes> parts;
    for (const TGUID& g : To)
      parts.push_back(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(g)}}), S));
    parts.push_back(CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", ""}}), S));
    for (const Bytes& p : parts) ASSERT_TRUE(W.Send(p));
    ASSERT_FALSE(AllCmds(SCmd.PollUntilData("CDGET")).empty());
  }

  // Count receivers from Guid(FirstId) on, each having polled once (which
  // makes its relay); their ids are added to Ids.
  void AddKeepers(int Count, uint8_t FirstId, std::vector<std::unique_ptr<TKeeper>>& Keepers,
                  std::vector<TGUID>& Ids) {
    for (int r = 0; r < Count; ++r) {
      Ids.push_back(Guid(static_cast<uint8_t>(FirstId + r)));
      Keepers.push_back(std::make_unique<TKeeper>(Port, Ids.back()));
      ASSERT_EQ(Keepers.back()->Poller.Poll("VDGET").Marker, "hmSN");
    }
  }

  std::vector<TGUID> ClearedOnes() {
    std::lock_guard<std::mutex> l(FLock);
    return Cleared;
  }

private:
  std::mutex FLock;
  std::vector<TGUID> Cleared;  // guarded by FLock
};

// Pushes Total packets, at most Window ahead of the slowest keeper, and
// serves the main thread's queue while it waits.
void Stream(TWriter& W, const TGUID& From, int Total, std::vector<std::unique_ptr<TKeeper>>& Keepers,
            std::vector<Bytes>& Sent) {
  constexpr size_t kWindow = 2;
  for (int i = 0; i < Total; ++i) {
    ASSERT_TRUE(PumpUntil([&] {
      for (auto& k : Keepers)
        if (k->Count.load() + kWindow < Sent.size() + 1 && !k->Done.load()) return false;
      return true;
    }));
    Sent.push_back(Packet(From, i));
    ASSERT_TRUE(W.Send(Sent.back()));
  }
}

// Waits for the keepers to have all, then checks they got what was sent.
void ExpectEveryPacket(std::vector<std::unique_ptr<TKeeper>>& Keepers, const std::vector<Bytes>& Sent) {
  EXPECT_TRUE(PumpUntil([&] {
    for (auto& k : Keepers)
      if (!k->Done.load()) return false;
    return true;
  }));
  for (auto& k : Keepers) {
    ::shutdown(k->Poller.S, SHUT_RDWR);
    k->Thread.join();
    EXPECT_EQ(k->Got, Sent) << "receiver " << GUIDToStringA(k->Poller.FMe);
  }
}

TEST_F(MediaServerRelayThreads, ReceiversThatKeepUpGetEveryPacketAndNoBufferIsCleared) {
  Start();
  constexpr int kReceivers = 6, kPackets = 30;
  TPoller sCmd(Port, S);
  ASSERT_EQ(sCmd.Poll("CDGET").Marker, "hmSN");
  std::vector<std::unique_ptr<TKeeper>> keepers;
  std::vector<TGUID> ids;
  AddKeepers(kReceivers, 50, keepers, ids);
  TWriter w(Port);
  ListReceivers(w, sCmd, ids);
  for (auto& k : keepers) k->Run(kPackets);
  std::vector<Bytes> sent;
  Stream(w, S, kPackets, keepers, sent);
  ExpectEveryPacket(keepers, sent);
  EXPECT_TRUE(ClearedOnes().empty());
}

// A receiver that keeps asking but never reads fills its connection; its
// relay then waits on it alone (its buffer is cleared by the limit rules),
// while the receivers that keep up get every packet.
TEST_F(MediaServerRelayThreads, AReceiverThatStopsReadingDoesNotStallTheOthers) {
  Start();
  constexpr int kPackets = 36;  // about 4 MB, more than a stalled connection takes
  TPoller sCmd(Port, S);
  ASSERT_EQ(sCmd.Poll("CDGET").Marker, "hmSN");
  std::vector<std::unique_ptr<TKeeper>> keepers;
  std::vector<TGUID> ids;
  AddKeepers(3, 60, keepers, ids);
  const TGUID stalledId = Guid(70);
  TPoller stalled(Port, stalledId);
  ASSERT_EQ(stalled.Poll("VDGET").Marker, "hmSN");
  ids.push_back(stalledId);
  TWriter w(Port);
  ListReceivers(w, sCmd, ids);
  std::atomic<bool> stop{false};
  std::thread asker;
  struct TStopAsker {
    std::atomic<bool>& Stop;
    std::thread& Asker;
    ~TStopAsker() {
      Stop.store(true);
      if (Asker.joinable()) Asker.join();
    }
  } stopAsker{stop, asker};
  asker = std::thread([&] {
    const Bytes ask = Request("VDGET", stalledId);
    while (!stop.load()) {
      if (!SendAll(stalled.S, ask)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& k : keepers) k->Run(kPackets);
  std::vector<Bytes> sent;
  Stream(w, S, kPackets, keepers, sent);
  ExpectEveryPacket(keepers, sent);
  stop.store(true);
  asker.join();
  int unread = 0;
  ::ioctl(stalled.S, FIONREAD, &unread);
  EXPECT_GT(unread, 64 * 1024);  // it was sent more than it read
  for (const TGUID& g : ClearedOnes()) EXPECT_EQ(g, stalledId);
}

}  // namespace
}  // namespace kelvora::test
