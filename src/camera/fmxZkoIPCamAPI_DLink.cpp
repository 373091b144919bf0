// D-Link cameras and video servers: stream and snapshot paths by model
// family, the model, firmware and name read from "isystem.cgi", the name
// written through "system.cgi".
#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "net/fmxZkoURL.h"

namespace kelvora {

namespace {

// Family n is kFamilies[n - 1]; a name resolves to the first family that
// lists it.
const std::array<std::vector<std::string_view>, 6> kFamilies = {{
    {"DCS-930",  "DCS-1100", "DCS-1130", "DCS-2102",  "DCS-2121", "DCS-3110", "DCS-3410",
     "DCS-3411", "DCS-3415", "DCS-3430", "DCS-3710",  "DCS-5230", "DCS-5605", "DCS-5635",
     "DCS-6111", "DCS-6410", "DCS-6510", "DCS-6511",  "DCS-6817", "DCS-6818", "DCS-7110",
     "DCS-7410", "DCS-7510", "DCS-7510", "DVS-210-1", "DVS-310-1"},
    {"DCS-910", "DCS-920"},
    {"DCS-3110", "DCS-5610", "DCS-6110"},
    {"DCS-900"},
    {"DCS-2000+", "DCS-2100", "DCS-2120", "DCS-3230", "DCS-5220", "DCS-5300", "DCS-6620(G)"},
    {"DVS-104", "DVS-301"},
}};

// Paths are relative to the camera's root, without a leading slash, and some already carry a query
// of their own.
struct TFamilyPaths {
  const char* MJpeg;
  const char* Snapshot;
};
// Rows run in step with kFamilies: row n - 1 serves family n. A new family needs a row here, an
// entry there and a higher bound in PathsOf.
const TFamilyPaths kPaths[6] = {
    {"video/mjpg.cgi", "image/jpeg.cgi"},
    {"mjpeg.cgi", "image.jpg"},
    {"video.mjpg", "cgi-bin/viewer/video.jpg"},
    {"video.cgi", "video.jpg?resolution=640x480"},
    {"cgi-bin/video.jpg", "cgi-bin/video.jpg"},
    {"cgi-bin/video.cgi?cam=1&quality=5&size=5", "cgi-bin/video.jpg?cam=1&quality=1&size=1"},
};

// Turns the 1-based family number into its row. 0, which GetModelIndex gives for an unknown model,
// and numbers above 6 give nullptr, and the URL builders turn that into an empty string.
const TFamilyPaths* PathsOf(Integer ModelIndex) {
  return ModelIndex >= 1 && ModelIndex <= 6 ? &kPaths[ModelIndex - 1] : nullptr;
}

}  // namespace

// Takes the text between the first opening and the first closing tag. In
// "<product>DCS-900</product>" the opening tag is 9 characters long, so the name starts at 9, the
// closing tag is found at 16 and 7 characters are returned. A missing tag, an empty element or a
// closing tag that comes first gives an empty name.
std::string TKoDLinkAPI::GetModelName(const std::string& Reply) {
  const size_t open = Reply.find("<product>");
  const size_t close = Reply.find("</product>");
  if (open == std::string::npos || close == std::string::npos) return {};
  const size_t start = open + 9;
  return close > start ? Reply.substr(start, close - start) : std::string();
}

std::string TKoDLinkAPI::GetModelNameOfProbeReply(const std::string& Reply) {
  std::string name = GetModelName(Reply);
  // The tagged form wins; the "system.modelname" line is consulted only when the tags yield
  // nothing.
  if (name.empty()) name = KoLineValue(Reply, "system.modelname");
  return name;
}

// Upper-cases the name and then wants an exact match, so "dcs-930" gives 1 but "DCS-930L" gives 0.
// "DCS-3110" stands in families 1 and 3 and resolves to 1, so the order of the families matters.
Integer TKoDLinkAPI::GetModelIndex(const std::string& ModelName) {
  std::string upper = ModelName;
  // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  for (size_t f = 0; f < kFamilies.size(); ++f)
    if (std::find(kFamilies[f].begin(), kFamilies[f].end(), upper) != kFamilies[f].end())
      return Integer(f + 1);
  return 0;
}

std::string TKoDLinkAPI::DoGetCGI(const std::string& Host, Word Port, const std::string& Script,
                                  const std::string& UserName, const std::string& Password,
                                  const std::string& Params) {
  return KoCamRequestURL(Host, Port, Script, UserName, Password, Params);
}

std::string TKoDLinkAPI::GetCGI(const IKoIPCamValues* Camera, const std::string& Script,
                                const std::string& Params) {
  return DoGetCGI(Camera->CameraHost(), Camera->CameraPort(), Script, Camera->UserName(),
                  Camera->UserPassword(), Params);
}

std::string TKoDLinkAPI::DoGetSnapshopCommand(const std::string& Host, Word Port, const std::string& UserName,
                                              const std::string& Password, Integer ModelIndex) {
  const TFamilyPaths* paths = PathsOf(ModelIndex);
  return paths ? DoGetCGI(Host, Port, paths->Snapshot, UserName, Password, {}) : std::string();
}

std::string TKoDLinkAPI::GetSnapshopCommand(const IKoIPCamValues* Camera) {
  return DoGetSnapshopCommand(Camera->CameraHost(), Camera->CameraPort(), Camera->UserName(),
                              Camera->UserPassword(), Camera->DLinkModelIndex());
}

std::string TKoDLinkAPI::GetMJpegURL(IKoIPCamValues* Camera) {
  const TFamilyPaths* paths = PathsOf(Camera->DLinkModelIndex());
  return paths ? GetCGI(Camera, paths->MJpeg, {}) : std::string();
}

// The RTSP path is the same for every family, so the model index is not consulted and the result
// is never empty.
std::string TKoDLinkAPI::GetH264URL(IKoIPCamValues* Camera) {
  return "rtsp://" + GetRTSPUserPart(*Camera) + Camera->CameraHost() + GetRTSPPortPart(*Camera) +
         "/live1.sdp";
}

bool TKoDLinkAPI::ParseCameraParameters(IKoIPCamValues* Camera, const std::string& Reply) {
  bool hasModel = false, hasVersion = false, hasName = false;
  // One "key=value" per line; a value runs to its line end.
  const std::string model = KoLineValue(Reply, "Model", &hasModel);
  const std::string version = KoLineValue(Reply, "FirmwareVersion", &hasVersion);
  const std::string name = KoLineValue(Reply, "CameraName", &hasName);
  // Tested before the store bracket opens, so a reply with none of the three keys leaves the
  // camera untouched.
  if (!hasModel && !hasVersion && !hasName) return false;
  TKoStoreBracket store(*Camera);
  TKoCameraParameters* params = Camera->Parameters();
  if (!params) return true;
  // Model and version are stored even if their keys were absent; the name is stored only if its
  // key was there, so a reply without it keeps the current alias.
  params->SetID(model);
  params->SetVersion(version);
  if (hasName) params->SetAliasFromAPI(name);
  return true;
}

bool TKoDLinkAPI::GetCameraParameters(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  const std::string reply = KoCamReadReply(*Camera, GetCGI(Camera, "isystem.cgi", {}));
  if (reply.empty()) return false;
  return ParseCameraParameters(Camera, reply);
}

bool TKoDLinkAPI::CallMethod(IKoIPCamValues*, TKoCamMethod, const std::string&, std::string& Res) {
  Res.clear();
  return false;
}

// The alias is the only writable property; for the others an empty string means there is no
// request to send.
std::string TKoDLinkAPI::SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value) {
  if (Prop != kocp_dmAlias) return {};
  // Encoding keeps a "&" or "=" inside the name from being read as a further parameter.
  return GetCGI(Camera, "system.cgi", "CameraName=" + URLEncode(Value));
}

TKoCamProperties TKoDLinkAPI::GetAvailableProperties(TKoCamPropertyGroup Group) {
  if (Group == kocpParameters) return {kocp_dmID, kocp_dmVersion, kocp_dmAlias};
  return {};
}

TKoCamMethods TKoDLinkAPI::GetAvailableMethods(TKoCamPropertyGroup) { return {}; }

TKoCamAPIGetFunction TKoDLinkAPI::GetGetFunc(TKoCamPropertyGroup Group) {
  return Group == kocpParameters ? &GetCameraParameters : nullptr;
}

const TKoIPCamProtocol* TKoDLinkAPI::Protocol() {
  // Built on the first call and shared by later ones, so the returned pointer stays valid until
  // program exit and the caller must not free it.
  static const TKoIPCamProtocol table = KoProtocolOf<TKoDLinkAPI>();
  return &table;
}

}  // namespace kelvora
