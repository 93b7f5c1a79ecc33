// A round trip of the access lookup statement to a PostgreSQL server on
// loopback, through the pool (an idle connection reused each time), and the
// full uncached check built on it.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db.hpp"
#include "platform/pg/pool.hpp"
#include "tests/support/pg_cluster.hpp"

namespace {

namespace asio = boost::asio;

struct Accounts {
  testsupport::PgCluster pg;
  std::string token = testsupport::newUuid();
  Accounts() {
    auto id = testsupport::seedToken(pg, token, "active", "deny", 1);
    testsupport::seedApp(pg, id, "bench", "deny");
    serving::ConnectDB(pg.connectionString());
  }
};

Accounts& accounts() {
  static Accounts a;
  return a;
}

void BM_LookupRoundTrip(benchmark::State& state) {
  Accounts& a = accounts();
  const std::vector<std::string> params = {a.token, "bench"};
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto r = co_await serving::db->query(
              "select app.status, account_id from tessaran.api_auth_tokens tok join "
              "tessaran.api_applications app using(auth_token_id) where auth_token=$1 and "
              "app_name=$2 and tok.status = 'active'",
              params);
          if (r.err || !r.value.firstRow) state.SkipWithError("lookup failed");
        }
      },
      asio::detached);
  ctx.run();
}
BENCHMARK(BM_LookupRoundTrip)->UseRealTime();

// The same statement with libpq's blocking calls, for comparison: what the
// Asio-driven path costs on top.
void BM_LookupRoundTripBlocking(benchmark::State& state) {
  Accounts& a = accounts();
  PGconn* c = PQconnectdb(a.pg.connectionString().c_str());
  const char* values[] = {a.token.c_str(), "bench"};
  for (auto _ : state) {
    PGresult* r = PQexecParams(c,
                               "select app.status, account_id from tessaran.api_auth_tokens tok "
                               "join tessaran.api_applications app using(auth_token_id) where "
                               "auth_token=$1 and app_name=$2 and tok.status = 'active'",
                               2, nullptr, values, nullptr, nullptr, 0);
    if (PQntuples(r) != 1) state.SkipWithError("lookup failed");
    PQclear(r);
  }
  PQfinish(c);
}
BENCHMARK(BM_LookupRoundTripBlocking)->UseRealTime();

// A denied pair is never remembered, so each check runs the lookup.
void BM_CheckStatusUncached(benchmark::State& state) {
  Accounts& a = accounts();
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto r = co_await serving::CheckStatus(a.token, "bench");
          if (r.allowed || r.accountID != 1) state.SkipWithError("unexpected answer");
        }
      },
      asio::detached);
  ctx.run();
}
BENCHMARK(BM_CheckStatusUncached)->UseRealTime();

}  // namespace
