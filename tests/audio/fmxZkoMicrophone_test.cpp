// The microphone: the WAV source on an injected timer, capture through the
// fake device (silence gate, mute, levels), binding outputs while chunks flow,
// and capture from a real, real-time sound card (a PulseAudio null sink's
// monitor).
#include "audio/fmxZkoMicrophone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "audio/debug_capture.h"
#include "audio/fmxZkoAudioFuncs.h"
#include "audio/mic_support.h"
#include "audio/pulse_peer.h"
#include "audio/sound_fake.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using test::TChunkLog;
using test::TTempFile;

// The WAV source with its timer taken over by the test: ticks are the test's
// calls, intervals are recorded.
class TTimedMic : public TCustomKoMicrophone {
public:
  TTimedMic() : TCustomKoMicrophone(nullptr) {}
  std::vector<uint32_t> Intervals;
  bool TimerOn = false;

protected:
  void StartTimer(uint32_t Interval) override {
    Intervals.push_back(Interval);
    TimerOn = true;
  }
  void StopTimer() override { TimerOn = false; }
};

struct TWavRun {
  std::vector<Integer> Frames;  // of each chunk
  std::vector<TChunkLog::TChunk> Chunks;
  Integer Closed = -1;  // CurSample when the file closed
};

// Plays the file through to its end, one tick at a time.
// Expect: the chunks it should give (the data thread is stopped after them).
TWavRun RunWav(const std::string& Path, size_t Expect, const std::function<void(TTimedMic*)>& Setup = nullptr,
               const std::function<void(TTimedMic*, int)>& BeforeTick = nullptr) {
  TWavRun run;
  TChunkLog log;
  auto* mic = new TTimedMic();
  mic->SetSourceType(kosstWav);
  mic->SetWavFileName(Path);
  mic->SetNoiseReduction(false);
  mic->SetOnGetAudio(log.Handler());
  mic->OnCloseWavFile = [&](TObject*, Integer Cur, Integer) { run.Closed = Cur; };
  if (Setup) Setup(mic);
  mic->SetActive(true);
  EXPECT_TRUE(mic->Active());
  for (int i = 0; mic->WavOpen() && i < 1000; ++i) {
    if (BeforeTick) BeforeTick(mic, i);
    mic->WavTimerTick();
  }
  EXPECT_FALSE(mic->WavOpen());
  EXPECT_TRUE(SpinUntil([&] { return log.Count() >= Expect; }));
  mic->Free();  // stops the data thread after it handed out what it holds
  run.Chunks = log.Copy();
  for (const auto& c : run.Chunks)
    run.Frames.push_back(Integer(c.Bytes.size()) / (c.Channels * (c.Bits == kobps16 ? 2 : 1)));
  return run;
}

int Loud8(int16_t, Integer I) { return I % 2 ? 28 : 228; }

TEST(MicrophoneWav, ChunksOfASecondOnePerTick) {
  struct TCase {
    bool Options;
    std::vector<Integer> Frames;
    std::vector<uint32_t> Intervals;  // the first ones: at once, then per chunk
  };
  const TCase cases[] = {
      {false, {8000, 8000, 8000, 4000}, {0, 1000, 1000, 1000}},
      // The processing chain takes powers of two: 8192 frames every 1024 ms,
      // the last one cut at the file's end.
      {true, {8192, 8192, 8192, 3424}, {0, 1024, 1024, 1024}},
  };
  TTempFile file("mic35.wav");
  test::WriteWav(file.Path(), 28000, 8000, 8, 1, Loud8);
  for (const TCase& c : cases) {
    std::vector<uint32_t> intervals;
    TWavRun run = RunWav(
        file.Path(), c.Frames.size(), [&](TTimedMic* M) { M->SetWavUseOptions(c.Options); },
        [&](TTimedMic* M, int) { intervals = M->Intervals; });
    EXPECT_EQ(run.Frames, c.Frames) << "options " << c.Options;
    ASSERT_GE(intervals.size(), c.Intervals.size());
    intervals.resize(c.Intervals.size());
    EXPECT_EQ(intervals, c.Intervals) << "options " << c.Options;
    EXPECT_EQ(run.Closed, 28000);
    for (const auto& ch : run.Chunks) EXPECT_EQ(ch.Rate, 8000);
  }
}

TEST(MicrophoneWav, StereoBecomesTheMonoMean) {
  TTempFile file("stereo.wav");
  test::WriteWav(file.Path(), 1000, 8000, 16, 2, [](int16_t Ch, Integer I) { return Ch == 0 ? I : -3 * I; });
  TWavRun run = RunWav(file.Path(), 1, [](TTimedMic* M) { M->SetWavUseMonoChanneles(true); });
  ASSERT_EQ(run.Chunks.size(), 1u);
  ASSERT_EQ(run.Chunks[0].Channels, 1);
  ASSERT_EQ(run.Chunks[0].Bytes.size(), 2000u);
  const auto* s = reinterpret_cast<const int16_t*>(run.Chunks[0].Bytes.data());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(s[i], -i) << i;
}

// The file loses its tail while it plays: the source ends at the last whole
// frame it could read, never handing out stale buffer bytes.
TEST(MicrophoneWav, TruncatedFileEndsAtItsLastWholeFrame) {
  TTempFile file("cut.wav");
  test::WriteWav(file.Path(), 24000, 8000, 16, 2, [](int16_t, Integer I) { return 1 + I % 1000; });
  TWavRun run = RunWav(
      file.Path(), 2, [](TTimedMic* M) { M->SetAudioBufferSize(8000 * 4); },
      [&](TTimedMic*, int Tick) {
        // After the first second was read: 1000.5 frames are left behind it.
        if (Tick == 1) std::filesystem::resize_file(file.Path(), 44 + 4 * 9000 + 2);
      });
  EXPECT_EQ(run.Frames, (std::vector<Integer>{8000, 1000}));
  EXPECT_EQ(run.Closed, 9000);
  ASSERT_EQ(run.Chunks.size(), 2u);
  for (size_t i = 0; i < run.Chunks[1].Bytes.size(); i += 2)
    ASSERT_NE(run.Chunks[1].Bytes[i] | run.Chunks[1].Bytes[i + 1], 0) << "a zero sample at byte " << i;
}

TEST(MicrophoneWav, MissingOrBrokenFileLeavesItInactive) {
  TTempFile bad("bad.wav");
  {
    TFileStream f(bad.Path(), fmCreate);
    f.WriteBuffer("RIFX", 4);
  }
  for (const std::string& path : {std::string("/nonexistent/kelvora.wav"), bad.Path()}) {
    auto* mic = new TTimedMic();
    mic->SetSourceType(kosstWav);
    mic->SetWavFileName(path);
    mic->SetActive(true);
    EXPECT_FALSE(mic->Active()) << path;
    EXPECT_FALSE(mic->WavOpen());
    mic->Free();
  }
}

// Each way an activation fails leaves the microphone inactive with its reason
// to read, and says it as the microphone's debug notice.
class MicrophoneFailures : public test::FakeSoundTest {};

TEST_F(MicrophoneFailures, EachCauseGivesItsReason) {
  TTempFile text("not-a-wave.wav");
  {
    TFileStream f(text.Path(), fmCreate);
    f.WriteBuffer("hello, this is no sound", 23);
  }
  struct TCase {
    const char* Name;
    std::function<void(TKoMicrophone*)> Setup;
    std::vector<std::string> Reason;  // pieces of the reason, in order
  };
  const TCase cases[] = {
      {"no such device",
       [](TKoMicrophone* M) {
         M->SetAudioInputDeviceIndex(0);
         Fake()->SetDevices(wdIn, {});  // unplugged since the list was read
       },
       {"no sound input device 0", "lists 0"}},
      {"device that cannot open",
       [](TKoMicrophone* M) {
         Fake()->SetDevices(wdIn, {{"missing", "Broken microphone"}});
         M->SetAudioInputDeviceIndex(0);
       },
       {"cannot open sound device \"missing\""}},
      {"missing WAV file",
       [](TKoMicrophone* M) {
         M->SetSourceType(kosstWav);
         M->SetWavFileName("/nonexistent/kelvora.wav");
       },
       {"/nonexistent/kelvora.wav", "No such file or directory"}},
      {"file that is not WAV",
       [&](TKoMicrophone* M) {
         M->SetSourceType(kosstWav);
         M->SetWavFileName(text.Path());
       },
       {text.Path(), "is not a WAV file", "Wrong idRIFF"}},
      {"no WAV file named",
       [](TKoMicrophone* M) { M->SetSourceType(kosstWav); },
       {"no WAV file", "WavFileName"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Fake()->SetDevices(wdIn, {{"fakein", "Fake microphone"}});
    auto* mic = new TKoMicrophone(nullptr);
    c.Setup(mic);
    test::TStderrCapture err(true);
    mic->SetActive(true);
    const std::string notices = err.Take();
    EXPECT_FALSE(mic->Active());
    const std::string reason = mic->LastError();
    size_t at = 0;
    for (const std::string& piece : c.Reason) {
      at = reason.find(piece, at);
      ASSERT_NE(at, std::string::npos) << "\"" << piece << "\" not in: " << reason;
    }
    EXPECT_NE(notices.find("kelvora debug: TKoMicrophone: "), std::string::npos) << notices;
    EXPECT_NE(notices.find(reason), std::string::npos) << notices;
    mic->Free();
  }
}

TEST_F(MicrophoneFailures, AnActivationThatWorksClearsTheReason) {
  auto* mic = new TKoMicrophone(nullptr);
  mic->SetSourceType(kosstWav);
  mic->SetWavFileName("/nonexistent/kelvora.wav");
  {
    test::TStderrCapture quiet(false);
    mic->SetActive(true);
    // Quiet unless debug notices are asked for.
    EXPECT_EQ(quiet.Take(), "");
  }
  EXPECT_FALSE(mic->LastError().empty());
  mic->SetSourceType(kosstMicrophone);
  mic->SetActive(true);
  EXPECT_TRUE(mic->Active());
  EXPECT_EQ(mic->LastError(), "");
  mic->Free();
}

// ---- capture through the fake device ----

class MicrophoneCapture : public test::FakeSoundTest {
protected:
  void SetUp() override {
    FakeSoundTest::SetUp();
    Mic = new TKoMicrophone(nullptr);
    Mic->SetNoiseReduction(false);
    Mic->SetOnGetAudio(Log.Handler());
    Mic->RegisterAudioViewer(&Viewer);
  }
  void TearDown() override {
    if (Mic) {
      Mic->UnRegisterAudioViewer(&Viewer);
      Mic->Free();
    }
    FakeSoundTest::TearDown();
  }
  TKoMicrophone* Mic = nullptr;
  TChunkLog Log;
  test::TLevelViewer Viewer;
};

// 8000 Hz 8-bit mono in 1000 ms: buffers of 4096 frames.
TEST_F(MicrophoneCapture, ThirdSilentChunkIsWithheld) {
  EXPECT_EQ(TCustomKoMicrophonePlatform::CaptureBufferBytes(8000, kobps8, 1000), 4096);
  EXPECT_EQ(TCustomKoMicrophonePlatform::CaptureBufferBytes(44100, kobps16, 1000), 65536);
  const std::string pattern = "LSSSSLS";
  Fake()->SetCaptureSource([&](int64_t Frame, uint8_t* Out, size_t) {
    const size_t chunk = size_t(Frame / 4096);
    *Out = chunk < pattern.size() && pattern[chunk] == 'L' ? (Frame % 2 ? 28 : 228) : 128;
  });
  Mic->SetActive(true);
  ASSERT_TRUE(Mic->Active());
  Fake()->Advance(3600);
  ASSERT_TRUE(SpinUntil([&] { return Log.Count() >= 5; }));
  Mic->SetActive(false);
  std::string got;
  for (const auto& c : Log.Copy()) got += c.Bytes[0] == 128 ? 'S' : 'L';
  EXPECT_EQ(got, "LSSLS");
  // Levels go out for every chunk, withheld ones too.
  const auto levels = Viewer.Levels();
  ASSERT_GE(levels.size(), 7u);
  EXPECT_EQ(std::vector<Word>(levels.begin(), levels.begin() + 7),
            (std::vector<Word>{228, 128, 128, 128, 128, 228, 128}));
}

TEST_F(MicrophoneCapture, MuteDropsChunksBeforeAnyLevel) {
  Mic->SetMute(true);
  Mic->SetActive(true);
  Fake()->Advance(1100);
  Mic->SetMute(false);
  Mic->SetSoundMinLevel(0);
  Mic->SetSoundIgnoreInterval(0);
  Fake()->Advance(600);
  ASSERT_TRUE(SpinUntil([&] { return Log.Count() >= 1; }));
  Mic->SetActive(false);
  // Two buffers passed muted; the third, silent, passes the gate set to 0.
  EXPECT_EQ(Log.Count(), 1u);
  EXPECT_EQ(Viewer.Levels(), (std::vector<Word>{128}));
}

// A chunk queued before the format changed keeps its own format.
TEST_F(MicrophoneCapture, QueuedChunksKeepTheirFormat) {
  Mic->SetSoundMinLevel(0);
  Mic->SetSoundIgnoreInterval(0);
  Mic->SetActive(true);
  Fake()->Advance(520);  // one 8-bit buffer queued
  Mic->SetBitsPerSample(kobps16);
  Fake()->Advance(520);  // one 16-bit buffer of 8192 bytes
  ASSERT_TRUE(SpinUntil([&] { return Log.Count() >= 2; }));
  Mic->SetActive(false);
  const auto chunks = Log.Copy();
  EXPECT_EQ(chunks[0].Bits, kobps8);
  EXPECT_EQ(chunks[0].Bytes.size(), 4096u);
  EXPECT_EQ(chunks[1].Bits, kobps16);
}

// Outputs bound, unbound and freed on the main thread while the capture
// thread delivers into them: neither side touches a dead object.
class TCountingOutput : public TCustomKoAudioOutput {
public:
  explicit TCountingOutput(std::atomic<int>* Count) : TCustomKoAudioOutput(nullptr), FCount(Count) {}
  void PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID, Word AAudioIndex,
                 Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                 TKoBitsPerSample& ABitsPerSample, Integer& AChannels, bool AAllowUpdateTime,
                 bool AAllowDrop) override {
    TCustomKoAudioOutput::PlayAudio(AStream, ADataSize, AGUID, AAudioIndex, AStartTime, ADuration,
                                    ASamplesPerSec, ABitsPerSample, AChannels, AAllowUpdateTime, AAllowDrop);
    Payload.assign(size_t(ADataSize), 1);  // touches this object's memory
    ++*FCount;
  }
  std::vector<uint8_t> Payload;

private:
  std::atomic<int>* FCount;
};

class MicrophoneThreads : public MicrophoneCapture {};

TEST_F(MicrophoneThreads, OutputUnboundAndFreedWhileDelivering) {
  Mic->SetSoundMinLevel(0);
  Mic->SetSoundIgnoreInterval(0);
  Mic->SetBufferDuration(50);  // 256-byte buffers: 32 ms each
  Mic->SetActive(true);
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    while (!stop) Fake()->Advance(32);
  });
  std::atomic<int> delivered{0};
  for (int round = 0; round < 20; ++round) {
    auto* out = new TCountingOutput(&delivered);
    Mic->SetAudioOutput(out);
    const int before = delivered.load();
    ASSERT_TRUE(SpinUntil([&] { return delivered.load() > before; }));
    if (round % 2) Mic->SetAudioOutput(nullptr);
    out->Free();  // bound or not: the microphone lets it go first
    EXPECT_EQ(Mic->AudioOutput(), nullptr);
  }
  stop = true;
  capture.join();
}

// ---- a real sound card ----

// Not a "Threads" suite: libpulse's own threads are not instrumented.
TEST(MicrophonePulse, MeasuresTheToneOfTheSink) {
  test::PulsePeer peer;
  KELVORA_START_PULSE(peer);
  peer.Pactl("set-default-source kelvora_null.monitor");
  auto* mic = new TKoMicrophone(nullptr);
  Integer index = -1;
  for (Integer i = 0; i < mic->AudioInputDeviceCount(); ++i)
    if (mic->AudioDeviceCollection()->GetAudioDeviceName(i) == "pulse") index = i;
  ASSERT_GE(index, 0) << "ALSA lists no \"pulse\" capture device";
  mic->SetAudioInputDeviceIndex(index);
  mic->SetSamplesPerSec(kosps8000);
  mic->SetBitsPerSample(kobps16);
  mic->SetNoiseReduction(false);
  mic->SetSoundMinLevel(0);
  mic->SetSoundIgnoreInterval(0);
  std::mutex m;
  std::vector<int16_t> loud;  // guarded by m: samples of chunks with the tone
  mic->SetOnGetAudio([&](TObject*, TMemoryStream* S, Integer& Size, Word, Int64&, Cardinal&, Integer&,
                         TKoBitsPerSample&, Integer&) {
    const auto* p = static_cast<const int16_t*>(S->Memory());
    const Integer n = Size / 2;
    if (GetSoundLevel_S16(p, n) < 32) return;
    std::lock_guard<std::mutex> l(m);
    loud.insert(loud.end(), p, p + n);
  });
  mic->SetActive(true);
  ASSERT_TRUE(mic->Active());
  const std::string server = "unix:" + std::string(std::getenv("PULSE_SERVER")).substr(5);
  const std::string play =
      "sox -n -r 44100 -c 1 -b 16 -e signed -t raw - synth 2.5 sine 440 vol 0.5 2>/dev/null | "
      "timeout 4 pacat -s " +
      server + " --raw --rate=44100 --channels=1 --format=s16le";
  std::thread player([&] { (void)std::system(play.c_str()); });
  const bool got = SpinUntil(
      [&] {
        std::lock_guard<std::mutex> l(m);
        return loud.size() >= 12000;
      },
      std::chrono::seconds(30));
  mic->SetActive(false);
  player.join();
  mic->Free();
  ASSERT_TRUE(got) << "no tone reached the microphone";
  // Rising zero crossings over one second of the middle of the tone.
  std::lock_guard<std::mutex> l(m);
  int rising = 0;
  for (size_t i = 2001; i < 10001; ++i) rising += loud[i - 1] < 0 && loud[i] >= 0;
  EXPECT_NEAR(rising, 440, 5);
}

}  // namespace
}  // namespace kelvora
