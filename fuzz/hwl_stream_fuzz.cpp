// The HWL stream reader (ReadHWLFromStream of the stream module), which faces
// network data. Planes are sized from the header as a caller would, up to a
// bound that keeps one run short; larger images get planes that are too small,
// which the reader must refuse.
#include <vector>

#include "imaging/fmxZkoHWLStream.h"
#include "support/fuzz_input.h"

using namespace kelvora;

namespace {
constexpr size_t kMaxFuzzPlane = size_t(512) * 512;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  size_t plane = 16;
  if (Size >= size_t(HWL_HeaderSize)) {
    const HWL_Header header = HWLHeaderFromBytes(Data);
    const size_t pixels = size_t(header.width) * header.height;
    if (pixels <= kMaxFuzzPlane) plane = pixels;
  }
  std::vector<int32_t> p1(plane), p2(plane), p3(plane);
  std::vector<double> t1(HWL_MaxDepth + 2), t2(HWL_MaxDepth + 2), t3(HWL_MaxDepth + 2);
  TBytesStream stream(fuzz::BytesOf(Data, Size));
  (void)ReadHWLFromStream(&stream, p1, p2, p3, t1, t2, t3);
  return 0;
}
