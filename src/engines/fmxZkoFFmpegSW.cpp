/*
 * Gives the engine typed access to FFmpeg's records through untyped pointers: each accessor casts
 * the pointer, then touches the field or calls a bound library function through KOFF. Little is
 * checked on the way, so unless an accessor tests for null the caller must pass a live record of
 * the right kind. The one piece of running control is the interrupt callback, which
 * MakeFormatContext installs and FFmpeg polls during blocking calls; it weighs the stop flag, the
 * byte bound of the current thread and the idle time. The tables at the end need no record and map
 * codec choices to FFmpeg's ids.
 */
#include "engines/fmxZkoFFmpegSW.h"

#include <algorithm>
#include <cstring>

#include "engines/fmxZkoFFMpeg5_api.inc"
#include "engines/fmxZkoFFmpegQueues.h"
#include "foundation/fmxZkoBitmap.h"

// channels, channel_layout and channel_layouts are deprecated in 5.x but
// still what its encoders and the suite read: the accessors touching them
// silence the warning around themselves.
#define KO_OLD_CHANNELS_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
// Must follow each KO_OLD_CHANNELS_BEGIN: without the pop, deprecation warnings would stay
// silenced for the rest of the file.
#define KO_OLD_CHANNELS_END _Pragma("GCC diagnostic pop")

namespace kelvora {

namespace {

// These casts check nothing at run time, so a packet passed where a stream is expected compiles
// and reads garbage. The const overloads keep a getter from writing to the record it was given.
AVStream* S(void* P) { return static_cast<AVStream*>(P); }
const AVStream* S(const void* P) { return static_cast<const AVStream*>(P); }
AVFrame* F(void* P) { return static_cast<AVFrame*>(P); }
const AVFrame* F(const void* P) { return static_cast<const AVFrame*>(P); }
AVPacket* P(void* X) { return static_cast<AVPacket*>(X); }
const AVPacket* P(const void* X) { return static_cast<const AVPacket*>(X); }
AVCodecContext* C(void* P) { return static_cast<AVCodecContext*>(P); }
const AVCodecContext* C(const void* P) { return static_cast<const AVCodecContext*>(P); }
AVFormatContext* FC(void* P) { return static_cast<AVFormatContext*>(P); }
const AVFormatContext* FC(const void* P) { return static_cast<const AVFormatContext*>(P); }
const AVCodec* K(const void* P) { return static_cast<const AVCodec*>(P); }

TAVRational R(AVRational Q) { return TAVRational{Q.num, Q.den}; }

// Callers run this before their own null test, so under koffmpeg_Ver1 even a null frame raises
// instead of returning 0.
void RequireFrameFields() {
  if (koFFMPEG == koffmpeg_Ver1) throw EKoMediaError(KoFFmpegTooOldText);
}

// After this a missing time stamp and a true 0 look alike; GetPts relies on that to use 0 as its
// signal to try the next source.
Int64 NoneAsZero(Int64 Ts) { return Ts == KoAV_NOPTS_VALUE ? 0 : Ts; }

}  // namespace

// LastActivity must be stamped from this same source, because the callback subtracts one from the
// other; mixing two clocks would make the idle time meaningless.
Int64 TKoFFmpegInterrupt::Ticks() const { return Clock ? Clock->Ticks() : Now(); }

namespace {
// The interrupt record whose byte bound the calling thread is under.
thread_local TKoFFmpegInterrupt* tBounded = nullptr;
}  // namespace

// Only bytes read from here on count. With 1000 bytes already read and an allowance of 500, a
// total of 1500 still passes and 1501 ends the call.
TKoFFmpegByteBound::TKoFFmpegByteBound(TKoFFmpegInterrupt& Interrupt, const void* Input, Int64 Allowance)
    : FInterrupt(Interrupt) {
  const Int64 read = GetFormatContextBytesRead(Input);
  // A bound opened inside another on the same thread stays inactive, so the outer one keeps its
  // mark and allowance.
  if (read < 0 || Allowance <= 0 || tBounded) return;
  Interrupt.BoundInput = Input;
  Interrupt.BoundMark = read;
  Interrupt.BoundAllowance = Allowance;
  tBounded = &Interrupt;
  FActive = true;
}

TKoFFmpegByteBound::~TKoFFmpegByteBound() {
  // Only the object that set the bound may clear it; an inactive inner one would otherwise lift
  // the outer bound early. Outgrown is left set, so the engine can still read it after the bound
  // is gone.
  if (!FActive) return;
  tBounded = nullptr;
  FInterrupt.BoundInput = nullptr;
}

extern "C" int FFmpegInterruptCallback(void* Opaque) {
  auto* engine = static_cast<TKoFFmpegInterrupt*>(Opaque);
  if (!engine) return 0;
  // Tested before the clock, so a call ended by a stop does not set CutOff and is not mistaken for
  // a silent source.
  if (engine->Terminated.load(std::memory_order_acquire)) return 1;
  // The comparison with the thread-local pointer comes first for a reason: the Bound fields are
  // not atomic, and on other threads the test fails here before they are read. If the I/O context
  // has gone, the byte count is -1, the difference is not positive and this test does not abort.
  if (engine == tBounded && engine->BoundInput &&
      GetFormatContextBytesRead(engine->BoundInput) - engine->BoundMark > engine->BoundAllowance) {
    engine->Outgrown.store(true, std::memory_order_release);
    return 1;
  }
  // Signed arithmetic matters: a clock behind LastActivity gives a negative idle time, which
  // passes as recent. An idle time of exactly 20000 ms goes on, 20001 ends the call.
  const Int64 idle = engine->Ticks() - engine->LastActivity.load(std::memory_order_acquire);
  if (idle <= KoFFmpegInterruptTimeoutMs) return 0;
  engine->CutOff.store(true, std::memory_order_release);
  return 1;
}

// ---- streams ----

void GetAVStreamTimeBase(const void* Stream, TAVRational& Rational) {
  Rational = Stream ? R(S(Stream)->time_base) : TAVRational{};
}
void SetAVStreamTimeBase(void* Stream, Integer Den) { S(Stream)->time_base = AVRational{1, Den}; }
Integer GetAVStreamIndex(const void* Stream) { return S(Stream)->index; }
void SetAVStreamId(void* Stream, Integer Id) { S(Stream)->id = Id; }
void GetAVStreamFrameRate(const void* Stream, TAVRational& Rational) {
  Rational = TAVRational{};
  if (!Stream) return;
  // Both parts must be positive for the average to count: 25/1 is used, while 0/0 or 0/1 falls
  // back to r_frame_rate. The fallback is handed on unchecked, so callers must test the
  // denominator before dividing.
  const AVRational avg = S(Stream)->avg_frame_rate;
  Rational = R(avg.num > 0 && avg.den > 0 ? avg : S(Stream)->r_frame_rate);
}
// The argument is ignored: callers get nothing to decode with here and must build their own
// context from codecpar, as InitInputCodecContext does.
void* GetAVStreamCodecContext(const void*) { return nullptr; }
void* GetAVStreamCodecPar(const void* Stream) { return S(Stream)->codecpar; }

// ---- frames ----

Int64 GetFramePts(const void* Frame) { return Frame ? F(Frame)->pts : 0; }
void SetFramePts(void* Frame, Int64 Pts) { F(Frame)->pts = Pts; }
Int64 GetFrameBestEffortTimestamp(const void* Frame) { return Frame ? F(Frame)->best_effort_timestamp : 0; }
Integer GetFrameRepeatPict(const void* Frame) { return Frame ? F(Frame)->repeat_pict : 0; }
uint8_t* GetFrameFirstData(const void* Frame) { return Frame ? F(Frame)->data[0] : nullptr; }
uint8_t** GetFrameData(void* Frame) { return F(Frame)->data; }
Integer GetFrameWidth(const void* Frame) { return Frame ? F(Frame)->width : 0; }
Integer GetFrameHeight(const void* Frame) { return Frame ? F(Frame)->height : 0; }
Integer GetFrameFormat(const void* Frame) { return Frame ? F(Frame)->format : -1; }
Integer GetFrameChannels(const void* Frame) { return Frame ? F(Frame)->ch_layout.nb_channels : 0; }

Integer GetFrameNbSamples(const void* Frame) {
  RequireFrameFields();
  return Frame ? F(Frame)->nb_samples : 0;
}

void SetFrameNbSamples(void* Frame, Integer NbSamples) {
  RequireFrameFields();
  F(Frame)->nb_samples = NbSamples;
}

Integer GetFrameSampleRate(const void* Frame) {
  RequireFrameFields();
  return Frame ? F(Frame)->sample_rate : 0;
}

void SetFrameVideoSize(void* Frame, Integer Width, Integer Height) {
  RequireFrameFields();
  F(Frame)->width = Width;
  F(Frame)->height = Height;
}

void SetFrameVideoInfo(void* Frame, Integer Width, Integer Height, Integer PixelFormat) {
  // Going through SetFrameVideoSize puts the generation check ahead of the first write, so a
  // raised error leaves the frame unchanged.
  SetFrameVideoSize(Frame, Width, Height);
  F(Frame)->format = PixelFormat;
}

KO_OLD_CHANNELS_BEGIN
void SetFrameAudioInfo(void* Frame, Integer SampleFormat, Integer SampleRate, Integer NbSamples,
                       uint64_t ChannelLayout) {
  RequireFrameFields();
  if (!Frame) return;
  AVFrame* f = F(Frame);
  f->format = SampleFormat;
  f->sample_rate = SampleRate;
  f->nb_samples = NbSamples;
  f->channel_layout = ChannelLayout;
}
KO_OLD_CHANNELS_END

void SetFrameVideoData(void* Frame, uint8_t* Buffer, Integer Width) {
  // The frame only borrows Buffer: no reference-counted buffer is attached, so unreferencing the
  // frame does not free it and the caller must keep it alive while the frame is in use. Rows are
  // taken as packed at 4 bytes a pixel, so a width of 640 gives a line size of 2560.
  AVFrame* f = F(Frame);
  f->data[0] = Buffer;
  f->data[1] = f->data[2] = nullptr;
  f->linesize[0] = Width * 4;
  f->linesize[1] = f->linesize[2] = 0;
}

bool SetFrameImg(void* Frame, const TKoxBitmap* Bitmap) {
  AVFrame* f = F(Frame);
  if (!f || !Bitmap || !f->data[0]) return false;
  const Integer rowBytes = Bitmap->BytesPerLine();
  const Integer rows = Bitmap->Height();
  // This test keeps the copies below inside the plane. A negative line size (a picture stored
  // bottom up) also fails it.
  if (f->linesize[0] < rowBytes || f->height < rows) return false;
  // Both copies take the bitmap as one block from row 0 on, with row y at y x rowBytes.
  const auto* src = reinterpret_cast<const uint8_t*>(Bitmap->ScanLine(0));
  // Equal strides allow a single copy. GetSize must then be no more than rows x rowBytes, as that
  // is all the test above has covered.
  if (f->linesize[0] == rowBytes) {
    std::memcpy(f->data[0], src, Bitmap->GetSize());
    return true;
  }
  // Source and target advance by their own strides. With 2560-byte rows and a line size of 2624,
  // row 3 is read at 7680 and written at 7872, and the 64 padding bytes of each row stay as they
  // were.
  for (Integer y = 0; y < rows; ++y)
    std::memcpy(f->data[0] + ptrdiff_t(y) * f->linesize[0], src + ptrdiff_t(y) * rowBytes, size_t(rowBytes));
  return true;
}

void SetAVPictureData(TKoAVPicture* Picture, const void* Frame) {
  // Only pointers are taken, not pixels: the picture is valid just as long as the frame keeps its
  // buffers.
  const AVFrame* f = F(Frame);
  // The picture takes the chroma planes in the other order (plane 2 first).
  static constexpr int kFrom[3] = {0, 2, 1};
  for (int i = 0; i < 3; ++i) {
    Picture->data[i] = f->data[kFrom[i]];
    Picture->linesize[i] = f->linesize[kFrom[i]];
  }
}

Int64 GetPts(const void* Frame, const void* Packet) {
  // The first nonzero time wins. With no pkt_dts and a packet pts of 3600 the result is 3600; a
  // genuine pkt_dts of 0 with a packet pts of 40 gives 40. The result is never the no-value mark,
  // so callers can calculate with it directly.
  Int64 pts = Frame ? NoneAsZero(F(Frame)->pkt_dts) : 0;
  if (pts == 0 && Packet) pts = NoneAsZero(P(Packet)->pts);
  if (pts == 0 && Packet) pts = NoneAsZero(P(Packet)->dts);
  return pts;
}

// ---- packets ----

void* AllocPacket() { return ff::av_packet_alloc ? KOFF(av_packet_alloc)() : nullptr; }

// av_packet_free also drops the payload reference. It clears only the local typed pointer, so the
// caller's variable is set to null separately, which makes a second call harmless.
void FreePacket(void*& Packet) {
  if (!Packet) return;
  AVPacket* packet = P(Packet);
  if (ff::av_packet_free) KOFF(av_packet_free)(&packet);
  Packet = nullptr;
}

// Releases the payload but keeps the packet record, so one packet can serve a whole read loop. It
// must be called between reads, or the previous payload's reference is lost.
void UnrefPacket(void* Packet) {
  if (ff::av_packet_unref)
    KOFF(av_packet_unref)(P(Packet));
  else if (ff::av_free_packet)
    reinterpret_cast<void (*)(AVPacket*)>(ff::av_free_packet)(P(Packet));
}

Integer GetPacketStreamIndex(const void* Packet) { return P(Packet)->stream_index; }
void SetPacketStreamIndex(void* Packet, Integer Index) { P(Packet)->stream_index = Index; }
Int64 GetPacketPts(const void* Packet) { return P(Packet)->pts; }
Int64 GetPacketDts(const void* Packet) { return P(Packet)->dts; }

void SetPacketPts(void* Packet, Int64 Pts, Int64 Dts) {
  P(Packet)->pts = Pts;
  P(Packet)->dts = Dts;
}

void SetPacketData(void* Packet, uint8_t* Data, Integer Size) {
  // The packet does not take ownership: its buffer reference is not set here, so Data must outlive
  // the packet's use and be freed by the caller.
  P(Packet)->data = Data;
  P(Packet)->size = Size;
}

void InitPacket(void* Packet, TKoAVPicture* Picture, Integer StreamIndex) {
  AVPacket* p = P(Packet);
  // Added to the flags already there, not written over them.
  p->flags |= AV_PKT_FLAG_KEY;
  p->stream_index = StreamIndex;
  p->data = Picture->data[0];
  p->size = static_cast<int>(sizeof(TKoAVPicture));
}

// ---- format contexts, codecs, codec parameters ----

void* MakeFormatContext(TKoFFmpegInterrupt* Engine) {
  if (!ff::avformat_alloc_context) return nullptr;
  AVFormatContext* ctx = KOFF(avformat_alloc_context)();
  if (ctx) {
    // Installed before anything is opened, so the opening and probing of the input can be
    // interrupted as well. Engine is kept as a plain pointer and must outlive the context; a null
    // Engine means that nothing is ever cut off.
    ctx->interrupt_callback.callback = FFmpegInterruptCallback;
    ctx->interrupt_callback.opaque = Engine;
  }
  return ctx;
}

// A running total since the I/O context was opened, which is why TKoFFmpegByteBound keeps a
// starting mark. Its -1 keeps a bound from starting.
Int64 GetFormatContextBytesRead(const void* Ctx) { return Ctx && FC(Ctx)->pb ? FC(Ctx)->pb->bytes_read : -1; }

Int64 GetFormatContextProbeSize(const void* Ctx) { return Ctx ? FC(Ctx)->probesize : 0; }

std::string GetFormatContextMimeType(const void* Ctx) {
  if (!Ctx || !FC(Ctx)->pb || !ff::av_opt_get) return {};
  uint8_t* value = nullptr;
  // The option belongs to the protocol beneath pb, so the search has to include child objects. On
  // success the library allocates the string; it is copied and must be released with the library's
  // own av_free.
  if (KOFF(av_opt_get)(FC(Ctx)->pb, "mime_type", AV_OPT_SEARCH_CHILDREN, &value) < 0 || !value) return {};
  std::string type(reinterpret_cast<const char*>(value));
  KOFF(av_free)(value);
  return type;
}

const void* GetFormatContextOutputFormat(const void* Ctx) { return Ctx ? FC(Ctx)->oformat : nullptr; }

Integer GetFormatContextOutputFormatFlags(const void* OutputFormat) {
  return static_cast<const AVOutputFormat*>(OutputFormat)->flags;
}

Integer GetFormatContextNbStreams(const void* Ctx) { return Ctx ? Integer(FC(Ctx)->nb_streams) : 0; }

Integer AVOpenFile(void* Ctx, const std::string& FileName) {
  // A null context returns 0, which callers cannot tell from success.
  if (!Ctx) return 0;
  return KOFF(avio_open)(&FC(Ctx)->pb, FileName.c_str(), AVIO_FLAG_WRITE);
}

Integer AVCloseFile(void* Ctx) {
  if (!Ctx) return 0;
  const Integer status = KOFF(avio_close)(FC(Ctx)->pb);
  // avio_close flushes and frees the I/O context even when it reports an error, so the pointer is
  // dropped whatever the status; keeping it would invite a second close.
  FC(Ctx)->pb = nullptr;
  return status;
}

void GetFormatContextMediaStream(const void* Ctx, Integer& Index, void*& Stream, TObject* Sender,
                                 const TKoGetMediaStreamIndexEvent& OnSelect, TKoAVMediaType MediaType) {
  // Index changes meaning on the way: first it is the position among streams of the wanted type,
  // on return the position among all streams. For video, audio, audio and a request for audio
  // number 1, it comes back as 2. The value passed in is ignored, so without OnSelect the first
  // matching stream is taken.
  Index = 0;
  Stream = nullptr;
  const AVFormatContext* ctx = FC(Ctx);
  const unsigned count = ctx ? ctx->nb_streams : 0;
  // Null streams and streams without parameters count as no match, in both passes alike, so the
  // count and the selection agree.
  auto isType = [&](unsigned i) {
    return ctx->streams[i] && ctx->streams[i]->codecpar &&
           ctx->streams[i]->codecpar->codec_type == static_cast<AVMediaType>(MediaType);
  };
  if (OnSelect) {
    Integer typed = 0;
    for (unsigned i = 0; i < count; ++i) typed += isType(i) ? 1 : 0;
    // Called even when the count is 0, so a handler must cope with having nothing to choose from.
    OnSelect(Sender, typed, Index);
    if (Index < 0) Index = 0;
    // Of 2 streams, a choice of 5 becomes 1. With no stream of the type Index becomes -1, and the
    // search below finds nothing.
    if (Index >= typed) Index = typed - 1;
  }
  Integer seen = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (!isType(i)) continue;
    if (seen++ == Index) {
      Stream = ctx->streams[i];
      Index = static_cast<Integer>(i);
      return;
    }
  }
  Index = -1;
}

const void* InitFormatContextAllCodecs(void* Ctx, const std::string& FileName, Integer VideoCodecId,
                                       Integer AudioCodecId) {
  if (!Ctx) return nullptr;
  AVFormatContext* ctx = FC(Ctx);
  // Each field is filled only when still unset, so a format or encoder chosen earlier wins over
  // the arguments. A lookup that finds nothing leaves null, so the returned audio encoder can be
  // null even when an id was given.
  if (!ctx->oformat) ctx->oformat = KOFF(av_guess_format)(nullptr, FileName.c_str(), nullptr);
  if (VideoCodecId != AV_CODEC_ID_NONE && !ctx->video_codec)
    ctx->video_codec = KOFF(avcodec_find_encoder)(static_cast<AVCodecID>(VideoCodecId));
  if (AudioCodecId != AV_CODEC_ID_NONE && !ctx->audio_codec)
    ctx->audio_codec = KOFF(avcodec_find_encoder)(static_cast<AVCodecID>(AudioCodecId));
  return ctx->audio_codec;
}

void SetFormatContextAllCodecIds(void* Ctx, Integer VideoCodecId, Integer AudioCodecId) {
  if (!Ctx) return;
  // Unlike the encoders in InitFormatContextAllCodecs, an id set earlier is overwritten;
  // AV_CODEC_ID_NONE leaves it alone.
  if (VideoCodecId != AV_CODEC_ID_NONE) FC(Ctx)->video_codec_id = static_cast<AVCodecID>(VideoCodecId);
  if (AudioCodecId != AV_CODEC_ID_NONE) FC(Ctx)->audio_codec_id = static_cast<AVCodecID>(AudioCodecId);
}

Integer GetAVCodecId(const void* Codec) { return K(Codec)->id; }
bool SetAVCodecId(void*, Integer) { return false; }
Integer GetCodecType(const void* Codec) { return K(Codec)->type; }
Integer GetCodecCapabilities(const void* Codec) { return K(Codec)->capabilities; }
const Integer* GetCodecSupportedSamplerates(const void* Codec) { return K(Codec)->supported_samplerates; }

const Integer* GetCodecSampleFormats(const void* Codec) {
  // The list is handed out as plain integers without copying, which only works while the enum has
  // the same size.
  static_assert(sizeof(AVSampleFormat) == sizeof(Integer));
  return reinterpret_cast<const Integer*>(K(Codec)->sample_fmts);
}

KO_OLD_CHANNELS_BEGIN
const uint64_t* GetCodecChannelLayouts_Old(const void* Codec) { return K(Codec)->channel_layouts; }
KO_OLD_CHANNELS_END
const void* GetCodecChannelLayouts_New(const void*) { return nullptr; }

Integer GetAVCodecParCodecId(const void* Par) { return static_cast<const AVCodecParameters*>(Par)->codec_id; }

// ---- codec contexts ----

void* InitCodecContext(const void* Codec, void*) { return KOFF(avcodec_alloc_context3)(K(Codec)); }

void InitInputCodecContext(void* Stream, const std::string& DecoderName, void*& Ctx, const void*& Codec) {
  // Cleared first so that an unknown name falls through to the lookup by codec id.
  Codec = nullptr;
  if (!DecoderName.empty() && ff::avcodec_find_decoder_by_name)
    Codec = KOFF(avcodec_find_decoder_by_name)(DecoderName.c_str());
  if (!Codec) Codec = KOFF(avcodec_find_decoder)(S(Stream)->codecpar->codec_id);
  // FFmpeg allocates a context even for a null codec, so callers must test Codec too: a non-null
  // Ctx does not prove that a decoder was found. The context is not opened here, which leaves room
  // for SetCodecContextReducedDecode.
  Ctx = InitCodecContext(Codec, Stream);
  if (Ctx) KOFF(avcodec_parameters_to_context)(C(Ctx), S(Stream)->codecpar);
}

void DoneCodecContext(void*& Ctx, void*) {
  if (!Ctx) return;
  AVCodecContext* ctx = C(Ctx);
  // The library clears only the local pointer, hence the separate reset of the caller's variable.
  KOFF(avcodec_free_context)(&ctx);
  Ctx = nullptr;
}

Integer OpenOutputCodec(void* Ctx, const void* Codec, void* Stream, void* Options) {
  // avcodec_open2 removes the options it recognises and leaves the rest in the dictionary. Working
  // on a copy keeps Options whole for another attempt, and the leftovers are freed whether or not
  // the opening succeeded.
  AVDictionary* copy = nullptr;
  if (Options) KOFF(av_dict_copy)(&copy, static_cast<const AVDictionary*>(Options), 0);
  const Integer status = KOFF(avcodec_open2)(C(Ctx), K(Codec), &copy);
  KOFF(av_dict_free)(&copy);
  // Must come after a successful open: the encoder settles values such as its extra data while
  // opening, and the muxer reads them from the stream's parameters.
  if (status >= 0 && Stream) KOFF(avcodec_parameters_from_context)(S(Stream)->codecpar, C(Ctx));
  return status;
}

Integer SetCodecContextReducedDecode(void* Ctx, const void* Codec, Integer Shift) {
  if (!Ctx || !Codec) return 0;
  // Has to be set before the codec is opened. With a maximum of 3, a shift of 5 becomes 3; a codec
  // without reduced decoding has a maximum of 0 and stays at full size. Negative shifts become 0.
  C(Ctx)->lowres = std::clamp<Integer>(Shift, 0, K(Codec)->max_lowres);
  return C(Ctx)->lowres;
}
Integer GetCodecContextCodedWidth(const void* Ctx) { return C(Ctx)->coded_width; }
Integer GetCodecContextCodedHeight(const void* Ctx) { return C(Ctx)->coded_height; }

Integer GetCodecContextCodecId(const void* Ctx) { return Ctx ? Integer(C(Ctx)->codec_id) : AV_CODEC_ID_NONE; }
Integer GetCodecContextCodecType(const void* Ctx) { return C(Ctx)->codec_type; }
Integer GetCodecContextVideoWidth(const void* Ctx) { return C(Ctx)->width; }
Integer GetCodecContextVideoHeight(const void* Ctx) { return C(Ctx)->height; }
Integer GetCodecContextPixelFormat(const void* Ctx) { return C(Ctx)->pix_fmt; }
Integer GetCodecContextSampleRate(const void* Ctx) { return C(Ctx)->sample_rate; }
KO_OLD_CHANNELS_BEGIN
Integer GetCodecContextChannels(const void* Ctx) { return C(Ctx)->channels; }
KO_OLD_CHANNELS_END
Integer GetCodecContextSampleFormat(const void* Ctx) { return C(Ctx)->sample_fmt; }
KO_OLD_CHANNELS_BEGIN
uint32_t GetCodecContextChannelLayout(const void* Ctx) {
  return static_cast<uint32_t>(C(Ctx)->channel_layout);
}
KO_OLD_CHANNELS_END
Integer GetCodecContextFrameSize(const void* Ctx) { return Ctx ? C(Ctx)->frame_size : 0; }
Integer GetCodecContextFlags(const void* Ctx) { return Ctx ? C(Ctx)->flags : 0; }
void* GetCodecContextVideoPrivData(const void* Ctx) { return Ctx ? C(Ctx)->priv_data : nullptr; }

Integer GetCodecContextCapabilities(const void* Ctx) {
  return Ctx && C(Ctx)->codec ? C(Ctx)->codec->capabilities : 0;
}

void GetCodecContextTimeBase(const void* Ctx, TAVRational& Rational) {
  Rational = Ctx ? R(C(Ctx)->time_base) : TAVRational{};
}

Integer GetCodecContextTicksPerFrame(const void* Ctx) {
  // Never below 1, so it can be used as a factor or divisor. With a time base of 1/50 and 2 ticks
  // a frame, the rate is 25 frames a second.
  return Ctx && C(Ctx)->ticks_per_frame > 0 ? C(Ctx)->ticks_per_frame : 1;
}

void SetCodecContextCodecId(void* Ctx, Integer Id) { C(Ctx)->codec_id = static_cast<AVCodecID>(Id); }
void SetCodecContextPixelFormat(void* Ctx, Integer Fmt) { C(Ctx)->pix_fmt = static_cast<AVPixelFormat>(Fmt); }
void SetCodecContextSampleFormat(void* Ctx, Integer Fmt) {
  C(Ctx)->sample_fmt = static_cast<AVSampleFormat>(Fmt);
}
void SetCodecContextGopSize(void* Ctx, Integer Value) { C(Ctx)->gop_size = Value; }
void SetCodecContextMaxBFrames(void* Ctx, Integer Value) { C(Ctx)->max_b_frames = Value; }
void SetCodecContextRefFrames(void* Ctx, Integer Value) { C(Ctx)->refs = Value; }
void SetCodecContextMbDecision(void* Ctx, Integer Value) { C(Ctx)->mb_decision = Value; }

void SetCodecContextFlags(void* Ctx, Integer Flags) {
  // Replaces the whole word. To add one flag, read the current ones with GetCodecContextFlags,
  // combine, and write the result back.
  if (Ctx) C(Ctx)->flags = Flags;
}

void SetCodecContextBitrate(void* Ctx, Int64 Bitrate) { C(Ctx)->bit_rate = Bitrate; }

void SetCodecContextVideoSize(void* Ctx, Integer Width, Integer Height) {
  C(Ctx)->width = Width;
  C(Ctx)->height = Height;
}

void SetCodecContextVideoSpecInfo(void* Ctx, Integer GopSize, Integer MaxBFrames) {
  C(Ctx)->gop_size = GopSize;
  C(Ctx)->max_b_frames = MaxBFrames;
}

// Fits whole rates only: 25 gives 1/25 s a tick. Rates such as 30000/1001 need the overload below,
// with 1001/30000.
void SetCodecContextTimeBase(void* Ctx, Integer Den) { C(Ctx)->time_base = AVRational{1, Den}; }
void SetCodecContextTimeBase(void* Ctx, TAVRational Rational) {
  C(Ctx)->time_base = AVRational{Rational.num, Rational.den};
}

KO_OLD_CHANNELS_BEGIN
void SetCodecContextAudioInfo(void* Ctx, Integer SampleRate, Integer Channels, uint64_t ChannelLayout) {
  // The count and the layout mask are stored as given, so the caller must keep them in agreement,
  // for example 2 channels with a two-bit mask.
  AVCodecContext* c = C(Ctx);
  c->sample_rate = SampleRate;
  c->channels = Channels;
  c->channel_layout = ChannelLayout;
}
KO_OLD_CHANNELS_END

// ---- conversions ----

Integer SwrConvert(void* Swr, const uint8_t** In, uint8_t** Out, Integer InCount, Integer OutCount) {
  // The order differs from swr_convert's, which takes the output first, and two swapped counts
  // would still compile. Counts are samples per channel; a null In with a count of 0 drains what
  // the resampler still holds.
  return KOFF(swr_convert)(static_cast<SwrContext*>(Swr), Out, OutCount, In, InCount);
}

Integer SwrConvertFromBuffer(void* Swr, const uint8_t** In, uint8_t** Out, Integer InCount,
                             Integer OutCount) {
  return SwrConvert(Swr, In, Out, InCount, OutCount);
}

Integer SwrConvertToBuffer(void* Swr, const uint8_t** In, uint8_t** Out, Integer InCount, Integer OutCount) {
  return SwrConvert(Swr, In, Out, InCount, OutCount);
}

Integer SwsScale(void* Sws, const void* Frame, TKoAVPicture* Picture, Integer Height) {
  const AVFrame* f = F(Frame);
  // Height is the number of source rows, starting at row 0. The output size is fixed in the Sws
  // context, so the picture's planes must already be large enough for it.
  return KOFF(sws_scale)(static_cast<SwsContext*>(Sws), f->data, f->linesize, 0, Height, Picture->data,
                         Picture->linesize);
}

// ---- numbers by generation ----

Integer GetAV_PIX_FMT_YUV420P(TKoVER_FFMPEG) { return 0; }
Integer GetAV_PIX_FMT_YUVJ420P(TKoVER_FFMPEG) { return 12; }
// The generation matters here: 28 is RGBA up to 3.x but BGRA from 4.x, so a wrong Gen silently
// exchanges red and blue.
Integer GetAV_PIX_FMT_RGBA(TKoVER_FFMPEG Gen) { return Gen <= koffmpeg_Ver3 ? 28 : 26; }
Integer GetAV_PIX_FMT_BGRA(TKoVER_FFMPEG Gen) { return Gen <= koffmpeg_Ver3 ? 30 : 28; }
Integer GetAV_PIX_FMT_NONE(TKoVER_FFMPEG) { return -1; }
Integer GetAV_CODEC_ID_NONE(TKoVER_FFMPEG) { return 0; }

Integer GetFFmpegVideoCodecID(TKoVideoCodec Codec, TKoVER_FFMPEG Gen) {
  // {up to 3.x, from 4.x}: 4.x dropped an id before MPEG-4.
  static constexpr Integer kIds[][2] = {
      {0, 0},   {1, 1},   {2, 2},   {13, 12}, {20, 19}, {28, 27},   {8, 7},
      {18, 17}, {19, 18}, {22, 21}, {6, 5},   {7, 6},   {174, 173},
  };
  // Rows are found by the enum's value, so a new codec needs its row at the matching position;
  // this catches a missing row but not a misplaced one.
  static_assert(std::size(kIds) == kovcHEVC + 1);
  if (Codec > kovcHEVC) return 0;
  // The table holds a number for HEVC in its first column, but that is valid for 3.x only, so
  // older generations are answered with 0 before the lookup.
  if (Codec == kovcHEVC && Gen <= koffmpeg_Ver2) return 0;
  // For HEVC, 3.x takes column 0 and gives 174, and 4.x takes column 1 and gives 173.
  return kIds[Codec][Gen <= koffmpeg_Ver3 ? 0 : 1];
}

Integer GetFFmpegAudioCodecID(TKoAudioCodec Codec, TKoSampleFormat SampleFormat, TKoVER_FFMPEG Gen) {
  const bool upTo3 = Gen <= koffmpeg_Ver3;
  switch (Codec) {
    case koacDefault:
      return 0;
    case koacWAV:
      // Every format other than 8 and 16 bit shares the last id, so the samples must be converted
      // to match it before encoding.
      return SampleFormat == kosf8 ? 0x10005 : SampleFormat == kosf16 ? 0x10000 : 0x10008;
    case koacMP2:
      return 0x15000;
    case koacMP3:
      return 0x15001;
    case koacAC3:
      return 0x15003;
    case koacVorbis:
      return 0x15005;
    case koacFLAC:
      return 0x1500C;
    case koacOpus:
      // The one codec here with three values, so upTo3 alone cannot decide it.
      return Gen <= koffmpeg_Ver2 ? 0x4F505553 : Gen == koffmpeg_Ver3 ? 0x1503D : 0x1503C;
    case koacWMAv1:
      return 0x15007;
    case koacWMAv2:
      return 0x15008;
    case koacAAC:
      return 0x15002;
    case koacRA1:
      return 0x13000;
    case koacG723_1:
      return upTo3 ? 0x15035 : 0x15034;
    case koacSpeex:
      return upTo3 ? 0x15024 : 0x15023;
    case koacWavPack:
      return 0x15019;
    case koacALAC:
      return 0x15010;
    case koacAMR:
      return 0x12000;
  }
  // A codec outside the list gives the same 0 as koacDefault, so callers cannot tell an unknown
  // choice from the default.
  return 0;
}

}  // namespace kelvora
