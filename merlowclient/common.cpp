#include "merlowclient/common.hpp"

namespace merlowclient {

void moveNode(NodeList& from, NodeList& dest, const NodeHandle& u) {
  dest.push_back(u);
  const std::string text = u->urlText();
  // Entries are recognised by URL text, not identity, and the last match
  // wins: the scan goes on after a match.
  bool found = false;
  std::size_t index = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i]->info()->urlText == text) {
      found = true;
      index = i;
    }
  }
  if (found) removeNode(from, index);
}

void removeNode(NodeList& nodes, std::size_t index) {
  for (std::size_t i = index; i + 1 < nodes.size(); ++i) nodes[i] = std::move(nodes[i + 1]);
  nodes.back().reset();  // no stray reference in the vacated slot
  nodes.pop_back();
}

}  // namespace merlowclient
