#include "net/fmxZkoSocketUtils.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "foundation/fmxZkoType_Packets.h"
#include "rtl/Streams.h"
#include "rtl/Thread.h"

namespace kelvora {

namespace {

// The step of the receive loops: how late a terminating application is seen.
constexpr Int64 kStepMs = 10;
// How long a listener waits for descriptors or memory to come free.
constexpr int kOutOfRoomPauseMs = 100;

// Waits up to Ms for the socket to become readable (or closed, or failed).
// False when the calling worker thread is asked to stop.
bool WaitReadable(TKoSocket Socket, Int64 Ms) {
  pollfd p{Socket, POLLIN, 0};
  return KoxPollWithWake(&p, 1, static_cast<int>(std::clamp<Int64>(Ms, 0, kStepMs))) != KoxPollWoken;
}

std::string_view HeadText(TMemoryStream* Stream) {
  const auto size = static_cast<size_t>(std::min<int64_t>(Stream->Size(), KO_HTTP_REQUEST_HEAD_MAX));
  return {static_cast<const char*>(Stream->Memory()), size};
}

bool StartsWithMethod(std::string_view Text) {
  return Text.starts_with("POST") || Text.starts_with("GET") || Text.starts_with("CONNECT");
}

}  // namespace

Integer KoxRecvNonBlock(TKoSocket& Socket, void* Buf, Integer Size, Cardinal TimeOutMs, bool WaitAll) {
  int type = 0;
  Integer typeLen = sizeof(type);
  if (Size < 0 || KoxGetSockOpt(Socket, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0) return KO_SOCKET_ERROR;
  if (Size == 0) return 0;
  auto* bytes = static_cast<Byte*>(Buf);
  const Int64 start = KoxGetTickCount();
  Integer received = 0;
  bool failed = false;
  while (!KoxApplicationTerminating()) {
    // MSG_DONTWAIT instead of switching the socket's mode: the same receive,
    // and a socket that was non-blocking stays so.
    const Integer r = KoxRecv(Socket, bytes + received, Size - received, MSG_DONTWAIT);
    if (r > 0) {
      received += r;
      if (!WaitAll || received >= Size) break;
      continue;
    }
    if (r < 0) {
      const Integer err = KoxSocketError();
      if (err != WSAETIMEDOUT && err != WSAEWOULDBLOCK) {
        failed = true;
        break;
      }
    }
    const Int64 remaining = static_cast<Int64>(TimeOutMs) - (KoxGetTickCount() - start);
    if (r == 0) {
      // A closed peer is always readable: wait without the socket.
      if (KoxPollWithWake(nullptr, 0, static_cast<int>(std::clamp<Int64>(remaining, 1, kStepMs))) ==
          KoxPollWoken)
        break;
    } else if (!WaitReadable(Socket, remaining + 1)) {
      break;
    }
    if (KoxGetTickCount() - start > static_cast<Int64>(TimeOutMs)) break;
  }
  return failed ? KO_SOCKET_ERROR : received;
}

Integer KoxReadFromSocket(TKoSocket Socket, TMemoryStream* Stream, bool IsBlocking, Integer Pos,
                          Integer TimeOutMs, bool WaitAll, Integer Size, TMemoryStream* CopyTo) {
  if (!Stream || Pos < 0 || Size < 0) return KO_SOCKET_ERROR;
  Stream->SetSize(Size);
  if (Pos >= Size) return 0;
  auto* at = static_cast<Byte*>(Stream->Memory()) + Pos;
  const Integer count =
      IsBlocking ? KoxRecv(Socket, at, Size - Pos, 0)
                 : KoxRecvNonBlock(Socket, at, Size - Pos,
                                   static_cast<Cardinal>(std::max<Integer>(TimeOutMs, 0)), WaitAll);
  if (count > 0 && CopyTo) {
    CopyTo->SetPosition(CopyTo->Size());
    CopyTo->WriteBuffer(at, count);
  }
  return count;
}

Integer KoxSendHeaderPack(TKoSocket Socket, const TGUID& GUIDTo, const TGUID& GUIDFrom,
                          const TGUID& GUIDGroup, Int64 LenPack) {
  TKoHeaderPack pack{};
  std::memcpy(pack.MARKER, "hmHT", 4);
  pack.LenPack = LenPack;
  pack.GUIDTo = GUIDTo;
  pack.GUIDFrom = GUIDFrom;
  pack.GUIDGroup = GUIDGroup;
  return KoxSend(Socket, &pack, sizeof(pack), 0);
}

Integer KoxSendSessionPack(TKoSocket Socket, Cardinal SessionKey, Int64 DataLen, const char Marker[4]) {
  if (!Marker) return KO_SOCKET_ERROR;
  TKoSessionPack pack{};
  std::memcpy(pack.MARKER, Marker, 4);
  pack.SessionKey = SessionKey;
  pack.DataLen = DataLen;
  return KoxSend(Socket, &pack, sizeof(pack), 0);
}

bool KoxIsHttpRequest(TKoSocket Socket, TMemoryStream* Stream, bool IsBlocking, Integer TimeOutMs,
                      TMemoryStream* CopyTo) {
  (void)IsBlocking;
  if (!Stream) return false;
  auto notRequest = [&] {
    Stream->SetPosition(0);
    return false;
  };
  if (!StartsWithMethod(HeadText(Stream))) return notRequest();

  const Int64 waitMs = TimeOutMs > 0 ? TimeOutMs : KO_HTTP_REQUEST_HEAD_WAIT_MS;
  const Int64 deadline = KoxGetTickCount() + waitMs;
  for (;;) {
    const std::string_view text = HeadText(Stream);
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      Stream->SetPosition(static_cast<int64_t>(end + 4));
      return true;
    }
    // A head that has not ended within the first 2001 bytes never will.
    if (Stream->Size() >= KO_HTTP_REQUEST_HEAD_MAX) return notRequest();
    if (KoxApplicationTerminating()) return notRequest();
    const Int64 remaining = deadline - KoxGetTickCount();
    if (remaining <= 0) return notRequest();
    // Wait for the next byte with a bound also on a blocking socket, then
    // take it with a receive that cannot block.
    pollfd p{Socket, POLLIN, 0};
    const int ready = KoxPollWithWake(&p, 1, static_cast<int>(std::min<Int64>(remaining, 100)));
    if (ready < 0) return notRequest();  // failed, or the thread stops
    if (ready == 0) continue;
    if (p.revents & POLLNVAL) return notRequest();
    // Readiness was seen, so one plain receive takes the byte without
    // blocking whatever the socket's mode (IsBlocking only chose how the
    // original waited; the poll above bounds both).
    const Integer size = static_cast<Integer>(Stream->Size());
    const Integer count = KoxReadFromSocket(Socket, Stream, true, size, TimeOutMs, false, size + 1, CopyTo);
    if (count <= 0) {  // nothing after readiness: the peer closed or the socket failed
      Stream->SetSize(size);
      return notRequest();
    }
  }
}

bool TKoConnectionLimit::Refuse(TKoSocket Client, Integer Max, Integer Live,
                                const std::function<void(const std::string&)>& Notice) {
  if (Max <= 0 || Live < Max) return false;
  Refused(Client, std::to_string(Max) + " clients are connected already", Notice);
  return true;
}

void TKoConnectionLimit::Refused(TKoSocket Client, const std::string& Why,
                                 const std::function<void(const std::string&)>& Notice) {
  KoxCloseSocket(Client);
  ++FRefused;
  const Int64 now = KoxGetTickCount();
  if (now - FNoticeAt >= 1000) {
    Notice("refused " + std::to_string(FRefused) + " connection(s): " + Why);
    FRefused = 0;
    FNoticeAt = now;
  }
}

bool TKoConnectionLimit::Apply(TKoPoolVerdict Verdict, TKoSocket Client, const std::string& Why,
                               const std::function<void(const std::string&)>& Notice) {
  if (Verdict == TKoPoolVerdict::Refuse) {
    Refused(Client, Why, Notice);
    return false;
  }
  if (Verdict == TKoPoolVerdict::Replace) Replaced(Why, Notice);
  return true;
}

void TKoConnectionLimit::Replaced(const std::string& Why,
                                  const std::function<void(const std::string&)>& Notice) {
  ++FReplaced;
  const Int64 now = KoxGetTickCount();
  if (now - FReplacedAt >= 1000) {
    Notice("closed " + std::to_string(FReplaced) + " connection(s) for new ones: " + Why);
    FReplaced = 0;
    FReplacedAt = now;
  }
}

namespace {

// True when X goes before Y: one that never delivered a valid packet before
// one that did (the older of two such first), else the older last valid
// packet.
bool GoesFirst(const TKoPoolMember& X, const TKoPoolMember& Y) {
  const bool xNone = X.LastValid == 0, yNone = Y.LastValid == 0;
  if (xNone != yNone) return xNone;
  return xNone ? X.Since < Y.Since : X.LastValid < Y.LastValid;
}

// The connections each address holds.
std::unordered_map<uint32_t, Integer> CountByAddress(const std::vector<TKoPoolMember>& Held) {
  std::unordered_map<uint32_t, Integer> n;
  for (const TKoPoolMember& m : Held) ++n[m.Addr];
  return n;
}

Integer MostHeld(const std::unordered_map<uint32_t, Integer>& Counts) {
  Integer most = 0;
  for (const auto& [addr, n] : Counts) most = std::max(most, n);
  return most;
}

// Of the members Gives picks, the one that goes first into Victim; False
// when it picks none.
template <class F>
bool PickFirst(const std::vector<TKoPoolMember>& Held, F Gives, size_t& Victim) {
  bool found = false;
  for (size_t i = 0; i < Held.size(); ++i) {
    if (!Gives(i) || (found && !GoesFirst(Held[i], Held[Victim]))) continue;
    Victim = i;
    found = true;
  }
  return found;
}

// Of the addresses holding Most, the one that reached that count last: the
// latest turn of its connections, that of its Most-th (of two alike, the
// higher address, so that the choice never depends on the order of Held).
uint32_t ReachedLast(const std::vector<TKoPoolMember>& Held,
                     const std::unordered_map<uint32_t, Integer>& Counts, Integer Most) {
  std::unordered_map<uint32_t, Int64> reached;
  for (const TKoPoolMember& m : Held) {
    if (Counts.at(m.Addr) != Most) continue;
    const auto [at, fresh] = reached.try_emplace(m.Addr, m.Turn);
    if (!fresh) at->second = std::max(at->second, m.Turn);
  }
  uint32_t last = 0;
  Int64 lastTurn = 0;
  bool any = false;
  for (const auto& [addr, turn] : reached) {
    if (any && (turn < lastTurn || (turn == lastTurn && ntohl(addr) < ntohl(last)))) continue;
    last = addr;
    lastTurn = turn;
    any = true;
  }
  return last;
}

}  // namespace

bool KoxPoolServing(const TKoPoolMember& Member, Int64 Now) {
  if (Member.LastValid == 0) return false;
  const Int64 timeOut = Member.TimeOut > 0 ? Member.TimeOut : KO_POOL_DEFAULT_TIMEOUT_MS;
  return Now - Member.LastValid <= timeOut;
}

TKoPoolVerdict KoxPoolVerdict(const std::vector<TKoPoolMember>& Held, uint32_t Addr, Integer Max,
                              Integer MaxPerAddress, Int64 Now, size_t& Victim) {
  const bool full = Max > 0 && static_cast<Integer>(Held.size()) >= Max;
  if (MaxPerAddress <= 0 && !full) return TKoPoolVerdict::Take;
  const auto counts = CountByAddress(Held);
  const auto at = counts.find(Addr);
  const Integer own = at == counts.end() ? 0 : at->second;
  const auto idle = [&](size_t I) { return !KoxPoolServing(Held[I], Now); };
  // Past its share the newcomer's own address gives way, only from what
  // does not serve.
  if (MaxPerAddress > 0 && own >= MaxPerAddress) {
    const auto ownIdle = [&](size_t I) { return Held[I].Addr == Addr && idle(I); };
    return PickFirst(Held, ownIdle, Victim) ? TKoPoolVerdict::Replace : TKoPoolVerdict::Refuse;
  }
  if (!full) return TKoPoolVerdict::Take;
  // A full pool: those holding the most, if they hold enough more than the
  // newcomer's; a connection of theirs that does not serve first.
  const Integer most = MostHeld(counts);
  if (!KoxHolderGivesWay(most, own)) return TKoPoolVerdict::Refuse;
  const auto tiedIdle = [&](size_t I) { return counts.at(Held[I].Addr) == most && idle(I); };
  if (PickFirst(Held, tiedIdle, Victim)) return TKoPoolVerdict::Replace;
  const uint32_t last = ReachedLast(Held, counts, most);
  const auto ofLast = [&](size_t I) { return Held[I].Addr == last; };
  return PickFirst(Held, ofLast, Victim) ? TKoPoolVerdict::Replace : TKoPoolVerdict::Refuse;
}

Int64 TKoPoolTurns::Take(uint32_t Addr, Int64 Now) {
  Expire(Now);
  auto first = FLeft.end();
  for (auto it = FLeft.begin(); it != FLeft.end(); ++it)
    if (it->Addr == Addr && (first == FLeft.end() || it->Turn < first->Turn)) first = it;
  if (first == FLeft.end()) return Now;
  const Int64 turn = first->Turn;
  FLeft.erase(first);
  return turn;
}

Integer TKoPoolTurns::Left(const TKoPoolMember& Member, const std::vector<TKoPoolMember>& Live, Int64 Now,
                           Integer Max, Integer MaxPerAddress) {
  Expire(Now);
  // A connection that did not serve as it closed held no place worth its
  // turn: one opened early and dropped unused never dates a later one.
  if (Max <= 0 || !KoxPoolServing(Member, Now)) return -1;
  const Int64 timeOut = Member.TimeOut > 0 ? Member.TimeOut : KO_POOL_DEFAULT_TIMEOUT_MS;
  // Its reconnect may have been accepted before its end was seen: that one
  // takes the turn at once, as it would have on coming after.
  Integer heir = -1;
  for (size_t i = 0; i < Live.size(); ++i) {
    const TKoPoolMember& m = Live[i];
    if (m.Addr != Member.Addr || m.Since < Now - timeOut || m.Turn <= Member.Turn) continue;
    if (heir < 0 || m.Turn > Live[size_t(heir)].Turn) heir = Integer(i);
  }
  if (heir >= 0) return heir;
  FLeft.push_back({Member.Addr, Member.Turn, Now + timeOut});
  const Integer perAddress = MaxPerAddress > 0 ? std::min(MaxPerAddress, Max) : Max;
  Integer own = 0;
  for (const TLeft& l : FLeft) own += l.Addr == Member.Addr ? 1 : 0;
  if (own > perAddress) DropOne(&Member.Addr);
  if (static_cast<Integer>(FLeft.size()) > Max) DropOne(nullptr);
  return -1;
}

void TKoPoolTurns::Expire(Int64 Now) {
  FLeft.erase(std::remove_if(FLeft.begin(), FLeft.end(), [Now](const TLeft& L) { return L.Until < Now; }),
              FLeft.end());
}

void TKoPoolTurns::DropOne(const uint32_t* Addr) {
  std::unordered_map<uint32_t, Integer> counts;
  for (const TLeft& l : FLeft) ++counts[l.Addr];
  Integer most = 0;
  for (const auto& [addr, n] : counts) most = std::max(most, n);
  auto drop = FLeft.end();
  for (auto it = FLeft.begin(); it != FLeft.end(); ++it) {
    if (Addr ? it->Addr != *Addr : counts[it->Addr] != most) continue;
    if (drop != FLeft.end() &&
        (it->Turn < drop->Turn || (it->Turn == drop->Turn && ntohl(it->Addr) <= ntohl(drop->Addr))))
      continue;
    drop = it;
  }
  if (drop != FLeft.end()) FLeft.erase(drop);
}

void KoxAcceptWaiting(TKoSocket Listen, const std::function<bool()>& Stopping,
                      const std::function<void(TKoSocket, const sockaddr_in&)>& Serve) {
  for (Integer n = 0; n < KO_ACCEPTS_PER_PASS && !Stopping(); ++n) {
    // A socket given that blocks is asked first whether one is left.
    if (n > 0 && !KoxReadable(Listen)) return;
    sockaddr_in addr{};
    Integer len = sizeof(addr);
    const TKoSocket client = KoxAccept(Listen, &addr, &len);
    if (client != KO_INVALID_SOCKET) {
      Serve(client, addr);
      continue;
    }
    // None left, or one that failed before it was taken: the next pass
    // polls again.
    const int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
      KoxPollWithWake(nullptr, 0, kOutOfRoomPauseMs);
    return;
  }
}

Int64 KoxMaxMinLevel(const std::vector<Int64>& Holds, Int64 Room) {
  std::vector<Int64> sorted;
  sorted.reserve(Holds.size());
  for (Int64 h : Holds) sorted.push_back(std::max<Int64>(h, 0));
  std::sort(sorted.begin(), sorted.end());
  Int64 left = std::max<Int64>(Room, 0);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Int64 equal = left / Int64(sorted.size() - i);
    if (sorted[i] > equal) return equal;
    left -= sorted[i];
  }
  return sorted.empty() ? 0 : sorted.back();
}

std::vector<Int64> KoxMaxMinShares(const std::vector<Int64>& Holds, Int64 Room) {
  const Int64 level = KoxMaxMinLevel(Holds, Room);
  std::vector<Int64> shares;
  shares.reserve(Holds.size());
  for (Int64 h : Holds) shares.push_back(std::min(std::max<Int64>(h, 0), level));
  return shares;
}

std::string KoxAddrText(uint32_t Addr) {
  const auto* b = reinterpret_cast<const uint8_t*>(&Addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string KoxPoolReplaceReason(const std::vector<TKoPoolMember>& Held, size_t Victim, uint32_t Addr,
                                 Integer Max, Integer MaxPerAddress, Int64 Now) {
  const auto counts = CountByAddress(Held);
  const auto own = counts.find(Addr);
  const bool serving = Victim < Held.size() && KoxPoolServing(Held[Victim], Now);
  const std::string went = serving ? "; it gave up its idlest connection"
                                   : "; it gave up an idle connection (nothing valid within its time-out)";
  if (MaxPerAddress > 0 && own != counts.end() && own->second >= MaxPerAddress)
    return KoxAddrText(Addr) + " holds its share of " + std::to_string(MaxPerAddress) + " connections" + went;
  const uint32_t from = Victim < Held.size() ? Held[Victim].Addr : 0;
  const auto most = counts.find(from);
  return std::to_string(Max) + " clients are connected already and " + KoxAddrText(from) +
         " holds the most of them (" + std::to_string(most == counts.end() ? 0 : most->second) + ")" +
         (serving ? ", the last to reach that count of those holding as many, all serving" : "") + went;
}

std::string KoxPoolRefuseReason(const std::vector<TKoPoolMember>& Held, uint32_t Addr, Integer Max,
                                Integer MaxPerAddress) {
  const auto counts = CountByAddress(Held);
  const auto own = counts.find(Addr);
  const Integer holds = own == counts.end() ? 0 : own->second;
  if (MaxPerAddress > 0 && holds >= MaxPerAddress)
    return KoxAddrText(Addr) + " holds its share of " + std::to_string(MaxPerAddress) +
           " connections and each of them serves (a valid packet within its time-out)";
  return std::to_string(Max) + " clients are connected already and no address holds more than " +
         KoxAddrText(Addr) + " would with this one (" + std::to_string(holds + 1) + ")";
}

}  // namespace kelvora
