/*
 * Builds, writes and parses RIFF/WAVE headers for PCM sound, field by field in little-endian
 * order, so neither struct padding nor the host's byte order reaches the file. Saving runs from
 * CreateWaveHeader, which checks the parameters before a byte is written, through WriteWaveHeader
 * to one callback call per channel of each frame. Reading checks the fixed 36 bytes, then the
 * format extension, then walks the chunks to the sample data. No state is kept between calls, and
 * a rejected format raises EKoMediaError.
 */
#include "audio/fmxZkoWavFile.h"

#include <algorithm>
#include <cstring>

namespace kelvora {

namespace {

void Put16(uint8_t* P, uint16_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
// The low byte goes first: 4036 (0x0FC4) is stored as C4 0F 00 00.
void Put32(uint8_t* P, uint32_t V) {
  for (int i = 0; i < 4; ++i) P[i] = uint8_t(V >> (8 * i));
}
uint16_t Get16(const uint8_t* P) { return uint16_t(P[0] | P[1] << 8); }
uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

[[noreturn]] void Fail(const char* Text) { throw EKoMediaError(Text); }

constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM after its first two bytes (the tag, 1).
constexpr uint8_t kPCMSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// A format chunk longer than this is not a PCM one; it is never read whole.
constexpr uint32_t kMaxFmtExtra = 4096;

}  // namespace

// For 1000 frames of 16-bit stereo at 44100: DataLen is 16 x 1000 / 8 x 2 = 4000, RiffLen 4036,
// BytesPerSec 176400 and align 4. Neither record is touched when the parameters are refused.
void CreateWaveHeader(Int64 NumSamples, Integer SamplesPerSec, int16_t BitsPerSample, int16_t Channels,
                      TWaveHeader& WaveHeader, TDataHeader& DataHeader) {
  if (NumSamples < 0 || SamplesPerSec < 1 || (BitsPerSample != 8 && BitsPerSample != 16) ||
      (Channels != 1 && Channels != 2))
    Fail("Wrong parameters");
  // At most 2^31 x 16 x 2: no overflow in 64 bits.
  const Int64 dataLen = (Int64{BitsPerSample} * NumSamples / 8) * Channels;
  if (dataLen + kKoWaveHeaderSize > Int64{UINT32_MAX}) Fail("Wrong parameters");
  std::memcpy(WaveHeader.idRiff, "RIFF", 4);
  // A RIFF length leaves out its own 8 bytes but counts the 8 of the data header, so the two
  // cancel out and the 36 of the wave header is the right amount to add.
  WaveHeader.RiffLen = uint32_t(dataLen + kKoWaveHeaderSize);
  std::memcpy(WaveHeader.idWave, "WAVE", 4);
  std::memcpy(WaveHeader.idFmt, "fmt ", 4);
  WaveHeader.InfoLen = 16;
  WaveHeader.WaveType = kTagPCM;
  WaveHeader.Ch = Channels;
  WaveHeader.Freq = SamplesPerSec;
  WaveHeader.BytesPerSec = int32_t(Int64{Channels} * ((Int64{BitsPerSample} * SamplesPerSec) / 8));
  WaveHeader.align = int16_t((BitsPerSample * Channels) / 8);
  WaveHeader.Bits = BitsPerSample;
  std::memcpy(DataHeader.idData, "data", 4);
  DataHeader.DataLen = uint32_t(dataLen);
}

void WriteWaveHeader(TStream* Stream, const TWaveHeader& W, const TDataHeader& D) {
  uint8_t b[kKoWaveHeaderSize + kKoDataHeaderSize];
  std::memcpy(b, W.idRiff, 4);
  Put32(b + 4, W.RiffLen);
  std::memcpy(b + 8, W.idWave, 4);
  std::memcpy(b + 12, W.idFmt, 4);
  Put32(b + 16, W.InfoLen);
  Put16(b + 20, uint16_t(W.WaveType));
  Put16(b + 22, uint16_t(W.Ch));
  Put32(b + 24, uint32_t(W.Freq));
  Put32(b + 28, uint32_t(W.BytesPerSec));
  Put16(b + 32, uint16_t(W.align));
  Put16(b + 34, uint16_t(W.Bits));
  std::memcpy(b + 36, D.idData, 4);
  Put32(b + 40, D.DataLen);
  Stream->WriteBuffer(b, sizeof b);
}

// The four results are set only once the data chunk is found; on an exception the caller's values
// stay as they were.
void ReadWaveHeader(TStream* Stream, Integer& NumSamples, Integer& SamplesPerSec, int16_t& BitsPerSample,
                    int16_t& Channels) {
  const int64_t size = Stream->Size();
  uint8_t h[kKoWaveHeaderSize] = {};
  // A short file leaves zeros, which fail the first id check.
  (void)Stream->Read(h, sizeof h);
  if (std::memcmp(h, "RIFF", 4) != 0) Fail("Wrong idRIFF");
  if (std::memcmp(h + 8, "WAVE", 4) != 0) Fail("Wrong idWAVE");
  if (std::memcmp(h + 12, "fmt ", 4) != 0) Fail("Wrong idFmt");
  const uint32_t infoLen = Get32(h + 16);
  const uint16_t tag = Get16(h + 20);
  const uint16_t channels = Get16(h + 22);
  const uint32_t rate = Get32(h + 24);
  const uint16_t bits = Get16(h + 34);
  // The lower bound is tested first because infoLen - 16 would wrap round for a smaller value; the
  // upper bound keeps the read below within extra.
  if (infoLen < 16 || infoLen - 16 > kMaxFmtExtra) Fail("Unknown WAV format");
  const uint32_t extraLen = infoLen - 16;
  uint8_t extra[kMaxFmtExtra];
  if (Stream->Read(extra, extraLen) != int64_t(extraLen)) Fail("Unknown WAV format");
  bool pcm = tag == kTagPCM;
  if (tag == kTagExtensible) {
    // cbSize, valid bits, channel mask, then the sub-format GUID.
    pcm = extraLen >= 24 && Get16(extra) >= 22 && Get16(extra + 8) == kTagPCM &&
          std::memcmp(extra + 10, kPCMSubFormatTail, sizeof kPCMSubFormatTail) == 0;
  }
  // Also guards the frame division further down: with at least 1 channel and 8 bits the divisor
  // cannot be 0.
  if (!pcm || (bits != 8 && bits != 16) || channels < 1 || channels > 8 || rate < 1 || rate > INT32_MAX)
    Fail("Unknown WAV format");
  // Chunks are padded to an even length.
  if (infoLen & 1) Stream->Seek(1, soCurrent);

  // Walk the chunks up to "data"; every length is unsigned and bounded by
  // the stream, so the walk only goes forward and ends.
  int64_t pos = Stream->Position();
  while (pos + kKoDataHeaderSize <= size) {
    uint8_t c[kKoDataHeaderSize];
    // Positions are set absolutely on each turn, so a chunk's content is skipped without being
    // read.
    Stream->SetPosition(pos);
    if (Stream->Read(c, sizeof c) != int64_t(sizeof c)) break;
    pos += kKoDataHeaderSize;
    const uint32_t len = Get32(c + 4);
    // The stream now stands just past this chunk's header, on the first sample byte, which is
    // where the caller expects it.
    if (std::memcmp(c, "data", 4) == 0) {
      // Streamed writers leave the length 0 or unset: the stream bounds it.
      const int64_t held = size - pos;
      const int64_t dataLen = (len == 0 || len > held) ? held : len;
      // A partial frame at the end is not counted: 4002 bytes of 16-bit stereo give 4002 / 4 =
      // 1000 frames.
      const int64_t frames = dataLen / (int64_t(channels) * (bits / 8));
      NumSamples = Integer(std::min<int64_t>(frames, INT32_MAX));
      SamplesPerSec = Integer(rate);
      BitsPerSample = int16_t(bits);
      Channels = int16_t(channels);
      return;
    }
    // An odd chunk is followed by a pad byte that its length leaves out: a length of 5 moves on by
    // 6.
    pos += int64_t(len) + (len & 1);
  }
  Fail("Wrong idData");
}

void SaveSound(TStream* Stream, Integer NumSamples, Integer SamplesPerSec, int16_t BitsPerSample,
               int16_t Channels, const TGetData& GetData) {
  TWaveHeader w;
  TDataHeader d;
  CreateWaveHeader(NumSamples, SamplesPerSec, BitsPerSample, Channels, w, d);
  WriteWaveHeader(Stream, w, d);
  const int64_t width = BitsPerSample / 8;
  // Two bytes are enough, as CreateWaveHeader has already refused widths other than 8 and 16 bits.
  // They go out as GetData left them, without a byte swap, so a 16-bit sample must be stored low
  // byte first.
  uint8_t sample[2] = {};
  for (Integer i = 0; i < NumSamples; ++i) {
    for (int16_t ch = 0; ch < Channels; ++ch) {
      GetData(ch, i, sample);
      Stream->WriteBuffer(sample, width);
    }
  }
}

}  // namespace kelvora
