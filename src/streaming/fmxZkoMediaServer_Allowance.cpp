#include "streaming/fmxZkoMediaServer_Allowance.h"

#include <algorithm>
#include <climits>
#include <list>
#include <map>

namespace kelvora {

struct TKoReplyAllowance::TShare {
  bool Begun = false;
  Int64 Left = 0;  // may go below 0 (to -Rate) when a share below paid
  Int64 Rate = 0;  // bytes a second, as last worked out
  Int64 At = 0;    // ticks of the last fill
  Int64 Used = 0;  // ticks of the last use
  std::unique_ptr<TLevel> Below;
  std::list<TKoShareKey>::iterator Pos;
};

struct TKoReplyAllowance::TLevel {
  std::map<TKoShareKey, TShare> Shares;
  std::list<TKoShareKey> Order;  // least recently used first
};

namespace {

// The share Key of Level, made (full) when absent; forgets the shares unused
// for kForgetMs first. Past Cap a newcomer gets the overflow share.
template <typename TLevelT, typename TShareT>
TShareT& UseShare(TLevelT& Level, const TKoShareKey& Key, Int64 Now, size_t Cap) {
  while (!Level.Order.empty()) {
    auto oldest = Level.Shares.find(Level.Order.front());
    if (Now - oldest->second.Used < TKoReplyAllowance::kForgetMs) break;
    Level.Shares.erase(oldest);
    Level.Order.pop_front();
  }
  auto it = Level.Shares.find(Key);
  if (it == Level.Shares.end()) {
    TKoShareKey key = Key;
    if (Level.Shares.size() >= Cap) {
      key.fill(0);
      key[0] = TKoReplyAllowance::kOverflowKind;
      it = Level.Shares.find(key);
    }
    if (it == Level.Shares.end()) {
      it = Level.Shares.emplace(key, TShareT{}).first;
      Level.Order.push_back(key);
      it->second.Pos = std::prev(Level.Order.end());
    }
  }
  Level.Order.splice(Level.Order.end(), Level.Order, it->second.Pos);
  it->second.Used = Now;
  return it->second;
}

// Fills S at Rate bytes a second up to one second's worth.
template <typename TShareT>
void Fill(TShareT& S, Int64 Rate, Int64 Now) {
  S.Rate = Rate;
  if (!S.Begun) {
    S.Begun = true;
    S.Left = Rate;
    S.At = Now;
    return;
  }
  if (Now > S.At) {
    // Two seconds refill a share from its lowest (-Rate) to full.
    const Int64 gained = std::min<Int64>(Now - S.At, 2 * 1000) * Rate / 1000;
    if (gained > 0) {  // else the fraction counts on at the next look
      S.Left += gained;
      S.At = Now;
    }
  }
  // A share's part shrinks as siblings come.
  S.Left = std::min(S.Left, Rate);
}

template <typename TLevelT>
size_t CountShares(const TLevelT& Level) {
  size_t n = 0;
  for (const auto& [key, share] : Level.Shares) n += 1 + (share.Below ? CountShares(*share.Below) : 0);
  return n;
}

}  // namespace

TKoReplyAllowance::TKoReplyAllowance(std::vector<size_t> Caps)
    : FCaps(std::move(Caps)), FTop(std::make_unique<TLevel>()) {}

TKoReplyAllowance::~TKoReplyAllowance() = default;

void TKoReplyAllowance::Walk(const std::vector<TKoShareKey>& Path, Int64 Now, Int64 PerSec,
                             std::vector<TShare*>& Out) {
  TLevel* level = FTop.get();
  Int64 rate = PerSec;
  const size_t depth = std::min(Path.size(), FCaps.size());
  for (size_t i = 0; i < depth; ++i) {
    TShare& share = UseShare<TLevel, TShare>(*level, Path[i], Now, FCaps[i]);
    // Holders each have the whole rate; below, siblings split their parent's.
    if (i > 0) rate = std::max<Int64>(1, rate / static_cast<Int64>(level->Shares.size()));
    Fill(share, rate, Now);
    Out.push_back(&share);
    if (i + 1 < depth) {
      if (!share.Below) share.Below = std::make_unique<TLevel>();
      level = share.Below.get();
    }
  }
}

Int64 TKoReplyAllowance::Room(const std::vector<TKoShareKey>& Path, Int64 Now, Int64 PerSec) {
  if (PerSec <= 0 || Path.empty()) return INT64_MAX;
  std::vector<TShare*> path;
  Walk(Path, Now, PerSec, path);
  Int64 room = INT64_MIN;
  for (const TShare* s : path) room = std::max(room, s->Left);
  return room;
}

void TKoReplyAllowance::Spend(const std::vector<TKoShareKey>& Path, Int64 Now, Int64 PerSec, Int64 Bytes) {
  if (PerSec <= 0 || Path.empty()) return;
  std::vector<TShare*> path;
  Walk(Path, Now, PerSec, path);
  for (TShare* s : path) s->Left = std::max(-s->Rate, s->Left - Bytes);
}

size_t TKoReplyAllowance::ShareCount() const { return CountShares(*FTop); }

void TKoReplyAllowance::Clear() { FTop = std::make_unique<TLevel>(); }

}  // namespace kelvora
