// A relay buffer driven as the media server drives it, by entries whose
// sources, sender GUIDs and sizes peers choose: three bytes an entry (the
// source: a connection or a datagram address; the sender GUID; the size).
// After every trim the buffer holds at most its target, and the bytes each
// source holds add up to what the buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "streaming/fmxZkoMediaServer.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  constexpr Int64 kLimit = 64 * 1024;
  TKoRelayBuffer b;
  std::vector<TKoEntrySource> sources;
  for (uint8_t i = 0; i < 16; ++i) {
    if (i < 8) {
      sources.push_back(TKoEntrySource::OfConnection(i));
    } else {
      TKoPeerAddress a;
      a.Bytes[10] = a.Bytes[11] = 0xFF;
      a.Bytes[12] = 127;
      a.Bytes[15] = i;
      sources.push_back(TKoEntrySource::OfDatagram(a));
    }
  }
  for (size_t at = 0; at + 3 <= Size; at += 3) {
    TKoHeaderPack pack{};
    TGUID from;
    from.D1 = Data[at + 1];
    from.ToBytes(reinterpret_cast<uint8_t*>(&pack) + offsetof(TKoHeaderPack, GUIDFrom));
    const size_t bytes = static_cast<size_t>(Data[at + 2]) * 97;
    pack.LenPack = static_cast<Int64>(bytes);
    const TKoEntrySource& source = sources[Data[at] % sources.size()];
    (void)b.Append(pack, std::make_shared<const std::vector<uint8_t>>(bytes, Data[at]), source);
    if (b.Size() > kLimit) {
      b.TrimTo(kLimit - kLimit / 4);
      if (b.Size() > kLimit - kLimit / 4) std::abort();
    }
    Int64 held = 0;
    for (const TKoEntrySource& s : sources) held += b.HeldBy(s);
    held += b.HeldBy(TKoEntrySource{});
    if (held != b.Size()) std::abort();
  }
  std::vector<TKoRelayEntry> out;
  (void)b.Take(out);
  if (b.Size() != 0) std::abort();
  return 0;
}
