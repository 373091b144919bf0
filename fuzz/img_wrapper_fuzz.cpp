// The image wrapper's LoadFromStream, the one road from received JPEG bytes to
// a frame, through each of its coders (picked from the input's length): the
// framework's codecs, libjpeg and the IJL library. The image starts part-way
// into the stream, as it does inside a received packet.
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoImg.h"
#include "support/fuzz_input.h"

using namespace kelvora;

namespace {
constexpr TKoCoderType kCoders[] = {koctStandart, koctLibJpeg, koctIntelJpeg};
constexpr uint8_t kLead[] = {'p', 'k', 't', '0'};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> bytes(kLead, kLead + sizeof kLead);
  bytes.insert(bytes.end(), Data, Data + Size);
  TBytesStream stream(std::move(bytes));
  stream.SetPosition(sizeof kLead);
  TKoImageWrapper wrapper;
  wrapper.SetCoderType(kCoders[Size % 3]);
  // The packet's own length, or (every other size) "the rest of the stream".
  const Integer length = (Size / 3) % 2 == 0 ? static_cast<Integer>(Size) : 0;
  try {
    (void)wrapper.LoadFromStream(&stream, length);
  } catch (const EReadError&) {
    // The framework coder's documented answer to a length past the stream.
  }
  return 0;
}
