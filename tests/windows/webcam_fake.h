// A web camera whose seventeen properties live in memory, with the device's
// ranges and capability flags chosen by the test: the technique-independent
// logic and the properties dialog run on it. No device, no worker.
#pragma once

#include <array>
#include <map>

#include "windows/fmxZkoCustomWebCam.h"

namespace kelvora::wintest {

// Keeps each offered property as an entry in one map, which the range, value, default and
// auto-mode methods all reach through At, so a property that was not offered throws from any of
// them. A test calls Offer first, then runs the code under test and reads Props, Sets and Gets
// directly.
class TFakeWebCam : public TKoCustomWebCam {
public:
  struct Prop {
    Integer Min = 0, Max = 0, Step = 1, Default = 0, Mode = 0;
    Integer Value = 0;
    bool Auto = false;
  };

  TFakeWebCam() : TKoCustomWebCam(true) {}

  // Offers P with that range; its value starts at the default.
  void Offer(TKoWebCamProperty P, Integer Min, Integer Max, Integer Step, Integer Default, Integer Mode) {
    // Default fills two places, the default and the current value: Offer(P, 0, 255, 5, 128, 1)
    // starts at Value 128 with Auto off. Offering P again replaces the whole entry, losing a
    // changed value.
    Props[P] = Prop{Min, Max, Step, Default, Mode, Default, false};
  }

  std::map<TKoWebCamProperty, Prop> Props;
  bool FlipH = false, FlipV = false;
  int Sets = 0;  // SetPropertyValue calls
  int Gets = 0;  // GetPropertyValue calls

  TKoWebCamProperties AvailableProperties() override {
    TKoWebCamProperties set = 0;
    // The map's keys alone decide the set, so with nothing offered it is 0.
    for (const auto& [p, v] : Props) set |= KoxWebCamPropertyBit(p);
    return set;
  }
  Integer GetPropertyValue(TKoWebCamProperty P) override {
    ++Gets;
    return At(P).Value;
  }
  void SetPropertyValue(TKoWebCamProperty P, Integer Value) override {
    // Counted before the lookup, so a call that throws still counts.
    ++Sets;
    // Stored as given, with no clamping to Min and Max or rounding to Step.
    At(P).Value = Value;
    // A manual value ends auto mode, whereas switching auto mode leaves the value alone.
    At(P).Auto = false;
  }
  bool GetPropertyAutoMode(TKoWebCamProperty P) override { return At(P).Auto; }
  void SetPropertyAutoMode(TKoWebCamProperty P, bool Value) override { At(P).Auto = Value; }
  void GetPropertyRange(TKoWebCamProperty P, Integer& MinValue, Integer& MaxValue, Integer& Step,
                        Integer& ControlMode) override {
    const Prop& p = At(P);
    MinValue = p.Min, MaxValue = p.Max, Step = p.Step, ControlMode = p.Mode;
  }
  Integer GetPropertyDefaultValue(TKoWebCamProperty P) override { return At(P).Default; }
  bool GetFlipHorizontally() override { return FlipH; }
  bool GetFlipVertically() override { return FlipV; }

  void SetFramePerSec(Double) override {}
  void SetVideoResolution(TKoVideoResolution) override {}
  void CreateVideoDeviceList() override {}
  void SetVideoDevice(Integer) override {}
  void SetVideoDeviceIndex(Integer) override {}
  void Stop() override {}
  bool IsVideoPlaying() override { return false; }
  void DestroyVideoDevice() override {}
  void PlayVideoStream() override {}
  Integer GetVideoDeviceCount() override { return 1; }
  std::string GetVideoDeviceList(Integer) override { return "Fake camera"; }
  std::string GetVideoDeviceIdList(Integer) override { return "fake:0"; }
  void FillVideoDeviceList(TStrings*) override {}
  Integer GetCamVideoModeCount() override { return 0; }
  // No index is valid while the mode count is 0.
  Integer GetCamVideoModeIndex() override { return -1; }
  bool GetCamCurrentVideoMode(TKoCamVideoMode&) override { return false; }
  bool SetCamVideoMode(Integer) override { return false; }
  bool GetCamVideoMode(Integer, TKoCamVideoMode&) override { return false; }

protected:
  void Execute() override {}

private:
  Prop& At(TKoWebCamProperty P) {
    // Uses find because operator[] would insert the missing property, and AvailableProperties
    // would then report it.
    auto it = Props.find(P);
    if (it == Props.end()) throw EKoMediaError(KoxWebCamResString(kKoResWebCamPropertyNotSupported));
    return it->second;
  }
};

}  // namespace kelvora::wintest
