// The IJL binding's readers over libijl15.so: LoadBmpFromJpegInMemory at every
// scale and with either channel choice, and (for every other input length)
// LoadBmpFromJpegFile with smoothing and a clip. The options are picked from
// the input's length, so the bytes themselves stay a plain JPEG.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fmx/Types.h"
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZko_IJL.h"
#include "support/fuzz_input.h"

using namespace kelvora;

namespace {

// One in-memory file per process, rewritten for each input and reached by
// name: no disk write per run.
int MemoryFile() {
  static const int fd = memfd_create("kelvora-ijl-fuzz", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  TKoxBitmap bitmap;
  const auto scale = static_cast<TIJLScale>(Size % 4);
  const bool ownChannels = (Size / 4) % 2 == 1;
  (void)LoadBmpFromJpegInMemory(&bitmap, Data, static_cast<int64_t>(Size), ownChannels, scale);

  const int fd = MemoryFile();
  if ((Size / 8) % 2 == 1 && fd >= 0 && ftruncate(fd, 0) == 0 &&
      pwrite(fd, Data, Size, 0) == static_cast<ssize_t>(Size)) {
    // A clip that may start inside, outside or across the image.
    const Integer at = Integer(Size % 13) - 2;
    const TRect clip(at, at / 2, at + Integer(Size % 29), at + Integer(Size % 31));
    const bool clipped = (Size / 16) % 2 == 1;
    (void)LoadBmpFromJpegFile(&bitmap, "/proc/self/fd/" + std::to_string(fd), ownChannels, scale,
                              (Size / 32) % 2 == 1, clipped ? &clip : nullptr);
  }
  return 0;
}
