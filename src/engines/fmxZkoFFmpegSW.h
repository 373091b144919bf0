// The one road to FFmpeg's records: accessors that read or write one field
// (or a small group) of an FFmpeg record given as an untyped pointer, and the
// mapping of the suite's codec choices and pixel formats to FFmpeg's numbers,
// which differ by API generation. The accessors touch the 5.x records of the
// compiled headers (the only layout this build carries; the loader refuses
// any other set), and apply the generation's rules that need no layout.
// Stateless apart from koFFMPEG; any thread, after IsSupportedFFmpegLibs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "camera/fmxZkoCamEngines.h"
#include "engines/fmxZkoFFMpeg.h"
#include "foundation/fmxZkoType.h"

namespace kelvora {

class TKoxBitmap;

// The text of the error raised by frame accessors FFmpeg before 0.8 lacks.
inline constexpr const char* KoFFmpegTooOldText = "Too old version of FFmpeg";

// ---- interrupt callback ----

class TKoFFmpegClock;

// What the interrupt callback reads of an engine: the tick of its last
// progress (set before each blocking FFmpeg call), its stop flag, and the
// clock: the engine's own (Clock, so a test clock drives the cut-off too),
// else Now. The callback sets CutOff when it ends a call for want of
// progress: FFmpeg's RTSP reports that as a reply it could not read, and
// only this flag tells the engine that nothing came.
struct TKoFFmpegInterrupt {
  std::atomic<Int64> LastActivity{0};
  std::atomic<bool> Terminated{false};
  std::atomic<bool> CutOff{false};
  Int64 (*Now)() = KoxGetTickCount;
  TKoFFmpegClock* Clock = nullptr;
  Int64 Ticks() const;  // milliseconds of whichever clock is set
  // Set when a call was ended because its input read more bytes than a
  // TKoFFmpegByteBound allowed (a frame that never ends).
  std::atomic<bool> Outgrown{false};
  // The bound in force (TKoFFmpegByteBound): the input (an AVFormatContext),
  // its bytes read when the bound began, and how many more it may read.
  // Written and read by the bounding thread only.
  const void* BoundInput = nullptr;
  Int64 BoundMark = 0, BoundAllowance = 0;
};

// A blocking FFmpeg call is cut off after this long without progress.
inline constexpr Int64 KoFFmpegInterruptTimeoutMs = 20000;

// FFmpeg's AVIOInterruptCB callback; Opaque is a TKoFFmpegInterrupt. 1 (abort)
// when more than 20000 ms passed since the last activity (then CutOff is
// set) or the engine was stopped, else 0. A clock behind the last activity
// never aborts. On the thread of a TKoFFmpegByteBound of the engine, also 1
// once the input has read more than the bound allows (then Outgrown is set).
extern "C" int FFmpegInterruptCallback(void* Opaque);

// For its lifetime, the calling thread's FFmpeg calls on Input (an
// AVFormatContext with an I/O context) end once Input has read more than
// Allowance bytes: the callback then answers 1 and sets Outgrown. Nothing
// when Input has no I/O context (RTSP reads its own sockets) or Allowance
// is not above 0. FFmpeg may call the callback on threads of its own; they
// are not bounded. One bound per thread at a time.
class TKoFFmpegByteBound {
public:
  TKoFFmpegByteBound(TKoFFmpegInterrupt& Interrupt, const void* Input, Int64 Allowance);
  ~TKoFFmpegByteBound();
  TKoFFmpegByteBound(const TKoFFmpegByteBound&) = delete;
  TKoFFmpegByteBound& operator=(const TKoFFmpegByteBound&) = delete;

private:
  TKoFFmpegInterrupt& FInterrupt;
  bool FActive = false;
};

// The bytes Ctx's I/O context has read so far (-1 without one).
Int64 GetFormatContextBytesRead(const void* Ctx);
// The most Ctx's stream probe reads (its "probesize").
Int64 GetFormatContextProbeSize(const void* Ctx);
// The type of what Ctx's I/O context reads, as its protocol tells it (an
// HTTP reply's Content-Type); "" when it tells none.
std::string GetFormatContextMimeType(const void* Ctx);

// ---- streams (AVStream) ----

void GetAVStreamTimeBase(const void* Stream, TAVRational& Rational);  // nil: 0/0
void SetAVStreamTimeBase(void* Stream, Integer Den);                  // 1/Den
Integer GetAVStreamIndex(const void* Stream);
void SetAVStreamId(void* Stream, Integer Id);
// The stream's average frame rate, else its real base frame rate (0/0 when
// neither is known); nil: 0/0.
void GetAVStreamFrameRate(const void* Stream, TAVRational& Rational);
// The stream's own codec context up to 4.x; nil from 5.x.
void* GetAVStreamCodecContext(const void* Stream);
// codecpar from 4.x; nil before.
void* GetAVStreamCodecPar(const void* Stream);

// ---- frames (AVFrame) ----

Int64 GetFramePts(const void* Frame);  // nil: 0
void SetFramePts(void* Frame, Int64 Pts);
Int64 GetFrameBestEffortTimestamp(const void* Frame);  // nil: 0
Integer GetFrameRepeatPict(const void* Frame);         // nil: 0
uint8_t* GetFrameFirstData(const void* Frame);         // nil: nil
// A decoded picture's own size and pixel format (nil: 0, 0, -1).
Integer GetFrameWidth(const void* Frame);
Integer GetFrameHeight(const void* Frame);
Integer GetFrameFormat(const void* Frame);
// A decoded audio frame's channel count (nil: 0).
Integer GetFrameChannels(const void* Frame);
// The plane-pointer array (the frame's start).
uint8_t** GetFrameData(void* Frame);
// These raise EKoMediaError "Too old version of FFmpeg" before 0.8.
Integer GetFrameNbSamples(const void* Frame);  // nil: 0
void SetFrameNbSamples(void* Frame, Integer NbSamples);
Integer GetFrameSampleRate(const void* Frame);  // nil: 0
void SetFrameVideoSize(void* Frame, Integer Width, Integer Height);
void SetFrameVideoInfo(void* Frame, Integer Width, Integer Height, Integer PixelFormat);
void SetFrameAudioInfo(void* Frame, Integer SampleFormat, Integer SampleRate, Integer NbSamples,
                       uint64_t ChannelLayout);  // nil ignored
// data[0] := Buffer, linesize[0] := Width * 4; planes 1 and 2 cleared.
void SetFrameVideoData(void* Frame, uint8_t* Buffer, Integer Width);
// Copies the bitmap into data[0] (whole when the rows match, else row by
// row at linesize[0]). False, copying nothing, when the frame's rows are
// shorter or fewer than the bitmap's or it has no plane.
[[nodiscard]] bool SetFrameImg(void* Frame, const TKoxBitmap* Bitmap);
// Planes 0, 1, 2 and their line sizes, planes 1 and 2 exchanged.
void SetAVPictureData(TKoAVPicture* Picture, const void* Frame);
// A decoded frame's time stamp: pkt_dts (5.x has no pkt_pts), none counting
// as 0; 0 falls back to the packet's pts, then its dts (none again 0).
Int64 GetPts(const void* Frame, const void* Packet);

// ---- packets (AVPacket) ----

// A packet of the libraries' own size (av_packet_alloc); nil when unbound.
void* AllocPacket();
void FreePacket(void*& Packet);  // av_packet_free; nil ignored
void UnrefPacket(void* Packet);  // av_packet_unref, else av_free_packet
Integer GetPacketStreamIndex(const void* Packet);
void SetPacketStreamIndex(void* Packet, Integer Index);
Int64 GetPacketPts(const void* Packet);
Int64 GetPacketDts(const void* Packet);
void SetPacketPts(void* Packet, Int64 Pts, Int64 Dts);
void SetPacketData(void* Packet, uint8_t* Data, Integer Size);
// A raw-picture packet: key frame, StreamIndex, data := Picture, size of the
// picture record.
void InitPacket(void* Packet, TKoAVPicture* Picture, Integer StreamIndex);

// ---- format contexts, codecs, codec parameters ----

// avformat_alloc_context with the interrupt callback on Engine; nil when
// unbound.
void* MakeFormatContext(TKoFFmpegInterrupt* Engine);
const void* GetFormatContextOutputFormat(const void* Ctx);  // nil: nil
Integer GetFormatContextOutputFormatFlags(const void* OutputFormat);
Integer GetFormatContextNbStreams(const void* Ctx);  // nil: 0
// avio_open of pb for writing; avio_close of pb (pb cleared). nil: 0.
Integer AVOpenFile(void* Ctx, const std::string& FileName);
Integer AVCloseFile(void* Ctx);
// Stream choice: OnSelect (when assigned) sees the count of streams of
// MediaType and may change Index (clamped to the streams); Stream becomes
// the Index-th stream of that type and Index its position among all; nil and
// -1 when there is none.
void GetFormatContextMediaStream(const void* Ctx, Integer& Index, void*& Stream, TObject* Sender,
                                 const TKoGetMediaStreamIndexEvent& OnSelect, TKoAVMediaType MediaType);
// Guesses oformat from FileName when unset; sets the context's forced video
// and audio encoders from the ids when unset. The audio encoder, or nil.
const void* InitFormatContextAllCodecs(void* Ctx, const std::string& FileName, Integer VideoCodecId,
                                       Integer AudioCodecId);
void SetFormatContextAllCodecIds(void* Ctx, Integer VideoCodecId, Integer AudioCodecId);
Integer GetAVCodecId(const void* Codec);
// Registered codecs are read-only data from 5.x on: nothing is written.
[[nodiscard]] bool SetAVCodecId(void* Codec, Integer Id);
Integer GetCodecType(const void* Codec);
Integer GetCodecCapabilities(const void* Codec);
// Lists ended by 0, -1 and 0; nil when the codec declares none.
const Integer* GetCodecSupportedSamplerates(const void* Codec);
const Integer* GetCodecSampleFormats(const void* Codec);
const uint64_t* GetCodecChannelLayouts_Old(const void* Codec);
const void* GetCodecChannelLayouts_New(const void* Codec);  // always nil
Integer GetAVCodecParCodecId(const void* Par);              // -1 before 4.x

// ---- codec contexts (AVCodecContext) ----

void* InitCodecContext(const void* Codec, void* Stream);
// Decoder choice: by name when given and found, else by the stream's codec
// id; then a context with the stream's parameters copied in.
void InitInputCodecContext(void* Stream, const std::string& DecoderName, void*& Ctx, const void*& Codec);
void DoneCodecContext(void*& Ctx, void* Stream);
// avcodec_open2 with a copy of Options (an AVDictionary*), then the stream's
// parameters from the context. FFmpeg's status.
Integer OpenOutputCodec(void* Ctx, const void* Codec, void* Stream, void* Options);
// Asks a decoder not yet opened to decode at 1/2^Shift of the picture's size
// in each direction, as far as the codec can (MJPEG: down to 1/8); returns
// the shift it will use (0: full size).
Integer SetCodecContextReducedDecode(void* Ctx, const void* Codec, Integer Shift);
// The picture's full size as coded, before any reduced decode.
Integer GetCodecContextCodedWidth(const void* Ctx);
Integer GetCodecContextCodedHeight(const void* Ctx);
Integer GetCodecContextCodecId(const void* Ctx);  // nil: AV_CODEC_ID_NONE
Integer GetCodecContextCodecType(const void* Ctx);
Integer GetCodecContextVideoWidth(const void* Ctx);
Integer GetCodecContextVideoHeight(const void* Ctx);
Integer GetCodecContextPixelFormat(const void* Ctx);
Integer GetCodecContextSampleRate(const void* Ctx);
Integer GetCodecContextChannels(const void* Ctx);
Integer GetCodecContextSampleFormat(const void* Ctx);
uint32_t GetCodecContextChannelLayout(const void* Ctx);                // low 32 bits
Integer GetCodecContextFrameSize(const void* Ctx);                     // nil: 0
Integer GetCodecContextFlags(const void* Ctx);                         // nil: 0
void* GetCodecContextVideoPrivData(const void* Ctx);                   // nil: nil
Integer GetCodecContextCapabilities(const void* Ctx);                  // of its codec; none: 0
void GetCodecContextTimeBase(const void* Ctx, TAVRational& Rational);  // nil: 0/0
Integer GetCodecContextTicksPerFrame(const void* Ctx);                 // nil: 1
void SetCodecContextCodecId(void* Ctx, Integer Id);
void SetCodecContextPixelFormat(void* Ctx, Integer Fmt);
void SetCodecContextSampleFormat(void* Ctx, Integer Fmt);
void SetCodecContextGopSize(void* Ctx, Integer Value);
void SetCodecContextMaxBFrames(void* Ctx, Integer Value);
void SetCodecContextRefFrames(void* Ctx, Integer Value);
void SetCodecContextMbDecision(void* Ctx, Integer Value);
void SetCodecContextFlags(void* Ctx, Integer Flags);  // nil ignored
void SetCodecContextBitrate(void* Ctx, Int64 Bitrate);
void SetCodecContextVideoSize(void* Ctx, Integer Width, Integer Height);
void SetCodecContextVideoSpecInfo(void* Ctx, Integer GopSize, Integer MaxBFrames);
void SetCodecContextTimeBase(void* Ctx, Integer Den);
void SetCodecContextTimeBase(void* Ctx, TAVRational Rational);
void SetCodecContextAudioInfo(void* Ctx, Integer SampleRate, Integer Channels, uint64_t ChannelLayout);

// ---- conversions ----

// swr_convert(Swr, Out, OutCount, In, InCount): samples per channel written,
// or FFmpeg's negative status.
Integer SwrConvert(void* Swr, const uint8_t** In, uint8_t** Out, Integer InCount, Integer OutCount);
Integer SwrConvertFromBuffer(void* Swr, const uint8_t** In, uint8_t** Out, Integer InCount, Integer OutCount);
Integer SwrConvertToBuffer(void* Swr, const uint8_t** In, uint8_t** Out, Integer InCount, Integer OutCount);
// sws_scale of rows 0..Height of the frame into the picture.
Integer SwsScale(void* Sws, const void* Frame, TKoAVPicture* Picture, Integer Height);

// ---- numbers by generation (data: every generation, whatever is loaded) ----

Integer GetAV_PIX_FMT_YUV420P(TKoVER_FFMPEG Gen = koFFMPEG);
Integer GetAV_PIX_FMT_YUVJ420P(TKoVER_FFMPEG Gen = koFFMPEG);
Integer GetAV_PIX_FMT_RGBA(TKoVER_FFMPEG Gen = koFFMPEG);
Integer GetAV_PIX_FMT_BGRA(TKoVER_FFMPEG Gen = koFFMPEG);
Integer GetAV_PIX_FMT_NONE(TKoVER_FFMPEG Gen = koFFMPEG);
Integer GetAV_CODEC_ID_NONE(TKoVER_FFMPEG Gen = koFFMPEG);
Integer GetFFmpegVideoCodecID(TKoVideoCodec Codec, TKoVER_FFMPEG Gen = koFFMPEG);
// The sample format matters only for WAV (float and double give S32 PCM).
Integer GetFFmpegAudioCodecID(TKoAudioCodec Codec, TKoSampleFormat SampleFormat,
                              TKoVER_FFMPEG Gen = koFFMPEG);

}  // namespace kelvora
