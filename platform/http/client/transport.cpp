#include "platform/http/client/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <limits>

#include "platform/http/client/client_conn.hpp"
#include "platform/http/client/gzip_reader.hpp"
#include "platform/http/client/proxy_env.hpp"
#include "platform/http/head_writer.hpp"
#include "platform/http/host_port.hpp"

namespace platform::http {

using namespace std::string_view_literals;

namespace beasthttp = boost::beast::http;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxResponseHeaderBytes = (1u << 20) + 4096;

class TransportCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int ev) const override {
    switch (static_cast<TransportErrc>(ev)) {
      case TransportErrc::canceled:
        return "context canceled";
      case TransportErrc::closed:
        return "http: read on closed response body";
    }
    return "transport error";
  }
};

std::atomic<std::uint64_t> nextTransportId{1};

// Which IdlePool serves a Transport on an io_context, remembered per thread so
// that finding it takes no lock once warm. Transport ids are never reused, so
// an entry of a destroyed Transport is never matched again.
struct PoolCacheEntry {
  std::uint64_t transport;
  asio::execution_context* ctx;
  IdlePool* pool;
};
thread_local std::vector<PoolCacheEntry> poolCache;
constexpr std::size_t kPoolCacheLimit = 64;

// Exchanges of this thread between their start and their answer's head.
thread_local unsigned exchangesInFlight = 0;
struct InFlight {
  InFlight() { ++exchangesInFlight; }
  ~InFlight() { --exchangesInFlight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

Error canceledError() {
  return Error::make("context canceled");
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// The text of a failed socket operation, with the end of the stream spelled
// as a reader of the answer sees it.
std::string ioText(const char* op, const error_code& ec, bool gotSome) {
  if (ec == asio::error::eof || ec == beasthttp::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated) {
    return gotSome ? "unexpected EOF" : "EOF";
  }
  if (ec == beasthttp::error::partial_message) return "unexpected EOF";
  return std::string(op) + ": " + lowerFirst(ec.message());
}

bool isParseError(const error_code& ec) {
  static const auto& httpCategory =
      beasthttp::make_error_code(beasthttp::error::bad_version).category();
  return ec.category() == httpCategory && ec != beasthttp::error::end_of_stream &&
         ec != beasthttp::error::partial_message && ec != beasthttp::error::need_more &&
         ec != beasthttp::error::need_buffer;
}

// A back end that closed the connection (or reset it) before saying anything.
bool isClosedBeforeAnswer(const error_code& ec) {
  return ec == asio::error::eof || ec == beasthttp::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

std::size_t formatChunkHead(std::array<char, 24>& out, std::size_t n) {
  auto r = std::to_chars(out.data(), out.data() + out.size() - 2, n, 16);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  return static_cast<std::size_t>(r.ptr + 2 - out.data());
}

bool hasToken(std::string_view value, std::string_view token) {
  bool found = false;
  forEachToken(value, [&](std::string_view t) {
    if (iequals(t, token)) found = true;
  });
  return found;
}

constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return t;
}();

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

// Control bytes other than tab may not stand in a header value.
constexpr std::array<bool, 256> kBadValueChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  t[0x7f] = true;
  return t;
}();

bool validValue(std::string_view s) {
  for (unsigned char c : s) {
    if (kBadValueChar[c]) return false;
  }
  return true;
}

// Fields the transport writes itself, from the request's framing and host.
bool ownedField(std::string_view name) {
  return iequals(name, "Host") || iequals(name, "User-Agent") || iequals(name, "Content-Length") ||
         iequals(name, "Transfer-Encoding") || iequals(name, "Trailer");
}

Error validateRequest(const Request& req) {
  if (!validToken(req.method))
    return Error::make("net/http: invalid method \"" + req.method + "\"");
  if (!validValue(req.host)) return Error::make("http: invalid Host header");
  // Fields read by our parser were held to the same rules there.
  Error err;
  req.header.forEachUnchecked([&](const Headers::Field& f) {
    if (err) return;
    if (!validToken(f.name)) {
      err = Error::make("net/http: invalid header field name \"" + std::string(f.name) + "\"");
    } else if (!validValue(f.value)) {
      err = Error::make("net/http: invalid header field value for \"" + std::string(f.name) + "\"");
    }
  });
  return err;
}

bool retryAllowed(const Request& req, bool nothingWritten) {
  if (req.body != nullptr && req.contentLength != 0) return false;
  if (nothingWritten) return true;
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
         req.method == "TRACE";
}

}  // namespace

std::string dialAddress(std::string_view scheme, std::string_view host) {
  std::string_view name, port;
  splitHostPort(host, name, port);
  if (!port.empty()) return std::string(host);
  std::string out;
  if (name.find(':') != std::string_view::npos) {
    out = "[";
    out += name;
    out += "]"sv;
  } else {
    out.assign(name);
  }
  out += scheme == "https" ? ":443" : ":80";
  return out;
}

const boost::system::error_category& transportCategory() {
  static const TransportCategory category;
  return category;
}

// ------------------------------------------------------------ response

ClientResponse::ClientResponse() = default;

ClientResponse::~ClientResponse() {
  close();
}

void ClientResponse::attach(std::shared_ptr<ClientConn> conn, IdlePool* pool, Context* ctx) {
  conn_ = std::move(conn);
  pool_ = pool;
  ctx_ = ctx;
  if (ctx_ != nullptr) {
    ClientConn* c = conn_.get();
    cancelHandle_ = ctx_->onCancel([c] { c->abort(); });
  }
}

void ClientResponse::release(bool reuse) {
  if (ctx_ != nullptr) {
    ctx_->removeOnCancel(cancelHandle_);
    ctx_ = nullptr;
    cancelHandle_ = 0;
  }
  if (!conn_) return;
  // Bytes beyond the answer would be read as the start of the next one.
  if (reuse && pool_ != nullptr && !conn_->cancelled() && conn_->open() &&
      conn_->buffer().size() == 0) {
    pool_->put(std::move(conn_));
  } else {
    conn_->close();
  }
  conn_.reset();
}

void ClientResponse::fail(error_code ec) {
  if (conn_ && conn_->cancelled()) ec = makeTransportError(TransportErrc::canceled);
  failure_ = ec;
  ended_ = true;
  release(false);
}

void ClientResponse::close() {
  if (!ended_) {
    failure_ = makeTransportError(TransportErrc::closed);
    ended_ = true;
  }
  release(false);
}

asio::awaitable<std::size_t> ClientResponse::read(asio::mutable_buffer buf, error_code& ec) {
  // Not a coroutine itself: a plain body is read by readRaw's frame alone.
  if (gzip_ && !failure_ && !ended_ && buf.size() > 0) return readInflated(buf, ec);
  return readRaw(buf, ec, true);
}

asio::awaitable<std::size_t> ClientResponse::readRaw(asio::mutable_buffer buf, error_code& ec,
                                                     bool direct) {
  ec = {};
  if (direct) {
    if (failure_) {
      ec = failure_;
      co_return 0;
    }
    if (ended_ || buf.size() == 0) co_return 0;
  }
  if (rawEnded_) co_return 0;
  if (!conn_) {
    fail(makeTransportError(TransportErrc::closed));
    ec = failure_;
    co_return 0;
  }
  ResponseParser& p = *parser_;
  for (;;) {
    p.setBodyBuffer(buf);
    // A body that came in with the head (or the last read) is parsed where
    // it lies, without a read.
    if (!conn_->parseBuffered(p, ec)) co_await conn_->readSome(p, ec);
    if (ec == beasthttp::error::need_buffer) ec = {};
    if (ec == asio::ssl::error::stream_truncated && p.need_eof()) {
      // A TLS peer that ends a body delimited by closing without saying goodbye.
      ec = {};
      p.put_eof(ec);
    }
    if (ec) {
      fail(ec);
      ec = failure_;
      co_return 0;
    }
    std::size_t n = p.bodyBytes();
    if (p.is_done()) {
      rawEnded_ = true;
      if (direct) ended_ = true;
      release(reusable_);
    }
    if (n > 0 || rawEnded_) co_return n;
  }
}

asio::awaitable<std::size_t> ClientResponse::readInflated(asio::mutable_buffer buf,
                                                          error_code& ec) {
  for (;;) {
    if (gzip_->wantsCall()) {
      std::size_t n = gzip_->inflate(buf, ec);
      if (ec) {
        fail(ec);
        ec = failure_;
        co_return 0;
      }
      if (n > 0) co_return n;
    }
    if (rawEnded_) {
      if (!gzip_->atEnd()) {
        fail(makeGzipError(GzipErrc::truncated));
        ec = failure_;
        co_return 0;
      }
      ended_ = true;
      co_return 0;
    }
    std::size_t m = co_await readRaw(gzip_->inputSpace(), ec, false);
    if (ec) co_return 0;
    gzip_->fed(m);
  }
}

// ------------------------------------------------------------ transport

struct Transport::Target {
  bool tls = false;
  std::string hostPort;  // the back end's "host:port": what a CONNECT names, a direct dial is given
  std::string hostName;  // without port or brackets: for TLS names and verification
  const OutboundProxy* proxy = nullptr;
  std::string key;  // the idle pool's key
};

// The request body writer that runs beside the wait for the answer.
struct Transport::BodyWrite {
  explicit BodyWrite(const asio::any_io_executor& ex)
      : signal(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer signal;  // cancelled when the writer ends
  asio::cancellation_signal cancel;
  bool tls = false;
  bool chunked = false;
  std::int64_t remaining = 0;  // for a Content-Length body
  bool running = false;
  bool stop = false;
  bool complete = false;
  bool headArrived = false;
  Error bodyErr;  // reading the request body failed
  std::string scratch;
};

Transport::Transport(TransportOptions options)
    : opts_(std::move(options)), id_(nextTransportId++) {}

Transport::~Transport() = default;

IdlePool& Transport::poolFor(asio::execution_context& ctx) {
  for (const auto& e : poolCache) {
    if (e.transport == id_ && e.ctx == &ctx) return *e.pool;
  }
  IdlePool* pool = nullptr;
  {
    std::lock_guard lk(mu_);
    for (auto& [c, p] : pools_) {
      if (c == &ctx) pool = p.get();
    }
    if (pool == nullptr) {
      pools_.emplace_back(&ctx, std::make_unique<IdlePool>(opts_.maxIdlePerHost));
      pool = pools_.back().second.get();
    }
  }
  if (poolCache.size() >= kPoolCacheLimit) poolCache.clear();
  poolCache.push_back({id_, &ctx, pool});
  return *pool;
}

std::shared_ptr<const Transport::Target> Transport::targetFor(std::string_view scheme,
                                                              std::string_view host, bool proxied,
                                                              Error& err) {
  // A thread sends to few back ends, so their targets are built once and
  // kept; the proxy settings they depend on are replaced, never changed, so
  // their address tells a reload.
  struct Cached {
    const ProxyConfig* proxies;  // null: reached directly
    std::string scheme, host;
    std::shared_ptr<const Target> target;
  };
  thread_local std::vector<Cached> cache;
  constexpr std::size_t kLimit = 64;

  const ProxyConfig* proxies = proxied ? &proxyEnvironment() : nullptr;
  for (const auto& c : cache) {
    if (c.host == host && c.scheme == scheme && c.proxies == proxies) return c.target;
  }
  auto t = std::make_shared<Target>();
  t->tls = scheme == "https";
  t->hostPort = dialAddress(scheme, host);
  {
    std::string_view name, port;
    splitHostPort(host, name, port);
    t->hostName.assign(name);
  }
  if (proxies != nullptr && !proxies->empty()) {
    Error perr;
    t->proxy = proxies->proxyFor(scheme, host, perr);
    if (perr) {
      err = perr;
      return nullptr;
    }
  }
  t->key.reserve(scheme.size() + 3 + t->hostPort.size());
  t->key += scheme;
  t->key += "://"sv;
  t->key += t->hostPort;
  if (t->proxy != nullptr) {
    t->key += '|';
    t->key += t->proxy->hostPort;
  }
  if (cache.size() >= kLimit) cache.clear();
  cache.push_back(Cached{proxies, std::string(scheme), std::string(host), t});
  return t;
}

Transport::ConnectionStats Transport::connectionStats() {
  ConnectionStats s;
  s.open = open_->load(std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  for (const auto& [ctx, pool] : pools_) s.idle += pool->idleTotal();
  return s;
}

std::size_t Transport::idleConnections(asio::execution_context& ctx, const std::string& scheme,
                                       const std::string& host) {
  return poolFor(ctx).idleCount(scheme + "://" + dialAddress(scheme, host));
}

asio::ssl::context* Transport::tlsContext(Error& err) {
  std::call_once(tlsOnce_, [this] {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression,
                     ec);
    ctx->set_default_verify_paths(ec);
    if (ec) tlsInitError_ = Error::make("tls: loading the trusted roots: " + ec.message());
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    tls_ = std::move(ctx);
  });
  err = tlsInitError_;
  return tls_.get();
}

void Transport::buildHead(std::string& out, const Request& req, const Target& t, bool& addedGzip,
                          bool& sentClose) const {
  out.clear();
  out += req.method;
  out += ' ';
  if (t.proxy != nullptr && !t.tls) {
    // A proxy is told the whole URL.
    out += "http://"sv;
    out += req.url.host;
  }
  req.url.appendRequestUri(out);
  HeadWriter w(out);
  w.put(" HTTP/1.1\r\n"sv);
  w.field("Host"sv, req.host.empty() ? std::string_view(req.url.host) : std::string_view(req.host));
  // What the framing and defaults below depend on, in one pass.
  bool hasUserAgent = false, hasAcceptEncoding = false, hasRange = false, hasProxyAuth = false;
  std::string_view userAgent, connection;
  bool hasConnection = false;
  req.header.forEach([&](const Headers::Field& f) {
    switch (f.name.size()) {
      case 5:
        hasRange = hasRange || iequals(f.name, "Range");
        break;
      case 10:
        if (!hasUserAgent && iequals(f.name, "User-Agent")) {
          hasUserAgent = true;
          userAgent = f.value;
        } else if (!hasConnection && iequals(f.name, "Connection")) {
          hasConnection = true;
          connection = f.value;
        }
        break;
      case 15:
        hasAcceptEncoding = hasAcceptEncoding || iequals(f.name, "Accept-Encoding");
        break;
      case 19:
        hasProxyAuth = hasProxyAuth || iequals(f.name, "Proxy-Authorization");
        break;
    }
  });
  if (!hasUserAgent) {
    if (!opts_.defaultUserAgent.empty()) w.field("User-Agent"sv, opts_.defaultUserAgent);
  } else if (!userAgent.empty()) {
    w.field("User-Agent"sv, userAgent);
  }
  req.header.forEach([&](const Headers::Field& f) {
    if (!ownedField(f.name)) w.field(f.name, f.value);
  });
  const bool hasBody = req.body != nullptr && req.contentLength != 0;
  if (hasBody && req.contentLength > 0) {
    w.put("Content-Length: "sv);
    w.number(req.contentLength);
    w.put("\r\n"sv);
  } else if (hasBody) {
    w.put("Transfer-Encoding: chunked\r\n"sv);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    w.put("Content-Length: 0\r\n"sv);
  }
  addedGzip = opts_.compression && !hasAcceptEncoding && !hasRange && req.method != "HEAD";
  if (addedGzip) w.put("Accept-Encoding: gzip\r\n"sv);
  if (t.proxy != nullptr && !t.tls && !t.proxy->authorization.empty() && !hasProxyAuth) {
    w.field("Proxy-Authorization"sv, t.proxy->authorization);
  }
  const bool headerSaysClose = hasToken(connection, "close");
  if (req.close && !headerSaysClose) w.put("Connection: close\r\n"sv);
  sentClose = req.close || headerSaysClose;
  w.put("\r\n"sv);
}

asio::awaitable<std::unique_ptr<ClientResponse>> Transport::roundTrip(Request& req, Error& err) {
  err = Error();
  const std::string& scheme = req.url.scheme;
  if (scheme != "http" && scheme != "https") {
    err = Error::make("unsupported protocol scheme \"" + scheme + "\"");
    co_return nullptr;
  }
  if (req.url.host.empty()) {
    err = Error::make("http: no Host in request URL");
    co_return nullptr;
  }
  if (req.contentLength > 0 && req.body == nullptr) {
    err = Error::make("http: Request.ContentLength=" + std::to_string(req.contentLength) +
                      " with nil Body");
    co_return nullptr;
  }
  if (Error e = validateRequest(req)) {
    err = e;
    co_return nullptr;
  }

  std::shared_ptr<const Target> target =
      targetFor(scheme, req.url.host, opts_.proxyFromEnvironment, err);
  if (!target) co_return nullptr;
  const Target& t = *target;

  auto ex = co_await asio::this_coro::executor;
  IdlePool& pool = poolFor(asio::query(ex, asio::execution::context));
  bool retried = false;
  for (;;) {
    if (req.ctx != nullptr && req.ctx->cancelled()) {
      err = canceledError();
      co_return nullptr;
    }
    // A pooled connection leads where its key says; a new one wherever the
    // dialer reached.
    std::shared_ptr<const Target> reached = target;
    std::shared_ptr<ClientConn> conn = pool.take(t.key, opts_.reusable);
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = co_await connect(req.ctx, target, pool, reached, err);
      if (!conn) co_return nullptr;
      if (req.ctx != nullptr && req.ctx->cancelled()) {
        pool.put(std::move(conn));
        err = canceledError();
        co_return nullptr;
      }
    }
    auto resp = std::make_unique<ClientResponse>();
    resp->attach(std::move(conn), &pool, req.ctx);
    bool nothingWritten = false, stale = false;
    Error e = co_await exchange(req, *reached, *resp, nothingWritten, stale);
    if (!e) co_return resp;
    // A pooled connection the back end had already closed: the request never
    // reached it, or is safe to send twice.
    if (reused && stale && !retried && retryAllowed(req, nothingWritten)) {
      retried = true;
      continue;
    }
    err = e;
    co_return nullptr;
  }
}

asio::awaitable<std::shared_ptr<ClientConn>> Transport::connect(
    Context* ctx, std::shared_ptr<const Target> target, IdlePool& pool,
    std::shared_ptr<const Target>& reached, Error& err) {
  if (ctx == nullptr) co_return co_await dial(nullptr, target, reached, err);

  // The dial runs on its own, so that a cancelled request returns at once
  // while the dial goes on; what it opens then waits in the pool.
  struct DialWait {
    explicit DialWait(const asio::any_io_executor& ex)
        : signal(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer signal;
    bool done = false;
    bool abandoned = false;
    std::shared_ptr<ClientConn> conn;
    std::shared_ptr<const Target> reached;
    Error err;
  };
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<DialWait>(ex);
  IdlePool* poolPtr = &pool;
  asio::co_spawn(
      ex,
      [this, w, ctx, target]() -> asio::awaitable<void> {
        w->conn = co_await dial(ctx, target, w->reached, w->err);
      },
      [w, poolPtr](std::exception_ptr e) {
        if (e) {
          w->conn.reset();
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            w->err = Error::make(std::string("dial failed: ") + ex.what());
          } catch (...) {
            w->err = Error::make("dial failed");
          }
        }
        w->done = true;
        if (w->abandoned) {
          if (w->conn) poolPtr->put(std::move(w->conn));
          return;
        }
        w->signal.cancel();
      });
  std::size_t handle = ctx->onCancel([raw = w.get()] { raw->signal.cancel(); });
  while (!w->done && !ctx->cancelled()) {
    error_code ec;
    co_await w->signal.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  ctx->removeOnCancel(handle);
  if (w->done) {
    err = w->err;
    if (w->reached) reached = w->reached;
    co_return std::move(w->conn);
  }
  w->abandoned = true;
  err = canceledError();
  co_return nullptr;
}

asio::awaitable<std::shared_ptr<ClientConn>> Transport::dial(Context* ctx,
                                                             std::shared_ptr<const Target> t,
                                                             std::shared_ptr<const Target>& reached,
                                                             Error& err) {
  const std::string address = t->proxy != nullptr ? t->proxy->hostPort : t->hostPort;
  if (!opts_.dialer) {
    err = Error::make("dial tcp " + address + ": no dialer configured");
    co_return nullptr;
  }
  DialResult d = co_await opts_.dialer(ctx, "tcp", address);
  if (d.err) {
    err = d.err;
    co_return nullptr;
  }
  if (!d.socket.is_open()) {
    err = Error::make("dial tcp " + address + ": the dialer returned no connection");
    co_return nullptr;
  }
  auto ex = co_await asio::this_coro::executor;
  if (&asio::query(d.socket.get_executor(), asio::execution::context) !=
      &asio::query(ex, asio::execution::context)) {
    err = Error::make("dial tcp " + address +
                      ": the dialer returned a connection of another io_context");
    co_return nullptr;
  }
  if (!d.host.empty() && dialAddress(t->tls ? "https"sv : "http"sv, d.host) != t->hostPort) {
    // A fail-over: the connection is filed under, and TLS verifies, the back
    // end it leads to. The dialer went there itself, so no proxy is between.
    auto other = targetFor(t->tls ? "https"sv : "http"sv, d.host, false, err);
    if (!other) co_return nullptr;
    t = std::move(other);
  }
  reached = t;
  error_code ec;
  d.socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<ClientConn>(std::move(d.socket), std::move(d.tag), t->key);
  conn->countIn(open_);
  // TLS runs on Asio's socket; plain text goes through the loop's ring when
  // it has one.
  if (!t->tls) conn->moveToRing();
  if (t->proxy != nullptr && t->tls) {
    err = co_await proxyConnect(*conn, *t);
    if (err) {
      conn->close();
      co_return nullptr;
    }
  }
  if (t->tls) {
    err = co_await handshake(conn, *t);
    if (err) {
      conn->close();
      co_return nullptr;
    }
  }
  co_return conn;
}

asio::awaitable<Error> Transport::proxyConnect(ClientConn& c, const Target& t) {
  std::string& h = c.head();
  h = "CONNECT " + t.hostPort + " HTTP/1.1\r\nHost: " + t.hostPort + "\r\n";
  if (!t.proxy->authorization.empty())
    h += "Proxy-Authorization: " + t.proxy->authorization + "\r\n";
  h += "\r\n"sv;
  error_code ec;
  const asio::const_buffer b = asio::buffer(h);
  co_await c.write(std::span(&b, 1), ec);
  if (ec) co_return Error::make("proxyconnect tcp: " + ioText("write", ec, false));
  Headers header, trailers;
  ResponseParser p(header, trailers);
  p.header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
  p.skip(true);  // a 2xx to CONNECT has no body: the tunnel follows
  co_await c.readHeader(p, ec);
  if (ec) {
    if (isParseError(ec))
      co_return Error::make("proxyconnect tcp: malformed HTTP response: " + ec.message());
    co_return Error::make("proxyconnect tcp: " + ioText("read", ec, p.got_some()));
  }
  if (p.status < 200 || p.status > 299) {
    std::string status = std::to_string(p.status);
    if (!p.reason.empty()) status += " " + p.reason;
    co_return Error::make("proxyconnect tcp: " + status);
  }
  if (c.buffer().size() != 0) {
    co_return Error::make("proxyconnect tcp: unexpected data after the proxy's answer");
  }
  co_return Error();
}

asio::awaitable<Error> Transport::handshake(std::shared_ptr<ClientConn> c, const Target& t) {
  Error err;
  asio::ssl::context* sslctx = tlsContext(err);
  if (err) co_return err;
  auto& stream = c->startTls(*sslctx);
  SSL* ssl = stream.native_handle();
  error_code ec;
  asio::ip::make_address(t.hostName, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, t.hostName.c_str());
    SSL_set1_host(ssl, t.hostName.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.hostName.c_str());
  }

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  c->handshaking = true;
  if (opts_.tlsHandshakeTimeout.count() > 0) {
    timer.expires_after(opts_.tlsHandshakeTimeout);
    timer.async_wait([c](error_code tec) {
      if (tec || !c->handshaking) return;
      c->timedOut = true;
      c->close();
    });
  }
  ec = {};
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(use_awaitable, ec));
  c->handshaking = false;
  timer.cancel();
  if (c->timedOut) co_return Error::make("net/http: TLS handshake timeout");
  if (ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return Error::make(std::string("tls: failed to verify certificate: ") +
                            X509_verify_cert_error_string(verify));
    }
    co_return Error::make("tls: handshake failed: " + ec.message());
  }
  co_return Error();
}

asio::awaitable<void> Transport::writeRest(std::shared_ptr<BodyWrite> st,
                                           std::shared_ptr<ClientConn> conn, Request& req) {
  // A stop request ends the operation in progress; the checks of `stop`
  // below end the loop.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& piece = conn->bodyBuffer();
  std::array<char, 24> chunkHead;
  for (;;) {
    if (st->stop) co_return;
    if (!st->chunked && st->remaining == 0) {
      st->complete = true;
      co_return;
    }
    std::size_t want = piece.size();
    if (!st->chunked && static_cast<std::uint64_t>(st->remaining) < want) {
      want = static_cast<std::size_t>(st->remaining);
    }
    error_code ec;
    std::size_t n = co_await req.body->read(asio::buffer(piece.data(), want), ec);
    if (st->stop) co_return;
    if (ec || (n == 0 && !st->chunked)) {
      st->bodyErr = ec ? Error::make("http: reading the request body: " + ec.message())
                       : Error::make("http: ContentLength=" + std::to_string(req.contentLength) +
                                     " with Body length " +
                                     std::to_string(req.contentLength - st->remaining));
      // The back end would wait for the rest of the body for ever.
      if (!st->headArrived) conn->close();
      co_return;
    }
    std::array<asio::const_buffer, 3> bufs;
    std::size_t count = 0;
    if (n == 0) {
      bufs[count++] = asio::buffer("0\r\n\r\n", 5);
    } else if (st->chunked) {
      bufs[count++] = asio::buffer(chunkHead.data(), formatChunkHead(chunkHead, n));
      bufs[count++] = asio::buffer(piece.data(), n);
      bufs[count++] = asio::buffer("\r\n", 2);
    } else {
      bufs[count++] = asio::buffer(piece.data(), n);
    }
    if (st->tls && count > 1) {
      // One TLS record rather than three.
      st->scratch.clear();
      for (std::size_t i = 0; i < count; ++i) {
        st->scratch.append(static_cast<const char*>(bufs[i].data()), bufs[i].size());
      }
      bufs[0] = asio::buffer(st->scratch);
      count = 1;
    }
    co_await conn->write(std::span(bufs.data(), count), ec);
    // A failed write leaves the verdict to the reader: an early answer may
    // still be there to read.
    if (ec) co_return;
    if (n == 0) {
      st->complete = true;
      co_return;
    }
    if (!st->chunked) st->remaining -= static_cast<std::int64_t>(n);
  }
}

namespace {

// Ends the body writer and waits until it has let go of the request.
asio::awaitable<void> stopWriter(asio::steady_timer& signal, asio::cancellation_signal& cancel,
                                 bool& stop, const bool& running) {
  if (!running) co_return;
  stop = true;
  cancel.emit(asio::cancellation_type::terminal);
  while (running) {
    error_code ec;
    co_await signal.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<Error> Transport::exchange(Request& req, const Target& t, ClientResponse& resp,
                                           bool& nothingWritten, bool& stale) {
  nothingWritten = false;
  stale = false;
  const InFlight inFlight;
  std::shared_ptr<ClientConn> conn = resp.conn_;
  ClientConn& c = *conn;
  if (c.cancelled()) {
    resp.release(false);
    co_return canceledError();
  }
  bool addedGzip = false, sentClose = false;
  std::string& head = c.head();
  buildHead(head, req, t, addedGzip, sentClose);

  // The first piece of the body goes out together with the head.
  const bool hasBody = req.body != nullptr && req.contentLength != 0;
  const bool chunked = hasBody && req.contentLength < 0;
  std::int64_t remaining = hasBody && !chunked ? req.contentLength : 0;
  bool bodyDone = !hasBody;
  std::size_t first = 0;
  if (hasBody) {
    auto& piece = c.bodyBuffer();
    std::size_t want = piece.size();
    if (!chunked && static_cast<std::uint64_t>(remaining) < want)
      want = static_cast<std::size_t>(remaining);
    error_code bec;
    first = co_await req.body->read(asio::buffer(piece.data(), want), bec);
    if (c.cancelled()) {
      resp.release(false);
      co_return canceledError();
    }
    if (bec) {
      resp.release(false);
      co_return Error::make("http: reading the request body: " + bec.message());
    }
    if (!chunked) {
      if (first == 0) {
        resp.release(false);
        co_return Error::make("http: ContentLength=" + std::to_string(req.contentLength) +
                              " with Body length 0");
      }
      remaining -= static_cast<std::int64_t>(first);
      bodyDone = remaining == 0;
    } else if (first == 0) {
      bodyDone = true;
    }
  }
  std::array<asio::const_buffer, 5> bufs;
  std::size_t count = 0;
  std::array<char, 24> chunkHead;
  const char* data = c.isTls() || !hasBody ? nullptr : c.bodyBuffer().data();
  if (c.isTls()) {
    // One TLS record: the head and the first piece in one buffer.
    if (first > 0) {
      if (chunked) head.append(chunkHead.data(), formatChunkHead(chunkHead, first));
      head.append(c.bodyBuffer().data(), first);
      if (chunked) head += "\r\n"sv;
    }
    if (chunked && bodyDone) head += "0\r\n\r\n"sv;
    bufs[count++] = asio::buffer(head);
  } else {
    bufs[count++] = asio::buffer(head);
    if (first > 0) {
      if (chunked)
        bufs[count++] = asio::buffer(chunkHead.data(), formatChunkHead(chunkHead, first));
      bufs[count++] = asio::buffer(data, first);
      if (chunked) bufs[count++] = asio::buffer("\r\n", 2);
    }
    if (chunked && bodyDone) bufs[count++] = asio::buffer("0\r\n\r\n", 5);
  }
  error_code wec;
  const std::span<const asio::const_buffer> out(bufs.data(), count);
  // With other exchanges under way on this thread, the request goes out only
  // once the event loop has taken in everything else that was ready, as the
  // other requests of this round do: a back end on the same machine then
  // wakes once for a batch of requests instead of once for each, and
  // preempts the proxy that much less often (measured with the back end on
  // the proxy's core: its wake-ups per request halved, about 10 % more
  // requests per second at 16 and 64 connections). A lone exchange has
  // nothing to batch with and goes out at once.
  if (exchangesInFlight > 1) {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    if (c.cancelled()) {
      resp.release(false);
      co_return canceledError();
    }
  }
  std::size_t written = c.writeNow(out, wec);
  if (!wec && written < asio::buffer_size(out)) written += co_await c.writeRest(out, written, wec);
  if (wec) {
    const bool cancelled = c.cancelled();
    resp.release(false);
    if (cancelled) co_return canceledError();
    nothingWritten = written == 0;
    stale = true;  // nothing of an answer can have been seen
    co_return Error::make(ioText("write", wec, false));
  }

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<BodyWrite> st;
  if (!bodyDone) {
    // Send the rest while waiting for the answer: a back end may answer
    // before it has read the whole body.
    st = std::make_shared<BodyWrite>(ex);
    st->tls = c.isTls();
    st->chunked = chunked;
    st->remaining = remaining;
    st->running = true;
    asio::co_spawn(
        ex, writeRest(st, conn, req),
        asio::bind_cancellation_slot(st->cancel.slot(), [st, conn](std::exception_ptr e) {
          if (e && !st->bodyErr) {
            st->bodyErr = Error::make("http: writing the request body failed");
            if (!st->headArrived) conn->close();
          }
          st->running = false;
          st->signal.cancel();
        }));
  }

  // The read is queued straight away: after the last answer drained the
  // socket Asio skips the speculative receive and waits for the edge.
  error_code rec;
  bool gotSome = false;
  while (!rec) {
    resp.header.clear();
    resp.trailers.clear();
    ResponseParser& p = resp.parser_.emplace(resp.header, resp.trailers);
    p.header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (req.method == "HEAD") p.skip(true);
    co_await c.readHeader(p, rec);
    if (p.got_some()) gotSome = true;
    if (rec) break;
    // Interim answers are not the answer; 101 ends HTTP on this connection.
    if (p.status >= 100 && p.status < 200 && p.status != 101) continue;
    break;
  }
  bool requestComplete = bodyDone;
  if (st) {
    st->headArrived = !rec;
    co_await stopWriter(st->signal, st->cancel, st->stop, st->running);
    requestComplete = st->complete;
  }
  if (rec) {
    Error e;
    if (c.cancelled()) {
      e = canceledError();
    } else if (st && st->bodyErr) {
      e = st->bodyErr;
    } else if (rec == beasthttp::error::header_limit) {
      e = Error::make("net/http: server response headers exceeded " +
                      std::to_string(kMaxResponseHeaderBytes) + " bytes; aborted");
    } else if (isParseError(rec)) {
      e = Error::make("malformed HTTP response: " + rec.message());
    } else {
      e = Error::make(ioText("read", rec, gotSome));
      stale = !gotSome && isClosedBeforeAnswer(rec);
    }
    resp.release(false);
    co_return e;
  }

  ResponseParser& p = *resp.parser_;
  if (auto len = p.content_length();
      len && *len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // Passed on as a signed count it would read as "unknown", and the answer
    // would go to the client in another framing than the back end chose.
    resp.release(false);
    co_return Error::make("malformed HTTP response: bad Content-Length");
  }
  resp.status = p.status;
  resp.statusText = std::to_string(p.status);
  if (!p.reason.empty()) {
    resp.statusText += ' ';
    resp.statusText += p.reason;
  }
  resp.version = p.version;
  const bool bodyless = p.is_done();
  if (p.chunked()) {
    resp.contentLength = -1;
  } else if (auto len = p.content_length();
             len && (req.method == "HEAD" || !bodyless || *len == 0)) {
    resp.contentLength = static_cast<std::int64_t>(*len);
  } else if (bodyless && req.method != "HEAD") {
    resp.contentLength = 0;
  } else {
    resp.contentLength = -1;
  }
  if (addedGzip && !bodyless && resp.contentLength != 0 &&
      iequals(resp.header.get("Content-Encoding"), "gzip")) {
    resp.gzip_ = std::make_unique<GzipInflater>();
    resp.header.remove("Content-Encoding");
    resp.header.remove("Content-Length");
    resp.contentLength = -1;
    resp.uncompressed = true;
  }
  resp.reusable_ = requestComplete && !sentClose && p.keep_alive() && p.status != 101;
  if (bodyless) {
    resp.rawEnded_ = true;
    resp.ended_ = true;
    resp.release(resp.reusable_);
  }
  co_return Error();
}

}  // namespace platform::http
