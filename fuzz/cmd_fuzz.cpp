// Command payloads from a peer (LoadCmdPayload, TKoCmd::LoadFromStream).
// A command that loads must save again to the very bytes it came from.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "streaming/fmxZkoCmd.h"

using namespace kelvora;

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytesStream s(std::vector<uint8_t>(Data, Data + Size));
  std::vector<std::unique_ptr<TKoCmd>> cmds;
  const bool whole = LoadCmdPayload(&s, cmds);
  const Int64 used = s.Position();
  Check(used <= s.Size());

  std::vector<const TKoCmd*> plain;
  for (auto& c : cmds) {
    Check(!whole || c->GetParamCount() <= 255);
    for (int i = 0; i < c->GetParamCount(); ++i) (void)c->Params()->Items(i)->AsString();
    plain.push_back(c.get());
  }
  if (whole) {
    TMemoryStream again;
    Check(SaveCmdPayload(&again, plain));
    Check(again.Size() == used && std::memcmp(again.Memory(), Data, static_cast<size_t>(used)) == 0);
  }

  // A reused command after a failed load holds nothing of the input.
  TKoCmd reused;
  reused.SetCmd("old");
  reused.Params()->Add()->SetName("old");
  TBytesStream one(std::vector<uint8_t>(Data, Data + Size));
  if (!reused.LoadFromStream(&one))
    Check(reused.Cmd().empty() && reused.GetParamCount() == 0 && one.Position() == 0);
  return 0;
}
