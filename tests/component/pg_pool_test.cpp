// The database pool against a real PostgreSQL server.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/pg/pool.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/run_await.hpp"
#include "tests/support/silent_listener.hpp"

namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;
using platform::pg::Pool;
using platform::pg::QueryResult;
using testsupport::PgCluster;
using testsupport::runAwait;

std::shared_ptr<Pool> mustOpen(const std::string& connstr) {
  auto [pool, err] = Pool::open(connstr);
  EXPECT_FALSE(err) << err.text();
  return pool;
}

Result<QueryResult> query(asio::io_context& ctx, Pool& pool, std::string sql,
                          std::vector<std::string> params = {}) {
  return runAwait(ctx, pool.query(std::move(sql), std::move(params)));
}

std::string first(const Result<QueryResult>& r) {
  EXPECT_FALSE(r.err) << r.err.text();
  if (r.err || !r.value.firstRow || r.value.firstRow->cols.empty()) return "<none>";
  return r.value.firstRow->cols[0].value_or("<null>");
}

template <class F>
bool pollUntil(F pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Runs `a` for a bounded while; nullopt when it has not ended by then (a
// connect that waits for ever).
template <class T>
std::optional<T> runBounded(asio::io_context& ctx, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(a), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.restart();
  ctx.run_for(std::chrono::seconds(20));
  return out;
}

// Sets (or, given nullptr, removes) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// This process's TCP sockets connected to 127.0.0.1:port.
std::vector<int> socketsTo(std::uint16_t port) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      fds.push_back(fd);
    }
  }
  ::closedir(dir);
  return fds;
}

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = std::make_unique<PgCluster>(); }
  static void TearDownTestSuite() { pg_.reset(); }
  void SetUp() override { pool_ = mustOpen(pg_->connectionString()); }

  // A session of its own that holds an advisory lock, so that statements
  // waiting for it stay running; null when it cannot connect.
  static PGconn* holdAdvisoryLock(int key) {
    PGconn* holder = PQconnectdb(("host=" + pg_->dir() + " port=" + std::to_string(pg_->port()) +
                                  " user=postgres dbname=postgres")
                                     .c_str());
    if (PQstatus(holder) != CONNECTION_OK) {
      PQfinish(holder);
      return nullptr;
    }
    PQclear(PQexec(holder, ("select pg_advisory_lock(" + std::to_string(key) + ")").c_str()));
    return holder;
  }

  static std::unique_ptr<PgCluster> pg_;
  std::shared_ptr<Pool> pool_;
  asio::io_context ctx_;
};
std::unique_ptr<PgCluster> PoolTest::pg_;

TEST_F(PoolTest, ResultsAndFailuresOfStatements) {
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::optional<std::vector<std::optional<std::string>>> row;
    std::string errText, code;
  };
  const Case cases[] = {
      {"select $1::text, null, $2::bigint",
       {"a b", "-9223372036854775808"},
       std::vector<std::optional<std::string>>{"a b", std::nullopt, "-9223372036854775808"},
       "",
       ""},
      {"select x from generate_series(7, 9) x",
       {},
       std::vector<std::optional<std::string>>{"7"},
       "",
       ""},
      {"select 1 where false", {}, std::nullopt, "", ""},
      {"select $1::uuid",
       {"abc"},
       std::nullopt,
       R"(invalid input syntax for type uuid: "abc")",
       "22P02"},
      {"select * from nosuch", {}, std::nullopt, R"(relation "nosuch" does not exist)", "42P01"},
      {"select 1/0", {}, std::nullopt, "division by zero", "22012"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = query(ctx_, *pool_, c.sql, c.params);
    EXPECT_EQ(r.err.text(), c.errText);
    EXPECT_EQ(r.err.code(), c.code);
    ASSERT_EQ(r.value.firstRow.has_value(), c.row.has_value());
    if (c.row) {
      EXPECT_EQ(r.value.firstRow->cols, *c.row);
    }
  }
  // A failed statement leaves its connection fit for reuse.
  EXPECT_EQ(pool_->idleCount(), 1u);
}

TEST_F(PoolTest, IdleConnectionsAreReusedOnlyOnTheirOwnContext) {
  const std::string pidSql = "select pg_backend_pid()";
  std::string a1 = first(query(ctx_, *pool_, pidSql));
  std::string a2 = first(query(ctx_, *pool_, pidSql));
  EXPECT_EQ(a1, a2);

  asio::io_context other;
  std::string b = first(query(other, *pool_, pidSql));
  EXPECT_NE(b, a1);
  EXPECT_EQ(pool_->idleCount(), 2u);
  EXPECT_EQ(first(query(ctx_, *pool_, pidSql)), a1);
  EXPECT_EQ(first(query(other, *pool_, pidSql)), b);

  // Beyond two idle connections, a returned one is closed.
  asio::io_context third;
  std::string c = first(query(third, *pool_, pidSql));
  EXPECT_EQ(pool_->idleCount(), 2u);
  EXPECT_TRUE(pollUntil([&] {
    return pg_->scalar("select count(*) from pg_stat_activity where pid = $1", {c}) == "0";
  }));
}

// Statements waiting on the server do not hold up the thread: all of them
// are in flight at once, each on its own connection.
TEST_F(PoolTest, ConcurrentStatementsRunAtOnceOnOneThread) {
  PGconn* holder = holdAdvisoryLock(4711);
  ASSERT_NE(holder, nullptr);

  constexpr int kStatements = 12;
  std::vector<Result<QueryResult>> results(kStatements);
  for (int i = 0; i < kStatements; ++i) {
    asio::co_spawn(
        ctx_,
        [](std::shared_ptr<Pool> pool, Result<QueryResult>* out) -> asio::awaitable<void> {
          *out = co_await pool->query(
              "select pg_backend_pid() from (select pg_advisory_xact_lock_shared(4711)) l", {});
        }(pool_, &results[i]),
        asio::detached);
  }
  std::thread runner([&] { ctx_.run(); });
  bool allWaiting = pollUntil([&] {
    return pg_->scalar(
               "select count(*) from pg_locks where locktype = 'advisory' and not granted") ==
           std::to_string(kStatements);
  });
  PQclear(PQexec(holder, "select pg_advisory_unlock(4711)"));
  runner.join();
  PQfinish(holder);
  EXPECT_TRUE(allWaiting);
  std::set<std::string> pids;
  for (const auto& r : results) pids.insert(first(r));
  EXPECT_EQ(pids.size(), static_cast<std::size_t>(kStatements));
  EXPECT_EQ(pool_->idleCount(), Pool::kMaxIdle);
}

// More statements at once than the pool runs: the rest wait their turn
// instead of opening a connection each (a burst of uncached callers would
// otherwise exhaust the server's connections), and all of them complete.
TEST_F(PoolTest, StatementsBeyondTheBoundWaitTheirTurn) {
  PGconn* holder = holdAdvisoryLock(4712);
  ASSERT_NE(holder, nullptr);

  constexpr int kStatements = static_cast<int>(Pool::kMaxBusy) + 8;
  std::vector<Result<QueryResult>> results(kStatements);
  asio::io_context other;
  for (int i = 0; i < kStatements; ++i) {
    asio::co_spawn(
        i % 2 ? other : ctx_,
        [](std::shared_ptr<Pool> pool, Result<QueryResult>* out) -> asio::awaitable<void> {
          *out = co_await pool->query(
              "select pg_backend_pid() from (select pg_advisory_xact_lock_shared(4712)) l", {});
        }(pool_, &results[i]),
        asio::detached);
  }
  std::thread runner([&] { ctx_.run(); });
  std::thread runner2([&] { other.run(); });
  auto blocked = [&] {
    return pg_->scalar("select count(*) from pg_locks where locktype = 'advisory' and not granted");
  };
  const std::string bound = std::to_string(Pool::kMaxBusy);
  bool reachedBound = pollUntil([&] { return blocked() == bound; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string afterWhile = blocked();
  PQclear(PQexec(holder, "select pg_advisory_unlock(4712)"));
  runner.join();
  runner2.join();
  PQfinish(holder);
  EXPECT_TRUE(reachedBound);
  EXPECT_EQ(afterWhile, bound);
  for (const auto& r : results) EXPECT_NE(first(r), "<none>");
}

// A pooled connection the server has dropped is not an outage: the
// statement runs again on a fresh connection and the dead one is let go.
TEST_F(PoolTest, StalePooledConnectionIsReplaced) {
  const std::string pidSql = "select pg_backend_pid()";
  for (const char* how : {"terminated", "restarted"}) {
    SCOPED_TRACE(how);
    std::string before = first(query(ctx_, *pool_, pidSql));
    if (std::string(how) == "terminated") {
      EXPECT_EQ(pg_->scalar("select pg_terminate_backend($1)", {before}), "t");
      EXPECT_TRUE(pollUntil([&] {
        return pg_->scalar("select count(*) from pg_stat_activity where pid = $1", {before}) == "0";
      }));
    } else {
      pg_->restart();
    }
    auto r = query(ctx_, *pool_, pidSql);
    EXPECT_NE(first(r), before);
    EXPECT_EQ(pool_->idleCount(), 1u);
  }
}

TEST(PoolFailures, UnreachableServerAndMalformedText) {
  asio::io_context ctx;
  // A port nothing listens on: taken from a server that is gone.
  std::uint16_t port;
  {
    PgCluster gone({.ssl = false, .password = "", .accountsSchema = false});
    port = gone.port();
  }
  auto pool = mustOpen("host=127.0.0.1 port=" + std::to_string(port) + " sslmode=disable");
  Error err = runAwait(ctx, pool->ping());
  EXPECT_NE(err.text().find("Connection refused"), std::string::npos) << err.text();
  EXPECT_NE(err.text().back(), '\n');
  auto r = query(ctx, *pool, "select 1");
  EXPECT_NE(r.err.text().find("Connection refused"), std::string::npos) << r.err.text();
  EXPECT_EQ(r.err.code(), "");

  for (const char* text : {"host=127.0.0.1 bogus=1", "postgresql://[::1/x", "host='unclosed"}) {
    SCOPED_TRACE(text);
    auto [p, e] = Pool::open(text);
    EXPECT_TRUE(e);
    EXPECT_FALSE(p);
  }
}

// A host name is looked up on the loop (libpq would block the thread on it)
// and the connection still reaches the server; an unknown name fails.
TEST_F(PoolTest, HostNamesAreResolvedWithoutBlocking) {
  asio::io_context ctx;
  std::string text = pg_->connectionString();
  auto at = text.find("127.0.0.1");
  ASSERT_NE(at, std::string::npos) << text;
  auto byName = mustOpen(text.substr(0, at) + "localhost" + text.substr(at + 9));
  auto r = query(ctx, *byName, "select 1");
  ASSERT_FALSE(r.err) << r.err.text();
  auto unknown = mustOpen("host=no-such-host.invalid port=5432 sslmode=disable");
  Error err = runAwait(ctx, unknown->ping());
  EXPECT_NE(err.text().find("could not translate host name \"no-such-host.invalid\""),
            std::string::npos)
      << err.text();
}

// TLS is required unless the connection text (in either form) or PGSSLMODE
// says otherwise; an sslmode in the text beats the default.
TEST(PoolTls, RequiredByDefault) {
  ::unsetenv("PGSSLMODE");
  PgCluster tls({.ssl = true, .password = "s3cret", .accountsSchema = false});
  PgCluster plain({.ssl = false, .password = "", .accountsSchema = false});
  auto url = [](PgCluster& pg, const std::string& query) {
    return "postgresql://postgres:s3cret@127.0.0.1:" + std::to_string(pg.port()) + "/postgres" +
           query;
  };
  struct Case {
    std::string name, connstr, env;
    std::string ssl;  // "t" or "f" when it connects, "" when it must fail
  };
  const Case cases[] = {
      {"tls server, key=value", tls.connectionString(), "", "t"},
      {"tls server, url", url(tls, ""), "", "t"},
      {"tls server, sslmode=disable", tls.connectionString() + " sslmode=disable", "", "f"},
      {"tls server, url sslmode=disable", url(tls, "?sslmode=disable"), "", "f"},
      {"tls server, no password", "host=127.0.0.1 user=postgres port=" + std::to_string(tls.port()),
       "", ""},
      {"plain server, key=value", plain.connectionString(false), "", ""},
      {"plain server, url", url(plain, ""), "", ""},
      {"plain server, sslmode=disable", plain.connectionString(false) + " sslmode=disable", "",
       "f"},
      {"plain server, url sslmode=prefer", url(plain, "?sslmode=prefer"), "", "f"},
      {"plain server, PGSSLMODE", plain.connectionString(false), "disable", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.env.empty()) ::setenv("PGSSLMODE", c.env.c_str(), 1);
    auto pool = mustOpen(c.connstr);
    ::unsetenv("PGSSLMODE");
    asio::io_context ctx;
    Error err = runAwait(ctx, pool->ping());
    if (c.ssl.empty()) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(first(query(ctx, *pool, "select ssl from pg_stat_ssl where pid = pg_backend_pid()")),
              c.ssl);
  }
}

// libpq keeps connect_timeout only in its blocking connect; the pool keeps
// it for its own connects, from the text or the environment, so a server
// that takes the connection and never answers fails the connect instead of
// holding it for ever.
TEST(PoolFailures, ConnectTimeoutEndsAConnectWithoutAnswer) {
  testsupport::SilentListener silent;
  const std::string address = "host=127.0.0.1 port=" + std::to_string(silent.port());
  const std::string attempt =
      "connection to server at \"127.0.0.1\", port " + std::to_string(silent.port()) + " failed: ";
  const std::string expired = attempt + "timeout expired";
  struct Case {
    std::string name, connstr;
    const char* env;  // PGCONNECT_TIMEOUT; nullptr: unset
    bool viaQuery;    // a statement's connect rather than the start-up ping
    std::string failure;
  };
  const Case cases[] = {
      {"in the text", address + " connect_timeout=1 sslmode=disable", nullptr, false, expired},
      // With TLS required the wait is for the answer to the TLS request.
      {"from the environment", address, "1", true, expired},
      // Refused at once, as libpq's blocking connect refuses them.
      {"not a number", address + " connect_timeout=1s sslmode=disable", nullptr, false,
       attempt + R"(invalid integer value "1s" for connection option "connect_timeout")"},
      {"empty", address + " connect_timeout='' sslmode=disable", nullptr, false,
       attempt + R"(invalid integer value "" for connection option "connect_timeout")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("PGCONNECT_TIMEOUT", c.env);
    auto pool = mustOpen(c.connstr);
    asio::io_context ctx;
    std::optional<Error> err;
    if (c.viaQuery) {
      auto r = runBounded(ctx, pool->query("select 1", {}));
      if (r) err = r->err;
    } else {
      err = runBounded(ctx, pool->ping());
    }
    ASSERT_TRUE(err.has_value()) << "the connect is still waiting";
    EXPECT_EQ(err->text(), c.failure);
  }
}

// Zero and negative limits mean none, and a limit does not get in the way of
// a server that answers. libpq sets keepalives and tcp_user_timeout
// on the socket itself; they reach the pool's connections too.
TEST_F(PoolTest, ConnectionSettingsReachTheConnection) {
  for (const char* limit : {"0", "-3", "' 2 '", "10"}) {
    SCOPED_TRACE(limit);
    auto pool = mustOpen(pg_->connectionString() + " connect_timeout=" + limit);
    EXPECT_EQ(first(query(ctx_, *pool, "select 1")), "1");
  }

  auto pool =
      mustOpen(pg_->connectionString() + " keepalives=1 keepalives_idle=77 tcp_user_timeout=12345");
  ASSERT_EQ(first(query(ctx_, *pool, "select 1")), "1");
  std::vector<int> fds = socketsTo(pg_->port());
  ASSERT_EQ(fds.size(), 1u);
  int keepalive = 0, idle = 0;
  unsigned userTimeout = 0;
  socklen_t len = sizeof keepalive;
  ASSERT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
  len = sizeof idle;
  ASSERT_EQ(::getsockopt(fds[0], IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  len = sizeof userTimeout;
  ASSERT_EQ(::getsockopt(fds[0], IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &len), 0);
  EXPECT_EQ(keepalive, 1);
  EXPECT_EQ(idle, 77);
  EXPECT_EQ(userTimeout, 12345u);
}

}  // namespace

namespace {

// Whether a failure is the server's answer about the statement or a server
// out of reach: only the latter may be taken for an outage.
TEST(PoolFailures, UnreachableTellsAnOutageFromAnAnswer) {
  const struct {
    const char* code;
    bool unreachable;
  } cases[] = {
      {"", true},        // libpq's own: refused, lost, timed out
      {"08006", true},   // connection failure
      {"08001", true},   // could not establish the connection
      {"57P01", true},   // administrator shutdown
      {"57P02", true},   // crash shutdown
      {"57P03", true},   // cannot connect now (starting up)
      {"22P02", false},  // invalid text representation (a token that is no UUID)
      {"23505", false},  // unique violation (a registration raced)
      {"42P01", false},  // undefined table
      {"57014", false},  // statement cancelled: an answer, not the server going
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SQLSTATE \"") + c.code + "\"");
    EXPECT_EQ(Pool::unreachable(Error::make("some failure", c.code)), c.unreachable);
  }
  EXPECT_FALSE(Pool::unreachable(Error()));
}

// The pool's coroutines on a thread of their own, as on one of the proxy's
// I/O threads: the reconnect probe lives there between statements.
class LoopThread {
 public:
  LoopThread() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }

  // One statement, run there; the test fails it when no answer comes in time.
  Result<QueryResult> query(const std::shared_ptr<Pool>& pool, const std::string& sql) {
    auto done = std::make_shared<std::promise<Result<QueryResult>>>();
    auto answer = done->get_future();
    asio::co_spawn(ctx_, pool->query(sql, {}), [done](std::exception_ptr e, Result<QueryResult> r) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value(std::move(r));
      }
    });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to \"" << sql << "\"";
      return {{}, Error::make("no answer")};
    }
    return answer.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// What the pool told about reaching the server, in order.
class Notices {
 public:
  Pool::ReachNotice sink() {
    return [this](const Error& err) {
      std::lock_guard lk(mu_);
      told_.push_back(err);
    };
  }
  std::vector<Error> told() const {
    std::lock_guard lk(mu_);
    return told_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Error> told_;
};

// With fail-fast on, a server that goes away is noticed once, statements
// fail at once while it is away instead of trying to connect each, and the
// pool finds the server again by itself.
TEST_F(PoolTest, FailsFastWhileTheServerIsAwayAndReconnectsByItself) {
  struct Restart {  // the suite's server runs again whatever happens here
    PgCluster& pg;
    ~Restart() {
      if (!pg.running()) pg.start();
    }
  } restart{*pg_};
  Notices notices;
  pool_->failFastWhileDown(notices.sink());
  LoopThread loop;
  ASSERT_EQ(first(loop.query(pool_, "select 1")), "1");
  ASSERT_EQ(pool_->idleCount(), 1u);
  EXPECT_FALSE(pool_->down());
  EXPECT_TRUE(notices.told().empty());

  pg_->stop();
  // The pooled connection is gone, and so is the server: the first statement
  // tries and fails with what kept it out.
  auto r = loop.query(pool_, "select 1");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Pool::unreachable(r.err)) << r.err.text() << " [" << r.err.code() << "]";
  EXPECT_FALSE(r.err.text().starts_with("database unreachable: ")) << r.err.text();
  EXPECT_TRUE(pool_->down());
  ASSERT_EQ(notices.told().size(), 1u);
  EXPECT_TRUE(notices.told()[0]);
  EXPECT_EQ(notices.told()[0].text(), r.err.text());

  // Later ones fail at once, naming the failure, and are told no more.
  for (int i = 0; i < 20; ++i) {
    auto later = loop.query(pool_, "select 1");
    ASSERT_TRUE(later.err) << i;
    EXPECT_TRUE(later.err.text().starts_with("database unreachable: ")) << later.err.text();
    EXPECT_TRUE(Pool::unreachable(later.err)) << later.err.text();
  }
  EXPECT_TRUE(pool_->down());
  EXPECT_EQ(notices.told().size(), 1u);
  EXPECT_TRUE(pool_->downError());
  EXPECT_EQ(pool_->stats().running, 0u);

  pg_->start();
  EXPECT_TRUE(pollUntil([&] { return !pool_->down(); })) << pool_->downError().text();
  ASSERT_EQ(notices.told().size(), 2u);
  EXPECT_FALSE(notices.told()[1]) << notices.told()[1].text();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first(loop.query(pool_, "select 1")), "1") << i;
  }
  EXPECT_FALSE(pool_->down());
  EXPECT_EQ(notices.told().size(), 2u);

  // And a second outage is noticed and left the same way.
  pg_->stop();
  EXPECT_TRUE(loop.query(pool_, "select 1").err);
  EXPECT_TRUE(pool_->down());
  EXPECT_TRUE(loop.query(pool_, "select 1").err.text().starts_with("database unreachable: "));
  pg_->start();
  EXPECT_TRUE(pollUntil([&] { return !pool_->down(); })) << pool_->downError().text();
  EXPECT_EQ(first(loop.query(pool_, "select 1")), "1");
  const auto told = notices.told();
  ASSERT_EQ(told.size(), 4u);
  EXPECT_TRUE(told[2]);
  EXPECT_FALSE(told[3]);
}

// Without fail-fast, every statement tries the server (as before the
// setting), and nothing reconnects in the background.
TEST_F(PoolTest, WithoutFailFastEveryStatementTriesTheServer) {
  struct Restart {
    PgCluster& pg;
    ~Restart() {
      if (!pg.running()) pg.start();
    }
  } restart{*pg_};
  LoopThread loop;
  ASSERT_EQ(first(loop.query(pool_, "select 1")), "1");
  pg_->stop();
  for (int i = 0; i < 3; ++i) {
    auto r = loop.query(pool_, "select 1");
    ASSERT_TRUE(r.err) << i;
    EXPECT_FALSE(r.err.text().starts_with("database unreachable: ")) << r.err.text();
    EXPECT_NE(r.err.text().find("Connection refused"), std::string::npos) << r.err.text();
  }
  pg_->start();
  EXPECT_EQ(first(loop.query(pool_, "select 1")), "1");
}

}  // namespace
