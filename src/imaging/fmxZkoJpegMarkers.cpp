// The JPEG marker walker. Every byte is untrusted: each read is checked
// against the size, a length runs only forward, and the work is linear in the
// bytes walked.
#include "imaging/fmxZkoJpegMarkers.h"

#include <algorithm>
#include <cstring>

namespace kelvora {

namespace {
constexpr Byte kFF = 0xFF;
}  // namespace

// The pairs are found by their second byte: in entropy-coded data FF is
// several times more frequent than D8 and more than ten times than D9, and
// each hit costs a library call.

int64_t KoxJpegFindPair(const Byte* D, int64_t Size, int64_t From, Byte Code) {
  if (D == nullptr) return -1;
  if (From < 0) From = 0;
  for (int64_t j = From + 1; j < Size;) {
    const void* p = std::memchr(D + j, Code, static_cast<size_t>(Size - j));
    if (p == nullptr) return -1;
    j = static_cast<const Byte*>(p) - D;
    if (D[j - 1] == kFF) return j - 1;
    ++j;
  }
  return -1;
}

int64_t KoxJpegFindLastPair(const Byte* D, int64_t Size, int64_t Lo, int64_t Hi, Byte Code) {
  if (D == nullptr) return -1;
  if (Lo < 0) Lo = 0;
  if (Hi > Size - 1) Hi = Size - 1;
  // The code's offset j = i + 1 runs over [Lo + 1, Hi + 1).
  for (int64_t lo = Lo + 1, hi = Hi + 1; hi > lo;) {
    const void* p = memrchr(D + lo, Code, static_cast<size_t>(hi - lo));
    if (p == nullptr) return -1;
    const int64_t j = static_cast<const Byte*>(p) - D;
    if (D[j - 1] == kFF) return j - 1;
    hi = j;
  }
  return -1;
}

bool TKoJpegMarkerWalker::SkipScan() {
  for (;;) {
    const void* p =
        FPos < FSize ? std::memchr(FData + FPos, kFF, static_cast<size_t>(FSize - FPos)) : nullptr;
    if (p == nullptr) {
      FPos = FSize;
      return false;
    }
    const int64_t i = static_cast<const Byte*>(p) - FData;
    if (i + 1 >= FSize) {
      FPos = i;  // an FF whose code has not arrived
      return false;
    }
    const Byte n = FData[i + 1];
    if (n == 0 || KoxJpegIsRestart(n)) {
      FPos = i + 2;
    } else if (n == kFF) {
      FPos = i + 1;  // a fill byte: the next FF may start a marker
    } else {
      FPos = i;
      FInScan = false;
      return true;
    }
  }
}

TKoJpegStep TKoJpegMarkerWalker::Next(TKoJpegSegment& Seg) {
  Seg = TKoJpegSegment{};
  if (FInScan && !SkipScan()) return TKoJpegStep::NeedMore;
  int64_t pos = FPos;
  for (;;) {
    if (pos >= FSize) {
      FPos = pos;
      return TKoJpegStep::NeedMore;
    }
    if (FData[pos] != kFF) {
      FPos = pos;
      return TKoJpegStep::Malformed;
    }
    if (pos + 1 >= FSize) {
      FPos = pos;
      return TKoJpegStep::NeedMore;
    }
    if (FData[pos + 1] != kFF) break;
    ++pos;  // a fill byte
  }
  FPos = pos;
  const Byte m = FData[pos + 1];
  if (m == 0) return TKoJpegStep::Malformed;  // a stuffed byte where a marker must stand
  if (KoxJpegIsStandalone(m)) {
    Seg = {m, pos, pos + 2, pos + 2};
    FPos = pos + 2;
    return TKoJpegStep::Marker;
  }
  if (pos + 4 > FSize) return TKoJpegStep::NeedMore;
  const int64_t len = (int64_t(FData[pos + 2]) << 8) | FData[pos + 3];
  if (len < 2) {
    FPos = pos + 2;
    return TKoJpegStep::Malformed;
  }
  Seg = {m, pos, pos + 4, pos + 2 + len};
  if (Seg.End > FSize) return TKoJpegStep::NeedMore;
  FPos = Seg.End;
  FInScan = m == kKoJpegSOS;
  return TKoJpegStep::Marker;
}

TKoJpegWalk KoxWalkJpeg(const Byte* D, int64_t Size, int64_t Start, int64_t& End) {
  TKoJpegMarkerWalker walk(D, Size, Start + 2);
  for (;;) {
    TKoJpegSegment seg;
    switch (walk.Next(seg)) {
      case TKoJpegStep::NeedMore:
        End = Size;
        return TKoJpegWalk::NeedMore;
      case TKoJpegStep::Malformed:
        End = walk.Pos();
        return TKoJpegWalk::Malformed;
      case TKoJpegStep::Marker:
        break;
    }
    if (seg.Marker == kKoJpegEOI) {
      End = seg.End;
      return TKoJpegWalk::Complete;
    }
    if (seg.Marker == kKoJpegSOI) {
      End = seg.Pos;
      return TKoJpegWalk::Malformed;
    }
  }
}

namespace {
// Start-marker pairs an image's walk may pass hidden inside its segments after
// its first end-marker pair (an embedded preview may bring one or two). Each
// one passed is where a later search would start a walk over the same bytes
// again, so the count bounds how often a byte is walked, and keeps a scan of
// crafted segment chains linear.
constexpr int kMaxHiddenStarts = 16;
thread_local int64_t tFindNextJpegSteps = 0;
}  // namespace

int64_t KoxFindNextJpegSteps() { return tFindNextJpegSteps; }

TKoJpegNext KoxFindNextJpeg(const Byte* D, int64_t Size, int64_t From, TKoJpegSpan& Span) {
  if (D == nullptr || Size < 2) return TKoJpegNext::None;
  const int64_t s = KoxJpegFindPair(D, Size, From, kKoJpegSOI);
  if (s < 0) return TKoJpegNext::None;
  // Without an end-marker pair the walk cannot reach an end marker, and a
  // damaged image has no end either: both wait for more bytes.
  const int64_t e = KoxJpegFindPair(D, Size, s + 2, kKoJpegEOI);
  if (e < 0) return TKoJpegNext::NeedMore;
  TKoJpegMarkerWalker walk(D, Size, s + 2);
  int hidden = 0;
  for (int64_t h = KoxJpegFindPair(D, Size, e + 2, kKoJpegSOI);;) {
    TKoJpegSegment seg;
    ++tFindNextJpegSteps;
    const TKoJpegStep step = walk.Next(seg);
    if (step == TKoJpegStep::NeedMore) return TKoJpegNext::NeedMore;
    if (step == TKoJpegStep::Malformed || seg.Marker == kKoJpegSOI) break;
    if (seg.Marker == kKoJpegEOI) {
      Span = {s, seg.End, seg.End};
      return TKoJpegNext::Found;
    }
    for (; h >= 0 && h < walk.Pos(); h = KoxJpegFindPair(D, Size, h + 2, kKoJpegSOI))
      if (++hidden > kMaxHiddenStarts) break;
    if (hidden > kMaxHiddenStarts) break;
  }
  // A damaged image is taken as the stream marks it: to its first end marker.
  Span = {s, e + 2, e + 2};
  return TKoJpegNext::Found;
}

void TKoJpegRunWatch::Measure(int64_t Length, bool Frame) {
  if (FOver) return;
  if (Length > FLimit)
    FOver = true;
  else if (Frame)
    ++FFrames;
}

int64_t TKoJpegRunWatch::FrameEnd(int64_t End) {
  Measure(End - FStart, true);
  FStart = End;
  FEnded = true;
  FMode = TMode::Between;
  return End;
}

int64_t TKoJpegRunWatch::SeekFrame(const Byte* D, int64_t Size, int64_t At) {
  // A frame starts at the FF at S; its walk begins after the start marker.
  const auto start = [&](int64_t S) {
    Measure(S - FStart, false);
    FStart = S;
    FMode = TMode::Walk;
    FSkip = 0;
    FInScan = false;
    FHeadLen = 0;
    return S + 2;
  };
  // The pair whose second byte is at J; where the frame's walk begins when
  // it starts one, else -1.
  const auto pair = [&](int64_t J) -> int64_t {
    if (D[J] == kKoJpegSOI) {
      // Every JPEG goes on with a marker right after its start (FF D8 FF):
      // a start pair alone, as any other bytes may hold, starts nothing.
      if (J + 1 >= Size)
        FStartPending = true;
      else if (D[J + 1] == kFF)
        return start(J - 1);
    } else if (D[J] == kKoJpegEOI) {
      Measure(J + 1 - FStart, false);
      FStart = J + 1;
      FEnded = true;
    }
    return -1;
  };
  if (At == 0) {
    // A start pair at the close of the block before, or its FF.
    if (FStartPending) {
      FStartPending = false;
      if (D[0] == kFF) return start(-2);
    }
    if (FPrevFF)
      if (const int64_t walk = pair(0); walk >= 0) return walk;
  }
  for (const Byte* p = D + At; p < D + Size - 1;) {
    p = static_cast<const Byte*>(std::memchr(p, kFF, size_t(D + Size - 1 - p)));
    if (!p) break;
    if (const int64_t walk = pair(p - D + 1); walk >= 0) return walk;
    ++p;
  }
  return Size;
}

int64_t TKoJpegRunWatch::WalkFrame(const Byte* D, int64_t Size, int64_t At) {
  // The frame's markers broke off at Break (before 0: in the bytes kept from
  // the block before, which hold no end pair): the next end pair ends it.
  const auto damaged = [&](int64_t Break) {
    FMode = TMode::Pairs;
    return std::max<int64_t>(Break, 0);
  };
  if (FSkip > 0) {
    const int64_t n = std::min(FSkip, Size - At);
    FSkip -= n;
    At += n;
    if (FSkip > 0) return Size;
  }
  if (FHeadLen > 0) {
    // The marker begun in the block before, joined to this block's first
    // bytes: enough to read its code and length, whatever fill came.
    Byte joined[16];
    const int64_t h = FHeadLen;
    const int64_t take = std::min<int64_t>(Size - At, int64_t(sizeof joined) - h);
    std::memcpy(joined, FHead, size_t(h));
    std::memcpy(joined + h, D + At, size_t(take));
    FHeadLen = 0;
    TKoJpegMarkerWalker walk(joined, h + take, 0, FInScan);
    TKoJpegSegment seg;
    const TKoJpegStep step = walk.Next(seg);
    // From the joined bytes to the block's.
    const int64_t shift = At - h;
    if (step == TKoJpegStep::Marker && seg.Marker == kKoJpegEOI) return FrameEnd(seg.End + shift);
    if (step == TKoJpegStep::Marker && seg.Marker == kKoJpegSOI) return damaged(seg.Pos + shift);
    if (step == TKoJpegStep::Malformed) return damaged(walk.Pos() + shift);
    if (step == TKoJpegStep::NeedMore && seg.Marker != 0) {
      // Its length is known: its payload is passed wherever it ends.
      FInScan = seg.Marker == kKoJpegSOS;
      if (seg.End + shift > Size) {
        FSkip = seg.End + shift - Size;
        return Size;
      }
      At = seg.End + shift;
    } else if (walk.Pos() < h) {
      // The block ended first (it is all in the joined bytes).
      FInScan = walk.InScan();
      FHeadLen = std::min<int64_t>(h + take - walk.Pos(), sizeof FHead);
      std::memcpy(FHead, joined + walk.Pos(), size_t(FHeadLen));
      return Size;
    } else {
      // A marker read whole, or a walk that reached this block's bytes:
      // on in the block, where it stands.
      FInScan = walk.InScan();
      At = walk.Pos() + shift;
    }
  }
  TKoJpegMarkerWalker walk(D, Size, At, FInScan);
  for (;;) {
    TKoJpegSegment seg;
    switch (walk.Next(seg)) {
      case TKoJpegStep::Marker:
        if (seg.Marker == kKoJpegEOI) return FrameEnd(seg.End);
        if (seg.Marker == kKoJpegSOI) return damaged(seg.Pos);
        continue;
      case TKoJpegStep::Malformed:
        return damaged(walk.Pos());
      case TKoJpegStep::NeedMore:
        if (seg.Marker != 0) {
          FSkip = seg.End - Size;
          FInScan = seg.Marker == kKoJpegSOS;
        } else {
          // The entropy-coded data, or a marker's code or length, goes on
          // in the next block: at most FF and two bytes are kept.
          FInScan = walk.InScan();
          FHeadLen = std::min<int64_t>(Size - walk.Pos(), sizeof FHead);
          std::memcpy(FHead, D + walk.Pos(), size_t(FHeadLen));
        }
        return Size;
    }
  }
}

int64_t TKoJpegRunWatch::SeekEnd(const Byte* D, int64_t Size, int64_t At) {
  // The first FF D9 whose D9 is at or after At.
  if (At == 0 && FPrevFF && D[0] == kKoJpegEOI) return FrameEnd(1);
  const int64_t i = KoxJpegFindPair(D, Size, std::max<int64_t>(At - 1, 0), kKoJpegEOI);
  return i < 0 ? Size : FrameEnd(i + 2);
}

void TKoJpegRunWatch::Add(const Byte* D, int64_t Size) {
  if (D == nullptr || Size <= 0) return;
  FStart = -FRun;
  for (int64_t at = 0; at < Size;) {
    switch (FMode) {
      case TMode::Between:
        at = SeekFrame(D, Size, at);
        break;
      case TMode::Walk:
        at = WalkFrame(D, Size, at);
        break;
      case TMode::Pairs:
        at = SeekEnd(D, Size, at);
        break;
    }
  }
  FRun = Size - FStart;
  // The open run counts as far as it came; between frames, without the
  // start marker that the next block may confirm (FF D8, or its FF).
  const int64_t maybeStart = FMode != TMode::Between ? 0 : FStartPending ? 2 : D[Size - 1] == kFF ? 1 : 0;
  Measure(FRun - maybeStart, false);
  FPrevFF = D[Size - 1] == kFF;
}

}  // namespace kelvora
