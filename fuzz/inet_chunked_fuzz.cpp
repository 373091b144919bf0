// Feeds a chunked body to the decoder in blocks cut where the input says,
// as reads from a socket would cut it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/fmxZkoInetHttp.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const size_t step = 1 + Data[0] % 64;  // block length
  std::string wire(reinterpret_cast<const char*>(Data + 1), Size - 1);
  TKoChunkDecoder decoder;
  size_t total = 0;
  for (size_t at = 0; at < wire.size(); at += step) {
    std::string block = wire.substr(at, step);
    const size_t n = KoDecodeChunked(decoder, block.data(), block.size());
    if (n > block.size()) __builtin_trap();  // never more data than bytes
    total += n;
    if (decoder.Error) break;
  }
  if (total > wire.size()) __builtin_trap();
  return 0;
}
