// Axis cameras: the "axis-cgi" scripts for the streams, pan/tilt
// ("com/ptz"), brightness, the parameter list and the user groups
// ("pwdgrp"). Parameter and user replies are lines of name=value.
#include <cctype>
#include <ctime>
#include <string_view>

#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "net/fmxZkoURL.h"

namespace kelvora {

namespace {

// The text becomes the resolution parameter of the MJPEG address. For a resolution not listed here
// the result is nil, and GetMJpegURL then leaves the parameter out.
const char* ResolutionText(TKoVideoResolution R) {
  switch (R) {
    case ko160_120:
      return "160x120";
    case ko320_240:
      return "320x240";
    case ko640_480:
      return "640x480";
    case ko1024_768:
      return "1024x768";
    case ko1280_720:
      return "1280x720";
    case ko1900_1280:
      return "1900x1280";
    default:
      return nullptr;
  }
}

// A higher number means stronger compression: favouring motion takes 100 for small frames,
// favouring clarity takes 30 for more detail.
const char* CompressionOf(TKoQualityType Q) {
  switch (Q) {
    case qtFavorMotion:
      return "100";
    case qtFavorClarity:
      return "30";
    default:
      return "50";
  }
}

// Nil for directions without a move word. The two patrols are among them, so GetMoveURL must
// handle those before it asks here.
const char* MoveWord(TKoCamMovementEx D) {
  switch (D) {
    case kodHome:
      return "home";
    case kodLeft:
      return "left";
    case kodUp:
      return "up";
    case kodRight:
      return "right";
    case kodDown:
      return "down";
    case kodUpLeft:
      return "upleft";
    case kodUpRight:
      return "upright";
    case kodDownLeft:
      return "downleft";
    case kodDownRight:
      return "downright";
    default:
      return nullptr;
  }
}

// Each higher level lists the groups of the lower one as well, joined by colons. ParseUsers maps
// the groups back to levels, so the two must be changed together.
std::string SecondaryGroups(TKoUserAccess Access) {
  switch (Access) {
    case uaVisitor:
      return "viewer";
    case uaOperator:
      return "viewer:operator:ptz";
    case uaAdmin:
      return "viewer:operator:ptz:admin";
    default:
      return "anonymous";
  }
}

std::string Lower(std::string S) {
  // The cast is needed because passing a negative char to tolower is undefined, and a reply may
  // hold bytes above 127.
  for (char& c : S) c = char(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

// Returns a view into the caller's text, which must outlive it. Only spaces are cut, not tabs or
// line ends.
std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && S.front() == ' ') S.remove_prefix(1);
  while (!S.empty() && S.back() == ' ') S.remove_suffix(1);
  return S;
}
// "a<sep>b<sep>c" of three numbers; False for anything else.
bool ThreeNumbers(std::string_view Text, std::string_view Separators, Integer (&Out)[3]) {
  for (int i = 0; i < 3; ++i) {
    // The first two numbers end at a separator and the third takes all the rest: "12:34:56" gives
    // 12, 34 and 56, while "12:34" fails for want of a second separator.
    size_t end = i < 2 ? Text.find_first_of(Separators) : Text.size();
    if (end == std::string_view::npos) return false;
    const std::string_view part = Text.substr(0, end);
    // Requiring digits alone refuses signs, inner blanks and anything trailing the third number.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos ||
        !KoParseInteger(part, Out[i]))
      return false;
    // The last part has no separator behind it, and removing one character more than the view
    // holds would be undefined.
    Text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return true;
}

// Camera date ("yyyy-mm-dd", also with "/") and time ("hh:mm:ss") as a
// TDateTime; False when either does not match.
bool CameraDateTime(const std::string& Date, const std::string& Time, TDateTime& Value) {
  Integer d[3], t[3];
  // Only the form is checked at this point, so "99:99:99" passes and goes on to KoCameraDateTime.
  // The separators are a set, so "-" and "/" may even be mixed in one date.
  if (!ThreeNumbers(TrimBlanks(Date), "-/", d) || !ThreeNumbers(TrimBlanks(Time), ":", t)) return false;
  return KoCameraDateTime(d[0], d[1], d[2], t[0], t[1], t[2], Value);
}

// The local zone's standard offset, westward positive, in seconds.
Integer LocalZoneOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant call is used because localtime shares one buffer between threads, and camera
  // reads may run on worker threads.
  localtime_r(&now, &local);
  // tm_gmtoff counts eastward, so the sign is turned to match PosixTimeZoneOffset: one hour east
  // of UTC is 3600 there and -3600 here.
  return Integer(-local.tm_gmtoff);
}

TKoCamUser* UserAt(IKoIPCamValues* Camera, Integer Index) {
  TKoCamUserCollection* users = Camera->Users();
  // A missing collection or an index outside 0 to Count() - 1 gives nil, which the user operations
  // turn into false without sending a request.
  if (!users || Index < 0 || Index >= users->Count()) return nullptr;
  return users->Items(Index);
}

bool RunPwdgrp(IKoIPCamValues* Camera, const std::string& Params) {
  // The request is signed in with the camera object's own user name and password, not with those
  // of the account being changed.
  return KoCamExecuteURL(*Camera, TKoAxisAPI::GetCGI(Camera, "pwdgrp", Params));
}

bool AddAccount(IKoIPCamValues* Camera, const std::string& Name, const std::string& Password,
                TKoUserAccess Access) {
  // An account is never made without the password it should have.
  if (Name.empty() || Password.empty()) return false;
  // Name and password are encoded because a raw "&" in either would start a new parameter. The
  // primary group is the same for all accounts; the access level shows only in the secondary
  // groups.
  return RunPwdgrp(Camera, "action=add&user=" + URLEncode(Name) + "&pwd=" + URLEncode(Password) +
                               "&grp=users&sgrp=" + SecondaryGroups(Access));
}

}  // namespace

std::string TKoAxisAPI::DoGetCGI(const std::string& Host, Word Port, const std::string& Script,
                                 const std::string& UserName, const std::string& Password,
                                 const std::string& Params) {
  // The script name may contain a folder: "com/ptz" becomes "axis-cgi/com/ptz.cgi".
  return KoCamRequestURL(Host, Port, "axis-cgi/" + Script + ".cgi", UserName, Password, Params);
}

std::string TKoAxisAPI::GetCGI(const IKoIPCamValues* Camera, const std::string& Script,
                               const std::string& Params) {
  // Camera is used without a check and must not be nil. Requests that come through the dispatcher
  // have passed GetAPIType, which refuses nil.
  return DoGetCGI(Camera->CameraHost(), Camera->CameraPort(), Script, Camera->UserName(),
                  Camera->UserPassword(), Params);
}

// ---- reads ----

bool TKoAxisAPI::GetCameraParameters(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  const std::string script = Camera->AxisParamScriptName();
  // The parameter script's name is held by the camera object, and without one there is nothing to
  // ask.
  if (script.empty()) return false;
  const std::string reply = KoCamReadReply(*Camera, GetCGI(Camera, script, "action=list"));
  // A parameter list mentions "properties" in some letter case. A reply without it, such as an
  // error page, is dropped before it can overwrite stored values.
  if (Lower(reply).find("properties") == std::string::npos) return false;
  ParseCameraParameters(Camera, reply);
  return true;
}

bool TKoAxisAPI::GetImageSettings(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  const std::string reply = KoCamReadReply(*Camera, GetCGI(Camera, "com/ptz", "info=1"));
  bool found = false;
  Integer brightness = 0;
  // A reply without a brightness (or with a malformed one) stores nothing.
  if (!KoParseInteger(KoLineValue(reply, "brightness", &found), brightness) || !found) return false;
  // Opened after the last early return, so a failed read never starts a store.
  TKoStoreBracket store(*Camera);
  Camera->DoSetBrightness(brightness);
  return true;
}

bool TKoAxisAPI::GetUsers(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  const std::string reply = KoCamReadReply(*Camera, GetCGI(Camera, "pwdgrp", "action=get"));
  return !reply.empty() && ParseUsers(Camera, reply);
}

bool TKoAxisAPI::ParseUsers(IKoIPCamValues* Camera, const std::string& Reply) {
  // The groups run from the strongest to the weakest, and a name already stored is skipped below.
  // A user listed under both "admin" and "viewer" thus becomes an administrator, so the order must
  // be kept.
  static const struct {
    const char* Group;
    TKoUserAccess Access;
  } kGroups[] = {{"admin", uaAdmin},
                 {"operator", uaOperator},
                 {"ptz", uaOperator},
                 {"viewer", uaVisitor},
                 {"anonymous", uaPresent}};
  // The size and both loop limits must match the number of rows in kGroups.
  std::string lists[5];
  bool any = false;
  for (size_t g = 0; g < 5; ++g) {
    bool found = false;
    lists[g] = KoLineValue(Reply, kGroups[g].Group, &found);
    any = any || found;
  }
  TKoCamUserCollection* users = Camera->Users();
  // Tested before Clear, so a reply that names none of the groups leaves the stored users as they
  // were.
  if (!any || !users) return false;
  TKoStoreBracket store(*Camera);
  // BeginUpdate and EndUpdate must stay paired, so no return belongs between them.
  users->BeginUpdate();
  users->Clear();
  for (size_t g = 0; g < 5; ++g) {
    const std::string& list = lists[g];
    // For "root, view" the first round takes "root" and moves to 5, and the second takes " view",
    // trims it and moves to 11, past the size of 10. An empty list runs one round whose empty name
    // is skipped.
    for (size_t start = 0; start <= list.size();) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string name(TrimBlanks(std::string_view(list).substr(start, comma - start)));
      // The camera never tells a password: accounts come without one.
      if (!name.empty() && users->FindUser(name) < 0) users->AddUser(name, "", kGroups[g].Access);
      start = comma + 1;
    }
  }
  users->SetMaxUsers(users->Count());
  users->EndUpdate();
  return true;
}

void TKoAxisAPI::ParseCameraParameters(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoCameraParameters* params = Camera->Parameters();
  if (!params) return;
  TKoStoreBracket store(*Camera);
  params->SetID(KoLineValue(Reply, "System.SerialNumber"));
  params->SetVersion(KoLineValue(Reply, "Firmware.Version"));
  bool found = false;
  // The alias is replaced only when the reply has the line, while the ID and version are stored as
  // the look-up returns them.
  const std::string name = KoLineValue(Reply, "Brand.ProdFullName", &found);
  if (found) params->SetAliasFromAPI(name);
}

void TKoAxisAPI::ParseNetwork(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoCameraParameters* params = Camera->Parameters();
  if (!params) return;
  // The default replaces a missing line only; a line that is present with an empty value keeps the
  // empty value.
  auto valueOr = [&](const char* Key, const char* Default) {
    bool found = false;
    std::string v = KoLineValue(Reply, Key, &found);
    return found ? v : std::string(Default);
  };
  TKoStoreBracket store(*Camera);
  // A missing boot protocol counts as not being DHCP. The closing "80" is fixed and not read from
  // the reply.
  params->Network()->Init(
      KoLineValue(Reply, "Network.BootProto") == "dhcp", KoLineValue(Reply, "Network.IPAddress"),
      valueOr("Network.SubnetMask", "255.255.255.0"), valueOr("Network.DefaultRouter", "192.168.1.0"),
      valueOr("Network.DNSServer1", "192.168.1.0"), "80");
}

void TKoAxisAPI::ParseMailService(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoCameraParameters* params = Camera->Parameters();
  if (!params) return;
  std::string port = KoLineValue(Reply, "SMTP.MailServer1Port");
  // The port may come under either of two names; the second is tried only when the first gives
  // nothing.
  if (port.empty()) port = KoLineValue(Reply, "SMTP.MailServerPort1");
  TKoStoreBracket store(*Camera);
  TKoMailService* mail = params->MailService();
  mail->Init(KoLineValue(Reply, "SMTP.FromEmail"), KoLineValue(Reply, "SMTP.MailServer1"), port,
             KoLineValue(Reply, "SMTP.Enabled") == "yes");
  mail->Authentication()->Init(KoLineValue(Reply, "SMTP.Authentication.A1.Enabled") == "yes",
                               KoLineValue(Reply, "SMTP.Authentication.A1.UserName"),
                               KoLineValue(Reply, "SMTP.Authentication.A1.Password"), kotlsNone);
  // Emptied first so that parsing a second reply does not add to the receivers of the first. At
  // most one receiver is stored.
  mail->Receivers()->Clear();
  const std::string to = KoLineValue(Reply, "SMTP.ToEmail");
  if (!to.empty()) mail->Receivers()->AddReceiver(to);
}

void TKoAxisAPI::ParseFtpService(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoCameraParameters* params = Camera->Parameters();
  if (!params) return;
  TKoStoreBracket store(*Camera);
  // Only the server entry F0 is read. Passive mode is used unless the reply says "no", so a
  // missing line also means passive, and the last argument is true only when the entry has a name.
  params->FtpService()->Init(
      KoLineValue(Reply, "EventServers.FTP.F0.Address"), KoLineValue(Reply, "EventServers.FTP.F0.Port"),
      KoLineValue(Reply, "EventServers.FTP.F0.Login"), KoLineValue(Reply, "EventServers.FTP.F0.Password"),
      KoLineValue(Reply, "EventServers.FTP.F0.UploadPath"),
      KoLineValue(Reply, "EventServers.FTP.F0.Passive") == "no" ? ftpmPORT : ftpmPASV, 0,
      !KoLineValue(Reply, "EventServers.FTP.F0.Name").empty());
}

// Reads the standard offset and ignores what follows it, such as a daylight zone: "EST5EDT" gives
// 18000, "CET-1CEST" gives -3600 and "<+0330>-3:30" gives -12600. Seconds is written only on
// success.
bool TKoAxisAPI::PosixTimeZoneOffset(std::string_view Text, Integer& Seconds) {
  // The standard zone's name: "<...>" or letters.
  size_t at = 0;
  // A quoted name may itself hold signs and digits, so it has to be skipped up to ">" before the
  // offset is looked for.
  if (!Text.empty() && Text[0] == '<') {
    at = Text.find('>');
    if (at == std::string_view::npos) return false;
    ++at;
  } else {
    while (at < Text.size() && std::isalpha(static_cast<unsigned char>(Text[at]))) ++at;
    // POSIX requires at least three letters in an unquoted name.
    if (at < 3) return false;
  }
  Integer sign = 1;
  // In POSIX the offset is what must be added to local time to reach UTC, so zones west of
  // Greenwich are positive and a "+" or no sign means west.
  if (at < Text.size() && (Text[at] == '+' || Text[at] == '-')) sign = Text[at++] == '-' ? -1 : 1;
  // hh[:mm[:ss]]
  Integer parts[3] = {0, 0, 0};
  for (int p = 0; p < 3; ++p) {
    size_t digits = 0;
    Integer v = 0;
    // Stopping at three digits keeps v at 999 or less, so a long run of digits cannot overflow and
    // is left for the range check to refuse.
    while (at < Text.size() && std::isdigit(static_cast<unsigned char>(Text[at])) && digits < 3) {
      v = v * 10 + (Text[at++] - '0');
      ++digits;
    }
    // The hours are required, whereas absent minutes or seconds stay 0, even after a trailing
    // colon as in "5:".
    if (digits == 0) {
      if (p == 0) return false;
      break;
    }
    parts[p] = v;
    if (at >= Text.size() || Text[at] != ':') break;
    ++at;
  }
  if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return false;
  Seconds = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

void TKoAxisAPI::ParseDateTime(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoCameraParameters* params = Camera->Parameters();
  if (!params) return;
  TKoDateTimeParameter* dt = params->DateTimeParameter();
  TKoStoreBracket store(*Camera);
  bool hasTime = false, hasZone = false;
  const std::string time = KoLineValue(Reply, "Time.ServerTime", &hasTime);
  TDateTime camera = 0;
  // The clock is stored, paired with this computer's local time, only if date and time can both be
  // read; otherwise the stored one stays.
  if (hasTime && CameraDateTime(KoLineValue(Reply, "Time.ServerDate"), time, camera))
    dt->DoSetNowCam(camera, KoLocalNow());
  const std::string zone = KoLineValue(Reply, "Time.POSIXTimeZone", &hasZone);
  if (hasZone) {
    Integer offset = 0;
    // A zone that cannot be parsed is replaced by this computer's own, while a reply without a
    // zone line leaves the stored zone alone.
    dt->DoSetTimeZone(PosixTimeZoneOffset(zone, offset) ? offset : LocalZoneOffset());
  }
  const std::string server = KoLineValue(Reply, "Time.NTP.Server");
  dt->DoSetNTPEnabled(server != "0.0.0.0");
  dt->DoSetNTPServer(server);
}

void TKoAxisAPI::ParsePTZSettings(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoCameraParameters* params = Camera->Parameters();
  if (!params) return;
  bool found = false;
  // Only the presence of the line matters, since it shows that the camera has a status LED; its
  // value is dropped.
  KoLineValue(Reply, "StatusLED.Usage", &found);
  TKoStoreBracket store(*Camera);
  params->PTZSettings()->InitLed(found ? lmOn : lmOff, found);
}

// ---- users ----

bool TKoAxisAPI::AddUser(IKoIPCamValues* Camera, Integer Index) {
  TKoCamUser* user = UserAt(Camera, Index);
  // An account read from the camera has no password, so AddAccount refuses it until one has been
  // set.
  return user && AddAccount(Camera, user->UserName(), user->Password(), user->Access());
}

bool TKoAxisAPI::DeleteUser(IKoIPCamValues* Camera, Integer Index) {
  TKoCamUser* user = UserAt(Camera, Index);
  if (!user) return false;
  // The name the camera knows.
  std::string name = user->OldUserName();
  // The old name comes first because a rename may not have reached the camera yet; the current
  // name serves when no old one is recorded.
  if (name.empty()) name = user->UserName();
  if (name.empty()) return false;
  return RunPwdgrp(Camera, "action=remove&user=" + URLEncode(name));
}

bool TKoAxisAPI::ModifyUser(IKoIPCamValues* Camera, Integer Index) {
  TKoCamUser* user = UserAt(Camera, Index);
  if (!user) return false;
  const std::string name = user->UserName(), old = user->OldUserName(), password = user->Password();
  if (name.empty()) return false;
  // A rename needs the password, because it is made as a new account; without one AddAccount fails
  // before anything is sent.
  if (!old.empty() && name != old) {
    // A rename: the new account first, the old one goes only once the new
    // one exists, so a failure never loses the account.
    if (!AddAccount(Camera, name, password, user->Access())) return false;
    // If this removal fails, the result is false and both accounts remain on the camera.
    return RunPwdgrp(Camera, "action=remove&user=" + URLEncode(old));
  }
  // A password the layer does not know (accounts as read have none) is
  // left as the camera has it.
  std::string params = "action=update&user=" + URLEncode(name);
  if (!password.empty()) params += "&pwd=" + URLEncode(password);
  // The groups are sent in every case, so a change of access level alone also takes effect.
  params += "&sgrp=" + SecondaryGroups(user->Access());
  return RunPwdgrp(Camera, params);
}

// ---- streams, moves, single values ----

std::string TKoAxisAPI::DoGetMoveURL(IKoIPCamValues* Camera, const std::string& Word) {
  return GetCGI(Camera, "com/ptz", "move=" + Word);
}

std::string TKoAxisAPI::GetMoveURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction) {
  // Patrols have no move word and are sent as a relative turn of 360 degrees, which GetStopURL
  // ends with a turn of 0.
  if (Direction == kodHPatrol) return GetCGI(Camera, "com/ptz", "rpan=360");
  if (Direction == kodVPatrol) return GetCGI(Camera, "com/ptz", "rtilt=360");
  const char* word = MoveWord(Direction);
  return word ? DoGetMoveURL(Camera, word) : std::string();
}

std::string TKoAxisAPI::GetStopURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction) {
  if (Direction == kodHPatrol) return GetCGI(Camera, "com/ptz", "rpan=0");
  if (Direction == kodVPatrol) return GetCGI(Camera, "com/ptz", "rtilt=0");
  // One stop command serves all other directions, so the direction is not looked at further.
  return DoGetMoveURL(Camera, "stop");
}

std::string TKoAxisAPI::SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value) {
  if (Prop == kocp_dmAlias) {
    // The alias lives in the parameter list, so writing it needs the same script name as reading
    // it.
    const std::string script = Camera->AxisParamScriptName();
    if (script.empty()) return {};
    return GetCGI(Camera, script, "action=update&Brand.ProdFullName=" + URLEncode(Value));
  }
  Integer v = 0;
  // The text is parsed and printed anew, so nothing but a number enters the address. Text that is
  // not a number, or another property, gives an empty string.
  if (Prop == kocp_Brightness && KoParseInteger(Value, v))
    return GetCGI(Camera, "com/ptz", "brightness=" + std::to_string(v));
  return {};
}

std::string TKoAxisAPI::GetMJpegURL(IKoIPCamValues* Camera) {
  std::string params;
  if (const char* r = ResolutionText(Camera->VideoResolution()))
    params = std::string("resolution=") + r + "&";
  // With 640 x 480, the default quality and 15 frames per second the parameters read
  // "resolution=640x480&compression=50&fps=15".
  params += std::string("compression=") + CompressionOf(Camera->Quality()) +
            "&fps=" + std::to_string(Camera->FramePerSecInt());
  return GetCGI(Camera, "mjpg/video", params);
}

std::string TKoAxisAPI::GetH264URL(IKoIPCamValues* Camera) {
  return "rtsp://" + GetRTSPUserPart(*Camera) + Camera->CameraHost() + GetRTSPPortPart(*Camera) +
         "/onvif-media/media.amp";
}

bool TKoAxisAPI::GetColorControlPropertyRange(IKoIPCamValues*, TKoColorControlProperty Prop, Integer& Min,
                                              Integer& Max, Integer& Default, Integer& Step) {
  Step = 1;
  // Brightness is the one control with a range; for the others the limits and the default are 0
  // and the result is false.
  const bool known = Prop == koccpBrightness;
  Min = known ? 1 : 0;
  Max = known ? 9999 : 0;
  Default = known ? 5000 : 0;
  return known;
}

bool TKoAxisAPI::CallMethod(IKoIPCamValues*, TKoCamMethod, const std::string&, std::string& Res) {
  // No method is carried out here, even though GetAvailableMethods lists kocm_Move: moves go
  // through GetMoveURL and GetStopURL instead.
  Res.clear();
  return false;
}

TKoCamProperties TKoAxisAPI::GetAvailableProperties(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpDateTimeParameter:
      return KoCamPropertyRange(kocp_DateTimeParameter, kocp_dtpNTPServer);
    case kocpNetwork:
      return KoCamPropertyRange(kocp_Network, kocp_netDNSServer);
    case kocpMailService:
      // The group's own member is added by hand because the range starts at the sender.
      return KoCamPropertyRange(kocp_msSender, kocp_msSMTPPassword) + TKoCamProperties{kocp_MailService};
    case kocpFtpService:
      return KoCamPropertyRange(kocp_FtpService, kocp_fsUploadInterval);
    case kocpPTZSettings:
    case kocpPTZSettingsLed:
      return {kocp_ptzsLedMode, kocp_ptzsAutoLed};
    case kocpParameters:
      return {kocp_dmID, kocp_dmVersion, kocp_dmAlias};
    case kocpImageSettings:
      return {kocp_Brightness};
    case kocpUsers:
      return {kocp_Users};
    default:
      return {};
  }
}

TKoCamMethods TKoAxisAPI::GetAvailableMethods(TKoCamPropertyGroup Group) {
  // The dispatcher adds the stream and the snapshot to this set for the same group.
  return Group == kocpNone ? TKoCamMethods{kocm_Move} : TKoCamMethods{};
}

TKoCamAPIGetFunction TKoAxisAPI::GetGetFunc(TKoCamPropertyGroup Group) {
  // Fewer groups have a reader than have properties: the network group, for example, gives nil
  // here, so GetFromCamera returns false for it.
  switch (Group) {
    case kocpParameters:
      return &GetCameraParameters;
    case kocpImageSettings:
      return &GetImageSettings;
    case kocpUsers:
      return &GetUsers;
    default:
      return nullptr;
  }
}

const TKoIPCamProtocol* TKoAxisAPI::Protocol() {
  // The static is built once, on the first call and safely between threads, and lives until the
  // program ends, as the registry requires of its tables.
  static const TKoIPCamProtocol table = KoProtocolOf<TKoAxisAPI>();
  return &table;
}

}  // namespace kelvora
