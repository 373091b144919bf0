// A receiver playing a sender's audio over loopback through its own
// TKoPlaySound, into the fake device on a clock that follows real time:
// the chunks, handed over out of order, reach the device in stamp order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/sound_fake.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoReceiver_support.h"
#include "streaming/fmxZkoSender.h"
#include "support/pump.h"

namespace kelvora {
namespace {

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

  Word port = 0;
  ::close(test::ListenLoopback(port, SOCK_STREAM));
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetPort(port);
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return r.State() == komsConnect; }));
  ASSERT_NE(dynamic_cast<TKoPlaySound*>(r.PlaySound()), nullptr);

  auto* s = new TKoCamSender(nullptr);
  s->SetProtocol(kopTCP);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(port);
  s->SetGUIDFrom("{0000000A-0000-0000-0000-00000000000A}");
  TKoAudioSource mic(nullptr);
  s->SetAudioSource(&mic);
  s->SetActive(true);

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

}  // namespace
}  // namespace kelvora
