// The HTTP server on a loopback port, driven by raw clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "platform/http/server/server.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/raw_client.hpp"

using namespace platform::http;
using testsupport::RawClient;

namespace {

class ServerFixture : public ::testing::Test {
 protected:
  // `warm`: connections per thread that wait for their next request inside
  // their coroutine; with 0 every waiting connection goes without one.
  void startWith(Handler h, int warm = kDefaultWarmConnections) {
    if (server_) server_->stop();
    server_ = std::make_unique<Server>(std::move(h), 2, [this](const std::string& line) {
      std::lock_guard lk(mu_);
      logLines_.push_back(line);
    });
    server_->setWarmConnections(warm);
    auto err = server_->listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.text();
    server_->start();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu_);
    return logLines_;
  }
  std::uint16_t port() { return server_->port(); }

  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> logLines_;
};

// Answers with the method and path, or with a body of the size asked for
// in the query ("n=123"), without a Content-Length.
asio::awaitable<void> echoHandler(ResponseWriter& w, Request& r) {
  error_code ec;
  std::string body;
  if (r.body) {
    char buf[4096];
    for (;;) {
      std::size_t n = co_await r.body->read(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      body.append(buf, n);
    }
  }
  if (r.url.rawQuery.rfind("n=", 0) == 0) {
    std::string big(std::stoul(r.url.rawQuery.substr(2)), 'x');
    co_await w.write(asio::buffer(big), ec);
    co_return;
  }
  if (r.url.path == "/empty") co_return;
  if (r.url.path == "/nocontent") {
    w.writeHeader(204);
    co_return;
  }
  std::string text = r.method + " " + r.url.path + " " + body;
  w.header().set("Content-Length", std::to_string(text.size()));
  co_await w.write(asio::buffer(text), ec);
}

}  // namespace

// The two ways a connection waits for its next request: inside its
// coroutine, and with none once the thread's warm places are taken.
constexpr int kWaitModes[] = {kDefaultWarmConnections, 0};

TEST_F(ServerFixture, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  startWith(echoHandler);
  RawClient c(port());
  c.send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "3\r\n\r\nabc"
      "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.readResponse();
  auto r2 = c.readResponse();
  auto r3 = c.readResponse();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body(), "GET /a ");
  EXPECT_EQ(r2->body(), "POST /b abc");
  EXPECT_EQ(r3->result_int(), 200);
  EXPECT_EQ((*r3)["Content-Length"], "0");
  EXPECT_FALSE((*r1)["Date"].empty());

  // A body too large to come in with its head is read in pieces; the
  // request right behind it must survive those reads.
  RawClient c2(port());
  const std::string big(300000, 'b');
  c2.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
          "\r\n\r\n" + big + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  auto big1 = c2.readResponse();
  auto after = c2.readResponse();
  ASSERT_TRUE(big1 && after);
  EXPECT_EQ(big1->body(), "POST /big " + big);
  EXPECT_EQ(after->body(), "GET /after ");
}

// A client that ends its side of the connection after its last request is
// answered and then closed on, however the bytes and its FIN arrive: the
// end of stream must not hide behind a read that looked complete. Each step
// sends its bytes and reads the answers it expects; "fin" steps send their
// bytes and the FIN in one segment.
TEST_F(ServerFixture, ClientEndingItsSideIsAnsweredThenClosed) {
  const std::string a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Step {
    std::string bytes;
    bool fin;
    std::vector<std::string> answers;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one request with its FIN", {{a, true, {"GET /a "}}}},
      {"pipelined requests with their FIN", {{a + b, true, {"GET /a ", "GET /b "}}}},
      {"pipelined request cut short by the FIN",
       {{a + "GET /b HTTP/1.1\r\nHo", true, {"GET /a "}}}},
      {"pipelined body cut short by the FIN",
       {{a + "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nxyz",
         true,
         {"GET /a ", "POST /p xyz"}}}},
      {"second request with its FIN after the first answer",
       {{a, false, {"GET /a "}}, {b, true, {"GET /b "}}}},
      {"FIN alone after the answer", {{a, false, {"GET /a "}}, {"", true, {}}}},
      {"head and body with the FIN",
       {{"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz", true, {"POST /p xyz"}}}},
  };
  for (int warm : kWaitModes) {
    startWith(echoHandler, warm);
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (warm > 0 ? " (waiting warm)" : " (waiting parked)"));
      RawClient c(port(), std::chrono::seconds(3));
      for (const auto& step : tc.steps) {
        if (step.fin) {
          // Corked, the bytes wait for the FIN and leave with it.
          int one = 1;
          ::setsockopt(c.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        }
        if (!step.bytes.empty()) c.send(step.bytes);
        if (step.fin) c.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
        for (const auto& want : step.answers) {
          auto r = c.readResponse();
          ASSERT_TRUE(r);
          EXPECT_EQ(r->body(), want);
        }
      }
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

// A second pipelined request whose head comes in two pieces, the first
// right behind the first request and the rest only once the first answer is
// in: the server has answered with part of the next head buffered and waits
// for the rest (warm or parked). The answers come in order, and when the
// second request ends the connection (Connection: close, or HTTP/1.0 without
// keep-alive) the server's FIN follows its answer.
TEST_F(ServerFixture, PipelinedHeadInPiecesIsAnsweredInOrder) {
  const std::string a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string bClose = "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string b10 = "GET /b HTTP/1.0\r\nHost: x\r\n\r\n";
  constexpr auto kWhole = std::string::npos;
  const struct {
    const char* name;
    std::string second;
    std::size_t split;  // bytes of the second head sent with the first request
    bool closes;
  } cases[] = {
      {"both in one send", b, kWhole, false},
      {"split in the request line", b, 4, false},
      {"split between the CR and LF of the blank line", b, b.size() - 1, false},
      {"split, then Connection: close", bClose, 20, true},
      {"split, then HTTP/1.0", b10, 9, true},
      {"both in one send, then Connection: close", bClose, kWhole, true},
  };
  for (int warm : kWaitModes) {
    startWith(echoHandler, warm);
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (warm > 0 ? " (waiting warm)" : " (waiting parked)"));
      RawClient c(port(), std::chrono::seconds(3));
      c.send(a + tc.second.substr(0, tc.split));
      auto first = c.readResponse();
      ASSERT_TRUE(first) << "no answer to the first request";
      EXPECT_EQ(first->body(), "GET /a ");
      if (tc.split != kWhole) c.send(tc.second.substr(tc.split));
      auto second = c.readResponse();
      ASSERT_TRUE(second) << "no answer to the second request";
      EXPECT_EQ(second->body(), "GET /b ");
      if (tc.closes) {
        EXPECT_TRUE(c.closedByPeer()) << "no FIN after the last answer";
      } else {
        c.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
        auto third = c.readResponse();
        ASSERT_TRUE(third) << "the connection was not kept";
        EXPECT_EQ(third->body(), "GET /c ");
      }
    }
  }
}

// Keep-alive clients that pause between requests, more of them than a
// thread keeps warm: some wait inside their coroutine, the others with
// none; then all of them go away and a new crowd does the same.
TEST_F(ServerFixture, WaitingConnectionsAreServedWarmOrParked) {
  startWith(echoHandler, 2);
  constexpr int kClients = 8;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port()));
    for (int req = 0; req < 3; ++req) {
      for (int i = 0; i < kClients; ++i) {
        const std::string path =
            "/r" + std::to_string(round) + "c" + std::to_string(i) + "q" + std::to_string(req);
        clients[i]->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = clients[i]->readResponse();
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->body(), "GET " + path + " ");
      }
    }
    // Every client goes away while its connection waits.
    for (auto& c : clients) c->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(ServerFixture, FramingFollowsVersionMethodAndStatus) {
  startWith(echoHandler);
  {  // Unknown length to an HTTP/1.1 client: chunked, connection kept.
    RawClient c(port());
    c.send("GET /x?n=100000 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["Transfer-Encoding"], "chunked");
    EXPECT_EQ(r->body().size(), 100000u);
  }
  {  // The same to an HTTP/1.0 client: delimited by closing.
    RawClient c(port());
    c.send("GET /x?n=5000 HTTP/1.0\r\n\r\n");
    std::string all = c.readAll();
    EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
    EXPECT_NE(all.find("Connection: close"), std::string::npos);
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), std::string(5000, 'x'));
  }
  {  // HTTP/1.0 keep-alive with a known length stays open.
    RawClient c(port());
    c.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
    auto r1 = c.readResponse();
    ASSERT_TRUE(r1);
    EXPECT_EQ((*r1)["Connection"], "keep-alive");
    EXPECT_EQ(r1->body(), "GET /a ");
    auto r2 = c.readResponse();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body(), "GET /b ");
    EXPECT_TRUE(c.closedByPeer());
  }
  {  // HEAD and 204 carry no body.
    RawClient c(port());
    c.send(
        "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = c.readAll();
    EXPECT_EQ(all.find("HTTP/1.1 200 OK\r\n"), 0u) << all;
    auto second = all.find("HTTP/1.1 204 No Content\r\n");
    ASSERT_NE(second, std::string::npos) << all;
    auto third = all.find("HTTP/1.1 200 OK\r\n", second);
    ASSERT_NE(third, std::string::npos) << all;
    EXPECT_EQ(all.substr(third).find("Connection: close"), all.substr(third).find("Connection"));
    EXPECT_EQ(all.substr(all.size() - 7), "GET /a ");
  }
}

TEST_F(ServerFixture, RefusesBadRequestsAndOversizedHeads) {
  startWith(echoHandler);
  struct Case {
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},  // no Host
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& tc : cases) {
    RawClient c(port());
    c.send(tc.request);
    std::string all = c.readAll();
    EXPECT_EQ(all.rfind(tc.statusLine, 0), 0u) << tc.request.substr(0, 80) << " -> " << all;
    EXPECT_NE(all.find("Connection: close"), std::string::npos);
  }
  // Just under the limit is served.
  RawClient c(port());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes - 100, 'a') +
         "\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  startWith(echoHandler);
  RawClient c(port());
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  char buf[64];
  ssize_t n = ::recv(c.socket().native_handle(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "POST /up hello");
}

// A client that sent "Expect: 100-continue" holds its body back until it
// is asked for it. Once the final answer has gone out without that, no
// "100 Continue" may follow it: the connection ends after the answer,
// whether the handler left the body alone or tried to read it afterwards.
TEST_F(ServerFixture, NoContinueFollowsTheFinalAnswer) {
  startWith([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/refuse") {
      w.writeHeader(403);
      co_return;
    }
    error_code ec;
    w.header().set("Content-Length", "2");
    co_await w.write(asio::buffer("ok", 2), ec);
    char buf[16];
    co_await r.body->read(asio::buffer(buf), ec);
  });
  const struct {
    std::string path, statusLine;
    bool saysClose;  // the head, not yet sent when the handler ended, says so
  } cases[] = {
      {"/refuse", "HTTP/1.1 403 Forbidden\r\n", true},
      {"/answer-then-read", "HTTP/1.1 200 OK\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    RawClient c(port(), std::chrono::seconds(3));
    c.send("POST " + tc.path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string all = c.readAll();
    EXPECT_EQ(all.rfind(tc.statusLine, 0), 0u) << all;
    EXPECT_EQ(all.find("100 Continue"), std::string::npos) << all;
    if (tc.saysClose) {
      EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
    }
    EXPECT_TRUE(c.closedByPeer());
  }
}

// The declared length reaches the handler as a signed 64-bit count. A longer
// one cannot be passed on as itself, and any other framing would move the
// end of the request: it is refused.
TEST_F(ServerFixture, DeclaredLengthsBeyondTheSignedRangeAreRefused) {
  startWith([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    const std::string text = std::to_string(r.contentLength);
    w.header().set("Content-Length", std::to_string(text.size()));
    co_await w.write(asio::buffer(text), ec);
  });
  const struct {
    std::string length;
    int status;
  } cases[] = {
      {"9223372036854775807", 200},
      {"9223372036854775808", 400},
      {"18446744073709551615", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.length);
    RawClient c(port(), std::chrono::seconds(3));
    c.send("POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: " + tc.length + "\r\n\r\nab");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body(), tc.length);
    } else {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

TEST_F(ServerFixture, HandlerFailuresCloseTheConnection) {
  startWith([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    w.header().set("Content-Length", "100");
    co_await w.write(asio::buffer("partial", 7), ec);
    if (r.url.path == "/abandon") throw AbandonResponse();
    throw std::runtime_error("boom");
  });
  {
    RawClient c(port());
    c.send("GET /abandon HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = c.readAll();
    EXPECT_NE(all.find("partial"), std::string::npos);
  }
  EXPECT_TRUE(logLines().empty());
  {
    RawClient c(port());
    c.send("GET /panic HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readAll();
  }
  for (int i = 0; i < 200 && logLines().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("http: panic serving 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(": boom\n"), std::string::npos) << lines[0];
}

TEST_F(ServerFixture, ClientGoingAwayCancelsTheRequestContext) {
  // Warm or not, the read that waits for the next request also tells the
  // client's end (parked connections read ahead by a peek); so does the
  // peek that watches beside a pipelined request already buffered.
  for (const bool pipelined : {false, true})
    for (int warm : kWaitModes) {
      SCOPED_TRACE(warm > 0 ? "waiting warm" : "waiting parked");
      SCOPED_TRACE(pipelined ? "a request pipelined behind" : "alone");
      std::atomic<bool> cancelled{false}, started{false};
      startWith(
          [&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            t.expires_after(std::chrono::seconds(20));
            r.ctx->onCancel([&] {
              cancelled = true;
              t.cancel();
            });
            started = true;
            error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          },
          warm);
      {
        RawClient c(port());
        c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n" +
               std::string(pipelined ? "GET /next HTTP/1.1\r\nHost: x\r\n\r\n" : ""));
        for (int i = 0; i < 500 && !started; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(started);
      }
      for (int i = 0; i < 500 && !cancelled; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(cancelled);
    }
}

// Clients that connect and send at the same moment are taken from the
// backlog several at a time; every one of them must still be served, each
// on its own connection.
TEST_F(ServerFixture, ACrowdConnectingAtOnceIsServedOnEveryConnection) {
  startWith(echoHandler);
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port()));
  for (int i = 0; i < kClients; ++i) {
    clients[i]->send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < kClients; ++i) {
    auto r = clients[i]->readResponse();
    ASSERT_TRUE(r) << "client " << i;
    EXPECT_EQ(r->body(), "GET /c" + std::to_string(i) + " ");
  }
}

// Out of descriptors, the server says so, backs off and tries again by
// itself: the connection waiting in the backlog is served once descriptors
// are free, without another client having to come and wake the listener.
TEST_F(ServerFixture, AcceptOutOfDescriptorsRetriesAndServesTheWaitingClient) {
  startWith(echoHandler);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  testsupport::NoFreeDescriptors noneFree;
  ASSERT_TRUE(noneFree.active());

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string req = "GET /late HTTP/1.1\r\nHost: x\r\n\r\n";
  const bool sent = connected && ::send(client, req.data(), req.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(req.size());
  const std::string expected =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port()) +
      ": accept4: too many open files; retrying in ";
  int retries = 0;
  for (int i = 0; sent && i < 500 && retries < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    retries = 0;
    for (const auto& l : logLines()) retries += l.rfind(expected, 0) == 0;
  }
  noneFree.restore();
  ASSERT_TRUE(sent);
  EXPECT_GE(retries, 3);
  // (A loop that sets its ring up while no descriptor is free says it uses
  // epoll; only the accept errors are looked at.)
  auto lines = logLines();
  std::erase_if(lines, [](const std::string& l) { return l.rfind("http: Accept error", 0) != 0; });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], expected + "5ms");
  if (lines.size() > 1) {
    EXPECT_EQ(lines[1], expected + "10ms");
  }

  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[512];
  while (got.find("GET /late ") == std::string::npos) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("GET /late "), std::string::npos) << got;
}

TEST(ServerListen, AddressInUseIsReported) {
  Server a([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }, 1, nullptr);
  ASSERT_FALSE(a.listen("127.0.0.1:0"));
  Server b([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }, 1, nullptr);
  auto err = b.listen("127.0.0.1:" + std::to_string(a.port()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "listen tcp 127.0.0.1:" + std::to_string(a.port()) + ": bind: address already in use");
}
