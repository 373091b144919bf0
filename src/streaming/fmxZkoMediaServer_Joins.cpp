// The media server's check slots of the groups' passwords: the pacer, the
// wait of a connection's join on its reader, and the delayer's round that
// grants the slots and carries out the datagrams' joins.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "streaming/fmxZkoCmd.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora {

namespace {

// One slot's share of a second, and how far the bucket may run ahead of it.
constexpr Int64 kSlotMs = 1000 / KO_JOIN_CHECKS_PER_SEC;
static_assert(kSlotMs * KO_JOIN_CHECKS_PER_SEC == 1000, "a slot is a whole number of milliseconds");
constexpr Int64 kBurstMs = (KO_JOIN_CHECK_BURST - 1) * kSlotMs;

}  // namespace

// ---- the pacer ----

void TKoCheckPacer::Signal(TWaiter* W) {
  if (W->Signal < 0) return;
  const uint64_t one = 1;
  (void)!::write(W->Signal, &one, sizeof one);
}

int TKoCheckPacer::NextTurn(TGroup& G, Int64 Now, Int64& At) {
  At = 0;
  int owing = -1;
  for (size_t i = 0; i < G.Turns.size(); ++i) {
    auto s = G.Strikes.find(G.Turns[i]);
    if (s != G.Strikes.end() && Now - s->second.Last >= KO_JOIN_WRONG_WAIT_MAX_MS) {
      G.Strikes.erase(s);  // a minute without a wrong answer
      --FStrikes;
      s = G.Strikes.end();
    }
    if (s == G.Strikes.end()) return static_cast<int>(i);  // never wrong here: first
    if (Now >= s->second.Next) {
      if (owing < 0) owing = static_cast<int>(i);
    } else if (At == 0 || s->second.Next < At) {
      At = s->second.Next;
    }
  }
  return owing;
}

bool TKoCheckPacer::GrantLocked(TGroup& G, Int64 Now) {
  bool any = false;
  while (!G.Turns.empty() && Now >= G.Due - kBurstMs) {
    Int64 at = 0;
    const int turn = NextTurn(G, Now, at);
    if (turn < 0) break;
    const TKoCheckHolder holder = G.Turns[size_t(turn)];
    G.Turns.erase(G.Turns.begin() + turn);
    auto it = G.Waiting.find(holder);
    if (it == G.Waiting.end() || it->second.empty()) {
      if (it != G.Waiting.end()) G.Waiting.erase(it);
      continue;
    }
    TWaiter* w = it->second.front();
    it->second.pop_front();
    // The holder's next waiter comes again after the others' turns.
    if (it->second.empty())
      G.Waiting.erase(it);
    else
      G.Turns.push_back(holder);
    G.Due = std::max(G.Due, Now) + kSlotMs;
    if (w->Holder.Datagram) G.DatagramBytes -= w->Bytes;
    w->Granted = true;
    Signal(w);
    any = true;
    if (w->Owned) {
      auto own = std::find_if(FOwned.begin(), FOwned.end(), [w](const auto& p) { return p.get() == w; });
      if (own != FOwned.end()) {
        FGranted.push_back(std::move(*own));
        FOwned.erase(own);
      }
    }
  }
  return any;
}

void TKoCheckPacer::Remove(TGroup& G, TWaiter* W) {
  auto it = G.Waiting.find(W->Holder);
  if (it == G.Waiting.end()) return;
  if (std::find(it->second.begin(), it->second.end(), W) == it->second.end()) return;
  std::erase(it->second, W);
  if (W->Holder.Datagram) G.DatagramBytes -= W->Bytes;
  if (!it->second.empty()) return;
  G.Waiting.erase(it);
  std::erase(G.Turns, W->Holder);
}

void TKoCheckPacer::Queue(TGroup& G, TWaiter* W) {
  auto& queue = G.Waiting[W->Holder];
  if (queue.empty()) G.Turns.push_back(W->Holder);
  queue.push_back(W);
  if (W->Holder.Datagram) G.DatagramBytes += W->Bytes;
}

void TKoCheckPacer::PurgeLocked(Int64 Now) {
  if (FGroups.size() < FPurgeAt) return;
  for (auto it = FGroups.begin(); it != FGroups.end();) {
    TGroup& g = it->second;
    if (!g.Turns.empty() || Now < g.Due) {
      ++it;
      continue;
    }
    FStrikes -= std::erase_if(
        g.Strikes, [Now](const auto& S) { return Now - S.second.Last >= KO_JOIN_WRONG_WAIT_MAX_MS; });
    it = g.Strikes.empty() ? FGroups.erase(it) : std::next(it);
  }
  FPurgeAt = std::max<size_t>(64, 2 * FGroups.size());
}

bool TKoCheckPacer::Enter(TWaiter* W, Int64 Now) {
  TKoxMutexLock lock(FLock);
  PurgeLocked(Now);
  TGroup& g = FGroups[W->Group];
  Queue(g, W);
  return GrantLocked(g, Now);
}

bool TKoCheckPacer::TakeFree(const TGUID& Group, const TKoCheckHolder& Holder, Int64 Now) {
  TKoxMutexLock lock(FLock);
  PurgeLocked(Now);
  TGroup& g = FGroups[Group];
  if (!g.Turns.empty() || Now < g.Due - kBurstMs) return false;
  auto s = g.Strikes.find(Holder);
  if (s != g.Strikes.end() && Now - s->second.Last < KO_JOIN_WRONG_WAIT_MAX_MS && Now < s->second.Next)
    return false;
  g.Due = std::max(g.Due, Now) + kSlotMs;
  return true;
}

void TKoCheckPacer::DropNewestDatagram(TGroup& G, std::vector<std::unique_ptr<TWaiter>>& Out) {
  TKoCheckHolder datagrams;
  datagrams.Datagram = true;
  auto it = G.Waiting.find(datagrams);
  if (it == G.Waiting.end() || it->second.empty()) return;
  TWaiter* w = it->second.back();
  Remove(G, w);
  w->Cancelled = true;
  FDatagramBytes -= w->Bytes;
  auto own = std::find_if(FOwned.begin(), FOwned.end(), [w](const auto& p) { return p.get() == w; });
  if (own == FOwned.end()) return;
  Out.push_back(std::move(*own));
  FOwned.erase(own);
}

bool TKoCheckPacer::EnterDatagram(std::unique_ptr<TWaiter> W, Int64 Floor, Int64 Now, bool& Granted,
                                  std::vector<std::unique_ptr<TWaiter>>& Dropped) {
  TKoxMutexLock lock(FLock);
  Granted = false;
  PurgeLocked(Now);
  TGroup& g = FGroups[W->Group];
  // The room is shared by group: room for the newcomer comes from the group
  // holding the most, never from one holding less than the newcomer's, nor
  // from a group's single small join.
  while (FDatagramBytes + W->Bytes > KO_MAX_WAITING_DATAGRAM_JOIN_BYTES) {
    TGroup* most = nullptr;
    for (auto& [guid, other] : FGroups)
      if (other.DatagramBytes > 0 && (!most || other.DatagramBytes > most->DatagramBytes)) most = &other;
    if (!most || most == &g || most->DatagramBytes <= g.DatagramBytes) return false;
    TKoCheckHolder datagrams;
    datagrams.Datagram = true;
    const auto q = most->Waiting.find(datagrams);
    if (q == most->Waiting.end() || (q->second.size() == 1 && most->DatagramBytes < Floor)) return false;
    DropNewestDatagram(*most, Dropped);
  }
  TWaiter* w = W.get();
  w->Owned = true;
  FDatagramBytes += w->Bytes;
  FOwned.push_back(std::move(W));
  Queue(g, w);
  Granted = GrantLocked(g, Now);
  return true;
}

std::unique_ptr<TKoCheckPacer::TWaiter> TKoCheckPacer::HandOn(std::unique_ptr<TWaiter> W) {
  TKoxMutexLock lock(FLock);
  W->Signal = -1;
  if (W->Granted) return W;
  if (W->Cancelled) return nullptr;
  W->Owned = true;
  FOwned.push_back(std::move(W));
  return nullptr;
}

bool TKoCheckPacer::Settled(const TWaiter* W) {
  TKoxMutexLock lock(FLock);
  return W->Granted || W->Cancelled;
}

bool TKoCheckPacer::Leave(TWaiter* W) {
  TKoxMutexLock lock(FLock);
  W->Signal = -1;
  if (W->Granted) return true;
  if (W->Cancelled) return false;
  auto it = FGroups.find(W->Group);
  if (it != FGroups.end()) Remove(it->second, W);
  W->Cancelled = true;
  return false;
}

void TKoCheckPacer::Answered(const TGUID& Group, const TKoCheckHolder& Holder, bool Right, Int64 Now) {
  TKoxMutexLock lock(FLock);
  auto it = FGroups.find(Group);
  if (Right) {
    if (it != FGroups.end()) FStrikes -= it->second.Strikes.erase(Holder);
    return;
  }
  TGroup& g = it != FGroups.end() ? it->second : FGroups[Group];
  auto s = g.Strikes.find(Holder);
  if (s == g.Strikes.end()) {
    // The records are a pool shared by group: a new one takes the place of
    // the oldest record of the group holding the most.
    if (FStrikes >= KO_MAX_CHECK_STRIKES) {
      TGroup* most = &g;
      for (auto& [guid, other] : FGroups)
        if (other.Strikes.size() > most->Strikes.size()) most = &other;
      if (!most->Strikes.empty()) {
        auto oldest =
            std::min_element(most->Strikes.begin(), most->Strikes.end(),
                             [](const auto& A, const auto& B) { return A.second.Last < B.second.Last; });
        most->Strikes.erase(oldest);
        --FStrikes;
      }
    }
    s = g.Strikes.emplace(Holder, TStrike{}).first;
    ++FStrikes;
  } else if (Now - s->second.Last >= KO_JOIN_WRONG_WAIT_MAX_MS) {
    s->second = TStrike{};  // a minute without a wrong answer cleared it
  }
  TStrike& k = s->second;
  k.Wait = k.Wait == 0 ? KO_JOIN_WRONG_WAIT_MS : std::min(2 * k.Wait, KO_JOIN_WRONG_WAIT_MAX_MS);
  k.Last = Now;
  k.Next = Now + k.Wait;
}

Int64 TKoCheckPacer::Grant(Int64 Now, bool& Granted) {
  TKoxMutexLock lock(FLock);
  Granted = false;
  Int64 next = 0;
  for (auto& [guid, g] : FGroups) {
    if (g.Turns.empty()) continue;
    Granted = GrantLocked(g, Now) || Granted;
    if (g.Turns.empty()) continue;
    Int64 at = g.Due - kBurstMs;
    Int64 owed = 0;
    // Past the bucket's time, the waiters may owe their turns a while yet.
    if (at <= Now && NextTurn(g, Now, owed) < 0) at = owed;
    if (at == 0) continue;
    next = next == 0 ? at : std::min(next, at);
  }
  return next;
}

std::vector<std::unique_ptr<TKoCheckPacer::TWaiter>> TKoCheckPacer::TakeGranted() {
  TKoxMutexLock lock(FLock);
  std::vector<std::unique_ptr<TWaiter>> out;
  out.swap(FGranted);
  for (const auto& w : out)
    if (w->Holder.Datagram) FDatagramBytes -= w->Bytes;
  return out;
}

void TKoCheckPacer::CancelAll() {
  {
    TKoxMutexLock lock(FLock);
    for (auto& [guid, g] : FGroups) {
      for (auto& [holder, queue] : g.Waiting)
        for (TWaiter* w : queue) {
          w->Cancelled = true;
          Signal(w);
        }
      g.Waiting.clear();
      g.Turns.clear();
      g.DatagramBytes = 0;
    }
    FOwned.clear();
    FGranted.clear();
    FDatagramBytes = 0;
  }
  KoxWakeWaiters();
}

size_t TKoCheckPacer::DatagramsWaiting() {
  TKoxMutexLock lock(FLock);
  return static_cast<size_t>(
      std::count_if(FOwned.begin(), FOwned.end(), [](const auto& w) { return w->Holder.Datagram; }));
}

Int64 TKoCheckPacer::DatagramBytesWaiting() {
  TKoxMutexLock lock(FLock);
  return FDatagramBytes;
}

size_t TKoCheckPacer::Waiting() {
  TKoxMutexLock lock(FLock);
  size_t n = 0;
  for (const auto& [guid, g] : FGroups)
    for (const auto& [holder, queue] : g.Waiting) n += queue.size();
  return n;
}

size_t TKoCheckPacer::Strikes() {
  TKoxMutexLock lock(FLock);
  return FStrikes;
}

// ---- the server's paced joins ----

std::vector<std::unique_ptr<TKoMediaServer::TKoAwaitedJoin>>& TKoMediaServer::AwaitedJoins() {
  thread_local std::vector<std::unique_ptr<TKoAwaitedJoin>> joins;
  return joins;
}

namespace {

// How a connection's wait for its join's slot ended.
enum class TKoSlotWait { Settled, Stopped, Closed, Reset };

// The reader's signal from the pacer (an eventfd, made once per thread).
int ReaderSignal() {
  struct TFd {
    int Fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~TFd() {
      if (Fd >= 0) ::close(Fd);
    }
  };
  thread_local TFd fd;
  return fd.Fd;
}

}  // namespace

void TKoMediaServer::JoinsInTurn(TKoSocket FromSocket) {
  if (AwaitedJoins().empty()) return;  // every packet asks
  std::vector<std::unique_ptr<TKoAwaitedJoin>> joins;
  joins.swap(AwaitedJoins());
  // A connection's reader stops with its thread, or when the connection is
  // asked to go; both wake this wait, and so does its peer's hang-up.
  TThread* self = TThread::CurrentThread();
  const auto* stage = dynamic_cast<const TKoStageThread*>(self);
  auto* reader = dynamic_cast<TCPClientThread*>(self);
  const int signal = reader ? ReaderSignal() : -1;
  // The ledger hears what the connection holds before it waits, and its
  // time runs on meanwhile.
  TKoReaderWait wait(reader);
  std::vector<TGUID> dropped;
  size_t at = 0;
  for (; at < joins.size(); ++at) {
    TKoAwaitedJoin& join = *joins[at];
    if (reader && reader->Going()) break;
    auto waiter = std::make_unique<TKoCheckPacer::TWaiter>();
    waiter->Group = join.Group;
    waiter->Holder = join.Holder;
    waiter->Signal = signal;
    if (FJoinPacer.Enter(waiter.get(), Tick())) KoxWakeWaiters();
    if (FDelayer) FDelayer->Wake();  // it keeps the time of the next slot
    TKoSlotWait how = TKoSlotWait::Settled;
    if (reader && signal >= 0) {
      pollfd fds[2] = {{FromSocket, POLLRDHUP, 0}, {signal, POLLIN, 0}};
      for (;;) {
        if (FJoinPacer.Settled(waiter.get())) break;
        if (reader->Stopping() || reader->Going()) {
          how = TKoSlotWait::Stopped;
          break;
        }
        // The bound only looks at a stop of the session again.
        const int r = KoxPollWithWake(fds, 2, 250);
        if (r == KoxPollWoken) continue;
        if (r > 0 && fds[1].revents != 0) {
          uint64_t n = 0;
          (void)!::read(signal, &n, sizeof n);
        }
        if (r <= 0 || fds[0].revents == 0 || reader->Going()) continue;
        int error = 0;
        socklen_t len = sizeof error;
        (void)::getsockopt(FromSocket, SOL_SOCKET, SO_ERROR, &error, &len);
        how = error != 0 || (fds[0].revents & POLLERR) ? TKoSlotWait::Reset : TKoSlotWait::Closed;
        break;
      }
    } else {
      KoxWaitUntil(
          [&] {
            return FJoinPacer.Settled(waiter.get()) || (stage && stage->Stopping()) ||
                   (reader && reader->Going());
          },
          INFINITE);
    }
    if (how == TKoSlotWait::Closed) {
      // A peer that closed keeps the join it waits with: it waits on as a
      // datagram's does, under its address; the connection goes now, and
      // the joins behind it with it.
      join.Charge.Socket = KO_INVALID_SOCKET;  // its address pays for its reply
      waiter->Job = std::move(joins[at]);
      if (auto back = FJoinPacer.HandOn(std::move(waiter)))
        RunCheckedJoin(static_cast<TKoAwaitedJoin&>(*back->Job));
      else if (FDelayer)
        FDelayer->Wake();
      ++at;
      reader->Evict();
      break;
    }
    if (how == TKoSlotWait::Reset) {
      // A peer that reset keeps nothing: its joins all go unchecked.
      reader->Evict();
      FJoinPacer.Leave(waiter.get());
      break;
    }
    if (!FJoinPacer.Leave(waiter.get())) break;  // stopped: the rest go unchecked
    RunCheckedJoin(join);
  }
  for (; at < joins.size(); ++at)
    if (joins[at]) dropped.push_back(joins[at]->Group);
  if (!dropped.empty()) JoinsDone(dropped);
}

Int64 TKoMediaServer::PaceJoins() {
  bool granted = false;
  const Int64 next = FJoinPacer.Grant(Tick(), granted);
  if (granted) KoxWakeWaiters();
  for (auto& waiter : FJoinPacer.TakeGranted()) {
    try {
      RunCheckedJoin(static_cast<TKoAwaitedJoin&>(*waiter->Job));
    } catch (...) {
      // A join that fails costs that join only.
    }
    // A wrong password's reply is held back here, never the datagram port.
    FlushDeferred(true);
  }
  return next;
}

void TKoMediaServer::JoinDropped() { FJoinsDropped.fetch_add(1); }

void TKoMediaServer::TellJoinDrops() {
  if (FJoinsDropped.load(std::memory_order_relaxed) == 0) return;  // every packet asks
  Integer dropped = 0;
  {
    TKoxMutexLock lock(FJoinDropLock);
    const Int64 now = KoxGetTickCount();
    if (FJoinDropToldAt != 0 && now - FJoinDropToldAt < 1000) return;
    dropped = FJoinsDropped.exchange(0);
    if (dropped == 0) return;
    FJoinDropToldAt = now;
  }
  DebugNotice("dropped " + std::to_string(dropped) +
              " group join(s) that came by datagram: the joins waiting for their group's password check "
              "filled their " +
              std::to_string(KO_MAX_WAITING_DATAGRAM_JOIN_BYTES) + " bytes, and their group held the most");
}

}  // namespace kelvora
