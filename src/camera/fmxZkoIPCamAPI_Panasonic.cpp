// Panasonic cameras: the "nph" scripts for the MJPEG stream, pan/tilt moves
// (two requests for a diagonal), brightness and focus, the title and a
// restart.
#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "net/fmxZkoURL.h"

namespace kelvora {

namespace {

// The resolution text of the MJPEG stream; above 640x480 the largest.
std::string StreamResolution(TKoVideoResolution R) {
  switch (R) {
    case koDefault:
      return {};
    case ko160_120:
      return "192x144";
    case ko320_240:
      return "320x240";
    default:
      return "640x480";
  }
}

// The resolution text of a move request: nothing above 640x480.
std::string MoveResolution(TKoVideoResolution R) {
  // The comparison relies on TKoVideoResolution being declared in rising order of size. koDefault
  // comes out empty on either side of it, because StreamResolution has no text for it either.
  return R > ko640_480 ? std::string() : StreamResolution(R);
}

// Returns string literals, so the caller frees nothing; a quality without its own case counts as
// Standard.
const char* QualityText(TKoQualityType Q) {
  switch (Q) {
    case qtFavorMotion:
      return "Motion";
    case qtFavorClarity:
      return "Clarity";
    default:
      return "Standard";
  }
}

std::string Kind(const IKoIPCamValues* Camera) { return Camera->UserAccess() == uaAdmin ? "1" : "0"; }

}  // namespace

std::string TKoPanasonicAPI::DoGetCGI(const std::string& Host, Word Port, const std::string& Script,
                                      const std::string& UserName, const std::string& Password,
                                      const std::string& Params) {
  return KoCamRequestURL(Host, Port, Script, UserName, Password, Params);
}

// Adds the camera's host, port and credentials, so the other methods name just a script and its
// parameters. GetH264URL does not go through here.
std::string TKoPanasonicAPI::GetCGI(const IKoIPCamValues* Camera, const std::string& Script,
                                    const std::string& Params) {
  return DoGetCGI(Camera->CameraHost(), Camera->CameraPort(), Script, Camera->UserName(),
                  Camera->UserPassword(), Params);
}

// Brightness and focus mode share these codes. The empty text for other values tells SetPropURL
// that there is nothing to send.
std::string TKoPanasonicAPI::ValueCode(Integer Value) {
  switch (Value) {
    case 0:
      return "5";
    case 1:
      return "4";
    case 2:
      return "6";
    default:
      return {};
  }
}

// Inverts ValueCode by trying its inputs, so there is no second table to keep in step, but the
// loop bound must grow with the switch there. Code "6" fails for 0 and 1 and gives 2. On failure
// Value keeps what it held.
bool TKoPanasonicAPI::CodeValue(std::string_view Code, Integer& Value) {
  Integer code = 0;
  if (!KoParseInteger(Code, code)) return false;
  for (Integer v = 0; v <= 2; ++v)
    if (ValueCode(v) == std::to_string(code)) {
      Value = v;
      return true;
    }
  return false;
}

// Aborted is set to false and not touched again, so the outcome is in the return value alone.
bool TKoPanasonicAPI::GetImageSettings(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return ParseImageSettings(
      Camera, KoCamReadReply(*Camera, GetCGI(Camera, "Get", "Func=Bright&Kind=" + Kind(Camera))));
}

bool TKoPanasonicAPI::ParseImageSettings(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!URLC_HasValue(Reply, "Data")) return false;
  // The camera answers with its code; the camera's Brightness holds the
  // value the code stands for, so it can be written back as read.
  Integer value = 0;
  // Both checks come before the bracket, so a reply without Data or with an unlisted code leaves
  // the camera's values as they were.
  if (!CodeValue(URLC_GetValue(Reply, "Data"), value)) return false;
  // Needs a name: an unnamed bracket would be gone before DoSetBrightness runs.
  TKoStoreBracket store(*Camera);
  Camera->DoSetBrightness(value);
  return true;
}

bool TKoPanasonicAPI::Reboot(IKoIPCamValues* Camera) {
  return KoCamExecuteURL(*Camera, GetCGI(Camera, "nphRestart", "PAGE=Restart&Restart=OK"));
}

bool TKoPanasonicAPI::CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string&,
                                 std::string& Res) {
  Res.clear();
  // The && sends the restart only for kocm_dmRebootDevice; another method returns false without a
  // request.
  return Method == kocm_dmRebootDevice && Reboot(Camera);
}

// Builds the address and sends nothing; an empty result means that the property or the value has
// no request.
std::string TKoPanasonicAPI::SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop,
                                        const std::string& Value) {
  Integer v = 0;
  switch (Prop) {
    case kocp_dmAlias:
      return GetCGI(Camera, "nphManipulateCamera", "PAGE=NameTime&HeadingName=" + URLEncode(Value));
    case kocp_Brightness: {
      // A value without a code has no request (never an empty "&Data=").
      const std::string code = KoParseInteger(Value, v) ? ValueCode(v) : std::string();
      if (code.empty()) return {};
      // For an admin and Value "2" the parameters are Func=Bright&Kind=1&Data=6. Save is added
      // after GetCGI has returned, which needs the parameters to be the last part of the address.
      return GetCGI(Camera, "Set", "Func=Bright&Kind=" + Kind(Camera) + "&Data=" + code) + "&Save=OK";
    }
    case kocp_FocusType: {
      const std::string code = KoParseInteger(Value, v) ? ValueCode(v) : std::string();
      if (code.empty()) return {};
      return GetCGI(Camera, "Set", "Func=Focus&Kind=" + Kind(Camera) + "&FocusMode=" + code);
    }
    case kocp_FocusDist:
      // Compared as text, so just these two exact spellings pass. Unlike FocusMode, the value goes
      // out as it is, without ValueCode.
      if (Value != "1" && Value != "2") return {};
      return GetCGI(Camera, "Set", "Func=Focus&Kind=" + Kind(Camera) + "&Dist=" + Value);
    default:
      return {};
  }
}

std::string TKoPanasonicAPI::GetMJpegURL(IKoIPCamValues* Camera) {
  // koDefault leaves Resolution out of the query altogether. ko320_240 with qtFavorMotion gives
  // Resolution=320x240&Quality=Motion.
  const TKoVideoResolution r = Camera->VideoResolution();
  std::string params;
  // Appended: gcc 12 falsely warns on "text" + a temporary string.
  if (r != koDefault) params.append("Resolution=").append(StreamResolution(r)).append(1, '&');
  params += std::string("Quality=") + QualityText(Camera->Quality());
  return GetCGI(Camera, "nphMotionJpeg", params);
}

std::string TKoPanasonicAPI::GetH264URL(IKoIPCamValues* Camera) {
  // No separators are added here, so the user part and the port part must bring their own.
  return "rtsp://" + GetRTSPUserPart(*Camera) + Camera->CameraHost() + GetRTSPPortPart(*Camera) +
         "/ONVIF/MediaInput";
}

bool TKoPanasonicAPI::GetColorControlPropertyRange(IKoIPCamValues*, TKoColorControlProperty Prop,
                                                   Integer& Min, Integer& Max, Integer& Default,
                                                   Integer& Step) {
  Step = 1;
  Default = 0;
  const bool known = Prop == koccpBrightness;
  Min = known ? -4 : 0;
  Max = known ? 4 : 0;
  return known;
}

std::string TKoPanasonicAPI::DoGetMoveURL(IKoIPCamValues* Camera, const std::string& Direction) {
  // For a size above ko640_480 the request still carries Resolution, with an empty value.
  return GetCGI(Camera, "nphControlCamera",
                "Direction=" + Direction + "&Resolution=" + MoveResolution(Camera->VideoResolution()) +
                    "&Quality=" + QualityText(Camera->Quality()) +
                    "&RPeriod=0&Size=STD&PresetOperation=Move");
}

// A diagonal is split with the pan in URL1 and the tilt in URL2: kodUpLeft becomes PanLeft, then
// TiltUp. A Direction without a case leaves both empty, so test them before sending.
void TKoPanasonicAPI::GetMoveURLs(IKoIPCamValues* Camera, TKoCamMovementEx Direction, std::string& URL1,
                                  std::string& URL2) {
  URL1.clear();
  URL2.clear();
  const char* first = nullptr;
  const char* second = nullptr;
  switch (Direction) {
    case kodHome:
      first = "HomePosition";
      break;
    case kodHPatrol:
      first = "PanScan";
      break;
    case kodVPatrol:
      first = "TiltScan";
      break;
    case kodLeft:
      first = "PanLeft";
      break;
    case kodUp:
      first = "TiltUp";
      break;
    case kodRight:
      first = "PanRight";
      break;
    case kodDown:
      first = "TiltDown";
      break;
    case kodUpLeft:
      first = "PanLeft";
      second = "TiltUp";
      break;
    case kodUpRight:
      first = "PanRight";
      second = "TiltUp";
      break;
    case kodDownLeft:
      first = "PanLeft";
      second = "TiltDown";
      break;
    case kodDownRight:
      first = "PanRight";
      second = "TiltDown";
      break;
  }
  if (first) URL1 = DoGetMoveURL(Camera, first);
  if (second) URL2 = DoGetMoveURL(Camera, second);
}

TKoCamProperties TKoPanasonicAPI::GetAvailableProperties(TKoCamPropertyGroup Group) {
  // kocp_VideoResolution has no case in SetPropURL; the size travels in the stream and move
  // addresses instead.
  if (Group == kocpImageSettings)
    return {kocp_VideoResolution, kocp_Brightness, kocp_FocusType, kocp_FocusDist};
  return {};
}

TKoCamMethods TKoPanasonicAPI::GetAvailableMethods(TKoCamPropertyGroup Group) {
  if (Group == kocpNone) return {kocm_Move};
  if (Group == kocpParameters) return {kocm_dmRebootDevice};
  return {};
}

TKoCamAPIGetFunction TKoPanasonicAPI::GetGetFunc(TKoCamPropertyGroup Group) {
  // Groups other than the image settings have no reader, so the caller must expect null.
  return Group == kocpImageSettings ? &GetImageSettings : nullptr;
}

const TKoIPCamProtocol* TKoPanasonicAPI::Protocol() {
  // Built on the first call and kept until the program ends, so the returned pointer can be held.
  static const TKoIPCamProtocol table = KoProtocolOf<TKoPanasonicAPI>();
  return &table;
}

}  // namespace kelvora
