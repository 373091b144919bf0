// The JPEG byte-stream checks that frame received MJPEG data:
// KoxCheckJpegIntegrity / CheckJpegIntegrity walking image after image, and
// CheckJPEG counting images over the input cut into pieces.
#include <algorithm>

#include "foundation/fmxZkoType.h"
#include "imaging/fmxZkoGraphicFuncs.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const auto size = static_cast<int64_t>(Size);
  for (TKoJpegIntegrity mode : {kojiFast, kojiFull}) {
    int64_t position = 0;
    // Each walk moves on by at least one byte, so this visits every image.
    for (int64_t step = 0; step <= size && position < size; ++step) {
      int64_t start = -1, len = -1;
      const int64_t before = position;
      (void)KoxCheckJpegIntegrity(Data, size, position, start, len, mode);
      if (position < 0 || position > size || start < 0 || start > size) __builtin_trap();
      if (position <= before) position = before + 1;
    }
  }

  TMemoryStream stream;
  if (Size > 0) stream.WriteBuffer(Data, size);
  stream.SetPosition(size / 3);
  int64_t start = 0, len = 0;
  (void)CheckJpegIntegrity(&stream, start, len, kojiFull);

  Byte lastByte = 0;
  bool inImage = false, waitStart = true;
  const size_t piece = 1 + Size % 7;
  for (size_t at = 0; at < Size; at += piece)
    (void)CheckJPEG(Data + at, std::min(piece, Size - at), lastByte, inImage, waitStart);
  return 0;
}
