// Test doubles for the producers this machine lacks or that later subsystems
// build: a web camera and a file player (threads that draw generated frames
// into their camera through the camera's own operations, as the real ones
// do), and FFmpeg and GStreamer engines that only record what the camera
// asks of them. Each counts its live objects, so a test sees that the camera
// made and freed them.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"

namespace kelvora::camtest {

// Draws frames of Width x Height into the camera while it plays; the end of
// each play reaches the views and the end event with Status 0.
class TDrawingThread : public TKoBaseThread {
public:
  explicit TDrawingThread(bool CreateSuspended) : TKoBaseThread(CreateSuspended) {}

  static constexpr int Width = 48, Height = 36;
  std::atomic<int> FramesDrawn{0};

protected:
  // One play: begin, frames until Done() or a stop, end.
  void PlayOnce() {
    FPlaying = true;
    Synchronize([this] {
      FOnBegin.Raise(this);
      FCamera.load()->CallBeginVideoStream();
    });
    TKoxBitmap frame;
    frame.SetSize(Width, Height);
    bool started = false;
    int n = 0;
    while (!Terminated() && !FStopRequest.load() && !Done(n)) {
      frame.FillData(Byte(n * 40));
      TKoCamera* camera = FCamera.load();
      camera->BeforeCamDrawImageFromWebCam();
      camera->CamDrawImage(&frame);
      camera->AfterCamDrawImageFromWebCam();
      ++n;
      ++FramesDrawn;
      if (!started) {
        started = true;
        Synchronize([this] { FOnStart.Raise(this); });
      }
      KoxWaitUntil([this] { return Terminated() || FStopRequest.load(); }, 10);
    }
    FPlaying = false;
    Synchronize([this] {
      FCamera.load()->CallDoneVideoStream(0);
      FOnDone.Raise(this, 0);
    });
  }
  // True when the source has run out after N frames.
  virtual bool Done(int N) { return (void)N, false; }

  std::atomic<TKoCamera*> FCamera{nullptr};
  std::atomic<bool> FPlaying{false};
  std::atomic<bool> FStopRequest{false};
  TKoxGuardedEvent<TNotifyEvent> FOnBegin, FOnStart;
  TKoxGuardedEvent<TKoCamDoneEvent> FOnDone;
};

class TWebCamDouble : public TDrawingThread, public IKoWebCam {
public:
  explicit TWebCamDouble(bool CreateSuspended, bool FreesItself = false) : TDrawingThread(CreateSuspended) {
    SetFreeOnTerminate(FreesItself);
    ++Live;
  }
  ~TWebCamDouble() override { --Live; }

  static inline std::atomic<int> Live{0};
  static inline std::atomic<TWebCamDouble*> Last{nullptr};
  // Bit n: TKoWebCamProperty n is supported.
  static inline std::atomic<Integer> PropertyMask{0};
  std::atomic<bool> DeviceListBuilt{false}, DeviceDestroyed{false};
  std::atomic<Double> Rate{0};
  // The devices and capture modes (main thread).
  std::vector<std::string> Devices{"Test camera"};
  std::vector<TKoCamVideoMode> Modes;
  Integer ModeIndex = -1;
  std::atomic<Integer> DeviceSet{-1};
  // The picture and pan/tilt side (main thread): the five colour controls in
  // TKoColorControlProperty order, the focus, the resolution it reports
  // (Refused: it keeps koDefault), each property's range and default as
  // {min, max, step, default}, and the moves it was asked for.
  Integer Controls[5] = {};
  Integer FocusDistance = 0;
  TKoVideoResolution Resolution = koDefault;
  bool RefuseResolution = false;
  Integer Range[4] = {0, 0, 1, 0};
  int Resets = 0;
  bool Moves = true;
  std::vector<TKoCamMovementEx> Moved;

  // The device goes away: the thread ends on its own.
  void LoseDevice() {
    FLost = true;
    FStopRequest = true;
    KoxWakeWaiters();
  }

  TKoBaseThread* Thread() override { return this; }
  void SetCamera(TKoCamera* Value) override { FCamera = Value; }
  void SetOnStartVideo(TNotifyEvent Value) override { FOnStart = std::move(Value); }
  void SetOnDoneVideo(TKoCamDoneEvent Value) override { FOnDone = std::move(Value); }
  void SetOnBeginVideo(TNotifyEvent Value) override { FOnBegin = std::move(Value); }
  void SetOnStoppingDevice(TNotifyEvent Value) override { FOnStopping = std::move(Value); }
  void SetOnStopDevice(TNotifyEvent Value) override { FOnStopDevice = std::move(Value); }
  Integer VideoDeviceIndex() const override { return FDeviceIndex.load(); }
  TKoVideoResolution VideoResolution() const override { return Resolution; }
  void SetFramePerSec(Double Value) override { Rate = Value; }
  void SetVideoResolution(TKoVideoResolution Value) override {
    if (!RefuseResolution) Resolution = Value;
  }
  void CreateVideoDeviceList() override { DeviceListBuilt = true; }
  void SetVideoDevice(Integer Index) override { DeviceSet = Index; }
  // Indexes past the device list are ignored.
  void SetVideoDeviceIndex(Integer Value) override {
    if (Value >= 0 && Value < Integer(Devices.size())) FDeviceIndex = Value;
  }
  void Stop() override {
    FStopRequest = true;
    KoxWakeWaiters();
  }
  bool IsVideoPlaying() override { return FPlaying.load() || FPlayRequest.load(); }
  void DestroyVideoDevice() override { DeviceDestroyed = true; }
  void PlayVideoStream() override {
    FStopRequest = false;
    FPlayRequest = true;
    KoxWakeWaiters();
  }
  Integer GetVideoDeviceCount() override { return Integer(Devices.size()); }
  std::string GetVideoDeviceList(Integer Index) override {
    return Index >= 0 && Index < Integer(Devices.size()) ? Devices[Index] : std::string();
  }
  std::string GetVideoDeviceIdList(Integer Index) override {
    return Index >= 0 && Index < Integer(Devices.size()) ? "test:" + std::to_string(Index) : std::string();
  }
  void FillVideoDeviceList(TStrings* List) override {
    for (const std::string& name : Devices) List->Add(name);
  }
  Integer GetCamVideoModeCount() override { return Integer(Modes.size()); }
  Integer GetCamVideoModeIndex() override { return ModeIndex; }
  // Like a capture layer, fills only what it knows of a mode: a caller that
  // does not clear the record keeps stale values in the rest.
  bool GetCamCurrentVideoMode(TKoCamVideoMode& Mode) override { return GetCamVideoMode(ModeIndex, Mode); }
  bool SetCamVideoMode(Integer Index) override {
    if (Index < 0 || Index >= Integer(Modes.size())) return false;
    ModeIndex = Index;
    return true;
  }
  bool GetCamVideoMode(Integer Index, TKoCamVideoMode& Mode) override {
    if (Index < 0 || Index >= Integer(Modes.size())) return false;
    Mode.Index = Index;
    Mode.Width = Modes[Index].Width;
    Mode.Height = Modes[Index].Height;
    return true;
  }
  Integer GetAvailableProperties() override { return PropertyMask.load(); }
  void SetColorControlProperty(TKoColorControlProperty Prop, Integer Value) override {
    Controls[Prop] = Value;
  }
  Integer GetColorControlProperty(TKoColorControlProperty Prop) override { return Controls[Prop]; }
  Integer GetFocusDistance() override { return FocusDistance; }
  void SetFocusDistance(Integer Value) override { FocusDistance = Value; }
  void GetPropertyRange(TKoWebCamProperty, Integer& MinValue, Integer& MaxValue, Integer& Step,
                        Integer& ControlMode) override {
    MinValue = Range[0];
    MaxValue = Range[1];
    Step = Range[2];
    ControlMode = 2;  // the camera does not use it
  }
  Integer GetPropertyDefaultValue(TKoWebCamProperty) override { return Range[3]; }
  bool Move(TKoCamMovementEx Direction) override {
    Moved.push_back(Direction);
    return Moves;
  }
  bool CanMove(TKoCamMovementEx) override { return Moves; }
  void ResetColorControlProperties() override { ++Resets; }

protected:
  void Execute() override {
    IsState = kotsRun;
    TKoStateFinisher finisher(this);
    for (;;) {
      KoxWaitUntil([this] { return Terminated() || FLost.load() || FPlayRequest.load(); }, 100);
      if (Terminated() || FLost.load()) return;
      if (!FPlayRequest.load()) continue;
      FPlaying = true;  // playing before the request is taken: no gap
      FPlayRequest = false;
      PlayOnce();
    }
  }

private:
  std::atomic<bool> FPlayRequest{false};
  std::atomic<bool> FLost{false};
  std::atomic<Integer> FDeviceIndex{-1};
  TKoxGuardedEvent<TNotifyEvent> FOnStopping, FOnStopDevice;
};

// A video file of FrameCount frames; Abort ends the play and the thread.
class TPlayerDouble : public TDrawingThread, public IKoPlayer {
public:
  TPlayerDouble(bool CreateSuspended, const std::string& AFromFileName, int FrameCount)
      : TDrawingThread(CreateSuspended), FFileName(AFromFileName), FFrameCount(FrameCount) {
    ++Live;
  }
  ~TPlayerDouble() override { --Live; }

  static inline std::atomic<int> Live{0};
  std::atomic<bool> DeviceCreated{false}, DebugEventGiven{false};
  // The picture side (main thread): what the camera set, and whether a flip
  // succeeds.
  Integer PictureBrightness = 0, PictureContrast = 0;
  TKoVideoResolution Resolution = koDefault;
  bool FlipWorks = true;
  std::vector<std::pair<bool, bool>> Flips;

  TKoBaseThread* Thread() override { return this; }
  void SetCamera(TKoCamera* Value) override { FCamera = Value; }
  const std::string& FromFileName() const override { return FFileName; }
  void SetOnStartVideo(TNotifyEvent Value) override { FOnStart = std::move(Value); }
  void SetOnDoneVideo(TKoCamDoneEvent Value) override { FOnDone = std::move(Value); }
  void SetOnBeginVideo(TNotifyEvent Value) override { FOnBegin = std::move(Value); }
  void SetOnDebugData(TKoDataReadDebugEvent Value) override { DebugEventGiven = static_cast<bool>(Value); }
  void SetVideoResolution(TKoVideoResolution Value) override { Resolution = Value; }
  void SetFramePerSec(Double) override {}
  void CreateVideoDevice() override { DeviceCreated = true; }
  void DestroyVideoDevice() override {}
  void RunVideo() override {
    FRunRequest = true;
    KoxWakeWaiters();
  }
  bool IsVideoPlaying() override { return FPlaying.load() || FRunRequest.load(); }
  // Both the camera's stop and the thread protocol's.
  void Abort() override {
    FStopRequest = true;
    Terminate();
  }
  bool SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically) override {
    Flips.emplace_back(FlipHorizontally, FlipVertically);
    return FlipWorks;
  }
  void SetBrightness(Integer Value) override { PictureBrightness = Value; }
  void SetContrast(Integer Value) override { PictureContrast = Value; }
  Integer Brightness() const override { return PictureBrightness; }
  Integer Contrast() const override { return PictureContrast; }

protected:
  void Execute() override {
    IsState = kotsRun;
    TKoStateFinisher finisher(this);
    while (!Terminated() && !FRunRequest.load())
      KoxWaitUntil([this] { return Terminated() || FRunRequest.load(); }, 100);
    if (Terminated()) return;
    FPlaying = true;
    FRunRequest = false;
    PlayOnce();
  }
  bool Done(int N) override { return N >= FFrameCount; }

private:
  const std::string FFileName;
  const int FFrameCount;
  std::atomic<bool> FRunRequest{false};
};

// An FFmpeg engine that plays until it is aborted.
class TIdleFFmpegDouble : public TKoxFFMPEG {
public:
  explicit TIdleFFmpegDouble(TObject* AOwner) : TKoxFFMPEG(AOwner, false) {}
  void PlayVideo(const std::string&) override {
    ++Plays;
    Err = 0;
    while (!FAbort.load()) KoxWaitUntil([this] { return FAbort.load(); }, 100);
  }
  void Abort() override {
    FAbort = true;
    KoxWakeWaiters();
  }
  static inline std::atomic<int> Plays{0};

private:
  std::atomic<bool> FAbort{false};
};

// A GStreamer engine thread that records the camera's calls. The settings
// the camera writes stay in the engine base (Settings() reads them back);
// the source setters and the flip, brightness and contrast setters are also
// counted. RunOnThread runs a step on the engine's own thread, as the real
// engine raises its events there.
class TGstreamerDouble : public TKoxGstreamer {
public:
  explicit TGstreamerDouble(bool CreateSuspended, TObject* AOwner = nullptr)
      : TKoxGstreamer(CreateSuspended, AOwner) {
    ++Live;
    Last = this;
  }
  ~TGstreamerDouble() override {
    TGstreamerDouble* self = this;
    Last.compare_exchange_strong(self, nullptr);
    --Live;
  }

  static inline std::atomic<int> Live{0}, DevicesCreated{0}, Plays{0}, Stops{0};
  static inline std::atomic<TGstreamerDouble*> Last{nullptr};
  std::atomic<int> SourceSets{0}, PictureSets{0}, CallbackClears{0};

  void CreateVideoDevice() override { ++DevicesCreated; }
  void PlayVideoStream() override {
    ++Plays;
    FPlaying = true;
    if (Trace) Trace("play");
  }
  bool IsPlaying() override { return FPlaying.load(); }
  bool StopAndWaitFor(bool) override {
    ++Stops;
    if (Trace) Trace("stop");
    return FPlaying.exchange(false);
  }
  // Told "play" and "stop" as they are asked for (main thread).
  std::function<void(const std::string&)> Trace;
  void ClearCallbacks() override {
    ++CallbackClears;
    TKoxGstreamer::ClearCallbacks();
  }
  void SetSourceDevice(TKoGSourceDevice Value) override {
    ++SourceSets;
    TKoxGstreamer::SetSourceDevice(Value);
  }
  void SetSourceName(const std::string& Value) override {
    ++SourceSets;
    TKoxGstreamer::SetSourceName(Value);
  }
  void SetSourcePort(Word Value) override {
    ++SourceSets;
    TKoxGstreamer::SetSourcePort(Value);
  }
  bool SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically) override {
    ++PictureSets;
    return TKoxGstreamer::SetFlipHorizontallyFlipVertically(FlipHorizontally, FlipVertically);
  }
  void SetBrightness(Integer Value) override {
    ++PictureSets;
    TKoxGstreamer::SetBrightness(Value);
  }
  void SetContrast(Integer Value) override {
    ++PictureSets;
    TKoxGstreamer::SetContrast(Value);
  }

  // Runs Step on the engine's thread and waits for it (false when the thread
  // does not take it within 10 s). The thread must be running.
  bool RunOnThread(std::function<void()> Step) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(FStepsLock);
      FSteps.push_back([Step = std::move(Step), done] {
        Step();
        done->store(true);
      });
    }
    KoxWakeWaiters();
    return KoxWaitUntil([&] { return done->load(); }, 10000);
  }

protected:
  void Execute() override {
    IsState = kotsRun;
    TKoStateFinisher finisher(this);
    for (;;) {
      KoxWaitUntil([this] { return Terminated() || HasSteps(); }, 100);
      if (Terminated()) return;
      std::function<void()> step;
      {
        std::lock_guard<std::mutex> lock(FStepsLock);
        if (FSteps.empty()) continue;
        step = std::move(FSteps.front());
        FSteps.pop_front();
      }
      step();
      KoxWakeWaiters();
    }
  }

private:
  bool HasSteps() {
    std::lock_guard<std::mutex> lock(FStepsLock);
    return !FSteps.empty();
  }
  std::atomic<bool> FPlaying{false};
  std::mutex FStepsLock;
  std::deque<std::function<void()>> FSteps;  // guarded by FStepsLock
};

}  // namespace kelvora::camtest
