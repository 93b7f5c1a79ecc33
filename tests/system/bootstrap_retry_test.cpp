// BOOTSTRAP_RETRY: storage nodes whose state document could not be read at
// start are asked again until they answer, then serve and are watched like
// the nodes read at start. Without it such a node is never used (bad
// values: settings_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/eventually.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/process.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kToken = "8d2f6a41-0c3b-4e5d-9a7f-1b2c3d4e5f60";
const std::string kPath = "/graphite/metrics/find";
// The same as a node receives it, for account 7.
const std::string kNodePath = "/graphite/7/metrics/find";

class BootstrapRetry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    seedToken(*pg_, kToken, "active", "allow", 7);
  }
  static void TearDownTestSuite() { pg_.reset(); }
  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> BootstrapRetry::pg_;

SimNodeOptions simNode(const std::string& id) {
  SimNodeOptions o;
  o.identifier = id;
  return o;
}

// A node comes up on the port that refused connections so far. The port is
// held until just before, so that no other process (another test's node) can
// have taken it in the meantime and answered in the node's place.
std::unique_ptr<SimNode> comeUp(std::unique_ptr<RefusingPort>& held, const std::string& id) {
  SimNodeOptions o = simNode(id);
  o.port = held->port();
  held.reset();
  return std::make_unique<SimNode>(o);
}

// The node that answered one storage request through the proxy, or what
// came back instead.
std::string servedBy(std::uint16_t port) {
  try {
    RawClient c(port);
    c.send("GET " + kPath + "?query=a.* HTTP/1.1\r\nHost: proxy\r\nX-Tessaran-Auth-Token: " +
           kToken + "\r\nX-Tessaran-App-Name: bootstrap-retry\r\n\r\n");
    auto r = c.readResponse();
    if (!r) return "<no answer>";
    if (r->result_int() != 200) return "<status " + std::to_string(r->result_int()) + ">";
    return std::string((*r)["X-Simnode-Id"]);
  } catch (const std::exception& e) {
    return std::string("<") + e.what() + ">";
  }
}

// Complete plain-log lines (not JSON events) of `err` that contain `text`.
std::size_t linesWith(const std::string& err, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const auto line = std::string_view(err).substr(start, end - start);
    n += !line.starts_with('{') && line.find(text) != std::string_view::npos;
  }
  return n;
}

std::size_t linesWith(ProxyProcess& proxy, const std::string& text) {
  return linesWith(proxy.process().err(), text);
}

// Waits (bounded) until `n` plain-log lines with `text` have been read from
// the proxy; then says whether there are exactly `n`.
bool waitLines(ProxyProcess& proxy, const std::string& text, std::size_t n) {
  proxy.process().waitForErr([&](const std::string& err) { return linesWith(err, text) >= n; },
                             20s);
  return linesWith(proxy, text) == n;
}

const std::string kFailedLine = " failed to bootstrap state of node: ";

// Waits (bounded) until the proxy has logged that the node joined.
bool waitJoined(ProxyProcess& proxy, const std::string& shownURL) {
  return waitLines(proxy, " bootstrapped state of node " + shownURL + " on retry", 1);
}

TEST_F(BootstrapRetry, NodesDownAtStartJoinOnceTheyAnswer) {
  SimNode up(simNode("up"));
  auto aPort = std::make_unique<RefusingPort>();
  auto bPort = std::make_unique<RefusingPort>();
  // Only the redacted form of this address may reach the log.
  const std::string aAddress = "http://user:secret@" + aPort->hostPort();
  const std::string aShown = "http://user:xxxxx@" + aPort->hostPort();
  const std::string bAddress = "http://" + bPort->hostPort();
  ProxyOptions o;
  o.db = pg_->connectionString();
  o.merlow = aAddress + " " + bAddress + " " + up.url();
  o.args = {"-watchInterval=200ms"};
  o.env["BOOTSTRAP_RETRY"] = "500ms";
  ProxyProcess proxy(o);
  ASSERT_TRUE(proxy.listening()) << proxy.process().err();
  EXPECT_TRUE(waitLines(proxy, kFailedLine, 2)) << proxy.process().err();

  // While they refuse, only the node read at start serves, through watch
  // cycles that outlast a retry.
  ASSERT_TRUE(up.waitAnswered("/gossip/json", up.answered("/gossip/json") + 4));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(servedBy(proxy.port()), "up");
  EXPECT_EQ(linesWith(proxy, " on retry"), 0u) << proxy.process().err();

  // One comes up while the other stays down: it joins on its own, at the
  // first state request it answers.
  auto aNode = comeUp(aPort, "late-a");
  SimNode& a = *aNode;
  ASSERT_TRUE(waitJoined(proxy, aShown)) << proxy.process().err();
  EXPECT_TRUE(eventually([&] { return servedBy(proxy.port()) == "late-a"; }));
  EXPECT_EQ(a.answered("/state"), 1u);
  EXPECT_EQ(linesWith(proxy, " on retry"), 1u) << proxy.process().err();

  auto bNode = comeUp(bPort, "late-b");
  SimNode& b = *bNode;
  ASSERT_TRUE(waitJoined(proxy, bAddress)) << proxy.process().err();
  EXPECT_TRUE(eventually([&] { return servedBy(proxy.port()) == "late-b"; }));

  // From then on the health watch keeps them as it keeps the node read at
  // start: by gossip alone, without asking for the state again.
  ASSERT_TRUE(a.waitAnswered("/gossip/json", a.answered("/gossip/json") + 2));
  ASSERT_TRUE(b.waitAnswered("/gossip/json", b.answered("/gossip/json") + 2));
  EXPECT_EQ(a.answered("/state"), 1u);
  EXPECT_EQ(b.answered("/state"), 1u);
  EXPECT_EQ(up.answered("/state"), 1u) << "a node read at start is not asked again";

  // ... and old gossip takes one out of rotation. The third gossip request
  // after the change comes once the watch has acted on the second, which
  // was surely answered with the old age.
  a.setControl({{"gossipAge", "60"}});
  ASSERT_TRUE(a.waitAnswered("/gossip/json", a.answered("/gossip/json") + 3));
  const auto forwardedToA = a.answered(kNodePath);
  std::map<std::string, int> by;
  for (int i = 0; i < 30; ++i) ++by[servedBy(proxy.port())];
  EXPECT_EQ(by["late-b"] + by["up"], 30);
  EXPECT_EQ(a.answered(kNodePath), forwardedToA);

  EXPECT_EQ(linesWith(proxy, " on retry"), 2u) << proxy.process().err();
  EXPECT_EQ(proxy.process().err().find("secret"), std::string::npos) << proxy.process().err();
  EXPECT_EQ(proxy.process().out().find("secret"), std::string::npos) << proxy.process().out();
}

TEST_F(BootstrapRetry, WithoutItANodeDownAtStartIsNeverUsed) {
  const std::optional<std::string> values[] = {std::nullopt, "", "0"};
  for (const auto& value : values) {
    SCOPED_TRACE(value ? "BOOTSTRAP_RETRY=\"" + *value + "\"" : "BOOTSTRAP_RETRY unset");
    SimNode up(simNode("up"));
    auto latePort = std::make_unique<RefusingPort>();
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = "http://" + latePort->hostPort() + " " + up.url();
    o.args = {"-watchInterval=200ms"};
    if (value) o.env["BOOTSTRAP_RETRY"] = *value;
    ProxyProcess proxy(o);
    ASSERT_TRUE(proxy.listening()) << proxy.process().err();
    EXPECT_TRUE(waitLines(proxy, kFailedLine, 1)) << proxy.process().err();

    auto lateNode = comeUp(latePort, "late");
    const SimNode& late = *lateNode;
    // Whole watch cycles pass with the node up, and requests keep going to
    // the node read at start alone.
    ASSERT_TRUE(up.waitAnswered("/gossip/json", up.answered("/gossip/json") + 3));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(servedBy(proxy.port()), "up");
    EXPECT_EQ(late.answered("/state"), 0u);
    EXPECT_EQ(late.answered("/gossip/json"), 0u);
    EXPECT_EQ(late.answered(kNodePath), 0u);
    EXPECT_EQ(linesWith(proxy, " on retry"), 0u) << proxy.process().err();
  }
}

}  // namespace
