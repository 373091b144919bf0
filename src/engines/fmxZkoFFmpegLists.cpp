/*
 * Offers the suite's codecs, file formats, sample formats and rates only where the loaded FFmpeg
 * has an encoder or muxer for them. The GetListOfAvailable functions go through Start, then walk
 * the suite's own enums or names and put one question to FFmpeg per candidate. The four decoder
 * and encoder lists work the other way: ListCodecs walks FFmpeg's own registry and filters it by
 * media type and direction. Nothing is kept between calls, so each result reflects the FFmpeg
 * loaded at that moment.
 */
#include "engines/fmxZkoFFmpegLists.h"

#include <cstdint>

#include "engines/fmxZkoFFMpeg5_api.inc"
#include "foundation/fmxZkoFormatInfo.h"
#include "rtl/Collections.h"

namespace kelvora {

namespace {

// The integer travels in the pointer's bits, so the object must never be dereferenced or freed.
TObject* Number(intptr_t Value) { return reinterpret_cast<TObject*>(Value); }

const AVCodec* FindEncoder(Integer Id) {
  return Id == AV_CODEC_ID_NONE ? nullptr : KOFF(avcodec_find_encoder)(static_cast<AVCodecID>(Id));
}

// Clears List; true when FFmpeg is there to fill it.
bool Start(TStrings* List) {
  if (!List) return false;
  List->Clear();
  return IsSupportedFFmpegLibs();
}

enum TKoCodecWalk : uint8_t { kowDecoders, kowEncoders };

bool ListCodecs(TStrings* Names, TStrings* LongNames, AVMediaType Type, TKoCodecWalk Walk) {
  if (Names) Names->Clear();
  if (LongNames) LongNames->Clear();
  if (!Names || !IsSupportedFFmpegLibs()) return false;
  // FFmpeg 4 brought av_codec_iterate and FFmpeg 5 removed av_codec_next, so either one will do.
  if (!ff::av_codec_iterate && !ff::av_codec_next) return false;
  void* opaque = nullptr;
  const AVCodec* codec = nullptr;
  for (;;) {
    // The newer walk keeps its position in opaque, the older one in the previous codec, where null
    // asks for the first.
    if (ff::av_codec_iterate)
      codec = KOFF(av_codec_iterate)(&opaque);
    else
      codec = reinterpret_cast<const AVCodec* (*)(const AVCodec*)>(ff::av_codec_next)(codec);
    if (!codec) return true;
    if (KOFF(avcodec_get_type)(codec->id) != Type) continue;
    const bool wanted =
        Walk == kowDecoders ? KOFF(av_codec_is_decoder)(codec) : KOFF(av_codec_is_encoder)(codec);
    if (!wanted) continue;
    // This is the name of the codec id, not of the implementation: two H.264 encoders both add
    // "h264", and repeats are not filtered here.
    Names->Add(KOFF(avcodec_get_name)(codec->id));
    if (LongNames) {
      const AVCodecDescriptor* descriptor =
          ff::avcodec_descriptor_get ? KOFF(avcodec_descriptor_get)(codec->id) : nullptr;
      // An empty text is added when there is no long name, so that both lists get one entry per
      // codec and their indexes match.
      LongNames->Add(descriptor && descriptor->long_name ? descriptor->long_name : "");
    }
  }
}

}  // namespace

void GetListOfAvailableFFmpegVideoCodecs(TStrings* List, const std::string& FirstItem, bool WithExtensions) {
  if (!Start(List)) return;
  if (!FirstItem.empty()) List->AddObject(FirstItem, Number(0));
  // The loop relies on the ordinals being contiguous; a codec placed after kovcHEVC would not be
  // offered until the bound moves.
  for (int c = kovcMPEG1; c <= kovcHEVC; ++c) {
    const auto codec = static_cast<TKoVideoCodec>(c);
    if (!FindEncoder(GetFFmpegVideoCodecID(codec))) continue;
    std::string name = GetVideoCodecName(codec);
    if (WithExtensions) name += " [" + GetVideoCodecFileExts(codec) + "]";
    List->AddObject(name, Number(c));
  }
}

void GetListOfAvailableFFmpegAudioCodecs(TStrings* List, const std::string& FirstItem) {
  if (!Start(List)) return;
  if (!FirstItem.empty()) List->AddObject(FirstItem, Number(0));
  for (int c = koacWAV; c <= koacAMR; ++c) {
    const auto codec = static_cast<TKoAudioCodec>(c);
    if (!FindEncoder(GetFFmpegAudioCodecID(codec, kosf8))) continue;
    List->AddObject(GetAudioCodecName(codec), Number(c));
  }
}

std::string GetFFmpegMuxerName(const std::string& FileFormat) {
  // FFmpeg writes Matroska under its own name only.
  return FileFormat == "MKV" ? "matroska" : FileFormat;
}

void GetListOfAvailableFFmpegFileFormats(TStrings* List) {
  if (!Start(List)) return;
  // With no file name or MIME type given, the short name alone decides. The list keeps the suite's
  // spelling, so "MKV" must go through GetFFmpegMuxerName again before FFmpeg sees it.
  for (const char* format : {"MP4", "AVI", "MPEG", "3GP", "FLV", "MKV", "MOV", "RM", "MJPEG"})
    if (KOFF(av_guess_format)(GetFFmpegMuxerName(format).c_str(), nullptr, nullptr)) List->Add(format);
}

void GetListOfAvailableSampleFormats(TKoAudioCodec Codec, TStrings* List) {
  if (!Start(List)) return;
  // For WAV each sample format has an encoder of its own, so the encoders are looked up; other
  // codecs have one encoder, which is asked about its formats.
  if (Codec == koacWAV) {
    for (TKoSampleFormat f : {kosf8, kosf16, kosf32})
      if (FindEncoder(GetFFmpegAudioCodecID(koacWAV, f))) List->AddObject(GetSampleFormatName(f), Number(f));
    return;
  }
  const AVCodec* encoder = FindEncoder(GetFFmpegAudioCodecID(Codec, kosf8));
  if (!encoder) return;
  for (int f = kosf8; f <= kosfDouble; ++f) {
    const Integer packed = GetFFmpegSampleFormat(static_cast<TKoSampleFormat>(f));
    // FFmpeg numbers the planar formats in the same order as the packed ones, from U8P (5) on:
    // packed float 3 gives 3 + 5 = 8, planar float. An encoder taking only planar float thus still
    // offers float.
    const Integer planar = packed + KoAV_SAMPLE_FMT_U8P;  // the planar twin
    if (CheckSampleFormat(encoder, packed) || CheckSampleFormat(encoder, planar))
      List->AddObject(GetSampleFormatName(static_cast<TKoSampleFormat>(f)), Number(f));
  }
}

void GetListOfAvailableSampleRates(TKoAudioCodec Codec, TKoSampleFormat SampleFormat, TStrings* List) {
  if (!Start(List)) return;
  const AVCodec* encoder = FindEncoder(GetFFmpegAudioCodecID(Codec, SampleFormat));
  // Without the encoder nothing is offered, AMR included.
  if (!encoder) return;
  if (Codec == koacAMR) {
    List->AddObject("8000", Number(8000));
    return;
  }
  const Integer* rates = GetCodecSupportedSamplerates(encoder);
  // A zero entry ends the table; a null table leaves the list empty.
  for (const Integer* p = rates; p && *p; ++p) List->AddObject(std::to_string(*p), Number(*p));
}

bool GetListOfVideoDecoders(TStrings* Names, TStrings* LongNames) {
  return ListCodecs(Names, LongNames, AVMEDIA_TYPE_VIDEO, kowDecoders);
}
bool GetListOfAudioDecoders(TStrings* Names, TStrings* LongNames) {
  return ListCodecs(Names, LongNames, AVMEDIA_TYPE_AUDIO, kowDecoders);
}
bool GetListOfVideoEncoders(TStrings* Names, TStrings* LongNames) {
  return ListCodecs(Names, LongNames, AVMEDIA_TYPE_VIDEO, kowEncoders);
}
bool GetListOfAudioEncoders(TStrings* Names, TStrings* LongNames) {
  return ListCodecs(Names, LongNames, AVMEDIA_TYPE_AUDIO, kowEncoders);
}

}  // namespace kelvora
