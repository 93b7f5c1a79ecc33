#pragma once
// PostgreSQL connections driven by the Asio loop of the calling thread:
// libpq's non-blocking interface with waits on the socket, so that no I/O
// thread ever blocks on the database.
//
// A connection lives on one io_context: idle ones are kept per io_context and
// only handed to coroutines running there, so no connection is ever used from
// two threads.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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

class Pool {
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
};

}  // namespace platform::pg
