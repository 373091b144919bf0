// The GStreamer engine thread of the camera. The camera's threads fill the
// settings and ask for play and stop; the engine thread builds the pipeline
// (a launch text under 1.0, elements under 0.10), polls its bus and reports
// states, errors and log texts; frames arrive on GStreamer's streaming
// threads and go straight to the frame events. Requests cross by the atomic
// flags fRun and fStop and the wake-up event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "camera/fmxZkoCamEngines.h"
#include "engines/fmxZkoGSTPipeline.h"
#include "engines/fmxZkoGSTPlans.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "rtl/SyncObjs.h"

struct _GstMessage;
struct _GstSample;
struct _GstBus;

namespace kelvora {
class TKoxBitmap;
}

namespace kelvora::gst {

using TKoGChangeStateEvent = std::function<void(TObject* Sender, TKoGState State)>;
using TKoGErrorEvent = std::function<void(TObject* Sender, int32_t Code, const std::string& Text)>;
using TKoGLogEvent = std::function<void(TObject* Sender, const std::string& Text)>;
using TKoImageEvent = std::function<void(TObject* Sender, TKoxBitmap* Frame)>;
// Pixel pointer, byte size, bits per pixel, width, height; rows top first,
// each padded to 4 bytes. Valid during the call only.
using TKoNewImageDataEvent =
    std::function<void(TObject* Sender, const void* Data, int32_t Size, int32_t BPP, int32_t Width, int32_t Height)>;
using TKoGNewDataEvent = std::function<void(TObject* Sender, const void* Data, int32_t Height, int32_t Width, int32_t Size)>;
using TKoGNeedData = std::function<int32_t(TObject* Sender, void* Buffer)>;

class TKoxGstreamer : public kelvora::TKoxGstreamer {
public:
  TKoxGstreamer(bool CreateSuspended, TObject* AOwner);
  ~TKoxGstreamer() override;

  // ---- the camera's entry points (its threads) ----
  void CreateVideoDevice() override {}
  void DestroyVideoDevice() {}
  void PlayVideoStream() override;
  bool StopAndWaitFor(bool IsWaiting) override;
  bool IsPlaying() override;
  bool IsStart() const { return IsPlay.load(); }
  void ClearCallbacks() override;
  TObject* GetOwner() const { return Owner; }

  // All settings at once, and one by one as the camera sets them; a setter
  // restarts a playing pipeline where the setting changes what it plays.
  TKoGstSettings Settings() const;
  void SetSettings(const TKoGstSettings& Value);
  void SetSourceDevice(TKoGSourceDevice Value);
  void SetSourceName(const std::string& Value);
  void SetSourcePort(uint16_t Value);
  void SetDestDevice(TKoGDestDevice Value);
  void SetDestProtocol(TKoGProtocol Value);
  void SetDestFile(const std::string& Value);
  void SetDestHost(const std::string& Value);
  void SetDestPort(int32_t Value);
  void SetDeviceName(const std::string& Value);
  void SetDeviceIndex(int32_t Value);
  void SetUserAgent(const std::string& Value);
  void SetFramePerSec(int32_t Value);
  // The X11 window a window destination draws into (0: none).
  void SetControlDest(uintptr_t Window);
  bool SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically);
  void SetFlipHorizontally(bool Value);
  void SetFlipVertically(bool Value);
  bool GetFlipHorizontally() const { return (Flip.load() & 1) != 0; }
  bool GetFlipVertically() const { return (Flip.load() & 2) != 0; }
  void SetBrightness(int32_t Value) { FBrightness = Value; }
  void SetContrast(int32_t Value) { FContrast = Value; }
  int32_t Brightness() const { return FBrightness.load(); }
  int32_t Contrast() const { return FContrast.load(); }
  void SetApplicationName(const std::string& Value);

  TKoGState State() const { return FState.load(); }
  int32_t ErrorCode() const { return FErrorCode.load(); }

  // ---- events ----
  TKoxGuardedEvent<TKoGChangeStateEvent> OnChangeState;  // engine thread
  TKoxGuardedEvent<TKoGErrorEvent> OnError;              // engine thread
  TKoxGuardedEvent<TKoGLogEvent> OnLog;                  // engine thread
  TKoxGuardedEvent<TKoImageEvent> OnNewImage;            // streaming thread, or main thread when synchronised
  TKoxGuardedEvent<TKoNewImageDataEvent> OnNewImageData;  // streaming thread
  TKoxGuardedEvent<TKoGNewDataEvent> OnNewData;           // streaming thread (0.10)
  TKoxGuardedEvent<TKoGNeedData> OnNeedData;              // streaming thread
  TKoxGuardedEvent<TKoOnLoginEvent> OnLogin;              // main thread
  TKoxGuardedEvent<TKoOnLoginFailedEvent> OnLoginFailed;  // engine thread
  TKoxGuardedEvent<TNotifyEvent> FStartVideoStream;       // main thread
  TKoxGuardedEvent<TKoCamDoneEvent> FDoneVideoStream;     // main thread

  std::atomic<TObject*> KoCameraEventSender{nullptr};
  std::atomic<bool> SynchronizeNewImage{false};
  std::atomic<bool> FUseKoCameraBuffer{false};
  std::atomic<int32_t> FDropFrameDelayThreshold{0};
  std::atomic<int32_t> FAuthMaxCount;

  // ---- run by the engine thread ----
  bool Play();
  bool Pause();
  bool Stop();
  // ReportError's two events.
  void DoError(int32_t Code, const std::string& Text);
  void DoLog(const std::string& Text);

  // The drop rule of the frame callback: deliver a buffer at Pts after one at
  // LastPts lasting LastDuration? (nanoseconds; unknown times never drop.)
  static bool ShouldDeliver(uint64_t Pts, uint64_t LastPts, uint64_t LastDuration, int32_t Threshold);

  // The sink's new-sample callback (streaming thread): the drop rule, then
  // delivery.
  void SampleArrived(_GstSample* Sample);

protected:
  void Execute() override;

private:
  void ChangeState(TKoGState AState, int32_t ErrorCode);
  bool BuildPipeline(const TKoGstSettings& S);
  void HandleMessage(_GstMessage* Message);
  void Deliver(_GstSample* Sample);
  void ApplyWindow();

  TObject* const Owner;
  std::unique_ptr<TEvent> FWakeEvent;
  mutable std::mutex FSettingsLock;
  TKoGstSettings FSettings;  // guarded by FSettingsLock
  std::string FApplicationName;  // guarded by FSettingsLock
  std::atomic<uintptr_t> FControlDest{0};

  // Engine thread only, except where marked.
  TKoGstBuilt FBuilt;
  _GstBus* cur_bus = nullptr;
  bool FSinkCallbacks = false;
  std::atomic<bool> fRun{false}, fStop{false};
  std::atomic<bool> IsPlay{false};
  std::atomic<int> FPipelineState{1};  // 1 null, 3 paused, 4 playing
  std::atomic<TKoGState> FState{kogsStart};
  std::atomic<int32_t> FErrorCode{0};
  std::atomic<bool> FReAuthentication{false};
  int32_t FAuthCount = 0;
  bool FLoginResult = false;
  std::atomic<int> Flip{0};
  std::atomic<int32_t> FBrightness{0}, FContrast{0};

  // Streaming threads only (one sink, one streaming thread at a time).
  uint64_t lastpts = 0, lastduration = 0;
  std::unique_ptr<TKoxBitmap> acapture;
};

// Registers the engine's creator and support probe with the camera; loads
// nothing.
void fmxZkoGSTObject_Startup();
void fmxZkoGSTObject_Shutdown();

}  // namespace kelvora::gst
