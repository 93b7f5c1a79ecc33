#pragma once
// The gossip document a storage node serves: what it has heard about each node
// of the cluster. Only an entry's ID and Age are used by this system.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json_decode.hpp"

namespace merlowclient {

using GossipLatency = std::map<std::string, std::string>;

struct GossipDetail {
  std::string ID;  // identity of the node the entry describes
  double Time = 0;
  double Age = 0;  // how old the gossip about that node is
  std::string CurrentTopo;
  std::string NextTopo;
  std::string TopoState;
  GossipLatency Latency;

  friend bool operator==(const GossipDetail&, const GossipDetail&) = default;
};

// In document order.
using Gossip = std::vector<GossipDetail>;

void describeJson(GossipDetail& r, platform::JsonFields& f);

// Reads one JSON value from `body` (bytes after it are ignored) into a fresh
// `out`; the failure text is the decoder's own message.
platform::Error decodeGossip(std::string_view body, Gossip& out);

}  // namespace merlowclient
