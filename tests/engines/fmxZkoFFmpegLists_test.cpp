// The choice lists against FFmpeg 5.1 as Debian builds it, and their being
// only cleared when FFmpeg is absent.
#include "engines/fmxZkoFFmpegLists.h"

#include <gtest/gtest.h>

#include "ffmpeg_support.h"
#include "foundation/fmxZkoFormatInfo.h"
#include "rtl/Collections.h"

namespace kelvora::test {
namespace {

intptr_t Object(const TStrings& List, int Index) { return reinterpret_cast<intptr_t>(List.Objects(Index)); }

std::vector<std::string> Items(const TStrings& List) {
  std::vector<std::string> items;
  for (int i = 0; i < List.Count(); ++i) items.push_back(List.Strings(i));
  return items;
}

bool Has(const TStrings& List, const std::string& S) { return List.IndexOf(S) >= 0; }

class FFmpegLists : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IsSupportedFFmpegLibs());
    List.Add("stale");
  }
  TStringList List;
};

TEST_F(FFmpegLists, FileFormatsIncludeMatroska) {
  GetListOfAvailableFFmpegFileFormats(&List);
  EXPECT_EQ(Items(List),
            (std::vector<std::string>{"MP4", "AVI", "MPEG", "3GP", "FLV", "MKV", "MOV", "RM", "MJPEG"}));
  EXPECT_EQ(GetFFmpegMuxerName("MKV"), "matroska");
  EXPECT_EQ(GetFFmpegMuxerName("MP4"), "MP4");
}

TEST_F(FFmpegLists, VideoCodecsInOrderWithOrdinals) {
  GetListOfAvailableFFmpegVideoCodecs(&List, "(default)", true);
  ASSERT_GE(List.Count(), 4);
  EXPECT_EQ(List.Strings(0), "(default)");
  EXPECT_EQ(Object(List, 0), 0);
  EXPECT_TRUE(Has(List, GetVideoCodecName(kovcMJPEG) + " [" + GetVideoCodecFileExts(kovcMJPEG) + "]"));
  for (int i = 2; i < List.Count(); ++i) EXPECT_GT(Object(List, i), Object(List, i - 1));
  GetListOfAvailableFFmpegVideoCodecs(&List, "", false);
  EXPECT_EQ(List.Strings(0), GetVideoCodecName(kovcMPEG1));
  EXPECT_EQ(Object(List, 0), kovcMPEG1);
}

TEST_F(FFmpegLists, AudioCodecsWithoutAMR) {
  GetListOfAvailableFFmpegAudioCodecs(&List, "");
  EXPECT_EQ(List.Strings(0), GetAudioCodecName(koacWAV));
  EXPECT_TRUE(Has(List, GetAudioCodecName(koacMP2)));
  EXPECT_TRUE(Has(List, GetAudioCodecName(koacFLAC)));
  EXPECT_FALSE(Has(List, GetAudioCodecName(koacAMR)));
}

TEST_F(FFmpegLists, SampleFormatsAndRatesOfAnEncoder) {
  GetListOfAvailableSampleFormats(koacWAV, &List);
  EXPECT_EQ(Items(List), (std::vector<std::string>{GetSampleFormatName(kosf8), GetSampleFormatName(kosf16),
                                                   GetSampleFormatName(kosf32)}));
  EXPECT_EQ(Object(List, 2), kosf32);
  GetListOfAvailableSampleFormats(koacMP2, &List);
  EXPECT_EQ(Items(List), (std::vector<std::string>{GetSampleFormatName(kosf16)}));
  // AAC takes planar float: the packed name is offered.
  GetListOfAvailableSampleFormats(koacAAC, &List);
  EXPECT_EQ(Items(List), (std::vector<std::string>{GetSampleFormatName(kosfFloat)}));
  GetListOfAvailableSampleFormats(koacAMR, &List);
  EXPECT_EQ(List.Count(), 0);

  GetListOfAvailableSampleRates(koacMP2, kosf16, &List);
  EXPECT_TRUE(Has(List, "44100"));
  EXPECT_TRUE(Has(List, "16000"));
  EXPECT_EQ(Object(List, List.IndexOf("44100")), 44100);
  GetListOfAvailableSampleRates(koacWAV, kosf16, &List);  // PCM declares no rates
  EXPECT_EQ(List.Count(), 0);
  GetListOfAvailableSampleRates(koacAMR, kosf16, &List);
  EXPECT_EQ(List.Count(), 0);
}

TEST_F(FFmpegLists, EncodersAndDecoders) {
  TStringList longNames;
  ASSERT_TRUE(GetListOfVideoDecoders(&List, &longNames));
  EXPECT_TRUE(Has(List, "h264"));
  EXPECT_FALSE(Has(List, "mp3"));
  ASSERT_EQ(longNames.Count(), List.Count());
  EXPECT_EQ(longNames.Strings(List.IndexOf("h264")), "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10");
  ASSERT_TRUE(GetListOfAudioDecoders(&List, nullptr));
  EXPECT_TRUE(Has(List, "mp3"));
  ASSERT_TRUE(GetListOfAudioEncoders(&List, &longNames));
  EXPECT_TRUE(Has(List, "aac"));
  EXPECT_FALSE(Has(List, "amr_nb"));
  ASSERT_TRUE(GetListOfVideoEncoders(&List, nullptr));
  EXPECT_TRUE(Has(List, "mjpeg"));
  EXPECT_FALSE(Has(List, "h264") && !Has(List, "mjpeg"));
}

TEST(FFmpegListsAbsent, EveryListIsOnlyCleared) {
  ExpectInChild([] {
    LoadFFMpegLibraries("/nonexistent-kelvora/");
    std::string failure;
    TStringList list, longNames;
    auto stale = [&] {
      list.Clear();
      longNames.Clear();
      list.Add("stale");
      longNames.Add("stale");
    };
    stale();
    GetListOfAvailableFFmpegVideoCodecs(&list, "(default)", true);
    Check(failure, "video codecs", 0, list.Count());
    stale();
    GetListOfAvailableFFmpegAudioCodecs(&list, "(default)");
    Check(failure, "audio codecs", 0, list.Count());
    stale();
    GetListOfAvailableFFmpegFileFormats(&list);
    Check(failure, "file formats", 0, list.Count());
    stale();
    GetListOfAvailableSampleFormats(koacWAV, &list);
    Check(failure, "sample formats", 0, list.Count());
    stale();
    GetListOfAvailableSampleRates(koacAMR, kosf16, &list);
    Check(failure, "sample rates", 0, list.Count());
    stale();
    Check(failure, "decoders answer", false, GetListOfVideoDecoders(&list, &longNames));
    Check(failure, "decoders", 0, list.Count() + longNames.Count());
    Check(failure, "codec available", false, IsCodecAvailable(koacWAV));
    void* dict = nullptr;
    Check(failure, "dictionary", false, SetDictTimeout(dict, 1));
    return failure;
  });
}

}  // namespace
}  // namespace kelvora::test
