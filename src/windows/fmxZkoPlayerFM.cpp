#include "windows/fmxZkoPlayerFM.h"

#include <chrono>
#include <cmath>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "fmx/Media.h"

namespace kelvora::playerfm {

TKoPlayer::TKoPlayer(bool CreateSuspended, TKoCamera* ACamera, const std::string& AFromFileName)
    : TKoCustomPlayer(CreateSuspended, ACamera, AFromFileName) {}

TKoPlayer::~TKoPlayer() {
  Stop();
  if (FMediaPlayer) FMediaPlayer->OnEvent = nullptr;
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
    FMediaPlayer->OnEvent = [this](TMediaEvent Event) { MediaEvent(Event); };
    FMediaPlayer->SetFileName(FFromFileName);
  }
}

void TKoPlayer::DestroyVideoDevice() { AbortPlayback(); }

bool TKoPlayer::IsVideoPlaying() {
  TKoxMutexLock lock(FPlayLock);
  return FPlayOn && FPlayed && !FPlayEnded;
}

void TKoPlayer::PlayVideoStream() {
  if (FAborting.load()) {
    ClearCameraFrame();
    return;
  }
  // No media object was made for the file: nothing begins.
  if (!FFromFileName.empty() && !FMediaPlayer) return;
  {
    TKoxMutexLock lock(FPlayLock);
    FPlayOn = true;
    FPlayed = FStopAsked = FPlayEnded = false;
    FEndStatus = 0;
    FEndReason.clear();
  }
  // The play begins here, also one that fails at once: its begin comes
  // before its end, as on every other road.
  DoOnStartVideo();
  if (const std::string why = KoxPlayerFileFailure(FFromFileName); !why.empty())
    EndPlay(1, why);
  else
    Synchronize([this] { RunMediaPlayer(); });

  // The media object tells its course on the main thread; the start and the
  // end are told from here, through the main thread's queue, never from
  // inside a signal of the media object.
  Integer status = 0;
  std::string reason;
  {
    bool told = false;
    TKoxUniqueLock lock(FPlayLock);
    for (;;) {
      if (FPlayed && !told) {
        told = true;
        lock.unlock();
        Synchronize([this] {
          bool tell;
          {
            TKoxMutexLock l(FPlayLock);
            tell = !FStopAsked;
          }
          if (tell) DoOnStreamStarted();
        });
        lock.lock();
        continue;
      }
      if (FPlayEnded) break;
      if (Terminated() || PlayStopRequested()) {
        // Every stop settles the end itself; this only keeps a stop that
        // came some other way from waiting for ever.
        FStopAsked = FPlayEnded = true;
        break;
      }
      FPlayWake.wait_for(lock, std::chrono::milliseconds(500));
    }
    status = FEndStatus;
    reason = FEndReason;
    FPlayOn = false;
  }
  DoOnEndVideo(status, reason);
}

void TKoPlayer::RunMediaPlayer() {
  if (TKoCamera* camera = KoCamera.load()) camera->ResetAbort();
  bool ended;
  {
    TKoxMutexLock lock(FPlayLock);
    ended = FPlayEnded;
  }
  if (ended) return;
  if (!FMediaPlayer || FAborting.load() || Terminated() || PlayStopRequested()) {
    EndPlay(0, {});
  } else if (FMediaFailed) {
    EndPlay(1, MediaFailure());
  } else if (!FMediaPlayer->Available()) {
    EndPlay(1, KoxSourceFailureText(kosfOther, FFromFileName, "Qt Multimedia has no backend to play it"));
  } else {
    FMediaPlayer->Play();
  }
}

void TKoPlayer::MediaEvent(TMediaEvent Event) {
  switch (Event) {
    case TMediaEvent::Playing: {
      TKoxMutexLock lock(FPlayLock);
      if (!FPlayOn || FPlayEnded) return;
      FPlayed = true;
      FPlayWake.notify_all();
      return;
    }
    case TMediaEvent::Ended: {
      {
        // A media that reached its end has played, however short it was.
        TKoxMutexLock lock(FPlayLock);
        if (FPlayOn && !FPlayEnded) FPlayed = true;
      }
      EndPlay(0, {});
      return;
    }
    case TMediaEvent::Failed: {
      // The framework may tell more than one error for one cause; its first
      // words say the most.
      if (!FMediaFailed) FMediaError = FMediaPlayer ? FMediaPlayer->ErrorText() : std::string();
      FMediaFailed = true;
      bool played;
      {
        TKoxMutexLock lock(FPlayLock);
        played = FPlayed;
      }
      // A media that broke off after it played ends as played, as a stream
      // that delivered data does on every road.
      if (played)
        EndPlay(0, {});
      else
        EndPlay(1, MediaFailure());
      return;
    }
  }
}

void TKoPlayer::EndPlay(Integer Status, const std::string& Reason) {
  TKoxMutexLock lock(FPlayLock);
  if (!FPlayOn || FPlayEnded) return;
  FPlayEnded = true;
  FEndStatus = Status;
  FEndReason = Reason;
  FPlayWake.notify_all();
}

std::string TKoPlayer::MediaFailure() const {
  std::string detail = FMediaError;
  if (!detail.empty() && detail.back() == '.') detail.pop_back();
  return KoxSourceFailureText(kosfNotMedia, FFromFileName, detail);
}

void TKoPlayer::AbortPlayback() {
  if (FAborting.exchange(true)) return;
  {
    TKoxMutexLock lock(FPlayLock);
    if (FPlayOn) FStopAsked = true;
  }
  EndPlay(0, {});
  // The media object is the main thread's; a stop from elsewhere goes there.
  const auto stop = [this] {
    if (FMediaPlayer) FMediaPlayer->Stop();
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
