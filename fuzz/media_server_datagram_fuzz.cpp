// The media server's datagram cutting and routing: each input is one
// datagram as its UDP listener hands it over.
#include <cstddef>
#include <cstdint>

#include "media_server_host.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TFuzzServer f;
  TMemoryStream s;
  if (Size) s.WriteBuffer(Data, static_cast<int64_t>(Size));
  s.SetPosition(0);
  TKoHeaderPack pack{};
  Word type = 0;
  Integer error = 0;
  f.Thread->DoRead(&s, f.Socket(), pack, kopUDP, type, error);
  return 0;
}
