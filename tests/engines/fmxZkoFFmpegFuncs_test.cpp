// Option dictionaries, encoder checks and value mapping, against FFmpeg 5.1's
// own dictionaries and encoders (and codec records made by the test where a
// rule is about a codec without lists).
#include "engines/fmxZkoFFmpegFuncs.h"

#include <gtest/gtest.h>

#include "engines/fmxZkoFFMpeg5_api.inc"
#include "ffmpeg_support.h"
#include "rtl/Collections.h"

namespace kelvora::test {
namespace {

class FFmpegOptions : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IsSupportedFFmpegLibs());
    DictGet = LoadedFunction<decltype(&av_dict_get)>("libavutil.so.57", "av_dict_get");
    DictCount = LoadedFunction<decltype(&av_dict_count)>("libavutil.so.57", "av_dict_count");
    ASSERT_NE(DictGet, nullptr);
  }
  void TearDown() override { KOFF(av_dict_free)(reinterpret_cast<AVDictionary**>(&Dict)); }

  std::string Value(const char* Key) const {
    const AVDictionaryEntry* e = DictGet(static_cast<AVDictionary*>(Dict), Key, nullptr, AV_DICT_MATCH_CASE);
    return e ? e->value : "<absent>";
  }
  int Count() const { return DictCount(static_cast<AVDictionary*>(Dict)); }

  void* Dict = nullptr;
  decltype(&av_dict_get) DictGet = nullptr;
  decltype(&av_dict_count) DictCount = nullptr;
};

TEST_F(FFmpegOptions, SetTextsOfTheSetters) {
  struct TCase {
    std::function<bool(void*&)> Set;
    const char* Key;
    const char* Expected;
  };
  const TCase cases[] = {
      {[](void*& d) {
         return SetDictRTSPTransport(d, {kopeUDP, kopeTCP});
       },
       "rtsp_transport", "tcp+udp"},
      {[](void*& d) { return SetDictRTSPTransport(d, {}); }, "rtsp_transport", "none"},
      {[](void*& d) {
         return SetDictRTSPTransport(d, {kopeUDPMulticast, kopeHTTP, kopeUDP, kopeTCP});
       },
       "rtsp_transport", "tcp+udp+http+udp_multicast"},
      {[](void*& d) {
         return SetDictRTSPFlags(d, {kofFilterSrc, kofPreferTCP});
       },
       "rtsp_flags", "prefer_tcp+filter_src"},
      {[](void*& d) { return SetDictRTSPFlags(d, {}); }, "rtsp_flags", "none"},
      {[](void*& d) { return SetDictAllowedMediaTypes(d, true, true); }, "allowed_media_types",
       "video+audio"},
      {[](void*& d) { return SetDictAllowedMediaTypes(d, false, true); }, "allowed_media_types", "audio"},
      {[](void*& d) { return SetDictAllowedMediaTypes(d, false, false); }, "allowed_media_types", "none"},
      {[](void*& d) { return SetDictProbeSize(d, 10); }, "probesize", "32"},
      {[](void*& d) { return SetDictProbeSize(d, -1); }, "probesize", "32"},
      {[](void*& d) { return SetDictProbeSize(d, 5000000); }, "probesize", "5000000"},
      {[](void*& d) { return SetDictProbeSize(d, Int64(1) << 40); }, "probesize", "1099511627776"},
      {[](void*& d) { return SetDictHTTPProxy(d, "", 8080); }, "http_proxy", "none"},
      {[](void*& d) { return SetDictHTTPProxy(d, "proxy.lan", 0); }, "http_proxy", "http://proxy.lan"},
      {[](void*& d) { return SetDictHTTPProxy(d, "proxy.lan", 3128); }, "http_proxy",
       "http://proxy.lan:3128"},
      // Proxy credentials percent-encoded, as FFmpeg decodes them.
      {[](void*& d) { return SetDictHTTPProxy(d, "proxy.lan", 3128, "p u", "p@ss:w/rd%"); }, "http_proxy",
       "http://p%20u:p%40ss%3Aw%2Frd%25@proxy.lan:3128"},
      {[](void*& d) { return SetDictHTTPProxy(d, "::1", 3128, "pu", ""); }, "http_proxy",
       "http://pu:@[::1]:3128"},
      {[](void*& d) { return SetDictMaxDelay(d, 500000); }, "max_delay", "500000"},
      {[](void*& d) { return SetDictSTimeout(d, -1); }, "stimeout", "-1"},
      {[](void*& d) { return SetDictBufferSize(d, 65536); }, "buffer_size", "65536"},
      {[](void*& d) { return SetDictTimeout(d, 3); }, "timeout", "3"},
      {[](void*& d) { return SetDictThreads(d, 4); }, "threads", "4"},
      {[](void*& d) { return SetDictRecvBufferSize(d, 1024); }, "recv_buffer_size", "1024"},
      {[](void*& d) { return SetDictTcpNodelay(d, true); }, "tcp_nodelay", "1"},
      {[](void*& d) { return SetDictBitrate(d, 64000); }, "bitrate", "64000"},
      {[](void*& d) { return SetDictBurstBits(d, 8); }, "burst_bits", "8"},
      {[](void*& d) { return SetDictPktSize(d, 1316); }, "pkt_size", "1316"},
      {[](void*& d) { return SetDictOverrunNonfatal(d, false); }, "overrun_nonfatal", "0"},
      {[](void*& d) { return SetDictProperty(d, "user_agent", "Kelvora é"); }, "user_agent", "Kelvora é"},
  };
  for (const TCase& c : cases) {
    EXPECT_TRUE(c.Set(Dict)) << c.Key;
    EXPECT_EQ(Value(c.Key), c.Expected) << c.Key;
  }
}

TEST_F(FFmpegOptions, ProxyNeedsFFmpeg3) {
  const TKoVER_FFMPEG saved = koFFMPEG;
  koFFMPEG = koffmpeg_Ver2;
  EXPECT_FALSE(SetDictHTTPProxy(Dict, "proxy.lan", 1));
  koFFMPEG = saved;
  EXPECT_EQ(Value("http_proxy"), "<absent>");
}

TEST_F(FFmpegOptions, NameValueLinesSplitAtTheFirstEquals) {
  TStringList lines;
  lines.Add("rtsp_transport=tcp");
  lines.Add("headers=a=b");
  lines.Add("");
  lines.Add("no separator");
  lines.Add("=value without name");
  lines.Add("empty=");
  EXPECT_FALSE(SetDictProperties(Dict, &lines));  // two lines refused, the rest taken
  EXPECT_EQ(Value("rtsp_transport"), "tcp");
  EXPECT_EQ(Value("headers"), "a=b");
  EXPECT_EQ(Value("empty"), "");
  EXPECT_EQ(Count(), 3);

  lines.Clear();
  lines.Add("timeout=5");
  EXPECT_TRUE(SetDictProperties(Dict, &lines));
  EXPECT_TRUE(SetDictOptionText(Dict, "a=1\r\nb=2\n\nc=3"));
  EXPECT_EQ(Value("b"), "2");
  EXPECT_EQ(Value("c"), "3");
}

TEST(FFmpegOptionLine, SplitTable) {
  struct TCase {
    std::string Line;
    bool Ok;
    const char* Name;
    const char* Value;
  };
  const TCase cases[] = {{"a=b", true, "a", "b"},
                         {"a==b", true, "a", "=b"},
                         {"a=", true, "a", ""},
                         {"=b", false, "", ""},
                         {"ab", false, "", ""},
                         {"", false, "", ""},
                         {std::string("a\0=b", 4), false, "", ""},
                         {std::string("a=\0b", 4), false, "", ""}};
  for (const TCase& c : cases) {
    std::string name = "?", value = "?";
    EXPECT_EQ(KoxSplitOptionLine(c.Line, name, value), c.Ok) << c.Line;
    if (c.Ok) {
      EXPECT_EQ(name, c.Name);
      EXPECT_EQ(value, c.Value);
    }
  }
}

TEST_F(FFmpegOptions, FormatContextOptions) {
  void* ctx = KOFF(avformat_alloc_context)();
  EXPECT_TRUE(SetFormatContextMaxDelay(ctx, 700000));
  EXPECT_EQ(static_cast<AVFormatContext*>(ctx)->max_delay, 700000);
  // Not an option of a context without the RTSP demuxer.
  EXPECT_FALSE(SetFormatContextRTSPTransport(ctx, kopTCP));
  EXPECT_FALSE(SetFormatContextRTSPTransport(ctx, TKoProtocol(9)));
  EXPECT_FALSE(SetFormatContextMaxDelay(nullptr, 1));
  KOFF(avformat_free_context)(static_cast<AVFormatContext*>(ctx));
}

// ---- encoder checks ----

const void* Encoder(const char* Name) { return KOFF(avcodec_find_encoder_by_name)(Name); }

TEST_F(FFmpegOptions, ChecksAgainstRealEncoders) {
  const void* wmav2 = Encoder("wmav2");
  ASSERT_NE(wmav2, nullptr);
  ASSERT_EQ(GetCodecSupportedSamplerates(wmav2), nullptr);
  EXPECT_FALSE(CheckSampleRate(wmav2, 96000));
  EXPECT_TRUE(CheckSampleRate(wmav2, 44100));
  EXPECT_EQ(GetSimilarSampleRate(wmav2, 96000), 48000);

  const void* mp2 = Encoder("mp2");
  ASSERT_NE(mp2, nullptr);
  EXPECT_EQ(GetSimilarChannelLayout(mp2, 0x60F), 0x3u);
  EXPECT_EQ(GetSimilarChannelLayout(mp2, 0x4), 0x4u);
  EXPECT_EQ(GetBestChannelLayout(mp2), 0x3u);
  EXPECT_TRUE(CheckChannelLayout(mp2, 0x3));
  EXPECT_FALSE(CheckChannelLayout(mp2, 0x60F));
  EXPECT_TRUE(CheckSampleFormat(mp2, AV_SAMPLE_FMT_S16));
  EXPECT_FALSE(CheckSampleFormat(mp2, AV_SAMPLE_FMT_FLT));
  EXPECT_TRUE(CheckSampleRate(mp2, 44100));
  EXPECT_FALSE(CheckSampleRate(mp2, 11025));
  EXPECT_EQ(GetBestSampleRate(mp2), 48000);
  EXPECT_EQ(GetSimilarSampleRate(mp2, 47000), 48000);

  const void* aac = Encoder("aac");
  ASSERT_NE(aac, nullptr);
  EXPECT_EQ(GetBestSampleFormat(aac), AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(GetSimilarSampleFormat(aac, AV_SAMPLE_FMT_S16), AV_SAMPLE_FMT_FLTP);

  const void* g723 = Encoder("g723_1");
  ASSERT_NE(g723, nullptr);
  EXPECT_TRUE(CheckBitrate(g723, 6300));
  EXPECT_FALSE(CheckBitrate(g723, 5300));
  EXPECT_EQ(GetSimilarBitrate(g723, 5300), 6300);
  EXPECT_EQ(GetSimilarBitrate(mp2, 5300), 5300);

  EXPECT_TRUE(IsCodecAvailable(koacWAV));
  EXPECT_TRUE(IsCodecAvailable(koacMP2));
  EXPECT_TRUE(IsCodecAvailable(kovcMJPEG));
  // Debian's build has no AMR encoder.
  EXPECT_FALSE(IsCodecAvailable(koacAMR));
  EXPECT_FALSE(IsCodecAvailable(kovcDefault));
}

// Codec records without lists, by id: the rules for codecs that declare none.
TEST(FFmpegEncoderRules, CodecsWithoutLists) {
  ASSERT_TRUE(IsSupportedFFmpegLibs());  // the ids are those of the loaded generation
  auto codec = [](AVCodecID Id) {
    AVCodec c{};
    c.id = Id;
    return c;
  };
  const AVCodec amr = codec(AV_CODEC_ID_AMR_NB), vorbis = codec(AV_CODEC_ID_VORBIS),
                wma1 = codec(AV_CODEC_ID_WMAV1), other = codec(AV_CODEC_ID_FLAC);
  struct TRate {
    const AVCodec* Codec;
    Integer Rate;
    bool Ok;
    Integer Similar;
  };
  const TRate rates[] = {{&amr, 16000, false, 8000},     {&amr, 8000, true, 8000},
                         {&vorbis, 11025, false, 15000}, {&vorbis, 22050, true, 22050},
                         {&wma1, 96000, false, 48000},   {&wma1, 4000, false, 8000},
                         {&other, 96000, true, 96000},   {&other, 4000, false, 8000}};
  for (const TRate& r : rates) {
    EXPECT_EQ(CheckSampleRate(r.Codec, r.Rate), r.Ok) << r.Codec->id << " " << r.Rate;
    EXPECT_EQ(GetSimilarSampleRate(r.Codec, r.Rate), r.Similar) << r.Codec->id << " " << r.Rate;
    EXPECT_TRUE(CheckSampleRate(r.Codec, GetSimilarSampleRate(r.Codec, r.Rate)));
  }
  EXPECT_EQ(GetBestSampleRate(&other), 44100);
  EXPECT_TRUE(CheckChannelLayout(&amr, 0x4));
  EXPECT_FALSE(CheckChannelLayout(&amr, 0x3));
  EXPECT_TRUE(CheckChannelLayout(&other, 0x60F));
  EXPECT_EQ(GetSimilarChannelLayout(&amr, 0x3), 0x4u);
  EXPECT_EQ(GetSimilarChannelLayout(&other, 0x60F), 0x60Fu);
  EXPECT_EQ(GetBestChannelLayout(&other), 0x3u);
  EXPECT_TRUE(CheckSampleFormat(&other, AV_SAMPLE_FMT_DBLP));
  EXPECT_EQ(GetBestSampleFormat(&other), 0);
  EXPECT_EQ(GetSimilarSampleFormat(&other, AV_SAMPLE_FMT_S32), 0);
}

// ---- numbers ----

TEST(FFmpegValues, SampleFormatsSizesLayoutsFilters) {
  const Integer sizes[] = {1, 2, 4, 4, 8, 1, 2, 4, 4, 8};
  for (Integer f = 0; f <= 9; ++f) EXPECT_EQ(GetFFmpegSampleSize(f), sizes[f]) << f;
  for (Integer bad : {-1, 10}) {
    try {
      (void)GetFFmpegSampleSize(bad);
      ADD_FAILURE() << bad;
    } catch (const EKoMediaError& e) {
      EXPECT_STREQ(e.what(), "Unsupported audio format");
    }
  }
  const std::pair<Integer, uint64_t> layouts[] = {{-3, 0x4},  {0, 0x4},   {1, 0x4},   {2, 0x3},
                                                  {3, 0xB},   {4, 0xF},   {5, 0x10F}, {6, 0x60F},
                                                  {7, 0x70F}, {8, 0x63F}, {32, 0x63F}};
  for (const auto& [channels, layout] : layouts)
    EXPECT_EQ(ChannelsToChannelLayout(channels), layout) << channels;
  EXPECT_EQ(GetFlagFilter(koffNone), 0);
  EXPECT_EQ(GetFlagFilter(koffFastBilinear), SWS_FAST_BILINEAR);
  EXPECT_EQ(GetFlagFilter(koffBicubic), SWS_BICUBIC);
  EXPECT_EQ(GetFlagFilter(koffPoint), SWS_POINT);
  EXPECT_EQ(GetFlagFilter(koffLaczos), SWS_LANCZOS);
  EXPECT_EQ(GetFlagFilter(koffSpline), SWS_SPLINE);
  EXPECT_EQ(GetFFmpegSampleFormat(kobps16), AV_SAMPLE_FMT_S16);
  EXPECT_EQ(GetFFmpegSampleFormat(kobps8), AV_SAMPLE_FMT_U8);
  EXPECT_EQ(GetFFmpegSampleFormat(kosfDouble), AV_SAMPLE_FMT_DBL);
  EXPECT_EQ(GetFFmpegSampleFormat(kosf32), AV_SAMPLE_FMT_S32);
  TKoSampleFormat f = kosfDouble;
  EXPECT_FALSE(ConvertFFmpegSampleFormat(AV_SAMPLE_FMT_U8, f));
  EXPECT_EQ(f, kosfDouble);
  EXPECT_FALSE(ConvertFFmpegSampleFormat(AV_SAMPLE_FMT_S16P, f));
  EXPECT_TRUE(ConvertFFmpegSampleFormat(AV_SAMPLE_FMT_FLT, f));
  EXPECT_EQ(f, kosfFloat);
}

}  // namespace
}  // namespace kelvora::test
