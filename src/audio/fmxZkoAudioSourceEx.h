// An audio source bound to one audio output: besides the fan-out to its
// event, senders and recorders it forwards each chunk to the output with a
// time stamp and a duration. The microphone (over TKoAudioSource) and the
// camera sound (over the camera's abstract TKoCustomCamSound) derive from it, so
// the binding is a template over the source base.
//
// Threads: OutputSound runs on the producer's thread and holds the source's
// registration lock through the fan-out and the output's PlayAudio;
// SetAudioOutput runs on the main thread and takes the same lock, so an
// output that is unbound (or freed) is never called afterwards.
#pragma once

#include "audio/fmxZkoAudioOutput.h"
#include "foundation/fmxZkoMediaSource.h"

namespace kelvora {

// What an output needs of a source bound to it, to let it go.
class IKoAudioOutputClient {
public:
  virtual TCustomKoAudioOutput* AudioOutput() const = 0;
  virtual void SetAudioOutput(TCustomKoAudioOutput* Value) = 0;

protected:
  ~IKoAudioOutputClient() = default;
};

template <class TBase>
class TKoAudioSourceWithOutputT : public TBase, public IKoAudioOutputClient {
public:
  explicit TKoAudioSourceWithOutputT(TComponent* AOwner) : TBase(AOwner) {}
  ~TKoAudioSourceWithOutputT() override { SetAudioOutput(nullptr); }

  TCustomKoAudioOutput* AudioOutput() const override {
    TKoxSafeLock lock(this->FRegistrationLock);
    return FAudioOutput;
  }

  // Unregisters from the old output and registers with the new one; waits
  // for a delivery into the old output to end. Main thread.
  void SetAudioOutput(TCustomKoAudioOutput* Value) override {
    TCustomKoAudioOutput* old;
    {
      TKoxSafeLock lock(this->FRegistrationLock);
      old = FAudioOutput;
      if (old == Value) return;
      // Changed under the lock: once this returns no delivery reaches the
      // old output.
      FAudioOutput = Value;
    }
    if (old) {
      this->RemoveFreeNotification(old);
      old->UnRegisterAudioSource(this);
    }
    if (Value) {
      this->FreeNotification(Value);
      Value->RegisterAudioSource(this);
    }
  }

  // Whether the output may drop late chunks of this source.
  virtual bool AllowDropTracks() { return true; }

  // The fan-out, then the output's PlayAudio with audio index 0, the stamp
  // taken before the fan-out and the chunk's duration.
  void OutputSound(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID, Integer& ASamplesPerSec,
                   TKoBitsPerSample& ABitsPerSample, Integer& AChannels) override {
    // Before the fan-out: a slow consumer does not delay the stamp.
    Int64 stamp = KoxGetTickCountSinceStart();
    TKoxSafeLock lock(this->FRegistrationLock);
    TBase::OutputSound(AStream, ADataSize, AGUID, ASamplesPerSec, ABitsPerSample, AChannels);
    if (TCustomKoAudioOutput* out = FAudioOutput) {
      Cardinal duration =
          GetTrackMSec(static_cast<Cardinal>(ADataSize), ASamplesPerSec, ABitsPerSample, AChannels);
      AStream->SetPosition(0);
      out->PlayAudio(AStream, ADataSize, AGUID, 0, stamp, duration, ASamplesPerSec, ABitsPerSample, AChannels,
                     false, AllowDropTracks());
    }
  }

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TBase::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent && AComponent == AudioOutput()) SetAudioOutput(nullptr);
  }
  void BeforeDestruction() override {
    SetAudioOutput(nullptr);
    TBase::BeforeDestruction();
  }

private:
  TCustomKoAudioOutput* FAudioOutput = nullptr;  // guarded by FRegistrationLock
};

using TKoAudioSourceWithOutput = TKoAudioSourceWithOutputT<TKoAudioSource>;

}  // namespace kelvora
