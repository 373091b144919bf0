#include "streaming/fmxZkoReceiverThread.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "foundation/fmxZkoType_Packets.h"
#include "net/fmxZkoNetEdge.h"
#include "net/fmxZkoSocketUtils.h"
#include "streaming/fmxZkoCmd.h"

namespace kelvora {

// ---- TKoReceiverCustomThread ----

TKoReceiverCustomThread::TKoReceiverCustomThread() : TKoStageThread(true), FSocketList(new TKoSocketList) {
  Wake();
}

bool TKoReceiverCustomThread::Stopping() const {
  return TKoStageThread::Stopping() || KoxApplicationTerminating();
}

TKoReceiverCustomThread::~TKoReceiverCustomThread() {
  FSocketListCS.Acquire();
  FSocketList.reset();
  FSocketListCS.Release();
}

bool TKoReceiverCustomThread::DoRead(TMemoryStream*, TKoSocket, TKoHeaderPack&, TKoProtocol, Word&,
                                     Integer&) {
  return true;
}

void TKoReceiverCustomThread::DeleteSocket(TKoSocket ASocket) {
  if (Stopping()) return;
  TKoSocketList* list = LockSocketList();
  if (list) list->DeleteSocket(ASocket);
  UnlockSocketList();
}

void TKoReceiverCustomThread::DeleteSocketGUID(TKoSocket ASocket, const TGUID& AGUIDFrom) {
  if (Stopping()) return;
  TKoSocketList* list = LockSocketList();
  if (list) list->DeleteSocketGUID(ASocket, AGUIDFrom);
  UnlockSocketList();
}

void TKoReceiverCustomThread::UnfinishedOf(TKoSocket ASocket, TKoUnfinished& Out) {
  Out = TKoUnfinished{};
  // A buffer keeps its largest size's memory after the bytes are gone;
  // past this much spare it is let go.
  constexpr Int64 kSpare = Int64(1) << 20;
  auto trim = [](TMemoryStream* S) {
    if (!S) return;
    if (S->Size() == 0 && S->Capacity() > 0 && S->Capacity() > kSpare / 16)
      S->Clear();
    else if (S->Capacity() > 2 * S->Size() + kSpare)
      S->SetCapacity(S->Size());
  };
  TKoSocketList* list = LockSocketList();
  if (TKoSocketItem* item = list ? list->GetSocket(ASocket) : nullptr) {
    trim(item->RecvStream);
    trim(item->tmp);
    if (item->Piece.Capacity() > kSpare) item->Piece.Clear();
    const Int64 received =
        item->RecvStream ? std::max<Int64>(item->RecvStream->Size() - item->Consumed, 0) : 0;
    Out.Bytes = received + (item->tmp ? item->tmp->Size() : 0);
    Out.Handed = item->Handed;
    if (item->HeaderSize > 0) {
      Out.Kind = static_cast<Word>(item->tData & KO_DATA_KIND_MASK);
      // A packet in compression blocks counts the content of its complete
      // blocks (its announced length is the content's), the wire bytes that
      // made it, and what the block under way still needs; any other counts
      // what it has waiting, within a header's bytes where the owner keeps
      // the header with it.
      const bool blocks = item->TypeCompression == kotcParts || (item->tData & KO_FLAG_COMPRESSED_PARTS) != 0;
      Out.Whole = std::max<Int64>(item->DataLen, 0);
      Out.Done = std::clamp<Int64>(item->LoadData + (blocks ? 0 : received), 0, Out.Whole);
      if (blocks && item->RecvStream && Out.Done < Out.Whole) {
        const Int64 at = std::clamp<Int64>(item->DataPos, 0, received);
        Out.Wire = std::max<Int64>(at - (KeepsHeaders() ? item->HeaderSize : 0), 0);
        TKoBlockHead head;
        Out.BlockRest =
            KoxBlockHead(static_cast<const uint8_t*>(item->RecvStream->Memory()), received, at, head)
                ? std::max<Int64>(head.Wire - head.Arrived, 0)
                : std::max<Int64>(KO_BLOCK_OVERHEAD - head.Arrived, 0);
      }
    }
  }
  UnlockSocketList();
}

bool TKoReceiverCustomThread::SendCommandToGUID(std::unique_ptr<TKoCmd>, const TGUID&, const TGUID&,
                                                const TGUID&) {
  return false;
}

TKoSocketList* TKoReceiverCustomThread::LockSocketList() {
  FSocketListCS.SafeEnter();
  return FSocketList.get();
}

void TKoReceiverCustomThread::UnlockSocketList() { FSocketListCS.Release(); }

bool TKoReceiverCustomThread::PacketEnter(bool IsDatagram) {
  TKoxLockGuard lock(CriticalSectionPacket);
  if (IsDatagram && FPacketCount > KO_MAX_DATAGRAMS_IN_PROCESS) return false;
  ++FPacketCount;
  return true;
}

void TKoReceiverCustomThread::PacketLeave() {
  TKoxLockGuard lock(CriticalSectionPacket);
  --FPacketCount;
}

Integer TKoReceiverCustomThread::PacketCount() {
  TKoxLockGuard lock(CriticalSectionPacket);
  return FPacketCount;
}

// ---- TKoUnfinishedLedger ----

namespace {

// The bucket At falls in (the clock is never negative, but a test's may be).
Int64 PaceSlot(Int64 At) {
  return At >= 0 ? At / KO_PACE_BUCKET_MS : -((-At + KO_PACE_BUCKET_MS - 1) / KO_PACE_BUCKET_MS);
}

}  // namespace

void TKoPace::Add(Int64 Count, Int64 At) {
  if (Count <= 0) return;
  const Int64 s = PaceSlot(At);
  if (Last == 0 || s > Slot + 1) {
    Before = 0;
    Bytes = Count;
    Slot = s;
  } else if (s == Slot + 1) {
    Before = Bytes;
    Bytes = Count;
    Slot = s;
  } else {
    Bytes += Count;  // this bucket (or, should the clock step back, the latest)
  }
  Last = std::max(Last, At);
}

Int64 TKoPace::Within(Int64 Now) const {
  if (Last == 0) return 0;
  const Int64 n = PaceSlot(Now);
  if (Slot >= n) return Bytes + Before;
  return Slot == n - 1 ? Bytes : 0;
}

Int64 KoxQuietMs(const TKoUnfinishedHold& Hold, Int64 Now) {
  // Only the peer's silence counts: while its reader is busy (or held back)
  // bytes may wait for it.
  return Hold.Waiting > 0 ? std::max<Int64>(Now - std::max(Hold.Waiting, Hold.Pace.Last), 0) : 0;
}

double KoxBytesToFinish(const TKoUnfinishedHold& Hold) {
  const double toCome = double(std::max<Int64>(Hold.Whole - Hold.Done, 0));
  const double ratio = Hold.Wire > 0 && Hold.Done > 0 ? double(Hold.Wire) / double(Hold.Done) : 1.0;
  return double(std::max<Int64>(Hold.BlockRest, 0)) + toCome * ratio;
}

double KoxTimeToFinish(const TKoUnfinishedHold& Hold, Int64 Now) {
  if (Hold.Bytes <= 0) return 0;
  const Int64 recent = Hold.Pace.Within(Now);
  if (recent <= 0) return std::numeric_limits<double>::infinity();
  const Int64 quiet = KoxQuietMs(Hold, Now);
  if (Hold.Whole <= 0) return double(quiet);
  const Int64 from = std::max<Int64>((PaceSlot(Now) - 1) * KO_PACE_BUCKET_MS, Hold.Since);
  // Bytes that all arrived in this millisecond show no pace yet: they are
  // arriving now.
  const double span = double(std::max<Int64>(Now - from, 0));
  return std::max(KoxBytesToFinish(Hold) * span / double(recent), double(quiet));
}

std::unordered_map<uint32_t, TKoAddrShare> KoxUnfinishedShares(const std::vector<TKoUnfinishedHold>& Held,
                                                               Int64 Budget) {
  std::unordered_map<uint32_t, TKoAddrShare> out;
  std::vector<uint32_t> addrs;
  for (const TKoUnfinishedHold& h : Held) {
    if (h.Bytes <= 0) continue;
    TKoAddrShare& a = out[h.Addr];
    if (a.Holds == 0) addrs.push_back(h.Addr);
    a.Holds += h.Bytes;
  }
  std::vector<Int64> holds;
  holds.reserve(addrs.size());
  for (uint32_t a : addrs) holds.push_back(out[a].Holds);
  const Int64 level = KoxMaxMinLevel(holds, std::max<Int64>(Budget, 0));
  for (auto& [addr, a] : out) a.Share = std::min(a.Holds, level);
  return out;
}

Integer KoxUnfinishedToGo(const std::vector<TKoUnfinishedHold>& Held, Int64 Budget, Int64 Now,
                          Integer* Group) {
  const auto shares = KoxUnfinishedShares(Held, Budget);
  std::vector<double> times(Held.size());
  std::vector<int> groups(Held.size());
  // What each address holds in connections receiving nothing: among those,
  // an address is weighed by what it holds idle, so a frame under way does
  // not make its address go for its idle neighbour.
  std::unordered_map<uint32_t, Int64> idle;
  for (size_t i = 0; i < Held.size(); ++i) {
    const TKoUnfinishedHold& h = Held[i];
    if (h.Bytes <= 0) continue;
    const TKoAddrShare& a = shares.at(h.Addr);
    const bool over = a.Holds > a.Share;
    const double t = KoxTimeToFinish(h, Now);
    const Int64 quiet = KoxQuietMs(h, Now);
    if (std::isinf(t) || quiet > (over ? KO_PACE_QUIET_MS : KO_PACE_QUIET_SHARED_MS)) {
      groups[i] = 1;
      idle[h.Addr] += h.Bytes;
      continue;
    }
    times[i] = t;
    // The time its packet has left before its kind's time-out closes it.
    const double left = h.TimeOut <= 0 ? std::numeric_limits<double>::infinity()
                        : h.Since > 0  ? double(h.Since + h.TimeOut - Now)
                                       : double(h.TimeOut);
    groups[i] = t > left ? 2 : over ? 3 : 4;
  }
  struct TKey {
    int Rank;     // the earlier the group, the higher
    double Time;  // in the first group, how long it has been quiet
    Int64 Quiet;
    Int64 AddrBytes;
    Int64 Bytes;
    auto operator<=>(const TKey&) const = default;
  };
  Integer pick = -1;
  TKey most{};
  for (size_t i = 0; i < Held.size(); ++i) {
    const TKoUnfinishedHold& h = Held[i];
    if (h.Bytes <= 0) continue;
    const Int64 silent = h.Pace.Last == 0 ? INT64_MAX : std::max<Int64>(Now - h.Pace.Last, 0);
    const bool none = groups[i] == 1;
    const TKey k{5 - groups[i], none ? double(silent) : times[i], silent,
                 none ? idle[h.Addr] : shares.at(h.Addr).Holds, h.Bytes};
    if (pick >= 0 && !(k > most)) continue;
    pick = static_cast<Integer>(i);
    most = k;
  }
  if (Group) *Group = pick >= 0 ? groups[size_t(pick)] : 0;
  return pick;
}

void TKoUnfinishedLedger::Report(TCPClientThread* Client, const TKoUnfinishedHold& Hold,
                                 const std::function<void(const std::string&)>& Notice) {
  std::vector<std::string> told;
  {
    TKoxMutexLock lock(FLock);
    TEntry& e = FHeld[Client];
    if (e.Going) return;
    FTotal += Hold.Bytes - e.Hold.Bytes;
    e.Hold = Hold;
    if (Max > 0 && FTotal > Max) {
      std::vector<TKoUnfinishedHold> held;
      std::vector<std::pair<TCPClientThread*, TEntry*>> who;
      held.reserve(FHeld.size());
      who.reserve(FHeld.size());
      for (auto& [c, h] : FHeld) {
        if (h.Going || h.Hold.Bytes <= 0) continue;
        held.push_back(h.Hold);
        held.back().Waiting = c->WaitingSince();
        who.emplace_back(c, &h);
      }
      const Int64 now = KoxSteadyMs();
      while (FTotal > Max) {
        Integer group = 0;
        const Integer i = KoxUnfinishedToGo(held, Max, now, &group);
        if (i < 0) break;
        const size_t at = size_t(i);
        auto [client, entry] = who[at];
        entry->Going = true;
        FTotal -= entry->Hold.Bytes;
        const char* why = group == 1   ? ", none of which arrived lately"
                          : group == 2 ? ", which would not complete within its time-out at its recent pace"
                          : group == 3
                              ? ", of an address holding more than its share of them, the slowest to "
                                "complete at its recent pace"
                              : ", the slowest to complete at its recent pace";
        told.push_back("closed a connection holding " + std::to_string(entry->Hold.Bytes) +
                       " bytes of unfinished packets" + why +
                       ": the connections of the port held more than " + std::to_string(Max) +
                       " bytes of them");
        // Under the lock: the connection cannot end and be freed first.
        client->Evict();
        held[at] = held.back();
        held.pop_back();
        who[at] = who.back();
        who.pop_back();
      }
    }
  }
  if (Notice)
    for (const std::string& t : told) Notice(t);
}

void TKoUnfinishedLedger::Remove(TCPClientThread* Client) {
  TKoxMutexLock lock(FLock);
  const auto it = FHeld.find(Client);
  if (it == FHeld.end()) return;
  if (!it->second.Going) FTotal -= it->second.Hold.Bytes;
  FHeld.erase(it);
}

Int64 TKoUnfinishedLedger::Total() {
  TKoxMutexLock lock(FLock);
  return FTotal;
}

// ---- TCPClientThread ----

// The reader's buffer: a read lands in its memory, and only the bytes read
// become its content (growing a memory stream would zero what the read then
// overwrites, up to the whole read size on every read). Mapped, as packet
// buffers are: it goes back to the system with its connection.
class TKoReadBuffer : public TMappedMemoryStream {
public:
  // Memory for Count bytes at Memory(); the content so far is dropped.
  void* Reserve(Integer Count) {
    FSize = 0;
    FPosition = 0;
    if (Count > FCapacity) SetCapacity(Count);
    return FMemory;
  }
  // Count bytes written at Memory() are the content, read from its start.
  void Filled(Integer Count) {
    FSize = std::min<int64_t>(std::max<Integer>(Count, 0), FCapacity);
    FPosition = 0;
  }
};

TCPClientThread::TCPClientThread() : TKoStageThread(true) {
  // Each pass waits in its own read, which a stop wakes.
  SetPassWait(0);
}

TCPClientThread::~TCPClientThread() { ClientSocket.Close(); }

void TCPClientThread::SetClientSocket(TKoSocket Socket) { ClientSocket.Reset(Socket); }

TKoSocket TCPClientThread::ClientSocketForTest() { return ClientSocket.Get(); }

void TCPClientThread::ShutdownSocket() { ClientSocket.Shutdown(); }

void TCPClientThread::Evict() {
  // Only the shutdown: its read ends (at the poll reader too), and so does
  // the thread, with its receive state and its place in the ledger. (A stop
  // asked before the thread ran would skip its body, and with it those.)
  FGoing.store(true);
  ShutdownSocket();
  KoxWakeWaiters();  // a reader may wait on a condition (its owner's), not on the socket
}

void TCPClientThread::ConnectError() {
  if (Parent) Parent->DoPostMessage(KO_MSG_CONNECT_ERROR, 0, 0, nullptr);
}

void TCPClientThread::DisconnectEvent() {
  if (Parent) Parent->DoPostMessage(KO_MSG_DISCONNECTED, 0, 0, nullptr);
}

void TCPClientThread::PacketInc() {
  Receiver->PacketEnter(false);
  TKoReceiverCustomThread* owner = Receiver;
  Synchronize([owner] { owner->DoPacketProcessing(); });
}

void TCPClientThread::PacketDec() {
  Receiver->PacketLeave();
  TKoReceiverCustomThread* owner = Receiver;
  Synchronize([owner] { owner->DoPacketProcessing(); });
}

bool TCPClientThread::Stopping() const {
  return KoxApplicationTerminating() || Terminated() || !Receiver || Receiver->Terminated();
}

void TCPClientThread::ChooseReadMode(Word AType, Integer& TimeOut, bool& Blocking) const {
  // A pulling peer of the media server is read with the receiver-side set,
  // by its own kind of data; the flag bit is not a kind.
  const bool pulling = (AType & KO_DATATYPE_PULLING_PEER) != 0;
  const TKoConnectionProperties* props = pulling ? ReceiverConnectionProperties : SenderConnectionProperties;
  const Word kind = pulling ? static_cast<Word>(AType & KO_DATA_KIND_MASK) : AType;
  TimeOut = GetTimeOut(props, kind);
  Blocking = GetUseBlocking(props, kind);
}

void TCPClientThread::SendLimitCommand(const char* Name) {
  auto cmd = std::make_unique<TKoCmd>();
  cmd->SetCmd(Name);
  TKoCmdParamItem* type = cmd->Params()->Add();
  type->SetName("DATA_TYPE");
  type->SetParamType(koptInteger);
  type->SetInteger(ADataType);
  TKoCmdParamItem* to = cmd->Params()->Add();
  to->SetName("GUIDTo");
  to->SetParamType(koptString);
  to->SetString(GUIDToStringA(KoPackGUIDTo(HeaderPack)));
  Receiver->SendCommandToGUID(std::move(cmd), Receiver->GetGUIDMy(), GUID_NULL, KoPackGUIDFrom(HeaderPack));
}

void TCPClientThread::TCPRead() {
  const Int64 pos =
      KoxSkipKeepAlives(static_cast<const uint8_t*>(FBuffer->Memory()), FBuffer->Position(), FBuffer->Size());
  const Int64 size = FBuffer->Size();
  FBuffer->SetPosition(pos);
  ClientError = 0;
  HeaderPack = TKoHeaderPack{};
  std::memcpy(HeaderPack.MARKER, HEADER_MARKER_TCP.data(), 4);
  if (pos >= size) return;
  const TKoSocket socket = ClientSocket.Get();
  while (!Receiver->DoRead(FBuffer.get(), socket, HeaderPack, kopTCP, ADataType, ClientError)) {
    if (Stopping()) break;
  }
}

Integer TCPClientThread::PacketTimeOut() const {
  const Word kind = FPacketKind ? FPacketKind : static_cast<Word>(ADataType & KO_DATA_KIND_MASK);
  const Integer t = SenderConnectionProperties ? GetTimeOut(SenderConnectionProperties, kind) : 0;
  return t > 0 ? t : KO_READ_DEFAULT_TIMEOUT_MS;
}

void TCPClientThread::CheckUnfinished() {
  TKoReceiverCustomThread::TKoUnfinished u;
  Receiver->UnfinishedOf(FSocket, u);
  const Int64 now = KoxSteadyMs();
  // The packet's clock and pace start when bytes of it wait, and again with
  // each packet handed on: a connection streaming packets back to back is
  // never between two, yet each of its packets completes in time. Its pace
  // counts the bytes read as they came, in the unit of what it holds and
  // still needs, so a header or a block still incomplete is arrival too.
  if (u.Bytes <= 0) {
    FPacketSince = 0;
    FPace = TKoPace{};
  } else if (FPacketSince == 0 || u.Handed != FHandedSeen) {
    FPacketSince = now;
    FPace = TKoPace{};
    FPace.Add(u.Bytes, now);
  } else {
    FPace.Add(FReadCounted ? 0 : FLast, now);
  }
  FReadCounted = true;
  FHandedSeen = u.Handed;
  FPacketKind = u.Kind;
  if (!Ledger) return;
  TKoUnfinishedHold hold;
  hold.Addr = PeerAddr;
  hold.Bytes = u.Bytes;
  hold.Whole = u.Whole;
  hold.Done = u.Done;
  hold.Since = FPacketSince;
  hold.Pace = FPace;
  hold.Wire = u.Wire;
  hold.BlockRest = u.BlockRest;
  hold.TimeOut = PacketTimeOut();
  if (hold.Bytes == FReported.Bytes && hold.Done == FReported.Done && hold.Whole == FReported.Whole &&
      hold.Since == FReported.Since && hold.Pace.Last == FReported.Pace.Last && hold.Wire == FReported.Wire &&
      hold.BlockRest == FReported.BlockRest && hold.TimeOut == FReported.TimeOut)
    return;
  FReported = hold;
  Ledger->Report(this, hold, [this](const std::string& Text) { Receiver->DebugNotice(Text); });
}

void TCPClientThread::WaitBegins() {
  if (FWaits++ > 0) return;
  // Waiting from now on: the ledger weighs the connection by what arrives.
  FWaiting.store(KoxSteadyMs(), std::memory_order_relaxed);
  if (Receiver && FBegun) CheckUnfinished();
}

void TCPClientThread::WaitEnds() {
  if (--FWaits > 0) return;
  FWaiting.store(0, std::memory_order_relaxed);
}

bool TCPClientThread::PeerHungUp() {
  pollfd fd{ClientSocket.Get(), POLLRDHUP, 0};
  return fd.fd >= 0 && ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TCPClientThread::DeleteClient() {
  DisconnectEvent();
  if (Receiver->FProtocol.load() == kopUDP || HeaderPack.LenPack <= 0) return;
  bool stop = false;
  const TKoSocket socket = ClientSocket.Get();
  TKoSocketList* list = Receiver->LockSocketList();
  if (list) {
    TKoSocketItem* item = list->GetSocketGUID(socket, KoPackGUIDFrom(HeaderPack));
    stop = item && item->HeaderSize > 0 && item->tData == KO_DATA_VIDEO;
  }
  Receiver->UnlockSocketList();
  if (stop && Parent) Parent->StopVideo("");
}

Integer TCPClientThread::FirstPackTimeOut() const {
  const Integer t = SenderConnectionProperties ? SenderConnectionProperties->ConnectTimeout() : 0;
  return t > 0 ? t : KO_FIRST_PACK_TIMEOUT_MS;
}

void TCPClientThread::NoticeNoFirstPack() const {
  Receiver->DebugNotice("closed a connection that sent no valid first pack within " +
                        std::to_string(FirstPackTimeOut()) + " ms");
}

Integer TCPClientThread::ReadSome(TKoSocket ASocket, Integer ASize, Integer ATimeOut, bool ABlocking) {
  void* into = FBuffer->Reserve(ASize);
  FTimedOut = false;
  pollfd fd{ASocket, POLLIN, 0};
  // A blocking read has no time-out; a stop request wakes either kind.
  const int wait = ABlocking ? -1 : std::max<Integer>(ATimeOut, 0);
  for (;;) {
    FWaiting.store(KoxSteadyMs(), std::memory_order_relaxed);
    const int r = KoxPollWithWake(&fd, 1, wait);
    FWaiting.store(0, std::memory_order_relaxed);
    FTimedOut = r == 0;
    if (r == KoxPollWoken || r == 0) return 0;
    if (r < 0) return KO_SOCKET_ERROR;
    const Integer got = KoxRecv(ASocket, into, ASize, MSG_DONTWAIT);
    if (got >= 0) return got;  // 0: the peer closed
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return KO_SOCKET_ERROR;
  }
}

void TCPClientThread::Begin() {
  FBegun = true;
  FBuffer = std::make_unique<TKoReadBuffer>();
  ADataType = 0;
  HeaderPack = TKoHeaderPack{};
  std::memcpy(HeaderPack.MARKER, HEADER_MARKER_TCP.data(), 4);
  FSocket = ClientSocket.Get();
  FFirstPackDue = KoxGetTickCount() + FirstPackTimeOut();
  FReadSize = KO_RECV_INITIAL_SIZE;
}

bool TCPClientThread::PlanRead(TKoReadPlan& Plan) const {
  ChooseReadMode(ADataType, Plan.TimeOut, Plan.Blocking);
  Plan.Held = false;
  if (Plan.Blocking) {
    // A blocking read waits its time-out too: a connection that sends
    // nothing goes, whatever it sent before.
    Plan.Blocking = false;
    if (Plan.TimeOut <= 0) Plan.TimeOut = KO_READ_DEFAULT_TIMEOUT_MS;
  }
  if (ADataType == 0) {
    const Int64 left = FFirstPackDue - KoxGetTickCount();
    if (left <= 0) {
      FEndWhy = "closed a connection that sent no valid first pack within " +
                std::to_string(FirstPackTimeOut()) + " ms";
      return false;
    }
    Plan.TimeOut = static_cast<Integer>(Plan.TimeOut <= 0 ? left : std::min<Int64>(Plan.TimeOut, left));
  }
  if (FPacketSince != 0) {
    const Integer limit = PacketTimeOut();
    const Int64 left = FPacketSince + limit - KoxSteadyMs();
    if (left <= 0) {
      FEndWhy = "closed a connection whose packet did not complete within " + std::to_string(limit) + " ms";
      return false;
    }
    if (Plan.TimeOut <= 0 || left < Plan.TimeOut) Plan.TimeOut = static_cast<Integer>(left);
  }
  if (FHoldDue != 0) {
    const Int64 left = std::max<Int64>(FHoldDue - KoxSteadyMs(), 0);
    if (Plan.Blocking || Plan.TimeOut <= 0 || left < Plan.TimeOut) {
      Plan.TimeOut = static_cast<Integer>(left);
      Plan.Blocking = false;
      Plan.Held = true;
    }
  }
  Plan.Size = (ClientError & 1) ? std::min(FReadSize, KO_RECV_LIMITED_SIZE) : FReadSize;
  return true;
}

bool TCPClientThread::AfterRead(const TKoReadPlan& Plan, bool OnPoller) {
  // A connection asked to go reads no more: what its peer still sends would
  // only be taken in (a shutdown does not stop that on every system).
  if (FGoing.load()) return false;
  if (FLast == 0 && Plan.Held && FTimedOut && !Stopping()) {
    // The reader that is idle anyway keeps the poll's time, so that the
    // owner needs no timer per poll.
    FHoldDue = 0;
    Receiver->PollHoldEnded(FSocket);
    return true;
  }
  if (FLast <= 0) {
    if (FLast == KO_SOCKET_ERROR) ConnectError();
    if (FLast == 0 && FTimedOut && !Stopping()) {
      TKoReadPlan next;
      if (ADataType == 0 && KoxGetTickCount() >= FFirstPackDue)
        NoticeNoFirstPack();
      else if (!PlanRead(next))
        Receiver->DebugNotice(FEndWhy);
      else
        Receiver->DebugNotice("closed a connection silent for " + std::to_string(Plan.TimeOut) + " ms");
    }
    return false;
  }
  if (FLast == Plan.Size && FReadSize < KO_RECV_BUFFER_SIZE)
    FReadSize = std::min(FReadSize * 2, KO_RECV_BUFFER_SIZE);
  FBuffer->Filled(FLast);
  FReadCounted = false;
  const bool counting = Receiver->IsPacketProcessing.load();
  if (counting) PacketInc();
  const Integer old = ClientError;
  TCPRead();
  // Only what the owner took keeps the connection's place: keep-alives and
  // bytes that are no packet earn nothing.
  if (ClientError & KO_CLIENT_VALID_PACKET) {
    FLastValid.store(KoxSteadyMs(), std::memory_order_relaxed);
    Integer timeOut = 0;
    bool blocking = false;
    ChooseReadMode(ADataType, timeOut, blocking);
    if (timeOut > FValidTimeOut.load(std::memory_order_relaxed))
      FValidTimeOut.store(timeOut, std::memory_order_relaxed);
  }
  CheckUnfinished();
  const Integer hold = Receiver->PollHoldMs();
  FHoldDue = hold > 0 && (ADataType & KO_DATATYPE_PULLING_PEER) ? KoxSteadyMs() + hold : 0;
  if (ClientError & 1) {
    if (!(old & 1)) SendLimitCommand("KoS_LIMIT_BUFFER");
    // Short reads with pauses let TCP flow control slow the sender down;
    // the poll reader never pauses for one connection.
    if (OnPoller)
      FPauseFirst = true;
    else
      KoxPollWithWake(nullptr, 0, 200);
  } else if (old & 1) {
    SendLimitCommand("KoS_NOT_LIMIT_BUFFER");
  }
  if (counting) PacketDec();
  return true;
}

bool TCPClientThread::CanPark() const {
  return Poller && (ADataType & KO_DATATYPE_PULLING_PEER) && !(ClientError & 1) && !FPauseFirst &&
         !Receiver->IsPacketProcessing.load();
}

TCPClientThread::TKoServed TCPClientThread::ServeParked(bool Ready) {
  TKoReadPlan plan;
  if (!PlanRead(plan)) {
    Receiver->DebugNotice(FEndWhy);
    FLast = 0;
    return TKoServed::End;
  }
  FTimedOut = false;
  if (Ready) {
    const Integer got = KoxRecv(FSocket, FBuffer->Reserve(plan.Size), plan.Size, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return TKoServed::Idle;
    FLast = got < 0 ? KO_SOCKET_ERROR : got;
    if (FLast > 0) {
      // Only polls are served here: anything else (a pushed packet, whose
      // routing may wait) is the connection's own reader's.
      const auto* mem = static_cast<const uint8_t*>(FBuffer->Memory());
      const Int64 pos = KoxSkipKeepAlives(mem, 0, FLast);
      if (pos < FLast && !Receiver->AreOnlyPolls(mem + pos, FLast - pos)) {
        FReadPending = true;
        FPendingPlan = plan;
        return TKoServed::Resume;
      }
    }
  } else {
    // The wait ran out: as a read whose time-out passed.
    FBuffer->Reserve(0);
    FLast = 0;
    FTimedOut = true;
  }
  if (!AfterRead(plan, true)) return TKoServed::End;
  return CanPark() ? TKoServed::Stay : TKoServed::Resume;
}

Int64 TCPClientThread::ParkedDue() const {
  TKoReadPlan plan;
  if (!PlanRead(plan)) return KoxSteadyMs();
  return plan.Blocking ? 0 : KoxSteadyMs() + std::max<Integer>(plan.TimeOut, 0);
}

bool TCPClientThread::Pass() {
  if (FParked) {
    bool ended = false;
    if (!Poller->TakeBack(this, ended)) return true;  // still parked
    FParked = false;
    SetPassWait(0);
    if (ended) return false;
    if (FPauseFirst) {
      FPauseFirst = false;
      KoxPollWithWake(nullptr, 0, 200);
      return true;
    }
    if (FReadPending) {
      FReadPending = false;
      if (!AfterRead(FPendingPlan, false)) return false;
      ParkIfIdle();
      return true;
    }
  }
  if (!FBegun) Begin();
  TKoReadPlan plan;
  if (!PlanRead(plan)) {
    Receiver->DebugNotice(FEndWhy);
    return false;
  }
  FLast = ReadSome(FSocket, plan.Size, plan.TimeOut, plan.Blocking);
  if (!AfterRead(plan, false)) return false;
  ParkIfIdle();
  return true;
}

void TCPClientThread::ParkIfIdle() {
  if (!CanPark() || Stopping()) return;
  // Sleeps on its event until the poll reader gives the connection back or
  // a stop comes.
  FParked = true;
  SetPassWait(INFINITE);
  if (!Poller->Park(this)) {
    FParked = false;
    SetPassWait(0);
  }
}

bool TCPClientThread::PassFailed(const std::string&) { return false; }

void TCPClientThread::PassesEnded() {
  // Told here, not when the main thread hears of the end: a reconnect may
  // come first.
  if (Pool) Pool->PoolLeft(this);
  const bool evicted = FGoing.exchange(true);
  if (Ledger) Ledger->Remove(this);
  if (FParked) {
    Poller->Unpark(this);
    FParked = false;
  }
  // Lowered last, however the closing below ends: the listener's bound
  // counts running readers.
  struct TLiveGuard {
    std::atomic<Integer>* Count;
    ~TLiveGuard() {
      if (Count) Count->fetch_sub(1);
    }
  } live{Live};
  const TKoSocket socket = ClientSocket.Get();
  if (FLast != KO_SOCKET_ERROR) DeleteClient();
  // An evicted connection's receive state goes with it (the session's own
  // stop is looked at there).
  if (evicted || !Stopping()) Receiver->DeleteSocket(socket);
  if (evicted) {
    // Its peer hears of it at once: a reset rather than an orderly close,
    // which a sender blocked on a full window would wait out for minutes.
    const linger abort{1, 0};
    (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ClientSocket.Close();
  FBuffer.reset();
}

// ---- TKoPollReader ----

TKoPollReader::TKoPollReader() : TKoStageThread(true) {
  // Passes run back to back: each waits on the ready set.
  SetPassWait(0);
}

TKoPollReader::~TKoPollReader() {
  Terminate();
  if (Started()) WaitFor();
}

bool TKoPollReader::Stopping() const {
  return TKoStageThread::Stopping() || KoxApplicationTerminating() || !Receiver || Receiver->Terminated();
}

void TKoPollReader::TerminatedSet() {
  TKoStageThread::TerminatedSet();
  FReady.Nudge();
}

bool TKoPollReader::Park(TCPClientThread* Client) {
  const Int64 due = Client->ParkedDue();
  bool nudge = false;
  {
    TKoxMutexLock lock(FLock);
    if (FEnded || !FReady.Valid() || Stopping()) return false;
    Client->FGivenBack = false;
    Client->FBackEnded = false;
    if (!FReady.Add(Client->FSocket, Client)) return false;
    FParked[Client] = due;
    NoteDueLocked(due);
    nudge = due != 0 && (FWaitEnd == 0 || due < FWaitEnd);
  }
  if (nudge) FReady.Nudge();
  return true;
}

void TKoPollReader::Unpark(TCPClientThread* Client) {
  TKoxUniqueLock lock(FLock);
  while (FServing == Client) FServedCond.wait(lock);
  if (FParked.erase(Client) > 0) FReady.Remove(Client->FSocket);
}

bool TKoPollReader::TakeBack(TCPClientThread* Client, bool& Ended) {
  TKoxMutexLock lock(FLock);
  if (!Client->FGivenBack) return false;
  Ended = Client->FBackEnded;
  return true;
}

void TKoPollReader::GiveBackLocked(TCPClientThread* Client, bool Ended) {
  FParked.erase(Client);
  FReady.Remove(Client->FSocket);
  Client->FGivenBack = true;
  Client->FBackEnded = Ended;
  // Under the lock: the reader cannot pass Unpark and free itself first.
  Client->Wake();
}

void TKoPollReader::Serve(TCPClientThread* Client, bool Ready) {
  {
    TKoxMutexLock lock(FLock);
    const auto it = FParked.find(Client);
    if (it == FParked.end()) return;  // taken back meanwhile
    if (!Ready && (it->second == 0 || it->second > KoxSteadyMs())) return;
    FServing = Client;
  }
  TCPClientThread::TKoServed served = TCPClientThread::TKoServed::End;
  try {
    served = Client->ServeParked(Ready);
  } catch (...) {
    // A fault in one connection ends that connection only.
  }
  TKoxMutexLock lock(FLock);
  FServing = nullptr;
  FServedCond.notify_all();
  const bool stay = served == TCPClientThread::TKoServed::Stay || served == TCPClientThread::TKoServed::Idle;
  if (stay && !FEnded) {
    if (served == TCPClientThread::TKoServed::Stay) {
      const Int64 due = Client->ParkedDue();
      FParked[Client] = due;
      NoteDueLocked(due);
    }
  } else {
    GiveBackLocked(Client, served == TCPClientThread::TKoServed::End);
  }
}

bool TKoPollReader::Pass() {
  if (Stopping()) return false;
  Int64 waitEnd = 0;
  {
    TKoxMutexLock lock(FLock);
    // A bounded wait also lets the session's or the application's end be
    // seen.
    waitEnd = KoxSteadyMs() + 1000;
    if (FEarliest != 0 && FEarliest < waitEnd) waitEnd = FEarliest;
    FWaitEnd = waitEnd;
  }
  const int wait = static_cast<int>(std::max<Int64>(waitEnd - KoxSteadyMs(), 0));
  const bool ok = FReady.Wait(wait, FReadyKeys);
  {
    TKoxMutexLock lock(FLock);
    FWaitEnd = 0;
  }
  if (!ok) return false;
  for (void* key : FReadyKeys) Serve(static_cast<TCPClientThread*>(key), true);
  // The polls of a burst come spread over the time their replies take to
  // write: after serving some, the next wait starts a moment later, so that
  // the rest of the burst is read in one wake-up rather than a few each.
  SetPassWait(FReadyKeys.empty() ? 0 : kGatherMs);
  // Then the waits that ran out.
  FDue.clear();
  {
    TKoxMutexLock lock(FLock);
    const Int64 now = KoxSteadyMs();
    if (FEarliest != 0 && FEarliest <= now) {
      FEarliest = 0;
      for (const auto& [client, due] : FParked) {
        if (due != 0 && due <= now)
          FDue.push_back(client);
        else
          NoteDueLocked(due);
      }
    }
  }
  for (TCPClientThread* client : FDue) Serve(client, false);
  return true;
}

void TKoPollReader::PassesEnded() {
  TKoxMutexLock lock(FLock);
  FEnded = true;
  while (!FParked.empty()) GiveBackLocked(FParked.begin()->first, false);
}

// ---- TKoListenerThread ----

TKoListenerThread::TKoListenerThread() : TKoStageThread(true) {
  // Passes run back to back: each waits in poll for a client or datagram.
  SetPassWait(0);
}

TKoListenerThread::~TKoListenerThread() {
  Terminate();
  {
    TKoxLockGuard lock(FCriticalSection);
    for (TCPClientThread* client : Clients) {
      client->Terminate();
      client->ShutdownSocket();
    }
  }
  // Clients end on their own; their termination handler runs on the main
  // thread, which the wait serves meanwhile, and wakes it, as this body's
  // end does. The rounds only guard against a wake-up nobody sends.
  const auto done = [this] { return FConnectedCount.load() <= 0 && (!Started() || IsFinished()); };
  while (!KoxWaitUntil(done, 50)) {
  }
  if (Started()) WaitFor();
  FPollReader.reset();  // no reader parks with it any more
}

bool TKoListenerThread::Stopping() const {
  return TKoStageThread::Stopping() || !FReceiver || FReceiver->Stopping();
}

void TKoListenerThread::ConnectingEvent() {
  if (Parent) Parent->DoPostMessage(KO_MSG_CONNECTING, 0, 0, nullptr);
}

void TKoListenerThread::DoConnectedCountChange() {
  if (FReceiver) FReceiver->ConnectionCountChange.Raise(FConnectedCount.load());
}

Integer TKoListenerThread::ClientCount() {
  TKoxLockGuard lock(FCriticalSection);
  return static_cast<Integer>(Clients.size());
}

void TKoListenerThread::DoneTerminate(TObject* Sender) {
  {
    TKoxLockGuard lock(FCriticalSection);
    auto it = std::find(Clients.begin(), Clients.end(), static_cast<TCPClientThread*>(Sender));
    if (it != Clients.end()) Clients.erase(it);
  }
  FCountConnect.store(0);
  FConnectedCount.fetch_sub(1);
  if (!KoxApplicationTerminating() && !Terminated() && FReceiver && FReceiver->ConnectionCountChange)
    DoConnectedCountChange();
  KoxWakeWaiters();
}

void TKoListenerThread::UDPRead(TMemoryStream* AData, TKoSocket ASocket, const sockaddr_storage* From) {
  const bool counting = FReceiver->IsPacketProcessing.load();
  if (counting && !FReceiver->PacketEnter(true)) return;
  alignas(8) TKoHeaderPack pack{};
  std::memcpy(pack.MARKER, HEADER_MARKER_UDP.data(), 4);
  Word type = 0;
  Integer error = 0;
  if (AData->Size() > 0) {
    while (!FReceiver->DoReadDatagram(AData, ASocket, From, pack, type, error)) {
      if (Stopping()) break;
    }
  }
  if (counting) FReceiver->PacketLeave();
}

namespace {
// Datagrams read per call, and calls per pass: a pass reads at most 1024,
// then the stop is looked at and the socket polled again.
constexpr Integer kDatagramBatch = 16;
constexpr Integer kDatagramRounds = 64;
// Room for the largest IPv4 datagram.
constexpr size_t kDatagramRoom = 65536;
}  // namespace

struct TKoListenerThread::TKoDatagramBatch {
  TKoDatagramBatch() : Memory(kDatagramBatch * kDatagramRoom) {
    for (Integer i = 0; i < kDatagramBatch; ++i) {
      Parts[i] = {Memory.data() + static_cast<size_t>(i) * kDatagramRoom, kDatagramRoom};
      Msgs[i] = mmsghdr{};
      Msgs[i].msg_hdr.msg_iov = &Parts[i];
      Msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Each read tells where its datagram came from.
  void Reset() {
    for (Integer i = 0; i < kDatagramBatch; ++i) {
      Msgs[i].msg_hdr.msg_name = &From[i];
      Msgs[i].msg_hdr.msg_namelen = sizeof From[i];
    }
  }
  std::vector<uint8_t> Memory;
  iovec Parts[kDatagramBatch];
  mmsghdr Msgs[kDatagramBatch];
  sockaddr_storage From[kDatagramBatch];
};

void TKoListenerThread::ReadDatagrams() {
  if (!FBuffer) FBuffer = std::make_unique<TMemoryStream>();
  if (!FBatch) FBatch = std::make_unique<TKoDatagramBatch>();
  for (Integer round = 0; round < kDatagramRounds && !Stopping(); ++round) {
    FBatch->Reset();
    const Integer got = KoxRecvDatagramsNow(hReceiver, FBatch->Msgs, kDatagramBatch);
    if (got < 0) {
      // Only a real socket error ends reception; the owner closes the socket.
      FDatagramsEnded = true;
      return;
    }
    for (Integer i = 0; i < got && !Stopping(); ++i) {
      const auto* data = static_cast<const uint8_t*>(FBatch->Parts[i].iov_base);
      const size_t size = FBatch->Msgs[i].msg_len;
      // What is not a sender's is dropped here, before any lock: a sender's
      // datagram begins with a packet header, so one shorter than a header
      // or not starting with its marker (a zero-length one too) is not.
      if (size < static_cast<size_t>(KO_MEDIA_HEADER_BASE) ||
          std::memcmp(data, MARKER.data(), MARKER.size()) != 0) {
        FForeignDatagrams.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      FBuffer->SetSize(static_cast<Int64>(size));
      std::memcpy(FBuffer->Memory(), data, size);
      FBuffer->SetPosition(0);
      UDPRead(FBuffer.get(), hReceiver, FBatch->Msgs[i].msg_hdr.msg_namelen > 0 ? &FBatch->From[i] : nullptr);
    }
    if (got < kDatagramBatch) return;
  }
}

bool TKoListenerThread::Admit(TKoSocket Client, uint32_t Addr, Int64 Now, Int64& Turn) {
  Turn = Now;
  const auto notice = [this](const std::string& Text) { FReceiver->DebugNotice(Text); };
  // Clients asked to go still run for a moment; past this many the port
  // waits for them rather than start more readers.
  const Integer cap = KoxPoolHardCap(MaxConnections);
  if (cap > 0 && FLive.load() >= cap) return !FLimit.Refuse(Client, cap, FLive.load(), notice);
  std::string why;
  TKoPoolVerdict verdict;
  {
    TKoxLockGuard lock(FCriticalSection);
    std::vector<TKoPoolMember> held;
    std::vector<TCPClientThread*> who;
    held.reserve(Clients.size());
    for (TCPClientThread* c : Clients) {
      if (c->Going()) continue;
      held.push_back(c->PoolMember());
      who.push_back(c);
    }
    // Under the lock: the one asked to go cannot end and be freed first.
    verdict = KoxPoolAdmit(held, who, Addr, MaxConnections, MaxConnectionsPerAddress, Now, why);
    // A reconnect keeps the turn its address left.
    if (verdict != TKoPoolVerdict::Refuse) Turn = FTurns.Take(Addr, Now);
  }
  return FLimit.Apply(verdict, Client, why, notice);
}

void TKoListenerThread::PoolLeft(TCPClientThread* Leaving) {
  TKoxLockGuard lock(FCriticalSection);
  std::vector<TKoPoolMember> live;
  std::vector<TCPClientThread*> who;
  for (TCPClientThread* c : Clients) {
    if (c == Leaving || c->Going()) continue;
    live.push_back(c->PoolMember());
    who.push_back(c);
  }
  const TKoPoolMember member = Leaving->PoolMember();
  const Integer heir = FTurns.Left(member, live, KoxSteadyMs(), MaxConnections, MaxConnectionsPerAddress);
  if (heir >= 0) who[size_t(heir)]->Turn = member.Turn;
}

Integer TKoListenerThread::ConnectionsFrom(uint32_t Addr) {
  TKoxLockGuard lock(FCriticalSection);
  Integer n = 0;
  for (const TCPClientThread* c : Clients) n += !c->Going() && c->PeerAddr == Addr ? 1 : 0;
  return n;
}

void TKoListenerThread::ListenServer() {
  // A stop wakes this wait at once (the thread's wake descriptor); the time
  // limit only lets the session's or the application's end be seen.
  pollfd fd{hReceiver, POLLIN, 0};
  const int ready = KoxPollWithWake(&fd, 1, 1000);
  if (ready == KoxPollWoken || ready <= 0 || Stopping()) return;
  if (Protocol == kopUDP) {
    ReadDatagrams();
    return;
  }
  // Every connection waiting is taken at this wake, each by the pool's rule.
  KoxAcceptWaiting(
      hReceiver, [this] { return Stopping(); },
      [this](TKoSocket Client, const sockaddr_in& From) { ServeAccepted(Client, From.sin_addr.s_addr); });
}

void TKoListenerThread::ServeAccepted(TKoSocket Client, uint32_t Addr) {
  const Int64 now = KoxSteadyMs();
  Int64 turn = now;
  if (!Admit(Client, Addr, now, turn)) return;
  ConnectingEvent();
  if (Stopping()) {
    KoxCloseSocket(Client);
    return;
  }
  ReportCount(FConnectedCount.fetch_add(1) + 1);
  FCountConnect.store(1);
  auto* thread = new TCPClientThread();
  thread->SetFreeOnTerminate(true);
  thread->IsSynchronize = IsSynchronize;
  thread->Parent = Parent;
  thread->ServerSocket = hReceiver;
  thread->SetClientSocket(Client);
  thread->Receiver = FReceiver;
  thread->SenderConnectionProperties = SenderConnectionProperties;
  thread->ReceiverConnectionProperties = ReceiverConnectionProperties;
  thread->Live = &FLive;
  thread->Poller = FPollReader.get();
  thread->Ledger = &FLedger;
  thread->Pool = this;
  thread->PeerAddr = Addr;
  thread->Since = now;
  thread->Turn = turn;
  FLive.fetch_add(1);
  thread->OnTerminate = [this](TObject* Sender) { DoneTerminate(Sender); };
  {
    TKoxLockGuard lock(FCriticalSection);
    Clients.push_back(thread);
  }
  std::string why;
  if (TryStartThread(thread, &why)) return;
  // Out of threads: that connection is refused, the port goes on.
  {
    TKoxLockGuard lock(FCriticalSection);
    Clients.erase(std::find(Clients.begin(), Clients.end(), thread));
  }
  FLive.fetch_sub(1);
  FCountConnect.store(0);
  thread->OnTerminate = nullptr;
  delete thread;  // never started; closes the connection
  ReportCount(FConnectedCount.fetch_sub(1) - 1);
  FReceiver->DebugNotice("refused a connection: no reader thread could be started (" + why + ")");
}

void TKoListenerThread::ReportCount(Integer Count) {
  if (!FReceiver->ConnectionCountChange) return;
  // Queued, never waited for: the listener takes the next connection while
  // the main thread is busy. The count goes as it was, so that the reports
  // keep their order among the readers' ends (queued on the same queue).
  Queue([this, Count] {
    if (!Terminated() && FReceiver) FReceiver->ConnectionCountChange.Raise(Count);
  });
}

bool TKoListenerThread::Pass() {
  if (!FAnnounced) {
    FAnnounced = true;
    FLedger.Max = MaxUnfinishedBytes;
    if (Protocol != kopUDP && FReceiver->PollHoldMs() > 0) {
      FPollReader = std::make_unique<TKoPollReader>();
      FPollReader->Receiver = FReceiver;
      StartThread(FPollReader.get());
    }
    if (FReceiver->ConnectionCountChange) Synchronize([this] { DoConnectedCountChange(); });
  }
  // A failed pass (the skeleton reports it) loses that connection or
  // datagram only.
  ListenServer();
  return !FDatagramsEnded;
}

void TKoListenerThread::PassesEnded() {
  FBuffer.reset();
  FBatch.reset();
}

}  // namespace kelvora
