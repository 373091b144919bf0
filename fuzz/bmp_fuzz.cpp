// The frame's own BMP reader (TKoxCustomBitmap::LoadFromStream): files and
// streams from disk or peers. Bad input raises the reader's documented errors.
#include "foundation/fmxZkoCustomBitmap.h"
#include "foundation/fmxZkoType.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytesStream stream(fuzz::BytesOf(Data, Size));
  TKoxCustomBitmap bitmap;
  try {
    bitmap.LoadFromStream(&stream);
  } catch (const EKoMediaError&) {
  } catch (const EReadError&) {
  }
  return 0;
}
