// The media server's datagram cutting and routing: each input is one
// datagram as its UDP listener hands it over, with the address it came from.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002u);
  sockaddr_storage source{};
  std::memcpy(&source, &from, sizeof from);
  f.Thread->DoReadDatagram(&s, f.Socket(), &source, pack, type, error);
  return 0;
}
