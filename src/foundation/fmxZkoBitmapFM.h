// The frame buffer bound to a framework bitmap: views paint the framework
// bitmap, codecs fill the buffer from one. Used on worker threads (decoders,
// the wavelet codec) as well as on the main thread; the framework bitmap is a
// plain image, so either may use it, one thread at a time under the owner's lock.
#pragma once

#include "foundation/fmxZkoCustomBitmap.h"

namespace kelvora {

class TBitmapSurface;
class TCanvas;

class TKoxBitmapFM : public TKoxCustomBitmap {
public:
  TKoxBitmapFM() = default;
  TKoxBitmapFM(Integer AWidth, Integer AHeight) : TKoxCustomBitmap(AWidth, AHeight) {}
  explicit TKoxBitmapFM(const TKoxCustomBitmap* ABitmap) : TKoxCustomBitmap(ABitmap) {}
  // A copy of the framework bitmap; both modified flags clear.
  explicit TKoxBitmapFM(TBitmap* ABitmap);

  // A framework bitmap or surface, or anything TKoxCustomBitmap takes.
  void Assign(TPersistent* Source) override;
  // The framework bitmap's pixels, row by row, into the buffer.
  void AssignBitmap(TBitmap* Source) override;
  // The framework bitmap, made on first use and refreshed from the buffer
  // when the buffer is newer. Owned by this bitmap.
  TBitmap* GetBitmap() override;
  // The buffer refreshed from the framework bitmap, when there is one.
  void UpdateData() override;
  void UpdateBitmap() override;
  // The buffer drawn into DstRect of the canvas from its own pixels, scaled
  // once by the canvas (HighSpeed: nearest pixel); no framework bitmap is
  // made or refreshed. The caller keeps the buffer unchanged meanwhile.
  // Opaque: the caller knows every alpha is 255, which spares the canvas an alpha
  // conversion of the whole frame.
  void DrawTo(TCanvas* ACanvas, const TRectF& DstRect, bool HighSpeed, bool Opaque = false) const;
  // A decoded surface into the buffer, by its pixel format; alpha opaque for
  // 3-byte formats. Other formats only size the buffer.
  void AssignSurf(const TBitmapSurface* Source);

protected:
  // Into a framework TBitmap: sized to match, then row by row.
  void AssignTo(TPersistent* Dest) override;
};

}  // namespace kelvora
