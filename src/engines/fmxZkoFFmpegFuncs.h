// Between the suite's settings and FFmpeg: input options as entries of an
// FFmpeg option dictionary (or set on an open format context), the checks
// and adjustments of an encoder's sample format, rate, channel layout and bit
// rate, encoder presence, and the suite's sample formats and scaling filters
// as FFmpeg's numbers. Stateless; any thread, after IsSupportedFFmpegLibs.
#pragma once

#include <cstdint>
#include <string>

#include "engines/fmxZkoFFmpegSW.h"
#include "foundation/fmxZkoType.h"

namespace kelvora {

class TStrings;

// ---- option dictionaries ----
// Dict is the caller's AVDictionary* (nil at first; FFmpeg's av_dict_free
// frees it). Each setter adds or replaces one key (av_dict_set, flags 0) and
// is true when FFmpeg took it; all are false without FFmpeg.

// "http://" + Host (+ ":" + Port when Port > 0); "none" for no host. A User
// goes before the host as "user:password@", each percent-encoded (FFmpeg
// decodes them before it answers the proxy's challenge). False and nothing
// set for FFmpeg before 3.x.
bool SetDictHTTPProxy(void*& Dict, const std::string& Host, Integer Port, const std::string& User = "",
                      const std::string& Password = "");
// "tcp+udp+http+udp_multicast" in that order, the members present; "none".
bool SetDictRTSPTransport(void*& Dict, TKoProtocolsEx Transports);
// "prefer_tcp+listen+filter_src", the members present; "none".
bool SetDictRTSPFlags(void*& Dict, TKoRTSPFlags Flags);
// "video+audio", "video", "audio" or "none".
bool SetDictAllowedMediaTypes(void*& Dict, bool Video, bool Audio);
bool SetDictMaxDelay(void*& Dict, Integer Value);
bool SetDictSTimeout(void*& Dict, Integer Value);
bool SetDictBufferSize(void*& Dict, Integer Value);
bool SetDictTimeout(void*& Dict, Integer Value);
bool SetDictThreads(void*& Dict, Integer Value);
bool SetDictRecvBufferSize(void*& Dict, Integer Value);
bool SetDictTcpNodelay(void*& Dict, bool Flag);
bool SetDictBitrate(void*& Dict, Integer Value);
bool SetDictBurstBits(void*& Dict, Integer Value);
bool SetDictPktSize(void*& Dict, Integer Value);
bool SetDictOverrunNonfatal(void*& Dict, bool Flag);
// At least 32 (FFmpeg's smallest probe).
bool SetDictProbeSize(void*& Dict, Int64 Size);
bool SetDictProperty(void*& Dict, const std::string& Name, const std::string& Value);

// The one reading of option text: a "Name=Value" line splits at its first
// "=". False for a line FFmpeg cannot take as an option: no "=", an empty
// name, or a zero byte (C strings end there).
bool KoxSplitOptionLine(const std::string& Line, std::string& Name, std::string& Value);
// Every line of List through KoxSplitOptionLine and SetDictProperty; empty
// lines are skipped. True only if every other line was taken; all are tried.
bool SetDictProperties(void*& Dict, const TStrings* List);
// The same for text of lines (CR, LF or CRLF between them).
bool SetDictOptionText(void*& Dict, const std::string& Text);

// ---- options on an open format context (av_opt_set, search flags 0) ----
bool SetFormatContextRTSPTransport(void* Ctx, TKoProtocol Transport);
// "video+audio", "video", "audio", or "data" when neither.
bool SetFormatContextRTSPAllowedMediaTypes(void* Ctx, bool Video, bool Audio);
bool SetFormatContextMaxDelay(void* Ctx, Integer Value);
bool SetFormatContextSTimeout(void* Ctx, Integer Value);
bool SetFormatContextRecvBufferSize(void* Ctx, Integer Value);
bool SetFormatContextBufferSize(void* Ctx, Integer Value);
bool SetFormatContextBitrate(void* Ctx, Integer Value);
bool SetFormatContextBurstBits(void* Ctx, Integer Value);
bool SetFormatContextPktSize(void* Ctx, Integer Value);
bool SetFormatContextTimeout(void* Ctx, Integer Value);
bool SetFormatContextTcpNodelay(void* Ctx, bool Flag);
bool SetFormatContextOverrunNonfatal(void* Ctx, bool Flag);
// Decimal text, the context's children searched too.
bool SetFormatContextThreads(void* Ctx, Integer Value);

// ---- encoder checks (Codec: an AVCodec from avcodec_find_encoder) ----
bool CheckSampleFormat(const void* Codec, Integer Fmt);
Integer GetBestSampleFormat(const void* Codec);
Integer GetSimilarSampleFormat(const void* Codec, Integer Fmt);
bool CheckChannelLayout(const void* Codec, uint64_t Layout);
uint64_t GetBestChannelLayout(const void* Codec);
uint64_t GetSimilarChannelLayout(const void* Codec, uint64_t Layout);
bool CheckSampleRate(const void* Codec, Integer Rate);
Integer GetBestSampleRate(const void* Codec);
Integer GetSimilarSampleRate(const void* Codec, Integer Rate);
bool CheckBitrate(const void* Codec, Integer Bitrate);
Integer GetSimilarBitrate(const void* Codec, Integer Bitrate);

// ---- presence and numbers ----
bool IsFFmpegCodecAvailable(Integer CodecId);
// WAV needs all three PCM encoders (unsigned 8, signed 16, signed 32 bits).
bool IsCodecAvailable(TKoAudioCodec Codec);
bool IsCodecAvailable(TKoVideoCodec Codec);
Integer GetFFmpegSampleFormat(TKoBitsPerSample Bits);
Integer GetFFmpegSampleFormat(TKoSampleFormat Fmt);
// S16, S32, FLT, DBL only; anything else leaves SampleFormat and is false.
bool ConvertFFmpegSampleFormat(Integer Fmt, TKoSampleFormat& SampleFormat);
// Bytes per sample; EKoMediaError "Unsupported audio format" outside 0..9.
Integer GetFFmpegSampleSize(Integer Fmt);
uint64_t ChannelsToChannelLayout(Integer Channels);
Integer GetFlagFilter(TKoFFMpegFilter Filter);

}  // namespace kelvora
