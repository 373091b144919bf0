/*
 * Answers questions about codecs, sample formats, sample rates and picture sizes from constant
 * tables and short switches. The table look-ups use the enumeration value itself as the index, so
 * the row order must match the order of the enumerators. Each look-up compares the value with the
 * table size before it indexes, and falls back to a fixed answer when the value is too large.
 * ConvertSamplesPerSec goes the other way and searches the rate table for a number, returning the
 * index it finds as the enumeration value. Nothing here changes after start-up, so the calls need
 * no order.
 */
#include "foundation/fmxZkoFormatInfo.h"

#include <iterator>

namespace kelvora {

namespace {

// One table row: the display name and the extensions, several of them separated by single spaces.
// Both pointers must be non-null, because the look-ups build a std::string straight from them.
struct TKoCodecText {
  const char* Name;
  const char* Exts;
};

// Indexed by TKoVideoCodec.
constexpr TKoCodecText kVideoCodecs[] = {
    {"?", "?"},
    {"MPEG-1", "mpeg"},
    {"MPEG-2", "mpeg"},
    {"MPEG-4", "mp4 3gp"},
    {"H.263+", "avi"},
    {"H.264", "mp4 avi mov"},
    {"MJPEG", "mjpeg"},
    {"Windows Media Video 7", "avi"},
    {"Windows Media Video 8", "avi"},
    {"FLV (Sorenson Spark)", "flv"},
    {"RV10 (RealVideo 1)", "rm"},
    {"RV20 (RealVideo 2)", "rm"},
    {"H.265 (High Efficiency Video Coding)", "mp4 mkv"},
};
// Stops the build when rows and enumerators get out of step: the 13 rows here require kovcHEVC to
// be 12. Only the count is checked, so two swapped rows would still compile and give wrong names.
// An enumerator added after kovcHEVC does not trip this either; it answers "?" until it gets a row
// and the assertion names the new last value.
static_assert(std::size(kVideoCodecs) == kovcHEVC + 1);

// Indexed by TKoAudioCodec.
constexpr TKoCodecText kAudioCodecs[] = {
    {"?", "?"},
    {"WAV (Waveform Audio)", "wav"},
    {"MP2 (MPEG-1 Audio Layer II)", "mp2"},
    {"MP3 (MPEG-1 Audio Layer III)", "mp3"},
    {"AC3 (Dolby Audio Codec 3)", "ac3"},
    {"Vorbis", "ogg"},
    {"FLAC (Free Lossless Audio Codec)", "flac"},
    {"Opus", "opus"},
    {"WMA (Windows Media Audio) v.1", "wma"},
    {"WMA (Windows Media Audio) v.2", "wma"},
    {"AAC (Advanced Audio Coding)", "m4a"},
    {"RealAudio 1", "ra"},
    {"G.723.1", "wav"},
    {"Speex", "spx"},
    {"WavPack", "wv"},
    {"ALAC (Apple Lossless Audio Codec)", "m4a"},
    {"AMR (Adaptive Multi-Rate audio codec)", "amr"},
};
// The 17 rows require koacAMR to be 16. As with the video table, this proves the number of rows
// and not their order.
static_assert(std::size(kAudioCodecs) == koacAMR + 1);

// Indexed by TKoSampleFormat.
constexpr const char* kSampleFormatNames[] = {"8 bits", "16 bits", "32 bits", "float", "double float"};
// Five names, so kosfDouble must be 4. This table has no "?" row: index 0 is already a real
// format, "8 bits".
static_assert(std::size(kSampleFormatNames) == kosfDouble + 1);

// Indexed by TKoSamplesPerSec.
constexpr Integer kSampleRates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000};
// Seven rates, so kosps192000 must be 6. Both directions of the rate conversion rely on this
// table, so a rate inserted here needs its enumerator at the same position.
static_assert(std::size(kSampleRates) == kosps192000 + 1);

}  // namespace

// The comparison is made in the unsigned type of std::size, so a value past the last row fails it
// and never reaches the table. Row 0 also holds "?", so a caller cannot tell value 0 from one
// outside the table.
std::string GetVideoCodecName(TKoVideoCodec Codec) {
  return Codec < std::size(kVideoCodecs) ? kVideoCodecs[Codec].Name : "?";
}

// A codec may have several extensions, so the caller has to split the text at the spaces: the
// H.264 row gives "mp4 avi mov".
std::string GetVideoCodecFileExts(TKoVideoCodec Codec) {
  return Codec < std::size(kVideoCodecs) ? kVideoCodecs[Codec].Exts : "?";
}

// Works like GetVideoCodecName, on the audio table.
std::string GetAudioCodecName(TKoAudioCodec Codec) {
  return Codec < std::size(kAudioCodecs) ? kAudioCodecs[Codec].Name : "?";
}

// Each audio row holds a single extension, so no splitting is needed. Extensions are not unique:
// "wav" stands for both WAV and G.723.1, and "m4a" for both AAC and ALAC, so the codec cannot be
// found back from the extension.
std::string GetAudioCodecFileExt(TKoAudioCodec Codec) {
  return Codec < std::size(kAudioCodecs) ? kAudioCodecs[Codec].Exts : "?";
}

// Here "?" comes only from the bounds check, since every row is a real format name.
std::string GetSampleFormatName(TKoSampleFormat Format) {
  return Format < std::size(kSampleFormatNames) ? kSampleFormatNames[Format] : "?";
}

// Overloaded on the enumeration type: this one takes the two-way 8 or 16 bit choice, the next one
// the wider sample format.
Integer GetBitsPerSample(TKoBitsPerSample Bits) { return Bits == kobps8 ? 8 : 16; }

Integer GetBitsPerSample(TKoSampleFormat Format) {
  switch (Format) {
    case kosf16:
      return 16;
    // Integer and floating-point samples of 32 bits share one answer, so the result gives the
    // storage size but not how to read the bits.
    case kosf32:
    case kosfFloat:
      return 32;
    case kosfDouble:
      return 64;
    // Takes in the 8-bit format as well as values outside the enumeration, so a result of 8 does
    // not prove that the format was valid.
    default:
      return 8;
  }
}

// The fallback of 44100 is also a real entry, at index 3, so the result alone does not show that
// Rate was out of range.
Integer GetSamplesPerSec(TKoSamplesPerSec Rate) {
  return Rate < std::size(kSampleRates) ? kSampleRates[Rate] : 44100;
}

// The position of the match is the enumeration value: 44100 is found at i = 3, and
// GetSamplesPerSec turns 3 back into 44100. Rates in the table therefore survive a round trip,
// while others come back as one of the two ends.
TKoSamplesPerSec ConvertSamplesPerSec(Integer Rate) {
  for (unsigned i = 0; i < std::size(kSampleRates); ++i)
    if (kSampleRates[i] == Rate) return static_cast<TKoSamplesPerSec>(i);
  // Reached only when no entry matched, so Rate is not 8000 here. There is no rounding to the
  // nearest entry: 7999 gives kosps8000, but 8001 already gives kosps192000.
  return Rate < 8000 ? kosps8000 : kosps192000;
}

// Depths above 8 are folded into kobps16, so 24 bits becomes kobps16 and GetBitsPerSample then
// reports 16. Zero gives kobps8.
TKoBitsPerSample ConvertBitsPerSample(Integer Bits) { return Bits > 8 ? kobps16 : kobps8; }

// Every path writes both Width and Height, so callers need not set them beforehand, and old values
// do not survive the call.
void GetSizeFromResolution(TKoVideoResolution Resolution, Integer& Width, Integer& Height) {
  switch (Resolution) {
    case ko160_120:
      Width = 160;
      Height = 120;
      return;
    case ko320_240:
      Width = 320;
      Height = 240;
      return;
    case ko640_480:
      Width = 640;
      Height = 480;
      return;
    case ko1024_768:
      Width = 1024;
      Height = 768;
      return;
    case ko1280_720:
      Width = 1280;
      Height = 720;
      return;
    case ko1900_1280:
      Width = 1900;
      Height = 1280;
      return;
    // Both are set to 0 to show that no fixed size is named; callers have to check for this before
    // they divide by a side or allocate a picture from it.
    default:
      Width = 0;
      Height = 0;
      return;
  }
}

}  // namespace kelvora
