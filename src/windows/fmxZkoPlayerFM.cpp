#include "windows/fmxZkoPlayerFM.h"

#include <cmath>

#include "camera/fmxZkoCamera.h"
#include "fmx/Media.h"

namespace kelvora::playerfm {

TKoPlayer::TKoPlayer(bool CreateSuspended, TKoCamera* ACamera, const std::string& AFromFileName)
    : TKoCustomPlayer(CreateSuspended, ACamera, AFromFileName) {}

TKoPlayer::~TKoPlayer() {
  Stop();
  FMediaPlayer.reset();
}

void TKoPlayer::SetFramePerSec(Double Value) {
  TKoCustomPlayer::SetFramePerSec(Value);
  SetVideoResolution(VideoResolution());
}

void TKoPlayer::CreateVideoDevice() {
  const size_t slash = FFromFileName.find_last_of('/');
  FAlias = slash == std::string::npos ? FFromFileName : FFromFileName.substr(slash + 1);
  // Made here, on the main thread: a run finds it ready and Qt keeps it on
  // the thread that made it.
  if (!FFromFileName.empty() && !FMediaPlayer) {
    FMediaPlayer = std::make_unique<TMediaPlayer>();
    FMediaPlayer->SetFileName(FFromFileName);
  }
}

void TKoPlayer::DestroyVideoDevice() {
  if (!FMediaPlayer) return;
  FMediaPlayer->Stop();
  if (TKoCamera* camera = KoCamera.load()) FOnEndVideoStream.Raise(static_cast<TObject*>(camera), 0);
}

bool TKoPlayer::IsVideoPlaying() { return FMediaPlayer && FMediaPlayer->State() == TMediaState::Playing; }

void TKoPlayer::PlayVideoStream() {
  if (!FMediaPlayer) return;
  if (FAborting.load()) {
    ClearCameraFrame();
    return;
  }
  DoOnStartVideo();
  DoOnStreamStarted();
  RunMediaPlayer();
}

void TKoPlayer::RunMediaPlayer() {
  if (TKoCamera* camera = KoCamera.load()) camera->ResetAbort();
  if (FFromFileName.empty() || FAborting.load() || Terminated()) return;
  Synchronize([this] {
    if (FMediaPlayer) FMediaPlayer->Play();
  });
}

void TKoPlayer::AbortPlayback() {
  if (FAborting.exchange(true)) return;
  // The media object is the main thread's; a stop from elsewhere goes there.
  const auto stop = [this] {
    if (FMediaPlayer) FMediaPlayer->Stop();
    if (TKoCamera* camera = KoCamera.load()) {
      FOnEndVideoStream.Raise(static_cast<TObject*>(camera), 0);
      camera->CallDoneVideoStream(0);
    }
  };
  if (TThread::IsMainThread())
    stop();
  else
    Synchronize(stop);
  FAborting = false;
}

void TKoPlayer::StartVideo() {
  if (TKoCamera* camera = KoCamera.load()) camera->DoOnStartVideoStream();
}

void TKoPlayer::SetVolume(Integer Value) {
  if (FMediaPlayer) FMediaPlayer->SetVolume(Single(Value) / 100.0f);
}

Integer TKoPlayer::GetVolume() {
  return FMediaPlayer ? Integer(std::nearbyint(FMediaPlayer->Volume() * 100.0f)) : 0;
}

Integer TKoPlayer::VideoWidth() {
  return FMediaPlayer ? Integer(std::nearbyint(FMediaPlayer->VideoSize().Width())) : 0;
}

Integer TKoPlayer::VideoHeight() {
  return FMediaPlayer ? Integer(std::nearbyint(FMediaPlayer->VideoSize().Height())) : 0;
}

}  // namespace kelvora::playerfm
