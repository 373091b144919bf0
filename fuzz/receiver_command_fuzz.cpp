// The receiver's handling of system commands from a peer: a 60-byte header
// pack, then a command payload (a count and commands in their byte form) as
// the pipeline decodes it; every event is assigned, so every row runs.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "streaming/fmxZkoReceiver.h"

using namespace kelvora;

namespace {

// One receiver is built on the first call, kept for the life of the process and never deleted, so
// whatever a command changes in it carries over into later inputs.
TKoCamReceiver& Receiver() {
  static TKoCamReceiver* r = [] {
    auto* rec = new TKoCamReceiver(nullptr);
    rec->SetGUIDMy("{0000000A-0000-0000-0000-00000000000A}");
    rec->OnSessionDisconnected = [](TObject*, TKoSessionKey) {};
    rec->OnGetGroupUsers = [](TObject*, TKoSessionKey, const std::string&, const std::vector<std::string>&) {
    };
    rec->OnRequestJoinGroup = [](TObject*, TKoSessionKey, const std::string&, bool, Integer) {};
    rec->OnUserJoinsGroup = rec->OnUserLeavesGroup = rec->OnGroupUserOffline =
        rec->OnRestartServer = [](TObject*, TKoSessionKey, const std::string&, const std::string&) {};
    rec->OnUserEnter = rec->OnUserExit = [](TObject*, TKoSessionKey, const std::string&) {};
    // The bool passed by reference is left as the caller set it, since the handler body is empty.
    rec->OnMediaAccessRequest = [](TObject*, TKoSessionKey, const std::string&, const std::string&, bool&,
                                   Word) {};
    rec->OnMediaAccessCancelRequest = [](TObject*, TKoSessionKey, const std::string&, const std::string&,
                                         Word) {};
    rec->OnGetGroupInfo = [](TObject*, TKoSessionKey, const std::string&, const std::string&,
                             const std::string&, TKoCmd*) {};
    rec->OnGetAllGroups = rec->OnGetAllUsers = rec->OnGetAllOnlineUsers =
        [](TObject*, TKoSessionKey, const std::string&, const std::string&, TKoCmd*) {};
    rec->OnServerLimitBuffer = rec->OnServerNotLimitBuffer =
        rec->OnServerClearBuffer = [](TObject*, TKoSessionKey, const std::string&, Word) {};
    rec->OnGettingFile = [](TObject*, TKoSessionKey, const std::string&, const std::string&, Int64, Int64) {};
    rec->OnFileReceived = [](TObject*, TKoSessionKey, const std::string&, const std::string&, Int64) {};
    return rec;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Zero-filled, so an input shorter than the pack runs with an all-zero header and all of its
  // bytes serve as payload.
  alignas(8) TKoHeaderPack pack{};
  // With a 60-byte pack, 59 bytes of input give a count and 58 command bytes, while exactly 60
  // fill the header, leave nothing and end at the next check.
  if (Size >= sizeof(pack)) {
    std::memcpy(&pack, Data, sizeof(pack));
    Data += sizeof(pack);
    Size -= sizeof(pack);
  }
  if (Size < 1) return 0;
  TMemoryStream s;
  s.WriteBuffer(Data + 1, static_cast<int64_t>(Size - 1));
  s.SetPosition(0);
  // The count byte allows up to 255 commands, but the first one that fails to load ends the loop,
  // so a large count over few bytes stops early.
  for (int i = 0; i < Data[0]; ++i) {
    TKoCmd cmd;
    if (!cmd.LoadFromStream(&s)) break;
    // Each command is handled before the next is read, so later ones meet the state left by
    // earlier ones.
    Receiver().HandleServerCommand(&cmd, pack);
  }
  return 0;
}
