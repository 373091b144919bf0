// Socket utilities: receive with a time-out, receive into a memory stream,
// the two fixed-size streaming records, recognition of an HTTP request head
// at the start of a stream connection, and the verdict that shares a
// listener's pool of connections among peer addresses (a place is kept by
// serving, never by sending often). Stateless, never raising: any thread, on
// sockets the calling thread owns; the verdict is a pure function of what
// the listener passes it under its own lock.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "net/fmxZkoSocket.h"
#include "rtl/Guid.h"

namespace kelvora {

class TMemoryStream;

// Receives into Buf on a socket that may be blocking, for at most TimeOutMs:
// without WaitAll it returns as soon as some bytes came, with WaitAll once
// Size bytes came. A peer that closed counts as silence. Result: the bytes
// received (0 when nothing came in time), or -1 on a socket error. The
// socket's blocking mode is left as it was. Ends early, with what it has,
// when the application is terminating or the calling worker thread is asked
// to stop.
[[nodiscard]] Integer KoxRecvNonBlock(TKoSocket& Socket, void* Buf, Integer Size, Cardinal TimeOutMs,
                                      bool WaitAll);

// Stream's size becomes Size; then up to Size - Pos bytes are received into
// it at Pos, with one blocking receive or KoxRecvNonBlock. Bytes received are
// also appended to CopyTo when given. Result as the receive; 0 without a read
// when Pos is not below Size, -1 for a negative Pos or Size.
[[nodiscard]] Integer KoxReadFromSocket(TKoSocket Socket, TMemoryStream* Stream, bool IsBlocking, Integer Pos,
                                        Integer TimeOutMs, bool WaitAll, Integer Size, TMemoryStream* CopyTo);

// Sends the 60-byte header pack "hmHT", LenPack and the three GUIDs. Result
// the send result.
[[nodiscard]] Integer KoxSendHeaderPack(TKoSocket Socket, const TGUID& GUIDTo, const TGUID& GUIDFrom,
                                        const TGUID& GUIDGroup, Int64 LenPack);
// Sends the 16-byte session pack: Marker (four bytes, "hmSN", "hmSB" or
// "hmSE"), SessionKey and DataLen. Result the send result, or -1.
[[nodiscard]] Integer KoxSendSessionPack(TKoSocket Socket, Cardinal SessionKey, Int64 DataLen,
                                         const char Marker[4]);

// The limits of KoxIsHttpRequest: the blank line must lie within the first
// 2001 bytes, and the head must be complete within the wait.
constexpr Integer KO_HTTP_REQUEST_HEAD_MAX = 2001;
constexpr Integer KO_HTTP_REQUEST_HEAD_WAIT_MS = 10000;

// True when the bytes in Stream start an HTTP request ("POST", "GET" or
// "CONNECT", case-sensitive) whose head ends (CR LF CR LF) within the first
// 2001 bytes; missing head bytes are read from the socket one at a time. On
// True the position is just after the blank line. False, with position 0,
// for anything else: not a request, a head over 2001 bytes, a socket error, a
// peer that closes, or a head not complete within TimeOutMs (10000 when 0 or
// less), also for a blocking socket, or a stop of the calling worker thread.
[[nodiscard]] bool KoxIsHttpRequest(TKoSocket Socket, TMemoryStream* Stream, bool IsBlocking,
                                    Integer TimeOutMs, TMemoryStream* CopyTo);

// What a full or shared pool does with a new connection (see KoxPoolVerdict).
enum class TKoPoolVerdict : uint8_t { Take, Replace, Refuse };

// A listener's bound on the connections it serves at once: one beyond it is
// closed as it is accepted, and the refusals are told at most once a second.
// The listener thread's own.
class TKoConnectionLimit {
public:
  // True when Client was refused (and closed): Max > 0 and Live connections
  // are served already. Notice gets the text when one is due.
  bool Refuse(TKoSocket Client, Integer Max, Integer Live,
              const std::function<void(const std::string&)>& Notice);
  // Acts on the pool's verdict for Client (Why says why it was refused, or
  // whose place it took): a refused one is closed, and refusals and
  // replacements are each told at most once a second. True when Client is
  // to be served.
  bool Apply(TKoPoolVerdict Verdict, TKoSocket Client, const std::string& Why,
             const std::function<void(const std::string&)>& Notice);

private:
  void Refused(TKoSocket Client, const std::string& Why,
               const std::function<void(const std::string&)>& Notice);
  void Replaced(const std::string& Why, const std::function<void(const std::string&)>& Notice);

  Integer FRefused = 0;   // refused since the last notice
  Int64 FNoticeAt = 0;    // tick of the last notice
  Integer FReplaced = 0;  // replaced since the last notice of that
  Int64 FReplacedAt = 0;  // tick of that notice
};

// How long a connection that carried no kind with a time-out of its own may
// go without a valid packet and still count as serving (the read time-out
// of a kind that has none set).
inline constexpr Int64 KO_POOL_DEFAULT_TIMEOUT_MS = 15000;

// A connection a listener holds, as its pool sees it.
struct TKoPoolMember {
  uint32_t Addr = 0;    // the peer's IPv4 address (network order)
  Int64 Since = 0;      // when it was accepted (steady ms)
  Int64 LastValid = 0;  // when it last delivered a valid packet or request (steady ms; 0: never)
  // The longest read time-out of the kinds it delivered (ms; 0 or less:
  // KO_POOL_DEFAULT_TIMEOUT_MS).
  Int64 TimeOut = 0;
  // When its place counts from at a tie (steady ms): Since, or for a
  // reconnect the arrival of the connection of its address it follows
  // (TKoPoolTurns).
  Int64 Turn = 0;
};

// True when Member serves at Now: it delivered a valid packet within its
// time-out. Valid is what the listener carries out or routes; what a peer
// sends that earns nothing (keep-alives, bytes that make no packet, refused
// requests) never counts, however often it comes.
bool KoxPoolServing(const TKoPoolMember& Member, Int64 Now);

// Whether a holder of Most places of a full pool gives one up to a newcomer
// whose holder holds Own: only when it would still hold at least as many as
// the newcomer's with it. (Taking from a holder just one ahead would only
// swap the two, and each would take the place back in turn.)
inline bool KoxHolderGivesWay(Int64 Most, Int64 Own) { return Most > Own + 1; }

// What a listener does at Now with a new connection from Addr, given the
// ones it holds (those already asked to go left out): take it, take it in
// the place of Held[Victim], or refuse it. 0 for Max or MaxPerAddress: no
// such bound. How often a peer sends never decides who stays; serving does.
// - An address holding MaxPerAddress or more gives up one of its own that
//   does not serve (KoxPoolServing): one that never delivered a valid
//   packet first, however new, the oldest first; then the one whose last
//   valid packet is oldest. When all of them serve, the newcomer is
//   refused: a peer that keeps its own connections busy locks only itself
//   out.
// - A full pool (Max) gives up one of an address holding the most, when
//   KoxHolderGivesWay; otherwise the newcomer is refused. So an address never
//   loses a connection to one that then holds more. Of several addresses
//   holding the most alike, a connection that does not serve goes first
//   (in the order above); only when every one of them serves does the
//   address that reached the count it holds last (the latest Turn of its
//   connections: its Nth when it holds N) give up its idlest connection.
//   So one connection placed early does not date the connections an
//   address adds later.
TKoPoolVerdict KoxPoolVerdict(const std::vector<TKoPoolMember>& Held, uint32_t Addr, Integer Max,
                              Integer MaxPerAddress, Int64 Now, size_t& Victim);
// The connections a pool runs at most, those asked to go included (they end
// within moments): its bound and as many again, at least 16 more. 0 for no
// bound.
inline Integer KoxPoolHardCap(Integer Max) { return Max > 0 ? Max + std::max<Integer>(Max, 16) : 0; }
// Takes every connection waiting on the listening socket Listen, at most
// KO_ACCEPTS_PER_PASS (then Stopping is looked at and the caller polls
// again), and hands each to Serve with its peer's address. A burst costs
// one wake, not one per connection, and never waits in the backlog for the
// clients' SYN retries. Where the process is out of descriptors or memory
// it waits a moment before the next pass instead of spinning on a socket
// that stays readable.
inline constexpr Integer KO_ACCEPTS_PER_PASS = 1024;
void KoxAcceptWaiting(TKoSocket Listen, const std::function<bool()>& Stopping,
                      const std::function<void(TKoSocket, const sockaddr_in&)>& Serve);
// The address as dotted text.
std::string KoxAddrText(uint32_t Addr);
// Which bound a new connection from Addr met at Now when it took the place
// of Held[Victim], and why that one went.
std::string KoxPoolReplaceReason(const std::vector<TKoPoolMember>& Held, size_t Victim, uint32_t Addr,
                                 Integer Max, Integer MaxPerAddress, Int64 Now);
// Why a new connection from Addr was refused: its address holds its share
// and each of those serves, or the pool is full and no address holds enough
// more.
std::string KoxPoolRefuseReason(const std::vector<TKoPoolMember>& Held, uint32_t Addr, Integer Max,
                                Integer MaxPerAddress);

// The turns of a listener's recently closed connections, so that a reconnect
// keeps its place in the order of a tie: a connection that comes within the
// time-out of one of its own address's connections closing counts from when
// that one came (its Turn), also one accepted before the close was seen. An
// address inherits only its own turns, each once, so closing and reopening
// never gives it more early turns than it had places; only a connection that
// served as it closed leaves one. Bounded
// by the pool: an address remembers at most MaxPerAddress turns (Max where
// that is 0), all addresses together Max; past that, the address holding
// the most gives up its latest turn. None are kept without a pool bound
// (ties never decide there). Not thread-safe: its listener's lock.
class TKoPoolTurns {
public:
  // The turn of a connection from Addr taken at Now: the earliest its
  // address left that is still remembered (then forgotten), else Now.
  Int64 Take(uint32_t Addr, Int64 Now);
  // Member closes at Now; Live: the connections its pool keeps. A
  // connection of its address accepted within Member's time-out before,
  // whose turn is later, takes Member's turn instead (the latest such; its
  // own is dropped): its index in Live is returned, else -1 and the turn is
  // remembered.
  Integer Left(const TKoPoolMember& Member, const std::vector<TKoPoolMember>& Live, Int64 Now, Integer Max,
               Integer MaxPerAddress);
  // Turns remembered now.
  size_t Size() const { return FLeft.size(); }

private:
  struct TLeft {
    uint32_t Addr;
    Int64 Turn;
    Int64 Until;  // remembered until then (steady ms)
  };
  void Expire(Int64 Now);
  // Forgets the latest turn of the address remembering the most (of Addr
  // only, when given).
  void DropOne(const uint32_t* Addr);
  std::vector<TLeft> FLeft;
};

// A shared room divided max-min among those holding it (water-filling):
// a holder that holds no more than an equal part of what is left keeps all
// it holds, and the rest is divided alike among the others. So one holder
// has the whole room only while nobody else needs it, and none holding less
// than the rest is ever asked to give way for them. Result: the level L at
// which each holder's share is min(Holds[i], L); every holder's own when
// they all fit (the largest holding), 0 for an empty list or no room.
// Holdings below 0 count as 0.
Int64 KoxMaxMinLevel(const std::vector<Int64>& Holds, Int64 Room);
// Each holder's share of Room, in the order given (KoxMaxMinLevel).
std::vector<Int64> KoxMaxMinShares(const std::vector<Int64>& Holds, Int64 Room);

// KoxPoolVerdict for a listener whose members' owners are Who (one per entry
// of Held): on Replace the victim is asked to go (Who[i]->Evict(), called
// under the caller's lock so that it cannot end and be freed first). Why
// gets the bound that was met on Replace, the reason on Refuse.
template <class T>
TKoPoolVerdict KoxPoolAdmit(const std::vector<TKoPoolMember>& Held, const std::vector<T*>& Who, uint32_t Addr,
                            Integer Max, Integer MaxPerAddress, Int64 Now, std::string& Why) {
  size_t victim = 0;
  const TKoPoolVerdict verdict = KoxPoolVerdict(Held, Addr, Max, MaxPerAddress, Now, victim);
  if (verdict == TKoPoolVerdict::Replace) {
    Who[victim]->Evict();
    Why = KoxPoolReplaceReason(Held, victim, Addr, Max, MaxPerAddress, Now);
  } else if (verdict == TKoPoolVerdict::Refuse) {
    Why = KoxPoolRefuseReason(Held, Addr, Max, MaxPerAddress);
  }
  return verdict;
}

}  // namespace kelvora
