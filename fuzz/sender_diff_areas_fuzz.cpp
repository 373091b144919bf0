// The sender's reader of difference-frame areas (the areas it decodes into
// its copy of the receivers' picture) and its BMP area reader, fed untrusted
// bytes: a difference frame whose header gives the canvas size.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoWavelet.h"
#include "streaming/fmxZkoSender_Encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace kelvora;
  TKoxBitmap area;
  (void)KoxLoadBMPArea(Data, int64_t(Size), &area);
  if (Size < 33) return 0;
  // The canvas the sender would hold, kept small so a run stays fast.
  const int w = std::min<int>(Data[12] | (Data[13] << 8), 512);
  const int h = std::min<int>(Data[14] | (Data[15] << 8), 512);
  TKoxBitmap canvas(w, h);
  TKoImageWrapper jpg;
  TWavelet wavelet;
  (void)KoxDecodeDiffAreas(Data, int64_t(Size), 33, &canvas, &jpg, &wavelet);
  return 0;
}
