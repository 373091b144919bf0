// First-generation Foscam cameras: one ".cgi" script per request, the login
// in the query, replies of "name=value;" lines.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "net/fmxZkoURL.h"

namespace kelvora {

namespace {

using API = TKoFoscamAPI_Ver1;

// Indexed by day - 1, so day 1 is Sunday. The names become part of the schedule keys in both
// SetAlarmServiceURL and ParseAlarmService, so order and spelling must stay as they are.
const char* const kDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Gives Default both when the key is absent and when its text is not an integer, so callers can
// pick a default that a later range check or table turns into a fallback.
Integer IntOr(const std::string& Reply, const char* Key, Integer Default) {
  bool found = false;
  Integer v = Default;
  const std::string text = KoKeyValue(Reply, Key, &found);
  return found && KoParseInteger(text, v) ? v : Default;
}

// Accepts "yes" in lower case or a non-zero integer as true. Text that is neither, such as "no",
// counts as false.
bool BoolOf(const std::string& Reply, const char* Key) {
  const std::string v = KoKeyValue(Reply, Key);
  if (v == "yes") return true;
  Integer n = 0;
  return KoParseInteger(v, n) && n != 0;
}

std::string Flag(bool B) { return B ? "1" : "0"; }

// Only three codes are sent: "2", "8" and, for every other size, "32". koDefault gives an empty
// string, which callers take as a sign to leave the parameter out.
std::string ResolutionCode(TKoVideoResolution R) {
  switch (R) {
    case koDefault:
      return {};
    case ko160_120:
      return "2";
    case ko320_240:
      return "8";
    default:
      return "32";
  }
}

// Reads the codes back. A larger size than 640x480 is written as 32 and therefore returns as
// ko640_480; codes outside the table, including the -1 passed for a missing key, give koDefault.
TKoVideoResolution ResolutionOfCode(Integer Code) {
  switch (Code) {
    case 2:
      return ko160_120;
    case 8:
      return ko320_240;
    case 32:
      return ko640_480;
    default:
      return koDefault;
  }
}

// Access levels other than operator and admin are written as 0, the code AccessOfCode reads as
// visitor.
Integer AccessCode(TKoUserAccess A) {
  switch (A) {
    case uaOperator:
      return 1;
    case uaAdmin:
      return 2;
    default:
      return 0;
  }
}

// Unknown codes give uaNone rather than visitor, so an absent or malformed privilege does not pass
// for a real level.
TKoUserAccess AccessOfCode(Integer Code) {
  switch (Code) {
    case 0:
      return uaVisitor;
    case 1:
      return uaOperator;
    case 2:
      return uaAdmin;
    default:
      return uaNone;
  }
}

struct TMoveCodes {
  Integer Move, Stop;  // -1: none
};
// The four straight moves and both patrols pair a start code with a stop code one higher, for
// example left 4 and 5. Home and the diagonals have no stop code, so GetStopURL returns an empty
// string for them.
TMoveCodes MoveCodes(TKoCamMovementEx D) {
  switch (D) {
    case kodHome:
      return {25, -1};
    case kodHPatrol:
      return {28, 29};
    case kodVPatrol:
      return {26, 27};
    case kodLeft:
      return {4, 5};
    case kodUp:
      return {0, 1};
    case kodRight:
      return {6, 7};
    case kodDown:
      return {2, 3};
    case kodUpLeft:
      return {90, -1};
    case kodUpRight:
      return {91, -1};
    case kodDownLeft:
      return {92, -1};
    case kodDownRight:
      return {93, -1};
  }
  return {-1, -1};
}

TKoCameraParameters* ParamsOf(IKoIPCamValues* Camera) { return Camera->Parameters(); }

// Reads Script and hands a non-empty reply to Parse.
bool ReadGroup(IKoIPCamValues* Camera, void (*Parse)(IKoIPCamValues*, const std::string&), const char* Script,
               bool& Aborted) {
  // The result tells only whether a reply arrived. The parsers return nothing, so a reply without
  // the expected keys still counts as a success.
  Aborted = false;
  const std::string reply = KoCamReadReply(*Camera, API::GetCGI(Camera, Script, {}));
  if (reply.empty()) return false;
  Parse(Camera, reply);
  return true;
}

// Each use defines one reader with the signature GetGetFunc hands out, binding a parser to its
// script. Parse is pasted after API::, so it has to be the bare name of a static member.
#define KO_FOSCAM_READ(Name, Parse, Script) \
  bool Name(IKoIPCamValues* Camera, bool& Aborted) { return ReadGroup(Camera, &API::Parse, Script, Aborted); }
// Most groups are slices of the one "get_params" reply, but each reader requests it afresh and
// keeps only its own keys; nothing is cached between groups.
KO_FOSCAM_READ(GetDateTime, ParseDateTime, "get_params")
KO_FOSCAM_READ(GetNetwork, ParseNetwork, "get_params")
KO_FOSCAM_READ(GetADSL, ParseADSL, "get_params")
KO_FOSCAM_READ(GetMailService, ParseMailService, "get_params")
KO_FOSCAM_READ(GetFtpService, ParseFtpService, "get_params")
KO_FOSCAM_READ(GetAlarmService, ParseAlarmService, "get_params")
KO_FOSCAM_READ(GetDecoder, ParseDecoder, "get_params")
KO_FOSCAM_READ(GetPTZSettings, ParsePTZSettings, "get_misc")
KO_FOSCAM_READ(GetCameraParameters, ParseCameraParameters, "get_params")
KO_FOSCAM_READ(GetImageSettings, ParseImageSettings, "get_camera_params")
KO_FOSCAM_READ(GetUsers, ParseUsers, "get_params")
#undef KO_FOSCAM_READ

// A camera code as one of an enumeration's Count values; others as 0.
template <class E>
E EnumOf(Integer Code, Integer Count) {
  // Count must match the number of leading enumerators that are valid. With a Count of 6, code 5
  // is kept while 6 and -1 both become 0, so no value outside the enumeration is stored.
  return E(Code >= 0 && Code < Count ? Code : 0);
}

bool GetWirelessLan(IKoIPCamValues* Camera, bool& Aborted) {
  return ReadGroup(Camera, &API::ParseWirelessLan, "get_params", Aborted);
}

// Builds the whole wireless setup from the currently selected network. Its three branches (off,
// WEP, anything else) send the same set of parameters and blank those that do not apply.
std::string SetWirelessLanURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  TKoWirelessLan* w = ParamsOf(Camera)->WirelessLan();
  const Integer index = w->CurrentConnectionIndex();
  TKoWirelessNetworkCollection* networks = w->Networks();
  // The index is -1 after a scan that found nothing, and Items must not be called with it.
  if (index < 0 || index >= networks->Count()) return {};
  const TKoWirelessNetworkItem* net = networks->Items(index);
  const std::string zeroKeys = "&key1=&key2=&key3=&key4=&key1_bits=0&key2_bits=0&key3_bits=0&key4_bits=0";
  std::string p = "channel=5";
  if (!w->IsUsed()) {
    p += "&enable=0&ssid=&mode=0&encrypt=0&authtype=0&keyformat=0&defkey=0" + zeroKeys + "&wpa_psk=";
    return API::GetCGI(Camera, "set_wifi", p);
  }
  const TKoWiFiEncryption encryption = net->Encryption();
  // Mode and encryption go out as the plain enumeration values, and ParseWirelessLan casts them
  // back the same way, so the order of both enumerations is part of the exchange with the camera.
  p += "&enable=1&ssid=" + URLEncode(net->SSID()) + "&mode=" + std::to_string(Integer(net->NetworkType())) +
       "&encrypt=" + std::to_string(Integer(encryption));
  if (encryption == koetWEP) {
    const TKoWEP* wep = net->WEP();
    const TKoWEPKeyCollection* keys = wep->Keys();
    // The default key counts from 1 here and from 0 on the camera: key 1 is sent as 0, and
    // ParseWirelessLan adds the 1 again. The max turns an unset 0 into 0 instead of -1.
    p += "&authtype=" + std::to_string(Integer(wep->Authentication())) +
         "&keyformat=" + std::to_string(Integer(wep->KeyFormat())) +
         "&defkey=" + std::to_string(std::max<Integer>(wep->DefaultTXKey() - 1, 0));
    // Key lengths are gathered apart so that all four follow the four keys, the same order
    // zeroKeys uses.
    std::string bits;
    for (int k = 1; k <= 4; ++k) {
      // k counts from 1 while Items counts from 0. Slots beyond the stored keys are sent empty
      // with 0 bits, so all four slots are present in each request.
      const bool has = k <= keys->Count();
      p += "&key" + std::to_string(k) + "=" + (has ? URLEncode(keys->Items(k - 1)->Key()) : std::string());
      bits += "&key" + std::to_string(k) +
              "_bits=" + (has ? std::to_string(Integer(keys->Items(k - 1)->KeyBits())) : std::string("0"));
    }
    p += bits + "&wpa_psk=";
  } else {
    p += "&authtype=0&keyformat=0&defkey=0" + zeroKeys + "&wpa_psk=";
    // Compares by enumeration order: values after koetWEP take the shared key, and those before it
    // leave wpa_psk empty. A new encryption kind has to be placed with that in mind.
    if (encryption > koetWEP) p += URLEncode(net->WPA()->ShareKey());
  }
  return API::GetCGI(Camera, "set_wifi", p);
}

// ---- write URLs: request 0 only ----

std::string SetDateTimeURL(IKoIPCamValues* Camera, Integer URLIndex) {
  // Further indexes yield an empty string, as does a camera without parameters; the other write
  // functions open with the same guard.
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoDateTimeParameter* dt = ParamsOf(Camera)->DateTimeParameter();
  std::string p;
  // The clock is sent only when it should follow the PC; otherwise "now" is left out of the
  // request. Subtracting Sec1970 converts to seconds counted from 1970, and ParseDateTime adds the
  // same constant back.
  if (dt->SyncWithPC())
    p = "now=" +
        std::to_string(TKoDateTimeParameter::ConvertDateTimeToSec(dt->Now()) -
                       TKoDateTimeParameter::Sec1970) +
        "&";
  p += "tz=" + std::to_string(dt->TimeZone()) + "&ntp_enable=" + Flag(dt->NTPEnabled()) +
       "&ntp_server=" + URLEncode(dt->NTPServer());
  return API::GetCGI(Camera, "set_datetime", p);
}

std::string SetNetworkURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoCamNetworkProperties* n = ParamsOf(Camera)->Network();
  std::string p;
  // A dynamic address is expressed by leaving "ip" out. ParseNetwork works from the same idea and
  // takes an empty ip as dynamic.
  if (!n->DynamicIP()) p = "ip=" + URLEncode(n->IPAddr()) + "&";
  p += "mask=" + URLEncode(n->SubnetMask()) + "&gateway=" + URLEncode(n->Gateway()) +
       "&dns=" + URLEncode(n->DNSServer()) + "&port=" + URLEncode(n->HttpPort());
  return API::GetCGI(Camera, "set_network", p);
}

std::string SetADSLURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoADSL* a = ParamsOf(Camera)->ADSL();
  // The final true gives the camera login the "cam_" prefix. This request has "user" and "pwd"
  // parameters of its own for the dial-up account, and without the prefix both logins would share
  // the same names. The mail and FTP requests need it for the same reason.
  return API::GetCGI(
      Camera, "set_pppoe",
      "enable=" + Flag(a->IsUsed()) + "&user=" + URLEncode(a->User()) + "&pwd=" + URLEncode(a->Password()),
      true);
}

std::string SetMailServiceURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  TKoMailService* m = ParamsOf(Camera)->MailService();
  const TKoMailAuthentication* auth = m->Authentication();
  std::string p = "svr=" + URLEncode(m->SMTPServer()) + "&port=" + URLEncode(m->SMTPPort());
  // Without authentication both fields are sent blank. ParseMailService derives the setting from a
  // non-empty user, so the blank is what makes it read back as off.
  if (auth->NeedAuthentication())
    p += "&user=" + URLEncode(auth->SMTPUser()) + "&pwd=" + URLEncode(auth->SMTPPassword());
  else
    p += "&user=&pwd=";
  TKoMailReceiverCollection* receivers = m->Receivers();
  // All four receiver slots are sent each time, the unused ones blank. Receivers after the fourth
  // are not sent.
  for (int k = 1; k <= 4; ++k)
    p += "&receiver" + std::to_string(k) + "=" +
         (k <= receivers->Count() ? URLEncode(receivers->Items(k - 1)->Receiver()) : std::string());
  p += "&sender=" + URLEncode(m->Sender()) + "&mail_inet_ip=" + Flag(m->ReportInternetIPbyMail());
  return API::GetCGI(Camera, "set_mail", p, true);
}

std::string SetFtpServiceURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoFtpService* f = ParamsOf(Camera)->FtpService();
  // There is no separate switch for uploading: interval 0 stands for off, and ParseFtpService
  // treats an interval above 0 as on. An interval that is set while uploading is off is therefore
  // not sent.
  return API::GetCGI(
      Camera, "set_ftp",
      "svr=" + URLEncode(f->Server()) + "&port=" + URLEncode(f->Port()) + "&user=" + URLEncode(f->User()) +
          "&pwd=" + URLEncode(f->Password()) + "&dir=" + URLEncode(f->UploadFolder()) +
          "&mode=" + std::to_string(Integer(f->Mode())) +
          "&upload_interval=" + std::to_string(f->UploadImageEnabled() ? f->UploadInterval() : 0),
      true);
}

std::string SetAlarmServiceURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoAlarmService* a = ParamsOf(Camera)->AlarmService();
  // Sensitivity runs the other way on the camera. A value of 7 is sent as 10 - 7 = 3, and
  // ParseAlarmService turns 3 back into 7.
  std::string p = "motion_armed=" + Flag(a->MotionDetectEnabled()) +
                  "&motion_sensitivity=" + std::to_string(10 - a->MotionDetectSensitivity()) +
                  "&input_armed=" + Flag(a->AlarmInputEnabled());
  bool schedule = false;
  // The alarm actions matter only if motion or input is armed. With neither, linkage, mail and
  // upload are sent as 0, both levels are left out and the schedule is switched off whatever the
  // stored setting says.
  if (a->MotionDetectEnabled() || a->AlarmInputEnabled()) {
    p += "&iolinkage=" + Flag(a->IOLinkage()) + "&mail=" + Flag(a->SendMail()) +
         "&upload_interval=" + std::to_string(a->UploadImageEnabled() ? a->UploadImageInterval() : 0) +
         "&ioin_level=" + std::to_string(Integer(a->AlarmTriggerLevel())) +
         "&ioout_level=" + std::to_string(Integer(a->OutputLevel()));
    schedule = a->Scheduler();
  } else {
    p += "&iolinkage=0&mail=0&upload_interval=0";
  }
  p += "&schedule_enable=" + Flag(schedule);
  // Sends 21 schedule parameters, three for each day, from "schedule_sun_0" to "schedule_sat_2".
  // With the schedule off the names are still sent but have no value.
  for (Integer day = 1; day <= 7; ++day)
    for (Integer n = 0; n < 3; ++n) {
      p += "&schedule_" + std::string(kDays[day - 1]) + "_" + std::to_string(n) + "=";
      if (schedule) p += std::to_string(API::ScheduleNumber(Camera, day, n));
    }
  return API::GetCGI(Camera, "set_alarm", p);
}

std::string SetDecoderURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  // A bitrate under 1200 has no code, so the value after "baud=" is then empty.
  return API::GetCGI(Camera, "set_decoder", "baud=" + API::BaudCode(ParamsOf(Camera)->Decoder()->Bitrate()));
}

std::string SetPTZSettingsURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoPTZSettings* s = ParamsOf(Camera)->PTZSettings();
  auto n = [](Integer V) { return std::to_string(V); };
  // Only the general patrol rate is mirrored: 30 is sent as 100 - 30 = 70, and ParsePTZSettings
  // mirrors it back. The four directional rates go out unchanged, so the mirroring must not be
  // extended to them on one side alone.
  return API::GetCGI(
      Camera, "set_misc",
      "led_mode=" + n(s->LedMode()) + "&ptz_center_onstart=" + Flag(s->CenterOnStart()) +
          "&ptz_auto_patrol_interval=" + n(s->AutoPatrolInterval()) +
          "&ptz_auto_patrol_type=" + n(s->AutoPatrolType()) + "&ptz_patrol_h_rounds=" + n(s->PatrolHoriz()) +
          "&ptz_patrol_v_rounds=" + n(s->PatrolVert()) + "&ptz_patrol_rate=" + n(100 - s->PatrolRate()) +
          "&ptz_patrol_up_rate=" + n(s->PatrolUpRate()) + "&ptz_patrol_down_rate=" + n(s->PatrolDownRate()) +
          "&ptz_patrol_left_rate=" + n(s->PatrolLeftRate()) +
          "&ptz_patrol_right_rate=" + n(s->PatrolRightRate()));
}

bool CallMethodStr(IKoIPCamValues* Camera, const std::string& Script, const std::string& Params) {
  return KoCamExecuteURL(*Camera, API::GetCGI(Camera, Script, Params));
}

}  // namespace

// Puts the login after the request's own parameters and adds the leading "?". Params "command=94"
// with user "u" and password "p" gives "?command=94&user=u&pwd=p", or "cam_user" and "cam_pwd"
// with CamPrefix. Params is copied as it stands, so its values must already be encoded.
std::string TKoFoscamAPI_Ver1::GetParamsForCGI(const std::string& Params, const std::string& User,
                                               const std::string& Password, bool CamPrefix) {
  std::string q = Params;
  // An empty user leaves out the whole login, the password too. If Params is empty as well, the
  // result is empty and the URL ends without a "?".
  if (!User.empty()) {
    const char* prefix = CamPrefix ? "cam_" : "";
    if (!q.empty()) q += "&";
    q += std::string(prefix) + "user=" + URLEncode(User) + "&" + prefix + "pwd=" + URLEncode(Password);
  }
  return q.empty() ? q : "?" + q;
}

std::string TKoFoscamAPI_Ver1::DoGetCGI(const std::string& Host, Word Port, const std::string& Script,
                                        const std::string& User, const std::string& Password,
                                        const std::string& Params, bool CamPrefix) {
  // Script is the bare name; the ".cgi" ending is added here, so callers must not pass it.
  return "http://" + GetHTTPHost(Host, Port) + "/" + Script + ".cgi" +
         GetParamsForCGI(Params, User, Password, CamPrefix);
}

std::string TKoFoscamAPI_Ver1::GetCGI(const IKoIPCamValues* Camera, const std::string& Script,
                                      const std::string& Params, bool CamPrefix) {
  return DoGetCGI(Camera->CameraHost(), Camera->CameraPort(), Script, Camera->UserName(),
                  Camera->UserPassword(), Params, CamPrefix);
}

// ---- parsers ----

void TKoFoscamAPI_Ver1::ParseImageSettings(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoStoreBracket store(*Camera);
  // Quality and focus are not read from the reply, so they get fixed values each time the image
  // settings are parsed.
  Camera->DoSetQuality(qtStandard);
  Camera->DoSetFocusType(kocfFocusAuto);
  Camera->DoSetFocusDistance(1);
  Camera->DoSetVideoResolution(ResolutionOfCode(IntOr(Reply, "resolution", -1)));
  // The fallbacks 128 and 4 are the defaults GetColorControlPropertyRange reports and should
  // change together with them.
  Camera->DoSetBrightness(IntOr(Reply, "brightness", 128));
  Camera->DoSetContrast(IntOr(Reply, "contrast", 4));
  const Integer mode = IntOr(Reply, "mode", 0);
  // Only modes 0 to 2 are cast; another number would be stored as a value that SetPropURL refuses
  // to send, so it falls back to vm50HZ.
  Camera->DoSetVideoMode(mode >= 0 && mode <= 2 ? TKoVideoMode(mode) : vm50HZ);
  // Keeps the two lowest bits, the same 0 to 3 range SetFlip accepts; a reply of 6 is stored as 2.
  Camera->DoSetFlip(IntOr(Reply, "flip", 0) & 3);
}

void TKoFoscamAPI_Ver1::ParseUsers(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoCamUserCollection* users = Camera->Users();
  if (!users) return;
  // A reply without any slot is no user list: the list stays.
  bool any = false;
  KoKeyValue(Reply, "user1_name", &any);
  if (!any) return;
  TKoStoreBracket store(*Camera);
  users->BeginUpdate();
  users->Clear();
  Integer slots = 0;
  // Walks the slots until the first missing number, so slots after a gap are not read. The limit
  // of 1000 only bounds the loop.
  for (Integer n = 1; n < 1000; ++n) {
    const std::string key = "user" + std::to_string(n);
    bool found = false;
    const std::string name = KoKeyValue(Reply, key + "_name", &found);
    if (!found) break;
    // A blank name, or one of spaces alone, marks a free slot. It adds no user but still counts:
    // with "admin" in slot 1, slot 2 blank and slot 3 absent, the list holds one user and the
    // maximum is 2.
    if (name.find_first_not_of(' ') != std::string::npos)
      users->AddUser(name, KoKeyValue(Reply, key + "_pwd"),
                     AccessOfCode(IntOr(Reply, (key + "_pri").c_str(), -1)));
    slots = n;
  }
  // UpdateUsers relies on this number to blank the free slots when it writes the list back.
  users->SetMaxUsers(slots);
  users->EndUpdate();
}

void TKoFoscamAPI_Ver1::ParseNetwork(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  // The default replaces only an absent key; a key that is present with an empty value keeps the
  // empty value.
  auto valueOr = [&](const char* Key, const char* Default) {
    bool found = false;
    std::string v = KoKeyValue(Reply, Key, &found);
    return found ? v : std::string(Default);
  };
  const std::string ip = KoKeyValue(Reply, "ip");
  TKoStoreBracket store(*Camera);
  ParamsOf(Camera)->Network()->Init(ip.empty(), ip, valueOr("mask", "255.255.255.0"),
                                    valueOr("gateway", "192.168.1.0"), valueOr("dns", "192.168.1.0"),
                                    valueOr("port", "80"));
}

// Fields whose keys are missing keep their current values, so a partial reply changes only what it
// mentions.
void TKoFoscamAPI_Ver1::ParseDateTime(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  TKoDateTimeParameter* dt = ParamsOf(Camera)->DateTimeParameter();
  TKoStoreBracket store(*Camera);
  bool found = false;
  Integer v = 0;
  const std::string now = KoKeyValue(Reply, "now", &found);
  // Negative times are ignored. The value is widened to Int64 before Sec1970 is added, because the
  // sum may not fit an Integer. The local time is passed along with the camera's time.
  if (found && KoParseInteger(now, v) && v >= 0)
    dt->DoSetNowCam(TKoDateTimeParameter::SecondToTime(Int64(v) + TKoDateTimeParameter::Sec1970),
                    KoLocalNow());
  // The order inside the condition matters: KoKeyValue sets found while the first operand is
  // evaluated, so found may only be tested after it.
  if (KoParseInteger(KoKeyValue(Reply, "tz", &found), v) && found) dt->DoSetTimeZone(v);
  KoKeyValue(Reply, "ntp_enable", &found);
  if (found) dt->DoSetNTPEnabled(BoolOf(Reply, "ntp_enable"));
  const std::string server = KoKeyValue(Reply, "ntp_svr", &found);
  if (found) dt->DoSetNTPServer(server);
}

void TKoFoscamAPI_Ver1::ParseWirelessLan(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  TKoWirelessLan* w = ParamsOf(Camera)->WirelessLan();
  TKoStoreBracket store(*Camera);
  w->DoSetIsUsed(BoolOf(Reply, "wifi_enable"));
  // The reply describes just the configured network, so the list is rebuilt with that single entry
  // and index 0 points at it. SetWirelessLanURL depends on this index being valid.
  w->DoSetCurrentConnectionIndex(0);
  w->Networks()->Clear();
  TKoWirelessNetworkItem* net = w->Networks()->Add();
  net->Init(KoKeyValue(Reply, "wifi_ssid"), EnumOf<TKoWiFiEncryption>(IntOr(Reply, "wifi_encrypt", 0), 6),
            EnumOf<TKoWiFiNetworkType>(IntOr(Reply, "wifi_mode", 0), 2), "", -1);
  net->WPA()->Init(KoKeyValue(Reply, "wifi_wpa_psk"));
  // The camera counts the default key from 0 and this model from 1, hence the + 1 that
  // SetWirelessLanURL takes off again. A missing key number becomes 1.
  net->WEP()->Init(EnumOf<TKoWiFiAuthenticationEncryption>(IntOr(Reply, "wifi_authtype", 0), 2),
                   EnumOf<TKoWiFiEncryptionKeyFormat>(IntOr(Reply, "wifi_keyformat", 0), 2),
                   IntOr(Reply, "wifi_defkey", 0) + 1);
  TKoWEPKeyCollection* keys = net->WEP()->Keys();
  keys->Clear();
  for (int k = 1; k <= 4; ++k) {
    const std::string key = "wifi_key" + std::to_string(k);
    const std::string text = KoKeyValue(Reply, key);
    if (!text.empty())
      keys->AddKey(text, EnumOf<TKoWiFiEncryptionBits>(IntOr(Reply, (key + "_bits").c_str(), 0), 2));
  }
}

// Only starts the scan; the networks are fetched by a separate call to GetWirelessLanScanResults.
bool TKoFoscamAPI_Ver1::WirelessLanScan(IKoIPCamValues* Camera) {
  return CallMethodStr(Camera, "wifi_scan", {});
}

bool TKoFoscamAPI_Ver1::GetWirelessLanScanResults(IKoIPCamValues* Camera) {
  TKoCameraParameters* params = ParamsOf(Camera);
  if (!params) return false;
  TKoWirelessLan* w = params->WirelessLan();
  TKoStoreBracket store(*Camera);
  // The old list and selection go before the request is made, so if no reply arrives the method
  // returns false with an empty list and index -1.
  w->Networks()->Clear();
  w->DoSetCurrentConnectionIndex(-1);
  // Sent past the lock this operation itself holds.
  const std::string reply = KoCamExecuteStr(*Camera, GetCGI(Camera, "get_wifi_scan_result", {}), true,
                                            std::numeric_limits<Cardinal>::max());
  if (reply.empty()) return false;
  // The cap keeps a wildly large count in the reply from driving the loop; zero or a negative
  // count adds nothing, and the method still returns true.
  const Integer count = std::min<Integer>(IntOr(reply, "ap_number", 0), 1000);
  for (Integer i = 0; i < count; ++i) {
    const std::string n = '[' + std::to_string(i) + ']';  // chars: gcc 12 falsely warns on "[" + a temporary
    w->Networks()->Add()->Init(KoKeyValue(reply, "ap_ssid" + n),
                               EnumOf<TKoWiFiEncryption>(IntOr(reply, ("ap_security" + n).c_str(), 0), 6),
                               EnumOf<TKoWiFiNetworkType>(IntOr(reply, ("ap_mode" + n).c_str(), 0), 2), "",
                               -1);
  }
  // Selecting the first network gives SetWirelessLanURL a valid index to work from. When nothing
  // was found the index stays -1 and that function returns an empty string.
  if (w->Networks()->Count() > 0) {
    w->DoSetCurrentConnectionIndex(0);
    w->DoSetIsUsed(true);
  }
  return true;
}

void TKoFoscamAPI_Ver1::ParseADSL(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  TKoStoreBracket store(*Camera);
  ParamsOf(Camera)->ADSL()->Init(BoolOf(Reply, "pppoe_enable"), KoKeyValue(Reply, "pppoe_user"),
                                 KoKeyValue(Reply, "pppoe_pwd"));
}

void TKoFoscamAPI_Ver1::ParseMailService(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  TKoMailService* m = ParamsOf(Camera)->MailService();
  TKoStoreBracket store(*Camera);
  m->Init(KoKeyValue(Reply, "mail_sender"), KoKeyValue(Reply, "mail_svr"), KoKeyValue(Reply, "mail_port"),
          BoolOf(Reply, "mail_inet_ip"));
  const std::string user = KoKeyValue(Reply, "mail_user");
  // The reply has no authentication switch of its own here, so a non-empty user stands for "on".
  m->Authentication()->Init(!user.empty(), user, KoKeyValue(Reply, "mail_pwd"), kotlsNone);
  m->Receivers()->Clear();
  for (int k = 1; k <= 4; ++k) {
    const std::string to = KoKeyValue(Reply, "mail_receiver" + std::to_string(k));
    // Blank slots are dropped, so receivers in slots 1 and 3 become items 0 and 1 and would be
    // written back to slots 1 and 2.
    if (!to.empty()) m->Receivers()->AddReceiver(to);
  }
}

void TKoFoscamAPI_Ver1::ParseFtpService(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  const Integer interval = IntOr(Reply, "ftp_upload_interval", 0);
  const Integer mode = IntOr(Reply, "ftp_mode", 1);
  TKoStoreBracket store(*Camera);
  // Only mode 0 selects PORT; a missing mode, read as 1, or another number selects PASV. An
  // interval of 0 or less marks uploading as off.
  ParamsOf(Camera)->FtpService()->Init(KoKeyValue(Reply, "ftp_svr"), KoKeyValue(Reply, "ftp_port"),
                                       KoKeyValue(Reply, "ftp_user"), KoKeyValue(Reply, "ftp_pwd"),
                                       KoKeyValue(Reply, "ftp_dir"), mode == 0 ? ftpmPORT : ftpmPASV,
                                       interval, interval > 0);
}

void TKoFoscamAPI_Ver1::ParseAlarmService(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  TKoAlarmService* a = ParamsOf(Camera)->AlarmService();
  const Integer upload = IntOr(Reply, "alarm_upload_interval", 0);
  // Only the code 1 means high; a missing, malformed or different value means low.
  auto level = [&](const char* Key) { return IntOr(Reply, Key, 0) == 1 ? koalHigh : koalLow; };
  TKoStoreBracket store(*Camera);
  // The constants among the arguments fill settings that are not taken from this reply.
  // Sensitivity is mirrored as in SetAlarmServiceURL, so a missing value, read as 0, becomes 10.
  a->Init(BoolOf(Reply, "alarm_motion_armed"), 10 - IntOr(Reply, "alarm_motion_sensitivity", 0),
          BoolOf(Reply, "alarm_input_armed"), level("alarm_ioin_level"), 0, kompqNormal, komslNotUse,
          level("alarm_ioout_level"), BoolOf(Reply, "alarm_iolinkage"), BoolOf(Reply, "alarm_mail"),
          upload > 0, upload, false, false, 30, BoolOf(Reply, "alarm_schedule_enable"));
  // Each day has 24 cells of 4 bits, packed eight to a number with the lowest bits first.
  // "alarm_schedule_mon_1=16" is day 2, n = 1: 16 is hex 10, so k = 1 holds 1 and cell 8 * 1 + 1 =
  // 9 is set to 1, the other seven cells to 0. ScheduleNumber packs them the same way.
  for (Integer day = 1; day <= 7; ++day)
    for (Integer n = 0; n < 3; ++n) {
      const std::string key = "alarm_schedule_" + std::string(kDays[day - 1]) + "_" + std::to_string(n);
      bool found = false;
      const std::string text = KoKeyValue(Reply, key, &found);
      // Decimal, rounded, as unsigned 32 bits; malformed counts as absent.
      char* end = nullptr;
      // strtod runs only on non-empty text, so end stays null for an absent or blank value, and
      // the test below then leaves the number at 0.
      const double d = found && !text.empty() ? std::strtod(text.c_str(), &end) : 0;
      Cardinal number = 0;
      // The whole text must have been consumed. isfinite is needed because strtod also accepts
      // "inf" and "nan". The upper bound is the unsigned maximum, as eight full cells make
      // 4294967295, which a signed 32-bit integer cannot hold.
      if (end && *end == '\0' && std::isfinite(d) && d >= 0 &&
          d <= double(std::numeric_limits<Cardinal>::max()))
        number = Cardinal(std::llround(d));
      for (Integer k = 0; k < 8; ++k) a->DoSetScheduler(8 * n + k, day, Integer((number >> (4 * k)) & 0xF));
    }
  // The reply is not consulted for the detection area, so every cell is reset to -1 and values
  // from before do not linger.
  for (Integer c = 0; c < TKoAlarmService::kAreaSize; ++c)
    for (Integer r = 0; r < TKoAlarmService::kAreaSize; ++r) a->DoSetArea(c, r, -1);
}

void TKoFoscamAPI_Ver1::ParsePTZSettings(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  TKoPTZSettings* s = ParamsOf(Camera)->PTZSettings();
  const Integer led = IntOr(Reply, "led_mode", 2);
  const Integer patrol = IntOr(Reply, "ptz_auto_patrol_type", 3);
  TKoStoreBracket store(*Camera);
  // Casts only codes 0 to 2. A missing mode reads as 2, and a number outside the range becomes
  // lmOff.
  s->InitLed(led >= 0 && led <= 2 ? TKoLedMode(led) : lmOff, false);
  // Codes outside 0 to 3 become ptBoth. The general rate is mirrored with 100 - x, so its fallback
  // of 0 yields 100, the same result the directional rates get from their fallback of 100.
  s->InitMovement(BoolOf(Reply, "ptz_center_onstart"), IntOr(Reply, "ptz_auto_patrol_interval", 0),
                  patrol >= 0 && patrol <= 3 ? TKoPatrolType(patrol) : ptBoth,
                  IntOr(Reply, "ptz_patrol_h_rounds", 100), IntOr(Reply, "ptz_patrol_v_rounds", 100),
                  100 - IntOr(Reply, "ptz_patrol_rate", 0), IntOr(Reply, "ptz_patrol_up_rate", 100),
                  IntOr(Reply, "ptz_patrol_down_rate", 100), IntOr(Reply, "ptz_patrol_left_rate", 100),
                  IntOr(Reply, "ptz_patrol_right_rate", 100));
}

void TKoFoscamAPI_Ver1::ParseDecoder(IKoIPCamValues* Camera, const std::string& Reply) {
  if (!ParamsOf(Camera)) return;
  TKoStoreBracket store(*Camera);
  // A missing key is read as code 0, which is not in the table and so takes the default branch of
  // BaudOfCode.
  ParamsOf(Camera)->Decoder()->Init(BaudOfCode(IntOr(Reply, "decoder_baud", 0)));
}

void TKoFoscamAPI_Ver1::ParseCameraParameters(IKoIPCamValues* Camera, const std::string& Reply) {
  TKoCameraParameters* p = ParamsOf(Camera);
  if (!p) return;
  TKoStoreBracket store(*Camera);
  p->SetID(KoKeyValue(Reply, "id"));
  p->SetVersion(KoKeyValue(Reply, "sys_ver"));
  bool found = false;
  const std::string alias = KoKeyValue(Reply, "alias", &found);
  // Identifier and version are overwritten on each read, but the alias changes only if the reply
  // carries one.
  if (found) p->SetAliasFromAPI(alias);
  p->DoSetUPnPtoMapPort(BoolOf(Reply, "upnp_enable"));
}

// ---- tables ----

std::string TKoFoscamAPI_Ver1::BaudCode(Integer Bitrate) {
  if (Bitrate < 1200) return {};
  if (Bitrate < 2400) return "9";
  if (Bitrate < 4800) return "11";
  if (Bitrate < 9600) return "12";
  if (Bitrate < 19200) return "13";
  if (Bitrate < 38400) return "14";
  if (Bitrate < 57600) return "15";
  if (Bitrate < 115200) return "4097";
  return "4098";
}

// Exact inverse of BaudCode for the eight listed rates, so a change in one table needs the same
// change in the other. Codes not listed give 2097152, which is above all listed rates.
Integer TKoFoscamAPI_Ver1::BaudOfCode(Integer Code) {
  switch (Code) {
    case 9:
      return 1200;
    case 11:
      return 2400;
    case 12:
      return 4800;
    case 13:
      return 9600;
    case 14:
      return 19200;
    case 15:
      return 38400;
    case 4097:
      return 57600;
    case 4098:
      return 115200;
    default:
      return 2097152;
  }
}

// Packs eight cells of one day into a number, the reverse of the loop in ParseAlarmService. N
// selects cells 0 to 7, 8 to 15 or 16 to 23. For N = 1 with only cell 9 set to 1, k is 1 and the
// result is 1 << 4 = 16.
Cardinal TKoFoscamAPI_Ver1::ScheduleNumber(const IKoIPCamValues* Camera, Integer DayOfWeek, Integer N) {
  const TKoCameraParameters* p = Camera->Parameters();
  if (!p) return 0;
  Cardinal number = 0;
  // Each cell is cut to 4 bits so it cannot spill into its neighbour, and cast to Cardinal before
  // the shift so that the top cell, shifted by 28, does not run into a sign bit.
  for (Integer k = 0; k < 8; ++k)
    number |= Cardinal(p->AlarmService()->GetScheduler(8 * N + k, DayOfWeek) & 0xF) << (4 * k);
  return number;
}

// ---- users, methods ----

bool TKoFoscamAPI_Ver1::UpdateUsers(IKoIPCamValues* Camera, Integer DeleteIndex) {
  // Writes the complete user list in one request. A DeleteIndex that matches no slot, such as -1,
  // just writes the list as it is. The collection itself is not changed here, so a deleted user
  // stays in it until the list is read again or altered elsewhere.
  TKoCamUserCollection* users = Camera->Users();
  if (!users) return false;
  const Integer count = users->Count();
  // Goes up to the camera's slot count if that exceeds the number of users, so the free slots are
  // sent blank and do not keep earlier entries.
  const Integer n = std::max(count, users->MaxUsers());
  std::string p;
  Integer slot = 0;
  for (Integer i = 0; i < n; ++i) {
    // Skipping before slot is raised closes the gap. With 3 users, 4 slots and DeleteIndex 1,
    // users 0 and 2 go to slots 1 and 2, the free one to slot 3, and the step after the loop
    // blanks slot 4.
    if (i == DeleteIndex) continue;
    const std::string s = std::to_string(++slot);
    if (!p.empty()) p += "&";
    if (i < count) {
      const TKoCamUser* u = users->Items(i);
      p += "user" + s + "=" + URLEncode(u->UserName()) + "&pwd" + s + "=" + URLEncode(u->Password()) +
           "&pri" + s + "=" + std::to_string(AccessCode(u->Access()));
    } else {
      p += "user" + s + "=&pwd" + s + "=&pri" + s + "=0";
    }
  }
  // The slot a deletion frees is written empty, so the last user is not
  // left in it twice.
  if (DeleteIndex >= 0 && DeleteIndex < n) {
    const std::string s = std::to_string(++slot);
    if (!p.empty()) p += "&";
    p += "user" + s + "=&pwd" + s + "=&pri" + s + "=0";
  }
  return KoCamExecuteURL(*Camera, GetCGI(Camera, "set_users", p));
}

bool TKoFoscamAPI_Ver1::SetFlip(IKoIPCamValues* Camera, const std::string& Flip) {
  Integer bits = 0;
  // The text must be a number from 0 to 3, one bit for each flip direction; anything else is
  // refused before a request is made.
  if (!KoParseInteger(Flip, bits) || bits < 0 || bits > 3) return false;
  return Camera->MultiExecuteVideoProperty(
      GetCGI(Camera, "camera_control", "param=5&value=" + std::to_string(bits)), {},
      kocmdFlipHorizontallyFlipVertically);
}

// The reply to "backup_params" is the configuration itself and goes to FileName instead of being
// parsed.
bool TKoFoscamAPI_Ver1::BackupConfig(IKoIPCamValues* Camera, const std::string& FileName) {
  return KoCamSaveReply(*Camera, GetCGI(Camera, "backup_params", {}), FileName);
}

bool TKoFoscamAPI_Ver1::CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                                   std::string& Res) {
  // Cleared first, so Res is empty for every method except the log, which is the only one that
  // returns text.
  Res.clear();
  switch (Method) {
    case kocm_wlScan:
      return WirelessLanScan(Camera);
    case kocm_wlScanResults:
      return GetWirelessLanScanResults(Camera);
    case kocm_dmUpgradeDeviceFirmware:
      return CallMethodStr(Camera, "upgrade_firmware", "file=" + URLEncode(Param1));
    case kocm_dmBackup:
      return BackupConfig(Camera, Param1);
    case kocm_dmRestoreFactorySettings:
      return CallMethodStr(Camera, "restore_factory", {});
    case kocm_dmRebootDevice:
      return CallMethodStr(Camera, "reboot", {});
    case kocm_dmLog:
      Res = KoCamReadReply(*Camera, GetCGI(Camera, "get_log", {}));
      // An empty log cannot be told from a failed read here, so both return false.
      return !Res.empty();
    case kocm_LedOn:
      return CallMethodStr(Camera, "decoder_control", "command=94");
    case kocm_LedOff:
      return CallMethodStr(Camera, "decoder_control", "command=95");
    case kocm_Flip:
      return SetFlip(Camera, Param1);
    default:
      return false;
  }
}

std::string TKoFoscamAPI_Ver1::SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop,
                                          const std::string& Value) {
  Integer v = 0;
  // The alias is used as text and ignores this flag; the numeric properties return an empty string
  // when Value is not an integer, so no request is made.
  const bool number = KoParseInteger(Value, v);
  switch (Prop) {
    case kocp_dmAlias:
      return GetCGI(Camera, "set_alias", "alias=" + URLEncode(Value));
    case kocp_dmUPnPtoMapPort:
      return number ? GetCGI(Camera, "set_upnp", "enable=" + std::to_string(v)) : std::string();
    case kocp_VideoResolution: {
      // The range check comes before the cast, so only values within the enumeration reach
      // ResolutionCode. koDefault is left out because it has no code to send.
      const std::string code =
          number && v > koDefault && v <= ko1900_1280 ? ResolutionCode(TKoVideoResolution(v)) : std::string();
      return code.empty() ? code : GetCGI(Camera, "camera_control", "param=0&value=" + code);
    }
    case kocp_VideoMode:
      return number && v >= 0 && v <= 2
                 ? GetCGI(Camera, "camera_control", "param=3&value=" + std::to_string(v))
                 : std::string();
    case kocp_Brightness:
      // Brightness and contrast are sent as parsed. The caller is expected to stay within the
      // limits GetColorControlPropertyRange gives, since nothing is clamped here.
      return number ? GetCGI(Camera, "camera_control", "param=1&value=" + std::to_string(v)) : std::string();
    case kocp_Contrast:
      return number ? GetCGI(Camera, "camera_control", "param=2&value=" + std::to_string(v)) : std::string();
    default:
      return {};
  }
}

std::string TKoFoscamAPI_Ver1::GetMJpegURL(IKoIPCamValues* Camera) {
  // With koDefault the code is empty and the stream URL carries no resolution parameter at all.
  const std::string code = ResolutionCode(Camera->VideoResolution());
  return GetCGI(Camera, "videostream", code.empty() ? code : "resolution=" + code);
}

std::string TKoFoscamAPI_Ver1::GetH264URL(IKoIPCamValues* Camera) {
  return "rtsp://" + GetRTSPUserPart(*Camera) + Camera->CameraHost() + GetRTSPPortPart(*Camera) +
         "/videoMain";
}

// For a property other than brightness and contrast the result is false, with the range set to 0
// to 0 and a step of 1, so the outputs are defined either way.
bool TKoFoscamAPI_Ver1::GetColorControlPropertyRange(IKoIPCamValues*, TKoColorControlProperty Prop,
                                                     Integer& Min, Integer& Max, Integer& Default,
                                                     Integer& Step) {
  Step = 1;
  Min = 0;
  Max = Default = 0;
  if (Prop == koccpBrightness) {
    Max = 255;
    Default = 128;
    return true;
  }
  if (Prop == koccpContrast) {
    Max = 6;
    Default = 4;
    return true;
  }
  return false;
}

// Movement shares the "decoder_control" script with the LED methods in CallMethod, which use
// commands 94 and 95.
std::string TKoFoscamAPI_Ver1::DoGetMoveURL(IKoIPCamValues* Camera, Integer Code) {
  return GetCGI(Camera, "decoder_control", "command=" + std::to_string(Code));
}

std::string TKoFoscamAPI_Ver1::GetMoveURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction) {
  const TMoveCodes c = MoveCodes(Direction);
  // The test is for negative codes because 0 is a real command, the one for moving up.
  return c.Move < 0 ? std::string() : DoGetMoveURL(Camera, c.Move);
}

std::string TKoFoscamAPI_Ver1::GetStopURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction) {
  const TMoveCodes c = MoveCodes(Direction);
  // An empty string tells the caller that this direction has no stop request.
  return c.Stop < 0 ? std::string() : DoGetMoveURL(Camera, c.Stop);
}

// The ranges cover every enumerator between their two ends, so inserting or reordering properties
// in the enumeration changes what a group offers.
TKoCamProperties TKoFoscamAPI_Ver1::GetAvailableProperties(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpNone:
      return {kocp_Switch, kocp_Parameters};
    case kocpDateTimeParameter:
      return KoCamPropertyRange(kocp_DateTimeParameter, kocp_dtpNTPServer);
    case kocpNetwork:
      return KoCamPropertyRange(kocp_Network, kocp_netHttpPort);
    case kocpWirelessLan:
      return KoCamPropertyRange(kocp_WirelessLan, kocp_wlKeyBits);
    case kocpADSL:
      return {kocp_ADSL, kocp_adslUser, kocp_adslPassword};
    case kocpMailService:
      // The group's own entry is added separately because the range starts at the sender and does
      // not count on including it.
      return KoCamPropertyRange(kocp_msSender, kocp_msSMTPPassword) + TKoCamProperties{kocp_MailService};
    case kocpFtpService:
      return KoCamPropertyRange(kocp_FtpService, kocp_fsUploadInterval);
    case kocpAlarmService:
      return {kocp_AlarmService,
              kocp_asMotionDetectEnabled,
              kocp_asMotionDetectSensitivity,
              kocp_asAlarmInputEnabled,
              kocp_asAlarmTriggerLevel,
              kocp_asIOLinkage,
              kocp_asOutputLevel,
              kocp_asSendMail,
              kocp_asUploadImageEnabled,
              kocp_asUploadImageInterval,
              kocp_asSchedulerEnabled};
    case kocpDecoder:
      return {kocp_Decoder, kocp_dBaudrate};
    case kocpPTZSettings:
    case kocpPTZSettingsLed:
      return KoCamPropertyRange(kocp_ptzsAutoPatrolInterval, kocp_ptzsPatrolRightRate) +
             TKoCamProperties{kocp_PTZSettings, kocp_ptzsLedMode, kocp_ptzsCenterOnStart};
    case kocpParameters:
      return {kocp_dmID, kocp_dmVersion, kocp_dmAlias, kocp_dmUPnPtoMapPort};
    case kocpImageSettings:
      return {kocp_FlipHorizontally, kocp_FlipVertically, kocp_VideoResolution,
              kocp_VideoMode,        kocp_Brightness,     kocp_Contrast};
    case kocpUsers:
      return {kocp_Users};
    default:
      return {};
  }
}

TKoCamMethods TKoFoscamAPI_Ver1::GetAvailableMethods(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpNone:
      // Movement is listed as a method but is carried out through GetMoveURL and GetStopURL;
      // CallMethod returns false for it.
      return {kocm_Move, kocm_LedOn, kocm_LedOff};
    case kocpDateTimeParameter:
      return {koul_dtpGetTimeZoneStr};
    case kocpWirelessLan:
      return {kocm_wlScan, kocm_wlScanResults};
    case kocpParameters:
      return {kocm_dmUpgradeDeviceFirmware, kocm_dmBackup, kocm_dmRestoreFactorySettings, kocm_dmRebootDevice,
              kocm_dmLog};
    case kocpImageSettings:
      return {kocm_Flip};
    default:
      return {};
  }
}

// Groups without a reader give nullptr, so the result must be checked before it is called.
TKoCamAPIGetFunction TKoFoscamAPI_Ver1::GetGetFunc(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpDateTimeParameter:
      return &GetDateTime;
    case kocpNetwork:
      return &GetNetwork;
    case kocpWirelessLan:
      return &GetWirelessLan;
    case kocpADSL:
      return &GetADSL;
    case kocpMailService:
      return &GetMailService;
    case kocpFtpService:
      return &GetFtpService;
    case kocpAlarmService:
      return &GetAlarmService;
    case kocpDecoder:
      return &GetDecoder;
    case kocpPTZSettings:
      return &GetPTZSettings;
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

// Parameters, image settings and users can be read but have no entry here. They are written in
// other ways: single values through SetPropURL, the flip through SetFlip and the user list through
// UpdateUsers.
TKoCamAPIURLFunction TKoFoscamAPI_Ver1::GetSetURLFunc(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpDateTimeParameter:
      return &SetDateTimeURL;
    case kocpNetwork:
      return &SetNetworkURL;
    case kocpWirelessLan:
      return &SetWirelessLanURL;
    case kocpADSL:
      return &SetADSLURL;
    case kocpMailService:
      return &SetMailServiceURL;
    case kocpFtpService:
      return &SetFtpServiceURL;
    case kocpAlarmService:
      return &SetAlarmServiceURL;
    case kocpDecoder:
      return &SetDecoderURL;
    case kocpPTZSettings:
    // The LED setting travels in the same "set_misc" request as the patrol settings, so writing
    // either group sends both.
    case kocpPTZSettingsLed:
      return &SetPTZSettingsURL;
    default:
      return nullptr;
  }
}

const TKoIPCamProtocol* TKoFoscamAPI_Ver1::Protocol() {
  // One table for the whole program, filled on the first call from this class's static members;
  // callers share the pointer and do not own it.
  static const TKoIPCamProtocol table = KoProtocolOf<TKoFoscamAPI_Ver1>();
  return &table;
}

}  // namespace kelvora
