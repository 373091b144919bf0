// The decoding stage's byte scanner: where the JPEG images lie in collected
// MJPEG bytes. Every byte comes from a camera or a file, so every read is
// checked against Size and every loop advances; the work is linear in Size
// (a bounded number of walks in live mode).
#include <algorithm>
#include <cstring>

#include "display/fmxZkoThreads.h"

namespace kelvora {

namespace {

constexpr Byte kFF = 0xFF;
constexpr Byte kSOI = 0xD8;
constexpr Byte kEOI = 0xD9;
constexpr Byte kSOS = 0xDA;

// Marker-level start markers searched for an enclosing image, and how far
// back: an enclosing segment is at most 65535 bytes, and EXIF data may follow
// one more segment (JFIF) after the start marker.
constexpr int kMaxEnclosingTries = 4;
constexpr int64_t kEnclosingWindow = 2 * 65540;
// Older end markers tried when the newest belongs to an image still arriving.
constexpr int kMaxNewestTries = 8;

bool IsStandalone(Byte m) { return (m >= 0xD0 && m <= 0xD7) || m == 0x01; }

// The pairs are found by their second byte: in entropy-coded data FF is
// several times more frequent than D8 and more than ten times than D9, and
// each hit costs a library call.

// Largest i in [Lo, Hi) with D[i] == FF and D[i + 1] == Second (i + 1 < Size).
int64_t LastPair(const Byte* D, int64_t Size, int64_t Lo, int64_t Hi, Byte Second) {
  if (Lo < 0) Lo = 0;
  if (Hi > Size - 1) Hi = Size - 1;
  // j = i + 1 runs over [Lo + 1, Hi + 1).
  int64_t lo = Lo + 1, hi = Hi + 1;
  while (hi > lo) {
    const void* p = memrchr(D + lo, Second, static_cast<size_t>(hi - lo));
    if (p == nullptr) return -1;
    const int64_t j = static_cast<const Byte*>(p) - D;
    if (D[j - 1] == kFF) return j - 1;
    hi = j;
  }
  return -1;
}

// Smallest i >= From with D[i] == FF and D[i + 1] == Second.
int64_t FirstPair(const Byte* D, int64_t Size, int64_t From, Byte Second) {
  if (From < 0) From = 0;
  for (int64_t j = From + 1; j < Size;) {
    const void* p = std::memchr(D + j, Second, static_cast<size_t>(Size - j));
    if (p == nullptr) return -1;
    j = static_cast<const Byte*>(p) - D;
    if (D[j - 1] == kFF) return j - 1;
    ++j;
  }
  return -1;
}

// True when the image starting at Outer holds Inner inside one of its
// segments before its first scan, and the image at Inner ends inside that
// segment too (a thumbnail in EXIF data, not a frame after a broken one).
bool Encloses(const Byte* D, int64_t Size, int64_t Outer, int64_t Inner) {
  int64_t pos = Outer + 2;
  while (pos < Inner) {
    if (pos + 4 > Size || D[pos] != kFF) return false;
    const Byte m = D[pos + 1];
    if (m == kFF) {  // fill byte before a marker
      ++pos;
      continue;
    }
    if (m == kSOS || m == kEOI || m == kSOI || m == 0 || IsStandalone(m)) return false;
    const int64_t len = (int64_t(D[pos + 2]) << 8) | D[pos + 3];
    if (len < 2) return false;
    const int64_t segEnd = pos + 2 + len;
    if (Inner < segEnd) {
      // The walk stops at the segment's end, so a candidate costs at most one
      // segment's bytes.
      int64_t end = 0;
      return KoxWalkJpeg(D, std::min(Size, segEnd), Inner, end) == TKoJpegWalk::Complete;
    }
    pos = segEnd;
  }
  return false;
}

// The start of the outermost image around the start marker at C.
int64_t Outermost(const Byte* D, int64_t Size, int64_t C) {
  for (int depth = 0; depth < kMaxEnclosingTries; ++depth) {
    bool moved = false;
    int64_t p = C;
    for (int tries = 0; tries < kMaxEnclosingTries; ++tries) {
      p = LastPair(D, Size, C - kEnclosingWindow, p, kSOI);
      if (p < 0) break;
      if (Encloses(D, Size, p, C)) {
        C = p;
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  return C;
}

// Bytes consumed through the end marker at E, and a second one right after
// it (some cameras send the end marker twice).
int64_t ConsumedThrough(const Byte* D, int64_t Size, int64_t E) {
  int64_t c = E + 2;
  if (c + 1 < Size && D[c] == kFF && D[c + 1] == kEOI) c += 2;
  return c;
}

}  // namespace

TKoJpegWalk KoxWalkJpeg(const Byte* D, int64_t Size, int64_t Start, int64_t& End) {
  int64_t pos = Start + 2;
  for (;;) {
    if (pos >= Size) {
      End = Size;
      return TKoJpegWalk::NeedMore;
    }
    if (D[pos] != kFF) {
      End = pos;
      return TKoJpegWalk::Malformed;
    }
    if (pos + 1 >= Size) {
      End = Size;
      return TKoJpegWalk::NeedMore;
    }
    const Byte m = D[pos + 1];
    if (m == kFF) {
      ++pos;
      continue;
    }
    if (m == kEOI) {
      End = pos + 2;
      return TKoJpegWalk::Complete;
    }
    if (m == kSOI || m == 0) {
      End = pos;
      return TKoJpegWalk::Malformed;
    }
    pos += 2;
    if (IsStandalone(m)) continue;
    if (pos + 2 > Size) {
      End = Size;
      return TKoJpegWalk::NeedMore;
    }
    const int64_t len = (int64_t(D[pos]) << 8) | D[pos + 1];
    if (len < 2) {
      End = pos;
      return TKoJpegWalk::Malformed;
    }
    if (pos + len > Size) {
      End = Size;
      return TKoJpegWalk::NeedMore;
    }
    pos += len;
    if (m != kSOS) continue;
    // Entropy-coded data: a marker is FF followed by anything but a stuffed
    // zero, a restart marker or another fill byte.
    for (;;) {
      const void* p = pos < Size ? std::memchr(D + pos, kFF, static_cast<size_t>(Size - pos)) : nullptr;
      if (p == nullptr) {
        End = Size;
        return TKoJpegWalk::NeedMore;
      }
      const int64_t i = static_cast<const Byte*>(p) - D;
      if (i + 1 >= Size) {
        End = Size;
        return TKoJpegWalk::NeedMore;
      }
      const Byte n = D[i + 1];
      if (n == 0 || (n >= 0xD0 && n <= 0xD7)) {
        pos = i + 2;
      } else if (n == kFF) {
        pos = i + 1;
      } else {
        pos = i;
        break;
      }
    }
  }
}

bool KoxFindNewestJpeg(const Byte* D, int64_t Size, TKoJpegSpan& Span) {
  if (D == nullptr || Size < 4) return false;
  int64_t limit = Size;
  for (int attempt = 0; attempt < kMaxNewestTries; ++attempt) {
    const int64_t e = LastPair(D, Size, 0, limit - 1, kEOI);
    if (e < 0) return false;
    int64_t c = LastPair(D, Size, 0, e - 1, kSOI);
    if (c < 0) return false;
    c = Outermost(D, Size, c);
    int64_t end = 0;
    const TKoJpegWalk walk = KoxWalkJpeg(D, Size, c, end);
    if (walk == TKoJpegWalk::Complete && end <= e + 2) {
      Span = {c, end, ConsumedThrough(D, Size, e)};
      return true;
    }
    if (walk == TKoJpegWalk::Malformed && end <= e + 2) {
      // Damaged somewhere: take it as the stream marks it; the coder copes.
      Span = {c, e + 2, ConsumedThrough(D, Size, e)};
      return true;
    }
    // The end marker lies inside an image that is still arriving (or runs
    // past it): the newest complete image, if any, is older.
    limit = c;
  }
  return false;
}

bool KoxFindNewestJpegAlone(const Byte* D, int64_t Size, TKoJpegSpan& Span) {
  // The search reads only at or after the start it returns, except for the
  // look-back for an enclosing image, which ends kEnclosingWindow bytes
  // before it; the end and start markers it finds are the ones nearest the
  // end, wherever D begins.
  TKoJpegSpan span;
  if (!KoxFindNewestJpeg(D, Size, span) || span.Start < kEnclosingWindow) return false;
  Span = span;
  return true;
}

TKoJpegNext KoxFindNextJpeg(const Byte* D, int64_t Size, int64_t From, TKoJpegSpan& Span) {
  if (D == nullptr || Size < 2) return TKoJpegNext::None;
  const int64_t s = FirstPair(D, Size, From, kSOI);
  if (s < 0) return TKoJpegNext::None;
  int64_t end = 0;
  switch (KoxWalkJpeg(D, Size, s, end)) {
    case TKoJpegWalk::Complete:
      Span = {s, end, end};
      return TKoJpegNext::Found;
    case TKoJpegWalk::NeedMore:
      return TKoJpegNext::NeedMore;
    case TKoJpegWalk::Malformed:
      break;
  }
  // Damaged: the image as the stream marks it, to its first end marker.
  const int64_t e1 = FirstPair(D, Size, s + 2, kEOI);
  if (e1 < 0) return TKoJpegNext::NeedMore;
  Span = {s, e1 + 2, e1 + 2};
  return TKoJpegNext::Found;
}

}  // namespace kelvora
