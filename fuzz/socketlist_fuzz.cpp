// Drives a socket list the way the receiving threads do, from peer bytes:
// appends, block extraction, keep-alive stripping and datagram placement.
#include <cstddef>
#include <cstdint>

#include "net/fmxZkoSocketList.h"
#include "rtl/Streams.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TKoSocketList list;
  size_t i = 0;
  while (i + 4 <= Size) {
    const uint8_t op = Data[i] % 5, sock = Data[i + 1] % 3;
    const size_t n = Data[i + 2] | (Data[i + 3] << 8);
    i += 4;
    const size_t len = n < Size - i ? n : Size - i;
    TMemoryStream chunk;
    chunk.Write(Data + i, static_cast<int64_t>(len));
    chunk.SetPosition(0);
    i += len;
    TGUID from;
    from.D4[7] = sock;
    switch (op) {
      case 0:
        list.AddDataGUID(sock, from, &chunk);
        break;
      case 1:
        if (TKoSocketItem* item = list.GetSocketGUID(sock, from)) {
          item->RecvStream->SetPosition(0);
          item->DataLen = 1 << 20;
          (void)item->UnPackPackage(0);
        }
        break;
      case 2:
        if (TKoSocketItem* item = list.GetSocketGUID(sock, from)) item->Clear(false);
        break;
      case 3:
        if (len >= 2) {
          chunk.SetPosition(2);
          list.AddBlock(sock, from, &chunk, static_cast<Word>(Data[i - len] | (Data[i - len + 1] << 8)),
                        1 + (n % 97));
        }
        break;
      default:
        if (TKoSocketItem* item = list.GetSocketGUID(sock, from)) {
          if (len >= 1) (void)item->UnPack(Data[i - len] % 16, static_cast<Int64>(len));
        }
        break;
    }
  }
  return 0;
}
