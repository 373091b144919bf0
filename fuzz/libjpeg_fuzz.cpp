// The libjpeg reader (ReadJpegStreamToPixels), which decodes every camera
// frame and JPEG file.
#include <vector>

#include "imaging/fmxZko_libJPEG_IO.h"
#include "support/fuzz_input.h"

using namespace kelvora;

namespace {

// Takes any image the reader accepts up to a size that keeps one run short;
// larger ones are declined, which the reader must handle as well.
constexpr int64_t kMaxFuzzPixels = int64_t(2048) * 2048;

struct TBuffer {
  std::vector<uint32_t> Pixels;
};

uint8_t* Prepare(void* Context, int32_t Width, int32_t Height, ptrdiff_t* Stride) {
  auto* buffer = static_cast<TBuffer*>(Context);
  if (Width <= 0 || Height <= 0 || int64_t(Width) * Height > kMaxFuzzPixels) return nullptr;
  buffer->Pixels.assign(size_t(Width) * size_t(Height), 0);
  *Stride = ptrdiff_t(Width) * 4;
  return reinterpret_cast<uint8_t*>(buffer->Pixels.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytesStream stream(fuzz::BytesOf(Data, Size));
  TBuffer buffer;
  const TKoJpegPixelSink sink{&buffer, Prepare};
  (void)ReadJpegStreamToPixels(&stream, sink, Size % 2 == 0);
  return 0;
}
