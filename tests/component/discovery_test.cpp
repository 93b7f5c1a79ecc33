// Topology discovery against fake nodes on loopback: which runs succeed, how
// the listed nodes are merged into the registry, and node descriptions
// rewritten while forwarding-style readers look at them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "merlowclient/client.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/node_client_support.hpp"

using merlowclient::NodeHandle;
using merlowclient::NodeList;
using testsupport::ClientOnContext;
using testsupport::FakeNode;

namespace {

using V = std::vector<std::string>;

// One node of a fake topology document. The fields are pasted into the XML as they stand, so a
// value must not hold quotes or markup.
struct Entry {
  std::string id, address, apiport;  // an empty apiport is left out
};

// Builds the document a fake node serves. The port attribute is the same for each entry, so a port
// expected in a node's URL can come only from apiport. An empty list still gives a well-formed
// document, with n="0" and no children.
std::string topologyXml(const std::vector<Entry>& entries) {
  std::string out = "<nodes n=\"" + std::to_string(entries.size()) + "\">";
  for (const auto& e : entries) {
    out += "<node id=\"" + e.id + "\" address=\"" + e.address + "\" port=\"8112\"";
    if (!e.apiport.empty()) out += " apiport=\"" + e.apiport + "\"";
    out += " weight=\"32\"/>";
  }
  return out + "</nodes>";
}

std::string topologyOf(const NodeHandle& n) {
  return n->GetCurrentTopology();
}

// With an empty registry the error is set although its text is empty, so callers must test the
// error itself and not its text.
TEST(Discovery, NoNodeToAskFailsWithEmptyText) {
  ClientOnContext t;
  platform::Error err = t.run(t.client->discoverNodes());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "");
}

TEST(Discovery, FailuresCountOnlyWhenNoNodeAnswers) {
  FakeNode failing, answering;
  failing.answer("/topology/xml/t1", 500, "boom");
  answering.answer("/topology/xml/t2", 200, topologyXml({}));
  ClientOnContext t;
  // The third argument is the node's topology name, which discovery appends to /topology/xml/ when
  // it asks that node.
  t.add(failing.url(), "f", "t1");
  auto err = t.run(t.client->discoverNodes());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "error getting topology info: %+v: non-success status code returned: 500 Internal "
            "Server Error -> boom");

  // Another node answers with an empty document: success, and nothing changes.
  auto a = t.add(answering.url(), "a", "t2");
  err = t.run(t.client->discoverNodes());
  EXPECT_FALSE(err) << err.text();
  // The first run came before this node was added, so exactly one request is expected here.
  EXPECT_EQ(answering.targets(), V{"/topology/xml/t2"});
  // The node that answered 500 stays in rotation: a failed topology request does not deactivate
  // it.
  EXPECT_EQ(t.client->ListActiveNodes().size(), 2u);
  EXPECT_EQ(a->urlText(), answering.url());
}

TEST(Discovery, ListedNodesAreRewrittenOrAdded) {
  FakeNode node;
  const std::string port = std::to_string(node.port());
  node.answer("/topology/xml/t9", 200,
              topologyXml({{"self", "127.0.0.1", port},
                           {"x", "fe80::1", "8080"},
                           {"y", "10.0.0.5", ""},
                           {"", "10.0.0.6", "81"},
                           {"new", "10.0.0.9", "82"}}));
  ClientOnContext t;
  // Configured by name with credentials, path and query; rewritten to the
  // document's address and API port.
  auto self = t.add("http://u:p@localhost:" + port + "/base?q=1", "self", "t9");
  // The false puts the node on the inactive list; the run must rewrite nodes there as well as
  // active ones.
  auto x = t.add("https://old-x:1", "x", "tx", false);
  auto y1 = t.add("http://old-y1:1", "y", "ty");
  auto y2 = t.add("http://old-y2:1", "y", "ty", false);
  auto anon = t.add("http://old-anon:1", "", "ta", false);
  auto err = t.run(t.client->discoverNodes());
  ASSERT_FALSE(err) << err.text();

  // Only address and API port survive: the credentials, the path and the query of the configured
  // URL are gone.
  EXPECT_EQ(self->urlText(), "http://127.0.0.1:" + port);
  // Without an apiport the port becomes 0. Both nodes that share the identifier "y" are rewritten,
  // one on each list.
  EXPECT_EQ(y1->urlText(), "http://10.0.0.5:0");
  EXPECT_EQ(y2->urlText(), "http://10.0.0.5:0");
  // An empty identifier is matched like any other, so the entry with id "" rewrites this node
  // instead of adding a new one.
  EXPECT_EQ(anon->urlText(), "http://10.0.0.6:81");
  // The IPv6 address goes in as it is: a name, not a bracketed address.
  EXPECT_EQ(x->url().host(), "fe80::1");
  EXPECT_EQ(x->url().port(), "8080");
  // The node was configured with https; a rewrite sets the scheme to http.
  EXPECT_EQ(x->url().scheme(), "http");
  EXPECT_NE(x->url().host_type(), boost::urls::host_type::ipv6);
  // Each rewritten node also takes over the topology name of the node that listed it, here t9 from
  // self, in place of its own.
  for (const auto& n : {self, x, y1, y2, anon}) EXPECT_EQ(topologyOf(n), "t9") << n->urlText();

  // Lists keep their members; the one unknown node joins the active list.
  auto active = t.client->ListActiveNodes();
  ASSERT_EQ(active.size(), 3u);
  // Handles are compared, not URLs: the registry keeps the same node objects in the same order,
  // and a rewrite changes them in place.
  EXPECT_EQ(active[0], self);
  EXPECT_EQ(active[1], y1);
  EXPECT_EQ(active[2]->identifier(), "new");
  EXPECT_EQ(active[2]->urlText(), "http://10.0.0.9:82");
  EXPECT_EQ(topologyOf(active[2]), "t9");
  EXPECT_EQ(t.client->ListInactiveNodes(), (NodeList{x, y2, anon}));
}

TEST(Discovery, NodeListedByTwoNodesIsAddedOnce) {
  FakeNode first, second;
  first.answer("/topology/xml/t1", 200, topologyXml({{"n", "10.0.0.1", "80"}}));
  second.answer("/topology/xml/t2", 200, topologyXml({{"n", "10.0.0.2", "80"}}));
  ClientOnContext t;
  t.add(first.url(), "first", "t1");
  t.add(second.url(), "second", "t2");
  auto err = t.run(t.client->discoverNodes());
  ASSERT_FALSE(err) << err.text();
  auto active = t.client->ListActiveNodes();
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[2]->identifier(), "n");
  EXPECT_EQ(active[2]->urlText(), "http://10.0.0.2:80");
  EXPECT_EQ(topologyOf(active[2]), "t2");
  EXPECT_TRUE(t.client->ListInactiveNodes().empty());
}

// Meant for the ThreadSanitizer build: readers on other threads use node
// descriptions the way the storage forwarder does while discovery rewrites
// them.
TEST(Discovery, RewritesAreSafeForReadersWithoutLocks) {
  constexpr int kNodes = 20;
  FakeNode node;
  std::vector<Entry> first, second;
  for (int i = 0; i < kNodes; ++i) {
    first.push_back({"n" + std::to_string(i), "10.0.1." + std::to_string(i), "80"});
    second.push_back({"n" + std::to_string(i), "10.0.2." + std::to_string(i), "81"});
  }
  node.answer("/topology/xml", 200, topologyXml(first));
  ClientOnContext t;
  // This node has no topology name, so it is asked at plain /topology/xml. Its empty identifier
  // matches none of n0 to n19, so its URL is never rewritten and it can answer in each round.
  t.add(node.url(), "");
  for (int i = 0; i < kNodes; ++i) {
    // Even numbers start active and odd ones inactive: with the fake node that makes 11 active and
    // 10 inactive.
    t.add("http://start-" + std::to_string(i) + ":1", "n" + std::to_string(i), "", i % 2 == 0);
  }

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (const auto& n : t.client->ListActiveNodes()) {
          // The description is fetched once and then used through a plain pointer, so it has to
          // stay readable after discovery has given the node a newer one.
          const merlowclient::NodeInfo* info = n->info();
          std::string host(info->url.encoded_host_and_port());
          std::string topology = info->currentTopology;
          // Host and full text come from the same description, so they belong together even if a
          // rewrite happens between the two reads.
          if (!host.empty() && info->urlText.find(host) != std::string::npos) ++reads;
        }
        // The result is dropped; the call is there to read the inactive list while discovery runs.
        t.client->ListInactiveNodes();
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    // Even rounds serve the 10.0.1.x addresses and odd rounds the 10.0.2.x ones, so each round
    // changes the listed nodes again. The last round, 19, is odd and leaves the second set in
    // place.
    node.answer("/topology/xml", 200, topologyXml(round % 2 == 0 ? first : second));
    auto err = t.run(t.client->discoverNodes());
    ASSERT_FALSE(err) << err.text();
  }
  // The readers loop until they see this flag, so it must be set before the joins.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(reads.load(), 0u);
  // The last round listed the second addresses.
  for (const auto& n : t.client->ListInactiveNodes()) {
    // Only the inactive list is checked this way, because the active one also holds the fake node
    // with its own loopback address.
    EXPECT_NE(n->urlText().find("10.0.2."), std::string::npos) << n->urlText();
  }
  // Twenty listed nodes plus the fake one: listing the same identifiers in 20 rounds neither
  // duplicates nor loses a node.
  EXPECT_EQ(t.client->ListActiveNodes().size() + t.client->ListInactiveNodes().size(),
            static_cast<std::size_t>(kNodes + 1));
}

}  // namespace
