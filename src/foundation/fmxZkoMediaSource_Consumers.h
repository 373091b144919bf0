// What media sources, pipelines and the camera call of the components that
// later subsystems build: senders, recorders, audio outputs and sound
// playback, audio level viewers, web cameras and video file players. Each is
// a small abstract interface that the real class implements; this layer
// never owns one, and none is ever deleted through its interface (each has
// one owner that frees it as a component or a thread). Each operation says
// on which thread it is called.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fmx/Types.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Settings.h"
#include "rtl/Classes.h"

namespace kelvora {

class TCanvas;
class TControl;
class TKoAudioSource;
class TKoBaseThread;
class TKoCamera;
class TKoImageWrapper;
class TKoxBitmap;
class TKoVideoSource;
class TCustomKoReceiver;
struct TKoPendingLimits;

// Completion of an asynchronous camera operation: Status 0 success, 1 failure.
using TKoCamDoneEvent = std::function<void(TObject* Sender, Integer Status)>;

// ---- view ----

// What a drawing stage needs of a registered view; the view control
// implements it, so sources and pipelines do not depend on the control.
class IKoCamViewer {
public:
  // One output frame, on the source's drawing thread under its display lock.
  // The view copies what it keeps; Bmp is valid during the call only.
  virtual void ViewerGetImageBMP(TObject* Sender, TKoxBitmap* Bmp, const TGUID& AGUID, Word AVideoIndex,
                                 bool IsCamera) = 0;
  // While set, drawing stages skip the view (its full-screen copy is fed).
  virtual bool IsFullScreen() const = 0;
  // Notices of the camera, on the main thread; nothing by default.
  // A source begins or ends (Status 0 normal end, 1 failure).
  virtual void ViewerBeginVideoStream(TObject* Sender) { (void)Sender; }
  virtual void ViewerDoneVideoStream(TObject* Sender, Integer Status) {
    (void)Sender;
    (void)Status;
  }
  // Drop the last frame shown (IsCallEvent: tell the view's own handler).
  virtual void ClearLastFrame(bool IsCallEvent) { (void)IsCallEvent; }
  // A pan/tilt or picture command of the camera ended (Status 0 success).
  virtual void ViewerDoneControl(TObject* Sender, Integer Status) {
    (void)Sender;
    (void)Status;
  }
  // One step of the camera-search animation.
  virtual void ViewerSearchAnimationTimer() {}
  // A camera search starts, or ends (Status 0 found, 1 not).
  virtual void ViewerSearchCamera(TObject* Sender) { (void)Sender; }
  virtual void ViewerDoneSearchCamera(TObject* Sender, Integer Status) {
    (void)Sender;
    (void)Status;
  }

protected:
  ~IKoCamViewer() = default;
};

// A view bound to one sender's pictures: a receiver clears its last frame
// when that sender goes. Views implement it beside IKoCamViewer; main thread.
class IKoReceiverView {
public:
  // The sender GUID text the view shows; empty for any sender.
  virtual std::string GUIDFrom() const = 0;
  // Drops the frame shown (IsCallEvent: raise the view's own clear event).
  virtual void ClearLastFrame(bool IsCallEvent) = 0;

protected:
  ~IKoReceiverView() = default;
};

// ---- sender ----

class IKoCamSender {
public:
  // One output frame of a video source, on its drawing thread under its
  // display lock. The sender encodes it during the call (it may resize the
  // image in place) and keeps no reference; frames it does not take are
  // ignored without raising.
  virtual void SenderGetImage(TObject* Sender, TKoImageWrapper* img, const TGUID& AGUID,
                              Word AVideoIndex) = 0;
  // One PCM chunk, on the caller's thread; the caller rewound AStream to 0
  // and keeps owning it. The sender reads it from 0 to its end.
  virtual void SenderGetAudio(TObject* Sender, TMemoryStream* AStream, Integer ADataSize, const TGUID& AGUID,
                              Word AAudioIndex, Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                              TKoBitsPerSample ABitsPerSample, Integer AChannels) = 0;
  // Milliseconds since the sender's start tick (about 0 after the clock
  // went back); read by an audio source before it delivers anything.
  virtual Int64 GetTickCountSinceStart() = 0;
  // Called by the camera for every registered sender when a stream starts or
  // ends, a pan/tilt/zoom command ends, a camera search starts or ends.
  virtual void SenderBeginVideoStream(TObject* Sender) = 0;
  virtual void SenderDoneVideoStream(TObject* Sender, Integer Status) = 0;
  virtual void SenderDoneControl(TObject* Sender, Integer Status) = 0;
  virtual void SenderSearchCamera(TObject* Sender) = 0;
  virtual void SenderDoneSearchCamera(TObject* Sender, Integer Status) = 0;

protected:
  ~IKoCamSender() = default;
};

// ---- recorder ----

class IKoCamRecorder {
public:
  // One output frame, on the source's drawing thread under its display
  // lock; copied or resized during the call, never changed or kept.
  virtual void RecorderGetImage(TObject* Sender, TKoxBitmap* img, const TGUID& AGUID, Word AVideoIndex) = 0;
  // One PCM chunk for recording, on the caller's thread; the caller rewound
  // the stream and keeps owning it.
  virtual void RecorderGetAudio(TObject* Sender, TMemoryStream* AStream, Integer ADataSize,
                                const TGUID& AGUID, Word AAudioIndex, Int64 AStartTime, Cardinal ADuration,
                                Integer ASamplesPerSec, TKoBitsPerSample ABitsPerSample,
                                Integer AChannels) = 0;

protected:
  ~IKoCamRecorder() = default;
};

// ---- audio output and sound playback ----

class IKoAudioOutput {
public:
  // Plays one block of a source; the stream is positioned at the block's start.
  virtual void PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID, Word AAudioIndex,
                         Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                         TKoBitsPerSample& ABitsPerSample, Integer& AChannels, bool AAllowUpdateTime,
                         bool AAllowDrop) = 0;
  // Forgets the playback state of that source and audio index.
  virtual void DeleteGUID(const TGUID& AGUID, Word AAudioIndex) = 0;
  // Drops the queued audio of that source (every audio index). Main thread.
  virtual void ClearBuffer(const TGUID& AGUID) = 0;
  // The latency, in ms, of the receiver it is linked to. Main thread.
  virtual void SetAudioLatency(Int64 Value) = 0;
  // A receiver linked to the output registers as its video source, and
  // unregisters as it lets the output go (raising EAssertionFailed for one
  // that is not registered). Main thread.
  virtual void RegisterVideoSource(TKoVideoSource* ASource) = 0;
  virtual void UnRegisterVideoSource(TKoVideoSource* ASource) = 0;

protected:
  ~IKoAudioOutput() = default;
};

// The sound playback layer a receiver owns.
class IKoPlaySound {
public:
  // Nothing while muted; a format other than that of the source's play item
  // drops that item first; then queues the block.
  virtual void PlayAudio(const TGUID& AGUID, Word AAudioIndex, TMemoryStream* AStream, Integer ADataSize,
                         Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                         TKoBitsPerSample ABitsPerSample, Integer AChannels, bool AAllowUpdateTime,
                         bool AAllowDrop) = 0;
  // Frees and removes the play item of that source and audio index, if any
  // (the play list's DeleteGUID).
  virtual void DeleteGUID(const TGUID& AGUID, Word AAudioIndex) = 0;
  // The settings below are made on the main thread.
  virtual void SetMute(bool Value) = 0;
  // Empties the queued audio of that source (every audio index).
  virtual void ClearBuffer(const TGUID& AGUID) = 0;
  // Milliseconds: the play items' latency, and the buffer size of the items
  // the next chunks create (the current ones are dropped).
  virtual void SetAudioLatency(Word Value) = 0;
  virtual void SetBufferDuration(Word Value) = 0;
  // The output volume of its render device (index 0), 0..65535; 0 when it
  // cannot be read.
  virtual Word GetOutputVolume() = 0;
  virtual void SetOutputVolume(Word Value) = 0;
  // A source (a GUID and an audio index) is as peers assert it, so the
  // sources kept are bounded: MaxSources and IdleMs of ALimits (0: none)
  // apply; the other fields do not. Main thread.
  virtual void SetSourceLimits(const TKoPendingLimits& ALimits) { (void)ALimits; }
  // Forgets the sources that played nothing for the idle time (ANow on the
  // clock of KoxGUIDInfoNow) and frees them. The delivering thread.
  virtual void TrimSources(Int64 ANow) { (void)ANow; }
  // The sources kept. Any thread.
  virtual Integer SourceCount() { return 0; }

protected:
  ~IKoPlaySound() = default;
};

// Makes the sound playback a receiver owns. The audio subsystem registers
// its creator when its module starts; without one (or in a package without
// it) KoxCreatePlaySound gives nil and the receiver plays nothing. The
// shared pointer frees the object as what it was made.
using TKoPlaySoundCreator = std::function<std::shared_ptr<IKoPlaySound>()>;
void KoxRegisterPlaySoundCreator(TKoPlaySoundCreator Creator);
std::shared_ptr<IKoPlaySound> KoxCreatePlaySound();

// ---- audio level viewers ----

// A level from GetViewerAudio arrives on the caller's thread; every other
// operation runs on the main thread.
class IKoAudioViewer {
public:
  // A new sound level (128 means silence).
  virtual void GetViewerAudio(TObject* Sender, Word ALevel) = 0;
  // The sender whose level is shown, its media index, and whether the viewer
  // is in full-screen mode (then sources pass it no levels).
  virtual TGUID ViewerGUID() const = 0;
  virtual Integer IndexFrom() const = 0;
  virtual bool FullScreen() const = 0;

  // Fills the viewer's rectangle moved by (OffX, OffY) and draws the level.
  virtual void Draw(TCanvas* ACanvas, Single OffX, Single OffY) = 0;
  // Stores the text and the GUID parsed from it.
  virtual void SetGUIDFrom(const std::string& Value) = 0;
  virtual void SetIndexFrom(Integer Value) = 0;
  virtual void SetOrientation(TKoMicrophoneOrientation Value) = 0;
  // Binds to an audio source or a receiver (unbinding the other); nil unbinds.
  virtual void SetAudioSource(TKoAudioSource* Value) = 0;
  virtual void SetReceiverSource(TCustomKoReceiver* Value) = 0;
  // A counter that holds back repaints; the last unlock repaints when asked.
  virtual void LockUpdates() = 0;
  virtual void UnlockUpdates(bool AllowRedraw) = 0;
  // Stores the full-screen flag and repaints when it changes.
  virtual void ModifyFullScreen(bool Value) = 0;
  // In a multi-view the viewer paints nothing itself and its repaint
  // request raises OnRepainting instead.
  virtual bool IsMultiView() const = 0;
  virtual void SetIsMultiView(bool Value) = 0;
  virtual void SetOnRepainting(TNotifyEvent Value) = 0;
  // The framework control the viewer is, for placing, showing and freeing it.
  virtual TControl* Control() = 0;

protected:
  ~IKoAudioViewer() = default;
};

// The microphone level meter, the viewer the multi-view makes for its cells.
class IKoMicrophoneView : public IKoAudioViewer {
public:
  virtual void SetStyle(TKoMicrophoneStyle Value) = 0;
  // The background Draw fills (not for kompsOwnerDraw); default 0xFFFFFFFF.
  virtual TAlphaColor Color() const = 0;
  virtual void SetColor(TAlphaColor Value) = 0;

protected:
  ~IKoMicrophoneView() = default;
};

// ---- web camera ----

// The seventeen camera and image properties of a web camera, bit n of a
// property mask for ordinal n.
enum TKoWebCamProperty : uint8_t {
  kowcpPan,
  kowcpTilt,
  kowcpRoll,
  kowcpZoom,
  kowcpExposure,
  kowcpIris,
  kowcpFocus,
  kowcpBrightness,
  kowcpContrast,
  kowcpHue,
  kowcpSaturation,
  kowcpSharpness,
  kowcpGamma,
  kowcpColorEnable,
  kowcpWhiteBalance,
  kowcpBacklightCompensation,
  kowcpGain
};

// Brightness, contrast, saturation, hue and sharpness to their web camera
// properties; false, Property unchanged, for any other control.
bool ConvertColorControlToWebCamProperty(TKoColorControlProperty Prop, TKoWebCamProperty& Property);

// The web camera thread that a camera creates as its source. Operations are
// called on the main thread; none reports failure unless it has a result.
class IKoWebCam {
public:
  // The thread object: started with StartThread, stopped and freed by the
  // thread protocol; its state and termination handler.
  virtual TKoBaseThread* Thread() = 0;

  virtual void SetCamera(TKoCamera* Value) = 0;
  virtual void SetOnStartVideo(TNotifyEvent Value) = 0;
  virtual void SetOnDoneVideo(TKoCamDoneEvent Value) = 0;
  virtual void SetOnBeginVideo(TNotifyEvent Value) = 0;
  virtual void SetOnStoppingDevice(TNotifyEvent Value) = 0;
  virtual void SetOnStopDevice(TNotifyEvent Value) = 0;
  // The current video device index and resolution.
  virtual Integer VideoDeviceIndex() const = 0;
  virtual TKoVideoResolution VideoResolution() const = 0;

  virtual void SetFramePerSec(Double Value) = 0;
  virtual void SetVideoResolution(TKoVideoResolution Value) = 0;
  virtual void CreateVideoDeviceList() = 0;
  virtual void SetVideoDevice(Integer VideoDeviceIndex) = 0;
  virtual void SetVideoDeviceIndex(Integer Value) = 0;
  virtual void Stop() = 0;
  virtual bool IsVideoPlaying() = 0;
  virtual void DestroyVideoDevice() = 0;
  virtual void PlayVideoStream() = 0;
  virtual Integer GetVideoDeviceCount() = 0;
  // Device name and device identifier.
  virtual std::string GetVideoDeviceList(Integer Index) = 0;
  virtual std::string GetVideoDeviceIdList(Integer Index) = 0;
  virtual void FillVideoDeviceList(TStrings* List) = 0;
  virtual Integer GetCamVideoModeCount() = 0;
  virtual Integer GetCamVideoModeIndex() = 0;
  virtual bool GetCamCurrentVideoMode(TKoCamVideoMode& Mode) = 0;
  virtual bool SetCamVideoMode(Integer Index) = 0;
  virtual bool GetCamVideoMode(Integer Index, TKoCamVideoMode& Mode) = 0;
  // Bit n for TKoWebCamProperty ordinal n.
  virtual Integer GetAvailableProperties() = 0;
  virtual void SetColorControlProperty(TKoColorControlProperty Prop, Integer Value) = 0;
  virtual Integer GetColorControlProperty(TKoColorControlProperty Prop) = 0;
  virtual Integer GetFocusDistance() = 0;
  virtual void SetFocusDistance(Integer Value) = 0;
  virtual void GetPropertyRange(TKoWebCamProperty Prop, Integer& MinValue, Integer& MaxValue, Integer& Step,
                                Integer& ControlMode) = 0;
  virtual Integer GetPropertyDefaultValue(TKoWebCamProperty Prop) = 0;
  virtual bool Move(TKoCamMovementEx Direction) = 0;
  virtual bool CanMove(TKoCamMovementEx Direction) = 0;
  virtual void ResetColorControlProperties() = 0;

protected:
  ~IKoWebCam() = default;
};

// ---- video file player ----

// The video file player thread that a camera creates as its source.
// Operations are called on the main thread.
class IKoPlayer {
public:
  // The thread object, as for the web camera.
  virtual TKoBaseThread* Thread() = 0;

  virtual void SetCamera(TKoCamera* Value) = 0;
  virtual const std::string& FromFileName() const = 0;
  virtual void SetOnStartVideo(TNotifyEvent Value) = 0;
  virtual void SetOnDoneVideo(TKoCamDoneEvent Value) = 0;
  virtual void SetOnBeginVideo(TNotifyEvent Value) = 0;
  virtual void SetOnDebugData(TKoDataReadDebugEvent Value) = 0;

  virtual void SetVideoResolution(TKoVideoResolution Value) = 0;
  virtual void SetFramePerSec(Double Value) = 0;
  virtual void CreateVideoDevice() = 0;
  virtual void DestroyVideoDevice() = 0;
  // Starts playing.
  virtual void RunVideo() = 0;
  virtual bool IsVideoPlaying() = 0;
  virtual void Abort() = 0;
  // Stores the flip bits (1 horizontal, 2 vertical); true.
  virtual bool SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically) = 0;
  virtual void SetBrightness(Integer Value) = 0;
  virtual void SetContrast(Integer Value) = 0;
  virtual Integer Brightness() const = 0;
  virtual Integer Contrast() const = 0;

protected:
  ~IKoPlayer() = default;
};

// ---- creation ----

// The subsystems that build these classes register how to make one when
// their module starts; until then (or in a package without them) the
// creators are empty and Create gives nil. Registered and used on the main
// thread.
using TKoWebCamCreator = std::function<IKoWebCam*(bool CreateSuspended)>;
using TKoPlayerCreator =
    std::function<IKoPlayer*(bool CreateSuspended, const std::string& AFromFileName, TKoCamera* ACamera)>;
using TKoMicrophoneViewCreator = std::function<IKoMicrophoneView*(TComponent* AOwner)>;

void KoxRegisterWebCamCreator(TKoWebCamCreator Creator);
void KoxRegisterPlayerCreator(TKoPlayerCreator Creator);
void KoxRegisterMicrophoneViewCreator(TKoMicrophoneViewCreator Creator);

IKoWebCam* KoxCreateWebCam(bool CreateSuspended);
IKoPlayer* KoxCreatePlayer(bool CreateSuspended, const std::string& AFromFileName, TKoCamera* ACamera);
// A level meter owned by AOwner: 10 x 200, histogram style, white, level 0.
IKoMicrophoneView* KoxCreateMicrophoneView(TComponent* AOwner);

}  // namespace kelvora
