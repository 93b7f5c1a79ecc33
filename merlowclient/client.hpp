#pragma once
// The storage cluster client: the registry of storage nodes that may serve
// (the active list) and those held out of rotation (the inactive list), the
// requests that ask nodes for their documents, start-up from a list of
// addresses, the health watch and topology discovery.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "merlowclient/gossip.hpp"
#include "merlowclient/state.hpp"
#include "merlowclient/topology.hpp"
#include "platform/errors.hpp"
#include "platform/http/message.hpp"
#include "platform/metrics/metric.hpp"

namespace platform::http {
class Transport;
}

namespace merlowclient {

// A node's description. It is replaced whole, never changed in place, so a
// reader without a lock sees either the old or the new one. Replaced
// descriptions are kept for the node's life: updates are rare (discovery at
// start) and readers on the forwarding path then need no lock and no
// reference count.
struct NodeInfo {
  boost::urls::url url;
  std::string urlText;  // the URL's text form, kept for comparisons
  std::string identifier;
  std::string currentTopology;
};

class MerlowNode {
 public:
  static std::shared_ptr<MerlowNode> create(boost::urls::url url, std::string identifier = {},
                                            std::string currentTopology = {});

  const NodeInfo* info() const { return current_.load(std::memory_order_acquire); }
  boost::urls::url url() const { return info()->url; }
  std::string urlText() const { return info()->urlText; }
  std::string identifier() const { return info()->identifier; }
  std::string GetCurrentTopology() const { return info()->currentTopology; }

  // Replaces the URL and current topology at once.
  void update(boost::urls::url url, std::string currentTopology);
  void setIdentity(std::string identifier, std::string currentTopology);

  explicit MerlowNode(std::unique_ptr<const NodeInfo> info);

 private:
  void publish(std::unique_ptr<const NodeInfo> next);

  std::atomic<const NodeInfo*> current_{nullptr};
  std::mutex updateMu_;  // one read-modify-write at a time
  std::mutex writeMu_;
  std::vector<std::unique_ptr<const NodeInfo>> versions_;
};

using NodeHandle = std::shared_ptr<MerlowNode>;
using NodeList = std::vector<NodeHandle>;

// A node that accepts a connection and never answers must not hold up
// start-up or the watch: every node request ends within this time, body
// included.
inline constexpr std::chrono::milliseconds kNodeRequestLimit{5000};

// Bodies beyond this are not read: the documents are far smaller.
inline constexpr std::size_t kMaxNodeBodyBytes = 64u << 20;

// The client for node requests, shared by every task that asks nodes
// (start-up, the watch, discovery). Connections are kept for reuse per
// io_context, so it must be destroyed while none of the io_contexts it
// served is running, and before they are.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds requestLimit = kNodeRequestLimit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  platform::http::Transport& transport() { return *transport_; }
  std::chrono::milliseconds requestLimit() const { return requestLimit_; }

 private:
  std::unique_ptr<platform::http::Transport> transport_;
  std::chrono::milliseconds requestLimit_;
};

// A whole answer body as read, with the failure that ended the reading early
// (a body that is cut short may still hold a complete document).
struct ResponseBody {
  std::string bytes;
  platform::Error readErr;
};

// Fills the caller's record from the body of a 200 answer.
using ResponseDecoder = std::function<platform::Error(const ResponseBody&)>;

class MerlowClient {
 public:
  MerlowClient() = default;

  void AddNodes(std::initializer_list<NodeHandle> nodes);
  void AddNodes(const NodeList& nodes);
  void ActivateNodes(std::initializer_list<NodeHandle> nodes);
  void ActivateNodes(const NodeList& nodes);
  void DeactivateNodes(std::initializer_list<NodeHandle> nodes);
  void DeactivateNodes(const NodeList& nodes);
  NodeList ListActiveNodes() const;
  NodeList ListInactiveNodes() const;

  // The active node at `draw` modulo their number (null when none is active):
  // a random pick without copying the list.
  NodeHandle ActiveNodeAt(std::uint64_t draw) const;

  // Whether this very node object stands in the active list.
  bool isActive(const MerlowNode* node) const;

  // One request to a node: `path` is resolved against the node's URL, the
  // answer must be 200 and its body goes to `decode`. Bounded in time by
  // c->requestLimit(). Failure texts never show a password of the node's URL.
  boost::asio::awaitable<platform::Error> doRequest(NodeHandle node, std::string method,
                                                    std::string path,
                                                    platform::http::BodyReader* body,
                                                    ResponseDecoder decode);

  // The record is meaningful only when the failure is absent.
  boost::asio::awaitable<platform::Result<NodeState>> GetNodeState(NodeHandle node);
  boost::asio::awaitable<platform::Result<Gossip>> GetGossipInfo(NodeHandle node);
  boost::asio::awaitable<platform::Result<Topology>> GetTopologyInfo(NodeHandle node);

  // Healthy: the node's own gossip entry is at most 10 seconds old. Any
  // failed fetch counts as not healthy.
  boost::asio::awaitable<bool> isNodeActive(NodeHandle node);

  // Every watchInterval: brings back inactive nodes that are healthy again,
  // then takes unhealthy ones out of rotation. Never returns and logs nothing.
  boost::asio::awaitable<void> watchAndUpdate();

  // When the watch last finished a cycle; none before the first.
  std::optional<std::chrono::system_clock::time_point> lastWatchCycle() const;

  // Asks every active node for its topology and merges the listed nodes.
  // Succeeds when at least one node answered; otherwise the failure collects
  // every node's failure (and is empty text when there was no node to ask).
  boost::asio::awaitable<platform::Error> discoverNodes();

  // Rewrites the URL and current topology of every registered node with the
  // entry's identity; registers and activates a new node when there is none.
  void populateNodeInfo(const std::string& topology, const TopologyNode& entry);

  std::shared_ptr<HttpClient> c;
  mutable std::shared_mutex activeNodesMu;
  NodeList activeNodes;
  mutable std::shared_mutex inactiveNodesMu;
  NodeList inactiveNodes;
  std::chrono::nanoseconds watchInterval = std::chrono::seconds(5);

 private:
  std::atomic<std::chrono::system_clock::rep> lastWatchCycle_{0};
  template <class It>
  void doChangeActivation(NodeList& from, NodeList& to, It first, It last);
  static NodeList doListNodes(const NodeList& nodes, std::shared_mutex& mu);
};

// The duration of every health-watch cycle, over every client of the process.
const platform::metrics::Histogram& watchCycleSeconds();

// Builds the client from node addresses: every node whose state document
// can be fetched goes into rotation, the others are reported on the plain log
// and dropped for good, unless `bootstrapRetry` is positive: then each of them
// is asked again every `bootstrapRetry` on `ctx` until it answers, and goes
// into rotation then as it would have at start (with one plain-log line).
// Then the watch starts on `ctx`, and discovery runs when asked for. The
// failure is always absent.
//
// The start-up requests run on `ctx` itself, driven from the calling thread
// until they are done, so `ctx` must not be running elsewhere yet; it must run
// for the client's life afterwards (the watch keeps the client alive on it).
// A positive `watchInterval` replaces the default 5 seconds.
std::pair<std::shared_ptr<MerlowClient>, platform::Error> NewMerlowClient(
    bool discover, std::vector<std::string> addresses, boost::asio::io_context& ctx,
    std::chrono::nanoseconds watchInterval = {},
    std::chrono::milliseconds requestLimit = kNodeRequestLimit,
    std::chrono::nanoseconds bootstrapRetry = {});

}  // namespace merlowclient
