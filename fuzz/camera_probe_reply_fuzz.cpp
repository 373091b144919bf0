// The MJPEG probe's check of a camera's reply bytes, and the expansion of URL
// templates with user names and passwords typed by users. The whole input is
// the reply; split at its first zero byte it is also a template and a
// password.
#include <string>

#include "camera/fmxZkoIPCamList.h"
#include "net/fmxZkoURL.h"
#include "support/fuzz_input.h"

using namespace kelvora;

namespace {

class FuzzCam : public IKoIPCamValues {
public:
  std::string Secret;
  TKoDeviceType DeviceType() const override { return kodtIPCamera; }
  std::string CameraHost() const override { return "cam"; }
  Word CameraPort() const override { return 8080; }
  Word RTSPPort() const override { return 554; }
  Integer CameraChannel() const override { return 1; }
  TKoVideoResolution VideoResolution() const override { return koDefault; }
  Integer FramePerSecInt() const override { return 25; }
  std::string UserName() const override { return Secret; }
  std::string UserPassword() const override { return Secret; }
  std::string Agent() const override { return {}; }
  TKoCamProxyValues Proxy() const override { return {}; }
  TKoTimeOut MJPEGTimeOut() const override { return kotShort; }
  TKoTimeOut SearchHTTPTimeOut() const override { return kotShort; }
  TKoTimeOut SearchRTSPTimeOut() const override { return kotShort; }
  bool AreCommandsLocked() const override { return false; }
  bool IsAborting() const override { return false; }
  TKoCameraTypes IPCameraTypes() const override { return {}; }
  TKoProtocolVersion ProtocolVersion() const override { return kopvVer1; }
  TKoUserAccess UserAccess() const override { return uaNone; }
  TKoQualityType Quality() const override { return qtStandard; }
  TKoCamFocus FocusType() const override { return kocfFocusAuto; }
  Integer FocusDistance() const override { return 0; }
  TKoVideoMode VideoMode() const override { return vm50HZ; }
  Integer Brightness() const override { return 0; }
  Integer Contrast() const override { return 0; }
  Integer Hue() const override { return 0; }
  Integer Saturation() const override { return 0; }
  Integer Sharpness() const override { return 0; }
  Integer Flip() const override { return 0; }
  Integer DLinkModelIndex() const override { return 0; }
  std::string AxisParamScriptName() const override { return {}; }
  Word CameraSearchTimeOut() const override { return 3000; }
  Word MaxCameraSearchThreadCount() const override { return 40; }
  // Nothing here stores a reply.
  TKoCameraParameters* Parameters() const override { return nullptr; }
  TKoCamUserCollection* Users() const override { return nullptr; }
  void LockCommands() override {}
  void UnlockCommands() override {}
  void BeginStore() override {}
  void EndStore() override {}
  void DoSetVideoResolution(TKoVideoResolution) override {}
  void DoSetQuality(TKoQualityType) override {}
  void DoSetFocusType(TKoCamFocus) override {}
  void DoSetFocusDistance(Integer) override {}
  void DoSetVideoMode(TKoVideoMode) override {}
  void DoSetBrightness(Integer) override {}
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string all = fuzz::TextOf(Data, Size);
  (void)KoIsMJPEGProbeReply(all);

  FuzzCam cam;
  std::string tmpl;
  fuzz::SplitAtZero(Data, Size, tmpl, cam.Secret);
  const std::string url = PrepareURL(cam, tmpl);
  // An inserted value never brings a character that could end or split it.
  const std::string enc = URLEncodeComponent(cam.Secret);
  if (enc.find_first_of(":/@?&=# ") != std::string::npos) __builtin_trap();
  if (URLDecode(enc) != cam.Secret) __builtin_trap();
  (void)url;
  return 0;
}
