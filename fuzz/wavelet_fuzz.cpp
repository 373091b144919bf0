// The wavelet codec's reader (TWavelet::ReadHWLFromStream), which decodes
// received HWL images into a bitmap.
#include "imaging/fmxZkoWavelet.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TWavelet codec;
  bool read;
  {
    // A memory stream is read where it lies, and freed before the planes
    // made from its image afterwards.
    TBytesStream stream(fuzz::BytesOf(Data, Size));
    read = codec.ReadHWLFromStream(&stream);
  }
  const TBitmap* shown = codec.BitmapHWL();
  if (read && int64_t(shown->Width()) * shown->Height() <= 256 * 256) codec.copyBitmap();
  return 0;
}
