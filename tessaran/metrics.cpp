/*
 * Keeps the proxy's own request and dial counters and renders them, with figures from other parts
 * of the process, as one Prometheus text page. countDial and observeExchange add to tables that
 * are built on first use; metricsText reads them at each scrape. The tables are flat, so the label
 * arrays must follow the order of the values that index them. In metricsText each family is opened
 * before its samples are written. A missing pool or client leaves its families out, while a
 * missing forwarder reads as zero.
 */
#include "tessaran/metrics.hpp"

#include <array>
#include <string_view>

#include "allow_cache.hpp"
#include "db.hpp"
#include "platform/http/server/server.hpp"
#include "platform/log/event_counts.hpp"
#include "platform/log/event_log.hpp"
#include "platform/metrics/exposition.hpp"
#include "platform/metrics/process.hpp"
#include "platform/uring/loop_ring.hpp"

#ifndef PROXY_VERSION
// Used only when the build does not define the version itself.
#define PROXY_VERSION "dev"
#endif

namespace tessaran {

namespace metrics = platform::metrics;

namespace {

// Routes by the gate's label (see Route): none, storage, prometheus.
constexpr std::array<std::string_view, 3> kRoutes = {"none", "storage", "prometheus"};
// Status codes 100 to 599 each have a counter; index 0 takes any other.
constexpr std::size_t kCodes = 501;

// 100 maps to 1, 200 to 101 and 599 to 500, the last of the 501 slots. Anything outside the range,
// such as 0 or 600, shares slot 0, so the result is always a valid index.
std::size_t codeIndex(int status) {
  return status >= 100 && status <= 599 ? static_cast<std::size_t>(status - 99) : 0;
}

// One row of kCodes counters for each route, 3 * 501 = 1503 in all. A storage request answered 200
// is counted at 1 * 501 + 101 = 602.
const metrics::Counters& requests() {
  static const metrics::Counters c(kRoutes.size() * kCodes);
  return c;
}

// The bounds are in seconds, from half a millisecond to ten seconds, with a separate series for
// each route.
const metrics::Histogram& requestSeconds() {
  static const metrics::Histogram h(
      {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10},
      kRoutes.size());
  return h;
}

// Per kind: connects that succeeded, connects that failed.
const metrics::Counters& dials() {
  static const metrics::Counters c(4);
  return c;
}

// Shared by the dial counters, the forwarder array and the 502 sums in metricsText; a new kind has
// to be added to all of them at the same position.
constexpr std::array<std::string_view, 2> kKinds = {"node", "adapter"};

// Position is the numeric value of the check outcome. A name too few would still compile and leave
// an empty label at the end, so extend this list together with the enum.
constexpr std::array<std::string_view, serving::kCheckOutcomes> kOutcomes = {
    "cache_hit",     "allowed",        "denied",     "registered",
    "invalid_token", "outage_allowed", "unavailable"};

}  // namespace

// The kind's value picks a pair of slots and the result the slot within it: a failed dial of kind
// 1 lands in 1 * 2 + 1 = 3, which the page shows as adapter, failed.
void countDial(BackEnd kind, bool ok) {
  dials().inc(static_cast<std::size_t>(kind) * 2 + (ok ? 0 : 1));
}

// A label outside kRoutes is counted as "none", which keeps both table indexes in range.
void observeExchange(unsigned label, int status, std::chrono::nanoseconds took) {
  const std::size_t route = label < kRoutes.size() ? label : 0;
  requests().inc(route * kCodes + codeIndex(status));
  requestSeconds().observe(took, route);
}

// Readiness comes in as an argument because judging it may have to wait for the database, and this
// is a plain function that cannot co_await.
std::string metricsText(const MetricsSources& s, bool ready) {
  metrics::Exposition out;

  out.family("tessaran_ready", "1 when /readyz answers 200 (the instance can do its work), else 0.",
             "gauge");
  out.sample("tessaran_ready", std::uint64_t{ready ? 1u : 0u});

  // Requests.
  const auto counts = requests().values();
  out.family("tessaran_requests_total",
             "Requests answered, by route (storage, prometheus, none for refused before routing) "
             "and status code.",
             "counter");
  // Filled while the request counters are written, so the 502 figures further down come from the
  // same reading and agree with them.
  std::array<std::uint64_t, 2> badGateway{};
  for (std::size_t r = 0; r < kRoutes.size(); ++r) {
    for (std::size_t i = 0; i < kCodes; ++i) {
      const std::uint64_t n = counts[r * kCodes + i];
      // A combination of route and code appears on the page once it has been seen; writing all
      // 1503 would mostly add zeros.
      if (n == 0) continue;
      // Undoes codeIndex: slot 101 becomes "200" again, and slot 0 is the shared one.
      const std::string code = i == 0 ? "other" : std::to_string(i + 99);
      out.sample("tessaran_requests_total", {{"route", kRoutes[r]}, {"code", code}}, n);
      // Slot 403 is status 502. Route 0 was never forwarded and is passed over; storage and
      // prometheus move down by one to line up with "node" and "adapter".
      if (i + 99 == 502 && r > 0) badGateway[r - 1] += n;
    }
  }
  out.family("tessaran_request_duration_seconds",
             "Time from a request's head read to its answer's last byte, by route.", "histogram");
  for (std::size_t r = 0; r < kRoutes.size(); ++r) {
    out.histogram("tessaran_request_duration_seconds", {{"route", kRoutes[r]}}, requestSeconds(),
                  r);
  }
  out.family("tessaran_proxy_errors_total",
             "Forwarded requests answered 502 by the proxy, by back-end kind.", "counter");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    out.sample("tessaran_proxy_errors_total", {{"kind", kKinds[k]}}, badGateway[k]);
  }

  // Access checks and the database.
  const auto checks = serving::checkCounts();
  out.family("tessaran_access_checks_total", "Access checks, by outcome.", "counter");
  for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
    out.sample("tessaran_access_checks_total", {{"outcome", kOutcomes[o]}}, checks[o]);
  }
  out.family("tessaran_db_statement_duration_seconds",
             "Duration of database statements, from their turn to their answer.", "histogram");
  // Read through a static function, so the histogram is on the page even when no pool was opened.
  out.histogram("tessaran_db_statement_duration_seconds", {},
                platform::pg::Pool::statementSeconds());
  if (s.db) {
    out.family("tessaran_db_up",
               "1 while the database answers, 0 from a failed connection or a lost one until it "
               "answers again.",
               "gauge");
    out.sample("tessaran_db_up", std::uint64_t{s.db->down() ? 0u : 1u});
    const auto st = s.db->stats();
    out.family("tessaran_db_statements_running", "Database statements under way.", "gauge");
    out.sample("tessaran_db_statements_running", st.running);
    out.family("tessaran_db_statements_waiting",
               "Database statements waiting for one of the 32 turns.", "gauge");
    out.sample("tessaran_db_statements_waiting", st.waiting);
    out.family("tessaran_db_connections_open",
               "Database connections open (idle and running a statement).", "gauge");
    // The pool gives no total of its own here; 3 running and 5 idle make 8 open. Both numbers come
    // from the one stats reading above.
    out.sample("tessaran_db_connections_open", st.running + st.idle);
    out.family("tessaran_db_connections_idle", "Database connections kept idle.", "gauge");
    out.sample("tessaran_db_connections_idle", st.idle);
  }
  out.family("tessaran_allow_cache_entries", "Allowed pairs held by the allow cache.", "gauge");
  out.sample("tessaran_allow_cache_entries", static_cast<std::uint64_t>(serving::cacheEntries()));
  out.family("tessaran_allow_cache_capacity", "Entries the allow cache can hold.", "gauge");
  out.sample("tessaran_allow_cache_capacity",
             static_cast<std::uint64_t>(serving::AllowCache::kCapacity));

  // Back ends.
  const auto d = dials().values();
  out.family("tessaran_backend_dials_total", "Connect attempts to back ends, by kind and result.",
             "counter");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    out.sample("tessaran_backend_dials_total", {{"kind", kKinds[k]}, {"result", "ok"}}, d[k * 2]);
    out.sample("tessaran_backend_dials_total", {{"kind", kKinds[k]}, {"result", "failed"}},
               d[k * 2 + 1]);
  }
  // Same order as kKinds. Either pointer may be null.
  const std::array<const Forwarder*, 2> forwarders = {s.storage.get(), s.adapter.get()};
  out.family("tessaran_backend_connections_open", "Back-end connections open, by kind.", "gauge");
  // Zeroed first, so a kind without a forwarder still gets its samples. The readings are kept for
  // the idle gauge below, which then matches the open one.
  std::array<platform::http::Transport::ConnectionStats, 2> conns{};
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    if (forwarders[k] != nullptr) conns[k] = forwarders[k]->connectionStats();
    // A count below zero is shown as 0; cast to unsigned, -1 would become a huge number.
    out.sample("tessaran_backend_connections_open", {{"kind", kKinds[k]}},
               static_cast<std::uint64_t>(conns[k].open > 0 ? conns[k].open : 0));
  }
  out.family("tessaran_backend_connections_idle",
             "Back-end connections idle in the pools, by kind.", "gauge");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    out.sample("tessaran_backend_connections_idle", {{"kind", kKinds[k]}}, conns[k].idle);
  }

  // Storage nodes and the health watch.
  out.family("tessaran_storage_nodes_configured",
             "Storage node addresses the proxy was given, whether their state could be read at "
             "start or not.",
             "gauge");
  // Written outside the client test, so the configured number can be seen even when there is no
  // client to list the nodes.
  out.sample("tessaran_storage_nodes_configured",
             static_cast<std::uint64_t>(s.storageNodesConfigured));
  if (s.client) {
    out.family("tessaran_storage_nodes", "Storage nodes by state (entries of the node lists).",
               "gauge");
    out.sample("tessaran_storage_nodes", {{"state", "active"}},
               static_cast<std::uint64_t>(s.client->ListActiveNodes().size()));
    out.sample("tessaran_storage_nodes", {{"state", "inactive"}},
               static_cast<std::uint64_t>(s.client->ListInactiveNodes().size()));
  }
  const auto& watch = merlowclient::watchCycleSeconds();
  out.family("tessaran_health_watch_cycles_total", "Completed health-watch cycles.", "counter");
  // The last cumulative bucket takes in all observations, so it serves as the number of cycles and
  // no separate counter is needed.
  out.sample("tessaran_health_watch_cycles_total", watch.snapshot().cumulative.back());
  out.family("tessaran_health_watch_cycle_duration_seconds", "Duration of health-watch cycles.",
             "histogram");
  out.histogram("tessaran_health_watch_cycle_duration_seconds", {}, watch);
  if (s.client) {
    // Without a last cycle to report the family is left out, as a zero would read as a cycle
    // completed in 1970.
    if (auto last = s.client->lastWatchCycle()) {
      out.family("tessaran_health_watch_last_cycle_timestamp_seconds",
                 "When the last health-watch cycle completed, in seconds since the epoch.",
                 "gauge");
      // The floating-point duration keeps the fraction: 1500 ms after the epoch is written as 1.5.
      out.sample("tessaran_health_watch_last_cycle_timestamp_seconds", {},
                 std::chrono::duration<double>(last->time_since_epoch()).count());
    }
  }

  // Clients.
  const auto cc = platform::http::connectionCounts();
  out.family("tessaran_client_connections_open", "Client connections open.", "gauge");
  // Open connections are the difference of two running totals. Should closed be ahead, say 11
  // against 10 accepted, the gauge shows 0.
  out.sample("tessaran_client_connections_open",
             cc.accepted >= cc.closed ? cc.accepted - cc.closed : 0);
  out.family("tessaran_client_connections_accepted_total", "Client connections accepted.",
             "counter");
  out.sample("tessaran_client_connections_accepted_total", cc.accepted);
  out.family("tessaran_accept_errors_total",
             "Failed accepts that were retried (for example out of descriptors).", "counter");
  out.sample("tessaran_accept_errors_total", cc.acceptErrors);

  // How the event loops do their socket I/O.
  const auto loops = platform::uring::loopCounts();
  out.family("tessaran_event_loops", "Event loops serving connections, by how they do socket I/O.",
             "gauge");
  // The loop counts are signed, so they get the same floor at zero as the back-end connections.
  auto count = [](std::int64_t v) { return static_cast<std::uint64_t>(v > 0 ? v : 0); };
  out.sample("tessaran_event_loops", {{"io", "io_uring"}}, count(loops.ring));
  out.sample("tessaran_event_loops", {{"io", "epoll"}}, count(loops.reactor));
  out.family("tessaran_io_uring_completions_dropped_total",
             "Socket I/O completions the kernel dropped because a loop's ring overflowed.",
             "counter");
  out.sample("tessaran_io_uring_completions_dropped_total", loops.droppedCompletions);

  // The event log.
  const auto ev = platform::log::eventCounts();
  out.family("tessaran_events_total", "Events written to the event log, by level.", "counter");
  // The level's numeric value is the index into both the written and the dropped counts.
  constexpr auto info = static_cast<std::size_t>(platform::log::Level::Info);
  constexpr auto error = static_cast<std::size_t>(platform::log::Level::Error);
  out.sample("tessaran_events_total", {{"level", "info"}}, ev.written[info]);
  out.sample("tessaran_events_total", {{"level", "error"}}, ev.written[error]);
  out.family("tessaran_events_dropped_total", "Events dropped by sampling, by level.", "counter");
  out.sample("tessaran_events_dropped_total", {{"level", "info"}}, ev.dropped[info]);
  out.sample("tessaran_events_dropped_total", {{"level", "error"}}, ev.dropped[error]);

  // The process.
  metrics::writeProcessMetrics(out);
  out.family("tessaran_build_info", "The proxy's version.", "gauge");
  // The value is a constant 1; the information is in the label, which queries can join to other
  // series.
  out.sample("tessaran_build_info", {{"version", PROXY_VERSION}}, std::uint64_t{1});
  return out.text();
}

}  // namespace tessaran
