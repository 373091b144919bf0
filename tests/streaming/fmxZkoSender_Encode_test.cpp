// The sender's encoders against a recording routing double: block layouts,
// time stamps, resolution reduction, the audio block, frame states and the
// difference encoder, whose blocks are also decoded by the receiver
// pipeline's real decoding stage and compared with the sender's own copy of
// the receivers' picture.
#include "streaming/fmxZkoSender_Encode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "display/fmxZkoMultiThreads.h"
#include "display/fmxZkoMultiThreads_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoWavelet.h"

namespace kelvora::test::sender {
namespace {

using multi::GuidOf;

// The encoder's clock, moved by the tests.
std::atomic<Int64> gTick{100000};
// A plain function because the encoder takes its clock as a function pointer. Time stands still
// until a test adds to gTick, which makes every time stamp exact.
Int64 FakeTick() { return gTick.load(); }

// One routed block with the arguments it came with. The bytes are a copy, so they outlive the
// encoder's stream. The audio format is filled for audio blocks, whose info stays 0.
struct TBlock {
  Word index;
  Byte info;
  std::vector<uint8_t> bytes;
  Int64 start;
  TKoAudioInfo audio{};
};

// Records every block; answers what Accept says.
class TRoutingDouble : public IKoSendRouting {
public:
  // The position must be 0, or whoever reads on from there would miss the head of the block. The
  // block is recorded even when the answer is a refusal, so tests see refused blocks too and have
  // to count them.
  bool SendVideoStream(Word AVideoIndex, Byte AInfo, TMemoryStream* AStream, Int64 AStartTime) override {
    std::lock_guard lock(Lock);
    EXPECT_EQ(AStream->Position(), 0);
    Video.push_back({AVideoIndex, AInfo, multi::Bytes(*AStream), AStartTime});
    return Accept.load();
  }
  bool SendAudioStream(Word AAudioIndex, const TKoAudioInfo& AAudioInfo, TMemoryStream* AStream,
                       Int64 AStartTime) override {
    std::lock_guard lock(Lock);
    Audio.push_back({AAudioIndex, 0, multi::Bytes(*AStream), AStartTime, AAudioInfo});
    return Accept.load();
  }
  bool IsActive() override { return Active.load(); }
  TKoMediaTypes GetSendMediaTypes() override { return Types; }
  bool HasVideoSource() override { return VideoSource; }

  // Encoding may run on several threads at once, as in the last test, so both lists are written
  // under this lock. Types and VideoSource are not guarded and are set only while nothing is being
  // encoded.
  std::mutex Lock;
  std::vector<TBlock> Video;  // guarded by Lock
  std::vector<TBlock> Audio;  // guarded by Lock
  std::atomic<bool> Accept{true};
  std::atomic<bool> Active{true};
  TKoMediaTypes Types{komtVideo, komtAudio};
  bool VideoSource = true;
};

// Copied with memcpy because the fields lie at odd offsets such as 3 or 1023, where a cast pointer
// would be a misaligned read.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
int64_t I64(const std::vector<uint8_t>& b, size_t at) {
  int64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
std::string Tag(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// A noisy picture: codecs cannot shrink it much, so a few changed
// rectangles cost less than the whole picture.
std::unique_ptr<TKoxBitmap> Scene(int W, int H, uint32_t Seed = 0) {
  // Fills the picture with a running FNV-1a style hash of the pixel positions. The same size and
  // seed give the same picture every time, and a different seed gives an unrelated one.
  auto bmp = std::make_unique<TKoxBitmap>(W, H);
  uint32_t h = 2166136261u ^ Seed;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      h = (h ^ uint32_t(x * 31 + y)) * 16777619u;
      bmp->ScanLine(y)[x] = 0xFF000000u | (h & 0xFFFFFF);
    }
  bmp->ModifiedData = true;
  return bmp;
}

// Does not clip: the rectangle must lie inside the bitmap, since the pixels are written straight
// into the rows.
void FillRect(TKoxBitmap* B, int x, int y, int w, int h, uint32_t C) {
  for (int r = y; r < y + h; ++r)
    for (int c = x; c < x + w; ++c) B->ScanLine(r)[c] = C;
  B->ModifiedData = true;
}

class EncoderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The clock is global and shared by all tests, so it has to be set back before each one.
    gTick = 100000;
    Enc.SetGUIDFrom(GuidOf(9));
  }
  // Hands a copy of Bmp to the encoder as a source frame.
  void Frame(const TKoxBitmap* Bmp, Word Index = 0) {
    // Works on a copy because the encoder may change the frame it is given, for example by
    // reducing its size, and the tests go on drawing into Bmp.
    TKoImageWrapper img;
    img.GetBitmap()->AssignKoxBitmap(Bmp);
    Enc.EncodeFrame(&img, GuidOf(1), Index);
  }
  std::vector<TBlock> Video() {
    std::lock_guard lock(Routing.Lock);
    return Routing.Video;
  }

  // Owner and Routing are declared before Enc because the encoder keeps pointers to them. Members
  // are destroyed in reverse order, so both still exist while Enc is torn down.
  TObject Owner;
  TRoutingDouble Routing;
  TKoSenderEncoder Enc{&Owner, &Routing, &FakeTick};
};

// ---- full-frame blocks ----

TEST_F(EncoderTest, JpegPayloadOfThousandBytesMakesBlockOf1030) {
  // The hook runs on the coded picture and may swap its content and size. Here it puts 1000 known
  // bytes in place, so the layout around the payload can be checked exactly.
  Enc.SetOnEncodeVideo([&](TObject* Sender, TMemoryStream* S, Integer& Size, Word Index, Byte Type) {
    EXPECT_EQ(Sender, &Owner);
    EXPECT_EQ(Index, 3);
    EXPECT_EQ(Type, 1);
    EXPECT_GT(Size, 0);
    EXPECT_EQ(Size, S->Size());
    S->SetSize(1000);
    std::memset(S->Memory(), 0x5A, 1000);
    Size = 1000;
  });
  auto bmp = Scene(32, 16);
  Frame(bmp.get(), 3);
  const auto v = Video();
  ASSERT_EQ(v.size(), 1u);
  const auto& b = v[0].bytes;
  // 23 bytes come before the payload: the tag of 3, the size of 4 and two times of 8 each. Behind
  // it the size is repeated and closed with a 3-byte tag, so 23 + 1000 + 7 = 1030.
  ASSERT_EQ(b.size(), 1030u);
  EXPECT_EQ(v[0].info, 0);
  EXPECT_EQ(v[0].index, 3);
  EXPECT_EQ(Tag(b, 0, 3), "JGB");
  EXPECT_EQ(U32(b, 3), 1000u);
  EXPECT_EQ(U32(b, 1023), 1000u);
  EXPECT_EQ(Tag(b, 1027, 3), "JGE");
  EXPECT_EQ(b[23], 0x5A);
}

TEST_F(EncoderTest, EncodeHookSizeIsClampedToItsStream) {
  struct Case {
    Integer set;
    uint32_t n;
  };
  // The hook's stream has 64 bytes. A size of 400 is cut to 64 and -5 is raised to 0, so the
  // encoder never reads outside the stream. A size of 0 still gives a complete block of 30 bytes.
  for (const Case c : {Case{0, 0}, Case{-5, 0}, Case{400, 64}, Case{10, 10}}) {
    Routing.Video.clear();
    Enc.SetOnEncodeVideo([&](TObject*, TMemoryStream* S, Integer& Size, Word, Byte) {
      S->SetSize(64);
      Size = c.set;
    });
    auto bmp = Scene(8, 8);
    Frame(bmp.get());
    const auto v = Video();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].bytes.size(), c.n + 30) << c.set;
    EXPECT_EQ(U32(v[0].bytes, 3), c.n) << c.set;
    EXPECT_EQ(Tag(v[0].bytes, 27 + c.n, 3), "JGE") << c.set;
  }
}

// Every full-frame format reaches the receiver pipeline's decoder as a
// picture of the frame's size; the info byte names the block.
TEST_F(EncoderTest, FullFrameBlocksOfEveryFormatDecodeAtTheReceiver) {
  struct Case {
    TKoEncodingType enc;
    const char *begin, *end;
    Byte info;
  };
  auto bmp = Scene(40, 24);
  // The info byte is the format's number, and the tags differ per format, so a receiver can find
  // and name a block in two ways that have to agree.
  for (const Case c : {Case{koetJPEG, "JGB", "JGE", 0}, Case{koetHWL, "HWB", "HWE", 2},
                       Case{koetBMP, "BMB", "BME", 4}, Case{koetPNG, "PNB", "PNE", 6}}) {
    Routing.Video.clear();
    Enc.Encoding = c.enc;
    Frame(bmp.get());
    const auto v = Video();
    ASSERT_EQ(v.size(), 1u) << c.begin;
    EXPECT_EQ(v[0].info, c.info);
    const auto& b = v[0].bytes;
    const uint32_t n = U32(b, 3);
    ASSERT_EQ(b.size(), n + 30);
    EXPECT_EQ(Tag(b, 0, 3), c.begin);
    EXPECT_EQ(Tag(b, n + 27, 3), c.end);
    std::vector<TKoFrameBlock> found;
    // Returning true lets the scan go on, so a second block found in the same bytes would show up
    // in the count.
    KoxScanFrameBlocks(b.data(), int64_t(b.size()), c.begin, c.end, [&](const TKoFrameBlock& f) {
      found.push_back(f);
      return true;
    });
    ASSERT_EQ(found.size(), 1u) << c.begin;
    EXPECT_EQ(found[0].PayloadSize, n);
    TMemoryStream s;
    // The payload starts behind the 23-byte head. The position is set back afterwards because the
    // loaders read from there.
    s.WriteBuffer(b.data() + 23, n);
    s.SetPosition(0);
    TKoxBitmap out;
    if (c.enc == koetHWL) {
      TWavelet wl;
      ASSERT_TRUE(wl.ReadHWLFromStream(&s));
      EXPECT_EQ(wl.GetBitmapHWL()->Width(), 41);  // the coder's extra column
      EXPECT_EQ(wl.GetBitmapHWL()->Height(), 25);
    } else {
      EXPECT_TRUE(FMLoadImgFromStream(&s, 0, &out)) << c.begin;
      EXPECT_EQ(out.Width(), 40) << c.begin;
      EXPECT_EQ(out.Height(), 24) << c.begin;
    }
  }
}

TEST_F(EncoderTest, MixFormatSendsTheSmallestAndNamesIt) {
  Enc.Encoding = koetMixFormat;
  auto flat = multi::SolidBitmap(64, 64, 0xFF336699u);  // PNG beats JPEG beats raw
  Frame(flat.get());
  auto v = Video();
  ASSERT_EQ(v.size(), 1u);
  // The block carries the winner's own number and tags, 6 and PNB as in the PNG case above, and
  // nothing of the mixed setting.
  EXPECT_EQ(v[0].info, 6);
  EXPECT_EQ(Tag(v[0].bytes, 0, 3), "PNB");
}

TEST_F(EncoderTest, TimeStampsStartAtFirstBlockAndCapTheGap) {
  auto bmp = Scene(8, 8);
  Frame(bmp.get());
  gTick += 40;
  Frame(bmp.get());
  gTick += 2500;
  Frame(bmp.get());
  const auto v = Video();
  ASSERT_EQ(v.size(), 3u);
  // Offset 7 holds the time since the first block, offset 15 the time since the previous one. The
  // first block has 0 in both.
  EXPECT_EQ(I64(v[0].bytes, 7), 0);
  EXPECT_EQ(I64(v[0].bytes, 15), 0);
  EXPECT_EQ(I64(v[1].bytes, 7), 40);
  EXPECT_EQ(I64(v[1].bytes, 15), 40);
  // 40 + 2500 = 2540 in the running time. The same value travels beside the block as its start
  // time.
  EXPECT_EQ(I64(v[2].bytes, 7), 2540);
  EXPECT_EQ(I64(v[2].bytes, 15), 0);  // more than 2000 ms: 0
  EXPECT_EQ(v[2].start, 2540);
  // A new activation starts the clock again; a clock that went back too.
  Enc.ResetStartTickCount();
  // The reset does not take the time itself: the first reading afterwards becomes the new zero, so
  // the 10 ms that passed before it do not count.
  gTick += 10;
  EXPECT_EQ(Enc.GetTickCountSinceStart(), 0);
  // A clock that moved back by 500 would give a negative time. The count starts over at 0 instead
  // and then goes on normally, as the 7 below shows.
  gTick -= 500;
  EXPECT_EQ(Enc.GetTickCountSinceStart(), 0);
  gTick += 7;
  EXPECT_EQ(Enc.GetTickCountSinceStart(), 7);
}

TEST_F(EncoderTest, ResolutionReduction) {
  struct Case {
    int w, h;
    TKoVideoResolution target;
    int ew, eh;
  };
  // The picture keeps its proportions inside the target. 1920 x 1080 is limited by its width, 640
  // / 1920 = 1/3, which gives 640 x 360. 480 x 640 is limited by its height, 240 / 640 = 0.375,
  // which gives 180 x 240. Pictures with a side of 0 stay as they are, since no ratio can be
  // formed.
  for (const Case c : {Case{1920, 1080, ko640_480, 640, 360}, Case{200, 150, ko320_240, 320, 240},
                       Case{160, 120, ko320_240, 160, 120}, Case{480, 640, ko320_240, 180, 240},
                       Case{1920, 1080, koDefault, 1920, 1080}, Case{0, 0, ko320_240, 0, 0},
                       Case{0, 50, ko160_120, 0, 50}}) {
    Enc.VideoResolution = c.target;
    TKoImageWrapper img;
    img.GetBitmap()->SetSize(c.w, c.h);
    // The frame is changed in place, so its bitmap has the result after the call.
    Enc.convertJpeg(&img, GuidOf(1), 0);
    EXPECT_EQ(img.GetBitmap()->Width(), c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(img.GetBitmap()->Height(), c.eh) << c.w << "x" << c.h;
  }
  // Without a video source nothing is reduced.
  Routing.VideoSource = false;
  Enc.VideoResolution = ko160_120;
  TKoImageWrapper img;
  img.GetBitmap()->SetSize(640, 480);
  Enc.convertJpeg(&img, GuidOf(1), 0);
  EXPECT_EQ(img.GetBitmap()->Width(), 640);
}

TEST_F(EncoderTest, ReducedFrameKeepsItsPicture) {
  Enc.VideoResolution = ko160_120;
  auto bmp = multi::SolidBitmap(640, 480, 0xFF204060u);
  TKoImageWrapper img;
  img.GetBitmap()->AssignKoxBitmap(bmp.get());
  Enc.convertJpeg(&img, GuidOf(1), 0);
  ASSERT_EQ(img.GetBitmap()->Width(), 160);
  // The pixel in the middle of the reduced picture. A single colour has to survive any scaling
  // exactly; the mask leaves the alpha byte out.
  EXPECT_EQ(img.GetBitmap()->ScanLine(60)[80] & 0xFFFFFF, 0x204060u);
  // The conversion also notes the size it produced in the state kept for this GUID and index, so
  // the two values are those after the reduction.
  TKoImageInfo* info = Enc.ImageInfoList().GetImageInfo(GuidOf(1), 0);
  EXPECT_EQ(info->GetBtWidth, 160);
  EXPECT_EQ(info->GetBtHeight, 120);
}

// ---- audio ----

TEST_F(EncoderTest, AudioBlockOf3200BytesIs3226WithDuration100) {
  TMemoryStream pcm;
  std::vector<uint8_t> samples(3200);
  // The samples are a known byte ramp, so the comparison with the block further down notices a
  // shift by even one byte.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7);
  pcm.WriteBuffer(samples.data(), 3200);
  const TKoAudioInfo fmt{16000, kobps16, 1};
  // 16000 samples of 2 bytes on one channel are 32000 bytes a second, so 3200 bytes last 100 ms.
  EXPECT_TRUE(Enc.SendAudioTrack(2, 12345, fmt, &pcm));
  ASSERT_EQ(Routing.Audio.size(), 1u);
  const TBlock& a = Routing.Audio[0];
  // The head is 19 bytes: tag 3, size 4, start time 8 and duration 4. With 3200 bytes of sound and
  // the 7-byte trailer of size and tag that makes 3226.
  ASSERT_EQ(a.bytes.size(), 3226u);
  EXPECT_EQ(a.index, 2);
  EXPECT_EQ(a.start, 12345);
  EXPECT_EQ(a.audio.SamplesPerSec, 16000);
  EXPECT_EQ(Tag(a.bytes, 0, 3), "AUB");
  EXPECT_EQ(U32(a.bytes, 3), 3200u);
  EXPECT_EQ(I64(a.bytes, 7), 12345);
  EXPECT_EQ(U32(a.bytes, 15), 100u);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), a.bytes.begin() + 19));
  EXPECT_EQ(U32(a.bytes, 3219), 3200u);
  EXPECT_EQ(Tag(a.bytes, 3223, 3), "AUE");
}

// The block carries exactly the size the hook leaves (clamped to the
// stream), so the receiver's reader finds its trailer where it says.
TEST_F(EncoderTest, AudioHookSizeDecidesTheBytesCopied) {
  struct Case {
    Integer set;
    uint32_t copied;
  };
  // The stream holds 3200 bytes, so 5000 is cut to 3200 and -1 becomes 0. Whatever the hook sets,
  // both size fields must match the bytes copied.
  for (const Case c : {Case{1000, 1000}, Case{5000, 3200}, Case{0, 0}, Case{-1, 0}}) {
    Routing.Audio.clear();
    Enc.SetOnEncodeAudio([&](TObject*, TMemoryStream*, Integer& Size, Word, Int64& Start, Cardinal& Duration,
                             Integer& Rate, TKoBitsPerSample&, Integer&) {
      // The hook may also replace the start time, the duration and the rate. The changed values
      // must reach the block and the format handed to the routing.
      Size = c.set;
      Start = 77;
      Duration = 31;
      Rate = 8000;
    });
    TMemoryStream pcm;
    pcm.SetSize(3200);
    EXPECT_TRUE(Enc.SendAudioTrack(0, 1, {16000, kobps16, 1}, &pcm));
    ASSERT_EQ(Routing.Audio.size(), 1u);
    const TBlock& a = Routing.Audio[0];
    ASSERT_EQ(a.bytes.size(), c.copied + 26) << c.set;
    EXPECT_EQ(U32(a.bytes, 3), c.copied);
    EXPECT_EQ(U32(a.bytes, 19 + c.copied), c.copied);
    EXPECT_EQ(a.start, 77);
    EXPECT_EQ(U32(a.bytes, 15), 31u);
    EXPECT_EQ(a.audio.SamplesPerSec, 8000);
    int seen = 0;
    KoxScanAudioBlocks(a.bytes.data(), int64_t(a.bytes.size()), [&](const TKoAudioBlock& b) {
      EXPECT_EQ(b.Size, c.copied);
      ++seen;
      return true;
    });
    EXPECT_EQ(seen, c.copied > 0 ? 1 : 0) << c.set;  // the reader skips empty blocks
  }
}

TEST_F(EncoderTest, AudioIsNotBuiltWhileInactiveOrNotSent) {
  TMemoryStream pcm;
  pcm.SetSize(100);
  Routing.Active = false;
  EXPECT_FALSE(Enc.SendAudioTrack(0, 0, {8000, kobps8, 1}, &pcm));
  Routing.Active = true;
  // Active again, but audio is not among the media types to send, so the second refusal comes from
  // the other condition.
  Routing.Types = TKoMediaTypes{komtVideo};
  EXPECT_FALSE(Enc.SendAudioTrack(0, 0, {8000, kobps8, 1}, &pcm));
  EXPECT_TRUE(Routing.Audio.empty());
}

// ---- frame states ----

TEST(KoImageInfo, FullFrameDecision) {
  // This test does not use the fixture, so it sets the clock itself before the state is created.
  gTick = 100000;
  TKoImageInfo info(GuidOf(1), 0, &FakeTick);
  info.IsNeedSendFullFrame = false;
  EXPECT_TRUE(info.IsSendFullImage(0, 0));  // no full picture written yet
  // A size other than 0 stands for a full picture already written. Without it every question would
  // be answered with yes, as in the check above.
  info.OldBufferSingleFrame = 500;
  info.LastTime = gTick;
  gTick += 3000;
  EXPECT_FALSE(info.IsSendFullImage(0, 0));
  gTick += 2000;
  EXPECT_FALSE(info.IsSendFullImage(0, 0));  // 5000: not more than 5000
  gTick += 1;
  EXPECT_TRUE(info.IsSendFullImage(0, 0));
  info.LastTime = gTick;
  info.IsNeedSendFullFrame = true;
  // The question has a side effect: a yes that comes from the request clears it, so asking twice
  // gives true and then false.
  EXPECT_TRUE(info.IsSendFullImage(0, 0));
  EXPECT_FALSE(info.IsSendFullImage(0, 0));  // the request is used up
  // The first argument is the interval for full frames, the second the one for difference frames.
  // An interval of 0 switches its counter off, so here just the first counter moves.
  info.IncCounter(25, 0);
  EXPECT_EQ(info.FrameDifferenceCounter, 0);
  EXPECT_EQ(info.FullFrameCounter, 1u);
  // With the one counted above this makes 25, which reaches the interval of 25.
  for (int i = 0; i < 24; ++i) info.IncCounter(25, 0);
  EXPECT_TRUE(info.IsSendFullImage(25, 0));
  info.ResetCounter();
  // Two counted frames are still below the interval of 3. The third reaches it and makes the next
  // frame a full one.
  info.IncCounter(0, 3);
  info.IncCounter(0, 3);
  EXPECT_FALSE(info.IsSendFullImage(0, 3));
  info.IncCounter(0, 3);
  EXPECT_TRUE(info.IsSendFullImage(0, 3));
}

TEST(KoImageInfoList, LookupsAndRequests) {
  TKoImageInfoList list;
  // Set while the list is empty. The list must remember both values and give them to the detectors
  // of states created later, which is checked on a2 below.
  list.SetMinChangeAreaSize(4);
  list.SetTestMode(kostmRectangles);
  TKoImageInfo* a0 = list.Add(GuidOf(1), 0);
  TKoImageInfo* b0 = list.Add(GuidOf(2), 0);
  // A lookup that finds nothing creates the state, so the list now has three entries in the order
  // a0, b0, a2.
  TKoImageInfo* a2 = list.GetImageInfo(GuidOf(1), 2);
  EXPECT_EQ(list.Add(GuidOf(1), 0), a0);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItem(-1), nullptr);
  EXPECT_EQ(list.GetItem(3), nullptr);
  EXPECT_EQ(list.IndexOf(GuidOf(1), 2), 2);
  // IndexOf matches the video index, while IndexBy counts the entries of one GUID. Entry 1 of this
  // GUID is its second one, a2, which sits at place 2 of the list.
  EXPECT_EQ(list.IndexBy(GuidOf(1), 1), 2);
  EXPECT_EQ(list.IndexOf(GuidOf(3), 0), -1);
  EXPECT_EQ(a2->MotionDetector->MinChangeAreaSize(), 4);
  EXPECT_EQ(a2->MotionDetector->TestMode(), kostmRectangles);
  // Changed after the states exist, so this time the value must also reach the detectors already
  // created.
  list.SetPixelColorThresholdG(20);
  EXPECT_EQ(b0->MotionDetector->PixelColorThresholdG(), 20);
  // The requests are cleared first, so a flag that is set afterwards can come only from the call
  // under test.
  for (TKoImageInfo* i : {a0, b0, a2}) i->IsNeedSendFullFrame = false;
  list.SetNeedSendFullFrameByGUID(GUIDToStringA(GuidOf(1)));
  EXPECT_TRUE(a0->IsNeedSendFullFrame);
  EXPECT_TRUE(a2->IsNeedSendFullFrame);
  EXPECT_FALSE(b0->IsNeedSendFullFrame);
  // Removes both states of the GUID, whatever their video index, so one of three is left.
  list.Delete(GuidOf(1));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(0), b0);
  list.DeleteByVideoIndex(GuidOf(2), 0);
  EXPECT_EQ(list.Count(), 0);
}

// Does nothing in its callbacks. It exists so that sources have a sender to register, and the
// tests below count those registrations.
class TSenderStub : public IKoCamSender {
public:
  void SenderGetImage(TObject*, TKoImageWrapper*, const TGUID&, Word) override {}
  void SenderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                      TKoBitsPerSample, Integer) override {}
  Int64 GetTickCountSinceStart() override { return 0; }
  void SenderBeginVideoStream(TObject*) override {}
  void SenderDoneVideoStream(TObject*, Integer) override {}
  void SenderDoneControl(TObject*, Integer) override {}
  void SenderSearchCamera(TObject*) override {}
  void SenderDoneSearchCamera(TObject*, Integer) override {}
};

TEST(KoMediaSourceCollection, NamesIndicesAndRegistration) {
  TComponent owner(nullptr);
  TSenderStub sender;
  TKoVideoSource* video = new TKoVideoSource(nullptr);
  TKoAudioSource* audio = new TKoAudioSource(nullptr);
  {
    // The collection lives in an inner block so that its items are destroyed while both sources
    // still exist and can take the registrations back.
    TKoMediaSourceCollection sources(&owner, &sender);
    TKoMediaSourceItem* first = sources.Add();
    sources.Add();
    TKoMediaSourceItem* third = sources.Add();
    EXPECT_EQ(first->GetDisplayName(), "MediaSource1");
    EXPECT_EQ(third->Name(), "MediaSource3");
    third->SetVideoSource(video);
    // Setting the same source again must not register the sender twice, so the count below stays
    // at 1.
    third->SetVideoSource(video);
    third->SetAudioSource(audio);
    {
      // The list of senders may be read only while the source's registration lock is held.
      TKoxLockGuard lock(video->RegistrationLock());
      EXPECT_EQ(video->CamSenders().Count(), 1);
    }
    EXPECT_EQ(sources.FindVideoIndex(video), 2);
    EXPECT_EQ(sources.FindAudioIndex(audio), 2);
    EXPECT_EQ(sources.FindVideoIndex(nullptr), 0);  // the items without a source
    // Place 0 belongs to the main source, so an item of the collection is reported one higher than
    // its own index: 2 becomes 3.
    EXPECT_EQ(KoxFindVideoIndex(nullptr, &sources, video), 3);
    EXPECT_EQ(KoxFindVideoIndex(video, &sources, video), 0);  // the main source
    EXPECT_EQ(KoxFindAudioIndex(nullptr, &sources, audio), 3);
    // Narrowing by source GUID text and index.
    EXPECT_TRUE(third->AcceptsVideo(GuidOf(4), 0));
    // Until this is set the item accepts any GUID and index, as checked just above. From here both
    // have to match.
    third->SetSourceGUID(GUIDToStringA(GuidOf(4)));
    third->SetSourceVideoIndex(2);
    EXPECT_TRUE(third->AcceptsVideo(GuidOf(4), 2));
    EXPECT_FALSE(third->AcceptsVideo(GuidOf(4), 0));
    EXPECT_FALSE(third->AcceptsVideo(GuidOf(5), 2));
    // The audio index was not narrowed. The 2 set for video has no effect on it.
    EXPECT_TRUE(third->AcceptsAudio(GuidOf(4), 0));
    // Assign copies the sources too, so the first item now holds the video source as well and the
    // search finds it at 0 instead of 2.
    first->Assign(third);
    EXPECT_EQ(first->SourceVideoIndex(), 2);
    EXPECT_EQ(first->Name(), "MediaSource3");
    EXPECT_EQ(sources.FindVideoIndex(video), 0);
    {
      TKoxLockGuard lock(video->RegistrationLock());
      // Registrations are counted per item. Two items with the same source and sender make two,
      // and freeing both must bring the count back to 0.
      EXPECT_EQ(video->CamSenders().Count(), 2);
    }
  }
  // Freed items unregistered the sender.
  {
    TKoxLockGuard lock(video->RegistrationLock());
    EXPECT_EQ(video->CamSenders().Count(), 0);
  }
  video->Free();
  audio->Free();
}

// ---- difference frames ----

struct TDiffHeader {
  // The block begins with a 4-byte tag. Then come the CRC at 4, the length at 8, the picture size
  // at 12 and 14, two times at 16 and 24, and the number at 32. The areas start at 33.
  uint32_t crc, length;
  uint16_t w, h;
  int64_t t1, t2;
  uint8_t number;
};

struct TDiffArea {
  // The head of one area takes 15 bytes: four 16-bit values for the rectangle, one byte for the
  // format, two for the mode and four for the length of the image data that follows.
  uint16_t x, y, w, h;
  uint8_t format;
  uint16_t mode;
  uint32_t len;
};

TDiffHeader Header(const std::vector<uint8_t>& b) {
  return {U32(b, 4), U32(b, 8), U16(b, 12), U16(b, 14), I64(b, 16), I64(b, 24), b[32]};
}

std::vector<TDiffArea> Areas(const std::vector<uint8_t>& b) {
  std::vector<TDiffArea> out;
  size_t p = 33;
  // There is no count of areas in the block. The walk goes from head to head until it meets the
  // closing tag.
  while (p + 4 <= b.size() && Tag(b, p, 4) != "DMIE") {
    TDiffArea a{U16(b, p), U16(b, p + 2), U16(b, p + 4), U16(b, p + 6),
                b[p + 8],  U16(b, p + 9), U32(b, p + 11)};
    out.push_back(a);
    p += 15 + a.len;
  }
  return out;
}

// The CRC covers the block with its CRC and length fields zeroed.
bool CrcHolds(std::vector<uint8_t> b) {
  // The block is passed by value, so clearing the 8 bytes of CRC and length leaves the caller's
  // copy intact. The CRC has to be read before they are cleared.
  const uint32_t crc = U32(b, 4);
  std::memset(b.data() + 4, 0, 8);
  return Crc32(b.data(), Cardinal(b.size())) == crc;
}

class DiffTest : public EncoderTest {
protected:
  void SetUp() override {
    EncoderTest::SetUp();
    Enc.Encoding = koetPNGChange;
    // With 0 the full-frame interval plays no part, so full pictures in these tests come from the
    // difference interval, a request, a pause, a change of size or the cost of the changes.
    Enc.FullFrameInterval = 0;
    Enc.ImageInfoList().SetChangedAreaProcessingMode(kocapmOriginalSize);
  }
  // Difference states are kept under the sender's own GUID, 9, and not under the 1 that Frame
  // passes along. As a lookup creates missing states, the wrong GUID would quietly return a fresh
  // one.
  TKoImageInfo* State(Word Index = 0) { return Enc.ImageInfoList().GetImageInfo(GuidOf(9), Index); }
};

TEST_F(DiffTest, FirstFrameIsAFullPictureNumberOne) {
  auto bmp = Scene(64, 48);
  Frame(bmp.get());
  const auto v = Video();
  ASSERT_EQ(v.size(), 1u);
  // Difference blocks carry the encoding itself as the info byte. The format of the image inside
  // is named separately in each area, 4 for PNG.
  EXPECT_EQ(v[0].info, Byte(koetPNGChange));
  const auto& b = v[0].bytes;
  EXPECT_EQ(Tag(b, 0, 4), "DMIB");
  EXPECT_EQ(Tag(b, b.size() - 4, 4), "DMIE");
  const TDiffHeader h = Header(b);
  EXPECT_EQ(h.length, b.size());
  EXPECT_TRUE(CrcHolds(b));
  EXPECT_EQ(h.w, 64);
  EXPECT_EQ(h.h, 48);
  EXPECT_EQ(h.number, 1);
  const auto areas = Areas(b);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].x, 0);
  EXPECT_EQ(areas[0].y, 0);
  EXPECT_EQ(areas[0].w, 64);
  EXPECT_EQ(areas[0].h, 48);
  EXPECT_EQ(areas[0].format, 4);
  EXPECT_EQ(areas[0].mode, 0);
  EXPECT_EQ(State()->NumFrame, 1);
}

TEST_F(DiffTest, IntervalThreeGivesFullThenModesOneAndTwoThenFull) {
  Enc.FrameDifferenceInterval = 3;
  auto bmp = Scene(64, 48);
  std::vector<std::vector<TDiffArea>> frames;
  for (int i = 0; i < 4; ++i) {
    // Every round draws at a new place in a new colour, x = 8, 18, 28 and 38, so there is always a
    // change to send.
    FillRect(bmp.get(), 8 + 10 * i, 8, 8, 8, 0xFF000000u | uint32_t(0x203040 * (i + 1)));
    Frame(bmp.get());
    gTick += 40;
  }
  const auto v = Video();
  ASSERT_EQ(v.size(), 4u);
  std::vector<uint16_t> modes;
  std::vector<int> numbers;
  for (const auto& blk : v) {
    const auto areas = Areas(blk.bytes);
    ASSERT_FALSE(areas.empty());
    modes.push_back(areas[0].mode);
    numbers.push_back(Header(blk.bytes).number);
    // A full picture is recognised by its shape, a single area that covers the whole frame. The
    // check ties that shape to mode 0.
    const bool full = areas.size() == 1 && areas[0].w == 64 && areas[0].h == 48;
    EXPECT_EQ(full, areas[0].mode == 0);
  }
  // The full picture counts as the first of the three frames, so two difference frames follow with
  // modes 1 and 2, and the fourth frame starts over.
  EXPECT_EQ(modes, (std::vector<uint16_t>{0, 1, 2, 0}));
  // The number goes up with each full picture, and difference frames repeat the number of the
  // picture they build on.
  EXPECT_EQ(numbers, (std::vector<int>{1, 1, 1, 2}));
}

TEST_F(DiffTest, UnchangedFrameSendsNothingAndLeavesCounters) {
  Enc.FrameDifferenceInterval = 5;
  auto bmp = Scene(32, 32);
  Frame(bmp.get());
  gTick += 3000;
  Frame(bmp.get());
  EXPECT_EQ(Video().size(), 1u);
  // The counter still has the 1 from the full picture. An unchanged frame refreshes LastTime but
  // does not use up a place in the interval.
  EXPECT_EQ(State()->FrameDifferenceCounter, 1);
  EXPECT_EQ(State()->LastTime, gTick.load());
  // A pause of 5000 ms does not bring a full picture; more than 5 s does.
  gTick += 5000;
  Frame(bmp.get());
  EXPECT_EQ(Video().size(), 1u);
  // The pause is measured from the last frame seen, not the last block sent. The frame before this
  // one came after exactly 5000 ms and refreshed the time, so only these 5001 ms exceed the limit.
  gTick += 5001;
  Frame(bmp.get());
  const auto v = Video();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(Header(v[1].bytes).number, 2);
}

// The encode hook sees every area image with its format number and decides
// the bytes the area carries.
TEST_F(DiffTest, EncodeHookRunsForEachAreaImage) {
  std::vector<Byte> types;
  Enc.SetOnEncodeVideo([&](TObject*, TMemoryStream* S, Integer& Size, Word Index, Byte Type) {
    EXPECT_EQ(Index, 2);
    types.push_back(Type);
    // The area takes over the shortened size. Length and CRC have to be worked out after the hook,
    // or the checks below would fail: 33 + 15 + 40 + 4 = 92 bytes.
    Size = std::min<Integer>(Size, 40);
    (void)S;
  });
  auto bmp = Scene(64, 48);
  Frame(bmp.get(), 2);
  const auto v = Video();
  ASSERT_EQ(v.size(), 1u);
  const auto areas = Areas(v[0].bytes);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].len, 40u);
  EXPECT_EQ(Header(v[0].bytes).length, v[0].bytes.size());
  EXPECT_TRUE(CrcHolds(v[0].bytes));
  EXPECT_EQ(types, (std::vector<Byte>{4}));
}

TEST(KoxMakeResiduals, UnchangedPixelGives127AndComesBackOneLower) {
  TKoxBitmap ref(2, 1), now(2, 1), res, dst(2, 1);
  ref.Data = {0xFF644B00u, 0xFF0A0A0Au};
  now.Data = {0xFF644B00u, 0xFF0D0E0Au};  // +3 (odd) and +4 (even) changes
  KoxMakeResiduals(&now, &ref, 0, 0, 2, 1, &res);
  // The value 127 stands for no change in a channel, so an unchanged pixel becomes grey with full
  // alpha.
  EXPECT_EQ(res.Data[0], 0xFF7F7F7Fu);
  MergeDiffArea(0, 0, 2, 1, &dst, &res, &ref);
  // Red 0x64 comes back as 0x63 and green 0x4B as 0x4A, while blue 0 cannot go lower. Residuals
  // are therefore not exact, which is why the sender has to keep the receivers' picture and not
  // its own frame as the reference.
  EXPECT_EQ(dst.Data[0], 0xFF634A00u);  // ref - 1, clamped at 0
  EXPECT_EQ(dst.Data[1], 0xFF0D0D09u);  // odd difference exact, even one less
}

// Areas narrower than 2 pixels are left out: a one-pixel-wide source sends
// blocks without areas, and a changed one still goes out as such a block.
TEST_F(DiffTest, ChangeWithOnlyThinAreasGoesOutAsAnEmptyBlockOf37Bytes) {
  auto bmp = multi::SolidBitmap(1, 64, 0xFF101010u);
  Frame(bmp.get());
  gTick += 40;
  FillRect(bmp.get(), 0, 10, 1, 30, 0xFFF0F0F0u);
  Frame(bmp.get());
  const auto v = Video();
  ASSERT_EQ(v.size(), 2u);
  // 33 bytes of head and the 4-byte closing tag, with no area between them.
  EXPECT_EQ(v[0].bytes.size(), 37u);  // the full picture, its area too thin
  EXPECT_EQ(Header(v[0].bytes).number, 1);
  EXPECT_EQ(v[1].bytes.size(), 37u);
  EXPECT_EQ(Header(v[1].bytes).length, 37u);
  EXPECT_TRUE(CrcHolds(v[1].bytes));
  EXPECT_EQ(Header(v[1].bytes).number, 1);  // a difference frame
}

TEST_F(DiffTest, SizeChangeResizesReferencesAndSendsAFullPicture) {
  auto big = Scene(64, 48);
  Frame(big.get());
  auto small = Scene(32, 24, 5);
  // Nothing asks for a full picture here. The new size alone must bring one, since a difference
  // against a reference of another size would make no sense.
  Frame(small.get());
  const auto v = Video();
  ASSERT_EQ(v.size(), 2u);
  const auto areas = Areas(v[1].bytes);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].w, 32);
  EXPECT_EQ(Header(v[1].bytes).number, 2);
  // The copy of the receivers' picture has to follow the new size, or the next difference would be
  // compared with the wrong pixels.
  EXPECT_EQ(State()->RealSendBt.Width(), 32);
}

TEST_F(DiffTest, ChangesLargerThanTheFullPictureBecomeOne) {
  auto flat = multi::SolidBitmap(64, 64, 0xFF202020u);
  Frame(flat.get());  // a tiny PNG
  // Nearly every pixel changes, and noise compresses badly, so the changes cost far more than the
  // flat picture did. The number 2 below shows that a new full picture was begun.
  auto busy = Scene(64, 64, 77);
  Frame(busy.get());
  const auto v = Video();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(Header(v[1].bytes).number, 2);
  EXPECT_EQ(Areas(v[1].bytes).size(), 1u);
}

TEST_F(DiffTest, TestModeSendsTheDetectorsPictureAsADifference) {
  Enc.ImageInfoList().SetTestMode(kostmRectangles);
  auto bmp = Scene(64, 48);
  Frame(bmp.get());
  FillRect(bmp.get(), 4, 4, 10, 10, 0xFFFFFFFFu);
  Frame(bmp.get());
  const auto v = Video();
  ASSERT_EQ(v.size(), 2u);
  for (const auto& blk : v) {
    // Even the first frame, which would otherwise be picture number 1, keeps the number 0 here.
    EXPECT_EQ(Header(blk.bytes).number, 0);  // never a full picture
    const auto areas = Areas(blk.bytes);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].mode, 0);
  }
}

// A lost difference frame (refused, or reported later) asks for a full
// picture; a refused full picture is asked for again.
TEST_F(DiffTest, LostBlocksBringAFullPicture) {
  auto bmp = Scene(64, 48);
  Frame(bmp.get());
  FillRect(bmp.get(), 4, 4, 8, 8, 0xFFFFFFFFu);
  // From here the routing refuses the blocks but still records them, so the two refused ones are
  // among the six counted below.
  Routing.Accept = false;
  Frame(bmp.get());  // difference, refused
  FillRect(bmp.get(), 20, 4, 8, 8, 0xFF00FF00u);
  Frame(bmp.get());  // full picture, refused
  Routing.Accept = true;
  FillRect(bmp.get(), 30, 4, 8, 8, 0xFF0000FFu);
  Frame(bmp.get());  // full picture again
  FillRect(bmp.get(), 40, 4, 8, 8, 0xFF00FFFFu);
  Frame(bmp.get());  // difference
  // Asks for a full picture of video index 0. The request must win over the rule that an unchanged
  // frame is not sent.
  Enc.RequestFullFrame(0);
  Frame(bmp.get());  // unchanged, but asked for
  const auto v = Video();
  ASSERT_EQ(v.size(), 6u);
  std::vector<int> numbers;
  std::vector<bool> full;
  for (const auto& blk : v) {
    numbers.push_back(Header(blk.bytes).number);
    const auto a = Areas(blk.bytes);
    full.push_back(a.size() == 1 && a[0].w == 64 && a[0].h == 48);
  }
  EXPECT_EQ(full, (std::vector<bool>{true, false, true, true, false, true}));
  // The refused full picture and its repetition both carry the number 2, so a refusal does not use
  // a number up. The difference after it builds on 2, and the requested picture becomes 3.
  EXPECT_EQ(numbers, (std::vector<int>{1, 1, 2, 2, 2, 3}));
}

TEST(KoxBlurImage, BoxFilterRunsInPlaceAndKeepsLastRowAndColumn) {
  TKoxBitmap b(3, 3);
  std::fill(b.Data.begin(), b.Data.end(), 0x80000000u);
  b.ScanLine(1)[1] = 0x80090909u;
  // The white corner lies in the last row and column, which the filter leaves alone. It would also
  // spoil the result at (0,0) if the filter reached too far.
  b.ScanLine(2)[2] = 0x80FFFFFFu;
  KoxBlurImage(&b);
  // (0,0): rows 0,0,1 and columns 0,0,1: the centre pixel once: 9 / 9 = 1.
  EXPECT_EQ(b.ScanLine(0)[0], 0x80010101u);
  EXPECT_EQ(b.ScanLine(2)[2], 0x80FFFFFFu);  // last row and column kept
  // The last column keeps its 0 although the changed centre pixel is its neighbour.
  EXPECT_EQ(b.ScanLine(0)[2], 0x80000000u);
  EXPECT_EQ(b.ScanLine(1)[1] >> 24, 0x80u);  // alpha untouched
}

// Seeds of the area reader's fuzz target, written by the encoder itself
// (only when KELVORA_FUZZ_SEED_DIR names a folder).
TEST_F(DiffTest, FuzzSeedsWrite) {
  const char* dir = std::getenv("KELVORA_FUZZ_SEED_DIR");
  if (!dir) GTEST_SKIP() << "KELVORA_FUZZ_SEED_DIR not set";
  const std::string folder = std::string(dir) + "/sender_diff_areas";
  std::filesystem::create_directories(folder);
  int n = 0;
  for (const TKoEncodingType enc : {koetJPEGChange, koetHWLChange, koetBMPChange, koetPNGChange}) {
    Enc.Encoding = enc;
    Enc.FrameDifferenceInterval = 2;
    // The state is shared by the four encodings, so a full picture is asked for to make each
    // encoding begin with one.
    Enc.ImageInfoList().SetNeedSendFullFrame();
    auto bmp = Scene(24, 16, uint32_t(enc));
    // The rectangle drawn after the first frame gives the second one something to send. The one
    // drawn after the second frame is not sent any more.
    for (int i = 0; i < 2; ++i) {
      Frame(bmp.get());
      FillRect(bmp.get(), 2 + 4 * i, 2, 5, 5, 0xFF80C040u);
    }
  }
  // One more seed is a bare bitmap with no block around it, for input that starts directly at an
  // image.
  TMemoryStream bmpArea;
  Scene(5, 3)->SaveToStream(&bmpArea);
  std::ofstream(folder + "/bmp_area", std::ios::binary)
      .write(static_cast<const char*>(bmpArea.Memory()), std::streamsize(bmpArea.Size()));
  for (const TBlock& b : Video())
    std::ofstream(folder + "/seed" + std::to_string(++n), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.bytes.data()), std::streamsize(b.bytes.size()));
}

// ---- the receivers' picture ----

// The timing table's clock, fixed while the receiver pipeline draws.
Int64 FixedNow() { return 1000000; }
// Replaces the clock for the life of a test and empties the table on both sides, so no entry timed
// by one clock is ever judged by the other.
class TGUIDClockGuard {
public:
  TGUIDClockGuard() {
    KoxSetGUIDInfoClock(&FixedNow);
    ClearAllGUID();
  }
  ~TGUIDClockGuard() {
    ClearAllGUID();
    KoxSetGUIDInfoClock(nullptr);
  }
};

// Difference frames decoded by the receiver pipeline's decoding stage give
// exactly the picture the sender keeps for its receivers, for the lossless
// formats, with residuals, and again after a lost block.
class DiffRoundTripTest : public DiffTest {
protected:
  void SetUp() override {
    DiffTest::SetUp();
    Host.Views.Add(&View);
    Decode = new TKoMultiDecode(&Host);
    // Without latency a picture is shown in the same pass in which it was decoded, so the test
    // does not have to wait.
    Decode->paint()->VideoLatency = 0;
    Decode->paint()->SetOnGetImage([&](TObject*, TKoxBitmap* img, Integer, const TGUID&, const TGUID&, Word) {
      // Keeps a copy of the pixels, because the bitmap belongs to the painter.
      Shown = img->Data;
      ShownW = img->Width();
    });
  }
  // Runs before the members are destroyed, so the stage is freed while the host and the view it
  // uses still exist.
  void TearDown() override { KoxFreeThread(Decode); }
  // Hands the blocks not yet delivered to the decoding stage.
  void Deliver() {
    const auto v = Video();
    // Delivered counts the blocks already handed over, so every call continues where the last one
    // stopped.
    for (; Delivered < v.size(); ++Delivered) {
      TKoDataItem item(KO_KEY_VIDEO | (5 << 8), multi::HeaderFrom(9));
      TKoInfo info;
      info.VideoInfo.Encoding = TKoEncodingType(v[Delivered].info);
      auto s = multi::StreamOf(v[Delivered].bytes);
      TKoBaseDataItem* sub = item.AddDataStream(s.get(), 0, info);
      // The steps of the pipeline are called directly and in order: hand the block in, run one
      // decoding pass, let the painter draw. Shown is therefore up to date when Deliver returns.
      Decode->Decode(item.Key, item.HeaderPack, sub);
      Decode->DoPass();
      Decode->paint()->DoRepeat();
    }
  }
  // Declared before the host and the view so that it is destroyed after them and the clock stays
  // fixed while they go away.
  TGUIDClockGuard Clock;
  multi::THostDouble Host;
  multi::TViewDouble View;
  TKoMultiDecode* Decode = nullptr;
  TKoxPixels Shown;
  int ShownW = 0;
  size_t Delivered = 0;
};

TEST_F(DiffRoundTripTest, ReceiverShowsTheSendersCopyAfterEveryFrame) {
  for (const TKoEncodingType enc :
       {koetPNGChange, koetBMPChange, koetJPEGChange, koetHWLChange, koetMixFormatChange}) {
    Enc.Encoding = enc;
    Enc.FrameDifferenceInterval = 4;
    // The state still belongs to the encoding before. A full picture gives sender and receiver a
    // common start in the new one.
    Enc.ImageInfoList().SetNeedSendFullFrame();
    auto bmp = Scene(96, 64);
    for (int i = 0; i < 9; ++i) {
      // The remainders keep the rectangle inside the picture: x is at most 79 and 79 + 12 = 91 is
      // below 96, y at most 49 and 49 + 10 = 59 is below 64.
      FillRect(bmp.get(), (i * 13) % 80, (i * 7) % 50, 12, 10, 0xFF000000u | uint32_t(0x1F3D5B * (i + 1)));
      Frame(bmp.get());
      gTick += 40;
      Deliver();
      ASSERT_EQ(ShownW, 96) << "frame " << i;
      // Compared with the sender's copy and not with bmp, since lossy formats and residuals change
      // the pixels. What matters is that both sides are changed in the same way, or errors would
      // add up from frame to frame.
      EXPECT_TRUE(Shown == State()->RealSendBt.Data) << "encoding " << int(enc) << " frame " << i;
    }
    // A taken block that never reached the receiver: the next frame is a
    // full picture, after which both agree again.
    FillRect(bmp.get(), 0, 0, 20, 20, 0xFFABCDEFu);
    Frame(bmp.get());
    {
      std::lock_guard lock(Routing.Lock);
      // The block was not delivered yet, so after the removal the list is as long as Delivered
      // says and the next block is not skipped.
      Routing.Video.pop_back();
    }
    // The routing had accepted the block, so the encoder cannot know of the loss. This call takes
    // the place of the report.
    Enc.RequestFullFrame(0);
    FillRect(bmp.get(), 40, 30, 20, 20, 0xFF123456u);
    Frame(bmp.get());
    Deliver();
    EXPECT_TRUE(Shown == State()->RealSendBt.Data) << "after the drop, encoding " << int(enc);
    // The last block is a full picture, which carries no residuals. In the two lossless formats
    // the receiver must then have the source frame itself.
    if (enc == koetPNGChange || enc == koetBMPChange) {
      EXPECT_TRUE(Shown == bmp->Data);
    }
  }
}

// ---- threads ----

// Several sources encode at once while the main thread changes detector
// settings, asks for full pictures and reads the clock.
TEST(SenderEncodeThreads, SourcesEncodeWhileSettingsChange) {
  TObject owner;
  TRoutingDouble routing;
  // No clock is passed, so the encoder runs on its own one and not on the tests' gTick.
  TKoSenderEncoder enc(&owner, &routing);
  enc.Encoding = koetBMPChange;
  enc.FrameDifferenceInterval = 3;
  std::atomic<bool> stop{false};
  std::vector<std::thread> sources;
  for (Word index = 0; index < 3; ++index)
    sources.emplace_back([&, index] {
      // Each thread has its own video index, and with it its own frame state, and draws into a
      // bitmap of its own. What the threads share is the encoder and the routing double.
      auto bmp = Scene(48, 32, index);
      for (int i = 0; i < 30; ++i) {
        FillRect(bmp.get(), (i * 5) % 40, (i * 3) % 24, 6, 6, 0xFF000000u | uint32_t(i * 0x050301));
        TKoImageWrapper img;
        img.GetBitmap()->AssignKoxBitmap(bmp.get());
        enc.EncodeFrame(&img, GuidOf(1), index);
      }
    });
  std::thread main([&] {
    int n = 0;
    while (!stop.load()) {
      // The value wanders between 8, 9 and 10, so the detectors' settings keep changing while
      // frames are being compared.
      enc.ImageInfoList().SetPixelColorThreshold(8 + (n % 3));
      enc.RequestFullFrame(Word(n % 3));
      enc.ImageInfoList().SetNeedSendFullFrame();
      (void)enc.GetTickCountSinceStart();
      ++n;
      std::this_thread::yield();
    }
  });
  // The sources are joined first and the stop flag is set afterwards, so the settings go on
  // changing until the last frame is encoded.
  for (auto& t : sources) t.join();
  stop = true;
  main.join();
  std::lock_guard lock(routing.Lock);
  // How many blocks are sent depends on timing. Certain is only that the first frame of each of
  // the three sources brings one.
  EXPECT_GE(routing.Video.size(), 3u);
  // A block put together from the work of two threads would fail its checksum here.
  for (const auto& blk : routing.Video) EXPECT_TRUE(CrcHolds(blk.bytes));
}

}  // namespace
}  // namespace kelvora::test::sender
