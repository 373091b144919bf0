// The protocol classes of the IP camera control layer: Panasonic, D-Link and
// Axis. Each builds the requests of its brand and parses the replies into
// the camera (IKoIPCamValues) and its configuration tree; the dispatcher
// (fmxZkoIPCamAPI.h) reaches them through the tables registered at package
// start.
//
// Every value that goes into a URL is encoded on its own, so a name or a
// password never adds parameters; a finished URL is never encoded again.
// Parses store inside a store bracket. Nothing raises out of these classes:
// worker threads call them, and camera text that does not parse counts as
// absent.
#pragma once

#include <string>
#include <string_view>

#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI.h"

namespace kelvora {

// ---- reply helpers shared by the brands ----

// A line-based reply ("key=value" per line): the value of the first line
// whose key ends with Key (any case) as a whole name, i.e. not right after a
// letter, digit or "_" ("Brand.ProdFullName" matches
// "root.Brand.ProdFullName", "id" does not match "wifi_ssid"). The value ends
// at its line end, a CR there dropped; enclosing quotes are removed. Found
// tells whether the key was there.
std::string KoLineValue(std::string_view Text, std::string_view Key, bool* Found = nullptr);
// A decimal integer with an optional sign and blanks around it; False for
// anything else (malformed camera numbers count as absent).
bool KoParseInteger(std::string_view Text, Integer& Value);
// The user part of a request URL: user and password, each encoded, ":" and
// "@"; empty without a user name.
std::string KoURLUserPart(const std::string& User, const std::string& Password);
// "http://[user:password@]host[:port]/Path[?Params]"; Params must be
// encoded already.
std::string KoCamRequestURL(const std::string& Host, Word Port, const std::string& Path,
                            const std::string& User, const std::string& Password, const std::string& Params);
// Runs a read request (command lock respected, no size limit).
std::string KoCamReadReply(const IKoIPCamValues& Camera, const std::string& URL);
// The subset [First, Last] of the properties.
TKoCamProperties KoCamPropertyRange(TKoCamProperty First, TKoCamProperty Last);

// A camera's date and time as a TDateTime; False for a date or time that
// does not exist (a camera's malformed date counts as absent).
bool KoCameraDateTime(Integer Year, Integer Month, Integer Day, Integer Hour, Integer Minute, Integer Second,
                      TDateTime& Value);

// A "name=value" reply of first-generation Foscam cameras ("var ip='...';"):
// the value after the first Key= (any case) that is a whole name (not right
// after a letter, digit or "_", so "ip" is not found in "mail_inet_ip"), up
// to ";" or the line end, CR dropped, enclosing quotes removed.
std::string KoKeyValue(std::string_view Text, std::string_view Key, bool* Found = nullptr);

// The dispatcher's table of a brand class: every operation of the table
// that the class declares (a brand without moves declares none).
template <class TBrand>
TKoIPCamProtocol KoProtocolOf() {
  TKoIPCamProtocol p;
#define KO_PROTOCOL_MEMBER(Name) \
  if constexpr (requires { &TBrand::Name; }) p.Name = &TBrand::Name;
  KO_PROTOCOL_MEMBER(GetAvailableProperties)
  KO_PROTOCOL_MEMBER(GetAvailableMethods)
  KO_PROTOCOL_MEMBER(GetGetFunc)
  KO_PROTOCOL_MEMBER(GetSetURLFunc)
  KO_PROTOCOL_MEMBER(CallMethod)
  KO_PROTOCOL_MEMBER(SetPropURL)
  KO_PROTOCOL_MEMBER(GetMJpegURL)
  KO_PROTOCOL_MEMBER(GetH264URL)
  KO_PROTOCOL_MEMBER(GetColorControlPropertyRange)
  KO_PROTOCOL_MEMBER(GetMoveURL)
  KO_PROTOCOL_MEMBER(GetMoveURLs)
  KO_PROTOCOL_MEMBER(GetStopURL)
  KO_PROTOCOL_MEMBER(UpdateUsers)
  KO_PROTOCOL_MEMBER(AddUser)
  KO_PROTOCOL_MEMBER(DeleteUser)
  KO_PROTOCOL_MEMBER(ModifyUser)
#undef KO_PROTOCOL_MEMBER
  return p;
}

// ---- Foscam first generation ----

class TKoFoscamAPI_Ver1 {
public:
  TKoFoscamAPI_Ver1() = delete;

  // The query part: Params, then the login ("user=", "pwd=", with "cam_" in
  // front when CamPrefix), "?" in front when not empty. Params must be
  // encoded already; the login is encoded here.
  static std::string GetParamsForCGI(const std::string& Params, const std::string& User,
                                     const std::string& Password, bool CamPrefix);
  static std::string DoGetCGI(const std::string& Host, Word Port, const std::string& Script,
                              const std::string& User, const std::string& Password, const std::string& Params,
                              bool CamPrefix);
  static std::string GetCGI(const IKoIPCamValues* Camera, const std::string& Script,
                            const std::string& Params, bool CamPrefix = false);

  // Parse procedures (each stores inside a store bracket).
  static void ParseImageSettings(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseUsers(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseNetwork(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseDateTime(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseWirelessLan(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseADSL(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseMailService(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseFtpService(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseAlarmService(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParsePTZSettings(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseDecoder(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseCameraParameters(IKoIPCamValues* Camera, const std::string& Reply);

  // The decoder's baud code of a bit rate (empty below 1200) and back.
  static std::string BaudCode(Integer Bitrate);
  static Integer BaudOfCode(Integer Code);
  // The three schedule numbers of a day (DayOfWeek 1 = Sunday).
  static Cardinal ScheduleNumber(const IKoIPCamValues* Camera, Integer DayOfWeek, Integer N);

  static bool UpdateUsers(IKoIPCamValues* Camera, Integer DeleteIndex);
  // "camera_control" with the flip value in decimal (2 horizontal, 1
  // vertical) as an image-setting command; False for anything else.
  static bool SetFlip(IKoIPCamValues* Camera, const std::string& Flip);
  static bool WirelessLanScan(IKoIPCamValues* Camera);
  // Replaces the networks with the camera's scan results.
  static bool GetWirelessLanScanResults(IKoIPCamValues* Camera);
  // Saves the camera's configuration to FileName; True only when a
  // non-empty body was saved.
  static bool BackupConfig(IKoIPCamValues* Camera, const std::string& FileName);

  static bool CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                         std::string& Res);
  static std::string SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value);
  static std::string GetMJpegURL(IKoIPCamValues* Camera);
  static std::string GetH264URL(IKoIPCamValues* Camera);
  static bool GetColorControlPropertyRange(IKoIPCamValues* Camera, TKoColorControlProperty Prop, Integer& Min,
                                           Integer& Max, Integer& Default, Integer& Step);
  static std::string DoGetMoveURL(IKoIPCamValues* Camera, Integer Code);
  static std::string GetMoveURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction);
  static std::string GetStopURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction);
  static TKoCamProperties GetAvailableProperties(TKoCamPropertyGroup Group);
  static TKoCamMethods GetAvailableMethods(TKoCamPropertyGroup Group);
  static TKoCamAPIGetFunction GetGetFunc(TKoCamPropertyGroup Group);
  static TKoCamAPIURLFunction GetSetURLFunc(TKoCamPropertyGroup Group);

  static const TKoIPCamProtocol* Protocol();
};

// ---- Foscam CGIProxy ----

class TKoFoscamAPI_Ver1_2 {
public:
  TKoFoscamAPI_Ver1_2() = delete;

  // "http://host[:port]/cgi-bin/CGIProxy.fcgi?cmd=Cmd" + ExtraParams + the
  // login; empty when Cmd is empty. ExtraParams starts with "&" and holds
  // values encoded already; the login is encoded here.
  static std::string DoGetCGI(const std::string& Host, Word Port, const std::string& Cmd,
                              const std::string& UserName, const std::string& Password,
                              const std::string& ExtraParams);
  static std::string GetCGI(const IKoIPCamValues* Camera, const std::string& Cmd,
                            const std::string& ExtraParams);
  // "&usr=" User "&pwd=" Password, each encoded; empty without a user.
  static std::string GetUserAndPasswordCGI(const std::string& User, const std::string& Password);
  // Runs the request; True when the camera took it.
  static bool CallMethodStr(IKoIPCamValues* Camera, const std::string& Cmd, const std::string& ExtraParams);
  // "Main" for the first channel of a stream that is not MJPEG, else "Sub".
  static std::string GetChannelName(const IKoIPCamValues* Camera);
  // The channel's stream type ("0" when the camera does not say).
  static std::string GetStreamType(IKoIPCamValues* Camera, bool& Aborted);

  // Group reads (each stores inside a store bracket; False, nothing
  // changed, for an empty reply).
  static bool GetDateTime(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetNetwork(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetWirelessLan(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetMailService(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetFtpService(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetAlarmService(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetDecoder(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetDecoderAndVideoResolution(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetPTZSettings(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetLedSettings(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetCameraParameters(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetImageSettings(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetUsers(IKoIPCamValues* Camera, bool& Aborted);

  // The parsers behind the reads: each takes the reply (or replies) as
  // read and returns False, nothing stored, when the reply that decides is
  // empty.
  static bool ParseDateTime(IKoIPCamValues* Camera, const std::string& Reply);
  static bool ParseNetwork(IKoIPCamValues* Camera, const std::string& Reply);
  static bool ParseWirelessLan(IKoIPCamValues* Camera, const std::string& Reply);
  static bool ParseMailService(IKoIPCamValues* Camera, const std::string& Reply);
  static bool ParseFtpService(IKoIPCamValues* Camera, const std::string& Reply);
  static bool ParseAlarmService(IKoIPCamValues* Camera, const std::string& RecordReply,
                                const std::string& SnapReply, const std::string& IOReply,
                                const std::string& MotionReply);
  // Bitrate (and with SetResolution the resolution) of StreamType.
  static bool ParseDecoder(IKoIPCamValues* Camera, const std::string& StreamType, const std::string& Reply,
                           bool SetResolution);
  static bool ParsePTZSettings(IKoIPCamValues* Camera, const std::string& Reply);
  static bool ParseLedSettings(IKoIPCamValues* Camera, const std::string& Reply);
  static bool ParseCameraParameters(IKoIPCamValues* Camera, const std::string& DevInfoReply,
                                    const std::string& UPnPReply);
  static bool ParseImageSettings(IKoIPCamValues* Camera, const std::string& StreamType,
                                 const std::string& StreamReply, const std::string& ImageReply,
                                 const std::string& FlipReply);
  // The user list (passwords not asked); False for an empty reply.
  static bool ParseUsers(IKoIPCamValues* Camera, const std::string& Reply);
  // Replaces the networks with a "getWifiList" reply's entries.
  static bool ParseWirelessLanScanResults(IKoIPCamValues* Camera, const std::string& Reply);

  // Group writes: request URLIndex, empty beyond the last.
  static std::string SetDateTimeURL(IKoIPCamValues* Camera, Integer URLIndex);
  static std::string SetNetworkURL(IKoIPCamValues* Camera, Integer URLIndex);
  static std::string SetWirelessLanURL(IKoIPCamValues* Camera, Integer URLIndex);
  static std::string SetMailServiceURL(IKoIPCamValues* Camera, Integer URLIndex);
  static std::string SetFtpServiceURL(IKoIPCamValues* Camera, Integer URLIndex);
  static std::string SetAlarmServiceURL(IKoIPCamValues* Camera, Integer URLIndex);
  static std::string SetAlarmServiceURL_MotionDetect(IKoIPCamValues* Camera);
  static std::string SetAlarmServiceURL_Record(IKoIPCamValues* Camera);
  static std::string SetAlarmServiceURL_Snap(IKoIPCamValues* Camera);
  static std::string SetDecoderURL(IKoIPCamValues* Camera, Integer URLIndex);
  static std::string SetPTZSettingsURL(IKoIPCamValues* Camera, Integer URLIndex);
  static std::string SetLedSettingsURL(IKoIPCamValues* Camera, Integer URLIndex);

  // Code tables of the protocol.
  static std::string ResolutionCode(TKoVideoResolution Value);  // empty for koDefault
  static TKoVideoResolution ResolutionOfCode(Integer Code);
  // The alarm schedule number of a day (DayOfWeek 1 = Sunday): bit 2h the
  // first half of hour h, bit 2h+1 the second.
  static UInt64 ScheduleNumber(const IKoIPCamValues* Camera, Integer DayOfWeek);

  static bool AddUser(IKoIPCamValues* Camera, Integer Index);
  static bool DeleteUser(IKoIPCamValues* Camera, Integer Index);
  static bool ModifyUser(IKoIPCamValues* Camera, Integer Index);
  static bool WirelessLanScan(IKoIPCamValues* Camera);
  static bool GetWirelessLanScanResults(IKoIPCamValues* Camera);
  static bool UpgradeFirmware(IKoIPCamValues* Camera, const std::string& FileName);
  // Saves the camera's configuration to FileName; True only when a
  // non-empty body was saved.
  static bool BackupConfig(IKoIPCamValues* Camera, const std::string& FileName, std::string& Res);
  static bool RestoreFactorySettings(IKoIPCamValues* Camera);
  static bool Reboot(IKoIPCamValues* Camera);
  static bool ResetImageSettings(IKoIPCamValues* Camera);
  static bool Log(IKoIPCamValues* Camera, std::string& Res);
  static bool SwitchLed(IKoIPCamValues* Camera, bool IsOn);
  // Flip is the flip value in decimal (2 horizontal, 1 vertical); False for
  // anything else.
  static bool SetFlip(IKoIPCamValues* Camera, const std::string& Flip);
  static bool DoSetFlip(IKoIPCamValues* Camera, bool FlipHorizontally, bool FlipVertically);
  // The snapshot URL ("snapPicture2").
  static std::string GetMJpegURL2(IKoIPCamValues* Camera);

  static bool CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                         std::string& Res);
  static std::string SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value);
  static std::string GetMJpegURL(IKoIPCamValues* Camera);
  static std::string GetH264URL(IKoIPCamValues* Camera);
  static bool GetColorControlPropertyRange(IKoIPCamValues* Camera, TKoColorControlProperty Prop, Integer& Min,
                                           Integer& Max, Integer& Default, Integer& Step);
  static std::string GetMoveURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction);
  static std::string GetStopURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction);
  static TKoCamProperties GetAvailableProperties(TKoCamPropertyGroup Group);
  static TKoCamMethods GetAvailableMethods(TKoCamPropertyGroup Group);
  static TKoCamAPIGetFunction GetGetFunc(TKoCamPropertyGroup Group);
  static TKoCamAPIURLFunction GetSetURLFunc(TKoCamPropertyGroup Group);

  static const TKoIPCamProtocol* Protocol();
};

// ---- Panasonic ----

class TKoPanasonicAPI {
public:
  TKoPanasonicAPI() = delete;

  // "http://[user:password@]host[:port]/Script[?Params]"; Params must be
  // encoded already.
  static std::string DoGetCGI(const std::string& Host, Word Port, const std::string& Script,
                              const std::string& UserName, const std::string& Password,
                              const std::string& Params);
  static std::string GetCGI(const IKoIPCamValues* Camera, const std::string& Script,
                            const std::string& Params);

  // The code of a brightness or focus-mode value 0, 1, 2 ("5", "4", "6");
  // empty for any other value.
  static std::string ValueCode(Integer Value);
  // The value of a code, False for a text that is no code.
  static bool CodeValue(std::string_view Code, Integer& Value);

  static bool GetImageSettings(IKoIPCamValues* Camera, bool& Aborted);
  // Stores the brightness of a "Data:" reply; False (nothing stored) for a
  // reply without a known code.
  static bool ParseImageSettings(IKoIPCamValues* Camera, const std::string& Reply);
  static bool Reboot(IKoIPCamValues* Camera);
  static bool CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                         std::string& Res);
  static std::string SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value);
  static std::string GetMJpegURL(IKoIPCamValues* Camera);
  static std::string GetH264URL(IKoIPCamValues* Camera);
  static bool GetColorControlPropertyRange(IKoIPCamValues* Camera, TKoColorControlProperty Prop, Integer& Min,
                                           Integer& Max, Integer& Default, Integer& Step);
  static std::string DoGetMoveURL(IKoIPCamValues* Camera, const std::string& Direction);
  static void GetMoveURLs(IKoIPCamValues* Camera, TKoCamMovementEx Direction, std::string& URL1,
                          std::string& URL2);
  static TKoCamProperties GetAvailableProperties(TKoCamPropertyGroup Group);
  static TKoCamMethods GetAvailableMethods(TKoCamPropertyGroup Group);
  static TKoCamAPIGetFunction GetGetFunc(TKoCamPropertyGroup Group);

  static const TKoIPCamProtocol* Protocol();
};

// ---- D-Link ----

class TKoDLinkAPI {
public:
  TKoDLinkAPI() = delete;

  // The text between "<product>" and "</product>"; empty without both.
  static std::string GetModelName(const std::string& Reply);
  // The model name of either probe reply: the "<product>" element of
  // "st_device.cgi", else the "system.modelname" line of "getparam.cgi".
  static std::string GetModelNameOfProbeReply(const std::string& Reply);
  // The family 1 to 6 of a model name (any case), 0 when unknown.
  static Integer GetModelIndex(const std::string& ModelName);
  static std::string DoGetSnapshopCommand(const std::string& Host, Word Port, const std::string& UserName,
                                          const std::string& Password, Integer ModelIndex);
  static std::string GetSnapshopCommand(const IKoIPCamValues* Camera);
  static std::string DoGetCGI(const std::string& Host, Word Port, const std::string& Script,
                              const std::string& UserName, const std::string& Password,
                              const std::string& Params);
  static std::string GetCGI(const IKoIPCamValues* Camera, const std::string& Script,
                            const std::string& Params);

  static bool GetCameraParameters(IKoIPCamValues* Camera, bool& Aborted);
  // Stores what an "isystem.cgi" reply holds; False when it holds none of it.
  static bool ParseCameraParameters(IKoIPCamValues* Camera, const std::string& Reply);
  static bool CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                         std::string& Res);
  static std::string SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value);
  static std::string GetMJpegURL(IKoIPCamValues* Camera);
  static std::string GetH264URL(IKoIPCamValues* Camera);
  static TKoCamProperties GetAvailableProperties(TKoCamPropertyGroup Group);
  static TKoCamMethods GetAvailableMethods(TKoCamPropertyGroup Group);
  static TKoCamAPIGetFunction GetGetFunc(TKoCamPropertyGroup Group);

  static const TKoIPCamProtocol* Protocol();
};

// ---- Axis ----

class TKoAxisAPI {
public:
  TKoAxisAPI() = delete;

  static std::string DoGetCGI(const std::string& Host, Word Port, const std::string& Script,
                              const std::string& UserName, const std::string& Password,
                              const std::string& Params);
  static std::string GetCGI(const IKoIPCamValues* Camera, const std::string& Script,
                            const std::string& Params);

  static bool GetCameraParameters(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetImageSettings(IKoIPCamValues* Camera, bool& Aborted);
  static bool GetUsers(IKoIPCamValues* Camera, bool& Aborted);
  // Parsers of the parameter list.
  static void ParseCameraParameters(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseNetwork(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseMailService(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseFtpService(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParseDateTime(IKoIPCamValues* Camera, const std::string& Reply);
  static void ParsePTZSettings(IKoIPCamValues* Camera, const std::string& Reply);
  // Stores the "pwdgrp" reply as the user list; False (nothing changed)
  // when it names no group.
  static bool ParseUsers(IKoIPCamValues* Camera, const std::string& Reply);
  // The standard offset of a POSIX time zone text in seconds, westward
  // positive ("CET-1CEST,M3.5.0,M10.5.0/3" -3600, "EST5EDT" 18000); False
  // when the text has none.
  static bool PosixTimeZoneOffset(std::string_view Text, Integer& Seconds);

  static bool AddUser(IKoIPCamValues* Camera, Integer Index);
  static bool DeleteUser(IKoIPCamValues* Camera, Integer Index);
  static bool ModifyUser(IKoIPCamValues* Camera, Integer Index);

  static std::string DoGetMoveURL(IKoIPCamValues* Camera, const std::string& Word);
  static std::string GetMoveURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction);
  static std::string GetStopURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction);
  static std::string SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value);
  static std::string GetMJpegURL(IKoIPCamValues* Camera);
  static std::string GetH264URL(IKoIPCamValues* Camera);
  static bool GetColorControlPropertyRange(IKoIPCamValues* Camera, TKoColorControlProperty Prop, Integer& Min,
                                           Integer& Max, Integer& Default, Integer& Step);
  static bool CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                         std::string& Res);
  static TKoCamProperties GetAvailableProperties(TKoCamPropertyGroup Group);
  static TKoCamMethods GetAvailableMethods(TKoCamPropertyGroup Group);
  static TKoCamAPIGetFunction GetGetFunc(TKoCamPropertyGroup Group);

  static const TKoIPCamProtocol* Protocol();
};

// Registers the brands' tables with the dispatcher; the shut-down removes
// them.
void fmxZkoIPCamAPI_Startup();
void fmxZkoIPCamAPI_Shutdown();

}  // namespace kelvora
