// Test helper: the fake camera's endless multipart MJPEG stream that the
// camera road tests play, four solid 64x48 frames in turn, 25 a second.
#pragma once

#include "camera/fake_ip_camera.h"
#include "display/pipeline_support.h"

namespace kelvora::test {

inline FakeIpCamera::Route SolidStreamRoute() {
  FakeIpCamera::Route r;
  r.Stream = true;
  r.AutoIntervalMs = 40;
  for (int k = 0; k < 4; ++k) {
    const auto jpeg = pipetest::SolidJpeg(k, 64, 48);
    r.AutoFrames.emplace_back(jpeg.begin(), jpeg.end());
  }
  return r;
}

}  // namespace kelvora::test
