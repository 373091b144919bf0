// Stand-in GStreamer libraries for the loader tests: every entry point the
// binding asks for (optional ones left out), each doing nothing and
// answering 0, so gst_init_check fails. With KELVORA_GST_STUB_PARTIAL only
// gst_init exists. The entry points are weak: a stand-in built with
// gst_stub_frames010.cpp answers some of them for real.
#include "engines/fmxZkoGStreamer_Entries.h"

#define KO_STUB_true(name) \
  __attribute__((visibility("default"), weak)) void* name() { return nullptr; }
#define KO_STUB_false(name)
#define KO_STUB(lib, name, gen, required) KO_STUB_##required(name)

extern "C" {
#ifdef KELVORA_GST_STUB_PARTIAL
KO_STUB_true(gst_init)
#else
KO_GST_ENTRIES(KO_STUB)
#endif
}
