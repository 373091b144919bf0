// The session thread's stream framing, fed as TCP readers feed it: the first
// byte picks how the rest is cut into reads, so headers, blocks and payloads
// arrive split at every kind of place.
#include <cstddef>
#include <cstdint>

#include "receiver_session_host.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  fuzz::TFuzzSessionHost host;
  TKoReceiverThread thread(&host);
  thread.GUIDMy.D1 = Data[0] & 1;
  const size_t step = 1 + (Data[0] >> 1) * 7;
  alignas(8) TKoHeaderPack pack{};
  for (size_t at = 1; at < Size; at += step) {
    const size_t n = step < Size - at ? step : Size - at;
    TMemoryStream s;
    s.WriteBuffer(Data + at, static_cast<int64_t>(n));
    s.SetPosition(0);
    Word type = 0;
    Integer error = 0;
    thread.DoRead(&s, 3 + (Data[0] & 2), pack, kopTCP, type, error);
  }
  return 0;
}
