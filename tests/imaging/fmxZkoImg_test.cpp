// The image wrapper with each of its three coders: libjpeg, our IJL library
// and the framework's codecs (Qt, offscreen).
#include "imaging/fmxZkoImg.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZko_IJL.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "jpeg_samples.h"
#include "rtl/Classes.h"

namespace kelvora {
namespace {

using namespace jpegtest;

// The coders that can do the work themselves. koctAuto and koctImgDecmp are left out because they
// resolve to one of these, as the coder choice test shows.
const TKoCoderType kCoders[] = {koctLibJpeg, koctIntelJpeg, koctStandart};

// Which libraries are loaded is state shared by the whole process, and one test swaps them for
// names that do not exist. TearDown loads the real ones again, so that a test which stopped half
// way does not change the coder used by the next.
class ImageWrapperTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (!libJPEG_InitDone()) fmxZko_libJPEG_IO_RestartWith(KoxLibJpegLibraryName);
    if (!IsIJL()) ijlLoadDll(KoxIJLLibraryName);
    ASSERT_TRUE(libJPEG_InitDone());
    ASSERT_TRUE(IsIJL());
  }

  // Loading and saving have separate current coders, and both are checked, since a fallback to
  // another coder would let a test pass without exercising the one it names. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  static std::unique_ptr<TKoImageWrapper> WrapperFor(TKoCoderType coder) {
    auto w = std::make_unique<TKoImageWrapper>();
    w->SetCoderType(coder);
    EXPECT_EQ(w->CurCoderTypeL, coder);
    EXPECT_EQ(w->CurCoderTypeS, coder);
    return w;
  }
};

// Pixels are stored row after row without padding, as 32-bit values with alpha in the top byte. At
// width 30 the point (15, 10) is entry 315. The point must lie inside the bitmap.
uint32_t At(const TKoxBitmap& b, int x, int y) { return b.Data[size_t(y) * b.Width() + x]; }

// Samples the middle of each quadrant, far from the borders where JPEG compression blurs colours.
// For 64 x 48 these are (16, 12), (48, 12), (16, 36) and (48, 36). A wrong size ends this helper
// before a pixel is read, but the calling test goes on.
void ExpectQuadrants(const TKoxBitmap& b, int w, int h, const std::string& what) {
  ASSERT_EQ(b.Width(), w) << what;
  ASSERT_EQ(b.Height(), h) << what;
  for (int q = 0; q < 4; ++q) {
    const int x = q % 2 == 0 ? w / 4 : 3 * w / 4, y = q < 2 ? h / 4 : 3 * h / 4;
    EXPECT_TRUE(Near(At(b, x, y), kQuadrant[q], 12)) << what << " quadrant " << q;
  }
}

TEST_F(ImageWrapperTest, CoderChoiceFollowsAvailability) {
  const auto jpeg = QuadrantJpeg(64, 48);
  struct Case {
    bool LibJpeg, Ijl;
    TKoCoderType Expected;
  };
  // With both libraries present libjpeg wins, then IJL, and the framework's codecs remain when
  // neither loads.
  for (const Case c : {Case{true, true, koctLibJpeg},
                       {false, true, koctIntelJpeg},
                       {true, false, koctLibJpeg},
                       {false, false, koctStandart}}) {
    // A name that cannot be loaded stands for an absent library. This has to happen before the
    // wrapper is constructed, because the test expects the automatic choice to be in place right
    // after construction.
    fmxZko_libJPEG_IO_RestartWith(c.LibJpeg ? KoxLibJpegLibraryName : "libkelvora-bogus-jpeg.so.62");
    ijlLoadDll(c.Ijl ? KoxIJLLibraryName : "libkelvora-bogus-ijl.so");
    TKoImageWrapper w;
    EXPECT_EQ(w.CoderType(), koctAuto);
    EXPECT_EQ(w.CurCoderTypeL, c.Expected) << c.LibJpeg << c.Ijl;
    EXPECT_EQ(w.CurCoderTypeS, c.Expected);
    EXPECT_FALSE(w.IsImgError);
    // The chosen coder works.
    TMemoryStream s;
    Fill(s, jpeg);
    EXPECT_TRUE(w.LoadFromStream(&s, 0, nullptr));
    ExpectQuadrants(*w.GetBitmap(), 64, 48, "auto");
  }
  // The table below expects both libraries to be available again, so they are restored here and
  // not left to TearDown.
  fmxZko_libJPEG_IO_RestartWith(KoxLibJpegLibraryName);
  ijlLoadDll(KoxIJLLibraryName);

  struct Asked {
    TKoCoderType Value, Expected;
  };
  // CoderType keeps the value asked for even when another coder does the work: koctImgDecmp is
  // reported back, while the framework's codecs are what load and save.
  for (const Asked a : {Asked{koctAuto, koctLibJpeg},
                        {koctLibJpeg, koctLibJpeg},
                        {koctIntelJpeg, koctIntelJpeg},
                        {koctStandart, koctStandart},
                        {koctImgDecmp, koctStandart}}) {
    TKoImageWrapper w;
    w.SetCoderType(a.Value);
    EXPECT_EQ(w.CoderType(), a.Value);
    EXPECT_EQ(w.CurCoderTypeL, a.Expected) << int(a.Value);
    EXPECT_EQ(w.CurCoderTypeS, a.Expected);
  }
  EXPECT_FALSE(TKoImageWrapper::IsImgDecmpAvailable());
}

TEST_F(ImageWrapperTest, RoundTripThroughEachCoder) {
  const int w = 128, h = 96;
  for (TKoCoderType coder : kCoders) {
    auto wrapper = WrapperFor(coder);
    // From the wrapper's own frame.
    TKoxBitmap* own = wrapper->GetBitmap();
    own->SetSize(w, h);
    own->Data = QuadrantPixels(w, h);
    own->ModifiedData = true;
    TMemoryStream s;
    // A null bitmap means the wrapper's own frame as the source, and a null target in
    // LoadFromStream means the same for the result.
    ASSERT_TRUE(wrapper->SaveToStream(&s, nullptr, 90)) << int(coder);
    // Saving leaves the position behind the image, so the stream is rewound before it is read.
    s.SetPosition(0);
    TKoxBitmap back;
    ASSERT_TRUE(wrapper->LoadFromStream(&s, 0, &back)) << int(coder);
    ExpectQuadrants(back, w, h, "own frame, coder " + std::to_string(coder));
    // JPEG carries no alpha, so the loader has to fill in an opaque value for every pixel.
    for (uint32_t px : back.Data) ASSERT_EQ(px >> 24, 0xFFu);

    // From a framework bitmap, into the wrapper's frame.
    TBitmap* framework = back.GetBitmap();
    TMemoryStream s2;
    ASSERT_TRUE(wrapper->SaveToStream(&s2, framework, 90));
    s2.SetPosition(0);
    ASSERT_TRUE(wrapper->LoadFromStream(&s2, int(s2.Size()), nullptr));
    ExpectQuadrants(*wrapper->GetBitmap(), w, h, "framework bitmap, coder " + std::to_string(coder));
    EXPECT_FALSE(wrapper->IsImgError);
  }
}

// A frame whose framework bitmap was drawn on is saved as it shows (the IJL
// road encodes the frame's buffer as it is).
TEST_F(ImageWrapperTest, SaveTakesChangesMadeOnTheFrameworkBitmap) {
  for (TKoCoderType coder : {koctLibJpeg, koctStandart}) {
    auto wrapper = WrapperFor(coder);
    TKoxBitmap* own = wrapper->GetBitmap();
    own->SetSize(64, 64);
    own->Data = QuadrantPixels(64, 64);
    own->ModifiedData = true;
    // Data still holds the quadrants while the framework bitmap is now one flat colour. Finding
    // that colour in the reloaded image tells which of the two was saved.
    own->GetBitmap()->Clear(0xFF102030);
    own->Modified = true;
    TMemoryStream s;
    ASSERT_TRUE(wrapper->SaveToStream(&s, nullptr, 95));
    s.SetPosition(0);
    TKoxBitmap back;
    ASSERT_TRUE(wrapper->LoadFromStream(&s, 0, &back));
    EXPECT_TRUE(Near(At(back, 40, 40), 0xFF102030, 8)) << int(coder);
  }
}

TEST_F(ImageWrapperTest, StreamPositionAfterLoad) {
  const auto a = QuadrantJpeg(80, 60);
  const auto b = QuadrantJpeg(40, 30);
  auto corrupt = a;
  // Wipes the later part of the image but keeps its last two bytes, the end marker, so the length
  // and the end of the data stay as they were.
  for (size_t i = corrupt.size() / 3; i < corrupt.size() - 2; ++i) corrupt[i] = 0;
  const std::vector<uint8_t> junk(100, 0x11);
  for (TKoCoderType coder : kCoders) {
    for (const std::vector<uint8_t>* first : std::vector<const std::vector<uint8_t>*>{&a, &corrupt}) {
      std::vector<uint8_t> bytes = junk;
      bytes.insert(bytes.end(), first->begin(), first->end());
      bytes.insert(bytes.end(), b.begin(), b.end());
      TMemoryStream s;
      Fill(s, bytes);
      s.SetPosition(100);
      auto wrapper = WrapperFor(coder);
      // The size limits the load to the first image, which starts after 100 bytes of junk and is
      // followed directly by the second.
      const bool ok = wrapper->LoadFromStream(&s, int(first->size()), nullptr);
      const int64_t end = 100 + int64_t(first->size());
      if (first == &a) {
        EXPECT_TRUE(ok) << int(coder);
        ExpectQuadrants(*wrapper->GetBitmap(), 80, 60, "first image");
      }
      if (coder == koctLibJpeg) {
        // Read in 4096-byte blocks from the start position.
        EXPECT_GE(s.Position(), end);
        // Whole blocks are counted from the start of the image. An image of 5000 bytes would end
        // at 5100, and two blocks would take the position to 100 + 8192 = 8292, less than one
        // block too far, unless the stream ends first. A caller that reads several images in a row
        // cannot rely on the position with this coder.
        EXPECT_LT(s.Position(), end + 4096);
        EXPECT_TRUE((s.Position() - 100) % 4096 == 0 || s.Position() == s.Size());
      } else {
        // The other two coders stop exactly at start plus size, even when the image is corrupt, so
        // the next load can begin without a seek.
        EXPECT_EQ(s.Position(), end) << int(coder) << (first == &a ? " good" : " corrupt");
        // The second image follows.
        ASSERT_TRUE(wrapper->LoadFromStream(&s, int(b.size()), nullptr));
        EXPECT_EQ(wrapper->GetBitmap()->Width(), 40);
      }
    }
  }
}

TEST_F(ImageWrapperTest, SizeBelowOneReadsTheRestFromThePosition) {
  const auto a = QuadrantJpeg(80, 60);
  for (TKoCoderType coder : kCoders) {
    for (int size : {0, -1}) {
      // The junk before the image shows that the rest is taken from the current position and not
      // from the start of the stream.
      std::vector<uint8_t> bytes(333, 0x22);
      bytes.insert(bytes.end(), a.begin(), a.end());
      TMemoryStream s;
      Fill(s, bytes);
      s.SetPosition(333);
      auto wrapper = WrapperFor(coder);
      ASSERT_TRUE(wrapper->LoadFromStream(&s, size, nullptr)) << int(coder);
      ExpectQuadrants(*wrapper->GetBitmap(), 80, 60, "rest of stream");
      EXPECT_EQ(s.Position(), s.Size());
    }
  }
}

TEST_F(ImageWrapperTest, StreamPositionAfterSave) {
  TKoxBitmap frame(50, 40);
  frame.Data = QuadrantPixels(50, 40);
  for (TKoCoderType coder : kCoders) {
    auto wrapper = WrapperFor(coder);
    TMemoryStream s;
    s.WriteBuffer("HEAD", 4);
    const std::vector<uint8_t> tail(30000, 'z');
    s.WriteBuffer(tail.data(), int64_t(tail.size()));
    s.SetPosition(4);
    ASSERT_TRUE(wrapper->SaveToStream(&s, frame.GetBitmap(), 90));
    const auto bytes = StreamBytes(s);
    const int64_t pos = s.Position();
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "HEAD");
    // Checked with ASSERT because the lines below index the bytes before this position.
    ASSERT_GT(pos, 8);
    // FF D8 opens a JPEG and FF D9 closes it. Finding them at 4 and right before the final
    // position shows that the image fills exactly that range.
    EXPECT_EQ(bytes[4], 0xFF);
    EXPECT_EQ(bytes[5], 0xD8);
    EXPECT_EQ(bytes[pos - 2], 0xFF);
    EXPECT_EQ(bytes[pos - 1], 0xD9);
    if (coder == koctLibJpeg)
      EXPECT_EQ(s.Size(), int64_t(4 + tail.size()));  // written over, not cut
    else
      EXPECT_EQ(s.Size(), pos);  // the JPEG ends the stream
    s.SetPosition(4);
    TKoxBitmap back;
    // The size is passed because after a libjpeg save the old 'z' bytes still follow the image.
    ASSERT_TRUE(wrapper->LoadFromStream(&s, int(pos - 4), &back));
    ExpectQuadrants(back, 50, 40, "saved at 4, coder " + std::to_string(coder));
  }
}

TEST_F(ImageWrapperTest, FilesRoundTripAndReplaceWhatTheFrameShowed) {
  const std::string path = TempPath("wrapper.jpg");
  for (TKoCoderType coder : kCoders) {
    auto wrapper = WrapperFor(coder);
    TKoxBitmap* own = wrapper->GetBitmap();
    own->SetSize(72, 56);
    own->Data = QuadrantPixels(72, 56);
    own->ModifiedData = true;
    ASSERT_TRUE(wrapper->SaveToFile(path, nullptr, 90)) << int(coder);

    // A target that a view has painted already: its framework bitmap exists
    // and holds the old picture.
    TKoxBitmap target(10, 10);
    target.FillData(0);
    // Called for its side effect: it creates the framework bitmap, so the load has an outdated
    // picture to replace.
    target.GetBitmap();
    ASSERT_TRUE(wrapper->LoadFromFile(path, &target)) << int(coder);
    ExpectQuadrants(target, 72, 56, "file, coder " + std::to_string(coder));
    TBitmapData d;
    // Checks the bitmap a view would paint, since correct pixels in Data do not prove that this
    // copy was refreshed.
    TBitmap* shown = target.GetBitmap();
    ASSERT_EQ(shown->Width(), 72);
    ASSERT_TRUE(shown->Map(TMapAccess::Read, d));
    EXPECT_TRUE(Near(d.GetPixel(10, 10), kQuadrant[0], 12));
    shown->Unmap(d);

    TBitmap framework(30, 20);
    framework.Clear(0xFF00FF00);
    ASSERT_TRUE(wrapper->SaveToFile(path, &framework, 90));
    ASSERT_TRUE(wrapper->LoadFromFile(path, nullptr));
    EXPECT_EQ(wrapper->GetBitmap()->Width(), 30);
    EXPECT_TRUE(Near(At(*wrapper->GetBitmap(), 15, 10), 0xFF00FF00, 12));
    std::remove(path.c_str());
    // A missing file gives false here, with no exception reaching the caller.
    EXPECT_FALSE(wrapper->LoadFromFile(path, nullptr)) << int(coder);
  }
}

TEST_F(ImageWrapperTest, DamagedInputFailsAndLatchesTheError) {
  const std::vector<uint8_t> garbage(500, 0x42);
  struct Case {
    TKoCoderType Coder;
    bool FileStream;
    bool Latches;
  };
  const std::string path = TempPath("garbage.bin");
  // Every coder latches a failed load, whatever the stream.
  for (const Case c : {Case{koctLibJpeg, false, true},
                       {koctIntelJpeg, false, true},
                       {koctIntelJpeg, true, true},
                       {koctStandart, false, true}}) {
    auto wrapper = WrapperFor(c.Coder);
    bool ok;
    if (c.FileStream) {
      {
        // The inner block closes the written file before it is opened for reading.
        TFileStream f(path, fmCreate);
        f.WriteBuffer(garbage.data(), int64_t(garbage.size()));
      }
      TFileStream f(path, fmOpenRead);
      ok = wrapper->LoadFromStream(&f, 0, nullptr);
    } else {
      TMemoryStream s;
      Fill(s, garbage);
      ok = wrapper->LoadFromStream(&s, 0, nullptr);
    }
    EXPECT_FALSE(ok) << int(c.Coder);
    EXPECT_EQ(wrapper->IsImgError, c.Latches) << int(c.Coder) << c.FileStream;
  }
  std::remove(path.c_str());

  // The framework's path latches on an exception: here a size past the
  // stream's end from a position inside it.
  auto wrapper = WrapperFor(koctStandart);
  TMemoryStream s;
  Fill(s, QuadrantJpeg(20, 20));
  s.SetPosition(10);
  // From position 10 fewer than 100000 bytes remain, so the request cannot be met. The exception
  // stays inside the wrapper and shows up as a false result with the error flag set.
  EXPECT_FALSE(wrapper->LoadFromStream(&s, 100000, nullptr));
  EXPECT_TRUE(wrapper->IsImgError);
}

// libjpeg completes a cut or corrupt image and the load succeeds, but the
// owner must still learn of the damage (a camera counts such frames); padding
// before the end marker, which many cameras send, is no damage.
TEST_F(ImageWrapperTest, LibJpegLatchesDamagedImagesItCompletes) {
  const int w = 160, h = 120;
  // Noise compresses badly, so the scan takes up most of the file and a cut or an edit at the
  // middle falls into coded pixels and not into the headers.
  const auto full = EncodeBGRA(NoisePixels(w, h, 3), w, h, 90);
  const std::vector<uint8_t> eoi = {0xFF, 0xD9};
  auto cut = [&](size_t n, bool withEnd) {
    std::vector<uint8_t> v(full.begin(), full.begin() + n);
    if (withEnd) v.insert(v.end(), eoi.begin(), eoi.end());
    return v;
  };
  // Takes off the end marker, adds 64 zero bytes and puts the marker back, so the filler sits
  // between the coded pixels and the end.
  std::vector<uint8_t> padded(full.begin(), full.end() - 2);
  padded.insert(padded.end(), 64, 0x00);
  padded.insert(padded.end(), eoi.begin(), eoi.end());
  // A restart marker in the middle of a scan that has none: the rest of the
  // scan is lost.
  std::vector<uint8_t> markerInScan = full;
  // FF D0 is a restart marker in JPEG, which a decoder takes as the end of the current stretch of
  // coded data.
  markerInScan[full.size() / 2] = 0xFF;
  markerInScan[full.size() / 2 + 1] = 0xD0;
  struct Case {
    const char* What;
    std::vector<uint8_t> Bytes;
    bool Latches;
  };
  const Case cases[] = {{"whole", full, false},
                        {"cut", cut(full.size() / 2, false), true},
                        {"cut, end marker", cut(full.size() / 2, true), true},
                        {"marker in the scan", markerInScan, true},
                        {"padded", padded, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto wrapper = WrapperFor(koctLibJpeg);
    TMemoryStream s;
    Fill(s, c.Bytes);
    TKoxBitmap frame;
    EXPECT_TRUE(wrapper->LoadFromStream(&s, int(s.Size()), &frame));
    EXPECT_EQ(frame.Width(), w);
    EXPECT_EQ(wrapper->IsImgError, c.Latches) << libJPEG_LastError();
    if (std::string(c.What) == "padded") {
      // libjpeg does report the filler, and the message is kept, but it must not set the flag.
      // Treating each message as damage would therefore break this case.
      EXPECT_NE(libJPEG_LastError().find("extraneous"), std::string::npos);
    }
    // The latch stays until the owner clears it.
    Fill(s, full);
    EXPECT_TRUE(wrapper->LoadFromStream(&s, 0, &frame));
    EXPECT_EQ(wrapper->IsImgError, c.Latches);
  }
}

TEST_F(ImageWrapperTest, StandardSaveCutsTheStreamAtThePosition) {
  auto wrapper = WrapperFor(koctStandart);
  TKoxBitmap* own = wrapper->GetBitmap();
  own->SetSize(20, 20);
  own->Data = QuadrantPixels(20, 20);
  own->ModifiedData = true;
  TMemoryStream s;
  const std::vector<uint8_t> old(100000, 'q');
  s.WriteBuffer(old.data(), int64_t(old.size()));
  s.SetPosition(10);
  ASSERT_TRUE(wrapper->SaveToStream(&s, nullptr, 80));
  // The image is far shorter than the 100000 old bytes, so equal size and position mean that the
  // old tail was removed.
  EXPECT_EQ(s.Size(), s.Position());
  EXPECT_LT(s.Size(), 100000);
}

TEST_F(ImageWrapperTest, FrameworkDecoderReadsOtherFormats) {
  TBitmap png(12, 9);
  png.Clear(0xFF336699);
  TMemoryStream s;
  png.SaveToStream(&s, ".png");
  s.SetPosition(0);
  TKoxBitmap target;
  // At position 0 the whole stream is decoded, whatever the size says.
  EXPECT_TRUE(FMLoadImgFromStream(&s, 5, &target));
  EXPECT_EQ(target.Width(), 12);
  // PNG is lossless, so the colour is compared exactly and not with a tolerance as for JPEG.
  EXPECT_EQ(At(target, 3, 3), 0xFF336699u);

  // From inside a stream, exactly Size bytes (or the rest for 0).
  const auto pngBytes = StreamBytes(s);
  // Seven bytes in front move the image away from position 0, where the size would be ignored.
  std::vector<uint8_t> bytes(7, 0);
  bytes.insert(bytes.end(), pngBytes.begin(), pngBytes.end());
  for (int size : {int(pngBytes.size()), 0}) {
    TMemoryStream inner;
    Fill(inner, bytes);
    inner.SetPosition(7);
    TKoxBitmap t;
    EXPECT_TRUE(FMLoadImgFromStream(&inner, size, &t));
    EXPECT_EQ(t.Height(), 9);
    EXPECT_EQ(inner.Position(), inner.Size());
  }

  // Undecodable data leaves the bitmap empty.
  TMemoryStream bad;
  Fill(bad, std::vector<uint8_t>(50, 1));
  EXPECT_FALSE(FMLoadImgFromStream(&bad, 0, &target));
  // The target held the 12 x 9 picture from above, so width 0 shows that a failed load clears the
  // old content.
  EXPECT_EQ(target.Width(), 0);
}

}  // namespace
}  // namespace kelvora
