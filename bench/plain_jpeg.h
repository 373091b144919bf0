// The plain libjpeg-turbo reference the JPEG benchmarks run beside ours: a
// memory source that a benchmark points at each frame before reading it.
#pragma once

#include <jpeglib.h>

#include <cstddef>
#include <cstdio>

namespace kelvora::bench {

inline void PlainInit(j_decompress_ptr) {}
inline boolean PlainFill(j_decompress_ptr cinfo) {
  static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
  cinfo->src->next_input_byte = eoi;
  cinfo->src->bytes_in_buffer = 2;
  return TRUE;
}
inline void PlainSkip(j_decompress_ptr cinfo, long n) {
  if (n <= 0) return;
  if (size_t(n) > cinfo->src->bytes_in_buffer) {
    PlainFill(cinfo);
    return;
  }
  cinfo->src->next_input_byte += n;
  cinfo->src->bytes_in_buffer -= size_t(n);
}
inline void PlainTerm(j_decompress_ptr) {}

// Set next_input_byte and bytes_in_buffer for each frame.
inline jpeg_source_mgr PlainMemorySource() {
  jpeg_source_mgr src{};
  src.init_source = PlainInit;
  src.fill_input_buffer = PlainFill;
  src.skip_input_data = PlainSkip;
  src.resync_to_restart = jpeg_resync_to_restart;
  src.term_source = PlainTerm;
  return src;
}

}  // namespace kelvora::bench
