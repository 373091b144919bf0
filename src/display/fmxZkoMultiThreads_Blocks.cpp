// Readers of the frame and audio blocks a sender writes, and the residual
// merge of difference frames. No state: any thread.
#include <algorithm>
#include <cstring>

#include "display/fmxZkoMultiThreads.h"

namespace kelvora {

namespace {

uint32_t U32At(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Int64 I64At(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return static_cast<Int64>(v);
}

bool TagAt(const uint8_t* Data, int64_t Size, int64_t Pos, const char* Tag, int64_t Len) {
  return Pos >= 0 && Pos <= Size - Len && std::memcmp(Data + Pos, Tag, static_cast<size_t>(Len)) == 0;
}

}  // namespace

int64_t KoxScanFrameBlocks(const uint8_t* Data, int64_t Size, const char* StartTag, const char* EndTag,
                           const std::function<bool(const TKoFrameBlock&)>& OnBlock) {
  int64_t consumed = 0;
  if (!Data || Size < 30) return 0;
  // The end tag's three bytes and the size before it must lie in the buffer.
  for (int64_t i = Size - 3; i >= 27; --i) {
    if (!TagAt(Data, Size, i, EndTag, 3)) continue;
    const uint32_t n = U32At(Data + i - 4);
    const int64_t st = i - int64_t(n) - 27;
    if (st < 0 || n == 0 || !TagAt(Data, Size, st, StartTag, 3) || U32At(Data + st + 3) != n) continue;
    TKoFrameBlock b;
    b.Offset = st;
    b.PayloadOffset = st + 23;
    b.PayloadSize = n;
    b.StartTime = I64At(Data + st + 7);
    b.DiffTime = I64At(Data + st + 15);
    // Only a complete block is consumed: an end tag inside a block still
    // arriving must not drop its head.
    consumed = std::max(consumed, i + 3);
    if (!OnBlock(b)) break;
    i = st;  // the loop steps below the block
  }
  return consumed;
}

int64_t KoxScanAudioBlocks(const uint8_t* Data, int64_t Size,
                           const std::function<bool(const TKoAudioBlock&)>& OnBlock) {
  if (!Data) return 0;
  int64_t i = 0;
  int64_t consumed = 0;
  while (i < Size - 2) {
    if (!TagAt(Data, Size, i, "AUB", 3) || i + 7 > Size) {
      ++i;
      continue;
    }
    const uint32_t l = U32At(Data + i + 3);
    const int64_t e = i + 23 + int64_t(l);
    if (l == 0 || e >= Size - 2 || !TagAt(Data, Size, e, "AUE", 3) || U32At(Data + e - 4) != l) {
      ++i;
      continue;
    }
    TKoAudioBlock b;
    b.Offset = i;
    b.SamplesOffset = i + 19;
    b.Size = l;
    b.StartTime = I64At(Data + i + 7);
    b.Duration = U32At(Data + i + 15);
    consumed = e + 3;
    if (!OnBlock(b)) return consumed;
    i = e + 3;
  }
  return consumed;
}

Integer KoxAudioLevel(const uint8_t* Data, int64_t Size, TKoBitsPerSample ABitsPerSample) {
  Integer level = 0;
  if (!Data || Size <= 0) return 0;
  if (ABitsPerSample == kobps8) {
    for (int64_t k = 0; k < Size; ++k) level = std::max(level, std::abs(Integer(Data[k]) - 128));
  } else {
    for (int64_t k = 0; k + 1 < Size; k += 2) {
      const int16_t s = static_cast<int16_t>(uint16_t(Data[k]) | uint16_t(Data[k + 1]) << 8);
      level = std::max(level, std::abs(Integer(s)) >> 8);
    }
  }
  return level;
}

void MergeDiffArea(Word x, Word y, Word w, Word h, TKoxBitmap* Dst, TKoxBitmap* Src, TKoxBitmap* Ref) {
  if (!Dst || !Src || !Ref) return;
  const Integer right = Integer(x) + w, bottom = Integer(y) + h;
  if (right > Dst->Width() || bottom > Dst->Height() || Src->Width() < w || Src->Height() < h ||
      right > Ref->Width() || bottom > Ref->Height())
    return;
  for (Integer r = 0; r < h; ++r) {
    const uint32_t* s = Src->ScanLine(r);
    const uint32_t* f = Ref->ScanLine(y + r) + x;
    uint32_t* d = Dst->ScanLine(y + r) + x;
    for (Integer c = 0; c < w; ++c) {
      uint32_t out = 0xFF000000u;
      for (int k = 0; k < 3; ++k) {
        const Integer shift = 8 * k;
        const Integer v = Integer((f[c] >> shift) & 0xFF) + 2 * Integer((s[c] >> shift) & 0xFF) - 255;
        out |= uint32_t(std::clamp(v, 0, 255)) << shift;
      }
      d[c] = out;
    }
  }
  Dst->ModifiedData = true;
}

}  // namespace kelvora
