// The recorder fed by source doubles (this machine has no camera) and a real
// audio source, its encode thread on a clock the test advances tick by tick.
// What was recorded is read back with ffprobe and ffmpeg.
#include "engines/fmxZkoCamRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <vector>

#include "encode_support.h"
#include "engines/fmxZkoFFMpeg.h"
#include "rtl/Guid.h"
#include "rtl/Streams.h"
#include "step_clock.h"
#include "support/pump.h"
#include "wall_clock.h"

namespace kelvora::test {
namespace {

class RecorderThreads : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpegLibs()) GTEST_SKIP() << "FFmpeg is not loadable";
    Recorder = new TKoCamRecorder(nullptr);
    Recorder->SetEncodeClock(&Clock);
    Recorder->OnFirstFrame = [this](TObject*) { ++FirstFrames; };
    Video = new TKoMediaSource(nullptr);
    Audio = new TKoAudioSource(nullptr);
    Recorder->SetVideoSource(Video);
    Recorder->SetAudioSource(Audio);
  }
  void TearDown() override {
    if (Recorder) Recorder->Free();
    if (Video) Video->Free();
    if (Audio) Audio->Free();
  }
  void Start(const std::string& Name) {
    File = TestFolder() + "/recorder_" + Name;
    Recorder->SetOutputFileName(File);
    Clock.Restart();
    Recorder->SetActive(true);
    ASSERT_TRUE(Recorder->IsRecording());
  }
  void Frame(TKoxBitmap& Img, const TGUID& Guid) { Recorder->RecorderGetImage(Video, &Img, Guid, 0); }
  void Sound(const TGUID& Guid, int Rate, int Channels, long& At) {
    const std::vector<int16_t> pcm = Sine(Rate / 25, Channels, Rate, At);
    At += Rate / 25;
    TMemoryStream stream;
    stream.Write(pcm.data(), Integer(pcm.size() * 2));
    stream.Seek(0, soBeginning);
    Recorder->RecorderGetAudio(Audio, &stream, Integer(stream.Size()), Guid, 0, 0, 40, Rate, kobps16,
                               Channels);
  }
  // Ticks 1 .. Last of the running encode thread, each after the test has
  // delivered its inputs. Its tick k has finished once the clock has seen
  // First + k waits begun (First: the count after its tick 0).
  void RunTicks(Int64 Last, const std::function<void()>& Deliver, Int64 First = 1) {
    ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= First; }));
    for (Int64 k = 1; k <= Last; ++k) {
      Deliver();
      Clock.Advance();
      ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= First + k; })) << k;
    }
  }

  StepClock Clock;
  TKoCamRecorder* Recorder = nullptr;
  TKoMediaSource* Video = nullptr;
  TKoAudioSource* Audio = nullptr;
  std::string File;
  std::atomic<int> FirstFrames{0};
  const TGUID GuidA = StringToGUID("{11111111-2222-3333-4444-555555555555}");
  const TGUID GuidB = StringToGUID("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
};

// A 641x481 source with VideoAutoSize: the first frame sets 640x480, and
// the file, opened when the recording started, gets its streams at that
// size (once) and that frame; frames are cropped, not sheared; sound from
// an audio source.
TEST_F(RecorderThreads, OddSourceRecordsAtTheEvenSizeWithItsSound) {
  Recorder->SetVideoWidth(320);
  Recorder->SetVideoHeight(240);
  Start("odd.mkv");
  // A white stripe at columns 100..109: a sheared copy would slant it.
  TKoxBitmap img(641, 481);
  img.FillData(0);
  for (Integer y = 0; y < 481; ++y)
    for (Integer x = 100; x < 110; ++x) img.ScanLine(y)[x] = 0xFFFFFFFF;
  // Tick 0 has run, with nothing to write yet; the first frame opens the
  // streams and is the first recorded.
  ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= 1; }));
  Frame(img, GuidA);
  EXPECT_EQ(Recorder->VideoWidth(), 640);
  EXPECT_EQ(Recorder->VideoHeight(), 480);
  ASSERT_TRUE(Recorder->IsRecording());
  EXPECT_EQ(FirstFrames.load(), 1);
  long at = 0;
  bool first = true;
  RunTicks(100, [&] {
    // One frame a tick: the first came above.
    if (!first) Frame(img, GuidA);
    first = false;
    Integer size = 0, rate = 44100, channels = 1;
    TKoBitsPerSample bits = kobps16;
    const std::vector<int16_t> pcm = Sine(1764, 1, 44100, at);
    at += 1764;
    TMemoryStream stream;
    stream.Write(pcm.data(), Integer(pcm.size() * 2));
    size = Integer(stream.Size());
    Audio->OutputSound(&stream, size, GuidA, rate, bits, channels);
  });
  Recorder->SetActive(false);
  EXPECT_FALSE(Recorder->IsRecording());
  EXPECT_EQ(FirstFrames.load(), 1);
  EXPECT_EQ(Probe(File, "v:0", "stream=codec_name,width,height"), "h264\n640\n480");
  EXPECT_EQ(Probe(File, "a:0", "stream=codec_type"), "audio");
  // The first frame came at tick 0's time and the stop right after tick 100:
  // slots 0 to 100.
  EXPECT_EQ(VideoFrameCount(File), 101);
  // The last frame: the stripe stands straight from top to bottom.
  const std::string gray =
      CommandOutput("ffmpeg -nostdin -v error -sseof -0.2 -i '" + File +
                    "' -frames:v 1 -f rawvideo -pix_fmt gray pipe:1 | od -An -tu1 -v -w640");
  std::vector<std::string> rows;
  std::istringstream lines(gray);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 480u);
  for (const size_t y : {size_t(2), size_t(240), size_t(477)}) {
    std::istringstream row(rows[y]);
    std::vector<int> px(640);
    for (int& p : px) row >> p;
    EXPECT_GT(px[104], 180) << "row " << y;
    EXPECT_LT(px[300], 60) << "row " << y;
  }
}

// With an empty GUID the recording follows the first source it hears: a
// second source of another format neither restarts nor enters the file.
TEST_F(RecorderThreads, EmptyGuidFollowsTheFirstSourceHeard) {
  Recorder->SetVideoWidth(320);
  Recorder->SetVideoHeight(240);
  Start("follow.mkv");
  TKoxBitmap a(320, 240), b(640, 480);
  a.FillData(40);
  b.FillData(200);
  long atA = 0, atB = 0;
  RunTicks(24, [&] {
    Frame(a, GuidA);
    Sound(GuidA, 44100, 1, atA);
    Frame(b, GuidB);
    Sound(GuidB, 22050, 2, atB);
  });
  Recorder->SetActive(false);
  EXPECT_EQ(FirstFrames.load(), 1);
  EXPECT_EQ(Recorder->VideoWidth(), 320);
  // The file starts with A's first frame, given at tick 0's time, and ends
  // with the slot of tick 24, after which it stopped.
  EXPECT_EQ(VideoFrameCount(File), 25);
  EXPECT_EQ(Probe(File, "a:0", "stream=channels"), "1");
  // 24 ticks' worth of A's sound (the first buffer came after tick 0).
  EXPECT_NEAR(DecodedAudioSamples(File, 1), 24 * 1764, 1024);
}

// A set GUID takes only that source; OnFirstFrame fires again after a restart.
TEST_F(RecorderThreads, SetGuidFiltersAndRestartsFireFirstFrameAgain) {
  Recorder->SetUseAudio(false);
  Recorder->SetVideoWidth(320);
  Recorder->SetVideoHeight(240);
  Recorder->SetSourceVideoGUID(GUIDToString(GuidB));
  Start("guid.mkv");
  TKoxBitmap a(320, 240);
  Frame(a, GuidA);
  EXPECT_EQ(FirstFrames.load(), 0);
  Frame(a, GuidB);
  EXPECT_EQ(FirstFrames.load(), 1);
  Clock.Restart();
  Recorder->UpdateEncode();
  EXPECT_TRUE(Recorder->IsRecording());
  Frame(a, GuidB);
  EXPECT_EQ(FirstFrames.load(), 2);
  // A changed setting stops the recording; encoding parameters do not.
  TKoVideoEncodingParameters params(nullptr);
  params.SetGroupOfPicturesSize(50);
  Recorder->SetVideoEncodingParameters(&params);
  EXPECT_TRUE(Recorder->Active());
  EXPECT_EQ(Recorder->VideoEncodingParameters()->GroupOfPicturesSize(), 50);
  Recorder->SetVideoBitrate(400000);
  EXPECT_FALSE(Recorder->Active());
  EXPECT_FALSE(Recorder->IsRecording());
}

// A picture handed in once at the start, then ten seconds of ticks with
// the stop right after the last: one frame per tick, the last tick's too,
// the first at 0.
TEST_F(RecorderThreads, AStillPictureRecordedTenSecondsIsTenSecondsOfFrames) {
  Recorder->SetUseAudio(false);
  for (const Integer rate : {30, 25}) {
    SCOPED_TRACE(rate);
    Recorder->SetVideoFramePerSec(rate);
    Start("still" + std::to_string(rate) + ".mp4");
    ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= 1; }));  // tick 0 has run
    TKoxBitmap img(320, 240);
    img.FillData(90);
    Frame(img, GuidA);
    RunTicks(10 * rate - 1, [] {});
    Recorder->SetActive(false);
    EXPECT_EQ(DecodedVideoFrames(File), 10 * rate);
    EXPECT_EQ(Probe(File, "v:0", "frame=pts_time", "-read_intervals %+#1"), "0.000000");
  }
}

TEST_F(RecorderThreads, PauseNeedsARecordingAndDropsInput) {
  EXPECT_FALSE(Recorder->Paused());
  try {
    Recorder->SetPaused(true);
    ADD_FAILURE() << "no error";
  } catch (const EKoMediaError& e) {
    EXPECT_STREQ(e.what(), "Cannot pause: recording is not started");
  }
  Recorder->SetUseAudio(false);
  Recorder->SetVideoWidth(320);
  Recorder->SetVideoHeight(240);
  Start("paused.mkv");
  Recorder->SetPaused(true);
  EXPECT_TRUE(Recorder->Paused());
  TKoxBitmap a(320, 240);
  Frame(a, GuidA);
  {
    TKoxSafeLock lock(Recorder->EncodeCriticalSection());
    EXPECT_FALSE(Recorder->EncodeThread()->FirstFrameReceived());
  }
  Recorder->SetPaused(false);
  Recorder->SetActive(false);
  EXPECT_FALSE(Recorder->Paused());
}

TEST_F(RecorderThreads, AFileThatCannotBeOpenedLeavesActiveFalse) {
  Recorder->SetOutputFileName("/nonexistent-folder/r.mkv");
  Recorder->SetActive(true);
  EXPECT_FALSE(Recorder->Active());
  EXPECT_FALSE(Recorder->IsRecording());
}

// A 720p camera at the recording's 25 frames/s, as one comes over a
// network: frames up to 12 ms early or late, every twentieth 28 ms late with
// the next on time. All 250 frames of its 10 s are in the file, each in its
// own frame period (none lost, none shown twice), at exactly 25/1; the
// encoder is opened once, at the first frame's size; a stop soon after the
// last frame adds nothing.
TEST_F(RecorderThreads, EveryFrameOfASourceAtTheRecordingRateIsWrittenInItsPeriod) {
  WallClock wall;
  Recorder->SetEncodeClock(&wall);
  Recorder->SetUseAudio(false);
  File = TestFolder() + "/recorder_jitter.mp4";
  Recorder->SetOutputFileName(File);
  Recorder->SetActive(true);
  ASSERT_TRUE(Recorder->IsRecording());
  TKoFFMpegEncode* encode = nullptr;
  {
    TKoxSafeLock lock(Recorder->EncodeCriticalSection());
    encode = Recorder->EncodeThread();
  }
  ASSERT_NE(encode, nullptr);
  EXPECT_EQ(encode->FFMpeg()->GetOutputVideoWidth(), 0) << "no encoder before the first frame";
  auto gray = [](int K) { return 20 + 10 * (K % 20); };
  TKoxBitmap img(1280, 720);
  const Int64 start = wall.NowUs() + 5000;
  for (int k = 0; k < 250; ++k) {
    const Int64 jitter = k == 0 || k % 20 == 11 ? 0 : k % 20 == 10 ? 28000 : ((k * 7) % 5 - 2) * 6000;
    ASSERT_TRUE(wall.MoveTo(start + k * 40000 + jitter)) << k;
    img.FillData(Byte(gray(k)));
    Frame(img, GuidA);
    if (k == 0) {
      TKoxSafeLock lock(Recorder->EncodeCriticalSection());
      EXPECT_EQ(Recorder->EncodeThread(), encode) << "the recording did not start over";
      EXPECT_EQ(encode->FFMpeg()->GetOutputVideoWidth(), 1280);
      EXPECT_EQ(encode->FFMpeg()->GetOutputVideoHeight(), 720);
    }
  }
  ASSERT_TRUE(wall.MoveTo(start + 249 * 40000 + 30000));
  Recorder->SetActive(false);
  EXPECT_EQ(FirstFrames.load(), 1);

  EXPECT_EQ(Probe(File, "v:0", "stream=width,height"), "1280\n720");
  EXPECT_EQ(DecodedVideoFrames(File), 250);
  EXPECT_EQ(Probe(File, "v:0", "stream=r_frame_rate,avg_frame_rate"), "25/1\n25/1");
  EXPECT_EQ(Probe(File, "v:0", "stream=duration"), "10.000000");
  const std::vector<double> grays = FrameGrays(File);
  ASSERT_EQ(grays.size(), 250u);
  // Gray g is written as luma g and read back expanded from video range.
  for (int k = 0; k < 250; ++k)
    EXPECT_NEAR(grays[size_t(k)], (gray(k) - 16) * 255.0 / 219, 3) << "frame " << k;
}

struct TCannotRecord {
  const char* Name;
  std::string File;
  bool AutoSize;
  std::string Reason;
};

// A recording that cannot start says why, once, through OnError and
// LastError (and leaves Active False), whether its size is fixed or comes
// with its first frame.
TEST_F(RecorderThreads, ARecordingThatCannotStartSaysWhy) {
  const std::string folder = TestFolder();
  const TCannotRecord cases[] = {
      {"missing folder", "/nonexistent-folder/r.mkv", true,
       "ffmpeg: Could not open \"/nonexistent-folder/r.mkv\": No such file or directory"},
      {"missing folder, fixed size", "/nonexistent-folder/r.mkv", false,
       "ffmpeg: Could not open \"/nonexistent-folder/r.mkv\": No such file or directory"},
      {"a folder", folder + "/", true, "ffmpeg: Could not open \"" + folder + "/\": Is a directory"},
  };
  std::mutex lock;
  std::vector<std::pair<Integer, std::string>> reports;
  Recorder->OnError = [&](TObject* Sender, Integer Code, const std::string& Text) {
    EXPECT_EQ(Sender, Recorder);
    std::lock_guard<std::mutex> l(lock);
    reports.emplace_back(Code, Text);
  };
  for (const TCannotRecord& c : cases) {
    SCOPED_TRACE(c.Name);
    reports.clear();
    Recorder->SetVideoAutoSize(c.AutoSize);
    Recorder->SetOutputFileName(c.File);
    Recorder->SetActive(true);
    EXPECT_FALSE(Recorder->Active());
    EXPECT_FALSE(Recorder->IsRecording());
    std::lock_guard<std::mutex> l(lock);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 16);
    EXPECT_EQ(reports[0].second, c.Reason);
    EXPECT_EQ(Recorder->LastError(), c.Reason);
  }
}

// Streams that cannot be made at the first frame's size (MPEG-1 stops at
// 4095 pixels) stop the recording, with the reason, on the source's thread.
TEST_F(RecorderThreads, AFirstFrameTheEncoderRefusesStopsTheRecordingWithItsReason) {
  std::atomic<int> reports{0};
  Integer code = -1;
  Recorder->OnError = [&](TObject*, Integer Code, const std::string&) {
    code = Code;
    ++reports;
  };
  Recorder->SetUseAudio(false);
  Recorder->SetVideoCodecName("mpeg1video");
  Start("toowide.mpg");
  TKoxBitmap wide(4096, 16);
  Frame(wide, GuidA);
  EXPECT_FALSE(Recorder->Active());
  EXPECT_FALSE(Recorder->IsRecording());
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(code, 18);
  EXPECT_EQ(Recorder->LastError(), "ffmpeg: Could not open the video encoder");
  EXPECT_EQ(FirstFrames.load(), 0);
}

// Without FFmpeg nothing can be recorded, and the reason names what is
// missing.
TEST(Recorder, WithoutFFmpegARecordingSaysSo) {
  ExpectInChild([] {
    std::string failure;
    LoadFFMpegLibraries("/nonexistent-kelvora/");
    TKoCamRecorder recorder(nullptr);
    std::vector<std::pair<Integer, std::string>> reports;
    recorder.OnError = [&](TObject*, Integer Code, const std::string& Text) {
      reports.emplace_back(Code, Text);
    };
    recorder.SetOutputFileName("/tmp/never.mkv");
    recorder.SetActive(true);
    Check(failure, "active", false, recorder.Active());
    Check(failure, "reports", size_t(1), reports.size());
    if (!reports.empty()) {
      Check(failure, "code", 0, reports[0].first);
      Check(failure, "reason", std::string("FFmpeg is not available: Library not found avformat-"),
            reports[0].second);
    }
    return failure;
  });
}

TEST(Recorder, SizesAreMadeEvenAndNotNegative) {
  TKoCamRecorder r(nullptr);
  EXPECT_EQ(r.VideoWidth(), 720);
  EXPECT_EQ(r.VideoHeight(), 576);
  EXPECT_EQ(r.VideoFramePerSec(), 25);
  for (const auto& [in, out] :
       std::vector<std::pair<Integer, Integer>>{{641, 640}, {-3, 0}, {2, 2}, {1, 0}}) {
    r.SetVideoWidth(in);
    r.SetVideoHeight(in);
    EXPECT_EQ(r.VideoWidth(), out) << in;
    EXPECT_EQ(r.VideoHeight(), out) << in;
  }
  r.SetVideoFramePerSec(0);
  EXPECT_EQ(r.VideoFramePerSec(), 1);
}

// Freeing the video source stops following it.
TEST_F(RecorderThreads, FreeingASourceClearsIt) {
  Video->Free();
  Video = nullptr;
  EXPECT_EQ(Recorder->VideoSource(), nullptr);
  EXPECT_EQ(Recorder->AudioSource(), Audio);
}

}  // namespace
}  // namespace kelvora::test
