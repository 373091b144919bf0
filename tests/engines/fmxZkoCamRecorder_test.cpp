// The recorder fed by source doubles (this machine has no camera) and a real
// audio source, its encode thread on a clock the test advances tick by tick.
// What was recorded is read back with ffprobe and ffmpeg.
#include "engines/fmxZkoCamRecorder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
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
  // Keeps every OnError the recorder raises, on whichever thread.
  void CollectErrors() {
    Recorder->OnError = [this](TObject* Sender, Integer Code, const std::string& Text) {
      EXPECT_EQ(Sender, Recorder);
      std::lock_guard<std::mutex> l(ErrorLock);
      Errors.emplace_back(Code, Text);
    };
  }
  void ClearErrors() {
    std::lock_guard<std::mutex> l(ErrorLock);
    Errors.clear();
  }
  // OnError came once, with Code and Reason, and LastError says Reason.
  void ExpectOneError(Integer Code, const std::string& Reason) {
    EXPECT_EQ(Recorder->LastError(), Reason);
    std::lock_guard<std::mutex> l(ErrorLock);
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].first, Code);
    EXPECT_EQ(Errors[0].second, Reason);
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

  // A gray 320x240 frame for tick 0 and for each of the Ticks after it.
  void RecordGrayFrames(Int64 Ticks) {
    ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= 1; }));  // tick 0 has run
    TKoxBitmap img(320, 240);
    img.FillData(90);
    Frame(img, GuidA);
    RunTicks(Ticks, [&] { Frame(img, GuidA); });
  }

  StepClock Clock;
  std::mutex ErrorLock;
  std::vector<std::pair<Integer, std::string>> Errors;  // guarded by ErrorLock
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
  CollectErrors();
  for (const TCannotRecord& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearErrors();
    Recorder->SetVideoAutoSize(c.AutoSize);
    Recorder->SetOutputFileName(c.File);
    Recorder->SetActive(true);
    EXPECT_FALSE(Recorder->Active());
    EXPECT_FALSE(Recorder->IsRecording());
    ExpectOneError(16, c.Reason);
  }
}

struct TEncoderRefusal {
  const char* Name;
  const char* File;
  const char* CodecName;
  Integer Width, Height, FramePerSec;
  std::string Reason;
};

// Streams that cannot be made at the first frame stop the recording, with
// the encoder's own reason, on the source's thread, and leave no file: MPEG-1
// stops at 4095 pixels and takes only its own frame rates, and a name whose
// extension FFmpeg does not know is written as MPEG-1 in an MPEG program
// stream.
TEST_F(RecorderThreads, AFirstFrameTheEncoderRefusesStopsTheRecordingWithItsReason) {
  const TEncoderRefusal cases[] = {
      {"too wide", "toowide.mpg", "mpeg1video", 4096, 16, 25,
       "ffmpeg: Could not open the video encoder: MPEG-1 video does not support resolutions above 4095x4095"},
      {"unknown extension, 10 frames/s", "out.zzz", "", 320, 240, 10,
       "ffmpeg: Could not open the video encoder: MPEG-1/2 does not support 10/1 fps"},
  };
  CollectErrors();
  Recorder->SetUseAudio(false);
  for (const TEncoderRefusal& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearErrors();
    FirstFrames = 0;
    Recorder->SetVideoCodecName(c.CodecName);
    Recorder->SetVideoFramePerSec(c.FramePerSec);
    Start(c.File);
    EXPECT_FALSE(std::filesystem::exists(File)) << "nothing takes the file's name before a frame is in";
    TKoxBitmap img(c.Width, c.Height);
    Frame(img, GuidA);
    EXPECT_FALSE(Recorder->Active());
    EXPECT_FALSE(Recorder->IsRecording());
    ExpectOneError(18, c.Reason);
    EXPECT_EQ(FirstFrames.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(File)) << "nothing was recorded into it";
  }
}

// A name whose extension FFmpeg does not know records all the same, as
// MPEG-1 video in an MPEG program stream.
TEST_F(RecorderThreads, AnUnknownExtensionRecordsAnMpegProgramStream) {
  Recorder->SetUseAudio(false);
  Start("out.xyz");
  RecordGrayFrames(24);
  Recorder->SetActive(false);
  EXPECT_EQ(Recorder->LastError(), "");
  EXPECT_EQ(Probe(File, "", "format=format_name"), "mpeg");
  EXPECT_EQ(Probe(File, "v:0", "stream=codec_name,width,height"), "mpeg1video\n320\n240");
  EXPECT_EQ(DecodedVideoFrames(File), 25);
}

// A microphone added while recording starts the file over; stopped before
// the next frame, the new start never touched the file, which keeps the
// frames recorded before it (finished, it plays), and the stop reports
// nothing: the recording did record.
TEST_F(RecorderThreads, AFileStartedOverThatGetsNothingKeepsWhatWasRecorded) {
  CollectErrors();
  Recorder->SetAudioSource(nullptr);
  Start("startedover.mp4");
  RecordGrayFrames(5);
  // A new encode thread has had no frame yet.
  const auto hadFrame = [&] {
    TKoxSafeLock lock(Recorder->EncodeCriticalSection());
    return Recorder->EncodeThread() && Recorder->EncodeThread()->FirstFrameReceived();
  };
  ASSERT_TRUE(hadFrame());
  Recorder->SetAudioSource(Audio);
  ASSERT_TRUE(Recorder->IsRecording());
  ASSERT_FALSE(hadFrame()) << "the recording did not start over";
  Recorder->SetActive(false);
  EXPECT_EQ(DecodedVideoFrames(File), 6);
  EXPECT_EQ(Recorder->LastError(), "");
  std::lock_guard<std::mutex> l(ErrorLock);
  EXPECT_EQ(Errors.size(), 0u);
}

struct TKeptFile {
  const char* Name;
  bool Link;     // the output name is a link to "target.mp4", which is missing or holds "keep me"
  bool There;    // "keep me" is in the file (through the link, in its target) before the start
  Int64 Frames;  // frames recorded (0: the recording gets nothing)
};

// A recording that gets nothing leaves the file system as it found it: a
// file that was there keeps its bytes, a link to a missing file makes no
// file. One that gets frames replaces the file, through the link too (which
// stays a link), and leaves nothing else behind.
TEST_F(RecorderThreads, ARecordingThatGetsNothingLeavesWhatWasThere) {
  const TKeptFile cases[] = {
      {"a file that was there, nothing recorded", false, true, 0},
      {"a link to a missing file, nothing recorded", true, false, 0},
      {"a file that was there, frames recorded", false, true, 5},
      {"a link to a missing file, frames recorded", true, false, 5},
      {"a link to a file that was there, nothing recorded", true, true, 0},
  };
  Recorder->SetUseAudio(false);
  int n = 0;
  for (const TKeptFile& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string folder = TestFolder() + "/kept" + std::to_string(++n);
    std::filesystem::remove_all(folder);  // a repeated run starts afresh
    std::filesystem::create_directory(folder);
    const std::string target = folder + "/target.mp4", name = c.Link ? folder + "/link.mp4" : target;
    if (c.Link) std::filesystem::create_symlink("target.mp4", name);
    if (c.There) WriteText(target, "keep me");
    std::vector<std::string> after = FolderNames(folder);
    if (c.Frames > 0 && !c.There) {
      after.push_back("target.mp4");
      std::sort(after.begin(), after.end());
    }
    File = name;
    Recorder->SetOutputFileName(File);
    Clock.Restart();
    Recorder->SetActive(true);
    ASSERT_TRUE(Recorder->IsRecording());
    if (c.Frames > 0) RecordGrayFrames(c.Frames);
    Recorder->SetActive(false);
    EXPECT_EQ(FolderNames(folder), after) << "nothing else is left in the folder";
    if (c.Link) {
      EXPECT_TRUE(std::filesystem::is_symlink(name));
      EXPECT_EQ(std::filesystem::read_symlink(name), "target.mp4");
    }
    if (c.Frames > 0) {
      EXPECT_EQ(DecodedVideoFrames(target), c.Frames + 1);
    } else if (c.There) {
      EXPECT_EQ(FileText(target), "keep me");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

// The file is the one named when the recording opened it: the application
// changing its working folder meanwhile makes the stop remove no file of
// that name in the new folder.
TEST_F(RecorderThreads, AWorkingFolderChangedWhileRecordingRemovesNoOtherFile) {
  const std::string first = TestFolder() + "/cwd1", second = TestFolder() + "/cwd2";
  for (const std::string& f : {first, second}) {
    std::filesystem::remove_all(f);  // a repeated run starts afresh
    std::filesystem::create_directory(f);
  }
  WriteText(second + "/relative.mp4", "keep me");
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(first);
  Recorder->SetUseAudio(false);
  Recorder->SetOutputFileName("relative.mp4");
  Recorder->SetActive(true);
  const bool recording = Recorder->IsRecording();
  std::filesystem::current_path(second);
  Recorder->SetActive(false);
  std::filesystem::current_path(was);
  EXPECT_TRUE(recording);
  EXPECT_EQ(FileText(second + "/relative.mp4"), "keep me");
  EXPECT_EQ(FolderNames(first), std::vector<std::string>{});
  EXPECT_EQ(FolderNames(second), std::vector<std::string>{"relative.mp4"});
}

// Runs Hook once, on the main thread, when a change of Active begins.
class THookedRecorder : public TKoCamRecorder {
public:
  using TKoCamRecorder::TKoCamRecorder;
  std::function<void()> Hook;

protected:
  void DoBeforeSetActive() override {
    if (std::function<void()> hook = std::exchange(Hook, nullptr)) hook();
  }
};

// A restart (sound of a new format) that comes between a new file name and
// the stop that name asks for opens the new name; the file there is not
// the one the recorder made, so the stop leaves it as it was. The file
// recorded before keeps its frames.
TEST_F(RecorderThreads, ARestartRacingANewFileNameLeavesTheFileThatWasThere) {
  Recorder->Free();
  auto* hooked = new THookedRecorder(nullptr);
  Recorder = hooked;
  Recorder->SetEncodeClock(&Clock);
  Recorder->SetVideoSource(Video);
  Recorder->SetAudioSource(Audio);
  Start("racefirst.mp4");
  const std::string first = File;
  RecordGrayFrames(5);
  const std::string other = TestFolder() + "/recorder_raceother.mp4";
  WriteText(other, "keep me");
  long at = 0;
  bool restarted = false;
  hooked->Hook = [&] {
    Sound(GuidA, 22050, 1, at);
    restarted = Recorder->IsRecording();
  };
  Recorder->SetOutputFileName(other);
  EXPECT_TRUE(restarted) << "the restart opened the new name";
  EXPECT_FALSE(Recorder->Active());
  EXPECT_EQ(FileText(other), "keep me");
  EXPECT_EQ(DecodedVideoFrames(first), 6);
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

// The camera switched to another at tick 50 of 100 (another GUID, another
// size): one file from the first frame to the stop, its size kept (the new
// camera's frames are stretched to it), the sound whole, one OnFirstFrame.
TEST_F(RecorderThreads, SwitchingTheCameraGoesOnInTheSameFile) {
  Recorder->SetVideoWidth(320);
  Recorder->SetVideoHeight(240);
  Start("switch.mp4");
  TKoMediaSource* other = new TKoMediaSource(nullptr);
  TKoxBitmap a(320, 240), b(640, 480);
  a.FillData(40);
  b.FillData(200);
  ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= 1; }));
  Frame(a, GuidA);
  TKoFFMpegEncode* encode = nullptr;
  {
    TKoxSafeLock lock(Recorder->EncodeCriticalSection());
    encode = Recorder->EncodeThread();
  }
  long at = 0;
  bool switched = false;
  int k = 0;
  RunTicks(100, [&] {
    if (++k == 51) {
      Recorder->SetVideoSource(other);
      switched = true;
    }
    if (k > 1) {
      if (switched)
        Frame(b, GuidB);
      else
        Frame(a, GuidA);
    }
    Sound(GuidA, 44100, 1, at);
  });
  EXPECT_TRUE(Recorder->Active());
  {
    TKoxSafeLock lock(Recorder->EncodeCriticalSection());
    EXPECT_EQ(Recorder->EncodeThread(), encode) << "the recording started over";
  }
  Recorder->SetActive(false);
  Recorder->SetVideoSource(nullptr);
  other->Free();
  EXPECT_EQ(FirstFrames.load(), 1);
  EXPECT_EQ(Recorder->VideoWidth(), 320);
  EXPECT_EQ(Probe(File, "v:0", "stream=width,height"), "320\n240");
  EXPECT_EQ(VideoFrameCount(File), 101);
  EXPECT_NEAR(DecodedAudioSamples(File, 1), 100 * 1764, 2048);
  // A's gray first, B's gray to the end.
  const std::vector<double> grays = FrameGrays(File);
  ASSERT_GE(grays.size(), 101u);
  EXPECT_LT(grays.front(), 60);
  EXPECT_GT(grays.back(), 150);
}

struct TRemovedSource {
  const char* Name;
  bool WithSound;
  bool Camera;  // which source goes: the camera, else the microphone
  bool Free;    // freed, else set to none
  std::string Reason;
};

// A source removed at tick 50 while recording: the file is finished with
// the 51 frames and the sound recorded so far and plays (MP4's index
// written); the recording ends, saying why, once.
TEST_F(RecorderThreads, ARemovedSourceFinishesTheFileAndEndsTheRecording) {
  const std::string video = "recording ended: its video source was removed",
                    audio = "recording ended: its audio source was removed";
  const TRemovedSource cases[] = {
      {"microphone freed", true, false, true, audio},
      {"microphone set to none", true, false, false, audio},
      {"camera freed, with a microphone", true, true, true, video},
      {"camera freed, no microphone", false, true, true, video},
      {"camera set to none", false, true, false, video},
  };
  CollectErrors();
  Recorder->SetVideoWidth(320);
  Recorder->SetVideoHeight(240);
  int n = 0;
  for (const TRemovedSource& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!Video) Video = new TKoMediaSource(nullptr);
    if (!Audio) Audio = new TKoAudioSource(nullptr);
    Recorder->SetVideoSource(Video);
    Recorder->SetAudioSource(c.WithSound ? Audio : nullptr);
    ClearErrors();
    FirstFrames = 0;
    Start("removed" + std::to_string(++n) + ".mp4");
    TKoxBitmap img(320, 240);
    img.FillData(90);
    ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= 1; }));
    Frame(img, GuidA);
    long at = 0;
    bool first = true;
    RunTicks(50, [&] {
      if (!first) Frame(img, GuidA);
      first = false;
      if (c.WithSound) Sound(GuidA, 44100, 1, at);
    });
    if (c.Camera && c.Free) {
      Video->Free();
      Video = nullptr;
    } else if (c.Camera) {
      Recorder->SetVideoSource(nullptr);
    } else if (c.Free) {
      Audio->Free();
      Audio = nullptr;
    } else {
      Recorder->SetAudioSource(nullptr);
    }
    EXPECT_FALSE(Recorder->Active());
    EXPECT_FALSE(Recorder->IsRecording());
    ExpectOneError(0, c.Reason);
    EXPECT_EQ(FirstFrames.load(), 1);
    EXPECT_EQ(Probe(File, "", "stream=codec_type"), c.WithSound ? "video\naudio" : "video");
    EXPECT_EQ(DecodedVideoFrames(File), 51);
    EXPECT_NEAR(std::atof(Probe(File, "", "format=duration").c_str()), 51 / 25.0, 0.1);
    if (c.WithSound) EXPECT_NEAR(DecodedAudioSamples(File, 1), 50 * 1764, 2048);
  }
}

struct TFullDisk {
  const char* Name;
  const char* Ext;
  rlim_t SizeLimit;  // the process's file-size limit, 0: none
  bool Tmpfs;        // the file on a 300 KB tmpfs (needs root: skipped without)
  const char* Words;
  bool Plays = true;  // what reached the disk plays (MP4's index comes last)
};

// A write the file refuses while recording ends the recording: OnError once
// with FFmpeg's words, Active and IsRecording False, nothing more encoded.
// Formats written as they go keep what reached the disk. Each case runs in
// a child: the size limit and the mount are its own.
TEST(RecorderDiskThreads, AWriteThatFailsEndsTheRecordingInFFmpegsWords) {
  if (!IsSupportedFFmpegLibs()) GTEST_SKIP() << "FFmpeg is not loadable";
  const TFullDisk cases[] = {
      {"a file-size limit, MKV", "mkv", 1024 * 1024, false, "File too large"},
      {"a file-size limit, AVI", "avi", 1024 * 1024, false, "File too large"},
      {"a full disk, MKV", "mkv", 0, true, "No space left on device"},
      // The muxer keeps the failure in its buffer: it shows at a later flush.
      {"a full disk, MP4", "mp4", 0, true, "No space left on device", false},
  };
  for (const TFullDisk& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Tmpfs && ::geteuid() != 0) {
      std::printf("skipped \"%s\": mounting a tmpfs needs root\n", c.Name);
      continue;
    }
    const std::string folder = TestFolder() + "/full_" + c.Ext + (c.Tmpfs ? "_tmpfs" : "_limit");
    const std::string file = folder + "/r." + c.Ext;
    std::filesystem::create_directories(folder);
    ExpectInChild([&] {
      std::string failure;
      if (c.Tmpfs) {
        // A mount of this process's own: gone with it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=300k") != 0)
          return std::string("no tmpfs: ") + std::strerror(errno);
      }
      if (c.SizeLimit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{c.SizeLimit, c.SizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
      }
      StepClock clock;
      auto* source = new TKoMediaSource(nullptr);
      auto* recorder = new TKoCamRecorder(nullptr);
      std::mutex lock;
      std::vector<std::pair<Integer, std::string>> reports;
      recorder->OnError = [&](TObject*, Integer Code, const std::string& Text) {
        std::lock_guard<std::mutex> l(lock);
        reports.emplace_back(Code, Text);
      };
      recorder->SetEncodeClock(&clock);
      recorder->SetVideoSource(source);
      recorder->SetVideoBitrate(8000000);
      recorder->SetOutputFileName(file);
      recorder->SetActive(true);
      Check(failure, "recording at the start", true, recorder->IsRecording());
      // Noise: frames of some 40 KB, which fill the file within a few
      // seconds.
      TKoxBitmap img(320, 240);
      uint32_t seed = 12345;
      const TGUID guid = StringToGUID("{11111111-2222-3333-4444-555555555555}");
      if (!PumpUntil([&] { return clock.Entries() >= 1; })) return std::string("no tick 0");
      for (int ticks = 0; ticks < 500 && recorder->Active(); ++ticks) {
        for (Integer y = 0; y < 240; ++y)
          for (uint32_t& px : std::span<uint32_t>(img.ScanLine(y), 320)) {
            seed = seed * 1664525u + 1013904223u;
            px = seed >> 8;
          }
        recorder->RecorderGetImage(source, &img, guid, 0);
        clock.Advance();
        if (!PumpUntil([&] { return clock.Entries() >= ticks + 2 || !recorder->Active(); }))
          return failure + "tick " + std::to_string(ticks) + " did not come";
      }
      Check(failure, "active", false, recorder->Active());
      Check(failure, "recording", false, recorder->IsRecording());
      {
        std::lock_guard<std::mutex> l(lock);
        Check(failure, "reports", size_t(1), reports.size());
        if (!reports.empty()) {
          const auto& [code, text] = reports[0];
          if (code != 15 && code != 10) Check(failure, "code", 15, code);
          if (text.find(c.Words) == std::string::npos) failure += "reason: " + text + "; ";
          Check(failure, "last error", text, recorder->LastError());
        }
      }
      recorder->Free();
      source->Free();
      {
        std::lock_guard<std::mutex> l(lock);
        Check(failure, "reports after the free", size_t(1), reports.size());
      }
      // What reached the disk plays.
      if (c.Plays && DecodedVideoFrames(file) <= 0)
        failure += "no frame in the file (" + std::to_string(std::filesystem::file_size(file)) + " bytes); ";
      return failure;
    });
    std::filesystem::remove_all(folder);
  }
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
