// The media server's stream framing and routing, fed as its TCP readers feed
// it: the first byte picks how the rest is cut into reads, so pull requests,
// headers and payloads arrive split at every kind of place.
#include <cstddef>
#include <cstdint>

#include "media_server_host.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  fuzz::TFuzzServer f;
  const size_t step = 1 + (Data[0] >> 1) * 9;
  TKoHeaderPack pack{};
  for (size_t at = 1; at < Size; at += step) {
    const size_t n = step < Size - at ? step : Size - at;
    TMemoryStream s;
    s.WriteBuffer(Data + at, static_cast<int64_t>(n));
    s.SetPosition(0);
    Word type = 0;
    Integer error = 0;
    f.Thread->DoRead(&s, f.Socket(), pack, kopTCP, type, error);
    f.Drain();
  }
  return 0;
}
