// Sample images for the JPEG coder tests, made at run time with the real
// libjpeg through the suite's binding (so the package must have started).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoCustomBitmap.h"
#include "imaging/fmxZko_libJPEG.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "rtl/Classes.h"

namespace kelvora::jpegtest {

// Four flat quadrants (colours that survive JPEG well away from the edges).
constexpr uint32_t kQuadrant[4] = {0xFFD02020, 0xFF20C040, 0xFF3040E0, 0xFFF0F0F0};

inline uint32_t QuadrantColour(int x, int y, int w, int h) {
  return kQuadrant[(x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0)];
}

inline TKoxPixels QuadrantPixels(int w, int h) {
  TKoxPixels px(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = QuadrantColour(x, y, w, h);
  return px;
}

// Fine detail that makes JPEGs large (for block-boundary tests).
inline TKoxPixels NoisePixels(int w, int h, uint32_t seed = 1) {
  TKoxPixels px(size_t(w) * h);
  for (auto& p : px) {
    seed = seed * 1664525u + 1013904223u;
    p = 0xFF000000u | (seed >> 8);
  }
  return px;
}

inline int Channel(uint32_t c, int shift) { return int((c >> shift) & 0xFF); }

// Each of R, G, B within Tolerance and A equal.
inline ::testing::AssertionResult Near(uint32_t Actual, uint32_t Expected, int Tolerance) {
  for (int shift : {0, 8, 16})
    if (std::abs(Channel(Actual, shift) - Channel(Expected, shift)) > Tolerance)
      return ::testing::AssertionFailure()
             << std::hex << "pixel 0x" << Actual << " expected near 0x" << Expected;
  if (Channel(Actual, 24) != Channel(Expected, 24))
    return ::testing::AssertionFailure() << std::hex << "alpha of 0x" << Actual << " expected 0x" << Expected;
  return ::testing::AssertionSuccess();
}

inline std::vector<uint8_t> StreamBytes(TCustomMemoryStream& s) {
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.Size());
}

// A JPEG of BGRA pixels through the suite's libjpeg writer.
inline std::vector<uint8_t> EncodeBGRA(std::span<const uint32_t> px, int w, int h, int quality = 90,
                                       const std::string& comment = "") {
  TMemoryStream s;
  EXPECT_TRUE(WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(px.data()), w, h, ptrdiff_t(w) * 4,
                                        &s, quality, comment));
  return StreamBytes(s);
}

inline std::vector<uint8_t> QuadrantJpeg(int w, int h, int quality = 90) {
  return EncodeBGRA(QuadrantPixels(w, h), w, h, quality);
}

namespace detail {
struct VectorDest {
  jpeg_destination_mgr Pub;
  std::vector<uint8_t>* Out;
  uint8_t Block[4096];
};
inline void InitDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  d->Pub.next_output_byte = d->Block;
  d->Pub.free_in_buffer = sizeof d->Block;
}
inline boolean EmptyDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  d->Out->insert(d->Out->end(), d->Block, d->Block + sizeof d->Block);
  InitDest(c);
  return TRUE;
}
inline void TermDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  d->Out->insert(d->Out->end(), d->Block, d->Block + (sizeof d->Block - d->Pub.free_in_buffer));
}
}  // namespace detail

// A JPEG of Components bytes a pixel (every pixel Sample) in any colour space
// libjpeg writes: grey, CMYK ... Uses the bound entry points directly.
inline std::vector<uint8_t> EncodeRaw(int w, int h, int components, J_COLOR_SPACE inSpace,
                                      J_COLOR_SPACE jpegSpace, const std::vector<uint8_t>& sample) {
  std::vector<uint8_t> out;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = kelvora::jpeg_std_error(&err);
  kelvora::jpeg_create_compress(&c);
  detail::VectorDest dest{};
  dest.Pub.init_destination = detail::InitDest;
  dest.Pub.empty_output_buffer = detail::EmptyDest;
  dest.Pub.term_destination = detail::TermDest;
  dest.Out = &out;
  c.dest = &dest.Pub;
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = components;
  c.in_color_space = inSpace;
  kelvora::jpeg_set_defaults(&c);
  kelvora::jpeg_set_colorspace(&c, jpegSpace);
  kelvora::jpeg_set_quality(&c, 95, TRUE);
  kelvora::jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(w) * components);
  for (int x = 0; x < w; ++x)
    for (int k = 0; k < components; ++k) row[size_t(x) * components + k] = sample[k];
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    kelvora::jpeg_write_scanlines(&c, &r, 1);
  }
  kelvora::jpeg_finish_compress(&c);
  kelvora::jpeg_destroy_compress(&c);
  return out;
}

// The JPEG with the frame size in its SOF marker replaced (an untrusted
// header claiming a huge image).
inline std::vector<uint8_t> WithFrameSize(std::vector<uint8_t> jpeg, int w, int h) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = uint8_t(h >> 8);
      jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8);
      jpeg[i + 8] = uint8_t(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF marker";
  return jpeg;
}

inline void Fill(TMemoryStream& s, const std::vector<uint8_t>& bytes) {
  s.Clear();
  s.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  s.SetPosition(0);
}

inline std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "kelvora_jpeg_" + std::to_string(::getpid()) + "_" + name;
}

}  // namespace kelvora::jpegtest
