// The JPEG marker walker. Every byte is untrusted: each read is checked
// against the size, a length runs only forward, and the work is linear in the
// bytes walked.
#include "imaging/fmxZkoJpegMarkers.h"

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

void TKoJpegRunWatch::Add(const Byte* D, int64_t Size) {
  if (D == nullptr || Size <= 0) return;
  // Where the open run began, counted from this block's first byte (below 0:
  // in an earlier block).
  int64_t start = -FRun;
  // The bytes between frames end where a frame starts, at the FF at At.
  const auto frameStart = [&](int64_t At) {
    Measure(At - start, false);
    start = At;
    FInFrame = true;
  };
  // A start marker in the last two bytes of the block before: its frame's
  // if this block goes on with a marker.
  if (FStartPending) {
    FStartPending = false;
    if (D[0] == kFF) frameStart(-2);
  }
  // The marker pair whose second byte is at At.
  const auto marker = [&](int64_t At, Byte Code) {
    if (Code == kKoJpegSOI && !FInFrame) {
      // Every JPEG goes on with a marker right after its start (FF D8 FF):
      // a start pair alone, as any other bytes may hold, starts nothing.
      if (At + 1 >= Size)
        FStartPending = true;
      else if (D[At + 1] == kFF)
        frameStart(At - 1);
    } else if (Code == kKoJpegEOI) {
      Measure(At + 1 - start, FInFrame);
      start = At + 1;
      FInFrame = false;
      FEnded = true;
    }
  };
  if (FPrevFF) marker(0, D[0]);
  for (const Byte* p = D; p < D + Size - 1;) {
    p = static_cast<const Byte*>(std::memchr(p, kFF, size_t(D + Size - 1 - p)));
    if (!p) break;
    marker(p - D + 1, p[1]);
    ++p;
  }
  FRun = Size - start;
  // The open run counts as far as it came; between frames, without the
  // start marker that the next block may confirm (FF D8, or its FF).
  const int64_t maybeStart = FInFrame ? 0 : FStartPending ? 2 : D[Size - 1] == kFF ? 1 : 0;
  Measure(FRun - maybeStart, false);
  FPrevFF = D[Size - 1] == kFF;
}

}  // namespace kelvora
