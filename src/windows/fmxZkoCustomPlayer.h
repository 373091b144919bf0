// The video file player as the camera component drives it, whatever plays
// the file: a worker thread that carries out run and stop requests, the
// property set the camera talks to, the start and end notifications, and
// the choice of the audio stream the volume controls.
// The camera's calls and the properties run on the main thread; RunVideo and
// StopVideo only set a flag and wake the worker, which plays on its own
// thread. A concrete player joins its thread in its own destructor (Stop),
// while the parts its body uses are still whole.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "foundation/fmxZkoType_Settings.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/SyncObjs.h"

namespace kelvora {

class TKoCamera;

// The volume of the renderers in hundredths of a decibel (-10000 silent .. 0
// full) for a volume of 0..100 (clamped): round(5000 log10 v) - 10000, where
// 0 and 1 both silence.
Integer KoxPlayerVolumeToLevel(Integer Volume);
// Back: -10000 (or less) reads 0, any other level round(10^((l + 10000) / 5000)).
Integer KoxPlayerLevelToVolume(Integer Level);
// Why a file player cannot play FileName, in the words every file road uses:
// no file name, or no regular file by that name; "" for a file to try.
std::string KoxPlayerFileFailure(const std::string& FileName);

class TKoCustomPlayer : public TKoBaseThread, public IKoPlayer {
public:
  TKoCustomPlayer(bool CreateSuspended, TKoCamera* ACamera, const std::string& AFromFileName);
  ~TKoCustomPlayer() override;

  // ---- IKoPlayer: the thread and the camera's links ----
  TKoBaseThread* Thread() override { return this; }
  void SetCamera(TKoCamera* Value) override { KoCamera = Value; }
  const std::string& FromFileName() const override { return FFromFileName; }
  void SetOnStartVideo(TNotifyEvent Value) override { FOnStartVideoStream = std::move(Value); }
  void SetOnDoneVideo(TKoCamDoneEvent Value) override { FOnEndVideoStream = std::move(Value); }
  void SetOnBeginVideo(TNotifyEvent Value) override { FBeginDoneVideo = std::move(Value); }
  void SetOnDebugData(TKoDataReadDebugEvent Value) override;
  void RunVideo() override;
  // The camera's stop (and the thread protocol's): the play ends and so does
  // the thread.
  void Abort() override;
  Integer Brightness() const override { return FBrightness.load(); }
  Integer Contrast() const override { return FContrast.load(); }

  // Stops the play: a play under way stops delivering at once and ends, one
  // asked for but not begun never begins, and the thread lives on for a
  // later RunVideo (unless the play cannot be run again: EndAfterPlay).
  // While idle the worker stops on the main thread.
  void StopVideo();

  // ---- what a concrete player gives ----
  virtual bool GetFlipHorizontally() { return false; }
  virtual bool GetFlipVertically() { return false; }
  virtual void SetFlipHorizontally(bool) {}
  virtual void SetFlipVertically(bool) {}
  virtual void SetQuality(TKoQualityType) {}
  virtual Integer GetBalance() { return 0; }
  virtual void SetBalance(Integer) {}
  virtual void SetVolume(Integer Value) = 0;
  virtual Integer GetVolume() = 0;
  virtual Double GetVideoLength() { return -1.0; }
  virtual void SetVideoPosition(Double) {}
  virtual Double GetVideoPosition() { return -1.0; }
  virtual void SetVideoSpeed(Double) {}
  virtual Double GetVideoSpeed() { return -1.0; }
  virtual Integer VideoWidth() { return 0; }
  virtual Integer VideoHeight() { return 0; }
  virtual void GetVideoProperty() {}
  // The audio streams; the level of stream n (-10000 when there is none).
  virtual Integer GetSoundStreamsCount() { return 0; }
  virtual Integer GetVolumeSoundStream(Integer) { return -10000; }
  virtual void SetSoundStream(Integer) {}
  virtual void EnabledSoundStream(Integer, bool) {}
  virtual void EnabledAllSoundStream(bool) {}
  // The stream the volume controls: n clamped to the streams there are
  // (-1 for all of them, and always without streams); a stream index makes
  // that stream the one heard.
  virtual void SetIndexSoundChannal(Integer Value);
  Integer IndexSoundChannal() const { return FIndexSoundChannal.load(); }
  // All streams heard (the index becomes -1) or all muted.
  virtual void SetAllSound(bool Value);
  bool AllSound() const { return FAllSound.load(); }
  virtual void PlayerAudio() {}

  // ---- properties ----
  TKoVideoResolution VideoResolution() const { return FVideoResolution.load(); }
  Double FramePerSec() const { return FFramePerSec.load(); }
  void SetFramePerSec(Double Value) override;
  const std::string& Alias() const { return FAlias; }
  bool Aborting() const { return FAborting.load(); }
  // The events as the camera set them (tests read them).
  TKoxGuardedEvent<TNotifyEvent> FBeginDoneVideo, FOnStartVideoStream;
  TKoxGuardedEvent<TKoCamDoneEvent> FOnEndVideoStream;

  // The owning camera, set by the camera after creation.
  std::atomic<TKoCamera*> KoCamera{nullptr};

protected:
  void Execute() override;
  // Free() stops the play and the thread before the object goes.
  void BeforeDestruction() override;
  // Plays the file to its end or a stop (player thread).
  virtual void PlayVideoStream() = 0;
  // Stops a play without ending the thread (any thread).
  virtual void AbortPlayback() = 0;
  // True once StopVideo asked the current (or next) play to end, until the
  // next RunVideo; a play tests it before it starts and while it runs.
  bool PlayStopRequested() const { return FPlayStop.load(); }
  // The thread ends once the play under way returns: what plays it cannot
  // play again.
  void EndAfterPlay() {
    vEnd = true;
    if (Event) Event->SetEvent();
  }
  // Ends the thread and joins it; the most-derived destructor calls it.
  void Stop();
  // Ends the thread and waits for it, without touching the play.
  void JoinThread();

  // On the main thread: OnVideoStart, the camera's views and senders told
  // that the stream began; and OnStartVideoStream, once per play.
  void DoOnStartVideo();
  void DoOnStreamStarted();
  // On the main thread: OnEndVideoStream and the camera told (status 0).
  void DoOnEndVideo() { DoOnEndVideo(0, {}); }
  // The same with Status; a failure's Reason goes to the camera first.
  void DoOnEndVideo(Integer Status, const std::string& Reason);
  // Asks the camera's views to clear their last frame (main thread).
  void ClearCameraFrame();
  // Sends the frame's byte count to the camera's debug event.
  void ReportFrame(Int64 Size);

  const std::string FFromFileName;
  std::string FAlias;  // main thread
  std::atomic<Integer> FBrightness{96}, FContrast{4};
  std::atomic<TKoVideoResolution> FVideoResolution{koDefault};
  std::atomic<Double> FFramePerSec{25.0};
  std::atomic<bool> FAborting{false};
  std::atomic<bool> vRun{false}, vStop{false}, vEnd{false};
  std::atomic<bool> FPlayStop{false};  // see PlayStopRequested
  std::atomic<bool> FInPlay{false};    // the worker is inside PlayVideoStream
  std::atomic<Integer> FIndexSoundChannal{0};
  std::atomic<Integer> FVolume{0};  // level of the renderers, -10000..0
  std::atomic<bool> FAllSound{false};
  std::atomic<bool> FStreamStarted{false};  // OnStartVideoStream fired this play
  std::atomic<bool> FDebugAssigned{false};
  // Serialises frame hand-off against teardown and restarts.
  TKoCriticalSection FCriticalSection;
  TKoxBitmap bmp;  // the frame being handed on (frame thread, under FCriticalSection)

private:
  std::unique_ptr<TEvent> FEvent;
};

}  // namespace kelvora
