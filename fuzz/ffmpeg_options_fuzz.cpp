// The option text the engine hands FFmpeg: any bytes as Name=Value lines
// (an application's CustomProperties) into a real FFmpeg option dictionary.
#include <string>

#include "engines/fmxZkoFFMpeg5_api.inc"
#include "engines/fmxZkoFFmpegFuncs.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text = fuzz::TextOf(Data, Size);
  // Every split gives back its line exactly, with a name free of "=".
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    std::string name, value;
    if (KoxSplitOptionLine(line, name, value)) {
      if (name.empty() || name.find('=') != std::string::npos || name + "=" + value != line) __builtin_trap();
      if (line.find('\0') != std::string::npos) __builtin_trap();
    }
    start = end + 1;
  }
  if (!IsSupportedFFmpegLibs()) return 0;
  void* dict = nullptr;
  (void)SetDictOptionText(dict, text);
  KOFF(av_dict_free)(reinterpret_cast<AVDictionary**>(&dict));
  return 0;
}
