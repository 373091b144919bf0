// What the FFmpeg benches share: a 1920x1080 H.264 clip made once by the
// ffmpeg program (kept in /tmp between runs), and seconds of a duration.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvora::bench {

// The clip of Frames frames; empty when the ffmpeg program could not make it.
inline std::string H264Clip1080p(int Frames) {
  const std::string path = "/tmp/kelvora-bench-ffmpeg-1080p-" + std::to_string(Frames) + ".mp4";
  if (!std::filesystem::exists(path)) {
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
        std::to_string(Frames) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + path +
        ".part.mp4' && mv '" + path + ".part.mp4' '" + path + "'";
    if (std::system(make.c_str()) != 0) return "";
  }
  return path;
}

inline double Seconds(std::chrono::steady_clock::duration D) {
  return std::chrono::duration<double>(D).count();
}

}  // namespace kelvora::bench
