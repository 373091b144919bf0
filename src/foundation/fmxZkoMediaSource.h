// The base components of everything that produces media: the registration
// lists of views, senders, recorders and audio viewers, the audio fan-out,
// and the frame rate of a video source. Consumers register and unregister on
// the main thread; fan-outs run on the producer's worker thread (a drawing
// stage, an audio delivery thread). Both hold the source's registration lock.
#pragma once

#include <atomic>
#include <functional>

#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Settings.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Classes.h"

namespace kelvora {

class TKoCamControl;

// The duration in milliseconds of a PCM buffer:
// Round(ASize x 1000 / (ASamplesPerSec x (AChannels x bits div 8))), with
// 8 bits for kobps8 and 16 for kobps16, halves to even. Computed in 64 bits;
// a rate, channel count or frame size that is not positive (a peer may send
// one) gives 0, and a result beyond 32 bits is capped.
Cardinal GetTrackMSec(Cardinal ASize, Integer ASamplesPerSec, TKoBitsPerSample ABitsPerSample,
                      Integer AChannels);

// One PCM buffer handed to an audio source's event; every value is passed by
// reference, and what the handler changes is what later consumers receive.
using TKoAudioEvent = std::function<void(
    TObject* Sender, TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex, Int64& AStartTime,
    Cardinal& ADuration, Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample, Integer& AChannels)>;

// Walks a registration list in order, calling Fn(item) for each, under the
// owner's RegistrationLock (held by the caller). Fn may unregister the item
// it was given, on this thread, and the walk goes on with the next one; at
// most as many calls as the list had items when the walk began.
template <class T, class F>
void KoxForEachRegistered(const TList<T*>& List, F&& Fn) {
  int i = 0;
  for (int calls = 0, n = List.Count(); calls < n && i < List.Count(); ++calls) {
    T* item = List[i];
    Fn(item);
    if (i < List.Count() && List[i] == item) ++i;
  }
}

// Any source; keeps the registered recorders.
//
// Lock order: an owner's display lock (the camera's), then
// RegistrationLock. Registration and every walk over the lists (a fan-out)
// hold RegistrationLock, so a consumer may register while frames or audio
// flow. It is recursive: a consumer called from a fan-out may unregister on
// that thread, and KoxForEachRegistered walks so that this breaks nothing.
//
// Destroy a source with Free(): its free notifications (consumers then
// unregister) go out from BeforeDestruction while every list is alive.
class TKoMediaSource : public TComponent {
public:
  explicit TKoMediaSource(TComponent* AOwner);
  ~TKoMediaSource() override;

  // Appends; a consumer registered twice needs two unregistrations.
  void RegisterCamRecorder(IKoCamRecorder* AClient);
  // Raises EAssertionFailed when AClient is not registered.
  void UnRegisterCamRecorder(IKoCamRecorder* AClient);

  // Taken with SafeEnter (never Acquire on the main thread).
  TKoCriticalSection& RegistrationLock() const { return FRegistrationLock; }
  // Read under RegistrationLock.
  const TList<IKoCamRecorder*>& CamRecorders() const { return FCamRecorders; }

protected:
  mutable TKoCriticalSection FRegistrationLock;
  TList<IKoCamRecorder*> FCamRecorders;  // guarded by FRegistrationLock
};

// A source of frames (the camera, the receiver); keeps the registered views
// and senders and a frame rate.
class TKoVideoSource : public TKoMediaSource, public IProxyProperty {
public:
  explicit TKoVideoSource(TComponent* AOwner);
  ~TKoVideoSource() override;

  // The camera overrides these to hold its display lock as well.
  virtual void RegisterCamView(IKoCamViewer* CamView);
  virtual void UnRegisterCamView(IKoCamViewer* CamView);
  virtual void RegisterCamSender(IKoCamSender* CamSender);
  virtual void UnRegisterCamSender(IKoCamSender* CamSender);
  // Read under RegistrationLock.
  const TList<IKoCamViewer*>& CamViews() const { return FCamViews; }
  const TList<IKoCamSender*>& CamSenders() const { return FCamSenders; }

  Double FramePerSec() const { return FFramePerSec.load(); }
  // Stores max(Value, 0.0001).
  virtual void SetFramePerSec(Double Value);
  // Round(FramePerSec), at least 1.
  Integer GetFramePerSecInt() const;
  // True when the rate differs from 25 by more than 0.00001 (only then is it
  // written to a form stream).
  bool StoredFramePerSec() const;

  virtual TKoCamControl* GetCameraControl() { return nullptr; }
  virtual void SetCameraControl(TKoCamControl* Value) { (void)Value; }
  virtual Integer GetFrameIndex() { return 0; }
  virtual Int64 GetLastFrameTickCount() { return 0; }
  // The proxy settings' owner hook; nothing here, the camera overrides it.
  void UpdateProxy() override {}
  // Left to the sources that can stop (the camera): raises EAbstractError here.
  virtual void Abort();

  // The first that holds: > 1280 x 720: ko1900_1280; > 1024 x 768:
  // ko1280_720; > 640 x 480: ko1024_768; > 320 x 240: ko640_480;
  // > 160 x 120: ko320_240; otherwise ko160_120 (both sides strictly larger).
  static TKoVideoResolution GetOptimalVideoResolution(Single Width, Single Height);

  bool Aborting() const { return FAborting.load(); }
  bool IsAbort() const { return FAbort.load(); }

protected:
  TList<IKoCamViewer*> FCamViews;    // guarded by FRegistrationLock
  TList<IKoCamSender*> FCamSenders;  // guarded by FRegistrationLock
  std::atomic<Double> FFramePerSec{25};
  // State for the subclasses; set on the main thread, read by their workers.
  std::atomic<TKoVideoResolution> FVideoResolution{koDefault};
  std::atomic<bool> FAborting{false};
  std::atomic<bool> FAbort{false};
  std::atomic<bool> FPowerSuspend{false};
};

// A source of PCM audio (microphones, camera sound); keeps the registered
// senders and level viewers and fans each buffer out to its consumers.
class TKoAudioSource : public TKoMediaSource {
public:
  explicit TKoAudioSource(TComponent* AOwner);
  ~TKoAudioSource() override;

  void RegisterCamSender(IKoCamSender* ASender);
  // Raises EAssertionFailed when ASender is not registered.
  void UnRegisterCamSender(IKoCamSender* ASender);
  void RegisterAudioViewer(IKoAudioViewer* Viewer);
  // Raises EAssertionFailed when Viewer is not registered.
  void UnRegisterAudioViewer(IKoAudioViewer* Viewer);
  // Read under RegistrationLock.
  const TList<IKoCamSender*>& CamSenders() const { return FCamSenders; }
  const TList<IKoAudioViewer*>& AudioViewers() const { return FAudioViewers; }

  bool Active() const { return FActive; }
  // Stores the flag; subclasses start and stop capture.
  virtual void SetActive(bool Value) { FActive = Value; }
  // False here: the base has no device.
  virtual bool SetMicrophoneVolume(Word Value) {
    (void)Value;
    return false;
  }
  virtual bool GetMicrophoneVolume(Word& Value) {
    (void)Value;
    return false;
  }
  void SetVolume(Word Value) { SetMicrophoneVolume(Value); }
  // What GetMicrophoneVolume delivers, 0 when it fails.
  Word GetVolume();

  // Raised on the audio delivery thread by OutputSound; assigned on the main
  // thread (guarded by the registration lock).
  TKoAudioEvent OnGetAudio() const;
  void SetOnGetAudio(TKoAudioEvent Value);

  // Passes the level (as a Word) to every registered viewer not in
  // full-screen mode, in registration order.
  void SetLevel(Integer Value);
  // SetLevel(128), the level of silence, unless the source is being destroyed.
  void SetLevelNoSound();

  // Hands one PCM buffer to the event, every sender and every recorder, in
  // that order, rewinding AStream to 0 before each; audio index 0. Senders
  // get their own clock, read before anything is delivered; the event and
  // recorders get the source's. Runs on the caller's (audio) thread; the
  // stream stays the caller's.
  virtual void OutputSound(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID,
                           Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample, Integer& AChannels);

protected:
  TList<IKoCamSender*> FCamSenders;      // guarded by FRegistrationLock
  TList<IKoAudioViewer*> FAudioViewers;  // guarded by FRegistrationLock
  bool FActive = false;                  // main thread
  TKoAudioEvent FOnGetAudio;             // guarded by FRegistrationLock
};

}  // namespace kelvora
