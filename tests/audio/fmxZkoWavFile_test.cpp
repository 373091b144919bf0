// The WAV reader on files made by sox and on broken ones; the header writer's
// limits and a round trip through SaveSound.
#include "audio/fmxZkoWavFile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "audio/wav_files.h"

namespace kelvora {
namespace {

// Checks the WAV header reader, the header builder and the stream writer on in-memory byte
// streams. Read makes one ReadWaveHeader call and turns a thrown EKoMediaError into text, so
// tables of cases can compare outcomes directly; DataPos stays -1 when the reader throws. Header
// goes through the writer side to get valid bytes, which the malformed cases then patch at fixed
// offsets, so those cases rely on the writer. The round trip pins the writer's output byte for
// byte.
struct TRead {
  Integer NumSamples = -1, SamplesPerSec = -1;
  int16_t Bits = -1, Channels = -1;
  int64_t DataPos = -1;
  std::string Error;
};

TRead Read(const std::vector<uint8_t>& Bytes) {
  TBytesStream s(Bytes);
  TRead r;
  // Other exception types are not caught and fail the test.
  try {
    ReadWaveHeader(&s, r.NumSamples, r.SamplesPerSec, r.Bits, r.Channels);
    r.DataPos = s.Position();
  } catch (const EKoMediaError& e) {
    r.Error = e.what();
  }
  return r;
}

TEST(WavFile, ReadsSoxFilesAndRefusesOthers) {
  if (!test::HaveSox()) GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh installs it)";
  // SoxWav synthesizes 0.05 s, so 8000 Hz gives 400 frames, and 11025 Hz gives 551.25, counted as
  // 551 in the table.
  const std::vector<uint8_t> mono16 = test::SoxWav("-r 8000 -b 16 -c 1 -e signed");
  // Must stop here on an empty result: WithOddListChunk copies the first 36 bytes unchecked.
  ASSERT_FALSE(mono16.empty());
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    std::string Error;
    Integer Samples;
    Integer Rate;
    int16_t Bits, Channels;
  } cases[] = {
      {"16-bit mono", mono16, "", 400, 8000, 16, 1},
      {"18-byte fmt, odd LIST", test::WithOddListChunk(mono16), "", 400, 8000, 16, 1},
      {"8-bit stereo", test::SoxWav("-r 11025 -b 8 -c 2 -e unsigned"), "", 551, 11025, 8, 2},
      {"extensible 16-bit", test::SoxWav("-r 8000 -b 16 -c 3 -e signed"), "", 400, 8000, 16, 3},
      {"float", test::SoxWav("-r 8000 -b 32 -e floating-point"), "Unknown WAV format", 0, 0, 0, 0},
      {"24-bit", test::SoxWav("-r 8000 -b 24 -e signed"), "Unknown WAV format", 0, 0, 0, 0},
      {"32-bit", test::SoxWav("-r 8000 -b 32 -e signed"), "Unknown WAV format", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A failed sox run returns no bytes, which the reader would otherwise report as a header
    // error.
    ASSERT_FALSE(c.Bytes.empty()) << c.Name;
    const TRead r = Read(c.Bytes);
    EXPECT_EQ(r.Error, c.Error) << c.Name;
    if (!c.Error.empty()) continue;
    EXPECT_EQ(r.NumSamples, c.Samples) << c.Name;
    EXPECT_EQ(r.SamplesPerSec, c.Rate) << c.Name;
    EXPECT_EQ(r.Bits, c.Bits) << c.Name;
    EXPECT_EQ(r.Channels, c.Channels) << c.Name;
    // The stream is left at the first sample byte.
    EXPECT_EQ(r.DataPos + int64_t(c.Samples) * c.Channels * c.Bits / 8, int64_t(c.Bytes.size())) << c.Name;
  }
}

std::vector<uint8_t> Header(Integer Samples, Integer Rate, int16_t Bits, int16_t Channels) {
  TWaveHeader w;
  TDataHeader d;
  CreateWaveHeader(Samples, Rate, Bits, Channels, w, d);
  TBytesStream s;
  WriteWaveHeader(&s, w, d);
  return s.Bytes();
}

TEST(WavFile, MalformedFilesGiveTheirError) {
  // Four 16-bit mono frames announce 8 data bytes; the resize supplies them as zeros, making a
  // complete 52-byte file.
  std::vector<uint8_t> good = Header(4, 8000, 16, 1);
  good.resize(good.size() + 8, 0);
  // Overwrites in place and keeps the length, so At plus the patch size must stay within 52.
  auto with = [&](size_t At, std::vector<uint8_t> Patch) {
    std::vector<uint8_t> b = good;
    std::copy(Patch.begin(), Patch.end(), b.begin() + ptrdiff_t(At));
    return b;
  };
  // cut(10) ends two bytes into the WAVE id, and cut(36) ends just before the data chunk.
  auto cut = [&](size_t N) { return std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(N)); };
  // Renaming the data chunk to LIST keeps its length of 8, so it spans the rest of the file and no
  // data chunk follows.
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Error;
  } cases[] = {
      {"empty", {}, "Wrong idRIFF"},
      {"short", cut(10), "Wrong idWAVE"},
      {"RIFX", with(0, {'R', 'I', 'F', 'X'}), "Wrong idRIFF"},
      {"AVI", with(8, {'A', 'V', 'I', ' '}), "Wrong idWAVE"},
      {"no fmt", with(12, {'j', 'u', 'n', 'k'}), "Wrong idFmt"},
      {"tag 3", with(20, {3, 0}), "Unknown WAV format"},
      {"tag 0", with(20, {0, 0}), "Unknown WAV format"},
      {"extensible, no sub-format", with(20, {0xFE, 0xFF}), "Unknown WAV format"},
      {"0 channels", with(22, {0, 0}), "Unknown WAV format"},
      {"9 channels", with(22, {9, 0}), "Unknown WAV format"},
      {"rate 0", with(24, {0, 0, 0, 0}), "Unknown WAV format"},
      {"4 bits", with(34, {4, 0}), "Unknown WAV format"},
      {"fmt length 8", with(16, {8, 0, 0, 0}), "Unknown WAV format"},
      {"fmt length huge", with(16, {0xFF, 0xFF, 0xFF, 0xFF}), "Unknown WAV format"},
      {"no data", with(36, {'L', 'I', 'S', 'T'}), "Wrong idData"},
      {"chunk past the end", with(36, {'L', 'I', 'S', 'T', 0xF0, 0xFF, 0xFF, 0xFF}), "Wrong idData"},
      {"header only", cut(36), "Wrong idData"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.Bytes).Error, c.Error) << c.Name;

  // A data length beyond the file is cut to what the file holds.
  const TRead r = Read(with(40, {0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(r.Error, "");
  // The 8 bytes left after the header, at 2 per frame, give 4.
  EXPECT_EQ(r.NumSamples, 4);
}

TEST(WavFile, CreateWaveHeaderLimits) {
  const std::vector<uint8_t> h = Header(1000, 44100, 16, 2);
  ASSERT_EQ(h.size(), 44u);
  const TRead r = Read(h);
  // 4000 data bytes announced, none in the file.
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.NumSamples, 0);
  // The 32-bit length fields set the upper limit. 2^31 16-bit frames need 2^32 bytes and are
  // refused; 20 frames fewer give 4294967256 data bytes and a RIFF length of 4294967292, which
  // still fit.
  struct Case {
    Int64 Samples;
    Integer Rate;
    int16_t Bits, Channels;
    bool Ok;
  } cases[] = {{0, 8000, 8, 1, true},
               {-1, 8000, 8, 1, false},
               {10, 0, 8, 1, false},
               {10, 8000, 24, 1, false},
               {10, 8000, 16, 3, false},
               {10, 8000, 16, 0, false},
               {134217728, 44100, 16, 1, true},
               {Int64(1) << 31, 44100, 16, 1, false},
               {Int64(1) << 31, 8000, 8, 1, true},
               {(Int64(1) << 31) - 20, 8000, 16, 1, true}};
  for (const Case& c : cases) {
    TWaveHeader w;
    TDataHeader d;
    bool ok = true;
    std::string error;
    try {
      CreateWaveHeader(c.Samples, c.Rate, c.Bits, c.Channels, w, d);
    } catch (const EKoMediaError& e) {
      ok = false;
      error = e.what();
    }
    EXPECT_EQ(ok, c.Ok) << c.Samples << " " << c.Bits << " " << c.Channels;
    if (!ok) {
      EXPECT_EQ(error, "Wrong parameters");
    }
    if (ok) {
      EXPECT_EQ(Int64(d.DataLen), c.Samples * c.Bits / 8 * c.Channels);
      // The RIFF length leaves out its own 8-byte chunk header: 44 - 8 = 36, plus the data.
      EXPECT_EQ(Int64(w.RiffLen), Int64(d.DataLen) + 36);
    }
  }
}

TEST(WavFile, SaveSoundRoundTrip) {
  TBytesStream s;
  SaveSound(&s, 3, 22050, 16, 2, [](int16_t Channel, Integer Index, void* Data) {
    // Opposite signs make swapped channels visible: frame 1 is 100, then -100, stored as 9C FF.
    const int16_t v = int16_t(Channel == 0 ? Index * 100 : -Index * 100);
    std::memcpy(Data, &v, 2);
  });
  // 3 frames of 4 bytes give 12 data bytes and a RIFF length of 48; the byte rate is 22050 * 4 =
  // 88200, or 0x15888.
  const std::vector<uint8_t> expected = {
      'R', 'I', 'F', 'F', 48, 0,    0,    0, 'W', 'A',  'V',  'E', 'f',  'm',  't', ' ', 16,   0,   0,
      0,   1,   0,   2,   0,  0x22, 0x56, 0, 0,   0x88, 0x58, 1,   0,    4,    0,   16,  0,    'd', 'a',
      't', 'a', 12,  0,   0,  0,    0,    0, 0,   0,    100,  0,   0x9C, 0xFF, 200, 0,   0x38, 0xFF};
  EXPECT_EQ(s.Bytes(), expected);
  const TRead r = Read(s.Bytes());
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.NumSamples, 3);
  EXPECT_EQ(r.SamplesPerSec, 22050);
  EXPECT_EQ(r.DataPos, 44);
}

}  // namespace
}  // namespace kelvora
