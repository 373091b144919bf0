// libjpeg binding and stream managers, against the real libjpeg62-turbo.
#include "imaging/fmxZko_libJPEG.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <span>
#include <vector>

#include "fmx/Graphics.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "jpeg_samples.h"
#include "rtl/Classes.h"
#include "support/pixels.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using test::PixelAt;

using namespace jpegtest;

// Puts the coder back as the package started it, whatever a test did.
class LibJpegTest : public ::testing::Test {
protected:
  // Runs in a fixed order: the colour-space switch first, then extra uses are released down to
  // one, and only then is the library restarted if it is absent or the count is not 1. A test that
  // ended with a failed load leaves a count of 0 and so takes the restart.
  void TearDown() override {
    libJPEG_UseExtendedColorSpaces(true);
    while (libJPEG_UseCount() > 1) quit_libJPEG();
    if (!libJPEG_InitDone() || libJPEG_UseCount() != 1) fmxZko_libJPEG_IO_RestartWith(KoxLibJpegLibraryName);
    ASSERT_TRUE(libJPEG_InitDone());
  }
};

std::unique_ptr<TBitmap> BitmapOf(std::span<const uint32_t> px, int w, int h) {
  auto bmp = std::make_unique<TBitmap>(w, h);
  test::SetPixels(*bmp, px);
  return bmp;
}

TEST_F(LibJpegTest, StartUpBindsTheLibraryOnce) {
  EXPECT_TRUE(libJPEG_InitDone());
  // The package's own start-up holds the one use, so tests begin at 1, not 0.
  EXPECT_EQ(libJPEG_UseCount(), 1);
  EXPECT_TRUE(libJPEG_MissingEntry().empty());
  EXPECT_NE(jpeg_std_error, nullptr);
  EXPECT_NE(jpeg_resync_to_restart, nullptr);
  // Bound when present though never called.
  EXPECT_NE(jpeg_write_coefficients, nullptr);
}

TEST_F(LibJpegTest, SecondInitOnlyAddsAUse) {
  // Remembers the bound address, to show that a second init neither loads nor binds anew.
  auto* bound = jpeg_read_header;
  ASSERT_TRUE(init_libJPEG(KoxLibJpegLibraryName));
  EXPECT_EQ(libJPEG_UseCount(), 2);
  EXPECT_EQ(jpeg_read_header, bound);
  // Releases only the use added above. The entry points must stay bound until the last use is
  // gone, which the decode below confirms in practice.
  quit_libJPEG();
  EXPECT_EQ(libJPEG_UseCount(), 1);
  EXPECT_NE(jpeg_read_header, nullptr);
  TMemoryStream s;
  Fill(s, QuadrantJpeg(32, 32));
  TBitmap bmp;
  EXPECT_TRUE(ReadJpegStream(&s, &bmp, false));
}

TEST_F(LibJpegTest, LibraryThatDoesNotLoadLeavesTheCoderAbsent) {
  EXPECT_FALSE(fmxZko_libJPEG_IO_RestartWith("libkelvora-no-such-jpeg.so.62"));
  EXPECT_FALSE(libJPEG_InitDone());
  EXPECT_EQ(libJPEG_UseCount(), 0);
  // When the library itself cannot be loaded, the text names the library instead of an entry
  // point.
  EXPECT_NE(libJPEG_MissingEntry().find("libkelvora-no-such-jpeg.so.62"), std::string::npos);
  EXPECT_EQ(jpeg_std_error, nullptr);

  TMemoryStream s;
  Fill(s, std::vector<uint8_t>{0xFF, 0xD8});
  TBitmap bmp(4, 4);
  EXPECT_FALSE(ReadJpegStream(&s, &bmp, false));
  // The stream has not moved and the bitmap keeps its size: with no library bound, the call gives
  // up before touching either.
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(bmp.Width(), 4);
  TMemoryStream out;
  EXPECT_FALSE(WriteJpegStream(&bmp, &out, 90, ""));
  EXPECT_EQ(out.Size(), 0);
}

TEST_F(LibJpegTest, LibraryWithoutTheEntryPointsIsNotKeptHalfBound) {
  // zlib loads but exports none of libjpeg's functions.
  EXPECT_FALSE(fmxZko_libJPEG_IO_RestartWith("libz.so.1"));
  // The library loaded this time, so the text is the name of an entry point that could not be
  // found.
  EXPECT_EQ(libJPEG_MissingEntry(), "jpeg_std_error");
  EXPECT_EQ(libJPEG_UseCount(), 0);
// Expanded once for each name in the entry-point list, so an entry added to that list is checked
// here without further work.
#define KOX_EXPECT_UNBOUND(Name) EXPECT_EQ(Name, nullptr) << #Name;
  KOX_LIBJPEG_ENTRY_POINTS(KOX_EXPECT_UNBOUND)
#undef KOX_EXPECT_UNBOUND
}

TEST_F(LibJpegTest, BitmapRoundTripKeepsColoursAndOpaqueAlpha) {
  const int w = 96, h = 64;
  auto src = BitmapOf(QuadrantPixels(w, h), w, h);
  TMemoryStream s;
  ASSERT_TRUE(WriteJpegStream(src.get(), &s, 95, "made by a test"));
  const auto bytes = StreamBytes(s);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  // A JPEG comment is stored as plain bytes, so it can be searched for in the encoded data without
  // parsing markers.
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("made by a test"), std::string::npos);

  s.SetPosition(0);
  TBitmap back(3, 3);
  // The same 3 x 3 bitmap is used for both passes, so the first decode must enlarge it and the
  // second must replace its content. The stream is rewound each time because a decode moves it.
  for (bool accurate : {false, true}) {
    s.SetPosition(0);
    ASSERT_TRUE(ReadJpegStream(&s, &back, accurate));
    EXPECT_TRUE(libJPEG_LastError().empty()) << libJPEG_LastError();
    ASSERT_EQ(back.Width(), w);
    ASSERT_EQ(back.Height(), h);
    // The probes keep at least eight pixels away from the edges, and one sits in the middle of the
    // first quadrant, (24, 16). The tolerance of 10 allows for lossy coding.
    for (auto [x, y] : {std::pair{8, 8}, {w - 9, 8}, {8, h - 9}, {w - 9, h - 9}, {w / 4, h / 4}})
      EXPECT_TRUE(Near(PixelAt(back, x, y), QuadrantColour(x, y, w, h), 10)) << x << "," << y;
  }
}

// With a library lacking libjpeg-turbo's BGRA colour spaces the coder
// converts rows itself; pixels and bytes come out the same.
TEST_F(LibJpegTest, OwnRowConversionMatchesTheLibrarys) {
  // Without the library's own BGRA support both encodes would take the same path and the
  // comparison would prove nothing.
  ASSERT_TRUE(libJPEG_HasExtendedColorSpaces());
  const int w = 77, h = 45;
  const auto px = NoisePixels(w, h, 3);
  const auto direct = EncodeBGRA(px, w, h, 88);
  // Only the switch changes between the two encodes; pixels, size and quality stay the same, so
  // differing bytes would point to the row conversion.
  libJPEG_UseExtendedColorSpaces(false);
  ASSERT_FALSE(libJPEG_HasExtendedColorSpaces());
  const auto converted = EncodeBGRA(px, w, h, 88);
  EXPECT_EQ(converted, direct);

  TMemoryStream s;
  Fill(s, direct);
  TBitmap own;
  ASSERT_TRUE(ReadJpegStream(&s, &own, false));
  // The first decode ran with the coder's own conversion; from here the library converts, on the
  // same bytes.
  libJPEG_UseExtendedColorSpaces(true);
  Fill(s, direct);
  TBitmap library;
  ASSERT_TRUE(ReadJpegStream(&s, &library, false));
  TBitmapData a, b;
  ASSERT_TRUE(own.Map(TMapAccess::Read, a));
  ASSERT_TRUE(library.Map(TMapAccess::Read, b));
  // Rows are compared one at a time through GetScanline, so the two strides need not agree. Only
  // the 77 * 4 = 308 pixel bytes count, not any padding after them.
  for (int y = 0; y < h; ++y)
    ASSERT_EQ(std::memcmp(a.GetScanline(y), b.GetScanline(y), size_t(w) * 4), 0) << "row " << y;
  // Both mappings are released after the comparison, since the scanline pointers are used only
  // while the bitmaps are mapped.
  own.Unmap(a);
  library.Unmap(b);
}

// The final flush writes exactly what libjpeg produced: lengths that fill the
// last 4096-byte block exactly, or spill one byte into a new one, are the
// cases a buffer scan gets wrong.
TEST_F(LibJpegTest, EncodedLengthsAtBlockBoundariesEndAtTheEndMarker) {
  const int w = 64, h = 64;
  const auto px = NoisePixels(w, h);
  // The length without a comment is the base from which the comment below is sized.
  const size_t plain = EncodeBGRA(px, w, h, 90).size();
  for (size_t target : {size_t(4096), size_t(4097), size_t(8192), size_t(8193), size_t(8191)}) {
    // A target that cannot hold the image and a marker header is skipped, so which targets run
    // depends on the encoded length.
    if (target < plain + 4) continue;
    // A comment marker costs four bytes, two for the marker and two for its length, plus the text.
    // If plain were 3000, a target of 4096 would need 1092 characters: 3000 + 4 + 1092 = 4096.
    const std::string comment(target - plain - 4, 'c');
    TMemoryStream s;
    ASSERT_TRUE(
        WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(px.data()), w, h, w * 4, &s, 90, comment));
    const auto bytes = StreamBytes(s);
    // An exact length catches both a block written out in full with stale bytes and a last byte
    // that was dropped.
    ASSERT_EQ(bytes.size(), target);
    EXPECT_EQ(s.Position(), int64_t(target));
    EXPECT_EQ(bytes[target - 2], 0xFF);
    EXPECT_EQ(bytes[target - 1], 0xD9);
    s.SetPosition(0);
    TBitmap back;
    EXPECT_TRUE(ReadJpegStream(&s, &back, false));
    EXPECT_EQ(back.Width(), w);
  }
}

TEST_F(LibJpegTest, TruncatedJpegIsCompletedAndReportsAWarning) {
  const int w = 320, h = 240;
  const auto full = EncodeBGRA(NoisePixels(w, h, 7), w, h, 90);
  TMemoryStream s;
  Fill(s, full);
  // The undamaged decode is the yardstick for the pixels that a shortened file must still get
  // right.
  TBitmap whole;
  ASSERT_TRUE(ReadJpegStream(&s, &whole, false));

  struct Case {
    size_t Cut;
    bool Warns;
  };
  // Without its last two bytes only the end marker is missing: the supplied
  // one completes the image silently.
  for (const Case c : {Case{full.size() / 2, true}, {full.size() / 10, true}, {full.size() - 2, false}}) {
    // Cuts at a half and at a tenth lose image data; the cut of two bytes removes only FF D9.
    Fill(s, std::vector<uint8_t>(full.begin(), full.begin() + c.Cut));
    TBitmap part;
    ASSERT_TRUE(ReadJpegStream(&s, &part, false)) << c.Cut;
    EXPECT_EQ(part.Width(), w);
    EXPECT_EQ(part.Height(), h);
    if (c.Warns)
      EXPECT_EQ(libJPEG_LastError().rfind("OUTPUT [", 0), 0u) << libJPEG_LastError();
    else
      EXPECT_EQ(libJPEG_LastError(), "");
    // Every row was produced: the bottom row is opaque, not left transparent.
    EXPECT_EQ(PixelAt(part, w - 1, h - 1) >> 24, 0xFFu);
    // Pixel (5, 3) lies in the first blocks of the image, which come before even the earliest cut,
    // so it must match exactly.
    EXPECT_EQ(PixelAt(part, 5, 3), PixelAt(whole, 5, 3));
    if (!c.Warns) {
      // With only the end marker gone, all pixel data is present and the last pixel must match
      // too.
      EXPECT_EQ(PixelAt(part, w - 1, h - 1), PixelAt(whole, w - 1, h - 1));
    }
  }
}

TEST_F(LibJpegTest, DataThatIsNoImageFailsWithAnError) {
  const auto good = QuadrantJpeg(16, 16);
  // Empty input, plain text, a start marker with nothing after it, a PNG signature, and a JPEG
  // broken off after 30 bytes. None of them gets as far as pixel data.
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
      {0xFF, 0xD8},
      {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
      std::vector<uint8_t>(good.begin(), good.begin() + 30),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TMemoryStream s;
    Fill(s, cases[i]);
    TBitmap bmp(5, 5);
    EXPECT_FALSE(ReadJpegStream(&s, &bmp, false)) << i;
    // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with "ERROR
    // [". Failures carry this prefix, while a damaged image that still decodes carries "OUTPUT [".
    EXPECT_EQ(libJPEG_LastError().rfind("ERROR [", 0), 0u) << i << ": " << libJPEG_LastError();
    // The bitmap is still 5 wide, so a failed decode must not resize it.
    EXPECT_EQ(bmp.Width(), 5) << i;
  }
}

// libjpeg skips application markers it does not keep; the skip may cross
// block boundaries or run past the end of the data.
TEST_F(LibJpegTest, SkippedMarkersAcrossBlocksAndPastTheEnd) {
  const auto jpeg = QuadrantJpeg(64, 48);
  // The marker's length field includes its own two bytes, so a complete marker of length 60000 =
  // 0xEA60 carries 59998 bytes of payload. Passing a smaller `present` makes one that promises
  // more than it holds.
  auto app1 = [](size_t length, size_t present) {
    std::vector<uint8_t> m = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
    m.resize(m.size() + present, 0x5A);
    return m;
  };
  std::vector<uint8_t> withBigMarker = {0xFF, 0xD8};
  const auto big = app1(60000, 60000 - 2);
  withBigMarker.insert(withBigMarker.end(), big.begin(), big.end());
  // The big marker goes between the start marker and the rest, so the JPEG's own first two bytes
  // are left out. At 60000 bytes the skip runs over more than fourteen 4096-byte blocks.
  withBigMarker.insert(withBigMarker.end(), jpeg.begin() + 2, jpeg.end());
  std::vector<uint8_t> markerPastEnd = {0xFF, 0xD8};
  // Promises 59998 bytes of payload but has 9000, and the data ends there, so the skip runs out of
  // input and no image follows.
  const auto cut = app1(60000, 9000);
  markerPastEnd.insert(markerPastEnd.end(), cut.begin(), cut.end());

  const std::string path = TempPath("markers.bin");
  for (bool fromFile : {false, true}) {
    for (const auto& [bytes, decodes] : {std::pair{withBigMarker, true}, {markerPastEnd, false}}) {
      std::unique_ptr<TStream> stream;
      // Both kinds of stream are tried because a file is read block by block while memory is
      // decoded in place, so skipping works differently in each. The inner scope closes the file
      // before it is reopened for reading.
      if (fromFile) {
        {
          TFileStream out(path, fmCreate);
          out.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        }
        stream = std::make_unique<TFileStream>(path, fmOpenRead);
      } else {
        auto memory = std::make_unique<TMemoryStream>();
        Fill(*memory, bytes);
        stream = std::move(memory);
      }
      TBitmap bmp;
      EXPECT_EQ(ReadJpegStream(stream.get(), &bmp, false), decodes) << fromFile << " " << bytes.size();
      if (decodes) {
        EXPECT_EQ(bmp.Width(), 64);
        EXPECT_TRUE(Near(PixelAt(bmp, 5, 5), kQuadrant[0], 10));
      }
    }
  }
  std::remove(path.c_str());
}

TEST_F(LibJpegTest, ImagesAboveTheSizeLimitAreRefusedBeforeAllocating) {
  const auto small = QuadrantJpeg(16, 16);
  // Too wide only, too high only, both, and close to the largest size that the format's 16-bit
  // fields can state.
  for (auto [w, h] : {std::pair{20000, 16}, {16, 20000}, {9000, 9000}, {65500, 65500}}) {
    TMemoryStream s;
    Fill(s, WithFrameSize(small, w, h));
    TBitmap bmp(2, 2);
    EXPECT_FALSE(ReadJpegStream(&s, &bmp, false)) << w << "x" << h;
    EXPECT_NE(libJPEG_LastError().find("larger than"), std::string::npos) << libJPEG_LastError();
    // Still 2 wide: the refusal comes before the bitmap is resized.
    EXPECT_EQ(bmp.Width(), 2);
  }
  // The limit itself is allowed.
  TMemoryStream s;
  // The frame claims 8192 x 16 but the data was coded for 16 x 16, so it runs out early. As with a
  // truncated file, the decode still counts as a success.
  Fill(s, WithFrameSize(small, 8192, 16));
  TBitmap bmp;
  EXPECT_TRUE(ReadJpegStream(&s, &bmp, false));
  EXPECT_EQ(bmp.Width(), 8192);
}

// Memory streams are decoded in place, other streams in 4096-byte blocks;
// both leave the stream at the same place.
TEST_F(LibJpegTest, ReaderStopsWithinOneBlockPastTheImage) {
  const auto jpeg = EncodeBGRA(NoisePixels(200, 150), 200, 150, 90);
  // More than two blocks of data, so the block reader must refill several times.
  ASSERT_GT(jpeg.size(), 8192u);
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    int64_t Start;
  };
  std::vector<uint8_t> followed = jpeg;
  followed.resize(jpeg.size() + 20000, 0x55);
  // 5000 is not a multiple of 4096, which shows whether blocks are counted from the start of the
  // image or from the start of the stream.
  std::vector<uint8_t> prefixed(5000, 0x66);
  prefixed.insert(prefixed.end(), followed.begin(), followed.end());
  const std::vector<Case> cases = {
      {"followed by data", followed, 0},
      {"after a prefix", prefixed, 5000},
      {"alone", jpeg, 0},
      {"truncated", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 6000), 0},
  };
  const std::string path = TempPath("blocks.bin");
  for (const Case& c : cases) {
    TMemoryStream memory;
    Fill(memory, c.Bytes);
    memory.SetPosition(c.Start);
    TBitmap bmp;
    ASSERT_TRUE(ReadJpegStream(&memory, &bmp, false)) << c.Name;
    EXPECT_EQ(bmp.Width(), 200);
    // The end is that of the image or of the data, whichever comes first: for the truncated case
    // it is 6000.
    const int64_t end = c.Start + int64_t(std::min(jpeg.size(), c.Bytes.size() - size_t(c.Start)));
    EXPECT_GE(memory.Position(), end) << c.Name;
    EXPECT_LT(memory.Position(), end + 4096) << c.Name;
    // Reading advances in whole blocks from Start unless the stream ends sooner. A JPEG of 10000
    // bytes with Start 5000 would end at 15000 and leave the position at 5000 + 3 * 4096 = 17288;
    // standing alone it would stop at 10000, the stream's size.
    EXPECT_TRUE((memory.Position() - c.Start) % 4096 == 0 || memory.Position() == memory.Size()) << c.Name;

    {
      TFileStream out(path, fmCreate);
      out.WriteBuffer(c.Bytes.data(), int64_t(c.Bytes.size()));
    }
    TFileStream file(path, fmOpenRead);
    file.SetPosition(c.Start);
    TBitmap fromFile;
    ASSERT_TRUE(ReadJpegStream(&file, &fromFile, false)) << c.Name;
    // A caller must not be able to tell from the position which kind of stream was decoded, so the
    // file stream has to land on the same byte.
    EXPECT_EQ(file.Position(), memory.Position()) << c.Name;
    EXPECT_EQ(PixelAt(fromFile, 123, 77), PixelAt(bmp, 123, 77)) << c.Name;
  }
  std::remove(path.c_str());
}

TEST_F(LibJpegTest, EncodingErrorsAreReportedAsFailure) {
  auto bmp = BitmapOf(QuadrantPixels(32, 32), 32, 32);
  {
    // Longer than a comment marker can hold: libjpeg stops the encode.
    TMemoryStream s;
    // A marker's length is a 16-bit number that includes itself, so a comment can have at most
    // 65533 bytes and 70000 cannot be stored.
    EXPECT_FALSE(WriteJpegStream(bmp.get(), &s, 80, std::string(70000, 'x')));
    EXPECT_EQ(libJPEG_LastError().rfind("ERROR [", 0), 0u) << libJPEG_LastError();
  }
  {
    // A stream that cannot be written.
    const std::string path = TempPath("readonly.jpg");
    { TFileStream create(path, fmCreate); }
    // The file is created and closed first, because opening for reading needs it to exist. The
    // encode itself is fine here; it is the stream's refusal to write that has to come back as
    // false with a message.
    TFileStream readOnly(path, fmOpenRead);
    EXPECT_FALSE(WriteJpegStream(bmp.get(), &readOnly, 80, ""));
    EXPECT_EQ(libJPEG_LastError().rfind("ERROR [", 0), 0u) << libJPEG_LastError();
    std::remove(path.c_str());
  }
  {
    // A bitmap without pixels is refused by the return value.
    TBitmap empty;
    TMemoryStream s;
    EXPECT_FALSE(WriteJpegStream(&empty, &s, 80, ""));
  }
}

TEST_F(LibJpegTest, FilesRoundTrip) {
  const std::string path = TempPath("file.jpg");
  auto bmp = BitmapOf(QuadrantPixels(48, 40), 48, 40);
  ASSERT_TRUE(WriteJpeg(bmp.get(), path, 90, ""));
  TBitmap back;
  ASSERT_TRUE(ReadJpeg(path, &back, true));
  EXPECT_EQ(back.Width(), 48);
  EXPECT_TRUE(Near(PixelAt(back, 4, 4), kQuadrant[0], 10));
  std::remove(path.c_str());
  // A path that cannot be opened must set the last error as well, not only return false.
  EXPECT_FALSE(ReadJpeg(path, &back, false));
  EXPECT_FALSE(libJPEG_LastError().empty());
}

// Each decoding thread has its own library objects and its own last message.
TEST_F(LibJpegTest, ThreadsDecodeAtOnceWithTheirOwnLastError) {
  const auto jpeg = QuadrantJpeg(160, 120);
  // The threads count failures in an atomic and the main thread asserts once after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        TMemoryStream s;
        TBitmap bmp;
        // Only thread 0 gets garbage, in its odd rounds, 12 of 25. The other three must never see
        // its error message.
        const bool garbage = t == 0 && i % 2 == 1;
        if (garbage)
          Fill(s, std::vector<uint8_t>(100, 0x42));
        else
          Fill(s, jpeg);
        const bool ok = ReadJpegStream(&s, &bmp, false);
        // Counts a failure when the result is wrong for the input, or when a message is present
        // after a good decode or absent after a bad one. Since thread 0 alternates, a success must
        // also clear the message left by the round before.
        if (ok == garbage || libJPEG_LastError().empty() != !garbage) ++failures;
        if (!garbage && (bmp.Width() != 160 || !Near(PixelAt(bmp, 10, 10), kQuadrant[0], 10))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- the binding while coders run on other threads ----

class LibJpegThreads : public LibJpegTest {};

struct TPixelBuffer {
  std::vector<uint8_t> Pixels;
  // The decoder calls this with the image size to get its target memory. Context is the
  // TPixelBuffer given in the sink, Stride is set to the bytes per row, and the returned pointer
  // stays valid as long as Pixels is not resized or destroyed, so the buffer must outlive the
  // read.
  static uint8_t* Prepare(void* Context, int32_t Width, int32_t Height, ptrdiff_t* Stride) {
    auto* self = static_cast<TPixelBuffer*>(Context);
    // Four bytes per pixel, zeroed: 32 x 32 takes 4096 bytes.
    self->Pixels.assign(size_t(Width) * size_t(Height) * 4, 0);
    *Stride = ptrdiff_t(Width) * 4;
    return self->Pixels.data();
  }
};

TEST_F(LibJpegThreads, RestartWhileCodersRunKeepsTheirTableBound) {
  const std::vector<uint8_t> jpeg = QuadrantJpeg(32, 32);
  const TKoxPixels source = QuadrantPixels(16, 16);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0}, decoded{0}, encoded{0};
  std::vector<std::thread> coders;
  for (int i = 0; i < 3; ++i) {
    coders.emplace_back([&, i] {
      while (!stop) {
        // Thread 0 encodes and the other two decode, so restarts meet both. A call that finds the
        // library absent returns false and goes uncounted; that is allowed here.
        if (i == 0) {
          TMemoryStream out;
          if (WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(source.data()), 16, 16, 16 * 4, &out,
                                        80, ""))
            ++encoded;
        } else {
          TMemoryStream in;
          in.WriteBuffer(jpeg.data(), int64_t(jpeg.size()));
          // Writing leaves the position at the end, so without this rewind the decoder would find
          // no data.
          in.SetPosition(0);
          TPixelBuffer buffer;
          if (ReadJpegStreamToPixels(&in, TKoJpegPixelSink{&buffer, &TPixelBuffer::Prepare}, false))
            ++decoded;
        }
        // Counts refused calls too, so the main thread's wait below cannot stall just because
        // coders are being turned away.
        ++rounds;
      }
    });
  }
  for (int restart = 0; restart < 30; ++restart) {
    // At least four more rounds must finish before each restart, so all thirty happen while the
    // coders are at work.
    const int seen = rounds.load();
    EXPECT_TRUE(SpinUntil([&] { return rounds.load() > seen + 3; }));
    EXPECT_TRUE(fmxZko_libJPEG_IO_RestartWith(KoxLibJpegLibraryName));
  }
  stop = true;
  for (auto& c : coders) c.join();
  EXPECT_GT(decoded.load(), 0);
  EXPECT_GT(encoded.load(), 0);
  // After the last restart, with no other thread running, a decode must work: the library is left
  // bound, not merely free of crashes.
  TMemoryStream in;
  Fill(in, jpeg);
  TPixelBuffer buffer;
  EXPECT_TRUE(ReadJpegStreamToPixels(&in, TKoJpegPixelSink{&buffer, &TPixelBuffer::Prepare}, false));
}

}  // namespace
}  // namespace kelvora
