/*
 * Turns a launch text or an element plan into a GStreamer pipeline, sets its properties, links it
 * and tears it down again. Both builders fill a TKoGstBuilt and start by clearing it without
 * releasing anything, so a pipeline already held there must go through ReleasePipeline first. The
 * pipeline owns its elements; Source, Sink and AppSrc are borrowed pointers that die with it. A
 * failed build returns false with a code and text, and may leave a half-built pipeline in the
 * record for ReleasePipeline to free.
 */
#include "engines/fmxZkoGSTPipeline.h"

#include <cstring>

#include "engines/fmxZkoGSTErrors.h"
#include "engines/fmxZkoGStreamer_Api.h"

namespace kelvora::gst {

namespace {

// Works for elements and param specs alike, since both begin with the class pointer that
// GTypeInstance describes.
std::string TypeNameOf(const void* Instance) {
  const auto* klass = static_cast<const GTypeInstance*>(Instance)->g_class;
  const gchar* name = KoGst().g_type_name(klass->g_type);
  return name ? name : "";
}

// Checks an integer against the property's range where its kind has one.
bool InRange(GParamSpec* PSpec, int64_t V) {
  const std::string kind = TypeNameOf(PSpec);
  if (kind == "GParamInt") {
    auto* s = reinterpret_cast<GParamSpecInt*>(PSpec);
    return V >= s->minimum && V <= s->maximum;
  }
  if (kind == "GParamUInt") {
    auto* s = reinterpret_cast<GParamSpecUInt*>(PSpec);
    return V >= 0 && static_cast<uint64_t>(V) >= s->minimum && static_cast<uint64_t>(V) <= s->maximum;
  }
  if (kind == "GParamEnum") {
    auto* s = reinterpret_cast<GParamSpecEnum*>(PSpec);
    return s->enum_class && V >= s->enum_class->minimum && V <= s->enum_class->maximum;
  }
  // Only the sign is tested for this kind; kinds not named in this function pass unchecked.
  if (kind == "GParamUInt64") return V >= 0;
  return true;
}

bool InRange(GParamSpec* PSpec, double V) {
  if (TypeNameOf(PSpec) == "GParamDouble") {
    auto* s = reinterpret_cast<GParamSpecDouble*>(PSpec);
    return V >= s->minimum && V <= s->maximum;
  }
  return true;
}

// Sets one property after checking that the element has it, that it can be
// written, and that the value fits its type and range. Variadic calls end
// with a pointer-sized null.
bool SetProperty(GstElement* Element, const TKoGstProperty& P) {
  const auto& api = KoGst();
  auto* klass = reinterpret_cast<GObjectClass*>(reinterpret_cast<GTypeInstance*>(Element)->g_class);
  GParamSpec* pspec = api.g_object_class_find_property(klass, P.Name.c_str());
  // A property the element lacks counts as success only when the plan marked it optional.
  if (!pspec) return P.OnlyIfPresent;
  // The element already exists here, so a construct-only property can no longer be set.
  if (!(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY)) return false;
  // Property types are often derived, such as an element's own enum; the fundamental type reduces
  // them to the few cases handled below.
  const GType fundamental = api.g_type_fundamental(pspec->value_type);
  const char* name = P.Name.c_str();
  const TKoGstValue& v = P.Value;
  switch (v.Kind) {
    case TKoGstValue::kInt:
      // The range is tested before the narrowing casts: 4294967296 would become 0 as a gint, but
      // is refused here because it exceeds a GParamInt's maximum.
      if (!InRange(pspec, v.Int)) return false;
      // g_object_set reads its variadic argument by the property's type, so each case must pass
      // exactly that width. A float travels as a double in variadic calls, hence the shared case.
      switch (fundamental) {
        case G_TYPE_INT:
        case G_TYPE_ENUM:
          api.g_object_set(Element, name, static_cast<gint>(v.Int), kGstEnd);
          return true;
        case G_TYPE_UINT:
          api.g_object_set(Element, name, static_cast<guint>(v.Int), kGstEnd);
          return true;
        case G_TYPE_LONG:
          api.g_object_set(Element, name, static_cast<glong>(v.Int), kGstEnd);
          return true;
        case G_TYPE_ULONG:
          api.g_object_set(Element, name, static_cast<gulong>(v.Int), kGstEnd);
          return true;
        case G_TYPE_INT64:
          api.g_object_set(Element, name, static_cast<gint64>(v.Int), kGstEnd);
          return true;
        case G_TYPE_UINT64:
          api.g_object_set(Element, name, static_cast<guint64>(v.Int), kGstEnd);
          return true;
        case G_TYPE_DOUBLE:
        case G_TYPE_FLOAT:
          api.g_object_set(Element, name, static_cast<gdouble>(v.Int), kGstEnd);
          return true;
        default:
          return false;
      }
    case TKoGstValue::kBool:
      if (fundamental != G_TYPE_BOOLEAN) return false;
      api.g_object_set(Element, name, static_cast<gboolean>(v.Int != 0), kGstEnd);
      return true;
    case TKoGstValue::kDouble:
      if (fundamental != G_TYPE_DOUBLE && fundamental != G_TYPE_FLOAT) return false;
      if (!InRange(pspec, v.Real)) return false;
      api.g_object_set(Element, name, static_cast<gdouble>(v.Real), kGstEnd);
      return true;
    case TKoGstValue::kString:
      if (fundamental != G_TYPE_STRING) return false;
      api.g_object_set(Element, name, v.Text.c_str(), kGstEnd);
      return true;
    case TKoGstValue::kCaps: {
      const gchar* type = api.g_type_name(pspec->value_type);
      // Boxed covers many unrelated structures, so the type name must match before a caps pointer
      // is handed over.
      if (fundamental != G_TYPE_BOXED || !type || std::strcmp(type, "GstCaps") != 0) return false;
      GstCaps* caps = api.gst_caps_from_string(v.Text.c_str());
      if (!caps) return false;
      api.g_object_set(Element, name, caps, kGstEnd);
      // The element took its own reference when the property was set; this drops the one
      // gst_caps_from_string returned.
      api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
      return true;
    }
  }
  return false;
}

// Returns false so that callers can fail in one statement. An empty Text selects the standard
// message for Code, and the pipeline in Out is left alone.
bool Fail(TKoGstBuilt& Out, int Code, std::string Text) {
  Out.ErrorCode = Code;
  Out.ErrorText = Text.empty() ? GetErrorMessage(Code) : std::move(Text);
  return false;
}

// Looks at the first caps structure only. Plain streams are known by a name such as
// "video/x-h264"; RTP streams are all named "application/x-rtp" and tell their kind in the "media"
// field. Missing or empty caps count as not video.
bool IsVideoPad(GstPad* Pad) {
  const auto& api = KoGst();
  GstCaps* caps = api.gst_pad_query_caps(Pad, nullptr);
  bool video = false;
  if (caps) {
    if (api.gst_caps_get_size(caps) > 0) {
      const GstStructure* s = api.gst_caps_get_structure(caps, 0);
      const gchar* name = api.gst_structure_get_name(s);
      const gchar* media = api.gst_structure_get_string(s, "media");
      video = (name && std::strncmp(name, "video/", 6) == 0) || (media && std::strcmp(media, "video") == 0);
    }
    api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
  }
  return video;
}

// "pad-added": the first video pad goes to the target's "sink" pad; the
// target is owned by the same pipeline, so it outlives the signal.
void OnPadAdded(GstElement*, GstPad* Pad, gpointer Target) {
  const auto& api = KoGst();
  GstPad* sinkPad = api.gst_element_get_static_pad(static_cast<GstElement*>(Target), "sink");
  if (!sinkPad) return;
  // A pad that is not video leaves the sink free for a later one; once linked, further video pads
  // are ignored.
  if (!api.gst_pad_is_linked(sinkPad) && IsVideoPad(Pad)) api.gst_pad_link(Pad, sinkPad);
  api.gst_object_unref(sinkPad);
}

// A found element comes with a reference the caller must drop.
GstElement* FindElement(GstElement* Pipeline, const std::string& Name) {
  return Pipeline ? KoGst().gst_bin_get_by_name(reinterpret_cast<GstBin*>(Pipeline), Name.c_str()) : nullptr;
}

}  // namespace

bool InstantiateLaunch(const TKoGstLaunch& Launch, TKoGstBuilt& Out) {
  const auto& api = KoGst();
  Out = TKoGstBuilt{};
  GError* error = nullptr;
  GstElement* pipeline =
      api.gst_parse_launch_full(Launch.Text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  // The parser can return a pipeline and an error together, so either sign fails the build. The
  // pipeline is freed here because Out does not hold it yet.
  if (!pipeline || error) {
    std::string text = GetErrorMessage(4103);
    if (error && error->message) text += std::string(" ") + error->message;
    if (error) api.g_error_free(error);
    if (pipeline) api.gst_object_unref(pipeline);
    return Fail(Out, 4103, text);
  }
  Out.Pipeline = pipeline;
  Out.Sink = FindElement(pipeline, kLaunchSinkName);
  if (Out.Sink) api.gst_object_unref(Out.Sink);  // the pipeline holds it
  if (!Out.Sink) return Fail(Out, 4103, GetErrorMessage(4103) + " No element named mysink.");
  // These values go straight to the element, not through the launch syntax, so spaces or quotes in
  // them need no escaping.
  if (Launch.NamedSource) {
    Out.Source = FindElement(pipeline, kLaunchSourceName);
    if (Out.Source) api.gst_object_unref(Out.Source);
    if (!Out.Source) return Fail(Out, 4103, {});
    for (const auto& p : Launch.SourceProperties)
      if (!SetProperty(Out.Source, p)) return Fail(Out, p.Code, {});
  }
  return true;
}

bool InstantiatePlan(const TKoGstPlan& Plan, TKoGstBuilt& Out) {
  const auto& api = KoGst();
  Out = TKoGstBuilt{};
  // A plan can carry its own failure, which is reported before any GStreamer object is created.
  if (Plan.FailCode) return Fail(Out, Plan.FailCode, GetErrorMessage(Plan.FailCode) + " " + Plan.FailReason);
  Out.Pipeline = api.gst_pipeline_new("gsttest");
  if (!Out.Pipeline) return Fail(Out, 4103, {});
  std::vector<GstElement*> elements;
  for (const auto& e : Plan.Elements) {
    GstElement* element =
        api.gst_element_factory_make(e.Factory.c_str(), e.Name.empty() ? nullptr : e.Name.c_str());
    if (!element) return Fail(Out, 4103, GetErrorMessage(4103) + " (" + e.Factory + ")");
    // Added at once, so that the pipeline owns it whatever fails next.
    if (!api.gst_bin_add(reinterpret_cast<GstBin*>(Out.Pipeline), element)) {
      api.gst_object_unref(element);
      return Fail(Out, 4103, {});
    }
    elements.push_back(element);
    for (const auto& p : e.Properties)
      if (!SetProperty(element, p))
        return Fail(Out, p.Code ? p.Code : 4103, p.Code ? "" : "Error set " + p.Name);
  }
  // Plan indexes are positions in Plan.Elements, because the loop above stores one element per
  // entry. With three elements, 2 gives the last, while -1 and 3 give null.
  const auto at = [&](int I) {
    return I >= 0 && static_cast<size_t>(I) < elements.size() ? elements[I] : nullptr;
  };
  Out.Source = at(Plan.Source);
  Out.Sink = at(Plan.Sink);
  Out.AppSrc = at(Plan.AppSrc);
  for (const auto& l : Plan.Links) {
    GstElement* from = at(l.From);
    GstElement* to = at(l.To);
    if (!from || !to) return Fail(Out, l.Code ? l.Code : 4103, {});
    // Such a source creates its pads only while running, so the link is left to OnPadAdded.
    // Connecting before the pipeline plays ensures no pad is missed.
    if (l.Kind != TKoGstLinkPlan::kStatic) {
      api.g_signal_connect_data(from, "pad-added", reinterpret_cast<GCallback>(&OnPadAdded), to, nullptr,
                                static_cast<GConnectFlags>(0));
      continue;
    }
    bool linked;
    // A filtered link puts an extra capsfilter element into the pipeline, so two planned elements
    // joined this way count as three. Unparsable caps count as a failed link.
    if (!l.Caps.empty()) {
      GstCaps* caps = api.gst_caps_from_string(l.Caps.c_str());
      linked = caps && api.gst_element_link_filtered(from, to, caps);
      if (caps) api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
    } else {
      linked = api.gst_element_link_pads(from, l.FromPad.empty() ? nullptr : l.FromPad.c_str(), to,
                                         l.ToPad.empty() ? nullptr : l.ToPad.c_str());
    }
    if (!linked) return Fail(Out, l.Code, {});
  }
  return true;
}

// Elements must reach the null state before they are freed, and this change waits for the
// streaming threads to stop, so it must not run on one of them. Clearing the record makes a second
// call harmless.
void ReleasePipeline(TKoGstBuilt& Out) {
  if (Out.Pipeline) {
    KoGst().gst_element_set_state(Out.Pipeline, GST_STATE_NULL);
    KoGst().gst_object_unref(Out.Pipeline);
  }
  Out = TKoGstBuilt{};
}

// Counts direct children only; a nested bin is one.
int PipelineElementCount(_GstElement* Pipeline) {
  return Pipeline ? static_cast<int>(reinterpret_cast<GstBin*>(Pipeline)->numchildren) : 0;
}

// Empty text can mean no element, no such property, a type with no conversion to string, or an
// empty value.
std::string ElementPropertyText(_GstElement* Element, const std::string& Property) {
  const auto& api = KoGst();
  if (!Element) return {};
  std::string text;
  auto* klass = reinterpret_cast<GObjectClass*>(reinterpret_cast<GTypeInstance*>(Element)->g_class);
  if (GParamSpec* pspec = api.g_object_class_find_property(klass, Property.c_str())) {
    GValue value = G_VALUE_INIT;
    GValue asText = G_VALUE_INIT;
    api.g_value_init(&value, pspec->value_type);
    api.g_object_get_property(reinterpret_cast<GObject*>(Element), Property.c_str(), &value);
    api.g_value_init(&asText, G_TYPE_STRING);
    // The string belongs to asText, so it is copied before the value is unset.
    if (api.g_value_transform(&value, &asText))
      if (const gchar* s = api.g_value_get_string(&asText)) text = s;
    api.g_value_unset(&asText);
    api.g_value_unset(&value);
  }
  return text;
}

std::string ElementPropertyText(_GstElement* Pipeline, const std::string& ElementName,
                                const std::string& Property) {
  GstElement* element = FindElement(Pipeline, ElementName);
  if (!element) return {};
  std::string text = ElementPropertyText(element, Property);
  KoGst().gst_object_unref(element);
  return text;
}

}  // namespace kelvora::gst
