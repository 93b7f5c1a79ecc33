#pragma once
// The topology document a storage node serves: the nodes of the cluster. Only
// a node's ID, Address and APIPort are used by this system.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/xml_decode.hpp"

namespace merlowclient {

struct TopologyNode {
  std::string XMLName;
  std::string ID;       // the node's identity
  std::string Address;  // host name or IP address
  std::uint16_t Port = 0;
  std::uint16_t APIPort = 0;  // port of the node's HTTP interface
  std::int64_t Weight = 0;
  std::int64_t NumberNodes = 0;  // not in the document

  friend bool operator==(const TopologyNode&, const TopologyNode&) = default;
};

struct Topology {
  std::string XMLName;
  std::int64_t NumberNodes = 0;
  std::string Hash;  // not in the document
  std::vector<TopologyNode> Nodes;

  friend bool operator==(const Topology&, const Topology&) = default;
};

void describeXml(TopologyNode& r, platform::XmlFields& f);
void describeXml(Topology& r, platform::XmlFields& f);

// Reads the document element of `body` (bytes after it are ignored) into a
// fresh `out`; the failure text is the decoder's own message.
platform::Error decodeTopology(std::string_view body, Topology& out);

}  // namespace merlowclient
