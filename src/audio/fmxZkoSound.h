// Timed playback of PCM chunks from many sources: the play list keeps one
// play item (fmxZkoWinSound) per source GUID and audio index, and
// TKoPlaySound is the front end the receiver and the audio player call.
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
  // Finds or creates the item, then queues the chunk in it.
  TKoPlayItem* PlayGUID(const TGUID& AGUID, Word AAudioIndex, TMemoryStream* AStream, Integer ADataSize,
                        Word ABufferDuration, Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                        TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowUpdateTime,
                        bool AAllowDrop);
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

  TCriticalSection FListLock;
  Word FAudioLatency KOX_GUARDED_BY(FListLock) = 1000;
  Integer FAudioDeviceId KOX_GUARDED_BY(FListLock) = -1;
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
