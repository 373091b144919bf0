// Stateless routines on PCM buffers held in memory streams: durations and
// buffer sizing, amplification, the silence test, pitch change and noise
// reduction through a discrete Fourier transform, sign conversion and peak
// levels. Each works in place on the stream's bytes (its size is the buffer
// length) on the calling thread; none keeps state or takes a lock.
#pragma once

#include <complex>
#include <vector>

#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Streams.h"

namespace kelvora {

// GetTrackMSec for a byte count in a bit depth lives in the foundation
// (fmxZkoMediaSource.h).
// The same for an encoder sample format: 8, 16, 32, 32 (float), 64 (double)
// bits; rounded half to even; 0 for a rate or channel count that is not
// positive.
Int64 GetTrackMSec(Cardinal Size, Integer SamplesPerSec, TKoSampleFormat SampleFormat, Integer Channels);

// The smallest power of two >= N (1 for N <= 1), or half of it with Half (0
// for N <= 1). N is taken up to 2^30.
Integer GetMaxPower2(Integer N, bool Half);

// Each sample becomes the mean magnitude of the Window samples ending at it;
// samples before the buffer come from the tail of PrevBuffer (nil or empty:
// the buffer's first sample). Only for Window > 1 and a non-empty buffer.
void MovingArerage(TMemoryStream* Buffer, TMemoryStream* PrevBuffer, Integer Window,
                   TKoBitsPerSample BitsPerSample, Integer Channels);
// Scales every sample (around 128 for 8-bit), clamped; only from 2.0 up.
void MulAmplitude(TMemoryStream* Buffer, Double Multiplier, TKoBitsPerSample BitsPerSample, Integer Channels);
// True when every sample's magnitude lies within IgnoreInterval of the mean
// magnitude, unless MinLevel > 0 and that mean reaches it (thresholds x256
// for 16-bit). An empty buffer is not silent.
bool Silence(TMemoryStream* Buffer, Byte MinLevel, Byte IgnoreInterval, TKoBitsPerSample BitsPerSample,
             Integer Channels);
// Raises (Value > 0) every frequency by 1 + Value/100 or lowers it by
// 1/(1 + |Value|/100), keeping a tenth of the input spectrum under a lowered
// one.
void VoiceChange(TMemoryStream* Buffer, Integer Value, TKoBitsPerSample BitsPerSample, Integer Channels);
// A spectral gate per channel: bins with power below
// (Level x SamplesPerSec / 800000)^2 are zeroed. BitsPerSample is 8 or 16;
// any other value leaves the buffer alone.
void NoiseReduction(TMemoryStream* Buffer, Integer BitsPerSample, Integer Channels, Integer Level,
                    Integer SamplesPerSec);

TKoSampleFormat BitsPerSampleToSampleFormat(TKoBitsPerSample Value);
// kosf16 gives kobps16, every other format kobps8.
TKoBitsPerSample SampleFormatToBitsPerSample(TKoSampleFormat Value);

// Flips the top bit of every sample: unsigned to signed and back.
void ConvertSignedUnsignedSamples(void* Buffer, Integer Size, TKoBitsPerSample BitsPerSample);

// Peak magnitudes on 0..128 of Count samples. The 8-bit scans stop as soon as
// the peak is 127.
Integer GetSoundLevel_U8(const void* Buffer, Integer Count);
Integer GetSoundLevel_S8(const void* Buffer, Integer Count);
Integer GetSoundLevel_U16(const void* Buffer, Integer Count);
Integer GetSoundLevel_S16(const void* Buffer, Integer Count);

// The discrete Fourier transform of Data in place, for any length: with Sign
// +1 X[k] = sum x[n] e^(+2 pi i k n / N); with -1 the inverse kernel and a
// division by N. Powers of two run the radix-2 butterflies; other lengths go
// through a chirp-z convolution of power-of-two transforms.
void FastFourierTransform(std::vector<std::complex<double>>& Data, int Sign);

}  // namespace kelvora
