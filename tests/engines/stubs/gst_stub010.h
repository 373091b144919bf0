// The objects the 0.10 frame stand-in (gst_stub_frames010.cpp) works on. The
// test owns them; the stand-in's entry points only read and count on them, so
// every copy of the stand-in library in a process sees the same state.
#pragma once

#include "engines/fmxZkoGStreamer_010.h"

namespace kelvora::gst::stub010 {

// A caps object of one structure; the structure is the caps itself. A field
// of value 0 is absent.
struct TCaps {
  int RefCount = 1;
  const char* Name = "video/x-raw-rgb";
  int Width = 0, Height = 0, Depth = 0, Bpp = 0, Red = 0, Green = 0, Blue = 0;
};

// An appsink: the callbacks set on it and the buffers it hands out.
struct TSink {
  GstAppSinkCallbacks010 Callbacks{};
  void* UserData = nullptr;
  GstBuffer010* Buffer = nullptr;   // gst_app_sink_pull_buffer
  GstBuffer010* Preroll = nullptr;  // gst_app_sink_pull_preroll
};

}  // namespace kelvora::gst::stub010
