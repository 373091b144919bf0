// The scan of a recorded MJPEG file for its first complete image, which sets
// the size of the pieces the file thread feeds the pipeline.
#include <cstdint>

#include "camera/fmxZkoCamThreads.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  for (int64_t from : {int64_t(0), int64_t(Size / 2)}) {
    int64_t start = -1, length = -1;
    if (KoxGetFirstJpegSize(Data, int64_t(Size), from, start, length)) {
      // The image lies inside the bytes, from a start marker to an end marker.
      if (start < from || length < 4 || start + length > int64_t(Size)) __builtin_trap();
      if (Data[start] != 0xFF || Data[start + 1] != 0xD8) __builtin_trap();
      if (Data[start + length - 2] != 0xFF || Data[start + length - 1] != 0xD9) __builtin_trap();
    }
  }
  return 0;
}
