#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "merlowclient/client.hpp"
#include "merlowclient/common.hpp"

using namespace merlowclient;

namespace {

NodeHandle node(const char* url) {
  return MerlowNode::create(boost::urls::url(url));
}

std::vector<std::string> texts(const NodeList& l) {
  std::vector<std::string> out;
  for (const auto& n : l) out.push_back(n->urlText());
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(Registry, MovesKeepOrderAndAppend) {
  MerlowClient c;
  auto a = node("http://a:1"), b = node("http://b:1"), x = node("http://c:1");
  c.AddNodes({a, b, x});
  EXPECT_EQ(texts(c.ListActiveNodes()), V{});
  c.ActivateNodes({a, b, x});
  EXPECT_EQ(texts(c.ListActiveNodes()), (V{"http://a:1", "http://b:1", "http://c:1"}));
  EXPECT_TRUE(c.ListInactiveNodes().empty());
  c.DeactivateNodes({b});
  EXPECT_EQ(texts(c.ListActiveNodes()), (V{"http://a:1", "http://c:1"}));
  EXPECT_EQ(texts(c.ListInactiveNodes()), V{"http://b:1"});
}

TEST(Registry, DuplicateDeactivationDoublesTheNode) {
  MerlowClient c;
  auto a = node("http://a:1");
  c.AddNodes({a});
  c.ActivateNodes({a});
  // Two requests fail on the same node at about the same time.
  c.DeactivateNodes({a});
  c.DeactivateNodes({a});
  EXPECT_TRUE(c.ListActiveNodes().empty());
  auto inactive = c.ListInactiveNodes();
  ASSERT_EQ(inactive.size(), 2u);
  EXPECT_EQ(inactive[0], a);
  EXPECT_EQ(inactive[1], a);
  // The watch then activates each entry in turn.
  for (const auto& n : inactive) c.ActivateNodes({n});
  EXPECT_EQ(c.ListActiveNodes().size(), 2u);
  EXPECT_TRUE(c.ListInactiveNodes().empty());
}

TEST(Registry, ActivatingAnActiveNodeAppendsItAgain) {
  MerlowClient c;
  auto a = node("http://a:1");
  c.AddNodes({a});
  c.ActivateNodes({a});
  c.ActivateNodes({a});
  EXPECT_EQ(c.ListActiveNodes().size(), 2u);
  EXPECT_TRUE(c.ListInactiveNodes().empty());
}

TEST(Registry, MatchingIsByUrlTextAndTheLastMatchWins) {
  auto a1 = node("http://a:1"), b = node("http://b:1"), a2 = node("http://a:1");
  NodeList from{a1, b, a2}, dest;
  moveNode(from, dest, a1);
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(from[0], a1);  // the second entry with that text went, which is a2
  EXPECT_EQ(from[1], b);
  EXPECT_EQ(dest, NodeList{a1});

  NodeList empty, dest2;
  moveNode(empty, dest2, b);
  EXPECT_EQ(dest2, NodeList{b});
}

TEST(Registry, CopiesAreUnaffectedByLaterMoves) {
  MerlowClient c;
  auto a = node("http://a:1"), b = node("http://b:1");
  c.AddNodes({a, b});
  c.ActivateNodes({a, b});
  auto copy = c.ListActiveNodes();
  c.DeactivateNodes({a});
  EXPECT_EQ(copy, (NodeList{a, b}));
  EXPECT_EQ(c.ListActiveNodes(), NodeList{b});
  EXPECT_TRUE(c.isActive(b.get()));
  EXPECT_FALSE(c.isActive(a.get()));
}

TEST(Registry, RemovalClearsTheVacatedSlot) {
  auto a = node("http://a:1"), b = node("http://b:1");
  NodeList l{a, b};
  std::weak_ptr<MerlowNode> weakB = b;
  b.reset();
  removeNode(l, 1);
  EXPECT_EQ(l, NodeList{a});
  EXPECT_TRUE(weakB.expired());
}

// Many threads moving, listing and updating at once. Each thread moves only
// its own two nodes, out and back in, so the number of entries is conserved
// and every node ends up active once.
TEST(Registry, ConcurrentUseKeepsEveryEntry) {
  MerlowClient c;
  NodeList nodes;
  for (int i = 0; i < 8; ++i)
    nodes.push_back(node(("http://n" + std::to_string(i) + ":1").c_str()));
  c.AddNodes(nodes);
  c.ActivateNodes(nodes);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        auto& n = nodes[2 * t + (i / 2) % 2];
        if (i % 2) {
          c.DeactivateNodes({n});
          c.ActivateNodes({n});
        }
        auto active = c.ListActiveNodes();
        for (const auto& a : active) (void)a->info()->url.host();
        if (i % 100 == 0) n->update(n->url(), "topo" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.ListActiveNodes().size(), nodes.size());
  EXPECT_TRUE(c.ListInactiveNodes().empty());
  for (const auto& n : nodes) EXPECT_TRUE(c.isActive(n.get()));
}
