// What the video views need of the camera layer, declared here so that the
// views never depend on it: the camera component (IKoCamViewCamera, which
// the camera implements) and the search and wait animations (the camera
// layer owns them and publishes them here at package start-up, withdrawing
// them at unload). Used on the main thread only.
#pragma once

#include <string>

#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"

namespace kelvora {

class TCanvas;

// Where one user (a view, a camera) stands in an animation.
class TKoCustomCameraAnimationCounter : public TObject {
public:
  Integer Counter = 0;
  virtual void Reset() { Counter = 0; }
};

// One animation: shared, read-only frames stepped by a per-user counter.
class IKoCamViewAnimation {
public:
  // The caller owns the counter.
  virtual TKoCustomCameraAnimationCounter* CreateCounter() = 0;
  virtual Integer GetWidth() = 0;
  virtual Integer GetHeight() = 0;
  // Nothing for a nil counter or one outside the animation's range.
  virtual void Draw(TCanvas* ACanvas, Single AX, Single AY, TKoCustomCameraAnimationCounter* ACounter) = 0;
  virtual void Next(TKoCustomCameraAnimationCounter* ACounter) = 0;

protected:
  ~IKoCamViewAnimation() = default;
};

// Nil while the package is not running. Search: [0] classic, [1] modern.
extern IKoCamViewAnimation* KoCamViewSearchAnimations[2];
extern IKoCamViewAnimation* KoCamViewWaitAnimation;

// What the view needs of the camera component. The camera implements it
// beside TKoVideoSource; the view finds it on its source with dynamic_cast.
// Called on the main thread.
class IKoCamViewCamera {
public:
  virtual TKoDeviceType DeviceType() = 0;
  virtual bool IsVideoPlaying() = 0;
  // An IP camera playing an MJPEG file instead of its stream.
  virtual bool IsPlayingFile() = 0;
  // A camera search (discovery) runs.
  virtual bool IsSearching() = 0;
  virtual std::string HostName() = 0;
  virtual Integer Port() = 0;
  virtual std::string URL() = 0;
  // The file an IP camera plays, and the source file of kodtFile.
  virtual std::string FileName() = 0;
  virtual std::string SourceFile() = 0;
  // The alias of the camera's parameters; empty when none.
  virtual std::string Alias() = 0;
  // The camera's search-animation counter of a style (False classic,
  // True modern); nil before the first search.
  virtual TKoCustomCameraAnimationCounter* SearchCounter(bool ANewStyle) = 0;
  virtual TKoCamMethods GetAccessibleCamMethods() = 0;
  virtual TKoVideoResolution VideoResolution() = 0;
  virtual void SetVideoResolution(TKoVideoResolution Value) = 0;
  // Pan/tilt/zoom commands; a stop returns whether it was sent.
  virtual void MoveLeft() = 0;
  virtual void MoveRight() = 0;
  virtual void MoveUp() = 0;
  virtual void MoveDown() = 0;
  virtual void MoveLeftUp() = 0;
  virtual void MoveLeftDown() = 0;
  virtual void MoveRightUp() = 0;
  virtual void MoveRightDown() = 0;
  virtual void MoveCenter() = 0;
  virtual bool MoveLeftStop() = 0;
  virtual bool MoveRightStop() = 0;
  virtual bool MoveUpStop() = 0;
  virtual bool MoveDownStop() = 0;

protected:
  ~IKoCamViewCamera() = default;
};

}  // namespace kelvora
