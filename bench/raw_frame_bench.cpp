// Raw frames from an engine (GStreamer's new-image-data callback) through the
// camera pipeline, beside the plain references, in one run:
//  - A 1920 x 1080 frame, 32-bit or 24-bit, top row first or bottom row
//    first, handed to the collecting stage with CopyFromBitmap (the engine's
//    bytes are valid during the call only, so the call converts them, once,
//    into the 32-bit frame the decoding stage then takes by a swap). The
//    producer waits with IsCheckData while two converted frames wait, so no
//    frame is replaced and every one is counted; the decoding and drawing
//    stages' work on frame n overlaps the conversion of frame n + 1.
//    "fps" is the frames the decoding stage output per second.
//  - memcpy of the same frame's 32-bit bytes, and swscale's BGR24 -> BGRA
//    conversion of the 24-bit frame (fps of each).
// "bytes_per_second" counts the 32-bit output. Ratios: pipeline fps (32-bit
// input) / memcpy fps; pipeline fps (24-bit input) / swscale fps; top-down
// fps / bottom-up fps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "decode_rig.h"
#include "display/fmxZkoThreads.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource.h"

namespace kelvora {
namespace {

constexpr int kW = 1920, kH = 1080;

// A frame of Bpp bits per pixel with rows padded to 32 bits, as a DIB or
// GStreamer's packed RGB lays them out.
std::vector<uint8_t> RawFrame(int Bpp) {
  const size_t stride = (size_t(kW) * (Bpp / 8) + 3) & ~size_t(3);
  std::vector<uint8_t> b(stride * kH);
  uint32_t seed = 2024;
  for (auto& v : b) {
    seed = seed * 1664525u + 1013904223u;
    v = uint8_t(seed >> 24);
  }
  return b;
}

// Frames per second, and the bytes of 32-bit output per second.
void Fps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

// The frame's shapes, the order of the results.
void Shapes(benchmark::internal::Benchmark* B) {
  B->ArgNames({"bpp", "top_down"})->Args({32, 1})->Args({32, 0})->Args({24, 1})->Args({24, 0})->UseRealTime();
}

// Args: bits per pixel (32, 24); row order (1 top-down, 0 bottom-up).
void BM_RawFramePipeline1080(benchmark::State& state) {
  const int bpp = int(state.range(0));
  const TKoRowOrder order = state.range(1) ? koroTopDown : koroBottomUp;
  const std::vector<uint8_t> frame = RawFrame(bpp);
  TKoVideoSource source(nullptr);
  bench::TDecodeRig rig(source);
  // The first frames allocate the buffers that then circulate (and the
  // kernel maps and zeroes their pages, which on this frame size costs as
  // much as many frames): the loop measures the frames after them.
  const uint64_t warmUp = 8;
  for (uint64_t k = 0; k < warmUp; ++k) {
    rig.Pipeline->IsCheckData();
    rig.Pipeline->CopyFromBitmap(frame.data(), Integer(frame.size()), bpp, kW, kH, order);
  }
  if (!rig.WaitDecoded([&](uint64_t Decoded) { return Decoded >= warmUp; })) {
    state.SkipWithError("the pipeline decoded none of the first frames");
    return;
  }
  uint64_t fed = warmUp;
  for (auto _ : state) {
    // A third raw frame drops the older of two waiting: wait until the
    // decoding stage has taken one.
    rig.Pipeline->IsCheckData();
    rig.Pipeline->CopyFromBitmap(frame.data(), Integer(frame.size()), bpp, kW, kH, order);
    ++fed;
  }
  (void)rig.WaitDecoded([&](uint64_t Decoded) { return Decoded >= fed; });
  state.counters["delivered"] = fed ? double(rig.Decoded()) / double(fed) : 0;
  Fps(state);
}
BENCHMARK(BM_RawFramePipeline1080)->Apply(Shapes);

// The decoding stage's own work on one frame: the import into the 32-bit
// output frame. Args as above.
void BM_RawFrameImport1080(benchmark::State& state) {
  const int bpp = int(state.range(0));
  const bool bottomUp = state.range(1) == 0;
  const std::vector<uint8_t> frame = RawFrame(bpp);
  TKoxBitmap out;
  for (auto _ : state) {
    out.AssignFromDIB(bpp, kW, kH, frame.data(), bottomUp, false);
    benchmark::DoNotOptimize(out.Data.data());
    benchmark::ClobberMemory();
  }
  Fps(state);
}
BENCHMARK(BM_RawFrameImport1080)->Apply(Shapes);

void BM_PlainMemcpy32Bit1080(benchmark::State& state) {
  const std::vector<uint8_t> src = RawFrame(32);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  Fps(state);
}
BENCHMARK(BM_PlainMemcpy32Bit1080)->UseRealTime();

void BM_SwscaleBGR24ToBGRA1080(benchmark::State& state) {
  const std::vector<uint8_t> src = RawFrame(24);
  std::vector<uint8_t> dst(size_t(kW) * kH * 4);
  SwsContext* ctx =
      sws_getContext(kW, kH, AV_PIX_FMT_BGR24, kW, kH, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("swscale has no BGR24 -> BGRA context");
    return;
  }
  const uint8_t* planes[4] = {src.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {int((size_t(kW) * 3 + 3) & ~size_t(3)), 0, 0, 0};
  uint8_t* out[4] = {dst.data(), nullptr, nullptr, nullptr};
  const int outStrides[4] = {kW * 4, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, planes, strides, 0, kH, out, outStrides);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  Fps(state);
}
BENCHMARK(BM_SwscaleBGR24ToBGRA1080)->UseRealTime();

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
