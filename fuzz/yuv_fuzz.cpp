// The checked YUV converters (KoxYUVToRGB with a source size), which take
// capture buffers of the device's own size. The first five bytes pick the
// layout and the frame's size; the rest is the buffer.
#include <iterator>
#include <vector>

#include "imaging/fmxZkoYUV.h"

using namespace kelvora;

namespace {

using TChecked = bool (*)(const Byte*, int64_t, Cardinal*, Integer, Integer);
// In the order of TKoYUVLayout.
constexpr TChecked kPerLayout[] = {I420ToRGB, YV12ToRGB, YV16ToRGB, NV12ToRGB, NV21ToRGB, NV16ToRGB,
                                   NV61ToRGB, YUY2ToRGB, UYVYToRGB, YVYUToRGB, VYUYToRGB};
static_assert(std::size(kPerLayout) == size_t(koyuvVYUY) + 1);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 5) return 0;
  const auto layout = static_cast<TKoYUVLayout>(Data[0] % (int(koyuvVYUY) + 1));
  // -8..247 wide and high: odd, zero and negative sizes included.
  const Integer width = Integer((Data[1] | Data[2] << 8) % 256) - 8;
  const Integer height = Integer((Data[3] | Data[4] << 8) % 256) - 8;
  const Byte* source = Data + 5;
  const int64_t sourceSize = static_cast<int64_t>(Size - 5);
  std::vector<Cardinal> pixels(width > 0 && height > 0 ? size_t(width) * size_t(height) : 1);
  // The general form and the layout's own form alternate by input length.
  const bool converted = Size % 2 == 0
                             ? KoxYUVToRGB(layout, source, sourceSize, pixels.data(), width, height)
                             : kPerLayout[size_t(layout)](source, sourceSize, pixels.data(), width, height);
  // The checked form converts exactly when the buffer is large enough.
  const bool fits = width > 0 && height > 0 && KoxYUVSourceSize(layout, width, height) <= sourceSize;
  if (converted != fits) __builtin_trap();
  return 0;
}
