// The framework layer's picture decoder (BMP, PNG, JPEG and whatever else the
// framework's codecs read), as the framework coder of the image wrapper
// reaches it: FMLoadImgFromStream at the start of a stream.
#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoImg.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytesStream stream(fuzz::BytesOf(Data, Size));
  TKoxBitmap bitmap;
  (void)FMLoadImgFromStream(&stream, 0, &bitmap);
  // A thumbnail load takes the scaled-down road of the decoder.
  TBitmapSurface surface;
  if (Size > 0) (void)TBitmapCodecManager::LoadFromMemory(Data, Size, &surface, 64);
  return 0;
}
