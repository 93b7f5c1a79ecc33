#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "allow_cache.hpp"
#include "merlowclient/client.hpp"
#include "platform/http/message.hpp"
#include "tessaran/gate_rules.hpp"
#include "tessaran/globals.hpp"
#include "tessaran/storage_forwarder.hpp"

namespace http = platform::http;

// What the gate decides for a cached caller on a storage path, without any
// I/O: credentials, allow-cache hit, route, account header, then the storage
// rewrite of the outgoing request (its event is sampled out after the first
// hundred each second, as under load).
static void BM_GateDecisionCachedStoragePath(benchmark::State& state) {
  tessaran::initGlobals();
  serving::buildAuthCache();
  const std::string token = "0b6f1e4c-3d1a-4c55-9f57-7a1c2b3d4e5f";
  serving::cacheSaveAllow(token, "grafana", 42);
  auto client = std::make_shared<merlowclient::MerlowClient>();
  for (int i = 0; i < 3; ++i) {
    auto n = merlowclient::MerlowNode::create(
        boost::urls::url("http://10.0.0." + std::to_string(i + 1) + ":8080"));
    client->AddNodes({n});
    client->ActivateNodes({n});
  }
  http::Request in;
  in.method = "GET";
  in.target = "/graphite/render?target=a.b&from=-1h";
  in.url = http::parseRequestTarget(in.target).value;
  in.host = "proxy.example";
  in.header.add("User-Agent", "grafana/10");
  in.header.add("X-Tessaran-Auth-Token", token);
  in.header.add("X-Tessaran-App-Name", "grafana");
  in.header.add("Accept", "*/*");
  http::Context ctx;
  in.ctx = &ctx;
  const http::Headers received = in.header;
  http::Request out;
  for (auto _ : state) {
    in.header.assign(received);  // as a fresh request would arrive
    auto cred = tessaran::readCredentials(in.header);
    auto hit = serving::cacheGetAllow(cred.token, cred.app);
    auto route = tessaran::routeFor(in.url.path);
    benchmark::DoNotOptimize(route);
    in.header.set("X-Tessaran-Account", std::to_string(hit.second));
    out.url = in.url;
    out.header.assign(in.header);
    out.ctx = in.ctx;
    tessaran::storageRewrite(*client, out);
    benchmark::DoNotOptimize(out.url.host.data());
  }
}
BENCHMARK(BM_GateDecisionCachedStoragePath);

static void BM_PromPatternSearch(benchmark::State& state) {
  tessaran::initGlobals();
  const std::string path = "/prometheus/2.0/api/v1/42/query_range";
  re2::StringPiece captured;
  for (auto _ : state) {
    bool ok = RE2::PartialMatch(path, tessaran::promRE(), &captured);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_PromPatternSearch);
