// The framework media player alternative over Qt Multimedia, offscreen, its
// sound into the PulseAudio null sink of the tests' peer; and the engines of
// the suite playing after Qt Multimedia has loaded GStreamer and FFmpeg.
#include "windows/fmxZkoPlayerFM.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "audio/pulse_peer.h"
#include "camera/camera_support.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "fmx/Forms.h"
#include "fmx/Media.h"
#include "support/app.h"
#include "support/pump.h"
#include "support/temp_dir.h"
#include "windows/fmxZkoWinPlayer.h"

namespace kelvora {
namespace {

// Qt Multimedia's objects need Qt's own events as well as the synchronise queue.
bool PumpQtUntil(const std::function<bool()>& Cond) {
  return PumpUntil([&] {
    Application->ProcessMessages();
    return Cond();
  });
}

using namespace camtest;

// Two seconds at 320x240 with a tone; made once per process.
const std::string& Clip() {
  static const std::string clip = [] {
    const std::string dir = test::ProcessTempDir("kelvora-playerfm");
    if (dir.empty()) return std::string();
    const std::string file = dir + "/clip.mp4";
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=10:d=2 "
        "-f lavfi -i sine=f=440:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
        "-c:a aac -shortest " +
        file;
    return std::system(make.c_str()) == 0 ? file : std::string();
  }();
  return clip;
}

class PlayerFMThreads : public ::testing::Test {
protected:
  void SetUp() override {
    test::EnsureApplication();
    if (Clip().empty()) GTEST_SKIP() << "the ffmpeg program could not make the clip";
    const std::string why = pulse.Start();
    if (!why.empty()) GTEST_SKIP() << why;
    rig.Add(&view);
  }
  test::PulsePeer pulse;
  TCamViewDouble view;
  TCameraRig rig;
};

TEST_F(PlayerFMThreads, PlaysTheFileAndTellsTheCamera) {
  auto* p = new playerfm::TKoPlayer(true, rig.Camera.get(), Clip());
  std::vector<Integer> ends;
  p->SetOnDoneVideo([&](TObject*, Integer Status) { ends.push_back(Status); });
  p->CreateVideoDevice();
  EXPECT_EQ(p->Alias(), "clip.mp4");
  ASSERT_NE(p->MediaPlayer(), nullptr);  // ready before the first run
  EXPECT_FALSE(p->IsVideoPlaying());
  // Without audio streams of its own the index is always -1.
  p->SetIndexSoundChannal(5);
  EXPECT_EQ(p->IndexSoundChannal(), -1);
  StartThread(p);
  p->RunVideo();
  ASSERT_TRUE(PumpQtUntil([&] { return p->IsVideoPlaying() && p->VideoWidth() > 0; }))
      << p->MediaPlayer()->ErrorText();
  EXPECT_EQ(p->VideoWidth(), 320);
  EXPECT_EQ(p->VideoHeight(), 240);
  EXPECT_EQ(view.Notices.Count("begin"), 1);
  p->SetVolume(40);
  EXPECT_EQ(p->GetVolume(), 40);
  EXPECT_EQ(p->GetVideoLength(), -1.0);

  // A stop from the camera's side ends the play and tells the end.
  p->StopVideo();
  ASSERT_TRUE(PumpQtUntil([&] { return !p->IsVideoPlaying() && ends.size() == 1; }));
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  EXPECT_FALSE(p->IsFinished());  // idle: the thread lives on
  p->SetOnDoneVideo(nullptr);
  TKoBaseThread* t = p;
  delete t;
}

// Qt Multimedia has GStreamer and libavcodec in the process by now: the
// suite's loaders share them, and both roads of the file player still play.
TEST_F(PlayerFMThreads, BothEnginesPlayWithQtMultimediaLoadedFirst) {
  {
    TMediaPlayer qt;
    qt.SetFileName(Clip());
    qt.Play();
    ASSERT_TRUE(
        PumpQtUntil([&] { return qt.State() == TMediaState::Playing && qt.VideoSize().Width() > 0; }));
    qt.Stop();
  }
  KoxRegisterFFmpegSupportProbe([] { return IsSupportedFFmpegLibs(); });
  ffm::fmxZkoFFMPEGObject_Startup();
  const TKoPlayerGraphOptions saved = KoxPlayerGraphOptions();
  KoxPlayerGraphOptions().AudioSink = "fakesink sync=false";
  KoxPlayerGraphOptions().Paced = false;
  for (bool ffmpeg : {false, true}) {
    SCOPED_TRACE(ffmpeg);
    rig.Camera->FFMpegProperty()->SetUseFFMpeg(ffmpeg);
    if (ffmpeg ? !IsSupportedFFmpeg() : !KoxGraphLayerAvailable()) continue;
    const int before = view.Frames.load();
    auto* p = new TKoPlayer(true, rig.Camera.get(), Clip());
    p->CreateVideoDevice();
    EXPECT_EQ(p->IsFFmpegRoad(), ffmpeg);
    StartThread(p);
    p->RunVideo();
    EXPECT_TRUE(PumpUntil([&] { return view.Frames.load() >= before + 3; }));
    TKoBaseThread* t = p;
    delete t;
  }
  KoxPlayerGraphOptions() = saved;
  KoxRegisterFFmpegCreator(nullptr);
  KoxRegisterFFmpegSupportProbe({});
}

}  // namespace
}  // namespace kelvora
