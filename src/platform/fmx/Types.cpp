// UI framework stand-in: rectangle set operations. Any thread.
#include "fmx/Types.h"

#include <algorithm>

namespace kelvora {

bool IntersectRectF(TRectF& Dest, const TRectF& R1, const TRectF& R2) {
  // (0, 0, 10, 10) and (5, 5, 20, 20) give (5, 5, 10, 10). Rectangles that merely touch give Right
  // equal to Left, which counts as empty.
  TRectF r(std::max(R1.Left, R2.Left), std::max(R1.Top, R2.Top), std::min(R1.Right, R2.Right),
           std::min(R1.Bottom, R2.Bottom));
  const bool nonEmpty = !r.IsEmpty();
  // Written last, from a local result, so Dest may be the same object as R1 or R2.
  Dest = nonEmpty ? r : TRectF();
  return nonEmpty;
}

bool UnionRectF(TRectF& Dest, const TRectF& R1, const TRectF& R2) {
  TRectF r;
  // Skipping an empty operand keeps its coordinates from stretching the result towards a place
  // that has no area.
  if (R1.IsEmpty()) {
    r = R2;
  } else if (R2.IsEmpty()) {
    r = R1;
  } else {
    r = TRectF(std::min(R1.Left, R2.Left), std::min(R1.Top, R2.Top), std::max(R1.Right, R2.Right),
               std::max(R1.Bottom, R2.Bottom));
  }
  const bool nonEmpty = !r.IsEmpty();
  Dest = nonEmpty ? r : TRectF();
  return nonEmpty;
}

bool IntersectRect(TRect& Dest, const TRect& R1, const TRect& R2) {
  TRect r(std::max(R1.Left, R2.Left), std::max(R1.Top, R2.Top), std::min(R1.Right, R2.Right),
          std::min(R1.Bottom, R2.Bottom));
  const bool nonEmpty = !r.IsEmpty();
  Dest = nonEmpty ? r : TRect();
  return nonEmpty;
}

}  // namespace kelvora
