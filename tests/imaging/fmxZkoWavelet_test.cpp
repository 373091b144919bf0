/*
 * Tests of the wavelet codec's public behaviour with tolerances rather than fixed fingerprints:
 * quality mapping, size limits, round trips, refusal of bad streams, grey images and files. Most
 * tests build a synthetic picture, run it through a sending codec to get bytes, and feed those to
 * a second codec whose bitmap is then compared with the source. Encoding from a source bitmap
 * enlarges each side by one, so decoded pictures are one pixel wider and higher than their input.
 * Several tests deliberately reuse one codec, because what it keeps after a refused or damaged
 * stream is part of what they check.
 */
#include "imaging/fmxZkoWavelet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "imaging/fmxZkoHWLStream.h"
#include "imaging/fmxZkoWaveletTransform.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

using test::PixelAt;

using Bytes = std::vector<uint8_t>;

// A picture with smooth areas, edges and some noise.
std::unique_ptr<TBitmap> Picture(int w, int h, unsigned seed = 1) {
  auto bmp = std::make_unique<TBitmap>(w, h);
  TBitmapData d;
  EXPECT_TRUE(bmp->Map(TMapAccess::Write, d));
  // The fixed seed makes a picture repeatable within a run, but the standard leaves the algorithm
  // of uniform_int_distribution to the library. Pixels may therefore differ between platforms, so
  // expectations on these pictures must use tolerances, not exact values.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The divisor is at least 1 because a 1 x 1 picture is requested further down. Clamping
      // matters at the ends of the ramp: a noise value of -6 at x = 0 would otherwise give a
      // negative number whose sign bits spill into the other channels.
      const int r = std::clamp(x * 255 / std::max(w - 1, 1) + noise(rng), 0, 255);
      const int g = std::clamp((x / 8 + y / 8) % 2 ? 200 : 40, 0, 255);
      const int b = std::clamp(y * 255 / std::max(h - 1, 1) + noise(rng), 0, 255);
      d.SetPixel(x, y, 0xFF000000u | r << 16 | g << 8 | b);
    }
  }
  bmp->Unmap(d);
  return bmp;
}

// Selects the source, resets the parameters and then applies the quality, in that order, so that
// the reset cannot undo the quality. Because of the reset, one codec can encode several pictures
// or qualities in turn.
Bytes Encode(TWavelet& codec, TBitmap* image, int quality) {
  codec.SetSourceImage(image);
  codec.SetDefault();
  codec.SetCompressionQuality(quality);
  TBytesStream s;
  EXPECT_TRUE(codec.WriteHWLToStream(&s));
  return s.Bytes();
}

// Needs at least HWL_HeaderSize bytes, since the parser is given only a pointer and no length.
HWL_Header HeaderOf(const Bytes& b) {
  EXPECT_GE(b.size(), static_cast<size_t>(HWL_HeaderSize));
  return HWLHeaderFromBytes(b.data());
}

TEST(Wavelet, QualityMapsOntoThresholdDepthAndBits) {
  // 63 x 63 is coded as 64 x 64, which allows depth 5.
  auto image = Picture(63, 63);
  struct Case {
    // The expected readBack values fit 80 + quality / 5, rounded, with quality first clamped to
    // 0..100: 70 gives 94, 98 gives 99.6 and so 100, and -5 counts as 0 and gives 80. Reading the
    // quality back therefore does not return the number that was set.
    int quality, readBack, depth, bitsY, bitsUV;
  } cases[] = {
      {100, 100, 0, 8, 8}, {70, 94, 2, 6, 6}, {50, 90, 3, 4, 4},   {30, 86, 5, 3, 3},
      {0, 80, 5, 3, 1},    {-5, 80, 5, 3, 1}, {150, 100, 0, 8, 8}, {98, 100, 0, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    // A new codec for each case, so no parameter of the previous quality can carry over.
    TWavelet codec;
    const Bytes b = Encode(codec, image.get(), c.quality);
    EXPECT_EQ(codec.GetCompressionQuality(), c.readBack);
    EXPECT_EQ(codec.CompressionQuality(), c.readBack);
    const HWL_Header h = HeaderOf(b);
    EXPECT_EQ(h.width, 64);
    EXPECT_EQ(h.height, 64);
    EXPECT_EQ(h.bpp, 24);
    EXPECT_EQ(h.depth, c.depth);
    EXPECT_EQ(h.quantbitsy, c.bitsY);
    EXPECT_EQ(h.quantbitsu, c.bitsUV);
    EXPECT_EQ(h.quantbitsv, c.bitsUV);
  }
}

TEST(Wavelet, SourcesAreEnlargedByOneAndDepthFollowsTheEnlargedSize) {
  struct Case {
    // Above 0, the expected depths fit the rule that both coded sides divide by 2 to the power
    // depth + 1. For 640 x 480, 480 / 32 = 15 is whole but 480 / 64 is not, hence depth 4. An odd
    // coded side, as in 641 x 481, leaves depth 0.
    int w, h, codedW, codedH, depth;
  } cases[] = {{639, 479, 640, 480, 4}, {640, 480, 641, 481, 0}, {2, 2, 3, 3, 0}, {1, 1, 2, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    TWavelet codec;
    auto image = Picture(c.w, c.h);
    const HWL_Header h = HeaderOf(Encode(codec, image.get(), 0));  // quality 0 asks for depth 7
    EXPECT_EQ(h.width, c.codedW);
    EXPECT_EQ(h.height, c.codedH);
    EXPECT_EQ(h.depth, c.depth);
  }
}

TEST(Wavelet, SourcesOutsideTheCodableSizesWriteNothing) {
  TWavelet codec;
  TBytesStream s;
  auto picture = Picture(8, 8);
  codec.SetSourceImage(picture.get());
  EXPECT_FALSE(codec.WriteHWLToStream(&s)) << "no coding parameters set yet";
  // The limit applies to the enlarged size: 3000 becomes 3001, one more than the 3000 a header may
  // carry. 32767 becomes 32768, which no longer fits a signed 16-bit integer.
  TBitmap empty, wide(3000, 4), huge(32767, 2);
  for (TBitmap* image : {&empty, &wide, &huge}) {
    codec.SetSourceImage(image);
    codec.SetDefault();
    codec.SetCompressionQuality(70);
    EXPECT_FALSE(codec.WriteHWLToStream(&s));
    // The stream is shared by all the attempts, so a size of 0 also shows that no earlier refusal
    // left a partial header behind.
    EXPECT_EQ(s.Size(), 0);
  }
  // The loop has already set the coding parameters, so this refusal comes from the null source and
  // not from missing parameters.
  codec.SetSourceImage(nullptr);
  EXPECT_FALSE(codec.WriteHWLToStream(&s));
}

TEST(Wavelet, QualityHundredRoundTripsWithinRounding) {
  const int w = 40, h = 30;
  auto image = Picture(w, h, 9);
  TWavelet sender, receiver;
  TBytesStream s(Encode(sender, image.get(), 100));
  s.Seek(0, soEnd);
  s.WriteBuffer("tail", 4);  // the next block of a packet
  s.SetPosition(0);
  ASSERT_TRUE(receiver.ReadHWLFromStream(&s));
  // The decoder must stop exactly at the end of its own data, or the reader of the following block
  // would start at the wrong byte.
  EXPECT_EQ(s.Position(), s.Size() - 4);

  TBitmap* out = receiver.BitmapHWL();
  ASSERT_EQ(out->Width(), w + 1);
  ASSERT_EQ(out->Height(), h + 1);
  TBitmapData src, dst;
  ASSERT_TRUE(image->Map(TMapAccess::Read, src));
  ASSERT_TRUE(out->Map(TMapAccess::Read, dst));
  int worst = 0;
  // Only the source's own 40 x 30 area is compared; the decoded column 40 and row 30 come from the
  // enlargement and have no source pixel.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t a = src.GetPixel(x, y), b = dst.GetPixel(x, y);
      EXPECT_EQ(b >> 24, 0xFFu) << "opaque";
      for (int shift : {0, 8, 16}) {
        worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
      }
    }
  }
  out->Unmap(dst);
  image->Unmap(src);
  EXPECT_LE(worst, 2);
}

TEST(Wavelet, LowerQualityCodesSmallerAndStillResemblesTheSource) {
  const int w = 127, h = 95;  // coded as 128 x 96, so depths above 0 apply
  auto image = Picture(w, h, 4);
  TWavelet sender, receiver;
  const Bytes best = Encode(sender, image.get(), 100);
  const Bytes q70 = Encode(sender, image.get(), 70);
  const Bytes q20 = Encode(sender, image.get(), 20);
  EXPECT_LT(q70.size(), best.size());
  EXPECT_LT(q20.size(), q70.size());

  TBytesStream s(q70);
  ASSERT_TRUE(receiver.ReadHWLFromStream(&s));
  TBitmapData src, dst;
  ASSERT_TRUE(image->Map(TMapAccess::Read, src));
  ASSERT_TRUE(receiver.BitmapHWL()->Map(TMapAccess::Read, dst));
  double total = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int shift : {0, 8, 16}) {
        total +=
            std::abs(int((src.GetPixel(x, y) >> shift) & 0xFF) - int((dst.GetPixel(x, y) >> shift) & 0xFF));
      }
    }
  }
  receiver.BitmapHWL()->Unmap(dst);
  image->Unmap(src);
  // 127 x 95 x 3 is 36195 samples, so the summed error has to stay below 144780.
  EXPECT_LT(total / (w * h * 3), 4.0) << "mean error per channel";
}

TEST(Wavelet, ShortOrRefusedStreamsChangeNothing) {
  TWavelet sender, receiver;
  auto first = Picture(20, 10, 1);
  Bytes good = Encode(sender, first.get(), 90);
  TBytesStream s(good);
  ASSERT_TRUE(receiver.ReadHWLFromStream(&s));
  const uint32_t before = PixelAt(receiver.BitmapHWL(), 5, 5);

  // 38 bytes left after the position.
  TBytesStream tiny(Bytes(good.begin(), good.begin() + 40));
  tiny.SetPosition(2);
  EXPECT_FALSE(receiver.ReadHWLFromStream(&tiny));
  // With too few bytes for a start, the position does not move. The refusals below differ: there
  // the header has been consumed and the stream stands just after it.
  EXPECT_EQ(tiny.Position(), 2);

  // A refused header: the stream is left after it.
  Bytes refused = good;
  refused[11] = 17;  // depth
  TBytesStream r(refused);
  EXPECT_FALSE(receiver.ReadHWLFromStream(&r));
  EXPECT_EQ(r.Position(), HWL_HeaderSize);

  for (TBitmap* b : {receiver.BitmapHWL()}) {
    // 21 x 11 is the enlarged 20 x 10 picture of the first, successful decode.
    EXPECT_EQ(b->Width(), 21);
    EXPECT_EQ(b->Height(), 11);
    EXPECT_EQ(PixelAt(b, 5, 5), before);
  }

  // A body cut short: refused before anything is sized for it, so the
  // display keeps its size and picture.
  auto second = Picture(30, 12, 2);
  Bytes other = Encode(sender, second.get(), 90);
  // Dropping a single byte is the tightest case: the length check has to count the whole body, not
  // just find that some of it is there.
  other.resize(other.size() - 1);
  TBytesStream cut(other);
  EXPECT_FALSE(receiver.ReadHWLFromStream(&cut));
  EXPECT_EQ(cut.Position(), HWL_HeaderSize);
  EXPECT_EQ(receiver.BitmapHWL()->Width(), 21);
  EXPECT_EQ(PixelAt(receiver.BitmapHWL(), 5, 5), before);
}

// The largest header a reader accepts, with no planes after it: the reader
// must find the stream short before it sizes bitmaps and planes for
// 3000 x 3000 (about 1 GB of working planes).
Bytes LargeHeaderAlone() {
  HWL_Header h;
  h.width = h.height = 3000;
  h.bpp = 24;
  h.quantbitsy = h.quantbitsu = h.quantbitsv = 8;
  Bytes raw(HWL_HeaderSize);
  HWLHeaderToBytes(h, raw.data());
  return raw;
}

TEST(Wavelet, AHeaderWithoutItsPlanesIsRefusedBeforeAnythingIsSized) {
  const Bytes raw = LargeHeaderAlone();
  // Establishes that the header itself is acceptable, so that the refusal below can only come from
  // the absent planes.
  ASSERT_TRUE(HWLHeaderValid(HWLHeaderFromBytes(raw.data())));
  TWavelet receiver;
  TBytesStream s(raw);
  EXPECT_FALSE(receiver.ReadHWLFromStream(&s));
  EXPECT_EQ(s.Position(), HWL_HeaderSize);
  // 1 x 1 is the size of the display bitmap before a first successful decode.
  EXPECT_EQ(receiver.BitmapHWL()->Width(), 1);
  EXPECT_EQ(receiver.BitmapHWL()->Height(), 1);
  // The codec still decodes a real image afterwards.
  TWavelet sender;
  auto image = Picture(9, 7, 4);
  TBytesStream good(Encode(sender, image.get(), 80));
  EXPECT_TRUE(receiver.ReadHWLFromStream(&good));
  EXPECT_EQ(receiver.BitmapHWL()->Width(), 10);
}

TEST(Wavelet, GreyStreamsDecodeGrey) {
  // A grey image written by the stream writer, as a peer would send it.
  const int w = 16, h = 8;
  std::vector<double> grey(w * h), coef(w * h);
  // 37 is odd, so the 128 samples are all different and spread over 0..255, with steep steps
  // between neighbours.
  for (int i = 0; i < w * h; ++i) grey[i] = (i * 37) % 256;
  WaveletGS(grey.data(), coef.data(), w, h, w, h, 1);
  std::vector<int32_t> q(w * h);
  // A table has depth + 2 entries, here 3 for depth 1.
  std::vector<double> table(3);
  WaveletQuantGS(coef.data(), q.data(), w, h, 1, 8, table.data());
  TBytesStream s;
  ASSERT_TRUE(WriteHWLToStream(&s, q, {}, {}, w, h, 8, 1, table, {}, {}, 8, 0, 0));
  // Decoding starts at the current position, so the stream just written has to be rewound.
  s.SetPosition(0);
  TWavelet receiver;
  ASSERT_TRUE(receiver.ReadHWLFromStream(&s));
  TBitmapData d;
  ASSERT_TRUE(receiver.BitmapHWL()->Map(TMapAccess::Read, d));
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t p = d.GetPixel(x, y);
      EXPECT_EQ(p >> 24, 0xFFu);
      EXPECT_EQ(p & 0xFF, (p >> 8) & 0xFF);
      EXPECT_EQ(p & 0xFF, (p >> 16) & 0xFF);
      worst = std::max(worst, std::abs(int(p & 0xFF) - int(grey[y * w + x])));
    }
  }
  receiver.BitmapHWL()->Unmap(d);
  EXPECT_LE(worst, 4);
}

TEST(Wavelet, FrameCopyFollowsEveryDecode) {
  TWavelet sender, receiver;
  auto a = Picture(12, 12, 1);
  TBytesStream s1(Encode(sender, a.get(), 100));
  ASSERT_TRUE(receiver.ReadHWLFromStream(&s1));
  TKoxBitmap* frame = receiver.GetBitmapHWL();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->Width(), 13);
  EXPECT_EQ(frame->ScanLine(3)[4], PixelAt(receiver.BitmapHWL(), 4, 3));

  auto b = Picture(20, 6, 2);
  TBytesStream s2(Encode(sender, b.get(), 100));
  ASSERT_TRUE(receiver.ReadHWLFromStream(&s2));
  // The same frame object is reused and resized, here from 13 x 13 to 21 x 7. A caller may keep
  // the pointer across decodes, but must read the size and scan lines again.
  EXPECT_EQ(receiver.GetBitmapHWL(), frame);
  EXPECT_EQ(frame->Width(), 21);
  EXPECT_EQ(frame->Height(), 7);
  EXPECT_EQ(frame->ScanLine(5)[17], PixelAt(receiver.BitmapHWL(), 17, 5));
}

// Corrupted and cut streams through the whole decoder, tables included (NaN,
// infinities and subnormal factors reach the transforms): it returns and the
// sanitizers stay quiet.
TEST(Wavelet, CorruptedStreamsDecodeSafely) {
  // 23 x 15 is coded at depth 2; 24 x 16 (coded as 25 x 17) at depth 0, the
  // decoder's fused path.
  for (auto [w, h] : {std::pair{23, 15}, std::pair{24, 16}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    TWavelet sender, receiver;
    auto image = Picture(w, h, 3);
    const Bytes good = Encode(sender, image.get(), 60);
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
    std::uniform_int_distribution<size_t> anywhere(0, good.size() - 1), header(0, HWL_HeaderSize - 1),
        tables(HWL_HeaderSize, HWL_HeaderSize + 3 * 8 * 4);
    for (int round = 0; round < 3000; ++round) {
      Bytes bad = good;
      for (int e = 0; e < 1 + round % 3; ++e) {
        const int where = coin(rng);
        // A quarter of the edits hit the header, a quarter the area just after it where the tables
        // lie, and half any byte. Uniform choice alone would seldom reach the few header bytes.
        const size_t at = where == 0 ? header(rng) : where == 1 ? tables(rng) : anywhere(rng);
        // The table range is a fixed 96 bytes past the header and can exceed a short stream, so
        // the index is held to the last byte.
        bad[std::min(at, bad.size() - 1)] = static_cast<uint8_t>(byte(rng));
      }
      // One round in four is also cut, to anything from 0 bytes to one less than the full length.
      if (coin(rng) == 0) bad.resize(anywhere(rng));
      TBytesStream s(bad);
      (void)receiver.ReadHWLFromStream(&s);
    }
    // Hostile factors decoded, then a good image still decodes.
    TBytesStream s(good);
    // This is the receiver that took all 3000 damaged streams, so it also shows that none of them
    // left it unable to decode.
    EXPECT_TRUE(receiver.ReadHWLFromStream(&s));
  }
}

class WaveletFiles : public testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDown deletes with everything in it.
    dir = std::filesystem::temp_directory_path() / ("kelvora-wavelet-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
  std::filesystem::path dir;
};

TEST_F(WaveletFiles, GreyPictureFileSavesAndOpensAsGreyHWL) {
  auto picture = std::make_unique<TBitmap>(32, 16);
  TBitmapData d;
  ASSERT_TRUE(picture->Map(TMapAccess::Write, d));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      // The ramp runs from 0 to 31 * 8 = 248, so the mask never wraps it. Equal channels are what
      // lead to the 8 bpp header expected below.
      const uint32_t v = (x * 8) & 0xFF;
      d.SetPixel(x, y, 0xFF000000u | v << 16 | v << 8 | v);
    }
  picture->Unmap(d);
  picture->SaveToFile(Path("grey.png"));

  TWavelet codec;
  codec.LoadFileBMP(Path("grey.png"));
  codec.LoadFileBMP(Path("missing.png"));  // only the first load counts
  codec.ReCalcHWL();
  ASSERT_TRUE(codec.SaveHWL(Path("grey.hwl")));
  HWL_Header h;
  ReadHeaderHWL(Path("grey.hwl"), h);
  EXPECT_EQ(h.bpp, 8);
  // The width stays 32: a picture loaded from a file is not enlarged, unlike one written through
  // WriteHWLToStream.
  EXPECT_EQ(h.width, 32);
  EXPECT_EQ(h.depth, 3);
  EXPECT_EQ(h.quantbitsy, 6);

  TWavelet viewer;
  ASSERT_TRUE(viewer.OpenHWL(Path("grey.hwl")));
  ASSERT_EQ(viewer.BitmapHWL()->Width(), 32);
  TBitmapData o;
  ASSERT_TRUE(viewer.BitmapHWL()->Map(TMapAccess::Read, o));
  for (int x = 0; x < 32; ++x) {
    const uint32_t p = o.GetPixel(x, 7);
    EXPECT_EQ(p & 0xFF, (p >> 16) & 0xFF);
    EXPECT_NEAR(int(p & 0xFF), (x * 8) & 0xFF, 12) << x;
  }
  viewer.BitmapHWL()->Unmap(o);

  EXPECT_THROW((void)viewer.OpenHWL(Path("missing.hwl")), EFOpenError);
}

TEST_F(WaveletFiles, AFileHoldingOnlyAHeaderRaisesBeforeAnythingIsSized) {
  {
    const Bytes raw = LargeHeaderAlone();
    // The inner scope closes the file before the viewer opens it.
    TFileStream f(Path("header.hwl"), fmCreate);
    f.WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  }
  TWavelet viewer;
  // A short file raises an exception, whereas ReadHWLFromStream reports the same header-only data
  // by returning false.
  EXPECT_THROW((void)viewer.OpenHWL(Path("header.hwl")), EReadError);
  EXPECT_EQ(viewer.BitmapHWL()->Width(), 1);
  EXPECT_EQ(viewer.BitmapHWL()->Height(), 1);
}

}  // namespace
}  // namespace kelvora
