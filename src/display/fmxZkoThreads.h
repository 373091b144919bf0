// The camera's frame pipeline: three chained worker threads. TKoGetData takes
// bytes (MJPEG) or raw frames from producer threads, TKoDecodeImage finds and
// decodes the JPEG images in them, TKoDrawImage paces, rotates and
// motion-tests each frame and hands it to the owner's image event, views,
// senders and recorders, on its own thread (or a producer's, for frames given
// straight to OutputImageProtected) under the display lock.
//
// Frames are decoded straight into a queue slot's buffer: buffers change hands
// between the decoder, the queues and a small pool instead of being copied,
// so the decoding thread never copies or allocates a frame in steady state.
// The copy kept for snapshots is made on the drawing thread, and not at all
// when a frame goes out unchanged (it then becomes that copy itself, and the
// old copy's buffer goes back to the decoder). A producer's frame that goes
// out at once and unchanged is converted straight into that copy
// (OutputConverted), so the producer keeps no frame of its own.
//
// Threads: producers (stream, file and GStreamer threads), the three stage
// threads, and the main thread (Clear, Run, settings, registration, Destroy).
// Lock order across the stages: TKoGetData.DataSection, then
// TKoDecodeImage.AccessSection; the hand-offs' own locks come after those,
// TKoGetData.tmp's before TKoDecodeImage.FBytes', before FFrames' | TKoDrawImage:
// image lock (FSection), then the tmp/Images list locks; display lock
// (FDisplaySection), then FFileSection, then the owner's RegistrationLock,
// then each view's frame lock. The display lock is never taken while the
// image lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Threads.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "imaging/fmxZkoFuncImg.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoJpegMarkers.h"
#include "rtl/Classes.h"
#include "rtl/Mutex.h"
#include "rtl/SyncObjs.h"

namespace kelvora {

class TBitmap;
class TFileStream;

// The order of a raw frame's rows: a DIB's, bottom row first, or the top
// row first (GStreamer's buffers).
enum TKoRowOrder : uint8_t { koroBottomUp, koroTopDown };

// The owner's image event: one output frame, on the drawing thread (or the
// producer's with latency 0). The handler may draw on the frame.
using TKoImageEvent = std::function<void(TObject* Sender, TKoxBitmap* img)>;
// The owner's motion event: the frame and the detector holding its regions.
using TKoGetRegionsEvent =
    std::function<void(TObject* Sender, TKoxBitmap* AImg, TKoMotionDetector* ARegionObject)>;

// A pause for KoxWaitUntil: Ms cut to 0 .. just below its no-limit value.
inline uint32_t KoxWaitMs(int64_t Ms) {
  return Ms <= 0 ? 0u : Ms >= int64_t(INFINITE) ? INFINITE - 1 : static_cast<uint32_t>(Ms);
}

// Exchanges the pixels (and sizes) of two frames without copying them (a
// smoothing frame, which averages what it is given, gets a copy instead).
void KoxSwapFramePixels(TKoxBitmap* A, TKoxBitmap* B);

// ---- the byte scanner of the decoding stage ----

// The walk of one image (KoxWalkJpeg), file mode's next image
// (KoxFindNextJpeg) and TKoJpegSpan are imaging's (fmxZkoJpegMarkers.h).

// Live mode: the newest complete image. The newest end marker decides; its
// image starts at the nearest start marker before it, unless that start lies
// inside a segment of an enclosing image (a thumbnail in EXIF data), when
// the enclosing image's start is taken; an enclosing image that is still
// arriving gives way to the newest complete one before it. False (keep every
// byte) when there is none.
bool KoxFindNewestJpeg(const Byte* D, int64_t Size, TKoJpegSpan& Span);
// The same for bytes that follow others: True only when the image found in
// D alone is the one KoxFindNewestJpeg finds whatever bytes come before D
// (no look-back of the search reached D's start).
bool KoxFindNewestJpegAlone(const Byte* D, int64_t Size, TKoJpegSpan& Span);

// Collected bytes the decoding stage keeps without finding an image: a stream
// that never sends an end marker cannot grow it further. Twice the largest
// video block the receivers keep, far above any camera's frame.
inline constexpr int64_t kKoMaxDecodeDataSize = 2 * kKoMaxVideoDataSize;

// Back-pressure threshold of IsCheckData in both byte stages: the one every
// byte stage holds producers back at.
inline constexpr int64_t kKoCheckDataSize = TKoDataThread::kBacklog;

// Bytes on their way from one stage to the next, with the kind and geometry
// they were handed over with, so a raw frame and its geometry travel
// together.
struct TKoByteBatch {
  std::unique_ptr<TMemoryStream> Bytes = std::make_unique<TMemoryStream>();
  bool BitmapMode = false;
  Integer BPP = 0, Width = 0, Height = 0;
  TKoRowOrder RowOrder = koroBottomUp;

  void SetFormat(bool ABitmapMode, Integer ABPP, Integer AWidth, Integer AHeight, TKoRowOrder ARowOrder) {
    BitmapMode = ABitmapMode;
    BPP = ABPP;
    Width = AWidth;
    Height = AHeight;
    RowOrder = ARowOrder;
  }
  void CopyFormat(const TKoByteBatch& From) {
    SetFormat(From.BitmapMode, From.BPP, From.Width, From.Height, From.RowOrder);
  }
};

// The hand-off of byte batches between the byte stages: producers append to
// (or replace) the pending bytes in place, the next stage takes them whole
// by a swap, and its emptied buffer becomes the next pending one. Backlog:
// more than kKoCheckDataSize bytes wait. The kind and geometry stay with the
// pending side (the producers' view of what waits); a take copies them.
class TKoByteHandOff : public TKoHandOff<TKoByteBatch> {
public:
  TKoByteHandOff();
};

// Raw frames, converted by their producer, on their way to the decoding
// stage, two deep: one frame waits while the producer converts the next one
// beside it, outside the lock, so a producer that keeps pace with the stage
// never waits for the stage to wake. A producer finding two frames waiting
// drops the older (the newest frames win). While at most one frame waits
// the producer converts straight into the waiting slot, so a source slower
// than the stage circulates no more buffers than a single slot would.
// Backlog: two frames wait. Producers convert one at a time; any thread.
class TKoFrameHandOff {
public:
  // Runs Fill(TKoxBitmap&) on the buffer the next frame goes into, outside
  // the hand-off's lock, then queues it. Fill returns False to queue nothing.
  template <class F>
  void Put(F&& Fill) {
    TKoxLockGuard producer(FProducer);
    TKoxBitmap* target = Reserve();
    if (!Fill(*target)) return;
    Queue(target);
  }
  // Swaps the older waiting frame with Into; False when none waits.
  bool Take(TKoxBitmap& Into);
  bool Waiting() const;
  bool Backlog() const;
  // Drops what waits (a conversion under way still queues its frame).
  void Clear();

private:
  // The buffer the next frame is converted into (dropping the older of two
  // waiting frames first).
  TKoxBitmap* Reserve();
  void Queue(TKoxBitmap* Target);

  TCriticalSection FProducer;  // one conversion at a time; before FLock
  mutable TCriticalSection FLock;
  // The older waiting frame, and the newer one (or the buffer being
  // converted into while the older waits). Neither is touched under FLock
  // while its flag is clear and a producer converts into it.
  TKoxBitmap FWaiting, FNext;
  bool FWaitingFull KOX_GUARDED_BY(FLock) = false;
  bool FNextFull KOX_GUARDED_BY(FLock) = false;
};

// ---- drawing stage ----

class TKoDrawImage : public TKoStageThread {
public:
  // Created suspended. AOwner is the Sender of every consumer call; its
  // RegistrationLock guards the three lists (nil: the display lock alone).
  TKoDrawImage(TKoVideoSource* AOwner, const TList<IKoCamViewer*>* ACamViews,
               const TList<IKoCamSender*>* ACamSenders, const TList<IKoCamRecorder*>* ACamRecorders,
               const TGUID& AGUID);
  ~TKoDrawImage() override;

  void Run() { StartThread(this); }

  // Queues a copy of the frame and wakes the thread (empty frames ignored).
  void AddToBuffer(TKoxBitmap* AImg);
  // The decoding stage's hand-off: AImg's pixels move into the queue and AImg
  // receives a spare buffer to decode the next frame into (while there is
  // none yet, the frame is copied and AImg keeps its buffer).
  void AddToBufferTake(TKoxBitmap* AImg);
  // Delivers one frame at once on the caller's thread.
  void OutputImageProtected(TKoxBitmap* Bmp);
  // Calls Done once every frame queued before this call has gone out (or
  // was dropped: skipped for a newer one, cleared, or left by a stop, when
  // Done is never called): at once on the caller's thread when none is
  // pending, else on the drawing thread after the pass that delivers the
  // last of them.
  void CallWhenDelivered(std::function<void()> Done);
  // A producer's frame converted straight into the current image (TmpImg)
  // and delivered from there at once: the frame needs no buffer or copy of
  // its own. Convert fills the Width x Height frame it is given, under the
  // image lock. False, with nothing done, when the frame would change on its
  // way out (rotation, smoothing, an image handler) or another producer's
  // frame is going out: the producer then converts into a frame of its own
  // for OutputImageProtected.
  bool OutputConverted(Integer Width, Integer Height, const std::function<void(TKoxBitmap*)>& Convert);
  // Processes and delivers one frame (caller holds the display lock).
  void OutputImage(TKoxBitmap* Bmp, const TGUID& GUID, Integer VideoIndex, Int64 DiffTime);

  // MJPEG recording on or off.
  void SetFileInfo(const std::string& AFileName, bool AToFile);
  // A new wrapper holding the current image (caller frees), or nil.
  TKoImageWrapper* GetSnapShot();
  // A new framework bitmap holding the last frame taken in, rotated by
  // Rotation (caller frees).
  TBitmap* GetCurrentImage();
  // The last frame taken in, rotated, as a frame (empty when none).
  void GetCurrentFrame(TKoxBitmap* Dest);
  // Frame index and time of the last frame taken in.
  Integer GetFrameIndex();
  Int64 GetLastFrameTickCount();

  Int64 GetStartTime();
  Int64 GetDiffTime();

  void LockDisplay() KOX_ACQUIRE(FDisplaySection) { FDisplaySection.SafeEnter(); }
  void UnlockDisplay() KOX_RELEASE(FDisplaySection) { FDisplaySection.Release(); }
  void LockImage() KOX_ACQUIRE(FSection) { FSection.SafeEnter(); }
  void UnlockImage() KOX_RELEASE(FSection) { FSection.Release(); }

  void Clear();
  // The stop routines' first step: drops what waits (the Abort that follows
  // ends the body).
  void StopThread() override;

  // Settings the owner writes on the main thread; they apply from the next
  // frame.
  std::atomic<Integer> Latency{0};
  std::atomic<TKoRotation> Rotation{korNone};
  std::atomic<bool> SmoothImage{false};
  // The owner's motion-detector settings; set before frames flow.
  std::atomic<IGlobalMotionDetectorProperties*> FMDP{nullptr};

  void SetOnGetImage(TKoImageEvent Value) { FOnGetImage = std::move(Value); }
  bool OnGetImageAssigned() const { return static_cast<bool>(FOnGetImage); }
  void SetOnGetRegions(TKoGetRegionsEvent Value) { FOnGetRegions = std::move(Value); }

  // True when anything would receive a frame: the image event or a
  // registered view, sender or recorder.
  bool HasConsumers();

  TObject* Owner() const { return FOwner; }
  const TGUID& GUID() const { return FGUID; }

protected:
  bool Pass() override;
  bool Paused() const override { return FClearing.load(); }

private:
  void DoExecute();
  void DoCopy();
  // Runs the CallWhenDelivered calls the pass just ended has served.
  void SettleDelivered();
  void DisplayFrames();
  void DoDisplayFrames();
  // The settings one frame is processed with, read once.
  struct TOutputSettings {
    TKoRotation Rotation = korNone;
    bool Smooth = false;
    TKoImageEvent OnImage;
  };
  TOutputSettings CurrentSettings() const;
  void OutputImageWith(TKoxBitmap* Bmp, const TGUID& GUID, Integer VideoIndex, Int64 DiffTime,
                       const TOutputSettings& Settings);
  void DoOutputImage(TKoxBitmap* Bmp, const TGUID& GUID, Word VideoIndex, const TOutputSettings& Settings);
  // End of a pass: a frame that went out unchanged becomes TmpImg without a
  // copy (image lock and Images lock held).
  void SettleOwedCurrentImage();
  void DetectMotion(TKoxBitmap* Frame);
  // Queues one frame: Take moves AImg's pixels in, otherwise they are copied.
  void Enqueue(TKoxBitmap* AImg, bool Take);
  void TakeInCurrentImage(const TKoxBitmap* AImg);
  // Nothing on the way out changes a frame output with these settings.
  static bool LeavesFrameUnchanged(const TOutputSettings& Settings);
  // Gives an empty queue slot B the pixels of TmpImg, superseded by the frame
  // being moved into B (image lock held; TmpImg stays pending meanwhile).
  void LendCurrentImageBuffer(TKoxBitmap* B);
  // Before TmpImg is written: a TmpImg that OutputConverted is delivering is
  // handed over to it whole and a fresh one takes its place (image lock held).
  void DetachOutgoingCurrentImage();
  // Makes the copy to TmpImg a moved-in frame still owes (image lock held).
  void ResolvePendingCurrentImage();
  // Buffer pool shared by the queues and the decoder.
  void GiveSpare(TKoxBitmap* B);
  void Reclaim(TKoxBitmap* B);
  void ReclaimAll(TKoImageList& List);
  Integer MaxCountFrame() const { return Latency.load() != 0 ? 50 : 1; }

  TKoImageList tmp;  // incoming frames; guarded by FSection, then its own lock
  const TGUID FGUID;
  TKoVideoSource* const FOwner;
  const TList<IKoCamViewer*>* const CamViews;        // guarded by the owner's RegistrationLock
  const TList<IKoCamSender*>* const CamSenders;      // guarded by the owner's RegistrationLock
  const TList<IKoCamRecorder*>* const CamRecorders;  // guarded by the owner's RegistrationLock
  std::unique_ptr<TFileStream> wcF;                  // guarded by FFileSection
  std::atomic<Int64> LastTickCount;
  Int64 LastTickDraw;         // guarded by FDisplaySection
  Int64 KoWait = 0xFFFFFFFF;  // drawing thread
  // Set while StopThread clears: the body idles meanwhile.
  std::atomic<bool> FClearing{false};
  TKoCriticalSection FSection;
  TKoCriticalSection FFileSection;
  TKoCriticalSection FDisplaySection;
  TKoImageList Images;                 // drawing thread, under its own lock
  std::string FileName;                // guarded by FFileSection
  bool ToFile = false;                 // guarded by FFileSection
  std::unique_ptr<TKoxBitmap> TmpImg;  // guarded by FSection
  // The newest queued frame was moved in without a copy to TmpImg; the next
  // pass makes that copy off the decoding thread.
  bool FTmpImgPending = false;  // guarded by FSection
  // The frame of the current pass that TmpImg is to become once it has gone
  // out: nothing changes it (no rotation, smoothing or image handler), so it
  // needs no copy. Read by snapshots, under FSection, while consumers read it.
  TKoxBitmap* FTmpImgOwed = nullptr;  // guarded by FSection
  // The TmpImg OutputConverted delivers outside the image lock, read-only
  // meanwhile; nil when none. A writer of TmpImg detaches it first: it then
  // lives on in FTmpImgDetached until the delivery ends.
  TKoxBitmap* FTmpImgOut = nullptr;             // guarded by FSection
  std::unique_ptr<TKoxBitmap> FTmpImgDetached;  // guarded by FSection
  TOutputSettings FPass;                        // drawing thread
  std::unique_ptr<TKoImageWrapper> SenderImg;   // guarded by FDisplaySection
  std::unique_ptr<TKoImageWrapper> SmoothImg;   // guarded by FDisplaySection
  const Int64 DrawStartTime;
  TKoxGuardedEvent<TKoImageEvent> FOnGetImage;
  TKoxGuardedEvent<TKoGetRegionsEvent> FOnGetRegions;
  // Frames queued so far, and of them those taken by passes that have ended
  // (a pass takes every queued frame; a clear drops them).
  uint64_t FQueued = 0;     // guarded by FSection
  uint64_t FDelivered = 0;  // guarded by FSection
  uint64_t FPassTaken = 0;  // guarded by FSection
  // CallWhenDelivered calls waiting for FDelivered to reach their count.
  std::vector<std::pair<uint64_t, std::function<void()>>> FWhenDelivered;  // guarded by FSection
  // Bumped by Clear; a pass stops outputting once it changes.
  std::atomic<uint64_t> FClearGeneration{0};
  uint64_t FPassClearGeneration = 0;  // drawing thread
  TKoxMutex FSpareLock;
  std::vector<std::unique_ptr<TKoxBitmap>> FSpare KOX_GUARDED_BY(FSpareLock);
};

// ---- decoding stage ----

class TKoDecodeImage : public TKoStageThread {
public:
  // Created suspended, with the drawing stage; StreamSize is not used here.
  TKoDecodeImage(TKoVideoSource* AOwner, const TList<IKoCamViewer*>* ACamViews,
                 const TList<IKoCamSender*>* ACamSenders, const TList<IKoCamRecorder*>* ACamRecorders,
                 const TGUID& AGUID, Integer StreamSize);
  ~TKoDecodeImage() override;

  // Starts this thread, then the drawing thread.
  void Run();
  // One hand-off of the collecting thread.
  void CopyFrom(TMemoryStream* SourceData, Integer SourceSize, bool BitmapMode, Integer BitmapBPP,
                Integer BitmapWidth, Integer BitmapHeight, TKoRowOrder RowOrder = koroBottomUp);
  // The same with the whole of Source, which is left empty: its buffer may
  // change hands with the pending one instead of being copied.
  void TakeFrom(std::unique_ptr<TMemoryStream>& Source, bool BitmapMode, Integer BitmapBPP,
                Integer BitmapWidth, Integer BitmapHeight, TKoRowOrder RowOrder = koroBottomUp);
  // A raw frame (rows padded to 32 bits) converted at once into a 32-bit
  // frame of the hand-off (TKoFrameHandOff): the only pass over the
  // producer's bytes, which are valid during the call only. False when its
  // depth, geometry or size is refused.
  bool ConvertFrom(const void* Buf, int64_t BufSize, Integer BitmapBPP, Integer BitmapWidth,
                   Integer BitmapHeight, TKoRowOrder RowOrder);
  void SetFileMode(bool Value);
  bool FileMode() const { return FFileMode.load(); }
  // Value <= 0 (or not a number) turns decode pacing off.
  void SetFramePerSec(Double Value);
  Double FramePerSec() const { return FFramePerSec.load(); }
  Int64 SleepMSec() const { return FSleepMSec.load(); }
  void Clear();
  // The stop routines' first step: drops what waits.
  void StopThread() override;
  // True while more than 512 KiB of bytes, or two converted frames, wait.
  bool IsCheckData();
  Int64 GetDataSize();
  // Bytes kept for scanning (what an incomplete image left).
  Int64 GetPendingSize();
  // Bytes handed over and not yet taken by this thread.
  Int64 GetWaitingSize() const { return FBytes.Size(); }
  // Main thread: marks the start and raises OnStartVideo.
  void StartVideo();

  TKoDrawImage* paint() const { return FPaint; }
  // The decode target (its bitmap is black after Clear). Decoding thread.
  TKoImageWrapper* img() const { return FImg.get(); }

  // Written by the owner before each start of a source.
  std::atomic<bool> isStartVideo{false};
  std::atomic<TKoJpegIntegrity> JpegIntegrity{kojiNone};
  // Latched when the coder reported a damaged image; the reader clears it.
  std::atomic<bool> IsImgError{false};

  void SetOnStartVideo(TNotifyEvent Value) { FOnStartVideo = std::move(Value); }
  void SetOnFPS(TNotifyEvent Value) { FOnFPS = std::move(Value); }
  void SetOnEndFileDecode(TNotifyEvent Value) { FOnEndFileDecode = std::move(Value); }

protected:
  bool Pass() override;
  bool Paused() const override { return FClearing.load(); }

private:
  // The kind and size of the hand-off about to come, in the pending batch.
  void TakeFormat(TKoByteBatch& Pending, bool BitmapMode, Integer BitmapBPP, Integer BitmapWidth,
                  Integer BitmapHeight, TKoRowOrder RowOrder);
  // Takes the bytes the collecting stage handed over (AccessSection held).
  void TakeBytes();
  void DecodeJPEG();
  void DecodeAllJPEGs();
  // Joins the bytes taken in a pass to those kept from the previous one.
  void JoinIncoming();
  void DecodeBitmap();
  // Decodes Data[Start, End) (paced first).
  void LoadJPEGStream(int64_t Start, int64_t End);
  // Waits for the image's due time; False when a stop or a clear cut it.
  bool Pace();
  void RecomputeSleep();
  // Keeps Data's bytes from Consumed on (dropping a doubled end marker).
  void CopyFinishData(int64_t Consumed);
  // Bounds Data when no image could be taken from it.
  void LimitData();
  void RaiseEndFileDecode();
  void EndFileDecodeWhenDelivered();

  // Set while Clear runs: the body idles and pauses are cut short.
  std::atomic<bool> FClearing{false};
  TObject* const FOwner;
  // Bytes, or a raw frame as bytes, from the collecting stage.
  TKoByteHandOff FBytes;
  // What the last take brought: its bytes move on to Data or FIncoming, its
  // kind and geometry are those of the bytes in Data.
  TKoByteBatch FTaken;                  // guarded by AccessSection
  std::unique_ptr<TMemoryStream> Data;  // guarded by AccessSection
  // Bytes taken from tmp while Data kept some (empty between passes).
  std::unique_ptr<TMemoryStream> FIncoming;  // guarded by AccessSection
  // The newest image JoinIncoming found in Data, for the pass's DecodeJPEG.
  TKoJpegSpan FKnownSpan;        // guarded by AccessSection
  bool FKnownSpanValid = false;  // guarded by AccessSection
  std::atomic<Int64> FSleepMSec{40};
  std::atomic<Double> FFramePerSec{25};
  std::atomic<bool> FFileMode{false};
  std::atomic<bool> AllFileDataReceived{false};
  TKoDrawImage* FPaint = nullptr;         // owned
  std::unique_ptr<TKoImageWrapper> FImg;  // guarded by AccessSection
  // Raw frames, converted by the producer, on their way to FImg.
  TKoFrameHandOff FFrames;
  TKoCriticalSection AccessSection;
  TKoxGuardedEvent<TNotifyEvent> FOnStartVideo;
  TKoxGuardedEvent<TNotifyEvent> FOnFPS;
  TKoxGuardedEvent<TNotifyEvent> FOnEndFileDecode;
};

// ---- collecting stage ----

class TKoGetData : public TKoStageThread {
public:
  // Created suspended with the two later stages. Views go to views, senders
  // to senders, recorders to recorders. A non-zero StreamSize is the initial
  // capacity of the hand-off buffer.
  TKoGetData(TKoVideoSource* AOwner, const TList<IKoCamViewer*>* ACamViews,
             const TList<IKoCamSender*>* ACamSenders, const TList<IKoCamRecorder*>* ACamRecorders,
             const TGUID& AGUID, Integer StreamSize);
  ~TKoGetData() override;

  // Starts the collecting, decoding and drawing threads.
  void Run();
  // Producers, any thread, also before Run; nothing once terminated.
  void CopyFrom(TStream* SourceData, Integer SourceSize);
  void CopyFromBuffer(const void* Buf, Integer BufSize);
  // A raw frame (a DIB's rows, bottom row first unless RowOrder says the
  // top comes first) replaces the bytes that wait; of raw frames two may
  // wait, and a third drops the older. It is converted to 32 bits on the
  // caller's thread, straight into the decoding stage's frame buffer: one
  // pass over the bytes, and the frame then changes hands by swapping.
  void CopyFromBitmap(const void* Buf, Integer BufSize, Integer BitmapBPP, Integer BitmapWidth,
                      Integer BitmapHeight, TKoRowOrder RowOrder = koroBottomUp);
  void SetFileMode(bool Value);
  void Clear();
  // The stop routines' first step: drops what waits.
  void StopThread() override;
  // Back pressure for a producer: waits while more than 512 KiB wait in this
  // stage or the decoding stage; False.
  bool IsCheckData();
  // True while more than 512 KiB wait in this stage or the decoding stage
  // (IsCheckData's test, without waiting).
  bool HasBacklog();
  Int64 GetDataSize();
  // Producers' bytes not yet taken by this thread.
  Int64 GetWaitingSize() const { return tmp.Size(); }

  TKoDecodeImage* Decode() const { return FDecode; }
  void SetOnEndFileDecode(TNotifyEvent Value) { FOnEndFileDecode = std::move(Value); }

protected:
  bool Pass() override;
  bool Paused() const override { return FClearing.load(); }

private:
  void DoEndFileDecode(TObject* Sender);
  // Moves the pending bytes to the decoding stage (caller holds DataSection).
  void HandOff();
  // Producers' appends: a raw frame still pending gives way to the bytes.
  template <class F>
  void AppendBytes(F&& Write);

  // Set while Clear runs: the body idles meanwhile.
  std::atomic<bool> FClearing{false};
  // Producers' bytes (or the kind of the raw frame they handed straight to
  // the decoding stage), taken whole by each pass.
  TKoByteHandOff tmp;
  TKoCriticalSection DataSection;
  TKoByteBatch Data;                  // guarded by DataSection
  TKoDecodeImage* FDecode = nullptr;  // owned
  TKoxGuardedEvent<TNotifyEvent> FOnEndFileDecode;
};

}  // namespace kelvora
