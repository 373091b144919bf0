// The plain libjpeg-turbo reference the JPEG benchmarks run beside ours: a
// memory source that a benchmark points at each frame before reading it, and
// a decoder of whole frames into one BGRA buffer.
#pragma once

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/fmxZkoCustomBitmap.h"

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

// Frames of W x H decoded into one BGRA buffer, aligned as the suite's frames
// are (libjpeg-turbo picks its stores by the rows' alignment). With
// DecoderSettings, the suite decoder's settings (fast DCT, no fancy
// upsampling); else libjpeg's defaults.
class TPlainDecoder {
public:
  TPlainDecoder(int W, int H, bool DecoderSettings)
      : FPixels(size_t(W) * size_t(H)), FRows(size_t(H)), FDecoderSettings(DecoderSettings) {
    auto* base = reinterpret_cast<uint8_t*>(FPixels.data());
    for (int y = 0; y < H; ++y) FRows[size_t(y)] = base + size_t(y) * size_t(W) * 4;
    FD.err = jpeg_std_error(&FErr);
    jpeg_create_decompress(&FD);
    FD.src = &FSrc;
  }
  ~TPlainDecoder() { jpeg_destroy_decompress(&FD); }
  TPlainDecoder(const TPlainDecoder&) = delete;
  TPlainDecoder& operator=(const TPlainDecoder&) = delete;

  void Decode(const std::vector<uint8_t>& Jpeg) {
    FSrc.next_input_byte = Jpeg.data();
    FSrc.bytes_in_buffer = Jpeg.size();
    jpeg_read_header(&FD, TRUE);
    FD.out_color_space = JCS_EXT_BGRA;
    if (FDecoderSettings) {
      FD.dct_method = JDCT_IFAST;
      FD.do_fancy_upsampling = FALSE;
    }
    jpeg_start_decompress(&FD);
    while (FD.output_scanline < FD.output_height)
      jpeg_read_scanlines(&FD, &FRows[FD.output_scanline], FD.output_height - FD.output_scanline);
    jpeg_finish_decompress(&FD);
    benchmark::DoNotOptimize(FPixels.data());
  }

private:
  TKoxPixels FPixels;
  std::vector<JSAMPROW> FRows;
  bool FDecoderSettings;
  jpeg_decompress_struct FD{};
  jpeg_error_mgr FErr{};
  jpeg_source_mgr FSrc = PlainMemorySource();
};

}  // namespace kelvora::bench
