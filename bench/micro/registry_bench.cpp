/*
 * Times ListActiveNodes on a client holding ten nodes, which are added and then activated before
 * the loop so that setup stays out of the measurement.
 */
#include <benchmark/benchmark.h>

#include "merlowclient/client.hpp"

static void BM_ListActiveNodes10(benchmark::State& state) {
  merlowclient::MerlowClient c;
  merlowclient::NodeList nodes;
  for (int i = 0; i < 10; ++i) {
    nodes.push_back(merlowclient::MerlowNode::create(
        boost::urls::url("http://node" + std::to_string(i) + ":8080")));
  }
  c.AddNodes(nodes);
  c.ActivateNodes(nodes);
  for (auto _ : state) {
    auto copy = c.ListActiveNodes();
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_ListActiveNodes10);
