// The controls of a video capture device (V4L2: brightness, exposure, pan,
// ...), reached on a descriptor of their own beside the one the capture
// element streams from. Used on the caller's thread (the main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvora {

struct TKoControlRange {
  int32_t Min = 0, Max = 0, Step = 1, Default = 0;
};

class IKoVideoControls {
public:
  virtual ~IKoVideoControls() = default;
  // False when the device has no such control (or it is disabled).
  virtual bool QueryRange(uint32_t Id, TKoControlRange& Range) = 0;
  virtual bool Get(uint32_t Id, int32_t& Value) = 0;
  virtual bool Set(uint32_t Id, int32_t Value) = 0;
};

// V4L2 control ids, as <linux/v4l2-controls.h> numbers them.
namespace v4l2cid {
inline constexpr uint32_t Brightness = 0x00980900, Contrast = 0x00980901, Saturation = 0x00980902,
                          Hue = 0x00980903, AutoWhiteBalance = 0x0098090c, Gamma = 0x00980910,
                          Gain = 0x00980913, AutoGain = 0x00980912, HueAuto = 0x00980919,
                          WhiteBalanceTemperature = 0x0098091a, Sharpness = 0x0098091b,
                          BacklightCompensation = 0x0098091c, AutoBrightness = 0x00980920;
inline constexpr uint32_t ExposureAuto = 0x009a0901, ExposureAbsolute = 0x009a0902, PanAbsolute = 0x009a0908,
                          TiltAbsolute = 0x009a0909, FocusAbsolute = 0x009a090a, FocusAuto = 0x009a090c,
                          ZoomAbsolute = 0x009a090d, IrisAbsolute = 0x009a0911;
// Values of ExposureAuto.
inline constexpr int32_t ExposureAutoAuto = 0, ExposureManual = 1, ExposureAperturePriority = 3;
}  // namespace v4l2cid

// The controls of the device at Path (a V4L2 node such as /dev/video0); nil
// when it cannot be opened. Tests replace the opener with their own backend;
// nil restores the V4L2 one.
using TKoVideoControlsOpener = std::function<std::unique_ptr<IKoVideoControls>(const std::string& Path)>;
std::unique_ptr<IKoVideoControls> KoxOpenVideoControls(const std::string& Path);
void KoxSetVideoControlsOpener(TKoVideoControlsOpener Opener);

}  // namespace kelvora
