/*
 * Pins the lookup functions for localized messages, codec names, sample formats, rates and
 * resolutions to literal expected values. The tests index their expectation arrays with the
 * enumerators themselves or list cases by hand. Casts to values outside an enumeration fix the
 * fallback that callers get for an unknown input.
 */
#include "foundation/fmxZkoLocalize.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/fmxZkoFormatInfo.h"
#include "foundation/fmxZkoLocalize_expected.h"
#include "foundation/fmxZkoType.h"

namespace kelvora {
namespace {

TEST(Localize, EveryTextIsByteExact) {
  for (unsigned l = 0; l < kKoxLanguageCount; ++l) {
    for (unsigned m = 0; m < kKoxMessageCount; ++m) {
      const std::string text = KoxGetMessage(static_cast<TKoxLanguage>(l), static_cast<TKoxMessageId>(m));
      // The comparison is made in UTF-16 because the expected table holds UTF-16 text; the failure
      // message prints the UTF-8 original with both indexes.
      EXPECT_EQ(KoxUtf8ToUtf16(text), test::kExpectedMessages[l][m])
          << "language " << l << ", message " << m << ": " << text;
      // Valid UTF-8 throughout: decoding changes nothing.
      EXPECT_EQ(KoUtf8ToString(text), text);
    }
  }
}

TEST(Localize, Samples) {
  EXPECT_EQ(KoxGetMessage(komlGerman, kommNoVideo), "Kein Video");
  EXPECT_EQ(KoxGetMessage(komlEnglish, kommTotal), "total");
  EXPECT_EQ(KoxGetMessage(komlRussian, kommAbort), "\xD0\x9E\xD1\x82\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xB0");
  EXPECT_EQ(KoxGetMessage(komlRussian, kommAbort), KoxGetMessage(komlRussian, komm_dlg_Cancel));
  // The two Chinese texts differ in their second character and in the trailing colon, so neither
  // can stand in for the other.
  EXPECT_EQ(KoxGetMessage(komlChineseTraditional, komm_ld_Password), "\xE5\xAF\x86\xE7\xA2\xBC(&P):");
  EXPECT_EQ(KoxGetMessage(komlChineseSimplified, komm_ld_Password), "\xE5\xAF\x86\xE7\xA0\x81(&P)");
  EXPECT_EQ(KoxGetMessage(komlFrench, komm_wcd_Caption), "Propri\xC3\xA9t\xC3\xA9s de %s");
  // An unknown language still yields a text, whereas an unknown message id yields an empty string.
  EXPECT_EQ(KoxGetMessage(static_cast<TKoxLanguage>(200), kommDesktop), "Desktop");
  EXPECT_EQ(KoxGetMessage(komlGerman, static_cast<TKoxMessageId>(40)), "");
}

TEST(FormatInfo, CodecNamesAndExtensions) {
  EXPECT_EQ(GetVideoCodecName(kovcDefault), "?");
  EXPECT_EQ(GetVideoCodecName(kovcMPEG1), "MPEG-1");
  EXPECT_EQ(GetVideoCodecName(kovcHEVC), "H.265 (High Efficiency Video Coding)");
  EXPECT_EQ(GetVideoCodecFileExts(kovcMPEG4), "mp4 3gp");
  EXPECT_EQ(GetVideoCodecFileExts(kovcH264), "mp4 avi mov");
  EXPECT_EQ(GetVideoCodecName(static_cast<TKoVideoCodec>(13)), "?");
  EXPECT_EQ(GetVideoCodecFileExts(static_cast<TKoVideoCodec>(255)), "?");

  EXPECT_EQ(GetAudioCodecName(koacDefault), "?");
  EXPECT_EQ(GetAudioCodecName(koacWAV), "WAV (Waveform Audio)");
  EXPECT_EQ(GetAudioCodecName(koacAMR), "AMR (Adaptive Multi-Rate audio codec)");
  EXPECT_EQ(GetAudioCodecFileExt(koacG723_1), "wav");
  EXPECT_EQ(GetAudioCodecFileExt(koacALAC), "m4a");
  EXPECT_EQ(GetAudioCodecFileExt(koacAAC), "m4a");
  EXPECT_EQ(GetAudioCodecFileExt(koacVorbis), "ogg");
  EXPECT_EQ(GetAudioCodecName(static_cast<TKoAudioCodec>(17)), "?");
}

TEST(FormatInfo, SampleFormatsAndRates) {
  const char* names[] = {"8 bits", "16 bits", "32 bits", "float", "double float"};
  const Integer bits[] = {8, 16, 32, 32, 64};
  // The loop uses the enumerators as array indexes, so it relies on them running without gaps from
  // 0 in the order of names and bits.
  for (int f = kosf8; f <= kosfDouble; ++f) {
    EXPECT_EQ(GetSampleFormatName(static_cast<TKoSampleFormat>(f)), names[f]);
    EXPECT_EQ(GetBitsPerSample(static_cast<TKoSampleFormat>(f)), bits[f]);
  }
  EXPECT_EQ(GetSampleFormatName(static_cast<TKoSampleFormat>(5)), "?");
  EXPECT_EQ(GetBitsPerSample(static_cast<TKoSampleFormat>(9)), 8);
  EXPECT_EQ(GetBitsPerSample(kobps8), 8);
  EXPECT_EQ(GetBitsPerSample(kobps16), 16);
  // The two overloads fall back differently: an unknown sample format counts as 8 bits, an unknown
  // TKoBitsPerSample as 16.
  EXPECT_EQ(GetBitsPerSample(static_cast<TKoBitsPerSample>(7)), 16);

  const Integer rates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000};
  for (int r = kosps8000; r <= kosps192000; ++r) {
    EXPECT_EQ(GetSamplesPerSec(static_cast<TKoSamplesPerSec>(r)), rates[r]);
    EXPECT_EQ(ConvertSamplesPerSec(rates[r]), r);
  }
  EXPECT_EQ(GetSamplesPerSec(static_cast<TKoSamplesPerSec>(7)), 44100);
  EXPECT_EQ(ConvertSamplesPerSec(7999), kosps8000);
  EXPECT_EQ(ConvertSamplesPerSec(-1), kosps8000);
  // A rate between two table entries is not matched to a neighbour: 16000 lies between 11025 and
  // 22050 but gives kosps192000.
  EXPECT_EQ(ConvertSamplesPerSec(16000), kosps192000);
  EXPECT_EQ(ConvertSamplesPerSec(250000), kosps192000);
  EXPECT_EQ(ConvertBitsPerSample(8), kobps8);
  EXPECT_EQ(ConvertBitsPerSample(12), kobps16);
  EXPECT_EQ(ConvertBitsPerSample(0), kobps8);
}

TEST(FormatInfo, Resolutions) {
  struct Case {
    TKoVideoResolution R;
    Integer W, H;
  };
  const Case cases[] = {{koDefault, 0, 0},         {ko160_120, 160, 120},
                        {ko320_240, 320, 240},     {ko640_480, 640, 480},
                        {ko1024_768, 1024, 768},   {ko1280_720, 1280, 720},
                        {ko1900_1280, 1900, 1280}, {static_cast<TKoVideoResolution>(7), 0, 0}};
  for (const auto& c : cases) {
    // Starting from -1 shows that both outputs are written even for koDefault and the unknown
    // value 7, where 0 x 0 is expected.
    Integer w = -1, h = -1;
    GetSizeFromResolution(c.R, w, h);
    EXPECT_EQ(w, c.W);
    EXPECT_EQ(h, c.H);
  }
}

}  // namespace
}  // namespace kelvora
