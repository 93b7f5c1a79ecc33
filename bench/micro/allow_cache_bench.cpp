/*
 * Times lookups and saves on one cache of 1000 pairs, filled on first use outside the timed loops
 * and shared by the benchmarks and their threads.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "allow_cache.hpp"

namespace {

constexpr int kPairs = 1000;

// kPairs token/application pairs, all stored.
struct Filled {
  std::vector<std::string> tokens;
  serving::AllowCache cache;
  Filled() {
    for (int i = 0; i < kPairs; ++i) {
      tokens.push_back("eyJhbGciOiJIUzI1NiJ9.token-" + std::to_string(i) + ".c2lnbmF0dXJl");
      cache.save(tokens.back(), "grafana", i + 1);
    }
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

// A lookup that finds its pair: the path every repeated request takes.
void BM_AllowCacheHit(benchmark::State& state) {
  auto& [tokens, cache] = filled();
  // Threads 0 and 1 start at tokens 0 and 97, so they don't begin on the same key.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto found = cache.get(tokens[i % kPairs], "grafana");
    benchmark::DoNotOptimize(found);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowCacheHit);
BENCHMARK(BM_AllowCacheHit)->Threads(2)->UseRealTime();

void BM_AllowCacheSave(benchmark::State& state) {
  auto& [tokens, cache] = filled();
  std::size_t i = 0;
  for (auto _ : state) {
    // Index 1003 wraps to token 3 with account 4, as first stored, so a save replaces a pair
    // instead of adding one.
    cache.save(tokens[i % kPairs], "grafana", static_cast<std::int64_t>(i % kPairs) + 1);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowCacheSave);

}  // namespace
