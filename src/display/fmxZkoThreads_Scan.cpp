// The decoding stage's byte scanner: where the JPEG images lie in collected
// MJPEG bytes. Every byte comes from a camera or a file, so every read is
// checked against Size and every loop advances; the work is linear in Size
// (a bounded number of walks in live mode).
#include <algorithm>

#include "display/fmxZkoThreads.h"

namespace kelvora {

namespace {

// Marker-level start markers searched for an enclosing image, and how far
// back: an enclosing segment is at most 65535 bytes, and EXIF data may follow
// one more segment (JFIF) after the start marker.
constexpr int kMaxEnclosingTries = 4;
constexpr int64_t kEnclosingWindow = 2 * 65540;
// Older end markers tried when the newest belongs to an image still arriving.
constexpr int kMaxNewestTries = 8;

// True when the image starting at Outer holds Inner inside one of its
// segments before its first scan, and the image at Inner ends inside that
// segment too (a thumbnail in EXIF data, not a frame after a broken one).
bool Encloses(const Byte* D, int64_t Size, int64_t Outer, int64_t Inner) {
  TKoJpegMarkerWalker walk(D, Size, Outer + 2);
  while (walk.Pos() < Inner) {
    TKoJpegSegment seg;
    const TKoJpegStep step = walk.Next(seg);
    // A segment still arriving may hold the inner image: its length is known.
    if (step == TKoJpegStep::Malformed || seg.Marker == 0) return false;
    if (seg.Marker == kKoJpegSOS || KoxJpegIsStandalone(seg.Marker)) return false;
    if (Inner < seg.End) {
      // The walk stops at the segment's end, so a candidate costs at most one
      // segment's bytes.
      int64_t end = 0;
      return KoxWalkJpeg(D, std::min(Size, seg.End), Inner, end) == TKoJpegWalk::Complete;
    }
    if (step == TKoJpegStep::NeedMore) return false;
  }
  return false;
}

// The start of the outermost image around the start marker at C.
int64_t Outermost(const Byte* D, int64_t Size, int64_t C) {
  for (int depth = 0; depth < kMaxEnclosingTries; ++depth) {
    bool moved = false;
    int64_t p = C;
    for (int tries = 0; tries < kMaxEnclosingTries; ++tries) {
      p = KoxJpegFindLastPair(D, Size, C - kEnclosingWindow, p, kKoJpegSOI);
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
  const int64_t c = E + 2;
  return KoxJpegPairAt(D, Size, c, kKoJpegEOI) ? c + 2 : c;
}

}  // namespace

bool KoxFindNewestJpeg(const Byte* D, int64_t Size, TKoJpegSpan& Span) {
  if (D == nullptr || Size < 4) return false;
  int64_t limit = Size;
  for (int attempt = 0; attempt < kMaxNewestTries; ++attempt) {
    const int64_t e = KoxJpegFindLastPair(D, Size, 0, limit - 1, kKoJpegEOI);
    if (e < 0) return false;
    int64_t c = KoxJpegFindLastPair(D, Size, 0, e - 1, kKoJpegSOI);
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

}  // namespace kelvora
