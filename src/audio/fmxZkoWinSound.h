// One playback stream of a (source GUID, audio index): chunks queued by due
// time on the source's clock, released into a byte buffer when due (or when
// they continue the sound already written), and fed to the wave-out device
// in eight rotating blocks.
//
// Threads: chunks arrive on the delivering thread; the start and refill
// timers run on the timer queue's thread; the device's done callback on the
// device thread. Lock order: FLock (the item lock), then FTimerLock.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fmxZkoTypesThreads.h"
#include "rtl/Mutex.h"
#include "rtl/SyncObjs.h"
#include "wave/Wave.h"

namespace kelvora {

class TKoPlayItem : public TObject {
public:
  static constexpr int kBlockCount = 8;
  // A queue this large (400 KiB) drops its oldest tracks for a new chunk.
  static constexpr Integer kMaxQueuedBytes = 409600;

  TKoPlayItem(const TGUID& AGUID, Word AAudioIndex, Integer AAudioDeviceId, Word ABufferDuration,
              Integer ASamplesPerSec, TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowDrop);
  ~TKoPlayItem() override;

  // Queues the first ADataSize bytes of AStream (whole frames), due at
  // AStartTime + max(latency - ADuration, 100) on the source's clock.
  void AddToBuffer(TMemoryStream* AStream, Integer ADataSize, Int64 AStartTime, Cardinal ADuration,
                   bool AAllowUpdateTime);
  // Inactive for good: timers gone, device paused, queue and source clock
  // cleared; later chunks are ignored.
  void Stop();
  // Sample frames played since the device opened; -1 without a device.
  Int64 GetPosition();
  // Drops the released bytes not yet written to the device.
  void ClearBuffer();

  bool Active() const { return FActive.load(); }
  // Why the device did not open for this stream; empty when it did. Set once
  // by the constructor.
  const std::string& OpenError() const { return FOpenError; }
  // True only the first time it is asked of an item whose device did not
  // open, so its owner tells the reason once. Any thread.
  bool TakeOpenErrorReport() { return !FOpenError.empty() && !FOpenErrorTaken.exchange(true); }
  Int64 Position() { return GetPosition(); }
  void SetAudioLatency(Int64 Value) { AudioLatency.store(Value); }
  Int64 GetAudioLatency() const { return AudioLatency.load(); }

  const TGUID GUIDMy;
  const Word AudioIndex;
  const Integer SamplesPerSec;
  const TKoBitsPerSample BitsPerSample;
  const Integer Channels;
  const bool AllowDrop;
  const Integer AudioDeviceId;
  const Word BufferDuration;
  // When the play list last queued a chunk here (on the clock of
  // KoxGUIDInfoNow), and how many it queued: what the list's bounds judge
  // idleness and a stream by. Guarded by the play list's lock.
  Int64 LastChunk = 0;
  uint64_t Chunks = 0;
  // Bytes per device block.
  Integer BufSize() const { return FBufSize; }
  // Bytes and count of the queued tracks.
  Integer BufferSize();
  Integer TrackCount();
  // Tracks due more than this long ago are dropped when drops are allowed.
  std::atomic<Int64> AudioTimeInterval{10000};
  std::atomic<Int64> AudioLatency{1000};

  // Bytes per block for a format and buffer duration: a power of two of at
  // most 65536, at least 1024 samples, whole frames.
  static Integer ComputeBufSize(Integer ASamplesPerSec, TKoBitsPerSample ABitsPerSample, Integer AChannels,
                                Word ABufferDuration);

private:
  void InitSound();
  void DestroySound();
  void KillSoundTimers();
  // The device finished block Tag.
  void DeviceDone(int Tag);
  void OnStartTimer();
  void OnPlayTracksTimer();
  // A timer's callback: deletes that timer (never waiting), then plays.
  void TimerFired(TWaveTimerHandle TKoPlayItem::*Id);
  // Arms (creating) one of the two timers; one already armed is moved to
  // the new time only with AMoveArmed. FTimerLock taken inside.
  void ArmTimer(TWaveTimerHandle TKoPlayItem::*Id, uint32_t DueMs, void (TKoPlayItem::*Fn)(),
                bool AMoveArmed = true);

  void RemoveForData(Int64 ABytes) KOX_REQUIRES(FLock);
  std::unique_ptr<TKoTrackData> GetFreeTrackItem() KOX_REQUIRES(FLock);
  bool CanStartTrack() KOX_REQUIRES(FLock);
  void UpdateTimer() KOX_REQUIRES(FLock);
  void PlayTracks() KOX_REQUIRES(FLock);
  void ReleaseTracks() KOX_REQUIRES(FLock);
  void WriteHeaders() KOX_REQUIRES(FLock);

  std::shared_ptr<IWaveSystem> FSystem;
  const TWaveFormat FFormat;
  const Integer FBufSize;
  std::atomic<bool> FActive{false};
  std::atomic<int> FreeBuffer{0};
  std::string FOpenError;  // the constructor's
  std::atomic<bool> FOpenErrorTaken{false};
  // The device: set up by the constructor, closed by the destructor only.
  std::unique_ptr<IWaveOut> WaveOut;
  std::array<std::vector<uint8_t>, kBlockCount> FBlocks;  // each BufSize bytes; the device's while queued

  TCriticalSection FLock;
  Integer CurIndex KOX_GUARDED_BY(FLock) = 0;
  Int64 NextStartTime KOX_GUARDED_BY(FLock) = INT64_MIN;
  // Released bytes from FBufferStart on, not yet written to the device.
  std::vector<uint8_t> Buffer KOX_GUARDED_BY(FLock);
  size_t FBufferStart KOX_GUARDED_BY(FLock) = 0;
  Integer FBufferSize KOX_GUARDED_BY(FLock) = 0;
  // Queued tracks by start time (equal starts in arrival order), and spares.
  std::vector<std::unique_ptr<TKoTrackData>> TrackData KOX_GUARDED_BY(FLock);
  std::vector<std::unique_ptr<TKoTrackData>> FSpare KOX_GUARDED_BY(FLock);

  TKoxMutex FTimerLock;
  std::unique_ptr<IWaveTimerQueue> FTimerQueue KOX_GUARDED_BY(FTimerLock);
  TWaveTimerHandle IdTimer KOX_GUARDED_BY(FTimerLock) = 0;
  TWaveTimerHandle IdTimerPlayTracks KOX_GUARDED_BY(FTimerLock) = 0;
};

}  // namespace kelvora
