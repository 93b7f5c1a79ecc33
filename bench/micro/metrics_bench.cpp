#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/metrics/metric.hpp"
#include "tessaran/metrics.hpp"

// What one forwarded request costs the metrics: the exchange observer (its
// request counter and its duration histogram) and the two clock readings
// around it.
static void BM_CountedRequest(benchmark::State& state) {
  for (auto _ : state) {
    const auto head = std::chrono::steady_clock::now();
    tessaran::observeExchange(1, 200, std::chrono::steady_clock::now() - head);
  }
}
BENCHMARK(BM_CountedRequest);

// One counter increment on the calling thread's block.
static void BM_CounterInc(benchmark::State& state) {
  const platform::metrics::Counters c(1);
  for (auto _ : state) c.inc();
  benchmark::DoNotOptimize(c.value());
}
BENCHMARK(BM_CounterInc);

// Reading a counter back: adds every thread's block up.
static void BM_CounterRead(benchmark::State& state) {
  const platform::metrics::Counters c(1);
  c.inc();
  for (auto _ : state) benchmark::DoNotOptimize(c.value());
}
BENCHMARK(BM_CounterRead);
