// The camera sound: the audio source of a camera. It hooks itself into the
// FFmpeg engine the camera's stream thread (or a file player) runs, takes the
// decoded PCM there, reports levels to its viewers and passes the sound on
// under a GUID of its own to its consumers and its audio output.
//
// Threads: DoGetAudio and what it calls run on the engine's decoding thread;
// SetCamera, SetAudioOutput and registration on the main thread. Both setters
// stop the camera's stream before they change a binding, because the engine
// is hooked anew at every stream start.
#pragma once

#include <string>

#include "audio/fmxZkoAudioSourceEx.h"
#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "rtl/Mutex.h"

namespace kelvora {

class TKoCamSound : public TKoAudioSourceWithOutputT<TKoCustomCamSound> {
public:
  explicit TKoCamSound(TComponent* AOwner);
  ~TKoCamSound() override;

  void InitFFmpegObject(TKoxFFMPEG* ffMPEG) override;

  // The text form of the source GUID; setting it parses the text (text that
  // is no GUID leaves the GUID as it was).
  std::string GUID() const;
  void SetGUID(const std::string& Value);
  TGUID GUIDValue() const;

  TKoCamera* Camera() const { return FCamera; }
  // Stops the old camera's stream and detaches from it; reports silence;
  // attaches to the new one (which raises EKoMediaError when it has a sound
  // already). Main thread.
  void SetCamera(TKoCamera* Value);
  void SetAudioOutput(TCustomKoAudioOutput* Value) override;
  bool AllowDropTracks() override { return false; }

  // The output's play position in samples when it is an audio player, else -1.
  Int64 GetPosition();
  // The engine's stream choice, handed through unchanged.
  TKoxGuardedEvent<TKoGetMediaStreamIndexEvent> OnGetAudioStreamIndex;

  // The engine's hooks (decoding thread).
  void DoGetAudio(TObject* Sender, TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex,
                  Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                  TKoBitsPerSample& ABitsPerSample, Integer& AChannels);
  void DoAborted(TObject* Sender);
  void DoStartPlay(TObject* Sender) { DoAborted(Sender); }
  void DoGetPosition(TObject* Sender, Int64& APosition);

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void BeforeDestruction() override;

private:
  // Aborts the camera's stream and waits for it to end.
  void StopCameraStream(TKoCamera* Camera);

  mutable TKoxMutex FGUIDLock;
  TGUID FGUIDValue KOX_GUARDED_BY(FGUIDLock);
  TKoCamera* FCamera = nullptr;  // main thread
};

}  // namespace kelvora
