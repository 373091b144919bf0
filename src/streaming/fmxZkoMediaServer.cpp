#include "streaming/fmxZkoMediaServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType_Packets.h"
#include "net/fmxZkoSocket.h"
#include "streaming/fmxZkoCmd.h"

namespace kelvora {

namespace {

// Replies the routing of the current reader thread held back (the delay of
// a refused group join); sent by FlushDeferred once no lock is held.
struct TDeferredReply {
  std::unique_ptr<TKoCmd> Cmd;
  TGUID To;
  TGUID Group;
  Int64 Due;
  TKoReplyCharge Charge;  // who pays for the reply: the join's carrier
};
thread_local std::vector<TDeferredReply> tDeferred;

// Who pays for what this thread's command in hand makes the server send.
thread_local TKoReplyCharge tCharge;
struct TKoChargeScope {
  explicit TKoChargeScope(const TKoReplyCharge& C) : Saved(tCharge) { tCharge = C; }
  ~TKoChargeScope() { tCharge = Saved; }
  TKoChargeScope(const TKoChargeScope&) = delete;
  TKoChargeScope& operator=(const TKoChargeScope&) = delete;
  const TKoReplyCharge Saved;
};

// The charge of a command packet: the peer address of the connection it came
// on, or the datagrams' holder, whatever source address it claims.
TKoReplyCharge ChargeOf(const TKoEntrySource& Source, TKoSocket FromSocket, const TGUID& Named) {
  TKoReplyCharge c;
  c.Named = Named;
  if (Source.Kind == TKoEntrySource::Datagram) {
    c.Kind = TKoReplyCharge::Datagrams;
  } else if (FromSocket != KO_INVALID_SOCKET) {
    c.Kind = TKoReplyCharge::Connection;
    c.Address = TKoPeerAddress::OfSocket(FromSocket);
    c.Socket = FromSocket;
  }
  return c;
}

// A share of the reply allowance: a kind and 16 bytes.
enum : uint8_t { kShareAddress = 1, kShareDatagrams = 2, kShareClient = 3, kShareConnection = 4 };
TKoShareKey ShareKey(uint8_t Kind, const uint8_t* Bytes16) {
  TKoShareKey k{};
  k[0] = Kind;
  if (Bytes16) std::memcpy(k.data() + 1, Bytes16, 16);
  return k;
}

void SetPackGUID(TKoHeaderPack& P, size_t Offset, const TGUID& G) {
  G.ToBytes(reinterpret_cast<uint8_t*>(&P) + Offset);
}

// GUID text of a parameter: empty is the null GUID; bad text fails.
bool TextGUID(const std::string& Text, TGUID& Out) {
  if (Text.empty()) {
    Out = TGUID();
    return true;
  }
  return TryStringToGUID(Text, Out);
}

bool ParamGUID(const TKoCmd* Cmd, const std::string& Name, TGUID& Out) {
  return TextGUID(Cmd->GetAsStringSafe(Name), Out);
}

std::string GuidText(const TGUID& G) { return G.IsEmpty() ? std::string() : GUIDToStringA(G); }

void AddString(TKoCmd* Cmd, const std::string& Name, const std::string& Value) {
  TKoCmdParamItem* p = Cmd->Params()->Add();
  p->SetName(Name);
  p->SetParamType(koptString);
  p->SetString(Value);
}

void AddInteger(TKoCmd* Cmd, const std::string& Name, Int64 Value) {
  TKoCmdParamItem* p = Cmd->Params()->Add();
  p->SetName(Name);
  p->SetParamType(koptInteger);
  p->SetInteger(Value);
}

void AddBoolean(TKoCmd* Cmd, const std::string& Name, bool Value) {
  TKoCmdParamItem* p = Cmd->Params()->Add();
  p->SetName(Name);
  p->SetParamType(koptBoolean);
  p->SetBoolean(Value);
}

// The command packet the server writes: "mdBD", flags 8 plus the present
// GUIDs, media and part index 0, data length, count byte 1, the command.
// The packet of a command's stream form (Form, Size bytes).
void CmdPacketOfForm(const void* Form, Int64 Size, const TGUID& From, const TGUID& To, const TGUID& Group,
                     TMemoryStream& Out) {
  Word flags = KO_DATA_CMD;
  if (!From.IsEmpty()) flags |= KO_FLAG_GUID_FROM;
  if (!To.IsEmpty()) flags |= KO_FLAG_GUID_TO;
  if (!Group.IsEmpty()) flags |= KO_FLAG_GUID_GROUP;
  Out.Clear();
  Out.WriteBuffer(MARKER.data(), 4);
  Out.WriteBuffer(&flags, 2);
  uint8_t g[16];
  for (const TGUID* p : {&From, &To, &Group}) {
    if (p->IsEmpty()) continue;
    p->ToBytes(g);
    Out.WriteBuffer(g, 16);
  }
  const Word zero = 0;
  Out.WriteBuffer(&zero, 2);
  Out.WriteBuffer(&zero, 2);
  const Int64 len = Size + 1;
  Out.WriteBuffer(&len, 8);
  const uint8_t count = 1;
  Out.WriteBuffer(&count, 1);
  Out.WriteBuffer(Form, Size);
  Out.SetPosition(0);
}

// The bytes of that packet, known before it is built.
Int64 CmdPacketSize(Int64 FormSize, const TGUID& From, const TGUID& To, const TGUID& Group) {
  Int64 guids = 0;
  for (const TGUID* p : {&From, &To, &Group}) guids += p->IsEmpty() ? 0 : 16;
  return 4 + 2 + guids + 2 + 2 + 8 + 1 + FormSize;
}

bool BuildCmdPacket(const TKoCmd* Cmd, const TGUID& From, const TGUID& To, const TGUID& Group,
                    TMemoryStream& Out) {
  TMemoryStream form;
  if (!Cmd->SaveToStream(&form)) return false;
  CmdPacketOfForm(form.Memory(), form.Size(), From, To, Group, Out);
  return true;
}

// A command's stream form, shared by the sends that are left for later.
std::shared_ptr<const std::vector<uint8_t>> CmdForm(const TKoCmd* Cmd) {
  TMemoryStream form;
  if (!Cmd || !Cmd->SaveToStream(&form)) return nullptr;
  const auto* p = static_cast<const uint8_t*>(form.Memory());
  return std::make_shared<const std::vector<uint8_t>>(p, p + form.Size());
}

// Stream-form bytes of a parameter (name length, name, type, value length,
// value) and of a command's name and count.
Int64 ParamFormSize(size_t NameLen, size_t ValueLen) { return Int64(6 + NameLen + ValueLen); }
Int64 CmdHeadFormSize(const std::string& Name) { return Int64(2 + Name.size()); }
constexpr size_t kGUIDTextLen = 38;  // "{8-4-4-4-12}"
constexpr size_t kIntegerLen = 8;

size_t DecimalDigits(size_t N) {
  size_t d = 1;
  while (N >= 10) {
    N /= 10;
    ++d;
  }
  return d;
}

// The bytes of a listing reply without its items.
Int64 ListingFixedSize(const std::string& Name, const std::vector<std::pair<std::string, std::string>>& Head,
                       const std::string& CountName, const TGUID& U, const TGUID& Group) {
  Int64 size =
      CmdPacketSize(0, U, U, Group) + CmdHeadFormSize(Name) + ParamFormSize(CountName.size(), kIntegerLen);
  for (const auto& [n, v] : Head) size += ParamFormSize(n.size(), v.size());
  return size;
}

// What this thread left for after the table lock; how deep its scopes are.
thread_local int tLaterDepth = 0;

Integer SlotOf(Word Kind) {
  switch (Kind & 0xFF) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    case 16:
      return 4;
    default:
      return -1;
  }
}

void FreeBufferInfo(intptr_t WParam, intptr_t) { delete reinterpret_cast<TKoBufferInfo*>(WParam); }

// The commands that add list entries (and so need their sender's address).
bool AddsListEntries(const std::string& Name) {
  return Name == "KoS_ADD_RECV_USER" || Name == "KoS_ADD_RECV_USERS" || Name == "KoS_ADD_SENDER_USER" ||
         Name == "KoS_GROUP_JOIN";
}

// Why a list entry was refused.
constexpr const char* KO_LISTS_FULL = "the lists are full (MaxListEntries)";
const char* ShareHeld(bool ByDatagram) {
  return ByDatagram ? "datagrams hold their one share (AddressListShare)"
                    : "its address holds its share (AddressListShare)";
}

size_t ShareMaxOf(size_t Max, Integer Percent) {
  if (Max == 0 || Percent >= 100) return 0;
  return std::max<size_t>(
      1, Max / 100 * static_cast<size_t>(Percent) + Max % 100 * static_cast<size_t>(Percent) / 100);
}

}  // namespace

// ---- work left for after the table lock ----

struct TKoMediaServer::TKoLater {
  enum Kind : uint8_t {
    kReply,             // Form from From to To (the requester), in To's reply allowance
    kEcho,              // Form from each partner of Of that accepts Of, to Of, in Of's allowance
    kToGroup,           // Form to every member of group Of (To first, when set)
    kToSenderList,      // Form to the receivers sender Of listed
    kToAccepted,        // Form to the senders user Of accepts
    kListGroups,        // listings for To: every group,
    kListUsers,         // every user,
    kListOnline,        // every user that announced itself,
    kListMembers,       // the members of group Of,
    kListMembersOnline  // those of them that announced themselves
  };
  TKoMediaServer* Server = nullptr;
  Kind What = kReply;
  TKoReplyCharge Charge = tCharge;  // who pays for what it sends
  std::shared_ptr<const std::vector<uint8_t>> Form;
  TGUID Of, From, To, Group;
  std::string Name, ItemName, CountName;
  std::vector<std::pair<std::string, std::string>> Head;
};

// Held across a use of the table lock: when the outermost one ends (after
// the lock guards it encloses), the work left meanwhile runs.
struct TKoMediaServer::TKoLaterScope {
  explicit TKoLaterScope(TKoMediaServer* S) : Server(S) { ++tLaterDepth; }
  ~TKoLaterScope() {
    if (--tLaterDepth != 0) return;
    try {
      Server->RunLater();
    } catch (...) {
      // What could not be sent is lost; the caller goes on.
    }
  }
  TKoLaterScope(const TKoLaterScope&) = delete;
  TKoLaterScope& operator=(const TKoLaterScope&) = delete;
  TKoMediaServer* const Server;
};

std::vector<TKoMediaServer::TKoLater>& TKoMediaServer::LaterQueue() {
  thread_local std::vector<TKoLater> queue;
  return queue;
}

void TKoMediaServer::RunLater() {
  std::vector<TKoLater>& queue = LaterQueue();
  if (queue.empty() || tLaterDepth > 0) return;
  ++tLaterDepth;  // work done here leaves more for this loop, not a nested one
  for (size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].Server != this) continue;
    TKoLater job = std::move(queue[i]);
    queue[i].Server = nullptr;
    try {
      if (job.What >= TKoLater::kListGroups)
        RunListing(job);
      else
        RunSend(job);
    } catch (...) {
      // A send that fails costs that send only.
    }
  }
  std::erase_if(queue, [](const TKoLater& J) { return J.Server == nullptr; });
  --tLaterDepth;
}

// ---- construction ----

TKoMediaServer::TKoMediaServer(TComponent* AOwner)
    : TComponent(AOwner),
      FSenderProps(std::make_unique<TKoConnectionProperties>(this)),
      FReceiverProps(std::make_unique<TKoReceiverConnectionProperties>(this)),
      FBufferOptions(std::make_unique<TKoBufferOptions>(this)) {
  ListReceivers.ItemSize = KO_ITEM_GUID_LIST;
  ListAllowedSenders.ItemSize = KO_ITEM_USER;
  ListGroups.ItemSize = KO_ITEM_GROUP;
  FListBudget.Max = static_cast<size_t>(KO_DEFAULT_MAX_LIST_ENTRIES);
  FListBudget.ShareMax = ShareMaxOf(FListBudget.Max, FAddressListShare);
  for (TKoListGUID* t : {&ListReceivers, &ListAllowedSenders, &ListGroups}) {
    t->OwnerLock = &FTableLock;
    t->Budget = &FListBudget;
  }
  ListReceivers.MaxGUIDs = FMaxClientEntries;
  ListAllowedSenders.MaxGUIDs = FMaxClientEntries;
  ListGroups.MaxGUIDs = static_cast<Integer>(FMaxGroupCount);
  if (!ComponentState().Contains(csDesigning)) {
    FSweeper = new TKoClientSweeper(this);
    StartThread(FSweeper);
    FDelayer = new TKoReplyDelayer(this);
    StartThread(FDelayer);
  }
  if (!ComponentState().Contains(csDesigning) && KoMessages) {
    KoMessages->RegisterMessageHandler2(this, KO_MSG_SERVER_RESTART,
                                        [this](TMessage& M) { HandleRestart(M); });
    KoMessages->RegisterMessageHandler2(this, KO_MSG_SERVER_LIMIT,
                                        [this](TMessage& M) { HandleLimit(M, true); });
    KoMessages->RegisterMessageHandler2(this, KO_MSG_SERVER_NOT_LIMIT,
                                        [this](TMessage& M) { HandleLimit(M, false); });
  }
}

void TKoMediaServer::BeforeDestruction() {
  if (!FDestroying) {
    FDestroying = true;
    if (KoMessages) KoMessages->UnRegister2(this);
    KoxFreeThread(FSweeper);
    SetHTTPActive(false);
    SetUDPActive(false);
    if (ReceiverThreadHTTP) KoxFreeThread(ReceiverThreadHTTP);
    if (ReceiverThreadUDP) KoxFreeThread(ReceiverThreadUDP);
    KoxFreeThread(FDelayer);
    FinishClients();
  }
  TComponent::BeforeDestruction();
}

TKoMediaServer::~TKoMediaServer() {
  if (!FDestroying) {
    FDestroying = true;
    if (KoMessages) KoMessages->UnRegister2(this);
    KoxFreeThread(FSweeper);
    FHTTPActive.store(false);
    FUDPActive.store(false);
    if (ReceiverThreadHTTP) KoxFreeThread(ReceiverThreadHTTP);
    if (ReceiverThreadUDP) KoxFreeThread(ReceiverThreadUDP);
    KoxFreeThread(FDelayer);
    FinishClients();
  }
  TKoxMutexLock lock(FFolderLock);
  if (!FPrivateFolder.empty()) {
    std::error_code ec;
    std::filesystem::remove(FPrivateFolder, ec);  // only when empty
  }
}

// ---- properties ----

void TKoMediaServer::SetMaxGroupCount(Cardinal V) {
  if (V == FMaxGroupCount) return;
  FMaxGroupCount = V;
  {
    TKoxLockGuard lock(FTableLock);
    ListGroups.MaxGUIDs = static_cast<Integer>(std::min<Cardinal>(V, 0x7FFFFFFF));
  }
  Restart();
}

Integer TKoMediaServer::MaxListEntries() const {
  TKoxLockGuard lock(FTableLock);
  return static_cast<Integer>(FListBudget.Max);
}

void TKoMediaServer::SetMaxListEntries(Integer V) {
  TKoxLockGuard lock(FTableLock);
  FListBudget.Max = V < 0 ? 0 : static_cast<size_t>(V);
  FListBudget.ShareMax = ShareMaxOf(FListBudget.Max, FAddressListShare);
}

Integer TKoMediaServer::AddressListShare() const {
  TKoxLockGuard lock(FTableLock);
  return FAddressListShare;
}

void TKoMediaServer::SetAddressListShare(Integer V) {
  TKoxLockGuard lock(FTableLock);
  FAddressListShare = std::clamp<Integer>(V, 1, 100);
  FListBudget.ShareMax = ShareMaxOf(FListBudget.Max, FAddressListShare);
}

Int64 TKoMediaServer::ListRefusals() {
  TKoxLockGuard lock(FTableLock);
  return FListRefused;
}

void TKoMediaServer::SetClientIdleTime(Integer V) {
  FClientIdleTime.store(V < 0 ? 0 : V);
  if (FSweeper) FSweeper->Wake();
}

void TKoMediaServer::SetMaxClientEntries(Integer V) {
  FMaxClientEntries = V < 0 ? 0 : V;
  TKoxLockGuard lock(FTableLock);
  ListReceivers.MaxGUIDs = FMaxClientEntries;
  ListAllowedSenders.MaxGUIDs = FMaxClientEntries;
}

std::string TKoMediaServer::TempFolder() const {
  TKoxMutexLock lock(FFolderLock);
  return FTempFolder;
}

void TKoMediaServer::SetTempFolder(const std::string& V) {
  TKoxMutexLock lock(FFolderLock);
  FTempFolder = V;
}

std::string TKoMediaServer::BufferFolder() {
  TKoxMutexLock lock(FFolderLock);
  if (!FTempFolder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(FTempFolder, ec);
    std::string f = FTempFolder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return f;
  }
  if (FPrivateFolder.empty()) {
    // A folder only this process can enter, so no other user can plant or
    // read a buffer file in it.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvora-ms-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) FPrivateFolder = buf.data();
  }
  return FPrivateFolder;
}

void TKoMediaServer::SetBufferOptions(TKoBufferOptions* V) { FBufferOptions->Assign(V); }

bool TKoMediaServer::IsFileStream(Word DataType) const {
  const Word k = DataType & KO_DATA_KIND_MASK;
  if (SlotOf(k) < 0) return false;
  return FBufferOptions->GetStreamType(k) == kostFile;
}

void TKoMediaServer::SetHTTPActive(bool V) {
  FHTTPActive.store(V);
  if (ComponentState().Contains(csDesigning)) return;
  if (V) {
    if (ReceiverThreadHTTP && ReceiverThreadHTTP->Failed()) KoxFreeThread(ReceiverThreadHTTP);
    if (!ReceiverThreadHTTP) StartPort(true);
  } else if (ReceiverThreadHTTP) {
    FinishClients();
    StopPort(true);
  }
}

void TKoMediaServer::SetUDPActive(bool V) {
  FUDPActive.store(V);
  if (ComponentState().Contains(csDesigning)) return;
  if (V) {
    if (ReceiverThreadUDP && ReceiverThreadUDP->Failed()) KoxFreeThread(ReceiverThreadUDP);
    if (!ReceiverThreadUDP) StartPort(false);
  } else if (ReceiverThreadUDP) {
    StopPort(false);
  }
}

void TKoMediaServer::StartPort(bool Http, TKoSocketHandle Kept) {
  if (Http && !Kept.Valid()) FSessionKey.fetch_add(1);
  auto* t = new TKoMediaServerThread(Http ? GetSessionKey() : FSessionKey.load(), this);
  t->Adopt(std::move(Kept));
  t->wPort.store(Http ? FHTTPPort : FUDPPort);
  t->FProtocol.store(Http ? kopHTTP : kopUDP);
  if (Http) {
    t->IsPacketProcessing.store(static_cast<bool>(OnPacketProcessing));
    if (OnConnectionCountChanged)
      t->ConnectionCountChange = [this](Integer Count) { OnConnectionCountChanged.Raise(this, Count); };
    ReceiverThreadHTTP = t;
  } else {
    ReceiverThreadUDP = t;
  }
  StartThread(t);
}

void TKoMediaServer::StopPort(bool Http) {
  TKoMediaServerThread*& t = Http ? ReceiverThreadHTTP : ReceiverThreadUDP;
  // Read before the stop: a start report the stop's wait serves is then of
  // a thread asked to stop, and raises nothing.
  const bool started = t && t->StartRaised.load();
  KoxFreeThread(t);
  if (started && !FDestroying && !KoxApplicationTerminating()) OnStop.Raise(this, Http ? kopHTTP : kopUDP);
}

void TKoMediaServer::SetHTTPPort(Word V) {
  const bool changed = V != FHTTPPort;
  FHTTPPort = V;
  if (changed && !ComponentState().Contains(csDesigning) && FHTTPActive.load() && ReceiverThreadHTTP) {
    SetHTTPActive(false);
    SetHTTPActive(true);
  }
}

void TKoMediaServer::SetUDPPort(Word V) {
  const bool changed = V != FUDPPort;
  FUDPPort = V;
  if (changed && !ComponentState().Contains(csDesigning) && FUDPActive.load() && ReceiverThreadUDP) {
    SetUDPActive(false);
    SetUDPActive(true);
  }
}

bool TKoMediaServer::UseDumpMemory() const {
  TKoxMutexLock lock(FDumpLock);
  return DumpMemory != nullptr;
}

void TKoMediaServer::SetUseDumpMemory(bool V) {
  TKoxMutexLock lock(FDumpLock);
  if (V && !DumpMemory) DumpMemory = std::make_unique<TMemoryStream>();
  if (!V) DumpMemory.reset();
}

std::string TKoMediaServer::GUIDMy() const {
  TKoxMutexLock lock(FGUIDMyLock);
  return FGUIDMy;
}

void TKoMediaServer::SetGUIDMy(const std::string& V) {
  {
    TKoxMutexLock lock(FGUIDMyLock);
    if (V == FGUIDMy) return;
    FGUIDMy = V;
  }
  Restart();
}

TGUID TKoMediaServer::GetGUIDMy() {
  TGUID g;
  return TryStringToGUID(GUIDMy(), g) ? g : TGUID();
}

void TKoMediaServer::SetTickSource(TKoTickSource V) {
  TKoxMutexLock lock(FTickLock);
  FTickSource = std::move(V);
}

bool TKoMediaServer::TicksReplaced() {
  TKoxMutexLock lock(FTickLock);
  return static_cast<bool>(FTickSource);
}

Int64 TKoMediaServer::Tick() {
  TKoTickSource f;
  {
    TKoxMutexLock lock(FTickLock);
    f = FTickSource;
  }
  return f ? f() : KoxGetTickCount();
}

void TKoMediaServer::SetOnPacketProcessing(TKoMSCountEvent V) {
  const bool set = static_cast<bool>(V);
  OnPacketProcessing = std::move(V);
  if (ReceiverThreadHTTP) ReceiverThreadHTTP->IsPacketProcessing.store(set);
}

void TKoMediaServer::SetOnConnectionCountChanged(TKoMSCountEvent V) {
  const bool set = static_cast<bool>(V);
  OnConnectionCountChanged = std::move(V);
  if (!ReceiverThreadHTTP) return;
  if (set)
    ReceiverThreadHTTP->ConnectionCountChange = [this](Integer Count) {
      OnConnectionCountChanged.Raise(this, Count);
    };
  else
    ReceiverThreadHTTP->ConnectionCountChange = nullptr;
}

void TKoMediaServer::Restart() {
  if (ComponentState().Contains(csDesigning)) return;
  if (FHTTPActive.load() && ReceiverThreadHTTP) RestartPort(true);
  if (FUDPActive.load() && ReceiverThreadUDP) RestartPort(false);
}

void TKoMediaServer::RestartPort(bool Http) {
  TKoMediaServerThread*& t = Http ? ReceiverThreadHTTP : ReceiverThreadUDP;
  std::atomic<bool>& active = Http ? FHTTPActive : FUDPActive;
  if (t->Failed()) {
    // A port that could not open tries anew.
    Http ? SetHTTPActive(false) : SetUDPActive(false);
    Http ? SetHTTPActive(true) : SetUDPActive(true);
    return;
  }
  // As a deactivation: no relay is made meanwhile, and every one goes
  // with the tables; then the thread's listener and readers stop, but its
  // socket goes on listening for the next thread.
  active.store(false);
  if (Http) FinishClients();
  TKoSocketHandle kept = t->TakeListeningSocket();
  const bool started = t->StartRaised.load();  // its body is done
  KoxFreeThread(t);
  active.store(true);
  StartPort(Http, std::move(kept));
  // Raised once the port has its thread again: a handler that switches the
  // port off stops that thread (which closes the socket), and one that
  // switches it on starts no second thread beside it.
  if (started && !FDestroying && !KoxApplicationTerminating()) OnStop.Raise(this, Http ? kopHTTP : kopUDP);
}

void TKoMediaServer::RestartServer() {
  // One pending restart stands for every request until it is served.
  if (FRestartPending.exchange(true)) return;
  if (!KoMessages || !KoMessages->PostMessage2(this, static_cast<int>(KO_MSG_SERVER_RESTART), 0, 0))
    FRestartPending.store(false);
}

void TKoMediaServer::DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam) {
  if (KoMessages) KoMessages->PostMessage2(this, static_cast<int>(uMsg), WParam, LParam);
}

void TKoMediaServer::HandleRestart(TMessage&) {
  FRestartPending.store(false);
  const Int64 now = KoxGetTickCount();
  const Int64 least = FMinRestartInterval.load();
  if (FLastRestartAt != 0 && now - FLastRestartAt < least) {
    DebugNotice("a restart was asked for within " + std::to_string(least) +
                " ms (MinRestartInterval) of the last one: not restarted again");
    return;
  }
  FLastRestartAt = now;
  FRequestedRestarts.fetch_add(1);
  Restart();
}

void TKoMediaServer::PostBufferNotice(uint32_t Msg, const TKoBufferInfo& Info) {
  auto* p = new TKoBufferInfo(Info);
  if (!KoMessages || !KoMessages->PostMessage2(this, static_cast<int>(Msg), reinterpret_cast<intptr_t>(p), 0,
                                               FreeBufferInfo)) {
    // A closed system has freed it already through the deleter.
  }
}

void TKoMediaServer::HandleLimit(TMessage& M, bool Limit) {
  std::unique_ptr<TKoBufferInfo> info(reinterpret_cast<TKoBufferInfo*>(M.WParam));
  if (!info) return;
  (Limit ? OnLimitBuffer : OnNotLimitBuffer)
      .Raise(this, info->nGUID, info->DataType, info->BufferSize, info->MaxSize, info->KindLimit);
}

// ---- dump ----

void TKoMediaServer::Dump(const uint8_t* Data, size_t Size) {
  TKoxMutexLock lock(FDumpLock);
  if (!DumpMemory) return;
  DumpMemory->Seek(0, soEnd);
  DumpMemory->WriteBuffer("+++", 3);
  DumpMemory->WriteBuffer(Data, static_cast<Int64>(Size));
}

bool TKoMediaServer::SaveDump(const std::string& FileName) {
  TKoxMutexLock lock(FDumpLock);
  if (!DumpMemory) return false;
  std::ofstream f(FileName, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(DumpMemory->Memory()), static_cast<std::streamsize>(DumpMemory->Size()));
  return static_cast<bool>(f);
}

void TKoMediaServer::ClearDump() {
  TKoxMutexLock lock(FDumpLock);
  if (DumpMemory) DumpMemory->Clear();
}

Int64 TKoMediaServer::DumpSize() {
  TKoxMutexLock lock(FDumpLock);
  return DumpMemory ? DumpMemory->Size() : 0;
}

// ---- tables ----

TKoMediaServerGUIDItem TKoMediaServer::GetSenderGUID(const TGUID& AGUID, bool& IsNew) {
  TKoLaterScope later(this);
  TKoxLockGuard lock(FTableLock);
  IsNew = !ListReceivers.GetGUIDList(AGUID, IsNew, false);
  auto* p = SenderList(AGUID, true);
  IsNew = IsNew && p;
  return p ? *p : TKoMediaServerGUIDItem{};
}

TKoMediaServerSenderItem TKoMediaServer::GetRecvGUID(const TGUID& AGUID, bool& IsNew) {
  TKoLaterScope later(this);
  TKoxLockGuard lock(FTableLock);
  IsNew = !ListAllowedSenders.GetSender(AGUID, IsNew, false);
  auto* p = UserEntry(AGUID, true);
  IsNew = IsNew && p;
  return p ? *p : TKoMediaServerSenderItem{};
}

TKoMediaServerGroupItem TKoMediaServer::GetGroupGUID(const TGUID& AGUID, bool& IsNew) {
  TKoxLockGuard lock(FTableLock);
  auto* p = ListGroups.GetGroup(AGUID, IsNew, true);
  TKoMediaServerGroupItem copy;
  if (!p) return copy;
  static_cast<TKoMediaServerGUIDItem&>(copy) = *p;
  if (p->Owner) copy.Owner = std::make_unique<TGUID>(*p->Owner);
  if (p->Password) copy.Password = std::make_unique<std::string>(*p->Password);
  copy.Values = p->Values;
  return copy;
}

void TKoMediaServer::FreeSenderGUID(const TGUID& AGUID) {
  TKoxLockGuard lock(FTableLock);
  ListReceivers.FreeGUID(AGUID);
  bool isNew;
  if (!ListAllowedSenders.GetSender(AGUID, isNew, false)) FClients.Forget(AGUID);
}

void TKoMediaServer::FreeRecvGUID(const TGUID& AGUID) {
  TKoxLockGuard lock(FTableLock);
  ListAllowedSenders.FreeGUID(AGUID);
  bool isNew;
  if (!ListReceivers.GetGUIDList(AGUID, isNew, false)) FClients.Forget(AGUID);
}

void TKoMediaServer::FreeGroupGUID(const TGUID& AGUID) {
  TKoxLockGuard lock(FTableLock);
  ListGroups.FreeGUID(AGUID);
}

Integer TKoMediaServer::UserCount() {
  TKoxLockGuard lock(FTableLock);
  return ListAllowedSenders.CountItem();
}

Integer TKoMediaServer::ReceiverListCount() {
  TKoxLockGuard lock(FTableLock);
  return ListReceivers.CountItem();
}

Integer TKoMediaServer::GroupCount() {
  TKoxLockGuard lock(FTableLock);
  return ListGroups.CountItem();
}

Integer TKoMediaServer::LiveRelayCount() {
  TKoxLockGuard lock(FTableLock);
  return LiveRelaysLocked();
}

Integer TKoMediaServer::LiveRelaysLocked() const {
  return static_cast<Integer>(FLiveRelays.size()) - FEvicting;
}

Integer TKoMediaServer::RelaysOfAddress(const TKoPeerAddress& A) {
  TKoxLockGuard lock(FTableLock);
  const auto it = FRelaysOfAddress.find(A);
  return it == FRelaysOfAddress.end() ? 0 : it->second.Relays;
}

Integer TKoMediaServer::ClientsOfAddress(const TKoPeerAddress& A) {
  TKoxLockGuard lock(FTableLock);
  const auto it = FRelaysOfAddress.find(A);
  return it == FRelaysOfAddress.end() ? 0 : it->second.ClientCount();
}

Integer TKoMediaServer::ListEntryCount() {
  TKoxLockGuard lock(FTableLock);
  return static_cast<Integer>(FListBudget.Used);
}

Int64 TKoMediaServer::RelayBufferedBytes() {
  TKoxLockGuard lock(FTableLock);
  Int64 bytes = 0;
  for (TKoClientRedirect* relay : FLiveRelays) bytes += relay->BufferSize();
  return bytes;
}

// ---- clients: activity, room and idle end ----

TKoClientSweeper::TKoClientSweeper(TKoMediaServer* AServer) : TKoStageThread(true), FServer(AServer) {
  SetPassWait(0);
}

bool TKoClientSweeper::Pass() {
  while (!Stopping() && FServer->SweepIdleClients()) {
  }
  // A few looks per idle time: a client goes at most a quarter late.
  const Integer idle = FServer->ClientIdleTime();
  SetPassWait(idle <= 0 ? INFINITE : static_cast<uint32_t>(std::clamp(idle / 4, 10, 1000)));
  return true;
}

bool TKoMediaServer::SweepIdleClients() {
  const Int64 idle = FClientIdleTime.load();
  if (idle <= 0) return false;
  const Int64 now = Tick();
  TKoLaterScope later(this);
  TKoxLockGuard lock(FTableLock);
  if (FFinishing) return false;
  const size_t held = FListBudget.Used;
  for (int i = 0; i < KO_CLIENT_SWEEP_BATCH && held - FListBudget.Used < KO_CLIENT_SWEEP_ENTRIES; ++i) {
    TGUID g;
    Int64 t = 0;
    if (!FClients.Oldest(g, t) || now - t < idle) return false;
    if (HoldsRelay(g))
      FClients.Touch(g, now);  // its relays keep it; looked at again an idle time later
    else
      DropClient(g);
  }
  return true;
}

void TKoMediaServer::TouchClient(const TGUID& G) {
  if (!G.IsEmpty() && FClients.Size() > 0) FClients.TouchIfListed(G, Tick());
}

bool TKoMediaServer::HoldsRelay(const TGUID& G) {
  bool isNew;
  auto* user = ListAllowedSenders.GetSender(G, isNew, false);
  if (!user) return false;
  for (IRelay* r : user->ClientRedirect)
    if (r) return true;
  return false;
}

void TKoMediaServer::MakeRoom(const std::function<bool()>& HasRoom, const TGUID& Keep, Int64 MinIdle) {
  const Int64 now = Tick();
  for (int i = 0; i < KO_CLIENT_SWEEP_BATCH && !HasRoom(); ++i) {
    TGUID g;
    Int64 t = 0;
    if (!FClients.Oldest(g, t)) return;
    // The oldest is active yet: so is every other.
    if (MinIdle > 0 && now - t < MinIdle) return;
    if (g == Keep || HoldsRelay(g))
      FClients.Touch(g, now);
    else
      DropClient(g);
  }
}

void TKoMediaServer::ReserveListRoom(size_t N, const TGUID& Keep) {
  if (FListBudget.HasRoom(N)) return;
  // A client that sent or polled within its idle time keeps its lists; with
  // no idle end (0), none goes for room.
  const Int64 idle = FClientIdleTime.load();
  if (idle <= 0) return;
  MakeRoom([this, N] { return FListBudget.HasRoom(N); }, Keep, idle);
}

std::shared_ptr<TKoListShare> TKoMediaServer::ShareOf(const std::string& Peer) {
  std::weak_ptr<TKoListShare>& w = FListShares[Peer];
  std::shared_ptr<TKoListShare> s = w.lock();
  if (!s) {
    s = std::make_shared<TKoListShare>();
    w = s;
  }
  // Addresses whose lists have all gone leave the map now and then.
  if (FListShares.size() >= FSharesPurgeAt) {
    for (auto it = FListShares.begin(); it != FListShares.end();)
      it = it->second.expired() ? FListShares.erase(it) : std::next(it);
    FSharesPurgeAt = std::max<size_t>(64, FListShares.size() * 2);
  }
  return s;
}

void TKoMediaServer::ListRefused(const char* Why) {
  ++FListRefused;
  ++FListRefusedUntold;
  const Int64 now = KoxGetTickCount();
  if (FListRefusalToldAt != 0 && now - FListRefusalToldAt < 1000) return;
  FListRefusalToldAt = now;
  FListNotice = "refused " + std::to_string(FListRefusedUntold) + " list entr" +
                (FListRefusedUntold == 1 ? "y" : "ies") + ": " + Why;
  FListRefusedUntold = 0;
}

void* TKoMediaServer::ClientEntry(TKoListGUID& Table, const TGUID& G, bool Create) {
  bool isNew = false;
  if (void* p = Table.GetGUID(G, isNew, false)) return p;
  if (!Create) return nullptr;
  MakeRoom([&Table] { return Table.HasRoom(); }, G);
  void* p = Table.GetGUID(G, isNew, true);
  if (p) FClients.Touch(G, Tick());
  return p;
}

TKoMediaServerSenderItem* TKoMediaServer::UserEntry(const TGUID& G, bool Create) {
  return static_cast<TKoMediaServerSenderItem*>(ClientEntry(ListAllowedSenders, G, Create));
}

TKoMediaServerGUIDItem* TKoMediaServer::SenderList(const TGUID& G, bool Create) {
  return static_cast<TKoMediaServerGUIDItem*>(ClientEntry(ListReceivers, G, Create));
}

void TKoMediaServer::LeftGroup(const TGUID& AGroup, TKoMediaServerGroupItem* Group) {
  Group->Connected = Group->Count > 0;
  // Joins waiting for its check keep its password and owner: a guess
  // granted later never makes it anew.
  if (Group->Count == 0 && FJoinsAwaited.count(AGroup) == 0) ListGroups.FreeGUID(AGroup);
}

void TKoMediaServer::JoinsDoneLocked(const TGUID& Group) {
  const auto it = FJoinsAwaited.find(Group);
  if (it == FJoinsAwaited.end()) return;  // the tables were emptied meanwhile
  if (--it->second > 0) return;
  FJoinsAwaited.erase(it);
  bool isNew = false;
  if (auto* group = ListGroups.GetGroup(Group, isNew, false)) LeftGroup(Group, group);
}

void TKoMediaServer::JoinsDone(const std::vector<TGUID>& Groups) {
  TKoxLockGuard lock(FTableLock);
  for (const TGUID& g : Groups) JoinsDoneLocked(g);
}

void TKoMediaServer::DropClient(const TGUID& G) {
  bool isNew;
  if (auto* user = ListAllowedSenders.GetSender(G, isNew, false)) {
    const std::vector<TGUID> groups = user->Groups.GUIDs;
    TKoCmd notice;
    notice.SetCmd("KoS_GROUP_LEAVE");
    for (const TGUID& g : groups) {
      auto* group = ListGroups.GetGroup(g, isNew, false);
      if (!group || !group->Remove(G)) continue;
      SendToGroup(g, &notice, G);
      LeftGroup(g, group);
    }
    ListAllowedSenders.FreeGUID(G);
  }
  ListReceivers.FreeGUID(G);
  FClients.Forget(G);
}

void TKoMediaServer::FinishClients() {
  {
    TKoxLockGuard lock(FTableLock);
    FFinishing = true;
    ListAllowedSenders.StopClients();
    // Relays already taken out of their slots (by a clear request) end too.
    for (TKoClientRedirect* r : FLiveRelays) {
      r->RelayStart();
      r->RelayTerminate();
      r->RelaySignal();
    }
  }
  // The relays' ends reach RelayEnded on the main thread, which this wait
  // serves; the table lock is not held meanwhile.
  while (LiveRelayCount() > 0) KoxWait(20);
  ListAllowedSenders.WaitClients();
  ListReceivers.WaitClients();
  ListGroups.WaitClients();
  TKoxLockGuard lock(FTableLock);
  FClients.Clear();
  FFinishing = false;
  // The joins waiting for a check belong to the tables just emptied.
  FJoinPacer.CancelAll();
  FJoinsAwaited.clear();
}

// ---- relays ----

TKoClientRedirect* TKoMediaServer::ClientRedirectFor(TKoMediaServerSenderItem* User, const TGUID& AGUID,
                                                     Word Kind, bool IsCreate, TKoSessionKey Key,
                                                     TKoMediaServerThread* Owner, bool& Created) {
  Created = false;
  const Integer slot = SlotOf(Kind);
  if (slot < 0 || !User) return nullptr;
  IRelay*& r = User->ClientRedirect[static_cast<size_t>(slot)];
  if (!r && IsCreate) {
    auto* relay =
        new TKoClientRedirect(static_cast<Word>(Kind & 0xFF), AGUID, IsFileStream(Kind), BufferFolder(), Key);
    relay->Host = this;
    relay->Owner = Owner;
    relay->OnTerminate = [this](TObject* Sender) { RelayEnded(static_cast<TKoClientRedirect*>(Sender)); };
    FLiveRelays.insert(relay);
    r = relay;
    Created = true;
  }
  return static_cast<TKoClientRedirect*>(r);
}

Integer TKoMediaServer::HandlePoll(TKoMediaServerThread* Owner, const TGUID& AGUID, Word Kind,
                                   TKoSocket ASocket, const TGUID& AGroup) {
  static const char* names[] = {"VDGET", "ADGET", "UDGET", "CDGET", "FDGET"};
  bool connected = false;
  {
    TKoLaterScope later(this);
    TKoxLockGuard lock(FTableLock);
    bool isNew = false;
    if ((Kind & 0xFF00) == 0xFF00) {
      // A clear request stops the relay and frees its slot at once; it never
      // waits under a lock for the relay to end. A request from another
      // connection stops it only when its own connection is gone or does not
      // take its replies: one naming a served user's GUID never cuts that
      // user off.
      const Integer slot = SlotOf(Kind);
      auto* user = ListAllowedSenders.GetSender(AGUID, isNew, false);
      if (slot < 0 || !user || !user->ClientRedirect[static_cast<size_t>(slot)]) return 0;
      auto* relay = static_cast<TKoClientRedirect*>(user->ClientRedirect[static_cast<size_t>(slot)]);
      const TKoSocket served = relay->ServedSocket();
      const bool other = served != KO_INVALID_SOCKET && served != ASocket;
      if (other && !relay->ReplyStuckFor(KO_RELAY_STUCK_MS)) return 0;
      user->ClientRedirect[static_cast<size_t>(slot)] = nullptr;
      relay->RelayStart();
      relay->Terminate();
      if (other) relay->ShutdownClient();  // wakes its stuck write
      relay->RelaySignal();
      return 0;
    }
    if (!FHTTPActive.load() || FFinishing || SlotOf(Kind) < 0) return 0;
    // A poll that needs a new relay, or takes over one whose connection is
    // gone, beyond a bound takes one from the heaviest holder or is refused
    // before it leaves anything behind.
    auto* known = ListAllowedSenders.GetSender(AGUID, isNew, false);
    auto* existing =
        known ? static_cast<TKoClientRedirect*>(known->ClientRedirect[static_cast<size_t>(SlotOf(Kind))])
              : nullptr;
    const bool needsRelay = !existing;
    const TKoSocket servedBy = existing ? existing->ServedSocket() : KO_INVALID_SOCKET;
    const bool takes = !existing || (existing->HolderSocket != ASocket &&
                                     (servedBy == KO_INVALID_SOCKET || servedBy == ASocket));
    TKoPeerAddress address;
    if (takes) {
      address = TKoPeerAddress::OfSocket(ASocket);
      // A relay taken over within its address leaves that address's count.
      const bool gains = !existing || !existing->Held || existing->HolderAddress != address;
      TKoPollRefusal why = TKoPollRefusal::RelayLimit;
      if (!MakeRelayRoom(ASocket, address, AGUID, needsRelay, gains, why)) {
        PollRefused(why, address.Text());
        return -1;
      }
    }
    isNew = !known;
    TouchClient(AGUID);
    auto* user = known ? known : UserEntry(AGUID, true);
    if (!user) return 0;  // the user table is full of users that hold relays
    bool created = false;
    TKoClientRedirect* relay =
        ClientRedirectFor(user, AGUID, Kind, true, Owner->ServerSessionKey, Owner, created);
    if (!relay) return 0;
    const TKoSocket served = relay->ServedSocket();
    if (served != KO_INVALID_SOCKET && served != ASocket) {
      // Another connection already polls for this user and kind: this one is
      // refused, and the user hears why through its command buffer, once per
      // idle time however often others try.
      if (relay->MayTellOtherUser(Tick(), RelayIdleMs())) {
        auto cmd = std::make_unique<TKoCmd>();
        cmd->SetCmd("KoS_DISCONNECT");
        AddString(cmd.get(), "Reason", "OTHER USER");
        SendCommandLocked(cmd.get(), AGUID, AGUID, AGroup);
      }
      return -1;
    }
    if (!relay->UpdateKindData(ASocket, names[SlotOf(Kind)])) {
      if (created) DropUnstartedRelay(user, relay, isNew);
      return 0;
    }
    if (takes) HoldRelay(relay, ASocket, address);
    if (!relay->StartedOnce()) {
      // Started under the lock: once it runs, only RelayEnded (which takes
      // this lock) can free it.
      relay->ClearBuffer();
      std::string why;
      if (!relay->RelayTryStart(&why)) {
        DropUnstartedRelay(user, relay, isNew);
        PollRefused(TKoPollRefusal::ThreadStart, why);
        return -1;
      }
      connected = true;
    }
  }
  if (connected) DoUserConnect(AGUID, static_cast<Word>(Kind & 0xFF));
  return 1;
}

void TKoMediaServer::HoldRelay(TKoClientRedirect* Relay, TKoSocket Socket, const TKoPeerAddress& Address) {
  UnholdRelay(Relay);
  Relay->Held = true;
  Relay->HolderSocket = Socket;
  Relay->HolderAddress = Address;
  auto more = [&](TKoRelayHolding& H) {
    ++H.Relays;
    ++H.Clients[Relay->GUIDTo];
  };
  if (Socket != KO_INVALID_SOCKET) more(FRelaysOfConnection[Socket]);
  more(FRelaysOfAddress[Address]);
}

void TKoMediaServer::UnholdRelay(TKoClientRedirect* Relay) {
  if (!Relay->Held) return;
  Relay->Held = false;
  auto less = [&](auto& Map, const auto& Key) {
    const auto it = Map.find(Key);
    if (it == Map.end()) return;
    TKoRelayHolding& h = it->second;
    const auto c = h.Clients.find(Relay->GUIDTo);
    if (c != h.Clients.end() && --c->second <= 0) h.Clients.erase(c);
    if (--h.Relays <= 0) Map.erase(it);
  };
  if (Relay->HolderSocket != KO_INVALID_SOCKET) less(FRelaysOfConnection, Relay->HolderSocket);
  less(FRelaysOfAddress, Relay->HolderAddress);
  Relay->HolderSocket = KO_INVALID_SOCKET;
}

bool TKoMediaServer::MakeRelayRoom(TKoSocket Socket, const TKoPeerAddress& Address, const TGUID& Client,
                                   bool NeedsPlace, bool AddressGains, TKoPollRefusal& Why) {
  static const TKoRelayHolding none;
  auto holding = [](const auto& Map, const auto& Key) -> const TKoRelayHolding& {
    const auto it = Map.find(Key);
    return it == Map.end() ? none : it->second;
  };
  const Integer perConnection = FMaxRelaysPerConnection.load(), perAddress = FMaxRelaysPerAddress.load();
  const TKoRelayHolding& mine = holding(FRelaysOfConnection, Socket);
  const TKoRelayHolding& ours = holding(FRelaysOfAddress, Address);
  // A connection's own relays are its peer's choice: past its share it is
  // refused, never served from the others'.
  if (perConnection > 0 && mine.Relays >= perConnection) {
    Why = TKoPollRefusal::ConnectionShare;
    return false;
  }
  const bool poolFull = NeedsPlace && LiveRelaysLocked() >= FMaxRelays.load();
  const bool addressFull = AddressGains && perAddress > 0 && ours.Relays >= perAddress;
  if (!poolFull && !addressFull) return true;
  Why = addressFull ? TKoPollRefusal::AddressShare : TKoPollRefusal::RelayLimit;
  // Relays ending for others' polls are bounded too: no more than the pool.
  if (FEvicting >= FMaxRelays.load()) return false;
  // Holders are weighed by the clients they serve, this poll's client
  // counted: a receiver polling all its kinds is one client, however many
  // relays that takes.
  const Integer oursWith = ours.ClientCount() + (ours.Serves(Client) ? 0 : 1);
  const Integer mineWith = mine.ClientCount() + (mine.Serves(Client) ? 0 : 1);
  TKoClientRedirect* take = nullptr;
  if (!addressFull) {
    // The address serving the most clients (of those alike, the one holding
    // the most relays) gives one, only when it serves more than this poll's
    // address would: a fair pool does not churn, and a peer at its fair
    // share is never pushed out for one holding more.
    const TKoPeerAddress* heaviest = nullptr;
    const TKoRelayHolding* most = nullptr;
    for (const auto& [a, h] : FRelaysOfAddress) {
      if (a == Address) continue;
      if (!most || h.ClientCount() > most->ClientCount() ||
          (h.ClientCount() == most->ClientCount() && h.Relays > most->Relays)) {
        most = &h;
        heaviest = &a;
      }
    }
    if (heaviest && most->ClientCount() > oursWith) take = RelayToTake(*heaviest, KO_INVALID_SOCKET, 1);
  }
  // Else the poll's own address gives one: of a connection that is gone, or
  // of its connection serving the most clients, more than this one would.
  if (!take) take = RelayToTake(Address, Socket, mineWith + 1);
  if (!take) return false;
  EvictRelay(take);
  PollRefused(TKoPollRefusal::Taken, take->HolderAddress.Text());
  UnholdRelay(take);
  return true;
}

TKoClientRedirect* TKoMediaServer::RelayToTake(const TKoPeerAddress& Address, TKoSocket Except,
                                               Integer AtLeast) {
  // The connection of Address serving the most clients.
  TKoSocket heaviest = KO_INVALID_SOCKET;
  Integer most = 0;
  TKoClientRedirect* orphan = nullptr;
  std::map<TKoSocket, TKoClientRedirect*> oldest;
  for (TKoClientRedirect* r : FLiveRelays) {
    if (!r->Held || r->Evicted || r->HolderAddress != Address || r->Terminated()) continue;
    const TKoSocket s = r->HolderSocket;
    if (s == KO_INVALID_SOCKET) {
      if (!orphan || r->LastReplyTick() < orphan->LastReplyTick()) orphan = r;
      continue;
    }
    if (s == Except) continue;
    TKoClientRedirect*& o = oldest[s];
    if (!o || r->LastReplyTick() < o->LastReplyTick()) o = r;
    const auto held = FRelaysOfConnection.find(s);
    const Integer n = held == FRelaysOfConnection.end() ? 0 : held->second.ClientCount();
    if (n > most) {
      most = n;
      heaviest = s;
    }
  }
  if (orphan) return orphan;
  if (heaviest == KO_INVALID_SOCKET || most < AtLeast) return nullptr;
  return oldest[heaviest];
}

void TKoMediaServer::EvictRelay(TKoClientRedirect* Relay) {
  // Its slot is free at once; the relay ends on its own thread as at its
  // idle end (its user is told as then).
  bool isNew;
  if (auto* user = ListAllowedSenders.GetSender(Relay->GUIDTo, isNew, false))
    for (IRelay*& r : user->ClientRedirect)
      if (r == Relay) r = nullptr;
  Relay->Evicted = true;
  ++FEvicting;
  Relay->RelayStart();
  Relay->Evict();
}

void TKoMediaServer::DropUnstartedRelay(TKoMediaServerSenderItem* User, TKoClientRedirect* Relay,
                                        bool UserIsNew) {
  for (IRelay*& r : User->ClientRedirect)
    if (r == Relay) r = nullptr;
  UnholdRelay(Relay);
  FLiveRelays.erase(Relay);
  const TGUID guid = Relay->GUIDTo;
  Relay->OnTerminate = nullptr;
  delete Relay;  // never started: nothing runs on it
  bool empty = true;
  for (IRelay* r : User->ClientRedirect) empty = empty && r == nullptr;
  // A user this poll made goes again with it.
  if (UserIsNew && empty) FreeRecvGUID(guid);
}

void TKoMediaServer::PollRefused(TKoPollRefusal Cause, const std::string& Detail) {
  const size_t i = static_cast<size_t>(Cause);
  std::string text;
  {
    TKoxMutexLock lock(FRefusalLock);
    const Integer n = ++FRefused[i];
    const Int64 now = KoxGetTickCount();
    if (FRefusalToldAt[i] != 0 && now - FRefusalToldAt[i] < 1000) return;
    FRefused[i] = 0;
    FRefusalToldAt[i] = now;
    text = "refused " + std::to_string(n) + " poll(s): ";
    switch (Cause) {
      case TKoPollRefusal::RelayLimit:
        text += std::to_string(FMaxRelays.load()) + " relays (MaxRelays) are live already";
        break;
      case TKoPollRefusal::ThreadStart:
        text += "no relay thread could be started (" + Detail + ")";
        break;
      case TKoPollRefusal::ConnectionShare:
        text += "its connection from " + Detail + " holds " + std::to_string(FMaxRelaysPerConnection.load()) +
                " relays (MaxRelaysPerConnection) already";
        break;
      case TKoPollRefusal::AddressShare:
        text += "the connections of " + Detail + " hold " + std::to_string(FMaxRelaysPerAddress.load()) +
                " relays (MaxRelaysPerAddress) already";
        break;
      case TKoPollRefusal::Taken:
        text = "ended " + std::to_string(n) + " relay(s) of the heaviest holder (the last of " + Detail +
               ") for polls beyond MaxRelays or MaxRelaysPerAddress";
        break;
    }
  }
  DebugNotice(text);
}

void TKoMediaServer::SocketGone(TKoSocket ASocket) {
  TKoxLockGuard lock(FTableLock);
  for (TKoClientRedirect* r : FLiveRelays) {
    r->ReleaseSocket(ASocket);
    // Its address still holds it until it ends; no connection does.
    if (r->Held && r->HolderSocket == ASocket) {
      const TKoPeerAddress address = r->HolderAddress;
      HoldRelay(r, KO_INVALID_SOCKET, address);
    }
  }
}

void TKoMediaServer::PollHoldEnded(TKoSocket ASocket) {
  TKoxLockGuard lock(FTableLock);
  for (TKoClientRedirect* r : FLiveRelays)
    if (r->ServedSocket() == ASocket) r->RelaySignal();
}

void TKoMediaServer::RelayEnded(TKoClientRedirect* Relay) {
  {
    TKoLaterScope later(this);
    TKoxLockGuard lock(FTableLock);
    FLiveRelays.erase(Relay);
    UnholdRelay(Relay);
    if (Relay->Evicted) --FEvicting;
    bool isNew;
    auto* user = ListAllowedSenders.GetSender(Relay->GUIDTo, isNew, false);
    const Integer slot = SlotOf(Relay->DataType);
    // A slot is cleared only while it still holds this relay.
    if (user && slot >= 0 && user->ClientRedirect[static_cast<size_t>(slot)] == Relay) {
      user->ClientRedirect[static_cast<size_t>(slot)] = nullptr;
    }
    if (user && !FFinishing) {
      bool empty = true;
      for (IRelay* r : user->ClientRedirect) empty = empty && r == nullptr;
      // Its idle time counts from its last relay. Memberships kept for a
      // Permanent user keep its entry until then, so no group keeps a member
      // that no table knows.
      if (empty) FClients.Touch(Relay->GUIDTo, Tick());
      if (empty && FKeepMode.load() == kokclmWhileOnline && !(user->Permanent && user->Groups.Count > 0))
        DropClient(Relay->GUIDTo);
    }
  }
  // No writer reaches the relay any more once the routings that pinned it
  // (for writes that never wait) are done: its buffer and file go now.
  while (Relay->Pinned()) std::this_thread::yield();
  Relay->RemoveBuffer();
  if (Relay->EndedByItself()) DoUserDisconnect(Relay->GUIDTo, Relay->DataType);
}

void TKoMediaServer::DoUserConnect(const TGUID& AGUID, Word Kind) {
  OnUserConnect.Raise(this, GUIDToStringA(AGUID), ConvertToMediaType(Kind));
}

void TKoMediaServer::DoUserDisconnect(const TGUID& AGUID, Word Kind) {
  OnUserDisconnect.Raise(this, GUIDToStringA(AGUID), ConvertToMediaType(Kind));
}

void TKoMediaServer::DoServerStart(TKoMediaServerThread* Thread) {
  // A thread already asked to stop (its port switched off, or the server
  // being freed) reports no start, so that no stop is owed for it.
  if (Thread->Terminated() || FDestroying) return;
  Thread->StartRaised.store(true);
  OnStart.Raise(this, Thread->FProtocol.load());
}

void TKoMediaServer::DoServerError(TKoMediaServerThread* Thread) {
  const TKoProtocol p = Thread->FProtocol.load();
  if (Thread == ReceiverThreadHTTP) FHTTPActive.store(false);
  if (Thread == ReceiverThreadUDP) FUDPActive.store(false);
  if (!FDestroying) OnError.Raise(this, p);
}

void TKoMediaServer::DoDataRead(Word ADataType, TStream* AData, TKoSocket ASocket,
                                const TKoHeaderPack& Pack) {
  OnDataRead.Raise(this, TKoSessionKey(0), ADataType, AData, ASocket, KoPackGUIDFrom(Pack),
                   KoPackGUIDTo(Pack), KoPackGUIDGroup(Pack));
}

void TKoMediaServer::DebugNotice(const std::string& Text) { KoPostMessageDebug(this, 0, Text); }

void TKoMediaServer::DoPacketProcessing(Integer Count) { OnPacketProcessing.Raise(this, Count); }

// ---- routing ----

void TKoRouting::AnswerHeld() {
  std::vector<TKoClientRedirect*> held;
  held.swap(Held);
  for (TKoClientRedirect* r : held) {
    try {
      r->AnswerHeld();
    } catch (...) {
      // A reply that could not be made ends its relay; the others go on.
    }
    r->Unpin();
  }
}

void TKoRouting::WakeHeld() {
  std::vector<TKoClientRedirect*> held;
  held.swap(Held);
  for (TKoClientRedirect* r : held) {
    r->RelaySignal();
    r->Unpin();
  }
}

bool TKoMediaServer::ReadData(TMemoryStream* AData, TKoSocket FromSocket, TKoHeaderPack& AHeaderPack,
                              Word DataType, Int64 HeaderSize, Integer& AClientError,
                              const TKoEntrySource* Source) {
  const bool served = ReadPacket(AData, FromSocket, AHeaderPack, DataType, HeaderSize, AClientError, Source);
  TellJoinDrops();
  // Its joins that wait for a check slot wait here, the rest of the packet
  // done and no lock held: the connection's next packets wait behind them.
  JoinsInTurn(FromSocket);
  return served;
}

bool TKoMediaServer::ReadPacket(TMemoryStream* AData, TKoSocket FromSocket, TKoHeaderPack& AHeaderPack,
                                Word DataType, Int64 HeaderSize, Integer& AClientError,
                                const TKoEntrySource* Source) {
  // Replies and the sends to groups and lists run after the held polls are
  // answered, once the lock is let go.
  TKoLaterScope later(this);
  TKoRouting route;
  if (Source)
    route.Source = *Source;
  else if (FromSocket != KO_INVALID_SOCKET)
    route.Source = TKoEntrySource::OfConnection(FromSocket);
  // A command packet's commands are read (and a multi-add's GUIDs parsed)
  // before the table lock is taken: routing never waits for that.
  std::vector<TKoSysCmd> cmds;
  const bool sys = (DataType & KO_DATA_CMD) &&
                   !(DataType & (KO_FLAG_COMPRESSED_PARTS | KO_FLAG_COMPRESSED_FULLY)) && HeaderSize > 0;
  if (sys) ReadSysCmds(AData, HeaderSize, cmds);
  // Adds are charged to their sender's address, looked up once per packet;
  // a datagram's to the one share of all datagrams, whatever source it
  // claims.
  bool adds = false;
  for (const TKoSysCmd& c : cmds) adds = adds || AddsListEntries(c.Cmd->Cmd());
  if (adds && route.Source.Kind == TKoEntrySource::Datagram) {
    for (TKoSysCmd& c : cmds) c.ByDatagram = true;
  } else if (adds) {
    const TKoPeerAddress address = TKoPeerAddress::OfSocket(FromSocket);
    const std::string peer =
        address == TKoPeerAddress{} ? std::string() : std::string(address.Bytes.begin(), address.Bytes.end());
    for (TKoSysCmd& c : cmds) c.Peer = peer;
  }
  // What the commands make the server send is charged to their carrier.
  const TKoChargeScope charge(!cmds.empty() ? ChargeOf(route.Source, FromSocket, KoPackGUIDFrom(AHeaderPack))
                                            : TKoReplyCharge{});
  std::string notice;
  {
    TKoxLockGuard lock(FTableLock);
    ReadDataLocked(AData, FromSocket, AHeaderPack, DataType, sys ? &cmds : nullptr, AClientError, route);
    notice.swap(FListNotice);
  }
  if (!notice.empty()) DebugNotice(notice);
  // The polls of the other receivers take the table lock meanwhile: they do
  // not wait for these writes.
  route.AnswerHeld();
  // What a stranger sends for free serves nothing: a command nobody carries
  // out and nobody takes.
  if (HeaderSize <= 0) return false;
  if ((DataType & KO_DATA_KIND_MASK) != KO_DATA_CMD || route.Routed) return true;
  const TKoCmdOptions options = CmdOptions();
  // A join taken out to wait for its check slot is carried out then.
  for (const TKoSysCmd& c : cmds)
    if (!c.Cmd || CarriesOut(c.Cmd->Cmd(), options)) return true;
  return false;
}

void TKoMediaServer::ReadDataLocked(TMemoryStream* AData, TKoSocket FromSocket, TKoHeaderPack& AHeaderPack,
                                    Word DataType, std::vector<TKoSysCmd>* Cmds, Integer& AClientError,
                                    TKoRouting& Route) {
  if (Cmds && Check_SYS_Cmd(*Cmds, AHeaderPack)) return;
  const TGUID from = KoPackGUIDFrom(AHeaderPack);
  if (DataType & KO_FLAG_GUID_FROM) TouchClient(from);
  bool isNew = false;
  if ((DataType & KO_FLAG_GUID_TO) && !(DataType & KO_FLAG_GUID_GROUP)) {
    DeliverToUser(KoPackGUIDTo(AHeaderPack), AData, FromSocket, AHeaderPack, DataType, AClientError, Route);
  } else if (DataType & KO_FLAG_GUID_GROUP) {
    // Routing only looks groups up: a group is made by joining it.
    auto* group = ListGroups.GetGroup(KoPackGUIDGroup(AHeaderPack), isNew, false);
    bool any = false;
    if (group) {
      const std::vector<TGUID> members = group->GUIDs;
      for (const TGUID& m : members) {
        if (m == from) continue;
        any = true;
        SetPackGUID(AHeaderPack, offsetof(TKoHeaderPack, GUIDTo), m);
        DeliverToUser(m, AData, FromSocket, AHeaderPack, DataType, AClientError, Route);
      }
    }
    if (!any) AClientError = 2;
  } else if (DataType & KO_FLAG_GUID_FROM) {
    auto* list = ListReceivers.GetGUIDList(from, isNew, false);
    bool any = false;
    if (list) {
      const std::vector<TGUID> to = list->GUIDs;
      for (const TGUID& m : to) {
        if (m == from) continue;
        any = true;
        SetPackGUID(AHeaderPack, offsetof(TKoHeaderPack, GUIDTo), m);
        DeliverToUser(m, AData, FromSocket, AHeaderPack, DataType, AClientError, Route);
      }
    }
    if (!any) AClientError = 2;
  }
}

void TKoMediaServer::DeliverToUser(const TGUID& M, TMemoryStream* AData, TKoSocket, TKoHeaderPack& Pack,
                                   Word DataType, Integer& AClientError, TKoRouting& Route) {
  bool isNew = false;
  // Reading creates no entry: a user that never polled has no relay, and
  // the result is the same "delivered to nobody".
  auto* user = ListAllowedSenders.GetSender(M, isNew, false);
  if (!user) {
    AClientError |= 2;
    return;
  }
  const Word mask = user->Mask;
  if ((((DataType & mask) & 0xFF) == 0 && mask != KO_MASK_ANY_SENDER) || (mask & KO_MASK_NOTHING)) return;
  const bool allowed = user->Receivers.Count == 0 ? (mask & KO_MASK_ANY_SENDER) != 0
                                                  : user->Receivers.Contains(KoPackGUIDFrom(Pack));
  if (!allowed) {
    AClientError |= 2;
    return;
  }
  const Integer slot = SlotOf(DataType);
  if (slot < 0) return;
  AClientError &= ~2;
  AClientError = AddData(static_cast<TKoClientRedirect*>(user->ClientRedirect[static_cast<size_t>(slot)]),
                         AData, Pack, Route);
}

TKoRelayPayload TKoPayloadPool::Make(const uint8_t* Data, size_t Size) {
  std::unique_ptr<std::vector<uint8_t>> buffer;
  {
    TKoxMutexLock lock(FLock);
    if (!FSpare.empty()) {
      buffer = std::move(FSpare.back());
      FSpare.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>();
  buffer->assign(Data, Data + Size);
  // Should the control block not be made, the deleter still takes the buffer.
  return TKoRelayPayload(buffer.release(),
                         [pool = shared_from_this()](std::vector<uint8_t>* B) { pool->GiveBack(B); });
}

void TKoPayloadPool::GiveBack(std::vector<uint8_t>* Buffer) {
  std::unique_ptr<std::vector<uint8_t>> owned(Buffer);
  if (owned->capacity() > kMaxKept) return;
  TKoxMutexLock lock(FLock);
  if (FSpare.size() < kMaxSpare) FSpare.push_back(std::move(owned));
}

size_t TKoPayloadPool::SpareCount() {
  TKoxMutexLock lock(FLock);
  return FSpare.size();
}

Integer TKoMediaServer::AddData(TKoClientRedirect* Relay, TMemoryStream* AData, const TKoHeaderPack& Pack,
                                TKoRouting& Route) {
  if (!Relay) return 2;
  Route.Routed = true;
  Int64 max = 0;
  const Word k = Relay->DataType;
  switch (FBufferOptions->LimitType()) {
    case kobltNo:
      max = 0;
      break;
    case kobltLimitAll:
      max = FBufferOptions->GetMaxBufferSize(k);
      break;
    default:
      max = IsFileStream(k) ? 0 : FBufferOptions->GetMaxBufferSize(k);
      break;
  }
  if (!Route.Shared) {
    const auto* bytes = static_cast<const uint8_t*>(AData->Memory());
    Route.Shared = FPayloads->Make(bytes, static_cast<size_t>(AData->Size()));
  }
  bool wake = false;
  const Integer error = Relay->AddEntry(Pack, Route.Shared, max, this, wake, Route.Source);
  if (wake) {
    Relay->Pin();
    Route.Held.push_back(Relay);
  }
  return error;
}

bool TKoMediaServer::SendStreamToGUID(const TGUID& AGUIDTo, TMemoryStream* Packet,
                                      const TKoHeaderPack& Pack) {
  bool isNew;
  auto* user = ListAllowedSenders.GetSender(AGUIDTo, isNew, false);
  if (!user) return false;
  TKoRouting route;
  AddData(static_cast<TKoClientRedirect*>(user->ClientRedirect[3]), Packet, Pack, route);
  route.WakeHeld();
  return true;
}

bool TKoMediaServer::SendCommandLocked(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDTo,
                                       const TGUID& AGUIDGroup) {
  // A command for a user that does not poll its command channel goes nowhere:
  // it is not built, so forwarding to a long list of absent partners costs a
  // lookup each.
  bool isNew;
  auto* user = ListAllowedSenders.GetSender(AGUIDTo, isNew, false);
  if (!user) return false;
  if (!user->ClientRedirect[3]) return true;
  TMemoryStream packet;
  if (!Cmd || !BuildCmdPacket(Cmd, AGUIDFrom, AGUIDTo, AGUIDGroup, packet)) return false;
  TKoHeaderPack pack{};
  std::memcpy(pack.MARKER, HEADER_MARKER_TCP.data(), 4);
  SetPackGUID(pack, offsetof(TKoHeaderPack, GUIDTo), AGUIDTo);
  SetPackGUID(pack, offsetof(TKoHeaderPack, GUIDFrom), AGUIDFrom);
  SetPackGUID(pack, offsetof(TKoHeaderPack, GUIDGroup), AGUIDGroup);
  return SendStreamToGUID(AGUIDTo, &packet, pack);
}

bool TKoMediaServer::SendCommandToGUID(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDTo,
                                       const TGUID& AGUIDGroup) {
  TKoLaterScope later(this);
  TKoxLockGuard lock(FTableLock);
  if (!UserEntry(AGUIDTo, true)) return false;
  SendCommandLocked(Cmd, AGUIDFrom, AGUIDTo, AGUIDGroup);
  return true;
}

bool TKoMediaServer::SendCmdToUser(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDTo) {
  std::unique_ptr<TKoCmd> own(Cmd);
  return SendCommandToGUID(Cmd, AGUIDFrom, AGUIDTo, TGUID());
}

Integer TKoMediaServer::SendCmdToGroup(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDGroup) {
  std::unique_ptr<TKoCmd> own(Cmd);
  TKoLaterScope later(this);
  TKoxLockGuard lock(FTableLock);
  bool isNew;
  if (!ListGroups.GetGroup(AGUIDGroup, isNew, false) || !UserEntry(AGUIDFrom, true)) return 0;
  // Looked up again: making room for the user may have dropped members.
  auto* group = ListGroups.GetGroup(AGUIDGroup, isNew, false);
  if (!group) return 0;
  SendToGroup(AGUIDGroup, Cmd, AGUIDFrom);
  return static_cast<Integer>(group->GUIDs.size());
}

// ---- replies and sends to groups and lists ----

TKoClientRedirect* TKoMediaServer::CommandRelay(const TGUID& U) {
  bool isNew;
  auto* user = ListAllowedSenders.GetSender(U, isNew, false);
  return user ? static_cast<TKoClientRedirect*>(user->ClientRedirect[3]) : nullptr;
}

Int64 TKoMediaServer::BufferLimitOf(Word Kind) const {
  switch (FBufferOptions->LimitType()) {
    case kobltNo:
      return 0;
    case kobltLimitAll:
      return FBufferOptions->GetMaxBufferSize(Kind);
    default:
      return IsFileStream(Kind) ? 0 : FBufferOptions->GetMaxBufferSize(Kind);
  }
}

void TKoMediaServer::ReplyCut(const TGUID& U, const TKoReplyCharge& Charge) {
  std::string text;
  {
    TKoxMutexLock lock(FReplyCutLock);
    ++FReplyCuts;
    const Int64 now = KoxGetTickCount();
    if (FReplyCutToldAt != 0 && now - FReplyCutToldAt < 1000) return;
    const std::string holder = Charge.Kind == TKoReplyCharge::Datagrams
                                   ? "the datagrams (their part for " + GUIDToStringA(Charge.Named) + ")"
                                   : Charge.Address.Text();
    text = "cut " + std::to_string(FReplyCuts) + " repl" + (FReplyCuts == 1 ? "y" : "ies") +
           ", the last to " + GUIDToStringA(U) + ": the holder that carried its command, " + holder +
           ", was sent " + std::to_string(FMaxReplyBytesPerSec.load()) +
           " bytes (MaxReplyBytesPerSec) within a second";
    FReplyCuts = 0;
    FReplyCutToldAt = now;
  }
  DebugNotice(text);
}

std::vector<TKoShareKey> TKoMediaServer::ReplyPath(const TKoReplyCharge& Charge) {
  switch (Charge.Kind) {
    case TKoReplyCharge::Connection: {
      // Shared in turn by the address's connections: a neighbour flooding
      // on its own leaves the others their part.
      uint8_t socket[16] = {};
      std::memcpy(socket, &Charge.Socket, sizeof Charge.Socket);
      return {ShareKey(kShareAddress, Charge.Address.Bytes.data()), ShareKey(kShareConnection, socket)};
    }
    case TKoReplyCharge::Datagrams: {
      // Shared in turn by the addresses the named clients poll their command
      // channel from (an address a peer had to own), then by those clients.
      // A client that polls nothing gets no reply: its sends to groups and
      // lists share the part of no address.
      TKoClientRedirect* relay = CommandRelay(Charge.Named);
      if (!relay) return {ShareKey(kShareDatagrams, nullptr), ShareKey(kShareAddress, nullptr)};
      uint8_t named[16];
      Charge.Named.ToBytes(named);
      return {ShareKey(kShareDatagrams, nullptr), ShareKey(kShareAddress, relay->HolderAddress.Bytes.data()),
              ShareKey(kShareClient, named)};
    }
    default:
      return {};
  }
}

Int64 TKoMediaServer::ReplyRoomOf(const TKoReplyCharge& Charge) {
  if (Charge.Kind == TKoReplyCharge::Nobody) return INT64_MAX;
  return FReplyAllowance.Room(ReplyPath(Charge), Tick(), FMaxReplyBytesPerSec.load());
}

void TKoMediaServer::SpendReplyOf(const TKoReplyCharge& Charge, Int64 Bytes) {
  if (Charge.Kind == TKoReplyCharge::Nobody) return;
  FReplyAllowance.Spend(ReplyPath(Charge), Tick(), FMaxReplyBytesPerSec.load(), Bytes);
}

namespace {

// One command packet into a relay's command buffer, with no table lock held;
// the caller pinned the relay.
void WriteCommand(TKoMediaServer* Server, TKoPayloadPool& Pool, TKoClientRedirect* Relay,
                  const std::vector<uint8_t>& Form, const TGUID& From, const TGUID& To, const TGUID& Group,
                  Int64 Max) {
  TMemoryStream packet;
  CmdPacketOfForm(Form.data(), static_cast<Int64>(Form.size()), From, To, Group, packet);
  TKoHeaderPack pack{};
  std::memcpy(pack.MARKER, HEADER_MARKER_TCP.data(), 4);
  SetPackGUID(pack, offsetof(TKoHeaderPack, GUIDTo), To);
  SetPackGUID(pack, offsetof(TKoHeaderPack, GUIDFrom), From);
  SetPackGUID(pack, offsetof(TKoHeaderPack, GUIDGroup), Group);
  const TKoRelayPayload payload =
      Pool.Make(static_cast<const uint8_t*>(packet.Memory()), static_cast<size_t>(packet.Size()));
  bool wake = false;
  Relay->AddEntry(pack, payload, Max, Server, wake);
  if (wake) Relay->AnswerHeld();
}

// Relays pinned for a piece's writes, unpinned whatever happens to them.
struct TPinned {
  TKoClientRedirect* Relay;
  TGUID From, To;
};
struct TUnpinAll {
  std::vector<TPinned>& List;
  ~TUnpinAll() {
    for (TPinned& p : List) p.Relay->Unpin();
  }
};

}  // namespace

void TKoMediaServer::RunSend(TKoLater& J) {
  if (!J.Form) return;
  const Int64 formSize = static_cast<Int64>(J.Form->size());
  const Int64 max = BufferLimitOf(KO_DATA_CMD);
  const bool first = !J.To.IsEmpty() && J.What >= TKoLater::kToGroup;
  bool firstDone = false;
  bool decided = false, byRelay = false;
  std::vector<TGUID> polling;  // the GUIDs of the command relays, when byRelay
  size_t at = 0;
  for (bool end = false; !end;) {
    std::vector<TPinned> out;
    TUnpinAll unpin{out};
    bool cut = false;
    TGUID cutTo;
    {
      TKoxLockGuard lock(FTableLock);
      if (FFinishing) return;
      // Only an addressee that polls its command channel costs a packet, to
      // the holder that carried the command; the rest is cut once it is spent.
      auto add = [&](const TGUID& from, const TGUID& to, bool) {
        TKoClientRedirect* r = CommandRelay(to);
        if (!r || cut) return;
        const Int64 size = CmdPacketSize(formSize, from, to, J.Group);
        if (ReplyRoomOf(J.Charge) < size) {
          cut = true;
          cutTo = to;
          return;
        }
        SpendReplyOf(J.Charge, size);
        r->Pin();
        out.push_back({r, from, to});
      };
      bool isNew;
      const std::vector<TGUID>* list = nullptr;
      switch (J.What) {
        case TKoLater::kReply:
          add(J.From, J.To, true);
          end = true;
          break;
        case TKoLater::kEcho:
          if (auto* user = ListAllowedSenders.GetSender(J.Of, isNew, false)) list = &user->Receivers.GUIDs;
          for (size_t n = 0; list && at < list->size() && n < KO_REPLY_PIECE && !cut; ++at, ++n) {
            const TGUID g = (*list)[at];
            auto* other = ListAllowedSenders.GetSender(g, isNew, false);
            if (other && other->Connected && other->Receivers.Contains(J.Of)) add(g, J.Of, true);
          }
          end = !list || at >= list->size() || cut;
          break;
        default:
          if (first && !firstDone) {
            add(J.From, J.To, false);
            firstDone = true;
          }
          const TKoMediaServerGUIDItem* item = nullptr;
          if (J.What == TKoLater::kToGroup)
            item = ListGroups.GetGroup(J.Of, isNew, false);
          else if (J.What == TKoLater::kToSenderList)
            item = ListReceivers.GetGUIDList(J.Of, isNew, false);
          else if (auto* user = ListAllowedSenders.GetSender(J.Of, isNew, false))
            item = &user->Receivers;
          if (item && !decided) {
            // Only the addressees that poll their command channel get the
            // command: when the list is longer than the relays, they are
            // found from the relays (a few thousand at most) instead.
            decided = true;
            if (item->GUIDs.size() > FLiveRelays.size()) {
              byRelay = true;
              for (const TKoClientRedirect* r : FLiveRelays)
                if (r->DataType == KO_DATA_CMD) polling.push_back(r->GUIDTo);
              std::sort(polling.begin(), polling.end());
              polling.erase(std::unique(polling.begin(), polling.end()), polling.end());
            }
          }
          if (item) list = byRelay ? &polling : &item->GUIDs;
          for (size_t n = 0; list && at < list->size() && n < KO_REPLY_PIECE && !cut; ++at, ++n) {
            const TGUID& g = (*list)[at];
            if ((!first || g != J.To) && (!byRelay || item->Contains(g))) add(J.From, g, false);
          }
          end = !list || at >= list->size() || cut;
          break;
      }
    }
    for (const TPinned& p : out) WriteCommand(this, *FPayloads, p.Relay, *J.Form, p.From, p.To, J.Group, max);
    if (cut) ReplyCut(cutTo, J.Charge);
  }
}

void TKoMediaServer::RunListing(TKoLater& J) {
  const bool online = J.What == TKoLater::kListOnline || J.What == TKoLater::kListMembersOnline;
  const bool members = J.What == TKoLater::kListMembers || J.What == TKoLater::kListMembersOnline;
  const TGUID& U = J.To;
  const Int64 max = BufferLimitOf(KO_DATA_CMD);
  // A command holds at most 255 parameters: a longer listing goes as several
  // replies, each numbered from 1 and with its own count.
  const size_t room = static_cast<size_t>(KO_MAX_REPLY_PARAMS) - J.Head.size() - 1;
  const Int64 fixed = ListingFixedSize(J.Name, J.Head, J.CountName, U, J.Group);
  TGUID resume;  // the last entry looked at (a table walk)
  bool resumed = false;
  size_t at = 0;  // the next member (a group's)
  bool end = false, sent = false;
  while (!end) {
    std::vector<TGUID> items;
    // A piece is gathered over holds of the lock that look at a bounded
    // number of entries each: an online filter may pass over many.
    while (items.size() < room && !end) {
      TKoxLockGuard lock(FTableLock);
      TKoClientRedirect* relay = FFinishing ? nullptr : CommandRelay(U);
      if (!relay) return;  // its requester went: nothing more is built
      if (ReplyRoomOf(J.Charge) < fixed) {
        // Spent by other replies meanwhile: nothing more is looked at.
        ReplyCut(U, J.Charge);
        return;
      }
      bool isNew;
      size_t looked = 0;
      if (members) {
        auto* group = ListGroups.GetGroup(J.Of, isNew, false);
        const size_t count = group ? group->GUIDs.size() : 0;
        for (; at < count && looked < KO_REPLY_PIECE && items.size() < room; ++at, ++looked) {
          const TGUID m = group->GUIDs[at];
          auto* user = online ? ListAllowedSenders.GetSender(m, isNew, false) : nullptr;
          if (!online || (user && user->Connected)) items.push_back(m);
        }
        end = at >= count;
      } else {
        const TKoListGUID& table = J.What == TKoLater::kListGroups ? ListGroups : ListAllowedSenders;
        end = table.ForEachFrom(resume, [&](const TGUID& g, void* p) {
          if (resumed && g == resume) return true;
          if (looked == KO_REPLY_PIECE || items.size() == room) return false;
          ++looked;
          resume = g;
          resumed = true;
          if (!online || static_cast<TKoMediaServerSenderItem*>(p)->Connected) items.push_back(g);
          return true;
        });
      }
    }
    // As many as the requester's allowance takes; the rest is cut.
    TKoClientRedirect* relay = nullptr;
    size_t n = 0;
    bool cut = false;
    {
      TKoxLockGuard lock(FTableLock);
      relay = FFinishing ? nullptr : CommandRelay(U);
      if (!relay) return;
      const Int64 left = ReplyRoomOf(J.Charge);
      Int64 size = fixed;
      while (n < items.size()) {
        const Int64 next = ParamFormSize(J.ItemName.size() + DecimalDigits(n + 1), kGUIDTextLen);
        if (size + next > left) break;
        size += next;
        ++n;
      }
      cut = n < items.size() || size > left;
      // A cut listing sends what fits, unless that says nothing new.
      if (size > left || (n == 0 && sent) || (n == 0 && !items.empty())) {
        relay = nullptr;
      } else {
        SpendReplyOf(J.Charge, size);
        relay->Pin();
      }
    }
    if (relay) {
      std::vector<TPinned> pinned{{relay, U, U}};
      TUnpinAll unpin{pinned};
      TKoCmd reply;
      reply.SetCmd(J.Name);
      for (const auto& [name, v] : J.Head) AddString(&reply, name, v);
      for (size_t k = 0; k < n; ++k)
        AddString(&reply, J.ItemName + std::to_string(k + 1), GUIDToStringA(items[k]));
      AddInteger(&reply, J.CountName, static_cast<Int64>(n));
      if (auto form = CmdForm(&reply)) WriteCommand(this, *FPayloads, relay, *form, U, U, J.Group, max);
      sent = true;
    }
    if (cut) {
      ReplyCut(U, J.Charge);
      return;
    }
  }
}

void TKoMediaServer::SendListing(uint8_t What, const std::string& Name, const std::string& ItemName,
                                 const TGUID& Of, const TGUID& U, const TGUID& Group,
                                 std::vector<std::pair<std::string, std::string>> Head,
                                 const std::string& CountName) {
  if (!CommandRelay(U)) return;  // nobody to read it: nothing is built
  if (ReplyRoomOf(tCharge) < ListingFixedSize(Name, Head, CountName, U, Group)) {
    ReplyCut(U, tCharge);  // its carrier's allowance is spent: nothing is walked either
    return;
  }
  TKoLater j;
  j.Server = this;
  j.What = static_cast<TKoLater::Kind>(What);
  j.Of = Of;
  j.From = U;
  j.To = U;
  j.Group = Group;
  j.Name = Name;
  j.ItemName = ItemName;
  j.CountName = CountName;
  j.Head = std::move(Head);
  LaterQueue().push_back(std::move(j));
}

void TKoMediaServer::SendReply(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& U, const TGUID& AGUIDGroup) {
  if (!CommandRelay(U)) return;
  TKoLater j;
  j.Server = this;
  j.What = TKoLater::kReply;
  j.Form = CmdForm(Cmd);
  j.From = AGUIDFrom;
  j.To = U;
  j.Group = AGUIDGroup;
  if (j.Form) LaterQueue().push_back(std::move(j));
}

void TKoMediaServer::SendToGroup(const TGUID& G, TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& Extra) {
  TKoLater j;
  j.Server = this;
  j.What = TKoLater::kToGroup;
  j.Form = CmdForm(Cmd);
  j.Of = G;
  j.From = AGUIDFrom;
  j.To = Extra;
  j.Group = G;
  if (j.Form) LaterQueue().push_back(std::move(j));
}

void TKoMediaServer::SendToOwnList(const TGUID& U, bool Accepted, TKoCmd* Cmd, const TGUID& AGUIDFrom) {
  TKoLater j;
  j.Server = this;
  j.What = Accepted ? TKoLater::kToAccepted : TKoLater::kToSenderList;
  j.Form = CmdForm(Cmd);
  j.Of = U;
  j.From = AGUIDFrom;
  if (j.Form) LaterQueue().push_back(std::move(j));
}

void TKoMediaServer::FlushDeferred(bool Datagram) {
  if (tDeferred.empty()) return;
  std::vector<TDeferredReply> list;
  list.swap(tDeferred);
  if (Datagram) {
    // The port's one reader reads for every peer: only the replies wait
    // (a requester that does not poll its command channel gets none).
    Integer dropped = 0;
    for (TDeferredReply& r : list) {
      if (r.Cmd && !(FDelayer && FDelayer->Hold(std::move(r.Cmd), r.To, r.Group, r.Due, r.Charge))) ++dropped;
    }
    if (dropped == 0) return;
    std::string notice;
    {
      TKoxMutexLock lock(FHeldDropLock);
      FHeldDropped += dropped;
      const Int64 now = KoxGetTickCount();
      if (FHeldDropToldAt == 0 || now - FHeldDropToldAt >= 1000) {
        notice = "dropped the replies of " + std::to_string(FHeldDropped) +
                 " refused group join(s) that came by datagram: " +
                 std::to_string(KO_MAX_HELD_DATAGRAM_REPLIES) + " replies wait for their delay already";
        FHeldDropped = 0;
        FHeldDropToldAt = now;
      }
    }
    if (!notice.empty()) DebugNotice(notice);
    return;
  }
  const auto realStart = std::chrono::steady_clock::now();
  const auto* stage = dynamic_cast<const TKoStageThread*>(TThread::CurrentThread());
  auto* reader = dynamic_cast<TCPClientThread*>(TThread::CurrentThread());
  // The ledger hears what the connection holds before it waits.
  TKoReaderWait wait(reader);
  for (TDeferredReply& r : list) {
    // Held back on this connection's reader only; the port goes on routing.
    while (Tick() < r.Due && std::chrono::steady_clock::now() - realStart < std::chrono::seconds(5) &&
           !(stage && stage->Stopping()) && !(reader && reader->Going())) {
      // A peer that left takes its connection with it at once; the
      // replies wait on their own.
      if (reader && reader->PeerHungUp()) {
        reader->Evict();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!r.Cmd) continue;
    if (reader && reader->Going() && Tick() < r.Due) {
      // The connection goes: its replies wait out their delay on their own.
      if (FDelayer) (void)FDelayer->Hold(std::move(r.Cmd), r.To, r.Group, r.Due, r.Charge);
      continue;
    }
    const TKoChargeScope charge(r.Charge);
    TKoLaterScope later(this);
    TKoxLockGuard lock(FTableLock);
    SendReply(r.Cmd.get(), r.To, r.To, r.Group);
  }
  RunLater();
}

void TKoMediaServer::SendHeldReply(TKoCmd* Cmd, const TGUID& U, const TGUID& Group,
                                   const TKoReplyCharge& Charge) {
  {
    // A datagram's reply is charged to the datagrams; a connection's that
    // went (its reader no longer waits) to its address.
    TKoReplyCharge datagrams;
    datagrams.Kind = TKoReplyCharge::Datagrams;
    datagrams.Named = U;
    const TKoChargeScope charge(Charge.Kind == TKoReplyCharge::Connection ? Charge : datagrams);
    TKoLaterScope later(this);
    TKoxLockGuard lock(FTableLock);
    SendReply(Cmd, U, U, Group);
  }
  RunLater();
}

// ---- replies held back for datagrams ----

namespace {
// The most a held reply waits in real time, whatever a replaced tick source
// says (as a connection's reader waits at most).
constexpr Int64 kHeldReplyMaxMs = 5000;
// How often the due times are looked at while a replaced tick source keeps
// the time (it wakes nobody when it moves).
constexpr uint32_t kHeldReplyLookMs = 2;
}  // namespace

TKoReplyDelayer::TKoReplyDelayer(TKoMediaServer* AServer) : TKoStageThread(true), FServer(AServer) {}

bool TKoReplyDelayer::Hold(std::unique_ptr<TKoCmd> Cmd, const TGUID& U, const TGUID& Group, Int64 Due,
                           const TKoReplyCharge& Charge) {
  {
    TKoxMutexLock lock(FLock);
    if (FHeld.size() >= KO_MAX_HELD_DATAGRAM_REPLIES) return false;
    FHeld.push_back({std::move(Cmd), U, Group, Due, KoxSteadyMs(), Charge});
  }
  Wake();
  return true;
}

uint32_t TKoReplyDelayer::WaitForSlot(Int64 CheckDue, uint32_t Wait) const {
  if (CheckDue == 0) return Wait;
  if (FServer->TicksReplaced()) return std::min(Wait, kHeldReplyLookMs);
  const Int64 left = std::clamp<Int64>(CheckDue - FServer->Tick(), 1, kHeldReplyMaxMs);
  return std::min(Wait, static_cast<uint32_t>(left));
}

bool TKoReplyDelayer::Pass() {
  const Int64 checkDue = FServer->PaceJoins();
  while (!Stopping()) {
    THeld due;
    {
      TKoxMutexLock lock(FLock);
      if (FHeld.empty()) {
        SetPassWait(WaitForSlot(checkDue, INFINITE));
        return true;
      }
      const THeld& first = FHeld.front();
      const Int64 left = first.Due - FServer->Tick();
      const Int64 realLeft = first.Since + kHeldReplyMaxMs - KoxSteadyMs();
      if (left > 0 && realLeft > 0) {
        SetPassWait(WaitForSlot(checkDue, FServer->TicksReplaced()
                                              ? kHeldReplyLookMs
                                              : static_cast<uint32_t>(std::clamp<Int64>(
                                                    std::min(left, realLeft), 1, kHeldReplyMaxMs))));
        return true;
      }
      due = std::move(FHeld.front());
      FHeld.pop_front();
    }
    try {
      FServer->SendHeldReply(due.Cmd.get(), due.To, due.Group, due.Charge);
    } catch (...) {
      // A reply that could not be sent costs that reply only.
    }
  }
  return false;
}

// ---- system commands ----

void TKoMediaServer::RaiseServerCmd(const TGUID& From, const TGUID& To, const TGUID& Group, TKoCmd* Cmd,
                                    bool Always) {
  if (!Always && FFilterUserCmd.load()) return;
  OnServerCmd.Raise(this, GuidText(From), GuidText(To), GuidText(Group), Cmd);
}

namespace {

// The receivers a multi-add names: "GUIDUser" + i for i = 1 ... GUIDCount (the
// first parameter of each name, bad GUID text skipped), found in one pass
// over the parameters rather than one search per name.
void GatherUsers(const TKoCmd& Cmd, std::vector<TGUID>& Out) {
  const Integer count = std::min(Cmd.GetAsIntegerSafe("GUIDCount", 0), Cmd.GetParamCount());
  if (count <= 0) return;
  static const std::string prefix = "GUIDUser";
  std::vector<const TKoCmdParamItem*> byNumber(static_cast<size_t>(count) + 1, nullptr);
  for (int j = 0; j < Cmd.GetParamCount(); ++j) {
    const TKoCmdParamItem* p = Cmd.Params()->Items(j);
    const std::string& n = p->Name();
    if (n.size() <= prefix.size() || n.size() > prefix.size() + 3 ||
        n.compare(0, prefix.size(), prefix) != 0 || n[prefix.size()] == '0')
      continue;
    Integer i = 0;
    bool digits = true;
    for (size_t k = prefix.size(); k < n.size(); ++k) {
      digits = digits && n[k] >= '0' && n[k] <= '9';
      i = i * 10 + (n[k] - '0');
    }
    if (digits && i >= 1 && i <= count && !byNumber[static_cast<size_t>(i)])
      byNumber[static_cast<size_t>(i)] = p;
  }
  for (Integer i = 1; i <= count; ++i) {
    const TKoCmdParamItem* p = byNumber[static_cast<size_t>(i)];
    if (!p) continue;
    TGUID g;
    if (TextGUID(p->AsString(), g)) Out.push_back(g);
  }
}

}  // namespace

void TKoMediaServer::ReadSysCmds(TMemoryStream* AData, Int64 HeaderSize, std::vector<TKoSysCmd>& Out) {
  const Int64 saved = AData->Position();
  if (HeaderSize < AData->Size()) {
    AData->SetPosition(HeaderSize);
    uint8_t count = 0;
    AData->ReadBuffer(&count, 1);
    for (int i = 0; i < count; ++i) {
      TKoSysCmd c;
      c.Cmd = std::make_unique<TKoCmd>();
      c.Cmd->LoadFromStream(AData);
      const std::string& name = c.Cmd->Cmd();
      if (name.empty()) break;
      if (name == "KoS_ADD_RECV_USERS") GatherUsers(*c.Cmd, c.Users);
      if (name == "KoS_GROUP_JOIN") {
        for (int k = 1; k <= 99; ++k) {
          std::string v = c.Cmd->GetAsStringSafe("USERDATA" + std::to_string(k));
          if (v.empty()) break;
          c.Values.push_back(std::move(v));
        }
      }
      Out.push_back(std::move(c));
    }
  }
  AData->SetPosition(saved);
}

bool TKoMediaServer::Check_SYS_Cmd(std::vector<TKoSysCmd>& Cmds, TKoHeaderPack& Pack) {
  bool result = false;
  for (TKoSysCmd& c : Cmds) {
    const std::string& name = c.Cmd->Cmd();
    if (name.rfind("KoS_", 0) == 0 || name.rfind("KoSU_", 0) == 0) {
      try {
        result = ProcessSystemCommand(c, Pack);
      } catch (...) {
        result = true;  // a command that fails is consumed, not routed
      }
    } else {
      RaiseServerCmd(KoPackGUIDFrom(Pack), KoPackGUIDTo(Pack), KoPackGUIDGroup(Pack), c.Cmd.get(), false);
    }
  }
  return result;
}

bool TKoMediaServer::CarriesOut(const std::string& Name, TKoCmdOptions Options) {
  static const char* const kAlways[] = {
      "KoS_LIST_USER_GROUP", "KoS_LIST_USER_GROUP_ONLINE", "KoS_GET_GROUP_INFO",   "KoS_ADD_RECV_USER",
      "KoS_ADD_RECV_USERS",  "KoS_DEL_RECV_ALL",           "KoS_DEL_RECV_USER",    "KoS_ADD_SENDER_USER",
      "KoS_DEL_SENDER_USER", "KoS_RECV_CONNECT",           "KoS_RECV_DISCONNECT",  "KoS_GROUP_JOIN",
      "KoS_GROUP_LEAVE",     "KoS_SENDER_CONNECT",         "KoS_SENDER_DISCONNECT"};
  for (const char* n : kAlways)
    if (Name == n) return true;
  if (!Options.Contains(kocpUseSystemCmd)) return false;
  if (Name == "KoS_GET_ALL_GROUPS") return Options.Contains(kocpCmdAllGroups);
  if (Name == "KoS_GET_ALL_USERS") return Options.Contains(kocpCmdAllUsers);
  if (Name == "KoS_GET_ALL_ONLINE") return Options.Contains(kocpCmdAllOnline);
  if (Name == "KoS_RESTART_SERVER") return Options.Contains(kocpCmdResetServer);
  return false;
}

bool TKoMediaServer::ProcessSystemCommand(TKoSysCmd& C, TKoHeaderPack& Pack) {
  TKoCmd* Cmd = C.Cmd.get();
  const TGUID U = KoPackGUIDFrom(Pack);
  const TGUID reqGroup = KoPackGUIDGroup(Pack);
  RaiseServerCmd(U, KoPackGUIDTo(Pack), reqGroup, Cmd, true);
  TouchClient(U);
  const std::string& name = Cmd->Cmd();
  const TKoCmdOptions opts = CmdOptions();
  bool isNew = false;
  auto reply = [&](const std::string& n) {
    auto c = std::make_unique<TKoCmd>();
    c->SetCmd(n);
    return c;
  };

  if (name.rfind("KoSU_", 0) == 0) return false;

  if (name == "KoS_LIST_USER_GROUP" || name == "KoS_LIST_USER_GROUP_ONLINE") {
    const std::string text = Cmd->GetAsStringSafe("GUIDGroup");
    TGUID g;
    if (!ParamGUID(Cmd, "GUIDGroup", g)) return true;
    const bool online = name == "KoS_LIST_USER_GROUP_ONLINE";
    SendListing(online ? TKoLater::kListMembersOnline : TKoLater::kListMembers, "KoS_RESULT_LIST_USER_GROUP",
                "GUID", g, U, reqGroup, {{"GUIDGroup", text}}, "USER_COUNT");
    return true;
  }
  if (name == "KoS_GET_GROUP_INFO") {
    const std::string text = Cmd->GetAsStringSafe("GUIDGroup");
    TGUID g;
    if (!ParamGUID(Cmd, "GUIDGroup", g)) return true;
    auto* group = ListGroups.GetGroup(g, isNew, false);
    if (!group || !CommandRelay(U)) return true;  // no reply is built for nobody
    auto r = reply("KoS_RESULT_GET_GROUP_INFO");
    AddString(r.get(), "GUIDGroup", text);
    if (group->Owner) AddString(r.get(), "Owner", GUIDToStringA(*group->Owner));
    for (size_t i = 0; i < group->Values.size(); ++i)
      AddString(r.get(), "USERDATA" + std::to_string(i + 1), group->Values[i]);
    SendReply(r.get(), U, U, reqGroup);
    return true;
  }
  if (name == "KoS_ADD_RECV_USER" || name == "KoS_ADD_RECV_USERS") {
    TGUID one;
    const bool many = name == "KoS_ADD_RECV_USERS";
    if (!many && !ParamGUID(Cmd, "GUIDUser", one)) return true;
    const std::vector<TGUID> adds = many ? C.Users : std::vector<TGUID>{one};
    auto* user = UserEntry(U, true);
    if (!user) return many;
    if (!C.ByDatagram) user->Receivers.ChargeTo(ShareOf(C.Peer));
    // Room is made only for what the share lets in.
    size_t fresh = 0;
    for (const TGUID& g : adds) fresh += user->Receivers.Contains(g) ? 0 : 1;
    if (fresh > 0 && user->Receivers.ShareHasRoom(1, C.ByDatagram)) ReserveListRoom(fresh, U);
    user = UserEntry(U, false);
    for (const TGUID& g : adds) {
      user->Mask = KO_MASK_ANY_SENDER;
      if (!user->Receivers.Contains(g) && !user->Receivers.Add(g, C.ByDatagram))
        ListRefused(user->Receivers.ShareHasRoom(1, C.ByDatagram) ? KO_LISTS_FULL : ShareHeld(C.ByDatagram));
    }
    return true;
  }
  if (name == "KoS_DEL_RECV_ALL") {
    auto* user = UserEntry(U, true);
    if (!user) return false;
    user->Mask = Cmd->GetAsIntegerSafe("AllowAll", 0) != 0 ? KO_MASK_ANY_SENDER : KO_MASK_NOTHING;
    user->Receivers.Clear();
    return true;
  }
  if (name == "KoS_DEL_RECV_USER") {
    TGUID g;
    if (!ParamGUID(Cmd, "GUIDUser", g)) return true;
    auto* user = UserEntry(U, false);  // nothing to remove makes nothing
    if (!user) return false;
    const bool was = user->Receivers.Remove(g);
    if (user->Receivers.Count == 0) user->Mask = KO_MASK_NOTHING;
    return was;
  }
  if (name == "KoS_ADD_SENDER_USER") {
    TGUID g;
    if (!ParamGUID(Cmd, "GUIDUser", g)) return true;
    auto* list = SenderList(U, true);
    if (!list) return false;
    if (!C.ByDatagram) list->ChargeTo(ShareOf(C.Peer));
    if (list->Contains(g)) return true;
    if (list->ShareHasRoom(1, C.ByDatagram)) ReserveListRoom(1, U);
    list = SenderList(U, false);
    if (!list->Add(g, C.ByDatagram))
      ListRefused(list->ShareHasRoom(1, C.ByDatagram) ? KO_LISTS_FULL : ShareHeld(C.ByDatagram));
    return true;
  }
  if (name == "KoS_DEL_SENDER_USER") {
    TGUID g;
    if (!ParamGUID(Cmd, "GUIDUser", g)) return true;
    auto* list = SenderList(U, false);
    return list && list->Remove(g);
  }
  if (name == "KoS_RECV_CONNECT" || name == "KoS_RECV_DISCONNECT") {
    const bool connect = name == "KoS_RECV_CONNECT";
    auto* user = UserEntry(U, connect);
    if (!user) return true;
    SendToOwnList(U, true, Cmd, U);
    user->Connected = connect;
    if (connect && CommandRelay(U)) {
      // U hears which of its partners are online, as replies to it.
      TKoLater j;
      j.Server = this;
      j.What = TKoLater::kEcho;
      j.Form = CmdForm(Cmd);
      j.Of = U;
      if (j.Form) LaterQueue().push_back(std::move(j));
    }
    return true;
  }
  if (name == "KoS_GROUP_JOIN") {
    TKoCheckHolder holder;
    TKoCheckHolder* checked = nullptr;
    if (!JoinAwaitsCheck(C, U, Pack, checked, holder))
      GroupJoin(Cmd, C.Values, U, C.Peer, C.ByDatagram, Pack, checked);
    return true;
  }
  if (name == "KoS_GROUP_LEAVE") {
    TGUID g;
    if (!ParamGUID(Cmd, "GUIDGroup", g)) return true;
    SetPackGUID(Pack, offsetof(TKoHeaderPack, GUIDGroup), g);
    // Leaving makes no group and no user; the last member's leave ends the group.
    auto* group = ListGroups.GetGroup(g, isNew, false);
    auto* user = UserEntry(U, false);
    if (!group || !user) return false;
    // Told to every member, the leaving one as well.
    SendToGroup(g, Cmd, U, U);
    group->Remove(U);
    LeftGroup(g, group);
    return user->Groups.Remove(g);
  }
  if (name == "KoS_SENDER_CONNECT" || name == "KoS_SENDER_DISCONNECT") {
    const bool connect = name == "KoS_SENDER_CONNECT";
    auto* list = SenderList(U, connect);
    if (!list) return true;
    list->Connected = connect;
    SendToOwnList(U, false, Cmd, U);
    return true;
  }
  const bool sys = opts.Contains(kocpUseSystemCmd);
  if (name == "KoS_GET_ALL_GROUPS") {
    if (!sys || !opts.Contains(kocpCmdAllGroups)) return false;
    SendListing(TKoLater::kListGroups, "KoS_RESULT_GET_ALL_GROUPS", "GUIDGroup", TGUID(), U, reqGroup, {},
                "GUIDCount");
    return true;
  }
  if (name == "KoS_GET_ALL_USERS" || name == "KoS_GET_ALL_ONLINE") {
    const bool online = name == "KoS_GET_ALL_ONLINE";
    if (!sys || !opts.Contains(online ? kocpCmdAllOnline : kocpCmdAllUsers)) return false;
    SendListing(online ? TKoLater::kListOnline : TKoLater::kListUsers,
                online ? "KoS_RESULT_GET_ALL_ONLINE" : "KoS_RESULT_GET_ALL_USERS", "GUIDUser", TGUID(), U,
                reqGroup, {}, "GUIDCount");
    return true;
  }
  if (name == "KoS_RESTART_SERVER") {
    if (!sys || !opts.Contains(kocpCmdResetServer)) return false;
    RestartServer();
    if (CommandRelay(U)) {
      auto r = reply("KoS_RESULT_RESTART_SERVER");
      SendReply(r.get(), U, U, reqGroup);
    }
    return true;
  }
  return false;
}

void TKoMediaServer::GroupJoin(TKoCmd* Cmd, const std::vector<std::string>& Values, const TGUID& U,
                               const std::string& Peer, bool ByDatagram, TKoHeaderPack& Pack,
                               const TKoCheckHolder* Checked) {
  const std::string text = Cmd->GetAsStringSafe("GUIDGroup");
  TGUID g;
  if (!ParamGUID(Cmd, "GUIDGroup", g)) return;
  SetPackGUID(Pack, offsetof(TKoHeaderPack, GUIDGroup), g);
  bool isNew = false, created = false;
  // A join that took a check slot never makes the group.
  const bool onlyExisting = Checked || Cmd->GetAsBooleanSafe("OnlyExistingGroup", false);
  const std::string password = Cmd->GetAsStringSafe("Password");
  bool access = false;
  Integer error = 0;
  bool wrongPassword = false;
  const bool exists = ListGroups.GetGroup(g, isNew, false) != nullptr;
  const bool userIsNew = !UserEntry(U, false);
  // The data a new group would keep, within its bound.
  bool fits = !exists && !onlyExisting;
  if (fits) {
    size_t bytes = password.size();
    for (const std::string& v : Values) bytes += v.size();
    const Integer maxData = FMaxGroupDataSize.load();
    fits = maxData == 0 || bytes <= static_cast<size_t>(maxData);
  }
  // Room is made before any entry is held: making it may drop other clients
  // and the groups they emptied.
  if (fits) MakeRoom([this] { return ListGroups.HasRoom(); }, U);
  // No user is made for a join that cannot be granted.
  // A join beyond the share of the joiner's address is refused to it alone.
  bool shareFull = false;
  if ((exists || fits) && UserEntry(U, true)) {
    auto* joiner = UserEntry(U, false);
    if (!ByDatagram) joiner->Groups.ChargeTo(ShareOf(Peer));
    shareFull = !joiner->Groups.Contains(g) && !joiner->Groups.ShareHasRoom(1, ByDatagram);
    if (shareFull)
      ListRefused(ShareHeld(ByDatagram));
    else
      ReserveListRoom(2, U);
  }
  auto* user = UserEntry(U, false);
  auto* group = ListGroups.GetGroup(g, isNew, false);
  // A join whose group would not fit makes none, as a full table does.
  if (user && !group && fits && !shareFull && FListBudget.HasRoom(2))
    group = ListGroups.GetGroup(g, created, true);
  if (!group || !user || shareFull) {
    error = 1;
  } else {
    if (created) {
      group->Owner = std::make_unique<TGUID>(U);
      if (!password.empty()) group->Password = std::make_unique<std::string>(password);
      group->Values = Values;
      access = true;
    } else {
      if (group->Password) FPasswordChecks.fetch_add(1);
      access = !group->Password || password == *group->Password;
      wrongPassword = !access;
    }
    if (access) {
      const bool inGroup = group->Contains(U) || group->Add(U);
      const bool listed = inGroup && (user->Groups.Contains(g) || user->Groups.Add(g, ByDatagram));
      if (!listed) {
        // A full list refuses the join; a group it made goes again.
        if (inGroup && !user->Groups.Contains(g)) group->Remove(U);
        if (created) ListGroups.FreeGUID(g);
        access = false;
        error = 1;
      } else {
        user->Permanent = Cmd->GetAsBooleanSafe("Permanent", false);
        group->Connected = group->Count > 0;
        SendToGroup(g, Cmd, U);
      }
    }
  }
  if (wrongPassword) error = 2;
  if (Checked && group && group->Password) FJoinPacer.Answered(g, *Checked, !wrongPassword, Tick());
  // No reply is built for a requester that does not poll its command channel;
  // a wrong password still costs its reader the delay.
  if (!CommandRelay(U)) {
    if (wrongPassword) tDeferred.push_back({nullptr, U, g, Tick() + KO_JOIN_DENY_DELAY_MS, tCharge});
    if (!access && userIsNew) DropClient(U);
    return;
  }
  auto r = std::make_unique<TKoCmd>();
  r->SetCmd("KoS_RESULT_GROUP_JOIN");
  AddString(r.get(), "GUIDGroup", text);
  AddBoolean(r.get(), "Access", access);
  if (error != 0) AddInteger(r.get(), "Error", error);
  if (wrongPassword) {
    // Held back by the join delay on this reader, after the locks are gone.
    tDeferred.push_back({std::move(r), U, g, Tick() + KO_JOIN_DENY_DELAY_MS, tCharge});
  } else {
    SendReply(r.get(), U, U, g);
  }
  // A refused join leaves no user behind either (a user made just now has no
  // command relay, so its reply went nowhere).
  if (!access && userIsNew) DropClient(U);
}

bool TKoMediaServer::JoinAwaitsCheck(TKoSysCmd& C, const TGUID& U, TKoHeaderPack& Pack,
                                     TKoCheckHolder*& Checked, TKoCheckHolder& Holder) {
  if (!FDelayer) return false;  // in the designer nothing reads
  TGUID g;
  if (!ParamGUID(C.Cmd.get(), "GUIDGroup", g)) return false;
  bool isNew = false;
  const auto* group = ListGroups.GetGroup(g, isNew, false);
  if (!group || !group->Password) return false;
  Holder = TKoCheckHolder{};
  if (C.ByDatagram)
    Holder.Datagram = true;
  else
    Holder.Address = tCharge.Address;
  // A datagram's join whose group has a free slot is carried out at once,
  // as any other command: it takes no room.
  if (C.ByDatagram && FJoinPacer.TakeFree(g, Holder, Tick())) {
    Checked = &Holder;
    return false;
  }
  SetPackGUID(Pack, offsetof(TKoHeaderPack, GUIDGroup), g);
  auto join = std::make_unique<TKoAwaitedJoin>();
  join->Cmd = std::move(C.Cmd);
  join->Values = std::move(C.Values);
  join->Peer = C.Peer;
  join->ByDatagram = C.ByDatagram;
  join->U = U;
  join->Group = g;
  join->Pack = Pack;
  join->Charge = tCharge;
  join->Holder = Holder;
  ++FJoinsAwaited[g];
  if (!C.ByDatagram) {
    AwaitedJoins().push_back(std::move(join));
    return true;
  }
  Int64 bytes = KO_WAITING_JOIN_OVERHEAD + static_cast<Int64>(join->Peer.size());
  for (const std::string& v : join->Values) bytes += static_cast<Int64>(v.size());
  for (Integer i = 0; i < join->Cmd->GetParamCount(); ++i) {
    const TKoCmdParamItem* p = join->Cmd->Params()->Items(i);
    bytes += static_cast<Int64>(p->Name().size()) + p->GetValueSize();
  }
  auto waiter = std::make_unique<TKoCheckPacer::TWaiter>();
  waiter->Group = g;
  waiter->Holder = Holder;
  waiter->Bytes = bytes;
  waiter->Job = std::move(join);
  const Int64 groups = ListGroups.MaxGUIDs > 0 ? ListGroups.MaxGUIDs : KO_DEFAULT_MAX_GROUP_COUNT;
  bool granted = false;
  std::vector<std::unique_ptr<TKoCheckPacer::TWaiter>> dropped;
  if (!FJoinPacer.EnterDatagram(std::move(waiter), KO_MAX_WAITING_DATAGRAM_JOIN_BYTES / groups, Tick(),
                                granted, dropped)) {
    JoinDropped();
    JoinsDoneLocked(g);
  }
  for (const auto& d : dropped) {
    JoinDropped();
    JoinsDoneLocked(d->Group);
  }
  if (granted) KoxWakeWaiters();
  FDelayer->Wake();
  return true;
}

void TKoMediaServer::RunCheckedJoin(TKoAwaitedJoin& J) {
  // Runs after its packet's scope is gone: the reply is charged as then.
  const TKoChargeScope charge(J.Charge);
  TKoLaterScope later(this);
  std::string notice;
  {
    TKoxLockGuard lock(FTableLock);
    if (!FFinishing) GroupJoin(J.Cmd.get(), J.Values, J.U, J.Peer, J.ByDatagram, J.Pack, &J.Holder);
    JoinsDoneLocked(J.Group);
    notice.swap(FListNotice);
  }
  if (!notice.empty()) DebugNotice(notice);
}

// ---- disconnect notices (relay thread of an ending command relay) ----

void TKoMediaServer::DisconnectNotices(const TGUID& AGUID) {
  TKoLaterScope later(this);
  TKoxLockGuard lock(FTableLock);
  DisconnectGUIDGroup(AGUID);
  DisconnectGUIDRecv(AGUID);
  DisconnectGUIDSender(AGUID);
}

void TKoMediaServer::DisconnectGUIDGroup(const TGUID& AGUID) {
  bool isNew;
  auto* user = ListAllowedSenders.GetSender(AGUID, isNew, false);
  if (!user) return;
  TKoCmd notice;
  notice.SetCmd(user->Permanent ? "KoS_GROUP_USER_OFFLINE" : "KoS_GROUP_LEAVE");
  const std::vector<TGUID> groups = user->Groups.GUIDs;
  for (const TGUID& g : groups) {
    auto* group = ListGroups.GetGroup(g, isNew, false);
    if (!group || !group->Contains(AGUID)) continue;
    RaiseServerCmd(AGUID, TGUID(), g, &notice, false);
    SendToGroup(g, &notice, AGUID, AGUID);
    if (!user->Permanent) {
      group->Remove(AGUID);
      user->Groups.Remove(g);
    }
    LeftGroup(g, group);
  }
}

void TKoMediaServer::DisconnectGUIDRecv(const TGUID& AGUID) {
  bool isNew;
  auto* user = ListAllowedSenders.GetSender(AGUID, isNew, false);
  if (!user || !user->Connected) return;
  TKoCmd notice;
  notice.SetCmd("KoS_RECV_DISCONNECT");
  const std::vector<TGUID> partners = user->Receivers.GUIDs;
  for (const TGUID& g : partners) {
    auto* other = ListAllowedSenders.GetSender(g, isNew, false);
    if (!other || !other->Receivers.Contains(AGUID)) continue;
    RaiseServerCmd(AGUID, g, TGUID(), &notice, false);
    SendCommandLocked(&notice, AGUID, g, TGUID());
  }
  user->Connected = false;
}

void TKoMediaServer::DisconnectGUIDSender(const TGUID& AGUID) {
  bool isNew;
  auto* list = ListReceivers.GetGUIDList(AGUID, isNew, false);
  if (!list || !list->Connected) return;
  TKoCmd notice;
  notice.SetCmd("KoS_SENDER_DISCONNECT");
  RaiseServerCmd(AGUID, TGUID(), TGUID(), &notice, false);
  SendToOwnList(AGUID, false, &notice, AGUID);
  list->Connected = false;
}

}  // namespace kelvora
