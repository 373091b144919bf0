// The HWL wavelet image format: a 39-byte header, one table of band factors
// per plane and each plane's quantised coefficients as 2-bit symbols plus
// b-bit values. Writer, reader (which faces network data), a reader of rows
// for the depth-0 decode, file forms and a file-to-pixels decoder. Stateless
// routines, any thread; a row reader object serves one thread at a time.
#include "imaging/fmxZkoHWLStream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define KO_HWL_AVX2 1
#endif

#include "imaging/fmxZkoWaveletTransform.h"
#include "imaging/fmxZko_libJPEG_IO.h"

namespace kelvora {

namespace {

// Symbols of the coefficient code.
constexpr uint8_t kSymZero = 0;
constexpr uint8_t kSymRun = 1;
constexpr uint8_t kSymPositive = 2;
constexpr uint8_t kSymNegative = 3;
// The coder forms a single coefficient's symbol as (c != 0) << 1 | (c < 0).
static_assert(kSymZero == 0 && kSymPositive == 2 && kSymNegative == 3);

enum class TReadStatus { Ok, Short, Refused };

void PutLE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

size_t PlaneLength(int32_t Width, int32_t Height) {
  return static_cast<size_t>(Width) * static_cast<size_t>(Height);
}

size_t SymbolBytes(uint64_t Symbols) { return static_cast<size_t>((Symbols + 3) / 4); }
size_t ValueBytes(uint64_t Values, int32_t Bits) {
  return static_cast<size_t>((Values * static_cast<uint64_t>(Bits) + 7) / 8);
}

bool BitsValid(int32_t Bits) { return Bits >= 1 && Bits <= 8; }

// Least-significant-bit-first packing into a buffer sized for the worst case
// plus 8 bytes: Put adds a field to a 64-bit accumulator, Flush stores all
// eight bytes and moves on by the whole bytes it held, so neither branches on
// the data. At most 56 bits may be put between two flushes.
class TBitWriter {
public:
  explicit TBitWriter(uint8_t* Out) : FStart(Out), FOut(Out) {}
  // Value must fit Bits (0..32) bits.
  void Put(uint64_t Value, uint32_t Bits) {
    FAcc |= Value << FCount;
    FCount += Bits;
  }
  void Flush() {
    std::memcpy(FOut, &FAcc, 8);
    FOut += FCount >> 3;
    FAcc >>= FCount & ~7u;
    FCount &= 7;
  }
  // Writes the last partial byte (its unused high bits are 0); returns the
  // number of bytes written.
  size_t Finish() {
    Flush();
    if (FCount > 0) ++FOut;
    FAcc = 0;
    FCount = 0;
    return static_cast<size_t>(FOut - FStart);
  }

private:
  uint8_t* FStart;
  uint8_t* FOut;
  uint64_t FAcc = 0;
  uint32_t FCount = 0;
};

template <class T>
void Grow(std::vector<T>& V, size_t Size) {
  if (V.size() < Size) V.resize(Size);
}

// A byte buffer that grows without clearing what it holds.
class TByteBuffer {
public:
  uint8_t* Grow(size_t Size) {
    if (Size > FSize) {
      FBytes = std::make_unique_for_overwrite<uint8_t[]>(Size);
      FSize = Size;
    }
    return FBytes.get();
  }
  uint8_t* data() { return FBytes.get(); }

private:
  std::unique_ptr<uint8_t[]> FBytes;
  size_t FSize = 0;
};

struct TCodedPlane {
  // Sized for the worst case; the first SymbolBytes / ValueBytes hold the plane.
  TByteBuffer Symbols, Values;
  size_t SymbolBytes = 0, ValueBytes = 0;
  uint32_t SymbolCount = 0, ValueCount = 0;
  // Working storage: one byte per value before packing, and bit masks.
  TByteBuffer Magnitudes;
  std::vector<uint64_t> Zeros, Starts;
};

// Bit i of word i / 64 set when coefficient i is 0; words past the plane are 0.
void ZeroBits(const int32_t* Q, size_t N, std::vector<uint64_t>& Bits) {
  Bits.assign(N / 64 + 2, 0);
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 64 <= N; i += 64) {
    uint64_t w = 0;
    for (int k = 0; k < 64; k += 16) {
      const __m128i* q = reinterpret_cast<const __m128i*>(Q + i + k);
      const __m128i a = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(q), zero),
                                        _mm_cmpeq_epi32(_mm_loadu_si128(q + 1), zero));
      const __m128i b = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(q + 2), zero),
                                        _mm_cmpeq_epi32(_mm_loadu_si128(q + 3), zero));
      w |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << k;
    }
    Bits[i / 64] = w;
  }
#endif
  for (; i < N; ++i) Bits[i / 64] |= static_cast<uint64_t>(Q[i] == 0) << (i % 64);
}

// Bits Shift..Shift + 63 of the bit string held in Words.
inline uint64_t BitWindow(const uint64_t* Words, size_t Shift) {
  const size_t w = Shift / 64, s = Shift % 64;
  return s == 0 ? Words[w] : (Words[w] >> s) | (Words[w + 1] << (64 - s));
}

// The 16 bits of Bits spread to the even bits of 32.
inline uint64_t Spread16(uint32_t Bits) {
  static constexpr auto kSpread = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i)
      for (uint32_t b = 0; b < 8; ++b) t[i] |= static_cast<uint16_t>(((i >> b) & 1) << (2 * b));
    return t;
  }();
  return kSpread[Bits & 0xFF] | static_cast<uint64_t>(kSpread[(Bits >> 8) & 0xFF]) << 16;
}

// Packs Count values of Bits bits (each already below 2^Bits), least
// significant bit first; returns the bytes written. Out has room for them
// plus 8 bytes.
size_t PackValues(const uint8_t* In, size_t Count, uint32_t Bits, uint8_t* Out) {
  if (Bits == 8) {
    std::memcpy(Out, In, Count);
    return Count;
  }
  TBitWriter out(Out);
  size_t i = 0;
  // Eight values are 8 * Bits <= 56 bits: one put each.
  for (; i + 8 <= Count; i += 8) {
    uint64_t w = 0;
    for (uint32_t e = 0; e < 8; ++e) w |= static_cast<uint64_t>(In[i + e]) << (Bits * e);
    out.Put(w, 8 * Bits);
    out.Flush();
  }
  for (; i < Count; ++i) {
    out.Put(In[i], Bits);
    out.Flush();
  }
  return out.Finish();
}

#if defined(KO_HWL_AVX2)
// BMI2 where its bit deposit and extract are fast: AMD processors before
// Zen 3 (family 0x19) run them as long microcode sequences, slower than the
// portable coder.
bool HasFastBMI2() {
  static const bool has = [] {
    if (!__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("popcnt")) return false;
    if (!__builtin_cpu_is("amd")) return true;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    unsigned family = (a >> 8) & 0xF;
    if (family == 0xF) family += (a >> 20) & 0xFF;
    return family >= 0x19;
  }();
  return has;
}

#if defined(__SSE2__)
// Sixteen coefficients at Q: bit e of NonZero and Negative for coefficient e,
// and byte e of Bytes its magnitude's low byte (masked by ByteMask).
struct TLanes16 {
  uint32_t NonZero, Negative;
  __m128i Bytes;
};

__attribute__((always_inline)) inline TLanes16 Lanes16(const int32_t* Q, __m128i ByteMask) {
  const __m128i* q = reinterpret_cast<const __m128i*>(Q);
  // The plane comes from memory: ask for it well ahead (a hint, never a fault).
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(Q) + 2048), _MM_HINT_T0);
  const __m128i zero = _mm_setzero_si128();
  __m128i v[4], m[4];
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm_loadu_si128(q + k);
    const __m128i sign = _mm_srai_epi32(v[k], 31);
    m[k] = _mm_and_si128(_mm_sub_epi32(_mm_xor_si128(v[k], sign), sign), ByteMask);
  }
  const uint32_t zeros = static_cast<uint32_t>(_mm_movemask_epi8(
      _mm_packs_epi16(_mm_packs_epi32(_mm_cmpeq_epi32(v[0], zero), _mm_cmpeq_epi32(v[1], zero)),
                      _mm_packs_epi32(_mm_cmpeq_epi32(v[2], zero), _mm_cmpeq_epi32(v[3], zero)))));
  const uint32_t negs = static_cast<uint32_t>(_mm_movemask_epi8(
      _mm_packs_epi16(_mm_packs_epi32(_mm_cmpgt_epi32(zero, v[0]), _mm_cmpgt_epi32(zero, v[1])),
                      _mm_packs_epi32(_mm_cmpgt_epi32(zero, v[2]), _mm_cmpgt_epi32(zero, v[3])))));
  return {~zeros & 0xFFFF, negs, _mm_packus_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3]))};
}
#endif

// Codes coefficients [From, To) one symbol each, as CodePlane's single
// coefficients, with their values put straight into Values (Bits bits each)
// instead of collected one byte each: the symbols of sixteen are their
// non-zero and negative bits deposited into alternate bits, and the values
// of eight are the low Bits bits of their kept magnitude bytes, extracted
// in one step. Returns the number of values written.
// Puts the low Bits bits of the bytes of Bytes picked by the bits of Kept
// (Fields: those bits of every byte); returns how many.
__attribute__((target("bmi2,popcnt"), always_inline)) inline uint32_t PutValuesBMI2(
    uint64_t Bytes, uint32_t Kept, uint32_t Bits, uint64_t Fields, TBitWriter& Values) {
  const uint64_t keep = (_pdep_u64(Kept, 0x0101010101010101ull) * 0xFF) & Fields;
  const uint64_t packed = _pext_u64(Bytes, keep);
  const uint32_t n = static_cast<uint32_t>(__builtin_popcount(Kept));
  const uint32_t width = n * Bits;
  if (width <= 56) {
    Values.Put(packed, width);
  } else {
    Values.Put(packed & 0xFFFFFFFFull, 32);
    Values.Flush();
    Values.Put(packed >> 32, width - 32);
  }
  Values.Flush();
  return n;
}

__attribute__((target("bmi2,popcnt"))) uint64_t CodeStretchBMI2(const int32_t* Q, int64_t From, int64_t To,
                                                                uint32_t Bits, TBitWriter& Symbols,
                                                                TBitWriter& Values) {
  const uint32_t mask = (1u << Bits) - 1;
  const uint64_t fields = 0x0101010101010101ull * mask;
  uint64_t count = 0;
  int64_t p = From;
  const __m128i byteMask = _mm_set1_epi32(static_cast<int>(mask));
  for (; To - p >= 16; p += 16) {
    const TLanes16 l = Lanes16(Q + p, byteMask);
    const uint32_t nz16 = l.NonZero;
    Symbols.Put(_pdep_u64(nz16, 0xAAAAAAAAull) | _pdep_u64(l.Negative, 0x55555555ull), 32);
    Symbols.Flush();
    const __m128i bytes = l.Bytes;
    count +=
        PutValuesBMI2(static_cast<uint64_t>(_mm_cvtsi128_si64(bytes)), nz16 & 0xFF, Bits, fields, Values);
    count += PutValuesBMI2(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(bytes, bytes))),
                           nz16 >> 8, Bits, fields, Values);
  }
  for (; p < To; ++p) {
    const int32_t c = Q[p];
    const uint32_t nz = c != 0, neg = c < 0;
    Symbols.Put((nz << 1) | neg, 2);
    Symbols.Flush();
    if (nz) {
      Values.Put((neg ? 0u - static_cast<uint32_t>(c) : static_cast<uint32_t>(c)) & mask, Bits);
      Values.Flush();
      ++count;
    }
  }
  return count;
}
#endif

// Codes one plane of N coefficients: 0 for a zero, 2 / 3 with the magnitude
// for a non-zero, or 1 h and a value l for a run of h * 2^b + l + 1 zeros. A
// run never covers the plane's last coefficient, and runs short enough that
// single zeros cost no more are written as single zeros.
//
// A zero starts a run exactly when the minRun + 1 coefficients after it are 0
// too (and the run stays clear of the plane's end), so the positions that may
// start one are found for 64 coefficients at a time from a bit mask of the
// zeros; the stretches between them are coded without data-dependent
// branches, their values collected one byte each and packed at the end.
//
// Zeros, when given, is that mask already made (as ZeroBits makes it).
// Plain keeps to the form without BMI2 wherever the coder runs.
void CodePlane(const int32_t* Q, size_t N, int32_t Bits, TCodedPlane& Out, const uint64_t* Zeros = nullptr,
               bool Plain = false) {
  TBitWriter symbols(Out.Symbols.Grow(N / 4 + 16));
  // With BMI2 the values go straight into their packed form; otherwise they
  // are collected one byte each and packed at the end.
#if defined(KO_HWL_AVX2)
  const bool direct = !Plain && HasFastBMI2();
#else
  (void)Plain;
  constexpr bool direct = false;
#endif
  TBitWriter values(direct ? Out.Values.Grow(N + 16) : nullptr);
  uint8_t* mags = direct ? nullptr : Out.Magnitudes.Grow(N + 16);
  size_t valueCount = 0;
  const uint32_t bits = static_cast<uint32_t>(Bits);
  const uint32_t mask = (1u << bits) - 1;
  const int64_t maxRun = (int64_t{1} << (Bits + 2)) - 1;
  const int64_t minRun = (Bits + 4) / 2;
  const int64_t n = static_cast<int64_t>(N);
  const int64_t lastRunEnd = n - 2;
  if (!Zeros) {
    ZeroBits(Q, N, Out.Zeros);
    Zeros = Out.Zeros.data();
  }
  const uint64_t* const zeros = Zeros;
  const size_t words = N / 64 + 2;
  // Bit i of starts: coefficients i .. i + minRun + 1 are all 0.
  std::vector<uint64_t>& starts = Out.Starts;
  starts.assign(words, 0);
  for (size_t w = 0; w + 1 < words; ++w) {
    uint64_t all = zeros[w];
    for (int64_t k = 1; k <= minRun + 1; ++k) all &= (zeros[w] >> k) | (zeros[w + 1] << (64 - k));
    starts[w] = all;
  }
  uint64_t symbolCount = 0;
  // One coefficient coded on its own: its symbol (2 bits) and, when it is
  // not 0, its magnitude.
  auto single = [&](int32_t c, uint32_t& symbol) {
    const uint32_t nz = c != 0, neg = c < 0;
    symbol = (nz << 1) | neg;
    mags[valueCount] =
        static_cast<uint8_t>((neg ? 0u - static_cast<uint32_t>(c) : static_cast<uint32_t>(c)) & mask);
    valueCount += nz;
  };
  // Codes coefficients [From, To) one symbol each.
  auto singles = [&](int64_t From, int64_t To) {
#if defined(KO_HWL_AVX2)
    if (direct) {
      valueCount += CodeStretchBMI2(Q, From, To, bits, symbols, values);
      symbolCount += static_cast<uint64_t>(To - From);
      return;
    }
#endif
    int64_t p = From;
#if defined(__SSE2__)
    // Sixteen at a time: the symbols from two lane masks, the magnitudes
    // packed to bytes and kept where the coefficient is not 0.
    const __m128i byteMask = _mm_set1_epi32(static_cast<int>(mask));
    for (; To - p >= 16; p += 16) {
      const TLanes16 l = Lanes16(Q + p, byteMask);
      const uint32_t nz16 = l.NonZero;
      symbols.Put(Spread16(nz16) << 1 | Spread16(l.Negative), 32);
      symbols.Flush();
      alignas(16) uint8_t bytes[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(bytes), l.Bytes);
      for (int e = 0; e < 16; ++e) {
        mags[valueCount] = bytes[e];
        valueCount += (nz16 >> e) & 1;
      }
    }
#endif
    for (; To - p >= 16; p += 16) {
      uint64_t w = 0;
      for (int e = 0; e < 16; ++e) {
        uint32_t symbol;
        single(Q[p + e], symbol);
        w |= static_cast<uint64_t>(symbol) << (2 * e);
      }
      symbols.Put(w, 32);
      symbols.Flush();
    }
    for (; p < To; ++p) {
      uint32_t symbol;
      single(Q[p], symbol);
      symbols.Put(symbol, 2);
      symbols.Flush();
    }
    symbolCount += static_cast<uint64_t>(To - From);
  };
  int64_t p = 0;
  while (p < n) {
    // The next position at or after p that may start a run.
    int64_t next = n;
    for (size_t w = static_cast<size_t>(p) / 64; w * 64 < N; ++w) {
      uint64_t m = starts[w];
      if (w == static_cast<size_t>(p) / 64) m &= ~uint64_t{0} << (p % 64);
      if (m != 0) {
        next = std::min<int64_t>(n, static_cast<int64_t>(w * 64) + std::countr_zero(m));
        break;
      }
    }
    singles(p, next);
    p = next;
    if (p >= n) break;
    const int64_t limit = std::min(maxRun, lastRunEnd - p);
    if (limit <= minRun) {
      // Too close to the end for a run: every later position is too.
      singles(p, n);
      break;
    }
    // Count the zeros after p, up to limit.
    int64_t z = 0;
    while (z < limit) {
      const uint64_t ones = std::countr_one(BitWindow(zeros, static_cast<size_t>(p + 1 + z)));
      z += static_cast<int64_t>(ones);
      if (ones < 64) break;
    }
    z = std::min(z, limit);
    symbols.Put(kSymRun | (static_cast<uint32_t>(z >> Bits) << 2), 4);
    symbols.Flush();
    if (direct) {
      values.Put(static_cast<uint32_t>(z) & mask, bits);
      values.Flush();
      ++valueCount;
    } else {
      mags[valueCount++] = static_cast<uint8_t>(static_cast<uint32_t>(z) & mask);
    }
    symbolCount += 2;
    p += z + 1;
  }
  Out.SymbolBytes = symbols.Finish();
  Out.ValueBytes =
      direct ? values.Finish() : PackValues(mags, valueCount, bits, Out.Values.Grow(valueCount + 16));
  Out.SymbolCount = static_cast<uint32_t>(symbolCount);
  Out.ValueCount = static_cast<uint32_t>(valueCount);
}

// Bits set in a word, without the library call plain x86-64 builds make.
inline uint32_t PopCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// Reads b-bit fields packed least significant bit first at a bit position,
// with one 8-byte load; the buffer holds 8 readable bytes past its data.
inline uint32_t PeekBits(const uint8_t* Bytes, uint64_t Position, uint32_t Mask) {
  uint64_t w;
  std::memcpy(&w, Bytes + (Position >> 3), 8);
  return static_cast<uint32_t>(w >> (Position & 7)) & Mask;
}

#if defined(KO_HWL_AVX2)
// Eight values of Bits (< 8) bits are Bits bytes: PDEP deposits them, least
// significant first, into the low Bits bits of eight bytes. Returns how many
// values it unpacked (a multiple of 8).
__attribute__((target("bmi2"))) uint32_t UnpackDeposit(const uint8_t* Packed, uint32_t N, uint32_t Bits,
                                                       uint8_t* Out) {
  const uint64_t spread = 0x0101010101010101ull * ((uint64_t{1} << Bits) - 1);
  uint32_t i = 0;
  for (; i + 8 <= N; i += 8) {
    uint64_t w;
    std::memcpy(&w, Packed + static_cast<size_t>(i / 8) * Bits, 8);
    const uint64_t v = _pdep_u64(w, spread);
    std::memcpy(Out + i, &v, 8);
  }
  return i;
}

// Sixty-four values of Bits (< 8) bits are 8 Bits bytes: a byte permute
// gives each 64-bit lane the Bits bytes of its eight values, and a
// multishift takes each value's byte from its bit offset. Returns how many
// values it unpacked (a multiple of 64); reads only the packed bytes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t UnpackMultishift(const uint8_t* Packed,
                                                                                 uint32_t N, uint32_t Bits,
                                                                                 uint8_t* Out) {
  alignas(64) uint8_t permute[64], shifts[64];
  for (uint32_t q = 0; q < 8; ++q)
    for (uint32_t e = 0; e < 8; ++e) {
      permute[8 * q + e] = static_cast<uint8_t>(q * Bits + e);
      shifts[8 * q + e] = static_cast<uint8_t>(e * Bits);
    }
  const __m512i perm = _mm512_load_si512(permute), shift = _mm512_load_si512(shifts);
  const __m512i mask = _mm512_set1_epi8(static_cast<char>((1u << Bits) - 1));
  const __mmask64 bytes = (uint64_t{1} << (8 * Bits)) - 1;
  uint32_t i = 0;
  for (; i + 64 <= N; i += 64) {
    const __m512i in = _mm512_maskz_loadu_epi8(bytes, Packed + static_cast<size_t>(i / 8) * Bits);
    // The masked forms: GCC takes the plain ones' undefined source for an
    // uninitialised value.
    const __m512i lanes = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, perm, in);
    _mm512_storeu_si512(
        Out + i, _mm512_and_si512(_mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, shift, lanes), mask));
  }
  return i;
}

bool HasVBMI() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return has && WaveletDecodeIsa() == TWaveletIsa::AVX512;
}

// The instruction sets the reader uses follow the decode's (a test may
// lower them).
bool HasBMI2() {
  static const bool has = __builtin_cpu_supports("bmi2");
  return has && WaveletDecodeIsa() >= TWaveletIsa::AVX2;
}
#endif

// Unpacks N values of Bits bits (least significant bit first) into one byte
// each. Packed holds 8 readable bytes past its data; Out has room for N + 32
// bytes, the last 32 of which are cleared.
void UnpackValues(const uint8_t* Packed, uint32_t N, int32_t Bits, uint8_t* Out) {
  const uint32_t bits = static_cast<uint32_t>(Bits);
  const uint32_t mask = (1u << bits) - 1;
  uint32_t i = 0;
  if (bits == 8) {
    std::memcpy(Out, Packed, N);
    i = N;
  }
#if defined(KO_HWL_AVX2)
  else if (HasVBMI()) {
    // The last (under 64) go the portable way below.
    i = UnpackMultishift(Packed, N, bits, Out);
  } else if (HasBMI2()) {
    i = UnpackDeposit(Packed, N, bits, Out);
  }
#endif
  // Eight values are exactly Bits bytes.
  for (; i + 8 <= N; i += 8) {
    uint64_t w;
    std::memcpy(&w, Packed + static_cast<size_t>(i / 8) * bits, 8);
    for (uint32_t e = 0; e < 8; ++e) Out[i + e] = static_cast<uint8_t>((w >> (bits * e)) & mask);
  }
  for (; i < N; ++i) Out[i] = static_cast<uint8_t>(PeekBits(Packed, uint64_t{i} * bits, mask));
  std::memset(Out + N, 0, 32);
}

// The even bits of the low 32 of X, packed into 16.
inline uint32_t EvenBits(uint64_t x) {
  x &= 0x55555555ull;
  x = (x | (x >> 1)) & 0x33333333ull;
  x = (x | (x >> 2)) & 0x0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFFull;
  return static_cast<uint32_t>(x);
}

#if defined(KO_HWL_AVX2)
// For each set of 8 symbol kinds (bit e: symbol e takes a value), which of
// the next values each lane takes (0x80: none), and how many are taken.
struct TExpandTable {
  uint8_t Shuffle[256][8];
  uint8_t Count[256];
};
constexpr TExpandTable MakeExpandTable() {
  TExpandTable t{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint8_t k = 0;
    for (uint32_t e = 0; e < 8; ++e) t.Shuffle[m][e] = (m >> e) & 1 ? k++ : 0x80;
    t.Count[m] = k;
  }
  return t;
}
constexpr TExpandTable kExpand = MakeExpandTable();

// Sixteen coefficients whose symbols hold no run: bit e of Nz says symbol e
// takes the next value, bit e of Neg that it is negative. Returns the number
// of values taken from Vals (which holds 32 readable bytes past them).
__attribute__((target("avx2"))) uint32_t Decode16(uint32_t Nz, uint32_t Neg, const uint8_t* Vals,
                                                  int32_t* Q) {
  const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  uint32_t used = 0;
  for (int half = 0; half < 2; ++half) {
    const uint32_t m = (Nz >> (8 * half)) & 0xFF, n = (Neg >> (8 * half)) & 0xFF;
    const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Vals + used));
    const __m128i control = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kExpand.Shuffle[m]));
    const __m256i v = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(src, control));
    const __m256i negative =
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(n)), lanes), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Q + 8 * half),
                        _mm256_sub_epi32(_mm256_xor_si256(v, negative), negative));
    used += kExpand.Count[m];
  }
  return used;
}

// The same into 16-bit coefficients.
__attribute__((target("avx2"))) uint32_t Decode16(uint32_t Nz, uint32_t Neg, const uint8_t* Vals,
                                                  int16_t* Q) {
  const __m128i lanes = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
  uint32_t used = 0;
  for (int half = 0; half < 2; ++half) {
    const uint32_t m = (Nz >> (8 * half)) & 0xFF, n = (Neg >> (8 * half)) & 0xFF;
    const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Vals + used));
    const __m128i control = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kExpand.Shuffle[m]));
    const __m128i v = _mm_cvtepu8_epi16(_mm_shuffle_epi8(src, control));
    const __m128i negative =
        _mm_cmpeq_epi16(_mm_and_si128(_mm_set1_epi16(static_cast<int16_t>(n)), lanes), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Q + 8 * half),
                     _mm_sub_epi16(_mm_xor_si128(v, negative), negative));
    used += kExpand.Count[m];
  }
  return used;
}

// Decode16 with byte expansion: the values go straight to the lanes whose
// bit of Nz is set.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2"))) uint32_t Decode16Expand(uint32_t Nz,
                                                                                         uint32_t Neg,
                                                                                         const uint8_t* Vals,
                                                                                         int32_t* Q) {
  const __m128i values = _mm_maskz_expand_epi8(static_cast<__mmask16>(Nz),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(Vals)));
  const __m512i v = _mm512_maskz_cvtepu8_epi32(static_cast<__mmask16>(0xFFFF), values);
  _mm512_storeu_si512(Q, _mm512_mask_sub_epi32(v, static_cast<__mmask16>(Neg), _mm512_setzero_si512(), v));
  return static_cast<uint32_t>(__builtin_popcount(Nz));
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2"))) uint32_t Decode16Expand(uint32_t Nz,
                                                                                         uint32_t Neg,
                                                                                         const uint8_t* Vals,
                                                                                         int16_t* Q) {
  const __m128i values = _mm_maskz_expand_epi8(static_cast<__mmask16>(Nz),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(Vals)));
  const __m256i v = _mm256_cvtepu8_epi16(values);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(Q),
                      _mm256_mask_sub_epi16(v, static_cast<__mmask16>(Neg), _mm256_setzero_si256(), v));
  return static_cast<uint32_t>(__builtin_popcount(Nz));
}

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && WaveletDecodeIsa() >= TWaveletIsa::AVX2;
}

bool HasVBMI2() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2") &&
                          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return has && WaveletDecodeIsa() == TWaveletIsa::AVX512;
}
#endif

// One plane's coded form: S packed symbols (followed by 8 readable bytes) and
// N values, one byte each from UnpackValues (followed by 32), coding Count
// coefficients of Bits-bit values.
struct TSymbolPlane {
  const uint8_t* Symbols = nullptr;
  uint32_t S = 0;
  const uint8_t* Vals = nullptr;
  uint32_t N = 0;
  int32_t Bits = 8;
  size_t Count = 0;
};

// Where a decode of a plane stands: the next symbol I, value J and
// coefficient C, and the end of a run of zeros that goes on past C. A plane
// that ended early (malformed) has I = S: everything after is 0.
struct TSymbolCursor {
  uint32_t I = 0, J = 0;
  size_t C = 0, RunEnd = 0;
};

#if defined(KO_HWL_AVX2)
// The bulk of DecodeSpan with byte expansion and bit extraction: 32 symbols
// a step, the singles before the step's first run in one go, then that run
// (when it ends in the piece and before the plane's last coefficient).
// Starts at symbol I, value J and local coefficient C and moves them on
// while the step is sure to have its symbols (32), values (33) and room in
// Q (32 up to Limit); leaves everything else (the piece's end, runs that
// leave it or end the plane, the last symbols and values) to the caller's
// one-at-a-time path, so the result is that path's. Symbols are followed by
// 8 readable bytes, Vals by 32.
template <class T>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt"))) void DecodeBulkVBMI2(
    const TSymbolPlane& P, uint32_t& I, uint32_t& J, size_t& C, size_t Limit, size_t Count, T* Q) {
  const uint8_t* const Symbols = P.Symbols;
  const uint8_t* const Vals = P.Vals;
  const uint32_t S = P.S, N = P.N;
  uint32_t i = I, j = J;
  size_t c = C;
  const __m512i zero = _mm512_setzero_si512();
  while (S - i >= 32 && N - j >= 33 && Limit - c >= 32) {
    // Symbols i .. i + 31: 16 bytes from i / 4 are symbol bytes or the spare
    // ones after them.
    unsigned __int128 bytes;
    std::memcpy(&bytes, Symbols + (i >> 2), 16);
    const uint64_t window = static_cast<uint64_t>(bytes >> ((i & 3) * 2));
    const uint32_t low = static_cast<uint32_t>(_pext_u64(window, 0x5555555555555555ull));
    const uint32_t high = static_cast<uint32_t>(_pext_u64(window, 0xAAAAAAAAAAAAAAAAull));
    const uint32_t runs = low & ~high;
    const uint32_t k = runs ? static_cast<uint32_t>(_tzcnt_u32(runs)) : 32;
    const uint32_t lanes = k == 32 ? ~0u : (1u << k) - 1;
    const uint32_t nz = high & lanes, neg = low & lanes;
    const __m256i values =
        _mm256_maskz_expand_epi8(nz, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Vals + j)));
    if constexpr (sizeof(T) == 2) {
      const __m512i v = _mm512_cvtepu8_epi16(values);
      _mm512_mask_storeu_epi16(Q + c, lanes, _mm512_mask_sub_epi16(v, neg, zero, v));
    } else {
      // The masked forms: GCC takes the plain ones' undefined source for an
      // uninitialised value.
      const __m512i v0 = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_castsi256_si128(values));
      const __m512i v1 = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_extracti128_si256(values, 1));
      _mm512_mask_storeu_epi32(Q + c, static_cast<__mmask16>(lanes),
                               _mm512_mask_sub_epi32(v0, static_cast<__mmask16>(neg), zero, v0));
      _mm512_mask_storeu_epi32(Q + c + 16, static_cast<__mmask16>(lanes >> 16),
                               _mm512_mask_sub_epi32(v1, static_cast<__mmask16>(neg >> 16), zero, v1));
    }
    j += static_cast<uint32_t>(_mm_popcnt_u32(nz));
    i += k;
    c += k;
    // A run whose high part is in this window: the last symbol of the
    // window waits for the next.
    if (k >= 31) continue;
    const uint32_t h = static_cast<uint32_t>(window >> (2 * k + 2)) & 3;
    const size_t last = c + ((static_cast<size_t>(h) << P.Bits) + Vals[j]);
    if (last >= Count - 1 || last >= Limit) break;
    ++j;
    i += 2;
    // Zeros c .. last (all before Limit): whole vectors, then a masked one.
    constexpr size_t kPer = 64 / sizeof(T);
    for (; last + 1 - c >= kPer; c += kPer) _mm512_storeu_si512(Q + c, zero);
    const uint32_t rest = static_cast<uint32_t>(last + 1 - c);
    if constexpr (sizeof(T) == 2) {
      _mm512_mask_storeu_epi16(Q + c, _bzhi_u32(~0u, rest), zero);
    } else {
      _mm512_mask_storeu_epi32(Q + c, static_cast<__mmask16>(_bzhi_u32(0xFFFF, rest)), zero);
    }
    c = last + 1;
  }
  I = i;
  J = j;
  C = c;
}
#endif

// Decodes the plane's coefficients K.C .. To - 1 (To <= Count) into Out
// (Out[0] is coefficient K.C) and moves K on to To, so that a plane may be
// decoded in pieces (a row at a time) with the same result as in one go.
// Malformed input ends the plane early: a run symbol in the last slot, a
// symbol whose value is missing, a run reaching the plane's last coefficient.
// Coefficients no symbol reached are 0.
//
// Stretches of up to 16 symbols without a run, whose values are all there,
// are decoded without data-dependent branches (sixteen lanes at once with
// AVX2); everything else one symbol at a time with every check.
template <class T>
void DecodeSpan(const TSymbolPlane& P, TSymbolCursor& K, size_t To, T* Out) {
  const uint8_t* const Symbols = P.Symbols;
  const uint8_t* const Vals = P.Vals;
  const uint32_t S = P.S, N = P.N;
  auto symbol = [Symbols](uint32_t i) { return (Symbols[i >> 2] >> ((i & 3) * 2)) & 3; };
  if (To <= K.C) return;
  // Local coefficient indices from here: c is coefficient K.C + c.
  const size_t origin = K.C, limit = To - origin, count = P.Count - origin;
  T* const Q = Out;
  uint32_t i = K.I, j = K.J;
  size_t c = 0;
  if (K.RunEnd > origin) {
    c = std::min(K.RunEnd - origin, limit);
    std::fill(Q, Q + c, T{0});
  }
  constexpr uint64_t kEven = 0x5555555555555555ull;
#if defined(KO_HWL_AVX2)
  const bool avx2 = HasAVX2(), vbmi2 = HasVBMI2();
#endif
  while (i < S && c < limit) {
#if defined(KO_HWL_AVX2)
    if (vbmi2 && S - i >= 32 && N - j >= 33 && limit - c >= 32) {
      DecodeBulkVBMI2(P, i, j, c, limit, count, Q);
      if (i >= S || c >= limit) continue;
    }
#endif
    if (S - i >= 16 && limit - c >= 16) {
      uint64_t window;
      std::memcpy(&window, Symbols + (i >> 2), 8);
      window = (window >> ((i & 3) * 2)) & 0xFFFFFFFFull;
      const uint64_t low = window & kEven, high = (window >> 1) & kEven;
      const uint64_t runs = low & ~high;
      const uint32_t k = runs ? static_cast<uint32_t>(std::countr_zero(runs)) / 2 : 16;
      const uint64_t used = k == 16 ? high : high & ((uint64_t{1} << (2 * k)) - 1);
      const uint32_t needed = PopCount(used);
      if (k > 0 && N - j >= needed) {
#if defined(KO_HWL_AVX2)
        if (k == 16 && vbmi2) {
          j += Decode16Expand(EvenBits(window >> 1), EvenBits(window), Vals + j, Q + c);
          i += 16;
          c += 16;
          continue;
        }
        if (k == 16 && avx2) {
          j += Decode16(EvenBits(window >> 1), EvenBits(window), Vals + j, Q + c);
          i += 16;
          c += 16;
          continue;
        }
#endif
        uint32_t jj = j;
        for (uint32_t e = 0; e < k; ++e) {
          const uint32_t nz = static_cast<uint32_t>(window >> (2 * e + 1)) & 1;
          const uint32_t neg = static_cast<uint32_t>(window >> (2 * e)) & 1;
          const int32_t v = static_cast<int32_t>(Vals[jj] & (0u - nz));
          jj += nz;
          Q[c + e] = static_cast<T>((v ^ -static_cast<int32_t>(neg)) + static_cast<int32_t>(neg));
        }
        i += k;
        c += k;
        j += needed;
        continue;
      }
    }
    const uint32_t s = symbol(i);
    if (s == kSymZero) {
      Q[c] = 0;
    } else if (s == kSymRun) {
      if (i + 1 >= S || j >= N) {
        i = S;
        break;
      }
      const uint32_t h = symbol(i + 1);
      const uint32_t l = Vals[j++];
      const size_t last = c + ((static_cast<size_t>(h) << P.Bits) + l);
      if (last >= count - 1) {
        i = S;
        break;
      }
      i += 2;
      if (last >= limit) {
        // The run goes on into the next piece.
        std::fill(Q + c, Q + limit, T{0});
        K.RunEnd = origin + last + 1;
        c = limit;
        break;
      }
      std::fill(Q + c, Q + last + 1, T{0});
      c = last + 1;
      continue;
    } else {
      if (j >= N) {
        i = S;
        break;
      }
      const int32_t v = Vals[j++];
      Q[c] = static_cast<T>(s == kSymPositive ? v : -v);
    }
    ++i;
    ++c;
  }
  std::fill(Q + c, Q + limit, T{0});
  K.I = i;
  K.J = j;
  K.C = To;
}

void DecodePlane(const TSymbolPlane& P, int32_t* Q) {
  TSymbolCursor k;
  DecodeSpan(P, k, P.Count, Q);
}

bool ParamsValid(int32_t Width, int32_t Height, int32_t Bpp, int32_t Depth, int32_t Bits1, int32_t Bits2,
                 int32_t Bits3) {
  if (Width < HWL_MinSize || Height < HWL_MinSize || Width > HWL_MaxSize || Height > HWL_MaxSize)
    return false;
  if (Depth < 0 || Depth > HWL_MaxDepth) return false;
  if (Bpp == 8) return BitsValid(Bits1);
  if (Bpp == 24) return BitsValid(Bits1) && BitsValid(Bits2) && BitsValid(Bits3);
  return false;
}

// Reads exactly Count bytes, or reports a short stream without raising.
bool ReadExact(TStream* Stream, void* Buffer, size_t Count) {
  if (Count == 0) return true;
  if (Stream->Size() - Stream->Position() < static_cast<int64_t>(Count)) return false;
  return Stream->Read(Buffer, static_cast<int64_t>(Count)) == static_cast<int64_t>(Count);
}

TReadStatus ReadImage(TStream* Stream, std::span<int32_t> Plane1, std::span<int32_t> Plane2,
                      std::span<int32_t> Plane3, std::span<double> Table1, std::span<double> Table2,
                      std::span<double> Table3) {
  uint8_t raw[HWL_HeaderSize];
  if (!ReadExact(Stream, raw, sizeof raw)) return TReadStatus::Short;
  const HWL_Header h = HWLHeaderFromBytes(raw);
  if (!HWLHeaderValid(h)) return TReadStatus::Refused;

  const size_t count = PlaneLength(h.width, h.height);
  const size_t tableLength = static_cast<size_t>(h.depth) + 2;
  const int planes = h.bpp == 24 ? 3 : 1;
  std::span<int32_t> outPlanes[3] = {Plane1, Plane2, Plane3};
  std::span<double> outTables[3] = {Table1, Table2, Table3};
  const uint32_t symbolCounts[3] = {h.bitsr, h.bitsg, h.bitsb};
  const uint32_t valueCounts[3] = {h.datar, h.datag, h.datab};
  const int32_t bits[3] = {h.quantbitsy, h.quantbitsu, h.quantbitsv};
  for (int p = 0; p < planes; ++p) {
    if (outPlanes[p].size() < count || outTables[p].size() < tableLength) return TReadStatus::Refused;
  }

  for (int p = 0; p < planes; ++p) {
    uint8_t table[(HWL_MaxDepth + 2) * 8];
    if (!ReadExact(Stream, table, tableLength * 8)) return TReadStatus::Short;
    for (size_t e = 0; e < tableLength; ++e) outTables[p][e] = std::bit_cast<double>(GetLE(&table[e * 8], 8));
  }
  // One buffer for the symbol and value bytes of a plane, grown only once the
  // stream is known to hold them, so a header promising large planes costs
  // nothing when the bytes are not there. The header check bounds the counts.
  // Both are kept for the thread's next image: a receiver reads frame after
  // frame of the same size, and fresh buffers would cost page faults each.
  thread_local TByteBuffer tBytes, tValues;
  for (int p = 0; p < planes; ++p) {
    const size_t symbolBytes = SymbolBytes(symbolCounts[p]);
    const size_t valueBytes = ValueBytes(valueCounts[p], bits[p]);
    if (Stream->Size() - Stream->Position() < static_cast<int64_t>(symbolBytes)) return TReadStatus::Short;
    // 8 spare bytes after each part for the decoder's 8-byte loads.
    const size_t valueStart = symbolBytes + 8;
    uint8_t* bytes = tBytes.Grow(valueStart + valueBytes + 8);
    if (!ReadExact(Stream, bytes, symbolBytes)) return TReadStatus::Short;
    if (!ReadExact(Stream, bytes + valueStart, valueBytes)) return TReadStatus::Short;
    std::memset(bytes + symbolBytes, 0, 8);
    std::memset(bytes + valueStart + valueBytes, 0, 8);
    uint8_t* values = tValues.Grow(size_t{valueCounts[p]} + 32);
    UnpackValues(bytes + valueStart, valueCounts[p], bits[p], values);
    DecodePlane({bytes, symbolCounts[p], values, valueCounts[p], bits[p], count}, outPlanes[p].data());
  }
  return TReadStatus::Ok;
}

}  // namespace

void HWLHeaderToBytes(const HWL_Header& Header, uint8_t* Bytes) {
  for (int i = 0; i < 3; ++i) PutLE(Bytes + 2 * i, Header.ID[i], 2);
  PutLE(Bytes + 6, Header.width, 2);
  PutLE(Bytes + 8, Header.height, 2);
  Bytes[10] = Header.bpp;
  Bytes[11] = Header.depth;
  PutLE(Bytes + 12, Header.bitsr, 4);
  PutLE(Bytes + 16, Header.bitsg, 4);
  PutLE(Bytes + 20, Header.bitsb, 4);
  PutLE(Bytes + 24, Header.datar, 4);
  PutLE(Bytes + 28, Header.datag, 4);
  PutLE(Bytes + 32, Header.datab, 4);
  Bytes[36] = Header.quantbitsy;
  Bytes[37] = Header.quantbitsu;
  Bytes[38] = Header.quantbitsv;
}

HWL_Header HWLHeaderFromBytes(const uint8_t* Bytes) {
  HWL_Header h;
  for (int i = 0; i < 3; ++i) h.ID[i] = static_cast<char16_t>(GetLE(Bytes + 2 * i, 2));
  h.width = static_cast<uint16_t>(GetLE(Bytes + 6, 2));
  h.height = static_cast<uint16_t>(GetLE(Bytes + 8, 2));
  h.bpp = Bytes[10];
  h.depth = Bytes[11];
  h.bitsr = static_cast<uint32_t>(GetLE(Bytes + 12, 4));
  h.bitsg = static_cast<uint32_t>(GetLE(Bytes + 16, 4));
  h.bitsb = static_cast<uint32_t>(GetLE(Bytes + 20, 4));
  h.datar = static_cast<uint32_t>(GetLE(Bytes + 24, 4));
  h.datag = static_cast<uint32_t>(GetLE(Bytes + 28, 4));
  h.datab = static_cast<uint32_t>(GetLE(Bytes + 32, 4));
  h.quantbitsy = Bytes[36];
  h.quantbitsu = Bytes[37];
  h.quantbitsv = Bytes[38];
  return h;
}

bool HWLHeaderValid(const HWL_Header& Header) {
  // The ID is not compared: peers may send any three characters there.
  if (!ParamsValid(Header.width, Header.height, Header.bpp, Header.depth, Header.quantbitsy,
                   Header.quantbitsu, Header.quantbitsv)) {
    return false;
  }
  const uint64_t count = PlaneLength(Header.width, Header.height);
  for (uint32_t n : {Header.bitsr, Header.bitsg, Header.bitsb, Header.datar, Header.datag, Header.datab}) {
    if (n > count) return false;
  }
  // The same bound as any decoded picture: today the side limit keeps every
  // image inside it, and it stays true if that limit is ever raised.
  const uint64_t planes = Header.bpp == 24 ? 3 : 1;
  return count * planes <= static_cast<uint64_t>(KoxMaxJpegPixels);
}

int64_t HWLImageSize(const HWL_Header& Header) {
  const uint32_t symbols[3] = {Header.bitsr, Header.bitsg, Header.bitsb};
  const uint32_t values[3] = {Header.datar, Header.datag, Header.datab};
  const int32_t bits[3] = {Header.quantbitsy, Header.quantbitsu, Header.quantbitsv};
  const int planes = Header.bpp == 24 ? 3 : Header.bpp == 8 ? 1 : 0;
  int64_t size = HWL_HeaderSize + int64_t{planes} * (int64_t{Header.depth} + 2) * 8;
  for (int p = 0; p < planes; ++p) {
    size += static_cast<int64_t>(SymbolBytes(symbols[p]) + ValueBytes(values[p], bits[p]));
  }
  return size;
}

bool WriteHWLToStream(TStream* Stream, std::span<const int32_t> Plane1, std::span<const int32_t> Plane2,
                      std::span<const int32_t> Plane3, int32_t Width, int32_t Height, int32_t Bpp,
                      int32_t Depth, std::span<const double> Table1, std::span<const double> Table2,
                      std::span<const double> Table3, int32_t Bits1, int32_t Bits2, int32_t Bits3,
                      const uint64_t* const* ZeroMasks) {
  if (!ParamsValid(Width, Height, Bpp, Depth, Bits1, Bits2, Bits3)) return false;
  const size_t count = PlaneLength(Width, Height);
  const size_t tableLength = static_cast<size_t>(Depth) + 2;
  const int planes = Bpp == 24 ? 3 : 1;
  const std::span<const int32_t> inPlanes[3] = {Plane1, Plane2, Plane3};
  const std::span<const double> inTables[3] = {Table1, Table2, Table3};
  const int32_t bits[3] = {Bits1, Bits2, Bits3};
  for (int p = 0; p < planes; ++p) {
    if (inPlanes[p].size() < count || inTables[p].size() < tableLength) return false;
  }

  HWL_Header h;
  h.width = static_cast<uint16_t>(Width);
  h.height = static_cast<uint16_t>(Height);
  h.bpp = static_cast<uint8_t>(Bpp);
  h.depth = static_cast<uint8_t>(Depth);
  h.quantbitsy = static_cast<uint8_t>(Bits1);
  h.quantbitsu = static_cast<uint8_t>(Bits2);
  h.quantbitsv = static_cast<uint8_t>(Bits3);
  uint32_t* symbolCounts[3] = {&h.bitsr, &h.bitsg, &h.bitsb};
  uint32_t* valueCounts[3] = {&h.datar, &h.datag, &h.datab};
  uint8_t raw[HWL_HeaderSize];

  // Plane 1 is coded before the header so that a grey image's header is
  // complete at once; a colour image's header is rewritten at the end with
  // the counts of planes 2 and 3. One coding buffer serves every plane.
  const int64_t start = Stream->Position();
  TCodedPlane coded;
  for (int p = 0; p < planes; ++p) {
    CodePlane(inPlanes[p].data(), count, bits[p], coded, ZeroMasks ? ZeroMasks[p] : nullptr);
    *symbolCounts[p] = coded.SymbolCount;
    *valueCounts[p] = coded.ValueCount;
    if (p == 0) {
      HWLHeaderToBytes(h, raw);
      Stream->WriteBuffer(raw, HWL_HeaderSize);
      std::vector<uint8_t> tables(planes * tableLength * 8);
      for (int t = 0; t < planes; ++t) {
        for (size_t e = 0; e < tableLength; ++e) {
          PutLE(&tables[(t * tableLength + e) * 8], std::bit_cast<uint64_t>(inTables[t][e]), 8);
        }
      }
      Stream->WriteBuffer(tables.data(), static_cast<int64_t>(tables.size()));
    }
    Stream->WriteBuffer(coded.Symbols.data(), static_cast<int64_t>(coded.SymbolBytes));
    Stream->WriteBuffer(coded.Values.data(), static_cast<int64_t>(coded.ValueBytes));
  }
  if (planes > 1) {
    const int64_t end = Stream->Position();
    HWLHeaderToBytes(h, raw);
    Stream->SetPosition(start);
    Stream->WriteBuffer(raw, HWL_HeaderSize);
    Stream->SetPosition(end);
  }
  return true;
}

THWLCodedPlane HWLCodePlane(std::span<const int32_t> Plane, int32_t Bits, bool Plain) {
  THWLCodedPlane result;
  if (!BitsValid(Bits)) return result;
  TCodedPlane coded;
  CodePlane(Plane.data(), Plane.size(), Bits, coded, nullptr, Plain);
  result.Symbols.assign(coded.Symbols.data(), coded.Symbols.data() + coded.SymbolBytes);
  result.Values.assign(coded.Values.data(), coded.Values.data() + coded.ValueBytes);
  result.SymbolCount = coded.SymbolCount;
  result.ValueCount = coded.ValueCount;
  return result;
}

bool ReadHWLFromStream(TStream* Stream, std::span<int32_t> Plane1, std::span<int32_t> Plane2,
                       std::span<int32_t> Plane3, std::span<double> Table1, std::span<double> Table2,
                       std::span<double> Table3) {
  return ReadImage(Stream, Plane1, Plane2, Plane3, Table1, Table2, Table3) == TReadStatus::Ok;
}

struct THWLRowDecoder::TState {
  bool Valid = false;
  // The image after its header, with 8 spare bytes for the decoder's loads
  // (when it is copied out of the stream).
  TByteBuffer Bytes;
  // Reading a memory stream's bytes in place: the end of those bytes, which
  // no load may pass; null otherwise.
  const uint8_t* End = nullptr;
  double Tables[3][HWL_MaxDepth + 2] = {};
  size_t TableLength = 0;
  int Planes = 0;
  int32_t Width = 0, Height = 0;
  TSymbolPlane Plane[3];
  const uint8_t* Packed[3] = {};
  // Each plane's values one byte each, unpacked when the plane is first used.
  TByteBuffer Values[3];
  bool Unpacked[3] = {};
  // A plane's symbols copied out of a stream read in place (with 8 spare
  // bytes): at Read when fewer than 8 bytes follow them in the stream, at
  // Detach those after the first half.
  TByteBuffer Symbols[3];
  // Each plane's first half (rows 0 .. height / 2 - 1), the cursor at its
  // end, the cursor of the second half and its last row.
  std::vector<int16_t> First[3];
  bool FirstDone[3] = {};
  TSymbolCursor Middle[3], Next[3];
  std::vector<int16_t> Row[3];

  void Unpack(int P) {
    if (Unpacked[P]) return;
    const uint32_t n = Plane[P].N;
    const int32_t bits = Plane[P].Bits;
    uint8_t* values = Values[P].Grow(size_t{n} + 32);
    const size_t bytes = ValueBytes(n, bits);
    const size_t readable = End ? static_cast<size_t>(End - Packed[P]) : bytes + 8;
    if (readable >= bytes + 8) {
      UnpackValues(Packed[P], n, bits, values);
    } else {
      // In place near the stream's end: groups of 8 values (Bits bytes each)
      // whose loads (8 bytes at most from a group's start) stay in the
      // stream are unpacked where they lie, the rest (under 16 bytes) from a
      // padded copy.
      const size_t groups = readable >= 8 ? (readable - 8) / static_cast<size_t>(bits) : 0;
      const uint32_t head = static_cast<uint32_t>(std::min<size_t>(n / 8, groups) * 8);
      if (head > 0) UnpackValues(Packed[P], head, bits, values);
      const size_t from = size_t{head} / 8 * static_cast<size_t>(bits);
      uint8_t tail[32] = {};
      std::memcpy(tail, Packed[P] + from, bytes - from);
      UnpackValues(tail, n - head, bits, values + head);
    }
    Plane[P].Vals = values;
    Unpacked[P] = true;
  }
};

THWLRowDecoder::THWLRowDecoder() : F(std::make_unique<TState>()) {}
THWLRowDecoder::~THWLRowDecoder() = default;

bool THWLRowDecoder::Read(TStream* Stream) { return ReadImageBytes(Stream, false); }

bool THWLRowDecoder::ReadInPlace(TStream* Stream) { return ReadImageBytes(Stream, true); }

bool THWLRowDecoder::ReadImageBytes(TStream* Stream, bool InPlace) {
  TState& f = *F;
  f.Valid = false;
  f.End = nullptr;
  const int64_t start = Stream->Position();
  uint8_t raw[HWL_HeaderSize];
  if (!ReadExact(Stream, raw, sizeof raw)) return false;
  const HWL_Header h = HWLHeaderFromBytes(raw);
  if (!HWLHeaderValid(h)) return false;
  // A header alone may promise planes of up to 3000 x 3000: nothing is sized
  // for them unless the stream holds the whole image.
  const int64_t size = HWLImageSize(h);
  const int64_t streamSize = Stream->Size();
  if (streamSize - start < size) return false;
  const size_t body = static_cast<size_t>(size - HWL_HeaderSize);
  auto* memory = InPlace ? dynamic_cast<TCustomMemoryStream*>(Stream) : nullptr;
  const uint8_t* bytes;
  if (memory && memory->Memory()) {
    // Size() above brought the stream's pointer up to date.
    const auto* base = static_cast<const uint8_t*>(memory->Memory());
    bytes = base + start + HWL_HeaderSize;
    f.End = base + streamSize;
    Stream->Seek(static_cast<int64_t>(body), soCurrent);
  } else {
    uint8_t* copy = f.Bytes.Grow(body + 8);
    if (!ReadExact(Stream, copy, body)) return false;
    std::memset(copy + body, 0, 8);
    bytes = copy;
  }

  FHeader = h;
  f.Width = h.width;
  f.Height = h.height;
  f.Planes = h.bpp == 24 ? 3 : 1;
  f.TableLength = static_cast<size_t>(h.depth) + 2;
  const uint32_t symbolCounts[3] = {h.bitsr, h.bitsg, h.bitsb};
  const uint32_t valueCounts[3] = {h.datar, h.datag, h.datab};
  const int32_t bits[3] = {h.quantbitsy, h.quantbitsu, h.quantbitsv};
  const uint8_t* at = bytes;
  for (int p = 0; p < f.Planes; ++p) {
    for (size_t e = 0; e < f.TableLength; ++e) f.Tables[p][e] = std::bit_cast<double>(GetLE(at + e * 8, 8));
    at += f.TableLength * 8;
  }
  const size_t count = PlaneLength(h.width, h.height);
  for (int p = 0; p < f.Planes; ++p) {
    const size_t symbolBytes = SymbolBytes(symbolCounts[p]);
    const uint8_t* symbols = at;
    if (f.End && f.End - (at + symbolBytes) < 8) {
      // The decoder's loads would pass the stream's end.
      uint8_t* copy = f.Symbols[p].Grow(symbolBytes + 8);
      std::memcpy(copy, at, symbolBytes);
      std::memset(copy + symbolBytes, 0, 8);
      symbols = copy;
    }
    f.Plane[p] = {symbols, symbolCounts[p], nullptr, valueCounts[p], bits[p], count};
    at += symbolBytes;
    f.Packed[p] = at;
    at += ValueBytes(valueCounts[p], bits[p]);
    f.Unpacked[p] = false;
    f.FirstDone[p] = false;
  }
  f.Valid = true;
  return true;
}

void THWLRowDecoder::Detach() noexcept {
  TState& f = *F;
  if (!f.End) return;
  try {
    for (int p = 0; f.Valid && p < f.Planes; ++p) {
      f.Unpack(p);
      TSymbolPlane& plane = f.Plane[p];
      if (plane.Symbols == f.Symbols[p].data()) continue;  // copied at Read
      // The first half stays decoded: only the symbols from the byte where
      // it ends are kept, the cursors moved back by the symbols left out.
      const uint32_t skip = f.FirstDone[p] ? f.Middle[p].I / 4 * 4 : 0;
      const size_t from = skip / 4, bytes = SymbolBytes(plane.S) - from;
      uint8_t* copy = f.Symbols[p].Grow(bytes + 8);
      std::memcpy(copy, plane.Symbols + from, bytes);
      std::memset(copy + bytes, 0, 8);
      plane.Symbols = copy;
      plane.S -= skip;
      if (f.FirstDone[p]) {
        f.Middle[p].I -= skip;
        f.Next[p].I -= skip;
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for the copies: the image is dropped rather than left
    // pointing into the stream.
    f.Valid = false;
  }
  f.End = nullptr;
}

std::span<const double> THWLRowDecoder::Table(int Plane) const {
  if (!F->Valid || Plane < 0 || Plane >= F->Planes) return {};
  return {F->Tables[Plane], F->TableLength};
}

const int16_t* THWLRowDecoder::Row(int32_t Plane, int32_t Y) {
  TState& f = *F;
  if (!f.Valid || Plane < 0 || Plane >= f.Planes || Y < 0 || Y >= f.Height) return nullptr;
  const int p = Plane;
  const size_t w = static_cast<size_t>(f.Width), half = static_cast<size_t>(f.Height / 2);
  f.Unpack(p);
  if (!f.FirstDone[p]) {
    // The second half's symbols start where the first half's end.
    Grow(f.First[p], half * w);
    TSymbolCursor k;
    DecodeSpan(f.Plane[p], k, half * w, f.First[p].data());
    f.Middle[p] = f.Next[p] = k;
    Grow(f.Row[p], kRowsKept * w);
    f.FirstDone[p] = true;
  }
  if (static_cast<size_t>(Y) < half) return f.First[p].data() + Y * w;
  const size_t from = static_cast<size_t>(Y) * w;
  // Each row of the second half has a slot of its own among the last
  // kRowsKept; rows skipped on the way go through the slot asked for.
  int16_t* row = f.Row[p].data() + static_cast<size_t>(Y % kRowsKept) * w;
  TSymbolCursor& k = f.Next[p];
  if (k.C > from) k = f.Middle[p];
  while (k.C < from) DecodeSpan(f.Plane[p], k, k.C + w, row);
  DecodeSpan(f.Plane[p], k, from + w, row);
  return row;
}

void THWLRowDecoder::DecodePlanes(std::span<int32_t> Plane1, std::span<int32_t> Plane2,
                                  std::span<int32_t> Plane3) {
  TState& f = *F;
  if (!f.Valid) return;
  const std::span<int32_t> out[3] = {Plane1, Plane2, Plane3};
  const size_t first = static_cast<size_t>(f.Height / 2) * static_cast<size_t>(f.Width);
  for (int p = 0; p < f.Planes; ++p) {
    if (out[p].size() < f.Plane[p].Count) continue;
    f.Unpack(p);
    if (f.FirstDone[p]) {
      // The first half as the rows have it, the rest from where it ends
      // (after Detach the symbols before it are gone).
      std::copy_n(f.First[p].data(), first, out[p].data());
      TSymbolCursor k = f.Middle[p];
      DecodeSpan(f.Plane[p], k, f.Plane[p].Count, out[p].data() + first);
    } else {
      DecodePlane(f.Plane[p], out[p].data());
    }
  }
}

bool WriteHWL(const std::string& FileName, std::span<const int32_t> Plane1, std::span<const int32_t> Plane2,
              std::span<const int32_t> Plane3, int32_t Width, int32_t Height, int32_t Bpp, int32_t Depth,
              std::span<const double> Table1, std::span<const double> Table2, std::span<const double> Table3,
              int32_t Bits1, int32_t Bits2, int32_t Bits3) {
  if (!ParamsValid(Width, Height, Bpp, Depth, Bits1, Bits2, Bits3)) return false;
  TFileStream file(FileName, fmCreate);
  return WriteHWLToStream(&file, Plane1, Plane2, Plane3, Width, Height, Bpp, Depth, Table1, Table2, Table3,
                          Bits1, Bits2, Bits3);
}

bool ReadHWL(const std::string& FileName, std::span<int32_t> Plane1, std::span<int32_t> Plane2,
             std::span<int32_t> Plane3, std::span<double> Table1, std::span<double> Table2,
             std::span<double> Table3) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  switch (ReadImage(&file, Plane1, Plane2, Plane3, Table1, Table2, Table3)) {
    case TReadStatus::Ok:
      return true;
    case TReadStatus::Short:
      throw EReadError("HWL file ends early: " + FileName);
    case TReadStatus::Refused:
      break;
  }
  return false;
}

void ReadHeaderHWL(const std::string& FileName, HWL_Header& Header) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  uint8_t raw[HWL_HeaderSize];
  if (!ReadExact(&file, raw, sizeof raw)) throw EReadError("HWL file ends early: " + FileName);
  Header = HWLHeaderFromBytes(raw);
}

bool HWL2Mem(std::vector<uint8_t>& Buffer, HWL_Header& Header, const std::string& FileName, bool Resize) {
  ReadHeaderHWL(FileName, Header);
  if (!HWLHeaderValid(Header)) return false;
  const int32_t w = Header.width, h = Header.height, d = Header.depth;
  const size_t count = PlaneLength(w, h);
  const bool colour = Header.bpp == 24;
  const size_t needed = colour ? count * 4 : count;
  if (Resize) {
    Buffer.assign(needed, 0);
  } else if (Buffer.size() < needed) {
    return false;
  }

  const int planes = colour ? 3 : 1;
  std::vector<int32_t> quant[3];
  std::vector<double> tables[3];
  for (int p = 0; p < planes; ++p) {
    quant[p].resize(count);
    tables[p].resize(static_cast<size_t>(d) + 2);
  }
  if (!ReadHWL(FileName, quant[0], quant[1], quant[2], tables[0], tables[1], tables[2])) return false;

  std::vector<double> coef[3], samples[3];
  for (int p = 0; p < planes; ++p) {
    coef[p].resize(count);
    samples[p].resize(count);
    DeWaveletQuantGS(quant[p].data(), coef[p].data(), w, h, d, tables[p].data());
  }
  if (!colour) {
    DeWaveletGS(coef[0].data(), samples[0].data(), w, h, w, h, d);
    for (size_t i = 0; i < count; ++i) Buffer[i] = HWLSampleToByte(samples[0][i]);
    return true;
  }
  double* r = samples[0].data();
  double* g = samples[1].data();
  double* b = samples[2].data();
  DeWaveletRGB(coef[0].data(), coef[1].data(), coef[2].data(), r, g, b, w, h, w, h, d);
  for (size_t i = 0; i < count; ++i) {
    // Opaque: a decoded picture is meant to be seen once painted.
    const uint32_t pixel = 0xFF000000u | static_cast<uint32_t>(HWLSampleToByte(r[i])) << 16 |
                           static_cast<uint32_t>(HWLSampleToByte(g[i])) << 8 | HWLSampleToByte(b[i]);
    PutLE(&Buffer[i * 4], pixel, 4);
  }
  return true;
}

}  // namespace kelvora
