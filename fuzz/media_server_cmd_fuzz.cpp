// The media server's system-command reader: the input is the command payload
// (count byte, commands) of one command packet from a fixed user, routed as
// its readers route it. The first byte picks which GUIDs the header carries.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/fmxZkoType_Packets.h"
#include "media_server_host.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  fuzz::TFuzzServer f;
  TGUID from, to, group;
  from.D1 = 1;
  to.D1 = (Data[0] & 1) ? 2 : 0;
  group.D1 = (Data[0] & 2) ? 3 : 0;
  std::vector<uint8_t> head(256);
  const Integer h = FillHeader(head.data(), static_cast<Cardinal>(head.size()), KO_DATA_CMD, kotcNone, 0,
                               static_cast<Int64>(Size - 1), from, to, group, TKoInfo(), 0, true, kopTCP);
  if (h <= 0) return 0;
  TMemoryStream s;
  s.WriteBuffer(head.data(), h);
  if (Size > 1) s.WriteBuffer(Data + 1, static_cast<int64_t>(Size - 1));
  s.SetPosition(0);
  TKoHeaderPack pack{};
  std::memcpy(pack.MARKER, "hmHT", 4);
  pack.GUIDFrom = from;
  pack.GUIDTo = to;
  pack.GUIDGroup = group;
  Word flags = KO_DATA_CMD | KO_FLAG_GUID_FROM;
  if (!to.IsEmpty()) flags |= KO_FLAG_GUID_TO;
  if (!group.IsEmpty()) flags |= KO_FLAG_GUID_GROUP;
  // Twice, so the second round meets the tables the first one filled.
  for (int round = 0; round < 2; ++round) {
    Integer error = 0;
    f.Server->ReadData(&s, f.Socket(), pack, flags, h, error);
    f.Server->FlushDeferred(false);
  }
  return 0;
}
