#pragma once
// What the proxy counts for its operators, and the /metrics page made of it.
// Counting costs a per-thread add on the request path; everything else is
// read when the page is asked for.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "merlowclient/client.hpp"
#include "platform/pg/pool.hpp"
#include "tessaran/forwarder.hpp"

namespace tessaran {

enum class BackEnd : unsigned { Node, Adapter };

// Every connect attempt of a forwarder's dialer.
void countDial(BackEnd kind, bool ok);

// The server's exchange observer: requests by route (the gate's label) and
// status, and their durations by route.
void observeExchange(unsigned label, int status, std::chrono::nanoseconds took);

// What the page reads besides the counters.
struct MetricsSources {
  std::shared_ptr<merlowclient::MerlowClient> client;
  // The storage node addresses the proxy was given (the non-empty entries of
  // MERLOW), read at start or not: a node dropped at start counts here and
  // in no node list.
  std::size_t storageNodesConfigured = 0;
  std::shared_ptr<Forwarder> storage;
  std::shared_ptr<Forwarder> adapter;
  std::shared_ptr<platform::pg::Pool> db;
  // Whether the server drains (none: it never does).
  std::function<bool()> draining;
};

// The whole page in the Prometheus text format; `ready` is what /readyz
// answers now (200 or not). No label carries a token, an application, a path
// or an account.
std::string metricsText(const MetricsSources& s, bool ready);

}  // namespace tessaran
