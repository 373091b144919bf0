// The wave layer itself: blocks reported done once each and in order, pause,
// reset and position, capture buffers, on the fake device; and capture and
// stop on a real-time PulseAudio null sink.
#include "wave/Wave.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/debug_capture.h"
#include "audio/pulse_peer.h"
#include "support/pump.h"
#include "wave/FakeWave.h"

namespace kelvora {
namespace {

TEST(WaveFake, BlocksPlayInOrderPauseResetAndPosition) {
  auto fake = std::make_shared<TWaveFakeSystem>();
  std::vector<int> done;
  std::string error;
  auto out = fake->OpenOut(
      "x", {1, 1000, 8}, [&](int Tag) { done.push_back(Tag); }, error);
  ASSERT_NE(out, nullptr) << error;
  std::vector<uint8_t> blocks[IWaveOut::kMaxBlocks + 1];
  for (int i = 0; i <= IWaveOut::kMaxBlocks; ++i) {
    blocks[i].assign(10, uint8_t(i));
    EXPECT_EQ(out->Write(blocks[i].data(), 10, i), i < IWaveOut::kMaxBlocks) << i;
  }
  fake->Advance(25);  // 1 frame a millisecond
  EXPECT_EQ(done, (std::vector<int>{0, 1}));
  EXPECT_EQ(out->Position(), 25);
  out->Pause();
  fake->Advance(100);
  EXPECT_EQ(out->Position(), 25);
  out->Restart();
  fake->Advance(5);
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
  // Reset: every queued block is reported once, the position restarts.
  out->Reset();
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(out->Position(), 0);
  fake->Advance(100);
  EXPECT_EQ(done.size(), 8u);
  std::string missing;
  EXPECT_EQ(fake->OpenOut("missing", {1, 1000, 8}, nullptr, missing), nullptr);
  EXPECT_FALSE(missing.empty());
  EXPECT_EQ(fake->OpenOut("x", {1, 1000, 24}, nullptr, missing), nullptr);
}

TEST(WaveFake, CaptureFillsTwoBuffersInTurn) {
  auto fake = std::make_shared<TWaveFakeSystem>();
  fake->SetCaptureSource([](int64_t Frame, uint8_t* Out, size_t) { *Out = uint8_t(Frame); });
  std::vector<std::vector<uint8_t>> got;
  std::string error;
  auto in = fake->OpenIn(
      "x", {1, 1000, 8}, 10, [&](const uint8_t* D, size_t N) { got.emplace_back(D, D + N); }, error);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(in->Start());
  fake->Advance(35);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2][0], 20);
  in->Stop();
  fake->Advance(50);
  EXPECT_EQ(got.size(), 3u);
}

TEST(WaveFake, DeviceNamesByNumber) {
  auto fake = std::make_shared<TWaveFakeSystem>();
  fake->SetDevices(wdOut, {{"a", "A"}, {"b", "B"}});
  EXPECT_EQ(KoxWaveDeviceName(*fake, wdOut, -1), "default");
  EXPECT_EQ(KoxWaveDeviceName(*fake, wdOut, 1), "b");
  EXPECT_EQ(KoxWaveDeviceName(*fake, wdOut, 2), "");
  EXPECT_EQ(KoxWaveDeviceName(*fake, wdOut, -2), "");
  EXPECT_EQ(KoxWaveDeviceName(*fake, wdIn, 0), "");
}

// ALSA's own messages ("ALSA lib pcm.c:...:(snd_pcm_open_noupdate) Unknown
// PCM ...") are debug notices: nothing on standard error unless asked for,
// and then only notice lines. A name no configuration defines needs no card.
TEST(WaveAlsa, LibraryMessagesAreDebugNotices) {
  const std::string name = "kelvora_no_such_pcm";
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "KELVORA_DEBUG=1" : "quiet");
    test::TStderrCapture err(debug);
    std::string error;
    EXPECT_FALSE(KoxAlsaWaveSystem()->CanOpen(name, wdOut, error));
    EXPECT_EQ(KoxAlsaWaveSystem()->OpenOut(name, {1, 8000, 8}, nullptr, error), nullptr);
    const std::string text = err.Take();
    EXPECT_NE(error.find("cannot open sound device \"" + name + "\""), std::string::npos) << error;
    if (!debug) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_NE(text.find("kelvora debug: ALSA: "), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown PCM " + name), std::string::npos) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line.rfind("kelvora debug: ", 0), 0u) << "not a notice: " << line;
  }
}

// The package takes only the messages of its own calls: the host's own
// calls keep the library's printer, and a handler the host sets for the
// whole process stays its own and hears the host's calls.
std::atomic<int> gHostMessages{0};
void HostHandler(const char*, int, const char*, int, const char*, ...) { ++gHostMessages; }

TEST(WaveAlsa, TheHostsOwnCallsKeepTheirMessages) {
  {
    test::TStderrCapture err(false);
    std::string error;
    EXPECT_FALSE(KoxAlsaWaveSystem()->CanOpen("kelvora_no_such_pcm", wdOut, error));
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(snd_pcm_open(&pcm, "kelvora_host_pcm", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    const std::string text = err.Take();
    EXPECT_NE(text.find("ALSA lib "), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown PCM kelvora_host_pcm"), std::string::npos) << text;
    EXPECT_EQ(text.find("kelvora_no_such_pcm"), std::string::npos) << text;
  }
  snd_lib_error_set_handler(&HostHandler);
  std::string error;
  EXPECT_FALSE(KoxAlsaWaveSystem()->CanOpen("kelvora_no_such_pcm", wdOut, error));
  gHostMessages = 0;
  snd_pcm_t* pcm = nullptr;
  EXPECT_LT(snd_pcm_open(&pcm, "kelvora_host_pcm", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
  EXPECT_GT(gHostMessages.load(), 0);
  snd_lib_error_set_handler(nullptr);
}

// Messages of several threads at once each come out whole, as their own
// notice line.
TEST(WaveAlsaThreads, LibraryMessagesOfManyThreads) {
  constexpr int kThreads = 4, kEach = 5;
  test::TStderrCapture err(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string error;
        EXPECT_FALSE(KoxAlsaWaveSystem()->CanOpen("kelvora_no_such_pcm_" + std::to_string(t), wdOut, error));
      }
    });
  for (std::thread& t : threads) t.join();
  const std::string text = err.Take();
  std::map<std::string, int> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("kelvora debug: ALSA: ", 0), 0u) << "not a notice: " << line;
    const size_t at = line.find("Unknown PCM kelvora_no_such_pcm_");
    if (at != std::string::npos) ++seen[line.substr(at)];
  }
  ASSERT_EQ(seen.size(), size_t(kThreads)) << text;
  for (const auto& [message, count] : seen) EXPECT_EQ(count, kEach) << message;
}

// Capture from the null sink's monitor in real time; Stop cuts the reader's
// wait short. Not in the thread-sanitizer run: opening a capture stream
// there reports a race inside libpulse's own mutexes (uninstrumented code).
TEST(WavePulse, CaptureRunsInRealTimeAndStopsAtOnce) {
  test::PulsePeer peer;
  KELVORA_START_PULSE(peer);
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> at;  // guarded by m
  std::string error;
  const auto opened = std::chrono::steady_clock::now();
  auto in = KoxAlsaWaveSystem()->OpenIn(
      "pulse", {2, 44100, 16}, 44100 * 4 / 10,
      [&](const uint8_t*, size_t N) {
        EXPECT_EQ(N, size_t(44100 * 4 / 10));
        std::lock_guard<std::mutex> l(m);
        at.push_back(std::chrono::steady_clock::now());
      },
      error);
  ASSERT_NE(in, nullptr) << error;
  ASSERT_TRUE(in->Start());
  ASSERT_TRUE(SpinUntil(
      [&] {
        std::lock_guard<std::mutex> l(m);
        return at.size() >= 6;
      },
      std::chrono::seconds(30)));
  {
    std::lock_guard<std::mutex> l(m);
    // Six buffers of 100 ms cannot be captured in less than 600 ms, however
    // late the reader is woken (a late reader gets the first ones at once).
    // A sound server may hand a little recorded before the start: one buffer.
    EXPECT_GE(std::chrono::duration<double>(at[5] - opened).count(), 0.5);
  }
  const auto t0 = std::chrono::steady_clock::now();
  in->Stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

}  // namespace
}  // namespace kelvora
