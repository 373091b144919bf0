// Difference frames as a receiver gets them: the areas are decoded into a
// picture (JPEG, HWL, bitmap and PNG images; replacement and residual modes).
#include <algorithm>
#include <cstdlib>

#include "streaming/fmxZkoSender.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Images beyond this add nothing the smaller ones do not exercise.
  Size = std::min<size_t>(Size, 1 << 16);
  TKoxBitmap picture(64, 48);
  picture.FillRect(picture.ClientRect(), 0xFF000000u);
  TKoImageWrapper jpg;
  TWavelet wavelet;
  const Integer applied = KoDecodeDiffAreas(Data, Size, &picture, &jpg, &wavelet);
  if (applied < 0 || picture.Width() != 64 || picture.Height() != 48) std::abort();
  return 0;
}
