// Foscam cameras of the CGIProxy generation: every request goes to one
// gateway script with the command in "cmd=", replies are small XML
// documents ("<CGI_Result>...").
#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "net/fmxZkoURL.h"

namespace kelvora {

using API = TKoFoscamAPI_Ver1_2;

std::string API::GetUserAndPasswordCGI(const std::string& User, const std::string& Password) {
  if (User.empty()) return {};
  return "&usr=" + URLEncodeComponent(User) + "&pwd=" + URLEncodeComponent(Password);
}

std::string API::DoGetCGI(const std::string& Host, Word Port, const std::string& Cmd,
                          const std::string& UserName, const std::string& Password,
                          const std::string& ExtraParams) {
  if (Cmd.empty()) return {};
  return "http://" + GetHTTPHost(Host, Port) + "/cgi-bin/CGIProxy.fcgi?cmd=" + URLEncodeComponent(Cmd) +
         ExtraParams + GetUserAndPasswordCGI(UserName, Password);
}

std::string API::GetCGI(const IKoIPCamValues* Camera, const std::string& Cmd,
                        const std::string& ExtraParams) {
  return DoGetCGI(Camera->CameraHost(), Camera->CameraPort(), Cmd, Camera->UserName(), Camera->UserPassword(),
                  ExtraParams);
}

bool API::CallMethodStr(IKoIPCamValues* Camera, const std::string& Cmd, const std::string& ExtraParams) {
  return KoCamExecuteURL(*Camera, GetCGI(Camera, Cmd, ExtraParams));
}

std::string API::GetChannelName(const IKoIPCamValues*) { return "Sub"; }
std::string API::GetStreamType(IKoIPCamValues*, bool& Aborted) {
  Aborted = false;
  return "0";
}

#define KO_STUB_READ(Name)                         \
  bool API::Name(IKoIPCamValues*, bool& Aborted) { \
    Aborted = false;                               \
    return false;                                  \
  }
KO_STUB_READ(GetDateTime)
KO_STUB_READ(GetNetwork)
KO_STUB_READ(GetWirelessLan)
KO_STUB_READ(GetMailService)
KO_STUB_READ(GetFtpService)
KO_STUB_READ(GetAlarmService)
KO_STUB_READ(GetDecoder)
KO_STUB_READ(GetDecoderAndVideoResolution)
KO_STUB_READ(GetPTZSettings)
KO_STUB_READ(GetLedSettings)
KO_STUB_READ(GetCameraParameters)
KO_STUB_READ(GetImageSettings)
KO_STUB_READ(GetUsers)
#undef KO_STUB_READ

bool API::ParseDateTime(IKoIPCamValues*, const std::string&) { return false; }
bool API::ParseNetwork(IKoIPCamValues*, const std::string&) { return false; }
bool API::ParseWirelessLan(IKoIPCamValues*, const std::string&) { return false; }
bool API::ParseMailService(IKoIPCamValues*, const std::string&) { return false; }
bool API::ParseFtpService(IKoIPCamValues*, const std::string&) { return false; }
bool API::ParseAlarmService(IKoIPCamValues*, const std::string&, const std::string&, const std::string&,
                            const std::string&) {
  return false;
}
bool API::ParseDecoder(IKoIPCamValues*, const std::string&, const std::string&, bool) { return false; }
bool API::ParsePTZSettings(IKoIPCamValues*, const std::string&) { return false; }
bool API::ParseLedSettings(IKoIPCamValues*, const std::string&) { return false; }
bool API::ParseCameraParameters(IKoIPCamValues*, const std::string&, const std::string&) { return false; }
bool API::ParseImageSettings(IKoIPCamValues*, const std::string&, const std::string&, const std::string&,
                             const std::string&) {
  return false;
}
bool API::ParseUsers(IKoIPCamValues*, const std::string&) { return false; }
bool API::ParseWirelessLanScanResults(IKoIPCamValues*, const std::string&) { return false; }

std::string API::SetDateTimeURL(IKoIPCamValues*, Integer) { return {}; }
std::string API::SetNetworkURL(IKoIPCamValues*, Integer) { return {}; }
std::string API::SetWirelessLanURL(IKoIPCamValues*, Integer) { return {}; }
std::string API::SetMailServiceURL(IKoIPCamValues*, Integer) { return {}; }
std::string API::SetFtpServiceURL(IKoIPCamValues*, Integer) { return {}; }
std::string API::SetAlarmServiceURL(IKoIPCamValues*, Integer) { return {}; }
std::string API::SetAlarmServiceURL_MotionDetect(IKoIPCamValues*) { return {}; }
std::string API::SetAlarmServiceURL_Record(IKoIPCamValues*) { return {}; }
std::string API::SetAlarmServiceURL_Snap(IKoIPCamValues*) { return {}; }
std::string API::SetDecoderURL(IKoIPCamValues*, Integer) { return {}; }
std::string API::SetPTZSettingsURL(IKoIPCamValues*, Integer) { return {}; }
std::string API::SetLedSettingsURL(IKoIPCamValues*, Integer) { return {}; }

std::string API::ResolutionCode(TKoVideoResolution) { return {}; }
TKoVideoResolution API::ResolutionOfCode(Integer) { return ko640_480; }
UInt64 API::ScheduleNumber(const IKoIPCamValues*, Integer) { return 0; }

bool API::AddUser(IKoIPCamValues*, Integer) { return false; }
bool API::DeleteUser(IKoIPCamValues*, Integer) { return false; }
bool API::ModifyUser(IKoIPCamValues*, Integer) { return false; }
bool API::WirelessLanScan(IKoIPCamValues*) { return false; }
bool API::GetWirelessLanScanResults(IKoIPCamValues*) { return false; }
bool API::UpgradeFirmware(IKoIPCamValues*, const std::string&) { return false; }
bool API::BackupConfig(IKoIPCamValues*, const std::string&, std::string& Res) {
  Res.clear();
  return false;
}
bool API::RestoreFactorySettings(IKoIPCamValues*) { return false; }
bool API::Reboot(IKoIPCamValues*) { return false; }
bool API::ResetImageSettings(IKoIPCamValues*) { return false; }
bool API::Log(IKoIPCamValues*, std::string& Res) {
  Res.clear();
  return false;
}
bool API::SwitchLed(IKoIPCamValues*, bool) { return false; }
bool API::SetFlip(IKoIPCamValues*, const std::string&) { return false; }
bool API::DoSetFlip(IKoIPCamValues*, bool, bool) { return false; }
std::string API::GetMJpegURL2(IKoIPCamValues*) { return {}; }

bool API::CallMethod(IKoIPCamValues*, TKoCamMethod, const std::string&, std::string& Res) {
  Res.clear();
  return false;
}
std::string API::SetPropURL(IKoIPCamValues*, TKoCamProperty, const std::string&) { return {}; }
std::string API::GetMJpegURL(IKoIPCamValues*) { return {}; }
std::string API::GetH264URL(IKoIPCamValues*) { return {}; }
bool API::GetColorControlPropertyRange(IKoIPCamValues*, TKoColorControlProperty, Integer&, Integer&, Integer&,
                                       Integer&) {
  return false;
}
std::string API::GetMoveURL(IKoIPCamValues*, TKoCamMovementEx) { return {}; }
std::string API::GetStopURL(IKoIPCamValues*, TKoCamMovementEx) { return {}; }
TKoCamProperties API::GetAvailableProperties(TKoCamPropertyGroup) { return {}; }
TKoCamMethods API::GetAvailableMethods(TKoCamPropertyGroup) { return {}; }
TKoCamAPIGetFunction API::GetGetFunc(TKoCamPropertyGroup) { return nullptr; }
TKoCamAPIURLFunction API::GetSetURLFunc(TKoCamPropertyGroup) { return nullptr; }

const TKoIPCamProtocol* API::Protocol() {
  static const TKoIPCamProtocol table;
  return &table;
}

}  // namespace kelvora
