/*
 * Plays a media file for a camera on one of two roads, fixed in the constructor: an FFmpeg engine
 * if one was created, else a GStreamer pipeline. CreateVideoDevice builds and prerolls the
 * pipeline before any play, PlayVideoStream then runs the play and reports its begin and end, and
 * DoneMediaControl takes the pipeline apart. On the graph road PadAdded links the streams as they
 * are found, SampleCB passes frames to the camera, and RunMediaControl only watches the bus and
 * the stop flags. FMediaControl tells the other methods that a complete graph exists, so it is
 * tested before GraphBuilder is used for position, length or speed.
 */
#include "windows/fmxZkoWinPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoGStreamer_Api.h"
#include "rtl/Mutex.h"
#include "windows/fmxZkoWinWebCamera.h"

namespace kelvora {

using gst::kGstEnd;
using gst::KoGst;

namespace {

// How long building a graph may wait for the file to be rendered (its streams
// found and the first frame decoded).
constexpr GstClockTime kPrerollTimeout = 10 * GST_SECOND;

std::string FileURI(const std::string& FileName) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(FileName, ec).string();
  std::string uri = "file://";
  // The bytes are taken as unsigned char because std::isalnum is undefined for negative values,
  // which plain char can give for non-ASCII names.
  for (unsigned char c : ec ? FileName : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

// GStreamer calls this from C code, which an exception must not unwind through, so whatever
// PadAdded throws ends here and that stream stays as it was left.
void OnPadAdded(GstElement*, GstPad* Pad, gpointer UserData) {
  try {
    static_cast<TKoPlayer*>(UserData)->PadAdded(Pad);
  } catch (...) {
  }
}

std::string BaseName(const std::string& FileName) {
  const size_t slash = FileName.find_last_of('/');
  return slash == std::string::npos ? FileName : FileName.substr(slash + 1);
}

}  // namespace

// The static is created on first use and handed out by reference, so a change made by the caller
// is seen by the next InitMediaControl. A graph already built keeps its settings.
TKoPlayerGraphOptions& KoxPlayerGraphOptions() {
  static TKoPlayerGraphOptions options;
  return options;
}

TKoPlayer::TKoPlayer(bool CreateSuspended, TKoCamera* ACamera, const std::string& AFromFileName)
    : TKoCustomPlayer(CreateSuspended, ACamera, AFromFileName) {
  // Whether ffMPEG is set after this block decides the road for the player's whole life. If the
  // creator returns null, the player falls back to the graph without further notice.
  if (ACamera && IsSupportedFFmpeg() && ACamera->FFMpegProperty()->UseFFMpeg()) {
    ffMPEG.reset(KoxCreateFFmpeg(ACamera, false));
    if (ffMPEG) {
      ACamera->FFMpegProperty()->AssignToFFmpegObject(ffMPEG.get());
      ffMPEG->FOnGetVideoStreamIndex = ACamera->OnGetVideoStreamIndex.Get();
      // Only a camera sound of this class can be connected to the engine; with another kind, or
      // none, the cast gives null and the engine's sound is left unconnected.
      if (ACamera->FFMpegProperty()->Audio())
        if (auto* sound = dynamic_cast<TKoCustomCamSound*>(ACamera->CamSound()))
          sound->InitFFmpegObject(ffMPEG.get());
    }
  }
}

TKoPlayer::~TKoPlayer() {
  // The play ends and the thread is joined before anything it uses goes.
  Stop();
  // Stop has to come first, in this destructor: the thread calls this class's overrides, which can
  // no longer be reached once a base destructor runs.
  DoneMediaControl();
  ffMPEG.reset();
}

// ---- the camera's contract ----

void TKoPlayer::CreateVideoDevice() {
  FAlias = BaseName(FFromFileName);
  if (FFromFileName.empty()) return;
  // The FFmpeg road needs no preparation. The graph is rendered here, so the video size and a
  // possible failure text are known before the play starts.
  if (!ffMPEG) InitMediaControl();
}

// The engine is only told to abort and stays allocated until the destructor, while the graph is
// released completely.
void TKoPlayer::DestroyVideoDevice() {
  if (ffMPEG) ffMPEG->Abort();
  DoneMediaControl();
}

// The graph road counts as playing while its play loop runs or while the pipeline itself is in the
// running state.
bool TKoPlayer::IsVideoPlaying() {
  if (vRun.load()) return true;
  if (ffMPEG) return FIsFFmpegRunning.load();
  return FMediaControl.load() && (FIsMediaControlRunning.load() || GraphRunning());
}

void TKoPlayer::PlayVideoStream() {
  // This way out reports neither a begin nor an end, so it has to stay ahead of DoOnStartVideo.
  if (FAborting.load()) {
    ClearCameraFrame();
    return;
  }
  // The play begins here, also one that fails at once: its begin comes
  // before its end, as on every other road.
  DoOnStartVideo();
  if (FFromFileName.empty()) {
    // A file given to the camera's Filename (where ToFile records) plays
    // nothing: the play fails and says which property a player reads.
    DoOnEndVideo(1, KoxPlayerFileFailure(FFromFileName));
    return;
  }
  if (!ffMPEG && !FMediaControl.load()) {
    // A file that could not be rendered: the play is over before it began,
    // and the camera hears so (and why) rather than waiting for an end that
    // never comes.
    DoOnEndVideo(1,
                 FGraphFailure.empty() ? KoxSourceFailureText(kosfNotMedia, FFromFileName) : FGraphFailure);
    return;
  }
  // Empty text ends the play with code 0, any other text with code 1. Only RunFFMPEG returns a
  // reason here; failures to build the graph were handled above.
  std::string failure;
  try {
    if (ffMPEG)
      failure = RunFFMPEG();
    else
      RunMediaControl();
  } catch (...) {
    // The end is told also after a failure.
  }
  DoOnEndVideo(failure.empty() ? 0 : 1, failure);
}

void TKoPlayer::AbortPlayback() {
  // The exchange lets one call through at a time: a second one that comes while the first is still
  // at work finds the flag set and returns.
  if (FAborting.exchange(true)) return;
  if (ffMPEG) ffMPEG->Abort();
  if (FMediaControl.load()) SetGraphState(GST_STATE_PAUSED);
  FAborting = false;
}

void TKoPlayer::SetVideoResolution(TKoVideoResolution Value) {
  // Without a graph the value is only stored.
  if (!FMediaControl.load()) {
    FVideoResolution = Value;
    return;
  }
  // The graph delivers the file's own size; a running graph is restarted as
  // the camera expects of a new resolution.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // SampleCB holds this lock while it draws, so the lock is tried rather than waited for. Fifty
    // tries with waits of 50 ms make about 2.5 seconds, after which the call returns without a
    // restart.
    if (FCriticalSection.TryEnter_()) {
      FAborting = true;
      if (GraphRunning()) {
        SetGraphState(GST_STATE_PAUSED);
        SetGraphState(GST_STATE_PLAYING);
      }
      FAborting = false;
      FCriticalSection.Release();
      return;
    }
    KoxWait(50);
  }
}

void TKoPlayer::SetFramePerSec(Double Value) {
  TKoCustomPlayer::SetFramePerSec(Value);
  // Passing the current resolution again changes no size; it is there for the restart that
  // SetVideoResolution gives a running graph.
  SetVideoResolution(VideoResolution());
}

bool TKoPlayer::SetFlipHorizontallyFlipVertically(bool, bool) { return false; }

Integer TKoPlayer::VideoWidth() {
  // The engine reports its scaled size, the graph the size read from the prerolled frame. The
  // result is 0 without a graph, or when that frame's format could not be read.
  if (auto* e = dynamic_cast<ffm::TKoxFFMPEG*>(ffMPEG.get())) return e->ScaledVideoWidth;
  return FMediaControl.load() ? FWidth.load() : 0;
}

Integer TKoPlayer::VideoHeight() {
  if (auto* e = dynamic_cast<ffm::TKoxFFMPEG*>(ffMPEG.get())) return e->ScaledVideoHeight;
  return FMediaControl.load() ? FHeight.load() : 0;
}

// ---- FFmpeg road ----

std::string TKoPlayer::RunFFMPEG() {
  FIsFFmpegRunning = true;
  // The guard clears the flag on every return and on an exception; otherwise IsVideoPlaying would
  // go on answering true.
  struct TOff {
    std::atomic<bool>& F;
    ~TOff() { F = false; }
  } off{FIsFFmpegRunning};
  TKoCamera* camera = KoCamera.load();
  if (camera) camera->ResetAbort();
  // PlayVideoStream has turned away a play without a file name.
  if (!ffMPEG || !camera) return {};
  ffMPEG->FOnChangeState = [this](TObject*, TKoFFMState State) { ffMPEG_ChangeState(State); };
  // Errors are not handled as they occur: the reason is read from Failure and Err once PlayVideo
  // has returned.
  ffMPEG->FOnError = [](TObject*, Integer, const std::string&) {};
  ffMPEG->FOnNewImage = [this](TObject*, TKoxBitmap* Bmp) { ffMPEG_NewImage(Bmp); };
  // Last look at the stop flags before PlayVideo; from then on a stop request is noticed in
  // ffMPEG_NewImage, frame by frame.
  if (FAborting.load() || Terminated() || PlayStopRequested()) return {};
  ffMPEG->PlayVideo(FFromFileName);
  // A stop is no failure, whatever the engine was doing when it came.
  const auto* engine = dynamic_cast<ffm::TKoxFFMPEG*>(ffMPEG.get());
  if (Terminated() || PlayStopRequested() || (engine && engine->Terminated())) return {};
  // The engine's own text is preferred, and a general text for the same failure stands in when it
  // left none.
  if (ffMPEG->Failure != kosfNone)
    return ffMPEG->FailureText.empty() ? KoxSourceFailureText(ffMPEG->Failure, FFromFileName)
                                       : ffMPEG->FailureText;
  if (ffMPEG->Err.load() == ffm::KoFFmpegNoDataError)
    return KoxSourceFailureText(kosfNotMedia, FFromFileName, "no video in it");
  return {};
}

void TKoPlayer::ffMPEG_ChangeState(TKoFFMState State) {
  switch (State) {
    case koffmsPlaying:
      DoOnStreamStarted();
      break;
    case koffmsStopping:
    case koffmsError:
      // The engine cannot play again: the thread ends after this play.
      EndAfterPlay();
      break;
    default:
      break;
  }
}

void TKoPlayer::ffMPEG_NewImage(TKoxBitmap* Bmp) {
  // A stop request is carried to the engine here, by the first frame that arrives after it, and
  // that frame is not drawn.
  if (FAborting.load() || Terminated() || PlayStopRequested()) {
    ffMPEG->Abort();
    return;
  }
  TKoCamera* camera = KoCamera.load();
  // With nobody to take the frame it is neither drawn nor counted.
  if (!camera || !camera->GetData() || !camera->HasFrameConsumers()) return;
  try {
    camera->CamDrawImage(Bmp);
  } catch (...) {
  }
  ++FramesDelivered;
  // Four bytes a pixel: 1920 by 1080 is reported as 8294400 bytes. The cast comes first so that
  // the product is computed in 64 bits.
  ReportFrame(static_cast<Int64>(Bmp->Width()) * Bmp->Height() * 4);
}

// ---- graph road ----

void TKoPlayer::InitMediaControl() {
  FGraphFailure = KoxPlayerFileFailure(FFromFileName);
  if (!FGraphFailure.empty()) return;
  if (!KoxGraphLayerAvailable() || !KoGst().gst_element_sync_state_with_parent) {
    FGraphFailure = KoxSourceFailureText(
        kosfOther, FFromFileName, "neither FFmpeg nor GStreamer's graph layer can be loaded to play it");
    return;
  }
  // The reason is set in advance and cleared only on success, so a throw from any step below
  // leaves it in place for PlayVideoStream to report.
  FGraphFailure = KoxSourceFailureText(kosfNotMedia, FFromFileName, "GStreamer cannot render it");
  const auto& api = KoGst();
  // DoneMediaControl leaves this flag set; without the reset a rebuilt graph would end its play
  // before the first frame.
  FTearingDown = false;
  try {
    // PadAdded runs on a streaming thread and reads this copy instead of the shared options.
    FAudioSink = KoxPlayerGraphOptions().AudioSink;
    GraphBuilder = std::make_unique<TKoFilterGraph>(nullptr);
    FilterSampleGrabber = std::make_unique<TKoSampleGrabber>(nullptr);
    FilterSampleGrabber->SetName("SampleGrab");
    // Four bytes a pixel: the frame becomes the camera's bitmap by rows.
    FilterSampleGrabber->MediaType().SubType = "RGB32";
    FilterSampleGrabber->SetFilterGraph(GraphBuilder.get());
    GraphBuilder->SetActive(true);
    GstElement* sink = FilterSampleGrabber->GetFilter();
    if (!GraphBuilder->Active() || !sink) throw EKoMediaError("no graph");
    // With sync on, the sink holds each frame until its time on the pipeline clock. kGstEnd closes
    // the variadic property list.
    if (KoxPlayerGraphOptions().Paced) api.g_object_set(sink, "sync", TRUE, kGstEnd);
    // Frames wait for the grabber rather than being dropped.
    api.g_object_set(sink, "max-buffers", 2u, "drop", FALSE, kGstEnd);
    FSource = KoxMakeElement("uridecodebin uri=\"" + FileURI(FFromFileName) + "\"");
    FConvert = KoxMakeElement("videoconvert");
    if (!FSource || !FConvert) throw EKoMediaError("no source");
    GraphBuilder->AddFilter(FSource, "Source");
    GraphBuilder->AddFilter(FConvert, "Convert");
    // Only the converter and the grabber can be linked now. uridecodebin has no pads until it has
    // examined the file, so PadAdded makes the link from the source.
    if (!api.gst_element_link(FConvert, sink)) throw EKoMediaError("no link");
    // The handler must be connected before the pipeline is paused, because the pads appear during
    // that state change.
    api.g_signal_connect_data(FSource, "pad-added", G_CALLBACK(OnPadAdded), this, nullptr, GConnectFlags(0));
    FilterSampleGrabber->OnSample = [this](TObject*, Double, const TKoMediaSample& Sample) {
      return SampleCB(Sample);
    };
    FCallbackAttached = true;
    // Rendering the file: every stream found and the first frame decoded.
    GstElement* pipeline = GraphBuilder->GraphBuilder();
    // Pausing normally goes on in the background, so the state is then waited for, at most 10
    // seconds. Anything but a confirmed PAUSED state counts as a file that cannot be rendered.
    const GstStateChangeReturn r = api.gst_element_set_state(pipeline, GST_STATE_PAUSED);
    GstState state = GST_STATE_NULL;
    if (r == GST_STATE_CHANGE_FAILURE ||
        api.gst_element_get_state(pipeline, &state, nullptr, kPrerollTimeout) != GST_STATE_CHANGE_SUCCESS ||
        state != GST_STATE_PAUSED)
      throw EKoMediaError("not rendered");
    // The native video size: the caps of the frame the grabber prerolled.
    if (GstSample* preroll = api.gst_app_sink_pull_preroll(reinterpret_cast<GstAppSink*>(sink))) {
      TKoFrameFormat format;
      if (KoxFrameFormatFromCaps(api.gst_sample_get_caps(preroll), format)) {
        FWidth = format.Width;
        FHeight = format.Height;
      }
      // The pulled sample is a reference of our own and has to be given back.
      api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(preroll));
    }
    FGraphFailure.clear();
    // Set only once the graph is complete, because the property methods take it as leave to use
    // GraphBuilder.
    FMediaControl = true;
    // A volume set before the graph existed reaches its renderers now.
    if (FVolumeSet.load()) ApplyVolume();
  } catch (...) {
    // A file the graph cannot render leaves the player without a graph.
    DoneMediaControl();
  }
}

void TKoPlayer::PadAdded(GstPad* Pad) {
  const auto& api = KoGst();
  GstCaps* caps = api.gst_pad_query_caps(Pad, nullptr);
  if (!caps) return;
  const GstStructure* s = api.gst_caps_get_size(caps) > 0 ? api.gst_caps_get_structure(caps, 0) : nullptr;
  const std::string kind = s ? api.gst_structure_get_name(s) : "";
  // The structure lives inside the caps and must not be used after this; kind already holds its
  // own copy of the name.
  api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
  GstElement* pipeline = GraphBuilder ? GraphBuilder->GraphBuilder() : nullptr;
  if (!pipeline) return;
  // rfind with position 0 is a prefix test, so "video/x-raw" matches. Streams that are neither
  // video nor audio are left unlinked.
  if (kind.rfind("video/", 0) == 0) {
    // The first video stream is the one shown.
    GstPad* sink = api.gst_element_get_static_pad(FConvert, "sink");
    // Once the converter's input is taken, further video streams find it linked and are passed
    // over.
    if (sink && !api.gst_pad_is_linked(sink)) api.gst_pad_link(Pad, sink);
    if (sink) api.gst_object_unref(sink);
    return;
  }
  if (kind.rfind("audio/", 0) != 0) return;
  // One renderer per audio stream, in the order the streams are found.
  const std::string chain = "queue ! audioconvert ! audiopanorama name=pan ! audioconvert ! audioresample ! ";
  GstElement* bin = KoxMakeElement(chain + "volume name=vol ! " + FAudioSink);
  GstElement* pan = nullptr;
  if (bin) {
    pan = api.gst_bin_get_by_name(GST_BIN_CAST(bin), "pan");
  } else {
    // The first description can fail when audiopanorama is not installed. The shorter chain still
    // gives sound and volume, and the null pan makes the balance code skip this renderer.
    bin = KoxMakeElement("queue ! audioconvert ! audioresample ! volume name=vol ! " + FAudioSink);
  }
  if (!bin) return;
  GstElement* volume = api.gst_bin_get_by_name(GST_BIN_CAST(bin), "vol");
  if (!volume || !api.gst_bin_add(GST_BIN_CAST(pipeline), bin)) {
    if (volume) api.gst_object_unref(volume);
    if (pan) api.gst_object_unref(pan);
    KoxReleaseElement(bin);
    return;
  }
  {
    TKoxMutexLock lock(FAudioLock);
    // The entry keeps the references to the bin and its two named elements until DoneMediaControl
    // releases them.
    FAudioRenderers.push_back({bin, volume, pan, 0});
    TAudioRenderer& r = FAudioRenderers.back();
    // Level and balance are applied before the bin starts, so its first sound already has the
    // values chosen earlier.
    ApplyLevel(r, FVolume.load());
    if (pan) api.g_object_set(pan, "panorama", static_cast<gfloat>(FBalance.load() / 10000.0), kGstEnd);
  }
  // An element added to a pipeline that is already changing state does not follow by itself. It is
  // brought to the pipeline's state before the link, so that it can accept data at once.
  api.gst_element_sync_state_with_parent(bin);
  GstPad* sink = api.gst_element_get_static_pad(bin, "sink");
  if (sink) {
    api.gst_pad_link(Pad, sink);
    api.gst_object_unref(sink);
  }
}

void TKoPlayer::DoneMediaControl() {
  // Makes repeated calls harmless: a failed InitMediaControl, DestroyVideoDevice and the
  // destructor can each come here.
  if (!GraphBuilder) return;
  const auto& api = KoGst();
  // The flag goes up first so that RunMediaControl leaves its loop. The pipeline is then stopped
  // without FCriticalSection held: a SampleCB waiting for that lock would keep its streaming
  // thread from finishing, and the stop would wait for it forever.
  FTearingDown = true;  // a play under way ends and leaves the graph alone
  // Leaving NULL waits for the streaming threads to leave their callbacks.
  if (GstElement* pipeline = GraphBuilder->GraphBuilder())
    api.gst_element_set_state(pipeline, GST_STATE_NULL);
  while (FIsMediaControlRunning.load()) KoxWaitUntil([this] { return !FIsMediaControlRunning.load(); }, 50);
  {
    // SampleCB tests FCallbackAttached again under this lock, so after this block no frame is
    // being drawn and none can begin.
    TKoxSafeLock lock(FCriticalSection);
    FCallbackAttached = false;
    FMediaControl = false;
  }
  if (FilterSampleGrabber) FilterSampleGrabber->OnSample = nullptr;
  {
    TKoxMutexLock lock(FAudioLock);
    for (TAudioRenderer& r : FAudioRenderers) {
      if (r.Volume) api.gst_object_unref(r.Volume);
      if (r.Panorama) api.gst_object_unref(r.Panorama);
      KoxReleaseElement(r.Bin);
    }
    FAudioRenderers.clear();
  }
  if (FilterSampleGrabber) FilterSampleGrabber->SetFilterGraph(nullptr);
  if (GraphBuilder) GraphBuilder->SetActive(false);
  KoxReleaseElement(FSource);
  KoxReleaseElement(FConvert);
  FSource = FConvert = nullptr;
  FilterSampleGrabber.reset();
  // The null pointer this leaves is what the test at the top, GraphRunning and SetGraphState rely
  // on.
  GraphBuilder.reset();
}

void TKoPlayer::SetGraphState(int State) {
  if (GraphBuilder && GraphBuilder->GraphBuilder())
    KoGst().gst_element_set_state(GraphBuilder->GraphBuilder(), static_cast<GstState>(State));
}

bool TKoPlayer::GraphRunning() { return GraphBuilder && GraphBuilder->State() == State_Running; }

void TKoPlayer::RunMediaControl() {
  if (!FMediaControl.load()) return;
  FIsMediaControlRunning = true;
  struct TOff {
    std::atomic<bool>& F;
    ~TOff() {
      // The flag is cleared before the wake, so that DoneMediaControl, waiting in slices of 50 ms,
      // finds it cleared when it looks again.
      F = false;
      KoxWakeWaiters();
    }
  } off{FIsMediaControlRunning};
  const auto& api = KoGst();
  GstElement* pipeline = GraphBuilder->GraphBuilder();
  // FramesDelivered counts over all plays, so the start is judged against this value: after 120
  // earlier frames, the 121st is the first of this play.
  const Int64 before = FramesDelivered.load();
  // The play ends at the file's end, on an error, or when asked to; not on
  // the graph's own transitions (a seek takes it through paused).
  const auto goOn = [this] {
    return !Terminated() && !FAborting.load() && !PlayStopRequested() && !FTearingDown.load();
  };
  if (!goOn()) return;
  if (api.gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return;
  // Called for its side effect: FVolume takes over the level of the chosen renderer, or of the
  // first one.
  GetVolume();
  GstBus* bus = api.gst_pipeline_get_bus(reinterpret_cast<GstPipeline*>(pipeline));
  bool completed = false;
  while (bus && !completed && goOn()) {
    if (FramesDelivered.load() > before) DoOnStreamStarted();
    // The timeout bounds how long a stop request can go unnoticed to about 100 ms. Messages other
    // than end of stream and error are taken off the bus and discarded.
    GstMessage* msg = api.gst_bus_timed_pop(bus, 100 * GST_MSECOND);
    if (!msg) continue;
    const GstMessageType type = GST_MESSAGE_TYPE(msg);
    completed = type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR;
    api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(msg));
  }
  if (bus) api.gst_object_unref(bus);
  // A short file can deliver its frames and reach its end within one wait, so the start is checked
  // once more after the loop.
  if (FramesDelivered.load() > before) DoOnStreamStarted();
  // A graph being torn down is left to the teardown.
  if (FTearingDown.load() || Terminated()) return;
  // Back to the start, paused: the graph keeps its streams for another run.
  api.gst_element_set_state(pipeline, GST_STATE_PAUSED);
  // The pause has to settle before the seek. The flushing seek then clears the end-of-stream
  // state, without which the next run would have nothing to play.
  api.gst_element_get_state(pipeline, nullptr, nullptr, kPrerollTimeout);
  api.gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                              GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
}

HRESULT TKoPlayer::SampleCB(const TKoMediaSample& Sample) {
  // Dropped frames are answered with S_OK, so that they do not count as errors; only an unreadable
  // frame format gives E_FAIL.
  if (!FCallbackAttached.load() || FAborting.load() || KoxApplicationTerminating() || Sample.Size == 0)
    return S_OK;
  TKoxSafeLock lock(FCriticalSection);
  // The first test was made without the lock, and a teardown may have detached the callback while
  // this thread waited.
  if (!FCallbackAttached.load()) return S_OK;
  TKoCamera* camera = KoCamera.load();
  if (!camera) return S_OK;
  TKoFrameFormat format;
  if (!KoxFrameFormatFromCaps(Sample.Caps, format)) return E_FAIL;
  try {
    // bmp is reused from frame to frame, which is allowed because the lock is held until the
    // drawing is done. Only converted frames are counted, and this count is what tells
    // RunMediaControl that the stream has started.
    if (KoxConvertWebCamFrame(format, Sample.Data, Sample.Size, &bmp) == kofrConverted) {
      camera->CamDrawImage(&bmp);
      ++FramesDelivered;
      ReportFrame(static_cast<Int64>(Sample.Size));
    }
  } catch (...) {
  }
  return S_OK;
}

// ---- position, speed, sound ----

Double TKoPlayer::GetVideoLength() {
  gint64 d = 0;
  // The length is -1 when it is not known. The query function itself is tested too, because it may
  // be absent from the loaded library.
  if (!FMediaControl.load() || !KoGst().gst_element_query_duration ||
      !KoGst().gst_element_query_duration(GraphBuilder->GraphBuilder(), GST_FORMAT_TIME, &d))
    return -1.0;
  // GStreamer counts in nanoseconds: 90500000000 becomes 90.5 seconds.
  return static_cast<Double>(d) / GST_SECOND;
}

Double TKoPlayer::GetVideoPosition() {
  gint64 p = 0;
  if (!FMediaControl.load() ||
      !KoGst().gst_element_query_position(GraphBuilder->GraphBuilder(), GST_FORMAT_TIME, &p))
    return -1.0;
  return static_cast<Double>(p) / GST_SECOND;
}

void TKoPlayer::SetVideoPosition(Double Value) {
  // Written as a negation so that NaN is turned away along with negative values.
  if (!FMediaControl.load() || !(Value >= 0)) return;
  const auto& api = KoGst();
  GstElement* pipeline = GraphBuilder->GraphBuilder();
  const gint64 at = static_cast<gint64>(Value * GST_SECOND);
  // The current rate goes along with each seek, since a seek without it would change the speed.
  // 1.5 seconds is passed as 1500000000, and ACCURATE asks for that very position rather than the
  // nearest key frame.
  api.gst_element_seek(pipeline, FRate.load(), GST_FORMAT_TIME,
                       GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET, at,
                       GST_SEEK_TYPE_NONE, -1);
  // The seek completes in the background; waiting for it, up to 10 seconds, lets a following
  // GetVideoPosition see the new place.
  api.gst_element_get_state(pipeline, nullptr, nullptr, kPrerollTimeout);
}

Double TKoPlayer::GetVideoSpeed() { return FMediaControl.load() ? FRate.load() : -1.0; }

void TKoPlayer::SetVideoSpeed(Double Value) {
  // Backwards and standing still are not rates a file graph plays at.
  if (!FMediaControl.load() || !(Value > 0)) return;
  // The rate is stored first because SetVideoPosition reads it: the speed takes effect only
  // through a seek to the present position. If that position is unknown, the file starts again
  // from 0.
  FRate = Value;
  const Double at = GetVideoPosition();
  SetVideoPosition(at >= 0 ? at : 0);
}

void TKoPlayer::ApplyLevel(TAudioRenderer& R, Integer Level) {
  R.Level = std::clamp<Integer>(Level, -10000, 0);
  // The level is in hundredths of a decibel: 0 gives a gain of 1.0 and -2000 gives 0.1. The lowest
  // level is made true silence, where the formula would leave 0.00001.
  const gdouble gain = R.Level <= -10000 ? 0.0 : std::pow(10.0, R.Level / 2000.0);
  KoGst().g_object_set(R.Volume, "volume", gain, kGstEnd);
}

// Asks the volume element itself rather than the stored Level, so it shows what is really applied.
Double TKoPlayer::RendererGain(Integer Index) {
  TKoxMutexLock lock(FAudioLock);
  if (Index < 0 || Index >= static_cast<Integer>(FAudioRenderers.size())) return -1.0;
  gdouble gain = 0;
  KoGst().g_object_get(FAudioRenderers[static_cast<size_t>(Index)].Volume, "volume", &gain, kGstEnd);
  return gain;
}

Integer TKoPlayer::GetSoundStreamsCount() {
  TKoxMutexLock lock(FAudioLock);
  return static_cast<Integer>(FAudioRenderers.size());
}

void TKoPlayer::SetVolume(Integer Value) {
  // Kept also without renderers: a graph built later starts at this level.
  FVolume = KoxPlayerVolumeToLevel(Value);
  FVolumeSet = true;
  // FVolume is already stored, and PadAdded gives it to renderers that appear later.
  if (GetSoundStreamsCount() == 0) return;
  ApplyVolume();
}

void TKoPlayer::ApplyVolume() {
  // An index of -1 stands for all streams together; any other value selects one and mutes the
  // rest.
  if (FIndexSoundChannal.load() == -1)
    EnabledAllSoundStream(true);
  else
    SetSoundStream(FIndexSoundChannal.load());
}

Integer TKoPlayer::GetVolume() {
  TKoxMutexLock lock(FAudioLock);
  if (FAudioRenderers.empty()) return 0;
  const Integer index = FIndexSoundChannal.load();
  // The index may name a stream this file does not have, and the answer is then 0, as it is
  // without any renderer.
  if (index >= static_cast<Integer>(FAudioRenderers.size())) return 0;
  // All streams together answer with the first one's level.
  const Integer level = FAudioRenderers[static_cast<size_t>(std::max(index, 0))].Level;
  FVolume = level;
  return KoxPlayerLevelToVolume(level);
}

Integer TKoPlayer::GetVolumeSoundStream(Integer Index) {
  TKoxMutexLock lock(FAudioLock);
  // A stream that does not exist answers with the same level as a muted one.
  if (Index < 0 || Index >= static_cast<Integer>(FAudioRenderers.size())) return -10000;
  return FAudioRenderers[static_cast<size_t>(Index)].Level;
}

// The other streams are muted, not stopped, so they stay in step and can be switched to at once.
// An Index that matches no renderer mutes them all.
void TKoPlayer::SetSoundStream(Integer Index) {
  TKoxMutexLock lock(FAudioLock);
  for (size_t i = 0; i < FAudioRenderers.size(); ++i)
    ApplyLevel(FAudioRenderers[i], static_cast<Integer>(i) == Index ? FVolume.load() : -10000);
}

void TKoPlayer::EnabledSoundStream(Integer Index, bool Enable) {
  TKoxMutexLock lock(FAudioLock);
  if (Index < 0 || Index >= static_cast<Integer>(FAudioRenderers.size())) return;
  ApplyLevel(FAudioRenderers[static_cast<size_t>(Index)], Enable ? FVolume.load() : -10000);
}

void TKoPlayer::EnabledAllSoundStream(bool Enable) {
  TKoxMutexLock lock(FAudioLock);
  for (TAudioRenderer& r : FAudioRenderers) ApplyLevel(r, Enable ? FVolume.load() : -10000);
}

void TKoPlayer::SetBalance(Integer Value) {
  const Integer v = std::clamp<Integer>(Value, 0, 100);
  // 100 gives 0, the centre, and lower values lean to the left: 40 gives -6000, which the
  // renderers receive as a panorama of -0.6. The value is kept, so PadAdded can apply it to
  // renderers found later.
  FBalance = v < 100 ? (v - 100) * 100 : 0;
  TKoxMutexLock lock(FAudioLock);
  for (TAudioRenderer& r : FAudioRenderers)
    if (r.Panorama)
      KoGst().g_object_set(r.Panorama, "panorama", static_cast<gfloat>(FBalance.load() / 10000.0), kGstEnd);
}

Integer TKoPlayer::GetBalance() { return FMediaControl.load() ? 100 - FBalance.load() / 100 : 100; }

// ---- registration ----

void fmxZkoWinPlayer_Startup() {
  // The creator takes the file name before the camera, the constructor the other way round. The
  // new player is only returned; no pointer to it is kept here.
  KoxRegisterPlayerCreator(
      [](bool CreateSuspended, const std::string& AFromFileName, TKoCamera* ACamera) -> IKoPlayer* {
        return new TKoPlayer(CreateSuspended, ACamera, AFromFileName);
      });
}

void fmxZkoWinPlayer_Shutdown() { KoxRegisterPlayerCreator(nullptr); }

}  // namespace kelvora
