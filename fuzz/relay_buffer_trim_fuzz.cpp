// A relay buffer driven as the media server drives it, by entries whose
// sources, sender GUIDs and sizes peers choose: three bytes an entry (the
// source: one of 8 connections or one of 248 datagram addresses; the sender
// GUID; the size).
// After every trim the buffer holds at most its target, the bytes each
// source holds add up to what the buffer holds, and a connection that lost
// entries while it held more than one was at that moment no lighter than
// all datagrams together (they weigh as one holder, whatever addresses they
// claim).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "streaming/fmxZkoMediaServer.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  constexpr Int64 kLimit = 64 * 1024;
  // The largest entry: a header pack and 255 * 97 bytes.
  constexpr Int64 kLargest = Int64(sizeof(TKoHeaderPack)) + 255 * 97;
  TKoRelayBuffer b;
  std::vector<TKoEntrySource> sources;
  for (int i = 0; i < 256; ++i) {
    if (i < 8) {
      sources.push_back(TKoEntrySource::OfConnection(i));
    } else {
      TKoPeerAddress a;
      a.Bytes[10] = a.Bytes[11] = 0xFF;
      a.Bytes[12] = 127;
      a.Bytes[15] = static_cast<uint8_t>(i);
      sources.push_back(TKoEntrySource::OfDatagram(a));
    }
  }
  // The sources used so far, in the order first used.
  std::vector<uint8_t> used;
  std::vector<bool> seen(sources.size(), false);
  auto datagramBytes = [&] {
    Int64 n = 0;
    for (uint8_t i : used) n += i >= 8 ? b.HeldBy(sources[i]) : 0;
    return n;
  };
  for (size_t at = 0; at + 3 <= Size; at += 3) {
    TKoHeaderPack pack{};
    TGUID from;
    from.D1 = Data[at + 1];
    from.ToBytes(reinterpret_cast<uint8_t*>(&pack) + offsetof(TKoHeaderPack, GUIDFrom));
    const size_t bytes = static_cast<size_t>(Data[at + 2]) * 97;
    pack.LenPack = static_cast<Int64>(bytes);
    if (!seen[Data[at]]) {
      seen[Data[at]] = true;
      used.push_back(Data[at]);
    }
    (void)b.Append(pack, std::make_shared<const std::vector<uint8_t>>(bytes, Data[at]), sources[Data[at]]);
    if (b.Size() > kLimit) {
      Int64 before[8];
      for (int i = 0; i < 8; ++i) before[i] = b.HeldBy(sources[static_cast<size_t>(i)]);
      b.TrimTo(kLimit - kLimit / 4);
      if (b.Size() > kLimit - kLimit / 4) std::abort();
      const Int64 datagrams = datagramBytes();
      // More than the largest entry is more than one entry: the connection
      // was a holder of its own. When it gave its last entry it held at least
      // what the datagrams did, and they have only lost since.
      for (int i = 0; i < 8; ++i) {
        const Int64 after = b.HeldBy(sources[static_cast<size_t>(i)]);
        if (before[i] > kLargest && after < before[i] && datagrams > after + kLargest) std::abort();
      }
    }
    Int64 held = b.HeldBy(TKoEntrySource{});
    for (uint8_t i : used) held += b.HeldBy(sources[i]);
    if (held != b.Size()) std::abort();
  }
  std::vector<TKoRelayEntry> out;
  (void)b.Take(out);
  if (b.Size() != 0) std::abort();
  return 0;
}
