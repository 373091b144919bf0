// The IJL binding's reader (LoadBmpFromJpegInMemory) over libijl15.so, at every
// scale and with either channel choice (picked from the input's length, so the
// bytes themselves stay a plain JPEG).
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZko_IJL.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  TKoxBitmap bitmap;
  const auto scale = static_cast<TIJLScale>(Size % 4);
  const bool ownChannels = (Size / 4) % 2 == 1;
  (void)LoadBmpFromJpegInMemory(&bitmap, Data, static_cast<int64_t>(Size), ownChannels, scale);
  return 0;
}
