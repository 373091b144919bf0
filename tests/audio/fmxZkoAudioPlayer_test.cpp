// The audio player: settings, mute, playback through the fake device, and
// recording through the FFmpeg engine into files that ffprobe measures.
#include "audio/fmxZkoAudioPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/debug_capture.h"
#include "audio/mic_support.h"
#include "audio/sound_fake.h"
#include "engines/fmxZkoFFMpeg.h"
#include "support/pump.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

// Adds to the fake sound device a way to play mono sound. Each chunk goes in under Guid(1) and
// index 0, the same pair the tests pass to GetPosition.
class AudioPlayerTest : public test::FakeSoundTest {
protected:
  // Hands the player one chunk as a source would.
  static void Play(TKoAudioPlayer* P, TMemoryStream* S, Int64 Start = 0, Integer Rate = 8000,
                   TKoBitsPerSample Bits = kobps8) {
    // PlayAudio takes size, start, duration, rate, bits and channels by reference, so it gets
    // local variables rather than the constants of the caller.
    Integer size = Integer(S->Size()), rate = Rate, channels = 1;
    Cardinal duration = GetTrackMSec(Cardinal(size), rate, Bits, channels);
    TKoBitsPerSample bits = Bits;
    P->PlayAudio(S, size, Guid(1), 0, Start, duration, rate, bits, channels, false, true);
  }
};

TEST_F(AudioPlayerTest, MuteStillRaisesOnGetAudioButPlaysNothing) {
  auto* p = new TKoAudioPlayer(nullptr);
  p->SetActive(true);
  int events = 0;
  p->SetOnGetAudio([&](TObject*, TMemoryStream*, Integer&, Word, Int64&, Cardinal&, Integer&,
                       TKoBitsPerSample&, Integer&, bool) { ++events; });
  p->SetMute(true);
  auto c = Chunk(200, 200);
  Play(p, c.get(), FakeNow());
  // The player writes sound as it falls due on the fake clock. Without this step an empty device
  // list would prove nothing, since the chunk might just not be due yet.
  Fake()->Advance(1000);
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(Fake()->Outs().empty());
  // A muted chunk opens no stream, so there is no position to report.
  EXPECT_EQ(p->GetPosition(Guid(1), 0), -1);
  p->SetMute(false);
  Play(p, c.get(), FakeNow());
  Fake()->Advance(1000);
  EXPECT_EQ(events, 2);
  ASSERT_EQ(Fake()->Outs().size(), 1u);
  // No device index was chosen, so the sound goes to the default device.
  EXPECT_EQ(Fake()->Outs()[0].Device, "default");
  // Inactive: no device, position -1.
  p->SetActive(false);
  EXPECT_EQ(p->AudioPlayer(), nullptr);
  EXPECT_EQ(p->GetPosition(Guid(1), 0), -1);
  p->Free();
}

TEST_F(AudioPlayerTest, SettingsAreKeptInRange) {
  auto* p = new TKoAudioPlayer(nullptr);
  // Values outside the range go to the nearer limit, 0.001 or 9999, and a value between them is
  // kept unchanged.
  const std::pair<Double, Double> multipliers[] = {{0, 0.001}, {100000, 9999}, {2.5, 2.5}};
  for (auto [in, want] : multipliers) {
    p->SetVolumeMultiplier(in);
    EXPECT_EQ(p->VolumeMultiplier(), want) << in;
  }
  ASSERT_EQ(p->AudioOutputDeviceCount(), 2);
  EXPECT_EQ(p->AudioOutputDeviceList(1), "Fake headphones");
  // An index is held between -1, which stands for the default device, and the last one listed:
  // with two devices 7 becomes 1 and -5 becomes -1.
  const std::pair<Integer, Integer> indexes[] = {{7, 1}, {0, 0}, {-5, -1}};
  for (auto [in, want] : indexes) {
    p->SetAudioOutputDeviceIndex(in);
    EXPECT_EQ(p->AudioOutputDeviceIndex(), want) << in;
  }
  p->SetBufferDuration(0);
  EXPECT_EQ(p->BufferDuration(), 1);
  p->Free();
  // Without devices every index is the default device.
  Fake()->SetDevices(wdOut, {});
  p = new TKoAudioPlayer(nullptr);
  // With no devices the highest index is 0 - 1 = -1, so the upper limit itself leads to the
  // default device.
  p->SetAudioOutputDeviceIndex(7);
  EXPECT_EQ(p->AudioOutputDeviceIndex(), -1);
  p->Free();
}

// Each way the output device fails gives the host its reason to read and the
// player's debug notice: at activation (the player stays inactive), or when a
// source's sound cannot be opened on it later (once, not per chunk).
TEST_F(AudioPlayerTest, EachDeviceFailureGivesItsReason) {
  // One row per failure. Setup runs before activation and After follows a successful one, so a
  // device can vanish on either side of it; either may be null.
  struct TCase {
    const char* Name;
    std::function<void(TKoAudioPlayer*)> Setup;
    bool Active;                      // after SetActive(true)
    std::function<void()> After;      // then, before two chunks are played
    Integer Channels;                 // of the two chunks played
    std::vector<std::string> Reason;  // pieces of the reason, in order
  };
  const TCase cases[] = {
      {"no such device",
       [](TKoAudioPlayer* P) {
         // Index 1 is valid while two devices are listed. Shrinking the list afterwards leaves the
         // index as it is, and the mismatch comes out only on activation.
         P->SetAudioOutputDeviceIndex(1);
         Fake()->SetDevices(wdOut, {{"fake0", "Fake speakers"}});  // unplugged since the list was read
       },
       false,
       nullptr,
       1,
       {"no sound output device 1", "lists 1"}},
      {"device that cannot open",
       [](TKoAudioPlayer* P) {
         // The fake device refuses to open under the name "missing", so the index is valid here
         // and the open itself fails.
         Fake()->SetDevices(wdOut, {{"missing", "Broken speakers"}});
         P->SetAudioOutputDeviceIndex(0);
       },
       false,
       nullptr,
       1,
       {"cannot open sound device \"missing\""}},
      {"device gone after activation",
       [](TKoAudioPlayer* P) { P->SetAudioOutputDeviceIndex(1); },
       true,
       [] { Fake()->SetDevices(wdOut, {}); },
       1,
       {"no sound output device 1"}},
      {"sound the device cannot take", nullptr, true, nullptr, 9, {"cannot play sound of 9 channels"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Fake()->SetDevices(wdOut, {{"fake0", "Fake speakers"}, {"fake1", "Fake headphones"}});
    auto* p = new TKoAudioPlayer(nullptr);
    if (c.Setup) c.Setup(p);
    // Capture has to begin before SetActive, since an activation that fails writes its notice
    // right there.
    test::TStderrCapture err(true);
    p->SetActive(true);
    EXPECT_EQ(p->Active(), c.Active);
    if (c.Active) {
      // The reason is still empty after activation, so whatever is read later must come from the
      // chunks played.
      EXPECT_EQ(p->LastError(), "");
      if (c.After) c.After();
      // Both chunks meet the same failure; the second is there to show that it is not reported
      // again.
      for (int i = 0; i < 2; ++i) {
        auto chunk = Chunk(100, 200);
        // Play always sends one channel, so the call is written out here to pass the row's channel
        // count.
        Integer size = Integer(chunk->Size()), rate = 8000, channels = c.Channels;
        Cardinal duration = 100;
        TKoBitsPerSample bits = kobps8;
        Int64 start = FakeNow();
        p->PlayAudio(chunk.get(), size, Guid(1), 0, start, duration, rate, bits, channels, false, true);
      }
    }
    // Taking the text also ends the capture and restores the debug switch, so nothing written from
    // here on is counted.
    const std::string notices = err.Take();
    const std::string reason = p->LastError();
    size_t at = 0;
    for (const std::string& piece : c.Reason) {
      // Each search begins where the previous piece was found, which makes the order of the pieces
      // matter as well as their presence.
      at = reason.find(piece, at);
      ASSERT_NE(at, std::string::npos) << "\"" << piece << "\" not in: " << reason;
    }
    const std::string line = "kelvora debug: TKoAudioPlayer: ";
    const size_t first = notices.find(line);
    EXPECT_NE(first, std::string::npos) << notices;
    // Searching again from one character past the first hit finds any second notice from the
    // player.
    EXPECT_EQ(notices.find(line, first + 1), std::string::npos) << "more than one notice: " << notices;
    // The notice must carry the same text that LastError gives the host.
    EXPECT_NE(notices.find(reason), std::string::npos) << notices;
    p->Free();
  }
}

TEST_F(AudioPlayerTest, AnActivationThatWorksClearsTheReason) {
  // One list holds a device that cannot open and one that can, so changing the index is all it
  // takes to go from failure to success.
  Fake()->SetDevices(wdOut, {{"missing", "Broken speakers"}, {"fake1", "Fake headphones"}});
  auto* p = new TKoAudioPlayer(nullptr);
  p->SetAudioOutputDeviceIndex(0);
  {
    // With notices off the failure writes nothing, yet LastError below must still hold the reason:
    // the two do not depend on each other.
    test::TStderrCapture quiet(false);
    p->SetActive(true);
    // Quiet unless debug notices are asked for.
    EXPECT_EQ(quiet.Take(), "");
  }
  EXPECT_FALSE(p->Active());
  EXPECT_NE(p->LastError(), "");
  p->SetAudioOutputDeviceIndex(1);
  // The failed attempt left the player inactive, so activation can simply be tried again, without
  // SetActive(false) first.
  p->SetActive(true);
  EXPECT_TRUE(p->Active());
  EXPECT_EQ(p->LastError(), "");
  p->Free();
}

// Producers on their own threads whose sound the device will not take (9
// channels) while the host reads the reason: one reason, one notice.
class AudioPlayerThreads : public AudioPlayerTest {};

TEST_F(AudioPlayerThreads, AStreamsReasonFromProducerThreads) {
  auto* p = new TKoAudioPlayer(nullptr);
  p->SetActive(true);
  ASSERT_TRUE(p->Active());
  // Activation is already over, so the captured text covers only what the producers cause.
  test::TStderrCapture err(true);
  // Holds the producers back until all three threads exist, so that their first failing chunks are
  // likely to overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (uint32_t t = 1; t <= 3; ++t)
    producers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        auto chunk = Chunk(90, 200);
        Integer size = Integer(chunk->Size()), rate = 8000, channels = 9;
        Cardinal duration = 10;
        TKoBitsPerSample bits = kobps8;
        Int64 start = FakeNow();
        // Each thread plays under its own GUID, so three separate streams fail, 60 chunks in all,
        // and still just one notice may appear.
        p->PlayAudio(chunk.get(), size, Guid(t), 0, start, duration, rate, bits, channels, false, true);
      }
    });
  go = true;
  std::string seen;
  // The host polls LastError while the producers are running, which is the concurrent read this
  // test is about.
  EXPECT_TRUE(SpinUntil([&] {
    seen = p->LastError();
    return !seen.empty();
  }));
  // The producers must be done before the capture ends, or a late notice would escape the count.
  for (std::thread& t : producers) t.join();
  const std::string notices = err.Take();
  EXPECT_NE(seen.find("cannot play sound of 9 channels"), std::string::npos) << seen;
  // Later failures must not replace the reason the host read first.
  EXPECT_EQ(p->LastError(), seen);
  const std::string line = "kelvora debug: TKoAudioPlayer: -1 " + seen + "\n";
  const size_t first = notices.find(line);
  EXPECT_NE(first, std::string::npos) << notices;
  // The search resumes after the full first line and looks for the class name alone, so any
  // further notice from the player fails the test, whatever its wording.
  EXPECT_EQ(notices.find("TKoAudioPlayer", first + line.size()), std::string::npos)
      << "more than one notice: " << notices;
  p->Free();
}

// ---- recording through the engine ----

// The duration ffprobe reads from a file, or -1.
double ProbeDuration(const std::string& Path) {
  // The options reduce ffprobe's output to the bare number. Its error messages go to standard
  // error, which this pipe does not read.
  const std::string cmd =
      "ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 '" + Path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  // No output at all gives -1, whereas text that is not a number gives 0 from atof; neither is
  // near a duration expected here.
  return got ? std::atof(buf) : -1;
}

// 100 ms of a 440 Hz tone, 8000 Hz 16-bit mono.
std::unique_ptr<TMemoryStream> Tone100(int64_t& Phase) {
  auto s = std::make_unique<TMemoryStream>();
  // 800 samples of 2 bytes. Phase counts samples across calls, so chunks made one after another
  // continue the same tone.
  s->SetSize(1600);
  auto* p = static_cast<int16_t*>(s->Memory());
  for (int i = 0; i < 800; ++i, ++Phase)
    p[i] = int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * double(Phase) / 8000)));
  return s;
}

class AudioPlayerRecording : public AudioPlayerTest {
protected:
  // The base sets up the fake device first. A failed assertion in SetUp keeps the test body from
  // running, so without the FFmpeg libraries each recording test fails here with the loader's
  // message.
  void SetUp() override {
    AudioPlayerTest::SetUp();
    ASSERT_TRUE(IsSupportedFFmpegLibs()) << libFFMPEG_dynamic_dll_error;
  }
};

TEST_F(AudioPlayerRecording, RecordedFilesLastAsLongAsTheirInput) {
  struct TCase {
    const char* Name;
    TKoAudioCodec Codec;
    Integer Rate;
    double Tolerance;  // s: an MP2 file holds whole 1152-sample frames and the encoder's delay
  };
  // At 22050 Hz an MP2 frame lasts about 52 ms, so 0.12 s leaves room for a little over two
  // frames. That row also changes the rate from 8000 Hz, which must not stretch or shorten the
  // sound.
  const TCase cases[] = {{"rec.wav", koacWAV, 8000, 0.002}, {"rec.mp2", koacMP2, 22050, 0.12}};
  for (const TCase& c : cases) {
    test::TTempFile file(c.Name);
    auto* p = new TKoAudioPlayer(nullptr);
    p->SetOutputFileName(file.Path());
    p->SetEncodeAudioCodec(c.Codec);
    p->SetEncodeSampleFormat(kosf16);
    p->SetEncodeSampleRate(c.Rate);
    // The player is never activated in this test: recording takes the sound without an open output
    // device.
    p->SetRecording(true);
    ASSERT_TRUE(p->IsRecording()) << c.Name;
    int64_t phase = 0;
    for (int k = 0; k < 10; ++k) {
      auto s = Tone100(phase);
      // Ten chunks of 100 ms with start times 0 to 900 make the 1.0 s expected below.
      Play(p, s.get(), 100 * k, 8000, kobps16);
    }
    int stops = 0;
    // Set before Stop, which must raise the event exactly once and switch Recording off.
    p->OnStopRecording = [&](TObject*) { ++stops; };
    p->Stop();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(p->Recording());
    p->Free();
    // Measured only once the recording has stopped and the player is freed, so nothing is still
    // writing to the file.
    EXPECT_NEAR(ProbeDuration(file.Path()), 1.0, c.Tolerance) << c.Name;
  }
}

TEST_F(AudioPlayerRecording, ShortChunkIsFlushedWhenRecordingStops) {
  test::TTempFile file("short.wav");
  auto* p = new TKoAudioPlayer(nullptr);
  p->SetOutputFileName(file.Path());
  p->SetEncodeSampleFormat(kosf16);
  p->SetRecording(true);
  ASSERT_TRUE(p->IsRecording());
  int64_t phase = 0;
  auto s = Tone100(phase);
  s->SetSize(1000);  // 500 samples: less than an encoder frame
  Play(p, s.get(), 0, 8000, kobps16);
  // Sound short of a full frame is held back and counted here; without a flush at the stop these
  // 500 samples would be missing from the file.
  EXPECT_EQ(p->PendingRecordBytes(), 1000);
  p->SetRecording(false);
  EXPECT_EQ(p->PendingRecordBytes(), 0);
  p->Free();
  // 500 samples at 8000 Hz last 62.5 ms.
  EXPECT_NEAR(ProbeDuration(file.Path()), 0.0625, 0.001);
}

TEST_F(AudioPlayerRecording, RecordingFallsBackToOffWhenNothingCanStart) {
  auto* p = new TKoAudioPlayer(nullptr);
  p->SetOutputFileName("/nonexistent-folder/kelvora.wav");
  p->SetRecording(true);
  // The property was just set to true but reads false, so a host can tell from Recording() that
  // nothing started.
  EXPECT_FALSE(p->Recording());
  // This time the path is usable and the engine is switched off, so the second refusal has a
  // different cause. The temporary TTempFile is gone after the next statement; only its path is
  // needed.
  p->SetUseFFMpeg(false);
  p->SetOutputFileName(test::TTempFile("off.wav").Path());
  p->SetRecording(true);
  EXPECT_FALSE(p->Recording());
  p->Free();
}

// The default WAV codec (unsigned 8-bit PCM) goes into neither an MPEG-4
// nor an MP3 file: recording falls back to off, the reason is FFmpeg's, no
// file is left, and a file that was there keeps its bytes.
TEST_F(AudioPlayerRecording, AFormatThatTakesNoWAVSaysWhyAndLeavesNoFile) {
  struct TCase {
    const char* Name;
    // Whether a file of that name exists before the recording is tried.
    bool There;
    std::string Reason;
  };
  const std::string head = "ffmpeg: Error occurred when opening output file: ";
  const std::string m4a =
      head + "Could not find tag for codec pcm_u8 in stream #0, codec not currently supported in container";
  const TCase cases[] = {
      {"rec.m4a", false, m4a},
      {"rec.mp3", false, head + "Invalid audio stream. Exactly one MP3 audio stream is required."},
      {"kept.m4a", true, m4a},
  };
  const std::string folder = test::ProcessTempDir("kelvora-player");
  ASSERT_FALSE(folder.empty());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder + "/" + c.Name;
    if (c.There) std::ofstream(path, std::ios::binary) << "keep me";
    auto* p = new TKoAudioPlayer(nullptr);
    p->SetOutputFileName(path);
    // The expected reasons rest on the default codec, so a changed default shows up here first.
    ASSERT_EQ(p->EncodeAudioCodec(), koacWAV);
    p->SetRecording(true);
    EXPECT_FALSE(p->Recording());
    EXPECT_EQ(p->LastError(), c.Reason);
    p->Free();
    // The whole folder is listed, not just the target name, so a leftover under any other name is
    // found too.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename());
    if (c.There) {
      EXPECT_EQ(left, std::vector<std::string>{c.Name});
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
      // The cases share one folder, and each expects to find nothing there but its own file.
      std::filesystem::remove(path);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

// A recording that got no sound leaves no file, and says so.
TEST_F(AudioPlayerRecording, ARecordingThatGetsNoSoundLeavesNoFile) {
  const std::string folder = test::ProcessTempDir("kelvora-player");
  ASSERT_FALSE(folder.empty());
  auto* p = new TKoAudioPlayer(nullptr);
  p->SetOutputFileName(folder + "/silent.wav");
  p->SetRecording(true);
  // Recording did start, so the reason below comes from the missing sound and not from a failed
  // start.
  ASSERT_TRUE(p->IsRecording());
  p->SetRecording(false);
  EXPECT_EQ(p->LastError(), "nothing was recorded: no sound came from its source");
  p->Free();
  // Checked after the player is freed, and on the folder as a whole, so neither the target nor a
  // partial file may remain.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace kelvora
