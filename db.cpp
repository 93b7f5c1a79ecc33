#include "db.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <exception>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "allow_cache.hpp"
#include "outage_store.hpp"
#include "platform/duration.hpp"
#include "platform/log/plain_log.hpp"
#include "platform/metrics/metric.hpp"
#include "platform/quote.hpp"
#include "platform/single_flight.hpp"

namespace serving {

namespace asio = boost::asio;
using platform::Error;
using platform::pg::Pool;
using platform::pg::Row;

std::shared_ptr<Pool> db;

namespace {

constexpr const char* kLookup =
    "select app.status, account_id "
    "from tessaran.api_auth_tokens tok "
    "join tessaran.api_applications app using(auth_token_id) "
    "where auth_token=$1 and app_name=$2 and tok.status = 'active'";

constexpr const char* kRegister =
    "with source as ( "
    "select auth_token_id, $1::text as app_name, default_app_state, current_timestamp, account_id "
    "from tessaran.api_auth_tokens where auth_token = $2 and status = 'active' "
    "), insert_cte as ( "
    "insert into tessaran.api_applications (auth_token_id, app_name, status, last_modified_on) "
    "select auth_token_id, app_name, default_app_state, current_timestamp from source "
    "returning status "
    ") select status, account_id from source, insert_cte";

CheckResult denied(std::int64_t account = 0) {
  return CheckResult{false, account, Error(), CheckOutcome::Denied};
}

const platform::metrics::Counters& outcomes() {
  static const platform::metrics::Counters c(kCheckOutcomes);
  return c;
}

// Answers from a (status, account_id) row; only "allow" allows, and only an
// allowed pair is remembered. A row whose account cannot be read denies: any
// stand-in account would hand the caller that account's data.
CheckResult decide(const std::string& token, const std::string& app, const Row& row) {
  platform::Result<std::int64_t> account = readAccountID(row);
  if (account.err) {
    // The token is a credential; the application names the row well enough.
    platform::log::plainLine("unreadable account id for application " + platform::quote(app) +
                             ": " + account.err.text());
    return denied();
  }
  std::string status;
  if (!row.cols.empty() && row.cols[0]) status = *row.cols[0];
  if (status == "allow") {
    cacheSaveAllow(token, app, account.value);
    if (auto* store = outageStore()) store->confirm(token, app, account.value);
    return CheckResult{true, account.value, Error(), CheckOutcome::Allowed};
  }
  if (auto* store = outageStore()) store->forget(token, app);
  return denied(account.value);
}

// Whether a failed statement is one an outage grace period covers.
bool coveredOutage(const Error& err) {
  return outageStore() != nullptr && Pool::unreachable(err);
}

// The answer while the database cannot be reached: what it allowed within
// the grace period, and "try again" for everyone else.
CheckResult duringOutage(const std::string& token, const std::string& app) {
  if (auto account = outageStore()->recall(token, app)) {
    return CheckResult{true, *account, Error(), CheckOutcome::OutageAllowed};
  }
  return CheckResult{false, 0, Error(), CheckOutcome::Unavailable};
}

// The server refuses a token that is not a UUID. PostgreSQL 15 words it
// "invalid input syntax for type uuid", hence the SQLSTATE too.
bool malformedToken(const Error& err) {
  return err.code() == "22P02" ||
         err.text().find("invalid input syntax for uuid") != std::string::npos;
}

// Any other refusal of the values themselves (e.g. bytes that are not UTF-8).
bool badValue(const Error& err) {
  return err.code().rfind("22", 0) == 0;
}

// The server quotes the refused value; it is a credential and must not reach
// the log.
std::string redacted(const std::string& text) {
  auto first = text.find('"');
  auto last = text.rfind('"');
  if (first != std::string::npos && last != first) {
    return text.substr(0, first) + "[redacted]" + text.substr(last + 1);
  }
  auto colon = text.find(": ");
  return (colon == std::string::npos ? std::string() : text.substr(0, colon + 2)) + "[redacted]";
}

// Built outside the coroutines: GCC 12 cannot keep an initializer list's
// array in a coroutine frame.
std::vector<std::string> params(const std::string& a, const std::string& b) {
  std::vector<std::string> v;
  v.reserve(2);
  v.push_back(a);
  v.push_back(b);
  return v;
}

bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

}  // namespace

platform::Result<std::int64_t> readAccountID(const Row& row) {
  if (row.cols.size() < 2) return {0, Error::make("no account column")};
  if (!row.cols[1]) return {0, Error::make("NULL")};
  const std::string& v = *row.cols[1];
  std::int64_t account = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), account);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
    return {0, Error::make(platform::quote(v) + " is not a signed 64-bit integer")};
  }
  return {account, Error()};
}

// Says once when the database goes away and once when it is back.
void tellReach(const Error& err) {
  static std::atomic<std::chrono::steady_clock::rep> since{0};
  const auto now = std::chrono::steady_clock::now();
  if (err) {
    since.store(now.time_since_epoch().count());
    platform::log::plainLine("database unreachable: " + err.text() +
                             "; allowing the pairs it allowed within " +
                             platform::formatDuration(outageStore()->grace()) +
                             ", answering 503 to others, reconnecting");
    return;
  }
  const auto down = now - std::chrono::steady_clock::time_point(
                              std::chrono::steady_clock::duration(since.load()));
  platform::log::plainLine(
      "database reachable again after " +
      platform::formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(down)));
}

void ConnectDB(const std::string& connstr, std::chrono::nanoseconds outageGrace) {
  buildAuthCache();
  setOutageGrace(outageGrace);
  auto [pool, err] = Pool::open(connstr);
  if (!err) {
    asio::io_context ctx;
    asio::co_spawn(ctx, pool->ping(), [&err](std::exception_ptr e, Error pingErr) {
      if (e) std::rethrow_exception(e);
      err = std::move(pingErr);
    });
    ctx.run();
  }
  if (err) platform::log::plainFatal("failed to open database: " + err.text() + "\n");
  if (outageStore()) pool->failFastWhileDown(tellReach);
  db = std::move(pool);
}

namespace {

// The database's answer for one pair: the lookup, and the registration when
// the application is new.
asio::awaitable<CheckResult> lookupStatus(std::string token, std::string app) {
  std::shared_ptr<Pool> pool = db;
  auto r = co_await pool->query(kLookup, params(token, app));
  if (r.err) {
    if (malformedToken(r.err)) {
      platform::log::plainLine("invalid uuid:  " + redacted(r.err.text()));
      CheckResult invalid = denied();
      invalid.outcome = CheckOutcome::InvalidToken;
      co_return invalid;
    }
    if (badValue(r.err)) co_return denied();
    if (coveredOutage(r.err)) co_return duringOutage(token, app);
    platform::log::plainFatal("uncaught error: " + r.err.text() + "\n");
  }
  if (!r.value.firstRow) {
    platform::log::plainLine("no rows from DB query!");
    co_return co_await createStatus(std::move(token), std::move(app));
  }
  co_return decide(token, app, *r.value.firstRow);
}

// Concurrent checks of the same pair share one trip to the database: when a
// cached pair expires under load, every request in flight for it would
// otherwise miss at once and open a database connection each.
platform::SingleFlight<CheckResult>& checksInFlight() {
  static platform::SingleFlight<CheckResult> flights;
  return flights;
}

}  // namespace

asio::awaitable<CheckResult> CheckStatus(std::string token, std::string app) {
  // Text parameters end at a NUL, so "token\0junk" would be checked as
  // "token".
  if (hasNul(token) || hasNul(app)) {
    countCheck(CheckOutcome::Denied);
    co_return denied();
  }
  std::pair<bool, std::int64_t> cached = cacheGetAllow(token, app);
  if (cached.first) {
    countCheck(CheckOutcome::CacheHit);
    co_return CheckResult{true, cached.second, Error(), CheckOutcome::CacheHit};
  }
  std::string key = token;
  key += '\0';
  key += app;
  std::function<asio::awaitable<CheckResult>()> work = [&token, &app]() {
    return lookupStatus(token, app);
  };
  CheckResult result = co_await checksInFlight().run(std::move(key), work);
  countCheck(result.outcome);
  co_return result;
}

asio::awaitable<CheckResult> createStatus(std::string token, std::string app) {
  std::shared_ptr<Pool> pool = db;
  auto r = co_await pool->query(kRegister, params(app, token));
  bool registeredByOther = false;
  if (r.err && r.err.code() == "23505") {
    // Another request registered the same application first: answer from
    // its row.
    registeredByOther = true;
    r = co_await pool->query(kLookup, params(token, app));
  }
  if (r.err && coveredOutage(r.err)) co_return duringOutage(token, app);
  if (r.err) platform::log::plainFatal("encountered uncaught error: " + r.err.text() + "\n");
  if (!r.value.firstRow) {
    if (auto* store = outageStore()) store->forget(token, app);
    co_return denied();
  }
  CheckResult result = decide(token, app, *r.value.firstRow);
  if (!registeredByOther) result.outcome = CheckOutcome::Registered;
  co_return result;
}

void countCheck(CheckOutcome o) {
  outcomes().inc(static_cast<std::size_t>(o));
}

std::vector<std::uint64_t> checkCounts() {
  return outcomes().values();
}

}  // namespace serving
