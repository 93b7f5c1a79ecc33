// The whole request path through the real binary: credentials checked
// against a real PostgreSQL, the allow-list, the Prometheus account check,
// and what reaches the storage node and the adapter.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/backend.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"

using namespace testsupport;

namespace {

// Sends requests through a real proxy process and compares the status, the events it logged and
// what two recording back ends received, one in the place of the storage node and one of the
// adapter. The main proxy, the database and the back ends are shared by the suite, so their
// requests and events carry over from test to test, and tests take counts first and look at what
// was added after. Tests that need another adapter list or an unused connection pool start a proxy
// of their own against the same database.
const std::string kToken = "3f1c2a4b-5d6e-4f70-8a9b-0c1d2e3f4a5b";

// Base64 with padding: three bytes form a 24-bit number that is cut into four 6-bit indexes into
// the alphabet. "nocolon" has seven bytes, so two full groups are followed by a lone "n" (110),
// which gives indexes 27 and 32 and ends the text in "bg==".
std::string basic(std::string_view userPass) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as an addition because size() is unsigned: size() - 2 would wrap round for inputs
  // shorter than two bytes.
  for (; i + 2 < userPass.size(); i += 3) {
    // Without the casts, a byte above 127 would be negative where char is signed and would spoil
    // the higher bits.
    unsigned n = (unsigned char)userPass[i] << 16 | (unsigned char)userPass[i + 1] << 8 |
                 (unsigned char)userPass[i + 2];
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  // One or two bytes may be left over, and their missing low bits are zero. With none left,
  // neither branch runs, so an empty input gives an empty string.
  if (userPass.size() - i == 1) {
    unsigned n = (unsigned char)userPass[i] << 16;
    out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
  } else if (userPass.size() - i == 2) {
    unsigned n = (unsigned char)userPass[i] << 16 | (unsigned char)userPass[i + 1] << 8;
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

// A status of 0 means that no response could be read, which differs from every status the tests
// expect.
struct Reply {
  int status = 0;
  std::string body;
};

// Opens a new client connection for each call. The headers argument must end each of its lines
// with CRLF, since only the blank line that closes the head is added here.
Reply send(std::uint16_t port, const std::string& target, const std::string& headers) {
  RawClient c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: proxy.test\r\n" + headers + "\r\n");
  auto r = c.readResponse();
  if (!r) return {};
  return {static_cast<int>(r->result_int()), r->body()};
}

// Built from kToken during static initialisation, so it has to stay below it in this file.
const std::string kCreds =
    "X-Tessaran-Auth-Token: " + kToken + "\r\nX-Tessaran-App-Name: grafana\r\n";

// A Boost.JSON object iterates in insertion order, so comparing this list also checks the order of
// the keys and not just their presence.
std::vector<std::string> keysOf(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// The seeded token belongs to account 7, which is why 7 is the account expected in rewritten paths
// and account headers throughout.
class GateTest : public ::testing::Test {
 protected:
  // The token is seeded and both back ends exist before the proxy starts, because their addresses
  // are part of its options.
  static void SetUpTestSuite() {
    pg_ = new PgCluster();
    seedToken(*pg_, kToken, "active", "allow", 7);
    node_ = new Backend();
    adapter_ = new Backend();
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = "http://" + node_->hostPort();
    o.promAdapter = "http://" + adapter_->hostPort();
    proxy_ = new ProxyProcess(o);
    ASSERT_TRUE(proxy_->listening()) << proxy_->process().err();
  }
  // Runs in reverse of the set-up, so the proxy goes before the back ends and the database it
  // uses. Deleting a null pointer is harmless if the set-up stopped early.
  static void TearDownTestSuite() {
    delete proxy_;
    delete adapter_;
    delete node_;
    delete pg_;
  }

  static PgCluster* pg_;
  static Backend* node_;
  static Backend* adapter_;
  static ProxyProcess* proxy_;
};

PgCluster* GateTest::pg_ = nullptr;
Backend* GateTest::node_ = nullptr;
Backend* GateTest::adapter_ = nullptr;
ProxyProcess* GateTest::proxy_ = nullptr;

// Each case is one request on its own connection. Storage paths are rewritten with the caller's
// account: "/graphite%2Frender" reaches the node as "/graphite/7/render", and "/orvane/find/a.b"
// as "/find/7/a.b". Prometheus paths are forwarded unchanged but must name the account themselves:
// "07" is refused with 403 although it equals 7 as a number.
TEST_F(GateTest, RequestsTable) {
  // The back end expected to receive the request; with None, the counts of both must stay as they
  // were.
  enum Dest { None, Node, Adapter };
  struct Case {
    std::string target;
    std::string headers;
    int status;
    std::string event;                   // the gate's refusal event, or "accepted"
    std::vector<std::string> eventKeys;  // its keys after level, ts, caller, msg
    Dest dest;
    std::string forwarded;  // the request-target that reached the back end
  } cases[] = {
      {"/graphite/render", "", 403, "access denied", {"ID", "url"}, None, ""},
      {"/render", "", 403, "access denied", {"ID", "url"}, None, ""},
      {"/render", kCreds, 404, "not mapped", {"ID", "url", "accountID"}, None, ""},
      {"/orvane/rollups/x",
       kCreds,
       200,
       "accepted",
       {"ID", "url", "accountID"},
       Node,
       "/rollups/x"},
      {"/graphite%2Frender?target=a.b",
       kCreds,
       200,
       "accepted",
       {"ID", "url", "accountID"},
       Node,
       "/graphite/7/render?target=a.b"},
      {"/orvane/find/a.b",
       "Authorization: basic " + basic("grafana:" + kToken) + "\r\n",
       200,
       "accepted",
       {"ID", "url", "accountID"},
       Node,
       "/find/7/a.b"},
      // Only the application header: the empty token is checked, Basic is not looked at.
      {"/graphite/x",
       "X-Tessaran-App-Name: grafana\r\nAuthorization: Basic " + basic("grafana:" + kToken) +
           "\r\n",
       403,
       "access denied",
       {"ID", "url", "accountID"},
       None,
       ""},
      {"/graphite/x",
       "Authorization: Basic !!!\r\n",
       403,
       "access denied",
       {"ID", "url"},
       None,
       ""},
      {"/graphite/x",
       "Authorization: Basic " + basic("nocolon") + "\r\n",
       403,
       "access denied",
       {"ID", "url"},
       None,
       ""},
      {"/graphite/../43/render", kCreds, 404, "not mapped", {"ID", "url", "accountID"}, None, ""},
      {"/orvane/rollup/../admin", kCreds, 404, "not mapped", {"ID", "url", "accountID"}, None, ""},
      {"/prometheus/2.0/api/7/x",
       kCreds,
       200,
       "accepted",
       {"ID", "url", "accountID"},
       Adapter,
       "/prometheus/2.0/api/7/x"},
      {"/prometheus/2.0/api/07/x", kCreds, 403, "access denied", {"ID", "url"}, None, ""},
      {"/prometheus/2.0/7/x", kCreds, 404, "not found", {"ID", "url"}, None, ""},
      {"/prometheus/2.0/api/7", kCreds, 404, "not found", {"ID", "url"}, None, ""},
      {"/prometheus/2.0/a/b/7/x",
       kCreds,
       200,
       "accepted",
       {"ID", "url", "accountID"},
       Adapter,
       "/prometheus/2.0/a/b/7/x"},
      {"/prometheus/2.0/a/12/7/x", kCreds, 403, "access denied", {"ID", "url"}, None, ""},
      {"/prometheus/2.0/api%2F7/8/x", kCreds, 403, "access denied", {"ID", "url"}, None, ""},
      // The adapter gets the path exactly as the client escaped it.
      {"/prometheus/2.0/api/7/q%20r(x)?match[]=up%7Bjob%3D%22a%22%7D",
       kCreds,
       200,
       "accepted",
       {"ID", "url", "accountID"},
       Adapter,
       "/prometheus/2.0/api/7/q%20r(x)?match[]=up%7Bjob%3D%22a%22%7D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Earlier cases left requests and events of the same kinds behind, so this case is judged by
    // what comes on top of these counts.
    const std::size_t nodeBefore = node_->requestCount(), adapterBefore = adapter_->requestCount();
    const std::size_t eventsBefore = proxy_->events(c.event).size();
    const std::size_t finishedBefore = proxy_->events("finished").size();
    Reply r = send(proxy_->port(), c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, "");
    }
    // The reply can arrive before the proxy's log lines have been read, so wait for the last event
    // of interest: the refusal itself, or "finished" for a forwarded request.
    ASSERT_TRUE(c.dest == None ? proxy_->waitForEvents(c.event, eventsBefore + 1)
                               : proxy_->waitForEvents("finished", finishedBefore + 1));
    auto evs = proxy_->events(c.event);
    // Keeps back() from being called on an empty list and from returning an event that an earlier
    // case logged.
    ASSERT_GT(evs.size(), eventsBefore);
    auto keys = keysOf(evs.back());
    std::vector<std::string> want = {"level", "ts", "caller", "msg"};
    want.insert(want.end(), c.eventKeys.begin(), c.eventKeys.end());
    EXPECT_EQ(keys, want);
    if (c.dest == Node) {
      ASSERT_TRUE(node_->waitForRequests(nodeBefore + 1));
      auto got = node_->received().back();
      EXPECT_EQ(got.target, c.forwarded);
      EXPECT_EQ(got.header("X-Tessaran-Account"), "7");
      // The other back end's count must not move, which shows the request went to one place only.
      EXPECT_EQ(adapter_->requestCount(), adapterBefore);
    } else if (c.dest == Adapter) {
      ASSERT_TRUE(adapter_->waitForRequests(adapterBefore + 1));
      auto got = adapter_->received().back();
      EXPECT_EQ(got.target, c.forwarded);
      EXPECT_EQ(got.header("X-Tessaran-Account"), "7");
      EXPECT_EQ(node_->requestCount(), nodeBefore);
    } else {
      EXPECT_EQ(node_->requestCount(), nodeBefore);
      EXPECT_EQ(adapter_->requestCount(), adapterBefore);
    }
  }
}

// The client forges the account header twice and also names it in Connection, which marks it as a
// hop-by-hop header to be dropped. One header with 7 must still arrive, so the proxy's own value
// has to survive that removal. The absence of X-Other shows that the Connection list was acted on.
TEST_F(GateTest, AccountHeaderIsAlwaysTheCallersOwn) {
  for (const char* target : {"/graphite/render", "/prometheus/2.0/api/7/x"}) {
    SCOPED_TRACE(target);
    // rfind with position 0 tries only the start of the string, so this is a prefix test.
    Backend* be = std::string(target).rfind("/prom", 0) == 0 ? adapter_ : node_;
    std::size_t before = be->requestCount();
    Reply r = send(proxy_->port(), target,
                   kCreds +
                       "X-Tessaran-Account: 99\r\nX-Tessaran-Account: 98\r\n"
                       "Connection: X-Tessaran-Account, X-Other\r\nX-Other: gone\r\n");
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(be->waitForRequests(before + 1));
    auto got = be->received().back();
    EXPECT_EQ(got.count("X-Tessaran-Account"), 1u);
    EXPECT_EQ(got.header("X-Tessaran-Account"), "7");
    EXPECT_FALSE(got.hasHeader("X-Other"));
  }
}

TEST_F(GateTest, UserAgentAtEachBackEnd) {
  // The counts double as indexes: the next request to the node is received()[n], and the next two
  // to the adapter are at a and a + 1. This relies on send() waiting for each reply before the
  // following request goes out.
  std::size_t n = node_->requestCount(), a = adapter_->requestCount();
  send(proxy_->port(), "/graphite/render", kCreds);
  send(proxy_->port(), "/prometheus/2.0/api/7/x", kCreds);
  send(proxy_->port(), "/prometheus/2.0/api/7/x", kCreds + "User-Agent: curl/8\r\n");
  ASSERT_TRUE(node_->waitForRequests(n + 1));
  ASSERT_TRUE(adapter_->waitForRequests(a + 2));
  EXPECT_FALSE(node_->received()[n].hasHeader("User-Agent"));
  auto got = adapter_->received();
  EXPECT_EQ(got[a].header("User-Agent").rfind("tessaran-proxy/", 0), 0u)
      << got[a].header("User-Agent");
  EXPECT_EQ(got[a + 1].header("User-Agent"), "curl/8");
}

TEST_F(GateTest, EventsOfOneRequestShareItsId) {
  // A proxy of its own, so that the first request has to dial.
  ProxyOptions o;
  o.db = pg_->connectionString();
  o.merlow = "http://" + node_->hostPort();
  ProxyProcess p(o);
  ASSERT_TRUE(p.listening()) << p.process().err();
  // One client connection, so both requests are served on one thread and
  // the second finds the first one's back-end connection idle.
  RawClient c(p.port());
  c.send("GET /graphite/one HTTP/1.1\r\nHost: p\r\n" + kCreds + "\r\n");
  ASSERT_TRUE(c.readResponse());
  c.send("GET /graphite/two HTTP/1.1\r\nHost: p\r\n" + kCreds + "\r\n");
  ASSERT_TRUE(c.readResponse());
  // One event is enough, since only the first request's "finished" event is looked up below.
  ASSERT_TRUE(p.waitForEvents("finished", 1));
  // Finds the ID of the first event with this message whose field holds the value. "missing" has
  // seven characters, so a failed lookup for the first request also fails the length check below.
  auto idOf = [&](const char* msg, const char* field, const char* value) {
    for (const auto& e : p.events(msg)) {
      auto* v = e.if_contains(field);
      if (v && v->is_string() && v->as_string() == value)
        return std::string(e.at("ID").as_string());
    }
    return std::string("missing");
  };
  std::string one = idOf("accepted", "url", "/graphite/one");
  std::string two = idOf("accepted", "url", "/graphite/two");
  EXPECT_EQ(one.size(), 36u);
  EXPECT_NE(one, two);
  EXPECT_EQ(idOf("rewrite", "fromurl", "/graphite/one"), one);
  EXPECT_EQ(idOf("finished", "url", "/graphite/one"), one);
  auto dials = p.events("servicing via");
  ASSERT_EQ(dials.size(), 1u) << "the second request reuses the pooled connection";
  // The single dial must carry the first request's ID, as that request had no idle connection to
  // use.
  EXPECT_EQ(dials[0].at("ID").as_string(), one);
}

// Adapter lists that need a proxy of their own.
TEST_F(GateTest, AdapterListWithARefusingAddressStillServesEveryRequest) {
  ProxyOptions o;
  o.db = pg_->connectionString();
  o.merlow = "http://" + node_->hostPort();
  // The first address is a free port with no listener, so dials to it are refused, while the
  // second is the working adapter.
  o.promAdapter =
      "http://127.0.0.1:" + std::to_string(freePort()) + " http://" + adapter_->hostPort();
  ProxyProcess p(o);
  ASSERT_TRUE(p.listening()) << p.process().err();
  // A single 200 could come from the working address being picked first; repeating makes it likely
  // that the refusing one is tried as well.
  for (int i = 0; i < 12; ++i) {
    // Each request on its own connection to the proxy; the adapter pool may still be warm.
    EXPECT_EQ(send(p.port(), "/prometheus/2.0/api/7/x", kCreds + "Connection: close\r\n").status,
              200);
  }
}

// The credentials and the account are valid, so the request passes the gate and fails only for
// want of an adapter.
TEST_F(GateTest, EmptyAdapterListAnswers502WithoutADial) {
  ProxyOptions o;
  o.db = pg_->connectionString();
  o.merlow = "http://" + node_->hostPort();
  o.promAdapter = "";
  ProxyProcess p(o);
  ASSERT_TRUE(p.listening()) << p.process().err();
  std::size_t before = adapter_->requestCount();
  Reply r = send(p.port(), "/prometheus/2.0/api/7/x", kCreds);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  // Wait for the end of the request first: the absence of dial events proves nothing while its
  // events may still be arriving.
  ASSERT_TRUE(p.waitForEvents("finished", 1));
  EXPECT_TRUE(p.events("servicing via").empty());
  EXPECT_TRUE(p.events("error dialing").empty());
  // The error text itself is the event's message, so it is looked up by the whole string,
  // including the empty quoted scheme.
  auto errors = p.events("http: proxy error: unsupported protocol scheme \"\"");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("level").as_string(), "error");
  EXPECT_TRUE(errors[0].contains("stacktrace"));
  EXPECT_EQ(adapter_->requestCount(), before);
}

}  // namespace
