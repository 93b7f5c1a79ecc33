// Requests of the storage client to fake nodes on loopback: where they go,
// how each failure reads, and the time bound.
#include <gtest/gtest.h>

#include <string>

#include "merlowclient/client.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/node_client_support.hpp"

using merlowclient::NodeState;
using testsupport::ClientOnContext;
using testsupport::FakeNode;
using testsupport::NodeAnswer;

namespace {

using namespace std::chrono_literals;

std::string decoderMessage(std::string_view body) {
  NodeState s;
  return merlowclient::decodeNodeState(body, s).text();
}

TEST(NodeRequests, AnswersOtherThan200AndUndecodableBodiesFail) {
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {201, "x", "non-success status code returned: 201 Created -> x"},
      {204, "", "non-success status code returned: 204 No Content -> "},
      {404, "no such thing", "non-success status code returned: 404 Not Found -> no such thing"},
      {500, "boom", "non-success status code returned: 500 Internal Server Error -> boom"},
      {200, "", "failed to decode: failed to decode response body: " + decoderMessage("")},
      {200, "{\"identity\":",
       "failed to decode: failed to decode response body: " + decoderMessage("{\"identity\":")},
  };
  FakeNode node;
  ClientOnContext t;
  auto handle = t.add(node.url(), "n1");
  for (const auto& c : cases) {
    node.answer("/state", c.status, c.body);
    auto r = t.run(t.client->GetNodeState(handle));
    ASSERT_TRUE(r.err) << c.want;
    EXPECT_EQ(r.err.text(), c.want);
    if (c.status != 200) {
      EXPECT_FALSE(r.err.cause()) << "a status failure is plain: " << c.want;
    } else {
      // Wrapped twice around the decoder's own message.
      ASSERT_TRUE(r.err.cause().cause()) << c.want;
      EXPECT_EQ(r.err.cause().cause().text(), decoderMessage(c.body));
    }
  }
  EXPECT_FALSE(decoderMessage("").empty());
}

TEST(NodeRequests, DocumentFollowedByOtherBytesDecodes) {
  FakeNode node;
  node.answer("/state", 200, "{\"identity\":\"n1\",\"current\":\"t7\"} and then some <junk>");
  node.answer("/gossip/json", 200, testsupport::gossipJson({{"n1", "0.5"}}) + "\n[1,2");
  ClientOnContext t;
  auto handle = t.add(node.url(), "n1");
  auto state = t.run(t.client->GetNodeState(handle));
  ASSERT_FALSE(state.err) << state.err.text();
  EXPECT_EQ(state.value.Identity, "n1");
  EXPECT_EQ(state.value.Current, "t7");
  auto gossip = t.run(t.client->GetGossipInfo(handle));
  ASSERT_FALSE(gossip.err) << gossip.err.text();
  ASSERT_EQ(gossip.value.size(), 1u);
  EXPECT_EQ(gossip.value[0].Age, 0.5);
}

TEST(NodeRequests, PathReplacesTheAddressPathAndQuery) {
  FakeNode node;
  node.answer("/state", 200, testsupport::stateJson("n1"));
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());
  const struct {
    std::string url;
    std::string topology;
    bool topologyFetch;
    std::string target;
  } cases[] = {
      {base + "/base/x?q=1#frag", "", false, "/state"},
      {base, "", true, "/topology/xml"},
      {base + "/deep/path?q", "abc", true, "/topology/xml/abc"},
      {base, "a/../b", true, "/topology/xml/b"},
  };
  ClientOnContext t;
  for (const auto& c : cases) {
    auto handle = t.add(c.url, "n1", c.topology);
    const std::size_t before = node.total();
    if (c.topologyFetch) {
      t.run(t.client->GetTopologyInfo(handle));
    } else {
      auto r = t.run(t.client->GetNodeState(handle));
      EXPECT_FALSE(r.err) << r.err.text();
    }
    auto targets = node.targets();
    ASSERT_EQ(targets.size(), before + 1) << c.url;
    EXPECT_EQ(targets.back(), c.target) << c.url << " " << c.topology;
  }
}

TEST(NodeRequests, UnparsableTopologyPathFailsWithoutARequest) {
  FakeNode node;
  node.answer("/topology/xml", 200, "<nodes n=\"0\"></nodes>");
  ClientOnContext t;
  auto bad = t.add(node.url(), "n1", "bad%zzescape");
  auto r = t.run(t.client->GetTopologyInfo(bad));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(
      r.err.text().rfind("failed to create request: parse \"/topology/xml/bad%zzescape\": ", 0), 0u)
      << r.err.text();
  EXPECT_EQ(node.total(), 0u);
  // The client goes on working.
  auto good = t.add(node.url(), "n2", "");
  auto ok = t.run(t.client->GetTopologyInfo(good));
  EXPECT_FALSE(ok.err) << ok.err.text();
}

TEST(NodeRequests, SendingFailuresAreWrappedAndHideThePassword) {
  const std::string closed = std::to_string(testsupport::freeLoopbackPort());
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"", "failed to perform request: GET \"/state\": unsupported protocol scheme \"\""},
      {"ftp://u:secret@127.0.0.1:" + closed,
       "failed to perform request: GET \"ftp://u:xxxxx@127.0.0.1:" + closed +
           "/state\": unsupported protocol scheme \"ftp\""},
      {"http://u:secret@127.0.0.1:" + closed + "/x",
       "failed to perform request: GET \"http://u:xxxxx@127.0.0.1:" + closed +
           "/state\": dial tcp 127.0.0.1:" + closed + ": connect: connection refused"},
  };
  ClientOnContext t;
  for (const auto& c : cases) {
    auto r = t.run(t.client->GetNodeState(t.add(c.url, "n1")));
    ASSERT_TRUE(r.err) << c.url;
    EXPECT_EQ(r.err.text(), c.want);
    EXPECT_EQ(r.err.extended().find("secret"), std::string::npos) << r.err.extended();
    EXPECT_NE(r.err.extended().find("\nfailed to perform request\n"), std::string::npos)
        << "the wrap carries its stack: " << r.err.extended();
  }
}

TEST(NodeRequests, NodeThatStopsAnsweringIsBoundedInTime) {
  NodeAnswer silent;
  silent.hang = true;
  NodeAnswer cutShort;
  cutShort.hangAfterHead = true;
  cutShort.body = "{\"identity\":\"n1\",";
  FakeNode node;
  ClientOnContext t(300ms);
  const std::string shown = "http://u:xxxxx@127.0.0.1:" + std::to_string(node.port()) + "/state";
  const struct {
    NodeAnswer answer;
    std::string want;
  } cases[] = {
      {silent, "failed to perform request: GET \"" + shown + "\": timed out after 300ms"},
      {cutShort, "failed to decode: failed to decode response body: GET \"" + shown +
                     "\": timed out after 300ms"},
  };
  for (const auto& c : cases) {
    node.answer("/state", c.answer);
    auto handle = t.add("http://u:secret@127.0.0.1:" + std::to_string(node.port()), "n1");
    auto r = t.run(t.client->GetNodeState(handle));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.want);
  }
}

}  // namespace
