// A player alternative that plays a file through the framework's media
// player (Qt Multimedia) instead of FFmpeg or a graph. It hands no frames to
// the camera: it starts and stops the framework's playback and tells the
// camera when the stream begins and ends. The camera never creates it;
// applications make it themselves (KoxRegisterPlayerCreator).
// Each play is one start and one end, as on the other file roads: the start
// once the media really plays, the end at the end of the media (0), after a
// stop (0), or when the file cannot be played (1, the reason in the camera's
// LastError). The player thread waits in PlayVideoStream for that end and
// tells it.
// Threads: the media object is a Qt object, made in CreateVideoDevice and
// used only on the main thread, where Qt's signals arrive (the main thread
// must run Qt's event loop); the player thread reaches it through
// Synchronize.
#pragma once

#include <memory>
#include <string>

#include "rtl/Mutex.h"
#include "windows/fmxZkoCustomPlayer.h"

namespace kelvora {
class TMediaPlayer;
enum class TMediaEvent;
}  // namespace kelvora

namespace kelvora::playerfm {

class TKoPlayer : public TKoCustomPlayer {
public:
  TKoPlayer(bool CreateSuspended, TKoCamera* ACamera, const std::string& AFromFileName);
  ~TKoPlayer() override;

  void SetVideoResolution(TKoVideoResolution Value) override { FVideoResolution = Value; }
  void SetFramePerSec(Double Value) override;
  // The alias, and the media object for the file (main thread).
  void CreateVideoDevice() override;
  // Ends the play under way (0); the play tells its end.
  void DestroyVideoDevice() override;
  // The media of the play under way plays: from its start until its end
  // (any thread).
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
  // Begins the play, starts the media and waits for its end (player thread).
  void PlayVideoStream() override;
  void AbortPlayback() override;

private:
  // Starts the media, or ends the play at once (main thread).
  void RunMediaPlayer();
  // What the media object tells (main thread).
  void MediaEvent(TMediaEvent Event);
  // Settles the end of the play under way, once, and wakes it (any thread).
  void EndPlay(Integer Status, const std::string& Reason);
  // The reason of a file the framework could not play (main thread).
  std::string MediaFailure() const;

  std::unique_ptr<TMediaPlayer> FMediaPlayer;  // main thread
  // The framework failed the file, with its first words: the media object
  // keeps its error, so later plays fail the same way (main thread).
  bool FMediaFailed = false;
  std::string FMediaError;

  // The play under way, from its begin (OnVideoStart) until its end is told.
  TKoxMutex FPlayLock;
  TKoxCondition FPlayWake;  // the media played, or the end was settled
  bool FPlayOn KOX_GUARDED_BY(FPlayLock) = false;
  bool FPlayed KOX_GUARDED_BY(FPlayLock) = false;     // the media really played
  bool FStopAsked KOX_GUARDED_BY(FPlayLock) = false;  // a stop came: no start is told after it
  bool FPlayEnded KOX_GUARDED_BY(FPlayLock) = false;
  Integer FEndStatus KOX_GUARDED_BY(FPlayLock) = 0;
  std::string FEndReason KOX_GUARDED_BY(FPlayLock);
};

}  // namespace kelvora::playerfm
