/*
 * Maps the members of a gossip entry onto GossipDetail and empties the caller's list before
 * decoding, so entries from an earlier answer cannot remain beside or instead of the new ones.
 */
#include "merlowclient/gossip.hpp"

namespace merlowclient {

void describeJson(GossipDetail& r, platform::JsonFields& f) {
  // The node writes its times as strings holding numbers ("0.25").
  f.record("GossipDetail")
      .add("id", r.ID)
      .addFloatInString("gossip_time", r.Time)
      .addFloatInString("gossip_age", r.Age)
      .add("topo_current", r.CurrentTopo)
      .add("topo_next", r.NextTopo)
      .add("topo_state", r.TopoState)
      .add("latency", r.Latency);
}

platform::Error decodeGossip(std::string_view body, Gossip& out) {
  out.clear();
  return platform::decodeJsonDocument(body, out);
}

}  // namespace merlowclient
