// The play list under its three kinds of threads at once: chunks delivered
// on one thread, the clock (timers and device callbacks) moved on another,
// settings and deletions on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/sound_fake.h"

namespace kelvora {
namespace {

class PlaybackThreads : public test::FakeSoundTest {};

TEST_F(PlaybackThreads, DeliveryClockAndSettingsRaceFree) {
  auto ps = std::make_unique<TKoPlaySound>();
  std::atomic<bool> stop{false};
  std::jthread clock([&] {
    while (!stop.load()) Fake()->Advance(5);
  });
  std::jthread delivery([&] {
    int64_t stamp = 0;
    for (int round = 0; !stop.load(); ++round, stamp += 100) {
      for (uint32_t g = 1; g <= 3; ++g) {
        auto c = Chunk(100, uint8_t(round), g == 3 ? 16000 : 8000);
        ps->PlayAudio(Guid(g), 0, c.get(), Integer(c->Size()), stamp, 100, g == 3 ? 16000 : 8000, kobps8, 1,
                      true, g != 2);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    switch (i % 6) {
      case 0:
        ps->SetAudioLatency(Word(200 + i));
        break;
      case 1:
        ps->ClearBuffer(Guid(1));
        break;
      case 2:
        ps->DeleteGUID(Guid(2), 0);
        break;
      case 3:
        (void)ps->GetPosition(Guid(1), 0);
        break;
      case 4:
        ps->SetBufferDuration(Word(500 + i));
        break;
      case 5:
        ps->Items()->StopGUID(Guid(3), 0);
        break;
    }
    std::this_thread::yield();
  }
  stop = true;
  delivery.join();
  ps.reset();
  clock.join();
  EXPECT_EQ(Fake()->TimerCount(), 0u);
}

}  // namespace
}  // namespace kelvora
