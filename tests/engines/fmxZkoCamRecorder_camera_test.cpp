// End to end: a camera playing the RTSP peer (tests/peers/rtsp.sh) through
// the FFmpeg engine, and an audio source fed by the test, recorded for 100
// ticks of a clock the test advances.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "encode_support.h"
#include "engines/fmxZkoCamRecorder.h"
#include "engines/fmxZkoFFMpeg.h"
#include "net/peers.h"
#include "rtl/Guid.h"
#include "rtl/Streams.h"
#include "step_clock.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// Ticks From to To after Base: each is a clock step with its 40 ms of a
// tone from the audio source, and waits until the encode thread has run it.
void FeedTicks(StepClock& Clock, TKoAudioSource* Audio, Int64 Base, Int64 From, Int64 To, long& At) {
  const TGUID guid = StringToGUID("{12345678-1234-1234-1234-123456789ABC}");
  for (Int64 k = From; k <= To; ++k) {
    const std::vector<int16_t> pcm = Sine(1764, 1, 44100, At);
    At += 1764;
    TMemoryStream stream;
    stream.Write(pcm.data(), Integer(pcm.size() * 2));
    Integer size = Integer(stream.Size()), rate = 44100, channels = 1;
    TKoBitsPerSample bits = kobps16;
    Audio->OutputSound(&stream, size, guid, rate, bits, channels);
    Clock.Advance();
    ASSERT_TRUE(PumpUntil([&] { return Clock.Entries() >= Base + k; })) << k;
  }
}

TEST(RecorderCameraThreads, RecordsAnRtspCameraWithSound) {
  if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed";
  PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", "none");
  StepClock clock;
  auto* camera = new TKoCamera(nullptr);
  auto* audio = new TKoAudioSource(nullptr);
  auto* recorder = new TKoCamRecorder(nullptr);
  std::atomic<int> firstFrames{0};
  recorder->OnFirstFrame = [&](TObject*) { ++firstFrames; };
  recorder->SetEncodeClock(&clock);
  recorder->SetVideoSource(camera);
  recorder->SetAudioSource(audio);
  const std::string file = TestFolder() + "/recorder_camera.mp4";
  recorder->SetOutputFileName(file);
  recorder->SetActive(true);
  ASSERT_TRUE(recorder->IsRecording());
  ASSERT_TRUE(PumpUntil([&] { return clock.Entries() >= 1; }));  // its tick 0 has run

  camera->SetDeviceType(kodtRTSP);
  camera->FFMpegProperty()->SetUseFFMpeg(true);
  camera->SetURL("rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) + "/h264");
  camera->PlayVideoStream();
  // The first frame sets the recording size, the streams are made at it
  // and it is recorded, with the frames after it.
  ASSERT_TRUE(PumpUntil([&] { return firstFrames.load() >= 1; }, 30s));
  EXPECT_EQ(recorder->VideoWidth(), 160);
  EXPECT_EQ(recorder->VideoHeight(), 120);
  const Int64 base = clock.Entries();
  long at = 0;
  FeedTicks(clock, audio, base, 1, 99, at);
  if (HasFatalFailure()) return;
  // The camera plays on real time, the recording on the test's clock: it
  // stops before the last tick, so that its frames all lie before the stop.
  camera->Abort();
  camera->WaitForVideo();
  clock.Advance();
  ASSERT_TRUE(PumpUntil([&] { return clock.Entries() >= base + 100; }));
  recorder->SetActive(false);
  EXPECT_EQ(firstFrames.load(), 1);
  recorder->Free();
  camera->Abort();
  camera->WaitForVideo();
  camera->Free();
  audio->Free();

  EXPECT_EQ(Probe(file, "v:0", "stream=codec_name,width,height"), "h264\n160\n120");
  EXPECT_EQ(Probe(file, "a:0", "stream=codec_type"), "audio");
  // From the first frame's tick to the last tick's slot, which the stop
  // right after it writes too.
  EXPECT_EQ(VideoFrameCount(file), 101);
}

// The playing camera freed mid-recording, with a microphone bound: the
// file keeps its video and sound so far and plays; the recording ends with
// its reason.
TEST(RecorderCameraThreads, FreeingThePlayingCameraKeepsWhatWasRecorded) {
  if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed";
  PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", "none");
  StepClock clock;
  auto* camera = new TKoCamera(nullptr);
  auto* audio = new TKoAudioSource(nullptr);
  auto* recorder = new TKoCamRecorder(nullptr);
  std::atomic<int> firstFrames{0}, reports{0};
  recorder->OnFirstFrame = [&](TObject*) { ++firstFrames; };
  recorder->OnError = [&](TObject*, Integer, const std::string&) { ++reports; };
  recorder->SetEncodeClock(&clock);
  recorder->SetVideoSource(camera);
  recorder->SetAudioSource(audio);
  const std::string file = TestFolder() + "/recorder_camera_freed.mp4";
  recorder->SetOutputFileName(file);
  recorder->SetActive(true);
  ASSERT_TRUE(recorder->IsRecording());
  ASSERT_TRUE(PumpUntil([&] { return clock.Entries() >= 1; }));
  camera->SetDeviceType(kodtRTSP);
  camera->FFMpegProperty()->SetUseFFMpeg(true);
  camera->SetURL("rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) + "/h264");
  camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return firstFrames.load() >= 1; }, 30s));
  const Int64 base = clock.Entries();
  long at = 0;
  FeedTicks(clock, audio, base, 1, 50, at);
  if (HasFatalFailure()) return;
  camera->Free();
  EXPECT_FALSE(recorder->Active());
  EXPECT_FALSE(recorder->IsRecording());
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(recorder->LastError(), "recording ended: its video source was removed");
  EXPECT_EQ(firstFrames.load(), 1);
  recorder->Free();
  audio->Free();

  EXPECT_EQ(Probe(file, "", "stream=codec_type"), "video\naudio");
  // At least the 50 ticks after the first frame's, with their sound.
  EXPECT_GE(DecodedVideoFrames(file), 50);
  EXPECT_LE(DecodedVideoFrames(file), 53);
  EXPECT_NEAR(DecodedAudioSamples(file, 1), 50 * 1764, 2048);
}

}  // namespace
}  // namespace kelvora::test
