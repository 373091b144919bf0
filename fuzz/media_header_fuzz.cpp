// The media packet header as a receiver cuts it from a peer's bytes: the
// packet bounds (GetMarkerOffs), "mdBD", the data-type word, the GUIDs its
// flags announce, the indexes and length, then the media info of the kind
// (LoadVideoInfo, LoadAudioInfo, LoadFileInfo). A short read must leave the
// position where it was.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"

using namespace kelvora;

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

void ParseOne(TBytesStream& S, Int64 Begin, Int64 End) {
  S.SetPosition(Begin + 4);
  Word type = 0;
  if (S.Read(&type, 2) != 2) return;
  for (Word flag : {KO_FLAG_GUID_FROM, KO_FLAG_GUID_TO, KO_FLAG_GUID_GROUP}) {
    TGUID g;
    if ((type & flag) && S.Read(&g, 16) != 16) return;
  }
  uint8_t fixed[12];
  if (S.Read(fixed, sizeof fixed) != sizeof fixed) return;
  TKoInfo info;
  Cardinal consumed = 0;
  const Int64 before = S.Position();
  bool ok = true;
  if (type & KO_DATA_VIDEO)
    ok = LoadVideoInfo(info, &S, consumed);
  else if (type & KO_DATA_AUDIO)
    ok = LoadAudioInfo(info, &S, consumed);
  else if (type & KO_DATA_FILE)
    ok = LoadFileInfo(info.FileInfo, &S, consumed);
  if (ok)
    Check(S.Position() == before + consumed && S.Position() <= S.Size());
  else
    Check(S.Position() == before && consumed == 0);
  (void)End;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytesStream s(std::vector<uint8_t>(Data, Data + Size));

  TKoProtocol protocol = kopHTTP;
  const Int64 pack = SearchMarkerProtocol(0, &s, protocol);
  if (pack >= 0) {
    Check(pack + 4 <= s.Size());
    TKoHeaderPack head{};
    std::memcpy(head.MARKER, static_cast<const char*>(s.Memory()) + pack, 4);
    Check(CheckBeginMarker(head) == (protocol == kopTCP ? 1 : 2));
  } else {
    Check(protocol == kopHTTP);
  }
  if (SearchMarkerFast(0, &s, MARKER_NULL)) Check(s.Position() >= 8 && s.Position() < s.Size());

  Int64 begin = 0, end = 0;
  for (int packets = 0; packets < 64 && GetMarkerOffs(&s, begin, end, true); ++packets) {
    Check(begin >= 0 && end > begin && end <= s.Size());
    ParseOne(s, begin, end);
    begin = end;
  }
  return 0;
}
