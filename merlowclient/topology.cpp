/*
 * Binds the attributes of the topology XML to its records; TopologyNode::NumberNodes and
 * Topology::Hash have no binding, so they hold their defaults after a decode into the reset
 * record.
 */
#include "merlowclient/topology.hpp"

namespace merlowclient {

void describeXml(TopologyNode& r, platform::XmlFields& f) {
  f.element("node", r.XMLName)
      .attr("id", r.ID)
      .attr("address", r.Address)
      .attr("port", r.Port)
      .attr("apiport", r.APIPort)
      .attr("weight", r.Weight);
}

void describeXml(Topology& r, platform::XmlFields& f) {
  f.element("nodes", r.XMLName).attr("n", r.NumberNodes).children("node", r.Nodes);
}

platform::Error decodeTopology(std::string_view body, Topology& out) {
  out = Topology{};
  return platform::decodeXml(body, out);
}

}  // namespace merlowclient
