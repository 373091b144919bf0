// The encoding half of the sender: the extra media sources and their media
// indices, the per-source frame states, the full-frame video blocks ("JGB",
// "HWB", "BMB", "PNB"), the audio block ("AUB") and the difference-frame
// encoder ("DMIB" ... "DMIE"). Every block is handed to a routing sink
// (IKoSendRouting) that the sender component implements; tests use a
// recording double.
//
// Threads: frames and audio arrive on their sources' worker threads (a
// drawing thread, an audio delivery thread); settings change on the main
// thread; the send threads and the pull server only report blocks that never
// reached the wire (RequestFullFrame), which sets an atomic flag and takes no
// lock. Lock order: the list lock of TKoImageInfoList (briefly, never held
// while a state is locked), then a frame state's lock, then the encoder's
// send-image lock (FSendImageLock). The routing is called under both.
//
// Byte layouts (all integers little-endian):
//   frame block: tag(3) N(u32) T1(i64) T2(i64) payload(N) N(u32) end tag(3)
//   audio block: "AUB" L(u32) start(i64) duration(u32) samples(L) L(u32) "AUE"
//   difference frame: "DMIB" crc(u32) length(u32) W(u16) H(u16) T1(i64)
//     T2(i64) frame number(u8) areas "DMIE"; an area is x, y, w, h (u16),
//     format (u8: 1 JPEG, 2 HWL, 3 BMP, 4 PNG), mode (u16: 0 replaces,
//     otherwise residuals (new - ref + 255) / 2 per colour byte), len (u32),
//     len bytes of image.
// Format 3 ("BMB" and bitmap areas) is a 24-bit BMP file image: lossless, so
// the picture the sender keeps for its receivers is exactly theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoFormatInfo.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Threads.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "imaging/fmxZkoFuncImg.h"
#include "rtl/Classes.h"
#include "rtl/Mutex.h"
#include "rtl/Streams.h"

namespace kelvora {

class TBitmap;
class TKoImageWrapper;
class TWavelet;

// ---- the routing sink ----

// Where finished blocks go: the sender's data routing. Called on the thread
// that delivers the frame or the audio, under the frame state's lock and the
// send-image lock (video).
class IKoSendRouting {
public:
  // A video block for media index AVideoIndex whose packet info byte is
  // AInfo (a TKoEncodingType ordinal). True when the routing took it: queued
  // on a send thread or handed to the pull-mode listener. A taken block that
  // later never reaches the wire is reported through
  // TKoSenderEncoder::RequestFullFrame. The stream stays the caller's.
  virtual bool SendVideoStream(Word AVideoIndex, Byte AInfo, TMemoryStream* AStream, Int64 AStartTime) = 0;
  // An audio block with its format; true when taken.
  virtual bool SendAudioStream(Word AAudioIndex, const TKoAudioInfo& AAudioInfo, TMemoryStream* AStream,
                               Int64 AStartTime) = 0;
  // The sender's Active and SendMediaTypes (audio is not even built unless
  // both allow it) and whether it has a main VideoSource (resolution
  // reduction needs one).
  virtual bool IsActive() = 0;
  virtual TKoMediaTypes GetSendMediaTypes() = 0;
  virtual bool HasVideoSource() = 0;

protected:
  ~IKoSendRouting() = default;
};

// ---- extra media sources ----

class TKoMediaSourceCollection;

// One extra source; its position in the collection + 1 is the media index
// its data travels under.
class TKoMediaSourceItem : public TCollectionItem {
public:
  // Named "MediaSource" and the collection's new count.
  explicit TKoMediaSourceItem(TCollection* ACollection);
  ~TKoMediaSourceItem() override;

  void Assign(TPersistent* Source) override;
  std::string DisplayName() const override { return FName; }
  std::string GetDisplayName() const { return FName; }

  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  TKoVideoSource* VideoSource() const { return FVideoSource; }
  // Unregisters the sender from the old source, registers it with the new
  // one (nothing when it is the same).
  void SetVideoSource(TKoVideoSource* Value);
  TKoAudioSource* AudioSource() const { return FAudioSource; }
  void SetAudioSource(TKoAudioSource* Value);
  // Empty: any source GUID; otherwise the GUID text frames and audio must carry.
  const std::string& SourceGUID() const { return FSourceGUID; }
  void SetSourceGUID(const std::string& Value) { FSourceGUID = Value; }
  Integer SourceVideoIndex() const { return FSourceVideoIndex; }
  void SetSourceVideoIndex(Integer Value) { FSourceVideoIndex = Value; }
  Integer SourceAudioIndex() const { return FSourceAudioIndex; }
  void SetSourceAudioIndex(Integer Value) { FSourceAudioIndex = Value; }
  // Whether a frame (audio buffer) of that source GUID and index passes the
  // item's narrowing: the GUID's text must equal SourceGUID when that is set.
  bool AcceptsVideo(const TGUID& AGUID, Word AVideoIndex) const;
  bool AcceptsAudio(const TGUID& AGUID, Word AAudioIndex) const;

private:
  TKoMediaSourceCollection* FOwner;
  std::string FName;
  TKoVideoSource* FVideoSource = nullptr;
  TKoAudioSource* FAudioSource = nullptr;
  std::string FSourceGUID;
  Integer FSourceVideoIndex = 0;
  Integer FSourceAudioIndex = 0;
};

// The sender's ExtraMediaSources. Changed on the main thread only.
class TKoMediaSourceCollection : public TOwnedCollection {
public:
  // AOwner is the sender component, ASender its consumer interface (the
  // object sources register).
  TKoMediaSourceCollection(TComponent* AOwner, IKoCamSender* ASender);
  // Frees the items while this class is whole: they unregister the sender.
  ~TKoMediaSourceCollection() override;

  TKoMediaSourceItem* Add() { return static_cast<TKoMediaSourceItem*>(TCollection::Add()); }
  TKoMediaSourceItem* Items(int Index) const {
    return static_cast<TKoMediaSourceItem*>(TCollection::Items(Index));
  }
  void SetItems(int Index, TKoMediaSourceItem* Value) { Items(Index)->Assign(Value); }
  TComponent* Owner() const { return FOwnerComponent; }
  IKoCamSender* Sender() const { return FSender; }
  // Collection index of the first item with that source, or -1.
  Integer FindVideoIndex(TKoVideoSource* AVideoSource) const;
  Integer FindAudioIndex(TKoAudioSource* AAudioSource) const;

private:
  TComponent* FOwnerComponent;
  IKoCamSender* FSender;
};

// The media index a source's data travels under: 0 for the sender's main
// source (and for a source found nowhere), else its collection index + 1.
Word KoxFindVideoIndex(TKoVideoSource* AMain, const TKoMediaSourceCollection* AExtra,
                       TKoVideoSource* ASource);
Word KoxFindAudioIndex(TKoAudioSource* AMain, const TKoMediaSourceCollection* AExtra,
                       TKoAudioSource* ASource);

// ---- frame states ----

// The coding state of one (key GUID, media index): reference pictures,
// counters and coders. Used under its lock by the frame-delivering thread;
// IsNeedSendFullFrame may be set from any thread.
class TKoImageInfo {
public:
  TKoImageInfo(const TGUID& AGUID, Word AVideoIndex, TKoxTickSource AClock = nullptr);
  ~TKoImageInfo();
  TKoImageInfo(const TKoImageInfo&) = delete;
  TKoImageInfo& operator=(const TKoImageInfo&) = delete;

  // Re-entrant; Locked is true while any thread holds it.
  void Lock() KOX_NO_THREAD_SAFETY_ANALYSIS;
  void Unlock() KOX_NO_THREAD_SAFETY_ANALYSIS;
  bool Locked() const { return CountLock.load() > 0; }

  void ResetCounter();
  void IncCounter(Integer FFI, Integer FDI);
  // The full-frame decision; uses up the request flag.
  bool IsSendFullImage(Cardinal FFI, Cardinal FDI);
  Int64 Now() const;

  TKoCriticalSection CriticalSection;
  std::atomic<Integer> CountLock{0};
  const TGUID nGUID;
  const Word VideoIndex;
  // Everything below is used under CriticalSection.
  TKoxBitmap OldSendBt;   // detection reference
  TKoxBitmap RealSendBt;  // what the receivers hold
  TKoxBitmap GetBt;       // scratch of the resolution reduction
  Integer GetBtWidth = 0, GetBtHeight = 0;
  Integer NumFrame = 0;
  Integer OldBufferSingleFrame = 0;
  std::atomic<bool> IsNeedSendFullFrame{true};
  Integer OldWidth = -1, OldHeight = -1;
  Cardinal FullFrameCounter = 0;
  Word FrameDifferenceCounter = 0;
  Int64 LastTime = 0;
  std::unique_ptr<TKoMotionDetector> MotionDetector;
  std::unique_ptr<TKoImageWrapper> Jpg;
  std::unique_ptr<TBitmap> png;
  std::unique_ptr<TWavelet> Wavelet;
  const Cardinal SizeBuf = 100000;
  TMemoryStream AData;
  std::unique_ptr<TMemoryStream> SingleImageStream;

private:
  TKoxTickSource FClock;
};

// Scope guard of a frame state's lock.
class TKoImageInfoLock {
public:
  explicit TKoImageInfoLock(TKoImageInfo* AInfo) : FInfo(AInfo) { FInfo->Lock(); }
  ~TKoImageInfoLock() { FInfo->Unlock(); }
  TKoImageInfoLock(const TKoImageInfoLock&) = delete;
  TKoImageInfoLock& operator=(const TKoImageInfoLock&) = delete;

private:
  TKoImageInfo* FInfo;
};

// The frame states of a sender and the change-detection settings each new
// state's detector receives. Lookups, additions and removals are serialised
// by the list lock; walks take a snapshot and visit each state under its own
// lock, never holding both.
class TKoImageInfoList {
public:
  explicit TKoImageInfoList(TKoxTickSource AClock = nullptr);
  ~TKoImageInfoList();

  Integer Count();
  // The state at a list index; nil outside the list.
  TKoImageInfo* GetItem(Integer Index);
  TKoImageInfo* Items(Integer Index) { return GetItem(Index); }
  Integer IndexOf(const TGUID& AGUID, Word AVideoIndex);
  // The first state at or after AFromIndex with that GUID, any media index.
  Integer IndexBy(const TGUID& AGUID, Integer AFromIndex);
  // The state of that key, made (with the detector settings) when missing.
  TKoImageInfo* Add(const TGUID& AGUID, Word AVideoIndex);
  TKoImageInfo* GetImageInfo(const TGUID& AGUID, Word AVideoIndex) { return Add(AGUID, AVideoIndex); }
  // Only when no frame is in flight (the owner's rule).
  void DeleteByVideoIndex(const TGUID& AGUID, Word AVideoIndex);
  void Delete(const TGUID& AGUID);

  Integer MinChangeAreaSize();
  void SetMinChangeAreaSize(Integer Value);
  Integer MaxChangeAreaCount();
  void SetMaxChangeAreaCount(Integer Value);
  TKoChangedAreaProcessingMode ChangedAreaProcessingMode();
  void SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value);
  Integer PixelColorThreshold();
  void SetPixelColorThreshold(Integer Value);
  void SetPixelColorThresholdR(Integer Value);
  void SetPixelColorThresholdG(Integer Value);
  void SetPixelColorThresholdB(Integer Value);
  TKoBoundsTestMode TestMode();
  void SetTestMode(TKoBoundsTestMode Value);

  void FinalizeRegion();
  // Every state asks for a full picture.
  void SetNeedSendFullFrame();
  void SetNeedSendFullFrameByGUID(const std::string& AGUID);

private:
  std::vector<TKoImageInfo*> Snapshot();
  template <class F>
  void ForEachLocked(F&& Fn);

  TKoxTickSource FClock;
  TKoxMutex FListLock;
  std::vector<std::unique_ptr<TKoImageInfo>> List KOX_GUARDED_BY(FListLock);
  TKoMotionDetectorSettings FSettings KOX_GUARDED_BY(FListLock);
};

// ---- the encoder ----

// OnEncodeVideo: the handler may replace the image bytes in AStream and set
// ADataSize. ImageType 1 JPEG, 2 HWL, 3 BMP, 4 PNG.
using TKoEncodeVideoEvent = std::function<void(TObject* Sender, TMemoryStream* AStream, Integer& ADataSize,
                                               Word AVideoIndex, Byte ImageType)>;

// The sender's encoders. Frame and audio operations run on the delivering
// thread; settings are atomics the main thread writes.
class TKoSenderEncoder {
public:
  // ASender is the Sender argument of the hooks; ARouting receives blocks.
  TKoSenderEncoder(TObject* ASender, IKoSendRouting* ARouting, TKoxTickSource AClock = nullptr);
  ~TKoSenderEncoder();
  TKoSenderEncoder(const TKoSenderEncoder&) = delete;
  TKoSenderEncoder& operator=(const TKoSenderEncoder&) = delete;

  // ---- settings (any thread) ----
  std::atomic<TKoEncodingType> Encoding{koetJPEG};
  std::atomic<Integer> CompressionQuality{85};
  std::atomic<TKoVideoResolution> VideoResolution{koDefault};
  std::atomic<Integer> FullFrameInterval{25};
  std::atomic<Integer> FrameDifferenceInterval{0};
  std::atomic<bool> FilterBlur{false};
  TGUID GUIDFrom();
  void SetGUIDFrom(const TGUID& Value);
  void SetOnEncodeVideo(TKoEncodeVideoEvent Value);
  void SetOnEncodeAudio(TKoAudioEvent Value);
  TKoImageInfoList& ImageInfoList() { return FImageInfoList; }

  // ---- frames ----
  // One frame of a source (SenderGetImage's encoding): reduction, then the
  // block of the current encoding; takes the frame state's lock and the
  // send-image lock.
  void EncodeFrame(TKoImageWrapper* img, const TGUID& AGUID, Word AVideoIndex);
  // A block of AVideoIndex was taken but never reached the wire: the
  // difference frames of that index ask for a full picture. Any thread; no lock.
  void RequestFullFrame(Word AVideoIndex);

  void SendVideoJPEG(TKoImageWrapper* img, Word AVideoIndex);
  void SendVideoPNG(TKoImageWrapper* img, Word AVideoIndex);
  void SendVideoBMP(TKoxBitmap* ABitmap, Word AVideoIndex);
  void SendVideoHWL(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, Word AVideoIndex);
  void SendVideoMixFormat(TKoImageWrapper* img, TKoImageInfo* AInfo, Word AVideoIndex);
  // 1 JPEG, 3 BMP or 4 PNG: the smallest.
  Byte BestSize(TKoxBitmap* ABitmap, TKoImageInfo* AInfo);
  // The resolution reduction, in place.
  void convertJpeg(TKoImageWrapper* img, const TGUID& AGUID, Word AVideoIndex);
  void convertBMP(TKoxBitmap* ABitmap, const TGUID& AGUID, Word AVideoIndex);
  void DoCallEncodeVideo(TMemoryStream* ASource, TMemoryStream* ABlock, Word AVideoIndex, Byte ImageType);

  // ---- difference frames ----
  void SendImageEx(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, const TGUID& AGUID, Word AVideoIndex);
  bool BreakImage(TKoxBitmap* nImg, TKoxBitmap* oImg, TKoxBitmap* rImg, TKoImageInfo* AInfo,
                  const TGUID& AGUID, Word AVideoIndex);
  void AddToBuffer(TKoImageInfo* AInfo, Word x, Word y, Word w, Word h, Word Mode, TKoxBitmap* nImg,
                   TKoxBitmap* rImg, TMemoryStream* AStream, Word AVideoIndex);
  void AddToBufferSingle(TKoImageInfo* AInfo, TKoxBitmap* ABitmap, TMemoryStream* AStream, Word AVideoIndex);
  void DoAddImageToBuffer(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, TMemoryStream* AStream, Word AVideoIndex,
                          Byte Format);

  // ---- audio ----
  bool SendAudioTrack(Word AAudioIndex, Int64 AStartTime, const TKoAudioInfo& AAudioInfo,
                      TMemoryStream* AStream);

  // ---- clock ----
  Int64 GetStartTickCount();
  Int64 GetTickCountSinceStart();
  Int64 GetDiffTickCountVideo();
  // Activation: the clock starts again at the next block.
  void ResetStartTickCount() { FStartTickCount.store(0); }

  // The send-image lock (after a frame state's lock).
  TKoCriticalSection FSendImageLock;

private:
  Int64 Now() const;
  void BuildFrameBlock(const char* BeginTag, const char* EndTag, Byte Info, Byte ImageType, Word AVideoIndex,
                       const std::function<void(TMemoryStream*)>& Writer);
  void WriteImage(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, TMemoryStream* AStream, Word AVideoIndex,
                  Byte Format);
  // The CRC and length fields, then the routing.
  bool SendDiffStream(TMemoryStream* AStream, Word AVideoIndex, Int64 T1);
  TKoEncodeVideoEvent OnEncodeVideo();
  TKoAudioEvent OnEncodeAudio();

  TObject* const FSender;
  IKoSendRouting* const FRouting;
  const TKoxTickSource FClock;
  TKoImageInfoList FImageInfoList;
  // Shared by every source thread.
  std::atomic<Int64> FStartTickCount{0};
  std::atomic<Int64> FLastTickCountVideo{0};
  TKoxMutex FLock;
  TGUID FGUIDFrom KOX_GUARDED_BY(FLock){};
  TKoEncodeVideoEvent FOnEncodeVideo KOX_GUARDED_BY(FLock);
  TKoAudioEvent FOnEncodeAudio KOX_GUARDED_BY(FLock);
};

// ---- helpers (no state; used by the encoder, tests and fuzzers) ----

// Residuals of New against Ref over (x, y, w, h) into Out (w x h): per
// colour byte (new - ref + 255) shr 1, alpha 255. Rectangle inside both.
void KoxMakeResiduals(const TKoxBitmap* New, const TKoxBitmap* Ref, Integer x, Integer y, Integer w,
                      Integer h, TKoxBitmap* Out);
// The 3 x 3 box filter of FilterBlur, in place (see the module notes).
void KoxBlurImage(TKoxBitmap* ABitmap);
// Decodes the areas of a difference frame from Data[Pos] up to the end tag
// into Target (replacing pixels or applying residuals). The walk ends at
// "DMIE", at an area of length 0 or one running past Size. Areas that do not
// fit Target or fail to decode are skipped. Returns the areas applied.
Integer KoxDecodeDiffAreas(const uint8_t* Data, int64_t Size, int64_t Pos, TKoxBitmap* Target,
                           TKoImageWrapper* Jpg, TWavelet* Wavelet);
// A 24-bit BMP image of exactly Len bytes into ABitmap; false (ABitmap
// unchanged) when it is not one.
bool KoxLoadBMPArea(const uint8_t* Data, int64_t Len, TKoxBitmap* ABitmap);

}  // namespace kelvora
