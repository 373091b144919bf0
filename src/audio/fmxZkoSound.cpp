#include "audio/fmxZkoSound.h"

#include "foundation/fmxZkoType.h"

namespace kelvora {

TKoPlayList::~TKoPlayList() { DeleteAll(); }

Word TKoPlayList::AudioLatency() {
  TKoxLockGuard lock(FListLock);
  return FAudioLatency;
}

void TKoPlayList::SetAudioLatency(Word Value) {
  TKoxLockGuard lock(FListLock);
  FAudioLatency = Value;
  for (auto& item : List) item->SetAudioLatency(Value);
}

Integer TKoPlayList::AudioDeviceId() {
  TKoxLockGuard lock(FListLock);
  return FAudioDeviceId;
}

void TKoPlayList::SetAudioDeviceId(Integer Value) {
  TKoxLockGuard lock(FListLock);
  FAudioDeviceId = Value;
}

Integer TKoPlayList::IndexOf(const TGUID& AGUID, Word AAudioIndex) {
  for (size_t i = 0; i < List.size(); ++i)
    if (List[i]->GUIDMy == AGUID && List[i]->AudioIndex == AAudioIndex) return Integer(i);
  return -1;
}

TKoPlayItem* TKoPlayList::GetGUID(const TGUID& AGUID, Word AAudioIndex) {
  TKoxLockGuard lock(FListLock);
  const Integer i = IndexOf(AGUID, AAudioIndex);
  return i < 0 ? nullptr : List[size_t(i)].get();
}

TKoPlayItem* TKoPlayList::PlayGUID(const TGUID& AGUID, Word AAudioIndex, TMemoryStream* AStream,
                                   Integer ADataSize, Word ABufferDuration, Int64 AStartTime,
                                   Cardinal ADuration, Integer ASamplesPerSec,
                                   TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowUpdateTime,
                                   bool AAllowDrop) {
  TKoxLockGuard lock(FListLock);
  const Integer i = IndexOf(AGUID, AAudioIndex);
  TKoPlayItem* item = i >= 0 ? List[size_t(i)].get() : nullptr;
  if (!item) {
    List.push_back(std::make_unique<TKoPlayItem>(AGUID, AAudioIndex, FAudioDeviceId, ABufferDuration,
                                                 ASamplesPerSec, ABitsPerSample, AChannels, AAllowDrop));
    item = List.back().get();
    item->SetAudioLatency(FAudioLatency);
  }
  item->AddToBuffer(AStream, ADataSize, AStartTime, ADuration, AAllowUpdateTime);
  return item;
}

void TKoPlayList::DeleteGUID(const TGUID& AGUID, Word AAudioIndex) {
  std::unique_ptr<TKoPlayItem> item;
  {
    TKoxLockGuard lock(FListLock);
    const Integer i = IndexOf(AGUID, AAudioIndex);
    if (i < 0) return;
    item = std::move(List[size_t(i)]);
    List.erase(List.begin() + i);
  }
  // Closing the device waits for its thread: outside the list lock, unless
  // the caller holds it.
}

void TKoPlayList::DeleteAll() {
  std::vector<std::unique_ptr<TKoPlayItem>> items;
  {
    TKoxLockGuard lock(FListLock);
    items.swap(List);
  }
}

void TKoPlayList::Stop() {
  TKoxLockGuard lock(FListLock);
  for (auto& item : List) item->Stop();
}

void TKoPlayList::StopGUID(const TGUID& AGUID, Word AAudioIndex) {
  TKoxLockGuard lock(FListLock);
  const Integer i = IndexOf(AGUID, AAudioIndex);
  if (i >= 0) List[size_t(i)]->Stop();
}

void TKoPlayList::ClearBuffer(const TGUID& AGUID) {
  TKoxLockGuard lock(FListLock);
  for (auto& item : List)
    if (item->GUIDMy == AGUID) item->ClearBuffer();
}

void TKoPlayList::ClearBufferAtAudioIndex(const TGUID& AGUID, Word AAudioIndex) {
  TKoxLockGuard lock(FListLock);
  for (auto& item : List)
    if (item->GUIDMy == AGUID && item->AudioIndex == AAudioIndex) item->ClearBuffer();
}

Integer TKoPlayList::Count() {
  TKoxLockGuard lock(FListLock);
  return Integer(List.size());
}

Int64 TKoPlayList::GetPosition(const TGUID& AGUID, Word AAudioIndex) {
  TKoxLockGuard lock(FListLock);
  const Integer i = IndexOf(AGUID, AAudioIndex);
  return i < 0 ? -1 : List[size_t(i)]->GetPosition();
}

TKoPlaySound::TKoPlaySound() = default;

TKoPlaySound::~TKoPlaySound() { FItems.DeleteAll(); }

void TKoPlaySound::PlayAudio(const TGUID& AGUID, Word AAudioIndex, TMemoryStream* AStream, Integer ADataSize,
                             Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                             TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowUpdateTime,
                             bool AAllowDrop) {
  if (FMute) return;
  std::unique_ptr<TKoPlayItem> replaced;
  {
    // One step under the list lock, so no other chunk slips in between.
    TKoxLockGuard lock(FItems.FListLock);
    const Integer i = FItems.IndexOf(AGUID, AAudioIndex);
    if (i >= 0) {
      const TKoPlayItem* item = FItems.List[size_t(i)].get();
      if (item->SamplesPerSec != ASamplesPerSec || item->BitsPerSample != ABitsPerSample ||
          item->Channels != AChannels) {
        replaced = std::move(FItems.List[size_t(i)]);
        FItems.List.erase(FItems.List.begin() + i);
      }
    }
    // The old device closes before the new one opens.
    replaced.reset();
    FItems.PlayGUID(AGUID, AAudioIndex, AStream, ADataSize, FBufferDuration, AStartTime, ADuration,
                    ASamplesPerSec, ABitsPerSample, AChannels, AAllowUpdateTime, AAllowDrop);
  }
}

void TKoPlaySound::DeleteGUID(const TGUID& AGUID, Word AAudioIndex) { FItems.DeleteGUID(AGUID, AAudioIndex); }

Int64 TKoPlaySound::GetPosition(const TGUID& AGUID, Word AAudioIndex) {
  return FItems.GetPosition(AGUID, AAudioIndex);
}

void TKoPlaySound::ClearBuffer(const TGUID& AGUID) { FItems.ClearBuffer(AGUID); }

void TKoPlaySound::SetBufferDuration(Word Value) {
  FBufferDuration = Value;
  FItems.DeleteAll();
}

void TKoPlaySound::SetAudioLatency(Word Value) { FItems.SetAudioLatency(Value); }

Word TKoPlaySound::GetOutputVolume() {
  Word v = 0;
  return FAudioDeviceCollection.GetVolume(FItems.AudioDeviceId(), v) ? v : 0;
}

void TKoPlaySound::SetOutputVolume(Word Value) {
  (void)FAudioDeviceCollection.SetVolume(FItems.AudioDeviceId(), Value);
}

namespace {

// The sound library's own messages are debug notices: quiet unless asked for.
void SoundLibraryNotice(int Error, const std::string& Text) { KoxDebugNotice("ALSA", Error, Text); }

}  // namespace

void fmxZkoSound_Startup() {
  KoxSetWaveLibraryNotice(&SoundLibraryNotice);
  KoxRegisterPlaySoundCreator([] { return std::make_shared<TKoPlaySound>(); });
}

void fmxZkoSound_Shutdown() {
  KoxRegisterPlaySoundCreator(nullptr);
  KoxSetWaveLibraryNotice(nullptr);
}

}  // namespace kelvora
