// The suite's frame buffer: sizing, fills, DIB import, rectangle copies with
// scaling and transparency, BMP files, DIB24 exchange and temporal smoothing.
// Any thread; a bitmap is used by one thread at a time under its owner's lock.
#include "foundation/fmxZkoCustomBitmap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoType.h"

namespace kelvora {

namespace {

constexpr std::align_val_t kPixelAlign{kKoxPixelAlign};
constexpr size_t kHugePage = size_t(2) << 20;

// Frame buffers span whole huge pages: a 1080p frame (7.9 MiB) rounded up
// to 8 MiB takes four, where its last 1.9 MiB would otherwise stay in small
// pages and cost a TLB miss every 4 KiB of every pass.
size_t HugeBytes(size_t Bytes) { return (Bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* KoxAllocPixels(size_t Bytes) {
  Bytes += kKoxPixelTailRoom;
  if (Bytes < kHugePage) return ::operator new(Bytes, kPixelAlign);
  const size_t whole = HugeBytes(Bytes);
  void* p = ::operator new (whole, std::align_val_t{kHugePage});
#ifdef MADV_HUGEPAGE
  // A hint: where it is refused the buffer keeps small pages.
  (void)madvise(p, whole, MADV_HUGEPAGE);
#endif
  return p;
}

void KoxFreePixels(void* P, size_t Bytes) noexcept {
  Bytes += kKoxPixelTailRoom;
  ::operator delete (P, Bytes < kHugePage ? kPixelAlign : std::align_val_t{kHugePage});
}

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;

// The run-time library's Max and Min: the second operand wins when the
// comparison fails, so a NaN never survives them.
inline double MaxF(double a, double b) { return a > b ? a : b; }
inline double MinF(double a, double b) { return a < b ? a : b; }

// Round half to even. Clamped to the Integer range first (NaN gives 0) so a
// wild coordinate can never overflow the conversion.
inline int32_t KoRound(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -2147483648.0, 2147483647.0);
  return static_cast<int32_t>(std::nearbyint(v));
}

inline bool IsNaNRect(const TRectF& r) {
  return std::isnan(r.Left) || std::isnan(r.Top) || std::isnan(r.Right) || std::isnan(r.Bottom);
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Red and blue exchanged, alpha forced opaque.
inline uint32_t SwapRB(uint32_t v) {
  return kOpaque | ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
}

// Per-channel mean of two pixels, rounded down, alpha opaque.
inline uint32_t AveragePair(uint32_t p, uint32_t q) {
  return ((p & q) + (((p ^ q) & 0xFEFEFEFEu) >> 1)) | kOpaque;
}

// Widens a 5- or 6-bit field to 8 bits so that its maximum becomes 255.
inline uint32_t Widen5(uint32_t v) { return (v << 3) | (v >> 2); }
inline uint32_t Widen6(uint32_t v) { return (v << 2) | (v >> 4); }

// ---- DIB row converters: one source row into one buffer row ----

// Frames of more pixels than this (16 MiB of output, beyond what a core's
// caches keep) are written with streaming stores where a converter has them.
constexpr size_t kStreamPixels = size_t(1) << 20;
inline bool StreamsFrame(size_t Pixels) { return Pixels >= kStreamPixels; }

#if defined(__x86_64__) || defined(__i386__)
// Streaming stores: a frame this large goes out to memory before anyone reads
// it again, so its lines are written without being read into the cache first
// (what memcpy does for copies of this size). Returns the pixels converted;
// the caller fences once the frame is done.
int32_t Dib32RowStream(uint32_t* dst, const uint8_t* src, int32_t w) {
  const __m128i opaque = _mm_set1_epi32(int32_t(kOpaque));
  int32_t i = 0;
  for (; i < w && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0; ++i)
    dst[i] = Load32(src + 4 * i) | kOpaque;
  // A whole cache line per round, so each line leaves the write-combining
  // buffer at once.
  for (; i + 16 <= w; i += 16) {
    const auto* s = reinterpret_cast<const __m128i*>(src + 4 * size_t(i));
    auto* d = reinterpret_cast<__m128i*>(dst + i);
    _mm_prefetch(reinterpret_cast<const char*>(s) + 1024, _MM_HINT_T0);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
    _mm_stream_si128(d, _mm_or_si128(a, opaque));
    _mm_stream_si128(d + 1, _mm_or_si128(b, opaque));
    _mm_stream_si128(d + 2, _mm_or_si128(c, opaque));
    _mm_stream_si128(d + 3, _mm_or_si128(e, opaque));
  }
  for (; i + 4 <= w; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * size_t(i)));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(v, opaque));
  }
  return i;
}
#endif

void Dib32Row(uint32_t* dst, const uint8_t* src, int32_t w, bool swap) {
  if (swap) {
    for (int32_t i = 0; i < w; ++i) dst[i] = SwapRB(Load32(src + 4 * i));
  } else {
    // Capture devices and GStreamer leave padding, often 0, in the fourth byte.
    for (int32_t i = 0; i < w; ++i) dst[i] = Load32(src + 4 * i) | kOpaque;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Four pixels per 16-byte load, as long as the load stays inside the row;
// returns how many pixels it converted.
// Stream: streaming stores (see Dib32RowStream), from the first pixel whose
// destination is 16-byte aligned; the pixels before it are left to the caller,
// so this converts [0, return) only when it starts there.
__attribute__((target("ssse3"))) int32_t Dib24RowSSSE3(uint32_t* dst, const uint8_t* src, int32_t w,
                                                       bool swap, bool Stream) {
  const __m128i order = swap ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                             : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(int32_t(kOpaque));
  int32_t i = 0;
  if (Stream) {
    if ((reinterpret_cast<uintptr_t>(dst) & 15) != 0) return 0;
    for (; int64_t(3) * i + 16 <= int64_t(3) * w; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * size_t(i)));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(_mm_shuffle_epi8(v, order), opaque));
    }
    return i;
  }
  for (; int64_t(3) * i + 16 <= int64_t(3) * w; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * size_t(i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(_mm_shuffle_epi8(v, order), opaque));
  }
  return i;
}

bool HasSSSE3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

void Dib24Row(uint32_t* dst, const uint8_t* src, int32_t w, bool swap, bool Stream = false) {
  int32_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (HasSSSE3()) i = Dib24RowSSSE3(dst, src, w, swap, Stream);
  if (i == 0 && Stream) i = Dib24RowSSSE3(dst, src, w, swap, false);
#else
  (void)Stream;
#endif
  // Four-byte loads; the last pixel is read byte by byte so that nothing past
  // the row's own three bytes is touched (the row may end the buffer).
  const int32_t n = w - 1;
  if (swap) {
    for (; i < n; ++i) dst[i] = SwapRB(Load32(src + 3 * i));
  } else {
    for (; i < n; ++i) dst[i] = Load32(src + 3 * i) | kOpaque;
  }
  const uint8_t* p = src + 3 * n;
  const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  dst[n] = swap ? SwapRB(v) : (v | kOpaque);
}

// 5-6-5 (16 bits) or 5-5-5 (15 bits), blue in the low bits.
void Dib16Row(uint32_t* dst, const uint8_t* src, int32_t w, bool swap, bool is555) {
  for (int32_t i = 0; i < w; ++i) {
    const uint32_t px = Load16(src + 2 * i);
    uint32_t b, g, r;
    if (is555) {
      b = Widen5(px & 0x1F);
      g = Widen5((px >> 5) & 0x1F);
      r = Widen5((px >> 10) & 0x1F);
    } else {
      b = Widen5(px & 0x1F);
      g = Widen6((px >> 5) & 0x3F);
      r = Widen5((px >> 11) & 0x1F);
    }
    if (swap) std::swap(b, r);
    dst[i] = kOpaque | r << 16 | g << 8 | b;
  }
}

// ---- scaled-copy rows: destination column c from source columns first[c]
// (and second[c] when averaging pairs) ----

void GatherRow(uint32_t* __restrict dst, const uint32_t* __restrict src, const int32_t* __restrict first,
               int32_t n) {
  for (int32_t c = 0; c < n; ++c) dst[c] = src[first[c]];
}

void GatherRowKeyed(uint32_t* dst, const uint32_t* src, const int32_t* first, int32_t n, uint32_t key) {
  for (int32_t c = 0; c < n; ++c) {
    const uint32_t v = src[first[c]];
    if (v != key) dst[c] = v;
  }
}

void PairRow(uint32_t* __restrict dst, const uint32_t* __restrict src, const int32_t* __restrict first,
             const int32_t* __restrict second, int32_t n) {
  for (int32_t c = 0; c < n; ++c) dst[c] = AveragePair(src[first[c]], src[second[c]]);
}

void PairRowKeyed(uint32_t* dst, const uint32_t* src, const int32_t* first, const int32_t* second, int32_t n,
                  uint32_t key) {
  for (int32_t c = 0; c < n; ++c) {
    const uint32_t p = src[first[c]];
    if (p != key) dst[c] = AveragePair(p, src[second[c]]);
  }
}

void HalveRow(uint32_t* __restrict dst, const uint32_t* __restrict src, int32_t n) {
  for (int32_t c = 0; c < n; ++c) dst[c] = AveragePair(src[2 * c], src[2 * c + 1]);
}

// ---- smoothing passes ----

// Pixels per block of a smoothing pass: the scene-change limit is checked
// between blocks. Where inside a block the limit was passed does not matter:
// a scene change rewrites the whole output and every sum.
constexpr size_t kSmoothBlock = 256;

// One pass over the pixels, channel by channel (the sums hold four channels a
// pixel in the pixels' byte order): adds src (and, with Sub, removes old,
// which then takes src's place), writes the means over out and returns how
// many pixels moved more than 10 levels in any channel from the previous
// output; stops after the block in which that count passes limit.
template <uint16_t Div, bool Sub>
size_t SmoothPass(uint16_t* __restrict sums, uint8_t* __restrict out, const uint8_t* __restrict src,
                  uint8_t* __restrict old, size_t pixels, size_t limit) {
  size_t changed = 0;
  uint8_t moved[kSmoothBlock * 4];
  for (size_t start = 0; start < pixels; start += kSmoothBlock) {
    const size_t count = std::min(pixels - start, kSmoothBlock);
    uint16_t* s = sums + start * 4;
    uint8_t* o = out + start * 4;
    const uint8_t* in = src + start * 4;
    for (size_t j = 0; j < count * 4; ++j) {
      uint16_t sum = uint16_t(s[j] + in[j]);
      if constexpr (Sub) {
        sum = uint16_t(sum - old[start * 4 + j]);
        old[start * 4 + j] = in[j];
      }
      s[j] = sum;
      const uint16_t mean = sum / Div;
      const uint16_t prev = o[j];
      moved[j] = (mean > prev ? mean - prev : prev - mean) > 10;
      o[j] = uint8_t(mean);
    }
    for (size_t k = 0; k < count; ++k) {
      uint32_t m;
      std::memcpy(&m, moved + 4 * k, 4);
      changed += m != 0;
    }
    if (changed > limit) break;
  }
  return changed;
}

// ---- BMP ----

constexpr uint16_t kBmpSignature = 19778;  // "BM"
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitFields = 3;
constexpr uint32_t kBmp32Offset = 14 + 124;

inline uint32_t Bmp24RowBytes(int32_t w) { return ((uint32_t(w) * 24 + 31) & ~31u) / 8; }

// Row and buffer sizes in bytes stay Integers, as callers hold them.
void CheckSize(int32_t w, int32_t h) {
  if (w < 0 || h < 0 || int64_t(w) * 4 > INT32_MAX || int64_t(w) * h * 4 > INT32_MAX)
    throw EKoMediaError("Bitmap size out of range: " + std::to_string(w) + " x " + std::to_string(h));
}

[[noreturn]] void BmpError(const std::string& what) { throw EKoMediaError("Invalid bitmap: " + what); }

}  // namespace

// ---- construction and copying ----

TKoxCustomBitmap::TKoxCustomBitmap() : LastUpdateTickCount(KoxGetTickCount()) {}

TKoxCustomBitmap::TKoxCustomBitmap(Integer AWidth, Integer AHeight) : TKoxCustomBitmap() {
  SetSize(AWidth, AHeight);
}

TKoxCustomBitmap::TKoxCustomBitmap(const TKoxCustomBitmap* ABitmap) : TKoxCustomBitmap() {
  AssignKoxBitmap(ABitmap);
  ResetModify();
}

TKoxCustomBitmap::TKoxCustomBitmap(TBitmap* /*ABitmap*/) : TKoxCustomBitmap() {}

TKoxCustomBitmap::~TKoxCustomBitmap() { SetSmoothImage(false); }

void TKoxCustomBitmap::Assign(TPersistent* Source) {
  if (auto* kox = dynamic_cast<TKoxCustomBitmap*>(Source)) {
    AssignKoxBitmap(kox);
    return;
  }
  TPersistent::Assign(Source);
}

void TKoxCustomBitmap::AssignKoxBitmap(const TKoxCustomBitmap* Source) {
  ModifiedData = true;
  SetSize(Source->FWidth, Source->FHeight);
  if (Data.empty()) return;
  if (FSmoothImage) {
    UpdateSmoothImage(Source);
  } else if (Source != this) {
    std::memcpy(Data.data(), Source->Data.data(), Data.size() * sizeof(uint32_t));
  }
}

void TKoxCustomBitmap::AssignGraphic(TPersistent* Source) {
  if (auto* bmp = dynamic_cast<TBitmap*>(Source)) {
    AssignBitmap(bmp);
    return;
  }
  TBitmap tmp;
  tmp.Assign(Source);
  AssignBitmap(&tmp);
}

void TKoxCustomBitmap::AssignBitmap(TBitmap* /*Source*/) {}

TBitmap* TKoxCustomBitmap::GetBitmap() { return FBitmap.get(); }

void TKoxCustomBitmap::UpdateData() { UpdateInfo(); }

void TKoxCustomBitmap::UpdateBitmap() { UpdateInfo(); }

// ---- size ----

void TKoxCustomBitmap::SetSize(Integer AWidth, Integer AHeight) {
  if (AWidth == FWidth && AHeight == FHeight) return;
  CheckSize(AWidth, AHeight);
  FWidth = AWidth;
  FHeight = AHeight;
  Resize();
}

void TKoxCustomBitmap::SetWidth(Integer Value) {
  CheckSize(Value, FHeight);
  FWidth = Value;
  Resize();
}

void TKoxCustomBitmap::SetHeight(Integer Value) {
  CheckSize(FWidth, Value);
  FHeight = Value;
  Resize();
}

void TKoxCustomBitmap::Resize() {
  ModifiedData = true;
  FBytesPerLine = 4 * FWidth;
  const size_t len = size_t(FWidth) * size_t(FHeight);
  if (Data.size() == len) return;
  if (len > Data.capacity() || len < Data.capacity() / 2) {
    // Exactly the pixels needed: growing by the vector's own policy would
    // reserve up to twice a frame, and a much smaller frame gives memory back.
    TKoxPixels fresh;
    fresh.reserve(len);
    fresh.assign(Data.begin(), Data.begin() + std::min(len, Data.size()));
    fresh.resize(len);
    Data.swap(fresh);
  } else {
    Data.resize(len);
  }
  if (FSmoothImage) ClearSmoothImage();
}

// ---- filling ----

void TKoxCustomBitmap::FillData(Byte Value) {
  if (Data.empty()) return;
  ModifiedData = true;
  std::memset(Data.data(), Value, Data.size() * sizeof(uint32_t));
  if (FSmoothImage) ClearSmoothImage();
}

void TKoxCustomBitmap::FillCharEx(Integer Index, Integer Count, Byte Value) {
  const int64_t total = int64_t(Data.size()) * 4;
  const int64_t from = std::clamp<int64_t>(int64_t(Index) * 4, 0, total);
  const int64_t to = std::clamp<int64_t>(int64_t(Index) * 4 + std::max<int64_t>(Count, 0), from, total);
  if (to > from) {
    ModifiedData = true;
    std::memset(reinterpret_cast<uint8_t*>(Data.data()) + from, Value, size_t(to - from));
  }
  if (FSmoothImage) ClearSmoothImage();
}

void TKoxCustomBitmap::FillRect(const TRectF& ARect, TAlphaColor AColor) {
  const int32_t left = KoRound(MaxF(ARect.Left, 0));
  const int32_t top = KoRound(MaxF(ARect.Top, 0));
  const int32_t right = KoRound(MinF(ARect.Right, FWidth));
  const int32_t bottom = KoRound(MinF(ARect.Bottom, FHeight));
  if (left >= FWidth || top >= FHeight || right <= 0 || bottom <= 0 || left >= right || bottom <= top) return;
  ModifiedData = true;
  if (left == 0 && right == FWidth) {
    std::fill_n(ScanLine(top), size_t(bottom - top) * size_t(FWidth), AColor);
    if (FSmoothImage) ClearSmoothImage();
    return;
  }
  for (int32_t y = top; y < bottom; ++y) std::fill(ScanLine(y) + left, ScanLine(y) + right, AColor);
}

void TKoxCustomBitmap::Rectangle(Single ALeft, Single ATop, Single ARight, Single ABottom,
                                 TAlphaColor AColor) {
  if (Data.empty()) return;
  const uint32_t color = AColor | kOpaque;
  const int32_t x1 = KoRound(MaxF(0, MinF(ALeft, FWidth - 1)));
  const int32_t x2 = KoRound(MaxF(0, MinF(double(ARight) - 1, FWidth - 1)));
  const int32_t y1 = KoRound(MaxF(0, MinF(ATop, FHeight - 1)));
  const int32_t y2 = KoRound(MaxF(0, MinF(double(ABottom) - 1, FHeight - 1)));
  ModifiedData = true;
  uint32_t* top = ScanLine(y1);
  uint32_t* bottom = ScanLine(y2);
  for (int32_t x = x1; x <= x2; ++x) {
    top[x] = color;
    bottom[x] = color;
  }
  for (int32_t y = y1; y <= y2; ++y) {
    uint32_t* row = ScanLine(y);
    row[x1] = color;
    row[x2] = color;
  }
}

// ---- import from DIB memory ----

void TKoxCustomBitmap::AssignFromDIB(Integer BPP, Integer AWidth, Integer AHeight, const void* DIBPtr,
                                     bool InvertHeight, bool InvertColor) {
  ModifiedData = true;
  SetSize(AWidth, AHeight);
  if (Data.empty()) return;
  size_t pixelBytes;
  switch (BPP) {
    case 32:
      pixelBytes = 4;
      break;
    case 24:
      pixelBytes = 3;
      break;
    case 16:
    case 15:
      pixelBytes = 2;
      break;
    default:
      return;
  }
  // Every depth's rows are padded to a multiple of 32 bits.
  const size_t stride = (size_t(FWidth) * pixelBytes + 3) & ~size_t(3);
  const auto* base = static_cast<const uint8_t*>(DIBPtr);
  // The frame is written front to back whatever the row order, and the
  // source rows are walked backwards instead: writing memory backwards row by
  // row defeats the prefetcher and costs twice as much.
  const bool stream = StreamsFrame(Data.size());
  for (int32_t r = 0; r < FHeight; ++r) {
    const uint8_t* src = base + stride * size_t(InvertHeight ? FHeight - 1 - r : r);
    uint32_t* dst = ScanLine(r);
#if defined(__x86_64__) || defined(__i386__)
    // Rows read backwards start where the prefetcher does not look: ask for
    // the next one's first lines while this one is converted.
    if (InvertHeight && r + 1 < FHeight)
      for (size_t at = 0; at < std::min<size_t>(stride, 512); at += 64)
        _mm_prefetch(reinterpret_cast<const char*>(src - stride + at), _MM_HINT_T0);
#endif
    int32_t done = 0;
    switch (BPP) {
      case 32:
#if defined(__x86_64__) || defined(__i386__)
        if (stream && !InvertColor) done = Dib32RowStream(dst, src, FWidth);
#endif
        Dib32Row(dst + done, src + 4 * size_t(done), FWidth - done, InvertColor);
        break;
      case 24:
        Dib24Row(dst, src, FWidth, InvertColor, stream);
        break;
      default:
        Dib16Row(dst, src, FWidth, InvertColor, BPP == 15);
        break;
    }
  }
#if defined(__x86_64__) || defined(__i386__)
  if (stream) _mm_sfence();
#endif
}

// ---- copies between bitmaps ----

void TKoxCustomBitmap::CopyRect(const TRectF& Dest, TKoxCustomBitmap* SourceBitmap, const TRectF& Source,
                                bool IsTransparentColor, TAlphaColor IgnoreColor) {
  TRectF D, S;
  if (!IntersectRectF(D, Dest, ClientRect()) || !IntersectRectF(S, Source, SourceBitmap->ClientRect()) ||
      Data.empty() || IsNaNRect(D) || IsNaNRect(S))
    return;
  SourceBitmap->Update();
  ModifiedData = true;

  const int32_t sw = SourceBitmap->FWidth, sh = SourceBitmap->FHeight;
  // Inclusive bounds.
  const double dL = D.Left, dT = D.Top, dR = double(D.Right) - 1, dB = double(D.Bottom) - 1;
  const double sL = S.Left, sT = S.Top, sR = double(S.Right) - 1, sB = double(S.Bottom) - 1;
  const bool sameSize = KoRound(dR - dL) == KoRound(sR - sL) && KoRound(dB - dT) == KoRound(sB - sT);

  if (sameSize && sw == FWidth && sh == FHeight && !IsTransparentColor) {
    AssignKoxBitmap(SourceBitmap);
    return;
  }

  if (SourceBitmap == this) {
    // Overlapping rectangles of one bitmap: read from a snapshot.
    TKoxCustomBitmap snapshot(this);
    CopyRect(Dest, &snapshot, Source, IsTransparentColor, IgnoreColor);
    return;
  }

  // Rectangles in whole pixels; every count below is cut so that reads stay in
  // the source bitmap and writes in this one.
  const int32_t dx = KoRound(dL), dy = KoRound(dT);

  if (sameSize) {
    const int32_t sx = KoRound(sL), sy = KoRound(sT);
    const int32_t rows = std::min({KoRound(dB - dT) + 1, FHeight - dy, sh - sy});
    const int32_t cols = std::min({KoRound(dR - dL) + 1, FWidth - dx, sw - sx});
    if (rows <= 0 || cols <= 0) return;
    for (int32_t r = 0; r < rows; ++r) {
      const uint32_t* src = SourceBitmap->ScanLine(sy + r) + sx;
      uint32_t* dst = ScanLine(dy + r) + dx;
      if (!IsTransparentColor) {
        std::memcpy(dst, src, size_t(cols) * sizeof(uint32_t));
      } else {
        for (int32_t c = 0; c < cols; ++c)
          if (src[c] != IgnoreColor) dst[c] = src[c];
      }
    }
    return;
  }

  const double kx = (sR - sL + 1) / (dR - dL + 1);
  const double ky = (sB - sT + 1) / (dB - dT + 1);
  const int32_t rows = std::min(KoRound(dB - dT) + 1, FHeight - dy);
  const int32_t cols = std::min(KoRound(dR - dL) + 1, FWidth - dx);
  if (rows <= 0 || cols <= 0) return;
  // Source rectangle edges; positions past them are pulled back to them.
  const int32_t sx0 = std::min(KoRound(sL), sw - 1);
  const int32_t sy0 = std::min(KoRound(sT), sh - 1);
  const int32_t spanX = std::clamp(KoRound(sR), sx0, sw - 1) - sx0;
  const int32_t spanY = std::clamp(KoRound(sB), sy0, sh - 1) - sy0;

  const bool pairs = !(kx < 1 || ky < 1) && kx >= 1.5;
  // Source column of each destination column (the first of the pair when
  // averaging), and the pair's second column.
  std::vector<int32_t> colFirst(static_cast<size_t>(cols)), colSecond;
  if (!(kx < 1 || ky < 1) && kx < 1.5) {
    double pos = 0;  // nearest-pixel reduction steps by adding kx
    for (int32_t c = 0; c < cols; ++c, pos += kx) colFirst[size_t(c)] = std::min(KoRound(pos), spanX);
  } else {
    for (int32_t c = 0; c < cols; ++c) colFirst[size_t(c)] = std::min(KoRound(c * kx), spanX);
  }
  if (pairs) {
    colSecond.resize(size_t(cols));
    for (int32_t c = 0; c < cols; ++c) colSecond[size_t(c)] = std::min(colFirst[size_t(c)] + 1, spanX);
  }
  // Common factors get straight loops: a plain row copy (only the height
  // scales) and exact halving.
  bool identity = !pairs, halving = pairs;
  for (int32_t c = 0; c < cols && (identity || halving); ++c) {
    identity = identity && colFirst[size_t(c)] == c;
    halving = halving && colFirst[size_t(c)] == 2 * c && colSecond[size_t(c)] == 2 * c + 1;
  }

  int32_t prevSrcRow = -1;
  for (int32_t a = 0; a < rows; ++a) {
    const int32_t srcRowIndex = sy0 + std::min(KoRound(a * ky), spanY);
    const uint32_t* src = SourceBitmap->ScanLine(srcRowIndex) + sx0;
    uint32_t* dst = ScanLine(dy + a) + dx;
    if (IsTransparentColor) {
      if (pairs)
        PairRowKeyed(dst, src, colFirst.data(), colSecond.data(), cols, IgnoreColor);
      else
        GatherRowKeyed(dst, src, colFirst.data(), cols, IgnoreColor);
      continue;
    }
    if (srcRowIndex == prevSrcRow) {
      // Enlarging repeats source rows: the row just written is the same.
      std::memcpy(dst, dst - FWidth, size_t(cols) * sizeof(uint32_t));
      continue;
    }
    prevSrcRow = srcRowIndex;
    if (identity)
      std::memcpy(dst, src, size_t(cols) * sizeof(uint32_t));
    else if (halving)
      HalveRow(dst, src, cols);
    else if (pairs)
      PairRow(dst, src, colFirst.data(), colSecond.data(), cols);
    else
      GatherRow(dst, src, colFirst.data(), cols);
  }
}

void TKoxCustomBitmap::Draw(Integer X, Integer Y, TKoxCustomBitmap* ABitmap, bool IsTransparentColor,
                            TAlphaColor IgnoreColor) {
  const TRectF dest(Single(X), Single(Y), Single(int64_t(X) + ABitmap->FWidth),
                    Single(int64_t(Y) + ABitmap->FHeight));
  CopyRect(dest, ABitmap, ABitmap->ClientRect(), IsTransparentColor, IgnoreColor);
}

void TKoxCustomBitmap::DrawThroughBitmap(Integer X, Integer Y, TBitmap* ABitmap, bool IsTransparentColor,
                                         TAlphaColor IgnoreColor) {
  TKoxBitmap tmp(ABitmap);
  Draw(X, Y, &tmp, IsTransparentColor, IgnoreColor);
}

void TKoxCustomBitmap::Draw(Integer X, Integer Y, TBitmap* ABitmap, bool IsTransparentColor,
                            TAlphaColor IgnoreColor) {
  DrawThroughBitmap(X, Y, ABitmap, IsTransparentColor, IgnoreColor);
}

void TKoxCustomBitmap::Draw(Integer X, Integer Y, TPersistent* ABitmap, bool IsTransparentColor,
                            TAlphaColor IgnoreColor) {
  TBitmap tmp;
  tmp.Assign(ABitmap);
  DrawThroughBitmap(X, Y, &tmp, IsTransparentColor, IgnoreColor);
}

void TKoxCustomBitmap::StretchDraw(const TRectF& Rect, TKoxCustomBitmap* ABitmap, bool IsTransparentColor,
                                   TAlphaColor IgnoreColor) {
  CopyRect(Rect, ABitmap, ABitmap->ClientRect(), IsTransparentColor, IgnoreColor);
}

void TKoxCustomBitmap::StretchDraw(const TRectF& Rect, TBitmap* ABitmap, bool IsTransparentColor,
                                   TAlphaColor IgnoreColor) {
  TKoxBitmap tmp(ABitmap);
  StretchDraw(Rect, &tmp, IsTransparentColor, IgnoreColor);
}

// ---- change tracking ----

void TKoxCustomBitmap::UpdateInfo() {
  LastUpdateTickCount = KoxGetTickCount();
  UpdateIndex = UpdateIndex == 0x7FFFFFFE ? 0 : UpdateIndex + 1;
}

void TKoxCustomBitmap::Update() {
  if (FBitmap) {
    if (Modified)
      AssignBitmap(FBitmap.get());
    else if (ModifiedData)
      AssignTo(FBitmap.get());
  }
  ResetModify();
}

// ---- 24-bit DIB exchange ----

void* TKoxCustomBitmap::GetDIB24() const {
  if (Data.empty()) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(Data.size() * 3));
  if (!out) throw std::bad_alloc();
  uint8_t* p = out;
  for (const uint32_t v : Data) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p += 3;
  }
  return out;
}

void TKoxCustomBitmap::SetDIB24(const void* DIBPtr) {
  if (Data.empty()) return;
  ModifiedData = true;
  const auto* p = static_cast<const uint8_t*>(DIBPtr);
  const size_t n = Data.size();
  uint32_t* dst = Data.data();
  for (size_t i = 0; i + 1 < n; ++i) dst[i] = Load32(p + 3 * i) | kOpaque;
  const uint8_t* last = p + 3 * (n - 1);
  dst[n - 1] = kOpaque | uint32_t(last[2]) << 16 | uint32_t(last[1]) << 8 | last[0];
}

void TKoxCustomBitmap::Grayscale() {
  if (Data.empty()) return;
  ModifiedData = true;
  for (uint32_t& v : Data) {
    const uint32_t g = ((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF)) / 3;
    v = (v & kOpaque) | g << 16 | g << 8 | g;
  }
}

// ---- files ----

void TKoxCustomBitmap::SaveToStream(TStream* Stream) const {
  const uint32_t rowBytes = Bmp24RowBytes(FWidth);
  const uint32_t imageSize = uint32_t(FHeight) * rowBytes;
  TBMPHeader h{};
  h.FileHeader.bfType = kBmpSignature;
  h.FileHeader.bfSize = sizeof(TBMPHeader) + imageSize;
  h.FileHeader.bfOffBits = sizeof(TBMPHeader);
  h.InfoHeader.biSize = sizeof(TBitmapInfoHeader);
  h.InfoHeader.biWidth = FWidth;
  h.InfoHeader.biHeight = FHeight;
  h.InfoHeader.biPlanes = 1;
  h.InfoHeader.biBitCount = 24;
  h.InfoHeader.biCompression = kBiRgb;
  h.InfoHeader.biSizeImage = imageSize;
  h.InfoHeader.biXPelsPerMeter = 3780;
  h.InfoHeader.biYPelsPerMeter = 3780;
  Stream->WriteBuffer(&h, sizeof(h));
  std::vector<uint8_t> row(rowBytes, 0);
  for (int32_t y = FHeight - 1; y >= 0; --y) {
    const uint32_t* src = ScanLine(y);
    uint8_t* p = row.data();
    for (int32_t x = 0; x < FWidth; ++x, p += 3) {
      p[0] = uint8_t(src[x]);
      p[1] = uint8_t(src[x] >> 8);
      p[2] = uint8_t(src[x] >> 16);
    }
    Stream->WriteBuffer(row.data(), rowBytes);
  }
}

void TKoxCustomBitmap::SaveToStream32bit(TStream* Stream) const {
  const uint32_t imageSize = uint32_t(GetSize());
  TBitmapFileHeader fh{};
  fh.bfType = kBmpSignature;
  fh.bfSize = kBmp32Offset + imageSize;
  fh.bfOffBits = kBmp32Offset;
  TBitmapV5Header vh{};
  vh.bV5Size = sizeof(TBitmapV5Header);
  vh.bV5Width = FWidth;
  vh.bV5Height = FHeight;
  vh.bV5Planes = 1;
  vh.bV5BitCount = 32;
  vh.bV5Compression = kBiBitFields;
  vh.bV5SizeImage = imageSize;
  vh.bV5RedMask = 0x00FF0000;
  vh.bV5GreenMask = 0x0000FF00;
  vh.bV5BlueMask = 0x000000FF;
  vh.bV5AlphaMask = 0xFF000000;
  Stream->WriteBuffer(&fh, sizeof(fh));
  Stream->WriteBuffer(&vh, sizeof(vh));
  for (int32_t y = FHeight - 1; y >= 0; --y) Stream->WriteBuffer(ScanLine(y), FBytesPerLine);
}

void TKoxCustomBitmap::LoadFromStream(TStream* Stream) {
  TBitmapFileHeader fh;
  TBitmapInfoHeader ih;
  Stream->ReadBuffer(&fh, sizeof(fh));
  Stream->ReadBuffer(&ih, sizeof(ih));

  bool is32;
  if (ih.biSize == sizeof(TBitmapInfoHeader)) {
    if (ih.biBitCount != 24 || ih.biCompression != kBiRgb)
      BmpError("only uncompressed 24-bit pixels are read with a 40-byte header");
    is32 = false;
  } else if (ih.biSize == sizeof(TBitmapV5Header)) {
    if (ih.biBitCount != 32) BmpError("only 32-bit pixels are read with a version-5 header");
    if (ih.biCompression == kBiBitFields) {
      uint32_t masks[3];  // red, green, blue: right after the first 40 bytes
      Stream->ReadBuffer(masks, sizeof(masks));
      if (masks[0] != 0x00FF0000 || masks[1] != 0x0000FF00 || masks[2] != 0x000000FF)
        BmpError("unsupported colour masks");
    } else if (ih.biCompression != kBiRgb) {
      BmpError("compressed pixels are not supported");
    }
    is32 = true;
  } else {
    BmpError("unsupported header size " + std::to_string(ih.biSize));
  }
  // The framework's limits: larger images are refused rather than allocated.
  if (ih.biWidth <= 0 || ih.biWidth > KoxMaxBitmapSide || ih.biHeight <= 0 ||
      ih.biHeight > KoxMaxBitmapSide || int64_t(ih.biWidth) * ih.biHeight > KoxMaxBitmapPixels)
    BmpError("unsupported dimensions " + std::to_string(ih.biWidth) + " x " + std::to_string(ih.biHeight));

  const int32_t w = ih.biWidth, h = ih.biHeight;
  const int64_t rowBytes = is32 ? int64_t(w) * 4 : Bmp24RowBytes(w);
  // bfOffBits counts from the stream's start.
  const int64_t pixelsAt = fh.bfOffBits;
  if (pixelsAt + rowBytes * h > Stream->Size())
    throw EReadError("Invalid bitmap: the stream does not hold the " + std::to_string(w) + " x " +
                     std::to_string(h) + " pixels its header announces");

  SetSize(w, h);
  ModifiedData = true;
  Stream->SetPosition(pixelsAt);
  if (is32) {
    for (int32_t y = h - 1; y >= 0; --y) {
      uint32_t* dst = ScanLine(y);
      Stream->ReadBuffer(dst, rowBytes);
      for (int32_t x = 0; x < w; ++x) dst[x] |= kOpaque;
    }
  } else {
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    for (int32_t y = h - 1; y >= 0; --y) {
      Stream->ReadBuffer(row.data(), rowBytes);
      Dib24Row(ScanLine(y), row.data(), w, false);
    }
  }
}

void TKoxCustomBitmap::LoadFromFile(const std::string& AFileName) {
  TFileStream stream(AFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&stream);
}

void TKoxCustomBitmap::SaveToFile(const std::string& AFileName, TKoxTypeBitmap ATypeBitmap) const {
  // fmCreate truncates: a shorter image must not keep the old file's tail.
  TFileStream stream(AFileName, fmCreate | fmShareDenyWrite);
  if (ATypeBitmap == komtb32)
    SaveToStream32bit(&stream);
  else
    SaveToStream(&stream);
}

// ---- temporal smoothing ----

void TKoxCustomBitmap::SetSmoothImage(bool Value) {
  if (Value == FSmoothImage) return;
  FSmoothImage = Value;
  if (Value) {
    FSmoothCount = 0;
    ListImg.clear();
    SumData.assign(Data.size() * 4, 0);
  } else {
    ListImg.clear();
    ListImg.shrink_to_fit();
    SumData.clear();
    SumData.shrink_to_fit();
  }
}

void TKoxCustomBitmap::ClearSmoothImage() {
  SumData.assign(Data.size() * 4, 0);
  FSmoothCount = 0;
}

void TKoxCustomBitmap::UpdateSmoothImage(const TKoxCustomBitmap* Source) {
  UpdateSmoothImage(Source, KoxGetTickCount());
}

void TKoxCustomBitmap::SmoothRestart(const TKoxCustomBitmap* Source) {
  std::memcpy(Data.data(), Source->Data.data(), Data.size() * sizeof(uint32_t));
  const auto* src = reinterpret_cast<const uint8_t*>(Source->Data.data());
  for (size_t j = 0; j < SumData.size(); ++j) SumData[j] = src[j];
}

void TKoxCustomBitmap::UpdateSmoothImage(const TKoxCustomBitmap* Source, Int64 Now) {
  const size_t n = Data.size();
  // A frame averaged with itself stays as it is.
  if (n == 0 || Source->Data.size() != n || Source == this) return;
  if (Now - UpdateTime > 100 || SumData.size() != n * 4) ClearSmoothImage();
  UpdateTime = Now;

  const bool wasFull = FSmoothCount >= 3;
  if (!wasFull) {
    const size_t slot = size_t(FSmoothCount);
    if (slot < ListImg.size())
      ListImg[slot]->AssignKoxBitmap(Source);
    else
      ListImg.push_back(std::make_unique<TKoxCustomBitmap>(Source));
    ++FSmoothCount;
  }
  const size_t limit = size_t(KoRound(double(n) * 0.1));

  uint8_t* out = reinterpret_cast<uint8_t*>(Data.data());
  const auto* src = reinterpret_cast<const uint8_t*>(Source->Data.data());
  size_t changed = 0;
  if (!wasFull) {
    if (FSmoothCount == 1) {
      SmoothRestart(Source);
      return;
    }
    if (FSmoothCount == 2)
      changed = SmoothPass<2, false>(SumData.data(), out, src, nullptr, n, limit);
    else
      changed = SmoothPass<3, false>(SumData.data(), out, src, nullptr, n, limit);
  } else {
    // The oldest frame leaves the window; its slot takes the newest.
    std::rotate(ListImg.begin(), ListImg.begin() + 1, ListImg.end());
    // Every frame in the window has this bitmap's pixel count: a change of
    // count resizes this bitmap, which empties the window.
    auto* old = reinterpret_cast<uint8_t*>(ListImg.back()->Data.data());
    changed = SmoothPass<3, true>(SumData.data(), out, src, old, n, limit);
  }

  if (changed > limit) {
    // A scene change: show the new frame at once and restart the window.
    SmoothRestart(Source);
    if (wasFull)
      ListImg.front()->AssignKoxBitmap(Source);
    else
      std::rotate(ListImg.begin(), ListImg.begin() + (FSmoothCount - 1), ListImg.begin() + FSmoothCount);
    FSmoothCount = 1;
  }
}

}  // namespace kelvora
