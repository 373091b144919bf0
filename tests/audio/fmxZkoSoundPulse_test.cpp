// Playback and devices on a real, real-time sound card: a PulseAudio null
// sink through ALSA's "pulse" device. Threads: the device thread, the timer
// queue and this one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/fmxZkoSound.h"
#include "audio/pulse_peer.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using Clock = std::chrono::steady_clock;

// Ms of a 440 Hz tone, 44100 Hz 16-bit stereo.
std::unique_ptr<TMemoryStream> Tone(int Ms, int64_t& Phase) {
  auto s = std::make_unique<TMemoryStream>();
  const int frames = 44100 * Ms / 1000;
  s->SetSize(int64_t(frames) * 4);
  auto* p = static_cast<int16_t*>(s->Memory());
  for (int i = 0; i < frames; ++i, ++Phase) {
    const auto v = int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * double(Phase) / 44100)));
    p[2 * i] = p[2 * i + 1] = v;
  }
  return s;
}

// Not a "Threads" suite, so the thread-sanitizer build leaves it out: libpulse
// orders its own threads with atomics the sanitizer cannot see and reports
// races wholly inside libpulse. The play list's own threading is checked
// there against the fake device.
class PlaybackPulse : public ::testing::Test {
protected:
  void SetUp() override {
    KELVORA_START_PULSE(FPeer);
    FIndex = test::PulsePeer::PulseOutIndex();
    ASSERT_GE(FIndex, 0) << "ALSA lists no \"pulse\" device (libasound2-plugins)";
  }
  // Hands Seconds of tone to the playback in 100 ms chunks, each about
  // 800 ms before it is due (the queue trims itself near 400 KiB, so 3 s of
  // this format cannot be queued at once); returns when all are handed over.
  void FeedTone(TKoPlaySound& Ps, const TGUID& G, int Seconds) {
    Ps.Items()->SetAudioDeviceId(FIndex);
    int64_t phase = 0;
    // Paced from the first chunk's return: it opens the device, which may
    // take seconds on a loaded machine.
    auto start = Clock::now();
    for (int k = 0; k < Seconds * 10; ++k) {
      if (k == 1) start = Clock::now();
      const auto when = start + std::chrono::milliseconds(std::max(0, 100 * k - 800));
      ASSERT_TRUE(SpinUntil([&] { return Clock::now() >= when; }, std::chrono::seconds(30)));
      auto c = Tone(100, phase);
      Ps.PlayAudio(G, 0, c.get(), Integer(c->Size()), 100 * k, 100, 44100, kobps16, 2, false, false);
    }
  }
  test::PulsePeer FPeer;
  int32_t FIndex = -2;
};

TEST_F(PlaybackPulse, ThreeSecondsTakeThreeSeconds) {
  TKoPlaySound ps;
  TGUID g{};
  g.D1 = 1;
  std::jthread feeder([&] { FeedTone(ps, g, 3); });
  TKoPlayItem* item = nullptr;
  ASSERT_TRUE(SpinUntil([&] { return (item = ps.Items()->GetGUID(g, 0)) != nullptr; }));
  ASSERT_TRUE(item->Active()) << "the pulse device did not open";
  ASSERT_TRUE(SpinUntil([&] { return ps.GetPosition(g, 0) > 0; }, std::chrono::seconds(20)));
  const auto start = Clock::now();
  int64_t last = 0;
  bool monotonic = true;
  const bool done = SpinUntil(
      [&] {
        const int64_t p = ps.GetPosition(g, 0);
        monotonic = monotonic && p >= last;
        last = p;
        return p >= 3 * 44100;
      },
      std::chrono::seconds(60));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  feeder.join();
  ASSERT_TRUE(done) << "position stopped at " << last;
  EXPECT_TRUE(monotonic);
  // The first frames count as played a little before they are heard.
  EXPECT_GE(took, 2.7);
}

TEST_F(PlaybackPulse, StoppingMidBlockReturnsWithinABlock) {
  TKoPlaySound ps;
  TGUID g{};
  g.D1 = 2;
  FeedTone(ps, g, 2);
  ASSERT_TRUE(SpinUntil([&] { return ps.GetPosition(g, 0) > 44100 / 2; }, std::chrono::seconds(30)));
  // One block is 65536 bytes: 371 ms of this format.
  const double block = 65536.0 / (44100 * 4);
  auto start = Clock::now();
  ps.Items()->StopGUID(g, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), block);
  start = Clock::now();
  ps.DeleteGUID(g, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), block);
}

TEST_F(PlaybackPulse, VolumeThroughThePulseMixer) {
  TKoAudioDeviceCollection devices(0);
  ASSERT_EQ(devices.GetAudioDeviceName(FIndex), "pulse");
  EXPECT_EQ(devices.GetAudioDeviceList(FIndex), "PulseAudio Sound Server");
  // The sink at 0.5 reads back as 32768 (32767.5, half to even).
  FPeer.Pactl("set-sink-volume kelvora_null 32768");
  Word v = 0;
  ASSERT_TRUE(devices.GetVolume(FIndex, v));
  EXPECT_EQ(v, 32768);
  ASSERT_TRUE(devices.SetVolume(FIndex, 16384));
  EXPECT_NE(FPeer.Pactl("get-sink-volume kelvora_null").find("16384"), std::string::npos)
      << FPeer.Pactl("get-sink-volume kelvora_null");
  // The play sound's volume is its device's.
  TKoPlaySound ps;
  ps.Items()->SetAudioDeviceId(FIndex);
  ps.SetOutputVolume(65535);
  EXPECT_EQ(ps.GetOutputVolume(), 65535);
}

// The device lists are ALSA's PCM hints of each direction, as aplay -L and
// arecord -L print them.
TEST(AudioDevices, ListsAreThePcmHintsOfEachDirection) {
  for (int type : {0, 1}) {
    FILE* p = ::popen(type == 0 ? "aplay -L 2>/dev/null" : "arecord -L 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::pair<std::string, std::string>> want;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.empty()) continue;
      if (line[0] != ' ') {
        want.push_back({line, ""});
      } else if (!want.empty()) {
        const std::string text = line.substr(line.find_first_not_of(' '));
        want.back().second += (want.back().second.empty() ? "" : " ") + text;
      }
    }
    const int rc = ::pclose(p);
    if (rc != 0 && want.empty())
      GTEST_SKIP() << "alsa-utils is not installed (scripts/install-deps.sh installs it)";
    TKoAudioDeviceCollection devices(type);
    EXPECT_EQ(devices.DeviceType(), type);
    ASSERT_EQ(devices.GetAudioDeviceCount(), Integer(want.size())) << type;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(devices.GetAudioDeviceName(Integer(i)), want[i].first);
      EXPECT_EQ(devices.GetAudioDeviceList(Integer(i)),
                want[i].second.empty() ? want[i].first : want[i].second);
    }
    EXPECT_EQ(devices.GetAudioDeviceList(-1), "");
    EXPECT_EQ(devices.GetAudioDeviceList(devices.GetAudioDeviceCount()), "");
    EXPECT_EQ(devices.GetAudioDeviceName(-1), "default");
    EXPECT_EQ(devices.GetAudioDeviceIdForAPI(3), 3);
    Word v = 0;
    EXPECT_FALSE(devices.GetVolume(devices.GetAudioDeviceCount(), v));
  }
}

}  // namespace
}  // namespace kelvora
