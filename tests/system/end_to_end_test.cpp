// The whole system on loopback: the proxy binary with a real PostgreSQL,
// two simulated storage nodes and a simulated adapter (tools/simnode), asked
// by curl and by the tests' own client. The simulated back ends echo what
// reached them, so each case checks the request on both sides of the proxy.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pg_cluster.hpp"
#include "tests/support/process.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;
namespace json = boost::json;

namespace {

const std::string kToken = "6a0e7c52-3b1d-4e8f-9a2c-5d4b3c2a1f00";
const std::string kApp = "dashboards";
const std::string kCreds =
    "X-Tessaran-Auth-Token: " + kToken + "\r\nX-Tessaran-App-Name: " + kApp + "\r\n";

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  std::string curlErr;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// The echo body of a simulated back end, parsed; an empty object when the
// body is no echo.
json::object echoOf(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

// Every value the back end received under `name` (any letter case).
std::vector<std::string> echoed(const json::object& echo, std::string_view name) {
  std::vector<std::string> out;
  if (!echo.contains("headers")) return out;
  for (const auto& h : echo.at("headers").as_array()) {
    const auto& pair = h.as_array();
    if (boost::beast::iequals(pair[0].as_string(), name)) out.emplace_back(pair[1].as_string());
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += "0123456789abcdef"[md[i] >> 4];
    out += "0123456789abcdef"[md[i] & 15];
  }
  return out;
}

SimNodeOptions simOpts(std::string identifier, std::string role = "node", std::uint16_t port = 0) {
  SimNodeOptions o;
  o.identifier = std::move(identifier);
  o.role = std::move(role);
  o.port = port;
  return o;
}

std::string text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<absent>";
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("e2e-" + newUuid());
    std::filesystem::create_directories(dir_);
    pg_ = std::make_unique<PgCluster>();
    seedToken(*pg_, kToken, "active", "allow", 7);
    nodeA_ = std::make_unique<SimNode>(simOpts("node-a"));
    nodeB_ = std::make_unique<SimNode>(simOpts("node-b"));
    adapter_ = std::make_unique<SimNode>(simOpts("adapter-1", "adapter"));
    // The third address has nothing behind it at start; a node comes up
    // there once the proxy runs.
    downPort_ = freePort();
    merlow_ =
        nodeA_->url() + " " + nodeB_->url() + " http://127.0.0.1:" + std::to_string(downPort_);
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = merlow_;
    o.promAdapter = adapter_->url();
    o.args = {"-watchInterval", "200ms"};
    proxy_ = std::make_unique<ProxyProcess>(o);
    ASSERT_TRUE(proxy_->listening()) << proxy_->process().err();
    late_ = std::make_unique<SimNode>(simOpts("late", "node", downPort_));
  }

  static void TearDownTestSuite() {
    proxy_.reset();
    late_.reset();
    adapter_.reset();
    nodeB_.reset();
    nodeA_.reset();
    pg_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs curl against the proxy; headers come from its -D output, the body
  // from its output file, byte for byte.
  static Reply curl(const std::string& target, std::vector<std::string> args = {}) {
    const std::string bodyFile = (dir_ / ("body-" + newUuid())).string();
    ProcessOptions p;
    p.argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-D", "-", "-o", bodyFile};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.argv.push_back("http://127.0.0.1:" + std::to_string(proxy_->port()) + target);
    p.unset = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    ProcessResult r = runProcess(p, 30s);
    Reply out;
    out.curlErr = r.err;
    std::istringstream head(r.out);
    std::string line;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("HTTP/")) {
        out.status = std::stoi(line.substr(9, 3));
        out.headers.clear();
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    std::ifstream in(bodyFile, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    out.body = body.str();
    std::filesystem::remove(bodyFile);
    return out;
  }

  static std::vector<std::string> credArgs() {
    return {"-H", "X-Tessaran-Auth-Token: " + kToken, "-H", "X-Tessaran-App-Name: " + kApp};
  }

  // Storage requests sent at once, each on a connection of its own; the
  // identifiers of the back ends that served them ("" for a failure).
  // The nodes close each connection after answering, so nothing stays in
  // the proxy's idle pool: a pooled connection stays with whichever node it
  // was dialled to, whatever node the request was meant for, and would hide
  // a node's return to rotation. Every request of a burst is a dial, and a
  // dial is where the rotation shows.
  static std::vector<std::string> burst(std::size_t n = 6) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<RawClient>(proxy_->port()));
      clients.back()->send(
          "GET /graphite/render?target=who HTTP/1.1\r\nHost: proxy\r\n"
          "X-Simnode-Close: 1\r\n"
          "Connection: close\r\n" +
          kCreds + "\r\n");
    }
    std::vector<std::string> ids;
    for (auto& c : clients) {
      auto r = c->readResponse();
      ids.push_back(r && r->result_int() == 200 ? std::string(r->base()["X-Simnode-Id"]) : "");
      seen_.insert(ids.back());
    }
    return ids;
  }

  static bool servedBy(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // Sends bursts until `pred(ids)` has held for `times` bursts in a row;
  // false when that did not happen within the bound.
  template <class Pred>
  static bool untilInARow(Pred pred, int times = 1, std::chrono::seconds bound = 15s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    int row = 0;
    while (std::chrono::steady_clock::now() < end) {
      row = pred(burst()) ? row + 1 : 0;
      if (row >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  static bool onlyBy(const std::vector<std::string>& ids, const std::string& id) {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& x) { return x == id; });
  }

  // Both nodes in rotation again, whatever the previous test did.
  static void bothServing() {
    ASSERT_TRUE(untilInARow([](const auto& ids) { return servedBy(ids, "node-a"); }));
    ASSERT_TRUE(untilInARow([](const auto& ids) { return servedBy(ids, "node-b"); }));
  }

  static std::filesystem::path dir_;
  static std::unique_ptr<PgCluster> pg_;
  static std::unique_ptr<SimNode> nodeA_, nodeB_, adapter_, late_;
  static std::unique_ptr<ProxyProcess> proxy_;
  static std::uint16_t downPort_;
  static std::string merlow_;
  static std::set<std::string> seen_;
};

std::filesystem::path EndToEnd::dir_;
std::unique_ptr<PgCluster> EndToEnd::pg_;
std::unique_ptr<SimNode> EndToEnd::nodeA_, EndToEnd::nodeB_, EndToEnd::adapter_, EndToEnd::late_;
std::unique_ptr<ProxyProcess> EndToEnd::proxy_;
std::uint16_t EndToEnd::downPort_ = 0;
std::string EndToEnd::merlow_;
std::set<std::string> EndToEnd::seen_;

// ------------------------------------------------------------ routes

TEST_F(EndToEnd, EachRouteThroughCurl) {
  enum Dest { None, Node, Adapter };
  const std::vector<std::string> basic = {"-u", kApp + ":" + kToken};
  const std::vector<std::string> wrongToken = {"-u", kApp + ":" + newUuid()};
  const struct {
    std::string target;
    std::vector<std::string> args;
    int status;
    Dest dest;
    std::string seen;  // the request-target the back end received
  } cases[] = {
      {"/graphite/render?target=a.b", credArgs(), 200, Node, "/graphite/7/render?target=a.b"},
      {"/graphite/render?target=a.b", basic, 200, Node, "/graphite/7/render?target=a.b"},
      {"/orvane/graphite/metrics/find?query=a.*", basic, 200, Node,
       "/graphite/7/metrics/find?query=a.*"},
      {"/orvane/find/a.b.c", credArgs(), 200, Node, "/find/7/a.b.c"},
      {"/orvane/rollup?from=-1h", credArgs(), 200, Node, "/rollup?from=-1h"},
      {"/orvane/histogram/h.x", credArgs(), 200, Node, "/histogram/h.x"},
      {"/orvane/extension/lua/public/top.lua?n=5", credArgs(), 200, Node,
       "/extension/lua/public/top.lua?n=5"},
      {"/prometheus/2.0/api/7/query?query=up%7Bjob%3D%22a%22%7D", credArgs(), 200, Adapter,
       "/prometheus/2.0/api/7/query?query=up%7Bjob%3D%22a%22%7D"},
      {"/prometheus/2.0/api/7/query_range", basic, 200, Adapter,
       "/prometheus/2.0/api/7/query_range"},
      // Refusals: bare statuses, nothing reaches a back end.
      {"/graphite/render", {}, 403, None, ""},
      {"/graphite/render", wrongToken, 403, None, ""},
      {"/render", credArgs(), 404, None, ""},
      {"/prometheus/2.0/api/8/query", credArgs(), 403, None, ""},
      {"/prometheus/2.0/api/8/query", basic, 403, None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.args.empty() ? "" : c.args[0]));
    Reply r = curl(c.target, c.args);
    ASSERT_EQ(r.status, c.status) << r.curlErr << r.body;
    if (c.dest == None) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("x-simnode-id"), "<absent>");
      continue;
    }
    const std::string id = r.header("x-simnode-id");
    if (c.dest == Adapter) {
      EXPECT_EQ(id, "adapter-1");
    } else {
      EXPECT_TRUE(id == "node-a" || id == "node-b") << id;
    }
    auto echo = echoOf(r.body);
    EXPECT_EQ(text(echo, "id"), id);
    EXPECT_EQ(text(echo, "target"), c.seen);
    EXPECT_EQ(echoed(echo, "X-Tessaran-Account"), std::vector<std::string>{"7"});
  }
}

TEST_F(EndToEnd, RequestBodyAndHeadersArriveAsSent) {
  // A body larger than one relay buffer, sent by curl to each kind of back end.
  std::string payload;
  for (int i = 0; payload.size() < 300000; ++i)
    payload += "metric.path." + std::to_string(i) + " 1 2\n";
  const std::string file = (dir_ / "payload").string();
  { std::ofstream(file, std::ios::binary) << payload; }
  for (const char* target : {"/graphite/metrics", "/prometheus/2.0/write/7/push"}) {
    SCOPED_TRACE(target);
    auto args = credArgs();
    args.insert(args.end(), {"--data-binary", "@" + file, "-H", "X-Trace: t-1", "-H",
                             "X-Tessaran-Account: 99"});
    Reply r = curl(target, args);
    ASSERT_EQ(r.status, 200) << r.curlErr;
    auto echo = echoOf(r.body);
    EXPECT_EQ(text(echo, "method"), "POST");
    EXPECT_EQ(echo.at("bodyLength").to_number<std::uint64_t>(), payload.size());
    EXPECT_EQ(text(echo, "bodySha256"), sha256Hex(payload));
    EXPECT_EQ(echoed(echo, "X-Trace"), std::vector<std::string>{"t-1"});
    // The caller's own account, whatever the client claimed.
    EXPECT_EQ(echoed(echo, "X-Tessaran-Account"), std::vector<std::string>{"7"});
    EXPECT_EQ(echoed(echo, "X-Tessaran-App-Name"), std::vector<std::string>{kApp});
    EXPECT_EQ(echoed(echo, "X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  }
}

// ------------------------------------------------------------ answers

TEST_F(EndToEnd, AnswersPassIntact) {
  const std::uint64_t kLarge = 8u << 20;
  const struct {
    const char* name;
    std::string target;
    std::vector<std::string> args;  // besides the credentials
    int status;
    std::uint64_t length;  // of the body the client ends with; 0: the echo
    std::string encoding;  // Content-Encoding the client sees
    bool gzipOnTheWire;    // the body curl saved is still compressed
  } cases[] = {
      {"large stream from a node",
       "/graphite/big",
       {"-H", "X-Simnode-Stream: " + std::to_string(kLarge)},
       200,
       kLarge,
       "<absent>",
       false},
      {"large stream from the adapter",
       "/prometheus/2.0/api/7/big",
       {"-H", "X-Simnode-Stream: " + std::to_string(kLarge)},
       200,
       kLarge,
       "<absent>",
       false},
      // curl sends no Accept-Encoding of its own: the proxy asks for gzip and
      // inflates the streamed answer on the way.
      {"gzip stream inflated by the proxy",
       "/graphite/big",
       {"-H", "X-Simnode-Stream: 3000000", "-H", "X-Simnode-Gzip: 1"},
       200,
       3000000,
       "<absent>",
       false},
      {"gzip passed to a client that asked",
       "/prometheus/2.0/api/7/big",
       {"-H", "X-Simnode-Stream: 3000000", "-H", "X-Simnode-Gzip: 1", "-H",
        "Accept-Encoding: gzip"},
       200,
       0,
       "gzip",
       true},
      {"gzip echo inflated by curl",
       "/orvane/find/a",
       {"-H", "X-Simnode-Gzip: 1", "--compressed"},
       200,
       0,
       "gzip",
       false},
      {"status passes with its body",
       "/orvane/find/a",
       {"-H", "X-Simnode-Status: 503"},
       503,
       0,
       "<absent>",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = credArgs();
    args.insert(args.end(), c.args.begin(), c.args.end());
    Reply r = curl(c.target, args);
    ASSERT_EQ(r.status, c.status) << r.curlErr;
    EXPECT_EQ(r.header("content-encoding"), c.encoding);
    const std::string sha = r.header("x-simnode-body-sha256");
    if (c.gzipOnTheWire) {
      ASSERT_GE(r.body.size(), 2u);
      EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
      continue;
    }
    EXPECT_EQ(sha256Hex(r.body), sha);
    if (c.length) {
      EXPECT_EQ(r.body.size(), c.length);
    } else {
      EXPECT_EQ(text(echoOf(r.body), "target").substr(0, 1), "/") << r.body;
    }
  }
}

TEST_F(EndToEnd, TrailersAndBrokenAnswersFromTheAdapter) {
  // Trailers of a chunked answer reach the client after the body.
  {
    RawClient c(proxy_->port());
    c.send("GET /prometheus/2.0/api/7/t HTTP/1.1\r\nHost: proxy\r\n" + kCreds +
           "X-Simnode-Trailers: X-Check=abc, X-Rows=12\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200u);
    EXPECT_EQ(r->base()["X-Check"], "abc");
    EXPECT_EQ(r->base()["X-Rows"], "12");
    EXPECT_EQ(text(echoOf(r->body()), "target"), "/prometheus/2.0/api/7/t");
  }
  // An adapter that answers garbage or resets: the proxy-error answer.
  for (const char* behaviour : {"X-Simnode-Garbage: 1", "X-Simnode-Reset: 1"}) {
    SCOPED_TRACE(behaviour);
    RawClient c(proxy_->port());
    c.send("GET /prometheus/2.0/api/7/x HTTP/1.1\r\nHost: proxy\r\n" + kCreds + behaviour +
           "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 502u);
    EXPECT_EQ(r->body(), "");
  }
}

// ------------------------------------------------------------ rotation

// The watch asks every registered node for its gossip once a cycle, one node
// after another; once node-a has answered `cycles` more gossip requests, at
// least cycles - 1 whole cycles have run since the call.
bool watchCyclesPass(SimNode& node, int cycles) {
  return node.waitAnswered("/gossip/json", node.answered("/gossip/json") + cycles);
}

TEST_F(EndToEnd, KilledNodeLeavesRotationAndComesBackAfterRestart) {
  bothServing();
  nodeB_->kill();
  // Every request keeps succeeding, served by the node that is left, before
  // and after the watch has seen the node gone.
  for (int i = 0; i < 3; ++i) {
    auto ids = burst();
    EXPECT_TRUE(onlyBy(ids, "node-a")) << "burst " << i << ": " << ::testing::PrintToString(ids);
  }
  ASSERT_TRUE(watchCyclesPass(*nodeA_, 3));
  for (int i = 0; i < 3; ++i) {
    auto ids = burst();
    EXPECT_TRUE(onlyBy(ids, "node-a")) << "burst " << i << ": " << ::testing::PrintToString(ids);
  }
  // Same port, fresh gossip: only the watch can bring it back.
  nodeB_->restart();
  EXPECT_TRUE(untilInARow([](const auto& ids) { return servedBy(ids, "node-b"); }));
  // The node that was down when the proxy started was dropped for good: it
  // runs now, yet neither the watch nor a request ever reaches it.
  EXPECT_EQ(late_->answered("/gossip/json") + late_->answered("/state"), 0u);
  EXPECT_EQ(seen_.count("late"), 0u);
}

TEST_F(EndToEnd, StaleGossipLeavesRotationAndFreshGossipReturns) {
  bothServing();
  nodeA_->setControl({{"gossipAge", 11}});
  ASSERT_TRUE(watchCyclesPass(*nodeA_, 3));
  for (int i = 0; i < 5; ++i) {
    auto ids = burst();
    EXPECT_TRUE(onlyBy(ids, "node-b")) << "burst " << i << ": " << ::testing::PrintToString(ids);
  }
  nodeA_->setControl({{"gossipAge", "10"}});  // the bound itself counts as fresh
  EXPECT_TRUE(untilInARow([](const auto& ids) { return servedBy(ids, "node-a"); }));
  nodeA_->setControl({});
}

// ------------------------------------------------------------ output

TEST_F(EndToEnd, StandardOutputIsTheBannerAndStandardErrorIsEventsAndLogLines) {
  burst(1);  // at least one request's events
  ASSERT_TRUE(proxy_->waitForEvents("finished", 1));
  EXPECT_EQ(proxy_->process().out(), "Booting...\nMerlow URLs: [" + merlow_ + "]\n");

  // Each entry starts a line: a JSON event, whole on its line, or a plain-log
  // line. A plain-log entry may go on over further lines (a failure in its
  // extended form, with its stacks); nothing else comes between entries.
  std::string err = proxy_->process().err();
  err.resize(err.rfind('\n') + 1);  // whole lines only
  const std::regex plain(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*)");
  std::istringstream lines(err);
  std::string line;
  std::vector<std::string> plainEntries;
  std::size_t events = 0;
  bool inPlain = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("{")) {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      ASSERT_FALSE(ec) << line;
      ASSERT_TRUE(v.is_object()) << line;
      for (const char* key : {"level", "ts", "msg"})
        EXPECT_TRUE(v.as_object().contains(key)) << line;
      ++events;
      inPlain = false;
    } else if (std::regex_match(line, plain)) {
      plainEntries.push_back(line);
      inPlain = true;
    } else {
      ASSERT_TRUE(inPlain) << "a line outside any entry: " << line;
      plainEntries.back() += "\n" + line;
    }
  }
  bool downReported = false;
  for (const auto& e : plainEntries) {
    if (e.find("failed to bootstrap state of node: ") != std::string::npos &&
        e.find(":" + std::to_string(downPort_) + "/state") != std::string::npos)
      downReported = true;
  }
  EXPECT_GT(events, 0u);
  EXPECT_TRUE(downReported) << err;
}

}  // namespace
