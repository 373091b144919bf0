// The sender's encoding: per-source frame state, full-frame video blocks
// ("JGB", "HWB", "BMB", "PNB"), the audio block ("AUB"), the resolution
// reduction and the difference-frame encoder ("DMIB" ... "DMIE"). Finished
// blocks go to a routing sink (the sender's SendVideoStream/SendAudioStream).
//
// Threads: frames and audio arrive on the threads that deliver them (a
// camera's drawing thread, an audio producer); a frame is encoded under its
// frame state's lock. Settings and events are set on the main thread and read
// as snapshots under the encoder's own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"
#include "foundation/fmxZkoType_Threads.h"
#include "imaging/fmxZkoFuncImg.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoWavelet.h"
#include "rtl/Classes.h"
#include "rtl/Streams.h"

namespace kelvora {

// Pause after which the next difference-mode frame is a full picture.
constexpr Int64 KO_FULL_FRAME_PAUSE_MS = 5000;
// A gap between video blocks longer than this is reported as 0.
constexpr Int64 KO_VIDEO_GAP_CAP_MS = 2000;
// Frame numbers of full pictures run 0..253.
constexpr Integer KO_FRAME_NUMBER_PERIOD = 254;
// The difference frame's fixed parts: header up to the frame number, end tag.
constexpr Integer KO_DIFF_HEADER_SIZE = 33;
constexpr Integer KO_DIFF_AREA_HEADER_SIZE = 15;

// ---- extra media sources ----

// One extra source of a sender; the entry at collection index i sends under
// media index i + 1. Set on the main thread.
class TKoMediaSourceItem : public TCollectionItem {
public:
  explicit TKoMediaSourceItem(TCollection* ACollection);
  ~TKoMediaSourceItem() override;

  void Assign(TPersistent* Source) override;
  std::string DisplayName() const override { return FName; }
  std::string GetDisplayName() const { return FName; }

  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  TKoVideoSource* VideoSource() const { return FVideoSource; }
  // Moves the sender's registration (and free notification) to Value.
  void SetVideoSource(TKoVideoSource* Value);
  TKoAudioSource* AudioSource() const { return FAudioSource; }
  void SetAudioSource(TKoAudioSource* Value);
  // Only frames and audio of this source GUID (text) are taken; empty: any.
  std::string SourceGUID;
  Integer SourceVideoIndex = 0;
  Integer SourceAudioIndex = 0;

private:
  class TKoMediaSourceCollection* Owner() const;
  std::string FName;
  TKoVideoSource* FVideoSource = nullptr;
  TKoAudioSource* FAudioSource = nullptr;
};

// The sender's published collection of extra sources. ASender is the sender
// as sources see it, AOwner the same sender as a component.
class TKoMediaSourceCollection : public TOwnedCollection {
public:
  TKoMediaSourceCollection(TComponent* AOwner, IKoCamSender* ASender);
  // The items leave their sources while the collection is still whole.
  ~TKoMediaSourceCollection() override { Clear(); }
  TKoMediaSourceItem* Add() { return static_cast<TKoMediaSourceItem*>(TCollection::Add()); }
  TKoMediaSourceItem* Items(int Index) const {
    return static_cast<TKoMediaSourceItem*>(TCollection::Items(Index));
  }
  // The collection index of the first item with that source, or -1.
  Integer FindVideoIndex(const TKoVideoSource* AVideoSource) const;
  Integer FindAudioIndex(const TKoAudioSource* AAudioSource) const;
  TComponent* OwnerComponent() const { return FOwnerComponent; }
  IKoCamSender* Sender() const { return FSender; }

private:
  TComponent* FOwnerComponent;
  IKoCamSender* FSender;
};

// The clock the time rules read; tests put a clock of their own in.
using TKoTickSource = Int64 (*)();

// ---- frame state ----

// What full-frame and difference encoding keep per (source GUID, media index).
// Lock order: a state's lock before anything of the encoder's.
class TKoImageInfo : public TObject {
public:
  TKoImageInfo(const TGUID& AGUID, Word AVideoIndex);
  ~TKoImageInfo() override;

  // Re-entrant: nested calls of the holder only count.
  void Lock();
  void Unlock();
  bool Locked() const { return CountLock.load() > 0; }

  void ResetCounter();
  void IncCounter(Integer FFI, Integer FDI);
  // The full-frame decision; uses up a pending request. Time from
  // KoxGetTickCount.
  bool IsSendFullImage(Cardinal FFI, Cardinal FDI);

  TKoCriticalSection CriticalSection;
  std::atomic<Integer> CountLock{0};
  TKoTickSource Tick = KoxGetTickCount;  // set before use
  const TGUID nGUID;
  const Word VideoIndex;

  // Guarded by CriticalSection (Lock) from here on.
  TKoxBitmap OldSendBt;   // detection reference
  TKoxBitmap RealSendBt;  // what the receivers show
  TKoxBitmap GetBt;       // scratch of the resolution reduction
  Integer GetBtWidth = 0;
  Integer GetBtHeight = 0;
  Integer NumFrame = 0;
  Integer OldBufferSingleFrame = 0;
  std::atomic<bool> IsNeedSendFullFrame{true};  // also set by the main thread and the transport
  Integer OldWidth = -1;
  Integer OldHeight = -1;
  Cardinal FullFrameCounter = 0;
  Word FrameDifferenceCounter = 0;
  Int64 LastTime = 0;
  TKoMotionDetector MotionDetector;
  TKoImageWrapper Jpg;
  TKoxBitmap png;
  TWavelet Wavelet;
  static constexpr Cardinal SizeBuf = 100000;
  TMemoryStream AData;
  std::unique_ptr<TMemoryStream> SingleImageStream;
};

// The frame states of one sender and the detector settings every new state
// gets. Lookups, additions and removals are under the list lock; walks visit
// a snapshot, each state under its own lock, never holding both.
class TKoImageInfoList : public TObject {
public:
  TKoImageInfoList() = default;
  ~TKoImageInfoList() override;

  Integer Count();
  TKoImageInfo* GetItem(Integer Index);
  Integer IndexOf(const TGUID& AGUID, Word AVideoIndex);
  Integer IndexBy(const TGUID& AGUID, Integer AFromIndex);
  TKoImageInfo* Add(const TGUID& AGUID, Word AVideoIndex);
  TKoImageInfo* GetImageInfo(const TGUID& AGUID, Word AVideoIndex) { return Add(AGUID, AVideoIndex); }
  void DeleteByVideoIndex(const TGUID& AGUID, Word AVideoIndex);
  void Delete(const TGUID& AGUID);

  void SetMinChangeAreaSize(Integer Value);
  void SetMaxChangeAreaCount(Integer Value);
  void SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value);
  void SetPixelColorThreshold(Integer Value);
  void SetPixelColorThresholdR(Integer Value);
  void SetPixelColorThresholdG(Integer Value);
  void SetPixelColorThresholdB(Integer Value);
  void SetTestMode(TKoBoundsTestMode Value);
  void FinalizeRegion();
  void SetNeedSendFullFrame();
  // Every state of that GUID text (StringToGUIDA; an invalid text marks none).
  void SetNeedSendFullFrameByGUID(const std::string& AGUID);
  // The state of that key only (a difference frame of it was lost).
  void SetNeedSendFullFrame(const TGUID& AGUID, Word AVideoIndex);

  TKoMotionDetectorSettings DetectorSettings();
  // Given to every state made from now on.
  TKoTickSource Tick = KoxGetTickCount;

private:
  std::vector<TKoImageInfo*> Snapshot();
  template <class F>
  void ForEach(F&& Apply);

  std::mutex FListLock;
  std::vector<std::unique_ptr<TKoImageInfo>> List;  // guarded by FListLock
  TKoMotionDetectorSettings FSettings;              // guarded by FListLock
};

// ---- the encoder ----

// Where finished blocks go. True when the block was taken for sending (queued
// on a send thread, or taken by at least one pull connection).
class IKoSendSink {
public:
  virtual bool SendVideoStream(Word AVideoIndex, TKoVideoInfo AVideoInfo, TMemoryStream* AStream,
                               Int64 ATime) = 0;
  virtual bool SendAudioStream(Word AAudioIndex, const TKoAudioInfo& AAudioInfo, TMemoryStream* AStream,
                               Int64 ATime) = 0;

protected:
  ~IKoSendSink() = default;
};

// The sender's time stamps; shared by every source thread.
class TKoSenderClock {
public:
  // Starts the clock at the first call after a Reset.
  Int64 GetStartTickCount();
  Int64 GetTickCountSinceStart();
  // Time since the previous video block, 0 after a gap above 2000 ms.
  Int64 GetDiffTickCountVideo();
  // Activation: the clock starts again at the next block.
  void Reset();
  TKoTickSource Tick = KoxGetTickCount;  // set before use

private:
  std::atomic<Int64> FStartTickCount{0};
  std::atomic<Int64> FLastTickCountVideo{0};
};

struct TKoSenderEncodeSettings {
  TKoEncodingType Encoding = koetJPEG;
  Integer CompressionQuality = 75;
  Cardinal FullFrameInterval = 25;
  Cardinal FrameDifferenceInterval = 0;
  bool FilterBlur = false;
  TKoBoundsTestMode TestMode = kostmNone;
  TKoVideoResolution VideoResolution = koDefault;
  // The reduction applies only while the sender has a main video source.
  bool HasVideoSource = true;
  // Audio in SendMediaTypes and the sender active.
  bool SendAudio = true;
  // The sender's own GUID: the key of the difference encoder's states.
  TGUID GUIDFrom;
};

using TKoEncodeVideoEvent = std::function<void(TObject* Sender, TMemoryStream* AStream, Integer& ADataSize,
                                               Word AVideoIndex, Byte ImageType)>;
using TKoEncodeAudioEvent = std::function<void(
    TObject* Sender, TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex, Int64& AStartTime,
    Cardinal& ADuration, Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample, Integer& AChannels)>;

class TKoSenderEncoder : public TObject {
public:
  TKoSenderEncoder(IKoSendSink* Sink, TKoSenderClock* Clock, TObject* EventSender = nullptr);

  void SetSettings(const TKoSenderEncodeSettings& Value);
  TKoSenderEncodeSettings Settings();
  void SetOnEncodeVideo(TKoEncodeVideoEvent Value);
  void SetOnEncodeAudio(TKoEncodeAudioEvent Value);

  TKoImageInfoList ImageInfoList;

  // ---- full frames (any frame-delivering thread) ----
  bool SendVideoJPEG(TKoImageWrapper* img, Word AVideoIndex);
  bool SendVideoPNG(TKoxBitmap* ABitmap, Word AVideoIndex);
  bool SendVideoBMP(TKoxBitmap* ABitmap, Word AVideoIndex);
  bool SendVideoHWL(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, Word AVideoIndex);
  // The smallest of JPEG, BMP and PNG. JPEG comes from the wrapper's bitmap.
  bool SendVideoMixFormat(TKoImageWrapper* img, TKoImageInfo* AInfo, Word AVideoIndex);
  // 1 JPEG, 3 BMP or 4 PNG.
  Byte BestSize(TKoxBitmap* ABitmap, TKoImageInfo* AInfo);
  // The resolution reduction, in place; the scratch is the state of
  // (AGUID, AVideoIndex). Empty frames are left alone.
  void ConvertBMP(TKoxBitmap* ABitmap, const TGUID& AGUID, Word AVideoIndex);
  // The same on the wrapper's bitmap.
  void ConvertJpeg(TKoImageWrapper* img, const TGUID& AGUID, Word AVideoIndex) {
    if (img) ConvertBMP(img->GetBitmap(), AGUID, AVideoIndex);
  }

  // ---- difference frames ----
  // One frame; AInfo nil: the state of (AGUID, AVideoIndex).
  bool SendImageEx(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, const TGUID& AGUID, Word AVideoIndex);
  // The 3 x 3 box blur, in place.
  static void Blur(TKoxBitmap* ABitmap);

  // ---- audio ----
  bool SendAudioTrack(Word AAudioIndex, Int64 AStartTime, const TKoAudioInfo& AAudioInfo,
                      TMemoryStream* AStream);

private:
  bool BuildFrameBlock(std::string_view BeginTag, std::string_view EndTag, Byte ImageType,
                       TKoEncodingType Info, Word AVideoIndex,
                       const std::function<void(TMemoryStream*)>& Writer);
  // Writes the image of Bmp in Format at the stream's position (after the
  // area header's 0 length) and patches that length.
  void DoAddImageToBuffer(TKoxBitmap* Bmp, TKoImageInfo* AInfo, TMemoryStream* AStream, Word AVideoIndex,
                          Byte Format, const TKoSenderEncodeSettings& S);
  void AddToBuffer(TKoImageInfo* AInfo, Integer x, Integer y, Integer w, Integer h, Word Mode,
                   TKoxBitmap* New, TKoxBitmap* Ref, TMemoryStream* AStream, Word AVideoIndex,
                   const TKoSenderEncodeSettings& S);
  void AddToBufferSingle(TKoImageInfo* AInfo, TKoxBitmap* ABitmap, TMemoryStream* AStream, Word AVideoIndex,
                         const TKoSenderEncodeSettings& S);
  bool BreakImage(TKoxBitmap* New, TKoImageInfo* AInfo, Word AVideoIndex, const TKoSenderEncodeSettings& S);
  bool SendDiffStream(TMemoryStream* AStream, Word AVideoIndex, const TKoSenderEncodeSettings& S, Int64 T1);
  void DoCallEncodeVideo(TMemoryStream* Source, TMemoryStream* Block, Word AVideoIndex, Byte ImageType);

  IKoSendSink* FSink;
  TKoSenderClock* FClock;
  TObject* FEventSender;
  std::mutex FLock;
  TKoSenderEncodeSettings FSettings;   // guarded by FLock
  TKoEncodeVideoEvent FOnEncodeVideo;  // guarded by FLock
  TKoEncodeAudioEvent FOnEncodeAudio;  // guarded by FLock
};

// Residual of one colour byte, and its reconstruction (alpha is 255).
inline Byte KoResidual(Byte New, Byte Ref) {
  return static_cast<Byte>((Integer(New) - Integer(Ref) + 255) >> 1);
}
inline Byte KoReconstruct(Byte Ref, Byte V) {
  const Integer r = Integer(Ref) + 2 * Integer(V) - 255;
  return static_cast<Byte>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// Decodes the areas of a difference frame (from the first area on) into Ref,
// as a receiver does: mode 0 replaces pixels, other modes add residuals.
// Jpg and Wavelet are the decoders to use. Stops at "DMIE", at an area of
// length 0 or one that would end past the block. Returns the areas applied.
Integer KoDecodeDiffAreas(const uint8_t* Block, size_t Size, TKoxBitmap* Ref, TKoImageWrapper* Jpg,
                          TWavelet* Wavelet);

}  // namespace kelvora
