// The FFmpeg engine object. Playing side: opens a URL or file with the
// suite's options and a login retry, decodes its video (and, when the owner
// takes sound, its audio), turns each picture into a BGRA bitmap and hands
// it out at its time. Registered with the camera as its FFmpeg engine.
// Writing side (an engine made for encoding): encodes BGRA frames and PCM
// into a file, or converts and encodes sound for an audio-only file.
//
// Threads: PlayVideo and every event but one run on the caller's thread;
// with sound, OnNewImage runs on the frame queue's thread. Abort may come
// from any thread and cuts every wait short. The writing calls are
// serialised by the engine's lock (see Lock).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "camera/fmxZkoCamEngines.h"
#include "engines/fmxZkoFFmpegOutput.h"
#include "engines/fmxZkoFFmpegQueues.h"
#include "engines/fmxZkoFFmpegSW.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Threads.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "rtl/Mutex.h"

namespace kelvora::ffm {

// The engine's code for an input that ended before its first packet (a
// normal end reports AVERROR_EOF).
inline constexpr Integer KoFFmpegNoDataError = static_cast<Integer>(0xA0475542u);

// The text of an engine error code ("" for codes 18 to 27 and unknown ones).
std::string KoxFFmpegErrorText(Integer Code);

// Fills an FFmpeg frame (an AVFrame) with BGRA pixels of the encoder's size.
using TKoxNextVideoFrameEvent = std::function<void(void* Frame)>;
// Fills Buffer with up to NbSamples samples of the engine's input format and
// sets NbSamples to the count given (0: none). AllowIncomplete: fewer than
// asked may be given (only when the engine flushes at the end).
using TKoxNextAudioFragmentEvent =
    std::function<void(void* Buffer, Integer& NbSamples, bool AllowIncomplete)>;

// One output stream of a file being written.
struct TAVOutputStream {
  void* st = nullptr;         // the AVStream
  Int64 next_pts = 0;         // of the next frame, in the encoder's time base
  Integer samples_count = 0;  // samples handed to the encoder
  void* frame = nullptr;      // the frame given to the encoder
  void* tmp_frame = nullptr;  // the frame the caller fills, when a conversion sits between
  void* sws_ctx = nullptr;    // video scaler
  void* swr_ctx = nullptr;    // audio resampler
};

struct TKoxVideoTimerInfo {
  double Pts = 0, LastPts = 0, VideoClock = 0, Timer = 0, LastTime = 0, LastDelay = 0;
};

struct TKoxAudioTimerInfo {
  double PtsStart = 0, Pts = 0, PtsNext = 0, TimerStart = 0, Timer = 0, PlaybackTimerStart = 0,
         PlaybackTimer = 0;
  // Whether the first audio frame has set TimerStart, and the first play
  // position PlaybackTimerStart: 0 is a time and a position like any other.
  bool Started = false, PlaybackStarted = false;
};

class TKoxFFMPEG : public kelvora::TKoxFFMPEG, private TKoFFmpegBitmapQueueOwner {
public:
  // AClock: where pacing reads time and sleeps (nil: the system's); the
  // caller keeps it alive as long as the engine.
  TKoxFFMPEG(TObject* AOwner, bool AForEncode, TKoFFmpegClock* AClock = nullptr);
  ~TKoxFFMPEG() override;

  void PlayVideo(const std::string& FileName) override;
  void Abort() override;

  TKoFFMState State() const { return FState.load(); }
  bool IsStart() const { return State() == koffmsStarting; }
  bool IsPlaying() const { return State() == koffmsPlaying; }
  bool Terminated() const { return FInterrupt.Terminated.load(); }

  // "user:password@" with both percent-encoded, or "" without a user name.
  std::string GetUserInfo() const;
  // ":" + the port for an "http://" or "rtsp://" FileName, or "".
  std::string GetPort(const std::string& FileName) const;
  // A URL with a scheme completed with the port and the credentials; the
  // credentials it holds replace UserName and UserPassword. A path without
  // a scheme is returned as given.
  std::string MakeURL(const std::string& URL);

  // Pacing: seconds until a frame of time APts is due; whether a frame with
  // that delay is dropped (the delay may be raised); whether a drop is
  // carried out (at most five in a row).
  double ComputeVideoFrameDelay(double APts) override;
  bool ShouldDropFrame(double& ADelay, bool AIsFirstFrame) override;
  bool DoOnDropFrame(bool ADropIt) override;

  // The output size for an input size under the scaling settings.
  void ComputeOutputSize(Integer InWidth, Integer InHeight, Integer& OutWidth, Integer& OutHeight) const;
  // How far (as a power of two, 0..3) a picture of this size may be reduced
  // while it is decoded and still be at least the output size: a small
  // output (a wall's cell) then costs a fraction of a full decode.
  Integer ReducedDecodeShift(Integer InWidth, Integer InHeight) const;

  // Options of network inputs ("bitrate", "burst_bits", "pkt_size").
  Integer BitrateValue = 8000, BitsValue = 32, PktSize = 65535;

  // Read after PlayVideo (or from events of the playing thread).
  Integer InVideoWidth = 0, InVideoHeight = 0, ScaledVideoWidth = 0, ScaledVideoHeight = 0;
  // The reduction the video decoder of the play running uses (0: none).
  Integer DecodeShift = 0;
  Integer InAudioSampleFormat = 1, InAudioSampleRate = 44100, InAudioChannels = 1;
  Integer InAudioChannelsConverted = 0;
  TKoBitsPerSample InAudioBitsPerSample = kobps16;
  // Whether the play running decodes its audio with the video.
  bool DecVideoWithAudio() const { return FDecVideoWithAudio; }
  Int64 QueuedFramesDelivered() const { return FQueueDelivered.load(); }

  TKoxGuardedEvent<TKoFFMNotifyEvent> FOnStopped, FOnStartPlay;

  // ---- writing ----
  // Every writing call does nothing on an engine not made for encoding.
  // VideoEncodeFile, EncodeVideoFrameAndAudio, VideoEncodeDeinit,
  // AudioEncodeInit and AudioEncodeDeinit take the engine's lock themselves;
  // ConvertAudioStream, AudioEncodeGetOutputBuffers and AudioEncodeFrame take
  // none: their caller brackets them with Lock and Unlock.

  // Creates the output (the format from the file name; "mpeg" when FFmpeg
  // knows none), its streams and encoders, opens the file and writes the
  // header. False on any failure (reported through OnError); the deinit
  // still closes what was made.
  bool VideoEncodeFile(const std::string& AFileName);
  // The first half of VideoEncodeFile, for a recording whose picture size
  // is known only at its first frame: the output and its file are made now
  // (a file that cannot be written fails here, reported through OnError);
  // VideoEncodeFile adds the streams and writes the header later.
  bool VideoEncodeOpenOutput(const std::string& AFileName);
  // One video frame (through OnNextVideoFrame), then every whole audio
  // frame OnNextAudioFragment supplies.
  void EncodeVideoFrameAndAudio();
  // Only the whole audio frames on offer (a tick that writes no picture).
  void EncodeAudioFrames();
  // Encodes the audio left (a short last frame too), drains both encoders,
  // writes the trailer and closes the file. A second call does nothing.
  void VideoEncodeDeinit();
  // Opens the file (unless the format needs none) and writes the header.
  bool OpenAVFileForEncoding(const std::string& FileName);
  Integer GetOutputVideoWidth() const;
  Integer GetOutputVideoHeight() const;
  // Bytes per sample of InAudioSampleFormat.
  Integer GetInAudioSampleSize() const;

  // An audio-only file: Channels are given their usual layout, SampleFormat
  // the packed FFmpeg format; codec_id none takes the format's default.
  bool AudioEncodeInit(const std::string& filename, Integer Bitrate, Integer SampleRate, Integer Channels,
                       TKoSampleFormat SampleFormat, Integer codec_id, const std::string& ACodecName);
  // Converts one buffer of interleaved PCM (DataSize bytes, a whole number of
  // samples) to the encoder's format, rate and layout. OutSize: bytes per
  // plane produced; OutBuffers: the planes holding them (valid until the
  // next call). The resampler keeps what it buffers between calls and is set
  // up again only when the input format changes.
  [[nodiscard]] bool ConvertAudioStream(const void* Data, Integer DataSize, Integer Channels,
                                        uint64_t ChannelLayout, Integer SampleRate, Integer SampleFormat,
                                        Integer& OutSize, TKoAudioBufferArray*& OutBuffers);
  // The planes of the encoder's frame, made writable first (the encoder may
  // still hold the last one); nil when nothing is open. Each takes
  // OutAudioBufferSizeForWriting bytes.
  TKoAudioBufferArray* AudioEncodeGetOutputBuffers();
  // The output channel count for a planar format, else 1.
  Integer AudioEncodeGetOutputBufferCount() const;
  // Encodes the encoder's frame: BufferSize 0 a whole frame, else that many
  // bytes per plane (a short last frame). False in every case.
  bool AudioEncodeFrame(Integer BufferSize);
  // Drains the encoder, writes the trailer and closes the file.
  void AudioEncodeDeinit();
  // The engine's lock (SafeEnter); nothing on an engine not made for
  // encoding.
  void Lock();
  void Unlock();

  // True while no file is open (or after it was closed): encode calls then
  // do nothing. Any thread.
  bool ErrInit() const { return FErrInit.load(); }
  // True once a write into the file failed (a full disk, a size limit):
  // reported through OnError with FFmpeg's words, and nothing more is
  // encoded into that file. Cleared when the next file is opened. Any thread.
  bool WriteFailed() const { return FWriteFailed.load(); }
  // With RemoveEmptyOutput a recording that gets nothing (no frame, no
  // sound) leaves the file system as it found it: a local file (or the
  // missing target of a link) is written through the engine's own I/O
  // (TKoxRecordingOutput), which keeps the header in memory and opens,
  // truncates and writes the file only with the first packet, so the file
  // that was there stays that file (owner, mode, links, mount). A name
  // another recording holds, in this process or another, is refused (code
  // 16, KoxOutputHeldText), at the opening or at the first packet. A format
  // that writes its own files (image sequences, playlists) writes them as
  // FFmpeg does. A file this engine made that no packet reached (the
  // first packet's write failed) is removed at the close; a file another
  // recording made, a start-over's included, stays as it was left. Written
  // before the opening.
  bool RemoveEmptyOutput = false;
  // The absolute path (links followed) of the local file opened last, taken
  // at the opening ("" : none, or not a local file); whether that file is
  // this engine's (it made it or recorded into it), whether the close found
  // nothing written into it, and whether that close removed it. Any thread.
  std::string OutputPath() const;
  bool OutputCreated() const { return FOutputCreated.load(); }
  bool OutputEmpty() const { return FOutputEmpty.load(); }
  bool OutputRemoved() const { return FOutputRemoved.load(); }

  // Encoding settings, written before VideoEncodeFile or AudioEncodeInit.
  bool UseVideo = true, UseAudio = true;
  Integer OutVideoCodecID = 0;  // AV_CODEC_ID_NONE: the format's default
  Integer OutVideoWidth = 0, OutVideoHeight = 0;
  Integer OutVideoBitrate = 800000;
  Integer OutVideoFramePerSec = 25;
  Integer OutVideoPixelFormat = 0;  // YUV420P
  Integer OutGoPSize = 12;
  Integer MaxBFrameCount = -1, ReferenceFrameCount = -1;  // -1: the encoder's choice
  Integer OutAudioCodecID = 0;
  Integer OutAudioBitrate = 64000;
  Integer OutAudioSampleRate = 44100;
  Integer OutAudioChannels = 1;
  Integer OutAudioSampleFormat = 8;  // FLTP
  uint64_t OutAudioChannelLayout = 3;
  // x264's speed preset ("" leaves the encoder's own) and the encoder's
  // thread count (0: FFmpeg's choice).
  std::string OutVideoPreset;
  Integer OutVideoThreads = 0;

  // Read after the output is open.
  Integer OutNbSamples = 0;  // samples per encoder frame
  bool OutAudioPlanarFormat = false;
  Integer OutAudioBufferSize = 0, OutAudioBufferSizeForWriting = 0;  // bytes per plane of one frame
  Integer InAudioBufferSize = 0;
  Integer HasVideoStream = 0, HasAudioStream = 0;

  // Raised on the thread that encodes, with the engine's lock held.
  TKoxGuardedEvent<TKoxNextVideoFrameEvent> OnNextVideoFrame;
  TKoxGuardedEvent<TKoxNextAudioFragmentEvent> OnNextAudioFragment;

private:
  TKoFFmpegClock& Clock() override { return *FClock; }
  void DeliverQueuedImage(TKoxBitmap* ABitmap) override;

  void StateChanged(TKoFFMState Value);
  void ShowError(Integer Code, const std::string& Argument = "", const std::string& Argument2 = "");
  void Stamp();

  void DoPlayVideo(const std::string& URL);
  bool PerformOpenFile(std::string URL);
  Int64 SocketTimeOutUs(const std::string& URL) const;
  std::string ProxySubjectFor(const std::string& URL) const;
  Integer OpenFile(const std::string& URL);
  bool InitDecode(const std::string& URL);
  bool InitAudioDecodeConversion();
  void DoneDecode();
  bool ReadAndProcessVideoFrame(bool WithSound);
  void Drain(bool WithSound);
  template <class TOnFrame>
  bool DecodePacket(void* CodecContext, void* Packet, TOnFrame&& OnFrame);
  bool DecodeVideoPacket(void* Packet, bool WithSound);
  bool ProcessVideoFrame(bool WithSound);
  bool InitOutputPictureForDecode();
  // Into img, made here at the scaled size when it is not.
  void ScaleFrame();
  // Into Target, which has the scaled size.
  void ScaleFrameInto(TKoxBitmap* Target);
  void UpdateVideoClock();
  bool DecodeAudioPacket(void* Packet);
  void DeliverAudioFrame();
  void UpdateAudioClock(Integer NbSamples);

  TKoFFmpegClock* const FClock;
  std::atomic<TKoFFMState> FState{koffmsInit};
  bool FActiveNoDelay = false;
  TKoFFmpegInterrupt FInterrupt;  // atomics: read by FFmpeg's interrupt callback
  TKoFFmpegStop FStop;            // set by Abort: cuts the engine's sleeps
  // The bytes a read of the play running may take while no packet comes
  // and the largest packet it may return (0: not bounded), the reason when
  // a frame outgrows them, and the type of the reply (an HTTP input's
  // Content-Type; "" when it tells none).
  Int64 FFrameAllowance = 0;
  Int64 FFrameLimit = 0;
  std::string FFrameTooLargeText;
  std::string FReplyType;
  std::string FFailureSubject;
  // A frame outgrew the bound on the play running: Failure and its text
  // (not video for a reply whose type names no video and brought no packet).
  void FrameTooLarge();
  // Whether the reply's type names no video and no packet came to say
  // otherwise.
  bool ReplyNotVideo() const;

  // The playing thread's own state.
  void* FormatContext = nullptr;
  const void* VideoCodec = nullptr;
  const void* AudioCodec = nullptr;
  void* FVideoCodecContext = nullptr;
  void* FAudioCodecContext = nullptr;
  void* Packet = nullptr;
  Integer DecVideoStreamIndex = -1, DecAudioStreamIndex = -1;
  void* DecVideoStream = nullptr;
  void* DecAudioStream = nullptr;
  void* FDecFrame = nullptr;
  void* DecSwsContext = nullptr;
  Integer FInPixelFormat = -1;
  std::unique_ptr<TKoxBitmap> img;
  // Rows padded for the scaler, for frames whose own rows are not (ScaleFrameInto).
  TKoxPixels FScaleRows;
  bool IsDecodeStart = false;
  bool FDecVideoWithAudio = false;
  bool FDecConvertAudio = false;
  void* AudioDecodeSwr = nullptr;
  uint8_t* FInAudioConvertArray[8] = {};
  Integer FInAudioConvertBufferSize = 0;
  Integer FInSampleFormatConverted = 1;
  // With sound, the video timer belongs to the queue's thread and the
  // playing thread keeps to VideoClock and Pts; FrameDropCount likewise.
  TKoxVideoTimerInfo FVideoTimerInfo;
  TKoxAudioTimerInfo FAudioTimerInfo;
  std::atomic<Integer> FAudioTimerCorrection{0};  // ms the played sound lags
  Integer FrameDropCount = 0;

  // Abort reaches the queue through this lock; the playing thread makes and
  // joins the queue under it.
  TKoxMutex FQueueLock;
  std::unique_ptr<TKoFFmpegBitmapQueueThread> FFrameQueueThread KOX_GUARDED_BY(FQueueLock);
  std::atomic<Int64> FQueueDelivered{0};

  // ---- writing ----
  bool CreateOutput(const std::string& FileName, bool MpegFallback);
  // After a write into the file: Status, or the file's own error when the
  // muxer did not pass it on (buffered bytes fail only when flushed). A
  // failure is reported once (Code) and ends all encoding into the file.
  bool CheckWrite(Integer Status, Integer Code);
  bool StartWriting(const std::string& FileName);
  bool AddAVStream(TAVOutputStream& Ost, Integer MediaType, const std::string& CodecName, Integer CodecId,
                   void*& CodecContext, const void*& Codec);
  bool OpenVideoForEncoding();
  bool OpenAudioForEncoding(bool WithResampler);
  void* AllocAudioFrame(Integer Format, Integer Rate, Integer Samples, uint64_t Layout);
  bool GetNextVideoFrame();
  bool GetAndWriteVideoFrame();
  // One video frame when WithVideo, then every whole audio frame on offer.
  void EncodeFrames(bool WithVideo);
  // Opens the output's file unless the format needs none or it is open;
  // false (reported through OnError) when it cannot be written.
  bool OpenOutputFile(const std::string& FileName);
  // The held output takes its file (the first packet is in); false,
  // reported, when it cannot.
  bool ClaimOutputName();
  // The file's close: FFmpeg's status.
  Integer CloseOutputFile(void* Ctx);
  // Why the file could not be had when a write that outgrew memory asked
  // for it (the first packet's reason); "" when a write failed otherwise.
  std::string OutputRefusal() const;
  // At the close: what an empty recording leaves.
  void SettleOutputFile();
  bool GetNextAudioFrame(Integer& NbSamples, bool AllowIncomplete);
  bool WriteAudioFrame(Integer NbSamples);
  bool EncodeFifoFrames(bool Last);
  bool SendAndWrite(void* CodecContext, const TAVOutputStream& Ost, void* Frame, Integer WriteFailCode);
  void FlushAudio();
  void CloseEncoding(bool WithEvents);
  void CloseAVStream(TAVOutputStream& Ost, void*& CodecContext);
  void* AllocPicture(Integer PixelFormat, Integer Width, Integer Height);
  bool EnsureAudioScratch(void*& Frame, Integer Samples);

  // Made only for encoding; nil otherwise.
  std::unique_ptr<TKoCriticalSection> FCriticalSection;
  std::atomic<bool> FErrInit{true};
  std::atomic<bool> FWriteFailed{false};
  std::atomic<bool> FOutputCreated{false}, FOutputEmpty{false}, FOutputRemoved{false};
  // The file opened last (see OutputPath) and the name it was given, the
  // output written through the engine's own I/O (nil: FFmpeg's), and the
  // packets written; guarded by FCriticalSection.
  std::string FOutputPath, FOutputName;
  std::unique_ptr<TKoxRecordingOutput> FOutput;
  Int64 FPacketsWritten = 0;
  // The encoding state, guarded by FCriticalSection (Lock for the calls
  // that take none).
  void* FOutContext = nullptr;  // the output AVFormatContext
  // The output and its file exist, its streams not yet (VideoEncodeOpenOutput).
  bool FOutputPrepared = false;
  const void* OutputFormat = nullptr;
  void* eOpt = nullptr;
  void* FOutVideoCodecContext = nullptr;
  void* FOutAudioCodecContext = nullptr;
  const void* OutVideoCodec = nullptr;
  const void* OutAudioCodec = nullptr;
  void* OutPacket = nullptr;
  bool EncodeVideo = false, EncodeAudio = false;
  TAVOutputStream OutVideoOutputStream, OutAudioOutputStream;
  TKoAudioBufferArray FConvertPlanes{}, FEncodePlanes{};
  // Converted samples of a recording not yet in a whole encoder frame, one
  // channel per plane of the encoder's format; and the frame they are
  // converted into.
  std::unique_ptr<TKoxTrack> FAudioFifo;
  void* FConvertFrame = nullptr;
  Integer OutAudioBytesPerSample = 0;  // per plane and sample
  // The input format the audio-only resampler is set up for.
  Integer FConvertChannels = 0, FConvertRate = 0, FConvertFormat = -1;
  uint64_t FConvertLayout = 0;
};

// Why a recording whose close found its file empty (OutputEmpty) left none:
// the same words for every recording component.
std::string KoxNothingRecordedText(bool Video);

// Registers the engine as the camera's FFmpeg engine; and undoes it.
void fmxZkoFFMPEGObject_Startup();
void fmxZkoFFMPEGObject_Shutdown();

}  // namespace kelvora::ffm
