// The receiver's pipeline: three worker threads that turn the blocks a
// receiver gets from its senders into sound, messages and pictures.
// TKoMultiGetData sorts blocks by source, key and media index, plays audio
// and posts commands; TKoMultiDecode decodes video, user data and files;
// TKoMultiDrawImage holds frames for the video latency and hands them to the
// consumers. Socket threads hand blocks in; each stage runs its consumers on
// its own thread; the main thread creates, clears and stops the pipeline.
//
// Every length, size and count here comes from a peer and is bounded before
// it is used. The receiver is reached only through IKoReceiverPipelineHost.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"
#include "foundation/fmxZkoType_Threads.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "rtl/Classes.h"
#include "rtl/Mutex.h"
#include "rtl/SyncObjs.h"

namespace kelvora {

class TKoImageWrapper;
class TKoMotionDetector;
class TKoMultiMotionDetectorProperties;
class TWavelet;

// Messages the pipeline posts to the receiver (handled on the main thread).
inline constexpr uint32_t KO_MSG_RECEIVE_CMD = 1031;       // WParam a command, LParam its record
inline constexpr uint32_t KO_MSG_RECEIVE_USERDATA = 1035;  // WParam a user-data record
inline constexpr uint32_t KO_MSG_RECEIVE_FILE = 1036;      // WParam a file record, LParam 0 begins / 1 done

// Media-type bits in the low byte of a block's key; the bits above are the
// client socket.
inline constexpr Byte KO_KEY_VIDEO = 1;
inline constexpr Byte KO_KEY_AUDIO = 2;
inline constexpr Byte KO_KEY_USERDATA = 4;
inline constexpr Byte KO_KEY_CMDDATA = 8;
inline constexpr Byte KO_KEY_FILEDATA = 16;

// The client socket a key carries.
inline Integer KoxKeySocket(Integer AKey) { return static_cast<Integer>(static_cast<uint32_t>(AKey) >> 8); }

// Payloads of the messages the pipeline posts; the receiver's handler frees
// them (the deleters below free them when a message is dropped undelivered).
#pragma pack(push, 1)
struct TKoCMDRecord {
  TKoSocket ASocket;
  TKoHeaderPack HeaderPack;
  Word MediaIndex;
};
#pragma pack(pop)

struct TKoUserRecord {
  TKoSessionKey SessionKey = 0;
  std::unique_ptr<TMemoryStream> Data;  // a copy of the block's bytes
  TKoSocket ASocket = 0;
  TKoHeaderPack HeaderPack{};
  Word MediaIndex = 0;
};

struct TKoFileRecord {
  TKoSessionKey SessionKey = 0;
  TKoSocket ASocket = 0;
  std::string FileName;
  Int64 TotalFileSize = 0;
  TKoHeaderPack HeaderPack{};
};

// Payload deleters: 1035 and 1036 (WParam the record); 1031's is the
// command objects' (KoxDeleteCmdMessage).
void KoxDeleteUserRecord(intptr_t WParam, intptr_t LParam);
void KoxDeleteFileRecord(intptr_t WParam, intptr_t LParam);

// The receiver's frame event: every output frame with its source.
using TKoGetImageEvent = std::function<void(TObject* Sender, TKoxBitmap* img, Integer hClient,
                                            const TGUID& AGUIDFrom, const TGUID& AGUIDTo, Word AVideoIndex)>;

// What the pipeline needs of the receiver. The receiver implements it; tests
// use a double. Unless noted, operations are called on a pipeline thread and
// the receiver guards what they read (events assigned on the main thread).
//
// The application's events run under pipeline locks (the stages walk their
// data lists while they hand blocks on):
// - DoDecodeAudio: TKoMultiGetData's thread, holding its AccessSection and
//   its Data list lock;
// - DoDecodeVideo, DoReceiveUserData, DoReceiveFileData: TKoMultiDecode's
//   thread, holding its AccessSection and its Data list lock;
// - DoGetRegions: TKoMultiDrawImage's thread, holding its DisplaySection and
//   RegistrationLock.
// A handler of these events must therefore not clear, stop or free the
// receiver, nor wait for the main thread (Synchronize): the main thread may
// be waiting for the same lock. Messages 1031, 1035 and 1036 are posted and
// handled on the main thread under no pipeline lock.
class IKoReceiverPipelineHost {
public:
  // The Sender of every consumer call and event.
  virtual TObject* PipelineOwner() = 0;
  // The receiver's session key (FSessionKey), and GetSessionKey (0 unless
  // active and connected).
  virtual Cardinal SessionKey() = 0;
  virtual Cardinal GetSessionKey() = 0;
  // Posts a message to the receiver through the messaging system. The
  // receiver's handler frees the payload; Deleter frees it when the message
  // is dropped undelivered (also when posting fails).
  virtual void DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) = 0;

  // The registration lists, read only under RegistrationLock (recursive; the
  // receiver registers and unregisters under it too).
  virtual TKoCriticalSection& RegistrationLock() = 0;
  virtual const TList<IKoCamViewer*>& CamViews() = 0;
  virtual const TList<IKoCamSender*>& CamSenders() = 0;
  virtual const TList<IKoCamRecorder*>& CamRecorders() = 0;
  virtual const TList<IKoAudioViewer*>& AudioViewers() = 0;

  // The receiver's own playback (never nil while the pipeline lives) and its
  // optional audio output (may be nil; read and played into under
  // RegistrationLock).
  virtual IKoPlaySound* PlaySound() = 0;
  virtual IKoAudioOutput* AudioOutput() = 0;

  // OnDecodeAudio: false when no handler is assigned. The handler may change
  // the size, times and format, and clear DoDefault to suppress playback.
  virtual bool DoDecodeAudio(TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex, Int64& AStartTime,
                             Cardinal& ADuration, Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample,
                             Integer& AChannels, bool& DoDefault) = 0;
  // OnDecodeVideo: may rewrite the picture bytes and change the format code
  // (1 JPEG, 2 HWL, 3 BMP, 4 PNG).
  virtual bool HasDecodeVideo() = 0;
  virtual void DoDecodeVideo(TMemoryStream* AStream, Byte& AFormat) = 0;
  // OnReceiveUserData, and whether it is delivered through message 1035.
  virtual bool HasReceiveUserData() = 0;
  virtual bool SynchronizedReceiveUserData() = 0;
  virtual void DoReceiveUserData(Cardinal ASessionKey, TMemoryStream* AData, Integer ASocket,
                                 const TKoHeaderPack& AHeaderPack, Word AMediaIndex) = 0;
  // OnReceiveFileData, and whether OnReceivingFile / OnReceivedFile are set.
  virtual bool HasReceiveFileData() = 0;
  virtual void DoReceiveFileData(Cardinal ASessionKey, const std::string& AFileName, Int64 AFileOffs,
                                 Int64 ATotalFileSize, TMemoryStream* AChunk, Integer ASocket,
                                 const TKoHeaderPack& AHeaderPack, Word AMediaIndex) = 0;
  virtual bool HasReceivingFile() = 0;
  virtual bool HasReceivedFile() = 0;
  // OnGetRegions and the receiver's detector properties (nil: none).
  virtual bool HasGetRegions() = 0;
  virtual void DoGetRegions(TKoxBitmap* AImg, Word AVideoIndex, const TGUID& AGUIDFrom,
                            TKoMotionDetector* ADetector) = 0;
  virtual TKoMultiMotionDetectorProperties* MotionDetectorProperties() = 0;
  // A command block (u8 count, then the commands) from ASocket, at the
  // stream's position; the receiver decodes it and posts each command as
  // message 1031. Called on the thread that hands the block in, under no pipeline
  // lock.
  virtual void DoReceiveCmdBlock(Integer ASocket, TMemoryStream* AStream, const TKoHeaderPack& AHeaderPack,
                                 Word AMediaIndex) = 0;

protected:
  ~IKoReceiverPipelineHost() = default;
};

// Holds a data list's lock for a scope.
class TKoDataListLock {
public:
  explicit TKoDataListLock(TKoDataList& AList) : FList(AList) { FList.LockList(); }
  ~TKoDataListLock() { FList.UnlockList(); }
  TKoDataListLock(const TKoDataListLock&) = delete;
  TKoDataListLock& operator=(const TKoDataListLock&) = delete;

private:
  TKoDataList& FList;
};

// ---- block readers (no state; used by the stages, tests and fuzzers) ----

// A frame block: 3-byte start tag, u32 N, i64 start time, i64 time since
// the previous frame, N picture bytes, u32 N, 3-byte end tag.
struct TKoFrameBlock {
  int64_t Offset = 0;         // of the start tag
  int64_t PayloadOffset = 0;  // Offset + 23
  uint32_t PayloadSize = 0;
  Int64 StartTime = 0;
  Int64 DiffTime = 0;
};

// Scans Data from its end towards its start for complete frame blocks with
// these tags, newest first; OnBlock returns false to stop the scan. Returns
// the end of the newest complete block (the bytes that may be consumed), 0
// when none is complete.
int64_t KoxScanFrameBlocks(const uint8_t* Data, int64_t Size, const char* StartTag, const char* EndTag,
                           const std::function<bool(const TKoFrameBlock&)>& OnBlock);

// An audio block: "AUB", u32 L, i64 start time, u32 duration (ms), L sample
// bytes, u32 L, "AUE".
struct TKoAudioBlock {
  int64_t Offset = 0;
  int64_t SamplesOffset = 0;  // Offset + 19
  uint32_t Size = 0;
  Int64 StartTime = 0;
  Cardinal Duration = 0;
};

// Scans Data from its start for complete audio blocks, in order; bytes that
// form no block are passed over. OnBlock returns false to stop. Returns the
// offset behind the last complete block passed to OnBlock (0 for none):
// what follows may be a block still arriving.
int64_t KoxScanAudioBlocks(const uint8_t* Data, int64_t Size,
                           const std::function<bool(const TKoAudioBlock&)>& OnBlock);

// A block still arriving that would be larger than this is given up: no
// sender writes one, and keeping its bytes would let a peer hold 4 GiB.
inline constexpr int64_t kKoMaxPendingAudioBlock = KO_MAX_PACKET_SIZE;
// At most this many places where a block may start wait for their bytes; a
// stream that opens more gives up the oldest (a sender's stream has one).
inline constexpr size_t kKoMaxPendingAudioStarts = 4096;

// Reads one source's audio blocks from bytes that arrive in pieces. It finds
// the blocks a scan from the start of all the bytes would find, in the same
// order, but each byte is examined once and each place where a block may
// start is looked at again at most twice (when its size and when its end
// have arrived): however a peer cuts its bytes, reading them costs time in
// proportion to their number.
//
// The caller keeps the bytes in one buffer: what the last Scan said to keep,
// followed by the bytes received since. Used by one thread at a time.
class TKoAudioBlockScanner : public TObject {
public:
  // Passes every block complete in Data[0, Size) that earlier calls have not
  // passed to OnBlock, in order (OnBlock returns false to stop; a later call
  // goes on from there). Returns how many leading bytes can no longer begin
  // a block: the caller may drop them, and then calls Drop. A buffer smaller
  // than the last one seen was replaced: the scan starts afresh.
  int64_t Scan(const uint8_t* Data, int64_t Size, const std::function<bool(const TKoAudioBlock&)>& OnBlock);
  // The caller removed the first Count bytes (no more than Scan returned).
  void Drop(int64_t Count);
  // Forgets the bytes seen: the next Scan starts at the start of its buffer.
  void Reset();
  // The offset behind the last block passed to OnBlock, in the current
  // buffer; 0 when none lies in it.
  int64_t Consumed() const { return FLastEnd > FBase ? FLastEnd - FBase : 0; }
  // Byte positions and block starts examined since creation: the cost of
  // the scans, for tests.
  uint64_t Examined() const { return FExamined; }

private:
  // A place where a block may start, waiting for bytes. Offsets here count
  // from the first byte ever scanned, so dropping bytes moves nothing.
  struct TStart {
    int64_t Pos = 0;
    int64_t Ready = 0;  // the stream end at which it can be decided
    bool Decided = false;
  };
  struct TWait {
    int64_t Ready;
    uint64_t Seq;
    bool operator>(const TWait& o) const { return Ready > o.Ready; }
  };
  bool Alive(uint64_t Seq) const;
  TStart& StartOf(uint64_t Seq) { return FStarts[static_cast<size_t>(Seq - FFirstSeq)]; }
  void AddStart(int64_t Pos, int64_t Ready);
  void Wait(uint64_t Seq);
  // Drops decided starts and those before FFloor from the front, the oldest
  // beyond the limit, and waits that no longer name a live start.
  void Tidy();

  int64_t FBase = 0;           // offset of the buffer's first byte
  int64_t FEnd = 0;            // offset behind the bytes seen
  int64_t FScan = 0;           // the next byte the forward scan examines
  int64_t FFloor = 0;          // no block can start before this (behind a block passed)
  int64_t FLastEnd = 0;        // behind the last block passed
  std::deque<TStart> FStarts;  // in stream order; FStarts[0] has FFirstSeq
  uint64_t FFirstSeq = 0;
  std::vector<TWait> FWaits;  // min-heap on Ready; may name starts gone since
  std::vector<uint64_t> FReady;
  uint64_t FExamined = 0;
};

// The level an audio viewer shows for 8- or 16-bit samples: 0 (silence) to 128.
Integer KoxAudioLevel(const uint8_t* Data, int64_t Size, TKoBitsPerSample ABitsPerSample);

// Difference frames: "DMIB", u32 CRC-32, u32 length of the block, u16 width,
// u16 height, i64 start, i64 diff, u8 frame number, areas, "DMIE".
inline constexpr int64_t kKoDiffBlockHeader = 33;
inline constexpr int64_t kKoDiffBlockMin = 37;
inline constexpr int64_t kKoDiffAreaHeader = 15;
// An incomplete difference block announcing more than this is given up.
inline constexpr int64_t kKoMaxPendingDiffBlock = 8388608;
// Canvas sizes a difference block may ask for; larger ones are refused, so a
// peer cannot make the receiver allocate gigabytes (16 M pixels covers 4K
// video twice over).
inline constexpr Integer kKoMaxCanvasSide = 8192;
inline constexpr int64_t kKoMaxCanvasPixels = int64_t(1) << 24;
// File and pending-data back-pressure threshold.
inline constexpr int64_t kKoMaxPendingFileData = 33554432;
// What a receiver's pipeline holds for its sources at most, by default (the
// receiver's settings change them): sources are made up by peers (a GUID
// and a media index each), so their number, their bytes and their age are
// bounded. A live source adds to its bytes every frame; a frame not added to
// for the stale time will never finish.
inline constexpr Integer kKoDefaultMaxPendingSources = 1024;
inline constexpr int64_t kKoDefaultMaxPendingBytes = 128 * 1024 * 1024;
inline constexpr Int64 kKoDefaultPendingStaleMs = 5000;
inline constexpr Int64 kKoDefaultSourceIdleMs = 10000;
// A stage holding sources looks at them again at least this often, so that
// stale and idle ones go when nothing else arrives.
inline constexpr uint32_t kKoPendingTrimMs = 1000;
TKoPendingLimits KoDefaultPendingLimits();
// A stage's trim at the end of its pass: its hand-in list (under ATmpLock)
// and its own list; returns how long the stage may then wait for work.
uint32_t KoxTrimStageLists(TCriticalSection& ATmpLock, TKoDataList& ATmp, TKoDataList& AData);

// The residual merge of difference frames: Dst[x+c, y+r] = clamp(Ref + 2 *
// Src[c, r] - 255) per colour byte, alpha 255. Nothing unless the rectangle
// fits Dst and Ref and Src is at least w x h.
void MergeDiffArea(Word x, Word y, Word w, Word h, TKoxBitmap* Dst, TKoxBitmap* Src, TKoxBitmap* Ref);

// Frames the pipeline decoded and never handed to its consumers, by the rule
// that passed each over for a newer frame of its source.
struct TKoSkippedFrames {
  // The decoding stage found several frames of a source in one pass and
  // passed on only the newest that fit in the latency window (none older
  // than one sent with no time since its predecessor, 100 at most).
  int64_t Window = 0;
  // A frame waiting to be drawn gave way to a newer one of its source (at
  // latency 0 one waits per source, otherwise 51 at most).
  int64_t Replaced = 0;
  // A drawing pass found several frames of a source due and output only the
  // newest of them.
  int64_t Late = 0;
};

// ---- the drawing stage ----

class TKoMultiDrawImage : public TKoStageThread {
public:
  // Lock order: AccessSection, then Section with the lists' locks (move);
  // after Section is left, DisplaySection, then the host's
  // RegistrationLock, then Images' lock (output).
  TKoMultiDrawImage(IKoReceiverPipelineHost* AHost, Integer MaxImages);
  ~TKoMultiDrawImage() override;

  void Run() { StartThread(this); }
  // Queues a copy of one frame (decoding thread); empty frames are refused.
  void Draw(const TKoHeaderPack& AHeaderPack, const TKoxBitmap* AImg, Integer hClient, Int64 AStartTime,
            Int64 ADiffTime, Word AVideoIndex);
  // Queues the first ADataCount slots, oldest (the highest index) first.
  void DrawImages(Integer ADataCount, const std::array<TKoDecodeData, 101>& ADecodeData);
  void Clear();
  // The stop routines' first step: drops what waits.
  void StopThread() override;

  // One pass: moves what was handed in to the waiting frames and outputs the
  // due ones. The stage's thread runs it; a test may call it instead while
  // the thread is not running.
  void DoRepeat();
  // Frames waiting for their time.
  Integer PendingCount();
  // Adds the frames this stage passed over to Into (any thread).
  void AddSkipped(TKoSkippedFrames& Into) const;

  // The latency window in ms (1000 at creation); the receiver writes it.
  std::atomic<Cardinal> VideoLatency{1000};
  std::atomic<TKoRotation> Rotation{korNone};
  std::atomic<bool> SmoothImage{false};
  // Held while frames are output.
  TKoCriticalSection DisplaySection;
  // The receiver's frame event; assign with SetOnGetImage (any thread).
  void SetOnGetImage(TKoGetImageEvent Value);
  bool HasOnGetImage();

  const Integer MaxImageCount;

protected:
  bool Pass() override;

private:
  struct TGUIDInfo {
    TGUID bGUID;
    Word VideoIndex = 0;
    std::unique_ptr<TKoImageWrapper> SmoothImg;
  };
  Integer MaxCountFrame() const { return VideoLatency.load() > 0 ? 50 : 1; }
  // Milliseconds until the oldest waiting frame is due; INFINITE when none.
  uint32_t NextTimeOut();
  void DisplayFrame();
  void OutputAllFrames();
  void OutputDueFrames();
  // Outputs one frame; an exception from a consumer loses only this frame.
  void OutputFrameGuarded(TKoImageItem* Frame);
  void OutputFrame(TKoImageItem* Frame);
  TKoImageWrapper* GetSmoothImg(const TGUID& AGUID, Word AVideoIndex);

  // Adds a frame to List (whose lock the caller holds), counting the
  // waiting frame it replaces.
  void AddImage(TKoImageList& List, const TKoHeaderPack& AHeaderPack, Word AVideoIndex,
                const TKoxBitmap* AImg, Integer hClient, Int64 AStartTime, Int64 ADiffTime,
                bool AllowUpdateTime);

  IKoReceiverPipelineHost* const FHost;
  TCriticalSection Section;
  TKoCriticalSection AccessSection;
  TKoImageList tmp;     // guarded by Section (and its own lock)
  TKoImageList Images;  // guarded by AccessSection (and its own lock)
  std::atomic<int64_t> FReplaced{0}, FLate{0};
  TKoxMutex FEventLock;
  TKoGetImageEvent FOnGetImage KOX_GUARDED_BY(FEventLock);
  // Used only on the pass's thread under AccessSection.
  std::unique_ptr<TKoImageWrapper> SenderImg;
  std::vector<TGUIDInfo> Smooth;
};

// ---- the decoding stage ----

class TKoMultiDecode : public TKoStageThread {
public:
  // Creates the drawing stage (suspended) too.
  // Lock order: AccessSection, then FtmpDataSection, then tmpData's lock;
  // Data's lock under AccessSection alone; inside a pass the host's
  // RegistrationLock (briefly) and the drawing stage's Section.
  explicit TKoMultiDecode(IKoReceiverPipelineHost* AHost);
  ~TKoMultiDecode() override;

  // Starts this stage and the drawing stage.
  void Run();
  // Appends all of bdi's bytes to the matching pending sub-item (first stage).
  void Decode(Integer AKey, const TKoHeaderPack& AHeaderPack, TKoBaseDataItem* bdi);
  void SetFramePerSec(Integer Value);
  bool IsFileBufferTooLarge(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo);
  // Drops the blocks of that key waiting in this stage (any thread): a
  // connection that ended leaves nothing stale to be drawn.
  void DeleteKey(Integer AKey);
  bool IsEmpty(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo);
  void Clear();
  // The stop routines' first step: drops what waits.
  void StopThread() override;

  // Decodes what one sub-item of the taken data holds, by the item's type;
  // the stage's thread calls it under AccessSection. Public for tests and
  // fuzzers, which call it while the thread is not running.
  void DecodeItem(TKoDataItem* item, TKoBaseDataItem* sub);
  // One pass over what was handed in (as the thread does).
  void DoPass();

  TKoMultiDrawImage* paint() const { return FPaint; }

  // Bounds on what this stage holds per source (any thread).
  void SetPendingLimits(const TKoPendingLimits& ALimits);
  // The frames this stage and the drawing stage passed over (any thread).
  TKoSkippedFrames SkippedFrames() const;
  // Sources held, those holding bytes, and those bytes, over this stage's
  // lists (any thread).
  Integer SourceCount() const { return tmpData.SourceCount() + Data.SourceCount(); }
  Integer PendingSourceCount() const { return tmpData.PendingSourceCount() + Data.PendingSourceCount(); }
  int64_t PendingBytes() const { return tmpData.PendingBytes() + Data.PendingBytes(); }

  // The receiver's settings: fill colour of a difference-frame canvas (0:
  // none) and whether difference areas are applied without sequence checks.
  std::atomic<TAlphaColor> Color{0};
  std::atomic<bool> IgnoreCorruptedFrames{false};
  std::atomic<Integer> FramePerSec{25};
  std::atomic<Integer> SleepMSec{40};
  // Raised once per decoded frame on this stage's thread; assign with SetOnFPS.
  void SetOnFPS(TNotifyEvent Value);

protected:
  bool Pass() override;

private:
  void DecodeVideo(TKoDataItem* item, TKoVideoDataItem* sub);
  void DecodeIMG(TKoDataItem* item, TKoVideoDataItem* sub, Byte Format, const char* StartTag,
                 const char* EndTag);
  // Returns the offset from which the sub-item's bytes are kept.
  int64_t DecodeIMG_CNG(TKoDataItem* item, TKoVideoDataItem* sub);
  void DecodeUser(TKoDataItem* item, TKoBaseDataItem* sub);
  void DecodeFile(TKoDataItem* item, TKoFileDataItem* sub);
  // Decodes ImgStream as a full frame into slot DataCount and keeps it.
  void AddFrame(Byte Format, const TKoHeaderPack& AHeaderPack, Integer hClient, Int64 AStartTime,
                Int64 ADiffTime, Word AVideoIndex);
  void AddImageToList(const TKoHeaderPack& AHeaderPack, Integer hClient, Int64 AStartTime, Int64 ADiffTime,
                      Word AVideoIndex);
  // Target := the last HWL picture decoded, without the coder's extra column and row.
  void CropHWL(TKoxBitmap* Target);
  // Decodes one difference area from ImgStream; nil when it is ignored.
  TKoxBitmap* DecodeArea(Byte Format);
  bool HasFrameConsumers();
  void RaiseFPS();
  // Where the bytes of a video sub-item worth keeping begin, at From or
  // later: at the start of the newest block when an unfinished one lies
  // before it.
  static int64_t NewestUnfinishedStart(TKoVideoDataItem* sub, int64_t From, const char* StartTag);
  // Applies the bounds to both lists at the pass's end.
  void TrimLists();

  IKoReceiverPipelineHost* const FHost;
  TKoMultiDrawImage* FPaint;  // owned
  TCriticalSection FtmpDataSection;
  TKoCriticalSection AccessSection;
  TKoDataList tmpData;  // guarded by FtmpDataSection
  TKoDataList Data;     // guarded by AccessSection
  TKoxMutex FEventLock;
  TNotifyEvent FOnFPS KOX_GUARDED_BY(FEventLock);
  // Decoders and slots: used only by the decoding pass, under AccessSection.
  std::unique_ptr<TKoImageWrapper> Img;
  std::unique_ptr<TWavelet> Wavelet;
  std::unique_ptr<TBitmap> png;
  std::unique_ptr<TKoxBitmap> FAreaBitmap;
  TMemoryStream ImgStream;
  Integer DataCount = 0;
  std::array<TKoDecodeData, 101> DecodeData;
  std::atomic<int64_t> FWindowSkipped{0};
};

// ---- the demultiplexing stage ----

class TKoMultiGetData : public TKoStageThread {
public:
  // Creates the decoding and drawing stages (suspended) too.
  explicit TKoMultiGetData(IKoReceiverPipelineHost* AHost);
  ~TKoMultiGetData() override;

  // Starts all three stages.
  void Run();
  // Hands in one block (any thread): commands are decoded and posted at
  // once, video, audio, user data and files are queued; key low byte 0 is
  // ignored. SourceSize 0 takes the whole of SourceData from its start.
  void CopyFrom(Integer AKey, const TKoHeaderPack& AHeaderPack, TMemoryStream* SourceData, Integer SourceSize,
                const TKoInfo& AInfo);
  bool IsFileBufferTooLarge(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo);
  // Drops the blocks of that key waiting in this stage (any thread): a
  // connection that ended leaves nothing stale to be drawn.
  void DeleteKey(Integer AKey);
  bool IsEmpty(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo);
  void SetFramePerSec(Integer Value);
  void Clear();
  // Removes every known audio source from playback, then clears and aborts.
  // The stop routines' first step: drops what waits.
  void StopThread() override;

  // One pass over what was handed in (as the thread does); public for tests
  // and fuzzers, which call it while the thread is not running.
  void DoPass();
  // Plays the audio blocks in one sub-item's bytes that AScanner has not
  // passed yet; returns how many leading bytes can no longer begin a block.
  int64_t DecodeAudio(Integer AKey, TMemoryStream* AStream, const TKoHeaderPack& AHeaderPack,
                      Word AAudioIndex, const TKoAudioInfo& AAudioInfo, TKoAudioBlockScanner& AScanner);
  // Posts the commands of one command block as messages 1031.
  void DecodeCmd(Integer AKey, TMemoryStream* AStream, const TKoHeaderPack& AHeaderPack, Word AMediaIndex);

  TKoMultiDecode* Decode() const { return FDecode; }

  // Bounds on what the pipeline holds per source, in every stage (any
  // thread).
  void SetPendingLimits(const TKoPendingLimits& ALimits);
  // Over all stages: the sources held, those holding bytes (frames and
  // blocks still arriving), and those bytes. Any thread; exact after a pass.
  Integer SourceCount() const;
  Integer PendingSourceCount() const;
  int64_t PendingBytes() const;
  // Byte positions and block starts the audio reading has examined, over all
  // sources: its cost, for tests.
  uint64_t AudioExamined() const { return FAudioExamined.load(std::memory_order_relaxed); }

protected:
  bool Pass() override;
  void PassesEnded() override;

private:
  void PlayAudio(Integer AKey, TMemoryStream* AStream, Integer ADataSize, const TKoHeaderPack& AHeaderPack,
                 Word AAudioIndex, const TKoAudioInfo& AAudioInfo, Int64 AStartTime, Cardinal ADuration);
  void ViewerAudio(const TGUID& AGUIDFrom, TMemoryStream* AStream, Integer ADataSize, Word AAudioIndex,
                   TKoBitsPerSample ABitsPerSample);
  // Removes the sources of all pending audio items from playback.
  void DeleteAudioFromPlayback();
  // Applies the bounds to both lists at the pass's end.
  void TrimLists();

  IKoReceiverPipelineHost* const FHost;
  TKoMultiDecode* FDecode;  // owned
  // Lock order: AccessSection, then FTmpDataSection, then tmpData's lock,
  // then the host's RegistrationLock (audio consumers); Data's lock under
  // AccessSection alone, with the decoding stage's FtmpDataSection inside.
  TCriticalSection FTmpDataSection;
  TKoCriticalSection AccessSection;
  TKoDataList tmpData;  // guarded by FTmpDataSection
  TKoDataList Data;     // guarded by AccessSection
  // The samples of the block being played; used on the pass's thread only.
  TMemoryStream TrackStream;
  std::atomic<uint64_t> FAudioExamined{0};
};

}  // namespace kelvora
