/*
 * Builds GStreamer pipelines out of filter components and passes the frames that arrive at an
 * appsink to callbacks. A graph keeps its list of components whether or not it is active; once
 * active, it has each component create its element on kofoAdding, puts that element in the
 * pipeline and reports kofoAdded, and removal runs the mirrored pair. RenderStream then links the
 * elements, and Play, Pause and Stop change the state, each draining the bus so that LastError is
 * up to date. A component holds its own reference to its element besides the bin's, so the element
 * outlives its removal until kofoRemoved drops it.
 */
#include "windows/fmxZkoDSGrabber.h"

#include <cinttypes>
#include <cstdio>

#include "engines/fmxZkoGStreamer_Api.h"
#include "rtl/Mutex.h"

namespace kelvora {

using gst::kGstEnd;
using gst::KoGst;

namespace {

// Casts without GObject's checked-cast calls: every entry point is reached
// through the loader's table, never linked.
GstElement* AsElement(void* P) { return static_cast<GstElement*>(P); }
GstObject* AsObject(void* P) { return static_cast<GstObject*>(P); }

std::string ElementName(GstElement* E) {
  const gchar* name = E ? GST_OBJECT_NAME(E) : nullptr;
  return name ? name : "";
}

// The bin's children, each with a reference the caller drops.
std::vector<GstElement*> Children(GstElement* Bin) {
  // The references make this a snapshot: ClearGraph removes elements from the bin while looping
  // over it, which would change the bin's own list underfoot.
  std::vector<GstElement*> out;
  if (!Bin) return out;
  for (GList* l = GST_BIN_CAST(Bin)->children; l; l = l->next) {
    KoGst().gst_object_ref(l->data);
    out.push_back(AsElement(l->data));
  }
  return out;
}

// Accepts null, so callers release a field without testing it first.
void Unref(void* Object) {
  if (Object) KoGst().gst_object_unref(Object);
}

}  // namespace

// ---- results ----

std::string GetErrorString(HRESULT hr) {
  // Failure codes are negative as HRESULT, so the switch compares the unsigned value with the
  // hexadecimal labels.
  switch (static_cast<uint32_t>(hr)) {
    case 0x80004001u:
      return "Not implemented.";
    case 0x80004003u:
      return "Invalid pointer.";
    case 0x80004005u:
      return "Unspecified error.";
    case 0x8007000Eu:
      return "Not enough memory.";
    case 0x80070057u:
      return "The parameter is incorrect.";
    default:
      return {};
  }
}

// S_FALSE is positive and passes through unchanged, which lets Pause tell it from S_OK. As an
// example, 0x80004005 raises "Unspecified error. ($80004005).". A failing code has its top bit
// set, so it prints as eight digits without padding.
HRESULT CheckDSError(HRESULT hr) {
  if (hr >= 0) return hr;
  char code[32];
  std::snprintf(code, sizeof code, " ($%" PRIX32 ").", static_cast<uint32_t>(hr));
  // The code follows the text with a blank, also when there is no text.
  throw EKoMediaError(GetErrorString(hr) + code);
}

// A live source answers a pause with NO_PREROLL because it delivers no frame until it plays;
// counting that as S_OK lets Pause succeed for a camera. Values not listed are treated as failure.
HRESULT KoxStateChangeToHResult(int Result) {
  switch (Result) {
    case GST_STATE_CHANGE_SUCCESS:
    case GST_STATE_CHANGE_NO_PREROLL:
      return S_OK;
    case GST_STATE_CHANGE_ASYNC:
      return S_FALSE;
    default:
      return E_FAIL;
  }
}

// The loader's table can hold null entries, so the listed ones are tested before use. While this
// is false, KoxMakeElement returns null and a graph stays inactive.
bool KoxGraphLayerAvailable() {
  if (!gst::IsSupportedGStreamer()) return false;
  const auto& api = KoGst();
  return !api.Is010 && api.gst_bin_remove && api.gst_object_ref && api.gst_object_ref_sink &&
         api.gst_device_monitor_new && api.gst_device_monitor_add_filter &&
         api.gst_device_monitor_get_devices && api.gst_device_get_display_name && api.gst_device_get_caps &&
         api.gst_device_get_properties && api.gst_device_create_element && api.gst_structure_free &&
         api.gst_value_get_fraction_numerator && api.gst_value_get_fraction_denominator &&
         api.gst_value_list_get_size && api.gst_value_list_get_value && api.gst_value_list_get_type &&
         api.gst_int_range_get_type && api.gst_value_get_int_range_min && api.gst_value_get_int_range_max &&
         api.gst_value_get_int_range_step && api.gst_fraction_range_get_type &&
         api.gst_value_get_fraction_range_min && api.gst_value_get_fraction_range_max && api.g_list_free;
}

GstElement* KoxMakeElement(const std::string& Description) {
  if (!KoxGraphLayerAvailable() || Description.empty()) return nullptr;
  GError* err = nullptr;
  // A chain becomes one bin with ghost pads for its open ends.
  GstElement* e = Description.find('!') == std::string::npos || !KoGst().gst_parse_bin_from_description
                      ? KoGst().gst_parse_launch(Description.c_str(), &err)
                      : KoGst().gst_parse_bin_from_description(Description.c_str(), TRUE, &err);
  // The parser can set an error and still return an element, so the error is freed on its own and
  // the result is judged by the pointer alone.
  if (err) KoGst().g_error_free(err);
  // New elements carry a floating reference. Sinking it gives the caller a real one, so that
  // adding the element to a bin takes a second reference instead of consuming this one.
  if (e) KoGst().gst_object_ref_sink(e);
  return e;
}

void KoxReleaseElement(GstElement* Element) { Unref(Element); }

// ---- filter graph ----

TKoFilterGraph::TKoFilterGraph(TComponent* AOwner) : TComponent(AOwner) {}

// Deactivating first lets the components take their elements out while the pipeline still exists.
// The loop then needs a copy of the list, because SetFilterGraph(nullptr) calls back into
// RemoveFilter, which erases from FFilters.
TKoFilterGraph::~TKoFilterGraph() {
  SetActive(false);
  // Components still listed forget this graph.
  const std::vector<IKoFilter*> filters = FFilters;
  for (IKoFilter* f : filters)
    if (auto* c = dynamic_cast<TKoGraphFilter*>(f)) c->SetFilterGraph(nullptr);
}

// When the layer or the pipeline is unavailable the graph stays inactive without raising, so
// callers check Active() afterwards. LastError is cleared on activation only and can still be read
// after the graph has been switched off.
void TKoFilterGraph::SetActive(bool Value) {
  if (Value == FActive) return;
  if (Value) {
    if (!KoxGraphLayerAvailable()) return;
    FPipeline = KoGst().gst_pipeline_new(nullptr);
    if (!FPipeline) return;
    KoGst().gst_object_ref_sink(FPipeline);
    FActive = true;
    FLastError.clear();
    for (IKoFilter* f : FFilters) AddOwnFilter(f);
  } else {
    // The pipeline goes to NULL before anything is taken out, so no data flows through elements
    // being removed. The bus is drained while FPipeline is still set, since DrainEvents does
    // nothing without it.
    SetPipelineState(GST_STATE_NULL);
    for (IKoFilter* f : FFilters) RemoveOwnFilter(f);
    DrainEvents();
    Unref(FPipeline);
    FPipeline = nullptr;
    FActive = false;
  }
}

// The element is asked for only after kofoAdding, which is when the components here create it. A
// component that could not make one still gets kofoAdded and stays in the list.
void TKoFilterGraph::AddOwnFilter(IKoFilter* Filter) {
  Filter->NotifyFilter(kofoAdding);
  if (GstElement* e = Filter->GetFilter()) AddFilter(e, Filter->GetName());
  Filter->NotifyFilter(kofoAdded);
}

void TKoFilterGraph::RemoveOwnFilter(IKoFilter* Filter) {
  Filter->NotifyFilter(kofoRemoving);
  GstElement* e = Filter->GetFilter();
  // An element that never got into this pipeline, or sits in another bin, is left alone. NULL
  // comes before the removal because GStreamer requires an element to be in that state when its
  // last reference goes.
  if (e && FPipeline && GST_OBJECT_PARENT(e) == AsObject(FPipeline)) {
    KoGst().gst_element_set_state(e, GST_STATE_NULL);
    KoGst().gst_bin_remove(GST_BIN_CAST(FPipeline), e);
  }
  Filter->NotifyFilter(kofoRemoved);
}

// Null and duplicates are ignored. In an inactive graph the component is only listed, and its
// element is made when the graph is activated.
void TKoFilterGraph::InsertFilter(IKoFilter* Filter) {
  if (!Filter) return;
  for (IKoFilter* f : FFilters)
    if (f == Filter) return;
  FFilters.push_back(Filter);
  if (FActive) AddOwnFilter(Filter);
}

void TKoFilterGraph::RemoveFilter(IKoFilter* Filter) {
  for (size_t i = 0; i < FFilters.size(); ++i) {
    if (FFilters[i] != Filter) continue;
    FFilters.erase(FFilters.begin() + static_cast<ptrdiff_t>(i));
    if (FActive) RemoveOwnFilter(Filter);
    return;
  }
}

HRESULT TKoFilterGraph::AddFilter(GstElement* Filter, const std::string& Name) {
  if (!FPipeline || !Filter) return E_POINTER;
  // GStreamer refuses to rename an element that already has a parent, so the name is set before
  // the bin takes it. Names must be unique within a bin; a clash makes the add fail with E_FAIL.
  if (!Name.empty() && ElementName(Filter) != Name && !GST_OBJECT_PARENT(Filter))
    KoGst().g_object_set(Filter, "name", Name.c_str(), kGstEnd);
  return KoGst().gst_bin_add(GST_BIN_CAST(FPipeline), Filter) ? S_OK : E_FAIL;
}

// Source and Grabber must already be in the pipeline, since elements link only under a common
// parent.
HRESULT TKoFilterGraph::RenderStream(GstElement* Source, GstElement* Grabber, GstElement* Renderer) {
  if (!FPipeline || !Source || !Grabber) return E_POINTER;
  const auto& api = KoGst();
  if (!Renderer) return api.gst_element_link(Source, Grabber) ? S_OK : E_FAIL;
  // A sink cannot pass frames on: the renderer gets its own branch, as a
  // preview pin's tee would give it.
  GstElement* tee = api.gst_element_factory_make("tee", nullptr);
  // Each queue gives its branch a thread of its own. Without them, the first sink to preroll would
  // block the tee's thread and the other sink would never get its first frame.
  GstElement* q1 = api.gst_element_factory_make("queue", nullptr);
  GstElement* q2 = api.gst_element_factory_make("queue", nullptr);
  if (!tee || !q1 || !q2) {
    // These elements are still floating, so the reference is sunk before it is dropped, which
    // frees them.
    for (GstElement* e : {tee, q1, q2})
      if (e) {
        api.gst_object_ref_sink(e);
        Unref(e);
      }
    return E_FAIL;
  }
  // The tee and queues belong to no component, so ClearGraph takes them out again.
  api.gst_bin_add_many(GST_BIN_CAST(FPipeline), tee, q1, q2, kGstEnd);
  if (!GST_OBJECT_PARENT(Renderer) && AddFilter(Renderer, "") != S_OK) return E_FAIL;
  const bool ok = api.gst_element_link(Source, tee) && api.gst_element_link_many(tee, q1, Grabber, kGstEnd) &&
                  api.gst_element_link_many(tee, q2, Renderer, kGstEnd);
  return ok ? S_OK : E_FAIL;
}

std::vector<std::string> TKoFilterGraph::FilterNames() const {
  std::vector<std::string> names;
  for (GstElement* e : Children(FPipeline)) {
    names.push_back(ElementName(e));
    Unref(e);
  }
  return names;
}

HRESULT TKoFilterGraph::SetPipelineState(int State) {
  if (!FPipeline) return E_FAIL;
  const HRESULT hr =
      KoxStateChangeToHResult(KoGst().gst_element_set_state(FPipeline, static_cast<GstState>(State)));
  // Draining here puts errors posted during the change into LastError before Play or Pause can
  // raise. Errors that come later, from a streaming thread, are picked up by the next drain.
  DrainEvents();
  return hr;
}

TFilterState TKoFilterGraph::State() {
  if (!FPipeline) return State_Stopped;
  GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
  // The zero timeout polls without waiting. With current READY and pending PAUSED, for example,
  // the result is State_Paused; NULL and READY both count as State_Stopped.
  KoGst().gst_element_get_state(FPipeline, &current, &pending, 0);
  // The state it is moving to, as the graph reports it while in transition.
  const GstState s = pending != GST_STATE_VOID_PENDING ? pending : current;
  return s == GST_STATE_PLAYING ? State_Running : s == GST_STATE_PAUSED ? State_Paused : State_Stopped;
}

bool TKoFilterGraph::Play() {
  if (!FPipeline) return false;
  CheckDSError(SetPipelineState(GST_STATE_PLAYING));
  return true;
}

bool TKoFilterGraph::Pause() {
  if (!FPipeline) return false;
  return CheckDSError(SetPipelineState(GST_STATE_PAUSED)) == S_OK;
}

bool TKoFilterGraph::Stop() { return FPipeline && SetPipelineState(GST_STATE_NULL) == S_OK; }

void TKoFilterGraph::DisconnectFilters() {
  if (!FPipeline) return;
  for (GstElement* e : Children(FPipeline)) {
    // A link joins one source pad to one sink pad, so walking the source pads reaches the links
    // between the elements without visiting the sink pads.
    for (GList* l = GST_ELEMENT_CAST(e)->srcpads; l; l = l->next) {
      GstPad* pad = static_cast<GstPad*>(l->data);
      if (GstPad* peer = GST_PAD_PEER(pad)) KoGst().gst_pad_unlink(pad, peer);
    }
    Unref(e);
  }
}

// Own filters stay in the pipeline but lose their links, so RenderStream is needed again before
// frames flow.
void TKoFilterGraph::ClearGraph() {
  if (!FPipeline) return;
  Stop();
  DisconnectFilters();
  std::vector<GstElement*> own;
  for (IKoFilter* f : FFilters)
    if (GstElement* e = f->GetFilter()) own.push_back(e);
  bool failed = false;
  for (GstElement* e : Children(FPipeline)) {
    bool isOwn = false;
    for (GstElement* o : own) isOwn = isOwn || o == e;
    if (!isOwn) {
      KoGst().gst_element_set_state(e, GST_STATE_NULL);
      // The removal stands left of the "or" so that it runs for each element; the other way round,
      // one failure would skip the removals after it.
      failed = !KoGst().gst_bin_remove(GST_BIN_CAST(FPipeline), e) || failed;
    }
    Unref(e);
  }
  // Raised only after the loop, when the references from Children have been dropped.
  CheckDSError(failed ? E_FAIL : S_OK);
}

void TKoFilterGraph::DrainEvents() {
  if (!FPipeline) return;
  const auto& api = KoGst();
  GstBus* bus = api.gst_pipeline_get_bus(reinterpret_cast<GstPipeline*>(FPipeline));
  if (!bus) return;
  // gst_bus_pop returns null at once when the bus is empty, so this never waits. With several
  // errors queued the last one wins, and other messages are discarded.
  while (GstMessage* msg = api.gst_bus_pop(bus)) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gchar* debug = nullptr;
      api.gst_message_parse_error(msg, &err, &debug);
      FLastError = err && err->message ? err->message : "GStreamer error";
      if (err) api.g_error_free(err);
      api.g_free(debug);
    }
    api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(msg));
  }
  Unref(bus);
}

// ---- filter components ----

void TKoGraphFilter::SetFilterGraph(TKoFilterGraph* Value) {
  if (Value == FFilterGraph) return;
  if (FFilterGraph) {
    FFilterGraph->RemoveFilter(this);
    FFilterGraph->RemoveFreeNotification(this);
  }
  FFilterGraph = Value;
  if (FFilterGraph) {
    FFilterGraph->FreeNotification(this);
    FFilterGraph->InsertFilter(this);
  }
}

void TKoGraphFilter::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == FFilterGraph) FFilterGraph = nullptr;
}

TKoFilter::TKoFilter(TComponent* AOwner) : TKoGraphFilter(AOwner) {}

// Leaving the graph comes first because its removal notifications must still reach this class's
// NotifyFilter, which releases the element.
TKoFilter::~TKoFilter() {
  SetFilterGraph(nullptr);
  SetDevice(nullptr);
}

void TKoFilter::SetDevice(GstDevice* Device) {
  // The new reference is taken before the old one is dropped, so setting the same device again
  // cannot destroy it. An element already in a graph stays as it is until the next kofoAdding.
  if (Device) KoGst().gst_object_ref(Device);
  Unref(FDevice);
  FDevice = Device;
  if (Device) FDescription.clear();
}

void TKoFilter::SetDescription(const std::string& Description) {
  // CreateFilter prefers a device over the text, so the device has to go for the text to take
  // effect.
  SetDevice(nullptr);
  FDescription = Description;
}

bool TKoFilter::HasDescription() const { return FDevice || !FDescription.empty(); }

GstElement* TKoFilter::CreateFilter() {
  if (!FDevice) return KoxMakeElement(FDescription);
  GstElement* e = KoGst().gst_device_create_element(FDevice, nullptr);
  if (e) KoGst().gst_object_ref_sink(e);
  return e;
}

void TKoFilter::NotifyFilter(TKoFilterOperation Operation, Integer) {
  switch (Operation) {
    case kofoAdding:
      Unref(FFilter);
      FFilter = CreateFilter();
      break;
    case kofoRemoving:
      if (FFilter) KoGst().gst_element_set_state(FFilter, GST_STATE_NULL);
      break;
    case kofoRemoved:
      Unref(FFilter);
      FFilter = nullptr;
      break;
    case kofoRefresh:
      // Removing and inserting again rebuilds the element from the present description in an
      // active graph. The new element comes back unlinked, and the component moves to the end of
      // the graph's list.
      if (FFilterGraph) {
        TKoFilterGraph* g = FFilterGraph;
        g->RemoveFilter(this);
        g->InsertFilter(this);
      }
      break;
    default:
      break;
  }
}

// ---- media type ----

namespace {
struct TSubTypeFormat {
  const char* SubType;
  const char* Format;
};
// Order matters for the way back, where the first match wins: "YUY2" gives YUY2 rather than YUYV,
// and "I420" gives I420 rather than IYUV. DirectShow's RGB names map to BGR formats because its
// pixels lie in memory blue first.
constexpr TSubTypeFormat kFormats[] = {
    {"RGB24", "BGR"},  {"RGB32", "BGRx"}, {"ARGB32", "BGRA"}, {"RGB555", "RGB15"}, {"RGB565", "RGB16"},
    {"RGB8", "RGB8P"}, {"YUY2", "YUY2"},  {"YUYV", "YUY2"},   {"UYVY", "UYVY"},    {"YVYU", "YVYU"},
    {"I420", "I420"},  {"IYUV", "I420"},  {"YV12", "YV12"},   {"NV12", "NV12"},    {"AYUV", "AYUV"},
    {"Y41B", "Y41B"},  {"YVU9", "YVU9"},
};
}  // namespace

std::string KoxSubTypeToGstFormat(const std::string& SubType) {
  for (const auto& f : kFormats)
    if (SubType == f.SubType) return f.Format;
  return {};
}

std::string KoxGstFormatToSubType(const std::string& Format) {
  for (const auto& f : kFormats)
    if (Format == f.Format) return f.SubType;
  return {};
}

// The default type at 640 x 480 and 30/1 gives
// "video/x-raw,format=BGR,width=640,height=480,framerate=30/1". A raw subtype missing from the
// table falls back on GstFormat, and if that is empty too the format stays open. Size and rate are
// written only when both of their parts are positive.
std::string TKoDSMediaType::ToCaps() const {
  std::string caps = MajorType.empty() ? std::string("video/x-raw") : MajorType;
  if (caps == "video/x-raw") {
    std::string format = KoxSubTypeToGstFormat(SubType);
    if (format.empty()) format = GstFormat;
    if (!format.empty()) caps += ",format=" + format;
  }
  if (Width > 0 && Height > 0)
    caps += ",width=" + std::to_string(Width) + ",height=" + std::to_string(Height);
  if (RateNum > 0 && RateDen > 0)
    caps += ",framerate=" + std::to_string(RateNum) + "/" + std::to_string(RateDen);
  return caps;
}

// ---- sample grabber ----

namespace {
GstFlowReturn GrabberNewSample(GstAppSink* Sink, gpointer UserData) {
  return static_cast<GstFlowReturn>(
      static_cast<TKoSampleGrabber*>(UserData)->NewSample(reinterpret_cast<GstElement*>(Sink)));
}
}  // namespace

TKoSampleGrabber::TKoSampleGrabber(TComponent* AOwner) : TKoGraphFilter(AOwner) {
  if (!CheckFilter()) throw EKoMediaError("The SampleGrabber Filter is not available on this system.");
}

TKoSampleGrabber::~TKoSampleGrabber() { SetFilterGraph(nullptr); }

bool TKoSampleGrabber::CheckFilter() {
  if (!KoxGraphLayerAvailable()) return false;
  GstElement* probe = KoGst().gst_element_factory_make("appsink", nullptr);
  if (!probe) return false;
  // The probe is still floating; sinking it first makes the release free it.
  KoGst().gst_object_ref_sink(probe);
  Unref(probe);
  return true;
}

// Without an appsink the type is only stored, and kofoAdded applies it later. The sink keeps its
// own reference to the caps, so the local one is dropped.
void TKoSampleGrabber::UpdateMediaType() {
  if (!FSink) return;
  const auto& api = KoGst();
  GstCaps* caps = api.gst_caps_from_string(FMediaType.ToCaps().c_str());
  api.gst_app_sink_set_caps(reinterpret_cast<GstAppSink*>(FSink), caps);
  if (caps) api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
}

void TKoSampleGrabber::SetBMPCompatible(const TKoDSMediaType* Source, Integer SetDefault,
                                        Integer SourceBitCount) {
  FMediaType = TKoDSMediaType{};
  static const char* const kRgb[] = {"RGB1", "RGB4", "RGB8", "RGB555", "RGB24", "RGB32"};
  if (Source) {
    for (const char* s : kRgb)
      if (Source->MajorType == "video/x-raw" && Source->SubType == s) {
        FMediaType.SubType = s;
        UpdateMediaType();
        return;
      }
  }
  // SourceBitCount counts only together with a Source. A YUY2 source with 16 bits gives RGB555,
  // and with no source and a SetDefault of 0 the result is RGB24. RGB565 is not in the list above,
  // so it too goes by its bit count.
  const Integer bits = Source && SourceBitCount > 0 ? SourceBitCount : SetDefault;
  FMediaType.SubType = bits <= 0    ? "RGB24"
                       : bits == 1  ? "RGB1"
                       : bits <= 4  ? "RGB4"
                       : bits <= 8  ? "RGB8"
                       : bits <= 16 ? "RGB555"
                       : bits <= 24 ? "RGB24"
                                    : "RGB32";
  UpdateMediaType();
}

void TKoSampleGrabber::NotifyFilter(TKoFilterOperation Operation, Integer) {
  const auto& api = KoGst();
  switch (Operation) {
    case kofoAdding:
      Unref(FSink);
      FSink = api.gst_element_factory_make("appsink", nullptr);
      if (FSink) api.gst_object_ref_sink(FSink);
      break;
    case kofoAdded:
      if (FSink) {
        auto* sink = reinterpret_cast<GstAppSink*>(FSink);
        // Frames go to the callback as they come; the source sets the pace.
        api.g_object_set(FSink, "sync", FALSE, "enable-last-sample", FALSE, kGstEnd);
        // At most one frame waits in the sink; NewSample pulls it from within the callback that
        // announces it.
        api.gst_app_sink_set_max_buffers(sink, 1);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = GrabberNewSample;
        // The sink copies the callback table, so a local one is enough. It does not own the
        // grabber passed as user data, which is why kofoRemoved must clear the callbacks.
        api.gst_app_sink_set_callbacks(sink, &callbacks, this, nullptr);
        UpdateMediaType();
      }
      break;
    case kofoRemoving:
      // Leaving NULL waits for the streaming thread to leave the callback.
      if (FSink) api.gst_element_set_state(FSink, GST_STATE_NULL);
      break;
    case kofoRemoved:
      if (FSink) {
        // An empty table cuts the link to this object, even if something else still holds the
        // appsink.
        GstAppSinkCallbacks none{};
        api.gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink*>(FSink), &none, nullptr, nullptr);
      }
      Unref(FSink);
      FSink = nullptr;
      break;
    case kofoRefresh:
      UpdateMediaType();
      break;
    default:
      break;
  }
}

// Returns GST_FLOW_OK even without a sample or a mappable buffer, so one bad frame does not stop
// the stream.
int TKoSampleGrabber::NewSample(GstElement* Sink) {
  const auto& api = KoGst();
  GstSample* sample = api.gst_app_sink_pull_sample(reinterpret_cast<GstAppSink*>(Sink));
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buffer = api.gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && api.gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // Timestamps are in nanoseconds and become seconds: 40000000 gives 0.04. A buffer without a
    // timestamp reports 0.0.
    const Double time = GST_CLOCK_TIME_IS_VALID(pts) ? Double(pts) / 1e9 : 0.0;
    TKoMediaSample s{map.data, map.size, api.gst_sample_get_caps(sample)};
    // Exceptions never cross into GStreamer's thread.
    try {
      // The handler's result is not used. If it raises, OnBuffer is skipped for this frame, but
      // the frame is still counted, unmapped and released.
      OnSample.Raise(this, time, s);
      if (OnBuffer) {
        TKoxMutexLock lock(FCriticalSection);
        OnBuffer.Raise(this, time, map.data, static_cast<Integer>(map.size));
      }
    } catch (...) {
    }
    ++Samples;
    api.gst_buffer_unmap(buffer, &map);
  }
  api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
  return GST_FLOW_OK;
}

}  // namespace kelvora
