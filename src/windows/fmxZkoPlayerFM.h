// A player alternative that plays a file through the framework's media
// player (Qt Multimedia) instead of FFmpeg or a graph. It hands no frames to
// the camera: it starts and stops the framework's playback and tells the
// camera when the stream begins and ends. The camera never creates it;
// applications make it themselves. The media object is a Qt object: it is
// made in CreateVideoDevice and used only on the main thread (the player
// thread reaches it through Synchronize).
#pragma once

#include <memory>

#include "windows/fmxZkoCustomPlayer.h"

namespace kelvora {
class TMediaPlayer;
}

namespace kelvora::playerfm {

class TKoPlayer : public TKoCustomPlayer {
public:
  TKoPlayer(bool CreateSuspended, TKoCamera* ACamera, const std::string& AFromFileName);
  ~TKoPlayer() override;

  void SetVideoResolution(TKoVideoResolution Value) override { FVideoResolution = Value; }
  void SetFramePerSec(Double Value) override;
  // The alias, and the media object for the file (main thread).
  void CreateVideoDevice() override;
  void DestroyVideoDevice() override;
  bool IsVideoPlaying() override;
  bool SetFlipHorizontallyFlipVertically(bool, bool) override { return false; }
  void SetBrightness(Integer) override {}
  void SetContrast(Integer) override {}

  // 0..100 on the media object's 0..1 scale; 0 without one.
  void SetVolume(Integer Value) override;
  Integer GetVolume() override;
  Integer VideoWidth() override;
  Integer VideoHeight() override;
  void StartVideo();
  TMediaPlayer* MediaPlayer() const { return FMediaPlayer.get(); }

protected:
  void PlayVideoStream() override;
  void AbortPlayback() override;

private:
  void RunMediaPlayer();
  std::unique_ptr<TMediaPlayer> FMediaPlayer;  // main thread
};

}  // namespace kelvora::playerfm
