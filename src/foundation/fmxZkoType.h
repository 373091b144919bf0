// The suite's shared vocabulary: the enumerations and records that properties,
// packets and events use, and small stateless routines (library loading, text
// and GUID conversion, the millisecond clock, media-type sets, brand names,
// debug notices, host look-up, the search path). Every routine may be called
// from any thread; the process-wide state (clock offset, start tick) is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Guid.h"
#include "rtl/System.h"

namespace kelvora {

class TBitmap;

// ---- enumerations (ordinals travel on the wire and in streams) ----
// TKoThreadState is declared with the thread base.

enum TKoxFrameScaleQuality : uint8_t { komfscLow, komfscNormal };
// Identifies one activation of a sender or receiver.
using TKoSessionKey = uint32_t;
// Socket handle of the streaming code; -1 for none.
using TKoSocket = int32_t;

enum TKoProtocol : uint8_t { kopTCP, kopUDP, kopHTTP };
enum TKoProtocolEx : uint8_t { kopeTCP, kopeUDP, kopeHTTP, kopeUDPMulticast };
enum TKoRTSPFlag : uint8_t { kofPreferTCP, kofListen, kofFilterSrc };
enum TKoFFMpegFilter : uint8_t {
  koffNone,
  koffFastBilinear,
  koffBilinear,
  koffBicubic,
  koffX,
  koffPoint,
  koffArea,
  koffBicublin,
  koffGauss,
  koffSinc,
  koffLaczos,
  koffSpline
};
enum TKoTCPConnectionType : uint8_t { kotcpSenderToReceiver, kotcpReceiverToSender };
enum TKoEncodingType : uint8_t {
  koetJPEG,
  koetJPEGChange,
  koetHWL,
  koetHWLChange,
  koetBMP,
  koetBMPChange,
  koetPNG,
  koetPNGChange,
  koetMixFormat,
  koetMixFormatChange
};
enum TKoDeviceType : uint8_t {
  kodtIPCamera,
  kodtWebCamera,
  kodtDesktop,
  kodtFile,
  kodtRTSP,
  kodtHTTP,
  kodtUserData
};
enum TKoProtocolVersion : uint8_t { kopvVer1, kopvVer1_2 };
enum TKoVideoFormat : uint8_t { kovfMJPEG, kovfH264, kovfAVI_H264, kovfMP4_H264, kovfAVI_MPEG, kovfMP4_MPEG };
enum TKoMicrophoneOrientation : uint8_t { kompoHorizontal, kompoVertical };
enum TKoMicrophoneStyle : uint8_t { kompsSimple, kompsHistogram, kompsGradient, kompsOwnerDraw };
enum TKoCompressionType : uint8_t { kotcNone, kotcParts, kotcFully };
enum TKoStreamType : uint8_t { kostMemory, kostFile };
enum TKoxState : uint8_t { komsDisconnect, komsConnecting, komsConnect, komsDisconnecting };
enum TKoColorModel : uint8_t { kocmARGB, kocmRGB, kocmYV, kocmOther };
enum TKoxRenderMode : uint8_t { komrmSoftware, komrmOpenGL, komrmSkia, komrmAuto };
enum TKoSoundSourceType : uint8_t { kosstMicrophone, kosstWav };
enum TKoSamplesPerSec : uint8_t {
  kosps8000,
  kosps11025,
  kosps22050,
  kosps44100,
  kosps48000,
  kosps96000,
  kosps192000
};
enum TKoBitsPerSample : uint8_t { kobps8, kobps16 };
enum TKoSampleFormat : uint8_t { kosf8, kosf16, kosf32, kosfFloat, kosfDouble };
enum TKoCameraType : uint8_t {
  koctFoscam,
  koctPanasonic,
  koctAviosys,
  koctSmartec,
  koctACTi,
  koctArcVision,
  koctAxis,
  koctDLink,
  koctBeward,
  koctGenius,
  koctPlanet,
  koctSamsung,
  koctTrendnet,
  koctVivotek,
  koctUnknown
};
enum TKoColorControlProperty : uint8_t {
  koccpBrightness,
  koccpContrast,
  koccpSaturation,
  koccpHue,
  koccpSharpness
};
enum TKoCamMovementEx : uint8_t {
  kodHome,
  kodHPatrol,
  kodVPatrol,
  kodLeft,
  kodUp,
  kodRight,
  kodDown,
  kodUpLeft,
  kodUpRight,
  kodDownLeft,
  kodDownRight
};
enum TKoVideoCodec : uint8_t {
  kovcDefault,
  kovcMPEG1,
  kovcMPEG2,
  kovcMPEG4,
  kovcH263P,
  kovcH264,
  kovcMJPEG,
  kovcWMV1,
  kovcWMV2,
  kovcFLV1,
  kovcRV1,
  kovcRV2,
  kovcHEVC
};
enum TKoAudioCodec : uint8_t {
  koacDefault,
  koacWAV,
  koacMP2,
  koacMP3,
  koacAC3,
  koacVorbis,
  koacFLAC,
  koacOpus,
  koacWMAv1,
  koacWMAv2,
  koacAAC,
  koacRA1,
  koacG723_1,
  koacSpeex,
  koacWavPack,
  koacALAC,
  koacAMR
};
enum TKoCamProperty : uint8_t {
  kocp_DateTimeParameter,
  kocp_dtpSyncWithPC,
  kocp_dtpNow,
  kocp_dtpTimeZone,
  kocp_dtpNTPEnabled,
  kocp_dtpNTPServer,
  kocp_Network,
  kocp_netDynamicIP,
  kocp_netIPAddr,
  kocp_netSubnetMask,
  kocp_netGateway,
  kocp_netDNSServer,
  kocp_netHttpPort,
  kocp_WirelessLan,
  kocp_wlSSID,
  kocp_wlEncryption,
  kocp_wlNetworkType,
  kocp_wlWEP,
  kocp_wlWPA,
  kocp_wlShareKey,
  kocp_wlAuthentication,
  kocp_wlKeyFormat,
  kocp_wlDefaultTXKey,
  kocp_wlKey,
  kocp_wlKeyBits,
  kocp_ADSL,
  kocp_adslUser,
  kocp_adslPassword,
  kocp_MailService,
  kocp_TLS,
  kocp_msSender,
  kocp_msReceivers,
  kocp_msSMTPServer,
  kocp_msSMTPPort,
  kocp_msReportInternetIPbyMail,
  kocp_msNeedAuthentication,
  kocp_msSMTPUser,
  kocp_msSMTPPassword,
  kocp_FtpService,
  kocp_fsServer,
  kocp_fsPort,
  kocp_fsUser,
  kocp_fsPassword,
  kocp_fsUploadFolder,
  kocp_fsMode,
  kocp_fsUploadImageEnabled,
  kocp_fsUploadInterval,
  kocp_AlarmService,
  kocp_asSchedulerSnapPicQuality,
  kocp_asArea,
  kocp_asSchedulerSaveLocation,
  kocp_asMotionDetectEnabled,
  kocp_asMotionDetectSensitivity,
  kocp_asAlarmInputEnabled,
  kocp_asAlarmRecord,
  kocp_asRecordSecs,
  kocp_asRing,
  kocp_asAlarmTriggerLevel,
  kocp_asIOLinkage,
  kocp_asOutputLevel,
  kocp_asSendMail,
  kocp_asUploadImageEnabled,
  kocp_asUploadImageInterval,
  kocp_asSchedulerEnabled,
  kocp_Decoder,
  kocp_dBaudrate,
  kocp_PTZSettings,
  kocp_ptzsLedMode,
  kocp_ptzsAutoLed,
  kocp_ptzsCenterOnStart,
  kocp_ptzsAutoPatrolInterval,
  kocp_ptzsAutoPatrolType,
  kocp_ptzsPatrolHoriz,
  kocp_ptzsPatrolVert,
  kocp_ptzsPatrolRate,
  kocp_ptzsPatrolUpRate,
  kocp_ptzsPatrolDownRate,
  kocp_ptzsPatrolLeftRate,
  kocp_ptzsPatrolRightRate,
  kocp_dmID,
  kocp_dmVersion,
  kocp_dmAlias,
  kocp_dmUPnPtoMapPort,
  kocp_Users,
  kocp_Switch,
  kocp_FlipHorizontally,
  kocp_FlipVertically,
  kocp_VideoResolution,
  kocp_VideoMode,
  kocp_Brightness,
  kocp_Contrast,
  kocp_Hue,
  kocp_Saturation,
  kocp_Sharpness,
  kocp_Bitrate,
  kocp_FrameRate,
  kocp_SubVideoFormat,
  kocp_FocusType,
  kocp_FocusDist,
  kocp_Parameters
};
enum TKoCamMethod : uint8_t {
  koul_dtpGetTimeZoneStr,
  kocm_wlScan,
  kocm_wlScanResults,
  kocm_dmUpgradeDeviceFirmware,
  kocm_dmBackup,
  kocm_dmRestore,
  kocm_dmRestoreFactorySettings,
  kocm_dmRebootDevice,
  kocm_dmLog,
  kocm_VideoStream,
  kocm_SnapShot,
  kocm_Move,
  kocm_LedOn,
  kocm_LedOff,
  kocm_Flip,
  kocm_ResetImageSettings
};
enum TKoProtocolType : uint8_t { kotpHTTP, kotpFTP };
enum TKoCamPropertyGroup : uint8_t {
  kocpNone,
  kocpAll,
  kocpDateTimeParameter,
  kocpNetwork,
  kocpWirelessLan,
  kocpADSL,
  kocpMailService,
  kocpFtpService,
  kocpAlarmService,
  kocpDecoder,
  kocpPTZSettings,
  kocpPTZSettingsLed,
  kocpParameters,
  kocpImageSettings,
  kocpUsers
};
enum TKoCamCommand : uint8_t {
  kocmdNone,
  kocmdMoveLeft,
  kocmdMoveRight,
  kocmdMoveUp,
  kocmdMoveDown,
  kocmdMoveLeftUp,
  kocmdMoveLeftDown,
  kocmdMoveRightUp,
  kocmdMoveRightDown,
  kocmdMoveHPatrol,
  kocmdMoveVPatrol,
  kocmdFlipHorizontallyFlipVertically,
  kocmdVideoResolution,
  kocmdVideoMode,
  kocmdBrightness,
  kocmdContrast,
  kocmdHue,
  kocmdSaturation,
  kocmdSharpness,
  kocmdBitrate,
  kocmdFrameRate,
  kocmdSubVideoFormat,
  kocmdFocusType,
  kocmdFocusDist
};
enum TKoSendMode : uint8_t { kosmWait, kosmNoWait };
enum TKoVideoResolution : uint8_t {
  koDefault,
  ko160_120,
  ko320_240,
  ko640_480,
  ko1024_768,
  ko1280_720,
  ko1900_1280
};
enum TKoVideoMode : uint8_t { vm50HZ, vm60HZ, vmOutdoor };
enum TKoUserAccess : uint8_t { uaNone, uaPresent, uaVisitor, uaOperator, uaAdmin };
enum TKoTLS : uint8_t { kotlsNone, kotlsTLS, kotlsStartTLS };
enum TKoWiFiNetworkType : uint8_t { kontInfra, kontAdhoc };
enum TKoWiFiEncryption : uint8_t {
  koetNone,
  koetWEP,
  koetWPA_Personal_TKIP,
  koetWPA_Personal_AES,
  koetWPA2_Personal_AES,
  koetWPA2_Personal_TKIP
};
enum TKoxPicQuality : uint8_t { kompqLow, kompqNormal, kompqHigh };
enum TKoxSaveLocation : uint8_t { komslSDcard, komslNotUse, komslFTP };
enum TKoFTPMode : uint8_t { ftpmPORT, ftpmPASV };
enum TKoBaudrate : uint8_t {
  brtNone,
  brt1200,
  brt2400,
  brt4800,
  brt9600,
  brt19200,
  brt38400,
  brt57600,
  brt115200
};
enum TKoAlarmLevel : uint8_t { koalLow, koalHigh };
enum TKoWiFiEncryptionBits : uint8_t { koeb64bits, koeb128bits };
enum TKoWiFiAuthenticationEncryption : uint8_t { koaeOpenSystem, koaeShareKey };
enum TKoWiFiEncryptionKeyFormat : uint8_t { koefHex, koefAscii };
enum TKoLedMode : uint8_t { lmOn, lmBlink, lmOff };
enum TKoPatrolType : uint8_t { ptNone, ptHorizontal, ptVertical, ptBoth };
enum TKoQualityType : uint8_t { qtStandard, qtFavorMotion, qtFavorClarity };
enum TKoCamFocus : uint8_t { kocfFocusAuto, kocfFocusNear, kocfFocusFar };
enum TKoCameraCaptionPart : uint8_t { koccpAddress, koccpAlias, koccpDate, koccpTime };
enum TKoMediaType : uint8_t { komtVideo, komtAudio, komtUserData, komtFileData, komtCmdData };
enum TKoCamMoveMode : uint8_t { vcmmNone, vcmmToCursor, vcmmDrag };
enum TKoCamViewMode : uint8_t { vvmNormal, vvmCenter, vvmCut, vvmAspect, vvmStretch };
enum TWindowDragMode : uint8_t { mwmNone, mwmAny, mwmCaption };
enum TKoRotation : uint8_t { korNone, kor90, kor180, kor270 };
enum TKoBoundsTestMode : uint8_t { kostmNone, kostmChangedFragments, kostmRectangles };
enum TKoDesktopMode : uint8_t { kodmFull, kodmRect, kodmWindow };
enum TKoDeviceOperation : uint8_t { kodoInit, kodoOpen, kodoClose };
enum TKoKindLimit : uint8_t { komklWarrning, komklClearBuffer };
enum TKoxFProxyMode : uint8_t { koxNoProxy, koxManualSettings };
enum TKoxAnchor : uint8_t { komaLeft, komaTop, komaRight, komaBottom };
enum TKoAlignVideoViewer : uint8_t { koavvTop, koavvBottom, koavvLeft, koavvRight, koavvClient, koavvNone };
enum TKoAlignAudioViewer : uint8_t { koaavTop, koaavBottom, koaavLeft, koaavRight, koaavClient };
enum TKoParamType : uint8_t {
  koptNone,
  koptString,
  koptInteger,
  koptFloat,
  koptDateTime,
  koptBin,
  koptBoolean
};
enum TKoJpegIntegrity : uint8_t { kojiNone, kojiFast, kojiFull };
enum TKoBufferLimitType : uint8_t { kobltNo, kobltLimitAll, kobltLimitMemory };

// ---- sets ----

// Bit n for ordinal n; 16 bits are used. An empty set, or one holding
// koctUnknown, means "any brand" to the operations that filter by brand.
using TKoCameraTypes = TSet<TKoCameraType, 16>;
using TKoProtocolsEx = TSet<TKoProtocolEx, kopeUDPMulticast + 1>;
using TKoRTSPFlags = TSet<TKoRTSPFlag, kofFilterSrc + 1>;
using TKoCamProperties = TSet<TKoCamProperty, kocp_Parameters + 1>;
using TKoCamMethods = TSet<TKoCamMethod, 16>;
// Bits 1, 2, 4, 8 for left, top, right, bottom.
using TKoxAnchors = TSet<TKoxAnchor, komaBottom + 1>;
using TKoCameraCaptionParts = TSet<TKoCameraCaptionPart, koccpTime + 1>;

// The wire bit of a media type: 1 video, 2 audio, 4 user data, 8 command
// data, 16 file data (files and commands are the reverse of their ordinals).
constexpr Word ConvertToDataType(TKoMediaType T) {
  switch (T) {
    case komtVideo:
      return 1;
    case komtAudio:
      return 2;
    case komtUserData:
      return 4;
    case komtCmdData:
      return 8;
    case komtFileData:
      return 16;
  }
  return 0;
}

// The single wire bit to a media type; any other value gives komtVideo.
constexpr TKoMediaType ConvertToMediaType(Integer DataType) {
  switch (DataType) {
    case 2:
      return komtAudio;
    case 4:
      return komtUserData;
    case 8:
      return komtCmdData;
    case 16:
      return komtFileData;
    default:
      return komtVideo;
  }
}

// A set of media types held as their wire bits, so Bits() is the data-type
// value of a packet or a message.
class TKoMediaTypes {
public:
  constexpr TKoMediaTypes() = default;
  constexpr TKoMediaTypes(std::initializer_list<TKoMediaType> Items) {
    for (TKoMediaType T : Items) Include(T);
  }
  constexpr bool Contains(TKoMediaType T) const { return (FBits & ConvertToDataType(T)) != 0; }
  constexpr TKoMediaTypes& Include(TKoMediaType T) {
    FBits = static_cast<Word>(FBits | ConvertToDataType(T));
    return *this;
  }
  constexpr TKoMediaTypes& Exclude(TKoMediaType T) {
    FBits = static_cast<Word>(FBits & ~ConvertToDataType(T));
    return *this;
  }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr Word Bits() const { return FBits; }
  // Any combination of the five wire bits; other bits are dropped.
  static constexpr TKoMediaTypes FromBits(Word Bits) {
    TKoMediaTypes s;
    s.FBits = static_cast<Word>(Bits & kAllBits);
    return s;
  }
  friend constexpr TKoMediaTypes operator+(TKoMediaTypes A, TKoMediaTypes B) {
    return FromBits(static_cast<Word>(A.FBits | B.FBits));
  }
  friend constexpr TKoMediaTypes operator*(TKoMediaTypes A, TKoMediaTypes B) {
    return FromBits(static_cast<Word>(A.FBits & B.FBits));
  }
  friend constexpr TKoMediaTypes operator-(TKoMediaTypes A, TKoMediaTypes B) {
    return FromBits(static_cast<Word>(A.FBits & ~B.FBits));
  }
  friend constexpr bool operator==(TKoMediaTypes, TKoMediaTypes) = default;

private:
  static constexpr Word kAllBits = 31;
  Word FBits = 0;
};

// ---- records ----

// The suite's exception class.
class EKoMediaError : public Exception {
public:
  using Exception::Exception;
};

// Frames-per-second meter (KoInitFPS, KoRecalcFPS).
struct TKoFPS {
  Double LastFPS = 0;    // frames counted in the last completed window
  Int64 LastUpdate = 0;  // start of the current window, KoxGetTickCount ms
  Integer nCount = 0;    // frames counted in the current window
};

#pragma pack(push, 1)
// Head of a stream packet: in memory beside each reassembled packet, and on
// the wire before the packets of a pull-mode reply. Byte-exact, 60 bytes.
struct TKoHeaderPack {
  char MARKER[4];
  Int64 LenPack;
  TGUID GUIDTo;
  TGUID GUIDFrom;
  TGUID GUIDGroup;
};
#pragma pack(pop)
static_assert(sizeof(TKoHeaderPack) == 60, "TKoHeaderPack is 60 bytes on the wire");
static_assert(offsetof(TKoHeaderPack, LenPack) == 4 && offsetof(TKoHeaderPack, GUIDTo) == 12 &&
                  offsetof(TKoHeaderPack, GUIDFrom) == 28 && offsetof(TKoHeaderPack, GUIDGroup) == 44,
              "TKoHeaderPack field offsets are fixed by the wire format");

// The GUIDs of a header pack as aligned copies. A pack may lie at any
// address (inside a packed record or a byte buffer), so its fields are never
// bound to references or pointers: compare and pass these copies.
inline TGUID KoPackGUIDFrom(const TKoHeaderPack& P) {
  return TGUID::FromBytes(reinterpret_cast<const uint8_t*>(&P) + offsetof(TKoHeaderPack, GUIDFrom));
}
inline TGUID KoPackGUIDTo(const TKoHeaderPack& P) {
  return TGUID::FromBytes(reinterpret_cast<const uint8_t*>(&P) + offsetof(TKoHeaderPack, GUIDTo));
}
inline TGUID KoPackGUIDGroup(const TKoHeaderPack& P) {
  return TGUID::FromBytes(reinterpret_cast<const uint8_t*>(&P) + offsetof(TKoHeaderPack, GUIDGroup));
}

struct TKoVideoInfo {
  TKoEncodingType Encoding = koetJPEG;
};

struct TKoAudioInfo {
  Integer SamplesPerSec = 0;
  TKoBitsPerSample BitsPerSample = kobps8;
  Integer Channels = 0;
};

struct TKoFileInfo {
  std::string FileName;
  TGUID FileGUID;
  Int64 FileOffs = 0;
  Int64 TotalFileSize = 0;
};

// The media description of a packet.
struct TKoInfo {
  Word MediaIndex = 0;
  TKoVideoInfo VideoInfo;
  TKoAudioInfo AudioInfo;
  TKoFileInfo FileInfo;
};

// The debugger's thread-naming record; FType is 0x1000 and FFlags 0 when
// used, FThreadID is the thread's id or 0xFFFFFFFF for the caller.
struct TThreadNameInfo {
  DWORD FType = 0x1000;
  const char* FName = nullptr;
  DWORD FThreadID = 0xFFFFFFFFu;
  DWORD FFlags = 0;
};

// ---- dynamic libraries ----

using HMODULE = void*;

// The file name a library is loaded under here. A Windows library name maps
// through one table: known names to their Linux files ("jpeg62_32.dll" to
// "libjpeg.so.62", "IJL15.DLL" to "libijl15.so"), and versioned names
// "[lib]base-N.dll" to "libbase.so.N" ("avformat-59.dll" to
// "libavformat.so.59", "libgstreamer-1.0-0.dll" to "libgstreamer-1.0.so.0").
// A folder in front is kept; names not ending in ".dll" are returned as they are.
std::string KoxLibraryFileName(const std::string& Name);

// Loads a library (the name goes through KoxLibraryFileName); nil when it
// does not load. Never raises.
HMODULE KoxLoadLibrary(const std::string& Name);
// The address of an exported entry point; nil when absent or Handle is nil.
void* KoxGetProcAddress(HMODULE Handle, const char* Name);
// Releases a library; true on success.
bool KoxFreeLibrary(HMODULE Handle);
// Puts Folder in front of the process's PATH unless PATH already lists it
// (with or without a trailing '/'); one trailing '/' of Folder is removed
// first; an empty folder does nothing.
void KoxAddToPathEnvironmentVar(const std::string& Folder);
// The handle of the package library itself (where its resources live).
HMODULE GetHInstance();

// ---- strings ----
// std::string holds UTF-8 text, or raw bytes where the name says 8-bit
// ("Ansi"); std::u16string holds 16-bit code units.

// UTF-8 and UTF-16 of the same text; ill-formed input (bad UTF-8, lone
// surrogates) becomes U+FFFD.
std::u16string KoxUtf8ToUtf16(const std::string& S);
std::string KoxUtf16ToUtf8(const std::u16string& S);
// UTF-8 encoding of a text: the bytes are the text.
std::string StringToUtf8(const std::string& S);
// UTF-8 decoding: valid UTF-8 comes back unchanged, every ill-formed sequence
// becomes U+FFFD.
std::string KoUtf8ToString(const std::string& S);
// Each 16-bit code unit becomes one byte, its low 8 bits.
std::string KoUnicodeStringToAnsiString7(const std::u16string& S);
// As above for a text: its UTF-16 code units, each cut to its low byte.
std::string KoStringToAnsiString7(const std::string& S);
// Each byte becomes one 16-bit code unit of the same value.
std::u16string KoAnsiStringToUnicodeString7(const std::string& S);
// Each byte becomes the character of the same value (Latin-1 to UTF-8).
std::string KoAnsiStringToString7(const std::string& S);
// Exactly the first Len bytes of Buf, zero bytes included.
std::string ConvertToString(const char* Buf, size_t Len);
std::string KoIntToStr(Integer Value);
// General format with 15 significant digits ("0.5", "1E20", "-1.5E-7") and
// the decimal separator of the process's numeric locale.
std::string KoFloatToStr(Extended Value);
std::string KoBoolToStr(bool Value);
// 1-based position of SubStr in S, 0 when absent or SubStr is empty; both
// end at their first zero byte.
Integer KoPos(const std::string& SubStr, const std::string& S);
// Lower case of the ASCII letters; other bytes are left as they are.
std::string KoLowerCase(const std::string& S);

// ---- GUIDs ----

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, 38 characters.
std::string GUIDToStringA(const TGUID& G);
std::string ConvertGUIDToStr(const TGUID& G);
// An empty text gives the null GUID; any other text must be the braced form
// (EConvertError otherwise).
TGUID StringToGUIDA(const std::string& S);
TGUID ConvertGUID(const std::string& S);
// Sets G to the null GUID.
void EmptyGUID(TGUID& G);
TGUID EmptyGUID();
bool IsNull(const TGUID& G);
bool CompareGUID(const TGUID& A, const TGUID& B);

// ---- time ----

// Milliseconds from a monotonic clock, 64 bits: never wraps, never goes back
// (unless a test moves the offset back). Every time-out of the suite uses it.
Int64 KoxGetTickCount();
// The same clock without the test offset: for times measured against real
// waits (a socket wait's time-out, a poll's hold), which no offset shortens.
Int64 KoxSteadyMs();
// Milliseconds since the first call (re-based should the clock go back).
Int64 KoxGetTickCountSinceStart();
// Test hook: adds Ms to every later KoxGetTickCount, so time-outs can be
// tested without waiting. Returns the new total offset.
Int64 KoxAddTickCountOffset(Int64 Ms);

void KoInitFPS(TKoFPS& FPS);
// Counts N frames (N < 0 withdraws) and returns the rate of the last whole
// window of more than 1000 ms.
Double KoRecalcFPS(Integer N, TKoFPS& FPS);

// ---- media types and camera brands ----

// The set of a single wire bit (Bits and 31 being 1, 2, 4, 8 or 16); any
// other value, several bits included, gives the empty set.
TKoMediaTypes ConvertToMediaTypes(Integer Bits);
std::string ConvertMediaTypeToStr(TKoMediaType T);
// Names joined by " / " in the order Video, Audio, CmdData, UserData, FileData.
std::string ConvertMediaTypesToStr(TKoMediaTypes S);
// The first member in the order video, audio, command, user, file data;
// komtVideo for the empty set.
TKoMediaType ConvertSetToMediaType(TKoMediaTypes S);
// Every brand whose word the trimmed, upper-cased name contains.
TKoCameraTypes ConvertDeviceNameToCameraTypes(const std::string& Name);
// True when the name contains the word of some member of Types.
bool IsCamRange(TKoCameraTypes Types, const std::string& Name);

// ---- memory (destination first) ----

void zeromemory(void* P, size_t Size);
// Both move: overlapping blocks are handled.
void copymemory(void* Dest, const void* Source, size_t Size);
void movememory(void* Dest, const void* Source, size_t Size);

// ---- framework bitmaps ----

// Same size and equal pixels.
bool EqualBitmap(TBitmap* A, TBitmap* B);
// Dest takes Source's size, then Source is drawn onto it at (0, 0); an error
// while drawing is ignored.
void AssignImageToImage(TBitmap* Source, TBitmap* Dest);

// ---- notices through the messaging system ----

constexpr int KO_MSG_DEBUG = 1034;
constexpr int KO_MSG_CONNECT_ERROR = 1027;
// Connection notices the sender and receiver threads post to their component.
constexpr int KO_MSG_CONNECTED = 1025;
constexpr int KO_MSG_DISCONNECTED = 1026;
constexpr int KO_MSG_CONNECTING = 1028;

// Posts 1034 to AObject: WParam = the low 32 bits of Value (zero-extended),
// LParam = a heap copy of Text (a std::string*). The handler takes the text
// with KoTakeDebugText, which frees it; an undelivered message frees it too.
// Nothing is posted for a nil object or before the package has started.
void KoPostMessageDebug(const TObject* AObject, Int64 Value, const std::string& Text);
// KoPostMessageDebug of AObject, Value and the braced text of G.
void KoDebug(const TObject* AObject, Int64 Value, const TGUID& G);
// Posts 1027 to AObject with WParam = Code, LParam = 0.
void KoErrorConnectedEvent(const TObject* AObject, Word Code);
// The text of a 1034 message's LParam; frees the heap copy (0 gives "").
std::string KoTakeDebugText(intptr_t LParam);

// Debug notices on stderr. KELVORA_DEBUG set to anything but "" or "0" when
// the package starts turns them on (off by default); every debug notice a
// component produces is then also written as one line "kelvora debug:
// SOURCE: VALUE TEXT", credentials cut out of any URL in TEXT. Any thread.
void KoxDebugStartup();
bool KoxDebugToStderr();
void KoxDebugNotice(const std::string& Source, Int64 Value, const std::string& Text);
// Text with the "user:password@" of every URL (and of a leading
// "user:password@host") cut out.
std::string KoxStripUserInfo(std::string Text);

// ---- host look-up ----

// The first IPv4 address of the local host name in dotted text; empty when
// the name or its address cannot be found.
std::string GetLocalHostAddress();
// The first IPv4 address of a host name, its bytes in network order (an
// in_addr's s_addr); 0 when it does not resolve. 0 is a failure: callers
// never connect to it.
uint32_t LookupName(const std::string& HostName);

// ---- files and others ----

// The size of the file (or of the first one matching a name with '*' or '?'
// in its last component); -1 when nothing matches. Folders count as 0.
Int64 GetFileSize(const std::string& FileName);
inline Cardinal ZkoGetSysColor(Cardinal Color) { return Color; }
inline bool IsSupportedOpenGL() { return false; }
inline bool IsSupportedDirectX() { return false; }

}  // namespace kelvora
#include "foundation/fmxZkoType_Settings.h"  // settings objects and the video-device list
