// Readers of the frame and audio blocks a sender writes, and the residual
// merge of difference frames. No shared state: any thread; a scanner is used
// by one thread at a time.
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

namespace {

enum class TAudioAt { None, Wait, Block };

// What starts at Data[i], which holds "AUB": a complete block (B), no block
// whatever follows (None), or a block that can be decided once the buffer
// reaches Ready bytes (Wait).
TAudioAt AudioBlockAt(const uint8_t* Data, int64_t Size, int64_t i, int64_t& Ready, TKoAudioBlock& B) {
  if (i + 7 > Size) {
    Ready = i + 7;
    return TAudioAt::Wait;
  }
  const uint32_t l = U32At(Data + i + 3);
  if (l == 0) return TAudioAt::None;
  const int64_t e = i + 23 + int64_t(l);
  if (e + 3 > Size) {
    if (26 + int64_t(l) > kKoMaxPendingAudioBlock) return TAudioAt::None;
    Ready = e + 3;
    return TAudioAt::Wait;
  }
  if (!TagAt(Data, Size, e, "AUE", 3) || U32At(Data + e - 4) != l) return TAudioAt::None;
  B.Offset = i;
  B.SamplesOffset = i + 19;
  B.Size = l;
  B.StartTime = I64At(Data + i + 7);
  B.Duration = U32At(Data + i + 15);
  return TAudioAt::Block;
}

}  // namespace

int64_t KoxScanAudioBlocks(const uint8_t* Data, int64_t Size,
                           const std::function<bool(const TKoAudioBlock&)>& OnBlock) {
  TKoAudioBlockScanner scanner;
  (void)scanner.Scan(Data, Size, OnBlock);
  return scanner.Consumed();
}

bool TKoAudioBlockScanner::Alive(uint64_t Seq) const {
  if (Seq < FFirstSeq || Seq - FFirstSeq >= FStarts.size()) return false;
  const TStart& s = FStarts[static_cast<size_t>(Seq - FFirstSeq)];
  return !s.Decided && s.Pos >= FFloor;
}

void TKoAudioBlockScanner::Wait(uint64_t Seq) {
  FWaits.push_back({StartOf(Seq).Ready, Seq});
  std::push_heap(FWaits.begin(), FWaits.end(), std::greater<>());
}

void TKoAudioBlockScanner::AddStart(int64_t Pos, int64_t Ready) {
  FStarts.push_back({Pos, Ready, false});
  Wait(FFirstSeq + FStarts.size() - 1);
}

void TKoAudioBlockScanner::Tidy() {
  while (!FStarts.empty() && (FStarts.front().Decided || FStarts.front().Pos < FFloor ||
                              FStarts.size() > kKoMaxPendingAudioStarts)) {
    FStarts.pop_front();
    ++FFirstSeq;
  }
  if (FStarts.empty()) {
    FWaits.clear();
  } else if (FWaits.size() > 2 * FStarts.size() + 64) {
    // Waits of starts gone since: rebuilt from the live ones, at a cost no
    // larger than the stale entries it removes.
    FWaits.clear();
    for (size_t k = 0; k < FStarts.size(); ++k)
      if (!FStarts[k].Decided) FWaits.push_back({FStarts[k].Ready, FFirstSeq + k});
    std::make_heap(FWaits.begin(), FWaits.end(), std::greater<>());
  }
}

void TKoAudioBlockScanner::Reset() {
  FBase = FEnd = FScan = FFloor = FLastEnd = 0;
  FStarts.clear();
  FFirstSeq = 0;
  FWaits.clear();
  FReady.clear();
}

void TKoAudioBlockScanner::Drop(int64_t Count) {
  if (Count > 0) FBase += std::min(Count, FEnd - FBase);
}

int64_t TKoAudioBlockScanner::Scan(const uint8_t* Data, int64_t Size,
                                   const std::function<bool(const TKoAudioBlock&)>& OnBlock) {
  if (!Data || Size < 0) Size = 0;
  if (FBase + Size < FEnd) Reset();
  FEnd = FBase + Size;
  bool go = true;
  TKoAudioBlock b;
  auto pass = [&] {
    FLastEnd = FFloor = FBase + b.SamplesOffset + b.Size + 7;
    FScan = std::max(FScan, FLastEnd);
    go = OnBlock(b);
  };

  // Starts whose missing bytes have arrived, in stream order: they come
  // before every byte not yet examined.
  FReady.clear();
  while (!FWaits.empty() && FWaits.front().Ready <= FEnd) {
    const uint64_t seq = FWaits.front().Seq;
    std::pop_heap(FWaits.begin(), FWaits.end(), std::greater<>());
    FWaits.pop_back();
    if (Alive(seq) && StartOf(seq).Ready <= FEnd) FReady.push_back(seq);
  }
  std::sort(FReady.begin(), FReady.end());
  FReady.erase(std::unique(FReady.begin(), FReady.end()), FReady.end());
  for (const uint64_t seq : FReady) {
    if (!Alive(seq)) continue;  // inside or before a block just passed
    if (!go) {
      Wait(seq);
      continue;
    }
    TStart& s = StartOf(seq);
    ++FExamined;
    int64_t ready = 0;
    switch (AudioBlockAt(Data, Size, s.Pos - FBase, ready, b)) {
      case TAudioAt::None:
        s.Decided = true;
        break;
      case TAudioAt::Wait:  // its size has come, not yet its end
        s.Ready = FBase + ready;
        Wait(seq);
        break;
      case TAudioAt::Block:
        s.Decided = true;
        pass();
        break;
    }
  }

  // Then the bytes not yet examined; a tag's three bytes must be in.
  int64_t i = std::max<int64_t>(FScan - FBase, 0);
  while (go && i < Size - 2) {
    const auto* a =
        static_cast<const uint8_t*>(std::memchr(Data + i, 'A', static_cast<size_t>(Size - 2 - i)));
    if (!a) {
      FExamined += uint64_t(Size - 2 - i);
      i = Size - 2;
      break;
    }
    FExamined += uint64_t(a - (Data + i)) + 1;
    i = a - Data;
    if (a[1] != 'U' || a[2] != 'B') {
      ++i;
      continue;
    }
    int64_t ready = 0;
    switch (AudioBlockAt(Data, Size, i, ready, b)) {
      case TAudioAt::None:
        ++i;
        break;
      case TAudioAt::Wait:
        AddStart(FBase + i, FBase + ready);
        ++i;
        break;
      case TAudioAt::Block:
        // Every waiting start lies before it: none can be a block any more.
        pass();
        i = FScan - FBase;
        break;
    }
    FScan = std::max(FScan, FBase + i);
  }
  FScan = std::max(FScan, FBase + i);
  Tidy();
  const int64_t keep = FStarts.empty() ? FScan : std::min(FStarts.front().Pos, FScan);
  return std::clamp<int64_t>(keep - FBase, 0, Size);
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
