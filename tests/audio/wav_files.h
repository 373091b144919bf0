// WAV files for the tests, made by sox (installed by scripts/install-deps.sh)
// and, where sox has no switch for a layout, edited after it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvora::test {

inline bool HaveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

// Runs sox with Args writing to a temporary file and returns its bytes;
// empty on failure.
inline std::vector<uint8_t> SoxWav(const std::string& Args) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kelvora-sox-" + std::to_string(::getpid()) + ".wav"))
          .string();
  const std::string cmd = "sox -n " + Args + " '" + path + "' synth 0.05 sine 440 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

inline void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + size_t(i)] = uint8_t(V >> (8 * i));
}

// A plain 16-byte-format PCM file turned into one with an 18-byte format
// chunk (cbSize 0) and an odd "LIST" chunk, padded, before "data".
inline std::vector<uint8_t> WithOddListChunk(const std::vector<uint8_t>& Pcm) {
  std::vector<uint8_t> out(Pcm.begin(), Pcm.begin() + 36);
  Put32(out, 16, 18);
  out.push_back(0);
  out.push_back(0);
  const uint8_t list[] = {'L', 'I', 'S', 'T', 5, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 0};
  out.insert(out.end(), std::begin(list), std::end(list));
  out.insert(out.end(), Pcm.begin() + 36, Pcm.end());
  Put32(out, 4, uint32_t(out.size() - 8));
  return out;
}

}  // namespace kelvora::test
