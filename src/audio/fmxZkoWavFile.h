// The suite's WAV format: the RIFF/WAVE header records, their writer and a
// bounded reader, and a whole-file writer that takes samples from a
// callback. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/fmxZkoType.h"
#include "rtl/Streams.h"

namespace kelvora {

// The 36 bytes from "RIFF" to the end of a 16-byte format chunk; written and
// read field by field, little-endian.
struct TWaveHeader {
  char idRiff[4];
  uint32_t RiffLen;  // data length + 36
  char idWave[4];
  char idFmt[4];
  uint32_t InfoLen;  // 16
  int16_t WaveType;  // 1: PCM
  int16_t Ch;
  int32_t Freq;
  int32_t BytesPerSec;
  int16_t align;
  int16_t Bits;
};

struct TDataHeader {
  char idData[4];
  uint32_t DataLen;  // bytes of sample data
};

inline constexpr int kKoWaveHeaderSize = 36;
inline constexpr int kKoDataHeaderSize = 8;

// Stores the sample of Channel at SampleIndex at Data, in the file's width.
using TGetData = std::function<void(int16_t Channel, Integer SampleIndex, void* Data)>;

// Fills both records for NumSamples sample frames. EKoMediaError "Wrong
// parameters" for a negative count, a rate below 1, bits other than 8 or 16,
// channels other than 1 or 2, or data beyond the 4 GiB a RIFF length holds.
void CreateWaveHeader(Int64 NumSamples, Integer SamplesPerSec, int16_t BitsPerSample, int16_t Channels,
                      TWaveHeader& WaveHeader, TDataHeader& DataHeader);
// The 36-byte and the 8-byte record as they go into a file.
void WriteWaveHeader(TStream* Stream, const TWaveHeader& WaveHeader, const TDataHeader& DataHeader);

// Parses a header from the stream's start and leaves the stream at the first
// sample byte; NumSamples is the count of whole sample frames the stream
// holds. Takes 8- and 16-bit PCM with 1 to 8 channels (tag 1, or the
// extensible tag with the PCM sub-format). Raises EKoMediaError "Wrong
// idRIFF", "Wrong idWAVE", "Wrong idFmt", "Wrong idData" or "Unknown WAV
// format"; every length in the file is bounded by the stream.
void ReadWaveHeader(TStream* Stream, Integer& NumSamples, Integer& SamplesPerSec, int16_t& BitsPerSample,
                    int16_t& Channels);

// Writes a complete file: the header, then NumSamples frames from GetData
// (channel 0, then 1 for stereo).
void SaveSound(TStream* Stream, Integer NumSamples, Integer SamplesPerSec, int16_t BitsPerSample,
               int16_t Channels, const TGetData& GetData);

}  // namespace kelvora
