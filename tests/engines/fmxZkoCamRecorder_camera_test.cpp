// End to end: a camera playing the RTSP peer (tests/peers/rtsp.sh) through
// the FFmpeg engine, and an audio source fed by the test, recorded for 100
// ticks of a clock the test advances.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "encode_support.h"
#include "engines/fmxZkoCamRecorder.h"
#include "engines/fmxZkoFFMpeg.h"
#include "net/loopback.h"
#include "net/peers.h"
#include "rtl/Guid.h"
#include "rtl/Streams.h"
#include "step_clock.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// A recording of the RTSP peer's H.264 camera through the FFmpeg engine,
// with an audio source the test feeds, on a clock the test advances. Each
// test frees what it needs freed before it reads the file; the rest goes at
// the end, also after a failed assertion.
class RecorderCameraThreads : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed";
    KELVORA_START_PEER(Rtsp, "rtsp.sh", "none");
    Recorder->OnFirstFrame = [this](TObject*) { ++FirstFrames; };
    Recorder->OnError = [this](TObject*, Integer, const std::string&) { ++Reports; };
    Recorder->SetEncodeClock(&Clock);
    Recorder->SetVideoSource(Camera);
    Recorder->SetAudioSource(Audio);
  }
  void TearDown() override {
    FreeRecorder();
    FreeCamera();
    if (Audio) Audio->Free();
    Audio = nullptr;
  }

  // Records File from tick 0 on, then plays the camera: its first frame
  // sets the recording size, the streams are made at it and it is recorded,
  // with the frames after it. Base is the tick the first frame came at.
  void RecordThePlayingCamera(const std::string& File) {
    Recorder->SetOutputFileName(File);
    Recorder->SetActive(true);
    ASSERT_TRUE(Recorder->IsRecording());
    ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= 1; }));  // its tick 0 has run
    Camera->SetDeviceType(kodtRTSP);
    Camera->FFMpegProperty()->SetUseFFMpeg(true);
    Camera->SetURL("rtsp://127.0.0.1:" + std::to_string(Rtsp.Port()) + "/h264");
    Camera->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return FirstFrames.load() >= 1; }, 30s));
    Base = Clock.Entries();
  }

  // Ticks From to To after Base: each is a clock step with its 40 ms of a
  // tone from the audio source, and waits until the encode thread has run it.
  void FeedTicks(Int64 From, Int64 To) {
    const TGUID guid = StringToGUID("{12345678-1234-1234-1234-123456789ABC}");
    for (Int64 k = From; k <= To; ++k) {
      const std::vector<int16_t> pcm = Sine(1764, 1, 44100, FAt);
      FAt += 1764;
      TMemoryStream stream;
      stream.Write(pcm.data(), Integer(pcm.size() * 2));
      Integer size = Integer(stream.Size()), rate = 44100, channels = 1;
      TKoBitsPerSample bits = kobps16;
      Audio->OutputSound(&stream, size, guid, rate, bits, channels);
      Clock.Advance();
      ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= Base + k; })) << k;
    }
  }

  void FreeRecorder() {
    if (Recorder) Recorder->Free();
    Recorder = nullptr;
  }
  void FreeCamera() {
    if (!Camera) return;
    Camera->Abort();
    Camera->WaitForVideo();
    Camera->Free();
    Camera = nullptr;
  }

  PeerProcess Rtsp;
  StepClock Clock;
  TKoCamera* Camera = new TKoCamera(nullptr);
  TKoAudioSource* Audio = new TKoAudioSource(nullptr);
  TKoCamRecorder* Recorder = new TKoCamRecorder(nullptr);
  std::atomic<int> FirstFrames{0}, Reports{0};
  Int64 Base = 0;

private:
  long FAt = 0;  // the tone's next sample
};

TEST_F(RecorderCameraThreads, RecordsAnRtspCameraWithSound) {
  const std::string file = TestFolder() + "/recorder_camera.mp4";
  RecordThePlayingCamera(file);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Recorder->VideoWidth(), 160);
  EXPECT_EQ(Recorder->VideoHeight(), 120);
  FeedTicks(1, 99);
  if (HasFatalFailure()) return;
  // The camera plays on real time, the recording on the test's clock: it
  // stops before the last tick, so that its frames all lie before the stop.
  Camera->Abort();
  Camera->WaitForVideo();
  Clock.Advance();
  ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= Base + 100; }));
  Recorder->SetActive(false);
  EXPECT_EQ(FirstFrames.load(), 1);
  FreeRecorder();

  EXPECT_EQ(Probe(file, "v:0", "stream=codec_name,width,height"), "h264\n160\n120");
  EXPECT_EQ(Probe(file, "a:0", "stream=codec_type"), "audio");
  // From the first frame's tick to the last tick's slot, which the stop
  // right after it writes too.
  EXPECT_EQ(VideoFrameCount(file), 101);
}

// The playing camera freed mid-recording, with a microphone bound: the
// file keeps its video and sound so far and plays; the recording ends with
// its reason.
TEST_F(RecorderCameraThreads, FreeingThePlayingCameraKeepsWhatWasRecorded) {
  const std::string file = TestFolder() + "/recorder_camera_freed.mp4";
  RecordThePlayingCamera(file);
  if (HasFatalFailure()) return;
  FeedTicks(1, 50);
  if (HasFatalFailure()) return;
  Camera->Free();
  Camera = nullptr;
  EXPECT_FALSE(Recorder->Active());
  EXPECT_FALSE(Recorder->IsRecording());
  EXPECT_EQ(Reports.load(), 1);
  EXPECT_EQ(Recorder->LastError(), "recording ended: its video source was removed");
  EXPECT_EQ(FirstFrames.load(), 1);
  FreeRecorder();

  EXPECT_EQ(Probe(file, "", "stream=codec_type"), "video\naudio");
  // At least the 50 ticks after the first frame's, with their sound.
  EXPECT_GE(DecodedVideoFrames(file), 50);
  EXPECT_LE(DecodedVideoFrames(file), 53);
  EXPECT_NEAR(DecodedAudioSamples(file, 1), 50 * 1764, 2048);
}

enum class TRecordingEnd { Stopped, SourceFreed, RecorderFreed };

struct TNothingRecorded {
  const char* Name;
  bool Camera;     // the source: a camera on a port that refuses, else a silent microphone
  bool AutoSize;   // else a fixed size: the file gets its header at the start
  bool FileThere;  // a file of that name is there before the recording
  TRecordingEnd End;
  std::string Reason;  // "" : no report
};

// A recording whose source never delivers leaves no file, however it ends,
// and says so once (a freed recorder raises nothing); a file that was there
// before it stays.
TEST(RecorderNothingThreads, ARecordingThatGotNothingLeavesNoFileAndSaysSo) {
  if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed";
  const std::string noFrame = "nothing was recorded: no frame came from its source";
  const std::string removed = "recording ended: its video source was removed; " + noFrame;
  const TNothingRecorded cases[] = {
      {"refused port, stopped", true, true, false, TRecordingEnd::Stopped, noFrame},
      {"refused port, fixed size, stopped", true, false, false, TRecordingEnd::Stopped, noFrame},
      {"refused port, a file there before", true, true, true, TRecordingEnd::Stopped, noFrame},
      {"camera freed before its first frame", true, true, false, TRecordingEnd::SourceFreed, removed},
      {"camera freed, a file there before", true, true, true, TRecordingEnd::SourceFreed, removed},
      {"recorder freed", true, true, false, TRecordingEnd::RecorderFreed, ""},
      {"recorder freed, a file there before", true, true, true, TRecordingEnd::RecorderFreed, ""},
      {"silent microphone, stopped", false, true, false, TRecordingEnd::Stopped,
       "nothing was recorded: no sound came from its source"},
  };
  ClosedPort closed;
  int n = 0;
  for (const TNothingRecorded& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = TestFolder() + "/nothing" + std::to_string(++n) + ".mp4";
    if (c.FileThere) std::ofstream(file) << "kept";
    TKoCamera* camera = new TKoCamera(nullptr);
    TKoAudioSource* microphone = new TKoAudioSource(nullptr);
    TKoCamRecorder* recorder = new TKoCamRecorder(nullptr);
    // What is left goes after a failed assertion too.
    std::shared_ptr<void> freeLeft(nullptr, [&](void*) {
      if (recorder) recorder->Free();
      if (camera) {
        camera->Abort();
        camera->WaitForVideo();
        camera->Free();
      }
      microphone->Free();
      std::filesystem::remove(file);
    });
    std::mutex lock;
    std::vector<std::pair<Integer, std::string>> reports;
    std::atomic<int> ends{0};
    recorder->OnError = [&](TObject*, Integer Code, const std::string& Text) {
      std::lock_guard<std::mutex> l(lock);
      reports.emplace_back(Code, Text);
    };
    if (c.Camera)
      recorder->SetVideoSource(camera);
    else
      recorder->SetAudioSource(microphone);
    recorder->SetVideoAutoSize(c.AutoSize);
    recorder->SetVideoWidth(320);
    recorder->SetVideoHeight(240);
    recorder->SetOutputFileName(file);
    recorder->SetActive(true);
    ASSERT_TRUE(recorder->IsRecording());
    if (c.Camera) {
      // The camera tries and is refused: no frame comes.
      camera->OnEndVideoStream = [&](TObject*, Integer) { ++ends; };
      camera->SetURL("http://127.0.0.1:" + std::to_string(closed.Port()) + "/video.mjpg");
      camera->PlayVideoStream();
      ASSERT_TRUE(PumpUntil([&] { return ends.load() >= 1; }, 30s));
    }
    switch (c.End) {
      case TRecordingEnd::Stopped:
        recorder->SetActive(false);
        break;
      case TRecordingEnd::SourceFreed:
        camera->Abort();
        camera->WaitForVideo();
        camera->Free();
        camera = nullptr;
        break;
      case TRecordingEnd::RecorderFreed:
        recorder->Free();
        recorder = nullptr;
        break;
    }
    if (recorder) {
      EXPECT_FALSE(recorder->Active());
      EXPECT_FALSE(recorder->IsRecording());
      EXPECT_EQ(recorder->LastError(), c.Reason);
    }
    {
      std::lock_guard<std::mutex> l(lock);
      if (c.Reason.empty()) {
        EXPECT_TRUE(reports.empty());
      } else {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].first, 0);
        EXPECT_EQ(reports[0].second, c.Reason);
      }
    }
    // Only a file the recording made goes; one there before stays.
    EXPECT_EQ(std::filesystem::exists(file), c.FileThere);
  }
}

}  // namespace
}  // namespace kelvora::test
