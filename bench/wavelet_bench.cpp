// Frames per second of the HWL codec as the sender (encode: source copy,
// quality 70, stream write) and the receiver (decode into the display bitmap)
// use it, on 640 x 480 and 1280 x 720 frames, with the compressed size beside
// a baseline libjpeg JPEG of the same frame at the same quality (libjpeg is
// called directly here: the suite's image wrapper is not part of this bench).
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "imaging/fmxZkoWavelet.h"

namespace {

using namespace kelvora;

constexpr int kQuality = 70;

// A synthetic camera-like frame: lit gradients, a few hard-edged shapes, fine
// texture and sensor noise, so both smooth areas and detail are present.
std::unique_ptr<TBitmap> Frame(int w, int h) {
  auto bmp = std::make_unique<TBitmap>(w, h);
  TBitmapData d;
  bmp->Map(TMapAccess::Write, d);
  std::mt19937 rng(12345);
  std::normal_distribution<double> noise(0.0, 2.5);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      double r = 60 + 120 * u + 40 * std::sin(6 * v);
      double g = 90 + 80 * v;
      double b = 150 - 90 * u * v;
      const double cx = u - 0.35, cy = v - 0.45;
      if (cx * cx + cy * cy < 0.04) r = 220, g = 60, b = 40;  // a disc
      if (u > 0.6 && u < 0.85 && v > 0.2 && v < 0.7) {        // a textured box
        const double t = 30 * std::sin(x * 0.7) * std::cos(y * 0.5);
        r = 90 + t, g = 110 + t, b = 70 + t;
      }
      auto clamp = [&](double c) {
        return uint32_t(std::lround(std::fmin(255, std::fmax(0, c + noise(rng)))));
      };
      d.SetPixel(x, y, 0xFF000000u | clamp(r) << 16 | clamp(g) << 8 | clamp(b));
    }
  }
  bmp->Unmap(d);
  return bmp;
}

size_t JpegSize(TBitmap* bmp, int quality) {
  TBitmapData d;
  bmp->Map(TMapAccess::Read, d);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = JDIMENSION(d.Width);
  cinfo.image_height = JDIMENSION(d.Height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(size_t(d.Width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const auto* px = static_cast<const uint32_t*>(d.GetScanline(int(cinfo.next_scanline)));
    for (int x = 0; x < d.Width; ++x) {
      row[size_t(x) * 3 + 0] = uint8_t(px[x] >> 16);
      row[size_t(x) * 3 + 1] = uint8_t(px[x] >> 8);
      row[size_t(x) * 3 + 2] = uint8_t(px[x]);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  bmp->Unmap(d);
  return outSize;
}

void SetFps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WaveletEncode(benchmark::State& state) {
  auto frame = Frame(int(state.range(0)), int(state.range(1)));
  TWavelet codec;
  TMemoryStream stream;
  for (auto _ : state) {
    stream.SetSize(0);
    codec.SetSourceImage(frame.get());
    codec.SetDefault();
    codec.SetCompressionQuality(kQuality);
    if (!codec.WriteHWLToStream(&stream)) state.SkipWithError("not written");
  }
  SetFps(state);
  state.counters["hwl_bytes"] = double(stream.Size());
  state.counters["jpeg_bytes"] = double(JpegSize(frame.get(), kQuality));
}
BENCHMARK(BM_WaveletEncode)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

void BM_WaveletDecode(benchmark::State& state) {
  auto frame = Frame(int(state.range(0)), int(state.range(1)));
  TWavelet sender, receiver;
  TMemoryStream stream;
  sender.SetSourceImage(frame.get());
  sender.SetDefault();
  sender.SetCompressionQuality(kQuality);
  if (!sender.WriteHWLToStream(&stream)) state.SkipWithError("not written");
  for (auto _ : state) {
    stream.SetPosition(0);
    if (!receiver.ReadHWLFromStream(&stream)) state.SkipWithError("not decoded");
  }
  SetFps(state);
  state.counters["hwl_bytes"] = double(stream.Size());
}
BENCHMARK(BM_WaveletDecode)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// The JPEG baseline's own speed, for scale.
void BM_JpegEncode(benchmark::State& state) {
  auto frame = Frame(int(state.range(0)), int(state.range(1)));
  size_t size = 0;
  for (auto _ : state) size = JpegSize(frame.get(), kQuality);
  SetFps(state);
  state.counters["jpeg_bytes"] = double(size);
}
BENCHMARK(BM_JpegEncode)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
