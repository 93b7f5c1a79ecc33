#include "merlowclient/client.hpp"

#include <mutex>

#include "merlowclient/common.hpp"

namespace merlowclient {

NodeHandle MerlowNode::create(boost::urls::url url, std::string identifier,
                              std::string currentTopology) {
  auto info = std::make_unique<NodeInfo>();
  info->urlText = std::string(url.buffer());
  info->url = std::move(url);
  info->identifier = std::move(identifier);
  info->currentTopology = std::move(currentTopology);
  return std::make_shared<MerlowNode>(std::move(info));
}

MerlowNode::MerlowNode(std::unique_ptr<const NodeInfo> info) { publish(std::move(info)); }

void MerlowNode::publish(std::unique_ptr<const NodeInfo> next) {
  std::lock_guard lk(writeMu_);
  current_.store(next.get(), std::memory_order_release);
  versions_.push_back(std::move(next));
}

void MerlowNode::update(boost::urls::url url, std::string currentTopology) {
  std::lock_guard lk(updateMu_);
  auto next = std::make_unique<NodeInfo>(*info());
  next->urlText = std::string(url.buffer());
  next->url = std::move(url);
  next->currentTopology = std::move(currentTopology);
  publish(std::move(next));
}

void MerlowNode::setIdentity(std::string identifier, std::string currentTopology) {
  std::lock_guard lk(updateMu_);
  auto next = std::make_unique<NodeInfo>(*info());
  next->identifier = std::move(identifier);
  next->currentTopology = std::move(currentTopology);
  publish(std::move(next));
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
