// Foscam cameras of the CGIProxy generation: every request goes to one
// gateway script with the command in "cmd=", replies are small XML
// documents ("<CGI_Result>...") read element by element.
//
// Settled conversions (read and write agree): the camera counts WEP keys
// from 0, the tree from 1; the camera's trigger interval is 5 seconds less
// than the tree's; its pan/tilt speed 0 to 4 is a rate of 0 to 100 in steps
// of 25; one resolution code table serves every read and write.
#include <algorithm>
#include <functional>
#include <limits>

#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "net/fmxZkoURL.h"

namespace kelvora {

namespace {

using API = TKoFoscamAPI_Ver1_2;

// Counts read from a camera are bounded before they drive a loop.
constexpr Integer kMaxListEntries = 256;

// May be null; the parsers and URL builders that use the tree test it first and give up with false
// or an empty string.
TKoCameraParameters* ParamsOf(IKoIPCamValues* Camera) { return Camera->Parameters(); }

std::string Str(Integer V) { return std::to_string(V); }
std::string Flag(bool B) { return B ? "1" : "0"; }
std::string Enc(const std::string& V) { return URLEncodeComponent(V); }

// An element's integer; Default when absent or not a number.
Integer XInt(const std::string& Reply, const std::string& Key, Integer Default) {
  // v is tested through the parser's result instead of being returned directly, so whatever a
  // failed parse leaves in it cannot replace Default.
  Integer v = Default;
  return XML_HasValue(Reply, Key) && KoParseInteger(XML_GetValue(Reply, Key), v) ? v : Default;
}

// The ordinary read, used when the caller does not hold the command lock. An empty result is what
// the parsers take as failure, so callers pass it on without testing it here.
std::string Read(IKoIPCamValues* Camera, const std::string& Cmd, const std::string& Extra = {}) {
  return KoCamReadReply(*Camera, API::GetCGI(Camera, Cmd, Extra));
}

// A request that goes out although the operation holds the command lock.
std::string ReadPastLock(IKoIPCamValues* Camera, const std::string& Cmd, const std::string& Extra,
                         Cardinal SizeLimit = std::numeric_limits<Cardinal>::max()) {
  // The true flag is what sends the request past the lock. SizeLimit caps how much of the reply is
  // read; the default is the largest Cardinal, so in practice there is no cap.
  return KoCamExecuteStr(*Camera, API::GetCGI(Camera, Cmd, Extra), true, SizeLimit);
}

// ---- code tables ----

TKoWiFiEncryption EncryptionOfCode(Integer Code) {
  // Codes 1 and 4 both read as WEP, but EncryptionCode writes WEP as 1, so a camera reporting 4 is
  // given 1 at the next write. An unknown code counts as an open network.
  switch (Code) {
    case 1:
    case 4:
      return koetWEP;
    case 2:
      return koetWPA_Personal_TKIP;
    case 3:
      return koetWPA2_Personal_TKIP;
    default:
      return koetNone;
  }
}

// The camera's code has no room for the cipher, so TKIP and AES fold together: WPA2 with AES is
// written as 3 and EncryptionOfCode reads that back as WPA2 with TKIP. The personal/WPA version
// survives the trip, the cipher does not.
Integer EncryptionCode(TKoWiFiEncryption E) {
  switch (E) {
    case koetWEP:
      return 1;
    case koetWPA_Personal_TKIP:
    case koetWPA_Personal_AES:
      return 2;
    case koetWPA2_Personal_AES:
    case koetWPA2_Personal_TKIP:
      return 3;
    default:
      return 0;
  }
}

// The camera's codes are not in order of strength, hence a table and no arithmetic. The values
// returned here are ones SensitivityCode maps back to the same code: 3 gives "0" and "0" gives 3.
// An unknown or missing code gives 0.
Integer SensitivityOfCode(const std::string& Code) {
  if (Code == "4") return 1;
  if (Code == "3") return 2;
  if (Code == "0") return 3;
  if (Code == "1") return 5;
  if (Code == "2") return 10;
  return 0;
}

// The tree's finer scale is folded into five codes, so a value can move on a round trip: 7 is
// written as "1" and read back as 5. Values outside 0 to 10 are written as "1", the same code as 4
// to 7.
std::string SensitivityCode(Integer V) {
  if (V == 0 || V == 1) return "4";
  if (V == 2) return "3";
  if (V == 3) return "0";
  if (V >= 4 && V <= 7) return "1";
  if (V >= 8 && V <= 10) return "2";
  return "1";
}

// Inverse of AccessCode. A code that is not known falls to visitor, the lowest of the three, so a
// garbled entry cannot show up as an administrator.
TKoUserAccess AccessOfCode(Integer Code) {
  switch (Code) {
    case 1:
      return uaOperator;
    case 2:
      return uaAdmin;
    default:
      return uaVisitor;
  }
}

// An access other than operator or administrator goes out as 0, which AccessOfCode reads as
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

Integer FreqCode(Integer Mode) {
  switch (Mode) {
    case vm50HZ:
      return 1;
    case vm60HZ:
      return 0;
    case vmOutdoor:
      return 2;
    default:
      return -1;
  }
}

// Returns a literal or null. GetMoveURL has to test for null before it builds a string, since
// making a std::string from a null pointer is undefined.
const char* MoveCommand(TKoCamMovementEx D) {
  switch (D) {
    case kodHome:
      return "ptzReset";
    case kodLeft:
      return "ptzMoveLeft";
    case kodUp:
      return "ptzMoveUp";
    case kodRight:
      return "ptzMoveRight";
    case kodDown:
      return "ptzMoveDown";
    case kodUpLeft:
      return "ptzMoveUpLeft";
    case kodUpRight:
      return "ptzMoveUpRight";
    case kodDownLeft:
      return "ptzMoveDownLeft";
    case kodDownRight:
      return "ptzMoveDownRight";
    default:
      return nullptr;  // the patrols have no command
  }
}

// Turns a camera code into an enum whose values run from 0 to Count - 1. The range is tested
// before the cast, so a strange reply cannot plant a value the enum does not have: with Count 3,
// code 2 is cast and code 3 gives Default.
template <class E>
E EnumOf(Integer Code, Integer Count, E Default) {
  return Code >= 0 && Code < Count ? E(Code) : Default;
}

// A 64-bit unsigned decimal; False for anything else.
bool ParseUInt64(const std::string& Text, UInt64& Value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
  // before the loop.
  if (Text.empty() || Text.size() > 20) return false;
  UInt64 v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    const UInt64 d = UInt64(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a last digit of 5 still fits exactly, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<UInt64>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  // Value is written on success alone; on a refusal the caller's variable keeps what it had.
  Value = v;
  return true;
}

// The civil date and time of a Unix time.
struct TCivil {
  Int64 Year;
  Integer Month, Day, Hour, Minute, Second;
};
// Works on a calendar whose year starts on 1 March, which puts the leap day at the year's end and
// makes month lengths regular. Unix 0 shows the path: days 719468, era 4, day of era 135080, year
// of era 369, day of year 306, mp 10, hence day 1, month 1, year 369 + 1600 + 1 = 1970.
TCivil CivilOf(Int64 Unix) {
  // Integer division truncates toward zero, so times before 1970 are shifted first to round down.
  // For -1 this gives day -1 and second 86399, that is 23:59:59 of the day before, where plain
  // division would give day 0 and a negative second.
  Int64 days = Unix >= 0 ? Unix / 86400 : (Unix - 86399) / 86400;
  const Int64 secs = Unix - days * 86400;
  // 719468 is the number of days from 1 March of year 0 to 1 January 1970; after this line days
  // counts from that March.
  days += 719468;
  // An era is 400 years, exactly 146097 days, after which the Gregorian calendar repeats. The
  // shift by 146096 rounds negative day counts down, which keeps doe within 0 to 146096 and makes
  // the unsigned cast valid.
  const Int64 era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = unsigned(days - era * 146097);
  // The three corrections take out the leap days, by 4-year, 100-year and 400-year spans, so that
  // dividing by 365 gives the year within the era, 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0. Five months from March on span 153 days, which is where the
  // factor comes from; 306 gives 1532 / 153 = 10, January.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year begun the year before, so the civil year is one
  // more for them. secs lies within 0 to 86399, which the floor division above ensures.
  return {Int64(yoe) + era * 400 + (m <= 2), Integer(m),        Integer(d), Integer(secs / 3600),
          Integer(secs / 60 % 60),           Integer(secs % 60)};
}

// Gives null when there is no list or the index is outside it; AddUser, DeleteUser and ModifyUser
// turn that into false without sending anything.
TKoCamUser* UserAt(IKoIPCamValues* Camera, Integer Index) {
  TKoCamUserCollection* users = Camera->Users();
  if (!users || Index < 0 || Index >= users->Count()) return nullptr;
  return users->Items(Index);
}

// An empty name is refused here, before a request goes out. An empty password is sent as it is, so
// a caller that minds must test it, as ModifyUser does.
bool AddAccount(IKoIPCamValues* Camera, const std::string& Name, const std::string& Password,
                TKoUserAccess Access) {
  if (Name.empty()) return false;
  return API::CallMethodStr(
      Camera, "addAccount",
      "&usrName=" + Enc(Name) + "&usrPwd=" + Enc(Password) + "&privilege=" + Str(AccessCode(Access)));
}

bool DeleteAccount(IKoIPCamValues* Camera, const std::string& Name) {
  return !Name.empty() && API::CallMethodStr(Camera, "delAccount", "&usrName=" + Enc(Name));
}

// The name the camera knows an account by.
std::string KnownName(const TKoCamUser* User) {
  // After a rename in the tree the camera still knows the account by its old name, so deletes and
  // changes have to address that one. An account without an old name has not been renamed, and its
  // current name serves.
  const std::string old = User->OldUserName();
  return old.empty() ? User->UserName() : old;
}

// "setVideoStreamParam" for the stream type, or empty without a
// resolution code.
std::string VideoStreamParamURL(IKoIPCamValues* Camera, const std::string& StreamType,
                                TKoVideoResolution Resolution, Integer Bitrate, bool NeedResolution) {
  // With NeedResolution false an unknown resolution does not stop the request; it then goes out
  // with an empty "resolution=". SetPropURL uses this for a change of bit rate alone.
  const std::string code = API::ResolutionCode(Resolution);
  if (NeedResolution && code.empty()) return {};
  return API::GetCGI(Camera, "setVideoStreamParam",
                     "&streamType=" + Enc(StreamType) + "&resolution=" + code + "&bitRate=" + Str(Bitrate) +
                         "&frameRate=" + Str(Camera->FramePerSecInt()) + "&GOP=30&isVBR=0");
}

// 0 when there is no parameter tree, so SendStreamSettings can still be called without one.
Integer DecoderBitrate(IKoIPCamValues* Camera) {
  return ParamsOf(Camera) ? ParamsOf(Camera)->Decoder()->Bitrate() : 0;
}

// Hands the camera's resolution, bit rate and frame rate to the stream
// type's settings as an image-setting command.
void SendStreamSettings(IKoIPCamValues* Camera, const std::string& StreamType) {
  const std::string url =
      VideoStreamParamURL(Camera, StreamType, Camera->VideoResolution(), DecoderBitrate(Camera), true);
  // Without a resolution code the URL is empty and nothing is sent, so the camera keeps its stream
  // settings. The empty second argument is the place where DoSetFlip passes its second request.
  if (!url.empty()) Camera->MultiExecuteVideoProperty(url, {}, kocmdVideoResolution);
}

// Channel is "Main" or "Sub", which makes the command, for example, "getMainVideoStreamType". The
// result stays text because it is pasted onto element names: type "1" leads ParseDecoder to
// "bitRate1". A failed or odd reply counts as type "0".
std::string StreamTypeOf(IKoIPCamValues* Camera, const std::string& Channel) {
  return XML_GetValueDef(Read(Camera, "get" + Channel + "VideoStreamType"), "streamType", "0");
}

// Fills the user list from a "getUserList" reply; Password gives the
// password of every user after the first (the first one's the camera does
// not tell).
bool FillUsers(IKoIPCamValues* Camera, const std::string& Reply,
               const std::function<std::string(const std::string&)>& Password) {
  TKoCamUserCollection* users = Camera->Users();
  // Leaves before Clear, so a failed read keeps the list the tree already has.
  if (!users || Reply.empty()) return false;
  // The camera's count sizes the list and drives the loop, so a negative one becomes 0 and a huge
  // one kMaxListEntries.
  const Integer count = std::clamp<Integer>(XInt(Reply, "usrCnt", 0), 0, kMaxListEntries);
  TKoStoreBracket store(*Camera);
  users->BeginUpdate();
  users->Clear();
  users->SetMaxUsers(count);
  for (Integer i = 1; i <= count; ++i) {
    // An entry is a name and an access code joined by a plus: "guest+0" becomes the visitor guest.
    // Without a plus, substr takes the whole text as the name and the code stays 0.
    const std::string entry = XML_GetValue(Reply, "usr" + Str(i));
    const size_t plus = entry.find('+');
    const std::string name = entry.substr(0, plus);
    Integer code = 0;
    if (plus != std::string::npos && !KoParseInteger(entry.substr(plus + 1), code)) code = 0;
    // Empty and repeated names are skipped, so the list may end up shorter than count. That is why
    // the password loop below runs to users->Count().
    if (!name.empty() && users->FindUser(name) < 0) users->AddUser(name, {}, AccessOfCode(code));
  }
  // Runs after all names are in and costs one request per user in GetUsers. ParseUsers passes no
  // function, and then neither a password is asked for nor old values committed.
  if (Password)
    for (Integer i = 1; i < users->Count(); ++i) {
      TKoCamUser* u = users->Items(i);
      u->SetPassword(Password(u->UserName()));
      // Makes the values just read the old ones, which ModifyUser compares against to find what
      // has changed. It has to come after SetPassword, or the password just read would count as an
      // edit.
      u->CommitOldValues();
    }
  users->EndUpdate();
  return true;
}

}  // namespace

// ---- requests ----

std::string API::GetUserAndPasswordCGI(const std::string& User, const std::string& Password) {
  // Without a user name neither part is added, so a password with no user is dropped.
  if (User.empty()) return {};
  return "&usr=" + Enc(User) + "&pwd=" + Enc(Password);
}

// ExtraParams is appended as it stands: callers start it with "&" and encode the values
// themselves, since encoding it here would also escape the separators. The login goes last. An
// empty command gives an empty URL.
std::string API::DoGetCGI(const std::string& Host, Word Port, const std::string& Cmd,
                          const std::string& UserName, const std::string& Password,
                          const std::string& ExtraParams) {
  if (Cmd.empty()) return {};
  return "http://" + GetHTTPHost(Host, Port) + "/cgi-bin/CGIProxy.fcgi?cmd=" + Enc(Cmd) + ExtraParams +
         GetUserAndPasswordCGI(UserName, Password);
}

std::string API::GetCGI(const IKoIPCamValues* Camera, const std::string& Cmd,
                        const std::string& ExtraParams) {
  return DoGetCGI(Camera->CameraHost(), Camera->CameraPort(), Cmd, Camera->UserName(), Camera->UserPassword(),
                  ExtraParams);
}

// For commands where success alone counts: the reply's content is not handed back. Use Read when
// the reply is needed.
bool API::CallMethodStr(IKoIPCamValues* Camera, const std::string& Cmd, const std::string& ExtraParams) {
  return KoCamExecuteURL(*Camera, GetCGI(Camera, Cmd, ExtraParams));
}

// The main stream is chosen just for channel 1 in a format other than MJPEG; MJPEG is taken from
// the sub stream whatever the channel, in line with GetMJpegURL.
std::string API::GetChannelName(const IKoIPCamValues* Camera) {
  return Camera->VideoFormat() != kovfMJPEG && Camera->CameraChannel() == 1 ? "Main" : "Sub";
}

// Asks the camera, so each call costs a request, also when it is made while a URL is being built,
// as in SetDecoderURL and SetPropURL.
std::string API::GetStreamType(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return StreamTypeOf(Camera, GetChannelName(Camera));
}

// ---- reads ----

bool API::GetDateTime(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return ParseDateTime(Camera, Read(Camera, "getSystemTime"));
}

// An element that is absent leaves its setting in the tree as it was, so a partial reply does not
// overwrite good values with defaults.
bool API::ParseDateTime(IKoIPCamValues* Camera, const std::string& Reply) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  TKoDateTimeParameter* dt = ParamsOf(Camera)->DateTimeParameter();
  TKoStoreBracket store(*Camera);
  TDateTime now = 0;
  // The clock is stored only when the six parts make a date together. A missing part becomes -1,
  // which no month, day or hour can be, so half a date is not mistaken for a time. The local time
  // is handed over along with it, as the moment to which the camera's clock belongs.
  if (XML_HasValue(Reply, "year") &&
      KoCameraDateTime(XInt(Reply, "year", -1), XInt(Reply, "mon", -1), XInt(Reply, "day", -1),
                       XInt(Reply, "hour", -1), XInt(Reply, "minute", -1), XInt(Reply, "sec", -1), now))
    dt->DoSetNowCam(now, KoLocalNow());
  Integer zone = 0;
  if (XML_HasValue(Reply, "timeZone") && KoParseInteger(XML_GetValue(Reply, "timeZone"), zone))
    dt->DoSetTimeZone(zone);
  if (XML_HasValue(Reply, "timeSource")) dt->DoSetNTPEnabled(XML_GetValueBool(Reply, "timeSource"));
  if (XML_HasValue(Reply, "ntpServer")) dt->DoSetNTPServer(XML_GetValue(Reply, "ntpServer"));
  return true;
}

bool API::GetNetwork(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return ParseNetwork(Camera, Read(Camera, "getIPInfo"));
}

bool API::ParseNetwork(IKoIPCamValues* Camera, const std::string& Reply) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  const std::string ip = XML_GetValue(Reply, "ip");
  // A reply without an address counts as dynamic addressing even where isDHCP says otherwise,
  // since there is no fixed address to show.
  const bool dhcp = XML_GetValue(Reply, "isDHCP") == "1" || ip.empty();
  TKoStoreBracket store(*Camera);
  ParamsOf(Camera)->Network()->Init(dhcp, ip, XML_GetValueDef(Reply, "mask", "255.255.255.0"),
                                    XML_GetValueDef(Reply, "gate", "192.168.1.0"),
                                    XML_GetValueDef(Reply, "dns1", "192.168.1.0"),
                                    XML_GetValueDef(Reply, "port", "80"));
  return true;
}

bool API::GetWirelessLan(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return ParseWirelessLan(Camera, Read(Camera, "getWifiConfig"));
}

// The camera reports one configured network, so the list is rebuilt with that single entry and the
// current index is 0. This also replaces whatever a scan had put there.
bool API::ParseWirelessLan(IKoIPCamValues* Camera, const std::string& Reply) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  TKoWirelessLan* w = ParamsOf(Camera)->WirelessLan();
  TKoStoreBracket store(*Camera);
  w->DoSetIsUsed(XML_GetValue(Reply, "isUseWifi") == "1");
  w->DoSetCurrentConnectionIndex(0);
  w->Networks()->Clear();
  TKoWirelessNetworkItem* net = w->Networks()->Add();
  net->Init(XML_GetValue(Reply, "ssid"), EncryptionOfCode(XInt(Reply, "encryptType", 0)), kontInfra, "", -1);
  net->WPA()->Init(XML_GetValue(Reply, "psk"));
  // The 1 added to defaultKey turns the camera's count from 0 into the tree's from 1;
  // SetWirelessLanURL takes it off again. A missing element reads as 0 and so selects key 1.
  net->WEP()->Init(EnumOf(XInt(Reply, "authMode", 0), 2, koaeOpenSystem),
                   EnumOf(XInt(Reply, "keyFormat", 0), 2, koefHex), XInt(Reply, "defaultKey", 0) + 1);
  TKoWEPKeyCollection* keys = net->WEP()->Keys();
  keys->Clear();
  for (int k = 1; k <= 4; ++k) {
    const std::string key = XML_GetValue(Reply, "key" + Str(k));
    // Unused key slots come back empty and are not stored. A length other than 64, including a
    // missing one, is taken as 128 bits.
    if (!key.empty())
      keys->AddKey(key, XInt(Reply, "key" + Str(k) + "Len", 0) == 64 ? koeb64bits : koeb128bits);
  }
  return true;
}

bool API::GetMailService(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return ParseMailService(Camera, Read(Camera, "getSMTPConfig"));
}

// Receivers are cleared before the list is looked at, so a reply without that element leaves none.
bool API::ParseMailService(IKoIPCamValues* Camera, const std::string& Reply) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  TKoMailService* m = ParamsOf(Camera)->MailService();
  TKoStoreBracket store(*Camera);
  m->Init(XML_GetValue(Reply, "sender"), XML_GetValue(Reply, "server"), XML_GetValue(Reply, "port"),
          XML_GetValueBool(Reply, "isEnable"));
  m->Authentication()->Init(XML_GetValue(Reply, "isNeedAuth") == "1", XML_GetValue(Reply, "user"),
                            XML_GetValue(Reply, "password"), EnumOf(XInt(Reply, "tls", 0), 3, kotlsNone));
  TKoMailReceiverCollection* receivers = m->Receivers();
  receivers->Clear();
  // The camera's own spelling of the element.
  const std::string list = XML_GetValue(Reply, "reciever");
  if (XML_HasValue(Reply, "reciever")) {
    size_t at = 0;
    // Splits at commas: "a,b" gives a and b, the last piece being what remains when no comma is
    // found. After a trailing comma at equals the length, which substr still accepts. The loop
    // bound limits how many receivers one reply can add.
    for (Integer n = 0; n < kMaxListEntries; ++n) {
      const size_t comma = list.find(',', at);
      receivers->AddReceiver(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return true;
}

bool API::GetFtpService(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return ParseFtpService(Camera, Read(Camera, "getFtpConfig"));
}

bool API::ParseFtpService(IKoIPCamValues* Camera, const std::string& Reply) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  std::string addr = XML_GetValue(Reply, "ftpAddr");
  if (addr.rfind("ftp://", 0) == 0) addr.erase(0, 6);
  const size_t slash = addr.find('/');
  const std::string server = addr.substr(0, slash);
  const std::string folder = slash == std::string::npos ? std::string() : addr.substr(slash + 1);
  TKoStoreBracket store(*Camera);
  ParamsOf(Camera)->FtpService()->Init(server, XML_GetValue(Reply, "ftpPort"),
                                       XML_GetValue(Reply, "userName"), XML_GetValue(Reply, "password"),
                                       folder, XInt(Reply, "mode", 1) == 0 ? ftpmPASV : ftpmPORT, 0, false);
  return true;
}

bool API::GetAlarmService(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  // The replies are read into variables because C++ does not fix the order in which arguments are
  // evaluated; this way the four requests go out in a known order.
  const std::string record = Read(Camera, "getLocalAlarmRecordConfig");
  const std::string snap = Read(Camera, "getSnapConfig");
  const std::string io = Read(Camera, "getIOAlarmConfig");
  return ParseAlarmService(Camera, record, snap, io, Read(Camera, "getMotionDetectConfig"));
}

bool API::ParseAlarmService(IKoIPCamValues* Camera, const std::string& RecordReply,
                            const std::string& SnapReply, const std::string& IOReply,
                            const std::string& MotionReply) {
  // Only the motion reply is required. The other three merely supply single fields, which fall
  // back to defaults when their request failed.
  if (MotionReply.empty() || !ParamsOf(Camera)) return false;
  TKoAlarmService* a = ParamsOf(Camera)->AlarmService();
  TKoStoreBracket store(*Camera);
  for (Integer day = 1; day <= TKoAlarmService::kDays; ++day) {
    UInt64 number = 0;
    // A day without a readable number is stored as all hours off.
    if (!ParseUInt64(XML_GetValue(MotionReply, "schedule" + Str(day - 1)), number)) number = 0;
    // Two bits of the number belong to each hour: the even bit becomes 1 in the tree and the odd
    // bit becomes 4. With number 6 (binary 110) hour 0 gets 4 and hour 1 gets 1. ScheduleNumber is
    // the inverse, so the two must change together.
    for (Integer h = 0; h < TKoAlarmService::kHours; ++h)
      a->DoSetScheduler(h, day,
                        Integer((number >> (2 * h)) & 1) | (Integer((number >> (2 * h + 1)) & 1) << 2));
  }
  for (Integer r = 0; r < TKoAlarmService::kAreaSize; ++r) {
    Integer row = 0;
    const std::string key = "area" + Str(r);
    const bool has = XML_HasValue(MotionReply, key) && KoParseInteger(XML_GetValue(MotionReply, key), row);
    // Bit c of the row is column c, so 5 switches on columns 0 and 2. A row the reply does not
    // give is switched on entirely.
    for (Integer c = 0; c < TKoAlarmService::kAreaSize; ++c) a->DoSetArea(c, r, has ? (row >> c) & 1 : 1);
  }
  // A bit set: 1 ring, 2 mail, 4 picture upload, 8 recording. SetAlarmServiceURL_MotionDetect
  // builds it from the same values.
  const Integer linkage = XInt(MotionReply, "linkage", 0);
  const bool localRecord = XML_GetValueBool(RecordReply, "isEnableLocalAlarmRecord");
  // Comes after the loops because IsSchedulerSet is asked in the argument list and should see the
  // schedule just stored. Recording counts as on when either the linkage bit or the separate
  // record setting says so. A triggerInterval of 0 is stored as 5 seconds.
  a->Init(
      XML_GetValueBool(MotionReply, "isEnable"), SensitivityOfCode(XML_GetValue(MotionReply, "sensitivity")),
      false, XInt(IOReply, "alarmLevel", 0) == 1 ? koalHigh : koalLow,
      XInt(MotionReply, "triggerInterval", 0) + 5,
      EnumOf(XInt(SnapReply, "snapPicQuality", kompqNormal), 3, kompqNormal),
      EnumOf(XInt(SnapReply, "saveLocation", komslNotUse), 3, komslNotUse), koalLow, false,
      (linkage & 2) != 0, (linkage & 4) != 0, XInt(MotionReply, "snapInterval", 0), (linkage & 1) != 0,
      (linkage & 8) != 0 || localRecord, XInt(RecordReply, "localAlarmRecordSecs", 0), a->IsSchedulerSet());
  return true;
}

// Leaves the camera's resolution alone, unlike GetDecoderAndVideoResolution. The stream type has
// to be known before parsing, because it selects which of the numbered elements is read.
bool API::GetDecoder(IKoIPCamValues* Camera, bool& Aborted) {
  const std::string type = GetStreamType(Camera, Aborted);
  return ParseDecoder(Camera, type, Read(Camera, "getVideoStreamParam"), false);
}

bool API::GetDecoderAndVideoResolution(IKoIPCamValues* Camera, bool& Aborted) {
  const std::string type = GetStreamType(Camera, Aborted);
  return ParseDecoder(Camera, type, Read(Camera, "getVideoStreamParam"), true);
}

bool API::ParseDecoder(IKoIPCamValues* Camera, const std::string& StreamType, const std::string& Reply,
                       bool SetResolution) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  TKoStoreBracket store(*Camera);
  ParamsOf(Camera)->Decoder()->Init(XInt(Reply, "bitRate" + StreamType, 0));
  // The presence test matters: without it a missing element would pass -1 on, and ResolutionOfCode
  // would turn that into 640 by 480.
  if (SetResolution && XML_HasValue(Reply, "resolution" + StreamType))
    Camera->DoSetVideoResolution(ResolutionOfCode(XInt(Reply, "resolution" + StreamType, -1)));
  return true;
}

bool API::GetPTZSettings(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return ParsePTZSettings(Camera, Read(Camera, "getPTZSpeed"));
}

bool API::ParsePTZSettings(IKoIPCamValues* Camera, const std::string& Reply) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  // Clamped before multiplying, so a wild number can neither overflow nor leave the range: 3 gives
  // 75, 9 counts as 4 and gives 100. A missing speed counts as 2, which is 50.
  const Integer rate = std::clamp<Integer>(XInt(Reply, "speed", 2), 0, 4) * 100 / 4;
  TKoStoreBracket store(*Camera);
  // The camera has one speed for all directions, so the same rate is stored for each;
  // SetPTZSettingsURL averages the directions to get back to one number.
  ParamsOf(Camera)->PTZSettings()->InitMovement(false, 0, ptBoth, 100, 100, rate, rate, rate, rate, rate);
  return true;
}

bool API::GetLedSettings(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  return ParseLedSettings(Camera, Read(Camera, "getInfraLedConfig"));
}

bool API::ParseLedSettings(IKoIPCamValues* Camera, const std::string& Reply) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  // Mode 0 means the infrared light switches by itself. A reply without the element changes
  // nothing yet still counts as a successful read.
  if (XML_HasValue(Reply, "mode")) {
    TKoStoreBracket store(*Camera);
    ParamsOf(Camera)->PTZSettings()->InitLed(lmOn, XML_GetValue(Reply, "mode") == "0");
  }
  return true;
}

bool API::GetCameraParameters(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  const std::string info = Read(Camera, "getDevInfo");
  // If the first request fails there is nothing to store, so the second one is spared.
  if (info.empty()) return false;
  return ParseCameraParameters(Camera, info, Read(Camera, "getUPnPConfig"));
}

bool API::ParseCameraParameters(IKoIPCamValues* Camera, const std::string& DevInfoReply,
                                const std::string& UPnPReply) {
  TKoCameraParameters* p = ParamsOf(Camera);
  if (DevInfoReply.empty() || !p) return false;
  TKoStoreBracket store(*Camera);
  p->SetID(XML_GetValue(DevInfoReply, "productName"));
  p->SetVersion(XML_GetValue(DevInfoReply, "firmwareVer"));
  if (XML_HasValue(DevInfoReply, "devName")) p->SetAliasFromAPI(XML_GetValue(DevInfoReply, "devName"));
  // The port mapping reply is optional: when it is empty the flag keeps its value and the read
  // still succeeds.
  if (!UPnPReply.empty()) p->DoSetUPnPtoMapPort(XML_GetValueBool(UPnPReply, "isEnable"));
  return true;
}

bool API::GetImageSettings(IKoIPCamValues* Camera, bool& Aborted) {
  // The stream type picks the resolution element of the stream reply. The stream and flip replies
  // may fail without failing the read; the picture values may not.
  const std::string type = GetStreamType(Camera, Aborted);
  const std::string stream = Read(Camera, "getVideoStreamParam");
  const std::string image = Read(Camera, "getImageSetting");
  return ParseImageSettings(Camera, type, stream, image, Read(Camera, "getMirrorAndFlipSetting"));
}

bool API::ParseImageSettings(IKoIPCamValues* Camera, const std::string& StreamType,
                             const std::string& StreamReply, const std::string& ImageReply,
                             const std::string& FlipReply) {
  // Without the picture values there is nothing to store: defaults would
  // pass for the camera's.
  if (ImageReply.empty()) return false;
  TKoStoreBracket store(*Camera);
  if (!StreamReply.empty())
    Camera->DoSetVideoResolution(ResolutionOfCode(XInt(StreamReply, "resolution" + StreamType, -1)));
  Camera->DoSetBrightness(XInt(ImageReply, "brightness", 50));
  Camera->DoSetContrast(XInt(ImageReply, "contrast", 50));
  Camera->DoSetHue(XInt(ImageReply, "hue", 50));
  Camera->DoSetSaturation(XInt(ImageReply, "saturation", 50));
  Camera->DoSetSharpness(XInt(ImageReply, "sharpness", 50));
  Camera->DoSetVideoMode(vm50HZ);
  // Bit 1 is the vertical flip and bit 2 the mirror, the same bits SetFlip takes apart. A mirrored
  // picture that is not flipped gives 2.
  if (!FlipReply.empty())
    Camera->DoSetFlip((XInt(FlipReply, "isFlip", 0) == 1 ? 1 : 0) |
                      (XInt(FlipReply, "isMirror", 0) == 1 ? 2 : 0));
  return true;
}

bool API::GetUsers(IKoIPCamValues* Camera, bool& Aborted) {
  Aborted = false;
  const std::string reply = Read(Camera, "getUserList");
  // The passwords are fetched from inside FillUsers, while the operation holds the lock, so an
  // ordinary Read would not do here. A failed request yields an empty password, which ModifyUser
  // treats as unknown.
  return FillUsers(Camera, reply, [Camera](const std::string& Name) {
    return XML_GetValue(ReadPastLock(Camera, "getPassword", "&usrName=" + Enc(Name)), "password");
  });
}

// Works from the reply alone and sends nothing, so the users it stores have no passwords.
bool API::ParseUsers(IKoIPCamValues* Camera, const std::string& Reply) {
  return FillUsers(Camera, Reply, {});
}

bool API::GetWirelessLanScanResults(IKoIPCamValues* Camera) {
  // Sent past the lock, as the operation that stores it holds it.
  return ParseWirelessLanScanResults(Camera, ReadPastLock(Camera, "getWifiList", "&startNo=0"));
}

// Replaces the network list with what the camera saw. The current index is -1 while the list is
// empty, so it does not point at an entry that is gone.
bool API::ParseWirelessLanScanResults(IKoIPCamValues* Camera, const std::string& Reply) {
  if (Reply.empty() || !ParamsOf(Camera)) return false;
  TKoWirelessLan* w = ParamsOf(Camera)->WirelessLan();
  TKoStoreBracket store(*Camera);
  w->Networks()->Clear();
  w->DoSetCurrentConnectionIndex(-1);
  const Integer count = std::clamp<Integer>(XInt(Reply, "curCnt", 0), 0, kMaxListEntries);
  for (Integer i = 1; i <= count; ++i) {
    std::string fields[4];
    const std::string entry = XML_GetValue(Reply, "ap" + Str(i));
    size_t at = 0;
    // An entry has four fields joined by pluses: name, a text passed on as it is, quality and
    // encryption code. "Home+x+80+3" gives quality 80 and WPA2. The last field takes all that
    // remains. Moving at past the end stops the loop for a short entry and leaves the remaining
    // fields empty, while a trailing plus still yields one empty field.
    for (int f = 0; f < 4 && at <= entry.size(); ++f) {
      const size_t plus = f < 3 ? entry.find('+', at) : std::string::npos;
      fields[f] = entry.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
      at = plus == std::string::npos ? entry.size() + 1 : plus + 1;
    }
    Integer quality = 0, encryption = 0;
    if (!KoParseInteger(fields[2], quality)) quality = 0;
    if (!KoParseInteger(fields[3], encryption)) encryption = 0;
    w->Networks()->Add()->Init(fields[0], EncryptionOfCode(encryption), kontInfra, fields[1], quality);
  }
  // With results, the first network becomes the current one and wireless counts as used, so
  // SetWirelessLanURL would then write that entry unless another is chosen.
  if (w->Networks()->Count() > 0) {
    w->DoSetCurrentConnectionIndex(0);
    w->DoSetIsUsed(true);
  }
  return true;
}

// ---- writes ----

std::string API::SetDateTimeURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoDateTimeParameter* dt = ParamsOf(Camera)->DateTimeParameter();
  // The time is split by CivilOf into plain numbers, without the C library's time zone. The year
  // is 64 bits wide, hence std::to_string below in place of Str.
  const TCivil now = CivilOf(TKoDateTimeParameter::DateTimeToUnix(dt->Now()));
  return GetCGI(Camera, "setSystemTime",
                "&timeSource=" + Flag(dt->NTPEnabled()) + "&ntpServer=" + Enc(dt->NTPServer()) +
                    "&dateFormat=0&timeFormat=1&timeZone=" + Str(dt->TimeZone()) + "&isDst=0&dst=0&year=" +
                    std::to_string(now.Year) + "&mon=" + Str(now.Month) + "&day=" + Str(now.Day) +
                    "&hour=" + Str(now.Hour) + "&minute=" + Str(now.Minute) + "&sec=" + Str(now.Second));
}

std::string API::SetNetworkURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoCamNetworkProperties* n = ParamsOf(Camera)->Network();
  return GetCGI(Camera, "setIpInfo",
                "&isDHCP=" + Flag(n->DynamicIP()) + "&ip=" + Enc(n->IPAddr()) + "&gate=" + Enc(n->Gateway()) +
                    "&mask=" + Enc(n->SubnetMask()) + "&dns1=" + Enc(n->DNSServer()));
}

std::string API::SetWirelessLanURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  TKoWirelessLan* w = ParamsOf(Camera)->WirelessLan();
  const Integer index = w->CurrentConnectionIndex();
  TKoWirelessNetworkCollection* networks = w->Networks();
  // Guards the Items call further down; index is -1 after a scan that found nothing.
  if (index < 0 || index >= networks->Count()) return {};
  // The key fields are sent even where WEP is not in use, empty and with their shortest length, so
  // no old key is left to be carried along.
  const std::string noKeys =
      "&authMode=0&keyFormat=0&defaultKey=0&key1=&key2=&key3=&key4="
      "&key1Len=64&key2Len=64&key3Len=64&key4Len=64";
  if (!w->IsUsed())
    return GetCGI(Camera, "setWifiSetting",
                  "&isEnable=0&isUseWifi=0&ssid=&netType=0&encryptType=0&psk=" + noKeys);
  const TKoWirelessNetworkItem* net = networks->Items(index);
  const TKoWiFiEncryption encryption = net->Encryption();
  // The shared key is sent for encryptions that come after koetWEP in the enum, so this relies on
  // the enum's order: open and WEP networks send an empty psk.
  std::string p = "&isEnable=1&isUseWifi=1&ssid=" + Enc(net->SSID()) +
                  "&netType=" + Str(Integer(net->NetworkType())) +
                  "&encryptType=" + Str(EncryptionCode(encryption)) +
                  "&psk=" + (encryption > koetWEP ? Enc(net->WPA()->ShareKey()) : std::string());
  if (encryption != koetWEP) return GetCGI(Camera, "setWifiSetting", p + noKeys);
  const TKoWEP* wep = net->WEP();
  const TKoWEPKeyCollection* keys = wep->Keys();
  // Back to the camera's count from 0. A default key of 0 in the tree would become -1, so it is
  // held at 0.
  p += "&authMode=" + Str(Integer(wep->Authentication())) + "&keyFormat=" + Str(Integer(wep->KeyFormat())) +
       "&defaultKey=" + Str(std::max<Integer>(wep->DefaultTXKey() - 1, 0));
  std::string lengths;
  for (int k = 1; k <= 4; ++k) {
    // The request has four fixed slots. Those beyond the stored keys go out empty with a length of
    // 64.
    const bool has = k <= keys->Count();
    p += "&key" + Str(k) + "=" + (has ? Enc(keys->Items(k - 1)->Key()) : std::string());
    lengths +=
        "&key" + Str(k) + "Len=" + (has && keys->Items(k - 1)->KeyBits() == koeb128bits ? "128" : "64");
  }
  return GetCGI(Camera, "setWifiSetting", p + lengths);
}

std::string API::SetMailServiceURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  TKoMailService* m = ParamsOf(Camera)->MailService();
  const TKoMailAuthentication* auth = m->Authentication();
  std::string p = "&isEnable=" + Flag(m->ReportInternetIPbyMail()) + "&server=" + Enc(m->SMTPServer()) +
                  "&port=" + Enc(m->SMTPPort());
  if (auth->NeedAuthentication())
    p += "&isNeedAuth=1&tls=" + Str(Integer(auth->SMTPTLS())) + "&user=" + Enc(auth->SMTPUser()) +
         "&password=" + Enc(auth->SMTPPassword());
  else
    p += "&isNeedAuth=0&tls=0&user=&pwd=";  // the camera's own text, "&pwd=" and all
  p += "&sender=" + Enc(m->Sender()) + "&receiver=";
  TKoMailReceiverCollection* receivers = m->Receivers();
  // Each address is encoded by itself and joined with a bare comma, so the separator stays
  // distinct from a comma inside an address.
  for (Integer k = 0; k < receivers->Count(); ++k) p += (k ? "," : "") + Enc(receivers->Items(k)->Receiver());
  return GetCGI(Camera, "setSMTPConfig", p);
}

std::string API::SetFtpServiceURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoFtpService* f = ParamsOf(Camera)->FtpService();
  return GetCGI(Camera, "setFtpConfig",
                "&ftpAddr=" + Enc("ftp://" + f->Server() + "/" + f->UploadFolder()) +
                    "&ftpPort=" + Enc(f->Port()) + "&mode=" + (f->Mode() == ftpmPASV ? "0" : "1") +
                    "&userName=" + Enc(f->User()) + "&password=" + Enc(f->Password()));
}

// The alarm settings are spread over three camera commands, so this group answers indexes 0 to 2
// and an empty string after that.
std::string API::SetAlarmServiceURL(IKoIPCamValues* Camera, Integer URLIndex) {
  switch (URLIndex) {
    case 0:
      return SetAlarmServiceURL_MotionDetect(Camera);
    case 1:
      return SetAlarmServiceURL_Record(Camera);
    case 2:
      return SetAlarmServiceURL_Snap(Camera);
    default:
      return {};
  }
}

std::string API::SetAlarmServiceURL_MotionDetect(IKoIPCamValues* Camera) {
  if (!ParamsOf(Camera)) return {};
  const TKoAlarmService* a = ParamsOf(Camera)->AlarmService();
  std::string p = "&isEnable=" + Flag(a->MotionDetectEnabled());
  // Upload switched off counts as interval 0, and an interval below 1 leaves the linkage bit for
  // uploads clear, so the two cannot contradict each other.
  const Integer snap = a->UploadImageEnabled() ? a->UploadImageInterval() : 0;
  // With ring, mail and an upload interval of 5 but no recording this is 1 + 2 + 4 = 7.
  const Integer linkage =
      (a->Ring() ? 1 : 0) + (a->SendMail() ? 2 : 0) + (snap >= 1 ? 4 : 0) + (a->AlarmRecord() ? 8 : 0);
  bool schedule = false;
  if (a->MotionDetectEnabled() || a->AlarmInputEnabled()) {
    // The trigger interval loses the 5 seconds ParseAlarmService adds. The tree can hold less than
    // 5, which is sent as 0 and so reads back as 5.
    p += "&linkage=" + Str(linkage) + "&snapInterval=" + Str(snap) +
         "&sensitivity=" + SensitivityCode(a->MotionDetectSensitivity()) +
         "&triggerInterval=" + Str(std::max<Integer>(a->AlarmTriggerInterval() - 5, 0));
    schedule = a->Scheduler();
  } else {
    p += "&linkage=0&snapInterval=0&sensitivity=Low&triggerInterval=0";
  }
  // The tree's days run from 1, the camera's elements from 0. With no schedule in force the
  // elements are still sent, but empty.
  for (Integer day = 1; day <= TKoAlarmService::kDays; ++day) {
    p += "&schedule" + Str(day - 1) + "=";
    if (schedule) p += std::to_string(ScheduleNumber(Camera, day));
  }
  for (Integer r = 0; r < TKoAlarmService::kAreaSize; ++r) {
    Integer row = 0;
    // Packs a row with column c in bit c, as ParseAlarmService unpacks it. The shift is done on an
    // int, so kAreaSize has to stay below 32.
    for (Integer c = 0; c < TKoAlarmService::kAreaSize; ++c)
      if (a->GetArea(c, r) & 1) row |= 1 << c;
    p += "&area" + Str(r) + "=" + Str(row);
  }
  return GetCGI(Camera, "setMotionDetectConfig", p);
}

// Sends the same recording flag that goes into linkage bit 8. ParseAlarmService combines the two
// with "or", so switching recording off takes both requests.
std::string API::SetAlarmServiceURL_Record(IKoIPCamValues* Camera) {
  if (!ParamsOf(Camera)) return {};
  const TKoAlarmService* a = ParamsOf(Camera)->AlarmService();
  return GetCGI(
      Camera, "setLocalAlarmRecordConfig",
      "&isEnableLocalAlarmRecord=" + Flag(a->AlarmRecord()) + "&localAlarmRecordSecs=" + Str(a->RecordSec()));
}

std::string API::SetAlarmServiceURL_Snap(IKoIPCamValues* Camera) {
  if (!ParamsOf(Camera)) return {};
  const TKoAlarmService* a = ParamsOf(Camera)->AlarmService();
  return GetCGI(Camera, "setSnapConfig",
                "&snapPicQuality=" + Str(Integer(a->SchedulerSnapPicQuality())) +
                    "&saveLocation=" + Str(Integer(a->SchedulerSaveLocation())));
}

std::string API::SetDecoderURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  bool aborted = false;
  // Building this URL already talks to the camera, since the bit rate has to be addressed to the
  // stream type in use.
  const std::string type = GetStreamType(Camera, aborted);
  return GetCGI(Camera, "setVideoStreamParam",
                "&streamType=" + Enc(type) + "&bitRate=" + Str(ParamsOf(Camera)->Decoder()->Bitrate()));
}

std::string API::SetPTZSettingsURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  const TKoPTZSettings* s = ParamsOf(Camera)->PTZSettings();
  // Summed in 64 bits so that four large rates cannot overflow. Both divisions round down: an
  // average of 75 gives speed 3, 74 gives 296 / 100 = 2. The clamp keeps odd rates within the
  // camera's 0 to 4.
  const Int64 average =
      (Int64(s->PatrolUpRate()) + s->PatrolDownRate() + s->PatrolLeftRate() + s->PatrolRightRate()) / 4;
  return GetCGI(Camera, "setPTZSpeed",
                "&speed=" + std::to_string(std::clamp<Int64>(average * 4 / 100, 0, 4)));
}

std::string API::SetLedSettingsURL(IKoIPCamValues* Camera, Integer URLIndex) {
  if (URLIndex != 0 || !ParamsOf(Camera)) return {};
  return GetCGI(Camera, "setInfraLedConfig",
                ParamsOf(Camera)->PTZSettings()->AutoLed() ? "&mode=0" : "&mode=1");
}

// ---- tables ----

std::string API::ResolutionCode(TKoVideoResolution Value) {
  switch (Value) {
    case ko160_120:
      return "2";
    case ko320_240:
      return "8";
    case ko640_480:
      return "32";
    case ko1024_768:
      return "64";
    case ko1280_720:
      return "128";
    case ko1900_1280:
      return "256";
    default:
      return {};
  }
}

// Code 32 is covered by the default, which also catches unknown codes and the -1 that callers pass
// for a missing element: all of them become 640 by 480.
TKoVideoResolution API::ResolutionOfCode(Integer Code) {
  switch (Code) {
    case 2:
      return ko160_120;
    case 8:
      return ko320_240;
    case 64:
      return ko1024_768;
    case 128:
      return ko1280_720;
    case 256:
      return ko1900_1280;
    default:
      return ko640_480;
  }
}

UInt64 API::ScheduleNumber(const IKoIPCamValues* Camera, Integer DayOfWeek) {
  const TKoCameraParameters* p = Camera->Parameters();
  if (!p) return 0;
  UInt64 number = 0;
  for (Integer h = 0; h < TKoAlarmService::kHours; ++h) {
    // An entry of 5 at hour 1 sets bits 2 and 3, which adds 12 to the number. The 1 is widened
    // before shifting because later hours go beyond bit 31; kHours can be at most 32 for the pairs
    // to fit.
    const Integer entry = p->AlarmService()->GetScheduler(h, DayOfWeek);
    if (entry & 1) number |= UInt64(1) << (2 * h);
    if (entry & 4) number |= UInt64(1) << (2 * h + 1);
  }
  return number;
}

// ---- users ----

bool API::AddUser(IKoIPCamValues* Camera, Integer Index) {
  const TKoCamUser* user = UserAt(Camera, Index);
  return user && AddAccount(Camera, user->UserName(), user->Password(), user->Access());
}

bool API::DeleteUser(IKoIPCamValues* Camera, Integer Index) {
  const TKoCamUser* user = UserAt(Camera, Index);
  return user && DeleteAccount(Camera, KnownName(user));
}

// Takes one of three ways: a changed access needs delete and add, an unchanged account succeeds
// without a request, and a new name or password goes out as a single command.
bool API::ModifyUser(IKoIPCamValues* Camera, Integer Index) {
  const TKoCamUser* user = UserAt(Camera, Index);
  if (!user) return false;
  const std::string name = user->UserName(), password = user->Password();
  const std::string oldName = KnownName(user);
  std::string oldPassword = user->OldPassword();
  // The login's password is known even where the list does not tell it.
  if (oldPassword.empty() && oldName == Camera->UserName()) oldPassword = Camera->UserPassword();
  if (user->Access() != user->OldAccess()) {
    // The camera changes an access only by delete and add: never for the
    // account this camera logs in with, and only with a password to give
    // the new account.
    if (password.empty() || name.empty() || oldName == Camera->UserName()) return false;
    // The old account goes first. If that fails nothing has been changed yet, so it is enough to
    // report failure.
    if (!DeleteAccount(Camera, oldName)) return false;
    if (AddAccount(Camera, name, password, user->Access())) return true;
    // Tries to put the old account back after the add failed, with the new password where the old
    // one is unknown. Its result does not matter to the caller: the change itself has failed
    // either way.
    AddAccount(Camera, oldName, oldPassword.empty() ? password : oldPassword, user->OldAccess());
    return false;
  }
  // Compares with the stored old password, not with the login's filled in above. For a login whose
  // password the list does not tell, an untouched entry is empty on both sides and so counts as
  // unchanged.
  if (name == oldName && password == user->OldPassword()) return true;
  // A password the layer does not know is never sent, nor an empty one.
  if (name.empty() || password.empty() || oldPassword.empty()) return false;
  return CallMethodStr(Camera, "changeUserNameAndPwdTogether",
                       "&usrName=" + Enc(oldName) + "&newUsrName=" + Enc(name) +
                           "&oldPwd=" + Enc(oldPassword) + "&newPwd=" + Enc(password));
}

// ---- methods ----

bool API::WirelessLanScan(IKoIPCamValues* Camera) { return CallMethodStr(Camera, "refreshWifiList", {}); }

bool API::UpgradeFirmware(IKoIPCamValues* Camera, const std::string& FileName) {
  return CallMethodStr(Camera, "fwUpgrade", "&file=" + Enc(FileName));
}

// Res is cleared and stays empty; the result goes to the file named. A download that succeeds but
// brings no bytes counts as a failure.
bool API::BackupConfig(IKoIPCamValues* Camera, const std::string& FileName, std::string& Res) {
  Res.clear();
  if (FileName.empty()) return false;
  TMemoryStream body;
  if (!KoCamGetFileHTTP(*Camera, GetCGI(Camera, "exportConfig", {}), Camera->UserName(),
                        Camera->UserPassword(), &body, FileName, true))
    return false;
  return body.Size() > 0;
}

bool API::RestoreFactorySettings(IKoIPCamValues* Camera) {
  return CallMethodStr(Camera, "restoreToFactorySetting", {});
}

bool API::Reboot(IKoIPCamValues* Camera) { return CallMethodStr(Camera, "rebootSystem", {}); }

bool API::ResetImageSettings(IKoIPCamValues* Camera) {
  return CallMethodStr(Camera, "resetImageSetting", {});
}

// Asks for 20 entries from offset 0 and hands the reply over as it came, without taking the XML
// apart.
bool API::Log(IKoIPCamValues* Camera, std::string& Res) {
  Res = Read(Camera, "getLog", "&offset=0&count=20");
  return !Res.empty();
}

bool API::SwitchLed(IKoIPCamValues* Camera, bool IsOn) {
  return CallMethodStr(Camera, IsOn ? "openInfraLed" : "closeInfraLed", {});
}

// Flip is a number in text form with the bits ParseImageSettings stores: "1" flips vertically, "2"
// mirrors horizontally, "3" does both and "0" neither. Text that is not a number sends nothing.
bool API::SetFlip(IKoIPCamValues* Camera, const std::string& Flip) {
  Integer bits = 0;
  if (!KoParseInteger(Flip, bits)) return false;
  return DoSetFlip(Camera, (bits & 2) != 0, (bits & 1) != 0);
}

bool API::DoSetFlip(IKoIPCamValues* Camera, bool FlipHorizontally, bool FlipVertically) {
  // One command of two requests: a second command would find the lock the
  // first still holds and never be sent.
  return Camera->MultiExecuteVideoProperty(
      GetCGI(Camera, "mirrorVideo", "&isMirror=" + Flag(FlipHorizontally)),
      GetCGI(Camera, "flipVideo", "&isFlip=" + Flag(FlipVertically)), kocmdFlipHorizontallyFlipVertically);
}

std::string API::GetMJpegURL2(IKoIPCamValues* Camera) { return GetCGI(Camera, "snapPicture2", {}); }

bool API::CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                     std::string& Res) {
  // Cleared first, so a method without a text result does not leave an earlier one behind. Param1
  // is a file name for upgrade and backup and the bit number for the flip; the other methods
  // ignore it.
  Res.clear();
  switch (Method) {
    case kocm_wlScan:
      return WirelessLanScan(Camera);
    case kocm_wlScanResults:
      return GetWirelessLanScanResults(Camera);
    case kocm_dmUpgradeDeviceFirmware:
      return UpgradeFirmware(Camera, Param1);
    case kocm_dmBackup:
      return BackupConfig(Camera, Param1, Res);
    case kocm_dmRestoreFactorySettings:
      return RestoreFactorySettings(Camera);
    case kocm_dmRebootDevice:
      return Reboot(Camera);
    case kocm_dmLog:
      return Log(Camera, Res);
    case kocm_LedOn:
      return SwitchLed(Camera, true);
    case kocm_LedOff:
      return SwitchLed(Camera, false);
    case kocm_Flip:
      return SetFlip(Camera, Param1);
    case kocm_ResetImageSettings:
      return ResetImageSettings(Camera);
    default:
      return false;
  }
}

std::string API::SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value) {
  // Handled before the number is parsed, since the name is the one property here whose value is
  // free text.
  if (Prop == kocp_dmAlias) return GetCGI(Camera, "setDevName", "&devName=" + Enc(Value));
  Integer v = 0;
  if (!KoParseInteger(Value, v)) return {};
  bool aborted = false;
  switch (Prop) {
    case kocp_dmUPnPtoMapPort:
      return GetCGI(Camera, "setUPnPConfig", "&isEnable=" + Str(v));
    case kocp_VideoResolution: {
      // Tested before the cast, so only values between koDefault and ko1900_1280 become a
      // TKoVideoResolution.
      if (v <= koDefault || v > ko1900_1280) return {};
      const std::string type = GetStreamType(Camera, aborted);
      return VideoStreamParamURL(Camera, type, TKoVideoResolution(v), DecoderBitrate(Camera), true);
    }
    case kocp_VideoMode:
      return GetCGI(Camera, "setPwrFreq", "&freq=" + Str(FreqCode(v)));
    case kocp_Brightness:
      return GetCGI(Camera, "setBrightness", "&brightness=" + Str(v));
    case kocp_Contrast:
      return GetCGI(Camera, "setContrast", "&constrast=" + Str(v));  // the camera's spelling
    case kocp_Hue:
      return GetCGI(Camera, "setHue", "&hue=" + Str(v));
    case kocp_Saturation:
      return GetCGI(Camera, "setSaturation", "&saturation=" + Str(v));
    case kocp_Sharpness:
      return GetCGI(Camera, "setSharpness", "&sharpness=" + Str(v));
    case kocp_Bitrate: {
      const std::string type = GetStreamType(Camera, aborted);
      // The current resolution is sent along with the new bit rate, but a resolution without a
      // code does not block the change.
      return VideoStreamParamURL(Camera, type, Camera->VideoResolution(), v, false);
    }
    default:
      return {};
  }
}

std::string API::GetMJpegURL(IKoIPCamValues* Camera) {
  // The order counts: the sub stream gets its size and rate, is then switched to MJPEG, and only
  // after that is the stream address tried, so the probe sees the camera in its final state.
  SendStreamSettings(Camera, StreamTypeOf(Camera, "Sub"));
  ReadPastLock(Camera, "setSubStreamFormat", "&format=1");
  const std::string url = GetCGI(Camera, "GetMJStream", {});
  // A camera without an MJPEG stream answers with its XML result instead:
  // single pictures then.
  const std::string head = KoCamExecuteStr(*Camera, url, true, 100);
  return head.rfind("<CGI_Result>", 0) == 0 ? GetMJpegURL2(Camera) : url;
}

std::string API::GetH264URL(IKoIPCamValues* Camera) {
  const bool main = Camera->CameraChannel() == 1;
  SendStreamSettings(Camera, StreamTypeOf(Camera, main ? "Main" : "Sub"));
  // GetMJpegURL leaves the sub stream in format 1, so it is set to 0 here before the address is
  // used. The main stream is not switched by either function and needs no such step.
  if (!main) ReadPastLock(Camera, "setSubStreamFormat", "&format=0");
  return "rtsp://" + GetRTSPUserPart(*Camera) + Camera->CameraHost() + GetRTSPPortPart(*Camera) +
         (main ? "/videoMain" : "/videoSub");
}

bool API::GetColorControlPropertyRange(IKoIPCamValues*, TKoColorControlProperty Prop, Integer& Min,
                                       Integer& Max, Integer& Default, Integer& Step) {
  Step = 1;
  Min = 0;
  Max = 100;
  Default = 50;
  // The five controls share one range, and its default of 50 is also what ParseImageSettings
  // assumes for a missing value. There is no default label; any other value falls through to the
  // lines below, which empty the range and report false.
  switch (Prop) {
    case koccpBrightness:
    case koccpContrast:
    case koccpHue:
    case koccpSaturation:
    case koccpSharpness:
      return true;
  }
  Max = Default = 0;
  return false;
}

std::string API::GetMoveURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction) {
  const char* cmd = MoveCommand(Direction);
  // A direction without a command gives an empty URL, not a request with an empty command.
  return cmd ? GetCGI(Camera, cmd, {}) : std::string();
}

// One command stops movement in any direction, so the direction is not looked at.
std::string API::GetStopURL(IKoIPCamValues* Camera, TKoCamMovementEx) {
  return GetCGI(Camera, "ptzStopRun", {});
}

// Tells which properties each group offers for these cameras. It should match what the group's
// read function fills in and its URL function sends, so a property added there belongs here as
// well.
TKoCamProperties API::GetAvailableProperties(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpNone:
      return {kocp_Switch, kocp_Bitrate, kocp_FrameRate, kocp_SubVideoFormat, kocp_Parameters};
    case kocpDateTimeParameter:
      return KoCamPropertyRange(kocp_DateTimeParameter, kocp_dtpNTPServer);
    case kocpNetwork:
      return KoCamPropertyRange(kocp_Network, kocp_netHttpPort);
    case kocpWirelessLan:
      return KoCamPropertyRange(kocp_wlWEP, kocp_wlKeyBits) +
             TKoCamProperties{kocp_WirelessLan, kocp_wlSSID, kocp_wlEncryption};
    case kocpMailService:
      return KoCamPropertyRange(kocp_msSender, kocp_msSMTPPassword) +
             TKoCamProperties{kocp_MailService, kocp_TLS};
    case kocpFtpService:
      return KoCamPropertyRange(kocp_FtpService, kocp_fsMode);
    case kocpAlarmService:
      return KoCamPropertyRange(kocp_AlarmService, kocp_asAlarmTriggerLevel) +
             TKoCamProperties{kocp_asUploadImageEnabled, kocp_asUploadImageInterval, kocp_asSchedulerEnabled};
    case kocpDecoder:
      return {kocp_Decoder, kocp_dBaudrate};
    // The movement and light groups share one set of properties, though GetGetFunc and
    // GetSetURLFunc give each its own request.
    case kocpPTZSettings:
    case kocpPTZSettingsLed:
      return KoCamPropertyRange(kocp_ptzsPatrolRate, kocp_ptzsPatrolRightRate) +
             TKoCamProperties{kocp_PTZSettings, kocp_ptzsAutoLed};
    case kocpParameters:
      return {kocp_dmID, kocp_dmVersion, kocp_dmAlias, kocp_dmUPnPtoMapPort};
    case kocpImageSettings:
      return {kocp_FlipHorizontally, kocp_FlipVertically, kocp_VideoResolution, kocp_Brightness,
              kocp_Contrast,         kocp_Saturation,     kocp_Sharpness};
    case kocpUsers:
      return {kocp_Users};
    default:
      return {};
  }
}

// The camera methods named here need a case in CallMethod, or a command of their own such as
// GetMoveURL for movement.
TKoCamMethods API::GetAvailableMethods(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpNone:
      return {kocm_Move, kocm_LedOn, kocm_LedOff};
    case kocpDateTimeParameter:
      return {koul_dtpGetTimeZoneStr};
    case kocpWirelessLan:
      return {kocm_wlScan, kocm_wlScanResults};
    case kocpParameters:
      return {kocm_dmUpgradeDeviceFirmware, kocm_dmBackup, kocm_dmRestoreFactorySettings, kocm_dmRebootDevice,
              kocm_dmLog};
    case kocpImageSettings:
      return {kocm_Flip, kocm_ResetImageSettings};
    default:
      return {};
  }
}

// Maps a group to the function that reads it from the camera. Null means the group has no read of
// its own, so the result has to be tested before it is called.
TKoCamAPIGetFunction API::GetGetFunc(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpDateTimeParameter:
      return &GetDateTime;
    case kocpNetwork:
      return &GetNetwork;
    case kocpWirelessLan:
      return &GetWirelessLan;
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
    case kocpPTZSettingsLed:
      return &GetLedSettings;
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

// Covers the groups written as a whole. Camera parameters and image settings give null because
// they are changed one at a time through SetPropURL or the flip method, and users because they go
// through AddUser, DeleteUser and ModifyUser.
TKoCamAPIURLFunction API::GetSetURLFunc(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpDateTimeParameter:
      return &SetDateTimeURL;
    case kocpNetwork:
      return &SetNetworkURL;
    case kocpWirelessLan:
      return &SetWirelessLanURL;
    case kocpMailService:
      return &SetMailServiceURL;
    case kocpFtpService:
      return &SetFtpServiceURL;
    case kocpAlarmService:
      return &SetAlarmServiceURL;
    case kocpDecoder:
      return &SetDecoderURL;
    case kocpPTZSettings:
      return &SetPTZSettingsURL;
    case kocpPTZSettingsLed:
      return &SetLedSettingsURL;
    default:
      return nullptr;
  }
}

const TKoIPCamProtocol* API::Protocol() {
  // Built on the first call and kept until the program ends, so the pointer stays valid and is the
  // same for all callers. C++ guarantees that a local static is initialised once even when threads
  // arrive together.
  static const TKoIPCamProtocol table = KoProtocolOf<TKoFoscamAPI_Ver1_2>();
  return &table;
}

}  // namespace kelvora
