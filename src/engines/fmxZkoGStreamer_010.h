// GStreamer 0.10's records that frames arrive in, as its headers laid them
// out on x86-64. No 1.x header describes them; they are written with plain
// types so that nothing here needs GStreamer's headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvora::gst {

struct GstMiniObject010 {
  void* g_class;
  int32_t refcount;
  uint32_t flags;
  void* reserved;
};

struct GstBuffer010 {
  GstMiniObject010 mini_object;
  uint8_t* data;
  uint32_t size;
  uint64_t timestamp;  // GstClockTime
  uint64_t duration;
  void* caps;  // GstCaps*
  uint64_t offset;
  uint64_t offset_end;
  uint8_t* malloc_data;
  void (*free_func)(void*);
  GstBuffer010* parent;
  void* reserved[2];
};

// (GstAppSink*, user data) -> GstFlowReturn
using GstAppSinkCallback010 = int (*)(void* Sink, void* UserData);

struct GstAppSinkCallbacks010 {
  void (*eos)(void* Sink, void* UserData);
  GstAppSinkCallback010 new_preroll;
  GstAppSinkCallback010 new_buffer;
  GstAppSinkCallback010 new_buffer_list;
  void* reserved[2];
};

#if defined(__x86_64__)
static_assert(offsetof(GstBuffer010, data) == 24 && offsetof(GstBuffer010, size) == 32 &&
              offsetof(GstBuffer010, caps) == 56 && sizeof(GstBuffer010) == 120);
static_assert(offsetof(GstAppSinkCallbacks010, new_buffer) == 16 && sizeof(GstAppSinkCallbacks010) == 48);
#endif

}  // namespace kelvora::gst
