#include "merlowclient/client.hpp"

#include <mutex>

#include "merlowclient/common.hpp"

namespace merlowclient {

NodeHandle MerlowNode::create(boost::urls::url url, std::string identifier,
                              std::string currentTopology) {
  auto info = std::make_shared<NodeInfo>();
  info->urlText = std::string(url.buffer());
  info->url = std::move(url);
  info->identifier = std::move(identifier);
  info->currentTopology = std::move(currentTopology);
  return std::make_shared<MerlowNode>(std::move(info));
}

void MerlowNode::update(boost::urls::url url, std::string currentTopology) {
  auto cur = info();
  auto next = std::make_shared<NodeInfo>(*cur);
  next->urlText = std::string(url.buffer());
  next->url = std::move(url);
  next->currentTopology = std::move(currentTopology);
  info_.store(std::move(next), std::memory_order_release);
}

void MerlowNode::setIdentity(std::string identifier, std::string currentTopology) {
  auto next = std::make_shared<NodeInfo>(*info());
  next->identifier = std::move(identifier);
  next->currentTopology = std::move(currentTopology);
  info_.store(std::move(next), std::memory_order_release);
}

void MerlowClient::AddNodes(std::initializer_list<NodeHandle> nodes) {
  std::unique_lock lk(inactiveNodesMu);
  inactiveNodes.insert(inactiveNodes.end(), nodes.begin(), nodes.end());
}

void MerlowClient::AddNodes(const NodeList& nodes) {
  std::unique_lock lk(inactiveNodesMu);
  inactiveNodes.insert(inactiveNodes.end(), nodes.begin(), nodes.end());
}

template <class It>
void MerlowClient::doChangeActivation(NodeList& from, NodeList& to, It first, It last) {
  // Always the active list's lock first, whichever way nodes move.
  std::unique_lock activeLock(activeNodesMu);
  std::unique_lock inactiveLock(inactiveNodesMu);
  for (; first != last; ++first) moveNode(from, to, *first);
}

void MerlowClient::ActivateNodes(std::initializer_list<NodeHandle> nodes) {
  doChangeActivation(inactiveNodes, activeNodes, nodes.begin(), nodes.end());
}
void MerlowClient::ActivateNodes(const NodeList& nodes) {
  doChangeActivation(inactiveNodes, activeNodes, nodes.begin(), nodes.end());
}
void MerlowClient::DeactivateNodes(std::initializer_list<NodeHandle> nodes) {
  doChangeActivation(activeNodes, inactiveNodes, nodes.begin(), nodes.end());
}
void MerlowClient::DeactivateNodes(const NodeList& nodes) {
  doChangeActivation(activeNodes, inactiveNodes, nodes.begin(), nodes.end());
}

NodeList MerlowClient::doListNodes(const NodeList& nodes, std::shared_mutex& mu) {
  std::shared_lock lk(mu);
  return NodeList(nodes.begin(), nodes.end());
}

NodeList MerlowClient::ListActiveNodes() const { return doListNodes(activeNodes, activeNodesMu); }
NodeList MerlowClient::ListInactiveNodes() const {
  return doListNodes(inactiveNodes, inactiveNodesMu);
}

bool MerlowClient::isActive(const MerlowNode* node) const {
  std::shared_lock lk(activeNodesMu);
  for (const auto& n : activeNodes) {
    if (n.get() == node) return true;
  }
  return false;
}

}  // namespace merlowclient
