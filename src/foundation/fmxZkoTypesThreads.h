// Containers that carry media between threads: received blocks per source,
// key and media index (TKoDataList), decoded frames queued per source for
// timed display (TKoImageList), the process-wide timing table that maps each
// source's stamps to the local clock, and PCM accumulators (TKoxTrack,
// TKoTrackData). The receive pipeline, the camera's drawing stage and audio
// playback use the lists and the table from their own threads; the table's
// purge timer runs on the main thread.
//
// Lock order: an image list's or data list's lock, then the timing-table
// lock, then an entry's anchor lock. Nothing is taken while the table lock is
// held except an entry's anchor lock, and nothing at all under that.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "rtl/Mutex.h"
#include "rtl/SyncObjs.h"
#include "rtl/Timers.h"

namespace kelvora {

class TKoxBitmap;

// ---- records ----

// Eight channel streams (channels 0..7) and eight byte pointers, one per
// channel plane; a nil entry is a channel that is not there.
using TKoAudioStreamArray = std::array<TMemoryStream*, 8>;
using TKoAudioBufferArray = std::array<uint8_t*, 8>;

// One decoded frame as the receiver's decoding stage hands it on. The slot
// owns its image; the stage makes it on first use and keeps it.
struct TKoDecodeData {
  TKoHeaderPack HeaderPack{};
  std::unique_ptr<TKoxBitmap> Image;
  Integer hClient = 0;
  Int64 StartTime = 0;
  Int64 DiffTime = 0;
  Word VideoIndex = 0;
};

// ---- multi-channel PCM accumulator ----

// Up to eight channel streams with one common count of valid bytes. Streams
// keep their memory when the track shrinks; only the first DataSize bytes of
// each are valid. No lock: the owner guards it.
class TKoxTrack : public TObject {
public:
  // Channel streams 0..AChannels-1 (cut to 0..8).
  explicit TKoxTrack(Integer AChannels);
  ~TKoxTrack() override;

  // Valid bytes per channel.
  Integer DataSize() const { return FDataSize; }
  // The channel streams; nil for channels the track does not have.
  TKoAudioStreamArray Data() const;
  TMemoryStream* Channel(Integer AChannel) const;

  void Clear() { FDataSize = 0; }
  // Becomes a copy of Source: its DataSize and the valid bytes of each of its
  // channels; a channel Source lacks is freed here.
  void Assign(const TKoxTrack* Source);
  // AddAllData(Source.Data, Source.DataSize).
  void Add(const TKoxTrack* Source);
  // Appends the first ADataSize bytes of every given stream to its channel
  // (channels this track lacks are skipped; a short stream leaves zeros).
  void AddAllData(const TKoAudioStreamArray& AData, Integer ADataSize);
  // The same from raw planes; nil planes are skipped.
  void AddAllDataFromBuffers(const TKoAudioBufferArray* APBuffers, Integer ADataSize);
  // Appends the whole of AStream, from its start whatever its position, to
  // one channel and adds its size to DataSize; AStream's position is left as
  // it was. For one-channel tracks, where DataSize is that channel's count.
  // (Some callers position the stream at its start first; that is harmless.)
  void AddData(TStream* AStream, Integer AChannel);
  // Moves the first Size bytes of one channel into Buffer, shifts that
  // channel's remaining valid bytes to the front and lowers DataSize. Size
  // above DataSize (or negative) and a channel the track lacks are caller
  // errors: EAssertionFailed.
  void ExtractData(void* Buffer, Integer Size, Integer AChannel);
  // False, taking nothing, when fewer than ADataSize bytes are held.
  // Otherwise the first ADataSize bytes of every channel go to its plane (nil
  // planes are skipped), the rest moves to the front, True.
  bool ExtractDataToBuffers(const TKoAudioBufferArray* APBuffers, Integer ADataSize);

private:
  // Writes Count bytes (zeros where Src is short) at DataSize of a channel.
  static void WriteAt(TMemoryStream* Dst, int64_t Offset, const void* Src, int64_t SrcCount, int64_t Count);

  Integer FDataSize = 0;
  std::array<std::unique_ptr<TMemoryStream>, 8> FData;
};

// ---- the process-wide timing table ----

// The timing entry of one source. A source stamp t maps to the local tick
// t + (ReceiveTime - StartTime). Entries are shared: whoever looked one up
// keeps it alive, also after the table dropped it (the table can be emptied
// while pipelines and audio playback still hold entries).
class TKoGUIDInfoItem : public TObject {
public:
  // CreateGUID: LastUpdate := now, every time 0.
  explicit TKoGUIDInfoItem(const TGUID& AGUID);

  const TGUID nGUID;
  // The source's stamp at the anchor; written under the entry's anchor lock
  // (GetAnchor reads it with ReceiveTime as one pair).
  std::atomic<Int64> StartTime{0};
  // The local tick that corresponds to StartTime; written under the entry's
  // anchor lock.
  std::atomic<Int64> ReceiveTime{0};
  // The stream time at which the sound written so far ends; atomic because
  // audio playback writes it without any lock.
  std::atomic<Int64> PlaybackEndTime{0};
  // The local tick of the last look-up; atomic, written by the look-ups
  // under the table lock and read by the purge under it.
  std::atomic<Int64> LastUpdate{0};
  // The source's stamp of its last block; atomic: SetNewStartTime writes it
  // without a lock, GetGUIDInfoWithCreate under the anchor lock.
  std::atomic<Int64> LastReceivedTime{0};

  // Re-anchors at (AStartTime, now); LastReceivedTime := AStartTime.
  void SetNewStartTime(Int64 AStartTime);
  // Zeroes StartTime, ReceiveTime, LastReceivedTime and PlaybackEndTime.
  void Clear();
  // The local tick of source stamp AStamp, from one consistent anchor.
  Int64 LocalTime(Int64 AStamp) const;
  // StartTime and ReceiveTime read as one pair.
  void GetAnchor(Int64& AStartTime, Int64& AReceiveTime) const;

private:
  friend std::shared_ptr<TKoGUIDInfoItem> GetGUIDInfoWithCreate(const TGUID&, Int64, bool);
  // Keeps StartTime and ReceiveTime a consistent pair for readers that take
  // both; innermost lock of the module.
  mutable TKoxMutex FAnchorLock;
};

using TKoGUIDInfoRef = std::shared_ptr<TKoGUIDInfoItem>;

// The entry of AGUID with LastUpdate := now, or nil.
TKoGUIDInfoRef GetGUIDInfo(const TGUID& AGUID);
// Creates the entry anchored at (AStartTime, now) and returns it; for an
// existing entry, with AAllowUpdateTime, re-anchors it when the stamp went
// back by more than 100 ms, or keeps the smallest transit offset seen, and
// returns nil.
TKoGUIDInfoRef GetGUIDInfoWithCreate(const TGUID& AGUID, Int64 AStartTime, bool AAllowUpdateTime);
// Zeroes the times of the entry of AGUID and returns it (nil when none).
TKoGUIDInfoRef ClearGuidInfo(const TGUID& AGUID);
// Drops every entry from the table (holders keep theirs).
void ClearAllGUID();
// Number of entries in the table.
Integer GetGUIDInfoCount();
// The most entries the table keeps. Every frame or block from a new sender
// adds one, and senders are whoever the peers claim to be; the table serves
// every receiver and sound playback of the process, each holding up to 1024
// sources by default. An add that would pass it first drops the eighth of
// the entries looked up least recently (holders keep theirs).
inline constexpr Integer kKoGUIDInfoLimit = 4096;

// The table's purge: every minute on the main thread, entries not looked up
// for more than an hour are dropped.
class TGUIDTimer : public TTimer {
public:
  explicit TGUIDTimer(TComponent* AOwner);
  void UpdateGUIDList(TObject* Sender);
};

// The running purge timer (nil before start-up and after shut-down).
TGUIDTimer* GetGUIDTimer();

// The module's clock for every "now" of the timing table and the image
// lists: KoxGetTickCount unless a test put another in (nil restores it).
using TKoxTickSource = Int64 (*)();
void KoxSetGUIDInfoClock(TKoxTickSource AClock);
Int64 KoxGUIDInfoNow();

// ---- decoded frames per source ----

class TKoImageItem : public TObject {
public:
  // CreateGUID: a copy of the header, an empty image.
  TKoImageItem(const TKoHeaderPack& AHeaderPack, Word AVideoIndex);
  ~TKoImageItem() override;

  // Time restarts at now, DiffTime 0, the image filled with 0xFFFFFFFF.
  void Clear();

  TKoHeaderPack HeaderPack;
  TKoxBitmap* const Image;  // owned
  Integer hClient = 0;
  Int64 StartTime = 0;
  Int64 DiffTime = 0;
  Word VideoIndex = 0;
};

// A frame queue, oldest first. Items returned by look-ups stay valid only
// while the caller holds Lock (another thread may free them otherwise).
class TKoImageList : public TObject {
public:
  TKoImageList();
  // Runs Clear.
  ~TKoImageList() override;

  void Lock() KOX_ACQUIRE(FCriticalSection);
  void Unlock() KOX_RELEASE(FCriticalSection);
  // A hint, read without the lock.
  bool Locked() const { return FLockCount.load() != 0; }

  Integer GetItemCount();
  // Count and Items: the caller holds Lock.
  Integer Count() const { return static_cast<Integer>(FList.size()); }
  TKoImageItem* Items(Integer Index) const;
  // Frees and removes an item; the caller holds Lock.
  void DeleteIndex(Integer Index);

  // The first item of that source (GUIDFrom) and video index, or nil.
  TKoImageItem* GetGUID(const TKoHeaderPack& AHeaderPack, Word AVideoIndex);
  // Clear of the first item of that source.
  void ClearData(const TKoHeaderPack& AHeaderPack);
  // Frees the first item of that source.
  void DeleteGUID(const TKoHeaderPack& AHeaderPack);
  // Appends a copy of the frame, then creates or updates the source's timing
  // entry from AStartTime. Returns the item.
  TKoImageItem* AddGUID(const TKoHeaderPack& AHeaderPack, Word AVideoIndex, const TKoxBitmap* AImg,
                        Integer hClient, Int64 AStartTime, Int64 ADiffTime, bool AAllowUpdate);
  // With MaxCountFrame 1 the source's queued frame of that video index is
  // overwritten in place (the timing table untouched). Otherwise the source's
  // oldest frame of that index goes when it has more than MaxCountFrame, so
  // it keeps at most MaxCountFrame + 1; then AddGUID.
  TKoImageItem* AddImageGUID(const TKoHeaderPack& AHeaderPack, Word AVideoIndex, const TKoxBitmap* AImg,
                             Integer hClient, Int64 AStartTime, Int64 ADiffTime, Integer MaxCountFrame,
                             bool AllowUpdateTime);
  // ALatency 0: frees every item. Otherwise, from the newest back to the first
  // item whose source has no timing entry, frees the items whose local time
  // is before ACurTime (now when 0) - ALatency - 100.
  void ClearAllData(Cardinal ALatency, Int64 ACurTime);
  // ClearAllData(0, 0), then the whole timing table is emptied.
  void Clear();

private:
  Integer IndexOfGUID(const TGUID& AGUIDFrom) const;

  TCriticalSection FCriticalSection;
  std::atomic<Integer> FLockCount{0};
  std::vector<std::unique_ptr<TKoImageItem>> FList;  // guarded by FCriticalSection; oldest first
};

// ---- received blocks per source, key and media index ----

class TKoDataItem;

// The bytes of one media index. A stage that has taken the bytes empties
// Data itself (Data.Clear()); Clear also resets the kind's state.
class TKoBaseDataItem : public TObject {
public:
  TKoBaseDataItem(TKoDataItem* AOwner, Integer AMediaIndex) : Owner(AOwner), MediaIndex(AMediaIndex) {}
  // Empties Data.
  virtual void Clear();

  TKoDataItem* const Owner;
  Integer MediaIndex;
  TMemoryStream Data;  // the bytes collected so far
  // When bytes were last added (or the sub-item made), on the clock of
  // KoxGUIDInfoNow: what the list's bounds judge staleness by.
  Int64 LastAdd = 0;
  // Bytes ever added: a reader that saw this many has nothing new to read.
  uint64_t Appended = 0;
};

class TKoVideoDataItem : public TKoBaseDataItem {
public:
  TKoVideoDataItem(TKoDataItem* AOwner, Integer AMediaIndex);
  ~TKoVideoDataItem() override;
  // Also frees LastImg and zeroes ChangedImg and NumFrame.
  void Clear() override;
  // The canvas of difference frames, made on first use.
  TKoxBitmap* GetLastImg();

  std::unique_ptr<TKoxBitmap> LastImg;
  // Bytes of Data already searched for the start of a newer frame block
  // (the decoding stage's; the search goes on from here).
  int64_t StartsSearched = 0;
  // Appended as of the decoding stage's last look for whole blocks.
  uint64_t ScannedAt = 0;
  TKoVideoInfo VideoInfo{koetJPEG};
  Word ChangedImg = 0;
  Byte NumFrame = 0;
  bool IsFirstChangedImg = false;
};

class TKoAudioDataItem : public TKoBaseDataItem {
public:
  TKoAudioDataItem(TKoDataItem* AOwner, Integer AMediaIndex);
  // Also back to 8000 samples/s, 8 bits, 1 channel, and drops ReadState.
  void Clear() override;

  TKoAudioInfo AudioInfo;
  // Where the stage that reads Data stands between its passes (a type of
  // that stage's own); it goes with the bytes it describes.
  std::unique_ptr<TObject> ReadState;
};

class TKoFileDataItem : public TKoBaseDataItem {
public:
  TKoFileDataItem(TKoDataItem* AOwner, Integer AMediaIndex) : TKoBaseDataItem(AOwner, AMediaIndex) {}
  // Also an empty file description.
  void Clear() override;

  TKoFileInfo FileInfo;
};

// Video sub-items keep at most this many bytes (the newest).
inline constexpr int64_t kKoMaxVideoDataSize = 8388608;

// One source and key, with one sub-item per media index.
class TKoDataItem : public TObject {
public:
  // CreateGUID: TypeData is the low byte of AKey.
  TKoDataItem(Integer AKey, const TKoHeaderPack& AHeaderPack);
  ~TKoDataItem() override;

  Integer Count() const { return static_cast<Integer>(FList.size()); }
  TKoBaseDataItem* Items(Integer Index) const;
  // The first sub-item of that media index; when none and IsCreate, a new
  // one of the kind TypeData names (nil for an unknown type).
  TKoBaseDataItem* GetDataByMediaIndex(Integer AMediaIndex, bool IsCreate);
  // The sub-item AInfo goes to, cleared first when the video encoding or the
  // audio format changed.
  TKoBaseDataItem* PrepareBaseDataItem(const TKoInfo& AInfo);
  // Appends SourceSize bytes from AData's position (SourceSize 0: the whole
  // of AData from its start) to the sub-item of AInfo; a stream holding fewer
  // bytes appends nothing. Returns the sub-item.
  TKoBaseDataItem* AddDataStream(TMemoryStream* AData, Integer SourceSize, const TKoInfo& AInfo);
  TKoBaseDataItem* AddDataBuffer(const void* Buf, Integer BufSize, const TKoInfo& AInfo);
  // Frees all sub-items.
  void Clear();
  // Frees the sub-items Doomed names, in one pass.
  void DeleteIf(const std::function<bool(TKoBaseDataItem*)>& Doomed);

  Byte TypeData;
  Integer Key;
  TKoHeaderPack HeaderPack;

private:
  TKoBaseDataItem* Append(TKoBaseDataItem* Item, const void* Bytes, int64_t Count);

  std::vector<std::unique_ptr<TKoBaseDataItem>> FList;
};

// What a data list holds for its sources at most. A source is one sub-item:
// a sender GUID, a key and a media index, all read from the wire, so a peer
// can make up as many as it likes. 0: no bound.
struct TKoPendingLimits {
  // Sources held at once; more forget those added to longest ago.
  Integer MaxSources = 0;
  // Bytes held over all sources; more drop the bytes of those added to
  // longest ago.
  int64_t MaxBytes = 0;
  // Bytes not added to for this long (ms) are a frame that will never
  // finish: they are dropped.
  Int64 StaleMs = 0;
  // A source holding no bytes and not added to for this long (ms) is
  // forgotten, so its memory comes back.
  Int64 IdleMs = 0;
};

// Items match on the header's GUIDFrom and, for a key other than 0, the key.
// Every routine takes the list lock; items returned stay valid only while
// the caller holds LockList.
class TKoDataList : public TObject {
public:
  TKoDataList() = default;
  ~TKoDataList() override;

  // Bounds applied by Trim, and by an addition that goes beyond them.
  void SetLimits(const TKoPendingLimits& ALimits);
  // Drops stale bytes, forgets idle sources and then, while the list is
  // beyond its bounds, the sources added to longest ago. ANow is on the clock
  // of KoxGUIDInfoNow. The caller holds whatever guards the list's use.
  void Trim(Int64 ANow);
  // As of the last change: the sources held, those holding bytes, and their
  // bytes. Any thread.
  Integer SourceCount() const { return FSourceCount.load(std::memory_order_relaxed); }
  Integer PendingSourceCount() const { return FPendingSources.load(std::memory_order_relaxed); }
  int64_t PendingBytes() const { return FPendingBytes.load(std::memory_order_relaxed); }

  void LockList() KOX_ACQUIRE(FListCriticalSection) { FListCriticalSection.Acquire(); }
  void UnlockList() KOX_RELEASE(FListCriticalSection) { FListCriticalSection.Release(); }
  // Count, Items and DeleteIndex: the caller holds LockList.
  Integer Count() const { return static_cast<Integer>(FList.size()); }
  TKoDataItem* Items(Integer Index) const;
  void DeleteIndex(Integer Index);

  void Clear();
  // Clear of the first item with that key (the first item for key 0).
  void ClearKey(Integer AKey);
  void ClearData(const TKoHeaderPack& AHeaderPack, Integer AKey);
  // Frees the first item with that key (the first item for key 0).
  void DeleteKey(Integer AKey);
  void DeleteGUID(const TKoHeaderPack& AHeaderPack, Integer AKey);
  TKoDataItem* GetGUID(const TKoHeaderPack& AHeaderPack, Integer AKey);

  // Appends a new item when AData has memory, and its bytes when it is not
  // empty; returns the sub-item (nil for empty data).
  TKoBaseDataItem* AddGUID(const TKoHeaderPack& AHeaderPack, TMemoryStream* AData, Integer SourceSize,
                           Integer AKey, const TKoInfo& AInfo);
  TKoBaseDataItem* AddGUID2(const TKoHeaderPack& AHeaderPack, const void* Buf, Integer BufSize, Integer AKey,
                            const TKoInfo& AInfo);
  // Non-empty data goes to the first matching item, or a new one.
  TKoBaseDataItem* AddDataGUID(const TKoHeaderPack& AHeaderPack, TMemoryStream* AData, Integer SourceSize,
                               Integer AKey, const TKoInfo& AInfo);
  TKoBaseDataItem* AddBufGUID(const TKoHeaderPack& AHeaderPack, const void* Buf, Integer BufSize,
                              Integer AKey, const TKoInfo& AInfo);
  // All of ABDI's data, with the format its kind carries.
  TKoBaseDataItem* AddDataGUIDByItem(const TKoHeaderPack& AHeaderPack, Integer AKey, TKoBaseDataItem* ABDI);
  // The sub-item of that media index of the matching item (created when the
  // item exists); nil without an item.
  TKoBaseDataItem* GetItemByGUID(const TKoHeaderPack& AHeaderPack, Integer AKey, Integer AMediaIndex);

private:
  Integer IndexOf(const TKoHeaderPack& AHeaderPack, Integer AKey) const;
  Integer IndexOfKey(Integer AKey) const;
  // Adds to an existing item through Add, keeping the counters.
  TKoBaseDataItem* AddToItem(TKoDataItem* AItem, const TKoInfo& AInfo,
                             const std::function<TKoBaseDataItem*(TKoDataItem*)>& Add);
  // After an addition to an item (SubsBefore: its sub-items before): keeps
  // the counters and trims when a bound is passed.
  TKoBaseDataItem* Added(TKoDataItem* AItem, Integer SubsBefore, int64_t BytesBefore, TKoBaseDataItem* ASub);
  // AKeep (may be nil) is never dropped. AMakeRoom: trims to seven eighths
  // of the bounds.
  void TrimLocked(Int64 ANow, const TKoBaseDataItem* AKeep, bool AMakeRoom);
  void CountLocked();

  // Rebuilds FIndex after items were removed (indices moved).
  void ReindexLocked();

  // An item's GUIDFrom and key.
  struct TKoDataKey {
    uint64_t Lo, Hi;
    Integer Key;
    auto operator<=>(const TKoDataKey&) const = default;
  };
  static TKoDataKey KeyOf(const TKoHeaderPack& AHeaderPack, Integer AKey);

  TCriticalSection FListCriticalSection;
  std::vector<std::unique_ptr<TKoDataItem>> FList;  // guarded by FListCriticalSection
  // The first item of each GUIDFrom and key: a look-up does not walk a list
  // that many sources made long. Ordered, not hashed: peers choose their
  // GUIDs, and could choose them to collide in a hash. Guarded by
  // FListCriticalSection.
  std::map<TKoDataKey, Integer> FIndex;
  TKoPendingLimits FLimits;                          // guarded by FListCriticalSection
  std::atomic<Integer> FSourceCount{0};
  std::atomic<Integer> FPendingSources{0};
  std::atomic<int64_t> FPendingBytes{0};
};

// ---- one audio block with timing ----

class TKoTrackData : public TObject {
public:
  TKoTrackData() = default;
  // Every field of Sender, and the first SizeData bytes of its data into this
  // one's stream, sized to SizeData.
  void Assign(const TKoTrackData* Sender);

  TGUID UserGUID;
  Integer SizeData = 0;
  TMemoryStream Data;
  Int64 StartTime = 0;
  Cardinal MSecTime = 0;
  Integer AudioDeviceId = 0;
  TKoAudioInfo AudioInfo;
};

// Package start-up and shut-down: the purge timer (main thread).
void fmxZkoTypesThreads_Startup();
void fmxZkoTypesThreads_Shutdown();

}  // namespace kelvora
