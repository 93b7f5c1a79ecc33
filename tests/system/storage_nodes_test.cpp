// The real proxy with fake storage nodes: a node that is down at start-up is
// reported and never used, and a node whose gossip grows old leaves rotation.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/fake_node.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_client.hpp"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FakeNode;
using testsupport::PgCluster;

namespace {

// Forwarded storage requests: everything but the watch's and start-up's own.
std::size_t forwarded(const FakeNode& node) {
  return node.total() - node.count("/state") - node.count("/gossip/json");
}

// The status of one storage request through the proxy; nullopt when the
// proxy does not take or answer it.
std::optional<unsigned> storageRequest(std::uint16_t port, const std::string& token) {
  try {
    testsupport::RawClient c(port, 5s);
    c.send(
        "GET /graphite/metrics/find?query=a.* HTTP/1.1\r\nHost: proxy\r\n"
        "X-Tessaran-Auth-Token: " +
        token + "\r\nX-Tessaran-App-Name: nodes-test\r\n\r\n");
    auto r = c.readResponse();
    if (!r) return std::nullopt;
    return r->result_int();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST(StorageNodes, DownAtStartNeverServesAndStaleGossipLeavesRotation) {
  PgCluster pg;
  const std::string token = testsupport::newUuid();
  testsupport::seedToken(pg, token, "active", "allow", 7);

  FakeNode up;
  up.answer("/state", 200, testsupport::stateJson("up"));
  up.answer("/gossip/json", 200, testsupport::gossipJson({{"up", "1"}}));
  const auto downPort = testsupport::freeLoopbackPort();
  const auto listenPort = testsupport::freeLoopbackPort();

  testsupport::ProcessOptions o;
  o.argv = {PROXY_BINARY, "-listen=127.0.0.1:" + std::to_string(listenPort), "-watchInterval=200ms",
            "-db", pg.connectionString()};
  o.env["MERLOW"] = "http://127.0.0.1:" + std::to_string(downPort) + " " + up.url();
  o.unset = {"DB", "PROM_ADAPTER"};
  ChildProcess proxy(o);
  ASSERT_TRUE(proxy.waitForErr(
      [](const std::string& err) {
        return err.find("failed to bootstrap state of node: ") != std::string::npos;
      },
      20s))
      << proxy.err();
  EXPECT_NE(
      proxy.err().find("GET \"http://127.0.0.1:" + std::to_string(downPort) + "/state\": dial tcp"),
      std::string::npos)
      << proxy.err();

  // The node comes up once the proxy has started without it.
  FakeNode late("127.0.0.1:" + std::to_string(downPort));
  late.answer("/state", 200, testsupport::stateJson("late"));
  late.answer("/gossip/json", 200, testsupport::gossipJson({{"late", "1"}}));

  std::optional<unsigned> status;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!(status = storageRequest(listenPort, token)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status, 200u) << proxy.err();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(storageRequest(listenPort, token), 200u);
  EXPECT_EQ(forwarded(up), 6u);
  // Whole watch cycles pass without a word to the late node.
  ASSERT_TRUE(up.waitForCount("/gossip/json", up.count("/gossip/json") + 3));
  EXPECT_EQ(late.total(), 0u);

  up.answer("/gossip/json", 200, testsupport::gossipJson({{"up", "11"}}));
  // Once the watch has seen the old gossip, nothing is left to forward to.
  const auto stale = std::chrono::steady_clock::now() + 20s;
  while (storageRequest(listenPort, token) == 200u && std::chrono::steady_clock::now() < stale) {
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t before = forwarded(up);
  EXPECT_EQ(storageRequest(listenPort, token), 502u);
  EXPECT_EQ(forwarded(up), before);
  EXPECT_EQ(late.total(), 0u);
  proxy.stop();
}

}  // namespace
