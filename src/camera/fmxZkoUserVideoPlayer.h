// The camera's user producer: at the camera's frame rate the application
// paints each frame itself in the camera's OnNewImage, on the producer thread.
// Settings on the main thread (atomics); frames on the producer thread.
#pragma once

#include <atomic>

#include "camera/fmxZkoCustomBase.h"

namespace kelvora {

class TKoUserVideoPlayer : public TKoCustomBase {
public:
  TKoUserVideoPlayer(bool CreateSuspended, TKoCamera* AOwner, const std::string& AFileName);
  // Stops the body before the fields it reads go (by delete).
  ~TKoUserVideoPlayer() override { TerminateAndWait(); }

  Integer GetVideoDeviceCount() override { return 1; }
  std::string GetVideoDeviceList(Integer) override { return "User mode"; }
  void SetVideoDeviceIndex(Integer) override { FVideoDeviceIndex = 0; }
  void SetVideoResolution(TKoVideoResolution Value) override;
  TKoVideoResolution VideoResolution() const { return FVideoResolution.load(); }
  Integer ResWidth() const { return FResWidth.load(); }
  Integer ResHeight() const { return FResHeight.load(); }

protected:
  void NextFrame() override;

private:
  std::atomic<TKoVideoResolution> FVideoResolution{ko160_120};
  std::atomic<Integer> FResWidth{160};
  std::atomic<Integer> FResHeight{120};
};

}  // namespace kelvora
