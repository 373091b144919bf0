// Display names, file extensions and numbers of the codec, sample-format,
// sample-rate and resolution enumerations, for the lists and engines that
// show or use them. Pure functions; any thread.
#pragma once

#include <string>

#include "foundation/fmxZkoType.h"

namespace kelvora {

// Every routine answers a value outside its enumeration with its "other"
// result ("?" for names and extensions).
std::string GetVideoCodecName(TKoVideoCodec Codec);
// Extensions without dots, separated by single spaces ("mp4 3gp").
std::string GetVideoCodecFileExts(TKoVideoCodec Codec);
std::string GetAudioCodecName(TKoAudioCodec Codec);
std::string GetAudioCodecFileExt(TKoAudioCodec Codec);
std::string GetSampleFormatName(TKoSampleFormat Format);
// kobps8 is 8, anything else 16.
Integer GetBitsPerSample(TKoBitsPerSample Bits);
// kosf16 16, kosf32 and kosfFloat 32, kosfDouble 64, anything else 8.
Integer GetBitsPerSample(TKoSampleFormat Format);
// The rate a value names; 44100 for anything else.
Integer GetSamplesPerSec(TKoSamplesPerSec Rate);
// The value naming exactly Rate; any other rate gives kosps8000 below 8000
// and kosps192000 otherwise (16000 gives kosps192000).
TKoSamplesPerSec ConvertSamplesPerSec(Integer Rate);
// kobps16 for more than 8 bits, else kobps8.
TKoBitsPerSample ConvertBitsPerSample(Integer Bits);
// Width and height a resolution names (ko1900_1280 is 1900 x 1280); 0 x 0
// for koDefault and anything else.
void GetSizeFromResolution(TKoVideoResolution Resolution, Integer& Width, Integer& Height);

}  // namespace kelvora
