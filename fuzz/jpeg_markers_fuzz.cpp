// The JPEG marker walker over any bytes (camera frames, file contents, peer
// blocks): every segment it reports lies inside the bytes and starts with its
// marker, every walk moves forward and stays where it ended, the walk to an
// image's end agrees with the step walk, the pair searches agree with a plain
// scan, and the frame watch, however the bytes are cut, with a walk of the
// whole stream.
#include <cstdint>
#include <cstdlib>

#include "imaging/fmxZkoJpegMarkers.h"

using namespace kelvora;

namespace {

void Check(bool Ok) {
  if (!Ok) std::abort();
}

// Walks from From until the walk ends or an end marker; returns the step
// that ended it and where.
TKoJpegStep WalkSteps(const uint8_t* D, int64_t Size, int64_t From, int64_t& Where) {
  TKoJpegMarkerWalker walk(D, Size, From);
  int64_t before = From;
  for (;;) {
    TKoJpegSegment seg;
    const TKoJpegStep step = walk.Next(seg);
    Check(walk.Pos() >= before && walk.Pos() <= Size);
    if (step != TKoJpegStep::Marker) {
      Where = walk.Pos();
      TKoJpegSegment again;
      Check(walk.Next(again) == step && walk.Pos() == Where);
      if (seg.Marker != 0) Check(seg.Pos >= before && seg.Pos + 4 <= Size && seg.End > Size);
      return step;
    }
    Check(seg.Pos >= before && seg.Pos + 2 <= seg.Payload && seg.Payload <= seg.End && seg.End <= Size);
    Check(D[seg.Pos] == 0xFF && D[seg.Pos + 1] == seg.Marker && walk.Pos() == seg.End);
    Check(seg.End > before);
    before = seg.End;
    if (seg.Marker == kKoJpegEOI || seg.Marker == kKoJpegSOI) {
      Where = seg.End;
      return step;
    }
  }
}

int64_t PlainFirst(const uint8_t* D, int64_t Size, int64_t From, Byte Code) {
  for (int64_t i = From < 0 ? 0 : From; i + 1 < Size; ++i)
    if (D[i] == 0xFF && D[i + 1] == Code) return i;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const int64_t n = int64_t(Size);
  // From the first bytes, and from each start marker (the first few).
  int64_t where = 0;
  (void)WalkSteps(Data, n, 0, where);
  int64_t next = 0;
  for (int walks = 0; walks < 32; ++walks) {
    const int64_t s = KoxJpegFindPair(Data, n, next, kKoJpegSOI);
    Check(s == PlainFirst(Data, n, next, kKoJpegSOI));
    if (s < 0) break;
    next = s + 1;
    int64_t end = -1;
    const TKoJpegWalk walk = KoxWalkJpeg(Data, n, s, end);
    Check(end >= s && end <= n);
    // The image walk is the step walk from after the start marker.
    const TKoJpegStep step = WalkSteps(Data, n, s + 2, where);
    switch (walk) {
      case TKoJpegWalk::Complete:
        Check(step == TKoJpegStep::Marker && where == end);
        Check(Data[end - 2] == 0xFF && Data[end - 1] == kKoJpegEOI);
        break;
      case TKoJpegWalk::NeedMore:
        Check(step == TKoJpegStep::NeedMore && end == n);
        break;
      case TKoJpegWalk::Malformed:
        Check((step == TKoJpegStep::Malformed && where == end) ||
              (step == TKoJpegStep::Marker && Data[where - 1] == kKoJpegSOI && end == where - 2));
        break;
    }
  }
  // The images of a stream, in order.
  int64_t from = 0;
  TKoJpegSpan span;
  while (KoxFindNextJpeg(Data, n, from, span) == TKoJpegNext::Found) {
    Check(span.Start >= from && span.Start + 4 <= span.End && span.End == span.Consumed && span.End <= n);
    Check(Data[span.Start] == 0xFF && Data[span.Start + 1] == kKoJpegSOI);
    Check(Data[span.End - 2] == 0xFF && Data[span.End - 1] == kKoJpegEOI);
    from = span.Consumed;
  }
  // The pair searches, from a few places.
  for (int64_t at : {int64_t(0), n / 3, n / 2, n - 2}) {
    for (Byte code : {kKoJpegSOI, kKoJpegEOI}) {
      const int64_t first = KoxJpegFindPair(Data, n, at, code);
      Check(first == PlainFirst(Data, n, at, code));
      const int64_t last = KoxJpegFindLastPair(Data, n, 0, at, code);
      Check(last < 0 || (last < at && KoxJpegPairAt(Data, n, last, code)));
      if (last >= 0)
        Check(PlainFirst(Data, n, last + 1, code) < 0 || PlainFirst(Data, n, last + 1, code) >= at);
      else
        Check(PlainFirst(Data, n, 0, code) < 0 || PlainFirst(Data, n, 0, code) >= at);
    }
  }
  // The frame watch, fed in blocks of a few sizes, agrees with a walk over
  // the whole stream at once: frames run from the first start (with a marker
  // right after it) after an end through the end marker their walk reaches,
  // end pairs inside segments passed; one whose structure breaks, through
  // the first end pair from the break.
  const int64_t limit = n / 4 + 2;
  int64_t runStart = 0, frames = 0;
  bool inFrame = false, ended = false, over = false;
  const auto measure = [&](int64_t Length, bool Frame) {
    if (over) return;
    if (Length > limit)
      over = true;
    else if (Frame)
      ++frames;
  };
  for (int64_t i = 0; i + 1 < n;) {
    if (Data[i] != 0xFF || (Data[i + 1] != kKoJpegSOI && Data[i + 1] != kKoJpegEOI)) {
      ++i;
      continue;
    }
    if (Data[i + 1] == kKoJpegEOI) {
      measure(i + 2 - runStart, false);
      runStart = i = i + 2;
      ended = true;
      continue;
    }
    if (i + 2 >= n || Data[i + 2] != 0xFF) {
      ++i;
      continue;
    }
    measure(i - runStart, false);
    runStart = i;
    TKoJpegMarkerWalker walk(Data, n, i + 2);
    int64_t end = -1, broke = -1;
    for (;;) {
      TKoJpegSegment seg;
      const TKoJpegStep step = walk.Next(seg);
      if (step == TKoJpegStep::NeedMore) break;
      if (step == TKoJpegStep::Malformed) {
        broke = walk.Pos();
        break;
      }
      if (seg.Marker == kKoJpegSOI) {
        broke = seg.Pos;
        break;
      }
      if (seg.Marker == kKoJpegEOI) {
        end = seg.End;
        break;
      }
    }
    if (broke >= 0) {
      const int64_t e = PlainFirst(Data, n, broke - 1, kKoJpegEOI);
      end = e < 0 ? -1 : e + 2;
    }
    if (end < 0) {
      inFrame = true;
      break;
    }
    measure(end - runStart, true);
    runStart = i = end;
    ended = true;
  }
  const int64_t run = n - runStart;
  // Between frames, a start marker the stream may yet confirm is not the
  // gap's.
  int64_t maybeStart = 0;
  if (!inFrame && run >= 2 && Data[n - 2] == 0xFF && Data[n - 1] == kKoJpegSOI)
    maybeStart = 2;
  else if (!inFrame && run >= 1 && Data[n - 1] == 0xFF)
    maybeStart = 1;
  measure(run - maybeStart, false);
  for (int64_t block :
       {int64_t(1), int64_t(2), int64_t(3), int64_t(5), int64_t(7), int64_t(64), int64_t(4096), n}) {
    if (block <= 0) continue;
    TKoJpegRunWatch watch(limit);
    for (int64_t at = 0; at < n; at += block) watch.Add(Data + at, block < n - at ? block : n - at);
    Check(watch.Ended() == ended && watch.Run() == run && watch.Over() == over && watch.Frames() == frames);
  }
  return 0;
}
