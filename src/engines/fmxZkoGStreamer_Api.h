// The bound GStreamer entry points, typed by the 1.22 headers (used at build
// time only: nothing here is linked). The table is written by the loader under
// its lock before IsGSTInit turns true and never changes after that, so the
// engine threads read it without a lock. Variadic entry points keep their
// variadic types; callers end the list with a pointer-sized null (kGstEnd).
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <cstdint>

#include "engines/fmxZkoGStreamer.h"
#include "engines/fmxZkoGStreamer_010.h"
#include "engines/fmxZkoGStreamer_Entries.h"

namespace kelvora::gst {

// Ends the argument list of a variadic entry point: a pointer-sized null,
// never the int 0 (which leaves the upper half of the register undefined).
inline constexpr void* kGstEnd = nullptr;

// Types of the entry points that exist only in GStreamer 0.10.
using GstBufferList010 = void;
using GstBufferListIterator010 = void;
using KoGstT_gst_element_get_pad = GstPad* (*)(GstElement*, const gchar*);
using KoGstT_gst_pad_get_caps = GstCaps* (*)(GstPad*);
using KoGstT_gst_pad_set_caps = gboolean (*)(GstPad*, GstCaps*);
using KoGstT_gst_buffer_list_iterate = GstBufferListIterator010* (*)(GstBufferList010*);
using KoGstT_gst_buffer_list_iterator_next_group = gboolean (*)(GstBufferListIterator010*);
using KoGstT_gst_buffer_list_iterator_next = GstBuffer* (*)(GstBufferListIterator010*);
using KoGstT_gst_buffer_list_iterator_free = void (*)(GstBufferListIterator010*);
using KoGstT_gst_buffer_new_and_alloc = GstBuffer* (*)(guint);
using KoGstT_gst_buffer_get_caps = GstCaps* (*)(GstBuffer*);
using KoGstT_gst_buffer_set_caps = void (*)(GstBuffer*, GstCaps*);
using KoGstT_gst_caps_unref = void (*)(GstCaps*);
using KoGstT_gst_x_overlay_set_window_handle = void (*)(GstElement*, guintptr);
using KoGstT_gst_x_overlay_set_xwindow_id = void (*)(GstElement*, gulong);
using KoGstT_gst_app_sink_pull_buffer = GstBuffer* (*)(GstAppSink*);
using KoGstT_gst_app_sink_pull_buffer_list = GstBufferList010* (*)(GstAppSink*);

#define KO_GST_ALIAS_Both(name) using KoGstT_##name = decltype(&::name);
#define KO_GST_ALIAS_V10(name) using KoGstT_##name = decltype(&::name);
#define KO_GST_ALIAS_V010(name)
#define KO_GST_ALIAS(lib, name, gen, required) KO_GST_ALIAS_##gen(name)
KO_GST_ENTRIES(KO_GST_ALIAS)
#undef KO_GST_ALIAS
#undef KO_GST_ALIAS_V010
#undef KO_GST_ALIAS_V10
#undef KO_GST_ALIAS_Both

struct TKoGstApi {
#define KO_GST_MEMBER(lib, name, gen, required) KoGstT_##name name = nullptr;
  KO_GST_ENTRIES(KO_GST_MEMBER)
#undef KO_GST_MEMBER
  GType TypeFraction = 0;  // gst_fraction_get_type()
  bool Is010 = false;      // the 0.10 generation is bound
};

// Valid once IsSupportedGStreamer() has answered true.
const TKoGstApi& KoGst();

// A string field of a caps structure that is exactly four characters long,
// as a 32-bit code with the first character in the lowest byte.
bool gst_compat_structure_get_fourcc(const GstStructure* Structure, const char* FieldName, uint32_t& Value);

}  // namespace kelvora::gst
