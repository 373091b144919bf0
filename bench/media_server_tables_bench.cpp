// The media server's GUID lists (accept lists, receiver lists, group
// members) on the routing thread: the accept check of one packet, and one
// 254-GUID multi-add, into lists of 1000 and of 65000 GUIDs. The plain
// reference in the same run: a vector searched from the start each time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "streaming/fmxZkoMediaServer_Table.h"

using namespace kelvora;

namespace {

std::vector<TGUID> RandomGuids(size_t N, uint64_t Seed) {
  std::mt19937_64 rng(Seed);
  std::vector<TGUID> out(N);
  for (TGUID& g : out) {
    uint8_t b[16];
    const uint64_t x = rng(), y = rng();
    std::memcpy(b, &x, 8);
    std::memcpy(b + 8, &y, 8);
    g = TGUID::FromBytes(b);
  }
  return out;
}

// The sender a packet comes from is the last one the receiver listed.
void BM_AcceptCheck_List(benchmark::State& State) {
  const auto guids = RandomGuids(static_cast<size_t>(State.range(0)), 1);
  TKoMediaServerGUIDItem list;
  for (const TGUID& g : guids) list.Add(g);
  for (auto _ : State) benchmark::DoNotOptimize(list.Contains(guids.back()));
}

void BM_AcceptCheck_PlainVector(benchmark::State& State) {
  const auto guids = RandomGuids(static_cast<size_t>(State.range(0)), 1);
  for (auto _ : State)
    benchmark::DoNotOptimize(std::find(guids.begin(), guids.end(), guids.back()) != guids.end());
}

// 254 new GUIDs added without duplicates (and taken out again, untimed).
void BM_MultiAdd254_List(benchmark::State& State) {
  const auto guids = RandomGuids(static_cast<size_t>(State.range(0)), 1);
  const auto more = RandomGuids(254, 2);
  TKoMediaServerGUIDItem list;
  for (const TGUID& g : guids) list.Add(g);
  for (auto _ : State) {
    for (const TGUID& g : more) list.Add(g);
    State.PauseTiming();
    for (const TGUID& g : more) list.Remove(g);
    State.ResumeTiming();
  }
}

void BM_MultiAdd254_PlainVector(benchmark::State& State) {
  const auto guids = RandomGuids(static_cast<size_t>(State.range(0)), 1);
  const auto more = RandomGuids(254, 2);
  std::vector<TGUID> list = guids;
  for (auto _ : State) {
    for (const TGUID& g : more)
      if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
    State.PauseTiming();
    list.resize(guids.size());
    State.ResumeTiming();
  }
}

BENCHMARK(BM_AcceptCheck_List)->Arg(1000)->Arg(65000);
BENCHMARK(BM_AcceptCheck_PlainVector)->Arg(1000)->Arg(65000);
BENCHMARK(BM_MultiAdd254_List)->Arg(1000)->Arg(65000);
BENCHMARK(BM_MultiAdd254_PlainVector)->Arg(1000)->Arg(65000);

}  // namespace

BENCHMARK_MAIN();
