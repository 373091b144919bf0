// The budget of unfinished packets a listener's connections hold: how fast a
// connection's packet arrives, how long it would take to complete, and which
// connection gives way past the budget (all on an injected clock); and on
// real loopback, a good sender's large frames arriving in pieces beside
// strangers that hold partial packets from other addresses, at the media
// server's port and at a push receiver.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoCustomReceiver.h"
#include "streaming/fmxZkoReceiverThread.h"

namespace kelvora {
namespace {

using namespace test;

// ---- the choice ----

// Half a second into a pace bucket: the window is the last 1.5 s.
constexpr Int64 kNow = 1000500;
constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr Int64 KiB = 1 << 10;

// Bytes that arrived Ago ms before kNow.
struct TArrival {
  Int64 Ago;
  Int64 Count;
};

// A connection of Addr holding Bytes, Done of a packet announced at Whole
// (0: its header incomplete), begun Ago ms before kNow, whose bytes arrived
// as Arrivals (oldest first).
TKoUnfinishedHold Hold(uint32_t Addr, Int64 Bytes, Int64 Whole, Int64 Done, Int64 Ago,
                       const std::vector<TArrival>& Arrivals) {
  TKoUnfinishedHold h;
  h.Addr = Addr;
  h.Bytes = Bytes;
  h.Whole = Whole;
  h.Done = Done;
  h.Since = kNow - Ago;
  for (const TArrival& a : Arrivals) h.Pace.Add(a.Count, kNow - a.Ago);
  h.Waiting = h.Pace.Last;  // its reader has waited since
  return h;
}

// Bytes of a packet of Whole poured in at once Ago ms before kNow, nothing
// since.
TKoUnfinishedHold Poured(uint32_t Addr, Int64 Bytes, Int64 Whole, Int64 Ago) {
  return Hold(Addr, Bytes, Whole, Bytes, Ago, {{Ago, Bytes}});
}
// The same, then a byte every Every ms up to now.
TKoUnfinishedHold Trickled(uint32_t Addr, Int64 Bytes, Int64 Whole, Int64 Ago, Int64 Every) {
  std::vector<TArrival> in{{Ago, Bytes}};
  Int64 done = Bytes;
  for (Int64 t = Ago - Every; t >= 0; t -= Every, ++done) in.push_back({t, 1});
  return Hold(Addr, done, Whole, done, Ago, in);
}
// A frame of Whole in pieces of Piece, Apart ms apart, the last arrived now.
TKoUnfinishedHold Frame(uint32_t Addr, Int64 Whole, Int64 Piece, int Pieces, Int64 Apart) {
  std::vector<TArrival> in;
  for (int i = Pieces - 1; i >= 0; --i) in.push_back({i * Apart, Piece});
  const Int64 done = Piece * Pieces;
  return Hold(Addr, done, Whole, done, (Pieces - 1) * Apart, in);
}
// A good sender's 700 KiB frame, of which Bytes arrived over 15 ms; a
// stranger's bytes of a 16 MiB packet poured 10 s ago; ones arriving over the
// last 100 ms, at the pace that would complete them in about 3 s.
TKoUnfinishedHold GoodFrame(uint32_t Addr, Int64 Bytes = 700 * KiB) {
  return Hold(Addr, Bytes, 700 * KiB, Bytes, 15, {{15, Bytes / 2}, {0, Bytes - Bytes / 2}});
}
TKoUnfinishedHold Stalled(uint32_t Addr, Int64 Bytes = 512 * KiB) {
  return Poured(Addr, Bytes, 16 << 20, 10000);
}
TKoUnfinishedHold Paced(uint32_t Addr, Int64 Bytes = 512 * KiB) {
  std::vector<TArrival> in;
  for (int i = 9; i >= 0; --i) in.push_back({i * 10, Bytes / 10 + (i == 0 ? Bytes % 10 : 0)});
  return Hold(Addr, Bytes, 16 << 20, Bytes, 100, in);
}

// H as a packet in compression blocks: Done of its content complete, made of
// Wire bytes, and Rest still needed of the block under way.
TKoUnfinishedHold InBlocks(TKoUnfinishedHold H, Int64 Done, Int64 Wire, Int64 Rest) {
  H.Done = Done;
  H.Wire = Wire;
  H.BlockRest = Rest;
  return H;
}

// H with its reader waiting for the peer only the last Ms (0: busy with what
// came, or held back by its owner).
TKoUnfinishedHold Waited(TKoUnfinishedHold H, Int64 Ms) {
  H.Waiting = Ms > 0 ? kNow - Ms : 0;
  return H;
}

TEST(UnfinishedBudget, APaceCountsTheLastOneToTwoSeconds) {
  struct TCase {
    const char* Name;
    std::vector<TArrival> In;
    Int64 Within;
  } cases[] = {
      {"nothing arrived", {}, 0},
      {"in this bucket", {{400, 10}, {0, 5}}, 15},
      {"in this bucket and the one before", {{1400, 7}, {600, 3}, {0, 5}}, 15},
      {"the bucket before last has left the window", {{1600, 100}, {1400, 7}, {0, 5}}, 12},
      {"only in the bucket before", {{1200, 7}, {900, 3}}, 10},
      {"only before the window", {{3000, 3}, {1600, 7}}, 0},
      {"a bucket skipped: the older one is not the one before", {{2600, 50}, {200, 5}}, 5},
      {"nothing counted", {{0, 0}, {10, -5}}, 0},
      {"an arrival stamped after now counts", {{0, 4}, {-20, 6}}, 10},
  };
  for (const TCase& c : cases) {
    TKoPace p;
    for (const TArrival& a : c.In) p.Add(a.Count, kNow - a.Ago);
    EXPECT_EQ(p.Within(kNow), c.Within) << c.Name;
  }
}

TEST(UnfinishedBudget, TimeToFinishIsWhatIsToComeAtTheRecentPace) {
  struct TCase {
    const char* Name;
    TKoUnfinishedHold Hold;
    double Ms;
  } cases[] = {
      {"nothing held", Hold(1, 0, 0, 0, 0, {}), 0},
      {"a new sender's key frame, its first read this millisecond",
       Hold(1, 16 * KiB, 780 * KiB, 16 * KiB, 0, {{0, 16 * KiB}}), 0},
      {"the same frame a millisecond on: 764 KiB at 16 KiB a ms",
       Hold(1, 16 * KiB, 780 * KiB, 16 * KiB, 1, {{1, 16 * KiB}}), 47.75},
      {"a frame of 300 KiB, three pieces of 75 KiB 15 ms apart", Frame(1, 300 * KiB, 75 * KiB, 3, 15), 10},
      {"a frame complete, not yet handed on", GoodFrame(1), 0},
      {"a slow link: 100 KiB of 200 KiB at 200 KiB/s, the last 5 ms ago",
       Hold(1, 100 * KiB, 200 * KiB, 100 * KiB, 500, {{500, 50 * KiB}, {5, 50 * KiB}}), 500},
      {"210 of 214 KiB poured 80 ms ago, then quiet: not sooner than it has been quiet",
       Poured(2, 210 * KiB, 214 * KiB, 80), 80},
      {"quiet 100 ms: still receiving", Poured(2, 210 * KiB, 214 * KiB, 100), 100},
      {"quiet 101 ms: still not sooner than it has been quiet", Poured(2, 210 * KiB, 214 * KiB, 101), 101},
      {"nothing read for 700 ms, its reader busy: bytes may be waiting",
       Waited(Poured(2, 210 * KiB, 214 * KiB, 700), 0), 4 * 700.0 / 210},
      {"nothing read for 700 ms, its reader waiting for the last 30",
       Waited(Poured(2, 210 * KiB, 214 * KiB, 700), 30), 30},
      {"210 of 214 KiB poured 700 ms ago, then quiet", Poured(2, 210 * KiB, 214 * KiB, 700), 700},
      {"98 % poured 20 ms ago: quiet longer than its pace needs", Poured(2, 210 * KiB, 214 * KiB, 20), 20},
      {"85 % poured 1.6 s ago: nothing within the window", Poured(2, 182 * KiB, 214 * KiB, 1600), kNever},
      {"a packet begun before the window is timed over the window",
       Hold(2, 300 * KiB, 400 * KiB, 300 * KiB, 10000, {{10000, 200 * KiB}, {900, 75 * KiB}, {0, 25 * KiB}}),
       1500},
      {"210 of 214 KiB poured 5 s ago, a byte every 100 ms since",
       Trickled(2, 210 * KiB, 214 * KiB, 5000, 100), (4 * KiB - 50) * 1500.0 / 16},
      {"a header incomplete, its bytes 30 ms ago", Hold(2, 40, 0, 0, 30, {{30, 40}}), 30},
      {"a header incomplete, its bytes 2 s ago", Hold(2, 40, 0, 0, 2000, {{2000, 40}}), kNever},
      {"an announced length near the largest integer", Hold(1, 1000, LLONG_MAX, 1000, 10, {{10, 1000}}),
       double(LLONG_MAX - 1000) * 10 / 1000},
      {"arrivals after the clock's now", Hold(1, 100, 200, 100, -50, {{-50, 100}}), 0},
      // In blocks, what is still needed is in the unit of the pace: the
      // rest of the block under way by its length, and the content to come
      // at the packet's own ratio. (Counting only the content to come, one
      // byte, the first two looked 2 ms from finishing.)
      {"8 MB of blocks poured 5 s ago, a block of 32,010 begun and a byte of it every 2 ms since",
       InBlocks(Trickled(2, 8002500, 8000001, 5000, 2), 8000000, 8002500, 32010 - 2500),
       (29510 + 8002500.0 / 8000000) * 1500 / 751},
      {"the same in blocks of zeros: 16 KB on the wire for 8 MB of content",
       InBlocks(Trickled(2, 16000, 8000001, 5000, 2), 8000000, 16000, 32010 - 2500),
       (29510 + 16000.0 / 8000000) * 1500 / 751},
      {"a frame whose blocks compress 10:1, half of it arrived in 10 ms",
       InBlocks(Hold(1, 35840, 716800, 0, 10, {{10, 17920}, {0, 17920}}), 358400, 35840, 0), 10},
      {"a block's length not yet arrived: the block's head is still needed",
       InBlocks(Hold(1, 300, 1000, 0, 10, {{10, 300}}), 0, 0, 6), 6 * 10.0 / 300 + 1000 * 10.0 / 300},
  };
  for (const TCase& c : cases) {
    const double t = KoxTimeToFinish(c.Hold, kNow);
    if (std::isinf(c.Ms))
      EXPECT_TRUE(std::isinf(t)) << c.Name << ": " << t;
    else
      EXPECT_NEAR(t, c.Ms, c.Ms * 1e-9 + 1e-6) << c.Name;
  }
}

// The rows below weigh time and quiet alone: with no budget to share, every
// address holds more than its share.
TEST(UnfinishedBudget, TheConnectionSlowestToCompleteGivesWay) {
  struct TCase {
    const char* Name;
    std::vector<TKoUnfinishedHold> Held;
    Integer Goes;
  };
  std::vector<TCase> cases = {
      {"nothing held", {}, -1},
      {"no bytes held", {Hold(1, 0, 0, 0, 0, {}), Hold(2, 0, 0, 0, 0, {})}, -1},
      {"one address's many idle connections, each lighter than another's one",
       {Stalled(1, 700 * KiB), Stalled(2, 300 * KiB), Stalled(2, 310 * KiB), Stalled(2, 290 * KiB)},
       2},
      {"a frame arriving, the heaviest connection and address, beside idle strangers",
       {Stalled(2, 100 * KiB), Stalled(3, 100 * KiB), GoodFrame(1), Stalled(4, 120 * KiB)},
       3},
      {"within the address, its idle connection, not its frame",
       {GoodFrame(1, 10 << 20), Stalled(1, 200), Stalled(1, 300 * KiB), Stalled(2, 250 * KiB)},
       2},
      {"idle addresses weighed by what they hold idle: a large frame does not make its address go",
       {GoodFrame(1, 10 << 20), Stalled(1, 200), Stalled(2, 2 << 20), Stalled(2, 3 << 20)},
       3},
      {"a header incomplete for 2 s", {GoodFrame(1), Hold(2, 40, 0, 0, 2000, {{2000, 40}})}, 1},
      {"strangers at a pace that completes in about 3 s: the slowest of them",
       {GoodFrame(1), Paced(2, 400 * KiB), Paced(2, 450 * KiB), Paced(3, 600 * KiB)},
       1},
      {"the frame's address holds the most: a stranger's slower packet goes",
       {GoodFrame(1), Paced(2, 400 * KiB), Paced(3, 600 * KiB)},
       1},
      {"a new sender's first key frame, its first read now, beside strangers quiet 20 ms",
       {Poured(2, 560 * KiB, 571 * KiB, 20), Hold(1, 16 * KiB, 780 * KiB, 16 * KiB, 0, {{0, 16 * KiB}}),
        Poured(3, 560 * KiB, 571 * KiB, 30)},
       2},
      {"the key frame a few reads on, beside strangers quiet 60 ms",
       {Poured(2, 560 * KiB, 571 * KiB, 60),
        Hold(1, 112 * KiB, 780 * KiB, 112 * KiB, 2, {{2, 16 * KiB}, {1, 32 * KiB}, {0, 64 * KiB}}),
        Poured(3, 560 * KiB, 571 * KiB, 60)},
       0},
      {"a sender on a slow link beside strangers holding 98 % and trickling a byte every 100 ms",
       {Trickled(2, 210 * KiB, 214 * KiB, 4000, 100),
        Hold(1, 100 * KiB, 200 * KiB, 100 * KiB, 500, {{500, 50 * KiB}, {5, 50 * KiB}}),
        Trickled(3, 210 * KiB, 214 * KiB, 3000, 100)},
       2},
      {"a sender on a slow link beside strangers holding 98 %, idle for 600 ms",
       {Poured(2, 210 * KiB, 214 * KiB, 600),
        Hold(1, 100 * KiB, 200 * KiB, 100 * KiB, 500, {{500, 50 * KiB}, {5, 50 * KiB}}),
        Poured(3, 210 * KiB, 214 * KiB, 650)},
       2},
      // Copying the sender costs a stranger its bandwidth on every
      // connection: 214 KiB within the window, and a byte every few ms.
      {"strangers pouring 98 % within the window and sending on beat a slower sender",
       {Trickled(2, 210 * KiB, 214 * KiB, 300, 5),
        Hold(1, 100 * KiB, 200 * KiB, 100 * KiB, 500, {{500, 50 * KiB}, {5, 50 * KiB}})},
       1},
      {"a frame spread over a second beside strangers pouring 85 % anew every 400 ms",
       {Poured(2, 500000, 588235, 100), Frame(1, 700 * KiB, 35 * KiB, 2, 50), Poured(3, 500000, 588235, 300),
        Poured(4, 500000, 588235, 400), Poured(5, 500000, 588235, 200)},
       3},
      // Pouring anew within KO_PACE_QUIET_MS costs 5 MB/s on every connection.
      {"strangers pouring 85 % anew every 100 ms stay ahead of a frame spread over a second",
       {Poured(2, 500000, 588235, 50), Frame(1, 700 * KiB, 35 * KiB, 2, 50), Poured(5, 500000, 588235, 90)},
       1},
      {"a frame whose reader was held up 300 ms beside strangers at their packets' pace",
       {Paced(2),
        Waited(Hold(1, 150 * KiB, 700 * KiB, 150 * KiB, 310, {{310, 75 * KiB}, {300, 75 * KiB}}), 0),
        Paced(3, 600 * KiB)},
       0},
      {"all receiving nothing: the one quiet longest, though the frame's address holds the most",
       {Poured(1, 300 * KiB, 300 * KiB + 1, 2000), Poured(2, 210 * KiB, 214 * KiB, 5000),
        Poured(3, 210 * KiB, 214 * KiB, 5000)},
       1},
      {"all receiving nothing, quiet alike: the address holding the most of them idle",
       {Stalled(2, 200 * KiB), GoodFrame(3, 10 << 20), Stalled(3, 100 * KiB), Stalled(4, 150 * KiB),
        Stalled(4, 100 * KiB)},
       3},
      {"tied in time and quiet: the address holding the most",
       {Paced(2), Paced(3), GoodFrame(3, 100 * KiB)},
       1},
      {"tied in everything: the first listed", {GoodFrame(1), Paced(2), Paced(3)}, 1},
  };
  // The shape: a frame arriving in pieces beside 38 addresses each
  // holding a little less than it, poured 700 ms ago.
  TCase spread{"38 addresses each holding 210 of 214 KiB beside a frame", {}, 17};
  for (uint32_t a = 2; a < 40; ++a)
    spread.Held.push_back(Poured(a, 210 * KiB, 214 * KiB, a == 18 ? 720 : 700));
  spread.Held.insert(spread.Held.begin() + 5, Frame(1, 300 * KiB, 75 * KiB, 3, 15));
  cases.push_back(spread);
  // 127 paced connections of one address beside a frame: the slowest of them.
  TCase many{"127 paced connections of one address beside a frame", {GoodFrame(1)}, 127};
  for (int i = 0; i < 127; ++i) many.Held.push_back(Paced(2, 512 * KiB - 10 * i));
  cases.push_back(many);
  for (const TCase& c : cases) EXPECT_EQ(KoxUnfinishedToGo(c.Held, 0, kNow), c.Goes) << c.Name;
}

// Pieces of Piece bytes Apart ms apart of a frame of Whole, the last Quiet ms
// ago, its reader waiting since.
TKoUnfinishedHold Spread(uint32_t Addr, Int64 Whole, Int64 Piece, int Pieces, Int64 Apart, Int64 Quiet = 0) {
  std::vector<TArrival> in;
  for (int i = Pieces - 1; i >= 0; --i) in.push_back({Quiet + i * Apart, Piece});
  const Int64 done = Piece * Pieces;
  return Hold(Addr, done, Whole, done, Quiet + (Pieces - 1) * Apart, in);
}
// A stranger's packet of 700,000 bytes: 699,000 poured Ago ms ago, a byte
// every 2 ms since.
TKoUnfinishedHold PourTrickle(uint32_t Addr, Int64 Ago) { return Trickled(Addr, 699000, 700000, Ago, 2); }

TEST(UnfinishedBudget, AnAddressShareIsTheBudgetDividedMaxMin) {
  struct TCase {
    const char* Name;
    std::vector<TKoUnfinishedHold> Held;
    Int64 Budget;
    std::vector<std::pair<uint32_t, Int64>> Shares;  // address, share
  };
  std::vector<TCase> cases = {
      {"nobody else: the whole budget", {Stalled(1, 600), Stalled(1, 500)}, 1000, {{1, 1000}}},
      {"all fit: each its own", {Stalled(1, 600), Stalled(2, 300)}, 1000, {{1, 600}, {2, 300}}},
      {"one under an equal part keeps it all, the other has the rest",
       {Stalled(1, 400), Stalled(1, 400), Stalled(1, 200), Stalled(2, 300)},
       1000,
       {{1, 700}, {2, 300}}},
      {"three over an equal part share alike",
       {Stalled(1, 900), Stalled(2, 800), Stalled(3, 100)},
       1000,
       {{1, 450}, {2, 450}, {3, 100}}},
      {"connections holding nothing are no holders", {Stalled(1, 900), Stalled(2, 0)}, 600, {{1, 600}}},
  };
  TCase many{"140 addresses just under an equal part beside a 700 KiB frame", {}, 64 << 20, {}};
  for (uint32_t a = 2; a < 142; ++a) many.Held.push_back(Stalled(a, 475000));
  many.Held.push_back(Stalled(1, 716800));
  many.Shares = {{1, (Int64(64) << 20) - 140 * 475000}, {2, 475000}, {141, 475000}};
  cases.push_back(many);
  for (const TCase& c : cases) {
    const auto shares = KoxUnfinishedShares(c.Held, c.Budget);
    EXPECT_EQ(shares.size(), c.Name == cases.back().Name ? 141u : c.Shares.size()) << c.Name;
    for (const auto& [addr, share] : c.Shares) {
      ASSERT_EQ(shares.count(addr), 1u) << c.Name << ": " << addr;
      EXPECT_EQ(shares.at(addr).Share, share) << c.Name << ": " << addr;
    }
  }
}

// With a budget: an address over its share is weighed before its estimates.
TEST(UnfinishedBudget, AnAddressOverItsShareGoesBeforeItsEstimates) {
  struct TCase {
    const char* Name;
    std::vector<TKoUnfinishedHold> Held;
    Int64 Budget;
    uint32_t GoesAddr;  // the address of the one that goes
    Integer Group;      // and its group
  };
  constexpr Int64 kBudget = Int64(64) << 20;
  const TKoUnfinishedHold at300 = Spread(1, 716800, 15 * KiB, 27, 50);  // 300 KiB/s for 1.3 s
  const TKoUnfinishedHold at700 = Spread(1, 716800, 35 * KiB, 15, 50);  // 700 KiB/s for 0.7 s
  std::vector<TCase> cases;
  // One address's 100 connections pouring and trickling: each looks a few
  // ms from finishing, but the address holds more than its share.
  for (const auto& [name, good] : std::vector<std::pair<const char*, TKoUnfinishedHold>>{
           {"100 connections pouring and trickling beside a sender at 300 KiB/s", at300},
           {"100 connections pouring and trickling beside a sender at 700 KiB/s", at700},
           {"100 connections pouring and trickling beside a sender stalled 200 ms mid-frame",
            Spread(1, 716800, 15 * KiB, 20, 50, 200)},
           {"100 connections pouring and trickling beside a sender whose blocks compress 10:1",
            InBlocks(Spread(1, 716800, 1536, 27, 50), 27 * 15 * KiB, 27 * 1536, 0)}}) {
    TCase c{name, {good}, kBudget, 2, 3};
    for (int i = 0; i < 100; ++i) c.Held.push_back(PourTrickle(2, 20 + 19 * i));
    cases.push_back(c);
  }
  // 140 addresses each just under an equal part beside a 700 KiB frame
  // spread over a second (its address over its share by the end).
  const TKoUnfinishedHold spread = Spread(1, 716800, 35 * KiB, 19, 50);
  TCase stalled{"140 addresses just under an equal part, stalled", {spread}, kBudget, 0, 1};
  TCase trickling{"the same trickling a byte every 90 ms", {spread}, kBudget, 0, 2};
  for (uint32_t a = 2; a < 142; ++a) {
    stalled.Held.push_back(Poured(a, 475100, 9000000, 5000));
    trickling.Held.push_back(Trickled(a, 475000, 9000000, 5000, 90));
  }
  cases.push_back(stalled);
  cases.push_back(trickling);
  // One connection trickling a block after 8 MB of blocks: announced one
  // content byte longer, so it once looked 2 ms from finishing.
  for (const auto& [name, ago, group] : std::vector<std::tuple<const char*, Int64, Integer>>{
           {"a block trickled after 8 MB of blocks poured 300 ms ago: over its share", 300, 3},
           {"a block trickled after 8 MB of blocks poured 5 s ago: not complete in time", 5000, 2}}) {
    const TKoUnfinishedHold t = InBlocks(Trickled(2, 8002500, 8000001, ago, 2), 8000000, 8002500, 31000);
    cases.push_back({name, {Frame(1, 300 * KiB, 75 * KiB, 3, 15), t}, t.Bytes + 100 * KiB, 2, group});
  }
  // A good sender's neighbour idle on its address goes first, quiet over
  // 100 ms when the address is over its share.
  {
    TCase c{"a neighbour of the sender's address, quiet 150 ms, its address over its share",
            {at700, Poured(1, 600 * KiB, 700 * KiB, 150), Paced(3, 300 * KiB)},
            1200 * KiB,
            1,
            1};
    cases.push_back(c);
  }
  // Quiet under a second within its share is a stall, not receiving nothing.
  cases.push_back({"a sender within its share stalled 600 ms beside a slower stranger over its",
                   {Spread(1, 716800, 35 * KiB, 10, 50, 600), Paced(2, 2 << 20), Paced(2, 2 << 20)},
                   4 << 20,
                   2,
                   3});
  for (TCase& c : cases) {
    for (TKoUnfinishedHold& h : c.Held) h.TimeOut = KO_READ_DEFAULT_TIMEOUT_MS;
    Integer group = 0;
    const Integer i = KoxUnfinishedToGo(c.Held, c.Budget, kNow, &group);
    // The good sender's frame, listed first, never goes.
    ASSERT_GT(i, 0) << c.Name;
    if (c.GoesAddr != 0) EXPECT_EQ(c.Held[size_t(i)].Addr, c.GoesAddr) << c.Name;
    EXPECT_EQ(group, c.Group) << c.Name;
  }
}

// ---- on loopback ----

// The strangers of one case: Hosts addresses from 127.0.0.2 on, each opening
// PerHost connections that send Bytes of a video packet announced at
// Announced (0: 9 MB). Stalled ones then send nothing; paced ones go on at
// the pace that would complete their packets within the video time-out.
struct TBudgetCase {
  const char* Name;
  int Hosts;
  int PerHost;
  size_t Bytes;
  bool Paced;
  size_t Frame;  // the good sender's frames, each sent in 4 pieces 15 ms apart
  Int64 Announced = 0;
  // The budget (0: the strangers' bytes and 100 KiB, which each frame passes).
  Int64 Budget = 0;
  // How long stalled strangers are quiet before the first frame (0:
  // kStrangersBehind).
  std::chrono::milliseconds Behind{0};
};

void PrintTo(const TBudgetCase& C, std::ostream* Os) { *Os << C.Name; }

constexpr Int64 kAnnounced = 9000000;
Int64 AnnouncedOf(const TBudgetCase& C) { return C.Announced > 0 ? C.Announced : kAnnounced; }
Int64 BudgetOf(const TBudgetCase& C) {
  return C.Budget > 0 ? C.Budget : Int64(C.Hosts * C.PerHost) * Int64(C.Bytes) + (100 << 10);
}
// The time-out of video in these tests: long against the frames' pieces and
// the strangers' wait, so that no packet times out however loaded the
// machine is. Stalled strangers are quiet for kStrangersBehind before the
// first frame, far longer than a frame's pieces take.
constexpr Integer kVideoTimeOut = 30000;
constexpr auto kStrangersBehind = std::chrono::milliseconds(700);
constexpr int kFrames = 3;
std::chrono::milliseconds BehindOf(const TBudgetCase& C) {
  return C.Behind.count() > 0 ? C.Behind : kStrangersBehind;
}

const TBudgetCase kBudgetCases[] = {
    // One address's connections, each lighter than a frame, hold most of the
    // budget: the frame made its connection the heaviest.
    {"one address many connections", 1, 15, 100 << 10, false, 700 << 10},
    // Two addresses, frames smaller than either holds.
    {"two addresses", 2, 10, 100 << 10, false, 300 << 10},
    // Strangers spread over addresses each lighter than the frame's: the
    // frame arrives, theirs are quiet.
    {"many addresses each lighter than the frame", 10, 2, 100 << 10, false, 700 << 10},
    // Strangers feeding at a pace that would complete their packets in 22 s:
    // the frame completes in milliseconds.
    {"one address at its packets pace", 1, 15, 100 << 10, true, 700 << 10},
    // 38 addresses each holding most of a packet announced a little longer,
    // a little less than the frame, in a budget of 8 MiB: the frame passes
    // it only with its third piece, and its address holds the most and more
    // than its share. Strangers within their shares receive nothing once
    // quiet for a second (pouring anew each second they could close a frame
    // larger than an equal part, as documented).
    {"38 addresses each holding 210 of 214 KiB", 38, 1, 210 << 10, false, 300 << 10, 214 << 10, 8 << 20,
     std::chrono::milliseconds(1200)},
};

// The case's strangers, connected and counted by the listener.
std::vector<int> OpenStrangers(const TBudgetCase& C, Word Port, const std::function<Int64()>& Held) {
  std::vector<int> out;
  for (int h = 0; h < C.Hosts; ++h)
    for (int i = 0; i < C.PerHost; ++i) {
      const int s = ConnectFromHostTimed(uint8_t(2 + h), Port);
      EXPECT_GE(s, 0) << "from 127.0.0." << 2 + h;
      if (s < 0) continue;
      EXPECT_TRUE(
          SendAll(s, PacketStart(KO_DATA_VIDEO, Guid(uint8_t(100 + out.size())), AnnouncedOf(C), C.Bytes)));
      out.push_back(s);
    }
  const Int64 all = Int64(out.size() * C.Bytes);
  EXPECT_TRUE(PumpUntil([&] { return Held() >= all; })) << Held() << " of " << all;
  return out;
}

// Feeds paced strangers until stopped: 12 KB every 30 ms is 400 KB/s, above
// the 300 KB/s that completes 9 MB in 30 s.
class TFeeder {
public:
  TFeeder(const std::vector<int>& Conns, bool On) {
    if (!On) return;
    FThread = std::thread([this, Conns] {
      const Bytes piece(12000, 0x5A);
      while (!FStop.load()) {
        for (int s : Conns) (void)::send(s, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }
  ~TFeeder() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
  }

private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Sends Packet in 4 pieces 15 ms apart, serving the main thread meanwhile.
bool SendInPieces(int S, const Bytes& Packet) {
  const size_t piece = (Packet.size() + 3) / 4;
  for (size_t at = 0; at < Packet.size(); at += piece) {
    if (at > 0) PumpUntil([] { return false; }, std::chrono::milliseconds(15));
    const auto end = Packet.begin() + static_cast<long>(std::min(Packet.size(), at + piece));
    if (!SendAll(S, Bytes(Packet.begin() + static_cast<long>(at), end))) return false;
  }
  return true;
}

// What both listeners must show: every frame through, the good sender's
// connection open, strangers' connections closed.
void ExpectStrangersGo(const TBudgetCase& C, int Good, const std::vector<int>& Strangers,
                       size_t FramesThrough) {
  EXPECT_EQ(FramesThrough, size_t(kFrames)) << C.Name;
  EXPECT_FALSE(PeerClosed(Good)) << C.Name;
  size_t closed = 0;
  for (int s : Strangers) closed += PeerClosed(s);
  EXPECT_GE(closed, 1u) << C.Name;
}

// The media server with a budget of unfinished bytes and the video
// time-out, a receiver polling for video, and a sender (GUID S) that has
// added the receiver (GUID R): what each attack on the server starts from.
class UnfinishedFixture : public MediaServerFixture {
protected:
  void StartWithBudget(Int64 Budget) {
    Server->SetMaxUnfinishedBytes(Budget);
    Server->SenderConnectionProperties()->SetVideoTimeout(kVideoTimeOut);
    KeepNotices();
    Start();
    Listener = WaitForListener();
    ASSERT_NE(Listener, nullptr);
    Receiver.emplace(Port, R, "127.0.0.1");
    ASSERT_TRUE(Receiver->Poll("VDGET").Ok);
    Sender.emplace(Port, "127.0.0.1");
    ASSERT_TRUE(Sender->Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(R)}}), S)));
  }
  // The clients go before the server.
  void TearDown() override {
    Sender.reset();
    Receiver.reset();
    MediaServerFixture::TearDown();
  }
  const TGUID R = Guid(1), S = Guid(2);
  TKoListenerThread* Listener = nullptr;
  std::optional<TPoller> Receiver;
  std::optional<TWriter> Sender;
};

class UnfinishedBudgetThreads : public UnfinishedFixture, public ::testing::WithParamInterface<TBudgetCase> {};

TEST_P(UnfinishedBudgetThreads, MediaServerClosesTheStrangersAndPassesTheFrames) {
  const TBudgetCase& c = GetParam();
  // The strangers' bytes and a little more: each frame passes the budget.
  ASSERT_NO_FATAL_FAILURE(StartWithBudget(BudgetOf(c)));
  std::vector<int> strangers = OpenStrangers(c, Port, [&] { return Listener->UnfinishedBytes(); });
  if (!c.Paced) PumpUntil([] { return false; }, BehindOf(c));
  size_t through = 0;
  {
    TFeeder feeder(strangers, c.Paced);
    TPacketDesc d;
    d.From = S;
    for (int f = 0; f < kFrames; ++f) {
      const Bytes frame = MakePacket(d, Pattern(c.Frame, uint32_t(f + 1)));
      const bool sent = SendInPieces(Sender->S, frame);
      if (kPaceHolds) ASSERT_TRUE(sent) << c.Name;
      if (!sent) break;
      for (const TEntry& e : Receiver->PollUntilData("VDGET"))
        through += KoPackGUIDFrom(e.Pack) == S && e.Data == frame;
    }
  }
  if (kPaceHolds) {
    ExpectStrangersGo(c, Sender->S, strangers, through);
    EXPECT_TRUE(Noticed("bytes of unfinished packets")) << c.Name;
  }
  for (int x : strangers) ::close(x);
  // What the strangers held went with them.
  EXPECT_TRUE(PumpUntil([&] { return Listener->UnfinishedBytes() == 0; }));
}

// A receiver taking pushed TCP on a port of its own; stopped as it goes,
// its readers shut down and waited for.
struct TPushReceiver {
  TReceiverHostDouble Host;
  TKoReceiverThread Thread{&Host};
  TPushReceiver(Integer MaxConnections, Integer MaxPerAddress, Int64 Budget) {
    Host.Props.SetVideoTimeout(kVideoTimeOut);
    Thread.FProtocol = kopTCP;
    Thread.wPort = 0;
    Thread.MaxConnections = MaxConnections;
    Thread.MaxConnectionsPerAddress = MaxPerAddress;
    Thread.MaxUnfinishedBytes = Budget;
    StartThread(&Thread);
  }
  ~TPushReceiver() {
    Thread.Terminate();
    Thread.Event->SetEvent();
    Thread.WaitFor();
    Thread.DestroyThread();
  }
  Word Port() {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(Thread.hReceiver, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

TEST_P(UnfinishedBudgetThreads, PushReceiverClosesTheStrangersAndTakesTheFrames) {
  const TBudgetCase& c = GetParam();
  TPushReceiver receiver(64, 16, BudgetOf(c));
  TReceiverHostDouble& host = receiver.Host;
  TKoListenerThread* listener = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (listener = receiver.Thread.Listener()) != nullptr; }));
  const Word port = receiver.Port();
  TWriter sender(port, "127.0.0.1");
  std::vector<int> strangers = OpenStrangers(c, port, [&] { return listener->UnfinishedBytes(); });
  if (!c.Paced) PumpUntil([] { return false; }, BehindOf(c));
  size_t through = 0;
  {
    TFeeder feeder(strangers, c.Paced);
    TPacketDesc d;
    d.From = Guid(2);
    for (int f = 0; f < kFrames; ++f) {
      const Bytes payload = Pattern(c.Frame, uint32_t(f + 1));
      const bool sent = SendInPieces(sender.S, MakePacket(d, payload));
      if (kPaceHolds) ASSERT_TRUE(sent) << c.Name;
      if (!sent) break;
      PumpUntil([&] {
        for (const TCopied& got : host.CopiedSnapshot())
          if (got.Data == payload) return true;
        return false;
      });
    }
  }
  for (int f = 0; f < kFrames; ++f) {
    const Bytes payload = Pattern(c.Frame, uint32_t(f + 1));
    for (const TCopied& got : host.CopiedSnapshot()) through += got.Data == payload;
  }
  if (kPaceHolds) ExpectStrangersGo(c, sender.S, strangers, through);
  for (int x : strangers) ::close(x);
  EXPECT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Strangers, UnfinishedBudgetThreads, ::testing::ValuesIn(kBudgetCases), CaseName<TBudgetCase>);

// ---- the order, on loopback ----

// Strangers of one address (127.0.0.2) beside a good sender from 127.0.0.1:
// - Trickle*: one connection sends 8,000,000 bytes of content in blocks of
//   32,000 (stored, or of zeros, compressed) of a packet announced one byte
//   longer, begins another block of 32,000 (stored or compressed) and sends
//   a byte of it every 2 ms;
// - PourAndTrickle: 100 connections each send 59,000 of a 60,000-byte packet
//   at once, then 10 bytes every 20 ms, and the next packet at once.
// The good sender's frames: Pieces: 300 KiB in 4 pieces 15 ms apart; the
// others in 20 pieces 50 ms apart, of 300 KiB (300 KiB/s) or 700 KiB
// (700 KiB/s), one stalling 200 ms mid-frame, one in blocks that compress
// about 10:1.
enum class TStrangerKind { TrickleStored, TrickleCompressed, TrickleZeros, PourAndTrickle };
enum class TGoodKind { Pieces, At300, At700, Stalls, Compressible };
struct TOrderCase {
  const char* Name;
  TStrangerKind Strangers;
  TGoodKind Good;
  Int64 Budget;
  // What the strangers hold once set up, at most (0: not looked at).
  Int64 HeldAtMost = 0;
};
void PrintTo(const TOrderCase& C, std::ostream* Os) { *Os << C.Name; }

constexpr Int64 kTrickledContent = 8000000;
constexpr Int64 kPourPacket = 60000;
constexpr int kPourConnections = 100;
// The strangers' bytes and 100 KiB, which each frame passes.
constexpr Int64 kPourBudget = kPourConnections * kPourPacket + (100 << 10);
const TOrderCase kOrderCases[] = {
    // Refused with its packet as its length arrives: the budget is never
    // passed.
    {"a stored block trickled", TStrangerKind::TrickleStored, TGoodKind::Pieces,
     kTrickledContent + (100 << 10)},
    // Its address holds more than its share when the frame passes the
    // budget; once its bytes leave the window it would not complete in time.
    {"a compressed block trickled", TStrangerKind::TrickleCompressed, TGoodKind::Pieces,
     kTrickledContent + (100 << 10)},
    // What it sent is what it holds: its 8 MB of zeros are a few KB.
    {"a block trickled after blocks of zeros", TStrangerKind::TrickleZeros, TGoodKind::Pieces, 8 << 20,
     64 << 10},
    {"one address pouring and trickling beside 300 KiBps", TStrangerKind::PourAndTrickle, TGoodKind::At300,
     kPourBudget},
    {"one address pouring and trickling beside 700 KiBps", TStrangerKind::PourAndTrickle, TGoodKind::At700,
     kPourBudget},
    {"one address pouring and trickling beside a stall", TStrangerKind::PourAndTrickle, TGoodKind::Stalls,
     kPourBudget},
    // Its frames hold a tenth of their content: a budget a little above the
    // strangers' bytes.
    {"one address pouring and trickling beside 10 to 1 blocks", TStrangerKind::PourAndTrickle,
     TGoodKind::Compressible, kPourBudget - (90 << 10)},
};

// The strangers of a case, connected, their bytes counted by the listener;
// they go on sending until freed.
class TOrderStrangers {
public:
  TOrderStrangers(const TOrderCase& C, Word Port, const std::function<Int64()>& Held) {
    Bytes first;
    if (C.Strangers == TStrangerKind::PourAndTrickle) {
      for (int i = 0; i < kPourConnections; ++i) {
        const int s = ConnectFromHostTimed(2, Port);
        EXPECT_GE(s, 0);
        if (s < 0) continue;
        FConns.push_back({s, 0});
      }
      for (TConn& c : FConns) Pour(c);
      const Int64 all = Int64(FConns.size()) * (kPourPacket - 1000);
      EXPECT_TRUE(PumpUntil([&] { return Held() >= all; })) << Held() << " of " << all;
    } else {
      const bool zeros = C.Strangers == TStrangerKind::TrickleZeros;
      TPacketDesc d;
      d.From = Guid(100);
      d.Compression = kotcParts;
      d.ForceLen = true;
      d.Len = kTrickledContent + 1;
      Bytes packet = MakePacket(
          d, zeros ? Bytes(size_t(kTrickledContent), 0) : Pattern(size_t(kTrickledContent)), 32000);
      // The head of the block to trickle: its marker and length.
      const int16_t len = C.Strangers == TStrangerKind::TrickleStored ? -32000 : 32000;
      Bytes head(MARKER_COMPRESSION_BEGIN.begin(), MARKER_COMPRESSION_BEGIN.end());
      head.push_back(uint8_t(uint16_t(len) & 0xFF));
      head.push_back(uint8_t(uint16_t(len) >> 8));
      const int s = ConnectFromHostTimed(2, Port);
      EXPECT_GE(s, 0);
      if (s < 0) return;
      FConns.push_back({s, 0});
      // Its blocks held as sent (the header's bytes aside), then the head.
      EXPECT_TRUE(SendAll(s, packet));
      EXPECT_TRUE(PumpUntil([&] { return Held() >= Int64(packet.size()) - 1024; })) << Held();
      EXPECT_TRUE(SendAll(s, head));
      // A stored block goes with its packet as its length arrives.
      if (C.Strangers == TStrangerKind::TrickleStored)
        EXPECT_TRUE(PumpUntil([&] { return Held() < 1024; })) << Held();
    }
    if (C.HeldAtMost > 0) EXPECT_LE(Held(), C.HeldAtMost) << C.Name;
    FThread = std::thread([this, pour = C.Strangers == TStrangerKind::PourAndTrickle] {
      while (!FStop.load()) {
        for (TConn& c : FConns) {
          if (c.Fd < 0) continue;
          if (!pour) {
            Send(c, Bytes(1, 0x5A));
          } else if (c.Sent >= kPourPacket) {
            Pour(c);
          } else {
            Send(c, Bytes(10, 0x5A));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pour ? 20 : 2));
      }
    });
  }
  ~TOrderStrangers() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
    for (const TConn& c : FConns) ::close(c.Fd >= 0 ? c.Fd : c.Closed);
  }
  // How many were closed by the listener (the sender thread stopped).
  size_t Closed() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
    size_t n = 0;
    for (const TConn& c : FConns) n += c.Fd < 0 || PeerClosed(c.Fd);
    return n;
  }

private:
  struct TConn {
    int Fd;
    Int64 Sent;  // of the packet under way
    int Closed = -1;
  };
  void Send(TConn& C, const Bytes& B) {
    const ssize_t n = ::send(C.Fd, B.data(), B.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      C.Closed = C.Fd;
      C.Fd = -1;
    } else if (n > 0) {
      C.Sent += n;
    }
  }
  void Pour(TConn& C) {
    C.Sent = 0;
    Bytes start =
        PacketStart(KO_DATA_VIDEO, Guid(uint8_t(100 + (C.Fd & 63))), kPourPacket, kPourPacket - 1000);
    const Int64 head = Int64(start.size()) - (kPourPacket - 1000);
    Send(C, start);
    C.Sent -= head;
  }
  std::vector<TConn> FConns;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The good sender's frame F of a case, as its payload and as sent.
Bytes GoodPayload(const TOrderCase& C, int F) {
  const size_t size = C.Good == TGoodKind::At700 ? 700 << 10 : 300 << 10;
  if (C.Good != TGoodKind::Compressible) return Pattern(size, uint32_t(F + 1));
  // Each 8,000 bytes are 800 random ones ten times over.
  Bytes out;
  for (uint32_t b = 0; out.size() < size; ++b) {
    const Bytes tenth = Pattern(800, uint32_t(F * 1000 + b + 1));
    for (int i = 0; i < 10; ++i) out.insert(out.end(), tenth.begin(), tenth.end());
  }
  out.resize(size);
  return out;
}
Bytes GoodPacket(const TOrderCase& C, int F, const TGUID& From) {
  TPacketDesc d;
  d.From = From;
  if (C.Good == TGoodKind::Compressible) d.Compression = kotcParts;
  return MakePacket(d, GoodPayload(C, F));
}
// Sends a good frame as the case paces it, serving the main thread.
bool SendGood(const TOrderCase& C, int S, const Bytes& Packet) {
  if (C.Good == TGoodKind::Pieces) return SendInPieces(S, Packet);
  const size_t piece = (Packet.size() + 19) / 20;
  for (size_t at = 0, i = 0; at < Packet.size(); at += piece, ++i) {
    if (at > 0)
      PumpUntil([] { return false; },
                std::chrono::milliseconds(C.Good == TGoodKind::Stalls && i == 10 ? 200 : 50));
    const auto end = Packet.begin() + static_cast<long>(std::min(Packet.size(), at + piece));
    if (!SendAll(S, Bytes(Packet.begin() + static_cast<long>(at), end))) return false;
  }
  return true;
}
int FramesOf(const TOrderCase& C) { return C.Good == TGoodKind::Pieces ? 3 : 2; }
// How many packets with Payload the host took (without copying the strangers'
// packets it took too).
size_t Taken(TReceiverHostDouble& Host, const Bytes& Payload) {
  std::lock_guard<std::mutex> l(Host.M);
  size_t n = 0;
  for (const TCopied& got : Host.Copied) n += got.Data == Payload;
  return n;
}

// The strangers that pour, or send compressed blocks, must lose a connection.
bool MustCloseAStranger(const TOrderCase& c) {
  return c.Strangers == TStrangerKind::PourAndTrickle || c.Strangers == TStrangerKind::TrickleCompressed;
}
// The strangers' closed connections once the frames are through; those that
// must go may go after the frames on a loaded machine.
size_t ClosedAfterFrames(const TOrderCase& c, TOrderStrangers& Strangers) {
  if (MustCloseAStranger(c)) PumpUntil([&] { return Strangers.Closed() >= 1; }, std::chrono::seconds(30));
  return Strangers.Closed();
}
// Every frame came through, the good sender kept its connection, and the
// strangers that must go lost one.
void ExpectEveryFrameAndStrangersGone(const TOrderCase& c, size_t Through, int SenderSocket, size_t Closed) {
  EXPECT_EQ(Through, size_t(FramesOf(c))) << c.Name;
  EXPECT_FALSE(PeerClosed(SenderSocket)) << c.Name;
  if (MustCloseAStranger(c)) EXPECT_GE(Closed, 1u) << c.Name;
}

class UnfinishedOrderThreads : public UnfinishedFixture, public ::testing::WithParamInterface<TOrderCase> {};

TEST_P(UnfinishedOrderThreads, MediaServerPassesEveryFrame) {
  const TOrderCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWithBudget(c.Budget));
  size_t through = 0, closed = 0;
  {
    TOrderStrangers strangers(c, Port, [&] { return Listener->UnfinishedBytes(); });
    for (int f = 0; f < FramesOf(c); ++f) {
      const Bytes frame = GoodPacket(c, f, S);
      const bool sent = SendGood(c, Sender->S, frame);
      if (kPaceHolds) ASSERT_TRUE(sent) << c.Name;
      if (!sent) break;
      for (const TEntry& e : Receiver->PollUntilData("VDGET"))
        through += KoPackGUIDFrom(e.Pack) == S && e.Data == frame;
    }
    closed = ClosedAfterFrames(c, strangers);
  }
  if (kPaceHolds) ExpectEveryFrameAndStrangersGone(c, through, Sender->S, closed);
  EXPECT_TRUE(PumpUntil([&] { return Listener->UnfinishedBytes() == 0; }));
}

TEST_P(UnfinishedOrderThreads, PushReceiverTakesEveryFrame) {
  const TOrderCase& c = GetParam();
  TPushReceiver receiver(256, 128, c.Budget);
  TReceiverHostDouble& host = receiver.Host;
  TKoListenerThread* listener = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (listener = receiver.Thread.Listener()) != nullptr; }));
  const Word port = receiver.Port();
  // The sender connects once the strangers are set up: a connection has a
  // few seconds for its first packet, and a loaded machine may take longer
  // to set them up.
  std::optional<TWriter> sender;
  size_t closed = 0;
  {
    TOrderStrangers strangers(c, port, [&] { return listener->UnfinishedBytes(); });
    sender.emplace(port, "127.0.0.1");
    for (int f = 0; f < FramesOf(c); ++f) {
      const Bytes payload = GoodPayload(c, f);
      const bool sent = SendGood(c, sender->S, GoodPacket(c, f, Guid(2)));
      if (kPaceHolds) ASSERT_TRUE(sent) << c.Name;
      if (!sent) break;
      PumpUntil([&] { return Taken(host, payload) > 0; });
    }
    closed = ClosedAfterFrames(c, strangers);
  }
  size_t through = 0;
  for (int f = 0; f < FramesOf(c); ++f) through += Taken(host, GoodPayload(c, f));
  if (kPaceHolds) ExpectEveryFrameAndStrangersGone(c, through, sender->S, closed);
  EXPECT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Strangers, UnfinishedOrderThreads, ::testing::ValuesIn(kOrderCases), CaseName<TOrderCase>);

}  // namespace
}  // namespace kelvora
