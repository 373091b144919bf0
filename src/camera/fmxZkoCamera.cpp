#include "camera/fmxZkoCamera.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "camera/fmxZkoCamThreads.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "foundation/fmxZkoMessages.h"
#include "net/fmxZkoURL.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

// GStreamer's resource error "not authorized" (no other domain uses 15).
constexpr Integer kGstNotAuthorized = 15;
// How long a failed GStreamer source's port is tried to tell why it failed.
constexpr Integer kGstDiagnoseMs = 3000;
// The engine's own codes (a pipeline it could not build) start here.
constexpr Integer kGstBuildErrors = 4100;

// Holds the drawing stage's display lock for a scope, so consumers never
// change while frames are handed out.
class TDisplayLockGuard {
public:
  explicit TDisplayLockGuard(TKoDrawImage* Paint) KOX_NO_THREAD_SAFETY_ANALYSIS : FPaint(Paint) {
    FPaint->LockDisplay();
  }
  ~TDisplayLockGuard() KOX_NO_THREAD_SAFETY_ANALYSIS { FPaint->UnlockDisplay(); }
  TDisplayLockGuard(const TDisplayLockGuard&) = delete;
  TDisplayLockGuard& operator=(const TDisplayLockGuard&) = delete;

private:
  TKoDrawImage* FPaint;
};

TKoxMutex gHooksLock;
TKoLoginDialogFn gLoginDialog KOX_GUARDED_BY(gHooksLock);
TKoPrepareURLFn gPrepareURL KOX_GUARDED_BY(gHooksLock);

std::string Lower(std::string S) {
  for (char& c : S) c = char(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

// The VideoFormat a stream's codec needs, from the engine's "(not-linked,
// encoding-name=...)" note; both camera codecs when it named none.
std::string CodecHint(const std::string& Said) {
  const std::string mark = "encoding-name=";
  const size_t at = Said.find(mark);
  const std::string name = at == std::string::npos ? std::string() : Lower(Said.substr(at + mark.size(), 4));
  if (name == "jpeg") return "kovfMJPEG for MJPEG";
  if (name == "h264") return "kovfH264 for H.264";
  return "kovfMJPEG for MJPEG, kovfH264 for H.264";
}

template <class T>
void WaitSlotClear(std::atomic<T*>& Slot) {
  while (Slot.load()) KoxWaitUntil([&Slot] { return Slot.load() == nullptr; }, 500);
}

}  // namespace

// ---- hooks and URL routines ----

void KoxRegisterLoginDialog(TKoLoginDialogFn Dialog) {
  TKoxMutexLock lock(gHooksLock);
  gLoginDialog = std::move(Dialog);
}

void KoxRegisterPrepareURL(TKoPrepareURLFn Fn) {
  TKoxMutexLock lock(gHooksLock);
  gPrepareURL = std::move(Fn);
}

std::string PrepareURL(TKoCamera* Camera, const std::string& URL) {
  TKoPrepareURLFn fn;
  {
    TKoxMutexLock lock(gHooksLock);
    fn = gPrepareURL;
  }
  if (fn) return fn(Camera, URL);
  // The URL tables' placeholders, so a URL property holding them works too.
  return Camera ? PrepareURL(static_cast<const IKoIPCamValues&>(*Camera), URL) : URL;
}

void KoxExtractURLUser(const std::string& URL, std::string& User, std::string& Password) {
  User.clear();
  Password.clear();
  const TKoURLParts parts = SplitURLAuthority(URL);
  if (!parts.HasUser) return;
  const size_t colon = parts.UserInfo.find(':');
  User = PercentDecode(parts.UserInfo.substr(0, colon));
  if (colon != std::string::npos) Password = PercentDecode(parts.UserInfo.substr(colon + 1));
}

std::string KoxDeleteURLUser(const std::string& URL) {
  // An address without a scheme whose user part hides one
  // ("x@http://u:p@cam") starts with it once that part is out, and has
  // credentials of its own: none are left in.
  std::string out = URL;
  for (TKoURLParts parts = SplitURLAuthority(out); parts.HasUser; parts = SplitURLAuthority(out))
    out.erase(parts.UserStart, parts.HostStart - parts.UserStart);
  return out;
}

std::string KoxMaskURL(const std::string& URL) {
  std::string out = KoxDeleteURLUser(URL);
  const size_t q = out.find('?');
  if (q == std::string::npos) return out;
  static const char* const kSecret[] = {"pwd", "password", "passwd", "pass", "psw", "pw"};
  std::string result = out.substr(0, q + 1);
  size_t pos = q + 1;
  while (pos <= out.size()) {
    size_t amp = out.find('&', pos);
    if (amp == std::string::npos) amp = out.size();
    std::string param = out.substr(pos, amp - pos);
    const size_t eq = param.find('=');
    if (eq != std::string::npos) {
      const std::string name = Lower(param.substr(0, eq));
      for (const char* s : kSecret)
        if (name == s) {
          param = param.substr(0, eq + 1) + "***";
          break;
        }
    }
    result += param;
    if (amp < out.size()) result += '&';
    pos = amp + 1;
  }
  return result;
}

Integer KoxPauseForRate(Double Rate, Double Numerator) {
  if (!(Rate >= 0.0001)) Rate = 0.0001;
  const Double ms = std::nearbyint(Numerator / Rate);
  return ms >= Double(INT_MAX) ? INT_MAX : static_cast<Integer>(ms);
}

// ---- construction ----

TKoCamera::TKoCamera(TComponent* AOwner) : TKoVideoSource(AOwner) {
  KoInitFPS(FFPS);
  FGetData = new TKoGetData(this, &CamViews(), &CamSenders(), &CamRecorders(), TGUID{}, 8912);
  TKoDrawImage* paint = FGetData->Decode()->paint();
  paint->FMDP = this;
  FGetData->Decode()->SetOnStartVideo([this](TObject*) { DoOnStartVideoStream(); });
  InitCommandBlock();
  if (KoMessages)
    KoMessages->RegisterMessageHandler2(this, KO_MSG_DEBUG, [this](TMessage& M) { KoDebugMessage(M); });
}

TKoCamera::~TKoCamera() {
  FDestroying = true;
  ShutdownCommandBlock();  // no command, write or search outlives the camera's state
  DestroyGStreamer();
  DestroyPlayer();
  DestroyWebCamera();
  DestroyUserThread();
  DestroyDesktopThread();
  if (TKoMJPEGMedia* t = FMJPEGMedia.load()) {
    t->AbortBySource();
    WaitSlotClear(FMJPEGMedia);
  }
  if (TKoCamHTTPGetThread* t = FHTTPThread.load()) {
    t->AbortBySource();
    WaitSlotClear(FHTTPThread);
  }
  if (TKoCamRTSPGetThread* t = FRTSPThread.load()) {
    t->AbortBySource();
    WaitSlotClear(FRTSPThread);
  }
  KoxFreeThread(FGetData);
  if (KoMessages) KoMessages->UnRegister2(this);
}

// ---- properties ----

#define KO_STRING_PROPERTY(Name, Field)                 \
  std::string TKoCamera::Name() const {                 \
    TKoxMutexLock lock(FSettingsLock);                  \
    return Field;                                       \
  }                                                     \
  void TKoCamera::Set##Name(const std::string& Value) { \
    TKoxMutexLock lock(FSettingsLock);                  \
    Field = Value;                                      \
  }
KO_STRING_PROPERTY(Agent, FAgent)
KO_STRING_PROPERTY(Filename, FFilename)
KO_STRING_PROPERTY(CameraHost, FCameraHost)
KO_STRING_PROPERTY(UserName, FUserName)
KO_STRING_PROPERTY(UserPassword, FUserPassword)
#undef KO_STRING_PROPERTY

std::string TKoCamera::GetURL() const {
  TKoxMutexLock lock(FSettingsLock);
  return FURL;
}

void TKoCamera::SetURL(const std::string& Value) {
  TKoxMutexLock lock(FSettingsLock);
  FURL = Value;
}

std::string TKoCamera::LastError() const {
  TKoxMutexLock lock(FSettingsLock);
  return FLastError;
}

void TKoCamera::SetLastError(const std::string& Reason) {
  // The reason reaches the host's handlers and logs: never credentials.
  const std::string text = KoxStripUserInfo(Reason);
  TKoxMutexLock lock(FSettingsLock);
  FLastError = text;
}

void TKoCamera::ReportFailure(const std::string& Reason) {
  SetLastError(Reason);
  KoPostMessageDebug(this, 1, KoxStripUserInfo(Reason));
}

void TKoCamera::NoteEnd(Integer Status) {
  if (Status == 0) {
    SetLastError("");
    return;
  }
  TKoxMutexLock lock(FSettingsLock);
  if (FLastError.empty()) FLastError = "the source ended with status " + std::to_string(Status);
}

void TKoCamera::RaiseEndVideoStream(Integer Status) {
  NoteEnd(Status);
  if (OnEndVideoStream) OnEndVideoStream(this, Status);
}

std::string TKoCamera::SourceFileName() const {
  TKoxMutexLock lock(FSettingsLock);
  return FSourceFileName;
}

void TKoCamera::SetSourceFileName(const std::string& Value) {
  {
    TKoxMutexLock lock(FSettingsLock);
    if (FSourceFileName == Value) return;
    FSourceFileName = Value;
  }
  if (FDeviceType.load() == kodtFile) {
    // Tears the old player down.
    SetDeviceType(kodtIPCamera);
    SetDeviceType(kodtFile);
  }
}

void TKoCamera::SetVideoImagesURLs(const std::vector<std::string>* Value) {
  if (!Value) return;
  TKoxMutexLock lock(FSettingsLock);
  FVideoImagesURLs = *Value;
}

std::vector<std::string> TKoCamera::VideoImagesURLs() const {
  TKoxMutexLock lock(FSettingsLock);
  return FVideoImagesURLs;
}

void TKoCamera::SetLatency(Word Value) {
  FLatency = Value;
  FGetData->Decode()->paint()->Latency = Value;
}

void TKoCamera::SetSmoothImage(bool Value) {
  FSmoothImage = Value;
  FGetData->Decode()->paint()->SmoothImage = Value;
}

void TKoCamera::SetRotation(TKoRotation Value) {
  FRotation = Value;
  FGetData->Decode()->paint()->Rotation = Value;
}

void TKoCamera::SetJpegIntegrity(TKoJpegIntegrity Value) {
  FJpegIntegrity = Value;
  FGetData->Decode()->JpegIntegrity = Value;
}

void TKoCamera::SetToFile(bool Value) {
  if (FToFile == Value) return;
  FToFile = Value;
  FGetData->Decode()->paint()->SetFileInfo(Filename(), Value);
}

void TKoCamera::SetDeviceType(TKoDeviceType Value) {
  if (Value == FDeviceType.load()) return;
  InitDevice(Value, FVideoFormat.load());
}

void TKoCamera::SetVideoFormat(TKoVideoFormat Value) {
  if (Value == FVideoFormat.load()) return;
  InitDevice(FDeviceType.load(), Value);
}

std::string TKoCamera::GetExtractCameraHost() const {
  const std::string host = CameraHost();
  if (!host.empty()) return host;
  std::string h, path;
  Word port = 0;
  ParseURL2(GetURL(), h, path, port, FCameraPort.load());
  return h;
}

void TKoCamera::SetMaxFrameSize(Int64 Value) {
  FMaxFrameSize = std::clamp(Value, kKoMinMaxFrameSize, kKoMaxMaxFrameSize);
}

Word TKoCamera::GetExtractCameraPort() const {
  if (FCameraPort.load() != 0) return FCameraPort.load();
  const std::string url = GetURL();
  if (url.empty()) return 0;
  std::string h, path;
  Word port = 0;
  ParseURL2(url, h, path, port, 0);
  return port;
}

void TKoCamera::SetFramePerSec(Double Value) {
  TKoVideoSource::SetFramePerSec(Value);
  // The stored rate is clamped; a raw 0 never reaches a divider.
  const Double rate = FramePerSec();
  FGetData->Decode()->SetFramePerSec(rate);
  if (FWebCam) FWebCam->SetFramePerSec(rate);
  if (FPlayer) FPlayer->SetFramePerSec(rate);
  if (FDesktop) FDesktop->SetFramePerSec(rate);
  if (FUserVideo) FUserVideo->SetFramePerSec(rate);
  if (TKoMJPEGMedia* t = FMJPEGMedia.load()) t->FramePerSec = rate;
  if (TKoCamHTTPGetThread* t = FHTTPThread.load()) t->SetFramePerSec(rate);
  if (TKoCamRTSPGetThread* t = FRTSPThread.load()) t->SetFramePerSec(rate);
}

void TKoCamera::SetCamSound(TKoAudioSource* Value) {
  TKoAudioSource* current = FCamSound.load();
  if (Value == current) return;
  if (Value && !dynamic_cast<TKoCustomCamSound*>(Value)) throw EKoMediaError("TKoCamSound is expected");
  if (Value && current) throw EKoMediaError("TKoCamSound is already assigned to this TKoCamera");
  FCamSound = Value;
}

// ---- capability sets ----
// The configuration tree adds its own sets when it is built; until then the
// camera's come from the control layer and the local producers.

namespace {

constexpr TKoCamPropertyGroup kCamGroups[] = {kocpImageSettings, kocpUsers, kocpNone};

bool WebCamHas(IKoWebCam* Cam, TKoWebCamProperty Prop) {
  return Cam && (Cam->GetAvailableProperties() >> int(Prop) & 1) != 0;
}

}  // namespace

TKoCamProperties TKoCamera::GetAvailableCamProperties() {
  TKoCamProperties result;
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      for (TKoCamPropertyGroup g : kCamGroups)
        result = result + TKoIPCameraAPI::GetAvailableProperties(this, g);
      break;
    case kodtWebCamera: {
      const std::pair<TKoWebCamProperty, TKoCamProperty> map[] = {{kowcpBrightness, kocp_Brightness},
                                                                  {kowcpContrast, kocp_Contrast},
                                                                  {kowcpSaturation, kocp_Saturation},
                                                                  {kowcpSharpness, kocp_Sharpness}};
      for (const auto& [web, cam] : map)
        if (WebCamHas(FWebCam, web)) result.Include(cam);
      break;
    }
    case kodtDesktop:
    case kodtFile:
      result = result + TKoCamProperties{kocp_FlipHorizontally, kocp_FlipVertically, kocp_VideoResolution,
                                         kocp_Brightness, kocp_Contrast};
      break;
    default:
      break;
  }
  return result;
}

TKoCamProperties TKoCamera::GetAccessibleCamProperties() {
  TKoCamProperties result;
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      for (TKoCamPropertyGroup g : kCamGroups)
        result = result + TKoIPCameraAPI::GetAccessibleProperties(this, g);
      break;
    case kodtWebCamera:
    case kodtDesktop:
    case kodtFile:
      result = result + GetAvailableCamProperties();
      break;
    default:
      break;
  }
  return result;
}

TKoCamMethods TKoCamera::LocalCamMethods() {
  TKoCamMethods result{kocm_VideoStream, kocm_SnapShot};
  if (FDeviceType.load() == kodtWebCamera && (WebCamHas(FWebCam, kowcpPan) || WebCamHas(FWebCam, kowcpTilt)))
    result.Include(kocm_Move);
  return result;
}

TKoCamMethods TKoCamera::GetAvailableCammethods() {
  if (FDeviceType.load() != kodtIPCamera) return LocalCamMethods();
  TKoCamMethods result;
  for (TKoCamPropertyGroup g : kCamGroups) result = result + TKoIPCameraAPI::GetAvailableMethods(this, g);
  return result;
}

TKoCamMethods TKoCamera::GetAccessibleCamMethods() {
  if (FDeviceType.load() != kodtIPCamera) return LocalCamMethods();
  TKoCamMethods result;
  for (TKoCamPropertyGroup g : kCamGroups) result = result + TKoIPCameraAPI::GetAccessibleMethods(this, g);
  return result;
}

// ---- choosing, starting, stopping ----

void TKoCamera::InitDevice(TKoDeviceType ADeviceType, TKoVideoFormat AVideoFormat) {
  if (IsVideoPlaying()) {
    Abort();
    WaitForVideoStream();
    WaitForVideoFile();
  }
  FDeviceType = ADeviceType;
  FVideoFormat = AVideoFormat;
  // The designer only records the choice; producers exist at run time.
  if (IsDesigning()) return;
  DestroyWebCamera();
  DestroyUserThread();
  DestroyDesktopThread();
  DestroyPlayer();
  DestroyGStreamer();
  ResetAbort();
  switch (ADeviceType) {
    case kodtWebCamera:
      CreateWebCamera();
      break;
    case kodtDesktop:
      CreateDesktopThread();
      break;
    case kodtUserData:
      CreateUserThread();
      break;
    case kodtRTSP:
    case kodtHTTP:
      if (FGStreamerProperty.UseGStreamer() && !FGstreamer && IsSupportedGStreamer())
        if ((FGstreamer = KoxCreateGstreamer(true, this))) {
          SetGStreamer(false);
          StartThread(FGstreamer);
        }
      break;
    default:
      break;
  }
}

bool TKoCamera::IsVideoPlaying() {
  if (FMJPEGMedia.load()) return true;
  switch (FDeviceType.load()) {
    case kodtWebCamera:
      return (FWebCam && FWebCam->IsVideoPlaying()) || FStoppingDevice.load();
    case kodtFile:
      return FPlayer && FPlayer->IsVideoPlaying();
    case kodtRTSP:
    case kodtHTTP:
      return (FGStreamerProperty.UseGStreamer() && FGstreamer && IsSupportedGStreamer() &&
              FGstreamer->IsPlaying()) ||
             IsStreamPlaying();
    case kodtIPCamera:
      return IsStreamPlaying();
    case kodtDesktop:
    case kodtUserData: {
      TKoCustomBase* p = TimedProducer();
      return p && p->IsVideoPlaying();
    }
    default:
      return false;
  }
}

std::string TKoCamera::StreamURL() {
  const std::string url = GetURL();
  if (!url.empty()) return url;
  // Without URL the IP camera control layer names the stream of the brand
  // found (empty when it knows none).
  return FVideoFormat.load() != kovfMJPEG ? TKoIPCameraAPI::GetH264URL(this)
                                          : TKoIPCameraAPI::GetMJpegURL(this);
}

void TKoCamera::PlayVideoStream() {
  if (!GetURL().empty() && CameraHost().empty()) {
    FIsControllableCamera = false;
    FUserAccess = uaNone;
  }
  StartGetDataThread();
  ResetAbort();
  SetLastError("");
  if (FDeviceType.load() == kodtHTTP && StartsWithNoCase(GetURL(), "rtsp://")) FDeviceType = kodtRTSP;
  const bool otherProducer = IsStreamPlaying() || FMJPEGMedia.load() || FWebCam || FPlayer || FGstreamer;
  const auto playTimed = [&](TKoCustomBase* Producer, TKoCustomBase* Other) {
    if (Producer && !FAborting.load() && !otherProducer && !Other)
      Producer->PlayVideoStream();
    else
      CallClearLastFrame();
  };
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      StartIPCameraStream();
      break;
    case kodtWebCamera:
      if (FWebCam && !FAborting.load() && !IsStreamPlaying() && !FMJPEGMedia.load() && !FPlayer &&
          !FGstreamer)
        FWebCam->PlayVideoStream();
      else
        CallClearLastFrame();
      break;
    case kodtFile:
      InitDevice(kodtFile, FVideoFormat.load());
      CreatePlayer();
      if (FPlayer && !FAborting.load() && !IsStreamPlaying() && !FMJPEGMedia.load() && !FWebCam &&
          !FGstreamer)
        FPlayer->RunVideo();
      else
        CallClearLastFrame();
      break;
    case kodtRTSP:
      if (FAborting.load())
        CallClearLastFrame();
      else if (FFFMpegProperty.UseFFMpeg() && IsSupportedFFMPEG())
        StartIPCameraStream();
      else if (FGStreamerProperty.UseGStreamer() && FGstreamer && IsSupportedGStreamer())
        SetGStreamer(true);
      else if (IsDesigning() || StreamURL().empty())
        CallClearLastFrame();
      else
        EndStartWithoutEngine();
      break;
    case kodtHTTP:
      if (FAborting.load())
        CallClearLastFrame();
      else if (FCycleVideoImages.load() || (FFFMpegProperty.UseFFMpeg() && IsSupportedFFMPEG()))
        StartIPCameraStream();
      else if (FGStreamerProperty.UseGStreamer() && FGstreamer && IsSupportedGStreamer())
        SetGStreamer(true);
      else
        StartIPCameraStream();
      break;
    case kodtDesktop:
      playTimed(FDesktop, FUserVideo);
      break;
    case kodtUserData:
      playTimed(FUserVideo, FDesktop);
      break;
    default:
      CallClearLastFrame();
      break;
  }
}

void TKoCamera::EndStartWithoutEngine() {
  std::string ffmpeg = "FFmpeg is off (FFMpegProperty UseFFMpeg)";
  if (FFFMpegProperty.UseFFMpeg()) ffmpeg = "FFmpeg is not available";
  std::string gst = "GStreamer is off (GStreamerProperty UseGStreamer)";
  if (FGStreamerProperty.UseGStreamer())
    gst = IsSupportedGStreamer() ? "GStreamer's engine could not be made" : "GStreamer is not available";
  // The camera's own RTSP reader does not decode: nothing is sent.
  const std::string reason =
      KoxMaskURL(StreamURL()) + ": an RTSP stream plays through FFmpeg or GStreamer: " + ffmpeg + ", " + gst;
  // The end comes inside PlayVideoStream: a handler that starts the camera
  // again would end it again inside itself, without end. That start only
  // notes the reason.
  if (FEndingWithoutEngine) return SetLastError(reason);
  FEndingWithoutEngine = true;
  struct TDone {
    bool& Flag;
    ~TDone() { Flag = false; }
  } done{FEndingWithoutEngine};
  if (OnVideoStart) OnVideoStart(this);
  ReportFailure(reason);
  CallClearLastFrame();
  RaiseEndVideoStream(1);
  CallDoneVideoStream(1);
}

void TKoCamera::StartIPCameraStream() {
  if (FAborting.load() || IsStreamPlaying() || FMJPEGMedia.load()) return;
  std::string url = StreamURL();
  if (url.empty()) return;
  if (OnVideoStart) OnVideoStart(this);
  std::string user, password;
  KoxExtractURLUser(url, user, password);
  if (!user.empty() || !password.empty()) {
    url = KoxDeleteURLUser(url);
  } else {
    user = UserName();
    password = UserPassword();
  }
  InitGetDataThread();
  const TKoCamProgressEvent progress = OnProgress;
  TKoCamThreadWithFFMPEG* thread;
  if (Lower(url.substr(0, 7)) == "rtsp://") {
    auto* t = new TKoCamRTSPGetThread(this, Agent(), url, FCameraPort.load(), user, password, progress,
                                      FramePerSec());
    FRTSPThread = t;
    thread = t;
  } else {
    auto* t = new TKoCamHTTPGetThread(this, Agent(), url, FCameraPort.load(), user, password, progress,
                                      FramePerSec(), FCycleVideoImages.load());
    t->VideoImageIndex = FVideoImageIndex.load();
    t->OnChangeURLIndex = [this](TObject* Sender) { ChangeIndexURL(Sender); };
    FHTTPThread = t;
    thread = t;
  }
  thread->OnTerminate = [this](TObject* Sender) { ThreadDoneVideo(Sender); };
  thread->SetDebugDataAssigned(static_cast<bool>(FDebugDataRead));
  FThreadStarted = false;
  FThreadOpen = true;
  CallBeginVideoStream();
  StartThread(thread);
  if (FWaitThread)
    while (IsStreamPlaying()) KoxWaitUntil([this] { return !IsStreamPlaying(); }, 500);
}

void TKoCamera::PlayVideoFile(const std::string& AFileName) {
  if (FAborting.load() || IsStreamPlaying() || FMJPEGMedia.load()) return;
  SetLastError("");
  if (OnVideoStart) OnVideoStart(this);
  ResetAbort();
  StartGetDataThread();
  auto* t = new TKoMJPEGMedia(this, true);
  t->FileName = AFileName;
  t->FramePerSec = FramePerSec();
  if (OnStartVideoFile) t->OnStartVideoFile = OnStartVideoFile;
  t->SetDebugDataAssigned(static_cast<bool>(FDebugDataRead));
  t->OnTerminate = [this](TObject* Sender) { ThreadDoneVideo(Sender); };
  FMJPEGMedia = t;
  FThreadStarted = false;
  FThreadOpen = true;
  CallBeginVideoStream();
  StartThread(t);
}

void TKoCamera::Abort() {
  if (FAborting.load() || FAbort.load()) return;
  FAborting = true;
  bool stopped = false;
  bool gstStopped = false;
  const auto abortStream = [&](auto* Thread) {
    if (!Thread) return false;
    try {
      Thread->AbortBySource();
    } catch (...) {
    }
    return true;
  };
  // A stream start not told by now is not told: after Abort only the end
  // comes (an engine may still finish opening its source meanwhile).
  FThreadStarted = true;
  FGstStarted = true;
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      if (abortStream(FHTTPThread.load())) stopped = true;
      if (abortStream(FRTSPThread.load())) stopped = true;
      if (FCommands.Abort()) stopped = true;
      break;
    case kodtRTSP:
    case kodtHTTP:
      if (abortStream(FHTTPThread.load())) stopped = true;
      if (abortStream(FRTSPThread.load())) stopped = true;
      if (!stopped && FGstreamer && FGStreamerProperty.UseGStreamer() && IsSupportedGStreamer()) {
        FGstreamer->StopAndWaitFor(true);
        stopped = true;
        gstStopped = true;
      }
      break;
    case kodtWebCamera:
      if (FWebCam) {
        FWebCam->Stop();
        stopped = true;
      }
      break;
    case kodtFile:
      if (FPlayer) {
        FPlayer->Abort();
        stopped = true;
      }
      break;
    case kodtDesktop:
    case kodtUserData:
      if (TKoCustomBase* p = TimedProducer()) {
        p->Stop();
        stopped = true;
      }
      break;
    default:
      break;
  }
  // A recorded file plays under any device type; it stops with the rest.
  if (abortStream(FMJPEGMedia.load())) stopped = true;
  ClearVideo();
  FAbort = stopped;
  FAborting = false;
  // The engine tells no end of a stop asked for: the camera does, as the
  // stream threads' end does (unless the engine ended it meanwhile).
  if (gstStopped) EndGstStart(0);
}

void TKoCamera::ClearVideo() {
  FGetData->Clear();
  CallClearLastFrame();
}

void TKoCamera::WaitForVideoFile() { WaitSlotClear(FMJPEGMedia); }

void TKoCamera::WaitForVideoStream() {
  while (FStoppingDevice.load()) KoxWait(500);
  WaitSlotClear(FHTTPThread);
  WaitSlotClear(FRTSPThread);
  DestroyPlayer();
  WaitForWebCamera();
}

void TKoCamera::WaitForVideo() {
  // The user producer counts while it plays: it lives on after a stop.
  const auto busy = [this] {
    return IsStreamPlaying() || FMJPEGMedia.load() || FStoppingDevice.load() ||
           (FUserVideo && FUserVideo->IsVideoPlaying());
  };
  while (busy()) KoxWaitUntil([&] { return !busy(); }, 500);
  WaitForWebCamera();
}

void TKoCamera::WaitForWebCamera() {
  if (FDeviceType.load() != kodtWebCamera) return;
  // Re-read every round: the web camera may end and be forgotten meanwhile.
  const auto busy = [this] {
    return FWebCam &&
           ((!FWebCam->Thread()->IsFinished() && FWebCam->IsVideoPlaying()) || FStoppingDevice.load());
  };
  while (busy()) KoxWaitUntil([&] { return !busy(); }, 500);
}

template <class TProducer>
void TKoCamera::WireProducer(TProducer& Producer) {
  Producer.SetCamera(this);
  Producer.SetFramePerSec(FramePerSec());
  Producer.SetVideoResolution(FVideoResolution.load());
  Producer.SetOnStartVideo([this](TObject*) { DoOnStartVideoStream(); });
  Producer.SetOnDoneVideo([this](TObject*, Integer Status) { RaiseEndVideoStream(Status); });
  Producer.SetOnBeginVideo([this](TObject*) {
    if (OnVideoStart) OnVideoStart(this);
  });
}

void TKoCamera::CreateWebCamera() {
  if (FWebCam || !(FWebCam = KoxCreateWebCam(true))) return;
  WireProducer(*FWebCam);
  FWebCam->SetOnStoppingDevice([this](TObject*) { FStoppingDevice = true; });
  FWebCam->SetOnStopDevice([this](TObject*) { FStoppingDevice = false; });
  FWebCam->Thread()->OnTerminate = [this](TObject* Sender) { ThreadDoneDevice(Sender); };
  FWebCam->CreateVideoDeviceList();
  StartThread(FWebCam->Thread());
  FWebCam->SetVideoDeviceIndex(FVideoDeviceIndex);
}

void TKoCamera::CreatePlayer() {
  if (FPlayer || !(FPlayer = KoxCreatePlayer(true, SourceFileName(), this))) return;
  WireProducer(*FPlayer);
  FPlayer->SetOnDebugData(FDebugDataRead);
  FPlayer->CreateVideoDevice();
  StartThread(FPlayer->Thread());
}

void TKoCamera::UpdateVideoDeviceList() {
  switch (FDeviceType.load()) {
    case kodtWebCamera:
      if (FWebCam) {
        DestroyWebCamera();
        CreateWebCamera();
      }
      break;
    case kodtFile:
      if (FPlayer) {
        DestroyPlayer();
        CreatePlayer();
      }
      break;
    case kodtDesktop:
      if (FDesktop) {
        DestroyDesktopThread();
        CreateDesktopThread();
      }
      break;
    case kodtUserData:
      if (FUserVideo) {
        DestroyUserThread();
        CreateUserThread();
      }
      break;
    default:
      break;
  }
}

Integer TKoCamera::GetVideoDeviceIndex() {
  if (FDeviceType.load() == kodtWebCamera && FWebCam) return FWebCam->VideoDeviceIndex();
  if (FDeviceType.load() == kodtDesktop && FDesktop) return FDesktop->VideoDeviceIndex();
  return FVideoDeviceIndex;
}

void TKoCamera::SetVideoDeviceIndex(Integer Value) {
  FVideoDeviceIndex = Value;
  if (FDeviceType.load() == kodtWebCamera && FWebCam) FWebCam->SetVideoDeviceIndex(Value);
  if (FDeviceType.load() == kodtDesktop && FDesktop) FDesktop->SetVideoDeviceIndex(Value);
}

std::string TKoCamera::GetVideoDeviceList(Integer Index) {
  if (FDeviceType.load() == kodtWebCamera && FWebCam) return FWebCam->GetVideoDeviceList(Index);
  if (FDeviceType.load() == kodtDesktop && FDesktop) return FDesktop->GetVideoDeviceList(Index);
  return {};
}

Integer TKoCamera::GetVideoDeviceCount() {
  if (FDeviceType.load() == kodtWebCamera && FWebCam) return FWebCam->GetVideoDeviceCount();
  if (FDeviceType.load() == kodtDesktop && FDesktop) return FDesktop->GetVideoDeviceCount();
  return -1;
}

std::string TKoCamera::GetVideoDeviceIdList(Integer Index) {
  if (FDeviceType.load() == kodtWebCamera && FWebCam) return FWebCam->GetVideoDeviceIdList(Index);
  return {};
}

void TKoCamera::FillVideoDeviceList(TStrings* List) {
  if (List && FDeviceType.load() == kodtWebCamera && FWebCam) FWebCam->FillVideoDeviceList(List);
  if (List && FDeviceType.load() == kodtDesktop && FDesktop) FDesktop->FillVideoDeviceList(List);
}

void TKoCamera::SetVideoDevice(Integer Index) {
  if (IsDesigning()) return;
  if (FDeviceType.load() == kodtWebCamera && FWebCam) {
    FWebCam->SetVideoDevice(Index);
    FParameters->SetAliasFromAPI(FWebCam->GetVideoDeviceList(Index));
  } else if (FDeviceType.load() == kodtDesktop && FDesktop) {
    FDesktop->SetVideoDevice(Index);
    FParameters->SetAliasFromAPI(FDesktop->GetVideoDeviceList(Index));
  }
}

IKoWebCam* TKoCamera::ModeWebCam() const {
  return !IsDesigning() && FDeviceType.load() == kodtWebCamera ? FWebCam : nullptr;
}

Integer TKoCamera::GetCamVideoModeCount() {
  IKoWebCam* cam = ModeWebCam();
  return cam ? cam->GetCamVideoModeCount() : 0;
}

Integer TKoCamera::GetCamVideoModeIndex() {
  IKoWebCam* cam = ModeWebCam();
  return cam ? cam->GetCamVideoModeIndex() : -1;
}

bool TKoCamera::GetCamCurrentVideoMode(TKoCamVideoMode& CamVideoMode) {
  IKoWebCam* cam = ModeWebCam();
  if (!cam) return false;
  CamVideoMode = TKoCamVideoMode{};
  return cam->GetCamCurrentVideoMode(CamVideoMode);
}

bool TKoCamera::SetCamVideoMode(Integer Index) {
  IKoWebCam* cam = ModeWebCam();
  return cam && cam->SetCamVideoMode(Index);
}

bool TKoCamera::GetCamVideoMode(Integer Index, TKoCamVideoMode& VideoMode) {
  IKoWebCam* cam = ModeWebCam();
  if (!cam) return false;
  VideoMode = TKoCamVideoMode{};
  return cam->GetCamVideoMode(Index, VideoMode);
}

// ---- the GStreamer engine ----

bool TKoCamera::IsDesigning() const { return ComponentState().Contains(csDesigning); }

bool TKoCamera::IsSupportedFFMPEG() const { return !IsDesigning() && kelvora::IsSupportedFFmpeg(); }

bool TKoCamera::IsSupportedGStreamer() const { return !IsDesigning() && kelvora::IsSupportedGStreamer(); }

void TKoCamera::DestroyGStreamer() {
  if (!FGstreamer) return;
  // Nothing of the camera is raised by an engine on its way out.
  const bool open = FGstOpen.exchange(false);
  FGstreamer->ClearEvents();
  FGstreamer->StopAndWaitFor(true);
  KoxFreeThread(FGstreamer);
  // An engine torn down while the camera lives (GStreamer switched off)
  // still ends its start.
  if (open && !FDestroying.load()) {
    FGstOpen = true;
    EndGstStart(0);
  }
}

void TKoCamera::EndGstStart(Integer Status) {
  if (!FGstOpen.exchange(false)) return;
  // A stream that delivered frames and then broke off (a peer killed or
  // stalled) ends with 0 on every road; the debug notice kept why. Its last
  // try spent on frames too large, or on replies without a frame, fails it.
  if (Status != 0 && FGstFrames.load() &&
      !(FGstreamer && (FGstreamer->FrameOutgrew() != 0 || FGstreamer->EndedWithoutFrame())))
    Status = 0;
  RaiseEndVideoStream(Status);
  CallDoneVideoStream(Status);
}

void TKoCamera::SetGStreamer(bool Play) {
  TKoxGstreamer* g = FGstreamer;
  if (!g || IsStreamPlaying() || FMJPEGMedia.load() || FWebCam || FPlayer) return;
  if (Play) {
    // A second start while one runs is ignored, as on the stream threads'
    // road.
    if (FGstOpen.load()) return;
    if (OnVideoStart) OnVideoStart(this);
  }
  const TKoDeviceType type = FDeviceType.load();
  const TKoVideoFormat format = FVideoFormat.load();
  TKoGVideoFormat source = g->SourceVideoFormat();
  switch (format) {
    case kovfMJPEG:
      source.VideoType = kogfJPEG;
      break;
    case kovfH264:
      source.VideoType = kogfH264;
      break;
    case kovfAVI_H264:
      source.VideoType = kogfAVI_H264;
      break;
    case kovfMP4_H264:
      source.VideoType = kogfMP4_H264;
      break;
    case kovfAVI_MPEG:
      source.VideoType = kogfAVI_MPEG;
      break;
    case kovfMP4_MPEG:
      source.VideoType = kogfMP4_MPEG;
      break;
  }
  if (type == kodtRTSP)
    g->SetSourceDevice(kogdsRTSP);
  else if (type == kodtHTTP)
    g->SetSourceDevice(format != kovfMJPEG ? kogdsHTTP : kogdsMJPEG);
  g->SetSynchronizeNewImage(false);
  g->SetUserName(UserName());
  g->SetUserPassword(UserPassword());
  g->SetSourceName(GetURL());
  g->SetSourcePort(type == kodtRTSP ? FRTSPPort.load() : FCameraPort.load());

  const TKoGStreamerOptions o = FGStreamerProperty.Options();
  g->SetUDPBufferSize(o.BufferSize);
  g->SetLatency(o.Latency);
  g->SetKBitrate(o.KBitrate);
  g->SetThreads(o.Threads);
  g->SetSlicedThreads(o.SlicedThreads);
  g->SetUseVideoScale(o.UseVideoScale);
  g->SetUseKoCameraBuffer(o.UseKoCameraBuffer);
  g->SetUseQueue(o.UseQueue);
  g->SetDropFrameDelayThreshold(o.DropFrameDelayThreshold);
  g->SetAddBorders(o.AddBorders);
  g->SetDither(o.Dither);
  g->SetEnvelope(o.Envelope / 100.0);
  g->SetSharpen(o.Sharpen / 100.0);
  g->SetSharpness(o.Sharpness / 100.0);
  g->SetMethod(o.Method);
  if (o.UseVideoScale && o.VideoWidth != 0 && o.VideoHeight != 0) {
    source.FrameWidth = o.VideoWidth;
    source.FrameHeight = o.VideoHeight;
    TKoGVideoFormat dest = g->DestVideoFormat();
    dest.FrameWidth = o.VideoWidth;
    dest.FrameHeight = o.VideoHeight;
    g->SetDestVideoFormat(dest);
  }
  g->SetSourceVideoFormat(source);

  g->SetProxyMode(FProxyProperty.ProxyMode());
  g->SetProxyHost(FProxyProperty.Host());
  g->SetProxyPort(FProxyProperty.Port());
  g->SetProxyUsername(FProxyProperty.Username());
  g->SetProxyPassword(FProxyProperty.Password());

  g->OnChangeState = [this](TObject*, TKoGState State) { KoM_GST_ChangeState(State); };
  g->OnNewImage = [this, g](TObject*, TKoxBitmap* Bmp) { KoM_GST_NewImage(g, Bmp); };
  // The engine's values, by name: its order is not CopyFromBitmap's.
  g->OnNewImageData = [this](TObject*, const void* Buf, Integer BufSize, Integer BitmapBPP,
                             Integer BitmapWidth, Integer BitmapHeight) {
    KoM_GST_NewImageData(Buf, BufSize, BitmapBPP, BitmapWidth, BitmapHeight);
  };
  g->OnNewData = [this](TObject*, const void*, Integer, Integer, Integer Size) { KoM_GST_NewData(Size); };
  g->OnNeedData = [this](TObject*, void* Buffer) { return KoM_GST_NeedData(Buffer); };
  g->OnError = [this, g](TObject*, Integer Code, const std::string& Text) { KoM_GST_Error(g, Code, Text); };
  g->OnLog = [this](TObject*, const std::string& Text) { KoM_GST_Log(Text); };
  // Main thread. A pipeline the engine builds again (a setting changed)
  // plays within the same start.
  g->OnStartVideoStream = [this](TObject*) {
    if (FGstOpen.load() && !FGstStarted.exchange(true)) DoOnStartVideoStream();
  };
  g->OnDoneVideoStream = [this](TObject*, Integer Status) { EndGstStart(Status); };
  g->OnBeginVideoStream = [this](TObject*) {
    if (OnVideoStart) OnVideoStart(this);
  };
  g->SetMaxFrameSize(FMaxFrameSize.load());
  g->SetLaunchString(o.LaunchString);
  g->SetLaunchStringMiddle(o.LaunchStringMiddle);
  g->OnLoginFailed = FOnLoginFailed.Get();
  if (FLoginPrompt.load())
    g->OnLogin = [this](TObject* Sender, const std::string& ARealm, std::string& AUserName,
                        std::string& APassword,
                        bool& Proceed) { DoGetLogin(Sender, ARealm, AUserName, APassword, Proceed); };
  else
    g->OnLogin = nullptr;

  g->CreateVideoDevice();
  if (!Play) return;
  FGstPlayed = false;
  FGstFrames = false;
  FGstStarted = false;
  FGstOpen = true;
  CallBeginVideoStream();
  g->PlayVideoStream();
}

void TKoCamera::KoM_GST_ChangeState(TKoGState State) {
  FResult = State != kogsError;
  if (State == kogsPlaying) FGstPlayed = true;
}

void TKoCamera::KoM_GST_Error(TKoxGstreamer* Engine, Integer Code, const std::string& Text) {
  FResult = false;
  try {
    const std::string url = KoxDeleteURLUser(GetURL());
    const bool rtsp = Lower(url).rfind("rtsp://", 0) == 0;
    // 0: the scheme's own port (80, or 443 for https).
    const Word defPort = rtsp ? (FRTSPPort.load() ? FRTSPPort.load() : 554) : FCameraPort.load();
    std::string host, path;
    Word port = 0;
    ParseURL2(url, host, path, port, defPort);
    const std::string who = host + ":" + std::to_string(port);
    std::string said = Text.rfind("Error: ", 0) == 0 ? Text.substr(7) : Text;
    // The engine adds the status of an error reply; GStreamer's text is then
    // the reply's phrase.
    std::string protocol = "HTTP";
    const Integer http = KoxTakeHttpStatusNote(said, &protocol);
    // souphttpsrc goes through the camera's proxy: it then talks to the
    // proxy alone. RTSP goes past it, to the camera.
    // The engine's copy: this runs on its thread.
    const std::string proxyHost = Engine->ProxyHost();
    const Word proxyPort = Word(Engine->ProxyPort() ? Engine->ProxyPort() : 80);
    const std::string proxy = !rtsp && Engine->ProxyMode() != koxNoProxy && !proxyHost.empty()
                                  ? KoxProxySubject(proxyHost, proxyPort)
                                  : std::string();
    std::string reason = Code == 4106 ? KoxGstURLRefusal(url) : KoxURLAddressFailureText(url);
    const std::string type = Engine->ReplyType();
    if (const Int64 limit = Engine->FrameOutgrew(); reason.empty() && limit != 0) {
      reason = KoxFrameTooLargeText(who, limit);
    } else if (reason.empty() && Engine->EndedWithoutFrame()) {
      reason = KoxSourceFailureText(kosfNoFrame, who, "");
    } else if (!reason.empty()) {
      // The engine made no source: the port is no TCP port, the URL names
      // no host, or the scheme is none it reads.
    } else if (http != 0 && !proxy.empty() && (http == 407 || http >= 500)) {
      // The proxy's own answer: a refused proxy login, or one it makes when
      // it cannot reach or serve the camera.
      reason = KoxProxyStatusText(proxy, http, said);
    } else if (Code == kGstNotAuthorized && (http == 0 || http == 401)) {
      reason = KoxSourceFailureText(kosfLogin, who, rtsp ? "RTSP 401" : "HTTP 401");
    } else if (http != 0) {
      reason = KoxSourceFailureText(kosfStatus, who, KoxHttpStatusText(http, said, protocol));
    } else if (!FGstFrames.load() && !type.empty() && !KoxIsVideoContentType(type)) {
      // A page (an error text, a login form) answered with 200.
      reason = KoxSourceFailureText(kosfNotVideo, who, type);
    } else if (said.find("(not-linked, no video stream)") != std::string::npos) {
      // A stream of sound alone: no format would link to a picture.
      reason = KoxSourceFailureText(kosfNotVideo, who, "no video stream");
    } else if (said.find("(not-linked") != std::string::npos) {
      // The pipeline is built for VideoFormat before anything is read: a
      // stream of another codec cannot link to it. The hint names the
      // codec the stream has, when the engine learnt it.
      reason = KoxSourceFailureText(
          kosfNotVideo, who,
          "GStreamer's pipeline for the camera's VideoFormat cannot take its stream; set VideoFormat to the "
          "stream's codec (" +
              CodecHint(said) + ")");
    } else {
      // GStreamer says "Internal data stream error" or "Could not open
      // resource" whatever kept it from the server: a source that never
      // played is looked up and its port tried once, to tell which. Through
      // the proxy, the proxy is the one to try.
      if (!FGstPlayed.load() && Code < kGstBuildErrors && !host.empty()) {
        if (proxy.empty()) {
          reason = KoxDiagnoseConnection(host, port, kGstDiagnoseMs);
        } else {
          reason = KoxDiagnoseConnection(proxyHost, proxyPort, kGstDiagnoseMs);
          if (!reason.empty()) reason = KoxProxyFailureText(reason);
        }
      }
      if (reason.empty()) reason = KoxSourceFailureText(kosfOther, who, "GStreamer: " + said);
    }
    ReportFailure(reason);
  } catch (...) {
    // The engine's thread never sees an exception.
  }
}

void TKoCamera::KoM_GST_Log(const std::string& Text) {
  try {
    OnGStreamerLog.Raise(this, Text);
  } catch (...) {
    // A handler's failure stays out of the engine.
  }
}

void TKoCamera::KoM_GST_NewImage(TKoxGstreamer* Engine, TKoxBitmap* Bmp) {
  // A start that has ended takes no more frames.
  if (FAborting.load() || !FGstOpen.load() || !Engine->IsPlaying()) return;
  FGstFrames = true;
  try {
    CamDrawImage(Bmp);
  } catch (...) {
    // The frame is lost; the stream goes on.
  }
}

void TKoCamera::KoM_GST_NewImageData(const void* Buf, Integer BufSize, Integer BitmapBPP, Integer BitmapWidth,
                                     Integer BitmapHeight) {
  if (!FGstOpen.load()) return;
  FGstFrames = true;
  try {
    // GStreamer's buffers hold the top row first.
    FGetData->CopyFromBitmap(Buf, BufSize, BitmapBPP, BitmapWidth, BitmapHeight, koroTopDown);
  } catch (...) {
  }
}

void TKoCamera::KoM_GST_NewData(Integer Size) {
  if (!FDebugDataAssigned.load()) return;
  try {
    // The message reaches an application's log: never the credentials.
    KoPostMessageDebug(this, Size, KoxMaskURL(GetURL()));
  } catch (...) {
  }
}

Cardinal TKoCamera::KoM_GST_NeedData(void* Buffer) {
  try {
    if (TKoGNeedData handler = OnNeedData.Get()) return handler(this, Buffer);
  } catch (...) {
  }
  return 0;
}

void TKoCamera::ThreadDoneDevice(TObject* Sender) {
  // A web camera that ended on its own and frees itself is forgotten; one
  // that does not is freed by the next tear-down.
  if (FWebCam && FWebCam->Thread() == Sender && FWebCam->Thread()->FreeOnTerminate()) FWebCam = nullptr;
}

void TKoCamera::DestroyWebCamera() {
  if (!FWebCam) return;
  // Nothing of the camera is raised by a device on its way out.
  FWebCam->SetOnStartVideo(nullptr);
  FWebCam->SetOnBeginVideo(nullptr);
  FWebCam->SetOnDoneVideo(nullptr);
  TKoBaseThread* t = FWebCam->Thread();
  t->OnTerminate = nullptr;
  t->SetFreeOnTerminate(false);
  FWebCam->Stop();
  IKoWebCam* cam = FWebCam;
  const auto playing = [cam, t] { return !t->IsFinished() && cam->IsVideoPlaying(); };
  while (playing()) KoxWaitUntil([&] { return !playing(); }, 500);
  FWebCam->DestroyVideoDevice();
  FWebCam = nullptr;
  KoxFreeThread(t);
}

void TKoCamera::DestroyPlayer() {
  if (!FPlayer) return;
  FPlayer->SetOnStartVideo(nullptr);
  FPlayer->SetOnBeginVideo(nullptr);
  FPlayer->SetOnDebugData(nullptr);
  // A player torn down to start again still reports its end.
  if (FDestroying.load()) FPlayer->SetOnDoneVideo(nullptr);
  TKoBaseThread* t = FPlayer->Thread();
  t->OnTerminate = nullptr;
  t->SetFreeOnTerminate(false);
  FPlayer->DestroyVideoDevice();
  FPlayer = nullptr;
  KoxFreeThread(t);
}

void TKoCamera::ThreadDoneVideo(TObject* Sender) {
  if (FDestroying.load()) {
    if (FHTTPThread.load() == Sender) FHTTPThread = nullptr;
    if (FRTSPThread.load() == Sender) FRTSPThread = nullptr;
    if (FMJPEGMedia.load() == Sender) FMJPEGMedia = nullptr;
    KoxWakeWaiters();
    return;
  }
  ResetAbort();
  bool result;
  bool file = false;
  std::string reason;
  if (FHTTPThread.load() && FHTTPThread.load() == Sender) {
    result = FHTTPThread.load()->Result();
    reason = FHTTPThread.load()->FailureReason();
    FHTTPThread = nullptr;
  } else if (FRTSPThread.load() && FRTSPThread.load() == Sender) {
    result = FRTSPThread.load()->Result();
    reason = FRTSPThread.load()->FailureReason();
    FRTSPThread = nullptr;
  } else if (FMJPEGMedia.load() && FMJPEGMedia.load() == Sender) {
    result = FMJPEGMedia.load()->Result();
    reason = FMJPEGMedia.load()->FailureReason();
    FMJPEGMedia = nullptr;
    file = true;
  } else {
    return;
  }
  KoxWakeWaiters();
  FThreadOpen = false;
  FResult = result;
  const Integer status = result ? 0 : 1;
  SetLastError(result ? std::string() : reason);
  NoteEnd(status);
  if (file) {
    if (OnEndVideoFile) OnEndVideoFile(this, status);
  } else {
    if (OnEndVideoStream) OnEndVideoStream(this, status);
  }
  CallDoneVideoStream(status);
}

void TKoCamera::ChangeIndexURL(TObject* Sender) {
  if (auto* t = dynamic_cast<TKoCamHTTPGetThread*>(Sender)) FVideoImageIndex = t->VideoImageIndex.load();
}

// ---- frames and consumers ----

void TKoCamera::CamDrawImage(TKoxBitmap* img) {
  TKoDrawImage* paint = FGetData->Decode()->paint();
  if (FLatency.load() > 0)
    paint->AddToBuffer(img);
  else
    paint->OutputImageProtected(img);
  HookGetFPS(this);
}

bool TKoCamera::CamConvertImage(Integer Width, Integer Height,
                                const std::function<void(TKoxBitmap*)>& Convert) {
  // Frames kept for latency wait in the queue, each in a buffer of its own.
  if (FLatency.load() > 0) return false;
  if (!FGetData->Decode()->paint()->OutputConverted(Width, Height, Convert)) return false;
  HookGetFPS(this);
  return true;
}

// The image lock is taken here and released by AfterCamDrawImageFromWebCam,
// around a producer's CamDrawImage: a pair the analysis cannot follow.
void TKoCamera::BeforeCamDrawImageFromWebCam() KOX_NO_THREAD_SAFETY_ANALYSIS {
  if (FLatency.load() > 0) FGetData->Decode()->paint()->LockImage();
}

void TKoCamera::AfterCamDrawImageFromWebCam() KOX_NO_THREAD_SAFETY_ANALYSIS {
  if (FLatency.load() > 0) FGetData->Decode()->paint()->UnlockImage();
}

Double TKoCamera::GetFPS() {
  TKoxMutexLock lock(FFPSLock);
  return KoRecalcFPS(0, FFPS);
}

void TKoCamera::HookGetFPS(TObject*) {
  TKoxMutexLock lock(FFPSLock);
  KoRecalcFPS(1, FFPS);
}

TKoImageWrapper* TKoCamera::GetSnapShot() { return FGetData->Decode()->paint()->GetSnapShot(); }

Integer TKoCamera::GetFrameIndex() { return FGetData->Decode()->paint()->GetFrameIndex(); }

Int64 TKoCamera::GetLastFrameTickCount() { return FGetData->Decode()->paint()->GetLastFrameTickCount(); }

void TKoCamera::RegisterCamView(IKoCamViewer* CamView) {
  TDisplayLockGuard lock(FGetData->Decode()->paint());
  TKoVideoSource::RegisterCamView(CamView);
}

void TKoCamera::UnRegisterCamView(IKoCamViewer* CamView) {
  TDisplayLockGuard lock(FGetData->Decode()->paint());
  TKoVideoSource::UnRegisterCamView(CamView);
}

void TKoCamera::RegisterCamSender(IKoCamSender* CamSender) {
  TDisplayLockGuard lock(FGetData->Decode()->paint());
  TKoVideoSource::RegisterCamSender(CamSender);
}

void TKoCamera::UnRegisterCamSender(IKoCamSender* CamSender) {
  TDisplayLockGuard lock(FGetData->Decode()->paint());
  TKoVideoSource::UnRegisterCamSender(CamSender);
}

void TKoCamera::CallBeginVideoStream() {
  std::vector<IKoCamViewer*> views;
  std::vector<IKoCamSender*> senders;
  {
    TKoxSafeLock lock(FRegistrationLock);
    for (int i = 0; i < FCamViews.Count(); ++i) views.push_back(FCamViews[i]);
    for (int i = 0; i < FCamSenders.Count(); ++i) senders.push_back(FCamSenders[i]);
  }
  for (IKoCamViewer* v : views) v->ViewerBeginVideoStream(this);
  for (IKoCamSender* s : senders) s->SenderBeginVideoStream(this);
}

void TKoCamera::CallDoneVideoStream(Integer Status) {
  std::vector<IKoCamViewer*> views;
  std::vector<IKoCamSender*> senders;
  {
    TKoxSafeLock lock(FRegistrationLock);
    for (int i = 0; i < FCamViews.Count(); ++i) views.push_back(FCamViews[i]);
    for (int i = 0; i < FCamSenders.Count(); ++i) senders.push_back(FCamSenders[i]);
  }
  for (IKoCamViewer* v : views) v->ViewerDoneVideoStream(this, Status);
  for (IKoCamSender* s : senders) s->SenderDoneVideoStream(this, Status);
}

void TKoCamera::CallClearLastFrame() {
  std::vector<IKoCamViewer*> views;
  {
    TKoxSafeLock lock(FRegistrationLock);
    for (int i = 0; i < FCamViews.Count(); ++i) views.push_back(FCamViews[i]);
  }
  for (IKoCamViewer* v : views) v->ClearLastFrame(true);
}

void TKoCamera::InitGetDataThread() {
  TKoDecodeImage* decode = FGetData->Decode();
  decode->isStartVideo = false;
  TKoDrawImage* paint = decode->paint();
  paint->SetOnGetImage(FOnGetImage.Get());
  paint->SmoothImage = FSmoothImage.load();
  paint->Rotation = FRotation.load();
}

void TKoCamera::StartGetDataThread() {
  if (FGetDataStarted) return;
  FGetDataStarted = true;
  InitGetDataThread();
  FGetData->Run();
}

bool TKoCamera::HasFrameConsumers() { return FGetData->Decode()->paint()->HasConsumers(); }

void TKoCamera::DoOnStartVideoStream() {
  // A camera being freed raises none of its events.
  if (FDestroying.load()) return;
  // One start of a stream thread is told once, also when the own reader
  // takes over from FFmpeg within it.
  if (FThreadOpen.load() && FThreadStarted.exchange(true)) return;
  FOnStartVideoStream.Raise(this);
}

void TKoCamera::DoOnEndVideoStream() {
  if (TKoAudioSource* sound = FCamSound.load()) sound->SetLevelNoSound();
  RaiseEndVideoStream(0);
}

void TKoCamera::SetOnStartVideoStream(TNotifyEvent Value) { FOnStartVideoStream = std::move(Value); }

void TKoCamera::SetOnGetImage(TKoImageEvent Value) {
  FOnGetImage = Value;
  FGetData->Decode()->paint()->SetOnGetImage(std::move(Value));
}

void TKoCamera::SetOnGetRegions(TKoGetRegionsEvent Value) {
  FOnGetRegions = Value;
  FGetData->Decode()->paint()->SetOnGetRegions(std::move(Value));
}

void TKoCamera::SetDebugDataRead(TKoDataReadDebugEvent Value) {
  FDebugDataRead = std::move(Value);
  const bool assigned = static_cast<bool>(FDebugDataRead);
  FDebugDataAssigned = assigned;
  if (TKoCamHTTPGetThread* t = FHTTPThread.load()) t->SetDebugDataAssigned(assigned);
  if (TKoCamRTSPGetThread* t = FRTSPThread.load()) t->SetDebugDataAssigned(assigned);
  if (TKoMJPEGMedia* t = FMJPEGMedia.load()) t->SetDebugDataAssigned(assigned);
  if (FPlayer) FPlayer->SetOnDebugData(FDebugDataRead);
  if (FDesktop) FDesktop->SetDebugDataAssigned(assigned);
  if (FUserVideo) FUserVideo->SetDebugDataAssigned(assigned);
}

void TKoCamera::KoDebugMessage(TMessage& Message) {
  const std::string text = KoTakeDebugText(Message.LParam);
  Message.LParam = 0;
  if (FDebugDataRead) FDebugDataRead(this, Int64(uint32_t(Message.WParam)), text);
}

// ---- credentials ----

namespace {

// A login question another thread puts to the main thread. The asker may
// give up before the answer (its thread is told to stop, the package shuts
// down, the main thread never comes to it), so the question holds copies of
// everything and the main thread answers into it, never into the asker.
struct TLoginCall {
  TKoxMutex Lock;
  bool Started KOX_GUARDED_BY(Lock) = false;  // the main thread is asking
  bool Done KOX_GUARDED_BY(Lock) = false;     // the answer is in
  bool Left KOX_GUARDED_BY(Lock) = false;     // the asker gave up and returned
  std::string User KOX_GUARDED_BY(Lock), Password KOX_GUARDED_BY(Lock);
  bool Proceed KOX_GUARDED_BY(Lock) = false;
};

using TLoginQuestion = std::function<bool(std::string& User, std::string& Password)>;

// How long the main thread may take to come to a question before it is
// taken to be blocked, perhaps waiting for the asker itself: the answer is
// then no. A main thread that runs its loop comes within milliseconds.
constexpr uint32_t kLoginPickUpMs = 10000;

// Whether the asking thread no longer wants an answer. Any thread; Asker is
// alive while its question is not left (it waits inside AskOnMainThread).
bool AskerStopping(TThread* Asker) {
  if (KoxApplicationTerminating()) return true;
  if (auto* stage = dynamic_cast<TKoStageThread*>(Asker)) return stage->Stopping();
  return Asker && Asker->Terminated();
}

// Asks Question on the main thread for a thread that is not the main thread
// and returns its answer; false, with User and Password unchanged, when the
// asker stops or the main thread does not come to it. Nothing the question
// raises crosses to the asker. The wait wakes on the asker's Terminate and
// on the package's shut-down (both wake every KoxWaitUntil).
bool AskOnMainThread(TLoginQuestion Question, std::string& User, std::string& Password) {
  auto call = std::make_shared<TLoginCall>();
  {
    TKoxMutexLock l(call->Lock);
    call->User = User;
    call->Password = Password;
  }
  TThread* asker = TThread::CurrentThread();
  TThread::ForceQueue(nullptr, [call, asker, question = std::move(Question)] {
    std::string user, password;
    bool asked = false;
    {
      TKoxMutexLock l(call->Lock);
      if (call->Left) return;
      if (AskerStopping(asker)) {
        // Not asked: the asker is on its way out.
        call->Done = true;
      } else {
        asked = call->Started = true;
        user = call->User;
        password = call->Password;
      }
    }
    bool proceed = false;
    if (asked) {
      try {
        proceed = question(user, password);
      } catch (const std::exception& e) {
        KoxDebugNotice("TKoCamera", 0, std::string("the login question failed: ") + e.what());
        proceed = false;
      } catch (...) {
        KoxDebugNotice("TKoCamera", 0, "the login question failed");
        proceed = false;
      }
      TKoxMutexLock l(call->Lock);
      call->User = std::move(user);
      call->Password = std::move(password);
      call->Proceed = proceed;
      call->Done = true;
    }
    KoxWakeWaiters();
  });
  const auto picked = [&] {
    TKoxMutexLock l(call->Lock);
    return call->Started || call->Done;
  };
  const auto answered = [&] {
    TKoxMutexLock l(call->Lock);
    return call->Done;
  };
  KoxWaitUntil([&] { return picked() || AskerStopping(asker); }, kLoginPickUpMs);
  // Once the main thread asks, the answer is waited for as long as a person
  // takes, unless the asker stops.
  if (picked()) KoxWaitUntil([&] { return answered() || AskerStopping(asker); }, INFINITE);
  TKoxMutexLock l(call->Lock);
  if (!call->Done) {
    call->Left = true;
    return false;
  }
  if (call->Proceed) {
    User = call->User;
    Password = call->Password;
  }
  return call->Proceed;
}

}  // namespace

void TKoCamera::DoGetLogin(TObject* Sender, const std::string& ARealm, std::string& AUserName,
                           std::string& APassword, bool& Proceed) {
  if (!TThread::IsMainThread()) {
    // A handler may show a dialog: it runs on the main thread.
    const std::string realm = ARealm;
    const bool given = Proceed;
    TLoginQuestion ask = [this, Sender, realm, given](std::string& User, std::string& Password) {
      bool proceed = given;
      DoGetLogin(Sender, realm, User, Password, proceed);
      return proceed;
    };
    // Proceed is only ever answered on the main thread; without an answer it is no.
    std::string user = AUserName, password = APassword;
    Proceed = AskOnMainThread(std::move(ask), user, password);
    if (Proceed) {
      AUserName = user;
      APassword = password;
    }
    return;
  }
  if (TKoOnLoginEvent handler = OnLogin.Get())
    handler(Sender, ARealm, AUserName, APassword, Proceed);
  else
    Proceed = ShowLoginDialog(ARealm, AUserName, APassword);
}

bool TKoCamera::ShowLoginDialog(const std::string& ARealm, std::string& AUserName, std::string& APassword) {
  TKoLoginDialogFn dialog;
  {
    TKoxMutexLock lock(gHooksLock);
    dialog = gLoginDialog;
  }
  if (!dialog) return false;
  const TKoxLanguage language = FLanguage.load();
  std::string user = AUserName;
  std::string password;  // never pre-filled
  // Controls live on the main thread: another thread's question goes there.
  const bool ok = TThread::IsMainThread()
                      ? dialog(language, ARealm, user, password)
                      : AskOnMainThread(
                            [dialog, language, realm = ARealm](std::string& User, std::string& Password) {
                              return dialog(language, realm, User, Password);
                            },
                            user, password);
  if (!ok) return false;
  AUserName = user;
  APassword = password;
  return true;
}

}  // namespace kelvora
