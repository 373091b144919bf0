// Run-time binding of libjpeg (the 6b interface, library version 62): one
// entry-point variable per library function, bound by name when the library
// loads; nothing links against it. Loading and unloading may come from any
// thread (they are serialised); the variables are written only by them, and
// never while a TKoxLibJpegUse is held: coders call the entry points inside
// one, so the table they use stays bound and the library loaded.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

// The binding offers these two as routines of its own, over the bound
// jpeg_CreateCompress and jpeg_CreateDecompress.
#undef jpeg_create_compress
#undef jpeg_create_decompress

namespace kelvora {

// Every library function the binding looks up, in lookup order.
#define KOX_LIBJPEG_ENTRY_POINTS(X) \
  X(jpeg_std_error)                 \
  X(jpeg_CreateCompress)            \
  X(jpeg_CreateDecompress)          \
  X(jpeg_destroy_compress)          \
  X(jpeg_destroy_decompress)        \
  X(jpeg_set_defaults)              \
  X(jpeg_set_colorspace)            \
  X(jpeg_default_colorspace)        \
  X(jpeg_set_quality)               \
  X(jpeg_set_linear_quality)        \
  X(jpeg_add_quant_table)           \
  X(jpeg_quality_scaling)           \
  X(jpeg_simple_progression)        \
  X(jpeg_suppress_tables)           \
  X(jpeg_alloc_quant_table)         \
  X(jpeg_alloc_huff_table)          \
  X(jpeg_start_compress)            \
  X(jpeg_write_scanlines)           \
  X(jpeg_finish_compress)           \
  X(jpeg_write_raw_data)            \
  X(jpeg_write_marker)              \
  X(jpeg_write_m_header)            \
  X(jpeg_write_m_byte)              \
  X(jpeg_write_tables)              \
  X(jpeg_read_header)               \
  X(jpeg_start_decompress)          \
  X(jpeg_read_scanlines)            \
  X(jpeg_finish_decompress)         \
  X(jpeg_read_raw_data)             \
  X(jpeg_has_multiple_scans)        \
  X(jpeg_start_output)              \
  X(jpeg_finish_output)             \
  X(jpeg_input_complete)            \
  X(jpeg_new_colormap)              \
  X(jpeg_consume_input)             \
  X(jpeg_calc_output_dimensions)    \
  X(jpeg_save_markers)              \
  X(jpeg_set_marker_processor)      \
  X(jpeg_read_coefficients)         \
  X(jpeg_write_coefficients)        \
  X(jpeg_copy_critical_parameters)  \
  X(jpeg_abort_compress)            \
  X(jpeg_abort_decompress)          \
  X(jpeg_abort)                     \
  X(jpeg_destroy)                   \
  X(jpeg_resync_to_restart)

// Entry-point variables, named like the library's functions; nil while unbound.
// Read them only inside a TKoxLibJpegUse whose Bound() is true.
#define KOX_LIBJPEG_DECLARE(Name) extern decltype(&::Name) Name;
KOX_LIBJPEG_ENTRY_POINTS(KOX_LIBJPEG_DECLARE)
#undef KOX_LIBJPEG_DECLARE

// Loads the library by file name (the name goes through KoxLoadLibrary, so
// "jpeg62_32.dll" means libjpeg.so.62) and binds every entry point. True when
// the library loaded and every function the suite calls is bound; each such
// call adds one use. A library that falls short is unloaded again and the
// first missing name recorded (libJPEG_MissingEntry). While the library is in
// use, a further call only adds a use.
[[nodiscard]] bool init_libJPEG(const std::string& LibName);
// Gives back one use; the last one unloads the library and unbinds everything.
// Both wait for every TKoxLibJpegUse to end, so never call them inside one.
void quit_libJPEG();

// Holds the binding as it is for the object's life: init_libJPEG and
// quit_libJPEG that would change it wait until every use has ended. Cheap (a
// shared lock); nests on one thread. Any thread.
class TKoxLibJpegUse {
public:
  TKoxLibJpegUse();
  ~TKoxLibJpegUse();
  TKoxLibJpegUse(const TKoxLibJpegUse&) = delete;
  TKoxLibJpegUse& operator=(const TKoxLibJpegUse&) = delete;
  // The library is loaded and every entry point the suite calls is bound.
  bool Bound() const;
};

// Why the last init_libJPEG failed: the library that did not load, or the
// first entry point the suite calls that the library does not export. Empty
// after a successful load.
std::string libJPEG_MissingEntry();
// The current use count (0: not loaded).
int libJPEG_UseCount();
// True when the loaded library converts straight between its samples and
// 32-bit BGRA pixels (libjpeg-turbo's extended colour spaces); otherwise the
// coder converts rows itself.
bool libJPEG_HasExtendedColorSpaces();
// Test hook: false makes the coder convert rows itself, as it does with a
// library without those colour spaces; true uses them again when present.
void libJPEG_UseExtendedColorSpaces(bool Value);

// libjpeg checks the version and structure sizes it is given against its own.
void jpeg_create_compress(j_compress_ptr cinfo);
void jpeg_create_decompress(j_decompress_ptr cinfo);

}  // namespace kelvora
