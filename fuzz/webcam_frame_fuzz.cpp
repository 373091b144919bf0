// Web camera frame conversion: any frame format from a device's caps (subtype,
// width, height) with any buffer bytes and length. The first five bytes pick
// the format and size; the rest is the buffer. A frame is converted only when
// the buffer holds the whole frame.
#include <iterator>
#include <string>

#include "windows/fmxZkoWinWebCamera.h"

using namespace kelvora;

namespace {
const char* const kSubTypes[] = {"YUY2",   "UYVY",   "YVYU",   "I420", "YV12", "NV12", "RGB24", "RGB32",
                                 "ARGB32", "RGB555", "RGB565", "MJPG", "AYUV", "",     "Other"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 5) return 0;
  TKoFrameFormat format;
  format.SubType = kSubTypes[Data[0] % std::size(kSubTypes)];
  // -8..503 wide and high: odd, zero and negative sizes included.
  format.Width = Integer((Data[1] | Data[2] << 8) % 512) - 8;
  format.Height = Integer((Data[3] | Data[4] << 8) % 512) - 8;
  const uint8_t* buffer = Data + 5;
  const size_t length = Size - 5;
  TKoxBitmap bitmap;
  const TKoFrameResult result = KoxConvertWebCamFrame(format, buffer, length, &bitmap);
  const int64_t need = KoxFrameSize(format);
  if (result == kofrConverted && need > 0 && static_cast<uint64_t>(need) > length) __builtin_trap();
  if (result != kofrDropped && format.SubType != "MJPG" &&
      (bitmap.Width() != format.Width || bitmap.Height() != format.Height))
    __builtin_trap();
  return 0;
}
