#pragma once
// The answers a simulated node writes: its three node documents and the
// echo that every other request gets.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "tools/simnode/control.hpp"

namespace simnode {

// The listening address, for the node's own topology entry.
struct Self {
  std::string host;
  unsigned port = 0;
};

std::string stateDocument(const Control& c);
std::string gossipDocument(const Control& c);
std::string topologyDocument(const Control& c, const Self& self);

// {"/path": answered requests, ...}
std::string countsDocument(const std::map<std::string, std::uint64_t>& counts);

// {"id","method","target","headers":[[name,value],...],"bodyLength","bodySha256"}
std::string echoDocument(const std::string& id,
                         const boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace simnode
