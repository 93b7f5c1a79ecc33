#pragma once
// List moves of the registry. They take no locks: the caller holds both.
#include "merlowclient/client.hpp"

namespace merlowclient {

// Appends `u` to `dest`, then removes from `from` the last entry whose URL
// text equals u's (if any).
void moveNode(NodeList& from, NodeList& dest, const NodeHandle& u);

// Removes the entry at `index`, keeping the order of the rest.
void removeNode(NodeList& nodes, std::size_t index);

}  // namespace merlowclient
