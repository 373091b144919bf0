/*
 * Does the arithmetic on 8- and 16-bit PCM bytes: filters that rewrite a buffer, tests and peak
 * scans that only read it, and the Fourier transform that two of the filters rest on. VoiceChange
 * and NoiseReduction share one path: ToUnit turns samples into doubles within -1..1,
 * FastFourierTransform with Sign +1 takes them to bins, the bins are moved or zeroed, and the
 * transform with Sign -1 followed by FromUnit brings them back. The stream routines take their
 * length from SampleCount, so a null or empty stream ends in an early return.
 */
#include "audio/fmxZkoAudioFuncs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace kelvora {

namespace {

using TComplexVec = std::vector<std::complex<double>>;

// A null stream counts as empty, an odd last byte of a 16-bit buffer is not counted (7 bytes give
// 3 samples), and the cap keeps the count within an Integer.
Integer SampleCount(TMemoryStream* Buffer, TKoBitsPerSample Bits) {
  const int64_t size = Buffer ? Buffer->Size() : 0;
  const int64_t n = Bits == kobps16 ? size / 2 : size;
  return static_cast<Integer>(std::min<int64_t>(n, INT32_MAX));
}

// Joining the two bytes by hand works at odd addresses and on hosts of either byte order.
int16_t Load16(const uint8_t* P) { return static_cast<int16_t>(uint16_t(P[0]) | uint16_t(P[1]) << 8); }
// Only the low 16 bits of V survive, so callers clamp first; 40000 would otherwise wrap to -25536.
void Store16(uint8_t* P, int32_t V) {
  const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(V));
  P[0] = static_cast<uint8_t>(u);
  P[1] = static_cast<uint8_t>(u >> 8);
}

double ToUnit(const uint8_t* Mem, Integer Index, TKoBitsPerSample Bits) {
  return Bits == kobps16 ? Load16(Mem + 2 * size_t(Index)) / 32768.0 : (Mem[Index] - 128) / 128.0;
}

void FromUnit(uint8_t* Mem, Integer Index, TKoBitsPerSample Bits, double Re) {
  // Full scale is not symmetric: 1.0 scales to 32768 and is clamped to 32767, while -1.0 fits
  // exactly as -32768. In 8 bits 1.0 gives 256 and is stored as 255.
  if (Bits == kobps16)
    Store16(Mem + 2 * size_t(Index),
            static_cast<int32_t>(std::clamp(std::nearbyint(Re * 32768), -32768.0, 32767.0)));
  else
    Mem[Index] = static_cast<uint8_t>(std::clamp(std::nearbyint(Re * 128 + 128), 0.0, 255.0));
}

bool IsPowerOf2(size_t N) { return N != 0 && (N & (N - 1)) == 0; }

// Bit reversal, then Danielson-Lanczos butterflies with the twiddle advanced
// by the trigonometric recurrence.
void Radix2(TComplexVec& D, int Sign) {
  // n must be a power of two; FastFourierTransform and Bluestein pass nothing else. The result is
  // left unscaled for both signs.
  const size_t n = D.size();
  // j counts in bit-reversed order: for n = 8 it runs 4, 2, 6, 1, 5, 3, 7 while i runs 1 to 7. The
  // test i < j swaps each pair once; without it a second swap would undo the first.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(D[i], D[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double theta = 2 * std::numbers::pi / (Sign * double(len));
    const double s = std::sin(0.5 * theta);
    // wp is e^(i theta) - 1. Its real part, cos(theta) - 1, is written as -2 sin^2(theta / 2) so
    // that small angles do not lose digits to cancellation; adding w * wp then turns w by theta.
    const std::complex<double> wp(-2.0 * s * s, std::sin(theta));
    std::complex<double> w(1.0, 0.0);
    const size_t halfLen = len / 2;
    for (size_t m = 0; m < halfLen; ++m) {
      for (size_t i = m; i < n; i += len) {
        const std::complex<double> t = w * D[i + halfLen];
        D[i + halfLen] = D[i] - t;
        D[i] += t;
      }
      w += w * wp;
    }
  }
}

// Any length through Bluestein's identity kn = (k^2 + n^2 - (k - n)^2) / 2:
// a convolution with a chirp, done with power-of-two transforms.
void Bluestein(TComplexVec& D, int Sign) {
  // m is the first power of two that holds all 2n - 1 lags, so the circular convolution does not
  // wrap into the wanted results: n = 5 needs 9 and gets 16.
  const size_t n = D.size();
  size_t m = 1;
  while (m < 2 * n - 1) m <<= 1;
  // The chirp e^(Sign i pi k^2 / n); k^2 is reduced modulo 2n first so the
  // angle keeps its precision for long buffers.
  TComplexVec w(n);
  for (size_t k = 0; k < n; ++k) {
    // Taking 2n off k^2 turns the angle by a full circle, so the chirp value is unchanged: for n =
    // 5 and k = 4, 16 becomes 6.
    const uint64_t k2 = (uint64_t(k) * k) % (2 * uint64_t(n));
    w[k] = std::polar(1.0, Sign * std::numbers::pi * double(k2) / double(n));
  }
  TComplexVec a(m), b(m);
  for (size_t k = 0; k < n; ++k) a[k] = D[k] * w[k];
  b[0] = std::conj(w[0]);
  // The chirp is even in k, and a circular convolution finds lag -k at index m - k, so each value
  // is stored at both places.
  for (size_t k = 1; k < n; ++k) b[k] = b[m - k] = std::conj(w[k]);
  Radix2(a, 1);
  Radix2(b, 1);
  for (size_t k = 0; k < m; ++k) a[k] *= b[k];
  Radix2(a, -1);
  // This undoes only the factor m of the inner round trip; the 1/n of an inverse transform is left
  // to FastFourierTransform.
  const double scale = 1.0 / double(m);
  for (size_t k = 0; k < n; ++k) D[k] = a[k] * scale * w[k];
}

}  // namespace

void FastFourierTransform(TComplexVec& Data, int Sign) {
  const size_t n = Data.size();
  // A single value is its own transform. An empty vector has to stop here, because 2 * n - 1 in
  // Bluestein would wrap round to a huge size.
  if (n <= 1) return;
  if (IsPowerOf2(n))
    Radix2(Data, Sign);
  else
    Bluestein(Data, Sign);
  if (Sign < 0) {
    const double inv = 1.0 / double(n);
    for (auto& v : Data) v *= inv;
  }
}

Int64 GetTrackMSec(Cardinal Size, Integer SamplesPerSec, TKoSampleFormat SampleFormat, Integer Channels) {
  static constexpr Integer kBytes[] = {1, 2, 4, 4, 8};
  // The largest entry of kBytes is 8, so this bound keeps the product below within an Integer.
  // 16-bit stereo is passed on as 4 one-byte channels.
  if (Channels <= 0 || Channels > INT32_MAX / 8) return 0;
  // A frame of n bytes is n one-byte channels.
  return GetTrackMSec(Size, SamplesPerSec, kobps8, Channels * kBytes[SampleFormat]);
}

Integer GetMaxPower2(Integer N, bool Half) {
  if (N <= 1) return Half ? 0 : 1;
  Integer p = 1;
  // 2^30 is the largest power of two an Integer holds, so the doubling ends before it overflows. N
  // = 1000 gives 1024, or 512 with Half.
  const Integer n = std::min<Integer>(N, Integer(1) << 30);
  while (p < n) p <<= 1;
  return Half ? p / 2 : p;
}

void MovingArerage(TMemoryStream* Buffer, TMemoryStream* PrevBuffer, Integer Window,
                   TKoBitsPerSample BitsPerSample, Integer /*Channels*/) {
  const Integer n = SampleCount(Buffer, BitsPerSample);
  if (Window <= 1 || n == 0) return;
  const bool is16 = BitsPerSample == kobps16;
  const auto* mem = static_cast<const uint8_t*>(Buffer->Memory());
  auto mag = [is16](const uint8_t* M, Integer I) -> int64_t {
    return is16 ? std::abs(int32_t(Load16(M + 2 * size_t(I)))) : std::abs(int32_t(M[I]) - 128);
  };
  const Integer prevN = PrevBuffer ? SampleCount(PrevBuffer, BitsPerSample) : 0;
  const auto* prev = prevN > 0 ? static_cast<const uint8_t*>(PrevBuffer->Memory()) : nullptr;
  // Magnitude of sample I, I < 0 reaching back before the buffer.
  auto at = [&](int64_t I) -> int64_t {
    if (I >= 0) return mag(mem, Integer(I));
    // I = -1 is the last sample of PrevBuffer. Where PrevBuffer is shorter than the reach, the
    // older positions fall through to this buffer's first sample.
    if (prev && -I <= prevN) return mag(prev, Integer(prevN + I));
    return mag(mem, 0);
  };
  // The window still needs the original samples behind i, so results are collected apart and
  // written back at the end.
  std::vector<uint8_t> out(size_t(Buffer->Size()));
  int64_t sum = 0;
  for (int64_t i = -int64_t(Window) + 1; i <= 0; ++i) sum += at(i);
  int64_t mean = sum / Window;
  for (Integer i = 0; i < n; ++i) {
    if (i > 0) mean = (mean * Window + at(i) - at(int64_t(i) - Window)) / Window;
    if (is16)
      Store16(out.data() + 2 * size_t(i), int32_t(std::clamp<int64_t>(mean, 0, 32767)));
    else
      out[size_t(i)] = uint8_t(std::clamp<int64_t>(128 + mean, 0, 255));
  }
  Buffer->SetPosition(0);
  Buffer->WriteBuffer(out.data(), int64_t(out.size()));
}

void MulAmplitude(TMemoryStream* Buffer, Double Multiplier, TKoBitsPerSample BitsPerSample,
                  Integer /*Channels*/) {
  const Integer n = SampleCount(Buffer, BitsPerSample);
  // The negated comparison also sends a NaN multiplier out here.
  if (!(Multiplier >= 2.0) || n == 0) return;
  auto* mem = static_cast<uint8_t*>(Buffer->Memory());
  for (Integer i = 0; i < n; ++i) {
    if (BitsPerSample == kobps16) {
      const double v = std::nearbyint(Load16(mem + 2 * size_t(i)) * Multiplier);
      Store16(mem + 2 * size_t(i), int32_t(std::clamp(v, -32768.0, 32767.0)));
    } else {
      // The offset comes off before scaling and goes back on after: 100 times 2.0 is -28 doubled,
      // stored as 72.
      const double v = std::nearbyint((mem[i] - 128) * Multiplier) + 128;
      mem[i] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
  }
}

bool Silence(TMemoryStream* Buffer, Byte MinLevel, Byte IgnoreInterval, TKoBitsPerSample BitsPerSample,
             Integer /*Channels*/) {
  const Integer n = SampleCount(Buffer, BitsPerSample);
  if (n == 0) return false;
  const bool is16 = BitsPerSample == kobps16;
  const int64_t minLevel = is16 ? int64_t(MinLevel) * 256 : MinLevel;
  const int64_t interval = is16 ? int64_t(IgnoreInterval) * 256 : IgnoreInterval;
  const auto* mem = static_cast<const uint8_t*>(Buffer->Memory());
  auto mag = [&](Integer I) -> int64_t {
    return is16 ? std::abs(int32_t(Load16(mem + 2 * size_t(I)))) : std::abs(int32_t(mem[I]) - 128);
  };
  int64_t sum = 0;
  for (Integer i = 0; i < n; ++i) sum += mag(i);
  const int64_t avg = sum / n;
  // With MinLevel 0 only evenness counts, so a steady loud buffer passes like a quiet one. For
  // 16-bit samples a MinLevel of 2 compares the mean with 512.
  if (minLevel > 0 && avg >= minLevel) return false;
  for (Integer i = 0; i < n; ++i) {
    const int64_t m = mag(i);
    if (m < avg - interval || m > avg + interval) return false;
  }
  return true;
}

void VoiceChange(TMemoryStream* Buffer, Integer Value, TKoBitsPerSample BitsPerSample, Integer /*Channels*/) {
  const Integer n = SampleCount(Buffer, BitsPerSample);
  if (Value == 0 || n == 0) return;
  auto* mem = static_cast<uint8_t*>(Buffer->Memory());
  TComplexVec in(static_cast<size_t>(n));
  for (Integer i = 0; i < n; ++i) in[size_t(i)] = {ToUnit(mem, i, BitsPerSample), 0.0};
  FastFourierTransform(in, 1);

  // When lowering, bins that no move reaches keep the tenth set here. When raising, the loop fills
  // bins 1 to n - 1, so only bin 0 needs a value.
  TComplexVec out(size_t(n), {0.0, 0.0});
  if (Value < 0)
    for (Integer i = 0; i < n; ++i) out[size_t(i)] = in[size_t(i)] / 10.0;
  else
    out[0] = in[0];
  const double half = n / 2.0;
  // This makes half / (half + shift) equal 1 / (1 + |Value| / 100). With n = 1000 and Value = 25,
  // shift is 125 and i = 100 gives g = 80: bin 80 moves up to 100. With -25, bin 100 moves down to
  // 80.
  const double shift = half / 100 * std::abs(double(Value));
  // Bins are taken modulo n: a shift of 100 or more maps bin 1 to 0, whose
  // mirror n - 0 is bin 0 again.
  auto bin = [n](int64_t B) { return size_t(((B % n) + n) % n); };
  for (Integer i = 1; i <= n / 2; ++i) {
    const int64_t g = static_cast<int64_t>(std::nearbyint(half * i / (half + shift)));
    if (Value > 0) {
      out[bin(i)] = in[bin(g)];
      // The spectrum of real samples pairs bin i with its conjugate at n - i, so both move
      // together; otherwise the inverse would no longer be real.
      out[bin(int64_t(n) - i)] = in[bin(int64_t(n) - g)];
    } else {
      // Several i can round to the same g, and the last one stays: at -25, bins 2 and 3 both land
      // on bin 2.
      out[bin(g)] = in[bin(i)];
      out[bin(int64_t(n) - g)] = in[bin(int64_t(n) - i)];
    }
  }
  FastFourierTransform(out, -1);
  for (Integer i = 0; i < n; ++i) FromUnit(mem, i, BitsPerSample, out[size_t(i)].real());
}

void NoiseReduction(TMemoryStream* Buffer, Integer BitsPerSample, Integer Channels, Integer Level,
                    Integer SamplesPerSec) {
  if (BitsPerSample != 8 && BitsPerSample != 16) return;
  const TKoBitsPerSample bits = BitsPerSample == 16 ? kobps16 : kobps8;
  const Integer n = SampleCount(Buffer, bits);
  if (n == 0 || Channels <= 0) return;
  // Only whole frames are filtered; samples of an incomplete last frame stay as they are.
  const Integer f = n / Channels;
  if (f == 0) return;
  // Squared because std::norm returns the squared magnitude: Level 80 at 48000 gives 4.8^2 =
  // 23.04. The bins are unscaled sums that grow with f, while t does not.
  const double t = std::pow(double(Level) * SamplesPerSec / 800000.0, 2);
  auto* mem = static_cast<uint8_t*>(Buffer->Memory());
  TComplexVec data(static_cast<size_t>(f));
  for (Integer c = 0; c < Channels; ++c) {
    for (Integer i = 0; i < f; ++i) data[size_t(i)] = {ToUnit(mem, c + i * Channels, bits), 0.0};
    FastFourierTransform(data, 1);
    for (auto& v : data)
      if (std::norm(v) < t) v = {0.0, 0.0};
    FastFourierTransform(data, -1);
    for (Integer i = 0; i < f; ++i) FromUnit(mem, c + i * Channels, bits, data[size_t(i)].real());
  }
}

TKoSampleFormat BitsPerSampleToSampleFormat(TKoBitsPerSample Value) {
  return Value == kobps16 ? kosf16 : kosf8;
}

TKoBitsPerSample SampleFormatToBitsPerSample(TKoSampleFormat Value) {
  return Value == kosf16 ? kobps16 : kobps8;
}

void ConvertSignedUnsignedSamples(void* Buffer, Integer Size, TKoBitsPerSample BitsPerSample) {
  // Size counts bytes, not samples.
  if (!Buffer || Size <= 0) return;
  auto* p = static_cast<uint8_t*>(Buffer);
  if (BitsPerSample == kobps16) {
    // The top bit of a little-endian word is in its second byte.
    for (Integer i = 0; i + 1 < Size; i += 2) p[i + 1] ^= 0x80;
  } else {
    // The flip equals adding 128 modulo 256, so unsigned 200 becomes signed 72 and a second call
    // restores it.
    for (Integer i = 0; i < Size; ++i) p[i] ^= 0x80;
  }
}

Integer GetSoundLevel_U8(const void* Buffer, Integer Count) {
  const auto* p = static_cast<const uint8_t*>(Buffer);
  Integer peak = 0;
  for (Integer i = 0; i < Count && peak != 127; ++i) peak = std::max(peak, std::abs(Integer(p[i]) - 128));
  return peak;
}

Integer GetSoundLevel_S8(const void* Buffer, Integer Count) {
  const auto* p = static_cast<const int8_t*>(Buffer);
  Integer peak = 0;
  // Widening before std::abs lets -128 count as 128, which an int8_t cannot hold.
  for (Integer i = 0; i < Count && peak != 127; ++i) peak = std::max(peak, std::abs(Integer(p[i])));
  return peak;
}

Integer GetSoundLevel_U16(const void* Buffer, Integer Count) {
  const auto* p = static_cast<const uint8_t*>(Buffer);
  Integer peak = 0;
  for (Integer i = 0; i < Count; ++i) {
    const Integer v = Integer(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
    peak = std::max(peak, std::abs(v - 32768));
  }
  // Dropping the low byte gives the 8-bit scale: 32768 becomes 128, 300 becomes 1, and a peak
  // below 256 reads as 0.
  return peak >> 8;
}

Integer GetSoundLevel_S16(const void* Buffer, Integer Count) {
  const auto* p = static_cast<const uint8_t*>(Buffer);
  Integer peak = 0;
  for (Integer i = 0; i < Count; ++i) peak = std::max(peak, std::abs(Integer(Load16(p + 2 * size_t(i)))));
  return peak >> 8;
}

}  // namespace kelvora
