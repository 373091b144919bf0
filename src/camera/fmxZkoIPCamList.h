// The built-in stream addresses of IP camera models (CamAnyMJPEG, CamAnyH264),
// their expansion into real URLs for one camera's settings, and the probes
// that find the first row a camera answers. Also the one HTTP GET exchange
// every camera request goes through (probe, commands, reads).
//
// Everything here reads the camera through IKoIPCamValues, whose getters the
// camera guards: the stream, discovery and command threads call these
// routines while the main thread may change the camera's settings.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/fmxZkoType.h"
#include "net/fmxZkoInetTypes.h"
#include "rtl/Collections.h"

namespace kelvora {

class TKoCamera;
class TKoCameraParameters;
class TKoCamUserCollection;

// The camera's proxy settings as one snapshot.
struct TKoCamProxyValues {
  bool Enabled = false;
  std::string Host;
  Integer Port = 0;
  std::string UserName;
  std::string Password;
};

// What the URL tables, the probes, the request helpers and the IP camera
// control layer read from a camera. Every getter may be called on any thread
// and returns a copy taken under the camera's own guard.
class IKoIPCamValues {
public:
  virtual ~IKoIPCamValues() = default;

  virtual TKoDeviceType DeviceType() const = 0;
  virtual std::string CameraHost() const = 0;
  virtual Word CameraPort() const = 0;
  virtual Word RTSPPort() const = 0;
  virtual Integer CameraChannel() const = 0;
  // The stream format the camera plays (MJPEG for a camera that does not say).
  virtual TKoVideoFormat VideoFormat() const { return kovfMJPEG; }
  virtual TKoVideoResolution VideoResolution() const = 0;
  // The frame rate rounded, at least 1.
  virtual Integer FramePerSecInt() const = 0;
  virtual std::string UserName() const = 0;
  virtual std::string UserPassword() const = 0;
  virtual std::string Agent() const = 0;
  virtual TKoCamProxyValues Proxy() const = 0;
  virtual TKoTimeOut MJPEGTimeOut() const = 0;
  virtual TKoTimeOut SearchHTTPTimeOut() const = 0;
  virtual TKoTimeOut SearchRTSPTimeOut() const = 0;
  // The command lock is taken (count not 0).
  virtual bool AreCommandsLocked() const = 0;
  // The camera's abort flag: requests in progress give up between steps.
  virtual bool IsAborting() const = 0;
  // What discovery found out.
  virtual TKoCameraTypes IPCameraTypes() const = 0;
  virtual TKoProtocolVersion ProtocolVersion() const = 0;
  virtual TKoUserAccess UserAccess() const = 0;
  // The picture settings as last stored (from the camera or a successful
  // setting), the flip bits (2 horizontal, 1 vertical) and the brand details.
  virtual TKoQualityType Quality() const = 0;
  virtual TKoCamFocus FocusType() const = 0;
  virtual Integer FocusDistance() const = 0;
  virtual TKoVideoMode VideoMode() const = 0;
  virtual Integer Brightness() const = 0;
  virtual Integer Contrast() const = 0;
  virtual Integer Hue() const = 0;
  virtual Integer Saturation() const = 0;
  virtual Integer Sharpness() const = 0;
  virtual Integer Flip() const = 0;
  virtual Integer DLinkModelIndex() const = 0;
  virtual std::string AxisParamScriptName() const = 0;
  // Discovery's limits: the host check's time-out (ms) and the parallel probes.
  virtual Word CameraSearchTimeOut() const = 0;
  virtual Word MaxCameraSearchThreadCount() const = 0;

  // ---- the write side: what the control layer's parsers fill ----
  // The configuration tree and the user accounts; both live as long as the
  // camera. Their values are guarded by the objects themselves.
  virtual TKoCameraParameters* Parameters() const = 0;
  virtual TKoCamUserCollection* Users() const = 0;
  // The command lock (any thread): while it is held no command or probe
  // starts and the control layer answers nothing.
  virtual void LockCommands() = 0;
  virtual void UnlockCommands() = 0;
  // The store bracket (any thread, nests): a reply is being stored into the
  // camera and its tree. It holds the command lock too; while any bracket
  // is open, applies send nothing and OnSetProperty is held back.
  virtual void BeginStore() = 0;
  virtual void EndStore() = 0;
  // Store only, nothing is sent (any thread): what a parser read back.
  virtual void DoSetVideoResolution(TKoVideoResolution Value) = 0;
  virtual void DoSetQuality(TKoQualityType Value) = 0;
  virtual void DoSetFocusType(TKoCamFocus Value) = 0;
  virtual void DoSetFocusDistance(Integer Value) = 0;
  virtual void DoSetVideoMode(TKoVideoMode Value) = 0;
  virtual void DoSetBrightness(Integer Value) = 0;
  virtual void DoSetContrast(Integer Value) = 0;
  virtual void DoSetHue(Integer Value) = 0;
  virtual void DoSetSaturation(Integer Value) = 0;
  virtual void DoSetSharpness(Integer Value) = 0;
  virtual void DoSetFlip(Integer Value) = 0;
  virtual void DoSetDLinkModelIndex(Integer Value) = 0;
  virtual void DoSetAxisParamScriptName(const std::string& Value) = 0;
  virtual void DoSetIPCameraTypes(TKoCameraTypes Value) = 0;
  virtual void DoSetProtocolVersion(TKoProtocolVersion Value) = 0;
  // Operator and admin make the camera controllable as well.
  virtual void DoSetUserAccess(TKoUserAccess Value) = 0;

  // ---- commands (main thread) ----
  // An image-setting command run by the camera's command thread: URL1, then
  // URL2 (when not empty) only once URL1 succeeded, as one command under
  // the command lock; its end reads the image settings back. False when it
  // could not start (waiting mode: when it failed). A camera that runs no
  // commands answers False.
  virtual bool MultiExecuteVideoProperty(const std::string& URL1, const std::string& URL2,
                                         TKoCamCommand Cmd) {
    (void)URL1, (void)URL2, (void)Cmd;
    return false;
  }
};

// A store bracket for one scope.
class TKoStoreBracket {
public:
  explicit TKoStoreBracket(IKoIPCamValues& Camera) : FCamera(Camera) { FCamera.BeginStore(); }
  ~TKoStoreBracket() { FCamera.EndStore(); }
  TKoStoreBracket(const TKoStoreBracket&) = delete;
  TKoStoreBracket& operator=(const TKoStoreBracket&) = delete;

private:
  IKoIPCamValues& FCamera;
};

// ---- URL tables ----

struct TKoCamURL {
  TKoCameraTypes Device;    // the brands the row applies to
  const char* VideoFormat;  // a label ("MJPEG", "VLC", "FFMPEG"); nothing reads it
  const char* URL;          // the template
  const char* Model;        // the model names
};

constexpr Integer KO_CAM_ANY_MJPEG_LAST = 67;
constexpr Integer KO_CAM_ANY_H264_LAST = 75;
// The row order is the probe order: the first row that answers wins.
extern const TKoCamURL CamAnyMJPEG[KO_CAM_ANY_MJPEG_LAST + 1];
extern const TKoCamURL CamAnyH264[KO_CAM_ANY_H264_LAST + 1];

// ---- expansion ----

// The template with the camera's values in place of its placeholders (any
// letter case, every occurrence, in one left-to-right pass so inserted text
// is never scanned again). User name and password are percent-encoded.
std::string PrepareURL(const IKoIPCamValues& Camera, const std::string& Template);

// Appends PrepareURL of the rows 0..LastIndex whose brand set meets Filter
// (every row when Filter is empty).
void FillCamURLs(const IKoIPCamValues& Camera, TStrings& List, const TKoCamURL* Table, Integer LastIndex,
                 TKoCameraTypes Filter);

// "&usr=" and "&pwd=" with the camera's user name and password, each
// percent-encoded.
std::string GetFoscamUserAndPasswordCGI(const IKoIPCamValues& Camera);

// ---- probes ----

using TKoSleepProc = std::function<void(Cardinal Milliseconds)>;
// A plain sleep of the calling thread.
void KoCamSleep(Cardinal Milliseconds);

// The probe itself: one GET of URL with the camera's agent, proxy, credentials
// and MJPEGTimeOut; Status receives the last HTTP status (504 when nothing
// came in time). True when the reply is a success (200, or 0 for a server
// that sends no status line) and its first read passes KoIsMJPEGProbeReply.
// False at once while commands are locked or for a camera that is no IP
// camera.
[[nodiscard]] bool DoCheckConnectMJPEG(const IKoIPCamValues& Camera, const std::string& URL,
                                       Cardinal& Status);
// DoCheckConnectMJPEG, then Sleep(1000) after a 504 so a busy camera gets a
// pause before the next candidate. TimeOut and Aborting are not used: the
// time-out is the camera's MJPEGTimeOut and the abort test its abort flag.
[[nodiscard]] bool CheckConnectMJPEG(const IKoIPCamValues& Camera, const std::string& URL, Integer TimeOut,
                                     const bool* Aborting, const TKoSleepProc& Sleep = KoCamSleep);

// Whether the first bytes of a probe's reply look like a camera's picture:
// not empty, no "404 not found" or "404 file not found" (any case), and
// "image/jpeg" (any case) or a JPEG marker 0xFF 0xD8 / 0xFF 0xD9 somewhere.
bool KoIsMJPEGProbeReply(std::string_view Data);

// Fills List with the candidates of the table of Format (CamAnyMJPEG for
// kovfMJPEG, CamAnyH264 otherwise) and returns the first one that answers:
// "http://" rows through CheckConnectMJPEG, the others through CheckRTSP_URL.
// Empty when none does.
std::string CheckURLs(const IKoIPCamValues& Camera, TStrings& List, TKoCameraTypes Filter,
                      TKoVideoFormat Format, const TKoSleepProc& Sleep = KoCamSleep);

// ---- one camera request ----

// One HTTP GET to a camera, closed (every level) when the object goes. Get
// answers a 401 or 407 once with the stored credentials; it succeeds only
// when the final status is 200, or 0 (a reply without a status line, as
// some camera servers send). Then Read takes the body.
class TKoCamRequest {
public:
  struct TParams {
    std::string Agent;
    TKoCamProxyValues Proxy;
    std::string UserName;
    std::string Password;
    TKoTimeOut TimeOut = kotMedium;
    Word DefPort = 0;
    Cardinal Flags = 0x400000;  // keep the connection
  };
  using TAbortTest = std::function<bool()>;

  TKoCamRequest() = default;
  ~TKoCamRequest() { Close(); }
  TKoCamRequest(const TKoCamRequest&) = delete;
  TKoCamRequest& operator=(const TKoCamRequest&) = delete;

  // The parameters a camera's own requests use (credentials, agent, proxy,
  // CameraPort as the default port).
  static TParams CameraParams(const IKoIPCamValues& Camera, TKoTimeOut TimeOut);

  // Aborted is tested between the steps; OnHandle, when set, receives the
  // handle's abort signal as soon as the handle exists, so another thread can
  // cut its waits short.
  [[nodiscard]] bool Get(const std::string& URL, const TParams& Params, const TAbortTest& Aborted,
                         const std::function<void(TKoInetAbortRef)>& OnHandle = nullptr);
  // One read of up to Size body bytes; False on a failed read.
  [[nodiscard]] bool Read(void* Buffer, Cardinal Size, Cardinal& BytesRead);
  void Close();

  Cardinal Status() const { return FStatus; }
  const std::string& Host() const { return FHost; }
  const std::string& Path() const { return FPath; }
  Word Port() const { return FPort; }

private:
  PInet FHandle = nullptr;
  Cardinal FStatus = 0;
  std::string FHost;
  std::string FPath;
  Word FPort = 0;
};

// The proxy text of a client handle: "host:port", "host" when the port is
// 0, empty when the proxy is off.
std::string KoCamProxyText(const TKoCamProxyValues& Proxy);

}  // namespace kelvora
