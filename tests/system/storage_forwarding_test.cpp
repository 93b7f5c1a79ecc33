// The proxy binary forwarding storage requests: real back ends on loopback
// ports (recording or scripted byte for byte), raw clients, and the events
// the proxy writes on standard error.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/headers.hpp"
#include "tests/support/backend.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_backend.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/test_ca.hpp"

using namespace std::chrono_literals;
using testsupport::Backend;
using testsupport::eventKeys;
using testsupport::eventText;
using testsupport::PgCluster;
using testsupport::ProxyOptions;
using testsupport::ProxyProcess;
using testsupport::RawBackend;
using testsupport::RawClient;
using testsupport::RawConn;
using testsupport::RawRequest;
using testsupport::RefusingPort;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Keys = std::vector<std::string>;

namespace {

// Upper limit for the waits on process exit and on text in standard error. It is reached only when
// something fails, so its length costs a passing run nothing.
constexpr auto kBound = 20s;
// Marks a header that is not there, so that a table can tell it from one present with an empty
// value: {"Upgrade", ""} and {"Upgrade", kAbsent} are different expectations. The outbound proxy
// test also compares RawRequest::field with it, so both must use the same text for a missing
// header.
const std::string kAbsent = "<absent>";
// Every request is sent as an allowed caller of account 42.
const std::string kToken = "6a0d3b1e-8c2f-4e57-9a41-2b3c4d5e6f70";
// Both lines end in CRLF, so further header lines or the closing blank line can be appended
// directly. It is built from kToken at start-up and must stay below it, because globals of one
// source file are initialised in the order they are defined.
const std::string kCreds =
    "X-Tessaran-Auth-Token: " + kToken + "\r\nX-Tessaran-App-Name: system-tests\r\n";

using testsupport::eventually;

// Names are compared without regard to case. The first match wins, so a header sent twice looks
// the same here as one sent once.
std::string field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (platform::http::iequals(n, name)) return v;
  }
  return kAbsent;
}

// One answer as the client received it, read up to the proxy's close.
struct Answer {
  std::string statusLine;
  Fields fields;
  // Set only when Transfer-Encoding is exactly "chunked"; a list of codings would leave the body
  // undecoded.
  bool chunked = false;
  std::string body;  // de-chunked
  Fields trailers;
};

// Parses the bytes of one whole answer; nullopt when they do not frame one.
std::optional<Answer> parseAnswer(const std::string& raw, bool headRequest = false) {
  Answer a;
  // Index of the CRLF that ends the last head line, which is where the header loop stops. For
  // "HTTP/1.1 200 OK", then "A: b", then a blank line, pos starts at 15, the next CRLF is at 21
  // and headEnd is 21 as well, so exactly one header is read. An answer without headers has pos
  // equal to headEnd and skips the loop.
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  std::size_t pos = raw.find("\r\n");
  a.statusLine = raw.substr(0, pos);
  while (pos < headEnd) {
    std::size_t next = raw.find("\r\n", pos + 2);
    std::string line = raw.substr(pos + 2, next - pos - 2);
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Leading spaces are dropped from the value. A value that is empty or all spaces yields npos,
    // which must become "" because substr(npos) would throw.
    std::size_t v = line.find_first_not_of(' ', colon + 1);
    a.fields.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    pos = next;
  }
  std::string rest = raw.substr(headEnd + 4);
  a.chunked = field(a.fields, "Transfer-Encoding") == "chunked";
  // The answer to a HEAD may announce chunked coding and still carry no chunks, so it must not be
  // decoded. In both cases everything up to the close counts as body, and Content-Length is not
  // consulted; surplus bytes therefore show up as a body mismatch.
  if (headRequest || !a.chunked) {
    a.body = rest;
    return a;
  }
  std::size_t at = 0;
  for (;;) {
    std::size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    std::size_t size = 0;
    // Chunk sizes are hexadecimal. Parsing stops at the first character that is no hex digit, so a
    // chunk extension after the size is tolerated, while a line without any digit is refused.
    auto [p, ec] = std::from_chars(rest.data() + at, rest.data() + eol, size, 16);
    if (ec != std::errc() || p == rest.data() + at) return std::nullopt;
    at = eol + 2;
    if (size == 0) break;
    // A chunk must be there whole, with its closing CRLF, before it is copied; a cut-off answer
    // gives nullopt instead of a short body. For "5", CRLF, "hello", CRLF, the data begins at 3
    // and the next size line at 3 + 5 + 2 = 10.
    if (rest.size() < at + size + 2) return std::nullopt;
    a.body += rest.substr(at, size);
    at += size + 2;
  }
  // The position is now just behind the zero chunk's line. Trailer lines follow until an empty
  // one, which is found when the next CRLF sits right at the position; without trailers that is
  // the first pass. An answer that lacks this last empty line is refused.
  for (;;) {
    std::size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    if (eol == at) break;
    std::string line = rest.substr(at, eol - at);
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::size_t v = line.find_first_not_of(' ', colon + 1);
    a.trailers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    at = eol + 2;
  }
  return a;
}

// Sends a request on a connection of its own and reads everything until
// the proxy closes it (which it must: a read that timed out fails the test).
std::string exchangeUntilClose(std::uint16_t port, const std::string& request) {
  // The request itself has to end the connection, by "Connection: close" or by being HTTP/1.0.
  // With an ordinary keep-alive request the proxy has no reason to close and the expectation below
  // fails.
  RawClient c(port);
  c.send(request);
  std::string raw = c.readAll();
  EXPECT_TRUE(c.closedByPeer()) << "the proxy kept the connection open";
  return raw;
}

// Builds a request without a body. Whatever is passed as extra must consist of whole header lines,
// each with its CRLF, since the blank line that ends the head is added right behind it.
std::string getRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: proxy.test\r\n" + kCreds + extra + "\r\n";
}

// The host:port of the URL in an event's "newurl".
std::string newUrlHost(const boost::json::object& rewrite) {
  std::string url = eventText(rewrite, "newurl");
  auto start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  return url.substr(start, url.find('/', start) - start);
}

// The database cluster is shared by the whole suite, while each test starts its own nodes and its
// own proxy process. Rotation, pooled connections and events therefore begin afresh in each test,
// and counts can be compared exactly.
class StorageForwarding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    // Ties the token to account 42, the number that appears in the targets the nodes receive,
    // whatever account header the client sends.
    seedToken(*pg_, kToken, "active", "allow", 42);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  // The nodes named in merlow must already be answering, because their state is read at start and
  // decides whether they enter rotation. A proxy that fails to listen is reported but still
  // returned: gtest's ASSERT macros cannot be used in a function that returns a value.
  static std::unique_ptr<ProxyProcess> startProxy(const std::string& merlow,
                                                  std::map<std::string, std::string> env = {}) {
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = merlow;
    o.env = std::move(env);
    auto p = std::make_unique<ProxyProcess>(o);
    EXPECT_TRUE(p->listening()) << p->process().err();
    return p;
  }

  // Every event written before the `n`th "rewrite" event (1-based), once it
  // is there. Requests sent one after another leave all their events before
  // the rewrite of the next one.
  static std::vector<boost::json::object> eventsBeforeRewrite(ProxyProcess& p, std::size_t n) {
    // On a timeout this records a failure and goes on, so the caller may get fewer events than it
    // asked for.
    EXPECT_TRUE(p.waitForEvents("rewrite", n)) << p.process().err();
    std::vector<boost::json::object> out;
    std::size_t seen = 0;
    for (auto& e : p.events()) {
      // The counter moves only on "rewrite" events, thanks to the short circuit. The nth rewrite
      // itself is left out; with n = 13 the result covers the first 12 sequential requests
      // completely.
      if (eventText(e, "msg") == "rewrite" && ++seen == n) break;
      out.push_back(std::move(e));
    }
    return out;
  }

  static std::size_t countMsg(const std::vector<boost::json::object>& events,
                              std::string_view msg) {
    // The message must match in full; a longer one that merely begins with msg is not counted.
    std::size_t n = 0;
    for (const auto& e : events) n += eventText(e, "msg") == msg ? 1 : 0;
    return n;
  }

  // Static because the suite's set-up and tear-down are static and run outside any test object.
  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> StorageForwarding::pg_;

// ------------------------------------------------------------ rewriting

TEST_F(StorageForwarding, RewritesPathAndQueryIntoTheAccount) {
  Backend node;
  // The node URL has a query of its own, which is expected in front of the client's: "?q=1"
  // becomes "?a=b&q=1". Its path is a lone slash, which must not show up as a doubled slash in the
  // target.
  auto proxy = startProxy("http://" + node.hostPort() + "/?a=b");
  const struct {
    std::string target;
    const char* account;  // null: no account header
    std::string nodeTarget;
    std::string fromurl;  // empty: the target's path
  } cases[] = {
      {"/orvane/find/a.b?q=1", "42", "/find/42/a.b?a=b&q=1", ""},
      {"/orvane/find//a", "42", "/find/42/a?a=b", ""},
      {"/orvane/find/", "42", "/find/42/?a=b", ""},
      {"/orvane/graphite/metrics/find?query=x.*", "42", "/graphite/42/metrics/find?a=b&query=x.*",
       ""},
      {"/graphite/render?target=x&from=-1h", "42", "/graphite/42/render?a=b&target=x&from=-1h", ""},
      {"/graphite/a%2Fb", "42", "/graphite/42/a/b?a=b", "/graphite/a/b"},
      {"/graphite/a%20b", "42", "/graphite/42/a%20b?a=b", "/graphite/a b"},
      {"/%6Frvane/find/x", "42", "/find/42/x?a=b", "/orvane/find/x"},
      {"/orvane/rollups", "42", "/rollups?a=b", ""},
      {"/orvane/histogram/h1", "42", "/histogram/h1?a=b", ""},
      {"/orvane/extension/lua/public/f.lua", "42", "/extension/lua/public/f.lua?a=b", ""},
      // A client's own account header does not count: the gate sets the caller's.
      {"/orvane/find/a", "7", "/find/42/a?a=b", ""},
      {"/graphite/", nullptr, "/graphite/42/?a=b", ""},
  };
  // One connection carries the whole table, each answer being read before the next request goes
  // out. That keeps the node's records and the rewrite events in table order, so index i means the
  // same case in all three.
  RawClient client(proxy->port());
  for (const auto& c : cases) {
    std::string extra = c.account ? std::string("X-Tessaran-Account: ") + c.account + "\r\n" : "";
    client.send(getRequest(c.target, extra));
    auto res = client.readResponse();
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->result_int(), 200) << c.target;
    EXPECT_EQ(res->body(), "ok") << c.target;
  }

  auto got = node.received();
  ASSERT_EQ(got.size(), std::size(cases));
  // An answer may be read before the matching event has been collected from standard error, so the
  // events are waited for before they are indexed.
  ASSERT_TRUE(proxy->waitForEvents("rewrite", std::size(cases)));
  auto rewrites = proxy->events("rewrite");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(got[i].target, c.nodeTarget);
    const auto& e = rewrites[i];
    // Keys is a vector, so this fixes the order of the keys in the event as well as their names.
    EXPECT_EQ(eventKeys(e),
              (Keys{"level", "ts", "caller", "msg", "ID", "fromurl", "newurl", "qs"}));
    EXPECT_EQ(eventText(e, "level"), "info");
    EXPECT_EQ(eventText(e, "ID").size(), 36u);
    std::string path = c.target.substr(0, c.target.find('?'));
    // The logged source path is the decoded one: "/graphite/a%2Fb" is written as "/graphite/a/b".
    // Only rows with escapes need to spell it out; the others use the target up to its question
    // mark.
    EXPECT_EQ(eventText(e, "fromurl"), c.fromurl.empty() ? path : c.fromurl);
    EXPECT_EQ(eventText(e, "newurl"), "http://" + node.hostPort() + c.nodeTarget);
    // Relies on each nodeTarget having a question mark. Without one, npos + 1 wraps to 0 and the
    // whole target would be expected as the query.
    EXPECT_EQ(eventText(e, "qs"), c.nodeTarget.substr(c.nodeTarget.find('?') + 1));
  }
}

// ------------------------------------------------------------ request headers

TEST_F(StorageForwarding, HeadersAndBodiesReachTheNode) {
  Backend node;
  auto proxy = startProxy("http://" + node.hostPort());
  const std::string big(1 << 20, 'b');
  const struct {
    const char* name;
    std::string request;
    // Only the headers listed are compared; a header that is passed on but not named in the row
    // goes unnoticed.
    Fields expected;  // "Host" is the host the node was addressed as
    std::string body;
  } cases[] = {
      {"no user agent",
       "GET /graphite/render?x=1 HTTP/1.1\r\nHost: client.example:8080\r\n" + kCreds + "\r\n",
       {{"User-Agent", kAbsent}, {"Host", "client.example:8080"}, {"X-Forwarded-For", "127.0.0.1"}},
       ""},
      {"user agent",
       getRequest("/graphite/x", "User-Agent: curl/8.1\r\n"),
       {{"User-Agent", "curl/8.1"}},
       ""},
      {"named by Connection",
       getRequest("/graphite/x", "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nX-Keep: 2\r\n"),
       {{"X-Drop", kAbsent}, {"X-Keep", "2"}, {"Connection", kAbsent}},
       ""},
      {"hop by hop",
       getRequest("/graphite/x",
                  "Keep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
                  "Proxy-Authorization: Basic eDp5\r\nUpgrade: websocket\r\nTrailer: X-T\r\n"
                  "Te: gzip\r\nX-Keep: 3\r\n"),
       {{"Keep-Alive", kAbsent},
        {"Proxy-Connection", kAbsent},
        {"Proxy-Authorization", kAbsent},
        {"Upgrade", kAbsent},
        {"Trailer", kAbsent},
        {"Te", kAbsent},
        {"X-Keep", "3"}},
       ""},
      {"te trailers", getRequest("/graphite/x", "Te: trailers\r\n"), {{"Te", "trailers"}}, ""},
      // The first value of a hop-by-hop header decides for all of its values.
      {"te trailers first",
       getRequest("/graphite/x", "Te: trailers\r\nTe: gzip\r\n"),
       {{"Te", "trailers"}},
       ""},
      {"empty hop value first",
       getRequest("/graphite/x", "Upgrade: \r\nUpgrade: h2c\r\nTe: gzip\r\nTe: trailers\r\n"),
       {{"Upgrade", ""}, {"Te", kAbsent}},
       ""},
      {"forwarded for",
       getRequest("/graphite/x",
                  "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2, 10.0.0.3\r\n"),
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"}},
       ""},
      {"length body",
       "POST /graphite/up HTTP/1.1\r\nHost: proxy.test\r\n" + kCreds +
           "Content-Length: 11\r\n\r\nhello world",
       {{"Content-Length", "11"}},
       "hello world"},
      {"chunked body",
       "POST /graphite/up HTTP/1.1\r\nHost: proxy.test\r\n" + kCreds +
           "Transfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       {},
       "hello world"},
      {"large body",
       "PUT /graphite/up HTTP/1.1\r\nHost: proxy.test\r\n" + kCreds +
           "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       {},
       big},
  };
  // Sharing one connection also tests the reading of bodies: if the proxy left part of the chunked
  // body or of the 1 MiB one unread, the remainder would be taken for the start of the next
  // request.
  RawClient client(proxy->port());
  for (const auto& c : cases) {
    client.send(c.request);
    auto res = client.readResponse();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), 200) << c.name;
  }
  auto got = node.received();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& r = got[i];
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.expected) {
      if (name == "Host") {
        EXPECT_EQ(r.host, value);
      } else {
        // A header the node did not get turns into kAbsent, while an empty one stays "", as the
        // row with the empty Upgrade requires.
        EXPECT_EQ(r.hasHeader(name) ? r.header(name) : kAbsent, value) << name;
      }
    }
    // However many such lines the client sent, the node must see exactly one: the "forwarded for"
    // row sends two, and their values are joined with the client's address at the end.
    EXPECT_EQ(r.count("X-Forwarded-For"), 1u);
    // Compared outside the macro's arguments so that a mismatch reports a size and does not print
    // a megabyte of text.
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes";
  }
  // A node without a query of its own gets the client's query alone.
  EXPECT_EQ(got[0].target, "/graphite/42/render?x=1");
}

// ------------------------------------------------------------ answers

TEST_F(StorageForwarding, AnswersReachTheClientCleaned) {
  const std::string plain = "decompressed on the way";
  const std::string packed = testsupport::gzipped(plain);
  // Keyed by the target after rewriting, so a wrong rewrite finds no entry, gets the 404 and fails
  // the status check. The node's handler reads this map by reference from another context; the map
  // is declared first and so outlives the node.
  const std::map<std::string, std::string> answers = {
      {"/graphite/42/hop",
       "HTTP/1.1 200 OK\r\nConnection: X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Authenticate: Basic\r\nProxy-Connection: keep-alive\r\nUpgrade: h2c\r\nTe: x\r\n"
       "X-Kept: k\r\nContent-Length: 2\r\n\r\nok"},
      {"/graphite/42/gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(packed.size()) + "\r\n\r\n" + packed},
      {"/graphite/42/trailers",
       "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\nX-Sum: 5\r\nX-Late: yes\r\n\r\n"},
      {"/graphite/42/head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Head: 1\r\n\r\n"},
      {"/graphite/42/nocontent", "HTTP/1.1 204 No Content\r\nX-Empty: 1\r\n\r\n"},
      {"/graphite/42/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello "
       "\r\n5\r\nworld\r\n0\r\n\r\n"},
  };
  RawBackend node([&](RawConn& c) {
    while (auto r = c.readRequest()) {
      auto it = answers.find(r->target);
      c.send(it != answers.end() ? it->second
                                 : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto proxy = startProxy("http://" + node.hostPort());

  // Makes the proxy close after the answer, which is how the raw bytes can be read to their end.
  // The HTTP/1.0 row goes without it because that version closes by default.
  const std::string close = "Connection: close\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    Fields expected;
    std::string body;
    // Trailers are looked up separately from the headers. X-Late is expected although the node's
    // Trailer header announces X-Sum alone.
    Fields trailers;
  } cases[] = {
      {"hop by hop",
       getRequest("/graphite/hop", close),
       200,
       {{"X-Kept", "k"},
        {"X-Secret", kAbsent},
        {"Keep-Alive", kAbsent},
        {"Proxy-Authenticate", kAbsent},
        {"Proxy-Connection", kAbsent},
        {"Upgrade", kAbsent},
        {"Te", kAbsent}},
       "ok",
       {}},
      {"gzip for a client without Accept-Encoding",
       getRequest("/graphite/gzip", close),
       200,
       {{"Content-Encoding", kAbsent}},
       plain,
       {}},
      {"gzip for a client that accepts it",
       getRequest("/graphite/gzip", close + "Accept-Encoding: gzip\r\n"),
       200,
       {{"Content-Encoding", "gzip"}},
       packed,
       {}},
      {"trailers",
       getRequest("/graphite/trailers", close),
       200,
       {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}},
       "hello",
       {{"X-Sum", "5"}, {"X-Late", "yes"}}},
      {"head",
       "HEAD /graphite/head HTTP/1.1\r\nHost: proxy.test\r\n" + kCreds + close + "\r\n",
       200,
       {{"X-Head", "1"}},
       "",
       {}},
      {"no content",
       getRequest("/graphite/nocontent", close),
       204,
       {{"X-Empty", "1"}, {"Transfer-Encoding", kAbsent}},
       "",
       {}},
      {"HTTP/1.0 client",
       "GET /graphite/chunked HTTP/1.0\r\nHost: proxy.test\r\n" + kCreds + "\r\n",
       200,
       {{"Transfer-Encoding", kAbsent}},
       "hello world",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = exchangeUntilClose(proxy->port(), c.request);
    // The parser cannot tell from the bytes that they answer a HEAD, so it is told here.
    auto a = parseAnswer(raw, c.request.starts_with("HEAD"));
    ASSERT_TRUE(a) << raw;
    EXPECT_TRUE(a->statusLine.starts_with("HTTP/1.")) << a->statusLine;
    // "HTTP/1.1 " takes nine characters, so the status code is at 9 to 11; "HTTP/1.1 204 No
    // Content" gives "204". The prefix has the same length for HTTP/1.0.
    EXPECT_EQ(a->statusLine.substr(9, 3), std::to_string(c.status)) << a->statusLine;
    for (const auto& [name, value] : c.expected) EXPECT_EQ(field(a->fields, name), value) << name;
    EXPECT_TRUE(a->body == c.body) << raw;
    for (const auto& [name, value] : c.trailers) EXPECT_EQ(field(a->trailers, name), value) << raw;
  }
}

// ------------------------------------------------------------ fail-over

TEST_F(StorageForwarding, RefusingNodesLeaveRotationAndTheNextOneServes) {
  Backend live;
  // Nodes that answer at start, so they enter rotation, and refuse later.
  std::unique_ptr<Backend> down[4];
  std::set<std::string> downHosts;
  std::string merlow;
  // The live node goes in after the second refusing one, which makes it third of five, with
  // refusing nodes on both sides of it in the list.
  for (std::size_t i = 0; i < std::size(down); ++i) {
    down[i] = std::make_unique<Backend>();
    downHosts.insert(down[i]->hostPort());
    merlow += "http://" + down[i]->hostPort() + " ";
    if (i == 1) merlow += "http://" + live.hostPort() + " ";
  }
  // Each entry was added with a space behind it; the last one is removed.
  merlow.pop_back();
  auto proxy = startProxy(merlow);
  for (auto& d : down) d->stop();

  // Four nodes of five refuse, so the first dials (one per proxy thread and
  // node the rewrite chose) meet refusals. Each request on a connection of
  // its own, one after another.
  constexpr std::size_t kRequests = 12;
  for (std::size_t i = 0; i < kRequests; ++i) {
    RawClient c(proxy->port());
    c.send(getRequest("/graphite/render", "X-Tessaran-Account: 5\r\n"));
    auto res = c.readResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->result_int(), 200) << i;
    EXPECT_EQ(res->body(), "ok") << i;
  }
  RawClient marker(proxy->port());
  // The marker is a thirteenth request whose rewrite closes the log window. Without it there would
  // be no sign that the twelfth request's events had all been written.
  marker.send(getRequest("/graphite/marker"));
  ASSERT_TRUE(marker.readResponse());
  auto events = eventsBeforeRewrite(*proxy, kRequests + 1);

  std::set<std::string> failed;
  std::size_t dials = 0;
  // The log is walked in the order it was written, with failed holding the hosts refused so far. A
  // request's own rewrite comes before its dial error, so a node may still be chosen by the
  // request that finds it down, but not by a later one.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    std::string msg = eventText(e, "msg");
    if (msg == "error dialing") {
      std::string host = eventText(e, "merlow");
      EXPECT_EQ(eventKeys(e), (Keys{"level", "ts", "caller", "msg", "ID", "merlow", "Error"}));
      EXPECT_EQ(eventText(e, "ID").size(), 36u);
      EXPECT_TRUE(downHosts.count(host)) << host;
      EXPECT_TRUE(failed.insert(host).second) << host << " was dialed after leaving rotation";
      EXPECT_EQ(eventText(e, "Error"), "dial tcp " + host + ": connect: connection refused");
      // The request goes on to a node that answers.
      bool served = false;
      // The search ends at the next rewrite, which belongs to the following request; a dial made
      // for that one must not count as rescuing this one.
      for (std::size_t j = i + 1; j < events.size(); ++j) {
        std::string next = eventText(events[j], "msg");
        if (next == "rewrite") break;
        if (next == "servicing via") served = true;
      }
      EXPECT_TRUE(served) << "no servicing via after failing " << host;
    } else if (msg == "servicing via") {
      // Logged for a new connection and not for a reused one, so the number may be lower than the
      // number of requests. The test asks for one at least.
      ++dials;
      EXPECT_EQ(eventKeys(e), (Keys{"level", "ts", "caller", "msg", "ID", "merlow"}));
      EXPECT_EQ(eventText(e, "ID").size(), 36u);
      EXPECT_EQ(eventText(e, "merlow"), live.hostPort());
    } else if (msg == "rewrite") {
      // A node that left rotation is not chosen again.
      EXPECT_FALSE(failed.count(newUrlHost(e))) << eventText(e, "newurl");
    }
  }
  // Guards the checks inside the loop, which would pass without testing anything if no refusing
  // node had been tried.
  EXPECT_FALSE(failed.empty()) << "no request ever tried a refusing node";
  EXPECT_GE(dials, 1u);
  // Twelve requests and the marker make 13. A higher count would mean a request had been sent
  // again after the node had already received it.
  EXPECT_EQ(live.requestCount(), kRequests + 1) << "requests reached the node more than once";
}

TEST_F(StorageForwarding, EveryNodeDownAnswers502) {
  // Nodes that answer at start, so they enter rotation, and refuse later.
  std::unique_ptr<Backend> down[3];
  std::set<std::string> downHosts;
  std::string merlow;
  for (auto& d : down) {
    d = std::make_unique<Backend>();
    downHosts.insert(d->hostPort());
    merlow += (merlow.empty() ? "" : " ") + ("http://" + d->hostPort());
  }
  auto proxy = startProxy(merlow);
  for (auto& d : down) d->stop();

  RawClient client(proxy->port());
  client.send(getRequest("/graphite/render", "X-Tessaran-Account: 9\r\n"));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 502);
  EXPECT_EQ(res->reason(), "Bad Gateway");
  // Collecting the names checks that nothing else is in the head: an error answer carries these
  // two headers and no others. A repeated name would not be noticed, as this is a set.
  std::set<std::string> names;
  for (const auto& f : *res) names.insert(std::string(f.name_string()));
  EXPECT_EQ(names, (std::set<std::string>{"Date", "Content-Length"}));
  EXPECT_EQ((*res)[boost::beast::http::field::content_length], "0");
  EXPECT_EQ(res->body(), "");

  // The answer can reach the client before the gate writes "finished".
  ASSERT_TRUE(proxy->waitForEvents("finished", 1)) << proxy->process().err();
  auto events = proxy->events();
  std::vector<std::string> order;
  std::set<std::string> dialed;
  for (const auto& e : events) {
    std::string msg = eventText(e, "msg");
    // Left out of the sequence, so the list below says nothing about where the rewrite stands.
    if (msg == "rewrite") continue;
    order.push_back(msg);
    if (msg == "error dialing") dialed.insert(eventText(e, "merlow"));
    if (msg == "not servicing") {
      EXPECT_EQ(eventKeys(e), (Keys{"level", "ts", "caller", "msg", "ID", "error"}));
      EXPECT_EQ(eventText(e, "ID").size(), 36u);
      EXPECT_EQ(eventText(e, "error"), "services down");
    }
    if (msg == "http: proxy error: services down") {
      EXPECT_EQ(eventText(e, "level"), "error");
      EXPECT_EQ(eventKeys(e), (Keys{"level", "ts", "caller", "msg", "stacktrace"}));
      EXPECT_NE(eventText(e, "stacktrace"), "");
    }
  }
  // The gate's "accepted" and "finished" frame the forwarder's events.
  EXPECT_EQ(order, (std::vector<std::string>{"accepted", "error dialing", "error dialing",
                                             "error dialing", "not servicing",
                                             "http: proxy error: services down", "finished"}));
  // The sequence holds exactly three dial errors, and here they name three different hosts;
  // together this shows that the one request tried each node once.
  EXPECT_EQ(dialed, downHosts);

  // With no node left in rotation the next request fails as well.
  client.send(getRequest("/graphite/render"));
  res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 502);
}

// ------------------------------------------------------------ pooling

TEST_F(StorageForwarding, IdlePooledConnectionIsReusedWithoutDialing) {
  Backend node;
  auto proxy = startProxy("http://" + node.hostPort());
  constexpr std::size_t kRequests = 6;
  RawClient client(proxy->port());
  for (std::size_t i = 0; i < kRequests; ++i) {
    client.send(getRequest("/graphite/x"));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  // The last request marks the end of the events of those before it.
  auto events = eventsBeforeRewrite(*proxy, kRequests);
  // The window covers the first five requests. One dial among them means the other four used the
  // connection the first had left idle.
  EXPECT_EQ(countMsg(events, "servicing via"), 1u);
  EXPECT_EQ(node.connectionCount(), 1u);
}

TEST_F(StorageForwarding, ConcurrentKeepAliveClientsShareConnections) {
  Backend node;
  auto proxy = startProxy("http://" + node.hostPort());
  // 64 clients with 20 requests each expect 1280 good answers. The limit on node connections is 64
  // + 16 = 80, far below the 1280 that a dial for each request would need.
  constexpr int kClients = 64;
  constexpr int kEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawClient c(proxy->port());
      for (int j = 0; j < kEach; ++j) {
        c.send(getRequest("/graphite/x"));
        auto res = c.readResponse();
        // A missing answer ends only this thread. Its remaining requests are not counted, so the
        // total checked after the joins falls short and the test fails there.
        if (!res) return;
        if (res->result_int() == 200 && res->body() == "ok") ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kClients * kEach);
  EXPECT_EQ(node.requestCount(), static_cast<std::size_t>(kClients * kEach));
  // At most one connection per client in flight; a little slack for dials
  // that race an answer coming back.
  EXPECT_LE(node.connectionCount(), static_cast<std::size_t>(kClients + kClients / 4));
}

// The node closes each kept connection when the next request arrives on it,
// unanswered: the request is sent again on a fresh connection.
TEST_F(StorageForwarding, GetOverAConnectionTheNodeClosedIsRetried) {
  std::atomic<int> dropped{0};
  RawBackend node([&](RawConn& c) {
    if (!c.readRequest()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The second request is counted before the handler returns and the connection ends, so the
    // count is complete by the time the proxy's retry has been answered.
    if (c.readRequest()) ++dropped;
  });
  auto proxy = startProxy("http://" + node.hostPort());
  RawClient client(proxy->port());
  for (int i = 0; i < 3; ++i) {
    client.send(getRequest("/graphite/x"));
    auto res = client.readResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->result_int(), 200) << i;
    EXPECT_EQ(res->body(), "ok") << i;
  }
  // Request 1 is answered on connection 1. Request 2 is dropped there and answered on connection
  // 2; request 3 is dropped there and answered on connection 3. That makes two drops and three
  // connections, the last of them still idle.
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(node.accepted(), 3);
}

// A node stub that names itself, the connection and the target in every
// answer.
class NamedNode {
 public:
  explicit NamedNode(std::string name)
      : name_(std::move(name)), backend_([this](RawConn& c) { serve(c); }) {}

  std::string hostPort() const { return backend_.hostPort(); }
  // Refuses new connections while those already open go on being served. The rotation test depends
  // on this: an idle connection to the node must still work for its disuse to mean something.
  void stopAccepting() { backend_.stopAccepting(); }

  std::size_t served() {
    std::lock_guard lk(mu_);
    return served_;
  }

 private:
  void serve(RawConn& c) {
    // Taken once for each connection, starting at 1, so answers with the same number came over the
    // same connection.
    int conn = ++connections_;
    while (auto r = c.readRequest()) {
      {
        // Counted before the answer is sent, so a client that holds an answer can rely on served()
        // including it. The lock is released before sending, which may block.
        std::lock_guard lk(mu_);
        ++served_;
      }
      // Three parts separated by spaces, such as "b 3 /graphite/42/x?n=b", which parseServed takes
      // apart again. The node's name must therefore contain no space.
      std::string body = name_ + " " + std::to_string(conn) + " " + r->target;
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body);
    }
  }

  std::string name_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::size_t served_ = 0;
  // Must stay the last member: its handler uses the counters, the mutex and the name, so they have
  // to be constructed before it and destroyed after it.
  RawBackend backend_;
};

// One NamedNode answer taken apart: who served it, over which of its connections, and the target
// it saw.
struct Served {
  std::string node;
  int conn = 0;
  std::string target;
};

std::optional<Served> parseServed(const std::string& body) {
  Served s;
  // Both positions are checked only afterwards. That is harmless: if the first space is missing, a
  // + 1 wraps to 0, the second search finds nothing either, and the result is nullopt. Everything
  // behind the second space belongs to the target.
  auto a = body.find(' ');
  auto b = body.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return std::nullopt;
  s.node = body.substr(0, a);
  s.conn = std::stoi(body.substr(a + 1, b - a - 1));
  s.target = body.substr(b + 1);
  return s;
}

// Connections are pooled by the node they lead to, and a request only looks
// for those of the node its rewrite chose, which is always in rotation. So
// once a node has left rotation, its idle connections serve nobody, even on
// a proxy thread that kept one.
TEST_F(StorageForwarding, IdleConnectionToANodeOutOfRotationIsNotReused) {
  NamedNode a("a"), b("b");
  // Each node URL carries its own name in its query. The target then tells which node the rewrite
  // chose and the body tells which one served, so the two can be compared.
  auto proxy = startProxy("http://" + a.hostPort() + "/?n=a http://" + b.hostPort() + "/?n=b");
  const std::string request = getRequest("/graphite/x", "X-Tessaran-Account: 1\r\n");
  auto ask = [&](RawClient& c) -> std::optional<Served> {
    c.send(request);
    auto res = c.readResponse();
    if (!res || res->result_int() != 200) return std::nullopt;
    return parseServed(res->body());
  };

  // Requests on one client connection (one proxy thread) until both nodes
  // have served it: that thread then keeps an idle connection to each. Each
  // request reaches the node its rewrite chose.
  RawClient first(proxy->port());
  std::set<std::string> seen;
  // Which node a rewrite picks is not under the test's control, so it asks until both have
  // appeared. The limit keeps a proxy that always picks the same node from looping forever.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    auto s = ask(first);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->target.ends_with("n=" + s->node)) << s->node << " served " << s->target;
    seen.insert(s->node);
  }
  ASSERT_EQ(seen.size(), 2u) << "one node never served";

  // Node a now refuses new connections; dials from other client connections
  // try it sooner or later and take it out of rotation.
  a.stopAccepting();
  bool out = false;
  for (int i = 0; i < 200 && !out; ++i) {
    // A new client connection each round, because the first one may sit on a thread that has an
    // idle connection to node a and would have no need to dial it.
    RawClient c(proxy->port());
    // Even the request that meets the refusal must be answered, since it moves on to node b.
    ASSERT_TRUE(ask(c));
    // The events of all rounds so far are searched again, so an error that is collected late is
    // still found in a later round.
    for (const auto& e : proxy->events("error dialing")) {
      out = out || eventText(e, "merlow") == a.hostPort();
    }
  }
  ASSERT_TRUE(out) << "node a never left rotation";

  // Taken after node a has left rotation. The first client then uses the thread that kept an idle
  // connection to it, so an unchanged count shows that connection is left alone.
  std::size_t servedByA = a.served();
  for (int i = 0; i < 20; ++i) {
    auto s = ask(first);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->node, "b");
  }
  EXPECT_EQ(a.served(), servedByA);
}

// ------------------------------------------------------------ streaming

TEST_F(StorageForwarding, LargeAnswerStreamsInBoundedMemory) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::size_t kPiece = 1u << 20;
  // The multiplication repeats its low byte every 256 positions, so alone it would not reveal a
  // lost or swapped piece. The exclusive or with the piece number does: position 0 gives 0, while
  // position 1048576, the start of the second piece, gives 1.
  auto byteAt = [](std::size_t i) { return static_cast<char>((i * 131u) ^ (i >> 20)); };
  RawBackend node([&](RawConn& c) {
    while (auto r = c.readRequest()) {
      // Anything but the big target gets a short answer. The big one is accepted in both
      // spellings, as it arrives rewritten through the proxy and unchanged when the client
      // connects directly.
      if (r->target != "/graphite/42/big" && r->target != "/big") {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        continue;
      }
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
      std::string piece(kPiece, '\0');
      for (std::size_t off = 0; off < kSize; off += kPiece) {
        for (std::size_t i = 0; i < kPiece; ++i) piece[i] = byteAt(off + i);
        // A failed send means the reader has gone, so the remaining pieces are not produced.
        if (!c.send(piece)) return;
      }
    }
  });
  auto proxy = startProxy("http://" + node.hostPort());
  // With DIRECT set in the environment the client talks to the node itself, and the transfer
  // bypasses the proxy. The memory figures then describe a proxy that had no part in it.
  RawClient client(getenv("DIRECT") ? node.port() : proxy->port());
  // A small request first, so that the client connection and the dial to the node are already part
  // of the baseline and do not count as growth caused by the large answer.
  client.send(getRequest("/graphite/small"));
  ASSERT_TRUE(client.readResponse());

  // The peak is measured from here: resetting it needs a kernel that allows
  // it, else the peak since start counts, which is only stricter.
  { std::ofstream("/proc/" + std::to_string(proxy->pid()) + "/clear_refs") << "5"; }
  // The stream above was a temporary and is closed by now, so the reset has been written before
  // the baseline is read.
  long before = proxy->statusKiB("VmRSS");
  ASSERT_GT(before, 0);

  client.send(getRequest(getenv("DIRECT") ? "/big" : "/graphite/big"));
  // The socket is read directly and the bytes are checked as they come, without storing 64 MiB in
  // the test. This works because the small answer was the only one outstanding, so no part of the
  // large one can have been read ahead.
  int fd = client.socket().native_handle();
  std::string head;
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  bool intact = true;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::size_t start = 0;
    if (head.find("\r\n\r\n") == std::string::npos) {
      // The whole read is appended before the search, so an end of head split between two reads is
      // still found.
      head.append(buf.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // Finds where the body begins in the current buffer. With 10 head bytes from before, a read
      // of 100 and the blank line at 40, the head is 44 bytes long, 110 - 44 = 66 bytes are body,
      // and the body starts at 100 - 66 = 34.
      start = static_cast<std::size_t>(n) - (head.size() - end - 4);
      head.resize(end + 4);
    }
    for (std::size_t i = start; i < static_cast<std::size_t>(n); ++i) {
      // The expected byte depends on the running total and not on the buffer index, so the check
      // does not care how the stream was cut into reads.
      if (buf[i] != byteAt(got)) intact = false;
      ++got;
    }
    // The connection stays open after the answer, so the end has to be recognised by count;
    // another recv would block.
    if (got >= kSize) break;
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(intact);
  long peak = proxy->statusKiB("VmHWM");
  // The values are in KiB, so the limit is 16 MiB, a quarter of the answer. A proxy that collected
  // the answer before passing it on would exceed it.
  EXPECT_LT(peak - before, 16 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
}

TEST_F(StorageForwarding, ClientGoingAwayEndsTheNodeExchange) {
  std::atomic<int> nodeSawClose{0};  // 1: closed, 2: the wait timed out
  RawBackend node([&](RawConn& c) {
    if (!c.readRequest()) return;
    // Ten million bytes are announced and 65536 sent, so the exchange is unfinished and the node
    // now waits. The only thing that can end it properly is the proxy closing its side.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(65536, 'x'));
    nodeSawClose = c.waitClosed() ? 1 : 2;
  });
  auto proxy = startProxy("http://" + node.hostPort());
  {
    RawClient client(proxy->port());
    client.send(getRequest("/graphite/x"));
    std::string seen;
    char buf[4096];
    // Reads until the head and at least one body byte have arrived: the head ends four bytes after
    // the match, and the fifth is body. The client thus leaves in the middle of a body that is
    // already being forwarded.
    while (seen.find("\r\n\r\n") == std::string::npos || seen.size() < seen.find("\r\n\r\n") + 5) {
      ssize_t n = ::recv(client.socket().native_handle(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      seen.append(buf, static_cast<std::size_t>(n));
    }
    client.close();
  }
  // The node notices the close in its own time. Waiting for any value other than 0 and comparing
  // afterwards separates a real close from a wait that ran out.
  ASSERT_TRUE(eventually([&] { return nodeSawClose != 0; }));
  EXPECT_EQ(nodeSawClose, 1);
}

// ------------------------------------------------------------ listener and TLS

TEST_F(StorageForwarding, TakenListenAddressIsLoggedAndEndsTheProcess) {
  // Exists only to occupy the port the proxy is then told to listen on.
  RawBackend holder([](RawConn&) {});
  Backend node;
  ProxyOptions o;
  o.db = pg_->connectionString();
  o.merlow = "http://" + node.hostPort();
  o.port = holder.port();
  // This proxy never gets to listen, so waiting for that would only delay the test.
  o.waitListening = false;
  ProxyProcess proxy(o);
  auto status = proxy.process().wait(kBound);
  ASSERT_TRUE(status) << proxy.process().err();
  // A failed bind still ends the process with status 0, so a supervisor has to look at standard
  // error to learn of it.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(proxy.process().out(), "Booting...\nMerlow URLs: [http://" + node.hostPort() + "]\n");
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:)" +
                  std::to_string(holder.port()) + R"(: bind: address already in use\n)");
  // regex_match must cover the entire text, so the log line has to be the only thing on standard
  // error, with its newline.
  EXPECT_TRUE(std::regex_match(proxy.process().err(), line)) << proxy.process().err();
}

// Forwarded requests never go through an outbound proxy, so nothing of one
// may reach a back end. Node documents still go through it: here it is a
// listener that answers them itself. "127.1" is loopback that the proxy
// settings do not recognise as such, so the environment applies to it.
TEST_F(StorageForwarding, OutboundProxyCredentialsNeverReachBackEnds) {
  // Guards both vectors, which the back ends fill while the test reads them. All three are
  // declared before the back ends and therefore outlive the handlers that refer to them.
  std::mutex mu;
  std::vector<RawRequest> atNode, atProxy;
  // Makes a handler that appends to the vector given here. It keeps a reference to the caller's
  // vector and not a copy, so the test sees what was recorded.
  auto recorder = [&mu](std::vector<RawRequest>& into) {
    return [&mu, &into](RawConn& conn) {
      while (auto r = conn.readRequest()) {
        {
          std::lock_guard lk(mu);
          into.push_back(*r);
        }
        // Targets ending in "/state" get a node document, which is what lets the node enter
        // rotation through the outbound listener; all others get a plain "ok".
        const std::string body = r->target.ends_with("/state") ? testsupport::stateJson("n") : "ok";
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
      }
    };
  };
  // The node and the adapter record into the same vector, which is why three forwarded requests
  // are expected there although they go to two back ends.
  RawBackend node(recorder(atNode)), adapter(recorder(atNode)), outbound(recorder(atProxy));
  const std::string proxyUrl = "http://user:secret@" + outbound.hostPort();
  ProxyOptions o;
  o.db = pg_->connectionString();
  o.merlow = "http://127.1:" + std::to_string(node.port());
  o.promAdapter = "http://127.1:" + std::to_string(adapter.port());
  o.env = {{"HTTP_PROXY", proxyUrl}, {"HTTPS_PROXY", proxyUrl}};
  ProxyProcess proxy(o);
  ASSERT_TRUE(proxy.listening()) << proxy.process().err();
  {
    // The lock has to be given up before the requests below. The handlers take it before they
    // answer, so holding it here would leave the client waiting forever.
    std::lock_guard lk(mu);
    ASSERT_EQ(atProxy.size(), 1u) << "the node's state was not read through the proxy";
    // Shows that the credentials are in use: the user and password of the proxy URL arrive in
    // Base64 as the Basic scheme demands. Without this, their absence at the back ends would prove
    // little.
    EXPECT_EQ(atProxy[0].field("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  }

  RawClient client(proxy.port());
  // The second target goes to the Prometheus adapter, so both kinds of back end are covered, with
  // a node request before and after it.
  for (const char* target : {"/graphite/render?target=a", "/prometheus/2.0/write/42/api/v1/query",
                             "/graphite/render?target=b"}) {
    client.send(getRequest(target));
    auto res = client.readResponse();
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->result_int(), 200) << target << "\n" << proxy.process().err();
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(atNode.size(), 3u);
  for (const auto& r : atNode) {
    SCOPED_TRACE(r.rawHead);
    // A request meant for an outbound proxy would name a full URL here, or use CONNECT; a path
    // shows that the back end was addressed directly.
    EXPECT_TRUE(r.target.starts_with("/")) << "not in origin form";
    EXPECT_NE(r.method, "CONNECT");
    // The password is looked for in plain and in encoded form, and across the whole head, so it
    // would be found under any header name.
    EXPECT_EQ(r.rawHead.find("secret"), std::string::npos);
    EXPECT_EQ(r.rawHead.find("dXNlcjpzZWNyZXQ="), std::string::npos);
    EXPECT_EQ(r.rawHead.find(outbound.hostPort()), std::string::npos);
    EXPECT_EQ(r.field("Proxy-Authorization"), kAbsent);
  }
  EXPECT_EQ(atProxy.size(), 1u) << "a forwarded request went to the outbound proxy";
}

TEST_F(StorageForwarding, HttpsNodeIsVerifiedAgainstTheTrustedCa) {
  // The same setup with two server certificates: one that the configured CA vouches for and one
  // that fails verification.
  const struct {
    const char* cert;
    int status;
  } cases[] = {{"good", 200}, {"other", 502}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    // The node is given a plain pointer to this context, so the context is declared first and
    // destroyed last.
    auto tls = testsupport::serverTls(c.cert);
    RawBackend node(
        [](RawConn& conn) {
          while (conn.readRequest())
            conn.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
        },
        tls.get());
    // The node is addressed by name and not by number, and SSL_CERT_FILE makes the test CA the one
    // the proxy trusts.
    auto proxy = startProxy("https://localhost:" + std::to_string(node.port()),
                            {{"SSL_CERT_FILE", testsupport::testCa().ca}});
    RawClient client(proxy->port());
    client.send(getRequest("/graphite/x"));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body(), "secret");
      continue;
    }
    // Nothing the node would have said may reach the client once verification has failed; the
    // "secret" body would be visible here.
    EXPECT_EQ(res->body(), "");
    ASSERT_TRUE(proxy->process().waitForErr(
        [](const std::string& err) { return err.find("http: proxy error: ") != std::string::npos; },
        kBound));
    // The text after the prefix is not fixed by the test, so the loop looks for the prefix and
    // needs at least one such event at error level.
    bool found = false;
    for (const auto& e : proxy->events()) {
      std::string msg = eventText(e, "msg");
      if (!msg.starts_with("http: proxy error: ")) continue;
      found = true;
      EXPECT_EQ(eventText(e, "level"), "error");
    }
    EXPECT_TRUE(found);
    // The node's certificate already failed when its state was read at
    // start, so the node never entered rotation.
    bool reported = false;
    for (const auto& line : proxy->plainLines()) {
      if (line.find("failed to bootstrap state of node:") != std::string::npos) {
        reported = true;
        // The word is searched for in all of standard error and not in this line alone, so the
        // reason may be written on another line.
        EXPECT_NE(proxy->process().err().find("certificate"), std::string::npos);
      }
    }
    EXPECT_TRUE(reported) << proxy->process().err();
  }
}

}  // namespace
