// The file player on real files made by the ffmpeg program in the test
// (320x240, one second): both roads play into a real camera, the FFmpeg road
// its sound into a double of the camera sound (no sound card here), the graph
// road its audio streams into fake sinks.
#include "windows/fmxZkoWinPlayer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "camera/camera_support.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "support/pump.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using namespace camtest;

struct TMedia {
  std::string Mp4, Avi, Mpg, TwoAudio, VideoOnly, Broken, Long;
  bool Made = false;
};

// Made once per process: the top half of every frame white, the bottom black.
const TMedia& Media() {
  static const TMedia media = [] {
    TMedia m;
    const std::string dir = test::ProcessTempDir("kelvora-player");
    if (dir.empty()) return m;
    const std::string video =
        "-f lavfi -i color=c=black:s=320x240:r=10:d=1,drawbox=x=0:y=0:w=320:h=120:color=white:t=fill ";
    const std::string tone = "-f lavfi -i sine=f=440:d=1 ";
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    m.Mp4 = dir + "/clip.mp4";
    m.Avi = dir + "/clip.avi";
    m.Mpg = dir + "/clip.mpg";
    m.TwoAudio = dir + "/two.mkv";
    m.VideoOnly = dir + "/silent.mp4";
    m.Broken = dir + "/broken.mp4";
    m.Long = dir + "/long.mp4";
    const std::string commands[] = {
        ff + video + tone + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " + m.Mp4,
        ff + video + tone + "-c:v mjpeg -q:v 3 -c:a pcm_s16le -shortest " + m.Avi,
        ff + video + tone + "-c:v mpeg2video -c:a mp2 -f vob -shortest " + m.Mpg,
        ff + video + tone +
            "-f lavfi -i sine=f=880:d=1 -map 0:v -map 1:a -map 2:a -c:v mjpeg -c:a pcm_s16le " + m.TwoAudio,
        ff + video + "-c:v mjpeg " + m.VideoOnly,
        // Ten seconds, a key frame every second: a play cut short never
        // meets its end.
        ff +
            "-f lavfi -i testsrc=size=160x120:rate=10:d=10 -f lavfi -i sine=f=440:d=10 "
            "-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -shortest " +
            m.Long,
    };
    for (const std::string& c : commands)
      if (std::system(c.c_str()) != 0) return m;
    std::ofstream(m.Broken) << "not a video file at all";
    m.Made = true;
    return m;
  }();
  return media;
}

// A view that keeps the corners of the last frame: upright frames have white
// above and black below.
class TUprightView : public TCamViewDouble {
public:
  void ViewerGetImageBMP(TObject* Sender, TKoxBitmap* Bmp, const TGUID& G, Word I, bool C) override {
    if (Bmp->Width() > 0 && Bmp->Height() > 0) {
      Top = Bmp->ScanLine(2)[2] & 0xFFFFFFu;
      Bottom = Bmp->ScanLine(Bmp->Height() - 3)[2] & 0xFFFFFFu;
    }
    TCamViewDouble::ViewerGetImageBMP(Sender, Bmp, G, I, C);
  }
  std::atomic<uint32_t> Top{0}, Bottom{0};
};

// The camera sound: counts what the engine hands it.
class TCamSoundDouble : public TKoCustomCamSound {
public:
  TCamSoundDouble() : TKoCustomCamSound(nullptr) {}
  void InitFFmpegObject(TKoxFFMPEG* Engine) override {
    ++Hooked;
    Engine->FOnGetAudio = [this](TObject*, TMemoryStream*, Integer& Size, Word, Int64&, Cardinal&,
                                 Integer& Rate, TKoBitsPerSample&, Integer&) {
      Bytes += Size;
      this->Rate = Rate;
    };
  }
  std::atomic<int> Hooked{0};
  std::atomic<Int64> Bytes{0};
  std::atomic<Integer> Rate{0};
};

enum TRoad { kFFmpeg, kGraph };

class WinPlayerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!KoxGraphLayerAvailable()) GTEST_SKIP() << "GStreamer 1.x is not installed";
    if (!Media().Made) GTEST_SKIP() << "the ffmpeg program could not make the clips";
    // This suite's environment turns the engines off; the FFmpeg road needs its engine.
    KoxRegisterFFmpegSupportProbe([] { return IsSupportedFFmpegLibs(); });
    ffm::fmxZkoFFMPEGObject_Startup();
    fmxZkoWinPlayer_Startup();
    saved = KoxPlayerGraphOptions();
    KoxPlayerGraphOptions().AudioSink = "fakesink sync=false";
    KoxPlayerGraphOptions().Paced = false;
    rig.Add(&view);
    rig.Camera->SetOnStartVideoStream([this](TObject*) { ++streamStarts; });
  }
  void TearDown() override {
    if (rig.Camera) {
      rig.Camera->Abort();
      rig.Camera->WaitForVideo();
      rig.Camera->SetDeviceType(kodtIPCamera);
      rig.Camera->SetOnStartVideoStream(nullptr);
      rig.Camera->SetCamSound(nullptr);
    }
    KoxPlayerGraphOptions() = saved;
    KoxRegisterPlayerCreator(nullptr);
    KoxRegisterFFmpegCreator(nullptr);
    KoxRegisterFFmpegSupportProbe({});
  }
  void UseRoad(TRoad Road) {
    rig.Camera->FFMpegProperty()->SetUseFFMpeg(Road == kFFmpeg);
    if (Road == kFFmpeg && !IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed";
  }
  // Plays File through the camera to its end.
  bool PlayToEnd(const std::string& File) {
    const size_t ends = rig.StreamEnds.size();
    rig.Camera->SetSourceFileName(File);
    rig.Camera->SetDeviceType(kodtFile);
    rig.Camera->PlayVideoStream();
    return PumpUntil([&] { return rig.StreamEnds.size() > ends; }, std::chrono::seconds(20));
  }

  TKoPlayerGraphOptions saved;
  TUprightView view;
  TCameraRig rig;
  std::atomic<int> streamStarts{0};
};

struct TPlayCase {
  const char* Name;
  std::string TMedia::*File;
  TRoad Road;
};

class WinPlayerFiles : public WinPlayerTest, public ::testing::WithParamInterface<TPlayCase> {};

TEST_P(WinPlayerFiles, PlaysTheFileUprightIntoTheCameraToItsEnd) {
  UseRoad(GetParam().Road);
  ASSERT_TRUE(PlayToEnd(Media().*GetParam().File));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{0});
  EXPECT_GE(view.Frames.load(), 5);
  EXPECT_EQ(view.Width.load(), 320);
  EXPECT_EQ(view.Height.load(), 240);
  // Codecs move colours a little; the halves stay far apart.
  const auto level = [](uint32_t C) { return int((C >> 16) & 0xFF) + int((C >> 8) & 0xFF) + int(C & 0xFF); };
  EXPECT_GT(level(view.Top.load()), 600) << std::hex << view.Top.load();
  EXPECT_LT(level(view.Bottom.load()), 120) << std::hex << view.Bottom.load();
  EXPECT_EQ(view.Notices.Count("begin"), 1);
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  EXPECT_EQ(streamStarts.load(), 1);
  EXPECT_FALSE(rig.Camera->IsVideoPlaying());

  // Playing again makes a new player, which plays the file again.
  const int before = view.Frames.load();
  ASSERT_TRUE(PlayToEnd(Media().*GetParam().File));
  EXPECT_GE(view.Frames.load(), before + 5);
  EXPECT_EQ(rig.StreamEnds, (std::vector<Integer>{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(, WinPlayerFiles,
                         ::testing::Values(TPlayCase{"Mp4FFmpeg", &TMedia::Mp4, kFFmpeg},
                                           TPlayCase{"Mp4Graph", &TMedia::Mp4, kGraph},
                                           TPlayCase{"AviFFmpeg", &TMedia::Avi, kFFmpeg},
                                           TPlayCase{"AviGraph", &TMedia::Avi, kGraph},
                                           TPlayCase{"MpegPsFFmpeg", &TMedia::Mpg, kFFmpeg},
                                           TPlayCase{"MpegPsGraph", &TMedia::Mpg, kGraph}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(WinPlayerTest, FFmpegRoadGivesItsSoundToTheCameraSound) {
  UseRoad(kFFmpeg);
  TCamSoundDouble sound;
  rig.Camera->SetCamSound(&sound);
  rig.Camera->FFMpegProperty()->SetAudio(true);
  rig.Camera->SetSourceFileName(Media().Mp4);
  rig.Camera->SetDeviceType(kodtFile);
  rig.Camera->PlayVideoStream();
  // The sound is decoded ahead of the pictures: most of it is there early.
  ASSERT_TRUE(PumpUntil([&] { return sound.Bytes.load() > 20000 && view.Frames.load() >= 1; }));
  EXPECT_EQ(sound.Hooked.load(), 1);
  EXPECT_GT(sound.Bytes.load(), 20000);
  EXPECT_EQ(sound.Rate.load(), 44100);
  // The player and its engine go (joined) before the sound they feed.
  rig.Camera->SetDeviceType(kodtIPCamera);
  rig.Camera->SetCamSound(nullptr);
}

TEST_F(WinPlayerTest, UnplayableFileGivesNoFramesOnEitherRoad) {
  for (TRoad road : {kFFmpeg, kGraph}) {
    SCOPED_TRACE(road);
    UseRoad(road);
    EXPECT_NO_THROW(PlayToEnd(Media().Broken));
    EXPECT_EQ(view.Frames.load(), 0);
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
  }
  // Without a graph the player has nothing to run: its getters answer so.
  TKoPlayer player(true, nullptr, Media().Broken);
  player.CreateVideoDevice();
  EXPECT_FALSE(player.HasMediaControl());
  EXPECT_EQ(player.GetVideoLength(), -1.0);
  EXPECT_EQ(player.GetVolume(), 0);
  EXPECT_EQ(player.GetBalance(), 100);
  EXPECT_FALSE(player.IsVideoPlaying());
}

// A player made directly on the graph road, as the camera makes one.
std::unique_ptr<TKoPlayer> GraphPlayer(const std::string& File, TKoCamera* Camera = nullptr) {
  auto p = std::make_unique<TKoPlayer>(true, Camera, File);
  p->CreateVideoDevice();
  return p;
}

TEST_F(WinPlayerTest, VolumeGoesToTheChosenAudioStream) {
  auto p = GraphPlayer(Media().TwoAudio);
  ASSERT_TRUE(p->HasMediaControl());
  ASSERT_EQ(p->GetSoundStreamsCount(), 2);
  EXPECT_EQ(p->Alias(), "two.mkv");
  EXPECT_EQ(p->VideoWidth(), 320);
  EXPECT_EQ(p->VideoHeight(), 240);

  struct TCase {
    Integer Set, Level, Read;
    Double Gain;
  };
  // 0 and 1 both silence; 50 reads back as 50.
  for (const TCase& c : {TCase{0, -10000, 0, 0.0}, TCase{1, -10000, 0, 0.0}, TCase{10, -5000, 10, 0.003162},
                         TCase{50, -1505, 50, 0.1766}, TCase{100, 0, 100, 1.0}, TCase{250, 0, 100, 1.0}}) {
    SCOPED_TRACE(c.Set);
    p->SetVolume(c.Set);
    EXPECT_EQ(p->GetVolumeSoundStream(0), c.Level);
    EXPECT_EQ(p->GetVolume(), c.Read);
    EXPECT_NEAR(p->RendererGain(0), c.Gain, 0.001);
  }

  // Stream 1 of two: it plays, stream 0 is muted.
  p->SetIndexSoundChannal(1);
  p->SetVolume(50);
  EXPECT_EQ(p->GetVolumeSoundStream(1), -1505);
  EXPECT_EQ(p->GetVolumeSoundStream(0), -10000);
  EXPECT_EQ(p->RendererGain(0), 0.0);
  EXPECT_EQ(p->GetVolume(), 50);

  // An index past the streams is the last stream, never none.
  p->SetIndexSoundChannal(0);
  p->SetIndexSoundChannal(5);
  EXPECT_EQ(p->IndexSoundChannal(), 1);
  EXPECT_EQ(p->GetVolumeSoundStream(1), -1505);
  EXPECT_EQ(p->GetVolumeSoundStream(0), -10000);

  // All streams: the index is -1 and every stream plays.
  p->SetAllSound(true);
  EXPECT_EQ(p->IndexSoundChannal(), -1);
  EXPECT_EQ(p->GetVolumeSoundStream(0), -1505);
  EXPECT_EQ(p->GetVolumeSoundStream(2), -10000);  // no such stream

  // Balance: 200 - v after a set.
  p->SetBalance(30);
  EXPECT_EQ(p->GetBalance(), 170);
  p->SetBalance(100);
  EXPECT_EQ(p->GetBalance(), 100);

  // A volume set before the graph is built reaches its renderers: the
  // chosen stream plays at that level, the other is muted.
  for (const Integer index : {0, -1}) {
    SCOPED_TRACE(index);
    auto early = std::make_unique<TKoPlayer>(true, nullptr, Media().TwoAudio);
    if (index == -1) early->SetAllSound(true);
    early->SetVolume(50);
    early->CreateVideoDevice();
    ASSERT_EQ(early->GetSoundStreamsCount(), 2);
    EXPECT_EQ(early->GetVolumeSoundStream(0), -1505);
    EXPECT_EQ(early->GetVolumeSoundStream(1), index == -1 ? -1505 : -10000);
    EXPECT_NEAR(early->RendererGain(0), 0.1766, 0.001);
    EXPECT_EQ(early->GetVolume(), 50);
  }

  // Without audio streams the index is always -1.
  auto silent = GraphPlayer(Media().VideoOnly);
  ASSERT_TRUE(silent->HasMediaControl());
  EXPECT_EQ(silent->GetSoundStreamsCount(), 0);
  silent->SetIndexSoundChannal(1);
  EXPECT_EQ(silent->IndexSoundChannal(), -1);
  silent->SetVolume(50);
  EXPECT_EQ(silent->GetVolume(), 0);
}

TEST_F(WinPlayerTest, PositionLengthAndSpeedOnTheGraphRoadOnly) {
  auto p = GraphPlayer(Media().Mp4);
  ASSERT_TRUE(p->HasMediaControl());
  EXPECT_NEAR(p->GetVideoLength(), 1.0, 0.15);
  EXPECT_NEAR(p->GetVideoPosition(), 0.0, 0.05);
  p->SetVideoPosition(0.5);
  EXPECT_NEAR(p->GetVideoPosition(), 0.5, 0.11);
  EXPECT_EQ(p->GetVideoSpeed(), 1.0);
  p->SetVideoSpeed(2.0);
  EXPECT_EQ(p->GetVideoSpeed(), 2.0);
  p->SetVideoSpeed(-1.0);  // ignored
  EXPECT_EQ(p->GetVideoSpeed(), 2.0);

  rig.Camera->FFMpegProperty()->SetUseFFMpeg(true);
  if (!IsSupportedFFmpeg()) return;
  TKoPlayer ffmpeg(true, rig.Camera.get(), Media().Mp4);
  ffmpeg.CreateVideoDevice();
  ASSERT_TRUE(ffmpeg.IsFFmpegRoad());
  EXPECT_EQ(ffmpeg.GetVideoLength(), -1.0);
  EXPECT_EQ(ffmpeg.GetVideoPosition(), -1.0);
  EXPECT_EQ(ffmpeg.GetVideoSpeed(), -1.0);
  ffmpeg.SetVideoPosition(0.5);
  EXPECT_EQ(ffmpeg.GetVideoPosition(), -1.0);
}

// ---- the thread ----

class WinPlayerThreads : public WinPlayerTest {};

TEST_F(WinPlayerThreads, StopWhileIdleKeepsTheThreadAndAPlayRunsToItsEnd) {
  KoxPlayerGraphOptions().Paced = true;  // the play lasts its second
  rig.Camera->FFMpegProperty()->SetUseFFMpeg(false);
  auto p = GraphPlayer(Media().Mp4, rig.Camera.get());
  ASSERT_TRUE(p->HasMediaControl());
  StartThread(p.get());
  p->StopVideo();
  p->RunVideo();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames.load() >= 2; }));
  EXPECT_FALSE(p->IsFinished());
  EXPECT_TRUE(p->IsVideoPlaying());
  ASSERT_TRUE(PumpUntil([&] { return view.Notices.Count("done:0") == 1; }));
  // The play went on to its end (a second at 10 frames a second).
  EXPECT_GE(view.Frames.load(), 8);
  EXPECT_FALSE(p->IsVideoPlaying());
  EXPECT_FALSE(p->IsFinished());
}

TEST_F(WinPlayerThreads, PlayerFreedWhilePlayingJoinsItsThread) {
  KoxPlayerGraphOptions().Paced = true;
  for (TRoad road : {kGraph, kFFmpeg}) {
    SCOPED_TRACE(road);
    rig.Camera->FFMpegProperty()->SetUseFFMpeg(road == kFFmpeg);
    if (road == kFFmpeg && !IsSupportedFFmpeg()) continue;
    const int before = view.Frames.load();
    auto* p = new TKoPlayer(true, rig.Camera.get(), Media().Mp4);
    p->CreateVideoDevice();
    StartThread(p);
    p->RunVideo();
    ASSERT_TRUE(PumpUntil([&] { return view.Frames.load() >= before + 2; }));
    TKoBaseThread* t = p;
    delete t;  // the thread stops and is joined: nothing runs on afterwards
  }
}

// The graph road on a ten-second file at its own pace, through a real
// camera.
class WinPlayerGraphThreads : public WinPlayerThreads {
protected:
  void SetUp() override {
    WinPlayerThreads::SetUp();
    if (IsSkipped()) return;
    KoxPlayerGraphOptions().Paced = true;
    rig.Camera->FFMpegProperty()->SetUseFFMpeg(false);
    Player = GraphPlayer(Media().Long, rig.Camera.get());
    ASSERT_TRUE(Player->HasMediaControl());
    StartThread(Player.get());
  }
  void TearDown() override {
    Player.reset();
    WinPlayerThreads::TearDown();
  }
  // Runs the file until Frames more frames arrived.
  void PlayFrames(int Frames) {
    const int before = view.Frames.load();
    Player->RunVideo();
    ASSERT_TRUE(PumpUntil([&] { return view.Frames.load() >= before + Frames; }));
  }
  std::unique_ptr<TKoPlayer> Player;
};

// A seek while the file plays: the play goes on from the new position, and
// the position reads it at once.
TEST_F(WinPlayerGraphThreads, SeekWhilePlayingGoesOnFromTheNewPosition) {
  PlayFrames(2);
  Player->SetVideoPosition(5.0);
  const Double at = Player->GetVideoPosition();
  EXPECT_GE(at, 4.9);  // a frame before, at most
  EXPECT_LT(at, 9.0);
  const int before = view.Frames.load();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames.load() >= before + 5; })) << "frames stopped after the seek";
  EXPECT_GE(Player->GetVideoPosition(), at);
  EXPECT_TRUE(Player->IsVideoPlaying());
  EXPECT_EQ(view.Notices.Count("done:0"), 0);
}

// StopVideo during the play stops it at once (the ten seconds never run
// out); the thread lives on, and the next RunVideo plays again.
TEST_F(WinPlayerGraphThreads, StopVideoStopsThePlayAtOnceAndTheThreadPlaysAgain) {
  PlayFrames(2);
  Player->StopVideo();
  ASSERT_TRUE(PumpUntil([&] { return view.Notices.Count("done:0") == 1; }, std::chrono::seconds(5)))
      << "the play went on after StopVideo";
  EXPECT_FALSE(Player->IsVideoPlaying());
  EXPECT_LT(view.Frames.load(), 50);
  EXPECT_FALSE(Player->IsFinished());

  PlayFrames(3);
  EXPECT_TRUE(Player->IsVideoPlaying());
  EXPECT_FALSE(Player->IsFinished());
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
}

}  // namespace
}  // namespace kelvora
