/*
 * Hands settings to FFmpeg and tells which audio parameters an encoder will take. Options go
 * either into a dictionary through DictSet or straight onto a context through OptSet and
 * OptSetInt, and all three return false while the libraries are not loaded or when FFmpeg answers
 * with a negative code. The encoder queries come in families (check a value, pick the best, pick
 * the closest) that read the codec's own list up to its end marker and fall back on rules per
 * codec where there is no list. No state is kept between calls, so the dictionary or context
 * passed in is all that changes.
 */
#include "engines/fmxZkoFFmpegFuncs.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "engines/fmxZkoFFMpeg5_api.inc"
#include "net/fmxZkoURL.h"
#include "rtl/Collections.h"

namespace kelvora {

namespace {

// Dict is passed by reference because av_dict_set allocates the dictionary when the pointer is
// null and stores the new pointer back. With flags 0 an entry already under the key is replaced,
// so the last call for a key wins.
bool DictSet(void*& Dict, const std::string& Key, const std::string& Value) {
  if (!IsSupportedFFmpegLibs()) return false;
  auto** dict = reinterpret_cast<AVDictionary**>(&Dict);
  return KOFF(av_dict_set)(dict, Key.c_str(), Value.c_str(), 0) >= 0;
}

bool DictSetInt(void*& Dict, const char* Key, Int64 Value) {
  return DictSet(Dict, Key, std::to_string(Value));
}

// Names of the set's members in the given order, joined with "+"; "none".
template <class E, unsigned M, size_t N>
std::string JoinMembers(TSet<E, M> Set, const char* const (&Names)[N]) {
  std::string text;
  for (size_t i = 0; i < N; ++i) {
    // The index is cast to the enumeration, so Names must follow its declaration order. With the
    // transport names, a set holding members 0 and 2 gives "tcp+http".
    if (!Set.Contains(static_cast<E>(i))) continue;
    if (!text.empty()) text += '+';
    text += Names[i];
  }
  return text.empty() ? "none" : text;
}

std::string MediaTypes(bool Video, bool Audio, const char* Neither) {
  return Video && Audio ? "video+audio" : Video ? "video" : Audio ? "audio" : Neither;
}

// Ctx must be a structure FFmpeg's option system knows (its first field points to an AVClass).
// With SearchFlags 0 only its own options are searched, and an unknown name gives false.
bool OptSet(void* Ctx, const char* Name, const std::string& Value, int SearchFlags = 0) {
  if (!Ctx || !IsSupportedFFmpegLibs()) return false;
  return KOFF(av_opt_set)(Ctx, Name, Value.c_str(), SearchFlags) >= 0;
}

bool OptSetInt(void* Ctx, const char* Name, Int64 Value) {
  if (!Ctx || !IsSupportedFFmpegLibs()) return false;
  return KOFF(av_opt_set_int)(Ctx, Name, Value, 0) >= 0;
}

// Width rank of a sample format: U8 1, S16 2, S32 3, FLT 4, DBL 5 (packed or
// planar), anything else 0.
Integer Rank(Integer Fmt) {
  switch (Fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return 1;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return 2;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      return 3;
    case AV_SAMPLE_FMT_FLT:
    // Float ranks above S32 although both take four bytes, so the rank is an order of preference
    // and not a size.
    case AV_SAMPLE_FMT_FLTP:
      return 4;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return 5;
    default:
      return 0;
  }
}

// kosf8 only fills the format argument here. IsCodecAvailable shows that the format matters for
// koacWAV, which it asks for once per sample format.
bool IsCodec(const void* Codec, TKoAudioCodec Which) {
  return GetAVCodecId(Codec) == GetFFmpegAudioCodecID(Which, kosf8);
}
bool IsWMA(const void* Codec) { return IsCodec(Codec, koacWMAv1) || IsCodec(Codec, koacWMAv2); }

// A layout mask has one bit per speaker, so the count of set bits is the channel count: 0x3 gives
// 2, 0x60F gives 6.
Integer Channels(uint64_t Layout) { return std::popcount(Layout); }

// The first list entry whose distance to the target is smallest.
template <class T, class Distance>
T Nearest(const T* List, T End, Distance Dist) {
  // The first entry is taken before End is tested, so callers must rule out an empty list, or End
  // itself would be returned. The strict comparison below keeps the earlier entry on a tie.
  T best = *List;
  for (const T* p = List; *p != End; ++p)
    if (Dist(*p) < Dist(best)) best = *p;
  return best;
}

}  // namespace

// ---- option dictionaries ----

bool SetDictHTTPProxy(void*& Dict, const std::string& Host, Integer Port, const std::string& User,
                      const std::string& Password) {
  // The generation is known once the libraries are loaded.
  if (!IsSupportedFFmpegLibs() || koFFMPEG <= koffmpeg_Ver2) return false;
  if (Host.empty()) return DictSet(Dict, "http_proxy", "none");
  // Encoding keeps a ':' or '@' inside the name or password from being read as the URL's own
  // separators. A password without a user name is left out.
  const std::string userInfo =
      User.empty() ? std::string() : URLEncodeComponent(User) + ":" + URLEncodeComponent(Password) + "@";
  const std::string host = BracketHost(Host);
  // ':', not ":": gcc 12 falsely warns on "text" + a temporary string.
  return DictSet(Dict, "http_proxy",
                 "http://" + userInfo + host + (Port > 0 ? ':' + std::to_string(Port) : ""));
}

bool SetDictRTSPTransport(void*& Dict, TKoProtocolsEx Transports) {
  static const char* const kNames[] = {"tcp", "udp", "http", "udp_multicast"};
  return DictSet(Dict, "rtsp_transport", JoinMembers(Transports, kNames));
}

bool SetDictRTSPFlags(void*& Dict, TKoRTSPFlags Flags) {
  static const char* const kNames[] = {"prefer_tcp", "listen", "filter_src"};
  return DictSet(Dict, "rtsp_flags", JoinMembers(Flags, kNames));
}

bool SetDictAllowedMediaTypes(void*& Dict, bool Video, bool Audio) {
  return DictSet(Dict, "allowed_media_types", MediaTypes(Video, Audio, "none"));
}

bool SetDictMaxDelay(void*& Dict, Integer Value) { return DictSetInt(Dict, "max_delay", Value); }
bool SetDictSTimeout(void*& Dict, Integer Value) { return DictSetInt(Dict, "stimeout", Value); }
bool SetDictBufferSize(void*& Dict, Integer Value) { return DictSetInt(Dict, "buffer_size", Value); }
bool SetDictTimeout(void*& Dict, Integer Value) { return DictSetInt(Dict, "timeout", Value); }
bool SetDictThreads(void*& Dict, Integer Value) { return DictSetInt(Dict, "threads", Value); }
bool SetDictRecvBufferSize(void*& Dict, Integer Value) { return DictSetInt(Dict, "recv_buffer_size", Value); }
bool SetDictTcpNodelay(void*& Dict, bool Flag) { return DictSetInt(Dict, "tcp_nodelay", Flag ? 1 : 0); }
bool SetDictBitrate(void*& Dict, Integer Value) { return DictSetInt(Dict, "bitrate", Value); }
bool SetDictBurstBits(void*& Dict, Integer Value) { return DictSetInt(Dict, "burst_bits", Value); }
bool SetDictPktSize(void*& Dict, Integer Value) { return DictSetInt(Dict, "pkt_size", Value); }
bool SetDictOverrunNonfatal(void*& Dict, bool Flag) {
  return DictSetInt(Dict, "overrun_nonfatal", Flag ? 1 : 0);
}
// FFmpeg's probesize option has a minimum of 32, so a smaller value, such as 0, is raised instead
// of being refused later.
bool SetDictProbeSize(void*& Dict, Int64 Size) {
  return DictSetInt(Dict, "probesize", Size < 32 ? 32 : Size);
}

bool SetDictProperty(void*& Dict, const std::string& Name, const std::string& Value) {
  return DictSet(Dict, Name, Value);
}

// Splits at the first '=', so "a=b=c" gives "a" and "b=c", and "a=" gives an empty value. Spaces
// are kept. A line with a NUL is refused because DictSet passes C strings, which would end there.
// On false, Name and Value are left as they were.
bool KoxSplitOptionLine(const std::string& Line, std::string& Name, std::string& Value) {
  const size_t eq = Line.find('=');
  if (eq == std::string::npos || eq == 0 || Line.find('\0') != std::string::npos) return false;
  Name = Line.substr(0, eq);
  Value = Line.substr(eq + 1);
  return true;
}

namespace {
bool SetDictLine(void*& Dict, const std::string& Line) {
  if (Line.empty()) return true;
  std::string name, value;
  return KoxSplitOptionLine(Line, name, value) && SetDictProperty(Dict, name, value);
}
}  // namespace

bool SetDictProperties(void*& Dict, const TStrings* List) {
  if (!List) return true;
  bool all = true;
  // SetDictLine stands left of && so that it runs for each line even after one has failed.
  // Swapped, the first bad line would keep the later ones out of the dictionary.
  for (int i = 0; i < List->Count(); ++i) all = SetDictLine(Dict, List->Strings(i)) && all;
  return all;
}

bool SetDictOptionText(void*& Dict, const std::string& Text) {
  bool all = true;
  size_t start = 0;
  while (start < Text.size()) {
    // Either character ends a line, so "\r\n" yields an empty line in between, which SetDictLine
    // accepts. "a=1\r\nb=2" is cut at 0 to 3, 4 to 4 and 5 to 8.
    size_t end = Text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = Text.size();
    all = SetDictLine(Dict, Text.substr(start, end - start)) && all;
    start = end + 1;
  }
  return all;
}

// ---- options on a format context ----

bool SetFormatContextRTSPTransport(void* Ctx, TKoProtocol Transport) {
  static const char* const kNames[] = {"tcp", "udp", "http"};
  // The enumeration value indexes kNames, so a transport after kopHTTP must be turned away before
  // the lookup.
  if (Transport > kopHTTP) return false;
  return OptSet(Ctx, "rtsp_transport", kNames[Transport]);
}

bool SetFormatContextRTSPAllowedMediaTypes(void* Ctx, bool Video, bool Audio) {
  return OptSet(Ctx, "allowed_media_types", MediaTypes(Video, Audio, "data"));
}

bool SetFormatContextMaxDelay(void* Ctx, Integer Value) { return OptSetInt(Ctx, "max_delay", Value); }
bool SetFormatContextSTimeout(void* Ctx, Integer Value) { return OptSetInt(Ctx, "stimeout", Value); }
bool SetFormatContextRecvBufferSize(void* Ctx, Integer Value) {
  return OptSetInt(Ctx, "recv_buffer_size", Value);
}
bool SetFormatContextBufferSize(void* Ctx, Integer Value) { return OptSetInt(Ctx, "buffer_size", Value); }
bool SetFormatContextBitrate(void* Ctx, Integer Value) { return OptSetInt(Ctx, "bitrate", Value); }
bool SetFormatContextBurstBits(void* Ctx, Integer Value) { return OptSetInt(Ctx, "burst_bits", Value); }
bool SetFormatContextPktSize(void* Ctx, Integer Value) { return OptSetInt(Ctx, "pkt_size", Value); }
bool SetFormatContextTimeout(void* Ctx, Integer Value) { return OptSetInt(Ctx, "timeout", Value); }
bool SetFormatContextTcpNodelay(void* Ctx, bool Flag) { return OptSetInt(Ctx, "tcp_nodelay", Flag ? 1 : 0); }
bool SetFormatContextOverrunNonfatal(void* Ctx, bool Flag) {
  return OptSetInt(Ctx, "overrun_nonfatal", Flag ? 1 : 0);
}
bool SetFormatContextThreads(void* Ctx, Integer Value) {
  // Goes through OptSet because OptSetInt takes no search flags. AV_OPT_SEARCH_CHILDREN makes
  // FFmpeg look in the context's child objects as well.
  return OptSet(Ctx, "threads", std::to_string(Value), AV_OPT_SEARCH_CHILDREN);
}

// ---- encoder checks ----

bool CheckSampleFormat(const void* Codec, Integer Fmt) {
  const Integer* fmts = GetCodecSampleFormats(Codec);
  // No list means the codec does not state its formats, so any is accepted. The list ends at
  // AV_SAMPLE_FMT_NONE and not at 0, since 0 is AV_SAMPLE_FMT_U8.
  if (!fmts) return true;
  for (const Integer* p = fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
    if (*p == Fmt) return true;
  return false;
}

Integer GetBestSampleFormat(const void* Codec) {
  const Integer* fmts = GetCodecSampleFormats(Codec);
  if (!fmts || *fmts == AV_SAMPLE_FMT_NONE) return 0;
  // Negating the rank makes the smallest distance the highest rank: for S16 and FLTP the values
  // are -2 and -4, so FLTP wins.
  return Nearest(fmts, Integer(AV_SAMPLE_FMT_NONE), [](Integer f) { return -Rank(f); });
}

Integer GetSimilarSampleFormat(const void* Codec, Integer Fmt) {
  const Integer* fmts = GetCodecSampleFormats(Codec);
  if (!fmts || *fmts == AV_SAMPLE_FMT_NONE) return 0;
  const Integer rank = Rank(Fmt);
  // Asked for S32 (rank 3) with S16 and FLTP on offer, both are 1 away and the one listed first is
  // taken. Packed and planar rank alike, so the answer may be planar for a packed request.
  return Nearest(fmts, Integer(AV_SAMPLE_FMT_NONE), [rank](Integer f) { return std::abs(Rank(f) - rank); });
}

bool CheckChannelLayout(const void* Codec, uint64_t Layout) {
  const uint64_t* layouts = GetCodecChannelLayouts_Old(Codec);
  // Without a list only AMR is restricted, to mono; a list that is present but empty accepts every
  // layout.
  if (!layouts) return !IsCodec(Codec, koacAMR) || Layout == KoAV_CH_LAYOUT_MONO;
  if (*layouts == 0) return true;
  for (const uint64_t* p = layouts; *p; ++p)
    if (*p == Layout) return true;
  return false;
}

uint64_t GetBestChannelLayout(const void* Codec) {
  const uint64_t* layouts = GetCodecChannelLayouts_Old(Codec);
  if (!layouts || *layouts == 0) return KoAV_CH_LAYOUT_STEREO;
  return Nearest(layouts, uint64_t(0), [](uint64_t l) { return -Channels(l); });
}

uint64_t GetSimilarChannelLayout(const void* Codec, uint64_t Layout) {
  const uint64_t* layouts = GetCodecChannelLayouts_Old(Codec);
  if (!layouts) return IsCodec(Codec, koacAMR) ? KoAV_CH_LAYOUT_MONO : Layout;
  if (*layouts == 0) return Layout;
  const Integer channels = Channels(Layout);
  // Closeness is measured in channels, not in speaker positions: 0x3F (6 channels) against 0x4 and
  // 0x3 is 5 and 4 away, so 0x3 is chosen.
  return Nearest(layouts, uint64_t(0), [channels](uint64_t l) { return std::abs(Channels(l) - channels); });
}

bool CheckSampleRate(const void* Codec, Integer Rate) {
  const Integer* rates = GetCodecSupportedSamplerates(Codec);
  if (rates) {
    if (*rates == 0) return true;
    for (const Integer* p = rates; *p; ++p)
      if (*p == Rate) return true;
    return false;
  }
  // These limits apply only when the codec lists no rates, and must stay in step with the
  // fallbacks of GetSimilarSampleRate. At 96000, WMA is refused while a codec without a rule of
  // its own passes.
  if (IsCodec(Codec, koacVorbis)) return Rate >= 15000;
  if (IsCodec(Codec, koacAMR)) return Rate == 8000;
  return Rate >= 8000 && (!IsWMA(Codec) || Rate <= 48000);
}

Integer GetBestSampleRate(const void* Codec) {
  const Integer* rates = GetCodecSupportedSamplerates(Codec);
  if (!rates || *rates == 0) return 44100;
  return Nearest(rates, 0, [](Integer r) { return -r; });
}

Integer GetSimilarSampleRate(const void* Codec, Integer Rate) {
  const Integer* rates = GetCodecSupportedSamplerates(Codec);
  if (rates) {
    if (*rates == 0) return Rate;
    // Widened to Int64 so that the subtraction cannot overflow for extreme rates. Asked for 46000
    // with 48000 and 44100 listed, the distances are 2000 and 1900, so 44100 is returned.
    return Nearest(rates, 0, [Rate](Integer r) { return std::abs(Int64(r) - Rate); });
  }
  if (IsCodec(Codec, koacVorbis)) return std::max(Rate, 15000);
  if (IsCodec(Codec, koacAMR)) return 8000;
  // WMA takes 8000 to 48000: the answer must pass CheckSampleRate.
  if (IsWMA(Codec)) return std::clamp(Rate, 8000, 48000);
  return std::max(Rate, 8000);
}

// G.723.1 is held to 6300 bit/s, the one value GetSimilarBitrate returns for it; other codecs pass
// with any bitrate.
bool CheckBitrate(const void* Codec, Integer Bitrate) {
  return !IsCodec(Codec, koacG723_1) || Bitrate == 6300;
}
Integer GetSimilarBitrate(const void* Codec, Integer Bitrate) {
  return IsCodec(Codec, koacG723_1) ? 6300 : Bitrate;
}

// ---- presence and numbers ----

bool IsFFmpegCodecAvailable(Integer CodecId) {
  // Looks for an encoder, so a library build that can only decode the codec counts as not having
  // it.
  return IsSupportedFFmpegLibs() && KOFF(avcodec_find_encoder)(static_cast<AVCodecID>(CodecId)) != nullptr;
}

bool IsCodecAvailable(TKoAudioCodec Codec) {
  if (!IsSupportedFFmpegLibs()) return false;
  if (Codec == koacWAV) {
    // WAV counts as available only when the encoders for all three of these sample formats are
    // present.
    for (TKoSampleFormat f : {kosf8, kosf16, kosf32})
      if (!IsFFmpegCodecAvailable(GetFFmpegAudioCodecID(koacWAV, f))) return false;
    return true;
  }
  return IsFFmpegCodecAvailable(GetFFmpegAudioCodecID(Codec, kosf8));
}

bool IsCodecAvailable(TKoVideoCodec Codec) {
  return IsSupportedFFmpegLibs() && IsFFmpegCodecAvailable(GetFFmpegVideoCodecID(Codec));
}

Integer GetFFmpegSampleFormat(TKoBitsPerSample Bits) {
  return Bits == kobps16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_U8;
}

Integer GetFFmpegSampleFormat(TKoSampleFormat Fmt) {
  // The cast below relies on both enumerations having the same order. The assertion pins only
  // FFmpeg's side, so reordering TKoSampleFormat would change the results without an error.
  static_assert(AV_SAMPLE_FMT_U8 == 0 && AV_SAMPLE_FMT_DBL == 4);
  return Fmt <= kosfDouble ? Integer(Fmt) : AV_SAMPLE_FMT_U8;
}

// Converts just the four packed formats listed; for any other, planar ones included, SampleFormat
// keeps its value.
bool ConvertFFmpegSampleFormat(Integer Fmt, TKoSampleFormat& SampleFormat) {
  switch (Fmt) {
    case AV_SAMPLE_FMT_S16:
      SampleFormat = kosf16;
      return true;
    case AV_SAMPLE_FMT_S32:
      SampleFormat = kosf32;
      return true;
    case AV_SAMPLE_FMT_FLT:
      SampleFormat = kosfFloat;
      return true;
    case AV_SAMPLE_FMT_DBL:
      SampleFormat = kosfDouble;
      return true;
    default:
      return false;
  }
}

Integer GetFFmpegSampleSize(Integer Fmt) {
  // Bytes per sample of one channel, indexed by FFmpeg's format number: 0 to 4 packed, 5 to 9 the
  // same types planar. S16P is 6 and gives 2; AV_SAMPLE_FMT_NONE (-1) and numbers from 10 up
  // throw.
  static constexpr Integer kSizes[] = {1, 2, 4, 4, 8, 1, 2, 4, 4, 8};
  if (Fmt < 0 || Fmt > 9) throw EKoMediaError("Unsupported audio format");
  return kSizes[Fmt];
}

uint64_t ChannelsToChannelLayout(Integer Channels) {
  // Entry n - 1 has n bits set, so it describes n channels. Zero or fewer gives mono, and more
  // than 8 gives the 8-channel layout, so the result can hold fewer channels than were asked for.
  static constexpr uint64_t kLayouts[] = {0x4, 0x3, 0xB, 0xF, 0x10F, 0x60F, 0x70F, 0x63F};
  if (Channels <= 0) return 0x4;
  return kLayouts[std::min(Channels, 8) - 1];
}

Integer GetFlagFilter(TKoFFMpegFilter Filter) {
  // Values outside the filter range give no flag at all, since the shift would otherwise be
  // negative or reach bits beyond the filters'.
  if (Filter == koffNone || Filter > koffSpline) return 0;
  // SWS_FAST_BILINEAR 1 up to SWS_SPLINE 0x400, one bit each in order.
  return 1 << (Filter - koffFastBilinear);
}

}  // namespace kelvora
