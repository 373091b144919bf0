// The media server's reply allowance: the bytes it sends because of commands
// (replies, sends to a group or a list, listings), charged down a path of
// shares. The first share of a path is a holder with the whole rate; each
// share below fills at an equal part of its parent's rate, shared with the
// siblings used within the last two seconds. A packet goes when any share
// on its path has room for it, and is taken from every share on the path: a
// share that spends alone gets its parent's whole rate, and a busy sibling
// never takes a quiet one's part. So one child flooding its parent leaves
// each sibling its part, and the parent as a whole still gets no more than
// its rate (about twice that in the first second).
//
// Not thread-safe: the media server calls it under its table lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/fmxZkoType.h"

namespace kelvora {

// A share's key: a kind byte and 16 bytes (an address or a GUID).
using TKoShareKey = std::array<uint8_t, 17>;

class TKoReplyAllowance {
public:
  // Caps[i]: the most shares kept at depth i (the holders first); a path
  // is cut to Caps.size() keys. Past a cap, the newcomers of that level
  // share one overflow share, so what costs a peer nothing to name cannot
  // grow the table or refill itself by being forgotten.
  explicit TKoReplyAllowance(std::vector<size_t> Caps);
  ~TKoReplyAllowance();
  TKoReplyAllowance(const TKoReplyAllowance&) = delete;
  TKoReplyAllowance& operator=(const TKoReplyAllowance&) = delete;

  // The most bytes one packet may take along Path now: the most any of its
  // shares has left. INT64_MAX when PerSec <= 0 (no bound) or Path is empty.
  Int64 Room(const std::vector<TKoShareKey>& Path, Int64 Now, Int64 PerSec);
  // Bytes sent along Path, taken from every share on it.
  void Spend(const std::vector<TKoShareKey>& Path, Int64 Now, Int64 PerSec, Int64 Bytes);
  // Shares kept, at every depth.
  size_t ShareCount() const;
  // Forgets every share (the next use starts full).
  void Clear();

  // A share unused this long has filled again (its debt is at most one
  // second of its rate) and is forgotten: a new one starts full.
  static constexpr Int64 kForgetMs = 2000;
  // The key of the share past a level's cap.
  static constexpr uint8_t kOverflowKind = 0xFF;

private:
  struct TLevel;
  struct TShare;
  void Walk(const std::vector<TKoShareKey>& Path, Int64 Now, Int64 PerSec, std::vector<TShare*>& Out);
  const std::vector<size_t> FCaps;
  std::unique_ptr<TLevel> FTop;
};

}  // namespace kelvora
