// Building the storage client from addresses, the health check of a node and
// the watch that moves nodes between the lists, against fake nodes on
// loopback with a short watch interval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merlowclient/client.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/node_client_support.hpp"

using merlowclient::NewMerlowClient;
using testsupport::ClientOnContext;
using testsupport::ContextThread;
using testsupport::eventually;
using testsupport::FakeNode;
using testsupport::gossipJson;
using testsupport::NodeAnswer;
using testsupport::occurrences;
using testsupport::PlainLogCapture;
using testsupport::stateJson;

namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

constexpr auto kInterval = 100ms;
const std::string kBootstrap = "failed to bootstrap state of node: ";

// A node that is healthy under identity `id`.
void healthy(FakeNode& node, const std::string& id, const std::string& topology = "") {
  node.answer("/state", 200, stateJson(id, topology));
  node.answer("/gossip/json", 200, gossipJson({{id, "1.5"}}));
}

std::vector<std::string> identities(const merlowclient::NodeList& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->identifier());
  return out;
}

TEST(Bootstrap, AddressesThatFailAreReportedAndLeftOut) {
  FakeNode up;
  healthy(up, "up", "t1");
  const std::string down = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  const struct {
    bool discover;
    V addresses;
    std::vector<std::string> lineStarts;  // in order
    V active;
  } cases[] = {
      {false, {""}, {kBootstrap + "GET \"/state\": unsupported protocol scheme \"\"\n"}, {}},
      {false, {"http://[::1"}, {kBootstrap}, {}},
      {false,
       {down, up.url()},
       {kBootstrap + "GET \"" + down + "/state\": dial tcp 127.0.0.1:"},
       {"up"}},
      // Nobody to ask: discovery fails and says so, the client still comes back.
      {true, {down}, {kBootstrap, "failed to perform discovery of new nodes\n"}, {}},
  };
  // Each case has one address that fails.
  for (const auto& c : cases) {
    PlainLogCapture log;
    boost::asio::io_context ctx;
    auto [client, err] = NewMerlowClient(c.discover, c.addresses, ctx, kInterval);
    ASSERT_TRUE(client);
    EXPECT_FALSE(err);
    const std::string text = log.text();
    std::size_t at = 0;
    for (const auto& start : c.lineStarts) {
      at = text.find(start, at);
      ASSERT_NE(at, std::string::npos) << start << " in\n" << text;
    }
    EXPECT_EQ(occurrences(text, kBootstrap), 1u) << text;
    EXPECT_EQ(identities(client->ListActiveNodes()), c.active);
    EXPECT_TRUE(client->ListInactiveNodes().empty());
  }
}

TEST(Bootstrap, FailedStateFetchIsLoggedInExtendedForm) {
  FakeNode node;
  node.answer("/state", 200, "not json");
  PlainLogCapture log;
  boost::asio::io_context ctx;
  auto client = NewMerlowClient(false, V{node.url()}, ctx, kInterval).first;
  const std::string text = log.text();
  // Innermost first, then each wrap's message followed by its stack.
  auto first = text.find(kBootstrap + "json: ");
  auto inner = text.find("\nfailed to decode response body\n", first);
  auto outer = text.find("\nfailed to decode\n", inner);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(inner, std::string::npos) << text;
  EXPECT_NE(outer, std::string::npos) << text;
  EXPECT_TRUE(client->ListActiveNodes().empty());
}

TEST(Bootstrap, NodeDownAtStartIsNeverUsed) {
  const auto port = testsupport::freeLoopbackPort();
  FakeNode up;
  healthy(up, "up");
  PlainLogCapture log;
  boost::asio::io_context ctx;
  auto client = NewMerlowClient(false, V{"http://127.0.0.1:" + std::to_string(port), up.url()}, ctx,
                                kInterval)
                    .first;
  EXPECT_EQ(occurrences(log.text(), kBootstrap), 1u) << log.text();

  FakeNode late("127.0.0.1:" + std::to_string(port));
  healthy(late, "late");
  ContextThread running(ctx);
  // Several whole cycles after the late node came up.
  ASSERT_TRUE(up.waitForCount("/gossip/json", 3));
  EXPECT_EQ(late.total(), 0u);
  EXPECT_EQ(identities(client->ListActiveNodes()), V{"up"});
  EXPECT_TRUE(client->ListInactiveNodes().empty());
}

TEST(Bootstrap, NodeWithoutIdentityIsAskedForItsStateBeforeEveryCheck) {
  FakeNode node;
  node.answer("/state", 200, "{}");
  node.answer("/gossip/json", 200, gossipJson({{"", "2"}}));
  boost::asio::io_context ctx;
  auto client = NewMerlowClient(false, V{node.url()}, ctx, kInterval).first;
  auto active = client->ListActiveNodes();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]->identifier(), "");
  ContextThread running(ctx);
  ASSERT_TRUE(node.waitForCount("/gossip/json", 2));
  auto targets = node.targets();
  targets.resize(5);
  EXPECT_EQ(targets, (V{"/state", "/state", "/gossip/json", "/state", "/gossip/json"}));
  EXPECT_TRUE(client->isActive(active[0].get()));
}

TEST(HealthCheck, OwnGossipEntryDecides) {
  const struct {
    NodeAnswer gossip;
    bool active;
  } cases[] = {
      {{200, gossipJson({{"n1", "10.0"}})}, true},
      {{200, gossipJson({{"n1", "10.5"}})}, false},
      {{200, gossipJson({{"other", "1"}})}, false},
      {{200, "[]"}, false},
      {{200, gossipJson({{"other", "99"}, {"n1", "0"}})}, true},
      // Only the first entry of the node counts.
      {{200, gossipJson({{"n1", "50"}, {"n1", "1"}})}, false},
      {{200, gossipJson({{"n1", "1"}, {"n1", "50"}})}, true},
      {{500, gossipJson({{"n1", "1"}})}, false},
      {{200, "{"}, false},
  };
  FakeNode node;
  ClientOnContext t;
  auto handle = t.add(node.url(), "n1");
  for (const auto& c : cases) {
    node.answer("/gossip/json", c.gossip);
    EXPECT_EQ(t.run(t.client->isNodeActive(handle)), c.active) << c.gossip.body;
  }
  EXPECT_EQ(node.count("/state"), 0u) << "a known identity is not asked for";
  auto unreachable =
      t.add("http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()), "n1");
  EXPECT_FALSE(t.run(t.client->isNodeActive(unreachable)));
}

TEST(Watch, NodesMoveWithTheirGossip) {
  FakeNode a, b;
  healthy(a, "a");
  healthy(b, "b");
  boost::asio::io_context ctx;
  auto client = NewMerlowClient(false, V{a.url(), b.url()}, ctx, kInterval).first;
  auto nodes = client->ListActiveNodes();
  ASSERT_EQ(nodes.size(), 2u);
  // As the storage forwarder does after a failed connection.
  client->DeactivateNodes(merlowclient::NodeList{nodes[0]});
  ContextThread running(ctx);
  EXPECT_TRUE(eventually([&] { return client->isActive(nodes[0].get()); }))
      << "fresh gossip brings a node back";

  b.answer("/gossip/json", 200, gossipJson({{"b", "10.5"}}));
  EXPECT_TRUE(eventually([&] { return !client->isActive(nodes[1].get()); }));
  EXPECT_EQ(identities(client->ListInactiveNodes()), V{"b"});

  b.answer("/gossip/json", 500, "");
  a.answer("/gossip/json", 200, gossipJson({{"a", "1"}, {"b", "1"}}));
  ASSERT_TRUE(a.waitForCount("/gossip/json", a.count("/gossip/json") + 3));
  EXPECT_EQ(identities(client->ListActiveNodes()), V{"a"}) << "b's own answer counts, not a's";
}

TEST(Watch, NodeBroughtBackAndFailingAgainEndsTheCycleInactive) {
  // The marker stays out of rotation and is checked first in every cycle; its
  // check in the second cycle is held, so the end of the first cycle stays
  // in view.
  FakeNode marker, node;
  marker.answer("/state", 200, stateJson("m"));
  marker.answer("/gossip/json", 200, gossipJson({{"m", "60"}}));
  NodeAnswer held;
  held.hang = true;
  marker.answerOnce("/gossip/json", NodeAnswer{200, gossipJson({{"m", "60"}})});
  marker.answerOnce("/gossip/json", held);
  node.answer("/state", 200, stateJson("n1"));
  node.answer("/gossip/json", 500, "down");
  node.answerOnce("/gossip/json", NodeAnswer{200, gossipJson({{"n1", "1"}})});

  boost::asio::io_context ctx;
  auto client = NewMerlowClient(false, V{marker.url(), node.url()}, ctx, kInterval).first;
  auto nodes = client->ListActiveNodes();
  ASSERT_EQ(nodes.size(), 2u);
  client->DeactivateNodes(nodes);
  ContextThread running(ctx);
  ASSERT_TRUE(marker.waitForCount("/gossip/json", 2));
  EXPECT_EQ(node.count("/gossip/json"), 2u) << "asked in both passes of the first cycle";
  EXPECT_TRUE(client->ListActiveNodes().empty());
  EXPECT_EQ(identities(client->ListInactiveNodes()), (V{"m", "n1"}));
}

}  // namespace
