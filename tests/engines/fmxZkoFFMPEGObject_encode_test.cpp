// The FFmpeg engine writing files: video with sound through its events, and
// audio-only files through the conversion calls the audio player makes. What
// was written is read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "encode_support.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFmpegFuncs.h"
#include "foundation/fmxZkoTypesThreads.h"

namespace kelvora::test {
namespace {

constexpr int kRate = 44100;

class EncodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpegLibs()) GTEST_SKIP() << "FFmpeg is not loadable";
    Engine.FOnError = [this](TObject*, Integer Code, const std::string& Text) {
      std::lock_guard<std::mutex> lock(Lock);
      Errors.push_back(std::to_string(Code) + " " + Text);
    };
  }
  std::vector<std::string> TakeErrors() {
    std::lock_guard<std::mutex> lock(Lock);
    return Errors;
  }
  std::string File(const std::string& Name) { return TestFolder() + "/enc_" + Name; }

  // Video 320x240 at 25 frames/s, mono S16 sound at 44100 Hz in.
  void SetUpRecording(const std::string& Preset) {
    Engine.OutVideoWidth = 320;
    Engine.OutVideoHeight = 240;
    Engine.OutVideoFramePerSec = 25;
    Engine.OutVideoPreset = Preset;
    Engine.OutAudioChannels = 1;
    Engine.OutAudioChannelLayout = KoAV_CH_LAYOUT_MONO;
    Engine.InAudioSampleFormat = KoAV_SAMPLE_FMT_S16;
    Engine.InAudioSampleRate = kRate;
    Engine.InAudioChannels = 1;
    Engine.OnNextVideoFrame = [this](void* Frame) {
      ++VideoAsked;
      (void)Frame;
    };
    Engine.OnNextAudioFragment = [this](void* Buffer, Integer& NbSamples, bool AllowIncomplete) {
      const Integer held = Integer(Pending.size());
      if (held < NbSamples && !AllowIncomplete) {
        NbSamples = 0;
        return;
      }
      NbSamples = std::min(NbSamples, held);
      std::memcpy(Buffer, Pending.data(), size_t(NbSamples) * 2);
      Pending.erase(Pending.begin(), Pending.begin() + NbSamples);
    };
  }
  // Frames ticks of one frame each with its 1/25 s of sound.
  void Record(int Frames) {
    for (int i = 0; i < Frames; ++i) {
      const std::vector<int16_t> chunk = Sine(kRate / 25, 1, kRate, long(i) * (kRate / 25));
      Pending.insert(Pending.end(), chunk.begin(), chunk.end());
      Engine.EncodeVideoFrameAndAudio();
    }
  }

  ffm::TKoxFFMPEG Engine{nullptr, true};
  std::vector<int16_t> Pending;
  int VideoAsked = 0;
  std::mutex Lock;
  std::vector<std::string> Errors;  // guarded by Lock
};

struct ContainerCase {
  const char* Ext;
  const char* Preset;
  const char* Format;      // ffprobe's format_name
  const char* VideoCodec;  // ffprobe's codec_name
  long AudioFrame;         // samples per encoder frame, the tolerance
  long Priming = 0;        // encoder delay a container without gapless data plays
};

class EncodeContainers : public EncodeTest, public ::testing::WithParamInterface<ContainerCase> {};

// Every frame is in the file (x264's look-ahead drained), with all of its
// sound (the resampler and encoder tails too), whatever the muxer's time
// base.
TEST_P(EncodeContainers, WritesEveryFrameAndAllTheSound) {
  const ContainerCase& c = GetParam();
  const std::string file = File(std::string("rec.") + c.Ext);
  SetUpRecording(c.Preset);
  ASSERT_TRUE(Engine.VideoEncodeFile(file)) << ::testing::PrintToString(TakeErrors());
  EXPECT_FALSE(Engine.ErrInit());
  EXPECT_EQ(Engine.GetOutputVideoWidth(), 320);
  Record(25);
  Engine.VideoEncodeDeinit();
  EXPECT_TRUE(Engine.ErrInit());
  EXPECT_TRUE(TakeErrors().empty()) << ::testing::PrintToString(TakeErrors());
  EXPECT_EQ(VideoAsked, 25);

  EXPECT_EQ(Probe(file, "", "format=format_name"), c.Format);
  EXPECT_EQ(Probe(file, "v:0", "stream=codec_name"), c.VideoCodec);
  EXPECT_EQ(Probe(file, "v:0", "stream=width,height"), "320\n240");
  EXPECT_EQ(VideoFrameCount(file), 25);
  const long samples = DecodedAudioSamples(file, 1);
  EXPECT_NEAR(samples, kRate + c.Priming, c.AudioFrame) << "audio samples decoded";
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodeContainers,
                         ::testing::Values(
                             // The format's default encoder with its own (look-ahead) preset.
                             ContainerCase{"mp4", "", "mov,mp4,m4a,3gp,3g2,mj2", "h264", 1024},
                             // An extension FFmpeg does not know: an MPEG program stream.
                             ContainerCase{"unknownext", "", "mpeg", "mpeg1video", 1152},
                             // MP3 in FLV: LAME's 1105 samples of delay are played.
                             ContainerCase{"flv", "", "flv", "flv1", 1152, 1105},
                             ContainerCase{"mkv", "ultrafast", "matroska,webm", "h264", 1024}),
                         [](const auto& Info) { return std::string(Info.param.Ext); });

TEST_F(EncodeTest, FirstVideoFrameIsStampedZeroAndDeinitIsFinal) {
  const std::string file = File("pts.mkv");
  SetUpRecording("ultrafast");
  Engine.UseAudio = false;
  ASSERT_TRUE(Engine.VideoEncodeFile(file));
  Record(3);
  Engine.VideoEncodeDeinit();
  const auto size = std::filesystem::file_size(file);
  // Closed: encoding and a second deinit do nothing.
  Engine.EncodeVideoFrameAndAudio();
  Engine.VideoEncodeDeinit();
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_EQ(VideoAsked, 3);
  // Frames are numbered from 0 in 1/25 s.
  EXPECT_EQ(Probe(file, "v:0", "frame=pts_time", "-read_intervals %+#2"), "0.000000\n0.040000");
  EXPECT_EQ(Probe(file, "", "stream=codec_type"), "video");
  EXPECT_TRUE(TakeErrors().empty());
}

struct ShownCase {
  const char* Ext;
  int Frames;
};

class EncodeShowsEveryFrame : public EncodeTest, public ::testing::WithParamInterface<ShownCase> {};

// Every packet carries its duration, the last one too: a decoder (through
// MP4's edit list) shows every frame written, not one less.
TEST_P(EncodeShowsEveryFrame, DecodesAsManyFramesAsWritten) {
  const ShownCase& c = GetParam();
  const std::string file = File("shown" + std::to_string(c.Frames) + "." + c.Ext);
  SetUpRecording("");
  Engine.UseAudio = false;
  ASSERT_TRUE(Engine.VideoEncodeFile(file)) << ::testing::PrintToString(TakeErrors());
  Record(c.Frames);
  Engine.VideoEncodeDeinit();
  EXPECT_TRUE(TakeErrors().empty()) << ::testing::PrintToString(TakeErrors());
  EXPECT_EQ(VideoFrameCount(file), c.Frames) << "packets";
  EXPECT_EQ(DecodedVideoFrames(file), c.Frames) << "frames a decoder shows";
  EXPECT_EQ(Probe(file, "v:0", "stream=r_frame_rate"), "25/1");
}

INSTANTIATE_TEST_SUITE_P(Containers, EncodeShowsEveryFrame,
                         ::testing::Values(ShownCase{"mp4", 10}, ShownCase{"mp4", 50}, ShownCase{"mkv", 10},
                                           ShownCase{"avi", 10}),
                         [](const auto& Info) {
                           return std::string(Info.param.Ext) + std::to_string(Info.param.Frames);
                         });

TEST_F(EncodeTest, FileThatCannotBeOpenedIsReportedAndLeavesNothingOpen) {
  SetUpRecording("ultrafast");
  EXPECT_FALSE(Engine.VideoEncodeFile("/nonexistent-folder/x.mp4"));
  EXPECT_TRUE(Engine.ErrInit());
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("16 ffmpeg: Could not open \"/nonexistent-folder/x.mp4\": ", 0), 0u) << errors[0];
  Engine.EncodeVideoFrameAndAudio();
  EXPECT_EQ(VideoAsked, 0);
  Engine.VideoEncodeDeinit();
  // Free again: a new file can be opened.
  EXPECT_TRUE(Engine.VideoEncodeFile(File("after.mkv")));
}

// A file with no stream cannot get its header: the reason ends in FFmpeg's
// own words.
TEST_F(EncodeTest, AHeaderThatCannotBeWrittenSaysWhyInFFmpegsWords) {
  SetUpRecording("ultrafast");
  Engine.UseVideo = false;
  Engine.UseAudio = false;
  EXPECT_FALSE(Engine.VideoEncodeFile(File("nostreams.mp4")));
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "17 ffmpeg: Error occurred when opening output file: No streams to mux were specified");
  Engine.VideoEncodeDeinit();
}

// ---- audio-only files, as the audio player writes them ----

struct AudioFileCase {
  const char* Name;
  Integer Rate, Channels;
  TKoSampleFormat Format;
  Integer FrameBytes, Planes;  // the encoder frame: bytes per plane, plane count
};

class EncodeAudioFiles : public EncodeTest, public ::testing::WithParamInterface<AudioFileCase> {};

TEST_P(EncodeAudioFiles, LastsAsLongAsItsInput) {
  const AudioFileCase& c = GetParam();
  const std::string file = File(c.Name);
  ASSERT_TRUE(Engine.AudioEncodeInit(file, 128000, c.Rate, c.Channels, c.Format, 0, ""));
  if (c.FrameBytes > 0) {
    EXPECT_EQ(Engine.OutAudioBufferSizeForWriting, c.FrameBytes);
  }
  EXPECT_EQ(Engine.AudioEncodeGetOutputBufferCount(), c.Planes);
  // 1.5 s of stereo at 44100 in 441-sample buffers.
  TKoxTrack track(Engine.AudioEncodeGetOutputBufferCount());
  const int total = kRate * 3 / 2;
  for (int at = 0; at < total; at += 441) {
    const std::vector<int16_t> in = Sine(441, 2, kRate, at);
    Engine.Lock();
    Integer size = 0;
    TKoAudioBufferArray* planes = nullptr;
    ASSERT_TRUE(Engine.ConvertAudioStream(in.data(), Integer(in.size() * 2), 2, KoAV_CH_LAYOUT_STEREO, kRate,
                                          KoAV_SAMPLE_FMT_S16, size, planes));
    track.AddAllDataFromBuffers(planes, size);
    while (
        track.ExtractDataToBuffers(Engine.AudioEncodeGetOutputBuffers(), Engine.OutAudioBufferSizeForWriting))
      Engine.AudioEncodeFrame(0);
    Engine.Unlock();
  }
  Engine.Lock();
  const Integer rest = track.DataSize();
  if (rest > 0) {
    ASSERT_TRUE(track.ExtractDataToBuffers(Engine.AudioEncodeGetOutputBuffers(), rest));
    Engine.AudioEncodeFrame(rest);
  }
  Engine.Unlock();
  Engine.AudioEncodeDeinit();
  EXPECT_TRUE(TakeErrors().empty()) << ::testing::PrintToString(TakeErrors());
  const long expected = long(total) * c.Rate / kRate;
  EXPECT_NEAR(DecodedAudioSamples(file, c.Channels), expected,
              Engine.OutNbSamples > 2000 ? 64 : Engine.OutNbSamples);
  EXPECT_EQ(Probe(file, "a:0", "stream=sample_rate,channels"),
            std::to_string(c.Rate) + "\n" + std::to_string(c.Channels));
}

INSTANTIATE_TEST_SUITE_P(Files, EncodeAudioFiles,
                         ::testing::Values(AudioFileCase{"a.wav", 8000, 1, kosf16, 0, 1},
                                           // frame_size 1152, packed S16 stereo: 4608 bytes, one plane.
                                           AudioFileCase{"a.mp2", 44100, 2, kosf16, 4608, 1},
                                           // frame_size 1152, planar float stereo: 4608 bytes, two planes.
                                           AudioFileCase{"a.mp3", 44100, 2, kosfFloat, 4608, 2}),
                         [](const auto& Info) {
                           std::string n = Info.param.Name;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// Many small buffers through the resampler lose nothing (it keeps what it
// buffers between calls), and a change of input format mid-stream hands
// over what the old set-up still held.
TEST_F(EncodeTest, ConversionOverManyCallsLosesNoSamples) {
  ASSERT_TRUE(Engine.AudioEncodeInit(File("conv.wav"), 0, 8000, 2, kosf16, 0, ""));
  long out = 0;
  Engine.Lock();
  auto convert = [&](int Samples, int Channels, int Rate, int Calls) {
    for (int i = 0; i < Calls; ++i) {
      const std::vector<int16_t> in = Sine(Samples, Channels, Rate, long(i) * Samples);
      Integer size = 0;
      TKoAudioBufferArray* planes = nullptr;
      ASSERT_TRUE(Engine.ConvertAudioStream(in.data(), Integer(in.size() * 2), Channels, 0, Rate,
                                            KoAV_SAMPLE_FMT_S16, size, planes));
      ASSERT_NE(planes, nullptr);
      out += size / 4;  // packed S16 stereo
    }
  };
  convert(441, 6, 44100, 200);  // 2 s of 5.1 at 44100
  convert(220, 1, 22050, 100);  // then 1 s of mono at 22050
  Engine.Unlock();
  Engine.AudioEncodeDeinit();
  // Only the last filter tail stays in the resampler.
  EXPECT_NEAR(out, 3 * 8000, 64);
}

TEST_F(EncodeTest, WritingNeedsAnEngineMadeForEncoding) {
  ffm::TKoxFFMPEG player(nullptr, false);
  EXPECT_FALSE(player.VideoEncodeFile(File("never.mp4")));
  EXPECT_FALSE(player.AudioEncodeInit(File("never.wav"), 0, 8000, 1, kosf16, 0, ""));
  EXPECT_FALSE(std::filesystem::exists(File("never.mp4")));
  player.Lock();  // nothing to take
  player.Unlock();
}

}  // namespace
}  // namespace kelvora::test
