// A camera for the camera reply fuzz targets: fixed settings, and a real
// configuration tree, user list and command lock for the parsers to store
// into.
#pragma once

#include <memory>
#include <string>

#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamList.h"

namespace kelvora::fuzz {

class BrandHostCam : public IKoIPCamValues {
public:
  BrandHostCam() { FLock.Ready(); }
  std::string User = "admin", Password = "pw";
  // Parsers must close every store bracket they open.
  bool Balanced() const { return !FLock.IsLocked(); }

  TKoDeviceType DeviceType() const override { return kodtIPCamera; }
  std::string CameraHost() const override { return "cam"; }
  Word CameraPort() const override { return 8080; }
  Word RTSPPort() const override { return 554; }
  Integer CameraChannel() const override { return 1; }
  TKoVideoResolution VideoResolution() const override { return koDefault; }
  Integer FramePerSecInt() const override { return 25; }
  std::string UserName() const override { return User; }
  std::string UserPassword() const override { return Password; }
  std::string Agent() const override { return {}; }
  TKoCamProxyValues Proxy() const override { return {}; }
  TKoTimeOut MJPEGTimeOut() const override { return kotShort; }
  TKoTimeOut SearchHTTPTimeOut() const override { return kotShort; }
  TKoTimeOut SearchRTSPTimeOut() const override { return kotShort; }
  bool AreCommandsLocked() const override { return FLock.IsLocked(); }
  bool IsAborting() const override { return false; }
  TKoCameraTypes IPCameraTypes() const override { return {}; }
  TKoProtocolVersion ProtocolVersion() const override { return kopvVer1; }
  TKoUserAccess UserAccess() const override { return uaAdmin; }
  TKoQualityType Quality() const override { return qtStandard; }
  TKoCamFocus FocusType() const override { return kocfFocusAuto; }
  Integer FocusDistance() const override { return 0; }
  TKoVideoMode VideoMode() const override { return vm50HZ; }
  Integer Brightness() const override { return FBrightness; }
  Integer Contrast() const override { return 0; }
  Integer Hue() const override { return 0; }
  Integer Saturation() const override { return 0; }
  Integer Sharpness() const override { return 0; }
  Integer Flip() const override { return 0; }
  Integer DLinkModelIndex() const override { return 1; }
  std::string AxisParamScriptName() const override { return "param"; }
  Word CameraSearchTimeOut() const override { return 3000; }
  Word MaxCameraSearchThreadCount() const override { return 40; }
  TKoCameraParameters* Parameters() const override { return FParameters.get(); }
  TKoCamUserCollection* Users() const override { return FUsers.get(); }
  void LockCommands() override { FLock.Lock(); }
  void UnlockCommands() override { FLock.Unlock(); }
  void BeginStore() override { FLock.BeginStore(); }
  void EndStore() override { FLock.EndStore(); }
  void DoSetVideoResolution(TKoVideoResolution) override {}
  void DoSetQuality(TKoQualityType) override {}
  void DoSetFocusType(TKoCamFocus) override {}
  void DoSetFocusDistance(Integer) override {}
  void DoSetVideoMode(TKoVideoMode) override {}
  void DoSetBrightness(Integer V) override { FBrightness = V; }
  void DoSetContrast(Integer) override {}
  void DoSetHue(Integer) override {}
  void DoSetSaturation(Integer) override {}
  void DoSetSharpness(Integer) override {}
  void DoSetFlip(Integer) override {}
  void DoSetDLinkModelIndex(Integer) override {}
  void DoSetAxisParamScriptName(const std::string&) override {}
  void DoSetIPCameraTypes(TKoCameraTypes) override {}
  void DoSetProtocolVersion(TKoProtocolVersion) override {}
  void DoSetUserAccess(TKoUserAccess) override {}

private:
  TKoCommandLock FLock;
  Integer FBrightness = 0;
  const std::unique_ptr<TKoCameraParameters> FParameters = std::make_unique<TKoCameraParameters>(nullptr);
  const std::unique_ptr<TKoCamUserCollection> FUsers = std::make_unique<TKoCamUserCollection>(nullptr);
};

}  // namespace kelvora::fuzz
