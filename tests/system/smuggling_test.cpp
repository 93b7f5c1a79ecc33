// Request smuggling and desynchronisation through the real binary: raw client
// bytes, a storage node (and adapter) that records every request head and
// body byte for byte, and a real PostgreSQL behind the credentials. Every
// request must be refused with 400 and a closed connection, or reach the
// back end in exactly one unambiguous form; no bytes of one request may ever
// be read as the start of another.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/headers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_backend.hpp"
#include "tests/support/raw_client.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::PgCluster;
using testsupport::ProxyOptions;
using testsupport::ProxyProcess;
using testsupport::RawBackend;
using testsupport::RawClient;
using testsupport::RawConn;
using testsupport::RawRequest;
using Values = std::vector<std::string>;

namespace {

constexpr auto kBound = 20s;
// Every request is sent as an allowed caller of account 42.
const std::string kToken = "0b6f2d1c-7a3e-4c59-8e21-5d4c3b2a1f09";
const std::string kCreds =
    "X-Tessaran-Auth-Token: " + kToken + "\r\nX-Tessaran-App-Name: smuggling-tests\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

using testsupport::eventually;

std::string request(const std::string& method, const std::string& target,
                    const std::string& headers = "", const std::string& body = "",
                    const std::string& version = "HTTP/1.1") {
  return method + " " + target + " " + version + "\r\nHost: proxy.test\r\n" + kCreds + headers +
         "\r\n" + body;
}
std::string get(const std::string& target, const std::string& headers = "") {
  return request("GET", target, headers);
}
std::string post(const std::string& headers, const std::string& body) {
  return request("POST", "/graphite/a", headers, body);
}

// A whole, allowed request whose target must never reach the back end as a
// request of its own.
const std::string kSmuggled = get("/graphite/smuggled");
const std::string kChunked = "Transfer-Encoding: chunked\r\n";

// What the recording back end saw of one request.
struct Seen {
  std::string method, target, body;
  Values contentLength, transferEncoding, host, account, forwardedFor, connection, note;
  bool complete = false;  // the body was read to its end

  // 'L' Content-Length, 'C' chunked, '-' neither.
  char framing() const {
    if (!transferEncoding.empty()) return 'C';
    return contentLength.empty() ? '-' : 'L';
  }
};

// A back end that records each request head as it arrives and its body once
// read whole, and answers the n-th complete request (counted over all
// connections from 0) with `answer(n)`. An answer that says
// "Connection: close" is followed by closing.
class Recorder {
 public:
  using Answer = std::function<std::string(int)>;
  explicit Recorder(Answer answer = {}) : answer_(std::move(answer)) {}

  std::string hostPort() const { return backend_.hostPort(); }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Waits until every connection has ended (the proxy is gone by then).
  bool quiet() {
    return eventually([&] { return backend_.openConnections() == 0; });
  }

 private:
  void serve(RawConn& c) {
    for (;;) {
      auto r = c.readHead();
      if (!r) return;
      std::size_t at = 0;
      {
        std::lock_guard lk(mu_);
        at = seen_.size();
        seen_.push_back(headOf(*r));
      }
      if (!c.readBody(*r)) return;
      int n = 0;
      {
        std::lock_guard lk(mu_);
        seen_[at].body = r->body;
        seen_[at].complete = true;
        n = answered_++;
      }
      std::string a = answer_ ? answer_(n) : kOk;
      if (!c.send(a) || a.find("Connection: close") != std::string::npos) return;
    }
  }

  static Seen headOf(const RawRequest& r) {
    Seen s;
    s.method = r.method;
    s.target = r.target;
    s.contentLength = r.values("Content-Length");
    s.transferEncoding = r.values("Transfer-Encoding");
    s.host = r.values("Host");
    s.account = r.values("X-Tessaran-Account");
    s.forwardedFor = r.values("X-Forwarded-For");
    s.connection = r.values("Connection");
    s.note = r.values("X-Note");
    return s;
  }

  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  int answered_ = 0;
  RawBackend backend_{[this](RawConn& c) { serve(c); }};  // last: stops first
};

// What must hold of every request the back end sees, whatever the case.
void expectUnambiguous(const std::vector<Seen>& seen) {
  for (const auto& s : seen) {
    SCOPED_TRACE(s.method + " " + s.target);
    EXPECT_EQ(s.target.find("smuggled"), std::string::npos) << "a smuggled request got through";
    EXPECT_EQ(s.target.substr(0, 1), "/");
    EXPECT_EQ(s.host.size(), 1u);
    EXPECT_LE(s.contentLength.size() + s.transferEncoding.size(), 1u);
    if (!s.transferEncoding.empty()) {
      EXPECT_EQ(s.transferEncoding[0], "chunked");
    }
    if (s.complete && !s.contentLength.empty()) {
      EXPECT_EQ(s.contentLength[0], std::to_string(s.body.size()));
    }
    EXPECT_EQ(s.account, Values{"42"});
  }
}

std::vector<Seen> completeOnly(const std::vector<Seen>& seen) {
  std::vector<Seen> out;
  for (const auto& s : seen) {
    if (s.complete) out.push_back(s);
  }
  return out;
}

class Smuggling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    seedToken(*pg_, kToken, "active", "allow", 42);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  // A proxy of its own per case, so that a case's back-end connections
  // cannot carry over into the next one.
  static std::unique_ptr<ProxyProcess> startProxy(const Recorder& node, bool adapter = false) {
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = "http://" + node.hostPort();
    if (adapter) o.promAdapter = "http://" + node.hostPort();
    auto p = std::make_unique<ProxyProcess>(o);
    EXPECT_TRUE(p->listening()) << p->process().err();
    return p;
  }

  // Ends the proxy and waits until the back end has read everything it was
  // sent; then returns what it saw.
  static std::vector<Seen> settle(std::unique_ptr<ProxyProcess>& proxy, Recorder& node) {
    proxy.reset();
    EXPECT_TRUE(node.quiet());
    return node.seen();
  }

  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> Smuggling::pg_;

// ------------------------------------------------------------ request framing

struct Forwarded {
  std::string method, target, body;
  char framing;  // as Seen::framing
  std::string host = "proxy.test";
};

struct Case {
  std::string name;
  std::string bytes;          // everything the client sends at once
  std::vector<int> statuses;  // the answers, in order
  // The proxy closes the connection after the last answer. Otherwise one more
  // request on the same connection must be answered and forwarded next.
  bool closes;
  std::vector<Forwarded> forwarded;  // the complete requests the node received
  Values note = {};                  // the "X-Note" values of the first one, when set
  bool nothingReachesNode = false;   // not even a head of it
};

std::vector<Case> requestCases() {
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";
  const Forwarded postA{"POST", "/graphite/42/a", "hello", 'L'};
  const Forwarded chunkedA{"POST", "/graphite/42/a", "hello", 'C'};
  const Forwarded getB{"GET", "/graphite/42/b", "", '-'};
  auto refusedLength = [&](const std::string& name, const std::string& value) {
    return Case{
        name, post("Content-Length: " + value + "\r\n", "hello" + kSmuggled), {400}, true, {}, {},
        true};
  };
  // A client that waits for "100 Continue" before sending its body, and is
  // refused first: no interim answer may follow the final one, and the body
  // it never sent must not be waited for.
  auto refusedBeforeContinue = [&](const std::string& name, const std::string& head, int status) {
    return Case{name, head, {status}, true, {}, {}, true};
  };
  auto refusedChunked = [&](const std::string& name, const std::string& body) {
    return Case{name, post(kChunked, body + kSmuggled), {400}, true, {}};
  };
  auto refusedCoding = [&](const std::string& name, const std::string& headers) {
    return Case{name, post(headers, hello + kSmuggled), {400}, true, {}};
  };
  std::string lfOnly =
      "GET /graphite/a HTTP/1.1\nHost: proxy.test\nX-Tessaran-Auth-Token: " + kToken +
      "\nX-Tessaran-App-Name: smuggling-tests\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kSmuggled.size());

  return {
      // Content-Length and Transfer-Encoding together.
      {"length then chunked",
       post("Content-Length: 30\r\n" + kChunked, hello + kSmuggled),
       {400},
       true,
       {}},
      {"chunked then length",
       post(kChunked + "Content-Length: 30\r\n", hello + kSmuggled),
       {400},
       true,
       {}},
      {"chunked then zero length",
       post(kChunked + "Content-Length: 0\r\n", kSmuggled),
       {400},
       true,
       {}},

      // Content-Length values.
      {"length twice, equal",
       post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
       {200},
       false,
       {postA}},
      {"length list of equal values",
       post("Content-Length: 5, 5\r\n", "hello"),
       {200},
       false,
       {postA}},
      {"length twice, conflicting",
       post("Content-Length: 5\r\nContent-Length: 50\r\n", "hello" + kSmuggled),
       {400},
       true,
       {}},
      refusedLength("length list of conflicting values", "5, 50"),
      refusedLength("length with plus sign", "+5"),
      refusedLength("length with minus sign", "-5"),
      refusedLength("length in hexadecimal", "0x5"),
      refusedLength("length with trailing letters", "5a"),
      refusedLength("length with inner space", "5 0"),
      refusedLength("length empty", ""),
      refusedLength("length beyond 64 bits", "18446744073709551621"),
      // Beyond a signed 64-bit length: never passed on as "unknown", chunked.
      refusedLength("length of 2^63", "9223372036854775808"),
      refusedLength("length of 2^64 - 1", "18446744073709551615"),

      // Field syntax.
      {"obsolete line folding",
       get("/graphite/a", "X-Note: a\r\n b\r\n"),
       {200},
       false,
       {{"GET", "/graphite/42/a", "", '-'}},
       Values{"a b"}},
      {"bare LF ending one field",
       request("POST", "/graphite/a", "X-Note: a\nContent-Length: 5\r\n", "hello" + kSmuggled),
       {400},
       true,
       {}},
      {"bare LF line endings, then a request", lfOnly + kSmuggled, {400}, true, {}},
      {"space before the colon of Content-Length",
       post("Content-Length : 5\r\n", "hello" + kSmuggled),
       {400},
       true,
       {}},
      {"space before the colon of Transfer-Encoding",
       post("Transfer-Encoding : chunked\r\n", hello + kSmuggled),
       {400},
       true,
       {}},
      {"first field line led by white space",
       "POST /graphite/a HTTP/1.1\r\n Transfer-Encoding: chunked\r\nHost: proxy.test\r\n" + kCreds +
           "Content-Length: 5\r\n\r\nhello" + kSmuggled,
       {400},
       true,
       {}},
      {"NUL in a field value",
       get("/graphite/a", "X-Note: a\0b\r\n"s) + kSmuggled,
       {400},
       true,
       {}},
      {"bare CR in a field value",
       get("/graphite/a", "X-Note: a\rb\r\n") + kSmuggled,
       {400},
       true,
       {}},

      // Chunked bodies.
      {"chunked", post(kChunked, hello), {200}, false, {chunkedA}},
      {"chunk extensions",
       post(kChunked, "5;a=b;c=\"d e\"\r\nhello\r\n0;z\r\n\r\n"),
       {200},
       false,
       {chunkedA}},
      refusedChunked("chunk size beyond 64 bits", "10000000000000005\r\nhello\r\n0\r\n\r\n"),
      refusedChunked("negative chunk size", "-5\r\nhello\r\n0\r\n\r\n"),
      refusedChunked("empty chunk size", "\r\nhello\r\n0\r\n\r\n"),
      refusedChunked("chunk size with 0x prefix", "0x5\r\nhello\r\n0\r\n\r\n"),
      refusedChunked("chunk extension without a name", "5;=b\r\nhello\r\n0\r\n\r\n"),
      refusedChunked("chunk size followed by a word", "5 x\r\nhello\r\n0\r\n\r\n"),
      refusedChunked("chunk data longer than its size", "3\r\nhello\r\n0\r\n\r\n"),
      refusedChunked("chunk data without its CRLF", "5\r\nhello0\r\n\r\n"),
      // The next request would be read as trailer fields.
      refusedChunked("last chunk without the final CRLF", "5\r\nhello\r\n0\r\n"),

      // Transfer codings.
      refusedCoding("chunked, identity", "Transfer-Encoding: chunked, identity\r\n"),
      refusedCoding("identity", "Transfer-Encoding: identity\r\n"),
      refusedCoding("gzip", "Transfer-Encoding: gzip\r\n"),
      refusedCoding("gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n"),
      refusedCoding("xchunked", "Transfer-Encoding: xchunked\r\n"),
      refusedCoding("empty coding", "Transfer-Encoding: \r\n"),
      refusedCoding("chunked twice", kChunked + kChunked),
      refusedCoding("chunked, then identity", kChunked + "Transfer-Encoding: identity\r\n"),
      refusedCoding("identity, then chunked", "Transfer-Encoding: identity\r\n" + kChunked),
      {"Chunked in capitals",
       post("Transfer-Encoding: CHUNKED\r\n", hello),
       {200},
       false,
       {chunkedA}},
      {"HTTP/1.0 with chunked",
       request("POST", "/graphite/a", kChunked, hello + kSmuggled, "HTTP/1.0"),
       {400},
       true,
       {}},
      {"HTTP/1.0 with chunked and a length",
       request("POST", "/graphite/a", kChunked + "Content-Length: 5\r\n", "hello" + kSmuggled,
               "HTTP/1.0"),
       {400},
       true,
       {}},

      // Request-target forms.
      {"absolute-form target",
       get("http://elsewhere.test/graphite/abs"),
       {200},
       false,
       {{"GET", "/graphite/42/abs", "", '-', "elsewhere.test"}}},

      // Pipelining.
      {"pipelined after a length body",
       post("Content-Length: 5\r\n", "hello") + get("/graphite/b"),
       {200, 200},
       false,
       {postA, getB}},
      {"pipelined after a chunked body",
       post(kChunked, hello) + get("/graphite/b"),
       {200, 200},
       false,
       {chunkedA, getB}},
      {"pipelined after an empty length body",
       post("Content-Length: 0\r\n", "") + get("/graphite/b"),
       {200, 200},
       false,
       {{"POST", "/graphite/42/a", "", 'L'}, getB}},
      {"body of a refused request is not a request",
       "POST /graphite/a HTTP/1.1\r\nHost: proxy.test\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled + get("/graphite/b"),
       {403, 200},
       false,
       {getB}},
      {"chunked body of an unmapped request is not a request",
       request("POST", "/nowhere", kChunked,
               std::string(size) + "\r\n" + kSmuggled + "\r\n0\r\n\r\n") +
           get("/graphite/b"),
       {404, 200},
       false,
       {getB}},
      refusedBeforeContinue("100-continue without credentials",
                            "POST /graphite/a HTTP/1.1\r\nHost: proxy.test\r\n"
                            "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                            403),
      refusedBeforeContinue(
          "100-continue on no route",
          request("POST", "/nowhere", "Expect: 100-continue\r\nContent-Length: 5\r\n"), 404),
      {"GET with a body",
       get("/graphite/a", "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n") +
           kSmuggled,
       {200},
       false,
       {{"GET", "/graphite/42/a", kSmuggled, 'L'}}},
  };
}

TEST_F(Smuggling, RequestsAreRefusedOrForwardedInOneForm) {
  for (const auto& c : requestCases()) {
    SCOPED_TRACE(c.name);
    Recorder node;
    auto proxy = startProxy(node);
    {
      RawClient client(proxy->port());
      client.send(c.bytes);
      for (int status : c.statuses) {
        auto res = client.readResponse();
        ASSERT_TRUE(res) << "no answer where " << status << " was due";
        EXPECT_EQ(res->result_int(), status);
      }
      if (c.closes) {
        // Nothing follows the last answer, not even an interim one.
        EXPECT_EQ(client.readAll(), "") << "bytes after the last answer";
        EXPECT_TRUE(client.closedByPeer()) << "the connection stayed open";
      } else {
        // The connection is still in step: the next request is answered as itself.
        client.send(get("/graphite/after"));
        auto res = client.readResponse();
        ASSERT_TRUE(res) << "no answer to the request after";
        EXPECT_EQ(res->result_int(), 200);
        EXPECT_EQ(res->body(), "ok");
      }
    }
    auto seen = settle(proxy, node);
    if (c.nothingReachesNode) {
      EXPECT_TRUE(seen.empty()) << "a head reached the node: " << seen[0].target;
    }
    expectUnambiguous(seen);
    auto got = completeOnly(seen);
    auto want = c.forwarded;
    if (!c.closes) want.push_back({"GET", "/graphite/42/after", "", '-'});
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].target);
      EXPECT_EQ(got[i].method, want[i].method);
      EXPECT_EQ(got[i].target, want[i].target);
      EXPECT_EQ(got[i].body, want[i].body);
      EXPECT_EQ(got[i].framing(), want[i].framing);
      EXPECT_EQ(got[i].host, Values{want[i].host});
    }
    if (!c.note.empty() && !got.empty()) {
      EXPECT_EQ(got[0].note, c.note);
    }
  }
}

// Requests that can never become well formed are refused at once, not held
// until more bytes or the client's close come: a head ending in bare line
// feeds (it never ends by CRLF rules), and a quoted chunk-extension value
// left open at its line end (it is not looked for in the chunk data).
TEST_F(Smuggling, HopelessRequestsAreRefusedAtOnce) {
  const struct {
    std::string name, bytes;
    bool headForwarded;
  } cases[] = {
      {"bare line feeds",
       "GET /graphite/a HTTP/1.1\nHost: proxy.test\nX-Tessaran-Auth-Token: " + kToken +
           "\nX-Tessaran-App-Name: smuggling-tests\n\n",
       false},
      {"unterminated quoted chunk extension",
       post(kChunked, "5;a=\"b\r\nhello\r\n0\r\n\r\n") + kSmuggled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder node;
    auto proxy = startProxy(node);
    {
      RawClient client(proxy->port());
      client.send(c.bytes);
      auto res = client.readResponse();
      ASSERT_TRUE(res) << "no answer";
      EXPECT_EQ(res->result_int(), 400);
      EXPECT_TRUE(client.closedByPeer());
    }
    auto seen = settle(proxy, node);
    if (!c.headForwarded) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    expectUnambiguous(seen);
    EXPECT_TRUE(completeOnly(seen).empty());
  }
}

// Requests that the client ends (shuts its sending side) before they are
// complete: answered 400 and never forwarded whole.
TEST_F(Smuggling, RequestsCutShortAreRefused) {
  const struct {
    std::string name, bytes;
  } cases[] = {
      {"body shorter than its length", post("Content-Length: 50\r\n", "hello")},
      {"chunked body without its last chunk", post(kChunked, "5\r\nhello\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder node;
    auto proxy = startProxy(node);
    {
      RawClient client(proxy->port());
      client.send(c.bytes);
      ::shutdown(client.socket().native_handle(), SHUT_WR);
      auto res = client.readResponse();
      ASSERT_TRUE(res) << "no answer";
      EXPECT_EQ(res->result_int(), 400);
      EXPECT_TRUE(client.closedByPeer());
    }
    auto seen = settle(proxy, node);
    expectUnambiguous(seen);
    EXPECT_TRUE(completeOnly(seen).empty());
  }
}

// A node that answers before the body is in: the rest of the body is not
// waited for, the client gets the node's answer (or 502 for a malformed one),
// never a 400 for a body that was fine, and the connection ends.
TEST_F(Smuggling, EarlyAnswerWhileTheBodyStreams) {
  const struct {
    std::string name, answer;
    int status;
    std::string body;
  } cases[] = {
      {"well-framed answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly", 200, "early"},
      {"malformed answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nearly",
       502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> heads{0};
    RawBackend node([&](RawConn& conn) {
      if (!conn.readHead()) return;
      ++heads;
      conn.send(c.answer);
      conn.waitClosed();
    });
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = "http://" + node.hostPort();
    auto proxy = std::make_unique<ProxyProcess>(o);
    ASSERT_TRUE(proxy->listening()) << proxy->process().err();
    RawClient client(proxy->port());
    // Half the declared body; the rest never comes.
    client.send(post("Content-Length: 10\r\n", "hello"));
    auto res = client.readResponse();
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(heads.load(), 1);
  }
}

// ------------------------------------------------------------ answer framing

TEST_F(Smuggling, AnswerFramingNeverDesynchronisesTheClient) {
  const std::string fresh = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh";
  const struct {
    std::string name;
    std::string answer;  // the node's answer to the first request
    int status;          // what the client gets; 0: no complete answer and a close
    std::string body;
    std::string error = {};  // the proxy-error event logged, when set
  } cases[] = {
      {"length then chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       502, ""},
      {"chunked then length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       502, ""},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nhello", 502, ""},
      {"equal lengths twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"invalid length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", 502, ""},
      // The bytes after the declared length look like a second answer; the
      // connection must not be used again.
      {"bytes beyond the length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
       "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled",
       200, "ok"},
      {"coding list not ending in chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\nConnection: close\r\n\r\nhello",
       200, "hello"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", 0,
       ""},
      // No forwarded request asks for an upgrade. What the node sends after
      // its switch is no answer of HTTP, however it looks, and its connection
      // carries no further request.
      {"switching protocols unasked",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled",
       502, "",
       "http: proxy error: unexpected 101 Switching Protocols to a request that asked for no "
       "upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder node([&](int n) { return n == 0 ? c.answer : fresh; });
    auto proxy = startProxy(node);
    {
      auto client = std::make_unique<RawClient>(proxy->port());
      client->send(get("/graphite/first"));
      auto res = client->readResponse();
      if (c.status == 0) {
        EXPECT_FALSE(res) << "an answer came through: " << res->result_int();
        EXPECT_TRUE(client->closedByPeer());
      } else {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), c.status);
        EXPECT_EQ(res->body(), c.body);
        EXPECT_LE(res->count(boost::beast::http::field::content_length), 1u);
        EXPECT_LE(res->count(boost::beast::http::field::transfer_encoding), 1u);
      }
      // The next request, on the same connection when it is still open,
      // gets an answer of its own.
      if (c.status == 0) client = std::make_unique<RawClient>(proxy->port());
      client->send(get("/graphite/second"));
      res = client->readResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), 200);
      EXPECT_EQ(res->body(), "fresh");
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(proxy->waitForEvents(c.error, 1)) << proxy->process().err();
    }
    auto seen = completeOnly(settle(proxy, node));
    expectUnambiguous(seen);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/graphite/42/first");
    EXPECT_EQ(seen[1].target, "/graphite/42/second");
  }
}

// ------------------------------------------------------------ hop-by-hop

// Naming a header in "Connection" removes the client's own copy; it cannot
// remove or change what the proxy sets for the back end: the caller's
// account, the client's address, the Host and the body's framing.
TEST_F(Smuggling, ConnectionHeaderCannotStripWhatTheProxySets) {
  Recorder backEnd;
  auto proxy = startProxy(backEnd, /*adapter=*/true);
  const struct {
    std::string connection;  // the client's "Connection" lines
    bool chunked;            // the body goes chunked
    std::string forwardedFor;
  } cases[] = {
      {"Connection: X-Tessaran-Account\r\n", false, "10.0.0.1, 127.0.0.1"},
      {"Connection: keep-alive, x-tessaran-ACCOUNT\r\n", false, "10.0.0.1, 127.0.0.1"},
      {"Connection: keep-alive\r\nConnection: X-Tessaran-Account\r\n", false,
       "10.0.0.1, 127.0.0.1"},
      {"Connection: Host\r\n", false, "10.0.0.1, 127.0.0.1"},
      {"Connection: X-Forwarded-For\r\n", false, "127.0.0.1"},
      {"Connection: Content-Length\r\n", false, "10.0.0.1, 127.0.0.1"},
      {"Connection: Transfer-Encoding\r\n", true, "10.0.0.1, 127.0.0.1"},
      {"Connection: X-Tessaran-Account, Host, X-Forwarded-For, Content-Length\r\n", false,
       "127.0.0.1"},
  };
  const struct {
    std::string target, forwardedTarget;
  } paths[] = {
      {"/graphite/hop", "/graphite/42/hop"},
      {"/prometheus/2.0/api/42/api/v1/query?query=up",
       "/prometheus/2.0/api/42/api/v1/query?query=up"},
  };
  RawClient client(proxy->port());
  std::size_t sent = 0;
  for (const auto& path : paths) {
    for (const auto& c : cases) {
      std::string headers = c.connection +
                            "X-Tessaran-Account: 7\r\nX-Tessaran-Account: 42, 7\r\n"
                            "X-Forwarded-For: 10.0.0.1\r\n" +
                            (c.chunked ? kChunked : "Content-Length: 5\r\n");
      client.send(
          request("POST", path.target, headers, c.chunked ? "5\r\nhello\r\n0\r\n\r\n" : "hello"));
      auto res = client.readResponse();
      ASSERT_TRUE(res) << path.target << " " << c.connection;
      EXPECT_EQ(res->result_int(), 200) << path.target << " " << c.connection;
      ++sent;
    }
  }
  auto seen = completeOnly(settle(proxy, backEnd));
  expectUnambiguous(seen);
  ASSERT_EQ(seen.size(), sent);
  std::size_t i = 0;
  for (const auto& path : paths) {
    for (const auto& c : cases) {
      const auto& s = seen[i++];
      SCOPED_TRACE(path.target + " " + c.connection);
      EXPECT_EQ(s.target, path.forwardedTarget);
      EXPECT_EQ(s.account, Values{"42"});
      EXPECT_EQ(s.host, Values{"proxy.test"});
      EXPECT_EQ(s.forwardedFor, Values{c.forwardedFor});
      EXPECT_TRUE(s.connection.empty());
      EXPECT_EQ(s.body, "hello");
      EXPECT_EQ(s.framing(), c.chunked ? 'C' : 'L');
    }
  }
}

}  // namespace
