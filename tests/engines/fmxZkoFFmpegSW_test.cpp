// The record accessors on real FFmpeg 5.1 records and files, and the codec
// and pixel-format numbers of every generation.
#include "engines/fmxZkoFFmpegSW.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engines/fmxZkoFFMpeg5_api.inc"
#include "ffmpeg_support.h"
#include "foundation/fmxZkoBitmap.h"

namespace kelvora::test {
namespace {

class FFmpegSW : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(IsSupportedFFmpegLibs()); }
};

// ---- numbers by generation ----

TEST(FFmpegCodecIds, VideoTableForEveryGeneration) {
  struct TRow {
    TKoVideoCodec Codec;
    Integer UpTo3, From4;
  };
  const TRow rows[] = {{kovcDefault, 0, 0}, {kovcMPEG1, 1, 1},  {kovcMPEG2, 2, 2}, {kovcMPEG4, 13, 12},
                       {kovcH263P, 20, 19}, {kovcH264, 28, 27}, {kovcMJPEG, 8, 7}, {kovcWMV1, 18, 17},
                       {kovcWMV2, 19, 18},  {kovcFLV1, 22, 21}, {kovcRV1, 6, 5},   {kovcRV2, 7, 6}};
  for (int g = koffmpeg_Ver1; g <= koffmpeg_Ver6; ++g)
    for (const TRow& r : rows)
      EXPECT_EQ(GetFFmpegVideoCodecID(r.Codec, TKoVER_FFMPEG(g)), g <= koffmpeg_Ver3 ? r.UpTo3 : r.From4)
          << "generation " << g << " codec " << int(r.Codec);
  const Integer hevc[] = {0, 0, 174, 173, 173, 173};
  for (int g = koffmpeg_Ver1; g <= koffmpeg_Ver6; ++g)
    EXPECT_EQ(GetFFmpegVideoCodecID(kovcHEVC, TKoVER_FFMPEG(g)), hevc[g]) << g;
}

TEST(FFmpegCodecIds, AudioIdsThatMoveBetweenGenerations) {
  const Integer opus[] = {0x4F505553, 0x4F505553, 0x1503D, 0x1503C, 0x1503C, 0x1503C};
  const Integer g723[] = {0x15035, 0x15035, 0x15035, 0x15034, 0x15034, 0x15034};
  const Integer speex[] = {0x15024, 0x15024, 0x15024, 0x15023, 0x15023, 0x15023};
  for (int g = koffmpeg_Ver1; g <= koffmpeg_Ver6; ++g) {
    const auto gen = TKoVER_FFMPEG(g);
    EXPECT_EQ(GetFFmpegAudioCodecID(koacOpus, kosf16, gen), opus[g]) << g;
    EXPECT_EQ(GetFFmpegAudioCodecID(koacG723_1, kosf16, gen), g723[g]) << g;
    EXPECT_EQ(GetFFmpegAudioCodecID(koacSpeex, kosf16, gen), speex[g]) << g;
    EXPECT_EQ(GetFFmpegAudioCodecID(koacMP3, kosf16, gen), 0x15001) << g;
  }
  // WAV: the sample format picks the PCM id; float and double give S32.
  EXPECT_EQ(GetFFmpegAudioCodecID(koacWAV, kosf8), 0x10005);
  EXPECT_EQ(GetFFmpegAudioCodecID(koacWAV, kosf16), 0x10000);
  EXPECT_EQ(GetFFmpegAudioCodecID(koacWAV, kosfFloat), 0x10008);
  EXPECT_EQ(GetFFmpegAudioCodecID(koacWAV, kosfDouble), 0x10008);
  EXPECT_EQ(GetFFmpegAudioCodecID(koacDefault, kosf16), 0);
}

// The 5.x column is the compiled headers' own numbering.
TEST(FFmpegCodecIds, Ver5MatchesTheHeaders) {
  const std::pair<TKoVideoCodec, AVCodecID> video[] = {
      {kovcMPEG1, AV_CODEC_ID_MPEG1VIDEO}, {kovcMPEG2, AV_CODEC_ID_MPEG2VIDEO},
      {kovcMPEG4, AV_CODEC_ID_MPEG4},      {kovcH263P, AV_CODEC_ID_H263P},
      {kovcH264, AV_CODEC_ID_H264},        {kovcMJPEG, AV_CODEC_ID_MJPEG},
      {kovcWMV1, AV_CODEC_ID_WMV1},        {kovcWMV2, AV_CODEC_ID_WMV2},
      {kovcFLV1, AV_CODEC_ID_FLV1},        {kovcRV1, AV_CODEC_ID_RV10},
      {kovcRV2, AV_CODEC_ID_RV20},         {kovcHEVC, AV_CODEC_ID_HEVC}};
  for (const auto& [codec, id] : video)
    EXPECT_EQ(GetFFmpegVideoCodecID(codec, koffmpeg_Ver5), id) << int(codec);
  const std::pair<TKoAudioCodec, AVCodecID> audio[] = {
      {koacMP2, AV_CODEC_ID_MP2},         {koacMP3, AV_CODEC_ID_MP3},       {koacAC3, AV_CODEC_ID_AC3},
      {koacVorbis, AV_CODEC_ID_VORBIS},   {koacFLAC, AV_CODEC_ID_FLAC},     {koacOpus, AV_CODEC_ID_OPUS},
      {koacWMAv1, AV_CODEC_ID_WMAV1},     {koacWMAv2, AV_CODEC_ID_WMAV2},   {koacAAC, AV_CODEC_ID_AAC},
      {koacRA1, AV_CODEC_ID_RA_144},      {koacG723_1, AV_CODEC_ID_G723_1}, {koacSpeex, AV_CODEC_ID_SPEEX},
      {koacWavPack, AV_CODEC_ID_WAVPACK}, {koacALAC, AV_CODEC_ID_ALAC},     {koacAMR, AV_CODEC_ID_AMR_NB}};
  for (const auto& [codec, id] : audio)
    EXPECT_EQ(GetFFmpegAudioCodecID(codec, kosf16, koffmpeg_Ver5), id) << int(codec);
  EXPECT_EQ(GetFFmpegAudioCodecID(koacWAV, kosfFloat, koffmpeg_Ver5), AV_CODEC_ID_PCM_S32LE);
  EXPECT_EQ(GetAV_PIX_FMT_RGBA(koffmpeg_Ver5), AV_PIX_FMT_RGBA);
  EXPECT_EQ(GetAV_PIX_FMT_BGRA(koffmpeg_Ver5), AV_PIX_FMT_BGRA);
  EXPECT_EQ(GetAV_PIX_FMT_YUVJ420P(koffmpeg_Ver5), AV_PIX_FMT_YUVJ420P);
  EXPECT_EQ(GetAV_PIX_FMT_YUV420P(koffmpeg_Ver5), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(GetAV_PIX_FMT_NONE(koffmpeg_Ver5), AV_PIX_FMT_NONE);
}

TEST(FFmpegCodecIds, PixelFormatsMoveAtVer4) {
  for (int g = koffmpeg_Ver1; g <= koffmpeg_Ver6; ++g) {
    const auto gen = TKoVER_FFMPEG(g);
    EXPECT_EQ(GetAV_PIX_FMT_RGBA(gen), g <= koffmpeg_Ver3 ? 28 : 26) << g;
    EXPECT_EQ(GetAV_PIX_FMT_BGRA(gen), g <= koffmpeg_Ver3 ? 30 : 28) << g;
    EXPECT_EQ(GetAV_CODEC_ID_NONE(gen), 0);
  }
}

// ---- interrupt callback ----

Int64 gNow = 0;
Int64 TestNow() { return gNow; }

TEST(FFmpegInterrupt, TimesOutAfter20000Ms) {
  TKoFFmpegInterrupt engine;
  engine.Now = TestNow;
  engine.LastActivity = 1000;
  const std::pair<Int64, int> cases[] = {{1000, 0}, {21000, 0}, {21001, 1}, {500, 0}};
  for (const auto& [now, answer] : cases) {
    gNow = now;
    engine.CutOff = false;
    EXPECT_EQ(FFmpegInterruptCallback(&engine), answer) << now;
    // Only the want of progress marks the call as cut off.
    EXPECT_EQ(engine.CutOff.load(), answer == 1) << now;
  }
  gNow = 1000;
  engine.CutOff = false;
  engine.Terminated = true;
  EXPECT_EQ(FFmpegInterruptCallback(&engine), 1);
  EXPECT_FALSE(engine.CutOff.load()) << "a stop is not a silent peer";
  EXPECT_EQ(FFmpegInterruptCallback(nullptr), 0);
}

// ---- records ----

struct TFrame {
  AVFrame* F = KOFF(av_frame_alloc)();
  ~TFrame() { KOFF(av_frame_free)(&F); }
};

TEST_F(FFmpegSW, FrameAccessorsTouchTheRealFields) {
  TFrame frame;
  SetFramePts(frame.F, Int64(1) << 40);
  EXPECT_EQ(frame.F->pts, Int64(1) << 40);
  EXPECT_EQ(GetFramePts(frame.F), Int64(1) << 40);
  SetFrameVideoInfo(frame.F, 320, 240, AV_PIX_FMT_BGRA);
  EXPECT_EQ(frame.F->width, 320);
  EXPECT_EQ(frame.F->height, 240);
  EXPECT_EQ(frame.F->format, AV_PIX_FMT_BGRA);
  SetFrameAudioInfo(frame.F, AV_SAMPLE_FMT_S16, 44100, 1152, 0x3);
  EXPECT_EQ(frame.F->format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(GetFrameSampleRate(frame.F), 44100);
  EXPECT_EQ(GetFrameNbSamples(frame.F), 1152);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(frame.F->channel_layout, 0x3u);
#pragma GCC diagnostic pop
  frame.F->repeat_pict = 2;
  frame.F->best_effort_timestamp = 77;
  EXPECT_EQ(GetFrameRepeatPict(frame.F), 2);
  EXPECT_EQ(GetFrameBestEffortTimestamp(frame.F), 77);
  EXPECT_EQ(GetFrameData(frame.F), frame.F->data);
  // nil records answer the documented values.
  EXPECT_EQ(GetFramePts(nullptr), 0);
  EXPECT_EQ(GetFrameNbSamples(nullptr), 0);
  EXPECT_EQ(GetFrameFirstData(nullptr), nullptr);
  SetFrameAudioInfo(nullptr, 0, 0, 0, 0);
}

TEST_F(FFmpegSW, OldestGenerationLacksFrameFields) {
  TFrame frame;
  const TKoVER_FFMPEG saved = koFFMPEG;
  koFFMPEG = koffmpeg_Ver1;
  try {
    (void)GetFrameNbSamples(frame.F);
    ADD_FAILURE() << "no error";
  } catch (const EKoMediaError& e) {
    EXPECT_STREQ(e.what(), "Too old version of FFmpeg");
  }
  EXPECT_THROW(SetFrameVideoSize(frame.F, 2, 2), EKoMediaError);
  koFFMPEG = saved;
}

TEST_F(FFmpegSW, SetFrameImgCopiesOnlyWhenTheFrameHoldsTheBitmap) {
  TKoxBitmap bmp;
  bmp.SetSize(3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) bmp.ScanLine(y)[x] = 0xFF000000u | (y << 8) | x;
  std::vector<uint8_t> buffer(64 * 4, 0xEE);
  TFrame frame;
  frame.F->data[0] = buffer.data();
  frame.F->height = 2;

  frame.F->linesize[0] = 8;  // shorter than 12 bytes a row
  EXPECT_FALSE(SetFrameImg(frame.F, &bmp));
  EXPECT_EQ(buffer[0], 0xEE);

  frame.F->linesize[0] = 16;  // row by row, the padding untouched
  ASSERT_TRUE(SetFrameImg(frame.F, &bmp));
  EXPECT_EQ(std::memcmp(buffer.data(), bmp.ScanLine(0), 12), 0);
  EXPECT_EQ(buffer[12], 0xEE);
  EXPECT_EQ(std::memcmp(buffer.data() + 16, bmp.ScanLine(1), 12), 0);

  frame.F->height = 1;  // fewer rows than the bitmap
  EXPECT_FALSE(SetFrameImg(frame.F, &bmp));
  frame.F->data[0] = nullptr;
}

TEST_F(FFmpegSW, PictureTakesPlanesOneAndTwoExchanged) {
  TFrame frame;
  uint8_t planes[3][4] = {};
  for (int i = 0; i < 3; ++i) {
    frame.F->data[i] = planes[i];
    frame.F->linesize[i] = 10 + i;
  }
  TKoAVPicture picture;
  SetAVPictureData(&picture, frame.F);
  EXPECT_EQ(picture.data[0], planes[0]);
  EXPECT_EQ(picture.data[1], planes[2]);
  EXPECT_EQ(picture.data[2], planes[1]);
  EXPECT_EQ(picture.linesize[1], 12);
  EXPECT_EQ(picture.linesize[2], 11);
  for (int i = 0; i < 3; ++i) frame.F->data[i] = nullptr;
}

TEST_F(FFmpegSW, PacketsHaveTheLibrariesOwnSize) {
  void* packet = AllocPacket();
  ASSERT_NE(packet, nullptr);
  // Every field up to the last one of 5.1's record is writable (ASan checks).
  auto* p = static_cast<AVPacket*>(packet);
  p->time_base = AVRational{1, 90000};
  SetPacketPts(packet, 5, 4);
  SetPacketStreamIndex(packet, 3);
  EXPECT_EQ(GetPacketPts(packet), 5);
  EXPECT_EQ(GetPacketDts(packet), 4);
  EXPECT_EQ(GetPacketStreamIndex(packet), 3);
  TKoAVPicture picture;
  uint8_t plane[4];
  picture.data[0] = plane;
  InitPacket(packet, &picture, 1);
  EXPECT_EQ(p->data, plane);
  EXPECT_EQ(p->size, Integer(sizeof(TKoAVPicture)));
  EXPECT_EQ(p->size, 96);
  EXPECT_TRUE(p->flags & AV_PKT_FLAG_KEY);
  SetPacketData(packet, nullptr, 0);
  FreePacket(packet);
  EXPECT_EQ(packet, nullptr);
  FreePacket(packet);
}

TEST_F(FFmpegSW, GetPtsFallsBackToThePacket) {
  TFrame frame;
  void* packet = AllocPacket();
  struct TCase {
    Int64 FrameDts, PacketPts, PacketDts, Expected;
  };
  const TCase cases[] = {{5, 7, 9, 5},
                         {KoAV_NOPTS_VALUE, 7, 9, 7},
                         {0, 0, 9, 9},
                         {KoAV_NOPTS_VALUE, KoAV_NOPTS_VALUE, 9, 9},
                         {0, 0, KoAV_NOPTS_VALUE, 0}};
  for (const TCase& c : cases) {
    frame.F->pkt_dts = c.FrameDts;
    SetPacketPts(packet, c.PacketPts, c.PacketDts);
    EXPECT_EQ(GetPts(frame.F, packet), c.Expected) << c.FrameDts << " " << c.PacketPts << " " << c.PacketDts;
  }
  EXPECT_EQ(GetPts(nullptr, nullptr), 0);
  FreePacket(packet);
}

TEST_F(FFmpegSW, CodecContextRoundTrips) {
  void* ctx = KOFF(avcodec_alloc_context3)(nullptr);
  ASSERT_NE(ctx, nullptr);
  SetCodecContextVideoSize(ctx, 640, 480);
  SetCodecContextPixelFormat(ctx, AV_PIX_FMT_YUV420P);
  SetCodecContextBitrate(ctx, Int64(5) << 32);
  SetCodecContextTimeBase(ctx, 25);
  SetCodecContextAudioInfo(ctx, 48000, 2, 0x3);
  SetCodecContextSampleFormat(ctx, AV_SAMPLE_FMT_FLTP);
  SetCodecContextVideoSpecInfo(ctx, 12, 2);
  SetCodecContextFlags(ctx, AV_CODEC_FLAG_GLOBAL_HEADER);
  const auto* c = static_cast<const AVCodecContext*>(ctx);
  EXPECT_EQ(c->bit_rate, Int64(5) << 32);
  EXPECT_EQ(c->gop_size, 12);
  EXPECT_EQ(c->max_b_frames, 2);
  EXPECT_EQ(GetCodecContextVideoWidth(ctx), 640);
  EXPECT_EQ(GetCodecContextVideoHeight(ctx), 480);
  EXPECT_EQ(GetCodecContextPixelFormat(ctx), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(GetCodecContextSampleRate(ctx), 48000);
  EXPECT_EQ(GetCodecContextChannels(ctx), 2);
  EXPECT_EQ(GetCodecContextChannelLayout(ctx), 0x3u);
  EXPECT_EQ(GetCodecContextSampleFormat(ctx), AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(GetCodecContextFlags(ctx), AV_CODEC_FLAG_GLOBAL_HEADER);
  TAVRational tb;
  GetCodecContextTimeBase(ctx, tb);
  EXPECT_EQ(tb.num, 1);
  EXPECT_EQ(tb.den, 25);
  GetCodecContextTimeBase(nullptr, tb);
  EXPECT_EQ(tb.den, 0);
  EXPECT_EQ(GetCodecContextCodecId(nullptr), 0);
  EXPECT_EQ(GetCodecContextFrameSize(nullptr), 0);
  EXPECT_EQ(GetCodecContextCapabilities(ctx), 0);
  DoneCodecContext(ctx, nullptr);
  EXPECT_EQ(ctx, nullptr);
}

// ---- a real file ----

class FFmpegSWFile : public FFmpegSW {
protected:
  void SetUp() override {
    FFmpegSW::SetUp();
    const std::string file = TwoVideoStreamsFile();
    ASSERT_GE(KOFF(avformat_open_input)(&Ctx, file.c_str(), nullptr, nullptr), 0) << file;
    ASSERT_GE(KOFF(avformat_find_stream_info)(Ctx, nullptr), 0);
  }
  void TearDown() override {
    if (Ctx) KOFF(avformat_close_input)(&Ctx);
  }
  AVFormatContext* Ctx = nullptr;
};

TEST_F(FFmpegSWFile, OnSelectPicksAmongStreamsOfTheType) {
  ASSERT_EQ(GetFormatContextNbStreams(Ctx), 2);
  Integer seenCount = -1;
  const TKoGetMediaStreamIndexEvent select5 = [&](TObject*, Integer Count, Integer& Index) {
    seenCount = Count;
    Index = 5;
  };
  Integer index = -7;
  void* stream = nullptr;
  GetFormatContextMediaStream(Ctx, index, stream, nullptr, select5, KoAVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(seenCount, 2);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(stream, Ctx->streams[1]);

  GetFormatContextMediaStream(Ctx, index, stream, nullptr, {}, KoAVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(stream, Ctx->streams[0]);

  GetFormatContextMediaStream(Ctx, index, stream, nullptr, select5, KoAVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(seenCount, 0);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(stream, nullptr);
}

TEST_F(FFmpegSWFile, StreamAndDecoderAccessors) {
  void* stream = Ctx->streams[1];
  EXPECT_EQ(GetAVStreamIndex(stream), 1);
  EXPECT_EQ(GetAVStreamCodecContext(stream), nullptr);
  void* par = GetAVStreamCodecPar(stream);
  ASSERT_NE(par, nullptr);
  EXPECT_EQ(GetAVCodecParCodecId(par), AV_CODEC_ID_MPEG4);
  TAVRational tb;
  GetAVStreamTimeBase(stream, tb);
  EXPECT_EQ(tb.num, Ctx->streams[1]->time_base.num);
  EXPECT_EQ(tb.den, Ctx->streams[1]->time_base.den);

  void* codecCtx = nullptr;
  const void* codec = nullptr;
  InitInputCodecContext(stream, "", codecCtx, codec);
  ASSERT_NE(codec, nullptr);
  ASSERT_NE(codecCtx, nullptr);
  EXPECT_EQ(GetAVCodecId(codec), AV_CODEC_ID_MPEG4);
  EXPECT_EQ(GetCodecType(codec), AVMEDIA_TYPE_VIDEO);
  // The stream's parameters were copied in.
  EXPECT_EQ(GetCodecContextCodecId(codecCtx), AV_CODEC_ID_MPEG4);
  EXPECT_EQ(GetCodecContextVideoWidth(codecCtx), 64);
  EXPECT_EQ(GetCodecContextVideoHeight(codecCtx), 48);
  DoneCodecContext(codecCtx, stream);

  // A decoder asked by name wins over the stream's id.
  InitInputCodecContext(stream, "h264", codecCtx, codec);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(GetAVCodecId(codec), AV_CODEC_ID_H264);
  DoneCodecContext(codecCtx, stream);
}

TEST_F(FFmpegSWFile, ReadFrameIntoAllocatedPacket) {
  void* packet = AllocPacket();
  ASSERT_NE(packet, nullptr);
  int packets = 0;
  while (KOFF(av_read_frame)(Ctx, static_cast<AVPacket*>(packet)) >= 0) {
    EXPECT_LT(GetPacketStreamIndex(packet), 2);
    EXPECT_GT(static_cast<AVPacket*>(packet)->size, 0);
    ++packets;
    UnrefPacket(packet);
  }
  EXPECT_EQ(packets, 20);  // ten frames in each stream
  FreePacket(packet);
}

TEST_F(FFmpegSW, OutputFormatContextSetUp) {
  TKoFFmpegInterrupt engine;
  void* ctx = MakeFormatContext(&engine);
  ASSERT_NE(ctx, nullptr);
  auto* fc = static_cast<AVFormatContext*>(ctx);
  EXPECT_EQ(fc->interrupt_callback.opaque, &engine);
  EXPECT_EQ(fc->interrupt_callback.callback, &FFmpegInterruptCallback);
  EXPECT_EQ(GetFormatContextOutputFormat(ctx), nullptr);
  const void* audio = InitFormatContextAllCodecs(ctx, "clip.mkv", AV_CODEC_ID_MPEG4, AV_CODEC_ID_MP2);
  ASSERT_NE(GetFormatContextOutputFormat(ctx), nullptr);
  EXPECT_STREQ(fc->oformat->name, "matroska");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(GetAVCodecId(audio), AV_CODEC_ID_MP2);
  EXPECT_EQ(GetAVCodecId(fc->video_codec), AV_CODEC_ID_MPEG4);
  EXPECT_EQ(GetFormatContextOutputFormatFlags(fc->oformat), fc->oformat->flags);
  SetFormatContextAllCodecIds(ctx, AV_CODEC_ID_NONE, AV_CODEC_ID_MP2);
  EXPECT_EQ(fc->video_codec_id, AV_CODEC_ID_NONE);
  EXPECT_EQ(fc->audio_codec_id, AV_CODEC_ID_MP2);
  // Registered codecs are read-only.
  EXPECT_FALSE(SetAVCodecId(const_cast<void*>(audio), 1));
  EXPECT_EQ(GetAVCodecId(audio), AV_CODEC_ID_MP2);
  KOFF(avformat_free_context)(fc);
  EXPECT_EQ(GetFormatContextNbStreams(nullptr), 0);
  EXPECT_EQ(AVOpenFile(nullptr, "x"), 0);
}

TEST_F(FFmpegSW, OutputFileOpensAndCloses) {
  void* ctx = MakeFormatContext(nullptr);
  const std::string path = TestFolder() + "/opened.mkv";
  EXPECT_GE(AVOpenFile(ctx, path), 0);
  EXPECT_NE(static_cast<AVFormatContext*>(ctx)->pb, nullptr);
  EXPECT_GE(AVCloseFile(ctx), 0);
  EXPECT_EQ(static_cast<AVFormatContext*>(ctx)->pb, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));
  KOFF(avformat_free_context)(static_cast<AVFormatContext*>(ctx));
}

}  // namespace
}  // namespace kelvora::test
