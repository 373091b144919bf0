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
#include "imaging/fmxZkoJpegMarkers.h"
#include "rtl/Mutex.h"
#include "rtl/SyncObjs.h"

struct _GstMessage;
struct _GstObject;
struct _GstSample;
struct _GstBus;
struct _GstPad;
struct _GstBuffer;

namespace kelvora {
class TKoxBitmap;
}

namespace kelvora::gst {

struct GstBuffer010;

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

  // Every setting the next pipeline is built from: the camera's and the
  // engine's own.
  TKoGstSettings EngineSettings() const;
  // Setters restart a playing pipeline where the change alters what it plays.
  void SetSourceDevice(TKoGSourceDevice Value) override;
  void SetSourceName(const std::string& Value) override;
  void SetSourcePort(Word Value) override;
  void SetDestDevice(TKoGDestDevice Value);
  void SetDestProtocol(TKoGProtocol Value);
  void SetDestFile(const std::string& Value);
  void SetDestHost(const std::string& Value);
  void SetDestPort(int32_t Value);
  void SetDeviceName(const std::string& Value);
  void SetDeviceIndex(int32_t Value);
  void SetUserAgent(const std::string& Value);
  void SetAutoRedirectURL(bool Value);
  void SetJPEGQuality(uint16_t Value);
  void SetFramePerSec(int32_t Value);
  void SetApplicationName(const std::string& Value);
  // The X11 window a window destination draws into (0: none).
  void SetControlDest(uintptr_t Window);
  void SetFlipHorizontally(bool Value) { SetFlipHorizontallyFlipVertically(Value, GetFlipVertically()); }
  void SetFlipVertically(bool Value) { SetFlipHorizontallyFlipVertically(GetFlipHorizontally(), Value); }
  bool GetFlipHorizontally() const { return (Flip() & 1) != 0; }
  bool GetFlipVertically() const { return (Flip() & 2) != 0; }

  TKoGState State() const { return FState.load(); }
  int32_t ErrorCode() const { return FErrorCode.load(); }
  // The object passed as Sender to the camera's stream events.
  std::atomic<TObject*> KoCameraEventSender{nullptr};
  // Build element by element under 1.0 too, also for network streams.
  std::atomic<bool> UseElementPlans{false};
  // Login attempts allowed before OnLoginFailed.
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
  // The application source's need-data signal (streaming thread): asks
  // OnNeedData for the size, then for the bytes, and pushes them stamped.
  void NeedData(_GstElement* AppSrc);
  // rtspsrc's pad-added signal (streaming thread): counts the streams it
  // plays, and those of them that are video.
  void SourcePadAdded(_GstPad* Pad);
  // The bytes an MJPEG HTTP source pushes (streaming thread): False drops
  // the buffer. Once a frame grew past MaxFrameSize without its end, nothing
  // passes and the engine thread ends the pipeline.
  bool SourceBytes(_GstBuffer* Buffer);

  // GStreamer 0.10 (its own callback record and buffer layout): installs the
  // sink's callbacks, which call the two below on the streaming thread.
  void AttachSink010(_GstElement* Sink, TKoGDestDevice Dest);
  // Logs the text of each structure of the preroll buffer's caps.
  void PrerollArrived010(GstBuffer010* Buffer);
  // OnNewData with the raw bytes, then (not for the memory destination)
  // OnNewImage with the frame when its caps are complete. An error (-5)
  // without buffer, caps or caps structure.
  int BufferArrived010(GstBuffer010* Buffer);

protected:
  void Execute() override;

private:
  // Ends says whether the state ends the play (the done event); a refused
  // login does not yet: another login, or the failure, comes first.
  void ChangeState(TKoGState AState, int32_t ErrorCode, bool Ends = true);
  bool BuildPipeline(const TKoGstSettings& S);
  // Puts the frame-size watch on the built source's bytes when it is an
  // MJPEG HTTP source (engine thread, before the pipeline plays).
  void WatchFrameSize(const TKoGstSettings& S);
  void HandleMessage(_GstMessage* Message);
  // The HTTP source's reply type, from its "http-headers" message.
  void NoteReplyType(_GstMessage* Message);
  // The proxy refused the login the HTTP source was given (engine thread).
  bool ProxyLoginRefused() const;
  // The encoding name in the caps of Source's "src" pad (an RTP stream's
  // codec, "JPEG" or "H264"); empty when it has none.
  static std::string SourceEncoding(_GstObject* Source);
  void Deliver(_GstSample* Sample);
  // acapture := the frame (top row first), then OnNewImage with it.
  void RaiseNewImage(const void* Data, int32_t Bpp, int32_t Width, int32_t Height);
  void ApplyWindow();
  // Fn on the main thread, the engine thread waiting.
  void RunOnMain(const std::function<void()>& Fn);
  // Stores a setting of the engine's own, restarting around it when asked.
  template <class Store>
  void Change(bool Restart, Store&& DoStore);

  std::unique_ptr<TEvent> FWakeEvent;
  mutable TKoxMutex FEngineLock;
  TKoGstSettings FEngine KOX_GUARDED_BY(FEngineLock);  // (only its own fields are used)
  std::string FApplicationName KOX_GUARDED_BY(FEngineLock);
  std::atomic<uintptr_t> FControlDest{0};

  // Engine thread only, except the atomics.
  TKoGstBuilt FBuilt;
  _GstBus* cur_bus = nullptr;
  bool FSinkCallbacks = false;
  // fStop is a stop asked for from outside: only the engine thread's loop
  // consumes it, so none is lost between a failed login and its retry.
  // FBusEnded: the bus said the pipeline ended (end of stream, error).
  std::atomic<bool> fRun{false}, fStop{false}, FBusEnded{false};
  // The engine thread is handling a request (a play, its logins, its stop).
  std::atomic<bool> FHandling{false};
  // The main thread runs one of the engine's calls (start, done, login): a
  // stop asked for inside it cannot wait for the engine, which waits for it.
  std::atomic<bool> FInMainCall{false};
  std::atomic<bool> IsPlay{false};
  std::atomic<int> FPipelineState{1};  // 1 null, 3 paused, 4 playing
  std::atomic<TKoGState> FState{kogsStart};
  std::atomic<int32_t> FErrorCode{0};
  std::atomic<bool> FReAuthentication{false};
  // A frame outgrew the limit (set by the streaming thread, read once the
  // bus loop has ended); whether frames within it had come on the same
  // connection, and bytes at all. A connection lost so, or one that brought
  // bytes and no frame, is a try: the pipeline is built again (FRebuild),
  // which connects again, at a part's start, until the last of
  // kKoStreamTries in a row ends the play with the reason.
  std::atomic<bool> FOutgrown{false}, FRebuild{false};
  std::atomic<bool> FSourceFrames{false}, FSourceBytes{false};
  // The bus told the end of a reply that brought bytes and no frame.
  std::atomic<bool> FNoFrameEnd{false};
  // The tries in a row so far, and whether the play running is one of them
  // (engine thread).
  int32_t FFailedTries = 0;
  bool FRetrying = false;
  // The MJPEG source's frame watch and limit (0: not watched): written by
  // the engine thread before the pipeline plays, then the streaming thread's.
  TKoJpegRunWatch FRunWatch;
  Int64 FFrameLimit = 0;
  // The connection of the play running was lost for a frame too large
  // (TooLarge) or for want of a frame, which Subject (the source's URL)
  // sent: the host is told why (FFrameOutgrew or FNoFrame say which), and
  // the pipeline is built again (FRebuild), until the last of
  // kKoStreamTries in a row ends the play with the error.
  void FailedTry(bool TooLarge, const std::string& Subject);
  int32_t FAuthCount = 0;
  // The built source: souphttpsrc given a proxy login, rtspsrc; and whether
  // souphttpsrc has told a reply's headers (its "http-headers" message).
  bool FSourceProxyLogin = false, FSourceRtsp = false, FSourceAnswered = false;
  std::atomic<int> FSourcePads{0}, FSourceVideoPads{0};
  bool FLoginResult = false;

  // Taken from the settings when a pipeline is built; read by the streaming
  // threads.
  std::atomic<bool> FSynchronizeNewImage{false}, FUseKoCameraBuffer{false};
  std::atomic<int32_t> FDropFrameDelayThreshold{0};
  std::atomic<bool> FDestMemory010{false};
  // Streaming threads only (one sink, one streaming thread at a time).
  uint64_t lastpts = 0, lastduration = 0;
  uint64_t timestamp = 0;   // of the next pushed buffer
  TKoGFramerate FPushRate;  // set before the pipeline plays
  std::unique_ptr<TKoxBitmap> acapture;
};

// Registers the engine's creator and support probe with the camera; loads
// nothing.
void fmxZkoGSTObject_Startup();
void fmxZkoGSTObject_Shutdown();

}  // namespace kelvora::gst
