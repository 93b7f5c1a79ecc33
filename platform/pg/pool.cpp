#include "platform/pg/pool.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <string_view>

namespace platform::pg {

namespace {

using WaitType = asio::posix::descriptor_base::wait_type;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// libpq's messages run over several lines (an attempt per host, hints on
// indented lines); log lines want one, so the lines are joined with "; ".
std::string trimmed(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

Error connError(PGconn* c, std::string_view fallback = "connection to the database lost") {
  std::string text = c ? trimmed(PQerrorMessage(c)) : std::string();
  if (text.empty()) text = fallback;
  return Error::make(std::move(text));
}

Error resultError(PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string text = primary ? std::string(primary) : trimmed(PQresultErrorMessage(res));
  if (text.empty()) text = PQresStatus(PQresultStatus(res));
  return Error::make(std::move(text), state ? state : "");
}

// libpq may swap the socket while connecting (another address, another
// attempt), and a closed descriptor leaves the poller silently, so the
// descriptor is registered for one wait at a time. It is released, never
// closed: libpq owns it. A wait that reaches `deadline` first ends with
// timed_out.
asio::awaitable<boost::system::error_code> waitSocket(
    int fd, WaitType w, std::optional<Clock::time_point> deadline = std::nullopt) {
  if (fd < 0) co_return make_error_code(asio::error::bad_descriptor);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor d(ex, fd);
  struct Release {
    asio::posix::stream_descriptor& d;
    ~Release() { d.release(); }
  } release{d};
  boost::system::error_code ec;
  if (!deadline) {
    co_await d.async_wait(w, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  asio::steady_timer timer(ex, *deadline);
  auto first = co_await (d.async_wait(w, asio::redirect_error(asio::use_awaitable, ec)) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return make_error_code(asio::error::timed_out);
  co_return ec;
}

// libpq keeps connect_timeout only inside its blocking connect; whoever
// drives PQconnectPoll keeps the time. This reads the limit in effect (the
// text's, else PGCONNECT_TIMEOUT's) by libpq's rules: absent, zero or
// negative means none, and less than two seconds counts as two, so that
// rounding cannot end a limit of one second at once. A value libpq would
// refuse fails with libpq's reason.
Result<Clock::duration> connectTimeout(PGconn* c) {
  std::optional<std::string> value;
  if (PQconninfoOption* opts = PQconninfo(c)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "connect_timeout" && o->val) value = o->val;
    }
    PQconninfoFree(opts);
  }
  if (!value) return {Clock::duration::zero(), Error()};
  auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  std::size_t begin = 0, end = value->size();
  while (begin < end && blank((*value)[begin])) ++begin;
  while (end > begin && blank((*value)[end - 1])) --end;
  std::string digits = value->substr(begin, end - begin);
  errno = 0;
  char* stop = nullptr;
  long seconds = std::strtol(digits.c_str(), &stop, 10);
  if (digits.empty() || errno != 0 || stop != digits.c_str() + digits.size() || seconds < INT_MIN ||
      seconds > INT_MAX) {
    return {Clock::duration::zero(), Error::make("invalid integer value \"" + digits +
                                                 "\" for connection option \"connect_timeout\"")};
  }
  if (seconds <= 0) return {Clock::duration::zero(), Error()};
  return {std::chrono::seconds(std::max(seconds, 2L)), Error()};
}

// What the connect is trying now. libpq moves on to the next address or host
// by itself when one fails, and each of them gets the whole limit, as in its
// blocking connect.
std::string attemptOf(PGconn* c) {
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  return text(PQhost(c)) + '\n' + text(PQhostaddr(c)) + '\n' + text(PQport(c));
}

// libpq's wording for the attempt under way failing for `reason`: its
// message already names the attempt ("connection to server at ... failed:"),
// after any earlier attempt that failed.
Error attemptFailed(PGconn* c, std::string_view reason) {
  std::string text = trimmed(PQerrorMessage(c));
  if (!text.empty() && text.back() != ':') text += ';';
  if (!text.empty()) text += ' ';
  text += reason;
  return Error::make(std::move(text));
}

Error waitFailure(PGconn* c, const boost::system::error_code& ec) {
  return PQstatus(c) == CONNECTION_BAD ? connError(c) : Error::make(ec.message());
}

// Sends one statement and reads every result of it, keeping the first row
// and the first failure. The connection is idle again afterwards unless it
// broke.
asio::awaitable<Result<QueryResult>> runStatement(PGconn* c, const std::string& sql,
                                                  const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                         nullptr, nullptr, 0)) {
    co_return Result<QueryResult>{{}, connError(c)};
  }
  // The server reads a whole statement before it answers, so waiting for
  // writability alone cannot deadlock.
  for (;;) {
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) co_return Result<QueryResult>{{}, connError(c)};
    if (auto ec = co_await waitSocket(PQsocket(c), WaitType::wait_write)) {
      co_return Result<QueryResult>{{}, waitFailure(c, ec)};
    }
  }

  Result<QueryResult> out;
  for (;;) {
    while (PQisBusy(c)) {
      if (auto ec = co_await waitSocket(PQsocket(c), WaitType::wait_read)) {
        if (!out.err) out.err = waitFailure(c, ec);
        co_return out;
      }
      if (!PQconsumeInput(c)) {
        // A failure the server sent before going away says more than
        // libpq's "connection closed".
        if (!out.err) out.err = connError(c);
        co_return out;
      }
    }
    PGresult* res = PQgetResult(c);
    if (!res) break;
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
        if (!out.err && !out.value.firstRow && PQntuples(res) > 0) {
          Row row;
          int n = PQnfields(res);
          row.cols.reserve(static_cast<std::size_t>(n));
          for (int i = 0; i < n; ++i) {
            if (PQgetisnull(res, 0, i)) {
              row.cols.emplace_back(std::nullopt);
            } else {
              row.cols.emplace_back(std::string(PQgetvalue(res, 0, i),
                                                static_cast<std::size_t>(PQgetlength(res, 0, i))));
            }
          }
          out.value.firstRow = std::move(row);
        }
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Never ends without a copy exchange; the connection stays busy and
        // is therefore not pooled again.
        PQclear(res);
        co_return Result<QueryResult>{{}, Error::make("copy statements are not supported")};
      default:
        if (!out.err) out.err = resultError(res);
        break;
    }
    PQclear(res);
  }
  if (out.err) out.value = QueryResult{};
  co_return out;
}

bool healthy(PGconn* c) {
  return c && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
}

// Whether a failure came from the connection rather than the statement: the
// server went away (restart, idle connection cut) or libpq lost it.
bool connectionLost(PGconn* c, const Error& err) {
  if (PQstatus(c) != CONNECTION_OK) return true;
  const std::string& code = err.code();
  return code.rfind("08", 0) == 0 || code == "57P01";
}

const void* currentContext(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

bool looksLikeConnectionString(std::string_view s) {
  return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0 ||
         s.find('=') != std::string_view::npos;
}

}  // namespace

void Pool::ConnDeleter::operator()(pg_conn* c) const {
  PQfinish(c);
}

// The host name libpq would have to look up itself (with a blocking call on
// an I/O thread); empty when there is none: a socket directory, an address,
// several hosts, or an address given beside the name.
std::string hostToResolve(const std::string& host, const std::string& hostaddr) {
  if (host.empty() || !hostaddr.empty()) return {};
  if (host.find(',') != std::string::npos || host[0] == '/' || host[0] == '@') return {};
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return ec ? host : std::string();
}

Result<std::shared_ptr<Pool>> Pool::open(std::string connstr) {
  bool named = false;
  std::string host, hostaddr;
  // A bare word is a database name to libpq; only a connection string can
  // name an sslmode or be malformed.
  if (looksLikeConnectionString(connstr)) {
    char* errmsg = nullptr;
    PQconninfoOption* opts = PQconninfoParse(connstr.c_str(), &errmsg);
    if (!opts) {
      Error err = Error::make(errmsg ? trimmed(errmsg) : "invalid connection string");
      PQfreemem(errmsg);
      return {nullptr, err};
    }
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      std::string_view k = o->keyword;
      if (!o->val || !*o->val) continue;
      if (k == "sslmode") named = true;
      if (k == "host") host = o->val;
      if (k == "hostaddr") hostaddr = o->val;
    }
    PQconninfoFree(opts);
  }
  const char* env = std::getenv("PGSSLMODE");
  if (env && *env) named = true;
  if (const char* e = std::getenv("PGHOST"); host.empty() && e) host = e;
  if (const char* e = std::getenv("PGHOSTADDR"); hostaddr.empty() && e) hostaddr = e;
  auto pool = std::make_shared<Pool>(Key{}, std::move(connstr), !named);
  pool->resolveHost_ = hostToResolve(host, hostaddr);
  return {pool, Error()};
}

Pool::Pool(Key, std::string connstr, bool defaultSslMode)
    : connstr_(std::move(connstr)), defaultSslMode_(defaultSslMode) {}

Pool::~Pool() = default;

asio::awaitable<Result<Pool::Conn>> Pool::connect() {
  // The connection text is expanded in place of "dbname", after the default
  // sslmode, so an sslmode inside it still wins.
  std::vector<const char*> keys, values;
  if (defaultSslMode_) {
    keys.push_back("sslmode");
    values.push_back("require");
  }
  keys.push_back("dbname");
  values.push_back(connstr_.c_str());
  // A host name is looked up here, on the loop, and handed to libpq as its
  // address; the name itself still serves certificate checks.
  std::string address, hosts;
  if (!resolveHost_.empty()) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(resolveHost_, "",
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec || results.empty()) {
      Error failure = Error::make("could not translate host name \"" + resolveHost_ +
                                  "\" to address: " + ec.message());
      co_return Result<Conn>{nullptr, failure};
    }
    // Every address is tried in turn, as libpq would with the name: one
    // host entry per address.
    std::size_t n = 0;
    for (const auto& r : results) {
      if (n++ == 8) break;
      if (!address.empty()) {
        address += ',';
        hosts += ',';
      }
      address += r.endpoint().address().to_string();
      hosts += resolveHost_;
    }
    keys.push_back("host");
    values.push_back(hosts.c_str());
    keys.push_back("hostaddr");
    values.push_back(address.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Conn c(PQconnectStartParams(keys.data(), values.data(), 1));
  if (!c) co_return Result<Conn>{nullptr, Error::make("out of memory")};
  if (PQstatus(c.get()) == CONNECTION_BAD) co_return Result<Conn>{nullptr, connError(c.get())};
  // libpq writes what the server says outside a statement (a notice, the
  // reason it ends an idle connection) to standard error as it comes, which
  // is not a log line; a failure that matters reaches a statement anyway.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  auto limit = connectTimeout(c.get());
  if (limit.err) co_return Result<Conn>{nullptr, attemptFailed(c.get(), limit.err.text())};
  std::optional<Clock::time_point> deadline;
  std::string attempt;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return Result<Conn>{nullptr, connError(c.get())};
    if (limit.value > Clock::duration::zero()) {
      std::string now = attemptOf(c.get());
      if (!deadline || now != attempt) {
        attempt = std::move(now);
        deadline = Clock::now() + limit.value;
      }
    }
    auto w = st == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write;
    if (auto ec = co_await waitSocket(PQsocket(c.get()), w, deadline)) {
      // libpq's public interface cannot make it give up one address for the
      // next, so an attempt that runs out of time ends the connect.
      if (ec == asio::error::timed_out) {
        co_return Result<Conn>{nullptr, attemptFailed(c.get(), "timeout expired")};
      }
      co_return Result<Conn>{nullptr, waitFailure(c.get(), ec)};
    }
    st = PQconnectPoll(c.get());
  }
  if (PQsetnonblocking(c.get(), 1) != 0) co_return Result<Conn>{nullptr, connError(c.get())};
  co_return Result<Conn>{std::move(c), Error()};
}

Pool::Conn Pool::takeIdle(const void* context) {
  std::lock_guard lk(mu_);
  auto it = idle_.find(context);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  Conn c = std::move(it->second.back());
  it->second.pop_back();
  --idleCount_;
  return c;
}

void Pool::putIdle(const void* context, Conn conn) {
  if (!healthy(conn.get())) return;
  std::lock_guard lk(mu_);
  if (idleCount_ >= kMaxIdle) return;
  idle_[context].push_back(std::move(conn));
  ++idleCount_;
}

std::size_t Pool::idleCount() const {
  std::lock_guard lk(mu_);
  return idleCount_;
}

const metrics::Histogram& Pool::statementSeconds() {
  static const metrics::Histogram h{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                    0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return h;
}

void Pool::noteRoundTrip(const Error& err) {
  // An error the server answered with came back over a working connection,
  // unless it says the server (or a pooler in front of it) cannot serve.
  lastOk_.store(!unreachable(err), std::memory_order_relaxed);
  lastAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                std::memory_order_relaxed);
}

Pool::Stats Pool::stats() const {
  Stats s;
  s.running = kMaxBusy - busy_.available();
  s.waiting = busy_.waiting();
  s.idle = idleCount();
  s.lastOk = lastOk_.load(std::memory_order_relaxed);
  s.lastAt = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastAt_.load(std::memory_order_relaxed)));
  return s;
}

bool Pool::unreachable(const Error& err) {
  if (!err) return false;
  // libpq's own failures carry no SQLSTATE; class 08 is the connection's,
  // and 57P the operator's (shutdown, crash, start-up under way).
  const std::string& code = err.code();
  return code.empty() || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0;
}

void Pool::failFastWhileDown(ReachNotice notice) {
  failFast_ = true;
  notice_ = std::move(notice);
}

Result<QueryResult> Pool::unreachableNow() const {
  return Result<QueryResult>{{}, Error::make("database unreachable: " + downError().text())};
}

Error Pool::downError() const {
  std::lock_guard lk(mu_);
  return downReason_;
}

void Pool::noteReach(const Error& err, const asio::any_io_executor& ex) {
  if (unreachable(err)) {
    {
      std::lock_guard lk(mu_);
      downReason_ = err;
    }
    if (down_.exchange(true)) return;
    if (notice_) notice_(err);
    if (failFast_) asio::co_spawn(ex, probe(weak_from_this()), asio::detached);
    return;
  }
  if (down_.exchange(false) && notice_) notice_(Error());
}

asio::awaitable<void> Pool::probe(std::weak_ptr<Pool> weak) {
  auto ex = co_await asio::this_coro::executor;
  thread_local std::minstd_rand jitter(std::random_device{}());
  asio::steady_timer timer(ex);
  std::chrono::milliseconds pause = kProbeFirst;
  for (;;) {
    std::uniform_int_distribution<long> cut(0, pause.count() / 5);
    timer.expires_after(pause - std::chrono::milliseconds(cut(jitter)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto pool = weak.lock();
    if (!pool) co_return;
    auto opened = co_await pool->connect();
    Error err = opened.err;
    if (!err) {
      auto r = co_await runStatement(opened.value.get(), "", {});
      err = r.err;
      if (!err) pool->putIdle(currentContext(ex), std::move(opened.value));
    }
    pool->noteRoundTrip(err);
    if (!unreachable(err)) {
      pool->noteReach(Error(), ex);
      co_return;
    }
    {
      std::lock_guard lk(pool->mu_);
      pool->downReason_ = err;
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(kProbeMax));
  }
}

asio::awaitable<Error> Pool::ping() {
  auto [c, err] = co_await connect();
  if (err) {
    noteRoundTrip(err);
    co_return err;
  }
  auto r = co_await runStatement(c.get(), "", {});
  noteRoundTrip(r.err);
  co_return r.err;
}

asio::awaitable<Result<QueryResult>> Pool::query(std::string sql, std::vector<std::string> params) {
  if (failFast_ && down()) co_return unreachableNow();
  co_await busy_.acquire();
  platform::SemaphoreSlot slot(busy_);
  // A statement that waited its turn while the server went away.
  if (failFast_ && down()) co_return unreachableNow();
  const auto start = std::chrono::steady_clock::now();
  // Every way out counts the statement and its outcome.
  struct Note {
    Pool* pool;
    std::chrono::steady_clock::time_point start;
    Error err;
    ~Note() {
      statementSeconds().observe(std::chrono::steady_clock::now() - start);
      pool->noteRoundTrip(err);
    }
  } note{this, start, Error::make("statement abandoned")};
  const auto ex = co_await asio::this_coro::executor;
  const void* context = currentContext(ex);
  Conn c = takeIdle(context);
  bool pooled = c != nullptr;
  if (!c) {
    auto opened = co_await connect();
    if (opened.err) {
      note.err = opened.err;
      noteReach(opened.err, ex);
      co_return Result<QueryResult>{{}, opened.err};
    }
    c = std::move(opened.value);
  }
  auto r = co_await runStatement(c.get(), sql, params);
  if (r.err && pooled && connectionLost(c.get(), r.err)) {
    c.reset();
    auto opened = co_await connect();
    if (opened.err) {
      note.err = opened.err;
      noteReach(opened.err, ex);
      co_return Result<QueryResult>{{}, opened.err};
    }
    c = std::move(opened.value);
    r = co_await runStatement(c.get(), sql, params);
  }
  note.err = r.err;
  const bool lost = r.err && connectionLost(c.get(), r.err);
  noteReach(lost ? r.err : Error(), ex);
  if (lost) c.reset();
  putIdle(context, std::move(c));
  co_return r;
}

}  // namespace platform::pg
