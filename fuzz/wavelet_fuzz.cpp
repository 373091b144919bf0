// The wavelet codec's reader (TWavelet::ReadHWLFromStream), which decodes
// received HWL images into a bitmap.
#include "imaging/fmxZkoWavelet.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytesStream stream(fuzz::BytesOf(Data, Size));
  TWavelet codec;
  (void)codec.ReadHWLFromStream(&stream);
  return 0;
}
