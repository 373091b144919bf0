// The media server's check slots of the groups' passwords: the pacer, the
// wait of a connection's join on its reader, and the delayer's round that
// grants the slots and carries out the datagrams' joins.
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

bool TKoCheckPacer::GrantLocked(TGroup& G, Int64 Now) {
  bool any = false;
  while (!G.Turns.empty() && Now >= G.Due - kBurstMs) {
    const TKoCheckHolder holder = G.Turns.front();
    G.Turns.pop_front();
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
    w->Granted = true;
    any = true;
    if (w->Holder.Datagram) {
      auto own =
          std::find_if(FDatagrams.begin(), FDatagrams.end(), [w](const auto& p) { return p.get() == w; });
      if (own != FDatagrams.end()) {
        FGranted.push_back(std::move(*own));
        FDatagrams.erase(own);
      }
    }
  }
  return any;
}

void TKoCheckPacer::Remove(TGroup& G, TWaiter* W) {
  auto it = G.Waiting.find(W->Holder);
  if (it == G.Waiting.end()) return;
  std::erase(it->second, W);
  if (!it->second.empty()) return;
  G.Waiting.erase(it);
  std::erase(G.Turns, W->Holder);
}

void TKoCheckPacer::PurgeLocked(Int64 Now) {
  if (FGroups.size() < FPurgeAt) return;
  std::erase_if(FGroups, [Now](const auto& E) { return E.second.Turns.empty() && Now >= E.second.Due; });
  FPurgeAt = std::max<size_t>(64, 2 * FGroups.size());
}

bool TKoCheckPacer::Enter(TWaiter* W, Int64 Now) {
  TKoxMutexLock lock(FLock);
  PurgeLocked(Now);
  TGroup& g = FGroups[W->Group];
  auto& queue = g.Waiting[W->Holder];
  if (queue.empty()) g.Turns.push_back(W->Holder);
  queue.push_back(W);
  return GrantLocked(g, Now);
}

bool TKoCheckPacer::EnterDatagram(std::unique_ptr<TWaiter> W, Int64 Now, bool& Granted) {
  TKoxMutexLock lock(FLock);
  Granted = false;
  // Granted joins wait for the delayer too: a reader faster than it never
  // piles them up (joins to many groups each get their burst at once).
  if (FDatagrams.size() >= KO_MAX_WAITING_DATAGRAM_JOINS || FGranted.size() >= KO_MAX_WAITING_DATAGRAM_JOINS)
    return false;
  PurgeLocked(Now);
  TWaiter* w = W.get();
  FDatagrams.push_back(std::move(W));
  TGroup& g = FGroups[w->Group];
  auto& queue = g.Waiting[w->Holder];
  if (queue.empty()) g.Turns.push_back(w->Holder);
  queue.push_back(w);
  Granted = GrantLocked(g, Now);
  return true;
}

bool TKoCheckPacer::Settled(const TWaiter* W) {
  TKoxMutexLock lock(FLock);
  return W->Granted || W->Cancelled;
}

bool TKoCheckPacer::Leave(TWaiter* W) {
  TKoxMutexLock lock(FLock);
  if (W->Granted) return true;
  if (W->Cancelled) return false;
  auto it = FGroups.find(W->Group);
  if (it != FGroups.end()) Remove(it->second, W);
  W->Cancelled = true;
  return false;
}

Int64 TKoCheckPacer::Grant(Int64 Now, bool& Granted) {
  TKoxMutexLock lock(FLock);
  Granted = false;
  Int64 next = 0;
  for (auto& [guid, g] : FGroups) {
    if (g.Turns.empty()) continue;
    Granted = GrantLocked(g, Now) || Granted;
    if (g.Turns.empty()) continue;
    const Int64 at = g.Due - kBurstMs;
    next = next == 0 ? at : std::min(next, at);
  }
  return next;
}

std::vector<std::unique_ptr<TKoCheckPacer::TWaiter>> TKoCheckPacer::TakeGranted() {
  TKoxMutexLock lock(FLock);
  std::vector<std::unique_ptr<TWaiter>> out;
  out.swap(FGranted);
  return out;
}

void TKoCheckPacer::CancelAll() {
  {
    TKoxMutexLock lock(FLock);
    for (auto& [guid, g] : FGroups) {
      for (auto& [holder, queue] : g.Waiting)
        for (TWaiter* w : queue) w->Cancelled = true;
      g.Waiting.clear();
      g.Turns.clear();
    }
    FDatagrams.clear();
    FGranted.clear();
  }
  KoxWakeWaiters();
}

size_t TKoCheckPacer::DatagramsWaiting() {
  TKoxMutexLock lock(FLock);
  return FDatagrams.size();
}

size_t TKoCheckPacer::Waiting() {
  TKoxMutexLock lock(FLock);
  size_t n = 0;
  for (const auto& [guid, g] : FGroups)
    for (const auto& [holder, queue] : g.Waiting) n += queue.size();
  return n;
}

// ---- the server's paced joins ----

std::vector<std::unique_ptr<TKoMediaServer::TKoAwaitedJoin>>& TKoMediaServer::AwaitedJoins() {
  thread_local std::vector<std::unique_ptr<TKoAwaitedJoin>> joins;
  return joins;
}

void TKoMediaServer::JoinsInTurn(TKoSocket FromSocket) {
  if (AwaitedJoins().empty()) return;  // every packet asks
  std::vector<std::unique_ptr<TKoAwaitedJoin>> joins;
  joins.swap(AwaitedJoins());
  // A connection's reader stops with its thread, or when the connection is
  // asked to go; both wake this wait.
  TThread* self = TThread::CurrentThread();
  const auto* stage = dynamic_cast<const TKoStageThread*>(self);
  const auto* reader = dynamic_cast<const TCPClientThread*>(self);
  TKoCheckHolder holder;
  holder.Address = TKoPeerAddress::OfSocket(FromSocket);
  for (auto& join : joins) {
    TKoCheckPacer::TWaiter waiter;
    waiter.Group = join->Group;
    waiter.Holder = holder;
    if (FJoinPacer.Enter(&waiter, Tick())) KoxWakeWaiters();
    if (FDelayer) FDelayer->Wake();  // it keeps the time of the next slot
    KoxWaitUntil(
        [&] {
          return FJoinPacer.Settled(&waiter) || (stage && stage->Stopping()) || (reader && reader->Going());
        },
        INFINITE);
    if (!FJoinPacer.Leave(&waiter)) return;  // stopped: the rest go unchecked
    RunCheckedJoin(*join);
  }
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
              " group join(s) that came by datagram: " + std::to_string(KO_MAX_WAITING_DATAGRAM_JOINS) +
              " wait for their group's password check already");
}

}  // namespace kelvora
