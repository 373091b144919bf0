// A receiver playing a sender's audio over loopback through its own
// TKoPlaySound, into the fake device on a clock that follows real time:
// the chunks, handed over out of order, reach the device in stamp order.
// A receiver linked to an audio output, freed in either order, idle or while
// the audio flows: neither keeps a pointer to the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/fmxZkoAudioOutput.h"
#include "audio/sound_fake.h"
#include "display/fmxZkoMultiThreads_support.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoReceiver_support.h"
#include "streaming/fmxZkoSender.h"
#include "streaming/receiver_port.h"
#include "support/pump.h"

namespace kelvora {
namespace {

// An active sender pushing Mic's sound over TCP to 127.0.0.1:Port.
TKoCamSender* AudioSender(Word Port, TKoAudioSource* Mic) {
  auto* s = new TKoCamSender(nullptr);
  s->SetProtocol(kopTCP);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(Port);
  s->SetGUIDFrom("{0000000A-0000-0000-0000-00000000000A}");
  s->SetAudioSource(Mic);
  s->SetActive(true);
  return s;
}

class PlaybackReceiverThreads : public test::FakeSoundTest {};

TEST_F(PlaybackReceiverThreads, ReceivedChunksReachTheDeviceInStampOrder) {
  // The fake clock runs with the wall clock while the test lasts.
  std::atomic<bool> stop{false};
  std::jthread pacer([&] {
    const auto start = std::chrono::steady_clock::now();
    int64_t done = 0;
    while (!stop.load()) {
      const int64_t target =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      Fake()->Advance(target - done);
      done = target;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  const Word port = test::ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  ASSERT_NE(dynamic_cast<TKoPlaySound*>(r.PlaySound()), nullptr);

  TKoAudioSource mic(nullptr);
  auto* s = AudioSender(port, &mic);

  // 100 ms chunks of 8-bit mono at 8000, chunk k filled with k, handed over
  // in this order within the latency.
  const int order[] = {0, 2, 1, 3, 5, 4, 6, 7};
  for (int k : order) {
    auto c = Chunk(100, uint8_t(k + 1));
    s->SenderGetAudio(&mic, c.get(), 800, TGUID{}, 0, 1000 + 100 * k, 100, 8000, kobps8, 1);
  }
  ASSERT_TRUE(PumpUntil(
      [&] {
        const auto outs = Fake()->Outs();
        return !outs.empty() && outs.back().Written.size() >= 8 * 800;
      },
      std::chrono::seconds(30)));
  const auto written = Fake()->Outs().back().Written;
  std::vector<int> got;
  for (size_t i = 0; i < written.size(); i += 800) got.push_back(written[i]);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

  s->SetActive(false);
  s->SetAudioSource(nullptr);
  s->Free();
  r.SetActive(false);
  stop = true;
}

// Made-up senders, a new GUID each, send one audio block each to a datagram
// receiver: its playback keeps no more sources than the receiver's bound, and
// none once they have been idle for the idle time (the fake clock is the
// pipeline's too).
TEST_F(PlaybackReceiverThreads, MadeUpAudioSourcesStayWithinTheBoundAndGoWhenIdle) {
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopUDP);
  TKoPendingLimits limits = r.PendingLimits();
  limits.MaxSources = 16;
  r.SetPendingLimits(limits);
  const Word port = test::ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  const test::TDatagramTo to(port);
  test::TPacketDesc s;
  s.Type = KO_DATA_AUDIO;
  s.Info.AudioInfo = {8000, kobps8, 1};
  const auto block = test::multi::AudioBlock(std::vector<uint8_t>(80, 0x80), 0, 10);
  constexpr int kSources = 200;
  for (int i = 0; i < kSources; ++i) {
    s.From = TGUID{};
    s.From.D1 = 0x5000u + uint32_t(i);
    ASSERT_TRUE(to.Send(test::MakePacket(s, block)));
    // Each reaches playback (a device of its own) before the next is sent.
    ASSERT_TRUE(PumpUntil([&] { return Fake()->Outs().size() == size_t(i + 1); }, std::chrono::seconds(30)))
        << i;
    ASSERT_LE(r.PlaybackSources(), limits.MaxSources) << i;
  }
  EXPECT_GT(r.PlaybackSources(), 0);
  Fake()->Advance(limits.IdleMs + 1);
  ASSERT_TRUE(
      PumpUntil([&] { return r.PlaybackSources() == 0 && r.HeldSources() == 0; }, std::chrono::seconds(30)));
  r.SetActive(false);
}

enum class TFreeing { OutputFree, OutputDelete, ReceiverFree, ReceiverDelete };

void FreeOne(TComponent* C, bool Plain) {
  if (Plain)
    delete C;
  else
    C->Free();
}

std::string FreeingName(const testing::TestParamInfo<TFreeing>& I) {
  static const char* names[] = {"OutputFree", "OutputDelete", "ReceiverFree", "ReceiverDelete"};
  return names[static_cast<int>(I.param)];
}

bool OutputFirst(TFreeing F) { return F == TFreeing::OutputFree || F == TFreeing::OutputDelete; }
bool Plain(TFreeing F) { return F == TFreeing::OutputDelete || F == TFreeing::ReceiverDelete; }

class AudioOutputReceiver : public testing::TestWithParam<TFreeing> {};

TEST_P(AudioOutputReceiver, WhicheverIsFreedFirstTheOtherKeepsNoPointer) {
  auto* r = new TKoCamReceiver(nullptr);
  auto* other = new TCustomKoAudioOutput(nullptr);
  auto* out = new TCustomKoAudioOutput(nullptr);
  // The receiver registers with the output it is linked to, and moves.
  r->SetAudioOutput(other);
  ASSERT_EQ(other->VideoSources().Count(), 1);
  r->SetAudioOutput(out);
  EXPECT_EQ(other->VideoSources().Count(), 0);
  ASSERT_EQ(out->VideoSources().Count(), 1);
  EXPECT_EQ(out->VideoSources()[0], r);
  other->Free();
  if (OutputFirst(GetParam())) {
    FreeOne(out, Plain(GetParam()));
    EXPECT_EQ(r->GetAudioOutput(), nullptr);
    // Settings that reach a linked output reach nothing now.
    r->SetAudioLatency(300);
    r->SetAudioOutput(nullptr);
    r->Free();
  } else {
    FreeOne(r, Plain(GetParam()));
    EXPECT_EQ(out->VideoSources().Count(), 0);
    out->Free();
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, AudioOutputReceiver,
                         testing::Values(TFreeing::OutputFree, TFreeing::OutputDelete, TFreeing::ReceiverFree,
                                         TFreeing::ReceiverDelete),
                         FreeingName);

// An output that only leaves the owner it shares with the receiver stays
// linked; its later free still lets the receiver go.
TEST(AudioOutputReceiverLink, OutputThatLeavesItsOwnerStaysLinked) {
  auto* owner = new TComponent(nullptr);
  auto* r = new TKoCamReceiver(owner);
  auto* out = new TCustomKoAudioOutput(owner);
  r->SetAudioOutput(out);
  owner->RemoveComponent(out);
  EXPECT_EQ(r->GetAudioOutput(), out);
  EXPECT_EQ(out->VideoSources().Count(), 1);
  out->Free();
  EXPECT_EQ(r->GetAudioOutput(), nullptr);
  owner->Free();
}

// The same for a receiver that leaves the owner it shares with the output:
// it stays registered, and its free unregisters it.
TEST(AudioOutputReceiverLink, ReceiverThatLeavesItsOwnerStaysRegistered) {
  auto* owner = new TComponent(nullptr);
  auto* r = new TKoCamReceiver(owner);
  auto* out = new TCustomKoAudioOutput(owner);
  r->SetAudioOutput(out);
  owner->RemoveComponent(r);
  EXPECT_EQ(out->VideoSources().Count(), 1);
  r->Free();
  EXPECT_EQ(out->VideoSources().Count(), 0);
  owner->Free();
}

class AudioOutputReceiverThreads : public test::FakeSoundTest,
                                   public testing::WithParamInterface<TFreeing> {};

// The same while a sender's audio flows through the receiver into the
// output: the one that stays goes on without the other.
TEST_P(AudioOutputReceiverThreads, FreeingEitherWhileAudioFlows) {
  auto* r = new TKoCamReceiver(nullptr);
  r->SetProtocol(kopTCP);
  auto* out = new TCustomKoAudioOutput(nullptr);
  std::atomic<int> played{0};
  out->SetOnGetAudio([&](TObject*, TMemoryStream*, Integer&, Word, Int64&, Cardinal&, Integer&,
                         TKoBitsPerSample&, Integer&, bool) { played.fetch_add(1); });
  r->SetAudioOutput(out);
  const Word port = test::ListenOnFreePort(*r);
  ASSERT_NE(port, 0);

  TKoAudioSource mic(nullptr);
  auto* s = AudioSender(port, &mic);
  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  std::jthread pusher([&] {
    for (int k = 0; !stop.load(); ++k) {
      auto c = Chunk(20, uint8_t(k));
      s->SenderGetAudio(&mic, c.get(), 160, TGUID{}, 0, 1000 + 20 * k, 20, 8000, kobps8, 1);
      pushed.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(PumpUntil([&] { return played.load() >= 3; }, std::chrono::seconds(30)));
  if (OutputFirst(GetParam())) {
    FreeOne(out, Plain(GetParam()));
    EXPECT_EQ(r->GetAudioOutput(), nullptr);
    // The receiver keeps receiving (into its own playback).
    const int at = pushed.load();
    EXPECT_TRUE(PumpUntil([&] { return pushed.load() >= at + 10; }));
    r->SetAudioLatency(300);
    r->SetActive(false);
    r->Free();
  } else {
    FreeOne(r, Plain(GetParam()));
    EXPECT_EQ(out->VideoSources().Count(), 0);
    out->Free();
  }
  stop = true;
  pusher.join();
  s->SetActive(false);
  s->SetAudioSource(nullptr);
  s->Free();
}

INSTANTIATE_TEST_SUITE_P(Orders, AudioOutputReceiverThreads,
                         testing::Values(TFreeing::OutputFree, TFreeing::OutputDelete, TFreeing::ReceiverFree,
                                         TFreeing::ReceiverDelete),
                         FreeingName);

}  // namespace
}  // namespace kelvora
