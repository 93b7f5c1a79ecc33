#pragma once
// PostgreSQL connections driven by the Asio loop of the calling thread:
// libpq's non-blocking interface with waits on the socket, so that no I/O
// thread ever blocks on the database.
//
// A connection lives on one io_context: idle ones are kept per io_context and
// only handed to coroutines running there, so no connection is ever used from
// two threads.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/async_semaphore.hpp"
#include "platform/errors.hpp"
#include "platform/metrics/metric.hpp"

struct pg_conn;

namespace platform::pg {

namespace asio = boost::asio;

struct Row {
  // Column values as text; nullopt for NULL.
  std::vector<std::optional<std::string>> cols;
};

struct QueryResult {
  // Only the first row of a result is kept.
  std::optional<Row> firstRow;
};

class Pool : public std::enable_shared_from_this<Pool> {
  struct Key {};

 public:
  // Idle connections kept for reuse, over all io_contexts together.
  static constexpr std::size_t kMaxIdle = 2;
  // Statements run at once; further ones wait their turn. Without a bound,
  // a burst of uncached callers (unknown tokens cost a statement each) opens
  // a connection per request until the server refuses more ("too many
  // clients"), which ends the process.
  static constexpr std::size_t kMaxBusy = 32;

  // Checks the connection text (a URL or key=value pairs, handed to libpq
  // as it is); opens nothing yet. TLS is required unless the text or the
  // environment (PGSSLMODE) names an sslmode.
  static Result<std::shared_ptr<Pool>> open(std::string connstr);

  Pool(Key, std::string connstr, bool defaultSslMode);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens a new connection, runs an empty statement on it and closes it.
  asio::awaitable<Error> ping();

  // Runs one statement with text parameters. A failure carries the server's
  // primary message and SQLSTATE (as the Error's code), or libpq's text for a
  // connection failure. A statement that failed only because a pooled
  // connection had gone stale is run once more on a fresh connection.
  asio::awaitable<Result<QueryResult>> query(std::string sql, std::vector<std::string> params);

  // Whether a failure means that the server could not be reached (no
  // connection could be made, or it was lost, or the server or a pooler in
  // front of it refused service for now) rather than an answer the server
  // gave about the statement.
  static bool unreachable(const Error& err);

  // Told when the pool finds the server unreachable (with the failure) and
  // when it reaches it again (with no error). Runs on an I/O thread.
  using ReachNotice = std::function<void(const Error& err)>;

  // Off by default. When on (set before use), a pool that cannot reach the
  // server answers every statement at once with "database unreachable: ..."
  // instead of trying to connect for each, while one probe at a time tries
  // to reconnect, after pauses that grow from a tenth of a second to
  // kProbeMax (each shortened by up to a fifth at random, so that many
  // instances do not knock together); statements run again from its first
  // success.
  void failFastWhileDown(ReachNotice notice);
  static constexpr std::chrono::milliseconds kProbeFirst{100};
  static constexpr std::chrono::milliseconds kProbeMax{2000};

  // Whether the last attempt to reach the server failed (a connection that
  // could not be made or was lost) and none has got through since.
  bool down() const { return down_.load(std::memory_order_relaxed); }
  // The failure that took it down, or the last probe's.
  Error downError() const;

  // Idle connections held now (all io_contexts).
  std::size_t idleCount() const;

  // What the pool is doing now, and how its last round trip to the server
  // went (one the server answered, be it with an error, went well).
  struct Stats {
    std::size_t running = 0;  // statements under way, each on a connection
    std::size_t waiting = 0;  // statements waiting for their turn
    std::size_t idle = 0;
    bool lastOk = false;  // false too before the first round trip
    std::chrono::steady_clock::time_point lastAt;
  };
  Stats stats() const;

  // The duration of every statement, from its turn to its answer (a new
  // connection included), over every pool of the process.
  static const metrics::Histogram& statementSeconds();

 private:
  struct ConnDeleter {
    void operator()(pg_conn* c) const;
  };
  using Conn = std::unique_ptr<pg_conn, ConnDeleter>;

  asio::awaitable<Result<Conn>> connect();
  // Marks the server reached or not after an attempt.
  void noteReach(const Error& err, const asio::any_io_executor& ex);
  // Tries to reach the server until it answers (failFastWhileDown).
  static asio::awaitable<void> probe(std::weak_ptr<Pool> weak);
  // The answer to a statement while the server cannot be reached.
  Result<QueryResult> unreachableNow() const;
  Conn takeIdle(const void* context);
  void putIdle(const void* context, Conn conn);

  std::string connstr_;
  bool defaultSslMode_;
  std::string resolveHost_;  // looked up before each new connection
  mutable std::mutex mu_;
  std::unordered_map<const void*, std::vector<Conn>> idle_;
  std::size_t idleCount_ = 0;
  platform::AsyncSemaphore busy_{kMaxBusy};
  void noteRoundTrip(const Error& err);
  std::atomic<bool> lastOk_{false};
  std::atomic<std::chrono::steady_clock::rep> lastAt_{0};
  std::atomic<bool> down_{false};
  bool failFast_ = false;
  ReachNotice notice_;
  Error downReason_;  // under mu_
};

}  // namespace platform::pg
