/*
 * Compares two frames of equal size, reports the changed areas as rectangles, and manages the
 * settings of the detectors that do so. A detection builds a change map, labels it row by row,
 * merges and filters the label rectangles, and adds those of the previous call; in automatic mode
 * it works on reduced frames and scales the result back. Detector setters write a pending copy
 * under a lock, which the next detection takes over as its active copy. The properties classes
 * create detectors on demand and push new settings to them, and collection events carry the
 * per-source settings of region items.
 */
#include "imaging/fmxZkoFuncImg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "foundation/fmxZkoCore.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvora {

namespace {

// Upper limit for the longer side of a reduced frame. GetChangedAreaProcessingMode halves until it
// fits, so a larger source ends up with a longer side of 160 to 320.
constexpr Integer kMaxReducedSide = 320;
constexpr uint32_t kOpaqueBlack = 0xFF000000u;

// nearbyint follows the current rounding mode; under the default one halves go to the even
// neighbour, so 2.5 gives 2 and 3.5 gives 4.
inline Integer RoundI(double V) { return Integer(std::nearbyint(V)); }

// KoxIsRectEmptyEx, inline for the loops over thousands of labels.
inline bool IsEmptyEx(const TRectF& R) {
  // A rectangle with zero width but some height is not empty here; only an inverted one or a
  // single point is. TRectF() therefore serves as the mark for a removed rectangle throughout the
  // detection.
  return R.Right < R.Left || R.Bottom < R.Top || (R.Right == R.Left && R.Bottom == R.Top);
}

// KoxIntersectRectEx2: sharing an edge segment counts.
inline bool Touches(const TRectF& A, const TRectF& B) {
  // With A = (0,0,4,2) and B = (4,1,6,3) the common part is (4,1,4,2), a segment of length 1, so
  // they touch. If B started at (4,2) only a point would be shared, and they would not.
  return !IsEmptyEx(TRectF(std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right),
                           std::min(A.Bottom, B.Bottom)));
}

// Only the yes or no answer is wanted; the common rectangle is thrown away.
inline bool TouchesInflated(const TRectF& A, const TRectF& B) {
  TRectF common;
  return KoxIntersectInflatedRect(common, A, B);
}

inline TRectF Union(const TRectF& A, const TRectF& B) {
  TRectF r;
  KoxUnionRect(r, A, B);
  return r;
}

// The pixel test, prepared once per detection: the mean test as a sum limit
// (mean > T exactly when the sum is above 3T + 2), the per-channel test with
// thresholds cut to -1..255 (any negative one passes every difference).
struct TPixelTest {
  // Selects between the two tests: a threshold of 0 or more uses the mean of the three
  // differences, a negative one uses the per-channel limits, and SumLimit is then not read.
  bool Mean;
  int32_t SumLimit;
  // A difference cannot exceed 255, so a limit of 255 switches that channel off.
  int32_t T0, T1, T2;

  explicit TPixelTest(const TKoMotionDetectorSettings& S) {
    Mean = S.PixelColorThreshold >= 0;
    // For a threshold of 10 the limit is 32: a sum of 33 has mean 11 and counts as changed, a sum
    // of 32 has integer mean 10 and does not. The cut to 255 gives 767, above the largest possible
    // sum of 765, and keeps the product from overflowing for huge thresholds.
    SumLimit = 3 * std::min<int32_t>(S.PixelColorThreshold, 255) + 2;
    T0 = std::clamp<int32_t>(S.PixelColorThresholdR, -1, 255);
    T1 = std::clamp<int32_t>(S.PixelColorThresholdG, -1, 255);
    T2 = std::clamp<int32_t>(S.PixelColorThresholdB, -1, 255);
  }

  // Absolute differences of bytes 0, 1 and 2.
  static void Diff(uint32_t P, uint32_t Q, int32_t& D0, int32_t& D1, int32_t& D2) {
    D0 = std::abs(int32_t(P & 0xFF) - int32_t(Q & 0xFF));
    D1 = std::abs(int32_t((P >> 8) & 0xFF) - int32_t((Q >> 8) & 0xFF));
    D2 = std::abs(int32_t((P >> 16) & 0xFF) - int32_t((Q >> 16) & 0xFF));
  }

  // Byte 3 takes no part, so two pixels that differ only there count as unchanged. The vector code
  // in Row has to give the same answer as this function, since Row uses both within one row.
  bool Changed(uint32_t P, uint32_t Q) const {
    int32_t d0, d1, d2;
    Diff(P, Q, d0, d1, d2);
    return Mean ? d0 + d1 + d2 > SumLimit : (d0 > T0 || d1 > T1 || d2 > T2);
  }

  // One row of labels: 0 for a changed pixel, -1 for an unchanged one.
  // Answers whether any pixel changed.
  bool Row(const uint32_t* A, const uint32_t* B, int32_t* Out, Integer N) const {
    // x is shared by the vector loop and the plain loop: the first handles groups of four pixels,
    // the second goes on with the up to three left over, or with the whole row when SSE2 is not
    // available.
    Integer x = 0;
    bool any = false;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i ones = _mm_set1_epi32(-1);
    __m128i anyv = _mm_setzero_si128();
    if (Mean) {
      const __m128i limit = _mm_set1_epi32(SumLimit);
      for (; x + 4 <= N; x += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(A + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B + x));
        // Absolute difference of unsigned bytes: one of the two saturating subtractions is 0 and
        // the other holds the distance. For 10 and 14 they give 0 and 4, and the OR gives 4.
        const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        const __m128i sum =
            _mm_add_epi32(_mm_add_epi32(_mm_and_si128(d, low), _mm_and_si128(_mm_srli_epi32(d, 8), low)),
                          _mm_and_si128(_mm_srli_epi32(d, 16), low));
        const __m128i changed = _mm_cmpgt_epi32(sum, limit);
        anyv = _mm_or_si128(anyv, changed);
        // The comparison yields all ones for a changed pixel; inverting it gives the label values
        // directly, 0 for changed and -1 for unchanged.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + x), _mm_xor_si128(changed, ones));
      }
    } else {
      const __m128i t0 = _mm_set1_epi32(T0), t1 = _mm_set1_epi32(T1), t2 = _mm_set1_epi32(T2);
      for (; x + 4 <= N; x += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(A + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B + x));
        const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        // Each masked channel lies in 0..255 in its own 32-bit lane, so the signed comparison also
        // works with a threshold of -1, which every difference exceeds.
        const __m128i changed =
            _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(_mm_and_si128(d, low), t0),
                                      _mm_cmpgt_epi32(_mm_and_si128(_mm_srli_epi32(d, 8), low), t1)),
                         _mm_cmpgt_epi32(_mm_and_si128(_mm_srli_epi32(d, 16), low), t2));
        anyv = _mm_or_si128(anyv, changed);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + x), _mm_xor_si128(changed, ones));
      }
    }
    // The flag must be taken over before the plain loop, which only adds to it. LabelRuns is
    // skipped for the row when the answer is false, so a lost change here would lose a region.
    any = _mm_movemask_epi8(anyv) != 0;
#endif
    for (; x < N; ++x) {
      const bool c = Changed(A[x], B[x]);
      Out[x] = c ? 0 : -1;
      any = any || c;
    }
    return any;
  }
};

// The first index from X on whose label is 0 (changed, not yet labelled),
// or N; most of a row is usually unchanged.
inline Integer NextUnlabelled(const int32_t* Row, Integer X, Integer N) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; X + 4 <= N; X += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + X));
    const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(v, zero)));
    // The mask has four bits per pixel. If pixel 2 of the group is the first with label 0, the
    // lowest set bit is bit 8, and 8 / 4 gives 2.
    if (m) return X + Integer(std::countr_zero(m) / 4);
  }
#endif
  while (X < N && Row[X] != 0) ++X;
  return X;
}

// Src scaled into a Width x Height Dst; an empty source leaves Dst black
// (transparent), as a fresh bitmap of that size would be.
void Reduce(TKoxCustomBitmap* Src, TKoxCustomBitmap& Dst, Integer Width, Integer Height) {
  // The bitmap is resized on every call, so the reduced bitmaps need no particular size
  // beforehand. With a zero size nothing is drawn, and BuildChangeMap later turns the empty bitmap
  // down.
  Dst.SetSize(Width, Height);
  if (Dst.IsEmpty()) return;
  if (Src && !Src->IsEmpty())
    Dst.StretchDraw(Dst.ClientRect(), Src);
  else
    Dst.FillData(0);
}

bool SameTextAscii(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    // Only A to Z are folded; bytes above 127 have to match exactly. Going through unsigned char
    // keeps them from becoming negative, and the result does not depend on the locale.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(A[i])) != lower(static_cast<unsigned char>(B[i]))) return false;
  }
  return true;
}

// The inflated-overlap merge: while some pair of non-empty rectangles (i
// before j) touches after both are grown by 1, the first such pair in scan
// order is merged into i and j emptied. Restarting the scan from the first
// pair after each merge would only find pairs with the grown rectangle: a
// lower index touching it takes it over (and so on down), then the grown
// rectangle's own row is scanned again, and the scan goes on from the row it
// had reached; the rows in between saw no change but emptied rectangles.
// The non-empty rectangles are linked in index order so that emptied ones
// are never visited again; Next and Prev are scratch space.
void MergeInflated(std::vector<TRectF>& R, std::vector<size_t>& Next, std::vector<size_t>& Prev) {
  // For (0,0,10,10), (30,0,40,10) and (11,0,29,10), row 0 misses the second rectangle but takes
  // the third and grows to (0,0,29,10). Its row is then scanned again, now reaches the second, and
  // ends as (0,0,40,10). Each merge empties one rectangle, so there are at most n - 1 merges.
  const size_t n = R.size();
  if (n < 2) return;
  // Every Next points forward: to the next non-empty rectangle for a linked
  // one, to its old successor once emptied, to the next index for one that
  // was empty from the start.
  Next.resize(n);
  // Prev is set only for rectangles that are linked. Those empty from the start keep whatever
  // value was there, which is harmless because unlink is never called for them.
  Prev.resize(n);
  // The index n stands for "none" in head, last, Next and Prev alike.
  size_t head = n, last = n;
  for (size_t i = 0; i < n; ++i) {
    Next[i] = i + 1;
    if (IsEmptyEx(R[i])) continue;
    Prev[i] = last;
    if (last == n)
      head = i;
    else
      Next[last] = i;
    last = i;
  }
  if (last != n) Next[last] = n;
  // Takes x out of the list and empties its rectangle, but leaves Next[x] alone, so a walk that
  // lands on an emptied index can still move forward from it.
  auto unlink = [&](size_t x) {
    if (Prev[x] == n)
      head = Next[x];
    else
      Next[Prev[x]] = Next[x];
    if (Next[x] != n) Prev[Next[x]] = Prev[x];
    R[x] = TRectF();
  };

  size_t i = head, reached = head;
  while (i < n) {
    // The highest row begun so far. A merge into a lower index moves i back, and this is where the
    // scan resumes afterwards.
    reached = std::max(reached, i);
    size_t j = Next[i];
    while (j < n && !TouchesInflated(R[i], R[j])) j = Next[j];
    if (j < n) {
      // The union has to come before unlink, which overwrites the rectangle being taken over.
      R[i] = Union(R[i], R[j]);
      unlink(j);
      // The grown rectangle may now touch one with a lower index, which then takes it over and
      // grows in turn, so the search starts again from head until no lower one touches.
      for (bool lowered = true; lowered;) {
        lowered = false;
        for (size_t k = head; k < i; k = Next[k]) {
          if (!TouchesInflated(R[k], R[i])) continue;
          R[k] = Union(R[k], R[i]);
          unlink(i);
          i = k;
          lowered = true;
          break;
        }
      }
      continue;  // row i again
    }
    i = Next[i];
    // The row that had been reached may itself have been emptied by a merge; its kept Next values
    // then lead on to a rectangle that still exists, or to n.
    if (i < reached)
      for (i = reached; i < n && IsEmptyEx(R[i]);) i = Next[i];
  }
}

}  // namespace

// ---- TKoMotionDetector ----

TKoMotionDetector::TKoMotionDetector() : FoImg(std::make_unique<TKoxBitmap>()) {}

TKoMotionDetector::~TKoMotionDetector() { FinalizeRegion(); }

// Returns the pending values, which a detection in progress may not be using yet.
TKoMotionDetectorSettings TKoMotionDetector::Settings() const {
  TKoxMutexLock lock(FSettingsLock);
  return FPending;
}

// Replaces the whole set in one locked step, so a detection cannot pick up half of it. The
// remembered rectangles are only marked for dropping here; ApplyPendingSettings clears them at the
// next detection.
void TKoMotionDetector::SetSettings(const TKoMotionDetectorSettings& Value) {
  {
    TKoxMutexLock lock(FSettingsLock);
    FPending = Value;
    FForgetOldRects = true;
  }
  FNeedResizeArea.store(true);
}

// These setters change the pending value alone: unlike SetSettings they keep the remembered
// rectangles and request no new reduced bitmaps.
#define KO_DETECTOR_SETTING(Type, Name)           \
  Type TKoMotionDetector::Name() const {          \
    TKoxMutexLock lock(FSettingsLock);            \
    return FPending.Name;                         \
  }                                               \
  void TKoMotionDetector::Set##Name(Type Value) { \
    TKoxMutexLock lock(FSettingsLock);            \
    FPending.Name = Value;                        \
  }
KO_DETECTOR_SETTING(Integer, PixelColorThreshold)
KO_DETECTOR_SETTING(Integer, PixelColorThresholdR)
KO_DETECTOR_SETTING(Integer, PixelColorThresholdG)
KO_DETECTOR_SETTING(Integer, PixelColorThresholdB)
KO_DETECTOR_SETTING(Integer, MinChangeAreaSize)
KO_DETECTOR_SETTING(Integer, MaxChangeAreaCount)
#undef KO_DETECTOR_SETTING

TKoChangedAreaProcessingMode TKoMotionDetector::ChangedAreaProcessingMode() const {
  TKoxMutexLock lock(FSettingsLock);
  return FPending.ChangedAreaProcessingMode;
}

void TKoMotionDetector::SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value) {
  {
    TKoxMutexLock lock(FSettingsLock);
    FPending.ChangedAreaProcessingMode = Value;
  }
  FNeedResizeArea.store(true);
}

TKoBoundsTestMode TKoMotionDetector::TestMode() const {
  TKoxMutexLock lock(FSettingsLock);
  return FPending.TestMode;
}

// Detections in a test mode do not refresh OldRect, so what it holds would be out of date when
// normal detection resumes. Hence the request to forget it.
void TKoMotionDetector::SetTestMode(TKoBoundsTestMode Value) {
  TKoxMutexLock lock(FSettingsLock);
  FPending.TestMode = Value;
  FForgetOldRects = true;
}

TAlphaColor TKoMotionDetector::TestMode_RectangleColor() const {
  TKoxMutexLock lock(FSettingsLock);
  return FPendingRectangleColor;
}

void TKoMotionDetector::SetTestMode_RectangleColor(TAlphaColor Value) {
  TKoxMutexLock lock(FSettingsLock);
  FPendingRectangleColor = Value;
}

// Takes one consistent snapshot at the start of a detection; everything after it reads FActive and
// FRectangleColor without the lock, so setters called meanwhile take effect in the next detection.
void TKoMotionDetector::ApplyPendingSettings() {
  const TKoChangedAreaProcessingMode previous = FActive.ChangedAreaProcessingMode;
  bool forget;
  {
    TKoxMutexLock lock(FSettingsLock);
    FActive = FPending;
    FRectangleColor = FPendingRectangleColor;
    forget = FForgetOldRects;
    FForgetOldRects = false;
  }
  if (forget) OldRect.clear();
  // Compared with the mode last used, so a change is noticed whichever way it reached the pending
  // settings.
  if (FActive.ChangedAreaProcessingMode != previous) FNeedResizeArea.store(true);
}

// Computes the working size; note that RHeight comes before RWidth. A frame of 1920 x 1080 halves
// its longer side to 960, 480 and 240, and the shorter becomes 1080 * 240 / 1920 = 135. Other
// modes and sizes of 0 or less come back unchanged.
void TKoMotionDetector::GetChangedAreaProcessingMode(TKoChangedAreaProcessingMode AMode, Integer AWidth,
                                                     Integer AHeight, Integer& RHeight, Integer& RWidth) {
  RWidth = AWidth;
  RHeight = AHeight;
  if (AMode != kocapmAuto || AWidth <= 0 || AHeight <= 0) return;
  const Integer m = std::max(AWidth, AHeight);
  Integer e = m;
  while (e > kMaxReducedSide) e /= 2;
  // The 64-bit product cannot overflow, and the longer side takes e directly.
  RWidth = AWidth == m ? e : Integer(int64_t(AWidth) * e / m);
  RHeight = AHeight == m ? e : Integer(int64_t(AHeight) * e / m);
  // Very flat frames would otherwise lose a side: 4000 x 2 gives 250 for the width but 2 * 250 /
  // 4000 = 0 for the height, raised to 1.
  RWidth = std::max(RWidth, 1);
  RHeight = std::max(RHeight, 1);
}

void TKoMotionDetector::FinalizeRegion() {
  // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
  // capacity.
  std::vector<int32_t>().swap(Labels);
  std::vector<TRectF>().swap(bd);
  std::vector<TRectF>().swap(bd_ext);
  std::vector<TRectF>().swap(OldRect);
  std::vector<TRectF>().swap(tmpRect);
  FcountObj = 0;
  // No real frame has size -1, so the next detection sees a size change and sets everything up
  // again.
  FOldW = FOldH = -1;
  OldW_s = OldH_s = -1;
  FFrameW = FFrameH = -1;
}

// Prepares the label buffer for the working size. The buffer must hold W * H entries before
// BuildChangeMap writes to it, so DetectChanges calls this first.
void TKoMotionDetector::Init(Integer W, Integer H) {
  if (W == FOldW && H == FOldH) return;
  const size_t pixels = size_t(std::max(W, 0)) * size_t(std::max(H, 0));
  // Grown, never shrunk; new labels 0.
  if (Labels.size() < pixels) Labels.resize(pixels, 0);
  FOldW = W;
  FOldH = H;
  // DetectChanges stores the reduced size just before it calls Init, and a size change resets it
  // here. The call after a size change thus still reduces oImg itself, and reuse of the previous
  // reduced frame begins with the one after that.
  OldW_s = OldH_s = -1;
}

// Frees the reduced bitmaps outside automatic mode and creates missing ones within it. Existing
// ones are kept at their old size, as Reduce sets the size when it fills them.
void TKoMotionDetector::ResizeArea(Integer RWidth, Integer RHeight) {
  if (FActive.ChangedAreaProcessingMode != kocapmAuto) {
    nImgS.reset();
    oImgS.reset();
    return;
  }
  Integer sw, sh;
  GetChangedAreaProcessingMode(kocapmAuto, RWidth, RHeight, sh, sw);
  if (!nImgS) nImgS = std::make_unique<TKoxBitmap>(std::max(sw, 0), std::max(sh, 0));
  if (!oImgS) oImgS = std::make_unique<TKoxBitmap>(std::max(sw, 0), std::max(sh, 0));
}

// Fills Labels with 0 or -1, labels the changed runs and optionally paints them into Fragments,
// which must be at least as large as n. Returns false, leaving Labels and bd untouched, if an
// image is absent or empty or the sizes differ.
bool TKoMotionDetector::BuildChangeMap(const TKoxCustomBitmap* n, const TKoxCustomBitmap* o,
                                       TKoxCustomBitmap* Fragments) {
  if (!n || !o || n->IsEmpty() || o->IsEmpty() || n->Width() != o->Width() || n->Height() != o->Height())
    return false;
  const Integer W = n->Width(), H = n->Height();
  const TPixelTest test(FActive);
  // Each row is labelled right after its change map, while both are in cache;
  // a row without a change has nothing to label.
  bd.assign(1, TRectF());
  // Rows must go from top to bottom: LabelRuns reads the row above, which by then holds only -1
  // and labels of this call.
  for (Integer y = 0; y < H; ++y) {
    if (test.Row(n->ScanLine(y), o->ScanLine(y), Labels.data() + ptrdiff_t(y) * W, W)) LabelRuns(W, y, y + 1);
  }
  if (Fragments) {
    for (Integer y = 0; y < H; ++y) {
      const uint32_t* a = n->ScanLine(y);
      const uint32_t* b = o->ScanLine(y);
      uint32_t* m = Fragments->ScanLine(y);
      for (Integer x = 0; x < W; ++x) {
        int32_t d0, d1, d2;
        TPixelTest::Diff(a[x], b[x], d0, d1, d2);
        if (!test.Changed(a[x], b[x])) {
          m[x] = kOpaqueBlack;
          continue;
        }
        uint32_t mean = uint32_t(d0 + d1 + d2) / 3;
        // In the per-channel test a single difference of 2 gives 2 / 3 = 0, which is raised to 1.
        // The mean test needs no such step, as its sum is at least 3 whenever a pixel has changed.
        if (!test.Mean) mean = std::max<uint32_t>(mean, 1);
        m[x] = kOpaqueBlack | (204u << 16) | (204u << 8) | mean;
      }
    }
    Fragments->ModifiedData = true;
  }
  return true;
}

// Labels the changed pixels (label 0) of rows FromRow..ToRow - 1 in row-major
// order: a pixel takes its left neighbour's label, else the upper one's,
// else a new one; labels are not merged here. Along a run of changed pixels
// every pixel after the first takes its left neighbour's label, so a run
// takes one label: that of the pixel above its first pixel, or a new one.
void TKoMotionDetector::LabelRuns(Integer W, Integer FromRow, Integer ToRow) {
  for (Integer y = FromRow; y < ToRow; ++y) {
    int32_t* row = Labels.data() + ptrdiff_t(y) * W;
    // The first row has nothing above it, so each of its runs gets a new label.
    const int32_t* above = y > 0 ? row - W : nullptr;
    Integer x = 0;
    while (x < W) {
      x = NextUnlabelled(row, x, W);
      if (x == W) break;
      const Integer x0 = x;
      while (x < W && row[x] == 0) ++x;
      int32_t label;
      // Only the pixel above the start of the run is looked at. If the row above has label 1 at
      // 5..7 and this run covers 3..8, above[3] is no label and the run gets a new one; the two
      // rectangles share an edge, and joining them is left to MergeLabels.
      if (above && above[x0] >= 1) {
        label = above[x0];
        TRectF& r = bd[size_t(label)];
        r.Left = std::min(r.Left, Single(x0));
        r.Right = std::max(r.Right, Single(x));
        // Rows come in rising order, so the bottom can be set without a comparison and the top
        // never changes.
        r.Bottom = Single(y + 1);
      } else {
        label = int32_t(bd.size());
        // Right and bottom are exclusive: a single pixel at (3,2) gives (3,2,4,3). The label is
        // the index of its rectangle in bd, where entry 0 is a filler so that labels start at 1.
        bd.emplace_back(Single(x0), Single(y), Single(x), Single(y + 1));
      }
      std::fill(row + x0, row + x, label);
    }
  }
}

// Each label's rectangle takes over the later labels within W / 2 whose
// rectangles it touches; the survivors are packed from index 0. A label's top
// is the row it was made on, so tops never decrease with the label: once one
// lies below the growing rectangle, no later label can touch it.
void TKoMotionDetector::MergeLabels(Integer W) {
  // bd must hold at least the filler entry 0, or the subtraction would wrap around.
  const size_t count = bd.size() - 1;
  const size_t window = size_t(std::max(W, 0) / 2);
  size_t regions = 0;
  for (size_t c = 1; c <= count; ++c) {
    if (IsEmptyEx(bd[c])) continue;
    TRectF r = bd[c];
    // The reach is W / 2 + 1 later labels: with W = 240 and c = 1 the last one examined is 122. It
    // keeps noisy frames with thousands of labels from costing quadratic time.
    const size_t last = std::min(c + 1 + window, count);
    for (size_t l = c + 1; l <= last; ++l) {
      TRectF& other = bd[l];
      if (IsEmptyEx(other)) continue;
      if (other.Top > r.Bottom) break;
      // A label passed over before r grew is not tried again for this c. It stays a region of its
      // own, which MergeInflated can still join if it passes the area filter.
      if (!Touches(r, other)) continue;
      r.Left = std::min(r.Left, other.Left);
      r.Top = std::min(r.Top, other.Top);
      r.Right = std::max(r.Right, other.Right);
      r.Bottom = std::max(r.Bottom, other.Bottom);
      other = TRectF();
    }
    // Writing in place cannot hit an entry still to be read: before this line regions is at most c
    // - 1.
    bd[regions++] = r;
  }
  bd.resize(regions);
  FcountObj = Integer(regions);
}

// Turns the packed label rectangles into bd_ext: drops small ones, grows narrow ones to a minimum
// side, merges what then touches and, given a Mask, outlines the result there. All sizes and
// coordinates are those of the working frame, so in automatic mode MinChangeAreaSize counts
// reduced pixels.
Integer TKoMotionDetector::SearchRegion(Integer W, Integer H, TKoxCustomBitmap* Mask) {
  const int64_t minArea = FActive.MinChangeAreaSize;
  const int64_t maxCount = FActive.MaxChangeAreaCount;
  // Minimum side of a region: 10 gives 25.
  const int64_t a = std::max<int64_t>(int64_t(FActive.MinChangeAreaSize / 2) * 5, 15);
  bd_ext.clear();
  for (Integer i = 0; i < FcountObj; ++i) {
    TRectF& r = bd[size_t(i)];
    if (IsEmptyEx(r)) continue;
    // An area equal to the minimum is kept. The area is that of the bounding rectangle, not the
    // number of changed pixels in it.
    if (double(r.Right - r.Left) * double(r.Bottom - r.Top) < double(minArea)) {
      r = TRectF();
      continue;
    }
    bd_ext.push_back(r);
    // Too many regions are replaced by a single one covering the frame. The test follows the push,
    // so with a maximum of 0 the first region kept already has this effect.
    if (int64_t(bd_ext.size()) > maxCount) {
      bd_ext.assign(1, TRectF(0, 0, Single(W), Single(H)));
      break;
    }
  }
  const double minSide = double(a);
  for (TRectF& r : bd_ext) {
    const double w = double(r.Right) - r.Left, h = double(r.Bottom) - r.Top;
    if (w >= minSide && h >= minSide && w * h >= minSide * minSide) continue;
    // A side that is already long enough keeps its rounded length; only the shorter one is raised.
    const double nw = std::max(std::nearbyint(w), minSide), nh = std::max(std::nearbyint(h), minSide);
    // Grows around the centre: 100..104 with a minimum side of 25 gives (204 - 25) / 2 = 89.5, cut
    // to 89, and so 89..114.
    const double left = std::trunc(std::nearbyint(double(r.Left) + r.Right - nw) / 2);
    const double top = std::trunc(std::nearbyint(double(r.Top) + r.Bottom - nh) / 2);
    TRectF grown(Single(left), Single(top), Single(left + nw), Single(top + nh));
    KoxCheckBounds(grown, W, H);
    // The union makes sure the original region stays covered, whatever rounding and the bounds
    // check did to the grown one.
    r = Union(grown, r);
  }
  // Has to follow the growing step, which can make separate regions overlap.
  MergeInflated(bd_ext, FMergeNext, FMergePrev);
  if (Mask) {
    for (const TRectF& r : bd_ext)
      if (!IsEmptyEx(r)) Mask->Rectangle(r.Left, r.Top, r.Right, r.Bottom, FRectangleColor);
  }
  // Counts slots, including those emptied by the merge, so callers walking the result need
  // IsRectValid for each index.
  return Integer(bd_ext.size());
}

// Adds the rectangles of the previous call once more: one that overlaps a
// region is united into the first such region, the others become regions
// of their own. Only this call's own rectangles are remembered for the next.
Integer TKoMotionDetector::RememberOldRects() {
  // The rectangles are saved before any old one is added. A region that vanishes is thus reported
  // for one more call and then dropped, instead of being carried along forever.
  tmpRect.clear();
  for (const TRectF& r : bd_ext)
    if (!IsEmptyEx(r)) tmpRect.push_back(r);
  for (const TRectF& old : OldRect) {
    if (IsEmptyEx(old)) continue;
    bool joined = false;
    for (TRectF& r : bd_ext) {
      TRectF common;
      if (IsEmptyEx(r) || !KoxIntersectRect(common, old, r)) continue;
      r = Union(r, old);
      joined = true;
      break;
    }
    if (!joined) bd_ext.push_back(old);
  }
  MergeInflated(bd_ext, FMergeNext, FMergePrev);
  // Hands over the saved rectangles and keeps the old storage as scratch space for the next call.
  OldRect.swap(tmpRect);
  return Integer(bd_ext.size());
}

// Runs one detection and returns the number of slots in bd_ext, or 1 in a test mode, where the
// result is the picture in Mask. Outside the test modes Mask comes back null. A null nImg is
// treated as a frame of size 0 x 0.
Integer TKoMotionDetector::DetectChanges(TKoxCustomBitmap* nImg, TKoxCustomBitmap* oImg,
                                         std::unique_ptr<TKoxBitmap>& Mask) {
  Mask.reset();
  ApplyPendingSettings();
  const Integer W = nImg ? nImg->Width() : 0, H = nImg ? nImg->Height() : 0;
  if (FNeedResizeArea.exchange(false)) ResizeArea(W, H);
  // Remembered rectangles describe a frame of the previous size: dropped,
  // rather than reported outside a smaller frame.
  if (W != FFrameW || H != FFrameH) OldRect.clear();
  FFrameW = W;
  FFrameH = H;

  const bool automatic = FActive.ChangedAreaProcessingMode == kocapmAuto;
  TKoxCustomBitmap* n = nImg;
  TKoxCustomBitmap* o = oImg;
  double scaleX = 1, scaleY = 1;
  if (automatic) {
    Integer sw, sh;
    GetChangedAreaProcessingMode(kocapmAuto, W, H, sh, sw);
    if (sw > 0 && sh > 0) {
      // Factors for the way back to frame coordinates: 1920 / 240 = 8. They are kept per axis
      // because the shorter side was rounded down.
      scaleX = double(W) / sw;
      scaleY = double(H) / sh;
    }
    if (!nImgS || !oImgS) ResizeArea(W, H);
    // When the reduced size is unchanged, oImg is not read at all. Callers must therefore pass as
    // oImg the frame that was nImg in the previous call, or the comparison runs against a
    // different picture.
    if (sw == OldW_s && sh == OldH_s)
      std::swap(nImgS, oImgS);  // the previous call's reduced frame is the reference
    else
      Reduce(oImg, *oImgS, sw, sh);
    // Comes after the swap, which leaves the older reduced frame in nImgS, free to be overwritten.
    Reduce(nImg, *nImgS, sw, sh);
    OldW_s = sw;
    OldH_s = sh;
    Init(sw, sh);
    n = nImgS.get();
    o = oImgS.get();
  } else {
    // Forgets the reduced size, so that a later return to automatic mode does not take a reduced
    // frame from long ago as its reference.
    OldW_s = OldH_s = -1;
    Init(W, H);
  }
  const Integer PW = FOldW, PH = FOldH;

  const TKoBoundsTestMode testMode = FActive.TestMode;
  if (testMode != kostmNone) {
    Mask = std::make_unique<TKoxBitmap>();
    // The rectangles are drawn over a copy of the new frame; in the other test modes the picture
    // starts black at the working size.
    if (testMode == kostmRectangles) {
      if (n) Mask->AssignKoxBitmap(n);
    } else {
      Mask->SetSize(PW, PH);
      std::fill(Mask->Data.begin(), Mask->Data.end(), kOpaqueBlack);
    }
  }

  if (!BuildChangeMap(n, o, testMode == kostmChangedFragments ? Mask.get() : nullptr)) {
    // No new change map: the labels of before stay. Only pixels still waiting
    // for a label (fresh buffer entries) count as changed; labels of an
    // earlier call are no rectangles of this one.
    const size_t pixels = size_t(PW) * size_t(PH);
    // Positive labels from an earlier call must go before LabelRuns, which would use them as
    // indices into the bd just reset. Labels of 0 written by ColorizeMask remain and become
    // regions here.
    for (size_t i = 0; i < pixels; ++i)
      if (Labels[i] > 0) Labels[i] = -1;
    bd.assign(1, TRectF());
    LabelRuns(PW, 0, PH);
  }
  MergeLabels(PW);

  // This branch leaves OldRect as it is, and in automatic mode bd_ext keeps its reduced
  // coordinates; only the picture is stretched to frame size.
  if (testMode != kostmNone) {
    SearchRegion(PW, PH, Mask.get());
    if (automatic && (Mask->Width() != W || Mask->Height() != H)) {
      auto full = std::make_unique<TKoxBitmap>(W, H);
      if (!full->IsEmpty() && !Mask->IsEmpty()) full->StretchDraw(full->ClientRect(), Mask.get());
      Mask = std::move(full);
    }
    return 1;
  }

  SearchRegion(PW, PH, nullptr);
  if (automatic) {
    for (TRectF& r : bd_ext) {
      if (IsEmptyEx(r)) continue;
      // With a factor of 8 a reduced side 10..40 becomes 80..320. Scaling has to come before
      // RememberOldRects, because the remembered rectangles are in frame coordinates.
      r = TRectF(Single(RoundI(r.Left * scaleX)), Single(RoundI(r.Top * scaleY)),
                 Single(RoundI(r.Right * scaleX)), Single(RoundI(r.Bottom * scaleY)));
      KoxCheckBounds(r, W, H);
    }
  }
  return RememberOldRects();
}

// An index out of range gives an empty rectangle, and so does a slot whose region was merged into
// another.
TRectF TKoMotionDetector::GetRect(Integer Index) const {
  if (Index < 0 || size_t(Index) >= bd_ext.size()) return TRectF();
  return bd_ext[size_t(Index)];
}

bool TKoMotionDetector::IsRectValid(Integer Index) const {
  return Index >= 0 && size_t(Index) < bd_ext.size() && !IsEmptyEx(bd_ext[size_t(Index)]);
}

// Counts changed pixels within one window of two frames, independent of DetectChanges: it reads
// the pending settings and leaves labels and rectangles alone. The limit is a pixel count here,
// not a rectangle's area, and a minimum of 0 or less gives true even without a change. Note that
// bHeight comes before bWidth.
bool TKoMotionDetector::CompareImage(Integer offX, Integer offY, TKoxCustomBitmap* oImg,
                                     TKoxCustomBitmap* nImg, Integer bHeight, Integer bWidth) const {
  if (!oImg || !nImg || oImg->IsEmpty() || nImg->IsEmpty() || oImg->Width() != nImg->Width() ||
      oImg->Height() != nImg->Height())
    return false;
  const TKoMotionDetectorSettings s = Settings();
  const TPixelTest test(s);
  const int64_t x0 = std::max<int64_t>(offX, 0), y0 = std::max<int64_t>(offY, 0);
  // The sum is formed in 64 bits so that a large offset plus width cannot overflow. A window
  // wholly outside the image leaves an empty range and a count of 0.
  const int64_t x1 = std::min<int64_t>(int64_t(offX) + bWidth, nImg->Width());
  const int64_t y1 = std::min<int64_t>(int64_t(offY) + bHeight, nImg->Height());
  int64_t count = 0;
  for (int64_t y = y0; y < y1; ++y) {
    const uint32_t* a = nImg->ScanLine(Integer(y));
    const uint32_t* b = oImg->ScanLine(Integer(y));
    for (int64_t x = x0; x < x1; ++x) count += test.Changed(a[x], b[x]);
  }
  return count >= s.MinChangeAreaSize;
}

// Recolours a window of the mask, keeping alpha, and writes the same split into Labels: black
// pixels as unchanged, the others as changed and waiting for a label. A later detection uses those
// labels only if it cannot build a change map of its own.
void TKoMotionDetector::ColorizeMask(Integer offX, Integer offY, TKoxCustomBitmap* Mask, Integer bHeight,
                                     Integer bWidth) {
  if (!Mask || Mask->IsEmpty()) return;
  const int64_t x0 = std::max<int64_t>(offX, 0), y0 = std::max<int64_t>(offY, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(offX) + bWidth, Mask->Width());
  const int64_t y1 = std::min<int64_t>(int64_t(offY) + bHeight, Mask->Height());
  for (int64_t y = y0; y < y1; ++y) {
    uint32_t* m = Mask->ScanLine(Integer(y));
    const bool labelRow = y < FOldH;
    for (int64_t x = x0; x < x1; ++x) {
      const bool black = (m[x] & 0x00FFFFFFu) == 0;
      m[x] = (m[x] & 0xFF000000u) | (black ? 0x00FFCCCCu : 0x00FFFFFFu);
      // Labels has the working size of the last detection, so mask pixels beyond it are recoloured
      // only. Before a first detection FOldH is negative and nothing is written.
      if (labelRow && x < FOldW) Labels[size_t(y) * size_t(FOldW) + size_t(x)] = black ? -1 : 0;
    }
  }
  Mask->ModifiedData = true;
}

// ---- TCustomKoMotionDetectorProperties ----

TCustomKoMotionDetectorProperties::TCustomKoMotionDetectorProperties(TPersistent* AOwner) : FParent(AOwner) {}

bool TCustomKoMotionDetectorProperties::SearchRegion() const {
  TKoxMutexLock lock(FLock);
  return FSearchRegion;
}

void TCustomKoMotionDetectorProperties::SetSearchRegion(bool Value) {
  {
    TKoxMutexLock lock(FLock);
    FSearchRegion = Value;
  }
  // Called after the lock is released, because the Update methods of the derived classes take
  // FLock themselves. The setters below follow the same order.
  Update();
}

#define KO_PROPERTIES_SETTING(Type, Name)                         \
  Type TCustomKoMotionDetectorProperties::Name() const {          \
    TKoxMutexLock lock(FLock);                                    \
    return FSettings.Name;                                        \
  }                                                               \
  void TCustomKoMotionDetectorProperties::Set##Name(Type Value) { \
    {                                                             \
      TKoxMutexLock lock(FLock);                                  \
      FSettings.Name = Value;                                     \
    }                                                             \
    Update();                                                     \
  }
KO_PROPERTIES_SETTING(Integer, MinChangeAreaSize)
KO_PROPERTIES_SETTING(Integer, MaxChangeAreaCount)
KO_PROPERTIES_SETTING(Integer, PixelColorThreshold)
KO_PROPERTIES_SETTING(Integer, PixelColorThresholdR)
KO_PROPERTIES_SETTING(Integer, PixelColorThresholdG)
KO_PROPERTIES_SETTING(Integer, PixelColorThresholdB)
KO_PROPERTIES_SETTING(TKoBoundsTestMode, TestMode)
#undef KO_PROPERTIES_SETTING

TKoChangedAreaProcessingMode TCustomKoMotionDetectorProperties::ChangedAreaProcessingMode() const {
  TKoxMutexLock lock(FLock);
  return FSettings.ChangedAreaProcessingMode;
}

void TCustomKoMotionDetectorProperties::SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value) {
  {
    TKoxMutexLock lock(FLock);
    // An unchanged mode returns without raising the resize flag or updating any detector.
    if (FSettings.ChangedAreaProcessingMode == Value) return;
    FSettings.ChangedAreaProcessingMode = Value;
  }
  FNeedResizeArea.store(true);
  Update();
}

TKoMotionDetectorSettings TCustomKoMotionDetectorProperties::DetectorSettings() const {
  TKoxMutexLock lock(FLock);
  return FSettings;
}

void TCustomKoMotionDetectorProperties::Assign(TPersistent* Source) {
  auto* source = dynamic_cast<TCustomKoMotionDetectorProperties*>(Source);
  if (!source) {
    TPersistent::Assign(Source);
    return;
  }
  if (source == this) return;
  TKoMotionDetectorSettings settings;
  bool searchRegion;
  {
    // The values go through locals so that the two locks are never held together; two objects
    // assigned to each other on two threads could otherwise block one another.
    TKoxMutexLock lock(source->FLock);
    settings = source->FSettings;
    searchRegion = source->FSearchRegion;
  }
  {
    TKoxMutexLock lock(FLock);
    FSettings = settings;
    FSearchRegion = searchRegion;
  }
  // Detectors already made follow the new values, as after any setter.
  Update();
}

void TCustomKoMotionDetectorProperties::UpdateMotionDetector(TKoMotionDetector* Detector) const {
  if (Detector) Detector->SetSettings(DetectorSettings());
}

// ---- TKoGlobalMotionDetectorProperties ----

std::shared_ptr<TKoMotionDetector> TKoGlobalMotionDetectorProperties::GetMotionDetector() {
  // Creation and first settings happen under FLock, so concurrent callers get the same detector,
  // already configured. SetSettings takes the detector's own lock inside this one, and the
  // detector does not reach back for FLock.
  TKoxMutexLock lock(FLock);
  if (!FMotionDetector) {
    FMotionDetector = std::make_shared<TKoMotionDetector>();
    FMotionDetector->SetSettings(FSettings);
  }
  return FMotionDetector;
}

void TKoGlobalMotionDetectorProperties::Update() {
  TKoxMutexLock lock(FLock);
  // Nothing to do while no detector exists, since GetMotionDetector applies the current settings
  // when it makes one.
  if (FMotionDetector) FMotionDetector->SetSettings(FSettings);
}

// ---- TKoDetectionRegionItem ----

TKoDetectionRegionItem::TKoDetectionRegionItem(TCollection* Collection) : TCollectionItem(Collection) {
  // Raised while the item still has its initial values; setters called later report each change
  // through OnModify.
  if (auto* owner = Owner(); owner && owner->OnAdd) owner->OnAdd(this);
}

TKoDetectionRegionItem::~TKoDetectionRegionItem() {
  if (auto* owner = Owner(); owner && owner->OnRemove) owner->OnRemove(this);
}

TKoDetectionRegionCollection* TKoDetectionRegionItem::Owner() const {
  return dynamic_cast<TKoDetectionRegionCollection*>(Collection());
}

// Stores the value and reports it even when it is the same as before. There is no lock here, as
// the items belong to the main thread.
template <class T>
void TKoDetectionRegionItem::Store(T& Field, T Value) {
  Field = Value;
  Update();
}

void TKoDetectionRegionItem::SetGUIDFrom(const std::string& Value) { Store(FGUIDFrom, Value); }
void TKoDetectionRegionItem::SetSearchRegion(bool Value) { Store(FSearchRegion, Value); }
void TKoDetectionRegionItem::SetMinChangeAreaSize(Integer Value) {
  Store(FSettings.MinChangeAreaSize, Value);
}
void TKoDetectionRegionItem::SetMaxChangeAreaCount(Integer Value) {
  Store(FSettings.MaxChangeAreaCount, Value);
}
void TKoDetectionRegionItem::SetPixelColorThreshold(Integer Value) {
  Store(FSettings.PixelColorThreshold, Value);
}
void TKoDetectionRegionItem::SetPixelColorThresholdR(Integer Value) {
  Store(FSettings.PixelColorThresholdR, Value);
}
void TKoDetectionRegionItem::SetPixelColorThresholdG(Integer Value) {
  Store(FSettings.PixelColorThresholdG, Value);
}
void TKoDetectionRegionItem::SetPixelColorThresholdB(Integer Value) {
  Store(FSettings.PixelColorThresholdB, Value);
}
void TKoDetectionRegionItem::SetTestMode(TKoBoundsTestMode Value) { Store(FSettings.TestMode, Value); }

void TKoDetectionRegionItem::SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value) {
  if (FSettings.ChangedAreaProcessingMode == Value) return;
  FSettings.ChangedAreaProcessingMode = Value;
  // Must be set before Update, which leads to UpdateExcept copying the flag for the drawing
  // threads.
  NeedResizeArea = true;
  Update();
}

void TKoDetectionRegionItem::Assign(TPersistent* Source) {
  auto* source = dynamic_cast<TKoDetectionRegionItem*>(Source);
  if (!source) {
    TCollectionItem::Assign(Source);
    return;
  }
  if (source == this) return;
  // The fields are set directly, so the whole assignment raises OnModify once rather than once per
  // setter.
  FGUIDFrom = source->FGUIDFrom;
  FSearchRegion = source->FSearchRegion;
  FSettings = source->FSettings;
  Update();
}

void TKoDetectionRegionItem::SetIndex(int Value) {
  const int before = Index();
  TCollectionItem::SetIndex(Value);
  // The order matters to the settings: if two items carry the same GUID, the first one wins in
  // FindSourceLocked.
  if (Index() != before) Update();
}

void TKoDetectionRegionItem::Update() {
  if (auto* owner = Owner(); owner && owner->OnModify) owner->OnModify(this);
}

// ---- TKoDetectionRegionCollection ----

TKoDetectionRegionCollection::TKoDetectionRegionCollection(TPersistent* AOwner)
    : TCollection(CollectionItemClass<TKoDetectionRegionItem>()), FOwner(AOwner) {}

// A string list receives one GUID per item, in item order, replacing its former contents; any
// other target is left to the base class.
void TKoDetectionRegionCollection::AssignTo(TPersistent* Dest) {
  auto* lines = dynamic_cast<TStrings*>(Dest);
  if (!lines) {
    TCollection::AssignTo(Dest);
    return;
  }
  lines->Clear();
  for (int i = 0; i < Count(); ++i) lines->Add(Items(i)->GUIDFrom());
}

// ---- TKoMultiMotionDetectorProperties ----

TKoMultiMotionDetectorProperties::TKoMultiMotionDetectorProperties(TPersistent* AOwner)
    : TCustomKoMotionDetectorProperties(AOwner), FItems(new TKoDetectionRegionCollection(this)) {
  FItems->OnAdd = [this](TKoDetectionRegionItem*) { Update(); };
  FItems->OnModify = [this](TKoDetectionRegionItem*) { Update(); };
  // The leaving item is passed on so that its settings are skipped by pointer, whether or not the
  // collection still lists it at that moment.
  FItems->OnRemove = [this](TKoDetectionRegionItem* Item) { UpdateExcept(Item); };
}

TKoMultiMotionDetectorProperties::~TKoMultiMotionDetectorProperties() {
  // The items leave without re-applying settings to detectors being dropped.
  FItems->OnAdd = nullptr;
  FItems->OnModify = nullptr;
  FItems->OnRemove = nullptr;
  delete FItems;
}

bool TKoMultiMotionDetectorProperties::UseGlobalParams() const {
  TKoxMutexLock lock(FLock);
  return FUseGlobalParams;
}

void TKoMultiMotionDetectorProperties::SetUseGlobalParams(bool Value) {
  {
    TKoxMutexLock lock(FLock);
    FUseGlobalParams = Value;
  }
  Update();
}

void TKoMultiMotionDetectorProperties::SetItems(TKoDetectionRegionCollection* Value) {
  FItems->Assign(Value);
  Update();
}

// The caller must hold FLock, and the pointer is good only as long as it does, because
// UpdateExcept exchanges the whole vector. GUIDs are compared with case here.
TKoMultiMotionDetectorProperties::TSourceSettings* TKoMultiMotionDetectorProperties::FindSourceLocked(
    const std::string& AGUIDFrom) {
  for (TSourceSettings& s : FSourceSettings)
    if (s.GUIDFrom == AGUIDFrom) return &s;
  return nullptr;
}

// Global parameters come first, then the source's own entry; a source without an entry falls back
// to the common settings.
TKoMotionDetectorSettings TKoMultiMotionDetectorProperties::SettingsForLocked(const std::string& AGUIDFrom) {
  if (!FUseGlobalParams)
    if (const TSourceSettings* s = FindSourceLocked(AGUIDFrom)) return s->Settings;
  return FSettings;
}

std::shared_ptr<TKoMotionDetector> TKoMultiMotionDetectorProperties::DetectorLocked(
    const std::string& AGUIDFrom) {
  // Upper and lower case spellings of a GUID share one detector. It is listed under the spelling
  // that first asked for it, and UpdateExcept looks up its settings by that spelling.
  for (auto& [guid, detector] : FMotionDetectorList)
    if (SameTextAscii(guid, AGUIDFrom)) return detector;
  auto detector = std::make_shared<TKoMotionDetector>();
  detector->SetSettings(SettingsForLocked(AGUIDFrom));
  FMotionDetectorList.emplace_back(AGUIDFrom, detector);
  return detector;
}

std::shared_ptr<TKoMotionDetector> TKoMultiMotionDetectorProperties::GetMotionDetector(
    const TGUID& AGUIDFrom) {
  return GetMotionDetectorByStr(GUIDToStringA(AGUIDFrom));
}

// Gives out a detector, creating it if needed, even when searching is switched off for the source;
// AcquireMotionDetector is the one that checks this.
std::shared_ptr<TKoMotionDetector> TKoMultiMotionDetectorProperties::GetMotionDetectorByStr(
    const std::string& AGUIDFrom) {
  TKoxMutexLock lock(FLock);
  return DetectorLocked(AGUIDFrom);
}

TKoDetectionRegionItem* TKoMultiMotionDetectorProperties::GetProperty(const std::string& AGUIDFrom) const {
  for (int i = 0; i < FItems->Count(); ++i)
    if (FItems->Items(i)->GUIDFrom() == AGUIDFrom) return FItems->Items(i);
  return nullptr;
}

TKoDetectionRegionItem* TKoMultiMotionDetectorProperties::GetProperty(const TGUID& AGUIDFrom) const {
  return GetProperty(GUIDToStringA(AGUIDFrom));
}

// The entry point for drawing threads: the on/off check, the detector and its test mode are all
// read under a single lock. A source that is switched off gets a default result, and no detector
// is created for it.
TKoMultiMotionDetectorProperties::TKoSourceDetection TKoMultiMotionDetectorProperties::AcquireMotionDetector(
    const std::string& AGUIDFrom) {
  TKoxMutexLock lock(FLock);
  TSourceSettings* item = FindSourceLocked(AGUIDFrom);
  // The source's own switch counts only if it has an entry and global parameters are off.
  const bool on = FUseGlobalParams || !item ? FSearchRegion : item->SearchRegion;
  if (!on) return {};
  TKoSourceDetection result;
  result.Detector = DetectorLocked(AGUIDFrom);
  if (item) {
    result.Detector->SetNeedResizeArea(item->NeedResizeArea);
    // The flag is handed over once. This clears it in the copied entry, so later calls pass false
    // until UpdateExcept brings a new copy.
    item->NeedResizeArea = false;
    result.TestMode = item->Settings.TestMode;
  } else {
    result.Detector->SetNeedResizeArea(FNeedResizeArea.exchange(false));
    result.TestMode = FSettings.TestMode;
  }
  return result;
}

Integer TKoMultiMotionDetectorProperties::MotionDetectorCount() const {
  TKoxMutexLock lock(FLock);
  return Integer(FMotionDetectorList.size());
}

void TKoMultiMotionDetectorProperties::Assign(TPersistent* Source) {
  TCustomKoMotionDetectorProperties::Assign(Source);
  auto* source = dynamic_cast<TKoMultiMotionDetectorProperties*>(Source);
  if (!source || source == this) return;
  const bool useGlobal = source->UseGlobalParams();
  {
    TKoxMutexLock lock(FLock);
    FUseGlobalParams = useGlobal;
  }
  // Done without holding FLock, since changes to the items raise events that end in UpdateExcept,
  // which takes that lock.
  FItems->Assign(source->FItems);
  std::vector<std::pair<std::string, std::shared_ptr<TKoMotionDetector>>> dropped;
  {
    TKoxMutexLock lock(FLock);
    // Swapping the list out lets the detectors be released after the lock is gone. Later requests
    // create new ones with the assigned settings.
    dropped.swap(FMotionDetectorList);
  }
  // A detector a drawing thread still holds is freed when that thread lets go.
}

void TKoMultiMotionDetectorProperties::Update() { UpdateExcept(nullptr); }

// Rebuilds the per-source copy from the items, leaving out Leaving, and then re-applies settings
// to every existing detector. That also makes each detector forget its remembered rectangles.
void TKoMultiMotionDetectorProperties::UpdateExcept(const TKoDetectionRegionItem* Leaving) {
  // The items are the main thread's; drawing threads read this copy.
  std::vector<TSourceSettings> sources;
  sources.reserve(size_t(FItems->Count()));
  for (int i = 0; i < FItems->Count(); ++i) {
    const TKoDetectionRegionItem* item = FItems->Items(i);
    if (item == Leaving) continue;
    sources.push_back(
        {item->GUIDFrom(), item->DetectorSettings(), item->SearchRegion(), item->NeedResizeArea});
  }
  TKoxMutexLock lock(FLock);
  // The lock covers only the exchange and the re-applying. The exchange must come first, since
  // SettingsForLocked searches the new entries; the old ones are freed after the lock, as sources
  // was declared before it.
  FSourceSettings.swap(sources);
  for (auto& [guid, detector] : FMotionDetectorList) detector->SetSettings(SettingsForLocked(guid));
}

}  // namespace kelvora
