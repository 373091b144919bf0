// A GStreamer 0.10 stand-in that initialises and delivers frames: an appsink
// keeps the callback record it is given and hands out the test's buffers,
// which carry their caps as 0.10 buffers do; references are counted on the
// objects themselves.
#include <cstring>

#include "engines/stubs/gst_stub010.h"

using namespace kelvora::gst;
using namespace kelvora::gst::stub010;

// The C linkage keeps the names unmangled for a lookup by name. These definitions are strong, so
// they replace the weak do-nothing ones of gst_stub.cpp in the same library.
#define KO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Each pull adds a reference that the caller gives back with gst_mini_object_unref; a null buffer
// is passed on uncounted.
GstBuffer010* Pull(GstBuffer010* Buffer) {
  if (Buffer) ++Buffer->mini_object.refcount;
  return Buffer;
}
TCaps* Caps(const void* P) { return const_cast<TCaps*>(static_cast<const TCaps*>(P)); }
}  // namespace

KO_EXPORT int gst_init_check(int*, char***, void**) { return 1; }

KO_EXPORT void gst_app_sink_set_callbacks(void* Sink, const GstAppSinkCallbacks010* Callbacks, void* UserData,
                                          void (*)(void*)) {
  auto* sink = static_cast<TSink*>(Sink);
  // Copies the whole record, so the caller's may be a local that is gone once the call returns.
  std::memcpy(&sink->Callbacks, Callbacks, sizeof(GstAppSinkCallbacks010));
  sink->UserData = UserData;
}
KO_EXPORT GstBuffer010* gst_app_sink_pull_buffer(void* Sink) {
  return Pull(static_cast<TSink*>(Sink)->Buffer);
}
KO_EXPORT GstBuffer010* gst_app_sink_pull_preroll(void* Sink) {
  return Pull(static_cast<TSink*>(Sink)->Preroll);
}
KO_EXPORT void gst_mini_object_unref(GstMiniObject010* Object) { --Object->refcount; }

// The caps get a reference of their own, released by gst_caps_unref, separate from the buffer's.
KO_EXPORT void* gst_buffer_get_caps(GstBuffer010* Buffer) {
  if (Buffer->caps) ++Caps(Buffer->caps)->RefCount;
  return Buffer->caps;
}
KO_EXPORT void gst_caps_unref(void* C) { --Caps(C)->RefCount; }
KO_EXPORT unsigned gst_caps_get_size(const void* C) { return Caps(C)->Name ? 1 : 0; }
// Hands out the caps object itself and counts nothing, so the structure needs no release.
KO_EXPORT void* gst_caps_get_structure(const void* C, unsigned Index) {
  return Index == 0 && Caps(C)->Name ? Caps(C) : nullptr;
}
KO_EXPORT const char* gst_structure_get_name(const void* S) { return Caps(S)->Name; }
KO_EXPORT int gst_structure_n_fields(const void*) { return 0; }

KO_EXPORT int gst_structure_get_int(const void* S, const char* Field, int* Value) {
  const TCaps* c = Caps(S);
  const struct {
    const char* Name;
    int Value;
  } fields[] = {{"width", c->Width},  {"height", c->Height},    {"depth", c->Depth},   {"bpp", c->Bpp},
                {"red_mask", c->Red}, {"green_mask", c->Green}, {"blue_mask", c->Blue}};
  // A field holding 0 counts as absent: with Blue = 0, asking for "blue_mask" returns 0 and leaves
  // *Value untouched.
  for (const auto& f : fields)
    if (std::strcmp(f.Name, Field) == 0 && f.Value != 0) {
      *Value = f.Value;
      return 1;
    }
  return 0;
}
