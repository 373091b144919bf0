// The camera pipeline's byte scanner (TKoDecodeImage's live and file modes):
// MJPEG bytes from cameras and files. Every image it reports must lie inside
// the bytes, start with a start marker and end with an end marker, and the
// walks must always move forward. Bytes that follow kept ones: an image found
// in them alone must be the one the search over both finds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "display/fmxZkoThreads.h"

using namespace kelvora;

namespace {

void Check(bool Ok) {
  if (!Ok) std::abort();
}

void CheckSpan(const uint8_t* D, int64_t Size, const TKoJpegSpan& S) {
  Check(S.Start >= 0 && S.Start + 4 <= S.End && S.End <= Size);
  Check(D[S.Start] == 0xFF && D[S.Start + 1] == 0xD8);
  Check(D[S.End - 2] == 0xFF && D[S.End - 1] == 0xD9);
  Check(S.Consumed >= S.End && S.Consumed <= Size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const int64_t n = int64_t(Size);
  // Live mode: the newest image, then what stays is scanned again, as the
  // decoding stage does with the bytes that follow.
  TKoJpegSpan span;
  if (KoxFindNewestJpeg(Data, n, span)) {
    CheckSpan(Data, n, span);
    TKoJpegSpan rest;
    if (KoxFindNewestJpeg(Data + span.Consumed, n - span.Consumed, rest))
      CheckSpan(Data + span.Consumed, n - span.Consumed, rest);
  }
  // File mode: every image in order.
  int64_t from = 0;
  while (KoxFindNextJpeg(Data, n, from, span) == TKoJpegNext::Found) {
    CheckSpan(Data, n, span);
    Check(span.Start >= from && span.Consumed > from);
    from = span.Consumed;
  }
  // Kept bytes, then new ones: the input's first part, a stretch of
  // multipart-like text as long as the search's look-back, and the rest;
  // split anywhere in the first part.
  if (Size >= 2) {
    const size_t head = Data[0] % (Size - 1);
    const size_t split = head > 0 ? Data[1] % head : 0;
    static std::vector<uint8_t> joined;
    joined.assign(Data + 2, Data + 2 + head);
    joined.insert(joined.end(), 131080, uint8_t('-'));
    joined.insert(joined.end(), Data + 2 + head, Data + Size);
    const int64_t total = int64_t(joined.size());
    TKoJpegSpan alone, whole;
    if (KoxFindNewestJpegAlone(joined.data() + split, total - int64_t(split), alone)) {
      Check(KoxFindNewestJpeg(joined.data(), total, whole));
      Check(whole.Start == int64_t(split) + alone.Start && whole.End == int64_t(split) + alone.End &&
            whole.Consumed == int64_t(split) + alone.Consumed);
    }
  }
  // A walk from each start marker (the first few) stays inside the bytes.
  int walks = 0;
  for (int64_t i = 0; i + 1 < n && walks < 64; ++i) {
    if (Data[i] != 0xFF || Data[i + 1] != 0xD8) continue;
    ++walks;
    int64_t end = -1;
    const TKoJpegWalk walk = KoxWalkJpeg(Data, n, i, end);
    Check(end >= i && end <= n);
    if (walk == TKoJpegWalk::Complete) Check(Data[end - 2] == 0xFF && Data[end - 1] == 0xD9);
  }
  return 0;
}
