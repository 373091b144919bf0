// The timed frame producer: a worker thread that wakes at the camera's frame
// rate, makes one frame (NextFrame, in a subclass) and hands it to the
// camera's drawing stage. Play, pause, the frame rate and the settings shared
// by the desktop and the user producer live here.
//
// Threads: the owning camera creates, configures, plays, pauses and frees the
// producer on the main thread; NextFrame, CamDrawImage and the camera's
// OnNewImage run on the producer thread. Everything the main thread may change
// while the loop runs is atomic (or, in the desktop producer, read as one
// snapshot per frame under its settings lock). The loop's Event wakes it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Collections.h"
#include "rtl/SyncObjs.h"

namespace kelvora {

class TKoCamera;

// The pause between frames for a rate: Round(1000 / Rate) ms, below 2 gives
// 1. A rate of 0, below 0 or not finite gives Current (it is ignored).
Integer KoxFrameInterval(Double Rate, Integer Current);
// The next wait of the pacing loop: Interval less the time the last frame
// took, never below 1 ms.
Int64 KoxNextFrameWait(Int64 Interval, Int64 Elapsed);

class TKoCustomBase : public TKoBaseThread {
public:
  // Suspended or not, for the owning camera (assigned to KoCamera by the
  // caller before the start); the file name is not used.
  TKoCustomBase(bool CreateSuspended, TKoCamera* AOwner, const std::string& AFileName);
  // The owner stops the thread first (WaitFinish).
  ~TKoCustomBase() override;

  // Receives the frames and is the events' sender; set before the start.
  TKoCamera* KoCamera = nullptr;
  // The pacing loop's clock (ms); tests put their own before the start.
  Int64 (*Clock)() = KoxGetTickCount;

  // ---- play and pause (main thread) ----
  // Starts frames: the start events, the camera's begin notice, RunVideo.
  // While playing or stopping only the camera's last frame is cleared.
  virtual void PlayVideoStream();
  // Pauses: no more frames, the thread keeps waiting; a playing stream
  // reports its end (status 0). PlayVideoStream resumes.
  void Stop();
  virtual bool IsVideoPlaying() { return isStartVideo.load(); }
  virtual void RunVideo();
  // Ends the pacing loop for good (the thread finishes).
  virtual void StopVideo();
  std::atomic<bool> isStartVideo{false};
  bool Aborting() const { return FAborting.load(); }

  // ---- settings (main thread; read by the producer thread) ----
  Integer Interval() const { return FInterval.load(); }
  // Ignores a rate of 0, below 0 or not finite; a new interval takes effect
  // at once (the loop is woken and re-times its wait).
  virtual void SetFramePerSec(Double Value);
  virtual bool SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically);
  bool GetFlipHorizontally() const { return (FFlip.load() & 1) != 0; }
  bool GetFlipVertically() const { return (FFlip.load() & 2) != 0; }
  void SetFlipHorizontally(bool Value) { SetFlipHorizontallyFlipVertically(Value, GetFlipVertically()); }
  void SetFlipVertically(bool Value) { SetFlipHorizontallyFlipVertically(GetFlipHorizontally(), Value); }
  Integer Brightness() const { return FBrightness.load(); }
  Integer Contrast() const { return FContrast.load(); }
  virtual void SetBrightness(Integer Value) { FBrightness = Value; }
  virtual void SetContrast(Integer Value) { FContrast = Value; }
  Integer ZoomPercent() const { return FZoomPercent.load(); }
  // Stored only within 1..10000.
  void SetZoomPercent(Integer Value);
  const std::string& Alias() const { return FAlias; }
  // Whether the camera listens to the debug notices (1034, one per frame).
  void SetDebugDataAssigned(bool Value) { FDebugAssigned = Value; }

  // ---- devices (main thread) ----
  Integer VideoDeviceIndex() const { return FVideoDeviceIndex.load(); }
  Integer VideoDeviceCount() { return GetVideoDeviceCount(); }
  virtual Integer GetVideoDeviceCount() = 0;
  virtual std::string GetVideoDeviceList(Integer Index) = 0;
  virtual void SetVideoDeviceIndex(Integer Index) = 0;
  virtual void SetVideoDevice(Integer Index) { SetVideoDeviceIndex(Index); }
  virtual void SetVideoResolution(TKoVideoResolution Value) = 0;
  // The names of all devices, in order.
  virtual void CreateVideoDeviceList();
  // List cleared and filled from the device list when one was made.
  virtual void FillVideoDeviceList(TStrings* List);

  // Raised with the camera as sender, on the main thread: play starts (the
  // begin and the start event) and a playing stream ends (status 0).
  TNotifyEvent OnVideoStart;
  TNotifyEvent OnStartVideoStream;
  TKoCamDoneEvent OnEndVideoStream;

protected:
  void Execute() override;
  void TerminatedSet() override;
  // One frame into Frame and handed over; nothing while Aborting.
  virtual void NextFrame() = 0;
  // Called when a stop or the thread's end should cut a frame's waits short.
  virtual void CancelPendingWork() {}
  // Frame through the brightness and contrast filter (unless both are
  // neutral), then to the camera and, when it listens, a debug notice.
  void HandOver(Integer NeutralBrightness, Integer NeutralContrast, const std::string& Text);
  // Posts a debug notice (1034) with Value and Text to the camera.
  void PostDebug(Int64 Value, const std::string& Text);

  TKoxBitmap Frame;  // producer thread
  std::atomic<Integer> FVideoDeviceIndex{0};
  std::atomic<Integer> FBrightness{96};
  std::atomic<Integer> FContrast{4};
  std::string FAlias;                        // set by the constructor
  std::unique_ptr<TStringList> FDeviceList;  // main thread

private:
  std::unique_ptr<TEvent> FEvent;
  TKoCriticalSection FLock;  // held while the destructor frees FEvent
  std::atomic<Integer> FInterval{1000};
  std::atomic<bool> vPlay{false};
  std::atomic<bool> vStop{false};
  std::atomic<bool> FAborting{false};
  // Why Event was set: a frame is due now (RunVideo), or only the interval
  // changed (re-time the current wait).
  std::atomic<bool> FFrameDue{false};
  std::atomic<uint8_t> FFlip{0};
  std::atomic<Integer> FZoomPercent{100};
  std::atomic<bool> FDebugAssigned{false};
};

}  // namespace kelvora
