// libijl15.so itself, called as any program using the library would: read the
// parameters, then the whole image into a DIB of the size they give, at the
// scale and channel count picked from the input's length.
#include <cstdint>
#include <vector>

#include "ijl/ijl15.h"

namespace {

constexpr int kReads[] = {IJL_JBUFF_READWHOLEIMAGE, IJL_JBUFF_READONEHALF, IJL_JBUFF_READONEQUARTER,
                          IJL_JBUFF_READONEEIGHTH};
// Larger images are left at the parameter read, to keep one run short.
constexpr int64_t kMaxFuzzPixels = int64_t(2048) * 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TJPEG_CORE_PROPERTIES p{};
  if (ijlInit(&p) != IJL_OK) return 0;
  p.JPGBytes = const_cast<uint8_t*>(Data);
  p.JPGSizeBytes = Size;
  if (ijlRead(&p, IJL_JBUFF_READPARAMS) == IJL_OK && p.JPGWidth > 0 && p.JPGHeight > 0 &&
      int64_t(p.JPGWidth) * p.JPGHeight <= kMaxFuzzPixels) {
    const int scale = int(Size % 4);
    const int n = 1 << scale;
    const int32_t w = (p.JPGWidth + n - 1) / n;
    const int32_t h = (p.JPGHeight + n - 1) / n;
    const int32_t channels = (Size / 4) % 2 == 1 && p.JPGChannels == 1 ? 1 : 3;
    const int32_t pad = int32_t((Size / 8) % 4);
    std::vector<uint8_t> dib(size_t(w * channels + pad) * size_t(h));
    p.DIBBytes = dib.data();
    p.DIBWidth = w;
    p.DIBHeight = (Size / 32) % 2 == 1 ? h : -h;
    p.DIBChannels = channels;
    p.DIBColor = channels == 3 ? IJL_BGR : IJL_G;
    p.DIBPadBytes = pad;
    (void)ijlRead(&p, kReads[scale]);
  }
  ijlFree(&p);
  return 0;
}
