// YUV to RGB conversion. The coefficients are exact decimals, so the formula
// is evaluated in integers (units of 1/10000): rounding is then exactly
// half-to-even. Floating-point evaluation would misjudge the few true ties of
// the green channel (8 U, V pairs), whichever precision it used. Machines
// with AVX2 (chosen at run time; the build targets plain x86-64) compute the
// same integers in registers, 16 pixels at a time.
#include "imaging/fmxZkoYUV.h"

#include <algorithm>
#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KO_YUV_AVX2 1
#endif

namespace kelvora {

namespace {

// Rounds n / d to nearest, ties to even (d > 0).
constexpr int64_t RoundHalfEven(int64_t n, int64_t d) {
  int64_t q = n / d;
  int64_t r = n % d;
  if (r < 0) {
    q -= 1;
    r += d;
  }
  if (2 * r > d || (2 * r == d && (q & 1) != 0)) q += 1;
  return q;
}

// Red and blue offsets never fall on a tie for any V or U (1.4075 d and
// 1.779 d are never k + 0.5 for |d| <= 128), so Y + round(offset) is the
// rounded sum. Green can tie, so its offset is kept exact: each of its two
// terms is split into whole units and a rest in 1/10000, and the rests are
// added per pair without any division.
struct TChromaEntry {
  int16_t RB;     // round(1.4075 (V - 128)) in the V table, round(1.779 (U - 128)) in the U table
  int16_t Whole;  // floor of the green term (-0.3455 (U - 128) or -0.7169 (V - 128))
  int16_t Rest;   // the rest of that term in 1/10000, 0..9999
  int16_t Unused;
};

struct TYUVTables {
  std::array<TChromaEntry, 256> U{};
  std::array<TChromaEntry, 256> V{};
};

constexpr TChromaEntry MakeEntry(int64_t RB, int64_t Green) {
  const int64_t whole = Green >= 0 ? Green / 10000 : -((-Green + 9999) / 10000);
  return {static_cast<int16_t>(RB), static_cast<int16_t>(whole), static_cast<int16_t>(Green - whole * 10000),
          0};
}

constexpr TYUVTables MakeTables() {
  TYUVTables t;
  for (int i = 0; i < 256; ++i) {
    const int64_t d = i - 128;
    t.U[i] = MakeEntry(RoundHalfEven(1779 * d, 1000), -3455 * d);
    t.V[i] = MakeEntry(RoundHalfEven(14075 * d, 10000), -7169 * d);
  }
  return t;
}

constexpr TYUVTables kTables = MakeTables();

// The per-pair part of the formula, shared by the pixels that use one U, V.
struct TChroma {
  int32_t R;
  int32_t G;  // the green offset rounded, except on a tie (see Tie)
  int32_t B;
  int32_t Tie;  // 1 when the green offset is exactly k + 0.5 (then G = k)
};

inline TChroma MakeChroma(Byte U, Byte V) {
  const TChromaEntry& u = kTables.U[U];
  const TChromaEntry& v = kTables.V[V];
  int32_t rest = u.Rest + v.Rest;  // 0..19998
  int32_t whole = u.Whole + v.Whole;
  if (rest >= 10000) {
    rest -= 10000;
    whole += 1;
  }
  return {v.RB, whole + (rest > 5000 ? 1 : 0), u.RB, rest == 5000 ? 1 : 0};
}

inline uint32_t Clamp255(int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline Cardinal MakePixel(int32_t Y, const TChroma& c) {
  int32_t g = Y + c.G;
  g += g & c.Tie;  // a tie goes to the even neighbour
  return 0xFF000000u | Clamp255(Y + c.R) << 16 | Clamp255(g) << 8 | Clamp255(Y + c.B);
}

// Rows are converted in chunks: first the chroma of the chunk's pairs
// (table look-ups, once per pair, and for 4:2:0 once per two rows), then the
// pixels, eight at a time with SSE2 where the machine has it.
constexpr ptrdiff_t kChunkPairs = 256;

struct TChromaChunk {
  alignas(16) int16_t R[kChunkPairs];
  alignas(16) int16_t G[kChunkPairs];
  alignas(16) int16_t B[kChunkPairs];
  alignas(16) int16_t Tie[kChunkPairs];
};

// Pair j of the chunk takes U from Up[j * CStep] and V from Vp[j * CStep].
template <int CStep>
void FillChroma(const Byte* Up, const Byte* Vp, ptrdiff_t Pairs, TChromaChunk& c) {
  for (ptrdiff_t j = 0; j < Pairs; ++j) {
    const TChroma t = MakeChroma(Up[j * CStep], Vp[j * CStep]);
    c.R[j] = static_cast<int16_t>(t.R);
    c.G[j] = static_cast<int16_t>(t.G);
    c.B[j] = static_cast<int16_t>(t.B);
    c.Tie[j] = static_cast<int16_t>(t.Tie);
  }
}

// Converts Count pixels: pixel x takes Y from Yp[x * YStep] and the chroma
// of pair x / 2. For YStep 2 (packed layouts), Yp points at the first byte
// of a four-byte group and YOdd says whether Y sits in its odd bytes.
template <int YStep>
void ConvertPixels(const Byte* Yp, bool YOdd, const TChromaChunk& c, Cardinal* Out, ptrdiff_t Count) {
  const Byte* y0 = Yp + (YStep == 2 && YOdd ? 1 : 0);
  ptrdiff_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  for (; x + 8 <= Count; x += 8) {
    __m128i y;
    if constexpr (YStep == 1) {
      y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Yp + x)), zero);
    } else {
      const __m128i groups = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Yp + 2 * x));
      y = YOdd ? _mm_srli_epi16(groups, 8) : _mm_and_si128(groups, lowBytes);
    }
    const ptrdiff_t j = x / 2;
    const __m128i cr = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.R + j));
    const __m128i cg = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.G + j));
    const __m128i cb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.B + j));
    const __m128i ct = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.Tie + j));
    const __m128i r = _mm_add_epi16(y, _mm_unpacklo_epi16(cr, cr));
    __m128i g = _mm_add_epi16(y, _mm_unpacklo_epi16(cg, cg));
    g = _mm_add_epi16(g, _mm_and_si128(g, _mm_unpacklo_epi16(ct, ct)));
    const __m128i b = _mm_add_epi16(y, _mm_unpacklo_epi16(cb, cb));
    // Saturating packs clamp to 0..255; then interleave to B, G, R, A bytes.
    const __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(b, b), _mm_packus_epi16(g, g));
    const __m128i ra = _mm_unpacklo_epi8(_mm_packus_epi16(r, r), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + x), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + x + 4), _mm_unpackhi_epi16(bg, ra));
  }
#endif
  for (; x < Count; ++x) {
    const ptrdiff_t j = x / 2;
    const TChroma t{c.R[j], c.G[j], c.B[j], c.Tie[j]};
    Out[x] = MakePixel(y0[x * YStep], t);
  }
}

// Planar and semi-planar layouts: Rows rows (1 or 2) of W pixels share the
// chroma of Up / Vp; row r's Y starts at Yp + r * YStride, its pixels at
// Out + r * OutStride.
template <int CStep>
void ConvertRows(const Byte* Yp, ptrdiff_t YStride, const Byte* Up, const Byte* Vp, Cardinal* Out,
                 ptrdiff_t OutStride, ptrdiff_t W, ptrdiff_t Rows) {
  TChromaChunk chroma;
  for (ptrdiff_t x = 0; x < W; x += 2 * kChunkPairs) {
    const ptrdiff_t count = std::min(W - x, 2 * kChunkPairs);
    const ptrdiff_t j = x / 2;
    FillChroma<CStep>(Up + j * CStep, Vp + j * CStep, (count + 1) / 2, chroma);
    for (ptrdiff_t r = 0; r < Rows; ++r)
      ConvertPixels<1>(Yp + r * YStride + x, false, chroma, Out + r * OutStride + x, count);
  }
}

#if defined(KO_YUV_AVX2)
// AVX2: the chroma of eight pairs is computed in registers and serves the 16
// pixels of one row (two rows in 4:2:0), with no tables and no staging.
// Every value is an integer held exactly (floats carry integers below 2^24
// exactly), so the results are those of the exact formula:
// - red and blue never fall on a tie (1.4075 d and 1.779 d stay at least
//   1/400 from any k + 0.5), so rounding d times a float coefficient, off by
//   far less than that, rounds the exact product;
// - green's offset is n / 10000 with n = -3455 du - 7169 dv exact. Its
//   rounding (ties down, then to even through the pixel's parity) is
//   floor((n + 4999) / 10000), and a tie is where floor((n + 5000) / 10000)
//   is one more. Both floors are taken of x * c with x = the dividend made
//   positive by 2,000,000 and c the smallest float not below 1/10000: an
//   exact multiple of 10000 then never lands below its quotient, and any
//   other x stays more than the product's error below the next integer.
#define KO_AVX2 __attribute__((target("avx2")))

struct TChroma16 {
  __m256i R, G, B, Tie;  // 16 int16 lanes: pair j's value in lanes 2j and 2j + 1
};

// The values of int32 lanes (each fits int16) in both int16 halves.
KO_AVX2 inline __m256i Pairs16(__m256i v) { return _mm256_blend_epi16(v, _mm256_slli_epi32(v, 16), 0xAA); }

// U and V: eight int32 lanes of 0..255.
KO_AVX2 inline TChroma16 Chroma8(__m256i U, __m256i V) {
  const __m256 bias = _mm256_set1_ps(128.0f);
  const __m256 du = _mm256_sub_ps(_mm256_cvtepi32_ps(U), bias);
  const __m256 dv = _mm256_sub_ps(_mm256_cvtepi32_ps(V), bias);
  // Rounding mode: the default round-to-nearest of the thread's MXCSR.
  const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(dv, _mm256_set1_ps(1.4075f)));
  const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(du, _mm256_set1_ps(1.779f)));
  const __m256 x = _mm256_add_ps(
      _mm256_add_ps(_mm256_mul_ps(du, _mm256_set1_ps(-3455.0f)), _mm256_mul_ps(dv, _mm256_set1_ps(-7169.0f))),
      _mm256_set1_ps(2000000.0f + 4999.0f));
  const __m256 c = _mm256_set1_ps(0x1.a36e3p-14f);  // the smallest float >= 1/10000
  const __m256i q1 = _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_mul_ps(x, c)));
  const __m256i q2 =
      _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_mul_ps(_mm256_add_ps(x, _mm256_set1_ps(1.0f)), c)));
  const __m256i g = _mm256_sub_epi32(q1, _mm256_set1_epi32(200));
  return {Pairs16(r), Pairs16(g), Pairs16(b), Pairs16(_mm256_sub_epi32(q2, q1))};
}

// 16 pixels from 16 int16 Y lanes into Out (B, G, R, A bytes each).
KO_AVX2 inline void Pixels16(__m256i Y, const TChroma16& c, Cardinal* Out) {
  const __m256i r = _mm256_add_epi16(Y, c.R);
  __m256i g = _mm256_add_epi16(Y, c.G);
  g = _mm256_add_epi16(g, _mm256_and_si256(g, c.Tie));  // a tie goes to the even neighbour
  const __m256i b = _mm256_add_epi16(Y, c.B);
  // Saturating packs clamp to 0..255 (per 128-bit half: 8 of b then 8 of r).
  const __m256i br = _mm256_packus_epi16(b, r);
  const __m256i ga = _mm256_packus_epi16(g, _mm256_set1_epi16(255));
  const __m256i bg = _mm256_unpacklo_epi8(br, ga);
  const __m256i ra = _mm256_unpackhi_epi8(br, ga);
  const __m256i lo = _mm256_unpacklo_epi16(bg, ra);  // pixels 0-3 | 8-11
  const __m256i hi = _mm256_unpackhi_epi16(bg, ra);  // pixels 4-7 | 12-15
  // Four 16-byte stores rather than two lane shuffles: a store of the upper
  // half costs no shuffle unit, which is what this loop is short of.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm256_castsi256_si128(lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + 4), _mm256_castsi256_si128(hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + 8), _mm256_extracti128_si256(lo, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + 12), _mm256_extracti128_si256(hi, 1));
}

KO_AVX2 inline __m256i LoadY16(const Byte* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Eight pairs of chroma: planar (CStep 1: Up and Vp advance one byte a pair)
// or semi-planar (CStep 2: interleaved, Up and Vp one byte apart).
template <int CStep>
KO_AVX2 inline TChroma16 LoadChroma8(const Byte* Up, const Byte* Vp) {
  if constexpr (CStep == 1) {
    return Chroma8(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Up))),
                   _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Vp))));
  } else {
    // 16 bytes from the lower of the two pointers: lane j holds pair j.
    const bool uFirst = Up < Vp;
    const __m256i w =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uFirst ? Up : Vp)));
    const __m256i first = _mm256_and_si256(w, _mm256_set1_epi32(0xFFFF));
    const __m256i second = _mm256_srli_epi32(w, 16);
    return uFirst ? Chroma8(first, second) : Chroma8(second, first);
  }
}

// Rows (1 or 2) of W pixels sharing one line of chroma; the last W % 16
// pixels go through the portable path.
template <int CStep>
KO_AVX2 void ConvertRowsAVX2(const Byte* Yp, ptrdiff_t YStride, const Byte* Up, const Byte* Vp, Cardinal* Out,
                             ptrdiff_t OutStride, ptrdiff_t W, ptrdiff_t Rows) {
  ptrdiff_t x = 0;
  for (; x + 16 <= W; x += 16) {
    const ptrdiff_t j = (x / 2) * CStep;
    const TChroma16 c = LoadChroma8<CStep>(Up + j, Vp + j);
    Pixels16(LoadY16(Yp + x), c, Out + x);
    if (Rows == 2) Pixels16(LoadY16(Yp + YStride + x), c, Out + OutStride + x);
  }
  if (x < W) {
    const ptrdiff_t j = (x / 2) * CStep;
    ConvertRows<CStep>(Yp + x, YStride, Up + j, Vp + j, Out + x, OutStride, W - x, Rows);
  }
}

// Packed 4:2:2 rows: 16 pixels are eight four-byte groups.
KO_AVX2 void PackedRowAVX2(const Byte* Row, Cardinal* Out, ptrdiff_t Pixels, int YOff, int UOff, int VOff) {
  const __m256i lowByte = _mm256_set1_epi32(0xFF);
  const __m128i ushift = _mm_cvtsi32_si128(8 * UOff), vshift = _mm_cvtsi32_si128(8 * VOff);
  ptrdiff_t x = 0;
  for (; x + 16 <= Pixels; x += 16) {
    const __m256i groups = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Row + 2 * x));
    const __m256i u = _mm256_and_si256(_mm256_srl_epi32(groups, ushift), lowByte);
    const __m256i v = _mm256_and_si256(_mm256_srl_epi32(groups, vshift), lowByte);
    // As 16-bit words, word k of the load holds pixel k's Y in its low or high byte.
    const __m256i y =
        YOff == 1 ? _mm256_srli_epi16(groups, 8) : _mm256_and_si256(groups, _mm256_set1_epi16(0xFF));
    Pixels16(y, Chroma8(u, v), Out + x);
  }
  if (x < Pixels) {
    TChromaChunk chroma;
    for (; x < Pixels; x += 2 * kChunkPairs) {
      const ptrdiff_t count = std::min(Pixels - x, 2 * kChunkPairs);
      const Byte* groups = Row + 2 * x;
      FillChroma<4>(groups + UOff, groups + VOff, count / 2, chroma);
      ConvertPixels<2>(groups, YOff == 1, chroma, Out + x, count);
    }
  }
}

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The widest path this machine runs.
template <int CStep>
void ConvertLine(const Byte* Yp, ptrdiff_t YStride, const Byte* Up, const Byte* Vp, Cardinal* Out,
                 ptrdiff_t OutStride, ptrdiff_t W, ptrdiff_t Rows) {
#if defined(KO_YUV_AVX2)
  if (HasAVX2()) {
    ConvertRowsAVX2<CStep>(Yp, YStride, Up, Vp, Out, OutStride, W, Rows);
    return;
  }
#endif
  ConvertRows<CStep>(Yp, YStride, Up, Vp, Out, OutStride, W, Rows);
}

// 4:2:0 planes at their own strides into W x H pixels.
template <int CStep>
void Convert420(const TKoYUV420Planes& P, Cardinal* Dst, ptrdiff_t W, ptrdiff_t H) {
  for (ptrdiff_t y = 0; y < H; y += 2) {
    const ptrdiff_t c = (y / 2) * P.CStride;
    ConvertLine<CStep>(P.Y + y * P.YStride, P.YStride, P.U + c, P.V + c, Dst + y * W, W, W,
                       std::min<ptrdiff_t>(2, H - y));
  }
}

// Planar 4:2:0 without padding; UFirst: the U plane comes before the V plane
// (I420).
void Planar420(const Byte* Src, Cardinal* Dst, ptrdiff_t W, ptrdiff_t H, bool UFirst) {
  const ptrdiff_t area = W * H;
  const Byte* first = Src + area;
  const Byte* second = Src + area + area / 4;
  Convert420<1>({Src, W, UFirst ? first : second, UFirst ? second : first, W / 2, 1}, Dst, W, H);
}

void Planar422(const Byte* Src, Cardinal* Dst, ptrdiff_t W, ptrdiff_t H) {
  const ptrdiff_t area = W * H;
  for (ptrdiff_t y = 0; y < H; ++y) {
    const ptrdiff_t c = (y * W) / 2;
    ConvertLine<1>(Src + y * W, W, Src + area + c, Src + area + area / 2 + c, Dst + y * W, W, W, 1);
  }
}

// Semi-planar; RowsPerChroma 2 for 4:2:0, 1 for 4:2:2. UFirst: U V pairs.
void SemiPlanar(const Byte* Src, Cardinal* Dst, ptrdiff_t W, ptrdiff_t H, ptrdiff_t RowsPerChroma,
                bool UFirst) {
  const Byte* plane = Src + W * H;
  for (ptrdiff_t y = 0; y < H; y += RowsPerChroma) {
    const Byte* pairs = plane + (y / RowsPerChroma) * W;
    const Byte* u = UFirst ? pairs : pairs + 1;
    const Byte* v = UFirst ? pairs + 1 : pairs;
    ConvertLine<2>(Src + y * W, W, u, v, Dst + y * W, W, W, std::min(RowsPerChroma, H - y));
  }
}

// Packed 4:2:2; offsets of Y0, U and V inside each four-byte group (Y1 is
// two bytes after Y0, so YOff is 0 or 1).
void Packed(const Byte* Src, Cardinal* Dst, ptrdiff_t W, ptrdiff_t H, int YOff, int UOff, int VOff) {
  const ptrdiff_t pixels = (W / 2) * 2;
#if defined(KO_YUV_AVX2)
  if (HasAVX2()) {
    for (ptrdiff_t y = 0; y < H; ++y) PackedRowAVX2(Src + 2 * W * y, Dst + y * W, pixels, YOff, UOff, VOff);
    return;
  }
#endif
  TChromaChunk chroma;
  for (ptrdiff_t y = 0; y < H; ++y) {
    const Byte* row = Src + 2 * W * y;
    for (ptrdiff_t x = 0; x < pixels; x += 2 * kChunkPairs) {
      const ptrdiff_t count = std::min(pixels - x, 2 * kChunkPairs);
      const Byte* groups = row + 2 * x;
      FillChroma<4>(groups + UOff, groups + VOff, count / 2, chroma);
      ConvertPixels<2>(groups, YOff == 1, chroma, Dst + y * W + x, count);
    }
  }
}

}  // namespace

Cardinal KoxYUVToPixel(Byte Y, Byte U, Byte V) { return MakePixel(Y, MakeChroma(U, V)); }

int64_t KoxYUVSourceSize(TKoYUVLayout Layout, Integer Width, Integer Height) {
  if (Width <= 0 || Height <= 0) return 0;
  const int64_t w = Width, h = Height, area = w * h;
  const int64_t hx = (w - 1) / 2, hy = (h - 1) / 2;  // highest x div 2, y div 2
  switch (Layout) {
    case koyuvI420:
    case koyuvYV12:
      return area + area / 4 + hy * (w / 2) + hx + 1;
    case koyuvYV16:
      return area + area / 2 + ((h - 1) * w) / 2 + hx + 1;
    case koyuvNV12:
    case koyuvNV21:
      return area + hy * w + 2 * hx + 2;
    case koyuvNV16:
    case koyuvNV61:
      return area + (h - 1) * w + 2 * hx + 2;
    case koyuvYUY2:
    case koyuvUYVY:
    case koyuvYVYU:
    case koyuvVYUY:
      // Rows of 2 W bytes; an odd width's last two bytes form no group.
      return 2 * w * (h - 1) + 4 * (w / 2);
  }
  return 0;
}

void KoxYUVToRGB(TKoYUVLayout Layout, const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height) {
  if (Width <= 0 || Height <= 0) return;
  const ptrdiff_t w = Width, h = Height;
  switch (Layout) {
    case koyuvI420:
      Planar420(Source, Pixels, w, h, true);
      break;
    case koyuvYV12:
      Planar420(Source, Pixels, w, h, false);
      break;
    case koyuvYV16:
      Planar422(Source, Pixels, w, h);
      break;
    case koyuvNV12:
      SemiPlanar(Source, Pixels, w, h, 2, true);
      break;
    case koyuvNV21:
      SemiPlanar(Source, Pixels, w, h, 2, false);
      break;
    case koyuvNV16:
      SemiPlanar(Source, Pixels, w, h, 1, true);
      break;
    case koyuvNV61:
      SemiPlanar(Source, Pixels, w, h, 1, false);
      break;
    case koyuvYUY2:
      Packed(Source, Pixels, w, h, 0, 1, 3);
      break;
    case koyuvUYVY:
      Packed(Source, Pixels, w, h, 1, 0, 2);
      break;
    case koyuvYVYU:
      Packed(Source, Pixels, w, h, 0, 3, 1);
      break;
    case koyuvVYUY:
      Packed(Source, Pixels, w, h, 1, 2, 0);
      break;
  }
}

bool KoxYUVToRGB(TKoYUVLayout Layout, const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                 Integer Height) {
  if (Source == nullptr || Pixels == nullptr || Width <= 0 || Height <= 0) return false;
  if (SourceSize < KoxYUVSourceSize(Layout, Width, Height)) return false;
  KoxYUVToRGB(Layout, Source, Pixels, Width, Height);
  return true;
}

void KoxYUV420ToRGB(const TKoYUV420Planes& Planes, Cardinal* Pixels, Integer Width, Integer Height) {
  const TKoYUV420Planes& p = Planes;
  if (!p.Y || !p.U || !p.V || !Pixels || Width <= 0 || Height <= 0) return;
  if (p.CStep == 2)
    Convert420<2>(p, Pixels, Width, Height);
  else
    Convert420<1>(p, Pixels, Width, Height);
}

#define KO_YUV_ROUTINES(Name, Layout)                                                                  \
  void Name(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height) {                     \
    KoxYUVToRGB(Layout, Source, Pixels, Width, Height);                                                \
  }                                                                                                    \
  bool Name(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width, Integer Height) { \
    return KoxYUVToRGB(Layout, Source, SourceSize, Pixels, Width, Height);                             \
  }

KO_YUV_ROUTINES(I420ToRGB, koyuvI420)
KO_YUV_ROUTINES(YV12ToRGB, koyuvYV12)
KO_YUV_ROUTINES(YV16ToRGB, koyuvYV16)
KO_YUV_ROUTINES(NV12ToRGB, koyuvNV12)
KO_YUV_ROUTINES(NV21ToRGB, koyuvNV21)
KO_YUV_ROUTINES(NV16ToRGB, koyuvNV16)
KO_YUV_ROUTINES(NV61ToRGB, koyuvNV61)
KO_YUV_ROUTINES(YUY2ToRGB, koyuvYUY2)
KO_YUV_ROUTINES(UYVYToRGB, koyuvUYVY)
KO_YUV_ROUTINES(YVYUToRGB, koyuvYVYU)
KO_YUV_ROUTINES(VYUYToRGB, koyuvVYUY)

#undef KO_YUV_ROUTINES

}  // namespace kelvora
