// Timed playback on the fake device and clock: due times, the start timer,
// drops, the queue trim, format changes and block sizes.
#include "audio/fmxZkoSound.h"

#include <gtest/gtest.h>

#include <cstring>

#include "audio/sound_fake.h"

namespace kelvora {
namespace {

using test::FakeSoundTest;

class PlaybackFake : public FakeSoundTest {
protected:
  // Plays Count chunks of 100 ms, chunk k stamped 100 k and filled with k,
  // one every 100 ms of the clock, then lets the clock run RunAfter ms.
  void PlayRealTime(TKoPlaySound& Ps, const TGUID& G, int Count, int RunAfter) {
    for (int k = 0; k < Count; ++k) {
      auto c = Chunk(100, uint8_t(k));
      Ps.PlayAudio(G, 0, c.get(), Integer(c->Size()), 100 * k, 100, 8000, kobps8, 1, true, true);
      Fake()->Advance(100);
    }
    Fake()->Advance(RunAfter);
  }

  // Every byte written, as chunk numbers: each 800-byte run must be one chunk.
  static std::vector<int> ChunkOrder(const std::vector<uint8_t>& Bytes) {
    std::vector<int> order;
    for (size_t i = 0; i < Bytes.size(); i += 800) {
      order.push_back(Bytes[i]);
      for (size_t j = i; j < std::min(Bytes.size(), i + 800); ++j)
        if (Bytes[j] != Bytes[i]) return {-1};
    }
    return order;
  }
};

TEST_F(PlaybackFake, FirstChunkWaitsForItsDueTimeTheRestFollowBackToBack) {
  TKoPlaySound ps;
  const Int64 t0 = Fake()->Now();
  PlayRealTime(ps, Guid(1), 20, 2000);
  const auto outs = Fake()->Outs();
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_FALSE(outs[0].Writes.empty());
  const Int64 first = outs[0].Writes[0].Time - t0;
  EXPECT_GE(first, 800);
  EXPECT_LE(first, 900);
  std::vector<int> all(20);
  for (int k = 0; k < 20; ++k) all[size_t(k)] = k;
  EXPECT_EQ(ChunkOrder(outs[0].Written), all);
  // Played without a gap: 20 chunks of 100 ms in 2000 ms of the device.
  EXPECT_EQ(ChunkOrder(outs[0].Played), all);
}

// Five chunks in real time and then nothing: the start timer is armed for
// the earliest chunk, not the newest.
TEST_F(PlaybackFake, StartTimerArmsForTheEarliestChunk) {
  TKoPlaySound ps;
  const Int64 t0 = Fake()->Now();
  PlayRealTime(ps, Guid(2), 5, 1000);
  const auto outs = Fake()->Outs();
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_FALSE(outs[0].Writes.empty());
  EXPECT_EQ(outs[0].Writes[0].Time - t0, 900);
  EXPECT_EQ(ChunkOrder(outs[0].Written), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(outs[0].Writes[0].Size, 4000u);
}

// A received chunk stamped T of D ms plays at T + max(latency - D, 100) on
// the timing entry that the source's video made.
TEST_F(PlaybackFake, ChunkPlaysOnTheVideoTimingEntry) {
  struct Case {
    Integer Latency;
    Integer Duration;
    Int64 WantMin, WantMax;  // release time after the video anchor
  } cases[] = {{1000, 100, 1100, 1100},
               {300, 100, 400, 400},
               // Due 100 ms after its stamp: within the start tolerance on arrival.
               {1000, 1500, 200, 300}};
  uint32_t id = 10;
  for (const Case& c : cases) {
    TKoPlaySound ps;
    ps.SetAudioLatency(Word(c.Latency));
    const TGUID g = Guid(id++);
    const Int64 t0 = Fake()->Now();
    // The video of that source, stamped 5000, anchors its entry at t0; the
    // chunk stamped 5200 arrives 200 ms later.
    GetGUIDInfoWithCreate(g, 5000, true);
    Fake()->Advance(200);
    auto chunk = Chunk(c.Duration, 7);
    ps.PlayAudio(g, 0, chunk.get(), Integer(chunk->Size()), 5200, Cardinal(c.Duration), 8000, kobps8, 1, true,
                 true);
    Fake()->Advance(3000);
    const auto outs = Fake()->Outs();
    ASSERT_FALSE(outs.back().Writes.empty()) << c.Duration;
    EXPECT_GE(outs.back().Writes[0].Time - t0, c.WantMin) << c.Latency << " " << c.Duration;
    EXPECT_LE(outs.back().Writes[0].Time - t0, c.WantMax) << c.Latency << " " << c.Duration;
  }
}

TEST_F(PlaybackFake, StaleChunksDropOnlyWhenAllowed) {
  for (bool allowDrop : {true, false}) {
    TKoPlaySound ps;
    const TGUID g = Guid(allowDrop ? 20 : 21);
    auto a = Chunk(100, 1);
    ps.PlayAudio(g, 0, a.get(), 800, 0, 100, 8000, kobps8, 1, false, allowDrop);
    Fake()->Advance(12000);
    // Stamped 500: due 1400, 10600 ms behind the clock, not continuing.
    auto b = Chunk(100, 2);
    const Int64 arrival = Fake()->Now();
    ps.PlayAudio(g, 0, b.get(), 800, 500, 100, 8000, kobps8, 1, false, allowDrop);
    Fake()->Advance(500);
    const auto out = Fake()->Outs().back();
    if (allowDrop) {
      EXPECT_EQ(out.Written.size(), 800u);
    } else {
      ASSERT_EQ(out.Writes.size(), 2u);
      EXPECT_EQ(out.Writes[1].Time, arrival);
    }
  }
}

TEST_F(PlaybackFake, LongQueueDropsItsOldestTracks) {
  TKoPlaySound ps;
  ps.SetAudioLatency(60000);
  const TGUID g = Guid(30);
  for (int k = 0; k < 10; ++k) {
    auto c = Chunk(5120, uint8_t(k));  // 40960 bytes
    ps.PlayAudio(g, 0, c.get(), Integer(c->Size()), 5120 * k, 5120, 8000, kobps8, 1, false, false);
  }
  TKoPlayItem* item = ps.Items()->GetGUID(g, 0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->BufferSize(), 409600);
  EXPECT_EQ(item->TrackCount(), 10);
  auto c = Chunk(5120, 10);
  ps.PlayAudio(g, 0, c.get(), Integer(c->Size()), 5120 * 10, 5120, 8000, kobps8, 1, false, false);
  // One chunk's worth of old data stays before the new chunk.
  EXPECT_EQ(item->TrackCount(), 2);
  EXPECT_EQ(item->BufferSize(), 81920);
}

TEST_F(PlaybackFake, FormatChangeReplacesTheItem) {
  TKoPlaySound ps;
  const TGUID g = Guid(40);
  auto a = Chunk(100, 1);
  ps.PlayAudio(g, 0, a.get(), 800, 0, 100, 8000, kobps8, 1, true, true);
  auto b = Chunk(100, 2, 32000);  // 16-bit mono at 16000: the same bytes
  ps.PlayAudio(g, 0, b.get(), 3200, 100, 100, 16000, kobps16, 1, true, true);
  EXPECT_EQ(ps.Items()->Count(), 1);
  const auto outs = Fake()->Outs();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_FALSE(outs[0].Open);
  EXPECT_TRUE(outs[1].Open);
  EXPECT_EQ(outs[1].Format, (TWaveFormat{1, 16000, 16}));
  // Same format on another audio index: a second item.
  ps.PlayAudio(g, 1, b.get(), 3200, 100, 100, 16000, kobps16, 1, true, true);
  EXPECT_EQ(ps.Items()->Count(), 2);
}

TEST(PlaybackBlocks, BufSizeTable) {
  struct Case {
    Integer Rate;
    TKoBitsPerSample Bits;
    Integer Channels;
    Word Duration;
    Integer Want;
  } cases[] = {{44100, kobps16, 1, 1000, 65536}, {8000, kobps8, 1, 1000, 4096},
               {44100, kobps16, 2, 1000, 65536}, {22050, kobps16, 1, 100, 4096},
               {800, kobps8, 1, 1000, 1024},     {500, kobps16, 1, 1000, 2048},
               {8000, kobps8, 1, 0, 1024},       {44100, kobps16, 3, 1000, 65532}};
  for (const Case& c : cases)
    EXPECT_EQ(TKoPlayItem::ComputeBufSize(c.Rate, c.Bits, c.Channels, c.Duration), c.Want)
        << c.Rate << " " << int(c.Bits) << " " << c.Channels << " " << c.Duration;
}

// Below 1024 samples per second the blocks still take bytes and the sound
// plays out.
TEST_F(PlaybackFake, RatesBelow1024Play) {
  TKoPlaySound ps;
  const TGUID g = Guid(50);
  auto c = Chunk(1000, 9, 500);
  ps.PlayAudio(g, 0, c.get(), 500, 0, 1000, 500, kobps8, 1, true, true);
  Fake()->Advance(3000);
  EXPECT_EQ(Fake()->Outs().back().Played.size(), 500u);
  EXPECT_EQ(ps.GetPosition(g, 0), 500);
}

TEST_F(PlaybackFake, PositionMuteStopAndMissingDevice) {
  TKoPlaySound ps;
  const TGUID g = Guid(60);
  EXPECT_EQ(ps.GetPosition(g, 0), -1);
  ps.SetMute(true);
  auto c = Chunk(100, 1);
  ps.PlayAudio(g, 0, c.get(), 800, 0, 100, 8000, kobps8, 1, true, true);
  EXPECT_EQ(ps.Items()->Count(), 0);
  ps.SetMute(false);
  ps.PlayAudio(g, 0, c.get(), 800, 0, 100, 8000, kobps8, 1, true, true);
  Fake()->Advance(1100);
  EXPECT_EQ(ps.GetPosition(g, 0), 800);

  // Stopped: the item stays, ignores chunks, arms nothing.
  ps.Items()->StopGUID(g, 0);
  TKoPlayItem* item = ps.Items()->GetGUID(g, 0);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->Active());
  ps.PlayAudio(g, 0, c.get(), 800, 100, 100, 8000, kobps8, 1, true, true);
  EXPECT_EQ(item->TrackCount(), 0);
  EXPECT_EQ(Fake()->TimerCount(), 0u);

  // A device number out of range: the item stays inactive and quiet.
  ps.Items()->SetAudioDeviceId(7);
  const TGUID h = Guid(61);
  ps.PlayAudio(h, 0, c.get(), 800, 0, 100, 8000, kobps8, 1, true, true);
  ASSERT_NE(ps.Items()->GetGUID(h, 0), nullptr);
  EXPECT_FALSE(ps.Items()->GetGUID(h, 0)->Active());
  EXPECT_EQ(ps.GetPosition(h, 0), -1);

  // A partial frame is never queued: 16-bit stereo takes whole 4-byte frames.
  ps.Items()->SetAudioDeviceId(0);
  const TGUID s = Guid(62);
  auto odd = Chunk(100, 3);
  ps.PlayAudio(s, 0, odd.get(), 799, 0, 100, 2000, kobps16, 2, true, true);
  EXPECT_EQ(ps.Items()->GetGUID(s, 0)->BufferSize(), 796);
}

// Freed in every order while timers are armed and blocks are queued.
TEST_F(PlaybackFake, FreeingInAnyOrderLeavesNothingArmed) {
  for (int order = 0; order < 3; ++order) {
    auto ps = std::make_unique<TKoPlaySound>();
    const TGUID g = Guid(70 + uint32_t(order));
    for (int k = 0; k < 4; ++k) {
      auto c = Chunk(100, uint8_t(k));
      ps->PlayAudio(g, 0, c.get(), 800, 100 * k, 100, 8000, kobps8, 1, true, true);
    }
    Fake()->Advance(950);  // released and queued on the device, refills armed
    if (order == 0) ps->DeleteGUID(g, 0);
    if (order == 1) ps->SetBufferDuration(500);
    if (order == 2) ps->Items()->Stop();
    ps.reset();
    EXPECT_EQ(Fake()->TimerCount(), 0u) << order;
    Fake()->Advance(1000);
  }
}

TEST_F(PlaybackFake, ClearBufferDropsReleasedBytesOfThatSource) {
  TKoPlaySound ps;
  const TGUID g = Guid(80);
  // 8 blocks of 4096 bytes and more: the device takes 32768, the rest waits.
  auto big = Chunk(5000, 1);
  ps.PlayAudio(g, 0, big.get(), 40000, 0, 5000, 8000, kobps8, 1, true, true);
  Fake()->Advance(150);
  ASSERT_EQ(Fake()->Outs().back().Written.size(), 32768u);
  ps.ClearBuffer(g);
  Fake()->Advance(6000);
  EXPECT_EQ(Fake()->Outs().back().Written.size(), 32768u);
}

// A decoder running ahead hands over 20 chunks of 1024 samples at once and
// then no more (the end of a file): eight go to the device, the rest waits
// released. The device's first finished block brings the rest in time, so
// the sound plays to its end without a gap.
TEST_F(PlaybackFake, SoundReleasedAfterTheLastChunkPlaysWithoutAGap) {
  TKoPlaySound ps;
  ps.SetAudioLatency(100);
  const TGUID g = Guid(90);
  constexpr int kChunks = 20, kSamples = 1024;
  for (int k = 0; k < kChunks; ++k) {
    TMemoryStream c;
    c.SetSize(kSamples);
    std::memset(c.Memory(), k, kSamples);
    ps.PlayAudio(g, 0, &c, kSamples, Fake()->Now(), 23, 44100, kobps8, 1, false, false);
  }
  ASSERT_EQ(Fake()->Outs().back().Writes.size(), 8u);
  const Int64 start = Fake()->Now();
  const size_t total = size_t(kChunks) * kSamples;
  while (Fake()->Outs().back().Played.size() < total && Fake()->Now() - start < 2000) Fake()->Advance(1);
  const auto out = Fake()->Outs().back();
  ASSERT_EQ(out.Played.size(), total);
  EXPECT_EQ(out.Played, out.Written);
  // 20480 samples at 44100 a second: 464.4 ms of sound.
  EXPECT_LE(Fake()->Now() - start, 465) << "the device ran dry before the last bytes came";
}

// A stream plays in real time while made-up sources (a new GUID and one
// chunk each) come twenty to each of its chunks: the play list keeps no
// more than its bound, the stream keeps its one device and plays every chunk
// in order, and once all have been idle for the idle time none is kept.
TEST_F(PlaybackFake, MadeUpSourcesStayWithinTheBoundWhileAStreamPlays) {
  TKoPlaySound ps;
  TKoPendingLimits limits;
  limits.MaxSources = 8;
  limits.IdleMs = 10000;
  ps.SetSourceLimits(limits);
  const TGUID stream = Guid(100);
  constexpr int kChunks = 30;
  uint32_t next = 1000;
  for (int k = 0; k < kChunks; ++k) {
    auto c = Chunk(100, uint8_t(k));
    ps.PlayAudio(stream, 0, c.get(), 800, 100 * k, 100, 8000, kobps8, 1, true, true);
    // The flood begins once the stream is under way.
    for (int j = 0; k >= 2 && j < 20; ++j) {
      auto f = Chunk(100, 0xEE);
      ps.PlayAudio(Guid(next++), 0, f.get(), 800, 0, 100, 8000, kobps8, 1, true, true);
      ASSERT_LE(ps.SourceCount(), limits.MaxSources) << k << " " << j;
    }
    Fake()->Advance(100);
  }
  Fake()->Advance(2000);
  const auto outs = Fake()->Outs();
  ASSERT_GT(outs.size(), size_t(limits.MaxSources));
  // The stream's device opened first and kept it all.
  std::vector<int> all(kChunks);
  for (int k = 0; k < kChunks; ++k) all[size_t(k)] = k;
  EXPECT_EQ(ChunkOrder(outs[0].Written), all);
  EXPECT_TRUE(outs[0].Open);
  EXPECT_GT(ps.SourceCount(), 0);
  Fake()->Advance(limits.IdleMs + 1);
  ps.TrimSources(Fake()->Now());
  EXPECT_EQ(ps.SourceCount(), 0);
  for (const auto& out : Fake()->Outs()) EXPECT_FALSE(out.Open);
}

TEST(PlaybackCreator, ReceiversGetTKoPlaySound) {
  std::shared_ptr<IKoPlaySound> ps = KoxCreatePlaySound();
  ASSERT_NE(ps, nullptr);
  EXPECT_NE(dynamic_cast<TKoPlaySound*>(ps.get()), nullptr);
}

}  // namespace
}  // namespace kelvora
