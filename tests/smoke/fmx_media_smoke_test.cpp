// The Qt 5 package's media player: a file made by ffmpeg plays offscreen and
// reports its video size (the sound goes to whatever sink GStreamer finds;
// the Qt 6 suite checks it against the PulseAudio null sink).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fmx/Forms.h"
#include "fmx/Media.h"
#include "support/app.h"
#include "support/pump.h"

namespace kelvora {
namespace {

// Qt Multimedia's objects need Qt's own events as well as the synchronise queue.
bool PumpQtUntil(const std::function<bool()>& Cond) {
  return PumpUntil([&] {
    Application->ProcessMessages();
    return Cond();
  });
}

TEST(FmxMediaSmoke, PlaysAFileAndKnowsItsSize) {
  test::EnsureApplication();
  const std::string file = (std::filesystem::temp_directory_path() / "kelvora-media-smoke.mp4").string();
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=10:d=2 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
      file;
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the ffmpeg program could not make the clip";
  {
    TMediaPlayer player;
    EXPECT_EQ(player.State(), TMediaState::Unavailable);
    player.SetFileName(file);
    player.SetVolume(0.25f);
    EXPECT_NEAR(player.Volume(), 0.25f, 0.01f);
    player.Play();
    ASSERT_TRUE(PumpQtUntil([&] {
      return player.State() == TMediaState::Playing && player.VideoSize().Width() > 0;
    })) << player.ErrorText();
    EXPECT_EQ(player.VideoSize(), TSizeF(320, 240));
    player.Stop();
    EXPECT_EQ(player.State(), TMediaState::Stopped);
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kelvora
