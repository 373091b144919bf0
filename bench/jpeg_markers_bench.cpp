// The JPEG marker walks the camera paths run on every frame, over one
// 1920 x 1080 camera-like frame at quality 85 (about what a camera sends at
// 25 fps), beside the plain reference in the same run: a memchr pass over the
// same bytes for the FF bytes, the least any walk of the entropy-coded data
// must read. "ratio" in each walk is its time over the reference's.
//  - walk: the frame's end through its segments and scan (decoding stage).
//  - integrity: the fast integrity check before a decode.
//  - newest: live mode's search for the newest image after a multipart head.
//  - first_image: the recorded file's first image.
//  - watch: the frame watch the HTTP readers run on every read, over the
//    part taken in reads of 16 KiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "camera/fmxZkoCamThreads.h"
#include "camera_frames.h"
#include "display/fmxZkoThreads.h"
#include "imaging/fmxZkoGraphicFuncs.h"
#include "imaging/fmxZkoJpegMarkers.h"

namespace kelvora {
namespace {

const std::vector<uint8_t>& Frame() {
  static const std::vector<uint8_t> frame = bench::CameraLikeJpeg(1920, 1080, 0);
  return frame;
}

// A multipart part as cameras send it: a head, the frame, CR LF.
const std::vector<uint8_t>& Part() {
  static const std::vector<uint8_t> part = [] {
    const std::vector<uint8_t>& f = Frame();
    const std::string head =
        "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(f.size()) +
        "\r\n\r\n";
    std::vector<uint8_t> p(head.begin(), head.end());
    p.insert(p.end(), f.begin(), f.end());
    p.push_back('\r');
    p.push_back('\n');
    return p;
  }();
  return part;
}

// The FF bytes of the frame, counted with memchr.
size_t CountFF(const std::vector<uint8_t>& F) {
  size_t n = 0;
  const uint8_t* p = F.data();
  const uint8_t* end = F.data() + F.size();
  while ((p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, size_t(end - p)))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

void BM_PlainMemchrFF1080(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CountFF(Frame()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Frame().size()));
}
BENCHMARK(BM_PlainMemchrFF1080);

// Walk runs on Bytes once per iteration. "ratio": our time per frame over
// the reference's, measured after the timed loop with the two taking turns
// frame by frame, so a machine whose speed drifts slows both alike.
template <class TWalk>
void Run(benchmark::State& state, const std::vector<uint8_t>& Bytes, TWalk Walk) {
  for (auto _ : state) benchmark::DoNotOptimize(Walk(Bytes.data(), int64_t(Bytes.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes.size()));
  using TClock = std::chrono::steady_clock;
  TClock::duration ours{}, plain{};
  for (int i = 0; i < 500; ++i) {
    const TClock::time_point a = TClock::now();
    benchmark::DoNotOptimize(Walk(Bytes.data(), int64_t(Bytes.size())));
    const TClock::time_point b = TClock::now();
    benchmark::DoNotOptimize(CountFF(Frame()));
    const TClock::time_point c = TClock::now();
    ours += b - a;
    plain += c - b;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(plain);
}

void BM_Walk1080(benchmark::State& state) {
  Run(state, Frame(), [](const uint8_t* D, int64_t N) {
    int64_t end = 0;
    (void)KoxWalkJpeg(D, N, 0, end);
    return end;
  });
}
BENCHMARK(BM_Walk1080);

void BM_IntegrityFast1080(benchmark::State& state) {
  Run(state, Frame(), [](const uint8_t* D, int64_t N) {
    int64_t pos = 0, start = 0, len = 0;
    (void)KoxCheckJpegIntegrity(D, N, pos, start, len, kojiFast);
    return len;
  });
}
BENCHMARK(BM_IntegrityFast1080);

void BM_FindNewest1080(benchmark::State& state) {
  Run(state, Part(), [](const uint8_t* D, int64_t N) {
    TKoJpegSpan span;
    (void)KoxFindNewestJpeg(D, N, span);
    return span.End;
  });
}
BENCHMARK(BM_FindNewest1080);

void BM_FirstImage1080(benchmark::State& state) {
  Run(state, Part(), [](const uint8_t* D, int64_t N) {
    int64_t start = 0, length = 0;
    (void)KoxGetFirstJpegSize(D, N, 0, start, length);
    return length;
  });
}
BENCHMARK(BM_FirstImage1080);

void BM_RunWatch1080(benchmark::State& state) {
  Run(state, Part(), [](const uint8_t* D, int64_t N) {
    constexpr int64_t kRead = 16 * 1024;
    TKoJpegRunWatch watch(8 * 1024 * 1024);
    for (int64_t at = 0; at < N; at += kRead) watch.Add(D + at, std::min(kRead, N - at));
    return watch.Frames();
  });
}
BENCHMARK(BM_RunWatch1080);

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
