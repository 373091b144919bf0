// The camera component: a video source that chooses its producer by its
// device type (an HTTP or RTSP stream thread, an MJPEG file, the FFmpeg or
// GStreamer engine, a web camera or a file player), starts, stops and waits
// for it, and runs every frame through its own three-stage pipeline to the
// views, senders and recorders registered with it.
//
// Threads: properties, starting, stopping, waiting, the consumer notices and
// the thread-end handlers run on the main thread, which alone writes the
// producer slots. Stream threads read the camera's settings through the
// guarded accessors below, hand bytes to the collecting stage and frames to
// CamDrawImage on their own thread, and reach the main thread only by
// Synchronize (progress, logins, index changes, their end).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoDesktop.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "camera/fmxZkoIPCamList.h"
#include "camera/fmxZkoUserVideoPlayer.h"
#include "camera/fmxZkoWaitAnimation.h"
#include "display/fmxZkoCamView_Camera.h"
#include "display/fmxZkoThreads.h"
#include "foundation/fmxZkoLocalize.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "imaging/fmxZkoFuncImg.h"
#include "net/fmxZkoInetTypes.h"
#include "rtl/Mutex.h"
#include "rtl/Timers.h"

namespace kelvora {

class TKoCamHTTPGetThread;
class TKoCamRTSPGetThread;
class TKoMJPEGMedia;
class TKoCamThreadWithFFMPEG;
class TKoCamera;

using TKoCamProgressEvent = std::function<void(TObject* Sender, Integer BytesRead)>;

// The login dialog of the suite (its own module registers it): shows Realm
// as its caption with the user name filled in and returns True on OK with
// the typed user name and password. The stored password is never put into
// the dialog, where its show-password toggle would reveal it.
using TKoLoginDialogFn = std::function<bool(TKoxLanguage Language, const std::string& ARealm,
                                            std::string& AUserName, std::string& APassword)>;
void KoxRegisterLoginDialog(TKoLoginDialogFn Dialog);

// The stream URL as given for a device type without URL tables: the URL
// property used as it stands. The camera URL tables replace this hook
// (placeholders, brand templates); it is called on a stream thread.
using TKoPrepareURLFn = std::function<std::string(TKoCamera* Camera, const std::string& URL)>;
void KoxRegisterPrepareURL(TKoPrepareURLFn Fn);
std::string PrepareURL(TKoCamera* Camera, const std::string& URL);

// The credentials in a URL's authority ("scheme://user:password@host/..."),
// %XX decoded ("+" stays as it is); both empty when the authority holds no
// user part. An "@" in the path or query is not a user part.
void KoxExtractURLUser(const std::string& URL, std::string& User, std::string& Password);
// The URL without the authority's user part, nor one that taking it out
// would leave at the start.
std::string KoxDeleteURLUser(const std::string& URL);
// The URL as it may be shown or handed to an event: no user part, and the
// values of query parameters that carry a password replaced by "***".
std::string KoxMaskURL(const std::string& URL);

// The pause between chunks, Round(Numerator / Rate) ms, for a rate clamped
// to at least 0.0001 (a rate of 0 or not a number gives that clamp).
Integer KoxPauseForRate(Double Rate, Double Numerator = 1000);

class TKoCamera : public TKoVideoSource,
                  public IGlobalMotionDetectorProperties,
                  public IKoCamViewCamera,
                  public IKoIPCamValues,
                  public ITrafficSource {
public:
  explicit TKoCamera(TComponent* AOwner);
  ~TKoCamera() override;

  // The traffic notice is the debug read event, raised on the main thread.
  void SetTrafficNotice(TKoTrafficNotice Notice) override { SetDebugDataRead(std::move(Notice)); }
  TComponent* TrafficComponent() override { return this; }

  // ---- start, stop, state (main thread) ----
  void PlayVideoStream();
  void PlayVideoFile(const std::string& AFileName);
  // Stops whatever source runs; a second call does nothing until ResetAbort.
  void Abort() override;
  void ClearVideo();
  void ResetAbort() { FAbort = false; }
  bool IsVideoPlaying() override;
  bool IsFilePlaying() const { return FMJPEGMedia.load() != nullptr; }
  bool IsStreamPlaying() const { return FHTTPThread.load() || FRTSPThread.load(); }
  void WaitForVideo();
  void WaitForVideoFile();
  void WaitForVideoStream();
  void InitDevice(TKoDeviceType ADeviceType, TKoVideoFormat AVideoFormat);

  // ---- properties (main thread unless said) ----
  TKoDeviceType GetDeviceType() const { return FDeviceType.load(); }
  void SetDeviceType(TKoDeviceType Value);
  TKoVideoFormat VideoFormat() const override { return FVideoFormat.load(); }
  void SetVideoFormat(TKoVideoFormat Value);
  // Strings read by stream threads: copies under the settings lock.
  std::string Agent() const override;
  void SetAgent(const std::string& Value);
  std::string GetURL() const;
  void SetURL(const std::string& Value);
  // The MJPEG file the drawing stage writes while ToFile is on: where a
  // recording goes, never a source. The file a kodtFile source plays is
  // SourceFileName.
  std::string Filename() const;
  void SetFilename(const std::string& Value);
  std::string CameraHost() const override;
  void SetCameraHost(const std::string& Value);
  std::string UserName() const override;
  void SetUserName(const std::string& Value);
  std::string UserPassword() const override;
  void SetUserPassword(const std::string& Value);
  Word CameraPort() const override { return FCameraPort.load(); }
  void SetCameraPort(Word Value) { FCameraPort = Value; }
  Word RTSPPort() const override { return FRTSPPort.load(); }
  void SetRTSPPort(Word Value) { FRTSPPort = Value; }
  Word Latency() const { return FLatency.load(); }
  void SetLatency(Word Value);
  bool SmoothImage() const { return FSmoothImage.load(); }
  void SetSmoothImage(bool Value);
  TKoRotation Rotation() const { return FRotation.load(); }
  void SetRotation(TKoRotation Value);
  TKoJpegIntegrity JpegIntegrity() const { return FJpegIntegrity.load(); }
  void SetJpegIntegrity(TKoJpegIntegrity Value);
  bool ToFile() const { return FToFile; }
  void SetToFile(bool Value);
  bool LoginPrompt() const { return FLoginPrompt.load(); }
  void SetLoginPrompt(bool Value) { FLoginPrompt = Value; }
  TKoxLanguage Language() const { return FLanguage.load(); }
  void SetLanguage(TKoxLanguage Value) { FLanguage = Value; }
  TKoTimeOut MJPEGTimeOut() const override { return FMJPEGTimeOut.load(); }
  void SetMJPEGTimeOut(TKoTimeOut Value) { FMJPEGTimeOut = Value; }
  // The largest frame an HTTP stream may send, in bytes (default
  // kKoDefaultMaxFrameSize, 8 MiB; set within kKoMinMaxFrameSize ..
  // kKoMaxMaxFrameSize); RTSP is not under it. A frame larger by any amount
  // is not taken: the stream connects again, LastError saying why ("a frame
  // from host:port grew past N bytes without its end (MaxFrameSize)"), and
  // the last of kKoStreamTries such connections in a row ends it with
  // status 1 and that reason. Read when a stream starts.
  Int64 MaxFrameSize() const { return FMaxFrameSize.load(); }
  void SetMaxFrameSize(Int64 Value);
  TKoTimeOut SearchRTSPTimeOut() const override { return FSearchRTSPTimeOut.load(); }
  void SetSearchRTSPTimeOut(TKoTimeOut Value) { FSearchRTSPTimeOut = Value; }
  TKoTimeOut SearchHTTPTimeOut() const override { return FSearchHTTPTimeOut.load(); }
  void SetSearchHTTPTimeOut(TKoTimeOut Value) { FSearchHTTPTimeOut = Value; }
  bool WaitThread() const { return FWaitThread; }
  void SetWaitThread(bool Value) { FWaitThread = Value; }
  bool CycleVideoImages() const { return FCycleVideoImages.load(); }
  void SetCycleVideoImages(bool Value) { FCycleVideoImages = Value; }
  // A copy of the list; nil ignored.
  void SetVideoImagesURLs(const std::vector<std::string>* Value);
  std::vector<std::string> VideoImagesURLs() const;
  Integer VideoImageIndex() const { return FVideoImageIndex.load(); }
  // The file a kodtFile source plays (a video file FFmpeg or GStreamer
  // reads); empty, the start fails with LastError saying so. A recorded
  // MJPEG file plays through PlayVideoFile instead.
  std::string SourceFileName() const;
  void SetSourceFileName(const std::string& Value);
  bool IsControllableCamera() const { return FIsControllableCamera.load(); }
  TKoFFMpegProperty* FFMpegProperty() { return &FFFMpegProperty; }
  TKoGStreamerProperty* GStreamerProperty() { return &FGStreamerProperty; }
  // Copy Value's options into the camera's own (nil ignored).
  void SetFFMpegProperty(TKoFFMpegProperty* Value) {
    if (Value) FFFMpegProperty.Assign(Value);
  }
  void SetGStreamerProperty(TKoGStreamerProperty* Value) {
    if (Value) FGStreamerProperty.Assign(Value);
  }
  TKoProxyProperty* ProxyProperty() { return &FProxyProperty; }
  TKoGlobalMotionDetectorProperties* GetMotionDetectorProperties() override { return &FMotionDetector; }
  // CameraHost when set, else the URL's host; CameraPort when set, else the
  // URL's port (80 when it has none), 0 without URL.
  std::string GetExtractCameraHost() const;
  Word GetExtractCameraPort() const;
  // The rate (frames a second, 25 unless set) at which the sources the
  // camera reads itself hand frames on: its own HTTP MJPEG and RTSP readers
  // (FFMpegProperty()->UseFFMpeg off, or FFmpeg absent), the desktop,
  // painted frames (kodtUserData) and a recorded MJPEG file. It does not
  // pace the FFmpeg road (the default for HTTP and RTSP) nor the GStreamer
  // road: they hand frames on as their engine decodes them.
  void SetFramePerSec(Double Value) override;

  // ---- engines and the camera sound ----
  // False at design time; else whether the engine loads (it loads on the
  // first call).
  bool IsSupportedFFMPEG() const;
  bool IsSupportedGStreamer() const;
  // The GStreamer engine of an RTSP or HTTP source, nil when there is none
  // (main thread).
  TKoxGstreamer* GStreamerEngine() const { return FGstreamer; }
  // Writes the camera's settings, options and handlers into its GStreamer
  // engine and prepares it; Play also starts it. Nothing while another
  // producer exists.
  void SetGStreamer(bool Play);
  // Clears the engine's callbacks, stops it, waits for it and frees it.
  void DestroyGStreamer();
  TKoAudioSource* CamSound() const { return FCamSound.load(); }

  // ---- local producers (main thread) ----
  // The web camera object, nil when there is none.
  IKoWebCam* WebCam() const { return FWebCam; }
  // The web camera's current device index for a web camera source, else the
  // stored index (-1 until one is chosen).
  Integer GetVideoDeviceIndex();
  // Stores the index and hands it to the web camera when it is the source.
  void SetVideoDeviceIndex(Integer Value);
  // The web camera's name of device Index; empty without a web camera.
  std::string GetVideoDeviceList(Integer Index);
  // Makes the current type's local producer again (its device list anew).
  void UpdateVideoDeviceList();
  // The web camera's device count; -1 without a web camera source.
  Integer GetVideoDeviceCount();
  // The web camera's identifier of device Index; empty without one.
  std::string GetVideoDeviceIdList(Integer Index);
  // The web camera's device names into List; nothing without one.
  void FillVideoDeviceList(TStrings* List);
  // Not at design time: the web camera switches to device Index and the
  // camera's alias becomes that device's name.
  void SetVideoDevice(Integer Index);
  // The web camera's capture modes (not at design time; 0, -1 and False
  // without a web camera source). The record is cleared first.
  Integer GetCamVideoModeCount();
  Integer GetCamVideoModeIndex();
  bool GetCamCurrentVideoMode(TKoCamVideoMode& CamVideoMode);
  bool SetCamVideoMode(Integer Index);
  bool GetCamVideoMode(Integer Index, TKoCamVideoMode& VideoMode);

  // ---- desktop and user producers (main thread; fmxZkoCamera_Desktop.cpp) ----
  // The desktop producer of a kodtDesktop source and the user producer of a
  // kodtUserData source; nil when there is none.
  TKoDesktop* DesktopProducer() const { return FDesktop; }
  TKoUserVideoPlayer* UserProducer() const { return FUserVideo; }
  TKoDesktopMode DesktopMode() const { return FDesktopMode.load(); }
  void SetDesktopMode(TKoDesktopMode Value);
  Integer DesktopZoomPercent() const { return FDesktopZoomPercent.load(); }
  // Accepted within 1..10000 only.
  void SetDesktopZoomPercent(Integer Value);
  // Display modes of a desktop source (not at design time; 0, -1 and False
  // without a desktop producer).
  Integer GetDesktopVideoModeCount();
  Integer GetDesktopVideoModeIndex();
  bool GetDesktopCurrentVideoMode(TKoDesktopVideoMode& DesktopVideoMode);
  bool SetDesktopVideoMode(Integer Index);
  bool GetDesktopVideoMode(Integer Index, TKoDesktopVideoMode& VideoMode);
  // Desktop geometry, forwarded to the desktop producer: all zero, nil and
  // 4294967295 (-1) without one.
  void SetDesktopRect(const TRectF& Value);
  TRectF GetDesktopRect();
  TRectF GetDesktopVideoRect();
  void SetDesktopWindowHandle(Cardinal Value);
  Cardinal GetDesktopWindowHandle();
  void SetDesktopForm(TForm* Value);
  TForm* GetDesktopForm();
  // The user producer's painter: raised on the producer thread with the
  // frame to paint (assigned on any thread).
  TKoxGuardedEvent<TKoImageEvent> OnNewImage;

  // ---- capability sets (main thread) ----
  // An IP camera's from its control layer (image settings, users, general);
  // a web camera's colour controls it supports; the desktop's and a file's
  // flip, resolution, brightness and contrast.
  TKoCamProperties GetAvailableCamProperties();
  TKoCamProperties GetAccessibleCamProperties();
  // Other types than the IP camera: the video stream and snapshots, and
  // moves for a web camera that pans or tilts.
  TKoCamMethods GetAvailableCammethods();
  // Raises EKoMediaError for an object that is no TKoCamSound, or while
  // another sound is attached; nil detaches.
  void SetCamSound(TKoAudioSource* Value);

  // ---- frames and consumers ----
  // One finished frame from a producer thread; it stays the caller's.
  void CamDrawImage(TKoxBitmap* img);
  // A frame a producer converts straight into the pipeline's current image
  // (see TKoDrawImage::OutputConverted); false, with nothing done, when the
  // frame must come through CamDrawImage instead.
  bool CamConvertImage(Integer Width, Integer Height, const std::function<void(TKoxBitmap*)>& Convert);
  void BeforeCamDrawImageFromWebCam();
  void AfterCamDrawImageFromWebCam();
  Double GetFPS();
  void HookGetFPS(TObject* Sender);
  TKoImageWrapper* GetSnapShot();
  Integer GetFrameIndex() override;
  Int64 GetLastFrameTickCount() override;
  void RegisterCamView(IKoCamViewer* CamView) override;
  void UnRegisterCamView(IKoCamViewer* CamView) override;
  void RegisterCamSender(IKoCamSender* CamSender) override;
  void UnRegisterCamSender(IKoCamSender* CamSender) override;
  void CallBeginVideoStream();
  void CallDoneVideoStream(Integer Status);
  void CallClearLastFrame();
  void InitGetDataThread();
  void StartGetDataThread();
  void DoOnStartVideoStream();
  void DoOnEndVideoStream();
  // The pipeline's collecting stage (nil only while destroyed).
  TKoGetData* GetData() const { return FGetData; }
  // True when anything would take a frame: the image event or a registered
  // view, sender or recorder.
  bool HasFrameConsumers();

  // Any thread; the handler runs on the main thread. OnLogin when assigned,
  // else the login dialog. Another thread gets Proceed False when it is
  // stopped while it waits, when the package shuts down, when the main
  // thread does not come to the question within 10 s (it may be waiting
  // for that thread), or when the handler raises (the exception stays on
  // the main thread).
  void DoGetLogin(TObject* Sender, const std::string& ARealm, std::string& AUserName, std::string& APassword,
                  bool& Proceed);
  // Any thread; the dialog runs on the main thread, with the answers of
  // DoGetLogin when it cannot. True on OK, with the two fields' texts.
  bool ShowLoginDialog(const std::string& ARealm, std::string& AUserName, std::string& APassword);

  // ---- events (assigned on the main thread) ----
  // docs/statuses.md tells every status of the end events. OnVideoStart
  // says that a start was asked for: it comes before anything connects (a
  // refused connection raises it too). OnStartVideoStream says that frames
  // really arrive (the first frame decoded, an engine playing). An end
  // event closes each start: 0 when the source played to its end or was
  // stopped, else a failure status (1; on the GStreamer road its error
  // code), and LastError says why.
  TNotifyEvent OnVideoStart;
  TKoCamDoneEvent OnEndVideoStream;
  TKoCamDoneEvent OnEndVideoFile;
  TNotifyEvent OnStartVideoFile;
  TKoCamProgressEvent OnProgress;
  // Read by stream threads: guarded.
  TKoxGuardedEvent<TKoOnLoginEvent> OnLogin;
  TKoxGuardedEvent<TKoGetMediaStreamIndexEvent> OnGetVideoStreamIndex;
  void SetOnStartVideoStream(TNotifyEvent Value);
  TNotifyEvent OnStartVideoStream() const { return FOnStartVideoStream.Get(); }
  // Why the last start failed, in words a person reads and with no
  // credentials in them ("unknown host ...", "no connection to host:port:
  // connection refused", "no such file: ..."); empty after a start that
  // ended with status 0 and while a source starts; while an HTTP stream goes
  // on after it connected again, why it did. Set before the end event
  // reports the failure, so its handler reads it there. Any thread.
  std::string LastError() const;
  // For producers (players, engines): why the source they end with a
  // failure failed, told before the end event; also a debug notice.
  void ReportFailure(const std::string& Reason);
  // For stream roads that connect again: why the connection was lost, read
  // in LastError while the stream goes on. Any thread.
  void NoteReconnect(const std::string& Reason) { SetLastError(Reason); }
  void SetOnGetImage(TKoImageEvent Value);
  // Any thread: a copy of the handler.
  TKoImageEvent OnGetImage() const { return FOnGetImage.Get(); }
  // Motion detection: while a handler is assigned, the drawing stage tests
  // every frame with GetMotionDetectorProperties()'s settings and hands the
  // frame and the detector (its regions) to it, on the drawing thread. The
  // properties' SearchRegion is not read here (the receiver's switch);
  // nil turns detection off.
  void SetOnGetRegions(TKoGetRegionsEvent Value);
  // Raised on the stream thread that used up its logins.
  void SetOnLoginFailed(TKoOnLoginFailedEvent Value) { FOnLoginFailed = std::move(Value); }
  TKoOnLoginFailedEvent OnLoginFailed() const { return FOnLoginFailed.Get(); }
  // Raised on the GStreamer engine's thread: its log lines, and its requests
  // for data to feed (the byte count filled; 0 for none).
  TKoxGuardedEvent<TKoxGStreamerLogEvent> OnGStreamerLog;
  TKoxGuardedEvent<TKoGNeedData> OnNeedData;
  // The debug-data event (main thread, from message 1034).
  virtual void SetDebugDataRead(TKoDataReadDebugEvent Value);
  bool DebugDataReadAssigned() const { return static_cast<bool>(FDebugDataRead); }

  // ---- thread callbacks (main thread) ----
  void ThreadDoneVideo(TObject* Sender);
  void ChangeIndexURL(TObject* Sender);

  // ---- IKoCamViewCamera ----
  TKoDeviceType DeviceType() override { return FDeviceType.load(); }
  bool IsPlayingFile() override { return IsFilePlaying(); }
  bool IsSearching() override { return FSearching.load(); }
  std::string HostName() override { return GetExtractCameraHost(); }
  Integer Port() override { return GetExtractCameraPort(); }
  // For display: never the URL's credentials.
  std::string URL() override { return KoxMaskURL(GetURL()); }
  std::string FileName() override { return Filename(); }
  std::string SourceFile() override { return SourceFileName(); }
  std::string Alias() override { return FParameters->Alias(); }
  TKoCustomCameraAnimationCounter* SearchCounter(bool ANewStyle) override {
    return ANewStyle ? FSearchCounter2.get() : FSearchCounter1.get();
  }
  TKoCamMethods GetAccessibleCamMethods() override;
  TKoVideoResolution VideoResolution() override { return FVideoResolution.load(); }
  void SetVideoResolution(TKoVideoResolution Value) override;
  void MoveLeft() override { Move(kodLeft); }
  void MoveRight() override { Move(kodRight); }
  void MoveUp() override { Move(kodUp); }
  void MoveDown() override { Move(kodDown); }
  void MoveLeftUp() override { Move(kodUpLeft); }
  void MoveLeftDown() override { Move(kodDownLeft); }
  void MoveRightUp() override { Move(kodUpRight); }
  void MoveRightDown() override { Move(kodDownRight); }
  void MoveCenter() override { Move(kodHome); }
  bool MoveLeftStop() override { return MoveStop(kodLeft); }
  bool MoveRightStop() override { return MoveStop(kodRight); }
  bool MoveUpStop() override { return MoveStop(kodUp); }
  bool MoveDownStop() override { return MoveStop(kodDown); }

  // ==== pan/tilt moves and picture settings (fmxZkoCamera_Moves.cpp) ====
  // Moves (main thread). A direction starts when pressed and stops when
  // released; while one is held the move timer repeats it, and a stop that
  // comes while its move still runs is sent when that move has finished.
  // Virtual so that a pad's tests can record what it asks of a camera.
  virtual bool Move(TKoCamMovementEx Direction);
  virtual bool MoveStop(TKoCamMovementEx Direction);
  // Stops left, up, right and down in this order. In kosmNoWait a stop the
  // running command holds back goes out from that command's end, in order.
  bool MoveStop();
  virtual bool CanMove(TKoCamMovementEx Direction);
  bool MoveHPatrol() { return Move(kodHPatrol); }
  bool MoveVPatrol() { return Move(kodVPatrol); }
  bool MoveHPatrolStop() { return MoveStop(kodHPatrol); }
  bool MoveVPatrolStop() { return MoveStop(kodVPatrol); }
  // The direction the camera turns to, after its flip bits.
  TKoCamMovementEx GetRealDirection(TKoCamMovementEx Direction) const;
  // The held direction (diagonals first); False when none is held.
  bool GetMoveDirection(TKoCamMovementEx& Direction) const;
  void EnableTimerMove();
  void DisableTimerMove();
  // One tick of the move timer.
  void DoTimerMove(TObject* Sender);
  bool MoveTimerEnabled() const;
  // What ticks the move timer: by default a 100 ms framework timer. A test
  // supplies its own switch and calls DoTimerMove as its tick.
  struct TKoTickSource {
    std::function<void(bool Enabled)> SetEnabled;
    std::function<bool()> Enabled;
  };
  void SetMoveTickSource(TKoTickSource Source);
  // End handler of the move commands.
  void ThreadCallMoveDone(TObject* Sender);
  // The flags of one simple direction (kodHPatrol..kodDown), for tests.
  struct TKoMoveFlags {
    bool Held = false, Executing = false, Stopped = false, StopPending = false;
  };
  TKoMoveFlags MoveFlags(TKoCamMovementEx Direction) const;

  // The arrow pad linked to the camera: the camera registers with it and
  // its done hook hears the end of every move command.
  TKoCamControl* GetCameraControl() override { return FCameraControl; }
  void SetCameraControl(TKoCamControl* Value) override;
  // Set by a pad when it registers the camera; Pad names who set it, so that
  // only that pad clears it.
  void SetCtrlDoneControlEvent(TKoCamControl* Pad, TKoCamDoneEvent Event);
  TKoCamControl* CtrlDoneControlPad() const { return FCtrlDonePad; }
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Picture settings by device type; a failure reports OnSetProperty(1).
  void SetQuality(TKoQualityType Value);
  void SetFocusType(TKoCamFocus Value);
  Integer GetFocusDistance();
  void SetFocusDistance(Integer Value);
  void SetVideoMode(TKoVideoMode Value);
  Integer GetBrightness();
  void SetBrightness(Integer Value);
  Integer GetContrast();
  void SetContrast(Integer Value);
  Integer GetHue();
  void SetHue(Integer Value);
  Integer GetSaturation();
  void SetSaturation(Integer Value);
  Integer GetSharpness();
  void SetSharpness(Integer Value);
  Integer GetBitrate();
  void SetBitrate(Integer Value);
  void SetColorControlProperty(TKoColorControlProperty Prop, Integer Value);
  bool ResetColorControlProperty(TKoColorControlProperty Prop);
  bool GetColorControlPropertyRange(TKoColorControlProperty Prop, Integer& MinValue, Integer& MaxValue,
                                    Integer& DefValue, Integer& Step);
  bool ResetImageSetting();
  bool SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically);
  bool GetFlipHorizontally() const { return (FFlip.load() & 2) != 0; }
  bool GetFlipVertically() const { return (FFlip.load() & 1) != 0; }
  bool SetFlipHorizontally(bool Value) {
    return SetFlipHorizontallyFlipVertically(Value, GetFlipVertically());
  }
  bool SetFlipVertically(bool Value) {
    return SetFlipHorizontallyFlipVertically(GetFlipHorizontally(), Value);
  }
  bool SwitchLEDOn() { return CallIPCameraMethod(kocm_LedOn, std::string()); }
  bool SwitchLEDOff() { return CallIPCameraMethod(kocm_LedOff, std::string()); }

  // Guarded settings (IKoIPCamValues) and their store operations.
  TKoQualityType Quality() const override { return FQuality.load(); }
  TKoCamFocus FocusType() const override { return FFocusType.load(); }
  Integer FocusDistance() const override { return FFocusDistance.load(); }
  TKoVideoMode VideoMode() const override { return FVideoMode.load(); }
  Integer Brightness() const override { return FBrightness.load(); }
  Integer Contrast() const override { return FContrast.load(); }
  Integer Hue() const override { return FHue.load(); }
  Integer Saturation() const override { return FSaturation.load(); }
  Integer Sharpness() const override { return FSharpness.load(); }
  Integer Flip() const override { return FFlip.load(); }
  Integer DLinkModelIndex() const override { return FDLinkModelIndex.load(); }
  std::string AxisParamScriptName() const override;
  Word CameraSearchTimeOut() const override { return FCameraSearchTimeOut.load(); }
  void SetCameraSearchTimeOut(Word Value) { FCameraSearchTimeOut = Value; }
  Word MaxCameraSearchThreadCount() const override { return FMaxCameraSearchThreadCount.load(); }
  void SetMaxCameraSearchThreadCount(Word Value) { FMaxCameraSearchThreadCount = Value; }
  void DoSetVideoResolution(TKoVideoResolution Value) override { FVideoResolution = Value; }
  void DoSetQuality(TKoQualityType Value) override { FQuality = Value; }
  void DoSetFocusType(TKoCamFocus Value) override { FFocusType = Value; }
  void DoSetFocusDistance(Integer Value) override { FFocusDistance = Value; }
  void DoSetVideoMode(TKoVideoMode Value) override { FVideoMode = Value; }
  void DoSetBrightness(Integer Value) override { FBrightness = Value; }
  void DoSetContrast(Integer Value) override { FContrast = Value; }
  void DoSetHue(Integer Value) override { FHue = Value; }
  void DoSetSaturation(Integer Value) override { FSaturation = Value; }
  void DoSetSharpness(Integer Value) override { FSharpness = Value; }
  void DoSetFlip(Integer Value) override { FFlip = Value; }
  void DoSetDLinkModelIndex(Integer Value) override { FDLinkModelIndex = Value; }
  void DoSetAxisParamScriptName(const std::string& Value) override;
  // ==== end of the move block ====

  // The producer slots (written on the main thread only).
  TKoCamHTTPGetThread* HTTPThread() const { return FHTTPThread.load(); }
  TKoCamRTSPGetThread* RTSPThread() const { return FRTSPThread.load(); }
  TKoMJPEGMedia* MJPEGMedia() const { return FMJPEGMedia.load(); }
  // The outcome of the last thread (true: success).
  bool LastResult() const { return FResult.load(); }

  // ==== IP camera commands, URL tables and probes (fmxZkoCamera_Commands.cpp) ====
  // Settings the control layer reads from any thread (IKoIPCamValues).
  TKoDeviceType DeviceType() const override { return FDeviceType.load(); }
  TKoVideoResolution VideoResolution() const override { return FVideoResolution.load(); }
  Integer CameraChannel() const override { return FCameraChannel.load(); }
  void SetCameraChannel(Integer Value) { FCameraChannel = Value; }
  Integer FramePerSecInt() const override { return GetFramePerSecInt(); }
  TKoCamProxyValues Proxy() const override;
  bool AreCommandsLocked() const override { return FCommands.AreCommandsLocked(); }
  bool IsAborting() const override { return FAbort.load(); }
  TKoCameraTypes IPCameraTypes() const override { return TKoCameraTypes::FromBits(FIPCameraTypes.load()); }
  void DoSetIPCameraTypes(TKoCameraTypes Value) override {
    FIPCameraTypes = static_cast<uint16_t>(Value.Bits());
  }
  TKoProtocolVersion ProtocolVersion() const override { return FProtocolVersion.load(); }
  void DoSetProtocolVersion(TKoProtocolVersion Value) override { FProtocolVersion = Value; }
  TKoUserAccess UserAccess() const override { return FUserAccess.load(); }
  void DoSetUserAccess(TKoUserAccess Value) override {
    FUserAccess = Value;
    if (Value == uaOperator || Value == uaAdmin) FIsControllableCamera = true;
  }
  void UpdateProxy() override;

  // The command lock and the store bracket (any thread) and the command
  // mode (main thread).
  void LockCommands() override { FCommands.LockCommands(); }
  void UnlockCommands() override { FCommands.UnlockCommands(); }
  void BeginStore() override { FCommands.BeginStore(); }
  void EndStore() override { FCommands.EndStore(); }
  bool IsStoring() const { return FCommands.IsStoring(); }
  TKoSendMode CommandMode() const { return FCommands.CommandMode(); }
  void SetSendModeCMD(TKoSendMode Value) { FCommands.SetSendModeCMD(Value); }
  TKoCamCommands& Commands() { return FCommands; }
  bool MultiExecute(const std::string& URL, TKoCamCommand Cmd, TNotifyEvent ThreadDone);
  bool MultiExecute2(const std::string& URL1, const std::string& URL2, TKoCamCommand Cmd,
                     TNotifyEvent ThreadDone);
  bool WaitThreadExecute() { return FCommands.WaitThreadExecute(); }
  // Synchronous requests on the caller's thread.
  [[nodiscard]] bool ExecuteURL(const std::string& URL);
  std::string ExecuteStr(const std::string& URL, const bool* Aborting, bool IgnoreCommandLock,
                         Cardinal SizeLimit);
  // The URL is sent as given: its values are encoded one by one where it is
  // built (a finished URL must not pass through URLEncode).
  std::string EncodeAndExecuteStr(const std::string& URL, const bool* Aborting);
  [[nodiscard]] bool GetFileHTTP(const std::string& URL, const std::string& User, const std::string& Pwd,
                                 TMemoryStream* ReceiveStream, const std::string& ToFileName, bool ToFile);
  // The control layer's method call for an IP camera (the reply dropped);
  // False for other device types.
  bool CallIPCameraMethod(TKoCamMethod Method, const std::string& Param);
  std::string GetFoscamUserAndPasswordCGI() const { return kelvora::GetFoscamUserAndPasswordCGI(*this); }
  void DownloadFile(const std::string&, const std::string&) {}
  // One configuration write; queued, one at a time.
  void SetProperty(TKoCamPropertyGroup CameraProperty, const std::string& URL);
  void EndApplyProperties(bool Success);
  // The set-property thread of the discovery module; tests supply doubles.
  void SetSetPropertyFactory(TKoSetPropertyFactory Factory) {
    FCommands.SetSetPropertyFactory(std::move(Factory));
  }
  TKoCamDoneEvent OnSetProperty;  // main thread; Status 0 success, 1 failure
  // URL tables.
  void FillCamURLs(TStrings& List, const TKoCamURL* Table, Integer LastIndex, TKoCameraTypes Filter) const {
    kelvora::FillCamURLs(*this, List, Table, LastIndex, Filter);
  }
  std::string CheckURLs(TStrings& List, TKoCameraTypes Filter, TKoVideoFormat Format) const {
    return kelvora::CheckURLs(*this, List, Filter, Format);
  }
  [[nodiscard]] bool CheckConnectMJPEG(const std::string& URL, Integer TimeOut, const bool* Aborting) const {
    return kelvora::CheckConnectMJPEG(*this, URL, TimeOut, Aborting);
  }
  // Discovery and preparation threads, made by the discovery module's
  // factory (tests supply doubles). kosmNoWait: False or empty at once, the
  // outcome through OnCommandStart / OnPrepared.
  void SetDiscoveryFactory(TKoCamDiscoveryFactory Factory) { FDiscovery = std::move(Factory); }
  bool IsFoscam(const std::string& IP, Word APort) { return RunProbe(koctFoscam, kctsFoscam, IP, APort); }
  bool IsPanasonic(const std::string& IP, Word APort) {
    return RunProbe(koctPanasonic, kctsPanasonic, IP, APort);
  }
  bool IsDLink(const std::string& IP, Word APort) { return RunProbe(koctDLink, kctsDLink, IP, APort); }
  bool IsAxis(const std::string& IP, Word APort) { return RunProbe(koctAxis, kctsAxis, IP, APort); }
  std::string IsCamDevices(TKoCameraTypes CameraTypes, TKoCameraTypes& Devices, std::string& Models);
  void PrepareFoscam() { RunPrepare({koctFoscam}); }
  void PreparePanasonic() { RunPrepare({koctPanasonic}); }
  void PrepareDLink() { RunPrepare({koctDLink}); }
  void PrepareAxis() { RunPrepare({koctAxis}); }
  void Prepare() { RunPrepare(IPCameraTypes()); }
  TKoCamDoneEvent OnCommandStart;  // main thread
  TKoCamDoneEvent OnPrepared;      // main thread

  // Searches the camera's host for its brand (the search thread of the
  // discovery module); a search still running is aborted and waited for
  // first. Views and senders are told when it starts and ends.
  bool SearchCamera(TKoCameraTypes CameraTypes);
  // The brand at one address: the four brand probes in turn, then the URL
  // tables (whose row URL the camera then plays, without host and port).
  // kosmNoWait: the empty set at once, the answers through OnCommandStart.
  TKoCameraTypes SearchCameraToIP(const std::string& IP, Word APort, TKoCameraTypes CameraTypes);
  // The search thread exists.
  bool IsSearchCamera() const { return FCommands.SlotThread(kctsSearch) != nullptr; }
  bool Searching() const { return FSearching.load(); }
  void WaitForSearch();
  // The search animation the views draw while a search runs.
  void StartAniSearch();
  void FinishAniSearch();
  TKoCamDoneEvent OnSearchComplete;  // main thread

  // An image-setting command: its end reads the settings back and raises
  // OnMoved.
  bool MultiExecuteVideoProperty(const std::string& URL, TKoCamCommand Cmd) {
    return MultiExecuteVideoProperty(URL, std::string(), Cmd);
  }
  bool MultiExecuteVideoProperty(const std::string& URL1, const std::string& URL2,
                                 TKoCamCommand Cmd) override;
  // Reads the image settings back from an IP camera.
  void GetVideoProperty();
  TKoCamDoneEvent OnMoved;  // main thread

  // The configuration tree and the user accounts (owned).
  TKoCameraParameters* Parameters() const override { return FParameters.get(); }
  TKoCamUserCollection* Users() const override { return FUsers.get(); }
  // A user added (no notice while filling), then the append hook.
  void AddUser(const std::string& AUserName, const std::string& APassword, TKoUserAccess AAccess);
  // The user at Index changed in one step; the modify hook sees the old
  // values beside the new ones, then the old ones follow. Nothing for an
  // index out of range.
  void ModifyUser(Integer Index, const std::string& AUserName, const std::string& APassword,
                  TKoUserAccess AAccess);
  // Reads the user list again from an IP camera.
  bool RefreshUsers();
  // Copies Value's users (nil ignored); the hooks stay the camera's.
  void SetUsers(TKoCamUserCollection* Value);
  // The users collection's notices: the user's change sent to an IP camera.
  void HookAppendUser(TObject* Sender);
  void HookModifyUser(TObject* Sender);
  void HookRemoveUser(TObject* Sender);
  // ==== end of the command block ====

private:
  bool RunProbe(TKoCameraType Brand, TKoCamThreadSlot Slot, const std::string& IP, Word APort);
  void RunPrepare(TKoCameraTypes Types);
  void PropertyWritten(TKoCamPropertyGroup Group, TKoBaseThread* Thread);
  void InitCommandBlock();
  void ShutdownCommandBlock();
  void ThreadDoneIsCamDevices(TKoBaseThread* Thread, bool Result, std::string& URL, std::string& Models,
                              TKoCameraTypes& Devices);
  void ThreadDoneSearchCamera(bool Result);
  void ThreadDoneVideoProperty(TObject* Sender);
  bool InitMovement(TKoCamMovementEx Direction, bool IsCommand);
  bool MoveIPCamera(TKoCamMovementEx Direction);
  bool StopMoveIPCamera(TKoCamMovementEx Direction);
  // Sends the first stop held back by the last command, if any.
  void SendQueuedStop();
  void InitMoveBlock();
  void ShutdownMoveBlock();
  // The IP camera column of the picture table: the property's URL sent as
  // an image-setting command; False (nothing stored) when it cannot be.
  bool SendPictureSetting(TKoCamProperty Prop, TKoCamCommand Cmd, Integer Value);
  // Runs Apply for the device type's column; reports a failure.
  void SetPicture(TKoCamProperty Prop, TKoCamCommand Cmd, Integer Value, std::atomic<Integer>& Field,
                  TKoColorControlProperty WebControl);
  void DoTimerSearchAnimation();
  void ChangeUser(TObject* Sender, TKoCollectionItemOperation Operation);
  // Each registered view and sender, outside the registration lock.
  void ForEachConsumer(const std::function<void(IKoCamViewer*)>& View,
                       const std::function<void(IKoCamSender*)>& Sender);
  void StartIPCameraStream();
  // The local producers: made (nothing when there is one), torn down
  // (nothing when there is none), waited for, forgotten when the web
  // camera's thread ends on its own.
  void CreateWebCamera();
  void CreatePlayer();
  // Gives a new web camera or player (not started) the camera, its rate and
  // resolution, and the camera's start, begin and end events.
  template <class TProducer>
  void WireProducer(TProducer& Producer);
  TKoCamMethods LocalCamMethods();
  void DestroyWebCamera();
  void DestroyPlayer();
  void CreateDesktopThread();
  void CreateUserThread();
  void DestroyDesktopThread();
  void DestroyUserThread();
  // Gives a new timed producer (not started) what the camera sets in it.
  void WireTimedProducer(TKoCustomBase& Producer);
  void DestroyTimedProducer(TKoCustomBase*& Producer);
  // The producer of a desktop or user-data source, nil for other types.
  TKoCustomBase* TimedProducer() const;
  void WaitForWebCamera();
  void ThreadDoneDevice(TObject* Sender);
  void KoDebugMessage(TMessage& Message);
  bool IsDesigning() const;
  // The web camera while it is the source, outside design time.
  IKoWebCam* ModeWebCam() const;
  // The GStreamer engine's callbacks, on its thread; none lets an exception
  // out.
  void KoM_GST_ChangeState(TKoGState State);
  void KoM_GST_Error(TKoxGstreamer* Engine, Integer Code, const std::string& Text);
  void KoM_GST_Log(const std::string& Text);
  void KoM_GST_NewImage(TKoxGstreamer* Engine, TKoxBitmap* Bmp);
  void KoM_GST_NewImageData(const void* Buf, Integer BufSize, Integer BitmapBPP, Integer BitmapWidth,
                            Integer BitmapHeight);
  void KoM_GST_NewData(Integer Size);
  Cardinal KoM_GST_NeedData(void* Buffer);
  std::string StreamURL();
  void SetLastError(const std::string& Reason);
  // Before an end event (main thread): a status of 0 clears LastError, a
  // failure keeps the reason told or says at least the status.
  void NoteEnd(Integer Status);
  // NoteEnd, then OnEndVideoStream (main thread).
  void RaiseEndVideoStream(Integer Status);
  // An RTSP start with neither engine to play it: one start and one end
  // (status 1), saying which engine is needed and why each is not there.
  // A start asked for by those events' own handlers only notes the reason.
  void EndStartWithoutEngine();
  // The end of an open start of the GStreamer road (main thread): nothing
  // when none is open.
  void EndGstStart(Integer Status);

  mutable TKoxMutex FSettingsLock;
  std::string FAgent KOX_GUARDED_BY(FSettingsLock) = "IP Camera";
  std::string FURL KOX_GUARDED_BY(FSettingsLock);
  std::string FFilename KOX_GUARDED_BY(FSettingsLock);
  std::string FCameraHost KOX_GUARDED_BY(FSettingsLock);
  std::string FUserName KOX_GUARDED_BY(FSettingsLock);
  std::string FUserPassword KOX_GUARDED_BY(FSettingsLock);
  std::string FSourceFileName KOX_GUARDED_BY(FSettingsLock);
  std::string FLastError KOX_GUARDED_BY(FSettingsLock);
  std::vector<std::string> FVideoImagesURLs KOX_GUARDED_BY(FSettingsLock);

  std::atomic<TKoDeviceType> FDeviceType{kodtIPCamera};
  std::atomic<TKoVideoFormat> FVideoFormat{kovfMJPEG};
  std::atomic<Word> FCameraPort{0};
  std::atomic<Word> FRTSPPort{0};
  std::atomic<Word> FLatency{0};
  std::atomic<bool> FSmoothImage{false};
  std::atomic<TKoRotation> FRotation{korNone};
  std::atomic<TKoJpegIntegrity> FJpegIntegrity{kojiNone};
  bool FToFile = false;  // main thread
  std::atomic<bool> FLoginPrompt{false};
  std::atomic<TKoxLanguage> FLanguage{komlEnglish};
  std::atomic<TKoTimeOut> FMJPEGTimeOut{kotMedium};
  std::atomic<Int64> FMaxFrameSize{kKoDefaultMaxFrameSize};
  std::atomic<TKoTimeOut> FSearchRTSPTimeOut{kotMedium};
  std::atomic<TKoTimeOut> FSearchHTTPTimeOut{kotMedium};
  bool FWaitThread = false;  // main thread
  std::atomic<bool> FCycleVideoImages{false};
  std::atomic<Integer> FVideoImageIndex{0};
  std::atomic<bool> FIsControllableCamera{false};
  std::atomic<bool> FStoppingDevice{false};
  std::atomic<bool> FResult{false};
  std::atomic<bool> FDestroying{false};
  // Main thread: an RTSP start with no engine is raising its events.
  bool FEndingWithoutEngine = false;
  // The GStreamer engine played since its last start (its threads).
  std::atomic<bool> FGstPlayed{false};
  // A frame of the GStreamer road arrived since its last start: a stream
  // that breaks off afterwards ends as on every road, with status 0.
  std::atomic<bool> FGstFrames{false};
  // A start of the GStreamer road was asked for and has not ended yet; its
  // stream start was told, or Abort withdrew it. Each start ends once,
  // whoever ends it first (the engine, Abort, a tear-down).
  std::atomic<bool> FGstOpen{false}, FGstStarted{false};
  // A stream or MJPEG file thread's start is open; its stream start was
  // told (FFmpeg's and then the own reader's would be two), or Abort
  // withdrew it.
  std::atomic<bool> FThreadOpen{false}, FThreadStarted{false};
  std::atomic<TKoAudioSource*> FCamSound{nullptr};

  TKoFFMpegProperty FFFMpegProperty{this};
  TKoGStreamerProperty FGStreamerProperty{this};
  TKoProxyProperty FProxyProperty{this};
  TKoGlobalMotionDetectorProperties FMotionDetector{nullptr};

  TKoxMutex FFPSLock;
  TKoFPS FFPS KOX_GUARDED_BY(FFPSLock);

  // Producers; written on the main thread only.
  std::atomic<TKoCamHTTPGetThread*> FHTTPThread{nullptr};
  std::atomic<TKoCamRTSPGetThread*> FRTSPThread{nullptr};
  std::atomic<TKoMJPEGMedia*> FMJPEGMedia{nullptr};
  IKoWebCam* FWebCam = nullptr;         // main thread
  Integer FVideoDeviceIndex = -1;       // main thread
  IKoPlayer* FPlayer = nullptr;         // main thread
  TKoxGstreamer* FGstreamer = nullptr;  // main thread
  bool FGetDataStarted = false;         // main thread
  TKoGetData* FGetData = nullptr;       // owned

  // The timed producers (main thread) and what the camera gives them.
  TKoDesktop* FDesktop = nullptr;
  TKoUserVideoPlayer* FUserVideo = nullptr;
  TForm* FDesktopForm = nullptr;  // free-notified
  std::atomic<TKoDesktopMode> FDesktopMode{kodmFull};
  std::atomic<Integer> FDesktopZoomPercent{100};

  TKoxGuardedEvent<TNotifyEvent> FOnStartVideoStream;
  TKoxGuardedEvent<TKoImageEvent> FOnGetImage;
  TKoxGuardedEvent<TKoGetRegionsEvent> FOnGetRegions;
  TKoxGuardedEvent<TKoOnLoginFailedEvent> FOnLoginFailed;
  TKoDataReadDebugEvent FDebugDataRead;  // main thread
  // Whether FDebugDataRead is assigned, for the engine's thread.
  std::atomic<bool> FDebugDataAssigned{false};

  // ==== move block state ====
  // One set of flags per simple direction, indexed by TKoCamMovementEx
  // (kodHPatrol..kodDown). Main thread, like the timer and the end handlers.
  TKoMoveFlags FMoveFlags[kodDown + 1];
  // Stops the running command held back, sent from its end in this order.
  std::vector<TKoCamMovementEx> FQueuedStops;                               // main thread
  TKoTickSource FMoveTicks;                                                 // main thread
  std::unique_ptr<TTimer, void (*)(TTimer*)> FMoveTimer{nullptr, nullptr};  // main thread
  TKoCamControl* FCameraControl = nullptr;                                  // main thread
  TComponent* FCameraControlComponent = nullptr;  // the same pad, for its free notification
  TKoCamControl* FCtrlDonePad = nullptr;          // main thread
  TComponent* FCtrlDonePadComponent = nullptr;    // the same pad
  TKoCamDoneEvent FCtrlDoneControlEvent;          // main thread
  std::atomic<TKoQualityType> FQuality{qtStandard};
  std::atomic<TKoCamFocus> FFocusType{kocfFocusAuto};
  std::atomic<Integer> FFocusDistance{0};
  std::atomic<TKoVideoMode> FVideoMode{vm50HZ};
  std::atomic<Integer> FBrightness{0}, FContrast{0}, FHue{0}, FSaturation{0}, FSharpness{0};
  std::atomic<Integer> FFlip{0};
  std::atomic<Integer> FDLinkModelIndex{0};
  std::string FAxisParamScriptName KOX_GUARDED_BY(FSettingsLock);
  std::atomic<Word> FCameraSearchTimeOut{3000};
  std::atomic<Word> FMaxCameraSearchThreadCount{40};

  // ==== command block state ====
  std::atomic<Integer> FCameraChannel{1};
  std::atomic<uint16_t> FIPCameraTypes{0};
  std::atomic<TKoProtocolVersion> FProtocolVersion{kopvVer1};
  std::atomic<TKoUserAccess> FUserAccess{uaNone};
  TKoCamProxyValues FProxySnapshot KOX_GUARDED_BY(FSettingsLock);
  TKoCamDiscoveryFactory FDiscovery;  // main thread
  std::atomic<bool> FSearching{false};
  struct TTimerFree {
    void operator()(TTimer* T) const { T->Free(); }
  };
  std::unique_ptr<TTimer, TTimerFree> FSearchTimer;                  // main thread
  std::unique_ptr<TKoCustomCameraAnimationCounter> FSearchCounter1;  // main thread
  std::unique_ptr<TKoCustomCameraAnimationCounter> FSearchCounter2;  // main thread
  std::unique_ptr<TKoCameraParameters> FParameters{new TKoCameraParameters(this)};
  std::unique_ptr<TKoCamUserCollection> FUsers{new TKoCamUserCollection(this)};
  // Last member: its threads are stopped before anything they read goes.
  TKoCamCommands FCommands{*this};
};

}  // namespace kelvora
