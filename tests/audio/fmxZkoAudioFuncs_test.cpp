// The PCM routines on small buffers: the cases as tables, the transform
// against a direct DFT, and the pitch change past the arrays.
#include "audio/fmxZkoAudioFuncs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace kelvora {
namespace {

// An empty vector's data() may be null, so nothing is written for it and the stream keeps size 0,
// which the empty-buffer cases need.
std::unique_ptr<TMemoryStream> Bytes(std::vector<uint8_t> B) {
  auto s = std::make_unique<TMemoryStream>();
  if (!B.empty()) s->WriteBuffer(B.data(), int64_t(B.size()));
  return s;
}

// Each sample goes in low byte first, whatever the host's byte order: 1000 (0x03E8) becomes E8 03.
std::unique_ptr<TMemoryStream> Words(const std::vector<int16_t>& W) {
  auto s = std::make_unique<TMemoryStream>();
  for (int16_t v : W) {
    const uint8_t b[2] = {uint8_t(uint16_t(v)), uint8_t(uint16_t(v) >> 8)};
    s->WriteBuffer(b, 2);
  }
  return s;
}

// The inverse of Words. Halving the size drops an odd last byte, and the cast through uint16_t
// brings the sign back: 00 80 reads as -32768.
std::vector<int16_t> ReadWords(TMemoryStream* S) {
  std::vector<int16_t> w(size_t(S->Size() / 2));
  const auto* p = static_cast<const uint8_t*>(S->Memory());
  for (size_t i = 0; i < w.size(); ++i) w[i] = int16_t(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
  return w;
}

std::vector<uint8_t> ReadBytes(TMemoryStream* S) {
  const auto* p = static_cast<const uint8_t*>(S->Memory());
  return std::vector<uint8_t>(p, p + S->Size());
}

// Without Half the result is the smallest power of two not below N, and 1 for zero or a negative
// N. Half returns half of that, so 1025 goes up to 2048 and gives 1024, an exact 1024 gives 512,
// and 0 gives 1 / 2 = 0.
TEST(AudioFuncs, GetMaxPower2Table) {
  struct Case {
    Integer N;
    bool Half;
    Integer Want;
  } cases[] = {{1000, false, 1024}, {1024, false, 1024}, {1024, true, 512},  {0, false, 1},
               {0, true, 0},        {1, false, 1},       {1025, true, 1024}, {88064, true, 65536},
               {7168, true, 4096},  {-5, false, 1}};
  for (const Case& c : cases) EXPECT_EQ(GetMaxPower2(c.N, c.Half), c.Want) << c.N << " half " << c.Half;
}

TEST(AudioFuncs, GetTrackMSecTable) {
  // Bytes are divided by rate x bytes per sample x channels: 17640 / (44100 x 2 x 2) is 0.1 s.
  EXPECT_EQ(GetTrackMSec(88200, 44100, kobps16, 1), 1000u);
  EXPECT_EQ(GetTrackMSec(17640, 44100, kobps16, 2), 100u);
  EXPECT_EQ(GetTrackMSec(800, 8000, kobps8, 1), 100u);
  // 1 byte at 2000 B/s is 0.5 ms: half to even gives 0; 3 bytes 1.5 gives 2.
  EXPECT_EQ(GetTrackMSec(1, 2000, kobps8, 1), 0u);
  EXPECT_EQ(GetTrackMSec(3, 2000, kobps8, 1), 2u);
  // The overload that takes a sample format counts 4 bytes for a float and 8 for a double: 705600
  // / (44100 x 8 x 2) is 1 s. A rate of 0 must give 0 instead of a division by zero.
  EXPECT_EQ(GetTrackMSec(Cardinal(352800), 44100, kosfFloat, 2), 1000);
  EXPECT_EQ(GetTrackMSec(Cardinal(705600), 44100, kosfDouble, 2), 1000);
  EXPECT_EQ(GetTrackMSec(Cardinal(88200), 44100, kosf16, 1), 1000);
  EXPECT_EQ(GetTrackMSec(Cardinal(100), 0, kosf16, 1), 0);
}

// 8-bit samples are scaled around their midpoint 128 and clamped to 0..255: with 2.0, 200 is 72
// above, so 128 + 144 ends at 255, while 100 is 28 below and becomes 72. A multiplier of 1.5 is
// expected to leave 8-bit samples as they are.
TEST(AudioFuncs, MulAmplitudeTable) {
  struct Case {
    double Mul;
    std::vector<uint8_t> In, Want;
  } cases8[] = {{1.5, {200, 100, 10}, {200, 100, 10}},
                {2.0, {200, 100, 128, 129}, {255, 72, 128, 130}},
                {3.0, {0, 255}, {0, 255}}};
  for (const Case& c : cases8) {
    auto s = Bytes(c.In);
    MulAmplitude(s.get(), c.Mul, kobps8, 1);
    EXPECT_EQ(ReadBytes(s.get()), c.Want) << c.Mul;
  }
  // 16-bit samples are scaled around 0 and clamp at both ends: -40000 becomes -32768 and 40000
  // becomes 32767, with no wrap to the other sign.
  auto w = Words({-20000, 1000, 20000, -1});
  MulAmplitude(w.get(), 2.0, kobps16, 1);
  EXPECT_EQ(ReadWords(w.get()), (std::vector<int16_t>{-32768, 2000, 32767, -2}));
  auto empty = Bytes({});
  MulAmplitude(empty.get(), 4.0, kobps8, 1);
  EXPECT_EQ(empty->Size(), 0);
}

// A buffer is silent when every magnitude lies within Interval of the mean and the mean stays
// below MinLevel; a MinLevel of 0 turns that second check off. In the second row the magnitudes
// are 2 and one 12, mean about 3.7, so 12 is more than 5 away. An empty buffer is not silent.
TEST(AudioFuncs, SilenceTable) {
  struct Case {
    std::vector<uint8_t> In;
    Byte MinLevel, Interval;
    bool Want;
  } cases[] = {{std::vector<uint8_t>(16, 130), 10, 5, true},
               {{130, 130, 130, 140, 130, 130}, 10, 5, false},
               {std::vector<uint8_t>(8, 200), 0, 0, true},
               {std::vector<uint8_t>(8, 200), 10, 0, false},  // mean 72 reaches the minimum
               {{}, 0, 0, false}};
  for (const Case& c : cases) {
    auto s = Bytes(c.In);
    EXPECT_EQ(Silence(s.get(), c.MinLevel, c.Interval, kobps8, 1), c.Want) << c.In.size();
  }
  // 16-bit thresholds are x256: magnitudes 500 +- 200 stay within 1 x 256.
  auto w = Words({500, -700, 300, -500});
  EXPECT_TRUE(Silence(w.get(), 10, 1, kobps16, 1));
  // The magnitudes average 2575, and 9000 is far more than 256 from that, so the spread alone
  // decides here.
  auto loud = Words({500, -9000, 300, -500});
  EXPECT_FALSE(Silence(loud.get(), 0, 1, kobps16, 1));
}

TEST(AudioFuncs, ConversionsAndLevels) {
  std::vector<uint8_t> b = {0, 128, 255};
  // The conversion flips the top bit of each sample, so the same call serves both directions.
  ConvertSignedUnsignedSamples(b.data(), 3, kobps8);
  EXPECT_EQ(b, (std::vector<uint8_t>{128, 0, 127}));
  std::vector<uint8_t> w = {0x00, 0x00, 0xFF, 0x7F};
  // The count is in bytes, not samples: 4 covers two 16-bit samples, and only the high byte of
  // each changes.
  ConvertSignedUnsignedSamples(w.data(), 4, kobps16);
  EXPECT_EQ(w, (std::vector<uint8_t>{0x00, 0x80, 0xFF, 0xFF}));

  EXPECT_EQ(BitsPerSampleToSampleFormat(kobps16), kosf16);
  EXPECT_EQ(BitsPerSampleToSampleFormat(kobps8), kosf8);
  EXPECT_EQ(SampleFormatToBitsPerSample(kosf16), kobps16);
  // A float format also gives kobps8, so going from format to bits and back does not always return
  // the same format.
  EXPECT_EQ(SampleFormatToBitsPerSample(kosfFloat), kobps8);

  // The U8 scan stops at 127: the 0 (peak 128) after it is never seen.
  const uint8_t u8[] = {128, 255, 0};
  EXPECT_EQ(GetSoundLevel_U8(u8, 3), 127);
  // The same 0 scanned on its own does give its full distance from 128.
  EXPECT_EQ(GetSoundLevel_U8(u8 + 2, 1), 128);
  const int8_t s8[] = {5, -128};
  EXPECT_EQ(GetSoundLevel_S8(s8, 2), 128);
  const int16_t s16[] = {100, -32768, 512};
  // 16-bit levels are the peak magnitude divided by 256, on the same 0..128 scale as 8-bit ones:
  // 32768 gives 128 and 512 gives 2.
  EXPECT_EQ(GetSoundLevel_S16(s16, 3), 128);
  EXPECT_EQ(GetSoundLevel_S16(s16 + 2, 1), 2);
  const uint16_t u16[] = {32768, 0};
  EXPECT_EQ(GetSoundLevel_U16(u16, 2), 128);
  // Unsigned 16-bit silence is 32768, so that sample alone has level 0.
  EXPECT_EQ(GetSoundLevel_U16(u16, 1), 0);
}

TEST(AudioFuncs, MovingAverage) {
  auto s = Bytes({138, 118, 148, 128});
  // Each output is 128 plus the mean magnitude of the sample and the one before it: the third is
  // (10 + 20) / 2 = 15, hence 143. The sign is lost, so results never fall below 128.
  MovingArerage(s.get(), nullptr, 2, kobps8, 1);
  // Magnitudes 10 10 20 0; before the start the first sample repeats.
  EXPECT_EQ(ReadBytes(s.get()), (std::vector<uint8_t>{138, 138, 143, 138}));
  // The previous buffer supplies the samples before the start: its last magnitude 40 and the new
  // 10 average 25, hence 153.
  auto prev = Bytes({128, 168});
  auto t = Bytes({138});
  MovingArerage(t.get(), prev.get(), 2, kobps8, 1);
  EXPECT_EQ(ReadBytes(t.get()), (std::vector<uint8_t>{153}));
}

// The transform equals the sum it stands for, at the chunk lengths the
// receivers and the camera sound hand over.
TEST(AudioFuncs, TransformMatchesDirectDFT) {
  // The fixed seed gives the same input on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  // Three of the lengths are no powers of two, and 7 is prime, so a radix-2 transform alone would
  // not pass.
  for (size_t n : {512u, 1152u, 160u, 7u, 2u}) {
    std::vector<std::complex<double>> x(n);
    for (auto& v : x) v = {u(rng), u(rng)};
    for (int sign : {1, -1}) {
      std::vector<std::complex<double>> got = x;
      // The transform works in place; x stays untouched for the direct sum.
      FastFourierTransform(got, sign);
      double worst = 0;
      for (size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (size_t j = 0; j < n; ++j)
          sum += x[j] * std::polar(1.0, sign * 2 * std::numbers::pi * double((k * j) % n) / double(n));
        // Only the negative sign carries the 1/n factor, so a +1 pass followed by a -1 pass
        // restores the input.
        if (sign < 0) sum /= double(n);
        worst = std::max(worst, std::abs(sum - got[k]));
      }
      EXPECT_LT(worst, 1e-9) << "n " << n << " sign " << sign;
    }
  }
}

TEST(AudioFuncs, VoiceChangeRaisesPastTheArraysSafely) {
  std::vector<int16_t> sine(8);
  for (int i = 0; i < 8; ++i)
    sine[size_t(i)] = int16_t(std::lround(18485 * std::sin(2 * std::numbers::pi * i / 8)));
  // Pitch is a signed byte: +-100 and beyond map bin 1 to bin 0.
  auto up = Words(sine);
  VoiceChange(up.get(), 100, kobps16, 1);
  // Raising by 100 doubles the frequency: one cycle over the eight samples becomes two, at the
  // same amplitude.
  EXPECT_EQ(ReadWords(up.get()), (std::vector<int16_t>{0, 18485, 0, -18485, 0, 18485, 0, -18485}));
  for (int value : {127, -100, -128}) {
    auto s = Words(sine);
    VoiceChange(s.get(), value, kobps16, 1);
    EXPECT_EQ(s->Size(), 16) << value;
  }
  auto u8 = Bytes({128, 200, 255, 200, 128, 56, 0, 56});
  VoiceChange(u8.get(), -128, kobps8, 1);
  EXPECT_EQ(u8->Size(), 8);
}

TEST(AudioFuncs, EmptyAndNeutralCallsLeaveTheBuffer) {
  auto s = Bytes({1, 2, 3, 4});
  VoiceChange(s.get(), 0, kobps8, 1);
  EXPECT_EQ(ReadBytes(s.get()), (std::vector<uint8_t>{1, 2, 3, 4}));
  auto empty = Bytes({});
  NoiseReduction(empty.get(), 16, 1, 20, 44100);
  VoiceChange(empty.get(), 50, kobps16, 1);
  EXPECT_EQ(empty->Size(), 0);
  // A depth of 24 bits is not handled, and the bytes must come back as they were.
  NoiseReduction(s.get(), 24, 1, 20, 44100);
  EXPECT_EQ(ReadBytes(s.get()), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(AudioFuncs, NoiseReductionGatesQuietBinsPerChannel) {
  // Stereo 1152 frames: a loud tone on the left, faint hiss on the right.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> hiss(-3, 3);
  std::vector<int16_t> pcm;
  for (int i = 0; i < 1152; ++i) {
    // Exactly 24 cycles fit the 1152 frames, so the tone falls into a single bin of a transform of
    // that length and gating the other bins hardly touches it.
    pcm.push_back(int16_t(std::lround(12000 * std::sin(2 * std::numbers::pi * 24 * i / 1152))));
    pcm.push_back(int16_t(hiss(rng)));
  }
  auto s = Words(pcm);
  NoiseReduction(s.get(), 16, 2, 20, 44100);
  const std::vector<int16_t> out = ReadWords(s.get());
  int maxRight = 0, maxLeftError = 0;
  for (size_t i = 0; i < out.size(); i += 2) {
    // Samples are interleaved, left first. The tight limit on the right also shows that none of
    // the loud left tone leaks across.
    maxLeftError = std::max(maxLeftError, std::abs(out[i] - pcm[i]));
    maxRight = std::max(maxRight, std::abs(int(out[i + 1])));
  }
  EXPECT_LE(maxLeftError, 4);
  EXPECT_LE(maxRight, 1);
}

}  // namespace
}  // namespace kelvora
