// The session thread's datagram parsing: each input is one datagram of
// packet parts, raw or in compression blocks.
#include <cstddef>
#include <cstdint>

#include "receiver_session_host.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TFuzzSessionHost host;
  TKoReceiverThread thread(&host);
  TMemoryStream s;
  if (Size > 0) s.WriteBuffer(Data, static_cast<int64_t>(Size));
  s.SetPosition(0);
  alignas(8) TKoHeaderPack pack{};
  Word type = 0;
  Integer error = 0;
  thread.DoRead(&s, 7, pack, kopUDP, type, error);
  // The same bytes again: state left by the first datagram must be sound.
  s.SetPosition(0);
  thread.DoRead(&s, 7, pack, kopUDP, type, error);
  return 0;
}
