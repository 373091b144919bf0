// Helpers of the encoding tests: the ffprobe and ffmpeg programs read what
// was written, and a sine source gives PCM of any layout.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ffmpeg_support.h"

namespace kelvora::test {

// What a command prints on its standard output ("" when it cannot run).
inline std::string CommandOutput(const std::string& Command) {
  std::string out;
  if (FILE* p = ::popen(Command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One ffprobe value ("-show_entries" Entries of the selected streams), as
// plain text: values separated by newlines.
inline std::string Probe(const std::string& File, const std::string& Select, const std::string& Entries,
                         const std::string& Extra = "") {
  return CommandOutput("ffprobe -v error " + Extra + (Select.empty() ? "" : " -select_streams " + Select) +
                       " -show_entries " + Entries + " -of default=nw=1:nk=1 '" + File + "' 2>/dev/null");
}

// Frames (packets) of the first video stream in the file.
inline long VideoFrameCount(const std::string& File) {
  const std::string n = Probe(File, "v:0", "stream=nb_read_packets", "-count_packets");
  return n.empty() ? -1 : std::atol(n.c_str());
}

// Frames of the first video stream a decoder shows: an edit list or a
// packet without a duration can hide the last one.
inline long DecodedVideoFrames(const std::string& File) {
  const std::string n = Probe(File, "v:0", "stream=nb_read_frames", "-count_frames");
  return n.empty() ? -1 : std::atol(n.c_str());
}

// Samples per channel of the first audio stream, decoded (what a player plays).
inline long DecodedAudioSamples(const std::string& File, int Channels) {
  const std::string bytes = CommandOutput("ffmpeg -nostdin -v error -i '" + File +
                                          "' -map 0:a:0 -f s16le -acodec pcm_s16le pipe:1 | wc -c");
  return bytes.empty() ? -1 : std::atol(bytes.c_str()) / (2 * Channels);
}

// The mean gray of each picture of a file, in order (scaled to 8x8).
inline std::vector<double> FrameGrays(const std::string& File) {
  const std::string bytes =
      CommandOutput("ffmpeg -nostdin -v error -i '" + File +
                    "' -vf scale=8:8 -f rawvideo -pix_fmt gray pipe:1 | od -An -tu1 -v -w64");
  std::vector<double> grays;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream row(line);
    double sum = 0;
    int n = 0;
    for (int v; row >> v; ++n) sum += v;
    if (n == 64) grays.push_back(sum / 64);
  }
  return grays;
}

// Interleaved signed 16-bit sine samples, each channel its own pitch.
inline std::vector<int16_t> Sine(int Samples, int Channels, int Rate, long Offset = 0) {
  std::vector<int16_t> out(size_t(Samples) * Channels);
  for (int i = 0; i < Samples; ++i)
    for (int c = 0; c < Channels; ++c)
      out[size_t(i) * Channels + c] =
          int16_t(8000 * std::sin(2 * M_PI * (220.0 * (c + 1)) * double(i + Offset) / Rate));
  return out;
}

// The bytes of a file, as text.
inline std::string FileText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// Names in a folder, sorted, hidden ones too: what a recording left there,
// and nothing more.
inline std::vector<std::string> FolderNames(const std::string& Folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelvora::test
