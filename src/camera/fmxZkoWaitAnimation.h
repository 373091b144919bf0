// The search and wait animations the video views draw: shared, read-only
// animation objects holding the package's PNG images, and per-user counter
// objects holding the position. One search holder (classic and modern
// style) and one wait animation exist while the package runs. Drawing and
// stepping happen on the main thread (timer handlers and painting).
#pragma once

#include <array>
#include <memory>
#include <string>

#include "display/fmxZkoCamView_Camera.h"
#include "rtl/Classes.h"

namespace kelvora {

class TBitmap;
class TCanvas;

class TKoWaitAnimationCounter : public TKoCustomCameraAnimationCounter {
public:
  Integer ActiveIndex = 0;  // 0..3: the cell whose dot grows
  void Reset() override {
    TKoCustomCameraAnimationCounter::Reset();
    ActiveIndex = 0;
  }
};

class TKoCustomCameraAnimation : public TObject, public IKoCamViewAnimation {
public:
  ~TKoCustomCameraAnimation() override;
  TKoCustomCameraAnimationCounter* CreateCounter() override;

  Integer ImageCount() const { return Integer(FImages.size()); }
  // Image I (empty when its resource is missing); nil outside the range.
  TBitmap* Image(Integer I) const;

protected:
  // One bitmap per name, each read from the package's RCDATA resource of
  // that name; a missing or unreadable resource leaves it empty.
  void LoadImages(const std::string& Prefix, Integer First, Integer Count, Integer Digits);
  // At (X, Y) unscaled when the bitmap exists and is not empty.
  static void DrawImage(TBitmap* Bitmap, TCanvas* Canvas, Single X, Single Y);

  std::vector<std::unique_ptr<TBitmap>> FImages;
};

// Classic search: 16 images "KoACAMANI_00".."KoACAMANI_15", 52 x 32.
class TKoCameraSearchAnimation1 : public TKoCustomCameraAnimation {
public:
  TKoCameraSearchAnimation1();
  Integer GetWidth() override { return 52; }
  Integer GetHeight() override { return 32; }
  void Draw(TCanvas* ACanvas, Single AX, Single AY, TKoCustomCameraAnimationCounter* ACounter) override;
  void Next(TKoCustomCameraAnimationCounter* ACounter) override;
};

// Modern search: image 0 the camera symbol under every step, images 1..11
// the steps ("KoACAMANI_200".."KoACAMANI_211"), 48 x 48.
class TKoCameraSearchAnimation2 : public TKoCustomCameraAnimation {
public:
  TKoCameraSearchAnimation2();
  Integer GetWidth() override { return 48; }
  Integer GetHeight() override { return 48; }
  void Draw(TCanvas* ACanvas, Single AX, Single AY, TKoCustomCameraAnimationCounter* ACounter) override;
  void Next(TKoCustomCameraAnimationCounter* ACounter) override;
};

// Wait: ten sizes of a dot ("KoACAMANI_300".."KoACAMANI_309"), drawn in four
// cells of 24 x 24.
class TKoCameraWaitAnimation : public TKoCustomCameraAnimation {
public:
  TKoCameraWaitAnimation();
  // A TKoWaitAnimationCounter.
  TKoCustomCameraAnimationCounter* CreateCounter() override;
  Integer GetWidth() override { return 96; }
  Integer GetHeight() override { return 24; }
  // Needs a TKoWaitAnimationCounter.
  void Draw(TCanvas* ACanvas, Single AX, Single AY, TKoCustomCameraAnimationCounter* ACounter) override;
  void Next(TKoCustomCameraAnimationCounter* ACounter) override;
  // The image index cell I (0..3) shows for Counter C and ActiveIndex A.
  static Integer CellImage(Integer I, Integer A, Integer C);
};

// Both search styles; ANewStyle False is the classic one.
class TKoCameraSearchAnimation : public TObject {
public:
  TKoCameraSearchAnimation();
  ~TKoCameraSearchAnimation() override;
  Integer GetWidth(bool ANewStyle) { return Pick(ANewStyle)->GetWidth(); }
  Integer GetHeight(bool ANewStyle) { return Pick(ANewStyle)->GetHeight(); }
  void Draw(bool ANewStyle, TCanvas* ACanvas, Single AX, Single AY,
            TKoCustomCameraAnimationCounter* ACounter) {
    Pick(ANewStyle)->Draw(ACanvas, AX, AY, ACounter);
  }
  void Next(bool ANewStyle, TKoCustomCameraAnimationCounter* ACounter) { Pick(ANewStyle)->Next(ACounter); }
  TKoCustomCameraAnimationCounter* CreateCounter(bool ANewStyle) { return Pick(ANewStyle)->CreateCounter(); }
  TKoCustomCameraAnimation* Pick(bool ANewStyle) {
    return ANewStyle ? static_cast<TKoCustomCameraAnimation*>(FAnimation2.get()) : FAnimation1.get();
  }

private:
  std::unique_ptr<TKoCameraSearchAnimation1> FAnimation1;
  std::unique_ptr<TKoCameraSearchAnimation2> FAnimation2;
};

// Made by the package start-up, freed at unload; nil outside that time. The
// start-up publishes them to the views (KoCamViewSearchAnimations and
// KoCamViewWaitAnimation).
extern TKoCameraSearchAnimation* KoCameraSearchAnimation;
extern TKoCameraWaitAnimation* KoCameraWaitAnimation;

void fmxZkoWaitAnimation_Startup();
void fmxZkoWaitAnimation_Shutdown();

}  // namespace kelvora
