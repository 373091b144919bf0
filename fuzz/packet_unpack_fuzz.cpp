// Inflation of packet data from a peer: whole-stream compression
// (UnPackStream), one compression block (UnPackStreamEx) and a run of
// compression blocks with keep-alives between them (ReadCompressionBlock),
// and the head of a block still arriving (KoxBlockHead).
// Nothing may inflate past its bound, and failures leave the input alone.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"

using namespace kelvora;

namespace {

// Small enough that the fuzzer reaches the bound often.
constexpr Int64 kMaxInflated = 1 << 20;

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::vector<uint8_t> input(Data, Data + Size);

  // A run of blocks, as the block reader of a socket item walks it.
  {
    TBytesStream src(input), dst;
    Int64 at = 0, next = 0;
    int blocks = 0;
    while (ReadCompressionBlock(&src, at, &dst, next) == TKoBlockResult::kobrDone) {
      Check(next > at && next <= src.Size());
      // The head seen before the block completed tells its length.
      TKoBlockHead head;
      Check(KoxBlockHead(input.data(), src.Size(), at, head) && head.Arrived >= head.Wire &&
            head.Wire <= next - at && head.Stored <= head.Wire - KO_BLOCK_OVERHEAD);
      at = next;
      ++blocks;
    }
    Check(dst.Size() <= static_cast<Int64>(blocks) * 4 * KO_BLOCK_MAX_CONTENT);
  }

  // One block's content at the start.
  {
    TBytesStream src(input), dst;
    const bool ok = UnPackStreamEx(&src, &dst, static_cast<Int64>(Size));
    Check(src.Position() == 0);
    Check(ok || dst.Size() == 0);
    Check(dst.Size() <= std::max<Int64>(KO_BLOCK_MIN_INFLATE, 4 * static_cast<Int64>(Size)));
  }

  // The whole stream in place, after a first byte that stays before it.
  if (Size > 1) {
    TBytesStream s(input);
    s.SetPosition(1);
    Integer inflated = -1;
    if (UnPackStream(&s, 0, static_cast<Int64>(Size) - 1, inflated, kMaxInflated)) {
      Check(inflated >= 0 && inflated <= kMaxInflated);
      Check(s.Size() == 1 + inflated && s.Position() == 1 + inflated);
      Check(static_cast<const uint8_t*>(s.Memory())[0] == Data[0]);
    } else {
      Check(inflated == 0 && s.Bytes() == input);
    }
  }
  return 0;
}
