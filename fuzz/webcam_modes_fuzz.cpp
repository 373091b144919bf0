// Reading a web camera's modes from its device caps: any bytes as a caps text
// (formats, sizes, size ranges and lists, rate lists and ranges). Every mode
// read has a positive size within bounds, a known subtype and its position as
// index; choosing a rate never fails on it.
#include <string>

#include "windows/fmxZkoWinWebCamera.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Caps texts of real devices are a few kilobytes.
  if (Size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  const std::vector<TKoDeviceMode> modes = KoxReadVideoModesFromString(text);
  for (size_t i = 0; i < modes.size(); ++i) {
    const TKoDeviceMode& m = modes[i];
    if (m.Mode.Index != Integer(i) || m.Mode.Width <= 0 || m.Mode.Height <= 0 || m.Mode.Width > 16384 ||
        m.Mode.Height > 16384 || m.Mode.VideoFormat.empty())
      __builtin_trap();
    Integer num = 0, den = 0;
    (void)KoxNearestRate(m, KoxFrameInterval(30), num, den);
  }
  return 0;
}
