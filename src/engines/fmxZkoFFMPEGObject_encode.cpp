// The engine's writing side: video and audio encoding into a file, and the
// audio conversion and encoding of audio-only files. Only the send/receive
// road of FFmpeg 5.x is built (the loader refuses older layouts).
//
// Threads: whoever calls; the engine's lock serialises the calls (see the
// header for which take it themselves).
#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>

#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFmpegFuncs.h"
#include "engines/fmxZkoFFmpegOutput.h"

// FFmpeg's headers come last: they define names as macros.
#include "engines/fmxZkoFFMpeg5_api.inc"

#define KO_OLD_CHANNELS_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define KO_OLD_CHANNELS_END _Pragma("GCC diagnostic pop")

namespace kelvora::ffm {

namespace {

AVFrame* Fr(void* P) { return static_cast<AVFrame*>(P); }
AVCodecContext* Cc(void* P) { return static_cast<AVCodecContext*>(P); }
AVFormatContext* Fc(void* P) { return static_cast<AVFormatContext*>(P); }
AVStream* St(void* P) { return static_cast<AVStream*>(P); }

bool IsPlanar(Integer Fmt) { return KOFF(av_sample_fmt_is_planar)(static_cast<AVSampleFormat>(Fmt)) != 0; }

Integer BytesPerSample(Integer Fmt) {
  return KOFF(av_get_bytes_per_sample)(static_cast<AVSampleFormat>(Fmt));
}

// The largest count of channels a plane array carries.
constexpr Integer kMaxPlanes = 8;

// At most how many samples the resampler gives for InSamples more input
// (libswresample without swr_get_out_samples: from its delay and the rates).
Integer OutSamplesBound(SwrContext* Swr, Integer InSamples, Integer InRate, Integer OutRate) {
  if (ff::swr_get_out_samples) return KOFF(swr_get_out_samples)(Swr, InSamples);
  const Int64 delay = ff::swr_get_delay ? KOFF(swr_get_delay)(Swr, InRate) : 0;
  return static_cast<Integer>(KOFF(av_rescale_rnd)(delay + InSamples, OutRate, InRate, AV_ROUND_UP)) + 16;
}

// Sets a resampler up from one format to another (channel counts follow the
// layouts); false when FFmpeg refuses any of it.
bool ConfigureResampler(SwrContext* Swr, uint64_t InLayout, Integer InRate, Integer InFormat,
                        uint64_t OutLayout, Integer OutRate, Integer OutFormat) {
  KO_OLD_CHANNELS_BEGIN
  return KOFF(av_opt_set_int)(Swr, "in_channel_count", std::popcount(InLayout), 0) >= 0 &&
         KOFF(av_opt_set_int)(Swr, "in_sample_rate", InRate, 0) >= 0 &&
         KOFF(av_opt_set_sample_fmt)(Swr, "in_sample_fmt", static_cast<AVSampleFormat>(InFormat), 0) >= 0 &&
         KOFF(av_opt_set_int)(Swr, "out_channel_count", std::popcount(OutLayout), 0) >= 0 &&
         KOFF(av_opt_set_int)(Swr, "out_sample_rate", OutRate, 0) >= 0 &&
         KOFF(av_opt_set_sample_fmt)(Swr, "out_sample_fmt", static_cast<AVSampleFormat>(OutFormat), 0) >= 0 &&
         KOFF(av_opt_set_channel_layout)(Swr, "in_channel_layout", static_cast<Int64>(InLayout), 0) >= 0 &&
         KOFF(av_opt_set_channel_layout)(Swr, "out_channel_layout", static_cast<Int64>(OutLayout), 0) >= 0 &&
         KOFF(swr_init)(Swr) >= 0;
  KO_OLD_CHANNELS_END
}

// The path FFmpeg writes for a file name ("" when it writes elsewhere: a
// pipe, a network address).
std::string LocalFilePath(const std::string& FileName) {
  if (FileName.rfind("file:", 0) == 0) return FileName.substr(5);
  const size_t colon = FileName.find(':');
  // "proto:..." names a protocol; a colon after a slash is part of a path.
  if (colon != std::string::npos && FileName.find('/') > colon) return "";
  return FileName;
}

namespace fs = std::filesystem;

// The file a link (or a chain of them) leads to: writing through the link
// makes or replaces that file, and the link stays a link.
fs::path FollowLinks(fs::path P) {
  std::error_code ec;
  // Linux gives up after 40 links too.
  for (int i = 0; i < 40 && fs::is_symlink(fs::symlink_status(P, ec)); ++i) {
    const fs::path to = fs::read_symlink(P, ec);
    if (ec) break;
    P = to.is_absolute() ? to : P.parent_path() / to;
  }
  return P;
}

// Why FFmpeg refused: its own words where it logged them (the status says
// only "Invalid argument"), else the status's text.
std::string EncoderRefusal(Integer Status) {
  std::string said = KoxFFmpegTakeLoggedError();
  return said.empty() ? av_err2str(Status) : said;
}

}  // namespace

std::string KoxNothingRecordedText(bool Video) {
  return Video ? "nothing was recorded: no frame came from its source"
               : "nothing was recorded: no sound came from its source";
}

// The lock is held across calls (Lock ... Unlock), beyond what the analysis
// can follow.
void TKoxFFMPEG::Lock() KOX_NO_THREAD_SAFETY_ANALYSIS {
  if (FCriticalSection) FCriticalSection->SafeEnter();
}

void TKoxFFMPEG::Unlock() KOX_NO_THREAD_SAFETY_ANALYSIS {
  if (FCriticalSection) FCriticalSection->Release();
}

Integer TKoxFFMPEG::GetOutputVideoWidth() const {
  return FOutVideoCodecContext ? GetCodecContextVideoWidth(FOutVideoCodecContext) : 0;
}

Integer TKoxFFMPEG::GetOutputVideoHeight() const {
  return FOutVideoCodecContext ? GetCodecContextVideoHeight(FOutVideoCodecContext) : 0;
}

Integer TKoxFFMPEG::GetInAudioSampleSize() const { return GetFFmpegSampleSize(InAudioSampleFormat); }

Integer TKoxFFMPEG::AudioEncodeGetOutputBufferCount() const {
  return OutAudioPlanarFormat ? std::clamp<Integer>(OutAudioChannels, 1, kMaxPlanes) : 1;
}

// ---- opening ----

bool TKoxFFMPEG::VideoEncodeOpenOutput(const std::string& AFileName) {
  if (!FCriticalSection || !IsSupportedFFmpegLibs()) return false;
  TKoxSafeLock lock(*FCriticalSection);
  if (FOutContext) return false;
  FErrInit = true;
  FWriteFailed = false;
  eOpt = nullptr;
  if (!CreateOutput(AFileName, true) || !OpenOutputFile(AFileName)) return false;
  FOutputPrepared = true;
  return true;
}

bool TKoxFFMPEG::VideoEncodeFile(const std::string& AFileName) {
  if (!FCriticalSection || !IsSupportedFFmpegLibs()) return false;
  TKoxSafeLock lock(*FCriticalSection);
  // A file still open is closed by its deinit first; one only prepared
  // (VideoEncodeOpenOutput) gets its streams now.
  if (FOutContext && !FOutputPrepared) return false;
  FErrInit = true;
  HasVideoStream = HasAudioStream = 0;
  EncodeVideo = EncodeAudio = false;
  if (FOutputPrepared) {
    FOutputPrepared = false;
  } else {
    FWriteFailed = false;
    eOpt = nullptr;
    // An extension FFmpeg does not know still records, as an MPEG program stream.
    if (!CreateOutput(AFileName, true)) return false;
  }
  AVFormatContext* ctx = Fc(FOutContext);
  const Integer videoId = OutVideoCodecID != AV_CODEC_ID_NONE ? OutVideoCodecID : ctx->oformat->video_codec;
  const Integer audioId = OutAudioCodecID != AV_CODEC_ID_NONE ? OutAudioCodecID : ctx->oformat->audio_codec;
  if (UseVideo && (videoId != AV_CODEC_ID_NONE || !VideoCodecName.empty()) &&
      AddAVStream(OutVideoOutputStream, KoAVMEDIA_TYPE_VIDEO, VideoCodecName, videoId, FOutVideoCodecContext,
                  OutVideoCodec)) {
    HasVideoStream = 1;
    EncodeVideo = true;
  }
  if (UseAudio && (audioId != AV_CODEC_ID_NONE || !AudioCodecName.empty()) &&
      AddAVStream(OutAudioOutputStream, KoAVMEDIA_TYPE_AUDIO, AudioCodecName, audioId, FOutAudioCodecContext,
                  OutAudioCodec)) {
    HasAudioStream = 1;
    EncodeAudio = true;
  }
  if (HasVideoStream && !OpenVideoForEncoding()) return false;
  if (HasAudioStream && !OpenAudioForEncoding(true)) return false;
  return StartWriting(AFileName);
}

// The output context for FileName's format (with MpegFallback, "mpeg" for
// a name FFmpeg knows no format of); false with the error reported.
bool TKoxFFMPEG::CreateOutput(const std::string& FileName, bool MpegFallback) {
  AVFormatContext* ctx = nullptr;
  KOFF(avformat_alloc_output_context2)(&ctx, nullptr, nullptr, FileName.c_str());
  if (!ctx && MpegFallback) KOFF(avformat_alloc_output_context2)(&ctx, nullptr, "mpeg", FileName.c_str());
  if (!ctx) {
    ShowError(8);
    return false;
  }
  FOutContext = ctx;
  OutputFormat = ctx->oformat;
  if (!OutputFormat) {
    ShowError(28);
    return false;
  }
  return true;
}

// The packet, the file and its header; encoding is on when all are there.
bool TKoxFFMPEG::StartWriting(const std::string& FileName) {
  OutPacket = AllocPacket();
  if (!OutPacket) {
    ShowError(6);
    return false;
  }
  const bool opened = OpenAVFileForEncoding(FileName);
  FErrInit = !opened;
  return opened;
}

bool TKoxFFMPEG::AddAVStream(TAVOutputStream& Ost, Integer MediaType, const std::string& CodecName,
                             Integer CodecId, void*& CodecContext, const void*& Codec) {
  Codec = nullptr;
  if (!CodecName.empty() && ff::avcodec_find_encoder_by_name) {
    Codec = KOFF(avcodec_find_encoder_by_name)(CodecName.c_str());
    if (Codec && GetCodecType(Codec) != MediaType) {
      Codec = nullptr;
      ShowError(30);
      return false;
    }
  }
  if (!Codec && CodecId != AV_CODEC_ID_NONE)
    Codec = KOFF(avcodec_find_encoder)(static_cast<AVCodecID>(CodecId));
  if (!Codec) {
    ShowError(23, KOFF(avcodec_get_name)(static_cast<AVCodecID>(CodecId)));
    return false;
  }
  AVFormatContext* ctx = Fc(FOutContext);
  AVStream* st = KOFF(avformat_new_stream)(ctx, nullptr);
  if (!st) {
    ShowError(24);
    return false;
  }
  st->id = static_cast<int>(ctx->nb_streams) - 1;
  Ost.st = st;
  CodecContext = InitCodecContext(Codec, st);
  if (!CodecContext) {
    ShowError(8);
    return false;
  }
  AVCodecContext* c = Cc(CodecContext);
  const auto* codec = static_cast<const AVCodec*>(Codec);
  if (MediaType == KoAVMEDIA_TYPE_VIDEO) {
    c->codec_id = codec->id;
    c->bit_rate = OutVideoBitrate;
    c->width = OutVideoWidth;
    c->height = OutVideoHeight;
    st->time_base = c->time_base = AVRational{1, OutVideoFramePerSec};
    c->framerate = AVRational{OutVideoFramePerSec, 1};
    c->gop_size = OutGoPSize;
    c->pix_fmt = static_cast<AVPixelFormat>(OutVideoPixelFormat);
    if (ReferenceFrameCount >= 0) c->refs = ReferenceFrameCount;
    if (MaxBFrameCount >= 0) c->max_b_frames = MaxBFrameCount;
    if (codec->id == AV_CODEC_ID_MPEG1VIDEO) c->mb_decision = 2;
    if (OutVideoThreads > 0) c->thread_count = OutVideoThreads;
    // Encoders without presets ignore it.
    if (!OutVideoPreset.empty() && c->priv_data)
      (void)KOFF(av_opt_set)(c->priv_data, "preset", OutVideoPreset.c_str(), 0);
  } else {
    Integer fmt = OutAudioSampleFormat;
    if (!CheckSampleFormat(Codec, fmt)) fmt = GetSimilarSampleFormat(Codec, fmt);
    uint64_t layout = OutAudioChannelLayout;
    if (layout == 0) layout = ChannelsToChannelLayout(OutAudioChannels);
    if (!CheckChannelLayout(Codec, layout)) layout = GetSimilarChannelLayout(Codec, layout);
    Integer rate = OutAudioSampleRate;
    if (!CheckSampleRate(Codec, rate)) rate = GetSimilarSampleRate(Codec, rate);
    Integer bitrate = OutAudioBitrate;
    if (!CheckBitrate(Codec, bitrate)) bitrate = GetSimilarBitrate(Codec, bitrate);
    OutAudioSampleFormat = fmt;
    OutAudioChannelLayout = layout;
    OutAudioChannels = std::popcount(layout);
    OutAudioSampleRate = rate;
    OutAudioBitrate = bitrate;
    SetCodecContextSampleFormat(c, fmt);
    SetCodecContextAudioInfo(c, rate, OutAudioChannels, layout);
    SetCodecContextBitrate(c, bitrate);
    // Frames are stamped in samples.
    st->time_base = c->time_base = AVRational{1, rate > 0 ? rate : 1};
  }
  if (OutputFormat && (static_cast<const AVOutputFormat*>(OutputFormat)->flags & AVFMT_GLOBALHEADER))
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return true;
}

void* TKoxFFMPEG::AllocPicture(Integer PixelFormat, Integer Width, Integer Height) {
  AVFrame* f = KOFF(av_frame_alloc)();
  if (!f) {
    ShowError(19);
    return nullptr;
  }
  SetFrameVideoInfo(f, Width, Height, PixelFormat);
  // 0: the alignment this processor's vector code wants (FFmpeg's advice).
  if (KOFF(av_frame_get_buffer)(f, 0) < 0) {
    KOFF(av_frame_free)(&f);
    ShowError(22);
    return nullptr;
  }
  return f;
}

bool TKoxFFMPEG::OpenVideoForEncoding() {
  TAVOutputStream& ost = OutVideoOutputStream;
  void* c = FOutVideoCodecContext;
  (void)KoxFFmpegTakeLoggedError();
  const Integer status = OpenOutputCodec(c, OutVideoCodec, ost.st, eOpt);
  if (status < 0) {
    ShowError(18, EncoderRefusal(status));
    return false;
  }
  const Integer fmt = GetCodecContextPixelFormat(c), w = GetCodecContextVideoWidth(c),
                h = GetCodecContextVideoHeight(c);
  ost.frame = AllocPicture(fmt, w, h);
  if (!ost.frame) return false;
  ost.next_pts = 0;
  if (fmt != GetAV_PIX_FMT_BGRA()) {
    ost.tmp_frame = AllocPicture(GetAV_PIX_FMT_BGRA(), w, h);
    if (!ost.tmp_frame) return false;
  }
  return true;
}

void* TKoxFFMPEG::AllocAudioFrame(Integer Format, Integer Rate, Integer Samples, uint64_t Layout) {
  AVFrame* f = KOFF(av_frame_alloc)();
  if (!f) {
    ShowError(21);
    return nullptr;
  }
  SetFrameAudioInfo(f, Format, Rate, Samples, Layout);
  KO_OLD_CHANNELS_BEGIN
  f->channels = std::popcount(Layout);
  KO_OLD_CHANNELS_END
  if (Samples > 0 && KOFF(av_frame_get_buffer)(f, 0) < 0) {
    KOFF(av_frame_free)(&f);
    ShowError(22);
    return nullptr;
  }
  return f;
}

bool TKoxFFMPEG::OpenAudioForEncoding(bool WithResampler) {
  TAVOutputStream& ost = OutAudioOutputStream;
  ost.swr_ctx = ost.frame = ost.tmp_frame = nullptr;
  OutNbSamples = 0;
  void* c = FOutAudioCodecContext;
  (void)KoxFFmpegTakeLoggedError();
  const Integer status = OpenOutputCodec(c, OutAudioCodec, ost.st, eOpt);
  if (status < 0) {
    ShowError(20, EncoderRefusal(status));
    return false;
  }
  const Integer outRate = GetCodecContextSampleRate(c), outFmt = GetCodecContextSampleFormat(c);
  KO_OLD_CHANNELS_BEGIN
  const uint64_t outLayout =
      Cc(c)->channel_layout ? Cc(c)->channel_layout : ChannelsToChannelLayout(Cc(c)->channels);
  KO_OLD_CHANNELS_END
  const Integer outChannels = std::popcount(outLayout);
  // Variable-size encoders (PCM) take any count; 10000 keeps frames short.
  OutNbSamples = (GetCodecCapabilities(OutAudioCodec) & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ||
                         GetCodecContextFrameSize(c) <= 0
                     ? 10000
                     : GetCodecContextFrameSize(c);
  OutAudioPlanarFormat = IsPlanar(outFmt);
  OutAudioBytesPerSample = BytesPerSample(outFmt) * (OutAudioPlanarFormat ? 1 : outChannels);
  if (outRate <= 0 || outChannels <= 0 || outChannels > kMaxPlanes) {
    ShowError(20, "unsupported output format");
    return false;
  }
  Int64 inSamples = KOFF(av_rescale_rnd)(OutNbSamples, InAudioSampleRate, outRate, AV_ROUND_UP);
  if (WithResampler) {
    if (InAudioSampleRate <= 0 || InAudioSampleFormat < 0 || InAudioSampleFormat > KoAV_SAMPLE_FMT_DBL) {
      ShowError(26);
      return false;
    }
    const uint64_t inLayout = ChannelsToChannelLayout(InAudioChannels);
    InAudioChannels = std::popcount(inLayout);
    SwrContext* swr = KOFF(swr_alloc)();
    if (!swr) {
      ShowError(25);
      return false;
    }
    ost.swr_ctx = swr;
    const bool ok =
        ConfigureResampler(swr, inLayout, InAudioSampleRate, InAudioSampleFormat, outLayout, outRate, outFmt);
    if (!ok) {
      ShowError(26);
      return false;
    }
    ost.tmp_frame =
        AllocAudioFrame(InAudioSampleFormat, InAudioSampleRate, static_cast<Integer>(inSamples), inLayout);
    if (!ost.tmp_frame) return false;
    InAudioBufferSize = static_cast<Integer>(inSamples) * InAudioChannels * GetInAudioSampleSize();
    FAudioFifo = std::make_unique<TKoxTrack>(OutAudioPlanarFormat ? outChannels : 1);
  } else {
    InAudioBufferSize = static_cast<Integer>(inSamples) * InAudioChannels * GetInAudioSampleSize();
  }
  ost.frame = AllocAudioFrame(outFmt, outRate, OutNbSamples, outLayout);
  ost.next_pts = 0;
  ost.samples_count = 0;
  return ost.frame != nullptr;
}

std::string TKoxFFMPEG::OutputPath() const {
  if (!FCriticalSection) return "";
  TKoxSafeLock lock(*FCriticalSection);
  return FOutputPath;
}

bool TKoxFFMPEG::OpenOutputFile(const std::string& FileName) {
  AVFormatContext* ctx = Fc(FOutContext);
  if (!ctx || !ctx->oformat) return false;
  if (!(ctx->oformat->flags & AVFMT_NOFILE) && !ctx->pb) {
    FOutputCreated = FOutputEmpty = FOutputRemoved = false;
    FPacketsWritten = 0;
    FOutputPath.clear();
    FOutputName = FileName;
    FOutput.reset();
    bool existed = true;
    if (const std::string local = LocalFilePath(FileName); !local.empty()) {
      std::error_code ec;
      // Absolute now: the application may change its working folder before
      // the close, which must not then touch another file of that name.
      const fs::path target = FollowLinks(fs::absolute(local, ec)).lexically_normal();
      const fs::file_status st = fs::status(target, ec);
      existed = fs::exists(st);
      FOutputPath = target.string();
      // A device or a pipe is written as FFmpeg writes it; a folder fails
      // there.
      if (RemoveEmptyOutput && (!existed || fs::is_regular_file(st)) && !target.filename().empty()) {
        auto output = std::make_unique<TKoxRecordingOutput>();
        if (const std::string why = output->Open(FOutputPath); !why.empty()) {
          FOutputPath.clear();
          ShowError(16, FileName, why);
          return false;
        }
        ctx->pb = static_cast<AVIOContext*>(output->IOContext());
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        FOutput = std::move(output);
        return true;
      }
    }
    const Integer status = AVOpenFile(ctx, FileName);
    if (status < 0) {
      FOutputPath.clear();
      ShowError(16, FileName, av_err2str(status));
      return false;
    }
    FOutputCreated = !FOutputPath.empty() && !existed;
  }
  return true;
}

bool TKoxFFMPEG::ClaimOutputName() {
  if (!FOutput || FOutput->Committed()) return true;
  if (const std::string why = FOutput->Commit(); !why.empty()) {
    // Nothing more is encoded for a file that cannot be had.
    EncodeVideo = EncodeAudio = false;
    if (!FWriteFailed.exchange(true)) ShowError(16, FOutputName, why);
    return false;
  }
  FOutputCreated = true;
  return true;
}

Integer TKoxFFMPEG::CloseOutputFile(void* Ctx) {
  if (!FOutput) return AVCloseFile(Ctx);
  const Integer status = FOutput->Close();
  Fc(Ctx)->pb = nullptr;
  // A write that outgrew memory may have made it before any packet was in.
  if (FOutput->Created()) FOutputCreated = true;
  return status;
}

std::string TKoxFFMPEG::OutputRefusal() const { return FOutput ? FOutput->Refusal() : std::string(); }

void TKoxFFMPEG::SettleOutputFile() {
  FOutput.reset();
  if (RemoveEmptyOutput && FOutputCreated.load() && FOutputEmpty.load())
    FOutputRemoved = KoxRemoveUnheldRecording(FOutputPath);
}

bool TKoxFFMPEG::OpenAVFileForEncoding(const std::string& FileName) {
  if (!OpenOutputFile(FileName)) return false;
  AVFormatContext* ctx = Fc(FOutContext);
  AVDictionary* options = nullptr;
  if (eOpt) KOFF(av_dict_copy)(&options, static_cast<const AVDictionary*>(eOpt), 0);
  (void)KoxFFmpegTakeLoggedError();
  const Integer status = KOFF(avformat_write_header)(ctx, &options);
  KOFF(av_dict_free)(&options);
  if (status < 0) {
    if (const std::string why = OutputRefusal(); !why.empty()) {
      ShowError(16, FileName, why);
      return false;
    }
    // A codec the format does not take is named only in FFmpeg's log.
    ShowError(17, EncoderRefusal(status));
    return false;
  }
  return true;
}

// ---- encoding ----

void TKoxFFMPEG::EncodeVideoFrameAndAudio() { EncodeFrames(true); }

void TKoxFFMPEG::EncodeAudioFrames() { EncodeFrames(false); }

void TKoxFFMPEG::EncodeFrames(bool WithVideo) {
  if (!FCriticalSection) return;
  TKoxSafeLock lock(*FCriticalSection);
  if (!FOutContext || FErrInit.load()) return;
  if (WithVideo && EncodeVideo) EncodeVideo = GetAndWriteVideoFrame();
  Integer n = 0;
  while (EncodeAudio && GetNextAudioFrame(n, false)) EncodeAudio = WriteAudioFrame(n);
}

bool TKoxFFMPEG::GetNextVideoFrame() {
  TAVOutputStream& ost = OutVideoOutputStream;
  AVFrame* frame = Fr(ost.frame);
  // The encoder may still hold the last frame's buffer: never refill it.
  if (KOFF(av_frame_make_writable)(frame) < 0) {
    ShowError(29);
    return false;
  }
  if (!ost.tmp_frame) {
    OnNextVideoFrame.Raise(frame);
  } else {
    AVFrame* tmp = Fr(ost.tmp_frame);
    if (!ost.sws_ctx) {
      ost.sws_ctx = KOFF(sws_getContext)(frame->width, frame->height, AV_PIX_FMT_BGRA, frame->width,
                                         frame->height, static_cast<AVPixelFormat>(frame->format),
                                         SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (!ost.sws_ctx) {
        ShowError(5);
        return false;
      }
    }
    OnNextVideoFrame.Raise(tmp);
    KOFF(sws_scale)
    (static_cast<SwsContext*>(ost.sws_ctx), tmp->data, tmp->linesize, 0, frame->height, frame->data,
     frame->linesize);
  }
  // The file starts at 0, as every player and ffmpeg's own recordings do.
  frame->pts = ost.next_pts;
  ost.next_pts += 1;
  return true;
}

bool TKoxFFMPEG::GetAndWriteVideoFrame() {
  if (FErrInit.load() || !FOutContext || !OutputFormat || !OutVideoOutputStream.frame) return false;
  if (!GetNextVideoFrame()) return false;
  return SendAndWrite(FOutVideoCodecContext, OutVideoOutputStream, OutVideoOutputStream.frame, 15);
}

// One frame (nil: the end of the stream) into the encoder, then every packet
// it gives, in the stream's time base, into the file.
bool TKoxFFMPEG::SendAndWrite(void* CodecContext, const TAVOutputStream& Ost, void* Frame,
                              Integer WriteFailCode) {
  AVCodecContext* c = Cc(CodecContext);
  Integer status = KOFF(avcodec_send_frame)(c, Fr(Frame));
  if (status < 0 && !(Frame == nullptr && status == AVERROR_EOF)) {
    ShowError(31, av_err2str(status));
    return false;
  }
  AVPacket* packet = static_cast<AVPacket*>(OutPacket);
  for (;;) {
    status = KOFF(avcodec_receive_packet)(c, packet);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) {
      ShowError(10, av_err2str(status));
      return false;
    }
    // Video encoders with a delay (x264) leave the duration out; without it
    // MP4's edit list ends at the last frame's start and hides that frame.
    if (packet->duration <= 0 && c->codec_type == AVMEDIA_TYPE_VIDEO && c->framerate.num > 0 &&
        c->framerate.den > 0)
      packet->duration = std::max<Int64>(
          1, KOFF(av_rescale_q)(1, AVRational{c->framerate.den, c->framerate.num}, c->time_base));
    KOFF(av_packet_rescale_ts)(packet, c->time_base, St(Ost.st)->time_base);
    packet->stream_index = St(Ost.st)->index;
    status = KOFF(av_interleaved_write_frame)(Fc(FOutContext), packet);
    UnrefPacket(packet);
    if (!CheckWrite(status, WriteFailCode)) return false;
    if (FPacketsWritten++ == 0 && !ClaimOutputName()) return false;
  }
}

bool TKoxFFMPEG::CheckWrite(Integer Status, Integer Code) {
  const AVFormatContext* ctx = Fc(FOutContext);
  if (Status >= 0 && ctx && ctx->pb && ctx->pb->error < 0) Status = ctx->pb->error;
  if (Status >= 0) return true;
  // The file cannot take more: neither medium goes on, and the failure is
  // told once, in FFmpeg's words.
  EncodeVideo = EncodeAudio = false;
  if (!FWriteFailed.exchange(true)) {
    if (const std::string why = OutputRefusal(); !why.empty())
      ShowError(16, FOutputName, why);
    else
      ShowError(Code, av_err2str(Status));
  }
  return false;
}

bool TKoxFFMPEG::GetNextAudioFrame(Integer& NbSamples, bool AllowIncomplete) {
  NbSamples = 0;
  AVFrame* tmp = Fr(OutAudioOutputStream.tmp_frame);
  if (FErrInit.load() || InAudioBufferSize <= 0 || !tmp) return false;
  const Integer capacity = tmp->nb_samples;
  NbSamples = capacity;
  if (!OnNextAudioFragment.Raise(static_cast<void*>(tmp->data[0]), NbSamples, AllowIncomplete)) NbSamples = 0;
  NbSamples = std::min(NbSamples, capacity);
  return NbSamples > 0;
}

// The frame the resampler writes into, with room for Samples.
bool TKoxFFMPEG::EnsureAudioScratch(void*& Frame, Integer Samples) {
  AVFrame* f = Fr(Frame);
  if (f && f->nb_samples >= Samples && KOFF(av_frame_make_writable)(f) >= 0) return true;
  if (f) KOFF(av_frame_free)(&f);
  Frame = AllocAudioFrame(OutAudioSampleFormat, OutAudioSampleRate, std::max<Integer>(Samples, 1),
                          OutAudioChannelLayout);
  return Frame != nullptr;
}

// Converts NbSamples input samples of tmp_frame into the FIFO, then encodes
// every whole encoder frame it holds.
bool TKoxFFMPEG::WriteAudioFrame(Integer NbSamples) {
  if (FErrInit.load()) return false;
  TAVOutputStream& ost = OutAudioOutputStream;
  SwrContext* swr = static_cast<SwrContext*>(ost.swr_ctx);
  const Integer room = OutSamplesBound(swr, NbSamples, InAudioSampleRate, OutAudioSampleRate);
  if (room < 0 || !EnsureAudioScratch(FConvertFrame, room)) return false;
  AVFrame* conv = Fr(FConvertFrame);
  const Integer converted = KOFF(swr_convert)(
      swr, conv->data, room, const_cast<const uint8_t**>(Fr(ost.tmp_frame)->data), NbSamples);
  if (converted < 0) {
    ShowError(27);
    return false;
  }
  TKoAudioBufferArray planes{};
  std::copy_n(conv->data, kMaxPlanes, planes.begin());
  FAudioFifo->AddAllDataFromBuffers(&planes, converted * OutAudioBytesPerSample);
  return EncodeFifoFrames(false);
}

// Whole encoder frames from the FIFO; with Last, what is left too, as a
// short frame (padded with silence for encoders that take only whole ones).
bool TKoxFFMPEG::EncodeFifoFrames(bool Last) {
  TAVOutputStream& ost = OutAudioOutputStream;
  AVFrame* frame = Fr(ost.frame);
  const Integer whole = OutNbSamples * OutAudioBytesPerSample;
  while (FAudioFifo->DataSize() >= whole || (Last && FAudioFifo->DataSize() > 0)) {
    // The encoder may hold the last frame: a new buffer of full size first.
    frame->nb_samples = OutNbSamples;
    if (KOFF(av_frame_make_writable)(frame) < 0) {
      ShowError(29);
      return false;
    }
    TKoAudioBufferArray planes{};
    std::copy_n(frame->data, kMaxPlanes, planes.begin());
    Integer samples = OutNbSamples;
    if (FAudioFifo->DataSize() < whole) {
      const Integer held = FAudioFifo->DataSize();
      samples = held / OutAudioBytesPerSample;
      (void)FAudioFifo->ExtractDataToBuffers(&planes, held);
      const bool shortOk = GetCodecCapabilities(OutAudioCodec) &
                           (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
      if (!shortOk) {
        for (Integer i = 0; i < AudioEncodeGetOutputBufferCount(); ++i)
          std::memset(planes[i] + held, 0, static_cast<size_t>(whole - held));
        samples = OutNbSamples;
      }
      if (samples <= 0) return true;
    } else {
      (void)FAudioFifo->ExtractDataToBuffers(&planes, whole);
    }
    frame->nb_samples = samples;
    frame->pts = ost.next_pts;
    ost.next_pts += samples;
    ost.samples_count += samples;
    if (!SendAndWrite(FOutAudioCodecContext, ost, frame, 10)) return false;
  }
  return true;
}

// At the end of a recording: the audio still on offer (a short fragment
// too), what the resampler holds, a short last frame, then the encoder's own
// tail.
void TKoxFFMPEG::FlushAudio() {
  if (FErrInit.load()) return;
  TAVOutputStream& ost = OutAudioOutputStream;
  try {
    Integer n = 0;
    while (EncodeAudio && GetNextAudioFrame(n, true)) EncodeAudio = WriteAudioFrame(n);
  } catch (const std::exception&) {
    // A fragment that cannot be taken ends the audio, not the file.
    EncodeAudio = false;
  }
  if (EncodeAudio && ost.swr_ctx) {
    SwrContext* swr = static_cast<SwrContext*>(ost.swr_ctx);
    const Integer room = OutSamplesBound(swr, 0, InAudioSampleRate, OutAudioSampleRate);
    if (room > 0 && EnsureAudioScratch(FConvertFrame, room)) {
      AVFrame* conv = Fr(FConvertFrame);
      const Integer converted = KOFF(swr_convert)(swr, conv->data, room, nullptr, 0);
      if (converted > 0) {
        TKoAudioBufferArray planes{};
        std::copy_n(conv->data, kMaxPlanes, planes.begin());
        FAudioFifo->AddAllDataFromBuffers(&planes, converted * OutAudioBytesPerSample);
      }
    }
  }
  if (EncodeAudio && FAudioFifo) EncodeAudio = EncodeFifoFrames(true);
  if (EncodeAudio) EncodeAudio = SendAndWrite(FOutAudioCodecContext, ost, nullptr, 10);
}

void TKoxFFMPEG::VideoEncodeDeinit() {
  if (!FCriticalSection) return;
  TKoxSafeLock lock(*FCriticalSection);
  CloseEncoding(true);
}

void TKoxFFMPEG::AudioEncodeDeinit() {
  if (!FCriticalSection) return;
  TKoxSafeLock lock(*FCriticalSection);
  CloseEncoding(false);
}

// Both encoders are drained before the trailer: x264's look-ahead and the
// audio tail are in them. WithEvents: the audio still on offer is asked for.
void TKoxFFMPEG::CloseEncoding(bool WithEvents) {
  if (!FOutContext) return;
  if (!FErrInit.load()) {
    if (HasVideoStream && EncodeVideo)
      EncodeVideo = SendAndWrite(FOutVideoCodecContext, OutVideoOutputStream, nullptr, 15);
    if (HasAudioStream) {
      if (WithEvents)
        FlushAudio();
      else if (EncodeAudio)
        EncodeAudio = SendAndWrite(FOutAudioCodecContext, OutAudioOutputStream, nullptr, 15);
    }
    // The trailer (an MP4's index) is tried after a failed write too: what
    // reached the disk may still play.
    (void)CheckWrite(KOFF(av_write_trailer)(Fc(FOutContext)), 15);
  }
  const bool wrote = !FErrInit.load();
  FErrInit = true;
  CloseAVStream(OutVideoOutputStream, FOutVideoCodecContext);
  CloseAVStream(OutAudioOutputStream, FOutAudioCodecContext);
  AVFormatContext* ctx = Fc(FOutContext);
  if (ctx->oformat && !(ctx->oformat->flags & AVFMT_NOFILE) && ctx->pb) {
    // The last buffered bytes go out here: a full disk may show only now.
    const Integer status = CloseOutputFile(ctx);
    if (wrote && status < 0 && !FWriteFailed.exchange(true)) ShowError(15, av_err2str(status));
    // A file made for a recording that got nothing would be left empty (or
    // a header without a frame), which no player opens.
    FOutputEmpty = FPacketsWritten == 0;
    SettleOutputFile();
  }
  KOFF(avformat_free_context)(ctx);
  FOutContext = nullptr;
  OutputFormat = nullptr;
  FOutputPrepared = false;
  FreePacket(OutPacket);
  HasVideoStream = HasAudioStream = 0;
  EncodeVideo = EncodeAudio = false;
}

void TKoxFFMPEG::CloseAVStream(TAVOutputStream& Ost, void*& CodecContext) {
  DoneCodecContext(CodecContext, Ost.st);
  AVFrame* f = Fr(Ost.frame);
  KOFF(av_frame_free)(&f);
  f = Fr(Ost.tmp_frame);
  KOFF(av_frame_free)(&f);
  if (Ost.sws_ctx) KOFF(sws_freeContext)(static_cast<SwsContext*>(Ost.sws_ctx));
  SwrContext* swr = static_cast<SwrContext*>(Ost.swr_ctx);
  if (swr) KOFF(swr_free)(&swr);
  Ost = TAVOutputStream{};
  if (&Ost == &OutAudioOutputStream) {
    InAudioBufferSize = 0;
    f = Fr(FConvertFrame);
    KOFF(av_frame_free)(&f);
    FConvertFrame = nullptr;
    FAudioFifo.reset();
    FConvertFormat = -1;
    FEncodePlanes = FConvertPlanes = TKoAudioBufferArray{};
  }
}

// ---- audio-only files ----

bool TKoxFFMPEG::AudioEncodeInit(const std::string& filename, Integer Bitrate, Integer SampleRate,
                                 Integer Channels, TKoSampleFormat SampleFormat, Integer codec_id,
                                 const std::string& ACodecName) {
  if (!FCriticalSection || !IsSupportedFFmpegLibs()) return false;
  TKoxSafeLock lock(*FCriticalSection);
  if (FOutContext) return false;
  FErrInit = true;
  FWriteFailed = false;
  eOpt = nullptr;
  HasVideoStream = HasAudioStream = 0;
  EncodeVideo = EncodeAudio = false;
  OutAudioChannelLayout = ChannelsToChannelLayout(Channels);
  OutAudioChannels = std::popcount(OutAudioChannelLayout);
  OutAudioSampleFormat = GetFFmpegSampleFormat(SampleFormat);
  OutAudioSampleRate = SampleRate;
  OutAudioBitrate = Bitrate;
  if (!CreateOutput(filename, false)) return false;
  AVFormatContext* ctx = Fc(FOutContext);
  const Integer id = codec_id != AV_CODEC_ID_NONE ? codec_id : ctx->oformat->audio_codec;
  if (!AddAVStream(OutAudioOutputStream, KoAVMEDIA_TYPE_AUDIO, ACodecName, id, FOutAudioCodecContext,
                   OutAudioCodec))
    return false;
  HasAudioStream = 1;
  EncodeAudio = true;
  OutAudioBufferSize = OutAudioBufferSizeForWriting = 0;
  if (!OpenAudioForEncoding(false)) return false;
  OutAudioBufferSize = OutNbSamples * OutAudioBytesPerSample;
  OutAudioBufferSizeForWriting = OutAudioBufferSize;
  InAudioBufferSize = 0;
  return StartWriting(filename);
}

bool TKoxFFMPEG::ConvertAudioStream(const void* Data, Integer DataSize, Integer Channels,
                                    uint64_t ChannelLayout, Integer SampleRate, Integer SampleFormat,
                                    Integer& OutSize, TKoAudioBufferArray*& OutBuffers) {
  OutSize = 0;
  OutBuffers = nullptr;
  if (FErrInit.load() || !FOutAudioCodecContext || !Data || DataSize < 0) return false;
  if (Channels <= 0 || Channels > 64 || SampleRate <= 0 || SampleFormat < 0 ||
      SampleFormat > KoAV_SAMPLE_FMT_DBL)
    return false;
  const Integer inBytes = BytesPerSample(SampleFormat) * Channels;
  if (DataSize % inBytes != 0) throw EAssertionFailed("Assertion failure: a buffer of whole samples");
  const Integer inSamples = DataSize / inBytes;
  if (ChannelLayout == 0 || std::popcount(ChannelLayout) != Channels)
    ChannelLayout = ChannelsToChannelLayout(Channels);
  TAVOutputStream& ost = OutAudioOutputStream;
  SwrContext* swr = static_cast<SwrContext*>(ost.swr_ctx);
  const bool changed = !swr || Channels != FConvertChannels || SampleRate != FConvertRate ||
                       SampleFormat != FConvertFormat || ChannelLayout != FConvertLayout;
  // What the resampler holds of the former format comes out first.
  Integer pending = 0;
  if (changed && swr && KOFF(swr_is_initialized)(swr))
    pending = std::max(0, OutSamplesBound(swr, 0, FConvertRate, OutAudioSampleRate));
  Integer drained = 0;
  if (pending > 0) {
    if (!EnsureAudioScratch(ost.tmp_frame, pending)) return false;
    drained = std::max(0, KOFF(swr_convert)(swr, Fr(ost.tmp_frame)->data, pending, nullptr, 0));
  }
  if (changed) {
    if (!swr) swr = KOFF(swr_alloc)();
    ost.swr_ctx = swr;
    if (!swr) return false;
    const bool ok = ConfigureResampler(swr, ChannelLayout, SampleRate, SampleFormat, OutAudioChannelLayout,
                                       OutAudioSampleRate, OutAudioSampleFormat);
    FConvertFormat = -1;
    if (!ok) return false;
    FConvertChannels = Channels;
    FConvertRate = SampleRate;
    FConvertFormat = SampleFormat;
    FConvertLayout = ChannelLayout;
  }
  const Integer room = OutSamplesBound(swr, inSamples, SampleRate, OutAudioSampleRate);
  if (room < 0) return false;
  // Keep what was drained: grow into a new frame and copy it over.
  void* keep = nullptr;
  if (drained > 0 && Fr(ost.tmp_frame)->nb_samples < drained + room) {
    keep = ost.tmp_frame;
    ost.tmp_frame = nullptr;
  }
  if (!EnsureAudioScratch(ost.tmp_frame, drained + room)) {
    AVFrame* k = Fr(keep);
    KOFF(av_frame_free)(&k);
    return false;
  }
  AVFrame* tmp = Fr(ost.tmp_frame);
  const Integer planeCount = AudioEncodeGetOutputBufferCount();
  if (keep) {
    AVFrame* k = Fr(keep);
    for (Integer i = 0; i < planeCount; ++i)
      std::memcpy(tmp->data[i], k->data[i], static_cast<size_t>(drained * OutAudioBytesPerSample));
    KOFF(av_frame_free)(&k);
  }
  InAudioBufferSize = tmp->nb_samples * OutAudioBytesPerSample;
  uint8_t* out[kMaxPlanes] = {};
  for (Integer i = 0; i < planeCount; ++i)
    out[i] = tmp->data[i] + ptrdiff_t(drained) * OutAudioBytesPerSample;
  const uint8_t* in[1] = {static_cast<const uint8_t*>(Data)};
  const Integer converted = KOFF(swr_convert)(swr, out, room, in, inSamples);
  if (converted < 0) return false;
  OutSize = (drained + converted) * OutAudioBytesPerSample;
  std::copy_n(tmp->data, kMaxPlanes, FConvertPlanes.begin());
  OutBuffers = &FConvertPlanes;
  return true;
}

TKoAudioBufferArray* TKoxFFMPEG::AudioEncodeGetOutputBuffers() {
  AVFrame* frame = Fr(OutAudioOutputStream.frame);
  if (FErrInit.load() || !frame) return nullptr;
  // A short frame sent last left a smaller count: the buffer is made for a
  // whole one.
  frame->nb_samples = OutNbSamples;
  if (KOFF(av_frame_make_writable)(frame) < 0) {
    ShowError(29);
    return nullptr;
  }
  std::copy_n(frame->data, kMaxPlanes, FEncodePlanes.begin());
  return &FEncodePlanes;
}

bool TKoxFFMPEG::AudioEncodeFrame(Integer BufferSize) {
  TAVOutputStream& ost = OutAudioOutputStream;
  AVFrame* frame = Fr(ost.frame);
  if (FErrInit.load() || !frame || OutAudioBytesPerSample <= 0) return false;
  Integer samples = OutNbSamples;
  if (BufferSize != 0) {
    if (BufferSize < 0 || BufferSize % OutAudioBytesPerSample != 0 ||
        BufferSize / OutAudioBytesPerSample > OutNbSamples)
      throw EAssertionFailed("Assertion failure: a buffer of whole samples within one encoder frame");
    samples = BufferSize / OutAudioBytesPerSample;
  }
  frame->nb_samples = samples;
  frame->pts = ost.next_pts;
  ost.next_pts += samples;
  ost.samples_count += samples;
  (void)SendAndWrite(FOutAudioCodecContext, ost, frame, 15);
  return false;
}

}  // namespace kelvora::ffm
