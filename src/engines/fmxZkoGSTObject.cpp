#include "engines/fmxZkoGSTObject.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoGSTErrors.h"
#include "engines/fmxZkoGStreamer_Api.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoType_Threads.h"
#include "net/fmxZkoInetTypes.h"
#include "net/fmxZkoURL.h"
#include "rtl/Mutex.h"
#include "rtl/Thread.h"

namespace kelvora::gst {

namespace {

// A URL whose scheme the launch text turns into its own source.
bool IsStreamURL(const std::string& Name) {
  return StartsWithNoCase(Name, "rtsp://") || StartsWithNoCase(Name, "udp://") ||
         StartsWithNoCase(Name, "http://");
}

GstFlowReturn NewPreroll(GstAppSink* Sink, gpointer) {
  if (GstSample* sample = KoGst().gst_app_sink_pull_preroll(Sink))
    KoGst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
  return GST_FLOW_OK;
}

GstFlowReturn NewSample(GstAppSink* Sink, gpointer UserData) {
  if (GstSample* sample = KoGst().gst_app_sink_pull_sample(Sink)) {
    static_cast<TKoxGstreamer*>(UserData)->SampleArrived(sample);
    KoGst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
  }
  return GST_FLOW_OK;
}

// 0.10's sink callbacks. Without an engine there is nothing to deliver to.
int NewPreroll010(void* Sink, void* UserData) {
  auto* buffer =
      reinterpret_cast<GstBuffer010*>(KoGst().gst_app_sink_pull_preroll(static_cast<GstAppSink*>(Sink)));
  if (!buffer) return GST_FLOW_OK;
  if (UserData) static_cast<TKoxGstreamer*>(UserData)->PrerollArrived010(buffer);
  KoGst().gst_mini_object_unref(reinterpret_cast<GstMiniObject*>(buffer));
  return GST_FLOW_OK;
}

int NewBuffer010(void* Sink, void* UserData) {
  auto* buffer =
      reinterpret_cast<GstBuffer010*>(KoGst().gst_app_sink_pull_buffer(static_cast<GstAppSink*>(Sink)));
  int result = GST_FLOW_OK;
  if (UserData) {
    // Exceptions never cross into GStreamer's thread.
    try {
      result = static_cast<TKoxGstreamer*>(UserData)->BufferArrived010(buffer);
    } catch (...) {
    }
  }
  if (buffer) KoGst().gst_mini_object_unref(reinterpret_cast<GstMiniObject*>(buffer));
  return result;
}

int NewBufferList010(void*, void*) { return GST_FLOW_OK; }

void NeedDataSignal(GstElement* AppSrc, guint, gpointer UserData) {
  static_cast<TKoxGstreamer*>(UserData)->NeedData(AppSrc);
}

void SourcePadAddedSignal(GstElement*, GstPad* Pad, gpointer UserData) {
  static_cast<TKoxGstreamer*>(UserData)->SourcePadAdded(Pad);
}

GstPadProbeReturn SourceBytesProbe(GstPad*, GstPadProbeInfo* Info, gpointer UserData) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(Info);
  if (!buffer) return GST_PAD_PROBE_OK;
  return static_cast<TKoxGstreamer*>(UserData)->SourceBytes(buffer) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// GStreamer's code of a stream that failed: a frame too large ends it so.
constexpr int32_t kGstStreamFailed = GST_STREAM_ERROR_FAILED;

// What the engine says for a proxy that refused the login it was given, as
// for any error reply: the phrase and its status note.
constexpr const char* kProxyLoginRefused = "Error: Proxy Authentication Required (HTTP 407)";

// A frame the application hands over is at most this large (8K RGBA).
constexpr uint32_t kMaxPushBytes = 7680u * 4320u * 4u;

// One poll round of the engine thread: a stop request is seen within it.
constexpr GstClockTime kPollRound = 100 * GST_MSECOND;
// GStreamer's bus holds few messages per frame; a round drains them all but
// never runs away with a flooding pipeline.
constexpr int kMessagesPerRound = 1000;

std::string StructureText(const GstStructure* S) {
  const auto& api = KoGst();
  if (api.gst_structure_to_string) {
    gchar* text = api.gst_structure_to_string(S);
    std::string out = text ? text : "";
    if (text) api.g_free(text);
    return out;
  }
  std::string out = api.gst_structure_get_name(S);
  const gint n = api.gst_structure_n_fields(S);
  for (gint i = 0; i < n; ++i) {
    const gchar* field = api.gst_structure_nth_field_name(S, static_cast<guint>(i));
    out += std::string(" ") + (field ? field : "") + ":" +
           (field ? api.g_type_name(api.gst_structure_get_field_type(S, field)) : "");
  }
  return out;
}

}  // namespace

TKoxGstreamer::TKoxGstreamer(bool CreateSuspended, TObject* AOwner)
    : kelvora::TKoxGstreamer(CreateSuspended, AOwner),
      FAuthMaxCount(std::max<int32_t>(1, glLoginAttemptCount.load())),
      FWakeEvent(std::make_unique<TEvent>(false, false)),
      acapture(std::make_unique<TKoxBitmap>()) {
  Event = FWakeEvent.get();
}

TKoxGstreamer::~TKoxGstreamer() {
  // Freed by delete the body may still be running: it stops its pipeline as
  // it ends. A pipeline left by a thread that never ran is released here.
  TerminateAndWait();
  if (FBuilt.Pipeline) Stop();
  Event = nullptr;
}

// ---- the camera's side ----

void TKoxGstreamer::PlayVideoStream() {
  // A play asked for now replaces a stop the engine has not yet taken.
  fStop = false;
  fRun = true;
  FWakeEvent->SetEvent();
}

bool TKoxGstreamer::IsPlaying() {
  return fRun.load() || IsPlay.load() || FPipelineState.load() == 4 || FHandling.load();
}

bool TKoxGstreamer::StopAndWaitFor(bool IsWaiting) {
  const bool playing = IsPlaying();
  fStop = true;
  FWakeEvent->SetEvent();
  // Only a running engine thread can answer; KoxWait lets the main thread run
  // the engine's synchronised calls meanwhile. Inside one of them the engine
  // waits for this thread: it takes the stop once the call returns.
  if (IsWaiting && TThread::CurrentThread() != this && !FInMainCall.load())
    while (IsPlaying() && IsState.load() == kotsRun) KoxWait(50);
  return playing;
}

void TKoxGstreamer::RunOnMain(const std::function<void()>& Fn) {
  TThread::Synchronize(this, [&] {
    FInMainCall = true;
    try {
      Fn();
    } catch (...) {
      FInMainCall = false;
      throw;
    }
    FInMainCall = false;
  });
}

TKoGstSettings TKoxGstreamer::EngineSettings() const {
  TKoGstSettings all;
  {
    TKoxMutexLock lock(FEngineLock);
    all = FEngine;
  }
  static_cast<TKoGSettings&>(all) = Settings();
  return all;
}

template <class Store>
void TKoxGstreamer::Change(bool Restart, Store&& DoStore) {
  const auto store = [&] {
    TKoxMutexLock lock(FEngineLock);
    DoStore(FEngine);
  };
  if (Restart && IsPlaying()) {
    StopAndWaitFor(true);
    store();
    PlayVideoStream();
  } else {
    store();
  }
}

namespace {
bool NamedSource(TKoGSourceDevice Kind) {
  return Kind == kogdsRTSP || Kind == kogdsMJPEG || Kind == kogdsFile || Kind == kogdsHTTP;
}
}  // namespace

void TKoxGstreamer::SetSourceDevice(TKoGSourceDevice Value) {
  Change(true, [&](TKoGstSettings&) { kelvora::TKoxGstreamer::SetSourceDevice(Value); });
}
void TKoxGstreamer::SetSourceName(const std::string& Value) {
  Change(NamedSource(SourceDevice()), [&](TKoGstSettings&) { kelvora::TKoxGstreamer::SetSourceName(Value); });
}
void TKoxGstreamer::SetSourcePort(Word Value) {
  Change(true, [&](TKoGstSettings&) { kelvora::TKoxGstreamer::SetSourcePort(Value); });
}
void TKoxGstreamer::SetDestDevice(TKoGDestDevice Value) {
  Change(true, [&](TKoGstSettings& E) { E.DestDevice = Value; });
}
void TKoxGstreamer::SetDestProtocol(TKoGProtocol Value) {
  if (EngineSettings().DestProtocol == Value) return;
  Change(true, [&](TKoGstSettings& E) { E.DestProtocol = Value; });
}
void TKoxGstreamer::SetDestFile(const std::string& Value) {
  if (EngineSettings().DestFile == Value) return;
  Change(true, [&](TKoGstSettings& E) { E.DestFile = Value; });
}
void TKoxGstreamer::SetDestHost(const std::string& Value) {
  Change(true, [&](TKoGstSettings& E) { E.DestHost = Value; });
}
void TKoxGstreamer::SetDestPort(int32_t Value) {
  Change(true, [&](TKoGstSettings& E) { E.DestPort = Value; });
}
void TKoxGstreamer::SetDeviceName(const std::string& Value) {
  Change(SourceDevice() == kogdsDeviceName, [&](TKoGstSettings& E) { E.DeviceName = Value; });
}
void TKoxGstreamer::SetDeviceIndex(int32_t Value) {
  Change(SourceDevice() == kogdsWebCam, [&](TKoGstSettings& E) { E.DeviceIndex = Value; });
}
void TKoxGstreamer::SetUserAgent(const std::string& Value) {
  Change(SourceDevice() == kogdsHTTP, [&](TKoGstSettings& E) { E.UserAgent = Value; });
}
void TKoxGstreamer::SetAutoRedirectURL(bool Value) {
  Change(false, [&](TKoGstSettings& E) { E.AutoRedirectURL = Value; });
}
void TKoxGstreamer::SetJPEGQuality(uint16_t Value) {
  Change(false, [&](TKoGstSettings& E) { E.JPEGQuality = Value; });
}
void TKoxGstreamer::SetFramePerSec(int32_t Value) {
  Change(true, [&](TKoGstSettings&) {
    TKoGVideoFormat format = SourceVideoFormat();
    format.framerate = TKoGFramerate{Value, 1};
    SetSourceVideoFormat(format);
  });
}

void TKoxGstreamer::SetApplicationName(const std::string& Value) {
  TKoxMutexLock lock(FEngineLock);
  FApplicationName = Value;
}

void TKoxGstreamer::SetControlDest(uintptr_t Window) {
  if (FControlDest.exchange(Window) == Window) return;
  // The pipeline belongs to the engine thread: a playing window pipeline is
  // built again and takes the window then.
  if (EngineSettings().DestDevice == kogddWindow && IsPlaying()) {
    StopAndWaitFor(true);
    PlayVideoStream();
  }
}

// GStreamer's texts may quote a location: no credentials leave with them.
void TKoxGstreamer::DoError(int32_t Code, const std::string& Text) {
  OnError.Raise(this, Code, KoxStripUserInfo(Text));
}
void TKoxGstreamer::DoLog(const std::string& Text) { OnLog.Raise(this, KoxStripUserInfo(Text)); }

// ---- the engine thread ----

void TKoxGstreamer::Execute() {
  IsState = kotsRun;
  TKoStateFinisher finisher(this);
  SetName();
  while (!Terminated()) {
    if (FWakeEvent->WaitFor(INFINITE) != wrSignaled || Terminated()) break;
    FHandling = true;
    do {
      if (FReAuthentication) fRun = true;
      FRetrying = FRebuild.exchange(false);
      if (FRetrying) fRun = true;
      if (fStop) fRun = false;  // a stop asked for wins over a play not begun
      if (fRun) Play();
      // A stop asked for ends a pending login or rebuild too; the bus's own
      // end does not.
      const bool busEnded = FBusEnded.exchange(false);
      if (fStop.exchange(false)) {
        FReAuthentication = false;
        FRebuild = false;
        Stop();
      } else if (busEnded) {
        Stop();
      }
    } while ((FReAuthentication || FRebuild) && !Terminated());
    FHandling = false;
  }
  Stop();
}

void TKoxGstreamer::ChangeState(TKoGState AState, int32_t ErrorCode, bool Ends) {
  if (FState.exchange(AState) == AState) return;
  OnChangeState.Raise(this, AState);
  TObject* sender = KoCameraEventSender.load();
  switch (AState) {
    case kogsPlaying:
      if (OnStartVideoStream) RunOnMain([&] { OnStartVideoStream.Raise(sender); });
      break;
    case kogsStopping:
    case kogsError:
      FErrorCode = AState == kogsError ? ErrorCode : 0;
      if (Ends && OnDoneVideoStream) RunOnMain([&] { OnDoneVideoStream.Raise(sender, FErrorCode.load()); });
      break;
    default:
      break;
  }
}

bool TKoxGstreamer::Play() {
  fRun = false;
  FBusEnded = false;
  FFrameOutgrew = 0;
  FNoFrame = false;
  SetReplyType("");
  // A play asked for starts the tries anew; one the engine builds again
  // after a lost connection goes on counting.
  if (!FRetrying) FFailedTries = 0;
  FRetrying = false;
  FPipelineState = 1;
  FState = kogsStart;
  if (IsPlay.load() || FPipelineState.load() == 4) return false;
  const TKoGstSettings settings = EngineSettings();

  if (!FReAuthentication) {
    FAuthCount = 0;
  } else {
    FReAuthentication = false;
    ++FAuthCount;
    const int32_t maxCount = FAuthMaxCount.load();
    if (FAuthCount < maxCount && OnLogin) {
      std::string user = settings.UserName, password = settings.UserPassword;
      bool proceed = false;
      // The credentials travel in their own arguments, never in the URL.
      const std::string url = KoxMaskURL(settings.SourceName);
      RunOnMain([&] { OnLogin.Raise(GetOwner(), url, user, password, proceed); });
      FLoginResult = proceed;
      // Declined, the refusal ends the play.
      if (!FLoginResult) {
        ChangeState(kogsError, GST_RESOURCE_ERROR_NOT_AUTHORIZED);
        return false;
      }
      SetUserName(user);
      SetUserPassword(password);
    } else {
      // The failure is told before the end of the play.
      OnLoginFailed.Raise(KoCameraEventSender.load(), KoxMaskURL(settings.SourceName));
      ChangeState(kogsError, GST_RESOURCE_ERROR_NOT_AUTHORIZED);
      return false;
    }
  }

  IsPlay = true;
  const TKoGstSettings build = EngineSettings();
  FSynchronizeNewImage = build.SynchronizeNewImage;
  FUseKoCameraBuffer = build.UseKoCameraBuffer;
  FDropFrameDelayThreshold = build.DropFrameDelayThreshold;
  lastpts = lastduration = 0;  // no streaming thread runs before the build
  if (!BuildPipeline(build)) {
    Stop();
    return false;
  }
  // The source itself: a launch text's and an element plan's are named apart.
  FSourceProxyLogin = !ElementPropertyText(FBuilt.Source, "proxy-id").empty();
  FSourceRtsp = build.SourceDevice == kogdsRTSP || StartsWithNoCase(build.SourceName, "rtsp://");
  FSourceAnswered = false;
  FSourcePads = 0;
  FSourceVideoPads = 0;
  if (FSourceRtsp && FBuilt.Source && !KoGst().Is010)
    KoGst().g_signal_connect_data(FBuilt.Source, "pad-added",
                                  reinterpret_cast<GCallback>(&SourcePadAddedSignal), this, nullptr,
                                  static_cast<GConnectFlags>(0));
  WatchFrameSize(build);
  cur_bus = KoGst().gst_pipeline_get_bus(reinterpret_cast<GstPipeline*>(FBuilt.Pipeline));
  KoGst().gst_element_set_state(FBuilt.Pipeline, GST_STATE_PLAYING);
  FPipelineState = 4;

  // No bus watch: the default GLib context may belong to Qt's main thread.
  // Each round waits up to one poll round and drains what is pending.
  while (!fStop && !FBusEnded && !Terminated() && FPipelineState.load() != 1) {
    GstMessage* message = KoGst().gst_bus_timed_pop(cur_bus, kPollRound);
    for (int i = 0; message && i < kMessagesPerRound; ++i) {
      HandleMessage(message);
      KoGst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
      message = fStop || FBusEnded ? nullptr : KoGst().gst_bus_pop(cur_bus);
    }
    if (message) KoGst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
  }
  if (FOutgrown.load() && !fStop) {
    // The source's reply type, if its message is still queued.
    for (GstMessage* message = KoGst().gst_bus_pop(cur_bus); message;
         message = KoGst().gst_bus_pop(cur_bus)) {
      NoteReplyType(message);
      KoGst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
    }
    const std::string type = ReplyType();
    if (!FSourceFrames.load() && !type.empty() && !KoxIsVideoContentType(type)) {
      // A page that grew past the bound is no frame: not video.
      const std::string text = "Error: the reply is " + type + ", not a video stream";
      DoLog(text);
      DoError(kGstStreamFailed, text);
      ChangeState(kogsError, kGstStreamFailed);
    } else {
      FailedTry(true, build.SourceName);
    }
  } else if (FNoFrameEnd.exchange(false) && !fStop) {
    FailedTry(false, build.SourceName);
  }
  return true;
}

void TKoxGstreamer::FailedTry(bool TooLarge, const std::string& Subject) {
  if (FSourceFrames.load()) FFailedTries = 0;
  const bool last = ++FFailedTries >= kKoStreamTries;
  FFrameOutgrew = TooLarge ? FFrameLimit : 0;
  FNoFrame = !TooLarge;
  const std::string what = TooLarge ? KoxFrameTooLargeText(KoxMaskURL(Subject), FFrameLimit)
                                    : KoxSourceFailureText(kosfNoFrame, KoxMaskURL(Subject), "");
  // The host reads why (the camera words it from FFrameOutgrew or FNoFrame)
  // whether or not the engine connects again.
  DoError(kGstStreamFailed, "Error: " + what);
  if (last) {
    DoLog("Error: " + what);
    ChangeState(kogsError, kGstStreamFailed);
    return;
  }
  DoLog(what + "; connecting again (try " + std::to_string(FFailedTries + 1) + " of " +
        std::to_string(kKoStreamTries) + ")");
  // The frame is dropped with its connection; a new one starts at a part.
  FRebuild = true;
}

void TKoxGstreamer::NoteReplyType(GstMessage* Message) {
  const auto& api = KoGst();
  if (GST_MESSAGE_TYPE(Message) != GST_MESSAGE_ELEMENT ||
      GST_MESSAGE_SRC(Message) != reinterpret_cast<GstObject*>(FBuilt.Source) || !api.gst_value_get_structure)
    return;
  const GstStructure* s = api.gst_message_get_structure(Message);
  const gchar* name = s ? api.gst_structure_get_name(s) : nullptr;
  if (!name || std::strcmp(name, "http-headers") != 0) return;
  const GValue* value = api.gst_structure_get_value(s, "response-headers");
  const GstStructure* headers = value ? api.gst_value_get_structure(value) : nullptr;
  if (!headers) return;
  const gint n = api.gst_structure_n_fields(headers);
  for (gint i = 0; i < n; ++i) {
    const gchar* field = api.gst_structure_nth_field_name(headers, static_cast<guint>(i));
    if (!field || strcasecmp(field, "Content-Type") != 0) continue;
    if (const gchar* type = api.gst_structure_get_string(headers, field)) SetReplyType(type);
    return;
  }
}

void TKoxGstreamer::WatchFrameSize(const TKoGstSettings& S) {
  FOutgrown = false;
  FSourceFrames = false;
  FSourceBytes = false;
  FNoFrameEnd = false;
  FRunWatch = TKoJpegRunWatch(S.MaxFrameSize);
  FFrameLimit = 0;
  const auto& api = KoGst();
  // An HTTP source of MJPEG: its bytes are JPEG images in multipart parts.
  // A launch text of the application's own names no source to watch.
  if (api.Is010 || !api.gst_pad_add_probe || !FBuilt.Source || S.MaxFrameSize <= 0 ||
      S.SourceVideoFormat.VideoType != kogfJPEG || !S.LaunchString.empty() ||
      !(IsPlainHTTPURL(S.SourceName) || IsHTTPSURL(S.SourceName)))
    return;
  GstPad* pad = api.gst_element_get_static_pad(FBuilt.Source, "src");
  if (!pad) return;
  FFrameLimit = S.MaxFrameSize;
  api.gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &SourceBytesProbe, this, nullptr);
  api.gst_object_unref(pad);
}

bool TKoxGstreamer::SourceBytes(GstBuffer* Buffer) {
  if (FOutgrown.load()) return false;
  const auto& api = KoGst();
  GstMapInfo map;
  if (!api.gst_buffer_map(Buffer, &map, GST_MAP_READ)) return true;
  FRunWatch.Add(map.data, static_cast<int64_t>(map.size));
  api.gst_buffer_unmap(Buffer, &map);
  if (map.size > 0) FSourceBytes = true;
  if (FRunWatch.Frames() > 0) FSourceFrames = true;
  if (!FRunWatch.Over()) return true;
  FOutgrown = true;
  // The engine thread's bus loop ends within a round.
  FBusEnded = true;
  return false;
}

bool TKoxGstreamer::BuildPipeline(const TKoGstSettings& S) {
  const auto& api = KoGst();
  {
    TKoxMutexLock lock(FEngineLock);
    if (!FApplicationName.empty()) api.g_set_application_name(FApplicationName.c_str());
  }
  // A launch text describes network streams into the grabber; everything
  // else (and everything under 0.10) is built element by element.
  const bool network = S.SourceDevice == kogdsRTSP || S.SourceDevice == kogdsHTTP ||
                       S.SourceDevice == kogdsUDP || S.SourceDevice == kogdsMJPEG ||
                       IsStreamURL(S.SourceName);
  const bool launch = !api.Is010 && !UseElementPlans.load() && S.DestDevice == kogddGrabber &&
                      (!S.LaunchString.empty() || network);
  // A port that is no TCP port (a source element might wrap it around into
  // one), or a scheme souphttpsrc would ask for over HTTP: no source is made.
  if (const std::string refused = network ? KoxGstURLRefusal(S.SourceName) : std::string();
      !refused.empty()) {
    ReportError(this, 4106, GetErrorMessage(4106) + " (" + refused + ")");
    ChangeState(kogsError, 4106);
    return false;
  }
  const bool ok = launch ? InstantiateLaunch(BuildLaunch(S), FBuilt)
                         : InstantiatePlan(BuildElementPlan(S, api.Is010), FBuilt);
  if (!ok) {
    ReportError(this, FBuilt.ErrorCode, FBuilt.ErrorText);
    ChangeState(kogsError, FBuilt.ErrorCode);
    return false;
  }
  if (api.Is010 && FBuilt.Sink && (S.DestDevice == kogddGrabber || S.DestDevice == kogddMemory))
    AttachSink010(FBuilt.Sink, S.DestDevice);
  if (!api.Is010 && FBuilt.Sink && (S.DestDevice == kogddGrabber || S.DestDevice == kogddMemory)) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_preroll = &NewPreroll;
    callbacks.new_sample = &NewSample;
    api.gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink*>(FBuilt.Sink), &callbacks, this, nullptr);
    FSinkCallbacks = true;
    api.g_object_set(FBuilt.Sink, "drop", static_cast<gboolean>(FALSE), kGstEnd);
  }
  if (FBuilt.AppSrc) {
    timestamp = 0;
    FPushRate = S.SourceVideoFormat.framerate;
    api.g_object_set(FBuilt.AppSrc, "stream-type", static_cast<gint>(GST_APP_STREAM_TYPE_STREAM), "format",
                     static_cast<gint>(GST_FORMAT_TIME), kGstEnd);
    api.g_signal_connect_data(FBuilt.AppSrc, "need-data", reinterpret_cast<GCallback>(&NeedDataSignal), this,
                              nullptr, static_cast<GConnectFlags>(0));
  }
  if (S.DestDevice == kogddWindow) ApplyWindow();
  return true;
}

void TKoxGstreamer::SourcePadAdded(GstPad* Pad) {
  const auto& api = KoGst();
  if (!Pad || !api.gst_pad_query_caps) return;
  // rtspsrc's pads carry their stream's caps ("application/x-rtp,
  // media=audio, ...").
  bool video = false;
  if (GstCaps* caps = api.gst_pad_query_caps(Pad, nullptr)) {
    if (api.gst_caps_get_size(caps) > 0)
      if (const GstStructure* s = api.gst_caps_get_structure(caps, 0))
        if (const gchar* media = api.gst_structure_get_string(s, "media"))
          video = std::strcmp(media, "video") == 0;
    api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
  }
  ++FSourcePads;
  if (video) ++FSourceVideoPads;
}

void TKoxGstreamer::NeedData(GstElement* AppSrc) {
  const auto& api = KoGst();
  const TKoGNeedData need = OnNeedData.Get();
  if (!need) return;
  uint32_t size = 0;
  try {
    size = need(this, nullptr);
  } catch (...) {
    return;
  }
  if (size == 0 || size > kMaxPushBytes) return;
  GstBuffer* buffer = api.gst_buffer_new_allocate(nullptr, size, nullptr);
  if (!buffer) return;
  GstMapInfo map;
  uint32_t filled = 0;
  if (api.gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    try {
      filled = need(this, map.data);
    } catch (...) {
      filled = 0;
    }
    api.gst_buffer_unmap(buffer, &map);
  }
  if (filled != 0 && FPushRate.frames > 0 && FPushRate.sec > 0) {
    const GstClockTime duration =
        api.gst_util_uint64_scale_int(static_cast<guint64>(FPushRate.sec) * GST_SECOND, 1, FPushRate.frames);
    GST_BUFFER_PTS(buffer) = timestamp;
    GST_BUFFER_DURATION(buffer) = duration;
    timestamp += duration;
  }
  // Nothing filled: nothing to push this time.
  GstFlowReturn result = GST_FLOW_OK;
  if (filled != 0) api.g_signal_emit_by_name(AppSrc, "push-buffer", buffer, &result);
  api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(buffer));
  if (result != GST_FLOW_OK) StopAndWaitFor(false);
}

void TKoxGstreamer::ApplyWindow() {
  const uintptr_t window = FControlDest.load();
  if (!window || !FBuilt.Sink) return;
  const auto& api = KoGst();
  if (api.Is010)
    api.gst_x_overlay_set_window_handle(FBuilt.Sink, window);
  else
    api.gst_video_overlay_set_window_handle(reinterpret_cast<GstVideoOverlay*>(FBuilt.Sink), window);
}

bool TKoxGstreamer::Pause() {
  if (FPipelineState.load() != 4 || !FBuilt.Pipeline) return false;
  KoGst().gst_element_set_state(FBuilt.Pipeline, GST_STATE_PAUSED);
  FPipelineState = 3;
  return true;
}

bool TKoxGstreamer::Stop() {
  const bool playing = IsPlay.load() || FPipelineState.load() == 4;
  if (FBuilt.Pipeline) {
    const auto& api = KoGst();
    if (FBuilt.Sink && FSinkCallbacks) {
      GstAppSinkCallbacks none{};
      api.gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink*>(FBuilt.Sink), &none, nullptr, nullptr);
    }
    if (cur_bus) api.gst_object_unref(cur_bus);
    ReleasePipeline(FBuilt);
  }
  FSinkCallbacks = false;
  cur_bus = nullptr;
  FPipelineState = 1;
  IsPlay = false;
  return playing;
}

std::string TKoxGstreamer::SourceEncoding(GstObject* Source) {
  const auto& api = KoGst();
  if (!Source || api.Is010 || !api.gst_pad_query_caps) return {};
  // The RTP source inside rtspsrc whose stream found no depayloader carries
  // the stream's caps ("application/x-rtp, encoding-name=JPEG, ...").
  GstPad* pad = api.gst_element_get_static_pad(reinterpret_cast<GstElement*>(Source), "src");
  if (!pad) return {};
  std::string encoding;
  if (GstCaps* caps = api.gst_pad_query_caps(pad, nullptr)) {
    if (api.gst_caps_get_size(caps) > 0)
      if (const GstStructure* s = api.gst_caps_get_structure(caps, 0))
        if (const gchar* name = api.gst_structure_get_string(s, "encoding-name")) encoding = name;
    api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
  }
  api.gst_object_unref(pad);
  // A name as the camera's reason quotes it.
  std::string clean;
  for (char c : encoding)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') clean.push_back(c);
  return clean.substr(0, 32);
}

bool TKoxGstreamer::ProxyLoginRefused() const {
  // souphttpsrc, given a proxy login, tells no 407 to it: it announces no
  // reply ("http-headers") and passes the proxy's page on as the stream.
  return FSourceProxyLogin && !FSourceAnswered;
}

void TKoxGstreamer::HandleMessage(GstMessage* Message) {
  const auto& api = KoGst();
  switch (GST_MESSAGE_TYPE(Message)) {
    case GST_MESSAGE_EOS:
      DoLog("loop quit");
      if (FFrameLimit > 0 && FSourceBytes.load() && !FSourceFrames.load() && !ProxyLoginRefused()) {
        // The watched source's reply ended after bytes and no frame: a try
        // (Play decides, once the bus loop has ended).
        FNoFrameEnd = true;
      } else if (ProxyLoginRefused()) {
        // The proxy's refusal had no page: it ended the stream at once.
        const std::string text = kProxyLoginRefused;
        DoLog(text);
        DoError(GST_RESOURCE_ERROR_NOT_AUTHORIZED, text);
        ChangeState(kogsError, GST_RESOURCE_ERROR_NOT_AUTHORIZED);
      } else {
        ChangeState(kogsStopping, 0);
      }
      FBusEnded = true;
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      api.gst_message_parse_error(Message, &error, &debug);
      int32_t code = -1;
      bool refused = false;
      if (error) {
        std::string text = std::string("Error: ") + (error->message ? error->message : "");
        // GStreamer's own text for a stream whose codec the pipeline was not
        // built for is a bare "Internal data stream error"; only its debug
        // part says why, and the source's caps which codec came.
        if (debug && std::strstr(debug, "not-linked")) {
          const std::string encoding = SourceEncoding(GST_MESSAGE_SRC(Message));
          if (FSourcePads.load() > 0 && FSourceVideoPads.load() == 0)
            text += " (not-linked, no video stream)";  // sound alone: no format would take it
          else
            text += encoding.empty() ? " (not-linked)" : " (not-linked, encoding-name=" + encoding + ")";
        }
        // An error reply's text is its phrase alone ("Not Found"): the
        // status comes from the debug part.
        const bool fromSource = GST_MESSAGE_SRC(Message) == reinterpret_cast<GstObject*>(FBuilt.Source);
        int http = debug ? HttpStatusOfDebug(debug) : 0;
        code = error->code;
        std::string rtspPhrase;
        const int rtsp =
            http == 0 && debug && fromSource && FSourceRtsp ? RtspStatusOfDebug(debug, rtspPhrase) : 0;
        if (rtsp != 0) {
          // rtspsrc's text is its own ("Not found"); the reply's phrase is
          // in the debug part.
          text = "Error: " +
                 (rtspPhrase.empty() ? std::string(error->message ? error->message : "") : rtspPhrase) +
                 " (RTSP " + std::to_string(rtsp) + ")";
        } else if (http == 0 && !fromSource && ProxyLoginRefused()) {
          // Whatever fails downstream of the page is the proxy's refusal.
          text = kProxyLoginRefused;
          code = GST_RESOURCE_ERROR_NOT_AUTHORIZED;
        }
        if (http != 0) text += " (HTTP " + std::to_string(http) + ")";
        const std::string type = ReplyType();
        if (http == 0 && rtsp == 0 && FFrameLimit > 0 && FSourceBytes.load() && !FSourceFrames.load() &&
            (type.empty() || KoxIsVideoContentType(type)) && !ProxyLoginRefused()) {
          // The watched source brought bytes that made no frame (a file of
          // another kind, say): a try, as on the other roads (Play decides,
          // once the bus loop has ended).
          DoLog(text);
          api.g_error_free(error);
          if (debug) api.g_free(debug);
          FNoFrameEnd = true;
          FBusEnded = true;
          break;
        }
        // Only the server's 401 asks for the camera's credentials again; a
        // 403 or the proxy's 407 is refused the same way by GStreamer.
        const int status = http != 0 ? http : rtsp;
        refused = error->domain == api.gst_resource_error_quark() &&
                  code == GST_RESOURCE_ERROR_NOT_AUTHORIZED && (status == 0 || status == 401);
        DoLog(text);
        DoError(code, text);
        api.g_error_free(error);
      }
      // A refused login ends the play only when no other login follows
      // (Play decides, and tells the failure first).
      FReAuthentication = refused;
      ChangeState(kogsError, code, !refused);
      if (debug) api.g_free(debug);
      FBusEnded = true;
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Elements change state before their pipeline does: only the
      // pipeline's own changes are the engine's state.
      if (GST_MESSAGE_SRC(Message) != reinterpret_cast<GstObject*>(FBuilt.Pipeline)) break;
      GstState oldState, newState;
      api.gst_message_parse_state_changed(Message, &oldState, &newState, nullptr);
      DoLog(std::string("State: ") + api.gst_element_state_get_name(oldState) + " - " +
            api.gst_element_state_get_name(newState));
      if (newState == GST_STATE_PAUSED) ChangeState(kogsPause, 0);
      if (newState == GST_STATE_PLAYING) ChangeState(kogsPlaying, 0);
      break;
    }
    default: {
      const gchar* typeName = api.gst_message_type_get_name(GST_MESSAGE_TYPE(Message));
      std::string text = typeName ? typeName : "";
      if (const GstStructure* s = api.gst_message_get_structure(Message)) {
        if (GST_MESSAGE_TYPE(Message) == GST_MESSAGE_ELEMENT &&
            GST_MESSAGE_SRC(Message) == reinterpret_cast<GstObject*>(FBuilt.Source))
          if (const gchar* name = api.gst_structure_get_name(s))
            if (std::strcmp(name, "http-headers") == 0) {
              FSourceAnswered = true;
              NoteReplyType(Message);
            }
        text += " - " + StructureText(s);
      }
      DoLog(text);
      break;
    }
  }
}

// ---- the streaming threads ----

bool TKoxGstreamer::ShouldDeliver(uint64_t Pts, uint64_t LastPts, uint64_t LastDuration, int32_t Threshold) {
  if (LastDuration == 0 || Threshold <= 100) return true;
  // An unknown time says nothing about lateness.
  if (Pts == GST_CLOCK_TIME_NONE || LastPts == GST_CLOCK_TIME_NONE || LastDuration == GST_CLOCK_TIME_NONE)
    return true;
  return Pts - LastPts < LastDuration * static_cast<uint64_t>(Threshold) / 100;
}

void TKoxGstreamer::SampleArrived(GstSample* Sample) {
  GstBuffer* buffer = KoGst().gst_sample_get_buffer(Sample);
  if (!buffer) return;
  const uint64_t pts = GST_BUFFER_PTS(buffer);
  if (ShouldDeliver(pts, lastpts, lastduration, FDropFrameDelayThreshold.load())) {
    // Exceptions never cross into GStreamer's thread.
    try {
      Deliver(Sample);
    } catch (...) {
    }
  }
  lastpts = pts;
  lastduration = GST_BUFFER_DURATION(buffer);
}

namespace {

// The integer fields of a raw video caps structure that delivery reads.
struct TFrameCaps {
  gint Width = 0, Height = 0, Depth = 0, Bpp = 0, Red = 0, Green = 0, Blue = 0;
  bool Complete() const {
    return Width > 0 && Height > 0 && Red && Green && Blue && Depth && (Bpp == 24 || Bpp == 32);
  }
  // Rows are padded to 4 bytes.
  uint64_t Bytes() const {
    const uint64_t stride =
        (static_cast<uint64_t>(Width) * static_cast<uint64_t>(Bpp / 8) + 3) & ~uint64_t{3};
    return stride * static_cast<uint64_t>(Height);
  }
};

TFrameCaps ReadFrameCaps(const GstStructure* S) {
  const auto& api = KoGst();
  TFrameCaps c;
  api.gst_structure_get_int(S, "width", &c.Width);
  api.gst_structure_get_int(S, "height", &c.Height);
  api.gst_structure_get_int(S, "depth", &c.Depth);
  api.gst_structure_get_int(S, "bpp", &c.Bpp);
  if (c.Bpp != 8) {
    api.gst_structure_get_int(S, "red_mask", &c.Red);
    api.gst_structure_get_int(S, "green_mask", &c.Green);
    api.gst_structure_get_int(S, "blue_mask", &c.Blue);
  }
  return c;
}

}  // namespace

void TKoxGstreamer::RaiseNewImage(const void* Data, int32_t Bpp, int32_t Width, int32_t Height) {
  acapture->AssignFromDIB(Bpp, Width, Height, Data, false, false);
  if (FSynchronizeNewImage.load())
    TThread::Synchronize(nullptr, [&] { OnNewImage.Raise(this, acapture.get()); });
  else
    OnNewImage.Raise(this, acapture.get());
}

void TKoxGstreamer::Deliver(GstSample* Sample) {
  const auto& api = KoGst();
  GstCaps* caps = api.gst_sample_get_caps(Sample);  // the sample's own
  if (!caps || api.gst_caps_get_size(caps) == 0) return;
  const TFrameCaps c = ReadFrameCaps(api.gst_caps_get_structure(caps, 0));
  if (!c.Complete()) return;
  if (!OnNewImageData && !OnNewImage) return;
  GstBuffer* buffer = api.gst_sample_get_buffer(Sample);
  GstMapInfo map;
  if (!buffer || !api.gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // A short buffer is skipped, never read past.
  if (map.size >= c.Bytes()) {
    if (FUseKoCameraBuffer.load())
      OnNewImageData.Raise(this, map.data, static_cast<int32_t>(map.size), c.Bpp, c.Width, c.Height);
    else if (OnNewImage)
      RaiseNewImage(map.data, c.Bpp, c.Width, c.Height);
  }
  api.gst_buffer_unmap(buffer, &map);
}

// ---- GStreamer 0.10 ----

void TKoxGstreamer::AttachSink010(GstElement* Sink, TKoGDestDevice Dest) {
  FDestMemory010 = Dest == kogddMemory;
  GstAppSinkCallbacks010 callbacks{};
  callbacks.new_preroll = &NewPreroll010;
  callbacks.new_buffer = &NewBuffer010;
  callbacks.new_buffer_list = &NewBufferList010;
  KoGst().gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink*>(Sink),
                                     reinterpret_cast<GstAppSinkCallbacks*>(&callbacks), this, nullptr);
  FSinkCallbacks = true;
}

void TKoxGstreamer::PrerollArrived010(GstBuffer010* Buffer) {
  const auto& api = KoGst();
  GstCaps* caps = api.gst_buffer_get_caps(reinterpret_cast<GstBuffer*>(Buffer));
  if (!caps) return;
  const guint n = api.gst_caps_get_size(caps);
  for (guint i = 0; i < n; ++i)
    if (const GstStructure* s = api.gst_caps_get_structure(caps, i)) DoLog(StructureText(s));
  api.gst_caps_unref(caps);
}

int TKoxGstreamer::BufferArrived010(GstBuffer010* Buffer) {
  const auto& api = KoGst();
  GstCaps* caps = Buffer ? api.gst_buffer_get_caps(reinterpret_cast<GstBuffer*>(Buffer)) : nullptr;
  if (!caps) return GST_FLOW_ERROR;
  const GstStructure* s = api.gst_caps_get_size(caps) > 0 ? api.gst_caps_get_structure(caps, 0) : nullptr;
  if (!s) {
    api.gst_caps_unref(caps);
    return GST_FLOW_ERROR;
  }
  const TFrameCaps c = ReadFrameCaps(s);
  api.gst_caps_unref(caps);
  const int32_t size = static_cast<int32_t>(std::min<guint>(Buffer->size, INT32_MAX));
  OnNewData.Raise(this, Buffer->data, c.Height, c.Width, size);
  if (FDestMemory010.load()) return GST_FLOW_OK;
  // A short buffer is skipped, never read past.
  if (c.Complete() && OnNewImage && Buffer->data && Buffer->size >= c.Bytes())
    RaiseNewImage(Buffer->data, c.Bpp, c.Width, c.Height);
  return GST_FLOW_OK;
}

// ---- package ----

void fmxZkoGSTObject_Startup() {
  KoxRegisterGstreamerSupportProbe([] { return IsSupportedGStreamer(); });
  KoxRegisterGstreamerCreator([](bool CreateSuspended, TObject* AOwner) -> kelvora::TKoxGstreamer* {
    return new TKoxGstreamer(CreateSuspended, AOwner);
  });
}

void fmxZkoGSTObject_Shutdown() {
  KoxRegisterGstreamerCreator(nullptr);
  KoxRegisterGstreamerSupportProbe(nullptr);
}

}  // namespace kelvora::gst
