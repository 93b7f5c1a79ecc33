// The real proxy in front of two simulated nodes: the node a request is
// rewritten for is the node that serves it, so load follows the random pick
// even when pooled connections were made while a node was out of rotation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pg_cluster.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kToken = "3f9c1d2e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kRequest =
    "GET /graphite/render?target=a.b HTTP/1.1\r\nHost: proxy\r\n"
    "X-Tessaran-Auth-Token: " +
    kToken + "\r\nX-Tessaran-App-Name: node-choice\r\n\r\n";

SimNodeOptions nodeOptions(const std::string& id) {
  SimNodeOptions o;
  o.identifier = id;
  return o;
}

// Keep-alive clients sending requests one after another on their own
// connections; counts the answers by the node that gave them.
class Clients {
 public:
  Clients(std::uint16_t port, int n) {
    for (int i = 0; i < n; ++i) conns_.push_back(std::make_unique<RawClient>(port));
  }

  // `each` requests per client, all clients at once.
  std::map<std::string, int> run(int each) {
    std::mutex mu;
    std::map<std::string, int> by;
    std::vector<std::thread> threads;
    for (auto& c : conns_) {
      threads.emplace_back([&, conn = c.get()] {
        std::map<std::string, int> mine;
        for (int i = 0; i < each; ++i) {
          conn->send(kRequest);
          auto r = conn->readResponse();
          if (!r) {
            ++mine["<no answer>"];
            break;
          }
          ++mine[r->result_int() == 200 ? std::string((*r)["X-Simnode-Id"]) : "<not 200>"];
        }
        std::lock_guard lk(mu);
        for (const auto& [k, v] : mine) by[k] += v;
      });
    }
    for (auto& t : threads) t.join();
    return by;
  }

 private:
  std::vector<std::unique_ptr<RawClient>> conns_;
};

TEST(NodeChoice, ANodeBackInRotationGetsItsShareAtOnce) {
  PgCluster pg;
  seedToken(pg, kToken, "active", "allow", 11);
  SimNode a(nodeOptions("node-a")), b(nodeOptions("node-b"));
  ProxyOptions o;
  o.db = pg.connectionString();
  o.merlow = a.url() + " " + b.url();
  o.args = {"-watchInterval=100ms"};
  ProxyProcess proxy(o);
  ASSERT_TRUE(proxy.listening()) << proxy.process().err();

  Clients clients(proxy.port(), 16);
  auto warm = clients.run(20);
  EXPECT_GT(warm["node-a"], 0);
  EXPECT_GT(warm["node-b"], 0);

  // Old gossip takes node-b out of rotation; the load meanwhile fills the
  // pool with connections to node-a alone.
  b.setControl({{"gossipAge", "60"}});
  const auto outBy = std::chrono::steady_clock::now() + 20s;
  std::map<std::string, int> alone;
  do {
    alone = clients.run(10);
  } while (alone["node-b"] > 0 && std::chrono::steady_clock::now() < outBy);
  ASSERT_EQ(alone["node-b"], 0) << "node-b never left rotation";
  EXPECT_EQ(alone["node-a"], 160);

  // Fresh gossip brings it back through the health watch.
  b.setControl({});
  const auto inBy = std::chrono::steady_clock::now() + 20s;
  while (clients.run(2)["node-b"] == 0 && std::chrono::steady_clock::now() < inBy) {
  }

  auto after = clients.run(250);
  const int total = after["node-a"] + after["node-b"];
  EXPECT_EQ(total, 16 * 250) << "failed requests: " << after["<not 200>"] << " not 200, "
                             << after["<no answer>"] << " unanswered";
  EXPECT_GE(after["node-b"], total * 35 / 100) << "node-a " << after["node-a"];
  EXPECT_LE(after["node-b"], total * 65 / 100) << "node-a " << after["node-a"];
  proxy.process().stop();
}

}  // namespace
