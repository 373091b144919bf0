// String lists for the application's choice boxes: the codecs and file
// formats the loaded FFmpeg can write, an encoder's sample formats and rates,
// and FFmpeg's full lists of encoders and decoders. Every list is cleared
// first and stays empty without FFmpeg. Items carry their number as the
// object (an integer in the pointer, never owned). Any thread, each call with
// its own list.
#pragma once

#include <string>

#include "engines/fmxZkoFFmpegFuncs.h"

namespace kelvora {

class TStrings;

// FirstItem (object 0) when not empty, then each video codec with an
// encoder: its name, " [exts]" when WithExtensions; object = its ordinal.
void GetListOfAvailableFFmpegVideoCodecs(TStrings* List, const std::string& FirstItem, bool WithExtensions);
void GetListOfAvailableFFmpegAudioCodecs(TStrings* List, const std::string& FirstItem);
// Of "MP4", "AVI", "MPEG", "3GP", "FLV", "MKV", "MOV", "RM", "MJPEG", those
// FFmpeg can write ("MKV" is its "matroska" muxer).
void GetListOfAvailableFFmpegFileFormats(TStrings* List);
// The FFmpeg muxer short name of a file-format item ("MKV" gives "matroska";
// the others are their own names).
std::string GetFFmpegMuxerName(const std::string& FileFormat);
void GetListOfAvailableSampleFormats(TKoAudioCodec Codec, TStrings* List);
void GetListOfAvailableSampleRates(TKoAudioCodec Codec, TKoSampleFormat SampleFormat, TStrings* List);
// Codec names (avcodec_get_name) and, when LongNames is given, the long names
// of their descriptors. False (lists cleared) without a way to walk codecs.
bool GetListOfVideoDecoders(TStrings* Names, TStrings* LongNames);
bool GetListOfAudioDecoders(TStrings* Names, TStrings* LongNames);
bool GetListOfVideoEncoders(TStrings* Names, TStrings* LongNames);
bool GetListOfAudioEncoders(TStrings* Names, TStrings* LongNames);

}  // namespace kelvora
