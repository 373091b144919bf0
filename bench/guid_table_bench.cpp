// The process-wide timing table under a flood of made-up senders, beside a
// plain std::map guarded by a std::mutex doing the same work:
// - a look-up of a live source with the table holding N other sources;
// - an add of a new source each time, the table held at its cap (ours trims
//   the least recently used eighth; the reference erases its oldest entry).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "../tests/support/forged_guid.h"
#include "foundation/fmxZkoTypesThreads.h"

namespace kelvora {
namespace {

const TGUID kLive = ForgedGuid(0xFFFFFFFFu);

void BM_TableLookup(benchmark::State& State) {
  ClearAllGUID();
  const auto n = static_cast<uint32_t>(State.range(0));
  for (uint32_t i = 0; i < n; ++i) GetGUIDInfoWithCreate(ForgedGuid(i), 0, true);
  GetGUIDInfoWithCreate(kLive, 0, true);
  for (auto _ : State) benchmark::DoNotOptimize(GetGUIDInfo(kLive));
  ClearAllGUID();
}
BENCHMARK(BM_TableLookup)->Arg(16)->Arg(1024)->Arg(4000);

void BM_PlainMapLookup(benchmark::State& State) {
  std::mutex lock;
  std::map<TGUID, std::shared_ptr<int>> table;
  const auto n = static_cast<uint32_t>(State.range(0));
  for (uint32_t i = 0; i < n; ++i) table.emplace(ForgedGuid(i), std::make_shared<int>(0));
  table.emplace(kLive, std::make_shared<int>(0));
  for (auto _ : State) {
    std::lock_guard<std::mutex> guard(lock);
    benchmark::DoNotOptimize(table.find(kLive)->second);
  }
}
BENCHMARK(BM_PlainMapLookup)->Arg(16)->Arg(1024)->Arg(4000);

void BM_TableFloodAdd(benchmark::State& State) {
  ClearAllGUID();
  uint32_t next = 0;
  for (auto _ : State) benchmark::DoNotOptimize(GetGUIDInfoWithCreate(ForgedGuid(next++), 0, true));
  State.counters["entries"] = GetGUIDInfoCount();
  ClearAllGUID();
}
BENCHMARK(BM_TableFloodAdd);

void BM_PlainMapFloodAdd(benchmark::State& State) {
  std::mutex lock;
  std::map<TGUID, std::shared_ptr<int>> table;
  std::deque<TGUID> order;
  uint32_t next = 0;
  for (auto _ : State) {
    std::lock_guard<std::mutex> guard(lock);
    const TGUID g = ForgedGuid(next++);
    if (table.size() >= static_cast<size_t>(kKoGUIDInfoLimit)) {
      table.erase(order.front());
      order.pop_front();
    }
    benchmark::DoNotOptimize(table.emplace(g, std::make_shared<int>(0)));
    order.push_back(g);
  }
}
BENCHMARK(BM_PlainMapFloodAdd);

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
