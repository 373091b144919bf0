// The recorder's encoding road: the frames of a 1920x1080 H.264 file, decoded
// once into BGRA, handed to the encode thread and encoded by the FFmpeg engine
// to H.264 MP4 with the recorder's settings (800 kbit/s, 12-frame GOP,
// YUV 4:2:0, the bicubic scaler, x264's default preset), beside
// `ffmpeg -f rawvideo -pix_fmt bgra -s 1920x1080 -i - -c:v libx264` with the
// same preset, threads and scaler flags on the same frames, in the same run.
// Counters: frames per second of each and their ratio (ours / the command's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFMpegThreads.h"
#include "foundation/fmxZkoBitmap.h"
#include "h264_clip.h"

using namespace kelvora;

namespace {

constexpr int kFrames = 60;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kThreads = 4;
const char* const kPreset = "medium";

// The BGRA frames of an H.264 file, decoded once by the ffmpeg program.
std::string RawFrames() {
  const std::string clip = bench::H264Clip1080p(kFrames);
  const std::string raw = "/tmp/kelvora-bench-encode-1080p-" + std::to_string(kFrames) + ".bgra";
  if (clip.empty()) return "";
  if (!std::filesystem::exists(raw)) {
    const std::string make = "ffmpeg -nostdin -v error -y -i '" + clip + "' -f rawvideo -pix_fmt bgra '" +
                             raw + ".part' && mv '" + raw + ".part' '" + raw + "'";
    if (std::system(make.c_str()) != 0) return "";
  }
  return raw;
}

using bench::Seconds;

void BM_RecorderEncodeVsFFmpegCommand_1080p(benchmark::State& state) {
  if (!IsSupportedFFmpegLibs()) {
    state.SkipWithError("FFmpeg is not installed");
    return;
  }
  const std::string raw = RawFrames();
  if (raw.empty()) {
    state.SkipWithError("the ffmpeg program could not make the input");
    return;
  }
  TKoxBitmap frame(kWidth, kHeight);
  double oursFps = 0, theirsFps = 0;
  for (auto _ : state) {
    // Ours: each frame read into a bitmap, added to the encode thread, moved
    // over and encoded as a tick does (unpaced); the drain counts too.
    const std::string oursFile = "/tmp/kelvora-bench-encode-ours.mp4";
    std::ifstream in(raw, std::ios::binary);
    auto start = std::chrono::steady_clock::now();
    {
      TKoFFMpegEncode encode(nullptr, oursFile, 25);
      ffm::TKoxFFMPEG* e = encode.FFMpeg();
      e->UseAudio = false;
      e->OutVideoWidth = kWidth;
      e->OutVideoHeight = kHeight;
      e->OutVideoFramePerSec = 25;
      e->OutVideoThreads = kThreads;
      e->OutVideoPreset = kPreset;
      if (!e->VideoEncodeFile(oursFile)) {
        state.SkipWithError("the engine could not open its output");
        return;
      }
      for (int i = 0; i < kFrames; ++i) {
        in.read(reinterpret_cast<char*>(frame.ScanLine(0)), std::streamsize(frame.GetSize()));
        encode.AddFrame(&frame);
        if (encode.FillVideoFrameAndAudio()) e->EncodeVideoFrameAndAudio();
      }
      e->VideoEncodeDeinit();
    }
    oursFps = kFrames / Seconds(std::chrono::steady_clock::now() - start);

    const std::string command =
        "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 25 -i - "
        "-sws_flags bicubic -c:v libx264 -preset " +
        std::string(kPreset) + " -threads " + std::to_string(kThreads) +
        " -b:v 800k -g 12 -pix_fmt yuv420p /tmp/kelvora-bench-encode-theirs.mp4 < '" + raw + "'";
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the ffmpeg program failed");
      return;
    }
    theirsFps = kFrames / Seconds(std::chrono::steady_clock::now() - start);
  }
  state.counters["ours_fps"] = oursFps;
  state.counters["ffmpeg_fps"] = theirsFps;
  state.counters["ratio"] = theirsFps > 0 ? oursFps / theirsFps : 0;
}
BENCHMARK(BM_RecorderEncodeVsFFmpegCommand_1080p)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
