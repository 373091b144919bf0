/*
 * Runs a file player's worker thread and relays its events to a camera. RunVideo and StopVideo set
 * flags and signal Event; Execute waits on it, takes the flags and calls the derived class's
 * PlayVideoStream or AbortPlayback. The notifications go to the main thread and read KoCamera
 * there, so a camera detached in the meantime is not called.
 */
#include "windows/fmxZkoCustomPlayer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"

namespace kelvora {

// Volume 50 gives 8495 - 10000 = -1505, which KoxPlayerLevelToVolume turns back into 50. The early
// return also keeps 0 away from log10, where the result would be minus infinity.
Integer KoxPlayerVolumeToLevel(Integer Volume) {
  const Integer v = std::clamp<Integer>(Volume, 0, 100);
  if (v <= 1) return -10000;
  return static_cast<Integer>(std::nearbyint(5000.0 * std::log10(static_cast<double>(v)))) - 10000;
}

Integer KoxPlayerLevelToVolume(Integer Level) {
  if (Level <= -10000) return 0;
  return static_cast<Integer>(std::nearbyint(std::pow(10.0, (Level + 10000) / 5000.0)));
}

std::string KoxPlayerFileFailure(const std::string& FileName) {
  if (FileName.empty())
    return KoxSourceFailureText(kosfNoFileName,
                                "SourceFileName is empty (the camera's Filename names where "
                                "ToFile records, not a file to play)");
  std::error_code ec;
  if (std::filesystem::is_regular_file(FileName, ec)) return {};
  return KoxSourceFailureText(kosfNoFile, FileName,
                              std::filesystem::exists(FileName, ec) ? "not a regular file" : "");
}

TKoCustomPlayer::TKoCustomPlayer(bool CreateSuspended, TKoCamera* ACamera, const std::string& AFromFileName)
    : TKoBaseThread(CreateSuspended), KoCamera(ACamera), FFromFileName(AFromFileName) {
  FEvent = std::make_unique<TEvent>(false, false);
  Event = FEvent.get();
}

// Stop cannot be used here: the derived part is already gone and AbortPlayback is pure virtual in
// this class.
TKoCustomPlayer::~TKoCustomPlayer() {
  // The derived player has stopped its play already (Stop); only the thread
  // may still be waiting.
  JoinThread();
  FBeginDoneVideo = nullptr;
  FOnStartVideoStream = nullptr;
  FOnEndVideoStream = nullptr;
  TKoxSafeLock lock(FCriticalSection);
  Event = nullptr;
  FEvent.reset();
}

void TKoCustomPlayer::Stop() {
  Terminate();
  // Has to precede the join, which would otherwise wait for the play to reach its end by itself.
  AbortPlayback();
  JoinThread();
}

void TKoCustomPlayer::JoinThread() {
  // Terminate comes before the signal, so a worker woken from its wait finds the flag set and
  // leaves its loop.
  Terminate();
  if (Event) Event->SetEvent();
  if (Started()) WaitFor();
  TThread::RemoveQueuedEvents(this);
}

void TKoCustomPlayer::SetOnDebugData(TKoDataReadDebugEvent Value) {
  FDebugAssigned = static_cast<bool>(Value);
}

void TKoCustomPlayer::BeforeDestruction() {
  Stop();
  TKoBaseThread::BeforeDestruction();
}

void TKoCustomPlayer::RunVideo() {
  // The latest request wins: a stop not yet carried out is dropped.
  vStop = false;
  FPlayStop = false;
  vRun = true;
  if (Event) Event->SetEvent();
}

void TKoCustomPlayer::StopVideo() {
  // Clearing vRun cancels a play not yet begun. FPlayStop is set before AbortPlayback, so a play
  // that is just starting can still see the request.
  vRun = false;
  FPlayStop = true;
  // A play under way stops delivering now, not when it reaches its end.
  if (FInPlay.load()) AbortPlayback();
  vStop = true;
  if (Event) Event->SetEvent();
}

void TKoCustomPlayer::Abort() {
  Terminate();
  AbortPlayback();
  if (Event) Event->SetEvent();
}

void TKoCustomPlayer::SetFramePerSec(Double Value) { FFramePerSec = Value; }

void TKoCustomPlayer::SetIndexSoundChannal(Integer Value) {
  // An index past the streams would mute every one of them: the last stream
  // there is, or none.
  const Integer count = GetSoundStreamsCount();
  // With three streams a request for 7 selects stream 2; without streams the index is -1 and
  // SetSoundStream is not called.
  const Integer index = Value < 0 || count <= 0 ? -1 : std::min(Value, count - 1);
  FIndexSoundChannal = index;
  if (Value == -1)
    FAllSound = true;
  else if (index >= 0)
    SetSoundStream(index);
}

void TKoCustomPlayer::SetAllSound(bool Value) {
  FAllSound = Value;
  EnabledAllSoundStream(Value);
  if (Value) FIndexSoundChannal = -1;
}

void TKoCustomPlayer::Execute() {
  IsState = kotsRun;
  TKoStateFinisher finisher(this);
  try {
    while (!Terminated() && Event) {
      // A request that came while the last one ran is taken without waiting.
      if (!vRun.load() && !vStop.load() && !vEnd.load() && Event->WaitFor(INFINITE) != wrSignaled) break;
      if (Terminated()) break;
      // The exchange takes and clears the request in one step, so a RunVideo during the play sets
      // it anew and the next pass plays again.
      if (vRun.exchange(false)) {
        SetName();
        // The guard below resets this even if PlayVideoStream throws; such an exception leaves the
        // loop and ends the thread.
        FInPlay = true;
        struct TOut {
          std::atomic<bool>& F;
          ~TOut() { F = false; }
        } out{FInPlay};
        PlayVideoStream();
      } else if (vStop.exchange(false)) {
        Synchronize([this] { AbortPlayback(); });
      }
      if (vEnd.load()) break;
    }
  } catch (...) {
    // A player reports through its notifications, never by raising.
  }
}

void TKoCustomPlayer::DoOnStartVideo() {
  // Rearms DoOnStreamStarted, whose exchange lets only the first call through until the next
  // reset.
  FStreamStarted = false;
  Synchronize([this] {
    if (TKoCamera* camera = KoCamera.load()) {
      FBeginDoneVideo.Raise(static_cast<TObject*>(camera));
      camera->CallBeginVideoStream();
    }
  });
}

void TKoCustomPlayer::DoOnStreamStarted() {
  if (FStreamStarted.exchange(true)) return;
  Synchronize([this] {
    if (TKoCamera* camera = KoCamera.load()) FOnStartVideoStream.Raise(static_cast<TObject*>(camera));
  });
}

void TKoCustomPlayer::DoOnEndVideo(Integer Status, const std::string& Reason) {
  // Capturing by reference relies on Synchronize returning only after the call has run.
  Synchronize([&] {
    if (TKoCamera* camera = KoCamera.load()) {
      if (Status != 0) camera->ReportFailure(Reason);
      FOnEndVideoStream.Raise(static_cast<TObject*>(camera), Status);
      camera->CallDoneVideoStream(Status);
    }
  });
}

void TKoCustomPlayer::ClearCameraFrame() {
  Synchronize([this] {
    if (TKoCamera* camera = KoCamera.load()) camera->CallClearLastFrame();
  });
}

void TKoCustomPlayer::ReportFrame(Int64 Size) {
  if (!FDebugAssigned.load()) return;
  if (TKoCamera* camera = KoCamera.load()) KoPostMessageDebug(camera, Size, FFromFileName);
}

}  // namespace kelvora
