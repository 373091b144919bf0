// The audio sink: every producer of sound (an audio source bound to it, a
// receiver's pipeline) hands each chunk to PlayAudio; the output keeps the
// lists of the audio sources, video sources (receivers) and level viewers
// bound to it. The audio player is its concrete form.
//
// Threads: PlayAudio, DeleteGUID and OnGetAudio run on the producer's thread;
// registration, the setters and destruction on the main thread. The lists are
// the main thread's: a source that delivers holds its own registration lock
// while it calls the output, and binding or unbinding takes that lock too, so
// an output is never called once its source let it go.
#pragma once

#include <atomic>
#include <functional>

#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "rtl/Classes.h"

namespace kelvora {

// One chunk towards an output, every value by reference: what the handler
// changes is what is played.
using TKoAudioEventEx =
    std::function<void(TObject* Sender, TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex,
                       Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                       TKoBitsPerSample& ABitsPerSample, Integer& AChannels, bool AAllowUpdateTime)>;

class TCustomKoAudioOutput : public TComponent, public IKoAudioOutput {
public:
  explicit TCustomKoAudioOutput(TComponent* AOwner);
  ~TCustomKoAudioOutput() override;

  // Appended without a duplicate check; unregistering what is not registered
  // raises EAssertionFailed. Main thread.
  void RegisterAudioViewer(IKoAudioViewer* Viewer) { FAudioViewers.Add(Viewer); }
  void RegisterVideoSource(TKoVideoSource* ASource) override { FVideoSources.Add(ASource); }
  void RegisterAudioSource(TKoAudioSource* ASource) { FAudioSources.Add(ASource); }
  void UnRegisterAudioViewer(IKoAudioViewer* Viewer);
  void UnRegisterVideoSource(TKoVideoSource* ASource) override;
  void UnRegisterAudioSource(TKoAudioSource* ASource);
  const TList<IKoAudioViewer*>& AudioViewers() const { return FAudioViewers; }
  const TList<TKoVideoSource*>& VideoSources() const { return FVideoSources; }
  const TList<TKoAudioSource*>& AudioSources() const { return FAudioSources; }

  bool Active() const { return FActive.load(); }
  virtual void SetActive(bool Value) { FActive = Value; }
  // 0..65535 through SetOutputVolume / GetOutputVolume; 0 when unreadable.
  Word Volume();
  void SetVolume(Word Value) { (void)SetOutputVolume(Value); }
  virtual bool SetOutputVolume(Word Value);
  virtual bool GetOutputVolume(Word& Value);

  // Here only OnGetAudio, with the stream rewound; descendants call this
  // first and then play. Producer's thread.
  void PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID, Word AAudioIndex,
                 Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                 TKoBitsPerSample& ABitsPerSample, Integer& AChannels, bool AAllowUpdateTime,
                 bool AAllowDrop) override;
  void ClearBuffer(const TGUID& AGUID) override { (void)AGUID; }
  void DeleteGUID(const TGUID& AGUID, Word AAudioIndex) override {
    (void)AGUID;
    (void)AAudioIndex;
  }
  void SetAudioLatency(Int64 Value) override { AudioLatency = Value; }

  // Raised on the producer's thread; assigned on the main thread.
  TKoAudioEventEx OnGetAudio() const { return FOnGetAudio.Get(); }
  void SetOnGetAudio(TKoAudioEventEx Value) { FOnGetAudio = std::move(Value); }

  // The receiver writes its latency here; the outputs do not read either.
  std::atomic<Int64> AudioTimeInterval{0};
  std::atomic<Int64> AudioLatency{0};

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void BeforeDestruction() override;
  // Lets every bound source and receiver go (each under its own lock, so no
  // delivery is running into this output when it returns).
  // Idempotent; the most-derived destructor calls it before its own parts
  // die, for a plain delete.
  void DetachProducers();

private:
  std::atomic<bool> FActive{false};
  TList<IKoAudioViewer*> FAudioViewers;  // main thread
  TList<TKoVideoSource*> FVideoSources;  // main thread
  TList<TKoAudioSource*> FAudioSources;  // main thread
  TKoxGuardedEvent<TKoAudioEventEx> FOnGetAudio;
  bool FDetached = false;  // main thread
};

}  // namespace kelvora
