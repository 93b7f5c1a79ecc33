// The back-end transport against in-test back ends on loopback ports (the
// platform's own server, or scripted Asio servers with blocking sockets, one
// thread per connection), reached through a test dialer that connects to a
// fixed port whatever address it is given, and counts its calls.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/client/gzip_reader.hpp"
#include "platform/http/client/proxy_env.hpp"
#include "platform/http/client/transport.hpp"
#include "platform/http/server/server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/raw_backend.hpp"
#include "tests/support/test_ca.hpp"

using namespace platform::http;
using platform::Error;
using tcp = asio::ip::tcp;
namespace beasthttp = boost::beast::http;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

using testsupport::eventually;

// The same, inside a coroutine on the client's io_context.
asio::awaitable<bool> eventuallyAsync(std::function<bool()> pred) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    t.expires_after(std::chrono::milliseconds(2));
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

Request makeRequest(std::string method, std::string_view url) {
  Request r;
  r.method = std::move(method);
  auto parsed = parseRequestTarget(url);
  EXPECT_FALSE(parsed.err) << url;
  r.url = std::move(parsed.value);
  return r;
}

// A request body served from memory in pieces of at most `piece` bytes.
class MemoryBody final : public BodyReader {
 public:
  MemoryBody(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// A body whose first piece comes at once and whose rest never does: a
// client that stalls mid-upload. A read ends only when it is cancelled.
class StalledBody final : public BodyReader {
 public:
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (!gaveFirst_) {
      gaveFirst_ = true;
      std::memset(buf.data(), 'x', std::min<std::size_t>(buf.size(), 100));
      co_return std::min<std::size_t>(buf.size(), 100);
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) ec = asio::error::timed_out;
    co_return 0;
  }

 private:
  bool gaveFirst_ = false;
};

struct Fetched {
  std::unique_ptr<ClientResponse> resp;
  Error err;
  std::string body;
  error_code bodyErr;
};

// A round trip with the whole body read (in pieces of `piece` bytes).
asio::awaitable<Fetched> fetch(Transport& tr, Request& req, std::size_t piece = 16384) {
  Fetched f;
  f.resp = co_await tr.roundTrip(req, f.err);
  if (!f.resp) co_return f;
  std::vector<char> buf(piece);
  for (;;) {
    std::size_t n = co_await f.resp->read(asio::buffer(buf), f.bodyErr);
    if (f.bodyErr || n == 0) break;
    f.body.append(buf.data(), n);
  }
  f.resp->close();
  co_return f;
}

struct DialLog {
  std::atomic<int> count{0};
  std::mutex mu;
  std::vector<std::string> addresses;
  std::string lastAddress() {
    std::lock_guard lk(mu);
    return addresses.empty() ? "" : addresses.back();
  }
};

// Connects to 127.0.0.1:port whatever the address; tags each connection
// with its dial number.
Dialer loopbackDialer(std::uint16_t port, std::shared_ptr<DialLog> log) {
  return [port, log](Context*, std::string, std::string address) -> asio::awaitable<DialResult> {
    int n = ++log->count;
    {
      std::lock_guard lk(log->mu);
      log->addresses.push_back(address);
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    error_code ec;
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return DialResult{tcp::socket(ex), nullptr, Error::make("dial: " + ec.message())};
    co_return DialResult{std::move(s), std::make_shared<const int>(n), Error()};
  };
}

// ------------------------------------------------------------ back ends

// The platform's server as a back end; counts the connections it served.
class ServerBackend {
 public:
  explicit ServerBackend(Handler h)
      : handler_(std::move(h)),
        server_(
            [this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
              {
                std::lock_guard lk(mu_);
                peers_.insert(r.remoteAddr);
              }
              co_await handler_(w, r);
            },
            1, nullptr) {
    auto err = server_.listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.text();
    server_.start();
  }
  ~ServerBackend() { server_.stop(); }
  std::uint16_t port() const { return server_.port(); }
  int connections() {
    std::lock_guard lk(mu_);
    return static_cast<int>(peers_.size());
  }

 private:
  Handler handler_;
  std::mutex mu_;
  std::set<std::string> peers_;
  Server server_;
};

using Received = testsupport::RawRequest;
using testsupport::gzipped;
using testsupport::RawBackend;
using testsupport::RawConn;
using testsupport::serverTls;
using testsupport::testCa;

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Answers every request with "hello" until the client closes.
RawBackend::Script helloScript(std::atomic<int>* closes = nullptr) {
  return [closes](RawConn& c) {
    while (auto r = c.readRequest())
      c.send(r->method == "HEAD" ? kHello.substr(0, kHello.size() - 5) : kHello);
    if (closes) ++*closes;
  };
}

// A deterministic byte stream for large bodies.
struct ByteStream {
  std::uint32_t state = 12345;
  void fill(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      p[i] = static_cast<char>(state >> 24);
    }
  }
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// ------------------------------------------------------------ fixture

class TransportTest : public ::testing::Test {
 protected:
  Transport& makeTransport(std::uint16_t port,
                           const std::function<void(TransportOptions&)>& tweak = {}) {
    transport_.reset();
    dials_ = std::make_shared<DialLog>();
    TransportOptions o;
    o.dialer = loopbackDialer(port, dials_);
    o.defaultUserAgent = "transport-test/1";
    if (tweak) tweak(o);
    transport_ = std::make_unique<Transport>(std::move(o));
    return *transport_;
  }

  // Runs `f` on the client io_context until it finishes.
  template <class F>
  void run(F f) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(f), [&](std::exception_ptr e) {
      done = true;
      failure = e;
    });
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done) << "the client coroutine did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  Fetched get(std::string_view url, const std::function<void(Request&)>& setup = {}) {
    Fetched f;
    run([&]() -> asio::awaitable<void> {
      Request req = makeRequest("GET", url);
      if (setup) setup(req);
      f = co_await fetch(*transport_, req);
    });
    return f;
  }

  // Runs `n` fetches of `url` at once; returns how many failed.
  int fetchConcurrently(int n, std::string_view url) {
    int failures = 0;
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      int pending = n;
      asio::steady_timer allDone(ex, std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < n; ++i) {
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              Request req = makeRequest("GET", url);
              auto f = co_await fetch(*transport_, req);
              if (f.err || f.bodyErr || f.body.empty()) ++failures;
              if (--pending == 0) allDone.cancel();
            },
            asio::detached);
      }
      while (pending > 0) {
        error_code ec;
        co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    });
    return failures;
  }

  int dials() const { return dials_->count; }

  asio::io_context io_{1};  // first member: outlives the transport
  std::shared_ptr<DialLog> dials_ = std::make_shared<DialLog>();
  std::unique_ptr<Transport> transport_;
};

asio::awaitable<void> pathHandler(ResponseWriter& w, Request& r) {
  error_code ec;
  if (r.body) {
    char sink[4096];
    while (co_await r.body->read(asio::buffer(sink), ec) > 0) {
    }
  }
  std::string text = "hello " + r.url.path;
  w.header().set("Content-Length", std::to_string(text.size()));
  co_await w.write(asio::buffer(text), ec);
}

}  // namespace

// ------------------------------------------------------------ pooling

TEST_F(TransportTest, ReusesIdleConnectionsOfItsIoContext) {
  ServerBackend backend(pathHandler);
  auto& tr = makeTransport(backend.port());

  for (int i = 0; i < 3; ++i) {
    auto f = get("http://backend.test/seq");
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.body, "hello /seq");
  }
  EXPECT_EQ(dials(), 1);

  // 64 at once, several rounds: one connection per concurrent request, not per request.
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(fetchConcurrently(64, "http://backend.test/many"), 0) << "round " << round;
  }
  EXPECT_GE(dials(), 32);
  EXPECT_LE(dials(), 64 + 4);
  EXPECT_EQ(backend.connections(), dials());

  // Another io_context never gets this one's idle connections. (Its answer
  // is closed unread, so nothing is left parked for a context that goes away
  // before the transport.)
  const int before = dials();
  std::thread([&] {
    asio::io_context other(1);
    bool ok = false;
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          Request req = makeRequest("GET", "http://backend.test/other");
          Error err;
          auto resp = co_await tr.roundTrip(req, err);
          ok = resp && resp->status == 200;
        },
        asio::detached);
    other.run_for(kBound);
    EXPECT_TRUE(ok);
  }).join();
  EXPECT_EQ(dials(), before + 1);
}

TEST_F(TransportTest, ConnectionIsKeptOnlyWhenTheAnswerWasReadToItsEnd) {
  ServerBackend backend(pathHandler);
  auto& tr = makeTransport(backend.port());
  run([&]() -> asio::awaitable<void> {
    Request req = makeRequest("GET", "http://backend.test/unread");
    Error err;
    auto resp = co_await tr.roundTrip(req, err);
    EXPECT_TRUE(resp);
    resp->close();
    error_code ec;
    char b[8];
    EXPECT_EQ(co_await resp->read(asio::buffer(b), ec), 0u);
    EXPECT_TRUE(ec);  // a closed answer is not an ended one
  });
  auto f = get("http://backend.test/next");
  EXPECT_EQ(f.body, "hello /next");
  EXPECT_EQ(dials(), 2);
  f = get("http://backend.test/again");
  EXPECT_EQ(dials(), 2);
  EXPECT_EQ(transport_->idleConnections(io_, "http", "backend.test"), 1u);
}

TEST_F(TransportTest, IdleConnectionsPerKeyAreCapped) {
  ServerBackend backend(pathHandler);
  auto& tr = makeTransport(backend.port(), [](TransportOptions& o) { o.maxIdlePerHost = 2; });
  EXPECT_EQ(fetchConcurrently(5, "http://backend.test/cap"), 0);
  EXPECT_EQ(dials(), 5);
  EXPECT_EQ(tr.idleConnections(io_, "http", "backend.test"), 2u);
  EXPECT_EQ(tr.idleConnections(io_, "https", "backend.test"), 0u);
}

TEST_F(TransportTest, RefusedTagClosesTheIdleConnection) {
  std::atomic<int> closes{0};
  RawBackend backend(helloScript(&closes));
  makeTransport(backend.port(), [](TransportOptions& o) {
    o.reusable = [](const void* tag) { return *static_cast<const int*>(tag) != 1; };
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("http://backend.test/").body, "hello");
  EXPECT_EQ(dials(), 2);  // the first connection was refused once, the second reused
  EXPECT_TRUE(eventually([&] { return closes == 1; }));
}

TEST_F(TransportTest, StalePooledConnections) {
  std::atomic<bool> dropNext{false};
  std::mutex mu;
  std::vector<std::string> seen;
  RawBackend backend([&](RawConn& c) {
    while (auto r = c.readRequest()) {
      {
        std::lock_guard lk(mu);
        seen.push_back(r->method);
      }
      if (dropNext.exchange(false)) return;  // closes without answering
      if (r->field("X-Then") == "cork-close") {
        // The answer waits for the FIN and leaves with it, in one segment.
        int one = 1;
        ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
      }
      c.send(r->method == "HEAD" ? kHello.substr(0, kHello.size() - 5) : kHello);
      if (r->field("X-Then") == "close" || r->field("X-Then") == "cork-close") return;
    }
  });
  auto seenCount = [&](const std::string& m) {
    std::lock_guard lk(mu);
    return std::count(seen.begin(), seen.end(), m);
  };
  makeTransport(backend.port());

  // Closed right after answering, with the FIN after the answer or in its
  // last segment: the idle watch drops it, and the next request works (a
  // POST, which would not be sent again over a dead connection).
  for (const char* how : {"close", "cork-close"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(get("http://backend.test/", [&](Request& r) { r.header.add("X-Then", how); }).body,
              "hello");
    const int dialsBefore = dials();
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await eventuallyAsync(
          [&] { return transport_->idleConnections(io_, "http", "backend.test") == 0; }));
    });
    Fetched f;
    run([&]() -> asio::awaitable<void> {
      Request req = makeRequest("POST", "http://backend.test/after");
      MemoryBody body("data", 1024);
      req.body = &body;
      req.contentLength = 4;
      f = co_await fetch(*transport_, req);
    });
    EXPECT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.body, "hello");
    EXPECT_EQ(dials(), dialsBefore + 1);
  }

  // A pooled connection that dies on the request: sent again only when that is safe.
  struct Case {
    const char* method;
    const char* body;
    bool resent;
  } cases[] = {
      {"GET", "", true},   {"HEAD", "", true},      {"OPTIONS", "", true}, {"GET", "data", false},
      {"POST", "", false}, {"POST", "data", false}, {"DELETE", "", false}, {"PUT", "data", false},
  };
  for (const auto& tc : cases) {
    ASSERT_EQ(get("http://backend.test/warm").body, "hello");  // leaves one idle connection
    const int dialsBefore = dials();
    const auto seenBefore = seenCount(tc.method);
    dropNext = true;
    Fetched r;
    run([&]() -> asio::awaitable<void> {
      Request req = makeRequest(tc.method, "http://backend.test/x");
      MemoryBody body(tc.body, 1024);
      if (*tc.body) {
        req.body = &body;
        req.contentLength = static_cast<std::int64_t>(std::strlen(tc.body));
      }
      r = co_await fetch(*transport_, req);
    });
    if (tc.resent) {
      EXPECT_FALSE(r.err) << tc.method << ": " << r.err.text();
      EXPECT_EQ(dials(), dialsBefore + 1) << tc.method;
      EXPECT_EQ(seenCount(tc.method), seenBefore + 2) << tc.method;
    } else {
      ASSERT_TRUE(r.err) << tc.method;
      EXPECT_EQ(r.err.text(), "EOF") << tc.method;
      EXPECT_EQ(dials(), dialsBefore) << tc.method;
      EXPECT_EQ(seenCount(tc.method), seenBefore + 1) << tc.method;
    }
  }
}

TEST_F(TransportTest, CancelledDialStillParksItsConnection) {
  std::atomic<int> closes{0};
  RawBackend backend(helloScript(&closes));
  asio::steady_timer gate(io_, std::chrono::steady_clock::time_point::max());
  std::atomic<int> started{0};
  auto& tr = makeTransport(backend.port(), [&](TransportOptions& o) {
    o.dialer = [&, inner = o.dialer](Context* ctx, std::string net,
                                     std::string addr) -> asio::awaitable<DialResult> {
      ++started;
      error_code ec;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return co_await inner(ctx, net, addr);
    };
  });
  run([&]() -> asio::awaitable<void> {
    Context ctx;
    Request req = makeRequest("GET", "http://backend.test/");
    req.ctx = &ctx;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          if (co_await eventuallyAsync([&] { return started == 1; })) ctx.cancel();
        },
        asio::detached);
    Error err;
    auto resp = co_await tr.roundTrip(req, err);
    EXPECT_FALSE(resp);
    EXPECT_EQ(err.text(), "context canceled");
    // The dial was still held at the gate; once through, its connection waits in the pool.
    gate.cancel();
    EXPECT_TRUE(co_await eventuallyAsync(
        [&] { return tr.idleConnections(io_, "http", "backend.test") == 1; }));
  });
  EXPECT_EQ(get("http://backend.test/").body, "hello");
  EXPECT_EQ(dials(), 1);
}

// ------------------------------------------------------------ requests

TEST(TransportRequests, RefusedBeforeAnyDial) {
  asio::io_context io(1);
  auto log = std::make_shared<DialLog>();
  TransportOptions options;
  options.dialer = loopbackDialer(1, log);
  Transport tr(std::move(options));
  struct Case {
    std::string url;
    std::function<void(Request&)> setup;
    std::string error;
  } cases[] = {
      {"ftp://backend.test/f", {}, "unsupported protocol scheme \"ftp\""},
      {"", {}, "unsupported protocol scheme \"\""},
      {"/origin-form", {}, "unsupported protocol scheme \"\""},
      {"http://backend.test/", [](Request& r) { r.contentLength = 5; },
       "http: Request.ContentLength=5 with nil Body"},
      {"http://backend.test/", [](Request& r) { r.header.add("X-Bad", "a\r\nInjected: 1"); },
       "net/http: invalid header field value for \"X-Bad\""},
      {"http://backend.test/", [](Request& r) { r.header.add("Bad Name", "v"); },
       "net/http: invalid header field name \"Bad Name\""},
  };
  for (const auto& tc : cases) {
    Request req;
    req.method = "GET";
    if (!tc.url.empty()) req.url = parseRequestTarget(tc.url).value;
    if (tc.setup) tc.setup(req);
    Error err;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto resp = co_await tr.roundTrip(req, err);
          EXPECT_FALSE(resp);
          done = true;
        },
        asio::detached);
    io.restart();
    io.run_for(kBound);
    ASSERT_TRUE(done);
    EXPECT_EQ(err.text(), tc.error) << tc.url;
  }
  EXPECT_EQ(log->count, 0);
}

TEST_F(TransportTest, DialFailureTextIsTheDialers) {
  makeTransport(1, [](TransportOptions& o) {
    o.dialer = [](Context*, std::string, std::string) -> asio::awaitable<DialResult> {
      auto ex = co_await asio::this_coro::executor;
      co_return DialResult{tcp::socket(ex), nullptr, Error::make("services down")};
    };
  });
  auto f = get("http://backend.test/");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(), "services down");
}

TEST_F(TransportTest, RequestFramingAsTheBackEndSeesIt) {
  std::mutex mu;
  std::vector<Received> got;
  RawBackend backend([&](RawConn& c) {
    while (auto r = c.readRequest()) {
      {
        std::lock_guard lk(mu);
        got.push_back(*r);
      }
      c.send(r->method == "HEAD" ? kHello.substr(0, kHello.size() - 5) : kHello);
    }
  });
  makeTransport(backend.port());

  std::string big(100000, '\0');
  ByteStream().fill(big.data(), big.size());
  std::unique_ptr<MemoryBody> body;  // set by a case that sends one
  struct Case {
    const char* name;
    const char* method;
    std::function<void(Request&)> setup;
    std::function<void(const Received&)> check;
  } cases[] = {
      {"plain GET",
       "GET",
       {},
       [](const Received& r) {
         ASSERT_FALSE(r.fields.empty());
         EXPECT_EQ(r.fields[0].first, "Host");
         EXPECT_EQ(r.field("Host"), "backend.test:8080");
         EXPECT_EQ(r.target, "/path%20x?q=1");
         EXPECT_EQ(r.field("User-Agent"), "transport-test/1");
         EXPECT_EQ(r.field("Accept-Encoding"), "gzip");
         EXPECT_EQ(r.field("Content-Length"), "<absent>");
         EXPECT_EQ(r.field("Transfer-Encoding"), "<absent>");
         EXPECT_EQ(r.field("Connection"), "<absent>");
       }},
      {"Content-Length body", "POST",
       [&](Request& req) {
         body = std::make_unique<MemoryBody>(big, 7000);
         req.body = body.get();
         req.contentLength = static_cast<std::int64_t>(big.size());
       },
       [&](const Received& r) {
         EXPECT_EQ(r.field("Content-Length"), "100000");
         EXPECT_FALSE(r.chunked);
         EXPECT_TRUE(r.body == big);
       }},
      {"chunked body", "PUT",
       [&](Request& req) {
         body = std::make_unique<MemoryBody>(big, 50000);
         req.body = body.get();
         req.contentLength = -1;
       },
       [&](const Received& r) {
         EXPECT_TRUE(r.chunked);
         EXPECT_EQ(r.field("Content-Length"), "<absent>");
         EXPECT_TRUE(r.body == big);
       }},
      {"empty chunked body", "POST",
       [&](Request& req) {
         body = std::make_unique<MemoryBody>("", 10);
         req.body = body.get();
         req.contentLength = -1;
       },
       [](const Received& r) {
         EXPECT_TRUE(r.chunked);
         EXPECT_EQ(r.body, "");
       }},
      {"POST without body",
       "POST",
       {},
       [](const Received& r) { EXPECT_EQ(r.field("Content-Length"), "0"); }},
      {"DELETE without body",
       "DELETE",
       {},
       [](const Received& r) { EXPECT_EQ(r.field("Content-Length"), "<absent>"); }},
      {"host given", "GET",
       [](Request& req) {
         req.host = "virtual.example";
         req.header.add("Host", "ignored.example");
       },
       [](const Received& r) {
         EXPECT_EQ(r.values("Host"), std::vector<std::string>{"virtual.example"});
       }},
      {"empty User-Agent", "GET", [](Request& req) { req.header.add("User-Agent", ""); },
       [](const Received& r) { EXPECT_EQ(r.field("User-Agent"), "<absent>"); }},
      {"own User-Agent", "GET", [](Request& req) { req.header.add("User-Agent", "custom/2"); },
       [](const Received& r) {
         EXPECT_EQ(r.values("User-Agent"), std::vector<std::string>{"custom/2"});
       }},
      {"HEAD",
       "HEAD",
       {},
       [](const Received& r) { EXPECT_EQ(r.field("Accept-Encoding"), "<absent>"); }},
      {"Range", "GET", [](Request& req) { req.header.add("Range", "bytes=0-1"); },
       [](const Received& r) { EXPECT_EQ(r.field("Accept-Encoding"), "<absent>"); }},
      {"own Accept-Encoding", "GET", [](Request& req) { req.header.add("Accept-Encoding", "br"); },
       [](const Received& r) {
         EXPECT_EQ(r.values("Accept-Encoding"), std::vector<std::string>{"br"});
       }},
      {"close and order", "GET",
       [](Request& req) {
         req.close = true;
         req.header.add("X-A", "1");
         req.header.add("X-B", "2");
         req.header.add("X-A", "3");
       },
       [](const Received& r) {
         EXPECT_EQ(r.field("Connection"), "close");
         EXPECT_NE(r.rawHead.find("\r\nX-A: 1\r\nX-B: 2\r\nX-A: 3\r\n"), std::string::npos)
             << r.rawHead;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    body.reset();
    Fetched f;
    run([&]() -> asio::awaitable<void> {
      Request req = makeRequest(tc.method, "http://backend.test:8080/path%20x?q=1");
      if (tc.setup) tc.setup(req);
      f = co_await fetch(*transport_, req);
    });
    ASSERT_FALSE(f.err) << f.err.text();
    Received r;
    {
      std::lock_guard lk(mu);
      ASSERT_FALSE(got.empty());
      r = got.back();
    }
    EXPECT_EQ(r.method, tc.method);
    tc.check(r);
  }
}

// ------------------------------------------------------------ answers

TEST_F(TransportTest, AnswerBodies) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string packed = gzipped(text);
  ServerBackend backend([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    const std::string& p = r.url.path;
    if (p == "/gzip" || p == "/not-gzip") {
      const std::string& b = p == "/gzip" ? packed : text;
      w.header().set("Content-Encoding", "gzip");
      w.header().set("Content-Length", std::to_string(b.size()));
      co_await w.write(asio::buffer(b), ec);
    } else if (p == "/trailers") {
      co_await w.write(asio::buffer("part1", 5), ec);
      co_await w.flush(ec);
      co_await w.write(asio::buffer("part2", 5), ec);
      w.trailers().set("X-Checksum", "42");
    } else if (p == "/nocontent") {
      w.writeHeader(204);
    } else {
      w.header().set("Content-Length", "1234");
      if (r.method != "HEAD") co_await w.write(asio::buffer(std::string(1234, 'b')), ec);
    }
  });
  makeTransport(backend.port());

  {  // The transport asked for gzip: it decompresses and drops what no longer applies.
    auto f = get("http://backend.test/gzip");
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_FALSE(f.bodyErr) << f.bodyErr.message();
    EXPECT_TRUE(f.body == text);
    EXPECT_TRUE(f.resp->uncompressed);
    EXPECT_EQ(f.resp->contentLength, -1);
    EXPECT_FALSE(f.resp->header.has("Content-Encoding"));
    EXPECT_FALSE(f.resp->header.has("Content-Length"));
  }
  {  // The client asked for it: passed through as sent.
    auto f = get("http://backend.test/gzip",
                 [](Request& r) { r.header.add("Accept-Encoding", "gzip"); });
    EXPECT_TRUE(f.body == packed);
    EXPECT_FALSE(f.resp->uncompressed);
    EXPECT_EQ(f.resp->contentLength, static_cast<std::int64_t>(packed.size()));
    EXPECT_EQ(f.resp->header.get("Content-Encoding"), "gzip");
  }
  {  // Claimed gzip that is not: a body read failure.
    auto f = get("http://backend.test/not-gzip");
    ASSERT_FALSE(f.err);
    EXPECT_EQ(f.bodyErr.category(), platform::http::gzipCategory()) << f.bodyErr.message();
    EXPECT_FALSE(f.resp->bodyComplete());
  }
  EXPECT_EQ(get("http://backend.test/sized").body.size(), 1234u);
  const int dialsBefore = dials();
  {
    Fetched f;
    run([&]() -> asio::awaitable<void> {
      Request req = makeRequest("GET", "http://backend.test/trailers");
      f.resp = co_await transport_->roundTrip(req, f.err);
      EXPECT_TRUE(f.resp->trailers.empty());
      char buf[3];  // smaller than a chunk
      for (;;) {
        std::size_t n = co_await f.resp->read(asio::buffer(buf), f.bodyErr);
        if (n == 0) break;
        f.body.append(buf, n);
      }
    });
    EXPECT_FALSE(f.bodyErr);
    EXPECT_EQ(f.body, "part1part2");
    EXPECT_EQ(f.resp->contentLength, -1);
    EXPECT_EQ(f.resp->trailers.get("X-Checksum"), "42");
    EXPECT_TRUE(f.resp->bodyComplete());
  }
  {
    Fetched f;
    run([&]() -> asio::awaitable<void> {
      Request req = makeRequest("HEAD", "http://backend.test/sized");
      f = co_await fetch(*transport_, req);
    });
    EXPECT_EQ(f.resp->status, 200);
    EXPECT_EQ(f.resp->statusText, "200 OK");
    EXPECT_EQ(f.resp->contentLength, 1234);
    EXPECT_EQ(f.body, "");
    EXPECT_FALSE(f.bodyErr);
  }
  {
    auto f = get("http://backend.test/nocontent");
    EXPECT_EQ(f.resp->statusText, "204 No Content");
    EXPECT_EQ(f.resp->contentLength, 0);
    EXPECT_EQ(f.body, "");
  }
  EXPECT_EQ(get("http://backend.test/sized").body.size(), 1234u);
  EXPECT_EQ(dials(), dialsBefore);  // none of these cost the connection
}

TEST_F(TransportTest, LargeAnswerIsStreamed) {
  constexpr std::size_t kSize = 64u << 20;
  ServerBackend backend([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", std::to_string(kSize));
    ByteStream bytes;
    std::vector<char> piece(256 * 1024);
    error_code ec;
    for (std::size_t sent = 0; sent < kSize && !ec; sent += piece.size()) {
      bytes.fill(piece.data(), piece.size());
      co_await w.write(asio::buffer(piece), ec);
    }
  });
  uLong expected = crc32(0, nullptr, 0);
  {
    ByteStream bytes;
    std::vector<char> piece(256 * 1024);
    for (std::size_t done = 0; done < kSize; done += piece.size()) {
      bytes.fill(piece.data(), piece.size());
      expected = crc32(expected, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    }
  }
  auto& tr = makeTransport(backend.port());
  std::size_t total = 0, reads = 0;
  uLong crc = crc32(0, nullptr, 0);
  error_code ec;
  run([&]() -> asio::awaitable<void> {
    Request req = makeRequest("GET", "http://backend.test/big");
    Error err;
    auto resp = co_await tr.roundTrip(req, err);
    EXPECT_EQ(resp->contentLength, static_cast<std::int64_t>(kSize));
    std::vector<char> buf(32 * 1024);
    for (;;) {
      std::size_t n = co_await resp->read(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      ++reads;
      total += n;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    }
  });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(crc, expected);
  EXPECT_GE(reads, kSize / (32 * 1024));
}

TEST_F(TransportTest, ScriptedAnswers) {
  RawBackend backend([](RawConn& c) {
    while (auto r = c.readHead()) {
      if (r->target == "/early") {
        // Refused on its head alone, while the client is still sending the body.
        c.send(
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!");
        c.waitClosed();
        return;
      }
      if (!c.readBody(*r)) return;
      if (r->target == "/interim") {
        c.send(
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      } else if (r->target == "/http10") {
        c.send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc");
      } else {
        if (r->target == "/until-close") c.send("HTTP/1.1 200 OK\r\n\r\nstreamed until close");
        if (r->target == "/malformed") c.send("HTTQ/1.1 200 OK\r\n\r\n");
        if (r->target == "/length-2e63") {
          c.send("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc");
        }
        if (r->target == "/truncated") c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        if (r->target == "/huge-head") {
          c.send("HTTP/1.1 200 OK\r\nX-Big: " + std::string((1 << 20) + 4096, 'a') + "\r\n\r\n");
        }
        return;  // closes; "/silent" without a word
      }
    }
  });
  auto& tr = makeTransport(backend.port());

  auto f = get("http://backend.test/interim");
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.resp->status, 200);
  EXPECT_EQ(f.body, "ok");
  EXPECT_FALSE(f.resp->header.has("Link"));

  f = get("http://backend.test/until-close");
  EXPECT_FALSE(f.bodyErr);
  EXPECT_EQ(f.body, "streamed until close");
  EXPECT_EQ(f.resp->contentLength, -1);

  f = get("http://backend.test/http10");
  EXPECT_EQ(f.resp->version, 10u);
  EXPECT_EQ(f.body, "abc");
  EXPECT_EQ(tr.idleConnections(io_, "http", "backend.test"), 0u);  // 1.0 without keep-alive

  f = get("http://backend.test/malformed");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text().rfind("malformed HTTP response", 0), 0u) << f.err.text();

  // A length beyond a signed 64-bit count is not passed on as "unknown".
  f = get("http://backend.test/length-2e63");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(), "malformed HTTP response: bad Content-Length");

  f = get("http://backend.test/huge-head");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(), "net/http: server response headers exceeded 1052672 bytes; aborted");

  f = get("http://backend.test/silent");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(), "EOF");

  f = get("http://backend.test/truncated");
  ASSERT_FALSE(f.err);
  EXPECT_EQ(f.bodyErr, beasthttp::error::partial_message);
  EXPECT_FALSE(f.resp->bodyComplete());

  run([&]() -> asio::awaitable<void> {
    Request req = makeRequest("POST", "http://backend.test/early");
    StalledBody body;
    req.body = &body;
    req.contentLength = 1 << 20;
    auto r = co_await fetch(tr, req);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.resp ? r.resp->status : 0, 413);
    EXPECT_EQ(r.body, "big!");
  });
  EXPECT_EQ(tr.idleConnections(io_, "http", "backend.test"), 0u);
}

// ------------------------------------------------------------ cancellation

TEST_F(TransportTest, CancellationClosesTheBackEndConnection) {
  std::atomic<int> received{0}, closed{0};
  RawBackend backend([&](RawConn& c) {
    auto r = c.readRequest();
    if (!r) return;
    if (r->target == "/slow-body") c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    ++received;
    if (c.waitClosed()) ++closed;
  });
  auto& tr = makeTransport(backend.port());

  run([&]() -> asio::awaitable<void> {  // while waiting for the head
    Context ctx;
    Request req = makeRequest("GET", "http://backend.test/slow-head");
    req.ctx = &ctx;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          if (co_await eventuallyAsync([&] { return received == 1; })) ctx.cancel();
        },
        asio::detached);
    Error err;
    auto resp = co_await tr.roundTrip(req, err);
    EXPECT_FALSE(resp);
    EXPECT_EQ(err.text(), "context canceled");
  });
  EXPECT_TRUE(eventually([&] { return closed == 1; }));

  run([&]() -> asio::awaitable<void> {  // while reading the body
    Context ctx;
    Request req = makeRequest("GET", "http://backend.test/slow-body");
    req.ctx = &ctx;
    Error err;
    auto resp = co_await tr.roundTrip(req, err);
    EXPECT_TRUE(resp) << err.text();
    if (!resp) co_return;
    char buf[100];
    error_code ec;
    std::size_t n = co_await resp->read(asio::buffer(buf), ec);
    EXPECT_EQ(std::string(buf, n), "first");
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await asio::post(io_, asio::use_awaitable);  // after the read below is pending
          ctx.cancel();
        },
        asio::detached);
    n = co_await resp->read(asio::buffer(buf), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec.message(), "context canceled");
    EXPECT_EQ(ec, makeTransportError(TransportErrc::canceled));
  });
  EXPECT_TRUE(eventually([&] { return closed == 2; }));
}

// ------------------------------------------------------------ TLS

TEST_F(TransportTest, HttpsBackEndsAreVerified) {
  ScopedEnv trust("SSL_CERT_FILE", testCa().ca);
  struct Case {
    const char* cert;
    const char* url;
    const char* sni;
    const char* error;  // null: succeeds
  } cases[] = {
      {"good", "https://localhost/tls", "localhost", nullptr},
      {"good", "https://127.0.0.1/tls", "", nullptr},
      {"other", "https://localhost/tls", "",
       "tls: failed to verify certificate: hostname mismatch"},
      {"good", "https://localhost.example/tls", "",
       "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto ctx = serverTls(tc.cert);
    std::mutex mu;
    std::string sni;
    std::vector<std::size_t> bodies;
    RawBackend backend(
        [&](RawConn& c) {
          {
            std::lock_guard lk(mu);
            sni = c.sni();
          }
          while (auto r = c.readRequest()) {
            {
              std::lock_guard lk(mu);
              bodies.push_back(r->body == std::string(r->body.size(), 'p') ? r->body.size() : 1);
            }
            c.send(kHello);
          }
        },
        ctx.get());
    makeTransport(backend.port());
    auto f = get(tc.url);
    if (tc.error) {
      ASSERT_TRUE(f.err);
      EXPECT_EQ(f.err.text(), tc.error);
      continue;
    }
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.body, "hello");
    // A body streamed in pieces after the first, over the same connection.
    Fetched g;
    run([&]() -> asio::awaitable<void> {
      Request req = makeRequest("POST", tc.url);
      MemoryBody body(std::string(200000, 'p'), 40000);
      req.body = &body;
      req.contentLength = -1;
      g = co_await fetch(*transport_, req);
    });
    EXPECT_FALSE(g.err) << g.err.text();
    EXPECT_EQ(g.body, "hello");
    EXPECT_EQ(dials(), 1);
    std::lock_guard lk(mu);
    EXPECT_EQ(sni, tc.sni);
    EXPECT_EQ(bodies, (std::vector<std::size_t>{0, 200000}));
  }
}

// A dialer that fails over says where it went: the connection is pooled
// under that back end, not the one the request named, and TLS checks that
// back end's name.
TEST_F(TransportTest, AConnectionDialedElsewhereBelongsWhereItLeads) {
  ScopedEnv trust("SSL_CERT_FILE", testCa().ca);
  const struct {
    const char* scheme;
    const char* cert;  // null: plain http
    const char* reached;
    const char* error;  // null: succeeds
  } cases[] = {
      {"http", nullptr, "127.0.0.1", nullptr},
      {"https", "good", "localhost", nullptr},
      // Verified against the host reached, not the one asked for.
      {"https", "other", "localhost", "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.scheme) + " " + (tc.cert ? tc.cert : "plain"));
    auto ctx = tc.cert ? serverTls(tc.cert) : nullptr;
    RawBackend backend(helloScript(), ctx.get());
    const std::string reached = std::string(tc.reached) + ":" + std::to_string(backend.port());
    auto& tr = makeTransport(backend.port(), [&](TransportOptions& o) {
      o.dialer = [inner = o.dialer, reached](Context* c, std::string network,
                                             std::string address) -> asio::awaitable<DialResult> {
        DialResult d = co_await inner(c, std::move(network), std::move(address));
        d.host = reached;
        co_return d;
      };
    });
    // "other.example" has a certificate of its own: only "localhost" may pass.
    const std::string asked = std::string(tc.scheme) + "://other.example:1/x";
    auto f = get(asked);
    if (tc.error) {
      ASSERT_TRUE(f.err);
      EXPECT_EQ(f.err.text(), tc.error);
      continue;
    }
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.body, "hello");
    EXPECT_EQ(dials_->lastAddress(), "other.example:1");
    EXPECT_EQ(tr.idleConnections(io_, tc.scheme, "other.example:1"), 0u);
    EXPECT_EQ(tr.idleConnections(io_, tc.scheme, reached), 1u);
    // The next request for the back end asked for dials again.
    ASSERT_FALSE(get(asked).err);
    EXPECT_EQ(dials(), 2);
  }
}

TEST_F(TransportTest, SilentTlsBackEndTimesOut) {
  RawBackend backend([](RawConn& c) { c.waitClosed(); });  // accepts, never answers
  makeTransport(backend.port());
  auto f = get("https://localhost/");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(), "net/http: TLS handshake timeout");
}

// ------------------------------------------------------------ outbound proxy

TEST_F(TransportTest, OutboundProxyFromTheEnvironment) {
  const char* vars[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                        "https_proxy", "NO_PROXY",   "no_proxy"};
  struct Restore {
    ~Restore() { reloadProxyEnvironment(); }
  } restore;
  std::vector<std::unique_ptr<ScopedEnv>> saved;
  for (auto* v : vars) saved.push_back(std::make_unique<ScopedEnv>(v, ""));

  std::mutex mu;
  std::vector<Received> got;
  RawBackend proxy([&](RawConn& c) {
    while (auto r = c.readRequest()) {
      {
        std::lock_guard lk(mu);
        got.push_back(*r);
      }
      if (r->method == "CONNECT") {
        c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      c.send(kHello);
    }
  });
  struct Case {
    const char* httpProxy;
    const char* httpsProxy;
    const char* noProxy;
    const char* url;
    const char* dialAddress;
    const char* requestLine;  // method and target as received
    const char* error;
  } cases[] = {
      {"http://user:pa%20ss@proxy.example:3128", "", "", "http://backend.example/p?q=1",
       "proxy.example:3128", "GET http://backend.example/p?q=1", nullptr},
      {"http://proxy.example:3128", "", "other.example,backend.example",
       "http://backend.example/p?q=1", "backend.example:80", "GET /p?q=1", nullptr},
      {"http://proxy.example:3128", "", "", "http://localhost:8080/x", "localhost:8080", "GET /x",
       nullptr},
      {"", "proxy.example:3128", "", "https://secure.example/s", "proxy.example:3128",
       "CONNECT secure.example:443", "proxyconnect tcp: 403 Forbidden"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    ::setenv("HTTP_PROXY", tc.httpProxy, 1);
    ::setenv("HTTPS_PROXY", tc.httpsProxy, 1);
    ::setenv("NO_PROXY", tc.noProxy, 1);
    reloadProxyEnvironment();
    makeTransport(proxy.port());
    auto f = get(tc.url);
    if (tc.error) {
      ASSERT_TRUE(f.err);
      EXPECT_EQ(f.err.text(), tc.error);
    } else {
      ASSERT_FALSE(f.err) << f.err.text();
      EXPECT_EQ(f.body, "hello");
    }
    EXPECT_EQ(dials_->lastAddress(), tc.dialAddress);
    std::lock_guard lk(mu);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method + " " + got.back().target, tc.requestLine);
    if (got.back().method == "CONNECT") {
      EXPECT_EQ(got.back().field("Host"), "secure.example:443");
    }
    if (std::strchr(tc.httpProxy, '@') &&
        std::string(tc.requestLine).find("http://") != std::string::npos) {
      EXPECT_EQ(got.back().field("Proxy-Authorization"), "Basic dXNlcjpwYSBzcw==");
    }
  }
}
