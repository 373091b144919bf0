// Multipart MJPEG parts as the drawing stage appends them to a recording
// file, through the image wrapper's real JPEG coder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoGraphicFuncs.h"
#include "imaging/fmxZkoImg.h"

namespace kelvora {
namespace {

// The process id in the name keeps test processes running at the same time apart. Within one
// process the same Name gives the same path, so tests sharing a name must run one after another.
std::string TempFile(const char* Name) {
  return (std::filesystem::temp_directory_path() / ("kelvora_" + std::to_string(getpid()) + "_" + Name))
      .string();
}

std::vector<uint8_t> ReadAll(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  std::vector<uint8_t> b(static_cast<size_t>(f.Size()));
  f.ReadBuffer(b.data(), static_cast<int64_t>(b.size()));
  return b;
}

// Every pixel is opaque, and Seed shifts only bits 16 to 23, wrapping at 256. With Seed 99, the
// pixel at x 1, y 2 gets 103, 6 and 3, which is 0xFF670603.
void Gradient(TKoxBitmap& b, uint32_t Seed) {
  for (Integer y = 0; y < b.Height(); ++y)
    for (Integer x = 0; x < b.Width(); ++x)
      b.Data[size_t(y * b.Width() + x)] = 0xFF000000u | (uint32_t(x * 4 + Seed) & 0xFF) << 16 |
                                          (uint32_t(y * 3) & 0xFF) << 8 | (uint32_t(x ^ y) & 0xFF);
}

// The JPEG the wrapper makes of Frame at Quality.
std::vector<uint8_t> Encode(TKoxBitmap& Frame, Integer Quality) {
  TKoImageWrapper w;
  w.GetBitmap()->AssignKoxBitmap(&Frame);
  TMemoryStream m;
  // An EXPECT, because the ASSERT macros return without a value and can't be used in a function
  // that returns one.
  EXPECT_TRUE(w.SaveToStream(&m, nullptr, Quality));
  const uint8_t* p = static_cast<const uint8_t*>(m.Memory());
  // The bytes are copied out because m and its memory go when the function returns.
  return std::vector<uint8_t>(p, p + m.Size());
}

// Content-length counts the JPEG alone, not the header. Nothing follows the last JPEG byte, so the
// next part's boundary comes directly after it.
std::vector<uint8_t> Part(const std::vector<uint8_t>& Jpeg) {
  const std::string h = "--myboundary\r\nContent-length: " + std::to_string(Jpeg.size()) +
                        "\r\nContent-type: image/jpeg\r\n\r\n";
  std::vector<uint8_t> part(h.begin(), h.end());
  part.insert(part.end(), Jpeg.begin(), Jpeg.end());
  return part;
}

class SaveToStreamMJPEG : public testing::Test {
protected:
  void TearDown() override { std::filesystem::remove(FFile); }
  std::string FFile = TempFile("parts.mjpeg");
};

TEST_F(SaveToStreamMJPEG, PartsAreByteExactAndFollowEachOther) {
  TKoxBitmap a(64, 48), b(40, 30);
  Gradient(a, 0);
  Gradient(b, 99);
  {
    // The inner scope closes the file before ReadAll opens it again.
    TFileStream f(FFile, fmCreate);
    ASSERT_TRUE(SaveToStreamMJPEG_(&f, &a));
    ASSERT_TRUE(SaveToStreamMJPEG_(&f, &b));
  }
  // Quality 95: the same bytes as the wrapper's own encoding at 95.
  std::vector<uint8_t> want = Part(Encode(a, 95));
  const std::vector<uint8_t> second = Part(Encode(b, 95));
  want.insert(want.end(), second.begin(), second.end());
  const std::vector<uint8_t> got = ReadAll(FFile);
  ASSERT_EQ(got, want);
  // Shows that quality changes the bytes for this frame, so the match above does pin down 95.
  EXPECT_NE(Encode(a, 95), Encode(a, 75));

  // The JPEG of a part decodes back to the frame's size.
  const std::string header(got.begin(), got.begin() + 64);
  // The header takes 60 bytes plus the digits of the length, so the 64 bytes searched hold its end
  // only for a JPEG of at most 9999 bytes. A larger frame needs a longer prefix here.
  const size_t body = header.find("\r\n\r\n") + 4;
  TMemoryStream m;
  m.WriteBuffer(got.data() + body, static_cast<int64_t>(Encode(a, 95).size()));
  // Writing left the position at the end, and loading starts from the current position.
  m.SetPosition(0);
  TKoImageWrapper w;
  ASSERT_TRUE(w.LoadFromStream(&m, 0));
  EXPECT_EQ(w.GetBitmap()->Width(), 64);
  EXPECT_EQ(w.GetBitmap()->Height(), 48);
}

TEST_F(SaveToStreamMJPEG, FrameThatCannotBeEncodedWritesNothing) {
  TKoxBitmap good(16, 16), empty;
  Gradient(good, 5);
  TFileStream f(FFile, fmCreate);
  ASSERT_TRUE(SaveToStreamMJPEG_(&f, &good));
  const int64_t size = f.Size();
  EXPECT_FALSE(SaveToStreamMJPEG_(&f, &empty));
  EXPECT_FALSE(SaveToStreamMJPEG_(&f, nullptr));
  EXPECT_EQ(f.Size(), size);
  // The position must stay put too, so that a later part would directly follow the good one.
  EXPECT_EQ(f.Position(), size);
}

TEST(CheckJpegIntegrity, RealEncoderOutputBackToBackAndCut) {
  // Noise makes the encoder stuff many FF bytes into its scan.
  TKoxBitmap a(96, 64), b(50, 40);
  uint32_t state = 12345;
  // The fixed seed gives the same noise on each run. The unsigned product wraps, and the shift
  // leaves 24 bits, so the alpha byte stays FF.
  for (uint32_t& p : a.Data) p = 0xFF000000u | ((state = state * 1103515245u + 12345u) >> 8);
  Gradient(b, 7);
  const std::vector<uint8_t> ja = Encode(a, 95), jb = Encode(b, 80);
  TMemoryStream s;
  s.WriteBuffer(ja.data(), static_cast<int64_t>(ja.size()));
  s.WriteBuffer(jb.data(), static_cast<int64_t>(jb.size()));
  for (TKoJpegIntegrity mode : {kojiFast, kojiFull}) {
    s.SetPosition(0);
    int64_t start = -1, len = -1;
    ASSERT_TRUE(CheckJpegIntegrity(&s, start, len, mode));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(len, static_cast<int64_t>(ja.size()));
    // No seek in between: this call depends on the first leaving the stream at the end of the
    // first JPEG. The start it reports counts from the beginning of the stream, not from where the
    // call began.
    ASSERT_TRUE(CheckJpegIntegrity(&s, start, len, mode));
    EXPECT_EQ(start, static_cast<int64_t>(ja.size()));
    EXPECT_EQ(len, static_cast<int64_t>(jb.size()));
  }
  TMemoryStream cut;
  cut.WriteBuffer(ja.data(), static_cast<int64_t>(ja.size() * 2 / 3));
  cut.SetPosition(0);
  int64_t start = -1, len = -1;
  for (TKoJpegIntegrity mode : {kojiFast, kojiFull}) {
    cut.SetPosition(0);
    EXPECT_FALSE(CheckJpegIntegrity(&cut, start, len, mode));
    // Even on failure the start and a length above 0 are reported for the cut image.
    EXPECT_EQ(start, 0);
    EXPECT_GT(len, 0);
  }
}

}  // namespace
}  // namespace kelvora
