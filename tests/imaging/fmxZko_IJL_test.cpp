// IJL binding over our libijl15.so (built into the package's lib/kelvora/), and the
// library's own contract where the binding does not reach it.
#include "imaging/fmxZko_IJL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "fmx/Types.h"
#include "foundation/fmxZkoBitmap.h"
#include "jpeg_samples.h"
#include "rtl/Classes.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using namespace jpegtest;

class IJLTest : public ::testing::Test {
protected:
  // The binding is shared by the whole process, so a test that unloads the library, or stops early
  // after doing so, must not leave the next one without it. The library is loaded again only when
  // it is absent.
  void TearDown() override {
    if (!IsIJL()) ijlLoadDll(KoxIJLLibraryName);
    ASSERT_TRUE(IsIJL());
  }
};

// Data is row-major with exactly Width() pixels per row. Nothing is range-checked, so x and y must
// lie inside the bitmap.
uint32_t At(const TKoxBitmap& b, int x, int y) { return b.Data[size_t(y) * b.Width() + x]; }

// Replaces any file of that name and hands back its path; the calling test removes the file when
// it is done.
std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = TempPath(name);
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

TEST_F(IJLTest, StartUpFindsTheLibraryBesideThePackage) {
  EXPECT_TRUE(IsIJL());
  EXPECT_NE(ijlDLL, nullptr);
  // The entry points are plain function pointers, so they are tested for null before being called.
  ASSERT_NE(ijlGetLibVersion, nullptr);
  EXPECT_EQ(ijlGetLibVersion()->Major, 1);
  ASSERT_NE(ijlErrorStr, nullptr);
}

TEST_F(IJLTest, ScaledReadsRoundSizesUp) {
  const int w = 641, h = 481;
  const auto jpeg = QuadrantJpeg(w, h);
  const auto path = WriteFile("scaled.jpg", jpeg);
  struct Case {
    TIJLScale Scale;
    int W, H, N;
  };
  // Sizes are divided and rounded up: 641 / 2 = 320.5 gives 321, 641 / 8 = 80.125 gives 81, 481 /
  // 4 = 120.25 gives 121. Rounding down would lose the last partial column and row.
  for (const Case c : {Case{ijlFullSize, 641, 481, 1},
                       {ijlHalf, 321, 241, 2},
                       {ijlQuarter, 161, 121, 4},
                       {ijlEighth, 81, 61, 8}}) {
    for (bool fromFile : {false, true}) {
      // Starts at 7 x 7, a size no case expects, so the checks below prove that the load resized
      // it.
      TKoxBitmap bmp(7, 7);
      const bool ok = fromFile
                          ? LoadBmpFromJpegFile(&bmp, path, true, c.Scale, false)
                          : LoadBmpFromJpegInMemory(&bmp, jpeg.data(), int64_t(jpeg.size()), true, c.Scale);
      ASSERT_TRUE(ok) << c.N << " file " << fromFile;
      EXPECT_EQ(bmp.Width(), c.W);
      EXPECT_EQ(bmp.Height(), c.H);
      EXPECT_TRUE(bmp.ModifiedData);
      // The middle of each quadrant.
      for (int q = 0; q < 4; ++q) {
        // q counts left to right, then top to bottom. The point is found at full size and then
        // divided by the scale: q = 1 at half size is x = 480 / 2 = 240, y = 120 / 2 = 60.
        const int x = (q % 2 == 0 ? w / 4 : 3 * w / 4) / c.N, y = (q < 2 ? h / 4 : 3 * h / 4) / c.N;
        EXPECT_TRUE(Near(At(bmp, x, y), kQuadrant[q], 12)) << c.N << " q" << q;
      }
    }
  }
  std::remove(path.c_str());
}

TEST_F(IJLTest, ClippedFileReads) {
  const int w = 641, h = 481;
  const auto path = WriteFile("clip.jpg", QuadrantJpeg(w, h));
  struct Case {
    TRect Clip;
    TIJLScale Scale;
    int W, H;
  };
  // Right and bottom are exclusive, and the clip is cut to the image before its size is taken:
  // 600..1000 against a width of 641 leaves 41 columns, and -50..10 leaves 10. The 7 x 7 clip at
  // one eighth covers less than one reduced pixel and must still give a 1 x 1 bitmap.
  for (const Case c : {Case{TRect(300, 200, 400, 300), ijlFullSize, 100, 100},
                       {TRect(300, 200, 400, 300), ijlHalf, 50, 50},
                       {TRect(600, 400, 1000, 1000), ijlFullSize, 41, 81},
                       {TRect(-50, -50, 10, 20), ijlFullSize, 10, 20},
                       {TRect(1, 1, 8, 8), ijlEighth, 1, 1}}) {
    TKoxBitmap bmp;
    ASSERT_TRUE(LoadBmpFromJpegFile(&bmp, path, true, c.Scale, true, &c.Clip)) << c.Clip.Left;
    EXPECT_EQ(bmp.Width(), c.W);
    EXPECT_EQ(bmp.Height(), c.H);
  }
  // The region's content is the image's at those coordinates.
  TKoxBitmap bmp;
  const TRect clip(300, 200, 400, 300);
  ASSERT_TRUE(LoadBmpFromJpegFile(&bmp, path, true, ijlFullSize, false, &clip));
  // Bitmap pixel (5, 5) is image pixel (305, 205). The image's centre, about (320, 240), lies
  // inside the clip, so the four probes land in four different quadrants and a shifted or mirrored
  // region would show.
  EXPECT_TRUE(Near(At(bmp, 5, 5), QuadrantColour(305, 205, w, h), 12));
  EXPECT_TRUE(Near(At(bmp, 95, 5), QuadrantColour(395, 205, w, h), 12));
  EXPECT_TRUE(Near(At(bmp, 5, 95), QuadrantColour(305, 295, w, h), 12));
  EXPECT_TRUE(Near(At(bmp, 95, 95), QuadrantColour(395, 295, w, h), 12));

  // Begins at column 700 of a 641-wide image, so nothing is left after clipping and the load fails
  // instead of giving an empty bitmap.
  const TRect outside(700, 0, 800, 10);
  EXPECT_FALSE(LoadBmpFromJpegFile(&bmp, path, true, ijlFullSize, false, &outside));
  std::remove(path.c_str());
  // The file is gone by now: a missing file is reported by the return value, not by an exception.
  EXPECT_FALSE(LoadBmpFromJpegFile(&bmp, path, true, ijlFullSize, false));
}

TEST_F(IJLTest, GreyImagesBecomeGreyPixels) {
  // One channel of value 77, which is 0x4D, must be spread over blue, green and red with an opaque
  // alpha.
  const auto grey = EncodeRaw(40, 30, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, {77});
  const auto path = WriteFile("grey.jpg", grey);
  // Both values of the flag and both sources must give the same grey, so four paths are run
  // against one expectation.
  for (bool own : {true, false}) {
    for (bool fromFile : {false, true}) {
      TKoxBitmap bmp;
      ASSERT_TRUE(fromFile
                      ? LoadBmpFromJpegFile(&bmp, path, own, ijlFullSize, false)
                      : LoadBmpFromJpegInMemory(&bmp, grey.data(), int64_t(grey.size()), own, ijlFullSize));
      ASSERT_EQ(bmp.Width(), 40);
      for (auto [x, y] : {std::pair{0, 0}, {39, 0}, {20, 15}, {39, 29}})
        EXPECT_TRUE(Near(At(bmp, x, y), 0xFF4D4D4D, 2)) << own << fromFile << " " << x << "," << y;
    }
  }
  std::remove(path.c_str());
}

TEST_F(IJLTest, RefusedImages) {
  const auto cmyk = EncodeRaw(16, 16, 4, JCS_CMYK, JCS_CMYK, {0, 0, 0, 0});
  const auto small = QuadrantJpeg(16, 16);
  // A colour model that is not accepted, frame sizes that are too large, and data that is no
  // complete JPEG. 20000 x 20000 is 400 million pixels; 9000 x 9000 is 81 million with much
  // shorter sides.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"cmyk", cmyk},
      {"huge", WithFrameSize(small, 20000, 20000)},
      {"many pixels", WithFrameSize(small, 9000, 9000)},
      {"not a jpeg", std::vector<uint8_t>(64, 0x42)},
      {"header only", std::vector<uint8_t>(small.begin(), small.begin() + 20)},
  };
  for (const auto& [name, bytes] : cases) {
    TKoxBitmap bmp;
    EXPECT_FALSE(LoadBmpFromJpegInMemory(&bmp, bytes.data(), int64_t(bytes.size()), true, ijlFullSize))
        << name;
    // The same bytes go through the file path at half size, so a reduced scale must not let a
    // refused image in.
    const auto path = WriteFile("refused.jpg", bytes);
    EXPECT_FALSE(LoadBmpFromJpegFile(&bmp, path, true, ijlHalf, false)) << name;
    std::remove(path.c_str());
  }
  TKoxBitmap bmp;
  // A null bitmap, a null buffer with a length, and a buffer of length zero are each refused by
  // the return value.
  EXPECT_FALSE(LoadBmpFromJpegInMemory(nullptr, small.data(), int64_t(small.size()), true, ijlFullSize));
  EXPECT_FALSE(LoadBmpFromJpegInMemory(&bmp, nullptr, 10, true, ijlFullSize));
  EXPECT_FALSE(LoadBmpFromJpegInMemory(&bmp, small.data(), 0, true, ijlFullSize));
}

TEST_F(IJLTest, TruncatedImageStillDecodes) {
  // Noise makes the coded pixel data the bulk of the file, so cutting it in half removes image
  // rows and leaves the headers whole. The load must then succeed at the full width.
  const auto full = EncodeBGRA(NoisePixels(128, 96), 128, 96, 90);
  const std::vector<uint8_t> cut(full.begin(), full.begin() + full.size() / 2);
  TKoxBitmap bmp;
  EXPECT_TRUE(LoadBmpFromJpegInMemory(&bmp, cut.data(), int64_t(cut.size()), true, ijlFullSize));
  EXPECT_EQ(bmp.Width(), 128);
}

TEST_F(IJLTest, StreamWriteAppendsAtThePositionAndEndsTheStream) {
  for (int size : {3, 200}) {
    TKoxBitmap bmp(size, size);
    bmp.Data = QuadrantPixels(size, size);
    TMemoryStream s;
    const std::string head = "HEADBYTE";
    s.WriteBuffer(head.data(), 8);
    // Old content after the write position. If the writer overwrote without cutting the stream, a
    // JPEG shorter than 5000 bytes would be followed by leftover 'z' bytes and the end-marker
    // check below would fail.
    const std::vector<uint8_t> tail(5000, 'z');
    s.WriteBuffer(tail.data(), int64_t(tail.size()));
    s.SetPosition(8);
    ASSERT_TRUE(SaveBmpToJpegStream(&bmp, &s, 90));
    const auto bytes = StreamBytes(s);
    EXPECT_EQ(s.Position(), s.Size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), head);
    // FF D8 opens a JPEG and FF D9 ends it. Finding them at byte 8 and in the last two bytes shows
    // that the image begins at the old position and that nothing follows it.
    EXPECT_EQ(bytes[8], 0xFF);
    EXPECT_EQ(bytes[9], 0xD8);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
    EXPECT_EQ(bytes.back(), 0xD9);
    TKoxBitmap back;
    ASSERT_TRUE(
        LoadBmpFromJpegInMemory(&back, bytes.data() + 8, int64_t(bytes.size() - 8), true, ijlFullSize));
    EXPECT_EQ(back.Width(), size);
    // The 3 x 3 bitmap has no pixel (10, 10), so colour is checked only for the larger one.
    if (size > 16) {
      EXPECT_TRUE(Near(At(back, 10, 10), kQuadrant[0], 12));
    }
  }
}

TEST_F(IJLTest, StreamWriteIntoAFileStream) {
  const std::string path = TempPath("ijlstream.jpg");
  TKoxBitmap bmp(64, 48);
  bmp.Data = QuadrantPixels(64, 48);
  {
    // The inner scope closes the file before it is opened again for reading.
    TFileStream f(path, fmCreate);
    ASSERT_TRUE(SaveBmpToJpegStream(&bmp, &f, 85));
    EXPECT_EQ(f.Position(), f.Size());
  }
  TKoxBitmap back;
  ASSERT_TRUE(LoadBmpFromJpegFile(&back, path, true, ijlFullSize, false));
  EXPECT_EQ(back.Width(), 64);
  std::remove(path.c_str());
}

TEST_F(IJLTest, FailedWritesRaise) {
  TKoxBitmap empty;
  TMemoryStream s;
  s.WriteBuffer("abcd", 4);
  // A plain try block is used because the message is checked as well as the type; FAIL catches the
  // case where nothing is thrown.
  try {
    SaveBmpToJpegStream(&empty, &s, 90);
    FAIL() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Error writing JPEG to stream");
  }
  // The four bytes written earlier are all there is: a failed encode adds nothing to the stream.
  EXPECT_EQ(s.Size(), 4);
  try {
    SaveBmpToJpegFile(&empty, TempPath("never.jpg"), 90);
    FAIL() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Error writing JPEG to file");
  }
  TKoxBitmap bmp(8, 8);
  // Here the bitmap is valid and the path is not, so a file that cannot be created raises the same
  // type as a bitmap that cannot be encoded.
  EXPECT_THROW(SaveBmpToJpegFile(&bmp, "/nonexistent-folder/x.jpg", 90), EWriteError);

  const std::string path = TempPath("ijlfile.jpg");
  ASSERT_TRUE(SaveBmpToJpegFile(&bmp, path, 90));
  TKoxBitmap back;
  EXPECT_TRUE(LoadBmpFromJpegFile(&back, path, true, ijlFullSize, false));
  std::remove(path.c_str());
}

TEST_F(IJLTest, BogusLibraryNameMakesTheCoderAbsent) {
  // A failed load does not fall back to the library bound before: the entry points become null and
  // stay so until a later load succeeds.
  EXPECT_FALSE(ijlLoadDll("libkelvora-no-such-ijl.so"));
  EXPECT_FALSE(IsIJL());
  EXPECT_EQ(ijlRead, nullptr);
  const auto jpeg = QuadrantJpeg(16, 16);
  TKoxBitmap bmp(2, 2);
  EXPECT_FALSE(LoadBmpFromJpegInMemory(&bmp, jpeg.data(), int64_t(jpeg.size()), true, ijlFullSize));
  // A load refused for lack of a library leaves the bitmap at its old size, while a save raises,
  // as for other failed writes.
  EXPECT_EQ(bmp.Width(), 2);
  TMemoryStream s;
  EXPECT_THROW(SaveBmpToJpegStream(&bmp, &s, 90), EWriteError);
  EXPECT_TRUE(ijlLoadDll(KoxIJLLibraryName));
  EXPECT_TRUE(IsIJL());
}

// ---- the library's contract, called directly ----

struct Record {
  // Zeroed first, then initialised, and freed when the scope ends, also when an ASSERT leaves the
  // test early. P must be in this state before a read or write is asked of it.
  TJPEG_CORE_PROPERTIES P{};
  Record() { EXPECT_EQ(ijlInit(&P), IJL_OK); }
  ~Record() { ijlFree(&P); }
};

TEST_F(IJLTest, LibraryRefusesBadCalls) {
  TJPEG_CORE_PROPERTIES raw{};
  // A zeroed record that never went through ijlInit is told apart from a null one by its error
  // code.
  EXPECT_EQ(ijlRead(&raw, IJL_JBUFF_READPARAMS), IJL_ERR_NOT_INITIALIZED);
  EXPECT_EQ(ijlRead(nullptr, IJL_JBUFF_READPARAMS), IJL_ERR_ARGUMENT);

  const auto jpeg = QuadrantJpeg(16, 16);
  Record r;
  r.P.JPGBytes = const_cast<uint8_t*>(jpeg.data());
  r.P.JPGSizeBytes = jpeg.size();
  // An unknown operation is refused without spoiling the record: the parameter read that follows
  // on the same record succeeds.
  EXPECT_EQ(ijlRead(&r.P, 4), IJL_ERR_IO_TYPE);
  // Reading the parameters fills in the JPG fields, from which a caller sizes its DIB before
  // asking for the whole image.
  ASSERT_EQ(ijlRead(&r.P, IJL_JBUFF_READPARAMS), IJL_OK);
  EXPECT_EQ(r.P.JPGWidth, 16);
  EXPECT_EQ(r.P.JPGChannels, 3);
  EXPECT_EQ(r.P.JPGColor, IJL_YCBCR);
  std::vector<uint8_t> dib(16 * 16 * 3);
  r.P.DIBBytes = dib.data();
  r.P.DIBWidth = 15;  // one short of the image
  // A negative height means the top row comes first; a positive one means the bottom row does.
  r.P.DIBHeight = -16;
  r.P.DIBChannels = 3;
  r.P.DIBColor = IJL_BGR;
  EXPECT_EQ(ijlRead(&r.P, IJL_JBUFF_READWHOLEIMAGE), IJL_ERR_DIB_SIZE);
  // The width is put right first, so that the remaining fault is the four channels, which don't
  // fit the three-channel IJL_BGR.
  r.P.DIBWidth = 16;
  r.P.DIBChannels = 4;
  EXPECT_EQ(ijlRead(&r.P, IJL_JBUFF_READWHOLEIMAGE), IJL_ERR_COLOR);
}

TEST_F(IJLTest, LibraryReadsBottomUpAndPaddedDIBs) {
  const int w = 64, h = 64, pad = 3;
  const auto jpeg = QuadrantJpeg(w, h, 95);
  Record r;
  r.P.JPGBytes = const_cast<uint8_t*>(jpeg.data());
  r.P.JPGSizeBytes = jpeg.size();
  ASSERT_EQ(ijlRead(&r.P, IJL_JBUFF_READPARAMS), IJL_OK);
  // A row is 64 * 3 + 3 = 195 bytes. The 0xEE fill makes a write into the three padding bytes
  // visible.
  std::vector<uint8_t> dib(size_t(w * 3 + pad) * h, 0xEE);
  r.P.DIBBytes = dib.data();
  r.P.DIBWidth = w;
  r.P.DIBHeight = h;  // bottom row first
  r.P.DIBChannels = 3;
  r.P.DIBColor = IJL_RGB;
  r.P.DIBPadBytes = pad;
  ASSERT_EQ(ijlRead(&r.P, IJL_JBUFF_READWHOLEIMAGE), IJL_OK);
  // First DIB row: the image's bottom row, quadrant 2, as R, G, B.
  const uint32_t q2 = kQuadrant[2];
  // Byte 12 is the red of pixel 4, a little way in from the left edge. With IJL_RGB, red comes
  // first, so Channel is asked for bits 16, 8 and 0 in that order.
  EXPECT_NEAR(dib[12], Channel(q2, 16), 12);
  EXPECT_NEAR(dib[13], Channel(q2, 8), 12);
  EXPECT_NEAR(dib[14], Channel(q2, 0), 12);
  // Padding is left alone.
  EXPECT_EQ(dib[w * 3], 0xEE);
  // Last DIB row: the top row.
  const size_t last = size_t(w * 3 + pad) * (h - 1);
  // The last row starts at 195 * 63 = 12285. Finding the top quadrant there confirms that the rows
  // were reversed.
  EXPECT_NEAR(dib[last + 12], Channel(kQuadrant[0], 16), 12);
}

TEST_F(IJLTest, LibraryWriteNeverPassesItsRoom) {
  const int w = 64, h = 64;
  const auto px = NoisePixels(w, h);
  std::vector<uint8_t> dib(size_t(w) * h * 3);
  // Copies the blue, green and red bytes of each 32-bit pixel and drops alpha, which relies on
  // little-endian storage.
  for (size_t i = 0; i < px.size(); ++i) std::memcpy(&dib[i * 3], &px[i], 3);
  // 100 bytes cannot hold even the tables of a baseline JPEG, while 5000 lets the encoder get into
  // the pixel data before it runs out.
  for (size_t room : {size_t(100), size_t(5000)}) {
    Record r;
    // The 64 bytes beyond the stated room are guards; the loop at the end expects each of them to
    // be 0xAB still.
    std::vector<uint8_t> out(room + 64, 0xAB);
    r.P.DIBBytes = dib.data();
    r.P.DIBWidth = w;
    r.P.DIBHeight = -h;
    r.P.DIBChannels = 3;
    r.P.DIBColor = IJL_BGR;
    r.P.JPGBytes = out.data();
    r.P.JPGSizeBytes = room;
    r.P.JPGWidth = w;
    r.P.JPGHeight = h;
    r.P.JPGChannels = 3;
    r.P.JPGColor = IJL_YCBCR;
    r.P.jquality = 100;
    EXPECT_EQ(ijlWrite(&r.P, IJL_JBUFF_WRITEWHOLEIMAGE), IJL_ERR_BUFFER_TOO_SMALL) << room;
    for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << room << " byte " << i;
  }
}

// ---- the binding while coders run on other threads ----

class IjlThreads : public IJLTest {};

TEST_F(IjlThreads, ReloadWhileCodersRunKeepsTheirTableBound) {
  // Shared by the decoding threads and only read. The threads capture it by reference, which holds
  // because they are joined before it goes out of scope.
  const std::vector<uint8_t> jpeg = QuadrantJpeg(32, 32);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0}, decoded{0}, encoded{0};
  std::vector<std::thread> coders;
  for (int i = 0; i < 3; ++i) {
    coders.emplace_back([&, i] {
      while (!stop) {
        TKoxBitmap bmp(16, 16);
        // Thread 0 encodes and the other two decode, so reloads meet both directions. A decode
        // refused for a moment returns false and is simply not counted.
        if (i == 0) {
          TMemoryStream out;
          try {
            SaveBmpToJpegStream(&bmp, &out, 80);
            ++encoded;
          } catch (const EWriteError&) {
            // The coder was absent for a moment: refused, not a crash.
          }
        } else if (LoadBmpFromJpegInMemory(&bmp, jpeg.data(), int64_t(jpeg.size()), true, ijlFullSize)) {
          ++decoded;
        }
        // Counted whether the call worked or was refused, since the main thread uses it only to
        // see that the coders are still running.
        ++rounds;
      }
    });
  }
  for (int reload = 0; reload < 30; ++reload) {
    // Each reload waits for at least four more finished rounds, for example from 10 to 14, so the
    // reloads are spread over running coders instead of all happening before the threads start.
    const int seen = rounds.load();
    EXPECT_TRUE(SpinUntil([&] { return rounds.load() > seen + 3; }));
    EXPECT_TRUE(ijlLoadDll(KoxIJLLibraryName));
  }
  // The flag must be set before joining, or the loops would never end; a thread still joinable
  // when destroyed would terminate the process.
  stop = true;
  for (auto& c : coders) c.join();
  EXPECT_GT(decoded.load(), 0);
  EXPECT_GT(encoded.load(), 0);
}

// Small frames full of detail at high quality take more bytes than three per
// pixel; the encoder must be given room for the worst a baseline JPEG needs.
TEST_F(IJLTest, SmallDetailedFramesAtHighQualityEncode) {
  struct Case {
    int W, H, Quality;
  };
  // At three bytes per pixel a 1 x 1 frame would get 3 bytes and a 16 x 16 frame 768, although the
  // markers and tables alone take hundreds. The odd sizes also need partial blocks filled up.
  for (const Case c :
       {Case{16, 16, 100}, Case{19, 19, 90}, Case{1, 1, 100}, Case{33, 7, 100}, Case{8, 64, 95}}) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " at " << c.Quality);
    TKoxBitmap bmp(c.W, c.H);
    // The seed depends on width and quality, so the cases differ but repeat exactly: 16 * 131 +
    // 100 = 2196 for the first.
    bmp.Data = NoisePixels(c.W, c.H, uint32_t(c.W * 131 + c.Quality));
    bmp.ModifiedData = true;
    TMemoryStream s;
    // An exception ends the test here, so the stream is not read back after a failed encode.
    ASSERT_NO_THROW(EXPECT_TRUE(SaveBmpToJpegStream(&bmp, &s, c.Quality)));
    EXPECT_EQ(s.Position(), s.Size());
    TKoxBitmap back;
    ASSERT_TRUE(LoadBmpFromJpegInMemory(&back, s.Memory(), s.Size(), false, ijlFullSize));
    EXPECT_EQ(back.Width(), c.W);
    EXPECT_EQ(back.Height(), c.H);
  }
}

}  // namespace
}  // namespace kelvora
