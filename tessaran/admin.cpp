#include "tessaran/admin.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "outage_store.hpp"
#include "platform/duration.hpp"
#include "platform/metrics/exposition.hpp"

namespace tessaran {

namespace asio = boost::asio;
using platform::http::AdminAnswer;
using namespace std::chrono_literals;

namespace {

// A round trip this recent that went well stands for the database.
constexpr auto kFreshRoundTrip = 5s;
// A check statement of our own that takes longer than this counts as failed.
constexpr auto kCheckLimit = 1s;

// Runs a statement of our own, bounded by kCheckLimit; the failure says why
// not. A statement that runs out of time goes on by itself and is forgotten.
asio::awaitable<platform::Error> checkDatabase(std::shared_ptr<platform::pg::Pool> db) {
  struct Outcome {
    explicit Outcome(const asio::any_io_executor& ex) : timer(ex, kCheckLimit) {}
    asio::steady_timer timer;
    bool done = false;
    platform::Error err;
  };
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Outcome>(ex);
  asio::co_spawn(
      ex,
      [db, out]() -> asio::awaitable<void> {
        auto r = co_await db->query("select 1", std::vector<std::string>());
        out->err = r.err;
        out->done = true;
        out->timer.cancel();
      },
      [out](std::exception_ptr e) {
        if (!e) return;
        out->err = platform::Error::make("the check failed");
        out->done = true;
        out->timer.cancel();
      });
  boost::system::error_code ec;
  co_await out->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!out->done) co_return platform::Error::make("no answer within 1s");
  co_return out->err;
}

// Runs a statement of our own without waiting for it, one at a time: its
// outcome is what the pool learns from it.
void refreshInBackground(const std::shared_ptr<platform::pg::Pool>& db,
                         const asio::any_io_executor& ex) {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  asio::co_spawn(
      ex,
      [db]() -> asio::awaitable<void> {
        co_await db->query("select 1", std::vector<std::string>());
      },
      [](std::exception_ptr) { running = false; });
}

asio::awaitable<AdminAnswer> readiness(const MetricsSources& s) {
  AdminAnswer a;
  if (s.draining && s.draining()) {
    // Balancers are to send no new connection here.
    a.status = 503;
    a.body = "draining\n";
    co_return a;
  }
  std::vector<std::string> reasons, notes;
  if (s.db) {
    const auto st = s.db->stats();
    const bool stale = !st.lastOk || std::chrono::steady_clock::now() - st.lastAt > kFreshRoundTrip;
    if (const auto* store = serving::outageStore()) {
      // Through an outage the instance still serves the callers the
      // database allowed lately: the database does not decide readiness,
      // and the answer does not wait for it (a balancer's check would time
      // out while a pooler holds the statement). A stale view is refreshed
      // beside it; a failure there marks the pool down.
      if (stale && !s.db->down()) refreshInBackground(s.db, co_await asio::this_coro::executor);
      if (s.db->down()) {
        notes.push_back("database unreachable: " + s.db->downError().text() +
                        "; allowing the pairs it allowed within " +
                        platform::formatDuration(store->grace()));
      }
    } else if (stale) {
      if (platform::Error err = co_await checkDatabase(s.db)) {
        reasons.push_back("database: " + err.text());
      }
    }
  } else {
    reasons.push_back("database: not opened");
  }
  if (!s.client || s.client->ListActiveNodes().empty()) {
    reasons.push_back("storage: no storage node is active");
  }
  if (reasons.empty()) {
    a.body = "ready\n";
    for (const auto& n : notes) a.body += n + "\n";
    co_return a;
  }
  a.status = 503;
  for (const auto& r : reasons) a.body += r + "\n";
  co_return a;
}

}  // namespace

asio::awaitable<AdminAnswer> adminAnswer(const MetricsSources& s, std::string_view path) {
  AdminAnswer a;
  if (path == "/metrics") {
    // Readiness is judged as for /readyz, its bounded database check included.
    const bool ready = (co_await readiness(s)).status == 200;
    a.contentType = std::string(platform::metrics::kContentType);
    a.body = metricsText(s, ready);
  } else if (path == "/healthz") {
    a.body = "ok\n";
  } else if (path == "/readyz") {
    co_return co_await readiness(s);
  } else {
    a.status = 404;
    a.body = "not found\n";
  }
  co_return a;
}

}  // namespace tessaran
