// Golden outputs of the HWL codec: stream bytes, decoded pixels and transform
// planes of fixed inputs, as fingerprints. The codec's fast paths must give
// exactly these bytes and samples; a changed fingerprint means changed output
// (peers decode what older senders wrote and vice versa).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imaging/fmxZkoHWLStream.h"
#include "imaging/fmxZkoWavelet.h"
#include "imaging/fmxZkoWaveletTransform.h"

namespace kelvora {
namespace {

// FNV-1a over bytes; enough to tell any change of output apart.
struct TFingerprint {
  uint64_t Value = 0xcbf29ce484222325ull;
  void Add(const void* Data, size_t Size) {
    const auto* p = static_cast<const uint8_t*>(Data);
    for (size_t i = 0; i < Size; ++i) Value = (Value ^ p[i]) * 0x100000001b3ull;
  }
  template <class T>
  void Add(const std::vector<T>& v) {
    Add(v.data(), v.size() * sizeof(T));
  }
};

uint64_t PixelsPrint(TBitmap* bmp) {
  TFingerprint f;
  TBitmapData d;
  EXPECT_TRUE(bmp->Map(TMapAccess::Read, d));
  for (int y = 0; y < d.Height; ++y) f.Add(d.GetScanline(y), size_t(d.Width) * 4);
  bmp->Unmap(d);
  const int32_t size[2] = {d.Width, d.Height};
  f.Add(size, sizeof size);
  return f.Value;
}

// Integer-only picture (no library maths, so the same on every machine):
// gradients, hard-edged blocks, a flat area and noise. Grey when asked.
std::unique_ptr<TBitmap> Picture(int w, int h, uint32_t seed, bool grey = false) {
  auto bmp = std::make_unique<TBitmap>(w, h);
  TBitmapData d;
  EXPECT_TRUE(bmp->Map(TMapAccess::Write, d));
  uint32_t s = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const int noise = int(s >> 28) - 8;
      auto clamp = [](int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      uint32_t r = clamp(x * 255 / w + noise), g = clamp(((x / 7 + y / 5) % 3) * 100 + noise / 2),
               b = clamp(y * 255 / h - noise);
      if (x > w / 2 && y > h / 2) r = g = b = 128;  // flat: long zero runs
      if (grey) g = b = r;
      d.SetPixel(x, y, 0xFF000000u | r << 16 | g << 8 | b);
    }
  }
  bmp->Unmap(d);
  return bmp;
}

std::vector<uint8_t> Encode(TWavelet& codec, TBitmap* image, int quality) {
  codec.SetSourceImage(image);
  codec.SetDefault();
  codec.SetCompressionQuality(quality);
  TBytesStream s;
  EXPECT_TRUE(codec.WriteHWLToStream(&s));
  return s.Bytes();
}

uint64_t Print(const std::vector<uint8_t>& b) {
  TFingerprint f;
  f.Add(b);
  return f.Value;
}

struct TCase {
  int W, H, Quality;
  uint64_t Stream, Decoded, Shown;  // stream bytes, a receiver's picture, the sender's own picture
};

// Even sides are coded at depth 0 (the enlarged sides are odd); odd sides at
// the depth the quality asks for, up to what the enlarged size allows.
const TCase kColourCases[] = {
    {47, 31, 0, 0x88f3041ac040f797ull, 0x6e38e0a244fefd9full, 0xd00fc77e85fd7ecaull},
    {47, 31, 100, 0x58213c9c09d8ccdaull, 0x5d7645db59e624f4ull, 0x4905f4dbfff66a8aull},
    {63, 47, 0, 0x7e68f6e361e5a5b7ull, 0xa593a91281e2ffb1ull, 0xb91986e83071ceb9ull},
    {63, 47, 35, 0xb1a38a2ef5ce6d48ull, 0xe90e0de3961b0b91ull, 0xa322d783c729eacfull},
    {63, 47, 70, 0xb4e67e9cc165f423ull, 0x78df4ad15cac3fe6ull, 0x31e25dbe852fb82dull},
    {64, 48, 70, 0xee894c0e1ff77a26ull, 0x006e683c6e85e504ull, 0xa3ea2f01aab74facull},
    {127, 95, 20, 0x94569069aa73f00full, 0x97173403d6309ee5ull, 0xe0a2621dff482031ull},
    {127, 95, 90, 0x34ede04bb9fec1e6ull, 0x9449ddf14812d46aull, 0xf7d9842be3a422a4ull},
    {160, 90, 70, 0x295a38a0acd832e0ull, 0xdd523bf485dae1ecull, 0x54be6afb30f092fbull},
    {319, 239, 50, 0x28b58dafe0dc38e3ull, 0x1f055fe581fe6ae4ull, 0xed634cd61b6bf4c8ull},
    {320, 240, 70, 0x273c59909023ed68ull, 0x1f1ccfcbfd55d21aull, 0xe2dda5b2336db8eeull},
    {321, 181, 100, 0x9212bef20ce7de00ull, 0x67dc48f46119d6f9ull, 0xcc2c0fe397ebe689ull},
    {640, 360, 70, 0x142b2572b2482810ull, 0x33770c08541a07ffull, 0x605016fc4ba65c93ull},
    {1279, 719, 70, 0x5687fbe6a1b7faeeull, 0xe6cacbe15fa2d94full, 0xa6bd0fdeb1730a13ull},
};

std::vector<uint8_t> FileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WaveletGolden, ColourStreamsAndPicturesAreUnchanged) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelvora-golden-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fast = (dir / "fast.hwl").string(), again = (dir / "again.hwl").string();
  for (const TCase& c : kColourCases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " q" << c.Quality);
    auto image = Picture(c.W, c.H, uint32_t(c.W * 7 + c.H));
    TWavelet sender, receiver;
    const auto bytes = Encode(sender, image.get(), c.Quality);
    TBytesStream in(bytes);
    ASSERT_TRUE(receiver.ReadHWLFromStream(&in));
    sender.copyBitmap();
    EXPECT_EQ(Print(bytes), c.Stream);
    EXPECT_EQ(PixelsPrint(receiver.BitmapHWL()), c.Decoded);
    EXPECT_EQ(PixelsPrint(sender.BitmapHWL()), c.Shown);
    // The quantised planes a decode leaves (what SaveHWL writes) are those
    // that coding its picture again gives.
    ASSERT_TRUE(receiver.SaveHWL(fast));
    receiver.ReCalcHWL();
    ASSERT_TRUE(receiver.SaveHWL(again));
    EXPECT_EQ(FileBytes(fast), FileBytes(again));
    // The source planes the codecs kept: coding them again at the same
    // settings shows the same pictures, even after a new source image is set
    // (it counts only from the next write).
    receiver.ReCalcHWL();
    receiver.copyBitmap();
    EXPECT_EQ(PixelsPrint(receiver.BitmapHWL()), c.Decoded);
    auto other = Picture(c.W, c.H, 5);
    sender.SetSourceImage(other.get());
    sender.ReCalcHWL();
    sender.copyBitmap();
    EXPECT_EQ(PixelsPrint(sender.BitmapHWL()), c.Shown);
  }
  std::filesystem::remove_all(dir);
}

TEST(WaveletGolden, ACodecReusedAcrossSizesGivesTheSameStreams) {
  // Working planes grow and are reused: a frame must not see its predecessor.
  TWavelet sender, receiver;
  uint64_t prints[3] = {};
  int i = 0;
  for (auto [w, h] : {std::pair{127, 95}, std::pair{47, 31}, std::pair{127, 95}}) {
    auto image = Picture(w, h, uint32_t(w * 7 + h));
    const auto bytes = Encode(sender, image.get(), 70);
    TBytesStream in(bytes);
    ASSERT_TRUE(receiver.ReadHWLFromStream(&in));
    prints[i++] = Print(bytes) ^ PixelsPrint(receiver.BitmapHWL());
  }
  EXPECT_EQ(prints[0], prints[2]);
}

// A grey stream (depth 2) made with the plane routines, decoded by the codec,
// which then codes grey frames of its own.
TEST(WaveletGolden, GreyStreamsAndPicturesAreUnchanged) {
  const int w = 96, h = 64, depth = 2, bits = 5;
  auto image = Picture(w, h, 99, true);
  std::vector<double> plane(size_t(w) * h), coef(plane.size());
  TBitmapData d;
  ASSERT_TRUE(image->Map(TMapAccess::Read, d));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) plane[size_t(y) * w + x] = d.GetPixel(x, y) & 0xFF;
  image->Unmap(d);
  WaveletGS(plane.data(), coef.data(), w, h, w, h, depth);
  WaveletZeroOutGS(coef.data(), 4.0, 0, w, h, depth);
  std::vector<int32_t> quant(plane.size());
  std::vector<double> table(depth + 2);
  WaveletQuantGS(coef.data(), quant.data(), w, h, depth, bits, table.data());
  TBytesStream grey;
  ASSERT_TRUE(WriteHWLToStream(&grey, quant, {}, {}, w, h, 8, depth, table, {}, {}, bits, bits, bits));
  const auto greyBytes = grey.Bytes();

  TWavelet codec;
  TBytesStream in(greyBytes);
  ASSERT_TRUE(codec.ReadHWLFromStream(&in));
  const uint64_t decoded = PixelsPrint(codec.BitmapHWL());
  auto next = Picture(81, 57, 5, true);
  const auto again = Encode(codec, next.get(), 60);
  codec.copyBitmap();
  EXPECT_EQ(Print(greyBytes), 0x6a09883b605e2c36ull);
  EXPECT_EQ(decoded, 0xb65706b25e1d099eull);
  EXPECT_EQ(Print(again), 0x0d188eb66da86c97ull);
  EXPECT_EQ(PixelsPrint(codec.BitmapHWL()), 0x20818b1ca2304305ull);
}

// The plane routines on a region inside a wider plane, at several depths.
TEST(WaveletGolden, PlaneRoutinesAreUnchanged) {
  const int S = 53, Rows = 41, W = 45, H = 37;
  std::vector<double> r(size_t(S) * Rows), g(r.size()), b(r.size());
  uint32_t s = 7;
  for (size_t i = 0; i < r.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    r[i] = double(s >> 24);
    g[i] = double((s >> 16) & 0xFF) * 0.5 + double(i % 17);
    b[i] = (i / S) % 5 == 0 ? 100.0 : double((s >> 8) & 0xFF);
  }
  const uint64_t kPlanePrints[] = {0xd758fcdcb4025903ull, 0x5046656b13f13e30ull, 0x7455002470762b24ull,
                                   0xf540b4fe4ec7b444ull};
  for (int depth = 0; depth <= 3; ++depth) {
    SCOPED_TRACE(depth);
    TFingerprint f;
    std::vector<double> y(r.size()), u(r.size()), v(r.size());
    WaveletRGB(r.data(), g.data(), b.data(), y.data(), u.data(), v.data(), W, H, S, Rows, depth);
    f.Add(y), f.Add(u), f.Add(v);
    std::vector<double> one(r.size());
    WaveletGS(g.data(), one.data(), W, H, S, Rows, depth);
    f.Add(one);
    // Quantisation works on whole planes of row length W.
    std::vector<double> q(y.begin(), y.begin() + W * H);
    WaveletZeroOutGS(q.data(), 3.0, 0, W, H, depth);
    std::vector<int32_t> quant(q.size());
    std::vector<double> table(depth + 2);
    WaveletQuantGS(q.data(), quant.data(), W, H, depth, 7, table.data());
    f.Add(quant), f.Add(table);
    std::vector<double> deq(q.size(), -1.0);
    DeWaveletQuantGS(quant.data(), deq.data(), W, H, depth, table.data());
    f.Add(deq);
    std::vector<double> back(r.size()), rr(r.size()), gg(r.size()), bb(r.size());
    DeWaveletGS(one.data(), back.data(), W, H, S, Rows, depth);
    f.Add(back);
    DeWaveletRGB(y.data(), u.data(), v.data(), rr.data(), gg.data(), bb.data(), W, H, S, Rows, depth);
    f.Add(rr), f.Add(gg), f.Add(bb);
    EXPECT_EQ(f.Value, kPlanePrints[depth]);
  }
}

}  // namespace
}  // namespace kelvora
