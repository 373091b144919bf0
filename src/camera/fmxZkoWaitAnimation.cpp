/*
 * Draws the search and wait animations from numbered bitmap resources. Each animation loads its
 * images once, in its constructor, and keeps no playing position: that lives in a counter object
 * which Next advances and Draw reads, so one animation can serve several counters. Startup creates
 * the two global objects and publishes their animations through the camera view pointers; Shutdown
 * withdraws those pointers before it deletes anything.
 */
#include "camera/fmxZkoWaitAnimation.h"

#include <algorithm>
#include <cstdio>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoCore.h"
#include "rtl/Resources.h"

namespace kelvora {

TKoCameraSearchAnimation* KoCameraSearchAnimation = nullptr;
TKoCameraWaitAnimation* KoCameraWaitAnimation = nullptr;

// ---- base ----

TKoCustomCameraAnimation::~TKoCustomCameraAnimation() = default;

TKoCustomCameraAnimationCounter* TKoCustomCameraAnimation::CreateCounter() {
  return new TKoCustomCameraAnimationCounter;
}

TBitmap* TKoCustomCameraAnimation::Image(Integer I) const {
  return I >= 0 && I < ImageCount() ? FImages[size_t(I)].get() : nullptr;
}

void TKoCustomCameraAnimation::LoadImages(const std::string& Prefix, Integer First, Integer Count,
                                          Integer Digits) {
  for (Integer i = 0; i < Count; ++i) {
    auto bmp = std::make_unique<TBitmap>();
    char num[16];
    // Zero-padded to Digits: First 0 with 2 digits gives 00, 01 and so on, First 200 with 3 digits
    // gives 200, 201.
    std::snprintf(num, sizeof num, "%0*d", int(Digits), int(First + i));
    if (const TKoxResource* r = KoxFindResource(Prefix + num, RT_RCDATA)) {
      // A resource that does not decode leaves the step blank.
      if (!bmp->LoadFromMemory(r->Data, r->Size)) bmp->SetSize(0, 0);
    }
    // Appended even when no resource was found, so that index i keeps matching resource First + i.
    FImages.push_back(std::move(bmp));
  }
}

void TKoCustomCameraAnimation::DrawImage(TBitmap* Bitmap, TCanvas* Canvas, Single X, Single Y) {
  if (Bitmap && !Bitmap->IsEmpty()) KoxDrawBitmap(Canvas, X, Y, Bitmap);
}

// ---- classic search ----

TKoCameraSearchAnimation1::TKoCameraSearchAnimation1() { LoadImages("KoACAMANI_", 0, 16, 2); }

void TKoCameraSearchAnimation1::Next(TKoCustomCameraAnimationCounter* ACounter) {
  if (!ACounter) return;
  // Stays within 1..16, one above the image index that Draw uses; 15 gives 1.
  ACounter->Counter = ((ACounter->Counter + 1) % 16) + 1;
}

void TKoCameraSearchAnimation1::Draw(TCanvas* ACanvas, Single AX, Single AY,
                                     TKoCustomCameraAnimationCounter* ACounter) {
  if (!ACounter || ACounter->Counter < 1 || ACounter->Counter > 16) return;
  DrawImage(Image(ACounter->Counter - 1), ACanvas, AX, AY);
}

// ---- modern search ----

TKoCameraSearchAnimation2::TKoCameraSearchAnimation2() { LoadImages("KoACAMANI_", 200, 12, 3); }

void TKoCameraSearchAnimation2::Next(TKoCustomCameraAnimationCounter* ACounter) {
  if (!ACounter) return;
  // Steps by two around 1..11: 2, 4, up to 10, then 1, 3, up to 11, then 2 again, so the eleven
  // images come up over two rounds.
  ACounter->Counter = ((ACounter->Counter + 1) % 11) + 1;
}

void TKoCameraSearchAnimation2::Draw(TCanvas* ACanvas, Single AX, Single AY,
                                     TKoCustomCameraAnimationCounter* ACounter) {
  if (!ACounter || ACounter->Counter < 0 || ACounter->Counter > 11) return;
  // Image 0 is the backdrop and goes first; the counter's image is painted over it.
  DrawImage(Image(0), ACanvas, AX, AY);
  DrawImage(Image(ACounter->Counter), ACanvas, AX, AY);
}

// ---- wait ----

TKoCameraWaitAnimation::TKoCameraWaitAnimation() { LoadImages("KoACAMANI_", 300, 10, 3); }

// Next and Draw ignore a counter of another type, so it has to be made here; the pointer is not
// kept, and freeing it falls to the caller.
TKoCustomCameraAnimationCounter* TKoCameraWaitAnimation::CreateCounter() {
  return new TKoWaitAnimationCounter;
}

void TKoCameraWaitAnimation::Next(TKoCustomCameraAnimationCounter* ACounter) {
  auto* c = dynamic_cast<TKoWaitAnimationCounter*>(ACounter);
  if (!c) return;
  // A cell is active for ten steps, 0 to 9, then the next of the four takes over.
  if (c->Counter == 9) {
    c->Counter = 0;
    c->ActiveIndex = (c->ActiveIndex + 1) % 4;
  } else {
    ++c->Counter;
  }
}

Integer TKoCameraWaitAnimation::CellImage(Integer I, Integer A, Integer C) {
  if (I == A) return C;
  if (I == (A + 3) % 4) return 9 - C / 2;
  if (I == (A + 2) % 4) return std::max(0, 4 - C / 2);
  return 0;
}

void TKoCameraWaitAnimation::Draw(TCanvas* ACanvas, Single AX, Single AY,
                                  TKoCustomCameraAnimationCounter* ACounter) {
  auto* c = dynamic_cast<TKoWaitAnimationCounter*>(ACounter);
  if (!c || c->Counter < 0 || c->Counter > 9) return;
  // An index outside 0..3 (a counter set by hand) is taken modulo 4.
  const Integer a = ((c->ActiveIndex % 4) + 4) % 4;
  Single x = AX;
  for (Integer i = 0; i < 4; ++i) {
    TBitmap* img = Image(CellImage(i, a, c->Counter));
    DrawImage(img, ACanvas, x, AY);
    if (img) x += Single(img->Width());
  }
}

// ---- holder and globals ----

TKoCameraSearchAnimation::TKoCameraSearchAnimation()
    : FAnimation1(std::make_unique<TKoCameraSearchAnimation1>()),
      FAnimation2(std::make_unique<TKoCameraSearchAnimation2>()) {}

TKoCameraSearchAnimation::~TKoCameraSearchAnimation() = default;

void fmxZkoWaitAnimation_Startup() {
  if (!KoCameraSearchAnimation) KoCameraSearchAnimation = new TKoCameraSearchAnimation;
  if (!KoCameraWaitAnimation) KoCameraWaitAnimation = new TKoCameraWaitAnimation;
  KoCamViewSearchAnimations[0] = KoCameraSearchAnimation->Pick(false);
  KoCamViewSearchAnimations[1] = KoCameraSearchAnimation->Pick(true);
  KoCamViewWaitAnimation = KoCameraWaitAnimation;
}

void fmxZkoWaitAnimation_Shutdown() {
  // The view pointers are cleared first so that none is left pointing at a deleted animation.
  KoCamViewSearchAnimations[0] = KoCamViewSearchAnimations[1] = nullptr;
  KoCamViewWaitAnimation = nullptr;
  TKoCameraSearchAnimation* s = KoCameraSearchAnimation;
  KoCameraSearchAnimation = nullptr;
  delete s;
  TKoCameraWaitAnimation* w = KoCameraWaitAnimation;
  KoCameraWaitAnimation = nullptr;
  delete w;
}

}  // namespace kelvora
