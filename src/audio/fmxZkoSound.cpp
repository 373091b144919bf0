/*
 * Plays audio from many sources at once, with one play item for each pair of GUID and audio index.
 * TKoPlaySound::PlayAudio drops an item whose format no longer fits, then TKoPlayList::PlayGUID
 * finds or creates the item and adds the chunk to its buffer. FListLock guards the list and its
 * settings; it must be re-entrant, because PlayAudio holds it while calling PlayGUID. Removed
 * items are mostly moved out of the list first and destroyed after the lock is released, since
 * closing a device waits for its thread. Idle time and a bound on the number of sources decide
 * which items are dropped.
 */
#include "audio/fmxZkoSound.h"

#include <algorithm>
#include <tuple>

#include "display/fmxZkoMultiThreads.h"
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
  // Items already playing change at once; PlayGUID gives the stored value to those created later.
  for (auto& item : List) item->SetAudioLatency(Value);
}

Integer TKoPlayList::AudioDeviceId() {
  TKoxLockGuard lock(FListLock);
  return FAudioDeviceId;
}

void TKoPlayList::SetAudioDeviceId(Integer Value) {
  TKoxLockGuard lock(FListLock);
  // Existing items keep the device they were created with; the new id reaches only items created
  // from now on.
  FAudioDeviceId = Value;
}

// The caller must hold FListLock, and the index is good only until the list next changes.
Integer TKoPlayList::IndexOf(const TGUID& AGUID, Word AAudioIndex) {
  for (size_t i = 0; i < List.size(); ++i)
    if (List[i]->GUIDMy == AGUID && List[i]->AudioIndex == AAudioIndex) return Integer(i);
  return -1;
}

// The list keeps ownership, so the pointer is valid only until the item is removed.
TKoPlayItem* TKoPlayList::GetGUID(const TGUID& AGUID, Word AAudioIndex) {
  TKoxLockGuard lock(FListLock);
  const Integer i = IndexOf(AGUID, AAudioIndex);
  return i < 0 ? nullptr : List[size_t(i)].get();
}

// The format, buffer duration and drop flag count only when an item is created; for an existing
// item they are ignored, which is why PlayAudio removes an item of another format first. A caller
// that already holds the lock passes AGone to receive the dropped items and free them after its
// own unlock.
TKoPlayItem* TKoPlayList::PlayGUID(const TGUID& AGUID, Word AAudioIndex, TMemoryStream* AStream,
                                   Integer ADataSize, Word ABufferDuration, Int64 AStartTime,
                                   Cardinal ADuration, Integer ASamplesPerSec,
                                   TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowUpdateTime,
                                   bool AAllowDrop, std::vector<std::unique_ptr<TKoPlayItem>>* AGone) {
  // Declared before the lock: what goes is freed after it is let go.
  std::vector<std::unique_ptr<TKoPlayItem>> gone;
  TKoxLockGuard lock(FListLock);
  const Int64 now = KoxGUIDInfoNow();
  const Integer i = IndexOf(AGUID, AAudioIndex);
  TKoPlayItem* item = i >= 0 ? List[size_t(i)].get() : nullptr;
  if (!item) {
    // Room for an eighth of the bound at once: a flood of new sources pays
    // for the sort once per many of them, not on each.
    if (FMaxSources > 0 && List.size() >= size_t(FMaxSources))
      DropLocked(now, size_t(FMaxSources - 1 - FMaxSources / 8), AGone ? *AGone : gone);
    // With a bound of 64, the drop above keeps at most 64 - 1 - 8 = 55, so this item makes 56 and
    // the next eight new sources need no drop.
    List.push_back(std::make_unique<TKoPlayItem>(AGUID, AAudioIndex, FAudioDeviceId, ABufferDuration,
                                                 ASamplesPerSec, ABitsPerSample, AChannels, AAllowDrop));
    item = List.back().get();
    item->SetAudioLatency(FAudioLatency);
  }
  // DropLocked reads both values: LastChunk for idleness and age, Chunks to tell a stream from a
  // single chunk.
  item->LastChunk = now;
  ++item->Chunks;
  item->AddToBuffer(AStream, ADataSize, AStartTime, ADuration, AAllowUpdateTime);
  return item;
}

// Zero switches a limit off, and negative values become zero. Nothing is dropped here; the new
// limits apply at the next Trim or when PlayGUID finds the list full.
void TKoPlayList::SetLimits(Integer AMaxSources, Int64 AIdleMs) {
  TKoxLockGuard lock(FListLock);
  FMaxSources = std::max<Integer>(AMaxSources, 0);
  FIdleMs = std::max<Int64>(AIdleMs, 0);
}

// ANow must come from the same clock as LastChunk, which PlayGUID takes from KoxGUIDInfoNow.
// Without a bound the current size is passed, so only idle items go.
void TKoPlayList::Trim(Int64 ANow) {
  std::vector<std::unique_ptr<TKoPlayItem>> gone;
  TKoxLockGuard lock(FListLock);
  DropLocked(ANow, FMaxSources > 0 ? size_t(FMaxSources) : List.size(), gone);
}

// The caller holds FListLock. Idle items are marked first, then as many others as are still above
// AKeepAtMost; the marked ones move to AGone, whose owner decides when they are destroyed.
void TKoPlayList::DropLocked(Int64 ANow, size_t AKeepAtMost, std::vector<std::unique_ptr<TKoPlayItem>>& AGone) {
  std::vector<bool> doomed(List.size(), false);
  size_t left = List.size();
  // An item idle for exactly FIdleMs stays; it goes only once that time is exceeded.
  for (size_t i = 0; i < List.size(); ++i)
    if (FIdleMs > 0 && ANow - List[i]->LastChunk > FIdleMs) {
      doomed[i] = true;
      --left;
    }
  if (left > AKeepAtMost) {
    // A stream is given chunk after chunk; a made-up source mostly one.
    struct TRank {
      bool Stream;
      Int64 LastChunk;
      size_t Index;
    };
    std::vector<TRank> order;
    order.reserve(left);
    for (size_t i = 0; i < List.size(); ++i)
      if (!doomed[i]) order.push_back({List[i]->Chunks > 1, List[i]->LastChunk, i});
    // False sorts before true, so sources with a single chunk go first, the oldest leading. If one
    // of three must go, a single chunk from time 900 is dropped before streams last heard at 100
    // and 500. Index settles ties.
    std::sort(order.begin(), order.end(), [](const TRank& A, const TRank& B) {
      return std::tie(A.Stream, A.LastChunk, A.Index) < std::tie(B.Stream, B.LastChunk, B.Index);
    });
    for (size_t k = 0; k < left - AKeepAtMost; ++k) doomed[order[k].Index] = true;
  }
  // Survivors slide down in their old order. The slots past n are all empty by then, so the resize
  // destroys no item and closes no device under the lock.
  size_t n = 0;
  for (size_t i = 0; i < List.size(); ++i) {
    if (doomed[i]) {
      AGone.push_back(std::move(List[i]));
    } else {
      if (n != i) List[n] = std::move(List[i]);
      ++n;
    }
  }
  List.resize(n);
  // A list that held a flood gives its slots back once it is small again.
  if (List.capacity() > 64 && List.size() < List.capacity() / 4) List.shrink_to_fit();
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

// The swap empties the list under the lock, and the items are destroyed when the local vector
// goes, after the unlock.
void TKoPlayList::DeleteAll() {
  std::vector<std::unique_ptr<TKoPlayItem>> items;
  {
    TKoxLockGuard lock(FListLock);
    items.swap(List);
  }
}

// Stopped items stay in the list, so a later chunk for the same source finds its item again.
void TKoPlayList::Stop() {
  TKoxLockGuard lock(FListLock);
  for (auto& item : List) item->Stop();
}

void TKoPlayList::StopGUID(const TGUID& AGUID, Word AAudioIndex) {
  TKoxLockGuard lock(FListLock);
  const Integer i = IndexOf(AGUID, AAudioIndex);
  if (i >= 0) List[size_t(i)]->Stop();
}

// Clears the source's buffers at all its audio indexes; ClearBufferAtAudioIndex limits this to
// one.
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

// Gives -1 when the source has no item.
Int64 TKoPlayList::GetPosition(const TGUID& AGUID, Word AAudioIndex) {
  TKoxLockGuard lock(FListLock);
  const Integer i = IndexOf(AGUID, AAudioIndex);
  return i < 0 ? -1 : List[size_t(i)]->GetPosition();
}

TKoPlaySound::TKoPlaySound() { SetSourceLimits(KoDefaultPendingLimits()); }

TKoPlaySound::~TKoPlaySound() { FItems.DeleteAll(); }

void TKoPlaySound::PlayAudio(const TGUID& AGUID, Word AAudioIndex, TMemoryStream* AStream, Integer ADataSize,
                             Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                             TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowUpdateTime,
                             bool AAllowDrop) {
  // A muted chunk is dropped before the list is touched: it creates no item and does not refresh
  // LastChunk, so a source keeps ageing towards the idle limit while muted.
  if (FMute) return;
  std::unique_ptr<TKoPlayItem> replaced;
  // Items the bound let go close their devices after the list lock.
  std::vector<std::unique_ptr<TKoPlayItem>> gone;
  {
    // One step under the list lock, so no other chunk slips in between.
    TKoxLockGuard lock(FItems.FListLock);
    const Integer i = FItems.IndexOf(AGUID, AAudioIndex);
    if (i >= 0) {
      const TKoPlayItem* item = FItems.List[size_t(i)].get();
      // An item's format is fixed when it is created. A source going from 8000 to 16000 samples
      // per second therefore loses its item here and gets a new one from PlayGUID.
      if (item->SamplesPerSec != ASamplesPerSec || item->BitsPerSample != ABitsPerSample ||
          item->Channels != AChannels) {
        replaced = std::move(FItems.List[size_t(i)]);
        FItems.List.erase(FItems.List.begin() + i);
      }
    }
    // The old device closes before the new one opens.
    replaced.reset();
    // The list lock is still held when PlayGUID returns, so dropped items are handed out through
    // gone instead of being destroyed inside it.
    FItems.PlayGUID(AGUID, AAudioIndex, AStream, ADataSize, FBufferDuration, AStartTime, ADuration,
                    ASamplesPerSec, ABitsPerSample, AChannels, AAllowUpdateTime, AAllowDrop, &gone);
  }
}

void TKoPlaySound::DeleteGUID(const TGUID& AGUID, Word AAudioIndex) { FItems.DeleteGUID(AGUID, AAudioIndex); }

void TKoPlaySound::SetSourceLimits(const TKoPendingLimits& ALimits) {
  FItems.SetLimits(ALimits.MaxSources, ALimits.IdleMs);
}

Int64 TKoPlaySound::GetPosition(const TGUID& AGUID, Word AAudioIndex) {
  return FItems.GetPosition(AGUID, AAudioIndex);
}

void TKoPlaySound::ClearBuffer(const TGUID& AGUID) { FItems.ClearBuffer(AGUID); }

void TKoPlaySound::SetBufferDuration(Word Value) {
  FBufferDuration = Value;
  // Items take the duration only when created, so all are removed and the next chunk of each
  // source builds one with the new value.
  FItems.DeleteAll();
}

void TKoPlaySound::SetAudioLatency(Word Value) { FItems.SetAudioLatency(Value); }

// A failed query also gives 0, so the result does not tell it from a volume of zero.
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

// Undoes the start-up in reverse: the creator goes first, then the notice callback.
void fmxZkoSound_Shutdown() {
  KoxRegisterPlaySoundCreator(nullptr);
  KoxSetWaveLibraryNotice(nullptr);
}

}  // namespace kelvora
