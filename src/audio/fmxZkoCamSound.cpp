/*
 * Feeds a camera's decoded sound into the source's fan-out and its output. InitFFmpegObject
 * installs callbacks on the engine; decoded PCM enters through DoGetAudio, which reports a level
 * and passes the chunk on under this source's GUID. That same GUID lets an abort discard the
 * source's sound in the output and lets the engine ask for the play position. The callbacks hold a
 * plain pointer to this object, so the stream has to end before the object goes.
 */
#include "audio/fmxZkoCamSound.h"

#include "audio/fmxZkoAudioFuncs.h"
#include "audio/fmxZkoAudioPlayer.h"
#include "rtl/Guid.h"
#include "rtl/Mutex.h"

namespace kelvora {

TKoCamSound::TKoCamSound(TComponent* AOwner)
    : TKoAudioSourceWithOutputT<TKoCustomCamSound>(AOwner), FGUIDValue(CreateGUID()) {}

TKoCamSound::~TKoCamSound() { SetCamera(nullptr); }

// The camera goes first: the base then unbinds the output through the virtual setter, which finds
// no camera left to stop. The destructor's repeated call does nothing once FCamera is null.
void TKoCamSound::BeforeDestruction() {
  SetCamera(nullptr);
  TKoAudioSourceWithOutputT<TKoCustomCamSound>::BeforeDestruction();
}

std::string TKoCamSound::GUID() const { return GUIDToString(GUIDValue()); }

void TKoCamSound::SetGUID(const std::string& Value) {
  TGUID g;
  if (!TryStringToGUID(Value, g)) return;
  TKoxMutexLock lock(FGUIDLock);
  FGUIDValue = g;
}

TGUID TKoCamSound::GUIDValue() const {
  TKoxMutexLock lock(FGUIDLock);
  return FGUIDValue;
}

void TKoCamSound::InitFFmpegObject(TKoxFFMPEG* ffMPEG) {
  if (!ffMPEG) return;
  ffMPEG->FOnGetAudioStreamIndex = OnGetAudioStreamIndex.Get();
  ffMPEG->FOnGetAudio = [this](TObject* Sender, TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex,
                               Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                               TKoBitsPerSample& ABitsPerSample, Integer& AChannels) {
    DoGetAudio(Sender, AStream, ADataSize, AAudioIndex, AStartTime, ADuration, ASamplesPerSec, ABitsPerSample,
               AChannels);
  };
  ffMPEG->FOnAborted = [this](TObject* Sender) { DoAborted(Sender); };
  ffMPEG->FOnGetAudioPlayPositon = [this](TObject* Sender, Int64& APosition) {
    DoGetPosition(Sender, APosition);
  };
}

void TKoCamSound::DoGetAudio(TObject* Sender, TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex,
                             Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                             TKoBitsPerSample& ABitsPerSample, Integer& AChannels) {
  (void)Sender;
  (void)AAudioIndex;
  (void)AStartTime;
  (void)ADuration;
  // Bounds the level scan to what the stream holds: a size of 5000 over a 4096-byte stream gives
  // 4096, a negative size gives 0.
  const Integer size =
      std::clamp<Integer>(ADataSize, 0, Integer(std::min<int64_t>(AStream->Size(), INT32_MAX)));
  bool viewers;
  {
    // Held just for the count, so scanning the samples does not block registration.
    TKoxSafeLock lock(FRegistrationLock);
    viewers = FAudioViewers.Count() > 0;
  }
  if (viewers) {
    const Integer peak = ABitsPerSample == kobps16 ? GetSoundLevel_S16(AStream->Memory(), size / 2)
                                                   : GetSoundLevel_U8(AStream->Memory(), size);
    SetLevel(128 + peak);
  }
  OutputSound(AStream, ADataSize, GUIDValue(), ASamplesPerSec, ABitsPerSample, AChannels);
}

void TKoCamSound::DoAborted(TObject* Sender) {
  (void)Sender;
  // Keeps the output bound until DeleteGUID returns. AudioOutput() takes the same lock again, so
  // it must allow nested locking by one thread.
  TKoxSafeLock lock(FRegistrationLock);
  if (TCustomKoAudioOutput* out = AudioOutput()) out->DeleteGUID(GUIDValue(), 0);
}

Int64 TKoCamSound::GetPosition() {
  TKoxSafeLock lock(FRegistrationLock);
  if (auto* player = dynamic_cast<TKoAudioPlayer*>(AudioOutput())) return player->GetPosition(GUIDValue(), 0);
  return -1;
}

void TKoCamSound::DoGetPosition(TObject* Sender, Int64& APosition) {
  (void)Sender;
  APosition = GetPosition();
}

void TKoCamSound::StopCameraStream(TKoCamera* Camera) {
  Camera->Abort();
  Camera->WaitForVideoStream();
}

// The old stream ends before the sound is detached, so no callback runs into a half-changed
// binding. A camera already being destroyed is not asked to stop.
void TKoCamSound::SetCamera(TKoCamera* Value) {
  if (Value == FCamera) return;
  if (TKoCamera* old = FCamera) {
    RemoveFreeNotification(old);
    if (!old->ComponentState().Contains(csDestroying)) StopCameraStream(old);
    old->SetCamSound(nullptr);
    FCamera = nullptr;
  }
  SetLevelNoSound();
  if (Value) {
    // This call may raise, so FCamera is set after it: on failure the sound stays without a
    // camera.
    Value->SetCamSound(this);
    FCamera = Value;
    FreeNotification(Value);
  }
}

void TKoCamSound::SetAudioOutput(TCustomKoAudioOutput* Value) {
  if (Value == AudioOutput()) return;
  // The engine is hooked at stream start: a running stream ends first.
  if (AudioOutput() && FCamera) StopCameraStream(FCamera);
  TKoAudioSourceWithOutputT<TKoCustomCamSound>::SetAudioOutput(Value);
}

void TKoCamSound::Notification(TComponent* AComponent, TOperation Operation) {
  TKoAudioSourceWithOutputT<TKoCustomCamSound>::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent && AComponent == FCamera) SetCamera(nullptr);
}

}  // namespace kelvora
