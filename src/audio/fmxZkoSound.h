// Timed playback of PCM chunks from many sources: the play list keeps one
// play item (fmxZkoWinSound) per source GUID and audio index, and
// TKoPlaySound is the front end the receiver and the audio player call.
// Sources are as peers assert them, so the list is bounded in number and
// idle time (the receiver's pipeline trims it on its passes).
//
// Threads: chunks arrive on the delivering thread (a receiver's pipeline
// thread, an audio output's caller); settings and deletions come from the
// main thread. The list lock serialises every change of the list and every
// call into its items; an item's own timers and device callbacks never take
// it. Lock order: the list lock, then an item's locks.
#pragma once

#include <memory>
#include <vector>

#include "audio/fmxZkoWinAudioDevice.h"
#include "audio/fmxZkoWinSound.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"

namespace kelvora {

class TKoPlayList : public TObject {
public:
  TKoPlayList() = default;
  ~TKoPlayList() override;

  Word AudioLatency();
  void SetAudioLatency(Word Value);
  // The device new items open: -1 the system's default, 0.. the devices of
  // the output list.
  Integer AudioDeviceId();
  void SetAudioDeviceId(Integer Value);

  // The first item of that GUID and index, or nil; valid while the list
  // keeps it (use under LockList when others may delete it).
  TKoPlayItem* GetGUID(const TGUID& AGUID, Word AAudioIndex);
  // Finds or creates the item, then queues the chunk in it. A new item
  // beyond the bound first makes room (see SetLimits); the items that go
  // are moved to AGone when given, for the caller to free outside the lock,
  // else freed here.
  TKoPlayItem* PlayGUID(const TGUID& AGUID, Word AAudioIndex, TMemoryStream* AStream, Integer ADataSize,
                        Word ABufferDuration, Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                        TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowUpdateTime,
                        bool AAllowDrop, std::vector<std::unique_ptr<TKoPlayItem>>* AGone = nullptr);
  // Items kept at most (0: no bound) and how long (ms) an item given no
  // chunk is kept (0: for ever). A new item beyond the bound makes room for
  // an eighth of it at once: idle items go first, then those given a single
  // chunk (what a made-up source sends), then the rest, each least recently
  // given a chunk first, so a stream that plays keeps its item.
  void SetLimits(Integer AMaxSources, Int64 AIdleMs);
  // Frees the items idle at ANow (on the clock of KoxGUIDInfoNow), and
  // those beyond the bound.
  void Trim(Int64 ANow);
  void DeleteGUID(const TGUID& AGUID, Word AAudioIndex);
  void DeleteAll();
  void Stop();
  void StopGUID(const TGUID& AGUID, Word AAudioIndex);
  // Empties the released bytes of every item of that GUID (any index).
  void ClearBuffer(const TGUID& AGUID);
  void ClearBufferAtAudioIndex(const TGUID& AGUID, Word AAudioIndex);
  Integer Count();
  Int64 GetPosition(const TGUID& AGUID, Word AAudioIndex);

  void LockList() KOX_ACQUIRE(FListLock) { FListLock.Acquire(); }
  void UnlockList() KOX_RELEASE(FListLock) { FListLock.Release(); }

private:
  friend class TKoPlaySound;
  Integer IndexOf(const TGUID& AGUID, Word AAudioIndex) KOX_REQUIRES(FListLock);
  // Moves to AGone the idle items, then, beyond AKeepAtMost, the items a
  // stream needs least.
  void DropLocked(Int64 ANow, size_t AKeepAtMost, std::vector<std::unique_ptr<TKoPlayItem>>& AGone)
      KOX_REQUIRES(FListLock);

  TCriticalSection FListLock;
  Word FAudioLatency KOX_GUARDED_BY(FListLock) = 1000;
  Integer FAudioDeviceId KOX_GUARDED_BY(FListLock) = -1;
  Integer FMaxSources KOX_GUARDED_BY(FListLock) = 0;
  Int64 FIdleMs KOX_GUARDED_BY(FListLock) = 0;
  std::vector<std::unique_ptr<TKoPlayItem>> List KOX_GUARDED_BY(FListLock);
};

class TKoPlaySound : public TObject, public IKoPlaySound {
public:
  TKoPlaySound();
  ~TKoPlaySound() override;

  // Nothing while muted; an item of that GUID and index in another format is
  // replaced.
  void PlayAudio(const TGUID& AGUID, Word AAudioIndex, TMemoryStream* AStream, Integer ADataSize,
                 Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                 TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowUpdateTime,
                 bool AAllowDrop) override;
  void DeleteGUID(const TGUID& AGUID, Word AAudioIndex) override;
  // The play list's bounds; by default those of a receiver's pipeline
  // (KoDefaultPendingLimits).
  void SetSourceLimits(const TKoPendingLimits& ALimits) override;
  void TrimSources(Int64 ANow) override { FItems.Trim(ANow); }
  Integer SourceCount() override { return FItems.Count(); }
  Int64 GetPosition(const TGUID& AGUID, Word AAudioIndex);
  void ClearBuffer(const TGUID& AGUID) override;
  bool Mute() const { return FMute.load(); }
  void SetMute(bool Value) override { FMute = Value; }
  Word BufferDuration() const { return FBufferDuration.load(); }
  // Drops every item: the next chunks make them again with the new size.
  void SetBufferDuration(Word Value) override;
  void SetAudioLatency(Word Value) override;
  // The volume of the device the items play on.
  Word GetOutputVolume() override;
  void SetOutputVolume(Word Value) override;

  TKoPlayList* Items() { return &FItems; }
  TKoAudioDeviceCollection* AudioDeviceCollection() { return &FAudioDeviceCollection; }

private:
  std::atomic<bool> FMute{false};
  std::atomic<Word> FBufferDuration{1000};
  TKoAudioDeviceCollection FAudioDeviceCollection{0};
  TKoPlayList FItems;
};

// Package start-up and shut-down: receivers play through TKoPlaySound.
void fmxZkoSound_Startup();
void fmxZkoSound_Shutdown();

}  // namespace kelvora
