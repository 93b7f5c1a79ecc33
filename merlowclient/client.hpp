#pragma once
// The storage cluster client: the registry of storage nodes that may serve
// (the active list) and those held out of rotation (the inactive list).
#include <atomic>
#include <boost/url/url.hpp>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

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

class HttpClient;  // the client for node requests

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

  // Whether this very node object stands in the active list.
  bool isActive(const MerlowNode* node) const;

  std::shared_ptr<HttpClient> c;
  mutable std::shared_mutex activeNodesMu;
  NodeList activeNodes;
  mutable std::shared_mutex inactiveNodesMu;
  NodeList inactiveNodes;
  std::chrono::nanoseconds watchInterval = std::chrono::seconds(5);

 private:
  template <class It>
  void doChangeActivation(NodeList& from, NodeList& to, It first, It last);
  static NodeList doListNodes(const NodeList& nodes, std::shared_mutex& mu);
};

}  // namespace merlowclient
